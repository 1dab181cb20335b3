// The daemon's command line, its option lists and its ini file.
#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "main_internal.h"
#include "qelo_prefix.h"
#include "qelo_states.h"

// Set by -f.
std::string qelo_ini_file;
std::string qelo_work_dir;
// Cleared by -n.
int qelo_daemonise = 1;
int qelo_fips_requested = 0;
// Level 5 gives the log mask 31 through update_log_mask.
int qelo_debug_level = 5;
int qelo_exit_timeout = 5;
int qelo_core_file_count = 3;
int qelo_bt_file_count = 10;
int qelo_gdb_bt_file_count = 10;

// The monitor's loop runs only while this is exactly 1.
volatile sig_atomic_t qelo_running = 1;
// Stays 0 until do_daemon's monitor sets it. main_runloop skips its parent check while it is 0.
volatile pid_t qelo_monitor_pid = 0;

namespace {

// Option lists longer than 511 characters are cut off by the snprintf copy.
const size_t kOptionListMax = 511;
const int kDefaultQueueSize = 10000;

// Maps a value below 1 to 0 and a value above 10 to 10. For example, -3 gives 0, 25 gives 10 and 4
// stays 4.
int ClampFileCount(int32_t v)
{
    if (v < 1)
        return 0;
    if (v > 10)
        return 10;
    return v;
}

}  // namespace

// NULL and text without digits give 0. Values wrap to 32 bits, so "0xFFFFFFFF" gives -1.
int32_t main_number(const char *text)
{
    if (text == NULL)
        return 0;
    // Base 0: "0x" hexadecimal and a leading "0" octal are accepted, as the ini and option lists write them.
    unsigned long v = strtoul(text, NULL, 0);
    return (int32_t)(uint32_t)v;
}

// Level 5 gives mask 31 and level 3 gives 7. The same mask goes to syslog through setlogmask.
void update_log_mask(void)
{
    int mask;
    if (qelo_debug_level <= 0)
        mask = 0;
    else if (qelo_debug_level >= 8)
        mask = 255;
    else
        mask = (1 << qelo_debug_level) - 1;
    qelo_log_mask = mask;
    setlogmask(mask);
}

// Keeps the count within 2 to 1000, warning when it moves it.
void log_count_check(void)
{
    if (qelo_log_file_count < 2) {
        qelo_log_file_count = 2;
        MAIN_LOG(QELO_LOG_WARNING,
                 "qelo_log_file_count set too low or out of bounds, has been reset to the minimum log file count");
    } else if (qelo_log_file_count > 1000) {
        qelo_log_file_count = 1000;
        MAIN_LOG(QELO_LOG_WARNING, "qelo_log_file_count set too high, has been reset to the maximum log file count");
    }
}

// Keeps the size within 1 to 100 MB, warning when it moves it.
void log_MB_check(void)
{
    if (qelo_log_file_MB < 1) {
        qelo_log_file_MB = 1;
        MAIN_LOG(QELO_LOG_WARNING, "qelo_log_file_MB set too low or out of bounds, has been reset to the minimum log file MB");
    } else if (qelo_log_file_MB > 100) {
        qelo_log_file_MB = 100;
        MAIN_LOG(QELO_LOG_WARNING, "qelo_log_file_MB set too high, has been reset to the maximum log file MB");
    }
}

// strtok_r writes into the text it splits, so it works on a copy. Unknown keys are skipped, and
// values are applied in list order, so in "debug_level=3,debug_level=6" the 6 wins.
void parse_main_options(const char *text)
{
    if (text == NULL)
        return;
    char buf[kOptionListMax + 1];
    snprintf(buf, sizeof buf, "%s", text);

    char *items = NULL;
    for (char *item = strtok_r(buf, ",", &items); item != NULL; item = strtok_r(NULL, ",", &items)) {
        char *kv = NULL;
        char *key = strtok_r(item, "=", &kv);
        // strtok_r skips empty pieces. ",," therefore yields no item, "a==5" gives value "5", and
        // "key=" has no value and stops the parsing.
        char *value = key ? strtok_r(NULL, "=", &kv) : NULL;
        // A malformed item means the rest of the list cannot be trusted either.
        if (key == NULL || value == NULL)
            return;
        int32_t n = main_number(value);
        if (strcmp(key, "debug_level") == 0) {
            qelo_debug_level = n;
            update_log_mask();
        } else if (strcmp(key, "qelo_mem_limit") == 0) {
            qelo_mem_limit = n;
        } else if (strcmp(key, "qelo_max_event") == 0) {
            qelo_max_event = n;
        } else if (strcmp(key, "qelo_log_file_count") == 0) {
            qelo_log_file_count = n;
            log_count_check();
        } else if (strcmp(key, "qelo_log_file_MB") == 0) {
            qelo_log_file_MB = n;
            log_MB_check();
        } else if (strcmp(key, "qelo_thread_pool_mode") == 0) {
            // A mode that qelo_thread_pool_mode_valid rejects is stored as 0.
            qelo_thread_pool_mode_ini = qelo_thread_pool_mode_valid((unsigned)n) ? n : 0;
        } else if (strcmp(key, "qelo_sync_process_tp_cnt") == 0) {
            qelo_sync_process_tp_cnt = n;
        } else if (strcmp(key, "qelo_sync_file_tp_cnt") == 0) {
            qelo_sync_file_tp_cnt = n;
        } else if (strcmp(key, "qelo_async_common_tp_cnt") == 0) {
            qelo_async_common_tp_cnt = n;
        } else if (strcmp(key, "qelo_exit_timeout") == 0) {
            qelo_exit_timeout = n;
        } else if (strcmp(key, "qelo_core_file_count") == 0) {
            qelo_core_file_count = ClampFileCount(n);
        } else if (strcmp(key, "qelo_bt_file_count") == 0) {
            qelo_bt_file_count = ClampFileCount(n);
        } else if (strcmp(key, "qelo_gdb_bt_file_count") == 0) {
            qelo_gdb_bt_file_count = ClampFileCount(n);
        }
    }
}

