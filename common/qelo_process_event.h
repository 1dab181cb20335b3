// Process behaviour events: execution before and after, clone, memory map, termination, a generic process
// event and a suspicious-activity event. Each begins with the common header of qelo_object.h; each free
// also serves as an event payload destructor.
#ifndef QELO_PROCESS_EVENT_H
#define QELO_PROCESS_EVENT_H

#include "qelo_object.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qelo_process_exec_pre_t {
    qelo_object_common common;
    qelo_object_process_t *subject;
    qelo_object_file_t *object;  // the image about to run
    qelo_object_file_t *targetFile;
    qelo_object_tag *tag;
} qelo_process_exec_pre_t;

typedef struct qelo_process_exec_post_t {
    qelo_object_common common;
    qelo_object_process_t *subject;
    qelo_object_process_t *object;  // the new image
    qelo_object_file_t *targetFile;
    qelo_object_tag *tag;
} qelo_process_exec_post_t;

typedef struct qelo_process_clone_t {
    qelo_object_common common;
    qelo_object_process_t *subject;
    qelo_object_process_t *object;  // the child
    qelo_object_tag *tag;
} qelo_process_clone_t;

typedef struct qelo_process_mmap_t {
    qelo_object_common common;
    qelo_object_process_t *subject;
    qelo_object_file_t *object;  // the file mapped
    qelo_object_tag *tag;
} qelo_process_mmap_t;

typedef struct qelo_process_terminate_t {
    qelo_object_common common;
    qelo_object_process_t *subject;
    qelo_object_process_t *object;
    qelo_object_tag *tag;
} qelo_process_terminate_t;

typedef struct qelo_process_common_t {
    qelo_object_common common;
    qelo_object_tag *tag;
} qelo_process_common_t;

// source and target are objects of the kinds srcType and targetType (QELO_OBJECT_KIND_...).
typedef struct qelo_process_suspicious_t {
    qelo_object_common common;
    int32_t evtType;
    int32_t accessType;
    qelo_object_process_t *owner;
    uint32_t targetType;
    uint32_t srcType;
    void *target;
    void *source;
    qelo_object_tag *tag;
} qelo_process_suspicious_t;

qelo_process_exec_pre_t *QELOProcessExecPreAlloc(void);
void QELOProcessExecPreFree(qelo_process_exec_pre_t *event);
void QELOProcessExecPreDump(const qelo_process_exec_pre_t *event);

qelo_process_exec_post_t *QELOProcessExecPostAlloc(void);
void QELOProcessExecPostFree(qelo_process_exec_post_t *event);
void QELOProcessExecPostDump(const qelo_process_exec_post_t *event);

qelo_process_clone_t *QELOProcessCloneAlloc(void);
void QELOProcessCloneFree(qelo_process_clone_t *event);
void QELOProcessCloneDump(const qelo_process_clone_t *event);

qelo_process_mmap_t *QELOProcessMmapAlloc(void);
void QELOProcessMmapFree(qelo_process_mmap_t *event);
void QELOProcessMmapDump(const qelo_process_mmap_t *event);

qelo_process_terminate_t *QELOProcessTerminateAlloc(void);
void QELOProcessTerminateFree(qelo_process_terminate_t *event);
void QELOProcessTerminateDump(const qelo_process_terminate_t *event);

qelo_process_common_t *QELOProcessCommonAlloc(void);
void QELOProcessCommonFree(qelo_process_common_t *event);

qelo_process_suspicious_t *QELOProcessSuspiciousAlloc(void);
// Objects of kinds this library does not know are logged and left to their owner.
void QELOProcessSuspiciousFree(qelo_process_suspicious_t *event);
void QELOProcessSuspiciousDump(const qelo_process_suspicious_t *event);

#ifdef __cplusplus
}
#endif

#endif
