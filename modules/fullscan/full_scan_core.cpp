// Task queues and workers of the full scan module. One mutex guards the lists, the counters and every
// task's state fields; task operations run without it (they send synchronous events, and the owner's end
// report takes the lock on its own thread), except `finished`, which runs under it.
#include "full_scan_core.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/times.h>
#include <unistd.h>

#include "qelo_common.h"
#include "qelo_log.h"

extern "C" {

// When nonzero, qelo_full_scan_add_task asks the scan engine for a VM configuration before it
// accepts a local or antimalware scan. 0 skips the query.
int full_scan_check_vm_config = 1;
// When nonzero, a task whose end reason is VM_STOPPED goes to the dying list instead of ending. 0
// ends such tasks at once.
int full_scan_dying_timeout = 10;
// Number of extra resume attempts after a -11 result. ResumeTask makes this many calls plus one,
// which is 7 by default.
int full_scan_resume_retry = 6;
// Optional hook that a worker runs right after it picks a task. It runs before the stop check,
// without the lock held.
void (*full_scan_after_pick)(void) = NULL;

// ---- Lists ------------------------------------------------------------------------------------------

static inline void ListInit(list_head *h)
{
    // An empty list is a head pointing at itself in both directions, and list_empty tests exactly
    // that.
    h->next = h;
    h->prev = h;
}
static inline void ListLink(list_head *e, list_head *prev, list_head *next)
{
    // Inserts e between prev and next. next->prev is written first, while prev->next still reaches
    // next, and prev->next is written last.
    next->prev = e;
    e->next = next;
    e->prev = prev;
    prev->next = e;
}
static inline void ListUnlink(list_head *e)
{
    // Joins the neighbours around the entry but leaves the entry's own pointers as they were; the
    // callers reset them.
    e->next->prev = e->prev;
    e->prev->next = e->next;
}

// list_add puts the entry right after the head, so full_scan_first returns it next. list_add_tail
// puts it last.
void list_add(list_head *entry, list_head *head) { ListLink(entry, head, head->next); }
void list_add_tail(list_head *entry, list_head *head) { ListLink(entry, head->prev, head); }
void list_del(list_head *entry)
{
    ListUnlink(entry);
    // list_del leaves NULL pointers, so the entry must be linked again before it is unlinked,
    // moved or tested for emptiness.
    entry->next = NULL;
    entry->prev = NULL;
}
void list_del_init(list_head *entry)
{
    ListUnlink(entry);
    ListInit(entry);
}
void list_move(list_head *entry, list_head *head)
{
    ListUnlink(entry);
    ListLink(entry, head, head->next);
}
void list_move_tail(list_head *entry, list_head *head)
{
    ListUnlink(entry);
    ListLink(entry, head->prev, head);
}
int list_empty(const list_head *head) { return head->next == head; }
static void Splice(list_head *list, list_head *head)
{
    // Inserts every entry of list right after head, keeping their order: head [A] and list [X, Y]
    // give head [X, Y, A]. The head of list still points into the joined list afterwards.
    list_head *first = list->next, *last = list->prev, *at = head->next;
    first->prev = head;
    head->next = first;
    last->next = at;
    at->prev = last;
}
void list_splice(list_head *list, list_head *head)
{
    if (!list_empty(list))
        Splice(list, head);
}
void list_splice_init(list_head *list, list_head *head)
{
    if (!list_empty(list)) {
        Splice(list, head);
        // Resetting the source head lets it be used again as an empty list.
        ListInit(list);
    }
}

}  // extern "C"

// ---- Helpers shared with the task operations ----------------------------------------------------------

