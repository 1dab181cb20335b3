// The module manager driving real module libraries (the probes of tests/support) through the feature
// mapping, in a program of its own so that the manager's singleton starts empty.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <unistd.h>

#include "install_root.h"
#include "qelo_common.h"
#include "qelo_feature_mgr.h"
#include "qelo_log.h"
#include "qelo_module_mgr.h"
#include "test_support.h"

namespace {

// Resolved once for the whole process; SetUp builds the manager's working folder beneath this
// root.
const std::string &g_root = qtest::ProcessInstallRoot();

// One Module element of the generated mapping, together with the feature whose Feature element
// lists it.
struct Entry {
    std::string feature;
    std::string probe;  // file name in the library folder
    std::string id;     // id text of the mapping
    std::string args;   // besides the call log
};

// Both managers are process-wide singletons, so each test empties their tables before and after
// itself. It runs in the manager's working folder, with the probe libraries installed and a call
// log in its own temporary folder.
class ModuleMgrTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        libDir = qtest::InstallProbes();
        qtest::EnsureContentKey();
        work = g_root + "/var/opt/zq_agent/am/";
        ASSERT_TRUE(getcwd(oldCwd_, sizeof(oldCwd_)) != NULL);
        // ModuleDumpFile is used by its bare name below (unlink and every read of the dump), so
        // those only reach the working folder after this chdir.
        ASSERT_EQ(chdir(work.c_str()), 0);
        // Removes any dump left by an earlier test, so each test sees only what its own calls
        // write.
        unlink(ModuleMgr::ModuleDumpFile);
        // Each probe appends one line per callback to this file; Load names it in every module's
        // args.
        callLog = dir / "calls.log";
        Reset();
    }
    void TearDown() override
    {
        Reset();
        ASSERT_EQ(chdir(oldCwd_), 0);
    }
    // Empties the module instance table and then the feature set and module info tables, so the
    // next Load starts with no modules and no features.
    void Reset()
    {
        mm()->CleanUpModuleInstanceMap();
        fm()->ClearFeatureSetMap();
        fm()->ClearModuleInfoMap();
    }
    static ModuleMgr *mm() { return ModuleMgr::GetInstance(); }
    static FeatureMgr *fm() { return FeatureMgr::GetInstance(); }

    // Writes the enciphered mapping (one platform-1 element, features in first-seen order), loads it and
    // the optional ini lines, and builds the module table.
    void Load(const std::vector<Entry> &entries, const std::string &ini = "")
    {
        // Keeps each feature name once, in first-seen order, so every feature gets a single
        // Feature element even when its entries are not adjacent.
        std::vector<std::string> order;
        for (const Entry &e : entries)
            if (std::find(order.begin(), order.end(), e.feature) == order.end())
                order.push_back(e.feature);
        std::string xml = "<FeatureSetMapping><Product platform=\"1\">";
        for (const std::string &f : order) {
            xml += "<Feature name=\"" + f + "\">";
            for (const Entry &e : entries) {
                if (e.feature != f)
                    continue;
                // The log entry always comes first, so the probe reports into this test's call
                // log. For example, an entry with args "start_rc=1" becomes
                // "log=<callLog>,start_rc=1".
                std::string args = "log=" + callLog + (e.args.empty() ? "" : "," + e.args);
                xml += "<Module name=\"" + e.probe + "\" id=\"" + e.id + "\" args=\"" + args + "\"/>";
            }
            xml += "</Feature>";
        }
        xml += "</Product></FeatureSetMapping>";
        qtest::WriteEnciphered(work + FeatureMgr::FeatureCfg, xml);
        // Platform 1 matches the only Product element written above.
        fm()->Init(1, false);
        ASSERT_TRUE(fm()->LoadFeatureSetMappingFile());
        // The ini file is written and parsed only when ini text is given; no test in this file
        // passes any.
        if (!ini.empty()) {
            qtest::WriteFile(work + "zq_am.ini", ini);
            fm()->ParseArgumentFile((work + "zq_am.ini").c_str());
        }
        // Builds the module table from the mapping just loaded; the tests load libraries later,
        // through InitAllModules, ReloadModule or ReactToActiveFeatures.
        ASSERT_TRUE(mm()->Init());
    }

    // Re-reads the whole call log on every call, so the result covers every line the probes have
    // appended so far.
    std::vector<std::string> Calls()
    {
        std::vector<std::string> lines;
        std::istringstream in(qtest::ReadFile(callLog));
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        return lines;
    }
    // Truncates the call log, so the expectations that follow see only calls made after this
    // point.
    void ClearCalls() { qtest::WriteFile(callLog, ""); }
    bool Called(const std::string &line)
    {
        auto c = Calls();
        return std::find(c.begin(), c.end(), line) != c.end();
    }
    std::string Lib(const std::string &probe) { return libDir + probe; }
    // True while the dynamic loader still has the library mapped.
    bool StillLoaded(const std::string &probe)
    {
        // RTLD_NOLOAD returns a handle only if the library is already mapped and never loads it;
        // the dlclose drops the reference that this dlopen added.
        void *h = dlopen(Lib(probe).c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (h != NULL)
            dlclose(h);
        return h != NULL;
    }
    // Goes through send_qelo_event_sync rather than calling the manager directly, and returns its
    // code; the event is released here once the synchronous call has returned.
    static int Send(uint32_t dest, uint32_t id)
    {
        qelo_event *e = qelo_event_alloc(0);
        e->destination = dest;
        e->source = QELO_EVENT_MAIN;
        e->event_id = id;
        int rc = send_qelo_event_sync(e);
        qelo_event_release(e);
        return rc;
    }
    // Calls HandleEvent directly and ignores the result buffer. The first test shows the code: 0
    // for a mapped module whether or not it got the call, and -1 for an id the mapping lacks.
    static int Route(uint32_t dest, uint32_t id)
    {
        qelo_event *e = qelo_event_alloc(0);
        e->destination = dest;
        e->source = QELO_EVENT_MAIN;
        e->event_id = id;
        void *result = NULL;
        size_t size = 0;
        int rc = mm()->HandleEvent(e, &result, &size);
        qelo_event_release(e);
        return rc;
    }

    qtest::TempDir dir;
    std::string libDir, work, callLog;

private:
    char oldCwd_[PATH_MAX];
};

