// The on-demand worker pool. GLib's exclusive pool supplies the threads and keeps their number; each of its
// threads runs one long call of ods_event_worker that takes files from the module's own queue until the pool
// shrinks or closes. The queue, the idle workers and every count that decides a wake-up live under one mutex,
// so where a file goes is decided in one place: a file handed on goes straight to a worker staying a moment
// for the next file, or else into the queue, where a worker scanning finds it (it looks before it idles) or a
// sleeper woken for it.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <vector>

#include "qelo_log.h"
#include "zqa_rtscan_internal.h"

namespace {

// A worker staying for its next file: the walk puts the file here, and only this worker looks at it.
struct Stayer {
    std::atomic<ods_scan_data *> file{nullptr};
};

}  // namespace

struct zqa_rtscan_work_queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<ods_scan_data *> files;
    std::vector<Stayer *> stayers;  // staying without a file yet; never while `files` holds one
    int32_t wanted = 0;    // threads the pool is to run
    int32_t runners = 0;   // calls of ods_event_worker inside their loop
    int32_t pending = 0;   // runner tokens pushed to the pool and not started yet
    int32_t sleeping = 0;
    int32_t wakes = 0;     // wake-ups sent to sleepers and not taken yet
    bool closed = false;
};

namespace {

// A worker done with its file stays this long for the next one before it sleeps: a sleeper costs the walk a
// wake-up, which on a host whose idle processors halt costs more than opening the file.
constexpr int64_t kStayUs = 50;
// A sleeper looks again after this long. Nothing relies on it: a sleeper that finds more queued files than
// sleepers woken for them is counted as a missed wake-up (tests hold that count at 0) and takes a file.
constexpr auto kSleepCheck = std::chrono::milliseconds(200);

int64_t g_missed_wakeups = 0;

int32_t UsableProcessors()
{
#ifdef __linux__
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0)
        return CPU_COUNT(&set);
#endif
    return static_cast<int32_t>(sysconf(_SC_NPROCESSORS_ONLN));
}

// At most half the processors this process may use stay at once (4 at most, 1 at least), so that the walk
// and the busy workers keep theirs.
int32_t MaxStaying()
{
    static const int32_t most = std::max<int32_t>(1, std::min<int32_t>(4, UsableProcessors() / 2));
    return most;
}

void Pause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Watches the stayer's own slot until the walk puts a file there or the stay is over; the file or null.
ods_scan_data *Stay(const Stayer &stayer)
{
    // The real clock, not the module's settable one: a stay must end whatever a test makes of time.
    const int64_t until = g_get_monotonic_time() + kStayUs;
    for (unsigned round = 1;; round++) {
        if (ods_scan_data *file = stayer.file.load(std::memory_order_acquire))
            return file;
        if (round % 64 == 0) {
            if (g_get_monotonic_time() >= until)
                return nullptr;
            sched_yield();
        }
        Pause();
    }
}

// One worker of a multi-threaded pool stays between files; the single worker scans under the CPU limit,
// which counts its own time, and sleeps.
bool MayStay(const qelo_zqa_rtscan_ctx *ctx)
{
    return ctx->settings && __atomic_load_n(&ctx->settings->multi_thread_on, __ATOMIC_SEQ_CST) != 0;
}

// Pushes the runner tokens for the threads wanted that no runner or token stands for yet.
void AddRunners(qelo_zqa_rtscan_ctx *ctx)
{
    zqa_rtscan_work_queue *q = ctx->work;
    int32_t add;
    {
        std::lock_guard<std::mutex> lock(q->mu);
        add = q->closed ? 0 : std::max(0, q->wanted - q->runners - q->pending);
        q->pending += add;
    }
    for (int32_t i = 0; i < add; i++) {
        GError *error = nullptr;
        if (!g_thread_pool_push(ctx->pool, q, &error)) {
            QELO_LOG(QELO_LOG_ERR, "[RTSCAN]ERROR %s() %s", __func__, error ? error->message : "");
            std::lock_guard<std::mutex> lock(q->mu);
            q->pending -= add - i;
            if (error)
                g_error_free(error);
            return;
        }
    }
}

}  // namespace

