// Daemon events addressed to the module that become agent events: scan results, scan states, quarantine,
// reputation-server and health-check lines, behaviour/ADC/suspicious reports and the bodies other modules
// prepared for the agent themselves.
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

#include <list>
#include <memory>

#include <wx/log.h>

#include "am_event.h"
#include "am_wendal_event.h"
#include "cmd_handler.h"
#include "cmd_operations.h"
#include "cmd_handler_am_event_ipc.h"
#include "qelo_event_adc.h"
#include "qelo_event_am.h"
#include "qelo_event_bm.h"
#include "qelo_event_suspicious.h"
#include "qelo_log.h"
#include "qelo_scan_status.h"

namespace {

// The VM id "0" under which bodies prepared by other modules go to the agent.
const ZqAm_VmId kPassThroughVm = {'0'};

// Length handed to the pass-through calls. It is 0 whenever payload is NULL, whatever payload_size
// says, so a NULL body is never sent with a nonzero length.
int32_t PayloadLength(const qelo_event *event)
{
    return event->payload != NULL ? (int32_t)event->payload_size : 0;
}

// Converts the locale-encoded line to a wxString, logs it and sends it as a system event with no
// VM id. The result is whatever zqam_agentSysEvent returns. The reputation-server and health-check
// issuers all end here.
int IssueSysLine(const std::string &line)
{
    wxString text = LocaleToWx(line.c_str(), line.size());
    QELO_LOG(QELO_LOG_NOTICE, "zqam_agentSysEvent(%s)", line.c_str());
    wxLogVerbose("calling zqam_agentSysEvent");
    return zqam_agentSysEvent(text);
}

// Builds "number|a|b|c|what" and sends it under the record's VM id. For example, number 9010 with
// a=3, b=100, c=5 gives "9010|3|100|5|vm quarantine limit". A NULL record returns -1 without
// sending anything.
int IssueQtnLine(const qelo_qtn_full_t *record, int number, const char *what, uint64_t a, uint64_t b, uint64_t c)
{
    if (record == NULL)
        return -1;
    std::string line = format_message("%d|%lu|%lu|%lu|%s", number, (unsigned long)a, (unsigned long)b,
                                      (unsigned long)c, what);
    ZqAm_VmId vm;
    CopyVmId(vm, record->vm_id);
    return zqam_agentEvent(vm, LocaleToWx(line.c_str(), line.size()), "am");
}

}  // namespace

// ---- Scan results ------------------------------------------------------------------------------------

int handle_am_event(qelo_event *event)
{
    // A NULL event or payload returns 0 and sends nothing. Each entry of the detection list
    // becomes its own agent event.
    const qelo_scan_result *r = event != NULL ? static_cast<const qelo_scan_result *>(event->payload) : NULL;
    if (r == NULL)
        return 0;
    for (const qelo_scan_virus_info *info = r->virus_info_head; info != NULL; info = info->next) {
        // Detections the engine only flags for removal from the quarantine store are not the agent's.
        if (strncmp(info->virus_name, "RMQT_", 5) == 0)
            continue;
        // The record and VM id are fresh for each detection, so nothing carries over from the
        // previous entry.
        ZqaPluginAm::CSqlAmEvent record;
        ZqAm_VmId vm;
        convert_am_event(r, info, vm, record);
        QELO_LOG(QELO_LOG_NOTICE, "zqam_amEvent(%s,'%s',%d, %d, %s)", vm, info->virus_name, info->detection_type,
                 r->process_pid, r->process_image_path != NULL ? r->process_image_path : "(null)");
        wxLogVerbose("calling zqam_amEvent");
        int rc = zqam_amEvent(vm, record);
        // A failed send is only logged. The loop goes on, and the method still returns 0.
        if (rc < 0)
            QELO_LOG(QELO_LOG_NOTICE, "zqam_amEvent(%s,'%s',%d) failed: %d", vm, info->virus_name,
                     info->detection_type, rc);
    }
    return 0;
}

// ---- Scan states -------------------------------------------------------------------------------------

