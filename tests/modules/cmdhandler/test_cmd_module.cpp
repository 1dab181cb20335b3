// The module's frame: its argument, its registrations with the dispatcher, the routing of its events
// and the command-thread watchdog behind event 0x132013.
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "cmd_fixture.h"
#include "qelo_event_dispatch.h"

using namespace ctest;
using std::chrono::seconds;

namespace {

struct IpcInfo {
    int64_t numOfActiveCmdThreads;
    int64_t numOfActiveCmdThreadsOverTimeout;
    int32_t shouldRestart;
};

}  // namespace

TEST_F(CmdHandlerTest, ArgumentSetsTheCustomTimeout)
{
    struct Case {
        const char *args;
        int32_t expected;
    } cases[] = {
        {"a=1,custom_ipc_conn_timeout=45", 45},
        {"custom_ipc_conn_timeout=5,custom_ipc_conn_timeout=45", 45},
        {"custom_ipc_conn_timeout", 0},
        {"=3,custom_ipc_conn_timeout=45", 0},
        {"custom_ipc_conn_timeout=x", 0},
        {"a=1,,custom_ipc_conn_timeout=45", 0},
        {"custom_ipc_conn_timeout=45,b=", 45},
        {"", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        Load(c.args);
        int32_t *timeout = Sym<int32_t>("custom_ipc_conn_timeout");
        ASSERT_NE(timeout, nullptr);
        EXPECT_EQ(*timeout, c.expected);
        // The other scalars start from their load values in every fresh load.
        EXPECT_EQ(*Sym<int32_t>("qelo_ipc_conn_timeout"), 600);
        EXPECT_EQ(*Sym<int32_t>("timeoutEpsecScanRequest"), 570);
        EXPECT_EQ(*Sym<int32_t>("am_cmd_handler_stop"), 0);
    }
}

TEST_F(CmdHandlerTest, StartRegistersForAsynchronousEngineLoadedAndStateReady)
{
    testing::internal::CaptureStdout();
    Load();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("cmd_handler_module_start()\n"), std::string::npos) << out;

    EventDispatchDump();
    EXPECT_TRUE(qtest::WaitFor(
        [&] { return logs.Contains("Event 0x0011900c: moduleID=0x00132000, priority=2, mode=1, flag=0"); }));
    EXPECT_TRUE(logs.Contains("Event 0x00119016: moduleID=0x00132000, priority=1, mode=1, flag=0"));

    // A state ready published synchronously does not reach a listener of asynchronous ones.
    PublishStateReady(false);
    EXPECT_FALSE(logs.Contains("get state ready event"));
    EXPECT_NE(access((work + ZQAM_CMD_SOCKET_NAME).c_str(), F_OK), 0);

    // Ids of the module's range that it does not route are taken silently.
    logs.Clear();
    for (uint32_t id : {0x132007u, 0x132008u, 0x132099u})
        EXPECT_EQ(Deliver(id), 0);
    EXPECT_TRUE(logs.Matching("cmd_handler_module_receive_event").empty());

    // Routed ids are named in the log; reloads are bracketed.
    EXPECT_EQ(Deliver(QELO_EVENT_CMD_HANDLER_SCAN_RESULT), 0);
    EXPECT_TRUE(logs.Contains("cmd_handler_module_receive_event() - scan vm result"));
    EXPECT_EQ(Deliver(QELO_EVENT_CMD_HANDLER_RELOAD_ALL_CONFIG), 0);
    EXPECT_TRUE(logs.Contains("cmd_handler_module_receive_event() - reload all config: doing"));
    EXPECT_TRUE(logs.Contains("cmd_handler_module_receive_event() - reload all config: done"));

    // stop only removes the registrations when no state ready came.
    testing::internal::CaptureStdout();
    ASSERT_NE(Ops(), nullptr);
    EXPECT_EQ(Ops()->stop(nullptr), 0);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("cmd_handler_module_stop()\n"), std::string::npos);
    logs.Clear();
    EventDispatchDump();
    ASSERT_TRUE(qtest::WaitFor([&] { return logs.Contains("<<< DumpEventListenerMap()"); }));
    EXPECT_TRUE(logs.Matching("moduleID=0x00132000").empty());
}

