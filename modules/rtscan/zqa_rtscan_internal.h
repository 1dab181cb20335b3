// The on-demand and real-time scan module's own records and entry points: the module context with its
// worker settings, the on-demand task, the per-file private record and work item, the directory holder,
// the process-wide switches, the local I/O plug-in and the empty kernel-hook back-end.
#ifndef ZQA_RTSCAN_INTERNAL_H
#define ZQA_RTSCAN_INTERNAL_H

#include <dirent.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <glib.h>

#include "qelo_common.h"
#include "qelo_event_am.h"
#include "qelo_ioplugin.h"
#include "qelo_rtscan_filter.h"

#define ZQA_RTSCAN_UUID_SIZE 48
// Kinds of file event of the hook back-end (0..13); the flag array is indexed by them.
#define ZQA_RTSCAN_HOOK_EVENT_KINDS 14
// rtscan_hook_reg_events bit: an asynchronous copy of the event is wanted as well.
#define ZQA_RTSCAN_REG_ASYNC 0x2
// zqa_scan_priv.flags bit: the file must not be unlinked.
#define ZQA_SCAN_PRIV_NO_UNLINK 0x8
// Request option bits set by real-time events only.
#define ZQA_RTSCAN_OPTION_NO_PLUGIN 0x800u
#define ZQA_RTSCAN_OPTION_ASYNC 0x1000u
// The value of zqa_scan_priv.remote for a file on a network file system.
#define ZQA_RTSCAN_REMOTE_FS 2
// Scan type of the real-time kind.
#define ZQA_RTSCAN_SCAN_TYPE_RT 1

typedef enum {
    ZQA_TASK_ERROR = -1,
    ZQA_TASK_STOP = 0,
    ZQA_TASK_RUN = 1,
    ZQA_TASK_PAUSE = 2,
    ZQA_TASK_RESUME = 3,
} zqa_task_state;

// Settings of the context's worker pool.
typedef struct zqa_rtscan_worker_settings {
    int32_t thread_count;     // the pool's maximum number of threads, 1 or 2..32
    uint8_t multi_thread_on;  // the agent's multi-thread on-demand switch
    int32_t bypass_count;     // STOP_ODS commands that found their task still held by queued files
} zqa_rtscan_worker_settings;

// The module's own queue of files and its idle workers (zqa_rtscan_workers.cpp).
struct zqa_rtscan_work_queue;

typedef struct qelo_zqa_rtscan_ctx {
    GList *tasks;  // zqa_rtscan_task, under zqa_rtscan_mutex
    // The threads: each runs ods_event_worker (user data the context) over the files of `work`.
    GThreadPool *pool;
    zqa_rtscan_worker_settings *settings;
    struct zqa_rtscan_work_queue *work;
} qelo_zqa_rtscan_ctx;

struct zqa_rtscan_task;
typedef struct qelo_zqa_rtscan_task_op {
    int32_t (*start)(struct zqa_rtscan_task *task);
    int32_t (*stop)(struct zqa_rtscan_task *task);
    int32_t (*pause)(struct zqa_rtscan_task *task);
    int32_t (*resume)(struct zqa_rtscan_task *task);
    int32_t (*query)(struct zqa_rtscan_task *task);
} qelo_zqa_rtscan_task_op;

// One mount entry of a task's mount table.
typedef struct zqa_mount_fs {
    char *target;
    char *source;
    char *fstype;
    char *options;
    int32_t scanned;
} zqa_mount_fs;

