// Task operations of scans that another module owns (every scan type but the local walk), the dying list
// with its worker thread, the VM stop and vMotion save handlers, the per-VM vMotion state file and the
// restore request.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/times.h>
#include <time.h>
#include <unistd.h>

#include "full_scan_core.h"
#include "qelo_common.h"
#include "qelo_log.h"
#include "qelo_plain_name.h"

namespace {

// ---- Scans of an owner module and the on-demand scan module ------------------------------------------

struct EpsecData {
    // Guards finished and pairs with cond. EpsecFinished sets the flag and signals; EpsecRun waits
    // on it.
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    // Zero from calloc until EpsecFinished sets it to 1; it is never cleared afterwards.
    int32_t finished;
};

// Sends one ODS command for the task (it takes over filter) and returns the event, which the caller
// releases; NULL when the command or the event cannot be allocated.
qelo_event *SendOds(uint32_t destination, uint32_t event_id, const qelo_full_scan_task *task,
                    qelo_rtscan_filter *filter)
{
    // The command is built from the task's id, profile and scan type. The event is sent
    // synchronously, so any answer is attached to it on return.
    qelo_event_ods_cmd *cmd = qelo_make_ods_cmd(task->uuid, task->profile_type, task->scan_type, filter);
    if (!cmd)
        return NULL;
    qelo_event *e = full_scan_event(destination, event_id, cmd, sizeof(*cmd),
                                    reinterpret_cast<qelo_event_destructor_fn>(qelo_event_free_ods_cmd));
    if (!e)
        return NULL;
    send_qelo_event_sync(e);
    return e;
}

// The on-demand scan module's answer, or NULL when it attached none.
const qelo_event_ods_cmd_result *OdsAnswer(const qelo_event *e)
{
    // A result_size of 0 is accepted as an unknown size. Only a known size that is too small is
    // treated as no answer.
    if (!e->result || (e->result_size != 0 && e->result_size < sizeof(qelo_event_ods_cmd_result)))
        return NULL;
    return static_cast<const qelo_event_ods_cmd_result *>(e->result);
}

// One command to the on-demand scan module: -1 when it cannot be sent, -12 without an answer, else the
// answer's rc (the command takes over filter).
int OdsRc(qelo_full_scan_task *task, uint32_t event_id, const char *name, qelo_rtscan_filter *filter, int ok_level)
{
    qelo_event *e = SendOds(QELO_EVENT_RTSCAN, event_id, task, filter);
    if (!e)
        return -1;
    const qelo_event_ods_cmd_result *answer = OdsAnswer(e);
    // -12 stands for a missing answer, to tell it apart from -1 for a command that could not be
    // sent.
    int rc = answer ? answer->rc : -12;
    qelo_event_release(e);
    if (rc == 0)
        QELO_LOG(ok_level, "send_qelo_event_sync(%s) ok", name);
    else
        QELO_LOG(2, "send_qelo_event_sync(%s) failed: %d", name, rc);
    return rc;
}

int EpsecInit(qelo_full_scan_ctx *, qelo_full_scan_task *task)
{
    // calloc leaves finished at 0, so the first EpsecRun waits.
    auto *d = static_cast<EpsecData *>(calloc(1, sizeof(EpsecData)));
    if (!d)
        return -1;
    pthread_mutex_init(&d->mutex, NULL);
    pthread_cond_init(&d->cond, NULL);
    task->op_data = d;
    QELO_LOG(6, "%s() done", "epsec_ods_init");
    return 0;
}

int EpsecFini(qelo_full_scan_ctx *, qelo_full_scan_task *task)
{
    auto *d = static_cast<EpsecData *>(task->op_data);
    if (d) {
        pthread_cond_destroy(&d->cond);
        pthread_mutex_destroy(&d->mutex);
        free(d);
        task->op_data = NULL;
    }
    QELO_LOG(6, "%s() done", "epsec_ods_fini");
    return 0;
}

int EpsecStart(qelo_full_scan_ctx *, qelo_full_scan_task *task)
{
    // The owner builds the scan filter from the VM's configuration; owners outside the system give none,
    // and the walk then runs without one.
    QELO_LOG(2, "send_qelo_event_sync(start module ods) scan_type: %d", task->scan_type);
    qelo_rtscan_filter *filter = NULL;
    // Step one asks the scan type's owner, without a filter, to prepare. Its own rc is ignored;
    // only the on-demand module's answer to step two is returned.
    qelo_event *e = SendOds(qelo_scan_type_owner(task->scan_type), QELO_EVENT_COMMON_START_ODS, task, NULL);
    if (e) {
        // Only a filter handed over with the filter's own destructor is taken; anything else goes with the event.
        if (e->result && e->result_destructor == reinterpret_cast<qelo_event_destructor_fn>(qelo_event_free_rtscan_filter)) {
            filter = static_cast<qelo_rtscan_filter *>(e->result);
            e->result = NULL;
            e->result_size = 0;
        }
        qelo_event_release(e);
        QELO_LOG(5, "qelo_event_release(start module ods) done: %p", (void *)filter);
    }
    // The filter, or NULL when the owner handed none over, passes to the on-demand scan command,
    // which takes it over.
    return OdsRc(task, QELO_EVENT_COMMON_START_ODS, "START_ODS", filter, 5);
}

int EpsecStop(qelo_full_scan_ctx *ctx, qelo_full_scan_task *task)
{
    // The owner is told first and its answer is dropped. Only the on-demand module's answer
    // decides rc and the counters.
    qelo_event *e = SendOds(qelo_scan_type_owner(task->scan_type), QELO_EVENT_COMMON_STOP_ODS, task, NULL);
    if (e) {
        qelo_event_release(e);
        QELO_LOG(5, "qelo_event_release(stop module ods) done");
    }
    e = SendOds(QELO_EVENT_RTSCAN, QELO_EVENT_COMMON_STOP_ODS, task, NULL);
    if (!e)
        return -1;
    const qelo_event_ods_cmd_result *answer = OdsAnswer(e);
    int rc = -12;
    // The counters are written under the module lock, which other readers of the task counters
    // also take. For example, 0/0/0 keeps the task's counts, while 10/1/0 replaces them.
    if (answer) {
        rc = answer->rc;
        pthread_mutex_lock(&ctx->lock);
        // A zero answer means the walk kept no counters: the owner's report stands.
        if ((int64_t)answer->scanned_count + answer->detected_count + answer->failed_count != 0) {
            task->scanned_count = (uint32_t)answer->scanned_count;
            task->detected_count = (uint32_t)answer->detected_count;
            task->failed_count = (uint32_t)answer->failed_count;
        }
        pthread_mutex_unlock(&ctx->lock);
    }
    qelo_event_release(e);
    if (rc == 0)
        QELO_LOG(5, "send_qelo_event_sync(STOP_ODS) ok: %d,%d,%d", (int)task->scanned_count, (int)task->detected_count,
                 (int)task->failed_count);
    else
        QELO_LOG(2, "send_qelo_event_sync(STOP_ODS) failed: %d", rc);
    return rc;
}


// Pause and resume log success at level 2, unlike start, which logs it at 5.
int EpsecPause(qelo_full_scan_ctx *, qelo_full_scan_task *task)
{
    return OdsRc(task, QELO_EVENT_COMMON_PAUSE_ODS, "PAUSE_ODS", NULL, 2);
}

int EpsecResume(qelo_full_scan_ctx *, qelo_full_scan_task *task)
{
    return OdsRc(task, QELO_EVENT_COMMON_RESUME_ODS, "RESUME_ODS", NULL, 2);
}

// Builds an absolute deadline on CLOCK_REALTIME, the clock pthread_cond_timedwait uses with
// default condition attributes.
void DeadlineIn(struct timespec *ts, int seconds)
{
    clock_gettime(CLOCK_REALTIME, ts);
    ts->tv_sec += seconds;
}

// Waits at most about one second and returns the flag: 0 while the scan still runs, 1 once
// EpsecFinished has set it. An early wakeup simply returns 0.
int EpsecRun(qelo_full_scan_ctx *, qelo_full_scan_task *task)
{
    auto *d = static_cast<EpsecData *>(task->op_data);
    pthread_mutex_lock(&d->mutex);
    if (!d->finished) {
        struct timespec ts;
        DeadlineIn(&ts, 1);
        pthread_cond_timedwait(&d->cond, &d->mutex, &ts);
    }
    int finished = d->finished;
    pthread_mutex_unlock(&d->mutex);
    return finished;
}

int EpsecFinished(qelo_full_scan_ctx *, qelo_full_scan_task *task)
{
    auto *d = static_cast<EpsecData *>(task->op_data);
    pthread_mutex_lock(&d->mutex);
    // Setting the flag under the mutex before signalling keeps a waiter from missing it between
    // its check and its wait.
    d->finished = 1;
    pthread_cond_signal(&d->cond);
    pthread_mutex_unlock(&d->mutex);
    return 0;
}

// ---- The dying worker ---------------------------------------------------------------------------------

void *DyingWorker(void *arg)
{
    // Holds the module lock for the whole loop and drops it only while stopping a task. Each pass
    // looks at the first dying task alone and, if it has not timed out, waits up to a second or
    // until dying_cond is signalled.
    auto *ctx = static_cast<qelo_full_scan_ctx *>(arg);
    QELO_LOG(6, "full_scan_dying_worker() started");
    long tck = sysconf(_SC_CLK_TCK);
    pthread_mutex_lock(&ctx->lock);
    while (!__atomic_load_n(&ctx->stop, __ATOMIC_SEQ_CST)) {
        qelo_full_scan_task *t = full_scan_first(&ctx->dying);
        if (t) {
            struct tms buf;
            uint64_t now = (uint64_t)times(&buf);
            // mark is in clock ticks from times(). For example, with 100 ticks a second, mark 1000
            // and now 4100 give 31 seconds, which meets a timeout of 30. A now below mark is not
            // counted as elapsed.
            if (now >= t->mark && tck > 0 &&
                (int64_t)(((uint32_t)now - (uint32_t)t->mark) / (uint32_t)tck) >= full_scan_dying_timeout) {
                // Moving the task to ended before unlocking keeps the stop-VM and save handlers
                // from finding it as dying while it is being stopped.
                list_move_tail(&t->link, &ctx->ended);
                pthread_mutex_unlock(&ctx->lock);
                full_scan_do_stop_task(ctx, t);
                pthread_mutex_lock(&ctx->lock);
                // Skips the wait so the new first dying task is checked at once.
                continue;
            }
        }
        struct timespec ts;
        DeadlineIn(&ts, 1);
        pthread_cond_timedwait(&ctx->dying_cond, &ctx->lock, &ts);
    }
    pthread_mutex_unlock(&ctx->lock);
    return NULL;
}

// Moves a dying task to the head of the ended list with the end code (the caller holds the lock).
void EndDying(qelo_full_scan_ctx *ctx, qelo_full_scan_task *task, int32_t reason)
{
    list_move(&task->link, &ctx->ended);
    task->reason = reason;
    // rc is cleared, so the end is marked only by the reason.
    task->rc = 0;
}

}  // namespace

