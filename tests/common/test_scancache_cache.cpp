// The scan-result caches through their exported functions, with the library clock replaced so that expiry
// is a matter of moving time. Statistics are read from blocks bound the way the state file binds them.
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "install_root.h"
#include "qelo_log.h"
#include "qelo_prefix.h"
#include "qelo_states.h"
#include "qelo_util.h"
#include "scancache/cache.h"
#include "scancache/config.h"
#include "scancache/policy.h"
#include "test_support.h"

namespace {

// Paths come from a private installation root, fixed before the first path use.
const std::string &g_root = qtest::ProcessInstallRoot();

// Fixed start of the fake clock in seconds. Expiry times in the tests are written as kStart + n.
const uint64_t kStart = 1700000000ull;  // seconds
// The time FakeClock reports, in nanoseconds. It is atomic because the concurrency test's threads
// read it while the test thread may set it.
std::atomic<uint64_t> g_now_ns{kStart * 1000000000ull};

uint64_t FakeClock()
{
    return g_now_ns.load();
}

// Moves the fake clock to the whole second s.
void SetSeconds(uint64_t s)
{
    g_now_ns = s * 1000000000ull;
}

// malloc'd copy of text for scancache_add, which takes over the block. An empty text still gets
// one byte, so malloc is never asked for 0.
void *Blob(const std::string &text)
{
    void *p = malloc(text.size() ? text.size() : 1);
    memcpy(p, text.data(), text.size());
    return p;
}

// Lower-case hex with a space after each byte, matching the cache's log lines. For example, bytes
// 01 00 02 give "01 00 02 ".
std::string Hex(const std::string &bytes)
{
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += d[c >> 4];
        out += d[c & 15];
        out += ' ';
    }
    return out;
}

// The n-byte little-endian form of v. For example, LE(1, 4) is the bytes 01 00 00 00.
std::string LE(uint64_t v, int n)
{
    std::string s(n, '\0');
    for (int i = 0; i < n; ++i)
        s[i] = (char)(v >> (8 * i));
    return s;
}

// Raw 32-byte SHA-256 of bytes via EVP_Digest, used to rebuild keys and configuration digests by
// hand.
std::string Sha256(const std::string &bytes)
{
    unsigned char out[32];
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_sha256(), NULL), 1);
    return std::string(reinterpret_cast<char *>(out), len);
}

struct Entry {
    uint32_t H, seq, cost, expire;
};

// In-order walk of the eviction tree through hlink. Entries come out lowest priority first, so in
// the first test entries[0] has H 30 and entries[1] has H 50.
void Walk(const cachenode *n, std::vector<Entry> &out)
{
    if (!n)
        return;
    Walk(n->hlink.rbe_left, out);
    out.push_back(Entry{n->H, n->seq, n->cost, n->expire});
    Walk(n->hlink.rbe_right, out);
}

// Counts the nodes of the key tree through klink. It is compared with N and the eviction walk to
// show that both indexes hold the same entries.
size_t CountKeys(const cachenode *n)
{
    return n ? 1 + CountKeys(n->klink.rbe_left) + CountKeys(n->klink.rbe_right) : 0;
}

// The eviction index in order, read under the cache's mutex.
std::vector<Entry> Entries(int index)
{
    ScanCache *c = scancache_instance(index);
    std::vector<Entry> out;
    pthread_mutex_lock(&c->mutex);
    Walk(c->hindex.rbh_root, out);
    pthread_mutex_unlock(&c->mutex);
    return out;
}

