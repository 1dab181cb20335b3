// The settings an engine carries (applied once, when the engine is made, in a fixed order; a refused
// setting is logged and the rest still apply), the engine extension's effective switches, and its
// telemetry service.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "qelo_common.h"
#include "scanctrl_am_engine.h"
#include "scanctrl_am_engine_internal.h"
#include "scanctrl_settings.h"

namespace {

// Bit 0 scanning by the engine extension on, bit 1 assessment mode. Read without a lock by scans.
volatile int g_moltex_scan_config = 1;

using FlagSetter = int (*)(KxC, int32_t);

// One row of a flag table: the engine setter to call, which bit of the configured flags word feeds
// it, and the text logged if the setter returns a negative value.
struct FlagStep {
    FlagSetter set;
    int bit;
    const char *message;
};

// Calls each setter in table order with 0 or 1 taken from its bit. For example, flags 0x11 passes
// 1 to the bit 0 and bit 4 setters and 0 to every other row. A failing setter is logged and the
// loop goes on, so one refusal never stops later flags.
void ApplyFlags(KxC ctx, uint32_t flags, const FlagStep *steps, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (steps[i].set(ctx, (int32_t)((flags >> steps[i].bit) & 1u)) < 0)
            SCAN_LOG(QELO_LOG_ERR, steps[i].message);
}

// A negative result of an int setter logs message.
void SetInt(int rc, const char *message)
{
    if (rc < 0)
        SCAN_LOG(QELO_LOG_ERR, message);
}

// Unlike the flag and int setters, KxSetConfig counts as failed on any non-zero result, not only a
// negative one.
void SetConfig(KxC ctx, uint32_t id, long value, const char *message)
{
    if (KxSetConfig(ctx, id, value) != 0)
        SCAN_LOG(QELO_LOG_ERR, message);
}

// Adds every entry of a split list to one of the engine's archive extension tables.
void AddExtensions(KxC ctx, char **list, int (*add)(KxC, const char *), const char *name)
{
    // The list is NULL-terminated, and a NULL list adds nothing. Each entry's result is logged at
    // debug level. A negative result is logged again as an error, and the remaining entries are
    // still added.
    for (char **p = list; p != NULL && *p != NULL; p++) {
        int rc = add(ctx, *p);
        QELO_LOG(QELO_LOG_DEBUG, "[SCAN] %s(%s) return (%d)", name, *p, rc);
        if (rc < 0)
            QELO_LOG(QELO_LOG_ERR, "[SCAN] %s(%s) failed (%d)", name, *p, rc);
    }
}

// Bit 0 of ext_match_flags selects matching by extension. With that bit set and an include list
// present, only archive members whose extension is listed are processed. Otherwise every member is
// processed, and if the bit is set and an exclude list exists, the listed extensions are skipped.
void ApplyArchiveTables(KxC ctx, const scanctrl_am_config_info_t *info)
{
    bool by_extension = (info->ext_match_flags & 1u) != 0;
    if (info->extlist_Process_array != NULL && by_extension) {
        QELO_LOG(QELO_LOG_INFO, "[SCAN] Disable all files flag in compressed file.");
        if (KxSetProcessAllFileInArcFlag(ctx, 0) < 0)
            QELO_LOG(QELO_LOG_ERR, "[SCAN] KxSetProcessAllFileInArcFlag(0) failed.");
        if (KxClearArchProcessExtNameTable(ctx) < 0)
            QELO_LOG(QELO_LOG_ERR, "[SCAN] KxClearArchProcessExcludeExtNameTable() failed.");
        AddExtensions(ctx, info->extlist_Process_array, KxAddArchProcessExtName, "KxAddArchProcessExtName");
    } else {
        QELO_LOG(QELO_LOG_INFO, "[SCAN] Enable all files flag in compressed file.");
        if (KxSetProcessAllFileInArcFlag(ctx, 1) < 0)
            QELO_LOG(QELO_LOG_ERR, "[SCAN] KxSetProcessAllFileInArcFlag(1) failed.");
        // The exclude table is emptied even when no exclude list follows, so it holds exactly the
        // entries added next, or none.
        if (KxClearArchProcessExcludeExtNameTable(ctx) < 0)
            QELO_LOG(QELO_LOG_ERR, "[SCAN] KxClearArchProcessExcludeExtNameTable() failed.");
        if (info->extlist_ProcessExclude_array != NULL && by_extension)
            AddExtensions(ctx, info->extlist_ProcessExclude_array, KxAddArchProcessExcludeExtName,
                          "KxAddArchProcessExcludeExtName");
    }
}

// Does nothing unless exclusions are enabled and a string is given. The string is split on ';' and
// each non-empty name goes to the engine on its own. For example, "a;;b" sends a and then b,
// because strtok_r skips empty fields. A refused name is logged and the rest are still sent.
void ApplyRuleExclusions(KxC ctx, const qelo_am_config *cfg)
{
    if (cfg->pirk_rule_exclusion_enabled == 0 || cfg->pirk_rule_exclusion == NULL)
        return;
    size_t len = strlen(cfg->pirk_rule_exclusion);
    // strtok_r writes terminators into the text it splits, so it works on a zeroed heap copy
    // rather than the configured string. The zero fill already terminates the copy after the
    // memcpy.
    char *copy = static_cast<char *>(calloc(1, len + 2));
    if (copy == NULL) {
        QELO_LOG(QELO_LOG_ERR, "[SCAN] No memory allocated for adding rule exclusion setting");
        return;
    }
    memcpy(copy, cfg->pirk_rule_exclusion, len);
    QELO_LOG(QELO_LOG_DEBUG, "Before adding PIRK rule exlusion: pirkRuleExclusion=%s, tmpRuleExclusion=%s",
             cfg->pirk_rule_exclusion, copy);
    char *save = NULL;
    for (char *name = strtok_r(copy, ";", &save); name != NULL; name = strtok_r(NULL, ";", &save)) {
        if (KxSetConfigEx(ctx, KxCFG_RULE_EXCLUSION, name) != 0)
            QELO_LOG(QELO_LOG_ERR, "Add PIRK rule exclusion failed, rule_name=%s", name);
        else
            QELO_LOG(QELO_LOG_INFO, "[SCAN] successfull set exclusion rule %s", name);
    }
    free(copy);
    QELO_LOG(QELO_LOG_DEBUG, "[SCAN] Add rule exlusion done");
}

// A module argument forces a limit unless it is -1.
int32_t Limit(int argument, int32_t configured)
{
    // For example, an argument of 500 forces 500 whatever is configured, while an argument of -1
    // uses the configured value.
    return argument != -1 ? argument : configured;
}

}  // namespace

