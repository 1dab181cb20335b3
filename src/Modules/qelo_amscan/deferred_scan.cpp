/*
 * Holds real-time scan events in a queue keyed by file path and scans them later on worker
 * threads. Enqueue and Dequeue guard the queue and the drop counters with queue_lock_. Each worker
 * runs Run for its whole life: it takes the oldest event, hands it to SendToScan, releases it,
 * then sleeps on the shared sleep condition. Destruction clears enable_, wakes every sleeper,
 * joins the pool and only then releases whatever is still queued.
 */
#include "deferred_scan.h"

#include <errno.h>
#include <stdlib.h>
#include <time.h>

#include "amscan_core.h"
#include "amscan_ioplugin.h"
#include "qelo_event_am.h"
#include "qelo_log.h"
#include "qelo_util.h"

namespace {

const char *Text(const char *s)
{
    return s ? s : "(null)";
}

qelo_scan_request *RequestOf(const qelo_event *event)
{
    return event ? static_cast<qelo_scan_request *>(event->payload) : NULL;
}

}  // namespace

// Prefers the caller's path over the target path, so two requests for the same file with different
// caller paths are queued separately.
std::string getPath::operator()(const qelo_event *event) const
{
    const qelo_scan_request *request = RequestOf(event);
    if (!request)
        return std::string();
    if (request->path_aux)
        return request->path_aux;
    if (request->path)
        return request->path;
    return std::string();
}

DeferredScan::DeferredScan(uint64_t workers, uint64_t queue_size, uint64_t usecs_when_empty,
                           uint64_t usecs_after_scan)
    : enable_(true),
      pool_(NULL),
      workers_(workers),
      queue_size_(queue_size),
      usecs_when_empty_(usecs_when_empty),
      usecs_after_scan_(usecs_after_scan),
      dropped_full_(0),
      dropped_nomem_(0),
      dropped_dup_(0),
      scanned_(0)
{
    pthread_cond_init(&sleep_cond_, NULL);
    pthread_mutex_init(&sleep_mutex_, NULL);
}

DeferredScan *DeferredScan::Create(uint64_t workers, uint64_t queue_size, uint64_t usecs_when_empty,
                                   uint64_t usecs_after_scan)
{
    DeferredScan *scan = new (std::nothrow) DeferredScan(workers, queue_size, usecs_when_empty, usecs_after_scan);
    // When the workers cannot all be started, deleting the object stops and joins any worker
    // already pushed before its pool is freed.
    if (scan && !scan->StartWorkers()) {
        delete scan;
        scan = NULL;
    }
    return scan;
}

bool DeferredScan::StartWorkers()
{
    // Not exclusive and without a limit: each pushed item gets a thread of its own for the worker's life.
    GError *error = NULL;
    pool_ = g_thread_pool_new(worker, this, -1, FALSE, &error);
    if (!pool_) {
        if (error) {
            QELO_LOG(QELO_LOG_ERR, "[AMSCAN] Cannot create the deferred scan workers: %s", error->message);
            g_error_free(error);
        }
        return false;
    }
    for (uint64_t i = 0; i < workers_; i++) {
        // GLib queues only non-NULL items.
        if (!g_thread_pool_push(pool_, GSIZE_TO_POINTER(i + 1), &error)) {
            if (error) {
                QELO_LOG(QELO_LOG_ERR, "[AMSCAN] Cannot start a deferred scan worker: %s", error->message);
                g_error_free(error);
            }
            return false;
        }
    }
    return true;
}

DeferredScan::~DeferredScan()
{
    // enable_ is cleared before the broadcast, and the broadcast is made under the sleep mutex. A
    // worker that read enable_ as true is then already waiting and is woken; one that has not read
    // it yet will see false.
    enable_.store(false);
    pthread_mutex_lock(&sleep_mutex_);
    pthread_cond_broadcast(&sleep_cond_);
    pthread_mutex_unlock(&sleep_mutex_);
    // Not immediate and waiting: returns only after every worker's Run has ended.
    if (pool_)
        g_thread_pool_free(pool_, FALSE, TRUE);
    // Drained only after the workers are joined, so no worker can dequeue at the same time.
    while (qelo_event *event = Dequeue())
        CleanUpScanEvent(event);
    pthread_cond_destroy(&sleep_cond_);
    pthread_mutex_destroy(&sleep_mutex_);
}

int DeferredScan::Enqueue(qelo_event *event)
{
    ScopeLock guard(&queue_lock_);
    // A full queue rejects the event before any key is taken. A duplicate (-2) and an
    // out-of-memory (-1) are each counted and returned unchanged.
    if (size() >= queue_size_) {
        dropped_full_++;
        return -3;
    }
    int rc = Push(event);
    if (rc == -2)
        dropped_dup_++;
    else if (rc == -1)
        dropped_nomem_++;
    return rc;
}