class Cache : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The log mask is raised to 0xff so debug lines reach the capture. SetUp saves the old
        // mask and TearDown restores it.
        saved_mask_ = qelo_log_mask;
        qelo_log_mask = 0xff;
        SetSeconds(kStart);
        // Installs the fake clock and keeps the previous one to put back in TearDown.
        saved_clock_ = QELOTimeSetClock(&FakeClock);
        internal_scancache_policy_reset_for_test();
        log_.reset(new qtest::LogCapture);
        scancache_flush_all();
        scancache_config_s defaults = {0, 0, 0};
        // Zero for each size means the default, which the tests read back as max 100000.
        scancache_cfg(&defaults);
        // Every test starts from fresh priorities, as a new process would.
        for (int i = 0; i < SCANCACHE_TYPE_COUNT; ++i) {
            ScanCache *c = scancache_instance(i);
            pthread_mutex_lock(&c->mutex);
            c->L = 0;
            c->seq = 0;
            pthread_mutex_unlock(&c->mutex);
            // Each stats block is zeroed and then bound to its cache, so the counters in block_
            // move as the cache works.
            memset(&block_[i], 0, sizeof block_[i]);
            scancache_cfgstats(i, &block_[i]);
        }
        // A VM id unique to each test, configured for type 0. Policy 1 gets an expiry of 3600 s
        // and has no name patterns.
        uuid_ = std::string("vm-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        scancache_vm_cfg_set(uuid_.c_str(), 0, 1, 1, "cfg");
        scancache_policy_set(1, 1, 3600, 0, NULL, NULL);
    }
    void TearDown() override
    {
        scancache_flush_all();
        scancache_config_s defaults = {0, 0, 0};
        scancache_cfg(&defaults);
        for (int i = 0; i < SCANCACHE_TYPE_COUNT; ++i)
            scancache_cfgstats(i, NULL);
        internal_scancache_policy_reset_for_test();
        QELOTimeSetClock(saved_clock_);
        qelo_log_mask = saved_mask_;
        log_.reset();
    }

    // Every line of the test so far, emptied first.
    qtest::LogCapture &Capture()
    {
        log_->Clear();
        return *log_;
    }

    void Add(const std::string &name, uint32_t cost, const std::string &blob, int type = 0,
             qelo_file_attr_basic attr = {1, 2, 3, 4}, const std::string &extra = "")
    {
        scancache_add(uuid_.c_str(), type, name.c_str(), cost, &attr, extra.data(), (uint32_t)extra.size(),
                      Blob(blob), (uint32_t)blob.size());
    }
    // The blob found, or "<miss>".
    std::string Get(const std::string &name, int type = 0, qelo_file_attr_basic attr = {1, 2, 3, 4},
                    const std::string &extra = "", const std::string &uuid = "")
    {
        // blob starts pointing at itself and size at 12345, so a miss that left the outputs
        // untouched fails the null and 0 checks.
        void *blob = (void *)&blob;  // must be cleared
        uint32_t size = 12345;
        int r = scancache_get((uuid.empty() ? uuid_ : uuid).c_str(), type, name.c_str(), &attr, extra.data(),
                              (uint32_t)extra.size(), &blob, &size);
        if (!r) {
            EXPECT_EQ(blob, nullptr);
            EXPECT_EQ(size, 0u);
            return "<miss>";
        }
        EXPECT_NE(blob, nullptr);
        // The blob is copied out and then freed: a hit hands the caller a block of its own.
        std::string out(static_cast<char *>(blob), size);
        free(blob);
        return out;
    }

    scancache_stats block_[SCANCACHE_TYPE_COUNT];
    std::string uuid_;
    int saved_mask_ = 0;
    QELOClockFn saved_clock_ = NULL;
    std::unique_ptr<qtest::LogCapture> log_;  // keeps every test's lines off the console
};

TEST_F(Cache, GreedyDualEvictsTheCheapestAtCapacity)
{
    // The second field sizes cache 0. The resize test's log names the three fields im, am and
    // am-rt.
    scancache_config_s cfg = {0, 2, 0};
    scancache_cfg(&cfg);
    qtest::LogCapture &cap = Capture();
    // With L at 0, H equals cost: 10, then 50. The third store finds the cache full, evicts H 10,
    // sets L to 10 and stores /f20 with H = 10 + 20 = 30.
    Add("/f10", 10, "ten");
    Add("/f50", 50, "fifty");
    Add("/f20", 20, "twenty");

    auto evict = cap.Matching("evict entry");
    ASSERT_EQ(evict.size(), 1u);
    EXPECT_EQ(evict[0].rfind("[zq_am/7] | evict entry seq=0 N->1 L->10 | scancache/cache:", 0), 0u) << evict[0];
    EXPECT_NE(evict[0].find(":scancache_add_"), std::string::npos) << evict[0];
    EXPECT_TRUE(cap.Contains("added entry seq=2 cost=20 expire=" + std::to_string(kStart + 3600) +
                             "(3600) H=30 N->2, L=10"));
    EXPECT_EQ(scancache_instance(0)->L, 10u);
    auto entries = Entries(0);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].H, 30u);
    EXPECT_EQ(entries[1].H, 50u);

    const scancache_stats &s = block_[0];
    EXPECT_EQ(s.max, 2u);
    EXPECT_EQ(s.size, 2u);
    EXPECT_EQ(s.add, 3u);
    EXPECT_EQ(s.evict, 1u);
    EXPECT_EQ(s.collision, 0u);

    // Three queries: one miss for the evicted entry and two hits.
    EXPECT_EQ(Get("/f10"), "<miss>");
    EXPECT_EQ(Get("/f50"), "fifty");
    EXPECT_EQ(Get("/f20"), "twenty");
    EXPECT_EQ(s.query, 3u);
    EXPECT_EQ(s.hit, 2u);
    EXPECT_EQ(s.miss, 1u);
}

TEST_F(Cache, ExpensiveEntryOutlivesACheapStreamUntilInflationCatchesUp)
{
    // A recency rule would drop the expensive entry at the first cheap store; greedy-dual keeps it while
    // the inflation value climbs towards its priority.
    scancache_config_s cfg = {0, 2, 0};
    scancache_cfg(&cfg);
    Add("/costly", 100, "costly");
    for (int i = 0; i < 90; ++i)
        Add("/cheap" + std::to_string(i), 1, "c");
    // The first cheap store fits; each later one evicts the previous cheap entry, whose H is L +
    // 1, raising L by 1. After 89 evictions L is 89.
    EXPECT_EQ(scancache_instance(0)->L, 89u);
    EXPECT_EQ(Get("/costly"), "costly");  // refreshed: H = 89 + 100
    for (int i = 90; i < 180; ++i)
        Add("/cheap" + std::to_string(i), 1, "c");
    // Another 90 evictions bring L to 179, still below /costly's H of 189, so it hits again and is
    // refreshed to 179 + 100 = 279.
    EXPECT_EQ(Get("/costly"), "costly");
    for (int i = 180; i < 300; ++i)
        Add("/cheap" + std::to_string(i), 1, "c");
    // L reaches 279 after 100 of these 120 stores, so /costly is evicted before the lookup.
    EXPECT_EQ(Get("/costly"), "<miss>");
    EXPECT_GT(scancache_instance(0)->L, 189u);
    // 89 + 90 + 120 evictions.
    EXPECT_EQ(block_[0].evict, 299u);
}

