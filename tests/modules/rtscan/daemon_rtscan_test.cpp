// The on-demand scan module inside the built daemon, on the scan road of a manual scan: the fake command
// handler asks the real full scan module for a scan, the full scan module starts it through the scan
// control stand-in (the filter) and this module, which walks a real tree and publishes every file through
// the real dispatcher to the verdict stand-in; the end of the walk closes the scan. SIGTERM in the middle
// of a walk ends the daemon cleanly.
#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "daemon_harness.h"
#include "test_support.h"

using namespace dtest;

namespace {

const char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

int Count(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

std::string Canonical(const std::string &path)
{
    char *c = realpath(path.c_str(), nullptr);
    std::string out = c ? c : path;
    free(c);
    return out;
}

class RtscanInDaemon : public ::testing::Test {
protected:
    // Lays out the road and a tree of folders x files; returns the EICAR files' paths.
    std::vector<std::string> Setup(int folders, int files, const std::string &verdictArgs)
    {
        tree = Canonical(dir.path()) + "/tree";
        std::vector<std::string> eicar;
        for (int f = 0; f < folders; f++) {
            for (int i = 0; i < files; i++) {
                std::string path = tree + "/d" + std::to_string(f) + "/f" + std::to_string(i) + ".bin";
                bool bad = (f == 3 && i == 0) || (f == 11 && i == 7) || (f == 19 && i == 9);
                qtest::MakeDirs(path.substr(0, path.rfind('/')));
                qtest::WriteFile(path, bad ? std::string(kEicar) : "clean content " + path);
                if (bad)
                    eicar.push_back(path);
            }
        }
        const std::string work = P().work;
        cmdLog = work + "ods_cmd.log";
        requests = work + "ods_requests";
        LayOut({Dispatcher(),
                {"libqelo_fullscan.so", "0x232000", "nr_worker=1", "TEST"},
                {"libstandin_scanctrl.so", "0x47d000", "config=" + work + "ods_config", "TEST"},
                {"libqelo_zqa_rtscan.so", "0x319000", "", "TEST"},
                {"librtscan_verdict_standin.so", "0x600500", verdictArgs, "TEST"},
                {"libfake_cmdhandler.so", "0x132000", "events=" + cmdLog + ",requests=" + requests, "TEST"}});
        qtest::WriteFile(work + "ods_config", "vm-e2e 1 " + tree + "\n");
        return eicar;
    }

    void Request(const std::string &line)
    {
        qtest::WriteFile(requests + ".new", line + "\n");
        ASSERT_EQ(rename((requests + ".new").c_str(), requests.c_str()), 0);
    }

    // Asks for a manual scan of the VM and checks what the command handler heard: started, then stopped
    // with the tree's 200 files and 3 detections, and one scan result for each EICAR file.
    void ExpectManualScan(const std::string &vm, const std::vector<std::string> &eicar)
    {
        Request("start " + vm + " 2 2");
        ASSERT_TRUE(qtest::WaitFor([&] { return Count(qtest::ReadFile(cmdLog), "event 0x00132004") == 1; },
                                   std::chrono::seconds(120)))
            << qtest::ReadFile(cmdLog) << Log();
        std::string cmd = qtest::ReadFile(cmdLog);
        EXPECT_EQ(Count(cmd, "answer 0x00232001 " + vm + " = 0"), 1) << cmd;
        size_t started = cmd.find("event 0x00132001 source 0x00232000 sync 1 payload_size 104 status " + vm);
        size_t stopped = cmd.find("event 0x00132004 source 0x00232000 sync 1 payload_size 104 status " + vm +
                                  " p=2 s=2 reason=0 rc=0 alive=0");
        ASSERT_NE(started, std::string::npos) << cmd;
        ASSERT_NE(stopped, std::string::npos) << cmd;
        EXPECT_LT(started, stopped);
        EXPECT_NE(cmd.find(" n=200/3/0", stopped), std::string::npos) << cmd;
        EXPECT_EQ(Count(cmd, "event 0x00132006"), 3) << cmd;
        for (const std::string &p : eicar)
            EXPECT_EQ(Count(cmd, " target " + p + "\n"), 1) << p << "\n" << cmd;
    }

    qtest::TempDir dir;
    std::string tree, cmdLog, requests;
};

// The real road: scan control with the engine stand-in behind the relay for 0x119005, configured by the
// fake command handler for the local VM "0000-0000-0000" with the tree as its scan directory and deny as
// its action.
TEST_F(RtscanInDaemon, AManualScanThroughScanControlReportsEveryDetectionAndTheCounts)
{
    std::vector<std::string> eicar = Setup(20, 10, "");
    const std::string work = P().work;
    LayOut({Dispatcher(),
            {"libqelo_metainv.so", "0x419000", "", "CORE"},
            {"libqelo_fullscan.so", "0x232000", "nr_worker=1", "AM"},
            {"libqelo_zqa_rtscan.so", "0x319000", "", "AM"},
            {"libqelo_scanctrl.so", "0x47d000", "", "AM"},
            {"librtscan_relay_standin.so", "0x600600", "", "TEST"},
            {"libfake_cmdhandler.so", "0x132000",
             "events=" + cmdLog + ",requests=" + requests + ",verdicts=" + work + "verdicts,results=" + work +
                 "results,act1=0,scan_dirs=" + tree,
             "TEST"}});
    qtest::WriteFile(work + "zkr$wmn.001", "version 1234567\n");
    qtest::WriteFile(work + "hxcpr.001", "version 1234567\n");
    for (const char *d : {"molte/tmp", "molte/hospital", "molte/extract", "molte/log",
                          "../guests/0000-0000-0000/quarantined"})
        qtest::MakeDirs(work + d);
    Daemon d({"-n", "-v", "7"});
    ASSERT_TRUE(WaitLog("Change QELO state ready done", std::chrono::seconds(60))) << Log();
    ASSERT_TRUE(WaitLog("[SCAN] final_process_chain_info_size_threshold_kb", std::chrono::seconds(60))) << Log();
    ExpectManualScan("0000-0000-0000", eicar);
    kill(d.pid(), SIGTERM);
    EXPECT_EQ(d.Wait(), 0) << Log();
}

// The same road with a stand-in for everything behind the dispatcher.
TEST_F(RtscanInDaemon, AManualScanWalksTheTreeAndReportsEveryDetectionAndTheCounts)
{
    std::vector<std::string> eicar = Setup(20, 10, "");
    Daemon d({"-n", "-v", "7"});
    ASSERT_TRUE(WaitLog("Change QELO state ready done", std::chrono::seconds(60))) << Log();
    ExpectManualScan("vm-e2e", eicar);
    EXPECT_TRUE(LogHas("[RTSCAN][RTSCAN] add new task [vm-e2e]")) << Log();

    kill(d.pid(), SIGTERM);
    EXPECT_EQ(d.Wait(), 0) << Log();
}

TEST_F(RtscanInDaemon, SigtermInTheMiddleOfAWalkEndsTheDaemonCleanly)
{
    Setup(4, 50, "delay_ms=20");
    Daemon d({"-n", "-v", "7"});
    ASSERT_TRUE(WaitLog("Change QELO state ready done", std::chrono::seconds(60))) << Log();
    Request("start vm-e2e 2 2");
    ASSERT_TRUE(WaitLog("HIT - Scan Linux included directory:[" + tree + "].", std::chrono::seconds(60))) << Log();
    ASSERT_TRUE(qtest::WaitFor([&] { return Count(qtest::ReadFile(cmdLog), "event 0x00132001") == 1; },
                               std::chrono::seconds(60)));
    kill(d.pid(), SIGTERM);
    // Past the exit timeout the watchdog would end the daemon with status 1.
    EXPECT_EQ(d.Wait(std::chrono::seconds(30)), 0) << Log();
    EXPECT_TRUE(LogHas("[RTSCAN]rtscan module is released")) << Log();
    EXPECT_LT(LogCount("[RTSCAN] send event type=0x00119005"), 200) << "the walk was to end early";
}

}  // namespace
