/*
 * Allocates, frees and logs the generic file behaviour event. QELOFileCommonAlloc pairs the event
 * with a fresh scan request and undoes both if either allocation fails. QELOFileCommonFree accepts
 * NULL and releases the common header, the subject process and the request, in that order.
 */
#include "qelo_file_event.h"

#include <cstdlib>

#include "qelo_log.h"
#include "qelo_object_internal.h"

using qelo_object_internal::AllocEvent;
using qelo_object_internal::Uuid;

extern "C" {

qelo_file_common_t *QELOFileCommonAlloc(void)
{
    qelo_file_common_t *e = AllocEvent<qelo_file_common_t>();
    if (!e)
        return nullptr;
    e->request = qelo_event_new_scan_request();
    // Only the request could have been attached so far, so free() alone releases the event.
    if (!e->request) {
        free(e);
        return nullptr;
    }
    return e;
}

void QELOFileCommonFree(qelo_file_common_t *e)
{
    if (!e)
        return;
    QELOObjectCommonUninit(&e->common);
    QELOObjectProcessFree(e->subject);
    if (e->request) {
        // The header owned the plug-in and has released it; the request only ever borrowed it.
        e->request->ioplugin = nullptr;
        qelo_event_free_scan_request(e->request);
    }
    free(e);
}

void QELOFileCommonDump(const qelo_file_common_t *e)
{
    if (!e)
        return;
    QELO_LOG(QELO_LOG_DEBUG, "[FileCommonEvt] version=%d, uuid=%s, opType=0x%.08x, opTime=%llu, flags=0x%.08x",
             e->common.version, Uuid(e->common.uuid).text, e->common.opType,
             (unsigned long long)e->common.opTime, e->common.flags);
    // The request line is logged only when a request is attached.
    if (const qelo_scan_request *r = e->request)
        QELO_LOG(QELO_LOG_DEBUG, "[FileCommonEvt] dump scan_request: size=%ju, option=0x%.08x, path=%s",
                 (uintmax_t)r->size, r->option, r->path ? r->path : "(null)");
}

}  // extern "C"