TEST_F(Cache, PrioritiesKeepTheirOrderWhenTheyWrapAround)
{
    // A long-lived process: inflation has climbed near the top of 32 bits, so the next priority wraps.
    scancache_config_s cfg = {0, 2, 0};
    scancache_cfg(&cfg);
    ScanCache *c = scancache_instance(0);
    pthread_mutex_lock(&c->mutex);
    c->L = 0xfffffff0u;
    c->seq = 0xfffffffeu;
    pthread_mutex_unlock(&c->mutex);
    Add("/old", 0, "old");     // H 0xfffffff0, seq 0xfffffffe
    Add("/newer", 0x100, "n"); // H 0xf0 (wrapped): younger, so higher; seq 0xffffffff
    Add("/third", 0x50, "t");  // seq 0 (wrapped): evicts the entry with the lowest priority, "/old"
    EXPECT_EQ(Get("/old"), "<miss>");
    EXPECT_EQ(Get("/newer"), "n");
    EXPECT_EQ(Get("/third"), "t");
    // The one eviction removed /old with H 0xfffffff0, so L is set to the value it already had.
    EXPECT_EQ(c->L, 0xfffffff0u);
}

TEST_F(Cache, HitTruncatesCostToRemainingLifeAndTakesNewSeq)
{
    // Policy 1 now expires entries after 10 s.
    scancache_policy_set(1, 1, 10, 0, NULL, NULL);
    Add("/big", 5000, "big");
    Add("/other", 1, "o");
    SetSeconds(kStart + 8);  // 2 s left
    qtest::LogCapture &cap = Capture();
    // The cost in ms is capped by the remaining life: 5000 ms is more than 2000 ms, so H becomes L
    // 0 + 2000.
    EXPECT_EQ(Get("/big"), "big");
    EXPECT_TRUE(cap.Contains("[zq_am/7] | truncate cost to remaining expiry 2000 ms | scancache/cache:"));
    EXPECT_TRUE(cap.Contains("[zq_am/7] | refresh entry H -> L(0) + cost 2000 = 2000 | scancache/cache:"));
    auto entries = Entries(0);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].H, 2000u);
    EXPECT_EQ(entries[1].seq, 2u);      // after the two stores' seq 0 and 1
    EXPECT_EQ(entries[1].cost, 5000u);  // what the store said stays
    // The refresh used seq 2 and advanced the counter to 3.
    EXPECT_EQ(scancache_instance(0)->seq, 3u);

    // With more life left than cost, the whole cost counts.
    SetSeconds(kStart + 1);
    cap.Clear();
    EXPECT_EQ(Get("/big"), "big");
    EXPECT_FALSE(cap.Contains("truncate cost"));
    EXPECT_TRUE(cap.Contains("refresh entry H -> L(0) + cost 5000 = 5000"));
}

TEST_F(Cache, EntryLivesThroughItsExpirySecondThenGoesAsExpired)
{
    scancache_policy_set(1, 1, 10, 0, NULL, NULL);
    Add("/e", 7, "e");
    SetSeconds(kStart + 10);
    // At exactly kStart + 10 the entry still hits, so its expiry second is included in its life.
    EXPECT_EQ(Get("/e"), "e");
    SetSeconds(kStart + 11);
    qtest::LogCapture &cap = Capture();
    // One second later the lookup drops the entry and counts an expire, not a miss.
    EXPECT_EQ(Get("/e"), "<miss>");
    EXPECT_TRUE(cap.Contains("[zq_am/7] | remove expired entry from cache | scancache/cache:"));
    const scancache_stats &s = block_[0];
    EXPECT_EQ(s.query, 2u);
    EXPECT_EQ(s.hit, 1u);
    EXPECT_EQ(s.expire, 1u);
    EXPECT_EQ(s.miss, 0u);
    EXPECT_EQ(s.size, 1u);  // written only by insertions, resizes and flushes
    // N falls to 0 while the stats size stays at 1.
    EXPECT_EQ(scancache_instance(0)->N, 0u);

    // The entry is gone, so this lookup is counted as a plain miss.
    EXPECT_EQ(Get("/e"), "<miss>");
    EXPECT_TRUE(cap.Contains("[zq_am/7] | not found in cache | scancache/cache:"));
    EXPECT_EQ(s.miss, 1u);
    EXPECT_EQ(s.expire, 1u);
}

