// The event handlers of the module besides the scan road and the configuration events: VM removal,
// quarantine requests, top-N and metrics reports, configuration queries, the on-demand scan filter and the
// scan contexts handed to the metadata module.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qelo_event_dispatch.h"
#include "qelo_event_id.h"
#include "qelo_log.h"
#include "quarantine.h"
#include "scanctrl_am_engine.h"
#include "scanctrl_am_engine_internal.h"
#include "scanctrl_scan_road.h"
#include "scanctrl_topn.h"

namespace {

// A 4-byte answer; NULL and size 0 when it cannot be allocated.
void AnswerInt(int32_t value, void **result, size_t *result_size)
{
    // A caller with no place for the answer gets none; the value is dropped.
    if (result == NULL || result_size == NULL)
        return;
    // The answer is a calloc'ed block that whoever takes *result owns. Any earlier *result is
    // overwritten, not freed.
    int32_t *v = static_cast<int32_t *>(calloc(1, sizeof(int32_t)));
    *result = v;
    *result_size = v != NULL ? sizeof(int32_t) : 0;
    if (v != NULL)
        *v = value;
}

// The VM query record: the VM id then the 32-bit profile type.
struct VmQuery {
    char vm_id[QELO_VM_ID_SIZE];
    int32_t profile_type;
};
// The payload is read through this layout, so it must stay 52 bytes: 48 id bytes and a 4-byte
// profile type, with no padding.
static_assert(sizeof(VmQuery) == 52, "VM query record");

// A count and an array of copies of a NULL-terminated list; false when memory ran out.
bool CopyList(char **const from, uint32_t *count, char ***to)
{
    *count = 0;
    *to = NULL;
    // No list and an empty list both give count 0 and a NULL array, and both count as success.
    if (from == NULL)
        return true;
    uint32_t n = 0;
    while (from[n] != NULL)
        n++;
    if (n == 0)
        return true;
    // The array is stored and counted before the copies are made. If a strdup fails part way,
    // every copy made so far is still reachable through *to, and the rest are NULL from calloc.
    char **arr = static_cast<char **>(calloc(n, sizeof(char *)));
    if (arr == NULL)
        return false;
    *to = arr;
    *count = n;
    for (uint32_t i = 0; i < n; i++) {
        arr[i] = strdup(from[i]);
        if (arr[i] == NULL)
            return false;
    }
    return true;
}

// Opens the report file for writing. The path comes from the agent's request: a link, a FIFO or a
// device is refused, so the report can only ever create or replace a regular file.
FILE *OpenReport(const char *path)
{
    // O_NOFOLLOW fails on a final symbolic link. O_NONBLOCK keeps the open from waiting on a FIFO
    // that has no reader. O_TRUNC empties an existing file. Mode 0600 applies only when the file
    // is created.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        QELO_LOG(QELO_LOG_ERR, "[SCAN] cannot open top-N report file %s: %s", path, strerror(errno));
        return NULL;
    }
    struct stat st;
    // fstat checks the object actually opened through the descriptor, not the path a second time,
    // so the target cannot be swapped between the open and the check.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        QELO_LOG(QELO_LOG_ERR, "[SCAN] top-N report file %s is not a regular file", path);
        close(fd);
        return NULL;
    }
    // On success the FILE takes over fd and fclose closes it; on failure the descriptor is closed
    // here.
    FILE *f = fdopen(fd, "w");
    if (f == NULL)
        close(fd);
    return f;
}

}  // namespace

