// Anti-malware configuration records: one scan configuration, the per-VM configuration that holds a list
// of them, the daemon-wide settings and the proxy settings inside them. The command handler fills them,
// sends them as event payloads, and scan control, the scan front ends and the cloud modules read them.
// Every record is zero-filled at allocation; every text is owned by its record unless said otherwise.
//
// Where another module knows a field under a different name, the name is offered as an alias in an
// anonymous union: same storage, same layout.
#ifndef QELO_AM_CONFIG_H
#define QELO_AM_CONFIG_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Action codes the configuration carries (the engine's, as scan control interprets them).
#define QELO_AM_ACTION_DEFAULT 25
#define QELO_AM_ACTION_NONE 255

#define QELO_AM_MALWARE_TYPE_COUNT 17
#define QELO_AM_PIRK_LEVEL_COUNT 4

// Engine scan flag bits of qelo_am_config.flags.
#define QELO_SFLAG_ACTIVE_SCAN (1u << 0)
#define QELO_SFLAG_BACKUP_ENCODE (1u << 1)
#define QELO_SFLAG_CLEAN_BACKUP (1u << 2)
#define QELO_SFLAG_CLEAN_ZIP (1u << 3)
#define QELO_SFLAG_DECODE (1u << 4)
#define QELO_SFLAG_ENCRYPT_TEMP (1u << 5)
#define QELO_SFLAG_EXPAND_LITE (1u << 6)
#define QELO_SFLAG_EXTRACT_AMG (1u << 7)
#define QELO_SFLAG_EXTRACT_ARCHIVE (1u << 8)
#define QELO_SFLAG_KEEP_DECOMPRESSED (1u << 9)
#define QELO_SFLAG_ENGINE_LOG (1u << 10)
#define QELO_SFLAG_PROCESS_ALL_FILE (1u << 11)
#define QELO_SFLAG_NO_READER_12 (1u << 12)
#define QELO_SFLAG_NO_READER_13 (1u << 13)
#define QELO_SFLAG_RED_ALERT (1u << 14)
#define QELO_SFLAG_SCAN_BP (1u << 15)
#define QELO_SFLAG_SCAN_MEMORY (1u << 16)
#define QELO_SFLAG_SMART_DECOMPRESS (1u << 17)
#define QELO_SFLAG_SOFT_MICE (1u << 18)
#define QELO_AM_CONFIG_DEFAULT_FLAGS 0x6215Bu

// Default work folders; the path_* fields point at these constants and are never freed.
#define QELO_AM_PATH_HOSPITAL "./molte/hospital"
#define QELO_AM_PATH_TMP "./molte/tmp"
#define QELO_AM_PATH_EXTRACT "./molte/extract"
#define QELO_AM_PATH_LOG "./molte/log"

// Behaviour-monitoring settings embedded in qelo_am_config.
typedef struct qelo_am_bm_config {
    int32_t enabled;
    int32_t report_enabled;
    int32_t action;  // QELO_AM_ACTION_NONE when none
    union {
        int32_t action_enabled;  // 1 when action is not QELO_AM_ACTION_NONE
        int32_t action_valid;
    };
    int32_t path_exclusion_enabled;
    char *path_exclusion;
    int32_t detection_level;
    int32_t prevention_level;
    char *rule_exclusion;  // a copy of pirk_rule_exclusion
    union {
        int32_t ransomware_detection;
        int32_t document_recovery;
    };
    int32_t report_bitmaps;
} qelo_am_bm_config;

