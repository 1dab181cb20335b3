// The full scan module inside the built daemon: the installed mapping lists it, and SIGTERM with a running
// and a queued task reports both stopped, ends the running one's worker and exits cleanly.
#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "daemon_harness.h"
#include "test_support.h"

using namespace dtest;

namespace {

std::string Installed()
{
    std::ifstream in(std::string(QELO_SOURCE_DIR) + "/daemon/install/feature_set_mapping.xml");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int Count(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

}  // namespace

TEST(FullScanInDaemon, InstalledMappingListsTheModuleUnderAntiMalware)
{
    std::string xml = Installed();
    size_t am = xml.find("<Feature name=\"AM\">");
    ASSERT_NE(am, std::string::npos);
    std::string part = xml.substr(am, xml.find("</Feature>", am) - am);
    EXPECT_NE(part.find("<Module name=\"libqelo_fullscan.so\" id=\"0x232000\""), std::string::npos) << part;
}

TEST(FullScanInDaemon, SigtermReportsRunningAndQueuedTasksStoppedAndExitsCleanly)
{
    const std::string work = P().work;
    const std::string cmdLog = work + "fs_cmd.log", requests = work + "fs_requests";
    LayOut({Dispatcher(),
            {"libqelo_fullscan.so", "0x232000", "nr_worker=1", "TEST"},
            {"libstandin_scanctrl.so", "0x47d000", "config=" + work + "fs_config", "TEST"},
            {"libstandin_ods.so", "0x319000", "log=" + work + "fs_ods.log", "TEST"},
            {"libfake_cmdhandler.so", "0x132000", "events=" + cmdLog + ",requests=" + requests, "TEST"}});
    qtest::WriteFile(work + "fs_config", "vm-run 1\nvm-queued 2\n");
    Daemon d({"-n", "-v", "7"});
    ASSERT_TRUE(WaitLog("full_scan module is initialized: nr_worker=1")) << Log();
    ASSERT_TRUE(WaitLog("Change QELO state ready done")) << Log();
    qtest::WriteFile(requests + ".new", "start vm-run 2 2\nstart vm-queued 3 2\n");
    ASSERT_EQ(rename((requests + ".new").c_str(), requests.c_str()), 0);
    ASSERT_TRUE(qtest::WaitFor([&] { return Count(qtest::ReadFile(cmdLog), "event 0x00132001 source 0x00232000 sync 1 payload_size 104 status vm-run") == 1; },
                               std::chrono::seconds(20)));
    // The fake writes an answer only once its send returned, which can come after the state event.
    qtest::WaitFor([&] { return Count(qtest::ReadFile(cmdLog), "answer 0x00232001 vm-") >= 2; }, std::chrono::seconds(20));
    std::string cmd = qtest::ReadFile(cmdLog);
    EXPECT_EQ(Count(cmd, "answer 0x00232001 vm-run = 0"), 1) << cmd;
    EXPECT_EQ(Count(cmd, "answer 0x00232001 vm-queued = 0"), 1) << cmd;

    kill(d.pid(), SIGTERM);
    EXPECT_EQ(d.Wait(), 0) << Log();
    cmd = qtest::ReadFile(cmdLog);
    EXPECT_EQ(Count(cmd, "0x00132004 source 0x00232000 sync 1 payload_size 104 status vm-queued p=3 s=2 reason=1 rc=0 alive=0"), 1) << cmd;
    EXPECT_EQ(Count(cmd, "0x00132004 source 0x00232000 sync 1 payload_size 104 status vm-run p=2 s=2 reason=1 rc=0 alive=0"), 1) << cmd;
    EXPECT_TRUE(LogHas("<< set worker thread to 0")) << Log();
    EXPECT_TRUE(LogHas("<< qelo_full_scan_stop g_thread_pool_free")) << Log();
    // The on-demand module stopped first (descending ids): the running task's stop gets no answer.
    EXPECT_TRUE(LogHas("send_qelo_event_sync(STOP_ODS) failed: -12")) << Log();
}
