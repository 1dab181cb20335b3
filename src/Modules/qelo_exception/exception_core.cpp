/*
 * Runs the exclusion module: it owns the configuration handler, one LRU cache and one wait set per
 * exclusion type, and a read-write lock. Configuration events take the lock for writing, through
 * ApplyConfig, and flush the caches by a synchronous event sent to the module itself when the
 * handler reports a change. Match requests take the lock for reading in DoWildcardExcept, which
 * answers from the cache or from the active patterns, and RecvEvent then puts a one-byte answer on
 * the event. ParseArg is expected before events arrive, since it sizes the caches and loads the
 * ini patterns.
 */
#include "exception_core.h"

#include <stdlib.h>

#include "qelo_event_dispatch.h"
#include "qelo_event_exception.h"
#include "qelo_log.h"

ExceptionCore::ExceptionCore()
{
    for (int t = 0; t < EXCEPTION_TYPE_COUNT; t++) {
        caches_[t] = new ExceptionLruCache(EXCEPTION_CACHE_INITIAL_CAPACITY, 0);
        wait_sets_[t] = new ExceptCacheSet();
    }
    pthread_rwlock_init(&config_lock_, NULL);
}

ExceptionCore::~ExceptionCore()
{
    // All sets are disabled first, which wakes every waiter before the caches and sets are
    // deleted.
    for (int t = 0; t < EXCEPTION_TYPE_COUNT; t++)
        wait_sets_[t]->Disable();
    for (int t = 0; t < EXCEPTION_TYPE_COUNT; t++) {
        caches_[t]->FlushCache();
        delete caches_[t];
        caches_[t] = NULL;
    }
    for (int t = 0; t < EXCEPTION_TYPE_COUNT; t++) {
        delete wait_sets_[t];
        wait_sets_[t] = NULL;
    }
    pthread_rwlock_destroy(&config_lock_);
}

void ExceptionCore::ParseArg(const char *args)
{
    handler_.ParseArg(args);
    for (int t = 0; t < EXCEPTION_TYPE_COUNT; t++) {
        ExceptionInfoBase *info = handler_.GetInfo(t);
        // The resize comes after the handler has parsed, so that it uses the capacity from the
        // arguments.
        caches_[t]->Resize(info->capacity);
        info->LoadExceptionIni();
    }
}

int ExceptionCore::Stop()
{
    QELODispatchEventUnregister(QELO_EVENT_EXCEPTION, 0, NULL);
    QELO_LOG(QELO_LOG_WARNING, "[Except] WildcardCore has stopped");
    return 0;
}

void ExceptionCore::FlushCaches()
{
    for (int t = 0; t < EXCEPTION_TYPE_COUNT; t++)
        caches_[t]->FlushCache();
}

// Goes through the bus to the module itself while the caller holds the configuration lock for writing;
// the handler takes only the caches' own locks.
void ExceptionCore::SendEventToFlushCache()
{
    qelo_event *event = qelo_event_alloc(0);
    if (event == NULL) {
        QELO_LOG(QELO_LOG_ERR, "Failed to alloc SendEventToFlushCache()");
        return;
    }
    event->destination = QELO_EVENT_EXCEPTION;
    event->source = QELO_EVENT_EXCEPTION;
    event->event_id = QELO_EVENT_EXCEPTION_WILDCARD_FLUSH_CACHE;
    send_qelo_event_sync(event);
    qelo_event_release(event);
}

void ExceptionCore::FillRecvData(qelo_event *event, int *status)
{
    // The byte is 1 for excluded and 0 for every other status, not-checked included.
    uint8_t *answer = static_cast<uint8_t *>(malloc(1));
    if (answer == NULL) {
        *status = EXCEPTION_MATCH_NO_MEMORY;
        return;
    }
    *answer = *status == EXCEPTION_MATCH_EXCLUDED ? 1 : 0;
    if (event->result != NULL) {
        // A result the sender put in stays; nothing may leak or be overwritten.
        free(answer);
    } else {
        event->result = answer;
        event->result_size = 1;
        event->result_destructor = NULL;
    }
    *status = EXCEPTION_MATCH_ANSWERED;
}

template <typename Update>
void ExceptionCore::ApplyConfig(const char *kind, Update update)
{
    pthread_rwlock_wrlock(&config_lock_);
    // 0 from the handler means the configuration changed.
    if (update() == 0) {
        QELO_LOG(QELO_LOG_DEBUG, "[Except] Flush Cache Config(%s)", kind);
        // The flush finishes before the write lock is released, so no matcher holding the read
        // lock sees an answer cached under the old patterns.
        SendEventToFlushCache();
    }
    pthread_rwlock_unlock(&config_lock_);
}

