// Scan commands (queue, cancel, status), the VM deletion, the pattern update and the BSOD-loop reset: each
// turns one agent request into one synchronous daemon event and reads the answer left in the event.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "am_object.h"
#include "am_status.h"
#include "cmd_handler.h"
#include "cmd_handler_am_event_ipc.h"
#include "cmd_operations.h"
#include "qelo_event_dispatch.h"
#include "qelo_log.h"
#include "qelo_scan_status.h"
#include "scancache/policy.h"

namespace {

// Sends a request the full scan module answers at once: -1 when no event could be made (the payload is
// freed) or the send failed; otherwise 0 and the module's code, 0 when it left none.
int SendToFullScan(uint32_t id, void *payload, size_t size, int32_t *code);

// Converts the dispatcher's driver offline reason, used as an index from 0 to 11, into the code
// put in the answer; index 2, for example, becomes 7.
const uint32_t kOfflineReason[12] = {0, 1, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

}  // namespace

// The result buffer must hold at least four bytes, so a two-byte result yields def. memcpy reads
// the code without assuming the buffer is aligned for int32_t.
int32_t ResultCode(const qelo_event *event, int32_t def)
{
    if (event->result == NULL || event->result_size < sizeof(int32_t))
        return def;
    int32_t rc;
    memcpy(&rc, event->result, sizeof(rc));
    return rc;
}

std::string VmText(const ZqAm_VmId &vm)
{
    // strnlen stops at the size of the id, so an id with no terminator gives all of its bytes and
    // nothing beyond them.
    return std::string(vm, strnlen(vm, sizeof(ZqAm_VmId)));
}

// On failure the event is left untouched; on success the event owns the block and frees it through
// EventDispatchResultFree when released.
EventDispatchResult *cmd_attach_dispatch_result(qelo_event *event, int type)
{
    EventDispatchResult *block = EventDispatchResultCreate(type);
    if (block == NULL)
        return NULL;
    event->result = block;
    event->result_size = sizeof(EventDispatchResult);
    event->result_destructor = EventDispatchResultFree;
    return block;
}

qelo_event *cmd_event_new(uint32_t destination, uint32_t source, uint32_t id, void *payload, size_t size,
                          void (*destructor)(void *))
{
    qelo_event *event = qelo_event_alloc(0);
    if (event == NULL)
        return NULL;
    event->destination = destination;
    event->source = source;
    event->event_id = id;
    event->payload = payload;
    event->payload_size = size;
    event->payload_destructor = destructor;
    return event;
}

namespace {

int SendToFullScan(uint32_t id, void *payload, size_t size, int32_t *code)
{
    qelo_event *event = cmd_event_new(QELO_EVENT_MANUALSCAN, QELO_EVENT_CMD_HANDLER, id, payload, size, free);
    // Without an event nobody took the payload, so it is freed here; either way the payload is
    // gone once the call returns.
    if (event == NULL) {
        free(payload);
        return -1;
    }
    // A failed send still reads the event's result into code, so code holds 0 or the module's
    // value even when -1 is returned.
    int rc = send_qelo_event_sync(event) != 0 ? -1 : 0;
    *code = ResultCode(event, 0);
    qelo_event_release(event);
    return rc;
}

}  // namespace

int cmd_send_owned(uint32_t destination, uint32_t id, void *payload, size_t size, void (*destructor)(void *),
                   const char *what)
{
    qelo_event *event = cmd_event_new(destination, QELO_EVENT_CMD_HANDLER, id, payload, size, destructor);
    if (event == NULL) {
        // The destructor is only called for a non-null payload; -ENOMEM keeps this failure apart
        // from the send's own nonzero results, which pass through unchanged.
        if (payload != NULL)
            destructor(payload);
        return -ENOMEM;
    }
    int rc = send_qelo_event_sync(event);
    if (rc != 0)
        QELO_LOG(QELO_LOG_CRIT, "cmd_handler - %s() failed: %d", what, rc);
    qelo_event_release(event);
    return rc;
}

int send_command_event(uint32_t destination, uint32_t id, void *payload, size_t size)
{
    qelo_event *event = cmd_event_new(destination, QELO_EVENT_CMD_HANDLER, id, payload, size, free);
    if (event == NULL) {
        free(payload);
        return -1;
    }
    // A send error gives -1; otherwise the module's code, e.g. 5 when the result buffer starts
    // with 5, or -1 when no result was left.
    int rc = send_qelo_event_sync(event) != 0 ? -1 : ResultCode(event, -1);
    qelo_event_release(event);
    return rc;
}

int start_am_scan(const ZqAm_VmId &vm, int scanType, int profileType)
{
    std::string id = VmText(vm);
    qelo_log_set_uuid(id.c_str());
    QELO_LOG(QELO_LOG_INFO, "cmd_handler - %s(%s(%d)) doing", "start_am_scan",
             scanType == 1 || scanType == 2 ? "manual" : "scheduled", scanType);
    // calloc zeroes the request, so fields not set below stay zero.
    qelo_manualscan_start_request *req =
        static_cast<qelo_manualscan_start_request *>(calloc(1, sizeof(qelo_manualscan_start_request)));
    if (req == NULL)
        return -1;
    CopyVmId(req->uuid, vm);
    // The full scan module reads the scan kind (2 to 5) from the first word and the profile from the
    // second, whatever the fields are called.
    req->profile_type = scanType;
    req->scan_type = profileType;
    int32_t rc;
    // SendToFullScan owns req from here; an event or send failure returns -1 without a log line of
    // its own.
    if (SendToFullScan(QELO_EVENT_MANUALSCAN_START_SCAN, req, sizeof(*req), &rc) != 0)
        return -1;
    const char *word = scanType == 2 ? "manual" : "scheduled";
    // A nonzero module code is returned as it stands, so callers can tell it from the -1 of a
    // failed send.
    if (rc != 0) {
        QELO_LOG(QELO_LOG_NOTICE, "cmd_handler - %s(%s) failed: %d", "start_am_scan", word, rc);
        return rc;
    }
    QELO_LOG(QELO_LOG_INFO, "cmd_handler - %s(%s) done", "start_am_scan", word);
    return 0;
}

namespace {

// The four queueing requests differ in their log lines and in what they queue; imStyle logs before it sets
// the log VM id, with a line break, as the integrity scans always did.
int EnqueueScan(const char *name, const ZqAm_VmId &vm, int logged, int scanType, int profileType, bool imStyle)
{
    // The gate runs before any logging, so a stopping module leaves no line for the request;
    // logged is only printed.
    if (!should_execute_ipc_command(name))
        return -1;
    std::string id = VmText(vm);
    if (imStyle) {
        QELO_LOG(QELO_LOG_NOTICE, "%s('%s') - %d\n", name, id.c_str(), logged);
        qelo_log_set_uuid(id.c_str());
    } else {
        qelo_log_set_uuid(id.c_str());
        QELO_LOG(QELO_LOG_NOTICE, "%s('%s') - %d", name, id.c_str(), logged);
    }
    return start_am_scan(vm, scanType, profileType);
}

}  // namespace

int am_scan_enqueue_scheduled(const ZqAm_VmId &vm)
{
    // Scheduled: queued as kind 3 with profile 2.
    return EnqueueScan(__func__, vm, 3, 3, 2, false);
}

int am_scan_enqueue_manual(const ZqAm_VmId &vm)
{
    // Manual: kind 2 with profile 2, and the log shows 2 where the scheduled one shows 3.
    return EnqueueScan(__func__, vm, 2, 2, 2, false);
}

int im_scan_enqueue_baseline(const ZqAm_VmId &vm)
{
    // Integrity baseline: kind 4 with profile 3.
    return EnqueueScan(__func__, vm, 3, 4, 3, true);
}

int im_scan_enqueue_incremental(const ZqAm_VmId &vm)
{
    // Integrity incremental: kind 5 with profile 3, logged exactly like the baseline.
    return EnqueueScan(__func__, vm, 3, 5, 3, true);
}

int am_scan_cancel(const ZqAm_VmId &vm)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    std::string id = VmText(vm);
    qelo_log_set_uuid(id.c_str());
    qelo_manualscan_stop_request *req =
        static_cast<qelo_manualscan_stop_request *>(calloc(1, sizeof(qelo_manualscan_stop_request)));
    if (req == NULL)
        return -1;
    CopyVmId(req->uuid, vm);
    // A stop request from here always names kind 2.
    req->scan_type = 2;
    int32_t rc;
    if (SendToFullScan(QELO_EVENT_MANUALSCAN_STOP_SCAN, req, sizeof(*req), &rc) != 0)
        return -1;
    if (rc != 0) {
        QELO_LOG(QELO_LOG_NOTICE, "cmd_handler - %s() failed: %d", "stop_am_scan", rc);
        return rc;
    }
    QELO_LOG(QELO_LOG_INFO, "cmd_handler - %s() done", "stop_am_scan");
    return 0;
}

