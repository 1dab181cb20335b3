// The daemon's logging. Producer side: every message tests its level bit in qelo_log_mask, then goes
// through GLib's log front end. Service side: GLib's default handler (qelo_log_handler) queues the message,
// one writer thread drains the queue into "<qelo_log_path>/zq_am.log" (and, for threads serving a guest VM
// listed in "zq_am-guest.ini", into that guest's own file), rotating files by size and count.
#ifndef QELO_LOG_H
#define QELO_LOG_H

#include <stdint.h>
#include <stdio.h>

#include <glib.h>

#ifdef __cplusplus
extern "C" {
#endif

// Bit (1 << level) enables a level: 2 critical, 3 error, 4 warning, 5 notice, 6 info, 7 debug.
extern int qelo_log_mask;

// Settings the daemon changes before qelo_log_init. Size and count are copied into each stream when it is
// created; the folder is read at every open. qelo_log_path is owned (malloc'ed) and freed by qelo_log_fini.
extern char *qelo_log_path;
extern int qelo_log_file_MB;
extern int qelo_log_file_count;
extern int qelo_log_queue_size;
extern int qelo_log_stop;
// File into which the restart monitor appends its own lines (not owned here).
extern char *qelo_watchdog_log_path;
extern const char *qelo_log_prinames[8];
extern const char *QELO_LOG_DOM0;

// One queued message.
typedef struct _qelo_log_message {
    int32_t level;   // GLib level flags as received; kept, never printed
    int64_t tv_sec;  // creation time
    long tv_usec;
    char *uuid;      // the creating thread's log uuid (<= 48 bytes), NULL when it has none
    char *domain;    // GLib log domain (<= 48 bytes), NULL when none
    char *text;      // message text (<= 2048 bytes), NULL when none
    int32_t pid;
    int32_t tid;     // get_thread_ID() of the creating thread
    int32_t seq;     // g_log_new_count after this message's increment
} qelo_log_message;

// One open log stream.
typedef struct _qelo_log_info {
    char *uuid;          // NULL for the main stream
    char *name;          // "zq_am" or "zq_am-guest-<uuid>"
    int32_t rotate_count;
    int32_t file_count;
    int32_t size_mb;
    FILE *file;          // "<qelo_log_path>/<name>.log" in append mode, NULL when it cannot be opened
} qelo_log_info;

extern GAsyncQueue *qelo_log_queue;
extern GThread *qelo_log_thread;
extern int qelo_log_tid;
extern qelo_log_info *qelo_am_log;
extern char *uuid_contents;
extern char **uuid_filter;
extern volatile uint32_t q_drop_len;
extern volatile int32_t g_log_new_count;
extern volatile int32_t g_log_delete_count;
extern volatile int32_t g_log_error_count;

int qelo_log_key_init(void);
void qelo_log_init(void);
void qelo_log_fini(void);

// The calling thread's log uuid (at most 47 characters are kept). A uuid selects the guest stream.
void qelo_log_set_uuid(const char *uuid);
// NULL when the thread has none or it holds anything but ASCII letters, digits and '-'.
const char *qelo_log_get_uuid(void);

void qelo_log_handler(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer user_data);
// Direct writer: formats one line straight into file (and onto standard output), never touching the queue.
// Standard output gets every line in a single write, so a line stays whole beside other writers there.
void qelo_log_log(FILE *file, const char *format, ...) G_GNUC_PRINTF(2, 3);
void *qelo_log_mainloop(void *arg);
void qelo_log_handle_message(qelo_log_info *am_log, GHashTable *guests, qelo_log_message *message);
void qelo_log_format_log(FILE *first, qelo_log_message *message, int to_stdout, FILE *second);
void qelo_log_rotate(qelo_log_info *info);
gboolean qelo_log_monitor(FILE *file);

qelo_log_info *qelo_log_info_new(const char *name, const char *uuid);
void qelo_log_info_delete(qelo_log_info *info);
void qelo_log_open(qelo_log_info *info);
void qelo_log_close(qelo_log_info *info);

qelo_log_message *qelo_log_message_new(const char *domain, int level, const char *text);
void qelo_log_message_delete(qelo_log_message *message);

int get_thread_ID(void);
void xfree(void *p);

#ifdef __cplusplus
}
#endif

#define QELO_LOG_CRIT 2
#define QELO_LOG_ERR 3
#define QELO_LOG_WARNING 4
#define QELO_LOG_NOTICE 5
#define QELO_LOG_INFO 6
#define QELO_LOG_DEBUG 7

#define QELO_LOG_ENABLED(level) ((qelo_log_mask & (1 << (level))) != 0)

// Logs with an explicit source position; for the few lines that must name another function.
#define QELO_LOG_AT(level, file, line, func, fmt, ...)                                                 \
    do {                                                                                               \
        if (QELO_LOG_ENABLED(level))                                                                   \
            g_log(NULL, G_LOG_LEVEL_MESSAGE, "[zq_am/%d] | " fmt " | %s:%d:%s", (int)(level),          \
                  ##__VA_ARGS__, (file), (int)(line), (func));                                         \
    } while (0)

#define QELO_LOG(level, fmt, ...) QELO_LOG_AT(level, __FILE_NAME__, __LINE__, __func__, fmt, ##__VA_ARGS__)

#endif
