// The mutex owner and its scoped guard, shared by the runtime library and every daemon module. Each
// module compiles its own copy of this inline code against the same definition.
#ifndef QELO_LOCK_H
#define QELO_LOCK_H

#include <pthread.h>

// Owns one plain, non-recursive POSIX mutex: a thread that holds it must not lock it again. The virtual
// destructor lets owners keep it by pointer.
class LockMutex {
public:
    LockMutex() { pthread_mutex_init(&mutex_, NULL); }
    virtual ~LockMutex() { pthread_mutex_destroy(&mutex_); }

    LockMutex(const LockMutex &) = delete;
    LockMutex &operator=(const LockMutex &) = delete;

    void Lock() { pthread_mutex_lock(&mutex_); }
    void Unlock() { pthread_mutex_unlock(&mutex_); }
    pthread_mutex_t *Native() { return &mutex_; }

private:
    pthread_mutex_t mutex_;
};

// Locks the given lock for the guard's lifetime; an empty pointer makes the guard do nothing.
class ScopeLock {
public:
    explicit ScopeLock(LockMutex *lock) : lock_(lock)
    {
        if (lock_)
            lock_->Lock();
    }
    ~ScopeLock()
    {
        if (lock_)
            lock_->Unlock();
    }

    ScopeLock(const ScopeLock &) = delete;
    ScopeLock &operator=(const ScopeLock &) = delete;

private:
    LockMutex *lock_;
};

#endif
