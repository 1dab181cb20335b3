// A daemon module stand-in for the module manager's tests, built once per module id (PROBE_ID, and the id
// its table reports: PROBE_REPORTED_ID, or an empty module_id slot when that is not defined).
//
// Its argument string sets it up: log=PATH (a call log, one line per call: "init 0x%08x n=%d",
// "start 0x%08x", "notify_stop 0x%08x", "stop 0x%08x", "destroy 0x%08x", "event 0x%08x 0x%08x"),
// start_rc=N (what start returns), init_fail=1 (init returns NULL), quiet=1 (events are not logged),
// block_event=ID with gate=PATH (receive_event of that event logs "blocked 0x%08x" and returns only once
// the gate file exists, then logs "released 0x%08x"), react=1 (after that release the same delivery calls
// ModuleMgr::ReactToActiveFeatures with {"AM"}, as the command handler does from a reload event, and logs
// "reacted 0x%08x rc=%d").
//
// For the daemon's tests: send=ID (hex) makes start send that event asynchronously to the main loop
// (0x100400), with send_arg=ID (hex) as a 4-byte payload when given; send_once=PATH sends only while PATH
// does not exist and creates it, so a reloaded or restarted probe does not send again. stop_sleep=N makes
// stop take N seconds. trace=LEVEL logs every received event through the daemon log at that level:
// "[PROBE] 0x%08x got 0x%08x from 0x%08x sync=%u payload=none|set". abort_start=1 aborts the process in start.
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "probe_log.h"
#include "qelo_log.h"
#include "qelo_module_mgr.h"

