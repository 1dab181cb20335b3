// Helpers shared by the sources of the engine binding only.
#ifndef SCANCTRL_AM_ENGINE_INTERNAL_H
#define SCANCTRL_AM_ENGINE_INTERNAL_H

#include <string>

#include "qelo_log.h"

// Most lines of the engine binding are a fixed text behind the "[SCAN] " tag.
#define SCAN_LOG(level, text) QELO_LOG(level, "[SCAN] %s", (const char *)(text))

#endif
