// The agent's per-VM configuration: conversion into qelo_vm_config with one qelo_am_config per scan
// configuration in use, the per-VM scan-cache settings derived on the way, and applying the result.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

#include "am_vm_config.h"
#include "cmd_convert.h"
#include "cmd_handler.h"
#include "cmd_operations.h"
#include "qelo_healthcheck.h"
#include "qelo_log.h"
#include "scancache/config.h"
#include "scancache/policy.h"

using ZqaPluginAm::CAmAssignment;
using ZqaPluginAm::CAmConfig;
using ZqaPluginAm::CAmVmConfig;

namespace {

// The items text of the named list with that id, as an owned locale copy; NULL when there is none.
char *ListItems(int32_t id, const IdIndex &index, bool *ok)
{
    // dynamic_cast makes an item with that id but of another type return NULL, the same as a
    // missing id. ok is handed to LocalText and checked by the callers afterwards.
    const ZqaCore::CIdNameItemsObject *o = dynamic_cast<const ZqaCore::CIdNameItemsObject *>(index.Find(id));
    if (o == NULL)
        return NULL;
    return LocalText(*o, o->items, ok);
}

// Second action after the first: none after delete, quarantine or deny; quarantine after clean.
void DeriveSecond(uint8_t first, uint8_t &second)
{
    // Any first action not listed leaves second unchanged, so callers preset second before
    // calling.
    if (first == 4 || first == 2 || first == 0)
        second = 255;
    else if (first == 3)
        second = 2;
}

// Attributes that say what to scan and what to do, not how: configurations differing only in these share
// scan-cache results.
std::vector<const void *> CacheNeutralMembers(const CAmConfig &c)
{
    // NormalisedText keeps a flag per entry, indexed in this order. The addresses point into c and
    // are only valid while c lives.
    return {&c.name,
            &c.id,
            &c.scanFileExtList,
            &c.scanNetworkDirectory,
            &c.scanFilesActivity,
            &c.scanDirList,
            &c.excludedScanDirList,
            &c.excludedScanFileList,
            &c.excludedScanFileExtList,
            &c.excludedScanProcessFileList,
            &c.scanAction,
            &c.scanCustomAction1,
            &c.scanCustomAction2,
            &c.unScannableFileAction,
            &c.scanCustomActionForVirus,
            &c.scanCustomActionForTrojan,
            &c.scanCustomActionForPacker,
            &c.scanCustomActionForSpyware,
            &c.scanCustomActionForGeneric,
            &c.scanCustomActionForCookie,
            &c.scanCustomActionForOtherThreat,
            &c.cpuUsage};
}

// The normalised text printed from the configuration itself, its marks put back afterwards: a copy per
// configuration costs as much as parsing it again.
std::string NormalisedText(CAmConfig &c)
{
    // c is changed in place until the restore loop, so nothing else may read it in between.
    const std::vector<const void *> members = CacheNeutralMembers(c);
    std::vector<bool> present;
    present.reserve(members.size());
    for (const void *m : members) {
        // Whether each attribute was set is recorded, so the restore puts back exactly the earlier
        // state; an unset cpuUsage stays unset.
        present.push_back(!c.AttributeIsNull(m));
        c.SetAttributeNull(m, true);
    }
    std::string text = c.toString();
    for (size_t i = 0; i < members.size(); i++)
        c.SetAttributeNull(members[i], !present[i]);
    return text;
}

// Sends the file-hash and rule-exclusion settings to the 564000 module. Failures are only logged,
// and am_set_vm_config goes on regardless.
void SendSapConfig(const CAmVmConfig &cfg)
{
    bool ok = true;
    const ZqaPluginAm::CAmPirkRuleSetting &rule = cfg.pirkRuleSetting;
    // The text is freed when the function returns, which is after cmd_send_owned has finished with
    // it.
    std::unique_ptr<char, decltype(&free)> text(LocalText(rule, rule.ruleExclusion, &ok), free);
    sap_vm_config *rec = static_cast<sap_vm_config *>(calloc(1, sizeof(sap_vm_config)));
    if (rec == NULL) {
        QELO_LOG(QELO_LOG_CRIT, "cmd_handler - %s() No enough memory", "notify_sap_config");
        return;
    }
    const ZqaPluginAm::CAmFileHashSetting &fh = cfg.fileHashSetting;
    // Bit 0 is calculation, bit 1 MD5, bit 2 SHA1 and bit 3 SHA256, so calculation with SHA256
    // alone gives 1|8 = 9. convert_am_config uses the same layout.
    rec->file_hash_flags = (uint8_t)((fh.fileHashCalculationEnabled ? 1 : 0) | (fh.fileHashTypeMD5Enabled ? 2 : 0) |
                                     (fh.fileHashTypeSHA1Enabled ? 4 : 0) | (fh.fileHashTypeSHA256Enabled ? 8 : 0));
    rec->maxFileHashFileSizeMB = fh.maxFileHashFileSizeMB;
    rec->ruleExclusionEnabled = cfg.pirkRuleSetting.ruleExclusionEnabled ? 1 : 0;
    // Lent for the synchronous send; the record alone is freed with the event.
    rec->rule_exclusion = text != nullptr ? text.get() : "";
    // rec is handed over with free as its destructor. Only -ENOMEM is logged; other send failures
    // pass silently.
    if (cmd_send_owned(QELO_EVENT_MODULE_564000, QELO_EVENT_MODULE_564000_SET_VM_CONFIG, rec, sizeof(*rec), free,
                       "notify_sap_config") == -ENOMEM)
        QELO_LOG(QELO_LOG_CRIT, "cmd_handler - %s() qelo_event_alloc() failed", "notify_sap_config");
}

}  // namespace

