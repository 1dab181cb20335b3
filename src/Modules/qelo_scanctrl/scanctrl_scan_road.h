// The scan road: from a scan event's request to the verdict the sender reads and the result the command
// handler reports. Everything runs on the caller's thread with the current generation pinned by the event
// entry; sctrl_mutex is taken only for the configuration lookup and for adding a request's own
// configuration. Also the event handlers that need no engine work of their own.
#ifndef SCANCTRL_SCAN_ROAD_H
#define SCANCTRL_SCAN_ROAD_H

#include <stddef.h>
#include <stdint.h>

#include "qelo_common.h"
#include "qelo_event_am.h"
#include "qelo_ioplugin.h"
#include "qelo_rtscan_filter.h"
#include "scanctrl_am_config.h"
#include "scanctrl_main.h"

#ifdef __cplusplus
extern "C" {
#endif

// Result kinds the road sets itself (the engine binding sets the others).
#define SCTRL_KIND_UNKNOWN 0
#define SCTRL_KIND_CLEAN 1
#define SCTRL_KIND_VIRUS 2
#define SCTRL_KIND_FAILED 3
#define SCTRL_KIND_UNSCANNABLE 4
#define SCTRL_KIND_SKIPPED 8
#define SCTRL_KIND_EVENT_SKIPPED 14

// The file event of a real-time scan that is always scanned: a file opened with unsaved changes.
#define QELO_FILE_EVENT_OPEN_DIRTY 3

// The configuration id of an on-demand scan started by the command-line tool.
#define SCTRL_CONFIG_ID_COMMAND_LINE (-2)

// True for the ids that carry a qelo_scan_request into the road.
int sctrl_is_scan_event(uint32_t event_id);
// The whole road for one scan event; obj is pinned by the caller. The scan result code.
int sctrl_handle_scan_event(sctrl_manager_t *manager, sctrl_obj_t *obj, qelo_event *event);

// The config info for the VM (48 bytes compared exactly) and profile (1 real-time by local weekday and
// hour, 2 manual, 3 scheduled), one reference taken; NULL when there is none. Takes sctrl_mutex.
scanctrl_am_config_info_t *sctrl_am_get_config_info_by_uuid(sctrl_obj_t *obj, const char *vm_id,
                                                            uint32_t profile_type);
// Configuration, size, network-directory and exclusion checks, then the engine. The scan result code.
int sctrl_do_scan(qelo_ioplugin *io, sctrl_obj_t *obj, const qelo_scan_request *request, qelo_scan_result *result);
// Maps the finished result to the verdict (in as the caller's start value) and sets its send flag.
void scanctrl_determine_send_dispatch_result(qelo_scan_result *result, uint32_t *verdict);
// Takes the result over: reports it to the command handler (with the process chain when the extended
// detection fields are on) or frees it.
void sctrl_send_scan_result_event(qelo_scan_result *result);

// Handlers of the other events (the entry has done its checks; see scanctrl_qelo_module.cpp).
int scanctrl_qelo_module_handle_delete_vm_config_event(sctrl_manager_t *manager, qelo_event *event);
int scanctrl_qelo_module_handle_quarantine_file_restore_event(sctrl_manager_t *manager, qelo_event *event,
                                                              void **result, size_t *result_size);
int scanctrl_qelo_module_handle_quarantine_file_delete_event(sctrl_manager_t *manager, qelo_event *event,
                                                             void **result, size_t *result_size);
int sctrl_handle_get_topn(qelo_event *event);
int sctrl_handle_get_metrics(qelo_event *event);
int sctrl_process_suspicious_event(qelo_scan_result *result);
int sctrl_handle_query_vm_config(sctrl_obj_t *obj, qelo_event *event, void **result, size_t *result_size);
int scanctrl_qelo_module_handle_get_dup_ms_config(sctrl_obj_t *obj, qelo_event *event);
int sctrl_handle_start_ods(sctrl_obj_t *obj, qelo_event *event);
int sctrl_handle_clone_kxc(sctrl_obj_t *obj, qelo_event *event);
// A scan filter built from the config info's lists, each text copied; NULL on failure.
qelo_rtscan_filter *generate_rtscan_filter(const scanctrl_am_config_info_t *info);
void rtscan_filter_delete(qelo_rtscan_filter *filter);

#ifdef __cplusplus
}
#endif

#endif
