/*
 * Tests the event bus. It covers reference counting of event records, synchronous and asynchronous
 * sends, routing to modules listed in a qtest::ModuleTable, the drop limit on records in flight,
 * the thread pools of each pool mode, and the wait an unload makes for running deliveries. Each
 * Bus test starts from a fresh context. qelo_event_thread_stop holds asynchronous deliveries at a
 * gate until qelo_event_thread_resume, so a test can build a backlog and read the in-flight and
 * drop counters before anything runs. Results from pool threads are awaited with WaitFor.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "module_table.h"
#include "qelo_common.h"
#include "qelo_common_test.h"
#include "qelo_event_dispatch.h"
#include "test_support.h"

namespace {

// The module id used by the probes; the ids at +0x1000 and +0x2000 serve as further modules.
constexpr uint32_t kProbe = 0x00abd000;

int g_payload_frees = 0;
int g_result_frees = 0;
// These destructors count their calls and free the block, which shows that each runs exactly once.
void CountPayloadFree(void *p)
{
    g_payload_frees++;
    free(p);
}
void CountResultFree(void *p)
{
    g_result_frees++;
    free(p);
}

// A module table with one started probe at kProbe that only counts the records it is handed.
struct CountingProbe {
    CountingProbe()
    {
        table.Add(kProbe, [this](qelo_event *, void **, size_t *) {
            got++;
            return 0;
        });
    }
    qtest::ModuleTable table;
    // Atomic because pool threads increment it while the test thread reads it.
    std::atomic<int> got{0};
};

// Every test starts from a fresh context in mode 1 with the default limit, and leaves the bus running.
class Bus : public ::testing::Test {
protected:
    void SetUp() override { Fresh(1); }
    // Resumes in case a test left the bus stopped and restores the limit of 5000, so the next test
    // starts as SetUp leaves it.
    void TearDown() override
    {
        qelo_event_thread_resume();
        qelo_max_event = 5000;
        Fresh(1);
    }
    static void Fresh(int mode)
    {
        // Resumes the gate before destroying the context. The next get_qelo_ctx then builds a new
        // context under the given pool mode.
        qelo_event_thread_resume();
        qelo_ctx_test_destroy();
        qelo_thread_pool_mode = mode;
        ASSERT_NE(get_qelo_ctx(), nullptr);
    }
    // Returns a new record holding one reference, addressed from the main module to dest.
    static qelo_event *Make(uint32_t dest, uint32_t flags = 0)
    {
        qelo_event *e = qelo_event_alloc(0);
        e->destination = dest;
        e->source = QELO_EVENT_MAIN;
        e->event_id = dest + 1;
        e->class_flags = flags;
        return e;
    }
    static void SendAsync(uint32_t dest, uint32_t flags = 0)
    {
        qelo_event *e = Make(dest, flags);
        send_qelo_event_async(e);
        // Drops the sender's reference at once. The probes still receive the record, so the bus
        // holds a reference of its own until delivery.
        qelo_event_release(e);
    }
    // InFlight counts records sent but not yet finished; Dropped counts droppable records refused
    // by the limit.
    static int32_t InFlight() { return qelo_atomic_read_32(&get_qelo_ctx()->concurrentEventCount); }
    static int32_t Dropped() { return qelo_atomic_read_32(&get_qelo_ctx()->dropEventCount); }
};

TEST(EventRecord, AllocRetainReleaseAndDestructors)
{
    qelo_event *e = qelo_event_alloc(0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->payload, nullptr);
    EXPECT_EQ(e->payload_size, 0u);
    EXPECT_EQ(e->ref_count, 1);
    // Release returns 0 when it frees the record.
    EXPECT_EQ(qelo_event_release(e), 0);

    // Payloads are zeroed whatever the allocator hands back: small ones are cleared by hand, large ones
    // come from calloc. Dirty blocks of each size are freed first so that reuse would show.
    for (size_t size : {size_t(24), size_t(4096), size_t(4097), size_t(65536)}) {
        SCOPED_TRACE(size);
        void *dirty = malloc(size);
        memset(dirty, 0xa5, size);
        free(dirty);
        qelo_event *z = qelo_event_alloc(size);
        ASSERT_NE(z, nullptr);
        ASSERT_NE(z->payload, nullptr);
        EXPECT_EQ(z->payload_size, size);
        std::vector<unsigned char> zeros(size, 0);
        EXPECT_EQ(memcmp(z->payload, zeros.data(), size), 0);
        EXPECT_EQ(qelo_event_release(z), 0);
    }

    e = qelo_event_alloc(24);
    ASSERT_NE(e->payload, nullptr);
    EXPECT_EQ(e->destination | e->source | e->event_id | e->sync | e->class_flags | e->dispatch_flags, 0u);
    EXPECT_EQ(e->result_size | e->send_time_ns, 0u);

    // Owned payload and result with counting destructors: each runs once, on the last release.
    g_payload_frees = g_result_frees = 0;
    e->payload_destructor = CountPayloadFree;
    e->result = malloc(8);
    e->result_size = 8;
    e->result_destructor = CountResultFree;
    // There are three references now. Release returns 1 while any remain and 0 only on the last,
    // which is when both destructors run.
    qelo_event_retain(e);
    qelo_event_retain(e);
    EXPECT_EQ(qelo_event_release(e), 1);
    EXPECT_EQ(qelo_event_release(e), 1);
    EXPECT_EQ(g_payload_frees + g_result_frees, 0);
    EXPECT_EQ(qelo_event_release(e), 0);
    EXPECT_EQ(g_payload_frees, 1);
    EXPECT_EQ(g_result_frees, 1);

    // Empty destructors free with free(); ASan reports a leak or a mismatch otherwise.
    e = qelo_event_alloc(16);
    e->result = malloc(32);
    EXPECT_EQ(qelo_event_release(e), 0);
}

TEST_F(Bus, UnknownDestinationIsLoggedAndLeavesTheResult)
{
    qtest::LogCapture cap;
    qelo_event *e = Make(0x00abc000);
    int marker = 0;
    // A stack value stands as the result, to see whether the bus touches it.
    e->result = &marker;
    e->result_size = 4;
    EXPECT_EQ(send_qelo_event_sync(e), 0);
    EXPECT_EQ(e->result, &marker);
    EXPECT_EQ(e->result_size, 4u);
    // Cleared before the release so that the record does not try to free a stack address.
    e->result = nullptr;
    qelo_event_release(e);
    auto lines = cap.Matching("Event to module ID 0x00abc000 is not found, skipped");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[zq_am/4] | ", 0), 0u) << lines[0];
    // A record for an unknown module leaves nothing counted in flight.
    EXPECT_EQ(InFlight(), 0);
}

TEST_F(Bus, KnownButNotStartedModulesGetNoCallAndNoLine)
{
    qtest::ModuleTable table;
    int calls = 0;
    // Sets up a listed but not started module, an unloaded id with a record, and an unloaded id
    // without one.
    table.Add(kProbe, [&](qelo_event *, void **, size_t *) { return ++calls; }, /*started=*/false);
    table.AddUnloaded(kProbe + 0x1000);
    table.AddUnloaded(kProbe + 0x2000, /*has_record=*/false);
    qtest::LogCapture cap;
    for (uint32_t id : {kProbe, kProbe + 0x1000}) {
        qelo_event *e = Make(id);
        send_qelo_event_sync(e);
        qelo_event_release(e);
    }
    EXPECT_EQ(calls, 0);
    // Neither the stopped module nor the unloaded one with a record is called or logged.
    EXPECT_TRUE(cap.Lines().empty());
    // An id whose entry has no record is logged as invalid.
    qelo_event *e = Make(kProbe + 0x2000);
    send_qelo_event_sync(e);
    qelo_event_release(e);
    // kProbe + 0x2000 is 0x00abf000, and the message has two spaces before the id.
    EXPECT_TRUE(cap.Contains("[zq_am/4] | Module instance of module ID  0x00abf000 is invalid, skipped"));
}

