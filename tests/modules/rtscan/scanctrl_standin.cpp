// The scan control stand-in module described in scanctrl_standin.h.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "qelo_event_dispatch.h"
#include "qelo_module_mgr.h"
#include "scanctrl_standin.h"

#ifndef STANDIN_ID
// Builds at other module ids define STANDIN_ID beforehand; by default the module takes scan
// control's id.
#define STANDIN_ID QELO_EVENT_SCANENGINE
#endif

namespace {

struct Ctx {
    ScanctrlStandinScript *script = nullptr;
};

// "script=" may sit anywhere in the arguments; +7 skips its seven characters. Without it script
// stays null and every event is dropped.
void *standin_init(const char *args)
{
    Ctx *ctx = new Ctx;
    std::string s = args ? args : "";
    size_t at = s.find("script=");
    if (at != std::string::npos)
        ctx->script = reinterpret_cast<ScanctrlStandinScript *>(strtoull(s.c_str() + at + 7, nullptr, 16));
    return ctx;
}

void standin_destroy(void *c)
{
    delete static_cast<Ctx *>(c);
}

int standin_start(void *)
{
    // Builds at other ids register nothing and only get events addressed to them.
    if (STANDIN_ID != QELO_EVENT_SCANENGINE)
        return 0;
    std::vector<EventDispatchRegisterItem> items;
    for (uint32_t id : {QELO_EVENT_DISPATCHER_FILE_MS, QELO_EVENT_DISPATCHER_FILE_SCAN_KIND6,
                        QELO_EVENT_DISPATCHER_FILE_SCAN_KIND7})
        items.push_back({id, 0, QELO_DISPATCH_MODE_BOTH, 0});
    // Registers every id from OPEN_PRE through CHMOD_POST inclusive, both delivery modes.
    for (uint32_t id = QELO_EVENT_DISPATCHER_FILE_OPEN_PRE; id <= QELO_EVENT_DISPATCHER_FILE_CHMOD_POST; id++)
        items.push_back({id, 0, QELO_DISPATCH_MODE_BOTH, 0});
    return QELODispatchEventRegister(QELO_EVENT_SCANENGINE, (int)items.size(), items.data());
}

int standin_stop(void *)
{
    if (STANDIN_ID != QELO_EVENT_SCANENGINE)
        return 0;
    QELODispatchEventUnregister(QELO_EVENT_SCANENGINE, 0, nullptr);
    return 0;
}

uint32_t standin_interested_event(void *)
{
    return 0;
}

int standin_receive_event(void *c, qelo_event *event, void **, size_t *)
{
    Ctx *ctx = static_cast<Ctx *>(c);
    // Events that come before a script is set, or with no onEvent, are ignored; the return is 0
    // either way.
    if (ctx->script && ctx->script->onEvent)
        ctx->script->onEvent(event);
    return 0;
}

uint32_t standin_module_id()
{
    return STANDIN_ID;
}

void standin_crash(void *) {}

int standin_notify_stop(void *)
{
    return 0;
}

qelo_module_operations g_ops = {
    standin_init,          standin_destroy,   standin_start, standin_stop, standin_interested_event,
    standin_receive_event, standin_module_id, standin_crash, standin_notify_stop,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) qelo_module_operations *get_qelo_operations(void)
{
    return &g_ops;
}