const char *kP119 = "libprobe_119000.so";
const char *kP132 = "libprobe_132000.so";
const char *kP47d = "libprobe_47d000.so";
const char *kP200 = "libprobe_200000.so";

TEST_F(ModuleMgrTest, StartUpAndStopRunInIdOrderAndTheDumpFollows)
{
    // The entries are out of id order, and one id carries a 0x prefix. Only the CORE and TEST
    // modules are initialized; the OPT module stays unloaded.
    Load({{"CORE", kP132, "132000", ""},
          {"CORE", kP119, "0x119000", ""},
          {"TEST", kP47d, "47d000", ""},
          {"OPT", kP200, "200000", ""}});
    ASSERT_TRUE(mm()->InitAllModules());
    ASSERT_TRUE(mm()->StartAllModules());
    // Init and start both run in ascending id. n=1 every time: each init here runs in a freshly
    // loaded library.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"init 0x00119000 n=1", "init 0x00132000 n=1", "init 0x0047d000 n=1",
                                                 "start 0x00119000", "start 0x00132000", "start 0x0047d000"}));
    // The dump lists every mapped module in ascending id, including the unloaded OPT module, which
    // appears as STOPPED.
    EXPECT_EQ(qtest::ReadFile(ModuleMgr::ModuleDumpFile),
              "[STARTED] MID=0x00119000\n[STARTED] MID=0x00132000\n[STOPPED] MID=0x00200000\n"
              "[STARTED] MID=0x0047d000\n");
    EXPECT_TRUE(mm()->IsModuleStarted(0x47d000));
    EXPECT_FALSE(mm()->IsModuleStarted(0x200000));
    EXPECT_FALSE(mm()->IsModuleStarted(0xabc000));
    // Readiness holds although 0x200000 is not started, since only modules of active features are
    // checked.
    EXPECT_TRUE(mm()->ActiveModulesReady());
    EXPECT_FALSE(StillLoaded(kP200));

    // Deliveries: a started module gets the call, a known module that is not loaded gets none and no line.
    ClearCalls();
    qtest::LogCapture cap;
    // A started module gets the call, a mapped but unloaded one is skipped silently, and an
    // unmapped id returns -1 and logs the only line.
    EXPECT_EQ(Route(0x47d000, 0x47d001), 0);
    EXPECT_EQ(Route(0x200000, 0x200001), 0);
    EXPECT_EQ(Route(0xabc000, 0xabc001), -1);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"event 0x0047d000 0x0047d001"}));
    EXPECT_EQ(cap.Lines().size(), 1u);
    EXPECT_TRUE(cap.Contains("Event to module ID 0x00abc000 is not found, skipped"));

    // Starting twice fails at the first active module.
    EXPECT_FALSE(mm()->StartAllModules());

    ClearCalls();
    // Stopping first delivers event 0x119013 to 0x119000. It then notifies every module in
    // descending id before stopping any of them, also in descending id.
    mm()->StopAllModules();
    EXPECT_EQ(Calls(), (std::vector<std::string>{"event 0x00119000 0x00119013", "notify_stop 0x0047d000",
                                                 "notify_stop 0x00132000", "notify_stop 0x00119000", "stop 0x0047d000",
                                                 "stop 0x00132000", "stop 0x00119000"}));
    EXPECT_EQ(qtest::ReadFile(ModuleMgr::ModuleDumpFile),
              "[STOPPED] MID=0x00119000\n[STOPPED] MID=0x00132000\n[STOPPED] MID=0x00200000\n"
              "[STOPPED] MID=0x0047d000\n");
    // A stopped module that is still loaded keeps answering 0 to routing.
    EXPECT_EQ(Route(0x47d000, 0x47d001), 0);

    ClearCalls();
    // Release destroys the modules in descending id and unmaps each of their libraries.
    mm()->ReleaseAllModules();
    EXPECT_EQ(Calls(), (std::vector<std::string>{"destroy 0x0047d000", "destroy 0x00132000", "destroy 0x00119000"}));
    for (const char *p : {kP119, kP132, kP47d})
        EXPECT_FALSE(StillLoaded(p)) << p;
}

