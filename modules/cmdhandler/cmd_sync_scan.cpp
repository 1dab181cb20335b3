// The synchronous on-demand scan (request code 5): a JSON batch of paths goes to the scan scheduling
// module on the connection thread, and the agent gets a JSON report of what was found, also when the
// scan could not run ("errorCode" then says why).
#include <stdlib.h>
#include <string.h>

#include <string>

#include <cjson/cJSON.h>

#include "cmd_convert.h"
#include "cmd_handler.h"
#include "cmd_operations.h"
#include "qelo_event_am.h"
#include "qelo_log.h"
#include "qelo_module_mgr.h"
#include "zqa_xml_object.h"

namespace {

// Name logged in the progress lines of am_scan_sync_manual ("doing", "done" and "failed").
const char kOperation[] = "start_am_scan_sync";
// After the request-size notice, the log uuid is switched to this value, and the done and failed
// lines print it in place of the VM's id.
const char kHostVm[] = "0000-0000-0000";

// These values go into "errorCode" only when the module produced no result. Each failure in
// am_scan_sync_manual picks one: kStopping when should_execute_ipc_command refuses, kBadRequest
// when parsing fails, kModuleNotStarted when AMSCAN is not running, and kNoResult for allocation,
// send or result failures. A report built from the module's result carries the module's own
// error_code instead.
enum SyncScanError : int32_t {
    kStopping = 247,
    kModuleNotStarted = 251,
    kBadRequest = 254,
    kNoResult = 255,
};

// Longest path accepted, in bytes, without the terminator. A 1024-byte entry fails the whole
// request, not just that file.
const size_t kMaxPath = 1023;

// The daemon action taken, as the agent's report counts actions. Not the inverse of the request's
// mapping: deny is reported as 1 here, and 5 has a report code of its own.
int ReportAction(uint32_t action)
{
    // Any value not listed reports as 0. For example, a daemon action of 4 is reported as 2, and 2
    // is reported as 3.
    switch (action) {
    case 0:
    case 25:
        return 1;
    case 2:
        return 3;
    case 3:
        return 4;
    case 4:
        return 2;
    case 5:
        return 6;
    default:
        return 0;
    }
}

// Builds one element of "infectedFiles". It returns NULL only when the item or its "event" object
// cannot be created, and the caller then skips that file.
cJSON *InfectedFile(const qelo_ods_sync_infected_file *f)
{
    cJSON *item = cJSON_CreateObject();
    if (item == NULL)
        return NULL;
    cJSON_AddStringToObject(item, "eventType", "am");
    cJSON *ev = cJSON_AddObjectToObject(item, "event");
    if (ev == NULL) {
        // "event" was not attached, so the whole item is freed here and nothing leaks.
        cJSON_Delete(item);
        return NULL;
    }
    // NULL strings from the module are written as empty strings, so each key is present in every
    // item.
    cJSON_AddStringToObject(ev, "path", f->path != NULL ? f->path : "");
    cJSON_AddStringToObject(ev, "virusName", f->virus_name != NULL ? f->virus_name : "");
    cJSON_AddNumberToObject(ev, "virusMajorType", f->virus_major_type);
    cJSON_AddNumberToObject(ev, "action", ReportAction((uint32_t)f->action));
    // The quarantine id is suffixed, for example "abc" becomes "abc.qtn". A missing id gives an
    // empty "quarantineID" rather than a missing key.
    std::string qtn = f->quarantine_id != NULL ? std::string(f->quarantine_id) + ".qtn" : std::string();
    cJSON_AddStringToObject(ev, "quarantineID", qtn.c_str());
    // An error_code of 2 from the module is reported as 0; every other value passes through
    // unchanged.
    cJSON_AddNumberToObject(ev, "errorCode", f->error_code == 2 ? 0 : f->error_code);
    return item;
}

}  // namespace

