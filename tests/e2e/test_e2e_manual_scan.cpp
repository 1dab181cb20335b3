// One request, end to end, in the built daemon: the real modules of the installed mapping, the sample
// global and VM configurations of daemon/install applied through the agent command tool, and the fake agent
// listening on the event sockets. A manual scan (request code 4) of the VM whose configuration lists a
// folder holding the EICAR test file and a clean file brings the agent "9001|1|0", then one AntiMalwareEvent
// for the EICAR file and then, never before it, the "9002|1|..." line of the scan's normal end.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cmd_handler_ipc.h"
#include "cmd_tool_runner.h"
#include "daemon_harness.h"
#include "fake_agent.h"
#include "pirk_test.h"
#include "test_support.h"

using namespace dtest;

namespace {

const char kVm[] = "0000-0000-0000";
const std::chrono::seconds kStartUp(60);

std::string Source(const std::string &rel)
{
    return qtest::ReadFile(std::string(QELO_SOURCE_DIR) + "/" + rel);
}

// The modules that the installed mapping lists for these libraries, with their features and ids; a
// library the mapping does not list is left out.
std::vector<Module> Installed(const std::vector<std::string> &libraries)
{
    const std::string xml = Source("daemon/install/feature_set_mapping.xml");
    std::vector<Module> mods;
    std::regex feature("<Feature name=\"([^\"]+)\">([\\s\\S]*?)</Feature>");
    std::regex module("<Module name=\"([^\"]+)\" id=\"([^\"]+)\"");
    for (std::sregex_iterator f(xml.begin(), xml.end(), feature), fe; f != fe; ++f) {
        const std::string part = (*f)[2];
        for (std::sregex_iterator m(part.begin(), part.end(), module), me; m != me; ++m)
            for (const std::string &lib : libraries)
                if ((*m)[1] == lib)
                    mods.push_back({lib, (*m)[2], "", (*f)[1]});
    }
    return mods;
}

// Runs the agent command tool on the daemon's working directory; its standard output and exit status.
int AgentCmd(const std::string &args, std::string &out)
{
    return ctest::RunTool("--dir '" + P().work + "' " + args, out);
}

std::string Attr(const std::string &xml, const std::string &name)
{
    size_t at = xml.find(" " + name + "=\"");
    if (at == std::string::npos)
        return "<none>";
    at += name.size() + 3;
    return xml.substr(at, xml.find('"', at) - at);
}

std::string Describe(const std::vector<qtest::FakeAgent::Event> &events)
{
    std::string s;
    for (const auto &e : events)
        s += "[" + e.channel + "] code=" + std::to_string(e.hdr.code) + " " + e.body + "\n";
    return s;
}

}  // namespace

// The modules of a manual scan's road as the installed mapping lists them; empty (with the reason in
// *missing) while it does not list them all.
std::vector<Module> Road(std::string *missing)
{
    const std::vector<std::string> wanted = {
        "libqelo_eventdispatcher.so", "libqelo_cmdhandler.so", "libqelo_metainv.so",  "libqelo_scanctrl.so",
        "libqelo_fullscan.so",        "libqelo_zqa_rtscan.so", "libqelo_amscan.so"};
    std::vector<Module> mods = Installed(wanted);
    if (mods.size() == wanted.size())
        return mods;
    *missing = "the installed mapping does not list every module of the scan's road yet; listed:";
    for (const Module &m : mods)
        *missing += " " + m.library;
    return {};
}

