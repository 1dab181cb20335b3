/*
 * Implements the cache nodes and the two concrete caches. A lookup builds a key from the query,
 * finds a node through FindFreshNode and copies it into the answer with CopyTo. On anything short
 * of a hit, the registered helper computes the answer, and with ZQINV_INV_KEEP_IN_CACHE the result
 * is stored through UpdateCache, which merges into an existing node or inserts a new one and trims
 * to capacity. The hash cache adds CalHashSet, the paths whose hashes are being computed, so
 * concurrent queries for one path wait for that work and then read its cached result. It also adds
 * inFlight, so shutdown can wait for running queries.
 */
#include "zqinv_lru_cache.h"

#include <time.h>

// ---- key and nodes -----------------------------------------------------------------------------------

void LRUCacheKey::Dump() const
{
    ZQINV_LOG_AT(ZQINV_LRU_FILE, ZQINV_LOG_DEBUG,
                 "Key: flags=0x%08x, path=%s, size=%llu, mtime=%llu, deviceID=%llu, fileID=%llu", flags, path.c_str(),
                 (unsigned long long)size, (unsigned long long)mtime, (unsigned long long)deviceID,
                 (unsigned long long)fileID);
}

void LRUCacheNode::Merge(const metadata_input_s *in, const metadata_output_s *out)
{
    // A store for another time of the file (an entry found out of date and refreshed) replaces what the
    // node held: digests of the old content would otherwise be answered as current for the new time.
    // Stores for the same time still accumulate.
    if (in->modificationTime != 0 && in->modificationTime != mtime) {
        queryFlags = 0;
        feedback = false;
    }
    // The identity fields are overwritten on every store; the path becomes empty when the query
    // gives none.
    path = in->filepath ? in->filepath : "";
    fileOperation = in->fileOperation;
    invOperation = in->invOperation;
    deviceID = in->deviceID;
    fileID = in->fileID;
    valid = true;
    // Size and time are what the caller saw on the file, never what a helper reported.
    if (in->fileSize) {
        size = in->fileSize;
        queryFlags |= ZQINV_QUERY_FILE_SIZE;
    }
    if (in->modificationTime) {
        mtime = in->modificationTime;
        queryFlags |= ZQINV_QUERY_MTIME;
    }
    // Digest bits accumulate across stores for the same time. For example, one store carrying MD5
    // and a later one carrying SHA1 leave both bits set.
    const uint32_t rf = out->resultFlags;
    if (rf & ZQINV_QUERY_MD5) {
        memcpy(md5, out->md5, sizeof(md5));
        queryFlags |= ZQINV_QUERY_MD5;
    }
    if (rf & ZQINV_QUERY_SHA1) {
        memcpy(sha1, out->sha1, sizeof(sha1));
        queryFlags |= ZQINV_QUERY_SHA1;
    }
    if (rf & ZQINV_QUERY_SHA256) {
        memcpy(sha256, out->sha256, sizeof(sha256));
        queryFlags |= ZQINV_QUERY_SHA256;
    }
    if (rf & ZQINV_QUERY_PATH_SHA1) {
        memcpy(pathSha1, out->pathSha1, sizeof(pathSha1));
        queryFlags |= ZQINV_QUERY_PATH_SHA1;
    }
    // The signer list follows the latest answer: replaced when it carries one, dropped when not.
    delete[] signers;
    signers = nullptr;
    signerCount = 0;
    queryFlags &= ~ZQINV_QUERY_SIGNER_LIST;
    if (rf & ZQINV_QUERY_SIGNER_LIST) {
        // A signer bit without a list pointer counts as an empty list: the bit is kept and
        // signerCount stays 0.
        uint32_t n = out->signers ? out->signerCount : 0;
        if (n == 0) {
            queryFlags |= ZQINV_QUERY_SIGNER_LIST;
        } else {
            // If the allocation fails, the signer bit stays cleared, so later lookups that ask for
            // signers get only a partial hit.
            signers = new (std::nothrow) zqinv_signer_name_t[n];
            if (signers) {
                memcpy(signers, out->signers, (size_t)n * sizeof(zqinv_signer_name_t));
                signerCount = n;
                queryFlags |= ZQINV_QUERY_SIGNER_LIST;
            }
        }
    }
    if (rf & ZQINV_QUERY_FEEDBACK) {
        feedback = out->feedback != 0;
        queryFlags |= ZQINV_QUERY_FEEDBACK;
    }
    // Stamped on every merge, not only when the node is created.
    recordTime = ZQINVTimeGetTimeStampNS();
}

