// The probe module described in amscan_probe.h, built once per id (PROBE_ID).
#include <stdlib.h>
#include <string.h>

#include <string>

#include "amscan_probe.h"
#include "qelo_module_mgr.h"

namespace {

// State kept per loaded probe. The script stays null when the argument has no "script=" token, and
// then start, stop and delivery do nothing.
struct Ctx {
    AmscanProbeScript *script = nullptr;
};

void *probe_init(const char *args)
{
    Ctx *ctx = new Ctx;
    std::string s = args ? args : "";
    // The 7 characters of "script=" are skipped and the rest is read as hex up to the first
    // non-hex character, so "script=1f,x" yields the pointer 0x1f.
    size_t at = s.find("script=");
    if (at != std::string::npos)
        ctx->script = reinterpret_cast<AmscanProbeScript *>(strtoull(s.c_str() + at + 7, nullptr, 16));
    return ctx;
}

void probe_destroy(void *c)
{
    delete static_cast<Ctx *>(c);
}

int probe_start(void *c)
{
    Ctx *ctx = static_cast<Ctx *>(c);
    // Only the probe whose id the script names as listener subscribes, so one script can serve
    // every probe while just one of them listens.
    if (ctx->script && ctx->script->listenerId == PROBE_ID && !ctx->script->listen.empty())
        QELODispatchEventRegister(PROBE_ID, (int)ctx->script->listen.size(), ctx->script->listen.data());
    return 0;
}

int probe_stop(void *c)
{
    Ctx *ctx = static_cast<Ctx *>(c);
    if (ctx->script && ctx->script->listenerId == PROBE_ID && !ctx->script->listen.empty())
        QELODispatchEventUnregister(PROBE_ID, 0, nullptr);
    return 0;
}

uint32_t probe_interested_event(void *)
{
    return 0;
}

int probe_receive_event(void *c, qelo_event *event, void **, size_t *)
{
    Ctx *ctx = static_cast<Ctx *>(c);
    // Without a handler, the delivery is answered with 0.
    if (ctx->script && ctx->script->onEvent)
        return ctx->script->onEvent(PROBE_ID, event);
    return 0;
}

uint32_t probe_module_id(void)
{
    return PROBE_ID;
}

qelo_module_operations g_ops = {probe_init, probe_destroy, probe_start, probe_stop, probe_interested_event,
                                probe_receive_event, probe_module_id, nullptr, nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) qelo_module_operations *get_qelo_operations(void)
{
    return &g_ops;
}