// Only lines whose key is exactly "main" are used. Their value keeps the trailing newline, which
// main_number ignores, so "main=debug_level=3" sets level 3. A line longer than 1023 characters is
// read in pieces.
void read_ini_file(const char *path)
{
    FILE *fp = fopen(path, "re");
    if (fp == NULL) {
        fprintf(stderr, "fopen(%s) failed\n", path);
        return;
    }
    char line[1024];
    while (fgets(line, sizeof line, fp) != NULL) {
        char *eq = strchr(line, '=');
        if (eq == NULL || eq[1] == '\0')
            continue;
        *eq = '\0';
        if (strcmp(line, "main") == 0)
            parse_main_options(eq + 1);
    }
    fclose(fp);
}

// The -c and -M defaults shown are fixed numbers, not the current settings.
void print_usage(void)
{
    printf("Usage : qelo [-h] [-n] [-v debug_level] [-d workdir] [-g logdir] [-c log file count] [-M log file size]  "
           "[-m module_name] [-m module_name] ...\n");
    printf("Options(default)\n");
    printf("  -h              print help\n");
    printf("  -n              no daemon\n");
    printf("  -s              print stats\n");
    printf("  -v              debug level 0(off) ~ 8(verbose)\n");
    printf("  -d workdir      working directory(%s)\n", QELOPrefix::GetInstance().GetWorkDir().c_str());
    printf("  -g logdir\t\t  log directory\n");
    printf("  -c              log file count (%d)\n", 5);
    printf("  -M              log file size\t(%d) MB\n", 10);
    printf("  -q              log queue size (%d)\n", kDefaultQueueSize);
    printf("  -F              enable FIPS mode.\n");
    fflush(stdout);
}

// Used by -s: it prints the states from shared memory if it can attach, and returns 0 so the
// process ends with status 0.
static int print_states(void)
{
    QELOStates &states = QELOStates::GetInstance();
    states.SetProcessType(QELOStates::PROCESS_TYPE_PLAIN);
    states.SetWorkingFolder(qelo_work_dir.c_str());
    if (states.InitSharedMem()) {
        states.PrintStates();
        states.DeinitSharedMem();
    }
    fflush(stdout);
    return 0;
}

// Options are applied in command-line order, so a later -v overrides an earlier -o debug_level.
int process_options(int argc, char **argv)
{
    int c;
    while ((c = getopt(argc, argv, "v:d:P:L:nhf:VRFs:o:g:M:c:q:")) != -1) {
        switch (c) {
        case 'v':
            qelo_debug_level = atoi(optarg);
            update_log_mask();
            break;
        case 'd': {
            struct stat st;
            if (stat(optarg, &st) != 0)
                mkdir(optarg, 0755);
            if (access(optarg, W_OK) != 0) {
                printf("fail to write directory %s, exit.\n", optarg);
                fflush(stdout);
                return 1;
            }
            qelo_work_dir = optarg;
            break;
        }
        case 'P':
            qelo_running_platform = main_number(optarg);
            break;
        case 'L':
            qelo_mem_limit = main_number(optarg);
            break;
        case 'n':
            qelo_daemonise = 0;
            break;
        case 'f':
            qelo_ini_file = optarg;
            break;
        case 'V':
            qelo_exit_timeout = 20;
            qelo_running_on_zqva = 1;
            break;
        case 'R':
            qelo_rthook_support = 1;
            break;
        case 'F':
            qelo_fips_requested = 1;
            break;
        case 's':
            return print_states();
        case 'o':
            parse_main_options(optarg);
            break;
        case 'g':
            free(qelo_log_path);
            qelo_log_path = strdup(optarg);
            break;
        case 'M':
            qelo_log_file_MB = main_number(optarg);
            log_MB_check();
            break;
        case 'c':
            qelo_log_file_count = main_number(optarg);
            log_count_check();
            break;
        case 'q':
            qelo_log_queue_size = atoi(optarg);
            if (qelo_log_queue_size <= 0)
                qelo_log_queue_size = kDefaultQueueSize;
            break;
        case 'h':
        default:
            // Callers rely on the usage ending with status 0, whatever asked for it.
            print_usage();
            return 0;
        }
    }
    return -1;
}
