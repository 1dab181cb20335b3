// Engine lifecycle, routing of a query to the two caches, parameter checks and the metrics record.
#include <gtest/gtest.h>

#include <cstddef>

#include "zqinv_test_env.h"

using namespace zqtest;

namespace {

// A helper that writes nothing and returns 0, used only to fill one slot of the callback table
// when checking that init refuses a null slot.
int HashOnly(metadata_input_s *, metadata_output_s *, void *)
{
    return 0;
}

}  // namespace

// Runs without the EngineTest fixture, so it registers the log callback and sets up the working
// directory itself. It walks the engine from uninitialised through init, refused re-init, deinit
// and a second init.
TEST(ZqinvLifecycle, StatesRefusalsAndReinit)
{
    ASSERT_EQ(zqinv_register_log_cb(LogSink::Callback), 0);
    // Other tests of this program may have run before: every one of them ends deinitialised, which is
    // the state the engine also starts in.
    zqinv_deinit();
    // Once a callback is registered, a null one is refused with 3.
    EXPECT_EQ(zqinv_register_log_cb(nullptr), 3);

    metadata_input_s in = MakeQuery("/tmp/a", 0x0e);
    Answer out;
    // 0x1234 is a sentinel; keeping it proves that a refused query writes nothing into the answer.
    out.resultFlags = 0x1234;
    // Before init, query, status, metrics, reset and deinit all return 100, the value that deinit
    // logs as "not inited".
    EXPECT_EQ(zqinv_query(&in, &out, nullptr), 100);
    EXPECT_EQ(out.resultFlags, 0x1234u) << "nothing written before init";
    EXPECT_EQ(out.cacheExistence, 0u);
    EXPECT_EQ(zqinv_get_status(), 100);
    zqinv_metrics_s m;
    uint32_t copied = 0;
    EXPECT_EQ(zqinv_get_metrics(&m, sizeof(m), &copied), 100);
    EXPECT_EQ(zqinv_reset_metrics(), 100);
    EXPECT_EQ(zqinv_deinit(), 100);
    EXPECT_TRUE(LogSink::Get().Contains("ZQ Inventory Engine deinit failed: Engine is not inited"));

    // Database functions answer 312 in every state; the cache functions refuse an unknown selector.
    auto dbAll = [] {
        EXPECT_EQ(zqinv_db_init(), 312);
        EXPECT_EQ(zqinv_db_set_enable(true), 312);
        EXPECT_EQ(zqinv_db_get_enable(), 312);
        EXPECT_EQ(zqinv_db_get_status(), 312);
        EXPECT_EQ(zqinv_flush_cache(2), 3);
        EXPECT_EQ(zqinv_flush_cache(-1), 3);
        EXPECT_EQ(zqinv_set_cache_capacity(2, 5), 3);
    };
    dbAll();

    // Init runs with the working directory switched to a temporary directory that holds
    // zqinveng.ini. The old directory is saved in cwd and restored at the end.
    qtest::TempDir dir;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    qtest::WriteFile(dir / "zqinveng.ini", kDefaultIni);

    LogSink::Get().Clear();
    // A null table and a table with either slot null are each refused with 102, logged once,
    // register nothing, and leave the status at 100.
    EXPECT_EQ(zqinv_init(nullptr), 102);
    metadata_query_fptrs_s noType{HashOnly, nullptr};
    EXPECT_EQ(zqinv_init(&noType), 102);
    metadata_query_fptrs_s noHash{nullptr, HashOnly};
    EXPECT_EQ(zqinv_init(&noHash), 102);
    EXPECT_EQ(LogSink::Get().Count("ZQ Inventory Engine register query callback failed: invalid parameter"), 3);
    EXPECT_FALSE(LogSink::Get().Contains("register query callback successfully")) << "nothing registered";
    EXPECT_EQ(zqinv_get_status(), 100);

    // The table takes the hash helper first and the file-type helper second, the order noType and
    // noHash above depend on.
    metadata_query_fptrs_s fptrs{HashHelper, FileTypeHelper};
    EXPECT_EQ(zqinv_init(&fptrs), 0);
    EXPECT_EQ(zqinv_get_status(), 101);
    // The registration lines name the cache template's file and function.
    auto entries = LogSink::Get().Entries();
    int registrations = 0;
    for (const auto &e : entries) {
        if (e.message == "ZQ Inventory Engine register query callback successfully") {
            ++registrations;
            EXPECT_EQ(e.file, "zqinv_lru_cache");
            EXPECT_EQ(e.function, "RegisterMetaQueryCallback");
            EXPECT_EQ(e.level, (uint32_t)ZQINV_LOG_DEBUG);
        }
        if (e.message == "ZQ Inventory Engine init successfully") {
            EXPECT_EQ(e.file, "zqinv_engine");
            EXPECT_EQ(e.function, "Init");
            EXPECT_EQ(e.level, (uint32_t)ZQINV_LOG_INFO);
            EXPECT_GT(e.line, 0u);
        }
    }
    // Exactly two registration lines come from one successful init.
    EXPECT_EQ(registrations, 2);

    LogSink::Get().Clear();
    // A second init is refused with 101, the same value get_status reports while initialised.
    EXPECT_EQ(zqinv_init(&fptrs), 101);
    EXPECT_TRUE(LogSink::Get().Contains("ZQ Inventory Engine init failed: already been initialized"));
    EXPECT_FALSE(LogSink::Get().Contains("is initializing")) << "a refused init reads no settings";
    dbAll();

    LogSink::Get().Clear();
    EXPECT_EQ(zqinv_deinit(), 0);
    EXPECT_TRUE(LogSink::Get().Contains("ZQ Inventory Engine deinit: All threads leaves successfully, retry=0"));
    EXPECT_TRUE(LogSink::Get().Contains("ZQ Inventory Engine deinit successfully"));
    // A second deinit is refused with 100 because the engine is already down.
    EXPECT_EQ(zqinv_deinit(), 100);
    EXPECT_EQ(zqinv_get_status(), 100);

    // Init after deinit works in the same process, and the caches answer again.
    EXPECT_EQ(zqinv_init(&fptrs), 0);
    // Resets the scripted helpers so this query sees their default behaviour after the re-init.
    Script().Reset();
    Answer out2;
    metadata_input_s q = MakeQuery("/tmp/again", 0x02);
    int ctx = 42;
    EXPECT_EQ(zqinv_query(&q, &out2, &ctx), 0);
    EXPECT_EQ(zqinv_deinit(), 0);
    zqinv_flush_cache(0);
    // Restores the saved directory so later tests do not run inside the removed temporary
    // directory.
    ASSERT_EQ(chdir(cwd), 0);
}

