// A person's first run, through tools/run as `make run` starts it: what the console shows, cloud reputation
// switched on in the sample global configuration, and a folder of one's own scanned with the VM
// configuration's scan folder. The console is the run's standard output and error together, as a terminal
// shows them.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd_tool_runner.h"
#include "daemon_harness.h"
#include "test_support.h"

using namespace dtest;

namespace {

const char kVm[] = "0000-0000-0000";
const std::chrono::seconds kStartUp(60);
const std::chrono::seconds kScan(120);

// tools/run in a session of its own, as a terminal runs it; Ctrl-C is SIGINT to its process group.
class PersonRun {
public:
    explicit PersonRun(const std::vector<std::string> &daemonOptions = {})
        : console_(P().root + "/console.out")
    {
        unlink(console_.c_str());
        pid_ = fork();
        if (pid_ == 0) {
            setsid();
            int fd = open(console_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            const std::string run = std::string(QELO_SOURCE_DIR) + "/tools/run";
            std::vector<char *> argv = {const_cast<char *>(run.c_str()), const_cast<char *>(QELO_BUILD_DIR)};
            for (const std::string &o : daemonOptions)
                argv.push_back(const_cast<char *>(o.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    ~PersonRun()
    {
        if (!ended_ && pid_ > 0) {
            kill(-pid_, SIGKILL);
            WaitExit(pid_, std::chrono::seconds(20));
        }
    }
    bool Started() const { return pid_ > 0; }
    std::string Console() const { return qtest::ReadFile(console_); }
    // Waits until the console holds a line matching re, after the first skip bytes.
    bool WaitLine(const std::string &re, std::chrono::milliseconds deadline, size_t skip = 0) const
    {
        std::regex line("(^|\n)" + re + "\n");
        return qtest::WaitFor(
            [&] {
                std::string c = Console();
                return c.size() > skip && std::regex_search(c.begin() + (long)skip, c.end(), line);
            },
            deadline);
    }
    // Ctrl-C: the exit status of the run, -1 when it has not ended at the deadline.
    int Stop()
    {
        kill(-pid_, SIGINT);
        int status = WaitExit(pid_, std::chrono::seconds(60));
        ended_ = status != -1;
        return status;
    }

private:
    std::string console_;
    pid_t pid_ = -1;
    bool ended_ = false;
};

// The agent command tool on the daemon's working directory, as the README types it: exit status and output.
int Agent(const std::string &args, std::string &out)
{
    return ctest::RunTool("--dir '" + P().work + "' " + args, out);
}

std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l))
        lines.push_back(l);
    return lines;
}

size_t Count(const std::string &text, const std::regex &re)
{
    size_t n = 0;
    for (const std::string &l : Lines(text))
        n += std::regex_match(l, re) ? 1 : 0;
    return n;
}

const std::string kReady = "qelo: a manual scan of [^\n]* starts with:";
const std::string kScanEnd = "\\[am\\] code=1 seq=[0-9]+ vm=0000-0000-0000 9002\\|1\\|[0-9|]+";

}  // namespace

// The console holds only what tools/run, the listener and the command tool print, with one line naming
// the daemon's log; the daemon's foreground output is kept beside the log. With the sample configurations
// a scan of the sample folder logs no warning about a missing setting, and the engine finds every pattern
// family it reads.
TEST(FirstRun, TheConsoleShowsOnlyTheToolsAndTheDaemonOutputIsKeptBesideItsLog)
{
    LayOut({});  // no daemon left running; tools/run lays the root out itself
    PersonRun run;
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(run.WaitLine(kReady, kStartUp)) << run.Console();
    std::string out;
    ASSERT_EQ(Agent(std::string("--vm ") + kVm + " 4", out), 0) << out;
    ASSERT_TRUE(run.WaitLine(kScanEnd, kScan)) << run.Console();
    ASSERT_TRUE(qtest::WaitFor([&] { return run.Console().find("<AntiMalwareEvent ") != std::string::npos; }, kScan))
        << run.Console();
    EXPECT_EQ(run.Stop(), 0) << run.Console();

    const std::string console = run.Console();
    const std::regex allowed[] = {
        std::regex("qelo: .*"),                                              // tools/run
        std::regex("  \\S+/qelo_agent_cmd --dir \\S+ --vm 0000-0000-0000 4"),  // the line it shows
        std::regex("qelo_event_listen: listening on .*"),                    // the listener
        std::regex("\\[(am|ac)\\] code=-?[0-9]+ seq=-?[0-9]+ vm=\\S+( .*)?"),   // its events
    };
    std::string strangers;
    for (const std::string &l : Lines(console)) {
        bool ok = false;
        for (const std::regex &re : allowed)
            ok = ok || std::regex_match(l, re);
        if (!ok)
            strangers += l + "\n";
    }
    EXPECT_EQ(strangers, "") << "lines of neither tools/run, the listener nor the command tool";
    // One line names the log; the daemon's foreground output is in a file beside it.
    std::smatch named;
    ASSERT_EQ(Count(console, std::regex("qelo: .* log \\S+/zq_am\\.log\\b.*")), 1u) << console;
    ASSERT_TRUE(std::regex_search(console, named, std::regex("(?:^|\n)qelo: .* log (\\S+/zq_am\\.log)\\b"))) << console;
    const std::filesystem::path log = named[1].str();
    EXPECT_TRUE(std::filesystem::equivalent(log, P().log)) << log;
    const std::string daemonOut = qtest::ReadFile((log.parent_path() / "zq_am.out").string());
    EXPECT_NE(daemonOut.find("Change QELO state ready done"), std::string::npos) << daemonOut;
    EXPECT_NE(console.find((log.parent_path() / "zq_am.out").string()), std::string::npos) << console;
    // A sanitizer's report would land in that file, out of sight.
    EXPECT_EQ(daemonOut.find("Sanitizer"), std::string::npos) << daemonOut;
    EXPECT_EQ(daemonOut.find("runtime error"), std::string::npos) << daemonOut;

    const std::string text = Log();
    for (const char *warning : {"[HashValues] Invalid am config", "out of valid range", "MOLTE pattern not found",
                                " not found.", "Parse engines.xml failed"}) {
        EXPECT_EQ(text.find(warning), std::string::npos) << warning << "\n" << text;
    }
}

// Cloud reputation switched on as the README says: the sample global configuration with nimboScanEnabled
// "1" and a server, applied with request code 1. The listener shows the server connected, the engine reads
// the cloud mode's pattern family without an error, and a scan of the sample folder still detects.
TEST(FirstRun, CloudReputationSwitchedOnConnectsAndTheScanStillDetects)
{
    LayOut({});  // no daemon left running; tools/run lays the root out itself
    std::string global = qtest::ReadFile(std::string(QELO_SOURCE_DIR) + "/daemon/install/sample_global_config.xml");
    const std::string off = "nimboScanEnabled=\"0\" nimboScanServers=\"\"";
    const size_t at = global.find(off);
    ASSERT_NE(at, std::string::npos) << "the sample no longer switches cloud reputation off as the README says";
    global.replace(at, off.size(), "nimboScanEnabled=\"1\" nimboScanServers=\"https://127.0.0.1:5275\"");
    const std::string cloud = P().root + "/cloud_global_config.xml";
    qtest::WriteFile(cloud, global);

    PersonRun run({"-v", "7"});
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(run.WaitLine(kReady, kStartUp)) << run.Console();
    std::string out;
    ASSERT_EQ(Agent("--global --body-file '" + cloud + "' 1", out), 0) << out;
    ASSERT_TRUE(run.WaitLine("\\[am\\] code=1 seq=[0-9]+ vm=global 9013\\|https://127\\.0\\.0\\.1:5275\\|NimboScan Server Connected",
                             kStartUp))
        << run.Console();
    // The engine of the cloud mode read its main family.
    ASSERT_TRUE(WaitLog("MOLTE pattern sorel$oth. 001 found.", kStartUp)) << Log();

    const size_t before = run.Console().size();
    ASSERT_EQ(Agent(std::string("--vm ") + kVm + " 4", out), 0) << out;
    ASSERT_TRUE(run.WaitLine("\\[am\\] code=1 seq=[0-9]+ vm=0000-0000-0000 9002\\|1\\|[0-9]+\\|[0-9]+\\|[0-9]+\\|2\\|1", kScan, before))
        << run.Console();
    ASSERT_TRUE(qtest::WaitFor([&] { return run.Console().find("malwareName=\"Eicar_test_file\"", before) != std::string::npos; },
                               kScan))
        << run.Console();
    EXPECT_EQ(run.Stop(), 0) << run.Console();

    const std::string text = Log();
    for (const char *error : {"MOLTE pattern not found", " not found.", "KxReadVirusPattern() failed", "am_engine_manager_new() failed"})
        EXPECT_EQ(text.find(error), std::string::npos) << error << "\n" << text;
}

// A folder of one's own, as the README shows: the sample VM configuration with the folder as its scan
// folder, applied with request code 2, then a manual scan with code 4. The listener prints the scan's start
// and its end with every file scanned and nothing detected.
TEST(FirstRun, AFolderOfOnesOwnIsScannedWithTheVmConfigurationsScanFolder)
{
    LayOut({});  // no daemon left running; tools/run lays the root out itself
    const std::string own = P().root + "/my-folder";
    std::filesystem::remove_all(own);
    qtest::MakeDirs(own + "/sub");
    qtest::WriteFile(own + "/notes.txt", "nothing to see\n");
    qtest::WriteFile(own + "/data.csv", "a,b\n1,2\n");
    qtest::WriteFile(own + "/sub/readme.md", "# clean\n");
    std::string vm = qtest::ReadFile(std::string(QELO_SOURCE_DIR) + "/daemon/install/sample_vm_config.xml");
    vm = std::regex_replace(vm, std::regex("@SAMPLE_DIR@"), own);
    const std::string vmConfig = P().root + "/my_vm_config.xml";
    qtest::WriteFile(vmConfig, vm);

    PersonRun run;
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(run.WaitLine(kReady, kStartUp)) << run.Console();
    const size_t before = run.Console().size();
    std::string out;
    ASSERT_EQ(Agent(std::string("--vm ") + kVm + " --body-file '" + vmConfig + "' 2", out), 0) << out;
    ASSERT_EQ(Agent(std::string("--vm ") + kVm + " 4", out), 0) << out;
    ASSERT_TRUE(run.WaitLine(kScanEnd, kScan, before)) << run.Console();
    EXPECT_EQ(run.Stop(), 0) << run.Console();

    const std::string scan = run.Console().substr(before);
    EXPECT_EQ(Count(scan, std::regex("\\[am\\] code=1 seq=[0-9]+ vm=0000-0000-0000 9001\\|1\\|0")), 1u) << scan;
    EXPECT_EQ(Count(scan, std::regex("\\[am\\] code=1 seq=[0-9]+ vm=0000-0000-0000 9002\\|1\\|[0-9]+\\|[0-9]+\\|[0-9]+\\|3\\|0")), 1u)
        << scan;
    EXPECT_EQ(scan.find("<AntiMalwareEvent "), std::string::npos) << scan;
}

// A daemon that ends by itself (here on an option it does not know, which it answers with its usage) is not
// silent on the console: tools/run says how it ended and shows the last lines of its output.
TEST(FirstRun, ADaemonThatEndsByItselfShowsItsLastLinesOnTheConsole)
{
    LayOut({});
    PersonRun run({"-Z"});
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(run.WaitLine("qelo: the daemon ended with status [0-9]+", kStartUp)) << run.Console();
    ASSERT_TRUE(run.WaitLine("qelo: the last lines of \\S+/zq_am\\.out:", kStartUp)) << run.Console();
    EXPECT_TRUE(run.WaitLine("Usage : qelo .*", kStartUp)) << run.Console();
}