int handle_agent_event_helper(uint32_t module, uint32_t event_id, void *payload, uint64_t size,
                              qelo_event_destructor_fn destructor)
{
    // The helper takes ownership of payload. If allocation fails, the payload is freed with its
    // destructor (or free() when there is none), so callers must never touch it after the call.
    qelo_event *e = qelo_event_alloc(0);
    if (e == NULL) {
        if (destructor != NULL)
            destructor(payload);
        else
            free(payload);
        return -1;
    }
    e->destination = module;
    e->source = QELO_EVENT_CMD_HANDLER;
    e->event_id = event_id;
    e->payload = payload;
    e->payload_size = size;
    e->payload_destructor = destructor;
    int rc = send_qelo_event_sync(e) != 0 ? -1 : 0;
    // A failed send gives -1. Otherwise the first four bytes of the receiver's result become the
    // return value, but only when at least an int32 came back; in every other case the result is
    // 0.
    if (rc == 0 && e->result != NULL && e->result_size >= sizeof(int32_t))
        memcpy(&rc, e->result, sizeof(int32_t));
    // The result belongs to the event, so it is copied out before the release.
    qelo_event_release(e);
    return rc;
}

int handle_agent_event(qelo_event *event)
{
    const qelo_scan_vm_status *s = event != NULL ? static_cast<const qelo_scan_vm_status *>(event->payload) : NULL;
    // Scan type 4 is dropped silently with a return of 0.
    if (s == NULL || s->scan_type == 4)
        return 0;
    ZqAm_VmId vm;
    wxString text;
    // Fills vm and the event line from the payload and event id before anything is logged or sent.
    convert_agent_event(event, vm, text);
    QELO_LOG(QELO_LOG_CRIT, "zqam_agentEvent (%s, %s), profile_type:%d, scan_type:%d, reason:%d type:0x%X", vm,
             (const char *)text.utf8_str(), s->profile_type, s->scan_type, s->reason, event->event_id);
    // A scan of type 3 stopped with reason 0 is reported only as a completed scan. No event line
    // is sent for it.
    if (s->scan_type == 3 && event->event_id == QELO_EVENT_CMD_HANDLER_SCAN_STOPPED && s->reason == 0) {
        wxLogVerbose("calling zqam_im_scan_complete");
        zqam_im_scan_complete(vm);
        return 0;
    }
    // Profile types 6 and 7 go to the AC and IM modules instead of the agent. The helper's result
    // is ignored, and this method returns 0.
    if (s->profile_type == 6 || s->profile_type == 7) {
        // The payload moves to the new event: this one must no longer free it.
        uint32_t module = s->profile_type == 6 ? QELO_EVENT_AC : QELO_EVENT_IM;
        void *payload = event->payload;
        uint64_t size = event->payload_size;
        qelo_event_destructor_fn destructor = event->payload_destructor;
        // Without clearing these fields, releasing this event would free the payload the new event
        // now owns.
        event->payload = NULL;
        event->payload_size = 0;
        event->payload_destructor = NULL;
        handle_agent_event_helper(module, event->event_id, payload, size, destructor);
        return 0;
    }
    wxLogVerbose("calling zqam_agentEvent");
    // Every other scan state goes to the agent as a text line.
    return zqam_agentEvent(vm, text, "am");
}

// ---- Issuers of single lines -------------------------------------------------------------------------

int issue_agent_event(const char *vm_text, const char *text)
{
    ZqAm_VmId vm;
    // Copies the text into the fixed 48-byte id type the agent calls take.
    CopyVmId(vm, vm_text);
    return zqam_agentEvent(vm, LocaleToWx(text), "am");
}

int issue_agent_event_sorel_server_connected(const char *url)
{
    // A NULL url becomes an empty field, e.g. "9013||…" followed by the fixed text.
    return IssueSysLine(format_message("9013|%s|NimboScan Server Connected", url != NULL ? url : ""));
}

int issue_agent_event_sorel_server_disconnected(const char *url, const char *message)
{
    return IssueSysLine(format_message("9012|%s|Error message is %s .", url != NULL ? url : "",
                                       message != NULL ? message : ""));
}

int issue_agent_event_hc_cat_common(int number, const char *text)
{
    // Sends "number|text", with a NULL text giving an empty second field.
    return IssueSysLine(format_message("%d|%s", number, text != NULL ? text : ""));
}

int issue_agent_event_vm_qtn_full(const qelo_qtn_full_t *record, uint64_t first, uint64_t second, uint64_t third)
{
    // 9010 marks a VM's quarantine limit.
    return IssueQtnLine(record, 9010, "vm quarantine limit", first, second, third);
}

int issue_agent_event_sys_qtn_full(const qelo_qtn_full_t *record, uint64_t first, uint64_t second, uint64_t third)
{
    // 9011 marks the appliance-wide quarantine limit.
    return IssueQtnLine(record, 9011, "appliance quarantine limit", first, second, third);
}