extern "C" {

// Returns 1 until on_moltex_config_change first stores a value, since 1 is the word's initial
// value.
int am_engine_moltex_scan_config(void)
{
    return g_moltex_scan_config;
}

// Bad arguments are logged and nothing is applied. There is no return value, so a partly applied
// configuration is visible only in the log.
void am_engine_set_config(scanctrl_am_config_info_t *info, scanctrl_am_engine_t *engine)
{
    if (am_config_info_check(info) == NULL || am_engine_check(engine) == NULL || info->am_config == NULL) {
        QELO_LOG(QELO_LOG_ERR, "[SCAN] %s(%p, %p)", "am_engine_set_config() bad argument", (void *)info,
                 (void *)engine);
        return;
    }
    KxC ctx = engine->m_kxc;
    qelo_am_config *cfg = info->am_config;
    QELO_LOG(QELO_LOG_DEBUG, "[SCAN] %s(%p, %ld)", "-->am_engine_set_config", (void *)info, (long)(intptr_t)ctx);

    // These rows read bits 0 to 10 of cfg->flags and are applied before the archive tables.
    // kSecond reads bits 14 to 18 and is applied after them. Neither table reads bits 11 to 13.
    static const FlagStep kFirst[] = {
        {KxSetActiveScanFlag, 0, "am_engine_set_config() failed: ACTIVE_SCAN"},
        {KxSetBackupEncodeFlag, 1, "am_engine_set_config() failed: BACKUP_ENCODE"},
        {KxSetCleanBackupFlag, 2, "am_engine_set_config() failed: CLEAN_BACKUP"},
        {KxSetCleanZipFlag, 3, "am_engine_set_config() failed: CLEAN_ZIP"},
        {KxSetDecodeFlag, 4, "am_engine_set_config() failed: DECODE"},
        {KxSetEncryptTempFileFlag, 5, "am_engine_set_config() failed: ENCRYPT_TEMP_FILE"},
        {KxSetExpandLiteFlag, 6, "am_engine_set_config() failed: EXPAND_LITE"},
        {KxSetExtractAmgFlag, 7, "am_engine_set_config() failed: EXTRACT_AMG"},
        {KxSetExtractArchiveFlag, 8, "am_engine_set_config() failed: EXTRACT_ARCHIVE"},
        {KxSetKeepDecompressFileFlag, 9, "am_engine_set_config() failed: KEEP_DECOMPRESS_FILE"},
        {KxSetLogFlag, 10, "am_engine_set_config() failed: LOG"},
    };
    static const FlagStep kSecond[] = {
        {KxSetRedAlertFlag, 14, "am_engine_set_config() failed: RED_ALERT"},
        {KxSetScanBPFlag, 15, "am_engine_set_config() failed: SCAN_BP"},
        {KxSetScanMemoryFlag, 16, "am_engine_set_config() failed: SCAN_MEMORY"},
        {KxSetSmartDecompressFlag, 17, "am_engine_set_config() failed: SMART_DECOMPRESS"},
        {KxSetSoftMiceFlag, 18, "am_engine_set_config() failed: SOFTMICE"},
    };

    ApplyFlags(ctx, cfg->flags, kFirst, sizeof kFirst / sizeof kFirst[0]);
    // Top-level files are always all processed and their exclusion table emptied, whatever the
    // configuration holds. Only archive members get extension filtering.
    if (KxSetProcessAllFileFlag(ctx, 1) < 0)
        QELO_LOG(QELO_LOG_ERR, "[SCAN] KxSetProcessAllFileFlag(1) failed.");
    if (KxClearProcessExcludeExtNameTable(ctx) < 0)
        QELO_LOG(QELO_LOG_ERR, "[SCAN] KxClearProcessExcludeExtNameTable() failed.");
    ApplyArchiveTables(ctx, info);
    ApplyFlags(ctx, cfg->flags, kSecond, sizeof kSecond / sizeof kSecond[0]);

    // The logged text states a range of 1 to 20. A negative result is only logged, and setup
    // carries on.
    if (KxSetDecompressLayer(ctx, cfg->scanlayer_decompress) < 0)
        QELO_LOG(QELO_LOG_ERR, "[SCAN] %s%d",
                 "am_engine_set_config(): KxSetDecompressLayer() failed. (It should be 1~20) value: ",
                 cfg->scanlayer_decompress);
    SetInt(KxSetOleEmbedScanLayer(ctx, cfg->scanlayer_ole), "am_engine_set_config(): KxSetOleEmbedScanLayer() failed.");
    // Through Limit, a module argument other than -1 overrides each of these three extraction
    // limits.
    SetInt(KxSetExtractFileCountLimit(ctx, Limit(sctrl_extract_file_count, cfg->extract_file_count)),
           "am_engine_set_config():  KxSetExtractFileCountLimit() failed.");
    SetInt(KxSetExtractFileRatioLimit(ctx, Limit(sctrl_extract_file_ratio, cfg->extract_file_ratio)),
           "am_engine_set_config(): KxSetExtractFileRatioLimit() failed.");
    SetInt(KxSetExtractFileSizeLimit(ctx, Limit(sctrl_extract_file_size, cfg->extract_file_size)),
           "am_engine_set_config(): KxSetExtractFileSizeLimit() failed.");

    // The grey-area switch follows the spyware switch, and the stored configuration says so too.
    long grey = cfg->cfg_spyware != 0 ? 255 : 0;
    // Written back into the caller's configuration, so this call modifies info->am_config: spyware
    // on gives 255, and off gives 0.
    cfg->cfg_greyarea = (int32_t)grey;
    SetConfig(ctx, KxCFG_GREY_FLAG, grey, "am_engine_set_config(): KxSetConfig() failed - KxCFG_GREY_FLAG");
    SetConfig(ctx, KxCFG_PRODUCT_ID, cfg->cfg_product_id,
              "am_engine_set_config(): KxSetConfig() failed - KxCFG_PRODUCT_ID");
    SetConfig(ctx, KxCFG_PETRAP_SENSITIVITY, cfg->cfg_PETrapSensitivity,
              "am_engine_set_config(): KxSetConfig() failed - KxCFG_PETRAP_SENSITIVITY");
    // The cast keeps only the low byte as a signed value, so a stored 255 reaches the engine as
    // -1.
    SetConfig(ctx, KxCFG_PTN_OPTION_FLAG, (long)(signed char)cfg->cfg_ScriptPatternOption,
              "am_engine_set_config(): KxSetConfig() failed - KxCFG_PTN_OPTION_FLAG");
    SetConfig(ctx, KxCFG_MAILTRAP_FLAG, cfg->cfg_MailTrap,
              "am_engine_set_config(): KxSetConfig() failed - KxCFG_MAILTRAP_FLAG");
    SetConfig(ctx, KxCFG_AGGRESSIVE_FLAG, cfg->cfg_aggressive,
              "am_engine_set_config(): KxSetConfig() failed - KxCFG_AGGRESSIVE_FLAG");
    // Always 1, whatever the configuration holds.
    SetConfig(ctx, KxCFG_POLICY_CATEGORY_FLAG, 1,
              "am_engine_set_config(): KxSetConfig() failed - KxCFG_POLICY_CATEGORY_FLAG");

    if (KxSetVirusHospitalPath(ctx, cfg->path_hospital) != 0)
        SCAN_LOG(QELO_LOG_ERR, "am_engine_set_config(): KxSetVirusHospitalPath() failed.");
    if (KxSetTempPath(ctx, cfg->path_tmp) != 0)
        SCAN_LOG(QELO_LOG_ERR, "am_engine_set_config(): KxSetTempPath() failed.");
    if (KxSetHeuristicLevel(ctx, cfg->heuristic_level) != 0)
        SCAN_LOG(QELO_LOG_ERR, "am_engine_set_config(): KxSetHeuristicLevel() failed.");
    SetInt(KxSetMemoryDecompressSize(ctx, cfg->memory_decompress_size),
           "am_engine_set_config(): KxSetMemoryDecompressSize() failed.");
    if (KxSetKxVerboseLevel(ctx, cfg->verbose_level) != 0)
        SCAN_LOG(QELO_LOG_ERR, "am_engine_set_config(): KxSetKxVerboseLevel() failed.");
    SetInt(KxSetStripMacroFlag(ctx, (int32_t)(signed char)cfg->cfg_strip_macro),
           "am_engine_set_config(): KxSetStripMacroFlag() failed.");

    // Read back only for the debug log. The getter's result is ignored, and keep starts at 0 so
    // the log shows a defined value if nothing is written to it.
    int32_t keep = 0;
    KxGetKeepDecompressFileFlag(ctx, &keep);
    QELO_LOG(QELO_LOG_DEBUG, "[SCAN] KxGetKeepDecompressFileFlag= %d", keep);

    // The macro flag is always set explicitly: 1 when cfg_scanole is non-zero and 0 otherwise.
    if (cfg->cfg_scanole != 0) {
        if (KxSetScanMacroFlag(ctx, 1) < 0)
            QELO_LOG(QELO_LOG_ERR, "[SCAN] KxSetScanMacroFlag(1) failed.");
    } else if (KxSetScanMacroFlag(ctx, 0) < 0) {
        QELO_LOG(QELO_LOG_ERR, "[SCAN] KxSetScanMacroFlag(0) failed.");
    }

    // Only ever switched on here. With soDetectionEnabled zero, the engine's existing setting is
    // left as it is.
    if (cfg->soDetectionEnabled != 0)
        SetConfig(ctx, KxCFG_TOLLEN_FLAG, 1, "KxSetConfig() failed - KxCFG_TOLLEN_FLAG");
    SetConfig(ctx, KxCFG_ENABLE_MULTI_DETECTION_FLAG, 1, "KxSetConfig() failed - KxCFG_ENABLE_MULTI_DETECTION_FLAG");
    SetConfig(ctx, KxCFG_PIRK_AGGRESSIVE_LEVEL, cfg->cfg_pirk_aggressive_level,
              "KxSetConfig() failed - KxCFG_PIRK_AGGRESSIVE_LEVEL");
    SetConfig(ctx, KxCFG_AFI_EVENT_ENABLE, 25, "KxSetConfig() failed - KxCFG_AFI_EVENT_ENABLE, AFI_PW_PROTECT_ID");
    // Rule exclusions go last, after all switches, levels and paths.
    ApplyRuleExclusions(ctx, cfg);

    QELO_LOG(QELO_LOG_DEBUG, "<--am_engine_set_config()");
}

// Recomputes g_moltex_scan_config and returns 1 only when a global configuration changed it. When
// qelo_running_on_zqva is non-zero, scanning is forced off and 0 is returned. With no override
// (-1), the word comes from global, and bit 1 is added only when bit 0 is on and assessment mode
// is set. For example, enabled 1 with assessment gives 3, and enabled 0 with assessment gives 0.
// An override replaces the word with its low two bits and returns 0.
int on_moltex_config_change(const qelo_global_config *global)
{
    if (qelo_running_on_zqva != 0) {
        g_moltex_scan_config = 0;
        return 0;
    }
    // A NULL global leaves the word as it was.
    if (global == NULL)
        return 0;
    int changed = 0;
    if (sctrl_moltex_enable == -1) {
        int value = global->moltex_scan_enabled;
        if ((value & 1) != 0 && global->moltex_assessment_mode != 0)
            value |= 2;
        QELO_LOG(QELO_LOG_DEBUG, "[MOLTEX] new global moltex scan config=%d, old config=%d", value,
                 g_moltex_scan_config);
        // Only bits 0 and 1 are kept, so only they can make a change.
        value &= 3;
        changed = value != g_moltex_scan_config ? 1 : 0;
        g_moltex_scan_config = value;
    } else {
        g_moltex_scan_config = sctrl_moltex_enable & 3;
    }
    // This value is only logged, not stored.
    QELO_LOG(QELO_LOG_DEBUG, "[MOLTEX] global moltex whiteParentProcess=%d", global->moltex_white_parent_process);
    return changed;
}

// Returns 1 only when a hypersensitive override other than -1 differs from the current final
// value. When qelo_running_on_zqva is non-zero, both finals are zeroed and 0 is returned. A
// non-zero trigger override wins over global's value. With neither, the final trigger type keeps
// its value, and trigger changes never set the result.
int on_suspicious_event_config_change(const qelo_global_config *global)
{
    if (qelo_running_on_zqva != 0) {
        final_hypersensitive_mode_enabled = 0;
        final_suspicious_trigger_type = 0;
        return 0;
    }
    int changed = 0;
    if (sctrl_hypersensitive_mode_enabled != -1 &&
        sctrl_hypersensitive_mode_enabled != final_hypersensitive_mode_enabled) {
        final_hypersensitive_mode_enabled = sctrl_hypersensitive_mode_enabled;
        changed = 1;
    }
    if (sctrl_suspicious_trigger_type != 0)
        final_suspicious_trigger_type = sctrl_suspicious_trigger_type;
    else if (global != NULL)
        final_suspicious_trigger_type = global->suspicious_trigger_type;
    return changed;
}

// A positive result from KxStartService is the worker count that gets logged, and zero or negative
// is returned as is. After a start, telemetry is switched on or off to match enable in the
// engine-wide configuration (NULL context). If that fails, its code is returned even though the
// service is running. Success returns 0, not the thread count.
int am_engine_start_telemetry_service(int threads, int enable)
{
    int n = KxStartService(threads, enable);
    if (n <= 0) {
        QELO_LOG(QELO_LOG_ERR, "am_engine_start_telemetry_service(): KxStartService() failed. Telemetry data might be "
                               "missing!");
        return n;
    }
    QELO_LOG(QELO_LOG_NOTICE, "am_engine_start_telemetry_service(): %d worker threads for Telemetry.", n);
    int rc = KxSetConfig(NULL, KxCFG_ENGINE_TLM_CFG, enable != 0 ? 1 : 0);
    if (rc != 0) {
        if (enable != 0)
            QELO_LOG(QELO_LOG_ERR, "[MOLTEX] KxSetConfig() failed - KxCFG_ENGINE_TLM_CFG - MOLTEX_SCAN_TELEMETRY_ENABLE");
        else
            QELO_LOG(QELO_LOG_ERR,
                     "[MOLTEX] KxSetConfig() failed - KxCFG_ENGINE_TLM_CFG - MOLTEX_SCAN_TELEMETRY_DISABLE");
        return rc;
    }
    return 0;
}

// Returns KxStopService's code unchanged and logs it when non-zero.
int am_engine_stop_telemetry_service(int timeout)
{
    int rc = KxStopService(timeout);
    if (rc != 0)
        QELO_LOG(QELO_LOG_ERR, "am_engine_stop_telemetry_service(): KxStopService() failed. Error: %d.", rc);
    return rc;
}

}  // extern "C"

