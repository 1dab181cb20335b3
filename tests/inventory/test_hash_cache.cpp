// The hash cache as seen through zqinv_query and the metrics record: recency and eviction, partial hits,
// out-of-date entries, what a store keeps, and keys of different masks side by side.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zqinv_test_env.h"

using namespace zqtest;

namespace {

enum : size_t {
    kQueries = 32,
    kMisses = 40,
    kHits = 48,
    kPartialHits = 56,
    kOutOfDate = 64,
    kWipeOuts = 72,
    kUpdateOk = 120,
    kUpdateFailed = 128,
    kHashHelperCalls = 176,
    kWaits = 184,
};

class HashCacheTest : public EngineTest {
protected:
    // Asks for SHA-1 of path with the keep bit; returns cacheExistence.
    uint32_t Ask(const std::string &path, uint32_t flags = 0x02)
    {
        metadata_input_s in = MakeQuery(path.c_str(), flags);
        Answer out;
        EXPECT_EQ(Query(in, out), 0) << path;
        return out.cacheExistence;
    }
    bool IsCached(const std::string &path)
    {
        int before = Script().HashCalls();
        Ask(path);
        return Script().HashCalls() == before;
    }
};

}  // namespace

TEST_F(HashCacheTest, CapacityEvictsTheLeastRecentlyUsed)
{
    struct Case {
        const char *name;
        std::vector<std::string> sequence;
        std::string evicted;
        std::vector<std::string> kept;
    } cases[] = {
        {"plain", {"/e/1", "/e/2", "/e/3", "/e/4"}, "/e/1", {"/e/2", "/e/3", "/e/4"}},
        {"hit refreshes", {"/e/1", "/e/2", "/e/3", "/e/1", "/e/4"}, "/e/2", {"/e/1", "/e/3", "/e/4"}},
    };
    for (const Case &c : cases) {
        zqinv_flush_cache(0);
        ASSERT_EQ(zqinv_set_cache_capacity(0, 3), 0);
        zqinv_reset_metrics();
        LogSink::Get().Clear();
        for (const auto &p : c.sequence)
            Ask(p);
        EXPECT_EQ(MetricAt(kWipeOuts), 1u) << c.name;
        EXPECT_EQ(LogSink::Get().Count("Reach max cache capacity, start to remove oldest one"), 1) << c.name;
        EXPECT_TRUE(LogSink::Get().Contains("path=" + c.evicted + ", size=100")) << "evicted node dumped, " << c.name;
        // Kept paths answer without the helper (checked before the evicted one comes back and evicts again).
        for (const auto &p : c.kept)
            EXPECT_TRUE(IsCached(p)) << p << ", " << c.name;
        EXPECT_FALSE(IsCached(c.evicted)) << c.name;
    }
    ASSERT_EQ(zqinv_set_cache_capacity(0, 4096), 0);
}

TEST_F(HashCacheTest, CapacityIsClampedAndShrinkingEvicts)
{
    for (uint32_t v : {0u, 4097u, 100000u}) {
        LogSink::Get().Clear();
        EXPECT_EQ(zqinv_set_cache_capacity(0, v), 0);
        EXPECT_TRUE(LogSink::Get().Contains("Set max cache capacity to 4096")) << v;
    }
    for (const char *p : {"/s/1", "/s/2", "/s/3"})
        Ask(p);
    LogSink::Get().Clear();
    EXPECT_EQ(zqinv_set_cache_capacity(0, 1), 0);
    EXPECT_TRUE(LogSink::Get().Contains("Set max cache capacity to 1"));
    EXPECT_EQ(MetricAt(kWipeOuts), 2u);
    EXPECT_TRUE(IsCached("/s/3"));
    EXPECT_FALSE(IsCached("/s/2"));
    zqinv_set_cache_capacity(0, 4096);
}

