// The metadata module's frame: its arguments, the metrics it copies into the dispatcher's block, its stop
// sequence and its credential cache.
#include <dlfcn.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "install_root.h"
#include "metainv_fixture.h"
#include "module_loader.h"
#include "qelo_event_dispatch.h"
#include "qelo_module_mgr.h"
#include "qelo_module_mgr_test.h"

using namespace mtest;

namespace {

uint64_t U64(const std::vector<unsigned char> &block, size_t offset)
{
    uint64_t v = 0;
    memcpy(&v, block.data() + offset, sizeof(v));
    return v;
}

int ModuleInt(const char *name)
{
    int *v = static_cast<int *>(ModuleSymbol(name));
    return v ? *v : -12345;
}

}  // namespace

TEST_F(MetaInvTest, ArgumentsAreParsedAndLoggedAndABadTokenEndsTheParse)
{
    Load("debug=1,procinfo_table_hash_size_power=0,procfs_path=/x");
    EXPECT_TRUE(logs.Contains("Invalid procinfo_table_hash_size_power 0, must be between 1-15, keeping default 12"));
    EXPECT_TRUE(logs.Contains("process_info_table_debug=1"));
    EXPECT_TRUE(logs.Contains("procfs_path=/x |"));
    EXPECT_TRUE(logs.Contains("procinfo_table_hash_size_power=12 (actual_size=4096)"));
    EXPECT_EQ(ModuleInt("process_info_table_debug"), 1);
    EXPECT_TRUE(logs.Contains("[METAINV] Engine initialized successfully"));

    // A reload starts from fresh defaults: "a" has no value, so nothing after it is read.
    Unload();
    logs.Clear();
    Load("a,debug=1");
    EXPECT_EQ(ModuleInt("process_info_table_debug"), 0);
    EXPECT_TRUE(logs.Contains("process_info_table_debug=0"));
    EXPECT_TRUE(logs.Contains("procfs_path=/proc |"));
}

TEST_F(MetaInvTest, MetricsCopyTheEngineCountersIntoTheirRowsOnly)
{
    Load();
    std::string path = File("twice", "same content");
    ASSERT_EQ(Query(path, ZQINV_QUERY_SHA1, 3).rc, 0);
    ASSERT_EQ(Query(path, ZQINV_QUERY_SHA1, 3).rc, 0);
    std::vector<unsigned char> block = Metrics(0x5a);
    EXPECT_STREQ(reinterpret_cast<const char *>(block.data() + 456), "1.1.1037");
    EXPECT_EQ(U64(block, 488), 2u);  // queries
    EXPECT_EQ(U64(block, 504), 1u);  // hits
    EXPECT_EQ(U64(block, 768), 1u);  // hash helper calls
    for (size_t i = 576; i < 768; ++i)
        ASSERT_EQ(block[i], 0x5a) << "byte " << i;
    // The owned texts around the region are the requester's.
    EXPECT_EQ(U64(block, 448), 0u);
    EXPECT_EQ(U64(block, 784), 0u);
}

TEST_F(MetaInvTest, MetricsIntoABlockOfAnotherTypeAreRefused)
{
    Load();
    EventDispatchResult *block = EventDispatchResultCreate(QELO_DISPATCH_RESULT_TYPE_SCAN);
    ASSERT_NE(block, nullptr);
    std::vector<unsigned char> before(static_cast<unsigned char *>(block->data),
                                      static_cast<unsigned char *>(block->data) + block->size);
    EXPECT_EQ(Direct(QELO_EVENT_METAINV, QELO_EVENT_DISPATCHER_GET_METRICS, nullptr, 0, block,
                     sizeof(EventDispatchResult)),
              -1);
    EXPECT_EQ(memcmp(before.data(), block->data, block->size), 0);
    EXPECT_TRUE(logs.Contains("[METAINV] Invalid result_data of QELO_EVENT_DISPATCHER_GET_METRICS event"));
    EventDispatchResultFree(block);
}

TEST_F(MetaInvTest, ProcessQueriesAndUnknownEventsAreAnsweredWithNothing)
{
    Load();
    for (uint32_t ev : {0x419003u, 0x419005u, 0x11900du, 0x119102u})
        EXPECT_EQ(Direct(QELO_EVENT_METAINV, ev, nullptr, 0), 0) << std::hex << ev;
    EXPECT_FALSE(logs.Contains("[METAINV] Unsupported event"));
    EXPECT_EQ(Direct(QELO_EVENT_METAINV, 0x4190ffu, nullptr, 0), 0);
    EXPECT_TRUE(logs.Contains("[METAINV] Unsupported event: 4190ff"));
    // Missing parts of a query: rc 3 and a refusal.
    MetaUtilQueryData_t q;
    memset(&q, 0, sizeof(q));
    EXPECT_EQ(Direct(QELO_EVENT_METAINV, QELO_EVENT_METAINV_QUERY, &q, sizeof(q)), -1);
    EXPECT_EQ(q.rc, 3);
    EXPECT_TRUE(logs.Contains("[METAINV] Invalid query meta parameters"));
    EXPECT_EQ(Direct(QELO_EVENT_METAINV, QELO_EVENT_METAINV_QUERY), -1);
    EXPECT_EQ(Direct(QELO_EVENT_METAINV, QELO_EVENT_METAINV_QUERY_CREDENTIAL), -1);
    // Every way out of the handler gave its working-thread count back: the stop need not wait.
    Unload();
    EXPECT_TRUE(logs.Contains("[METAINV] All threads leaves successfully, retry=0"));
    EXPECT_FALSE(logs.Contains("[METAINV] Forced to stop"));
}