// Maps each id to its first position in list, skipping items that are not CIdObject. Only a
// reference to list is kept, so the list must outlive the index.
IdIndex::IdIndex(const ZqaCore::XMLObjectList &list) : list_(list)
{
    positions_.reserve(list.Count());
    for (size_t i = 0; i < list.Count(); i++) {
        const ZqaCore::CIdObject *o = list.ItemAs<ZqaCore::CIdObject>(i);
        if (o != NULL)
            positions_.emplace(o->id, i);  // an id seen before keeps its first position
    }
}

// Returns -1 for an id that no item carries.
int IdIndex::Position(int32_t id) const
{
    auto it = positions_.find(id);
    return it != positions_.end() ? (int)it->second : -1;
}

const ZqaCore::XMLObject *IdIndex::Find(int32_t id) const
{
    int at = Position(id);
    return at >= 0 ? list_.Item((size_t)at) : NULL;
}

// The four indexes refer to cfg's lists and are only used within convert_vm_config while cfg is
// alive.
VmConfigIndex::VmConfigIndex(const CAmVmConfig &cfg)
    : configs(cfg.antiMalwares), fileLists(cfg.scanFileLists), fileExtLists(cfg.scanFileExtLists),
      directoryLists(cfg.scanDirectoryLists)
{
}

// Each config record is applied first, then every policy is set. The ids of all policies set here
// go to scancache_policy_retain for this VM and tenant, so an empty policy list passes zero ids.
// c.id is the shared normalised text, which convert_vm_config always assigns.
void ScanCacheSettings::Apply(const char *vm)
{
    for (const Config &c : configs)
        scancache_vm_cfg_set(vm, c.type, c.policy, tenant, c.id->c_str());
    std::vector<uint32_t> ids;
    ids.reserve(policies.size());
    for (const Policy &p : policies) {
        scancache_policy_set(tenant, p.id, p.expiry, p.useUsn, p.includes.c_str(), p.excludes.c_str());
        ids.push_back(p.id);
    }
    scancache_policy_retain(vm, tenant, ids.data(), ids.size());
}

// Returns a pointer into schedules, valid while they live, or NULL when no schedule has that id.
const wxString *get_hour_of_week(int32_t scheduleId, const ZqaCore::CSchedules &schedules)
{
    const ZqaCore::CSchedule *s = schedules.Find(scheduleId);
    return s != NULL ? &s->hours : NULL;
}

// Works on a copy so the const cfg is never altered. convert_vm_config calls NormalisedText on its
// own configs instead, which avoids the copy.
std::string normalise_am_config(const CAmConfig &cfg)
{
    CAmConfig copy;
    copy.CopyFrom(cfg);
    return NormalisedText(copy);
}

