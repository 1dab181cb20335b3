// Requests that other modules carry out: the command handler wraps the body or a few values into one
// daemon event, sends it to the module that owns the work and hands that module's code or answer back to
// the request dispatch. Also the per-VM notification list, the daemon stop and the engine update.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <cjson/cJSON.h>

#include "cmd_handler.h"
#include "cmd_handler_am_event_ipc.h"
#include "cmd_operations.h"
#include "qelo_event_dispatch.h"
#include "qelo_log.h"
#include "qelo_plain_name.h"
#include "qelo_prefix.h"
#include "zqa_xml_object.h"

namespace {

// The log identifier set for application-control requests, which concern the host rather than a
// guest VM.
const char kHostVm[] = "0000-0000-0000";
// Each VM's notification list keeps at most this many texts; am_notify trims the oldest.
const size_t kNotificationLimit = 100;
// The byte count of a build-inventory request: shorter bodies are refused, and only this many
// bytes of a longer one are forwarded.
const int32_t kInventoryRequestSize = 1540;

// A new buffer holding the body, or NULL for an empty body; *failed tells a failed copy from an empty body.
void *CopyBody(const char *body, int32_t len, bool *failed)
{
    *failed = false;
    // A NULL body or a length of 0 or less counts as an empty body, not a failure.
    if (body == NULL || len <= 0)
        return NULL;
    void *copy = malloc((size_t)len);
    if (copy == NULL) {
        *failed = true;
        return NULL;
    }
    memcpy(copy, body, (size_t)len);
    return copy;
}

// Matches CopyBody: the size is 0 whenever CopyBody returns NULL for an empty body.
size_t BodySize(const char *body, int32_t len)
{
    return body != NULL && len > 0 ? (size_t)len : 0;
}

// Sends the event synchronously with the request body lent as its payload, and takes the loan back
// before anyone can release the event: the connection thread frees the body after the dispatch.
int SendWithLoan(qelo_event *event, const char *body, int32_t len, bool withSize)
{
    // The const_cast is needed only because the event field is non-const. The receiving module
    // reads the body in place during the synchronous send.
    event->payload = const_cast<char *>(body);
    event->payload_size = withSize ? BodySize(body, len) : 0;
    // No destructor, so a release cannot free the caller's body.
    event->payload_destructor = NULL;
    int rc = send_qelo_event_sync(event);
    // Cleared right after the send, so the event holds no pointer into the body once the
    // connection thread frees it.
    event->payload = NULL;
    event->payload_size = 0;
    return rc;
}

// The event's result buffer, handed over with its size: the release no longer frees it.
void *TakeResult(qelo_event *event, size_t *size)
{
    *size = 0;
    // A NULL or zero-sized result yields NULL with *size 0, so the caller sends nothing.
    if (event->result == NULL || event->result_size == 0)
        return NULL;
    void *buf = event->result;
    *size = (size_t)event->result_size;
    event->result = NULL;
    event->result_size = 0;
    // With the destructor cleared, qelo_event_release leaves the buffer alone, and the new holder
    // must free it.
    event->result_destructor = NULL;
    return buf;
}

// The result buffer as text: a size with every bit set marks a NUL-terminated text; otherwise exactly
// size bytes of valid UTF-8, else the empty text.
wxString ResultText(const qelo_event *event)
{
    if (event->result == NULL || event->result_size == 0)
        return wxString();
    const char *buf = static_cast<const char *>(event->result);
    // The all-ones size means the module gave no length, so the text is read up to its NUL.
    if (event->result_size == UINT64_MAX)
        return ZqaCore::Utf8ToWx(buf);
    // Otherwise the size bounds the read, so the buffer need not end with a NUL.
    return ZqaCore::Utf8ToWx(buf, (size_t)event->result_size);
}

// A NUL-terminated copy of a result read as text, never past its size.
char *ResultCString(const qelo_event *event)
{
    if (event->result == NULL || event->result_size == 0)
        return NULL;
    const char *buf = static_cast<const char *>(event->result);
    // The same all-ones size as in ResultText: strdup reads up to the NUL.
    if (event->result_size == UINT64_MAX)
        return strdup(buf);
    // strndup stops at size bytes or at an earlier NUL and always terminates the copy. It returns
    // NULL when allocation fails.
    return strndup(buf, (size_t)event->result_size);
}

// Sends without payload from 0x132000 and reports whether the send went out; the result is not read.
int SendCounted(uint32_t destination, uint32_t source, uint32_t id, void *payload, size_t size)
{
    // The event gets free as its destructor, so once it exists it owns the payload. Only when
    // creation fails is the payload freed here.
    qelo_event *event = cmd_event_new(destination, source, id, payload, size, free);
    if (event == NULL) {
        free(payload);
        return -1;
    }
    int rc = send_qelo_event_sync(event);
    qelo_event_release(event);
    // Any non-zero send status collapses to -1.
    return rc != 0 ? -1 : 0;
}

// Forwards a body copy and answers with the module's code, -1 without one.
int ForwardBodyCopy(uint32_t destination, uint32_t id, const char *body, int32_t len)
{
    bool failed;
    // For an empty body the copy is NULL and BodySize is 0, so the module is still sent the
    // command, with no payload.
    void *copy = CopyBody(body, len, &failed);
    if (failed)
        return -1;
    // The module's code is returned as send_command_event gives it.
    return send_command_event(destination, id, copy, BodySize(body, len));
}

// Lends the body to a module that answers with a record, and hands that record over.
int ForwardForRecord(uint32_t destination, uint32_t id, const char *body, int32_t len, void **record, size_t *size)
{
    *record = NULL;
    *size = 0;
    // Created with neither payload nor destructor, since the body is lent below rather than
    // copied.
    qelo_event *event = cmd_event_new(destination, QELO_EVENT_CMD_HANDLER, id, NULL, 0, NULL);
    if (event == NULL) {
        QELO_LOG(QELO_LOG_ERR, "qelo_event_alloc failed\n");
        return -1;
    }
    if (SendWithLoan(event, body, len, true) != 0) {
        QELO_LOG(QELO_LOG_ERR, "send_qelo_event_sync failed\n");
        qelo_event_release(event);
        return -1;
    }
    *record = TakeResult(event, size);
    qelo_event_release(event);
    return 0;
}

}  // namespace

