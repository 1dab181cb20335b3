/*
 * Fans each event published to the dispatcher out to the modules registered for its id, and keeps
 * the registration table those deliveries read. ReceiveEvent sends the control ids to the
 * registration, dump, metrics and notify handlers, and every other id to DispatchEvent.
 * DispatchEvent copies the id's listener list under m_lock, then delivers without the lock to each
 * listener whose mode matches the record's sync flag, in ascending priority. While it does so it
 * folds verdicts from the publisher's result block into dispatch_flags. A successful Ex request
 * ends by sending a notify event that summarises, per id, the delivery kinds and flag bits of its
 * listeners. Delivery times of counted ids build up in two atomic tables, one for sync and one for
 * async records, which GetMetrics copies into the caller's result block.
 */
#include "event_dispatcher_core.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "qelo_file_event.h"
#include "qelo_log.h"
#include "qelo_network_event.h"
#include "qelo_process_event.h"

namespace {

// Module ids with a slot of their own, in slot order.
const uint32_t kSlotModules[QELO_DISPATCH_METRICS_SLOT_TOTAL] = {
    QELO_EVENT_AMSCAN, QELO_EVENT_AC, QELO_EVENT_IM,    QELO_EVENT_WBLN,
    QELO_EVENT_METAINV, QELO_EVENT_BM, QELO_EVENT_TAVRY, QELO_EVENT_LIRN,
};
// Dump labels; the prevalence slot is not dumped.
const char *const kSlotLabels[QELO_DISPATCH_METRICS_SLOTS] = {"AM", "AC", "IM", "SENSOR", "METAINV",
                                                              "BM", NULL, "LIRN", "Total"};

// Each table holds the FILE rows first, then PROC, then NET, so a kind's first row is the sum of
// the row counts before it.
const int kFileRow0 = 0;
const int kProcRow0 = QELO_DISPATCH_METRICS_FILE_ROWS;
const int kNetRow0 = QELO_DISPATCH_METRICS_FILE_ROWS + QELO_DISPATCH_METRICS_PROC_ROWS;

// The metrics row of an event id, -1 for an id that is not counted.
int MetricsRow(uint32_t id)
{
    // The ids of each kind form one contiguous range, and the offset into that range is added to
    // the kind's first row. For example, the id PROC_FIRST + 2 maps to row FILE_ROWS + 2.
    if (id >= QELO_DISPATCH_METRICS_FILE_FIRST && id < QELO_DISPATCH_METRICS_FILE_FIRST + QELO_DISPATCH_METRICS_FILE_ROWS)
        return kFileRow0 + (int)(id - QELO_DISPATCH_METRICS_FILE_FIRST);
    if (id >= QELO_DISPATCH_METRICS_PROC_FIRST && id < QELO_DISPATCH_METRICS_PROC_FIRST + QELO_DISPATCH_METRICS_PROC_ROWS)
        return kProcRow0 + (int)(id - QELO_DISPATCH_METRICS_PROC_FIRST);
    if (id >= QELO_DISPATCH_METRICS_NET_FIRST && id < QELO_DISPATCH_METRICS_NET_FIRST + QELO_DISPATCH_METRICS_NET_ROWS)
        return kNetRow0 + (int)(id - QELO_DISPATCH_METRICS_NET_FIRST);
    // DispatchEvent neither times nor counts ids outside the three ranges.
    return -1;
}

// Gives the index of the module in kSlotModules, which is also its slot in a metrics row, or -1
// for a module without a slot of its own. Such a module's deliveries show up only in the Total
// slot. The search stops before index SLOT_TOTAL, so no module is mapped onto Total.
int MetricsSlot(int moduleID)
{
    for (int i = 0; i < QELO_DISPATCH_METRICS_SLOT_TOTAL; i++)
        if ((uint32_t)moduleID == kSlotModules[i])
            return i;
    return -1;
}

// Every process and network event record starts with the common header and the acting process.
struct SubjectView {
    qelo_object_common common;
    qelo_object_process_t *subject;
};
// These asserts tie the view's layout to each record that OtherNamespace reads through it. If a
// record moves its subject field, the build fails rather than reading the wrong pointer.
static_assert(offsetof(SubjectView, subject) == offsetof(qelo_process_exec_pre_t, subject), "");
static_assert(offsetof(SubjectView, subject) == offsetof(qelo_process_exec_post_t, subject), "");
static_assert(offsetof(SubjectView, subject) == offsetof(qelo_process_clone_t, subject), "");
static_assert(offsetof(SubjectView, subject) == offsetof(qelo_process_mmap_t, subject), "");
static_assert(offsetof(SubjectView, subject) == offsetof(qelo_process_terminate_t, subject), "");
static_assert(offsetof(SubjectView, subject) == offsetof(qelo_network_event_t, subject), "");
static_assert(offsetof(SubjectView, subject) == offsetof(qelo_dnsquery_event_t, subject), "");

// Bit of a scan request's option: the file belongs to another namespace.
const uint32_t kRequestOtherNamespace = 0x100;

// Whether the subject of a fan-out lives in another namespace. A payload shorter than the record it
// should be is not read.
bool OtherNamespace(const qelo_event *event)
{
    uint32_t id = event->event_id;
    const void *p = event->payload;
    // A record without a payload never counts as other-namespace.
    if (!p)
        return false;
    // For file events the answer is the kRequestOtherNamespace bit of the request's option; a
    // missing request gives false.
    if (id >= QELO_DISPATCH_METRICS_FILE_FIRST && id < QELO_DISPATCH_METRICS_FILE_FIRST + QELO_DISPATCH_METRICS_FILE_ROWS) {
        if (event->payload_size < sizeof(qelo_file_common_t))
            return false;
        const qelo_scan_request *req = static_cast<const qelo_file_common_t *>(p)->request;
        return req && (req->option & kRequestOtherNamespace) != 0;
    }
    // Only the listed process ids and the whole NET range are read through SubjectView. Any other
    // id, counted or not, gives false.
    bool subjectRecord = (id >= 0x119101 && id <= 0x119104) || (id >= 0x119107 && id <= 0x119109) ||
                         (id >= QELO_DISPATCH_METRICS_NET_FIRST &&
                          id < QELO_DISPATCH_METRICS_NET_FIRST + QELO_DISPATCH_METRICS_NET_ROWS);
    if (!subjectRecord || event->payload_size < sizeof(SubjectView))
        return false;
    // A subject whose cid is set counts as other-namespace.
    const qelo_object_process_t *subject = static_cast<const SubjectView *>(p)->subject;
    return subject && subject->cid != NULL;
}

// The counters are unsigned but the atomic helper takes signed 64-bit values, so both the pointer
// and the value are reinterpreted.
void Add(uint64_t *counter, uint64_t value)
{
    qelo_atomic_add_64(reinterpret_cast<volatile int64_t *>(counter), (int64_t)value);
}

uint64_t Read(const uint64_t *counter)
{
    return qelo_atomic_read_u64(const_cast<volatile uint64_t *>(counter));
}

// Adds one delivery of us microseconds to a slot. The other-namespace pair is a subset of count
// and time_us and is updated in the same call.
void Count(EventDispatcherSlotMetrics *slot, uint64_t us, bool otherNamespace)
{
    Add(&slot->count, 1);
    Add(&slot->time_us, us);
    if (otherNamespace) {
        Add(&slot->other_ns_count, 1);
        Add(&slot->other_ns_time_us, us);
    }
}

// Microseconds from start to now; a wall clock stepped back gives 0.
uint64_t ElapsedUs(uint64_t startNs)
{
    uint64_t now = QELOTimeGetTimeStampNS();
    return now > startNs ? QELOTimeNsToUs(now - startNs) : 0;
}

// Each counter is read atomically on its own. While deliveries go on, the four values of a slot
// may therefore come from slightly different moments.
void CopyRow(EventDispatcherPluginMetrics *out, const EventDispatcherPluginMetrics *in)
{
    for (int s = 0; s < QELO_DISPATCH_METRICS_SLOTS; s++) {
        out->slot[s].count = Read(&in->slot[s].count);
        out->slot[s].time_us = Read(&in->slot[s].time_us);
        out->slot[s].other_ns_count = Read(&in->slot[s].other_ns_count);
        out->slot[s].other_ns_time_us = Read(&in->slot[s].other_ns_time_us);
    }
}

// The sums of the Total slots of n rows.
EventDispatcherSlotMetrics SumTotals(const EventDispatcherPluginMetrics *first, int n)
{
    EventDispatcherSlotMetrics sum = {0, 0, 0, 0};
    for (int r = 0; r < n; r++) {
        // Only the Total slot of each row is summed, because it already covers every listener of
        // that row.
        const EventDispatcherSlotMetrics &t = first[r].slot[QELO_DISPATCH_METRICS_SLOT_TOTAL];
        sum.count += Read(&t.count);
        sum.time_us += Read(&t.time_us);
        sum.other_ns_count += Read(&t.other_ns_count);
        sum.other_ns_time_us += Read(&t.other_ns_time_us);
    }
    return sum;
}

// Mode values other than these never match, so such a listener stays in the map but receives
// nothing.
bool DeliversSync(int mode)
{
    return mode == QELO_DISPATCH_MODE_SYNC || mode == QELO_DISPATCH_MODE_BOTH;
}

bool DeliversAsync(int mode)
{
    return mode == QELO_DISPATCH_MODE_ASYNC || mode == QELO_DISPATCH_MODE_BOTH;
}

}  // namespace

