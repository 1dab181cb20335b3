// What the client's sources share and do not export.
#ifndef QELO_SOREL_INTERNAL_H
#define QELO_SOREL_INTERNAL_H

#include <string>

#include "qelo_log.h"
#include "qelo_sorel.h"

#define SOREL_LOG(level, fmt, ...) QELO_LOG(level, "[SOREL] " fmt, ##__VA_ARGS__)
// Every operation shows its entry and return at debug level.
#define SOREL_TRACE_IN() SOREL_LOG(QELO_LOG_DEBUG, "%s() >>>", __func__)
#define SOREL_TRACE_OUT() SOREL_LOG(QELO_LOG_DEBUG, "%s() <<<", __func__)

extern "C" {
QELO_SOREL_API int qelo_sorel_so_loaded(void);
QELO_SOREL_API void qelo_sorel_so_unloading(void);
}

// Frees the strings of the configuration copy the context holds and zeroes it.
void sorel_free_applied_config(qelo_global_config *config);
// Whether the check thread should stop, read under the context's mutex.
int sorel_get_terminated(qelo_sorel_ctx *ctx);
// Wide text of at most max characters as UTF-8, for log lines.
std::string sorel_wchar_to_utf8(const wchar_t *text, size_t max);

#endif
