// Scanning one file: a short-lived scan context cloned from the configuration's engine, the module's own
// content checks (data type, extension against type, MIME lists, active content), the engine scan during
// which the engine callbacks count what they meet, the result kind settled from those counts, the file's
// hashes and the actions. Also the optional timing record of a scan.
#ifndef SCANCTRL_AM_ENGINE_SCAN_H
#define SCANCTRL_AM_ENGINE_SCAN_H

#include <stdint.h>

#include <glib.h>

#include "pirk.h"
#include "qelo_event_am.h"
#include "qelo_ioplugin.h"

#ifdef __cplusplus
extern "C" {
#endif

struct scanctrl_am_engine_t;

// What am_engine_scanfile_local returns when it could not scan or the kind needs no engine code.
#define SCTRL_SCAN_SKIPPED 14

// Timing record of one scan (zeroed at allocation): seconds as doubles.
typedef struct am_time_info {
    GTimer *timer;  // NULL when it could not be made: the scan then goes untimed
    double total;   // set by the scan road
    double scan;
    double action;
} am_time_info;

// Scans the file behind io (or, without io, the result's target by path) with a clone of engine, and
// settles result: kind, counters, lists, hashes, actions. 0, the engine's code, or SCTRL_SCAN_SKIPPED.
int am_engine_scanfile_local(qelo_ioplugin *io, struct scanctrl_am_engine_t *engine, const char *path,
                             qelo_scan_result *result);
// The content checks run before the engine scan: the kind they decided (the engine scan is then
// skipped), the active content detector's result, or 0.
int am_engine_scan_content(KxC ctx, qelo_ioplugin *io, qelo_scan_result *result);

am_time_info *am_time_info_new(void);
void am_time_info_delete(am_time_info *info);
void am_time_info_show(uint32_t scan_id, am_time_info *info, const char *path);

#ifdef __cplusplus
}
#endif

#endif
