// AgentVersion against the version file under the test's own installation root.
#include <stdio.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "install_root.h"
#include "logsvc_support.h"
#include "qelo_agent_version.h"
#include "qelo_log.h"
#include "qelo_prefix.h"
#include "test_support.h"

namespace {

// Paths come from a private installation root, fixed before the first path use.
const std::string &g_root = qtest::ProcessInstallRoot();

// One snapshot of what the singleton stores: the full text and its four numbers.
struct Stored {
    std::string text;
    uint32_t n[4];
};

// Reads both forms from the AgentVersion singleton after a call, so each check sees text and
// numbers together.
Stored Current()
{
    Stored s;
    AgentVersion &v = AgentVersion::GetInstance();
    v.GetAgentFullVersionString(s.text);
    v.GetAgentVersionIntegers(s.n[0], s.n[1], s.n[2], s.n[3]);
    return s;
}

class Version : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Removing the version file first means no test starts with a file left over from another;
        // one exists only if the test writes it.
        path_ = QELOPrefix::GetInstance().GetAgentVersionFilePath();
        unlink(path_.c_str());
        saved_mask_ = qelo_log_mask;
        // Mask 0x1f turns on levels 0 to 4, which covers the level-3 lines checked for
        // SetAgentVersion but not level 5, the notice level of DumpAgentVersion.
        qelo_log_mask = 0x1f;
    }
    // The mask is global, so it is put back for the tests that follow.
    void TearDown() override { qelo_log_mask = saved_mask_; }

    std::string path_;
    int saved_mask_ = 0;
};

// Runs first: the failing reads must leave the initial version alone.
TEST_F(Version, FileReadsAcceptOnlyFourNumbersAndKeepTheFirstWord)
{
    Stored initial = Current();
    EXPECT_EQ(initial.text, "0.0.0.0");
    EXPECT_EQ(initial.n[0] + initial.n[1] + initial.n[2] + initial.n[3], 0u);

    struct Case {
        const char *name;
        std::string content;  // "<missing>": no file at all
        bool ok;
        const char *text;     // stored text afterwards
        uint32_t n[4];
    } cases[] = {
        {"missing file", "<missing>", false, "0.0.0.0", {0, 0, 0, 0}},
        {"empty file", "", false, "0.0.0.0", {0, 0, 0, 0}},
        {"three numbers", "20.0.1", false, "0.0.0.0", {0, 0, 0, 0}},
        {"plain", "20.0.1.2345\n", true, "20.0.1.2345", {20, 0, 1, 2345}},
        {"not a version keeps the last one", "abc\n", false, "20.0.1.2345", {20, 0, 1, 2345}},
        {"blanks and a second word", "  21.1.2.3 x", true, "21.1.2.3", {21, 1, 2, 3}},
        {"written with its NUL", std::string("22.0.1.2345\0", 12), true, "22.0.1.2345", {22, 0, 1, 2345}},
        {"suffix kept", "1.2.3.4-beta", true, "1.2.3.4-beta", {1, 2, 3, 4}},
    };
    // The cases share one singleton and run in order, so a failing case expects the values of the
    // last good read: after "abc" the text is still 20.0.1.2345.
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(path_.c_str());
        // The "<missing>" case writes nothing, so the file unlinked just before stays absent.
        if (c.content != "<missing>")
            qtest::WriteFile(path_, c.content);
        qtest::LogCapture cap;
        EXPECT_EQ(AgentVersion::GetInstance().ReadAgentVersionFromFile(), c.ok);
        Stored s = Current();
        EXPECT_EQ(s.text, c.text);
        EXPECT_EQ(s.text.size(), strlen(c.text)) << "no NUL kept inside the text";
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(s.n[i], c.n[i]) << i;
        // Good reads, a missing file and an empty file must log nothing; the rejected contents may
        // log, so their lines are not checked.
        if (c.ok || c.content == "<missing>" || c.content.empty()) {
            EXPECT_TRUE(cap.Lines().empty()) << cap.Lines()[0];
        }
    }
}

TEST_F(Version, LongWordIsReadWithinBounds)
{
    // The first word is 100007 characters long and a second word follows; the read still succeeds.
    qtest::WriteFile(path_, "3.4.5.6" + std::string(100000, '7') + " tail");
    qtest::LogCapture cap;
    EXPECT_TRUE(AgentVersion::GetInstance().ReadAgentVersionFromFile());
    Stored s = Current();
    // The first eight characters must come through, but the stored text stays under 1000
    // characters.
    EXPECT_EQ(s.text.compare(0, 8, "3.4.5.67"), 0);
    EXPECT_LT(s.text.size(), 1000u);
}

TEST_F(Version, SetAcceptsOnlyParsableTextsAndLogsTheTypo)
{
    AgentVersion &v = AgentVersion::GetInstance();
    ASSERT_TRUE(v.SetAgentVersion("5.6.7.8"));
    qtest::LogCapture cap;
    EXPECT_FALSE(v.SetAgentVersion("abc"));
    auto lines = cap.Matching("Inavlid agent version string format: abc");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[zq_am/3] | Inavlid agent version string format: abc | qelo_agent_version:", 0), 0u)
        << lines[0];
    EXPECT_EQ(Current().text, "5.6.7.8");

    // NULL is refused with its own message, and the numbers keep their values: n[3] is still 8.
    EXPECT_FALSE(v.SetAgentVersion(NULL));
    EXPECT_TRUE(cap.Contains("[zq_am/3] | Invalid agent version string format: empty string | qelo_agent_version:"));
    EXPECT_EQ(Current().n[3], 8u);
}

TEST_F(Version, TearDownZeroesItsOutputsOnlyOnAParseFailure)
{
    qtest::LogCapture cap;
    uint32_t a = 9, b = 9, c = 9, d = 9;
    // NULL returns false without touching the outputs, so their sum stays 4 × 9 = 36.
    EXPECT_FALSE(AgentVersion::TearDownVersionString(NULL, a, b, c, d));
    EXPECT_EQ(a + b + c + d, 36u);
    // A text that does not parse, such as "1.2.x.4", sets all four outputs to zero.
    EXPECT_FALSE(AgentVersion::TearDownVersionString("1.2.x.4", a, b, c, d));
    EXPECT_EQ(a + b + c + d, 0u);
    // Parsing stops at the first blank, so " rest" does not matter.
    EXPECT_TRUE(AgentVersion::TearDownVersionString("10.20.30.40 rest", a, b, c, d));
    EXPECT_EQ(a, 10u);
    EXPECT_EQ(b, 20u);
    EXPECT_EQ(c, 30u);
    EXPECT_EQ(d, 40u);
}

TEST_F(Version, DumpLogsTheStoredTextAtNotice)
{
    ASSERT_TRUE(AgentVersion::GetInstance().SetAgentVersion("7.0.0.1"));
    qtest::LogCapture cap;
    AgentVersion::GetInstance().DumpAgentVersion();
    // With mask 0x1f, the notice line at level 5 is filtered out.
    EXPECT_TRUE(cap.Lines().empty()) << "notice is off in the default mask";
    // 0x3f adds bit 5 (0x20), which lets the notice line through.
    qelo_log_mask = 0x3f;
    AgentVersion::GetInstance().DumpAgentVersion();
    auto lines = cap.Matching("Agent Version is 7.0.0.1");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[zq_am/5] | Agent Version is 7.0.0.1 | qelo_agent_version:", 0), 0u);
}

}  // namespace
