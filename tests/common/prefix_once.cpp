// The path service's first use, in a program of its own: nothing may have built it before.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "qelo_prefix.h"
#include "test_support.h"

TEST(PrefixOnce, RacingFirstCallsBuildOneObjectAndLogOnce)
{
    // An empty root keeps the host's layout; the strings are only compared, nothing is touched.
    qelo_install_root = "";
    qtest::LogCapture cap;
    std::atomic<int> ready{0};
    const QELOPrefix *seen[2] = {nullptr, nullptr};
    auto run = [&](int i) {
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        seen[i] = &QELOPrefix::GetInstance();
    };
    std::thread a(run, 0), b(run, 1);
    a.join();
    b.join();
    ASSERT_NE(seen[0], nullptr);
    EXPECT_EQ(seen[0], seen[1]);
    auto lines = cap.Matching("[QELOPrefix] Mode -> QELO_ZQA_MODE");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[zq_am/2] | [QELOPrefix] Mode -> QELO_ZQA_MODE | qelo_prefix.cpp:", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(":QELOPrefix"), std::string::npos) << lines[0];

    const QELOPrefix &p = *seen[0];
    EXPECT_EQ(p.GetLibDir(), "/opt/zq_agent/lib/");
    EXPECT_EQ(p.GetLogFile(NULL), "/var/opt/zq_agent/am/zq_am.log");
    EXPECT_EQ(p.GetUnixSHMPath(), "/var/opt/zq_agent/am/zq_am.shm");
    EXPECT_EQ(p.GetInitFile(), "/opt/zq_agent/zq_am.init");
    EXPECT_EQ(p.GetAgentVersionFilePath(), "/var/opt/zq_agent/am/zq_agent.version");

    // The root is read once: changing it later moves nothing.
    qelo_install_root = "/elsewhere";
    EXPECT_EQ(QELOPrefix::GetInstance().GetLibDir(), "/opt/zq_agent/lib/");
}