namespace {

struct NamedList {
    uint32_t bit;
    // A pointer to a member of the context, so one table can address each list of any context.
    list_head qelo_full_scan_ctx::*head;
};

// The search order of find_task.
const NamedList kSearchOrder[] = {
    {FULL_SCAN_LIST_PRIORITY, &qelo_full_scan_ctx::priority}, {FULL_SCAN_LIST_MANUAL, &qelo_full_scan_ctx::manual},
    {FULL_SCAN_LIST_SCHEDULE, &qelo_full_scan_ctx::schedule}, {FULL_SCAN_LIST_RUNNING, &qelo_full_scan_ctx::running},
    {FULL_SCAN_LIST_ENDED, &qelo_full_scan_ctx::ended},       {FULL_SCAN_LIST_DYING, &qelo_full_scan_ctx::dying},
    {FULL_SCAN_LIST_PENDING, &qelo_full_scan_ctx::pending},
};

uint32_t LoadStop(qelo_full_scan_ctx *ctx)
{
    // stop is read atomically where the lock is not held; under the lock, PickTask reads it
    // directly.
    return __atomic_load_n(&ctx->stop, __ATOMIC_SEQ_CST);
}

// The running-class counter a task belongs to.
int32_t *ClassCounter(qelo_full_scan_ctx *ctx, const qelo_full_scan_task *task)
{
    // scan_type is tested first, so a priority scan counts in priority_running whatever its
    // profile, and the profile then splits manual from schedule. A task always maps to the same
    // counter, so the increment in PickTask and the later decrements match.
    if (task->scan_type == QELO_SCAN_TYPE_PRIORITY)
        return &ctx->priority_running;
    if (qelo_profile_type_is_manual(task->profile_type))
        return &ctx->manual_running;
    return &ctx->schedule_running;
}

void CopyUuid(char *dst, const char *src)
{
    qelo_copy_fixed(dst, QELO_SCAN_UUID_SIZE, src);
}

// Longest wait for the detections queued before a scan's end; past it the end line goes anyway.
constexpr int kDetectionWaitMs = 30000;

// Scan control hands a scan's detections to the command handler on the bus's one-thread pool, each queued
// before the file's scan returns. A record of no meaning to anyone (this module's own id, which its event
// switch answers with 0) queued there now is delivered after every one of them: once it is through, the end
// line, sent synchronously as always, reaches the agent after every detection of the scan. The record keeps
// this thread's reference while it waits and carries nothing of this library, so a wait that gives up leaves
// nothing behind that an unload could break.
void WaitForQueuedDetections()
{
    // The record goes to this module's own id with a NULL payload, so no destructor is needed.
    qelo_event *e = full_scan_event(QELO_EVENT_MANUALSCAN, QELO_EVENT_MANUALSCAN, NULL, 0, NULL);
    if (!e)
        return;
    e->class_flags = QELO_EVENT_FLAG_SINGLE;
    send_qelo_event_async(e);
    // While the bus still holds the record, its reference count stays above this thread's one.
    // Each round sleeps 1 ms, so the wait gives up after 30000 rounds, which is at least about 30
    // seconds.
    for (int waited = 0; __atomic_load_n(&e->ref_count, __ATOMIC_ACQUIRE) > 1; ++waited) {
        if (waited == kDetectionWaitMs) {
            QELO_LOG(3, "the detections queued before the end of a scan are not delivered yet");
            break;
        }
        g_usleep(1000);
    }
    // This thread's reference is dropped whether the record was delivered or the wait gave up.
    qelo_event_release(e);
}

void SendScanEvent(qelo_full_scan_task *task, uint32_t event_id, int32_t reason, int32_t rc, int32_t alive)
{
    qelo_scan_vm_status s;
    // Zeroing first leaves every field not set below at 0.
    memset(&s, 0, sizeof(s));
    CopyUuid(s.uuid, task->uuid);
    s.profile_type = task->profile_type;
    s.scan_type = task->scan_type;
    s.reason = reason;
    s.rc = rc;
    s.task_alive = alive;
    s.queue_elapsed = task->queue_elapsed;
    s.pause_elapsed = task->pause_elapsed;
    s.run_elapsed = task->run_elapsed;
    s.scanned_count = task->scanned_count;
    s.detected_count = task->detected_count;
    s.failed_count = task->failed_count;
    // Only the stop report waits for queued detections; the started, paused and resumed reports go
    // out at once.
    if (event_id == QELO_EVENT_CMD_HANDLER_SCAN_STOPPED)
        WaitForQueuedDetections();
    qelo_send_scan_status(&s, event_id);
}

// Preempts the first running task that matches and has no pause command yet; false when none does.
bool Preempt(qelo_full_scan_ctx *ctx, bool manual, const char *what)
{
    for (list_head *p = ctx->running.next; p != &ctx->running; p = p->next) {
        qelo_full_scan_task *t = FULL_SCAN_TASK_OF(p);
        // A task that already has a command keeps it: a pause written over an accepted stop would let the
        // stopped scan resume and run to its end.
        if ((qelo_profile_type_is_manual(t->profile_type) != 0) != manual || t->command != FULL_SCAN_CMD_NONE)
            continue;
        // The worker running the task sees the command at its next check in RunTask. It pauses the
        // task and puts it back at the head of its queue, which frees a worker for the queued
        // task.
        t->command = FULL_SCAN_CMD_PAUSE;
        QELO_LOG(2, "%s(%s) done", what, t->uuid);
        return true;
    }
    return false;
}

}  // namespace

// Queues a task (the caller holds the lock) and makes sure the pool has a work token for every live task.
void full_scan_queue_task(qelo_full_scan_ctx *ctx, bool pending, qelo_full_scan_task *task)
{
    // busy means every active worker is taken up by a running task, so a new task can start only
    // by preempting one.
    bool busy = ctx->running_count == __atomic_load_n(&ctx->active_workers, __ATOMIC_SEQ_CST);
    if (pending) {
        // A pending task waits for the task with the same uuid to end, so no worker is signalled.
        // full_scan_do_stop_task queues it at that point.
        list_add_tail(&task->link, &ctx->pending);
    } else if (task->scan_type == QELO_SCAN_TYPE_PRIORITY) {
        list_add_tail(&task->link, &ctx->priority);
        // A priority task preempts a schedule task first, and a manual one only when no schedule
        // task could be paused.
        if (busy && (ctx->manual_running || ctx->schedule_running)) {
            if (!Preempt(ctx, false, "preempt_schedule_task"))
                Preempt(ctx, true, "preempt_manual_task");
        }
        pthread_cond_signal(&ctx->task_cond);
    } else if (qelo_profile_type_is_manual(task->profile_type)) {
        list_add_tail(&task->link, &ctx->manual);
        // A manual task preempts only schedule tasks, and a schedule task preempts nothing.
        if (busy && ctx->schedule_running)
            Preempt(ctx, false, "preempt_task");
        pthread_cond_signal(&ctx->task_cond);
    } else {
        list_add_tail(&task->link, &ctx->schedule);
        pthread_cond_signal(&ctx->task_cond);
    }
    if (!ctx->pool)
        return;
    // Pushes one token per call, then enough more that the pool's unprocessed tokens reach
    // task_count. For example, task_count 3 with 1 unprocessed token after the push gives 2 more
    // pushes. More tokens than tasks gives a negative count and no push.
    g_thread_pool_push(ctx->pool, ctx, NULL);
    int missing = __atomic_load_n(&ctx->task_count, __ATOMIC_SEQ_CST) - (int)g_thread_pool_unprocessed(ctx->pool);
    for (int i = 0; i < missing; ++i)
        g_thread_pool_push(ctx->pool, ctx, NULL);
}

qelo_event *full_scan_event(uint32_t destination, uint32_t event_id, void *payload, size_t size,
                            qelo_event_destructor_fn destructor)
{
    qelo_event *e = qelo_event_alloc(0);
    if (!e) {
        QELO_LOG(2, "qelo_event_alloc() failed");
        // On failure the payload is released here, with its destructor or with free, so the caller
        // gives up the payload in every case.
        if (payload)
            (destructor ? destructor : free)(payload);
        return NULL;
    }
    e->destination = destination;
    e->source = QELO_EVENT_MANUALSCAN;
    e->event_id = event_id;
    e->payload = payload;
    e->payload_size = size;
    e->payload_destructor = destructor;
    return e;
}

