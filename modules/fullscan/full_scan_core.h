// The full scan module's task core: one task per VM and scan type, ranked in queues, run on an exclusive
// worker pool through a table of task operations, and every change of a task's state reported to the
// command handler. The module frame (full_scan_module.cpp) calls the qelo_full_scan_* entry points from its
// event handler; the task operations live in full_scan_task_ops.cpp.
#ifndef QELO_FULL_SCAN_CORE_H
#define QELO_FULL_SCAN_CORE_H

#include <pthread.h>
#include <stdint.h>

#include <glib.h>

#include "qelo_common.h"
#include "qelo_scan_status.h"

#define FULL_SCAN_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

// A circular doubly linked list node; a head points to itself when the list is empty.
struct list_head {
    struct list_head *next;
    struct list_head *prev;
};

// Bits naming the lists of the context (the mask of find_task).
#define FULL_SCAN_LIST_MANUAL 0x1u
#define FULL_SCAN_LIST_SCHEDULE 0x2u
#define FULL_SCAN_LIST_RUNNING 0x4u
#define FULL_SCAN_LIST_ENDED 0x8u
#define FULL_SCAN_LIST_DYING 0x10u
#define FULL_SCAN_LIST_PENDING 0x20u
#define FULL_SCAN_LIST_PRIORITY 0x40u
#define FULL_SCAN_LIST_ALL 0x7fu
#define FULL_SCAN_LIST_NOT_ENDED (FULL_SCAN_LIST_ALL & ~FULL_SCAN_LIST_ENDED)

// Task commands.
#define FULL_SCAN_CMD_NONE 0
#define FULL_SCAN_CMD_PAUSE 1
#define FULL_SCAN_CMD_STOP 2

typedef struct qelo_full_scan_ctx qelo_full_scan_ctx;
typedef struct qelo_full_scan_task qelo_full_scan_task;

typedef int (*qelo_full_scan_op_fn)(qelo_full_scan_ctx *ctx, qelo_full_scan_task *task);

// The eight operations that drive one task; each returns 0 on success.
typedef struct qelo_full_scan_op {
    qelo_full_scan_op_fn init;
    qelo_full_scan_op_fn start;
    qelo_full_scan_op_fn stop;
    qelo_full_scan_op_fn pause;
    qelo_full_scan_op_fn resume;
    qelo_full_scan_op_fn run;       // 0: go on; non-zero: the scan is over
    qelo_full_scan_op_fn finished;  // called with the module lock held
    qelo_full_scan_op_fn fini;
} qelo_full_scan_op;

struct qelo_full_scan_ctx {
    uint32_t stop;           // 1 once notify_stop ran
    int32_t nr_worker;       // the pool's current maximum
    int32_t active_workers;  // pool callbacks inside the worker function; atomic only
    pthread_mutex_t lock;
    pthread_cond_t task_cond;
    pthread_t dying_thread;
    pthread_cond_t dying_cond;
    int32_t task_count;
    int32_t running_count;
    int32_t priority_running;
    int32_t manual_running;
    int32_t schedule_running;
    struct list_head manual;
    struct list_head schedule;
    struct list_head running;
    struct list_head ended;
    struct list_head dying;
    struct list_head pending;
    struct list_head priority;
    GThreadPool *pool;
    int dying_started;  // the dying worker thread exists and must be joined
};

struct qelo_full_scan_task {
    char uuid[QELO_SCAN_UUID_SIZE];
    uint64_t mark;  // clock ticks of the last elapsed-time update
    uint32_t queue_elapsed;
    uint32_t pause_elapsed;
    uint32_t run_elapsed;
    int32_t profile_type;
    int32_t scan_type;
    uint16_t state;    // QELO_SCAN_TASK_...
    uint16_t command;  // FULL_SCAN_CMD_...
    uint32_t scanned_count;
    uint32_t detected_count;
    uint32_t failed_count;
    int32_t reason;  // qelo_scan_vm_rc_t
    int32_t rc;
    const qelo_full_scan_op *op;
    void *op_data;
    struct list_head link;
};

// Payload of QELO_EVENT_MANUALSCAN_RESTORE_SCAN: one vMotion record with the task's counters.
typedef struct qelo_full_scan_restore_record {
    char uuid[QELO_SCAN_UUID_SIZE];
    int32_t profile_type;
    int32_t scan_type;
    int32_t state;
    int32_t queue_elapsed;
    int32_t pause_elapsed;
    int32_t run_elapsed;
    int32_t scanned_count;
    int32_t detected_count;
    int32_t failed_count;
} qelo_full_scan_restore_record;

// Payload of QELO_EVENT_COMMON_AGENT_ACTIVATION.
typedef struct qelo_full_scan_activation {
    char uuid[QELO_SCAN_UUID_SIZE];
    int32_t state;  // 0: deactivated
} qelo_full_scan_activation;

// Module arguments the core reads at each use.
FULL_SCAN_EXPORT extern int full_scan_check_vm_config;
FULL_SCAN_EXPORT extern int full_scan_dying_timeout;
FULL_SCAN_EXPORT extern int full_scan_resume_retry;
// Called, when set, by a worker right after it took a task and before it looks at the task's command: the
// one place where tests can hold a worker between the two.
FULL_SCAN_EXPORT extern void (*full_scan_after_pick)(void);

FULL_SCAN_EXPORT extern const qelo_full_scan_op qelo_full_scan_epsec_op;
FULL_SCAN_EXPORT extern const qelo_full_scan_op qelo_full_scan_local_op;

