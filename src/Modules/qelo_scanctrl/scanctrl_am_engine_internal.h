// Helpers shared by the sources of the engine binding only.
#ifndef SCANCTRL_AM_ENGINE_INTERNAL_H
#define SCANCTRL_AM_ENGINE_INTERNAL_H

#include <stdint.h>

#include <string>

#include "pirk.h"
#include "qelo_log.h"

// Most lines of the engine binding are a fixed text behind the "[SCAN] " tag.
#define SCAN_LOG(level, text) QELO_LOG(level, "[SCAN] %s", (const char *)(text))

// The version number of a pattern family read into base; false (logged) when the engine refused the query.
bool am_engine_pattern_version(KxC base, const char *family, uint32_t *version);

#endif
