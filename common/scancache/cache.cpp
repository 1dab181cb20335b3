#include "cache.h"

namespace {

// One cache per type, alive from library load to process exit.
ScanCache caches[SCANCACHE_TYPE_COUNT];

}  // namespace

ScanCache::ScanCache() : L(0), N(0), max(SCANCACHE_DEFAULT_CAPACITY), seq(0), stats(NULL)
{
    pthread_mutex_init(&mutex, NULL);
}

ScanCache::~ScanCache()
{
    pthread_mutex_destroy(&mutex);
}

void ScanCache::bindstats(scancache_stats *block)
{
    pthread_mutex_lock(&mutex);
    stats = block;
    if (stats)
        stats->max = max;
    pthread_mutex_unlock(&mutex);
}

ScanCache *scancache_instance(scancache_type_t index)
{
    // Compared unsigned, so a negative type never indexes outside the four caches.
    if ((unsigned)index >= SCANCACHE_TYPE_COUNT)
        return NULL;
    return &caches[index];
}

extern "C" void scancache_cfgstats(scancache_type_t type, scancache_stats *block)
{
    ScanCache *cache = scancache_instance(type);
    if (cache)
        cache->bindstats(block);
}

extern "C" void scancache_unbindstats(const void *base, size_t len)
{
    const char *lo = static_cast<const char *>(base);
    for (int i = 0; i < SCANCACHE_TYPE_COUNT; ++i) {
        ScanCache &cache = caches[i];
        pthread_mutex_lock(&cache.mutex);
        const char *p = reinterpret_cast<const char *>(cache.stats);
        if (p && p >= lo && p < lo + len)
            cache.stats = NULL;
        pthread_mutex_unlock(&cache.mutex);
    }
}