TEST_F(Cache, RepeatedStoreCountsACollisionAndKeepsTheFirstBlob)
{
    Add("/same", 10, "first");
    Add("/same", 99, "second");
    const scancache_stats &s = block_[0];
    EXPECT_EQ(s.add, 2u);
    // The second store of the same key counts a collision. The entry keeps blob "first" and cost
    // 10.
    EXPECT_EQ(s.collision, 1u);
    EXPECT_EQ(s.size, 1u);
    EXPECT_EQ(Get("/same"), "first");
    EXPECT_EQ(Get("/same"), "first");
    auto entries = Entries(0);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].cost, 10u);
}

TEST_F(Cache, AddLinesNameTheStoreAndItsBlob)
{
    qtest::LogCapture &cap = Capture();
    qelo_file_attr_basic attr = {1, 2, 777, 4};
    Add("/log/me", 42, "abc", 0, attr, "xy");
    auto added = cap.Matching("added uuid=");
    ASSERT_EQ(added.size(), 1u);
    // file-size is attr's third field (777) and extra-sz the length of "xy". The " #3" checked
    // next matches the 3-byte blob.
    const std::string head = "[zq_am/6] | added uuid=" + uuid_ + " fn=/log/me to cache=0 policy=1 cost=42 file-size=777 "
                             "extra-sz=2 blob 0x";
    EXPECT_EQ(added[0].rfind(head, 0), 0u) << added[0];
    EXPECT_NE(added[0].find(" #3 | scancache/cache:"), std::string::npos) << added[0];
    EXPECT_NE(added[0].find(":scancache_add_"), std::string::npos) << added[0];
}

TEST_F(Cache, KeyIsTheDigestOfTheDocumentedBytes)
{
    // Fourth argument 1 turns on use_usn, so the usn becomes part of the key.
    scancache_policy_set(1, 1, 3600, 1, NULL, NULL);
    qelo_file_attr_basic attr = {0x1122334455667788ull, 2, 3, 9};
    qtest::LogCapture &cap = Capture();
    Add("/k", 1, "k", 0, attr, std::string("\x01\x00\x02", 3));
    // The configuration digest: two 4-byte little-endian values, both 1 here, followed by the id
    // text.
    const std::string cfg_digest = Sha256(LE(1, 4) + LE(1, 4) + "cfg");
    // The key: name, a 4-byte 1, ctime, mtime and size as 8 bytes each, the extra bytes, the
    // configuration digest, then the usn.
    const std::string key = Sha256(std::string("/k") + LE(1, 4) + LE(attr.ctime, 8) + LE(2, 8) + LE(3, 8) +
                                   std::string("\x01\x00\x02", 3) + cfg_digest + LE(9, 8));
    // 1234605616436508552 is ctime 0x1122334455667788 printed in decimal.
    EXPECT_TRUE(cap.Contains("[zq_am/7] | hashing key policy_id=1 use_usn=1 ctime=1234605616436508552 mtime=2 "
                             "size=3 usn=9 digest=" +
                             Hex(cfg_digest) + " extra=01 00 02  | scancache/cache:"));
    EXPECT_TRUE(cap.Contains("[zq_am/7] | hashkey -> " + Hex(key) + " | scancache/cache:"));
}