int am_scan_get_status(const ZqAm_VmId &vm, ZqaPluginAm::CAmStatus &answer)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    std::string id = VmText(vm);
    qelo_log_set_uuid(id.c_str());
    QELO_LOG(QELO_LOG_NOTICE, "%s('%s') doing", __func__, id.c_str());
    // The event starts with no payload but with free as its destructor, so the id copied in below
    // is freed when the event is released.
    qelo_event *event = cmd_event_new(QELO_EVENT_DISPATCHER, QELO_EVENT_CMD_HANDLER, QELO_EVENT_DISPATCHER_QUERY_VM,
                                      NULL, 0, free);
    if (event == NULL)
        return -1;
    event->payload = strdup(id.c_str());
    if (event->payload == NULL) {
        qelo_event_release(event);
        return -1;
    }
    event->payload_size = id.size() + 1;
    EventDispatchResult *block = cmd_attach_dispatch_result(event, QELO_DISPATCH_RESULT_TYPE_QUERY_VM);
    if (block == NULL) {
        QELO_LOG(QELO_LOG_ERR, "Can not allocate event dispatch result for QELO_DISPATCH_RESULT_TYPE_QUERY_VM");
        qelo_event_release(event);
        return -1;
    }
    // Written before sending, so any field the dispatcher leaves untouched comes back as these
    // values.
    EventDispatchQueryVM *q = static_cast<EventDispatchQueryVM *>(block->data);
    q->scan_type = 3;
    q->scan_status = 4;
    q->im_scan_type = 3;
    q->im_scan_status = 4;
    q->rc_scan_status = 5;
    q->rt_driver_status = 0;
    q->driver_offline_reason = 0;
    q->driver_fallback = 0;
    int rc = send_qelo_event_sync(event);
    if (rc != 0) {
        qelo_event_release(event);
        return rc;
    }
    // The answer is read from whatever result the event holds after the send, and only once its
    // type has been checked.
    block = static_cast<EventDispatchResult *>(event->result);
    if (!IsValidEventDispatchResult(block, QELO_DISPATCH_RESULT_TYPE_QUERY_VM)) {
        qelo_event_release(event);
        return -1;
    }
    q = static_cast<EventDispatchQueryVM *>(block->data);
    using ZqaPluginAm::AssignValue;
    // Statuses above 5 are reported as 4; a status of 9, for example, becomes 4, while 0 to 5 pass
    // through.
    AssignValue<int32_t>(answer, answer.scanStatus, q->scan_status <= 5 ? (int32_t)q->scan_status : 4);
    // Scan type 2 becomes 1 and 3 becomes 2; any other type becomes 0.
    AssignValue<int32_t>(answer, answer.scanType, q->scan_type == 2 ? 1 : q->scan_type == 3 ? 2 : 0);
    AssignValue<int32_t>(answer, answer.imScanStatus, q->im_scan_status <= 5 ? (int32_t)q->im_scan_status : 4);
    int32_t rcStatus = q->rc_scan_status <= 5 ? (int32_t)q->rc_scan_status : 4;
    AssignValue<int32_t>(answer, answer.rcScanStatus, rcStatus);
    // Only integrity type 5 reports 1; the preset 3 and every other value report 0.
    AssignValue<int32_t>(answer, answer.imScanType, q->im_scan_type == 5 ? 1 : 0);
    AssignValue<bool>(answer, answer.scanFlag, q->rt_driver_status != 0);
    // An index above 11 gives 1; intmax_t matches the %jd in the log line below.
    intmax_t offline = q->driver_offline_reason <= 11 ? kOfflineReason[q->driver_offline_reason] : 1;
    AssignValue<int32_t>(answer, answer.driverOfflineReason, (int32_t)offline);
    AssignValue<bool>(answer, answer.driverFallback, q->driver_fallback != 0);
    AssignValue<bool>(answer, answer.sapAdapterOutOfDate, q->sap_adapter_out_of_date != 0);
    QELO_LOG(QELO_LOG_NOTICE, "%s('%s') done: %d,%d,%d,%d,%jd,%d\n", __func__, id.c_str(), (int)q->scan_status,
             (int)q->scan_type, (int)q->rt_driver_status, (int)q->sap_adapter_out_of_date, offline,
             (int)q->driver_fallback);
    QELO_LOG(QELO_LOG_NOTICE, "%s('%s') RCScan status was %d converted %d", __func__, id.c_str(),
             (int)q->rc_scan_status, rcStatus);
    qelo_event_release(event);
    return 0;
}

