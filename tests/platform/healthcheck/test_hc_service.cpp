// The stand-in's service registry and fail-open monitor, as engine modules use them.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "hc_engine.h"
#include "test_support.h"

namespace {

// The monitor's probe lambda runs on the monitor thread while the test reads and sets these, hence
// atomics: g_probes counts probe calls and g_back is the answer the probe gives.
std::atomic<int> g_probes{0};
std::atomic<bool> g_back{false};
std::atomic<bool> g_shouldRun{true};

// The run gate of the down service; the first test sets g_shouldRun to false to check that a
// service whose gate answers false is skipped.
bool ShouldRun() { return g_shouldRun.load(); }

void *Check(hc_result_t *r)
{
    r->healthy = 0;
    r->message = strdup("down");
    return nullptr;
}

void *CheckHealthy(hc_result_t *r)
{
    r->healthy = 1;
    return nullptr;
}

TEST(HCEngineTest, RegisteredServicesRunOnceEach)
{
    // HCEngine is one instance per process, so both services are unregistered at the end to leave
    // the registry empty for the tests that follow.
    HCEngine *hc = HCEngine::GetInstance();
    hc_srv_data_t down, up;
    hc->InitHCSrvData(1, 0, down, Check, ShouldRun);
    hc->InitHCSrvData(2, 0, up, CheckHealthy, nullptr);
    EXPECT_EQ(-1, hc->RegisterSrv(nullptr));
    ASSERT_EQ(0, hc->RegisterSrv(&down));
    // Registering the same record again still returns 0 but adds no entry: RunChecksForTest
    // reports two outcomes, not three.
    ASSERT_EQ(0, hc->RegisterSrv(&down));  // once only
    ASSERT_EQ(0, hc->RegisterSrv(&up));
    std::vector<HCTestOutcome> out = hc->RunChecksForTest();
    ASSERT_EQ(2u, out.size());
    EXPECT_TRUE(out[0].ran);
    EXPECT_FALSE(out[0].healthy);
    EXPECT_EQ("down", out[0].message);  // the message is freed by the library (leak check)
    EXPECT_TRUE(out[1].healthy);
    EXPECT_FALSE(out[1].hasMessage);

    g_shouldRun = false;
    out = hc->RunChecksForTest();
    EXPECT_FALSE(out[0].ran);
    g_shouldRun = true;

    hc->UnregisterSrv(&down);
    hc->UnregisterSrv(&up);
    EXPECT_EQ(0u, hc->RegisteredCountForTest());
}

// What a client tells about a failed-open service is kept in order and appended to the record file in the
// working folder.
TEST(HCEngineTest, FailOpenStatesAreRecorded)
{
    qtest::TempDir dir;
    char old[4096];
    ASSERT_NE(nullptr, getcwd(old, sizeof old));
    ASSERT_EQ(0, chdir(dir.path().c_str()));
    HCEngine *hc = HCEngine::GetInstance();
    // Cleared first because the shared instance keeps updates from earlier tests; the chdir before
    // it makes the record file land in the temporary folder.
    hc->ClearFailOpenUpdatesForTest();
    hc->UpdateServiceFailOpenState(2, true);
    hc->UpdateServiceFailOpenState(2, false);
    hc->UpdateServiceFailOpenState(0, true);
    EXPECT_EQ((std::vector<std::pair<int, bool>>{{2, true}, {2, false}, {0, true}}), hc->FailOpenUpdatesForTest());
    EXPECT_EQ("UpdateServiceFailOpenState 2 1\nUpdateServiceFailOpenState 2 0\nUpdateServiceFailOpenState 0 1\n",
              qtest::ReadFile(dir / "qelo_healthcheck.rec"));
    hc->ClearFailOpenUpdatesForTest();
    EXPECT_TRUE(hc->FailOpenUpdatesForTest().empty());
    ASSERT_EQ(0, chdir(old));
}

class MonitorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_probes = 0;
        g_back = false;
        monitor.Setup("TestMT", 0, [] {
            ++g_probes;
            return g_back.load();
        });
        ASSERT_TRUE(monitor.ThreadStart());
    }
    // FailOpenThreshold is static and shared by every monitor, so it is put back to 3 after
    // ThresholdIsSettable lowers it.
    void TearDown() override { HCMonitorThread::FailOpenThreshold = 3; }
    HCMonitorThread monitor;
};

TEST_F(MonitorTest, FailsOpenAfterTheThresholdAndRecoversOnlyWhenTheProbeSaysSo)
{
    EXPECT_EQ(&monitor, HCMonitorThread::FindForTest("TestMT"));
    monitor.IncreaseFailureCount();
    monitor.IncreaseFailureCount();
    EXPECT_FALSE(monitor.IsFailOpened());
    // With the threshold at 3, the third counted failure is the one that opens.
    monitor.IncreaseFailureCount();
    EXPECT_TRUE(monitor.IsFailOpened());
    // Counting never probes by itself.
    monitor.IncreaseFailureCount();
    EXPECT_EQ(0, g_probes.load());

    // SendSignal wakes the monitor thread, which calls the probe once; the probe answers false, so
    // the monitor stays failed open.
    monitor.SendSignal();
    ASSERT_TRUE(qtest::WaitFor([] { return g_probes.load() == 1; }));
    EXPECT_TRUE(monitor.IsFailOpened());

    g_back = true;
    monitor.SendSignal();
    ASSERT_TRUE(qtest::WaitFor([&] { return !monitor.IsFailOpened(); }));
    EXPECT_EQ(2, monitor.SignalCountForTest());
    // The count starts again after a recovery.
    monitor.IncreaseFailureCount();
    EXPECT_FALSE(monitor.IsFailOpened());

    // Stopping the thread removes the monitor from the lookup by name.
    monitor.ThreadStop();
    EXPECT_EQ(nullptr, HCMonitorThread::FindForTest("TestMT"));
}

TEST_F(MonitorTest, ThresholdIsSettable)
{
    HCMonitorThread::FailOpenThreshold = 1;
    monitor.IncreaseFailureCount();
    EXPECT_TRUE(monitor.IsFailOpened());
    EXPECT_EQ(0, g_probes.load());
}

}  // namespace
