// Helpers of the agent host's tests: a layout with the built program linked in, real processes, and the
// application's objects run in a forked child.
#ifndef ZQA_TEST_UTIL_H
#define ZQA_TEST_UTIL_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zqatest {

// The build's installation root ("" when the build has none: the tests that need it skip).
std::string InstallRoot();
// "<root>/var/run/<name>.pid", with the folder made.
std::string PidFilePath(const std::string &name);

// Links the built zq_agent as path (folders made).
void LinkAgent(const std::string &path);

struct Proc {
    pid_t pid = -1;
    std::string out;  // file holding standard output
    std::string err;  // file holding standard error
};
// Starts program with args (argv[0] = program) and extra environment entries "K=V".
Proc Start(const std::string &program, const std::vector<std::string> &args, const std::string &dir,
           const std::vector<std::string> &env = {});
// Waits for a child of this process; its wait status, or -1 on time-out.
int Wait(pid_t pid, std::chrono::milliseconds deadline = std::chrono::seconds(60));
// Start + Wait; returns the exit code (or 128 + signal), and fills stdout and stderr.
int Run(const std::string &program, const std::vector<std::string> &args, const std::string &dir,
        std::string *out = nullptr, std::string *err = nullptr, const std::vector<std::string> &env = {});

// Live (not zombie) children of pid.
std::vector<pid_t> ChildrenOf(pid_t pid);
bool Alive(pid_t pid);  // exists and is not a zombie
// The process has a handler installed for sig.
bool CatchesSignal(pid_t pid, int sig);
// Makes this process the reaper of orphaned descendants (a daemon's monitor comes back to us), once.
void BecomeSubreaper();
// Reaps every ended child that nobody waits for.
void ReapStray();

// Runs body in a forked child and returns what it wrote to its result text, with the child's stderr.
struct ChildOutcome {
    int status = -1;
    std::string result;
    std::string err;
};
ChildOutcome InChild(const std::string &dir, const std::function<std::string()> &body);

// Runs the application's start-up (framework init, OnInit) on argv in a forked child and reports the
// settings tree ("key=value" per key, integers as "key=#value", booleans as "key=?value"), the members
// and OnInit's result.
struct StartUp {
    bool ok = false;
    std::map<std::string, std::string> keys;
    std::string err;
    std::string logFile;
};
// after runs in the child once OnInit returned true.
StartUp RunStartUp(const std::string &dir, const std::vector<std::string> &argv,
                   const std::vector<std::string> &env = {}, const std::function<void()> &after = nullptr);

int CountOf(const std::string &text, const std::string &needle);

// One entry of a ZIP archive made by MakeZip. mode: Unix type and permissions (0100644 for a file,
// 0120777 for a symbolic link whose target is content); 0 writes no Unix attributes. declared, when
// not negative, is the uncompressed size the entry claims whatever content holds, with the checksum of
// the first declared bytes of content (the content itself is stored deflated in full).
struct ZipEntry {
    std::string name;
    std::string content;
    unsigned mode = 0100644;
    int64_t declared = -1;
};
void MakeZip(const std::string &path, const std::vector<ZipEntry> &entries);

}  // namespace zqatest

#endif
