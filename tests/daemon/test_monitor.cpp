// The detached daemon: pid file, restart monitor, signal passing and restart decisions.
#include <signal.h>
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
    return {Probe("119000"), Probe("132000", extra132), Probe("47d000")};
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
    EXPECT_NE(Calls().find("stop 0x00119000"), std::string::npos);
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