// Frees each configuration that no index refers to, moves the rest left in order, and rewrites the
// indexes. Example: n=3 with manual 0 and schedule 2 gives uses {1,0,1}; slot 1 is freed, moved
// becomes {0,-1,1}, and the schedule index becomes 1. An index of n or more is neither counted nor
// renumbered.
void compact_vm_config(qelo_vm_config *r)
{
    int n = r->n_am_config;
    std::vector<int> uses((size_t)n, 0), moved((size_t)n, -1);
    auto count = [&](uint8_t ix) {
        if (ix != QELO_VM_CONFIG_INDEX_NONE && ix < n)
            uses[ix]++;
    };
    count(r->schedule_scan_index);
    count(r->manual_scan_index);
    for (uint8_t ix : r->realtime_scan_index)
        count(ix);
    int kept = 0;
    for (int i = 0; i < n; i++) {
        if (uses[(size_t)i] == 0) {
            qelo_event_free_am_config(r->am_config[i]);
            r->am_config[i] = NULL;
            continue;
        }
        moved[(size_t)i] = kept;
        r->am_config[kept++] = r->am_config[i];
    }
    // The tail is cleared so that no pointer is left in two slots.
    for (int i = kept; i < n; i++)
        r->am_config[i] = NULL;
    r->n_am_config = kept;
    // An index that is renumbered was counted, so its moved entry is never -1.
    auto renumber = [&](uint8_t &ix) {
        if (ix != QELO_VM_CONFIG_INDEX_NONE && ix < n)
            ix = (uint8_t)moved[ix];
    };
    renumber(r->schedule_scan_index);
    renumber(r->manual_scan_index);
    for (uint8_t &ix : r->realtime_scan_index)
        renumber(ix);
}

// Type 1 sets the manual index and type 2 the scheduled index; type 0 claims real-time hours, and
// any other type is ignored. A position outside 0..254 becomes QELO_VM_CONFIG_INDEX_NONE. It
// returns -1 only when a real-time assignment names an unknown schedule.
int convert_am_assignment(const CAmVmConfig &vmcfg, const CAmAssignment &a, int ix, qelo_vm_config *r,
                          int8_t *hourPriority)
{
    uint8_t slot = ix >= 0 && ix < 255 ? (uint8_t)ix : QELO_VM_CONFIG_INDEX_NONE;
    switch (a.antiMalwareType) {
    case 1:
        r->manual_scan_index = slot;
        return 0;
    case 2:
        r->schedule_scan_index = slot;
        return 0;
    case 0: {
        const wxString *hours = get_hour_of_week(a.antiMalwareRealTimeScheduleId, vmcfg.schedules);
        if (hours == NULL) {
            QELO_LOG(QELO_LOG_CRIT, "get_hour_of_week() failed\n");
            return -1;
        }
        // Hours the text does not reach stay unscheduled.
        size_t len = hours->length();
        // Any character other than '0' marks the hour. The lower priority number wins, and an
        // equal one does not replace the holder. Example: priority 3 claims an hour, priority 1
        // then takes it, and a later 1 leaves it. Since slots start at 127, a priority of 127 or
        // more never claims an hour.
        for (size_t h = 0; h < QELO_VM_REALTIME_SLOTS && h < len; h++) {
            if ((*hours)[h] == wxT('0'))
                continue;
            if (a.antiMalwareRealTimePriority < hourPriority[h]) {
                r->realtime_scan_index[h] = slot;
                hourPriority[h] = (int8_t)a.antiMalwareRealTimePriority;
            }
        }
        return 0;
    }
    default:
        return 0;
    }
}

