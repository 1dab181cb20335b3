/*
 * Builds the on-demand scan command and sends VM scan status records, and maps each scan type to
 * the module that owns it. Records come zero-filled from qelo_rec_calloc before any field is set,
 * so fields a caller does not pass stay 0.
 */
#include "qelo_scan_status.h"

#include <cstdlib>
#include <cstring>

#include "qelo_common.h"
#include "qelo_log.h"
#include "qelo_record_alloc.h"

namespace {

// Bounded copy that always leaves byte 47 as NUL, whatever the source's length.
void CopyUuid(char (&dst)[QELO_SCAN_UUID_SIZE], const char *src)
{
    // A NULL source leaves the zero-filled destination empty.
    if (src)
        qelo_copy_fixed(dst, QELO_SCAN_UUID_SIZE, src);
}

}  // namespace

extern "C" {

uint32_t qelo_scan_type_owner(int32_t scan_type)
{
    switch (scan_type) {
    case QELO_SCAN_TYPE_LOCAL:
        return 0;
    case QELO_SCAN_TYPE_INTEGRITY:
        return QELO_EVENT_IM_SCAN;
    case QELO_SCAN_TYPE_PRIORITY:
        return QELO_EVENT_RECOMMENDATION_SCAN;
    case QELO_SCAN_TYPE_APP_CONTROL:
        return QELO_EVENT_AC;
    case QELO_SCAN_TYPE_INTEGRITY_MONITOR:
        return QELO_EVENT_IM;
    // Example: QELO_SCAN_TYPE_ANTIMALWARE (2) and an unknown value such as 99 both land here and
    // go to scan control.
    default:  // QELO_SCAN_TYPE_ANTIMALWARE and anything unknown
        return QELO_EVENT_SCANENGINE;
    }
}

int qelo_profile_type_is_manual(int32_t profile_type)
{
    return profile_type == QELO_PROFILE_TYPE_REALTIME || profile_type == QELO_PROFILE_TYPE_MANUAL;
}

qelo_event_ods_cmd *qelo_make_ods_cmd(const char *uuid, int32_t profile_type, int32_t scan_type,
                                      qelo_rtscan_filter *filter)
{
    auto *cmd = static_cast<qelo_event_ods_cmd *>(qelo_rec_calloc(1, sizeof(qelo_event_ods_cmd)));
    if (!cmd) {
        QELO_LOG(QELO_LOG_CRIT, "malloc(get_rtscan_filter) failed");
        // The caller handed the filter over; nobody else would free it.
        qelo_event_free_rtscan_filter(filter);
        return nullptr;
    }
    CopyUuid(cmd->uuid, uuid);
    cmd->profile_type = profile_type;
    cmd->scan_type = scan_type;
    cmd->filter = filter;
    return cmd;
}

int qelo_send_scan_status(const qelo_scan_vm_status *status, uint32_t event_id)
{
    if (!status)
        return -1;
    auto *copy = static_cast<qelo_scan_vm_status *>(qelo_rec_calloc(1, sizeof(qelo_scan_vm_status)));
    if (!copy)
        return -1;
    *copy = *status;
    // The struct copy takes skipped_path as a pointer only, so its text must outlive the
    // synchronous send; the uuid is copied again so byte 47 is NUL even when the source filled all
    // 48 bytes.
    CopyUuid(copy->uuid, status->uuid);
    qelo_event *event = qelo_event_alloc(0);
    if (!event) {
        free(copy);
        return -1;
    }
    event->destination = QELO_EVENT_CMD_HANDLER;
    event->source = QELO_EVENT_MANUALSCAN;
    event->event_id = event_id;
    event->payload = copy;
    event->payload_size = sizeof(*copy);
    // The event frees the copy with free() when it is released; the early return above frees it
    // directly because no event holds it yet.
    event->payload_destructor = free;
    send_qelo_event_sync(event);
    qelo_event_release(event);
    return 0;
}

}  // extern "C"
