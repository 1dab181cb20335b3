// The daemon's event bus: the event record, its life, the synchronous and asynchronous sends, the daemon
// context with its worker pools and core queue, and the settings the daemon's command line and ini file
// change. Daemon modules never call each other; everything between them travels in a _qelo_event.
#ifndef QELO_COMMON_H
#define QELO_COMMON_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <glib.h>

#include "qelo_event_id.h"
#include "qelo_util.h"

#ifdef __cplusplus
extern "C" {
#endif

// Frees a payload or a result; an empty destructor means free().
typedef void (*qelo_event_destructor_fn)(void *);

// Class flags a sender may set before sending.
#define QELO_EVENT_FLAG_DROPPABLE 0x2u  // dropped when too many events are in flight
#define QELO_EVENT_FLAG_SINGLE 0x4u     // mode 1: the single-thread pool
#define QELO_EVENT_FLAG_ASYNC 0x8u      // mode 1: the async pool; mode 2 (masked): the async-common pool
#define QELO_EVENT_FLAG_PROCESS 0x10u   // mode 2 (masked): the sync-process pool
#define QELO_EVENT_FLAG_FILE 0x20u      // mode 2 (masked): the sync-file pool
#define QELO_EVENT_POOL_MASK 0x3cu

// One event. Zero-filled at allocation, reference counted; the last release frees payload, result and
// record. Its layout is read by modules built separately, so it is pinned below.
typedef struct _qelo_event {
    uint32_t destination;                        // module id of the receiver
    uint32_t source;                             // module id the sender names as origin
    uint32_t event_id;                           // what the record means
    qelo_event_destructor_fn payload_destructor; // empty: free()
    void *payload;
    uint64_t payload_size;
    qelo_event_destructor_fn result_destructor;  // empty: free()
    void *result;                                // a block the sender put in, or a buffer handed back
    uint64_t result_size;
    int32_t ref_count;                           // changed only atomically
    uint32_t sync;                               // 1 synchronous send, 0 asynchronous
    uint32_t class_flags;                        // QELO_EVENT_FLAG_...
    uint32_t dispatch_flags;                     // verdict bits written by the event dispatcher
    uint64_t send_time_ns;                       // wall clock at the send (tick resolution when synchronous)
} qelo_event;

// Queue-wait statistics of one pool: asynchronous events taken from its queue and their summed wait.
// Both change with 64-bit atomic adds and are read with qelo_atomic_read_64.
typedef struct _qelo_pool_stat {
    int64_t count;
    int64_t total_wait_us;
} qelo_pool_stat;

// One entry of the per-event destructor registry.
typedef struct _qelo_event_destructor {
    uint32_t event_id;
    qelo_event_destructor_fn payload_destructor;
    qelo_event_destructor_fn result_destructor;
} qelo_event_destructor;

// The process-wide state of the bus. The daemon pops the core queue; the command handler reads the
// counters, statistics pairs and pool handles by name for its metrics report. The statistics pairs run
// in a different order than the pools they belong to; each pair carries its pool's name.
typedef struct _qelo_ctx {
    uint32_t running;                  // 1 delivering, 0 paused; under pause_mutex
    pthread_mutex_t pause_mutex;
    pthread_cond_t pause_cond;
    GThreadPool *syncThreadPool;       // mode 1, 8..64 threads
    GThreadPool *asyncThreadPool;      // mode 1, 8..32 threads
    GThreadPool *singleThreadPool;     // both modes, one thread
    GAsyncQueue *coreQueue;            // events for QELO_EVENT_MAIN, each with a reference of its own
    pthread_mutex_t counter_mutex;     // in the layout readers build against; in-flight changes are atomic alone
    GHashTable *destructors;           // event id -> qelo_event_destructor
    pthread_mutex_t destructor_mutex;
    int32_t concurrentEventCount;      // in flight; changed and read only with atomic operations
    int32_t dropEventCount;            // atomic
    qelo_pool_stat asyncThreadPoolStat;
    qelo_pool_stat syncThreadPoolStat;
    qelo_pool_stat singleThreadPoolStat;
    qelo_pool_stat asyncCommonThreadPoolStat;
    qelo_pool_stat syncProcessThreadPoolStat;
    qelo_pool_stat syncFileThreadPoolStat;
    GThreadPool *syncProcessThreadPool;  // mode 2, qelo_sync_process_tp_cnt threads
    GThreadPool *syncFileThreadPool;     // mode 2, qelo_sync_file_tp_cnt threads
    GThreadPool *asyncCommonThreadPool;  // mode 2, qelo_async_common_tp_cnt threads
} qelo_ctx;

// ---- Settings of the bus (the daemon changes them before the context is created) ---------------------
extern int qelo_thread_pool_mode;      // 1 (default) or 2
extern int qelo_thread_pool_mode_ini;  // forced by the daemon's ini file; 0 means not forced
extern int qelo_sync_process_tp_cnt;   // 8
extern int qelo_sync_file_tp_cnt;      // 8
extern int qelo_async_common_tp_cnt;   // 16
extern int qelo_max_event;             // 5000; 0 never drops

// ---- Data objects shared with the daemon and the modules ---------------------------------------------
extern uint64_t qelo_started_time_us;  // daemon start, microseconds
extern int32_t qelo_mem_limit;         // 536870912
extern int qelo_running_platform;      // 0
extern char qelo_rthook_support;       // one byte, 0
extern int qelo_running_on_zqva;       // 0
extern int qelo_fips_mode_on;          // 0
extern int qelo_rtscan_hook_fd;        // -1 when closed
extern int qelo_bm_hook_fd;            // -1 when closed
extern int qelo_fanotify_hook_fd;      // -1 when closed
extern int qelo_is_daemon;             // 1 once the daemon detached under its restart monitor

// ---- The record ----------------------------------------------------------------------------------
// A zero-filled record with one reference; with size > 0 also a zero-filled payload freed by free().
// NULL (nothing left allocated) when memory runs out.
qelo_event *qelo_event_alloc(size_t payload_size);
void qelo_event_retain(qelo_event *event);
// 1 while other references remain; 0 after the last one freed payload, result and record.
int qelo_event_release(qelo_event *event);

// ---- Sending: both return 0 whatever happened; what the receiver produced comes back in the record ----
int send_qelo_event_sync(qelo_event *event);
int send_qelo_event_async(qelo_event *event);
int send_qelo_event_helper(qelo_event *event, int sync);
// The worker function of every pool, also run inline by the synchronous send.
void qelo_event_handler(gpointer event, gpointer user_data);
// Pause and resume delivery; both return 0.
int qelo_event_thread_stop(void);
int qelo_event_thread_resume(void);

// ---- The context ---------------------------------------------------------------------------------
// Creates the context once; a second call returns the one already made. NULL when a lock cannot be set up.
qelo_ctx *init_qelo_ctx(void);
// The current context, made on first use; one even when threads race. NULL only when it cannot be made.
qelo_ctx *get_qelo_ctx(void);

// Growth rule of a growable pool, run before a push: 1 grown, 2 shrunk, 3 at the limit with a backlog, 0.
int qelo_thread_pool_adjust(GThreadPool *pool, int min_threads, int max_threads);
gboolean qelo_thread_pool_mode_valid(unsigned int mode);
gboolean qelo_thread_pool_mode_set(unsigned int mode);
gboolean qelo_thread_pool_mode_changed(int mode);
gboolean qelo_event_source_mode_valid(int mode);
// Chooses qelo_thread_pool_mode from the ini value, else "./amgblcfg.xml", else 1.
void qelo_thread_pool_mode_set_default(void);

// The per-event destructor registry. No delivery consults it.
int set_qelo_event_destructor(uint32_t event_id, qelo_event_destructor_fn payload_destructor,
                              qelo_event_destructor_fn result_destructor);
qelo_event_destructor *get_qelo_event_destructor(uint32_t event_id);
int clear_qelo_event_destructor(uint32_t event_id);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(qelo_event) == 88, "event record size");
static_assert(offsetof(qelo_event, destination) == 0, "");
static_assert(offsetof(qelo_event, source) == 4, "");
static_assert(offsetof(qelo_event, event_id) == 8, "");
static_assert(offsetof(qelo_event, payload_destructor) == 16, "");
static_assert(offsetof(qelo_event, payload) == 24, "");
static_assert(offsetof(qelo_event, payload_size) == 32, "");
static_assert(offsetof(qelo_event, result_destructor) == 40, "");
static_assert(offsetof(qelo_event, result) == 48, "");
static_assert(offsetof(qelo_event, result_size) == 56, "");
static_assert(offsetof(qelo_event, ref_count) == 64, "");
static_assert(offsetof(qelo_event, sync) == 68, "");
static_assert(offsetof(qelo_event, class_flags) == 72, "");
static_assert(offsetof(qelo_event, dispatch_flags) == 76, "");
static_assert(offsetof(qelo_event, send_time_ns) == 80, "");
static_assert(sizeof(qelo_pool_stat) == 16, "statistics pair");
#endif

#endif
