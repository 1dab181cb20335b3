// The CPU limit: the accounting of CheckCPULimit against a scripted thread CPU time and clock, the limit
// that scan control's answer sets, and a single worker that sleeps for it while several do not.
#include <errno.h>
#include <string.h>
#include <sys/resource.h>

#include <atomic>

#include "qelo_solaris.h"
#include "rtscan_fixture.h"

namespace rtest {
namespace {

// Read by the worker thread while the test moves them.
std::atomic<int64_t> g_now_us{0};
std::atomic<int64_t> g_cpu_ms{0};
std::atomic<int64_t> g_cpu_step_ms{0};  // added after every read

// Returns microseconds, the unit last_check_time is compared in.
int64_t FakeClock()
{
    return g_now_us;
}

int FakeRusage(struct rusage *u)
{
    memset(u, 0, sizeof(*u));
    // fetch_add returns the value before adding, so with step 20 successive reads give 0, 20, 40
    // ms.
    int64_t ms = g_cpu_ms.fetch_add(g_cpu_step_ms);
    // E.g. 4100 ms becomes 4 s and 100000 microseconds of user time.
    u->ru_utime.tv_sec = ms / 1000;
    u->ru_utime.tv_usec = (ms % 1000) * 1000;
    return 0;
}

class CpuLimitTest : public RtscanTest {
protected:
    void SetUp() override
    {
        RtscanTest::SetUp();
        // Both setters return the previous hook, which TearDown puts back.
        oldClock_ = zqa_rtscan_set_monotonic_clock(FakeClock);
        oldRusage_ = qelo_lwp_rusage_set_override(FakeRusage);
        g_now_us = 10000000;
        g_cpu_ms = 0;
        g_cpu_step_ms = 0;
    }
    void TearDown() override
    {
        zqa_rtscan_set_monotonic_clock(oldClock_);
        qelo_lwp_rusage_set_override(oldRusage_);
        RtscanTest::TearDown();
    }
    zqa_rtscan_clock_fn oldClock_ = nullptr;
    qelo_lwp_rusage_fn oldRusage_ = nullptr;
};

TEST_F(CpuLimitTest, TheSleepKeepsTheThreadsShareAtTheLimit)
{
    // Each row is limit percent, CPU ms since the last check, wall ms since it and expected sleep:
    // 50% with 200 ms in 150 ms expects 200, 10% with 500 ms expects 1000, while limit 100, limit
    // 0, a 50 ms interval and 50 ms at 99% expect none.
    struct Case {
        int32_t limit, cpu_ms, since_ms, sleep;
    } cases[] = {{50, 200, 150, 200}, {10, 500, 150, 1000}, {100, 500, 150, 0},
                 {0, 500, 150, 0},    {50, 200, 50, 0},     {99, 50, 150, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.limit << "% " << c.cpu_ms << " ms CPU " << c.since_ms << " ms");
        zqa_rtscan_task *task = NewTask("vm-cpu", 2);
        task->cpu_limit = c.limit;
        task->last_cpu = 1000;
        task->last_check_time = g_now_us;
        g_now_us += c.since_ms * 1000;
        // last_cpu is 1000, so the CPU used since the check is exactly cpu_ms.
        g_cpu_ms = 1000 + c.cpu_ms;
        EXPECT_EQ(CheckCPULimit(task), c.sleep);
        EXPECT_EQ(task->total_sleep, c.sleep);
        // The accounting point moves only when a sleep was given.
        EXPECT_EQ(task->last_cpu, c.sleep ? 1000 + c.cpu_ms : 1000);
        FinishTask(task);
    }
}

TEST_F(CpuLimitTest, ANegativeDifferenceMovesThePointAndSleepsAddUp)
{
    zqa_rtscan_task *task = NewTask("vm-cpu", 2);
    task->cpu_limit = 50;
    task->last_cpu = 5000;
    task->last_check_time = 0;
    // CPU time below last_cpu gives no sleep but resets the point to 4000 and now.
    g_cpu_ms = 4000;
    EXPECT_EQ(CheckCPULimit(task), 0);
    EXPECT_EQ(task->last_cpu, 4000);
    EXPECT_EQ(task->last_check_time, g_now_us.load());

    g_now_us += 200000;
    g_cpu_ms = 4100;
    // 200 ms later, 100 ms CPU at 50% gives a 100 ms sleep.
    EXPECT_EQ(CheckCPULimit(task), 100);
    g_now_us += 50000;  // within 100 ms of the last check
    g_cpu_ms = 4500;
    EXPECT_EQ(CheckCPULimit(task), 0);
    // 110 ms after the last check, the 400 ms CPU counted since 4100 gives 400, and the sleeps add
    // to 500.
    g_now_us += 60000;
    EXPECT_EQ(CheckCPULimit(task), 400);
    EXPECT_EQ(task->total_sleep, 500);
    FinishTask(task);
}

TEST_F(CpuLimitTest, ScanControlSetsTheLimitAndAnUnusableOneMeansNone)
{
    Load();
    zqa_rtscan_task *task = NewTask("vm-cpu", 2);
    // Scan control answers a limit of 150, which the module stores as 0.
    SetAnswer({true, 1, 0, 150});
    Queue(task, MakeFile("l", 10));
    ASSERT_TRUE(WaitIdle(task));
    EXPECT_EQ(GetCPULimit(task), 0);
    EXPECT_TRUE(logs.Contains("SetCPULimit() limit(150) change to 0"));
    EXPECT_TRUE(logs.Contains("SetCPULimit 100 -> 0"));
    // A negative limit also becomes 0, while 40 is kept.
    EXPECT_EQ(SetCPULimit(task, -3), 0);
    EXPECT_EQ(SetCPULimit(task, 40), 40);
    EXPECT_TRUE(logs.Contains("SetCPULimit 0 -> 40"));
    FinishTask(task);
}

TEST_F(CpuLimitTest, ASingleWorkerSleepsForTheLimitAndSeveralNever)
{
    Load();
    // Each rusage read now advances the thread CPU time by 20 ms, so the workers see CPU in use.
    g_cpu_step_ms = 20;
    for (int multi : {0, 1}) {
        SCOPED_TRACE(multi ? "multi-threaded" : "single worker");
        settings.multi_thread_on = (uint8_t)multi;
        zqa_rtscan_task *task = NewTask("vm-cpu", 2);
        task->last_check_time = 0;
        SetAnswer({true, 1, 0, 20});
        for (int i = 0; i < 3; i++) {
            g_now_us += 200000;
            Queue(task, MakeFile("w" + std::to_string(i), 10));
        }
        ASSERT_TRUE(WaitIdle(task));
        // With multi_thread_on set the task never sleeps; a single worker does.
        if (multi)
            EXPECT_EQ(task->total_sleep, 0);
        else
            EXPECT_GT(task->total_sleep, 0);
        FinishTask(task);
    }
}

TEST_F(CpuLimitTest, TheThreadCpuTimeIsUserPlusSystemInMilliseconds)
{
    qelo_lwp_rusage_set_override([](struct rusage *u) {
        memset(u, 0, sizeof(*u));
        u->ru_utime = {2, 600000};
        u->ru_stime = {1, 500000};
        return 0;
    });
    // 2.6 s user plus 1.5 s system gives 4100 ms.
    EXPECT_EQ(get_cpu_time(), 4100);
    qelo_lwp_rusage_set_override([](struct rusage *) {
        errno = EINVAL;
        return -1;
    });
    // A failing call gives 0 and logs errno 22.
    EXPECT_EQ(get_cpu_time(), 0);
    EXPECT_TRUE(logs.Contains("getrusage() error 22."));
    // nullptr puts back the real call, whose time is never negative.
    qelo_lwp_rusage_set_override(nullptr);
    EXPECT_GE(get_cpu_time(), 0);
}

}  // namespace
}  // namespace rtest
