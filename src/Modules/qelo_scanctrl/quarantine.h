// The quarantine: infected files become the scan engine's encrypted backups in the per-VM folder
// "../guests/<VM id>/quarantined/" (relative to the daemon's working directory), suspicious files get one
// kept copy there as the dedup cache decides, and the folder's usage is kept against the global limits.
// Restore and delete take items back out. Everything here is serialised by qtn_info_lock.
#ifndef SCANCTRL_QUARANTINE_H
#define SCANCTRL_QUARANTINE_H

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include "qelo_am_config.h"
#include "qelo_event_am.h"
#include "qelo_ioplugin.h"

#define QTN_GUESTS_DIR "../guests"
#define QTN_FOLDER_NAME "quarantined"
#define QTN_LOCAL_VM_ID "0000-0000-0000"
// An item id (from the agent or the dedup cache) fits this buffer: with ".meta" it stays one file name.
#define QTN_ITEM_ID_SIZE 251
// The dedup cache's copy name buffer.
#define QTN_DEDUP_NAME_SIZE 64

// Results besides 0 and the plug-in's, engine's or system's own codes.
#define QTN_RC_NO_SPACE (-77)      // file too large or quarantine space exhausted
#define QTN_RC_CREATE (-95)        // the working copy or the ".inf" could not be created
#define QTN_RC_COPY (-96)          // the copy through the I/O plug-in failed
#define QTN_RC_INF_WRITE (-97)     // the ".inf" could not be written
#define QTN_RC_BACKUP (-72)        // the engine's backup failed with -1, -2 or -3
#define QTN_RC_NOT_FOUND 404       // restore or delete: no ".qtn"

// quarantine_file modes
#define QTN_MODE_QUARANTINE 0
#define QTN_MODE_COPY 1

// Full status of qtn_info.
#define QTN_STATUS_NORMAL 0
#define QTN_STATUS_FULL_REPORTED 1
#define QTN_STATUS_ONE_QUERY 2

#ifdef __cplusplus
extern "C" {
#endif

// The process-wide usage record.
typedef struct qtn_info_t {
    time_t last_update;   // seconds
    int32_t full_status;  // QTN_STATUS_...
    uint64_t used;        // kB, whole 4-KiB blocks per file
} qtn_info_t;

extern qtn_info_t qtn_info;
extern pthread_mutex_t qtn_info_lock;
// Time-to-live handed to the dedup cache, seconds.
extern uint64_t dedup_cache_ttl;
// Slice of the wait for a backup running on its own thread; after each slice the scan's plug-in is
// touched so its front end keeps the file open. Only tests shorten it.
extern uint32_t quarantine_wait_slice_ms;

int quarantine_file(qelo_ioplugin *plugin, qelo_scan_result *result, int copy_mode);
int restore_file(const char *id);
int delete_file(const char *path);
void quarantine_check_usage(void);
// Takes the limits of the global configuration; returns its auto-purge value.
int quarantine_set_config(const qelo_global_config *config);
void quarantine_reset_status(void);
// The quarantine context is the result's quarantine_file_* fields and quarantine_type.
void quarantine_context_update(qelo_scan_result *context, const char *id, int64_t size, int32_t type,
                               const char *path);
void quarantine_context_clear(qelo_scan_result *context);

#ifdef __cplusplus
}

// SHA-256 of the file at path as 64 upper-case hexadecimal digits (malloc'ed, 65 bytes), through the
// metadata module; NULL when the file or the query fails.
char *get_file_sha256(const char *path);
#endif

#endif