int cmd_forward_vm_id(const char *name, const ZqAm_VmId &vm, uint32_t destination, uint32_t id)
{
    // A command refused by should_execute_ipc_command returns -1 before anything is logged or
    // sent.
    if (!should_execute_ipc_command(name))
        return -1;
    std::string text = VmText(vm);
    // Later log lines carry this VM's id.
    qelo_log_set_uuid(text.c_str());
    QELO_LOG(QELO_LOG_NOTICE, "cmd_handler - %s(%s) doing", name, text.c_str());
    // The event gets free as its destructor up front, so the strdup'ed text set below is released
    // with the event.
    qelo_event *event = cmd_event_new(destination, QELO_EVENT_MAIN, id, NULL, 0, free);
    if (event == NULL)
        return -1;
    event->payload = strdup(text.c_str());
    if (event->payload == NULL) {
        qelo_event_release(event);
        return -1;
    }
    // The payload size counts the NUL.
    event->payload_size = text.size() + 1;
    // Only the send status matters here; no result code from the module is read.
    int rc = send_qelo_event_sync(event);
    qelo_event_release(event);
    if (rc != 0)
        return -1;
    QELO_LOG(QELO_LOG_NOTICE, "cmd_handler - %s(%s) done", name, text.c_str());
    return 0;
}

namespace {

// The two switches: the value goes as a 4-byte payload; the module's result is not read.
int SendSwitch(const char *name, const char *what, uint32_t destination, uint32_t id, int value)
{
    if (!should_execute_ipc_command(name))
        return -1;
    qelo_event *event = cmd_event_new(destination, QELO_EVENT_CMD_HANDLER, id, NULL, 0, free);
    if (event == NULL)
        return -1;
    QELO_LOG(QELO_LOG_INFO, "cmd_handler - %s() sending %s (%d) to module", name, what, value);
    // The value gets its own heap block because the event frees its payload with free on release.
    int32_t *payload = static_cast<int32_t *>(malloc(sizeof(int32_t)));
    if (payload == NULL) {
        QELO_LOG(QELO_LOG_CRIT, "cmd_handler - %s() send data failed: %d", name, -ENOMEM);
        qelo_event_release(event);
        // Allocation failure returns -ENOMEM, unlike the -1 for a missing event, so callers can
        // tell the two apart.
        return -ENOMEM;
    }
    *payload = value;
    event->payload = payload;
    event->payload_size = sizeof(*payload);
    int rc = send_qelo_event_sync(event);
    if (rc != 0)
        QELO_LOG(QELO_LOG_CRIT, "cmd_handler - %s() send event sync failed: %d", name, rc);
    qelo_event_release(event);
    // The send status is returned as is, including non-zero values.
    return rc;
}

// The sensor's two queries: a body copy without payload size, answered with text.
int SensorQuery(uint32_t id, const char *idName, wxString &answer, const char *body, int32_t len)
{
    qelo_event *event = cmd_event_new(QELO_EVENT_WBLN, QELO_EVENT_CMD_HANDLER, id, NULL, 0, free);
    if (event == NULL) {
        QELO_LOG(QELO_LOG_ERR, "Allocate event failed");
        return -1;
    }
    bool failed;
    // An empty body leaves the payload NULL. payload_size stays 0 even when a copy is attached, so
    // no size is passed with the body.
    event->payload = CopyBody(body, len, &failed);
    if (failed) {
        QELO_LOG(QELO_LOG_ERR, "Allocate req_data failed");
        qelo_event_release(event);
        return -1;
    }
    int rc = send_qelo_event_sync(event);
    if (rc != 0) {
        QELO_LOG(QELO_LOG_ERR, "Send event for %s failed, rc=%d", idName, rc);
        qelo_event_release(event);
        return -1;
    }
    // The answer is taken while the event still holds its result, before the release.
    answer = ResultText(event);
    qelo_event_release(event);
    return 0;
}

// The top-N reports: the module writes its report to the path the agent gave.
int am_get_topn_info_internal(const char *path, int32_t len, uint32_t destination, uint32_t id)
{
    // The log shows only whether the path is set, not its content.
    if (path == NULL || len <= 0) {
        QELO_LOG(QELO_LOG_ERR, "Invalid parameter: outputPath=%s, outputPathLen=%d", path != NULL ? "(set)" : "(null)",
                 len);
        return -1;
    }
    // The path may arrive without a NUL. strndup bounds it by len and stops at any earlier NUL,
    // and the payload size then counts the copy up to its NUL. For example, a 20-byte body holding
    // "/tmp/out.txt" and zeros gives a 13-byte payload.
    char *copy = strndup(path, (size_t)len);
    if (copy == NULL)
        return -1;
    qelo_event *event = cmd_event_new(destination, QELO_EVENT_CMD_HANDLER, id, copy, strlen(copy) + 1, free);
    if (event == NULL) {
        QELO_LOG(QELO_LOG_ERR, "Failed to allocate event to get topn info, event_type=0x%.08x", id);
        // The event was not created, so the copy is still ours to free.
        free(copy);
        return -1;
    }
    int rc = send_qelo_event_sync(event);
    qelo_event_release(event);
    return rc;
}

int TopN(const char *name, const char *body, int32_t len, uint32_t destination, uint32_t id)
{
    if (!should_execute_ipc_command(name))
        return -1;
    // The body is the output path the module writes its report to. The only answer is the send
    // status.
    int rc = am_get_topn_info_internal(body, len, destination, id);
    QELO_LOG(QELO_LOG_NOTICE, "cmd_handler - %s() done (rc=%d)", name, rc);
    return rc;
}

// A printed JSON object as a malloc'ed text, or NULL.
char *PrintJson(cJSON *obj)
{
    // A NULL obj gives NULL without printing. The object is deleted either way, so callers must
    // not touch it afterwards.
    char *text = obj != NULL ? cJSON_PrintUnformatted(obj) : NULL;
    cJSON_Delete(obj);
    return text;
}

}  // namespace

