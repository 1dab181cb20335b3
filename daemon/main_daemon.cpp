// Detaching, the pid file and the restart monitor. The monitor is single-threaded; its signal handlers
// only send signals and set flags and leave a note of what they did, which the monitor logs once its wait
// returns.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <glib.h>

#include "main_internal.h"
#include "qelo_prefix.h"
#include "qelo_states.h"

// The process environment; run_program_wait copies every entry of it into each child's environment
// before adding its own.
extern char **environ;

namespace {

// What a monitor handler did, logged later outside signal context.
struct SignalNote {
    // Note sets this last and DrainNotes clears it after logging. The slot's other fields are only
    // read while it is 1, so a slot that is still being filled is never logged.
    volatile sig_atomic_t ready;
    int signo;
    pid_t sender;
    int count;
    int running;
    int passed;  // the signal went on to the process group
};

// The notes form a ring of 32 slots, and the write index is taken modulo this count.
const int kNotes = 32;
SignalNote g_notes[kNotes];
// Grows by one for each note and is never reset. The slot is this value modulo kNotes, so the 33rd
// note (index 32) lands in slot 0.
volatile sig_atomic_t g_note_write = 0;
// Touched only by DrainNotes, outside signal context. It follows the write index slot by slot.
int g_note_read = 0;
// The SIGTERMs the monitor has acted on. Once it passes 2, the wait loop stops waiting for the
// worker and the restart loop ends.
volatile sig_atomic_t g_term_count = 0;

// Captures the term count and the running flag as they are at signal time, so the later log line
// shows the state when the signal arrived, not when it was drained.
void Note(int signo, pid_t sender, int passed)
{
    // The atomic add gives each handler its own slot, even when a second handler interrupts the
    // first.
    int slot = __atomic_fetch_add(&g_note_write, 1, __ATOMIC_SEQ_CST) % kNotes;
    SignalNote &n = g_notes[slot];
    n.signo = signo;
    n.sender = sender;
    n.count = g_term_count;
    n.running = qelo_running;
    n.passed = passed;
    // Stored last, after every field, so DrainNotes never takes a half-filled slot as ready.
    __atomic_store_n(&n.ready, 1, __ATOMIC_SEQ_CST);
}

void pass_term_signal(int signo, siginfo_t *info, void *)
{
    // errno is restored on every return path. kill and getpid run between an interrupted call's
    // failure and the point where the monitor checks that call's EINTR.
    int saved = errno;
    pid_t self = getpid();
    // The copy of our own group-wide SIGTERM, and any SIGTERM reaching a worker before it set up its own.
    if (info->si_pid == self || self != qelo_monitor_pid) {
        errno = saved;
        return;
    }
    // Cleared before forwarding, so SleepMs and the restart loop see the stop as soon as the
    // handler returns.
    qelo_running = 0;
    g_term_count = g_term_count + 1;
    Note(signo, info->si_pid, 1);
    // Process group 0 holds the monitor and every worker it forked. The copy that reaches the
    // monitor itself is dropped by the sender check above.
    kill(0, SIGTERM);
    errno = saved;
}

// SIGUSR1 and SIGUSR2 go on to the process group unless the monitor itself sent them. Without that
// check, the monitor would forward its own forwarded copy again and again.
void pass_signal(int signo, siginfo_t *info, void *)
{
    int saved = errno;
    pid_t self = getpid();
    if (self != qelo_monitor_pid) {
        errno = saved;
        return;
    }
    // A worker that inherited this handler returned above. Only the monitor's own copy of a
    // forwarded signal is noted without being passed on.
    int passed = info->si_pid != self && (signo == SIGUSR1 || signo == SIGUSR2);
    Note(signo, info->si_pid, passed);
    if (passed)
        kill(0, signo);
    errno = saved;
}

// Logs what the handlers noted since the last call.
void DrainNotes()
{
    // Reads slots in order from g_note_read until it meets one that is not ready. This is called
    // after each wait and each interrupted sleep, so the logging happens in normal context.
    for (;;) {
        SignalNote &n = g_notes[g_note_read % kNotes];
        if (!__atomic_load_n(&n.ready, __ATOMIC_SEQ_CST))
            return;
        // The pids are shown in hex by the %X formats, matching the other daemon log lines.
        unsigned self = (unsigned)getpid(), mon = (unsigned)qelo_monitor_pid;
        if (n.signo == SIGTERM) {
            monitor_log(2, __LINE__, "pass_term_signal", "[DAEMON] signal:%d doing %X/%X/%X time:%d is_running:%d",
                        n.signo, self, mon, (unsigned)n.sender, n.count, n.running);
        } else {
            monitor_log(4, __LINE__, "pass_signal", "[DAEMON] pass_signal:%d doing %X/%X/%X is_running:%d", n.signo,
                        self, mon, (unsigned)n.sender, n.running);
            if (n.passed)
                monitor_log(4, __LINE__, "pass_signal", "[DAEMON] pass_signal: %d to child", n.signo);
        }
        // The slot is cleared before the read index moves on, which frees it for a later Note.
        __atomic_store_n(&n.ready, 0, __ATOMIC_SEQ_CST);
        ++g_note_read;
    }
}

// Seconds from the QELO nanosecond timestamp. These values fill the restart ring and are compared
// against QELO_RESTART_WINDOW_S.
int64_t NowSeconds()
{
    return (int64_t)QELOTimeNsToSec(QELOTimeGetTimeStampNS());
}

// Sleeps ms milliseconds, giving up early when the monitor is told to stop.
void SleepMs(int ms)
{
    // Splits the delay, for example 2500 ms into 2 s and 500000000 ns.
    struct timespec left = {ms / 1000, (long)(ms % 1000) * 1000000L};
    // nanosleep writes the time still to sleep back into left, so a sleep cut short by a signal
    // resumes only for what remains. The loop ends when the sleep completes or fails with another
    // error.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        DrainNotes();
        if (!qelo_running)
            return;
    }
}