qelo_full_scan_task *full_scan_first(list_head *head)
{
    return list_empty(head) ? NULL : FULL_SCAN_TASK_OF(head->next);
}

uint32_t full_scan_update_elapsed(qelo_full_scan_task *task)
{
    struct tms t;
    uint64_t now = (uint64_t)times(&t);
    long tck = sysconf(_SC_CLK_TCK);
    // The difference is taken in 32 bits, so it stays correct across a wrap of the tick counter.
    // Dividing by the ticks per second gives whole seconds and drops the rest: 250 ticks at 100
    // per second give 2. The 50 ticks left over are lost, because mark moves to now anyway.
    uint32_t diff = (uint32_t)now - (uint32_t)task->mark;
    task->mark = now;
    return tck > 0 ? diff / (uint32_t)tck : 0;
}

int full_scan_task_status(const qelo_full_scan_task *task)
{
    // A stop command is reported as stopping whatever the task's state, until the task ends.
    return task->command == FULL_SCAN_CMD_STOP ? QELO_SCAN_QUERY_STOPPING : task->state;
}

// On entry mask selects the lists to search; on return it holds the bit of the list where the task
// was found, or 0. A key of 0 matches any scan_type. Lists are tried in kSearchOrder, so a uuid
// found both in a queue and in the running list is returned from the queue.
qelo_full_scan_task *full_scan_find_task(qelo_full_scan_ctx *ctx, const char *uuid, uint32_t *mask, int32_t key)
{
    uint32_t want = *mask;
    for (const NamedList &l : kSearchOrder) {
        if (!(want & l.bit))
            continue;
        list_head *head = &(ctx->*l.head);
        for (list_head *p = head->next; p != head; p = p->next) {
            qelo_full_scan_task *t = FULL_SCAN_TASK_OF(p);
            if (strcmp(t->uuid, uuid) == 0 && (key == 0 || key == t->scan_type)) {
                *mask = l.bit;
                return t;
            }
        }
    }
    *mask = 0;
    return NULL;
}

// Ends a task that its caller has already moved to the ended list with reason and rc set. The
// caller must not hold the lock, because this function takes it. The stop operation and the report
// run outside it.
void full_scan_do_stop_task(qelo_full_scan_ctx *ctx, qelo_full_scan_task *task)
{
    // reason is read once. VMOTION keeps the vmotion file, skips the stop operation and sends no
    // report, while OWNER_ENDED skips only the stop operation.
    const int32_t reason = task->reason;
    char path[256];
    if (reason != QELO_SCAN_VM_RC_VMOTION && full_scan_vmotion_path(task->uuid, path, sizeof(path)))
        unlink(path);
    // A task still queued never started, so there is nothing for the stop operation to end.
    if (task->state != QELO_SCAN_TASK_QUEUED && reason != QELO_SCAN_VM_RC_VMOTION &&
        reason != QELO_SCAN_VM_RC_OWNER_ENDED) {
        int rc = task->op->stop(ctx, task);
        if (rc != 0)
            QELO_LOG(5, "task->op->stop() failed: %d", rc);
    }
    pthread_mutex_lock(&ctx->lock);
    list_del(&task->link);
    uint32_t mask = FULL_SCAN_LIST_NOT_ENDED;
    // Another task with the same uuid waiting in the pending list is queued now that this one is
    // leaving. A match found first in another list is left alone.
    qelo_full_scan_task *next = full_scan_find_task(ctx, task->uuid, &mask, 0);
    if (next && mask == FULL_SCAN_LIST_PENDING) {
        list_del(&next->link);
        full_scan_queue_task(ctx, false, next);
    }
    // The time since the last mark goes to the bucket of the state the task ended in.
    uint32_t elapsed = full_scan_update_elapsed(task);
    if (task->state == QELO_SCAN_TASK_QUEUED)
        task->queue_elapsed += elapsed;
    else if (task->state == QELO_SCAN_TASK_PAUSED)
        task->pause_elapsed += elapsed;
    else
        task->run_elapsed += elapsed;
    pthread_mutex_unlock(&ctx->lock);
    QELO_LOG(5, "do_stop_task() - cleanup task[%s(%d:%d)]/%d\n", task->uuid, task->profile_type, task->scan_type,
             __atomic_load_n(&ctx->task_count, __ATOMIC_SEQ_CST));
    if (reason != QELO_SCAN_VM_RC_VMOTION)
        SendScanEvent(task, QELO_EVENT_CMD_HANDLER_SCAN_STOPPED, task->reason, task->rc, 0);
    // The task is freed last, after its report, and task_count drops along with it.
    qelo_full_scan_free_task(ctx, task);
}