TEST_F(Cache, EveryPartOfTheIdentityChangesTheKey)
{
    scancache_vm_cfg_set("other-vm", 0, 1, 1, "cfg");       // same configuration: shares entries
    scancache_vm_cfg_set("other-cfg", 0, 1, 1, "cfg-2");    // another id text: its own keys
    qelo_file_attr_basic base = {1, 2, 3, 4};
    Add("/id", 1, "id", 0, base, "ex");
    struct Case {
        const char *what;
        std::string name;
        qelo_file_attr_basic attr;
        std::string extra;
        std::string uuid;
        bool hit;
    };
    // Only the same identity, a changed usn while use_usn is off, and a VM sharing the
    // configuration may hit. Every other case differs in one part and must miss.
    const Case cases[] = {
        {"same", "/id", base, "ex", "", true},
        {"usn ignored without use_usn", "/id", {1, 2, 3, 5}, "ex", "", true},
        {"vm sharing the configuration", "/id", base, "ex", "other-vm", true},
        {"name", "/ID", base, "ex", "", false},
        {"ctime", "/id", {9, 2, 3, 4}, "ex", "", false},
        {"mtime", "/id", {1, 9, 3, 4}, "ex", "", false},
        {"size", "/id", {1, 2, 9, 4}, "ex", "", false},
        {"extra", "/id", base, "ey", "", false},
        {"no extra", "/id", base, "", "", false},
        {"configuration id", "/id", base, "ex", "other-cfg", false},
        {"no configuration", "/id", base, "ex", "nobody", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Get(c.name, 0, c.attr, c.extra, c.uuid), c.hit ? "id" : "<miss>") << c.what;

    // With use_usn the usn is part of the key.
    scancache_policy_set(1, 1, 3600, 1, NULL, NULL);
    Add("/usn", 1, "usn", 0, base);
    EXPECT_EQ(Get("/usn", 0, base), "usn");
    EXPECT_EQ(Get("/usn", 0, {1, 2, 3, 5}), "<miss>");
}

TEST_F(Cache, ConfigurationsWhoseDigestsShareLeadingZeroStayApart)
{
    // Two id texts whose configuration digests both begin with a zero byte: cut at that byte, both would
    // be empty and one VM would read the other's results.
    std::vector<std::string> ids;
    // Tries id0, id1 and so on until two texts give a digest starting with byte 0. The loop cap
    // bounds the search.
    for (int i = 0; ids.size() < 2 && i < 1000000; ++i) {
        std::string id = "id" + std::to_string(i);
        if (Sha256(LE(1, 4) + LE(1, 4) + id)[0] == '\0')
            ids.push_back(id);
    }
    ASSERT_EQ(ids.size(), 2u);
    scancache_vm_cfg_set("zero-a", 0, 1, 1, ids[0].c_str());
    scancache_vm_cfg_set("zero-b", 0, 1, 1, ids[1].c_str());
    qelo_file_attr_basic attr = {1, 2, 3, 4};
    scancache_add("zero-a", 0, "/z", 1, &attr, NULL, 0, Blob("a"), 1);
    EXPECT_EQ(Get("/z", 0, attr, "", "zero-a"), "a");
    EXPECT_EQ(Get("/z", 0, attr, "", "zero-b"), "<miss>");
}

TEST_F(Cache, TypeOneWorksOnCacheZero)
{
    scancache_vm_cfg_set(uuid_.c_str(), 1, 1, 1, "cfg");  // same policy, tenant and id as type 0
    const std::string split = uuid_ + "-split";
    scancache_vm_cfg_set(split.c_str(), 0, 1, 1, "cfg");
    scancache_vm_cfg_set(split.c_str(), 1, 1, 1, "cfg-scheduled");

    Add("/t1", 5, "one", 1);
    qelo_file_attr_basic attr = {1, 2, 3, 4};
    scancache_add(split.c_str(), 1, "/t1s", 5, &attr, NULL, 0, Blob("split"), 5);
    // Both type-1 stores land in cache 0: it counts 2 adds and size 2, while cache 1 stays empty
    // at its default max.
    EXPECT_EQ(block_[0].add, 2u);
    EXPECT_EQ(block_[0].size, 2u);
    EXPECT_EQ(block_[1].add, 0u);
    EXPECT_EQ(block_[1].max, 100000u);
    EXPECT_EQ(scancache_instance(0)->N, 2u);
    EXPECT_EQ(scancache_instance(1)->N, 0u);

    // Lookups of type 1 and type 0 both read cache 0, so either one finds /t1 for this VM.
    EXPECT_EQ(Get("/t1", 1), "one");
    EXPECT_EQ(Get("/t1", 0), "one");
    EXPECT_EQ(Get("/t1s", 1, attr, "", split), "split");
    // The split VM uses different id texts for its two types, so its type-0 key differs and
    // misses.
    EXPECT_EQ(Get("/t1s", 0, attr, "", split), "<miss>");
    EXPECT_EQ(block_[0].query, 4u);
    EXPECT_EQ(block_[1].query, 0u);

    // Flushing cache 0 also removes what type 1 stored.
    scancache_flush(0);
    EXPECT_EQ(block_[0].size, 0u);
    EXPECT_EQ(Get("/t1", 1), "<miss>");

    Add("/t1", 5, "again", 1);
    // Flushing type 1 is expected to empty cache 0 as well, so the type-0 lookup misses.
    scancache_flush(1);
    EXPECT_EQ(Get("/t1", 0), "<miss>");
}

TEST_F(Cache, ResizeDropsTheLowestAndLeavesInflationAlone)
{
    scancache_config_s fifty = {0, 50, 0};
    scancache_cfg(&fifty);
    // Distinct costs in shuffled order; the 51st store evicts once, so L is no longer 0.
    for (int i = 0; i < 51; ++i)
        Add("/r" + std::to_string(i), 1000 + (uint32_t)((i * 37) % 51) * 10, "r" + std::to_string(i));
    ASSERT_EQ(block_[0].evict, 1u);
    const uint32_t L = scancache_instance(0)->L;
    EXPECT_EQ(L, 1000u);
    std::vector<Entry> before = Entries(0);
    ASSERT_EQ(before.size(), 50u);

    qtest::LogCapture &cap = Capture();
    scancache_config_s ten = {0, 10, 0};
    scancache_cfg(&ten);
    EXPECT_TRUE(cap.Contains("[zq_am/5] | resizing caches to im=0 am=10 am-rt=0 | scancache/cache:"));
    std::vector<Entry> after = Entries(0);
    ASSERT_EQ(after.size(), 10u);
    // Shrinking to 10 keeps the ten highest of the 50, in the same order, i.e. walk positions 40
    // to 49.
    for (size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(after[i].H, before[40 + i].H);
        EXPECT_EQ(after[i].seq, before[40 + i].seq);
    }
    // Dropping entries by resize raises neither L nor the evict count.
    EXPECT_EQ(scancache_instance(0)->L, L);
    EXPECT_EQ(scancache_instance(0)->N, 10u);
    EXPECT_EQ(CountKeys(scancache_instance(0)->kindex.rbh_root), 10u);
    EXPECT_EQ(block_[0].evict, 1u);
    EXPECT_EQ(block_[0].size, 10u);
    EXPECT_EQ(block_[0].max, 10u);
    EXPECT_EQ(block_[3].max, 100000u);
    EXPECT_EQ(block_[2].max, 100000u);

    scancache_config_s sized = {7, 8, 9};
    scancache_cfg(&sized);
    EXPECT_EQ(block_[3].max, 7u);
    EXPECT_EQ(block_[0].max, 8u);
    EXPECT_EQ(block_[2].max, 9u);
    EXPECT_EQ(block_[1].max, 100000u);  // cache 1 is never resized
    // Shrinking cache 0 to 8 leaves 8 entries. Growing back to the defaults keeps them.
    EXPECT_EQ(block_[0].size, 8u);
    scancache_config_s defaults = {0, 0, 0};
    scancache_cfg(&defaults);
    for (int i : {3, 0, 2})
        EXPECT_EQ(block_[i].max, 100000u) << i;
    EXPECT_EQ(block_[0].size, 8u);

    scancache_flush_all();
    EXPECT_EQ(block_[0].size, 0u);
    // A flush empties the cache but keeps L.
    EXPECT_EQ(scancache_instance(0)->L, L);
    EXPECT_EQ(block_[0].evict, 1u);
}

TEST_F(Cache, StoresThatKeepNothingFreeTheirBlobs)
{
    qtest::LogCapture &cap = Capture();
    qelo_file_attr_basic attr = {1, 2, 3, 4};
    // No configuration for the VM; a configuration whose policy does not exist.
    scancache_add("no-such-vm", 0, "/a", 1, &attr, NULL, 0, Blob("a"), 1);
    scancache_vm_cfg_set("orphan", 0, 77, 1, "cfg");
    scancache_add("orphan", 0, "/a", 1, &attr, NULL, 0, Blob("a"), 1);
    // Missing arguments.
    scancache_add(NULL, 0, "/a", 1, &attr, NULL, 0, Blob("a"), 1);
    scancache_add(uuid_.c_str(), 0, NULL, 1, &attr, NULL, 0, Blob("a"), 1);
    scancache_add(uuid_.c_str(), 0, "/a", 1, NULL, NULL, 0, Blob("a"), 1);
    // Extra bytes announced but absent: no key can be made.
    scancache_add(uuid_.c_str(), 0, "/a", 1, &attr, NULL, 4, Blob("a"), 1);
    // Four extra bytes are announced with a null pointer, so key hashing fails.
    EXPECT_TRUE(cap.Contains("[zq_am/3] | hash node failed | scancache/cache:"));
    // A name the policy excludes.
    scancache_policy_set(1, 1, 3600, 0, NULL, "/tmp/*");
    scancache_add(uuid_.c_str(), 0, "/tmp/x", 1, &attr, NULL, 0, Blob("x"), 1);
    auto refused = cap.Matching("not adding");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].rfind("[zq_am/6] | scancache policy match(/tmp/x) -> false not adding | scancache/cache:",
                               0),
              0u)
        << refused[0];
    EXPECT_NE(refused[0].find(":scancache_add_"), std::string::npos);
    // None of the seven stores is counted or kept, and each of them was handed a blob the cache
    // has to dispose of.
    EXPECT_EQ(block_[0].add, 0u);
    EXPECT_EQ(scancache_instance(0)->N, 0u);
}