// Reads the first unsigned decimal number. Returns false when the file cannot be opened or does
// not start with a number.
bool ReadPid(const char *path, unsigned *pid)
{
    FILE *fp = fopen(path, "re");
    if (fp == NULL)
        return false;
    bool ok = fscanf(fp, "%u", pid) == 1;
    fclose(fp);
    return ok;
}

// Returns 1 when a live daemon holds the pid file.
int check_pidfile()
{
    // Returns 1 only when the file names a live process that real_zq_am accepts and that is not
    // this process. A missing file, an unreadable number or a dead pid all give 0.
    QELOPrefix &prefix = QELOPrefix::GetInstance();
    const std::string path = prefix.GetPidFile();
    FILE *fp = fopen(path.c_str(), "re");
    if (fp == NULL) {
        MON_LOG(2, "No pidfile found");
        return 0;
    }
    // Logged whenever the file exists, even when the checks below then find it stale.
    MON_LOG(2, "Error: %.128s present, %s is probably already running.", path.c_str(), prefix.GetProcessName().c_str());
    unsigned pid = 0;
    int rc = 0;
    if (fscanf(fp, "%u", &pid) != 1) {
        MON_LOG(2, "Could not read pid from pidfile %s", path.c_str());
    } else if (real_zq_am(pid) && pid != (unsigned)getpid()) {
        MON_LOG(2, "Error: %.128s (%u) is running.", path.c_str(), pid);
        MON_LOG(2, "another %s process is already running, exiting", prefix.GetProcessName().c_str());
        rc = 1;
    } else {
        MON_LOG(2, "Process %d not running, r_code= %d", (int)pid, 0);
    }
    fclose(fp);
    return rc;
}

