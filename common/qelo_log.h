// Producer side of the daemon's logging: every message tests its level bit in qelo_log_mask, then goes
// through GLib's log front end, whose default handler (the logging service) queues it for the writer.
#ifndef QELO_LOG_H
#define QELO_LOG_H

#include <glib.h>

#ifdef __cplusplus
extern "C" {
#endif

// Bit (1 << level) enables a level: 2 critical, 3 error, 4 warning, 5 notice, 6 info, 7 debug.
extern int qelo_log_mask;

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
