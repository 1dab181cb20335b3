// The engine's two least-recently-used caches of file metadata: the hash cache (sizes, digests, signer
// lists) and the file-type cache. Both are one template: a map from key to a position in a recency list
// whose front is the most recently used node.
#ifndef ZQINV_LRU_CACHE_H
#define ZQINV_LRU_CACHE_H

#include <stdint.h>
#include <string.h>

#include <list>
#include <map>
#include <new>
#include <string>

#include "zqinv.h"
#include "zqinv_config.h"
#include "zqinv_profiling.h"
#include "zqinv_set.h"

#define ZQINV_LRU_FILE "zqinv_lru_cache"

// The upper bound and the default for capacity. SetCapacity falls back to it for out-of-range
// values.
static const uint32_t ZQINV_MAX_CACHE_CAPACITY = 4096;

enum LRU_OPERATION { LRU_OPERATION_UPDATE = 1, LRU_OPERATION_INSERT = 2 };

// Lookup results.
enum { LRU_QUERY_MISS = 1, LRU_QUERY_HIT = 2, LRU_QUERY_PARTIAL_HIT = 3, LRU_QUERY_OUT_OF_DATE = 4 };

// Built from one query. flags is the query's fileOperation mask, which chooses the fields that
// take part in ordering. ownerId is stored but is neither compared nor ordered.
class LRUCacheKey {
public:
    LRUCacheKey() {}
    explicit LRUCacheKey(const metadata_input_s &in)
        : flags(in.fileOperation), ownerId(in.ownerId ? in.ownerId : ""), path(in.filepath ? in.filepath : ""),
          size(in.fileSize), mtime(in.modificationTime), deviceID(in.deviceID), fileID(in.fileID)
    {
    }
    virtual ~LRUCacheKey() {}
    LRUCacheKey(const LRUCacheKey &) = default;
    LRUCacheKey &operator=(const LRUCacheKey &) = default;

    // Compares all five fields whatever flags says, so it can be stricter than the map's ordering.
    // For example, two PATH-only keys for one path with different sizes are one map key but
    // unequal here.
    bool operator==(const LRUCacheKey &o) const
    {
        return path == o.path && size == o.size && mtime == o.mtime && deviceID == o.deviceID && fileID == o.fileID;
    }
    // The mask is compared first: keys built with different masks must still be strictly ordered, or the
    // map breaks as soon as one cache holds both. Within one mask only the selected fields count.
    bool operator<(const LRUCacheKey &o) const
    {
        if (flags != o.flags)
            return flags < o.flags;
        if (flags & ZQINV_KEY_PATH) {
            int c = path.compare(o.path);  // bytes as unsigned, then the shorter text first
            if (c != 0)
                return c < 0;
        }
        if ((flags & ZQINV_KEY_SIZE) && size != o.size)
            return size < o.size;
        if ((flags & ZQINV_KEY_MTIME) && mtime != o.mtime)
            return mtime < o.mtime;
        if ((flags & ZQINV_KEY_DEVICE) && deviceID != o.deviceID)
            return deviceID < o.deviceID;
        if ((flags & ZQINV_KEY_FILE_ID) && fileID != o.fileID)
            return fileID < o.fileID;
        // Every selected field is equal, so the map treats the keys as one. For example, under
        // mask PATH|MTIME, /a with size 10 and /a with size 20 at the same time find the same
        // node.
        return false;
    }
    void Dump() const;

    uint32_t flags = 0;
    std::string ownerId;
    std::string path;
    uint64_t size = 0;
    uint64_t mtime = 0;
    uint64_t deviceID = 0;
    uint64_t fileID = 0;
};

// The map's value is an iterator into the list. List iterators stay valid through splice and
// through other insertions and erasures, which lets the map and the nodes keep them.
template <typename Node>
struct LRUCacheContainers {
    typedef std::list<Node *> NodeList;
    typedef std::map<LRUCacheKey, typename NodeList::iterator> Map;
};

