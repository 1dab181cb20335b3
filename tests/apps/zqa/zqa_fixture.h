// The fixture of the tests that run the built zq_agent: a temporary layout with the program linked in,
// a working folder "<T>/w", and helpers for daemons (this process is made the reaper of their monitors).
#ifndef ZQA_FIXTURE_H
#define ZQA_FIXTURE_H

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "zqa_test_util.h"

namespace zqatest {

class AgentFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (InstallRoot().empty()) GTEST_SKIP() << "the build has no installation root";
        BecomeSubreaper();
        exe_ = t_ / ExeRelativePath();
        LinkAgent(exe_);
        qtest::MakeDirs(t_ / "w");
    }
    void TearDown() override { ReapStray(); }
    virtual std::string ExeRelativePath() const { return "opt/zq_agent/zq_agent"; }

    // A Lua module without init, main or shutdown for the application name, beside the program.
    void EmptyModule(const std::string &name)
    {
        qtest::WriteFile(exe_.substr(0, exe_.rfind('/')) + "/" + name + ".lua", "return {}\n");
    }

    std::string Log(const std::string &name) { return qtest::ReadFile(t_ / ("w/" + name + ".log")); }

    // Starts a daemon and returns the monitor's pid (read from its pid file), once the first process ended.
    pid_t StartDaemon(const std::vector<std::string> &args, const std::vector<std::string> &env = {})
    {
        std::vector<std::string> all{"-b", "-w", t_ / "w"};
        all.insert(all.end(), args.begin(), args.end());
        std::string out, err;
        int rc = zqatest::Run(exe_, all, t_.path(), &out, &err, env);
        EXPECT_EQ(rc, 0) << err;
        return 0;
    }

    // Removes a stale pid file, starts a daemon and returns its monitor's pid (0 when none appeared).
    pid_t StartMonitor(const std::string &pidFile, const std::vector<std::string> &args = {},
                       const std::vector<std::string> &env = {})
    {
        unlink(pidFile.c_str());
        StartDaemon(args, env);
        return WaitPid(pidFile);
    }

    static pid_t WaitPid(const std::string &pidFile, pid_t notThis = 0)
    {
        pid_t pid = 0;
        qtest::WaitFor(
            [&] {
                std::string text = qtest::ReadFile(pidFile);
                pid = static_cast<pid_t>(std::atol(text.c_str()));
                return pid > 0 && pid != notThis && !text.empty() && text.back() == '\n';
            },
            std::chrono::seconds(30));
        return pid;
    }

    // A live child of the monitor other than those in seen.
    static pid_t NewChild(pid_t monitor, const std::set<pid_t> &seen)
    {
        pid_t found = 0;
        qtest::WaitFor(
            [&] {
                for (pid_t c : ChildrenOf(monitor))
                    if (!seen.count(c)) {
                        found = c;
                        return true;
                    }
                return false;
            },
            std::chrono::seconds(30));
        // The monitor installs its SIGTERM handler right after starting a child; tests signal it after.
        qtest::WaitFor([&] { return CatchesSignal(monitor, SIGTERM); }, std::chrono::seconds(30));
        return found;
    }

    // Waits for the monitor (our child once its parent ended, as we are the reaper) and returns its exit code.
    static int WaitMonitor(pid_t monitor)
    {
        int status = Wait(monitor, std::chrono::seconds(60));
        if (status == -1) {
            kill(monitor, SIGKILL);
            return -1000;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    qtest::TempDir t_;
    std::string exe_;
};

}  // namespace zqatest

#endif