namespace {

// The module library opened by the test itself (nothing loaded through the manager), with its table.
struct OwnCopy {
    void *handle = nullptr;
    qelo_module_operations *ops = nullptr;
    OwnCopy()
    {
        qtest::UnloadModules();
        std::string lib = qtest::ProcessInstallRoot() + "/opt/zq_agent/lib/libqelo_metainv.so";
        handle = dlopen(lib.c_str(), RTLD_NOW);
        auto get = handle ? reinterpret_cast<get_qelo_operations_fn>(dlsym(handle, QELO_MODULE_ENTRY)) : nullptr;
        ops = get ? get() : nullptr;
    }
    ~OwnCopy()
    {
        if (handle)
            dlclose(handle);
    }
};

}  // namespace

TEST_F(MetaInvTest, AfterNotifyStopQueriesAreRejectedAndStopOnlyUnregisters)
{
    // The module's own table under records entered into the manager, so that notify_stop and stop can be
    // called one at a time as the daemon's stop does.
    OwnCopy copy;
    ASSERT_NE(copy.ops, nullptr);
    qelo_module_operations *ops = copy.ops;
    void *ctx = ops->init("");
    ASSERT_NE(ctx, nullptr);
    qelo_module *record = nullptr;
    QELOTestModule m;
    m.module_id = QELO_EVENT_METAINV;
    m.ops = ops;
    m.context = ctx;
    m.record_out = &record;
    ModuleMgrTestAccess::SetModuleTable({m});
    ASSERT_NE(record, nullptr);

    ModuleMgr::NotifyStopModule(record);
    EXPECT_TRUE(logs.Contains("[METAINV] Engine de-initialized successfully"));
    Queried q = Query(File("late", "x"), ZQINV_QUERY_SHA1);
    EXPECT_EQ(q.rc, 0);
    EXPECT_EQ(q.flags(), 0u);
    EXPECT_TRUE(logs.Contains("[METAINV] Reject event due to state is not active, state=0"));
    ModuleMgr::StopModule(record);
    EXPECT_TRUE(logs.Contains("[METAINV] Metainv has stopped"));

    ModuleMgrTestAccess::SetModuleTable({});
    ops->destroy(ctx);
}

namespace {

// Counts the resolver's look-ups per id; "gate" holds the look-up of one id until released.
struct Lookups {
    std::mutex mu;
    std::map<int, int> calls;
    std::atomic<int> gateId{-1};
    std::atomic<bool> gateOpen{true};
    std::map<int, std::string> names;  // answers for ids the database does not hold
};
Lookups *g_lookups = nullptr;

int CountingLookup(int type, int id, char *name, size_t size)
{
    if (type == 0) {
        std::lock_guard<std::mutex> g(g_lookups->mu);
        g_lookups->calls[id]++;
    }
    if (id == g_lookups->gateId)
        while (!g_lookups->gateOpen)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    {
        std::lock_guard<std::mutex> g(g_lookups->mu);
        auto it = g_lookups->names.find(id);
        if (type == 0 && it != g_lookups->names.end()) {
            snprintf(name, size, "%s", it->second.c_str());
            return 1;
        }
    }
    if (id == 0) {
        snprintf(name, size, "%s", type == 0 ? "root" : "root");
        return 1;
    }
    return 0;
}

class CredentialTest : public MetaInvTest {
protected:
    void SetUp() override
    {
        MetaInvTest::SetUp();
        Load();
        g_lookups = new Lookups;
        setLookup_ = reinterpret_cast<SetFn>(ModuleSymbol("MetaInvSetCredentialLookup"));
        ASSERT_NE(setLookup_, nullptr);
    }
    void TearDown() override
    {
        g_lookups->gateOpen = true;  // a failed test must not leave the resolver waiting
        Unload();                    // joins the resolver before the counters go
        delete g_lookups;
        g_lookups = nullptr;
        MetaInvTest::TearDown();
    }

