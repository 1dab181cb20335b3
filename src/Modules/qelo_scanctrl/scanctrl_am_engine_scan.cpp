/*
 * Scanning one file runs in a fixed order: am_engine_scanfile_local clones a scan context,
 * am_engine_scan_content sets the data type and may decide a kind, the engine scan runs only while
 * virus_found is still 0, DecideKind turns the counters into a kind, and Settle takes the hashes
 * and actions. The qelo_scan_result is the only state these steps share: virus_found both gates
 * the engine scan and picks Settle's branch. The clone is always released with KxQuit under
 * am_engine_mutex, whichever path the scan took.
 */
#include "scanctrl_am_engine_scan.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "qelo_log.h"
#include "scanctrl_am_config.h"
#include "scanctrl_am_engine.h"
#include "scanctrl_am_engine_action.h"
#include "scanctrl_am_sap.h"
#include "scanctrl_engine_iface.h"
#include "scanctrl_hash_values.h"

namespace {

// Result kinds.
constexpr int32_t kKindClean = 1;
constexpr int32_t kKindVirus = 2;
constexpr int32_t kKindFailed = 3;
constexpr int32_t kKindUnscannable = 4;
constexpr int32_t kKindCorruptedOnly = 8;
constexpr int32_t kKindMimeExcluded = 10;
constexpr int32_t kKindMimeBlocked = 11;
// A kind decided by the content checks is returned as is by am_engine_scan_content, so any nonzero
// kind means the engine scan was skipped.
constexpr int32_t kKindBadExtension = 13;
// Malware types of the entries this unit adds.
constexpr int32_t kTypeOther = 7;
constexpr int32_t kTypeBlockedFileType = 9;

// scan_options bits.
constexpr uint32_t kOptObjectInfo = 0x1;
// The MIME check wins over the object information bit: with both set, only the MIME branch runs,
// and it adds one object entry.
constexpr uint32_t kOptMimeCheck = 0x2;
constexpr uint32_t kOptActiveContent = 0x4;
constexpr uint32_t kOptBlockBadExtension = 0x20;

const char *Target(const qelo_scan_result *r)
{
    // An empty text when the result has no target, so log lines can print it.
    return r->target ? r->target : "";
}

double Elapsed(const am_time_info *t)
{
    // Seconds since the timer started; callers subtract two readings to get a duration.
    return g_timer_elapsed(t->timer, NULL);
}

// The request's own configuration, which the scan road leaves in the result's payload.
const scanctrl_am_config_info_t *OwnConfig(const qelo_scan_result *r)
{
    // NULL when the payload is missing or fails am_config_info_check; the MIME lists are then not
    // consulted at all.
    auto *info = static_cast<const scanctrl_am_config_info_t *>(r->payload);
    return info && am_config_info_check(info) ? info : NULL;
}

// The MIME lists of the request's own configuration; each check overrides the one before.
int32_t MimeListKind(const scanctrl_am_config_info_t *info, const char *mime, int32_t kind)
{
    // Later lists win: a MIME type absent from a present process list becomes excluded, but if it
    // also matches the block list it ends as kKindMimeBlocked.
    if (info->mime_Process_array && !scanctrl_mime_type_matching(mime, info->mime_Process_array))
        kind = kKindMimeExcluded;
    if (scanctrl_mime_type_matching(mime, info->mime_ProcessExclude_array))
        kind = kKindMimeExcluded;
    if (scanctrl_mime_type_matching(mime, info->mime_ProcessBlock_array))
        kind = kKindMimeBlocked;
    return kind;
}

// The archive rule's line; the skipping form shows 0 for the three counters that would have forced the
// quarantine.
#define SCTRL_ARCHIVE_RULE_FIELDS                                                                          \
    "sctrl_engine_take_action_local(%d,%d) for compressed file nr_error(%d), nr_action_error(%d), "         \
    "nr_virus(%d/%d), nr_virus_in_compressed_file(%d), nr_action_deny(%d) nr_action_quarantine(%d)"
void LogArchiveRule(const qelo_scan_result *r, bool skip)
{
    // The skip form is only passed when the first case did not match, so nr_error, nr_action_error
    // and nr_action_quarantine really were zero.
    if (skip)
        QELO_LOG(QELO_LOG_INFO, "[SCAN/%X] SKIP " SCTRL_ARCHIVE_RULE_FIELDS, r->scan_id, r->action_1st,
                 r->action_2nd, 0, 0, r->nr_virus_cleaned, r->nr_virus, r->nr_virus_in_compressed_file,
                 r->nr_action_deny, 0);
    else
        QELO_LOG(QELO_LOG_INFO, "[SCAN/%X] " SCTRL_ARCHIVE_RULE_FIELDS, r->scan_id, r->action_1st, r->action_2nd,
                 r->nr_error, r->nr_action_error, r->nr_virus_cleaned, r->nr_virus, r->nr_virus_in_compressed_file,
                 r->nr_action_deny, r->nr_action_quarantine);
}

void CalculateHashes(qelo_ioplugin *io, qelo_scan_result *r)
{
    // Hashing is opt-in per result; a failed hash is only logged and the scan carries on.
    if (!r->hash_config.hashValueCalEnabled)
        return;
    int rc = SctrlCalculateFileHashes(io, r);
    if (rc != 0)
        QELO_LOG(QELO_LOG_ERR, "[SCAN/%X] calculate file hash failed: rc=%d, file=%s", r->scan_id, rc, Target(r));
}

// A detection: hashes (before an action can remove the file), then the archive rule, which may settle the
// archive without acting on it because the engine already acted on its members. Returns the scan's code.
int SettleVirus(qelo_ioplugin *io, KxC ctx, qelo_scan_result *r, int code)
{
    CalculateHashes(io, r);
    bool act = true;
    // Only archive scans whose virus was recorded go through the rule, and the first matching case
    // wins. For example, nr_virus 3 and nr_virus_cleaned 3 with no errors, quarantines or denials
    // set action_1st to 3 and take no action.
    if (r->max_compress_layer != 0 && r->virus_recorded == 1) {
        if (r->nr_error || r->nr_action_error || r->nr_action_quarantine) {
            r->action_1st = 2;
            r->action_2nd = 0;
        } else if (r->nr_action_deny) {
            r->action_1st = 0;
            act = false;
        } else if (r->nr_virus_cleaned == r->nr_virus) {
            r->action_1st = 3;
            act = false;
        } else if (r->nr_virus_in_compressed_file != 0) {
            r->action_1st = 25;
            act = false;
        }
        LogArchiveRule(r, !act);
    }
    // When the rule settled without acting, the first action's error code is reset to 0 and code
    // stays the engine's code.
    if (act)
        code = sctrl_engine_take_action_local(io, ctx, r);
    else
        r->act_1st_error_code = 0;
    QELO_LOG(QELO_LOG_WARNING, "[SCAN] %ssctrl_engine_take_action_local(%d(%d),%d(%d)) ret=%d(%d)", "", r->action_1st,
             r->act_1st_error_code, r->action_2nd, r->act_2nd_error_code, code, r->error_code);
    return code;
}

// Sets the kind from the engine's code and what the callbacks counted.
void DecideKind(qelo_scan_result *r, int code)
{
    // Detections win over the engine's code: with nr_virus nonzero, a nonzero code does not make
    // the scan failed.
    if (r->nr_virus != 0) {
        // When every counted virus is an nr_rmqt_virus one (say 2 of 2), the kind has no case in
        // Settle, which then returns SCTRL_SCAN_SKIPPED.
        if (r->nr_virus == r->nr_rmqt_virus) {
            // Only corrupted-file names: nothing to act on and nothing to list.
            r->virus_found = kKindCorruptedOnly;
            r->action_1st = 25;
            r->action_2nd = 255;
            qelo_event_free_virus_info(r);
            QELO_LOG(QELO_LOG_DEBUG, "Overwrite RMQT file virus_found to %d, actions to (%d/%d), target=%s",
                     r->virus_found, r->action_1st, r->action_2nd, Target(r));
        } else {
            r->virus_found = kKindVirus;
        }
    } else if (code != 0) {
        r->virus_found = kKindFailed;
        // An error code the callbacks already set is kept; only a zero one takes the engine's
        // code.
        if (r->error_code == 0)
            r->error_code = code;
        // If the virus list is at its cap the entry is refused, but the kind stays failed.
        sctrl_scan_add_virus_info(r, NULL, NULL, kKindFailed, kTypeOther);
    } else if (r->nr_unscanable != 0) {
        r->virus_found = kKindUnscannable;
        sctrl_scan_add_virus_info(r, NULL, NULL, kKindUnscannable, kTypeOther);
    } else if (r->virus_found == 0) {
        r->virus_found = kKindClean;
    }
}

// Takes what the kind asks for; returns the scan's code.
int Settle(qelo_ioplugin *io, KxC ctx, qelo_scan_result *r, int code)
{
    // Kinds without a case here, the content-check kinds and kKindCorruptedOnly, fall to the
    // default branch.
    switch (r->virus_found) {
    case kKindClean:
        return 0;
    case kKindVirus:
        return SettleVirus(io, ctx, r, code);
    case kKindFailed:
        // A failed scan gets fixed actions but no action is taken; the engine's code is returned
        // unchanged.
        r->action_1st = 25;
        r->action_2nd = 25;
        QELO_LOG(QELO_LOG_WARNING, "[SCAN] %sscan error - ret=%d(%d)", "", code, r->error_code);
        return code;
    case kKindUnscannable:
        // Hashes come first, then the configured action_other is taken as the first action; the
        // log level depends on which action that was.
        CalculateHashes(io, r);
        r->action_1st = r->action_other;
        r->action_2nd = 25;
        code = sctrl_engine_take_action_local(io, ctx, r);
        if (r->action_1st == 25)
            QELO_LOG(QELO_LOG_NOTICE, "[SCAN] %ssctrl_engine_take_action_local(other_action=%d(%d)) ret=%d(%d)", "",
                     r->action_1st, r->act_1st_error_code, code, r->error_code);
        else
            QELO_LOG(QELO_LOG_WARNING, "[SCAN] %ssctrl_engine_take_action_local(other_action=%d(%d)) ret=%d(%d)", "",
                     r->action_1st, r->act_1st_error_code, code, r->error_code);
        return code;
    default:
        return SCTRL_SCAN_SKIPPED;
    }
}

}  // namespace

