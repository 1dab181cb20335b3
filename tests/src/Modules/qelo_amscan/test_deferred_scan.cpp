// The deferred scan, linked from the built libqelo_amscan: the hand-over of a requester's scan, the queue
// that holds each file once, the workers that open the file afresh, and the stop with a full queue. In-test
// probes stand at scan control and the on-demand scan module on the real event bus; files are real, in a
// temporary folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "amscan_core.h"
#include "amscan_test_util.h"
#include "deferred_scan.h"
#include "qelo_log.h"
#include "record_test_util.h"
#include "test_support.h"

namespace {

using amtest::Block;
using amtest::NewRequest;
using amtest::NewRequester;

const char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

class DeferredScanTest : public amtest::LibraryTest<AmscanCore> {
protected:
    void TearDown() override
    {
        deferred.reset();  // joins the workers before the probes go
        amtest::LibraryTest<AmscanCore>::TearDown();
    }

    void Make(uint64_t workers, uint64_t queueSize, uint64_t pauseUs = 150000, uint64_t restUs = 10000)
    {
        deferred.reset(DeferredScan::Create(workers, queueSize, pauseUs, restUs));
        ASSERT_NE(deferred, nullptr);
    }

    // What the module does for a post-operation event: the scan event with the lent request and block,
    // handed to the deferred scan. The requester stays the caller's.
    int Defer(qelo_event *requester)
    {
        qelo_event *scan = AmscanCore::NewScanEvent(static_cast<qelo_scan_request *>(requester->payload), requester);
        return AmscanCore::SendToDeferScan(deferred.get(), scan);
    }
    int DeferPath(const std::string &path)
    {
        qelo_event *q = NewRequester(NewRequest(path.c_str()));
        int rc = Defer(q);
        EXPECT_EQ(Block(q)->action, 2u);
        qelo_event_release(q);
        return rc;
    }

    // A queued event as the deferred scan holds it: a copy of the request and a block of its own.
    static qelo_event *Queued(qelo_scan_request *request)
    {
        qelo_event *e = AmscanCore::NewScanEvent(request, nullptr);
        e->result = EventDispatchResultCreate(QELO_DISPATCH_RESULT_TYPE_SCAN);
        e->result_size = sizeof(EventDispatchResult);
        e->result_destructor = EventDispatchResultFree;
        return e;
    }

    std::vector<uint64_t> Metrics()
    {
        EventDispatchResultMetrics m;
        memset(&m, 0xee, sizeof(m));
        EXPECT_EQ(deferred->GetMetrics(&m), 0);
        const AmscanMetrics &a = m.amscan.amscan;
        EXPECT_EQ(a.reportCounter1, 0xeeeeeeeeeeeeeeeeull);  // the module frame's words stay untouched
        return {a.deferredDroppedFull, a.deferredDroppedNoMem, a.deferredDroppedDup, a.deferredQueued,
                a.deferredScanned};
    }

