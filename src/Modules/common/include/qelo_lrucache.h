// A bounded, thread-safe key-to-value cache with least-recently-used eviction, shared by the daemon modules
// as a header-only template, and the top-N caches built on it that report the entries seen most often or
// processed longest.
//
// Each cache owns one non-recursive LockMutex, held for the whole run of every public operation. Node
// callbacks (dump_fn, release_fn) and the top-N subclass slots run under it and must not call back into the
// same cache. Public operations never call other public operations while they hold the lock: they share
// the unlocked helpers in the protected section instead, which subclasses use the same way.
//
// Eviction looks at no more than the two oldest entries: the least recently used one, unless the cache
// ranks by count (type 1) or by processed time (type 2) and the second oldest has the smaller figure.
//
// Key types need operator< (for the default map) and copy construction; value types need copy
// construction and assignment.
#ifndef QELO_LRUCACHE_H
#define QELO_LRUCACHE_H

#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <map>
#include <memory>
#include <new>
#include <string>

#include <cjson/cJSON.h>

#include "qelo_lock.h"
#include "qelo_log.h"

// Links of the recency list; the list's sentinel is a bare link, every entry a QELOCacheNode.
struct QELOCacheLink {
    QELOCacheLink *next;
    QELOCacheLink *prev;
};

template <typename K, typename V>
struct QELOCacheNode : QELOCacheLink {
    // Formats an entry for DumpCache into out.
    typedef void (*DumpFunc)(const K &key, const V &value, std::string &out);
    // Called when the entry leaves the cache by eviction or flush, never by the cache's destruction.
    typedef void (*ReleaseFunc)(const K &key, const V &value);

    QELOCacheNode(const K &k, const V &v, DumpFunc dump, ReleaseFunc release, uint64_t time)
        : key(k), value(v), dump_fn(dump), release_fn(release), count(1), processed_time(time)
    {
        next = prev = NULL;
    }

    K key;
    V value;
    DumpFunc dump_fn;
    ReleaseFunc release_fn;
    uint64_t count;           // 1 on insertion, +1 on every later AddCacheNode of the key
    uint64_t processed_time;  // as given with the last AddCacheNode (microseconds in the top-N caches)
};

// Name under which an entry appears in top-N reports. Value types of one's own get an overload beside
// their definition (found by argument-dependent lookup); other types report an empty name.
inline std::string QELOTopNItemName(const std::string &value) { return value; }
template <typename V>
std::string QELOTopNItemName(const V &)
{
    return std::string();
}

// One row of a top-N report: a copy of an entry taken under the lock and sorted outside it.
template <typename V>
struct TopNResult {
    std::string name;
    V value;
    uint64_t count = 0;
    uint64_t processed_time = 0;

    // Sorting with these puts the largest first.
    static bool CompFuncByCount(const TopNResult &a, const TopNResult &b) { return a.count > b.count; }
    static bool CompFuncByProcessedTime(const TopNResult &a, const TopNResult &b)
    {
        return a.processed_time > b.processed_time;
    }
};

// Circular doubly linked recency list through a sentinel: sentinel.next is the most recently used entry,
// sentinel.prev the least recently used one. Not locked; the owning cache locks.
template <typename K, typename V>
class QELOCacheNodeList {
public:
    typedef QELOCacheNode<K, V> Node;

    QELOCacheNodeList() { head_.next = head_.prev = &head_; }
    QELOCacheNodeList(const QELOCacheNodeList &) = delete;
    QELOCacheNodeList &operator=(const QELOCacheNodeList &) = delete;

    bool Empty() const { return head_.next == &head_; }

    void PushFront(Node *node)
    {
        node->prev = &head_;
        node->next = head_.next;
        head_.next->prev = node;
        head_.next = node;
    }

    static void Unlink(Node *node)
    {
        node->prev->next = node->next;
        node->next->prev = node->prev;
        node->next = node->prev = NULL;
    }

    void MoveToFront(Node *node)
    {
        if (head_.next == node)
            return;
        Unlink(node);
        PushFront(node);
    }

    Node *Newest() const { return Empty() ? NULL : static_cast<Node *>(head_.next); }
    Node *Oldest() const { return Empty() ? NULL : static_cast<Node *>(head_.prev); }
    // The entry just more recent than node, or NULL when node is the newest.
    Node *Newer(const Node *node) const { return node->prev == &head_ ? NULL : static_cast<Node *>(node->prev); }
    Node *Older(const Node *node) const { return node->next == &head_ ? NULL : static_cast<Node *>(node->next); }

