// Registration, order, mode filter, verdicts, notify data and bad requests of the event dispatcher, loaded
// by the module manager with listener modules that register in their start slots.
#include <atomic>
#include <thread>

#include "dispatcher_fixture.h"
#include "qelo_log.h"
#include "qelo_module_mgr.h"

using namespace dtest;

namespace {

const uint32_t M1 = 0x600000, M2 = 0x610000, M3 = 0x620000, W = 0x630000;

using Ids = std::vector<uint32_t>;

TEST_F(DispatcherTest, AscendingPriorityWithTiesInRegistrationOrderAndReRegistrationKeepsItsPlace)
{
    // Start order (ascending ids) is the registration order: M1 (2), M2 (1), M3 (2).
    Load({{"600000", "reg=1191f0/2/2/0"}, {"610000", "reg=1191f0/1/2/0"}, {"620000", "reg=1191f0/2/2/0"}});
    Published p = Publish(0x1191f0);
    EXPECT_EQ(ReceiversOf(0x1191f0), (Ids{M2, M1, M3}));
    for (const Delivery &d : DeliveriesOf(0x1191f0)) {
        EXPECT_EQ(d.source, QELO_EVENT_DISPATCHER);
        EXPECT_EQ(d.destination, d.listener);
        EXPECT_EQ(d.sync, 1u);
        EXPECT_EQ(d.tid, ThreadId()) << "a synchronous publication runs its listeners on the publisher's thread";
    }
    EXPECT_EQ(p.source, QELO_EVENT_DISPATCHER);
    EXPECT_EQ(p.destination, M3) << "the record keeps the last listener reached";

    // M1 again with priority 0, asynchronous only and another flag: same place, new mode.
    EventDispatchRegisterItem item = {0x1191f0, 0, QELO_DISPATCH_MODE_ASYNC, 3};
    ASSERT_EQ(QELODispatchEventRegister(M1, 1, &item), 0);
    EXPECT_TRUE(logs.Contains("[EVTDISPATCHER] Event 0x001191f0 has been overwriten by moduleID 0x00600000"));
    ClearDeliveries();
    Publish(0x1191f0);
    EXPECT_EQ(ReceiversOf(0x1191f0), (Ids{M2, M3}));
    ClearDeliveries();
    PublishAsync(0x1191f0);
    ASSERT_TRUE(WaitForDeliveries(0x1191f0, 3));
    EXPECT_EQ(ReceiversOf(0x1191f0), (Ids{M2, M1, M3}));
    logs.Clear();
    Publish(QELO_EVENT_DISPATCHER_DUMP);
    EXPECT_TRUE(logs.Contains("[EVTDISPATCHER] Event 0x001191f0: moduleID=0x00600000, priority=0, mode=1, flag=3"));
}

TEST_F(DispatcherTest, ModeFiltersSynchronousAndAsynchronousPublications)
{
    // Mode 1 async only, 2 both, 3 never; the last one (mode 2, priority 9) shows the fan-out has ended.
    Load({{"600000", "reg=1191f1/0/1/0"},
          {"610000", "reg=1191f1/0/2/0"},
          {"620000", "reg=1191f1/0/3/0"},
          {"630000", "reg=1191f1/9/2/0"}});
    Publish(0x1191f1);
    EXPECT_EQ(ReceiversOf(0x1191f1), (Ids{M2, W}));

    ClearDeliveries();
    PublishAsync(0x1191f1);
    ASSERT_TRUE(WaitForDeliveries(0x1191f1, 3));
    EXPECT_EQ(ReceiversOf(0x1191f1), (Ids{M1, M2, W}));
    for (const Delivery &d : DeliveriesOf(0x1191f1)) {
        EXPECT_EQ(d.source, QELO_EVENT_DISPATCHER);
        EXPECT_EQ(d.destination, d.listener);
        EXPECT_EQ(d.sync, 1u) << "listeners always see a synchronous record";
        EXPECT_NE(d.tid, ThreadId());
    }
}

TEST_F(DispatcherTest, VerdictsBecomeDispatchFlagsAndVerdictThreeEndsTheFanOut)
{
    struct Case {
        int first, second;  // verdicts written by the two listeners (0: none)
        uint32_t flags;
        Ids receivers;
    };
    const Case cases[] = {
        {1, 4, 0x9, {M1, M2}}, {3, 4, 0x4, {M1}}, {2, 2, 0x2, {M1, M2}},
        {5, 1, 0x1, {M1, M2}}, {0, 3, 0x4, {M1, M2}}, {4, 0, 0x8, {M1, M2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "verdicts " << c.first << ", " << c.second);
        auto args = [](int v) { return "reg=1191f2/0/0/0" + (v ? ",verdict=1191f2/" + std::to_string(v) : ""); };
        Load({{"600000", args(c.first)}, {"610000", args(c.second)}});
        Published p = Publish(0x1191f2, nullptr, 0, nullptr, EventDispatchResultCreate(QELO_DISPATCH_RESULT_TYPE_SCAN));
        EXPECT_EQ(p.flags, c.flags);
        EXPECT_EQ(ReceiversOf(0x1191f2), c.receivers);
    }
}

TEST_F(DispatcherTest, VerdictsAreReadOnlyFromThePublishersBlock)
{
    Load({{"600000", "reg=1191f3/0/0/0,verdict=1191f3/3"}, {"610000", "reg=1191f3/0/0/0"}});

    // No result at all.
    EXPECT_EQ(Publish(0x1191f3).flags, 0u);
    EXPECT_EQ(ReceiversOf(0x1191f3), (Ids{M1, M2}));

    // A result that is not an EventDispatchResult: its first u32 reads 3 but it is no verdict.
    ClearDeliveries();
    uint32_t *buffer = static_cast<uint32_t *>(calloc(4, sizeof(uint32_t)));
    buffer[0] = 3;
    qelo_event *e = qelo_event_alloc(0);
    e->destination = QELO_EVENT_DISPATCHER;
    e->source = QELO_EVENT_MAIN;
    e->event_id = 0x1191f3;
    e->result = buffer;
    e->result_size = 16;
    send_qelo_event_sync(e);
    EXPECT_EQ(e->dispatch_flags, 0u);
    qelo_event_release(e);
    EXPECT_EQ(ReceiversOf(0x1191f3), (Ids{M1, M2}));

    // An id nobody listens to: 0, flags cleared.
    EXPECT_EQ(Publish(0x1191ff, nullptr, 0, nullptr, EventDispatchResultCreate(1)).flags, 0u);
    EXPECT_EQ(Direct(0x1191ff, nullptr, 0), 0);
}

TEST_F(DispatcherTest, NotifyDataSummarisesEveryIdAfterEachExRegistrationChange)
{
    // W watches the notify event. Deliveries reach a module only once its start has returned, so W sees
    // none of the start-up's notifications; M2 registering again sends the next one.
    Load({{"600000", "reg=1191f4/0/0/3+1191f5/0/1/1"}, {"610000", "reg=1191f6/0/2/0"}, {"630000", "reg=119012/0/0/0"}});
    EXPECT_TRUE(DeliveriesOf(QELO_EVENT_DISPATCHER_NOTIFY_EVENT).empty());
    EventDispatchRegisterItem again = {0x1191f6, 5, QELO_DISPATCH_MODE_BOTH, 0};
    ASSERT_EQ(QELODispatchEventRegister(M2, 1, &again), 0);
    std::vector<Delivery> n = DeliveriesOf(QELO_EVENT_DISPATCHER_NOTIFY_EVENT);
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].items, "119012/1/0;1191f4/5/1;1191f5/6/0;1191f6/3/0;");
    EXPECT_EQ(n[0].source, QELO_EVENT_DISPATCHER);
    EXPECT_EQ(n[0].size, sizeof(EventDispatchNotifyData));

