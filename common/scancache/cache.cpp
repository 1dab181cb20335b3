/*
 * Keeps four scan-result caches in a static array, each holding its entries in two red-black trees
 * over the same nodes: one ordered by key for lookups, one by (H, seq) for eviction. scancache_get
 * and scancache_add resolve the VM configuration and policy, hash the file's identity into a
 * SHA-256 key outside any lock, then run get_ or add_ under that cache's mutex. Eviction is
 * greedy-dual: a stored entry gets H = L + cost, and each eviction for room raises L to the
 * victim's H, so entries that are neither costly nor recently hit sink to the bottom. Statistics
 * go through an optional bound block, written only under the mutex.
 */
#include "cache.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include <openssl/evp.h>

#include "config.h"
#include "policy.h"
#include "qelo_log.h"
#include "qelo_util.h"

#define CACHE_LOG(level, fmt, ...) QELO_LOG_AT(level, "scancache/cache", __LINE__, __func__, fmt, ##__VA_ARGS__)
// Every line of a store names the store's inner step, whichever function writes it.
#define ADD_LOG(level, fmt, ...) QELO_LOG_AT(level, "scancache/cache", __LINE__, "scancache_add_", fmt, ##__VA_ARGS__)

int cachenode_cmpH(const cachenode *a, const cachenode *b)
{
    // Example: a->H = 1 after wrapping, b->H = 0xFFFFFFFF; the difference is 2 as uint32_t, so d =
    // 2 and a still sorts after b.
    int32_t d = (int32_t)(a->H - b->H);
    if (d == 0)
        d = (int32_t)(a->seq - b->seq);
    return d < 0 ? -1 : d > 0 ? 1 : 0;
}

int cachenode_cmp_hash(const cachenode *a, const cachenode *b)
{
    return memcmp(a->key, b->key, SCANCACHE_KEY_LEN);
}

// Both trees link the same nodes through separate fields (hlink, klink), so one node sits in both
// indexes at once.
RB_GENERATE_INTERNAL(scancache_hindex, cachenode, hlink, cachenode_cmpH, __attribute__((unused)) static)
RB_GENERATE_INTERNAL(scancache_kindex, cachenode, klink, cachenode_cmp_hash, __attribute__((unused)) static)

