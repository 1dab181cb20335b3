// Queries on many threads: one helper call for one new path, no waiting for other paths, and a shutdown
// that does not hang on a blocked helper.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "zqinv_test_env.h"

using namespace zqtest;

namespace {

// Runs one zqinv_query on its own thread and records the return code, cacheExistence and
// resultFlags for the test to inspect after done turns true or after a join.
struct Asker {
    std::thread thread;
    std::atomic<bool> done{false};
    int rc = -1;
    uint32_t cacheExistence = 0;
    uint32_t flags = 0;

    // The lambda captures the path pointer, not a copy of the text, so the string must outlive the
    // thread; every caller here passes a literal.
    void Start(const char *path, uint32_t queryFlags = 0x02)
    {
        thread = std::thread([this, path, queryFlags] {
            metadata_input_s in = MakeQuery(path, queryFlags);
            Answer out;
            int ctx = 42;
            rc = zqinv_query(&in, &out, &ctx);
            cacheExistence = out.cacheExistence;
            flags = out.resultFlags;
            // done is stored last. A test that sees done as true through its atomic load also sees
            // rc and the two result fields written above.
            done = true;
        });
    }
    // Joins in the destructor so a test that leaves early through a failed ASSERT never destroys a
    // joinable std::thread, which would call std::terminate.
    ~Asker()
    {
        if (thread.joinable())
            thread.join();
    }
};

}  // namespace

// The first thread is held inside the blocked helper while the second waits for it. The helper
// must then run once for the shared path, and the wait counter at offset 184 must read 1.
TEST_F(EngineTest, ConcurrentAsksForOneNewPathCallTheHelperOnce)
{
    Script().Block("/conc/same");
    Asker first, second, other;
    first.Start("/conc/same");
    // Waiting until the helper is really blocked ensures that the first thread does the computing
    // and the second becomes the waiter; starting both at once would leave the roles to chance.
    ASSERT_TRUE(qtest::WaitFor([] { return Script().BlockedNow() == 1; }));
    second.Start("/conc/same");
    // The second thread only counts as a waiter once it has logged that it waits, so the test
    // confirms that before moving on.
    ASSERT_TRUE(qtest::WaitFor(
        [] { return LogSink::Get().Contains("[CalHashSet] File hash is calculating, wait for signal: /conc/same"); }));

    // Another path is not held up by the blocked one.
    other.Start("/conc/other");
    // This completes while the blocked helper still holds the first thread, which shows that
    // waiting is per path.
    ASSERT_TRUE(qtest::WaitFor([&] { return other.done.load(); }));
    EXPECT_EQ(other.rc, 0);
    EXPECT_FALSE(first.done);
    EXPECT_FALSE(second.done);

    // Unblocking the helper lets the first thread store its answer and wake the waiter; both joins
    // rely on this.
    Script().Release();
    first.thread.join();
    second.thread.join();
    EXPECT_EQ(first.rc, 0);
    EXPECT_EQ(second.rc, 0);
    EXPECT_EQ(first.cacheExistence, 1u);
    EXPECT_EQ(second.cacheExistence, 1u) << "the waiter found the first thread's answer";
    EXPECT_EQ(second.flags & 0x02, 0x02u);

    int sameCalls = 0;
    {
        // Script().mu guards hashPaths, which the helper appends to from the query threads.
        std::lock_guard<std::mutex> g(Script().mu);
        for (const auto &p : Script().hashPaths)
            sameCalls += p == "/conc/same";
    }
    EXPECT_EQ(sameCalls, 1);
    EXPECT_EQ(MetricAt(184), 1u);
    EXPECT_TRUE(LogSink::Get().Contains("[CalHashSet] File hash is calculating, signaled: /conc/same"));
    EXPECT_TRUE(LogSink::Get().Contains("[CalHashSet] File hash calculation is done, broadcast signal: /conc/same"));
}

// The helper fails with 9 while a second thread waits on the same path. Both threads get 9, and
// the waiter, finding nothing stored, calls the helper again, for a total of 2 calls.
TEST_F(EngineTest, FailedHelperStillWakesTheWaiters)
{
    Script().Block("/conc/fail");
    Script().hashRc = 9;
    Asker first, second;
    first.Start("/conc/fail");
    ASSERT_TRUE(qtest::WaitFor([] { return Script().BlockedNow() == 1; }));
    second.Start("/conc/fail");
    ASSERT_TRUE(qtest::WaitFor(
        [] { return LogSink::Get().Contains("[CalHashSet] File hash is calculating, wait for signal: /conc/fail"); }));
    Script().Release();
    first.thread.join();
    second.thread.join();
    EXPECT_EQ(first.rc, 9);
    EXPECT_EQ(second.rc, 9) << "nothing was cached, so the waiter asked the helper itself";
    EXPECT_EQ(Script().HashCalls(), 2);
}