TEST_F(Bus, SyncDeliveryRunsOnTheCallerWithTheRecordAndStoresAReturnedBuffer)
{
    qtest::ModuleTable table;
    std::thread::id where;
    uint32_t seen_sync = 9;
    // The handler finds an empty result slot and fills it with a heap buffer and its size.
    table.Add(kProbe, [&](qelo_event *e, void **result, size_t *size) {
        where = std::this_thread::get_id();
        seen_sync = e->sync;
        EXPECT_EQ(*result, nullptr);
        EXPECT_EQ(*size, 0u);
        *result = strdup("answer");
        *size = 7;
        return 0;
    });
    qelo_event *e = Make(kProbe);
    EXPECT_EQ(send_qelo_event_sync(e), 0);
    // Synchronous delivery runs on the sending thread and marks the record with sync = 1.
    EXPECT_EQ(where, std::this_thread::get_id());
    EXPECT_EQ(seen_sync, 1u);
    ASSERT_NE(e->result, nullptr);
    EXPECT_STREQ((char *)e->result, "answer");
    EXPECT_EQ(e->result_size, 7u);
    EXPECT_EQ(e->ref_count, 1);
    EXPECT_EQ(qelo_event_release(e), 0);  // the stored buffer goes with the record (ASan checks)
}

// Both sends stamp the wall clock into the record; a synchronous one may do so at clock-tick resolution
// (it never waits in a queue), so it may lie up to a tick before the precise time of the send.
TEST_F(Bus, SendsStampTheWallClock)
{
    qtest::ModuleTable table;
    std::atomic<uint64_t> seen{0};
    table.Add(kProbe, [&](qelo_event *e, void **, size_t *) {
        seen = e->send_time_ns;
        return 0;
    });
    const uint64_t kTick = 100ull * 1000 * 1000;  // far above any kernel tick
    for (int sync : {1, 0}) {
        SCOPED_TRACE(sync ? "sync" : "async");
        seen = 0;
        qelo_event *e = Make(kProbe);
        uint64_t before = QELOTimeGetTimeStampNS();
        if (sync)
            send_qelo_event_sync(e);
        else
            send_qelo_event_async(e);
        uint64_t after = QELOTimeGetTimeStampNS();
        // The async send returns before delivery, so the test waits until the handler has stored
        // the stamp and nothing is in flight.
        ASSERT_TRUE(qtest::WaitFor([&] { return seen.load() != 0 && InFlight() == 0; }));
        // A sync stamp may lie up to a tick before `before`; an async stamp may not.
        EXPECT_GE(seen.load(), sync ? before - kTick : before);
        EXPECT_LE(seen.load(), after);
        EXPECT_EQ(e->send_time_ns, seen.load());
        qelo_event_release(e);
    }
}