// Both metrics tables start at zero, and nothing else resets them.
EventDispatcher::EventDispatcher()
{
    memset(&m_syncMetrics, 0, sizeof(m_syncMetrics));
    memset(&m_asyncMetrics, 0, sizeof(m_asyncMetrics));
}

// Empties the map under the lock, logging each listener as it goes.
EventDispatcher::~EventDispatcher()
{
    CleanEventListenerMap();
}

// Control ids return their handler's result. Any other id goes to DispatchEvent, whose result is
// not passed on, so those return 0.
int EventDispatcher::ReceiveEvent(qelo_event *event)
{
    QELO_LOG(7, "[EVTDISPATCHER] Event type 0x%.08x, from=0x%.08x, to=0x%.08x", event->event_id, event->source,
             event->destination);
    switch (event->event_id) {
    case QELO_EVENT_DISPATCHER_REGISTER:
        return RegisterEventListener(event);
    case QELO_EVENT_DISPATCHER_UNREGISTER:
        return UnregisterEventListener(event);
    case QELO_EVENT_DISPATCHER_DUMP:
        DumpEventListenerMap();
        return 0;
    case QELO_EVENT_DISPATCHER_GET_METRICS:
        return GetMetrics(event);
    case QELO_EVENT_DISPATCHER_SEND_NOTIFY_DATA:
        SendNotifyDataEvents();
        return 0;
    case QELO_EVENT_DISPATCHER_REGISTER_EX:
        return RegisterEventListenerEx(event);
    case QELO_EVENT_DISPATCHER_UNREGISTER_EX:
        return UnregisterEventListenerEx(event);
    default:
        DispatchEvent(event);
        return 0;
    }
}