// An existing file whose pid is live and belongs to another process ends the program with exit(1).
// A stale file with a readable pid is unlinked. Either way the file is then rewritten with this
// process's pid.
void init_pidfile()
{
    const std::string path = QELOPrefix::GetInstance().GetPidFile();
    FILE *fp = fopen(path.c_str(), "r+e");
    if (fp != NULL) {
        MON_LOG(2, "Error: %.128s present, zq_am is probably already running.", path.c_str());
        unsigned pid = 0;
        bool read = fscanf(fp, "%u", &pid) == 1;
        // A file that names this very process counts as stale and is taken over.
        if (read && real_zq_am(pid) && pid != (unsigned)getpid()) {
            MON_LOG(2, "Error: %.128s (%u) is running.", path.c_str(), pid);
            fclose(fp);
            MON_LOG(2, "Application %.128s exit!", g_get_prgname() ? g_get_prgname() : "");
            exit(1);
        }
        fclose(fp);
        // A file without a readable number is not unlinked here, but the "we" open below truncates
        // it anyway.
        if (read) {
            unlink(path.c_str());
            MON_LOG(2, "Error: %.128s (%u) is not running, and delete the file.", path.c_str(), pid);
        }
    }
    // "we" creates or truncates the file and marks the stream close-on-exec. If it fails, the
    // failure is only logged and the monitor runs without a pid file.
    fp = fopen(path.c_str(), "we");
    if (fp == NULL) {
        int e = errno;
        MON_LOG(2, "Error: cannot write %.128s: %s", path.c_str(), strerror(e));
        return;
    }
    fprintf(fp, "%d\n", (int)getpid());
    fclose(fp);
}

// Runs <bin dir><process name>.cleanup with the three file-count limits added to its environment,
// and waits for it to finish.
void cleanup_core_dumps()
{
    QELOPrefix &prefix = QELOPrefix::GetInstance();
    const std::string script = prefix.GetBinDir() + prefix.GetProcessName() + ".cleanup";
    // 48 bytes holds the longest entry: "QELO_GDB_BT_MAX=" is 16 characters, plus at most 11 for
    // an int, plus the terminator.
    char core[48], bt[48], gdb[48];
    snprintf(core, sizeof core, "QELO_CORE_MAX=%d", qelo_core_file_count);
    snprintf(bt, sizeof bt, "QELO_BT_MAX=%d", qelo_bt_file_count);
    snprintf(gdb, sizeof gdb, "QELO_GDB_BT_MAX=%d", qelo_gdb_bt_file_count);
    // The command as it reads in the log; the script itself runs without a shell.
    char command[1024];
    snprintf(command, sizeof command, "QELO_CORE_MAX='%d' QELO_BT_MAX='%d' QELO_GDB_BT_MAX='%d' %s",
             qelo_core_file_count, qelo_bt_file_count, qelo_gdb_bt_file_count, script.c_str());
    char *argv[] = {const_cast<char *>(script.c_str()), NULL};
    char *env[] = {core, bt, gdb, NULL};
    // Only a failure to start the script is logged. The script's own exit status is returned but
    // not checked.
    if (run_program_wait(script.c_str(), argv, env) < 0) {
        int e = errno;
        MON_LOG(4, "Error running '%s': %s (%d)", command, strerror(e), e);
    }
}

