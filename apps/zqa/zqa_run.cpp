// The run phase: OpenSSL configuration, the foreground run, and the daemon with its restart monitor.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <wx/filename.h>
#include <wx/log.h>

#include "zqa_app.h"
#include "zqa_clock.h"
#include "zqa_log.h"
#include "zqa_monitor.h"
#include "zqa_process.h"
#include "zqa_xml_object.h"

using ZqaCore::WxToUtf8;

namespace {

// Read by OnMonitorTerm in signal context: plain values and a narrow path prepared beforehand.
volatile sig_atomic_t s_monitorPid = 0;
volatile sig_atomic_t s_monitorTermCount = 0;
char s_monitorPidFile[4096];

void OnMonitorTerm(int, siginfo_t *info, void *)
{
    // A child that has not blocked SIGTERM yet still carries this handler: it is not the monitor.
    if (getpid() != s_monitorPid) return;
    if (info && info->si_pid == s_monitorPid) return;
    s_monitorTermCount = s_monitorTermCount + 1;
    if (s_monitorTermCount == 1) {
        unlink(s_monitorPidFile);
        kill(0, SIGTERM);
    } else {
        kill(0, SIGTERM);
        _exit(0);
    }
}

void RemoveIfExists(const wxString &path)
{
    if (wxFileName::FileExists(path)) wxRemoveFile(path);
}

void Trace(const char *text)
{
    if (ZqaCore::LogTraceIsEnabled("Appl")) ZqaCore::LogTrace("Appl", "%s", text);
}

}  // namespace

int ZqaMonitorHistory::CountSince(int64_t now) const
{
    int n = 0;
    for (int64_t t : starts_)
        if (t > now - kWindowSeconds) ++n;
    return n;
}

void ZqaMonitorHistory::Record(int64_t now)
{
    starts_[index_] = now;
    index_ = (index_ + 1) % kSlots;
}

int64_t ZqaMonitorHistory::DelayMs(int n) { return n > 0 ? (int64_t{1} << (n - 1)) * 1000 : 0; }

bool ZqaMonitorEnds(int status)
{
    if (WIFEXITED(status) && WEXITSTATUS(status) != 3) return true;
    return (status & 0xff7f) == SIGTERM;
}

void CAgentApp::ConfigureOpenSSL()
{
    const wxString lib = m_dom->GetWxString("app.path.lib");
    OSSL_PROVIDER_set_default_search_path(nullptr, WxToUtf8(lib).c_str());
    const wxString fips = m_dom->GetWxString("app.fipsmode");
    if (!fips.empty() && !fips.IsSameAs("0", false)) {
        if (!wxFileName::FileExists(wxFileName(lib, "fips.so").GetFullPath())) {
            wxLogError("FIPS library doesn't exist");
            exit(1);
        }
        const wxString cnf = wxFileName(lib, "openssl-fips.cnf").GetFullPath();
        if (!wxFileName::FileExists(cnf)) {
            wxLogError("FIPS configuration file doesn't exist");
            exit(1);
        }
        OSSL_LIB_CTX_load_config(nullptr, WxToUtf8(cnf).c_str());
        EVP_default_properties_enable_fips(nullptr, 1);
        Trace("FIPS provider is loaded");
    } else {
        OSSL_LIB_CTX_load_config(nullptr, WxToUtf8(wxFileName(lib, "openssl-default.cnf").GetFullPath()).c_str());
        Trace("FIPS provider is not loaded");
    }
}

int CAgentApp::OnRun()
{
    ConfigureOpenSSL();
    if (!m_background) {
        wxLog::SetLogLevel(wxLOG_Max);
        RunApplication();
    }
    return RunBackground();
}

void CAgentApp::RunApplication()
{
    // Blocked before the script thread exists, so that it inherits the block and only its sigwait takes
    // SIGTERM.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);

    CScriptThread *thread = new CScriptThread;
    thread->SetDom(m_dom);
    thread->start(50, true, 0);
    const int status = wxAppConsole::OnRun();
    thread->requestExit();
    thread->join();
    delete thread;
    m_loop.reset();
    CleanupProcess();
    exit(status);
}

int CAgentApp::MainLoop()
{
    m_loop.reset(CreateMainLoop());
    m_mainLoop = m_loop.get();
    OnLaunched();
    const int status = m_loop ? m_loop->Run() : -1;
    m_mainLoop = nullptr;
    return status;
}

