// The restart monitor's back-off with a worker that always dies at once: eight starts with doubling
// delays, then the monitor gives up. Real time: about two minutes.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "daemon_harness.h"
#include "test_support.h"

using namespace dtest;
using std::chrono::seconds;

TEST(DaemonBackoff, EightQuickStartsThenTheMonitorGivesUp)
{
    LayOut({Dispatcher(), Probe("132000", "abort_start=1")});
    Daemon starter({});
    ASSERT_EQ(starter.Wait(), 0);
    ASSERT_TRUE(qtest::WaitFor([] { return PidFromFile() > 0; }, seconds(10)));
    pid_t monitor = PidFromFile();

    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitExit(monitor, seconds(300)), 0) << Log();
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    for (int n = 1; n <= 7; ++n) {
        std::string line = "[DAEMON] Delaying " + std::to_string(1000 << (n - 1)) + "ms before restart " +
                           std::to_string(n);
        EXPECT_EQ(LogCount(line), 1) << line;
    }
    EXPECT_EQ(LogCount("[DAEMON] Child process terminated by signal: 6"), 8);
    EXPECT_EQ(LogCount("[DAEMON] fork child process"), 8);
    EXPECT_TRUE(LogHas("[DAEMON] Too many restarts in too short of a time, exiting (8 restarts in less than 512 seconds)"));
    EXPECT_NE(access(P().pidfile.c_str(), F_OK), 0);
    EXPECT_GE(took, 120.0);  // 1 + 2 + ... + 64 seconds of delays
    // The clean-up script runs at every cycle, the refused ninth included.
    EXPECT_EQ(qtest::ReadFile(P().work + "cleanup.rec").size(),
              9 * std::string("QELO_CORE_MAX=3 QELO_BT_MAX=10 QELO_GDB_BT_MAX=10\n").size());
}