TEST_F(ModuleMgrTest, AFailingStartStopsTheWalkAndKeepsTheDump)
{
    // With start_rc=1, the 0x132000 probe reports a failed start.
    Load({{"CORE", kP119, "119000", ""}, {"CORE", kP132, "132000", "start_rc=1"}, {"TEST", kP47d, "47d000", ""}});
    qtest::WriteFile(ModuleMgr::ModuleDumpFile, "earlier run\n");
    ASSERT_TRUE(mm()->InitAllModules());
    qtest::LogCapture cap;
    EXPECT_FALSE(mm()->StartAllModules());
    EXPECT_FALSE(Called("start 0x0047d000"));
    EXPECT_TRUE(Called("start 0x00132000"));
    EXPECT_TRUE(cap.Contains("[zq_am/3] | [MODULE] Start module " + Lib(kP132) + " failed"));
    // A failed start leaves the dump written by the earlier run untouched.
    EXPECT_EQ(qtest::ReadFile(ModuleMgr::ModuleDumpFile), "earlier run\n");
    EXPECT_TRUE(mm()->IsModuleStarted(0x119000));
    EXPECT_FALSE(mm()->IsModuleStarted(0x132000));

    // Readiness names every module that is not started.
    int saved = qelo_log_mask;
    // The "not ready" lines are logged at level 5, so that bit is switched on for this one call
    // only.
    qelo_log_mask |= 1 << QELO_LOG_NOTICE;
    cap.Clear();
    EXPECT_FALSE(mm()->ActiveModulesReady());
    qelo_log_mask = saved;
    auto unready = cap.Matching("[MODULE] module ");
    // 0x119000 did start, so only 0x132000 and 0x47d000 are named, in ascending id.
    ASSERT_EQ(unready.size(), 2u);
    EXPECT_NE(unready[0].find("[zq_am/5] | [MODULE] module " + Lib(kP132) + " not ready"), std::string::npos);
    EXPECT_NE(unready[1].find("[MODULE] module " + Lib(kP47d) + " not ready"), std::string::npos);
}

