// The module operations table of the event dispatcher. Start, stop and notify_stop change nothing: the
// dispatcher serves events for as long as its context exists.
#include <new>

#include "event_dispatcher_core.h"
#include "qelo_module_mgr.h"

namespace {

void *event_dispatcher_init(const char * /*args*/)
{
    return new (std::nothrow) EventDispatcher();
}

void event_dispatcher_destroy(void *context)
{
    delete static_cast<EventDispatcher *>(context);
}

int event_dispatcher_start(void *)
{
    return 0;
}

int event_dispatcher_stop(void *)
{
    return 0;
}

uint32_t event_dispatcher_interested_event(void *)
{
    return QELO_EVENT_DISPATCHER;
}

int event_dispatcher_receive_event(void *context, qelo_event *event, void ** /*result*/, size_t * /*size*/)
{
    return static_cast<EventDispatcher *>(context)->ReceiveEvent(event);
}

uint32_t event_dispatcher_module_id(void)
{
    return QELO_EVENT_DISPATCHER;
}

void event_dispatcher_crash(void *) {}

int event_dispatcher_notify_stop(void *)
{
    return 0;
}

qelo_module_operations event_dispatcher_module_ope = {
    event_dispatcher_init,
    event_dispatcher_destroy,
    event_dispatcher_start,
    event_dispatcher_stop,
    event_dispatcher_interested_event,
    event_dispatcher_receive_event,
    event_dispatcher_module_id,
    event_dispatcher_crash,
    event_dispatcher_notify_stop,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) qelo_module_operations *get_qelo_operations(void)
{
    return &event_dispatcher_module_ope;
}
