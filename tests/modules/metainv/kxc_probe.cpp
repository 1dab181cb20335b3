// Stands in for the scan control module (0x47d000) towards the metadata module: it answers the clone event
// with a fresh scan context cloned (KxInit + KxReadVirusPattern) from the test's own context, whose address
// the argument "parent=<hex>" names, and writes it through the event's result pointer. "log=PATH" records
// the owner id of each clone request. Every other event is ignored.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "pirk.h"
#include "qelo_module_mgr.h"

namespace {

struct ProbeCtx {
    KxC parent = nullptr;
    std::string log;
};

void *probe_init(const char *args)
{
    ProbeCtx *ctx = new ProbeCtx;
    std::string s = args ? args : "";
    size_t start = 0;
    while (start <= s.size()) {
        size_t end = s.find(',', start);
        if (end == std::string::npos)
            end = s.size();
        std::string item = s.substr(start, end - start);
        if (item.rfind("parent=", 0) == 0)
            ctx->parent = reinterpret_cast<KxC>(strtoull(item.c_str() + 7, NULL, 16));
        else if (item.rfind("log=", 0) == 0)
            ctx->log = item.substr(4);
        start = end + 1;
    }
    return ctx;
}

void probe_destroy(void *c)
{
    delete static_cast<ProbeCtx *>(c);
}

int probe_zero(void *)
{
    return 0;
}

uint32_t probe_id(void)
{
    return QELO_EVENT_SCANENGINE;
}

uint32_t probe_interested(void *)
{
    return QELO_EVENT_SCANENGINE;
}

int probe_receive(void *c, qelo_event *event, void **, size_t *)
{
    ProbeCtx *ctx = static_cast<ProbeCtx *>(c);
    if (event->event_id != QELO_EVENT_SCANENGINE_CLONE_K || !event->result || !ctx->parent)
        return 0;
    if (!ctx->log.empty()) {
        FILE *f = fopen(ctx->log.c_str(), "a");
        if (f) {
            fprintf(f, "clone owner=%s\n", event->payload ? static_cast<const char *>(event->payload) : "(null)");
            fclose(f);
        }
    }
    KxC child = nullptr;
    if (KxInit(0, "metainv-test", ctx->parent, &child) != 0)
        return -1;
    if (KxReadVirusPattern(child, ctx->parent, NULL, NULL) != 0) {
        KxQuit(child);
        return -1;
    }
    *static_cast<KxC *>(event->result) = child;
    return 0;
}

void probe_crash(void *) {}

qelo_module_operations probe_ops = {probe_init,   probe_destroy, probe_zero,  probe_zero, probe_interested,
                                    probe_receive, probe_id,      probe_crash, probe_zero};

}  // namespace

extern "C" __attribute__((visibility("default"))) qelo_module_operations *get_qelo_operations(void)
{
    return &probe_ops;
}