TEST_F(ModuleMgrTest, LibrariesThatFailToLoadAreClosedAgain)
{
    // Named like a library but holding text, so opening it as a shared object fails.
    qtest::WriteFile(libDir + "libnot_a_module.so", "not an ELF file");
    struct Case {
        const char *name;
        Entry entry;
        std::string line;
    } cases[] = {
        {"wrong id", {"CORE", "libprobe_wrong_id.so", "300000", ""},
         "[zq_am/2] | [MODULE] Module ID of " + Lib("libprobe_wrong_id.so") + " mismatched: 0x00300000, 0x00300001 |"},
        {"empty id slot", {"CORE", "libprobe_no_id.so", "301000", ""},
         "[zq_am/2] | [MODULE] Module ID of " + Lib("libprobe_no_id.so") + " mismatched: 0x00301000 |"},
        {"init fails", {"CORE", kP47d, "47d000", "init_fail=1"},
         "[zq_am/2] | [MODULE] Load module " + Lib(kP47d) + " failed"},
        {"not a library", {"CORE", "libnot_a_module.so", "400000", ""},
         "[zq_am/2] | [MODULE] Open shared object " + Lib("libnot_a_module.so") + " failed: "},
        {"missing library", {"CORE", "libprobe_missing.so", "401000", ""},
         "[zq_am/2] | [MODULE] Open shared object " + Lib("libprobe_missing.so") + " failed: "},
    };
    // Reset before each case, so each Load builds a table holding just that case's entry.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        ClearCalls();
        Load({c.entry});
        qtest::LogCapture cap;
        // Every case must make InitAllModules fail and log its own line at level 2.
        EXPECT_FALSE(mm()->InitAllModules());
        EXPECT_TRUE(cap.Contains(c.line)) << ::testing::PrintToString(cap.Lines());
        // Whatever the failure, the library must not stay mapped afterwards.
        EXPECT_FALSE(StillLoaded(c.entry.probe));
        EXPECT_FALSE(mm()->IsModuleStarted(0x47d000));
        // An init that failed gets no destroy.
        for (const std::string &l : Calls())
            EXPECT_EQ(l.rfind("destroy", 0), std::string::npos) << l;
        // Only the failing-init case reaches the probe at all; its lone init line shows that no
        // destroy and no retry followed.
        if (c.entry.args == "init_fail=1") {
            EXPECT_EQ(Calls(), (std::vector<std::string>{"init 0x0047d000 n=1"}));
        }
    }
}

TEST_F(ModuleMgrTest, ReloadGivesAFreshModule)
{
    Load({{"CORE", kP119, "119000", ""}, {"CORE", kP47d, "47d000", ""}, {"OPT", kP200, "200000", ""}});
    qtest::LogCapture cap;
    // An id missing from the mapping fails before any library is touched, and the refusal is
    // logged at level 3.
    EXPECT_FALSE(mm()->ReloadModule(0x00abc000));
    EXPECT_TRUE(cap.Contains("[zq_am/3] | [MODULE] Invalid module ID (0x00abc000) requested"));

    ASSERT_TRUE(mm()->InitAllModules());
    ASSERT_TRUE(mm()->StartAllModules());
    ClearCalls();
    // Reloading a started module runs notify, stop and destroy, then a fresh load with init and
    // start.
    ASSERT_TRUE(mm()->ReloadModule(0x47d000));
    EXPECT_EQ(Calls(), (std::vector<std::string>{"notify_stop 0x0047d000", "stop 0x0047d000", "destroy 0x0047d000",
                                                 "init 0x0047d000 n=1", "start 0x0047d000"}));
    EXPECT_TRUE(mm()->IsModuleStarted(0x47d000));

    // A module that was never loaded is loaded and started all the same.
    ClearCalls();
    // 0x200000 belongs to OPT, which is not active, yet ReloadModule still loads and starts it.
    ASSERT_TRUE(mm()->ReloadModule(0x200000));
    EXPECT_EQ(Calls(), (std::vector<std::string>{"init 0x00200000 n=1", "start 0x00200000"}));
}

