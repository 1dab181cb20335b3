// The command handler inside the built daemon: listed under "CORE" beside the real dispatcher, it reloads
// at start-up, serves the agent on WorkDir/am_cmd_socket from state ready on, and lets the daemon stop
// promptly with an agent still connected. Runs on the build's installation root through the daemon
// tests' harness.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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
    }, std::chrono::seconds(60));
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

namespace {

// Sends the requests in one write and reads one response header (and body) per request.
std::vector<std::pair<ZqAmRspHdr, std::string>> RequestsInOneWrite(const std::vector<ZqAmRqHdr> &hdrs)
{
    std::vector<std::pair<ZqAmRspHdr, std::string>> out;
    int fd = ZqAmConnectIn(P().work.c_str(), ZQAM_CMD_SOCKET_NAME);
    if (fd < 0)
        return out;
    std::string all(reinterpret_cast<const char *>(hdrs.data()), hdrs.size() * sizeof(ZqAmRqHdr));
    if (ZqAmSendAll(fd, all.data(), all.size())) {
        for (size_t i = 0; i < hdrs.size(); i++) {
            ZqAmRspHdr rsp;
            if (ZqAmRecvAll(fd, &rsp, sizeof(rsp)) != ZQAM_RECV_DONE)
                break;
            std::string body(rsp.result == 0 && rsp.length > 0 ? (size_t)rsp.length : 0, '\0');
            if (!body.empty() && ZqAmRecvAll(fd, &body[0], body.size()) != ZQAM_RECV_DONE)
                break;
            out.push_back({rsp, body});
        }
    }
    close(fd);
    return out;
}

ZqAmRqHdr Rq(int32_t code, int32_t seq)
{
    ZqAmRqHdr h;
    memset(&h, 0, sizeof(h));
    h.version = 1;
    h.seq = seq;
    h.code = code;
    strcpy(h.vm_id, "vm1");
    return h;
}

// The number in attr="..." of the first tag named element in xml, -1 when absent.
long XmlNumber(const std::string &xml, const std::string &element, const std::string &attr)
{
    size_t at = xml.find("<" + element + " ");
    if (at == std::string::npos)
        return -1;
    std::string tag = xml.substr(at, xml.find('>', at) - at);
    size_t a = tag.find(" " + attr + "=\"");
    return a == std::string::npos ? -1 : atol(tag.c_str() + a + attr.size() + 3);
}

}  // namespace

// The engine update reloads the real scan control module through the daemon's main loop.
TEST(CmdHandlerInDaemon, EngineUpdateReloadsScanControl)
{
    LayOut({Dispatcher(), {"libqelo_cmdhandler.so", "0x132000", ""}, {"libqelo_scanctrl.so", "47d000", "max_objs=2"}});
    qtest::WriteFile(P().work + "zkr$wmn.001", "version 1234567\n");
    Daemon d({"-n", "-v", "8"});
    ASSERT_TRUE(WaitForSocket()) << Log();
    ASSERT_TRUE(WaitLog("scanctrl - scanctrl_loaded() ok", std::chrono::seconds(60))) << Log();
    auto rsp = RequestsInOneWrite({Rq(ZqAmRqHdr::UPDATE_ENGINE, 1)});
    ASSERT_EQ(rsp.size(), 1u);
    EXPECT_EQ(rsp[0].first.result, 0);
    // The manager names the module by its full path.
    ASSERT_TRUE(WaitLog("[MODULE] Reload module ", std::chrono::seconds(60), 2)) << Log();
    std::string log = Log();
    size_t at = log.rfind("[MODULE] Reload module ");
    EXPECT_NE(log.substr(at, log.find('\n', at) - at).find("/libqelo_scanctrl.so successfully"), std::string::npos)
        << log;
    EXPECT_TRUE(LogHas("[BLP] Reset BLP when Engine Updates")) << Log();
    EXPECT_TRUE(WaitLog("scanctrl - scanctrl_loaded() ok", std::chrono::seconds(60), 2)) << Log();
    kill(d.pid(), SIGTERM);
    // A reloaded scan control leaves nothing behind: the leak checker would end the daemon with status 1.
    EXPECT_EQ(d.Wait(), 0) << d.Err();
}