int ExceptionCore::RecvEvent(qelo_event *event)
{
    if (event == NULL) {
        QELO_LOG(QELO_LOG_ERR, "[Except] Received invalid event");
        return -1;
    }
    const char *name;
    // This first switch only names the event; an unknown id is logged and still returns 0.
    switch (event->event_id) {
    case QELO_EVENT_DISPATCHER_GLOBAL_CONFIG:
        name = "QELO_EVENT_DISPATCHER_GLOBAL_CONFIG";
        break;
    case QELO_EVENT_DISPATCHER_VM_CONFIG:
        name = "QELO_EVENT_DISPATCHER_VM_CONFIG";
        break;
    case QELO_EVENT_EXCEPTION_WILDCARD_MATCH:
        name = "QELO_EVENT_EXCEPTION_WILDCARD_MATCH";
        break;
    case QELO_EVENT_EXCEPTION_WILDCARD_FLUSH_CACHE:
        name = "QELO_EVENT_EXCEPTION_WILDCARD_FLUSH_CACHE";
        break;
    default:
        QELO_LOG(QELO_LOG_WARNING, "[Except] Received unexpected event type 0x%.08X", event->event_id);
        return 0;
    }
    QELO_LOG(QELO_LOG_DEBUG, "[Except] Receive %s >>>", name);
    switch (event->event_id) {
    case QELO_EVENT_DISPATCHER_GLOBAL_CONFIG:
        ApplyConfig("Global", [&] {
            return handler_.UpdateGlobalConfig(static_cast<const qelo_global_config *>(event->payload));
        });
        break;
    case QELO_EVENT_DISPATCHER_VM_CONFIG:
        ApplyConfig("VM", [&] { return handler_.UpdateVMConfig(static_cast<const qelo_vm_config *>(event->payload)); });
        break;
    case QELO_EVENT_EXCEPTION_WILDCARD_MATCH: {
        // A NULL payload, or a request without the process check, stays NOT_CHECKED and is still
        // answered with 0.
        int status = EXCEPTION_MATCH_NOT_CHECKED;
        const qelo_exception_wildcard_match_req *req =
            static_cast<const qelo_exception_wildcard_match_req *>(event->payload);
        if (req == NULL)
            QELO_LOG(QELO_LOG_ERR, "[Except] Received invalid event data");
        else if (req->check_kinds & QELO_EXCEPTION_CHECK_PROCESS)
            status = DoWildcardExcept(req->path, EXCEPTION_TYPE_PROC);
        FillRecvData(event, &status);
        break;
    }
    // Only FLUSH_CACHE can reach this point, because the first switch returned on every other id.
    default:  // QELO_EVENT_EXCEPTION_WILDCARD_FLUSH_CACHE
        FlushCaches();
        break;
    }
    QELO_LOG(QELO_LOG_DEBUG, "[Except] Receive %s <<<", name);
    return 0;
}

int ExceptionCore::DoWildcardExcept(const char *path, int type)
{
    // An invalid request returns before the lock is taken and without telling the kernel.
    if (path == NULL || *path == '\0' || type < 0 || type >= EXCEPTION_TYPE_COUNT) {
        QELO_LOG(QELO_LOG_ERR, "[Except] Received invalid event data");
        return EXCEPTION_MATCH_NOT_CHECKED;
    }
    int status = EXCEPTION_MATCH_NOT_CHECKED;
    bool from_cache = false;
    pthread_rwlock_rdlock(&config_lock_);
    ExceptionInfoBase *info = handler_.GetInfo(type);
    // The check runs only when the feature is on and either wildcard exclusion or SAP is active;
    // otherwise the status stays NOT_CHECKED.
    if (info->IsFeatureOn() && (info->IsWildcardExceptEnabledAll() || info->IsSapOn())) {
        std::string target(path);
        // A concurrent lookup of the same path waits here until the first caller Erases it, and
        // then usually finds the cached answer.
        bool registered = wait_sets_[type]->WaitOrRegister(target, type);
        ExceptionCacheKey key;
        key.GenerateCacheKey(path);
        bool excluded = false;
        if (caches_[type]->GetCacheValue(key, excluded)) {
            status = excluded ? EXCEPTION_MATCH_EXCLUDED : EXCEPTION_MATCH_NOT_EXCLUDED;
            from_cache = true;
            QELO_LOG(QELO_LOG_DEBUG, "[Except] Skip send %s to match due to cache hit (Excluded=%s)(Type=%d)", path,
                     excluded ? "true" : "false", type);
        } else {
            status = util_.WildcardExceptMatch(info->active_list, path);
            // The cache stores only excluded or not; Dump describes an entry for the cache's dump.
            if (!caches_[type]->AddCacheNode(key, status == EXCEPTION_MATCH_EXCLUDED, ExceptionCacheKey::Dump))
                QELO_LOG(0, "[Except] AddEventInWildcardCache() Fail");
        }
        // The Erase comes after the cache insert, so woken waiters find the answer already cached.
        if (registered)
            wait_sets_[type]->Erase(target, type);
    }
    pthread_rwlock_unlock(&config_lock_);
    // A cache hit skips the kernel update; a fresh result, including NOT_CHECKED when the check
    // was skipped, is sent after the lock is released.
    if (!from_cache)
        util_.SetExclPathToKernel(path, status, type);
    return status;
}
