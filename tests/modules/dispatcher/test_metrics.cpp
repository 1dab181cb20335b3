// Delivery counters of the event dispatcher as the command handler reads them: by byte offset in the data
// of a type-6 result block of QELO_EVENT_DISPATCHER_GET_METRICS.
#include <string.h>

#include <thread>

#include "dispatcher_fixture.h"
#include "qelo_file_event.h"
#include "qelo_network_event.h"
#include "qelo_process_event.h"

using namespace dtest;

namespace {

using Counts = std::vector<std::pair<size_t, uint64_t>>;

// Section bases in the block.
const size_t kSyncFile = 792, kSyncProc = 4280, kSyncNet = 8056, kAsyncFile = 9240;

// Block offset of a slot field: section, row within the section, slot, field (0 count, 16 other count).
size_t Off(size_t section, size_t row, size_t slot, size_t field = 0)
{
    // Each section opens with a 32-byte header and each row holds nine 32-byte slots (288 bytes).
    // For example, Off(kAsyncFile, 1, TOTAL) is 9240 + 32 + 288 + 8 * 32 = 9816, which the first
    // test also checks.
    return section + 32 + row * 288 + slot * 32 + field;
}

// Slot indices within a row. TOTAL, 8, is the last of the nine slots and counts every fan-out of
// the row's id, reached listeners or not.
const size_t AM = 0, METAINV = 4, LIRN = 7, TOTAL = 8;

// The Other kinds build the same payload but mark its subject as outside the host, which the
// metrics count in field 16 beside the plain count in field 0.
enum class Payload { None, File, FileOther, Process, ProcessOther, Net, NetOther };

// A payload ready for Publish or PublishAsync. None leaves all three members empty, so the record
// goes out without payload or destructor.
struct Record {
    void *payload = nullptr;
    size_t size = 0;
    qelo_event_destructor_fn destructor = nullptr;
};

// A heap copy of a container id for the Other kinds; null leaves the subject without one.
char *Cid(bool other)
{
    return other ? strdup("container-1") : nullptr;
}

// The lambdas capture nothing, so they convert to the plain qelo_event_destructor_fn pointer the
// record stores.
Record Make(Payload kind)
{
    Record r;
    switch (kind) {
    case Payload::None:
        break;
    case Payload::File:
    case Payload::FileOther: {
        qelo_file_common_t *f = QELOFileCommonAlloc();
        // Option 0x100 is the other-namespace bit the first test relies on; 0x80 leaves that bit
        // clear.
        f->request->option = kind == Payload::FileOther ? 0x100 : 0x80;
        r = {f, sizeof(*f), [](void *p) { QELOFileCommonFree(static_cast<qelo_file_common_t *>(p)); }};
        break;
    }
    case Payload::Process:
    case Payload::ProcessOther: {
        qelo_process_exec_pre_t *e = QELOProcessExecPreAlloc();
        e->subject = QELOObjectProcessAlloc();
        e->subject->cid = Cid(kind == Payload::ProcessOther);
        r = {e, sizeof(*e), [](void *p) { QELOProcessExecPreFree(static_cast<qelo_process_exec_pre_t *>(p)); }};
        break;
    }
    case Payload::Net:
    case Payload::NetOther: {
        qelo_network_event_t *e = QELONetworkEventAlloc();
        e->subject = QELOObjectProcessAlloc();
        e->subject->cid = Cid(kind == Payload::NetOther);
        r = {e, sizeof(*e), [](void *p) { QELONetworkEventFree(static_cast<qelo_network_event_t *>(p)); }};
        break;
    }
    }
    return r;
}

TEST_F(DispatcherTest, AsynchronousFileEventCountsInTheAsynchronousSectionsOnly)
{
    // 0x500400 registers with priority 0 and asynchronous-only mode, and 0x419000 with priority 1
    // and both modes, so an asynchronous publication reaches both, 0x500400 first.
    Load({{"419000", "reg=11908d/1/2/0"}, {"500400", "reg=11908d/0/1/0"}});
    Record r = Make(Payload::File);
    PublishAsync(0x11908d, r.payload, r.size, r.destructor);
    // Delivery runs on another thread, so the test polls the row's Total slot (9816) until the
    // fan-out has been counted.
    ASSERT_TRUE(qtest::WaitFor([&] { return U64(Metrics(), 9816) == 1; }));
    std::vector<unsigned char> m = Metrics();
    // 9240 is the section count, 9560 the AM slot of row 1 (0x500400), 9688 its METAINV slot
    // (0x419000) and 9816 the row's Total.
    EXPECT_EQ(NonZeroCounts(m), (Counts{{9240, 1}, {9560, 1}, {9688, 1}, {9816, 1}}));
    EXPECT_EQ(ReceiversOf(0x11908d), (std::vector<uint32_t>{0x500400, 0x419000}));

    // The request's bit 0x100 marks the subject as living in another namespace.
    r = Make(Payload::FileOther);
    PublishAsync(0x11908d, r.payload, r.size, r.destructor);
    ASSERT_TRUE(qtest::WaitFor([&] { return U64(Metrics(), 9816) == 2; }));
    m = Metrics();
    // Each count rises to 2, and each +16 field rises to 1, because only the second publication
    // carried the other-namespace bit.
    EXPECT_EQ(NonZeroCounts(m), (Counts{{9240, 2},
                                        {9256, 1},
                                        {9560, 2},
                                        {9576, 1},
                                        {9688, 2},
                                        {9704, 1},
                                        {9816, 2},
                                        {9832, 1}}));
    EXPECT_EQ(Off(kAsyncFile, 1, TOTAL), 9816u);
}

TEST_F(DispatcherTest, SynchronousFanOutsCountInTheirRowAndSectionTotals)
{
    struct Case {
        uint32_t event;
        const char *listener;  // listener id, registered with mode 0
        Payload payload;
        Counts expected;
    };
    const Case cases[] = {
        // No row in the block for 0x119105 and 0x119106, but their Total slots count in the PROC totals.
        {0x119105, "500400", Payload::ProcessOther, {{kSyncProc, 1}}},
        {0x119106, "500400", Payload::None, {{kSyncProc, 1}}},
        // Not a counted id.
        {0x119005, "500400", Payload::None, {}},
        {0x11908b, "500400", Payload::File, {}},
        {0x11910f, "500400", Payload::Process, {}},
        {0x119144, "4af000", Payload::Net, {}},
        // A listener without a slot: the row's Total slot only.
        {0x119100, "132000", Payload::None, {{kSyncProc, 1}, {Off(kSyncProc, 0, TOTAL), 1}}},
        // The subject's container id marks the PROC and NET ids that carry one.
        {0x119101, "419000", Payload::Process, {{kSyncProc, 1}, {Off(kSyncProc, 1, METAINV), 1}, {Off(kSyncProc, 1, TOTAL), 1}}},
        {0x119102, "500400", Payload::ProcessOther,
         {{kSyncProc, 1}, {kSyncProc + 16, 1}, {Off(kSyncProc, 2, AM), 1}, {Off(kSyncProc, 2, AM, 16), 1},
          {Off(kSyncProc, 2, TOTAL), 1}, {Off(kSyncProc, 2, TOTAL, 16), 1}}},
        {0x119108, "500400", Payload::ProcessOther,
         {{kSyncProc, 1}, {kSyncProc + 16, 1}, {Off(kSyncProc, 6, AM), 1}, {Off(kSyncProc, 6, AM, 16), 1},
          {Off(kSyncProc, 6, TOTAL), 1}, {Off(kSyncProc, 6, TOTAL, 16), 1}}},
        {0x11910a, "500400", Payload::ProcessOther,
         {{kSyncProc, 1}, {Off(kSyncProc, 8, AM), 1}, {Off(kSyncProc, 8, TOTAL), 1}}},
        {0x119141, "4af000", Payload::NetOther,
         {{kSyncNet, 1}, {kSyncNet + 16, 1}, {Off(kSyncNet, 1, LIRN), 1}, {Off(kSyncNet, 1, LIRN, 16), 1},
          {Off(kSyncNet, 1, TOTAL), 1}, {Off(kSyncNet, 1, TOTAL, 16), 1}}},
        {0x119143, "4af000", Payload::None, {{kSyncNet, 1}, {Off(kSyncNet, 3, LIRN), 1}, {Off(kSyncNet, 3, TOTAL), 1}}},
        {0x119097, "500400", Payload::FileOther,
         {{kSyncFile, 1}, {kSyncFile + 16, 1}, {Off(kSyncFile, 11, AM), 1}, {Off(kSyncFile, 11, AM, 16), 1},
          {Off(kSyncFile, 11, TOTAL), 1}, {Off(kSyncFile, 11, TOTAL, 16), 1}}},
    };
    // Load unloads and reloads the dispatcher each time, and every expected list holds single
    // counts, so no case sees another case's counters.
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.event << " to " << c.listener);
        char reg[64];
        // Priority 0, mode 0 and flag 0. In these tests mode 0 receives synchronous publications.
        snprintf(reg, sizeof(reg), "reg=%x/0/0/0", c.event);
        Load({{c.listener, reg}});
        Record r = Make(c.payload);
        // Publish waits for the fan-out to finish, so the counters can be read right away without
        // polling.
        Publish(c.event, r.payload, r.size, r.destructor);
        EXPECT_EQ(DeliveriesOf(c.event).size(), 1u);
        EXPECT_EQ(NonZeroCounts(Metrics()), c.expected);
    }
}

