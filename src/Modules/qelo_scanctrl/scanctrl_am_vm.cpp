/*
 * Implements the per-VM records and their manager. Both are calloc'ed blocks stamped with a type
 * tag. Every entry point except the constructors passes the pointer through scanctrl_tag_check and
 * stops on a NULL result. Two helpers keep the rule of one reference per filled slot:
 * clear_vm_config drops one reference for each filled slot and empties it, and update_vm_config
 * takes one for each filled slot but leaves the slot as it is. Copy and add both memcpy the whole
 * record and then take references, so any pointer field added to the record would be shared
 * between records rather than counted. The manager owns the records in its list and deletes each
 * one when the manager is deleted.
 */
#include "scanctrl_am_vm.h"

#include <stdlib.h>
#include <string.h>

#include "qelo_log.h"

extern "C" {
const char SCANCTRL_AM_VM_TYPE[] = "scanctrl_am_vm_t";
const char SCANCTRL_AM_VM_MANAGER_TYPE[] = "scanctrl_am_vm_manager_t";
}

namespace {

// The slots in the order their references are taken and dropped: manual, scheduled, then real time.
template <typename Fn>
void ForEachSlot(scanctrl_am_vm_t *vm, Fn fn)
{
    fn(vm->manual_config);
    fn(vm->schedule_config);
    for (auto &slot : vm->realtime_config)
        fn(slot);
}

void clear_vm_config(scanctrl_am_vm_t *vm)
{
    QELO_LOG(QELO_LOG_DEBUG, "-->%s(%p)", "clear_vm_config", (void *)vm);
    // Every slot is set to NULL, even one that was already NULL, so a second clear or a delete
    // after a clear drops nothing twice.
    ForEachSlot(vm, [](scanctrl_am_config_info_t *&slot) {
        if (slot != NULL)
            am_config_info_ref_dec(slot);
        slot = NULL;
    });
    QELO_LOG(QELO_LOG_DEBUG, "<--%s(%p)", "clear_vm_config", (void *)vm);
}

void update_vm_config(scanctrl_am_vm_t *vm)
{
    QELO_LOG(QELO_LOG_DEBUG, "-->%s(%p)", "update_vm_config", (void *)vm);
    // This only counts references; the pointers stay as they are. After a memcpy, the copy and the
    // source point at the same infos, with one reference held per record.
    ForEachSlot(vm, [](scanctrl_am_config_info_t *&slot) {
        if (slot != NULL)
            am_config_info_ref_inc(slot);
    });
    QELO_LOG(QELO_LOG_DEBUG, "<--%s(%p)", "update_vm_config", (void *)vm);
}

}  // namespace