namespace {

// Takes a running task off the running list with its end code; ends it unless it starts dying.
void FinishTask(qelo_full_scan_ctx *ctx, qelo_full_scan_task *task, int32_t reason, int32_t rc)
{
    pthread_mutex_lock(&ctx->lock);
    // Only a VM_STOPPED end with a nonzero full_scan_dying_timeout sends a task to the dying list.
    // Its state is saved first, and it gets no stop and no report here.
    bool dying = reason == QELO_SCAN_VM_RC_VM_STOPPED && full_scan_dying_timeout != 0;
    if (dying) {
        full_scan_save_task_state(ctx, task);
        list_move_tail(&task->link, &ctx->dying);
    } else {
        list_move_tail(&task->link, &ctx->ended);
    }
    task->reason = reason;
    task->rc = rc;
    // The running counters drop on both paths, since the task leaves the running list either way.
    ctx->running_count--;
    (*ClassCounter(ctx, task))--;
    pthread_mutex_unlock(&ctx->lock);
    if (!dying)
        full_scan_do_stop_task(ctx, task);
}

uint16_t Command(qelo_full_scan_ctx *ctx, qelo_full_scan_task *task)
{
    // command is written by other threads under the lock, so it is read under the lock too.
    pthread_mutex_lock(&ctx->lock);
    uint16_t c = task->command;
    pthread_mutex_unlock(&ctx->lock);
    return c;
}

void PauseTask(qelo_full_scan_ctx *ctx, qelo_full_scan_task *task)
{
    QELO_LOG(6, "run_task() - pausing");
    // The pause operation runs without the lock. If it fails, the task ends as PAUSE_FAILED
    // instead of pausing.
    int rc = task->op->pause(ctx, task);
    if (rc != 0) {
        QELO_LOG(2, "task->op->pause() failed: %d", rc);
        FinishTask(ctx, task, QELO_SCAN_VM_RC_PAUSE_FAILED, rc);
        return;
    }
    // The paused report goes out before the task is put back in its queue.
    SendScanEvent(task, QELO_EVENT_CMD_HANDLER_SCAN_PAUSED, 0, 0, 1);
    pthread_mutex_lock(&ctx->lock);
    // At the head, so the paused task is the next one its queue hands out.
    list_move(&task->link, qelo_profile_type_is_manual(task->profile_type) ? &ctx->manual : &ctx->schedule);
    ctx->running_count--;
    (*ClassCounter(ctx, task))--;
    task->state = QELO_SCAN_TASK_PAUSED;
    // Clearing the command lets the task run again when it is picked. Run time up to the pause is
    // added now, and pause time starts from this mark.
    task->command = FULL_SCAN_CMD_NONE;
    task->run_elapsed += full_scan_update_elapsed(task);
    pthread_mutex_unlock(&ctx->lock);
}

void RunTask(qelo_full_scan_ctx *ctx, qelo_full_scan_task *task)
{
    QELO_LOG(6, "run_task() - running");
    pthread_mutex_lock(&ctx->lock);
    task->state = QELO_SCAN_TASK_RUNNING;
    pthread_mutex_unlock(&ctx->lock);
    for (;;) {
        // The command is checked before every run step, so a pause or stop takes effect between
        // steps and never interrupts a step.
        uint16_t cmd = Command(ctx, task);
        if (cmd == FULL_SCAN_CMD_PAUSE) {
            PauseTask(ctx, task);
            return;
        }
        if (cmd == FULL_SCAN_CMD_STOP) {
            QELO_LOG(6, "run_task() - stopping");
            FinishTask(ctx, task, QELO_SCAN_VM_RC_STOPPED, 0);
            return;
        }
        // A nonzero step ends the task with the reason and rc stored on it. They are read under
        // the lock because qelo_full_scan_task_finished writes them from the reporter's thread.
        if (task->op->run(ctx, task) != 0) {
            pthread_mutex_lock(&ctx->lock);
            int32_t reason = task->reason, rc = task->rc;
            pthread_mutex_unlock(&ctx->lock);
            FinishTask(ctx, task, reason, rc);
            return;
        }
    }
}

void StartTask(qelo_full_scan_ctx *ctx, qelo_full_scan_task *task)
{
    int rc = task->op->start(ctx, task);
    if (rc != 0) {
        // A failed start ends the task as START_FAILED before any started report is sent.
        FinishTask(ctx, task, QELO_SCAN_VM_RC_START_FAILED, rc);
        return;
    }
    SendScanEvent(task, QELO_EVENT_CMD_HANDLER_SCAN_STARTED, 0, 0, 1);
    RunTask(ctx, task);
}

void ResumeTask(qelo_full_scan_ctx *ctx, qelo_full_scan_task *task)
{
    // With the default of 6 there are up to 7 resume calls. A -11 with no stop pending is retried
    // at once; any other error, or a stop, ends the task.
    int attempts = full_scan_resume_retry + 1;
    // Starting at -11 means that, with zero attempts, the task ends as RESUME_FAILED with rc -11.
    int rc = -11;
    for (int i = 0; i < attempts; ++i) {
        rc = task->op->resume(ctx, task);
        if (rc == 0) {
            SendScanEvent(task, QELO_EVENT_CMD_HANDLER_SCAN_RESUMED, 0, 0, 1);
            RunTask(ctx, task);
            return;
        }
        bool stopping = Command(ctx, task) == FULL_SCAN_CMD_STOP;
        if (rc == -11 && !stopping)
            continue;
        if (stopping)
            FinishTask(ctx, task, QELO_SCAN_VM_RC_STOPPED, 0);
        else
            FinishTask(ctx, task, QELO_SCAN_VM_RC_RESUME_FAILED, rc);
        return;
    }
    // Every attempt returned -11, so the task ends with that code.
    FinishTask(ctx, task, QELO_SCAN_VM_RC_RESUME_FAILED, rc);
}

// Moves the next queued task to the running list; with the queues empty, waits once for a signal.
qelo_full_scan_task *PickTask(qelo_full_scan_ctx *ctx, uint16_t *prev_state)
{
    pthread_mutex_lock(&ctx->lock);
    // Priority tasks come before manual ones, and manual ones before schedule tasks; the pending,
    // dying and ended lists are never picked from.
    qelo_full_scan_task *task = full_scan_first(&ctx->priority);
    if (!task)
        task = full_scan_first(&ctx->manual);
    if (!task)
        task = full_scan_first(&ctx->schedule);
    // Once the module stops nothing more is taken: what is still queued is ended by the module's stop.
    if (!task || ctx->stop) {
        // Tested under the lock: notify_stop sets stop and broadcasts under it, so no wake-up is lost.
        if (!ctx->stop)
            pthread_cond_wait(&ctx->task_cond, &ctx->lock);
        // The wait returns NULL whether or not a task arrived. This worker's token is spent, and
        // the next token pushed takes the task.
        pthread_mutex_unlock(&ctx->lock);
        return NULL;
    }
    // The task joins the tail of the running list and its class counter, both under the same lock
    // as the pick.
    list_move_tail(&task->link, &ctx->running);
    ctx->running_count++;
    (*ClassCounter(ctx, task))++;
    *prev_state = task->state;
    task->state = QELO_SCAN_TASK_RUNNING;
    uint32_t elapsed = full_scan_update_elapsed(task);
    // Queued time ends for a new task, and paused time ends for one picked again.
    if (*prev_state == QELO_SCAN_TASK_QUEUED)
        task->queue_elapsed += elapsed;
    else
        task->pause_elapsed += elapsed;
    pthread_mutex_unlock(&ctx->lock);
    return task;
}

void HandleOne(qelo_full_scan_ctx *ctx)
{
    uint16_t prev = 0;
    qelo_full_scan_task *task = PickTask(ctx, &prev);
    if (!task)
        return;
    if (full_scan_after_pick)
        full_scan_after_pick();
    // A stop that came after the pick (a stop request, or notify_stop marking the running list) ends the
    // task here with its report; it keeps its previous state, so only a paused scan gets the stop operation.
    pthread_mutex_lock(&ctx->lock);
    bool stopping = task->command == FULL_SCAN_CMD_STOP;
    if (stopping)
        task->state = prev;
    pthread_mutex_unlock(&ctx->lock);
    if (stopping) {
        FinishTask(ctx, task, QELO_SCAN_VM_RC_STOPPED, 0);
        return;
    }
    // A task that never started gets the start operation; one picked after a pause gets resume.
    if (prev == QELO_SCAN_TASK_QUEUED)
        StartTask(ctx, task);
    else
        ResumeTask(ctx, task);
}

void NewFullScanWorker(gpointer data, gpointer)
{
    qelo_full_scan_ctx *ctx = static_cast<qelo_full_scan_ctx *>(data);
    // Each pool call handles one token. active_workers counts the calls in progress, and
    // full_scan_queue_task compares it with running_count.
    __atomic_add_fetch(&ctx->active_workers, 1, __ATOMIC_SEQ_CST);
    unsigned threads = g_thread_pool_get_num_threads(ctx->pool);
    int max = g_thread_pool_get_max_threads(ctx->pool);
    if ((int)threads > max) {
        // A thread above a lowered maximum hands its token to a thread that stays.
        g_thread_pool_push(ctx->pool, ctx, NULL);
        QELO_LOG(5, "(%p) %s(%d) skip enter %u/%d/%d", (void *)ctx, __func__, __LINE__, threads, max,
                 __atomic_load_n(&ctx->active_workers, __ATOMIC_SEQ_CST));
    } else if (LoadStop(ctx)) {
        QELO_LOG(5, "(%p) %s() skip handle task because ctx->stop=%d", (void *)ctx, __func__, (int)LoadStop(ctx));
    } else {
        HandleOne(ctx);
    }
    // The decrement is a compare-and-swap loop. On failure, cur is reloaded with the current value
    // and the swap retried, so cur - 1 is this call's result.
    int32_t cur = __atomic_load_n(&ctx->active_workers, __ATOMIC_SEQ_CST);
    while (!__atomic_compare_exchange_n(&ctx->active_workers, &cur, cur - 1, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST)) {
    }
    if (cur - 1 == 0)
        QELO_LOG(4, "(%p) %s() handle task %p nr_worker == 0", (void *)ctx, __func__, (void *)ctx);
}

// Every task the module accepted ends with its report: with no worker and no dying worker left, the tasks
// still listed (a priority task or a pending one notify_stop leaves queued, one queued after it, a dying
// one) end now, the dying ones with the reason they began dying with, the others as stopped.
void EndLeftTasks(qelo_full_scan_ctx *ctx)
{
    for (;;) {
        pthread_mutex_lock(&ctx->lock);
        qelo_full_scan_task *t = NULL;
        for (const NamedList &l : kSearchOrder) {
            // The ended list is skipped because the thread that moved each task there is already
            // stopping it. The other lists are drained in kSearchOrder, one task per round.
            if (l.bit != FULL_SCAN_LIST_ENDED && (t = full_scan_first(&(ctx->*l.head))) != NULL) {
                if (l.bit != FULL_SCAN_LIST_DYING) {
                    t->reason = QELO_SCAN_VM_RC_STOPPED;
                    t->rc = 0;
                }
                // A task still on the running list leaves the running counters here, since no
                // worker will run FinishTask for it.
                if (l.bit == FULL_SCAN_LIST_RUNNING) {
                    ctx->running_count--;
                    (*ClassCounter(ctx, t))--;
                }
                list_move_tail(&t->link, &ctx->ended);
                break;
            }
        }
        pthread_mutex_unlock(&ctx->lock);
        if (!t)
            return;
        // The stop and its report run with the lock released, and then the next round searches
        // again.
        full_scan_do_stop_task(ctx, t);
    }
}

}  // namespace

