// The metadata module's operations table (module 0x419000). The whole stop happens in notify_stop; the
// stop slot afterwards only unregisters from the dispatcher.
#include <new>

#include "metainv_core.h"
#include "qelo_event_dispatch.h"
#include "qelo_log.h"
#include "qelo_module_mgr.h"

namespace {

// Logs a missing context but still returns it, so each caller has to check the result for NULL
// itself.
MetaInvCore *Core(void *context)
{
    if (!context)
        QELO_LOG(QELO_LOG_ERR, "[METAINV] Can not find module ctx");
    return static_cast<MetaInvCore *>(context);
}

// Allocated without exceptions; if the allocation or Init fails, the half-made object is deleted
// and NULL goes back, so a failed load leaves no context behind.
void *metainv_init(const char *args)
{
    MetaInvCore *core = new (std::nothrow) MetaInvCore();
    if (!core) {
        QELO_LOG(QELO_LOG_ERR, "[METAINV] Create module context failed");
        return NULL;
    }
    if (core->Init(args) != 0) {
        delete core;
        return NULL;
    }
    return core;
}

void metainv_destroy(void *context)
{
    delete static_cast<MetaInvCore *>(context);
}

int metainv_start(void *context)
{
    MetaInvCore *core = Core(context);
    if (!core)
        return -1;
    core->Start();
    // Three dispatcher events are subscribed, each delivered synchronously; they arrive at
    // ReceiveEvent next to the module's own events.
    EventDispatchRegisterItem items[] = {
        {QELO_EVENT_DISPATCHER_GLOBAL_CONFIG, 2, QELO_DISPATCH_MODE_SYNC, 0},
        {QELO_EVENT_DISPATCHER_VM_CONFIG, 2, QELO_DISPATCH_MODE_SYNC, 0},
        {QELO_EVENT_DISPATCHER_GET_METRICS, 2, QELO_DISPATCH_MODE_SYNC, 0},
    };
    QELODispatchEventRegister(QELO_EVENT_METAINV, 3, items);
    return 0;
}

int metainv_stop(void *context)
{
    MetaInvCore *core = Core(context);
    if (!core)
        return -1;
    // Unregistered before Stop, so the dispatcher stops handing over its events before Stop waits
    // for the handlers still running.
    QELODispatchEventUnregister(QELO_EVENT_METAINV, 0, NULL);
    return core->Stop();
}

uint32_t metainv_interested_event(void *)
{
    return QELO_EVENT_METAINV;
}

int metainv_receive_event(void *context, qelo_event *event, void ** /*result*/, size_t * /*size*/)
{
    MetaInvCore *core = Core(context);
    if (!core)
        return -1;
    return core->ReceiveEvent(event);
}

uint32_t metainv_module_id(void)
{
    return QELO_EVENT_METAINV;
}

void metainv_crash(void *) {}

// A later Stop from the stop slot finds the state inactive and only logs.
int metainv_notify_stop(void *context)
{
    MetaInvCore *core = Core(context);
    if (!core)
        return -1;
    return core->Stop();
}

// Positional initialiser: the order has to match the field order of qelo_module_operations.
qelo_module_operations metainv_module_ope = {
    metainv_init,         metainv_destroy,   metainv_start, metainv_stop, metainv_interested_event,
    metainv_receive_event, metainv_module_id, metainv_crash, metainv_notify_stop,
};

}  // namespace

// C linkage and default visibility keep this name unmangled and exported, so the loader can find
// it by name.
extern "C" __attribute__((visibility("default"))) qelo_module_operations *get_qelo_operations(void)
{
    return &metainv_module_ope;
}