// ---- The listener map ----------------------------------------------------------------------------------

int EventDispatcher::RegisterEventListener(int eventID, const EventListener &listener)
{
    ScopeLock lock(&m_lock);
    auto it = m_map.find(eventID);
    // The first listener of an id creates its list, so no list in the map is ever empty.
    if (it == m_map.end()) {
        m_map[eventID].push_back(listener);
        QELO_LOG(5, "[EVTDISPATCHER] Register event 0x%.08x by moduleID 0x%.08x successfully", eventID,
                 listener.moduleID);
        return 0;
    }
    EventListenerList &list = it->second;
    for (EventListener &l : list) {
        if (l.moduleID == listener.moduleID) {
            // A module keeps its place in the order; only what it asked for changes.
            l.priority = listener.priority;
            l.mode = listener.mode;
            l.flag = listener.flag;
            QELO_LOG(7, "[EVTDISPATCHER] Event 0x%.08x has been overwriten by moduleID 0x%.08x", eventID,
                     listener.moduleID);
            return 0;
        }
    }
    // The new listener goes after every listener of equal or lower priority, so equal priorities
    // keep their registration order. With priorities [1, 3, 3, 5], a new 3 lands at index 3,
    // before the 5.
    auto pos = list.begin();
    while (pos != list.end() && pos->priority <= listener.priority)
        ++pos;
    list.insert(pos, listener);
    QELO_LOG(5, "[EVTDISPATCHER] Register event 0x%.08x by moduleID 0x%.08x successfully", eventID,
             listener.moduleID);
    return 0;
}