// Each flag set must reach only the helpers whose bits it carries. The third MakeQuery argument,
// 0, leaves out the keep bit and every case uses a fresh path, so nothing is answered from the
// cache.
TEST_F(EngineTest, QueryFlagsRouteToTheHelpersTheyName)
{
    struct Case {
        uint32_t flags;
        int hashCalls;
        int typeCalls;
    } cases[] = {
        {0x100, 0, 1},
        {0x02, 1, 0},
        {0x00, 0, 0},
        {0x102, 1, 1},
    };
    int n = 0;
    for (const Case &c : cases) {
        // Resetting per case makes HashCalls and TypeCalls count only this case's calls.
        Script().Reset();
        std::string path = "/route/" + std::to_string(n++);
        metadata_input_s in = MakeQuery(path.c_str(), c.flags, 0);
        Answer out;
        EXPECT_EQ(Query(in, out), 0) << std::hex << c.flags;
        EXPECT_EQ(Script().HashCalls(), c.hashCalls) << std::hex << c.flags;
        EXPECT_EQ(Script().TypeCalls(), c.typeCalls) << std::hex << c.flags;
        // Every requested bit must come back set; with 0x00 the check passes trivially.
        EXPECT_EQ(out.resultFlags & c.flags, c.flags);
    }
}

