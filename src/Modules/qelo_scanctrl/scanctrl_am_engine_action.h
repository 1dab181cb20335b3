// Carrying out the actions a scan settled on the scanned file, through the request's I/O plug-in: deny,
// quarantine, clean, delete, pass (with the optional backup of a suspicious file). Cleaning lets the engine
// clean a local copy and then puts the cleaned content back: through the plug-in's replace for real-time
// scans, by rewriting the file in place for the others.
#ifndef SCANCTRL_AM_ENGINE_ACTION_H
#define SCANCTRL_AM_ENGINE_ACTION_H

#include "pirk.h"
#include "qelo_event_am.h"
#include "qelo_ioplugin.h"

// Scan action codes.
#define SCTRL_ACTION_DENY 0
#define SCTRL_ACTION_QUARANTINE 2
#define SCTRL_ACTION_CLEAN 3
#define SCTRL_ACTION_DELETE 4
#define SCTRL_ACTION_PASS 25
#define SCTRL_ACTION_NONE 255

// Template of the local copy a clean works on, relative to the daemon's working folder.
#define SCTRL_CLEAN_TEMPLATE "./molte/tmp/clean_virus.XXXXXX"

// Takes action_1st and, when its outcome is not 0, action_2nd; the outcomes go to act_1st_error_code and
// act_2nd_error_code. Always 0. io may be NULL (no file to act on).
int sctrl_engine_take_action_local(qelo_ioplugin *io, KxC ctx, qelo_scan_result *result);

// The two cleans: 0, or a negative code with the file left as it was (local clean) or as far as it was
// rewritten (in-place clean). No temporary copy survives either.
int am_engine_clean_virus_local(qelo_ioplugin *io, KxC ctx);
int am_engine_clean_virus(qelo_ioplugin *io, KxC ctx);

// The outcome of an action handler's result: its low byte, sign-extended; a failure whose low byte is 0
// (256, for one) gives -1, so it never reads as success.
int sctrl_action_outcome(int handler_result);

#endif