int EventDispatcher::UnregisterEventListener(int moduleID, int eventID)
{
    ScopeLock lock(&m_lock);
    // The keys are copied first because erasing an emptied list from m_map while iterating the map
    // would invalidate the loop's iterator.
    std::vector<int> ids;
    ids.reserve(m_map.size());
    for (const auto &kv : m_map)
        ids.push_back(kv.first);
    for (int id : ids) {
        // An eventID of 0 matches every copied key.
        if (eventID != 0 && eventID != id)
            continue;
        // Each id came from the map under the same lock, so find always succeeds.
        auto it = m_map.find(id);
        EventListenerList &list = it->second;
        // RegisterEventListener keeps one entry per module per id, so the loop stops after the
        // first match.
        for (auto l = list.begin(); l != list.end(); ++l) {
            if (l->moduleID == moduleID) {
                list.erase(l);
                QELO_LOG(5, "[EVTDISPATCHER] Unregister event 0x%.08x by moduleID 0x%.08x successfully", id,
                         moduleID);
                break;
            }
        }
        // Dropping emptied lists keeps the rule that every id in the map has at least one
        // listener. The all-listener flags of PrepareNotifyIterms depend on that rule.
        if (list.empty())
            m_map.erase(it);
    }
    return 0;
}

void EventDispatcher::GetEventListenerListByEventID(int eventID, EventListenerList &list)
{
    ScopeLock lock(&m_lock);
    auto it = m_map.find(eventID);
    if (it != m_map.end())
        list.insert(list.end(), it->second.begin(), it->second.end());
}

EventDispatchNotifyItem *EventDispatcher::PrepareNotifyIterms(int &count)
{
    ScopeLock lock(&m_lock);
    count = 0;
    // An empty map gives NULL with count 0, and SendNotifyDataEvents still sends that.
    if (m_map.empty())
        return NULL;
    // Holds one item per map key. The array is calloc'd and handed to the caller.
    EventDispatchNotifyItem *items =
        static_cast<EventDispatchNotifyItem *>(calloc(m_map.size(), sizeof(EventDispatchNotifyItem)));
    if (!items)
        return NULL;
    for (const auto &kv : m_map) {
        // sync and async are true if any listener has them, while the two flag bits must be set in
        // all listeners. For example, a sync-only listener with flag 1 and a both-modes listener
        // with flag 3 make sync and async true. Bit 0 is in all flags but bit 1 is not, so mask is
        // 0x7 and allFlag is 0.
        bool sync = false, async = false, allFlag0 = true, allFlag1 = true;
        for (const EventListener &l : kv.second) {
            sync = sync || DeliversSync(l.mode);
            async = async || DeliversAsync(l.mode);
            allFlag0 = allFlag0 && (l.flag & 0x1) != 0;
            allFlag1 = allFlag1 && (l.flag & 0x2) != 0;
        }
        EventDispatchNotifyItem &item = items[count++];
        item.eventID = (uint32_t)kv.first;
        // Bit 0x1 means some listener takes sync records, 0x2 means some listener takes async
        // records, and 0x4 means every listener has flag bit 0.
        item.mask = (sync ? 0x1u : 0u) | (async ? 0x2u : 0u) | (allFlag0 ? 0x4u : 0u);
        item.allFlag = allFlag1 ? 1u : 0u;
    }
    return items;
}