TEST_F(EngineTest, ParameterChecks)
{
    Answer out;
    // fileOperation 0x01 with a null path is refused with 3 before any helper runs.
    metadata_input_s in = MakeQuery(nullptr, 0x02, 0, 0x01);
    EXPECT_EQ(Query(in, out), 3);
    EXPECT_TRUE(LogSink::Get().Contains("Invalid parameter: fileOperation=0x00000001 with NULL filepath"));
    EXPECT_EQ(Script().HashCalls(), 0);

    // Size and time only: no path is needed.
    metadata_input_s sizeTime = MakeQuery(nullptr, 0x02, 0, 0x06);
    Answer out2;
    EXPECT_EQ(Query(sizeTime, out2), 0);
    EXPECT_EQ(Script().HashCalls(), 1);

    // A null input or a null answer is refused with 3, and each refusal logs one "metaIn=0x" line.
    EXPECT_EQ(zqinv_query(nullptr, &out, nullptr), 3);
    EXPECT_EQ(zqinv_query(&in, nullptr, nullptr), 3);
    EXPECT_EQ(LogSink::Get().Count("Invalid parameter: metaIn=0x"), 2);
}

// A failing file-type helper makes the query return its code, 3, yet the hash bits 0x0e are still
// answered and no hash error is logged.
TEST_F(EngineTest, FileTypeFailureIsReturnedWhileTheHashesStillArrive)
{
    Script().typeRc = 3;
    metadata_input_s in = MakeQuery("/types/fails", 0x10e);
    Answer out;
    EXPECT_EQ(Query(in, out), 3);
    EXPECT_EQ(out.resultFlags & 0x0e, 0x0eu);
    EXPECT_EQ(out.resultFlags & ZQINV_QUERY_FILE_TYPE, 0u);
    EXPECT_EQ(out.sha1[0], DigestByte("/types/fails", ZQINV_QUERY_SHA1));
    EXPECT_TRUE(LogSink::Get().Contains("Error query file type cache 3"));
    EXPECT_FALSE(LogSink::Get().Contains("Error query hash cache"));

    // A failing hash helper is handed back unchanged and stores nothing.
    Script().Reset();
    Script().hashRc = 77;
    metadata_input_s h = MakeQuery("/hash/fails", 0x02);
    Answer out2;
    EXPECT_EQ(Query(h, out2), 77);
    EXPECT_EQ(out2.cacheExistence, 0u);
    EXPECT_TRUE(LogSink::Get().Contains("Error query hash cache 77"));
    Script().hashRc = 0;
    Answer out3;
    // Only one call has been counted so far, so the second counted call shows the failed answer
    // left nothing to serve.
    EXPECT_EQ(Query(h, out3), 0);
    EXPECT_EQ(Script().HashCalls(), 2) << "the failed answer was not cached";
}

