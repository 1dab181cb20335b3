/*
 * Builds, copies, compares, logs and frees the scan, VM and global configuration records passed as
 * events, and splits their comma lists. A scan configuration owns the strings that OwnedTexts
 * lists, and both free and copy walk that list; its path_* fields point at constants and are never
 * freed. The new functions set defaults on zeroed memory from qelo_rec_calloc, and the free
 * functions accept NULL and release nested records and strings before the record. Equality checks
 * chosen fields plus one raw byte range, so it depends on the struct layout.
 */
#include "qelo_am_config.h"

#include <cstring>

#include "qelo_log.h"
#include "qelo_record_alloc.h"

namespace {

// Must equal the number of slots OwnedTexts fills, because free and copy size their arrays from
// it.
constexpr int kOwnedTexts = 19;

// Every text a scan configuration owns; the path_* fields point at constants and are not among them.
void OwnedTexts(qelo_am_config *c, char **out[kOwnedTexts])
{
    // Stores the address of each owned pointer, so one loop can read the texts or overwrite them.
    int i = 0;
    out[i++] = &c->extlist_ArchProcessExclude;
    out[i++] = &c->extlist_ArchProcessBlock;
    out[i++] = &c->extlist_ArchProcess;
    out[i++] = &c->extlist_ProcessExclude;
    out[i++] = &c->extlist_ProcessBlock;
    out[i++] = &c->extlist_Process;
    out[i++] = &c->scan_dir_list;
    out[i++] = &c->exception_file_list;
    out[i++] = &c->exception_dir_list;
    out[i++] = &c->exception_proc_list;
    out[i++] = &c->aux_list_1;
    out[i++] = &c->aux_list_2;
    out[i++] = &c->aux_list_3;
    out[i++] = &c->mime_typelist_ProcessExclude;
    out[i++] = &c->mime_typelist_ProcessBlock;
    out[i++] = &c->mime_typelist_Process;
    out[i++] = &c->pirk_rule_exclusion;
    out[i++] = &c->bmConfig.path_exclusion;
    out[i++] = &c->bmConfig.rule_exclusion;
}

// Two NULLs are equal, and NULL never equals a string, not even an empty one.
bool TextEqual(const char *a, const char *b)
{
    if (!a || !b)
        return a == b;
    return strcmp(a, b) == 0;
}

// Gives NULL texts something printable for the %s of the dump.
const char *Shown(const char *text)
{
    return text ? text : "(null)";
}

}  // namespace

