// The exported C functions. No exception may cross this boundary: the only ones the engine can raise are
// allocation failures, which become ZQINV_STATUS_NO_MEMORY.
#include <new>

#include "zqinv.h"
#include "zqinv_config.h"
#include "zqinv_engine.h"
#include "zqinv_lru_cache.h"
#include "zqinv_profiling.h"

#define USER_FILE "zqinv_user"

namespace {

ZQINV_ENGINE &Engine()
{
    return ZQINV_Singleton<ZQINV_ENGINE>::GetInstance();
}

uint32_t ClampCapacity(uint32_t v)
{
    // A capacity outside 1 to ZQINV_MAX_CACHE_CAPACITY, including 0, is replaced by the maximum
    // instead of being refused.
    return (v >= 1 && v <= ZQINV_MAX_CACHE_CAPACITY) ? v : ZQINV_MAX_CACHE_CAPACITY;
}

}  // namespace

extern "C" {

int zqinv_register_log_cb(zqinv_log_cb_t cb)
{
    // A null callback is refused before the logger is reached.
    if (!cb)
        return ZQINV_STATUS_INVALID_PARAMETER;
    return ZQINV_LOGGER::GetInstance().RegisterLogCallback(cb);
}

int zqinv_init(metadata_query_fptrs_s *fptrs)
{
    try {
        return Engine().Init(fptrs);
    } catch (const std::bad_alloc &) {
        return ZQINV_STATUS_NO_MEMORY;
    }
}

int zqinv_deinit(void)
{
    try {
        return Engine().Deinit();
    } catch (const std::bad_alloc &) {
        return ZQINV_STATUS_NO_MEMORY;
    }
}

int zqinv_get_status(void)
{
    return Engine().GetStatus();
}

int zqinv_query(metadata_input_s *metaIn, metadata_output_s *metaOut, void *context)
{
    try {
        return Engine().Query(metaIn, metaOut, context);
    } catch (const std::bad_alloc &) {
        return ZQINV_STATUS_NO_MEMORY;
    }
}

int zqinv_get_metrics(zqinv_metrics_s *metrics, uint32_t size, uint32_t *copied)
{
    return Engine().GetMetrics(metrics, size, copied);
}

void zqinv_dump_metrics(void)
{
    Engine().DumpMetrics();
}

int zqinv_reset_metrics(void)
{
    return Engine().ResetMetrics();
}

int zqinv_flush_cache(int32_t cache)
{
    // Cache number 0 selects the LRU cache and 1 the file type cache; any other number is refused
    // without touching either cache.
    if (cache == 0)
        return ZQINV_Singleton<LRUCache>::GetInstance().FlushCache();
    if (cache == 1)
        return ZQINV_Singleton<FileTypeCache>::GetInstance().FlushCache();
    return ZQINV_STATUS_INVALID_PARAMETER;
}

int zqinv_set_cache_capacity(int32_t cache, uint32_t capacity)
{
    // The capacity is clamped and never refused, so only an unknown cache number returns an error.
    if (cache == 0)
        ZQINV_Singleton<LRUCache>::GetInstance().SetCapacity(ClampCapacity(capacity));
    else if (cache == 1)
        ZQINV_Singleton<FileTypeCache>::GetInstance().SetCapacity(ClampCapacity(capacity));
    else
        return ZQINV_STATUS_INVALID_PARAMETER;
    return ZQINV_STATUS_OK;
}

int zqinv_update_metadata(metadata_input_s *metaIn, metadata_output_s *metaOut)
{
    // An allocation failure inside the update is absorbed here, so this call always returns
    // ZQINV_STATUS_OK.
    try {
        ZQINV_Singleton<LRUCache>::GetInstance().UpdateMetaData(metaIn, metaOut);
    } catch (const std::bad_alloc &) {
    }
    return ZQINV_STATUS_OK;
}

void zqinv_dump_cache(void)
{
    ZQINV_LOG_AT(USER_FILE, ZQINV_LOG_DEBUG, ">>> DumpCache");
    // The LRU cache is dumped first, then the file type cache.
    ZQINV_Singleton<LRUCache>::GetInstance().DumpCache();
    ZQINV_Singleton<FileTypeCache>::GetInstance().DumpCache();
}

int zqinv_profiling_set_enable(bool enable)
{
    // Timers read this flag through Enabled() both when they are constructed and when they are
    // destroyed, so a change affects whichever of those checks runs after it.
    __atomic_store_n(&ZQINV_Profiling::EnableProfiling, enable, __ATOMIC_RELAXED);
    return ZQINV_STATUS_OK;
}

int zqinv_profiling_get_enable(bool *enable)
{
    // A null output pointer is refused; otherwise the current flag is copied out.
    if (!enable)
        return ZQINV_STATUS_INVALID_PARAMETER;
    *enable = ZQINV_Profiling::Enabled();
    return ZQINV_STATUS_OK;
}

int zqinv_db_init(void)
{
    // Each database entry point only reports ZQINV_STATUS_DB_UNAVAILABLE and ignores its argument.
    return ZQINV_STATUS_DB_UNAVAILABLE;
}

int zqinv_db_set_enable(bool)
{
    return ZQINV_STATUS_DB_UNAVAILABLE;
}

int zqinv_db_get_enable(void)
{
    return ZQINV_STATUS_DB_UNAVAILABLE;
}

int zqinv_db_get_status(void)
{
    return ZQINV_STATUS_DB_UNAVAILABLE;
}

}  // extern "C"