namespace {

// One cache per type, alive from library load to process exit.
ScanCache caches[SCANCACHE_TYPE_COUNT];

uint32_t NowSeconds()
{
    // Truncated to 32 bits; entry expiry is compared in these seconds.
    return (uint32_t)QELOTimeNsToSec(QELOTimeGetTimeStampNS());
}

// The cache that serves a type: type 1 works on cache 0; NULL outside 0..3.
ScanCache *CacheFor(scancache_type_t type, int *index = NULL)
{
    // Compared unsigned, so a negative type is refused too.
    if ((unsigned)type >= SCANCACHE_TYPE_COUNT)
        return NULL;
    // index reports the cache actually used, for the store's log line.
    int i = type == 1 ? 0 : type;
    if (index)
        *index = i;
    return &caches[i];
}

// "ab cd ..." : lower-case pairs, each followed by a blank.
std::string Hex(const void *data, size_t len)
{
    // Used only to build debug log text.
    static const char digits[] = "0123456789abcdef";
    const unsigned char *p = static_cast<const unsigned char *>(data);
    std::string out;
    out.reserve(len * 3);
    for (size_t i = 0; i < len; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
        out += ' ';
    }
    return out;
}

// Little-endian, low byte first, so the key does not depend on the host's byte order: v = 0x0102,
// bytes = 4 gives 02 01 00 00.
void PutLE(unsigned char *out, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out[i] = (unsigned char)(v >> (8 * i));
}

// The entry key: SHA-256 over the file name, the policy id, ctime, mtime, size, the caller's extra bytes,
// the configuration's digest and, when the policy asks for it, the usn. False when no key can be made.
bool hashkey(const char *filename, const scancache_policy_s *policy, const qelo_file_attr_basic *attr,
             const void *extra, uint32_t extra_size, const scancache_vmconfig_s *config, unsigned char *key)
{
    // A NULL extra with size 0 is fine; a size without data cannot be hashed.
    if (extra_size > 0 && !extra)
        return false;
    // Without a policy the policy id hashes as 0 and the usn is left out.
    const bool use_usn = policy && policy->use_usn;
    // Layout: policy id at 0 (4 bytes), ctime at 4, mtime at 12, size at 20 (8 bytes each), 28
    // bytes in all.
    unsigned char ids[4 + 8 + 8 + 8];
    PutLE(ids, policy ? policy->policy : 0, 4);
    PutLE(ids + 4, attr->ctime, 8);
    PutLE(ids + 12, attr->mtime, 8);
    PutLE(ids + 20, attr->size, 8);
    unsigned char usn[8];
    PutLE(usn, attr->usn, 8);

    // The hex strings are built only when debug logging is on.
    if (QELO_LOG_ENABLED(QELO_LOG_DEBUG)) {
        std::string digest = config ? Hex(config->digest, SCANCACHE_DIGEST_LEN) : std::string();
        std::string extra_hex = extra_size ? Hex(extra, extra_size) : std::string();
        CACHE_LOG(QELO_LOG_DEBUG,
                  "hashing key policy_id=%d use_usn=%d ctime=%lu mtime=%lu size=%lu usn=%d digest=%s extra=%s",
                  policy ? (int)policy->policy : 0, use_usn ? 1 : 0, (unsigned long)attr->ctime,
                  (unsigned long)attr->mtime, (unsigned long)attr->size, use_usn ? (int)attr->usn : 0,
                  digest.c_str(), extra_hex.c_str());
    }

    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (!ctx)
        return false;
    unsigned int len = 0;
    // The chain stops at the first failing step. The order of the fields fixes every key: changing
    // it makes all stored entries unreachable. filename must not be NULL (strlen); both public
    // callers check it first.
    bool ok = EVP_DigestInit_ex(ctx, EVP_sha256(), NULL) == 1 &&
              EVP_DigestUpdate(ctx, filename, strlen(filename)) == 1 &&
              EVP_DigestUpdate(ctx, ids, sizeof ids) == 1 &&
              (extra_size == 0 || EVP_DigestUpdate(ctx, extra, extra_size) == 1) &&
              (!config || EVP_DigestUpdate(ctx, config->digest, SCANCACHE_DIGEST_LEN) == 1) &&
              (!use_usn || EVP_DigestUpdate(ctx, usn, sizeof usn) == 1) &&
              EVP_DigestFinal_ex(ctx, key, &len) == 1 && len == SCANCACHE_KEY_LEN;
    // Freed on every path once created.
    EVP_MD_CTX_free(ctx);
    if (ok && QELO_LOG_ENABLED(QELO_LOG_DEBUG))
        CACHE_LOG(QELO_LOG_DEBUG, "hashkey -> %s", Hex(key, SCANCACHE_KEY_LEN).c_str());
    return ok;
}

}  // namespace

// Runs during static initialisation for each of the four caches; capacity stays 100000 until
// scancache_cfg resizes it.
ScanCache::ScanCache() : L(0), N(0), max(SCANCACHE_DEFAULT_CAPACITY), seq(0), stats(NULL)
{
    RB_INIT(&hindex);
    RB_INIT(&kindex);
    pthread_mutex_init(&mutex, NULL);
}

ScanCache::~ScanCache()
{
    // Runs at process exit, possibly while a thread that the exit did not wait for still uses the cache:
    // the entries and the mutex are left as they are (still reachable, so no leak is reported).
}

void ScanCache::bindstats(scancache_stats *block)
{
    pthread_mutex_lock(&mutex);
    stats = block;
    // max is written at once, so the block shows the capacity before any resize.
    if (stats)
        stats->max = max;
    pthread_mutex_unlock(&mutex);
}

void ScanCache::burn(cachenode *node)
{
    // Touches no index: the node must already be out of both trees.
    free(node->blob);
    free(node);
}

cachenode *ScanCache::lowest()
{
    return RB_MIN(scancache_hindex, &hindex);
}

void ScanCache::drop(cachenode *node)
{
    RB_REMOVE(scancache_hindex, &hindex, node);
    RB_REMOVE(scancache_kindex, &kindex, node);
    burn(node);
}