void EventDispatcher::DumpEventListenerList(int eventID, const EventListenerList &list, int level)
{
    for (const EventListener &l : list)
        QELO_LOG(level, "[EVTDISPATCHER] Event 0x%.08x: moduleID=0x%.08x, priority=%d, mode=%d, flag=%d", eventID,
                 l.moduleID, l.priority, l.mode, l.flag);
}

void EventDispatcher::DumpEventListenerMap()
{
    ScopeLock lock(&m_lock);
    QELO_LOG(7, "[EVTDISPATCHER] >>> %s()", "DumpEventListenerMap");
    for (const auto &kv : m_map)
        DumpEventListenerList(kv.first, kv.second, 5);
    QELO_LOG(7, "[EVTDISPATCHER] <<< %s()", "DumpEventListenerMap");
}

// Logs each listener before the map is emptied, all under one hold of the lock.
void EventDispatcher::CleanEventListenerMap()
{
    ScopeLock lock(&m_lock);
    for (const auto &kv : m_map)
        for (const EventListener &l : kv.second)
            QELO_LOG(7, "[EVTDISPATCHER] Erase listener: eventID=0x%.08x, moduleID=0x%.08x, priority=%d, mode=%d",
                     kv.first, l.moduleID, l.priority, l.mode);
    m_map.clear();
}

// ---- Registration requests ----------------------------------------------------------------------------

int EventDispatcher::RegisterEventListener(qelo_event *event)
{
    // The legacy payload must be exactly the size of its struct. Anything else is rejected with -1
    // and leaves the map unchanged.
    if (!event->payload || event->payload_size != sizeof(EventDispatchRegisterLegacy)) {
        QELO_LOG(3, "[EVTDISPATCHER] Register failed: invalid event format");
        return -1;
    }
    const EventDispatchRegisterLegacy *p = static_cast<const EventDispatchRegisterLegacy *>(event->payload);
    EventListener l = {(int)p->moduleID, (int)p->priority, (int)p->mode, (int)p->flag};
    // Unlike the Ex form, a legacy registration is not followed by a notify event.
    return RegisterEventListener((int)p->eventID, l);
}

int EventDispatcher::RegisterEventListenerEx(qelo_event *event)
{
    const EventDispatchRegisterRequest *req = static_cast<const EventDispatchRegisterRequest *>(event->payload);
    // A count without a list would be read from nowhere.
    if (!req || event->payload_size != sizeof(EventDispatchRegisterRequest) || (req->count > 0 && !req->list)) {
        QELO_LOG(3, "[EVTDISPATCHER] Register failed: invalid event format");
        return -1;
    }
    // Each item registers one id for the request's moduleID; the per-item results are not
    // collected.
    const EventDispatchRegisterItem *items = static_cast<const EventDispatchRegisterItem *>(req->list);
    for (uint32_t i = 0; i < req->count; i++) {
        EventListener l = {(int)req->moduleID, (int)items[i].priority, (int)items[i].mode, (int)items[i].flag};
        RegisterEventListener((int)items[i].eventID, l);
    }
    // One notify event covers the whole batch. It is sent after the last item, once the lock is no
    // longer held, and also for an empty batch.
    SendNotifyDataEvents();
    return 0;
}

