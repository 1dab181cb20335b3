// The agent command tool against the loaded module, and the fake agent of the event channels.
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cmd_fixture.h"
#include "cmd_tool_runner.h"
#include "fake_agent.h"

using namespace ctest;

// Runs the agent command tool against the loaded module and checks each run's exit status and the
// start of its output; the runs cover a good request, an int body, a code the module rejects, a
// missing folder and two bad command lines.
TEST_F(CmdHandlerTest, AgentCommandTool)
{
    Load();
    StateReady();
    const std::string dir = "--dir '" + work + "' ";
    // One tool run: its arguments, the exit status it must end with, and a prefix its output must
    // start with (empty when nothing is checked).
    struct Case {
        std::string args;
        int status;
        std::string head;  // start of the output
    } cases[] = {
        {dir + "--seq 9 10", 0, "seq=9 result=0 length="},
        {dir + "--vm vm-1 --int 1 20", 0, "seq=1 result=0 length=0\n"},
        {dir + "--global --body abc 0", 1, "seq=1 result=-1 length=0\n"},
        {"--dir '" + work + "missing' 10", 2, ""},
        {dir, 2, ""},
        {dir + "--int x 20", 2, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        std::string out;
        EXPECT_EQ(RunTool(c.args, out), c.status);
        EXPECT_EQ(out.substr(0, c.head.size()), c.head);
        // Only the "--seq 9" case returns a body. The tool prints a "seq=9 result=0 length=N" line
        // followed by N body bytes, so the bytes after the first newline must number exactly N.
        if (c.status == 0 && c.head.rfind("seq=9", 0) == 0) {
            size_t nl = out.find('\n');
            ASSERT_NE(nl, std::string::npos);
            // Adding 7 skips the seven characters of "length=", so atoi reads the number that
            // follows.
            int length = atoi(out.c_str() + out.find("length=") + 7);
            EXPECT_EQ(out.size() - nl - 1, (size_t)length);
            EXPECT_NE(out.find("<ZqvaStatus zqamModulesReady=\"true\""), std::string::npos) << out;
        }
    }
    // At least one int-body request reached its operation with a body pointer, and the code 0
    // request from the "--global" case was logged as an unknown code.
    EXPECT_TRUE(logs.Contains("(valid:0x"));
    EXPECT_TRUE(logs.Contains("[AMCMDIPC] unexpected type code 0"));
}

// The event folder's path is longer than sun_path can hold, so the agent and ZqAmConnectIn must
// work with the folder rather than a full socket path.
TEST(FakeAgent, RecordsEventsOfBothChannelsInALongFolder)
{
    qtest::TempDir tmp;
    // Longer than sun_path can hold.
    std::string dir = tmp.path() + "/" + std::string(60, 'd') + "/" + std::string(60, 'e');
    qtest::MakeDirs(dir);
    qtest::FakeAgent agent(dir);
    struct Sent {
        const char *channel;
        int32_t code;
        std::string body;
    } sent[] = {{"am", ZqAmEvtHdr::AgentEvent, "9001|vm|x"}, {"ac", ZqAmEvtHdr::AcEvent, std::string("\0\1\2", 3)},
                {"am", ZqAmEvtHdr::ImScanComplete, ""}};
    size_t delivered = 0;
    for (const Sent &s : sent) {
        // Each event uses a new connection to the socket named by the event prefix plus the
        // channel, inside dir.
        int fd = ZqAmConnectIn(dir.c_str(), (std::string(ZQAM_EVT_SOCKET_PREFIX) + s.channel).c_str());
        ASSERT_GE(fd, 0);
        ZqAmEvtHdr h{};
        h.version = 1;
        h.code = s.code;
        h.length = (int32_t)s.body.size();
        // Header and body in pieces, as a stream may deliver them.
        ASSERT_TRUE(SendAll(fd, &h, 10));
        ASSERT_TRUE(SendAll(fd, reinterpret_cast<const char *>(&h) + 10, sizeof(h) - 10));
        ASSERT_TRUE(SendAll(fd, s.body));
        close(fd);
        // The two channels are separate sockets: only waiting for each event fixes their order.
        ASSERT_TRUE(agent.WaitForEvents(++delivered));
    }
    std::vector<qtest::FakeAgent::Event> got = agent.Events();
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].channel, sent[i].channel);
        EXPECT_EQ(got[i].hdr.code, sent[i].code);
        EXPECT_EQ(got[i].body, sent[i].body);
    }
    // Each event was sent on its own connection, so three events mean three connections.
    EXPECT_EQ(agent.Connections(), 3);
}
