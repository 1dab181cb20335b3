// libqelo_sorel: the cloud reputation client that the scan control module links. It wraps the handler
// library (libSORELHdler), lends the scan engine its query hooks (Kx_SOREL_HANDLE, the engine interface's
// record) and keeps the servers under watch. Scan control takes the operations table from
// get_sorel_operations and owns each client context from init to fini.
#ifndef QELO_SOREL_H
#define QELO_SOREL_H

#include <stdint.h>
#include <wchar.h>

#include <glib.h>

#include "pirk.h"
#include "qelo_am_config.h"
#include "sorel_handler.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define QELO_SOREL_API __attribute__((visibility("default")))
#else
#define QELO_SOREL_API
#endif

// Argument of slot 0, filled by the caller.
typedef struct _sorel_init_option {
    void (*purge_cache)(void);  // called when the handler has downloaded a new Bloom-filter pattern; may be NULL
    int32_t try_update;         // non-zero: update the Bloom-filter pattern after each healthy server check
    int32_t ipresolve_mode;     // the caller's IP-resolve setting (0 to 2); carried, not read here
} _sorel_init_option;

// One reputation server under watch (also the shape of the context's global server entry).
typedef struct sorel_server_entry {
    char *url;                   // own copy, normalised
    int64_t current_sec;         // when failover last made this entry current
    int64_t current_usec;
    volatile int32_t err_count;  // consecutive failed checks (atomic)
    int32_t retry_count;
    int64_t check_sec;           // last check, wall clock; 0 before the first
    int64_t check_usec;
    int32_t status;              // handler's result of the last status check
    int32_t detail;              // handler's detail code of the last status check
    int32_t global;              // 1 for the global server
} sorel_server_entry;

typedef struct qelo_sorel_ctx {
    Kx_SOREL_HANDLE m_handle;                 // handed to every engine; get_handle returns its address
    SOREL_GLOBAL_CONFIG_EX m_global_config;   // filled once at init
    SOREL_SERVER_CONFIG_EX m_server_config;   // the server and proxy last prepared for the handler
    void (*m_purge_cache)(void);
    volatile int32_t m_running;               // the check thread is in its loop
    int32_t m_terminated;                     // stop request for the check thread, under m_mutex
    GList *m_server_list;                     // of sorel_server_entry*, in configuration order
    sorel_server_entry m_global_server;
    sorel_server_entry *m_current_server;     // an entry of the list, the global entry, or NULL
    volatile int32_t m_query_error;           // failed queries reported by the scan side (atomic)
    GThread *m_thread;                        // the check thread, NULL while none exists
    GCond m_cond;
    GMutex m_mutex;
    qelo_global_config m_config;              // the configuration last applied, with its own strings
    int32_t m_try_update;
    volatile int32_t m_thread_ended;          // the check thread's loop has ended; its handle still waits for a join
} qelo_sorel_ctx;

// Operations table: seven slots in this order.
typedef struct sorel_module_ope {
    qelo_sorel_ctx *(*init)(_sorel_init_option *option);
    void (*fini)(qelo_sorel_ctx *ctx);
    int (*start)(qelo_sorel_ctx *ctx);
    int (*stop)(qelo_sorel_ctx *ctx);
    Kx_SOREL_HANDLE *(*get_handle)(qelo_sorel_ctx *ctx);
    int (*set_config)(qelo_sorel_ctx *ctx, qelo_global_config *config);
    void (*freeback_query_fail)(qelo_sorel_ctx *ctx, int failed);
} sorel_module_ope;

// The process-wide fail-open record.
typedef struct qelo_sorel_failopen_t {
    int32_t count;        // failures in the current window
    int32_t failed_open;  // 1 while the handler scans locally because of failures
    int64_t window_start; // second of the failure that opened the window; 0 when none is open
    GMutex *mutex;        // NULL before init and after fini
} qelo_sorel_failopen_t;

QELO_SOREL_API extern qelo_sorel_failopen_t qelo_sorel_failopen;
QELO_SOREL_API extern int64_t qelo_sorel_failopen_threshold;  // 3
QELO_SOREL_API extern int64_t qelo_sorel_failopen_period;     // 60 seconds
// How long the check thread waits between two passes over the server list, in milliseconds (1000). Its
// time guards and the fail-open window read QELOTimeGetTimeStampNS, so tests move that clock and shorten
// this wait.
QELO_SOREL_API extern int64_t qelo_sorel_check_pass_wait_ms;

QELO_SOREL_API sorel_module_ope *get_sorel_operations(void);

QELO_SOREL_API qelo_sorel_ctx *qelo_sorel_init(_sorel_init_option *option);
QELO_SOREL_API void qelo_sorel_fini(qelo_sorel_ctx *ctx);
QELO_SOREL_API int qelo_sorel_start(qelo_sorel_ctx *ctx);
QELO_SOREL_API int qelo_sorel_stop(qelo_sorel_ctx *ctx);
QELO_SOREL_API Kx_SOREL_HANDLE *qelo_sorel_get_handle(qelo_sorel_ctx *ctx);
QELO_SOREL_API int qelo_sorel_set_config(qelo_sorel_ctx *ctx, qelo_global_config *config);
QELO_SOREL_API void qelo_sorel_freeback_query_fail(qelo_sorel_ctx *ctx, int failed);

