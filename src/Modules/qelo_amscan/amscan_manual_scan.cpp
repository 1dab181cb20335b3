// The scan scheduling module's synchronous manual-scan operations: a working copy of a VM's manual-scan
// configuration, the actions forced on files too large to scan, and the conversion of a scan result
// into the entries of a synchronous on-demand scan response.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "amscan_core.h"
#include "qelo_log.h"

namespace {

// The action values the large-file rules work with: deny, undefined (no action set), and 25, the
// one other first action a large file may keep. Custom actions fill the first kCustomTypes
// per-type slots and leave the rest undefined.
const uint8_t kDeny = 0;         // SE_ACT_DENY
const uint8_t kUndefined = 255;  // SE_ACT_UNDEFINED
const uint8_t kKeep = 25;        // the one other action a large file may keep
const int kCustomTypes = 8;      // per-type first actions a custom action sets

// Takes an int so that int16_t and uint8_t config fields can be compared against the uint8_t
// constants without narrowing them.
bool DenyOrKeep(int action)
{
    return action == kDeny || action == kKeep;
}

// The second action that goes with a first action of a custom action set; other first actions keep it.
void PairSecond(uint8_t first, uint8_t &second)
{
    // A first action of 3 pairs with a second action of 2, and first actions 0, 2 and 4 have no
    // second action. Any other value, undefined included, leaves `second` as it was.
    if (first == 3)
        second = 2;
    else if (first == 0 || first == 2 || first == 4)
        second = kUndefined;
}

struct DupMsConfigQuery {
    char vm_id[QELO_VM_ID_SIZE];
    uint32_t profile;
};
static_assert(sizeof(DupMsConfigQuery) == 52, "VM id and profile");

}  // namespace

// The 255 check comes before the NULL check, so "no custom action" returns 0 even for a NULL
// config. Any other action with a NULL config returns -2.
int SetScanSyncCustomAction(qelo_am_config *config, int action)
{
    if (action == kUndefined) {
        QELO_LOG(QELO_LOG_NOTICE, "[AMSCAN] custom_action is %d, don't use custom action", action);
        return 0;
    }
    if (!config)
        return -2;
    uint8_t a = (uint8_t)action;
    // Turning off the active action means SetODSLargerFileActionFromPolicy will not take its
    // active-action branch again on this config.
    config->active_action_enable = 0;
    config->action_1st = (int16_t)action;
    config->action_2nd = kUndefined;
    // Only the per-type tables are reset here. The second PIRK-level actions are not, so
    // PairSecond keeps their earlier values when the custom first action is not 0, 2, 3 or 4.
    memset(config->action_1st_by_type, kUndefined, QELO_AM_MALWARE_TYPE_COUNT);
    memset(config->action_2nd_by_type, kUndefined, QELO_AM_MALWARE_TYPE_COUNT);
    // For example, with action 3, types 0 to 7 get first 3 and second 2. Every later type keeps
    // first 255 and second 255, because PairSecond leaves a second action alone when the first is
    // 255.
    for (int i = 0; i < kCustomTypes && i < QELO_AM_MALWARE_TYPE_COUNT; i++)
        config->action_1st_by_type[i] = a;
    for (int i = 0; i < QELO_AM_MALWARE_TYPE_COUNT; i++)
        PairSecond(config->action_1st_by_type[i], config->action_2nd_by_type[i]);
    for (int i = 0; i < QELO_AM_PIRK_LEVEL_COUNT; i++) {
        config->action_pirk_level[i] = a;
        PairSecond(a, config->action_2nd_pirk_level[i]);
    }
    QELO_LOG(QELO_LOG_NOTICE, "[AMSCAN] set custom_action to %d", action);
    return 0;
}