    std::string User(int uid)
    {
        std::map<int, std::string> users = {{uid, "?"}};
        MetaUtilQueryCredentialOption_t opt = {&users, nullptr};
        MetaInvUtil util;
        EXPECT_EQ(util.QueryCredential(&opt), 0);
        return users[uid];
    }
    int Calls(int id)
    {
        std::lock_guard<std::mutex> g(g_lookups->mu);
        return g_lookups->calls[id];
    }

    typedef void *(*SetFn)(void *);
    SetFn setLookup_ = nullptr;
};

}  // namespace

TEST_F(CredentialTest, NamesComeFromTheDatabaseOffTheQueryingThread)
{
    // The real user database: uid 0 and gid 0 exist on every system.
    std::map<int, std::string> users = {{0, "?"}}, groups = {{0, "?"}};
    MetaUtilQueryCredentialOption_t opt = {&users, &groups};
    MetaInvUtil util;
    ASSERT_EQ(util.QueryCredential(&opt), 0);
    EXPECT_EQ(users[0], "");
    EXPECT_EQ(groups[0], "");
    EXPECT_TRUE(qtest::WaitFor(
        [&] {
            util.QueryCredential(&opt);
            return users[0] == "root" && groups[0] == "root";
        },
        std::chrono::seconds(30)));
}

TEST_F(CredentialTest, UnknownIdsAreLookedUpAgainAndNeverStored)
{
    setLookup_(reinterpret_cast<void *>(CountingLookup));
    const int unknown = 0x7ffffff0;
    EXPECT_EQ(User(unknown), "");
    ASSERT_TRUE(qtest::WaitFor([&] { return Calls(unknown) >= 1; }));
    EXPECT_EQ(User(unknown), "");
    ASSERT_TRUE(qtest::WaitFor([&] { return Calls(unknown) >= 2; }));
    EXPECT_EQ(User(unknown), "");
    setLookup_(nullptr);
}

TEST_F(CredentialTest, QueuedCopiesOfOneIdCauseOneLookUp)
{
    setLookup_(reinterpret_cast<void *>(CountingLookup));
    const int gate = 0x7fff0001, ten = 0x7fff0002;
    g_lookups->names[gate] = "gate";
    g_lookups->names[ten] = "tenant";
    g_lookups->gateId = gate;
    g_lookups->gateOpen = false;
    // The resolver blocks on the gate's look-up while ten queries queue the same id.
    User(gate);
    ASSERT_TRUE(qtest::WaitFor([&] { return Calls(gate) == 1; }));
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(User(ten), "");
    g_lookups->gateOpen = true;
    // Wait without querying: a query made before the name is stored would queue the id once more.
    ASSERT_TRUE(qtest::WaitFor([&] { return Calls(ten) >= 1; }));
    ASSERT_TRUE(qtest::WaitFor([&] { return User(ten) == "tenant"; }));
    EXPECT_EQ(Calls(ten), 1);
    setLookup_(nullptr);
}

TEST_F(CredentialTest, StaleNamesAreAnsweredAndRefreshed)
{
    int64_t *expiry = static_cast<int64_t *>(ModuleSymbol("_ZN15CredentialCache29CacheExpireTimePeriodInSecondE"));
    ASSERT_NE(expiry, nullptr);
    EXPECT_EQ(*expiry, 600);
    *expiry = 1;
    setLookup_(reinterpret_cast<void *>(CountingLookup));
    User(0);
    ASSERT_TRUE(qtest::WaitFor([&] { return User(0) == "root"; }));
    int before = Calls(0);
    // Once the name is older than a second, each query still answers it and queues a refresh.
    EXPECT_TRUE(qtest::WaitFor([&] { return User(0) == "root" && Calls(0) > before; }, std::chrono::seconds(5)));
    setLookup_(nullptr);
    *expiry = 600;
}

TEST_F(CredentialTest, StopWhileTheResolverSleepsEndsIt)
{
    User(0);
    ASSERT_TRUE(qtest::WaitFor([&] { return User(0) == "root"; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the resolver is likely back asleep
    // The stop wakes the sleeping resolver and joins it. Only a hang is caught here: a loaded machine may
    // take any time below the bound, so the bound says nothing about speed.
    auto t0 = std::chrono::steady_clock::now();
    Unload();
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, std::chrono::seconds(60));
    EXPECT_TRUE(logs.Contains("[METACRED] Exit async query credential thread"));
}

TEST_F(MetaInvTest, ContextDestroyedWithoutStopTakesTheEngineDown)
{
    // As when a module of the set fails to start: init, then destroy without start or stop.
    OwnCopy copy;
    ASSERT_NE(copy.ops, nullptr);
    qelo_module_operations *ops = copy.ops;
    void *first = ops->init("");
    ASSERT_NE(first, nullptr);
    ops->destroy(first);
    void *second = ops->init("");
    EXPECT_NE(second, nullptr);
    EXPECT_FALSE(logs.Contains("[METAINV] Engine initialized failed"));
    ops->destroy(second);
}
