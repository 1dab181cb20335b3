// The result cache of the exclusion module: one least-recently-used cache per exclusion type, keyed by the
// checked path, holding whether the path is excluded.
#ifndef EXCEPTION_CACHE_H
#define EXCEPTION_CACHE_H

#include <string>

#include "qelo_lrucache.h"

class ExceptionCacheKey {
public:
    ExceptionCacheKey() {}
    ExceptionCacheKey(const ExceptionCacheKey &other) : path_(other.path_) {}
    ExceptionCacheKey &operator=(const ExceptionCacheKey &other)
    {
        path_ = other.path_;
        return *this;
    }

    // Sets the key to path; false (logged) for a NULL path.
    bool GenerateCacheKey(const char *path);
    const std::string &Path() const { return path_; }

    // Byte order over the common length, then the shorter key first.
    bool operator<(const ExceptionCacheKey &other) const;

    // Describes an entry for the cache's dump: "path '%s' is%s excluded".
    static void Dump(const ExceptionCacheKey &key, const bool &excluded, std::string &out);

private:
    std::string path_;
};

typedef QELOLruCache<ExceptionCacheKey, bool> ExceptionLruCache;

// Capacity a cache is created with, before the module's arguments resize it.
#define EXCEPTION_CACHE_INITIAL_CAPACITY 10000u

#endif