// Brings a policy-derived config into large-file form. Every first action that is not deny or 25
// becomes deny, and its second action is cleared.
int SetODSLargerFileActionFromPolicy(qelo_am_config *config)
{
    if (!config)
        return -2;
    // With an active action, the whole action set is replaced by a deny custom action rather than
    // being checked field by field.
    if (config->active_action_enable) {
        SetScanSyncCustomAction(config, kDeny);
        QELO_LOG(QELO_LOG_DEBUG, "[AMSCAN] change active_action to SE_ACT_DENY");
        return 0;
    }
    // For example, action_1st 7 becomes 0 with action_2nd 255. A value of 25 is left as it is,
    // together with its second action.
    if (!DenyOrKeep(config->action_1st)) {
        QELO_LOG(QELO_LOG_DEBUG, "[AMSCAN] am_config->action_1st: %d", config->action_1st);
        config->action_1st = kDeny;
        config->action_2nd = kUndefined;
        QELO_LOG(QELO_LOG_DEBUG, "[AMSCAN] change am_config->action_1st to %d", config->action_1st);
    }
    for (int i = 0; i < QELO_AM_MALWARE_TYPE_COUNT; i++) {
        if (DenyOrKeep(config->action_1st_by_type[i]))
            continue;
        QELO_LOG(QELO_LOG_DEBUG, "[AMSCAN] am_config->action_table.act_1st[%d]: %d", i, config->action_1st_by_type[i]);
        config->action_1st_by_type[i] = kDeny;
        config->action_2nd_by_type[i] = kUndefined;
        QELO_LOG(QELO_LOG_DEBUG, "[AMSCAN] change am_config->action_table.act_1st[%d] to %d", i, kDeny);
    }
    for (int i = 0; i < QELO_AM_PIRK_LEVEL_COUNT; i++) {
        if (DenyOrKeep(config->action_pirk_level[i]))
            continue;
        QELO_LOG(QELO_LOG_DEBUG, "[AMSCAN] am_config->pirk_action_table.act_1st[%d]: %d", i,
                 config->action_pirk_level[i]);
        config->action_pirk_level[i] = kDeny;
        config->action_2nd_pirk_level[i] = kUndefined;
        QELO_LOG(QELO_LOG_DEBUG, "[AMSCAN] change am_config->pirk_action_table.act_1st[%d] to %d", i, kDeny);
    }
    return 0;
}

// Run after either way of setting the actions. It fills any per-type first action still undefined
// with deny, but leaves the second actions unchanged. Unlike its siblings, it returns 0 on a NULL
// config.
int AdjustLargeFileAction(qelo_am_config *config)
{
    if (!config)
        return 0;
    QELO_LOG(QELO_LOG_DEBUG, "[AMSCAN] >>AdjustLargeFileAction");
    for (int i = 0; i < QELO_AM_MALWARE_TYPE_COUNT; i++) {
        if (config->action_1st_by_type[i] != kUndefined)
            continue;
        config->action_1st_by_type[i] = kDeny;
        QELO_LOG(QELO_LOG_DEBUG, "[AMSCAN] change am_config->action_table.act_1st[%d] to %d", i, kDeny);
    }
    // An undefined "other" action becomes 25 rather than deny. Only a defined value outside
    // deny/25 is forced to deny.
    if (config->action_other == kUndefined) {
        config->action_other = kKeep;
        QELO_LOG(QELO_LOG_DEBUG, "[AMSCAN] change am_config->action_other from SE_ACT_UNDEFINED to %d", kKeep);
    } else if (!DenyOrKeep(config->action_other)) {
        QELO_LOG(QELO_LOG_DEBUG, "[AMSCAN] am_config->action_other: %d", config->action_other);
        config->action_other = kDeny;
        QELO_LOG(QELO_LOG_DEBUG, "[AMSCAN] change am_config->action_other to %d", kDeny);
    }
    if (!DenyOrKeep(config->action_generic)) {
        QELO_LOG(QELO_LOG_DEBUG, "[AMSCAN] am_config->action_generic: %d", config->action_generic);
        config->action_generic = kDeny;
        QELO_LOG(QELO_LOG_DEBUG, "[AMSCAN] change am_config->action_generic to %d", kDeny);
    }
    if (!DenyOrKeep(config->overwrite_cdf_act)) {
        QELO_LOG(QELO_LOG_DEBUG, "[AMSCAN] change am_config->pirk_action_table.overwrite_cdf_act from %d to SE_ACT_DENY",
                 config->overwrite_cdf_act);
        config->overwrite_cdf_act = kDeny;
    }
    if (!DenyOrKeep(config->overwrite_udf_act)) {
        QELO_LOG(QELO_LOG_DEBUG,
                 "[AMSCAN] change action(pirk_action_table.overwrite_udf_act) from %d to SE_ACT_DENY",
                 config->overwrite_udf_act);
        config->overwrite_udf_act = kDeny;
    }
    QELO_LOG(QELO_LOG_DEBUG, "[AMSCAN] <<AdjustLargeFileAction");
    return 0;
}

