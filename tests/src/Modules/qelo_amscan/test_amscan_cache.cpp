// The real-time scan cache and the verdict writes of the scan scheduling module, linked from the built
// libqelo_amscan, with in-test probes at scan control and the real-time hook on the real event bus.
#include <gtest/gtest.h>

#include <string>

#include "amscan_core.h"
#include "amscan_test_util.h"
#include "qelo_log.h"
#include "test_support.h"

namespace {

using amtest::Block;
using amtest::NewRequest;
using amtest::NewRequester;

class AmscanCacheTest : public amtest::LibraryTest<AmscanCore> {
protected:
    // One scan as the module's DoScan runs it: the request and block lent to scan control, the cache
    // updated from what came back, the lent parts cleared before the release.
    void Scan(qelo_event *requester)
    {
        auto *request = static_cast<qelo_scan_request *>(requester->payload);
        qelo_event *scan = AmscanCore::NewScanEvent(request, requester);
        ASSERT_NE(scan, nullptr);
        send_qelo_event_sync(scan);
        AmscanCore::UpdateScanCacheByEvent(scan, request);
        AmscanCore::ReleaseScanEvent(scan);
    }

    bool Cached(const char *path, uint64_t size = 10, uint64_t mtime = 100)
    {
        qelo_event *e = qelo_event_alloc(0);
        bool hit = AmscanCore::IsEventInScanCache(e, path, size, mtime);
        qelo_event_release(e);
        return hit;
    }

    amtest::Probes probes;
};

TEST_F(AmscanCacheTest, OnlyAllowedRealTimeScansWithAVerdictAreRemembered)
{
    probes.AddScanControl();
    struct Case {
        const char *name;
        uint32_t verdict;
        uint16_t profile;
        int blockType;
        int32_t scanRc;
        bool zqva;
        bool added;
        const char *line;  // expected in the log, with the target
    } cases[] = {
        {"allowed real-time", 1, 1, QELO_DISPATCH_RESULT_TYPE_SCAN, 0, false, true, "[AMSCAN] Add AMRT cache, target="},
        {"allow once", 2, 1, QELO_DISPATCH_RESULT_TYPE_SCAN, 0, false, false, nullptr},
        {"manual scan", 1, 2, QELO_DISPATCH_RESULT_TYPE_SCAN, 0, false, false, nullptr},
        {"foreign block", 1, 1, QELO_DISPATCH_RESULT_TYPE_QUERY_VM, 0, false, false, nullptr},
        {"no verdict", 1, 1, QELO_DISPATCH_RESULT_TYPE_SCAN, 14, false, false,
         "[zq_am/6] | [AMSCAN] Skip update AMRT cache, target="},
        {"appliance", 1, 1, QELO_DISPATCH_RESULT_TYPE_SCAN, 0, true, false, nullptr},
    };
    probes.anyBlock = true;  // a foreign block gets the verdict too, so only its type can keep it out
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AmscanCore::AMScanCacheMap.FlushCache();
        logs.Clear();
        probes.verdict = c.verdict;
        probes.scanRc = c.scanRc;
        qelo_running_on_zqva = c.zqva ? 1 : 0;
        std::string path = std::string("/cache/") + c.name;
        qelo_event *q = NewRequester(NewRequest(path.c_str(), c.profile), c.blockType);
        Scan(q);
        EXPECT_EQ(Block(q)->action, c.verdict);  // scan control wrote where the requester reads
        qelo_running_on_zqva = 0;
        EXPECT_EQ(Cached(path.c_str()), c.added);
        EXPECT_EQ(AmscanCore::AMScanCacheMap.Size(), c.added ? 1u : 0u);
        if (c.line) {
            EXPECT_TRUE(logs.Contains(std::string(c.line) + path)) << c.line;
        }
        if (c.added) {
            EXPECT_TRUE(logs.Contains("[AMSCAN] Hit AMRT cache, skip scanning, target=" + path));
        }
        qelo_event_release(q);
    }
    // On the appliance a cached file is not answered from the cache either.
    qelo_event *q = NewRequester(NewRequest("/cache/before"));
    probes.verdict = 1;
    probes.scanRc = 0;
    Scan(q);
    qelo_event_release(q);
    ASSERT_TRUE(Cached("/cache/before"));
    qelo_running_on_zqva = 1;
    EXPECT_FALSE(Cached("/cache/before"));
}

