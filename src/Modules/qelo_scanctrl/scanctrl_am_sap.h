// The active content detector's entry points as scan control calls them: its tables built and freed with
// the module, the data type of a scanned file settled before the engine scan, and the active content check.
#ifndef SCANCTRL_AM_SAP_H
#define SCANCTRL_AM_SAP_H

#include "pirk.h"
#include "qelo_event_am.h"
#include "qelo_ioplugin.h"

#ifdef __cplusplus
extern "C" {
#endif

// Builds the detector's tables; the module ignores the result.
int am_engine_sap_init(void);
void am_engine_sap_fini(void);
// Sets the result's true_type and sub_true_type (-2 when they cannot be had): from the metadata module
// when sctrl_filetype_cache_enable is set, else from the engine. 0; callers rely on the two fields only.
int am_engine_check_mime_type(KxC ctx, qelo_ioplugin *io, qelo_scan_result *result);
// Looks for active content in the file; a finding adds an entry and sets kind 12. Always 0.
int am_engine_scan_active_content(qelo_ioplugin *io, qelo_scan_result *result);

#ifdef __cplusplus
}
#endif

#endif