// Three cases. With 255 the policy's own actions are narrowed. With 0 or 25 that action is used as
// a custom action. Any other custom action, for example 7, is replaced by deny. In every case
// AdjustLargeFileAction then fills the remaining gaps.
int SetODSActionForLargeFile(qelo_am_config *config, int custom_action)
{
    if (!config)
        return 0;
    QELO_LOG(QELO_LOG_DEBUG, "[AMSCAN] >>SetODSActionForLargeFile");
    if (custom_action == kUndefined) {
        SetODSLargerFileActionFromPolicy(config);
    } else if (DenyOrKeep(custom_action)) {
        SetScanSyncCustomAction(config, custom_action);
    } else {
        QELO_LOG(QELO_LOG_DEBUG, "[AMSCAN] change custom action for large file from %d to %d", custom_action, kDeny);
        SetScanSyncCustomAction(config, kDeny);
    }
    AdjustLargeFileAction(config);
    QELO_LOG(QELO_LOG_DEBUG, "[AMSCAN] <<SetODSActionForLargeFile");
    return 0;
}

// Asks the scan engine, through a synchronous event, for a copy of the VM's manual-profile config.
// Returns NULL when allocation or the send fails; otherwise the caller owns the returned copy.
qelo_am_config *AmscanCore::GetDupManualScanConfig(const char *vm_id)
{
    // calloc zeroes the 52-byte query, so the strncpy below, which stops one byte short, always
    // leaves the VM id terminated. A NULL vm_id leaves it all zero.
    DupMsConfigQuery *query = static_cast<DupMsConfigQuery *>(calloc(1, sizeof(DupMsConfigQuery)));
    if (!query)
        return NULL;
    if (vm_id)
        strncpy(query->vm_id, vm_id, sizeof(query->vm_id) - 1);
    query->profile = QELO_PROFILE_TYPE_MANUAL;
    qelo_event *event = qelo_event_alloc(0);
    // The payload destructor is not attached yet, so the query has to be freed by hand on this
    // path.
    if (!event) {
        free(query);
        QELO_LOG(QELO_LOG_CRIT, "[AMSCAN] qelo_event_alloc() failed");
        return NULL;
    }
    event->destination = QELO_EVENT_SCANENGINE;
    event->source = QELO_EVENT_AMSCAN;
    event->event_id = QELO_EVENT_SCANENGINE_GET_DUP_MS_CONFIG;
    event->payload = query;
    event->payload_size = sizeof(*query);
    // From here on, the event owns the query, and releasing the event disposes of it on both the
    // failure and the success path.
    event->payload_destructor = free;
    int rc = send_qelo_event_sync(event);
    if (rc != 0) {
        QELO_LOG(QELO_LOG_CRIT, "[AMSCAN] send_qelo_event_sync(GET_DUP_MS_CONFIG) failed: %d", rc);
        qelo_event_release(event);
        return NULL;
    }
    // The result fields are cleared before the release, so the returned copy is no longer
    // referenced by the event.
    qelo_am_config *copy = static_cast<qelo_am_config *>(event->result);
    event->result = NULL;
    event->result_size = 0;
    qelo_event_release(event);
    QELO_LOG(QELO_LOG_NOTICE, "[AMSCAN] qelo_event_release(GET_DUP_MS_CONFIG) done: %p", (void *)copy);
    return copy;
}

qelo_am_config *AmscanCore::GetDupManualScanConfigEx(const char *vm_id, bool strip)
{
    qelo_am_config *copy = GetDupManualScanConfig(vm_id);
    if (!copy || !strip)
        return copy;
    // With strip, the seven list strings are freed and set to NULL, the network-directory flag is
    // forced to 1, and config_id is set to -2.
    char **lists[] = {&copy->scan_dir_list,          &copy->exception_file_list, &copy->exception_dir_list,
                      &copy->exception_proc_list,    &copy->extlist_ProcessExclude, &copy->extlist_ProcessBlock,
                      &copy->extlist_Process};
    for (char **list : lists) {
        free(*list);
        *list = NULL;
    }
    copy->scan_network_dir = 1;
    copy->config_id = -2;
    return copy;
}