int am_engine_scan_content(KxC ctx, qelo_ioplugin *io, qelo_scan_result *r)
{
    // The data type is always refreshed first, because both the extension check and the choice of
    // active-content scan read true_type and sub_true_type.
    am_engine_check_mime_type(ctx, io, r);
    qelo_scan_detail_info *entry = NULL;
    int mismatch = 0;
    if (r->scan_options & kOptMimeCheck) {
        // With a NULL path the entry has no text_1; mismatch is only computed when the type has a
        // table row and the result has an extension.
        entry = sctrl_scan_add_object_info(r, NULL, r->extension, r->true_type, r->sub_true_type, &mismatch);
        const char *mime = entry ? entry->text_2 : NULL;
        // A mismatch becomes a verdict only when kOptBlockBadExtension is also set, and then the
        // MIME lists are not consulted.
        if (mismatch && (r->scan_options & kOptBlockBadExtension)) {
            sctrl_scan_add_virus_info(r, NULL, "HX_BLOCK_UNSUITABLE_EXTENSION", kKindBadExtension,
                                      kTypeBlockedFileType);
            r->virus_found = kKindBadExtension;
        } else if (mime) {
            const scanctrl_am_config_info_t *own = OwnConfig(r);
            // The lists start from the current kind, so with no list match the kind is left as it
            // was.
            if (own)
                r->virus_found = MimeListKind(own, mime, r->virus_found);
        }
        if (mime)
            QELO_LOG(QELO_LOG_NOTICE, "am_engine_scanfile_local() - dt_type(%d,%d),mime_type(%s),mismatch(%d)",
                     r->true_type, r->sub_true_type, mime, mismatch);
        else
            QELO_LOG(QELO_LOG_NOTICE, "am_engine_scanfile_local() - dt_type(%d,%d),mismatch(%d)", r->true_type,
                     r->sub_true_type, mismatch);
    } else if (r->scan_options & kOptObjectInfo) {
        entry = sctrl_scan_add_object_info(r, NULL, r->extension, r->true_type, r->sub_true_type, &mismatch);
        QELO_LOG(QELO_LOG_NOTICE, "am_engine_scanfile_local() - dt_type(%d,%d),mime_mismatch(%d)", r->true_type,
                 r->sub_true_type, mismatch);
    }
    if (entry && entry->text_2) {
        // The MIME text is copied into target_text_2, freeing an earlier copy; if the copy fails,
        // the old value stays.
        char *copy = strdup(entry->text_2);
        if (copy) {
            if (r->target_text_2) {
                QELO_LOG(QELO_LOG_NOTICE,
                         "am_engine_scanfile_local() - releasing mime_type(%s) which was allocated previously",
                         r->target_text_2);
                free(r->target_text_2);
            }
            r->target_text_2 = copy;
        }
    }
    // Any nonzero kind is returned as is, and active content is not looked for.
    if (r->virus_found != 0)
        return r->virus_found;
    if (r->scan_options & kOptActiveContent)
        return am_engine_scan_active_content(io, r);
    return 0;
}