TEST_F(Bus, SendersBlockIsFilledAndABufferReturnedBesideItIsNotStoredNorLeaked)
{
    qtest::ModuleTable table;
    // The handler writes into the sender's block and also returns a 64-byte buffer. The block must
    // remain the result, and the extra buffer must not leak.
    table.Add(kProbe, [&](qelo_event *e, void **result, size_t *size) {
        EventDispatchResult *r = (EventDispatchResult *)e->result;
        // The handler only fills a block of the scan type, and it fills it in place.
        if (IsValidEventDispatchResult(r, QELO_DISPATCH_RESULT_TYPE_SCAN)) {
            r->action = 2;
            ((EventDispatchScanResult *)r->data)->scan_rc = 5;
        }
        *result = malloc(64);
        *size = 64;
        return 0;
    });
    qelo_event *e = Make(kProbe);
    EventDispatchResult *block = EventDispatchResultCreate(QELO_DISPATCH_RESULT_TYPE_SCAN);
    e->result = block;
    e->result_size = sizeof(EventDispatchResult);
    // The block is released by its own destructor together with the record.
    e->result_destructor = EventDispatchResultFree;
    send_qelo_event_sync(e);
    ASSERT_EQ(e->result, block);
    EXPECT_EQ(e->result_size, sizeof(EventDispatchResult));
    EXPECT_EQ(block->action, 2u);
    EXPECT_EQ(((EventDispatchScanResult *)block->data)->scan_rc, 5);
    qelo_event_release(e);
}