// ---- The VM's notification list ----------------------------------------------------------------------

int am_notify(const ZqAm_VmId &vm, const char *body, int32_t len)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    // The body is not NUL-terminated, so BodySize bounds it; a NULL body becomes the empty text.
    wxString text = ZqaCore::Utf8ToWx(body != NULL ? body : "", BodySize(body, len));
    std::string id = VmText(vm);
    size_t before, after;
    bool duplicate = false;
    {
        // The lock covers the lookup, the duplicate check and the trim, so two identical
        // notifications for one VM cannot both be added.
        std::lock_guard<std::mutex> lock(g_notification_mutex);
        // operator[] creates an empty list the first time a VM notifies.
        std::vector<wxString> &list = g_notification_map[id];
        before = list.size();
        // A text already present is not added again and keeps its place.
        for (const wxString &t : list)
            if (t == text) {
                duplicate = true;
                break;
            }
        if (!duplicate)
            list.push_back(text);
        after = list.size();
        // after is taken before the trim. A list that grows to 101 logs after:101, then drops its
        // oldest entry and is back at 100.
        if (after > kNotificationLimit)
            list.erase(list.begin());
    }
    QELO_LOG(QELO_LOG_INFO, "vm[%s] notifications before:%d after:%d duplicate:%d", id.c_str(), (int)before,
             (int)after, duplicate ? 1 : 0);
    return 0;
}

int zqam_get_notifications(const char *vm, std::vector<wxString> &out)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    std::lock_guard<std::mutex> lock(g_notification_mutex);
    // An unknown or NULL VM leaves an empty list in the map under that key.
    std::vector<wxString> &list = g_notification_map[vm != NULL ? vm : ""];
    // Texts are moved out in arrival order and the list is emptied, so each notification is handed
    // out once.
    for (wxString &t : list)
        out.push_back(std::move(t));
    list.clear();
    return 0;
}

// ---- Forwarded to the modules of the system -------------------------------------------------------

int am_stop_vm(const ZqAm_VmId &vm)
{
    // The three VM commands here differ only in target module and event id.
    return cmd_forward_vm_id(__func__, vm, QELO_EVENT_MANUALSCAN, QELO_EVENT_COMMON_STOP_VM);
}

int am_vmotion_save(const ZqAm_VmId &vm)
{
    return cmd_forward_vm_id(__func__, vm, QELO_EVENT_DISPATCHER, QELO_EVENT_DISPATCHER_VMOTION_SAVE);
}

int am_vmotion_restore(const ZqAm_VmId &vm)
{
    return cmd_forward_vm_id(__func__, vm, QELO_EVENT_RTSCAN, QELO_EVENT_COMMON_VMOTION_RESTORE);
}

int am_rts_schedule_check(void)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    QELO_LOG(QELO_LOG_INFO, "am_rts_schedule_check");
    qelo_event *event = cmd_event_new(QELO_EVENT_DISPATCHER, QELO_EVENT_CMD_HANDLER,
                                      QELO_EVENT_DISPATCHER_RTS_SCHEDULE_CHECK, NULL, 0, free);
    if (event == NULL) {
        QELO_LOG(QELO_LOG_ERR, "am_rts_schedule_check qelo_event_alloc() failed");
        return -1;
    }
    // The send status is ignored: the check returns 0 once the event could be created.
    send_qelo_event_sync(event);
    qelo_event_release(event);
    return 0;
}

int am_get_rts_topn_scanned_files(const char *body, int32_t len)
{
    return TopN(__func__, body, len, QELO_EVENT_SCANENGINE, QELO_EVENT_SCANENGINE_GET_TOPN_SCANNNED_FILES);
}