typedef struct qelo_am_config {
    int32_t config_id;
    int8_t list_allow_blank_item;
    char *extlist_ArchProcessExclude;
    char *extlist_ArchProcessBlock;
    char *extlist_ArchProcess;
    char *extlist_ProcessExclude;
    char *extlist_ProcessBlock;
    char *extlist_Process;
    char *scan_dir_list;
    char *exception_file_list;
    char *exception_dir_list;
    char *exception_proc_list;
    int32_t exception_proc_wildcard_enabled;
    // From here to scan_mode the comparison works byte for byte (path_* by address).
    uint32_t flags;
    int32_t scanlayer_decompress;
    int32_t scanlayer_msg;
    int32_t scanlayer_ole;
    int32_t scanlayer_rtf;
    int32_t extract_file_count;
    int32_t extract_file_ratio;
    int32_t extract_file_size;
    int32_t cfg_spyware;
    int32_t cfg_greyarea;
    int32_t cfg_product_id;
    int32_t cfg_PETrapSensitivity;
    int8_t cfg_ScriptPatternOption;
    int8_t cfg_MailTrap;
    int8_t cfg_aggressive;
    int8_t cfg_strip_macro;
    const char *path_hospital;  // not owned
    const char *path_tmp;       // not owned
    const char *path_extract;   // not owned
    const char *path_log;       // not owned
    uint16_t heuristic_level;
    int32_t memory_decompress_size;
    int32_t verbose_level;
    int16_t active_action_enable;
    int16_t action_1st;
    int16_t action_2nd;
    int16_t action_other;
    int16_t action_generic;
    union {
        uint8_t action_by_type_1st[QELO_AM_MALWARE_TYPE_COUNT];
        uint8_t action_1st_by_type[QELO_AM_MALWARE_TYPE_COUNT];
    };
    union {
        uint8_t action_by_type_2nd[QELO_AM_MALWARE_TYPE_COUNT];
        uint8_t action_2nd_by_type[QELO_AM_MALWARE_TYPE_COUNT];
    };
    int8_t cfg_scanole;
    int8_t cfg_scanole_exploit;
    union {
        int8_t scan_network_dir;
        int8_t scan_network_directory;
    };
    int8_t cpu_limit;
    int32_t cpu_usage_level;
    uint32_t ext_match_flags;
    int32_t scan_mode;
    // End of the byte-compared block.
    char *aux_list_1;
    char *aux_list_2;
    char *aux_list_3;
    char *mime_typelist_ProcessExclude;
    char *mime_typelist_ProcessBlock;
    char *mime_typelist_Process;
    int32_t cfg_pirk_aggressive_level;
    uint8_t action_pirk_level[QELO_AM_PIRK_LEVEL_COUNT];
    union {
        uint8_t action_pirk_level_2nd[QELO_AM_PIRK_LEVEL_COUNT];
        uint8_t action_2nd_pirk_level[QELO_AM_PIRK_LEVEL_COUNT];
    };
    uint8_t overwrite_cdf_act;
    uint8_t overwrite_udf_act;
    int32_t cfg_pirk_detection_level;
    int32_t cfg_pirk_prevention_level;
    int32_t pirk_rule_exclusion_enabled;
    char *pirk_rule_exclusion;  // rule names separated by ";"
    int32_t soDetectionEnabled;
    int32_t soSubmissionEnabled;
    union {
        uint8_t hash_flags;  // bit 0 on, bit 1 MD5, bit 2 SHA-1, bit 3 SHA-256
        uint8_t file_hash_flags;
    };
    union {
        int32_t hash_max_file_size_mb;
        int32_t max_file_hash_file_size_mb;
    };
    qelo_am_bm_config bmConfig;
} qelo_am_config;

// Some modules spell the type with the _t suffix.
typedef qelo_am_config qelo_am_config_t;

// Sensor settings embedded in qelo_vm_config.
typedef struct qelo_sensor_config {
    union { int32_t sensorIndicatorEnabled; int32_t indicator_enabled; };
    union { int32_t sensorActivityEnabled; int32_t activity_enabled; };
    union { int32_t calculateAllFileHashesEnabled; int32_t calculate_all_file_hashes; };
    union { int32_t activityDataFormat; int32_t activity_data_format; };
    union { int32_t activityDebugMode; int32_t activity_debug_mode; };
    union { char *filteringRulesOverride; char *filtering_rules_override; };
    union { int32_t q9PravEnabled; int32_t prav_enabled; };
    union { int32_t m4qsIocEnabled; int32_t ioc_enabled; };
    union { int32_t fileChmodEventEnabled; int32_t file_chmod_event; };
    union { int32_t fileDeleteEventEnabled; int32_t file_delete_event; };
    union { int32_t fileTypesAllSupported; int32_t file_types_all; };
} qelo_sensor_config;

#define QELO_VM_ID_SIZE 48
#define QELO_VM_REALTIME_SLOTS 168  // weekday (0 = Sunday) * 24 + hour