// The legacy form removes the module from every id and sends no notify event.
int EventDispatcher::UnregisterEventListener(qelo_event *event)
{
    if (!event->payload || event->payload_size != sizeof(EventDispatchUnregisterLegacy)) {
        QELO_LOG(3, "[EVTDISPATCHER] Unregister failed: invalid event format");
        return -1;
    }
    return UnregisterEventListener((int)static_cast<const EventDispatchUnregisterLegacy *>(event->payload)->moduleID, 0);
}

int EventDispatcher::UnregisterEventListenerEx(qelo_event *event)
{
    const EventDispatchRegisterRequest *req = static_cast<const EventDispatchRegisterRequest *>(event->payload);
    if (!req || event->payload_size != sizeof(EventDispatchRegisterRequest) || (req->count > 0 && !req->list)) {
        QELO_LOG(3, "[EVTDISPATCHER] Unregister failed: invalid event format");
        return -1;
    }
    int rc = 0;
    // A count of 0 means every id of the module.
    if (req->count == 0) {
        rc = UnregisterEventListener((int)req->moduleID, 0);
    } else {
        // For unregistering, list holds bare uint32_t ids, not register items. An id of 0 in it
        // again means every id of the module.
        const uint32_t *ids = static_cast<const uint32_t *>(req->list);
        for (uint32_t i = 0; i < req->count; i++)
            rc += UnregisterEventListener((int)req->moduleID, (int)ids[i]);
    }
    if (rc == 0)
        SendNotifyDataEvents();
    return rc;
}

// ---- Fan-out ----------------------------------------------------------------------------------------------

int EventDispatcher::DispatchEvent(qelo_event *event)
{
    // Every delivery below marks the record synchronous, so the publisher's kind is taken once, here.
    const bool syncEvent = event->sync == 1;
    const uint32_t eventID = event->event_id;
    // Only the block the publisher put in carries verdicts; a buffer a listener hands back does not.
    void *const block = event->result_size == sizeof(EventDispatchResult) ? event->result : NULL;

    // The list is copied under the lock and delivered without it, so a listener may register or
    // unregister during delivery. Such changes affect later events, not this fan-out.
    EventListenerList listeners;
    GetEventListenerListByEventID((int)eventID, listeners);

    // The sync flag alone picks the table, so the same id is counted apart for sync and async
    // records.
    event_dispatcher_metrics &table = syncEvent ? m_syncMetrics : m_asyncMetrics;
    int row = MetricsRow(eventID);
    EventDispatcherPluginMetrics *metrics = row >= 0 ? &table.rows[row] : NULL;
    // Worked out once per event, before any listener runs, and only for counted ids.
    bool otherNamespace = metrics && OtherNamespace(event);

    QELO_LOG(7, "[EVTDISPATCHER] Dispatch event 0x%.08x to %d modules as below, syncEvent=%d", eventID,
             (int)listeners.size(), syncEvent ? 1 : 0);
    if (QELO_LOG_ENABLED(7))
        DumpEventListenerList((int)eventID, listeners);

    // Flags start clear on every dispatch, so a record dispatched again does not keep the verdicts
    // of an earlier fan-out.
    event->dispatch_flags = 0;
    // Only counted ids are timed.
    uint64_t start = metrics ? QELOTimeGetTimeStampNS() : 0;

    for (const EventListener &l : listeners) {
        // A sync record reaches only listeners whose mode delivers sync, and an async record only
        // those that deliver async.
        if (syncEvent ? !DeliversSync(l.mode) : !DeliversAsync(l.mode))
            continue;
        // source and destination are rewritten for each listener, so after the loop destination
        // names the last listener reached.
        event->source = QELO_EVENT_DISPATCHER;
        event->destination = (uint32_t)l.moduleID;
        QELO_LOG(7, "[EVTDISPATCHER] Dispatch event 0x%.08x to module: 0x%.08x", eventID, l.moduleID);

        uint64_t deliveryStart = metrics ? QELOTimeGetTimeStampNS() : 0;
        send_qelo_event_sync(event);
        if (metrics) {
            // A module without a slot is still part of the Total time taken below.
            int slot = MetricsSlot(l.moduleID);
            if (slot >= 0)
                Count(&metrics->slot[slot], ElapsedUs(deliveryStart), otherNamespace);
        }

        // Verdicts are read only while the record still points at the publisher's block with its
        // size. A listener that swapped the result buffer adds no verdict.
        if (!block || event->result != block || event->result_size != sizeof(EventDispatchResult))
            continue;
        // The action stays in the block, so one listener's verdict is seen again after each later
        // delivery, and OR-ing the same bit again changes nothing. Values other than 1 to 4 add no
        // flag.
        uint32_t verdict = static_cast<const EventDispatchResult *>(block)->action;
        if (verdict == 1) {
            event->dispatch_flags |= QELO_DISPATCH_FLAG_ACTION_1;
        } else if (verdict == 2) {
            event->dispatch_flags |= QELO_DISPATCH_FLAG_ACTION_2;
        } else if (verdict == 4) {
            event->dispatch_flags |= QELO_DISPATCH_FLAG_ACTION_4;
        } else if (verdict == 3) {
            event->dispatch_flags |= QELO_DISPATCH_FLAG_ACTION_3;
            QELO_LOG(7, "[EVTDISPATCHER] Dispatch event 0x%.08x stopped", eventID);
            // Verdict 3 sets its flag and ends the fan-out, so listeners after this one do not
            // receive the event.
            break;
        }
    }

    // Total covers the whole loop, including logging and skipped listeners, so it can exceed the
    // sum of the module slots.
    if (metrics)
        Count(&metrics->slot[QELO_DISPATCH_METRICS_SLOT_TOTAL], ElapsedUs(start), otherNamespace);
    return 0;
}