namespace {

// Counts the inits of this copy of the library: back to 1 after an unload and a new load.
int g_inits = 0;

struct ProbeCtx {
    std::string log;
    int start_rc = 0;
    bool init_fail = false;
    bool quiet = false;
    uint32_t block_event = 0;
    std::string gate;
    bool react = false;
    std::atomic<long> events{0};
    uint32_t send = 0;
    uint32_t send_arg = 0;
    bool has_send_arg = false;
    std::string send_once;
    int stop_sleep = 0;
    int trace = -1;
    bool abort_start = false;
};

using qprobe::Log;

void Parse(ProbeCtx *ctx, const char *args)
{
    std::string s = args ? args : "";
    size_t start = 0;
    while (start <= s.size()) {
        size_t end = s.find(',', start);
        if (end == std::string::npos)
            end = s.size();
        std::string item = s.substr(start, end - start);
        size_t eq = item.find('=');
        if (eq != std::string::npos) {
            std::string k = item.substr(0, eq), v = item.substr(eq + 1);
            if (k == "log")
                ctx->log = v;
            else if (k == "start_rc")
                ctx->start_rc = atoi(v.c_str());
            else if (k == "init_fail")
                ctx->init_fail = v == "1";
            else if (k == "quiet")
                ctx->quiet = v == "1";
            else if (k == "block_event")
                ctx->block_event = (uint32_t)strtoul(v.c_str(), NULL, 16);
            else if (k == "gate")
                ctx->gate = v;
            else if (k == "send")
                ctx->send = (uint32_t)strtoul(v.c_str(), NULL, 16);
            else if (k == "send_arg") {
                ctx->send_arg = (uint32_t)strtoul(v.c_str(), NULL, 16);
                ctx->has_send_arg = true;
            } else if (k == "send_once")
                ctx->send_once = v;
            else if (k == "stop_sleep")
                ctx->stop_sleep = atoi(v.c_str());
            else if (k == "trace")
                ctx->trace = atoi(v.c_str());
            else if (k == "abort_start")
                ctx->abort_start = v == "1";
            else if (k == "react")
                ctx->react = v == "1";
        }
        start = end + 1;
    }
}

void *probe_init(const char *args)
{
    ProbeCtx *ctx = new ProbeCtx;
    Parse(ctx, args);
    Log(ctx->log, "init 0x%08x n=%d", (unsigned)PROBE_ID, ++g_inits);
    if (ctx->init_fail) {
        delete ctx;
        return NULL;
    }
    return ctx;
}

void probe_destroy(void *c)
{
    ProbeCtx *ctx = static_cast<ProbeCtx *>(c);
    Log(ctx->log, "destroy 0x%08x", (unsigned)PROBE_ID);
    delete ctx;
}

int probe_start(void *c)
{
    ProbeCtx *ctx = static_cast<ProbeCtx *>(c);
    Log(ctx->log, "start 0x%08x", (unsigned)PROBE_ID);
    if (ctx->abort_start)
        abort();
    if (ctx->send != 0 && (ctx->send_once.empty() || access(ctx->send_once.c_str(), F_OK) != 0)) {
        if (!ctx->send_once.empty())
            Log(ctx->send_once, "sent 0x%08x", (unsigned)ctx->send);
        qelo_event *event = qelo_event_alloc(ctx->has_send_arg ? sizeof(uint32_t) : 0);
        if (event != NULL) {
            event->destination = QELO_EVENT_MAIN;
            event->source = PROBE_ID;
            event->event_id = ctx->send;
            if (ctx->has_send_arg)
                memcpy(event->payload, &ctx->send_arg, sizeof(uint32_t));
            send_qelo_event_async(event);
            qelo_event_release(event);
            Log(ctx->log, "send 0x%08x 0x%08x", (unsigned)PROBE_ID, (unsigned)ctx->send);
        }
    }
    return ctx->start_rc;
}

int probe_stop(void *c)
{
    ProbeCtx *ctx = static_cast<ProbeCtx *>(c);
    Log(ctx->log, "stop 0x%08x", (unsigned)PROBE_ID);
    if (ctx->stop_sleep > 0)
        sleep((unsigned)ctx->stop_sleep);
    return 0;
}

int probe_notify_stop(void *c)
{
    Log(static_cast<ProbeCtx *>(c)->log, "notify_stop 0x%08x", (unsigned)PROBE_ID);
    return 0;
}

uint32_t probe_interested_event(void *)
{
    return 0;
}

int probe_receive_event(void *c, qelo_event *event, void **, size_t *)
{
    ProbeCtx *ctx = static_cast<ProbeCtx *>(c);
    // Touches the context, so a delivery that outlives destroy is an ASan report.
    ctx->events.fetch_add(1);
    if (ctx->trace >= 0)
        QELO_LOG(ctx->trace, "[PROBE] 0x%08x got 0x%08x from 0x%08x sync=%u payload=%s", (unsigned)PROBE_ID,
                 (unsigned)event->event_id, (unsigned)event->source, (unsigned)event->sync,
                 event->payload ? "set" : "none");
    if (ctx->block_event != 0 && event->event_id == ctx->block_event) {
        Log(ctx->log, "blocked 0x%08x", (unsigned)PROBE_ID);
        while (access(ctx->gate.c_str(), F_OK) != 0)
            usleep(1000);
        Log(ctx->log, "released 0x%08x", (unsigned)PROBE_ID);
        if (ctx->react) {
            std::vector<std::string> features{"AM"};
            bool rc = ModuleMgr::GetInstance()->ReactToActiveFeatures(features);
            Log(ctx->log, "reacted 0x%08x rc=%d", (unsigned)PROBE_ID, (int)rc);
        }
        return 0;
    }
    if (!ctx->quiet)
        Log(ctx->log, "event 0x%08x 0x%08x", (unsigned)PROBE_ID, (unsigned)event->event_id);
    return 0;
}

#ifdef PROBE_REPORTED_ID
uint32_t probe_module_id()
{
    return PROBE_REPORTED_ID;
}
#endif

void probe_crash(void *) {}

qelo_module_operations g_ops = {
    probe_init,
    probe_destroy,
    probe_start,
    probe_stop,
    probe_interested_event,
    probe_receive_event,
#ifdef PROBE_REPORTED_ID
    probe_module_id,
#else
    NULL,
#endif
    probe_crash,
    probe_notify_stop,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) qelo_module_operations *get_qelo_operations(void)
{
    return &g_ops;
}