int am_delete_vm(const ZqAm_VmId &vm)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    {
        std::lock_guard<std::mutex> lock(g_notification_mutex);
        // Stored notifications are dropped before the dispatcher hears of the deletion and stay
        // dropped even if forwarding fails.
        g_notification_map.erase(VmText(vm));
    }
    // rc is 0 once the id was sent and -1 otherwise; the scan-cache step below runs only on 0.
    int rc = cmd_forward_vm_id(__func__, vm, QELO_EVENT_DISPATCHER, QELO_EVENT_DISPATCHER_DELETE_VM);
    // The scan-cache policies only its document named go with the VM.
    if (rc == 0)
        scancache_policy_retain(VmText(vm).c_str(), 0, NULL, 0);
    return rc;
}

int am_reset_blp_failure_count(void)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    // The event carries no payload; allocation and send failures both end as -1.
    qelo_event *event = cmd_event_new(QELO_EVENT_RTHOOK, QELO_EVENT_CMD_HANDLER,
                                      QELO_EVENT_DISPATCHER_RESET_BLP_FAILURE_COUNT, NULL, 0, free);
    if (event == NULL) {
        QELO_LOG(QELO_LOG_ERR, "[BLP][Reset] Allocate event failed");
        return -1;
    }
    int rc = send_qelo_event_sync(event);
    qelo_event_release(event);
    if (rc != 0) {
        QELO_LOG(QELO_LOG_ERR, "[BLP][Reset] Send event failed: %d", rc);
        return -1;
    }
    return 0;
}

int am_update_pattern(void)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    QELO_LOG(QELO_LOG_DEBUG, "[BLP] Reset BLP when Pattern Updates");
    // The reset's result is ignored, so a failed or refused reset does not stop the pattern
    // update.
    am_reset_blp_failure_count();
    QELO_LOG(QELO_LOG_NOTICE, "cmd_handler - %s() doing", __func__);
    build_pattern_softlinks();
    qelo_event *event = cmd_event_new(QELO_EVENT_DISPATCHER, QELO_EVENT_CMD_HANDLER,
                                      QELO_EVENT_DISPATCHER_PATTERN_UPDATE, NULL, 0, free);
    if (event == NULL)
        return -1;
    int rc = send_qelo_event_sync(event);
    // rc is already copied, so the event can be released first; any nonzero send result becomes
    // -1.
    qelo_event_release(event);
    if (rc != 0)
        return -1;
    QELO_LOG(QELO_LOG_NOTICE, "cmd_handler - %s() done", __func__);
    return 0;
}
