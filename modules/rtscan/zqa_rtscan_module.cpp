// The on-demand and real-time scan module's frame: the operations table the module manager drives, the
// module arguments, the context with its worker pool, the dispatcher registrations and the event switch
// with the handlers that answer in the event record itself (skip-file-system list, request copy, VM query,
// worker pool setting, metrics).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "qelo_am_config.h"
#include "qelo_event_dispatch.h"
#include "qelo_log.h"
#include "qelo_module_mgr.h"
#include "zqa_rtscan_internal.h"

// ---- process-wide state -------------------------------------------------------------------------------
// rtscan_hook_mode and rtscan_hook_dump_file_event live with the per-file step, which reads them.
int rtscan_hook_enable = 0;
// Like the other rtscan_hook_* integers and rtscan_async_queue_thread, this is set by parse_arg
// when the module arguments name it, and keeps its default otherwise.
int rtscan_hook_kern_method = 0;
int rtscan_hook_user_method = 0;
int rtscan_hook_max_fcount = 0;
int rtscan_hook_fallback = 0;
int rtscan_hook_exclude_zq_agent = 0;
int rtscan_hook_exclude_sap = 0;
int rtscan_hook_scan_other_ns = 0;
int rtscan_hook_exclude_docker_untar = 0;
// The only argument-driven flag here that starts at 1 rather than 0, so it stays on unless the
// arguments set it to 0.
int rtscan_async_queue_thread = 1;
// Set to 1 by zqa_rtscan_start and back to 0 by zqa_rtscan_stop.
int zqa_check_engine = 0;
// Goes up by one on each SCANENGINE_LOADED event (either variant) and down by one on
// SCANENGINE_UNLOADED, so it holds loaded events minus unloaded events.
int rtscan_engine_status = 0;
void *rtscan_hook = nullptr;
int rtscan_driver_timeout = 120;
int rtscan_zq_am_timeout = 30;
int rtscan_zq_am_debug = 0;
int rtscan_hook_started = 0;
// Holds g_strdup'd filesystem type names. zqa_rtscan_set_skip_filesystems replaces it as a whole
// and zqa_rtscan_destroy empties it; reads and writes go through g_skip_mutex.
GList *g_skip_filesystem_list = nullptr;