extern "C" {

scanctrl_am_vm_manager_t *scanctrl_am_vm_manager_new(void)
{
    scanctrl_am_vm_manager_t *manager =
        static_cast<scanctrl_am_vm_manager_t *>(calloc(1, sizeof(scanctrl_am_vm_manager_t)));
    if (manager == NULL) {
        QELO_LOG(QELO_LOG_ERR, "pvm_manager calloc() failed.");
        return NULL;
    }
    // The list starts out NULL, which is an empty GList, from calloc.
    manager->type = SCANCTRL_AM_VM_MANAGER_TYPE;
    return manager;
}

const char *scanctrl_am_vm_manager_check(const scanctrl_am_vm_manager_t *manager)
{
    return scanctrl_tag_check(manager, SCANCTRL_AM_VM_MANAGER_TYPE);
}

void scanctrl_am_vm_manager_delete(scanctrl_am_vm_manager_t *manager)
{
    if (scanctrl_am_vm_manager_check(manager) == NULL) {
        QELO_LOG(QELO_LOG_ERR, "scanctrl_am_vm_manager_check() failed.");
        return;
    }
    // Each listed record is deleted, which drops its slot references. The list links are freed
    // afterwards in one call.
    for (GList *l = manager->m_vmlist; l != NULL; l = l->next)
        scanctrl_am_vm_delete(static_cast<scanctrl_am_vm_t *>(l->data));
    g_list_free(manager->m_vmlist);
    // The tag is cleared before free, so the freed block no longer carries the manager tag.
    manager->type = NULL;
    free(manager);
}

scanctrl_am_vm_t *scanctrl_am_vm_new(void)
{
    scanctrl_am_vm_t *vm = static_cast<scanctrl_am_vm_t *>(calloc(1, sizeof(scanctrl_am_vm_t)));
    if (vm == NULL) {
        QELO_LOG(QELO_LOG_ERR, "qelo_am_vm_new()");
        return NULL;
    }
    // Every slot starts NULL and vm_id starts empty from calloc; the caller fills them.
    vm->type = SCANCTRL_AM_VM_TYPE;
    return vm;
}

const char *scanctrl_am_vm_check(const scanctrl_am_vm_t *vm)
{
    return scanctrl_tag_check(vm, SCANCTRL_AM_VM_TYPE);
}

void scanctrl_am_vm_delete(scanctrl_am_vm_t *vm)
{
    if (scanctrl_am_vm_check(vm) == NULL) {
        QELO_LOG(QELO_LOG_ERR, "ERROR scanctrl_am_vm_delete()");
        return;
    }
    // Clearing first releases the references this record's slots hold; freeing without it would
    // leak them.
    clear_vm_config(vm);
    vm->type = NULL;
    free(vm);
}

int scanctrl_am_vm_equal(const scanctrl_am_vm_t *a, const scanctrl_am_vm_t *b)
{
    if (scanctrl_am_vm_check(a) == NULL || scanctrl_am_vm_check(b) == NULL)
        return 0;
    // For example, ids "VM-01" and "vm-01" compare equal. A record that fails the type check
    // compares unequal to everything, itself included.
    return g_ascii_strncasecmp(a->vm_id, b->vm_id, QELO_VM_ID_SIZE) == 0 ? 1 : 0;
}

scanctrl_am_vm_t *scanctrl_am_vm_copy(const scanctrl_am_vm_t *vm)
{
    if (scanctrl_am_vm_check(vm) == NULL) {
        QELO_LOG(QELO_LOG_ERR, "ERROR scanctrl_am_vm_copy()");
        return NULL;
    }
    scanctrl_am_vm_t *copy = scanctrl_am_vm_new();
    if (copy == NULL)
        return NULL;
    // The copy overwrites the whole record, tag included. Its slots share the source's infos until
    // update_vm_config below takes a reference for each.
    memcpy(copy, vm, sizeof(*copy));
    update_vm_config(copy);
    return copy;
}

scanctrl_am_vm_t *scanctrl_am_vm_add(scanctrl_am_vm_manager_t *manager, scanctrl_am_vm_t *vm)
{
    if (scanctrl_am_vm_manager_check(manager) == NULL) {
        QELO_LOG(QELO_LOG_ERR, "ERROR qelo_am_vm_add(): pvm_manager type error.\n");
        return NULL;
    }
    if (vm == NULL) {
        QELO_LOG(QELO_LOG_ERR, "scanctrl_am_vm_t_add(): pvm_in is NULL.");
        return NULL;
    }
    if (scanctrl_am_vm_check(vm) == NULL) {
        QELO_LOG(QELO_LOG_ERR, "scanctrl_am_vm_t_add(): pvm_in type error.");
        return NULL;
    }
    // The search matches first by identity and then by id, and the first match wins. As long as
    // records enter only through here, the list holds at most one record per id.
    for (GList *l = manager->m_vmlist; l != NULL; l = l->next) {
        scanctrl_am_vm_t *stored = static_cast<scanctrl_am_vm_t *>(l->data);
        // The same record added again changes nothing and moves no references.
        if (stored == vm)
            return stored;
        if (scanctrl_am_vm_equal(stored, vm)) {
            QELO_LOG(QELO_LOG_DEBUG, "[SCAN] %s [%s]", "pvm is found.", vm->vm_id);
            // Drop the old slots' references, take the new slots' own ones, then take the new content over:
            // the caller's delete of vm then leaves exactly one reference per stored slot.
            clear_vm_config(stored);
            update_vm_config(vm);
            // The id is copied too, so the stored record takes vm's spelling of the id, including
            // its case.
            memcpy(stored, vm, sizeof(*stored));
            return stored;
        }
    }
    QELO_LOG(QELO_LOG_DEBUG, "[SCAN] %s [%s]", "vm is not found, and new vm", vm->vm_id);
    // From here on the list owns vm, so the caller must not delete it.
    manager->m_vmlist = g_list_prepend(manager->m_vmlist, vm);
    QELO_LOG(QELO_LOG_DEBUG, "[SCAN] %s[%p] count=%d", "pvm_manager->m_vmlist", (void *)manager->m_vmlist,
             (int)g_list_length(manager->m_vmlist));
    return vm;
}

}  // extern "C"
