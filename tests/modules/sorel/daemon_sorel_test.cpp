// The cloud reputation client inside the built daemon, as scan control runs it: the agent's global
// configuration arrives on the command socket, the command handler publishes it, scan control applies it
// through the client and starts the server watch, and the first healthy check after the daemon came up
// reaches the agent's event socket as a connected line. The handler is the scripted stand-in; unscripted,
// every server answers healthy.
#include <signal.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "cmd_handler_ipc.h"
#include "cmd_tool_runner.h"
#include "daemon_harness.h"
#include "fake_agent.h"
#include "test_support.h"

using namespace dtest;

namespace {

bool WaitForSocket()
{
    return qtest::WaitFor(
        [] {
            int fd = ZqAmConnectIn(P().work.c_str(), ZQAM_CMD_SOCKET_NAME);
            if (fd >= 0)
                close(fd);
            return fd >= 0;
        },
        std::chrono::seconds(20));
}

bool HasLine(const qtest::FakeAgent &agent, const std::string &line)
{
    for (const auto &e : agent.Events())
        if (e.body == line)
            return true;
    return false;
}

}  // namespace

TEST(SorelInDaemon, TheFirstHealthyServerReachesTheAgentAsConnected)
{
    LayOut({Dispatcher(), {"libqelo_cmdhandler.so", "0x132000", ""}, {"libqelo_scanctrl.so", "47d000", "max_objs=2"}});
    qtest::WriteFile(P().work + "zkr$wmn.001", "version 1234567\n");
    qtest::FakeAgent agent(P().work + "..");
    Daemon d({"-n", "-v", "7"});
    ASSERT_TRUE(WaitForSocket()) << Log();
    std::string out;
    const std::string body = "<AmGlobalConfig zqmGUID=\"m1\" agentGUID=\"a1\"><SorelSetting nimboScanEnabled=\"true\" "
                             "nimboScanServers=\"https://rs1.example/s\"/></AmGlobalConfig>";
    EXPECT_EQ(ctest::RunTool("--dir '" + P().work + "' --body '" + body + "' 1", out), 0) << out;
    const std::string connected = "9013|https://rs1.example/s/?|NimboScan Server Connected";
    EXPECT_TRUE(qtest::WaitFor([&] { return HasLine(agent, connected); }, std::chrono::seconds(20))) << Log();
    EXPECT_TRUE(LogHas("[SOREL] NULL == pctx->m_thread: Create check server thread")) << Log();
    EXPECT_TRUE(LogHas("[SOREL] (1)[https://rs1.example/s/?] Server status OK")) << Log();
    EXPECT_TRUE(LogHas("[SOREL] Sorel UserAgent: ZQ;QWU;")) << Log();
    kill(d.pid(), SIGTERM);
    EXPECT_EQ(d.Wait(), 0) << Log();
    EXPECT_TRUE(LogHas("[SOREL] Signal to exit do_check_server().")) << Log();
}