// Fills req from the request JSON and returns 0 on success, -1 otherwise. On failure, whatever was
// copied so far (batchID, the file slots) stays in req, and the caller frees it with the request.
int convert_ods_sync_request(qelo_ods_sync_request *req, const char *text)
{
    if (req == NULL || text == NULL)
        return -1;
    cJSON *root = cJSON_Parse(text);
    if (root == NULL)
        return -1;
    // Starts as failure, so a missing batchID, traceID, action or fileLists returns -1 without
    // touching req.
    int rc = -1;
    const cJSON *batch = cJSON_GetObjectItemCaseSensitive(root, "batchID");
    const cJSON *trace = cJSON_GetObjectItemCaseSensitive(root, "traceID");
    const cJSON *action = cJSON_GetObjectItemCaseSensitive(root, "action");
    const cJSON *large = cJSON_GetObjectItemCaseSensitive(root, "scanLargeFile");
    const cJSON *files = cJSON_GetObjectItemCaseSensitive(root, "fileLists");
    // batchID and traceID must be strings, but action and fileLists only need to be present. An
    // action of any other type is mapped as 0.
    if (cJSON_IsString(batch) && cJSON_IsString(trace) && action != NULL && files != NULL) {
        req->batchID = strdup(batch->valuestring);
        // snprintf truncates an overlong traceID to the buffer and always terminates it.
        snprintf(req->traceID, sizeof(req->traceID), "%s", trace->valuestring);
        req->action = (uint16_t)am_map_action(cJSON_IsNumber(action) ? action->valueint : 0);
        req->scan_large_file = cJSON_IsNumber(large) ? (uint16_t)large->valueint : 0;
        int n = cJSON_GetArraySize(files);
        // calloc leaves every slot NULL, so when the loop stops early, the slots not yet filled
        // are NULL while n_files still counts them.
        req->files = n > 0 ? static_cast<char **>(calloc((size_t)n, sizeof(char *))) : NULL;
        req->n_files = req->files != NULL ? (uint32_t)n : 0;
        // An empty fileLists is valid and yields a request for zero files. Otherwise both the
        // batchID copy and the slot array must exist.
        rc = req->batchID != NULL && (n == 0 || req->files != NULL) ? 0 : -1;
        // The loop stops at the first non-string or overlong entry, so one bad path rejects the
        // whole batch.
        for (int i = 0; rc == 0 && i < n; i++) {
            const cJSON *f = cJSON_GetArrayItem(files, i);
            if (!cJSON_IsString(f) || strlen(f->valuestring) > kMaxPath) {
                rc = -1;
                break;
            }
            req->files[i] = strdup(f->valuestring);
            // A failed copy ends the loop through the rc check on the next pass.
            if (req->files[i] == NULL)
                rc = -1;
        }
    }
    // Everything kept in req was copied out of the tree, so deleting it here on every path leaves
    // req with no pointers into it.
    cJSON_Delete(root);
    return rc;
}

// Builds the report text; req and rsp may each be NULL. Without rsp, both counts are 0 and
// "infectedFiles" is empty, for example {"errorCode":254,"traceID":"t1","numOfFileScanned":0,...}.
// It returns an empty string when the root object or the printing fails.
std::string convert_ods_sync_report(int32_t error, const qelo_ods_sync_request *req, const qelo_ods_sync_response *rsp)
{
    cJSON *root = cJSON_CreateObject();
    if (root == NULL)
        return std::string();
    cJSON_AddNumberToObject(root, "errorCode", error);
    if (req != NULL) {
        // batchID is left out when the request never got that far, for instance when parsing
        // failed before the copy.
        if (req->batchID != NULL)
            cJSON_AddStringToObject(root, "batchID", req->batchID);
        // strnlen bounds the read to the buffer, so an unterminated traceID is not overread. The
        // key is written whenever req is given, possibly empty.
        std::string trace(req->traceID, strnlen(req->traceID, sizeof(req->traceID)));
        cJSON_AddStringToObject(root, "traceID", trace.c_str());
    }
    cJSON_AddNumberToObject(root, "numOfFileScanned", rsp != NULL ? (double)(uint32_t)rsp->num_scanned : 0);
    cJSON_AddNumberToObject(root, "numOfFileInfected", rsp != NULL ? (double)(uint32_t)rsp->num_infected : 0);
    cJSON *list = cJSON_AddArrayToObject(root, "infectedFiles");
    // Walks the module's linked list through next, and stops at once if the array could not be
    // created.
    for (const qelo_ods_sync_infected_file *f = rsp != NULL ? rsp->infected_files : NULL; list != NULL && f != NULL;
         f = f->next) {
        cJSON *item = InfectedFile(f);
        // A file whose item could not be built is skipped, so the list can hold fewer entries than
        // "numOfFileInfected".
        if (item != NULL)
            cJSON_AddItemToArray(list, item);
    }
    // Printing happens before the tree is deleted. The printed text is its own allocation, copied
    // into out and then freed.
    char *text = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    std::string out = text != NULL ? text : "";
    free(text);
    return out;
}

namespace {

// The report as the answer: only valid UTF-8 goes to the agent.
void SetAnswer(wxString &answer, const std::string &report)
{
    // The length is passed explicitly, so the conversion covers exactly the report's bytes.
    answer = ZqaCore::Utf8ToWx(report.data(), report.size());
}

}  // namespace