extern "C" {

bool zqa_rtscan_pool_create(qelo_zqa_rtscan_ctx *ctx, GError **error)
{
    ctx->work = new (std::nothrow) zqa_rtscan_work_queue;
    if (!ctx->work)
        return false;
    ctx->pool = g_thread_pool_new(ods_event_worker, ctx, 1, TRUE, error);
    if (!ctx->pool) {
        delete ctx->work;
        ctx->work = nullptr;
        return false;
    }
    ctx->work->wanted = 1;
    AddRunners(ctx);
    return true;
}

void zqa_rtscan_pool_free(qelo_zqa_rtscan_ctx *ctx)
{
    zqa_rtscan_work_queue *q = ctx->work;
    if (q) {
        std::lock_guard<std::mutex> lock(q->mu);
        q->closed = true;
        q->cv.notify_all();
    }
    // The runners scan (or, for stopped tasks, skip) what is queued before they return.
    if (ctx->pool)
        g_thread_pool_free(ctx->pool, FALSE, TRUE);
    ctx->pool = nullptr;
    delete q;
    ctx->work = nullptr;
}

void zqa_rtscan_pool_set_threads(qelo_zqa_rtscan_ctx *ctx, int32_t count)
{
    zqa_rtscan_work_queue *q = ctx->work;
    // The pool's limit first, so that the tokens pushed for a larger count find threads.
    g_thread_pool_set_max_threads(ctx->pool, count, nullptr);
    {
        std::lock_guard<std::mutex> lock(q->mu);
        q->wanted = count;
        // Runners beyond the count leave once the queue is empty; sleepers among them look now.
        if (q->runners > count)
            q->cv.notify_all();
    }
    AddRunners(ctx);
}

bool zqa_rtscan_pool_push(qelo_zqa_rtscan_ctx *ctx, ods_scan_data *item)
{
    zqa_rtscan_work_queue *q = ctx && ctx->pool ? ctx->work : nullptr;
    if (!q)
        return false;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(q->mu);
        if (q->closed)
            return false;
        if (!q->stayers.empty()) {
            q->stayers.back()->file.store(item, std::memory_order_release);
            q->stayers.pop_back();
            return true;
        }
        q->files.push_back(item);
        const int32_t queued = static_cast<int32_t>(q->files.size());
        // Busy workers come back to the queue on their own; a sleeper is woken for each file more than the
        // sleepers already woken.
        wake = q->sleeping > q->wakes && queued > q->wakes;
        if (wake)
            q->wakes++;
    }
    if (wake)
        q->cv.notify_one();
    return true;
}

int32_t zqa_rtscan_pool_queued(const qelo_zqa_rtscan_ctx *ctx)
{
    if (!ctx || !ctx->work)
        return 0;
    std::lock_guard<std::mutex> lock(ctx->work->mu);
    return static_cast<int32_t>(ctx->work->files.size());
}

void zqa_rtscan_count_missed_wakeup(void)
{
    __atomic_add_fetch(&g_missed_wakeups, 1, __ATOMIC_SEQ_CST);
}

int64_t zqa_rtscan_missed_wakeups(void)
{
    return __atomic_load_n(&g_missed_wakeups, __ATOMIC_SEQ_CST);
}

void ods_event_worker(gpointer data, gpointer user_data)
{
    (void)data;
    qelo_zqa_rtscan_ctx *ctx = static_cast<qelo_zqa_rtscan_ctx *>(user_data);
    zqa_rtscan_work_queue *q = ctx->work;
    std::unique_lock<std::mutex> lock(q->mu);
    q->pending--;
    if (q->runners >= q->wanted)
        return;  // the pool shrank since this token was pushed
    q->runners++;
    bool stayed = false;  // this idle spell had its stay
    for (;;) {
        ods_scan_data *item = nullptr;
        if (!q->files.empty()) {
            item = q->files.front();
            q->files.pop_front();
        } else if (q->closed || q->runners > q->wanted) {
            break;
        } else if (!stayed && static_cast<int32_t>(q->stayers.size()) < MaxStaying() && MayStay(ctx)) {
            stayed = true;
            Stayer stayer;
            q->stayers.push_back(&stayer);
            lock.unlock();
            item = Stay(stayer);
            lock.lock();
            // The walk takes a stayer off the list when it hands it a file, so one that is still listed got none,
            // and none can come once it is off.
            if (!item && !(item = stayer.file.load(std::memory_order_acquire))) {
                q->stayers.erase(std::find(q->stayers.begin(), q->stayers.end(), &stayer));
                continue;
            }
        } else {
            q->sleeping++;
            const bool woken = q->cv.wait_for(lock, kSleepCheck,
                                              [q] { return q->wakes > 0 || q->closed || q->runners > q->wanted; });
            q->sleeping--;
            if (woken) {
                if (q->wakes > 0)
                    q->wakes--;
            } else if (static_cast<int32_t>(q->files.size()) > q->wakes) {
                // While this worker slept unwoken, every queued file should have had a sleeper woken for it.
                zqa_rtscan_count_missed_wakeup();
            }
            stayed = false;
            continue;
        }
        lock.unlock();
        zqa_rtscan_scan_queued_file(item, ctx);
        lock.lock();
        stayed = false;
    }
    q->runners--;
}

}  // extern "C"
