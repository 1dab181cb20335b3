/*
 * Process-wide front over the two caches. Init reads the configuration, starts the hash cache and
 * the file-type cache, and registers the caller's helper callbacks. Query then sends each request
 * to the file-type cache first, and to the hash cache for any other query bit. Every public call
 * except Init, Deinit and DumpMetrics is counted in inFlight and checks inited under the lock.
 * That lets Deinit clear inited, shut both caches and then wait up to about a second for counted
 * calls to leave. GetMetrics merges both caches' counters into one versioned structure and copies
 * as much of it as the caller's buffer holds.
 */
#include "zqinv_engine.h"

#include <string.h>
#include <time.h>

#include <string>

#include "zqinv_lru_cache.h"
#include "zqinv_profiling.h"

#define ENGINE_FILE "zqinv_engine"

// Reads inited under the same lock that Init and Deinit write it with, so a caller sees one state
// or the other, never a half-done change.
bool ZQINV_ENGINE::IsInit() const
{
    ZQINV_ScopeLock guard(&lock);
    return inited;
}

int ZQINV_ENGINE::Init(metadata_query_fptrs_s *fptrs)
{
    // Held for the whole of Init so that a concurrent Init or Deinit sees it either done or not begun.
    ZQINV_ScopeLock guard(&lock);
    if (inited) {
        ZQINV_LOG_AT(ENGINE_FILE, ZQINV_LOG_ERROR, "ZQ Inventory Engine init failed: already been initialized");
        return ZQINV_STATUS_INITED;
    }
    // Both helpers are required. Init fails here before it touches configuration or caches, so a
    // rejected call leaves the engine as it was.
    if (!fptrs || !fptrs->hashHelper || !fptrs->fileTypeHelper) {
        ZQINV_LOG_AT(ENGINE_FILE, ZQINV_LOG_ERROR,
                     "ZQ Inventory Engine register query callback failed: invalid parameter");
        return ZQINV_STATUS_INVALID_CALLBACK;
    }
    ZQINV_LOG_AT(ENGINE_FILE, ZQINV_LOG_INFO, "ZQ Inventory Engine is initializing, version=%s", ZQINV_ENGINE_VERSION);

    ZQINV_Config &config = ZQINV_Singleton<ZQINV_Config>::GetInstance();
    std::string path = ZQINV_Config::ConfigFilePath;
    // A failed read is not an init failure: SetConfig is simply skipped and the caches start
    // anyway.
    if (config.ReadConfig(path) == ZQINV_STATUS_OK)
        config.SetConfig();

    LRUCache &hashCache = ZQINV_Singleton<LRUCache>::GetInstance();
    FileTypeCache &typeCache = ZQINV_Singleton<FileTypeCache>::GetInstance();
    int rc = hashCache.InitLRUCache();
    if (rc != ZQINV_STATUS_OK) {
        ZQINV_LOG_AT(ENGINE_FILE, ZQINV_LOG_ERROR, "ZQ Inventory Engine init failed: cache init failed, rc=%d", rc);
        return rc;
    }
    // When the second cache fails, the first is shut again, so a retried Init starts with both
    // caches inactive.
    rc = typeCache.InitLRUCache();
    if (rc != ZQINV_STATUS_OK) {
        hashCache.DeinitLRUCache();
        ZQINV_LOG_AT(ENGINE_FILE, ZQINV_LOG_ERROR, "ZQ Inventory Engine init failed: file type cache init failed, rc=%d",
                     rc);
        return rc;
    }
    hashCache.RegisterMetaQueryCallback(fptrs->hashHelper);
    typeCache.RegisterMetaQueryCallback(fptrs->fileTypeHelper);
    // inFlight keeps counting callers that outlived an earlier Deinit; it is not reset here.
    inited = true;
    ZQINV_LOG_AT(ENGINE_FILE, ZQINV_LOG_INFO, "ZQ Inventory Engine init successfully");
    return ZQINV_STATUS_OK;
}