// Installs the handlers for the three monitor signals, blocks SIGCHLD, unblocks the handled
// signals and logs how five signals stood in the mask before. Any failure ends the process with
// status 0.
void daemon_handle_signal()
{
    struct sigaction sa;
    const int handled[] = {SIGTERM, SIGUSR1, SIGUSR2};
    for (int signo : handled) {
        memset(&sa, 0, sizeof sa);
        sa.sa_sigaction = signo == SIGTERM ? pass_term_signal : pass_signal;
        // No SA_RESTART: a signal must interrupt waitpid so the monitor can look at what happened.
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        sigaddset(&sa.sa_mask, signo);
        if (sigaction(signo, &sa, NULL) != 0) {
            int e = errno;
            MON_LOG(3, "sigaction() %s ", strerror(e));
            exit(0);
        }
    }
    sigset_t block, unblock, old;
    sigemptyset(&block);
    // waitpid still collects the worker's status while SIGCHLD is blocked.
    sigaddset(&block, SIGCHLD);
    sigemptyset(&unblock);
    sigaddset(&unblock, SIGTERM);
    sigaddset(&unblock, SIGUSR1);
    sigaddset(&unblock, SIGUSR2);
    if (sigprocmask(SIG_BLOCK, &block, &old) != 0 || sigprocmask(SIG_UNBLOCK, &unblock, NULL) != 0) {
        int e = errno;
        MON_LOG(3, "sigprocmask() %s ", strerror(e));
        exit(0);
    }
    const struct {
        int signo;
        const char *name;
    } shown[] = {{SIGCHLD, "SIGCHLD"}, {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"}};
    // Reports from old, the mask as it was before this function changed it.
    for (const auto &s : shown)
        MON_LOG(4, "%s is %s.", s.name, sigismember(&old, s.signo) ? "BLOCK" : "NOT BLOCK");
}

// Tears down the states and the pid file, then frees the watchdog log path. After that, MON_LOG
// writes nothing.
[[noreturn]] void monitor_end(int status)
{
    MON_LOG(2, "Monitor process %d(%X) end.", (int)getpid(), (unsigned)getpid());
    QELOStates::GetInstance().DeinitStates();
    fini_pidfile();
    // Clearing the path turns every later monitor_log call into a no-op.
    free(qelo_watchdog_log_path);
    qelo_watchdog_log_path = NULL;
    exit(status);
}

// Saves the previous mask in old so both sides of the fork can restore it.
void BlockMonitorSignals(sigset_t *old)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    sigprocmask(SIG_BLOCK, &set, old);
}

}  // namespace

// Opens, appends to and closes the watchdog log for each line, so no descriptor is held across
// forks or across close_range. Text longer than 1535 characters is truncated by vsnprintf.
void monitor_log(int level, int line, const char *func, const char *fmt, ...)
{
    if (qelo_watchdog_log_path == NULL || !QELO_LOG_ENABLED(level))
        return;
    char text[1536];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // A log file that cannot be opened silently drops the line.
    FILE *fp = fopen(qelo_watchdog_log_path, "a+e");
    if (fp == NULL)
        return;
    qelo_log_log(fp, "[zq_am-M/%d] | %s | %s:%d:%s", level, text, QELO_MAIN_UNIT, line, func);
    fclose(fp);
}