namespace {

// One generic-data text of the engine extension into *out; false when it could not be had.
bool GenericText(int kind, char **out, const char *what)
{
    // The buffer is zeroed and its capacity passed to the engine. The engine call runs only when
    // out and the buffer both exist; otherwise rc stays -1 and the failure path logs it.
    enum { kCapacity = 6400 };
    char *buffer = static_cast<char *>(calloc(1, kCapacity));
    KxGenericData data = {0, kCapacity, buffer};
    int rc = -1;
    if (out != NULL && buffer != NULL)
        rc = KxGetGenericData(kind, 0, &data);
    bool ok = rc == 0 && buffer != NULL;
    // The text is duplicated with strdup, so the caller owns *out and must free it. On failure
    // *out is left untouched.
    if (ok) {
        *out = strdup(buffer);
        ok = *out != NULL;
    }
    if (ok)
        QELO_LOG(QELO_LOG_NOTICE, "am_engine_get_telemetry(): %s: %s", what, buffer);
    else
        QELO_LOG(QELO_LOG_ERR, "am_engine_get_telemetry(): failed to get %s. Error: %d. max_len=%d len=%d", what, rc,
                 (int)kCapacity, (int)data.gd_Length);
    // The fixed buffer is freed on every path, since only the duplicate leaves this function.
    free(buffer);
    return ok;
}

}  // namespace