int am_get_rts_topn_busy_process(const char *body, int32_t len)
{
    return TopN(__func__, body, len, QELO_EVENT_RTHOOK, QELO_EVENT_RTHOOK_GET_TOPN_BUSY_PROCESS);
}

int am_get_rts_topn_dir_path(const char *body, int32_t len)
{
    return TopN(__func__, body, len, QELO_EVENT_RTHOOK, QELO_EVENT_RTHOOK_GET_TOPN_DIR_PATH);
}

int am_update_engine(void)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    QELO_LOG(QELO_LOG_DEBUG, "[BLP] Reset BLP when Engine Updates");
    // The BLP failure count is reset before the reload is even requested, whatever happens
    // afterwards.
    am_reset_blp_failure_count();
    QELO_LOG(QELO_LOG_NOTICE, "cmd_handler - %s() doing", __func__);
    // The payload names the module to reload.
    int32_t *module = static_cast<int32_t *>(malloc(sizeof(int32_t)));
    if (module == NULL)
        return -1;
    *module = (int32_t)QELO_EVENT_SCANENGINE;
    qelo_event *event =
        cmd_event_new(QELO_EVENT_MAIN, QELO_EVENT_MAIN, QELO_EVENT_MAIN_RELOAD_MODULE, module, sizeof(*module), free);
    if (event == NULL) {
        free(module);
        return -1;
    }
    // Sent asynchronously, so a zero rc means only that the event went out, not that the reload
    // has happened.
    int rc = send_qelo_event_async(event);
    qelo_event_release(event);
    if (rc != 0)
        return -1;
    QELO_LOG(QELO_LOG_NOTICE, "cmd_handler - %s() done", __func__);
    return 0;
}

int am_stop_process(void)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    QELO_LOG(QELO_LOG_DEBUG, "Receive shutdown notifitcation from agent");
    qelo_event *event = cmd_event_new(QELO_EVENT_MAIN, QELO_EVENT_CMD_HANDLER, QELO_EVENT_MAIN_EXIT, NULL, 0, free);
    if (event == NULL) {
        QELO_LOG(QELO_LOG_ERR, "Failed to allocate event to shutdown process");
        return -1;
    }
    // Asynchronous like the engine update, so the exit may still be in progress when this returns.
    int rc = send_qelo_event_async(event);
    qelo_event_release(event);
    {
        // The stop flag is set under g_stop_mutex and stored atomically, whatever the send
        // returned.
        std::lock_guard<std::mutex> lock(g_stop_mutex);
        __atomic_store_n(&am_cmd_handler_stop, 1, __ATOMIC_SEQ_CST);
    }
    QELO_LOG(QELO_LOG_CRIT, "[CmdHandler] Stop IPC channel, QELO is going to shutdown");
    QELO_LOG(QELO_LOG_NOTICE, "cmd_handler - %s() done (rc=%d)", __func__, rc);
    return rc;
}

int am_quarantine_file_restore(const ZqAm_VmId &vm, const char *name)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    // Scan control builds the quarantine paths from the name and restores to the path the file had:
    // a name that is not one plain path component could reach outside the VM's quarantine folder.
    if (name == NULL || !qelo_is_plain_name(name, strlen(name) + 1))
        return -1;
    std::string id = VmText(vm);
    qelo_log_set_uuid(id.c_str());
    QELO_LOG(QELO_LOG_NOTICE, "%s('%s') -restore file [%s]\n", __func__, id.c_str(), name);
    qelo_event *event = cmd_event_new(QELO_EVENT_SCANENGINE, QELO_EVENT_MAIN,
                                      QELO_EVENT_SCANENGINE_QUARANTINE_FILE_RESTORE, NULL, 0, free);
    if (event == NULL)
        return -1;
    event->payload = strdup(name);
    if (event->payload == NULL) {
        qelo_event_release(event);
        return -1;
    }
    // The payload size counts the NUL.
    event->payload_size = strlen(name) + 1;
    if (send_qelo_event_sync(event) != 0) {
        qelo_event_release(event);
        return -1;
    }
    // The default of -1 makes a module that sends back no code count as a failure.
    int32_t rc = ResultCode(event, -1);
    qelo_event_release(event);
    if (rc != 0) {
        QELO_LOG(QELO_LOG_NOTICE, "cmd_handler - %s(%s) [%s] failed: %d", __func__, id.c_str(), name, rc);
        return rc;
    }
    QELO_LOG(QELO_LOG_NOTICE, "cmd_handler - %s(%s) [%s] done", __func__, id.c_str(), name);
    return 0;
}