// One on-demand scan.
typedef struct zqa_rtscan_task {
    qelo_zqa_rtscan_ctx *ctx;
    char uuid[ZQA_RTSCAN_UUID_SIZE];
    int32_t scan_type;  // the command's profile type
    volatile int32_t state;  // zqa_task_state, written with a full barrier
    int32_t nr_file;
    int32_t nr_rc2;
    int32_t nr_rc3;
    int32_t nr_rc_other;
    uint32_t bad_stat_count;
    int32_t paused_seconds;
    int32_t reserved;
    int32_t elapsed_seconds;
    struct timeval pause_time;
    struct timeval start_time;
    struct timeval now_time;
    qelo_zqa_rtscan_task_op *ops;
    pthread_t thread;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    char *directory;
    GList *include_dirs;
    GList *exclude_dirs;
    GList *include_exts;
    GList *exclude_exts;
    GList *skipped_dirs;
    volatile int32_t cpu_limit;  // percent; outside 1..99 no limit
    int64_t last_check_time;     // monotonic microseconds of the last accounting point
    int32_t total_sleep;         // milliseconds slept for the limit
    int32_t reserved2;
    int32_t start_cpu;           // thread CPU milliseconds at the start of the walk
    int32_t last_cpu;            // ... at the last accounting point
    GList *mounts;               // zqa_mount_fs
    int32_t refcnt;
    pthread_mutex_t work_mutex;
    pthread_cond_t work_cond;
    // While the walk waits for room, the count at or below which a dropped reference wakes it (0 otherwise);
    // and the number of broadcasts of work_cond. Under work_mutex.
    int32_t room_level;
    uint32_t work_wakeups;
    // The task thread is joined once, by STOP_ODS or by the module's stop, whichever comes first; the
    // other waits on join_cond until the join is done. Under mutex.
    int32_t thread_state;  // zqa_task_thread_state
    pthread_cond_t join_cond;
    int32_t stop_requested;  // a STOP_ODS dropped the start command's reference; under zqa_rtscan_mutex
} zqa_rtscan_task;

typedef enum {
    ZQA_TASK_THREAD_NONE = 0,     // never created
    ZQA_TASK_THREAD_RUNNING = 1,
    ZQA_TASK_THREAD_JOINING = 2,
    ZQA_TASK_THREAD_JOINED = 3,
} zqa_task_thread_state;

// One open directory of the walk, shared by the walker and every file queued from it. The count starts
// at 1 (the walker); whoever drops it to 0 closes the stream and frees the count.
typedef struct zqa_rtscan_dir {
    int32_t *refcnt;
    DIR *dir;
} zqa_rtscan_dir;

// The on-access attribute record a hook back-end fills: a 24-byte head, then `length` bytes of data.
#define ZQA_RTSCAN_ONACCESS_HEAD 24
#define ZQA_RTSCAN_ONACCESS_SIZE 1048
typedef struct qelo_file_attr_onaccess {
    uint64_t kind;
    uint32_t data_len;
    uint32_t reserved;
    uint32_t length;  // bytes of data used
    uint32_t pad;
    char data[ZQA_RTSCAN_ONACCESS_SIZE - ZQA_RTSCAN_ONACCESS_HEAD];
} qelo_file_attr_onaccess;

// What the I/O callbacks know of one file.
typedef struct zqa_scan_priv {
    char *path;
    char *name;
    int32_t fd;      // read-only, or -1: the callbacks open path on first use
    int32_t dir_fd;  // the file's directory, or -1: operations use path
    uint8_t remote;  // ZQA_RTSCAN_REMOTE_FS on a network file system
    uint8_t mark_b;
    uint8_t mark_c;
    int32_t kind;    // the task's scan type; 1 for a real-time file
    int32_t value;
    int32_t flags;   // ZQA_SCAN_PRIV_NO_UNLINK
    void *event;     // walk: zqa_rtscan_dir; real-time: the hook's file event
    int64_t pos;     // where the callbacks' next read or write starts; fd's own offset is not used
} zqa_scan_priv;

// One file queued to the worker pool.
typedef struct ods_scan_data {
    int32_t scan_type;
    int32_t kind_value;
    zqa_scan_priv *priv;
    int32_t caller_value;
    char *path;
    int32_t verdict;
    int32_t caller_value2;
    char *caller_string;
    zqa_rtscan_task *task;
} ods_scan_data;

