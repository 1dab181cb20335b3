// Drives the built daemon in real processes. The daemon has no root option: it runs on its build's
// installation root, which these tests share (one test program at a time, a CTest resource lock) and lay out
// afresh for every test. The test process is a child subreaper, so the detached monitor and its workers
// are reaped here and their exit statuses can be read.
#ifndef QELO_TEST_DAEMON_HARNESS_H
#define QELO_TEST_DAEMON_HARNESS_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace dtest {

struct Paths {
    std::string root;  // the build's installation root
    std::string bin;   // BinDir, ends with "/"
    std::string lib;   // LibDir, ends with "/"
    std::string work;  // WorkDir, ends with "/"
    std::string daemon;  // bin + "zq_am"
    std::string log;     // work + "zq_am.log"
    std::string pidfile;
    std::string shm;     // the state file
};
const Paths &P();

struct Module {
    std::string library;  // file name in LibDir, e.g. "libprobe_132000.so"
    std::string id;       // as the mapping writes it
    std::string args;
    std::string feature = "CORE";
};

// A probe module with a call log "calls.log" in the work folder, plus extra arguments.
Module Probe(const std::string &id, const std::string &extra = "");

// The real event dispatcher as module 0x119000.
Module Dispatcher();

// A module (id 0x600000) that registers with the dispatcher in its start ("ID/PRIORITY/MODE/FLAG" items in
// hexadecimal/decimal, joined by '+') and writes each delivery and its lifecycle calls into "calls.log".
// The dispatcher hands every event over synchronously: mode 0 takes only synchronous publications, mode 1
// only asynchronous ones, so a delivery also tells how the event was published.
Module Listener(const std::string &reg);
// The start of the call log line of the listener's delivery of event id ev ("119016").
std::string ListenerGot(const std::string &ev);

// Wipes the root and lays it out: daemon, scripts (test copies that record what they were given), OpenSSL
// configurations, probe libraries, a fresh cipher key, the enciphered mapping of modules, and the ini
// file holding mainLine as its "main" line when not empty. No mapping file is written when mods is empty.
void LayOut(const std::vector<Module> &mods, const std::string &mainLine = "");

// Waits for pid (a child or an adopted descendant) to end: its exit status, 128 + signal when killed,
// or -1 when it is still running at the deadline.
int WaitExit(pid_t pid, std::chrono::milliseconds deadline);
bool Alive(pid_t pid);

class Daemon {
public:
    // Starts BinDir/zq_am with args; standard output and error go to files, or both to one file (one open
    // file on descriptors 1 and 2, as `tools/run` gives zq_am.out) when sharedOutput; Out() and Err() then
    // both read it.
    explicit Daemon(const std::vector<std::string> &args, bool sharedOutput = false);
    ~Daemon();
    pid_t pid() const { return pid_; }
    int Wait(std::chrono::milliseconds deadline = std::chrono::seconds(30)) { return WaitExit(pid_, deadline); }
    std::string Out() const;
    std::string Err() const;

private:
    pid_t pid_;
    std::string out_, err_;
};

std::string Log();
std::string Calls();
bool LogHas(const std::string &needle);
int LogCount(const std::string &needle);
// Waits until the daemon log holds needle at least count times.
bool WaitLog(const std::string &needle, std::chrono::milliseconds deadline = std::chrono::seconds(20), int count = 1);
// Position of the first line holding needle, npos when none.
size_t LogPos(const std::string &needle);
std::vector<std::string> CallLines();

// The monitor's pid from the pid file (0 when unreadable) and its worker (0 when none).
pid_t PidFromFile();
pid_t ChildOf(pid_t parent);
// Waits for a worker of the monitor other than not.
pid_t WaitWorker(pid_t monitor, pid_t not_this = 0, std::chrono::milliseconds deadline = std::chrono::seconds(20));
// Kills every process still running the installed daemon and reaps it.
void KillAll();

}  // namespace dtest

#endif