int am_quarantine_file_delete(const ZqAm_VmId &vm, const char *name)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    std::string id = VmText(vm);
    // The VM id and the name become path components below, so an id containing '/' or equal to
    // ".." is refused, as is a name that is not plain.
    if (name == NULL || !qelo_is_plain_name(name, strlen(name) + 1) || id.find('/') != std::string::npos ||
        id == "..")
        return -1;
    // Allocated before the event, so a failure here needs no release.
    char *path = static_cast<char *>(malloc(1024));
    if (path == NULL) {
        QELO_LOG(QELO_LOG_ERR, "%s There is no enough memory to allocate file path\n", __func__);
        return -1;
    }
    QELO_LOG(QELO_LOG_NOTICE, "%s -delete file [%s]\n", __func__, name);
    qelo_event *event = cmd_event_new(QELO_EVENT_SCANENGINE, QELO_EVENT_MAIN,
                                      QELO_EVENT_SCANENGINE_QUARANTINE_FILE_DELETE, NULL, 0, free);
    if (event == NULL) {
        QELO_LOG(QELO_LOG_ERR, "%s There is no enough memory to allocate event\n", __func__);
        free(path);
        return -1;
    }
    // snprintf cuts a longer path at 1023 characters and always terminates it. The path is
    // relative, starting in the parent of the working directory.
    snprintf(path, 1024, "../guests/%s/quarantined/%s", id.c_str(), name);
    // The event owns the path from here and frees it on release.
    event->payload = path;
    event->payload_size = strlen(path) + 1;
    int rc = send_qelo_event_sync(event);
    if (rc != 0) {
        QELO_LOG(QELO_LOG_ERR, "%s Send event failed, rc=%d", __func__, rc);
        qelo_event_release(event);
        return -1;
    }
    int32_t code = ResultCode(event, -1);
    qelo_event_release(event);
    if (code != 0) {
        QELO_LOG(QELO_LOG_NOTICE, "cmd_handler - %s [%s] failed: %d", __func__, name, code);
        return code;
    }
    QELO_LOG(QELO_LOG_NOTICE, "cmd_handler - %s [%s] done", __func__, name);
    return 0;
}

int am_get_blp_driver_status(char **json)
{
    *json = NULL;
    if (!should_execute_ipc_command(__func__))
        return -1;
    qelo_event *event = cmd_event_new(QELO_EVENT_DISPATCHER, QELO_EVENT_CMD_HANDLER,
                                      QELO_EVENT_DISPATCHER_GET_BLP_DRIVER_STATUS, NULL, 0, free);
    if (event == NULL) {
        QELO_LOG(QELO_LOG_ERR, "[BLP][Metrics] Allocate event failed");
        return -1;
    }
    // The dispatch result block is attached before the send, so the listening module has a place
    // to write the driver status.
    EventDispatchResult *block = cmd_attach_dispatch_result(event, QELO_DISPATCH_RESULT_TYPE_GET_BLP_DRIVER_STATUS);
    if (block == NULL) {
        QELO_LOG(QELO_LOG_ERR, "[BLP][Metrics] Can not allocate event dispatch result for "
                               "QELO_DISPATCH_RESULT_TYPE_GET_BLP_DRIVER_STATUS");
        qelo_event_release(event);
        return -1;
    }
    int rc = send_qelo_event_sync(event);
    if (rc != 0) {
        QELO_LOG(QELO_LOG_ERR, "[BLP][Metrics] Send event for QELO_DISPATCH_RESULT_TYPE_GET_BLP_DRIVER_STATUS failed, rc=%d",
                 rc);
        qelo_event_release(event);
        return -1;
    }
    // A listener answering with a block of its own in place of ours is read only when it is a valid one.
    // The block is created zero-filled, so one that no module filled holds no service status at all:
    // that is no status to report.
    block = static_cast<EventDispatchResult *>(event->result);
    // The block is checked for the expected type before its data is read; otherwise s is NULL and
    // no JSON is built.
    const EventDispatchBlpDriverStatus *s =
        IsValidEventDispatchResult(block, QELO_DISPATCH_RESULT_TYPE_GET_BLP_DRIVER_STATUS)
            ? static_cast<const EventDispatchBlpDriverStatus *>(block->data)
            : NULL;
    if (s != NULL && s->bmDriverServiceStatus == NULL && s->rtDriverServiceStatus == NULL)
        s = NULL;
    if (s != NULL) {
        cJSON *obj = cJSON_CreateObject();
        if (obj == NULL) {
            QELO_LOG(QELO_LOG_ERR, "[BLP][Metrics] cJSON_CreateObject failed");
            qelo_event_release(event);
            return -1;
        }
        // The driver names serve as JSON keys. Each half is skipped on its own when its object
        // cannot be added, and the rest still goes out.
        std::string bm = QELOPrefix::GetInstance().GetBmhookDrivername();
        cJSON *b = cJSON_AddObjectToObject(obj, bm.c_str());
        if (b == NULL) {
            QELO_LOG(QELO_LOG_ERR, "[BLP][Metrics] cJSON_AddObjectToObject failed for %s", bm.c_str());
        } else {
            cJSON_AddNumberToObject(b, "failCount", s->bmFailCount);
            cJSON_AddNumberToObject(b, "failCountLoadPattern", s->bmFailCountLoadPattern);
            cJSON_AddNumberToObject(b, "failCountThreshold", s->bmFailCountThreshold);
            cJSON_AddNumberToObject(b, "enableBsodLoopPrevention", s->bmEnableBsodLoopPrevention);
            cJSON_AddNumberToObject(b, "autoResetSecond", s->bmAutoResetSecond);
            cJSON_AddNumberToObject(b, "stopCode", s->bmStopCode);
            cJSON_AddStringToObject(b, "driverServiceStatus",
                                    s->bmDriverServiceStatus != NULL ? s->bmDriverServiceStatus : "");
        }
        cJSON *h = cJSON_AddObjectToObject(obj, QELOPrefix::GetInstance().GetHxhookDrivername().c_str());
        if (h == NULL) {
            QELO_LOG(QELO_LOG_ERR, "[BLP][Metrics] cJSON_AddObjectToObject failed for hxhook");
        } else {
            cJSON_AddNumberToObject(h, "failCount", s->rtFailCount);
            cJSON_AddNumberToObject(h, "failCountThreshold", s->rtFailCountThreshold);
            cJSON_AddNumberToObject(h, "enableBsodLoopPrevention", s->rtEnableBsodLoopPrevention);
            cJSON_AddNumberToObject(h, "autoResetSecond", s->rtAutoResetSecond);
            cJSON_AddNumberToObject(h, "stopCode", s->rtStopCode);
            cJSON_AddStringToObject(h, "driverServiceStatus",
                                    s->rtDriverServiceStatus != NULL ? s->rtDriverServiceStatus : "");
        }
        *json = PrintJson(obj);
        if (*json == NULL)
            QELO_LOG(QELO_LOG_ERR, "[BLP][Metrics] cJSON_PrintUnformatted failed");
        else
            QELO_LOG(QELO_LOG_DEBUG, "[BLP][Metrics] am_get_blp_driver_status out=%s", *json);
    }
    qelo_event_release(event);
    // Returns 0 only with a non-empty JSON. No status, no valid block or any build failure all
    // give -1 with *json NULL.
    return *json != NULL && **json != '\0' ? 0 : -1;
}