int handle_sorel_connection_event(qelo_event *event)
{
    // With no event there is nothing to release, so the method returns -1 at once.
    if (event == NULL)
        return -1;
    int rc = -1;
    const qelo_sorel_connection_s *c = static_cast<const qelo_sorel_connection_s *>(event->payload);
    // With a NULL payload, rc stays -1, but the event is still released below.
    if (c != NULL) {
        // Only the value 1 counts as connected. Any other value reports a disconnect.
        if (c->connected == 1)
            rc = issue_agent_event_sorel_server_connected(c->url);
        else
            rc = issue_agent_event_sorel_server_disconnected(c->url, c->message);
    }
    // The cloud reputation client sends this event without keeping a reference: the receiver releases it.
    qelo_event_release(event);
    return rc;
}

int handle_hc_cat_common_event(qelo_event *event)
{
    const qelo_hc_cat_common *h = event != NULL ? static_cast<const qelo_hc_cat_common *>(event->payload) : NULL;
    if (h == NULL)
        return -1;
    return issue_agent_event_hc_cat_common(h->state == 1 ? 9303 : 9302, h->text);
}

int handle_qtn_full_event(qelo_event *event)
{
    // The sender releases this event itself.
    const qelo_qtn_full_t *q = event != NULL ? static_cast<const qelo_qtn_full_t *>(event->payload) : NULL;
    // The size check makes sure a whole record arrived before its fields are read. A short payload
    // returns -1.
    if (q == NULL || event->payload_size < sizeof(qelo_qtn_full_t))
        return -1;
    // A nonzero limit_kind reports the VM limit, and zero reports the appliance limit.
    // used_kb/1024 gives whole megabytes, truncated: 2560 KB becomes 2.
    if (q->limit_kind != 0)
        return issue_agent_event_vm_qtn_full(q, q->used_kb / 1024, q->max_space_mb, q->file_size);
    return issue_agent_event_sys_qtn_full(q, q->used_kb / 1024, q->max_space_mb, q->file_size);
}

// ---- Reports -----------------------------------------------------------------------------------------

int handle_bm_report(qelo_event *event)
{
    const qelo_bm_report_event_t *b =
        event != NULL ? static_cast<const qelo_bm_report_event_t *>(event->payload) : NULL;
    // A missing payload is logged and returns -1 without converting anything.
    if (b == NULL) {
        QELO_LOG(QELO_LOG_ERR, "Receive BM report error: invalid event format");
        return -1;
    }
    // Substitutes "(null)" so the log formatting never receives a NULL string.
    auto s = [](const char *p) { return p != NULL ? p : "(null)"; };
    QELO_LOG(QELO_LOG_NOTICE, "Receive BM report: (%s, '%s', '%s', %s, %d)", b->vm_id, s(b->infectedFilePath),
             s(b->target), s(b->sectionId), b->targetType);
    ZqaPluginAm::CSqlWendalEvent record;
    ZqAm_VmId vm;
    convert_bm_event(b, vm, record);
    int rc = zqam_bmEvent(vm, record);
    // Only a positive result counts as success here. A negative result is logged and passed back;
    // 0 is logged as a failure and the method returns it, while a positive result also makes the
    // method return 0.
    if (rc <= 0) {
        QELO_LOG(QELO_LOG_ERR, "zqam_bmEvent(%s, '%s', '%s', %s, %d) failed: %d", vm, s(b->infectedFilePath),
                 s(b->target), s(b->sectionId), b->targetType, rc);
        return rc;
    }
    return 0;
}

int handle_adc_report(qelo_event *event)
{
    const qelo_adc_report_event_s *a =
        event != NULL ? static_cast<const qelo_adc_report_event_s *>(event->payload) : NULL;
    if (a == NULL) {
        QELO_LOG(QELO_LOG_ERR, "Receive ADC report error: invalid event format");
        return -1;
    }
    QELO_LOG(QELO_LOG_NOTICE, "Receive ADC report: (%s, '%s', %d)", a->vm_id, a->infectedFilePath.c_str(),
             a->reportNumber);
    ZqAm_VmId vm;
    std::list<std::string> texts;
    convert_adc_event(a, vm, texts);
    // rc starts at -1, so an empty list of texts returns -1. Otherwise the method returns the last
    // call's result, stopping at the first negative one.
    int rc = -1;
    for (const std::string &text : texts) {
        rc = zqam_adcEvent(vm, text);
        if (rc < 0) {
            QELO_LOG(QELO_LOG_ERR, "zqam_adcEvent(%s, '%s', %d) failed: %d", vm, a->infectedFilePath.c_str(),
                     a->reportNumber, rc);
            return rc;
        }
    }
    return rc;
}

