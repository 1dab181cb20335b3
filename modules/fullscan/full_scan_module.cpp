// The full scan module's frame: the operations table the module manager drives, the module arguments and
// the event switch that hands each event to the task core and answers it.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "full_scan_core.h"
#include "qelo_common.h"
#include "qelo_event_dispatch.h"
#include "qelo_log.h"
#include "qelo_module_mgr.h"

namespace {

// Copies a VM id from a payload that may lack its NUL within 48 bytes.
void VmId(const qelo_event *event, char (&out)[QELO_SCAN_UUID_SIZE])
{
    // Zeroing the whole buffer first leaves an empty id when there is no payload, and a terminator
    // after any copied bytes. For example, a payload_size of 10 copies at most 10 bytes and leaves
    // the rest zero.
    memset(out, 0, sizeof(out));
    if (!event->payload)
        return;
    // A payload_size of 0 is taken as an unknown size, so the copy is limited only by the buffer,
    // one byte short of its end.
    size_t limit = QELO_SCAN_UUID_SIZE - 1;
    if (event->payload_size != 0 && event->payload_size < limit)
        limit = event->payload_size;
    strncpy(out, static_cast<const char *>(event->payload), limit);
}

// A size of zero counts as fitting, so only a known size smaller than the structure is refused.
bool PayloadFits(const qelo_event *event, size_t size)
{
    return event->payload && (event->payload_size == 0 || event->payload_size >= size);
}

// Reads comma-separated key=value pairs. Unknown keys are skipped, a later repeat of a key
// overrides an earlier one, and atoi turns a non-numeric value into 0.
void ParseArgs(const char *args, int *nr_worker)
{
    char buf[512];
    // Arguments longer than 511 characters are cut. The explicit terminator is needed because
    // strncpy leaves none when it truncates.
    strncpy(buf, args ? args : "", sizeof(buf) - 1);
    buf[sizeof(buf) - 1] = '\0';
    char *rest = buf;
    // strsep writes terminators into buf in place, which is why the arguments are copied first.
    for (char *tok = strsep(&rest, ","); tok; tok = strsep(&rest, ",")) {
        char *eq = strchr(tok, '=');
        // A token without a key or a value ends the parse, an empty one ("a=1,,b=2") included.
        if (!eq || eq == tok || eq[1] == '\0')
            break;
        *eq = '\0';
        const char *key = tok, *value = eq + 1;
        if (strcmp(key, "nr_worker") == 0)
            *nr_worker = atoi(value);
        else if (strcmp(key, "check_vm_config") == 0)
            full_scan_check_vm_config = atoi(value);
        else if (strcmp(key, "dying_timeout") == 0)
            full_scan_dying_timeout = atoi(value);
        else if (strcmp(key, "resume_retry") == 0)
            full_scan_resume_retry = atoi(value);
        else if (strcmp(key, "local_root") == 0) {
            // The root the local walk starts from. A longer value is truncated to the array size
            // less one and then terminated.
            strncpy(full_scan_local_root, value, sizeof(full_scan_local_root) - 1);
            full_scan_local_root[sizeof(full_scan_local_root) - 1] = '\0';
        }
    }
}

// Builds the task core with one worker unless the arguments say otherwise. It returns the core as
// the module context, or NULL when the core cannot be set up.
void *full_scan_init(const char *args)
{
    int nr_worker = 1;
    ParseArgs(args, &nr_worker);
    // A negative count would make the pool refuse to start (a fatal error), a huge one starts that many
    // threads: keep to what set-worker accepts.
    if (nr_worker < 0 || nr_worker > 1023) {
        // An out-of-range value is replaced rather than clamped: 2000 becomes 1 and -5 becomes 1,
        // while 0 is kept.
        QELO_LOG(3, "full_scan module: nr_worker=%d out of range 0..1023, using 1", nr_worker);
        nr_worker = 1;
    }
    qelo_full_scan_ctx *ctx = NULL;
    int rc = qelo_full_scan_init(nr_worker, &ctx);
    if (rc != 0) {
        QELO_LOG(2, "full_scan module initiation failed: %d", rc);
        return NULL;
    }
    QELO_LOG(5, "full_scan module is initialized: nr_worker=%d", nr_worker);
    return ctx;
}

void full_scan_destroy(void *context)
{
    qelo_full_scan_fini(static_cast<qelo_full_scan_ctx *>(context));
}

// Starts the core first and then registers both dispatcher queries as synchronous, so dispatched
// events only arrive once the core is running.
int full_scan_start(void *context)
{
    qelo_full_scan_start(static_cast<qelo_full_scan_ctx *>(context));
    EventDispatchRegisterItem items[] = {{QELO_EVENT_DISPATCHER_QUERY_VM, 2, QELO_DISPATCH_MODE_SYNC, 0},
                                         {QELO_EVENT_DISPATCHER_VMOTION_SAVE, 2, QELO_DISPATCH_MODE_SYNC, 0}};
    QELODispatchEventRegister(QELO_EVENT_MANUALSCAN, 2, items);
    return 0;
}

int full_scan_stop(void *context)
{
    // Unregisters before stopping the core, so no dispatcher event is routed here while the tasks
    // are being stopped.
    QELODispatchEventUnregister(QELO_EVENT_MANUALSCAN, 0, NULL);
    qelo_full_scan_stop(static_cast<qelo_full_scan_ctx *>(context));
    return 0;
}

int full_scan_notify_stop(void *context)
{
    qelo_full_scan_notify_stop(static_cast<qelo_full_scan_ctx *>(context));
    return 0;
}

uint32_t full_scan_interested_event(void *)
{
    // The interest mask and the module id are the same value.
    return QELO_EVENT_MANUALSCAN;
}

uint32_t full_scan_module_id(void)
{
    return QELO_EVENT_MANUALSCAN;
}

// Returns value itself and, when the caller supplied both out pointers, also a heap copy that the
// caller owns. If malloc fails, the out pointers are left untouched and value is still returned.
int Answer(int value, void **result, size_t *result_size)
{
    if (result && result_size) {
        int32_t *block = static_cast<int32_t *>(malloc(sizeof(int32_t)));
        if (block) {
            *block = value;
            *result = block;
            *result_size = sizeof(int32_t);
        }
    }
    return value;
}

void QueryVm(qelo_full_scan_ctx *ctx, qelo_event *event)
{
    // Several modules answer this query into one shared block. The block is created here when
    // absent; otherwise it is written only when its size and type match.
    EventDispatchResult *block = static_cast<EventDispatchResult *>(event->result);
    if (!block) {
        block = EventDispatchResultCreate(QELO_DISPATCH_RESULT_TYPE_QUERY_VM);
        if (!block)
            return;
        event->result = block;
        event->result_size = sizeof(EventDispatchResult);
        event->result_destructor = EventDispatchResultFree;
    } else if (event->result_size != sizeof(EventDispatchResult) ||
               !IsValidEventDispatchResult(block, QELO_DISPATCH_RESULT_TYPE_QUERY_VM)) {
        return;  // somebody else's answer
    }
    char uuid[QELO_SCAN_UUID_SIZE];
    VmId(event, uuid);
    int32_t am_profile = 0, im_profile = 0;
    // Both scan types are always queried; each status and profile goes into its own pair of fields
    // in the block's data.
    int am = qelo_full_scan_query_task(ctx, uuid, QELO_SCAN_TYPE_ANTIMALWARE, &am_profile);
    int im = qelo_full_scan_query_task(ctx, uuid, QELO_SCAN_TYPE_INTEGRITY, &im_profile);
    EventDispatchQueryVM *q = static_cast<EventDispatchQueryVM *>(block->data);
    q->scan_type = (uint32_t)am_profile;
    q->scan_status = (uint32_t)am;
    q->im_scan_type = (uint32_t)im_profile;
    q->im_scan_status = (uint32_t)im;
    QELO_LOG(5, "full_scan_receive_event() - query scan: am(%d,%d),im(%d,%d)", am_profile, am, im_profile, im);
}

int full_scan_receive_event(void *context, qelo_event *event, void **result, size_t *result_size)
{
    auto *ctx = static_cast<qelo_full_scan_ctx *>(context);
    if (!ctx || !event)
        return 0;
    char uuid[QELO_SCAN_UUID_SIZE];
    int rc = 0;
    // Each malformed request gets its own code: -1 for start, -2 for stop, -1 for restore and
    // set-worker. A finished notice with a short payload is ignored but still answered with 0.
    switch (event->event_id) {
    case QELO_EVENT_MANUALSCAN_START_SCAN: {
        QELO_LOG(6, "full_scan_receive_event() - start scan");
        if (!PayloadFits(event, sizeof(qelo_manualscan_start_request)))
            return Answer(-1, result, result_size);
        VmId(event, uuid);
        rc = qelo_full_scan_add_task(ctx, uuid, static_cast<const qelo_manualscan_start_request *>(event->payload));
        return Answer(rc, result, result_size);
    }
    case QELO_EVENT_MANUALSCAN_STOP_SCAN:
        QELO_LOG(6, "full_scan_receive_event() - stop scan");
        if (!PayloadFits(event, sizeof(qelo_manualscan_stop_request)))
            return Answer(-2, result, result_size);
        VmId(event, uuid);
        rc = qelo_full_scan_del_task(ctx, uuid, static_cast<const qelo_manualscan_stop_request *>(event->payload));
        return Answer(rc, result, result_size);
    case QELO_EVENT_MANUALSCAN_SCAN_FINISHED:
        QELO_LOG(6, "full_scan_receive_event() - scan finished");
        if (PayloadFits(event, sizeof(qelo_scan_vm_status))) {
            VmId(event, uuid);
            qelo_full_scan_task_finished(ctx, uuid, static_cast<const qelo_scan_vm_status *>(event->payload));
        }
        return Answer(0, result, result_size);
    case QELO_EVENT_MANUALSCAN_RESTORE_SCAN:
        if (!PayloadFits(event, sizeof(qelo_full_scan_restore_record))) {
            rc = -1;
        } else {
            VmId(event, uuid);
            rc = qelo_full_scan_restore_task(ctx, uuid,
                                             static_cast<const qelo_full_scan_restore_record *>(event->payload));
        }
        QELO_LOG(2, "full_scan_receive_event() - restore scan = %d", rc);
        return Answer(rc, result, result_size);
    case QELO_EVENT_MANUALSCAN_SET_WORKER: {
        int nr = -1;
        if (PayloadFits(event, sizeof(int32_t))) {
            // nr stays -1 in the log when the payload is too small to hold a count.
            nr = *static_cast<const int32_t *>(event->payload);
            rc = qelo_full_scan_handle_set_worker(ctx, nr);
        } else {
            rc = -1;
        }
        QELO_LOG(2, "full_scan_receive_event() - set worker(%d) = %d", nr, rc);
        return Answer(rc, result, result_size);
    }
    case QELO_EVENT_DISPATCHER_QUERY_VM:
    case QELO_EVENT_COMMON_QUERY_VM:
        // The answer travels in the event's shared result block, not through Answer, so the return
        // value is just 0.
        QueryVm(ctx, event);
        return 0;
    case QELO_EVENT_DISPATCHER_VMOTION_SAVE:
    case QELO_EVENT_COMMON_VMOTION_SAVE:
        // No payload check is made here; VmId yields an empty id when the payload is NULL.
        VmId(event, uuid);
        rc = qelo_full_scan_handle_zq_am_save(ctx, uuid);
        QELO_LOG(2, "full_scan_receive_event() - zq_am save = %d", rc);
        return Answer(rc, result, result_size);
    case QELO_EVENT_COMMON_STOP_VM:
        VmId(event, uuid);
        rc = qelo_full_scan_handle_stop_vm(ctx, uuid);
        QELO_LOG(2, "full_scan_receive_event() - stop vm = %d", rc);
        return Answer(rc, result, result_size);
    case QELO_EVENT_COMMON_AGENT_ACTIVATION:
        // An activation payload that is too small is passed on as NULL rather than refused.
        rc = qelo_full_scan_handle_agent_activation(
            ctx, PayloadFits(event, sizeof(qelo_full_scan_activation))
                     ? static_cast<const qelo_full_scan_activation *>(event->payload)
                     : NULL);
        QELO_LOG(6, "full_scan_receive_event() - agent activation = %d", rc);
        return Answer(rc, result, result_size);
    default:
        return Answer(0, result, result_size);
    }
}

// Nothing is done on a crash notice.
void full_scan_crash(void *) {}

// Entries are positional and must stay in the manager's order: init, destroy, start, stop,
// interest, receive, id, crash, notify-stop.
qelo_module_operations full_scan_module_ope = {
    full_scan_init,         full_scan_destroy,   full_scan_start, full_scan_stop,        full_scan_interested_event,
    full_scan_receive_event, full_scan_module_id, full_scan_crash, full_scan_notify_stop,
};

}  // namespace

extern "C" FULL_SCAN_EXPORT qelo_module_operations *get_qelo_operations(void)
{
    return &full_scan_module_ope;
}