cachenode *ScanCache::get_(const unsigned char *key)
{
    // Every lookup counts as a query, so query equals hit + miss + expire.
    if (stats)
        stats->query++;
    // Only key is set; cachenode_cmp_hash reads nothing else.
    cachenode probe;
    memcpy(probe.key, key, SCANCACHE_KEY_LEN);
    cachenode *node = RB_FIND(scancache_kindex, &kindex, &probe);
    if (!node) {
        CACHE_LOG(QELO_LOG_DEBUG, "not found in cache");
        if (stats)
            stats->miss++;
        return NULL;
    }
    uint32_t now = NowSeconds();
    // Strict: an entry still answers during its expire second. An expired entry counts under
    // expire, not miss.
    if (now > node->expire) {
        CACHE_LOG(QELO_LOG_DEBUG, "remove expired entry from cache");
        drop(node);
        N--;
        if (stats)
            stats->expire++;
        return NULL;
    }
    uint32_t c = node->cost;
    // Caps the refreshed priority by the lifetime left: cost 5000 ms with expire - now = 2 s gives
    // remaining 2000, so H = L + 2000.
    uint32_t remaining = (node->expire - now) * 1000u;
    if (remaining < c) {
        c = remaining;
        CACHE_LOG(QELO_LOG_DEBUG, "truncate cost to remaining expiry %d ms", (int)c);
    }
    CACHE_LOG(QELO_LOG_DEBUG, "refresh entry H -> L(%d) + cost %d = %d", (int)L, (int)c, (int)(L + c));
    // The node must leave the tree before H and seq change, since its position depends on them; it
    // is then reinserted.
    RB_REMOVE(scancache_hindex, &hindex, node);
    node->seq = seq++;
    node->H = L + c;
    if (RB_INSERT(scancache_hindex, &hindex, node)) {
        // Only reachable after 2^32 sequence numbers: the entry cannot be ordered, so it goes.
        RB_REMOVE(scancache_kindex, &kindex, node);
        burn(node);
        N--;
        if (stats)
            stats->miss++;
        return NULL;
    }
    if (stats)
        stats->hit++;
    return node;
}

void ScanCache::add_(cachenode *node, uint32_t cost)
{
    node->cost = cost;
    node->seq = seq++;
    if (stats)
        stats->add++;
    // Eviction happens before the key check, so a store that ends as a collision may still have
    // evicted one entry.
    if (N >= max) {
        cachenode *victim = lowest();
        if (!victim) {
            burn(node);
            return;
        }
        // Example: victim H = 700 makes L = 700; a new entry with cost 300 then gets H = 1000.
        L = victim->H;
        uint32_t victim_seq = victim->seq;
        drop(victim);
        N--;
        ADD_LOG(QELO_LOG_DEBUG, "evict entry seq=%d N->%d L->%d", (int)victim_seq, (int)N, (int)L);
        if (stats)
            stats->evict++;
    }
    node->H = L + cost;
    // Fails only when (H, seq) equals an existing entry's, which takes sequence numbers wrapping
    // around.
    if (RB_INSERT(scancache_hindex, &hindex, node)) {
        if (stats)
            stats->collision++;
        burn(node);
        return;
    }
    if (RB_INSERT(scancache_kindex, &kindex, node)) {
        // A store never replaces a live entry: the first result stays.
        RB_REMOVE(scancache_hindex, &hindex, node);
        burn(node);
        if (stats)
            stats->collision++;
        return;
    }
    // size is updated only when the node was really kept.
    N++;
    if (stats)
        stats->size = N;
    ADD_LOG(QELO_LOG_DEBUG, "added entry seq=%d cost=%d expire=%d(%ld) H=%d N->%d, L=%d", (int)node->seq,
            (int)node->cost, (int)node->expire, (long)node->expire - (long)NowSeconds(), (int)node->H, (int)N,
            (int)L);
}

void ScanCache::resize(uint32_t count)
{
    // Shrinking drops the lowest entries without moving L and without counting them as evictions.
    uint32_t capacity = count ? count : SCANCACHE_DEFAULT_CAPACITY;
    pthread_mutex_lock(&mutex);
    while (N > capacity) {
        cachenode *node = lowest();
        if (!node)
            break;
        drop(node);
        N--;
    }
    max = capacity;
    if (stats) {
        stats->max = max;
        stats->size = N;
    }
    pthread_mutex_unlock(&mutex);
}

void ScanCache::flush()
{
    pthread_mutex_lock(&mutex);
    // L and seq keep their values; only the entries go.
    while (cachenode *node = lowest())
        drop(node);
    N = 0;
    if (stats)
        stats->size = N;
    pthread_mutex_unlock(&mutex);
}

ScanCache *scancache_instance(scancache_type_t index)
{
    // Compared unsigned, so a negative type never indexes outside the four caches.
    if ((unsigned)index >= SCANCACHE_TYPE_COUNT)
        return NULL;
    return &caches[index];
}

