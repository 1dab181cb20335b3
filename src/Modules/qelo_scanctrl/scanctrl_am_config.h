// Configuration information: every distinct anti-malware configuration the module was given, kept once
// with its lists split and a reference count, so that equal configurations of several VMs and profiles
// share one record (and one engine). Also the exclusion check run before every scan, the MIME-type and
// file-name helpers of the engine binding and a printout of an engine context.
//
// Records carry a type tag as their first field: the address of a constant text, compared by address.
// Every function refuses a record of the wrong kind with an error line and changes nothing.
#ifndef SCANCTRL_AM_CONFIG_H
#define SCANCTRL_AM_CONFIG_H

#include <stdint.h>
#include <sys/time.h>

#include <glib.h>

#include "pirk.h"
#include "qelo_am_config.h"
#include "qelo_event_am.h"

#ifdef __cplusplus
extern "C" {
#endif

struct _sctrl_manager;         // the module context
struct scanctrl_am_engine_t;   // the engine made for one configuration

extern const char SCANCTRL_AM_CONFIG_MANAGER_TYPE[];  // "scanctrl_am_config_manager_t"
extern const char SCANCTRL_AM_CONFIG_INFO_TYPE[];     // "scanctrl_am_config_info_t"

typedef struct scanctrl_am_config_manager_t {
    const char *type;                         // SCANCTRL_AM_CONFIG_MANAGER_TYPE
    GList *m_configlist;                      // scanctrl_am_config_info_t *, newest first
    struct _sctrl_manager *m_psctrl_manager;  // the owner; set by whoever creates the manager
    volatile uint32_t m_id;                   // id counter
} scanctrl_am_config_manager_t;

typedef struct scanctrl_am_config_info_t {
    const char *type;  // SCANCTRL_AM_CONFIG_INFO_TYPE, set last when the record is complete
    qelo_am_config *am_config;  // own copy
    struct timeval created;
    struct timeval used;
    volatile uint32_t ref;  // changed atomically only
    struct scanctrl_am_engine_t *engine;
    // NULL-terminated, owned; NULL when the text is NULL or splits into nothing.
    char **scan_dir_array;
    char **exception_file_array;
    char **exception_dir_array;
    char **exception_proc_array;  // never filled
    char **extlist_ProcessExclude_array;
    char **extlist_ProcessBlock_array;
    char **extlist_Process_array;
    char **mime_ProcessExclude_array;
    char **mime_ProcessBlock_array;
    char **mime_Process_array;
    uint32_t ext_match_flags;
} scanctrl_am_config_info_t;

// Bit of ext_match_flags: the extension lists hold wildcard patterns instead of plain names.
#define SCANCTRL_EXT_MATCH_WILDCARD 0x2u

// Results of file_in_exclude_table.
#define SCANCTRL_EXCLUDE_NONE 0
#define SCANCTRL_EXCLUDE_EXTENSION 5
#define SCANCTRL_EXCLUDE_DIRECTORY 6
#define SCANCTRL_EXCLUDE_FILE 7
#define SCANCTRL_EXCLUDE_EXTENSION_BLOCKED 9
#define SCANCTRL_EXCLUDE_PROCESS 15

scanctrl_am_config_manager_t *scanctrl_am_config_manager_new(void);
void scanctrl_am_config_manager_delete(scanctrl_am_config_manager_t *manager);
const char *scanctrl_am_config_manager_check(const scanctrl_am_config_manager_t *manager);
// The next id (the new value of the counter); 0xFFFFFFFF for a missing manager.
uint32_t qelo_am_config_get_new_id(scanctrl_am_config_manager_t *manager);
// The record of an equal configuration when there is one (the caller keeps its argument), else a new
// record built from a copy, put at the head of the list. NULL on failure.
scanctrl_am_config_info_t *scanctrl_am_config_add(scanctrl_am_config_manager_t *manager, const qelo_am_config *config);

// Takes config over (also on failure).
scanctrl_am_config_info_t *am_config_info_new(qelo_am_config *config);
void am_config_info_delete(scanctrl_am_config_info_t *info);
const char *am_config_info_check(const scanctrl_am_config_info_t *info);
// The new count; 0 for a record that fails its check.
uint32_t am_config_info_ref_inc(scanctrl_am_config_info_t *info);
uint32_t am_config_info_ref_dec(scanctrl_am_config_info_t *info);

// 0 (scan the target, also when the check cannot run) or one of SCANCTRL_EXCLUDE_*. Reads the result's
// target; may set its extension, fs_kind and DOS volume. ctx is handed to the result's volume callback.
uint32_t file_in_exclude_table(void *ctx, scanctrl_am_config_info_t *info, qelo_scan_result *result);

// 1 when one of the patterns (wildcards, or equal ignoring case) matches the MIME type, else 0.
int scanctrl_mime_type_matching(const char *mime_type, char **patterns);
// 1-based positions of the last separator ("/" or "\"), the last "." and the last ":" of path, 0 where
// there is none; each out may be NULL.
void scanctrl_get_fname_offset(const char *path, int *sep_pos, int *dot_pos, int *colon_pos);
// Prints the engine settings of ctx on standard output.
void scanctrl_dump_kxc(KxC ctx);

// Helpers of file_in_exclude_table; cmp_path returns 0 for a match.
int cmp_path(void *ctx, qelo_scan_result *result, const char *entry, int prefix_mode);
int cmp_path_prefix(const char *target, const char *entry);
int exclusion_matching(const char *text, char **patterns);
uint32_t wildcard_folder_matching(void *ctx, const char *dir, scanctrl_am_config_info_t *info, qelo_scan_result *result);
uint32_t wildcard_filename_matching(const char *target, scanctrl_am_config_info_t *info);
uint32_t wildcard_process_matching(const char *process_path);
uint32_t wildcard_matching(void *ctx, const char *target, const char *dir, scanctrl_am_config_info_t *info,
                           qelo_scan_result *result);

#ifdef __cplusplus
}

// The tag check every record of this module uses: the tag when rec is there and carries exactly that tag
// (compared by address), else NULL.
template <typename T>
static inline const char *scanctrl_tag_check(const T *rec, const char *tag)
{
    return rec != NULL && rec->type == tag ? tag : NULL;
}
#endif

#endif
