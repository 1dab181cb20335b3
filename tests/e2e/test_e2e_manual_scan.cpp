// One request, end to end, in the built daemon: the real modules of the installed mapping, the sample
// global and VM configurations of daemon/install applied through the agent command tool, and the fake agent
// listening on the event sockets. A manual scan (request code 4) of the VM whose configuration lists a
// folder holding the EICAR test file and a clean file brings the agent "9001|1|0", one AntiMalwareEvent
// for the EICAR file, then the "9002|1|..." line of the scan's normal end.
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
#include <vector>

#include <gtest/gtest.h>

#include "cmd_handler_ipc.h"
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

// Runs the agent command tool; its standard output and exit status.
int AgentCmd(const std::string &args, std::string &out)
{
    std::string cmd = std::string(QELO_AGENT_CMD) + " --dir '" + P().work + "' " + args + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return -1;
    out.clear();
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    int st = pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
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

TEST(EndToEnd, ManualScanOfAFolderWithTheEicarFileReachesTheAgent)
{
    const std::vector<std::string> wanted = {
        "libqelo_eventdispatcher.so", "libqelo_cmdhandler.so", "libqelo_metainv.so",  "libqelo_scanctrl.so",
        "libqelo_fullscan.so",        "libqelo_zqa_rtscan.so", "libqelo_amscan.so"};
    std::vector<Module> mods = Installed(wanted);
    if (mods.size() != wanted.size()) {
        std::string listed;
        for (const Module &m : mods)
            listed += " " + m.library;
        GTEST_SKIP() << "the installed mapping does not list every module of the scan's road yet; listed:" << listed;
    }
    LayOut(mods);
    const std::string work = P().work;
    // The engine's pattern files (the built-in test signature is in every set), the engine's folders and the
    // host's quarantine.
    qtest::WriteFile(work + "zkr$wmn.001", "version 1234567\n");
    qtest::WriteFile(work + "hxcpr.001", "version 1234567\n");
    for (const char *d : {"molte/tmp", "molte/hospital", "molte/extract", "molte/log", "../guests/0000-0000-0000/quarantined"})
        qtest::MakeDirs(work + d);
    // The folder that the VM configuration's manual scan lists.
    const std::string sample = P().root + "/e2e-sample";
    std::filesystem::remove_all(sample);
    qtest::MakeDirs(sample);
    char eicar[69];
    pirk_test_eicar(eicar);
    qtest::WriteFile(sample + "/eicar.com", eicar);
    qtest::WriteFile(sample + "/clean.txt", "a clean file\n");
    std::string vmConfig = Source("daemon/install/sample_vm_config.xml");
    vmConfig = std::regex_replace(vmConfig, std::regex("@SAMPLE_DIR@"), sample);
    qtest::WriteFile(work + "vm_config.xml", vmConfig);

    qtest::FakeAgent agent(work + "..");
    Daemon d({"-n", "-v", "7"});
    ASSERT_TRUE(WaitLog("Change QELO state ready done", kStartUp)) << Log();
    std::string out;
    ASSERT_TRUE(qtest::WaitFor([&] { return AgentCmd("10", out) != 2; }, kStartUp)) << out;

    ASSERT_EQ(AgentCmd("--global --body-file '" + std::string(QELO_SOURCE_DIR) +
                       "/daemon/install/sample_global_config.xml' 1", out), 0) << out << Log();
    ASSERT_EQ(AgentCmd(std::string("--vm ") + kVm + " --body-file '" + work + "vm_config.xml' 2", out), 0) << out << Log();
    // Scan control holds the VM's configuration once it logged the VM's combined settings.
    ASSERT_TRUE(WaitLog("[SCAN] final_process_chain_info_size_threshold_kb", kStartUp)) << Log();
    agent.Clear();

    ASSERT_EQ(AgentCmd(std::string("--vm ") + kVm + " 4", out), 0) << out << Log();
    auto ended = [&] {
        for (const auto &e : agent.Events())
            if (e.hdr.code == ZqAmEvtHdr::AgentEvent && e.body.rfind("9002|", 0) == 0)
                return true;
        return false;
    };
    ASSERT_TRUE(qtest::WaitFor(ended, std::chrono::seconds(120))) << Describe(agent.Events()) << Log();

    // What the agent got for the scan, in order: started, the detection, finished. Text lines of other kinds
    // (none expected) would not disturb the order checked here.
    std::vector<qtest::FakeAgent::Event> scan;
    for (const auto &e : agent.Events())
        if (e.hdr.code == ZqAmEvtHdr::AmEvent || (e.hdr.code == ZqAmEvtHdr::AgentEvent && e.body.rfind("90", 0) == 0))
            scan.push_back(e);
    ASSERT_EQ(scan.size(), 3u) << Describe(agent.Events());
    for (const auto &e : scan) {
        EXPECT_EQ(e.channel, "am");
        EXPECT_STREQ(e.hdr.vm_id, kVm);
        EXPECT_EQ(e.hdr.flags, 0u);
    }
    EXPECT_EQ(scan[0].hdr.code, ZqAmEvtHdr::AgentEvent);
    EXPECT_EQ(scan[0].body, "9001|1|0");

    const std::string &am = scan[1].body;
    ASSERT_EQ(scan[1].hdr.code, ZqAmEvtHdr::AmEvent) << am;
    EXPECT_EQ(am.rfind("<AntiMalwareEvent ", 0), 0u) << am;
    EXPECT_EQ(Attr(am, "malwareName"), "Eicar_test_file") << am;
    EXPECT_EQ(Attr(am, "infectedFilePath"), sample + "/eicar.com") << am;
    EXPECT_EQ(Attr(am, "infectedFileBaseName"), "eicar.com") << am;
    EXPECT_EQ(Attr(am, "scanType"), "1") << am;        // a manual scan
    EXPECT_EQ(Attr(am, "scanAction1"), "1") << am;     // deny access, as the sample configuration says
    EXPECT_EQ(Attr(am, "infectedFileSize"), "68") << am;
    EXPECT_EQ(Attr(am, "quarantineFileId"), "<none>") << am;

    // "9002|1|total 1|total 3|total 2|scanned|detected": both files scanned, one detected.
    EXPECT_EQ(scan[2].hdr.code, ZqAmEvtHdr::AgentEvent);
    EXPECT_TRUE(std::regex_match(scan[2].body, std::regex("9002\\|1\\|[0-9]+\\|[0-9]+\\|[0-9]+\\|2\\|1"))) << scan[2].body;
    // Access was denied, nothing more: the file is where it was.
    EXPECT_EQ(access((sample + "/eicar.com").c_str(), F_OK), 0);

    kill(d.pid(), SIGTERM);
    EXPECT_EQ(d.Wait(std::chrono::seconds(60)), 0) << d.Err();
}