TEST_F(Bus, RecordsForTheMainModuleGoOnTheCoreQueueWithAReferenceOfTheirOwn)
{
    GAsyncQueue *q = get_qelo_ctx()->coreQueue;
    for (int sync : {1, 0}) {
        SCOPED_TRACE(sync);
        qelo_event *e = Make(QELO_EVENT_MAIN);
        // Records addressed to the main module are pushed on coreQueue for both kinds of send, and
        // the test pops them itself.
        e->event_id = QELO_EVENT_MAIN_EXIT;
        if (sync)
            send_qelo_event_sync(e);
        else
            send_qelo_event_async(e);
        qelo_event *popped = (qelo_event *)g_async_queue_timeout_pop(q, 5 * G_USEC_PER_SEC);
        ASSERT_EQ(popped, e);
        ASSERT_TRUE(qtest::WaitFor([] { return InFlight() == 0; }));
        EXPECT_EQ(qelo_event_release(e), 1);  // the sender's; the queue's reference remains
        EXPECT_EQ(qelo_event_release(popped), 0);
    }
}

TEST_F(Bus, AsyncDeliveryWaitsForTheResume)
{
    qtest::ModuleTable table;
    std::atomic<int> got{0};
    table.Add(kProbe, [&](qelo_event *e, void **, size_t *) {
        EXPECT_EQ(e->sync, 0u);
        got++;
        return 0;
    });
    // Stops the gate before sending so that the record has to wait.
    qelo_event_thread_stop();
    SendAsync(kProbe);
    // The worker counts the queue wait before the gate; once counted it waits there.
    qelo_ctx *ctx = get_qelo_ctx();
    ASSERT_TRUE(qtest::WaitFor([&] { return qelo_atomic_read_64(&ctx->syncThreadPoolStat.count) == 1; }));
    EXPECT_EQ(got.load(), 0);
    // The record counts as in flight until its handler has run.
    EXPECT_EQ(InFlight(), 1);
    qelo_event_thread_resume();
    ASSERT_TRUE(qtest::WaitFor([&] { return got.load() == 1 && InFlight() == 0; }));
}

TEST_F(Bus, SyncSendFromAnotherThreadReturnsOnlyAfterTheResume)
{
    CountingProbe probe;
    qelo_event_thread_stop();
    std::atomic<bool> returned{false};
    std::thread sender([&] {
        qelo_event *e = Make(kProbe);
        send_qelo_event_sync(e);
        returned = true;
        qelo_event_release(e);
    });
    // The sync send from the other thread is counted in flight but waits at the gate.
    ASSERT_TRUE(qtest::WaitFor([] { return InFlight() == 1; }));
    EXPECT_FALSE(returned.load());
    EXPECT_EQ(probe.got.load(), 0);
    qelo_event_thread_resume();
    sender.join();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(probe.got.load(), 1);
    EXPECT_EQ(InFlight(), 0);
}

TEST_F(Bus, DropRuleCountsEveryRecordInFlightAndKeepsTheLimitExact)
{
    CountingProbe probe;
    qelo_max_event = 5000;
    qelo_event_thread_stop();
    // 4999 non-droppable records bring the count to one below the limit.
    for (int i = 0; i < 4999; i++)
        SendAsync(kProbe);  // not droppable
    EXPECT_EQ(InFlight(), 4999);
    SendAsync(kProbe, QELO_EVENT_FLAG_DROPPABLE);  // n = 5000: kept
    EXPECT_EQ(Dropped(), 0);
    SendAsync(kProbe, QELO_EVENT_FLAG_DROPPABLE);  // n = 5001: dropped
    EXPECT_EQ(Dropped(), 1);
    SendAsync(kProbe);  // a record that is not droppable is queued whatever the count
    EXPECT_EQ(Dropped(), 1);
    // 4999 + 1 kept + 1 non-droppable = 5001; the dropped record is not counted in flight.
    EXPECT_EQ(InFlight(), 5001);
    EXPECT_EQ(probe.got.load(), 0);
    qelo_event_thread_resume();
    // The timeout is longer because pool threads must make 5001 deliveries.
    ASSERT_TRUE(qtest::WaitFor([&] { return probe.got.load() == 5001 && InFlight() == 0; }, std::chrono::seconds(60)));
    EXPECT_EQ(Dropped(), 1);
}

