// The exclusion module answering scan control's question, its cache, its announcements to the kernel side,
// concurrent askers, and its module frame.
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "exception_fixture.h"
#include "qelo_event_exception.h"
#include "qelo_module_mgr.h"
#include "quarn_test.h"

using namespace etest;

namespace {

// Sends e synchronously to the exclusion module from scan control's id and hands back the answer byte.
int AnswerOf(qelo_event *e)
{
    e->destination = QELO_EVENT_EXCEPTION;
    e->source = QELO_EVENT_SCANENGINE;
    send_qelo_event_sync(e);
    return e->result ? *static_cast<uint8_t *>(e->result) : -1;
}

}  // namespace

// The process check as scan control makes it, with the SAP feature on and a VM configuration applied
// (scan control itself turns byte 1 into exclusion 15 and skips the scan).
TEST_F(ExceptionTest, SapProcessIsExcludedOtherProcessesAreNot)
{
    Load("");
    PublishGlobal({true, true, false, 0});
    PublishVm({});
    EXPECT_EQ(1, Ask("/usr/sap/ABC/D00/exe/disp+work"));
    EXPECT_EQ(1, Ask("/sapmnt/ABC/exe/linuxx86_64/uc/hdbxsengine"));
    EXPECT_EQ(0, Ask("/bin/cat"));
    EXPECT_EQ(0, Ask("/usr/sap/ABC/D00/exe/disp+work.bak"));
}

