// libqelo_amscan.so as a daemon module (0x500400): the operations table the module manager drives.
#include <new>

#include "amscan_core.h"
#include "qelo_event_dispatch.h"
#include "qelo_log.h"
#include "qelo_module_mgr.h"

namespace {

// Creates the module context the manager passes back to every other callback. ParseArg runs on
// each successfully created core, whatever the arguments.
void *amscan_init(const char *args)
{
    AmscanCore *core = new (std::nothrow) AmscanCore();
    if (!core) {
        QELO_LOG(QELO_LOG_ERR, "[AMSCAN] Failed to init AMSCAN");
        return NULL;
    }
    core->ParseArg(args);
    QELO_LOG(QELO_LOG_ERR, "[AMSCAN] AMSCAN is inited");
    return core;
}

// Deleting a NULL context does nothing.
void amscan_destroy(void *context)
{
    delete static_cast<AmscanCore *>(context);
}

int amscan_start(void *context)
{
    if (!context) {
        QELO_LOG(QELO_LOG_ERR, "[AMSCAN] Cannot find module context");
        return -1;
    }
    // Six dispatcher events are registered with the same parameters, all in synchronous mode.
    EventDispatchRegisterItem items[] = {
        {QELO_EVENT_DISPATCHER_GLOBAL_CONFIG, 2, QELO_DISPATCH_MODE_SYNC, 0},
        {QELO_EVENT_DISPATCHER_VM_CONFIG, 2, QELO_DISPATCH_MODE_SYNC, 0},
        {QELO_EVENT_DISPATCHER_GET_METRICS, 2, QELO_DISPATCH_MODE_SYNC, 0},
        {QELO_EVENT_DISPATCHER_FILE_MS, 2, QELO_DISPATCH_MODE_SYNC, 0},
        {QELO_EVENT_DISPATCHER_PATTERN_UPDATE, 2, QELO_DISPATCH_MODE_SYNC, 0},
        {QELO_EVENT_DISPATCHER_RTS_SCHEDULE_CHECK, 2, QELO_DISPATCH_MODE_SYNC, 0},
    };
    // The count is taken from the array, so an item added to the table is registered without
    // further changes.
    QELODispatchEventRegister(QELO_EVENT_AMSCAN, (int)(sizeof(items) / sizeof(items[0])), items);
    return 0;
}

int amscan_stop(void *)
{
    QELO_LOG(QELO_LOG_DEBUG, "[AMSCAN] AMSCAN stopped");
    return 0;
}

uint32_t amscan_interested_event(void *)
{
    return QELO_EVENT_AMSCAN;
}

// Every received event goes to the core's RecvEvent. A missing context returns -1.
int amscan_receive_event(void *context, qelo_event *event, void **result, size_t *result_size)
{
    if (!context)
        return -1;
    return static_cast<AmscanCore *>(context)->RecvEvent(event, result, result_size);
}

uint32_t amscan_module_id(void)
{
    return QELO_EVENT_AMSCAN;
}

void amscan_crash(void *)
{
    QELO_LOG(QELO_LOG_ERR, "[AMSCAN] AMSCAN is crashed");
}

// The dispatcher registration is removed first, so no new event reaches the core while the
// deferred scan and the ODS sync workers are stopped.
int amscan_notify_stop(void *context)
{
    QELO_LOG(QELO_LOG_DEBUG, "[AMSCAN] Stopping AMSCAN");
    QELODispatchEventUnregister(QELO_EVENT_AMSCAN, 0, NULL);
    if (AmscanCore *core = static_cast<AmscanCore *>(context)) {
        core->StopDeferScan();
        core->StopODSSyncWorkers();
    }
    return 0;
}

// Positional initialisation: the callbacks must stay in the order of qelo_module_operations'
// fields.
qelo_module_operations amscan_module_ops = {amscan_init,          amscan_destroy,   amscan_start,
                                            amscan_stop,          amscan_interested_event,
                                            amscan_receive_event, amscan_module_id, amscan_crash,
                                            amscan_notify_stop};

}  // namespace

// The one function here with C linkage and default visibility. It returns the address of the
// static operations table.
extern "C" __attribute__((visibility("default"))) qelo_module_operations *get_qelo_operations(void)
{
    return &amscan_module_ops;
}
