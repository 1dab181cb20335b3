// Scan records: the request to scan one file (built by a front end, carrying the I/O plug-in through which
// the engine reads the file) and the result of one scan (filled by scan control, reported to the command
// handler), with the result's lists; the records of the synchronous on-demand scan exchange; and the
// small payloads of a few command-handler events. All are zero-filled at allocation; texts are owned by
// their record unless said otherwise; every free function accepts NULL and serves as a payload destructor.
#ifndef QELO_EVENT_AM_H
#define QELO_EVENT_AM_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#include "qelo_am_config.h"
#include "qelo_ioplugin.h"
#include "qelo_rtscan_filter.h"

#ifdef __cplusplus
extern "C" {
#endif

// Size of the block a request may carry and that moves into the result.
#define QELO_SCAN_ATTACHED_BLOCK_SIZE 32
// Size of the raw digest blocks of a result.
#define QELO_SCAN_DIGEST_SIZE 20
#define QELO_SCAN_VIRUS_NAME_SIZE 64
#define QELO_SCAN_VERSION_TEXT_SIZE 64
#define QELO_SCAN_ENGINE_GROUPS 3

// The I/O plug-in's attribute callback that yields the DOS volume of a file: (plug-in context, buffer,
// in/out length, file-system kind out); 0 when it filled the buffer.
typedef int (*qelo_get_dos_volume_fn)(void *ctx, char *buf, int32_t *len, uint8_t *fs_kind);

// The file and system-call words of a request, which the result carries over unchanged: one list, so
// the two records cannot drift apart.
#define QELO_SCAN_REQUEST_WORDS \
    uint32_t owner_uid;         \
    uint32_t owner_gid;         \
    uint32_t mode;              \
    uint64_t atime_ns;          \
    uint64_t mtime_ns;          \
    uint64_t ctime_ns;          \
    int64_t syscall_rc;         \
    uint32_t syscall_mode;      \
    uint32_t syscall_uid;       \
    uint32_t syscall_gid;       \
    uint64_t timestamp_ns;

typedef struct qelo_scan_request {
    char vm_id[QELO_VM_ID_SIZE];
    uint16_t profile_type;     // 1 real-time, 2 manual, 3 scheduled
    uint16_t scan_type;
    uint16_t file_event_type;  // kind of file event of a real-time scan
    uint16_t request_word;     // copied into the result
    uint8_t fs_kind;           // 2: network file system
    uint8_t dos_volume_known;
    uint8_t request_byte;      // copied into the result
    int32_t dos_path_offset;   // where the DOS form of path starts (0 none)
    int64_t scan_id;           // the front end's file id; its low 32 bits tag the scan's log lines
    qelo_ioplugin *ioplugin;   // owned; released through its cf_Free
    qelo_get_dos_volume_fn get_dos_volume;
    qelo_am_config *own_config;  // overrides the VM's configuration; not freed with the request
    uint32_t option;
    char *path;
    char *path_old;            // the old target path of a real-time rename
    char *path_aux;            // the caller's string, may be NULL
    uint64_t size;
    uint8_t scan_large_file;
    int32_t process_pid;
    uint32_t process_word;     // the value stored after the process id
    uint64_t process_create_time;
    uint64_t process_exec_id;
    QELO_SCAN_REQUEST_WORDS
    char *process_image_path;
    uint32_t rt_flags;         // real-time flag word
    uint32_t event_id;         // the event that delivered the request
    void *attached;            // owned QELO_SCAN_ATTACHED_BLOCK_SIZE-byte block; moves into the result
    char *extra_text;
} qelo_scan_request;

// One entry of the virus-information list.
typedef struct qelo_scan_virus_info {
    char virus_name[QELO_SCAN_VIRUS_NAME_SIZE];  // always terminated
    char *detail;                                // the member text, may be NULL
    int32_t kind;                                // the result kind it stands for
    int32_t detection_type;                      // malware type index
    uint8_t action_1st;
    uint8_t action_2nd;
    int32_t action_1st_result;
    int32_t action_2nd_result;
    int64_t detection_context_1;
    int64_t detection_context_2;  // the file's modification time
    char *sha1;
    struct qelo_scan_virus_info *next;
} qelo_scan_virus_info;

// One entry of the object-information list.
typedef struct qelo_scan_detail_info {
    char *text_1;  // the member text
    int32_t true_type;
    int32_t sub_true_type;
    char *text_2;  // MIME type
    char *text_3;  // extension
    int64_t value;
    struct qelo_scan_detail_info *next;
} qelo_scan_detail_info;

// One entry of the error-information list.
typedef struct qelo_scan_name_info {
    char *text;      // the member text
    int64_t status;  // the engine status
    struct qelo_scan_name_info *next;
} qelo_scan_name_info;

// One engine detection group: 0 "UDF", 1 "CDF", 2 "GLOBAL".
typedef struct qelo_scan_engine_group {
    char *virus_name;
    char *long_name;
    char *malware_type_name;
    uint16_t action_1st;
    uint16_t action_2nd;  // 25 by default
    int32_t malware_type;
    int32_t level;  // -1 by default
    char *sha1;
} qelo_scan_engine_group;

// The hash settings of one scan.
typedef struct SctrlHashConfig {
    uint32_t hashValueCalEnabled;
    uint32_t maxHashFileSizeBytes;
    uint32_t wantedHashTypes;  // bit 0 MD5, bit 1 SHA-1 (with the path SHA-1), bit 2 SHA-256
} SctrlHashConfig;

typedef struct qelo_scan_result {
    char vm_id[QELO_VM_ID_SIZE];
    uint16_t profile_type;
    uint16_t scan_type;
    uint16_t file_event_type;
    uint16_t request_word;
    uint8_t fs_kind;  // 2: network file system
    uint8_t dos_volume_known;
    uint8_t request_byte;
    char dos_volume[4];
    int32_t dos_path_offset;
    char *target;
    char *target_aux;
    uint64_t file_size;
    uint8_t scan_large_file;
    uint32_t scan_id;
    char *quarantine_file_id;
    uint64_t quarantine_file_size;
    int32_t quarantine_type;
    char *quarantine_file_path;
    char *quarantine_file_sha256;
    int32_t n_virus_info;
    qelo_scan_virus_info *virus_info_head;
    qelo_scan_virus_info *virus_info_tail;
    uint8_t active_action_enable;
    uint8_t action_1st;
    uint8_t action_2nd;
    uint8_t action_other;
    uint8_t action_generic;
    uint8_t cpu_limit;
    uint8_t engine_run;     // 1 once the engine ran on the file
    uint8_t sorel_enabled;  // cloud reputation on for this scan
    uint8_t send_result;    // 1 when the result is to be reported
    uint8_t action_by_type_1st[QELO_AM_MALWARE_TYPE_COUNT];
    uint8_t action_by_type_2nd[QELO_AM_MALWARE_TYPE_COUNT];
    int32_t virus_found;  // the result kind
    int32_t error_code;
    int32_t act_1st_error_code;
    int32_t act_2nd_error_code;
    int32_t result_word;
    void *time_info;  // timing record of scan control, not owned
    uint32_t max_compress_layer;
    int32_t nr_unscanable;
    int32_t nr_scan_error;
    int32_t nr_clean;
    int32_t nr_virus;
    int32_t nr_error;
    int32_t nr_action_error;
    int32_t nr_virus_cleaned;
    int32_t nr_action_deny;
    int32_t nr_action_quarantine;
    int32_t nr_virus_in_compressed_file;
    int32_t am_config_id;
    qelo_get_dos_volume_fn get_dos_volume;
    int32_t engine_type;
    char engine_version[QELO_SCAN_VERSION_TEXT_SIZE];
    char pattern_version[QELO_SCAN_VERSION_TEXT_SIZE];
    uint32_t scan_options;
    int32_t true_type;
    int32_t sub_true_type;
    char *target_text_2;  // MIME type text
    char *extension;
    void *payload;
    void (*payload_free)(void *payload);  // NULL: plain release
    int32_t n_detail_info;
    qelo_scan_detail_info *detail_info_head;
    int32_t n_name_info;
    qelo_scan_name_info *name_info_head;
    int64_t detection_context_1;
    int64_t detection_context_2;  // the file's modification time
    const char *current_detection_sha1;  // not owned; valid only while a scan runs
    int32_t process_pid;
    uint32_t process_word;
    uint64_t process_create_time;
    uint64_t process_exec_id;
    void *attached;  // owned QELO_SCAN_ATTACHED_BLOCK_SIZE-byte block taken over from the request
    char *process_image_path;
    uint8_t *process_digest;  // owned QELO_SCAN_DIGEST_SIZE bytes
    int32_t rule_detection_level;
    int32_t detection_word;
    int32_t prevention_level;
    int32_t soSubmissionEnabled;
    int32_t pirk_detection_level;
    uint8_t action_pirk_level[QELO_AM_PIRK_LEVEL_COUNT];
    uint8_t action_pirk_level_2nd[QELO_AM_PIRK_LEVEL_COUNT];
    uint8_t overwrite_cdf_act;
    uint8_t overwrite_udf_act;
    qelo_scan_engine_group engine_group[QELO_SCAN_ENGINE_GROUPS];
    // Words copied from the request.
    QELO_SCAN_REQUEST_WORDS
    uint32_t rt_flags;
    uint32_t event_id;
    SctrlHashConfig hash_config;
    uint32_t hash_types_calculated;  // same bits as wantedHashTypes
    char *file_md5;
    char *file_sha1;
    char *file_sha256;
    char *file_hash_text_4;   // SHA-1 of the path
    uint8_t *file_digest_1;   // owned QELO_SCAN_DIGEST_SIZE bytes
    uint8_t *file_digest_2;   // owned QELO_SCAN_DIGEST_SIZE bytes
    char *container_id;
    int32_t corrupted_file;
    int32_t nr_rmqt_virus;
    int32_t virus_recorded;
    int32_t last_action_status;
    int64_t request_value;
    char *extra_info;
    char *process_chain_info;
    int32_t operation;
    int32_t file_id_1;
    int32_t file_id_2;
    // Read by the synchronous manual scan's result conversion.
    uint32_t path_form;        // QELO_SCAN_PATH_FORM_OFFSET: the file path starts at dos_path_offset of target
    uint8_t per_entry_action;  // 1: each virus entry carries the results of its own actions
    uint8_t action_override;   // 1: the result's own actions override those of the entries
} qelo_scan_result;

#define QELO_SCAN_PATH_FORM_OFFSET 0x100u

qelo_scan_request *qelo_event_new_scan_request(void);
void qelo_event_free_scan_request(qelo_scan_request *request);

qelo_scan_result *qelo_event_new_scan_result(void);
void qelo_event_free_top_virus_info(qelo_scan_result *result);
void qelo_event_free_virus_info(qelo_scan_result *result);
void qelo_event_free_scan_result(qelo_scan_result *result);
// Deep copy; NULL when memory runs out, leaving nothing allocated. The copy carries no payload, no
// timing record and no current detection SHA-1.
qelo_scan_result *qelo_event_duplicate_scan_result(const qelo_scan_result *result);

// Synchronous on-demand scan exchange.
typedef struct qelo_ods_sync_request {
    union { char *batch_id; char *batchID; };
    union { char trace_id[48]; char traceID[48]; };
    uint16_t action;  // engine action code, 255 when out of range
    uint16_t scan_large_file;
    uint32_t n_files;
    char **files;
} qelo_ods_sync_request;

typedef struct qelo_ods_sync_infected_file {
    char *path;
    char *virus_name;
    int32_t virus_major_type;
    int32_t action;
    char *quarantine_id;  // reported with ".qtn" appended
    int32_t error_code;
    struct qelo_ods_sync_infected_file *next;
} qelo_ods_sync_infected_file;

typedef struct qelo_ods_sync_response {
    char *batch_id;
    char trace_id[48];
    int32_t num_scanned;
    int32_t num_infected;
    qelo_ods_sync_infected_file *infected_files;
} qelo_ods_sync_response;

typedef struct qelo_convert_ods_sync_result {
    int32_t error_code;
    qelo_ods_sync_request *request;
    qelo_ods_sync_response *response;
} qelo_convert_ods_sync_result;

qelo_ods_sync_request *qelo_event_new_ods_sync_request(void);
void qelo_event_free_ods_sync_request(qelo_ods_sync_request *request);
qelo_ods_sync_infected_file *qelo_event_new_ods_sync_infected_file(void);
void qelo_event_free_ods_sync_infected_files(qelo_ods_sync_infected_file *head);
qelo_ods_sync_response *qelo_event_new_ods_sync_response(void);
void qelo_event_free_ods_sync_response(qelo_ods_sync_response *response);
qelo_convert_ods_sync_result *qelo_event_new_convert_ods_sync_result(void);
void qelo_event_free_convert_ods_sync_result(qelo_convert_ods_sync_result *record);

// One entry of the pattern-version list; entries own nothing.
typedef struct qelo_pattern_version {
    char name[64];
    uint32_t major;
    uint32_t middle;
    uint32_t last;
    int64_t time;
    struct qelo_pattern_version *next;
} qelo_pattern_version;

void qelo_event_free_patterns_version(qelo_pattern_version *head);

// Reply to the scan engine version query (zero-filled, freed with free()).
typedef struct qelo_engine_version {
    char name[64];
    uint32_t major;
    uint32_t minor;
    uint32_t build;
    int64_t time;  // modification time of the engine's scan library, or the time of the reply
} qelo_engine_version;

// Payload of the health-check category event.
typedef struct qelo_hc_cat_common {
    int32_t state;
    char *text;
} qelo_hc_cat_common;

void qelo_event_free_hc_cat_common(qelo_hc_cat_common *record);

// Payload of the cloud reputation connection event.
typedef struct qelo_sorel_connection_s {
    int32_t connected;  // 1 connected, 0 lost
    char *url;
    char *message;  // NULL when connected
} qelo_sorel_connection_s;

void qelo_event_free_sorel_connection(qelo_sorel_connection_s *record);

// A get-notifications record that owns both its texts.
typedef struct qelo_get_notifications {
    char *vm_id;
    char *notifications;
} qelo_get_notifications;

void qelo_event_free_get_notifications(qelo_get_notifications *record);

// Payload of QELO_EVENT_CMD_HANDLER_QTN_FULL: a quarantine was refused for lack of space. Zero-filled,
// freed with free(); the command handler reads it by offset.
#define QELO_QTN_LIMIT_GLOBAL 0u  // the quarantine-wide limit
typedef struct qelo_qtn_full_t {
    char vm_id[QELO_VM_ID_SIZE];  // at most 47 characters, terminated
    uint32_t limit_kind;          // QELO_QTN_LIMIT_GLOBAL; any other value: the VM's own limit
    uint32_t reserved;            // zero
    uint64_t used_kb;             // quarantine space in use when the file was refused
    uint64_t max_space_mb;        // the limit (max_quarantined_space_mb)
    uint64_t file_size;           // bytes of the refused file
} qelo_qtn_full_t;

#ifdef __cplusplus
}
#endif

