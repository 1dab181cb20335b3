/*
 * Builds the events a module sends to the event dispatcher, and manages the typed result blocks
 * passed back. Register and unregister come in two forms. The newer form points a stack request at
 * the caller's list and sends it synchronously. The legacy form writes a fixed record into the
 * event's own payload. Each result block's data size and destructor are chosen from its type at
 * creation, and later validation and release rely on that choice.
 */
#include "qelo_event_dispatch.h"

#include <stdlib.h>
#include <string.h>

#include "qelo_log.h"

namespace {

// The request lives in the caller's storage for the length of one synchronous send, so the payload
// pointer is taken back before the release.
void send_request(qelo_event *event, uint32_t module_id, uint32_t event_id, EventDispatchRegisterRequest *req)
{
    // payload_destructor is NULL, and the payload is cleared after the send, so releasing the
    // event never frees the caller's stack request.
    event->destination = QELO_EVENT_DISPATCHER;
    event->source = module_id;
    event->event_id = event_id;
    event->payload = req;
    event->payload_size = sizeof(*req);
    event->payload_destructor = NULL;
    send_qelo_event_sync(event);
    event->payload = NULL;
    event->payload_size = 0;
    qelo_event_release(event);
}

// A type that carries no data, including any unknown type, yields 0.
size_t data_size_of(int type)
{
    switch (type) {
    case QELO_DISPATCH_RESULT_TYPE_SCAN:
        return sizeof(EventDispatchScanResult);
    case QELO_DISPATCH_RESULT_TYPE_QUERY_VM:
        return sizeof(EventDispatchQueryVM);
    case QELO_DISPATCH_RESULT_TYPE_METRICS:
        return sizeof(EventDispatchResultMetrics);
    case QELO_DISPATCH_RESULT_TYPE_GET_BLP_DRIVER_STATUS:
        return sizeof(EventDispatchBlpDriverStatus);
    default:
        return 0;
    }
}

}  // namespace

// These are byte offsets, within the metrics record, of the text pointers it owns;
// EventDispatchResultMetricsFree walks them.
const size_t qelo_metrics_owned_text_offsets[QELO_METRICS_OWNED_TEXT_COUNT] = {
    784, 18752, 18760, 18768, 18800, 18808, 18776, 18456, 18480, 18432, 448};