qelo_event *DeferredScan::Dequeue()
{
    ScopeLock guard(&queue_lock_);
    if (empty())
        return NULL;
    return Pop();
}

void DeferredScan::StopDeferScan()
{
    enable_.store(false);
}

int DeferredScan::GetMetrics(EventDispatchResultMetrics *metrics)
{
    if (!metrics)
        return 0;
    AmscanMetrics &m = metrics->amscan.amscan;
    ScopeLock guard(&queue_lock_);
    m.deferredDroppedFull = dropped_full_;
    m.deferredDroppedNoMem = dropped_nomem_;
    m.deferredDroppedDup = dropped_dup_;
    m.deferredQueued = size();
    m.deferredScanned = (uint64_t)qelo_atomic_read_64(&scanned_);
    return 0;
}

void DeferredScan::CleanUpScanEvent(qelo_event *&event)
{
    if (event)
        qelo_event_release(event);
    event = NULL;
}

void DeferredScan::SendToScan(qelo_event *&event)
{
    qelo_scan_request *request = RequestOf(event);
    if (!request)
        return;
    // A cache hit skips the scan and is not counted in scanned_.
    if (AmscanCore::IsEventInScanCache(event, request->path, request->size, request->mtime_ns)) {
        QELO_LOG(QELO_LOG_DEBUG, "[AMSCAN] Skip send %s to scan due to cache hit", Text(request->path));
        return;
    }
    // The caller path is opened unless its flag forbids it. Otherwise the target path is opened
    // unless either no-open flag is set. With neither, the request keeps whatever plugin it
    // already carried.
    const char *open_path = NULL;
    if (request->path_aux && !(request->rt_flags & AMSCAN_RT_FLAG_NO_CALLER_PATH))
        open_path = request->path_aux;
    else if (request->path && !(request->rt_flags & AMSCAN_RT_FLAG_NO_OPEN_TARGET) &&
             !(request->option & AMSCAN_OPTION_NO_OPEN_TARGET))
        open_path = request->path;
    if (open_path) {
        // fd -1 makes the plugin open the path read-only. The process pid and word become the
        // plugin's two attributes.
        qelo_ioplugin *plugin = CreateAmscanIOPlugin(open_path, request->process_image_path,
                                                     request->process_pid, (int32_t)request->process_word, -1, NULL);
        // The old plugin is freed even when the new one could not be created. The request then
        // holds NULL and the scan is skipped below.
        if (qelo_ioplugin *old = request->ioplugin) {
            if (old->cf_Free)
                old->cf_Free(old);
            else
                free(old);
        }
        request->ioplugin = plugin;
    }
    if (!request->ioplugin) {
        QELO_LOG(QELO_LOG_DEBUG, "[AMSCAN] Fail to create ioplugin for %s(%s)", Text(request->path),
                 Text(request->path_aux));
        return;
    }
    QELO_LOG(QELO_LOG_DEBUG, "[AMSCAN] Send %s(%s) to scan", Text(request->path), Text(request->path_aux));
    // The request goes to scan control as a synchronous, deferred scan. The send's return value is
    // not checked before the cache is updated and the scan is counted.
    request->option &= ~AMSCAN_OPTION_ASYNC;
    request->option |= AMSCAN_OPTION_DEFERRED;
    send_qelo_event_sync(event);
    AmscanCore::UpdateScanCacheByEvent(event, request);
    qelo_atomic_increment_64(&scanned_);
}

void DeferredScan::worker(gpointer, gpointer user_data)
{
    static_cast<DeferredScan *>(user_data)->Run();
}

// Each worker always rests after a scan, even when more events are waiting. Only an empty queue
// leads to the longer wait.
void DeferredScan::Run()
{
    while (enable_.load()) {
        qelo_event *event = Dequeue();
        if (event) {
            SendToScan(event);
            CleanUpScanEvent(event);
            SleepAfterProcessQueue();
        } else {
            SleepWithEmptyQueue();
        }
    }
}

void DeferredScan::SleepWithEmptyQueue()
{
    SleepFor(usecs_when_empty_, true);
}

void DeferredScan::SleepAfterProcessQueue()
{
    SleepFor(usecs_after_scan_, false);
}

void DeferredScan::SleepFor(uint64_t usecs, bool until_queued)
{
    struct timespec deadline;
    pthread_mutex_lock(&sleep_mutex_);
    // The deadline is fixed once, before the loop, so wakeups that are not timeouts do not extend
    // the sleep.
    QELOTimeUpdateAddAbsTimeWithUs(deadline, usecs);
    while (enable_.load()) {
        // The queue is checked only before the first wait and after each wakeup. A wakeup other
        // than a timeout goes back to recheck enable_ and the queue.
        if (until_queued && !empty())
            break;
        if (pthread_cond_timedwait(&sleep_cond_, &sleep_mutex_, &deadline) == ETIMEDOUT)
            break;
    }
    pthread_mutex_unlock(&sleep_mutex_);
}