FULL_SCAN_EXPORT int qelo_full_scan_init(int nr_worker, qelo_full_scan_ctx **out);
FULL_SCAN_EXPORT void qelo_full_scan_fini(qelo_full_scan_ctx *ctx);
FULL_SCAN_EXPORT int qelo_full_scan_start(qelo_full_scan_ctx *ctx);
FULL_SCAN_EXPORT int qelo_full_scan_stop(qelo_full_scan_ctx *ctx);
FULL_SCAN_EXPORT qelo_full_scan_task *qelo_full_scan_new_task(qelo_full_scan_ctx *ctx, const char *uuid,
                                                               int32_t profile_type, int32_t scan_type);
FULL_SCAN_EXPORT void qelo_full_scan_free_task(qelo_full_scan_ctx *ctx, qelo_full_scan_task *task);
FULL_SCAN_EXPORT int qelo_full_scan_add_task(qelo_full_scan_ctx *ctx, const char *uuid,
                                             const qelo_manualscan_start_request *request);
FULL_SCAN_EXPORT int qelo_full_scan_del_task(qelo_full_scan_ctx *ctx, const char *uuid,
                                             const qelo_manualscan_stop_request *request);
FULL_SCAN_EXPORT int qelo_full_scan_task_finished(qelo_full_scan_ctx *ctx, const char *uuid,
                                                  const qelo_scan_vm_status *status);
FULL_SCAN_EXPORT int qelo_full_scan_query_task(qelo_full_scan_ctx *ctx, const char *uuid, int32_t scan_type,
                                               int32_t *profile_type);
FULL_SCAN_EXPORT int qelo_full_scan_restore_task(qelo_full_scan_ctx *ctx, const char *uuid,
                                                 const qelo_full_scan_restore_record *record);
FULL_SCAN_EXPORT int qelo_full_scan_handle_zq_am_save(qelo_full_scan_ctx *ctx, const char *uuid);
FULL_SCAN_EXPORT int qelo_full_scan_handle_stop_vm(qelo_full_scan_ctx *ctx, const char *uuid);
FULL_SCAN_EXPORT int qelo_full_scan_handle_set_worker(qelo_full_scan_ctx *ctx, int nr);
FULL_SCAN_EXPORT int qelo_full_scan_notify_stop(qelo_full_scan_ctx *ctx);
FULL_SCAN_EXPORT int qelo_full_scan_handle_agent_activation(qelo_full_scan_ctx *ctx,
                                                            const qelo_full_scan_activation *record);
// A worker loop nothing in the system starts: picks and runs tasks until stop is set.
FULL_SCAN_EXPORT void full_scan_worker(qelo_full_scan_ctx *ctx);

FULL_SCAN_EXPORT void list_add(struct list_head *entry, struct list_head *head);
FULL_SCAN_EXPORT void list_add_tail(struct list_head *entry, struct list_head *head);
FULL_SCAN_EXPORT void list_del(struct list_head *entry);
FULL_SCAN_EXPORT void list_del_init(struct list_head *entry);
FULL_SCAN_EXPORT void list_move(struct list_head *entry, struct list_head *head);
FULL_SCAN_EXPORT void list_move_tail(struct list_head *entry, struct list_head *head);
FULL_SCAN_EXPORT int list_empty(const struct list_head *head);
FULL_SCAN_EXPORT void list_splice(struct list_head *list, struct list_head *head);
FULL_SCAN_EXPORT void list_splice_init(struct list_head *list, struct list_head *head);

#ifdef __cplusplus
}
#endif

// ---- Shared between the core and the task operations (not exported) ----------------------------------

// The vMotion state file of a VM (relative to the working directory); false when the id may not name a
// folder.
bool full_scan_vmotion_path(const char *uuid, char *out, size_t size);
// Appends the task's record to its VM's state file; the caller holds the module lock.
int full_scan_save_task_state(qelo_full_scan_ctx *ctx, qelo_full_scan_task *task);
// Seconds since the task's mark, and a new mark.
uint32_t full_scan_update_elapsed(qelo_full_scan_task *task);
// Query status of a task (QELO_SCAN_QUERY_...).
int full_scan_task_status(const qelo_full_scan_task *task);
// Finds a VM's task in the lists named by *mask (see the list bits); key 0 matches any scan type.
qelo_full_scan_task *full_scan_find_task(qelo_full_scan_ctx *ctx, const char *uuid, uint32_t *mask, int32_t key);
// Ends a task that is on the ended list with its `reason` set: removes the state file, stops it, reports
// it, frees it.
void full_scan_do_stop_task(qelo_full_scan_ctx *ctx, qelo_full_scan_task *task);
// Queues a new, pending or paused-and-requeued task (the caller holds the lock).
void full_scan_queue_task(qelo_full_scan_ctx *ctx, bool pending, qelo_full_scan_task *task);
// The head of a list's first task (the caller holds the lock); NULL when empty.
qelo_full_scan_task *full_scan_first(struct list_head *head);
// Starts the dying worker.
int full_scan_start_dying_worker(qelo_full_scan_ctx *ctx);
// An event from the full scan module to destination carrying payload; NULL when the record cannot be
// allocated ("qelo_event_alloc() failed" logged), in which case the payload is released through destructor.
qelo_event *full_scan_event(uint32_t destination, uint32_t event_id, void *payload, size_t size,
                            qelo_event_destructor_fn destructor);
// Root of the local walk (module setting local_root, default "/tmp").
extern char full_scan_local_root[1024];

#define FULL_SCAN_TASK_OF(ptr) \
    ((qelo_full_scan_task *)((char *)(ptr) - offsetof(qelo_full_scan_task, link)))

#endif