// Owns signers, allocated with new[]. Copying is deleted so the array is never freed twice.
class LRUCacheNode {
public:
    LRUCacheNode() : recordTime(ZQINVTimeGetTimeStampNS()) {}
    LRUCacheNode(const metadata_input_s *in, const metadata_output_s *out) : LRUCacheNode() { Merge(in, out); }
    virtual ~LRUCacheNode() { delete[] signers; }
    LRUCacheNode(const LRUCacheNode &) = delete;
    LRUCacheNode &operator=(const LRUCacheNode &) = delete;

    // Stores an answer: size and time are the caller's, digests accumulate, the signer list follows the
    // latest answer.
    void Merge(const metadata_input_s *in, const metadata_output_s *out);
    // Copies what the node holds into the answer; false when a signer list could not be allocated.
    bool CopyTo(metadata_output_s *out) const;
    void Dump() const;

    bool valid = false;
    // Says which of the fields below hold answers, using the same ZQINV_QUERY_* bits that queries
    // use.
    uint32_t queryFlags = 0;
    uint32_t fileOperation = 0;
    uint32_t invOperation = 0;
    uint64_t recordTime = 0;
    // Set when the node is inserted. It points at the map entry whose value is this node's list
    // position.
    LRUCacheContainers<LRUCacheNode>::Map::iterator mapEntry;
    std::string path;
    uint64_t size = 0;
    uint64_t mtime = 0;
    uint32_t signerCount = 0;
    zqinv_signer_name_t *signers = nullptr;
    uint8_t md5[ZQINV_MD5_SIZE] = {};
    uint8_t sha1[ZQINV_SHA1_SIZE] = {};
    uint8_t sha256[ZQINV_SHA256_SIZE] = {};
    uint8_t pathSha1[ZQINV_SHA1_SIZE] = {};
    uint64_t deviceID = 0;
    uint64_t fileID = 0;
    bool feedback = false;
};

// Holds no signers or digests, only the file type and time. Copying is deleted to match the hash
// node.
class FileTypeCacheNode {
public:
    FileTypeCacheNode() {}
    FileTypeCacheNode(const metadata_input_s *in, const metadata_output_s *out) { Merge(in, out); }
    FileTypeCacheNode(const FileTypeCacheNode &) = delete;
    FileTypeCacheNode &operator=(const FileTypeCacheNode &) = delete;

    void Merge(const metadata_input_s *in, const metadata_output_s *out);
    bool CopyTo(metadata_output_s *out) const;
    void Dump() const;

    LRUCacheContainers<FileTypeCacheNode>::Map::iterator mapEntry;
    // Uses only the MTIME and FILE_TYPE bits.
    uint32_t queryFlag = 0;
    std::string path;
    int64_t major = 0;
    int64_t minor = 0;
    uint64_t mtime = 0;
};

// All fields are uint64_t with no padding, because ResetMetrics, ReadMetrics and DeinitLRUCache
// walk the struct as an array of uint64_t. Any added field must be uint64_t too.
struct LRUCacheMetrics_s {
    uint64_t query;
    uint64_t miss;
    uint64_t hit;
    uint64_t partialHit;
    uint64_t outOfDate;
    uint64_t wipeOuts;
    uint64_t numOfCacheUpdateMetaDataSuccess;
    uint64_t numOfCacheUpdateMetaDataFailure;
    uint64_t numOfHelpFuncCalled;
    uint64_t numOfWaitInHashCalculation;
};

// Walked as an array of uint64_t, like the hash cache's metrics. It has no query or partialHit
// counter.
struct FileTypeCacheMetrics_s {
    uint64_t hit;
    uint64_t miss;
    uint64_t outOfDate;
    uint64_t wipeOuts;
    uint64_t numOfHelpFuncCalled;
};

// Node must provide Merge, CopyTo, Dump, mtime, path and mapEntry, plus a constructor from a query
// and an answer. Key must be constructible from a query and ordered. The cache owns every node in
// CacheNodeList.
template <typename Key, typename Node, typename Metrics>
class LRUCacheT {
public:
    typedef typename LRUCacheContainers<Node>::NodeList NodeList;
    typedef typename LRUCacheContainers<Node>::Map Map;

    LRUCacheT() { memset(&metrics, 0, sizeof(metrics)); }
    // Deletes the nodes still listed. Map entries need no freeing because they only hold
    // iterators.
    virtual ~LRUCacheT()
    {
        for (Node *n : CacheNodeList)
            delete n;
    }
    LRUCacheT(const LRUCacheT &) = delete;
    LRUCacheT &operator=(const LRUCacheT &) = delete;