// "No configuration" in the index fields of qelo_vm_config. The fields are unsigned bytes; modules that
// read them as signed bytes see -1. Compare against this constant rather than against -1, which an
// unsigned byte never equals.
#define QELO_VM_CONFIG_INDEX_NONE ((uint8_t)255)

typedef struct qelo_vm_config {
    union {
        char vm_id[QELO_VM_ID_SIZE];  // at most 47 characters, always terminated
        char uuid[QELO_VM_ID_SIZE];
    };
    int32_t conf_from_agent;
    int32_t n_am_config;
    qelo_am_config **am_config;  // n_am_config entries, owned
    uint8_t manual_scan_index;
    uint8_t schedule_scan_index;
    uint8_t realtime_scan_index[QELO_VM_REALTIME_SLOTS];
    qelo_sensor_config sensor;
    char *kernel_exclude_folder;
    char *kernel_exclude_file;
    char *kernel_exclude_process;
    char *kernel_exclude_folder_all;
    char *kernel_exclude_file_all;
    char *kernel_exclude_process_all;
    int32_t xdrFennFieldsEnabled;
    uint32_t processChainInfoSizeThresholdKB;
} qelo_vm_config;

typedef qelo_vm_config qelo_vm_config_t;

// One proxy setting, embedded twice in qelo_global_config.
typedef struct qelo_proxy_config {
    int32_t enable;
    union {
        int32_t protocol;  // proxy type as the agent gives it (0, 1 or 2)
        int32_t type;
    };
    int32_t port;
    int32_t auth_enable;
    char *host;
    char *user;
    char *password;  // secret: never logged
} qelo_proxy_config;

// The agent's BLP detection-feature block, owned by qelo_global_config.
typedef struct qelo_blp_vask_config {
    int32_t enabled;
    int32_t threshold;
    int32_t autoResetSecond;
} qelo_blp_vask_config;

// Bits of qelo_global_config.features.
#define QELO_FEATURE0_AC 0x01
#define QELO_FEATURE0_AM 0x02
#define QELO_FEATURE0_DPI 0x04
#define QELO_FEATURE0_FW 0x08
#define QELO_FEATURE0_ICAP 0x10
#define QELO_FEATURE0_IM 0x20
#define QELO_FEATURE0_LI 0x40
#define QELO_FEATURE0_RELAY 0x80
#define QELO_FEATURE1_SAP 0x01
#define QELO_FEATURE1_JVR 0x02
#define QELO_FEATURE1_SENSOR 0x04