namespace {

bool Succeeded(int32_t error_code)
{
    return error_code == 0;
}

// The action taken on the file for one entry, and whether it was the entry's own.
int32_t ActionFor(const qelo_scan_result *result, const qelo_scan_virus_info *entry, bool *own)
{
    *own = false;
    int32_t action = 0;
    if (Succeeded(result->act_1st_error_code))
        action = result->action_1st;
    else if (Succeeded(result->act_2nd_error_code))
        action = result->action_2nd;
    if (!result->per_entry_action || result->action_override)
        return action;
    // With per-entry actions, an entry whose two actions both failed reports 0. Only an entry
    // action of 3 or 4 is reported as the entry's own. For example, an entry first action of 4
    // that succeeded returns 4 with own set, while 5 falls back to the result-level action.
    if (!Succeeded(entry->action_1st_result) && !Succeeded(entry->action_2nd_result))
        return 0;
    int32_t mine = Succeeded(entry->action_1st_result) ? entry->action_1st : entry->action_2nd;
    if (mine == 3 || mine == 4) {
        *own = true;
        return mine;
    }
    return action;
}

// Prefix, file path and suffix; NULL when memory runs out.
char *ComposePath(const qelo_scan_result *result, const qelo_scan_virus_info *entry)
{
    // dos_volume is a fixed array that may lack a terminator, so its length is bounded by the
    // array size.
    std::string prefix(result->dos_volume, strnlen(result->dos_volume, sizeof(result->dos_volume)));
    const char *path = result->target ? result->target : "";
    // The offset is applied only in offset form and only when it does not run past the target. For
    // example, volume "C:", target "/vol/Windows/a.exe" and offset 4 give "C:/Windows/a.exe", with
    // n = 2 + 14 + 0 + 1 = 17.
    if (result->path_form == QELO_SCAN_PATH_FORM_OFFSET && result->dos_path_offset > 0 &&
        (size_t)result->dos_path_offset <= strlen(path))
        path += result->dos_path_offset;
    const char *suffix = entry->detail ? entry->detail : "";
    size_t n = prefix.size() + strlen(path) + strlen(suffix) + 1;
    char *out = static_cast<char *>(malloc(n));
    if (out)
        snprintf(out, n, "%s%s%s", prefix.c_str(), path, suffix);
    return out;
}

}  // namespace

int AmscanCore::ConvertScanResult(const qelo_scan_result *result, qelo_ods_sync_response *response)
{
    if (!result || !response)
        return -2;
    // Counted before any check of the entries, so the scanned count also grows when this call
    // later returns -12.
    response->num_scanned++;
    // Only virus_found values 2, 3 and 4 produce response entries. With any other value, non-RMQT_
    // entries are still added to num_infected.
    bool detection = result->virus_found >= 2 && result->virus_found <= 4;
    // New entries are appended after those already in the response, so one response can collect
    // several scan results.
    qelo_ods_sync_infected_file **tail = &response->infected_files;
    while (*tail)
        tail = &(*tail)->next;
    int32_t counted = 0;
    for (const qelo_scan_virus_info *e = result->virus_info_head; e; e = e->next) {
        // Entries whose virus name starts with "RMQT_" are neither counted nor reported.
        if (strncmp(e->virus_name, "RMQT_", 5) == 0)
            continue;
        counted++;
        if (!detection)
            continue;
        qelo_ods_sync_infected_file *file = qelo_event_new_ods_sync_infected_file();
        if (!file)
            return -12;
        bool own = false;
        file->path = ComposePath(result, e);
        file->virus_name = strdup(e->virus_name);
        file->virus_major_type = e->detection_type;
        file->action = ActionFor(result, e, &own);
        // An entry that reported its own action gets no quarantine id.
        if (result->quarantine_file_id && !own)
            file->quarantine_id = strdup(result->quarantine_file_id);
        file->error_code = e->kind;
        // On a failed copy, only this new entry is freed. Entries appended earlier stay in the
        // response, and num_infected is not updated for this call.
        if (!file->path || !file->virus_name || (result->quarantine_file_id && !own && !file->quarantine_id)) {
            qelo_event_free_ods_sync_infected_files(file);
            return -12;
        }
        QELO_LOG(QELO_LOG_INFO, "[AMSCAN] convert new am event (%s/%s/%d/%d)", file->path, file->virus_name,
                 file->virus_major_type, file->action);
        *tail = file;
        tail = &file->next;
    }
    response->num_infected += counted;
    return 0;
}