// The stop request ends the daemon, and a request that follows it in the same write is refused.
TEST(CmdHandlerInDaemon, StopRequestEndsTheDaemon)
{
    LayOut({Dispatcher(), {"libqelo_cmdhandler.so", "0x132000", ""}, Probe("47d000")});
    Daemon d({"-n", "-v", "7"});
    ASSERT_TRUE(WaitForSocket()) << Log();
    auto rsp = RequestsInOneWrite({Rq(ZqAmRqHdr::UPDATE_ENGINE, 1)});
    ASSERT_EQ(rsp.size(), 1u);
    EXPECT_EQ(rsp[0].first.result, 0);
    ASSERT_TRUE(WaitLog("[MODULE] Reload module ", std::chrono::seconds(60), 2)) << Log();
    rsp = RequestsInOneWrite({Rq(ZqAmRqHdr::STOP_PROCESS, 2), Rq(ZqAmRqHdr::SCAN_GET_STATUS, 3)});
    ASSERT_EQ(rsp.size(), 2u);
    EXPECT_EQ(rsp[0].first.result, 0);
    EXPECT_EQ(rsp[1].first.seq, 3);
    EXPECT_EQ(rsp[1].first.result, -1);
    EXPECT_EQ(d.Wait(), 0) << d.Err();
    EXPECT_TRUE(LogHas("[CmdHandler] Stop IPC channel, QELO is going to shutdown")) << Log();
    EXPECT_TRUE(LogHas("cmd_handler - Ingore am_scan_get_status() since QELO is not at ready state")) << Log();
}

// In thread-pool mode 2 the report shows the three pools of that mode and leaves mode 1's unset.
TEST(CmdHandlerInDaemon, MetricsShowThePoolsOfTheDaemonsMode)
{
    LayOut({Dispatcher(), {"libqelo_cmdhandler.so", "0x132000", ""}}, "qelo_thread_pool_mode=2");
    Daemon d({"-n", "-v", "7"});
    ASSERT_TRUE(WaitForSocket()) << Log();
    auto rsp = RequestsInOneWrite({Rq(ZqAmRqHdr::GET_METRICS, 1)});
    ASSERT_EQ(rsp.size(), 1u);
    ASSERT_EQ(rsp[0].first.result, 0);
    const std::string &x = rsp[0].second;
    EXPECT_EQ(XmlNumber(x, "ThreadPoolEvent", "mode"), 2) << x;
    struct Pool {
        const char *name;
        long min, max;
    } pools[] = {{"syncProcessThreadPool", 8, 8}, {"syncFileThreadPool", 8, 8}, {"asyncCommonThreadPool", 16, 16},
                 {"singleThreadPool", 1, 1}};
    for (const Pool &p : pools) {
        EXPECT_EQ(XmlNumber(x, p.name, "minAllowedThreads"), p.min) << p.name;
        EXPECT_EQ(XmlNumber(x, p.name, "maxAllowedThreads"), p.max) << p.name;
        EXPECT_EQ(XmlNumber(x, p.name, "currentThreads"), p.max) << p.name;
    }
    for (const char *unset : {"syncThreadPool", "asyncThreadPool"})
        EXPECT_EQ(XmlNumber(x, unset, "minAllowedThreads"), -1) << unset;
    EXPECT_GT(XmlNumber(x, "MetricsEvent", "startTimeInUs"), 0);
    EXPECT_GT(XmlNumber(x, "ProcessStatus", "physicalMemSizeInKb"), 0);
    EXPECT_EQ(XmlNumber(x, "ProcessStatus", "pid"), (long)d.pid());
    kill(d.pid(), SIGTERM);
    EXPECT_EQ(d.Wait(), 0) << Log();
}

namespace {

// The number in attr="..." anywhere in xml, -1 when absent.
long AttrNumber(const std::string &xml, const std::string &attr)
{
    size_t a = xml.find(" " + attr + "=\"");
    return a == std::string::npos ? -1 : atol(xml.c_str() + a + attr.size() + 3);
}

// Writes n requests of one code on a new connection in one go and never reads an answer; the connection
// stays open until the caller closes it. -1 when the requests could not all be written.
int FloodWithoutReading(int32_t code, int n)
{
    int fd = ZqAmConnectIn(P().work.c_str(), ZQAM_CMD_SOCKET_NAME);
    if (fd < 0)
        return -1;
    std::vector<ZqAmRqHdr> hdrs;
    for (int i = 0; i < n; i++)
        hdrs.push_back(Rq(code, i + 1));
    // The daemon stops reading once its answers fill the connection; a write of ours that cannot finish
    // then must not hold the test: whatever is not written after 10 seconds is dropped.
    struct timeval tv = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    ZqAmSendAll(fd, hdrs.data(), hdrs.size() * sizeof(ZqAmRqHdr));
    return fd;
}

// The open flags of the daemon's descriptor fd, -1 when unreadable.
long FdFlags(pid_t pid, const std::string &fd)
{
    std::string info = qtest::ReadFile("/proc/" + std::to_string(pid) + "/fdinfo/" + fd);
    size_t at = info.find("flags:");
    return at == std::string::npos ? -1 : strtol(info.c_str() + at + 6, nullptr, 8);
}

}  // namespace