    // Unregistering with count 0 removes M1 from both of its ids; the empty ids leave the notify data.
    ClearDeliveries();
    ASSERT_EQ(QELODispatchEventUnregister(M1, 0, NULL), 0);
    n = DeliveriesOf(QELO_EVENT_DISPATCHER_NOTIFY_EVENT);
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].items, "119012/1/0;1191f6/3/0;");
    EXPECT_EQ(n[0].tid, ThreadId());
    Publish(0x1191f4);
    EXPECT_TRUE(DeliveriesOf(0x1191f4).empty());

    // Listing ids unregisters just those.
    ClearDeliveries();
    uint32_t ids[] = {0x1191f6, 0x1191aa};
    ASSERT_EQ(QELODispatchEventUnregister(M2, 2, ids), 0);
    EXPECT_EQ(DeliveriesOf(QELO_EVENT_DISPATCHER_NOTIFY_EVENT).at(0).items, "119012/1/0;");

    // The older single forms change the map but send no notify data.
    ClearDeliveries();
    ASSERT_EQ(EventDispatchRegister(M2, 0x1191f7, 0, QELO_DISPATCH_MODE_SYNC, 0), 0);
    Publish(0x1191f7);
    EXPECT_EQ(ReceiversOf(0x1191f7), (Ids{M2}));
    ASSERT_EQ(EventDispatchUnregister(M2), 0);
    ClearDeliveries();
    Publish(0x1191f7);
    EXPECT_TRUE(DeliveriesOf(0x1191f7).empty());
    EXPECT_TRUE(DeliveriesOf(QELO_EVENT_DISPATCHER_NOTIFY_EVENT).empty());

    // An asked-for notify and an empty Ex registration both send the current table.
    Publish(QELO_EVENT_DISPATCHER_SEND_NOTIFY_DATA);
    EventDispatchRegisterRequest none = {M2, 0, nullptr};
    EXPECT_EQ(Direct(QELO_EVENT_DISPATCHER_REGISTER_EX, &none, sizeof(none)), 0);
    n = DeliveriesOf(QELO_EVENT_DISPATCHER_NOTIFY_EVENT);
    ASSERT_EQ(n.size(), 2u);
    EXPECT_EQ(n[1].items, "119012/1/0;");
}