int scancache_get_(scancache_vmconfig_s *config, scancache_policy_s *policy, ScanCache *cache, const char *uuid,
                   scancache_type_t type, const char *filename, const qelo_file_attr_basic *attr,
                   const void *extra, uint32_t extra_size, void **blob, uint32_t *blob_size)
{
    (void)uuid;
    (void)type;
    // Hashing happens before the mutex is taken, keeping the locked section short.
    unsigned char key[SCANCACHE_KEY_LEN];
    if (!hashkey(filename, policy, attr, extra, extra_size, config, key))
        return 0;

    // The copy is taken under the mutex: once it is released, another thread may free the stored blob.
    void *copy = NULL;
    uint32_t size = 0;
    bool copy_failed = false;
    // The lock is needed even for a lookup: get_ refreshes or drops entries.
    pthread_mutex_lock(&cache->mutex);
    cachenode *node = cache->get_(key);
    const bool found = node != NULL;
    if (node && policy) {
        size = node->blob_size;
        if (blob) {
            // At least one byte, so a hit on an empty blob still hands out a pointer the caller
            // can free.
            copy = malloc(size ? size : 1);
            if (!copy)
                copy_failed = true;
            else if (size)
                memcpy(copy, node->blob, size);
        }
    }
    pthread_mutex_unlock(&cache->mutex);

    // The policy match runs after unlocking; a found entry excluded by the policy has already been
    // refreshed and counted as a hit, and its copy is freed.
    if (found && policy && scancache_policy_match(policy, filename)) {
        if (copy_failed) {
            CACHE_LOG(QELO_LOG_ERR, "scancache fn=%s copy of %u-byte result failed", filename, (unsigned)size);
            return 0;
        }
        if (blob)
            *blob = copy;
        if (blob_size)
            *blob_size = size;
        CACHE_LOG(QELO_LOG_DEBUG, "scancache fn=%s hit in cache", filename);
        return 1;
    }
    free(copy);
    if (found)
        CACHE_LOG(QELO_LOG_INFO, "fn=%s scancache hit but excluded by policy", filename);
    else
        CACHE_LOG(QELO_LOG_DEBUG, "scancache fn=%s not in cache", filename);
    return 0;
}

extern "C" int scancache_get(const char *uuid, scancache_type_t type, const char *filename,
                             const qelo_file_attr_basic *attr, const void *extra, uint32_t extra_size, void **blob,
                             uint32_t *blob_size)
{
    // Cleared before any check, so every 0 return leaves *blob NULL.
    if (blob)
        *blob = NULL;
    if (blob_size)
        *blob_size = 0;
    CACHE_LOG(QELO_LOG_INFO, "scancache_get uuid=%s type=%d fn=%s", uuid ? uuid : "", (int)type,
              filename ? filename : "");
    ScanCache *cache = CacheFor(type);
    if (!cache)
        return 0;
    if (!uuid || !filename || !attr) {
        CACHE_LOG(QELO_LOG_ERR, "scancache_get without uuid, file name or attributes");
        return 0;
    }
    // Without a configuration the lookup still runs with no digest and no policy; any entry found
    // is then reported as excluded.
    scancache_vmconfig_s *config = scancache_vm_cfg_get(uuid, type);
    scancache_policy_s *policy = NULL;
    if (config) {
        CACHE_LOG(QELO_LOG_DEBUG, "scancache_get get config policy->%d", (int)config->policy);
        policy = scancache_policy_get(config->tenant, config->policy);
    }
    int result = scancache_get_(config, policy, cache, uuid, type, filename, attr, extra, extra_size, blob,
                                blob_size);
    // Each get above is matched by its put, found or not.
    scancache_policy_put(policy);
    scancache_vm_cfg_put(config);
    CACHE_LOG(QELO_LOG_DEBUG, "scancache fn=%s cache status -> %d", filename, result);
    return result;
}

