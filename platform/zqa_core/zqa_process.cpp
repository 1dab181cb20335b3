/*
 * Process helpers: pid files, running a program and capturing its output, and removing group and
 * other permissions, plus crash, OpenSSL and SQLite hooks that only log or do nothing. Execute
 * uses two close-on-exec pipes. One carries the child's standard output and error; the other
 * carries errno from a failed execv and reaches end-of-file empty once exec succeeds. The parent
 * reads the output to its end, then the report pipe, then reaps the child, so the child cannot
 * block on a full output pipe.
 */
#include "zqa_process.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <wx/log.h>

#include "zqa_dom.h"
#include "zqa_xml_object.h"

namespace ZqaCore {

int ReadPidFile(const wxString &path)
{
    // The "e" mode sets close-on-exec, so children that Execute starts do not inherit the
    // descriptor.
    FILE *f = std::fopen(WxToUtf8(path).c_str(), "re");
    if (!f) return 0;
    char buf[64] = {0};
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    char *end = nullptr;
    errno = 0;
    long pid = std::strtol(buf, &end, 10);
    // Accepts only a decimal number from 1 to 2147483647; 0 means there is no usable pid. Example:
    // "1234\n" gives 1234, while "12ab", an empty file or a missing file give 0.
    if (end == buf || errno != 0 || pid <= 0 || pid > 0x7fffffffL) return 0;
    while (*end == '\n' || *end == ' ' || *end == '\r') ++end;
    if (*end != '\0') return 0;
    return static_cast<int>(pid);
}

bool WritePidFile(const wxString &path)
{
    const std::string target = WxToUtf8(path);
    // Writing a side file and renaming it over the target means a reader sees either the old pid
    // or the new one, never a partly written file.
    const std::string tmp = target + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const std::string text = std::to_string(::getpid()) + "\n";
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = ::close(fd) == 0 && ok;
    // On any failure the side file is removed and the target is left unchanged.
    if (!ok || ::rename(tmp.c_str(), target.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

bool Execute(const wxString &program, const wxArrayString &args, wxString &output, int &status,
             wxString &error)
{
    output.clear();
    error.clear();
    status = -1;
    const std::string prog = WxToUtf8(program);
    std::vector<std::string> argText{prog};
    for (const wxString &a : args) argText.push_back(WxToUtf8(a));
    std::vector<char *> argv;
    // argText owns the strings until the function returns, and argv[0] is the program path itself.
    for (std::string &a : argText) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    int out[2], report[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        error = wxString::Format("cannot create a pipe: %s", std::strerror(errno));
        return false;
    }
    if (::pipe2(report, O_CLOEXEC) != 0) {
        error = wxString::Format("cannot create a pipe: %s", std::strerror(errno));
        ::close(out[0]);
        ::close(out[1]);
        return false;
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        error = wxString::Format("cannot fork: %s", std::strerror(errno));
        for (int fd : {out[0], out[1], report[0], report[1]}) ::close(fd);
        return false;
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to execv: the caller may have threads.
        int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(out[1], STDERR_FILENO);
        sigset_t none;
        sigemptyset(&none);
        // The child inherits the caller's blocked signals, and clearing the mask lets it receive
        // them normally.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execv(argv[0], argv.data());
        int e = errno;
        ssize_t ignored = ::write(report[1], &e, sizeof e);
        (void)ignored;
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(report[1]);
    std::string captured;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n > 0) {
            captured.append(buf, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // Zero means end-of-file, and any other error also ends the reading.
            break;
        }
    }
    ::close(out[0]);
    int execErr = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &execErr, sizeof execErr);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    int ws = 0;
    pid_t w;
    do {
        w = ::waitpid(pid, &ws, 0);
    } while (w < 0 && errno == EINTR);
    output = Utf8ToWx(captured.c_str());
    // A full errno from the report pipe means execv failed, and this takes precedence over the
    // child's exit status 127.
    if (got == static_cast<ssize_t>(sizeof execErr)) {
        error = wxString::Format("cannot run '%s': %s", program, std::strerror(execErr));
        return false;
    }
    if (w != pid) {
        error = wxString::Format("cannot wait for '%s': %s", program, std::strerror(errno));
        return false;
    }
    if (WIFEXITED(ws)) {
        status = WEXITSTATUS(ws);
        if (status == 0) return true;
        error = wxString::Format("'%s' exited with status %d", program, status);
    } else if (WIFSIGNALED(ws)) {
        error = wxString::Format("'%s' was killed by signal %d", program, WTERMSIG(ws));
    } else {
        error = wxString::Format("'%s' ended with wait status %d", program, ws);
    }
    // The captured output is added to the message to show why the program failed.
    if (!captured.empty()) error += ": " + output;
    return false;
}

namespace {
int SecureOne(const char *path, const struct stat *st, int type, struct FTW *)
{
    // Links are skipped because chmod would follow them to their targets.
    if (type == FTW_SL || type == FTW_SLN) return 0;
    ::chmod(path, st->st_mode & 07700);
    return 0;
}
}  // namespace

bool SecureFileOrDirectory(const wxString &path, bool recursive)
{
    const std::string p = WxToUtf8(path);
    struct stat st;
    // Refuses a path that does not exist or is itself a link.
    if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
    // nftw keeps at most 16 descriptors open, and deeper trees are still walked.
    if (recursive && S_ISDIR(st.st_mode)) return ::nftw(p.c_str(), SecureOne, 16, FTW_PHYS) == 0;
    return ::chmod(p.c_str(), st.st_mode & 07700) == 0;
}

void InitCrashHandler(const wxString &dumpFile, const wxString &appName, bool fullDump)
{
    // Only logs its arguments; no handler is installed.
    wxLogMessage("InitCrashHandler(\"%s\", \"%s\", %d)", dumpFile, appName, fullDump ? 1 : 0);
}

void OpenSSLThreadSetup() {}
void OpenSSLThreadShutdown() {}

void CSqliteDatabase::InitializeSQLite(CDom *dom)
{
    if (!dom) return;
    for (const std::string &key : dom->Keys()) {
        // Matches every key that starts with "sqlite.config", e.g. "sqlite.config.cache".
        if (key.compare(0, 13, "sqlite.config") != 0) continue;
        wxLogMessage("SQLite setting %s=%s", Utf8ToWx(key.c_str()), Utf8ToWx(dom->Get(key.c_str()).c_str()));
    }
}

void CSqliteDatabase::ShutdownSQLite() {}

}  // namespace ZqaCore
