// On-demand scan tasks: the START, PAUSE, RESUME and STOP commands of the full scan module, the task list,
// a task's creation with its filter and mount table, its thread (walk, wait for the workers, report), the
// pause gate of the walk, and the status records sent at the end of a walk and for a too deep directory.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "qelo_log.h"
#include "qelo_plain_name.h"
#include "qelo_scan_status.h"
#include "qelo_util.h"
#include "zqa_rtscan_internal.h"

namespace {

constexpr int kPauseWaitSeconds = 5;
constexpr int kEndWaitSeconds = 4;
constexpr uint64_t kWorkWaitUs = 100000;

qelo_zqa_rtscan_task_op g_task_ops = {zqa_task_start, zqa_task_stop, zqa_task_pause, zqa_task_resume, zqa_task_query};

int32_t AtomicAdd(int32_t *v, int32_t d)
{
    return __atomic_add_fetch(v, d, __ATOMIC_SEQ_CST);
}

int32_t Load(const int32_t *v)
{
    return __atomic_load_n(v, __ATOMIC_SEQ_CST);
}

void SetState(zqa_rtscan_task *task, int32_t state)
{
    __atomic_store_n(&task->state, state, __ATOMIC_SEQ_CST);
}

int32_t State(const zqa_rtscan_task *task)
{
    return __atomic_load_n(&task->state, __ATOMIC_SEQ_CST);
}

// Takes a reference unless the count already reached 0 (the task is being freed by whoever dropped it).
bool TryRef(zqa_rtscan_task *task)
{
    int32_t n = Load(&task->refcnt);
    while (n > 0) {
        if (__atomic_compare_exchange_n(&task->refcnt, &n, n + 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            return true;
    }
    return false;
}

// A copy of a filter directory without its trailing "/" ("/" itself stays).
char *DirCopy(const char *dir)
{
    size_t n = strlen(dir);
    if (n > 1 && dir[n - 1] == '/')
        n--;
    return strndup(dir, n);
}

// A copy of a filter extension with a leading ".".
char *ExtCopy(const char *ext)
{
    if (ext[0] == '.')
        return strdup(ext);
    size_t n = strlen(ext);
    char *out = static_cast<char *>(malloc(n + 2));
    if (out) {
        out[0] = '.';
        memcpy(out + 1, ext, n + 1);
    }
    return out;
}

bool CopyList(GList **to, char *const *from, uint32_t count, char *(*copy)(const char *))
{
    for (uint32_t i = 0; from && i < count; i++) {
        if (!from[i])
            continue;
        char *c = copy(from[i]);
        if (!c)
            return false;
        *to = g_list_append(*to, c);
    }
    return true;
}

void MakeQuarantineFolder(const char *uuid)
{
    char path[256];
    snprintf(path, sizeof(path), "../guests/%s/quarantined", uuid);
    struct stat st;
    if (stat(path, &st) == 0) {
        QELO_LOG(QELO_LOG_DEBUG, "[RTSCAN]PATH (%s) exists", path);
        return;
    }
    // The VM's own folder may not be there yet: make it on the way.
    int rc = g_mkdir_with_parents(path, 0775);
    if (rc != 0) {
        int err = errno;
        QELO_LOG(QELO_LOG_ERR, "[RTSCAN]create PATH (%s) is failed: %s errno=%d rc=%d", path, strerror(err), err, rc);
        return;
    }
    QELO_LOG(QELO_LOG_INFO, "[RTSCAN]create PATH (%s) is successful", path);
}

// Joins the task thread once: the first caller joins, a later one waits until that join is done.
void JoinOnce(zqa_rtscan_task *task)
{
    pthread_mutex_lock(&task->mutex);
    if (task->thread_state == ZQA_TASK_THREAD_RUNNING) {
        task->thread_state = ZQA_TASK_THREAD_JOINING;
        pthread_mutex_unlock(&task->mutex);
        int rc = pthread_join(task->thread, nullptr);
        if (rc != 0)
            QELO_LOG(QELO_LOG_ERR, "[RTSCAN](%s) pthraed_join (%d)", task->uuid, rc);
        pthread_mutex_lock(&task->mutex);
        task->thread_state = ZQA_TASK_THREAD_JOINED;
        pthread_cond_broadcast(&task->join_cond);
    } else {
        while (task->thread_state == ZQA_TASK_THREAD_JOINING)
            pthread_cond_wait(&task->join_cond, &task->mutex);
    }
    pthread_mutex_unlock(&task->mutex);
}

void FreeSkippedDirs(void *list)
{
    g_list_free_full(static_cast<GList *>(list), free);
}

void SendSkippedDirs(zqa_rtscan_task *task)
{
    if (!task->skipped_dirs || (task->scan_type != 6 && task->scan_type != 7))
        return;
    qelo_event *e = qelo_event_alloc(0);
    if (!e)
        return;
    e->destination = task->scan_type == 6 ? QELO_EVENT_AC : QELO_EVENT_IM;
    e->source = QELO_EVENT_RTSCAN;
    e->event_id = QELO_EVENT_MANUALSCAN_SCAN_SKIPPED_DIRS;
    e->payload = task->skipped_dirs;
    e->payload_size = sizeof(GList);
    e->payload_destructor = FreeSkippedDirs;
    task->skipped_dirs = nullptr;
    QELO_LOG(QELO_LOG_DEBUG, "[RTSCAN][%s], Send skipped dirs list to module.", task->uuid);
    send_qelo_event_async(e);
    qelo_event_release(e);
}

}  // namespace

extern "C" {

zqa_rtscan_task *zqa_rtscan_find_task(GList *tasks, const char *uuid)
{
    for (GList *l = tasks; l; l = l->next) {
        zqa_rtscan_task *t = static_cast<zqa_rtscan_task *>(l->data);
        if (strncmp(t->uuid, uuid, ZQA_RTSCAN_UUID_SIZE) == 0)
            return t;
    }
    return nullptr;
}

zqa_rtscan_task *zqa_task_init(qelo_zqa_rtscan_ctx *ctx, const char *uuid, int32_t scan_type, const char *directory,
                               const qelo_rtscan_filter *filter)
{
    zqa_rtscan_task *task = static_cast<zqa_rtscan_task *>(calloc(1, sizeof(zqa_rtscan_task)));
    if (!task) {
        QELO_LOG(QELO_LOG_ERR, "[RTSCAN]ERROR %s()", __func__);
        return nullptr;
    }
    memcpy(task->uuid, uuid, ZQA_RTSCAN_UUID_SIZE);
    task->uuid[ZQA_RTSCAN_UUID_SIZE - 1] = '\0';
    task->ctx = ctx;
    task->ops = &g_task_ops;
    task->scan_type = scan_type;
    SetState(task, ZQA_TASK_STOP);
    task->directory = strdup(directory ? directory : "/");
    if (!task->directory) {
        free(task);
        QELO_LOG(QELO_LOG_ERR, "[RTSCAN]ERROR %s()", __func__);
        return nullptr;
    }
    MakeQuarantineFolder(task->uuid);
    task->cpu_limit = 100;
    task->last_check_time = zqa_rtscan_monotonic_us();
    gettimeofday(&task->start_time, nullptr);
    task->now_time = task->start_time;
    zqa_flt_add_mnts(task);

    bool ok = true;
    if (filter) {
        ok = CopyList(&task->include_dirs, filter->include_dirs, filter->nr_include_dir, DirCopy) &&
             CopyList(&task->exclude_dirs, filter->exclude_dirs, filter->nr_exclude_dir, DirCopy) &&
             CopyList(&task->include_exts, filter->include_exts, filter->nr_include_ext, ExtCopy) &&
             CopyList(&task->exclude_exts, filter->exclude_exts, filter->nr_exclude_ext, ExtCopy);
    }
    int rc = 0;
    if (ok && (rc = pthread_mutex_init(&task->mutex, nullptr)) != 0)
        QELO_LOG(QELO_LOG_ERR, "[RTSCAN]ERROR pthread_mutex_init() %d", rc);
    else if (ok && (rc = pthread_cond_init(&task->cond, nullptr)) != 0)
        QELO_LOG(QELO_LOG_ERR, "[RTSCAN]ERROR pthread_cond_init() %d", rc);
    else if (ok && (rc = pthread_mutex_init(&task->work_mutex, nullptr)) != 0)
        QELO_LOG(QELO_LOG_ERR, "[RTSCAN]ERROR pthread_mutex_init() %d", rc);
    else if (ok && (rc = pthread_cond_init(&task->work_cond, nullptr)) != 0)
        QELO_LOG(QELO_LOG_ERR, "[RTSCAN]ERROR pthread_cond_init() %d", rc);
    else if (ok && (rc = pthread_cond_init(&task->join_cond, nullptr)) != 0)
        QELO_LOG(QELO_LOG_ERR, "[RTSCAN]ERROR pthread_cond_init() %d", rc);
    if (!ok || rc != 0) {
        QELO_LOG(QELO_LOG_ERR, "[RTSCAN]ERROR %s()", __func__);
        // The synchronisation objects are zero-filled or initialised; destroying either is harmless.
        zqa_task_fini(task);
        return nullptr;
    }
    return task;
}

zqa_rtscan_task *zqa_rtscan_add_task(qelo_zqa_rtscan_ctx *ctx, const qelo_event_ods_cmd *cmd)
{
    char uuid[ZQA_RTSCAN_UUID_SIZE];
    memcpy(uuid, cmd->uuid, sizeof(uuid));
    uuid[sizeof(uuid) - 1] = '\0';
    pthread_mutex_lock(&zqa_rtscan_mutex);
    zqa_rtscan_task *task = nullptr;
    if (zqa_rtscan_find_task(ctx->tasks, uuid)) {
        QELO_LOG(QELO_LOG_ERR, "[RTSCAN][RTSCAN] the task already in the list!!!");
    } else {
        task = zqa_task_init(ctx, uuid, cmd->profile_type, cmd->target_path, cmd->filter);
        if (task) {
            ctx->tasks = g_list_append(ctx->tasks, task);
            QELO_LOG(QELO_LOG_INFO, "[RTSCAN][RTSCAN] add new task [%s]", uuid);
        } else {
            QELO_LOG(QELO_LOG_ERR, "[RTSCAN][RTSCAN] Add task [%s] failed", uuid);
            QELO_LOG(QELO_LOG_ERR, "[RTSCAN][RTSCAN] ERROR %s", __func__);
        }
    }
    pthread_mutex_unlock(&zqa_rtscan_mutex);
    return task;
}

int32_t zqa_rtscan_task_unref(zqa_rtscan_task *task)
{
    // Every drop takes the lock that the waits on work_cond hold while they look at the count, so none of
    // them can miss the drop it waits for: the task thread waits for the last file (1 left), the walk for
    // room (room_level). Holding the lock also keeps the task alive up to the unlock when another thread
    // drops the last reference meanwhile (zqa_task_fini takes it before freeing).
    pthread_mutex_lock(&task->work_mutex);
    int32_t left = AtomicAdd(&task->refcnt, -1);
    if (left == 1 || (task->room_level > 0 && left <= task->room_level)) {
        task->work_wakeups++;
        pthread_cond_broadcast(&task->work_cond);
    }
    pthread_mutex_unlock(&task->work_mutex);
    if (left == 0)
        zqa_rtscan_del_task(task);
    return left;
}

int zqa_rtscan_wait_work(zqa_rtscan_task *task, uint64_t us, int32_t level)
{
    struct timespec deadline;
    QELOTimeUpdateAddAbsTimeWithUs(deadline, us);
    const uint32_t wakeups = task->work_wakeups;
    int rc = pthread_cond_timedwait(&task->work_cond, &task->work_mutex, &deadline);
    if (rc == ETIMEDOUT && Load(&task->refcnt) <= level && task->work_wakeups == wakeups)
        zqa_rtscan_count_missed_wakeup();
    return rc;
}

int32_t zqa_task_start(zqa_rtscan_task *task)
{
    if (!task)
        return 0;
    gettimeofday(&task->start_time, nullptr);
    SetState(task, ZQA_TASK_RUN);
    pthread_mutex_lock(&task->mutex);
    int rc = pthread_create(&task->thread, nullptr, zqa_rtscan_do_task_thread, task);
    if (rc == 0)
        task->thread_state = ZQA_TASK_THREAD_RUNNING;
    pthread_mutex_unlock(&task->mutex);
    if (rc != 0)
        QELO_LOG(QELO_LOG_ERR, "[RTSCAN]ERROR %s()", __func__);
    return rc;
}

int32_t zqa_task_stop(zqa_rtscan_task *task)
{
    if (!task)
        return 0;
    // Set and signalled under the task's mutex, so a paused walk either sees the stop before it waits or is
    // woken from its wait: the join and the command's answer do not wait out the pause.
    pthread_mutex_lock(&task->mutex);
    SetState(task, ZQA_TASK_STOP);
    pthread_cond_broadcast(&task->cond);
    pthread_mutex_unlock(&task->mutex);
    JoinOnce(task);
    return 0;
}

int32_t zqa_task_pause(zqa_rtscan_task *task)
{
    if (!task)
        return 0;
    pthread_mutex_lock(&task->mutex);
    SetState(task, ZQA_TASK_PAUSE);
    gettimeofday(&task->pause_time, nullptr);
    pthread_mutex_unlock(&task->mutex);
    return 0;
}

int32_t zqa_task_resume(zqa_rtscan_task *task)
{
    if (!task)
        return 0;
    pthread_mutex_lock(&task->mutex);
    SetState(task, ZQA_TASK_RESUME);
    int rc = pthread_cond_signal(&task->cond);
    struct timeval now;
    gettimeofday(&now, nullptr);
    task->paused_seconds = (int32_t)(now.tv_sec - task->pause_time.tv_sec);
    pthread_mutex_unlock(&task->mutex);
    return rc;
}

int32_t zqa_task_query(zqa_rtscan_task *task)
{
    return task ? State(task) : 0;
}

int32_t zqa_task_check(zqa_rtscan_task *task)
{
    if (!task)
        return ZQA_TASK_ERROR;
    int32_t state = State(task);
    if (state == ZQA_TASK_PAUSE) {
        int waited = 0, timeouts = 0;
        for (;;) {
            pthread_mutex_lock(&task->mutex);
            state = State(task);
            if (state != ZQA_TASK_PAUSE) {
                // Resumed or stopped before this wait began.
                pthread_mutex_unlock(&task->mutex);
                break;
            }
            struct timespec deadline;
            QELOTimeUpdateAddAbsTimeWithUs(deadline, (uint64_t)kPauseWaitSeconds * 1000000);
            int rc = pthread_cond_timedwait(&task->cond, &task->mutex, &deadline);
            state = State(task);
            pthread_mutex_unlock(&task->mutex);
            if (rc == ETIMEDOUT) {
                waited += kPauseWaitSeconds;
                if (++timeouts % 2 == 0)
                    QELO_LOG(QELO_LOG_INFO, "[RTSCAN]scan task(%p) pause %d seconds.", (void *)task, waited);
                if (state != ZQA_TASK_PAUSE) {
                    QELO_LOG(QELO_LOG_ERR, "[RTSCAN]BUG!!! (no singal) state = %d", state);
                    break;
                }
            } else {
                QELO_LOG(QELO_LOG_INFO, "[RTSCAN](singal) ODS state = %d", state);
                if (state != ZQA_TASK_PAUSE)
                    break;
                QELO_LOG(QELO_LOG_ERR, "[RTSCAN]BUG!!! state = %d", state);
            }
        }
    }
    if (state == ZQA_TASK_RESUME) {
        state = ZQA_TASK_RUN;
        SetState(task, ZQA_TASK_RUN);
    }
    QELO_LOG(QELO_LOG_DEBUG, "[RTSCAN]<--%s() state (%d) nr_file (%d)", __func__, state, Load(&task->nr_file));
    return state;
}

int zqa_rtscan_send_scan_result(zqa_rtscan_task *task, uint32_t event_id, int32_t reason, int32_t value,
                                int32_t flag, const char *path)
{
    if (!task)
        return -1;
    qelo_scan_vm_status *s = static_cast<qelo_scan_vm_status *>(calloc(1, sizeof(qelo_scan_vm_status)));
    if (!s)
        return -1;
    qelo_event *e = qelo_event_alloc(0);
    if (!e) {
        free(s);
        return -1;
    }
    memcpy(s->uuid, task->uuid, sizeof(s->uuid));
    s->uuid[sizeof(s->uuid) - 1] = '\0';
    s->profile_type = task->scan_type;
    s->scan_type = 0;
    s->reason = reason;
    s->rc = value;
    s->task_alive = flag;
    s->queue_elapsed = (uint32_t)task->paused_seconds;
    s->pause_elapsed = (uint32_t)task->reserved;
    s->run_elapsed = (uint32_t)task->elapsed_seconds;
    s->scanned_count = (uint32_t)Load(&task->nr_file);
    s->detected_count = (uint32_t)Load(&task->nr_rc2);
    s->failed_count = (uint32_t)Load(&task->nr_rc3);
    s->skipped_path = path;
    e->destination =
        event_id == QELO_EVENT_CMD_HANDLER_SCAN_DIRECTORY_DEPTH_EXCEEDED ? QELO_EVENT_CMD_HANDLER : QELO_EVENT_MANUALSCAN;
    e->source = QELO_EVENT_RTSCAN;
    e->event_id = event_id;
    e->payload = s;
    e->payload_size = sizeof(*s);
    e->payload_destructor = free;
    int rc = send_qelo_event_sync(e);
    if (rc != 0)
        QELO_LOG(QELO_LOG_CRIT, "send_qelo_event_sync() failed: %d", rc);
    // The path is the walk's buffer: nothing may read it once the send is over.
    s->skipped_path = nullptr;
    qelo_event_release(e);
    return 0;
}

void *zqa_rtscan_do_task_thread(void *arg)
{
    zqa_rtscan_task *task = static_cast<zqa_rtscan_task *>(arg);
    qelo_log_set_uuid(task->uuid);
    gettimeofday(&task->now_time, nullptr);
    task->start_cpu = task->last_cpu = get_cpu_time();
    DumpCPUTime(task);

    int32_t state = task->ops->query(task);
    if (state != ZQA_TASK_ERROR && state != ZQA_TASK_STOP)
        zqa_rtscan_walk_targets(task);

    QELO_LOG(QELO_LOG_WARNING, "Start waiting for scan worker finished ...");
    time_t begin = time(nullptr);
    pthread_mutex_lock(&task->work_mutex);
    while (Load(&task->refcnt) > 1 && time(nullptr) - begin <= kEndWaitSeconds)
        zqa_rtscan_wait_work(task, kWorkWaitUs, 1);
    pthread_mutex_unlock(&task->work_mutex);
    QELO_LOG(QELO_LOG_WARNING, "Stop waiting for scan worker finished ...");
    int32_t left = Load(&task->refcnt);
    if (left > 1)
        QELO_LOG(QELO_LOG_CRIT,
                 "[RTSCAN] Task traveler wait 5s, but still some worker not yet finish, just leave anyway with refcnt %d.",
                 left);

    pthread_mutex_lock(&task->mutex);
    gettimeofday(&task->now_time, nullptr);
    task->elapsed_seconds = (int32_t)(task->now_time.tv_sec - task->start_time.tv_sec);
    pthread_mutex_unlock(&task->mutex);

    SendSkippedDirs(task);
    zqa_rtscan_send_scan_result(task, QELO_EVENT_MANUALSCAN_SCAN_FINISHED, QELO_SCAN_VM_RC_FINISHED, 0, 0, nullptr);
    DumpCPUTime(task);
    return nullptr;
}

void zqa_rtscan_stop_all_tasks(qelo_zqa_rtscan_ctx *ctx)
{
    if (!ctx)
        return;
    // The module no longer takes events, so no STOP_ODS runs meanwhile. A listed task stays alive while
    // zqa_rtscan_mutex is held (its last reference frees it only after taking it off the list), and
    // after that while its thread is claimed here: only STOP_ODS drops the start command's reference, and
    // it would first wait for this join. No reference is taken, so the walk's end does not wait for us.
    // Lock order: zqa_rtscan_mutex, then a task's mutex.
    GList *claimed = nullptr;
    pthread_mutex_lock(&zqa_rtscan_mutex);
    for (GList *l = ctx->tasks; l; l = l->next) {
        zqa_rtscan_task *t = static_cast<zqa_rtscan_task *>(l->data);
        pthread_mutex_lock(&t->mutex);
        SetState(t, ZQA_TASK_STOP);
        pthread_cond_broadcast(&t->cond);  // a paused walk wakes now, not at the end of its wait
        if (t->thread_state == ZQA_TASK_THREAD_RUNNING) {
            t->thread_state = ZQA_TASK_THREAD_JOINING;
            claimed = g_list_prepend(claimed, t);
        }
        pthread_mutex_unlock(&t->mutex);
    }
    pthread_mutex_unlock(&zqa_rtscan_mutex);
    for (GList *l = claimed; l; l = l->next) {
        zqa_rtscan_task *t = static_cast<zqa_rtscan_task *>(l->data);
        int rc = pthread_join(t->thread, nullptr);
        if (rc != 0)
            QELO_LOG(QELO_LOG_ERR, "[RTSCAN](%s) pthraed_join (%d)", t->uuid, rc);
        pthread_mutex_lock(&t->mutex);
        t->thread_state = ZQA_TASK_THREAD_JOINED;
        pthread_cond_broadcast(&t->join_cond);
        pthread_mutex_unlock(&t->mutex);
    }
    g_list_free(claimed);
}

int zqa_handle_ods_cmd(qelo_zqa_rtscan_ctx *ctx, qelo_event *event)
{
    const qelo_event_ods_cmd *cmd = static_cast<const qelo_event_ods_cmd *>(event->payload);
    if (!cmd)
        return -1;
    qelo_event_ods_cmd_result *answer =
        static_cast<qelo_event_ods_cmd_result *>(calloc(1, sizeof(qelo_event_ods_cmd_result)));
    if (!answer) {
        QELO_LOG(QELO_LOG_CRIT, "[RTSCAN] error: malloc return data\n");
        return -1;
    }
    char uuid[ZQA_RTSCAN_UUID_SIZE];
    memcpy(uuid, cmd->uuid, sizeof(uuid));
    uuid[sizeof(uuid) - 1] = '\0';
    auto counters = [answer](zqa_rtscan_task *t) {
        answer->scanned_count = Load(&t->nr_file);
        answer->detected_count = Load(&t->nr_rc2);
        answer->failed_count = Load(&t->nr_rc3);
    };

    answer->rc = -1;
    switch (event->event_id) {
    case QELO_EVENT_COMMON_START_ODS: {
        // The VM id names the task's quarantine folder: it must stay one folder below "../guests".
        if (!qelo_is_plain_name(uuid, sizeof(uuid))) {
            QELO_LOG(QELO_LOG_ERR, "[RTSCAN] invalid VM id [%s]", uuid);
            break;
        }
        zqa_rtscan_task *task = zqa_rtscan_add_task(ctx, cmd);
        if (!task)
            break;
        AtomicAdd(&task->refcnt, 1);
        // A thread that cannot be created is an error the full scan module must see, or its task would
        // wait for a report that never comes; the task stays listed until its STOP_ODS.
        answer->rc = task->ops->start(task);
        counters(task);
        break;
    }
    case QELO_EVENT_COMMON_PAUSE_ODS:
    case QELO_EVENT_COMMON_RESUME_ODS: {
        const bool pause = event->event_id == QELO_EVENT_COMMON_PAUSE_ODS;
        pthread_mutex_lock(&zqa_rtscan_mutex);
        zqa_rtscan_task *task = zqa_rtscan_find_task(ctx->tasks, uuid);
        if (task && !TryRef(task))
            task = nullptr;
        pthread_mutex_unlock(&zqa_rtscan_mutex);
        if (!task) {
            if (pause)
                QELO_LOG(QELO_LOG_ERR, "[RTSCAN]task [%s] not found", uuid);
            else
                QELO_LOG(QELO_LOG_ERR, "[RTSCAN][RTSCAN] task [%s] not found", uuid);
            break;
        }
        if (pause)
            task->ops->pause(task);
        else
            task->ops->resume(task);
        answer->rc = 0;
        counters(task);
        zqa_rtscan_task_unref(task);
        break;
    }
    case QELO_EVENT_COMMON_STOP_ODS: {
        pthread_mutex_lock(&zqa_rtscan_mutex);
        zqa_rtscan_task *task = zqa_rtscan_find_task(ctx->tasks, uuid);
        // The start command's reference keeps the task alive through the join and is dropped once; a
        // repeated STOP_ODS finds a task that only queued files hold, and holds it itself to read it.
        bool first = task && !task->stop_requested;
        if (task && !first && !TryRef(task))
            task = nullptr;
        if (task)
            task->stop_requested = 1;
        pthread_mutex_unlock(&zqa_rtscan_mutex);
        if (!task) {
            QELO_LOG(QELO_LOG_ERR, "[RTSCAN]task [%s] not found", uuid);
            break;
        }
        task->ops->stop(task);
        answer->rc = 0;
        counters(task);
        int32_t left = zqa_rtscan_task_unref(task);
        if (left > 0 && first) {
            QELO_LOG(QELO_LOG_CRIT, "[RTSCAN] task [%s] can't be free because of refcnt %d.", uuid, left);
            if (ctx->settings)
                AtomicAdd(&ctx->settings->bypass_count, 1);
        }
        break;
    }
    default:
        break;
    }
    event->result = answer;
    event->result_size = sizeof(*answer);
    event->result_destructor = free;
    return 0;
}

}  // extern "C"
