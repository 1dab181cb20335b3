/*
 * Allocates, frees and dumps the two network behaviour events: a connection and a DNS query. Each
 * event is a common header, a process subject, a kind-specific object and a tag chain. Each free
 * takes NULL and does nothing. Otherwise it releases the header's payload and I/O plug-in, then
 * the subject, the object and the whole tag chain, and last the record itself. Both dumps share
 * one template that logs header, subject and tags alike and takes the object's dump function as a
 * parameter, so only the object part differs.
 */
#include "qelo_network_event.h"

#include <cstdlib>

#include "qelo_log.h"
#include "qelo_object_internal.h"

namespace {

using qelo_object_internal::AllocEvent;
using qelo_object_internal::Uuid;

// Both network events dump under one tag, each with its own words.
template <class E, class DumpObject>
void DumpEvent(const E *e, const char *what, DumpObject dump_object)
{
    if (!e)
        return;
    QELO_LOG(QELO_LOG_DEBUG, "Dump QELO %s event start", what);
    QELO_LOG(QELO_LOG_DEBUG, "[NetworkEvt] version=%d, uuid=%s, opType=0x%.08x, opTime=%llu", e->common.version,
             Uuid(e->common.uuid).text, e->common.opType, (unsigned long long)e->common.opTime);
    QELO_LOG(QELO_LOG_DEBUG, "[NetworkEvt] dump %s event subject:", what);
    QELOObjectProcessDump(e->subject);
    QELO_LOG(QELO_LOG_DEBUG, "[NetworkEvt] dump %s event object:", what);
    dump_object(e->object);
    QELO_LOG(QELO_LOG_DEBUG, "[NetworkEvt] dump %s event tag:", what);
    QELOObjectTagDump(e->tag);
    QELO_LOG(QELO_LOG_DEBUG, "Dump QELO %s event end", what);
}

}  // namespace

extern "C" {

qelo_network_event_t *QELONetworkEventAlloc(void)
{
    return AllocEvent<qelo_network_event_t>();
}

void QELONetworkEventFree(qelo_network_event_t *e)
{
    if (!e)
        return;
    // The record itself is freed last because every earlier step reads a pointer stored in it.
    QELOObjectCommonUninit(&e->common);
    QELOObjectProcessFree(e->subject);
    QELOObjectNetConnFree(e->object);
    QELOObjectTagFree(e->tag);
    free(e);
}

void QELONetworkEventDump(const qelo_network_event_t *e)
{
    DumpEvent(e, "network", QELOObjectNetConnDump);
}

qelo_dnsquery_event_t *QELODNSQueryEventAlloc(void)
{
    return AllocEvent<qelo_dnsquery_event_t>();
}

void QELODNSQueryEventFree(qelo_dnsquery_event_t *e)
{
    if (!e)
        return;
    QELOObjectCommonUninit(&e->common);
    QELOObjectProcessFree(e->subject);
    QELOObjectDNSQueryFree(e->object);
    QELOObjectTagFree(e->tag);
    free(e);
}

void QELODNSQueryEventDump(const qelo_dnsquery_event_t *e)
{
    DumpEvent(e, "DNS query", QELOObjectDNSQueryDump);
}

}  // extern "C"
