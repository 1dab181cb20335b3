// The guarded set of paths whose hashes are being computed. A query that finds its path here sleeps on the
// set's condition until the computing thread broadcasts, then looks the cache up again.
#ifndef ZQINV_SET_H
#define ZQINV_SET_H

#include <set>
#include <string>
#include <utility>

#include "zqinv_config.h"

class ZQINV_Set {
public:
    typedef std::pair<ZQINV_Set *, const std::string *> PredicateArg;

    // Called by the waiter with the set's mutex held, so it reads the set without locking.
    static bool PredicateFunc(void *arg)
    {
        PredicateArg *p = static_cast<PredicateArg *>(arg);
        if (!p || !p->first || !p->second || !p->first->active)
            return false;
        return p->first->items.count(*p->second) != 0;
    }
    static void PreWaitLogFunc(void *text)
    {
        if (text)
            ZQINV_LOG_AT("zqinv_set", ZQINV_LOG_INFO, "[CalHashSet] File hash is calculating, wait for signal: %s",
                         (const char *)text);
    }
    static void PostWaitLogFunc(void *text)
    {
        if (text)
            ZQINV_LOG_AT("zqinv_set", ZQINV_LOG_INFO, "[CalHashSet] File hash is calculating, signaled: %s",
                         (const char *)text);
    }

    // Removes text when the set is active and holds it.
    bool Erase(const std::string &text)
    {
        ZQINV_ScopeLock guard(&condLock);
        if (!active)
            return false;
        return items.erase(text) != 0;
    }

    // Adds text when the set is active and does not hold it yet.
    bool Insert(const std::string &text)
    {
        ZQINV_ScopeLock guard(&condLock);
        if (!active)
            return false;
        return items.insert(text).second;
    }

    void Activate()
    {
        ZQINV_ScopeLock guard(&condLock);
        active = true;
    }

    // Inactive and empty; waiters are woken by the caller's broadcast.
    void Deactivate()
    {
        ZQINV_ScopeLock guard(&condLock);
        active = false;
        items.clear();
    }

    bool active = false;
    std::set<std::string> items;
    ZQINV_PThread_CondLock condLock;
};

#endif