// 8 threads each make 200 queries over 10 paths. For example, t=3 and i=9 ask for /many/2 with
// 0x10e, since 9%3==0; both flag sets include 0x02, so sha1[0] is always checked.
TEST_F(EngineTest, ManyThreadsOnFewPathsStayConsistent)
{
    std::vector<std::thread> threads;
    // Atomic because all eight threads may count a failure at the same time.
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &failures] {
            int ctx = 42;
            for (int i = 0; i < 200; ++i) {
                std::string path = "/many/" + std::to_string((i + t) % 10);
                metadata_input_s in = MakeQuery(path.c_str(), i % 3 == 0 ? 0x10e : 0x06);
                Answer out;
                if (zqinv_query(&in, &out, &ctx) != 0 || out.cacheExistence != 1 ||
                    out.sha1[0] != DigestByte(path.c_str(), 0x02))
                    ++failures;
            }
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    zqinv_metrics_s m = Metrics();
    // Each query must be counted in exactly one of the four outcomes, even under contention.
    EXPECT_EQ(m.hashQuery, m.hashMiss + m.hashHit + m.hashPartialHit + m.hashOutOfDate);
    // Once an answer is kept no thread computes it again: at most every thread once per path and per
    // datum set (SHA-1 with SHA-256, then MD5), far below the 1600 queries.
    EXPECT_LE(m.hashHelpFuncCalled, 8u * 10u * 2u);
}

// Deinit must return within 10 seconds while one query thread is stuck in the helper. It is
// expected to give up after its retries, not to wait for the thread.
TEST_F(EngineTest, DeinitReturnsWhileAHelperIsBlocked)
{
    Script().Block("/conc/stuck");
    Asker stuck;
    stuck.Start("/conc/stuck");
    ASSERT_TRUE(qtest::WaitFor([] { return Script().BlockedNow() == 1; }));

    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(zqinv_deinit(), 0);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_FALSE(stuck.done);
    // Both shutdown stages retry 10 times with the straggler still counted, then log that it is
    // still running. The check at the end of this block shows the cache stage finishes first.
    EXPECT_EQ(LogSink::Get().Count("Deinit LRUCache: Waiting for threads(1) to leave, retry="), 10);
    EXPECT_TRUE(LogSink::Get().Contains("Deinit LRUCache: Threads(1) still running after max retry"));
    EXPECT_EQ(LogSink::Get().Count("ZQ Inventory Engine deinit: Waiting for threads(1) to leave, retry="), 10);
    EXPECT_TRUE(LogSink::Get().Contains("ZQ Inventory Engine deinit: Threads(1) still running after max retry"));
    EXPECT_TRUE(LogSink::Get().Contains("ZQ Inventory Engine deinit successfully"));
    EXPECT_LT(LogSink::Get().Find("Deinit LRUCache: Threads(1) still running after max retry"),
              LogSink::Get().Find("ZQ Inventory Engine deinit: Threads(1) still running after max retry"));

    // The straggler finishes normally; its late store stays cached until the next flush.
    Script().Release();
    // Safe to join only after Release, since until then the thread is blocked in the helper.
    stuck.thread.join();
    EXPECT_EQ(stuck.rc, 0);
    EXPECT_TRUE(LogSink::Get().Contains("[CalHashSet] Erase CalHashSet failed: /conc/stuck"));

    // A new init works and the counts are back to zero, so the next shutdown does not wait.
    ASSERT_EQ(zqinv_init(&fptrs), 0);
    // HashCalls still includes the straggler's one call, so a count of 1 means this query was
    // answered without calling the helper.
    metadata_input_s in = MakeQuery("/conc/stuck", 0x02);
    Answer out;
    ASSERT_EQ(Query(in, out), 0);
    EXPECT_EQ(Script().HashCalls(), 1) << "the straggler's store was kept";
    // Clearing the log ensures that the retry=0 lines can only come from this second deinit.
    LogSink::Get().Clear();
    EXPECT_EQ(zqinv_deinit(), 0);
    EXPECT_TRUE(LogSink::Get().Contains("Deinit LRUCache: All threads leaves successfully, retry=0"));
    EXPECT_TRUE(LogSink::Get().Contains("ZQ Inventory Engine deinit: All threads leaves successfully, retry=0"));
}

// A waiter parked behind a blocked helper is woken by shutdown and returns 8 with a skip log,
// while the thread that computes still returns 0 once it is released.
TEST_F(EngineTest, WaiterWokenByShutdownReturnsInactive)
{
    Script().Block("/conc/shut");
    Asker first, waiter;
    first.Start("/conc/shut");
    ASSERT_TRUE(qtest::WaitFor([] { return Script().BlockedNow() == 1; }));
    waiter.Start("/conc/shut");
    ASSERT_TRUE(qtest::WaitFor(
        [] { return LogSink::Get().Contains("[CalHashSet] File hash is calculating, wait for signal: /conc/shut"); }));
    // Deinit runs on its own thread so the test can watch the waiter return while deinit is still
    // in its retry loop.
    std::thread deinit([] { EXPECT_EQ(zqinv_deinit(), 0); });
    ASSERT_TRUE(qtest::WaitFor([&] { return waiter.done.load(); }));
    EXPECT_EQ(waiter.rc, 8);
    EXPECT_TRUE(LogSink::Get().Contains("[CalHashSet] File hash is skipped due to inactive state: /conc/shut"));
    Script().Release();
    deinit.join();
    first.thread.join();
    EXPECT_EQ(first.rc, 0);
}
