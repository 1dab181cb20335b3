/*
 * Helpers for tests that run the agent. They find the install root and pid files, link the built
 * agent binary into a temporary layout, and start programs with standard output and error sent to
 * files. Waits poll with a deadline, and process state is read from /proc. Descendants are reaped
 * through a subreaper, and code runs in a forked child whose text result comes back through a
 * file. RunStartUp uses that child to run the framework's start-up and OnInit, print every
 * settings key as "key=value", and parse the lines into a StartUp. MakeZip builds archives whose
 * entries can declare a size that differs from their content.
 */
#include "zqa_test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <wx/app.h>
#include <zip.h>
#include <zlib.h>

#include "test_support.h"
#include "zqa_app.h"
#include "zqa_log.h"

namespace zqatest {

// The root is fixed at build time. An empty value makes AgentFixture skip its tests.
std::string InstallRoot() { return ZQA_TEST_INSTALL_ROOT; }

// Creates "<root>/var/run" on every call, so a daemon can write its pid file there.
std::string PidFilePath(const std::string &name)
{
    qtest::MakeDirs(InstallRoot() + "/var/run");
    return InstallRoot() + "/var/run/" + name + ".pid";
}

// Any existing entry is removed first, since symlink fails when the path already exists. The
// parent folder is the text before the last '/'.
void LinkAgent(const std::string &path)
{
    qtest::MakeDirs(path.substr(0, path.rfind('/')));
    unlink(path.c_str());
    if (symlink(ZQ_AGENT_BIN, path.c_str()) != 0) throw std::runtime_error("symlink " + path);
}

Proc Start(const std::string &program, const std::vector<std::string> &args, const std::string &dir,
           const std::vector<std::string> &env)
{
    // Combining the pid and a counter keeps the output file names unique across calls and across
    // forked test processes.
    static int serial = 0;
    Proc p;
    const std::string tag = std::to_string(getpid()) + "." + std::to_string(++serial);
    p.out = dir + "/.out." + tag;
    p.err = dir + "/.err." + tag;
    std::vector<std::string> argText{program};
    argText.insert(argText.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // The pointers point into argText, which is not resized afterwards, so they stay valid through
    // fork and execv.
    for (auto &a : argText) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    // putenv keeps the pointer it is given, so the child adds these entries from its own copy of
    // this vector. They are added to the inherited environment, not used in place of it.
    std::vector<std::string> envText = env;
    std::vector<char *> envp;
    for (auto &e : envText) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    p.pid = fork();
    if (p.pid == 0) {
        int o = open(p.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(p.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        dup2(e, 2);
        // A failed folder change exits with 126 and a failed exec with 127, and Run reports these
        // as ordinary exit codes.
        if (chdir(dir.c_str()) != 0) _exit(126);
        for (char *kv : envp)
            if (kv) putenv(kv);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return p;
}

// Polls every 10 ms without blocking. It returns the raw wait status, or -1 once the deadline
// passes or waitpid fails with anything other than ECHILD.
int Wait(pid_t pid, std::chrono::milliseconds deadline)
{
    auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        int status = 0;
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid) return status;
        // ECHILD: a daemon's monitor becomes ours only once its parent has ended.
        if (w < 0 && errno != ECHILD) return -1;
        if (std::chrono::steady_clock::now() > end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Returns the exit code, or 128 plus the signal number (SIGKILL, 9, gives 137). On timeout the
// child is killed and reaped, and -1 is returned. Both output files are read and then deleted.
int Run(const std::string &program, const std::vector<std::string> &args, const std::string &dir,
        std::string *out, std::string *err, const std::vector<std::string> &env)
{
    Proc p = Start(program, args, dir, env);
    int status = Wait(p.pid);
    if (status == -1) {
        kill(p.pid, SIGKILL);
        waitpid(p.pid, &status, 0);
        status = -1;
    }
    if (out) *out = qtest::ReadFile(p.out);
    if (err) *err = qtest::ReadFile(p.err);
    unlink(p.out.c_str());
    unlink(p.err.c_str());
    if (status == -1) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

namespace {
// The command name in /proc/<pid>/stat is in parentheses and may itself contain spaces or ')'.
// Parsing therefore starts after the last ')', skipping ") ", then reads the state letter and the
// parent pid.
bool ReadStat(pid_t pid, pid_t *ppid, char *state)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return false;
    size_t close = line.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream rest(line.substr(close + 2));
    long pp = 0;
    rest >> *state >> pp;
    *ppid = static_cast<pid_t>(pp);
    return true;
}
}  // namespace

// Scans the numeric entries of /proc and keeps those whose parent is the given pid and which are
// not zombies.
std::vector<pid_t> ChildrenOf(pid_t parent)
{
    std::vector<pid_t> out;
    DIR *d = opendir("/proc");
    if (!d) return out;
    while (dirent *e = readdir(d)) {
        char *end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        // Skips names that are not wholly a positive number, such as "self".
        if (*end || pid <= 0) continue;
        pid_t pp = 0;
        char state = 0;
        if (ReadStat(static_cast<pid_t>(pid), &pp, &state) && pp == parent && state != 'Z')
            out.push_back(static_cast<pid_t>(pid));
    }
    closedir(d);
    return out;
}

// A zombie counts as not alive, and so does a pid whose stat file can no longer be read.
bool Alive(pid_t pid)
{
    pid_t pp = 0;
    char state = 0;
    return ReadStat(pid, &pp, &state) && state != 'Z';
}

// SigCgt is the hex mask of caught signals, where signal n is bit n−1. SIGTERM (15) is bit 14,
// 0x4000. The result is false when the line or the file is missing.
bool CatchesSignal(pid_t pid, int sig)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 7, "SigCgt:") != 0) continue;
        unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
        return (mask >> (sig - 1)) & 1;
    }
    return false;
}

// Orphaned descendants are re-parented to this process. A daemon's monitor therefore becomes
// waitable here once the process that started it ends.
void BecomeSubreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

// Collects every child that has already ended, without blocking.
void ReapStray()
{
    int status;
    while (waitpid(-1, &status, WNOHANG) > 0) {
    }
}

// Flushing before fork keeps buffered output from being written by both processes. The child sends
// standard error to a file, writes body's string to another file, and leaves with _exit so that no
// atexit handlers or static destructors run. If the child dies before writing, result is empty.
ChildOutcome InChild(const std::string &dir, const std::function<std::string()> &body)
{
    static int serial = 0;
    const std::string tag = std::to_string(getpid()) + "." + std::to_string(++serial);
    const std::string resultFile = dir + "/.result." + tag;
    const std::string errFile = dir + "/.childerr." + tag;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int e = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(e, 2);
        std::string result = body();
        std::ofstream(resultFile) << result;
        fflush(nullptr);
        _exit(0);
    }
    ChildOutcome o;
    o.status = Wait(pid);
    if (o.status == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    o.result = qtest::ReadFile(resultFile);
    o.err = qtest::ReadFile(errFile);
    unlink(resultFile.c_str());
    unlink(errFile.c_str());
    return o;
}

StartUp RunStartUp(const std::string &dir, const std::vector<std::string> &argvIn,
                   const std::vector<std::string> &env, const std::function<void()> &after)
{
    ChildOutcome o = InChild(dir, [&]() {
        // strdup copies are passed to putenv and used for argv because putenv keeps its pointer
        // and the framework may hold on to argv. ZqaSetRawArgs must be called before wxEntryStart.
        for (const std::string &kv : env) putenv(strdup(kv.c_str()));
        std::vector<std::string> argText = argvIn;
        std::vector<char *> argv;
        for (auto &a : argText) argv.push_back(strdup(a.c_str()));
        argv.push_back(nullptr);
        int argc = static_cast<int>(argText.size());
        ZqaSetRawArgs(argc, argv.data());
        std::ostringstream out;
        // When the framework's start-up fails, only "ok=0" is reported and no keys are printed.
        if (!wxEntryStart(argc, argv.data())) return std::string("ok=0\n");
        const bool ok = wxTheApp->CallOnInit();
        out << "ok=" << (ok ? 1 : 0) << "\n";
        CAgentApp &app = wxGetApp();
        ZqaCore::CDom *dom = app.Dom();
        for (const std::string &k : dom->Keys()) {
            const char *mark = "";
            // The "#" and "?" marks record integer and boolean types, so tests can check the type
            // as well as the value.
            if (dom->TypeOf(k.c_str()) == ZqaCore::CDom::Type::Int) mark = "#";
            if (dom->TypeOf(k.c_str()) == ZqaCore::CDom::Type::Bool) mark = "?";
            out << k << "=" << mark << dom->Get(k.c_str()) << "\n";
        }
        out << "m.isAgent=" << app.IsAgent() << "\n"
            << "m.background=" << app.Background() << "\n"
            << "m.installPlugins=" << app.InstallPlugins() << "\n"
            << "m.extDir=" << app.ExtDir().utf8_string() << "\n"
            << "m.unitTestSpec=" << app.UnitTestSpec().utf8_string() << "\n"
            << "m.zipPath=" << app.ZipPath().utf8_string() << "\n"
            << "m.appName=" << app.GetAppName().utf8_string() << "\n"
            << "m.displayName=" << app.GetAppDisplayName().utf8_string() << "\n"
            << "m.logFile=" << ZqaCore::LogFilePath() << "\n";
        // The callback runs after the dump, so anything it does cannot change the recorded keys.
        if (ok && after) after();
        return out.str();
    });
    StartUp s;
    s.err = o.err;
    std::istringstream in(o.result);
    std::string line;
    while (std::getline(in, line)) {
        // Lines are split at the first '=', so values may contain '='. Lines without '=' are
        // ignored, and a later line with the same key replaces an earlier one.
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        s.keys[line.substr(0, eq)] = line.substr(eq + 1);
    }
    s.ok = s.keys["ok"] == "1";
    s.logFile = s.keys["m.logFile"];
    return s;
}

int CountOf(const std::string &text, const std::string &needle)
{
    int n = 0;
    // Counts matches that do not overlap: "aa" occurs once in "aaa".
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++n;
    return n;
}

namespace {

// The content as a raw deflate stream, as an archive stores it.
std::string Deflated(const std::string &content)
{
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    // Negative window bits give a raw deflate stream without the zlib header and trailer, which is
    // the form an archive stores.
    if (deflateInit2(&zs, 9, Z_DEFLATED, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // deflateBound makes the buffer large enough for one Z_FINISH call to finish the stream.
    std::string out(deflateBound(&zs, content.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(content.data()));
    zs.avail_in = static_cast<uInt>(content.size());
    zs.next_out = reinterpret_cast<Bytef *>(&out[0]);
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
    return out;
}

}  // namespace

void MakeZip(const std::string &path, const std::vector<ZipEntry> &entries)
{
    zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    if (!zf) throw std::runtime_error("zipOpen " + path);
    for (const ZipEntry &e : entries) {
        zip_fileinfo info;
        std::memset(&info, 0, sizeof info);
        // The Unix file mode goes in the upper 16 bits of the external attributes.
        info.external_fa = static_cast<uLong>(e.mode) << 16;
        // An entry is written raw when it declares a size (declared >= 0).
        const int raw = e.declared >= 0;
        // "version made by" 3 = Unix, so that the mode in the external attributes counts.
        if (zipOpenNewFileInZip4_64(zf, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 6, raw,
                                    -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0,
                                    e.mode ? (3u << 8 | 20u) : 20u, 0, 0) != ZIP_OK)
            throw std::runtime_error("zipOpenNewFileInZip " + e.name);
        if (raw) {
            const std::string stored = Deflated(e.content);
            zipWriteInFileInZip(zf, stored.data(), static_cast<unsigned>(stored.size()));
            // The CRC covers only the first min(size, declared) bytes. For 10 bytes of content
            // declaring 4, the entry records size 4 and the CRC of the first 4 bytes, while its
            // compressed data still holds all 10.
            const size_t summed = std::min(e.content.size(), static_cast<size_t>(e.declared));
            const uLong crc = crc32(0, reinterpret_cast<const Bytef *>(e.content.data()), static_cast<uInt>(summed));
            zipCloseFileInZipRaw64(zf, static_cast<ZPOS64_T>(e.declared), crc);
        } else {
            // Without a declared size, minizip compresses the content at level 6 and records the
            // true size and CRC itself.
            zipWriteInFileInZip(zf, e.content.data(), static_cast<unsigned>(e.content.size()));
            zipCloseFileInZip(zf);
        }
    }
    // Writes the central directory with no archive comment.
    zipClose(zf, nullptr);
}

}  // namespace zqatest