int handle_suspicious_event(qelo_event *event)
{
    if (event == NULL || event->payload == NULL) {
        QELO_LOG(QELO_LOG_ERR, "Invalid event or event data");
        return -1;
    }
    // The JSON text is heap-allocated by the converter. It is copied into a std::string and freed
    // at once, so every exit path below owns nothing.
    char *json = qelo_event_convert_feedback_metadata_to_json_string(
        static_cast<const qelo_feedback_metadata *>(event->payload));
    std::string text = json != NULL ? json : "";
    free(json);
    // A NULL result and an empty string are both treated as a conversion failure.
    if (text.empty()) {
        QELO_LOG(QELO_LOG_ERR, "Failed to convert feedback to JSON");
        return -1;
    }
    ZqAm_VmId vm;
    // Suspicious events always go out under this fixed VM id, whatever the payload holds.
    CopyVmId(vm, "0000-0000-0000");
    QELO_LOG(QELO_LOG_NOTICE, "zqam_suspiciousEvent(%s, %s)", vm, text.c_str());
    return zqam_suspiciousEvent(vm, text);
}

// ---- Pass-through ------------------------------------------------------------------------------------

int handle_ac_event(qelo_event *event)
{
    // A NULL event returns 0 without a call.
    if (event == NULL)
        return 0;
    QELO_LOG(QELO_LOG_DEBUG, "calling zqam_acEvent");
    // The body is passed as is under VM id "0". The agent call's result is ignored, so the method
    // always returns 0.
    zqam_acEvent(kPassThroughVm, event->payload, PayloadLength(event));
    return 0;
}

int handle_im_event(qelo_event *event, int code)
{
    if (event == NULL)
        return 0;
    QELO_LOG(QELO_LOG_DEBUG, "calling zqam_imEvent2");
    // The caller's code is forwarded unchanged alongside the body.
    zqam_imEvent2(kPassThroughVm, code, event->payload, PayloadLength(event));
    return 0;
}

int handle_rtim_report(qelo_event *event)
{
    if (event == NULL)
        return 0;
    wxLogVerbose("calling zqam_rtimEvent");
    // Like the other pass-throughs, the method ignores the result and returns 0.
    zqam_rtimEvent(kPassThroughVm, event->payload, PayloadLength(event));
    return 0;
}

int handle_ac_inv_report(qelo_event *event)
{
    const qelo_ac_inv_report_t *r = event != NULL ? static_cast<const qelo_ac_inv_report_t *>(event->payload) : NULL;
    // A missing or undersized payload is dropped silently with 0.
    if (r == NULL || event->payload_size < sizeof(qelo_ac_inv_report_t))
        return 0;
    wxLogVerbose("calling zqam_ac_inv_report with code(%d)", r->code);
    // Only code 12 carries a body. Every other code is sent with a NULL body and length 0.
    if (r->code != 12) {
        zqam_ac_inv_report(NULL, r->code, NULL, 0);
        return 0;
    }
    char body[100];
    // The order is figure_2, figure_1, figure_3. For example, figure_1=5, figure_2=7, figure_3=9
    // gives "7|5|9", and len is 5.
    snprintf(body, sizeof(body), "%ld|%ld|%ld", (long)r->figure_2, (long)r->figure_1, (long)r->figure_3);
    int len = (int)strlen(body);
    zqam_ac_inv_report(NULL, r->code, body, len);
    wxLogVerbose("calling zqam_ac_inv_report with code(%d) and (%d)%ld|%ld|%ld", r->code, len, (long)r->figure_2,
                 (long)r->figure_1, (long)r->figure_3);
    return 0;
}

int handle_zqam_get_notification_event(qelo_event *event)
{
    const qelo_get_notifications_query_t *q =
        event != NULL ? static_cast<const qelo_get_notifications_query_t *>(event->payload) : NULL;
    // The vm_id and the notifications container must both be present. The container is passed by
    // reference, so the agent call fills it in place, and its result is returned.
    if (q == NULL || q->vm_id == NULL || q->notifications == NULL)
        return -1;
    return zqam_get_notifications(q->vm_id, *q->notifications);
}