TEST_F(DispatcherTest, AStoppedFanOutCountsTheListenersReachedAndTheTotal)
{
    // 0x500400 has the lower priority and is reached first. Its verdict 3 becomes flag 0x4 and
    // ends the fan-out before 0x419000 is reached.
    Load({{"419000", "reg=11908c/1/0/0"}, {"500400", "reg=11908c/0/0/0,verdict=11908c/3"}});
    Published p = Publish(0x11908c, nullptr, 0, nullptr, EventDispatchResultCreate(QELO_DISPATCH_RESULT_TYPE_SCAN));
    EXPECT_EQ(p.flags, 0x4u);
    EXPECT_EQ(ReceiversOf(0x11908c), (std::vector<uint32_t>{0x500400}));
    // Only the listener that was reached (the AM slot) and the row Total count. 0x419000's slot
    // stays zero.
    EXPECT_EQ(NonZeroCounts(Metrics()),
              (Counts{{kSyncFile, 1}, {Off(kSyncFile, 0, AM), 1}, {Off(kSyncFile, 0, TOTAL), 1}}));
}

// Four threads each publish 100 times, so each counter must reach exactly 400 if increments are
// never lost under concurrency.
TEST_F(DispatcherTest, CountersStayExactUnderConcurrentFanOuts)
{
    Load({{"500400", "reg=119090/0/2/0"}});
    const int threads = 4, each = 100;
    std::vector<std::thread> publishers;
    for (int t = 0; t < threads; t++)
        publishers.emplace_back([&] {
            for (int i = 0; i < each; i++)
                Publish(0x119090);
        });
    for (auto &t : publishers)
        t.join();
    std::vector<unsigned char> m = Metrics();
    EXPECT_EQ(U64(m, kSyncFile), (uint64_t)threads * each);
    EXPECT_EQ(U64(m, Off(kSyncFile, 4, AM)), (uint64_t)threads * each);
    EXPECT_EQ(U64(m, Off(kSyncFile, 4, TOTAL)), (uint64_t)threads * each);
    // Offset 8 of a slot holds a value compared across slots. The row's Total at +8 must be at
    // least its AM slot at +8.
    EXPECT_GE(U64(m, Off(kSyncFile, 4, TOTAL) + 8), U64(m, Off(kSyncFile, 4, AM) + 8))
        << "a fan-out takes at least as long as its deliveries";
}