TEST_F(HashCacheTest, PartialHitHandsTheHelperOnlyWhatIsMissing)
{
    ASSERT_EQ(Ask("/p/file", 0x02), 1u);
    LogSink::Get().Clear();
    metadata_input_s in = MakeQuery("/p/file", 0x06);
    Answer out;
    ASSERT_EQ(Query(in, out), 0);
    EXPECT_EQ(MetricAt(kPartialHits), 1u);
    EXPECT_TRUE(LogSink::Get().Contains("Cache query: cache partial hits, /p/file"));
    ASSERT_EQ(Script().HashCalls(), 2);
    EXPECT_EQ(Script().hashFlagsSeen[1] & 0x02, 0x02u) << "cached SHA-1 already merged in";
    EXPECT_EQ(Script().hashFlagsSeen[1] & 0x04, 0u);
    EXPECT_EQ(out.cacheExistence, 1u);

    // After the kept store both digests are cached and accumulate.
    Answer again;
    ASSERT_EQ(Query(in, again), 0);
    EXPECT_EQ(Script().HashCalls(), 2);
    EXPECT_EQ(MetricAt(kHits), 1u);
    EXPECT_EQ(again.cacheExistence, 1u);
    EXPECT_EQ(again.sha1[0], DigestByte("/p/file", 0x02));
    EXPECT_EQ(again.sha256[31], DigestByte("/p/file", 0x04));
}

TEST_F(HashCacheTest, ChangedTimeIsOutOfDateForAPathKeyAndANewEntryForAFullKey)
{
    // Path-only key: a different time finds the entry, reports it out of date and refreshes it.
    metadata_input_s first = MakeQuery("/t/file", 0x02, ZQINV_INV_KEEP_IN_CACHE, 0x01, 100, 1000);
    Answer a;
    ASSERT_EQ(Query(first, a), 0);
    metadata_input_s later = MakeQuery("/t/file", 0x02, ZQINV_INV_KEEP_IN_CACHE, 0x01, 100, 2000);
    Answer b;
    ASSERT_EQ(Query(later, b), 0);
    EXPECT_EQ(MetricAt(kOutOfDate), 1u);
    EXPECT_TRUE(LogSink::Get().Contains("Cache query: cache out-of-date, (2000/1000) /t/file"));
    EXPECT_EQ(Script().HashCalls(), 2);
    LogSink::Get().Clear();
    zqinv_dump_cache();
    EXPECT_TRUE(LogSink::Get().Contains("CacheMap.size=1"));
    EXPECT_TRUE(LogSink::Get().Contains("path=/t/file, size=100, mtime=2000")) << "node refreshed to the new time";
    Answer c;
    ASSERT_EQ(Query(later, c), 0);
    EXPECT_EQ(Script().HashCalls(), 2);

    // Path, size and time: the changed time is simply another key.
    zqinv_flush_cache(0);
    zqinv_reset_metrics();
    metadata_input_s full1 = MakeQuery("/t/full", 0x02, ZQINV_INV_KEEP_IN_CACHE, 0x07, 100, 1000);
    metadata_input_s full2 = MakeQuery("/t/full", 0x02, ZQINV_INV_KEEP_IN_CACHE, 0x07, 100, 2000);
    Answer d, e;
    ASSERT_EQ(Query(full1, d), 0);
    ASSERT_EQ(Query(full2, e), 0);
    EXPECT_EQ(MetricAt(kOutOfDate), 0u);
    EXPECT_EQ(MetricAt(kMisses), 2u);
    LogSink::Get().Clear();
    zqinv_dump_cache();
    EXPECT_TRUE(LogSink::Get().Contains("CacheMap.size=2"));
}

TEST_F(HashCacheTest, RefreshedEntryForgetsWhatItHeldForTheOldTime)
{
    // Path-only key: SHA-1 and MD5 kept for time 1000.
    metadata_input_s both = MakeQuery("/r/file", 0x0a, ZQINV_INV_KEEP_IN_CACHE, 0x01, 100, 1000);
    Answer a;
    ASSERT_EQ(Query(both, a), 0);
    // The file changed: SHA-1 for time 2000 is out of date, computed again and kept.
    metadata_input_s sha1 = MakeQuery("/r/file", 0x02, ZQINV_INV_KEEP_IN_CACHE, 0x01, 100, 2000);
    Answer b;
    ASSERT_EQ(Query(sha1, b), 0);
    EXPECT_EQ(MetricAt(kOutOfDate), 1u);
    ASSERT_EQ(Script().HashCalls(), 2);
    // The MD5 held for time 1000 belongs to the old content: it is not an answer for time 2000.
    metadata_input_s md5 = MakeQuery("/r/file", 0x08, ZQINV_INV_KEEP_IN_CACHE, 0x01, 100, 2000);
    Answer c;
    ASSERT_EQ(Query(md5, c), 0);
    EXPECT_EQ(Script().HashCalls(), 3) << "stale MD5 served from the cache";
    EXPECT_EQ(MetricAt(kHits), 0u);
    EXPECT_EQ(Script().hashFlagsSeen[2] & 0x08, 0u);
    // What was computed for time 2000 accumulates as before.
    metadata_input_s again = MakeQuery("/r/file", 0x0a, ZQINV_INV_KEEP_IN_CACHE, 0x01, 100, 2000);
    Answer d;
    ASSERT_EQ(Query(again, d), 0);
    EXPECT_EQ(Script().HashCalls(), 3);
    EXPECT_EQ(MetricAt(kHits), 1u);
}