TEST_F(ExceptionTest, UncheckedRequestsAnswerZeroWithoutMatching)
{
    struct Case {
        const char *what;
        Global global;
        bool sendGlobal;
        uint32_t kinds;
        const char *path;
    };
    const Case cases[] = {
        {"no process kind", {true, true, false, 1}, true, 0x2, "/usr/sap/A/B/exe/disp+work"},
        {"AM and SENSOR off", {false, true, false, 1}, true, 1, "/usr/sap/A/B/exe/disp+work"},
        {"no global configuration", {}, false, 1, "/usr/sap/A/B/exe/disp+work"},
        {"wildcard and SAP off", {true, false, false, 0}, true, 1, "/opt/app/run"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Load("");
        if (c.sendGlobal)
            PublishGlobal(c.global);
        Vm vm;
        vm.procList = "/opt/app/*";
        vm.policyWildcard = c.global.wildcard;
        PublishVm(vm);
        logs.Clear();
        quarn_test_reset();
        for (int i = 0; i < 2; i++)
            EXPECT_EQ(0, Ask(c.path, c.kinds));
        EXPECT_EQ(0u, quarn_test_calls());
        EXPECT_FALSE(logs.Contains("[ExceptCache] Insert"));  // nothing is cached
        EXPECT_FALSE(logs.Contains("Skip send"));
        Unload();
    }
    // SENSOR alone is enough.
    Load("");
    PublishGlobal({false, true, true, 0});
    PublishVm({});
    EXPECT_EQ(1, Ask("/usr/sap/A/B/exe/jlaunch"));
}

TEST_F(ExceptionTest, InvalidRequestsAnswerZero)
{
    Load("");
    PublishGlobal({true, true, false, 1});
    PublishVm({});
    logs.Clear();
    EXPECT_EQ(0, Ask(""));
    EXPECT_EQ(0, Ask(nullptr));
    EXPECT_EQ(2u, logs.Matching("[zq_am/3] | [Except] Received invalid event data |").size());

    // No request at all.
    qelo_event *e = qelo_event_alloc(0);
    ASSERT_NE(nullptr, e);
    e->event_id = QELO_EVENT_EXCEPTION_WILDCARD_MATCH;
    EXPECT_EQ(0, AnswerOf(e));
    qelo_event_release(e);

    // A result the asker put in is kept, and the module's answer is not leaked.
    qelo_exception_wildcard_match_req req = {1, "/usr/sap/A/B/exe/disp+work"};
    e = qelo_event_alloc(0);
    ASSERT_NE(nullptr, e);
    e->event_id = QELO_EVENT_EXCEPTION_WILDCARD_MATCH;
    e->payload = &req;
    uint8_t *mine = static_cast<uint8_t *>(malloc(4));
    *mine = 7;
    e->result = mine;
    e->result_size = 4;
    EXPECT_EQ(7, AnswerOf(e));
    EXPECT_EQ(4u, e->result_size);
    e->payload = nullptr;
    qelo_event_release(e);
}

TEST_F(ExceptionTest, EachPathIsMatchedAndAnnouncedOnceUntilAFlush)
{
    Load("");
    PublishGlobal({true, false, false, 1});
    Vm vm;
    vm.procList = "/opt/a/*,/opt/b/*";
    PublishVm(vm);

    quarn_test_reset();
    EXPECT_EQ(1, Ask("/opt/b/run"));
    EXPECT_EQ(2u, quarn_test_calls());  // "/opt/a/*" did not match, "/opt/b/*" did
    ASSERT_TRUE(qtest::WaitFor([&] { return Announced().size() == 1; }));
    // The dispatcher hands the record on as its own.
    EXPECT_EQ("ev=0x0011901a src=0x00119000 sync=1 type=0 paths=/opt/b/run", Announced()[0]);
    EXPECT_TRUE(logs.Contains("[EVTDISPATCHER] Event type 0x0011901a, from=0x0024b000, to=0x00119000"));
    EXPECT_TRUE(logs.Contains("[EVTDISPATCHER] Dispatch event 0x0011901a to 1 modules as below, syncEvent=0"));

    // Repeats come from the cache: no match, no announcement.
    EXPECT_EQ(1, Ask("/opt/b/run"));
    EXPECT_EQ(0, Ask("/opt/c/run"));
    EXPECT_EQ(0, Ask("/opt/c/run"));
    EXPECT_EQ(4u, quarn_test_calls());
    EXPECT_TRUE(logs.Contains("[Except] Skip send /opt/b/run to match due to cache hit (Excluded=true)(Type=0)"));
    EXPECT_TRUE(logs.Contains("[Except] Skip send /opt/c/run to match due to cache hit (Excluded=false)(Type=0)"));
    EXPECT_EQ(1u, AnnouncedCount("/opt/b/run"));
    EXPECT_EQ(0u, AnnouncedCount("/opt/c/run"));

    // A configuration change flushes: matched and announced again.
    vm.procList = "/opt/b/*";
    PublishVm(vm);
    EXPECT_EQ(1, Ask("/opt/b/run"));
    EXPECT_EQ(5u, quarn_test_calls());
    EXPECT_EQ(2u, AnnouncedCount("/opt/b/run"));
    ASSERT_TRUE(qtest::WaitFor([&] { return Announced().size() == 2; }));
}

TEST_F(ExceptionTest, CacheCapacityComesFromTheArguments)
{
    Load("proc_exception_cache_capacity=2");
    PublishGlobal({true, false, false, 1});
    Vm vm;
    vm.procList = "/opt/*";
    PublishVm(vm);
    quarn_test_reset();
    for (const char *p : {"/opt/1", "/opt/2", "/opt/3"})
        EXPECT_EQ(1, Ask(p));
    EXPECT_EQ(3u, quarn_test_calls());
    EXPECT_EQ(1, Ask("/opt/3"));  // still cached
    EXPECT_EQ(3u, quarn_test_calls());
    EXPECT_EQ(1, Ask("/opt/1"));  // evicted: matched and announced again
    EXPECT_EQ(4u, quarn_test_calls());
    EXPECT_EQ(2u, AnnouncedCount("/opt/1"));
}

namespace {

// Holds the first matcher of one path inside match_wildcard_utf8 until the test lets it go.
struct Gate {
    std::string path;
    std::mutex mu;
    std::condition_variable cv;
    bool held = false;
    bool open = false;
    int calls = 0;  // calls for path

    static void Hook(const char *, const char *text, void *arg)
    {
        Gate *g = static_cast<Gate *>(arg);
        if (text == nullptr || g->path != text)
            return;
        std::unique_lock<std::mutex> lock(g->mu);
        g->calls++;
        g->held = true;
        g->cv.notify_all();
        g->cv.wait(lock, [g] { return g->open; });
    }
    bool Held()
    {
        std::lock_guard<std::mutex> lock(mu);
        return held;
    }
    void Open()
    {
        std::lock_guard<std::mutex> lock(mu);
        open = true;
        cv.notify_all();
    }
};

}  // namespace

TEST_F(ExceptionTest, ConcurrentAskersOfOnePathShareOneMatch)
{
    Load("");
    PublishGlobal({true, false, false, 1});
    Vm vm;
    vm.procList = "/opt/held/*,/opt/free/*";
    PublishVm(vm);

    Gate gate;
    gate.path = "/opt/held/run";
    quarn_test_set_hook(Gate::Hook, &gate);
    int a = -1, b = -1;
    std::thread ta([&] { a = Ask("/opt/held/run"); });
    ASSERT_TRUE(qtest::WaitFor([&] { return gate.Held(); }, std::chrono::seconds(30)));
    std::thread tb([&] { b = Ask("/opt/held/run"); });
    bool waiting = qtest::WaitFor(
        [&] {
            return logs.Contains(
                "[ExceptCache] Path matching status is querying, wait for signal: /opt/held/run |");
        },
        std::chrono::seconds(30));
    // An asker of another path is not held up meanwhile.
    int other = Ask("/opt/free/run");
    gate.Open();
    ta.join();
    tb.join();
    quarn_test_set_hook(nullptr, nullptr);
    ASSERT_TRUE(waiting);
    EXPECT_EQ(1, other);
    EXPECT_EQ(1, a);
    EXPECT_EQ(1, b);
    EXPECT_EQ(1, gate.calls);  // one match series: the first pattern matched
    EXPECT_TRUE(logs.Contains("[ExceptCache] Path matching status is querying, signaled: /opt/held/run |"));
    EXPECT_EQ(1u, logs.Matching("[ExceptCache] Insert m_cacheWaitVector(0) succeed: /opt/held/run |").size());
    EXPECT_EQ(1u, logs.Matching("[ExceptCache] Erase m_cacheWaitVector(0) succeed: /opt/held/run |").size());
    EXPECT_EQ(1u, AnnouncedCount("/opt/held/run"));
    EXPECT_EQ(1u, logs.Matching("Skip send /opt/held/run to match due to cache hit").size());
}

// Many threads asking a few paths at once while configurations that flush arrive: every answer is right
// and nothing deadlocks (a flush is sent to the module itself under the configuration lock).
TEST_F(ExceptionTest, ChecksAndConfigurationsRunTogether)
{
    Load("");
    PublishGlobal({true, true, false, 1});
    Vm vm;
    vm.procList = "/opt/even/*";
    PublishVm(vm);
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; i++) {
                std::string path = (i % 2 ? "/opt/odd/" : "/opt/even/") + std::to_string(i % 10);
                if (Ask(path.c_str()) != (i % 2 ? 0 : 1))
                    wrong++;
                if (Ask("/usr/sap/X/Y/exe/jlaunch") != 1)
                    wrong++;
            }
            (void)t;
        });
    }
    for (int i = 0; i < 20; i++) {
        Vm changed = vm;
        changed.kernel = i % 2 ? "/k/*" : nullptr;
        PublishVm(changed);
    }
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(0, wrong.load());
}