void ZQINV_ENGINE::WaitForCallers()
{
    // Polls inFlight up to 10 times, 100 ms apart, so Deinit blocks for at most about one second.
    // If calls remain after that, it logs their count and returns regardless.
    for (int retry = 0; retry < 10; ++retry) {
        int32_t n = (int32_t)ZQINV_atomic_read_32((volatile uint32_t *)&inFlight);
        if (n == 0) {
            ZQINV_LOG_AT(ENGINE_FILE, ZQINV_LOG_WARNING,
                         "ZQ Inventory Engine deinit: All threads leaves successfully, retry=%d", retry);
            return;
        }
        ZQINV_LOG_AT(ENGINE_FILE, ZQINV_LOG_WARNING,
                     "ZQ Inventory Engine deinit: Waiting for threads(%d) to leave, retry=%d", n, retry);
        // 0 s plus 100,000,000 ns, which is 100 ms per try.
        struct timespec ts = {0, 100 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    ZQINV_LOG_AT(ENGINE_FILE, ZQINV_LOG_WARNING, "ZQ Inventory Engine deinit: Threads(%d) still running after max retry",
                 (int32_t)ZQINV_atomic_read_32((volatile uint32_t *)&inFlight));
}

int ZQINV_ENGINE::Deinit()
{
    {
        ZQINV_ScopeLock guard(&lock);
        if (!inited) {
            ZQINV_LOG_AT(ENGINE_FILE, ZQINV_LOG_ERROR, "ZQ Inventory Engine deinit failed: Engine is not inited");
            return ZQINV_STATUS_NOT_INITED;
        }
        // Cleared before the caches are shut down, so calls arriving from now on stop at IsInit
        // with ZQINV_STATUS_NOT_INITED.
        inited = false;
    }
    // The hash cache's own deinit also waits for its running queries and flushes its nodes before
    // this wait begins.
    ZQINV_Singleton<LRUCache>::GetInstance().DeinitLRUCache();
    ZQINV_Singleton<FileTypeCache>::GetInstance().DeinitLRUCache();
    // Not under the lock: callers still test inited while they leave.
    WaitForCallers();
    ZQINV_LOG_AT(ENGINE_FILE, ZQINV_LOG_WARNING, "ZQ Inventory Engine deinit successfully");
    return ZQINV_STATUS_OK;
}

int ZQINV_ENGINE::Query(metadata_input_s *metaIn, metadata_output_s *metaOut, void *context)
{
    // Counted in inFlight before the inited check, so any call that passes the check is one that
    // WaitForCallers can see.
    ZQINV_ScopeRefCnt ref(&inFlight, 32);
    ZQINV_Profiling prof("ZQINV_ENGINE::Query");
    if (!IsInit())
        return ZQINV_STATUS_NOT_INITED;
    if (!metaIn || !metaOut) {
        ZQINV_LOG_AT(ENGINE_FILE, ZQINV_LOG_ERROR, "Invalid parameter: metaIn=0x%08x, metaOut=0x%08x",
                     (unsigned)(uintptr_t)metaIn, (unsigned)(uintptr_t)metaOut);
        return ZQINV_STATUS_INVALID_PARAMETER;
    }
    // A path is required only when the key mask selects it. Keys built on device and file id alone
    // may come without one.
    if ((metaIn->fileOperation & ZQINV_KEY_PATH) && !metaIn->filepath) {
        ZQINV_LOG_AT(ENGINE_FILE, ZQINV_LOG_ERROR, "Invalid parameter: fileOperation=0x%08x with NULL filepath",
                     metaIn->fileOperation);
        return ZQINV_STATUS_INVALID_PARAMETER;
    }
    // The file type goes first so that its bit already stands in resultFlags when the hash cache judges
    // whether its answer is complete.
    int typeRc = ZQINV_STATUS_OK;
    int hashRc = ZQINV_STATUS_OK;
    if (metaIn->queryFlags & ZQINV_QUERY_FILE_TYPE) {
        typeRc = ZQINV_Singleton<FileTypeCache>::GetInstance().Query(metaIn, metaOut, context);
        if (typeRc != ZQINV_STATUS_OK)
            ZQINV_LOG_AT(ENGINE_FILE, ZQINV_LOG_ERROR, "Error query file type cache %d", typeRc);
    }
    // Any bit besides the file type goes to the hash cache. For example, FILE_TYPE|MD5 reaches
    // both caches, while FILE_TYPE alone reaches only the file-type cache.
    if (metaIn->queryFlags & ~ZQINV_QUERY_FILE_TYPE) {
        hashRc = ZQINV_Singleton<LRUCache>::GetInstance().Query(metaIn, metaOut, context);
        if (hashRc != ZQINV_STATUS_OK)
            ZQINV_LOG_AT(ENGINE_FILE, ZQINV_LOG_ERROR, "Error query hash cache %d", hashRc);
    }
    // Both caches are tried even after the first one fails. When both fail, the file-type error is
    // the one returned.
    return typeRc != ZQINV_STATUS_OK ? typeRc : hashRc;
}

int ZQINV_ENGINE::GetMetrics(zqinv_metrics_s *metrics, uint32_t size, uint32_t *copied) const
{
    ZQINV_ScopeRefCnt ref(&inFlight, 32);
    ZQINV_Profiling prof("ZQINV_ENGINE::GetMetrics");
    if (!IsInit())
        return ZQINV_STATUS_NOT_INITED;
    // Checked before the pointers, so a zero size is rejected with a log line even when the
    // pointers are valid.
    if (size == 0) {
        ZQINV_LOG_AT(ENGINE_FILE, ZQINV_LOG_ERROR, "Invalid metrics data size = %d", (int)size);
        return ZQINV_STATUS_INVALID_PARAMETER;
    }
    if (!metrics || !copied)
        return ZQINV_STATUS_INVALID_PARAMETER;
    LRUCacheMetrics_s hm;
    int rc = ZQINV_Singleton<LRUCache>::GetInstance().GetMetrics(hm);
    if (rc != ZQINV_STATUS_OK) {
        ZQINV_LOG_AT(ENGINE_FILE, ZQINV_LOG_ERROR, "Get cache metrics failed: rc=%d", rc);
        return rc;
    }
    FileTypeCacheMetrics_s fm;
    rc = ZQINV_Singleton<FileTypeCache>::GetInstance().GetMetrics(fm);
    if (rc != ZQINV_STATUS_OK) {
        ZQINV_LOG_AT(ENGINE_FILE, ZQINV_LOG_ERROR, "Get file type cache metrics failed: rc=%d", rc);
        return rc;
    }
    zqinv_metrics_s m;
    memset(&m, 0, sizeof(m));
    // The memset and the size-1 bound keep version NUL-terminated even when the version text is
    // longer than the field.
    strncpy(m.version, ZQINV_ENGINE_VERSION, sizeof(m.version) - 1);
    m.hashQuery = hm.query;
    m.hashMiss = hm.miss;
    m.hashHit = hm.hit;
    m.hashPartialHit = hm.partialHit;
    m.hashOutOfDate = hm.outOfDate;
    m.hashWipeOuts = hm.wipeOuts;
    m.fileTypeHit = fm.hit;
    m.fileTypeMiss = fm.miss;
    m.fileTypeOutOfDate = fm.outOfDate;
    m.fileTypeWipeOuts = fm.wipeOuts;
    m.fileTypeHelpFuncCalled = fm.numOfHelpFuncCalled;
    m.updateMetaDataSuccess = hm.numOfCacheUpdateMetaDataSuccess;
    m.updateMetaDataFailure = hm.numOfCacheUpdateMetaDataFailure;
    m.hashHelpFuncCalled = hm.numOfHelpFuncCalled;
    m.waitInHashCalculation = hm.numOfWaitInHashCalculation;
    // Copies the smaller of the caller's size and the structure. For example, a size of 16 copies
    // the first 16 bytes and sets *copied to 16, while a larger size copies sizeof(m).
    uint32_t n = size < sizeof(m) ? size : (uint32_t)sizeof(m);
    memcpy(metrics, &m, n);
    *copied = n;
    return ZQINV_STATUS_OK;
}

// Logs both caches' counters without checking inited or counting itself in inFlight.
void ZQINV_ENGINE::DumpMetrics() const
{
    ZQINV_Singleton<LRUCache>::GetInstance().DumpMetrics();
    ZQINV_Singleton<FileTypeCache>::GetInstance().DumpMetrics();
}

int ZQINV_ENGINE::ResetMetrics()
{
    ZQINV_ScopeRefCnt ref(&inFlight, 32);
    if (!IsInit())
        return ZQINV_STATUS_NOT_INITED;
    ZQINV_Singleton<LRUCache>::GetInstance().ResetMetrics();
    ZQINV_Singleton<FileTypeCache>::GetInstance().ResetMetrics();
    return ZQINV_STATUS_OK;
}

// Returns ZQINV_STATUS_INITED when the engine is up, the same code Init returns on a second call.
int ZQINV_ENGINE::GetStatus()
{
    ZQINV_ScopeRefCnt ref(&inFlight, 32);
    return IsInit() ? ZQINV_STATUS_INITED : ZQINV_STATUS_NOT_INITED;
}