// A no-op destructor keeps the result block alive after the record is released, so the test can
// inspect the block and free it itself.
void KeepBlock(void *) {}

TEST_F(DispatcherTest, GetMetricsNeedsAFullMetricsBlockBeforeItFansOut)
{
    Load({{"630000", "reg=119010/0/2/0"}});
    // This gives the dispatcher's region one known count, which the full-block case at the end
    // expects to find copied out.
    Publish(0x11908c);  // counted in the Total slot though nobody listens
    const char *line = "[METAINV] Invalid result_data of QELO_EVENT_DISPATCHER_GET_METRICS event";

    struct Bad {
        const char *what;
        int type;
        long data_size;  // -1: as created
        size_t result_size;
    };
    const Bad bad[] = {
        {"no result block", 0, -1, 0},
        {"a scan block", QELO_DISPATCH_RESULT_TYPE_SCAN, -1, sizeof(EventDispatchResult)},
        {"a metrics block one byte short", QELO_DISPATCH_RESULT_TYPE_METRICS, QELO_METRICS_BLOCK_SIZE - 1,
         sizeof(EventDispatchResult)},
        {"a metrics block stored with another size", QELO_DISPATCH_RESULT_TYPE_METRICS, -1, 16},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.what);
        // Type 0 stands for sending no result block at all.
        EventDispatchResult *block = b.type ? EventDispatchResultCreate(b.type) : nullptr;
        std::vector<unsigned char> before;
        if (block) {
            // A 0x5a fill over the whole data, with a copy kept, lets the memcmp below prove that
            // a refused request wrote nothing.
            memset(block->data, 0x5a, block->size);
            before.assign((unsigned char *)block->data, (unsigned char *)block->data + block->size);
            // Only the block's declared data size shrinks; the buffer underneath stays as created.
            if (b.data_size >= 0)
                block->size = (uint32_t)b.data_size;
        }
        logs.Clear();
        ClearDeliveries();
        // result_size is passed only when there is a block, and KeepBlock stops the record from
        // freeing it.
        EXPECT_EQ(Direct(QELO_EVENT_DISPATCHER_GET_METRICS, nullptr, 0, block, block ? b.result_size : 0, KeepBlock), -1);
        EXPECT_TRUE(logs.Contains(line));
        EXPECT_TRUE(DeliveriesOf(QELO_EVENT_DISPATCHER_GET_METRICS).empty());
        if (block) {
            EXPECT_EQ(memcmp(block->data, before.data(), before.size()), 0) << "nothing written";
            // The fill covered the owned-text places; empty them before the deep free.
            memset(block->data, 0, before.size());
            EventDispatchResultFree(block);
        }
    }

    // A block without data: nothing to copy, the listeners still answer.
    ClearDeliveries();
    EventDispatchResult *empty = EventDispatchResultCreate(3);
    EXPECT_EQ(Direct(QELO_EVENT_DISPATCHER_GET_METRICS, nullptr, 0, empty, sizeof(*empty), EventDispatchResultFree), 0);
    EXPECT_EQ(ReceiversOf(QELO_EVENT_DISPATCHER_GET_METRICS), (std::vector<uint32_t>{0x630000}));

    // A full block: the dispatcher's region is written, the rest left to the other modules, then the
    // listeners are reached.
    ClearDeliveries();
    EventDispatchResult *full = EventDispatchResultCreate(QELO_DISPATCH_RESULT_TYPE_METRICS);
    unsigned char *data = static_cast<unsigned char *>(full->data);
    // The fill covers everything the dispatcher must not touch, up to byte 18432. The 8-byte gaps
    // at 448 and 784 stay unfilled and are not checked afterwards.
    memset(data, 0x5a, 448);
    memset(data + 456, 0x5a, 784 - 456);
    // The dispatcher's own region, 792 to QELO_METRICS_DISPATCHER_END, is also filled, so the
    // expected list of non-zero counts shows that the region was overwritten with real counters.
    memset(data + 792, 0x5a, QELO_METRICS_DISPATCHER_END - 792);
    memset(data + QELO_METRICS_DISPATCHER_END, 0x5a, 18432 - QELO_METRICS_DISPATCHER_END);
    EXPECT_EQ(Direct(QELO_EVENT_DISPATCHER_GET_METRICS, nullptr, 0, full, sizeof(*full), KeepBlock), 0);
    EXPECT_EQ(ReceiversOf(QELO_EVENT_DISPATCHER_GET_METRICS), (std::vector<uint32_t>{0x630000}));
    // NonZeroCounts reads only the count fields of the dispatcher's region. The copy spans the
    // whole block only so the offsets stay the block's own.
    std::vector<unsigned char> m(data, data + QELO_METRICS_BLOCK_SIZE);
    // The one fan-out counted is the publication of 0x11908c with no listener, found in its row's
    // Total.
    EXPECT_EQ(NonZeroCounts(m), (Counts{{kSyncFile, 1}, {Off(kSyncFile, 0, TOTAL), 1}}));
    for (size_t i = 0; i < 448; i++)
        ASSERT_EQ(data[i], 0x5a) << i;
    for (size_t i = 456; i < 784; i++)
        ASSERT_EQ(data[i], 0x5a) << i;
    for (size_t i = QELO_METRICS_DISPATCHER_END; i < 18432; i++)
        ASSERT_EQ(data[i], 0x5a) << i;
    EventDispatchResultFree(full);
}

}  // namespace
