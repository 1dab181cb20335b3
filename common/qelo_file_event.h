// The generic file behaviour event, also the payload of real-time file events: the acting process and a
// scan request for the file. The request's own ioplugin stays empty; the header's ioplugin serves the
// file, so the plug-in is released once, with the header.
#ifndef QELO_FILE_EVENT_H
#define QELO_FILE_EVENT_H

#include "qelo_event_am.h"
#include "qelo_object.h"

#ifdef __cplusplus
extern "C" {
#endif

// Bit of common.flags: the event is exempt from the container check.
#define QELO_FILE_EVENT_FLAG_NO_CONTAINER_CHECK 0x100u

typedef struct qelo_file_common_t {
    qelo_object_common common;
    qelo_object_process_t *subject;
    qelo_scan_request *request;  // owned, allocated with the event
} qelo_file_common_t;

qelo_file_common_t *QELOFileCommonAlloc(void);
void QELOFileCommonFree(qelo_file_common_t *event);
void QELOFileCommonDump(const qelo_file_common_t *event);

#ifdef __cplusplus
}
#endif

#endif