TEST_F(Cache, HitExcludedByPolicyCountsAndRefreshesButHandsOutNothing)
{
    Add("/doc.exe", 10, "verdict");
    // The policy is replaced after the store: the entry is still there, but the name is now excluded.
    scancache_policy_set(1, 1, 3600, 0, NULL, "*.exe");
    const uint32_t seq = scancache_instance(0)->seq;
    qtest::LogCapture &cap = Capture();
    EXPECT_EQ(Get("/doc.exe"), "<miss>");
    EXPECT_TRUE(cap.Contains("[zq_am/6] | fn=/doc.exe scancache hit but excluded by policy | scancache/cache:"));
    EXPECT_TRUE(cap.Contains("[zq_am/7] | scancache fn=/doc.exe cache status -> 0 | scancache/cache:"));
    EXPECT_EQ(block_[0].hit, 1u);
    EXPECT_EQ(block_[0].miss, 0u);
    // The refused hit still counts as a hit and takes a new seq, so the entry is refreshed even
    // though nothing is handed out.
    EXPECT_EQ(scancache_instance(0)->seq, seq + 1);

    // A configuration whose policy is gone: the key is made without it and finds nothing.
    scancache_vm_cfg_set(uuid_.c_str(), 0, 1, 2, "cfg");
    EXPECT_EQ(Get("/doc.exe"), "<miss>");
    EXPECT_EQ(block_[0].miss, 1u);
}

