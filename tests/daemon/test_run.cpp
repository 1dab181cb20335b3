// Start-up, the main loop's events, signals and the orderly stop, with the event dispatcher, probe modules
// and a listener of the dispatcher loaded by the daemon.
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cmd_tool_runner.h"
#include "daemon_harness.h"
#include "test_support.h"

using namespace dtest;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

uint32_t StateWord(size_t offset)
{
    std::string s = qtest::ReadFile(P().shm);
    uint32_t v = 0;
    if (s.size() >= offset + 4)
        memcpy(&v, s.data() + offset, 4);
    return v;
}

std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    return out;
}

// The state-ready event asynchronously, the disable-hook event synchronously.
const char kListen[] = "119016/1/1/0+119013/1/0/0";

std::vector<Module> Modules(const std::string &extra132 = "", const std::string &extra47d = "")
{
    return {Dispatcher(), Probe("132000", "trace=2" + (extra132.empty() ? "" : "," + extra132)),
            Probe("47d000", extra47d), Listener(kListen)};
}

// The layout `make run` uses: the real scripts and the shipped mapping with its "CORE" modules.
bool LayOutAsMakeRun()
{
    LayOut({});
    std::string cmd = std::string(QELO_SOURCE_DIR) + "/tools/install-root " + QELO_BUILD_DIR + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

bool CallsHave(const std::string &needle)
{
    return Calls().find(needle) != std::string::npos;
}

}  // namespace

TEST(DaemonRun, StartsAnnouncesAndStopsInOrderOnTermAndInt)
{
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        LayOut(Modules());
        Daemon d({"-n"});
        ASSERT_TRUE(WaitLog("Change QELO state ready done")) << Log();

        // The reload reached the command handler synchronously, from the main module, before it was logged.
        const std::string reload = "[PROBE] 0x00132000 got 0x0013200e from 0x00100400 sync=1 payload=none";
        ASSERT_NE(LogPos(reload), std::string::npos) << Log();
        EXPECT_LT(LogPos(reload), LogPos("Reload all config done"));
        EXPECT_LT(LogPos("Reload all config done"), LogPos("Change QELO state ready done"));
        // State ready was published asynchronously to the dispatcher, which handed it to its listener.
        EXPECT_TRUE(qtest::WaitFor([] { return CallsHave(ListenerGot("119016") + " size=0 "); }, seconds(20)))
            << Calls();
        EXPECT_EQ(qtest::ReadFile(P().work + "modules.dmp"),
                  "[STARTED] MID=0x00119000\n[STARTED] MID=0x00132000\n[STARTED] MID=0x0047d000\n"
                  "[STARTED] MID=0x00600000\n");
        EXPECT_TRUE(WaitLog("wxLogging has been initialized entering main loop"));

        kill(d.pid(), sig);
        ASSERT_EQ(d.Wait(), 0) << Log();
        EXPECT_TRUE(LogHas("event is received. exit application"));
        EXPECT_TRUE(LogHas("[OSSL] cleanup doing"));
        EXPECT_TRUE(LogHas("[OSSL] cleanup done"));
        EXPECT_LT(LogPos("[OSSL] cleanup doing"), LogPos("[OSSL] cleanup done"));
        EXPECT_EQ(qtest::ReadFile(P().work + "modules.dmp"),
                  "[STOPPED] MID=0x00119000\n[STOPPED] MID=0x00132000\n[STOPPED] MID=0x0047d000\n"
                  "[STOPPED] MID=0x00600000\n");
        EXPECT_EQ(qtest::ReadFile(P().work + "qelo_healthcheck.rec"), "FiniHCEngine\n");

        // The stop first publishes the disable-hook event synchronously through the dispatcher, which
        // hands it to its listener; then every module hears notify_stop, then each stops, both in
        // descending id, then they are unloaded. The dispatcher's own calls leave no trace; its stop is
        // seen in the state file above.
        std::vector<std::string> calls = CallLines();
        std::vector<std::string> tail;
        for (const std::string &c : calls) {
            if (c.rfind("deliver ", 0) == 0 && c.find(" ev=0x00119013 ") != std::string::npos)
                tail.push_back(c.rfind(ListenerGot("119013") + " size=0 ", 0) == 0 ? "disable hook" : c);
            else if (c.rfind("notify_stop", 0) == 0 || c.rfind("stop", 0) == 0 || c.rfind("destroy", 0) == 0)
                tail.push_back(c);
        }
        EXPECT_EQ(tail, (std::vector<std::string>{"disable hook", "notify_stop 0x00600000", "notify_stop 0x0047d000",
                                                  "notify_stop 0x00132000", "stop 0x00600000", "stop 0x0047d000",
                                                  "stop 0x00132000", "destroy 0x00600000", "destroy 0x0047d000",
                                                  "destroy 0x00132000"}));
    }
}

