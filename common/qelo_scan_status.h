// The records of one on-demand scan of a VM besides the scan command itself (qelo_rtscan_filter.h): the
// full-scan start and stop requests the command handler sends, the VM scan status record the full scan
// module reports to the command handler, and the code values they carry. Payloads are zero-filled and
// freed with free() by the event that carries them.
#ifndef QELO_SCAN_STATUS_H
#define QELO_SCAN_STATUS_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#include "qelo_rtscan_filter.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QELO_SCAN_UUID_SIZE 48  // VM id with its NUL; byte 47 is always 0

// Payload of QELO_EVENT_MANUALSCAN_START_SCAN.
typedef struct qelo_manualscan_start_request {
    char uuid[QELO_SCAN_UUID_SIZE];
    int32_t profile_type;  // QELO_PROFILE_TYPE_...
    int32_t scan_type;     // QELO_SCAN_TYPE_...
    int32_t reserved[2];   // 0
} qelo_manualscan_start_request;

// Payload of QELO_EVENT_MANUALSCAN_STOP_SCAN.
typedef struct qelo_manualscan_stop_request {
    char uuid[QELO_SCAN_UUID_SIZE];
    int32_t scan_type;  // the command handler sends QELO_SCAN_TYPE_ANTIMALWARE
} qelo_manualscan_stop_request;

// End codes of a VM scan task (qelo_scan_vm_status.reason).
typedef enum qelo_scan_vm_rc_t {
    QELO_SCAN_VM_RC_FINISHED = 0,        // ended normally
    QELO_SCAN_VM_RC_STOPPED = 1,         // by a stop request or module shutdown
    QELO_SCAN_VM_RC_START_FAILED = 2,
    QELO_SCAN_VM_RC_PAUSE_FAILED = 3,
    QELO_SCAN_VM_RC_RESUME_FAILED = 4,
    QELO_SCAN_VM_RC_VM_STOPPED = 6,      // the task is kept as dying
    QELO_SCAN_VM_RC_VMOTION = 7,         // ended for a vMotion save: nothing is sent
    QELO_SCAN_VM_RC_OWNER_ENDED = 9,     // ended by the scan's owner: no stop is sent to it
    QELO_SCAN_VM_RC_DEPTH_EXCEEDED = 10, // the on-demand scan module's depth-exceeded report
} qelo_scan_vm_rc_t;

// Payload of the scan-state events to the command handler (0x132001 to 0x132004), of the scan-finished
// report to the full scan module and of the depth-exceeded report.
typedef struct qelo_scan_vm_status {
    char uuid[QELO_SCAN_UUID_SIZE];
    int32_t profile_type;
    int32_t scan_type;       // 0 in the on-demand scan module's reports
    int32_t reason;          // qelo_scan_vm_rc_t; 0 in the started, paused and resumed reports
    int32_t rc;              // error code of the failed step, else 0
    int32_t task_alive;      // 1 started, paused, resumed; 0 stopped
    uint32_t queue_elapsed;  // seconds
    uint32_t pause_elapsed;
    uint32_t run_elapsed;
    uint32_t scanned_count;
    uint32_t detected_count;
    uint32_t failed_count;
    const char *skipped_path;  // not owned; set only in the depth-exceeded report
} qelo_scan_vm_status;

// Scan types and the module that owns each (the first receiver of START_ODS and STOP_ODS).
#define QELO_SCAN_TYPE_LOCAL 1              // walked inside the full scan module; no owner
#define QELO_SCAN_TYPE_ANTIMALWARE 2        // scan control
#define QELO_SCAN_TYPE_INTEGRITY 3          // QELO_EVENT_IM_SCAN
#define QELO_SCAN_TYPE_PRIORITY 4           // queued ahead of all others, may preempt
#define QELO_SCAN_TYPE_APP_CONTROL 5        // application control
#define QELO_SCAN_TYPE_INTEGRITY_MONITOR 6  // integrity monitoring

// The owner's module id; 0 for QELO_SCAN_TYPE_LOCAL, scan control for unknown types.
uint32_t qelo_scan_type_owner(int32_t scan_type);
// True for the profiles the full scan module counts as manual (real-time and manual).
int qelo_profile_type_is_manual(int32_t profile_type);

// States of a full-scan task.
#define QELO_SCAN_TASK_QUEUED 0  // never started
#define QELO_SCAN_TASK_RUNNING 1
#define QELO_SCAN_TASK_PAUSED 2

// Answers to a scan query.
#define QELO_SCAN_QUERY_QUEUED 0
#define QELO_SCAN_QUERY_RUNNING 1
#define QELO_SCAN_QUERY_PAUSED 2
#define QELO_SCAN_QUERY_STOPPING 3
#define QELO_SCAN_QUERY_NO_TASK 4

// A zeroed on-demand scan command for one task. The command takes over `filter` and owns it from then on;
// when the command cannot be allocated the filter is freed, so a filter handed in is consumed either way.
// `uuid` is cut to 47 characters. NULL on failure (logged at level 2).
qelo_event_ods_cmd *qelo_make_ods_cmd(const char *uuid, int32_t profile_type, int32_t scan_type,
                                      qelo_rtscan_filter *filter);

// Sends a copy of `status` (uuid cut to 47 characters) synchronously from the full scan module to the
// command handler as `event_id`. 0 once sent; -1 when the copy or the event cannot be allocated, in which
// case nothing is sent.
int qelo_send_scan_status(const qelo_scan_vm_status *status, uint32_t event_id);

#ifdef __cplusplus
}
#endif

static_assert(sizeof(qelo_manualscan_start_request) == 64 &&
                  offsetof(qelo_manualscan_start_request, profile_type) == 48 &&
                  offsetof(qelo_manualscan_start_request, scan_type) == 52,
              "start request layout");
static_assert(sizeof(qelo_manualscan_stop_request) == 52 && offsetof(qelo_manualscan_stop_request, scan_type) == 48,
              "stop request layout");
static_assert(sizeof(qelo_scan_vm_status) == 104 && offsetof(qelo_scan_vm_status, profile_type) == 48 &&
                  offsetof(qelo_scan_vm_status, scan_type) == 52 && offsetof(qelo_scan_vm_status, reason) == 56 &&
                  offsetof(qelo_scan_vm_status, rc) == 60 && offsetof(qelo_scan_vm_status, task_alive) == 64 &&
                  offsetof(qelo_scan_vm_status, queue_elapsed) == 68 &&
                  offsetof(qelo_scan_vm_status, pause_elapsed) == 72 &&
                  offsetof(qelo_scan_vm_status, run_elapsed) == 76 &&
                  offsetof(qelo_scan_vm_status, scanned_count) == 80 &&
                  offsetof(qelo_scan_vm_status, detected_count) == 84 &&
                  offsetof(qelo_scan_vm_status, failed_count) == 88 &&
                  offsetof(qelo_scan_vm_status, skipped_path) == 96,
              "VM scan status layout");

#endif