int CAgentApp::RunBackground()
{
    m_pidFile = InstallPath("/var/run/") + m_dom->GetWxString("app.log.name") + ".pid";
    const int recorded = ZqaCore::ReadPidFile(m_pidFile);
    if (recorded != 0) {
        if (kill(recorded, 0) == 0 || errno != ESRCH) {
            wxLogError("%.128s present, exiting", m_pidFile);
            exit(1);
        }
        wxLogVerbose("%.128s present (pid=%d), but doesn't seem to be running.", m_pidFile, recorded);
    }

    pid_t pid = fork();
    if (pid < 0) {
        wxLogSysError("Unable to fork");
        return -1;
    }
    if (pid > 0) exit(0);
    setsid();
    if (chdir(WxToUtf8(m_dom->GetWxString("app.path.work")).c_str()) != 0) {
        // The working folder was made at start-up; a failure leaves the monitor where it was.
    }
    pid = fork();
    if (pid < 0) {
        wxLogSysError("Unable to do 2nd fork");
        return -1;
    }
    if (pid > 0) exit(0);

    int fd = open("/dev/null", O_RDONLY);
    if (fd >= 0 && fd != STDIN_FILENO) {
        dup2(fd, STDIN_FILENO);
        close(fd);
    }
    fd = open("/dev/null", O_WRONLY);
    if (fd >= 0) {
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        if (fd > STDERR_FILENO) close(fd);
    }
    ZqaCore::WritePidFile(m_pidFile);
    return RunMonitor();
}

int CAgentApp::RunMonitor()
{
    ZqaMonitorHistory history;
    // SIGTERMs counted up to the moment the last child was reaped: any later one reached no child.
    sig_atomic_t termsAtReap = s_monitorTermCount;
    for (;;) {
        const int64_t now = ZqaCore::TimeNowMillis() / 1000;
        const int n = history.CountSince(now);
        if (n > ZqaMonitorHistory::kSlots - 1) {
            wxLogError("Too many restarts in too short of a time, exiting (%d restarts in less than %d seconds)", n,
                       static_cast<int>(ZqaMonitorHistory::kWindowSeconds));
            break;
        }
        if (n > 0) {
            const int64_t delay = ZqaMonitorHistory::DelayMs(n);
            wxLogVerbose("Delaying %dms before restart %d", static_cast<int>(delay), n);
            // A SIGTERM since the child was reaped (while logging, running the driver script, or during the
            // delay) reached no child: it ends the monitor instead of letting it start another.
            if (s_monitorTermCount == termsAtReap) ZqaCore::SleepMillis(delay);
            if (s_monitorTermCount != termsAtReap) {
                RemoveIfExists(m_pidFile);
                return 0;
            }
        }
        history.Record(now);

        // SIGTERM stays blocked across the fork until the handler is in place: the child is born with it
        // blocked (so the handler it inherits never runs there and its script takes the signal), and one
        // sent to the monitor meanwhile waits for the handler instead of killing it.
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        sigprocmask(SIG_BLOCK, &term, nullptr);
        const pid_t child = fork();
        if (child < 0) {
            wxLogSysError("Unable to fork child");
            sigprocmask(SIG_UNBLOCK, &term, nullptr);
            break;
        }
        if (child == 0) RunApplication();

        sigset_t chld;
        sigemptyset(&chld);
        sigaddset(&chld, SIGCHLD);
        sigprocmask(SIG_BLOCK, &chld, nullptr);
        const std::string pidFile = WxToUtf8(m_pidFile);
        std::strncpy(s_monitorPidFile, pidFile.c_str(), sizeof s_monitorPidFile - 1);
        s_monitorPid = getpid();
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_sigaction = OnMonitorTerm;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        sigaddset(&sa.sa_mask, SIGTERM);
        sigaction(SIGTERM, &sa, nullptr);
        sigprocmask(SIG_UNBLOCK, &term, nullptr);

        int status = 0;
        bool waitFailed = false;
        for (;;) {
            const pid_t w = waitpid(child, &status, 0);
            if (w == child) break;
            if (w < 0 && errno == EINTR) {
                wxLogWarning("Waiting for child process interrupted - Try again");
                continue;
            }
            if (w < 0) {
                wxLogSysError("Error waiting for child process");
                waitFailed = true;
                break;
            }
        }
        if (waitFailed) break;
        termsAtReap = s_monitorTermCount;

        if ((status & 0xff) == 0) {
            wxLogVerbose("Child process exited with status %d (exit %d)", status, WEXITSTATUS(status));
        } else if ((status & 0xff00) != 0) {
            wxLogVerbose("Child process exited with status %d", status);
        } else {
            const int sig = status & 0x7f;
            const char *text = strsignal(sig);
            if (!text) text = "Unknown Signal";
            if (sig == SIGILL || sig == SIGTRAP || sig == SIGABRT || sig == SIGSEGV)
                wxLogError("Child process crashed with status %d (signal %d: %s)", status, sig, text);
            else
                wxLogVerbose("Child process exited with status %d (signal %d: %s)", status, sig, text);
        }

        if (ZqaMonitorEnds(status)) {
            RemoveIfExists(m_pidFile);
            return (status >> 8) & 0xff;
        }

        if (WIFEXITED(status) && WEXITSTATUS(status) == 3 && m_dom->Get("app.name.effective.short") == "zqa") {
            const wxString script = InstallPath("/opt/zq_agent/SunOS.init");
            if (access(WxToUtf8(script).c_str(), X_OK) == 0) {
                wxArrayString args;
                args.Add("stopmod");
                wxString output, error;
                int code = 0;
                if (ZqaCore::Execute(script, args, output, code, error))
                    wxLogMessage("Driver stopped using %s", script);
                else
                    wxLogError("Error stopping driver: %s", error);
            }
        }
    }
    RemoveIfExists(m_pidFile);
    return -1;
}
