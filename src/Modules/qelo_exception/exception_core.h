// The exclusion module's work: answers scan control's question whether a process image path is excluded
// by a wildcard pattern, keeps every answer in a cache per exclusion type, lets concurrent askers of one
// path wait for the first, and rebuilds its patterns from the configuration events.
#ifndef EXCEPTION_CORE_H
#define EXCEPTION_CORE_H

#include <pthread.h>

#include "exception_cache.h"
#include "exception_cache_set.h"
#include "exception_config_handler.h"
#include "exception_util.h"
#include "qelo_common.h"

class ExceptionCore {
public:
    ExceptionCore();
    ~ExceptionCore();
    ExceptionCore(const ExceptionCore &) = delete;
    ExceptionCore &operator=(const ExceptionCore &) = delete;

    // Reads the arguments, sizes the caches and loads the ini files.
    void ParseArg(const char *args);
    // Unregisters every dispatcher registration of the module; 0.
    int Stop();
    // 0, or -1 for a NULL event.
    int RecvEvent(qelo_event *event);

    // The check itself: EXCEPTION_MATCH_EXCLUDED, _NOT_EXCLUDED or _NOT_CHECKED.
    int DoWildcardExcept(const char *path, int type);

private:
    void FillRecvData(qelo_event *event, int *status);
    void SendEventToFlushCache();
    void FlushCaches();
    // Runs update (0: changed) under the configuration lock held for writing, and flushes on a change.
    template <typename Update>
    void ApplyConfig(const char *kind, Update update);

    ExceptionConfigHandler handler_;
    ExceptionUtil util_;
    ExceptionLruCache *caches_[EXCEPTION_TYPE_COUNT];
    ExceptCacheSet *wait_sets_[EXCEPTION_TYPE_COUNT];
    pthread_rwlock_t config_lock_;
};

#endif