extern "C" void scancache_add(const char *uuid, scancache_type_t type, const char *filename, uint32_t cost,
                              const qelo_file_attr_basic *attr, const void *extra, uint32_t extra_size, void *blob,
                              uint32_t blob_size)
{
    // Every early exit below frees blob: the cache owns it from the call on.
    int index = 0;
    ScanCache *cache = CacheFor(type, &index);
    if (!cache) {
        free(blob);
        return;
    }
    if (!uuid || !filename || !attr) {
        ADD_LOG(QELO_LOG_ERR, "scancache_add without uuid, file name or attributes");
        free(blob);
        return;
    }
    scancache_vmconfig_s *config = scancache_vm_cfg_get(uuid, type);
    scancache_policy_s *policy = config ? scancache_policy_get(config->tenant, config->policy) : NULL;
    // Unlike a lookup, a store needs both configuration and policy.
    if (!config || !policy) {
        free(blob);
        scancache_policy_put(policy);
        scancache_vm_cfg_put(config);
        return;
    }
    cachenode *node = NULL;
    if (!scancache_policy_match(policy, filename)) {
        ADD_LOG(QELO_LOG_INFO, "scancache policy match(%s) -> false not adding", filename);
        free(blob);
    } else if (!(node = static_cast<cachenode *>(calloc(1, sizeof *node)))) {
        ADD_LOG(QELO_LOG_ERR, "alloc node failed");
        free(blob);
    } else {
        // expiry is in seconds; the entry lives until NowSeconds() passes this value.
        node->expire = NowSeconds() + policy->expiry;
        node->blob = blob;
        node->blob_size = blob_size;
        if (!hashkey(filename, policy, attr, extra, extra_size, config, node->key)) {
            ADD_LOG(QELO_LOG_ERR, "hash node failed");
            // burn frees the blob too, since node->blob is already set.
            ScanCache::burn(node);
        } else {
            pthread_mutex_lock(&cache->mutex);
            cache->add_(node, cost);
            pthread_mutex_unlock(&cache->mutex);
            ADD_LOG(QELO_LOG_INFO,
                    "added uuid=%s fn=%s to cache=%d policy=%d cost=%d file-size=%u extra-sz=%d blob %p #%d", uuid,
                    filename, index, (int)policy->policy, (int)cost, (unsigned)attr->size, (int)extra_size, blob,
                    (int)blob_size);
        }
    }
    scancache_policy_put(policy);
    scancache_vm_cfg_put(config);
}

extern "C" void scancache_cfg(const scancache_config_s *config)
{
    if (!config)
        return;
    CACHE_LOG(QELO_LOG_NOTICE, "resizing caches to im=%d am=%d am-rt=%d", (int)config->im, (int)config->am,
              (int)config->am_rt);
    // Cache 1 is never resized; each resize takes only its own mutex, so the three are not changed
    // as one step.
    caches[3].resize(config->im);
    caches[0].resize(config->am);
    caches[2].resize(config->am_rt);
}

extern "C" void scancache_flush(scancache_type_t type)
{
    ScanCache *cache = CacheFor(type);
    if (cache)
        cache->flush();
}

extern "C" void scancache_flush_all(void)
{
    // Type 1 flushes cache 0 a second time; cache 1 itself is never flushed.
    for (scancache_type_t type = 0; type < SCANCACHE_TYPE_COUNT; ++type)
        scancache_flush(type);
}

extern "C" void scancache_cfgstats(scancache_type_t type, scancache_stats *block)
{
    // scancache_instance has no type-1 redirection, so this binds cache 1's own block.
    ScanCache *cache = scancache_instance(type);
    if (cache)
        cache->bindstats(block);
}

extern "C" void scancache_unbindstats(const void *base, size_t len)
{
    const char *lo = static_cast<const char *>(base);
    for (int i = 0; i < SCANCACHE_TYPE_COUNT; ++i) {
        ScanCache &cache = caches[i];
        // Holding the mutex guarantees no counter write is in progress through the pointer while
        // it is cleared.
        pthread_mutex_lock(&cache.mutex);
        const char *p = reinterpret_cast<const char *>(cache.stats);
        if (p && p >= lo && p < lo + len)
            cache.stats = NULL;
        pthread_mutex_unlock(&cache.mutex);
    }
}

extern "C" scancache_time_s scancache_stamp(void)
{
    uint64_t us = QELOTimeNsToUs(QELOTimeGetTimeStampNS());
    scancache_time_s t;
    // Seconds since the epoch, cut to 32 bits.
    t.seconds = (uint32_t)(us / 1000000u);
    t.microseconds = (uint32_t)(us % 1000000u);
    return t;
}

extern "C" uint32_t scancache_cost(const scancache_time_s *start, scancache_time_s *end)
{
    if (!start || !end)
        return 0;
    // Example: start 10 s 900000 us, end 12 s 100000 us: ms = 2000; 100000 < 900000, so end
    // becomes 12 s 1100000 us and ms 1000; result 1000 + 200 = 1200.
    uint32_t ms = (end->seconds - start->seconds) * 1000u;
    if (end->microseconds < start->microseconds) {
        end->microseconds += 1000000u;
        ms -= 1000u;
    }
    return ms + (end->microseconds - start->microseconds) / 1000u;
}
