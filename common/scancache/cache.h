// The scan-result caches: a caller that scanned a file stores an opaque result blob under a key made of the
// file's identity, the VM's cache configuration and the policy, with what the scan cost; a later lookup for
// the unchanged file returns a copy of the blob. Four caches, one per cache type, bounded in size, evicting
// by a cost-aware greedy-dual rule; their statistics live in the shared state file.
#ifndef QELO_SCANCACHE_CACHE_H
#define QELO_SCANCACHE_CACHE_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <bsd/sys/tree.h>

#ifdef __cplusplus
extern "C" {
#endif

// 0 "am", 1 (statistics "AM-S"; its lookups, stores and flushes go to cache 0), 2 "am-rt", 3 "im".
// Anything else is refused.
typedef int scancache_type_t;

#define SCANCACHE_TYPE_COUNT 4
#define SCANCACHE_DEFAULT_CAPACITY 100000u
#define SCANCACHE_KEY_LEN 32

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

// Capacities, in this order: im (cache 3), am (cache 0), am_rt (cache 2). 0 stands for 100000.
typedef struct scancache_config_s {
    uint32_t im;
    uint32_t am;
    uint32_t am_rt;
} scancache_config_s;

// The caller's description of the file: what makes a cached result stale when it changes.
typedef struct _qelo_file_attr_basic {
    uint64_t ctime;
    uint64_t mtime;
    uint64_t size;
    uint64_t usn;  // update sequence number; part of the key only when the policy asks for it
} qelo_file_attr_basic;

typedef struct scancache_time_s {
    uint32_t seconds;
    uint32_t microseconds;
} scancache_time_s;

// 1 on a hit: *blob receives a malloc'ed copy of the stored blob that the caller owns and frees with free()
// (the stored one may be evicted by another thread at any moment), *blob_size its size. Otherwise 0 and
// *blob NULL. blob and blob_size may be NULL; both are cleared first when given.
int scancache_get(const char *uuid, scancache_type_t type, const char *filename, const qelo_file_attr_basic *attr,
                  const void *extra, uint32_t extra_size, void **blob, uint32_t *blob_size);
// Stores blob (malloc'ed) under the file's key with what producing it cost in milliseconds. The cache takes
// ownership of the blob in every case: when nothing is kept the blob is freed at once.
void scancache_add(const char *uuid, scancache_type_t type, const char *filename, uint32_t cost,
                   const qelo_file_attr_basic *attr, const void *extra, uint32_t extra_size, void *blob,
                   uint32_t blob_size);
// Resizes cache 3, cache 0 and cache 2, in this order.
void scancache_cfg(const scancache_config_s *config);
// Empties the type's cache (type 1: cache 0); a type outside 0..3 does nothing.
void scancache_flush(scancache_type_t type);
// Flushes types 0, 1, 2 and 3 in this order.
void scancache_flush_all(void);

// Binds block to the cache of this type (type 1 binds cache 1 itself, which is never filled) and writes the
// cache's capacity into block->max. A NULL block unbinds. A type outside 0..3 does nothing.
void scancache_cfgstats(scancache_type_t type, scancache_stats *block);
// Unbinds every cache whose statistics block lies inside [base, base + len): called before that memory is
// unmapped, so no cache writes through a stale pointer.
void scancache_unbindstats(const void *base, size_t len);

// Time of day from the library clock (seconds truncated to 32 bits).
scancache_time_s scancache_stamp(void);
// Milliseconds from start to end. When end's microseconds are below start's, 1000000 is added to
// end->microseconds (written back) and one second taken off.
uint32_t scancache_cost(const scancache_time_s *start, scancache_time_s *end);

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

struct scancache_vmconfig_s;
struct scancache_policy_s;

// One entry (malloc'ed; ScanCache::burn frees it with its blob).
struct cachenode {
    unsigned char key[SCANCACHE_KEY_LEN];  // SHA-256 of the file's identity, configuration and policy
    uint32_t expire;                       // absolute, seconds
    uint32_t cost;                         // milliseconds, as stored
    uint32_t H;                            // priority: the smallest (H, seq) goes first
    uint32_t seq;                          // order of its last insertion or refresh
    RB_ENTRY(cachenode) hlink;             // eviction index
    RB_ENTRY(cachenode) klink;             // lookup index
    uint32_t blob_size;
    void *blob;  // owned
};

// Ascending H, ties by ascending seq, each by the signed 32-bit difference, so that the order survives the
// values wrapping around.
int cachenode_cmpH(const cachenode *a, const cachenode *b);
// The 32 key bytes, memcmp order.
int cachenode_cmp_hash(const cachenode *a, const cachenode *b);

RB_HEAD(scancache_hindex, cachenode);
RB_HEAD(scancache_kindex, cachenode);

// One cache. The mutex guards every member and every write through stats.
class ScanCache {
public:
    ScanCache();
    ~ScanCache();
    ScanCache(const ScanCache &) = delete;
    ScanCache &operator=(const ScanCache &) = delete;

    // Takes the mutex: binds (or, with NULL, unbinds) the statistics block and writes max into it.
    void bindstats(scancache_stats *block);

    // The caller holds the mutex. The live entry for key, refreshed, or NULL (an expired entry is dropped).
    cachenode *get_(const unsigned char *key);
    // The caller holds the mutex. Inserts node (owning it from here on), evicting one entry when full; a key
    // already present keeps its entry and node is freed.
    void add_(cachenode *node, uint32_t cost);
    // Take the mutex. resize: capacity count (0: 100000), dropping the lowest entries beyond it.
    void resize(uint32_t count);
    void flush();
    // Frees an entry that is in no index, with its blob.
    static void burn(cachenode *node);

    struct scancache_hindex hindex;  // eviction index, cachenode_cmpH
    struct scancache_kindex kindex;  // lookup index, cachenode_cmp_hash
    uint32_t L;    // inflation value: H of the entry last evicted for room
    uint32_t N;    // entries held
    uint32_t max;  // capacity
    uint32_t seq;  // next sequence number
    pthread_mutex_t mutex;
    scancache_stats *stats;  // block in the state file, or NULL

private:
    // Takes node out of both indexes and frees it.
    void drop(cachenode *node);
    // The entry with the smallest (H, seq), or NULL.
    cachenode *lowest();
};

// The cache of a type index 0..3 (no type-1 redirection here); NULL outside that range.
ScanCache *scancache_instance(scancache_type_t index);

// The lookup once configuration and policy are resolved (either may be NULL): runs ScanCache::get_ under
// the cache's mutex and hands out a copy of the blob as scancache_get does.
int scancache_get_(scancache_vmconfig_s *config, scancache_policy_s *policy, ScanCache *cache, const char *uuid,
                   scancache_type_t type, const char *filename, const qelo_file_attr_basic *attr,
                   const void *extra, uint32_t extra_size, void **blob, uint32_t *blob_size);

#endif

#endif