    // Copies every entry, most recent first, into a new array handed back in rows (free with delete[]).
    // Returns 1 with the count; 0 with count 0 and no rows when the list is empty or memory runs out.
    int CopyList(uint32_t *count, TopNResult<V> **rows) const
    {
        *count = 0;
        *rows = NULL;
        uint32_t n = 0;
        for (const QELOCacheLink *l = head_.next; l != &head_; l = l->next)
            n++;
        if (n == 0)
            return 0;
        TopNResult<V> *out = new (std::nothrow) TopNResult<V>[n];
        if (!out)
            return 0;
        try {
            uint32_t i = 0;
            for (const QELOCacheLink *l = head_.next; l != &head_; l = l->next, i++) {
                const Node *node = static_cast<const Node *>(l);
                out[i].name = QELOTopNItemName(node->value);
                out[i].value = node->value;
                out[i].count = node->count;
                out[i].processed_time = node->processed_time;
            }
        } catch (const std::bad_alloc &) {
            delete[] out;
            return 0;
        }
        *count = n;
        *rows = out;
        return 1;
    }

private:
    QELOCacheLink head_;
};

template <typename K, typename V, typename M = std::map<K, QELOCacheNode<K, V> *>>
class QELOLruCache {
public:
    typedef QELOCacheNode<K, V> Node;
    typedef typename Node::DumpFunc DumpFunc;
    typedef typename Node::ReleaseFunc ReleaseFunc;

    // cache_type: 0 plain least-recently-used, 1 prefer evicting the lower count, 2 the shorter time.
    explicit QELOLruCache(uint32_t capacity = 10000, int cache_type = 0)
        : size(0), capacity(capacity), cache_type(cache_type)
    {
    }

    QELOLruCache(const QELOLruCache &) = delete;
    QELOLruCache &operator=(const QELOLruCache &) = delete;

    // Frees every node without release_fn: the callbacks may reach objects already gone at unload.
    virtual ~QELOLruCache()
    {
        map.clear();
        while (Node *node = list.Oldest()) {
            QELOCacheNodeList<K, V>::Unlink(node);
            delete node;
        }
        size = 0;
    }

    // True when the key is cached; refreshes it without changing its count.
    virtual bool IsCacheExist(const K &key)
    {
        ScopeLock guard(&lock);
        Node *node = FindLocked(key);
        if (!node)
            return false;
        list.MoveToFront(node);
        return true;
    }

    // Inserts the key or updates its entry; a new entry may evict, an update never does.
    // Returns 1, or 0 when memory runs out (the cache is then unchanged).
    virtual int AddCacheNode(const K &key, const V &value, DumpFunc dump_fn = NULL, ReleaseFunc release_fn = NULL,
                             uint64_t processed_time = 0)
    {
        ScopeLock guard(&lock);
        Node *node = FindLocked(key);
        if (node) {
            try {
                node->value = value;
            } catch (const std::bad_alloc &) {
                return 0;
            }
            UpdateNodeLocked(node, dump_fn, release_fn, processed_time);
            return 1;
        }
        return InsertLocked(key, value, dump_fn, release_fn, processed_time);
    }

    // Copies the value out and refreshes the entry; false when the key is not cached.
    virtual bool GetCacheValue(const K &key, V &out)
    {
        ScopeLock guard(&lock);
        Node *node = FindLocked(key);
        if (!node)
            return false;
        out = node->value;
        list.MoveToFront(node);
        return true;
    }

    // Removes every entry, calling release_fn in eviction order.
    virtual void FlushCache()
    {
        ScopeLock guard(&lock);
        map.clear();
        while (Node *victim = ChooseVictimLocked()) {
            QELOCacheNodeList<K, V>::Unlink(victim);
            size--;
            if (victim->release_fn)
                victim->release_fn(victim->key, victim->value);
            delete victim;
        }
    }

    virtual void DumpCache()
    {
        ScopeLock guard(&lock);
        if (size == 0)
            return;
        QELO_LOG(QELO_LOG_DEBUG, "[LRUCache] Dump start, size=%d", (int)size);
        int n = 0;
        std::string text;
        for (Node *node = list.Newest(); node; node = list.Older(node)) {
            if (!node->dump_fn)
                continue;
            text.clear();
            node->dump_fn(node->key, node->value, text);
            QELO_LOG(QELO_LOG_DEBUG, "[NODE %d] %s", n++, text.c_str());
        }
        QELO_LOG(QELO_LOG_DEBUG, "[LRUCache] Dump end");
    }

    virtual uint32_t Size()
    {
        ScopeLock guard(&lock);
        return size;
    }

    virtual void Resize(uint32_t new_capacity)
    {
        ScopeLock guard(&lock);
        capacity = new_capacity;
        AdjustLocked();
    }

    virtual int GetCacheType()
    {
        ScopeLock guard(&lock);
        return cache_type;
    }

    // Evicts while the cache holds more entries than its capacity.
    virtual void AdjustLRUCache()
    {
        ScopeLock guard(&lock);
        AdjustLocked();
    }

protected:
    // Everything below expects the caller to hold the lock.