void EventDispatcher::SendNotifyDataEvents()
{
    qelo_event *event = qelo_event_alloc(0);
    if (!event) {
        QELO_LOG(3, "[EVTDISPATCHER] memory allocation failed: unable to allocate event");
        return;
    }
    EventDispatchNotifyData *data = EventDispatchNotifyDataAlloc();
    if (!data) {
        qelo_event_release(event);
        QELO_LOG(3, "[EVTDISPATCHER] memory allocation failed: unable to allocate send data");
        return;
    }
    int count = 0;
    // The items are built under m_lock inside PrepareNotifyIterms; count stays 0 when there are
    // none.
    data->items = PrepareNotifyIterms(count);
    data->count = (uint32_t)count;
    // Built under the lock above, sent without it: the listeners of the notify event run inside the send.
    event->destination = QELO_EVENT_DISPATCHER;
    event->source = QELO_EVENT_DISPATCHER;
    event->event_id = QELO_EVENT_DISPATCHER_NOTIFY_EVENT;
    event->payload = data;
    event->payload_size = sizeof(*data);
    // With the destructor set, the payload goes along with the record when its last reference is
    // released.
    event->payload_destructor = EventDispatchNotifyDataFree;
    send_qelo_event_sync(event);
    // Drops this function's reference once the synchronous send has returned.
    qelo_event_release(event);
}

// ---- Metrics ------------------------------------------------------------------------------------------