// An agent that sends requests and never reads the answers cannot hold a connection thread for ever:
// the answer's write gives up after the socket's time-out, and a stop ends such a connection at once,
// so the daemon still stops with status 0.
TEST(CmdHandlerInDaemon, ClientsThatNeverReadTheirAnswersCannotHoldTheDaemon)
{
    LayOut({Dispatcher(), {"libqelo_cmdhandler.so", "0x132000", ""}});
    Daemon d({"-n", "-v", "7"});
    ASSERT_TRUE(WaitForSocket()) << Log();

    // Left alone, the connection thread ends by itself once its answer cannot be written.
    int first = FloodWithoutReading(ZqAmRqHdr::GET_ZQVA_STATUS, 1000);
    ASSERT_GE(first, 0);
    EXPECT_TRUE(WaitLog("[AMCMDIPC] write rsp", std::chrono::seconds(60))) << Log();

    // A second one comes right before the stop, which finds its thread writing answers nobody reads.
    int second = FloodWithoutReading(ZqAmRqHdr::GET_ZQVA_STATUS, 1000);
    ASSERT_GE(second, 0);
    kill(d.pid(), SIGTERM);
    EXPECT_EQ(d.Wait(), 0) << Log();
    EXPECT_FALSE(LogHas("[MainExit] << main_exit")) << Log();
    close(first);
    close(second);
}

// SIGTERM while synchronous scans and global configurations are being served: the module manager holds
// its lock through the whole stop, and the requests that ask it whether the scan module runs, or that
// apply the configuration's features, must not wait for that lock while the stop waits for them.
TEST(CmdHandlerInDaemon, StopsCleanlyWhileSynchronousScansAndConfigurationsAreServed)
{
    // The scan module's notify_stop keeps the stop in the manager's lock for two seconds before the
    // command handler is told, so requests keep arriving at the manager meanwhile.
    LayOut({Dispatcher(), {"libqelo_cmdhandler.so", "0x132000", ""},
            {"libcmdtest_500400.so", "500400", "dump=" + P().work + ",notify_sleep=2"}});
    Daemon d({"-n", "-v", "6"});
    ASSERT_TRUE(WaitForSocket()) << Log();

    const std::string scan = "{\"batchID\":\"b\",\"traceID\":\"t\",\"action\":1,\"fileLists\":[\"/etc/hostname\"]}";
    const std::string global = "<AmGlobalConfig><SorelSetting nimboScanServers=\"s\"/></AmGlobalConfig>";
    std::atomic<int> scanned{0};
    auto client = [&](int32_t code, const std::string &body) {
        int fd = ZqAmConnectIn(P().work.c_str(), ZQAM_CMD_SOCKET_NAME);
        if (fd < 0)
            return;
        struct timeval tv = {30, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        // Requests follow each other until the daemon's stop ends the connection.
        for (int seq = 1;; seq++) {
            ZqAmRqHdr h = Rq(code, seq);
            h.data_len = (int32_t)body.size();
            if (!ZqAmSendAll(fd, &h, sizeof(h)) || !ZqAmSendAll(fd, body.data(), body.size()))
                break;
            ZqAmRspHdr rsp;
            if (ZqAmRecvAll(fd, &rsp, sizeof(rsp)) != ZQAM_RECV_DONE)
                break;
            std::string answer(rsp.result == 0 && rsp.length > 0 ? (size_t)rsp.length : 0, '\0');
            if (!answer.empty() && ZqAmRecvAll(fd, &answer[0], answer.size()) != ZQAM_RECV_DONE)
                break;
            if (code == ZqAmRqHdr::SCAN_SYNC_MANUAL && answer.find("\"errorCode\":0") != std::string::npos)
                scanned++;
        }
        close(fd);
    };
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; i++)
        clients.emplace_back(client, ZqAmRqHdr::SCAN_SYNC_MANUAL, scan);
    for (int i = 0; i < 2; i++)
        clients.emplace_back(client, ZqAmRqHdr::SET_GLOBAL_CONFIG, global);
    ASSERT_TRUE(qtest::WaitFor([&] { return scanned >= 50; }, std::chrono::seconds(60))) << Log();

    kill(d.pid(), SIGTERM);
    EXPECT_EQ(d.Wait(), 0) << Log();
    EXPECT_FALSE(LogHas("[MainExit] << main_exit")) << Log();
    for (std::thread &t : clients)
        t.join();
}