int am_engine_scanfile_local(qelo_ioplugin *io, scanctrl_am_engine_t *engine, const char *path,
                             qelo_scan_result *result)
{
    (void)path;  // the result's target names the file
    if (!engine) {
        QELO_LOG(QELO_LOG_ERR, "[SCAN] %s", "sctrl_enginfo_scanfile_local(): enginfo is NULL.");
        return SCTRL_SCAN_SKIPPED;
    }
    KxC ctx = NULL;
    // Each scan works on its own clone of the engine's context; a failed clone skips the scan
    // without touching the result.
    if (am_engine_clone_kxc(&ctx, engine) != 0) {
        QELO_LOG(QELO_LOG_ERR, "[SCAN] %s", "am_engine_scanfile_local");
        QELO_LOG(QELO_LOG_INFO, "am_engine_scanfile_local() << ret:%d", SCTRL_SCAN_SKIPPED);
        return SCTRL_SCAN_SKIPPED;
    }
    am_time_info *timing = static_cast<am_time_info *>(result->time_info);
    // A record whose timer could not be made is treated as if there were none.
    if (timing && !timing->timer)
        timing = NULL;
    double t0 = 0;
    if (timing) {
        timing->scan = 0;
        timing->action = 0;
        t0 = Elapsed(timing);
    }

    sctrl_scan_user_data_t user = {result, io};
    // Without io, the descriptor names the target as a path; with io, it is switched to the opened
    // resource.
    KxScanDesc desc = {result->target, result->target, NULL, KxRESTYPE_PATH};
    int code = 0;
    if (io) {
        KxResource *res = NULL;
        code = KxOpenResource(scanctrl_engine_plugin(io), KxRESTYPE_IOPLUGIN, 1, 0, 0, &res);
        if (code != 0) {
            // When the open fails, neither the content checks nor the engine run, and code keeps
            // the open error, which DecideKind makes kKindFailed unless a virus was counted.
            QELO_LOG(QELO_LOG_ERR, "[SCAN/%X] KxOpenResource() failed: %d", result->scan_id, code);
        } else {
            am_engine_scan_content(ctx, io, result);
            // The engine runs only when the content checks left virus_found at 0.
            if (result->virus_found == 0) {
                QELO_LOG(QELO_LOG_DEBUG, "SE_VIRUS_UNKNOWN: begin KxScanResource");
                desc.sd_Resource = res;
                desc.sd_Type = KxRESTYPE_IOPLUGIN;
                code = KxScanResource(ctx, &desc, &user);
            }
            KxCloseResource(res);
        }
    } else {
        QELO_LOG(QELO_LOG_DEBUG, "No ioplugin: begin KxScanResource()");
        // Without io, the content checks are skipped and only the engine scan runs.
        code = KxScanResource(ctx, &desc, &user);
    }
    // Set on every path that reaches here, including those where KxScanResource was not called.
    result->engine_run = 1;

    DecideKind(result, code);
    // Scan time covers the content checks and the engine; action time runs from the end of the
    // scan. For example, t0 1.0, scan ending at 1.4 and Settle at 1.7 give scan 0.4 and action
    // 0.3.
    if (timing)
        timing->scan = Elapsed(timing) - t0;
    code = Settle(io, ctx, result, code);
    if (timing)
        timing->action = Elapsed(timing) - (t0 + timing->scan);

    // The clone is released under am_engine_mutex, so KxQuit calls from different threads never
    // overlap.
    pthread_mutex_lock(&am_engine_mutex);
    KxQuit(ctx);
    pthread_mutex_unlock(&am_engine_mutex);
    QELO_LOG(QELO_LOG_INFO, "am_engine_scanfile_local() << ret:%d", code);
    return code;
}