// ---- Module frame -------------------------------------------------------------------------------------

namespace {

qelo_module_operations *Ops()
{
    void *h = dlopen("libqelo_exception.so", RTLD_NOW | RTLD_NOLOAD);
    if (!h)
        return nullptr;
    auto get = reinterpret_cast<get_qelo_operations_fn>(dlsym(h, QELO_MODULE_ENTRY));
    dlclose(h);
    return get ? get() : nullptr;
}

}  // namespace

TEST_F(ExceptionTest, ModuleFrame)
{
    logs.Clear();
    Load("");
    EXPECT_TRUE(logs.Contains("[zq_am/3] | [Except] ExceptionCore is inited |"));
    // Registered at start: both configuration events, priority 2, synchronous only.
    qelo_event *dump = qelo_event_alloc(0);
    ASSERT_NE(nullptr, dump);
    dump->destination = QELO_EVENT_DISPATCHER;
    dump->source = QELO_EVENT_MAIN;
    dump->event_id = QELO_EVENT_DISPATCHER_DUMP;
    send_qelo_event_sync(dump);
    qelo_event_release(dump);
    for (const char *id : {"0x0011900d", "0x0011900e"})
        EXPECT_TRUE(logs.Contains(std::string("[EVTDISPATCHER] Event ") + id +
                                  ": moduleID=0x0024b000, priority=2, mode=0, flag=0"))
            << id;

    // An unknown event id is logged; every event answers 0.
    qelo_event *e = qelo_event_alloc(0);
    ASSERT_NE(nullptr, e);
    e->destination = QELO_EVENT_EXCEPTION;
    e->source = QELO_EVENT_MAIN;
    e->event_id = 0x24b0ff;
    e->sync = 1;
    EXPECT_EQ(0, Route(e));
    qelo_event_release(e);
    EXPECT_TRUE(logs.Contains("[zq_am/4] | [Except] Received unexpected event type 0x0024B0FF |"));

    // The slots without a context.
    qelo_module_operations *ops = Ops();
    ASSERT_NE(nullptr, ops);
    EXPECT_EQ(QELO_EVENT_EXCEPTION, ops->module_id());
    EXPECT_EQ(QELO_EVENT_EXCEPTION, ops->interested_event(nullptr));
    ASSERT_TRUE(ops->crash && ops->notify_stop);
    logs.Clear();
    EXPECT_EQ(-1, ops->start(nullptr));
    EXPECT_TRUE(logs.Contains("[zq_am/3] | [Except] Cannot find module context |"));
    EXPECT_EQ(-1, ops->stop(nullptr));
    EXPECT_EQ(-1, ops->notify_stop(nullptr));
    EXPECT_EQ(-1, ops->receive_event(nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(3u, logs.Matching("[zq_am/3] | [Except] Can not find module ctx |").size());
    ops->crash(nullptr);
    EXPECT_TRUE(logs.Contains("[zq_am/3] | [Except] ExceptionCore crashed |"));

    // A NULL event with a context.
    ops->destroy(nullptr);
    void *ctx = ops->init("");
    ASSERT_NE(nullptr, ctx);
    logs.Clear();
    EXPECT_EQ(-1, ops->receive_event(ctx, nullptr, nullptr, nullptr));
    EXPECT_TRUE(logs.Contains("[zq_am/3] | [Except] Received invalid event |"));
    ops->destroy(ctx);

    // Stop unregisters both ids.
    logs.Clear();
    Unload();
    EXPECT_TRUE(logs.Contains("[zq_am/4] | [Except] WildcardCore has stopped |"));
    for (const char *id : {"0x0011900d", "0x0011900e"})
        EXPECT_TRUE(logs.Contains(std::string("[EVTDISPATCHER] Unregister event ") + id +
                                  " by moduleID 0x0024b000 successfully"))
            << id;
}

// A queued announcement outlives the module: its destructor lives in the runtime library.
TEST_F(ExceptionTest, AnnouncementRecordBelongsToTheRuntimeLibrary)
{
    qelo_exclusion_path *r = qelo_exclusion_path_new(QELO_EXCLUSION_TYPE_PROCESS, "/bin/x");
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(0, r->type);
    EXPECT_EQ(std::set<std::string>({"/bin/x"}), r->paths);
    bm_exclusion_delete(r);
    bm_exclusion_delete(nullptr);
    EXPECT_EQ(nullptr, qelo_exclusion_path_new(0, nullptr));
    Dl_info info;
    ASSERT_NE(0, dladdr(reinterpret_cast<void *>(&bm_exclusion_delete), &info));
    EXPECT_NE(nullptr, strstr(info.dli_fname, "libqelocommon.so")) << info.dli_fname;
}