TEST_F(HashCacheTest, StoreKeepsTheCallersSizeAndTime)
{
    Script().helperSize = 999;
    Script().helperMtime = 555;
    metadata_input_s in = MakeQuery("/st/size", 0x83, ZQINV_INV_KEEP_IN_CACHE, 0x07, 100, 1000);
    Answer first;
    ASSERT_EQ(Query(in, first), 0);
    // The first query's size and time were not in the answer, so the helper filled them with its values.
    EXPECT_EQ(first.fileSize, 999u);
    Answer hit;
    ASSERT_EQ(Query(in, hit), 0);
    EXPECT_EQ(Script().HashCalls(), 1);
    EXPECT_EQ(hit.fileSize, 100u);
    EXPECT_EQ(hit.modificationTime, 1000u);
    EXPECT_EQ(hit.resultFlags & 0x83, 0x83u);
}

TEST_F(HashCacheTest, SignerListFollowsTheLatestAnswer)
{
    const char *path = "/sig/file";
    // A list of two is cached and handed out as a fresh copy.
    Script().giveSigners = true;
    Script().signers = {"Signer One", "Signer Two"};
    metadata_input_s in = MakeQuery(path, 0x12);
    Answer a;
    ASSERT_EQ(Query(in, a), 0);
    Answer b;
    ASSERT_EQ(Query(in, b), 0);
    EXPECT_EQ(Script().HashCalls(), 1);
    ASSERT_EQ(b.signerCount, 2u);
    ASSERT_NE(b.signers, nullptr);
    EXPECT_NE(b.signers, a.signers);
    EXPECT_STREQ(b.signers[1], "Signer Two");

    // A store whose answer lacks the signer bit drops the cached list.
    Answer noSigners;
    noSigners.resultFlags = ZQINV_QUERY_MD5;
    ASSERT_EQ(zqinv_update_metadata(&in, &noSigners), 0);
    Script().giveSigners = false;
    Answer c;
    ASSERT_EQ(Query(in, c), 0);
    EXPECT_EQ(Script().HashCalls(), 2) << "signer list no longer cached";
    EXPECT_EQ(c.resultFlags & 0x10, 0u);

    // An empty list is an answer: bit 0x10 with count 0.
    zqinv_flush_cache(0);
    Script().giveSigners = true;
    Script().signers.clear();
    Answer e;
    ASSERT_EQ(Query(in, e), 0);
    Answer f;
    f.signers = new zqinv_signer_name_t[1];  // an earlier list in the answer is freed, not leaked
    f.signerCount = 1;
    ASSERT_EQ(Query(in, f), 0);
    EXPECT_EQ(Script().HashCalls(), 3);
    EXPECT_EQ(f.resultFlags & 0x10, 0x10u);
    EXPECT_EQ(f.signerCount, 0u);
    EXPECT_EQ(f.signers, nullptr);
}

TEST_F(HashCacheTest, EveryHitCarriesFeedbackAndOwnersShareAnEntry)
{
    metadata_input_s in = MakeQuery("/fb/file", 0x02);
    Answer a;
    ASSERT_EQ(Query(in, a), 0);
    EXPECT_EQ(a.resultFlags & 0x40, 0u) << "the helper gave no feedback";
    in.ownerId = "1111-2222-3333";
    Answer b;
    ASSERT_EQ(Query(in, b), 0);
    EXPECT_EQ(Script().HashCalls(), 1) << "another owner finds the same entry";
    EXPECT_EQ(b.resultFlags & 0x40, 0x40u);
    EXPECT_EQ(b.feedback, 0u);
    in.ownerId = nullptr;
    Answer c;
    ASSERT_EQ(Query(in, c), 0);
    EXPECT_EQ(Script().HashCalls(), 1);

    // A stored feedback flag comes back.
    Script().giveFeedback = true;
    metadata_input_s fb = MakeQuery("/fb/flag", 0x02);
    Answer d, e;
    ASSERT_EQ(Query(fb, d), 0);
    ASSERT_EQ(Query(fb, e), 0);
    EXPECT_EQ(e.feedback, 1u);
}