namespace {

// The scan road laid out with the engine's pattern files (the built-in test signature is in every set), the
// engine's folders and the quarantines of the VMs.
void LayOutRoad(const std::vector<Module> &mods, const std::vector<std::string> &vms)
{
    LayOut(mods);
    const std::string work = P().work;
    qtest::WriteFile(work + "zkr$wmn.001", "version 1234567\n");
    qtest::WriteFile(work + "hxcpr.001", "version 1234567\n");
    for (const char *d : {"molte/tmp", "molte/hospital", "molte/extract", "molte/log"})
        qtest::MakeDirs(work + d);
    for (const std::string &vm : vms)
        qtest::MakeDirs(work + "../guests/" + vm + "/quarantined");
}

// Once the daemon answers on its command socket: the sample global configuration, then for each VM the
// sample VM configuration whose scans list folder.
void Configure(const std::string &folder, const std::vector<std::string> &vms)
{
    const std::string work = P().work;
    ASSERT_TRUE(WaitLog("Change QELO state ready done", kStartUp)) << Log();
    std::string out;
    ASSERT_TRUE(qtest::WaitFor([&] { return AgentCmd("10", out) != 2; }, kStartUp)) << out;
    std::string vmConfig = Source("daemon/install/sample_vm_config.xml");
    vmConfig = std::regex_replace(vmConfig, std::regex("@SAMPLE_DIR@"), folder);
    qtest::WriteFile(work + "vm_config.xml", vmConfig);
    ASSERT_EQ(AgentCmd("--global --body-file '" + std::string(QELO_SOURCE_DIR) +
                       "/daemon/install/sample_global_config.xml' 1", out), 0) << out << Log();
    for (const std::string &vm : vms)
        ASSERT_EQ(AgentCmd("--vm " + vm + " --body-file '" + work + "vm_config.xml' 2", out), 0) << out << Log();
    // Scan control holds a VM's configuration once it logged the VM's combined settings.
    ASSERT_TRUE(WaitLog("[SCAN] final_process_chain_info_size_threshold_kb", kStartUp, (int)vms.size())) << Log();
}

}  // namespace

TEST(EndToEnd, ManualScanOfAFolderWithTheEicarFileReachesTheAgent)
{
    std::string missing;
    std::vector<Module> mods = Road(&missing);
    if (mods.empty())
        GTEST_SKIP() << missing;
    LayOutRoad(mods, {kVm});
    const std::string work = P().work;
    // The folder that the VM configuration's manual scan lists.
    const std::string sample = P().root + "/e2e-sample";
    std::filesystem::remove_all(sample);
    qtest::MakeDirs(sample);
    char eicar[69];
    pirk_test_eicar(eicar);
    qtest::WriteFile(sample + "/eicar.com", eicar);
    qtest::WriteFile(sample + "/clean.txt", "a clean file\n");

    qtest::FakeAgent agent(work + "..");
    Daemon d({"-n", "-v", "7"});
    Configure(sample, {kVm});
    if (HasFatalFailure())
        return;
    std::string out;
    agent.Clear();

    ASSERT_EQ(AgentCmd(std::string("--vm ") + kVm + " 4", out), 0) << out << Log();
    // The detection travels from scan control asynchronously over the bus; the end line follows it there,
    // so an agent that closes the scan's record at its end line has every detection filed under the scan.
    auto kindOf = [](const qtest::FakeAgent::Event &e) -> int {
        if (e.hdr.code == ZqAmEvtHdr::AmEvent)
            return 2;
        if (e.hdr.code == ZqAmEvtHdr::AgentEvent && e.body.rfind("9001|", 0) == 0)
            return 1;
        if (e.hdr.code == ZqAmEvtHdr::AgentEvent && e.body.rfind("9002|", 0) == 0)
            return 3;
        return 0;
    };
    auto complete = [&] {
        int have = 0;
        for (const auto &e : agent.Events())
            have |= 1 << kindOf(e);
        return (have & 0xe) == 0xe;
    };
    ASSERT_TRUE(qtest::WaitFor(complete, std::chrono::seconds(120))) << Describe(agent.Events()) << Log();

    // Started first, then the detection and the end; text lines of other kinds (none expected) are left out.
    std::vector<qtest::FakeAgent::Event> scan;
    for (const auto &e : agent.Events())
        if (kindOf(e) != 0 || (e.hdr.code == ZqAmEvtHdr::AgentEvent && e.body.rfind("90", 0) == 0))
            scan.push_back(e);
    ASSERT_EQ(scan.size(), 3u) << Describe(agent.Events());
    for (const auto &e : scan) {
        EXPECT_EQ(e.channel, "am");
        EXPECT_STREQ(e.hdr.vm_id, kVm);
        EXPECT_EQ(e.hdr.flags, 0u);
    }
    EXPECT_EQ(scan[0].body, "9001|1|0");
    EXPECT_EQ(kindOf(scan[1]), 2) << Describe(agent.Events());
    EXPECT_EQ(kindOf(scan[2]), 3) << Describe(agent.Events());
    const qtest::FakeAgent::Event &detection = scan[1];
    const qtest::FakeAgent::Event &end = scan[2];

    const std::string &am = detection.body;
    ASSERT_EQ(detection.hdr.code, ZqAmEvtHdr::AmEvent) << am;
    EXPECT_EQ(am.rfind("<AntiMalwareEvent ", 0), 0u) << am;
    EXPECT_EQ(Attr(am, "malwareName"), "Eicar_test_file") << am;
    EXPECT_EQ(Attr(am, "infectedFilePath"), sample + "/eicar.com") << am;
    EXPECT_EQ(Attr(am, "infectedFileBaseName"), "eicar.com") << am;
    EXPECT_EQ(Attr(am, "scanType"), "1") << am;        // a manual scan
    EXPECT_EQ(Attr(am, "scanAction1"), "1") << am;     // deny access, as the sample configuration says
    EXPECT_EQ(Attr(am, "infectedFileSize"), "68") << am;
    EXPECT_EQ(Attr(am, "quarantineFileId"), "<none>") << am;

    // "9002|1|total 1|total 3|total 2|scanned|detected": both files scanned, one detected.
    EXPECT_EQ(end.hdr.code, ZqAmEvtHdr::AgentEvent);
    EXPECT_TRUE(std::regex_match(end.body, std::regex("9002\\|1\\|[0-9]+\\|[0-9]+\\|[0-9]+\\|2\\|1"))) << end.body;
    // Access was denied, nothing more: the file is where it was.
    EXPECT_EQ(access((sample + "/eicar.com").c_str(), F_OK), 0);

    kill(d.pid(), SIGTERM);
    EXPECT_EQ(d.Wait(std::chrono::seconds(60)), 0) << d.Err();
}