extern "C" {

// The record starts zeroed, so every field not set below, including every owned text, begins as 0
// or NULL.
qelo_am_config *qelo_event_new_am_config(void)
{
    auto *c = static_cast<qelo_am_config *>(qelo_rec_calloc(1, sizeof(qelo_am_config)));
    if (!c)
        return nullptr;
    c->flags = QELO_AM_CONFIG_DEFAULT_FLAGS;
    c->scanlayer_decompress = 20;
    c->scanlayer_msg = 5;
    c->scanlayer_ole = 20;
    c->scanlayer_rtf = 5;
    c->extract_file_count = 10;
    c->extract_file_ratio = 0;
    // Largest value of a 32-bit signed int.
    c->extract_file_size = 2147483647;
    c->cfg_spyware = 1;
    c->cfg_greyarea = 255;
    c->cfg_product_id = 2;
    c->cfg_PETrapSensitivity = 1;
    c->cfg_ScriptPatternOption = 0;
    c->cfg_MailTrap = 1;
    c->cfg_aggressive = 1;
    c->cfg_strip_macro = 0;
    // These point at constants rather than copies, which is why OwnedTexts leaves them out.
    c->path_hospital = QELO_AM_PATH_HOSPITAL;
    c->path_tmp = QELO_AM_PATH_TMP;
    c->path_extract = QELO_AM_PATH_EXTRACT;
    c->path_log = QELO_AM_PATH_LOG;
    c->heuristic_level = 2;
    c->memory_decompress_size = 409600;
    c->verbose_level = 0;
    c->active_action_enable = 1;
    c->action_1st = QELO_AM_ACTION_DEFAULT;
    c->action_2nd = QELO_AM_ACTION_DEFAULT;
    c->action_other = 0;
    c->action_generic = 0;
    // memset writes the action value into every byte of each array.
    memset(c->action_by_type_1st, QELO_AM_ACTION_DEFAULT, sizeof(c->action_by_type_1st));
    memset(c->action_by_type_2nd, QELO_AM_ACTION_DEFAULT, sizeof(c->action_by_type_2nd));
    c->cfg_scanole = 1;
    c->cfg_scanole_exploit = 1;
    c->scan_network_dir = 1;
    c->cpu_limit = 0;
    c->cpu_usage_level = 3;
    c->ext_match_flags = 1;
    c->scan_mode = 3;
    c->cfg_pirk_aggressive_level = 4;
    memset(c->action_pirk_level, QELO_AM_ACTION_DEFAULT, sizeof(c->action_pirk_level));
    memset(c->action_pirk_level_2nd, QELO_AM_ACTION_DEFAULT, sizeof(c->action_pirk_level_2nd));
    c->overwrite_cdf_act = QELO_AM_ACTION_NONE;
    c->overwrite_udf_act = QELO_AM_ACTION_NONE;
    c->cfg_pirk_detection_level = 2;
    c->cfg_pirk_prevention_level = 2;
    return c;
}

// Frees every owned text, then the record; NULL texts are harmless because free ignores NULL.
void qelo_event_free_am_config(qelo_am_config *config)
{
    if (!config)
        return;
    char **texts[kOwnedTexts];
    OwnedTexts(config, texts);
    for (char **t : texts)
        free(*t);
    free(config);
}

qelo_am_config *qelo_am_config_copy(const qelo_am_config *config)
{
    if (!config) {
        QELO_LOG(QELO_LOG_ERR, "qelo_am_config_t_copy(): pold_config is NULL.");
        return nullptr;
    }
    auto *copy = static_cast<qelo_am_config *>(qelo_rec_calloc(1, sizeof(qelo_am_config)));
    if (!copy) {
        QELO_LOG(QELO_LOG_ERR, "qelo_am_config_t_copy(): calloc() failed.");
        return nullptr;
    }
    // A byte copy keeps the padding of the compared block as it is in the source, so the copy compares
    // equal to it.
    memcpy(copy, config, sizeof(*copy));

    // After memcpy, the copy's owned pointers still point at the source's strings. They are
    // cleared first, so a failure part way through frees only strings duplicated here and never
    // the source's. Then each non-NULL text is duplicated slot by slot, because src and dst list
    // the fields in the same order.
    char **src[kOwnedTexts];
    char **dst[kOwnedTexts];
    OwnedTexts(const_cast<qelo_am_config *>(config), src);
    OwnedTexts(copy, dst);
    for (char **t : dst)
        *t = nullptr;
    for (int i = 0; i < kOwnedTexts; i++) {
        // A NULL text stays NULL in the copy.
        if (!*src[i])
            continue;
        *dst[i] = qelo_rec_strdup(*src[i]);
        if (!*dst[i]) {
            QELO_LOG(QELO_LOG_ERR, "qelo_am_config_t_copy(): strdup() failed.");
            // Slots not reached yet are NULL, so this frees only what was duplicated, then the
            // record.
            qelo_event_free_am_config(copy);
            return nullptr;
        }
    }
    // A source with NULL paths gets the constants back, so the copy always has hospital, log and
    // tmp paths.
    if (!copy->path_hospital)
        copy->path_hospital = QELO_AM_PATH_HOSPITAL;
    if (!copy->path_log)
        copy->path_log = QELO_AM_PATH_LOG;
    if (!copy->path_tmp)
        copy->path_tmp = QELO_AM_PATH_TMP;
    return copy;
}

// Returns 1 when every checked field matches, and 0 on the first difference or on a NULL argument.
int qelo_am_config_t_equal(const qelo_am_config *a, const qelo_am_config *b)
{
    if (!a) {
        QELO_LOG(QELO_LOG_ERR, "[AmConfig] qelo_am_config_t_equal(): a is NULL.");
        return 0;
    }
    if (!b) {
        QELO_LOG(QELO_LOG_ERR, "[AmConfig] qelo_am_config_t_equal(): b is NULL.");
        return 0;
    }
    if (a->config_id != b->config_id || a->list_allow_blank_item != b->list_allow_blank_item)
        return 0;
    // Texts are compared pairwise by position, so ta and tb must list the fields in the same
    // order. Of the owned texts, extlist_ArchProcessBlock, aux_list_2 and bmConfig.rule_exclusion
    // are not compared anywhere in this function.
    const char *const ta[] = {a->exception_dir_list,          a->scan_dir_list,
                              a->exception_file_list,         a->exception_proc_list,
                              a->extlist_ArchProcess,         a->extlist_ArchProcessExclude,
                              a->extlist_Process,             a->extlist_ProcessBlock,
                              a->extlist_ProcessExclude,      a->aux_list_3,
                              a->aux_list_1,                  a->mime_typelist_Process,
                              a->mime_typelist_ProcessBlock,  a->mime_typelist_ProcessExclude};
    const char *const tb[] = {b->exception_dir_list,          b->scan_dir_list,
                              b->exception_file_list,         b->exception_proc_list,
                              b->extlist_ArchProcess,         b->extlist_ArchProcessExclude,
                              b->extlist_Process,             b->extlist_ProcessBlock,
                              b->extlist_ProcessExclude,      b->aux_list_3,
                              b->aux_list_1,                  b->mime_typelist_Process,
                              b->mime_typelist_ProcessBlock,  b->mime_typelist_ProcessExclude};
    for (size_t i = 0; i < sizeof(ta) / sizeof(ta[0]); i++)
        if (!TextEqual(ta[i], tb[i]))
            return 0;
    if (a->cfg_pirk_aggressive_level != b->cfg_pirk_aggressive_level)
        return 0;
    if (a->soDetectionEnabled != b->soDetectionEnabled || a->soSubmissionEnabled != b->soSubmissionEnabled)
        return 0;
    if (!TextEqual(a->pirk_rule_exclusion, b->pirk_rule_exclusion))
        return 0;
    if (a->pirk_rule_exclusion_enabled != b->pirk_rule_exclusion_enabled)
        return 0;
    if (a->cfg_pirk_detection_level != b->cfg_pirk_detection_level ||
        a->cfg_pirk_prevention_level != b->cfg_pirk_prevention_level)
        return 0;
    // These arrays are compared byte by byte over their whole size, so every element counts.
    if (memcmp(a->action_pirk_level, b->action_pirk_level, sizeof(a->action_pirk_level)) != 0 ||
        memcmp(a->action_pirk_level_2nd, b->action_pirk_level_2nd, sizeof(a->action_pirk_level_2nd)) != 0 ||
        a->overwrite_cdf_act != b->overwrite_cdf_act || a->overwrite_udf_act != b->overwrite_udf_act)
        return 0;
    if (a->hash_flags != b->hash_flags || a->hash_max_file_size_mb != b->hash_max_file_size_mb)
        return 0;
    if (!TextEqual(a->bmConfig.path_exclusion, b->bmConfig.path_exclusion))
        return 0;
    // Compares raw bytes from flags through the end of scan_mode, padding included. Every field
    // declared in that range is checked without being named here, and a field added inside it
    // joins the check. The copy keeps padding equal by using memcpy, and records from new start
    // with zeroed padding.
    const size_t start = offsetof(qelo_am_config, flags);
    const size_t end = offsetof(qelo_am_config, scan_mode) + sizeof(a->scan_mode);
    if (memcmp(reinterpret_cast<const char *>(a) + start, reinterpret_cast<const char *>(b) + start,
               end - start) != 0) {
        // Logs at info level, unlike the other mismatches, which return silently.
        QELO_LOG(QELO_LOG_INFO, "qelo_am_config_t_equal(): flags are not equal!\n");
        return 0;
    }
    if (a->exception_proc_wildcard_enabled != b->exception_proc_wildcard_enabled)
        return 0;
    return 1;
}

// Each line re-checks the debug bit, so a dump stops at once when debug logging is switched off.
#define AMC_LINE(fmt, ...)                                                                             \
    do {                                                                                               \
        if (!QELO_LOG_ENABLED(QELO_LOG_DEBUG))                                                         \
            return 0;                                                                                  \
        QELO_LOG(QELO_LOG_DEBUG, fmt, ##__VA_ARGS__);                                                  \
    } while (0)
// All of these go through AMC_LINE, whose return 0 leaves the enclosing function, so they fit only
// functions returning int.
#define AMC_INT(label, v) AMC_LINE("[AmConfig] %s %d", label, (int)(v))
#define AMC_UINT(label, v) AMC_LINE("[AmConfig] %s %u", label, (unsigned)(v))
#define AMC_TEXT(label, v) AMC_LINE("[AmConfig] %s %s", label, Shown(v))
#define AMC_HEX(label, v) AMC_LINE("[AmConfig] %s  %08X", label, (unsigned)(v))
#define AMC_BIT(label, v) AMC_LINE("[AmConfig] %s  %d", label, (v) ? 1 : 0)

// Logs each field at debug level and each tested bit of flags as 0 or 1. Returns 0 in every case:
// on NULL, when debug logging is off, or after the last line.
int dump_am_config(const qelo_am_config *c)
{
    if (!c)
        return 0;
    AMC_LINE("[AmConfig] %s(%p)", "-->dump_am_config", (const void *)c);
    AMC_INT("==config_id =", c->config_id);
    AMC_INT("==list_allow_blank_item =", c->list_allow_blank_item);
    AMC_TEXT("==scan_dir_list =", c->scan_dir_list);
    AMC_TEXT("==extlist_ArchProcessExclude =", c->extlist_ArchProcessExclude);
    AMC_TEXT("==extlist_ArchProcessBlock =", c->extlist_ArchProcessBlock);
    AMC_TEXT("==extlist_ArchProcess =", c->extlist_ArchProcess);
    AMC_TEXT("==extlist_ProcessExclude =", c->extlist_ProcessExclude);
    AMC_TEXT("==extlist_ProcessBlock =", c->extlist_ProcessBlock);
    AMC_TEXT("==extlist_Process =", c->extlist_Process);
    AMC_TEXT("==mime_typelist_ProcessExclude =", c->mime_typelist_ProcessExclude);
    AMC_TEXT("==mime_typelist_ProcessBlock =", c->mime_typelist_ProcessBlock);
    AMC_TEXT("==mime_typelist_Process =", c->mime_typelist_Process);
    AMC_TEXT("==exception_file_list =", c->exception_file_list);
    AMC_TEXT("==exception_dir_list =", c->exception_dir_list);
    AMC_TEXT("==exception_proc_list =", c->exception_proc_list);
    AMC_INT("==exception_proc_wildcard_enabled =", c->exception_proc_wildcard_enabled);

    // Prints the flags word as eight hex digits before the single bits below.
    AMC_HEX("==flags =", c->flags);
    AMC_BIT("==SFLAG_ACTIVE_SCAN =", c->flags & QELO_SFLAG_ACTIVE_SCAN);
    AMC_BIT("==SFLAG_PROCESS_ALL_FILE =", c->flags & QELO_SFLAG_PROCESS_ALL_FILE);
    AMC_BIT("==SFLAG_EXTRACT_ARCHIVE =", c->flags & QELO_SFLAG_EXTRACT_ARCHIVE);
    AMC_BIT("==SFLAG_EXPAND_LITE =", c->flags & QELO_SFLAG_EXPAND_LITE);

    AMC_INT("==scanlayer_decompress =", c->scanlayer_decompress);
    AMC_INT("==scanlayer_msg =", c->scanlayer_msg);
    AMC_INT("==scanlayer_ole =", c->scanlayer_ole);
    AMC_INT("==scanlayer_rtf =", c->scanlayer_rtf);
    AMC_INT("==extract_file_count =", c->extract_file_count);
    AMC_INT("==extract_file_ratio =", c->extract_file_ratio);
    AMC_INT("==extract_file_size =", c->extract_file_size);
    AMC_INT("==cfg_spyware =", c->cfg_spyware);
    AMC_INT("==cfg_greyarea =", c->cfg_greyarea);
    AMC_HEX("==cfg_product_id =", c->cfg_product_id);
    AMC_INT("==cfg_PETrapSensitivity =", c->cfg_PETrapSensitivity);
    AMC_INT("==cfg_ScriptPatternOption =", c->cfg_ScriptPatternOption);
    AMC_INT("==cfg_MailTrap =", c->cfg_MailTrap);
    AMC_INT("==cfg_aggressive =", c->cfg_aggressive);
    AMC_INT("==cfg_pirk_detection_level=", c->cfg_pirk_detection_level);
    AMC_INT("==cfg_pirk_prevention_level=", c->cfg_pirk_prevention_level);
    AMC_INT("==PIRK rule exclusion enabled =", c->pirk_rule_exclusion_enabled);
    AMC_TEXT("==PIRK rule exclusion =", c->pirk_rule_exclusion);
    AMC_INT("==cfg_pirk_aggressive_level=", c->cfg_pirk_aggressive_level);
    AMC_INT("==soDetectionEnabled=", c->soDetectionEnabled);
    AMC_INT("==soSubmissionEnabled=", c->soSubmissionEnabled);

    AMC_TEXT("==path_hospital =", c->path_hospital);
    AMC_TEXT("==path_tmp =", c->path_tmp);
    AMC_TEXT("==path_log =", c->path_log);
    AMC_UINT("==heuristic_level =", c->heuristic_level);
    AMC_INT("==memory_decompress_size =", c->memory_decompress_size);
    AMC_INT("==verbose_level =", c->verbose_level);
    AMC_INT("==active_action_enable =", c->active_action_enable);
    AMC_INT("==action_1st =", c->action_1st);
    AMC_INT("==action_2nd =", c->action_2nd);
    AMC_INT("==action_other =", c->action_other);
    AMC_INT("==action_generic =", c->action_generic);
    // Prints the four entries of action_pirk_level by index; action_pirk_level_2nd is not printed.
    AMC_UINT("==action PIRK aggressive level 1 =", c->action_pirk_level[0]);
    AMC_UINT("==action PIRK aggressive level 2 =", c->action_pirk_level[1]);
    AMC_UINT("==action PIRK aggressive level 3 =", c->action_pirk_level[2]);
    AMC_UINT("==action PIRK aggressive level 4 =", c->action_pirk_level[3]);
    AMC_UINT("==overwrite_cdf_act =", c->overwrite_cdf_act);
    AMC_UINT("==overwrite_udf_act =", c->overwrite_udf_act);
    AMC_INT("==scan_mode =", c->scan_mode);

    AMC_LINE("[AmConfig] ==cpu_usage_level = %d", c->cpu_usage_level);
    AMC_LINE("[AmConfig] ==cpu_limit = %d", c->cpu_limit);
    AMC_LINE("[AmConfig] ==config->cfg_scanole = %d", c->cfg_scanole);
    AMC_LINE("[AmConfig] ==cfg_scanole_exploit = %d", c->cfg_scanole_exploit);
    AMC_LINE("[AmConfig] ==BM path exclusion = %s", Shown(c->bmConfig.path_exclusion));

    AMC_LINE("[AmConfig] %s(%p)", "<--dump_am_config", (const void *)c);
    return 0;
}

// A negative count fails. A count of 0 leaves am_config NULL and n_am_config 0. Otherwise the
// count slots start NULL for the caller to fill.
qelo_vm_config *qelo_event_new_vm_config(const char *vm_id, int count)
{
    if (count < 0) {
        QELO_LOG(QELO_LOG_ERR, "qelo_event_new_vm_config(): bad configuration count %d", count);
        return nullptr;
    }
    auto *vm = static_cast<qelo_vm_config *>(qelo_rec_calloc(1, sizeof(qelo_vm_config)));
    if (!vm)
        return nullptr;
    // Copies at most QELO_VM_ID_SIZE - 1 bytes and then terminates, so a long id is cut. A NULL id
    // leaves the zeroed, empty field.
    if (vm_id)
        strncpy(vm->vm_id, vm_id, QELO_VM_ID_SIZE - 1);
    vm->vm_id[QELO_VM_ID_SIZE - 1] = '\0';
    if (count > 0) {
        vm->am_config = static_cast<qelo_am_config **>(qelo_rec_calloc(count, sizeof(qelo_am_config *)));
        if (!vm->am_config) {
            free(vm);
            return nullptr;
        }
        vm->n_am_config = count;
    }
    vm->manual_scan_index = QELO_VM_CONFIG_INDEX_NONE;
    vm->schedule_scan_index = QELO_VM_CONFIG_INDEX_NONE;
    // memset puts the value into every byte of the array.
    memset(vm->realtime_scan_index, QELO_VM_CONFIG_INDEX_NONE, sizeof(vm->realtime_scan_index));
    return vm;
}

// Frees only the string the sensor record owns, not the record, which lives inside the VM config.
// The pointer is cleared, so a repeat call frees nothing.
void qelo_event_free_sensor_config(qelo_sensor_config *sensor)
{
    if (!sensor)
        return;
    free(sensor->filteringRulesOverride);
    sensor->filteringRulesOverride = nullptr;
}

void qelo_event_free_vm_config(qelo_vm_config *vm)
{
    if (!vm)
        return;
    // Walks n_am_config slots; a NULL slot is fine because the scan-configuration free returns on
    // NULL.
    if (vm->am_config) {
        for (int i = 0; i < vm->n_am_config; i++)
            qelo_event_free_am_config(vm->am_config[i]);
        free(vm->am_config);
    }
    qelo_event_free_sensor_config(&vm->sensor);
    free(vm->kernel_exclude_folder);
    free(vm->kernel_exclude_file);
    free(vm->kernel_exclude_process);
    free(vm->kernel_exclude_folder_all);
    free(vm->kernel_exclude_file_all);
    free(vm->kernel_exclude_process_all);
    free(vm);
}

// Same count rule as for VM configs. cpu_usage_level is the only field given a non-zero default.
qelo_global_config *qelo_event_new_global_config(int count)
{
    if (count < 0) {
        QELO_LOG(QELO_LOG_ERR, "qelo_event_new_global_config(): bad server count %d", count);
        return nullptr;
    }
    auto *g = static_cast<qelo_global_config *>(qelo_rec_calloc(1, sizeof(qelo_global_config)));
    if (!g)
        return nullptr;
    g->cpu_usage_level = 3;
    if (count > 0) {
        // One slot more than the count: readers that walk the array to its NULL stop there.
        g->sorel_servers = static_cast<char **>(qelo_rec_calloc((size_t)count + 1, sizeof(char *)));
        if (!g->sorel_servers) {
            free(g);
            return nullptr;
        }
        // The count excludes the extra NULL slot; the free loop walks exactly this many entries.
        g->n_sorel_server = count;
    }
    return g;
}

// Frees the three strings and clears them but not the record, which is embedded in the global
// config. A second call therefore frees nothing.
void qelo_event_free_proxy_config(qelo_proxy_config *proxy)
{
    if (!proxy)
        return;
    free(proxy->host);
    free(proxy->user);
    free(proxy->password);
    proxy->host = proxy->user = proxy->password = nullptr;
}

void qelo_event_free_global_config(qelo_global_config *g)
{
    if (!g)
        return;
    if (g->sorel_servers) {
        for (int i = 0; i < g->n_sorel_server; i++)
            free(g->sorel_servers[i]);
        free(g->sorel_servers);
    }
    // Every string the global record owns outside the server array and the proxies; an owned
    // string field left out of this list is never freed.
    char *const texts[] = {g->sorel_global_server, g->proxy_addr,          g->proxy_auth_user,
                           g->proxy_auth_pass,     g->zqm_guid,            g->agent_guid,
                           g->host_guid,           g->host_name,           g->tenant_guid,
                           g->tenant_name,         g->company_id,          g->tavry_server,
                           g->database_key,        g->agent_version,       g->agent_harden_password,
                           g->yrd_host_guid,       g->yrd_tenant_guid,     g->yrd_inv_url,
                           g->yrd_hardcode_device_key, g->yrd_device_key,  g->yrd_backend_url,
                           g->yrd_device_id,       g->yrd_server_key,      g->fast_track_status,
                           g->skip_fs_types_rtscan, g->cpu_usage_label,    g->sys_root_ca,
                           g->filter_driver_ver,   g->vfs_filter_driver_ver, g->blp_reset_timestamp};
    for (char *t : texts)
        free(t);
    // Both proxy records are embedded, so only their strings are released.
    qelo_event_free_proxy_config(&g->tavry_proxy);
    qelo_event_free_proxy_config(&g->zqm_proxy);
    free(g->blp_vask_config);
    free(g);
}

}  // extern "C"

// Splits text at commas into a NULL-terminated array, where three commas in a row stand for one
// literal comma. Returns NULL for NULL or empty text, for any item longer than 1023 bytes, and
// when no item survives. Empty items are kept only when allow_blank is non-zero.
char **am_config_strsplit(const char *text, int allow_blank)
{
    if (text == NULL || *text == '\0')
        return NULL;
    // Items longer than this make the whole split fail.
    const size_t kMaxItem = 1023;
    GPtrArray *items = g_ptr_array_new_with_free_func(g_free);
    GString *item = g_string_new(NULL);
    bool failed = false;
    // Adds the buffered item, keeping an empty one only under allow_blank, and clears the buffer
    // either way.
    auto end_item = [&]() {
        if (item->len > 0 || allow_blank)
            g_ptr_array_add(items, g_strndup(item->str, item->len));
        g_string_truncate(item, 0);
    };
    const char *s = text;
    while (*s != '\0' && !failed) {
        if (*s != ',') {
            g_string_append_c(item, *s++);
        } else {
            // Each full group of three commas adds one literal comma. A leftover of one or two
            // ends the item once. For example, "a,,,b" gives "a,b", "a,,b" gives "a" and "b", and
            // "a,,,,b" gives "a," and "b".
            int run = 0;
            for (; *s == ','; s++) {
                if (++run == 3) {
                    g_string_append_c(item, ',');
                    run = 0;
                }
            }
            if (run > 0) {
                // The length is checked before end_item, because end_item empties the buffer.
                failed = item->len > kMaxItem;
                end_item();
            }
        }
        failed = failed || item->len > kMaxItem;
    }
    // Closes the last item, so with allow_blank the text "a," gives "a" and "". Without
    // allow_blank, ",," adds nothing and so returns NULL.
    if (!failed)
        end_item();
    g_string_free(item, TRUE);
    if (failed || items->len == 0) {
        g_ptr_array_free(items, TRUE);
        return NULL;
    }
    // The NULL terminator and the cleared free function hand the strings to the caller.
    // g_ptr_array_free with FALSE returns the pointer array itself, which g_strfreev can release
    // together with its strings.
    g_ptr_array_add(items, NULL);
    g_ptr_array_set_free_func(items, NULL);
    return reinterpret_cast<char **>(g_ptr_array_free(items, FALSE));
}