am_time_info *am_time_info_new(void)
{
    // g_try_new0 zeroes the record and returns NULL on failure instead of aborting.
    am_time_info *info = g_try_new0(am_time_info, 1);
    if (!info) {
        QELO_LOG(QELO_LOG_ERR, "g_new0() fail.");
        QELO_LOG(QELO_LOG_ERR, "[SCAN] %s", "am_time_info_new");
        return NULL;
    }
    // The record is returned even when the timer is NULL.
    info->timer = g_timer_new();
    if (!info->timer) {
        QELO_LOG(QELO_LOG_ERR, "g_timer_new() fail.");
        QELO_LOG(QELO_LOG_ERR, "[SCAN] %s", "am_time_info_new");
    }
    return info;
}

void am_time_info_delete(am_time_info *info)
{
    if (!info) {
        QELO_LOG(QELO_LOG_ERR, "[SCAN] %s", "am_time_info_delete");
        return;
    }
    if (info->timer)
        g_timer_destroy(info->timer);
    g_free(info);
}

void am_time_info_show(uint32_t scan_id, am_time_info *info, const char *path)
{
    if (!info) {
        QELO_LOG(QELO_LOG_ERR, "[SCAN] %s", "am_time_info_show");
        return;
    }
    // total is printed as the scan road set it; this function does not compute it.
    QELO_LOG(QELO_LOG_NOTICE, "[SCAN] (%d) time:(%.04f %.04f)/ %.04f %s", (int)scan_id, info->scan, info->action,
             info->total, path ? path : "");
}
