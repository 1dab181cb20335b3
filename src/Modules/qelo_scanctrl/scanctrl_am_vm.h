// Per-VM records: for every VM the module has configuration for, which configuration information applies
// to real-time scanning in each hour of the week, to manual scans and to scheduled scans. Every filled slot
// holds one reference on its configuration information. None of these functions lock: callers hold the
// module's lock.
#ifndef SCANCTRL_AM_VM_H
#define SCANCTRL_AM_VM_H

#include <stdint.h>

#include <glib.h>

#include "qelo_am_config.h"
#include "scanctrl_am_config.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const char SCANCTRL_AM_VM_TYPE[];          // "scanctrl_am_vm_t"
extern const char SCANCTRL_AM_VM_MANAGER_TYPE[];  // "scanctrl_am_vm_manager_t"

#define SCANCTRL_AM_VM_SLOTS (QELO_VM_REALTIME_SLOTS + 2)

typedef struct scanctrl_am_vm_t {
    const char *type;  // SCANCTRL_AM_VM_TYPE
    char vm_id[QELO_VM_ID_SIZE];
    // Slot weekday (0 = Sunday) * 24 + hour of local time.
    scanctrl_am_config_info_t *realtime_config[QELO_VM_REALTIME_SLOTS];
    scanctrl_am_config_info_t *manual_config;
    scanctrl_am_config_info_t *schedule_config;
    int32_t conf_from_agent;  // the VM configuration came from the agent
} scanctrl_am_vm_t;

typedef struct scanctrl_am_vm_manager_t {
    const char *type;  // SCANCTRL_AM_VM_MANAGER_TYPE
    GList *m_vmlist;   // scanctrl_am_vm_t *, newest first
} scanctrl_am_vm_manager_t;

scanctrl_am_vm_manager_t *scanctrl_am_vm_manager_new(void);
void scanctrl_am_vm_manager_delete(scanctrl_am_vm_manager_t *manager);
const char *scanctrl_am_vm_manager_check(const scanctrl_am_vm_manager_t *manager);

scanctrl_am_vm_t *scanctrl_am_vm_new(void);
// Drops the reference of every filled slot and frees the record.
void scanctrl_am_vm_delete(scanctrl_am_vm_t *vm);
const char *scanctrl_am_vm_check(const scanctrl_am_vm_t *vm);
// 1 when the ids are equal ignoring case (at most 48 characters), else 0.
int scanctrl_am_vm_equal(const scanctrl_am_vm_t *a, const scanctrl_am_vm_t *b);
// A new record with the same id, flag and slots, one reference taken per filled slot; NULL on failure.
scanctrl_am_vm_t *scanctrl_am_vm_copy(const scanctrl_am_vm_t *vm);
// Stores vm. When a record with an equal id is stored, its slots are replaced in place by vm's (taking
// references of their own) and the stored record is returned: the caller then deletes vm. Otherwise vm
// goes to the head of the list and is returned. NULL on failure.
scanctrl_am_vm_t *scanctrl_am_vm_add(scanctrl_am_vm_manager_t *manager, scanctrl_am_vm_t *vm);

#ifdef __cplusplus
}
#endif

#endif
