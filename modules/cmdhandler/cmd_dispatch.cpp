// Request dispatch: decodes one request's body as its code asks, calls the operation and collects its
// answer for the connection thread.
#include <stdlib.h>
#include <string.h>

#include <sstream>

#include <wx/log.h>

#include "am_global_config.h"
#include "am_status.h"
#include "am_vm_config.h"
#include "cmd_handler.h"
#include "cmd_operations.h"
#include "metrics_event.h"
#include "qelo_log.h"

namespace {

using Code = ZqAmRqHdr::ZqAmRqCode;

// What a request's operation hands back.
struct Answer {
    // The caller's string, bound once in do_rq, so every text answer lands straight in the
    // response without a copy back. bin and binLen stay NULL and 0 unless an operation hands over
    // a buffer, which then passes to the caller through do_rq.
    std::string &text;  // UTF-8
    void *bin = NULL;
    int32_t binLen = 0;
};

// Converts the wx text to UTF-8 and replaces whatever text the answer held; it does not append.
void SetText(Answer &a, const wxString &text)
{
    a.text = ZqaCore::WxToUtf8(text);
}

// Serialises the object as XML from depth 0. The flag goes to ToXML as given, and only the metrics
// answer passes true.
void SetXml(Answer &a, const ZqaCore::XMLObject &obj, bool flag)
{
    std::ostringstream out;
    obj.ToXML(out, 0, flag);
    a.text = out.str();
}

// A NUL-terminated text handed back whole, its NUL included.
void SetTextBinary(Answer &a, char *text)
{
    // A NULL text leaves the answer without a binary part. Otherwise the operation's own
    // allocation is handed over as is, with no copy.
    if (text == NULL)
        return;
    a.bin = text;
    // The NUL is counted, so a text "abc" gives binLen 4.
    a.binLen = (int32_t)strlen(text) + 1;
}

// A record whose length the record itself carries at a byte offset. The record comes from a module
// outside the system: the length is believed only up to the size the module handed back, and a record
// too short to hold it, or a negative length, sends nothing.
void SetRecordBinary(Answer &a, void *record, size_t size, size_t lengthOffset)
{
    if (record == NULL)
        return;
    // Starts at -1 so that a record too short to carry the field falls into the rejection below.
    int32_t len = -1;
    // For offset 56 the record needs at least 60 bytes. memcpy reads the field without relying on
    // its alignment.
    if (size >= lengthOffset + sizeof(len))
        memcpy(&len, static_cast<const char *>(record) + lengthOffset, sizeof(len));
    if (len < 0) {
        QELO_LOG(QELO_LOG_ERR, "[AMCMDIPC] record of %zu bytes carries no usable length at offset %zu", size,
                 lengthOffset);
        // A rejected record is freed here, since nothing else takes it.
        free(record);
        return;
    }
    a.bin = record;
    // The smaller of the carried length and the real size, capped at INT32_MAX. With size 100, a
    // carried 80 gives 80 and a carried 200 gives 100. A carried 0 hands the buffer over with
    // binLen 0.
    a.binLen = (size_t)len < size ? len : (int32_t)(size < (size_t)INT32_MAX ? size : (size_t)INT32_MAX);
}

// The JSON text of the operation, only on success; the text is freed in any case.
void SetJson(Answer &a, int rc, char *json)
{
    // A failed operation's JSON is dropped. On success the assignment copies the text into the
    // answer before the free.
    if (rc == 0 && json != NULL)
        a.text = json;
    free(json);
}

// The int32 of the first four body bytes; false when the body is shorter.
bool Int32Body(const char *body, int32_t len, int32_t *value)
{
    *value = 0;
    // On a short body *value stays 0, and callers stop on the false.
    if (body == NULL || len < 4)
        return false;
    // Copied in host byte order; any bytes past the fourth are ignored.
    memcpy(value, body, sizeof(*value));
    return true;
}

wxString TextBody(const char *body, int32_t len)
{
    // The length bounds the conversion, so the body needs no NUL terminator.
    return body != NULL && len > 0 ? ZqaCore::Utf8ToWx(body, (size_t)len) : wxString();
}

// Maps one request code to its operation. The VM id comes from the header, and the body is passed
// raw or decoded as the operation expects. The operation's return code is returned unchanged.
int Dispatch(const ZqAmRqHdr &hdr, const char *body, int32_t len, Answer &a)
{
    const ZqAm_VmId &vm = hdr.vm_id;
    int rc = -1;
    switch (hdr.code) {
    case Code::SET_GLOBAL_CONFIG: {
        bool update = false;
        rc = zqam_set_global_config_request(body, len, &update);
        // Marks that the global configuration needs the component refreshed; it is set whatever rc
        // is.
        if (update)
            a.text = "UpdateComponent";
        return rc;
    }
    case Code::SET_VM_CONFIG:
        return zqam_set_vm_config_request(vm, body, len);
    case Code::SCAN_ENQUEUE_SCHEDULED:
        return am_scan_enqueue_scheduled(vm);
    case Code::SCAN_ENQUEUE_MANUAL:
        return am_scan_enqueue_manual(vm);
    case Code::SCAN_SYNC_MANUAL: {
        wxString out;
        rc = am_scan_sync_manual(vm, TextBody(body, len), out);
        // The output text is set whatever rc says, so a failed sync scan can still carry a message
        // back.
        SetText(a, out);
        return rc;
    }
    case Code::SCAN_CANCEL:
        return am_scan_cancel(vm);
    case Code::SCAN_GET_STATUS: {
        ZqaPluginAm::CAmStatus status;
        rc = am_scan_get_status(vm, status);
        // Status XML goes out only on success; on failure the answer stays empty.
        if (rc == 0)
            SetXml(a, status, false);
        return rc;
    }
    case Code::UPDATE_ENGINE:
        return am_update_engine();
    case Code::UPDATE_PATTERN:
        return am_update_pattern();
    case Code::GET_ZQVA_STATUS: {
        ZqaPluginAm::CZqvaStatus status;
        rc = am_get_zqva_status(status);
        if (rc == 0)
            SetXml(a, status, false);
        return rc;
    }
    case Code::DELETE_VM:
        return am_delete_vm(vm);
    case Code::STOP_VM:
        return am_stop_vm(vm);
    case Code::VMOTION_SAVE:
        return am_vmotion_save(vm);
    case Code::VMOTION_RESTORE:
        return am_vmotion_restore(vm);
    case Code::IM_SCAN_ENQUEUE_BASELINE:
        return im_scan_enqueue_baseline(vm);
    case Code::IM_SCAN_ENQUEUE_INCREMENTAL:
        return im_scan_enqueue_incremental(vm);
    case Code::QUARANTINE_FILE_RESTORE:
    case Code::QUARANTINE_FILE_DELETE: {
        // The quarantine name arrives unterminated. strndup bounds it by len and stops at any
        // earlier NUL, and a NULL or empty body becomes the empty name.
        char *name = strndup(body != NULL ? body : "", body != NULL && len > 0 ? (size_t)len : 0);
        if (name == NULL)
            return -1;
        rc = hdr.code == Code::QUARANTINE_FILE_RESTORE ? am_quarantine_file_restore(vm, name)
                                                       : am_quarantine_file_delete(vm, name);
        free(name);
        return rc;
    }
    case Code::RECOMMENDATION_SCAN: {
        wxString out;
        // The scan timeout is a global and is read atomically, since another thread may change it.
        rc = am_recommendation_scan(vm, __atomic_load_n(&timeoutEpsecScanRequest, __ATOMIC_SEQ_CST),
                                    TextBody(body, len), out);
        SetText(a, out);
        return rc;
    }
    case Code::NOTIFY:
        return am_notify(vm, body, len);
    case Code::SAPSCAN_ABILITY:
    case Code::SELF_PROTECTION: {
        int32_t enable = 0;
        // Logs before checking ok, so a short body still leaves a trace, with enable shown as 0.
        bool ok = Int32Body(body, len, &enable);
        if (hdr.code == Code::SAPSCAN_ABILITY)
            QELO_LOG(QELO_LOG_ERR, "[AMCMDIPC] do_rq(SAPSCAN_ABILITY) -- set enable to (valid:%p), (enable:%d)",
                     (const void *)body, enable);
        else
            QELO_LOG(QELO_LOG_ERR, "[AMCMDIPC] do_rq(SELF_PROTECTION) -- set enable to (valid:%p), (enable:%d)",
                     (const void *)body, enable);
        if (!ok)
            return -1;
        // Both switch operations get the decoded int unchanged.
        return hdr.code == Code::SAPSCAN_ABILITY ? am_set_sapscan_ability(enable) : am_set_self_protection(enable);
    }
    case Code::SET_AGENT_ACTIVATION: {
        int32_t value = 0;
        if (!Int32Body(body, len, &value))
            return -1;
        return am_set_agent_activation(vm, value);
    }
    case Code::GET_METRICS: {
        ZqaPluginAm::CMetricsEvent metrics;
        rc = am_get_metrics(metrics);
        // Unlike the status answers, the metrics XML is written with the flag set.
        if (rc == 0)
            SetXml(a, metrics, true);
        return rc;
    }
    case Code::RTS_SCHEDULE_CHECK:
        return am_rts_schedule_check();
    case Code::AC_BUILD_INVENTORY:
        return ac_build_inventory(vm, body, len);
    case Code::AC_GET_INVENTORY:
    case Code::IM_GET_BASELINE: {
        char *text = NULL;
        rc = hdr.code == Code::AC_GET_INVENTORY ? ac_get_inventory(vm, body, len, &text)
                                                : im_get_baseline(vm, body, len, &text);
        // The inventory or baseline text is handed over as binary with its NUL, even when rc is
        // non-zero.
        SetTextBinary(a, text);
        return rc;
    }
    case Code::AC_SET_RULESETS:
        return ac_set_rulesets(vm, body, len);
    case Code::AC_SET_CONFIG:
        return ac_set_config(vm, body, len);
    case Code::AC_GET_STATUS: {
        void *record = NULL;
        size_t size = 0;
        rc = ac_get_status(vm, body, len, &record, &size);
        // The AC status record carries its length at byte 56. The IM status record (byte 52) and
        // the process-status record (byte 8) are read the same way.
        SetRecordBinary(a, record, size, 56);
        return rc;
    }
    case Code::AC_GET_METRICS: {
        void *buf = NULL;
        int32_t blen = 0;
        rc = ac_get_metrics(vm, &buf, &blen);
        // An empty metrics buffer is freed rather than sent, so the response then carries no
        // binary part.
        if (buf != NULL && blen != 0) {
            a.bin = buf;
            a.binLen = blen;
        } else {
            free(buf);
        }
        return rc;
    }
    case Code::AC_CHECK_RUNNING_PROCESS_STATUS: {
        void *record = NULL;
        size_t size = 0;
        rc = ac_check_running_process_status(vm, body, len, &record, &size);
        SetRecordBinary(a, record, size, 8);
        return rc;
    }
    case Code::GET_SENSOR_INDICATOR:
    case Code::GET_SENSOR_ACTIVITY:
    case Code::SENSOR_HANDLE_COMMAND: {
        wxString out;
        if (hdr.code == Code::GET_SENSOR_INDICATOR)
            rc = am_get_sensor_indicator(out, body, len);
        else if (hdr.code == Code::GET_SENSOR_ACTIVITY)
            rc = am_get_sensor_activity(out, body, len);
        else
            rc = sensor_handle_command(out, body, len);
        // All three sensor calls answer with text, set even on failure.
        SetText(a, out);
        return rc;
    }
    case Code::STOP_PROCESS:
        return am_stop_process();
    case Code::RTIM_SET_CONFIG:
        return rtim_set_config(vm, body, len);
    case Code::SENSOR_SET_XDR_CONFIG:
        return sensor_set_xdr_config(vm, body, len);
    case Code::GET_RTS_TOPN_SCANNED_FILES:
        return am_get_rts_topn_scanned_files(body, len);
    case Code::GET_RTS_TOPN_BUSY_PROCESS:
        return am_get_rts_topn_busy_process(body, len);
    case Code::GET_RTS_TOPN_DIR_PATH:
        return am_get_rts_topn_dir_path(body, len);
    case Code::IPC_HANG_TEST:
        return am_ipc_hang_test();
    case Code::IM_BUILD_BASELINE:
        return im_build_baseline(vm, body, len);
    case Code::IM_SCAN_FOR_CHANGES:
        return im_scan_for_changes(vm, body, len);
    case Code::IM_SET_RULESET:
        return im_set_ruleset(vm, body, len);
    case Code::IM_GET_STATUS: {
        void *record = NULL;
        size_t size = 0;
        rc = im_get_status(vm, body, len, &record, &size);
        SetRecordBinary(a, record, size, 52);
        return rc;
    }
    case Code::IM_MIGRATE_BASELINE:
        return im_migrate_baseline(vm, body, len);
    case Code::SAP_GET_STATUS:
    case Code::GET_BLP_DRIVER_STATUS: {
        char *json = NULL;
        rc = hdr.code == Code::SAP_GET_STATUS ? sap_get_status(&json) : am_get_blp_driver_status(&json);
        // SetJson takes the json buffer and frees it in every case.
        SetJson(a, rc, json);
        return rc;
    }
    case Code::RESET_BLP_FAILURE_COUNT:
        return am_reset_blp_failure_count();
    default:
        // Unknown codes are logged and answered with -1, and the answer is left untouched.
        QELO_LOG(QELO_LOG_ERR, "[AMCMDIPC] unexpected type code %d", hdr.code);
        return -1;
    }
}

}  // namespace

int do_rq(const ZqAmRqHdr &hdr, const char *body, int32_t len, std::string &answer, void **bin, int32_t *bin_len)
{
    // The agent core's XML base may report through wx's log; that must not reach the daemon's output.
    wxLogNull quiet;
    // Aggregate initialisation binds text to the caller's string.
    Answer a{answer};
    int rc = Dispatch(hdr, body, len, a);
    *bin = a.bin;
    *bin_len = a.binLen;
    // bin and bin_len have already been copied out, so the caller gets whatever buffer the
    // operation handed over.
    return rc;
}