int EventDispatcher::GetMetrics(qelo_event *event)
{
    EventDispatchResult *block = event->result_size == sizeof(EventDispatchResult)
                                     ? static_cast<EventDispatchResult *>(event->result)
                                     : NULL;
    // The other listeners write into the same block, so one that is missing or of the wrong kind stops
    // the event here.
    if (!block || (block->data && !IsValidEventDispatchResult(block, QELO_DISPATCH_RESULT_TYPE_METRICS))) {
        QELO_LOG(3, "[METAINV] Invalid result_data of QELO_EVENT_DISPATCHER_GET_METRICS event");
        return -1;
    }
    // Without data, only the fan-out runs. The dispatcher's own section is written only into a
    // block that carries metrics data.
    if (block->data) {
        // Each section is copied from its kind's first row in the sync or async table.
        EventDispatcherBlockSections &out = static_cast<EventDispatchResultMetrics *>(block->data)->dispatcher;
        CopyFileMetrics(&out.syncFile, &m_syncMetrics.rows[kFileRow0]);
        CopyProcMetrics(&out.syncProc, &m_syncMetrics.rows[kProcRow0]);
        CopyNetMetrics(&out.syncNet, &m_syncMetrics.rows[kNetRow0]);
        CopyFileMetrics(&out.asyncFile, &m_asyncMetrics.rows[kFileRow0]);
        CopyProcMetrics(&out.asyncProc, &m_asyncMetrics.rows[kProcRow0]);
        CopyNetMetrics(&out.asyncNet, &m_asyncMetrics.rows[kNetRow0]);
    }
    // The request then goes to the registered listeners like any other event, and they see the
    // block with the dispatcher's section already filled.
    return DispatchEvent(event);
}

void EventDispatcher::CopyFileMetrics(EventProviderFileMetrics *out, const EventDispatcherPluginMetrics *first)
{
    for (int r = 0; r < QELO_DISPATCH_METRICS_FILE_ROWS; r++)
        CopyRow(&out->rows[r], &first[r]);
    // The total sums the Total slot of every FILE row, not the slots copied above.
    out->total = SumTotals(first, QELO_DISPATCH_METRICS_FILE_ROWS);
}

void EventDispatcher::CopyProcMetrics(EventProviderProcMetrics *out, const EventDispatcherPluginMetrics *first)
{
    // 0x119105 and 0x119106 have no row in the block.
    int blockRow = 0;
    // In the block, rows after the skipped ids move up by two. The total below still sums every
    // PROC row, including the skipped ones.
    for (int r = 0; r < QELO_DISPATCH_METRICS_PROC_ROWS; r++) {
        uint32_t id = QELO_DISPATCH_METRICS_PROC_FIRST + (uint32_t)r;
        if (id == 0x119105 || id == 0x119106)
            continue;
        CopyRow(&out->rows[blockRow++], &first[r]);
    }
    out->total = SumTotals(first, QELO_DISPATCH_METRICS_PROC_ROWS);
}

void EventDispatcher::CopyNetMetrics(EventProviderNetMetrics *out, const EventDispatcherPluginMetrics *first)
{
    for (int r = 0; r < QELO_DISPATCH_METRICS_NET_ROWS; r++)
        CopyRow(&out->rows[r], &first[r]);
    out->total = SumTotals(first, QELO_DISPATCH_METRICS_NET_ROWS);
}

// Logs only count and time_us of each labelled slot; the other-namespace counters and slots with a
// NULL label are left out.
void EventDispatcher::DumpMetrics(const event_dispatcher_metrics *table)
{
    if (!table)
        return;
    for (int r = 0; r < QELO_DISPATCH_METRICS_ROWS; r++) {
        // Row r is printed as its kind and its index within that kind, so r = kProcRow0 + 2 prints
        // PROC[2].
        const char *kind = r < kProcRow0 ? "FILE" : r < kNetRow0 ? "PROC" : "NET";
        int index = r < kProcRow0 ? r : r < kNetRow0 ? r - kProcRow0 : r - kNetRow0;
        for (int s = 0; s < QELO_DISPATCH_METRICS_SLOTS; s++) {
            if (!kSlotLabels[s])
                continue;
            const EventDispatcherSlotMetrics &slot = table->rows[r].slot[s];
            QELO_LOG(7, "[EVTDISPATCHER] %s %s[%d]: (%llu, %llu)", kSlotLabels[s], kind, index,
                     (unsigned long long)Read(&slot.count), (unsigned long long)Read(&slot.time_us));
        }
    }
}
