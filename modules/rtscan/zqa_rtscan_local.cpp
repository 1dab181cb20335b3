// The per-file step of an on-demand scan: the private record of an open file, the work item queued to
// the worker pool, the scan of a queued file, the scan request sent to the dispatcher with its own I/O
// plug-in copy, the verdict and counters, file ids, the CPU limit of a single worker, and the process-wide
// state.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

#include "qelo_event_dispatch.h"
#include "qelo_log.h"
#include "qelo_solaris.h"
#include "zqa_rtscan_internal.h"

// ---- process-wide state -------------------------------------------------------------------------------
pthread_mutex_t zqa_rtscan_mutex = PTHREAD_MUTEX_INITIALIZER;
// Read by the real-time verdict and by the I/O callbacks: the script-extension allowance applies
// only while it is 0, and real-time files go through the hook back-end only while it is 0.
int rtscan_hook_mode = 0;
int rtscan_hook_dump_file_event = 0;
// Indexed by real-time kind. zqa_rtscan_scan_file checks the ZQA_RTSCAN_REG_ASYNC bit of the
// event's kind, and of entry 4 when a blocked open-pre is forwarded, to decide whether to also
// send asynchronous copies.
int rtscan_hook_reg_events[ZQA_RTSCAN_HOOK_EVENT_KINDS] = {0};
// When nonzero and the hook mode is 0, a real-time file with a listed script extension that was
// neither blocked nor allowed once is returned as allow-once (0) instead of allow (1).
uint8_t zqa_rtscan_script_ext_enabled = 0;

namespace {

// The file id counter goes back to 1 once it reaches this largest positive 32-bit value, so every
// id handed out fits a positive int32_t.
constexpr int32_t kMaxFileId = 2147483647;
// The event handler logs the path and the CPU summary on every 1000th counted file: counts 1000
// and 2000 log, counts 1 and 999 do not.
constexpr int32_t kFilesPerDump = 1000;
// CheckCPULimit measures CPU use at most once per 100000 us (100 ms) of the replaceable monotonic
// clock.
constexpr int64_t kCheckIntervalUs = 100000;
constexpr int32_t kMaxSleepMs = 1000;
const char kNoVmId[] = "0000-0000-0000";

// Holds the last file id handed out. zqa_get_fileid advances it by compare-and-swap, so concurrent
// workers never receive the same value between wraps.
uint32_t g_file_id = 0;

int64_t RealMonotonicUs()
{
    return g_get_monotonic_time();
}

// The clock behind zqa_rtscan_monotonic_us. zqa_rtscan_set_monotonic_clock swaps it, and a null
// argument there puts this real clock back.
zqa_rtscan_clock_fn g_clock = RealMonotonicUs;

// Set once by zqa_rtscan_script_ext_map_init to a function-local static map and null until then,
// so every reader must call the init first.
std::map<std::string, bool> *g_script_exts = nullptr;
std::once_flag g_script_exts_once;

int32_t AtomicAdd(int32_t *v, int32_t d)
{
    // Returns the value after the addition, which callers use to spot the last reference (0) or
    // every 1000th file.
    return __atomic_add_fetch(v, d, __ATOMIC_SEQ_CST);
}

const char *Uuid(const zqa_rtscan_task *task)
{
    return task ? task->uuid : kNoVmId;
}

// Counts a scan return code in the task as the worker and the real-time verdict do.
void CountScanCode(zqa_rtscan_task *task, int rc, const char *path)
{
    // A negative code is only logged and goes into no counter.
    if (rc < 0) {
        QELO_LOG(QELO_LOG_CRIT, "zqa_rtscan_scan_file(%s) failed: %d", path, rc);
        return;
    }
    if (!task)
        return;
    // Codes 2 and 3 have their own counters, while 0 and 4 to 8 share nr_rc_other.
    switch (rc) {
    case 2:
        AtomicAdd(&task->nr_rc2, 1);
        break;
    case 3:
        AtomicAdd(&task->nr_rc3, 1);
        break;
    case 0:
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
        AtomicAdd(&task->nr_rc_other, 1);
        break;
    default:
        break;  // 1, 9, 14 and the rest are not counted
    }
}

// The dispatcher event of a real-time kind, or 0 for a kind without one.
uint32_t HookEventId(int32_t kind)
{
    // Kinds 1, 2 and 4 to 13 map to dispatcher file events. Kind 3 and any other value give 0,
    // which zqa_rtscan_scan_file treats as unsupported.
    switch (kind) {
    case 1: return QELO_EVENT_DISPATCHER_FILE_OPEN_PRE;
    case 2: return QELO_EVENT_DISPATCHER_FILE_CLOSE_POST;
    case 4: return QELO_EVENT_DISPATCHER_FILE_OPEN_POST;
    case 5: return QELO_EVENT_DISPATCHER_FILE_CLOSE_PRE;
    case 6: return QELO_EVENT_DISPATCHER_FILE_DELETE_PRE;
    case 7: return QELO_EVENT_DISPATCHER_FILE_DELETE_POST;
    case 8: return QELO_EVENT_DISPATCHER_FILE_RENAME_PRE;
    case 9: return QELO_EVENT_DISPATCHER_FILE_RENAME_POST;
    case 10: return QELO_EVENT_DISPATCHER_FILE_CHOWN_PRE;
    case 11: return QELO_EVENT_DISPATCHER_FILE_CHOWN_POST;
    case 12: return QELO_EVENT_DISPATCHER_FILE_CHMOD_PRE;
    case 13: return QELO_EVENT_DISPATCHER_FILE_CHMOD_POST;
    default: return 0;
    }
}

// Sends a request asynchronously from the full scan module's id to the dispatcher; the event owns it.
void SendAsyncCopy(uint32_t event_id, qelo_scan_request *request)
{
    // If allocation fails, the request is freed here, so the caller must never free it after this
    // call.
    qelo_event *event = qelo_event_alloc(0);
    if (!event) {
        QELO_LOG(QELO_LOG_ERR, "[RTSCAN] allocate memory for async event failed");
        qelo_event_free_scan_request(request);
        return;
    }
    event->destination = QELO_EVENT_DISPATCHER;
    event->source = QELO_EVENT_MANUALSCAN;
    event->event_id = event_id;
    event->class_flags = QELO_EVENT_FLAG_ASYNC;
    event->payload = request;
    event->payload_size = sizeof(*request);
    event->payload_destructor = (qelo_event_destructor_fn)qelo_event_free_scan_request;
    // The dump runs before the send, while this function still holds the event and its payload.
    zqa_rtscan_dump_file_events(event_id, request);
    send_qelo_event_async(event);
    // Drops this function's reference after the send; the event's payload destructor now owns the
    // request.
    qelo_event_release(event);
}

// Copies a text field; false when the copy failed.
bool CopyText(char **to, const char *from)
{
    *to = nullptr;
    // A null source leaves the target null and counts as success, so absent optional fields never
    // fail the copy.
    if (!from)
        return true;
    *to = strdup(from);
    return *to != nullptr;
}

void FormatTime(const struct timeval &tv, char *out, size_t size)
{
    struct tm tm;
    time_t sec = tv.tv_sec;
    gmtime_r(&sec, &tm);
    size_t n = strftime(out, size, "%Y-%m-%dT%H:%M:%S", &tm);
    // The microseconds are appended right after the n characters strftime wrote; for example,
    // tv_usec 5 appends ".000005Z".
    snprintf(out + n, size - n, ".%06ldZ", (long)tv.tv_usec);
}

}  // namespace

