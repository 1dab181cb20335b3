// The lock family of the exclusion module's wait set: a mutex interface, a condition interface, their
// POSIX implementations and a scoped guard that logs a failed lock or unlock.
#ifndef EXCEPTION_CACHE_LOCK_H
#define EXCEPTION_CACHE_LOCK_H

#include <pthread.h>

// Return codes of the lock family.
#define EXCEPT_CACHE_LOCK_OK 0
#define EXCEPT_CACHE_LOCK_FAILED 3
#define EXCEPT_CACHE_UNLOCK_FAILED 4
#define EXCEPT_CACHE_WAIT_BAD_ARGS 5

class ExceptCacheLock {
public:
    virtual ~ExceptCacheLock() {}
    virtual int GetLastErrorCode() { return 0; }
    virtual int Lock() = 0;
    virtual int Unlock() = 0;
};

// What a condition wait runs, each function with its own argument. The predicate (true: keep waiting) and
// its argument are required; the rest may be empty. final_func runs under the mutex after the loop with
// the waited flag, so a caller can act on the outcome before anyone else takes the mutex.
typedef struct CondWaitCallbacks {
    bool (*predicate_func)(void *arg);
    void (*pre_wait_func)(void *arg);
    void (*post_wait_func)(void *arg);
    void *predicate_arg;
    void *pre_wait_arg;
    void *post_wait_arg;
    void (*final_func)(void *arg, bool waited);
    void *final_arg;
} CondWaitCallbacks_t;

class ExceptCacheCondVar {
public:
    virtual ~ExceptCacheCondVar() {}
    virtual int Signal() = 0;
    virtual int SignalAll() = 0;
    // Locks, waits while the predicate holds (setting *waited), unlocks: 0, or 5 without a predicate or
    // its argument.
    virtual int Wait(bool *waited, const CondWaitCallbacks_t *callbacks) = 0;
};

class ExceptCachePThreadLock : public ExceptCacheLock {
public:
    ExceptCachePThreadLock() : last_error_(pthread_mutex_init(&mutex_, NULL)) {}
    ~ExceptCachePThreadLock() override { pthread_mutex_destroy(&mutex_); }
    ExceptCachePThreadLock(const ExceptCachePThreadLock &) = delete;
    ExceptCachePThreadLock &operator=(const ExceptCachePThreadLock &) = delete;

    int GetLastErrorCode() override { return last_error_; }
    int Lock() override
    {
        last_error_ = pthread_mutex_lock(&mutex_);
        return last_error_ == 0 ? EXCEPT_CACHE_LOCK_OK : EXCEPT_CACHE_LOCK_FAILED;
    }
    int Unlock() override
    {
        last_error_ = pthread_mutex_unlock(&mutex_);
        return last_error_ == 0 ? EXCEPT_CACHE_LOCK_OK : EXCEPT_CACHE_UNLOCK_FAILED;
    }

protected:
    pthread_mutex_t mutex_;
    int last_error_;
};

class ExceptCachePThreadCondLock : public ExceptCacheCondVar, public ExceptCachePThreadLock {
public:
    ExceptCachePThreadCondLock() { pthread_cond_init(&cond_, NULL); }
    ~ExceptCachePThreadCondLock() override { pthread_cond_destroy(&cond_); }

    int Signal() override
    {
        pthread_cond_signal(&cond_);
        return 0;
    }
    int SignalAll() override
    {
        pthread_cond_broadcast(&cond_);
        return 0;
    }
    int Wait(bool *waited, const CondWaitCallbacks_t *cb) override
    {
        if (cb == NULL || cb->predicate_func == NULL || cb->predicate_arg == NULL)
            return EXCEPT_CACHE_WAIT_BAD_ARGS;
        bool did_wait = false;
        pthread_mutex_lock(&mutex_);
        while (cb->predicate_func(cb->predicate_arg)) {
            did_wait = true;
            if (cb->pre_wait_func)
                cb->pre_wait_func(cb->pre_wait_arg);
            pthread_cond_wait(&cond_, &mutex_);
            if (cb->post_wait_func)
                cb->post_wait_func(cb->post_wait_arg);
        }
        if (waited)
            *waited = did_wait;
        if (cb->final_func)
            cb->final_func(cb->final_arg, did_wait);
        pthread_mutex_unlock(&mutex_);
        return 0;
    }

private:
    pthread_cond_t cond_;
};

// Holds a lock for its lifetime; a failure to lock or unlock is logged with the lock's last error.
class ExceptCacheScopeLock {
public:
    explicit ExceptCacheScopeLock(ExceptCacheLock *lock);
    ~ExceptCacheScopeLock();
    ExceptCacheScopeLock(const ExceptCacheScopeLock &) = delete;
    ExceptCacheScopeLock &operator=(const ExceptCacheScopeLock &) = delete;

private:
    ExceptCacheLock *lock_;
    bool locked_;
};

#endif