    virtual int InitLRUCache()
    {
        ZQINV_ScopeLock guard(&lock);
        active = true;
        return ZQINV_STATUS_OK;
    }
    // The base version flushes the nodes and then zeroes the counters, both after the cache stops
    // accepting queries.
    virtual int DeinitLRUCache()
    {
        {
            ZQINV_ScopeLock guard(&lock);
            active = false;
        }
        FlushCache();
        ResetMetrics();
        return ZQINV_STATUS_OK;
    }
    virtual int UpdateMetaData(const metadata_input_s *in, const metadata_output_s *out) { return UpdateCache(in, out); }
    virtual int UpdateCache(const metadata_input_s *in, const metadata_output_s *out)
    {
        if (!in || !out)
            return ZQINV_STATUS_INVALID_PARAMETER;
        ZQINV_ScopeLock guard(&lock);
        Node *node = nullptr;
        try {
            Key key(*in);
            auto it = CacheMap.find(key);
            // An existing node is merged in place and moved to the front. The node count is
            // unchanged, so there is no trim.
            if (it != CacheMap.end() && *it->second) {
                node = *it->second;
                node->Merge(in, out);
                LRUCacheNodeUpdate(key, node, LRU_OPERATION_UPDATE);
                return ZQINV_STATUS_OK;
            }
            // A new node is built by merging this one answer into empty fields.
            node = new (std::nothrow) Node(in, out);
            if (node) {
                LRUCacheNodeUpdate(key, node, LRU_OPERATION_INSERT);
                // Inserting can push the list one node past capacity; the trim removes the least
                // recently used node.
                LRUCacheNodeWipe();
                return ZQINV_STATUS_OK;
            }
        } catch (const std::bad_alloc &) {
            // Insert leaves the containers unchanged when it throws, so the node is ours to free.
            delete node;
        }
        ZQINV_LOG_AT(ZQINV_LRU_FILE, ZQINV_LOG_ERROR, "Insufficient memory for create cache node");
        return ZQINV_STATUS_NO_MEMORY;
    }
    virtual int FlushCache()
    {
        ZQINV_ScopeLock guard(&lock);
        // The map is cleared first so it never holds iterators to deleted list elements.
        CacheMap.clear();
        for (Node *n : CacheNodeList)
            delete n;
        CacheNodeList.clear();
        return ZQINV_STATUS_OK;
    }
    virtual int ResetMetrics()
    {
        ZQINV_ScopeLock guard(&lock);
        uint64_t *p = reinterpret_cast<uint64_t *>(&metrics);
        for (size_t i = 0; i < sizeof(metrics) / sizeof(uint64_t); ++i)
            __atomic_store_n(&p[i], 0, __ATOMIC_SEQ_CST);
        return ZQINV_STATUS_OK;
    }
    virtual void DumpCache()
    {
        ZQINV_ScopeLock guard(&lock);
        ZQINV_LOG_AT(ZQINV_LRU_FILE, ZQINV_LOG_DEBUG, "Cache capacity = %u", capacity);
        DumpCacheMap();
        DumpCacheNodeList();
    }
    virtual int Query(metadata_input_s *in, metadata_output_s *out, void *context) = 0;
    virtual int GetMetrics(Metrics &m) = 0;
    virtual void DumpMetrics() = 0;
    // Caller holds the lock.
    virtual void LRUCacheNodeUpdate(const Key &key, Node *node, int op)
    {
        if (!node)
            return;
        if (op == LRU_OPERATION_UPDATE) {
            CacheNodeList.splice(CacheNodeList.begin(), CacheNodeList, node->mapEntry->second);
            node->mapEntry->second = CacheNodeList.begin();
            ZQINV_LOG_AT(ZQINV_LRU_FILE, ZQINV_LOG_DEBUG, "Cache node updated: path=%s", node->path.c_str());
        } else if (op == LRU_OPERATION_INSERT) {
            CacheNodeList.push_front(node);
            try {
                node->mapEntry = CacheMap.emplace(key, CacheNodeList.begin()).first;
            } catch (...) {
                CacheNodeList.pop_front();
                throw;
            }
            ZQINV_LOG_AT(ZQINV_LRU_FILE, ZQINV_LOG_DEBUG, "Insert new cache node: path=%s", node->path.c_str());
        }
    }
    virtual void DumpCacheMap()
    {
        ZQINV_LOG_AT(ZQINV_LRU_FILE, ZQINV_LOG_DEBUG, "CacheMap.size=%u", (unsigned)CacheMap.size());
        for (const auto &kv : CacheMap)
            kv.first.Dump();
    }
    virtual void DumpCacheNodeList()
    {
        ZQINV_LOG_AT(ZQINV_LRU_FILE, ZQINV_LOG_DEBUG, "CacheNodeList.size=%u", (unsigned)CacheNodeList.size());
        for (const Node *n : CacheNodeList)
            n->Dump();
    }
    virtual int QueryLRUCache(const metadata_input_s *in, metadata_output_s *out) = 0;
    // Caller holds the lock: drops least recently used nodes until the list fits the capacity.
    virtual void LRUCacheNodeWipe()
    {
        // For example, with capacity 2 and three nodes listed, one pass removes the back node and
        // raises wipeOuts to 1.
        while (CacheNodeList.size() > capacity) {
            ZQINV_LOG_AT(ZQINV_LRU_FILE, ZQINV_LOG_DEBUG, "Reach max cache capacity, start to remove oldest one");
            Node *n = CacheNodeList.back();
            // Erased through the node's own mapEntry before the node is deleted, because deleting
            // first would leave that iterator unreadable.
            CacheMap.erase(n->mapEntry);
            n->Dump();
            delete n;
            CacheNodeList.pop_back();
            ZQINV_atomic_increment_64(&metrics.wipeOuts);
        }
    }

