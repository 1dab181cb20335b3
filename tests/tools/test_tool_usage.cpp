// Every program and script of tools/ as a person first meets it: -h and --help print the usage on standard
// output with status 0 (also after other arguments), and an option the tool does not know prints the usage
// on standard error with status 2, before the tool does anything else.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

struct Outcome {
    int status = -1;
    std::string out, err;
};

// Runs program with args in a scratch folder (its working directory); standard input is empty.
Outcome RunIn(const qtest::TempDir &scratch, const std::string &program, const std::vector<std::string> &args)
{
    const std::string out = scratch / "out", err = scratch / "err";
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || o < 0 || e < 0 || chdir(scratch.path().c_str()) != 0)
            _exit(126);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        std::vector<char *> argv = {const_cast<char *>(program.c_str())};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    Outcome r;
    int st = 0;
    if (pid > 0 && waitpid(pid, &st, 0) == pid)
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = qtest::ReadFile(out);
    r.err = qtest::ReadFile(err);
    return r;
}

struct Tool {
    const char *name;
    std::string path;
    std::vector<std::string> before;  // arguments a person may have typed before asking for help
};

std::vector<Tool> Tools()
{
    const std::string src = std::string(QELO_SOURCE_DIR) + "/tools/";
    return {
        {"run", src + "run", {QELO_BUILD_DIR}},
        {"install-root", src + "install-root", {QELO_BUILD_DIR}},
        {"install-deps", src + "install-deps", {}},
        {"qelo_agent_cmd", QELO_AGENT_CMD, {"--dir", ".", "--vm", "0000-0000-0000", "4"}},
        {"qelo_event_listen", QELO_EVENT_LISTEN, {"--dir", ".", "--count", "1"}},
        {"qelo_bus_demo", QELO_BUS_DEMO, {}},
        {"qelo_content", QELO_CONTENT, {"--root", ".", "genkey"}},
        {"zqc-encipher", QELO_ZQC_ENCIPHER, {"in.xml", "out.enc"}},
    };
}

}  // namespace

TEST(ToolUsage, HelpPrintsTheUsageAndSucceeds)
{
    for (const Tool &t : Tools()) {
        for (bool afterOthers : {false, true}) {
            for (const char *flag : {"-h", "--help"}) {
                SCOPED_TRACE(std::string(t.name) + " " + flag + (afterOthers ? " after other arguments" : ""));
                qtest::TempDir scratch;
                std::vector<std::string> args = afterOthers ? t.before : std::vector<std::string>{};
                args.push_back(flag);
                Outcome r = RunIn(scratch, t.path, args);
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(r.out.rfind("usage: ", 0), 0u) << r.out;
                EXPECT_NE(r.out.find(t.name), std::string::npos) << r.out;
                EXPECT_EQ(r.err, "");
                // Asking for help does nothing else: no key or output file appears.
                EXPECT_EQ(access((scratch / "opt").c_str(), F_OK), -1);
                EXPECT_EQ(access((scratch / "out.enc").c_str(), F_OK), -1);
            }
        }
    }
}

TEST(ToolUsage, AnUnknownOptionPrintsTheUsageOnStandardErrorWithStatusTwo)
{
    for (const Tool &t : Tools()) {
        for (const char *flag : {"--no-such-option", "-Z"}) {
            SCOPED_TRACE(std::string(t.name) + " " + flag);
            qtest::TempDir scratch;
            Outcome r = RunIn(scratch, t.path, {flag});
            EXPECT_EQ(r.status, 2) << r.out << r.err;
            EXPECT_EQ(r.out, "");
            EXPECT_NE(r.err.find(flag), std::string::npos) << r.err;  // says what it did not understand
            EXPECT_NE(r.err.find("usage: "), std::string::npos) << r.err;
        }
    }
}