// A client that sent a header announcing a body and then trickles it, so that its connection thread stays
// in the request for as long as the test needs (each byte renews the three-second receive time-out).
class StalledClient {
public:
    StalledClient(int fd, int32_t code) : fd_(fd)
    {
        ZqAmRqHdr h = Header(code, 1, 1000);
        SendAll(fd_, &h, sizeof(h));
        thread_ = std::thread([this] {
            while (!done_) {
                char b = 'x';
                SendAll(fd_, &b, 1);
                for (int i = 0; i < 10 && !done_; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    ~StalledClient()
    {
        done_ = true;
        thread_.join();
        close(fd_);
    }

private:
    int fd_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

TEST_F(CmdHandlerTest, WatchdogCountsThreadsStrictlyOverTheTimeout)
{
    const uint64_t C = 1700000000ull * 1000000000ull;
    struct Case {
        int32_t code;
        int32_t restartOver;  // shouldRestart once over the time-out
    } cases[] = {{ZqAmRqHdr::SCAN_SYNC_MANUAL, 1}, {ZqAmRqHdr::RECOMMENDATION_SCAN, 0},
                 {ZqAmRqHdr::AC_CHECK_RUNNING_PROCESS_STATUS, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        Load();
        StateReady();
        *Sym<int32_t>("qelo_ipc_conn_timeout") = 1;
        auto info = Sym<void(IpcInfo &)>("get_qelo_ipc_cmd_thread_info");
        ASSERT_NE(info, nullptr);

        // Without connection threads the summary is all zero and not logged.
        int32_t answer = 7;
        logs.Clear();
        EXPECT_EQ(Deliver(QELO_EVENT_CMD_HANDLER_CHECK_CMD_THREAD_STATUS, &answer, sizeof(answer)), 0);
        EXPECT_EQ(answer, 0);
        EXPECT_FALSE(logs.Contains("IPC info summary"));

        HoldClock(C);
        {
            StalledClient client(Connect(), c.code);
            std::string codeText = "code=" + std::to_string(c.code) + ",";
            ASSERT_TRUE(qtest::WaitFor([&] {
                IpcInfo i{};
                info(i);
                return i.numOfActiveCmdThreads == 1 && logs.Contains(codeText);
            }));

            // Equal to the time-out is not over it.
            HoldClock(C + 1000000000ull);
            logs.Clear();
            answer = 7;
            EXPECT_EQ(Deliver(QELO_EVENT_CMD_HANDLER_CHECK_CMD_THREAD_STATUS, &answer, sizeof(answer)), 0);
            EXPECT_EQ(answer, 0);
            EXPECT_TRUE(logs.Contains("numOfActiveCmdThreads=1, numOfActiveCmdThreadsOverTimeout=0, shouldRestart=0"));

            HoldClock(C + 1000000001ull);
            logs.Clear();
            answer = 7;
            EXPECT_EQ(Deliver(QELO_EVENT_CMD_HANDLER_CHECK_CMD_THREAD_STATUS, &answer, sizeof(answer)), 0);
            EXPECT_EQ(answer, c.restartOver);
            EXPECT_TRUE(logs.Contains("conn_timeout=1, numOfActiveCmdThreads=1, numOfActiveCmdThreadsOverTimeout=1, "
                                      "shouldRestart=" + std::to_string(c.restartOver)));
            EXPECT_EQ(logs.Contains("[CmdHandler] Forced to restart QELO since one of IPC thread is over timeout."),
                      c.restartOver == 1);
            EXPECT_TRUE(logs.Contains("liveTime=1000000001 (ns), timedout=1, shouldRestart=" +
                                      std::to_string(c.restartOver)));

            // The answer needs four bytes to land in.
            char small[2] = {5, 5};
            EXPECT_EQ(Deliver(QELO_EVENT_CMD_HANDLER_CHECK_CMD_THREAD_STATUS, small, sizeof(small)), -1);
            EXPECT_EQ(small[0], 5);
            EXPECT_EQ(Deliver(QELO_EVENT_CMD_HANDLER_CHECK_CMD_THREAD_STATUS, nullptr, 4), -1);
        }
        ReleaseClock();
        Unload();
    }
}

TEST_F(CmdHandlerTest, ReputationConnectionEventIsReleasedByTheModule)
{
    Load();
    // The cloud reputation client keeps no reference of its own after sending: the module releases the
    // only one (leak detection would report the record otherwise).
    qelo_event *e = qelo_event_alloc(0);
    ASSERT_NE(e, nullptr);
    e->destination = QELO_EVENT_CMD_HANDLER;
    e->source = 0x47d000;
    e->event_id = QELO_EVENT_CMD_HANDLER_SOREL_CONNECTION;
    e->sync = 1;
    void *out = nullptr;
    size_t outSize = 0;
    EXPECT_EQ(ModuleMgr::GetInstance()->HandleEvent(e, &out, &outSize), 0);
    EXPECT_TRUE(logs.Contains("cmd_handler_module_receive_event() - sorel connection event"));
}

TEST_F(CmdHandlerTest, PrintRequestShowsTheHeaderAndTheVmIdBytesAsSignedHex)
{
    Load();
    auto print = Sym<void(const ZqAmRqHdr *)>("printRQ");
    ASSERT_NE(print, nullptr);
    ZqAmRqHdr h = Header(ZqAmRqHdr::NOTIFY, 12, 34, "\xC3" "A");
    h.flags = ZQAM_FLAG_IS_GLOBAL;
    print(&h);
    for (const char *line : {"[AMCMDIPC] --------------------version=1", "[AMCMDIPC] --------------------seq=12",
                             "[AMCMDIPC] --------------------code=19", "[AMCMDIPC] --------------------data_len=34",
                             "[AMCMDIPC] --------------------is_global=1",
                             "[AMCMDIPC] --------------------vm_id=FFFFFFC341 |"})
        EXPECT_TRUE(logs.Contains(line)) << line;
}
