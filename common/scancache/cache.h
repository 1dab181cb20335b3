// The scan-result caches: four caches, one per cache type, whose statistics live in the shared state file.
#ifndef QELO_SCANCACHE_CACHE_H
#define QELO_SCANCACHE_CACHE_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// 0 "am", 1 (statistics "AM-S"; its work goes to cache 0), 2 "am-rt", 3 "im". Anything else is refused.
typedef int scancache_type_t;

#define SCANCACHE_TYPE_COUNT 4
#define SCANCACHE_DEFAULT_CAPACITY 100000u

// One cache's statistics, kept in place in the state file (36 bytes, nine u32).
typedef struct scancache_stats {
    uint32_t max;        // capacity
    uint32_t size;       // entries held
    uint32_t add;        // insertions tried
    uint32_t expire;     // entries dropped as expired
    uint32_t evict;      // entries evicted for room
    uint32_t collision;  // insertions refused because the key was present
    uint32_t query;      // lookups
    uint32_t hit;        // lookups that found a live entry
    uint32_t miss;       // lookups that found nothing
} scancache_stats;

// Binds block to the cache of this type (type 1 binds cache 1 itself) and writes the cache's capacity into
// block->max. A NULL block unbinds. A type outside 0..3 does nothing.
void scancache_cfgstats(scancache_type_t type, scancache_stats *block);

// Unbinds every cache whose statistics block lies inside [base, base + len): called before that memory is
// unmapped, so no cache writes through a stale pointer.
void scancache_unbindstats(const void *base, size_t len);

#ifdef __cplusplus
}

static_assert(sizeof(scancache_stats) == 36, "scancache_stats is a fixed 36-byte block of the state file");
static_assert(offsetof(scancache_stats, max) == 0, "state file layout");
static_assert(offsetof(scancache_stats, size) == 4, "state file layout");
static_assert(offsetof(scancache_stats, add) == 8, "state file layout");
static_assert(offsetof(scancache_stats, expire) == 12, "state file layout");
static_assert(offsetof(scancache_stats, evict) == 16, "state file layout");
static_assert(offsetof(scancache_stats, collision) == 20, "state file layout");
static_assert(offsetof(scancache_stats, query) == 24, "state file layout");
static_assert(offsetof(scancache_stats, hit) == 28, "state file layout");
static_assert(offsetof(scancache_stats, miss) == 32, "state file layout");

// One cache. The mutex guards every member and every write through stats.
class ScanCache {
public:
    ScanCache();
    ~ScanCache();
    ScanCache(const ScanCache &) = delete;
    ScanCache &operator=(const ScanCache &) = delete;

    // Takes the mutex: binds (or, with NULL, unbinds) the statistics block and writes max into it.
    void bindstats(scancache_stats *block);

    uint32_t L;    // inflation value: H of the entry last evicted for room
    uint32_t N;    // entries held
    uint32_t max;  // capacity
    uint32_t seq;  // next sequence number
    pthread_mutex_t mutex;
    scancache_stats *stats;  // block in the state file, or NULL
};

// The cache of a type index 0..3 (no type-1 redirection here); NULL outside that range.
ScanCache *scancache_instance(scancache_type_t index);

#endif

#endif
