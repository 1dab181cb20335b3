// The detached daemon: pid file, restart monitor, signal passing and restart decisions.
#include <signal.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "daemon_harness.h"
#include "test_support.h"

using namespace dtest;
using std::chrono::seconds;

namespace {

std::vector<Module> Probes(const std::string &extra132 = "")
{
    return {Dispatcher(), Probe("132000", extra132), Probe("47d000")};
}

// Starts the daemon detached; returns the monitor's pid once its first worker is ready.
pid_t StartDetached(std::vector<std::string> args = {})
{
    Daemon starter(args);
    EXPECT_EQ(starter.Wait(), 0) << starter.Out() << starter.Err();
    if (!WaitLog("Change QELO state ready done"))
        return 0;
    return PidFromFile();
}

void StopMonitor(pid_t monitor)
{
    kill(monitor, SIGTERM);
    EXPECT_EQ(WaitExit(monitor, seconds(30)), 0) << Log();
}

}  // namespace

TEST(DaemonMonitor, PidFileSecondStartSignalsAndOrderlyStop)
{
    LayOut(Probes());
    pid_t monitor = StartDetached();
    ASSERT_GT(monitor, 0) << Log();
    EXPECT_EQ(qtest::ReadFile(P().pidfile), std::to_string(monitor) + "\n");
    EXPECT_TRUE(Alive(monitor));
    pid_t worker = WaitWorker(monitor);
    ASSERT_GT(worker, 0);
    EXPECT_TRUE(LogHas("[zq_am-M/2] | [DAEMON] do_daemon is doing " + P().log));
    EXPECT_TRUE(LogHas("No pidfile found"));

    // A second daemon finds the live one by its command line and leaves.
    {
        Daemon second({});
        EXPECT_EQ(second.Wait(), 1);
        EXPECT_TRUE(LogHas("another zq_am process is already running, exiting"));
        EXPECT_TRUE(LogHas("Process " + std::to_string(monitor) + " is zq_am"));
        EXPECT_EQ(qtest::ReadFile(P().pidfile), std::to_string(monitor) + "\n");
    }

    // SIGUSR1 to the monitor reaches the worker through the process group.
    kill(monitor, SIGUSR1);
    EXPECT_TRUE(WaitLog("debug_level changed: 5->6")) << Log();
    EXPECT_TRUE(WaitLog("[DAEMON] pass_signal: 10 to child"));

    StopMonitor(monitor);
    EXPECT_FALSE(Alive(worker));
    EXPECT_TRUE(LogHas("event is received. exit application"));
    EXPECT_TRUE(LogHas("[DAEMON] Child process exited with status 0"));
    EXPECT_NE(Calls().find("stop 0x00132000"), std::string::npos);
    EXPECT_EQ(qtest::ReadFile(P().work + "modules.dmp").rfind("[STOPPED] MID=0x00119000\n", 0), 0u);
    EXPECT_NE(access(P().pidfile.c_str(), F_OK), 0) << "the monitor removes its pid file";
    EXPECT_EQ(LogCount("[DAEMON] fork child process"), 1) << "no restart after SIGTERM";
    EXPECT_EQ(qtest::ReadFile(P().work + "cleanup.rec"), "QELO_CORE_MAX=3 QELO_BT_MAX=10 QELO_GDB_BT_MAX=10\n");
    EXPECT_TRUE(LogHas("Error running") == false);
}

TEST(DaemonMonitor, StalePidFilesAreReplaced)
{
    const std::string cases[] = {"999999999\n", std::to_string(getpid()) + "\n", "garbage\n"};
    for (const std::string &content : cases) {
        SCOPED_TRACE(content);
        LayOut(Probes());
        qtest::WriteFile(P().pidfile, content);
        pid_t monitor = StartDetached();
        ASSERT_GT(monitor, 0) << Log();
        EXPECT_EQ(qtest::ReadFile(P().pidfile), std::to_string(monitor) + "\n");
        StopMonitor(monitor);
    }
}

TEST(DaemonMonitor, CleanupCountsFollowTheIni)
{
    LayOut(Probes(), "qelo_core_file_count=25,qelo_bt_file_count=0,qelo_gdb_bt_file_count=4");
    pid_t monitor = StartDetached();
    ASSERT_GT(monitor, 0);
    StopMonitor(monitor);
    EXPECT_EQ(qtest::ReadFile(P().work + "cleanup.rec"), "QELO_CORE_MAX=10 QELO_BT_MAX=0 QELO_GDB_BT_MAX=4\n");
}

// The counts reach the script as the monitor computed them, even when the daemon was started with the same
// names already in its environment (a shell running "NAME='n' script" would also let the command win).
TEST(DaemonMonitor, CleanupCountsWinOverTheInheritedEnvironment)
{
    LayOut(Probes(), "qelo_core_file_count=2");
    setenv("QELO_CORE_MAX", "99", 1);
    setenv("QELO_GDB_BT_MAX", "bogus", 1);
    pid_t monitor = StartDetached();
    unsetenv("QELO_CORE_MAX");
    unsetenv("QELO_GDB_BT_MAX");
    ASSERT_GT(monitor, 0);
    StopMonitor(monitor);
    EXPECT_EQ(qtest::ReadFile(P().work + "cleanup.rec"), "QELO_CORE_MAX=2 QELO_BT_MAX=10 QELO_GDB_BT_MAX=10\n");
}

TEST(DaemonMonitor, MissingCleanupScriptIsLoggedAndTheWorkerStarts)
{
    LayOut(Probes());
    unlink((P().bin + "zq_am.cleanup").c_str());
    pid_t monitor = StartDetached();
    ASSERT_GT(monitor, 0);
    EXPECT_TRUE(LogHas("Error running 'QELO_CORE_MAX='3' QELO_BT_MAX='10' QELO_GDB_BT_MAX='10' " + P().bin +
                       "zq_am.cleanup': No such file or directory (2)"))
        << Log();
    StopMonitor(monitor);
}

