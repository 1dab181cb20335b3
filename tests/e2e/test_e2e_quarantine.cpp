// Quarantine and restore end to end, in the built daemon with the real modules of the installed mapping: a
// manual scan of the host whose configuration quarantines what it finds moves the EICAR test file into the
// host's quarantine, and the agent's restore request (code 17 on the command socket) puts it back, owned
// as it was, only into a folder reached without following a link.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd_handler_ipc.h"
#include "cmd_tool_runner.h"
#include "daemon_harness.h"
#include "fake_agent.h"
#include "pirk_test.h"
#include "test_support.h"

using namespace dtest;

// The manual scan's modules as the installed mapping lists them (test_e2e_manual_scan.cpp).
std::vector<Module> Road(std::string *missing);

namespace {

const char kVm[] = "0000-0000-0000";
const std::chrono::seconds kStartUp(60);

int AgentCmd(const std::string &args, std::string &out)
{
    return ctest::RunTool("--dir '" + P().work + "' " + args, out);
}

// The value of an attribute of the agent's event text, "<none>" when it has none.
std::string EventAttr(const std::string &xml, const std::string &name)
{
    std::smatch m;
    if (!std::regex_search(xml, m, std::regex(" " + name + "=\"([^\"]*)\"")))
        return "<none>";
    return m[1];
}

}  // namespace

TEST(EndToEnd, QuarantinedFileIsRestoredOnlyThroughAFolderPathWithoutLinks)
{
    std::string missing;
    std::vector<Module> mods = Road(&missing);
    if (mods.empty())
        GTEST_SKIP() << missing;
    LayOut(mods);
    const std::string work = P().work;
    const std::string folder = work + "../guests/0000-0000-0000/quarantined/";
    qtest::WriteFile(work + "zkr$wmn.001", "version 1234567\n");
    qtest::WriteFile(work + "hxcpr.001", "version 1234567\n");
    for (const char *d : {"molte/tmp", "molte/hospital", "molte/extract", "molte/log"})
        qtest::MakeDirs(work + d);
    qtest::MakeDirs(folder);

    // The scanned folder holds the file one level down, owned by a user, with a set-user id.
    const std::string sample = P().root + "/e2e-quarantine";
    std::filesystem::remove_all(sample);
    const std::string sub = sample + "/sub", path = sub + "/eicar.com";
    qtest::MakeDirs(sub);
    char eicar[69];
    pirk_test_eicar(eicar);
    qtest::WriteFile(path, eicar);
    ASSERT_EQ(chown(path.c_str(), 2345, 3456), 0);
    ASSERT_EQ(chmod(path.c_str(), 04750), 0);
    // The sample configuration with every action "quarantine" (the agent's 3).
    std::string vmConfig = qtest::ReadFile(std::string(QELO_SOURCE_DIR) + "/daemon/install/sample_vm_config.xml");
    vmConfig = std::regex_replace(vmConfig, std::regex("@SAMPLE_DIR@"), sample);
    vmConfig = std::regex_replace(vmConfig, std::regex("(scanCustomAction[A-Za-z0-9]*)=\"5\""), "$1=\"3\"");
    qtest::WriteFile(work + "vm_config.xml", vmConfig);

    qtest::FakeAgent agent(work + "..");
    Daemon d({"-n", "-v", "7"});
    ASSERT_TRUE(WaitLog("Change QELO state ready done", kStartUp)) << Log();
    std::string out;
    ASSERT_TRUE(qtest::WaitFor([&] { return AgentCmd("10", out) != 2; }, kStartUp)) << out;
    ASSERT_EQ(AgentCmd("--global --body-file '" + std::string(QELO_SOURCE_DIR) +
                           "/daemon/install/sample_global_config.xml' 1",
                       out),
              0)
        << out << Log();
    ASSERT_EQ(AgentCmd(std::string("--vm ") + kVm + " --body-file '" + work + "vm_config.xml' 2", out), 0)
        << out << Log();
    ASSERT_TRUE(WaitLog("[SCAN] final_process_chain_info_size_threshold_kb", kStartUp)) << Log();
    agent.Clear();

    ASSERT_EQ(AgentCmd(std::string("--vm ") + kVm + " 4", out), 0) << out << Log();
    std::string am;
    auto detected = [&] {
        for (const auto &e : agent.Events())
            if (e.hdr.code == ZqAmEvtHdr::AmEvent)
                am = e.body;
        return !am.empty();
    };
    ASSERT_TRUE(qtest::WaitFor(detected, std::chrono::seconds(120))) << Log();
    EXPECT_EQ(EventAttr(am, "infectedFilePath"), path) << am;
    EXPECT_EQ(EventAttr(am, "infectedFileBaseName"), "eicar.com") << am;
    const std::string id = EventAttr(am, "quarantineFileId");
    ASSERT_EQ(id.size(), 6u) << am << Log();
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "the file is gone";
    struct stat st;
    ASSERT_EQ(stat((folder + id + ".qtn").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 2345u);
    EXPECT_EQ(st.st_gid, 3456u);
    EXPECT_EQ(qtest::ReadFile(folder + id + ".inf"), path + std::string(1, '\0'));

    // The file's folder is now a link to another one: the restore is refused and changes nothing.
    const std::string elsewhere = sample + "/elsewhere";
    qtest::MakeDirs(elsewhere);
    ASSERT_EQ(rename(sub.c_str(), (sub + ".moved").c_str()), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), sub.c_str()), 0);
    EXPECT_EQ(AgentCmd(std::string("--vm ") + kVm + " --body " + id + " 17", out), 1) << out;
    EXPECT_NE(out.find("result=-1 "), std::string::npos) << out;
    EXPECT_NE(access((elsewhere + "/eicar.com").c_str(), F_OK), 0) << "nothing written through the link";
    EXPECT_EQ(access((folder + id + ".qtn").c_str(), F_OK), 0) << "the item stays";
    EXPECT_TRUE(LogHas("ERROR restore target [" + path + "]")) << Log();

    // Without the link the file goes home with its owner, and without the set-user id.
    ASSERT_EQ(unlink(sub.c_str()), 0);
    ASSERT_EQ(rename((sub + ".moved").c_str(), sub.c_str()), 0);
    EXPECT_EQ(AgentCmd(std::string("--vm ") + kVm + " --body " + id + " 17", out), 0) << out << Log();
    EXPECT_EQ(qtest::ReadFile(path), std::string(eicar));
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 2345u);
    EXPECT_EQ(st.st_gid, 3456u);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_NE(access((folder + id + ".qtn").c_str(), F_OK), 0);

    kill(d.pid(), SIGTERM);
    EXPECT_EQ(d.Wait(std::chrono::seconds(60)), 0) << d.Err();
}
