// The scan control module's context and its engine generations (SCTRL objects). A generation owns one
// engine manager (the base scan context with the patterns read, one engine per configuration); a newer
// generation replaces an older one while scans may still run in the older one, which is freed once no
// event handler uses it. The configuration-information manager and the engine step of adding a
// configuration reach the current generation through these records.
#ifndef SCANCTRL_MAIN_H
#define SCANCTRL_MAIN_H

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>

#include "pirk.h"
#include "scanctrl_am_config.h"
#include "scanctrl_am_vm.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SCTRL_MAX_OBJS 8
#define SCTRL_NO_OBJ 8  // m_cur_idx when there is no current object

#define SCTRL_STATE_INIT 1
#define SCTRL_STATE_RUNNING 2

struct _am_eng_info;      // the engine manager
struct sorel_module_ope;  // the cloud reputation client's operations table

// One engine generation.
typedef struct _sctrl_obj {
    // Event handlers using this object now. Synchronous scans run on their senders' threads, whose number
    // the bus does not bound, so the count is wider than a byte lest it wrap and free an object in use.
    uint32_t m_threads;
    uint8_t m_shutdown;  // 1 once replaced or stopping
    uint8_t m_state;     // SCTRL_STATE_*
    struct _am_eng_info *m_pengine_manager;
    struct _sctrl_manager *m_psctrl_manager;
    int32_t m_sorel_enable;  // the context's m_sorel_enable at creation
} sctrl_obj_t;

// The module context.
typedef struct _sctrl_manager {
    uint16_t m_nobjs;          // usable object slots (1..8)
    uint16_t m_cur_idx;        // SCTRL_NO_OBJ: none
    uint16_t m_working_objs;   // live objects
    struct _sctrl_obj *m_objs[SCTRL_MAX_OBJS];
    scanctrl_am_config_manager_t *m_pconfig_manager;
    scanctrl_am_vm_manager_t *m_pvm_manager;
    void *m_sorel_lib;                   // the cloud reputation library when loaded by name
    struct sorel_module_ope *m_psorel_ops;
    void *m_sorel_client;
    int32_t m_sorel_enable;
    int32_t m_max_file_scan_size_mb;
    int32_t m_conf_from_agent;
    uint8_t m_is_shutdown;
} sctrl_manager_t;

// ---- Module-wide data ---------------------------------------------------------------------------------
// Guards the context, its object table, the in-use counts, the configuration-info manager and the VM list;
// sctrl_cond is signalled whenever an in-use count drops.
extern pthread_mutex_t sctrl_mutex;
extern pthread_cond_t sctrl_cond;
// Set by notify_stop and stop; never cleared (a reload starts with a fresh library).
extern volatile int sctrl_is_going_to_stop;
// The global configuration's SAP feature flag (kept, read by nobody).
extern int sctrl_sap_enable;
// Combined per-VM settings, re-derived on every VM configuration.
extern int final_xdr_fenn_fields_enabled;                      // 0
extern uint32_t final_process_chain_info_size_threshold_kb;    // 128
// Waits of the frame, in milliseconds: the quarantine scheduler's period (600 s) and one pass of stop's
// drain (1 s). Only tests change them.
extern uint32_t sctrl_scheduler_period_ms;
extern uint32_t sctrl_stop_wait_ms;

// ---- Generations -----------------------------------------------------------------------------------
sctrl_obj_t *sctrl_do_init(int32_t sorel_enable, Kx_SOREL_HANDLE *sorel_handle);
int sctrl_do_start(sctrl_manager_t *manager, sctrl_obj_t *obj);
int sctrl_do_stop(sctrl_obj_t *obj);
void sctrl_do_end(sctrl_obj_t *obj);
// The callers of these three hold sctrl_mutex. restart: 0, 9 (no object), 10 (not started), 11 (table full).
int scanctrl_restart_sctrl(sctrl_manager_t *manager);
void sctrl_manager_clean(sctrl_manager_t *manager);
void sctrl_manager_check_state(sctrl_manager_t *manager);
int sctrl_manager_get_sorel_enable(sctrl_manager_t *manager);
// Synchronous 0x319003 to the real-time scan module; the send result or -1.
int scanctrl_send_purge_cache_event(void *unused);
// Asynchronous 0x11900c to the dispatcher / 0xffffc08 to the real-time scan module.
void scanctrl_loaded(void);
void scanctrl_unloaded(void);

void sctrl_do_start_telemetry(int threads, int enable);
void sctrl_do_stop_telemetry(int timeout);
uint32_t sctrl_get_telemetry(uint32_t *scan_flag, uint32_t *disable_reason, bool *enabled, char **metrics,
                             char **telemetry);
uint32_t sctrl_get_max_file_scan_size(void);
uint32_t sctrl_set_max_file_scan_size(uint32_t mb);

#ifdef __cplusplus
}
#endif

#endif