TEST_F(Cache, HitHandsOutAPrivateCopy)
{
    Add("/copy", 3, "payload");
    void *a = NULL;
    void *b = NULL;
    uint32_t size = 0;
    qelo_file_attr_basic attr = {1, 2, 3, 4};
    qtest::LogCapture &cap = Capture();
    ASSERT_EQ(scancache_get(uuid_.c_str(), 0, "/copy", &attr, NULL, 0, &a, &size), 1);
    EXPECT_TRUE(cap.Contains("[zq_am/6] | scancache_get uuid=" + uuid_ + " type=0 fn=/copy | scancache/cache:"));
    EXPECT_TRUE(cap.Contains("[zq_am/7] | scancache_get get config policy->1 | scancache/cache:"));
    EXPECT_TRUE(cap.Contains("[zq_am/7] | scancache fn=/copy hit in cache | scancache/cache:"));
    EXPECT_TRUE(cap.Contains("[zq_am/7] | scancache fn=/copy cache status -> 1 | scancache/cache:"));
    ASSERT_EQ(size, 7u);
    // Overwrites the first copy. The second lookup must still return "payload".
    memset(a, 'X', size);
    // Flushing does not touch the caller's copy; the stored blob is unaffected by the caller's writes.
    ASSERT_EQ(scancache_get(uuid_.c_str(), 0, "/copy", &attr, NULL, 0, &b, &size), 1);
    EXPECT_EQ(std::string(static_cast<char *>(b), size), "payload");
    scancache_flush(0);
    EXPECT_EQ(std::string(static_cast<char *>(a), size), "XXXXXXX");
    free(a);
    free(b);

    // Outputs may be left out; an empty blob is a hit with size 0.
    Add("/empty", 1, "");
    // Null outputs are accepted for a hit.
    EXPECT_EQ(scancache_get(uuid_.c_str(), 0, "/empty", &attr, NULL, 0, NULL, NULL), 1);
    EXPECT_EQ(Get("/empty"), "");
}

TEST_F(Cache, TypesOutsideTheRangeAreRefusedEverywhere)
{
    scancache_stats probe;
    memset(&probe, 0xcd, sizeof probe);
    scancache_stats untouched = probe;
    qelo_file_attr_basic attr = {1, 2, 3, 4};
    // The loop uses five types outside 0 to 3; block_[3] shows type 3 exists, and type 4 is
    // refused.
    for (int type : {-1, 4, 5, INT_MIN, INT_MAX}) {
        scancache_vm_cfg_set(uuid_.c_str(), type, 1, 1, "cfg");  // stored all the same
        void *blob = &attr;
        uint32_t size = 9;
        EXPECT_EQ(scancache_get(uuid_.c_str(), type, "/x", &attr, NULL, 0, &blob, &size), 0) << type;
        EXPECT_EQ(blob, nullptr);
        EXPECT_EQ(size, 0u);
        // A refused store is still handed a blob it has to release.
        scancache_add(uuid_.c_str(), type, "/x", 1, &attr, NULL, 0, Blob("leak?"), 5);
        scancache_flush(type);
        // cfgstats with a bad type must not write into probe, which the memcmp after the loop
        // checks.
        scancache_cfgstats(type, &probe);
    }
    EXPECT_EQ(memcmp(&probe, &untouched, sizeof probe), 0);
    for (int i = 0; i < SCANCACHE_TYPE_COUNT; ++i) {
        EXPECT_EQ(block_[i].query, 0u);
        EXPECT_EQ(block_[i].add, 0u);
        EXPECT_EQ(scancache_instance(i)->N, 0u);
    }
}

TEST_F(Cache, CostAndStamp)
{
    struct Case {
        scancache_time_s start, end;
        uint32_t ms;
        uint32_t end_us;
    };
    // 11.1 s - 10.9 s is 200 ms, and 12.350999 s - 10.1 s is 2250.999 ms, cut to 2250. A span
    // under 1 ms gives 0.
    const Case cases[] = {
        {{10, 900000}, {11, 100000}, 200, 1100000},
        {{10, 100000}, {12, 350999}, 2250, 350999},
        {{5, 0}, {5, 999}, 0, 999},
        {{7, 500}, {7, 500}, 0, 500},
    };
    for (const Case &c : cases) {
        scancache_time_s end = c.end;
        EXPECT_EQ(scancache_cost(&c.start, &end), c.ms);
        EXPECT_EQ(end.microseconds, c.end_us);
        EXPECT_EQ(end.seconds, c.end.seconds);
    }
    EXPECT_EQ(scancache_cost(NULL, NULL), 0u);

    // 890123456 ns becomes 890123 µs; the rest is dropped.
    g_now_ns = 1234567ull * 1000000000ull + 890123456ull;
    scancache_time_s t = scancache_stamp();
    EXPECT_EQ(t.seconds, 1234567u);
    EXPECT_EQ(t.microseconds, 890123u);
    // Seconds are kept in 32 bits, so 2^32 + 5 comes out as 5.
    g_now_ns = (0x100000000ull + 5) * 1000000000ull;
    EXPECT_EQ(scancache_stamp().seconds, 5u);
}