#ifdef __cplusplus
static_assert(sizeof(qelo_file_attr_onaccess) == ZQA_RTSCAN_ONACCESS_SIZE, "on-access record size");
extern "C" {
#endif

// ---- process-wide state ------------------------------------------------------------------------------
extern pthread_mutex_t zqa_rtscan_mutex;
extern int rtscan_hook_mode;
extern int rtscan_hook_dump_file_event;
extern int rtscan_hook_reg_events[ZQA_RTSCAN_HOOK_EVENT_KINDS];
extern uint8_t zqa_rtscan_script_ext_enabled;
extern qelo_ioplugin zqa_rtscan_local_ioplugin;

extern int rtscan_hook_enable;
extern int rtscan_hook_kern_method;
extern int rtscan_hook_user_method;
extern int rtscan_hook_max_fcount;
extern int rtscan_hook_fallback;
extern int rtscan_hook_exclude_zq_agent;
extern int rtscan_hook_exclude_sap;
extern int rtscan_hook_scan_other_ns;
extern int rtscan_hook_exclude_docker_untar;
extern int rtscan_async_queue_thread;
extern int zqa_check_engine;
extern int rtscan_engine_status;
extern void *rtscan_hook;
extern int rtscan_driver_timeout;
extern int rtscan_zq_am_timeout;
extern int rtscan_zq_am_debug;
extern int rtscan_hook_started;
extern GList *g_skip_filesystem_list;

// ---- module frame -----------------------------------------------------------------------------------
void parse_arg(const char *args);
void *zqa_rtscan_init(const char *args);
void zqa_rtscan_destroy(void *context);
int zqa_rtscan_start(void *context);
int zqa_rtscan_stop(void *context);
int zqa_rtscan_receive_event(void *context, qelo_event *event, void **result, size_t *result_size);
// Replaces the skip-file-system list from a ':'-separated text, or with the defaults for NULL.
void zqa_rtscan_set_skip_filesystems(const char *text);

// ---- tasks ----------------------------------------------------------------------------------------
void zqa_task_fini(zqa_rtscan_task *task);
void zqa_rtscan_del_task(zqa_rtscan_task *task);
// Drops one reference under work_mutex, waking the waits on work_cond that the new count lets go on; the last
// reference frees the task. Returns the count left.
int32_t zqa_rtscan_task_unref(zqa_rtscan_task *task);
// Under work_mutex: waits on work_cond for at most `us` microseconds and returns the wait's result. A wait that
// ends by its time-out with the count already at or below `level` and no broadcast since it began is counted
// as a missed wake-up.
int zqa_rtscan_wait_work(zqa_rtscan_task *task, uint64_t us, int32_t level);
int zqa_handle_ods_cmd(qelo_zqa_rtscan_ctx *ctx, qelo_event *event);
zqa_rtscan_task *zqa_rtscan_add_task(qelo_zqa_rtscan_ctx *ctx, const qelo_event_ods_cmd *cmd);
// Under zqa_rtscan_mutex held by the caller.
zqa_rtscan_task *zqa_rtscan_find_task(GList *tasks, const char *uuid);
zqa_rtscan_task *zqa_task_init(qelo_zqa_rtscan_ctx *ctx, const char *uuid, int32_t scan_type, const char *directory,
                               const qelo_rtscan_filter *filter);
int32_t zqa_task_start(zqa_rtscan_task *task);
int32_t zqa_task_stop(zqa_rtscan_task *task);
int32_t zqa_task_pause(zqa_rtscan_task *task);
int32_t zqa_task_resume(zqa_rtscan_task *task);
int32_t zqa_task_query(zqa_rtscan_task *task);
int32_t zqa_task_check(zqa_rtscan_task *task);
int zqa_rtscan_send_scan_result(zqa_rtscan_task *task, uint32_t event_id, int32_t reason, int32_t value,
                                int32_t flag, const char *path);
void *zqa_rtscan_do_task_thread(void *arg);
// Ends every listed task's thread (the module's stop): STOP, a wake-up of a paused gate, one join.
void zqa_rtscan_stop_all_tasks(qelo_zqa_rtscan_ctx *ctx);

// ---- mounts and the walk ------------------------------------------------------------------------------
void zqa_flt_add_mnts(zqa_rtscan_task *task);
void zqa_mount_fs_free(zqa_mount_fs *m);
int zqa_rtscan_fs_is_remote(const char *fstype);
void zqa_rtscan_foreach_skip_filesystems(void (*callback)(const char *name, void *user), void *user);
int zqa_mount_fs_find(GList *mounts, const char *path);
// For a wildcard include entry: 1 with the directory to start from in buf (4096 bytes), 0 when the entry
// has no "/" before its "*" or another include entry covers that directory.
int try_wildcard_target_dir(zqa_rtscan_task *task, char *buf, const char *entry);
// Walks the task's targets (the include directories, or its directory), each with one task reference.
void zqa_rtscan_walk_targets(zqa_rtscan_task *task);

// ---- per-file step ----------------------------------------------------------------------------------
int zqa_rtscan_init_scan_priv(zqa_scan_priv *priv, const char *path, const char *name, int dir_fd, int fd,
                              int32_t kind, int32_t value, int32_t flags, void *event);
// The same with the type name of the file system holding the file already known (fs_type), as the walk
// knows it for the files of one directory; null asks the file system.
int zqa_rtscan_init_scan_priv_fs(zqa_scan_priv *priv, const char *path, const char *name, int dir_fd, int fd,
                                 int32_t kind, int32_t value, int32_t flags, void *event, const char *fs_type);
int zqa_rtscan_file_event_handler(int32_t scan_type, int32_t kind_value, const char *path, zqa_rtscan_task *task,
                                  zqa_scan_priv *priv, int32_t caller_value, const char *caller_string);
// The worker pool: created with one thread, resized by the global configuration, freed after every queued
// file was taken (files of stopped tasks are skipped). A push fails once the pool is closed.
bool zqa_rtscan_pool_create(qelo_zqa_rtscan_ctx *ctx, GError **error);
void zqa_rtscan_pool_free(qelo_zqa_rtscan_ctx *ctx);
void zqa_rtscan_pool_set_threads(qelo_zqa_rtscan_ctx *ctx, int32_t count);
bool zqa_rtscan_pool_push(qelo_zqa_rtscan_ctx *ctx, ods_scan_data *item);
int32_t zqa_rtscan_pool_queued(const qelo_zqa_rtscan_ctx *ctx);
// A pool thread's whole life: takes queued files until the pool shrinks below it or closes.
void ods_event_worker(gpointer data, gpointer user_data);
// Scans (or, for a stopped task, skips) one queued file, frees it and drops its task reference.
void zqa_rtscan_scan_queued_file(ods_scan_data *item, qelo_zqa_rtscan_ctx *ctx);
// Idle sleeps and waits on work_cond that ended by their time-out although what they waited for had come
// and nobody had woken them; a hand-over that is right keeps it at 0. Read by tests.
int64_t zqa_rtscan_missed_wakeups(void);
void zqa_rtscan_count_missed_wakeup(void);
int zqa_rtscan_scan_file(zqa_rtscan_task *task, int32_t scan_type, int32_t kind_value, zqa_scan_priv *priv,
                         int32_t caller_value, const char *path, int32_t *verdict, int32_t caller_value2,
                         const char *caller_string);
void zqa_rtscan_cleanup_scan_priv(zqa_scan_priv *priv);
void zqa_rtscan_cleanup_ods_scan_priv(zqa_scan_priv *priv);
void zqa_rtscan_cleanup_ods_scan_data(ods_scan_data *item);
// Drops one reference of a directory holder; the last closes the stream. Returns the count left.
int32_t zqa_rtscan_dir_release(zqa_rtscan_dir *dir, const char *uuid);
uint32_t zqa_get_fileid(void);
// Sets the file-id counter; only tests call it.
void zqa_rtscan_set_fileid(uint32_t value);
// An independent copy of a request: its texts and attached block copied, no I/O plug-in. NULL when
// memory runs out (nothing left allocated).
qelo_scan_request *zqa_rtscan_copy_scan_request(const qelo_scan_request *request);
int zqa_rtscan_send_sync_scan(qelo_scan_request *request);

// ---- CPU limit --------------------------------------------------------------------------------------
int32_t get_cpu_time(void);
int32_t GetCPULimit(zqa_rtscan_task *task);
int32_t SetCPULimit(zqa_rtscan_task *task, int32_t limit);
int32_t CheckCPULimit(zqa_rtscan_task *task);
void DumpCPUTime(zqa_rtscan_task *task);
// The monotonic clock of the accounting, in microseconds; tests replace it (NULL restores the real one).
typedef int64_t (*zqa_rtscan_clock_fn)(void);
zqa_rtscan_clock_fn zqa_rtscan_set_monotonic_clock(zqa_rtscan_clock_fn clock);
int64_t zqa_rtscan_monotonic_us(void);

// ---- script extensions ------------------------------------------------------------------------------
void zqa_rtscan_script_ext_map_init(void);
bool zqa_rtscan_script_ext_matched(const char *path);

// ---- local I/O callbacks ----------------------------------------------------------------------------
int32_t zqa_rtscan_local_getsize(void *priv, int32_t *size);
int32_t zqa_rtscan_local_seek(void *priv, int32_t offset, uint32_t *new_pos, int32_t whence);
int32_t zqa_rtscan_local_read(void *priv, void *buf, uint32_t count, uint32_t *nread);
int32_t zqa_rtscan_local_write(void *priv, const void *buf, uint32_t count, uint32_t *nwritten);
int32_t zqa_rtscan_local_setsize(void *priv, int32_t size);
int32_t zqa_rtscan_local_getattr_ex(void *priv, uint64_t kind_mask, void *buf, int32_t *len);
int32_t zqa_rtscan_local_replace(void *priv, void *resource);

// ---- the empty kernel-hook back-end ------------------------------------------------------------------
void *rtscan_hook_fn(void *arg);
void *rtscan_config_fn(void *arg);
int32_t zqa_rtscan_hook_load(void);
int32_t zqa_rtscan_hook_unload(void);
int32_t zqa_rtscan_handle_async_scan(qelo_event *event);
int32_t zqa_rtscan_handle_set_kernel_exclusion(qelo_event *event);
int32_t zqa_rtscan_handle_crash(void);
int32_t zqa_rtscan_handle_config(void *config);
int32_t zqa_rtscan_handle_purge_cache(void);
int32_t zqa_rtscan_handle_global_config(qelo_event *event);
int32_t zqa_rtscan_handle_vm_config(qelo_event *event);
int32_t zqa_rtscan_handle_reg_file_events(qelo_event *event);
int32_t zqa_rtscan_handle_disable_hook(void);
int32_t rtscan_handle_query_driver_status(void);
int32_t zqa_rtscan_hook_unlink(zqa_scan_priv *priv);
int32_t zqa_rtscan_hook_reopen(zqa_scan_priv *priv, int flags);
int32_t zqa_rtscan_hook_getattr(zqa_scan_priv *priv, struct stat *st);
int32_t zqa_rtscan_hook_truncate(zqa_scan_priv *priv, int64_t length);
int32_t zqa_rtscan_hook_getattr_onaccess(zqa_scan_priv *priv, qelo_file_attr_onaccess *onaccess);
// Logs the request of the event (before it is sent) when the dump switch and debug logging are on.
void zqa_rtscan_dump_file_events(uint32_t event_id, const qelo_scan_request *request);

#ifdef __cplusplus
}
#endif

#endif