namespace {

GMutex g_skip_mutex;  // guards g_skip_filesystem_list; never held with zqa_rtscan_mutex

// Bounds for the worker count when multi-thread scan is on: a requested 0 becomes 2, and a
// requested 40 becomes 32.
constexpr int kMinThreads = 2;
constexpr int kMaxThreads = 32;
// parse_arg copies at most 511 characters of the argument string; anything past that is dropped
// before tokenizing.
constexpr size_t kArgBufferSize = 512;

// Ties one argument name to the global integer that parse_arg writes when that name appears.
struct ArgKey {
    const char *name;
    int *value;
};

// Names are matched exactly and case-sensitively. After every parse_arg call the table is also
// logged in this order.
const ArgKey kArgs[] = {
    {"rtscan_hook_enable", &rtscan_hook_enable},
    {"rtscan_hook_mode", &rtscan_hook_mode},
    {"rtscan_hook_kern_method", &rtscan_hook_kern_method},
    {"rtscan_hook_user_method", &rtscan_hook_user_method},
    {"rtscan_hook_max_fcount", &rtscan_hook_max_fcount},
    {"rtscan_hook_fallback", &rtscan_hook_fallback},
    {"rtscan_hook_exclude_zq_agent", &rtscan_hook_exclude_zq_agent},
    {"rtscan_hook_exclude_sap", &rtscan_hook_exclude_sap},
    {"rtscan_hook_scan_other_ns", &rtscan_hook_scan_other_ns},
    {"rtscan_hook_dump_file_event", &rtscan_hook_dump_file_event},
    {"rtscan_hook_exclude_docker_untar", &rtscan_hook_exclude_docker_untar},
    {"rtscan_async_queue_thread", &rtscan_async_queue_thread},
};

// Used only when a SKIP_FILE_SYSTEM event carries no text; it is appended, so the list keeps this
// order.
const char *const kDefaultSkipFilesystems[] = {"nfs",       "nfs4",     "smb",       "smbfs",         "cifs",
                                               "glusterfs", "fuse.nfs", "fuse.cifs", "fuse.glusterfs"};

// A plain cast with no check; callers test the result for null themselves.
qelo_zqa_rtscan_ctx *Ctx(void *context)
{
    return static_cast<qelo_zqa_rtscan_ctx *>(context);
}

// The log label of a handled event; NULL for an id the module does not handle.
const char *Label(uint32_t id)
{
    // Also acts as the module's event filter: zqa_rtscan_receive_event drops any id that gets NULL
    // here. The dispatcher and common variants of query-VM and delete-VM share one label.
    switch (id) {
    case QELO_EVENT_COMMON_START_ODS: return "QELO_EVENT_RTSCAN_START_ODS";
    case QELO_EVENT_COMMON_PAUSE_ODS: return "QELO_EVENT_RTSCAN_PAUSE_ODS";
    case QELO_EVENT_COMMON_RESUME_ODS: return "QELO_EVENT_RTSCAN_RESUME_ODS";
    case QELO_EVENT_COMMON_STOP_ODS: return "QELO_EVENT_RTSCAN_STOP_ODS";
    case QELO_EVENT_RTSCAN_CONFIG: return "QELO_EVENT_RTSCAN_CONFIG";
    case QELO_EVENT_RTSCAN_PURGE_CACHE: return "QELO_EVENT_RTSCAN_PURGE_CACHE";
    case QELO_EVENT_RTSCAN_PURGE_ALL_CACHE: return "QELO_EVENT_RTSCAN_PURGE_ALL_CACHE";
    case QELO_EVENT_RTSCAN_SKIP_FILE_SYSTEM: return "QELO_EVENT_RTSCAN_SKIP_FILE_SYSTEM";
    case QELO_EVENT_RTSCAN_SET_ACTION: return "QELO_EVENT_RTSCAN_SET_ACTION";
    case QELO_EVENT_RTSCAN_SET_KERNEL_EXCLUSION: return "QELO_EVENT_RTSCAN_SET_KERNEL_EXCLUSION";
    case QELO_EVENT_DISPATCHER_QUERY_VM:
    case QELO_EVENT_COMMON_QUERY_VM: return "QELO_EVENT_COMMON_QUERY_VM<<";
    case QELO_EVENT_DISPATCHER_DELETE_VM:
    case QELO_EVENT_COMMON_DELETE_VM: return "QELO_EVENT_COMMON_DELETE_VM<<";
    case QELO_EVENT_DISPATCHER_VMOTION_SAVE: return "QELO_EVENT_DISPATCHER_VMOTION_SAVE";
    case QELO_EVENT_COMMON_VMOTION_SAVE: return "QELO_EVENT_COMMON_VMOTION_SAVE";
    case QELO_EVENT_COMMON_VMOTION_RESTORE: return "QELO_EVENT_COMMON_VMOTION_RESTORE";
    case QELO_EVENT_DISPATCHER_SCANENGINE_LOADED: return "QELO_EVENT_DISPATCHER_SCANENGINE_LOADED";
    case QELO_EVENT_COMMON_SCANENGINE_LOADED: return "QELO_EVENT_COMMON_SCANENGINE_LOADED";
    case QELO_EVENT_COMMON_SCANENGINE_UNLOADED: return "QELO_EVENT_COMMON_SCANENGINE_UNLOADED";
    case QELO_EVENT_DISPATCHER_GLOBAL_CONFIG: return "QELO_EVENT_DISPATCHER_GLOBAL_CONFIG";
    case QELO_EVENT_DISPATCHER_VM_CONFIG: return "QELO_EVENT_DISPATCHER_VM_CONFIG";
    case QELO_EVENT_DISPATCHER_GET_METRICS: return "QELO_EVENT_DISPATCHER_GET_METRICS";
    case QELO_EVENT_DISPATCHER_NOTIFY_EVENT: return "QELO_EVENT_DISPATCHER_NOTIFY_EVENT";
    case QELO_EVENT_DISPATCHER_DISABLE_HOOK: return "QELO_EVENT_DISPATCHER_DISABLE_HOOK";
    case QELO_EVENT_COMMON_SCAN_ASYNC: return "QELO_EVENT_COMMON_SCAN_ASYNC";
    default: return nullptr;
    }
}

// Called by zqa_rtscan_set_skip_filesystems with g_skip_mutex held. Entries are numbered from 1 in
// list order.
void LogSkipList(GList *list)
{
    if (!list) {
        QELO_LOG(QELO_LOG_NOTICE, "[RTSCAN]g_skip_filesystem_list is empty");
        return;
    }
    int n = 1;
    for (GList *l = list; l; l = l->next)
        QELO_LOG(QELO_LOG_NOTICE, "[RTSCAN] %d:[%s]", n++, static_cast<const char *>(l->data));
}

// The event's result is cleared first, so if the copy fails the event ends up with no result and
// no destructor. On success the event owns the copy, and the copy is released through
// qelo_event_free_scan_request.
void HandleSetAction(qelo_event *event)
{
    event->result = nullptr;
    event->result_destructor = nullptr;
    qelo_scan_request *copy = zqa_rtscan_copy_scan_request(static_cast<const qelo_scan_request *>(event->payload));
    if (!copy)
        return;
    event->result = copy;
    event->result_destructor = (qelo_event_destructor_fn)qelo_event_free_scan_request;
}

// Writes this module's driver status into a QUERY_VM result block. It fills a block another
// handler has already attached, or creates one itself. With a null payload the driver is not asked
// and the status is 1.
void HandleQueryVm(qelo_event *event)
{
    const char *vm = static_cast<const char *>(event->payload);
    int32_t driver_status = vm ? rtscan_handle_query_driver_status() : 1;
    EventDispatchResult *block = static_cast<EventDispatchResult *>(event->result);
    bool created = false;
    // A new block is made only when the event carries no result yet; if creation fails the event
    // is left without an answer.
    if (!block) {
        block = EventDispatchResultCreate(QELO_DISPATCH_RESULT_TYPE_QUERY_VM);
        if (!block)
            return;
        created = true;
    } else if (!IsValidEventDispatchResult(block, QELO_DISPATCH_RESULT_TYPE_QUERY_VM)) {
        // Someone else's answer: it stays as it is, and there is nowhere to put ours.
        return;
    }
    // scan_status and scan_type are only logged here, not set: they hold whatever the existing
    // block holds, or the values a freshly created block starts with.
    EventDispatchQueryVM *q = static_cast<EventDispatchQueryVM *>(block->data);
    q->rt_driver_status = (uint32_t)driver_status;
    QELO_LOG(driver_status ? QELO_LOG_WARNING : QELO_LOG_INFO, "handle_query_zqa(%s) = %d,%d,%d\n",
             vm ? vm : "(null)", (int)q->scan_status, (int)q->scan_type, driver_status);
    // Only a block made here is attached with its size and destructor; a block that was already
    // there stays with whoever attached it.
    if (created) {
        event->result = block;
        event->result_size = sizeof(EventDispatchResult);
        event->result_destructor = EventDispatchResultFree;
    }
}

// Under zqa_rtscan_mutex.
void WorkerPoolSetting(qelo_zqa_rtscan_ctx *ctx, const qelo_global_config *cfg)
{
    // Expects the caller to hold zqa_rtscan_mutex. A null config or missing settings leaves the
    // pool untouched.
    if (!cfg || !ctx->settings)
        return;
    // Examples: multi_thread_scan off gives 1 thread whatever the count says; on with 0 gives 2;
    // on with 40 gives 32; on with 8 stays 8.
    int32_t count = cfg->multi_thread_scan_count;
    if (!cfg->multi_thread_scan) {
        count = 1;
    } else if (count < kMinThreads) {
        QELO_LOG(QELO_LOG_INFO, "[RTSCAN] event_thread_scan_count is invalid, default as 2.");
        count = kMinThreads;
    } else if (count > kMaxThreads) {
        count = kMaxThreads;
        QELO_LOG(QELO_LOG_INFO, "[RTSCAN] event_thread_scan_count over MAX limit, force it as %d.", count);
    }
    // Copied even when the thread count does not change, so metrics report the latest switch
    // value.
    ctx->settings->multi_thread_on = cfg->multi_thread_scan;
    // The pool is resized only when the clamped count differs from the stored one, so repeating
    // the same config does nothing to the pool.
    if (count != ctx->settings->thread_count) {
        ctx->settings->thread_count = count;
        zqa_rtscan_pool_set_threads(ctx, count);
        QELO_LOG(QELO_LOG_INFO,
                 "[RTSCAN] worker_pool_setting is changed and need update, new multiThreadScanCount is %d", count);
    }
}

void HandleMetrics(qelo_zqa_rtscan_ctx *ctx, qelo_event *event)
{
    // Only fills a metrics block the sender already attached; unlike the query-VM handler, it
    // never creates one.
    EventDispatchResult *block = static_cast<EventDispatchResult *>(event->result);
    if (!block) {
        QELO_LOG(QELO_LOG_ERR, "[RTSCAN]Invalid recv_data of QELO_EVENT_DISPATCHER_GET_METRICS event");
        return;
    }
    if (!block->data || !IsValidEventDispatchResult(block, QELO_DISPATCH_RESULT_TYPE_METRICS)) {
        QELO_LOG(QELO_LOG_ERR, "[RTSCAN]Invalid result_data of QELO_EVENT_DISPATCHER_GET_METRICS event");
        return;
    }
    OdsScanMetrics m;
    memset(&m, 0, sizeof(m));
    // The four values are read in one hold of zqa_rtscan_mutex, the same lock GLOBAL_CONFIG
    // changes the settings and pool size under, so they form a single snapshot.
    pthread_mutex_lock(&zqa_rtscan_mutex);
    m.MTODSEnabled = ctx->settings ? ctx->settings->multi_thread_on : 0;
    m.numOfThreadScanCount = g_thread_pool_get_max_threads(ctx->pool);
    m.numOfQueuedTask = zqa_rtscan_pool_queued(ctx);
    // bypass_count is read with an atomic load; it reads 0 when there are no settings.
    m.numOfBypassScan = ctx->settings ? __atomic_load_n(&ctx->settings->bypass_count, __ATOMIC_SEQ_CST) : 0;
    pthread_mutex_unlock(&zqa_rtscan_mutex);
    // Only this module's fields: the padding after the switch belongs to nobody.
    unsigned char *at = static_cast<EventDispatchResultMetrics *>(block->data)->bytes + QELO_METRICS_ODS_BEGIN;
    // Each field is written at its OdsScanMetrics offset inside the byte area that starts at
    // QELO_METRICS_ODS_BEGIN. Copying byte-wise avoids any alignment assumption about that
    // position.
    memcpy(at + offsetof(OdsScanMetrics, MTODSEnabled), &m.MTODSEnabled, sizeof(m.MTODSEnabled));
    memcpy(at + offsetof(OdsScanMetrics, numOfThreadScanCount), &m.numOfThreadScanCount, sizeof(int32_t));
    memcpy(at + offsetof(OdsScanMetrics, numOfQueuedTask), &m.numOfQueuedTask, sizeof(int32_t));
    memcpy(at + offsetof(OdsScanMetrics, numOfBypassScan), &m.numOfBypassScan, sizeof(int32_t));
    QELO_LOG(QELO_LOG_DEBUG,
             "[RTSCAN][ODS] Metrics: MTODSEnabled=%s, numOfThreadScanCount=%d, numOfnumOfQueuedTask=%d, "
             "numOfBypassScan=%d",
             m.MTODSEnabled ? "Yes" : "No", m.numOfThreadScanCount, m.numOfQueuedTask, m.numOfBypassScan);
}

// The module id and the interested-event mask both use QELO_EVENT_RTSCAN.
uint32_t zqa_rtscan_module_id(void)
{
    return QELO_EVENT_RTSCAN;
}

uint32_t zqa_rtscan_interested_event(void *)
{
    return QELO_EVENT_RTSCAN;
}

// Crash handling is fully delegated to zqa_rtscan_handle_crash; the context is not used.
void zqa_rtscan_crash(void *)
{
    zqa_rtscan_handle_crash();
}

int zqa_rtscan_notify_stop(void *)
{
    // A hook back-end would be told to stop here; this build has none.
    return 0;
}

// A positional initializer: the order must match the field order of qelo_module_operations.
// get_qelo_operations hands this table out.
qelo_module_operations rtscan_module_ope = {
    zqa_rtscan_init,          zqa_rtscan_destroy,   zqa_rtscan_start, zqa_rtscan_stop,        zqa_rtscan_interested_event,
    zqa_rtscan_receive_event, zqa_rtscan_module_id, zqa_rtscan_crash, zqa_rtscan_notify_stop,
};

}  // namespace

