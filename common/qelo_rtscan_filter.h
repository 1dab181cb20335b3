// The scan filter that travels in the on-demand scan command, the real-time scan configuration that holds
// one filter per scan configuration of a VM, and the on-demand scan command with its answer. The front
// ends build them; the runtime library frees and copies them.
#ifndef QELO_RTSCAN_FILTER_H
#define QELO_RTSCAN_FILTER_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Each list is a count followed by an array of that many texts; entries may be NULL, and a NULL array
// reads as empty whatever its count.
typedef struct qelo_rtscan_filter {
    uint32_t nr_include_ext;
    char **include_exts;
    uint32_t nr_include_dir;
    char **include_dirs;
    uint32_t nr_exclude_ext;
    char **exclude_exts;
    uint32_t nr_exclude_dir;
    char **exclude_dirs;
    uint32_t nr_exclude_proc;
    char **exclude_procs;
    uint32_t cfg_not_scan_network_directory;  // 1: files on network directories are not scanned
} qelo_rtscan_filter;

#define QELO_RTSCAN_HOUR_SLOTS 168

typedef struct qelo_rtscan_config {
    char uuid[48];
    int32_t nr_config;
    qelo_rtscan_filter **filters;  // nr_config entries, NULL entries skipped
    int32_t rts_idx[QELO_RTSCAN_HOUR_SLOTS];  // negative: none
    int32_t ms_idx;
    int32_t ss_idx;
    uint32_t rtFeaturesOn;
} qelo_rtscan_config;

// Profile types of a scan.
#define QELO_PROFILE_TYPE_REALTIME 1
#define QELO_PROFILE_TYPE_MANUAL 2
#define QELO_PROFILE_TYPE_SCHEDULED 3
// Profiles of the tasks the full scan module queues besides the anti-malware ones.
#define QELO_PROFILE_TYPE_IM_BASELINE 4
#define QELO_PROFILE_TYPE_IM_INCREMENTAL 5
#define QELO_PROFILE_TYPE_APP_CONTROL 6
#define QELO_PROFILE_TYPE_IM 7

typedef struct qelo_event_ods_cmd {
    char uuid[48];
    int32_t profile_type;
    int32_t scan_type;
    qelo_rtscan_filter *filter;  // owned, may be NULL
    char *target_path;           // owned; NULL walks "/"
} qelo_event_ods_cmd;

typedef struct qelo_event_ods_cmd_result {
    int32_t rc;
    int32_t scanned_count;
    int32_t detected_count;
    int32_t failed_count;
    qelo_rtscan_filter *filter;  // owned, may be NULL
} qelo_event_ods_cmd_result;

void qelo_event_free_rtscan_filter(qelo_rtscan_filter *filter);
// Deep copy; NULL when memory runs out, leaving nothing allocated.
qelo_rtscan_filter *qelo_event_copy_rtscan_filter(const qelo_rtscan_filter *filter);
void qelo_event_free_rtscan_filters(qelo_rtscan_filter **filters, int count);
qelo_rtscan_filter **qelo_event_copy_rtscan_filters(qelo_rtscan_filter *const *filters, int count);
void qelo_event_free_rtscan_config(qelo_rtscan_config *config);

void qelo_event_free_ods_cmd(qelo_event_ods_cmd *cmd);
void qelo_event_free_ods_cmd_result(qelo_event_ods_cmd_result *result);

#ifdef __cplusplus
}
#endif

static_assert(offsetof(qelo_rtscan_filter, include_exts) == 8 && offsetof(qelo_rtscan_filter, exclude_procs) == 72 &&
                  offsetof(qelo_rtscan_filter, cfg_not_scan_network_directory) == 80 &&
                  sizeof(qelo_rtscan_filter) == 88,
              "scan filter layout");
static_assert(offsetof(qelo_rtscan_config, nr_config) == 48 && offsetof(qelo_rtscan_config, filters) == 56 &&
                  offsetof(qelo_rtscan_config, rts_idx) == 64,
              "real-time scan configuration layout");
static_assert(offsetof(qelo_event_ods_cmd, profile_type) == 48 && offsetof(qelo_event_ods_cmd, filter) == 56 &&
                  sizeof(qelo_event_ods_cmd) == 72,
              "on-demand scan command layout");
static_assert(offsetof(qelo_event_ods_cmd_result, filter) == 16 && sizeof(qelo_event_ods_cmd_result) == 24,
              "on-demand scan answer layout");

#endif
