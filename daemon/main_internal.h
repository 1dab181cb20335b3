// What the pieces of the daemon program share: its settings, the running flag, the monitor's identity, and
// the functions one piece calls in another. Everything logs as the source unit "main".
#ifndef QELO_DAEMON_MAIN_INTERNAL_H
#define QELO_DAEMON_MAIN_INTERNAL_H

#include <signal.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>

#include "qelo_common.h"
#include "qelo_log.h"

#define QELO_VERSION_TEXT "1.1.0.1938"
#define QELO_MAIN_UNIT "main.cpp"

#define MAIN_LOG(level, fmt, ...) QELO_LOG_AT(level, QELO_MAIN_UNIT, __LINE__, __func__, fmt, ##__VA_ARGS__)
#define MAIN_LOG_FN(level, func, fmt, ...) QELO_LOG_AT(level, QELO_MAIN_UNIT, __LINE__, func, fmt, ##__VA_ARGS__)
// Lines of the restart monitor and of the starting process: appended straight to the watchdog log.
#define MON_LOG(level, fmt, ...) monitor_log((level), __LINE__, __func__, fmt, ##__VA_ARGS__)

// ---- Settings (main_options.cpp) ----------------------------------------------------------------------
extern std::string qelo_ini_file;
extern std::string qelo_work_dir;
extern int qelo_daemonise;
extern int qelo_fips_requested;
extern int qelo_debug_level;
extern int qelo_exit_timeout;
extern int qelo_core_file_count;
extern int qelo_bt_file_count;
extern int qelo_gdb_bt_file_count;

// Cleared by the exit paths, the monitor's SIGTERM and the fatal handlers; read by the loops.
extern volatile sig_atomic_t qelo_running;
// The restart monitor's pid, inherited by every worker; 0 without a monitor.
extern volatile pid_t qelo_monitor_pid;

// Level to mask: 0 or below gives 0, 1..7 gives 2^N - 1, 8 and above 255. Also the syslog mask.
void update_log_mask(void);
void log_count_check(void);
void log_MB_check(void);
// Comma-separated key=value items; an item without key or value ends the parsing.
void parse_main_options(const char *text);
void read_ini_file(const char *path);
void print_usage(void);
// Reads the command line. Returns -1 to go on, otherwise the exit status the process ends with now.
int process_options(int argc, char **argv);
// strtoul with base 0, truncated to 32 bits and stored signed.
int32_t main_number(const char *text);

// ---- Restart monitor (main_daemon.cpp) -----------------------------------------------------------------
#define QELO_RESTART_RING 8
#define QELO_RESTART_WINDOW_S 512
int do_daemon(const char *workdir);
int real_zq_am(uint32_t pid);
void fini_pidfile(void);
// Ring entries that lie inside the window ending now (times in seconds, 64-bit: no 2038 wrap).
int restart_count_in_window(const int64_t ring[QELO_RESTART_RING], int64_t now);
// 1000 * 2^(n-1) milliseconds for n starts in the window; 0 for none.
int restart_delay_ms(int n);
void monitor_log(int level, int line, const char *func, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
// Runs a program without a shell and waits for it; extra_env entries are added to the environment.
// Returns its wait status, or -1 with errno set when it could not be started.
int run_program_wait(const char *path, char *const argv[], char *const extra_env[]);

// ---- Worker signals, main loop, shut-down (main_signal.cpp) -----------------------------------------------
int install_worker_signals(void);
// Start-up mask: INT, TERM, ALRM, USR1, USR2 blocked; the fatal set unblocked.
void set_startup_sigmask(void);
// Running mask plus the thread that takes INT, TERM, USR1 and USR2 with sigwait.
void start_signal_thread(void);
// Prepares the path the fatal handlers write their line to, while writing files is still allowed.
void prepare_fatal_log(void);
// Writes one daemon log line with async-signal-safe calls only.
void signal_safe_log(int level, int line, const char *func, const char *text, uint32_t a, uint32_t b);
int main_runloop(qelo_ctx *ctx);
void main_shutdown_target(void);
// The exit watchdog; arg, when not NULL, is a sem_t posted once the countdown has started.
void *main_exit(void *arg);

// ---- Start-up helpers (main.cpp) -------------------------------------------------------------------------
int qelo_main_send_event(uint32_t event_id, uint32_t destination, bool sync);
void crypto_init(void);
void crypto_term(void);

#endif