extern "C" {

// Reads "key=value" items separated by commas. Example:
// "rtscan_hook_enable=1,rtscan_hook_mode=0x2" sets enable to 1 and mode to 2. Unknown keys are
// skipped, and a null string leaves every value as it was.
void parse_arg(const char *args)
{
    if (!args)
        return;
    char buf[kArgBufferSize];
    strncpy(buf, args, sizeof(buf) - 1);
    buf[sizeof(buf) - 1] = '\0';
    char *items = nullptr;
    for (char *item = strtok_r(buf, ",", &items); item; item = strtok_r(nullptr, ",", &items)) {
        char *parts = nullptr;
        char *key = strtok_r(item, "=", &parts);
        char *value = key ? strtok_r(nullptr, "=", &parts) : nullptr;
        // This is break, not continue: an item with no value, such as "foo" or "key=", stops the
        // parse, and every later item is ignored. Empty items such as ",," are skipped by strtok_r
        // and do not stop it.
        if (!value)
            break;
        for (const ArgKey &k : kArgs) {
            if (strcmp(key, k.name) == 0) {
                *k.value = (int)(uint32_t)strtoul(value, nullptr, 0);
                break;
            }
        }
    }
    // Logs every known argument, including ones left at their defaults, so the effective settings
    // appear in the log.
    for (const ArgKey &k : kArgs)
        QELO_LOG(QELO_LOG_NOTICE, "[zq_am/%d] | %s=%d | %s:%d:%s", (int)getpid(), k.name, *k.value, __FILE_NAME__,
                 __LINE__, __func__);
}

void *zqa_rtscan_init(const char *args)
{
    // Arguments are parsed before anything else, so the globals hold their final values before the
    // pool exists.
    parse_arg(args);
    zqa_rtscan_script_ext_map_init();
    // Returns NULL if either allocation or pool creation fails, after freeing whatever was already
    // allocated.
    qelo_zqa_rtscan_ctx *ctx = static_cast<qelo_zqa_rtscan_ctx *>(calloc(1, sizeof(qelo_zqa_rtscan_ctx)));
    zqa_rtscan_worker_settings *settings =
        static_cast<zqa_rtscan_worker_settings *>(calloc(1, sizeof(zqa_rtscan_worker_settings)));
    if (!ctx || !settings) {
        free(ctx);
        free(settings);
        return nullptr;
    }
    // Starts at 1, the count WorkerPoolSetting uses when multi-thread scan is off; it compares
    // against this value before resizing.
    settings->thread_count = 1;
    ctx->settings = settings;
    GError *error = nullptr;
    if (!zqa_rtscan_pool_create(ctx, &error)) {
        QELO_LOG(QELO_LOG_ERR, "[RTSCAN]ERROR %s() %s", __func__, error ? error->message : "");
        if (error)
            g_error_free(error);
        free(settings);
        free(ctx);
        return nullptr;
    }
    return ctx;
}

void zqa_rtscan_destroy(void *context)
{
    // Teardown order: stop the tasks, empty the skip list, free the pool, finish leftover tasks,
    // then free settings and ctx.
    qelo_zqa_rtscan_ctx *ctx = Ctx(context);
    if (!ctx) {
        QELO_LOG(QELO_LOG_ERR, "[RTSCAN]ERROR %s()", __func__);
        return;
    }
    // Normally done by the stop; a context destroyed without one must not leave a thread behind either.
    zqa_rtscan_stop_all_tasks(ctx);
    g_mutex_lock(&g_skip_mutex);
    g_list_free_full(g_skip_filesystem_list, g_free);
    g_skip_filesystem_list = nullptr;
    g_mutex_unlock(&g_skip_mutex);
    // Queued files of stopped tasks are skipped, so the drain is quick; the workers read the settings.
    zqa_rtscan_pool_free(ctx);
    // Tasks whose STOP_ODS never came (the full scan module stops after this one): nothing holds them now.
    pthread_mutex_lock(&zqa_rtscan_mutex);
    // The task list is detached under the mutex and finished outside it, so zqa_task_fini runs
    // without zqa_rtscan_mutex held.
    GList *left = ctx->tasks;
    ctx->tasks = nullptr;
    pthread_mutex_unlock(&zqa_rtscan_mutex);
    for (GList *l = left; l; l = l->next)
        zqa_task_fini(static_cast<zqa_rtscan_task *>(l->data));
    g_list_free(left);
    // Settings are freed only after zqa_rtscan_pool_free, because the workers read them.
    free(ctx->settings);
    free(ctx);
    QELO_LOG(QELO_LOG_INFO, "[RTSCAN]rtscan module is released");
}

int zqa_rtscan_start(void *)
{
    // Registers synchronous dispatch for global config, VM config and metrics. These are the
    // dispatcher events whose handlers read or fill the event in place.
    EventDispatchRegisterItem items[] = {
        {QELO_EVENT_DISPATCHER_GLOBAL_CONFIG, 2, QELO_DISPATCH_MODE_SYNC, 0},
        {QELO_EVENT_DISPATCHER_VM_CONFIG, 3, QELO_DISPATCH_MODE_SYNC, 0},
        {QELO_EVENT_DISPATCHER_GET_METRICS, 2, QELO_DISPATCH_MODE_SYNC, 0},
    };
    QELODispatchEventRegister(QELO_EVENT_RTSCAN, (int)(sizeof(items) / sizeof(items[0])), items);
    zqa_check_engine = 1;
    return 0;
}

int zqa_rtscan_stop(void *context)
{
    // All dispatcher registrations are dropped before the tasks are stopped, so no new config or
    // metrics event arrives while they wind down.
    QELODispatchEventUnregister(QELO_EVENT_RTSCAN, 0, nullptr);
    zqa_check_engine = 0;
    // The full scan module stops after this one, so a running task's STOP_ODS would never come: end the
    // task threads here, before the library can be unloaded under them.
    if (context)
        zqa_rtscan_stop_all_tasks(Ctx(context));
    return 0;
}

void zqa_rtscan_set_skip_filesystems(const char *text)
{
    // The new list is built without the lock and swapped in under it, so readers see either the
    // old list or the complete new one.
    GList *list = nullptr;
    if (text) {
        gchar **pieces = g_strsplit(text, ":", -1);
        // Pieces are split on ':' and prepended, so the order is reversed: "nfs:cifs" becomes
        // [cifs, nfs]. "nfs::cifs" also adds an empty name, and "" gives an empty list.
        for (gchar **p = pieces; *p; p++)
            list = g_list_prepend(list, g_strdup(*p));
        g_strfreev(pieces);
    } else {
        for (const char *name : kDefaultSkipFilesystems)
            list = g_list_append(list, g_strdup(name));
    }
    g_mutex_lock(&g_skip_mutex);
    g_list_free_full(g_skip_filesystem_list, g_free);
    g_skip_filesystem_list = list;
    LogSkipList(g_skip_filesystem_list);
    g_mutex_unlock(&g_skip_mutex);
}

// Returns 1 only on an exact, case-sensitive match with an entry of the current list; a null type
// gives 0.
int zqa_rtscan_fs_is_remote(const char *fstype)
{
    if (!fstype)
        return 0;
    int remote = 0;
    g_mutex_lock(&g_skip_mutex);
    for (GList *l = g_skip_filesystem_list; l; l = l->next) {
        if (strcmp(static_cast<const char *>(l->data), fstype) == 0) {
            QELO_LOG(QELO_LOG_INFO, "[RTSCAN]HIT Linux filesystem:[%s] [%s]", fstype,
                     static_cast<const char *>(l->data));
            remote = 1;
            break;
        }
    }
    g_mutex_unlock(&g_skip_mutex);
    return remote;
}

// The callback runs with g_skip_mutex held. GMutex is not recursive, so a callback that calls back
// into these skip-list functions deadlocks.
void zqa_rtscan_foreach_skip_filesystems(void (*callback)(const char *name, void *user), void *user)
{
    if (!callback)
        return;
    g_mutex_lock(&g_skip_mutex);
    for (GList *l = g_skip_filesystem_list; l; l = l->next)
        callback(static_cast<const char *>(l->data), user);
    g_mutex_unlock(&g_skip_mutex);
}

// Returns -1 only for a null context or event and 0 otherwise, including for ids it ignores. The
// two out parameters are not used; answers go into the event itself.
int zqa_rtscan_receive_event(void *context, qelo_event *event, void **, size_t *)
{
    qelo_zqa_rtscan_ctx *ctx = Ctx(context);
    if (!ctx) {
        QELO_LOG(QELO_LOG_ERR, "[RTSCAN]ctx is NULL");
        return -1;
    }
    if (!event) {
        QELO_LOG(QELO_LOG_ERR, "[RTSCAN]event is NULL");
        return -1;
    }
    const uint32_t id = event->event_id;
    const char *label = Label(id);
    if (!label) {
        QELO_LOG(QELO_LOG_WARNING, "unknown event: %d", (int)id);
        return 0;
    }
    // Metrics requests are logged at DEBUG, every other event at INFO.
    const bool metrics = id == QELO_EVENT_DISPATCHER_GET_METRICS;
    if (metrics)
        QELO_LOG(QELO_LOG_DEBUG, ">>Receive QELO_EVENT_DISPATCHER_GET_METRICS event");
    else
        QELO_LOG(QELO_LOG_INFO, "[RTSCAN]>>Receive event: %s", label);

    switch (id) {
    case QELO_EVENT_COMMON_START_ODS:
    case QELO_EVENT_COMMON_PAUSE_ODS:
    case QELO_EVENT_COMMON_RESUME_ODS:
    case QELO_EVENT_COMMON_STOP_ODS:
        zqa_handle_ods_cmd(ctx, event);
        break;
    // The new config is applied and the cache purged in one hold of zqa_rtscan_mutex; the plain
    // purge events below purge without taking it.
    case QELO_EVENT_RTSCAN_CONFIG:
        pthread_mutex_lock(&zqa_rtscan_mutex);
        zqa_rtscan_handle_config(event->payload);
        zqa_rtscan_handle_purge_cache();
        pthread_mutex_unlock(&zqa_rtscan_mutex);
        break;
    case QELO_EVENT_RTSCAN_PURGE_CACHE:
    case QELO_EVENT_RTSCAN_PURGE_ALL_CACHE:
        zqa_rtscan_handle_purge_cache();
        break;
    case QELO_EVENT_RTSCAN_SKIP_FILE_SYSTEM:
        zqa_rtscan_set_skip_filesystems(static_cast<const char *>(event->payload));
        break;
    case QELO_EVENT_RTSCAN_SET_ACTION:
        HandleSetAction(event);
        break;
    case QELO_EVENT_RTSCAN_SET_KERNEL_EXCLUSION:
        pthread_mutex_lock(&zqa_rtscan_mutex);
        zqa_rtscan_handle_set_kernel_exclusion(event);
        pthread_mutex_unlock(&zqa_rtscan_mutex);
        break;
    case QELO_EVENT_DISPATCHER_QUERY_VM:
    case QELO_EVENT_COMMON_QUERY_VM:
        HandleQueryVm(event);
        break;
    // Both loaded variants raise the counter, but only the common unloaded event lowers it.
    case QELO_EVENT_DISPATCHER_SCANENGINE_LOADED:
    case QELO_EVENT_COMMON_SCANENGINE_LOADED:
        rtscan_engine_status += 1;
        break;
    case QELO_EVENT_COMMON_SCANENGINE_UNLOADED:
        rtscan_engine_status -= 1;
        break;
    // Applying the global config, resizing the pool and purging the cache all happen in one hold
    // of the mutex; WorkerPoolSetting depends on that lock.
    case QELO_EVENT_DISPATCHER_GLOBAL_CONFIG:
        pthread_mutex_lock(&zqa_rtscan_mutex);
        zqa_rtscan_handle_global_config(event);
        WorkerPoolSetting(ctx, static_cast<const qelo_global_config *>(event->payload));
        zqa_rtscan_handle_purge_cache();
        pthread_mutex_unlock(&zqa_rtscan_mutex);
        break;
    case QELO_EVENT_DISPATCHER_VM_CONFIG:
        pthread_mutex_lock(&zqa_rtscan_mutex);
        zqa_rtscan_handle_vm_config(event);
        pthread_mutex_unlock(&zqa_rtscan_mutex);
        break;
    case QELO_EVENT_DISPATCHER_GET_METRICS:
        HandleMetrics(ctx, event);
        break;
    case QELO_EVENT_DISPATCHER_NOTIFY_EVENT:
        pthread_mutex_lock(&zqa_rtscan_mutex);
        zqa_rtscan_handle_reg_file_events(event);
        pthread_mutex_unlock(&zqa_rtscan_mutex);
        break;
    case QELO_EVENT_DISPATCHER_DISABLE_HOOK:
        pthread_mutex_lock(&zqa_rtscan_mutex);
        zqa_rtscan_handle_disable_hook();
        pthread_mutex_unlock(&zqa_rtscan_mutex);
        break;
    case QELO_EVENT_COMMON_SCAN_ASYNC:
        zqa_rtscan_handle_async_scan(event);
        break;
    default:
        break;  // delete-VM and vMotion events are only logged
    }

    if (metrics)
        QELO_LOG(QELO_LOG_DEBUG, "<<Receive QELO_EVENT_DISPATCHER_GET_METRICS event");
    else
        QELO_LOG(QELO_LOG_INFO, "[RTSCAN]<<Receive event: %s", label);
    return 0;
}

// The exported entry point through which the module manager finds the operations table; it returns
// the same static table on every call.
__attribute__((visibility("default"))) qelo_module_operations *get_qelo_operations(void)
{
    return &rtscan_module_ope;
}

}  // extern "C"

// The load and unload hooks only log; they run when the shared object is loaded or unloaded,
// outside the module's init and destroy.
__attribute__((constructor)) static void qelo_tesk_rtscan_so_loaded(void)
{
    QELO_LOG(QELO_LOG_WARNING, "*** %s()***", __func__);
}

__attribute__((destructor)) static void qelo_tesk_rtscan_so_unloading(void)
{
    QELO_LOG(QELO_LOG_WARNING, "*** %s() ***", __func__);
}