bool LRUCacheNode::CopyTo(metadata_output_s *out) const
{
    // Only fields whose bit the node holds are written and OR-ed into resultFlags. Fields the node
    // lacks keep whatever the answer already had.
    if (queryFlags & ZQINV_QUERY_FILE_SIZE) {
        out->fileSize = size;
        out->resultFlags |= ZQINV_QUERY_FILE_SIZE;
    }
    if (queryFlags & ZQINV_QUERY_MD5) {
        memcpy(out->md5, md5, sizeof(md5));
        out->resultFlags |= ZQINV_QUERY_MD5;
    }
    if (queryFlags & ZQINV_QUERY_SHA1) {
        memcpy(out->sha1, sha1, sizeof(sha1));
        out->resultFlags |= ZQINV_QUERY_SHA1;
    }
    if (queryFlags & ZQINV_QUERY_SHA256) {
        memcpy(out->sha256, sha256, sizeof(sha256));
        out->resultFlags |= ZQINV_QUERY_SHA256;
    }
    if (queryFlags & ZQINV_QUERY_PATH_SHA1) {
        memcpy(out->pathSha1, pathSha1, sizeof(pathSha1));
        out->resultFlags |= ZQINV_QUERY_PATH_SHA1;
    }
    if (queryFlags & ZQINV_QUERY_MTIME) {
        out->modificationTime = mtime;
        out->resultFlags |= ZQINV_QUERY_MTIME;
        ZQINV_LOG_AT(ZQINV_LRU_FILE, ZQINV_LOG_DEBUG, "metaOut.modificationTime=%lu", (unsigned long)mtime);
    }
    if (queryFlags & ZQINV_QUERY_SIGNER_LIST) {
        // Any list the answer already carried is freed with delete[] first, so the answer ends up
        // holding at most one array.
        delete[] out->signers;
        out->signers = nullptr;
        out->signerCount = 0;
        out->resultFlags &= ~ZQINV_QUERY_SIGNER_LIST;
        if (signerCount && signers) {
            zqinv_signer_name_t *copy = new (std::nothrow) zqinv_signer_name_t[signerCount];
            // On allocation failure the answer has no list and no signer bit, and the feedback
            // step below is skipped.
            if (!copy)
                return false;
            memcpy(copy, signers, (size_t)signerCount * sizeof(zqinv_signer_name_t));
            out->signers = copy;
            out->signerCount = signerCount;
        }
        // An empty list is an answer too.
        out->resultFlags |= ZQINV_QUERY_SIGNER_LIST;
    }
    // Feedback is always reported, as 0 when the node never stored it.
    out->resultFlags |= ZQINV_QUERY_FEEDBACK;
    out->feedback = feedback ? 1 : 0;
    return true;
}

void LRUCacheNode::Dump() const
{
    ZQINV_LOG_AT(ZQINV_LRU_FILE, ZQINV_LOG_DEBUG,
                 "Node: queryFlags=0x%08x, fileOperation=0x%08x, invOperation=0x%08x, path=%s, size=%llu, "
                 "mtime=%llu, signerCount=%u, feedback=%d, recordTime=%llu",
                 queryFlags, fileOperation, invOperation, path.c_str(), (unsigned long long)size,
                 (unsigned long long)mtime, signerCount, (int)feedback, (unsigned long long)recordTime);
}

// Unlike the hash node, nothing is reset on a new time: mtime is overwritten, and the file type
// stays until an answer carries a new one.
void FileTypeCacheNode::Merge(const metadata_input_s *in, const metadata_output_s *out)
{
    path = in->filepath ? in->filepath : "";
    if (in->modificationTime) {
        mtime = in->modificationTime;
        queryFlag |= ZQINV_QUERY_MTIME;
    }
    if (out->resultFlags & ZQINV_QUERY_FILE_TYPE) {
        major = out->fileTypeMajor;
        minor = out->fileTypeMinor;
        queryFlag |= ZQINV_QUERY_FILE_TYPE;
    }
}

bool FileTypeCacheNode::CopyTo(metadata_output_s *out) const
{
    if (queryFlag & ZQINV_QUERY_MTIME) {
        out->modificationTime = mtime;
        out->resultFlags |= ZQINV_QUERY_MTIME;
    }
    if (queryFlag & ZQINV_QUERY_FILE_TYPE) {
        out->fileTypeMajor = (int32_t)major;
        out->fileTypeMinor = (int32_t)minor;
        out->resultFlags |= ZQINV_QUERY_FILE_TYPE;
    }
    return true;
}