TEST_F(ModuleMgrTest, ModulesFollowTheActiveFeatures)
{
    Load({{"CORE", kP119, "119000", ""}, {"AM", kP47d, "47d000", ""}, {"OPT", kP200, "200000", ""}});
    ASSERT_TRUE(mm()->InitAllModules());
    ASSERT_TRUE(mm()->StartAllModules());
    // AM is not among the features active at first, so its module is never loaded.
    EXPECT_FALSE(StillLoaded(kP47d));

    std::vector<std::string> features{"AM"};
    // The vector is rewritten in place: the requested AM plus CORE and TEST, in that order.
    ASSERT_TRUE(mm()->ReactToActiveFeatures(features));
    EXPECT_EQ(features, (std::vector<std::string>{"AM", "CORE", "TEST"}));
    EXPECT_TRUE(mm()->IsModuleStarted(0x47d000));
    EXPECT_EQ(qtest::ReadFile(ModuleMgr::ModuleDumpFile),
              "[STARTED] MID=0x00119000\n[STOPPED] MID=0x00200000\n[STARTED] MID=0x0047d000\n");

    // Naming it again leaves a started module alone.
    ClearCalls();
    features = {"AM"};
    ASSERT_TRUE(mm()->ReactToActiveFeatures(features));
    EXPECT_TRUE(Calls().empty());

    features.clear();
    // An empty list turns AM off. Its module is notified, stopped and destroyed, and its library
    // unmapped, while 0x119000 stays started.
    ASSERT_TRUE(mm()->ReactToActiveFeatures(features));
    EXPECT_EQ(Calls(), (std::vector<std::string>{"notify_stop 0x0047d000", "stop 0x0047d000", "destroy 0x0047d000"}));
    EXPECT_FALSE(StillLoaded(kP47d));
    EXPECT_EQ(qtest::ReadFile(ModuleMgr::ModuleDumpFile),
              "[STARTED] MID=0x00119000\n[STOPPED] MID=0x00200000\n[STOPPED] MID=0x0047d000\n");

    // Back on: a new init in a freshly loaded library, whose globals start over.
    ClearCalls();
    features = {"AM"};
    ASSERT_TRUE(mm()->ReactToActiveFeatures(features));
    // n=1 again, because the library was unmapped and loaded anew.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"init 0x0047d000 n=1", "start 0x0047d000"}));
    EXPECT_TRUE(mm()->ActiveModulesReady());
}

TEST_F(ModuleMgrTest, ArgumentTableKeepsTheLeadingPairsOfEachString)
{
    // "k=" plus 598 'v's makes a 600-character pair. Whatever the call log path, the whole args
    // string therefore runs past the 511-character cut.
    std::string longArgs = "k=" + std::string(598, 'v');
    // x=1=2 keeps the value up to the second '='. The pair b has no '=', and neither b nor the c=3
    // after it is found.
    Load({{"OPT", kP119, "119000", "x=1=2,y=3"}, {"OPT", kP47d, "47d000", "a=1,b,c=3"},
          {"OPT", kP132, "132000", longArgs}});
    std::string v;
    EXPECT_TRUE(mm()->GetConfigIni(Lib(kP47d), "log", v));
    EXPECT_EQ(v, callLog);
    EXPECT_TRUE(mm()->GetConfigIni(Lib(kP47d), "a", v));
    EXPECT_EQ(v, "1");
    EXPECT_FALSE(mm()->GetConfigIni(Lib(kP47d), "b", v));
    EXPECT_FALSE(mm()->GetConfigIni(Lib(kP47d), "c", v));
    ASSERT_TRUE(mm()->GetConfigIni(Lib(kP132), "k", v));
    // The whole string is cut to 511 characters: "log=<path>," comes first.
    EXPECT_EQ(v.size(), 511 - std::string("log=" + callLog + ",k=").size());
    EXPECT_TRUE(mm()->GetConfigIni(Lib(kP119), "x", v));
    EXPECT_EQ(v, "1");
    EXPECT_TRUE(mm()->GetConfigIni(Lib(kP119), "y", v));
    EXPECT_EQ(v, "3");
    // A library that is not in the mapping has no argument entries at all.
    EXPECT_FALSE(mm()->GetConfigIni(Lib("libnone.so"), "x", v));
}