// Default root for the local walk; the local_root module argument overwrites it.
char full_scan_local_root[1024] = "/tmp";

int full_scan_start_dying_worker(qelo_full_scan_ctx *ctx)
{
    int rc = pthread_create(&ctx->dying_thread, NULL, DyingWorker, ctx);
    // dying_started is true only when pthread_create succeeded; rc is pthread's error number, not
    // -1.
    ctx->dying_started = rc == 0;
    return rc;
}

bool full_scan_vmotion_path(const char *uuid, char *out, size_t size)
{
    // The id comes from the agent and names a folder that is appended to and unlinked.
    if (!qelo_is_plain_name(uuid, QELO_SCAN_UUID_SIZE))
        return false;
    // The path is relative to the current directory. It is refused when truncated or longer than
    // 255 characters, so it always fits a 256-byte buffer.
    int n = snprintf(out, size, "%s/%s/%s", "../guests", uuid, "am/zq_am.vmotion");
    return n > 0 && (size_t)n < size && n <= 255;
}

int full_scan_save_task_state(qelo_full_scan_ctx *, qelo_full_scan_task *task)
{
    // Priority scans keep no state and report success.
    if (task->scan_type == QELO_SCAN_TYPE_PRIORITY)
        return 0;
    // The time since the last update goes to the bucket of the current status: running to run,
    // paused to pause, anything else to queue. This happens before the path check, so it counts
    // even when nothing is written.
    uint32_t elapsed = full_scan_update_elapsed(task);
    int status = full_scan_task_status(task);
    if (status == QELO_SCAN_QUERY_RUNNING)
        task->run_elapsed += elapsed;
    else if (status == QELO_SCAN_QUERY_PAUSED)
        task->pause_elapsed += elapsed;
    else
        task->queue_elapsed += elapsed;
    char path[256];
    if (!full_scan_vmotion_path(task->uuid, path, sizeof(path))) {
        QELO_LOG(3, "save_task_state(%s): the VM id names no state file", task->uuid);
        return -EINVAL;
    }
    // "a" appends, so each save adds another block of seven lines to the file. "e" opens it
    // close-on-exec. A failure returns -errno.
    FILE *f = fopen(path, "ae");
    if (!f)
        return -errno;
    fprintf(f, "profile_type=%d\n", task->profile_type);
    fprintf(f, "scan_type=%d\n", task->scan_type);
    fprintf(f, "state=%d\n", (int)task->state);
    fprintf(f, "queue_elapsed=%d\n", (int)task->queue_elapsed);
    fprintf(f, "pause_elapsed=%d\n", (int)task->pause_elapsed);
    fprintf(f, "run_elapsed=%d\n", (int)task->run_elapsed);
    fprintf(f, "record_time=%ld\n", (long)time(NULL));
    fclose(f);
    return 0;
}