// ---- Forwarded to modules outside the system -------------------------------------------------------

int am_set_agent_activation(const ZqAm_VmId &vm, int value)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    // Zero-filled, so any field not set below is zero.
    agent_activation *rec = static_cast<agent_activation *>(calloc(1, sizeof(agent_activation)));
    if (rec == NULL)
        return -1;
    // The VM id goes into the record as the text VmText makes of it.
    CopyVmId(rec->vm_id, VmText(vm).c_str());
    // Only the low byte of the value is sent, so 257 becomes 1.
    rec->activation = (uint8_t)(value & 0xff);
    qelo_event *event = cmd_event_new(QELO_EVENT_MODULE_732000, QELO_EVENT_CMD_HANDLER,
                                      QELO_EVENT_COMMON_AGENT_ACTIVATION, rec, sizeof(*rec), free);
    if (event == NULL) {
        free(rec);
        return -1;
    }
    // A failed send returns -1 before any code is read.
    if (send_qelo_event_sync(event) != 0) {
        qelo_event_release(event);
        return -1;
    }
    // The default here is 0: a module that sends back no code counts as success, unlike the
    // quarantine commands.
    int32_t rc = ResultCode(event, 0);
    qelo_event_release(event);
    if (rc != 0) {
        QELO_LOG(QELO_LOG_NOTICE, "cmd_handler - %s() failed: %d", __func__, rc);
        return rc;
    }
    QELO_LOG(QELO_LOG_INFO, "cmd_handler - %s() done", __func__);
    return 0;
}

int im_build_baseline(const ZqAm_VmId &, const char *, int32_t)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    // The VM id and body are ignored, and the command goes without payload.
    return send_command_event(QELO_EVENT_IM, QELO_EVENT_IM_BUILD_BASELINE, NULL, 0);
}

int im_scan_for_changes(const ZqAm_VmId &, const char *, int32_t)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return send_command_event(QELO_EVENT_IM, QELO_EVENT_IM_SCAN_FOR_CHANGES, NULL, 0);
}

int im_set_ruleset(const ZqAm_VmId &, const char *body, int32_t len)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return ForwardBodyCopy(QELO_EVENT_IM, QELO_EVENT_IM_SET_RULESET, body, len);
}

int im_migrate_baseline(const ZqAm_VmId &, const char *body, int32_t len)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return ForwardBodyCopy(QELO_EVENT_IM, QELO_EVENT_IM_MIGRATE_BASELINE, body, len);
}

int im_get_status(const ZqAm_VmId &, const char *body, int32_t len, void **record, size_t *size)
{
    *record = NULL;
    *size = 0;
    if (!should_execute_ipc_command(__func__))
        return -1;
    return ForwardForRecord(QELO_EVENT_IM, QELO_EVENT_IM_GET_STATUS, body, len, record, size);
}

int im_get_baseline(const ZqAm_VmId &, const char *body, int32_t len, char **text)
{
    *text = NULL;
    if (!should_execute_ipc_command(__func__))
        return -1;
    qelo_event *event = cmd_event_new(QELO_EVENT_IM, QELO_EVENT_CMD_HANDLER, QELO_EVENT_IM_GET_BASELINE, NULL, 0, NULL);
    if (event == NULL)
        return -1;
    // The body is lent, not copied, and the baseline text is copied out of the result before the
    // release.
    if (SendWithLoan(event, body, len, true) != 0) {
        qelo_event_release(event);
        return -1;
    }
    *text = ResultCString(event);
    qelo_event_release(event);
    QELO_LOG(QELO_LOG_NOTICE, "cmd_handler - %s done", __func__);
    return 0;
}

int rtim_set_config(const ZqAm_VmId &, const char *body, int32_t len)
{
    QELO_LOG(QELO_LOG_INFO, "rtim_set_config len = %d\n", len);
    if (!should_execute_ipc_command(__func__))
        return -1;
    // An empty body is refused here, where ForwardBodyCopy would send an empty command.
    if (body == NULL || len <= 0)
        return -1;
    bool failed;
    void *copy = CopyBody(body, len, &failed);
    // A failed copy returns -ENOMEM rather than -1.
    if (failed)
        return -ENOMEM;
    return send_command_event(QELO_EVENT_IM, QELO_EVENT_IM_RTIM_SET_CONFIG, copy, (size_t)len);
}