TEST_F(Bus, NoLimitMeansNothingDrops)
{
    CountingProbe probe;
    // A limit of 0 turns dropping off.
    qelo_max_event = 0;
    qelo_event_thread_stop();
    for (int i = 0; i < 5100; i++)
        SendAsync(kProbe, QELO_EVENT_FLAG_DROPPABLE);
    EXPECT_EQ(Dropped(), 0);
    qelo_event_thread_resume();
    ASSERT_TRUE(qtest::WaitFor([&] { return probe.got.load() == 5100 && InFlight() == 0; }, std::chrono::seconds(60)));
}

TEST_F(Bus, SyncRecordsAreNeverDropped)
{
    CountingProbe probe;
    // With a limit of 1 and one record already in flight, a droppable async record would be
    // dropped.
    qelo_max_event = 1;
    qelo_event_thread_stop();
    SendAsync(kProbe);  // one in flight, at the limit
    std::thread sender([&] {
        qelo_event *e = Make(kProbe, QELO_EVENT_FLAG_DROPPABLE);
        send_qelo_event_sync(e);
        qelo_event_release(e);
    });
    // The sync record is counted in flight, making 2, despite its droppable flag.
    ASSERT_TRUE(qtest::WaitFor([] { return InFlight() == 2; }));
    qelo_event_thread_resume();
    sender.join();
    ASSERT_TRUE(qtest::WaitFor([&] { return probe.got.load() == 2 && InFlight() == 0; }));
    EXPECT_EQ(Dropped(), 0);
}

// One case: the pool mode, the class flags, the statistics field of the pool expected to run the
// record, and a trace label.
struct PoolCase {
    int mode;
    uint32_t flags;
    qelo_pool_stat qelo_ctx::*stat;
    const char *name;
};

TEST_F(Bus, EachAsyncRecordCountsItsWaitInThePairOfThePoolThatRanIt)
{
    // In mode 1, 0x4 selects the single pool even when 0x8 is also set, 0x8 alone selects the
    // async pool, and neither selects the sync pool. In mode 2, 0x10 and 0x20 select the process
    // and file pools, 0x08 alone the common async pool, and 0x18 or 0 the single pool.
    const PoolCase cases[] = {
        {1, 0x4, &qelo_ctx::singleThreadPoolStat, "mode 1, 0x4: single"},
        {1, 0x8, &qelo_ctx::asyncThreadPoolStat, "mode 1, 0x8: async"},
        {1, 0x0, &qelo_ctx::syncThreadPoolStat, "mode 1, 0: sync"},
        {1, 0xc, &qelo_ctx::singleThreadPoolStat, "mode 1, 0x4|0x8: the single pool ran it"},
        {1, 0x6, &qelo_ctx::singleThreadPoolStat, "mode 1, scan results (0x6)"},
        {2, 0x10, &qelo_ctx::syncProcessThreadPoolStat, "mode 2, 0x10: syncProcess"},
        {2, 0x20, &qelo_ctx::syncFileThreadPoolStat, "mode 2, 0x20: syncFile"},
        {2, 0x08, &qelo_ctx::asyncCommonThreadPoolStat, "mode 2, 0x08: asyncCommon"},
        {2, 0x18, &qelo_ctx::singleThreadPoolStat, "mode 2, 0x18: single"},
        {2, 0x00, &qelo_ctx::singleThreadPoolStat, "mode 2, 0: single"},
    };
    CountingProbe probe;
    qelo_pool_stat qelo_ctx::*all[] = {&qelo_ctx::asyncThreadPoolStat,       &qelo_ctx::syncThreadPoolStat,
                                       &qelo_ctx::singleThreadPoolStat,      &qelo_ctx::asyncCommonThreadPoolStat,
                                       &qelo_ctx::syncProcessThreadPoolStat, &qelo_ctx::syncFileThreadPoolStat};
    for (const PoolCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh context, so only this record's pool has a count.
        Fresh(c.mode);
        probe.got = 0;
        qelo_ctx *ctx = get_qelo_ctx();
        SendAsync(kProbe, c.flags);
        ASSERT_TRUE(qtest::WaitFor([&] { return probe.got.load() == 1 && InFlight() == 0; }));
        for (auto s : all) {
            int64_t expect = s == c.stat ? 1 : 0;
            EXPECT_EQ(qelo_atomic_read_64(&(ctx->*s).count), expect);
        }
        // A synchronous record is not counted anywhere.
        qelo_event *e = Make(kProbe, c.flags);
        send_qelo_event_sync(e);
        qelo_event_release(e);
        // The same pool's count stays at 1 after the sync send.
        EXPECT_EQ(qelo_atomic_read_64(&(ctx->*c.stat).count), 1);
    }
}

