// Stand-in for the file-scan road behind the dispatcher (the scan scheduling module and scan control) in
// daemon tests of the on-demand scan module, until the real road can be loaded there. A module at a test
// id (0x600500) that registers for 0x119005 and reads each file through the request's I/O plug-in: a file
// holding the EICAR test string gets verdict 3 with scan code 2 and a 0x132006 report to the command
// handler naming its path (source 0x232000, as scan control sends it); any other file verdict 1, code 1.
// Arguments: delay_ms=N makes every file take that long.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "qelo_event_am.h"
#include "qelo_event_dispatch.h"
#include "qelo_module_mgr.h"

namespace {

constexpr uint32_t kId = 0x600500u;
const char kEicarMark[] = "EICAR-STANDARD-ANTIVIRUS-TEST-FILE";

struct Ctx {
    int delay_ms = 0;
};

std::string ReadAll(qelo_ioplugin *io)
{
    std::string content;
    uint32_t pos = 0;
    if (!io || io->cf_Seek(io->priv, 0, &pos, SEEK_SET) != 0)
        return content;
    char buf[65536];
    uint32_t n = 0;
    while (io->cf_Read(io->priv, buf, sizeof(buf), &n) == 0 && n > 0)
        content.append(buf, n);
    return content;
}

void Report(const char *path)
{
    qelo_scan_result *r = static_cast<qelo_scan_result *>(calloc(1, sizeof(qelo_scan_result)));
    qelo_event *e = qelo_event_alloc(0);
    if (!r || !e) {
        free(r);
        if (e)
            qelo_event_release(e);
        return;
    }
    r->virus_found = 2;
    r->target = strdup(path ? path : "");
    e->destination = QELO_EVENT_CMD_HANDLER;
    e->source = QELO_EVENT_MANUALSCAN;
    e->event_id = QELO_EVENT_CMD_HANDLER_SCAN_RESULT;
    e->payload = r;
    e->payload_size = sizeof(*r);
    e->payload_destructor = (qelo_event_destructor_fn)qelo_event_free_scan_result;
    send_qelo_event_async(e);
    qelo_event_release(e);
}

void *Init(const char *args)
{
    Ctx *ctx = new Ctx;
    const char *d = args ? strstr(args, "delay_ms=") : nullptr;
    if (d)
        ctx->delay_ms = atoi(d + 9);
    return ctx;
}

void Destroy(void *c)
{
    delete static_cast<Ctx *>(c);
}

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

int Receive(void *c, qelo_event *e, void **, size_t *)
{
    Ctx *ctx = static_cast<Ctx *>(c);
    const qelo_scan_request *req = static_cast<const qelo_scan_request *>(e->payload);
    if (e->event_id != QELO_EVENT_DISPATCHER_FILE_MS || !req)
        return 0;
    if (ctx->delay_ms > 0)
        usleep((useconds_t)ctx->delay_ms * 1000);
    bool found = ReadAll(req->ioplugin).find(kEicarMark) != std::string::npos;
    EventDispatchResult *block = static_cast<EventDispatchResult *>(e->result);
    if (block && e->result_size == sizeof(EventDispatchResult) &&
        IsValidEventDispatchResult(block, QELO_DISPATCH_RESULT_TYPE_SCAN)) {
        block->action = found ? 3 : 1;
        EventDispatchScanResult *sr = static_cast<EventDispatchScanResult *>(block->data);
        sr->scan_rc = found ? 2 : 1;
        sr->cpu_limit = 100;
    }
    if (found)
        Report(req->path);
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