TEST(DaemonMonitor, CrashedWorkerIsRestartedKilledWorkerIsNot)
{
    LayOut(Probes());
    pid_t monitor = StartDetached();
    ASSERT_GT(monitor, 0);
    pid_t worker = WaitWorker(monitor);
    ASSERT_GT(worker, 0);

    kill(worker, SIGSEGV);
    ASSERT_TRUE(WaitLog("[DAEMON] Child process terminated by signal: 6")) << Log();
    ASSERT_TRUE(WaitLog("Change QELO state ready done", seconds(20), 2)) << Log();
    EXPECT_TRUE(LogHas("[DAEMON] Delaying 1000ms before restart 1"));
    pid_t second = WaitWorker(monitor, worker);
    ASSERT_GT(second, 0);
    // The abort after the fatal signal left its line through the signal-safe writer.
    EXPECT_TRUE(LogHas("try to delete pid file, but it's child."));

    kill(second, SIGKILL);
    EXPECT_EQ(WaitExit(monitor, seconds(20)), 0);
    EXPECT_TRUE(LogHas("[DAEMON] Child process terminated by force kill"));
    EXPECT_NE(access(P().pidfile.c_str(), F_OK), 0);
    EXPECT_TRUE(LogHas("Monitor process " + std::to_string(monitor)));
}

TEST(DaemonMonitor, ThreadPoolModeChangeRestartsTheWorker)
{
    const std::string once = P().work + "sent.once";
    LayOut(Probes("send=100403,send_once=" + once));
    pid_t monitor = StartDetached();
    ASSERT_GT(monitor, 0);
    ASSERT_TRUE(WaitLog("[DAEMON] Restart child process due to Change Thread Pool detected")) << Log();
    ASSERT_TRUE(WaitLog("Change QELO state ready done", seconds(20), 2));
    ASSERT_GT(WaitWorker(monitor), 0);
    StopMonitor(monitor);
    EXPECT_EQ(LogCount("[DAEMON] fork child process"), 2);
}

// A worker hanging in its stop keeps the monitor waiting until the third SIGTERM; then the monitor ends at
// once and removes its pid file, leaving the worker to its exit watchdog.
TEST(DaemonMonitor, ThirdTermEndsAMonitorWaitingForAHungWorker)
{
    LayOut({Dispatcher(), Probe("132000", "stop_sleep=30"), Probe("47d000")}, "qelo_exit_timeout=60");
    pid_t monitor = StartDetached();
    ASSERT_GT(monitor, 0);
    pid_t worker = WaitWorker(monitor);
    ASSERT_GT(worker, 0);
    for (int i = 1; i <= 2; i++) {
        kill(monitor, SIGTERM);
        ASSERT_TRUE(WaitLog("time:" + std::to_string(i) + " is_running:0")) << Log();
    }
    ASSERT_TRUE(qtest::WaitFor([] { return Calls().find("stop 0x00132000") != std::string::npos; }, seconds(20)))
        << Calls();
    EXPECT_TRUE(Alive(monitor));
    kill(monitor, SIGTERM);
    EXPECT_EQ(WaitExit(monitor, seconds(10)), 0) << Log();
    EXPECT_TRUE(Alive(worker));
    EXPECT_FALSE(LogHas("[DAEMON] Child process exited"));
    EXPECT_NE(access(P().pidfile.c_str(), F_OK), 0);
    kill(worker, SIGKILL);
    EXPECT_EQ(WaitExit(worker, seconds(10)), 128 + SIGKILL);
}

// A SIGTERM that reaches the monitor while it runs the clean-up script, before any worker exists to pass it
// on to, still stops the daemon: a worker forked after it inherits the cleared running flag and goes
// straight to its orderly shut-down, and the monitor does not restart it.
TEST(DaemonMonitor, TermDuringTheCleanupScriptEndsTheDaemon)
{
    LayOut(Probes());
    const std::string started = P().work + "cleanup.started";
    const std::string script = P().bin + "zq_am.cleanup";
    qtest::WriteFile(script, "#!/bin/sh\ntouch '" + started + "'\nsleep 3\n");
    chmod(script.c_str(), 0755);
    {
        Daemon starter({});
        ASSERT_EQ(starter.Wait(), 0) << starter.Err();
    }
    ASSERT_TRUE(qtest::WaitFor([&] { return access(started.c_str(), F_OK) == 0; }, seconds(20))) << Log();
    pid_t monitor = PidFromFile();
    ASSERT_GT(monitor, 0);
    kill(monitor, SIGTERM);
    EXPECT_EQ(WaitExit(monitor, seconds(15)), 0) << Log();
    EXPECT_LE(LogCount("[DAEMON] fork child process"), 1) << Log();
    EXPECT_NE(access(P().pidfile.c_str(), F_OK), 0);
}

TEST(DaemonMonitor, WorkerLeavesWhenTheMonitorIsGone)
{
    LayOut(Probes());
    pid_t monitor = StartDetached();
    ASSERT_GT(monitor, 0);
    pid_t worker = WaitWorker(monitor);
    ASSERT_GT(worker, 0);
    kill(monitor, SIGKILL);
    EXPECT_EQ(WaitExit(monitor, seconds(10)), 128 + SIGKILL);
    // The loop notices at its next wake-up, at most 10 seconds later.
    EXPECT_EQ(WaitExit(worker, seconds(25)), 0) << Log();
    EXPECT_TRUE(LogHas("break mainloop"));
}