TEST_F(Bus, PoolsOfEachModeExistWithTheirSizes)
{
    qelo_ctx *ctx = get_qelo_ctx();
    ASSERT_NE(ctx->syncThreadPool, nullptr);
    ASSERT_NE(ctx->asyncThreadPool, nullptr);
    ASSERT_NE(ctx->singleThreadPool, nullptr);
    // Mode 1 has sync and async pools of 8 threads, a single pool of 1 thread and no mode 2 pools,
    // and the context is running.
    EXPECT_EQ(g_thread_pool_get_max_threads(ctx->syncThreadPool), 8);
    EXPECT_EQ(g_thread_pool_get_max_threads(ctx->asyncThreadPool), 8);
    EXPECT_EQ(g_thread_pool_get_max_threads(ctx->singleThreadPool), 1);
    EXPECT_EQ(ctx->syncProcessThreadPool, nullptr);
    EXPECT_EQ(ctx->running, 1u);

    // Mode 2 pool sizes come from these globals, read when the context is made.
    qelo_sync_process_tp_cnt = 3;
    qelo_sync_file_tp_cnt = 4;
    qelo_async_common_tp_cnt = 5;
    Fresh(2);
    ctx = get_qelo_ctx();
    EXPECT_EQ(ctx->syncThreadPool, nullptr);
    EXPECT_EQ(ctx->asyncThreadPool, nullptr);
    EXPECT_EQ(g_thread_pool_get_max_threads(ctx->syncProcessThreadPool), 3);
    EXPECT_EQ(g_thread_pool_get_max_threads(ctx->syncFileThreadPool), 4);
    EXPECT_EQ(g_thread_pool_get_max_threads(ctx->asyncCommonThreadPool), 5);
    EXPECT_EQ(g_thread_pool_get_max_threads(ctx->singleThreadPool), 1);
    // Set back so that later contexts get these sizes.
    qelo_sync_process_tp_cnt = 8;
    qelo_sync_file_tp_cnt = 8;
    qelo_async_common_tp_cnt = 16;
}

TEST_F(Bus, GrowablePoolGrowsWithABacklogWhilePaused)
{
    CountingProbe probe;
    qelo_event_thread_stop();
    qelo_ctx *ctx = get_qelo_ctx();
    // Builds a backlog of 200 async records while the gate is stopped.
    for (int i = 0; i < 200; i++)
        SendAsync(kProbe, QELO_EVENT_FLAG_ASYNC);
    // The async pool has grown to 32 threads while the sync pool keeps 8.
    EXPECT_EQ(g_thread_pool_get_max_threads(ctx->asyncThreadPool), 32);
    EXPECT_EQ(g_thread_pool_get_max_threads(ctx->syncThreadPool), 8);
    qelo_event_thread_resume();
    ASSERT_TRUE(qtest::WaitFor([&] { return probe.got.load() == 200 && InFlight() == 0; }));
}