extern "C" {


// Returns -1 for a zero count, a zero module id, NULL items or a failed allocation, and otherwise
// 0 once the send is made. The items pointer is carried in the request, so it must stay valid
// until the synchronous send returns.
int QELODispatchEventRegister(uint32_t module_id, int count, EventDispatchRegisterItem *items)
{
    if (count == 0 || module_id == 0 || items == NULL) {
        QELO_LOG(3, "Invalid parameter, moduleID=0x%.08x", module_id);
        return -1;
    }
    qelo_event *event = qelo_event_alloc(0);
    if (!event) {
        QELO_LOG(3, "Unable to create register event to Event Dispatcher");
        return -1;
    }
    EventDispatchRegisterRequest req = {module_id, (uint32_t)count, items};
    send_request(event, module_id, QELO_EVENT_DISPATCHER_REGISTER_EX, &req);
    QELO_LOG(7, "Send register event to Event Dispatcher successfully: moduleID=0x%.08x", module_id);
    return 0;
}

// Only the module id is checked; count and event_ids go into the request as given, the ids in the
// item slot.
int QELODispatchEventUnregister(uint32_t module_id, int count, uint32_t *event_ids)
{
    if (module_id == 0) {
        QELO_LOG(3, "Invalid parameter, moduleID=0x%.08x", module_id);
        return -1;
    }
    qelo_event *event = qelo_event_alloc(0);
    if (!event) {
        QELO_LOG(3, "Unable to create unregister event to Event Dispatcher");
        return -1;
    }
    EventDispatchRegisterRequest req = {module_id, (uint32_t)count, event_ids};
    send_request(event, module_id, QELO_EVENT_DISPATCHER_UNREGISTER_EX, &req);
    QELO_LOG(7, "Send unregister event to Event Dispatcher successfully: moduleID=0x%.08x", module_id);
    return 0;
}

// The legacy record is allocated inside the event, so releasing the event frees it too.
int EventDispatchRegister(uint32_t module_id, uint32_t event_id, uint32_t priority, uint32_t mode, uint32_t flag)
{
    qelo_event *event = qelo_event_alloc(sizeof(EventDispatchRegisterLegacy));
    if (!event) {
        QELO_LOG(3,
                 "Unable to create register event to Event Dispatcher: moduleID=0x%.08x, eventID=0x%.08x, "
                 "priority=%d, mode=%d, flag=%d",
                 module_id, event_id, (int)priority, (int)mode, (int)flag);
        return -1;
    }
    // The initializer puts the event id before the module id, matching the legacy record's field
    // order.
    EventDispatchRegisterLegacy *p = (EventDispatchRegisterLegacy *)event->payload;
    *p = {event_id, module_id, priority, mode, flag};
    event->destination = QELO_EVENT_DISPATCHER;
    event->source = module_id;
    event->event_id = QELO_EVENT_DISPATCHER_REGISTER;
    send_qelo_event_sync(event);
    qelo_event_release(event);
    QELO_LOG(7,
             "Send register event to Event Dispatcher successfully: moduleID=0x%.08x, eventID=0x%.08x, "
             "priority=%d, mode=%d, flag=%d",
             module_id, event_id, (int)priority, (int)mode, (int)flag);
    return 0;
}

int EventDispatchUnregister(uint32_t module_id)
{
    qelo_event *event = qelo_event_alloc(sizeof(EventDispatchUnregisterLegacy));
    if (!event) {
        QELO_LOG(3, "Unable to create unregister event to Event Dispatcher: moduleID=0x%.08x", module_id);
        return -1;
    }
    ((EventDispatchUnregisterLegacy *)event->payload)->moduleID = module_id;
    event->destination = QELO_EVENT_DISPATCHER;
    event->source = module_id;
    event->event_id = QELO_EVENT_DISPATCHER_UNREGISTER;
    send_qelo_event_sync(event);
    qelo_event_release(event);
    QELO_LOG(3, "Send unregister event to Event Dispatcher successfully: moduleID=0x%.08x", module_id);
    return 0;
}

// Sent asynchronously from the main module; the event is released straight after the send.
void EventDispatchDump(void)
{
    qelo_event *event = qelo_event_alloc(0);
    if (!event) {
        QELO_LOG(3, "Can out allocate event to dump event dispatcher");
        return;
    }
    event->destination = QELO_EVENT_DISPATCHER;
    event->source = QELO_EVENT_MAIN;
    event->event_id = QELO_EVENT_DISPATCHER_DUMP;
    send_qelo_event_async(event);
    qelo_event_release(event);
}

// Each owned text is freed and its pointer cleared, then the record itself is freed; accepts NULL.
void EventDispatchResultMetricsFree(void *data)
{
    if (!data)
        return;
    EventDispatchResultMetrics *m = (EventDispatchResultMetrics *)data;
    for (size_t off : qelo_metrics_owned_text_offsets) {
        char **text = EventDispatchMetricsText(m, off);
        free(*text);
        *text = NULL;
    }
    free(m);
}

// Frees both driver status texts and then the record; accepts NULL.
void EventDispatchBlpDriverStatusFree(void *data)
{
    if (!data)
        return;
    EventDispatchBlpDriverStatus *s = (EventDispatchBlpDriverStatus *)data;
    free(s->bmDriverServiceStatus);
    s->bmDriverServiceStatus = NULL;
    free(s->rtDriverServiceStatus);
    s->rtDriverServiceStatus = NULL;
    free(s);
}

// For example, a metrics type gives zeroed data of sizeof(EventDispatchResultMetrics) bytes with
// the metrics destructor. An unknown type gives NULL data, size 0 and no destructor. If allocating
// the data fails, the block is freed and NULL is returned.
EventDispatchResult *EventDispatchResultCreate(int type)
{
    EventDispatchResult *block = (EventDispatchResult *)calloc(1, sizeof(*block));
    if (!block)
        return NULL;
    block->type = (uint32_t)type;
    size_t size = data_size_of(type);
    if (size) {
        block->data = calloc(1, size);
        if (!block->data) {
            free(block);
            return NULL;
        }
        block->size = (uint32_t)size;
        if (type == QELO_DISPATCH_RESULT_TYPE_METRICS)
            block->destructor = EventDispatchResultMetricsFree;
        else if (type == QELO_DISPATCH_RESULT_TYPE_GET_BLP_DRIVER_STATUS)
            block->destructor = EventDispatchBlpDriverStatusFree;
    }
    return block;
}

// Data without a destructor is released with plain free; accepts NULL.
void EventDispatchResultFree(void *p)
{
    EventDispatchResult *block = (EventDispatchResult *)p;
    if (!block)
        return;
    if (block->data) {
        if (block->destructor)
            block->destructor(block->data);
        else
            free(block->data);
    }
    free(block);
}

// The block must match the requested type and not exceed the maximum type. Types without data pass
// as they are. Otherwise the data must be present and its size exact; a metrics block with size 0,
// for example, is rejected.
bool IsValidEventDispatchResult(const EventDispatchResult *block, int type)
{
    if (!block || (int)block->type != type || block->type > QELO_DISPATCH_RESULT_TYPE_MAX)
        return false;
    size_t size = data_size_of(type);
    if (size == 0)
        return true;
    return block->data != NULL && block->size == size;
}

// Zero-filled, so items starts NULL and the free below works on a record whose list was never set.
EventDispatchNotifyData *EventDispatchNotifyDataAlloc(void)
{
    return (EventDispatchNotifyData *)calloc(1, sizeof(EventDispatchNotifyData));
}

// Frees the items array and then the record; accepts NULL.
void EventDispatchNotifyDataFree(void *p)
{
    EventDispatchNotifyData *data = (EventDispatchNotifyData *)p;
    if (!data)
        return;
    free(data->items);
    free(data);
}

}  // extern "C"
