// The deferred scan of the scan scheduling module: real-time events that report an operation after it
// happened are answered at once and their requests scanned later, one file at a time, by a few worker
// threads that pause between files. The queue holds each file at most once.
#ifndef DEFERRED_SCAN_H
#define DEFERRED_SCAN_H

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <deque>
#include <new>
#include <set>
#include <string>
#include <utility>

#include <glib.h>

#include "qelo_common.h"
#include "qelo_event_dispatch.h"
#include "qelo_lock.h"

// A first-in first-out queue that admits a key only once: a key is taken by Push and given back by Pop.
// Not locked; the owner locks. KeyFn maps an element to its key.
template <typename T, typename K, typename KeyFn>
class UniqueQueue {
public:
    UniqueQueue() : count_(0) {}
    virtual ~UniqueQueue() {}
    UniqueQueue(const UniqueQueue &) = delete;
    UniqueQueue &operator=(const UniqueQueue &) = delete;

    // 0 appended; -2 the element's key is queued already; -1 out of memory, the queue unchanged.
    virtual int Push(T item)
    {
        typename std::set<K>::iterator at;
        try {
            K key = KeyFn()(item);
            std::pair<typename std::set<K>::iterator, bool> ins = keys_.insert(key);
            if (!ins.second)
                return -2;
            at = ins.first;
        } catch (const std::bad_alloc &) {
            return -1;
        }
        try {
            fifo_.push_back(std::make_pair(item, *at));
        } catch (const std::bad_alloc &) {
            keys_.erase(at);
            return -1;
        }
        count_.fetch_add(1);
        return 0;
    }

    // Takes the oldest element and frees its key at once. The queue must not be empty.
    virtual T Pop()
    {
        T item = fifo_.front().first;
        keys_.erase(fifo_.front().second);
        fifo_.pop_front();
        count_.fetch_sub(1);
        return item;
    }

    virtual bool empty() { return count_.load() == 0; }
    // Safe to read without the owner's lock.
    virtual uint64_t size() { return count_.load(); }

private:
    std::deque<std::pair<T, K>> fifo_;  // each element with the key it took
    std::set<K> keys_;
    std::atomic<uint64_t> count_;
};

// The key of a queued scan event: its request's caller string when it has one, else its target path; ""
// for a request with neither (or an event without a request).
struct getPath {
    std::string operator()(const qelo_event *event) const;
};

// Owns the queued events (scan events to scan control, each with its own copy of a request and its own
// type-1 result block) and the worker threads that scan them.
class DeferredScan : public UniqueQueue<qelo_event *, std::string, getPath> {
public:
    // Starts `workers` workers that sleep usecs_when_empty microseconds while the queue is empty and rest
    // usecs_after_scan microseconds after each scanned event. NULL when memory runs out or the workers'
    // pool cannot be made.
    static DeferredScan *Create(uint64_t workers, uint64_t queue_size, uint64_t usecs_when_empty,
                                uint64_t usecs_after_scan);
    // Stops and joins the workers, then releases every event still queued.
    ~DeferredScan() override;

    // Takes over the event when it returns 0. 0 queued; -1 no memory; -2 the same file is queued already;
    // -3 the queue is full. The event stays the caller's on every other result.
    int Enqueue(qelo_event *event);
    // The oldest event, handed to the caller, or NULL when the queue is empty.
    qelo_event *Dequeue();

    bool IsEnable() const { return enable_.load(); }
    // Lets the workers end after their current scan and sleep; queued events wait for the destruction.
    void StopDeferScan();
    uint64_t GetUsecsWhenEmpty() const { return usecs_when_empty_; }
    uint64_t GetUsecsAfterScan() const { return usecs_after_scan_; }
    // Writes the five deferred-scan words of the module's metrics region; always 0.
    int GetMetrics(EventDispatchResultMetrics *metrics);

    // Releases the event and clears the reference.
    static void CleanUpScanEvent(qelo_event *&event);
    // Opens the queued request's file afresh and scans it through scan control, unless the file is
    // answered from the real-time scan cache or cannot be opened.
    void SendToScan(qelo_event *&event);

    // The pool function: one run per worker, for the worker's whole life.
    static void worker(gpointer data, gpointer user_data);

private:
    DeferredScan(uint64_t workers, uint64_t queue_size, uint64_t usecs_when_empty, uint64_t usecs_after_scan);
    bool StartWorkers();
    void Run();
    void SleepWithEmptyQueue();
    void SleepAfterProcessQueue();
    // Waits on the sleep condition until the deadline or until the workers are stopped; with
    // until_queued also until the queue holds an event.
    void SleepFor(uint64_t usecs, bool until_queued);

    std::atomic<bool> enable_;
    GThreadPool *pool_;
    LockMutex queue_lock_;  // the queue, its count and the drop counters
    uint64_t workers_;
    uint64_t queue_size_;
    uint64_t usecs_when_empty_;
    uint64_t usecs_after_scan_;
    uint64_t dropped_full_;
    uint64_t dropped_nomem_;
    uint64_t dropped_dup_;
    volatile int64_t scanned_;  // changed only atomically
    pthread_cond_t sleep_cond_;
    pthread_mutex_t sleep_mutex_;
};

#endif