TEST_F(Bus, ConcurrentFirstUseMakesOneContext)
{
    qelo_ctx_test_destroy();
    std::atomic<bool> go{false};
    std::vector<qelo_ctx *> seen(16);
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; i++)
        threads.emplace_back([&, i] {
            // Each thread spins until all are released together, so their first get_qelo_ctx calls
            // race.
            while (!go.load()) {
            }
            seen[i] = get_qelo_ctx();
        });
    go = true;
    for (auto &t : threads)
        t.join();
    for (qelo_ctx *c : seen)
        EXPECT_EQ(c, seen[0]);
    // A later init_qelo_ctx returns the same context.
    EXPECT_EQ(init_qelo_ctx(), seen[0]);
}

TEST_F(Bus, ReceiverMayResendItsRecordSynchronously)
{
    // The dispatcher's pattern: one record sent on to each listener from inside its own delivery.
    qtest::ModuleTable table;
    std::vector<uint32_t> order;
    // The first handler sends its own record on to the two other modules synchronously, from
    // inside its delivery.
    table.Add(kProbe, [&](qelo_event *e, void **, size_t *) {
        order.push_back(e->destination);
        for (uint32_t to : {kProbe + 0x1000, kProbe + 0x2000}) {
            e->destination = to;
            send_qelo_event_sync(e);
        }
        return 0;
    });
    table.Add(kProbe + 0x1000, [&](qelo_event *e, void **, size_t *) {
        order.push_back(e->destination);
        return 0;
    });
    table.Add(kProbe + 0x2000, [&](qelo_event *e, void **, size_t *) {
        order.push_back(e->destination);
        // The outer async delivery and the nested sync send are each counted as in flight.
        EXPECT_EQ(InFlight(), 2);
        return 0;
    });
    SendAsync(kProbe);
    ASSERT_TRUE(qtest::WaitFor([&] { return InFlight() == 0 && order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<uint32_t>{kProbe, kProbe + 0x1000, kProbe + 0x2000}));
}

}  // namespace

namespace {

// An unload clears started and then waits with WaitForDeliveries: a delivery still inside the module
// holds it up, new deliveries no longer enter, and a thread's own delivery never makes it wait for itself.
TEST_F(Bus, UnloadWaitHoldsForDeliveriesStillInsideTheModule)
{
    qtest::ModuleTable table;
    std::atomic<bool> inside{false}, release{false}, waited{false};
    std::atomic<int> calls{0};
    qtest::Probe *probe = nullptr;
    // probe is captured by reference and has been assigned by the time the handler runs.
    probe = &table.Add(kProbe, [&](qelo_event *e, void **, size_t *) {
        calls++;
        // Sync deliveries return at once.
        if (e->sync)
            return 0;
        ModuleMgr::WaitForDeliveries(probe->record);  // its own delivery: returns at once
        inside = true;
        while (!release.load())
            std::this_thread::yield();
        return 0;
    });
    ASSERT_NE(probe->record, nullptr);
    SendAsync(kProbe);
    ASSERT_TRUE(qtest::WaitFor([&] { return inside.load(); }));
    // The delivery still inside the module is counted once.
    EXPECT_EQ(probe->record->deliveries.load(), 1);

    // Follows the order an unload uses: clear started first, then wait.
    probe->record->started = false;
    std::thread waiter([&] {
        ModuleMgr::WaitForDeliveries(probe->record);
        waited = true;
    });
    qelo_event *e = Make(kProbe);
    send_qelo_event_sync(e);  // no longer enters the module
    qelo_event_release(e);
    // Only the first async delivery entered the module.
    EXPECT_EQ(calls.load(), 1);
    // The waiter is still held while the first delivery is inside the module.
    EXPECT_FALSE(waited.load());
    release = true;
    waiter.join();
    EXPECT_TRUE(waited.load());
    // The count returns to zero once the handler returns.
    EXPECT_EQ(probe->record->deliveries.load(), 0);
    ASSERT_TRUE(qtest::WaitFor([] { return InFlight() == 0; }));
}

}  // namespace