void FileTypeCacheNode::Dump() const
{
    ZQINV_LOG_AT(ZQINV_LRU_FILE, ZQINV_LOG_INFO, "Node: path=%s major=%d, minor=%d, mtime=%llu, queryFlag=%llu",
                 path.c_str(), (int)major, (int)minor, (unsigned long long)mtime, (unsigned long long)queryFlag);
}

// ---- hash cache --------------------------------------------------------------------------------------

int LRUCache::InitLRUCache()
{
    ZQINV_LOG_AT(ZQINV_LRU_FILE, ZQINV_LOG_DEBUG, "Init LRUCache successfully");
    // CalHashSet is activated before the cache is marked active, so no query can see the cache
    // active while the set is not.
    CalHashSet.Activate();
    Base::InitLRUCache();
    // inFlight is left as it is: callers that outlived the last shutdown still leave through it, and
    // resetting it here would drive the count below zero when they do.
    return ZQINV_STATUS_OK;
}

void LRUCache::WaitForCallers()
{
    int retry = 0;
    for (; retry < 10; ++retry) {
        int32_t n = (int32_t)ZQINV_atomic_read_32((volatile uint32_t *)&inFlight);
        if (n == 0) {
            ZQINV_LOG_AT(ZQINV_LRU_FILE, ZQINV_LOG_WARNING, "Deinit LRUCache: All threads leaves successfully, retry=%d",
                         retry);
            return;
        }
        ZQINV_LOG_AT(ZQINV_LRU_FILE, ZQINV_LOG_WARNING, "Deinit LRUCache: Waiting for threads(%d) to leave, retry=%d", n,
                     retry);
        struct timespec ts = {0, 100 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    ZQINV_LOG_AT(ZQINV_LRU_FILE, ZQINV_LOG_WARNING, "Deinit LRUCache: Threads(%d) still running after max retry",
                 (int32_t)ZQINV_atomic_read_32((volatile uint32_t *)&inFlight));
}

int LRUCache::DeinitLRUCache()
{
    {
        ZQINV_ScopeLock guard(&lock);
        // Clearing active under the lock makes new queries return ZQINV_STATUS_INACTIVE. The
        // counters are zeroed in the same hold.
        active = false;
        uint64_t *p = reinterpret_cast<uint64_t *>(&metrics);
        for (size_t i = 0; i < sizeof(metrics) / sizeof(uint64_t); ++i)
            __atomic_store_n(&p[i], 0, __ATOMIC_SEQ_CST);
    }
    // Deactivating and then broadcasting wakes threads waiting on another thread's hash
    // computation. They re-check IsActive after waking and return ZQINV_STATUS_INACTIVE.
    CalHashSet.Deactivate();
    CalHashSet.condLock.SignalAll();
    WaitForCallers();
    // Nodes are deleted only after the wait for running queries.
    int rc = FlushCache();
    if (rc != ZQINV_STATUS_OK)
        ZQINV_LOG_AT(ZQINV_LRU_FILE, ZQINV_LOG_WARNING, "Deinit LRUCache flush cache failed: rc=%d", rc);
    else
        ZQINV_LOG_AT(ZQINV_LRU_FILE, ZQINV_LOG_DEBUG, "Deinit LRUCache successfully");
    return rc;
}

int LRUCache::UpdateMetaData(const metadata_input_s *in, const metadata_output_s *out)
{
    // UpdateCache takes the lock itself. The lock is then taken again just to count the outcome.
    int rc = UpdateCache(in, out);
    ZQINV_ScopeLock guard(&lock);
    if (rc == ZQINV_STATUS_OK)
        ZQINV_atomic_increment_64(&metrics.numOfCacheUpdateMetaDataSuccess);
    else
        ZQINV_atomic_increment_64(&metrics.numOfCacheUpdateMetaDataFailure);
    return rc;
}

int LRUCache::UpdateCache(const metadata_input_s *in, const metadata_output_s *out)
{
    ZQINV_Profiling prof("LRUCache::UpdateCache");
    return Base::UpdateCache(in, out);
}

int LRUCache::FlushCache()
{
    ZQINV_Profiling prof("LRUCache::FlushCache");
    return Base::FlushCache();
}

int LRUCache::ResetMetrics()
{
    ZQINV_ScopeRefCnt ref(&inFlight, 32);
    return Base::ResetMetrics();
}

int LRUCache::GetMetrics(LRUCacheMetrics_s &m)
{
    ZQINV_ScopeRefCnt ref(&inFlight, 32);
    ReadMetrics(m);
    return ZQINV_STATUS_OK;
}

void LRUCache::DumpMetrics()
{
    LRUCacheMetrics_s m;
    GetMetrics(m);
    ZQINV_LOG_AT(ZQINV_LRU_FILE, ZQINV_LOG_DEBUG,
                 "Cache Metrics: Query=%jd, Miss=%jd, Hit=%jd, PartialHit=%jd, Out-of-date=%jd, WipeOuts=%jd, "
                 "numOfCacheUpdateMetaDataSuccess=%jd, numOfCacheUpdateMetaDataFailure=%jd, numOfHelpFuncCalled=%jd, "
                 "numOfWaitInHashCalculation=%jd",
                 (intmax_t)m.query, (intmax_t)m.miss, (intmax_t)m.hit, (intmax_t)m.partialHit, (intmax_t)m.outOfDate,
                 (intmax_t)m.wipeOuts, (intmax_t)m.numOfCacheUpdateMetaDataSuccess,
                 (intmax_t)m.numOfCacheUpdateMetaDataFailure, (intmax_t)m.numOfHelpFuncCalled,
                 (intmax_t)m.numOfWaitInHashCalculation);
}

void LRUCache::LRUCacheNodeUpdate(const LRUCacheKey &key, LRUCacheNode *node, int op)
{
    ZQINV_Profiling prof("LRUCache::LRUCacheNodeUpdate");
    Base::LRUCacheNodeUpdate(key, node, op);
}

void LRUCache::LRUCacheNodeWipe()
{
    ZQINV_Profiling prof("LRUCache::LRUCacheNodeWipe");
    Base::LRUCacheNodeWipe();
}

int LRUCache::InsertCacheNode(const LRUCacheKey &key, LRUCacheNode *node)
{
    // Ownership of node passes to the cache only on ZQINV_STATUS_OK. On NODE_EXISTS or NO_MEMORY
    // the node is not linked, and the caller still owns it.
    if (!node)
        return ZQINV_STATUS_INVALID_PARAMETER;
    ZQINV_ScopeLock guard(&lock);
    auto it = CacheMap.find(key);
    // A map entry whose list slot holds a null pointer counts as absent and is replaced.
    if (it != CacheMap.end() && *it->second)
        return ZQINV_STATUS_NODE_EXISTS;
    try {
        if (it != CacheMap.end())
            CacheMap.erase(it);
        LRUCacheNodeUpdate(key, node, LRU_OPERATION_INSERT);
    } catch (const std::bad_alloc &) {
        return ZQINV_STATUS_NO_MEMORY;
    }
    // Trims after the insert. Capacity is at least 1, so the node just placed at the front is
    // never the one removed.
    LRUCacheNodeWipe();
    return ZQINV_STATUS_OK;
}

int LRUCache::QueryLRUCache(const metadata_input_s *in, metadata_output_s *out)
{
    ZQINV_Profiling prof("LRUCache::QueryLRUCache");
    ZQINV_ScopeLock guard(&lock);
    // Counted for every lookup, misses and out-of-date entries included.
    ZQINV_atomic_increment_64(&metrics.query);
    LRUCacheKey key(*in);
    LRUCacheNode *node = nullptr;
    // A nonzero result is LRU_QUERY_MISS or LRU_QUERY_OUT_OF_DATE, returned unchanged.
    int found = FindFreshNode(in, key, node);
    if (found != 0)
        return found;
    node->CopyTo(out);
    // Bits the answer already held count too: a file type delivered first satisfies its bit.
    if ((out->resultFlags & in->queryFlags) == in->queryFlags) {
        ZQINV_atomic_increment_64(&metrics.hit);
        ZQINV_LOG_AT(ZQINV_LRU_FILE, ZQINV_LOG_DEBUG, "Cache query: cache hits, %s", key.path.c_str());
        LRUCacheNodeUpdate(key, node, LRU_OPERATION_UPDATE);
        return LRU_QUERY_HIT;
    }
    ZQINV_atomic_increment_64(&metrics.partialHit);
    ZQINV_LOG_AT(ZQINV_LRU_FILE, ZQINV_LOG_DEBUG, "Cache query: cache partial hits, %s", key.path.c_str());
    // Partial hits also move the node to the front, the same as full hits.
    LRUCacheNodeUpdate(key, node, LRU_OPERATION_UPDATE);
    return LRU_QUERY_PARTIAL_HIT;
}

int LRUCache::Query(metadata_input_s *in, metadata_output_s *out, void *context)
{
    ZQINV_ScopeRefCnt ref(&inFlight, 32);
    ZQINV_Profiling prof("LRUCache::Query");
    if (!IsActive())
        return ZQINV_STATUS_INACTIVE;
    if (!in || !out)
        return ZQINV_STATUS_INVALID_PARAMETER;
    const std::string path = in->filepath ? in->filepath : "";
    // With ZQINV_INV_SKIP_HASH the query only reads the cache: there is no wait and no helper
    // call, and anything short of a hit returns OK with cacheExistence 0.
    const bool skipHash = (in->invOperation & ZQINV_INV_SKIP_HASH) != 0;

    if (!skipHash) {
        // Another thread computing this path's hashes: wait for it, then look the cache up again.
        bool waited = false;
        ZQINV_Set::PredicateArg arg(&CalHashSet, &path);
        CondWaitCallbacks_t cb = {ZQINV_Set::PredicateFunc, ZQINV_Set::PreWaitLogFunc, ZQINV_Set::PostWaitLogFunc,
                                  &arg, (void *)path.c_str(), (void *)path.c_str()};
        // waited reports whether this call blocked at all; only then is numOfWaitInHashCalculation
        // raised.
        CalHashSet.condLock.Wait(&waited, cb);
        if (waited)
            ZQINV_atomic_increment_64(&metrics.numOfWaitInHashCalculation);
        // Deinit's broadcast also wakes waiters, so the active state is checked again before the
        // lookup.
        if (!IsActive()) {
            ZQINV_LOG_AT(ZQINV_LRU_FILE, ZQINV_LOG_WARNING, "[CalHashSet] File hash is skipped due to inactive state: %s",
                         path.c_str());
            return ZQINV_STATUS_INACTIVE;
        }
    }
    ZQINV_LOG_AT(ZQINV_LRU_FILE, ZQINV_LOG_DEBUG, "Free to calculate file hash: %s", path.c_str());

    // Looked up after the wait, so it sees what the other thread stored for this path.
    int result = QueryLRUCache(in, out);
    if (result == LRU_QUERY_HIT) {
        out->cacheExistence = 1;
        return ZQINV_STATUS_OK;
    }
    // A miss, a partial hit and an out-of-date entry all fall through to the helper.
    out->cacheExistence = 0;
    if (skipHash)
        return ZQINV_STATUS_OK;
    if (!IsActive()) {
        ZQINV_LOG_AT(ZQINV_LRU_FILE, ZQINV_LOG_WARNING, "File hash calculation is skipped due to inactive state: %s",
                     path.c_str());
        return ZQINV_STATUS_INACTIVE;
    }

    bool inserted = false;
    try {
        // Only a true result makes this thread responsible for erasing the path from CalHashSet
        // afterwards.
        inserted = CalHashSet.Insert(path);
    } catch (const std::bad_alloc &) {
        inserted = false;  // computed without the set: nothing waits for this thread
    }
    if (inserted)
        ZQINV_LOG_AT(ZQINV_LRU_FILE, ZQINV_LOG_DEBUG, "[CalHashSet] Insert CalHashSet succeed: %s", path.c_str());
    else
        ZQINV_LOG_AT(ZQINV_LRU_FILE, ZQINV_LOG_DEBUG, "[CalHashSet] Insert CalHashSet failed: %s", path.c_str());

    ZQINV_LOG_AT(ZQINV_LRU_FILE, ZQINV_LOG_DEBUG, "Calling query callback for file %s", path.c_str());
    zqinv_query_helper_t helper = GetQueryCallback();
    int rc;
    {
        ZQINV_Profiling helperProf("LRUCache::MetaQueryCallback");
        // A missing helper yields ZQINV_STATUS_INVALID_CALLBACK but still goes through the erase
        // and broadcast below.
        rc = helper ? helper(in, out, context) : ZQINV_STATUS_INVALID_CALLBACK;
    }
    // Counted even when no helper was registered.
    ZQINV_atomic_increment_64(&metrics.numOfHelpFuncCalled);
    if (rc == ZQINV_STATUS_OK) {
        out->cacheExistence = 1;
        // A failed store replaces rc, so the caller can get ZQINV_STATUS_NO_MEMORY even though the
        // answer was filled.
        if (in->invOperation & ZQINV_INV_KEEP_IN_CACHE)
            rc = UpdateCache(in, out);
    }

    // Every exit after the insert must erase and broadcast, or waiters for this path sleep forever.
    if (inserted) {
        if (CalHashSet.Erase(path))
            ZQINV_LOG_AT(ZQINV_LRU_FILE, ZQINV_LOG_DEBUG, "[CalHashSet] Erase CalHashSet succeed: %s", path.c_str());
        else
            ZQINV_LOG_AT(ZQINV_LRU_FILE, ZQINV_LOG_DEBUG, "[CalHashSet] Erase CalHashSet failed: %s", path.c_str());
    } else {
        ZQINV_LOG_AT(ZQINV_LRU_FILE, ZQINV_LOG_DEBUG, "[CalHashSet] Erase CalHashSet skipped: %s", path.c_str());
    }
    // Broadcast even when nothing was inserted, so every waiter re-checks the set.
    CalHashSet.condLock.SignalAll();
    ZQINV_LOG_AT(ZQINV_LRU_FILE, ZQINV_LOG_INFO, "[CalHashSet] File hash calculation is done, broadcast signal: %s",
                 path.c_str());
    return rc;
}

// ---- file-type cache ---------------------------------------------------------------------------------

int FileTypeCache::QueryLRUCache(const metadata_input_s *in, metadata_output_s *out)
{
    // There is no query counter and no partial hit here: any fresh node is a hit, whatever bits it
    // holds.
    ZQINV_ScopeLock guard(&lock);
    LRUCacheKey key(*in);
    FileTypeCacheNode *node = nullptr;
    int found = FindFreshNode(in, key, node);
    if (found != 0)
        return found;
    node->CopyTo(out);
    ZQINV_atomic_increment_64(&metrics.hit);
    ZQINV_LOG_AT(ZQINV_LRU_FILE, ZQINV_LOG_DEBUG, "Cache query: cache hits, %s", key.path.c_str());
    LRUCacheNodeUpdate(key, node, LRU_OPERATION_UPDATE);
    return LRU_QUERY_HIT;
}

int FileTypeCache::Query(metadata_input_s *in, metadata_output_s *out, void *context)
{
    // Not counted in any inFlight and never waits, unlike the hash cache's Query.
    if (!IsActive())
        return ZQINV_STATUS_INACTIVE;
    if (!in || !out)
        return ZQINV_STATUS_INVALID_PARAMETER;
    int result = QueryLRUCache(in, out);
    ZQINV_LOG_AT(ZQINV_LRU_FILE, ZQINV_LOG_DEBUG, "FileTypeCache::Query [%s] result=%d",
                 in->filepath ? in->filepath : "", result);
    if (result == LRU_QUERY_HIT) {
        out->cacheExistence = 1;
        return ZQINV_STATUS_OK;
    }
    out->cacheExistence = 0;
    zqinv_query_helper_t helper = GetQueryCallback();
    int rc = helper ? helper(in, out, context) : ZQINV_STATUS_INVALID_CALLBACK;
    ZQINV_LOG_AT(ZQINV_LRU_FILE, ZQINV_LOG_DEBUG, "Get file type result [%d]. Keep in cache [%d]", rc,
                 (int)(in->invOperation & ZQINV_INV_KEEP_IN_CACHE));
    ZQINV_atomic_increment_64(&metrics.numOfHelpFuncCalled);
    // A helper failure returns before anything is stored, and cacheExistence stays 0.
    if (rc != ZQINV_STATUS_OK)
        return rc;
    out->cacheExistence = 1;
    if (in->invOperation & ZQINV_INV_KEEP_IN_CACHE)
        return UpdateCache(in, out);
    return ZQINV_STATUS_OK;
}

int FileTypeCache::GetMetrics(FileTypeCacheMetrics_s &m)
{
    ReadMetrics(m);
    return ZQINV_STATUS_OK;
}

void FileTypeCache::DumpMetrics()
{
    FileTypeCacheMetrics_s m;
    GetMetrics(m);
    ZQINV_LOG_AT(ZQINV_LRU_FILE, ZQINV_LOG_DEBUG,
                 "File type cache Metrics: Hit=%jd, Miss=%jd, Out-of-date=%jd, WipeOuts=%jd, numOfHelpFuncCalled=%jd",
                 (intmax_t)m.hit, (intmax_t)m.miss, (intmax_t)m.outOfDate, (intmax_t)m.wipeOuts,
                 (intmax_t)m.numOfHelpFuncCalled);
}
