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
// when sctrl_filetype_cache_enable is set, else from the engine; with scan option 0x80 the pair is then
// refined from the file's bytes and extension. 0; callers rely on the two fields only.
int am_engine_check_mime_type(KxC ctx, qelo_ioplugin *io, qelo_scan_result *result);
// Looks for active content in the file by its data type; a finding adds an "HX_ACTIVE_CONTENT_" entry
// (kind 12, malware type 8) and sets virus_found to 12. Always 0.
int am_engine_scan_active_content(qelo_ioplugin *io, qelo_scan_result *result);
// The encoding a UTF-16 byte-order mark declares (1 or 2), else 0; *encoding gets the declared encoding, or
// the one the first 128 bytes look like (0, 1 or 2). A head that cannot be read gives 0 / 0.
int sapscan_get_encoding(qelo_ioplugin *io, int *encoding);

#ifdef __cplusplus
}
#endif

#endif