TEST_F(AmscanCacheTest, AHitNeedsTheSamePathSizeAndModificationTime)
{
    probes.AddScanControl();
    qelo_event *q = NewRequester(NewRequest("/data/file", 1, 4096, 5000000000ull));
    Scan(q);
    qelo_event_release(q);
    struct Case {
        const char *path;
        uint64_t size, mtime;
        bool hit;
    } cases[] = {
        {"/data/file", 4096, 5000000000ull, true},
        {"/data/file", 4097, 5000000000ull, false},
        {"/data/file", 4096, 5000000001ull, false},
        {"/data/filf", 4096, 5000000000ull, false},
        {"/data/fil", 4096, 5000000000ull, false},
        {"/DATA/FILE", 4096, 5000000000ull, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Cached(c.path, c.size, c.mtime), c.hit) << c.path << " " << c.size << " " << c.mtime;
}

TEST_F(AmscanCacheTest, KeysOrderByNumbersBeforeThePath)
{
    AMScanCacheKey a, b;
    AMScanCacheKey::GenerateCacheKey(a, "/z", 1, 9);
    AMScanCacheKey::GenerateCacheKey(b, "/a", 2, 0);
    EXPECT_TRUE(a < b);  // size decides first
    AMScanCacheKey::GenerateCacheKey(b, "/a", 1, 10);
    EXPECT_TRUE(a < b);  // then the modification time
    AMScanCacheKey::GenerateCacheKey(b, "/zz", 1, 9);
    EXPECT_TRUE(a < b && !(b < a));  // then the bytes; a common prefix puts the shorter first
    AMScanCacheKey::GenerateCacheKey(b, nullptr, 0, 0);
    EXPECT_EQ(b.path, "");
}

TEST_F(AmscanCacheTest, TheLeastRecentlyUsedFileLeavesAFullCache)
{
    qelo_log_mask = 0x3c;  // ten thousand debug lines would only slow this down
    // The scan event as scan control hands it back: an allowed real-time verdict.
    qelo_event *scan = qelo_event_alloc(0);
    scan->result = EventDispatchResultCreate(QELO_DISPATCH_RESULT_TYPE_SCAN);
    scan->result_destructor = EventDispatchResultFree;
    Block(scan)->action = 1;
    auto add = [&](int i) {
        std::string path = "/evict/" + std::to_string(i);
        qelo_scan_request *r = NewRequest(path.c_str(), 1, 1000 + i);
        AmscanCore::UpdateScanCacheByEvent(scan, r);
        qelo_event_free_scan_request(r);
    };
    auto cached = [&](int i) { return Cached(("/evict/" + std::to_string(i)).c_str(), 1000 + i); };
    for (int i = 0; i < 10000; i++)
        add(i);
    EXPECT_EQ(AmscanCore::AMScanCacheMap.Size(), 10000u);
    add(10000);
    EXPECT_EQ(AmscanCore::AMScanCacheMap.Size(), 10000u);
    EXPECT_FALSE(cached(0));
    EXPECT_TRUE(cached(1));  // now the most recently used; 2 is the oldest
    add(10001);
    EXPECT_TRUE(cached(1));
    EXPECT_FALSE(cached(2));
    EXPECT_TRUE(cached(3));
    EXPECT_TRUE(cached(10001));
    qelo_event_release(scan);
}

TEST_F(AmscanCacheTest, APurgeIsOneSynchronousEventToTheHookAndALongPathDumpsCut)
{
    // Without a module at the hook's id the bus drops the purge.
    AmscanCore::SendKernelCachePurgeEvent();
    EXPECT_FALSE(logs.Contains("[AMSCAN] Send kernel cache purge event failed"));

    probes.AddHook();
    probes.AddScanControl();
    AmscanCore::SendKernelCachePurgeEvent();
    AmscanCore::SendKernelCachePurgeEvent();
    EXPECT_EQ(probes.purges.load(), 2);
    EXPECT_EQ(probes.badPurges.load(), 0);

    std::string longPath = "/" + std::string(4999, 'p');
    qelo_event *q = NewRequester(NewRequest(longPath.c_str()));
    Scan(q);
    qelo_event_release(q);
    logs.Clear();
    AmscanCore::AMScanCacheMap.DumpCache();
    auto nodes = logs.Matching("[NODE 0] ");
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_NE(nodes[0].find("[NODE 0] " + longPath.substr(0, 4095) + " | "), std::string::npos);
    EXPECT_EQ(nodes[0].find(longPath.substr(0, 4096)), std::string::npos);

    AmscanCore::AMScanCacheMap.FlushCache();
    EXPECT_EQ(AmscanCore::AMScanCacheMap.Size(), 0u);
    EXPECT_FALSE(Cached(longPath.c_str()));
}

TEST_F(AmscanCacheTest, SetActionWritesOnlyIntoAScanVerdictBlock)
{
    qelo_event *none = NewRequester(NewRequest("/a"), 0);
    qelo_event *foreign = NewRequester(NewRequest("/b"), QELO_DISPATCH_RESULT_TYPE_QUERY_VM);
    qelo_event *good = NewRequester(NewRequest("/c"));
    EXPECT_EQ(AmscanCore::SetAction(none, 2), -1);
    EXPECT_TRUE(logs.Contains("[zq_am/3] | [AMSCAN] SetAction to a NULL recv_data"));
    EXPECT_EQ(AmscanCore::SetAction(foreign, 2), -1);
    EXPECT_TRUE(logs.Contains("[zq_am/3] | [AMSCAN]  SetAction to an invalid event dispatch result"));
    EXPECT_EQ(Block(foreign)->action, 0u);
    EXPECT_EQ(AmscanCore::SetAction(good, 2), 0);
    EXPECT_EQ(Block(good)->action, 2u);
    for (qelo_event *e : {none, foreign, good})
        qelo_event_release(e);
}

}  // namespace