// ---- Entry points -----------------------------------------------------------------------------------

extern "C" {

int qelo_full_scan_init(int nr_worker, qelo_full_scan_ctx **out)
{
    if (!out)
        return -1;
    // calloc leaves the counters, stop, pool and dying_started at zero.
    auto *ctx = static_cast<qelo_full_scan_ctx *>(calloc(1, sizeof(qelo_full_scan_ctx)));
    if (!ctx)
        return -1;
    ctx->nr_worker = nr_worker;
    pthread_mutex_init(&ctx->lock, NULL);
    pthread_cond_init(&ctx->task_cond, NULL);
    pthread_cond_init(&ctx->dying_cond, NULL);
    // kSearchOrder names every list of the context, so all seven heads start empty.
    for (const NamedList &l : kSearchOrder)
        ListInit(&(ctx->*l.head));
    *out = ctx;
    return 0;
}

// Frees the context and every listed task, using fini but no stop operation and no report.
// ctx->pool and the dying thread are not touched here; qelo_full_scan_stop releases them.
void qelo_full_scan_fini(qelo_full_scan_ctx *ctx)
{
    if (!ctx)
        return;
    // Whatever is still listed goes with the context: no stop, no report.
    for (const NamedList &l : kSearchOrder) {
        list_head *head = &(ctx->*l.head);
        while (!list_empty(head)) {
            qelo_full_scan_task *t = FULL_SCAN_TASK_OF(head->next);
            list_del(&t->link);
            qelo_full_scan_free_task(ctx, t);
        }
    }
    pthread_cond_destroy(&ctx->task_cond);
    pthread_cond_destroy(&ctx->dying_cond);
    pthread_mutex_destroy(&ctx->lock);
    free(ctx);
}

int qelo_full_scan_start(qelo_full_scan_ctx *ctx)
{
    __atomic_store_n(&ctx->active_workers, 0, __ATOMIC_SEQ_CST);
    GError *err = NULL;
    // Each token pushed into the pool becomes one NewFullScanWorker call. If creation fails,
    // g_error ends the process.
    ctx->pool = g_thread_pool_new(NewFullScanWorker, ctx, ctx->nr_worker, TRUE, &err);
    if (!ctx->pool) {
        QELO_LOG(2, "g_thread_pool_new(): %s", err ? err->message : "");
        g_error("g_thread_pool_new()");
    }
    int rc = full_scan_start_dying_worker(ctx);
    if (rc != 0) {
        QELO_LOG(2, "pthread_create() failed: %d", rc);
        return rc;
    }
    // stop is cleared only after the pool and the dying worker both exist.
    __atomic_store_n(&ctx->stop, 0, __ATOMIC_SEQ_CST);
    QELO_LOG(6, "qelo_full_scan_start ctx->stop=0");
    return 0;
}

int qelo_full_scan_stop(qelo_full_scan_ctx *ctx)
{
    // Normally notify_stop did this; without it a worker waiting for a task would keep the pool's free
    // waiting for ever.
    pthread_mutex_lock(&ctx->lock);
    __atomic_store_n(&ctx->stop, 1, __ATOMIC_SEQ_CST);
    pthread_cond_broadcast(&ctx->task_cond);
    pthread_mutex_unlock(&ctx->lock);
    if (ctx->pool) {
        QELO_LOG(6, ">> %s g_thread_pool_free", __func__);
        // immediate TRUE drops tokens not yet taken. wait TRUE blocks until every worker call in
        // progress returns, including tasks still running.
        g_thread_pool_free(ctx->pool, TRUE, TRUE);
        ctx->pool = NULL;
        QELO_LOG(6, "<< %s g_thread_pool_free", __func__);
    }
    // The dying thread is signalled under the lock, like the task workers, and then joined.
    if (ctx->dying_started) {
        pthread_mutex_lock(&ctx->lock);
        __atomic_store_n(&ctx->stop, 1, __ATOMIC_SEQ_CST);
        pthread_cond_signal(&ctx->dying_cond);
        pthread_mutex_unlock(&ctx->lock);
        pthread_join(ctx->dying_thread, NULL);
        ctx->dying_started = 0;
    }
    // Only now, with no worker and no dying thread left, are the remaining tasks ended with their
    // reports.
    EndLeftTasks(ctx);
    return 0;
}

qelo_full_scan_task *qelo_full_scan_new_task(qelo_full_scan_ctx *ctx, const char *uuid, int32_t profile_type,
                                              int32_t scan_type)
{
    auto *task = static_cast<qelo_full_scan_task *>(calloc(1, sizeof(qelo_full_scan_task)));
    if (!task)
        return NULL;
    CopyUuid(task->uuid, uuid);
    task->profile_type = profile_type;
    task->scan_type = scan_type;
    // Local scans get the local operations, and every other scan_type gets the epsec operations.
    task->op = scan_type == QELO_SCAN_TYPE_LOCAL ? &qelo_full_scan_local_op : &qelo_full_scan_epsec_op;
    ListInit(&task->link);
    // A failed init is undone with fini before the memory goes. task_count goes up only for a task
    // that is returned.
    if (task->op->init(ctx, task) != 0) {
        task->op->fini(ctx, task);
        free(task);
        return NULL;
    }
    // Setting mark here means a task's queue time counts from its creation.
    full_scan_update_elapsed(task);
    __atomic_add_fetch(&ctx->task_count, 1, __ATOMIC_SEQ_CST);
    return task;
}

void qelo_full_scan_free_task(qelo_full_scan_ctx *ctx, qelo_full_scan_task *task)
{
    if (!task)
        return;
    task->op->fini(ctx, task);
    free(task);
    __atomic_sub_fetch(&ctx->task_count, 1, __ATOMIC_SEQ_CST);
}

int qelo_full_scan_add_task(qelo_full_scan_ctx *ctx, const char *uuid, const qelo_manualscan_start_request *request)
{
    if (!ctx || !uuid || !request)
        return -1;
    if (full_scan_check_vm_config &&
        (request->scan_type == QELO_SCAN_TYPE_LOCAL || request->scan_type == QELO_SCAN_TYPE_ANTIMALWARE)) {
        // rc stays -12 when the query record or its event cannot be made.
        int rc = -12;
        struct Query {
            char uuid[QELO_SCAN_UUID_SIZE];
            int32_t profile_type;
            int32_t zero;
        };
        Query *q = static_cast<Query *>(calloc(1, sizeof(Query)));
        qelo_event *e = NULL;
        if (q) {
            CopyUuid(q->uuid, uuid);
            q->profile_type = request->profile_type;
            // The event takes over q and frees it with free, even when the event allocation fails.
            e = full_scan_event(QELO_EVENT_SCANENGINE, QELO_EVENT_SCANENGINE_QUERY_VM_CONFIG, q, sizeof(*q), free);
        }
        if (e) {
            send_qelo_event_sync(e);
            // A missing result gives -1, as does a nonzero result_size below four bytes. Otherwise
            // the first int32_t is the config id, and a negative id gives -2.
            if (!e->result || (e->result_size != 0 && e->result_size < sizeof(int32_t))) {
                rc = -1;
            } else {
                int32_t id = *static_cast<const int32_t *>(e->result);
                rc = id < 0 ? -2 : id;
            }
            qelo_event_release(e);
        }
        if (rc < 0) {
            QELO_LOG(2, "qelo_full_scan_add_task() - check_vm_config() failed: %d", rc);
            return rc;
        }
        QELO_LOG(2, "qelo_full_scan_add_task() - done(): config_id=%d", rc);
    }
    pthread_mutex_lock(&ctx->lock);
    uint32_t mask = FULL_SCAN_LIST_ALL;
    // A task with the same uuid and scan_type in any list makes the request a duplicate, which
    // returns -16.
    if (full_scan_find_task(ctx, uuid, &mask, request->scan_type)) {
        QELO_LOG(2, "qelo_full_scan_add_task(%s) failed:  %d/%d/%d rc=%d", uuid,
                 __atomic_load_n(&ctx->active_workers, __ATOMIC_SEQ_CST), ctx->running_count, ctx->schedule_running,
                 -16);
        pthread_mutex_unlock(&ctx->lock);
        return -16;
    }
    mask = FULL_SCAN_LIST_ALL;
    // Any other task with this uuid, of any type, makes the new one wait in the pending list,
    // unless the new one is a priority scan and that task is running, which is refused. For
    // example, with a schedule scan of the uuid running, a priority request returns -16; with it
    // only queued, the priority task waits as pending.
    bool pending = full_scan_find_task(ctx, uuid, &mask, 0) != NULL;
    if (pending && request->scan_type == QELO_SCAN_TYPE_PRIORITY && mask == FULL_SCAN_LIST_RUNNING) {
        pthread_mutex_unlock(&ctx->lock);
        return -16;
    }
    // The task is created under the lock, so its init operation runs with the lock held.
    qelo_full_scan_task *task = qelo_full_scan_new_task(ctx, uuid, request->profile_type, request->scan_type);
    if (!task) {
        pthread_mutex_unlock(&ctx->lock);
        return -1;
    }
    full_scan_queue_task(ctx, pending, task);
    pthread_mutex_unlock(&ctx->lock);
    return 0;
}

int qelo_full_scan_del_task(qelo_full_scan_ctx *ctx, const char *uuid, const qelo_manualscan_stop_request *request)
{
    if (!ctx || !uuid || !request)
        return -2;
    pthread_mutex_lock(&ctx->lock);
    uint32_t mask = FULL_SCAN_LIST_NOT_ENDED;
    qelo_full_scan_task *task = full_scan_find_task(ctx, uuid, &mask, request->scan_type);
    if (!task) {
        QELO_LOG(2, "qelo_full_scan_del_task(%s) failed:  %d/%d/%d rc=%d", uuid,
                 __atomic_load_n(&ctx->active_workers, __ATOMIC_SEQ_CST), ctx->running_count, ctx->schedule_running,
                 -2);
        pthread_mutex_unlock(&ctx->lock);
        return -2;
    }
    // A running task is only marked: its worker sees STOP in RunTask and ends it with its report.
    // Any other task that is found is ended here.
    if (mask == FULL_SCAN_LIST_RUNNING) {
        task->command = FULL_SCAN_CMD_STOP;
        pthread_mutex_unlock(&ctx->lock);
        return 0;
    }
    list_move_tail(&task->link, &ctx->ended);
    task->reason = QELO_SCAN_VM_RC_STOPPED;
    task->rc = 0;
    pthread_mutex_unlock(&ctx->lock);
    full_scan_do_stop_task(ctx, task);
    return 0;
}

// Takes the owner's end report for a queued, paused or running task. Returns 0 in every case,
// including when no task matches.
int qelo_full_scan_task_finished(qelo_full_scan_ctx *ctx, const char *uuid, const qelo_scan_vm_status *status)
{
    if (!ctx || !uuid || !status)
        return 0;
    pthread_mutex_lock(&ctx->lock);
    uint32_t mask = FULL_SCAN_LIST_MANUAL | FULL_SCAN_LIST_SCHEDULE | FULL_SCAN_LIST_RUNNING;
    qelo_full_scan_task *task = full_scan_find_task(ctx, uuid, &mask, status->scan_type);
    if (!task) {
        pthread_mutex_unlock(&ctx->lock);
        return 0;
    }
    task->scanned_count = status->scanned_count;
    task->detected_count = status->detected_count;
    task->failed_count = status->failed_count;
    if (mask == FULL_SCAN_LIST_RUNNING) {
        // The run loop ends it; ending it here would join the reporter's own thread.
        task->op->finished(ctx, task);
        // The reason and rc stay on the task for RunTask, which reads them when the run step
        // returns nonzero.
        task->reason = status->reason;
        task->rc = status->rc;
        pthread_mutex_unlock(&ctx->lock);
        return 0;
    }
    task->reason = status->reason;
    task->rc = status->rc;
    // A queued or paused task ended by VM_STOPPED goes to the dying list with its state saved, if
    // dying is enabled.
    if (status->reason == QELO_SCAN_VM_RC_VM_STOPPED && full_scan_dying_timeout != 0) {
        full_scan_save_task_state(ctx, task);
        list_move_tail(&task->link, &ctx->dying);
        pthread_mutex_unlock(&ctx->lock);
        return 0;
    }
    list_move_tail(&task->link, &ctx->ended);
    pthread_mutex_unlock(&ctx->lock);
    full_scan_do_stop_task(ctx, task);
    return 0;
}

int qelo_full_scan_query_task(qelo_full_scan_ctx *ctx, const char *uuid, int32_t scan_type, int32_t *profile_type)
{
    // Without a match, the caller gets NO_TASK and the realtime profile. profile_type may be NULL.
    int32_t profile = QELO_PROFILE_TYPE_REALTIME;
    int status = QELO_SCAN_QUERY_NO_TASK;
    if (ctx && uuid) {
        pthread_mutex_lock(&ctx->lock);
        uint32_t mask = FULL_SCAN_LIST_ALL;
        qelo_full_scan_task *task = full_scan_find_task(ctx, uuid, &mask, scan_type);
        if (task) {
            profile = task->profile_type;
            status = full_scan_task_status(task);
        }
        pthread_mutex_unlock(&ctx->lock);
    }
    if (profile_type)
        *profile_type = profile;
    return status;
}

int qelo_full_scan_handle_set_worker(qelo_full_scan_ctx *ctx, int nr)
{
    // The unsigned cast also rejects negatives, since -1 becomes a value above 1023. 0 is allowed,
    // and it is what notify_stop uses.
    if ((unsigned)nr > 1023u) {
        QELO_LOG(3, "%s() nr = %d", __func__, nr);
        return -1;
    }
    pthread_mutex_lock(&ctx->lock);
    if (ctx->pool) {
        // The pool's own maximum is read back into nr_worker; with no pool, the number is kept for
        // start.
        g_thread_pool_set_max_threads(ctx->pool, nr, NULL);
        ctx->nr_worker = g_thread_pool_get_max_threads(ctx->pool);
    } else {
        ctx->nr_worker = nr;
    }
    QELO_LOG(5, "%s() The new worker thread (%d/%d)", __func__, g_thread_pool_get_max_unused_threads(),
             ctx->nr_worker);
    pthread_mutex_unlock(&ctx->lock);
    return 0;
}

int qelo_full_scan_handle_agent_activation(qelo_full_scan_ctx *ctx, const qelo_full_scan_activation *record)
{
    if (!record)
        return -1;
    // Only the first byte of state is looked at, and a nonzero byte leaves every task in place.
    if (*reinterpret_cast<const unsigned char *>(&record->state) != 0)
        return 0;
    char uuid[QELO_SCAN_UUID_SIZE];
    CopyUuid(uuid, record->uuid);
    const struct {
        list_head qelo_full_scan_ctx::*head;
        const char *name;
    } queues[] = {{&qelo_full_scan_ctx::manual, "Manual"},
                  {&qelo_full_scan_ctx::schedule, "Schedule"},
                  {&qelo_full_scan_ctx::pending, "Pending"}};
    pthread_mutex_lock(&ctx->lock);
    for (const auto &q : queues) {
        list_head *head = &(ctx->*q.head);
        for (list_head *p = head->next; p != head;) {
            // next is saved before the entry is unlinked and freed, so the walk goes on past it.
            list_head *next = p->next;
            qelo_full_scan_task *t = FULL_SCAN_TASK_OF(p);
            if (strcmp(t->uuid, uuid) == 0) {
                list_del(p);
                QELO_LOG(7, "%s() uuid:[%s], delete a %s task", __func__, uuid, q.name);
                // Tasks of the uuid in these three lists are freed with no stop operation and no
                // report. Running, priority, dying and ended tasks stay.
                qelo_full_scan_free_task(ctx, t);
            }
            p = next;
        }
    }
    pthread_mutex_unlock(&ctx->lock);
    return 0;
}

int qelo_full_scan_notify_stop(qelo_full_scan_ctx *ctx)
{
    // Queued manual and schedule tasks are ended one at a time, with the lock released for each
    // stop. A pending task that one of those stops queues into these lists is ended by a later
    // round.
    for (;;) {
        pthread_mutex_lock(&ctx->lock);
        qelo_full_scan_task *t = full_scan_first(&ctx->manual);
        if (!t)
            t = full_scan_first(&ctx->schedule);
        if (!t) {
            pthread_mutex_unlock(&ctx->lock);
            break;
        }
        list_move_tail(&t->link, &ctx->ended);
        t->reason = QELO_SCAN_VM_RC_STOPPED;
        t->rc = 0;
        pthread_mutex_unlock(&ctx->lock);
        full_scan_do_stop_task(ctx, t);
    }
    pthread_mutex_lock(&ctx->lock);
    // Running tasks are only marked, and their workers end them. Priority, pending and dying tasks
    // are left for qelo_full_scan_stop.
    for (list_head *p = ctx->running.next; p != &ctx->running; p = p->next)
        FULL_SCAN_TASK_OF(p)->command = FULL_SCAN_CMD_STOP;
    // stop is set and the broadcast made under the lock, so a worker in PickTask either sees stop
    // or is woken.
    __atomic_store_n(&ctx->stop, 1, __ATOMIC_SEQ_CST);
    pthread_cond_broadcast(&ctx->task_cond);
    pthread_cond_signal(&ctx->dying_cond);
    pthread_mutex_unlock(&ctx->lock);
    QELO_LOG(6, ">> set worker thread to 0");
    // A maximum of 0 makes each pool thread that still runs hand its token on instead of taking a
    // task.
    qelo_full_scan_handle_set_worker(ctx, 0);
    QELO_LOG(6, "<< set worker thread to 0");
    return 0;
}

// Worker loop for a thread the caller owns. Each HandleOne runs at most one task or waits once for
// a signal, and the loop ends when stop is set.
void full_scan_worker(qelo_full_scan_ctx *ctx)
{
    while (!LoadStop(ctx))
        HandleOne(ctx);
}

}  // extern "C"