TEST_F(DispatcherTest, BadRegistrationPayloadsAreRefusedAndChangeNothing)
{
    Load({{"600000", "reg=1191f8/0/0/0"}, {"630000", "reg=119012/0/0/0"}});
    struct Case {
        uint32_t event;
        size_t size;
        bool payload;
        const char *line;
    };
    const char *reg = "[EVTDISPATCHER] Register failed: invalid event format";
    const char *unreg = "[EVTDISPATCHER] Unregister failed: invalid event format";
    const Case cases[] = {
        {QELO_EVENT_DISPATCHER_REGISTER_EX, 12, true, reg},   {QELO_EVENT_DISPATCHER_REGISTER_EX, 16, false, reg},
        {QELO_EVENT_DISPATCHER_REGISTER_EX, 20, true, reg},   {QELO_EVENT_DISPATCHER_REGISTER, 16, true, reg},
        {QELO_EVENT_DISPATCHER_REGISTER, 20, false, reg},     {QELO_EVENT_DISPATCHER_UNREGISTER, 3, true, unreg},
        {QELO_EVENT_DISPATCHER_UNREGISTER, 4, false, unreg},  {QELO_EVENT_DISPATCHER_UNREGISTER_EX, 8, true, unreg},
        {QELO_EVENT_DISPATCHER_UNREGISTER_EX, 16, false, unreg},
    };
    // Every buffer holds a request that would be valid: unregister M1 everywhere / register it anew.
    EventDispatchRegisterItem item = {0x1191f9, 0, 0, 0};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.event << " size " << std::dec << c.size);
        unsigned char buffer[32] = {};
        if (c.event == QELO_EVENT_DISPATCHER_REGISTER || c.event == QELO_EVENT_DISPATCHER_UNREGISTER) {
            EventDispatchRegisterLegacy legacy = {0x1191f9, M1, 0, 0, 0};
            if (c.event == QELO_EVENT_DISPATCHER_UNREGISTER)
                legacy.eventID = M1;
            memcpy(buffer, &legacy, sizeof(legacy));
        } else {
            EventDispatchRegisterRequest req = {M1, c.event == QELO_EVENT_DISPATCHER_REGISTER_EX ? 1u : 0u, &item};
            memcpy(buffer, &req, sizeof(req));
        }
        ClearDeliveries();
        logs.Clear();
        EXPECT_EQ(Direct(c.event, c.payload ? buffer : nullptr, c.size), -1);
        EXPECT_TRUE(logs.Contains(c.line));
        Publish(0x1191f8);
        Publish(0x1191f9);
        EXPECT_EQ(ReceiversOf(0x1191f8), (Ids{M1}));
        EXPECT_TRUE(DeliveriesOf(0x1191f9).empty());
        EXPECT_TRUE(DeliveriesOf(QELO_EVENT_DISPATCHER_NOTIFY_EVENT).empty());
    }

    // A count with no list behind it is refused rather than read.
    EventDispatchRegisterRequest noList = {M1, 2, nullptr};
    EXPECT_EQ(Direct(QELO_EVENT_DISPATCHER_REGISTER_EX, &noList, sizeof(noList)), -1);
    EXPECT_EQ(Direct(QELO_EVENT_DISPATCHER_UNREGISTER_EX, &noList, sizeof(noList)), -1);
    EXPECT_EQ(QELODispatchEventRegister(M1, 0, &item), -1) << "the client refuses an empty list";
}