    qtest::TempDir dir;
    amtest::Probes probes;
    std::unique_ptr<DeferredScan> deferred;
};

TEST_F(DeferredScanTest, AFileIsQueuedOnceUntilAWorkerTakesIt)
{
    probes.AddScanControl();
    probes.AddOnDemand();
    Make(0, 16384);
    EXPECT_EQ(Metrics(), (std::vector<uint64_t>{0, 0, 0, 0, 0}));
    EXPECT_EQ(DeferPath("/x"), 0);
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(DeferPath("/x"), -2);
    EXPECT_EQ(Metrics(), (std::vector<uint64_t>{0, 0, 9, 1, 0}));
    EXPECT_EQ(logs.Matching("[zq_am/6] | [AMSCAN] drop duplicated events").size(), 9u);
    EXPECT_EQ(logs.Matching("[AMSCAN] enqueued: /x").size(), 1u);

    // Taken from the queue, the file is accepted again at once.
    qelo_event *taken = deferred->Dequeue();
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(deferred->Dequeue(), nullptr);
    EXPECT_EQ(DeferPath("/x"), 0);
    DeferredScan::CleanUpScanEvent(taken);
    EXPECT_EQ(taken, nullptr);

    // The same with a worker: while it scans "/x", another "/x" is queued.
    Make(1, 16384, 1000, 1000);
    std::atomic<bool> inScan{false}, release{false};
    probes.duringScan = [&] {
        inScan = true;
        while (!release.load())
            usleep(1000);
    };
    probes.verdict = 2;  // not cached, so the second "/x" is scanned too
    qtest::WriteFile(dir / "x", "clean");
    EXPECT_EQ(DeferPath(dir / "x"), 0);
    ASSERT_TRUE(qtest::WaitFor([&] { return inScan.load(); }, std::chrono::seconds(20)));
    EXPECT_EQ(DeferPath(dir / "x"), 0);
    release = true;
    ASSERT_TRUE(qtest::WaitFor([&] { return probes.ScanCount() == 2; }, std::chrono::seconds(20)));
    deferred.reset();  // the workers are gone before the flags they read
    probes.duringScan = nullptr;
}

TEST_F(DeferredScanTest, QueueLimitsDropOrKeepEventsWithoutLeaks)
{
    probes.AddScanControl();
    probes.AddOnDemand();
    Make(1, 0, 1000, 1000);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(DeferPath("/full/" + std::to_string(i)), -3);
    EXPECT_EQ(Metrics(), (std::vector<uint64_t>{3, 0, 0, 0, 0}));
    EXPECT_EQ(logs.Matching("[zq_am/5] | [AMSCAN] deferred queue is full, drop a new event").size(), 3u);

    // Without workers the queue fills to its limit and the destruction releases everything, unscanned.
    Make(0, 5);
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(DeferPath("/keep/" + std::to_string(i)), i < 5 ? 0 : -3);
    EXPECT_EQ(Metrics(), (std::vector<uint64_t>{2, 0, 0, 5, 0}));
    deferred.reset();
    EXPECT_EQ(probes.ScanCount(), 0u);
    rectest::ExpectNoLeaks();
}

TEST_F(DeferredScanTest, TheWorkerOpensTheCallerStringOrTheTargetAsTheFlagsAllow)
{
    probes.AddScanControl();
    Make(0, 16384);
    std::string caller = dir / "caller", target = dir / "target", gone = dir / "gone";
    qtest::WriteFile(caller, "CALLER");
    qtest::WriteFile(target, "TARGET");
    struct Case {
        const char *name;
        bool withCaller;
        std::string path;
        uint32_t rtFlags, option;
        const char *opened;  // content read by scan control; nullptr: nothing opened
    } cases[] = {
        {"caller string", true, target, 0, 0, "CALLER"},
        {"caller string not a path", true, target, 0x8, 0, "TARGET"},
        {"target", false, target, 0, 0, "TARGET"},
        {"target not to be opened", false, target, 0x1, 0, nullptr},
        {"target not to be opened by option", false, target, 0, 0x100, nullptr},
        {"neither", true, target, 0x9, 0, nullptr},
        {"deleted after queueing", false, gone, 0, 0, nullptr},
    };
    probes.verdict = 2;  // nothing cached while the table runs
    uint64_t scanned = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qtest::WriteFile(gone, "GONE");
        qelo_scan_request *r = NewRequest(c.path.c_str(), 1, 10, 100, c.withCaller ? caller.c_str() : nullptr);
        r->rt_flags = c.rtFlags;
        r->option = c.option | AMSCAN_OPTION_ASYNC;
        unlink(gone.c_str());
        qelo_event *e = Queued(r);
        logs.Clear();
        size_t before = probes.ScanCount();
        deferred->SendToScan(e);
        if (c.opened) {
            ASSERT_EQ(probes.ScanCount(), before + 1);
            amtest::SeenScan s = probes.Scans().back();
            EXPECT_EQ(s.content, c.opened);
            EXPECT_EQ(s.option, c.option | AMSCAN_OPTION_DEFERRED);
            EXPECT_EQ(s.sync, 1u);
            scanned++;
        } else {
            EXPECT_EQ(probes.ScanCount(), before);
            std::string line = "[AMSCAN] Fail to create ioplugin for " + c.path + "(" +
                               (c.withCaller ? caller : std::string("(null)")) + ")";
            EXPECT_TRUE(logs.Contains(line)) << line;
        }
        EXPECT_EQ(Metrics()[4], scanned);
        DeferredScan::CleanUpScanEvent(e);
    }

    // A file allowed meanwhile by a real-time scan is not sent again.
    probes.verdict = 1;
    qelo_scan_request *r = NewRequest(target.c_str());
    qelo_event *e = Queued(r);
    deferred->SendToScan(e);  // verdict 1 from scan control: now cached
    size_t before = probes.ScanCount();
    qelo_event *again = Queued(NewRequest(target.c_str()));
    deferred->SendToScan(again);
    EXPECT_EQ(probes.ScanCount(), before);
    EXPECT_TRUE(logs.Contains("[AMSCAN] Skip send " + target + " to scan due to cache hit"));
    DeferredScan::CleanUpScanEvent(e);
    DeferredScan::CleanUpScanEvent(again);
}

