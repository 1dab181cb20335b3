// The built zq_agent in real processes: OpenSSL configuration, foreground runs, the daemon's pid file, and
// the restart monitor with a fast clock ("time_scale" in the working folder's zqa_core.ctl).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.h"
#include "zqa_monitor.h"
#include "zqa_fixture.h"
#include "zqa_test_util.h"

using namespace zqatest;

namespace {

class ZqaRun : public AgentFixture {
protected:
    // Writes empty modules for both app names used below, so each run can load its module; a
    // skipped fixture writes nothing.
    void SetUp() override
    {
        AgentFixture::SetUp();
        if (IsSkipped()) return;
        EmptyModule("zq_agent");
        EmptyModule("x");
    }
};

TEST_F(ZqaRun, ForegroundRunsEndWithStatusZero)
{
    // One run with the default app and one with -a x, both in t_/w.
    for (const std::vector<std::string> &args : {std::vector<std::string>{}, std::vector<std::string>{"-a", "x"}}) {
        std::vector<std::string> all{"-w", t_ / "w"};
        all.insert(all.end(), args.begin(), args.end());
        std::string err;
        EXPECT_EQ(zqatest::Run(exe_, all, t_.path(), nullptr, &err), 0) << err;
    }
    // The agent traces "Appl" by default.
    EXPECT_NE(Log("zq_agent").find("Trace(Appl): FIPS provider is not loaded"), std::string::npos) << Log("zq_agent");
    // The x app writes the crash handler line but no Appl traces.
    EXPECT_NE(Log("x").find("InitCrashHandler("), std::string::npos);
    EXPECT_EQ(Log("x").find("Trace(Appl)"), std::string::npos);
    // Run time is logged only where the run phase returns (the monitor), never in the foreground.
    EXPECT_EQ(Log("zq_agent").find("Run time was"), std::string::npos);
}

TEST_F(ZqaRun, FipsModeNeedsItsLibraryAndConfiguration)
{
    // The FIPS library and its configuration are looked up in t_/opt/zq_agent/lib.
    const std::string lib = t_ / "opt/zq_agent/lib";
    qtest::MakeDirs(lib);
    // An empty fipsMode writes an empty ini; "1" fails with status 1 for whichever file is
    // missing, the library being checked when only it is absent; "yes" turns FIPS on too, and with
    // a library file reading "not a library" the run still reports the provider loaded with status
    // 0.
    struct Case {
        std::string fipsMode;  // "" = no key
        bool library, configuration;
        int status;
        std::string line;
    } cases[] = {
        {"", false, false, 0, "Trace(Appl): FIPS provider is not loaded"},
        {"0", false, false, 0, "Trace(Appl): FIPS provider is not loaded"},
        {"1", false, true, 1, "Error: FIPS library doesn't exist"},
        {"1", true, false, 1, "Error: FIPS configuration file doesn't exist"},
        {"yes", true, true, 0, "Trace(Appl): FIPS provider is loaded"},
    };
    for (const Case &c : cases) {
        // Files and log are cleared each case so the checks see only this run.
        unlink((lib + "/fips.so").c_str());
        unlink((lib + "/openssl-fips.cnf").c_str());
        unlink((t_ / "w/zq_agent.log").c_str());
        if (c.library) qtest::WriteFile(lib + "/fips.so", "not a library");
        if (c.configuration) qtest::WriteFile(lib + "/openssl-fips.cnf", "# empty\n");
        qtest::WriteFile(t_ / "w/zq_agent.ini", c.fipsMode.empty() ? "" : "FIPSMode=" + c.fipsMode + "\n");
        std::string err;
        EXPECT_EQ(zqatest::Run(exe_, {"-w", t_ / "w"}, t_.path(), nullptr, &err), c.status) << c.fipsMode << err;
        EXPECT_NE(Log("zq_agent").find(c.line), std::string::npos) << c.fipsMode << "\n" << Log("zq_agent");
    }
}

TEST_F(ZqaRun, DaemonPidFileGuardsAgainstASecondStart)
{
    // The pid of the test process makes the app name, and so its pid file, unique to this run.
    const std::string name = "t1_" + std::to_string(getpid());
    EmptyModule(name);
    const std::string pidFile = PidFilePath(name);
    const pid_t monitor = StartMonitor(pidFile, {"-a", name});
    ASSERT_GT(monitor, 0);
    EXPECT_TRUE(Alive(monitor));
    EXPECT_EQ(getpgid(monitor) == getpgid(0), false);  // its own session
    const pid_t child = NewChild(monitor, {});
    EXPECT_GT(child, 0);

    std::string err;
    // A second background start (-b) with the same name must exit 1 because the pid file exists.
    EXPECT_EQ(zqatest::Run(exe_, {"-b", "-a", name, "-w", t_ / "w"}, t_.path(), nullptr, &err), 1);
    EXPECT_NE(Log(name).find("Error: " + pidFile + " present, exiting"), std::string::npos) << Log(name);
    // The pid file still holds the monitor's pid and a newline.
    EXPECT_EQ(qtest::ReadFile(pidFile), std::to_string(monitor) + "\n");

    ASSERT_EQ(kill(monitor, SIGTERM), 0);
    EXPECT_EQ(WaitMonitor(monitor), 0);
    EXPECT_FALSE(Alive(child));

    // A pid file naming a process that is gone is reported and replaced.
    pid_t dead = fork();
    // The forked process exits at once and is reaped, so its pid names no running process.
    if (dead == 0) _exit(0);
    waitpid(dead, nullptr, 0);
    qtest::WriteFile(pidFile, std::to_string(dead) + "\n");
    StartDaemon({"-a", name});
    // second is the new monitor's pid, read from the replaced pid file.
    const pid_t second = WaitPid(pidFile, dead);
    ASSERT_GT(second, 0);
    EXPECT_NE(Log(name).find(pidFile + " present (pid=" + std::to_string(dead) +
                             "), but doesn't seem to be running."),
              std::string::npos)
        << Log(name);
    ASSERT_GT(NewChild(second, {}), 0);
    kill(second, SIGTERM);
    EXPECT_EQ(WaitMonitor(second), 0);
    // After the second monitor ends, its pid file must not reappear within 100 ms.
    EXPECT_FALSE(qtest::WaitFor([&] { return access(pidFile.c_str(), F_OK) == 0; }, std::chrono::milliseconds(100)));
}

TEST_F(ZqaRun, MonitorBacksOffAndGivesUpAfterEightQuickStarts)
{
    const std::string name = "t2_" + std::to_string(getpid());
    EmptyModule(name);
    const std::string pidFile = PidFilePath(name);
    // time_scale 1000 makes the logged delays pass quickly; the logged values stay unscaled.
    qtest::WriteFile(t_ / "w/zqa_core.ctl", "time_scale 1000\n");
    const pid_t monitor = StartMonitor(pidFile, {"-a", name});
    ASSERT_GT(monitor, 0);
    std::set<pid_t> seen;
    // Eight children are killed in quick succession, all inside the restart window.
    for (int i = 0; i < 8; ++i) {
        const pid_t child = NewChild(monitor, seen);
        ASSERT_GT(child, 0) << "start " << i + 1 << "\n" << Log(name);
        seen.insert(child);
        kill(child, SIGKILL);
    }
    // 255 is -1 as an exit status byte.
    EXPECT_EQ(WaitMonitor(monitor), 255);  // OnRun returned -1
    const std::string log = Log(name);
    // 9 is the raw wait status of death by SIGKILL.
    EXPECT_EQ(CountOf(log, "Child process exited with status 9 (signal 9: Killed)"), 8) << log;
    // Restart n is delayed 1000 << (n - 1) ms: 1000 ms for restart 1 up to 64000 ms for restart 7.
    for (int n = 1; n <= 7; ++n)
        EXPECT_NE(log.find("Delaying " + std::to_string(1000 << (n - 1)) + "ms before restart " + std::to_string(n) + "\n"),
                  std::string::npos)
            << log;
    // The eighth exit gives up instead of delaying.
    EXPECT_EQ(log.find("before restart 8"), std::string::npos);
    EXPECT_NE(log.find("Error: Too many restarts in too short of a time, exiting (8 restarts in less than 512 seconds)"),
              std::string::npos)
        << log;
    EXPECT_NE(access(pidFile.c_str(), F_OK), 0);
    EXPECT_TRUE(ChildrenOf(monitor).empty());
}

TEST_F(ZqaRun, CrashedChildIsReportedAsAnErrorAndRestarted)
{
    const std::string name = "t3_" + std::to_string(getpid());
    EmptyModule(name);
    const std::string pidFile = PidFilePath(name);
    qtest::WriteFile(t_ / "w/zqa_core.ctl", "time_scale 1000\n");
    // The sanitizer would catch the signal itself and end the child another way.
    const pid_t monitor = StartMonitor(pidFile, {"-a", name}, {"ASAN_OPTIONS=handle_segv=0:detect_leaks=1"});
    ASSERT_GT(monitor, 0);
    const pid_t first = NewChild(monitor, {});
    ASSERT_GT(first, 0);
    // A SIGSEGV is reported as an error crash, then restart 1 follows after the first delay.
    kill(first, SIGSEGV);
    const pid_t second = NewChild(monitor, {first});
    ASSERT_GT(second, 0) << Log(name);
    std::string log = Log(name);
    EXPECT_NE(log.find("Error: Child process crashed with status "), std::string::npos) << log;
    EXPECT_NE(log.find("(signal 11: Segmentation fault)"), std::string::npos) << log;
    EXPECT_NE(log.find("Delaying 1000ms before restart 1"), std::string::npos) << log;
    kill(monitor, SIGTERM);
    EXPECT_EQ(WaitMonitor(monitor), 0);
}

TEST_F(ZqaRun, SigtermEndsTheAgentAndItsMonitor)
{
    const std::string pidFile = PidFilePath("zq_agent");
    const pid_t monitor = StartMonitor(pidFile, {});
    ASSERT_GT(monitor, 0);
    const pid_t child = NewChild(monitor, {});
    ASSERT_GT(child, 0);
    ASSERT_EQ(kill(monitor, SIGTERM), 0);
    // The handler removes the pid file at once, before the child has ended.
    EXPECT_TRUE(qtest::WaitFor([&] { return access(pidFile.c_str(), F_OK) != 0; }, std::chrono::seconds(10)));
    EXPECT_EQ(WaitMonitor(monitor), 0);
    EXPECT_FALSE(Alive(child));
    const std::string log = Log("zq_agent");
    EXPECT_NE(log.find("Child process exited with status 0 (exit 0)"), std::string::npos) << log;
    // "Run time was 0d 00:00:" is 22 characters, so the two seconds digits sit at 22 and 23 and
    // the '.' before the milliseconds at 24.
    const size_t run = log.find("Run time was 0d 00:00:");
    ASSERT_NE(run, std::string::npos) << log;
    EXPECT_EQ(log[run + 24], '.');  // seconds, then milliseconds
    // A child ended by the monitor's SIGTERM is not restarted.
    EXPECT_EQ(log.find("Delaying"), std::string::npos);
}

TEST_F(ZqaRun, SigtermDuringARestartDelayEndsTheMonitor)
{
    const std::string name = "t4_" + std::to_string(getpid());
    EmptyModule(name);
    const std::string pidFile = PidFilePath(name);
    // A slow clock: the third delay lasts 40 s, long enough to be hit on a loaded machine.
    qtest::WriteFile(t_ / "w/zqa_core.ctl", "time_scale 10\n");
    const pid_t monitor = StartMonitor(pidFile, {"-a", name});
    ASSERT_GT(monitor, 0);
    std::set<pid_t> seen;
    // Three kills log delays of 1000, 2000 and 4000 ms for restarts 1 to 3.
    for (int i = 0; i < 3; ++i) {
        const pid_t child = NewChild(monitor, seen);
        ASSERT_GT(child, 0);
        seen.insert(child);
        kill(child, SIGKILL);
    }
    // SIGTERM is sent only once the third delay has been logged, so it arrives during that delay.
    ASSERT_TRUE(qtest::WaitFor([&] { return Log(name).find("Delaying 4000ms before restart 3") != std::string::npos; },
                               std::chrono::seconds(30)));
    ASSERT_EQ(kill(monitor, SIGTERM), 0);
    EXPECT_EQ(WaitMonitor(monitor), 0);
    const std::string log = Log(name);
    // Three exits and no fourth child: the monitor ended without restarting.
    EXPECT_EQ(CountOf(log, "Child process exited"), 3) << log;
    EXPECT_NE(access(pidFile.c_str(), F_OK), 0);
}

}  // namespace