// The environment array is built before the fork, so the child only calls execve, write and _exit.
int run_program_wait(const char *path, char *const argv[], char *const extra_env[])
{
    // Environment of the child: ours plus the extra entries, built before the fork.
    std::vector<char *> env;
    for (char **e = environ; e && *e; ++e)
        env.push_back(*e);
    for (char *const *e = extra_env; e && *e; ++e)
        env.push_back(*e);
    env.push_back(NULL);

    // With close-on-exec, a successful execve closes the child's write end, and the parent's read
    // then sees end of file. A failed execve sends its errno through the pipe instead.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return -1;
    // Flushes stdio first so buffered output is not written twice, once by each process.
    fflush(NULL);
    pid_t pid = fork();
    if (pid < 0) {
        int e = errno;
        close(report[0]);
        close(report[1]);
        errno = e;
        return -1;
    }
    if (pid == 0) {
        close(report[0]);
        sigset_t none;
        sigemptyset(&none);
        // The child clears the mask because the monitor keeps SIGCHLD, and at times its own
        // signals, blocked, and execve keeps the mask.
        sigprocmask(SIG_SETMASK, &none, NULL);
        execve(path, argv, env.data());
        int e = errno;
        if (write(report[1], &e, sizeof e) != (ssize_t)sizeof e) {
        }
        // _exit skips atexit handlers and the flush of stdio buffers copied from the parent.
        _exit(127);
    }
    close(report[1]);
    int exec_errno = 0;
    ssize_t got;
    // The read is retried on EINTR because the monitor's handlers are installed without
    // SA_RESTART.
    do {
        got = read(report[0], &exec_errno, sizeof exec_errno);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    int status = 0;
    // The child is reaped even when the exec failed, so it does not linger as a zombie.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A full int from the pipe means execve failed. That errno is returned with -1, and the
    // child's wait status is discarded.
    if (got == (ssize_t)sizeof exec_errno) {
        errno = exec_errno;
        return -1;
    }
    return status;
}

// Counts the entries strictly later than now minus 512. For example, with now at 10000 the bound
// is 9488: entries 9500 and 9900 count, while 9400 and 9488 do not.
int restart_count_in_window(const int64_t ring[QELO_RESTART_RING], int64_t now)
{
    const int64_t bound = now - QELO_RESTART_WINDOW_S;
    int n = 0;
    for (int i = 0; i < QELO_RESTART_RING; ++i)
        if (ring[i] > bound)
            ++n;
    return n;
}

// Doubles from one second: n = 1 gives 1000, n = 3 gives 4000, and n = 7 gives 64000. The restart
// loop stops before it would ask for n = 8.
int restart_delay_ms(int n)
{
    if (n < 1)
        return 0;
    return 1000 << (n - 1);
}

// Accepts pid only when kill(pid, 0) succeeds and the first bytes of /proc/<pid>/cmdline equal the
// configured command line. A longer cmdline that starts with it still matches.
int real_zq_am(uint32_t pid)
{
    // Signal 0 only checks that the process exists and can be signalled. A failure for any reason
    // counts as not running.
    int rc = kill((pid_t)pid, 0);
    if (rc != 0) {
        MON_LOG(2, "Process %d not running, r_code= %d", (int)pid, rc);
        return 0;
    }
    char path[64];
    snprintf(path, sizeof path, "/proc/%u/cmdline", pid);
    FILE *fp = fopen(path, "re");
    if (fp == NULL) {
        MON_LOG(2, "Process %d not running due to unexist %s", (int)pid, path);
        return 0;
    }
    // Sized by the command itself: an installation root makes it as long as it needs to be.
    const std::string cmd = QELOPrefix::GetInstance().GetAMCmdLine();
    std::string buf(cmd.size(), '\0');
    // cmdline separates its arguments with NUL bytes, and only as many bytes as the expected
    // command are read.
    size_t got = fread(&buf[0], 1, cmd.size(), fp);
    fclose(fp);
    // A cmdline shorter than the expected command is rejected before the comparison.
    if (got == 0 || got < cmd.size() || memcmp(buf.data(), cmd.data(), cmd.size()) != 0)
        return 0;
    MON_LOG(2, "Process %d is zq_am", (int)pid);
    return 1;
}

// Only the monitor removes the file, and only while the file still holds its own pid, so a file
// rewritten by another instance is left in place.
void fini_pidfile(void)
{
    pid_t self = getpid();
    if (self != qelo_monitor_pid) {
        MAIN_LOG(2, "Pid %X/%X try to delete pid file, but it's child.", (unsigned)self, (unsigned)qelo_monitor_pid);
        return;
    }
    const std::string path = QELOPrefix::GetInstance().GetPidFile();
    unsigned pid = 0;
    if (!ReadPid(path.c_str(), &pid))
        pid = 0;
    // An unreadable file gives pid 0, which never equals a real pid, so the file is kept.
    if (pid == (unsigned)self) {
        unlink(path.c_str());
        MON_LOG(2, "Pid %X/%X delete pid file.", (unsigned)self, (unsigned)qelo_monitor_pid);
    } else {
        MON_LOG(2, "Pid %X/%X should not delete pid file (%d).", (unsigned)self, (unsigned)qelo_monitor_pid, (int)pid);
    }
}

// Returns 1 when another instance runs, and 0 in each worker child. The starting process and the
// first child exit, and the monitor itself never returns: it ends through monitor_end.
int do_daemon(const char *workdir)
{
    QELOPrefix &prefix = QELOPrefix::GetInstance();
    qelo_is_daemon = 1;
    // Closes every descriptor from 3 upward; stdin, stdout and stderr are redirected later.
    close_range(3, ~0U, 0);
    if (chdir(workdir) != 0) {
    }
    free(qelo_watchdog_log_path);
    qelo_watchdog_log_path = strdup(prefix.GetLogFile(qelo_log_path).c_str());
    MON_LOG(2, "[DAEMON] do_daemon is doing %s", qelo_watchdog_log_path);
    g_set_prgname(prefix.GetProcessName().c_str());

    // Checked before any fork, so the caller still learns that another instance runs.
    if (check_pidfile())
        return 1;

    MON_LOG(5, "[DAEMON] First fork()");
    fflush(NULL);
    // First fork. The starting process exits 0 here, and the child goes on.
    pid_t pid = fork();
    if (pid < 0) {
        int e = errno;
        MON_LOG(3, "[DAEMON] (1) pid <0 Unable to fork: %s", strerror(e));
        // The caller must learn that no daemon was started.
        monitor_end(1);
    }
    if (pid > 0) {
        MON_LOG(5, "[DAEMON] (1) We're the parent - exit and let the child keep chugging.");
        exit(0);
    }

    // The child of a fork is never a process-group leader, so setsid can give it a new session.
    setsid();
    if (chdir(workdir) != 0) {
    }
    QELOStates &states = QELOStates::GetInstance();
    states.SetProcessType(QELOStates::PROCESS_TYPE_MONITOR);
    states.SetWorkingFolder(workdir);
    // The states are initialised before the second fork, so the monitor and every worker inherit
    // them.
    if (!states.InitStates())
        monitor_end(0);

    MON_LOG(5, "[DAEMON] Second fork()");
    fflush(NULL);
    // Second fork. The monitor is not the session leader.
    pid = fork();
    if (pid < 0) {
        int e = errno;
        MON_LOG(3, "[DAEMON] (1) pid <0 Unable to fork: %s", strerror(e));
        monitor_end(0);
    }
    if (pid > 0) {
        MON_LOG(5, "[DAEMON] (2) We're the parent - exit and let the child keep chugging.");
        exit(0);
    }

    // The monitor.
    qelo_monitor_pid = getpid();
    daemon_handle_signal();
    if (!freopen("/dev/null", "r", stdin) || !freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) {
    }
    g_set_prgname(prefix.GetProcessName().c_str());
    // Written after the second fork, so the pid file holds the monitor's pid.
    init_pidfile();

    // The start times of the last eight workers; a value of 0 means the slot has not been used
    // yet.
    int64_t ring[QELO_RESTART_RING] = {0};
    int ring_index = 0;
    unsigned cycle = 0;
    while (qelo_running == 1) {
        DrainNotes();
        MON_LOG(2, "[DAEMON] do restart trashing control %d.", (int)cycle++);
        cleanup_core_dumps();

        const int64_t now = NowSeconds();
        const int n = restart_count_in_window(ring, now);
        // True only when all eight recorded starts lie inside the 512 s window. The ninth start in
        // that span is refused and the monitor ends.
        if (n > QELO_RESTART_RING - 1) {
            MON_LOG(2, "[DAEMON] Too many restarts in too short of a time, exiting (%d restarts in less than %d seconds)",
                    n, QELO_RESTART_WINDOW_S);
            fini_pidfile();
            break;
        }
        // The first start within the window runs at once. A start with two earlier ones in the
        // window, for example, waits 2000 ms.
        if (n >= 1) {
            int delay = restart_delay_ms(n);
            MON_LOG(2, "[DAEMON] Delaying %dms before restart %d", delay, n);
            SleepMs(delay);
            // Told to stop while waiting: no new worker.
            if (qelo_running != 1)
                break;
        }
        // The start is recorded before the fork, so even a worker that could not be forked counts
        // toward the limit.
        ring[ring_index] = now;
        ring_index = (ring_index + 1) % QELO_RESTART_RING;

        MON_LOG(5, "[DAEMON] fork child is doing (%d)", (int)qelo_running);
        sigset_t old;
        // The worker starts with these blocked and keeps them pending until its own handling is in place.
        BlockMonitorSignals(&old);
        fflush(NULL);
        pid = fork();
        if (pid < 0) {
            int e = errno;
            sigprocmask(SIG_SETMASK, &old, NULL);
            MON_LOG(2, "[DAEMON] Unable to fork child %s", strerror(e));
            fini_pidfile();
            break;
        }
        // The worker resets the three monitor signals to their defaults; they stay blocked from
        // the inherited mask.
        if (pid == 0) {
            struct sigaction dfl;
            memset(&dfl, 0, sizeof dfl);
            dfl.sa_handler = SIG_DFL;
            sigaction(SIGTERM, &dfl, NULL);
            sigaction(SIGUSR1, &dfl, NULL);
            sigaction(SIGUSR2, &dfl, NULL);
            MON_LOG(2, "[DAEMON] fork child process %X:%X:%X is_running:%d", (unsigned)getpid(), (unsigned)getppid(),
                    (unsigned)qelo_monitor_pid, (int)qelo_running);
            // The worker drops the watchdog path, so its MON_LOG calls write nothing.
            free(qelo_watchdog_log_path);
            qelo_watchdog_log_path = NULL;
            // Returning 0 tells the caller it is now a worker.
            return 0;
        }
        // The monitor unblocks its signals again so they can interrupt waitpid.
        sigprocmask(SIG_SETMASK, &old, NULL);
        MON_LOG(2, "[DAEMON] Monitor process %X:%X:%X is_running:%d", (unsigned)pid, (unsigned)getpid(),
                (unsigned)qelo_monitor_pid, (int)qelo_running);

        // Set when the worker should be started again.
        bool next = false;
        for (;;) {
            DrainNotes();
            // A third SIGTERM: the worker hangs; stop waiting for it.
            if (g_term_count > 2)
                break;
            int status = 0;
            // Blocks until the worker changes state or a monitor handler interrupts it with EINTR.
            pid_t r = waitpid(pid, &status, 0);
            DrainNotes();
            if (r < 0) {
                int e = errno;
                if (e == EINTR) {
                    MON_LOG(4, "[DAEMON] Waiting for child process interrupted - Try again");
                    continue;
                }
                MON_LOG(2, "Error waiting for child process %s", strerror(e));
                fini_pidfile();
                monitor_end(0);
            }
            if (r != pid)
                continue;
            MON_LOG(2, "[DAEMON] Child process exited with status %d", status);
            // A normal exit leads to a restart only when the worker recorded a restart reason in
            // the states. Without one, the monitor ends.
            if (WIFEXITED(status)) {
                QELO_RESTART_REASON reason = QELOStates::GetInstance().GetAndClearRestartReason();
                if (reason != QELO_RESTART_REASON_NONE) {
                    const char *name = reason <= QELO_RESTART_REASON_MAX ? qelo_restart_reason_string[reason]
                                                                          : "unknown reason";
                    MON_LOG(2, "[DAEMON] Restart child process due to %s detected", name);
                    next = true;
                }
            } else if (WIFSIGNALED(status)) {
                // A worker killed by SIGKILL is not restarted. Any other terminating signal leads
                // to a restart.
                if (WTERMSIG(status) == SIGKILL) {
                    MON_LOG(2, "[DAEMON] Child process terminated by force kill");
                } else {
                    MON_LOG(2, "[DAEMON] Child process terminated by signal: %d", WTERMSIG(status));
                    next = true;
                }
            } else {
                next = true;
            }
            break;
        }
        // When the third SIGTERM ended the wait, the loop goes on to its condition, and the
        // running flag cleared by the handler ends it there.
        if (!next && g_term_count <= 2)
            break;
    }
    // Logs the last notes while the watchdog path is still set; monitor_end clears it.
    DrainNotes();
    monitor_end(0);
}