extern "C" {

// ---- tasks --------------------------------------------------------------------------------------------

void zqa_task_fini(zqa_rtscan_task *task)
{
    if (!task)
        return;
    int rc;
    // A thread that dropped a reference may still be leaving work_mutex (see zqa_rtscan_task_unref).
    pthread_mutex_lock(&task->work_mutex);
    pthread_mutex_unlock(&task->work_mutex);
    // Destruction comes after the lock/unlock above. Each destroy failure is only logged, and the
    // remaining objects are still destroyed.
    if ((rc = pthread_mutex_destroy(&task->mutex)) != 0)
        QELO_LOG(QELO_LOG_ERR, "[RTSCAN]ERROR pthread_mutex_destroy() %d", rc);
    if ((rc = pthread_cond_destroy(&task->cond)) != 0)
        QELO_LOG(QELO_LOG_ERR, "[RTSCAN]ERROR pthread_cond_destroy() %d", rc);
    if ((rc = pthread_mutex_destroy(&task->work_mutex)) != 0)
        QELO_LOG(QELO_LOG_ERR, "[RTSCAN]ERROR pthread_mutex_destroy() %d", rc);
    if ((rc = pthread_cond_destroy(&task->work_cond)) != 0)
        QELO_LOG(QELO_LOG_ERR, "[RTSCAN]ERROR pthread_cond_destroy() %d", rc);
    if ((rc = pthread_cond_destroy(&task->join_cond)) != 0)
        QELO_LOG(QELO_LOG_ERR, "[RTSCAN]ERROR pthread_cond_destroy() %d", rc);
    // Owned strings and lists are freed; mount elements need zqa_mount_fs_free rather than plain
    // free.
    free(task->directory);
    g_list_free_full(task->include_dirs, free);
    g_list_free_full(task->exclude_dirs, free);
    g_list_free_full(task->include_exts, free);
    g_list_free_full(task->exclude_exts, free);
    g_list_free_full(task->skipped_dirs, free);
    g_list_free_full(task->mounts, [](gpointer m) { zqa_mount_fs_free(static_cast<zqa_mount_fs *>(m)); });
    free(task);
}

void zqa_rtscan_del_task(zqa_rtscan_task *task)
{
    if (!task)
        return;
    // Without ctx the task can be neither unlinked nor freed, so it is left untouched.
    qelo_zqa_rtscan_ctx *ctx = task->ctx;
    if (!ctx) {
        QELO_LOG(QELO_LOG_ERR, "[RTSCAN] %s() NULL== ctx", __func__);
        return;
    }
    // The task is unlinked from ctx->tasks under the process-wide mutex, and finalized only after
    // the unlock, once no list walk can reach it.
    pthread_mutex_lock(&zqa_rtscan_mutex);
    ctx->tasks = g_list_remove(ctx->tasks, task);
    pthread_mutex_unlock(&zqa_rtscan_mutex);
    zqa_task_fini(task);
}

// ---- per-file step ------------------------------------------------------------------------------------

int zqa_rtscan_init_scan_priv(zqa_scan_priv *priv, const char *path, const char *name, int dir_fd, int fd,
                              int32_t kind, int32_t value, int32_t flags, void *event)
{
    // Passing no file-system type makes the _fs variant query the type from the descriptor or
    // path.
    return zqa_rtscan_init_scan_priv_fs(priv, path, name, dir_fd, fd, kind, value, flags, event, nullptr);
}

int zqa_rtscan_init_scan_priv_fs(zqa_scan_priv *priv, const char *path, const char *name, int dir_fd, int fd,
                                 int32_t kind, int32_t value, int32_t flags, void *event, const char *fs_type)
{
    if (!priv)
        return -1;
    // Zeroing first leaves every field not set below at 0.
    memset(priv, 0, sizeof(*priv));
    priv->fd = fd;
    priv->dir_fd = dir_fd;
    priv->path = path ? strdup(path) : nullptr;
    priv->name = name ? strdup(name) : nullptr;
    priv->remote = 0;
    priv->mark_b = 0;
    priv->mark_c = 1;
    priv->kind = kind;
    priv->value = value;
    priv->flags = flags;
    priv->event = event;
    // If either strdup fails, both strings are freed and nulled, so a -1 return leaves priv owning
    // no strings, though the descriptors are still stored in it.
    if ((path && !priv->path) || (name && !priv->name)) {
        free(priv->path);
        free(priv->name);
        priv->path = priv->name = nullptr;
        return -1;
    }
    // A real-time back-end could forbid the file-system query for its events; the empty one has none.
    char queried[64] = "";
    const char *type = fs_type;
    // A supplied fs_type skips the query. Otherwise the type is queried with -1 in place of any
    // negative descriptor and an empty string for a null path.
    if (!type && qelo_fs_type_name(fd >= 0 ? fd : -1, path ? path : "", queried, sizeof(queried)) == 0)
        type = queried;
    // A failed query is only logged: the call still returns 0 with remote left at 0.
    if (!type) {
        QELO_LOG(QELO_LOG_ERR, "statvfs(%s) %s", path ? path : "", strerror(errno));
        return 0;
    }
    // nfs, smb, smbfs and cifs mark the file remote, usbdevfs is only logged, and any other type
    // stays local. Every comparison is exact and case-sensitive.
    if (strcmp(type, "nfs") == 0) {
        priv->remote = ZQA_RTSCAN_REMOTE_FS;
        QELO_LOG(QELO_LOG_INFO, "NFS: %s", path);
    } else if (strcmp(type, "smb") == 0) {
        priv->remote = ZQA_RTSCAN_REMOTE_FS;
        QELO_LOG(QELO_LOG_INFO, "SMB: %s", path);
    } else if (strcmp(type, "smbfs") == 0) {
        priv->remote = ZQA_RTSCAN_REMOTE_FS;
        QELO_LOG(QELO_LOG_INFO, "SMBFS: %s", path);
    } else if (strcmp(type, "cifs") == 0) {
        priv->remote = ZQA_RTSCAN_REMOTE_FS;
        QELO_LOG(QELO_LOG_INFO, "CIFS: %s", path);
    } else if (strcmp(type, "usbdevfs") == 0) {
        QELO_LOG(QELO_LOG_INFO, "USB: %s", path);
    }
    return 0;
}

void zqa_rtscan_cleanup_scan_priv(zqa_scan_priv *priv)
{
    if (!priv)
        return;
    // The descriptor is closed only when it is not -1 and then set to -1, so a repeated cleanup
    // does not close it twice.
    if (priv->fd != -1)
        close(priv->fd);
    priv->fd = -1;
    free(priv->path);
    free(priv->name);
    priv->path = priv->name = nullptr;
}

void zqa_rtscan_cleanup_ods_scan_priv(zqa_scan_priv *priv)
{
    if (!priv)
        return;
    zqa_rtscan_cleanup_scan_priv(priv);
    // Both priv->event and priv itself are passed to free, so both must come from malloc-family
    // allocation (event may be null).
    free(priv->event);
    free(priv);
}

void zqa_rtscan_cleanup_ods_scan_data(ods_scan_data *item)
{
    if (!item)
        return;
    free(item->path);
    free(item->caller_string);
    free(item);
}

int32_t zqa_rtscan_dir_release(zqa_rtscan_dir *dir, const char *uuid)
{
    // A null refcnt pointer means the directory was already released to zero; 0 is returned
    // without touching anything.
    if (!dir || !dir->refcnt)
        return 0;
    // Only the caller that brings the count to 0 closes the stream (and with it the descriptor)
    // and frees the counter. A count of 2 becomes 1 and returns 1; a count of 1 becomes 0 and
    // releases.
    int32_t left = AtomicAdd(dir->refcnt, -1);
    if (left == 0) {
        int fd = dir->dir ? dirfd(dir->dir) : -1;
        QELO_LOG(QELO_LOG_DEBUG, "[RTSCAN][%s][STACK]dir_fd refcnt is ZERO now, worker can free dir_fd = %d",
                 uuid ? uuid : "", fd);
        if (dir->dir)
            closedir(dir->dir);
        free(dir->refcnt);
        dir->refcnt = nullptr;
        dir->dir = nullptr;
    }
    return left;
}

// Real-time scans return 0 to allow once, -1 to block and 1 to allow. Queued scans always return
// 0, because their outcome comes later from the worker.
int zqa_rtscan_file_event_handler(int32_t scan_type, int32_t kind_value, const char *path, zqa_rtscan_task *task,
                                  zqa_scan_priv *priv, int32_t caller_value, const char *caller_string)
{
    if (task) {
        int32_t n = AtomicAdd(&task->nr_file, 1);
        if (n % kFilesPerDump == 0) {
            QELO_LOG(QELO_LOG_NOTICE, "[RTSCAN]do zqa_rtscan_scan_file(%s) (%d)", path, n);
            DumpCPUTime(task);
        }
    }

    // Real-time files are scanned synchronously in the calling thread; every other scan type is
    // queued to the pool below.
    if (scan_type == ZQA_RTSCAN_SCAN_TYPE_RT) {
        int32_t verdict = 1;
        int rc = zqa_rtscan_scan_file(task, scan_type, kind_value, priv, caller_value, path, &verdict, 0,
                                      caller_string);
        CountScanCode(task, rc, path);
        if (verdict == 2) {
            QELO_LOG(QELO_LOG_INFO, "[RTSCAN]rtscan_scan_file(%s) allow it once.", path);
            return 0;
        }
        if (verdict == 3) {
            QELO_LOG(QELO_LOG_INFO, "[RTSCAN]rtscan_scan_file(%s) block it", path);
            return -1;
        }
        // Reached only when the verdict was plain allow (1).
        if (zqa_rtscan_script_ext_enabled && rtscan_hook_mode == 0 && zqa_rtscan_script_ext_matched(path)) {
            QELO_LOG(QELO_LOG_DEBUG, "Update action to allow once due to script ext matched, target=%s", path);
            return 0;
        }
        QELO_LOG(QELO_LOG_INFO, "[RTSCAN]rtscan_scan_file(%s) allow it", path);
        return 1;
    }

    // From here the item owns priv. On any allocation failure, priv is cleaned up here and the
    // file is counted as code 3.
    ods_scan_data *item = static_cast<ods_scan_data *>(calloc(1, sizeof(ods_scan_data)));
    char *path_copy = item && path ? strdup(path) : nullptr;
    char *string_copy = item && caller_string ? strdup(caller_string) : nullptr;
    if (!item || (path && !path_copy) || (caller_string && !string_copy)) {
        QELO_LOG(QELO_LOG_ERR, "[RTSCAN]Memory allocation fail: %s", path ? path : "");
        free(path_copy);
        free(string_copy);
        free(item);
        zqa_rtscan_cleanup_ods_scan_priv(priv);
        if (task)
            AtomicAdd(&task->nr_rc3, 1);
        return 0;
    }
    item->scan_type = scan_type;
    item->kind_value = kind_value;
    item->priv = priv;
    item->caller_value = caller_value;
    item->path = path_copy;
    item->verdict = 1;
    item->caller_value2 = 0;
    item->caller_string = string_copy;
    item->task = task;

    // For walk files with a directory descriptor, priv->event holds the zqa_rtscan_dir shared by
    // that directory's files. Its count is raised before the push, so the directory outlives the
    // queued item.
    zqa_rtscan_dir *dir = priv && priv->dir_fd >= 0 ? static_cast<zqa_rtscan_dir *>(priv->event) : nullptr;
    // The task reference is taken before the push so the worker can drop it; it is undone below if
    // the push fails.
    if (task)
        AtomicAdd(&task->refcnt, 1);
    if (dir && dir->refcnt)
        AtomicAdd(dir->refcnt, 1);
    // With no task there is no pool to push to, so the item is discarded like a failed push.
    bool pushed = task && zqa_rtscan_pool_push(task->ctx, item);
    if (!pushed) {
        if (task)
            AtomicAdd(&task->refcnt, -1);
        // A bare decrement, not zqa_rtscan_dir_release, so the directory is never closed on this
        // path; the logged value is the count left.
        int32_t left = dir && dir->refcnt ? AtomicAdd(dir->refcnt, -1) : 0;
        QELO_LOG(QELO_LOG_INFO, "[RTSCAN][%s] Push event FAILED, recovered dir_fd_refcnt = %d", Uuid(task), left);
        zqa_rtscan_cleanup_ods_scan_priv(priv);
        zqa_rtscan_cleanup_ods_scan_data(item);
        if (task)
            AtomicAdd(&task->nr_rc3, 1);
    }
    return 0;
}

// This is the worker side of the handler: it runs one queued item, then returns everything the
// handler took (the directory reference, priv, the item and the task reference).
void zqa_rtscan_scan_queued_file(ods_scan_data *item, qelo_zqa_rtscan_ctx *ctx)
{
    if (!item)
        return;
    zqa_rtscan_task *task = item->task;
    zqa_scan_priv *priv = item->priv;

    // The task's ops->query decides the state when present; otherwise the atomic state field does.
    // A missing task counts as error.
    int32_t state = !task                          ? ZQA_TASK_ERROR
                    : task->ops && task->ops->query ? task->ops->query(task)
                                                    : __atomic_load_n(&task->state, __ATOMIC_SEQ_CST);
    // A stopped or failed task skips the scan but still runs the releases below, so the references
    // taken at queue time are returned.
    if (state == ZQA_TASK_STOP || state == ZQA_TASK_ERROR) {
        QELO_LOG(QELO_LOG_CRIT, "[RTSCAN][%s]Found task status is ZQA_TASK_STOP, bypass this scan task.", Uuid(task));
    } else {
        // Throttling runs only with multi-threading off or settings missing. The milliseconds
        // become microseconds for g_usleep, so 250 ms sleeps 250000 us.
        if (!ctx || !ctx->settings || ctx->settings->multi_thread_on == 0) {
            int32_t ms = CheckCPULimit(task);
            if (ms > 0)
                g_usleep((gulong)ms * 1000);
        }
        int rc = zqa_rtscan_scan_file(task, item->scan_type, item->kind_value, priv, item->caller_value, item->path,
                                      &item->verdict, item->caller_value2, item->caller_string);
        CountScanCode(task, rc, item->path);
    }

    // The directory is released before the cleanup below frees priv->event, which is this very
    // directory record.
    if (priv && priv->dir_fd >= 0 && priv->event)
        zqa_rtscan_dir_release(static_cast<zqa_rtscan_dir *>(priv->event), Uuid(task));
    zqa_rtscan_cleanup_ods_scan_priv(priv);
    zqa_rtscan_cleanup_ods_scan_data(item);
    // The task reference goes last, after every use of task, including the Uuid calls above.
    if (task)
        zqa_rtscan_task_unref(task);
}

// Returns an independent deep copy, or null on any allocation failure. The ioplugin pointer is not
// carried over, so the copy has no plug-in.
qelo_scan_request *zqa_rtscan_copy_scan_request(const qelo_scan_request *request)
{
    if (!request)
        return nullptr;
    qelo_scan_request *copy = qelo_event_new_scan_request();
    if (!copy)
        return nullptr;
    *copy = *request;
    // Nothing of the original's memory is shared: every owned field starts empty and is copied.
    copy->ioplugin = nullptr;
    copy->path = copy->path_old = copy->path_aux = copy->process_image_path = copy->extra_text = nullptr;
    copy->attached = nullptr;
    // The && chain stops at the first failed strdup. Fields not reached stay null, so the single
    // free below handles every partial state.
    bool ok = CopyText(&copy->path, request->path) && CopyText(&copy->path_old, request->path_old) &&
              CopyText(&copy->path_aux, request->path_aux) &&
              CopyText(&copy->process_image_path, request->process_image_path) &&
              CopyText(&copy->extra_text, request->extra_text);
    if (ok && request->attached) {
        // attached is a fixed block of QELO_SCAN_ATTACHED_BLOCK_SIZE bytes, copied only after all
        // the strings succeeded.
        copy->attached = malloc(QELO_SCAN_ATTACHED_BLOCK_SIZE);
        if (copy->attached)
            memcpy(copy->attached, request->attached, QELO_SCAN_ATTACHED_BLOCK_SIZE);
        else
            ok = false;
    }
    if (!ok) {
        qelo_event_free_scan_request(copy);
        return nullptr;
    }
    return copy;
}

// Builds a request for one file, sends it to the dispatcher and returns the scan code. *verdict
// gets 1 (allow), 2 (allow once) or 3 (block); every failure before the send returns 0 with
// verdict 1.
int zqa_rtscan_scan_file(zqa_rtscan_task *task, int32_t scan_type, int32_t kind_value, zqa_scan_priv *priv,
                         int32_t caller_value, const char *path, int32_t *verdict, int32_t caller_value2,
                         const char *caller_string)
{
    (void)caller_value2;
    // A caller may pass a null verdict; this local absorbs the writes.
    int32_t unused_verdict = 1;
    if (!verdict)
        verdict = &unused_verdict;
    *verdict = 1;

    uint32_t event_id;
    // Scan types 6 and 7 have their own events, real-time files map by kind, and any other type
    // uses the on-demand file event.
    if (scan_type == 6) {
        event_id = QELO_EVENT_DISPATCHER_FILE_SCAN_KIND6;
    } else if (scan_type == 7) {
        event_id = QELO_EVENT_DISPATCHER_FILE_SCAN_KIND7;
    } else if (scan_type == ZQA_RTSCAN_SCAN_TYPE_RT) {
        event_id = HookEventId(kind_value);
        // An unsupported real-time kind sends nothing and returns 0 with verdict 1.
        if (event_id == 0) {
            QELO_LOG(QELO_LOG_WARNING, "Unsupported file event type: 0x%.08x", (unsigned)kind_value);
            return 0;
        }
    } else {
        event_id = QELO_EVENT_DISPATCHER_FILE_MS;
    }

    qelo_scan_request *req = qelo_event_new_scan_request();
    if (!req)
        return 0;
    req->path = path ? strdup(path) : nullptr;
    // A null path fails here too, because req->path stays null. path_aux carries caller_string.
    if (!req->path || (caller_string && !(req->path_aux = strdup(caller_string)))) {
        qelo_event_free_scan_request(req);
        return 0;
    }
    // The precision bounds the copy to the vm_id field less one byte, so a longer uuid is cut
    // short.
    snprintf(req->vm_id, sizeof(req->vm_id), "%.*s", (int)sizeof(req->vm_id) - 1,
             task ? task->uuid : kNoVmId);
    // scan_type goes into profile_type, and the real-time kind goes into the request's scan_type.
    req->profile_type = (uint16_t)scan_type;
    req->scan_type = (uint16_t)kind_value;
    req->file_event_type = 1;
    req->request_word = 1;
    // Without priv, fs_kind and the two marks keep whatever the new request held.
    if (priv) {
        req->fs_kind = priv->remote;
        req->dos_volume_known = priv->mark_b;
        req->request_byte = priv->mark_c;
    }
    req->dos_path_offset = caller_value;
    // Each request gets a fresh id from zqa_get_fileid, running from 1 to 2147483647 and then back
    // to 1.
    req->scan_id = (int64_t)zqa_get_fileid();
    req->timestamp_ns = QELOTimeGetTimeStampNS();

    // Non-real-time requests carry size, owner, mode and times from the plug-in's basic
    // attributes. If those cannot be read (including when priv is null), the request is dropped
    // and 0 is returned.
    if (scan_type != ZQA_RTSCAN_SCAN_TYPE_RT) {
        qelo_ioplugin_attr_basic basic;
        int32_t len = (int32_t)sizeof(basic);
        if (zqa_rtscan_local_getattr_ex(priv, QELO_IOPLUGIN_ATTR_BASIC, &basic, &len) != 0) {
            QELO_LOG(QELO_LOG_CRIT, "initiate scan_request failed");
            QELO_LOG(QELO_LOG_CRIT, "make_scan_request() failed");
            qelo_event_free_scan_request(req);
            return 0;
        }
        req->size = basic.size;
        req->owner_uid = basic.uid;
        req->owner_gid = basic.gid;
        req->mode = basic.mode;
        req->atime_ns = basic.atime_ns;
        req->mtime_ns = basic.mtime_ns;
        req->ctime_ns = basic.ctime_ns;
    }

    // option is read as qelo_event_new_scan_request left it. Only when neither NO_PLUGIN nor ASYNC
    // is set does the request get a plug-in bound to this priv.
    if (!(req->option & (ZQA_RTSCAN_OPTION_NO_PLUGIN | ZQA_RTSCAN_OPTION_ASYNC))) {
        // Each request gets its own copy: the engine may hold it while other files are scanned.
        qelo_ioplugin *copy = static_cast<qelo_ioplugin *>(malloc(sizeof(qelo_ioplugin)));
        if (!copy) {
            qelo_event_free_scan_request(req);
            return 0;
        }
        *copy = zqa_rtscan_local_ioplugin;
        copy->priv = priv;
        req->ioplugin = copy;
    }

    // Only synchronous sends get a result block. An asynchronous send returns the send status
    // directly and leaves *verdict at 1.
    const bool async = (req->option & ZQA_RTSCAN_OPTION_ASYNC) != 0;
    qelo_event *event = qelo_event_alloc(0);
    if (!event) {
        QELO_LOG(QELO_LOG_CRIT, "qelo_event_alloc() failed");
        qelo_event_free_scan_request(req);
        return 0;
    }
    if (!async) {
        EventDispatchResult *block = EventDispatchResultCreate(QELO_DISPATCH_RESULT_TYPE_SCAN);
        if (!block) {
            QELO_LOG(QELO_LOG_CRIT, "EventDispatchResultCreate() failed");
            qelo_event_free_scan_request(req);
            qelo_event_release(event);
            return 0;
        }
        event->result = block;
        event->result_size = sizeof(EventDispatchResult);
        event->result_destructor = EventDispatchResultFree;
    }
    event->destination = QELO_EVENT_DISPATCHER;
    event->source = QELO_EVENT_MANUALSCAN;
    event->event_id = event_id;
    event->payload = req;
    event->payload_size = sizeof(*req);
    event->payload_destructor = (qelo_event_destructor_fn)qelo_event_free_scan_request;
    zqa_rtscan_dump_file_events(event_id, req);
    QELO_LOG(QELO_LOG_DEBUG,
             "[RTSCAN] send event type=0x%.08x from QELO_EVENT_MANUALSCAN(0x%.08x) to QELO_EVENT_DISPATCHER(0x%.08x)",
             event_id, (unsigned)QELO_EVENT_MANUALSCAN, (unsigned)QELO_EVENT_DISPATCHER);

    if (async) {
        int rc = send_qelo_event_async(event);
        qelo_event_release(event);
        return rc;
    }

    // The send's own return value is not used; the result block and dispatch flags decide the
    // outcome.
    send_qelo_event_sync(event);
    int rc = 0;
    // A missing result block gives code 14, which CountScanCode does not count.
    if (!event->result) {
        QELO_LOG(QELO_LOG_NOTICE, "send_qelo_event_sync(SCAN_SYNC) result == NULL");
        rc = 14;
    } else {
        // ACTION_3 takes precedence over ACTION_2, so with both flags set the verdict is 3.
        if (event->dispatch_flags & QELO_DISPATCH_FLAG_ACTION_3)
            *verdict = 3;
        else if (event->dispatch_flags & QELO_DISPATCH_FLAG_ACTION_2)
            *verdict = 2;
        else
            *verdict = 1;
        const EventDispatchResult *block = static_cast<const EventDispatchResult *>(event->result);
        // The scan code and CPU limit are read only from a block of the exact size and validated
        // type. A changed cpu_limit is applied to the task, so later CheckCPULimit calls use it.
        if (event->result_size == sizeof(EventDispatchResult) &&
            IsValidEventDispatchResult(block, QELO_DISPATCH_RESULT_TYPE_SCAN)) {
            const EventDispatchScanResult *sr = static_cast<const EventDispatchScanResult *>(block->data);
            rc = sr->scan_rc;
            if (task && sr->cpu_limit != GetCPULimit(task))
                SetCPULimit(task, sr->cpu_limit);
            QELO_LOG(QELO_LOG_DEBUG, "[RTSCAN] Dispatch result type=0x%.08x, scan_rc=%d, action=%d, target=%s",
                     event_id, rc, *verdict, path);
        } else {
            *verdict = 1;
            QELO_LOG(QELO_LOG_DEBUG, "[RTSCAN] No dispatch result found for type=0x%.08x, target=%s", event_id, path);
            rc = 0;
        }
    }

    // For a real-time kind registered as async, the request is moved out of the synchronous event
    // and also sent asynchronously; the bounds test keeps the index inside the array.
    if (scan_type == ZQA_RTSCAN_SCAN_TYPE_RT && kind_value >= 0 && kind_value < ZQA_RTSCAN_HOOK_EVENT_KINDS &&
        (rtscan_hook_reg_events[kind_value] & ZQA_RTSCAN_REG_ASYNC)) {
        qelo_scan_request *moved = static_cast<qelo_scan_request *>(event->payload);
        // With the payload cleared, releasing the synchronous event no longer frees the request;
        // SendAsyncCopy owns it from here.
        event->payload = nullptr;
        event->payload_size = 0;
        if (moved) {
            free(moved->ioplugin);  // a plain copy of the template: its record is the only memory
            moved->ioplugin = nullptr;
            moved->option |= ZQA_RTSCAN_OPTION_ASYNC;
            qelo_scan_request *open_post = nullptr;
            // A blocked open-pre also produces an open-post copy when kind 4 is registered async.
            // The copy is made before the original is handed to SendAsyncCopy, which may free it.
            if (event_id == QELO_EVENT_DISPATCHER_FILE_OPEN_PRE && *verdict == 3 &&
                (rtscan_hook_reg_events[4] & ZQA_RTSCAN_REG_ASYNC)) {
                open_post = zqa_rtscan_copy_scan_request(moved);
                if (!open_post)
                    QELO_LOG(QELO_LOG_ERR, "[RTSCAN] allocate memory for async event failed");
            }
            SendAsyncCopy(event_id, moved);
            if (open_post)
                SendAsyncCopy(QELO_EVENT_DISPATCHER_FILE_OPEN_POST, open_post);
        }
    }

    // Frees the result block, and the request too unless it was moved out above.
    qelo_event_release(event);
    return rc;
}

uint32_t zqa_get_fileid(void)
{
    // Lock-free step with wrap: old 5 gives 6 and old 2147483647 gives 1. A failed
    // compare-exchange reloads old and recomputes.
    uint32_t old = __atomic_load_n(&g_file_id, __ATOMIC_SEQ_CST);
    uint32_t next;
    do {
        if (old >= (uint32_t)kMaxFileId) {
            QELO_LOG(QELO_LOG_INFO, "%s(%d) reset file id", __func__, (int)old);
            next = 1;
        } else {
            next = old + 1;
        }
    } while (!__atomic_compare_exchange_n(&g_file_id, &old, next, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
    return next;
}

// The next zqa_get_fileid returns value + 1, or 1 when value is at or above the maximum.
void zqa_rtscan_set_fileid(uint32_t value)
{
    __atomic_store_n(&g_file_id, value, __ATOMIC_SEQ_CST);
}

// Sends straight to the scan engine, not the dispatcher. The call owns request in every case: it
// is freed here if no event can be allocated, otherwise by the payload destructor.
int zqa_rtscan_send_sync_scan(qelo_scan_request *request)
{
    qelo_event *event = qelo_event_alloc(0);
    if (!event) {
        qelo_event_free_scan_request(request);
        return -1;
    }
    event->destination = QELO_EVENT_SCANENGINE;
    event->source = QELO_EVENT_MANUALSCAN;
    event->event_id = QELO_EVENT_COMMON_SCAN_SYNC;
    event->payload = request;
    event->payload_size = request ? sizeof(*request) : 0;
    event->payload_destructor = (qelo_event_destructor_fn)qelo_event_free_scan_request;
    int rc = send_qelo_event_sync(event);
    if (rc != 0)
        QELO_LOG(QELO_LOG_CRIT, "send_qelo_event_sync(SCAN_SYNC) failed: %d", rc);
    qelo_event_release(event);
    return rc;
}

// ---- CPU limit ---------------------------------------------------------------------------------------

zqa_rtscan_clock_fn zqa_rtscan_set_monotonic_clock(zqa_rtscan_clock_fn clock)
{
    // Returns the previous clock so the caller can restore it; null restores the real monotonic
    // clock.
    zqa_rtscan_clock_fn old = g_clock;
    g_clock = clock ? clock : RealMonotonicUs;
    return old;
}

int64_t zqa_rtscan_monotonic_us(void)
{
    return g_clock();
}

// Returns the calling thread's user plus system CPU time in milliseconds, keeping only the low 32
// bits. For example, 1 s 500000 us user and 0 s 250000 us system give 1750. Failure returns 0,
// which CheckCPULimit treats as no reading.
int32_t get_cpu_time(void)
{
    struct rusage usage;
    if (qelo_getrusage_lwp(&usage) != 0) {
        QELO_LOG(QELO_LOG_ERR, "getrusage() error %d.", errno);
        return 0;
    }
    int64_t ms = ((int64_t)usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000 +
                 ((int64_t)usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
    return (int32_t)(uint32_t)ms;
}

int32_t GetCPULimit(zqa_rtscan_task *task)
{
    return task ? __atomic_load_n(&task->cpu_limit, __ATOMIC_SEQ_CST) : 0;
}

// Values outside 0..100 become 0; the unsigned cast makes negatives count as above 100, so -5 is
// stored as 0. The call always logs and returns the stored value.
int32_t SetCPULimit(zqa_rtscan_task *task, int32_t limit)
{
    if (!task)
        return 0;
    int32_t old = GetCPULimit(task);
    if (limit != old) {
        if ((uint32_t)limit > 100) {
            QELO_LOG(QELO_LOG_ERR, "%s() limit(%d) change to 0", "SetCPULimit", limit);
            limit = 0;
        }
        __atomic_store_n(&task->cpu_limit, limit, __ATOMIC_SEQ_CST);
    }
    QELO_LOG(QELO_LOG_NOTICE, "SetCPULimit %d -> %d", old, limit);
    return GetCPULimit(task);
}

// Returns how many milliseconds to sleep to hold CPU use near limit percent. It returns 0 for a
// limit of 0, 100 or out of range, within 100 ms of the last check, or when no CPU time can be
// read.
int32_t CheckCPULimit(zqa_rtscan_task *task)
{
    if (!task)
        return 0;
    int32_t limit = GetCPULimit(task);
    if (limit < 1 || limit > 99)
        return 0;
    int64_t now = zqa_rtscan_monotonic_us();
    if (now - task->last_check_time <= kCheckIntervalUs)
        return 0;
    int32_t cpu = get_cpu_time();
    if (cpu <= 0)
        return 0;
    // 32-bit arithmetic as the accounting always used, wrapped without overflow traps.
    uint32_t used = (uint32_t)cpu - (uint32_t)task->last_cpu;
    // With limit 25 and 300 ms of CPU since the last check, (100-25)*300/25 gives 900 ms of sleep.
    // With limit 10 and 200 ms, the result is 1800, capped to 1000.
    int32_t product = (int32_t)((uint32_t)(100 - limit) * used);
    int32_t sleep_ms = product / limit;
    if (sleep_ms > kMaxSleepMs)
        sleep_ms = kMaxSleepMs;
    // A zero sleep leaves the baseline untouched, so small usage adds up until it is worth a
    // sleep.
    if (sleep_ms == 0)
        return 0;
    task->last_cpu = cpu;
    task->last_check_time = now;
    // A negative result still advances the baseline but returns no sleep.
    if (sleep_ms < 0)
        return 0;
    // total_sleep only accumulates here and is reported by DumpCPUTime.
    task->total_sleep += sleep_ms;
    return sleep_ms;
}

void DumpCPUTime(zqa_rtscan_task *task)
{
    // Everything below, including the getrusage call, is skipped when notice logging is off.
    if (!task || !QELO_LOG_ENABLED(QELO_LOG_NOTICE))
        return;
    struct timeval now;
    gettimeofday(&now, nullptr);
    char start_text[64], now_text[64];
    FormatTime(task->start_time, start_text, sizeof(start_text));
    FormatTime(now, now_text, sizeof(now_text));
    // Run time in microseconds, clamped to 0 if the wall clock moved back before start_time.
    long run_us = (long)(now.tv_sec - task->start_time.tv_sec) * 1000000L + (now.tv_usec - task->start_time.tv_usec);
    if (run_us < 0)
        run_us = 0;
    char line[512];
    snprintf(line, sizeof(line),
             "ODS CPU:%d%% file:%d Start: [%s] Now: [%s] Run: [%ld.%05ld] RealCPU: %d/%d/%d Sleep: %d/%d",
             GetCPULimit(task), __atomic_load_n(&task->nr_file, __ATOMIC_SEQ_CST), start_text, now_text,
             run_us / 1000000L, run_us % 1000000L, task->start_cpu, task->last_cpu, get_cpu_time(), task->total_sleep,
             task->reserved2);
    QELO_LOG(QELO_LOG_NOTICE, "%s", line);
}

// ---- script extensions --------------------------------------------------------------------------------

void zqa_rtscan_script_ext_map_init(void)
{
    // call_once makes concurrent first callers build the map exactly once. The map is a
    // function-local static, so g_script_exts stays valid for the life of the process.
    std::call_once(g_script_exts_once, [] {
        static std::map<std::string, bool> exts;
        for (const char *e : {".bat", ".class", ".cmd", ".ear", ".jar", ".js", ".lua", ".php", ".ps1", ".psml", ".pl",
                              ".py", ".pyc", ".pyz", ".rb", ".vb", ".vbs", ".vbscript", ".war", ".ws", ".wsf", ".wsh",
                              ".sh"})
            exts[e] = true;
        g_script_exts = &exts;
    });
}

// Only the text after the last '/' is searched, and the extension runs from its last '.':
// /a.b/run.sh gives ".sh" and matches, while /a.b/run has no dot and gives false. Matching is
// case-sensitive, so ".SH" does not match.
bool zqa_rtscan_script_ext_matched(const char *path)
{
    if (!path)
        return false;
    zqa_rtscan_script_ext_map_init();
    const char *base = strrchr(path, '/');
    base = base ? base + 1 : path;
    const char *dot = strrchr(base, '.');
    if (!dot)
        return false;
    return g_script_exts->count(dot) != 0;
}

}  // extern "C"