TEST_F(ModuleMgrTest, UnloadWaitsForADeliveryInProgress)
{
    // The probe holds its 0x47d0ff delivery, logging "blocked", until this gate file exists; it is
    // created further down.
    std::string gate = dir / "go";
    Load({{"CORE", kP119, "119000", ""}, {"AM", kP47d, "47d000", "block_event=47d0ff,gate=" + gate}});
    ASSERT_TRUE(mm()->InitAllModules());
    ASSERT_TRUE(mm()->StartAllModules());
    std::vector<std::string> on{"AM"};
    ASSERT_TRUE(mm()->ReactToActiveFeatures(on));

    std::thread sender([] { Send(0x47d000, 0x47d0ff); });
    ASSERT_TRUE(qtest::WaitFor([&] { return Called("blocked 0x0047d000"); }));

    qtest::LogCapture cap;
    std::atomic<bool> unloaded{false};
    // Turning AM off has to unload 0x47d000, whose delivery is still held by the sender thread.
    std::thread feature([&] {
        std::vector<std::string> none;
        mm()->ReactToActiveFeatures(none);
        unloaded = true;
    });
    ASSERT_TRUE(qtest::WaitFor([&] { return cap.Contains("[MODULE] Unload module " + Lib(kP47d) + " start"); }));

    // The unload has begun: new deliveries are refused without a call, and nothing was stopped yet.
    EXPECT_EQ(Route(0x47d000, 0x47d001), 0);
    EXPECT_EQ(Send(0x47d000, 0x47d002), 0);
    // The unload is still waiting for the held delivery to end.
    EXPECT_FALSE(unloaded.load());
    for (const std::string &l : Calls()) {
        EXPECT_EQ(l.find("stop"), std::string::npos) << l;
        EXPECT_EQ(l.find("destroy"), std::string::npos) << l;
    }

    // Opening the gate ends the held delivery, so the sender and the unload can both finish.
    qtest::WriteFile(gate, "");
    sender.join();
    feature.join();
    EXPECT_TRUE(unloaded.load());
    std::vector<std::string> calls = Calls();
    auto at = [&](const std::string &l) { return std::find(calls.begin(), calls.end(), l) - calls.begin(); };
    // The probe logs "released" when the held delivery returns; it must come before notify_stop to
    // show that the unload waited.
    EXPECT_LT(at("released 0x0047d000"), at("notify_stop 0x0047d000"));
    EXPECT_LT(at("notify_stop 0x0047d000"), at("stop 0x0047d000"));
    EXPECT_LT(at("stop 0x0047d000"), at("destroy 0x0047d000"));
    // find yields calls.size() when the line is absent, so this proves that destroy was actually
    // logged.
    EXPECT_LT(at("destroy 0x0047d000"), (long)calls.size());
    EXPECT_FALSE(Called("event 0x0047d000 0x0047d001"));
    EXPECT_FALSE(Called("event 0x0047d000 0x0047d002"));
    EXPECT_FALSE(StillLoaded(kP47d));
}

TEST_F(ModuleMgrTest, ADeliveryThatCallsTheManagerDoesNotDeadlockItsStop)
{
    // A module whose delivery takes the manager lock (the command handler applies a configuration from a
    // reload event) while the manager, holding that lock, waits for the module's deliveries to end.
    std::string gate = dir / "go";
    // react=1 makes the held delivery call ReactToActiveFeatures once the gate opens.
    Load({{"CORE", kP119, "119000", ""}, {"CORE", kP47d, "47d000", "block_event=47d0ff,gate=" + gate + ",react=1"}});
    ASSERT_TRUE(mm()->InitAllModules());
    ASSERT_TRUE(mm()->StartAllModules());
    std::thread sender([] { Send(0x47d000, 0x47d0ff); });
    ASSERT_TRUE(qtest::WaitFor([&] { return Called("blocked 0x0047d000"); }));

    qtest::LogCapture cap;
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        mm()->StopAllModules();
        stopped = true;
    });
    // Notifications go in descending id. Once 0x119000's is logged, 0x47d000 has already been
    // notified and the stop is under way.
    ASSERT_TRUE(qtest::WaitFor([&] { return cap.Contains("[MODULE] Notify stop module " + Lib(kP119) + " successfully"); }));
    qtest::WriteFile(gate, "");
    // Allows 20 seconds; if the stop has not finished by then, the two threads are waiting on each
    // other.
    if (!qtest::WaitFor([&] { return stopped.load(); }, std::chrono::seconds(20))) {
        // The two threads wait for each other for good: report and leave instead of hanging at the joins.
        ADD_FAILURE() << "StopAllModules and the delivery deadlocked";
        fflush(NULL);
        // _exit skips the destructors of the still-joinable threads, which would otherwise call
        // std::terminate; fflush(NULL) comes first because _exit does not flush stdio.
        _exit(1);
    }
    sender.join();
    stopper.join();
    std::vector<std::string> calls = Calls();
    auto at = [&](const std::string &l) { return std::find(calls.begin(), calls.end(), l) - calls.begin(); };
    // The delivery was refused the manager and ended before the module was stopped.
    EXPECT_LT(at("reacted 0x0047d000 rc=0"), at("stop 0x0047d000"));
    // As above, this proves the stop line was actually logged.
    EXPECT_LT(at("stop 0x0047d000"), (long)calls.size());
    EXPECT_TRUE(cap.Contains("[MODULE] ReactToActiveFeatures refused: the calling delivery's module 0x0047d000 is being stopped"))
        << ::testing::PrintToString(cap.Lines());
    EXPECT_FALSE(mm()->IsModuleStarted(0x47d000));
}