    Node *FindLocked(const K &key)
    {
        typename M::iterator it = map.find(key);
        return it == map.end() ? NULL : it->second;
    }

    // The bookkeeping of a re-add once the value is updated: functions and time replaced, count + 1, refreshed.
    void UpdateNodeLocked(Node *node, DumpFunc dump_fn, ReleaseFunc release_fn, uint64_t processed_time)
    {
        node->dump_fn = dump_fn;
        node->release_fn = release_fn;
        node->processed_time = processed_time;
        node->count++;
        list.MoveToFront(node);
    }

    int InsertLocked(const K &key, const V &value, DumpFunc dump_fn, ReleaseFunc release_fn, uint64_t processed_time)
    {
        Node *node;
        try {
            node = new Node(key, value, dump_fn, release_fn, processed_time);
        } catch (const std::bad_alloc &) {
            return 0;
        }
        try {
            map.insert(typename M::value_type(key, node));
        } catch (const std::bad_alloc &) {
            delete node;
            return 0;
        }
        list.PushFront(node);
        size++;
        AdjustLocked();
        return 1;
    }

    // The least recently used entry, or the second least recently used one when the cache ranks by count
    // or time and that one has the smaller figure; ties keep the least recently used.
    Node *ChooseVictimLocked()
    {
        Node *oldest = list.Oldest();
        if (!oldest || size <= 1)
            return oldest;
        Node *second = list.Newer(oldest);
        if (!second)
            return oldest;
        if (cache_type == 1 && second->count < oldest->count)
            return second;
        if (cache_type == 2 && second->processed_time < oldest->processed_time)
            return second;
        return oldest;
    }

    void AdjustLocked()
    {
        while (size > capacity) {
            Node *victim = ChooseVictimLocked();
            if (!victim)
                break;
            QELOCacheNodeList<K, V>::Unlink(victim);
            size--;
            map.erase(victim->key);
            if (victim->release_fn)
                victim->release_fn(victim->key, victim->value);
            delete victim;
        }
    }

    QELOCacheNodeList<K, V> list;
    uint32_t size;
    M map;
    uint32_t capacity;
    LockMutex lock;
    int cache_type;
};

// Adds top-N reports, ranked by count (type 1) or processed time (type 2). Type 0 reports nothing.
template <typename K, typename V, typename M = std::map<K, QELOCacheNode<K, V> *>>
class QELOTopNCache : public QELOLruCache<K, V, M> {
public:
    typedef QELOLruCache<K, V, M> Base;

    explicit QELOTopNCache(uint32_t capacity = 10000, int cache_type = 0) : Base(capacity, cache_type) {}

    // Subclass hooks for the value's own fields in the text dump and in the JSON rows.
    virtual void DumpTopNMetadataToFile(FILE *, const TopNResult<V> &) {}
    virtual void GetTopNMetadataMetrics(cJSON *, const TopNResult<V> &) {}

    // Hands back in out a compact JSON array of the first n ranked entries, each {"item", "count",
    // ["timeInUs",] subclass fields}; "[]" for type 0 or an empty cache. The caller frees out with free().
    // Returns false, with out NULL, when memory runs out.
    bool GetTopNMetrics(char **out, uint32_t n, bool with_time)
    {
        *out = NULL;
        cJSON *array = cJSON_CreateArray();
        if (!array)
            return false;
        uint32_t rows_count = 0;
        TopNResult<V> *rows = NULL;
        CopySorted(&rows_count, &rows);
        bool ok = true;
        for (uint32_t i = 0; i < rows_count && i < n && ok; i++) {
            const TopNResult<V> &row = rows[i];
            cJSON *item = cJSON_CreateObject();
            if (!item || !cJSON_AddItemToArray(array, item)) {
                cJSON_Delete(item);
                ok = false;
                break;
            }
            ok = cJSON_AddStringToObject(item, "item", row.name.c_str()) &&
                 cJSON_AddNumberToObject(item, "count", (double)row.count) &&
                 (!with_time || cJSON_AddNumberToObject(item, "timeInUs", (double)row.processed_time));
            if (ok)
                GetTopNMetadataMetrics(item, row);
        }
        delete[] rows;
        if (ok)
            *out = cJSON_PrintUnformatted(array);
        cJSON_Delete(array);
        return *out != NULL;
    }

