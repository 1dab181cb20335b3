/*
 * Orders and describes the result cache's path keys, locks a lock for one scope, and keeps a
 * per-type set of paths whose check is in progress, so that concurrent lookups of one path can
 * wait on the first. WaitOrRegister hands four static callbacks and one stack WaitArg to the
 * lock's Wait. The predicate holds while the set is enabled and contains the path. RegisterFunc
 * inserts the path only for a caller that did not wait. Erase removes the path and Disable clears
 * the whole set; both then wake every waiter.
 */
#include "exception_cache.h"

#include <string.h>

#include "exception_cache_lock.h"
#include "exception_cache_set.h"
#include "qelo_log.h"

// ---- ExceptionCacheKey --------------------------------------------------------------------------------

bool ExceptionCacheKey::GenerateCacheKey(const char *path)
{
    if (path == NULL) {
        QELO_LOG(0, "[Except] GenerateCacheKey() Fail");
        return false;
    }
    path_ = path;
    return true;
}

bool ExceptionCacheKey::operator<(const ExceptionCacheKey &other) const
{
    // memcmp runs over the shorter length, and the sizes break a tie, so "ab" sorts before "abc".
    // Embedded NUL bytes compare like any other byte.
    size_t n = path_.size() < other.path_.size() ? path_.size() : other.path_.size();
    int c = memcmp(path_.data(), other.path_.data(), n);
    if (c != 0)
        return c < 0;
    return path_.size() < other.path_.size();
}

void ExceptionCacheKey::Dump(const ExceptionCacheKey &key, const bool &excluded, std::string &out)
{
    // For key "/bin/ls" with excluded false this gives "path '/bin/ls' is not excluded".
    out = "path '" + key.path_ + "' is" + (excluded ? "" : " not") + " excluded";
}

// ---- ExceptCacheScopeLock -----------------------------------------------------------------------------

ExceptCacheScopeLock::ExceptCacheScopeLock(ExceptCacheLock *lock) : lock_(lock), locked_(false)
{
    // With a NULL lock, locked_ stays false, so the destructor does nothing.
    if (lock_ == NULL)
        return;
    if (lock_->Lock() != EXCEPT_CACHE_LOCK_OK)
        QELO_LOG(QELO_LOG_WARNING, "lock failed: %d", lock_->GetLastErrorCode());
    else
        locked_ = true;
}

ExceptCacheScopeLock::~ExceptCacheScopeLock()
{
    // Unlock only what the constructor actually locked; a failed Lock leaves nothing to release.
    if (!locked_)
        return;
    if (lock_->Unlock() != EXCEPT_CACHE_LOCK_OK)
        QELO_LOG(QELO_LOG_WARNING, "unlock failed: %d", lock_->GetLastErrorCode());
}

// ---- ExceptCacheSet -----------------------------------------------------------------------------------

ExceptCacheSet::ExceptCacheSet() : enabled_(true) {}

ExceptCacheSet::~ExceptCacheSet()
{
    enabled_ = false;
}

bool ExceptCacheSet::PredicateFunc(void *arg)
{
    WaitArg *w = static_cast<WaitArg *>(arg);
    // Once Disable has cleared the set, or the destructor has run, this is false for every path.
    return w->set->enabled_ && w->set->paths_.count(*w->path) != 0;
}

void ExceptCacheSet::PreWaitLogFunc(void *arg)
{
    QELO_LOG(QELO_LOG_DEBUG, "[ExceptCache] Path matching status is querying, wait for signal: %s",
             static_cast<WaitArg *>(arg)->path->c_str());
}

void ExceptCacheSet::PostWaitLogFunc(void *arg)
{
    QELO_LOG(QELO_LOG_DEBUG, "[ExceptCache] Path matching status is querying, signaled: %s",
             static_cast<WaitArg *>(arg)->path->c_str());
}

void ExceptCacheSet::RegisterFunc(void *arg, bool waited)
{
    WaitArg *w = static_cast<WaitArg *>(arg);
    // A caller that waited leaves registered false, so it will not Erase a path that another
    // caller owns.
    if (waited || !w->set->enabled_)
        return;
    try {
        // second is false when the path is already present; that caller is then not the owner.
        w->registered = w->set->paths_.insert(*w->path).second;
    } catch (const std::bad_alloc &) {
        w->registered = false;
    }
    if (w->registered)
        QELO_LOG(QELO_LOG_DEBUG, "[ExceptCache] Insert m_cacheWaitVector(%d) succeed: %s", w->type, w->path->c_str());
    else
        QELO_LOG(QELO_LOG_DEBUG, "[ExceptCache] Insert m_cacheWaitVector(%d) failed: %s", w->type, w->path->c_str());
}

bool ExceptCacheSet::WaitOrRegister(const std::string &path, int type)
{
    // The callbacks get pointers to this stack argument, which lives only for the duration of the
    // Wait call.
    WaitArg arg = {this, &path, type, false};
    CondWaitCallbacks_t cb = {PredicateFunc, PreWaitLogFunc, PostWaitLogFunc, &arg, &arg, &arg, RegisterFunc, &arg};
    bool waited = false;
    lock_.Wait(&waited, &cb);
    // True only when this call inserted the path; the caller must then Erase it to wake the
    // waiters.
    return arg.registered;
}

void ExceptCacheSet::Erase(const std::string &path, int type)
{
    ExceptCacheScopeLock guard(&lock_);
    // Once disabled, nothing is erased and the call logs as failed.
    bool erased = enabled_ && paths_.erase(path) != 0;
    if (erased)
        QELO_LOG(QELO_LOG_DEBUG, "[ExceptCache] Erase m_cacheWaitVector(%d) succeed: %s", type, path.c_str());
    else
        QELO_LOG(QELO_LOG_DEBUG, "[ExceptCache] Erase m_cacheWaitVector(%d) failed: %s", type, path.c_str());
    // Waiters are woken even when nothing was erased, so they re-test the predicate.
    lock_.SignalAll();
}

void ExceptCacheSet::Disable()
{
    ExceptCacheScopeLock guard(&lock_);
    enabled_ = false;
    paths_.clear();
    lock_.SignalAll();
}