// The file-type counters sit at offsets 80, 88, 96, 104 and 112 of the metrics record, apart from
// the hash query count at 32.
TEST_F(EngineTest, FileTypeCacheHitsAndCountsAtItsOffsets)
{
    metadata_input_s in = MakeQuery("/types/one", 0x100);
    Answer a, b;
    EXPECT_EQ(Query(in, a), 0);
    EXPECT_EQ(a.cacheExistence, 1u);
    EXPECT_EQ(Query(in, b), 0);
    EXPECT_EQ(b.fileTypeMajor, 7);
    EXPECT_EQ(b.fileTypeMinor, 9);
    EXPECT_EQ(b.resultFlags & ZQINV_QUERY_FILE_TYPE, ZQINV_QUERY_FILE_TYPE);
    EXPECT_EQ(b.cacheExistence, 1u);
    EXPECT_EQ(Script().TypeCalls(), 1);
    // A new time on a path-only key is out of date.
    metadata_input_s pathOnly = MakeQuery("/types/two", 0x100, ZQINV_INV_KEEP_IN_CACHE, 0x01, 100, 1000);
    Answer c, d;
    EXPECT_EQ(Query(pathOnly, c), 0);
    pathOnly.modificationTime = 2000;
    EXPECT_EQ(Query(pathOnly, d), 0);
    // Three type calls: the first /types/one, the first /types/two, and the refresh after the time
    // changed to 2000. The counters below tally the same way: b hit, two misses, one out of date.
    EXPECT_EQ(Script().TypeCalls(), 3);

    EXPECT_EQ(MetricAt(80), 1u);   // hits
    EXPECT_EQ(MetricAt(88), 2u);   // misses
    EXPECT_EQ(MetricAt(96), 1u);   // out of date
    EXPECT_EQ(MetricAt(112), 3u);  // helper calls
    EXPECT_EQ(MetricAt(32), 0u) << "the hash cache was not asked";

    // Shrinking the file-type cache to 1 wipes out one entry, and the dump names /types/one, the
    // least recently used. Capacity is restored to 4096 afterwards.
    zqinv_set_cache_capacity(1, 1);
    EXPECT_EQ(MetricAt(104), 1u);  // wipe-outs
    EXPECT_TRUE(LogSink::Get().Contains("Node: path=/types/one major=7, minor=9, mtime=1000, queryFlag=384"));
    zqinv_set_cache_capacity(1, 4096);
}

TEST_F(EngineTest, MetricsRecordCopiesBySizeAndCarriesTheVersion)
{
    metadata_input_s in = MakeQuery("/m/1", 0x02);
    Answer out;
    ASSERT_EQ(Query(in, out), 0);

    struct Case {
        uint32_t size;
        uint32_t copied;
    } cases[] = {{100, 100}, {192, 192}, {4096, 192}, {1, 1}};
    for (const Case &c : cases) {
        // Filled with 0xab so a byte written past the copied count would show at buf[c.copied].
        std::vector<unsigned char> buf(4096, 0xab);
        uint32_t copied = 0;
        ASSERT_EQ(zqinv_get_metrics(reinterpret_cast<zqinv_metrics_s *>(buf.data()), c.size, &copied), 0) << c.size;
        EXPECT_EQ(copied, c.copied) << c.size;
        EXPECT_EQ(buf[c.copied], 0xab) << "nothing written past the copied bytes, size " << c.size;
    }
    zqinv_metrics_s m = Metrics();
    char version[32] = "1.1.1037";
    // Compares all 32 bytes, so everything after the version text must be NUL.
    EXPECT_EQ(memcmp(m.version, version, sizeof(version)), 0) << "version padded with NUL";
    EXPECT_EQ(MetricAt(32), 1u);   // queries
    EXPECT_EQ(MetricAt(40), 1u);   // misses
    EXPECT_EQ(MetricAt(176), 1u);  // hash helper calls
    // The five counters at offsets 136 to 168 stay zero after one hash query.
    for (size_t off = 136; off <= 168; off += 8)
        EXPECT_EQ(MetricAt(off), 0u) << off;

    uint32_t copied = 7;
    // A size of 0, a null record and a null copied pointer are each refused with 3.
    EXPECT_EQ(zqinv_get_metrics(&m, 0, &copied), 3);
    EXPECT_TRUE(LogSink::Get().Contains("Invalid metrics data size = 0"));
    EXPECT_EQ(zqinv_get_metrics(nullptr, sizeof(m), &copied), 3);
    EXPECT_EQ(zqinv_get_metrics(&m, sizeof(m), nullptr), 3);

    EXPECT_EQ(zqinv_reset_metrics(), 0);
    EXPECT_EQ(MetricAt(32), 0u);
    EXPECT_EQ(MetricAt(176), 0u);
}

