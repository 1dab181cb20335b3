// A stand-in command handler module (id 0x132000) for tests. Its argument string names the file it appends
// to: events=PATH (default "fake_cmdhandler.events" in the working directory). One line per received event:
//   event 0x%08x source 0x%08x sync %u payload_size %llu
// and for a quarantine-full event (0x13200a) with its 80-byte payload the payload in lower-case hex:
//   event 0x0013200a source 0x0047d000 sync 0 payload_size 80 data 3030...
// A scan-state event (0x132001 to 0x132004) adds its status fields, a scan result (0x132006) its target:
//   ... status <vm> p=<profile> s=<scan type> reason=<reason> rc=<rc> alive=<alive> q=<queued s>
//       pz=<paused s> run=<run s> n=<scanned>/<detected>/<failed>
//   ... target <path>
// requests=PATH: a thread of its own polls for that file, takes it away and sends each line to the full scan
// module as the agent's requests would: "start <vm> <profile> <scan type>" (0x232001) or "stop <vm> <scan
// type>" (0x232002), appending "answer 0x%08x <vm> = <i32 answer>" to the events file.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../probes/probe_log.h"
#include "qelo_event_am.h"
#include "qelo_event_id.h"
#include "qelo_module_mgr.h"
#include "qelo_scan_status.h"

namespace {

struct FakeCtx {
    std::string path = "fake_cmdhandler.events";
    std::string requests;
    std::atomic<bool> stopping{false};
    std::thread poller;
};

// The value of key= in a comma-separated argument string, or empty.
std::string Arg(const char *args, const char *key)
{
    std::string k = std::string(key) + "=";
    const char *p = args ? strstr(args, k.c_str()) : NULL;
    while (p && p != args && p[-1] != ',')
        p = strstr(p + 1, k.c_str());
    if (!p)
        return "";
    p += k.size();
    return std::string(p, strcspn(p, ","));
}

void Append(const FakeCtx *ctx, const std::string &line)
{
    qprobe::AppendLine(ctx->path, line);
}

void *fake_init(const char *args)
{
    FakeCtx *ctx = new FakeCtx();
    std::string events = Arg(args, "events");
    if (!events.empty())
        ctx->path = events;
    ctx->requests = Arg(args, "requests");
    return ctx;
}

void fake_destroy(void *ctx)
{
    delete static_cast<FakeCtx *>(ctx);
}

// Sends the requests of the request file once each (the file is taken away first).
void SendRequests(FakeCtx *ctx)
{
    std::string taken = ctx->requests + ".taken";
    if (rename(ctx->requests.c_str(), taken.c_str()) != 0)
        return;
    std::ifstream in(taken);
    std::string text;
    while (std::getline(in, text)) {
        std::istringstream ss(text);
        std::string op, vm;
        int a = 0, b = 0;
        ss >> op >> vm >> a >> b;
        void *payload = NULL;
        size_t size = 0;
        uint32_t id = 0;
        if (op == "start") {
            auto *r = static_cast<qelo_manualscan_start_request *>(calloc(1, sizeof(qelo_manualscan_start_request)));
            strncpy(r->uuid, vm.c_str(), sizeof(r->uuid) - 1);
            r->profile_type = a;
            r->scan_type = b;
            payload = r, size = sizeof(*r), id = QELO_EVENT_MANUALSCAN_START_SCAN;
        } else if (op == "stop") {
            auto *r = static_cast<qelo_manualscan_stop_request *>(calloc(1, sizeof(qelo_manualscan_stop_request)));
            strncpy(r->uuid, vm.c_str(), sizeof(r->uuid) - 1);
            r->scan_type = a;
            payload = r, size = sizeof(*r), id = QELO_EVENT_MANUALSCAN_STOP_SCAN;
        } else {
            continue;
        }
        qelo_event *e = qelo_event_alloc(0);
        if (!e) {
            free(payload);
            continue;
        }
        e->destination = QELO_EVENT_MANUALSCAN;
        e->source = QELO_EVENT_CMD_HANDLER;
        e->event_id = id;
        e->payload = payload;
        e->payload_size = size;
        e->payload_destructor = free;
        send_qelo_event_sync(e);
        char line[160];
        snprintf(line, sizeof line, "answer 0x%08x %s = %d", (unsigned)id, vm.c_str(),
                 e->result ? *static_cast<const int32_t *>(e->result) : -12345);
        qelo_event_release(e);
        Append(ctx, line);
    }
    unlink(taken.c_str());
}

int fake_start(void *context)
{
    FakeCtx *ctx = static_cast<FakeCtx *>(context);
    if (!ctx->requests.empty()) {
        ctx->poller = std::thread([ctx] {
            while (!ctx->stopping.load()) {
                SendRequests(ctx);
                usleep(20000);
            }
        });
    }
    return 0;
}

int fake_stop(void *context)
{
    FakeCtx *ctx = static_cast<FakeCtx *>(context);
    ctx->stopping.store(true);
    if (ctx->poller.joinable())
        ctx->poller.join();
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
    if (event->event_id == QELO_EVENT_CMD_HANDLER_SOREL_CONNECTION) {
        // A cloud reputation connection event adds " connected <0|1> url <url> message <message or (null)>".
        // Its sender keeps no reference, so it is released here once, as the real command handler does.
        if (const auto *c = static_cast<const qelo_sorel_connection_s *>(event->payload))
            line += " connected " + std::to_string(c->connected) + " url " + (c->url ? c->url : "(null)") +
                    " message " + (c->message ? c->message : "(null)");
        Append(ctx, line);
        qelo_event_release(event);
        return 0;
    }
    if (event->event_id == QELO_EVENT_CMD_HANDLER_QTN_FULL && event->payload &&
        event->payload_size == sizeof(qelo_qtn_full_t)) {
        line += " data ";
        const unsigned char *p = static_cast<const unsigned char *>(event->payload);
        for (size_t i = 0; i < sizeof(qelo_qtn_full_t); i++) {
            char hex[3];
            snprintf(hex, sizeof hex, "%02x", p[i]);
            line += hex;
        }
    } else if (event->event_id >= QELO_EVENT_CMD_HANDLER_SCAN_STARTED &&
               event->event_id <= QELO_EVENT_CMD_HANDLER_SCAN_STOPPED && event->payload) {
        const auto *s = static_cast<const qelo_scan_vm_status *>(event->payload);
        char status[256];
        snprintf(status, sizeof status, " status %.47s p=%d s=%d reason=%d rc=%d alive=%d q=%u pz=%u run=%u n=%u/%u/%u",
                 s->uuid, s->profile_type, s->scan_type, s->reason, s->rc, s->task_alive, s->queue_elapsed,
                 s->pause_elapsed, s->run_elapsed, s->scanned_count, s->detected_count, s->failed_count);
        line += status;
    } else if (event->event_id == QELO_EVENT_CMD_HANDLER_SCAN_RESULT && event->payload) {
        const auto *r = static_cast<const qelo_scan_result *>(event->payload);
        line += std::string(" target ") + (r->target ? r->target : "");
    }
    Append(ctx, line);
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
