// The wait set of one exclusion type: the paths whose check is running right now. The first asker of a
// path registers it and matches; later askers of that path wait until it leaves the set and then read the
// answer from the cache. A disabled set (module going down) lets every waiter go and registers nobody.
#ifndef EXCEPTION_CACHE_SET_H
#define EXCEPTION_CACHE_SET_H

#include <set>
#include <string>

#include "exception_cache_lock.h"

class ExceptCacheSet {
public:
    ExceptCacheSet();
    ~ExceptCacheSet();
    ExceptCacheSet(const ExceptCacheSet &) = delete;
    ExceptCacheSet &operator=(const ExceptCacheSet &) = delete;

    // Waits while another asker checks path. Returns true when this caller registered path (it must call
    // Erase afterwards); false when it waited (the answer is in the cache) or the set is disabled. The
    // test and the insertion happen under one hold of the mutex, so two askers cannot both register.
    bool WaitOrRegister(const std::string &path, int type);
    // Removes a registered path and wakes every waiter.
    void Erase(const std::string &path, int type);
    // Empties and disables the set and wakes every waiter.
    void Disable();

    // Callbacks of the condition wait; arg is a WaitArg.
    static bool PredicateFunc(void *arg);
    static void PreWaitLogFunc(void *arg);
    static void PostWaitLogFunc(void *arg);

private:
    struct WaitArg {
        ExceptCacheSet *set;
        const std::string *path;
        int type;
        bool registered;
    };
    static void RegisterFunc(void *arg, bool waited);

    bool enabled_;
    std::set<std::string> paths_;
    ExceptCachePThreadCondLock lock_;
};

#endif
