// The operation gate, the appliance status answer and the operations whose work other modules of the
// system take on later: until then they refuse with -1 and hand nothing back.
#include "cmd_operations.h"

#include "am_status.h"
#include "cmd_handler.h"
#include "qelo_log.h"
#include "qelo_module_mgr.h"

bool should_execute_ipc_command(const char *name)
{
    int32_t stop;
    {
        std::lock_guard<std::mutex> lock(g_stop_mutex);
        stop = __atomic_load_n(&am_cmd_handler_stop, __ATOMIC_SEQ_CST);
    }
    if (stop != 0) {
        QELO_LOG(QELO_LOG_WARNING, "cmd_handler - Ingore %s() since QELO is not at ready state", name);
        return false;
    }
    return true;
}

int am_get_zqva_status(ZqaPluginAm::CZqvaStatus &answer)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    QELO_LOG(QELO_LOG_NOTICE, "%s(master agent) doing", __func__);
    answer.zqamModulesReady = ModuleMgr::GetInstance()->ActiveModulesReady();
    answer.SetAttributeNull(&answer.zqamModulesReady, false);
    QELO_LOG(QELO_LOG_NOTICE, "%s(master agent) done", __func__);
    return 0;
}

int am_scan_sync_manual(const ZqAm_VmId &, const wxString &, wxString &) { return -1; }
int am_update_engine(void) { return -1; }
int am_stop_vm(const ZqAm_VmId &) { return -1; }
int am_vmotion_save(const ZqAm_VmId &) { return -1; }
int am_vmotion_restore(const ZqAm_VmId &) { return -1; }
int am_quarantine_file_restore(const ZqAm_VmId &, const char *) { return -1; }
int am_recommendation_scan(const ZqAm_VmId &, int, const wxString &, wxString &) { return -1; }
int am_notify(const ZqAm_VmId &, const char *, int32_t) { return -1; }
int am_set_sapscan_ability(int) { return -1; }
int am_set_agent_activation(const ZqAm_VmId &, int) { return -1; }
int am_get_metrics(ZqaPluginAm::CMetricsEvent &) { return -1; }
int am_rts_schedule_check(void) { return -1; }
int ac_build_inventory(const ZqAm_VmId &, const char *, int32_t) { return -1; }
int ac_get_inventory(const ZqAm_VmId &, const char *, int32_t, char **) { return -1; }
int ac_set_rulesets(const ZqAm_VmId &, const char *, int32_t) { return -1; }
int ac_set_config(const ZqAm_VmId &, const char *, int32_t) { return -1; }
int ac_get_status(const ZqAm_VmId &, const char *, int32_t, void **) { return -1; }
int ac_get_metrics(const ZqAm_VmId &, void **, int32_t *) { return -1; }
int ac_check_running_process_status(const ZqAm_VmId &, const char *, int32_t, void **) { return -1; }
int am_get_sensor_indicator(wxString &, const char *, int32_t) { return -1; }
int am_get_sensor_activity(wxString &, const char *, int32_t) { return -1; }
int am_stop_process(void) { return -1; }
int rtim_set_config(const ZqAm_VmId &, const char *, int32_t) { return -1; }
int sensor_set_xdr_config(const ZqAm_VmId &, const char *, int32_t) { return -1; }
int am_get_rts_topn_scanned_files(const char *, int32_t) { return -1; }
int am_get_rts_topn_busy_process(const char *, int32_t) { return -1; }
int am_get_rts_topn_dir_path(const char *, int32_t) { return -1; }
int am_ipc_hang_test(void) { return -1; }
int sensor_handle_command(wxString &, const char *, int32_t) { return -1; }
int am_set_self_protection(int) { return -1; }
int im_build_baseline(const ZqAm_VmId &, const char *, int32_t) { return -1; }
int im_scan_for_changes(const ZqAm_VmId &, const char *, int32_t) { return -1; }
int im_set_ruleset(const ZqAm_VmId &, const char *, int32_t) { return -1; }
int im_get_status(const ZqAm_VmId &, const char *, int32_t, void **) { return -1; }
int im_migrate_baseline(const ZqAm_VmId &, const char *, int32_t) { return -1; }
int im_get_baseline(const ZqAm_VmId &, const char *, int32_t, char **) { return -1; }
int sap_get_status(char **) { return -1; }
int am_quarantine_file_delete(const ZqAm_VmId &, const char *) { return -1; }
int am_get_blp_driver_status(char **) { return -1; }