TEST_F(Cache, ConcurrentStoresLookupsResizesAndFlushes)
{
    // Logging is off, so the threads spend their time in the cache and not on formatting lines.
    qelo_log_mask = 0;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    std::atomic<int> hits{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            qelo_file_attr_basic attr = {1, 2, 3, 4};
            for (int i = 0; i < 3000; ++i) {
                std::string name = "/c" + std::to_string((i * 7 + t) % 200);
                // Odd i go to type 0 and even i to type 1; both work on cache 0.
                int type = (i & 1) ? 0 : 1;
                scancache_vm_cfg_set(uuid_.c_str(), 1, 1, 1, "cfg");
                // One iteration in three stores. The other 2000 of each thread's 3000 look up,
                // giving the query total of 4 × 2000.
                if (i % 3 == 0) {
                    std::string blob(1 + i % 64, (char)('a' + t));
                    scancache_add(uuid_.c_str(), type, name.c_str(), (uint32_t)(i % 100), &attr, NULL, 0,
                                  Blob(blob), (uint32_t)blob.size());
                } else {
                    void *blob = NULL;
                    uint32_t size = 0;
                    if (scancache_get(uuid_.c_str(), type, name.c_str(), &attr, NULL, 0, &blob, &size)) {
                        ++hits;
                        EXPECT_GE(size, 1u);
                        free(blob);
                    }
                }
                if (i % 500 == 0)
                    scancache_policy_set(1, 1, 3600, 0, NULL, "/c1*");
            }
        });
    }
    // Resizes all three sizable caches through sizes 5 to 64 until stop is set.
    threads.emplace_back([&] {
        uint32_t n = 5;
        while (!stop) {
            scancache_config_s cfg = {n, n, n};
            scancache_cfg(&cfg);
            n = n % 60 + 5;
        }
    });
    threads.emplace_back([&] {
        while (!stop) {
            scancache_flush(0);
            std::this_thread::yield();
        }
    });
    // The four workers are joined first. Then stop ends the resize and flush threads, which sit at
    // indexes 4 and 5.
    for (int t = 0; t < 4; ++t)
        threads[t].join();
    stop = true;
    threads[4].join();
    threads[5].join();

    ScanCache *c = scancache_instance(0);
    pthread_mutex_lock(&c->mutex);
    const uint32_t n = c->N;
    const uint32_t max = c->max;
    pthread_mutex_unlock(&c->mutex);
    // After the race, N must fit max and match both tree walks.
    EXPECT_LE(n, max);
    EXPECT_EQ(Entries(0).size(), n);
    EXPECT_EQ(CountKeys(c->kindex.rbh_root), n);
    const scancache_stats &s = block_[0];
    // Every query is counted as exactly one of hit, miss or expire.
    EXPECT_EQ(s.query, s.hit + s.miss + s.expire);
    EXPECT_EQ(s.query, 4u * 2000u);
    // The workers' own count is a lower bound, since a hit excluded by policy counts in the stats
    // but returns 0.
    EXPECT_GE(s.hit, (uint32_t)hits.load());
}

TEST_F(Cache, StatisticsReachTheStateFileAndItsPrintout)
{
    QELOStates &st = QELOStates::GetInstance();
    const std::string path = QELOPrefix::GetInstance().GetUnixSHMPath();
    // Removes any leftover state file so InitStates starts from a new one.
    unlink(path.c_str());
    st.SetProcessType(QELOStates::PROCESS_TYPE_WORKER);
    ASSERT_TRUE(st.InitStates());
    // Type 2 is configured, so its counters land in block_[2], the am-rt cache.
    scancache_vm_cfg_set(uuid_.c_str(), 2, 1, 1, "cfg");
    Add("/s", 3, "s", 2);
    Add("/s", 3, "s", 2);
    EXPECT_EQ(Get("/s", 2), "s");
    EXPECT_EQ(Get("/t", 2), "<miss>");

    const std::string bytes = qtest::ReadFile(path);
    // The test reads nine 32-bit counters for cache 0 at offset 0 and nine for cache 2 at offset
    // 72.
    ASSERT_EQ(bytes.size(), 176u);
    uint32_t rt[9];
    memcpy(rt, bytes.data() + 72, sizeof rt);
    // Same order as the printout: max, size, add, expire, evict, collision, query, hit, miss. The
    // test made two adds with one collision and two queries with one hit.
    const uint32_t expect[9] = {100000, 1, 2, 0, 0, 1, 2, 1, 1};
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(rt[i], expect[i]) << i;
    uint32_t am[9];
    memcpy(am, bytes.data(), sizeof am);
    // Cache 0 saw nothing: default max and no adds.
    EXPECT_EQ(am[0], 100000u);
    EXPECT_EQ(am[2], 0u);

    qtest::LogCapture &cap = Capture();
    st.PrintStates();
    EXPECT_TRUE(cap.Contains("AM-RT:\t max=100000 \tsize=1 \tadd=2 \texpire=0 \tevict=0 \tcollision=1"));
    EXPECT_TRUE(cap.Contains("  \t query=2 \thit=1 \tmiss=1"));
    st.DeinitStates();
    unlink(path.c_str());
}

}  // namespace