TEST_F(EngineTest, DumpsGoThroughTheCallback)
{
    metadata_input_s in = MakeQuery("/dump/1", 0x02);
    Answer out;
    ASSERT_EQ(Query(in, out), 0);
    LogSink::Get().Clear();
    zqinv_dump_metrics();
    EXPECT_TRUE(LogSink::Get().Contains(
        "Cache Metrics: Query=1, Miss=1, Hit=0, PartialHit=0, Out-of-date=0, WipeOuts=0, "
        "numOfCacheUpdateMetaDataSuccess=0, numOfCacheUpdateMetaDataFailure=0, numOfHelpFuncCalled=1, "
        "numOfWaitInHashCalculation=0"));
    EXPECT_TRUE(LogSink::Get().Contains(
        "File type cache Metrics: Hit=0, Miss=0, Out-of-date=0, WipeOuts=0, numOfHelpFuncCalled=0"));

    LogSink::Get().Clear();
    zqinv_dump_cache();
    auto entries = LogSink::Get().Entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0].message, ">>> DumpCache");
    EXPECT_EQ(entries[0].file, "zqinv_user");
    EXPECT_EQ(entries[0].function, "zqinv_dump_cache");
    EXPECT_TRUE(LogSink::Get().Contains("Cache capacity = 4096"));
    // One hash entry is stored. The later "CacheMap.size=0" line comes from the second, file-type
    // cache's dump.
    EXPECT_TRUE(LogSink::Get().Contains("CacheMap.size=1"));
    EXPECT_TRUE(LogSink::Get().Contains("CacheNodeList.size=1"));
    EXPECT_TRUE(LogSink::Get().Contains(
        "Key: flags=0x00000007, path=/dump/1, size=100, mtime=1000, deviceID=0, fileID=0"));
    // The node records queryFlags 0x83 although the query asked for 0x02, so the dump shows what
    // was stored, not what was requested.
    EXPECT_TRUE(LogSink::Get().Contains("Node: queryFlags=0x00000083, fileOperation=0x00000007, "
                                        "invOperation=0x00000001, path=/dump/1, size=100, mtime=1000, "
                                        "signerCount=0, feedback=0, recordTime="));
    EXPECT_TRUE(LogSink::Get().Contains("CacheMap.size=0")) << "the file-type cache is empty";
}

TEST_F(EngineTest, ProfilingTimesTheCallsWhenOn)
{
    // on starts true so the test can show that get_enable really writes false.
    bool on = true;
    EXPECT_EQ(zqinv_profiling_get_enable(&on), 0);
    EXPECT_FALSE(on);
    EXPECT_EQ(zqinv_profiling_get_enable(nullptr), 3);
    EXPECT_EQ(zqinv_profiling_set_enable(true), 0);
    metadata_input_s in = MakeQuery("/prof/1", 0x02);
    Answer out;
    EXPECT_EQ(Query(in, out), 0);
    EXPECT_EQ(zqinv_profiling_set_enable(false), 0);
    // Each of the five timed functions must log one "[PROFILING] <name> used " line during the
    // single query.
    for (const char *name : {"ZQINV_ENGINE::Query", "LRUCache::Query", "LRUCache::QueryLRUCache",
                             "LRUCache::MetaQueryCallback", "LRUCache::UpdateCache"})
        EXPECT_TRUE(LogSink::Get().Contains(std::string("[PROFILING] ") + name + " used ")) << name;
    int idx = LogSink::Get().Find("[PROFILING] ZQINV_ENGINE::Query used ");
    ASSERT_GE(idx, 0);
    EXPECT_EQ(LogSink::Get().Entries()[idx].file, "zqinv_profiling");
    LogSink::Get().Clear();
    Answer out2;
    // With profiling off again, the same query logs no profiling lines.
    EXPECT_EQ(Query(in, out2), 0);
    EXPECT_FALSE(LogSink::Get().Contains("[PROFILING]"));
}
