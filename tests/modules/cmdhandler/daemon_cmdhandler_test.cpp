// The command handler inside the built daemon: listed under "CORE" beside the real dispatcher, it reloads
// at start-up, serves the agent on WorkDir/am_cmd_socket from state ready on, and lets the daemon stop
// promptly with an agent still connected. Runs on the build's installation root through the daemon
// tests' harness.
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "cmd_handler_ipc.h"
#include "cmd_tool_runner.h"
#include "daemon_harness.h"
#include "test_support.h"

using namespace dtest;
using ctest::RunTool;

namespace {

// True once the command socket accepts a client.
bool WaitForSocket()
{
    return qtest::WaitFor([] {
        int fd = ZqAmConnectIn(P().work.c_str(), ZQAM_CMD_SOCKET_NAME);
        if (fd >= 0)
            close(fd);
        return fd >= 0;
    }, std::chrono::seconds(20));
}

}  // namespace

TEST(CmdHandlerInDaemon, ServesTheAgentAndStopsWithAClientConnected)
{
    LayOut({Dispatcher(), {"libqelo_cmdhandler.so", "0x132000", ""}});
    Daemon d({"-n", "-v", "7"});
    ASSERT_TRUE(WaitLog("Create cmd_handler_main_thread to accept IPC commands")) << Log();
    const std::string sock = P().work + ZQAM_CMD_SOCKET_NAME;
    ASSERT_TRUE(WaitForSocket()) << Log();
    struct stat st;
    ASSERT_EQ(stat(sock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(LogHas("cmd_handler_module_receive_event() - reload all config: done")) << Log();

    std::string out;
    EXPECT_EQ(RunTool("--dir '" + P().work + "' --seq 3 10", out), 0);
    EXPECT_EQ(out.rfind("seq=3 result=0 length=", 0), 0u) << out;
    EXPECT_NE(out.find("zqamModulesReady=\"true\""), std::string::npos) << out;
    EXPECT_EQ(RunTool("--dir '" + P().work + "' 52", out), 1);

    int idle = ZqAmConnectIn(P().work.c_str(), ZQAM_CMD_SOCKET_NAME);
    ASSERT_GE(idle, 0);
    kill(d.pid(), SIGTERM);
    EXPECT_EQ(d.Wait(), 0) << Log();
    EXPECT_TRUE(LogHas("[EVTDISPATCHER] Unregister event 0x00119016 by moduleID 0x00132000 successfully")) << Log();
    char b;
    EXPECT_EQ(read(idle, &b, 1), 0);
    close(idle);
}

// The global document's active features load and unload scan control; after a restart the stored
// document alone brings it up again before the daemon reports itself ready.
TEST(CmdHandlerInDaemon, StoredGlobalDocumentStartsTheModulesOfItsFeatures)
{
    Module scanControl = Probe("47d000");
    scanControl.feature = "AM";
    LayOut({Dispatcher(), {"libqelo_cmdhandler.so", "0x132000", ""}, scanControl});
    const std::string on = "<AmGlobalConfig><SorelSetting nimboScanServers=\"s\"/>"
                           "<Features><Feature name=\"AM\" state=\"1\"/></Features></AmGlobalConfig>";
    const std::string off = "<AmGlobalConfig><SorelSetting nimboScanServers=\"s\"/>"
                            "<Features><Feature name=\"AM\" state=\"0\"/></Features></AmGlobalConfig>";
    const std::string dump = P().work + "modules.dmp";
    auto scanControlStarted = [&] {
        return qtest::ReadFile(dump).find("[STARTED] MID=0x0047d000") != std::string::npos;
    };
    {
        Daemon d({"-n", "-v", "7"});
        ASSERT_TRUE(WaitForSocket()) << Log();
        EXPECT_FALSE(scanControlStarted());
        std::string out;
        EXPECT_EQ(RunTool("--dir '" + P().work + "' --body '" + on + "' 1", out), 0) << out;
        EXPECT_TRUE(scanControlStarted()) << qtest::ReadFile(dump);
        EXPECT_EQ(RunTool("--dir '" + P().work + "' --body '" + off + "' 1", out), 0) << out;
        EXPECT_FALSE(scanControlStarted()) << qtest::ReadFile(dump);
        EXPECT_EQ(RunTool("--dir '" + P().work + "' --body '" + on + "' 1", out), 0) << out;
        kill(d.pid(), SIGTERM);
        EXPECT_EQ(d.Wait(), 0) << Log();
    }
    unlink(dump.c_str());
    const size_t before = Log().size();  // the restarted daemon appends to the same log
    Daemon d({"-n", "-v", "7"});
    ASSERT_TRUE(WaitLog("Change QELO state ready done", std::chrono::seconds(20), 2)) << Log();
    ASSERT_TRUE(WaitForSocket()) << Log();
    // The manager names the module by its full path.
    std::string log = Log();
    size_t started = std::string::npos;
    for (size_t at = log.find("[MODULE] Start module ", before); at != std::string::npos;
         at = log.find("[MODULE] Start module ", at + 1)) {
        std::string line = log.substr(at, log.find('\n', at) - at);
        if (line.find("/libprobe_47d000.so successfully") != std::string::npos) {
            started = at;
            break;
        }
    }
    ASSERT_NE(started, std::string::npos) << log;
    EXPECT_LT(started, log.find("Change QELO state ready done", before));
    kill(d.pid(), SIGTERM);
    EXPECT_EQ(d.Wait(), 0) << Log();
}

// A new thread-pool mode restarts the daemon instead of applying the document.
TEST(CmdHandlerInDaemon, ThreadPoolModeChangeEndsTheDaemonUnapplied)
{
    LayOut({Dispatcher(), {"libqelo_cmdhandler.so", "0x132000", ""}, Listener("11900d/10/2/0")});
    Daemon d({"-n", "-v", "7"});
    ASSERT_TRUE(WaitForSocket()) << Log();
    std::string out;
    EXPECT_EQ(RunTool("--dir '" + P().work + "' --body '<AmGlobalConfig threadPoolMode=\"2\">"
                      "<SorelSetting nimboScanServers=\"s\"/></AmGlobalConfig>' 1", out), 0) << out;
    EXPECT_EQ(d.Wait(), 0) << Log();
    EXPECT_TRUE(LogHas("cmd_handler - Thread pool mode changed from 1 to 2")) << Log();
    EXPECT_EQ(Calls().find(ListenerGot("11900d")), std::string::npos) << Calls();
    std::string shm = qtest::ReadFile(P().shm);
    ASSERT_GT(shm.size(), 144u);
    EXPECT_EQ((int)(unsigned char)shm[144], 3);
}