// Builds one configuration record, reading the VM-wide settings from vm. If any text copy failed,
// it frees the partial record and returns NULL.
qelo_am_config *convert_am_config(const CAmVmConfig &vm, const CAmConfig &c, const VmConfigIndex &index)
{
    qelo_am_config *r = qelo_event_new_am_config();
    if (r == NULL) {
        QELO_LOG(QELO_LOG_CRIT, "qelo_event_new_am_config() failed\n");
        return NULL;
    }
    bool ok = true;
    r->config_id = c.id;
    const uint32_t bit17 = QELO_SFLAG_SMART_DECOMPRESS;
    // Values 1 and 3 set PROCESS_ALL_FILE and clear the other two flags, and 3 also copies the
    // extension list when one is set. Every other value does the reverse.
    if (c.filesToScan == 1 || c.filesToScan == 3) {
        r->flags |= QELO_SFLAG_PROCESS_ALL_FILE;
        r->flags &= ~(QELO_SFLAG_ACTIVE_SCAN | bit17);
        if (c.filesToScan == 3 && !c.AttributeIsNull(&c.scanFileExtList))
            r->extlist_Process = ListItems(c.scanFileExtList, index.fileExtLists, &ok);
    } else {
        r->flags |= QELO_SFLAG_ACTIVE_SCAN | bit17;
        r->flags &= ~QELO_SFLAG_PROCESS_ALL_FILE;
    }
    // Only 2 and 3 pass through; anything else becomes 1.
    r->scan_mode = c.scanFilesActivity == 2 || c.scanFilesActivity == 3 ? c.scanFilesActivity : 1;
    if (c.scanCompressed)
        r->flags |= QELO_SFLAG_EXTRACT_ARCHIVE;
    else
        r->flags &= ~QELO_SFLAG_EXTRACT_ARCHIVE;
    // Megabytes to bytes in 64 bits: 2048 MB and more is the largest size the field holds.
    int64_t extractBytes = (int64_t)c.scanCompressedSmaller << 20;
    // A negative size clamps to 0, so -5 MB gives 0 bytes.
    r->extract_file_size = (int32_t)std::min<int64_t>(std::max<int64_t>(extractBytes, 0),
                                                      std::numeric_limits<int32_t>::max());
    // A positive count is kept, 0 becomes 10, and a negative count becomes 0.
    r->extract_file_count = c.scanCompressedNumberOfFiles > 0 ? c.scanCompressedNumberOfFiles
                            : c.scanCompressedNumberOfFiles == 0 ? 10
                                                                  : 0;
    r->scanlayer_decompress = c.scanCompressedLayer;

    // An id that names no list of the right kind leaves the field NULL.
    r->scan_dir_list = ListItems(c.scanDirList, index.directoryLists, &ok);
    r->exception_dir_list = ListItems(c.excludedScanDirList, index.directoryLists, &ok);
    r->exception_file_list = ListItems(c.excludedScanFileList, index.fileLists, &ok);
    r->extlist_ProcessExclude = ListItems(c.excludedScanFileExtList, index.fileExtLists, &ok);
    r->exception_proc_list = ListItems(c.excludedScanProcessFileList, index.fileLists, &ok);
    r->exception_proc_wildcard_enabled = c.processWildcardExclusionEnabled ? 1 : 0;

    if (c.scanAction == 2) {
        r->active_action_enable = 0;
        r->action_1st = (int16_t)am_map_action(c.scanCustomAction1);
        // Unlike DeriveSecond, a first action of 3 keeps the configured second action here.
        r->action_2nd = r->action_1st == 2 || r->action_1st == 4 || r->action_1st == 0
                            ? 255
                            : (int16_t)am_map_action(c.scanCustomAction2);
        // Types not assigned below stay 255, and so does every second action that DeriveSecond
        // does not change.
        memset(r->action_1st_by_type, 255, sizeof(r->action_1st_by_type));
        memset(r->action_2nd_by_type, 255, sizeof(r->action_2nd_by_type));
        r->action_1st_by_type[2] = (uint8_t)am_map_action(c.scanCustomActionForVirus);
        r->action_1st_by_type[1] = (uint8_t)am_map_action(c.scanCustomActionForTrojan);
        r->action_1st_by_type[5] = (uint8_t)am_map_action(c.scanCustomActionForPacker);
        r->action_1st_by_type[4] = (uint8_t)am_map_action(c.scanCustomActionForSpyware);
        r->action_1st_by_type[7] = (uint8_t)am_map_action(c.scanCustomActionForOtherThreat);
        // Slots 0 and 7 both take the other-threat action, and slots 2 and 3 both take the virus
        // action.
        r->action_1st_by_type[0] = (uint8_t)am_map_action(c.scanCustomActionForOtherThreat);
        r->action_1st_by_type[3] = (uint8_t)am_map_action(c.scanCustomActionForVirus);
        int generic = am_map_action(c.scanCustomActionForGeneric);
        // A generic action that maps to 255 is stored as 25.
        r->action_1st_by_type[6] = (uint8_t)(generic != 255 ? generic : 25);
        for (int t = 0; t < QELO_AM_MALWARE_TYPE_COUNT; t++)
            DeriveSecond(r->action_1st_by_type[t], r->action_2nd_by_type[t]);
        const int32_t levels[4] = {c.scanCustomActionForPirkLevel1, c.scanCustomActionForPirkLevel2,
                                   c.scanCustomActionForPirkLevel3, c.scanCustomActionForPirkLevel4};
        for (int l = 0; l < QELO_AM_PIRK_LEVEL_COUNT; l++) {
            r->action_pirk_level[l] = (uint8_t)am_map_action(levels[l]);
            DeriveSecond(r->action_pirk_level[l], r->action_2nd_pirk_level[l]);
        }
    } else {
        r->active_action_enable = 1;
        r->action_1st = 25;
        r->action_2nd = 25;
        // In this branch, only type 6 and the PIRK levels are set; every other per-type entry
        // keeps the value it was allocated with.
        r->action_1st_by_type[6] = (uint8_t)am_map_action(c.scanCustomActionForGeneric);
        DeriveSecond(r->action_1st_by_type[6], r->action_2nd_by_type[6]);
        const uint8_t first[4] = {2, 25, 25, 25};
        memcpy(r->action_pirk_level, first, sizeof(first));
        memset(r->action_2nd_pirk_level, 255, sizeof(r->action_2nd_pirk_level));
    }
    // Set in both branches, from its own attribute.
    r->action_1st_by_type[16] = (uint8_t)am_map_action(c.scanCustomActionForMoltexPattern);

    r->cpu_usage_level = c.cpuUsage == 1 || c.cpuUsage == 2 ? c.cpuUsage : 3;
    // The document's limit is a percentage (its range is checked when it is read); clamped all the same, so
    // that an object filled in by other means never wraps in the 8-bit field.
    int32_t limit = c.cpuLimit != 0 ? c.cpuLimit : r->cpu_usage_level == 2 ? 50 : r->cpu_usage_level == 1 ? 20 : 100;
    r->cpu_limit = (int8_t)std::min<int32_t>(std::max<int32_t>(limit, 0), 100);
    r->cfg_scanole = c.scanOle ? 1 : 0;
    r->cfg_scanole_exploit = c.scanOleExploit ? 1 : 0;
    r->scanlayer_ole = c.scanOleLayer;
    r->scan_network_directory = c.scanNetworkDirectory ? 1 : 0;
    r->action_other = (int16_t)am_map_action(c.unScannableFileAction);
    r->action_generic = (int16_t)am_map_action(c.scanCustomActionForGeneric);
    r->cfg_MailTrap = c.enableCorvix ? 1 : 0;
    r->cfg_spyware = c.enableSpywareScan ? 1 : 0;

    // When PIRK detection is off the level is 0; when it is on, an out-of-range level becomes 2.
    if (c.enablePirkDetection) {
        if (c.pirkDetectionLevel >= 1 && c.pirkDetectionLevel <= 4) {
            r->cfg_pirk_aggressive_level = c.pirkDetectionLevel;
        } else {
            r->cfg_pirk_aggressive_level = 2;
            QELO_LOG(QELO_LOG_WARNING, "GetPIRKDetectionLevel out of valid range, set to default %d", 2);
        }
    } else {
        r->cfg_pirk_aggressive_level = 0;
    }

    r->soDetectionEnabled = vm.quillanSetting.soDetectionEnabled ? 1 : 0;
    r->soSubmissionEnabled = vm.quillanSetting.soSubmissionEnabled ? 1 : 0;
    const ZqaPluginAm::CAmPirkRuleSetting &rule = vm.pirkRuleSetting;
    r->pirk_rule_exclusion_enabled = rule.ruleExclusionEnabled ? 1 : 0;
    // An empty text leaves the field NULL, so bmConfig.rule_exclusion below stays NULL too.
    if (!rule.ruleExclusion.empty())
        r->pirk_rule_exclusion = LocalText(rule, rule.ruleExclusion, &ok);

    if (c.detectionLevel >= 1 && c.detectionLevel <= 4) {
        r->cfg_pirk_detection_level = c.detectionLevel;
    } else {
        r->cfg_pirk_detection_level = 2;
        QELO_LOG(QELO_LOG_WARNING, "GetDetectionLevel out of valid range, set to default %d", 2);
    }
    // Prevention must lie between 1 and the detection level inclusive, otherwise it becomes 2. For
    // example, detection 3 with prevention 4 gives 2.
    if (c.preventionLevel >= 1 && c.preventionLevel <= r->cfg_pirk_detection_level) {
        r->cfg_pirk_prevention_level = c.preventionLevel;
    } else {
        r->cfg_pirk_prevention_level = 2;
        QELO_LOG(QELO_LOG_WARNING, "GetPreventionLevel out of valid range, set to default %d", 2);
    }

    const ZqaPluginAm::CAmFileHashSetting &fh = vm.fileHashSetting;
    uint8_t bits = (uint8_t)((fh.fileHashCalculationEnabled ? 1 : 0) | (fh.fileHashTypeMD5Enabled ? 2 : 0) |
                             (fh.fileHashTypeSHA1Enabled ? 4 : 0) | (fh.fileHashTypeSHA256Enabled ? 8 : 0));
    // Only the low four bits are replaced; any higher bits keep their allocated value.
    r->file_hash_flags = (uint8_t)((r->file_hash_flags & ~0x0fu) | bits);
    r->max_file_hash_file_size_mb = fh.maxFileHashFileSizeMB;

    const ZqaPluginAm::CAmWendalSetting &bm = vm.wendalSetting;
    r->bmConfig.enabled = c.vaskEnabled ? 1 : 0;
    r->bmConfig.report_enabled = c.vaskReportEnabled ? 1 : 0;
    r->bmConfig.action = am_map_action(c.scanCustomActionForBehaviorMonitor);
    // An action that maps to 255 is flagged invalid rather than sent as an action.
    r->bmConfig.action_valid = r->bmConfig.action != 255 ? 1 : 0;
    r->bmConfig.path_exclusion_enabled = bm.pathExclusionEnabled ? 1 : 0;
    if (!bm.pathExclusion.empty())
        r->bmConfig.path_exclusion = LocalText(bm, bm.pathExclusion, &ok);
    r->bmConfig.detection_level = c.bmDetectionLevel >= 1 && c.bmDetectionLevel <= 4 ? c.bmDetectionLevel : 2;
    // Unlike the PIRK rule, prevention must be strictly below detection, and otherwise it equals
    // detection. With detection 3, a prevention of 2 stays 2, while 3 or 5 become 3.
    r->bmConfig.prevention_level = c.bmPreventionLevel > 0 && c.bmPreventionLevel < r->bmConfig.detection_level
                                       ? c.bmPreventionLevel
                                       : r->bmConfig.detection_level;
    if (r->pirk_rule_exclusion != NULL) {
        // A separate copy is made, so each field can be freed independently.
        r->bmConfig.rule_exclusion = strdup(r->pirk_rule_exclusion);
        if (r->bmConfig.rule_exclusion == NULL)
            ok = false;
    }
    r->bmConfig.document_recovery = c.documentRecovery ? 1 : 0;
    r->bmConfig.report_bitmaps = bm.lirnReportBitmaps;
    {
        // The lock is held only to read cpuLabel for this log line.
        std::lock_guard<std::mutex> lock(g_cpu_label_mutex);
        QELO_LOG(QELO_LOG_DEBUG, "[BM] CpuLabel=%s, am_config->config_id=%d, am_config->bmConfig.enabled=%d",
                 (const char *)cpuLabel.mb_str(wxConvLibc), r->config_id, r->bmConfig.enabled);
    }
    if (!ok) {
        QELO_LOG(QELO_LOG_CRIT, "strdup() failed\n");
        qelo_event_free_am_config(r);
        return NULL;
    }
    return r;
}