static_assert(sizeof(((qelo_scan_virus_info *)0)->virus_name) == 64 && offsetof(qelo_scan_virus_info, detail) == 64,
              "virus name is a 64-byte array at the start of the entry");
static_assert(offsetof(qelo_scan_request, profile_type) == 48 && offsetof(qelo_scan_request, fs_kind) == 56 &&
                  offsetof(qelo_scan_request, dos_path_offset) == 60 && offsetof(qelo_scan_request, scan_id) == 64 &&
                  offsetof(qelo_scan_request, ioplugin) == 72,
              "scan request head");
static_assert(offsetof(qelo_scan_result, profile_type) == 48 && offsetof(qelo_scan_result, dos_volume) == 59 &&
                  offsetof(qelo_scan_result, dos_path_offset) == 64 && offsetof(qelo_scan_result, target) == 72,
              "scan result head");
static_assert(sizeof(qelo_sorel_connection_s) == 24, "cloud reputation connection record");
static_assert(sizeof(qelo_hc_cat_common) == 16 && offsetof(qelo_hc_cat_common, text) == 8, "health-check record");
static_assert(sizeof(SctrlHashConfig) == 12, "hash settings");
static_assert(offsetof(qelo_engine_version, major) == 64 && offsetof(qelo_engine_version, time) == 80,
              "engine version record");
static_assert(sizeof(qelo_qtn_full_t) == 80 && offsetof(qelo_qtn_full_t, limit_kind) == 48 &&
                  offsetof(qelo_qtn_full_t, reserved) == 52 && offsetof(qelo_qtn_full_t, used_kb) == 56 &&
                  offsetof(qelo_qtn_full_t, max_space_mb) == 64 && offsetof(qelo_qtn_full_t, file_size) == 72,
              "quarantine-full payload");

#endif