    void SetCapacity(uint32_t v)
    {
        ZQINV_ScopeLock guard(&lock);
        // 0 or anything above 4096 gives 4096. For example, 100 keeps 100 and 5000 gives 4096.
        // Lowering the capacity trims the list immediately.
        capacity = (v >= 1 && v <= ZQINV_MAX_CACHE_CAPACITY) ? v : ZQINV_MAX_CACHE_CAPACITY;
        ZQINV_LOG_AT(ZQINV_LRU_FILE, ZQINV_LOG_INFO, "Set max cache capacity to %u", capacity);
        LRUCacheNodeWipe();
    }
    void RegisterMetaQueryCallback(zqinv_query_helper_t cb)
    {
        // A null callback is rejected and the previously registered one stays in place.
        if (!cb) {
            ZQINV_LOG_AT(ZQINV_LRU_FILE, ZQINV_LOG_ERROR,
                         "ZQ Inventory Engine register query callback failed: invalid parameter");
            return;
        }
        {
            ZQINV_ScopeLock guard(&lock);
            queryCallback = cb;
        }
        ZQINV_LOG_AT(ZQINV_LRU_FILE, ZQINV_LOG_DEBUG, "ZQ Inventory Engine register query callback successfully");
    }

    bool IsActive()
    {
        ZQINV_ScopeLock guard(&lock);
        return active;
    }
    zqinv_query_helper_t GetQueryCallback()
    {
        ZQINV_ScopeLock guard(&lock);
        return queryCallback;
    }

protected:
    // Fills m with an atomic read of every counter.
    void ReadMetrics(Metrics &m)
    {
        memset(&m, 0, sizeof(m));
        uint64_t *src = reinterpret_cast<uint64_t *>(&metrics);
        uint64_t *dst = reinterpret_cast<uint64_t *>(&m);
        for (size_t i = 0; i < sizeof(metrics) / sizeof(uint64_t); ++i)
            dst[i] = ZQINV_atomic_read_64(&src[i]);
    }
    // A found node is out of date when the query gives a time that differs from the stored one.
    static bool OutOfDate(const metadata_input_s *in, uint64_t stored)
    {
        return in->modificationTime != 0 && in->modificationTime != stored;
    }
    // Caller holds the lock. The first steps of both lookups: a missing key counts a miss and gives
    // LRU_QUERY_MISS, a node out of date counts and gives LRU_QUERY_OUT_OF_DATE (and stays where it is);
    // otherwise 0 with node set. Its lines name the lookup that calls it.
    int FindFreshNode(const metadata_input_s *in, const Key &key, Node *&node)
    {
        node = nullptr;
        auto it = CacheMap.find(key);
        if (it == CacheMap.end() || !*it->second) {
            ZQINV_atomic_increment_64(&metrics.miss);
            // The Enabled check skips formatting the message when debug logging is off.
            if (ZQINV_LOG_BASE::Enabled(ZQINV_LOG_DEBUG))
                ZQINV_LOGGER::GetInstance().Log(ZQINV_LOG_DEBUG, __LINE__, "QueryLRUCache", ZQINV_LRU_FILE,
                                                "Cache query: cache miss, %s", key.path.c_str());
            return LRU_QUERY_MISS;
        }
        Node *found = *it->second;
        if (OutOfDate(in, found->mtime)) {
            ZQINV_atomic_increment_64(&metrics.outOfDate);
            if (ZQINV_LOG_BASE::Enabled(ZQINV_LOG_WARNING))
                ZQINV_LOGGER::GetInstance().Log(ZQINV_LOG_WARNING, __LINE__, "QueryLRUCache", ZQINV_LRU_FILE,
                                                "Cache query: cache out-of-date, (%llu/%llu) %s",
                                                (unsigned long long)in->modificationTime,
                                                (unsigned long long)found->mtime, key.path.c_str());
            return LRU_QUERY_OUT_OF_DATE;
        }
        node = found;
        return 0;
    }

