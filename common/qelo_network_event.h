// Network behaviour events: a connection and a DNS query by a process. Each begins with the common header
// of qelo_object.h; each free also serves as an event payload destructor.
#ifndef QELO_NETWORK_EVENT_H
#define QELO_NETWORK_EVENT_H

#include "qelo_object.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qelo_network_event_t {
    qelo_object_common common;
    qelo_object_process_t *subject;
    qelo_object_netconn_t *object;
    qelo_object_tag *tag;
} qelo_network_event_t;

typedef struct qelo_dnsquery_event_t {
    qelo_object_common common;
    qelo_object_process_t *subject;
    qelo_object_dnsquery_t *object;
    qelo_object_tag *tag;
} qelo_dnsquery_event_t;

qelo_network_event_t *QELONetworkEventAlloc(void);
void QELONetworkEventFree(qelo_network_event_t *event);
void QELONetworkEventDump(const qelo_network_event_t *event);

qelo_dnsquery_event_t *QELODNSQueryEventAlloc(void);
void QELODNSQueryEventFree(qelo_dnsquery_event_t *event);
void QELODNSQueryEventDump(const qelo_dnsquery_event_t *event);

#ifdef __cplusplus
}
#endif

#endif
