// Conversion of the agent's configuration objects into the daemon's configuration records, and the
// pieces of it that tests and the stored-configuration code reach directly.
#ifndef CMD_CONVERT_H
#define CMD_CONVERT_H

#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <wx/string.h>

#include "cmd_handler_ipc.h"
#include "qelo_am_config.h"
#include "scancache/cache.h"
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

// The items of an identified list by id, looked up in constant time; of equal ids the first item counts,
// as a walk from the front would find it. The list must outlive the index and stay unchanged.
class IdIndex {
public:
    explicit IdIndex(const ZqaCore::XMLObjectList &list);
    // Position counted from 0, or -1.
    int Position(int32_t id) const;
    const ZqaCore::XMLObject *Find(int32_t id) const;

private:
    const ZqaCore::XMLObjectList &list_;
    std::unordered_map<int32_t, size_t> positions_;
};

// The id lookups one VM document's conversion needs.
struct VmConfigIndex {
    explicit VmConfigIndex(const ZqaPluginAm::CAmVmConfig &cfg);
    IdIndex configs, fileLists, fileExtLists, directoryLists;
};

// The scan-cache settings a VM document asks for, set once the document is applied: the VM's entry for
// each cache type (in assignment order, the integrity-monitoring entry last) and its policies, which
// replace the policies its earlier document named.
struct ScanCacheSettings {
    struct Config {
        scancache_type_t type;
        uint32_t policy;
        std::shared_ptr<const std::string> id;  // normalised configuration text, shared by equal ones
    };
    struct Policy {
        uint32_t id;
        uint32_t expiry;
        int useUsn;
        std::string includes, excludes;
    };
    uint32_t tenant = 0;
    std::vector<Config> configs;
    std::vector<Policy> policies;

    void Apply(const char *vm);
};

// Fills cache with the scan-cache settings to apply with the record; nothing is set in the registries.
qelo_vm_config *convert_vm_config(const ZqAm_VmId &vm, ZqaPluginAm::CAmVmConfig &cfg, int fromAgent,
                                  ScanCacheSettings &cache);
qelo_am_config *convert_am_config(const ZqaPluginAm::CAmVmConfig &vmcfg, const ZqaPluginAm::CAmConfig &cfg,
                                  const VmConfigIndex &index);
// ix: the position of the assignment's configuration, -1 when it names none. hourPriority: 168 entries,
// 127 before the first assignment.
int convert_am_assignment(const ZqaPluginAm::CAmVmConfig &vmcfg, const ZqaPluginAm::CAmAssignment &a, int ix,
                          qelo_vm_config *record, int8_t *hourPriority);
std::string normalise_am_config(const ZqaPluginAm::CAmConfig &cfg);
void compact_vm_config(qelo_vm_config *record);
const wxString *get_hour_of_week(int32_t scheduleId, const ZqaCore::CSchedules &schedules);

#endif