// Runs the scan synchronously and always returns 0; success or failure is told only through
// "errorCode" in answer. Ownership of req passes to the event once it is attached, and from then
// on the failure report has no batchID or traceID.
int am_scan_sync_manual(const ZqAm_VmId &vm, const wxString &request, wxString &answer)
{
    std::string id = VmText(vm);
    std::string text = ZqaCore::WxToUtf8(request);
    QELO_LOG(QELO_LOG_DEBUG, "%s('%s') with request data: %s", __func__, id.c_str(), text.c_str());
    // During shutdown the request is not parsed, so the 247 report carries no batch or trace ids.
    if (!should_execute_ipc_command(__func__)) {
        SetAnswer(answer, convert_ods_sync_report(kStopping, NULL, NULL));
        QELO_LOG(QELO_LOG_WARNING, "%s('%s') return with response %d bytes cause zq_am is going to shutdown\n",
                 __func__, id.c_str(), (int)ZqaCore::WxToUtf8(answer).size());
        return 0;
    }
    // Only the notice line is tagged with the VM's id; everything after it is logged under
    // kHostVm.
    qelo_log_set_uuid(id.c_str());
    QELO_LOG(QELO_LOG_NOTICE, "%s('%s') with request %d bytes", __func__, id.c_str(), (int)text.size());
    qelo_log_set_uuid(kHostVm);
    QELO_LOG(QELO_LOG_INFO, "cmd_handler - %s doing", kOperation);

    int32_t error = 0;
    qelo_ods_sync_request *req = qelo_event_new_ods_sync_request();
    if (req == NULL) {
        QELO_LOG(QELO_LOG_CRIT, "ods_sync_request is NULL");
        error = kNoResult;
    } else if (convert_ods_sync_request(req, text.c_str()) != 0) {
        QELO_LOG(QELO_LOG_CRIT, "convert_ods_sync_request() failed");
        error = kBadRequest;
    } else if (!ModuleMgr::GetInstance()->IsModuleStarted(QELO_EVENT_AMSCAN)) {
        error = kModuleNotStarted;
    } else {
        qelo_event *event = qelo_event_alloc(0);
        if (event == NULL) {
            QELO_LOG(QELO_LOG_CRIT, "qelo_event_alloc() failed");
            error = kNoResult;
        } else {
            event->destination = QELO_EVENT_AMSCAN;
            event->source = QELO_EVENT_CMD_HANDLER;
            event->event_id = QELO_EVENT_AMSCAN_MS_SYNC;
            event->payload = req;
            event->payload_size = sizeof(*req);
            // Once set, releasing the event frees the request, which is why req is cleared on the
            // next line.
            event->payload_destructor = (qelo_event_destructor_fn)qelo_event_free_ods_sync_request;
            req = NULL;  // the event's from here on
            // Returns after the module has handled the event, so event->result can be read before
            // the release.
            int rc = send_qelo_event_sync(event);
            if (rc != 0) {
                QELO_LOG(QELO_LOG_CRIT, "send_qelo_event_sync(AMSCAN_MS_SYNC) failed, rc: %d", rc);
                error = kNoResult;
            } else if (event->result == NULL || event->result_size < sizeof(qelo_convert_ods_sync_result)) {
                QELO_LOG(QELO_LOG_CRIT, "convert_ods_sync_result is NULL");
                error = kNoResult;
            } else {
                // A result handed back through the handler's out parameters carries no destructor of its
                // own; plain free() would leave the request and response behind.
                qelo_convert_ods_sync_result *r = static_cast<qelo_convert_ods_sync_result *>(event->result);
                if (event->result_destructor == NULL || event->result_destructor == free)
                    event->result_destructor = (qelo_event_destructor_fn)qelo_event_free_convert_ods_sync_result;
                // The report uses the request and response handed back in the result, not the
                // local req, which is already NULL.
                SetAnswer(answer, convert_ods_sync_report(r->error_code, r->request, r->response));
                QELO_LOG(QELO_LOG_NOTICE, "cmd_handler - %s(%s)  done", kOperation, kHostVm);
            }
            // Released only after the report is built, because r points into the result that the
            // destructor frees.
            qelo_event_release(event);
        }
    }
    if (error != 0) {
        QELO_LOG(QELO_LOG_NOTICE, "cmd_handler - %s(%s)  failed: %d", kOperation, kHostVm, error);
        // req is either still held (allocation, parse or module-state failure) or NULL after the
        // hand-over, so the ids appear only in the first case.
        SetAnswer(answer, convert_ods_sync_report(error, req, NULL));
        qelo_event_free_ods_sync_request(req);
    }
    // answer is converted back only to log the exact bytes the agent receives.
    std::string out = ZqaCore::WxToUtf8(answer);
    QELO_LOG(QELO_LOG_DEBUG, "Response data: %s\n", out.c_str());
    QELO_LOG(QELO_LOG_NOTICE, "%s('%s') end with response %d bytes\n", __func__, id.c_str(), (int)out.size());
    return 0;
}
