/*
 * Caches user and group names by id for the metadata module. QueryCredential fills the caller's
 * maps from users_ and groups_ under mapMutex_, giving an empty name for ids not yet known, and
 * queues misses and expired ids on the pending lists under pendingMutex_. One resolver thread,
 * started by Init and joined by Deinit, wakes on a signal or once a second and drains the lists.
 * It uses the installed look-up or the user database and stores each name with an expiry. Queries
 * queue nothing unless the resolver is running.
 */
#include "metainv_credential_cache.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <string.h>
#include <unistd.h>

#include <set>
#include <vector>

#include "qelo_log.h"
#include "qelo_util.h"

int64_t CredentialCache::CacheExpireTimePeriodInSecond = 600;

namespace {

// The user database through the reentrant calls, growing the buffer when an entry does not fit.
int DatabaseLookup(int type, int id, char *name, size_t size)
{
    // Starts at 1 KiB and doubles on ERANGE: 1024, 2048, … up to 1 MiB. An ERANGE at 1 MiB falls
    // through as no entry and returns 0.
    std::vector<char> buf(1024);
    for (;;) {
        const char *found = nullptr;
        int rc;
        if (type == CREDENTIAL_TYPE_USER) {
            struct passwd pw, *res = nullptr;
            rc = getpwuid_r((uid_t)id, &pw, buf.data(), buf.size(), &res);
            if (rc == 0 && res)
                found = res->pw_name;
        } else {
            struct group gr, *res = nullptr;
            rc = getgrgid_r((gid_t)id, &gr, buf.data(), buf.size(), &res);
            if (rc == 0 && res)
                found = res->gr_name;
        }
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        // A size of 0 reports no entry even when one exists; longer names are cut to size - 1
        // bytes.
        if (!found || size == 0)
            return 0;
        snprintf(name, size, "%s", found);
        return 1;
    }
}

// Null selects the user database. The resolver reads it once per pass, so a swap takes effect from
// its next batch.
std::atomic<metainv_credential_lookup_fn> g_lookup{nullptr};

time_t Now()
{
    return (time_t)QELOTimeNsToSec(QELOTimeGetTimeStampNS());
}

}  // namespace

extern "C" metainv_credential_lookup_fn MetaInvSetCredentialLookup(metainv_credential_lookup_fn lookup)
{
    // Atomic exchange, so each caller gets back exactly the look-up it replaced, even with
    // concurrent setters.
    return g_lookup.exchange(lookup);
}

CredentialCache::CredentialCache()
{
    pthread_mutex_init(&mapMutex_, NULL);
    pthread_mutex_init(&wakeMutex_, NULL);
    pthread_mutex_init(&pendingMutex_, NULL);
    pthread_cond_init(&cond_, NULL);
}

CredentialCache::~CredentialCache()
{
    Deinit();
    pthread_cond_destroy(&cond_);
    pthread_mutex_destroy(&pendingMutex_);
    pthread_mutex_destroy(&wakeMutex_);
    pthread_mutex_destroy(&mapMutex_);
}

bool CredentialCache::Init()
{
    if (running_)
        return true;
    // Set before the thread starts, so its loop sees true at its first check; reset when the
    // thread cannot be created.
    running_ = true;
    int rc = pthread_create(&thread_, NULL, QueryThreadFunction, this);
    if (rc != 0) {
        running_ = false;
        QELO_LOG(QELO_LOG_ERR, "[METACRED] Create async query thread failed: rc=%d", rc);
        return false;
    }
    QELO_LOG(QELO_LOG_DEBUG, "[METACRED] Async query credential thread init successfully");
    initialised_ = true;
    return true;
}

void CredentialCache::Deinit()
{
    // Cleared under wakeMutex_ and broadcast, so a resolver waiting in QueryThreadWaitSignal wakes
    // at once rather than at its one-second timeout.
    if (running_) {
        pthread_mutex_lock(&wakeMutex_);
        running_ = false;
        pthread_cond_broadcast(&cond_);
        pthread_mutex_unlock(&wakeMutex_);
        QELO_LOG(QELO_LOG_NOTICE, "[METACRED] Waiting for async query credential thread to stop ...");
        pthread_join(thread_, NULL);
        QELO_LOG(QELO_LOG_NOTICE, "[METACRED] Async query credential thread stopped ...");
    }
    // The maps are emptied even when no thread was running.
    FlushCache();
    initialised_ = false;
}

bool CredentialCache::QueryCredential(MetaUtilQueryCredentialOption_t *option)
{
    if (!option) {
        QELO_LOG(QELO_LOG_ERR, "[METACRED] Invalid parameter");
        return false;
    }
    // Each key's value is overwritten with the cached name, or with an empty string when the id is
    // not known yet.
    if (option->uidMap)
        for (auto &kv : *option->uidMap)
            kv.second = QueryCredentialByType(CREDENTIAL_TYPE_USER, kv.first);
    if (option->gidMap)
        for (auto &kv : *option->gidMap)
            kv.second = QueryCredentialByType(CREDENTIAL_TYPE_GROUP, kv.first);
    QELO_LOG(QELO_LOG_DEBUG, "[METACRED] QueryCredential done");
    return true;
}

