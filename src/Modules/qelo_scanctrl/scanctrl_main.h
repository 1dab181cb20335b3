// The scan control module's context and its engine generations (SCTRL objects). A generation owns one
// engine manager (the base scan context with the patterns read, one engine per configuration); a newer
// generation replaces an older one while scans may still run in the older one, which is freed once no
// event handler uses it. The configuration-information manager and the engine step of adding a
// configuration reach the current generation through these records.
#ifndef SCANCTRL_MAIN_H
#define SCANCTRL_MAIN_H

#include <stdint.h>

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
    uint8_t m_threads;   // event handlers using this object now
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

#ifdef __cplusplus
}
#endif

#endif