TEST_F(DispatcherTest, ListenersMayUnregisterRegisterPublishAndDumpFromTheirDelivery)
{
    // M1 leaves during its first delivery; the running fan-out still reaches M2.
    Load({{"600000", "reg=1191fa/0/0/0,unreg_on=1191fa"},
          {"610000", "reg=1191fa/1/0/0+1191fb/0/0/0,reg_on=1191fb/1191fc/0/0/0,publish_on=1191fb/1191fc,dump_on=1191fb"}});
    Publish(0x1191fa);
    EXPECT_EQ(ReceiversOf(0x1191fa), (Ids{M1, M2}));
    ClearDeliveries();
    Publish(0x1191fa);
    EXPECT_EQ(ReceiversOf(0x1191fa), (Ids{M2}));

    // M2's delivery of 0x1191fb registers 0x1191fc, publishes it (reaching M2 itself, nested) and dumps.
    logs.Clear();
    ClearDeliveries();
    Publish(0x1191fb);
    EXPECT_EQ(ReceiversOf(0x1191fc), (Ids{M2}));
    EXPECT_TRUE(logs.Contains("[EVTDISPATCHER] Event 0x001191fc: moduleID=0x00610000, priority=0, mode=0, flag=0"));
}

TEST_F(DispatcherTest, DumpListsEveryRegistrationAtNoticeLevel)
{
    Load({{"600000", "reg=1191fd/3/2/1"}, {"610000", "reg=1191fd/1/0/2+1191fe/7/1/0"}});
    qelo_log_mask = 1 << QELO_LOG_NOTICE;
    logs.Clear();
    EventDispatchDump();
    ASSERT_TRUE(qtest::WaitFor([&] { return logs.Matching("[EVTDISPATCHER] Event 0x").size() >= 3; }));
    std::vector<std::string> lines = logs.Matching("[EVTDISPATCHER] Event 0x");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("Event 0x001191fd: moduleID=0x00610000, priority=1, mode=0, flag=2"), std::string::npos);
    EXPECT_NE(lines[1].find("Event 0x001191fd: moduleID=0x00600000, priority=3, mode=2, flag=1"), std::string::npos);
    EXPECT_NE(lines[2].find("Event 0x001191fe: moduleID=0x00610000, priority=7, mode=1, flag=0"), std::string::npos);
    EXPECT_NE(lines[0].find("event_dispatcher_core.cpp"), std::string::npos);
}

TEST_F(DispatcherTest, ConcurrentPublishersAndRegistrationsNeitherDeadlockNorLoseDeliveries)
{
    Load({{"600000", "reg=1191e0/0/2/0"}, {"610000", "reg=1191e0/1/2/0"}});
    qelo_log_mask = 0;
    const int threads = 4, each = 100;
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        EventDispatchRegisterItem item = {0x1191e0, 0, QELO_DISPATCH_MODE_SYNC, 0};
        while (!stop.load()) {
            QELODispatchEventRegister(M3, 1, &item);
            QELODispatchEventUnregister(M3, 0, NULL);
        }
    });
    std::vector<std::thread> publishers;
    for (int t = 0; t < threads; t++)
        publishers.emplace_back([&] {
            for (int i = 0; i < each; i++)
                Publish(0x1191e0);
        });
    for (int i = 0; i < each; i++)
        PublishAsync(0x1191e0);
    for (auto &t : publishers)
        t.join();
    stop = true;
    churn.join();
    // Every publication reaches both steady listeners, whatever the churn did meanwhile.
    auto count = [&](uint32_t listener) {
        size_t n = 0;
        for (const Delivery &d : DeliveriesOf(0x1191e0))
            n += d.listener == listener;
        return n;
    };
    const size_t expected = (size_t)(threads + 1) * each;
    EXPECT_TRUE(qtest::WaitFor([&] { return count(M1) == expected && count(M2) == expected; }));
    EXPECT_EQ(count(M1), expected);
    EXPECT_EQ(count(M2), expected);
}

}  // namespace
