// The scan road: request -> result -> configuration checks -> engine -> verdict and report.
#include "scanctrl_scan_road.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <cjson/cJSON.h>

#include "metainvUtil.h"
#include "qelo_event_dispatch.h"
#include "qelo_event_id.h"
#include "qelo_log.h"
#include "qelo_sorel.h"
#include "qelo_util.h"
#include "scanctrl_am_engine.h"
#include "scanctrl_am_engine_internal.h"
#include "scanctrl_am_engine_scan.h"
#include "scanctrl_hash_values.h"
#include "scanctrl_settings.h"
#include "scanctrl_topn.h"

namespace {

// Gives an empty text in place of a null one, so the logs and the top-N key never receive a null
// pointer.
const char *Text(const char *s) { return s ? s : ""; }

// A copy of an optional text; false only when a present text could not be copied.
bool CopyText(char **to, const char *from)
{
    *to = NULL;
    // A missing source is not an error: the target stays null and the copy counts as done. Only a
    // failed strdup of a present text returns false.
    if (from == NULL)
        return true;
    *to = strdup(from);
    return *to != NULL;
}

// Fills a fresh result from the request; the request's attached block moves over. False when memory ran
// out (the result then holds what was copied and is freed by the caller).
bool FillResult(qelo_scan_result *r, qelo_scan_request *q)
{
    // The whole id buffer is copied, then the last byte is forced to a terminator. An id that
    // fills all QELO_VM_ID_SIZE bytes therefore loses its last byte but still ends as a string.
    memcpy(r->vm_id, q->vm_id, QELO_VM_ID_SIZE);
    r->vm_id[QELO_VM_ID_SIZE - 1] = '\0';
    r->profile_type = q->profile_type;
    r->scan_type = q->scan_type;
    r->file_event_type = q->file_event_type;
    r->request_word = q->request_word;
    r->fs_kind = q->fs_kind;
    r->dos_volume_known = q->dos_volume_known;
    r->request_byte = q->request_byte;
    r->dos_path_offset = q->dos_path_offset;
    r->scan_id = (uint32_t)q->scan_id;
    r->get_dos_volume = q->get_dos_volume;
    // Bit 0 of the options is set on every result, whatever the request carried.
    r->scan_options = q->option | 1u;
    r->file_size = q->size;
    r->scan_large_file = q->scan_large_file;
    r->process_pid = q->process_pid;
    r->process_word = q->process_word;
    r->process_create_time = q->process_create_time;
    r->process_exec_id = q->process_exec_id;
    // The attached block changes hands. The request's pointer is cleared so that only the result
    // refers to it from here on.
    r->attached = q->attached;
    q->attached = NULL;
    r->owner_uid = q->owner_uid;
    r->owner_gid = q->owner_gid;
    r->mode = q->mode;
    r->atime_ns = q->atime_ns;
    r->mtime_ns = q->mtime_ns;
    r->ctime_ns = q->ctime_ns;
    r->syscall_rc = q->syscall_rc;
    r->syscall_mode = q->syscall_mode;
    r->syscall_uid = q->syscall_uid;
    r->syscall_gid = q->syscall_gid;
    r->timestamp_ns = q->timestamp_ns;
    r->rt_flags = q->rt_flags;
    r->event_id = q->event_id;
    // Fixed starting values for the detection fields, set the same way for every request.
    r->rule_detection_level = -100;
    r->detection_word = 2;
    r->prevention_level = 1;
    // The caller's own text (not a rename's old path) is the second target: the quarantine takes the file
    // from it when it is set.
    return CopyText(&r->target, q->path) && CopyText(&r->target_aux, q->path_aux) &&
           CopyText(&r->process_image_path, q->process_image_path) && CopyText(&r->extra_info, q->extra_text);
}

// The configuration's action settings as the engine binding reads them from the result.
void CopyActions(qelo_scan_result *r, const qelo_am_config *c)
{
    // Each action is narrowed to a byte as the result stores it.
    r->active_action_enable = (uint8_t)c->active_action_enable;
    r->action_1st = (uint8_t)c->action_1st;
    r->action_2nd = (uint8_t)c->action_2nd;
    r->action_other = (uint8_t)c->action_other;
    r->action_generic = (uint8_t)c->action_generic;
    // The array copies are sized by the result's arrays, so those arrays decide how many bytes
    // move from the configuration.
    memcpy(r->action_by_type_1st, c->action_by_type_1st, sizeof r->action_by_type_1st);
    memcpy(r->action_by_type_2nd, c->action_by_type_2nd, sizeof r->action_by_type_2nd);
    r->soSubmissionEnabled = c->soSubmissionEnabled;
    memcpy(r->action_pirk_level, c->action_pirk_level, sizeof r->action_pirk_level);
    memcpy(r->action_pirk_level_2nd, c->action_pirk_level_2nd, sizeof r->action_pirk_level_2nd);
    r->overwrite_cdf_act = c->overwrite_cdf_act;
    r->overwrite_udf_act = c->overwrite_udf_act;
}

// The version texts of a result that names detections.
void AddVersions(qelo_scan_result *r, scanctrl_am_engine_t *engine)
{
    // The engine type is set and logged even when no engine is given. Only the version texts
    // depend on the engine.
    r->engine_type = 0x48000227;
    QELO_LOG(QELO_LOG_INFO, "[SCAN/%X] AuEngineType: %d", r->scan_id, r->engine_type);
    if (engine == NULL)
        return;
    uint32_t v = 0;
    // Which pattern is queried follows the result's sorel flag. A negative return is logged and
    // leaves pattern_version untouched.
    int rc = KxGetPatternProperty(engine->m_kxc, KxPP_QUERY_VERSION, r->sorel_enabled ? "sorel$oth." : "zkr$wmn.", &v);
    if (rc < 0) {
        QELO_LOG(QELO_LOG_ERR, "[SCAN/%X] KxGetPatternProperty() failed =0X%X", r->scan_id, (unsigned)rc);
    } else {
        // The packed number is split into three fields. For example, v = 1234567 gives 12, then
        // 12345 % 1000 = 345, then 67, so the text is "12.345.67".
        snprintf(r->pattern_version, sizeof r->pattern_version, "%ld.%03d.%02d", (long)(v / 100000),
                 (int)(v / 100 % 1000), (int)(v % 100));
        if (r->sorel_enabled)
            QELO_LOG(QELO_LOG_INFO, "[SCAN/%X] Sorel Pattern Version: %s", r->scan_id, r->pattern_version);
        else
            QELO_LOG(QELO_LOG_INFO, "[SCAN/%X] MOLTE Pattern Version: %s", r->scan_id, r->pattern_version);
    }
    // The engine version is fetched on its own, so a failed pattern query does not stop it and a
    // failed version call leaves engine_version untouched.
    KxVersion ver;
    if (KxGetVersion(&ver) != 0) {
        QELO_LOG(QELO_LOG_ERR, "[SCAN/%X] sctrl_scan_callback(): KxGetVersion() failed.", r->scan_id);
    } else {
        snprintf(r->engine_version, sizeof r->engine_version, "%u.%u.%u.%u", ver.major, ver.minor, ver.revision,
                 ver.build);
        QELO_LOG(QELO_LOG_INFO, "[SCAN/%X] MOLTE Version: %s", r->scan_id, r->engine_version);
    }
}

// The result's size; asks the plug-in when the request did not know it. 0 when it stays unknown.
uint64_t FileSize(qelo_ioplugin *io, qelo_scan_result *r, int32_t config_id)
{
    // A size the request already knew, a command-line configuration or a missing plug-in all
    // return the stored size as it is, which may be 0.
    if (r->file_size != 0 || config_id == SCTRL_CONFIG_ID_COMMAND_LINE || io == NULL)
        return r->file_size;
    uint64_t size = 0;
    int rc;
    const char *how;
    // The 64-bit size call is preferred. The 32-bit one is the fallback, and its value is widened
    // through int64_t.
    if (io->cf_GetSizeEx != NULL) {
        how = "GetSizeEx";
        rc = io->cf_GetSizeEx(io->priv, &size);
    } else if (io->cf_GetSize != NULL) {
        how = "No GetSizeEx function";
        int32_t small = 0;
        rc = io->cf_GetSize(io->priv, &small);
        size = (uint64_t)(int64_t)small;
    } else {
        // With no size callback at all, the size stays unknown and 0 is returned. The caller then
        // treats the file as skipped.
        return 0;
    }
    if (rc != 0) {
        QELO_LOG(QELO_LOG_ERR, "[SCAN/%X] [%s] %s (%d) error!", r->scan_id, Text(r->target), how, rc);
        return 0;
    }
    // The size is kept in the result so the later steps and the top-N entry see it without asking
    // the plug-in again.
    r->file_size = size;
    QELO_LOG(QELO_LOG_DEBUG, "[SCAN/%X] [%s], file size(%llu) ", r->scan_id, Text(r->target),
             (unsigned long long)size);
    return size;
}

// Step of the real-time filter: true when the file is to be scanned; else the kind is set.
bool RealTimeWanted(qelo_scan_result *r, const qelo_am_config *c)
{
    // scan_mode is read as two bits: bit 0 for reads and bit 1 for writes.
    const int on_read = c->scan_mode & 1, on_write = c->scan_mode & 2;
    bool wanted;
    switch (r->file_event_type) {
    // A dirty-open event is always scanned. The log only notes when the write bit is off.
    case QELO_FILE_EVENT_OPEN_DIRTY:
        QELO_LOG(QELO_LOG_INFO, "[SCAN/%X] RT scan : QELO_FILE_EVENT_OPEN_DIRTY", r->scan_id);
        if (!on_write)
            QELO_LOG(QELO_LOG_INFO, "[SCAN/%X] write mode - scanning on file dirty open event", r->scan_id);
        return true;
    // Event types 1 and 4 need the read bit and type 2 needs the write bit. Any other type is
    // scanned. For example, with scan_mode 2 and event 1, on_read is 0, so the result's kind
    // becomes SCTRL_KIND_EVENT_SKIPPED and false is returned.
    case 1:
    case 4:
        wanted = on_read != 0;
        break;
    case 2:
        wanted = on_write != 0;
        break;
    default:
        return true;
    }
    if (!wanted) {
        r->virus_found = SCTRL_KIND_EVENT_SKIPPED;
        QELO_LOG(QELO_LOG_INFO, "[SCAN/%X] scan target: ignored [%s][event_type=%d]", r->scan_id, Text(r->target),
                 (int)r->file_event_type);
    }
    return wanted;
}

// Records a scanned real-time file and its scan time in topNScannedFiles. Any exception is caught
// here so that none passes into the extern "C" callers.
void AddTopN(const qelo_scan_result *r, uint64_t elapsed_ns)
{
    QELOTopNScannedFilesValue value;
    try {
        value.file = Text(r->target);
    } catch (...) {
        return;
    }
    value.size = r->file_size;
    // Event type 2 counts as a close and 1 or 4 as an open. Any other type is logged and counted
    // as an open.
    switch (r->file_event_type) {
    case 2:
        value.closeCount = 1;
        break;
    case 1:
    case 4:
        value.openCount = 1;
        break;
    default:
        QELO_LOG(QELO_LOG_ERR, "Unsupported event type=%08x", (unsigned)r->file_event_type);
        value.openCount = 1;
        break;
    }
    try {
        // The entry is keyed by the target path, and the elapsed nanoseconds are converted to
        // microseconds.
        topNScannedFiles.AddCacheNode(value.file, value, QELOTopNScannedFilesValue::Dump, NULL,
                                      QELOTimeNsToUs(elapsed_ns));
    } catch (...) {
        // A cache that cannot take the entry only loses a statistic.
    }
}

// The verdict step of the dispatch result events; takes the result over.
void AnswerDispatch(qelo_event *event, qelo_scan_result *r)
{
    // event->result must be a scan-type dispatch block before its data is touched. If it is not,
    // the dispatcher gets no verdict and the result still goes out as a result event.
    EventDispatchResult *block = static_cast<EventDispatchResult *>(event->result);
    if (!IsValidEventDispatchResult(block, QELO_DISPATCH_RESULT_TYPE_SCAN)) {
        QELO_LOG(QELO_LOG_ERR, "Invalid EventDispatchResult, file=%s", Text(r->target));
        sctrl_send_scan_result_event(r);
        return;
    }
    EventDispatchScanResult *data = static_cast<EventDispatchScanResult *>(block->data);
    data->scan_rc = r->virus_found;
    // The CPU limit is passed back read as a signed byte.
    data->cpu_limit = (int32_t)(int8_t)r->cpu_limit;
    data->molte_scanned = r->engine_run;
    // The verdict starts at 1 and scanctrl_determine_send_dispatch_result changes it only for some
    // kinds. Afterwards the result is either sent or freed, so the caller no longer owns it.
    uint32_t verdict = 1;
    scanctrl_determine_send_dispatch_result(r, &verdict);
    block->action = verdict;
    QELO_LOG(QELO_LOG_DEBUG, "[SCTRL] Send dispatch result: action=%d, scan_rc=%d, cpu_limit=%d, target=%s",
             (int)verdict, r->virus_found, data->cpu_limit, Text(r->target));
    if (r->send_result)
        sctrl_send_scan_result_event(r);
    else
        qelo_event_free_scan_result(r);
}

// Hands the result to the event, whose result destructor then frees it.
void AttachResult(qelo_event *event, qelo_scan_result *r)
{
    // A sender that put something of its own there keeps it; the result then has nowhere to go.
    if (event->result != NULL) {
        qelo_event_free_scan_result(r);
        return;
    }
    event->result = r;
    event->result_size = sizeof(*r);
    event->result_destructor = reinterpret_cast<qelo_event_destructor_fn>(qelo_event_free_scan_result);
}

// The release of a request's own configuration while the result holds it.
void ReleaseOwnConfig(void *info) { am_config_info_ref_dec(static_cast<scanctrl_am_config_info_t *>(info)); }

// These five ids are the ones answered through AnswerDispatch in sctrl_handle_scan_event.
bool IsDispatchScan(uint32_t id)
{
    return id == QELO_EVENT_DISPATCHER_FILE_MS || id == QELO_EVENT_DISPATCHER_FILE_OPEN_PRE ||
           id == QELO_EVENT_DISPATCHER_FILE_CLOSE_POST || id == QELO_EVENT_SCANENGINE_SCAN_REQUEST_C ||
           id == QELO_EVENT_SCANENGINE_SCAN_REQUEST_D;
}

}  // namespace