// Converts every configuration, then builds the scan-cache records from the assignments and
// policies, compacts the result, and adds the sensor and kernel-exclusion settings. Any failure
// frees the record and returns NULL. cfg is non-const because NormalisedText alters its
// configurations for a moment.
qelo_vm_config *convert_vm_config(const ZqAm_VmId &vm, CAmVmConfig &cfg, int fromAgent, ScanCacheSettings &cache)
{
    // The VM id is bounded by strnlen, since the array need not be terminated.
    std::string id(vm, strnlen(vm, sizeof(ZqAm_VmId)));
    int n = (int)cfg.antiMalwares.Count();
    qelo_vm_config *r = qelo_event_new_vm_config(id.c_str(), n);
    if (r == NULL) {
        QELO_LOG(QELO_LOG_CRIT, "qelo_event_new_vm_config() failed\n");
        return NULL;
    }
    r->conf_from_agent = fromAgent;
    // Every id lookup below goes through these, built once: a walk per assignment made large documents
    // cost the square of their size.
    const VmConfigIndex index(cfg);
    for (int i = 0; i < n; i++) {
        const CAmConfig *c = cfg.antiMalwares.ItemAs<CAmConfig>((size_t)i);
        // An item that is not a CAmConfig fails the whole conversion, like a failed conversion
        // does.
        r->am_config[i] = c != NULL ? convert_am_config(cfg, *c, index) : NULL;
        if (r->am_config[i] == NULL) {
            QELO_LOG(QELO_LOG_CRIT, "convert_am_config() failed\n");
            qelo_event_free_vm_config(r);
            return NULL;
        }
    }
    // cache is reset only from here on, so a failure before this point leaves the caller's value
    // untouched.
    cache = ScanCacheSettings();
    cache.tenant = (uint32_t)cfg.tenantId;
    // Normalised texts by configuration position, made once however many assignments name one.
    std::vector<std::shared_ptr<const std::string>> normalised((size_t)n);
    int8_t hourPriority[QELO_VM_REALTIME_SLOTS];
    memset(hourPriority, 127, sizeof(hourPriority));
    const ZqaPluginAm::CAmScanCachePolicyAssignment &pa = cfg.scanCachePolicyAssignment;
    for (size_t i = 0; i < cfg.assignments.Count(); i++) {
        const CAmAssignment *a = cfg.assignments.ItemAs<CAmAssignment>(i);
        if (a == NULL)
            continue;
        // Positions in antiMalwares equal slots in am_config, because the configurations were
        // converted in order.
        int ix = index.configs.Position(a->antiMalwareId);
        int rc = convert_am_assignment(cfg, *a, ix, r, hourPriority);
        if (rc != 0) {
            QELO_LOG(QELO_LOG_CRIT, "convert_am_assignment() failed: %d\n", rc);
            qelo_event_free_vm_config(r);
            return NULL;
        }
        // An unknown configuration id fails the whole conversion, even for the types
        // convert_am_assignment ignores.
        if (ix < 0 || ix >= n) {
            QELO_LOG(QELO_LOG_CRIT, "Get object index failed: GetAntiMalwareId=%d, ix=%d, count=%d\n", a->antiMalwareId,
                     ix, n);
            qelo_event_free_vm_config(r);
            return NULL;
        }
        scancache_type_t type;
        uint32_t policy;
        // An unknown assignment type is recorded as type 4 with policy 0.
        switch (a->antiMalwareType) {
        case 0:
            type = (scancache_type_t)2;
            policy = (uint32_t)pa.amRealTime;
            break;
        case 1:
            type = (scancache_type_t)0;
            policy = (uint32_t)pa.amOnDemand;
            break;
        case 2:
            type = (scancache_type_t)1;
            policy = (uint32_t)pa.amScheduled;
            break;
        default:
            type = (scancache_type_t)4;
            policy = 0;
            break;
        }
        // Every record for the same configuration shares one normalised text.
        std::shared_ptr<const std::string> &text = normalised[(size_t)ix];
        if (text == nullptr)
            text = std::make_shared<const std::string>(NormalisedText(*cfg.antiMalwares.ItemAs<CAmConfig>((size_t)ix)));
        cache.configs.push_back({type, policy, text});
    }
    for (size_t i = 0; i < cfg.scanCachePolicys.Count(); i++) {
        const ZqaPluginAm::CAmScanCachePolicy *p = cfg.scanCachePolicys.ItemAs<ZqaPluginAm::CAmScanCachePolicy>(i);
        if (p == NULL)
            continue;
        cache.policies.push_back({(uint32_t)p->id, (uint32_t)p->expiryTimeSecs, p->useUSN ? 1 : 0,
                                  ZqaCore::WxToUtf8(p->includes), ZqaCore::WxToUtf8(p->excludes)});
    }
    // This last entry is always appended, with an empty text.
    cache.configs.push_back({(scancache_type_t)3, (uint32_t)pa.im, std::make_shared<const std::string>()});
    // Compaction runs after the cache records are built; they hold texts, not indexes, so
    // renumbering does not affect them.
    compact_vm_config(r);

    bool ok = true;
    const ZqaPluginAm::CSensorDataSetting &s = cfg.sensorDataSetting;
    r->sensor.indicator_enabled = s.sensorIndicatorEnabled ? 1 : 0;
    r->sensor.activity_enabled = s.sensorActivityEnabled ? 1 : 0;
    r->sensor.calculate_all_file_hashes = s.calculateAllFileHashesEnabled ? 1 : 0;
    r->sensor.activity_data_format = s.activityDataFormat;
    r->sensor.activity_debug_mode = s.activityDebugMode;
    r->sensor.filtering_rules_override = LocalText(s, s.filteringRulesOverride, &ok);
    // A missing override becomes "", so on success the field is never NULL. A failed strdup is
    // caught by the check further down.
    if (r->sensor.filtering_rules_override == NULL && ok)
        r->sensor.filtering_rules_override = strdup("");
    r->sensor.prav_enabled = s.q9PravEnabled ? 1 : 0;
    r->sensor.ioc_enabled = s.m4qsIocEnabled ? 1 : 0;
    r->sensor.file_chmod_event = s.fileChmodEventEnabled ? 1 : 0;
    r->sensor.file_delete_event = s.fileDeleteEventEnabled ? 1 : 0;
    r->sensor.file_types_all = s.fileTypesAllSupported ? 1 : 0;

    const ZqaPluginAm::CAmKernelExclusionHiddenSetting &k = cfg.kernelExclusionHiddenSetting;
    struct {
        char **field;
        const wxString *member;
        const char *what;
    } kx[] = {{&r->kernel_exclude_folder, &k.kenelExcludeFolder, "folder kernel_exclusion"},
              {&r->kernel_exclude_file, &k.kenelExcludeFile, "file kernel_exclusion"},
              {&r->kernel_exclude_process, &k.excludeProcess, "process kernel_exclusion"},
              {&r->kernel_exclude_folder_all, &k.excludeFolderAll, "folder kernel_exclusion for all"},
              {&r->kernel_exclude_file_all, &k.excludeFileAll, "file kernel_exclusion for all"},
              {&r->kernel_exclude_process_all, &k.excludeProcessAll, "process kernel_exclusion for all"}};
    // Kernel exclusions may stay NULL without error, and only the ones present are logged.
    for (auto &x : kx) {
        *x.field = LocalText(k, *x.member, &ok);
        if (*x.field != NULL)
            QELO_LOG(QELO_LOG_INFO, "%s: %s", x.what, *x.field);
    }
    r->xdrFennFieldsEnabled = cfg.xdrFennFieldsEnabledLevel;
    r->processChainInfoSizeThresholdKB = (uint32_t)cfg.processChainInfoSizeThresholdInKb;
    // The check covers both any failed LocalText copy and the override's strdup.
    if (!ok || r->sensor.filtering_rules_override == NULL) {
        QELO_LOG(QELO_LOG_CRIT, "strdup() failed\n");
        qelo_event_free_vm_config(r);
        return NULL;
    }
    return r;
}

