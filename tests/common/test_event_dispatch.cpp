/*
 * Tests the client side of the event dispatcher. The fixture's probe stands at the dispatcher's id
 * in the module table and records each event it receives. The register, unregister, legacy and
 * dump calls are checked against those records, while the result and notify-data blocks are
 * checked by creating, validating and freeing them directly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "module_table.h"
#include "qelo_common.h"
#include "qelo_event_dispatch.h"
#include "test_support.h"

namespace {

constexpr uint32_t kModule = 0x47d000;

// What a probe at the dispatcher's id saw of one event; lists are copied during the call, while the
// sender's storage is still alive.
struct Seen {
    // Header fields are copied from every event, whatever its id.
    uint32_t event_id, source, destination, sync;
    uint64_t payload_size;
    // Left at 0 unless the payload was parsed as a register or unregister request.
    uint32_t module_id = 0, count = 0;
    std::vector<EventDispatchRegisterItem> items;
    std::vector<uint32_t> ids;
    std::vector<unsigned char> raw;
};

class DispatchClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The probe runs inside the dispatch call for synchronous events, but may run on another
        // thread for the asynchronous dump. For that reason it records under mu_ and counts
        // through an atomic.
        table_.Add(QELO_EVENT_DISPATCHER, [this](qelo_event *e, void **, size_t *) {
            Seen s;
            s.event_id = e->event_id;
            s.source = e->source;
            s.destination = e->destination;
            s.sync = e->sync;
            s.payload_size = e->payload_size;
            // A payload is read as a request only when both the id and the exact request size
            // match. Any other payload, including one of the wrong size, is kept as raw bytes.
            if ((e->event_id == QELO_EVENT_DISPATCHER_REGISTER_EX || e->event_id == QELO_EVENT_DISPATCHER_UNREGISTER_EX) &&
                e->payload_size == sizeof(EventDispatchRegisterRequest)) {
                auto *req = (EventDispatchRegisterRequest *)e->payload;
                s.module_id = req->moduleID;
                s.count = req->count;
                // The same list pointer holds register items for REGISTER_EX and plain uint32 ids
                // for UNREGISTER_EX. A null list leaves both vectors empty.
                if (req->list && e->event_id == QELO_EVENT_DISPATCHER_REGISTER_EX) {
                    auto *it = (EventDispatchRegisterItem *)req->list;
                    s.items.assign(it, it + req->count);
                } else if (req->list) {
                    auto *ids = (uint32_t *)req->list;
                    s.ids.assign(ids, ids + req->count);
                }
            } else if (e->payload) {
                auto *p = (unsigned char *)e->payload;
                s.raw.assign(p, p + e->payload_size);
            }
            std::lock_guard<std::mutex> g(mu_);
            seen_.push_back(s);
            // count_ is bumped after the push, so a poller that sees the new count also finds the
            // record through Taken().
            count_++;
            return 0;
        });
    }
    // Returns a copy taken under the lock, so assertions never read seen_ while the probe may
    // still append to it.
    std::vector<Seen> Taken()
    {
        std::lock_guard<std::mutex> g(mu_);
        return seen_;
    }
    qtest::ModuleTable table_;
    std::mutex mu_;
    std::vector<Seen> seen_;
    // Atomic so qtest::WaitFor can poll it without taking mu_.
    std::atomic<int> count_{0};
};

TEST_F(DispatchClient, RegisterRefusesBadArgumentsAndSendsNothing)
{
    // The item itself is well formed, so each refusal below comes from the count, the module id or
    // the list.
    EventDispatchRegisterItem item = {0x119005, 1, 0, 0};
    qtest::LogCapture cap;
    // Count 0 is refused for register, although unregister accepts it for a real module.
    EXPECT_EQ(QELODispatchEventRegister(kModule, 0, &item), -1);
    EXPECT_EQ(QELODispatchEventRegister(0, 1, &item), -1);
    EXPECT_EQ(QELODispatchEventRegister(kModule, 1, nullptr), -1);
    EXPECT_EQ(QELODispatchEventUnregister(0, 0, nullptr), -1);
    // Refused calls must not reach the dispatcher at all.
    EXPECT_EQ(count_.load(), 0);
    // Two refusals carry kModule (the zero count and the null list) and two carry module 0, so
    // each pattern matches twice.
    EXPECT_EQ(cap.Matching("[zq_am/3] | Invalid parameter, moduleID=0x0047d000").size(), 2u);
    EXPECT_EQ(cap.Matching("[zq_am/3] | Invalid parameter, moduleID=0x00000000").size(), 2u);
}

TEST_F(DispatchClient, RegisterSendsTheListSynchronouslyFromTheModule)
{
    EventDispatchRegisterItem items[2] = {{0x11900d, 2, 0, 0}, {0x119010, 3, 2, 1}};
    // No wait follows, so the event must already have been delivered when the call returns, which
    // is what sync == 1 confirms.
    EXPECT_EQ(QELODispatchEventRegister(kModule, 2, items), 0);
    auto seen = Taken();
    ASSERT_EQ(seen.size(), 1u);
    const Seen &s = seen[0];
    EXPECT_EQ(s.event_id, QELO_EVENT_DISPATCHER_REGISTER_EX);
    EXPECT_EQ(s.destination, QELO_EVENT_DISPATCHER);
    EXPECT_EQ(s.source, kModule);
    EXPECT_EQ(s.sync, 1u);
    // The request size, which is also the only size the probe parses; the item list travels by
    // pointer, not inline.
    EXPECT_EQ(s.payload_size, 16u);
    EXPECT_EQ(s.module_id, kModule);
    EXPECT_EQ(s.count, 2u);
    ASSERT_EQ(s.items.size(), 2u);
    // The items the probe copied must match the caller's array byte for byte.
    EXPECT_EQ(memcmp(s.items.data(), items, sizeof items), 0);
}

TEST_F(DispatchClient, UnregisterAllAndSomeIds)
{
    // Count 0 with a null list is accepted for a real module and is sent with count 0 and no ids.
    EXPECT_EQ(QELODispatchEventUnregister(kModule, 0, nullptr), 0);
    uint32_t ids[3] = {0x11900d, 0x11900e, 0x119010};
    EXPECT_EQ(QELODispatchEventUnregister(kModule, 3, ids), 0);
    auto seen = Taken();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].event_id, QELO_EVENT_DISPATCHER_UNREGISTER_EX);
    EXPECT_EQ(seen[0].sync, 1u);
    EXPECT_EQ(seen[0].payload_size, 16u);
    EXPECT_EQ(seen[0].count, 0u);
    EXPECT_TRUE(seen[0].ids.empty());
    // The second call's ids arrive in the order given.
    EXPECT_EQ(seen[1].ids, std::vector<uint32_t>(ids, ids + 3));
}

TEST_F(DispatchClient, LegacyRegistrationsCarryTheirOwnPayloads)
{
    // The legacy calls send their fields inline instead of through a request with a list pointer.
    EXPECT_EQ(EventDispatchRegister(kModule, 0x119005, 4, 2, 1), 0);
    EXPECT_EQ(EventDispatchUnregister(kModule), 0);
    auto seen = Taken();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].event_id, QELO_EVENT_DISPATCHER_REGISTER);
    // The 20 bytes are copied into a struct before the fields are read, so no reads go through the
    // vector's unaligned bytes.
    ASSERT_EQ(seen[0].raw.size(), 20u);
    EventDispatchRegisterLegacy reg;
    memcpy(&reg, seen[0].raw.data(), 20);
    EXPECT_EQ(reg.eventID, 0x119005u);
    EXPECT_EQ(reg.moduleID, kModule);
    EXPECT_EQ(reg.priority, 4u);
    EXPECT_EQ(reg.mode, 2u);
    EXPECT_EQ(reg.flag, 1u);
    EXPECT_EQ(seen[1].event_id, QELO_EVENT_DISPATCHER_UNREGISTER);
    ASSERT_EQ(seen[1].raw.size(), 4u);
    uint32_t mid;
    // The legacy unregister payload is just the 4-byte module id.
    memcpy(&mid, seen[1].raw.data(), 4);
    EXPECT_EQ(mid, kModule);
}

TEST_F(DispatchClient, DumpIsAnAsyncEventFromTheMainModule)
{
    // Returns without waiting, so the test polls until the probe has seen the event.
    EventDispatchDump();
    ASSERT_TRUE(qtest::WaitFor([&] { return count_.load() == 1; }));
    auto seen = Taken();
    EXPECT_EQ(seen[0].event_id, QELO_EVENT_DISPATCHER_DUMP);
    EXPECT_EQ(seen[0].source, QELO_EVENT_MAIN);
    EXPECT_EQ(seen[0].sync, 0u);
    EXPECT_EQ(seen[0].payload_size, 0u);
    // Waits for the context's concurrent event count to drop back to zero, so the test ends with
    // no event still in flight.
    ASSERT_TRUE(qtest::WaitFor([] { return qelo_atomic_read_32(&get_qelo_ctx()->concurrentEventCount) == 0; }));
}

// For each type the table gives the data size and whether a destructor is attached. Data is
// present exactly when the size is non-zero, it arrives zero-filled, action starts at 0, and a
// fresh block is valid for its own type.
TEST(DispatchResult, CreateGivesTheTypesLayout)
{
    struct Case {
        int type;
        uint32_t size;
        bool has_destructor;
    } cases[] = {{0, 0, false}, {1, 12, false}, {2, 0, false}, {3, 0, false}, {4, 0, false},
                 {5, 36, false}, {6, 18848, true}, {7, 64, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        EventDispatchResult *r = EventDispatchResultCreate(c.type);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->type, (uint32_t)c.type);
        EXPECT_EQ(r->size, c.size);
        EXPECT_EQ(r->data != nullptr, c.size != 0);
        EXPECT_EQ(r->destructor != nullptr, c.has_destructor);
        EXPECT_EQ(r->action, 0u);
        if (r->data) {
            std::vector<unsigned char> zeros(c.size, 0);
            EXPECT_EQ(memcmp(r->data, zeros.data(), c.size), 0);
        }
        EXPECT_TRUE(IsValidEventDispatchResult(r, c.type));
        EventDispatchResultFree(r);
    }
    // Freeing null must be accepted.
    EventDispatchResultFree(nullptr);
}

TEST(DispatchResult, ValidityTable)
{
    auto make = [](int type) { return EventDispatchResultCreate(type); };
    struct Case {
        const char *what;
        EventDispatchResult *block;
        int expected;
        bool valid;
    };
    // Each of these blocks breaks one property of a fresh block: six_short is one byte short of
    // its layout, five_no_data has no data, nine has a type outside the table, and one_big is one
    // byte over.
    EventDispatchResult *six_short = make(6);
    six_short->size = 18847;
    EventDispatchResult *five_no_data = make(5);
    // The data is released before the pointer is cleared, so only the missing pointer differs.
    free(five_no_data->data);
    five_no_data->data = nullptr;
    EventDispatchResult *nine = make(0);
    nine->type = 9;
    EventDispatchResult *one_big = make(1);
    one_big->size = 13;
    Case cases[] = {
        {"NULL", nullptr, 1, false},
        {"type 3 as 3", make(3), 3, true},
        {"type 3 as 1", make(3), 1, false},
        {"type 1 as 1", make(1), 1, true},
        {"type 1 with size 13", one_big, 1, false},
        {"type 6 with 18847 bytes", six_short, 6, false},
        {"type 5 without data", five_no_data, 5, false},
        {"type 7 as 6", make(7), 6, false},
        {"type 9 as 9", nine, 9, false},
        {"type 0 as 0", make(0), 0, true},
        {"type 4 as 4", make(4), 4, true},
    };
    for (Case &c : cases) {
        // A block is valid only if it is non-null, its type equals the expected one, its size
        // matches that type's layout exactly, and its data is present when that size is non-zero.
        // Each block is freed after its check, and the NULL case goes through the null free.
        EXPECT_EQ(IsValidEventDispatchResult(c.block, c.expected), c.valid) << c.what;
        EventDispatchResultFree(c.block);
    }
}

TEST(DispatchResult, DeepFreesReleaseEveryOwnedText)
{
    // Type 6 with all eleven texts, type 7 with both: ASan reports any text left behind.
    EventDispatchResult *m = EventDispatchResultCreate(QELO_DISPATCH_RESULT_TYPE_METRICS);
    ASSERT_NE(m, nullptr);
    // Each offset in the table names one owned text slot in the metrics data, and
    // EventDispatchMetricsText gives the address of that slot.
    for (size_t off : qelo_metrics_owned_text_offsets)
        *EventDispatchMetricsText((EventDispatchResultMetrics *)m->data, off) = strdup("text");
    EventDispatchResultFree(m);

    EventDispatchResult *d = EventDispatchResultCreate(QELO_DISPATCH_RESULT_TYPE_GET_BLP_DRIVER_STATUS);
    auto *st = (EventDispatchBlpDriverStatus *)d->data;
    st->bmDriverServiceStatus = strdup("running");
    st->rtDriverServiceStatus = strdup("stopped");
    EventDispatchResultFree(d);

    // As an event's result destructor.
    qelo_event *e = qelo_event_alloc(0);
    e->result = EventDispatchResultCreate(QELO_DISPATCH_RESULT_TYPE_METRICS);
    e->result_size = sizeof(EventDispatchResult);
    // qelo_event_release is expected to call this destructor on e->result, which must in turn free
    // the text placed below.
    e->result_destructor = EventDispatchResultFree;
    *EventDispatchMetricsText((EventDispatchResultMetrics *)((EventDispatchResult *)e->result)->data, 784) =
        strdup("report");
    EXPECT_EQ(qelo_event_release(e), 0);
}

TEST(DispatchResult, NotifyData)
{
    // A fresh block is empty. Freeing it with three calloc'd items attached, freeing null and
    // freeing a fresh empty block must all be accepted.
    EventDispatchNotifyData *n = EventDispatchNotifyDataAlloc();
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->count, 0u);
    EXPECT_EQ(n->items, nullptr);
    n->items = (EventDispatchNotifyItem *)calloc(3, sizeof(EventDispatchNotifyItem));
    n->count = 3;
    EventDispatchNotifyDataFree(n);
    EventDispatchNotifyDataFree(nullptr);
    EventDispatchNotifyDataFree(EventDispatchNotifyDataAlloc());
}

}  // namespace
