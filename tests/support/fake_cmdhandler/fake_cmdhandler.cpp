// A stand-in command handler module (id 0x132000) for tests. Its argument string names the file it appends
// to: events=PATH (default "fake_cmdhandler.events" in the working directory). One line per received event:
//   event 0x%08x source 0x%08x sync %u payload_size %llu
// and for a quarantine-full event (0x13200a) with its 80-byte payload the payload in lower-case hex:
//   event 0x0013200a source 0x0047d000 sync 0 payload_size 80 data 3030...
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "qelo_event_am.h"
#include "qelo_event_id.h"
#include "qelo_module_mgr.h"

namespace {

struct FakeCtx {
    std::string path = "fake_cmdhandler.events";
};

void *fake_init(const char *args)
{
    FakeCtx *ctx = new FakeCtx();
    // The one key this module knows; other items are ignored.
    const char *p = args ? strstr(args, "events=") : NULL;
    if (p && (p == args || p[-1] == ',') && p[7] && p[7] != ',')
        ctx->path.assign(p + 7, strcspn(p + 7, ","));
    return ctx;
}

void fake_destroy(void *ctx)
{
    delete static_cast<FakeCtx *>(ctx);
}

int fake_start(void *)
{
    return 0;
}

int fake_stop(void *)
{
    return 0;
}

int fake_receive_event(void *context, qelo_event *event, void **, size_t *)
{
    FakeCtx *ctx = static_cast<FakeCtx *>(context);
    if (!ctx || !event)
        return 0;
    char head[128];
    snprintf(head, sizeof head, "event 0x%08x source 0x%08x sync %u payload_size %llu", (unsigned)event->event_id,
             (unsigned)event->source, (unsigned)event->sync, (unsigned long long)event->payload_size);
    std::string line = head;
    if (event->event_id == QELO_EVENT_CMD_HANDLER_QTN_FULL && event->payload &&
        event->payload_size == sizeof(qelo_qtn_full_t)) {
        line += " data ";
        const unsigned char *p = static_cast<const unsigned char *>(event->payload);
        for (size_t i = 0; i < sizeof(qelo_qtn_full_t); i++) {
            char hex[3];
            snprintf(hex, sizeof hex, "%02x", p[i]);
            line += hex;
        }
    }
    line += '\n';
    // One write with O_APPEND keeps lines of concurrent deliveries whole.
    int fd = open(ctx->path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return 0;
    ssize_t n = write(fd, line.data(), line.size());
    (void)n;
    close(fd);
    return 0;
}

uint32_t fake_module_id()
{
    return QELO_EVENT_CMD_HANDLER;
}

qelo_module_operations g_ops = {
    fake_init, fake_destroy, fake_start, fake_stop, NULL, fake_receive_event, fake_module_id, NULL, NULL,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) qelo_module_operations *get_qelo_operations(void)
{
    return &g_ops;
}
