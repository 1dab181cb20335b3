// Log lines of the prevalence module carry "[TAVRY] " after the common prefix.
#ifndef TAVRY_LOG_H
#define TAVRY_LOG_H

#include "qelo_log.h"

#define TAVRY_LOG(level, fmt, ...) QELO_LOG(level, "[TAVRY] " fmt, ##__VA_ARGS__)

#endif
