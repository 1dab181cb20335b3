/*
 * Exercises QELOLruCache. Once size passes capacity, the cache releases an entry chosen from the
 * two oldest, by recency, count or time according to its type. Further tests cover reads that
 * refresh recency without counting, re-adds, resizing, flushing, dumping and a key type with its
 * own ordering. The top-N scanned-files cache is checked for its JSON metrics, text dump and log
 * lines, and for mixed use from eight threads. Release callbacks append to one mutex-guarded list
 * that TakeReleased drains, and the fixture drains it before and after each test, so each test
 * reads only the releases its own operations caused.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qelo_log.h"
#include "qelo_lrucache.h"
#include "test_support.h"

namespace {

// Release callbacks are plain functions, so they report into one shared record.
std::mutex g_released_mu;
// Appended in the order the cache calls the release functions, so tests compare the eviction order
// as well as the keys.
std::vector<std::string> g_released;

void Release(const std::string &key, const std::string &)
{
    std::lock_guard<std::mutex> g(g_released_mu);
    g_released.push_back(key);
}
// Records the key together with its value, so a test can tell which release function and value a
// node carried when it left.
void ReleaseTagged(const std::string &key, const std::string &value)
{
    std::lock_guard<std::mutex> g(g_released_mu);
    g_released.push_back(key + "=" + value + "!");
}
// Dump function that writes "key->value" into out; DumpCache logs that text as one node line.
void DumpKV(const std::string &key, const std::string &value, std::string &out) { out = key + "->" + value; }

// Swaps the record out under the lock and leaves it empty, so consecutive calls return disjoint
// sets of releases.
std::vector<std::string> TakeReleased()
{
    std::lock_guard<std::mutex> g(g_released_mu);
    std::vector<std::string> out;
    out.swap(g_released);
    return out;
}

typedef QELOLruCache<std::string, std::string> StrCache;

// Reads a node's count, which no public operation shows.
class ProbeCache : public StrCache {
public:
    using StrCache::StrCache;
    // Holds the cache's own lock around the lookup so the count is read consistently with other
    // operations; an absent key gives 0.
    uint64_t CountOf(const std::string &key)
    {
        ScopeLock guard(&lock);
        Node *node = FindLocked(key);
        return node ? node->count : 0;
    }
};

class LruCacheTest : public ::testing::Test {
protected:
    // Drains leftovers from an earlier test and enables every log level (mask 0xff) so dump lines
    // can be captured; TearDown restores the saved mask.
    void SetUp() override
    {
        TakeReleased();
        saved_mask_ = qelo_log_mask;
        qelo_log_mask = 0xff;
    }
    void TearDown() override
    {
        qelo_log_mask = saved_mask_;
        TakeReleased();
    }
    int saved_mask_ = 0;
};

struct Add {
    std::string key;
    uint64_t time;
};

// One table row: capacity, cache type (0 plain, 1 by count, 2 by time, as the cases use them), the
// adds in order with their times, the keys expected to be released in order, and the keys left.
struct EvictionCase {
    const char *name;
    uint32_t capacity;
    int type;
    std::vector<Add> adds;
    std::vector<std::string> evicted;
    std::vector<std::string> kept;
};

TEST_F(LruCacheTest, EvictionPicksFromTheTwoOldest)
{
    // Worked example, "by time": capacity 2, adds k1@9, k2@1, k3@5. The third add overflows, the
    // two oldest are k1 and k2, and k2, with the smaller time, is released. In "by count", k1 has
    // count 3 against k2's 1, so k2 goes even though k1 is older.
    const std::vector<EvictionCase> cases = {
        {"plain", 2, 0, {{"k1", 0}, {"k2", 0}, {"k3", 0}}, {"k1"}, {"k2", "k3"}},
        {"plain, k1 refreshed by a re-add", 2, 0, {{"k1", 0}, {"k2", 0}, {"k1", 0}, {"k3", 0}}, {"k2"}, {"k1", "k3"}},
        {"by count", 2, 1, {{"k1", 0}, {"k1", 0}, {"k1", 0}, {"k2", 0}, {"k3", 0}}, {"k2"}, {"k1", "k3"}},
        {"by count, tie keeps order", 2, 1, {{"k1", 0}, {"k2", 0}, {"k3", 0}}, {"k1"}, {"k2", "k3"}},
        {"by time", 2, 2, {{"k1", 9}, {"k2", 1}, {"k3", 5}}, {"k2"}, {"k1", "k3"}},
        {"by time, older is shorter", 2, 2, {{"k1", 1}, {"k2", 9}, {"k3", 5}}, {"k1"}, {"k2", "k3"}},
        // Only the two oldest are looked at: the new k3 has the smallest count but is not among them.
        {"by count, third oldest never chosen", 2, 1,
         {{"k1", 0}, {"k1", 0}, {"k2", 0}, {"k2", 0}, {"k2", 0}, {"k3", 0}},
         {"k1"}, {"k2", "k3"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh cache per case; SCOPED_TRACE names the failing row.
        StrCache cache(c.capacity, c.type);
        for (const auto &a : c.adds)
            EXPECT_EQ(cache.AddCacheNode(a.key, "v" + a.key, NULL, Release, a.time), 1);
        EXPECT_EQ(TakeReleased(), c.evicted);
        EXPECT_EQ(cache.Size(), c.kept.size());
        for (const auto &k : c.kept)
            EXPECT_TRUE(cache.IsCacheExist(k)) << k;
    }
}

TEST_F(LruCacheTest, ReadsRefreshWithoutCounting)
{
    // GetCacheValue and then IsCacheExist each make k1 the newest, so k2 and then k3 are the
    // victims, yet neither read raises k1's count above 1.
    ProbeCache cache(2, 0);
    cache.AddCacheNode("k1", "v1", NULL, Release);
    cache.AddCacheNode("k2", "v2", NULL, Release);
    std::string v;
    ASSERT_TRUE(cache.GetCacheValue("k1", v));
    EXPECT_EQ(v, "v1");
    cache.AddCacheNode("k3", "v3", NULL, Release);
    EXPECT_EQ(TakeReleased(), std::vector<std::string>{"k2"});
    EXPECT_EQ(cache.CountOf("k1"), 1u);

    EXPECT_TRUE(cache.IsCacheExist("k1"));
    cache.AddCacheNode("k4", "v4", NULL, Release);
    EXPECT_EQ(TakeReleased(), std::vector<std::string>{"k3"});
    EXPECT_EQ(cache.CountOf("k1"), 1u);

    // A miss returns false and leaves the output untouched, so v still holds the earlier read.
    EXPECT_FALSE(cache.GetCacheValue("k2", v));
    EXPECT_EQ(v, "v1");
    EXPECT_FALSE(cache.IsCacheExist("k2"));
}

TEST_F(LruCacheTest, ReAddReplacesValueAndFunctionsAndEvictsNothing)
{
    ProbeCache cache(2, 0);
    cache.AddCacheNode("k1", "old", NULL, Release);
    cache.AddCacheNode("k2", "v2", NULL, Release);
    // Re-adding k1 replaces its value and its dump and release functions and raises its count to
    // 2. It releases nothing, since the size stays at 2.
    EXPECT_EQ(cache.AddCacheNode("k1", "new", DumpKV, ReleaseTagged, 42), 1);
    EXPECT_TRUE(TakeReleased().empty());
    EXPECT_EQ(cache.Size(), 2u);
    EXPECT_EQ(cache.CountOf("k1"), 2u);
    std::string v;
    ASSERT_TRUE(cache.GetCacheValue("k1", v));
    EXPECT_EQ(v, "new");

    // The flush shows the replaced release function; k2 is the older of the two and goes first.
    cache.FlushCache();
    // "k1=new!" shows the node now carries the replacement release function and value.
    EXPECT_EQ(TakeReleased(), (std::vector<std::string>{"k2", "k1=new!"}));
    EXPECT_EQ(cache.Size(), 0u);
    EXPECT_FALSE(cache.IsCacheExist("k1"));
    // Usable again after a flush.
    cache.AddCacheNode("k1", "again");
    // The flush removed the node, so its count starts again at 1.
    EXPECT_EQ(cache.CountOf("k1"), 1u);
}

TEST_F(LruCacheTest, ResizeFlushAndDestruction)
{
    {
        StrCache cache(5, 0);
        for (const char *k : {"k1", "k2", "k3"})
            cache.AddCacheNode(k, "v", NULL, Release);
        // Shrinking releases oldest first until the size fits: 3 entries into 2 releases k1, and
        // into 0 releases k2 then k3.
        cache.Resize(2);
        EXPECT_EQ(TakeReleased(), std::vector<std::string>{"k1"});
        cache.Resize(0);
        EXPECT_EQ(TakeReleased(), (std::vector<std::string>{"k2", "k3"}));
        EXPECT_EQ(cache.Size(), 0u);
        // With no room an entry leaves as soon as it comes.
        cache.AddCacheNode("k4", "v", NULL, Release);
        EXPECT_EQ(TakeReleased(), std::vector<std::string>{"k4"});
        EXPECT_EQ(cache.Size(), 0u);
    }
    {
        StrCache cache(3, 1);
        for (const char *k : {"k1", "k1", "k1", "k2", "k3"})
            cache.AddCacheNode(k, "v", NULL, Release);
        cache.FlushCache();
        // The order k2, k3, k1 matches repeated picks by count among the two oldest: k2 (count 1)
        // over k1 (count 3), then k3 over k1, then k1 alone.
        EXPECT_EQ(TakeReleased(), (std::vector<std::string>{"k2", "k3", "k1"}));
    }
    {
        StrCache cache(3, 0);
        for (const char *k : {"k1", "k2", "k3"})
            cache.AddCacheNode(k, "v", NULL, Release);
        EXPECT_EQ(cache.GetCacheType(), 0);
    }
    // All three caches were destroyed with entries still inside, and none of those entries reached
    // a release function.
    EXPECT_TRUE(TakeReleased().empty()) << "destruction must not release";
}

TEST_F(LruCacheTest, DumpCacheListsNodesWithADumpFunctionNewestFirst)
{
    StrCache cache(10, 0);
    {
        qtest::LogCapture log;
        // An empty cache writes not even the start and end lines.
        cache.DumpCache();
        EXPECT_TRUE(log.Lines().empty());
    }
    cache.AddCacheNode("k1", "v1", DumpKV);
    cache.AddCacheNode("k2", "v2", NULL);
    cache.AddCacheNode("k3", "v3", DumpKV);
    qtest::LogCapture log;
    cache.DumpCache();
    std::vector<std::string> lines = log.Lines();
    // k2 has no dump function, so it is skipped and the numbering has no gap: k3 is NODE 0 and k1
    // NODE 1, newest first.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].find("[zq_am/7] | [LRUCache] Dump start, size=3 | "), 0u) << lines[0];
    EXPECT_EQ(lines[1].find("[zq_am/7] | [NODE 0] k3->v3 | "), 0u) << lines[1];
    EXPECT_EQ(lines[2].find("[zq_am/7] | [NODE 1] k1->v1 | "), 0u) << lines[2];
    EXPECT_EQ(lines[3].find("[zq_am/7] | [LRUCache] Dump end | "), 0u) << lines[3];

    // Dumps are debug lines: nothing below that level.
    log.Clear();
    // Clears the debug bit and every bit above it, keeping only the levels below debug.
    qelo_log_mask = (1 << QELO_LOG_DEBUG) - 1;
    cache.DumpCache();
    EXPECT_TRUE(log.Lines().empty());
}

// A key with an ordering of its own, as the modules that instantiate the template define them.
struct SizedKey {
    uint64_t size;
    std::string path;
    // Orders by size first and path second, so {1,/a} and {1,/b} are distinct keys.
    bool operator<(const SizedKey &o) const { return size != o.size ? size < o.size : path < o.path; }
};

TEST_F(LruCacheTest, WorksWithAKeyTypeOfItsOwn)
{
    QELOLruCache<SizedKey, bool> cache(2, 0);
    cache.AddCacheNode({1, "/a"}, true);
    cache.AddCacheNode({2, "/a"}, false);
    bool v = false;
    // Reading {1,/a} makes it the newest, so adding {1,/b} releases {2,/a}.
    ASSERT_TRUE(cache.GetCacheValue({1, "/a"}, v));
    EXPECT_TRUE(v);
    cache.AddCacheNode({1, "/b"}, true);
    EXPECT_FALSE(cache.IsCacheExist({2, "/a"}));
    EXPECT_EQ(cache.Size(), 2u);
}

QELOTopNScannedFilesValue File(const char *path, uint64_t size, int64_t open, int64_t close)
{
    QELOTopNScannedFilesValue v;
    v.file = path;
    v.size = size;
    v.openCount = open;
    v.closeCount = close;
    return v;
}

std::string Metrics(QELOTopNScannedFilesCache &cache, uint32_t n, bool with_time)
{
    // GetTopNMetrics allocates the text and the caller frees it; a null result becomes "(null)" so
    // the comparison fails visibly.
    char *text = NULL;
    EXPECT_TRUE(cache.GetTopNMetrics(&text, n, with_time));
    std::string out = text ? text : "(null)";
    free(text);
    return out;
}

std::string DumpToText(QELOTopNScannedFilesCache &cache, uint32_t n, const char *title)
{
    // The text goes through a real FILE in a temporary directory and is read back whole after
    // fclose has flushed it.
    qtest::TempDir dir;
    std::string path = dir / "topn.txt";
    FILE *f = fopen(path.c_str(), "w");
    EXPECT_NE(f, nullptr);
    if (!f)
        return "";
    cache.DumpTopNToFile(f, n, title);
    fclose(f);
    return qtest::ReadFile(path);
}

class TopNTest : public LruCacheTest {
protected:
    // /a is added twice (times 7 then 9, open/close 1/0 then 2/1) and /b once. The output shows /a
    // with count 2, the last time 9 and summed counts of open 3 and close 1.
    void Fill(QELOTopNScannedFilesCache &cache)
    {
        cache.AddCacheNode("/a", File("/a", 100, 1, 0), QELOTopNScannedFilesValue::Dump, NULL, 7);
        cache.AddCacheNode("/a", File("/a", 100, 2, 1), QELOTopNScannedFilesValue::Dump, NULL, 9);
        cache.AddCacheNode("/b", File("/b", 5, 1, 1), QELOTopNScannedFilesValue::Dump, NULL, 3);
    }
};

TEST_F(TopNTest, JsonRanksByCountAndSumsTheFileCounts)
{
    QELOTopNScannedFilesCache cache(1000, 1);
    Fill(cache);
    EXPECT_EQ(Metrics(cache, 10, true),
              "[{\"item\":\"/a\",\"count\":2,\"timeInUs\":9,\"size\":100,\"openCount\":3,\"closeCount\":1},"
              "{\"item\":\"/b\",\"count\":1,\"timeInUs\":3,\"size\":5,\"openCount\":1,\"closeCount\":1}]");
    EXPECT_EQ(Metrics(cache, 10, false),
              "[{\"item\":\"/a\",\"count\":2,\"size\":100,\"openCount\":3,\"closeCount\":1},"
              "{\"item\":\"/b\",\"count\":1,\"size\":5,\"openCount\":1,\"closeCount\":1}]");
    EXPECT_EQ(Metrics(cache, 1, false), "[{\"item\":\"/a\",\"count\":2,\"size\":100,\"openCount\":3,\"closeCount\":1}]");
    // n = 0 gives an empty array, and the call still reports success.
    EXPECT_EQ(Metrics(cache, 0, true), "[]");
}

TEST_F(TopNTest, JsonIsEmptyForPlainCachesAndEmptyOnes)
{
    QELOTopNScannedFilesCache plain(1000, 0);
    Fill(plain);
    // A type 0 cache yields no ranking: empty JSON and an empty text file, though the header line
    // is still logged.
    EXPECT_EQ(Metrics(plain, 10, true), "[]");
    QELOTopNScannedFilesCache empty(1000, 1);
    EXPECT_EQ(Metrics(empty, 10, true), "[]");
    qtest::LogCapture log;
    EXPECT_EQ(DumpToText(plain, 10, "Scanned File"), "");
    EXPECT_TRUE(log.Contains("[TOPN Scanned File Cache] type=0, size=2 | "));
}

TEST_F(TopNTest, TimeRankingPutsTheLongestFirst)
{
    QELOTopNScannedFilesCache cache(1000, 2);
    Fill(cache);
    // /c has no dump function and still ranks, first by its time of 50.
    cache.AddCacheNode("/c", File("/c", 1, 1, 0), NULL, NULL, 50);
    EXPECT_EQ(Metrics(cache, 10, true),
              "[{\"item\":\"/c\",\"count\":1,\"timeInUs\":50,\"size\":1,\"openCount\":1,\"closeCount\":0},"
              "{\"item\":\"/a\",\"count\":2,\"timeInUs\":9,\"size\":100,\"openCount\":3,\"closeCount\":1},"
              "{\"item\":\"/b\",\"count\":1,\"timeInUs\":3,\"size\":5,\"openCount\":1,\"closeCount\":1}]");
}

TEST_F(TopNTest, TextDumpWritesOneBlockPerRow)
{
    QELOTopNScannedFilesCache cache(1000, 1);
    Fill(cache);
    qtest::LogCapture log;
    EXPECT_EQ(DumpToText(cache, 10, "Scanned File"),
              "Top 10 Scanned File [1]:\n"
              " Name                 = /a\n"
              " Count                = 2\n"
              " LastScanDuration(us) = 9\n"
              " Size                 = 100\n"
              " OpenCount            = 3\n"
              " CloseCount           = 1\n"
              "Top 10 Scanned File [2]:\n"
              " Name                 = /b\n"
              " Count                = 1\n"
              " LastScanDuration(us) = 3\n"
              " Size                 = 5\n"
              " OpenCount            = 1\n"
              " CloseCount           = 1\n");
    EXPECT_TRUE(log.Contains("[TOPN Scanned File Cache] type=1, size=2 | "));
    EXPECT_TRUE(log.Contains("[TOP10][1] count=2, lastProcessedTimeInUs=9, /a | "));
    EXPECT_TRUE(log.Contains("[TOP10][2] count=1, lastProcessedTimeInUs=3, /b | "));

    // Each block header prints n and the title as given.
    EXPECT_EQ(DumpToText(cache, 1, "X").find("Top 1 X [1]:\n Name                 = /a\n"), 0u);
}

TEST_F(TopNTest, SizesBeyond32BitsPrintWhole)
{
    QELOTopNScannedFilesCache cache(1000, 1);
    // The size is above 2^32 and the open count above INT32_MAX, so any narrower width would cut
    // them in the log, text or JSON.
    cache.AddCacheNode("/big", File("/big", 5000000000ull, 3000000000ll, 1), QELOTopNScannedFilesValue::Dump, NULL, 1);
    qtest::LogCapture log;
    cache.DumpCache();
    EXPECT_TRUE(log.Contains("[NODE 0] file[/big] size[5000000000] openCount[3000000000] closeCount[1] | "))
        << ::testing::PrintToString(log.Lines());
    std::string text = DumpToText(cache, 10, "Scanned File");
    EXPECT_NE(text.find(" Size                 = 5000000000\n OpenCount            = 3000000000\n"), std::string::npos)
        << text;
    EXPECT_NE(Metrics(cache, 10, false).find("\"size\":5000000000,"), std::string::npos);
}

TEST_F(TopNTest, DumpOfTheFileIsCutTo4095Characters)
{
    std::string out;
    QELOTopNScannedFilesValue::Dump("k", File(std::string(5000, 'p').c_str(), 1, 1, 1), out);
    // The 5000-character path makes the dump longer than the limit; it is cut to 4095 characters
    // and still starts with the file field.
    EXPECT_EQ(out.size(), 4095u);
    EXPECT_EQ(out.compare(0, 6, "file[p"), 0);
}

// Runs fn on another thread; a deadlock fails the test instead of hanging it.
void WithinDeadline(const std::function<void()> &fn, std::chrono::seconds deadline)
{
    // The future's destructor would wait for fn, so on timeout the test aborts instead of
    // returning; fflush runs first so the failure message is written.
    auto done = std::async(std::launch::async, fn);
    if (done.wait_for(deadline) != std::future_status::ready) {
        ADD_FAILURE() << "operations did not finish: deadlock";
        std::fflush(nullptr);
        std::abort();
    }
    done.get();
}

// Counted atomically because releases come from eight threads; only this test touches it.
std::atomic<int> g_concurrent_released{0};
void CountRelease(const std::string &, const QELOTopNScannedFilesValue &) { g_concurrent_released++; }
void DumpFile(const std::string &, const QELOTopNScannedFilesValue &v, std::string &out) { out = v.file; }

TEST_F(TopNTest, ManyThreadsMixingEveryOperation)
{
    qelo_log_mask = 0;  // dumps run, but their lines are not written
    // Resizes keep the capacity between 8 and 107 against 200 keys, so adds keep evicting.
    QELOTopNScannedFilesCache cache(64, 1);
    std::mutex resize_mu;
    uint32_t last_capacity = 64;

    WithinDeadline(
        [&] {
            std::vector<std::thread> threads;
            for (int t = 0; t < 8; t++) {
                threads.emplace_back([&, t] {
                    // Seeded per thread, so each thread issues the same operation sequence on
                    // every run, while the interleaving varies.
                    std::mt19937 rng(t + 1);
                    for (int i = 0; i < 3000; i++) {
                        std::string key = "/f" + std::to_string(rng() % 200);
                        switch (rng() % 10) {
                        case 0: {
                            // The mutex changes last_capacity and the cache's capacity together,
                            // so after the joins last_capacity is the capacity set by the final
                            // Resize.
                            std::lock_guard<std::mutex> g(resize_mu);
                            last_capacity = 8 + rng() % 100;
                            cache.Resize(last_capacity);
                            break;
                        }
                        case 1: {
                            char *json = NULL;
                            cache.GetTopNMetrics(&json, 10, i % 2 == 0);
                            EXPECT_NE(json, nullptr);
                            free(json);
                            break;
                        }
                        case 2:
                            // Flushes only on every 50th iteration, so the cache mostly stays
                            // full.
                            if (i % 50 == 0)
                                cache.FlushCache();
                            else
                                cache.DumpCache();
                            break;
                        case 3:
                        case 4: {
                            QELOTopNScannedFilesValue v;
                            cache.GetCacheValue(key, v);
                            cache.IsCacheExist(key);
                            break;
                        }
                        default:
                            cache.AddCacheNode(key, File(key.c_str(), i, 1, 0), DumpFile, CountRelease, i);
                            break;
                        }
                    }
                });
            }
            for (auto &th : threads)
                th.join();
        },
        std::chrono::seconds(120));

    // No add after the last Resize may leave the cache above that capacity.
    EXPECT_LE(cache.Size(), last_capacity);
    EXPECT_GT(g_concurrent_released.load(), 0);
}

}  // namespace