    // Writes the first n ranked entries as "Top <n> <title> [<row>]:" blocks to file.
    void DumpTopNToFile(FILE *file, uint32_t n, const char *title)
    {
        if (!title)
            title = "";
        // Both lock on their own, so they are asked before anything here takes the lock.
        int type = this->GetCacheType();
        uint32_t cached = this->Size();
        QELO_LOG(QELO_LOG_DEBUG, "[TOPN %s Cache] type=%d, size=%u", title, type, cached);
        if (!file)
            return;
        uint32_t rows_count = 0;
        TopNResult<V> *rows = NULL;
        CopySorted(&rows_count, &rows);
        for (uint32_t i = 0; i < rows_count && i < n; i++) {
            const TopNResult<V> &row = rows[i];
            fprintf(file, "Top %d %s [%d]:\n", (int)n, title, (int)(i + 1));
            fprintf(file, " Name                 = %s\n", row.name.c_str());
            fprintf(file, " Count                = %ju\n", (uintmax_t)row.count);
            fprintf(file, " LastScanDuration(us) = %ju\n", (uintmax_t)row.processed_time);
            DumpTopNMetadataToFile(file, row);
            QELO_LOG(QELO_LOG_DEBUG, "[TOP%d][%d] count=%ju, lastProcessedTimeInUs=%ju, %s", (int)n, (int)(i + 1),
                     (uintmax_t)row.count, (uintmax_t)row.processed_time, row.name.c_str());
        }
        delete[] rows;
    }

private:
    // Copies the entries under the lock and ranks them outside it; no rows for type 0.
    void CopySorted(uint32_t *count, TopNResult<V> **rows)
    {
        *count = 0;
        *rows = NULL;
        int type;
        {
            ScopeLock guard(&this->lock);
            type = this->cache_type;
            if (type == 0)
                return;
            this->list.CopyList(count, rows);
        }
        if (*count > 1) {
            if (type == 2)
                std::sort(*rows, *rows + *count, TopNResult<V>::CompFuncByProcessedTime);
            else
                std::sort(*rows, *rows + *count, TopNResult<V>::CompFuncByCount);
        }
    }
};

// The value of the scanned-files cache: the file, its size and how often it was opened and closed.
struct QELOTopNScannedFilesValue {
    std::string file;
    uint64_t size = 0;
    int64_t openCount = 0;
    int64_t closeCount = 0;

    // Describes the entry for DumpCache, cut to 4095 characters.
    static void Dump(const std::string &, const QELOTopNScannedFilesValue &value, std::string &out)
    {
        char text[4096];
        snprintf(text, sizeof(text), "file[%s] size[%ju] openCount[%jd] closeCount[%jd]", value.file.c_str(),
                 (uintmax_t)value.size, (intmax_t)value.openCount, (intmax_t)value.closeCount);
        out = text;
    }
};

inline std::string QELOTopNItemName(const QELOTopNScannedFilesValue &value) { return value.file; }

// The files scanned most often (type 1) or taking longest (type 2). A re-added file keeps adding up its
// open and close counts.
class QELOTopNScannedFilesCache : public QELOTopNCache<std::string, QELOTopNScannedFilesValue> {
public:
    typedef QELOTopNCache<std::string, QELOTopNScannedFilesValue> Base;

    explicit QELOTopNScannedFilesCache(uint32_t capacity = 10000, int cache_type = 0) : Base(capacity, cache_type) {}

    int AddCacheNode(const std::string &key, const QELOTopNScannedFilesValue &value, DumpFunc dump_fn = NULL,
                     ReleaseFunc release_fn = NULL, uint64_t processed_time = 0) override
    {
        ScopeLock guard(&lock);
        Node *node = FindLocked(key);
        if (!node)
            return InsertLocked(key, value, dump_fn, release_fn, processed_time);
        // Assigning the file can only fail before anything changed.
        try {
            node->value.file = value.file;
        } catch (const std::bad_alloc &) {
            return 0;
        }
        node->value.size = value.size;
        // Summed in unsigned arithmetic, so that extreme counts wrap instead of overflowing.
        node->value.openCount = (int64_t)((uint64_t)node->value.openCount + (uint64_t)value.openCount);
        node->value.closeCount = (int64_t)((uint64_t)node->value.closeCount + (uint64_t)value.closeCount);
        UpdateNodeLocked(node, dump_fn, release_fn, processed_time);
        return 1;
    }

    void DumpTopNMetadataToFile(FILE *file, const TopNResult<QELOTopNScannedFilesValue> &row) override
    {
        fprintf(file, " Size                 = %ju\n", (uintmax_t)row.value.size);
        fprintf(file, " OpenCount            = %jd\n", (intmax_t)row.value.openCount);
        fprintf(file, " CloseCount           = %jd\n", (intmax_t)row.value.closeCount);
    }

    void GetTopNMetadataMetrics(cJSON *item, const TopNResult<QELOTopNScannedFilesValue> &row) override
    {
        cJSON_AddNumberToObject(item, "size", (double)row.value.size);
        cJSON_AddNumberToObject(item, "openCount", (double)row.value.openCount);
        cJSON_AddNumberToObject(item, "closeCount", (double)row.value.closeCount);
    }
};

#endif