// `make run` as a person runs it: tools/run lays out the build's installation root, starts the listener and
// the daemon and applies the sample configurations; the manual-scan line it prints, run as printed, makes
// the listener print the scan's start, the detection in the sample folder and the scan's end; Ctrl-C (SIGINT
// to the process group) stops everything with status 0.
TEST(EndToEnd, MakeRunShowsAManualScanOfTheSampleFolder)
{
    std::string missing;
    if (Road(&missing).empty())
        GTEST_SKIP() << missing;
    LayOut({});  // no daemon left running; tools/run lays the root out itself
    const std::string out = P().root + "/run.out";
    unlink(out.c_str());
    pid_t run = fork();
    ASSERT_GE(run, 0);
    if (run == 0) {
        setsid();
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        execl((std::string(QELO_SOURCE_DIR) + "/tools/run").c_str(), "run", QELO_BUILD_DIR, (char *)nullptr);
        _exit(127);
    }
    // Whatever of the run is left when the test gives up goes with its process group.
    struct Stop {
        pid_t pg;
        bool ended = false;
        ~Stop()
        {
            if (!ended) {
                kill(-pg, SIGKILL);
                WaitExit(pg, std::chrono::seconds(20));
            }
        }
    } stop{run};
    auto printed = [&](const std::string &needle) {
        return qtest::ReadFile(out).find(needle) != std::string::npos;
    };
    ASSERT_TRUE(qtest::WaitFor([&] { return printed("qelo: a manual scan of "); }, kStartUp)) << qtest::ReadFile(out);
    const std::string text = qtest::ReadFile(out);
    const std::string sample = P().root + "/sample";
    EXPECT_TRUE(printed("qelo: a manual scan of " + sample + " starts with:\n")) << text;
    std::smatch line;
    ASSERT_TRUE(std::regex_search(text, line, std::regex("\n  (\\S+/qelo_agent_cmd --dir \\S+ --vm 0000-0000-0000 4)\n")))
        << text;
    std::string answer;
    FILE *p = popen(line[1].str().c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[256];
    while (fgets(buf, sizeof buf, p) != nullptr)
        answer += buf;
    EXPECT_EQ(pclose(p), 0) << answer;
    EXPECT_EQ(answer, "seq=1 result=0 length=0\n");

    // The detection comes before the end line (see the test above).
    ASSERT_TRUE(qtest::WaitFor([&] { return printed(" vm=0000-0000-0000 9002|1|") && printed("<AntiMalwareEvent "); },
                               std::chrono::seconds(120)))
        << qtest::ReadFile(out);
    std::vector<std::string> events;
    std::istringstream all(qtest::ReadFile(out));
    std::string l;
    while (std::getline(all, l)) {
        size_t at = l.find("[am] code=");  // the daemon's own output may share the line
        if (at != std::string::npos)
            events.push_back(l.substr(at));
    }
    ASSERT_EQ(events.size(), 3u) << qtest::ReadFile(out);
    EXPECT_TRUE(std::regex_match(events[0], std::regex("\\[am\\] code=1 seq=[0-9]+ vm=0000-0000-0000 9001\\|1\\|0"))) << events[0];
    EXPECT_EQ(events[1].rfind("[am] code=2 seq=", 0), 0u) << events[1];
    EXPECT_NE(events[1].find(" vm=0000-0000-0000 <AntiMalwareEvent "), std::string::npos) << events[1];
    EXPECT_EQ(Attr(events[1], "malwareName"), "Eicar_test_file") << events[1];
    EXPECT_EQ(Attr(events[1], "infectedFilePath"), sample + "/eicar.com") << events[1];
    EXPECT_TRUE(std::regex_match(events[2], std::regex("\\[am\\] code=1 seq=[0-9]+ vm=0000-0000-0000 9002\\|1\\|[0-9]+\\|[0-9]+\\|[0-9]+\\|2\\|1")))
        << events[2];

    kill(-run, SIGINT);
    int status = WaitExit(run, std::chrono::seconds(60));
    stop.ended = status != -1;
    EXPECT_EQ(status, 0) << qtest::ReadFile(out);
    // The listener ended after the daemon and took its sockets along.
    EXPECT_TRUE(qtest::WaitFor([&] { return access((P().work + "../event_socket_am").c_str(), F_OK) != 0; },
                               std::chrono::seconds(20)));
}

namespace {

const char kOtherVm[] = "0000-0000-0001";

// A folder of n small clean files in subfolders of 500, long enough a walk to be stopped or pre-empted
// while it runs.
std::string BigTree(int n)
{
    const std::string tree = P().root + "/e2e-tree";
    std::filesystem::remove_all(tree);
    for (int i = 0; i < n; ++i) {
        std::string sub = tree + "/d" + std::to_string(i / 500);
        if (i % 500 == 0)
            qtest::MakeDirs(sub);
        qtest::WriteFile(sub + "/f" + std::to_string(i) + ".txt", "clean\n");
    }
    return tree;
}

// The agent's scan-state lines of a VM ("9001|..." and the like), in the order they came.
std::vector<std::string> Lines(const qtest::FakeAgent &agent, const std::string &vm)
{
    std::vector<std::string> out;
    for (const auto &e : agent.Events())
        if (e.hdr.code == ZqAmEvtHdr::AgentEvent && vm == e.hdr.vm_id && e.body.rfind("90", 0) == 0)
            out.push_back(e.body);
    return out;
}

bool Has(const std::vector<std::string> &lines, const std::string &prefix)
{
    for (const std::string &l : lines)
        if (l.rfind(prefix, 0) == 0)
            return true;
    return false;
}

// The daemon of the scan road with both VMs configured to scan a big tree.
class ScanStops : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string missing;
        std::vector<Module> mods = Road(&missing);
        if (mods.empty())
            GTEST_SKIP() << missing;
        LayOutRoad(mods, {kVm, kOtherVm});
        const std::string tree = BigTree(20000);
        agent = std::make_unique<qtest::FakeAgent>(P().work + "..");
        daemon = std::make_unique<Daemon>(std::vector<std::string>{"-n", "-v", "7"});
        Configure(tree, {kVm, kOtherVm});
        if (HasFatalFailure())
            return;
        agent->Clear();
    }
    void TearDown() override
    {
        if (!daemon)
            return;
        kill(daemon->pid(), SIGTERM);
        EXPECT_EQ(daemon->Wait(std::chrono::seconds(60)), 0) << daemon->Err();
    }
    // Request code for a VM, as the agent sends it; its exit status (0: answered 0).
    int Request(const std::string &vm, int code)
    {
        std::string out;
        return AgentCmd("--vm " + vm + " " + std::to_string(code), out);
    }
    bool WaitLine(const std::string &vm, const std::string &prefix)
    {
        return qtest::WaitFor([&] { return Has(Lines(*agent, vm), prefix); }, std::chrono::seconds(60));
    }
    // A scheduled scan of kVm started, then paused by a manual scan of kOtherVm.
    void PauseScheduledBehindManual()
    {
        ASSERT_EQ(Request(kVm, 3), 0) << Log();
        ASSERT_TRUE(WaitLine(kVm, "9001|")) << Describe(agent->Events());
        ASSERT_EQ(Request(kOtherVm, 4), 0) << Log();
        ASSERT_TRUE(WaitLine(kVm, "9004|")) << Describe(agent->Events());
        ASSERT_TRUE(WaitLine(kOtherVm, "9001|")) << Describe(agent->Events());
        // The paused walk reaches its pause once the files it handed on are done.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }

    std::unique_ptr<qtest::FakeAgent> agent;
    std::unique_ptr<Daemon> daemon;
};

}  // namespace

