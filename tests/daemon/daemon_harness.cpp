/*
 * Runs the installed daemon as real processes on its build's installation root, and reads back
 * what it leaves there. The test process makes itself a child subreaper during static
 * initialisation. Every check of process state first calls ReapSome, which collects each exited
 * descendant into g_reaped, so WaitExit and Alive also work for the detached monitor and its
 * workers. P() works out the paths once. LayOut calls KillAll and then rebuilds the root. ChildOf
 * and KillAll find daemon processes by scanning /proc and comparing argv[0] with P().daemon.
 */
#include "daemon_harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "qelo_content_mgr.h"
#include "qelo_prefix.h"
#include "test_support.h"

namespace dtest {

namespace {

// Exit status by pid: the exit code, 128 + signal number, or -2 for any other state. WaitExit
// removes an entry when it returns it, and KillAll clears them all. Because ReapSome takes every
// child, nothing else in the test should call waitpid.
std::map<pid_t, int> g_reaped;

// Orphaned daemon processes (the monitor after the double fork) come to us, so we can read their status.
const bool g_subreaper = [] {
    // The return value is ignored. This runs before main, so the flag is in place before any test
    // forks.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    return true;
}();

void ReapSome()
{
    int st = 0;
    pid_t p;
    // WNOHANG returns at once when no child has ended, and the loop collects every ended child,
    // not only the one being waited for.
    while ((p = waitpid(-1, &st, WNOHANG)) > 0)
        g_reaped[p] = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -2;
}

// A missing or unreadable file gives an empty string.
std::string ReadAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteScript(const std::string &path, const std::string &body)
{
    qtest::WriteFile(path, body);
    chmod(path.c_str(), 0755);
}

// /proc cmdline separates arguments with NUL bytes, so only argv[0] is kept. The result is empty
// for processes that have vanished or have no command line.
std::string CmdLine(pid_t pid)
{
    std::string s = ReadAll("/proc/" + std::to_string(pid) + "/cmdline");
    size_t z = s.find('\0');
    return z == std::string::npos ? s : s.substr(0, z);
}

// The name in parentheses may itself hold spaces or ')', so the state is found after the last ')'.
// For "123 (zq_am) S 1 …", r is 10 and s[12] is 'S'. An unreadable file gives 0.
char StateOf(pid_t pid)
{
    std::string s = ReadAll("/proc/" + std::to_string(pid) + "/stat");
    size_t r = s.rfind(')');
    return r == std::string::npos || r + 2 >= s.size() ? 0 : s[r + 2];
}

pid_t ParentOf(pid_t pid)
{
    std::string s = ReadAll("/proc/" + std::to_string(pid) + "/stat");
    size_t r = s.rfind(')');
    if (r == std::string::npos)
        return 0;
    // After ") " come the state letter and then the parent pid, so the state is read only to skip
    // past it.
    std::istringstream in(s.substr(r + 2));
    char state;
    long ppid = 0;
    in >> state >> ppid;
    return (pid_t)ppid;
}

std::vector<pid_t> AllPids()
{
    std::vector<pid_t> pids;
    DIR *d = opendir("/proc");
    if (!d)
        return pids;
    while (dirent *e = readdir(d)) {
        char *end = nullptr;
        // Only names that are entirely digits and positive count, so entries such as "self" are
        // skipped. Processes may vanish before they are read later, and those reads then come back
        // empty.
        long v = strtol(e->d_name, &end, 10);
        if (end && *end == '\0' && v > 0)
            pids.push_back((pid_t)v);
    }
    closedir(d);
    return pids;
}

}  // namespace

const Paths &P()
{
    // Built on the first call only. If the root is empty the exception leaves the static
    // uninitialised, so every later call throws again.
    static const Paths p = [] {
        QELOPrefix &prefix = QELOPrefix::GetInstance();
        Paths x;
        x.root = qelo_install_root;
        x.bin = prefix.GetBinDir();
        x.lib = prefix.GetLibDir();
        x.work = prefix.GetWorkDir();
        x.daemon = x.bin + prefix.GetProcessName();
        x.log = prefix.GetLogFile(nullptr);
        x.pidfile = prefix.GetPidFile();
        x.shm = prefix.GetUnixSHMPath();
        if (x.root.empty())
            throw std::runtime_error("the daemon tests need a build with QELO_INSTALL_ROOT");
        return x;
    }();
    return p;
}

Module Probe(const std::string &id, const std::string &extra)
{
    Module m;
    // For example, Probe("132000", "abort_start=1") gives libprobe_132000.so with args
    // "log=<work>calls.log,abort_start=1".
    m.library = "libprobe_" + id + ".so";
    m.id = id;
    m.args = "log=" + P().work + "calls.log" + (extra.empty() ? "" : "," + extra);
    return m;
}

Module Dispatcher()
{
    return {"libqelo_eventdispatcher.so", "119000", ""};
}

Module Listener(const std::string &reg)
{
    return {"libdlistener_600000.so", "600000", "log=" + P().work + "calls.log,calls=1,reg=" + reg};
}

std::string ListenerGot(const std::string &ev)
{
    return "deliver 0x00600000 ev=0x00" + ev + " src=0x00119000 dst=0x00600000 sync=1";
}

void LayOut(const std::vector<Module> &mods, const std::string &mainLine)
{
    // Running daemons are killed first, so none of them writes into the folders while they are
    // removed and rebuilt.
    KillAll();
    const Paths &p = P();
    // Only the daemon's own folders: other tests use other parts of the build's root.
    std::error_code ec;
    std::filesystem::remove_all(p.root + "/opt/zq_agent", ec);
    std::filesystem::remove_all(p.root + "/var/opt/zq_agent", ec);
    qtest::MakeDirs(p.bin);
    qtest::MakeDirs(p.lib);
    qtest::MakeDirs(p.work);
    if (symlink(QELO_DAEMON_BIN, p.daemon.c_str()) != 0)
        throw std::runtime_error("cannot link the daemon");
    // Both scripts append to files in the work folder: init.rec records the arguments and
    // cleanup.rec the three counts from the environment. The tests compare these records exactly.
    WriteScript(p.bin + "zq_am.init", "#!/bin/sh\necho \"$*\" >> '" + p.work + "init.rec'\nexit 0\n");
    WriteScript(p.bin + "zq_am.cleanup", "#!/bin/sh\necho \"QELO_CORE_MAX=$QELO_CORE_MAX QELO_BT_MAX=$QELO_BT_MAX "
                                         "QELO_GDB_BT_MAX=$QELO_GDB_BT_MAX\" >> '" + p.work + "cleanup.rec'\n");
    for (const char *cnf : {"openssl-default.cnf", "openssl-fips.cnf"})
        qtest::WriteFile(p.lib + cnf, ReadAll(std::string(QELO_SOURCE_DIR) + "/daemon/install/" + cnf));
    for (const Module &m : mods) {
        std::string from = std::string(QELO_PROBE_LIBDIR) + "/" + m.library;
        // A library that is already present is not linked again, so two modules naming one library
        // give a single link.
        if (access((p.lib + m.library).c_str(), F_OK) != 0 && symlink(from.c_str(), (p.lib + m.library).c_str()) != 0)
            throw std::runtime_error("cannot link " + m.library);
    }
    // The key file is written before the mapping is enciphered.
    if (!ContentMgr::GenerateKeyFile(true))
        throw std::runtime_error("cannot write the key file");
    if (!mods.empty()) {
        // Grouping by feature name puts features in sorted order, while modules keep their given
        // order within each feature.
        std::map<std::string, std::string> features;
        for (const Module &m : mods)
            features[m.feature] += "      <Module name=\"" + m.library + "\" id=\"" + m.id + "\" args=\"" + m.args + "\"/>\n";
        std::string xml = "<?xml version=\"1.0\"?>\n<FeatureSetMapping>\n  <Product platform=\"0\">\n";
        for (const auto &f : features)
            xml += "    <Feature name=\"" + f.first + "\">\n" + f.second + "    </Feature>\n";
        xml += "  </Product>\n</FeatureSetMapping>\n";
        std::string plain = p.work + "mapping.xml";
        qtest::WriteFile(plain, xml);
        bool ok = ContentMgr::GetInstance()->EncryptFile(plain.c_str(), (p.work + "feature_set_mapping.cfg").c_str());
        // The plain mapping is removed whether or not enciphering succeeded.
        unlink(plain.c_str());
        if (!ok)
            throw std::runtime_error("cannot encipher the mapping");
    }
    if (!mainLine.empty())
        qtest::WriteFile(p.work + "zq_am.ini", "main=" + mainLine + "\n");
}

bool Alive(pid_t pid)
{
    ReapSome();
    // A pid that is already reaped counts as dead even if the number has been reused since.
    if (g_reaped.count(pid))
        return false;
    if (kill(pid, 0) != 0)
        return false;
    char s = StateOf(pid);
    // A zombie still answers kill(pid, 0), so the state letter decides, and a zombie is not
    // counted as alive.
    return s != 0 && s != 'Z';
}

int WaitExit(pid_t pid, std::chrono::milliseconds deadline)
{
    auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        ReapSome();
        auto it = g_reaped.find(pid);
        if (it != g_reaped.end()) {
            int st = it->second;
            // The entry is consumed, so a second WaitExit on the same pid returns -1 when its
            // deadline passes.
            g_reaped.erase(it);
            return st;
        }
        if (std::chrono::steady_clock::now() >= end)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

Daemon::Daemon(const std::vector<std::string> &args, bool sharedOutput)
{
    // The counter gives each Daemon of the test program its own output files, e.g. run3.out and
    // run3.err.
    static int n = 0;
    const std::string dir = P().root + "/var/opt/zq_agent/";
    out_ = dir + "run" + std::to_string(++n) + ".out";
    err_ = sharedOutput ? out_ : dir + "run" + std::to_string(n) + ".err";
    // argv points into args and P().daemon. It is built before the fork, so the child only opens,
    // duplicates and executes.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(P().daemon.c_str()));
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // Pending stdio output is flushed so the child's copy of the buffers does not print it a
    // second time.
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = sharedOutput ? o : open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        // The daemon starts with 0, 1 and 2 only, as from a service manager: what this process holds is
        // not the daemon's, and the daemon's own descriptors can be told apart.
        close_range(3, ~0U, 0);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv fails, so Wait returns 127. _exit skips the copied atexit
        // handlers and buffers.
        _exit(127);
    }
}

Daemon::~Daemon()
{
    // Only the process this object forked is killed. A detached monitor has another pid and is
    // ended by KillAll in the next LayOut.
    if (Alive(pid_)) {
        kill(pid_, SIGKILL);
        WaitExit(pid_, std::chrono::seconds(10));
    }
}

std::string Daemon::Out() const
{
    return ReadAll(out_);
}

std::string Daemon::Err() const
{
    return ReadAll(err_);
}

std::string Log()
{
    return ReadAll(P().log);
}

std::string Calls()
{
    return ReadAll(P().work + "calls.log");
}

bool LogHas(const std::string &needle)
{
    return Log().find(needle) != std::string::npos;
}

int LogCount(const std::string &needle)
{
    std::string s = Log();
    int n = 0;
    // Matches are counted without overlap: "aa" occurs once in "aaa".
    for (size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + needle.size()))
        ++n;
    return n;
}

