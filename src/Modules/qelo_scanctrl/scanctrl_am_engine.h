// The binding of the scan engine's contexts. Each engine generation has one engine manager: a base scan
// context that reads the pattern files once, records the engine and pattern versions and loads the two
// suspicious-object (Tollen) lists. Every configuration information gets one engine: a context that shares
// the base context's patterns, carries that configuration's settings and has the scan callbacks installed.
// Scans never use an engine's context directly: they clone a short-lived child from it.
//
// Also here: the settings applied to an engine, the engine extension's switches and telemetry, the
// callbacks through which the engine reports every scanned object into the scan's result, the result's
// list adders, and the engine and pattern version reports.
#ifndef SCANCTRL_AM_ENGINE_H
#define SCANCTRL_AM_ENGINE_H

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>

#include <glib.h>

#include "pirk.h"
#include "qelo_am_config.h"
#include "qelo_common.h"
#include "qelo_event_am.h"
#include "scanctrl_am_config.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const char SCANCTRL_AM_ENGINE_MANAGER_TYPE[];  // "scanctrl_am_engine_manager_t"
extern const char SCANCTRL_AM_ENGINE_TYPE[];          // "scanctrl_am_engine_t"

typedef struct _am_eng_info {
    const char *type;                   // SCANCTRL_AM_ENGINE_MANAGER_TYPE
    KxC m_kxc;                          // the base context; owned
    KxPatternState m_pattern_state;     // filled by every family read into the base context
    GList *m_engines;                   // scanctrl_am_engine_t *, newest first; owned
    Kx_SOREL_HANDLE *m_psorel_handle;   // cloud scan mode only; not owned
} scanctrl_am_engine_manager_t;

typedef struct scanctrl_am_engine_t {
    const char *type;                          // SCANCTRL_AM_ENGINE_TYPE
    scanctrl_am_config_info_t *m_pconfig_info;  // one reference held
    KxC m_kxc;                                 // owned
} scanctrl_am_engine_t;

// Held around KxInit, KxReadVirusPattern and KxQuit of engine, clone and scan contexts, never across a scan.
extern pthread_mutex_t am_engine_mutex;
// Held around the engine clean of real-time scans.
extern pthread_mutex_t sctrl_clean_mutex;

// What a scan hands the engine as user data; every callback finds the scan's result through it.
typedef struct sctrl_scan_user_data_t {
    qelo_scan_result *sresult;
    qelo_ioplugin *ioplugin;
} sctrl_scan_user_data_t;

// ---- Engine manager and engines --------------------------------------------------------------------
// cloud non-zero: cloud scan mode (main family "sorel$oth.", the handle goes to every engine). NULL when
// the base context, the pattern path or the main family fails.
scanctrl_am_engine_manager_t *am_engine_manager_new(int cloud, Kx_SOREL_HANDLE *sorel_handle);
const char *am_engine_manager_check(const scanctrl_am_engine_manager_t *manager);
void am_engine_manager_delete(scanctrl_am_engine_manager_t *manager);
// Makes, configures and lists an engine for info; the info then points at it. NULL on failure, when the
// info's engine is cleared if it was one of an older generation.
scanctrl_am_engine_t *am_engine_new(scanctrl_am_engine_manager_t *manager, scanctrl_am_config_info_t *info);
const char *am_engine_check(const scanctrl_am_engine_t *engine);
// Frees the engine (not touching the manager's list) and gives its reference back.
void am_engine_delete(scanctrl_am_engine_t *engine);
// One engine for every configuration information of the configuration manager; returns 0.
int am_vm_engine_manager_start(scanctrl_am_config_manager_t *config_manager,
                               scanctrl_am_engine_manager_t *engine_manager);
// 0 with a new child context of the engine's (the caller quits it), or 14 with *out NULL.
int am_engine_clone_kxc(KxC *out, scanctrl_am_engine_t *engine);
// Module-private, open to tests: one suspicious-object list into the base context (0 or a negative code),
// and one line of "pattern.info".
int load_tollen_list(KxC base, const char *file, int source_type);
void save_pattern_info(const char *prefix, const char *suffix);