    // The front is the most recently used node. The list owns the nodes, which are deleted on
    // flush, trim and destruction.
    NodeList CacheNodeList;
    Map CacheMap;
    // Guards the list, the map, active, capacity, the callback and the metric resets.
    ZQINV_PThread_Lock lock;
    bool active = false;
    uint32_t capacity = ZQINV_MAX_CACHE_CAPACITY;
    zqinv_query_helper_t queryCallback = nullptr;
    Metrics metrics;
};

class LRUCache : public LRUCacheT<LRUCacheKey, LRUCacheNode, LRUCacheMetrics_s> {
public:
    typedef LRUCacheT<LRUCacheKey, LRUCacheNode, LRUCacheMetrics_s> Base;

    int InitLRUCache() override;
    int DeinitLRUCache() override;
    int UpdateMetaData(const metadata_input_s *in, const metadata_output_s *out) override;
    int UpdateCache(const metadata_input_s *in, const metadata_output_s *out) override;
    int FlushCache() override;
    int ResetMetrics() override;
    int Query(metadata_input_s *in, metadata_output_s *out, void *context) override;
    int GetMetrics(LRUCacheMetrics_s &m) override;
    void DumpMetrics() override;
    void LRUCacheNodeUpdate(const LRUCacheKey &key, LRUCacheNode *node, int op) override;
    int QueryLRUCache(const metadata_input_s *in, metadata_output_s *out) override;
    void LRUCacheNodeWipe() override;
    virtual ~LRUCache() {}

    int InsertCacheNode(const LRUCacheKey &key, LRUCacheNode *node);

    // The paths whose hashes some thread is computing now. Queries for a path in the set wait on
    // condLock until it is erased and broadcast.
    ZQINV_Set CalHashSet;
    // Running queries, metric reads and resets. DeinitLRUCache waits on this count before
    // flushing.
    int32_t inFlight = 0;

private:
    void WaitForCallers();
};

class FileTypeCache : public LRUCacheT<LRUCacheKey, FileTypeCacheNode, FileTypeCacheMetrics_s> {
public:
    FileTypeCache() {}
    // Passes cap through SetCapacity, so an out-of-range value becomes 4096.
    explicit FileTypeCache(uint32_t cap) { SetCapacity(cap); }

    int Query(metadata_input_s *in, metadata_output_s *out, void *context) override;
    int GetMetrics(FileTypeCacheMetrics_s &m) override;
    void DumpMetrics() override;
    int QueryLRUCache(const metadata_input_s *in, metadata_output_s *out) override;
};

#endif
