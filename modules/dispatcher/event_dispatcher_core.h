// The event dispatcher: the table of listeners by event id and the fan-out of every event published to
// QELO_EVENT_DISPATCHER to the modules registered for it, with per-module delivery counters.
#ifndef EVENT_DISPATCHER_CORE_H
#define EVENT_DISPATCHER_CORE_H

#include <stdint.h>

#include <map>
#include <vector>

#include "qelo_common.h"
#include "qelo_event_dispatch.h"
#include "qelo_lock.h"

// One registration of one module for one event id.
struct EventListener {
    int moduleID;  // delivery sets the record's destination to it
    int priority;  // ascending delivery order
    int mode;      // 0 sync only, 1 async only, 2 both, anything else never delivered
    int flag;      // bits 0 and 1 are summarised in the notify data
};

typedef std::vector<EventListener> EventListenerList;
typedef std::map<int, EventListenerList> EventListenerMap;

// Counted ids: FILE rows, then PROC rows (0x119105 and 0x119106 included), then NET rows.
#define QELO_DISPATCH_METRICS_ROWS \
    (QELO_DISPATCH_METRICS_FILE_ROWS + QELO_DISPATCH_METRICS_PROC_ROWS + QELO_DISPATCH_METRICS_NET_ROWS)

struct event_dispatcher_metrics {
    EventDispatcherPluginMetrics rows[QELO_DISPATCH_METRICS_ROWS];
};

class EventDispatcher {
public:
    EventDispatcher();
    virtual ~EventDispatcher();

    EventDispatcher(const EventDispatcher &) = delete;
    EventDispatcher &operator=(const EventDispatcher &) = delete;

    // Everything addressed to the dispatcher: registration requests, dump, metrics, notify, and every
    // other id, which is fanned out. Runs on any bus thread.
    int ReceiveEvent(qelo_event *event);

    // ---- The map; each takes the lock itself, none may be called with it held ----
    int RegisterEventListener(int eventID, const EventListener &listener);
    // eventID 0: every id of the module.
    int UnregisterEventListener(int moduleID, int eventID);
    void GetEventListenerListByEventID(int eventID, EventListenerList &list);
    // One item per id, ascending; NULL with count 0 when the map is empty or memory runs out.
    EventDispatchNotifyItem *PrepareNotifyIterms(int &count);
    void DumpEventListenerMap();
    void CleanEventListenerMap();

    int DispatchEvent(qelo_event *event);
    void SendNotifyDataEvents();

    // ---- Metrics ----
    void CopyFileMetrics(EventProviderFileMetrics *out, const EventDispatcherPluginMetrics *first);
    void CopyProcMetrics(EventProviderProcMetrics *out, const EventDispatcherPluginMetrics *first);
    void CopyNetMetrics(EventProviderNetMetrics *out, const EventDispatcherPluginMetrics *first);
    void DumpMetrics(const event_dispatcher_metrics *table);

private:
    // The request forms of the registration events.
    int RegisterEventListener(qelo_event *event);
    int RegisterEventListenerEx(qelo_event *event);
    int UnregisterEventListener(qelo_event *event);
    int UnregisterEventListenerEx(qelo_event *event);
    int GetMetrics(qelo_event *event);
    // Logs one id's listeners at the given level; the caller holds the lock or owns the list.
    void DumpEventListenerList(int eventID, const EventListenerList &list, int level = 7);

    event_dispatcher_metrics m_syncMetrics;
    event_dispatcher_metrics m_asyncMetrics;
    EventListenerMap m_map;
    LockMutex m_lock;  // guards m_map; never held while a listener runs
};

#endif
