// The worker's signals, its main loop, the wxWidgets log target and the exit watchdog.
//
// SIGINT, SIGTERM, SIGUSR1 and SIGUSR2 stay blocked in every thread of the worker; one thread takes them
// with sigwait and does the work (sending the exit event, logging, changing the level) outside signal
// context. Fatal signals run their handlers in signal context, which only close descriptors, clear the
// running flag, write one prepared-path log line with async-signal-safe calls, and abort.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <wx/log.h>

#include "main_internal.h"
#include "qelo_module_mgr.h"
#include "qelo_prefix.h"
#include "qelo_states.h"

namespace {

// Set by fatal_signal_handler, so that abort_signal_handler, run by the abort() that follows, does
// not close the hook descriptors a second time.
volatile sig_atomic_t g_fatal_signal = 0;
// Filled by prepare_fatal_log. While it is empty, signal_safe_log writes nothing.
char g_fatal_log_path[4096];
long g_utc_offset = 0;  // seconds east of UTC, taken when the path is prepared

// These signals are unblocked at start-up so their handlers can run in whichever thread raises
// them.
const int kFatalSet[] = {SIGQUIT, SIGILL, SIGFPE, SIGSEGV, SIGBUS, SIGSYS, SIGTRAP, SIGXCPU, SIGXFSZ};

// ---- Async-signal-safe formatting -----------------------------------------------------------------------
struct SafeBuf {
    // Never terminated with a NUL: the line is written with len as its length. Put and PutChar
    // stop at 511 bytes, so text beyond that is dropped.
    char data[512];
    size_t len = 0;
    void Put(const char *s)
    {
        while (*s && len < sizeof data - 1)
            data[len++] = *s++;
    }
    void PutChar(char c)
    {
        if (len < sizeof data - 1)
            data[len++] = c;
    }
    void PutNum(unsigned long v, unsigned base, int width, bool upper = true)
    {
        // Digits are made from the least significant one into tmp and emitted in reverse, with
        // zeros padding up to width. For example, 7 in base 10 with width 2 gives "07", and 255 in
        // base 16 gives "FF".
        char tmp[32];
        int n = 0;
        const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        do {
            tmp[n++] = digits[v % base];
            v /= base;
        } while (v != 0 && n < (int)sizeof tmp);
        while (n < width && n < (int)sizeof tmp)
            tmp[n++] = '0';
        while (n > 0)
            PutChar(tmp[--n]);
    }
};

// Civil date of a day count since 1970-01-01 (proleptic Gregorian).
void CivilFromDays(long z, long *y, unsigned *m, unsigned *d)
{
    // Shifts the day count so that years start on 1 March, putting the leap day at the end of each
    // year. Day 0 comes out as 1970-01-01.
    z += 719468;
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = (unsigned)(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long yy = (long)yoe + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = yy + (*m <= 2);
}

void close_hook_fds()
{
    // Each descriptor is set to -1 once closed, so a second call skips it.
    int *fds[] = {&qelo_rtscan_hook_fd, &qelo_bm_hook_fd, &qelo_fanotify_hook_fd};
    for (int *fd : fds) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
}

// The pid-file clean-up as a worker (or a monitor-less daemon) runs it: only the monitor owns the file.
void safe_fini_pidfile()
{
    // Never removes the pid file: outside the monitor it only logs that the worker tried.
    pid_t self = getpid();
    if (self != qelo_monitor_pid)
        signal_safe_log(2, __LINE__, "fini_pidfile", "Pid %X/%X try to delete pid file, but it's child.",
                        (uint32_t)self, (uint32_t)qelo_monitor_pid);
}

void fatal_signal_handler(int signo)
{
    // The hook descriptors are closed first, before anything else in the handler can fail.
    close_hook_fds();
    g_fatal_signal = signo;
    qelo_running = 0;
    if (signo != SIGSEGV)
        safe_fini_pidfile();
    // abort raises SIGABRT, whose handler sees g_fatal_signal already set and does not close the
    // descriptors again.
    abort();
}

void abort_signal_handler(int signo)
{
    // Closes the descriptors only when no fatal handler has already done so.
    if (g_fatal_signal == 0) {
        close_hook_fds();
        g_fatal_signal = signo;
    }
    qelo_running = 0;
    safe_fini_pidfile();
    // Reset before returning. abort then goes on to end the process.
    g_fatal_signal = 0;
}

// Never runs in practice: these signals stay blocked and the signal thread takes them.
void deferred_signal_handler(int) {}

void shutdown_process()
{
    // Asks the main loop to exit through its event queue. When no event can be allocated, clearing
    // the flag ends the loop at its next pass, at most 10 s later.
    qelo_event *event = qelo_event_alloc(0);
    if (event != NULL) {
        event->destination = QELO_EVENT_MAIN;
        event->event_id = QELO_EVENT_MAIN_EXIT;
        send_qelo_event_async(event);
        qelo_event_release(event);
    } else {
        qelo_running = 0;
    }
    MAIN_LOG_FN(QELO_LOG_INFO, "shutdown_process", "shutdown process");
}

void change_debug_level(int delta, const char *func)
{
    // The level has no bounds of its own; update_log_mask maps levels below 0 to mask 0 and levels
    // above 8 to 255.
    int old = qelo_debug_level;
    if (QELO_LOG_ENABLED(0))
        MAIN_LOG_FN(0, func, "debug_level changed: %d->%d\n", old, old + delta);
    qelo_debug_level = old + delta;
    update_log_mask();
}

void DeferredSet(sigset_t *set)
{
    sigemptyset(set);
    sigaddset(set, SIGINT);
    sigaddset(set, SIGTERM);
    sigaddset(set, SIGUSR1);
    sigaddset(set, SIGUSR2);
}

void *signal_thread(void *)
{
    sigset_t set;
    DeferredSet(&set);
    for (;;) {
        int signo = 0;
        // sigwait returns an error number rather than setting errno; a failure just waits again.
        if (sigwait(&set, &signo) != 0)
            continue;
        switch (signo) {
        case SIGINT:
        case SIGTERM:
            shutdown_process();
            break;
        case SIGUSR1:
            change_debug_level(1, "inc_debug_level");
            break;
        case SIGUSR2:
            change_debug_level(-1, "dec_debug_level");
            break;
        default:
            break;
        }
    }
    return NULL;
}

// Routes every wxWidgets log record into the daemon log at level 2.
class CQeloLog : public wxLog {
protected:
    void DoLogText(const wxString &msg) override
    {
        if (QELO_LOG_ENABLED(2))
            QELO_LOG_AT(2, QELO_MAIN_UNIT, __LINE__, "DoLogString", "%s", (const char *)msg.utf8_str());
    }
};

// Created by main_runloop and deleted by main_shutdown_target.
CQeloLog *g_wx_target = NULL;

}  // namespace

void signal_safe_log(int level, int line, const char *func, const char *text, uint32_t a, uint32_t b)
{
    // Builds the line without allocation or stdio, so it can run inside a signal handler.
    if (g_fatal_log_path[0] == '\0' || !QELO_LOG_ENABLED(level))
        return;
    SafeBuf out;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Uses the offset taken in prepare_fatal_log, because localtime cannot be called here.
    long local = (long)ts.tv_sec + g_utc_offset;
    // C division truncates toward zero. A local time of -1 gives days 0 and secs -1, which the
    // correction turns into day -1 at 86399 s, that is 1969-12-31 23:59:59.
    long days = local / 86400, secs = local % 86400;
    if (secs < 0) {
        secs += 86400;
        days -= 1;
    }
    long y;
    unsigned mo, d;
    CivilFromDays(days, &y, &mo, &d);
    out.PutNum((unsigned long)y, 10, 4);
    out.PutChar('-');
    out.PutNum(mo, 10, 2);
    out.PutChar('-');
    out.PutNum(d, 10, 2);
    out.PutChar(' ');
    out.PutNum((unsigned long)(secs / 3600), 10, 2);
    out.PutChar(':');
    out.PutNum((unsigned long)(secs / 60 % 60), 10, 2);
    out.PutChar(':');
    out.PutNum((unsigned long)(secs % 60), 10, 2);
    out.PutChar('.');
    // Nanoseconds become microseconds padded to six digits.
    out.PutNum((unsigned long)(ts.tv_nsec / 1000), 10, 6);
    out.Put(": [zq_am/");
    out.PutNum((unsigned long)level, 10, 1);
    out.Put("] | ");
    // The text holds at most two "%X" conversions, filled with a and b in order.
    int arg = 0;
    for (const char *p = text; *p; ++p) {
        if (p[0] == '%' && p[1] == 'X') {
            // The first %X takes a and any later one takes b, each in hex without padding.
            out.PutNum(arg++ == 0 ? a : b, 16, 1);
            ++p;
        } else {
            out.PutChar(*p);
        }
    }
    out.Put(" | ");
    out.Put(QELO_MAIN_UNIT);
    out.PutChar(':');
    out.PutNum((unsigned long)line, 10, 1);
    out.PutChar(':');
    out.Put(func);
    out.Put(" | ");
    out.PutNum((unsigned long)getpid(), 16, 1);
    out.PutChar(':');
    out.PutNum((unsigned long)syscall(SYS_gettid), 16, 1);
    out.Put(":0::");
    out.PutChar('\n');
    // O_APPEND puts each write at the current end of the file, even when another process writes
    // the same log.
    int fd = open(g_fatal_log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (write(fd, out.data, out.len) < 0) {
    }
    close(fd);
}

void prepare_fatal_log(void)
{
    // Must run before a fatal signal can arrive. A path longer than 4095 bytes is truncated.
    const char *dir = qelo_log_path ? qelo_log_path : ".";
    snprintf(g_fatal_log_path, sizeof g_fatal_log_path, "%s/%s.log", dir,
             QELOPrefix::GetInstance().GetProcessName().c_str());
    time_t now = time(NULL);
    struct tm tm;
    // tm_gmtoff is the offset at preparation time, and every later line uses it.
    if (localtime_r(&now, &tm))
        g_utc_offset = tm.tm_gmtoff;
}

// Handlers are installed without SA_RESTART and with empty masks. SIGPIPE is ignored, so a write
// to a closed pipe fails with EPIPE instead. The first failure returns -1 and leaves the earlier
// entries installed.
int install_worker_signals(void)
{
    struct Entry {
        int signo;
        void (*handler)(int);
    };
    const Entry table[] = {
        {SIGINT, deferred_signal_handler},  {SIGTERM, deferred_signal_handler}, {SIGUSR1, deferred_signal_handler},
        {SIGUSR2, deferred_signal_handler}, {SIGQUIT, fatal_signal_handler},    {SIGILL, fatal_signal_handler},
        {SIGFPE, fatal_signal_handler},     {SIGSEGV, fatal_signal_handler},    {SIGBUS, fatal_signal_handler},
        {SIGSYS, fatal_signal_handler},     {SIGTRAP, fatal_signal_handler},    {SIGXCPU, fatal_signal_handler},
        {SIGXFSZ, fatal_signal_handler},    {SIGABRT, abort_signal_handler},    {SIGPIPE, SIG_IGN},
    };
    for (const Entry &e : table) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = e.handler;
        sigemptyset(&sa.sa_mask);
        if (sigaction(e.signo, &sa, NULL) != 0)
            return -1;
    }
    return 0;
}

void set_startup_sigmask(void)
{
    // SIGALRM is blocked along with the four signals the signal thread takes.
    sigset_t block, unblock;
    DeferredSet(&block);
    sigaddset(&block, SIGALRM);
    sigemptyset(&unblock);
    for (int s : kFatalSet)
        sigaddset(&unblock, s);
    // Changes only the calling thread; threads created after this inherit its mask.
    pthread_sigmask(SIG_BLOCK, &block, NULL);
    pthread_sigmask(SIG_UNBLOCK, &unblock, NULL);
}

void start_signal_thread(void)
{
    // The mask is set before the thread is created, so the new thread starts with the four signals
    // blocked, as sigwait needs.
    set_startup_sigmask();
    pthread_t tid;
    int rc = pthread_create(&tid, NULL, signal_thread, NULL);
    if (rc != 0) {
        MAIN_LOG(QELO_LOG_ERR, "pthread_create signal thread failed: %s(%d)", strerror(rc), rc);
        return;
    }
    // Detached, because the thread is never joined.
    pthread_detach(tid);
}

int main_runloop(qelo_ctx *ctx)
{
    g_wx_target = new CQeloLog;
    // SetActiveTarget returns the previous target, which is deleted here.
    delete wxLog::SetActiveTarget(g_wx_target);
    wxLog::SetVerbose(true);
    wxLog::EnableLogging(true);
    wxLog::SetLogLevel(wxLOG_Info);
    // The daemon log stamps its own lines; wxWidgets would put its time of day in front of every text.
    wxLog::DisableTimestamp();
    wxLogVerbose("wxLogging has been initialized entering main loop");

    while (qelo_running) {
        // When the monitor is gone, the worker is reparented and getppid no longer returns the
        // monitor's pid, so the worker stops.
        if (qelo_monitor_pid != 0 && getppid() != qelo_monitor_pid) {
            MAIN_LOG(QELO_LOG_ERR, "ppid %X != %X exit, and pid %X break mainloop", (unsigned)getppid(),
                     (unsigned)qelo_monitor_pid, (unsigned)getpid());
            qelo_running = 0;
            break;
        }
        // The 10 s timeout makes the parent check and the log flush run at least that often, even
        // when no events arrive.
        qelo_event *event = (qelo_event *)g_async_queue_timeout_pop(ctx->coreQueue, 10 * G_USEC_PER_SEC);
        if (event != NULL) {
            switch (event->event_id) {
            case QELO_EVENT_MAIN_EXIT:
                qelo_running = 0;
                MAIN_LOG(QELO_LOG_CRIT, "event is received. exit application");
                break;
            case QELO_EVENT_MAIN_RELOAD_MODULE:
                MAIN_LOG(QELO_LOG_NOTICE, "event is received. reload module\n");
                // The payload is copied only when it holds at least four bytes.
                if (event->payload != NULL && event->payload_size >= sizeof(uint32_t)) {
                    uint32_t id;
                    memcpy(&id, event->payload, sizeof id);
                    ModuleMgr::GetInstance()->ReloadModule(id);
                }
                break;
            case QELO_EVENT_MAIN_THREAD_POOL_MODE_CHANGED:
                // Clearing the flag ends this worker. The recorded reason makes the monitor start
                // a new one after the normal exit.
                qelo_running = 0;
                if (QELOStates::GetInstance().SetRestartReason(QELO_RESTART_REASON_CHANGE_THREAD_POOL))
                    MAIN_LOG(QELO_LOG_CRIT, "Change thread pool mode, exit application");
                else
                    MAIN_LOG(QELO_LOG_CRIT, "Set restart reason %d failed", (int)QELO_RESTART_REASON_CHANGE_THREAD_POOL);
                break;
            default:
                break;
            }
            qelo_event_release(event);
        }
        wxLog::FlushActive();
    }
    return 0;
}

void main_shutdown_target(void)
{
    // The target is detached before it is deleted, so wxWidgets never holds a pointer to a deleted
    // object.
    if (g_wx_target != NULL) {
        wxLog::SetActiveTarget(NULL);
        delete g_wx_target;
        g_wx_target = NULL;
    }
}

void *main_exit(void *armed)
{
    // A timeout of 0 or less skips the countdown and goes straight to the exit.
    const int timeout = qelo_exit_timeout;
    if (QELO_LOG_ENABLED(2))
        MAIN_LOG(2, "[MainExit] >> %s Countdown %d", "main_exit", timeout);
    // Posted once the countdown is under way, so whoever waits on the semaphore knows it has
    // started.
    if (armed != NULL)
        sem_post(static_cast<sem_t *>(armed));
    for (int n = timeout; n >= 1; --n) {
        if (QELO_LOG_ENABLED(2))
            MAIN_LOG(2, "[MainExit] Countdown %d/%d seconds ...", n, timeout);
        sleep(1);
    }
    if (QELO_LOG_ENABLED(2))
        MAIN_LOG(2, "[MainExit] << %s", "main_exit");
    // Gives the log writer a moment for the last lines; the exit itself cannot wait on anything.
    for (int i = 0; i < 20 && qelo_log_queue != NULL && g_async_queue_length(qelo_log_queue) > 0; ++i)
        usleep(10000);
    // The wait for the log queue lasts at most 200 ms, 20 rounds of 10 ms, before this last pause.
    usleep(20000);
    // _Exit ends the process with status 1 without running atexit handlers or destructors.
    _Exit(1);
}