int ac_build_inventory(const ZqAm_VmId &, const char *body, int32_t len)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    // Set before the body is checked, so even a refused request switches the log id to the host.
    qelo_log_set_uuid(kHostVm);
    // For example, a 2000-byte body forwards its first 1540 bytes, and a 1539-byte body is
    // refused.
    if (body == NULL || len < kInventoryRequestSize)
        return -1;
    return ForwardBodyCopy(QELO_EVENT_AC, QELO_EVENT_AC_BUILD_INVENTORY, body, kInventoryRequestSize);
}

int ac_set_rulesets(const ZqAm_VmId &, const char *body, int32_t len)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return ForwardBodyCopy(QELO_EVENT_AC, QELO_EVENT_AC_SET_RULESETS, body, len);
}

int ac_set_config(const ZqAm_VmId &, const char *body, int32_t len)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return ForwardBodyCopy(QELO_EVENT_AC, QELO_EVENT_AC_SET_CONFIG, body, len);
}

int ac_get_status(const ZqAm_VmId &, const char *body, int32_t len, void **record, size_t *size)
{
    *record = NULL;
    *size = 0;
    if (!should_execute_ipc_command(__func__))
        return -1;
    return ForwardForRecord(QELO_EVENT_AC, QELO_EVENT_AC_GET_STATUS, body, len, record, size);
}

int ac_check_running_process_status(const ZqAm_VmId &, const char *body, int32_t len, void **record, size_t *size)
{
    *record = NULL;
    *size = 0;
    if (!should_execute_ipc_command(__func__))
        return -1;
    return ForwardForRecord(QELO_EVENT_AC, QELO_EVENT_AC_CHECK_RUNNING_PROCESS_STATUS, body, len, record, size);
}

int ac_get_inventory(const ZqAm_VmId &, const char *body, int32_t len, char **text)
{
    *text = NULL;
    if (!should_execute_ipc_command(__func__))
        return -1;
    qelo_log_set_uuid(kHostVm);
    bool failed;
    void *copy = CopyBody(body, len, &failed);
    if (failed)
        return -1;
    qelo_event *event =
        cmd_event_new(QELO_EVENT_AC, QELO_EVENT_CMD_HANDLER, QELO_EVENT_AC_GET_INVENTORY, copy, BodySize(body, len), free);
    if (event == NULL) {
        free(copy);
        return -1;
    }
    if (send_qelo_event_sync(event) != 0) {
        qelo_event_release(event);
        return -1;
    }
    *text = ResultCString(event);
    qelo_event_release(event);
    // A success without a result leaves *text NULL and still returns 0.
    return 0;
}

int ac_get_metrics(const ZqAm_VmId &, void **buffer, int32_t *length)
{
    *buffer = NULL;
    *length = 0;
    if (!should_execute_ipc_command(__func__))
        return -1;
    qelo_log_set_uuid(kHostVm);
    qelo_event *event = cmd_event_new(QELO_EVENT_AC, QELO_EVENT_CMD_HANDLER, QELO_EVENT_AC_GET_METRICS, NULL, 0, free);
    if (event == NULL)
        return -1;
    if (send_qelo_event_sync(event) != 0) {
        qelo_event_release(event);
        return -1;
    }
    // An answer too long for the response header's length would be cut short by the agent anyway.
    if (event->result != NULL && event->result_size > 0 && event->result_size <= (uint64_t)INT32_MAX) {
        // The result is copied because it belongs to the event and goes with its release. A failed
        // copy or an oversize result leaves the answer empty while the return stays 0.
        void *copy = malloc((size_t)event->result_size);
        if (copy != NULL) {
            memcpy(copy, event->result, (size_t)event->result_size);
            *buffer = copy;
            *length = (int32_t)event->result_size;
        }
    }
    qelo_event_release(event);
    return 0;
}

int am_get_sensor_indicator(wxString &answer, const char *body, int32_t len)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    // idName only labels the log line of a failed send.
    return SensorQuery(QELO_EVENT_WBLN_GET_SENSOR_INDICATOR, "QELO_EVENT_WBLN_GET_SENSOR_INDICATOR", answer, body, len);
}

int am_get_sensor_activity(wxString &answer, const char *body, int32_t len)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    return SensorQuery(QELO_EVENT_WBLN_GET_SENSOR_ACTIVITY, "QELO_EVENT_WBLN_GET_SENSOR_ACTIVITY", answer, body, len);
}

int sensor_set_xdr_config(const ZqAm_VmId &, const char *body, int32_t len)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    bool failed;
    void *copy = CopyBody(body, len, &failed);
    if (failed)
        return -1;
    return SendCounted(QELO_EVENT_WBLN, QELO_EVENT_CMD_HANDLER, QELO_EVENT_WBLN_SET_XDR_CONFIG, copy,
                       BodySize(body, len));
}