// Fail-open record.
QELO_SOREL_API int qelo_sorel_failopen_init(qelo_sorel_failopen_t *record);
QELO_SOREL_API void qelo_sorel_failopen_fini(qelo_sorel_failopen_t *record);
// Counts a failure or reports a success: three failures within the period switch the handler to local
// scanning, the next success switches it back.
QELO_SOREL_API void qelo_sorel_failopen_update_status(qelo_sorel_failopen_t *record, bool success);

// Configuration. set_server_config hands the server configuration to the handler (serialised; the check
// thread calls it too): 0, the handler's result of SorelSetSSLOptionsEx, or -1 when the scan mode cannot
// be read.
QELO_SOREL_API int set_server_config(qelo_sorel_ctx *ctx, SOREL_SERVER_CONFIG_EX *server_config, unsigned global);
QELO_SOREL_API unsigned sorel_get_verify_peer(void);
QELO_SOREL_API unsigned sorel_set_verify_peer(unsigned value);
// True when both NULL-ended arrays hold equal texts in the same order.
QELO_SOREL_API gboolean qelo_strv_equal(char **strv1, char **strv2);
// Frees the texts the applied copy owns and clears their pointers.
QELO_SOREL_API void qelo_global_config_freestr(qelo_global_config *config);

// Server list and check thread.
QELO_SOREL_API int sorel_serverlist_new(qelo_sorel_ctx *ctx, char **urls, int count, int global);
QELO_SOREL_API int start_check_server(qelo_sorel_ctx *ctx);
QELO_SOREL_API int stop_check_server(qelo_sorel_ctx *ctx);
QELO_SOREL_API int sorel_set_terminated(qelo_sorel_ctx *ctx, int flag);
QELO_SOREL_API int sorel_set_server_path(SOREL_SERVER_CONFIG_EX *server_config, const char *url);
QELO_SOREL_API int sorel_query_and_update(SOREL_SERVER_CONFIG_EX *server_config, qelo_sorel_ctx *ctx,
                                          uint32_t local_version);
QELO_SOREL_API int sorel_check_updatable(int local_version, int server_version, void *arg);
QELO_SOREL_API int sorel_download_progress_callback(double total, double done, void *ctx);

// Handler callbacks registered at init.
QELO_SOREL_API void SorelEventCallBack(_SOREL_EVENT *event, void *ctx);
QELO_SOREL_API void Sorel_dump_SOREL_EVENT(_SOREL_EVENT *event);
QELO_SOREL_API int qelo_sorel_callback(double total, double done, void *arg);

// Engine query hooks (the record's four functions).
QELO_SOREL_API int sorel_query_crc(void *engine, uint32_t kind, const uint8_t *data, uint32_t length,
                                   uint8_t **result, uint32_t *result_length, uint32_t flags, void **bucket);
QELO_SOREL_API int sorel_free_bucket(void *engine, void *bucket);
QELO_SOREL_API int sorel_lcrcenum(void *engine, void **data, uint32_t *length);
QELO_SOREL_API int sorel_vinfenum(void *engine, uint32_t kind, void **data, uint32_t *length);

QELO_SOREL_API int sorel_serverlist_delete(qelo_sorel_ctx *ctx);

// Utilities.
// UTF-8 to wide text, decoded here (not through the locale): at most len - 1 characters, a terminator and
// zeros to the end of the field. 0, or -1 for a NULL source or invalid UTF-8.
QELO_SOREL_API int sorel_utf8_to_wchar(wchar_t *dst, const char *utf8, size_t len);
QELO_SOREL_API int qelo_sorel_check_server_status(qelo_sorel_ctx *ctx);
QELO_SOREL_API void qelo_show_pattern_version(KxC engine);
QELO_SOREL_API void check_sizeof_system(void);

typedef struct qelo_sorel_error_item {
    char *url;
    int32_t status;
    uint64_t detail;
} qelo_sorel_error_item;

typedef struct qelo_sorel_error_event {
    GList *items;  // of qelo_sorel_error_item*, in server-list order
} qelo_sorel_error_event;

QELO_SOREL_API qelo_sorel_error_event *sorel_error_event_new(GList *server_list);
QELO_SOREL_API void sorel_error_event_delete(qelo_sorel_error_event *event);

#ifdef __cplusplus
}
#endif

static_assert(offsetof(qelo_sorel_ctx, m_handle) == 0, "the hook record leads the context");
static_assert(sizeof(_sorel_init_option) == 16, "init option");
static_assert(sizeof(sorel_module_ope) == 7 * sizeof(void *), "seven slots");

#endif