// The command-thread check looks at the request in progress: an agent that keeps its connection open
// longer than the time-out and sends a request now and then is served correctly, not hung.
TEST(CmdHandlerInDaemon, AKeptAgentConnectionIsNotReportedHung)
{
    LayOut({Dispatcher(), {"libqelo_cmdhandler.so", "0x132000", ""}});
    Daemon d({"-n", "-v", "7"});
    ASSERT_TRUE(WaitForSocket()) << Log();
    std::string out;
    ASSERT_EQ(RunTool("--dir '" + P().work + "' --body '<AmGlobalConfig timeoutZqamCommandChannel=\"2\">"
                      "<SorelSetting nimboScanServers=\"s\"/></AmGlobalConfig>' 1", out), 0) << out;

    int fd = ZqAmConnectIn(P().work.c_str(), ZQAM_CMD_SOCKET_NAME);
    ASSERT_GE(fd, 0);
    std::string last;
    // Metrics every half second for five seconds on the one connection, more than twice the time-out.
    for (int i = 1; i <= 11; i++) {
        ZqAmRqHdr h = Rq(ZqAmRqHdr::GET_METRICS, i);
        ASSERT_TRUE(ZqAmSendAll(fd, &h, sizeof(h)));
        ZqAmRspHdr rsp;
        ASSERT_EQ(ZqAmRecvAll(fd, &rsp, sizeof(rsp)), ZQAM_RECV_DONE);
        ASSERT_EQ(rsp.result, 0);
        last.assign((size_t)rsp.length, '\0');
        ASSERT_EQ(ZqAmRecvAll(fd, &last[0], last.size()), ZQAM_RECV_DONE);
        usleep(500 * 1000);
    }
    EXPECT_EQ(AttrNumber(last, "numOfActiveCmdThreads"), 1) << last;
    EXPECT_EQ(AttrNumber(last, "numOfActiveCmdThreadsOverTimeout"), 0) << last;
    EXPECT_TRUE(LogHas("[CmdHandler] IPC info summary: conn_timeout=2, numOfActiveCmdThreads=1, "
                       "numOfActiveCmdThreadsOverTimeout=0, shouldRestart=0")) << Log();
    EXPECT_FALSE(LogHas("shouldRestart=1")) << Log();
    close(fd);
    kill(d.pid(), SIGTERM);
    EXPECT_EQ(d.Wait(), 0) << Log();
}

// Every descriptor of the running daemon is close-on-exec, agent connections and event channels
// included, so a script the daemon starts inherits none of them.
TEST(CmdHandlerInDaemon, EveryDescriptorOfTheDaemonIsCloseOnExec)
{
    LayOut({Dispatcher(), {"libqelo_cmdhandler.so", "0x132000", ""}, {"libqelo_scanctrl.so", "47d000", "max_objs=2"}});
    Daemon d({"-n", "-v", "7"});
    ASSERT_TRUE(WaitForSocket()) << Log();
    ASSERT_TRUE(WaitLog("scanctrl - scanctrl_loaded() ok", std::chrono::seconds(60))) << Log();
    int fd = ZqAmConnectIn(P().work.c_str(), ZQAM_CMD_SOCKET_NAME);
    ASSERT_GE(fd, 0);
    ZqAmRqHdr h = Rq(ZqAmRqHdr::GET_ZQVA_STATUS, 1);
    ASSERT_TRUE(ZqAmSendAll(fd, &h, sizeof(h)));
    ZqAmRspHdr rsp;
    ASSERT_EQ(ZqAmRecvAll(fd, &rsp, sizeof(rsp)), ZQAM_RECV_DONE);

    const std::string dir = "/proc/" + std::to_string(d.pid()) + "/fd";
    int open = 0;
    std::string leaked;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        if (atoi(name.c_str()) <= 2)
            continue;
        long flags = FdFlags(d.pid(), name);
        if (flags < 0)
            continue;  // closed meanwhile
        open++;
        if ((flags & O_CLOEXEC) == 0) {
            std::error_code ec;
            leaked += name + " -> " + std::filesystem::read_symlink(e.path(), ec).string() + "\n";
        }
    }
    EXPECT_GE(open, 3);  // at least the listener, the connection and the log
    EXPECT_EQ(leaked, "");
    close(fd);
    kill(d.pid(), SIGTERM);
    EXPECT_EQ(d.Wait(), 0) << Log();
}