extern "C" {

// Covers every id that sctrl_handle_scan_event routes. QELO_EVENT_COMMON_SCAN_ASYNC is the one
// whose result is only freed there.
int sctrl_is_scan_event(uint32_t id)
{
    return IsDispatchScan(id) || id == QELO_EVENT_COMMON_SCAN_SYNC || id == QELO_EVENT_COMMON_SCAN_ASYNC ||
           id == QELO_EVENT_SCANENGINE_SCAN_REQUEST_10;
}

// Returns 12 when there is no request or memory runs out, and 0 when the scan is skipped.
// Otherwise it returns sctrl_do_scan's code. The result is always handed off or freed before the
// return.
int sctrl_handle_scan_event(sctrl_manager_t *m, sctrl_obj_t *obj, qelo_event *event)
{
    QELO_LOG(QELO_LOG_DEBUG, "[SCAN]>>Receive Event: QELO_EVENT_COMMON_SCAN_SYNC (event->type=0x%.08x)",
             (unsigned)event->event_id);
    qelo_scan_request *q = static_cast<qelo_scan_request *>(event->payload);
    if (q == NULL) {
        SCAN_LOG(QELO_LOG_ERR, "Couldn't load scan request.");
        return 12;
    }
    // While the module is stopping, the request gets 0 and no result is attached.
    if (sctrl_is_going_to_stop) {
        QELO_LOG(QELO_LOG_INFO, "Skip scanning sctrl_is_going_to_stop=%d, target=%s", (int)sctrl_is_going_to_stop,
                 Text(q->path));
        return 0;
    }
    // A request with option bit 0x1000 is skipped without a result; the log names it an async file
    // event.
    if (q->option & 0x1000u) {
        QELO_LOG(QELO_LOG_DEBUG, "Skip scanning for async file event, target=%s", Text(q->path));
        return 0;
    }
    qelo_scan_result *r = qelo_event_new_scan_result();
    // One exit covers both a failed allocation and a partly filled result.
    if (r == NULL || !FillResult(r, q)) {
        qelo_event_free_scan_result(r);
        SCAN_LOG(QELO_LOG_ERR, "malloc() failed.");
        return 12;
    }
    // This flag chooses which pattern AddVersions queries for the version text.
    r->sorel_enabled = m->m_sorel_enable != 0;

    scanctrl_am_config_info_t *own = NULL;
    // The request's own configuration is registered with the config manager under sctrl_mutex, and
    // a reference is taken so it stays alive through the scan. Putting it in payload lets
    // sctrl_do_scan use it instead of looking the configuration up by VM.
    if (q->own_config != NULL) {
        pthread_mutex_lock(&sctrl_mutex);
        own = scanctrl_am_config_add(m->m_pconfig_manager, q->own_config);
        if (own != NULL)
            am_config_info_ref_inc(own);
        pthread_mutex_unlock(&sctrl_mutex);
        r->payload = own;
        r->payload_free = ReleaseOwnConfig;
    }
    am_time_info *timing = NULL;
    if (sctrl_audit_performance) {
        timing = am_time_info_new();
        r->time_info = timing;
        if (timing && timing->timer)
            g_timer_start(timing->timer);
    }

    // The timestamps feed only the top-N entry. A clock that steps backwards gives an elapsed time
    // of 0 rather than a wrapped value.
    uint64_t t0 = QELOTimeGetTimeStampNS();
    int rc = sctrl_do_scan(q->ioplugin, obj, q, r);
    uint64_t t1 = QELOTimeGetTimeStampNS();

    // The reference is dropped and payload is cleared together. Freeing the result later must not
    // run ReleaseOwnConfig a second time.
    if (own != NULL) {
        am_config_info_ref_dec(own);
        r->payload = NULL;
        r->payload_free = NULL;
    }
    // An error code of -66 is reported to the Sorel client as a failed query, but only when both
    // the ops table and the client exist.
    if (r->error_code == -66) {
        SCAN_LOG(QELO_LOG_ERR, "Sorel Query error, report to qelo Sorel module.");
        if (m->m_psorel_ops != NULL && m->m_sorel_client != NULL)
            m->m_psorel_ops->freeback_query_fail(static_cast<qelo_sorel_ctx *>(m->m_sorel_client), 1);
    }
    if (timing != NULL) {
        if (timing->timer) {
            g_timer_stop(timing->timer);
            timing->total = g_timer_elapsed(timing->timer, NULL);
        }
        am_time_info_show(r->scan_id, timing, r->target);
        am_time_info_delete(timing);
        r->time_info = NULL;
    }
    // Only real-time scans that reached the engine feed the top-N statistics.
    if (r->profile_type == QELO_PROFILE_TYPE_REALTIME && r->engine_run)
        AddTopN(r, t1 >= t0 ? t1 - t0 : 0);

    // Each branch takes the result over and r is not used afterwards. Dispatch ids get a verdict
    // block. Request 10 has its verdict and send_result computed before the result is attached. A
    // sync scan is attached as is. Anything else, such as the async id, is freed.
    const uint32_t id = event->event_id;
    if (IsDispatchScan(id)) {
        AnswerDispatch(event, r);
    } else if (id == QELO_EVENT_SCANENGINE_SCAN_REQUEST_10) {
        uint32_t verdict = 1;
        scanctrl_determine_send_dispatch_result(r, &verdict);
        AttachResult(event, r);
    } else if (id == QELO_EVENT_COMMON_SCAN_SYNC) {
        AttachResult(event, r);
    } else {
        qelo_event_free_scan_result(r);
    }
    return rc;
}

// Returns the configuration with a reference taken, which the caller must drop with
// am_config_info_ref_dec. Only profile types 1 to 3 are accepted.
scanctrl_am_config_info_t *sctrl_am_get_config_info_by_uuid(sctrl_obj_t *obj, const char *vm_id,
                                                            uint32_t profile_type)
{
    if (obj == NULL) {
        SCAN_LOG(QELO_LOG_ERR, "sctrl_am_get_config_info_by_uuid(): sctrlObj is NULL.");
        return NULL;
    }
    if (profile_type < 1 || profile_type > 3) {
        QELO_LOG(QELO_LOG_ERR, "[SCAN] %s%u", "sctrl_am_get_config_info_by_uuid(): unknown profile type: ",
                 (unsigned)profile_type);
        return NULL;
    }
    int slot = 0;
    if (profile_type == QELO_PROFILE_TYPE_REALTIME) {
        // The library's clock, so that tests can pick the hour of the week.
        time_t now = (time_t)QELOTimeNsToSec(QELOTimeGetTimeStampNS());
        struct tm tm;
        memset(&tm, 0, sizeof tm);
        localtime_r(&now, &tm);
        // The real-time slot is the hour of the week. For example, tm_wday 2 at 14:00 gives 2 * 24
        // + 14 = 62. A slot out of range falls back to 0. The log shows the weekday and hour
        // counted from 1.
        slot = tm.tm_wday * 24 + tm.tm_hour;
        if (slot < 0 || slot >= QELO_VM_REALTIME_SLOTS)
            slot = 0;
        QELO_LOG(QELO_LOG_DEBUG, "[SCAN] %sweekday:%d, hour:%d", "sctrl_am_get_config_info_by_uuid()",
                 tm.tm_wday + 1, tm.tm_hour + 1);
    }
    // The id is copied into a zero-filled buffer of the full size, because the comparison below
    // always covers all QELO_VM_ID_SIZE bytes.
    char id[QELO_VM_ID_SIZE];
    memset(id, 0, sizeof id);
    if (vm_id != NULL)
        memcpy(id, vm_id, strnlen(vm_id, sizeof id));
    scanctrl_am_config_info_t *info = NULL;
    bool found = false;
    pthread_mutex_lock(&sctrl_mutex);
    sctrl_manager_t *m = obj->m_psctrl_manager;
    // The VM list is walked under sctrl_mutex. A missing manager or VM manager gives an empty
    // walk, which ends as not found.
    for (GList *l = m && m->m_pvm_manager ? m->m_pvm_manager->m_vmlist : NULL; l != NULL; l = l->next) {
        scanctrl_am_vm_t *vm = static_cast<scanctrl_am_vm_t *>(l->data);
        if (memcmp(vm->vm_id, id, QELO_VM_ID_SIZE) != 0)
            continue;
        found = true;
        // The reference is taken while the lock is still held. A found VM without a configuration
        // for that profile returns null without the not-found log.
        info = profile_type == QELO_PROFILE_TYPE_MANUAL      ? vm->manual_config
               : profile_type == QELO_PROFILE_TYPE_SCHEDULED ? vm->schedule_config
                                                             : vm->realtime_config[slot];
        if (info != NULL) {
            uint32_t ref = am_config_info_ref_inc(info);
            QELO_LOG(QELO_LOG_DEBUG, "[SCAN] Use config_id=%d ref=%d", info->am_config->config_id, (int)ref);
        } else {
            QELO_LOG(QELO_LOG_DEBUG, "[SCAN] Use config_id=NULL");
        }
        break;
    }
    pthread_mutex_unlock(&sctrl_mutex);
    if (!found)
        QELO_LOG(QELO_LOG_ERR, "[SCAN] %s(%.48s) can not found vm.", "ERROR sctrl_am_get_vm_by_uuid", id);
    return info;
}

// The request argument is unused. The configuration comes either from payload, with one extra
// reference, or from the VM lookup, which also returns it referenced. Every path after that drops
// exactly one reference.
int sctrl_do_scan(qelo_ioplugin *io, sctrl_obj_t *obj, const qelo_scan_request *request, qelo_scan_result *r)
{
    (void)request;
    if (obj == NULL) {
        SCAN_LOG(QELO_LOG_ERR, "sctrl_do_scan(): sctrlObj is NULL.");
        return 3;
    }
    scanctrl_am_config_info_t *info = static_cast<scanctrl_am_config_info_t *>(r->payload);
    if (info != NULL)
        am_config_info_ref_inc(info);
    else
        info = sctrl_am_get_config_info_by_uuid(obj, r->vm_id, r->profile_type);
    if (info == NULL) {
        if (r->profile_type != QELO_PROFILE_TYPE_REALTIME)
            SCAN_LOG(QELO_LOG_ERR, "sctrl_do_scan(): sctrl_am_get_config_info_by_uuid() return NULL.");
        // No configuration gives 12. The error is only logged for profiles other than real-time.
        return 12;
    }
    const qelo_am_config *c = info->am_config;
    // A CPU limit applies only to profiles other than real-time; real-time scans get 0.
    r->cpu_limit = r->profile_type == QELO_PROFILE_TYPE_REALTIME ? 0 : (uint8_t)c->cpu_limit;
    r->am_config_id = c->config_id;
    QELO_LOG(QELO_LOG_INFO, "[SCAN/%X] sctrl_do_scan  target:[%s] config(%d) profile(%d) event(%d) target_size(%llu)",
             r->scan_id, Text(r->target), c->config_id, (int)r->profile_type, (int)r->file_event_type,
             (unsigned long long)r->file_size);
    int rc = 0;
    // The do-while-false block lets each check break out to the shared reporting and reference
    // release below.
    do {
        if (r->profile_type == QELO_PROFILE_TYPE_REALTIME && !RealTimeWanted(r, c))
            break;
        // The size limit.
        bool limited = true;
        uint64_t limit = 0;
        const uint32_t mb = sctrl_get_max_file_scan_size();
        // Only the command-line configuration with scan_large_file set scans without a size limit.
        if (c->config_id == SCTRL_CONFIG_ID_COMMAND_LINE && r->scan_large_file) {
            limited = false;
            QELO_LOG(QELO_LOG_DEBUG, "[SCAN/%X] [%s] ODS by CommandLine Tool, sresult->is_scanLargeFile :%s",
                     r->scan_id, Text(r->target), "true");
        } else {
            // For example, mb = 100 gives 104857600 bytes. Any value outside 1 to 2047, such as 0
            // or 3000, gives 2147483647.
            limit = mb >= 1 && mb <= 2047 ? (uint64_t)mb * 1048576u : 2147483647u;
            QELO_LOG(QELO_LOG_DEBUG, "[SCAN/%X] [%s] max_mbytes:%d,max_file_scan_size_bytes:%llu", r->scan_id,
                     Text(r->target), (int)mb, (unsigned long long)limit);
        }
        // A size that stays unknown counts as 0 and the file is skipped.
        const uint64_t size = FileSize(io, r, c->config_id);
        if (size == 0) {
            r->virus_found = SCTRL_KIND_SKIPPED;
            QELO_LOG(QELO_LOG_INFO, "[SCAN/%X] [%s] target_size(%llu) skip MOLTE scan:", r->scan_id, Text(r->target),
                     (unsigned long long)size);
            break;
        }
        if (limited && size > limit) {
            r->virus_found = SCTRL_KIND_SKIPPED;
            QELO_LOG(QELO_LOG_DEBUG, "[SCAN/%X] [%s] isEnableLargeFileScan:%s, target_size(%llu) > (%llu) skip MOLTE scan:",
                     r->scan_id, Text(r->target), "false", (unsigned long long)size, (unsigned long long)limit);
            break;
        }
        QELO_LOG(QELO_LOG_INFO, "[SCAN/%X] [%s] target_size(%llu) do MOLTE scan:", r->scan_id, Text(r->target),
                 (unsigned long long)size);
        // Files with fs_kind 2 are skipped unless the configuration allows network directories.
        if (c->scan_network_dir == 0 && r->fs_kind == 2) {
            r->virus_found = SCTRL_KIND_SKIPPED;
            QELO_LOG(QELO_LOG_INFO, "[SCAN/%X] (Network Directory) skip MOLTE scan: [%s]", r->scan_id, Text(r->target));
            break;
        }
        // A nonzero exclusion result becomes the kind as it is. Kinds 5, 9, 10 and 11 get named
        // entries after the block.
        uint32_t excluded = file_in_exclude_table(io ? io->priv : NULL, info, r);
        if (excluded != 0) {
            r->virus_found = (int32_t)excluded;
            QELO_LOG(QELO_LOG_INFO, "[SCAN/%X] (Exclude table) skip MOLTE scan: [%s]", r->scan_id, Text(r->target));
            break;
        }
        QELO_LOG(QELO_LOG_INFO, "[SCAN/%X] do MOLTE scan: [%s]", r->scan_id, Text(r->target));
        // The actions and hash settings are copied only for files that reach the engine.
        CopyActions(r, c);
        SctrlHashSetConfig(c, &r->hash_config);
        QELO_LOG(QELO_LOG_INFO, "[SCAN/%X] active scan %d = %d", r->scan_id, (int)r->active_action_enable,
                 (int)c->active_action_enable);
        rc = am_engine_scanfile_local(io, info->engine, r->target, r);
    } while (false);

    // Kinds decided before the engine carry their own entries.
    static const struct {
        int kind;
        const char *name;
    } kNamed[] = {{5, "HX_EXCLUDED_EXTENSION"}, {9, "HX_BLOCKED_EXTENSION"}, {10, "HX_EXCLUDED_MIME_TYPE"},
                  {11, "HX_BLOCKED_MIME_TYPE"}};
    for (const auto &n : kNamed)
        if (r->virus_found == n.kind)
            sctrl_scan_add_virus_info(r, NULL, n.name, n.kind, 9);
    if (r->virus_found == SCTRL_KIND_SKIPPED) {
        sctrl_scan_add_error_info(r, NULL, -89);
        r->nr_scan_error = 1;
    }
    QELO_LOG(QELO_LOG_DEBUG,
             "sctrl_do_scan() handle add_virus_info() & add_error_info() here! -- virus_found:%d, error_code:%d, "
             "nr_virus:%d, nr_error:%d\n",
             r->virus_found, r->error_code, r->nr_virus, r->nr_error);
    // Version texts are added only when at least one detection entry was recorded.
    if (r->virus_info_head != NULL)
        AddVersions(r, info->engine);
    // The configuration id is read before the reference is dropped.
    const int id = c->config_id;
    uint32_t ref = am_config_info_ref_dec(info);
    QELO_LOG(QELO_LOG_DEBUG, "[SCAN/%X] <--sctrl_do_scan(%p, id:%d, ref:%d) return %d", r->scan_id, (void *)info, id,
             (int)ref, rc);
    return rc;
}

// Leaves the verdict as the caller set it unless a kind below changes it. send_result is reset and
// set only for a virus and for some unscannable files.
void scanctrl_determine_send_dispatch_result(qelo_scan_result *r, uint32_t *verdict)
{
    const int a1 = r->action_1st, a2 = r->action_2nd, e1 = r->act_1st_error_code;
    const char *vm = r->vm_id, *path = Text(r->target);
    const auto early = [](int a) { return a == 0 || a == 1 || a == 2 || a == 4; };
    r->send_result = 0;
    switch (r->virus_found) {
    case SCTRL_KIND_VIRUS:
        QELO_LOG(QELO_LOG_WARNING,
                 "[SCTRL] (%s, %s) virus found: %d, act_1st=%d, act_2nd=%d, act_1st_error_code=%d", vm, path,
                 r->virus_found, a1, a2, e1);
        // Examples: with a1 = 0, e1 = 5 and a2 = 25 the verdict is 1, and with a1 = 0 and e1 = 0
        // it is 3. With a1 = 3 and e1 = 0 it is 1, and with a1 = 3, e1 nonzero and a2 = 2 it is 3.
        if (early(a1))
            *verdict = (e1 != 0 && a2 == 25) ? 1 : 3;
        else if (a1 == 3)
            *verdict = e1 == 0 ? 1 : (early(a2) ? 3 : 1);
        else
            *verdict = 1;
        r->send_result = 1;
        break;
    case SCTRL_KIND_UNSCANNABLE:
        QELO_LOG(QELO_LOG_NOTICE, "[SCTRL] (%s, %s) unscanable: %d", vm, path, r->virus_found);
        // An unscannable file changes the verdict and is sent only when the first action is 0 or
        // 2.
        if (a1 == 0 || a1 == 2) {
            *verdict = 3;
            r->send_result = 1;
        }
        break;
    case SCTRL_KIND_UNKNOWN:
        QELO_LOG(QELO_LOG_INFO, "[SCTRL] (%s, %s) unknown: %d", vm, path, r->virus_found);
        *verdict = 2;
        break;
    case SCTRL_KIND_FAILED:
        QELO_LOG(QELO_LOG_WARNING, "[SCTRL]  (%s, %s) failed: %d", vm, path, r->virus_found);
        *verdict = 2;
        break;
    case 5:
        QELO_LOG(QELO_LOG_INFO, "[SCTRL] (%s, %s) extension excluded: %d", vm, path, r->virus_found);
        break;
    case 6:
        QELO_LOG(QELO_LOG_INFO, "[SCTRL] (%s, %s) directory excluded: %d", vm, path, r->virus_found);
        break;
    case 7:
        QELO_LOG(QELO_LOG_INFO, "[SCTRL] (%s, %s) file name excluded: %d", vm, path, r->virus_found);
        break;
    case SCTRL_KIND_EVENT_SKIPPED:
        QELO_LOG(QELO_LOG_INFO, "[SCTRL] (%s, %s) event type skipped: %d", vm, path, r->virus_found);
        // A skipped event changes the verdict to 2 only for event type 2.
        if (r->file_event_type == 2)
            *verdict = 2;
        break;
    default:
        QELO_LOG(QELO_LOG_INFO, "[SCTRL] (%s, %s) not found: %d", vm, path, r->virus_found);
        break;
    }
}

// Takes the result over, whether or not an event can be allocated.
void sctrl_send_scan_result_event(qelo_scan_result *r)
{
    if (r == NULL)
        return;
    // A process chain is attached only when the feature is on and the process is known.
    if (final_xdr_fenn_fields_enabled != 0 && r->process_pid != 0) {
        cJSON *chain = GetProcessChain(r->process_pid, r->process_exec_id, r->process_create_time, NULL, NULL);
        cJSON *item = chain ? cJSON_GetObjectItem(chain, "process_chain_info") : NULL;
        if (item == NULL) {
            QELO_LOG(QELO_LOG_ERR, "[CmdHdlr] Failed to get process chain");
        } else {
            char *text = cJSON_PrintUnformatted(item);
            // Taken in 64 bits: a large threshold must not wrap round to a small one.
            const uint64_t limit = (uint64_t)final_process_chain_info_size_threshold_kb * 1024u;
            // Oversized chain text is dropped. For example, a threshold of 64 allows up to 65536
            // bytes.
            if (text != NULL && strlen(text) > limit) {
                QELO_LOG(QELO_LOG_WARNING, "[CmdHdlr] Process chain size exceeds threshold, dropping it");
                free(text);
            } else if (text != NULL) {
                // New chain text replaces any the result already had.
                free(r->process_chain_info);
                r->process_chain_info = text;
            }
        }
        cJSON_Delete(chain);
    }
    // If no event can be allocated, the result is freed here so it does not outlive the call.
    qelo_event *event = qelo_event_alloc(0);
    if (event == NULL) {
        qelo_event_free_scan_result(r);
        QELO_LOG(QELO_LOG_CRIT, "qelo_event_alloc() failed");
        return;
    }
    event->destination = QELO_EVENT_CMD_HANDLER;
    event->source = QELO_EVENT_MANUALSCAN;
    event->event_id = QELO_EVENT_CMD_HANDLER_SCAN_RESULT;
    event->class_flags = QELO_EVENT_FLAG_DROPPABLE | QELO_EVENT_FLAG_SINGLE;
    // The result travels as the payload, and the payload destructor frees it along with the event.
    event->payload = r;
    event->payload_size = 0;
    event->payload_destructor = reinterpret_cast<qelo_event_destructor_fn>(qelo_event_free_scan_result);
    // The local hold on the event is released right after it is queued.
    send_qelo_event_async(event);
    qelo_event_release(event);
}

}  // extern "C"