// A stop of the running scheduled scan (code 6), then at once a manual scan of another VM (code 4), which
// would pre-empt the scheduled one: the stop stands, the scheduled scan ends with its stop line and is never
// paused, resumed or run to its end.
TEST_F(ScanStops, AStopOfAScheduledScanIsKeptWhenAManualScanFollows)
{
    ASSERT_EQ(Request(kVm, 3), 0) << Log();
    ASSERT_TRUE(WaitLine(kVm, "9001|")) << Describe(agent->Events());
    ASSERT_EQ(Request(kVm, 6), 0) << Log();
    ASSERT_EQ(Request(kOtherVm, 4), 0) << Log();
    ASSERT_TRUE(WaitLine(kVm, "9006|")) << Describe(agent->Events());
    ASSERT_TRUE(WaitLine(kOtherVm, "9001|")) << Describe(agent->Events());
    std::vector<std::string> lines = Lines(*agent, kVm);
    EXPECT_FALSE(Has(lines, "9004|")) << Describe(agent->Events());
    EXPECT_FALSE(Has(lines, "9005|")) << Describe(agent->Events());
    EXPECT_FALSE(Has(lines, "9002|")) << Describe(agent->Events());
}

// A scheduled scan paused by a manual scan of another VM, then stopped: the stop wakes the paused walk,
// which ends with its stop line without waiting out its pause.
TEST_F(ScanStops, AStopOfAPausedScanWakesItsWalk)
{
    ASSERT_NO_FATAL_FAILURE(PauseScheduledBehindManual());
    ASSERT_EQ(Request(kVm, 6), 0) << Log();
    ASSERT_TRUE(WaitLine(kVm, "9006|")) << Describe(agent->Events());
    EXPECT_TRUE(LogHas("[RTSCAN](singal) ODS state = 0")) << Log();
    EXPECT_FALSE(LogHas("[RTSCAN]BUG!!! (no singal)"));
    EXPECT_FALSE(Has(Lines(*agent, kVm), "9005|")) << Describe(agent->Events());
}

// The daemon is stopped (SIGTERM) while a scheduled scan is paused behind a manual scan: the shutdown ends
// the paused scan at once, each scan ends with its stop line and the daemon exits with status 0, well within
// its exit watchdog.
TEST_F(ScanStops, ADaemonStoppedWhileAScanIsPausedExitsCleanly)
{
    ASSERT_NO_FATAL_FAILURE(PauseScheduledBehindManual());
    kill(daemon->pid(), SIGTERM);
    EXPECT_EQ(daemon->Wait(std::chrono::seconds(60)), 0) << daemon->Err();
    daemon.reset();
    EXPECT_FALSE(LogHas("[MainExit] << main_exit"));
    EXPECT_TRUE(Has(Lines(*agent, kVm), "9006|")) << Describe(agent->Events());
    EXPECT_TRUE(Has(Lines(*agent, kOtherVm), "9006|")) << Describe(agent->Events());
}