TEST_F(DeferredScanTest, APostOperationEventIsAnsweredAtOnceAndScannedLaterFromACopy)
{
    probes.AddScanControl();
    probes.AddOnDemand();
    Make(1, 16384, 2000, 2000);
    std::string file = dir / "eicar.com";
    qtest::WriteFile(file, kEicar);
    qelo_scan_request *r = NewRequest(file.c_str());
    r->option = 0x400;
    qelo_event *q = NewRequester(r);
    std::atomic<uint32_t> requesterVerdictAtScan{0};
    probes.duringScan = [&] { requesterVerdictAtScan = Block(q)->action; };
    EXPECT_EQ(Defer(q), 0);
    EXPECT_EQ(Block(q)->action, 2u);
    ASSERT_TRUE(qtest::WaitFor([&] { return probes.ScanCount() == 1; }, std::chrono::seconds(20)));
    amtest::SeenScan s = probes.Scans()[0];
    EXPECT_EQ(requesterVerdictAtScan.load(), 2u);
    EXPECT_EQ(s.content, kEicar);
    EXPECT_EQ(s.option, 0x400u | AMSCAN_OPTION_DEFERRED);
    EXPECT_EQ(s.source, 0u);
    EXPECT_NE(s.request, r);        // a copy, not the requester's request
    EXPECT_NE(s.block, q->result);  // and a block of its own
    EXPECT_EQ(probes.copies.load(), 1);
    // The requester's request was only lent.
    EXPECT_EQ(q->payload, r);
    EXPECT_EQ(r->ioplugin, nullptr);
    EXPECT_EQ(r->option, 0x400u);
    ASSERT_TRUE(qtest::WaitFor([&] { return Metrics()[4] == 1; }));
    deferred.reset();
    probes.duringScan = nullptr;
    qelo_event_release(q);
}

TEST_F(DeferredScanTest, WithoutACopyNothingIsQueuedAndTheRequestStaysIntact)
{
    probes.AddScanControl();  // no on-demand scan module
    Make(0, 16384);
    qelo_scan_request *r = NewRequest("/no/copy");
    qelo_event *q = NewRequester(r);
    EXPECT_EQ(Defer(q), -1);
    EXPECT_TRUE(logs.Contains("[zq_am/3] | [AMSCAN] Failed to allocate duplicated scan request data"));
    EXPECT_EQ(Block(q)->action, 2u);
    EXPECT_EQ(Metrics(), (std::vector<uint64_t>{0, 0, 0, 0, 0}));
    EXPECT_EQ(q->payload, r);
    EXPECT_STREQ(r->path, "/no/copy");
    EXPECT_STREQ(r->process_image_path, "/usr/bin/proc");
    qelo_event_release(q);
}

TEST_F(DeferredScanTest, AStoppedScanSendsNothingMoreAndReleasesAFullQueue)
{
    probes.AddScanControl();
    probes.verdict = 2;  // nothing cached, so every taken event reaches scan control
    qelo_log_mask = 0x3c;
    const uint64_t kRestUs = 50000;
    Make(1, 16384, 1000, kRestUs);
    std::string file = dir / "f";
    qtest::WriteFile(file, "clean");
    for (int i = 0; i < 16384; i++) {
        // One file, queued under 16384 caller strings that are not paths to open.
        qelo_event *e = Queued(NewRequest(file.c_str(), 1, 10, 100, ("/stop/" + std::to_string(i)).c_str()));
        static_cast<qelo_scan_request *>(e->payload)->rt_flags = AMSCAN_RT_FLAG_NO_CALLER_PATH;
        ASSERT_EQ(deferred->Enqueue(e), 0);
    }
    ASSERT_TRUE(qtest::WaitFor([&] { return probes.ScanCount() > 0; }, std::chrono::seconds(20)));
    deferred->StopDeferScan();
    size_t atStop = probes.ScanCount();
    EXPECT_FALSE(deferred->IsEnable());
    // A worker ends after its current scan (at most one more) and its rest; then nothing more arrives.
    usleep(12 * kRestUs);
    size_t stopped = probes.ScanCount();
    EXPECT_LE(stopped, atStop + 1);
    EXPECT_LT(stopped, 1000u);
    EXPECT_EQ(Metrics()[3] + stopped, 16384u);
    deferred.reset();
    EXPECT_EQ(probes.ScanCount(), stopped);
    rectest::ExpectNoLeaks();
}

}  // namespace