// While a stop holds the manager lock: the queries answer at once, and work that a module runs on its own
// threads (the command handler serving the agent) is refused the manager once that module is being
// stopped, since the module's stop may be waiting for exactly that work.
TEST_F(ModuleMgrTest, QueriesAndAModulesOwnWorkDoNotWaitForAStopInProgress)
{
    // stop_sleep=3 keeps the 0x47d000 probe's stop running while the queries below are made.
    Load({{"CORE", kP119, "119000", ""}, {"CORE", kP47d, "47d000", "stop_sleep=3"}});
    ASSERT_TRUE(mm()->InitAllModules());
    ASSERT_TRUE(mm()->StartAllModules());

    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        mm()->StopAllModules();
        stopped = true;
    });
    // Modules stop in descending id: 0x47d000 is in its stop, 0x119000 still runs.
    ASSERT_TRUE(qtest::WaitFor([&] { return Called("stop 0x0047d000"); }));
    EXPECT_TRUE(mm()->IsModuleStarted(0x119000));
    EXPECT_FALSE(mm()->IsModuleStarted(0x47d000));
    EXPECT_FALSE(mm()->ActiveModulesReady());
    bool reacted = true;
    std::thread work([&] {
        // The scope marks this thread's work as belonging to 0x47d000, the module being stopped,
        // so the manager refuses it instead of waiting for the lock.
        ModuleWorkScope scope(0x47d000);
        std::vector<std::string> features;
        reacted = mm()->ReactToActiveFeatures(features);
    });
    work.join();
    EXPECT_FALSE(reacted);
    // All of it was answered while the stop still held the lock.
    EXPECT_FALSE(stopped.load());
    stopper.join();
    EXPECT_FALSE(mm()->IsModuleStarted(0x119000));
}

TEST_F(ModuleMgrTest, SwitchingAFeatureWhileFourThreadsSendToIt)
{
    // Only the probe's init and destroy lines are counted at the end, and quiet=1 is passed to it.
    Load({{"CORE", kP119, "119000", ""}, {"AM", kP47d, "47d000", "quiet=1"}});
    ASSERT_TRUE(mm()->InitAllModules());
    ASSERT_TRUE(mm()->StartAllModules());

    std::atomic<bool> stop{false};
    std::atomic<long> sent{0}, bad{0};
    std::vector<std::thread> senders;
    // Each sender tries both the Route and the Send path. Any non-zero code counts as bad, so both
    // paths must answer 0 even while the module is being loaded or unloaded.
    for (int i = 0; i < 4; i++)
        senders.emplace_back([&] {
            while (!stop.load()) {
                if (Route(0x47d000, 0x47d001) != 0 || Send(0x47d000, 0x47d001) != 0)
                    bad.fetch_add(1);
                sent.fetch_add(2);
            }
        });
    // 26 rounds alternate, starting with AM on: 13 turn it on and 13 turn it off, so the module
    // ends unloaded.
    for (int round = 0; round < 26; round++) {
        std::vector<std::string> features;
        if (round % 2 == 0)
            features.push_back("AM");
        ASSERT_TRUE(mm()->ReactToActiveFeatures(features));
        // After each switch, the module's started state must match the round's request at once.
        EXPECT_EQ(mm()->IsModuleStarted(0x47d000), round % 2 == 0);
    }
    stop = true;
    for (auto &t : senders)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(sent.load(), 0);
    EXPECT_FALSE(StillLoaded(kP47d));
    // Every load was matched by exactly one destroy.
    long inits = 0, destroys = 0;
    for (const std::string &l : Calls()) {
        inits += l.rfind("init 0x0047d000", 0) == 0;
        destroys += l.rfind("destroy 0x0047d000", 0) == 0;
    }
    // Each of the 13 on rounds loads a fresh library and inits it, and each of the 13 off rounds
    // destroys it.
    EXPECT_EQ(inits, 13);
    EXPECT_EQ(destroys, 13);
}

}  // namespace