TEST(ZqaMonitorHistoryTest, DelaysDoubleInsideTheWindowAndResetAfterIt)
{
    // CountSince(t) counts recorded starts less than 512 after t's window start; starts spaced 1,
    // 2, 4 ... 64 apart all fall in one window, so before start i the count is i and the delay is
    // 0 for 0, else 1000 << (i - 1), e.g. 64000 at 1127.
    ZqaMonitorHistory h;
    const int64_t starts[] = {1000, 1001, 1003, 1007, 1015, 1031, 1063, 1127};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(h.CountSince(starts[i]), i);
        EXPECT_EQ(ZqaMonitorHistory::DelayMs(h.CountSince(starts[i])), i == 0 ? 0 : (int64_t{1000} << (i - 1)));
        h.Record(starts[i]);
    }
    // A count of 8 is the point where the monitor gives up.
    EXPECT_EQ(h.CountSince(1128), 8);  // the ninth attempt gives up
    // A child that stayed up longer than the window is restarted without delay.
    ZqaMonitorHistory quiet;
    quiet.Record(1000);
    EXPECT_EQ(quiet.CountSince(1000 + 512), 0);
    EXPECT_EQ(quiet.CountSince(1000 + 511), 1);
    // The ring keeps the last eight starts only.
    for (int i = 0; i < 20; ++i) quiet.Record(5000 + i);
    EXPECT_EQ(quiet.CountSince(5020), 8);
}

TEST(ZqaMonitorHistoryTest, EndingStatuses)
{
    // status is a raw wait status: exits keep the code in the high byte, signals in the low bits,
    // and 0x80 marks a core dump.
    struct Case {
        int status;
        bool ends;
    } cases[] = {
        {0, true},            // exit 0
        {1 << 8, true},       // exit 1
        {3 << 8, false},      // exit 3: restart after the modules were stopped
        {SIGTERM, true},      // killed by SIGTERM
        {SIGTERM | 0x80, true},
        {SIGKILL, false},
        {SIGSEGV | 0x80, false},
    };
    // Exit 0, exit 1 and SIGTERM (with or without the core bit) end the monitor; exit 3, SIGKILL
    // and SIGSEGV lead to a restart.
    for (const Case &c : cases) EXPECT_EQ(ZqaMonitorEnds(c.status), c.ends) << c.status;
}
