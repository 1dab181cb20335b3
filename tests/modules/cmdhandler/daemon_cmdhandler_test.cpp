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

TEST(CmdHandlerInDaemon, ServesTheAgentAndStopsWithAClientConnected)
{
    LayOut({Dispatcher(), {"libqelo_cmdhandler.so", "0x132000", ""}});
    Daemon d({"-n", "-v", "7"});
    ASSERT_TRUE(WaitLog("Create cmd_handler_main_thread to accept IPC commands")) << Log();
    const std::string sock = P().work + ZQAM_CMD_SOCKET_NAME;
    ASSERT_TRUE(qtest::WaitFor([&] {
        int fd = ZqAmConnectIn(P().work.c_str(), ZQAM_CMD_SOCKET_NAME);
        if (fd >= 0)
            close(fd);
        return fd >= 0;
    }, std::chrono::seconds(20))) << Log();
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