// Returns -1 when shutting down, when conversion fails, or when the dispatcher event cannot be
// created or sent. g_config_mutex keeps the SAP send, the dispatcher send and the cache apply of
// one call together. The SAP settings are sent before the dispatcher has answered.
int am_set_vm_config(const ZqAm_VmId &vm, CAmVmConfig &cfg, int fromAgent)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    std::string id(vm, strnlen(vm, sizeof(ZqAm_VmId)));
    qelo_log_set_uuid(id.c_str());
    ScanCacheSettings cache;
    qelo_vm_config *r = convert_vm_config(vm, cfg, fromAgent, cache);
    if (r == NULL)
        return -1;
    {
        std::lock_guard<std::mutex> lock(g_config_mutex);
        SendSapConfig(cfg);
        qelo_event *event = cmd_event_new(QELO_EVENT_DISPATCHER, QELO_EVENT_CMD_HANDLER, QELO_EVENT_DISPATCHER_VM_CONFIG, r,
                                          sizeof(*r), (void (*)(void *))qelo_event_free_vm_config);
        // Not applied is not success: the caller would store the document as the one that runs.
        if (event == NULL) {
            // Only while no event exists is r freed here; once the event is created, its
            // destructor frees r.
            qelo_event_free_vm_config(r);
            return -1;
        }
        int rc = send_qelo_event_sync(event);
        // The event is released whether or not the send succeeded.
        qelo_event_release(event);
        if (rc != 0)
            return -1;
        // The scan caches follow the configuration that runs, never one that was refused.
        cache.Apply(id.c_str());
    }
    // The health check runs only after the configuration has been applied.
    DoHealthCheck();
    QELO_LOG(QELO_LOG_INFO, "cmd_handler - %s('%s')", __func__, id.c_str());
    return 0;
}
