// The daemon's side of the agent's event sockets, the conversions of daemon records into agent events and
// the small records of the daemon events that only this module reads.
#ifndef CMD_HANDLER_AM_EVENT_IPC_H
#define CMD_HANDLER_AM_EVENT_IPC_H

#include <stddef.h>
#include <stdint.h>

#include <list>
#include <string>
#include <vector>

#include <wx/string.h>

#include "cmd_handler_ipc.h"
#include "qelo_common.h"

namespace ZqaPluginAm {
class CSqlAmEvent;
class CSqlWendalEvent;
}
namespace ZqaCore {
class XMLObject;
}
struct qelo_scan_result;
struct qelo_scan_virus_info;
struct qelo_bm_report_event_t;
struct qelo_adc_report_event_s;
struct qelo_qtn_full_t;

// Payload of QELO_EVENT_CMD_HANDLER_AC_INV_REPORT: the report's event code and its three figures.
struct qelo_ac_inv_report_t {
    int32_t code;
    int64_t figure_1;
    int64_t figure_2;
    int64_t figure_3;
};
static_assert(sizeof(qelo_ac_inv_report_t) == 32 && offsetof(qelo_ac_inv_report_t, figure_1) == 8 &&
                  offsetof(qelo_ac_inv_report_t, figure_2) == 16 && offsetof(qelo_ac_inv_report_t, figure_3) == 24,
              "inventory report");

// Payload of QELO_EVENT_CMD_HANDLER_GET_NOTIFICATIONS: both belong to the asker, which reads the list after
// its synchronous send returned.
struct qelo_get_notifications_query_t {
    const char *vm_id;
    std::vector<wxString> *notifications;
};

// ---- Event channel (cmd_handler_am_event_ipc.cpp) ----------------------------------------------------
// Each returns what zqamipc_evt_sync returned: positive when written, 0 or negative otherwise.
int zqamipc_evt_sync(const ZqAm_VmId *vm, int32_t code, const void *body, int32_t len, const char *channel);
int zqam_evt_connect(const char *channel);
int do_write(int fd, const void *data, size_t len);
int zqam_agentEvent(const ZqAm_VmId &vm, const wxString &text, const char *channel);
int zqam_agentSysEvent(const wxString &text);
int zqam_amEvent(const ZqAm_VmId &vm, const ZqaPluginAm::CSqlAmEvent &event);
int zqam_bmEvent(const ZqAm_VmId &vm, const ZqaPluginAm::CSqlWendalEvent &event);
// The integrity-monitoring entity records print like any other object; no module sends them today.
int zqam_imEvents(const ZqAm_VmId &vm, const ZqaCore::XMLObject &entity);
int zqam_im_scan_complete(const ZqAm_VmId &vm);
int zqam_acEvent(const ZqAm_VmId &vm, const void *data, int32_t len);
int zqam_ac_scan_complete(const ZqAm_VmId &vm);
int zqam_rtimEvent(const ZqAm_VmId &vm, const void *data, int32_t len);
int zqam_imEvent2(const ZqAm_VmId &vm, int32_t code, const void *data, int32_t len);
int zqam_suspiciousEvent(const ZqAm_VmId &vm, const std::string &text);
int zqam_adcEvent(const ZqAm_VmId &vm, const std::string &text);
int zqam_ac_inv_report(const ZqAm_VmId *vm, int32_t code, const void *data, int32_t len);

// ---- Conversions (cmd_handler_convert.cpp) -----------------------------------------------------------
// Daemon text in the process locale's multibyte encoding: "?" for every byte that does not decode.
wxString LocaleToWx(const char *text);
wxString LocaleToWx(const char *text, size_t len);
// The other way; false (and out empty) when a character has no form in the locale's encoding.
bool WxToLocale(const wxString &text, std::string &out);
// Copies at most 47 characters of a daemon VM id and terminates it.
void CopyVmId(ZqAm_VmId &out, const char *vm);

long convert_am_event(const qelo_scan_result *result, const qelo_scan_virus_info *info, ZqAm_VmId &vm,
                      ZqaPluginAm::CSqlAmEvent &event);
int convert_am_event_helper(unsigned action, int profile_type);
long convert_agent_event(const qelo_event *event, ZqAm_VmId &vm, wxString &text);
long convert_bm_event(const qelo_bm_report_event_t *report, ZqAm_VmId &vm, ZqaPluginAm::CSqlWendalEvent &event);
long convert_adc_event(const qelo_adc_report_event_s *report, ZqAm_VmId &vm, std::list<std::string> &texts);
std::string format_message(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// ---- Agent text events (cmd_handler_event.cpp) -------------------------------------------------------
int handle_agent_event_helper(uint32_t module, uint32_t event_id, void *payload, uint64_t size,
                              qelo_event_destructor_fn destructor);
int issue_agent_event(const char *vm, const char *text);
int issue_agent_event_sorel_server_connected(const char *url);
int issue_agent_event_sorel_server_disconnected(const char *url, const char *message);
int issue_agent_event_hc_cat_common(int number, const char *text);
int issue_agent_event_vm_qtn_full(const qelo_qtn_full_t *record, uint64_t first, uint64_t second, uint64_t third);
int issue_agent_event_sys_qtn_full(const qelo_qtn_full_t *record, uint64_t first, uint64_t second, uint64_t third);

#endif