typedef struct qelo_global_config {
    int32_t sorel_enable;
    int32_t n_sorel_server;
    // n_sorel_server texts, followed by one NULL slot so that readers may also walk to the NULL.
    char **sorel_servers;
    int32_t global_server_enable;
    int32_t disable_verify_peer;
    char *sorel_global_server;
    int32_t proxy_enable;
    char *proxy_addr;
    int32_t proxy_port;
    int32_t proxy_auth_enable;
    char *proxy_auth_user;
    char *proxy_auth_pass;  // secret
    union { char *zqm_guid; char *manager_guid; };
    char *agent_guid;
    int32_t max_quarantined_space_mb;
    int32_t max_guest_quarantined_space_mb;
    int32_t max_quarantined_file_size_b;
    int32_t max_file_scan_size_mb;
    union { int32_t max_concurrent_scans; int32_t num_workers; };
    int32_t conf_from_agent;
    int32_t host_id;
    char *host_guid;
    char *host_name;
    int32_t tenant_id;
    char *tenant_guid;
    char *tenant_name;
    char *company_id;
    uint8_t sap_feature_on;
    int32_t moltex_scan_enabled;
    int32_t moltex_assessment_mode;
    int32_t moltex_white_parent_process;
    union { int32_t moltex_fetch_pattern_new_auid; int32_t moltex_fetch_pattern_with_new_auid; };
    char *tavry_server;
    qelo_proxy_config tavry_proxy;
    uint8_t features[2];
    char *database_key;  // secret
    char *agent_version;
    union { int32_t write_deferred_scan; int32_t enable_write_deferred_scan; };
    union { uint8_t im_realtime; uint8_t enable_im_realtime; };
    union { uint8_t container_file_on_access_scan; uint8_t enable_container_file_on_access_scan; };
    int32_t thread_pool_mode;
    union { int32_t driver_fallback; int32_t enable_driver_fallback; };
    uint8_t multi_thread_scan;
    int32_t multi_thread_scan_count;
    int32_t agent_hardening;
    char *agent_harden_password;  // secret
    int32_t pattern_ring_paused;
    int32_t event_source_mode;
    char *yrd_host_guid;
    char *yrd_tenant_guid;
    char *yrd_inv_url;
    char *yrd_hardcode_device_key;  // secret
    char *yrd_device_key;           // secret
    char *yrd_backend_url;
    char *yrd_device_id;
    char *yrd_server_key;  // secret
    uint8_t yrd_is_spc;
    char *fast_track_status;
    union { int64_t fast_track_duration_s; int64_t fast_track_duration_second; };
    union { int64_t fast_track_upload_interval_s; int64_t fast_track_upload_interval_second; };
    int64_t fast_track_start_time;
    union { char *skip_fs_types_rtscan; char *skip_fs_types_rts; };
    union { qelo_proxy_config zqm_proxy; qelo_proxy_config manager_proxy; };
    union { char *cpu_usage_label; char *cpu_usage; };
    union { int32_t cpu_usage_level; int32_t cpu_label_level; };
    union { int32_t wildcard_exclusion; int32_t enable_wildcard_exclusion; };
    char *sys_root_ca;
    int32_t enable_auto_purge_quarantined_folder;
    int32_t hypersensitive_mode_enabled;
    int32_t suspicious_trigger_type;
    char *filter_driver_ver;
    char *vfs_filter_driver_ver;
    int32_t blp_enabled;
    union { int32_t blp_auto_reset_s; int32_t blp_auto_reset_second; };
    char *blp_reset_timestamp;
    union { qelo_blp_vask_config *blp_vask_config; qelo_blp_vask_config *blp_vask_driver; };
} qelo_global_config;

typedef qelo_global_config qelo_global_config_t;

// Scan configuration.
qelo_am_config *qelo_event_new_am_config(void);
void qelo_event_free_am_config(qelo_am_config *config);
qelo_am_config *qelo_am_config_copy(const qelo_am_config *config);
// 1 when equal, 0 when not or when either is NULL.
int qelo_am_config_t_equal(const qelo_am_config *a, const qelo_am_config *b);
// Debug-level dump (level 7 only); returns 0.
int dump_am_config(const qelo_am_config *config);

// Splits one of the configuration's comma-separated lists. One or two commas in a row separate items; a
// third comma in a row stands for a literal "," inside the item and starts the count again. An empty item
// (leading, trailing or between separators) is kept only when allow_blank is not 0. NULL for an empty or
// NULL text, a text that yields no item, an item of 1024 or more characters, or no memory. Otherwise a
// NULL-terminated array of owned texts, freed with g_strfreev.
char **am_config_strsplit(const char *text, int allow_blank);

// Per-VM configuration.
qelo_vm_config *qelo_event_new_vm_config(const char *vm_id, int count);
void qelo_event_free_vm_config(qelo_vm_config *config);
void qelo_event_free_sensor_config(qelo_sensor_config *sensor);

// Daemon-wide configuration.
qelo_global_config *qelo_event_new_global_config(int count);
void qelo_event_free_global_config(qelo_global_config *config);
void qelo_event_free_proxy_config(qelo_proxy_config *proxy);

#ifdef __cplusplus
}
#endif

static_assert(offsetof(qelo_vm_config, conf_from_agent) == QELO_VM_ID_SIZE, "VM id is 48 bytes");
static_assert(offsetof(qelo_vm_config, manual_scan_index) == 64 &&
                  offsetof(qelo_vm_config, schedule_scan_index) == 65 &&
                  offsetof(qelo_vm_config, realtime_scan_index) == 66,
              "the 170 index bytes are contiguous");
static_assert(sizeof(qelo_proxy_config) == 40, "proxy record");
static_assert(sizeof(qelo_blp_vask_config) == 12, "BLP block");

#endif
