// The exclusion module's operations table (module 0x24b000); every slot forwards to ExceptionCore.
#include <new>

#include "exception_core.h"
#include "qelo_event_dispatch.h"
#include "qelo_log.h"
#include "qelo_module_mgr.h"

namespace {

// Logs missing when context is NULL and returns the cast either way, so each caller still tests
// the result itself.
ExceptionCore *Core(void *context, const char *missing)
{
    if (context == NULL)
        QELO_LOG(QELO_LOG_ERR, "%s", missing);
    return static_cast<ExceptionCore *>(context);
}

const char kNoCtx[] = "[Except] Can not find module ctx";

// A bad_alloc from the constructor or from ParseArg deletes the partial core and hands the loader
// NULL as the context. The delete does nothing when new itself threw.
void *exception_init(const char *args)
{
    ExceptionCore *core = NULL;
    try {
        core = new ExceptionCore();
        core->ParseArg(args);
    } catch (const std::bad_alloc &) {
        delete core;
        QELO_LOG(QELO_LOG_ERR, "[Except] Failed to init Exeption module");
        return NULL;
    }
    QELO_LOG(QELO_LOG_ERR, "[Except] ExceptionCore is inited");
    return core;
}

void exception_destroy(void *context)
{
    delete static_cast<ExceptionCore *>(context);
}

int exception_start(void *context)
{
    if (Core(context, "[Except] Cannot find module context") == NULL)
        return -1;
    // Both config dispatchers are registered in synchronous mode; the count passed below must
    // match the entries here.
    EventDispatchRegisterItem items[] = {
        {QELO_EVENT_DISPATCHER_GLOBAL_CONFIG, 2, QELO_DISPATCH_MODE_SYNC, 0},
        {QELO_EVENT_DISPATCHER_VM_CONFIG, 2, QELO_DISPATCH_MODE_SYNC, 0},
    };
    QELODispatchEventRegister(QELO_EVENT_EXCEPTION, 2, items);
    return 0;
}

int exception_stop(void *context)
{
    ExceptionCore *core = Core(context, kNoCtx);
    if (core == NULL)
        return -1;
    // Unregistering before Stop keeps further config events from reaching a core that is stopping.
    QELODispatchEventUnregister(QELO_EVENT_EXCEPTION, 0, NULL);
    return core->Stop();
}

uint32_t exception_interested_event(void *)
{
    return QELO_EVENT_EXCEPTION;
}

int exception_receive_event(void *context, qelo_event *event, void ** /*result*/, size_t * /*result_size*/)
{
    ExceptionCore *core = Core(context, kNoCtx);
    if (core == NULL)
        return -1;
    return core->RecvEvent(event);
}

uint32_t exception_module_id(void)
{
    return QELO_EVENT_EXCEPTION;
}

void exception_crash(void *)
{
    QELO_LOG(QELO_LOG_ERR, "[Except] ExceptionCore crashed");
}

// Stops the core as exception_stop does, but leaves the event registration in place.
int exception_notify_stop(void *context)
{
    ExceptionCore *core = Core(context, kNoCtx);
    if (core == NULL)
        return -1;
    return core->Stop();
}

// Aggregate initialization is positional, so this order must follow the fields of
// qelo_module_operations.
qelo_module_operations exception_module_ope = {
    exception_init,         exception_destroy,   exception_start, exception_stop,       exception_interested_event,
    exception_receive_event, exception_module_id, exception_crash, exception_notify_stop,
};

}  // namespace

// C linkage and default visibility let the loader find this entry point by its plain name.
extern "C" __attribute__((visibility("default"))) qelo_module_operations *get_qelo_operations(void)
{
    return &exception_module_ope;
}