std::string CredentialCache::QueryCredentialByType(int type, int id)
{
    std::string name;
    bool queue = false;
    pthread_mutex_lock(&mapMutex_);
    auto &map = GetCredentailMapByType(type);
    auto it = map.find(id);
    if (it == map.end()) {
        queue = true;
    } else {
        name = it->second.name;
        // Names stay fresh for CacheExpireTimePeriodInSecond, 600 by default. A name stored at
        // t=1000 expires at 1600, so a query at 1601 still gets it but also queues a refresh.
        queue = Now() > it->second.expiry;
    }
    pthread_mutex_unlock(&mapMutex_);
    // Nothing is queued while the resolver is down. The same id may be queued many times; the
    // resolver skips repeats.
    if (queue && running_) {
        pthread_mutex_lock(&pendingMutex_);
        GetPendingListByType(type).push_back(id);
        pthread_mutex_unlock(&pendingMutex_);
        pthread_cond_signal(&cond_);
    }
    return name;
}

void CredentialCache::QueryPendingNamesByType(int type)
{
    std::list<int> &pending = GetPendingListByType(type);
    pthread_mutex_lock(&pendingMutex_);
    // Only the ids present now are taken, so ids queued during the pass wait for the next wake-up.
    size_t count = pending.size();
    pthread_mutex_unlock(&pendingMutex_);
    std::set<int> resolved;
    metainv_credential_lookup_fn lookup = g_lookup.load();
    if (!lookup)
        lookup = DatabaseLookup;
    for (size_t i = 0; i < count; ++i) {
        pthread_mutex_lock(&pendingMutex_);
        if (pending.empty()) {
            pthread_mutex_unlock(&pendingMutex_);
            break;
        }
        int id = pending.front();
        pending.pop_front();
        pthread_mutex_unlock(&pendingMutex_);
        // An id already resolved in this pass is dropped without a second look-up.
        if (resolved.count(id))
            continue;
        char name[256];
        // A failed look-up leaves the cache as it was; the id returns only when a later query
        // queues it again.
        if (!lookup(type, id, name, sizeof(name)))
            continue;
        name[sizeof(name) - 1] = '\0';
        pthread_mutex_lock(&mapMutex_);
        credential_node_t &node = GetCredentailMapByType(type)[id];
        node.name = name;
        node.expiry = Now() + (time_t)CacheExpireTimePeriodInSecond;
        pthread_mutex_unlock(&mapMutex_);
        resolved.insert(id);
    }
}

void CredentialCache::QueryThreadWaitSignal()
{
    struct timespec deadline;
    // The deadline is absolute on CLOCK_REALTIME, one second ahead, so the lists are drained at
    // least once a second even without a signal.
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 1;
    pthread_mutex_lock(&wakeMutex_);
    if (running_)
        pthread_cond_timedwait(&cond_, &wakeMutex_, &deadline);
    pthread_mutex_unlock(&wakeMutex_);
}

void CredentialCache::FlushCache()
{
    pthread_mutex_lock(&mapMutex_);
    users_.clear();
    groups_.clear();
    pthread_mutex_unlock(&mapMutex_);
}

void CredentialCache::Dump()
{
    QELO_LOG(QELO_LOG_DEBUG, "[METACRED] Dump Credential start");
    pthread_mutex_lock(&mapMutex_);
    for (const auto &kv : users_)
        QELO_LOG(QELO_LOG_DEBUG, "[METACRED] UID=%d, Username=%s", kv.first, kv.second.name.c_str());
    for (const auto &kv : groups_)
        QELO_LOG(QELO_LOG_DEBUG, "[METACRED] GID=%d, Groupname=%s", kv.first, kv.second.name.c_str());
    pthread_mutex_unlock(&mapMutex_);
    QELO_LOG(QELO_LOG_DEBUG, "[METACRED] Dump Credential end");
}

std::map<int, credential_node_t> &CredentialCache::GetCredentailMapByType(int type)
{
    return type == CREDENTIAL_TYPE_USER ? users_ : groups_;
}

std::list<int> &CredentialCache::GetPendingListByType(int type)
{
    return type == CREDENTIAL_TYPE_USER ? userPending_ : groupPending_;
}

void *CredentialCache::QueryThreadFunction(void *self)
{
    CredentialCache *cache = static_cast<CredentialCache *>(self);
    // running_ is checked again after the wait and between the user and group passes, so a stop
    // skips whatever is left.
    while (cache->running_) {
        cache->QueryThreadWaitSignal();
        if (!cache->running_)
            break;
        cache->QueryPendingNamesByType(CREDENTIAL_TYPE_USER);
        if (!cache->running_)
            break;
        cache->QueryPendingNamesByType(CREDENTIAL_TYPE_GROUP);
    }
    QELO_LOG(QELO_LOG_NOTICE, "[METACRED] Exit async query credential thread");
    return NULL;
}
