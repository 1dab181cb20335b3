// Conversion of the agent's configuration objects into the daemon's configuration records, and the
// pieces of it that tests and the stored-configuration code reach directly.
#ifndef CMD_CONVERT_H
#define CMD_CONVERT_H

#include <stdint.h>
#include <stdlib.h>

#include <mutex>
#include <string>
#include <vector>

#include <wx/string.h>

#include "cmd_handler_ipc.h"
#include "qelo_am_config.h"
#include "zqa_core_objects.h"

namespace ZqaPluginAm {
class CAmGlobalConfig;
class CAmVmConfig;
class CAmConfig;
class CAmAssignment;
}  // namespace ZqaPluginAm

// An owned copy of a text attribute in the process locale's multibyte form. NULL when the attribute is
// absent or its text cannot be converted; NULL and *ok false when memory ran out.
inline char *LocalText(const ZqaCore::XMLObject &owner, const wxString &member, bool *ok)
{
    if (owner.AttributeIsNull(&member))
        return NULL;
    if (member.empty()) {
        char *s = strdup("");
        if (s == NULL)
            *ok = false;
        return s;
    }
    wxCharBuffer mb = member.mb_str(wxConvLibc);
    if (mb.data() == NULL || mb.length() == 0)
        return NULL;
    char *s = strdup(mb.data());
    if (s == NULL)
        *ok = false;
    return s;
}

// Guards cpuLabel.
extern std::mutex g_cpu_label_mutex;

// Agent action 1..5 to the daemon's 25, 4, 2, 3, 0; anything else 255.
int am_map_action(int32_t agentAction);

// ---- Global configuration ----------------------------------------------------------------------------
struct qelo_global_config;
qelo_global_config *convert_global_config(ZqaPluginAm::CAmGlobalConfig &cfg, int fromAgent, bool *listsChanged);
int parse_sorel_servers(qelo_global_config *record, const char *text);
int write_tollen_list_data(const char *tmpPath, const char *listPath, const std::vector<tollen_config> &entries,
                           bool *changed);
int get_active_features(const ZqaCore::CFeatures &features, std::vector<std::string> &names);

// ---- VM configuration --------------------------------------------------------------------------------
qelo_vm_config *convert_vm_config(const ZqAm_VmId &vm, ZqaPluginAm::CAmVmConfig &cfg, int fromAgent);
qelo_am_config *convert_am_config(const ZqaPluginAm::CAmVmConfig &vmcfg, const ZqaPluginAm::CAmConfig &cfg);
// hourPriority: 168 entries, 127 before the first assignment.
int convert_am_assignment(const ZqaPluginAm::CAmVmConfig &vmcfg, const ZqaPluginAm::CAmAssignment &a,
                          qelo_vm_config *record, int8_t *hourPriority);
std::string normalise_am_config(const ZqaPluginAm::CAmConfig &cfg);
void compact_vm_config(qelo_vm_config *record);
const wxString *get_hour_of_week(int32_t scheduleId, const ZqaCore::CSchedules &schedules);

#endif