bool WaitLog(const std::string &needle, std::chrono::milliseconds deadline, int count)
{
    // The whole log is read again at every poll.
    return qtest::WaitFor([&] { return LogCount(needle) >= count; }, deadline);
}

size_t LogPos(const std::string &needle)
{
    // This is a byte offset, so comparing the results for two needles tells which was logged
    // first.
    return Log().find(needle);
}

std::vector<std::string> CallLines()
{
    std::vector<std::string> lines;
    std::istringstream in(Calls());
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

pid_t PidFromFile()
{
    std::string s = ReadAll(P().pidfile);
    // atol reads the leading digits, so "123\n" gives 123, and a missing file gives 0.
    return (pid_t)atol(s.c_str());
}

pid_t ChildOf(pid_t parent)
{
    // Returns the first match in /proc order. Matching argv[0] leaves out children that are not
    // the daemon, such as the scripts.
    for (pid_t p : AllPids())
        if (ParentOf(p) == parent && CmdLine(p) == P().daemon && StateOf(p) != 'Z')
            return p;
    return 0;
}

pid_t WaitWorker(pid_t monitor, pid_t not_this, std::chrono::milliseconds deadline)
{
    pid_t found = 0;
    qtest::WaitFor(
        [&] {
            found = ChildOf(monitor);
            return found != 0 && found != not_this;
        },
        deadline);
    // Returns 0 on timeout, and also when the only child found was not_this.
    return found != not_this ? found : 0;
}

void KillAll()
{
    // Up to three rounds, 50 ms apart, for daemons that fork again while being killed. The test
    // process itself and zombies are skipped.
    for (int round = 0; round < 3; ++round) {
        bool any = false;
        for (pid_t p : AllPids()) {
            if (p != getpid() && CmdLine(p) == P().daemon && StateOf(p) != 'Z') {
                kill(p, SIGKILL);
                any = true;
            }
        }
        if (!any)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ReapSome();
    // Statuses of the processes killed here are dropped so they do not show up in the next test,
    // whose pids may be the same numbers.
    g_reaped.clear();
}

}  // namespace dtest
