// The kernel-hook back-end of this build: no hook exists, so every entry does nothing and most say they
// should not have been called. Entries that hand back a record zero it, so that nothing read from it is
// ever stack garbage. Also the debug dump of every scan request before it is sent.
#include <string.h>
#include <sys/stat.h>

#include "qelo_log.h"
#include "zqa_rtscan_internal.h"

namespace {

// Logs an error naming the entry it was given and returns 0, so every entry that returns its
// result reports 0 after the log line.
int32_t Unexpected(const char *entry)
{
    QELO_LOG(QELO_LOG_ERR, "Unexpected function call: %s", entry);
    return 0;
}

// Each %llu argument is cast to this type so that it matches the format whatever width the request
// field has.
typedef unsigned long long ull;

}  // namespace

extern "C" {

// Both thread functions log and return nullptr at once, so a thread started on them ends
// immediately.
void *rtscan_hook_fn(void *)
{
    Unexpected(__func__);
    return nullptr;
}

void *rtscan_config_fn(void *)
{
    Unexpected(__func__);
    return nullptr;
}

int32_t zqa_rtscan_hook_load(void) { return Unexpected(__func__); }
int32_t zqa_rtscan_hook_unload(void) { return Unexpected(__func__); }
int32_t zqa_rtscan_handle_async_scan(qelo_event *) { return Unexpected(__func__); }
int32_t zqa_rtscan_handle_set_kernel_exclusion(qelo_event *) { return Unexpected(__func__); }
int32_t zqa_rtscan_handle_crash(void) { return Unexpected(__func__); }
// These configuration, cache, registration, disable and driver-status entries return 0 without
// logging, unlike the entries around them.
int32_t zqa_rtscan_handle_config(void *) { return 0; }
int32_t zqa_rtscan_handle_purge_cache(void) { return 0; }
int32_t zqa_rtscan_handle_global_config(qelo_event *) { return 0; }
int32_t zqa_rtscan_handle_vm_config(qelo_event *) { return 0; }
int32_t zqa_rtscan_handle_reg_file_events(qelo_event *) { return 0; }
int32_t zqa_rtscan_handle_disable_hook(void) { return 0; }
int32_t rtscan_handle_query_driver_status(void) { return 0; }
// The file operations on a scan record log and return 0 without touching the record or the file.
int32_t zqa_rtscan_hook_unlink(zqa_scan_priv *) { return Unexpected(__func__); }
int32_t zqa_rtscan_hook_reopen(zqa_scan_priv *, int) { return Unexpected(__func__); }
int32_t zqa_rtscan_hook_truncate(zqa_scan_priv *, int64_t) { return Unexpected(__func__); }

// Zeroes the stat record before returning 0, so a caller that reads it sees zeros rather than
// stack contents; a null st is skipped.
int32_t zqa_rtscan_hook_getattr(zqa_scan_priv *, struct stat *st)
{
    if (st)
        memset(st, 0, sizeof(*st));
    return Unexpected(__func__);
}

// Does the same for the whole on-access record, so its length reads 0 and no data is reported.
int32_t zqa_rtscan_hook_getattr_onaccess(zqa_scan_priv *, qelo_file_attr_onaccess *onaccess)
{
    if (onaccess)
        memset(onaccess, 0, sizeof(*onaccess));
    return Unexpected(__func__);
}

// Returns before any formatting unless the dump switch is on, the request is non-null and debug
// logging is enabled.
void zqa_rtscan_dump_file_events(uint32_t event_id, const qelo_scan_request *r)
{
    if (!rtscan_hook_dump_file_event || !r || !QELO_LOG_ENABLED(QELO_LOG_DEBUG))
        return;
    // The async tag is empty for a synchronous request, and each null path becomes "" so that no
    // %s is given a null pointer.
    const char *async = (r->option & ZQA_RTSCAN_OPTION_ASYNC) ? "ASYNC" : "";
    const char *target = r->path ? r->path : "";
    const char *image = r->process_image_path ? r->process_image_path : "";
    // Only the open and close cases set this and break out to the shared log line at the end;
    // every other case logs its own line and returns. So the final log line is reached only with
    // open_close non-null.
    const char *open_close = nullptr;
    switch (event_id) {
    // FILE_MS logs the mode, times, ids and size, but not the process image path.
    case QELO_EVENT_DISPATCHER_FILE_MS:
        QELO_LOG(QELO_LOG_DEBUG,
                 "[RTSEVT] FILE_MS(%s): mode=0x%o, time(a=%llu/c=%llu/m=%llu/op=%llu/proc_c=%llu), id(u=%u/g=%u), "
                 "option=0x%.08x, proc_exec_id=%llu, syscall_rc=%d, target_size=%llu, target=%s",
                 async, r->mode, (ull)r->atime_ns, (ull)r->ctime_ns, (ull)r->mtime_ns, (ull)r->timestamp_ns,
                 (ull)r->process_create_time, r->owner_uid, r->owner_gid, r->option, (ull)r->process_exec_id,
                 (int)r->syscall_rc, (ull)r->size, target);
        return;
    case QELO_EVENT_DISPATCHER_FILE_OPEN_PRE: open_close = "OPEN_PRE"; break;
    case QELO_EVENT_DISPATCHER_FILE_OPEN_POST: open_close = "OPEN_POST"; break;
    case QELO_EVENT_DISPATCHER_FILE_CLOSE_PRE: open_close = "CLOSE_PRE"; break;
    case QELO_EVENT_DISPATCHER_FILE_CLOSE_POST: open_close = "CLOSE_POST"; break;
    // Each pre/post pair shares one format, and event_id picks the name it prints.
    case QELO_EVENT_DISPATCHER_FILE_DELETE_PRE:
    case QELO_EVENT_DISPATCHER_FILE_DELETE_POST:
        QELO_LOG(QELO_LOG_DEBUG, "[RTSEVT] %s(%s): syscall_rc=%d, opTime=%llu, target=%s, proc_img_path=%s",
                 event_id == QELO_EVENT_DISPATCHER_FILE_DELETE_PRE ? "DELETE_PRE" : "DELETE_POST", async,
                 (int)r->syscall_rc, (ull)r->timestamp_ns, target, image);
        return;
    // Renames also print the old target, or "" when path_old is null.
    case QELO_EVENT_DISPATCHER_FILE_RENAME_PRE:
    case QELO_EVENT_DISPATCHER_FILE_RENAME_POST:
        QELO_LOG(QELO_LOG_DEBUG,
                 "[RTSEVT] %s(%s): syscall_rc=%d, opTime=%llu, target=%s, old_target=%s, proc_img_path=%s",
                 event_id == QELO_EVENT_DISPATCHER_FILE_RENAME_PRE ? "RENAME_PRE" : "RENAME_POST", async,
                 (int)r->syscall_rc, (ull)r->timestamp_ns, target, r->path_old ? r->path_old : "", image);
        return;
    // Chown prints both the file's owner ids and the ids passed to the system call.
    case QELO_EVENT_DISPATCHER_FILE_CHOWN_PRE:
    case QELO_EVENT_DISPATCHER_FILE_CHOWN_POST:
        QELO_LOG(QELO_LOG_DEBUG,
                 "[RTSEVT] %s(%s): syscall_rc=%d, opTime=%llu, uid=%u, gid=%u, syscall_uid=%u, syscall_gid=%u, "
                 "target=%s, proc_img_path=%s",
                 event_id == QELO_EVENT_DISPATCHER_FILE_CHOWN_PRE ? "CHOWN_PRE" : "CHOWN_POST", async,
                 (int)r->syscall_rc, (ull)r->timestamp_ns, r->owner_uid, r->owner_gid, r->syscall_uid, r->syscall_gid,
                 target, image);
        return;
    // Chmod prints the file mode and the system call's mode.
    case QELO_EVENT_DISPATCHER_FILE_CHMOD_PRE:
    case QELO_EVENT_DISPATCHER_FILE_CHMOD_POST:
        QELO_LOG(QELO_LOG_DEBUG, "[RTSEVT] %s(%s): syscall_rc=%d, file_mode=0x%o, syscall_mode=0x%o, target=%s, "
                                 "proc_img_path=%s",
                 event_id == QELO_EVENT_DISPATCHER_FILE_CHMOD_PRE ? "CHMOD_PRE" : "CHMOD_POST", async,
                 (int)r->syscall_rc, r->mode, r->syscall_mode, target, image);
        return;
    default:
        return;  // 0x119014 and 0x11901b are not dumped
    }
    // Open and close events share this line; it is the only one that prints the process pid.
    QELO_LOG(QELO_LOG_DEBUG,
             "[RTSEVT] %s(%s): option=0x%.08x, mode=0x%o, time(a=%llu/c=%llu/m=%llu/op=%llu/proc_c=%llu), "
             "id(u=%u/g=%u), pid=%u, proc_execid=%llu, syscall_rc=%d, target_size=%llu, target=%s, proc_img_path=%s",
             open_close, async, r->option, r->mode, (ull)r->atime_ns, (ull)r->ctime_ns, (ull)r->mtime_ns,
             (ull)r->timestamp_ns, (ull)r->process_create_time, r->owner_uid, r->owner_gid, (unsigned)r->process_pid,
             (ull)r->process_exec_id, (int)r->syscall_rc, (ull)r->size, target, image);
}

}  // extern "C"