TEST(DaemonRun, HealthCheckFailureEndsTheStart)
{
    LayOut(Modules());
    qtest::WriteFile(P().work + "qelo_healthcheck.ctl", "init_fail\n");
    Daemon d({"-n"});
    EXPECT_EQ(d.Wait(), 1);
    EXPECT_TRUE(LogHas("[zq_am/3] | Init HC engine failed"));
    EXPECT_FALSE(LogHas("Change QELO state ready done"));
    // Start-up failures leave modules as they are.
    EXPECT_EQ(Calls().find("stop 0x"), std::string::npos);
}

TEST(DaemonRun, StartUpFailuresExitOne)
{
    struct Case {
        const char *name;
        std::vector<Module> mods;
        const char *line;
    } cases[] = {
        {"init fails", {Dispatcher(), Probe("132000", "init_fail=1")}, "Init plugins failed, abort"},
        {"start fails", {Dispatcher(), Probe("132000", "start_rc=3")}, "Start plugins failed, abort"},
        {"no mapping", {}, "qelo_sync_process_tp_cnt=8"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LayOut(c.mods);
        Daemon d({"-n"});
        EXPECT_EQ(d.Wait(), 1);
        EXPECT_TRUE(LogHas(c.line)) << Log();
        EXPECT_FALSE(LogHas("Reload all config done"));
    }
}

TEST(DaemonRun, FipsWithoutAProviderFailsAtTheMapping)
{
    LayOut(Modules());
    Daemon d({"-n", "-F"});
    EXPECT_EQ(d.Wait(), 1);
    EXPECT_TRUE(LogHas("[OSSL] fips_mode=1"));
    EXPECT_TRUE(LogHas("[OSSL] OSSL_PROVIDER_available(fips)=0"));
    EXPECT_TRUE(LogHas("Decrypt file feature_set_mapping.cfg failed")) << Log();
    EXPECT_EQ(Calls().find("init 0x"), std::string::npos);
}

TEST(DaemonRun, HookSupportStopsTheHookDriversThroughTheInitScript)
{
    LayOut(Modules());
    Daemon d({"-n", "-R"});
    ASSERT_TRUE(WaitLog("Change QELO state ready done"));
    kill(d.pid(), SIGTERM);
    ASSERT_EQ(d.Wait(), 0);
    EXPECT_EQ(qtest::ReadFile(P().work + "init.rec"), "stopAll\n");
    EXPECT_TRUE(LogHas("qelo_rthook_support=1"));
}

TEST(DaemonRun, ThreadPoolModeChangeLeavesRestartReasonThree)
{
    LayOut(Modules("send=100403"));
    Daemon d({"-n"});
    ASSERT_EQ(d.Wait(), 0) << Log();
    EXPECT_TRUE(LogHas("Change thread pool mode, exit application"));
    EXPECT_EQ(StateWord(144), 3u);
    EXPECT_EQ(StateWord(156), 1u);
    // A second run counts on.
    Daemon again({"-n"});
    ASSERT_EQ(again.Wait(), 0);
    EXPECT_EQ(StateWord(156), 2u);
}

TEST(DaemonRun, ExitEventFromAModuleEndsTheLoop)
{
    LayOut(Modules("send=100401"));
    Daemon d({"-n"});
    ASSERT_EQ(d.Wait(), 0) << Log();
    EXPECT_TRUE(LogHas("event is received. exit application"));
    EXPECT_TRUE(LogHas("[OSSL] cleanup done"));
}

TEST(DaemonRun, ReloadEventReloadsTheModuleAndTheLoopGoesOn)
{
    const std::string once = P().work + "sent.once";
    LayOut(Modules("", "send=100402,send_arg=47d000,send_once=" + once));
    Daemon d({"-n", "-v", "6"});
    ASSERT_TRUE(WaitLog("[MODULE] Reload module " + P().lib + "libprobe_47d000.so successfully")) << Log();
    EXPECT_TRUE(LogHas("event is received. reload module"));
    // A fresh copy of the library: its init count starts again at 1.
    std::vector<std::string> calls = CallLines();
    int inits = 0;
    for (const std::string &c : calls)
        inits += c == "init 0x0047d000 n=1";
    EXPECT_EQ(inits, 2) << Calls();
    // Still serving.
    kill(d.pid(), SIGTERM);
    ASSERT_EQ(d.Wait(), 0);
    EXPECT_EQ(LogCount("[MODULE] Reload module "), 2);  // "start" and "successfully"
}

TEST(DaemonRun, HungStopEndsThroughTheExitWatchdog)
{
    LayOut(Modules("", "stop_sleep=10"), "qelo_exit_timeout=2");
    Daemon d({"-n"});
    ASSERT_TRUE(WaitLog("Change QELO state ready done"));
    kill(d.pid(), SIGTERM);
    ASSERT_TRUE(qtest::WaitFor([] { return CallsHave("notify_stop 0x00132000") && CallsHave("stop 0x0047d000"); },
                               seconds(10)));
    auto t0 = std::chrono::steady_clock::now();
    int st = d.Wait(seconds(20));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(st, 1);
    EXPECT_GT(took, 1.0);
    EXPECT_LT(took, 8.0);
    EXPECT_TRUE(LogHas("[MainExit] Countdown 2/2 seconds ...")) << Log();
    EXPECT_TRUE(LogHas("[MainExit] Countdown 1/2 seconds ..."));
    EXPECT_FALSE(LogHas("[OSSL] cleanup done"));
}

TEST(DaemonRun, DebugLevelFollowsUsr1AndUsr2)
{
    LayOut({Dispatcher(), Probe("132000"), Probe("47d000"), Listener(kListen)});
    Daemon d({"-n", "-v", "8"});
    ASSERT_TRUE(WaitLog("Change QELO state ready done"));
    ASSERT_TRUE(WaitLog("[zq_am/7] | [EVTDISPATCHER] Event type 0x00119016, from=0x00100400, to=0x00119000"));
    kill(d.pid(), SIGUSR1);
    ASSERT_TRUE(WaitLog("debug_level changed: 8->9")) << Log();
    // One signal at a time: a signal still pending is not counted twice.
    const char *steps[] = {"debug_level changed: 9->8", "debug_level changed: 8->7", "debug_level changed: 7->6"};
    for (const char *step : steps) {
        kill(d.pid(), SIGUSR2);
        ASSERT_TRUE(WaitLog(step)) << step;
    }
    kill(d.pid(), SIGTERM);
    ASSERT_EQ(d.Wait(), 0);
    // At level 6 (mask 63) the dispatcher's debug line for the disable-hook event is gone, and so are info
    // lines; notices remain. The event itself was delivered.
    EXPECT_TRUE(CallsHave(ListenerGot("119013"))) << Calls();
    EXPECT_FALSE(LogHas("[EVTDISPATCHER] Event type 0x00119013"));
    EXPECT_TRUE(LogHas("[zq_am/5] | [EVTDISPATCHER] Unregister event 0x00119013 by moduleID 0x00600000"));
    EXPECT_FALSE(LogHas("[zq_am/6] | wait child threads"));
    EXPECT_TRUE(LogHas("[zq_am/5] | Send disable hook event successfully"));
    std::vector<std::string> wx;
    for (const std::string &l : Lines(Log()))
        if (l.find("wxLogging has been initialized entering main loop") != std::string::npos)
            wx.push_back(l);
    ASSERT_EQ(wx.size(), 1u);
    // The record's text alone, as "%s": no wxWidgets time stamp in front of it.
    EXPECT_NE(wx[0].find("[zq_am/2] | wxLogging has been initialized entering main loop | "), std::string::npos)
        << wx[0];
    EXPECT_NE(wx[0].find(":DoLogString"), std::string::npos) << wx[0];
}

TEST(DaemonRun, SignalsDuringStartUpWaitForTheLoop)
{
    // A stop asked while modules still start is served once the daemon runs, in order.
    LayOut(Modules("", "stop_sleep=0"));
    Daemon d({"-n"});
    ASSERT_TRUE(qtest::WaitFor([] { return CallsHave("init 0x00132000"); }, seconds(20)));
    kill(d.pid(), SIGTERM);
    ASSERT_EQ(d.Wait(), 0) << Log();
    EXPECT_TRUE(LogHas("event is received. exit application"));
    EXPECT_TRUE(CallsHave("stop 0x00132000")) << Calls();
    EXPECT_EQ(qtest::ReadFile(P().work + "modules.dmp").rfind("[STOPPED] MID=0x00119000\n", 0), 0u);
}

// The layout `make run` uses, stopped as Ctrl-C stops it.
TEST(DaemonRun, MakeRunLayoutStartsAndStopsOnCtrlC)
{
    ASSERT_TRUE(LayOutAsMakeRun());
    Daemon d({"-n"});
    ASSERT_TRUE(WaitLog("Change QELO state ready done")) << Log();
    kill(d.pid(), SIGINT);
    EXPECT_EQ(d.Wait(), 0) << Log();
    EXPECT_TRUE(LogHas("[OSSL] cleanup done"));
    EXPECT_EQ(qtest::ReadFile(P().work + "modules.dmp"),
              "[STOPPED] MID=0x00119000\n[STOPPED] MID=0x00132000\n[STOPPED] MID=0x00232000\n[STOPPED] MID=0x0024b000\n"
              "[STOPPED] MID=0x00319000\n[STOPPED] MID=0x00419000\n[STOPPED] MID=0x0044b000\n[STOPPED] MID=0x0047d000\n[STOPPED] MID=0x00500400\n");
}

// The real scan control module under the daemon: it reads its arguments, announces its engine binding and
// tells the real-time scan side that it unloads when the daemon stops.
TEST(DaemonRun, TheScanControlModuleStartsAndStopsUnderTheDaemon)
{
    LayOut({Dispatcher(), Probe("132000"), {"libqelo_scanctrl.so", "47d000", "max_objs=2"}});
    qtest::WriteFile(P().work + "zkr$wmn.001", "version 1234567\n");
    Daemon d({"-n", "-v", "6"});
    ASSERT_TRUE(WaitLog("Change QELO state ready done")) << Log();
    EXPECT_TRUE(LogHas("scanctrl - scanctrl_loaded() ok")) << Log();
    EXPECT_TRUE(LogHas("mmap_threshold=4096")) << Log();
    kill(d.pid(), SIGTERM);
    ASSERT_EQ(d.Wait(), 0) << Log();
    EXPECT_TRUE(LogHas("scanctrl - scanctrl_unloaded() ok"));
    EXPECT_NE(qtest::ReadFile(P().work + "modules.dmp").find("[STOPPED] MID=0x0047d000\n"), std::string::npos);
}

// `make run` sends the daemon's standard output and error into one file, zq_am.out. Whatever writes there at
// once (the log writer, its own lines on standard error as it starts and ends, what modules print, threads
// logging side by side while several clients send requests), every line stays whole: a log line is the very
// line the log file holds, in the same order, and every other line is one the daemon prints as it is.
TEST(DaemonRun, ForegroundOutputInOneFileKeepsEveryLineWhole)
{
    ASSERT_TRUE(LayOutAsMakeRun());
    Daemon d({"-n", "-v", "8"}, true);
    ASSERT_TRUE(WaitLog("Change QELO state ready done")) << Log();
    // Status and metrics requests, answered by the command handler's threads, which log as they go.
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c)
        clients.emplace_back([&answered] {
            for (int i = 0; i < 5; ++i)
                for (const char *code : {"10", "22"}) {
                    std::string answer;
                    if (ctest::RunTool("--dir '" + P().work + "' " + code, answer) == 0)
                        ++answered;
                }
        });
    for (std::thread &t : clients)
        t.join();
    EXPECT_EQ(answered.load(), 40);
    kill(d.pid(), SIGINT);
    ASSERT_EQ(d.Wait(), 0) << Log();

    const std::string out = d.Out();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n') << "the last line is cut short";
    const std::regex stamp("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{6}: ");
    // GLib's own handler writes what is logged before the log service runs.
    const std::regex early("\\*\\* Message: \\d\\d:\\d\\d:\\d\\d\\.\\d{3}: \\[zq_am/\\d\\] \\| .* \\| [\\w.]+:\\d+:\\w+");
    // The log service's own lines on standard error, each once.
    const std::vector<std::string> serviceLines = {"fopen ./zq_am.log ok.", "--> qelo_log_mainloop()",
                                                   "<-- qelo_log_mainloop()"};
    std::set<std::string> printed(serviceLines.begin(), serviceLines.end());
    printed.insert({"cmd_handler_module_start()", "cmd_handler_module_stop()"});
    std::vector<std::string> logLines;
    for (const std::string &l : Lines(out)) {
        if (std::regex_search(l, stamp))
            logLines.push_back(l);
        else
            EXPECT_TRUE(printed.count(l) != 0 || std::regex_match(l, early)) << "not a whole line: \"" << l << "\"";
    }
    for (const std::string &s : serviceLines) {
        size_t first = out.find(s);
        ASSERT_NE(first, std::string::npos) << s;
        EXPECT_EQ(out.find(s, first + 1), std::string::npos) << s;
        EXPECT_TRUE((first == 0 || out[first - 1] == '\n') && out.compare(first + s.size(), 1, "\n") == 0)
            << "\"" << s << "\" inside another line: " << out.substr(out.rfind('\n', first) + 1, 2 * s.size() + 200);
    }
    const std::vector<std::string> logged = Lines(Log());
    ASSERT_GT(logged.size(), 100u);
    size_t i = 0;
    while (i < logLines.size() && i < logged.size() && logLines[i] == logged[i])
        ++i;
    EXPECT_TRUE(i == logLines.size() && i == logged.size())
        << "the output's log lines part from the log's at line " << i << " of " << logLines.size() << "/"
        << logged.size() << ":\n  output: " << (i < logLines.size() ? logLines[i] : "(none)")
        << "\n  log:    " << (i < logged.size() ? logged[i] : "(none)");
}