// ---- Settings and telemetry -------------------------------------------------------------------------
void am_engine_set_config(scanctrl_am_config_info_t *info, scanctrl_am_engine_t *engine);
// 1 when the engine extension's scan configuration changed, else 0.
int on_moltex_config_change(const qelo_global_config *global);
// 1 when the effective hypersensitive mode changed, else 0.
int on_suspicious_event_config_change(const qelo_global_config *global);
int am_engine_start_telemetry_service(int threads, int enable);
int am_engine_stop_telemetry_service(int timeout);
// Status bits 0x80000001 (enabled flag), 0x80000002 (metrics), 0x80000004 (telemetry) for what failed; the
// texts are new strings owned by the caller.
uint32_t am_engine_get_telemetry(uint32_t *scan_config, uint32_t *reserved, bool *enabled, char **metrics,
                                 char **telemetry);
// The engine extension's scan configuration: bit 0 scanning on, bit 1 assessment mode.
int am_engine_moltex_scan_config(void);

// ---- Callbacks -------------------------------------------------------------------------------------
#define SCTRL_MALWARE_TYPE_COUNT 17
#define SCTRL_MALWARE_TYPE_NONE 17  // no row of the table matched
#define SCTRL_OFFICE_MACRO_COUNT 9
extern const char *const qelo_scan_malware_type_table[SCTRL_MALWARE_TYPE_COUNT];
extern const char *const office_macros[SCTRL_OFFICE_MACRO_COUNT];
extern const char *const qelo_scan_virus_detection_type_table[QELO_SCAN_ENGINE_GROUPS];  // UDF, CDF, GLOBAL

int sctrl_process_file(KxC ctx, KxPFCB *pfcb, int32_t time, int32_t *action);
int sctrl_scan_callback(KxC ctx, KxPFCB *pfcb, int32_t *action);
int sctrl_scan_error_callback(KxC ctx, KxPFCB *pfcb);
int sctrl_pre_exact_arch(KxC ctx, const char *member, const char *archive, void *user);
int sctrl_post_exact_arch(KxC ctx, RESOURCE *resource, void *user);
int sctrl_process_ole_embed(KxC ctx, KxOleEmbedInfo *oei, void *user);
// The engine's report of the first and second action it took itself: 0, 1 (repeat with the action set) or
// -88 (stop the archive scan).
int sctrl_action_callback(KxC ctx, KxPFCB *pfcb, int32_t *action);
int sctrl_action2_callback(KxC ctx, KxPFCB *pfcb, int32_t *action);
// Records an action on the newest virus-information entry: which 2 the first, 3 the second. -1 without one.
int sctrl_scan_set_action_result(qelo_scan_result *result, int which, uint8_t action, uint32_t status);

// ---- Result lists ----------------------------------------------------------------------------------
// 0, or -1 when the list is full or memory runs out.
int sctrl_scan_add_virus_info(qelo_scan_result *result, const char *text, const char *name, int kind, int type);
qelo_scan_name_info *sctrl_scan_add_error_info(qelo_scan_result *result, const char *text, int64_t status);
// Module-private. path gives the entry's text "(path)"; mismatch (optional) is set to 1 when the extension
// does not fit the data type.
qelo_scan_detail_info *sctrl_scan_add_object_info(qelo_scan_result *result, const char *path, const char *extension,
                                                  int type, int subtype, int *mismatch);

// The data type of a file or member (inv_operation 0 member, 1 file) from the metadata module; 0, or the
// query client's code with *type and *subtype left as they were.
int am_engine_metainv_filetype_query(KxC ctx, qelo_ioplugin *plugin, qelo_scan_result *result, const char *path,
                                     int inv_operation, int *type, int *subtype);

// ---- Versions --------------------------------------------------------------------------------------
// A pattern family: the start of its file names and its name in version reports.
typedef struct sctrl_pattern_family_t {
    const char *prefix;
    const char *display_name;
} sctrl_pattern_family_t;
#define SCTRL_PATTERN_FAMILY_COUNT 6
extern const sctrl_pattern_family_t sctrl_pattern_families[SCTRL_PATTERN_FAMILY_COUNT];

void SetScanEngineVersion(const char *version);
// Writes the versions known into "engines.xml" of the working folder.
void WriteEngineVersions(void);
// Replies to GET_ENGINE_VER and GET_PATTERNS_VER: the record or list becomes the event's result.
int sctrl_get_engine_version(qelo_event *event);
int sctrl_get_patterns_version(scanctrl_am_engine_manager_t *manager, qelo_event *event);

#ifdef __cplusplus
}
#endif

#endif