TEST_F(HashCacheTest, WithoutTheKeepBitNothingIsCached)
{
    metadata_input_s in = MakeQuery("/nokeep", 0x02, 0);
    for (int i = 0; i < 2; ++i) {
        Answer out;
        ASSERT_EQ(Query(in, out), 0);
        EXPECT_EQ(out.cacheExistence, 1u);
    }
    EXPECT_EQ(Script().HashCalls(), 2);
    LogSink::Get().Clear();
    zqinv_dump_cache();
    EXPECT_EQ(LogSink::Get().Count("CacheMap.size=0"), 2);
}

TEST_F(HashCacheTest, SkipHashAnswersFromTheCacheOnly)
{
    metadata_input_s skip = MakeQuery("/skip", 0x06, ZQINV_INV_SKIP_HASH);
    Answer empty;
    ASSERT_EQ(Query(skip, empty), 0);
    EXPECT_EQ(Script().HashCalls(), 0);
    EXPECT_EQ(empty.resultFlags, 0u);
    EXPECT_EQ(empty.cacheExistence, 0u);

    Ask("/skip", 0x02);
    Answer partial;
    ASSERT_EQ(Query(skip, partial), 0);
    EXPECT_EQ(Script().HashCalls(), 1);
    EXPECT_EQ(partial.resultFlags & 0x06, 0x02u) << "what the partial hit copied";
    EXPECT_EQ(partial.cacheExistence, 0u);
}

TEST_F(HashCacheTest, UpdateMetadataStoresAndCounts)
{
    metadata_input_s in = MakeQuery("/upd", 0x02);
    Answer given;
    given.resultFlags = 0x02;
    memset(given.sha1, 0x5a, sizeof(given.sha1));
    EXPECT_EQ(zqinv_update_metadata(&in, &given), 0);
    EXPECT_EQ(zqinv_update_metadata(nullptr, &given), 0);
    EXPECT_EQ(MetricAt(kUpdateOk), 1u);
    EXPECT_EQ(MetricAt(kUpdateFailed), 1u);
    Answer out;
    ASSERT_EQ(Query(in, out), 0);
    EXPECT_EQ(Script().HashCalls(), 0);
    EXPECT_EQ(out.sha1[19], 0x5a);
}

// Keys of different masks in one cache: the map must stay ordered, so every kept entry is found again.
TEST_F(HashCacheTest, KeysOfDifferentMasksLiveSideBySide)
{
    const uint32_t masks[] = {0x07, 0x01, 0x03, 0x1f, 0x06};
    std::vector<metadata_input_s> queries;
    std::vector<std::string> paths;
    for (int i = 0; i < 60; ++i)
        paths.push_back("/mix/" + std::to_string((i * 37) % 60));
    for (int i = 0; i < 60; ++i) {
        metadata_input_s in = MakeQuery(paths[i].c_str(), 0x02, ZQINV_INV_KEEP_IN_CACHE, masks[i % 5],
                                        100 + (uint64_t)i, 1000);
        queries.push_back(in);
        Answer out;
        ASSERT_EQ(Query(in, out), 0);
    }
    int calls = Script().HashCalls();
    for (auto &in : queries) {
        Answer out;
        ASSERT_EQ(Query(in, out), 0);
        EXPECT_EQ(out.sha1[0], DigestByte(in.filepath, 0x02)) << in.filepath;
    }
    EXPECT_EQ(Script().HashCalls(), calls);
    EXPECT_EQ(MetricAt(kHits), 60u);
}

TEST_F(HashCacheTest, QueryCountersAddUp)
{
    Ask("/c/1");
    Ask("/c/1");
    Ask("/c/2");
    EXPECT_EQ(MetricAt(kQueries), 3u);
    EXPECT_EQ(MetricAt(kMisses), 2u);
    EXPECT_EQ(MetricAt(kHits), 1u);
    EXPECT_EQ(MetricAt(kHashHelperCalls), 2u);
    EXPECT_EQ(MetricAt(kWaits), 0u);
}