// Fills whichever outputs are non-NULL and returns 0 when all three engine reads succeed. Each
// failing read ORs in its own bit along with the high bit: 0x80000001 for enabled, 0x80000002 for
// metrics and 0x80000004 for telemetry. So if metrics and telemetry both fail, the result is
// 0x80000006. A NULL enabled, metrics or telemetry pointer counts as a failed read, and *reserved
// is always set to 0.
extern "C" uint32_t am_engine_get_telemetry(uint32_t *scan_config, uint32_t *reserved, bool *enabled, char **metrics,
                                            char **telemetry)
{
    uint32_t status = 0;
    if (scan_config != NULL)
        *scan_config = (uint32_t)g_moltex_scan_config;
    if (reserved != NULL)
        *reserved = 0;
    long value = 0;
    int rc = -1;
    if (enabled != NULL)
        rc = KxGetConfig(NULL, KxCFG_ENGINE_TLM_CFG, &value);
    if (enabled != NULL && rc == 0) {
        *enabled = value != 0;
        QELO_LOG(QELO_LOG_NOTICE, "am_engine_get_telemetry(): moltex TelemetryEnabled: %d", *enabled ? 1 : 0);
    } else {
        QELO_LOG(QELO_LOG_ERR, "am_engine_get_telemetry(): failed to get moltex TelemetryEnabled. Error: %d.", rc);
        // Plain assignment is enough here because status is still 0 at this point.
        status = 0x80000001u;
    }
    if (!GenericText(1, metrics, "moltex metrics"))
        status |= 0x80000002u;
    if (!GenericText(2, telemetry, "moltex telemetry"))
        status |= 0x80000004u;
    QELO_LOG(QELO_LOG_DEBUG, "am_engine_get_telemetry(): Result=0x%x", status);
    return status;
}
