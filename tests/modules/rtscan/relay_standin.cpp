// Stand-in for the scan scheduling module's forwarding of file-scan requests to scan control, until that
// module is built: a module at a test id (0x600600) that registers for 0x119005 and lends each delivered
// request and the requester's type-1 block to scan control as 0x47d00c (synchronously, source 0x500400),
// so the verdict scan control writes lands where the requester reads it. It keeps nothing.
#include "qelo_event_am.h"
#include "qelo_event_dispatch.h"
#include "qelo_module_mgr.h"

namespace {

constexpr uint32_t kId = 0x600600u;

void *Init(const char *)
{
    static int context;
    return &context;
}

void Destroy(void *) {}

int Start(void *)
{
    EventDispatchRegisterItem item = {QELO_EVENT_DISPATCHER_FILE_MS, 1, QELO_DISPATCH_MODE_SYNC, 0};
    return QELODispatchEventRegister(kId, 1, &item);
}

int Stop(void *)
{
    return QELODispatchEventUnregister(kId, 0, nullptr);
}

uint32_t Interested(void *)
{
    return 0;
}

int Receive(void *, qelo_event *e, void **, size_t *)
{
    if (e->event_id != QELO_EVENT_DISPATCHER_FILE_MS || !e->payload || !e->result)
        return 0;
    qelo_event *lent = qelo_event_alloc(0);
    if (!lent)
        return 0;
    lent->destination = QELO_EVENT_SCANENGINE;
    lent->source = QELO_EVENT_AMSCAN;
    lent->event_id = QELO_EVENT_SCANENGINE_SCAN_REQUEST_C;
    lent->payload = e->payload;
    lent->payload_size = e->payload_size;
    lent->result = e->result;
    lent->result_size = e->result_size;
    send_qelo_event_sync(lent);
    // Both go back to the requester's event, which owns them.
    lent->payload = nullptr;
    lent->result = nullptr;
    qelo_event_release(lent);
    return 0;
}

uint32_t ModuleId()
{
    return kId;
}

qelo_module_operations g_ops = {Init, Destroy, Start, Stop, Interested, Receive, ModuleId, nullptr, nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) qelo_module_operations *get_qelo_operations(void)
{
    return &g_ops;
}
