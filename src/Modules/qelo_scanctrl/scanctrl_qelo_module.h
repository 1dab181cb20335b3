// The scan control module's operations table and its event entry. The module manager loads the library,
// takes the table from get_qelo_operations and drives the module through it; the context that init
// returns is the module's sctrl_manager_t (scanctrl_main.h).
#ifndef SCANCTRL_QELO_MODULE_H
#define SCANCTRL_QELO_MODULE_H

#include <stddef.h>
#include <stdint.h>

#include "qelo_am_config.h"
#include "qelo_common.h"
#include "qelo_module_mgr.h"
#include "scanctrl_main.h"

#ifdef __cplusplus
extern "C" {
#endif

__attribute__((visibility("default"))) qelo_module_operations *get_qelo_operations(void);

// Reads the comma-separated key=value argument string into the argument globals and logs them.
void parse_arg(const char *args);
// Debug-level dump of a global configuration; secrets are never written.
void dump_global_config(const qelo_global_config *config);

void *scanctrl_qelo_module_init(const char *args);
void scanctrl_qelo_module_destroy(void *context);
// 0; 3 without a context; 4 when the scheduler thread cannot be started.
int scanctrl_qelo_module_start(void *context);
int scanctrl_qelo_module_stop(void *context);
uint32_t scanctrl_qelo_module_interested_event(void *context);
int scanctrl_qelo_module_receive_event(void *context, qelo_event *event, void **result, size_t *result_size);
uint32_t scanctrl_qelo_module_id(void);
int scanctrl_qelo_module_notify_stop(void *context);

// Both run with sctrl_mutex held. Global: 0, the cloud reputation client's refusal or a restart code.
// VM assignment: 0 or -1.
int scanctrl_qelo_module_handle_global_config_event(void *context, qelo_event *event, void **result,
                                                    size_t *result_size);
int scanctrl_qelo_module_handle_am_assignment_event(void *context, qelo_event *event, void **result,
                                                    size_t *result_size);

#ifdef __cplusplus
}
#endif

#endif