extern "C" {

int scanctrl_qelo_module_handle_delete_vm_config_event(sctrl_manager_t *m, qelo_event *event)
{
    // The payload is the VM id text. A NULL id skips the search and is logged as not found.
    const char *id = static_cast<const char *>(event->payload);
    if (m->m_pvm_manager == NULL) {
        SCAN_LOG(QELO_LOG_ERR, "NULL == sctrl_M->m_pvm_manager");
        SCAN_LOG(QELO_LOG_ERR, "scanctrl_qelo_module_handle_delete_vm_config_event");
        return 0;
    }
    // Ids are compared ignoring case up to the id size, the same rule as scanctrl_am_vm_equal.
    // Only the first matching record is removed.
    for (GList *l = id ? m->m_pvm_manager->m_vmlist : NULL; l != NULL; l = l->next) {
        scanctrl_am_vm_t *vm = static_cast<scanctrl_am_vm_t *>(l->data);
        if (g_ascii_strncasecmp(vm->vm_id, id, QELO_VM_ID_SIZE) != 0)
            continue;
        QELO_LOG(QELO_LOG_DEBUG, "[SCAN] %s[%s]", "vm found, and delete", vm->vm_id);
        // The link is unlinked before the record is deleted, so the list never holds a freed
        // record. l is not used afterwards.
        m->m_pvm_manager->m_vmlist = g_list_delete_link(m->m_pvm_manager->m_vmlist, l);
        scanctrl_am_vm_delete(vm);
        // Every path answers 0, whether or not the VM was found.
        return 0;
    }
    QELO_LOG(QELO_LOG_ERR, "[SCAN] %s[%s]", "vm not found ", id ? id : "NULL");
    SCAN_LOG(QELO_LOG_ERR, "scanctrl_qelo_module_handle_delete_vm_config_event");
    return 0;
}

int scanctrl_qelo_module_handle_quarantine_file_restore_event(sctrl_manager_t *m, qelo_event *event, void **result,
                                                              size_t *result_size)
{
    const char *qid = static_cast<const char *>(event->payload);
    // -1 stays the answer when the module has no VM manager or the payload is NULL; otherwise
    // restore_file's result is passed on.
    int32_t value = -1;
    if (m->m_pvm_manager == NULL) {
        SCAN_LOG(QELO_LOG_ERR, "NULL == sctrl_M->m_pvm_manager");
        SCAN_LOG(QELO_LOG_ERR, "scanctrl_qelo_module_handle_quarantine_file_restore_event");
    } else if (qid == NULL) {
        SCAN_LOG(QELO_LOG_ERR, "NULL == qid");
        SCAN_LOG(QELO_LOG_ERR, "scanctrl_qelo_module_handle_quarantine_file_restore_event");
    } else {
        value = restore_file(qid);
    }
    AnswerInt(value, result, result_size);
    return 0;
}

int scanctrl_qelo_module_handle_quarantine_file_delete_event(sctrl_manager_t *m, qelo_event *event, void **result,
                                                             size_t *result_size)
{
    const char *path = static_cast<const char *>(event->payload);
    // The same answer rule as the restore handler applies, using delete_file's result.
    int32_t value = -1;
    if (m->m_pvm_manager == NULL) {
        SCAN_LOG(QELO_LOG_ERR, "NULL == sctrl_M->m_pvm_manager");
        SCAN_LOG(QELO_LOG_ERR, "scanctrl_qelo_module_handle_quarantine_file_delete_event");
    } else if (path == NULL) {
        SCAN_LOG(QELO_LOG_ERR, "NULL == file_path");
        SCAN_LOG(QELO_LOG_ERR, "scanctrl_qelo_module_handle_quarantine_file_delete_event");
    } else {
        value = delete_file(path);
    }
    AnswerInt(value, result, result_size);
    return 0;
}

int sctrl_handle_get_topn(qelo_event *event)
{
    // The payload is the report path. A missing path, or one that cannot be opened as a regular
    // file, ends with 0 and no report.
    const char *path = static_cast<const char *>(event->payload);
    if (path == NULL)
        return 0;
    FILE *f = OpenReport(path);
    if (f == NULL)
        return 0;
    topNScannedFiles.DumpTopNToFile(f, 10, "Scanned File");
    fclose(f);
    return 0;
}

int sctrl_handle_get_metrics(qelo_event *event)
{
    EventDispatchResult *block = static_cast<EventDispatchResult *>(event->result);
    // Anything other than a metrics dispatch result is answered with 15 and left untouched.
    if (!IsValidEventDispatchResult(block, QELO_DISPATCH_RESULT_TYPE_METRICS)) {
        QELO_LOG(QELO_LOG_ERR, "Invalide dispatch result pointer");
        return 15;
    }
    ScanCtrlBlockSections *s = &static_cast<EventDispatchResultMetrics *>(block->data)->scanctrl;
    // A block answered twice keeps only the newest texts.
    free(s->moltexMetrics);
    free(s->moltexTelemetry);
    free(s->topNScannedFiles);
    // The fields are reset to NULL so that no freed pointer is left in the block if the calls
    // below do not set them.
    s->moltexMetrics = s->moltexTelemetry = s->topNScannedFiles = NULL;
    sctrl_get_telemetry(&s->moltexScanFlag, &s->moltexDisableReason, &s->moltexTelemetryEnabled, &s->moltexMetrics,
                        &s->moltexTelemetry);
    QELO_LOG(QELO_LOG_DEBUG, "scanctrl_qelo_module_receive_event(): moltex ScanFlag: %d", (int)s->moltexScanFlag);
    QELO_LOG(QELO_LOG_DEBUG, "scanctrl_qelo_module_receive_event(): moltex DisableReason: %d",
             (int)s->moltexDisableReason);
    QELO_LOG(QELO_LOG_DEBUG, "scanctrl_qelo_module_receive_event(): moltex TelemetryEnabled: %d",
             (int)s->moltexTelemetryEnabled);
    QELO_LOG(QELO_LOG_DEBUG, "scanctrl_qelo_module_receive_event(): moltex metrics: %s",
             s->moltexMetrics ? s->moltexMetrics : "");
    QELO_LOG(QELO_LOG_DEBUG, "scanctrl_qelo_module_receive_event(): moltex telemetry: %s",
             s->moltexTelemetry ? s->moltexTelemetry : "");
    topNScannedFiles.GetTopNMetrics(&s->topNScannedFiles, 10, true);

    qelo_pattern_version *list = NULL;
    // The pattern versions come from the scan engine through a synchronous event. The list is
    // detached from the event's result before the release, and it is freed on its own at the end
    // with qelo_event_free_patterns_version.
    qelo_event *ask = qelo_event_alloc(0);
    // If no event can be allocated, the list stays NULL and hxcprVer ends up empty.
    if (ask == NULL) {
        QELO_LOG(QELO_LOG_CRIT, "qelo_event_alloc() failed");
    } else {
        ask->destination = QELO_EVENT_SCANENGINE;
        ask->source = QELO_EVENT_SCANENGINE;
        ask->event_id = QELO_EVENT_SCANENGINE_GET_PATTERNS_VER;
        send_qelo_event_sync(ask);
        list = static_cast<qelo_pattern_version *>(ask->result);
        ask->result = NULL;
        ask->result_size = 0;
        qelo_event_release(ask);
    }
    // hxcprVer is emptied first, so it stays an empty string when no pattern matches.
    memset(s->hxcprVer, 0, sizeof s->hxcprVer);
    for (qelo_pattern_version *p = list; p != NULL; p = p->next) {
        // Entries are matched on their first 19 characters. When several match, the last one
        // written wins.
        if (strncmp(p->name, "MOLTE Hxcpr Pattern", 19) != 0)
            continue;
        // For example, major 1, middle 5 and last 3 give "1" + "005" + "03" = "100503". The text
        // is cut to fit the field.
        snprintf(s->hxcprVer, sizeof s->hxcprVer, "%ld%03d%02d", (long)p->major, (int)p->middle, (int)p->last);
        QELO_LOG(QELO_LOG_DEBUG, "scanctrl_qelo_module_receive_event(): molte hxcpr ptn version: %s", s->hxcprVer);
    }
    qelo_event_free_patterns_version(list);
    return 0;
}

// Only the argument is checked: NULL gives -1, and anything else logs that the call is not
// supported and gives 0.
int sctrl_process_suspicious_event(qelo_scan_result *result)
{
    QELO_LOG(QELO_LOG_DEBUG, "[SCANCTRL] Entering sctrl_process_suspicious_event");
    if (result == NULL) {
        QELO_LOG(QELO_LOG_ERR, "[SCANCTRL] Invalid input: sresult is NULL");
        return -1;
    }
    QELO_LOG(QELO_LOG_WARNING, "[SCANCTRL] Function not supported on this platform");
    QELO_LOG(QELO_LOG_DEBUG, "[SCANCTRL] Exiting sctrl_process_suspicious_event");
    return 0;
}

int sctrl_handle_query_vm_config(sctrl_obj_t *obj, qelo_event *event, void **result, size_t *result_size)
{
    // The payload is a VmQuery. -2 answers a NULL payload, or an id and profile that have no
    // configuration info.
    const VmQuery *q = static_cast<const VmQuery *>(event->payload);
    int32_t value = -2;
    scanctrl_am_config_info_t *info =
        q != NULL ? sctrl_am_get_config_info_by_uuid(obj, q->vm_id, (uint32_t)q->profile_type) : NULL;
    if (info != NULL) {
        // The info's reference is dropped as soon as the config id has been read.
        value = info->am_config->config_id;
        am_config_info_ref_dec(info);
    }
    AnswerInt(value, result, result_size);
    return 0;
}

int scanctrl_qelo_module_handle_get_dup_ms_config(sctrl_obj_t *obj, qelo_event *event)
{
    const VmQuery *q = static_cast<const VmQuery *>(event->payload);
    scanctrl_am_config_info_t *info =
        q != NULL ? sctrl_am_get_config_info_by_uuid(obj, q->vm_id, (uint32_t)q->profile_type) : NULL;
    if (info == NULL)
        return -2;
    // The copy is made while the reference still pins the info, and only then is the reference
    // dropped.
    qelo_am_config *copy = qelo_am_config_copy(info->am_config);
    am_config_info_ref_dec(info);
    // -2 is returned for a missing info and for a failed copy alike; the event's result is
    // untouched in both cases.
    if (copy == NULL) {
        SCAN_LOG(QELO_LOG_ERR, "qelo_am_config_t_copy() ERROR.");
        return -2;
    }
    // An earlier result is released with its own destructor if it has one, otherwise with free, so
    // it does not leak when the copy replaces it.
    if (event->result != NULL && event->result_destructor != NULL)
        event->result_destructor(event->result);
    else
        free(event->result);
    event->result = copy;
    event->result_size = sizeof(*copy);
    event->result_destructor = reinterpret_cast<qelo_event_destructor_fn>(qelo_event_free_am_config);
    return 0;
}

void rtscan_filter_delete(qelo_rtscan_filter *filter) { qelo_event_free_rtscan_filter(filter); }

qelo_rtscan_filter *generate_rtscan_filter(const scanctrl_am_config_info_t *info)
{
    if (info == NULL)
        return NULL;
    // calloc leaves every count at 0 and every list NULL, so fields not yet filled hold 0 or NULL
    // when the filter is freed on failure.
    qelo_rtscan_filter *f = static_cast<qelo_rtscan_filter *>(calloc(1, sizeof(qelo_rtscan_filter)));
    if (f == NULL)
        return NULL;
    // The && chain stops at the first failed copy. The lists already copied, and the partial one,
    // stay in the filter and are released with it by rtscan_filter_delete.
    bool ok = CopyList(info->extlist_Process_array, &f->nr_include_ext, &f->include_exts) &&
              CopyList(info->scan_dir_array, &f->nr_include_dir, &f->include_dirs) &&
              CopyList(info->extlist_ProcessExclude_array, &f->nr_exclude_ext, &f->exclude_exts) &&
              CopyList(info->exception_dir_array, &f->nr_exclude_dir, &f->exclude_dirs) &&
              CopyList(info->exception_proc_array, &f->nr_exclude_proc, &f->exclude_procs);
    if (!ok) {
        rtscan_filter_delete(f);
        return NULL;
    }
    // The flag is inverted: scan_network_dir 0 gives 1, and any other value gives 0.
    f->cfg_not_scan_network_directory = info->am_config->scan_network_dir == 0 ? 1 : 0;
    return f;
}

int sctrl_handle_start_ods(sctrl_obj_t *obj, qelo_event *event)
{
    const qelo_event_ods_cmd *cmd = static_cast<const qelo_event_ods_cmd *>(event->payload);
    if (cmd == NULL)
        return 0;
    // The info's reference is dropped as soon as the filter is built. If the build fails, or the
    // event already has a result, no filter is set and any built filter is freed.
    scanctrl_am_config_info_t *info = sctrl_am_get_config_info_by_uuid(obj, cmd->uuid, (uint32_t)cmd->profile_type);
    if (info == NULL)
        return 0;
    qelo_rtscan_filter *filter = generate_rtscan_filter(info);
    am_config_info_ref_dec(info);
    if (filter == NULL || event->result != NULL) {
        rtscan_filter_delete(filter);
        return 0;
    }
    event->result = filter;
    event->result_size = sizeof(*filter);
    event->result_destructor = reinterpret_cast<qelo_event_destructor_fn>(qelo_event_free_rtscan_filter);
    return 0;
}

int sctrl_handle_clone_kxc(sctrl_obj_t *obj, qelo_event *event)
{
    const char *id = static_cast<const char *>(event->payload);
    // Only the event's pointer is cleared; id keeps it for the lookup below.
    event->payload = NULL;  // the sender owns the text
    scanctrl_am_config_info_t *info =
        id != NULL ? sctrl_am_get_config_info_by_uuid(obj, id, QELO_PROFILE_TYPE_REALTIME) : NULL;
    if (info == NULL) {
        QELO_LOG(QELO_LOG_ERR, "[scanctrl_qelo_module_receive_event] Failed to get AM config info for UUID: %s",
                 id ? id : "NULL");
        // 16 is returned when the payload is NULL or no real-time configuration info matches the
        // id.
        return 16;
    }
    // The clone has its own settings and holds the patterns itself, so the info need not stay pinned for
    // the clone's life; keeping the reference would pin an info and its engine for every file-type query.
    int rc = event->result != NULL ? am_engine_clone_kxc(static_cast<KxC *>(event->result), info->engine) : 14;
    // The reference is dropped on both paths. The answer is 14 when the event has no result to
    // clone into, otherwise the clone's return code.
    am_config_info_ref_dec(info);
    return rc;
}

}  // extern "C"
