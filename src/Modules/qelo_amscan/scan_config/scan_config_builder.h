// Builds the real-time scan configuration of a VM (one scan filter per anti-malware configuration and the
// hour-of-week table) from the VM's configuration record, logs it and frees it. One implementation; each
// module that offers it exports it under its own prefix:
//   QELO_SCAN_CONFIG_DECLARE(AmscanConfig)   in the module's header, and
//   QELO_SCAN_CONFIG_DEFINE(AmscanConfig)    in one of its sources,
// give AmscanConfigGenerateFromVMConfig, AmscanConfigGenerateFilter, AmscanConfigCopyStringList,
// AmscanConfigDump, AmscanConfigFree, AmscanConfigFreeFilter and AmscanConfigFreeStringList.
#ifndef QELO_SCAN_CONFIG_BUILDER_H
#define QELO_SCAN_CONFIG_BUILDER_H

#include <stdint.h>

#include "qelo_am_config.h"
#include "qelo_rtscan_filter.h"

#ifdef __cplusplus
extern "C" {
#endif

// Splits comma-separated text into a list of separately allocated items, verbatim (no trimming) and in
// order, skipping empty ones. NULL with *count 0 when there is no item or memory is short.
char **qelo_scan_config_copy_list(const char *text, uint32_t *count);
// Frees the items and the list, only when count is not 0.
void qelo_scan_config_free_list(char **list, uint32_t count);
// NULL when memory is short or a list text is present but holds no item ("" or ",,").
qelo_rtscan_filter *qelo_scan_config_filter(const qelo_am_config *am);
void qelo_scan_config_free_filter(qelo_rtscan_filter *filter);
// NULL when memory is short, the record is malformed or any configuration gives no filter.
qelo_rtscan_config *qelo_scan_config_from_vm(const qelo_vm_config *vm);
void qelo_scan_config_free(qelo_rtscan_config *config);
// Logs the configuration at debug level under the function name `fn`.
void qelo_scan_config_dump(const qelo_rtscan_config *config, const char *fn);

#ifdef __cplusplus
}
#endif

#define QELO_SCAN_CONFIG_EXPORT __attribute__((visibility("default")))

#define QELO_SCAN_CONFIG_DECLARE(P)                                                                       \
    QELO_SCAN_CONFIG_EXPORT qelo_rtscan_config *P##GenerateFromVMConfig(const qelo_vm_config *vm);        \
    QELO_SCAN_CONFIG_EXPORT qelo_rtscan_filter *P##GenerateFilter(const qelo_am_config *am);              \
    QELO_SCAN_CONFIG_EXPORT char **P##CopyStringList(const char *text, uint32_t *count);                  \
    QELO_SCAN_CONFIG_EXPORT void P##Dump(const qelo_rtscan_config *config);                               \
    QELO_SCAN_CONFIG_EXPORT void P##Free(qelo_rtscan_config *config);                                     \
    QELO_SCAN_CONFIG_EXPORT void P##FreeFilter(qelo_rtscan_filter *filter);                               \
    QELO_SCAN_CONFIG_EXPORT void P##FreeStringList(char **list, uint32_t count);

#define QELO_SCAN_CONFIG_DEFINE(P)                                                                        \
    qelo_rtscan_config *P##GenerateFromVMConfig(const qelo_vm_config *vm) { return qelo_scan_config_from_vm(vm); } \
    qelo_rtscan_filter *P##GenerateFilter(const qelo_am_config *am) { return qelo_scan_config_filter(am); } \
    char **P##CopyStringList(const char *text, uint32_t *count) { return qelo_scan_config_copy_list(text, count); } \
    void P##Dump(const qelo_rtscan_config *config) { qelo_scan_config_dump(config, #P "Dump"); }          \
    void P##Free(qelo_rtscan_config *config) { qelo_scan_config_free(config); }                           \
    void P##FreeFilter(qelo_rtscan_filter *filter) { qelo_scan_config_free_filter(filter); }              \
    void P##FreeStringList(char **list, uint32_t count) { qelo_scan_config_free_list(list, count); }

#endif
