// The command operations behind the request codes of the command socket. Each runs on the connection
// thread of its request, begins with the gate should_execute_ipc_command and returns an int32 result:
// 0 success, -1 the operation's own failure, any other value a result code of the module that did the
// work. Buffers handed back through pointer arguments are malloc'ed and belong to the caller.
#ifndef CMD_OPERATIONS_H
#define CMD_OPERATIONS_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <wx/string.h>

#include "cmd_handler_ipc.h"

namespace ZqaPluginAm {
class CAmGlobalConfig;
class CAmVmConfig;
class CAmStatus;
class CZqvaStatus;
class CMetricsEvent;
class CPlatformSpecifiedProcessStatusMetricsEvent;
}  // namespace ZqaPluginAm

// False (after a warning naming the operation) once the module is stopping.
bool should_execute_ipc_command(const char *name);

// Codes 1 and 2: apply the document, then store it once applied (update: set when components must
// update). A VM document that does not parse is refused (-1) and changes nothing.
int zqam_set_global_config_request(const char *body, int32_t len, bool *update);
int zqam_set_vm_config_request(const ZqAm_VmId &vm, const char *body, int32_t len);

// accepted runs once the configuration converted, before anything of it is applied; not for a refused one.
int am_set_global_config(ZqaPluginAm::CAmGlobalConfig &cfg, int *update, int fromAgent,
                         const std::function<void()> &accepted = {});
int am_set_vm_config(const ZqAm_VmId &vm, ZqaPluginAm::CAmVmConfig &cfg, int fromAgent);
int am_scan_enqueue_scheduled(const ZqAm_VmId &vm);
int am_scan_enqueue_manual(const ZqAm_VmId &vm);
int am_scan_sync_manual(const ZqAm_VmId &vm, const wxString &request, wxString &answer);
int am_scan_cancel(const ZqAm_VmId &vm);
int am_scan_get_status(const ZqAm_VmId &vm, ZqaPluginAm::CAmStatus &answer);
int am_update_engine(void);
int am_update_pattern(void);
int am_get_zqva_status(ZqaPluginAm::CZqvaStatus &answer);
int am_delete_vm(const ZqAm_VmId &vm);
int am_stop_vm(const ZqAm_VmId &vm);
int am_vmotion_save(const ZqAm_VmId &vm);
int am_vmotion_restore(const ZqAm_VmId &vm);
int im_scan_enqueue_baseline(const ZqAm_VmId &vm);
int im_scan_enqueue_incremental(const ZqAm_VmId &vm);
int am_quarantine_file_restore(const ZqAm_VmId &vm, const char *name);
int am_recommendation_scan(const ZqAm_VmId &vm, int timeout, const wxString &request, wxString &answer);
int am_notify(const ZqAm_VmId &vm, const char *body, int32_t len);
int am_set_sapscan_ability(int enable);
int am_set_agent_activation(const ZqAm_VmId &vm, int value);
int am_get_metrics(ZqaPluginAm::CMetricsEvent &answer);
// The report's "ProcessStatus": this process, its memory, the kept maxima and the restart counters.
void get_qelo_process_status_metrics(ZqaPluginAm::CPlatformSpecifiedProcessStatusMetricsEvent &status);
int am_rts_schedule_check(void);
int ac_build_inventory(const ZqAm_VmId &vm, const char *body, int32_t len);
int ac_get_inventory(const ZqAm_VmId &vm, const char *body, int32_t len, char **text);
int ac_set_rulesets(const ZqAm_VmId &vm, const char *body, int32_t len);
int ac_set_config(const ZqAm_VmId &vm, const char *body, int32_t len);
// The records of codes 28, 30 and 45 come back with the size the module gave them; the record's own
// length field sits at byte offset 56, 8 and 52.
int ac_get_status(const ZqAm_VmId &vm, const char *body, int32_t len, void **record, size_t *size);
int ac_get_metrics(const ZqAm_VmId &vm, void **buffer, int32_t *length);
int ac_check_running_process_status(const ZqAm_VmId &vm, const char *body, int32_t len, void **record,
                                    size_t *size);