int sensor_handle_command(wxString &answer, const char *body, int32_t len)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    // Unlike the sensor queries, an empty command is refused.
    if (body == NULL || len <= 0) {
        QELO_LOG(QELO_LOG_ERR, "Empty request");
        return -1;
    }
    qelo_event *event = cmd_event_new(QELO_EVENT_WBLN, QELO_EVENT_CMD_HANDLER, QELO_EVENT_WBLN_HANDLE_COMMAND, NULL, 0,
                                      NULL);
    if (event == NULL)
        return -1;
    // withSize false: the body is lent with payload_size 0.
    if (SendWithLoan(event, body, len, false) != 0) {
        qelo_event_release(event);
        return -1;
    }
    answer = ResultText(event);
    qelo_event_release(event);
    return 0;
}

int am_set_sapscan_ability(int enable)
{
    // The two switches differ only in target module, event id and the name shown in the log.
    return SendSwitch(__func__, "enableSapscan", QELO_EVENT_MODULE_564000, QELO_EVENT_MODULE_564000_SET_ABILITY, enable);
}

int am_set_self_protection(int enable)
{
    return SendSwitch(__func__, "enableSelfprotection", QELO_EVENT_RTHOOK, QELO_EVENT_RTHOOK_SET_SELF_PROTECTION,
                      enable);
}

int sap_get_status(char **json)
{
    *json = NULL;
    if (!should_execute_ipc_command(__func__))
        return -1;
    qelo_event *event =
        cmd_event_new(QELO_EVENT_MODULE_564000, QELO_EVENT_CMD_HANDLER, QELO_EVENT_MODULE_564000_GET_STATUS, NULL, 0, free);
    if (event == NULL)
        return -1;
    // A result shorter than sap_status counts as no status. memcpy copies it into a local, so the
    // fields are read without relying on the buffer's alignment.
    if (send_qelo_event_sync(event) == 0 && event->result != NULL && event->result_size >= sizeof(sap_status)) {
        sap_status s;
        memcpy(&s, event->result, sizeof(s));
        cJSON *obj = cJSON_CreateObject();
        const struct {
            const char *name;
            uint64_t value;
        } fields[] = {{"session", s.session},         {"sessionRejected", s.sessionRejected},
                      {"sessionTotal", s.sessionTotal}, {"sessionLastTime", s.sessionLastTime},
                      {"scanTotal", s.scanTotal},       {"scanLastTime", s.scanLastTime}};
        bool ok = obj != NULL;
        for (const auto &f : fields)
            ok = ok && cJSON_AddNumberToObject(obj, f.name, (double)f.value) != NULL;
        if (ok)
            *json = PrintJson(obj);
        else
            cJSON_Delete(obj);
    }
    qelo_event_release(event);
    // The same rule as the BLP status: 0 only for a non-empty JSON text.
    return *json != NULL && **json != '\0' ? 0 : -1;
}

int am_ipc_hang_test(void)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    QELO_LOG(QELO_LOG_NOTICE, "cmd_handler - %s() doing", __func__);
    // Success here rests only on the send status.
    if (SendCounted(QELO_EVENT_MODULE_600400, QELO_EVENT_MAIN, QELO_EVENT_MODULE_600400_IPC_HANG_TEST, NULL, 0) != 0)
        return -1;
    QELO_LOG(QELO_LOG_NOTICE, "cmd_handler - %s() done", __func__);
    return 0;
}

int am_recommendation_scan(const ZqAm_VmId &vm, int timeout, const wxString &request, wxString &answer)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    std::string id = VmText(vm);
    qelo_log_set_uuid(id.c_str());
    std::string text = ZqaCore::WxToUtf8(request);
    QELO_LOG(QELO_LOG_DEBUG, "Recommendation scan has been requested uuid = %s\n", id.c_str());
    QELO_LOG(QELO_LOG_DEBUG, "EPSEC scan request timeout is : %d seconds\n", timeout);
    QELO_LOG(QELO_LOG_DEBUG, "Request is : %d bytes\n", (int)text.size());
    QELO_LOG(QELO_LOG_NOTICE, "%s('%s') -recommendation scan \n", "do_recommendation_scan", id.c_str());
    recommendation_scan_request *rec =
        static_cast<recommendation_scan_request *>(calloc(1, sizeof(recommendation_scan_request)));
    qelo_event *event = rec != NULL ? cmd_event_new(QELO_EVENT_RECOMMENDATION_SCAN, QELO_EVENT_MAIN,
                                                    QELO_EVENT_RECOMMENDATION_SCAN_START, rec, sizeof(*rec), free)
                                    : NULL;
    if (event == NULL) {
        free(rec);
        // A failed record or event allocation returns 0 with the answer untouched, like a scan
        // that sends nothing back.
        return 0;
    }
    memcpy(rec->vm_id, vm, sizeof(rec->vm_id));
    rec->timeout = timeout;
    // request points into text, which lives until the function returns, so the record does not own
    // it.
    rec->request = text.c_str();
    // The answer is read only when the send succeeded and the module set a result size; otherwise
    // it is left unchanged. Either way the return is 0.
    if (send_qelo_event_sync(event) == 0 && event->result_size != 0) {
        answer = ResultText(event);
        QELO_LOG(QELO_LOG_NOTICE, "cmd_handler - %s(%s)  done", "do_recommendation_scan", id.c_str());
    }
    // Cleared before the release, so the freed record keeps no pointer into text.
    rec->request = NULL;
    qelo_event_release(event);
    // The logged size is the UTF-8 length of the answer as it now stands.
    QELO_LOG(QELO_LOG_DEBUG, "Responding with %d bytes\n", (int)ZqaCore::WxToUtf8(answer).size());
    return 0;
}