extern "C" {

// Same slot order as the local table: init, start, stop, pause, resume, run, finished, fini.
const qelo_full_scan_op qelo_full_scan_epsec_op = {EpsecInit, EpsecStart, EpsecStop,     EpsecPause,
                                                   EpsecResume, EpsecRun, EpsecFinished, EpsecFini};

int qelo_full_scan_handle_stop_vm(qelo_full_scan_ctx *ctx, const char *uuid)
{
    // Polls once a second. A dying task is ended as VM-stopped and stopped outside the lock. A
    // task found in any other live list is polled again, until attempt 21, about 20 seconds, or
    // shutdown.
    for (int attempt = 1;; ++attempt) {
        pthread_mutex_lock(&ctx->lock);
        uint32_t mask = FULL_SCAN_LIST_NOT_ENDED;
        qelo_full_scan_task *t = full_scan_find_task(ctx, uuid, &mask, 0);
        bool end = t && mask == FULL_SCAN_LIST_DYING;
        if (end)
            EndDying(ctx, t, QELO_SCAN_VM_RC_VM_STOPPED);
        pthread_mutex_unlock(&ctx->lock);
        if (t)
            QELO_LOG(5, "qelo_full_scan_handle_stop_vm(%s): find task on queue(%d) try %d", uuid, (int)mask, attempt);
        if (end)
            full_scan_do_stop_task(ctx, t);
        uint32_t stop = __atomic_load_n(&ctx->stop, __ATOMIC_SEQ_CST);
        if (stop || attempt == 21) {
            QELO_LOG(4, "qelo_full_scan_handle_stop_vm(%s): timeout(%d) or shutdown(%d)", uuid, attempt, (int)stop);
            return 0;
        }
        sleep(1);
        // After a task is ended, the next attempt finds none and returns here. The result is
        // always 0.
        if (!t)
            return 0;
    }
}

int qelo_full_scan_handle_zq_am_save(qelo_full_scan_ctx *ctx, const char *uuid)
{
    pthread_mutex_lock(&ctx->lock);
    uint32_t mask = FULL_SCAN_LIST_NOT_ENDED;
    qelo_full_scan_task *t = full_scan_find_task(ctx, uuid, &mask, 0);
    // A dying task is ended with the vMotion reason instead of being saved. Any other live task
    // gets its state appended while the lock is held.
    if (t && mask == FULL_SCAN_LIST_DYING) {
        EndDying(ctx, t, QELO_SCAN_VM_RC_VMOTION);
        pthread_mutex_unlock(&ctx->lock);
        full_scan_do_stop_task(ctx, t);
        return 0;
    }
    if (t)
        full_scan_save_task_state(ctx, t);
    // Returns 0 even when the state file could not be written.
    pthread_mutex_unlock(&ctx->lock);
    return 0;
}

int qelo_full_scan_restore_task(qelo_full_scan_ctx *ctx, const char *uuid, const qelo_full_scan_restore_record *record)
{
    if (!record)
        return -1;
    QELO_LOG(5, "qelo_full_scan_restore_task(%s) new_task profile_type=%d scan_type=%d", uuid, record->profile_type,
             record->scan_type);
    // The new task takes the record's times, counters and state before the lists are searched, so
    // whichever path queues it keeps them.
    qelo_full_scan_task *task = qelo_full_scan_new_task(ctx, uuid, record->profile_type, record->scan_type);
    if (!task) {
        QELO_LOG(2, "qelo_full_scan_new_task() failed");
        return -12;
    }
    task->queue_elapsed = (uint32_t)record->queue_elapsed;
    task->pause_elapsed = (uint32_t)record->pause_elapsed;
    task->run_elapsed = (uint32_t)record->run_elapsed;
    task->scanned_count = (uint32_t)record->scanned_count;
    task->detected_count = (uint32_t)record->detected_count;
    task->failed_count = (uint32_t)record->failed_count;
    task->state = (uint16_t)record->state;

    pthread_mutex_lock(&ctx->lock);
    uint32_t mask = FULL_SCAN_LIST_ALL;
    // Looks for a task of the same VM and scan type in every list; mask is updated with the list
    // where it was found.
    qelo_full_scan_task *old = full_scan_find_task(ctx, task->uuid, &mask, record->scan_type);
    if (!old) {
        uint32_t any = FULL_SCAN_LIST_ALL;
        // A second lookup with scan type 0 sets the pending flag when the VM already has another
        // task.
        bool pending = full_scan_find_task(ctx, task->uuid, &any, 0) != NULL;
        full_scan_queue_task(ctx, pending, task);
        pthread_mutex_unlock(&ctx->lock);
        return 0;
    }
    // A dying task of the same kind gives way. It is unlinked under the lock and freed after
    // unlocking, and the restored one is queued as not pending.
    if (mask == FULL_SCAN_LIST_DYING) {
        list_del(&old->link);
        full_scan_queue_task(ctx, false, task);
        pthread_mutex_unlock(&ctx->lock);
        qelo_full_scan_free_task(ctx, old);
        return 0;
    }
    QELO_LOG(2, "qelo_full_scan_restore_task(%s) failed:  %d/%d/%d rc=%d", uuid,
             __atomic_load_n(&ctx->active_workers, __ATOMIC_SEQ_CST), ctx->running_count, ctx->schedule_running, -16);
    pthread_mutex_unlock(&ctx->lock);
    // Any live task of that kind is kept; the new task is freed and -16 is returned.
    qelo_full_scan_free_task(ctx, task);
    return -16;
}

}  // extern "C"