int am_get_sensor_indicator(wxString &answer, const char *body, int32_t len);
int am_get_sensor_activity(wxString &answer, const char *body, int32_t len);
int am_stop_process(void);
int rtim_set_config(const ZqAm_VmId &vm, const char *body, int32_t len);
int sensor_set_xdr_config(const ZqAm_VmId &vm, const char *body, int32_t len);
int am_get_rts_topn_scanned_files(const char *body, int32_t len);
int am_get_rts_topn_busy_process(const char *body, int32_t len);
int am_get_rts_topn_dir_path(const char *body, int32_t len);
int am_ipc_hang_test(void);
int sensor_handle_command(wxString &answer, const char *body, int32_t len);
int am_set_self_protection(int enable);
int im_build_baseline(const ZqAm_VmId &vm, const char *body, int32_t len);
int im_scan_for_changes(const ZqAm_VmId &vm, const char *body, int32_t len);
int im_set_ruleset(const ZqAm_VmId &vm, const char *body, int32_t len);
int im_get_status(const ZqAm_VmId &vm, const char *body, int32_t len, void **record, size_t *size);
int im_migrate_baseline(const ZqAm_VmId &vm, const char *body, int32_t len);
int im_get_baseline(const ZqAm_VmId &vm, const char *body, int32_t len, char **text);
int sap_get_status(char **json);
int am_quarantine_file_delete(const ZqAm_VmId &vm, const char *name);
int am_get_blp_driver_status(char **json);
int am_reset_blp_failure_count(void);
// Moves every notification stored for the VM, in order, to the end of out; leaves the VM an empty list.
// 0, or -1 once the module is stopping.
int zqam_get_notifications(const char *vm, std::vector<wxString> &out);


// ---- Shared by the operations ----------------------------------------------------------------------
struct _qelo_event;
// A new event without inline payload carrying payload (owned by the event from here on), or NULL.
struct _qelo_event *cmd_event_new(uint32_t destination, uint32_t source, uint32_t id, void *payload, size_t size,
                                  void (*destructor)(void *));
// Sends payload synchronously from 0x132000; the event frees it with destructor (here when no event can be
// made: -ENOMEM). A failed send logs "cmd_handler - <what>() failed: <rc>" and returns the send's result.
int cmd_send_owned(uint32_t destination, uint32_t id, void *payload, size_t size, void (*destructor)(void *),
                   const char *what);
// Sends payload (freed with free by the event, or here when no event can be made) synchronously from
// 0x132000; the int32 at the start of the result buffer, -1 without one or on a failed send.
int send_command_event(uint32_t destination, uint32_t id, void *payload, size_t size);
// Puts a new typed result block into the event (freed with it); NULL when it cannot be made.
struct _EventDispatchResult *cmd_attach_dispatch_result(struct _qelo_event *event, int type);
// Sends a copy of the VM id (synchronously, from 0x100400) to a module that only needs to hear of it,
// logging "cmd_handler - <name>(<vm>) doing/done": 0 once sent, -1 when it could not be.
int cmd_forward_vm_id(const char *name, const ZqAm_VmId &vm, uint32_t destination, uint32_t id);
// Queues one scan with the full scan module; 0, -1 or the module's own nonzero code.
int start_am_scan(const ZqAm_VmId &vm, int scanType, int profileType);
// The int32 at the start of the event's result buffer, or def when there is none.
int32_t ResultCode(const struct _qelo_event *event, int32_t def);
// The VM id as text: a header's id need not be terminated within its 48 bytes.
std::string VmText(const ZqAm_VmId &vm);
// Serialises applying global and VM configurations.
extern std::mutex g_config_mutex;

#endif
