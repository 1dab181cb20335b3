/*
 * Decides whether a scan target is left out of scanning under one antimalware configuration, and
 * keeps the list of those configurations. A manager holds a GList of records.
 * scanctrl_am_config_add returns an equal record if one exists; otherwise it copies the
 * configuration, splits its list texts into NULL-terminated arrays, binds an engine of the current
 * generation and prepends the record. file_in_exclude_table splits the target into directory,
 * file, extension and stream, then runs the checks in a fixed order; the first match returns its
 * SCANCTRL_EXCLUDE_ code and 0 means scan. Paths in DOS form are compared through the result's
 * dos_path_offset and a volume that is fetched once and cached in the result. The last part prints
 * an engine context's settings to stdout.
 */
#include "scanctrl_am_config.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "qelo_common.h"
#include "qelo_event_exception.h"
#include "qelo_log.h"
#include "qelo_solaris.h"
#include "quarn.h"
#include "scanctrl_am_engine.h"
#include "scanctrl_main.h"

extern "C" {
// Type tags stored in each object's type field and handed to scanctrl_tag_check with the object;
// the delete functions set the field to NULL before freeing.
const char SCANCTRL_AM_CONFIG_MANAGER_TYPE[] = "scanctrl_am_config_manager_t";
const char SCANCTRL_AM_CONFIG_INFO_TYPE[] = "scanctrl_am_config_info_t";
}

namespace {

// Size of the work buffer of the exclusion check: a target must end (NUL included) within it.
constexpr int kPathMax = 1024;
// Size of the buffer the volume callback fills.
constexpr int kVolumeSize = 4;

// The engine manager of the owner's current generation; NULL without an owner or a current object.
scanctrl_am_engine_manager_t *CurrentEngineManager(const scanctrl_am_config_manager_t *manager)
{
    const sctrl_manager_t *owner = manager->m_psctrl_manager;
    // m_cur_idx is checked against SCTRL_MAX_OBJS before it indexes m_objs, so an out-of-range
    // generation yields NULL instead of a read past the array.
    if (owner == NULL || owner->m_cur_idx >= SCTRL_MAX_OBJS)
        return NULL;
    const sctrl_obj_t *obj = owner->m_objs[owner->m_cur_idx];
    return obj != NULL ? obj->m_pengine_manager : NULL;
}

// Both separators count, so Unix and DOS forms of a path split the same way.
bool IsSep(char c)
{
    return c == '/' || c == '\\';
}

void LogItems(const char *what, char **items)
{
    // The walk over the NULL-terminated array runs only when debug logging is on.
    if (items == NULL || !QELO_LOG_ENABLED(QELO_LOG_DEBUG))
        return;
    for (int i = 0; items[i] != NULL; i++)
        QELO_LOG(QELO_LOG_DEBUG, "add %s[%d] = [%s]", what, i, items[i]);
}

// Splits one list of the configuration; a failure on a present text leaves the array NULL.
char **SplitList(const char *text, int allow_blank, const char *what)
{
    if (text == NULL)
        return NULL;
    char **items = am_config_strsplit(text, allow_blank);
    // An empty text that yields NULL is not reported; only a non-empty text that fails to split is
    // logged.
    if (items == NULL && *text != '\0')
        QELO_LOG(QELO_LOG_NOTICE, "am_config_strsplit() failed");
    LogItems(what, items);
    return items;
}

// Extension comparison: wildcard patterns when the configuration asks for them, else names ignoring case.
bool ExtMatches(const scanctrl_am_config_info_t *info, const char *entry, const char *ext)
{
    if (info->ext_match_flags & SCANCTRL_EXT_MATCH_WILDCARD)
        return match_wildcard_utf8(entry, ext) != 0;
    return strcasecmp(entry, ext) == 0;
}

// Returns on the first matching entry in list order; found then points into the list itself, so it
// stays valid only as long as the record. A NULL list never matches.
bool InExtList(const scanctrl_am_config_info_t *info, char **list, const char *ext, const char **found)
{
    if (list == NULL)
        return false;
    for (int i = 0; list[i] != NULL; i++) {
        if (ExtMatches(info, list[i], ext)) {
            if (found)
                *found = list[i];
            return true;
        }
    }
    return false;
}

// Asks the result's volume callback for the DOS volume once; true when it is known afterwards.
bool FetchDosVolume(void *ctx, qelo_scan_result *result)
{
    // The cached flag makes later calls for the same result skip the callback entirely.
    if (result->dos_volume_known)
        return true;
    if (result->get_dos_volume == NULL)
        return false;
    char volume[kVolumeSize] = {0};
    int32_t len = kVolumeSize;
    uint8_t fs_kind = result->fs_kind;
    // len and fs_kind are passed in and may be changed by the callback; on a nonzero return the
    // result is left untouched.
    if (result->get_dos_volume(ctx, volume, &len, &fs_kind) != 0)
        return false;
    // All four bytes are copied and the last is forced to NUL, so at most three characters
    // survive, e.g. "C:" plus its terminator.
    memcpy(result->dos_volume, volume, kVolumeSize);
    result->dos_volume[kVolumeSize - 1] = '\0';
    result->fs_kind = fs_kind;
    result->dos_volume_known = 1;
    return true;
}

// An entry in DOS form: a volume letter and ":" ("C:\dir").
bool IsDosEntry(const char *entry)
{
    // An empty entry stops at the first test, so entry[1] is never read past its end. "C:\dir"
    // qualifies; "\\srv\share" and "/a:b" do not.
    return entry[0] != '\0' && entry[0] != '\\' && entry[1] == ':';
}

}  // namespace

extern "C" {

// ---- The manager ----------------------------------------------------------------------------------

scanctrl_am_config_manager_t *scanctrl_am_config_manager_new(void)
{
    QELO_LOG(QELO_LOG_DEBUG, "-->qelo_am_config_manager_new()");
    // calloc leaves the list empty and m_id at 0.
    scanctrl_am_config_manager_t *manager =
        static_cast<scanctrl_am_config_manager_t *>(calloc(1, sizeof(scanctrl_am_config_manager_t)));
    if (manager == NULL) {
        QELO_LOG(QELO_LOG_ERR, "pconfig_manager calloc() failed.");
        return NULL;
    }
    // The tag is set last, so the tag check passes only for a fully built manager.
    manager->type = SCANCTRL_AM_CONFIG_MANAGER_TYPE;
    QELO_LOG(QELO_LOG_DEBUG, "<--qelo_am_config_manager_new()");
    return manager;
}

const char *scanctrl_am_config_manager_check(const scanctrl_am_config_manager_t *manager)
{
    return scanctrl_tag_check(manager, SCANCTRL_AM_CONFIG_MANAGER_TYPE);
}

void scanctrl_am_config_manager_delete(scanctrl_am_config_manager_t *manager)
{
    QELO_LOG(QELO_LOG_DEBUG, "-->qelo_am_config_manager_delete()");
    // When the tag check fails nothing is freed.
    if (scanctrl_am_config_manager_check(manager) == NULL) {
        QELO_LOG(QELO_LOG_ERR, "scanctrl_am_config_manager_check() failed.");
        return;
    }
    // Each record is deleted before the list nodes themselves are freed; the type tag is cleared
    // so the freed pointer fails later checks.
    for (GList *l = manager->m_configlist; l != NULL; l = l->next)
        am_config_info_delete(static_cast<scanctrl_am_config_info_t *>(l->data));
    g_list_free(manager->m_configlist);
    manager->type = NULL;
    free(manager);
    QELO_LOG(QELO_LOG_DEBUG, "<--qelo_am_config_manager_delete()");
}

uint32_t qelo_am_config_get_new_id(scanctrl_am_config_manager_t *manager)
{
    if (manager == NULL) {
        QELO_LOG(QELO_LOG_ERR, "SCTRL object has NOT been initialized.");
        // 0xFFFFFFFF is the error value. atomic_add_32_nv returns the new value, so a fresh
        // manager hands out 1 first, then 2.
        return 0xFFFFFFFFu;
    }
    if (scanctrl_am_config_manager_check(manager) == NULL) {
        QELO_LOG(QELO_LOG_ERR, "scanctrl_am_config_manager_check() failed.");
        return 0xFFFFFFFFu;
    }
    return atomic_add_32_nv(&manager->m_id, 1);
}

scanctrl_am_config_info_t *scanctrl_am_config_add(scanctrl_am_config_manager_t *manager, const qelo_am_config *config)
{
    if (scanctrl_am_config_manager_check(manager) == NULL) {
        QELO_LOG(QELO_LOG_ERR, "ERROR qelo_am_config_t_add(): pconfig_manager type error.\n");
        return NULL;
    }
    if (config == NULL) {
        QELO_LOG(QELO_LOG_ERR, "qelo_am_config_t_add(): pconfig is NULL.");
        return NULL;
    }
    // Linear search by qelo_am_config_t_equal. On a match the caller's config is neither copied
    // nor kept, and the record's ref count is not touched.
    for (GList *l = manager->m_configlist; l != NULL; l = l->next) {
        scanctrl_am_config_info_t *info = static_cast<scanctrl_am_config_info_t *>(l->data);
        if (qelo_am_config_t_equal(info->am_config, config)) {
            QELO_LOG(QELO_LOG_DEBUG, "%s, old_id[%p], new id[%p]", "pconfig is found", (void *)info->am_config,
                     (const void *)config);
            if (QELO_LOG_ENABLED(QELO_LOG_DEBUG)) {
                QELO_LOG(QELO_LOG_DEBUG, "config from ZQM:");
                dump_am_config(config);
                QELO_LOG(QELO_LOG_DEBUG, "config in ZQVA:");
                dump_am_config(info->am_config);
            }
            QELO_LOG(QELO_LOG_NOTICE, "scanctrl_am_config_add() old: %d", (int)g_list_length(manager->m_configlist));
            return info;
        }
    }
    // The copy becomes owned by the record. am_config_info_new frees the copy itself when it
    // fails, so no free is needed here.
    qelo_am_config *copy = qelo_am_config_copy(config);
    if (copy == NULL) {
        QELO_LOG(QELO_LOG_ERR, "qelo_am_config_t_copy() ERROR.");
        return NULL;
    }
    scanctrl_am_config_info_t *info = am_config_info_new(copy);
    if (info == NULL) {
        QELO_LOG(QELO_LOG_ERR, "am_config_info_new() ERROR.");
        return NULL;
    }
    // Without a current generation the record is still added, only without an engine.
    scanctrl_am_engine_manager_t *engines = CurrentEngineManager(manager);
    if (engines != NULL)
        am_engine_new(engines, info);
    // Prepending keeps the newest record first.
    manager->m_configlist = g_list_prepend(manager->m_configlist, info);
    QELO_LOG(QELO_LOG_DEBUG, "ADD new am_config_info");
    QELO_LOG(QELO_LOG_DEBUG, "%s[%p] count=%d", "pconfig_manager->m_configlist", (void *)manager->m_configlist,
             (int)g_list_length(manager->m_configlist));
    QELO_LOG(QELO_LOG_DEBUG, "%s[%p] count=%d", "m_pengine_manager", (void *)engines,
             engines != NULL ? (int)g_list_length(engines->m_engines) : 0);
    QELO_LOG(QELO_LOG_NOTICE, "scanctrl_am_config_add() new: %d", (int)g_list_length(manager->m_configlist));
    return info;
}

// ---- One record -----------------------------------------------------------------------------------

scanctrl_am_config_info_t *am_config_info_new(qelo_am_config *config)
{
    // A NULL config gives NULL without allocating.
    if (config == NULL)
        return NULL;
    scanctrl_am_config_info_t *info =
        static_cast<scanctrl_am_config_info_t *>(calloc(1, sizeof(scanctrl_am_config_info_t)));
    if (info == NULL) {
        QELO_LOG(QELO_LOG_ERR, "pconfig_info_new() failed");
        // The function owns config from the call on, so it frees it on failure.
        qelo_event_free_am_config(config);
        return NULL;
    }
    info->am_config = config;
    info->ext_match_flags = config->ext_match_flags;
    // Normalized to 0 or 1 for am_config_strsplit.
    int blank = config->list_allow_blank_item != 0;
    // An absent list text leaves its array NULL; the later checks treat a NULL array as "no
    // entries".
    info->scan_dir_array = SplitList(config->scan_dir_list, blank, "scan_dir_array");
    info->exception_dir_array = SplitList(config->exception_dir_list, blank, "exception_dir_array");
    info->exception_file_array = SplitList(config->exception_file_list, blank, "exception_file_array");
    info->extlist_ProcessExclude_array =
        SplitList(config->extlist_ProcessExclude, blank, "extlist_ProcessExclude_array");
    info->extlist_ProcessBlock_array = SplitList(config->extlist_ProcessBlock, blank, "extlist_ProcessBlock_array");
    info->extlist_Process_array = SplitList(config->extlist_Process, blank, "extlist_Process_array");
    info->mime_ProcessExclude_array =
        SplitList(config->mime_typelist_ProcessExclude, blank, "mime_ProcessExclude_array");
    info->mime_ProcessBlock_array = SplitList(config->mime_typelist_ProcessBlock, blank, "mime_ProcessBlock_array");
    info->mime_Process_array = SplitList(config->mime_typelist_Process, blank, "mime_Process_array");
    // The created and used timestamps start out equal.
    gettimeofday(&info->created, NULL);
    info->used = info->created;
    // The tag is set last, so the record passes am_config_info_check only once all arrays are in
    // place.
    info->type = SCANCTRL_AM_CONFIG_INFO_TYPE;
    return info;
}

const char *am_config_info_check(const scanctrl_am_config_info_t *info)
{
    return scanctrl_tag_check(info, SCANCTRL_AM_CONFIG_INFO_TYPE);
}

void am_config_info_delete(scanctrl_am_config_info_t *info)
{
    if (am_config_info_check(info) == NULL) {
        QELO_LOG(QELO_LOG_ERR, "am_config_info_check() failed.");
        return;
    }
    // Clearing the tag first makes any later check on this pointer fail.
    info->type = NULL;
    qelo_event_free_am_config(info->am_config);
    uint32_t ref = __atomic_load_n(&info->ref, __ATOMIC_SEQ_CST);
    if (ref > 0)
        QELO_LOG(QELO_LOG_ERR, "pconfig_info_delete() but ref=%u", ref);
    char **arrays[] = {info->scan_dir_array,
                       info->exception_file_array,
                       info->exception_dir_array,
                       info->exception_proc_array,
                       info->extlist_ProcessExclude_array,
                       info->extlist_ProcessBlock_array,
                       info->extlist_Process_array,
                       info->mime_ProcessExclude_array,
                       info->mime_ProcessBlock_array,
                       info->mime_Process_array};
    // g_strfreev returns at once on NULL, so lists that were never split need no test.
    for (char **a : arrays)
        g_strfreev(a);
    free(info);
}

// Returns the new count. 0 also comes back when the tag check fails, so callers cannot tell that
// apart from a count that dropped to zero.
static uint32_t RefAdd(scanctrl_am_config_info_t *info, int32_t delta, const char *caller)
{
    if (am_config_info_check(info) == NULL) {
        if (info != NULL)
            QELO_LOG(QELO_LOG_ERR, "%s(): am_config_info_check() failed.", caller);
        return 0;
    }
    return atomic_add_32_nv(&info->ref, delta);
}

uint32_t am_config_info_ref_inc(scanctrl_am_config_info_t *info)
{
    return RefAdd(info, 1, "am_config_info_ref_inc");
}

uint32_t am_config_info_ref_dec(scanctrl_am_config_info_t *info)
{
    return RefAdd(info, -1, "am_config_info_ref_dec");
}

// ---- Path comparison --------------------------------------------------------------------------------

int cmp_path_prefix(const char *target, const char *entry)
{
    // Returns 0 on a match and 1 otherwise, ignoring case. Entry "C:\data" matches target
    // "c:\data\x.exe" (target[7] is '\') but not "C:\database" (target[7] is 'b'), and not
    // "C:\data" itself, whose target[7] is NUL. With entry "C:\data\" the trailing separator alone
    // decides. An empty entry matches only targets that start with a separator. A target shorter
    // than the entry differs at its NUL, so target[n] is never read past its end.
    size_t n = strlen(entry);
    if (strncasecmp(target, entry, n) != 0)
        return 1;
    if (n > 0 && IsSep(entry[n - 1]))
        return 0;
    // The entry names a directory: the target must lie below it, not merely share its first characters.
    return IsSep(target[n]) ? 0 : 1;
}

// 0 means a match: a directory prefix in prefix mode, else the whole path ignoring case.
static int CompareMode(const char *target, const char *entry, int prefix_mode)
{
    if (prefix_mode)
        return cmp_path_prefix(target, entry);
    return strcasecmp(target, entry) == 0 ? 0 : 1;
}

int cmp_path(void *ctx, qelo_scan_result *result, const char *entry, int prefix_mode)
{
    const char *target = result->target;
    if (target == NULL || entry == NULL)
        return 1;
    // A DOS entry is compared against the target tail at dos_path_offset, with its two-character
    // volume dropped. Only when that tail matches is the volume fetched, so the callback runs only
    // for likely matches. Example: entry "C:\data" in prefix mode against tail "\data\a.txt"
    // matches, then the fetched volume must begin with "C:" ignoring case.
    if (IsDosEntry(entry) && result->dos_path_offset > 0) {
        // With a nonzero fs_kind a DOS entry never matches, and the plain comparison below is not
        // tried.
        if (result->fs_kind != 0)
            return 1;
        // The offset comes with the request: one that lies past the target means it has no DOS form.
        size_t len = strlen(target);
        if ((size_t)result->dos_path_offset <= len) {
            if (CompareMode(target + result->dos_path_offset, entry + 2, prefix_mode) != 0)
                return 1;
            if (!FetchDosVolume(ctx, result))
                return 1;
            bool same = g_ascii_strncasecmp(result->dos_volume, entry, 2) == 0;
            QELO_LOG(QELO_LOG_DEBUG, "compare dos_volume(%s,%.*s): %s", result->dos_volume, 2, entry,
                     same ? "matched" : "not matched");
            return same ? 0 : 1;
        }
    }
    // Non-DOS entries, and DOS entries whose offset is 0 or past the target, are compared against
    // the whole target.
    return CompareMode(target, entry, prefix_mode);
}

// ---- Wildcard exclusions ----------------------------------------------------------------------------

int exclusion_matching(const char *text, char **patterns)
{
    // The pattern is passed first and the text second; NULL inputs or no match give 0.
    if (text == NULL || patterns == NULL)
        return 0;
    for (int i = 0; patterns[i] != NULL; i++) {
        if (match_wildcard_utf8(patterns[i], text)) {
            QELO_LOG(QELO_LOG_DEBUG, "MATCH - target string %s, filter %s", text, patterns[i]);
            return 1;
        }
    }
    return 0;
}

uint32_t wildcard_folder_matching(void *ctx, const char *dir, scanctrl_am_config_info_t *info,
                                  qelo_scan_result *result)
{
    int len = (int)strlen(dir);
    // The buffer must hold the directory, one appended separator and the NUL: 1022 + 1 + 1 = 1024.
    if (len > kPathMax - 2) {
        QELO_LOG(QELO_LOG_ERR, "target length %d >= PATH_MAX, skip wildcard matching.", len);
        return 0;
    }
    // This test follows the length test, so an overlong directory is logged even when there are no
    // exclusions.
    if (info->exception_dir_array == NULL)
        return 0;
    char buf[kPathMax];
    const char *text = buf;
    // The trailing separator lets a pattern written for a directory match the directory itself.
    if (dir[0] == '/') {
        snprintf(buf, sizeof(buf), "%s/", dir);
    } else if (FetchDosVolume(ctx, result)) {
        snprintf(buf, sizeof(buf), "%s\\", dir);
        int off = result->dos_path_offset;
        // The offset comes with the request; one past the directory means it has no DOS form here.
        if (off > 1 && off <= len) {
            // The two characters just before the offset are overwritten with the volume and
            // matching starts there. For example, dir "/mnt/c\data" with offset 6 becomes
            // "C:\data\" from index 4. off > 1 keeps off - 2 inside the buffer.
            buf[off - 2] = result->dos_volume[0];
            buf[off - 1] = result->dos_volume[1];
            text = buf + off - 2;
        }
    } else {
        QELO_LOG(QELO_LOG_DEBUG, "%s - Can't get the dos name", dir);
        // Without a volume the directory is matched as given, with no separator appended.
        text = dir;
    }
    if (exclusion_matching(text, info->exception_dir_array)) {
        QELO_LOG(QELO_LOG_INFO, "exception_dir_list FOUND: %s", text);
        return SCANCTRL_EXCLUDE_DIRECTORY;
    }
    return 0;
}

uint32_t wildcard_filename_matching(const char *target, scanctrl_am_config_info_t *info)
{
    const char *sep;
    // Paths rooted at '/' are split only at '/'; other paths prefer '\' and fall back to '/'.
    // "C:\a\b.txt" yields "b.txt".
    if (target[0] == '/') {
        sep = strrchr(target, '/');
    } else {
        sep = strrchr(target, '\\');
        if (sep == NULL)
            sep = strrchr(target, '/');
    }
    // A target with no separator, or one ending in a separator, has no file name to test.
    if (sep == NULL || sep[1] == '\0')
        return 0;
    const char *name = sep + 1;
    if (exclusion_matching(name, info->exception_file_array)) {
        QELO_LOG(QELO_LOG_INFO, "exception_file_list FOUND: %s", target);
        return SCANCTRL_EXCLUDE_FILE;
    }
    return 0;
}

uint32_t wildcard_process_matching(const char *process_path)
{
    qelo_event *event = qelo_event_alloc(0);
    // A failed allocation counts as "not excluded".
    if (event == NULL)
        return 0;
    qelo_exception_wildcard_match_req req;
    req.check_kinds = QELO_EXCEPTION_CHECK_PROCESS;
    req.path = process_path;
    event->destination = QELO_EVENT_EXCEPTION;
    event->source = QELO_EVENT_SCANENGINE;
    event->event_id = QELO_EVENT_EXCEPTION_WILDCARD_MATCH;
    event->payload = &req;
    event->payload_size = sizeof(req);
    send_qelo_event_sync(event);
    uint32_t rc = 0;
    // The target counts as excluded when the first byte of the synchronous reply is nonzero; an
    // empty reply counts as not excluded.
    if (event->result != NULL && event->result_size > 0 && *static_cast<const uint8_t *>(event->result) != 0)
        rc = SCANCTRL_EXCLUDE_PROCESS;
    // The request lives on this stack: the release must not free it.
    event->payload = NULL;
    event->payload_size = 0;
    qelo_event_release(event);
    if (rc != 0)
        QELO_LOG(QELO_LOG_INFO, "exception_proc FOUND: %s", process_path);
    return rc;
}

uint32_t wildcard_matching(void *ctx, const char *target, const char *dir, scanctrl_am_config_info_t *info,
                           qelo_scan_result *result)
{
    // Only fs_kind 0 and 2 are checked here; any other kind skips every wildcard exclusion.
    if (result->fs_kind != 0 && result->fs_kind != 2)
        return 0;
    // Folder, then file name, then process; the first nonzero code wins.
    uint32_t rc = wildcard_folder_matching(ctx, dir, info, result);
    if (rc != 0)
        return rc;
    rc = wildcard_filename_matching(target, info);
    if (rc != 0)
        return rc;
    if (result->process_image_path != NULL)
        return wildcard_process_matching(result->process_image_path);
    return 0;
}

// ---- The check ------------------------------------------------------------------------------------

uint32_t file_in_exclude_table(void *ctx, scanctrl_am_config_info_t *info, qelo_scan_result *result)
{
    // Every error path returns 0, the same value as "not excluded".
    if (result == NULL || result->target == NULL) {
        QELO_LOG(QELO_LOG_ERR, "file_in_exclude_table() failed.");
        return 0;
    }
    const char *target = result->target;

    // 1. Copy into the work buffer, noting the last separator and dot, and where a stream begins.
    char buf[kPathMax];
    // Indices are -1 when absent. Once a stream colon is seen, the rest is copied but not
    // classified. A colon before any separator is a drive, not a stream. For "C:\d\f.txt:s.x": the
    // colon at 1 is a drive, separators are at 2 and 4, the dot at 6, and ads=10; the dot at 12 is
    // ignored.
    int last_sep = -1, last_dot = -1, ads = -1;
    int i = 0;
    for (; i < kPathMax; i++) {
        char c = target[i];
        buf[i] = c;
        if (c == '\0')
            break;
        if (ads >= 0)
            continue;
        if (IsSep(c)) {
            last_sep = i;
        } else if (c == '.') {
            last_dot = i;
        } else if (c == ':') {
            if (last_sep >= 0) {
                ads = i;
                QELO_LOG(QELO_LOG_DEBUG, "ADS pos=%d", i);
            } else {
                QELO_LOG(QELO_LOG_DEBUG, "file in disk %c (%d)", i > 0 ? target[i - 1] : ' ', i);
            }
        }
    }
    // No NUL within 1024 bytes; the target may have at most 1023 characters.
    if (i >= kPathMax) {
        QELO_LOG(QELO_LOG_ERR, "i >= PATH_MAX");
        QELO_LOG(QELO_LOG_ERR, "file_in_exclude_table() failed.");
        return 0;
    }

    // 2. Directory, file name, extension and stream.
    const char *stream = "";
    if (ads >= 0) {
        // Cutting the buffer at the colon leaves the file part ("C:\d\f.txt") in buf and the
        // stream name ("s.x") after it.
        buf[ads] = '\0';
        stream = buf + ads + 1;
    }
    char dir[kPathMax];
    const char *file;
    // With no separator the directory is "\" and the whole buffer is the file name; a single
    // leading '/' gives directory "/". Otherwise the directory runs up to the last separator, not
    // including it: "C:\d" and "f.txt".
    if (last_sep < 0) {
        strcpy(dir, "\\");
        file = buf;
    } else if (last_sep == 0 && buf[0] == '/') {
        strcpy(dir, "/");
        file = buf + 1;
    } else {
        memcpy(dir, buf, (size_t)last_sep);
        dir[last_sep] = '\0';
        file = buf + last_sep + 1;
    }
    const char *ext = "";
    // A dot must follow the last separator, so "C:\d.x\f" has no extension. A new extension
    // replaces result->extension; with none found, or if strdup fails, the old value stays.
    if (last_dot > last_sep) {
        ext = buf + last_dot + 1;
        char *copy = strdup(ext);
        if (copy != NULL) {
            free(result->extension);
            result->extension = copy;
        }
    }
    QELO_LOG(QELO_LOG_DEBUG, "dir:[%s], file:[%s], ext:[%s] ads:[%s]", dir, file, ext, stream);
    if (ads >= 0)
        QELO_LOG(QELO_LOG_INFO, "[%s] FOUND: ADS stream", target);

    // 3.
    if (info == NULL) {
        QELO_LOG(QELO_LOG_ERR, "pam_config_info == NULL");
        QELO_LOG(QELO_LOG_ERR, "file_in_exclude_table() failed.");
        return 0;
    }
    // The record is checked only after parsing, so result->extension is updated even for an
    // invalid record.
    if (am_config_info_check(info) == NULL) {
        QELO_LOG(QELO_LOG_ERR, "am_config_info_check() failed.");
        QELO_LOG(QELO_LOG_ERR, "file_in_exclude_table() failed.");
        return 0;
    }

    // 4. Scan directories; manual and scheduled scans of scan type 1 name their own targets.
    if (!(result->scan_type == 1 && (result->profile_type == 2 || result->profile_type == 3)) &&
        info->scan_dir_array != NULL) {
        bool compared = false, found = false;
        for (int k = 0; info->scan_dir_array[k] != NULL; k++) {
            const char *entry = info->scan_dir_array[k];
            if (strchr(entry, '*') != NULL) {
                QELO_LOG(QELO_LOG_DEBUG, "scan_dir_array %s has wildcard, ignore.", entry);
                continue;
            }
            compared = true;
            if (cmp_path(ctx, result, entry, 1) == 0) {
                QELO_LOG(QELO_LOG_DEBUG, "scan_dir_array  FOUND: %s continue to check!", entry);
                found = true;
                break;
            }
        }
        // A target under none of the compared scan directories is excluded as a directory.
        if (compared && !found) {
            QELO_LOG(QELO_LOG_INFO, "Not in the scan_dir_array [%s]", target);
            return SCANCTRL_EXCLUDE_DIRECTORY;
        }
    }

    // 5. Excluded and blocked extensions; a stream has no extension of its own.
    const char *found = NULL;
    // A missing extension is passed as "", so it matches only entries that equal "" or wildcards
    // that match an empty text. The exclude list is tried before the block list, so an extension
    // in both gives SCANCTRL_EXCLUDE_EXTENSION.
    if (ads < 0) {
        if (InExtList(info, info->extlist_ProcessExclude_array, ext, &found)) {
            QELO_LOG(QELO_LOG_INFO, "extlist_ProcessExclude_array  FOUND: %s", found);
            return SCANCTRL_EXCLUDE_EXTENSION;
        }
        if (InExtList(info, info->extlist_ProcessBlock_array, ext, &found)) {
            QELO_LOG(QELO_LOG_INFO, "extlist_ProcessBlock_array  FOUND: %s", found);
            return SCANCTRL_EXCLUDE_EXTENSION_BLOCKED;
        }
    }

    // 6. Wildcard folder, file and process exclusions.
    uint32_t rc = wildcard_matching(ctx, buf, dir, info, result);
    if (rc == SCANCTRL_EXCLUDE_DIRECTORY || rc == SCANCTRL_EXCLUDE_FILE || rc == SCANCTRL_EXCLUDE_PROCESS)
        return rc;

    // 7. and 8. Exact files and directory prefixes.
    if (info->exception_file_array != NULL) {
        for (int k = 0; info->exception_file_array[k] != NULL; k++) {
            if (cmp_path(ctx, result, info->exception_file_array[k], 0) == 0) {
                QELO_LOG(QELO_LOG_INFO, "exception_file_list  FOUND: %s", info->exception_file_array[k]);
                return SCANCTRL_EXCLUDE_FILE;
            }
        }
    }
    if (info->exception_dir_array != NULL) {
        for (int k = 0; info->exception_dir_array[k] != NULL; k++) {
            if (cmp_path(ctx, result, info->exception_dir_array[k], 1) == 0) {
                QELO_LOG(QELO_LOG_INFO, "exception_dir_list  FOUND: %s", info->exception_dir_array[k]);
                return SCANCTRL_EXCLUDE_DIRECTORY;
            }
        }
    }

    // 9. The list of extensions to scan.
    if (ads >= 0 || info->extlist_Process_array == NULL)
        return rc;
    if (InExtList(info, info->extlist_Process_array, ext, &found)) {
        QELO_LOG(QELO_LOG_DEBUG, "extlist_Process_array  FOUND: %s", found);
        return 0;
    }
    // Any extension not in the scan list, including an empty one, is excluded.
    return SCANCTRL_EXCLUDE_EXTENSION;
}

// ---- Helpers of the engine binding ------------------------------------------------------------------

int scanctrl_mime_type_matching(const char *mime_type, char **patterns)
{
    if (mime_type == NULL || patterns == NULL)
        return 0;
    for (int i = 0; patterns[i] != NULL; i++) {
        // A pattern matches either as an exact text ignoring case or as a wildcard; NULL inputs
        // give 0.
        if (g_ascii_strcasecmp(patterns[i], mime_type) == 0 || match_wildcard_utf8(patterns[i], mime_type))
            return 1;
    }
    return 0;
}

void scanctrl_get_fname_offset(const char *path, int *sep_pos, int *dot_pos, int *colon_pos)
{
    // Positions are one past the last separator, dot or colon, and 0 when absent. For "a/b.c:d":
    // sep 2, dot 4, colon 6. Unlike file_in_exclude_table, dots and colons after a stream colon
    // count too. A NULL path gives all zeros.
    int sep = 0, dot = 0, colon = 0;
    for (int i = 0; path != NULL && path[i] != '\0'; i++) {
        if (IsSep(path[i]))
            sep = i + 1;
        else if (path[i] == '.')
            dot = i + 1;
        else if (path[i] == ':')
            colon = i + 1;
    }
    if (sep_pos)
        *sep_pos = sep;
    if (dot_pos)
        *dot_pos = dot;
    if (colon_pos)
        *colon_pos = colon;
}

}  // extern "C"

// ---- Printout of an engine context --------------------------------------------------------------------

namespace {

// Reads engine settings for the printout; the first getter that fails prints its line and ends it.
class KxcDump {
public:
    explicit KxcDump(KxC ctx) : ctx_(ctx) {}
    bool ok() const { return ok_; }

    void Section(const char *name)
    {
        if (ok_)
            printf("[KxC]===================== [%s] =====================\n", name);
    }
    bool Fail(const char *getter)
    {
        printf("[KxC]%s() failed. exit.\n", getter);
        ok_ = false;
        return false;
    }
    bool Int(int (*get)(KxC, int32_t *), const char *getter, int32_t *v)
    {
        // Once ok_ is false the getter is not even called. A failing getter prints its line and
        // clears ok_, so every later call does nothing.
        return ok_ && (get(ctx_, v) >= 0 || Fail(getter));
    }
    // The same short-circuit as Int, applied to KxGetConfig.
    bool Config(uint32_t id, long *v) { return ok_ && (KxGetConfig(ctx_, id, v) >= 0 || Fail("KxGetConfig")); }
    void Flag(int (*get)(KxC, int32_t *), const char *getter, const char *name)
    {
        int32_t v = 0;
        if (Int(get, getter, &v)) {
            char label[32];
            // The label with its colon is padded to 17 columns, so the values line up.
            snprintf(label, sizeof(label), "%s:", name);
            printf("[KxC]%-17s %s\n", label, v ? "TRUE" : "FALSE");
        }
    }
    void Value(int (*get)(KxC, int32_t *), const char *getter, const char *name)
    {
        int32_t v = 0;
        if (Int(get, getter, &v))
            printf("[KxC]%s : %d\n", name, (int)v);
    }
    // A text getter; lists are joined by ';' and printed one "[KxC]%s," per item.
    void Text(int (*get)(KxC, KxGenericData *), const char *getter, const char *name, bool list)
    {
        if (!ok_)
            return;
        char buf[4096];
        // A 4096-byte buffer is passed together with its size.
        KxGenericData data = {0, sizeof(buf), buf};
        if (get(ctx_, &data) < 0) {
            Fail(getter);
            return;
        }
        printf("[KxC]%s :\n", name);
        if (!list) {
            printf("[KxC]%s\n", buf);
            return;
        }
        // Splitting with -1 keeps every item, and empty ones are skipped: "a;;b;" prints
        // "[KxC]a,[KxC]b,".
        gchar **items = g_strsplit(buf, ";", -1);
        for (int i = 0; items[i] != NULL; i++) {
            if (items[i][0] != '\0')
                printf("[KxC]%s,", items[i]);
        }
        printf("\n");
        g_strfreev(items);
    }

private:
    KxC ctx_;
    bool ok_ = true;
};

}  // namespace

// Each getter is named once: the function and the name its failure line prints.
#define KXC_FLAG(getter, label) d.Flag(KxGet##getter, "KxGet" #getter, label)
// KXC_VALUE(HeuristicLevel, ...) becomes d.Value(KxGetHeuristicLevel, "KxGetHeuristicLevel", ...);
// both macros need a variable named d in scope.
#define KXC_VALUE(getter, label) d.Value(KxGet##getter, "KxGet" #getter, label)

extern "C" void scanctrl_dump_kxc(KxC ctx)
{
    KxcDump d(ctx);
    d.Section("Version");
    KxVersion version = {0, 0, 0, 0};
    // A version failure also clears ok_, so no later section prints.
    if (KxGetVersion(&version) < 0)
        d.Fail("KxGetVersion");
    else
        printf("[KxC]MOLTE Version : %u.%u.%u.%u\n", version.major, version.minor, version.revision, version.build);

    d.Section("Extension");
    d.Text(KxGetArchProcessExtNameTable, "KxGetArchProcessExtNameTable", "Archive process extensions", true);
    d.Text(KxGetArchProcessExcludeExtNameTable, "KxGetArchProcessExcludeExtNameTable", "Archive exclude extensions",
           true);
    d.Text(KxGetProcessExcludeExtNameTable, "KxGetProcessExcludeExtNameTable", "Process exclude extensions", true);

    d.Section("Flag");
    KXC_FLAG(ActiveScanFlag, "ActiveScan");
    KXC_FLAG(BackupEncodeFlag, "BackupEncode");
    KXC_FLAG(CleanBackupFlag, "CleanBackup");
    KXC_FLAG(CleanZipFlag, "CleanZip");
    KXC_FLAG(DecodeFlag, "Decode");
    KXC_FLAG(EncryptTempFileFlag, "EncryptTempFile");
    KXC_FLAG(ExpandLiteFlag, "ExpandLite");
    KXC_FLAG(ExtractAmgFlag, "ExtractAmg");
    KXC_FLAG(ExtractArchiveFlag, "ExtractArchive");
    KXC_FLAG(KeepDecompressFileFlag, "KeepDecompress");
    KXC_FLAG(LogFlag, "Log");
    KXC_FLAG(ProcessAllFileFlag, "ProcessAllFile");
    KXC_FLAG(ProcessAllFileInArcFlag, "ProcessAllArc");
    KXC_FLAG(RedAlertFlag, "RedAlert");
    KXC_FLAG(ScanBPFlag, "ScanBP");
    KXC_FLAG(ScanMemoryFlag, "ScanMemory");
    KXC_FLAG(SmartDecompressFlag, "SmartDecompress");
    KXC_FLAG(SoftMiceFlag, "SoftMice");

    d.Section("Scan Layer");
    KXC_VALUE(DecompressLayer, "DecompressLayer");
    KXC_VALUE(OleEmbedScanLayer, "OleEmbedScanLayer");

    d.Section("Config");
    long grey = 0;
    // Each of the low seven bits enables one category in table order. For 0x5 that is Spyware and
    // Dialer. The Spyware line says "enable" whenever any bit is set.
    if (d.Config(KxCFG_GREY_FLAG, &grey)) {
        static const char *const kGreyCategories[7] = {"Spyware",           "Adware",          "Dialer",
                                                       "HackingTool",       "RemoteAccessTool", "PasswordCrack",
                                                       "Joke"};
        printf("[KxC]Spyware : %s\n", grey != 0 ? "enable" : "disable");
        printf("[KxC]GreyMask : 0x%lX\n", (unsigned long)grey);
        for (int i = 0; i < 7; i++)
            printf("[KxC]  %-17s %s\n", kGreyCategories[i], (grey & (1L << i)) ? "enable" : "disable");
    }
    static const struct {
        uint32_t id;
        const char *name;
    } kConfigs[] = {{KxCFG_PRODUCT_ID, "ProductID"},
                    {KxCFG_PETRAP_SENSITIVITY, "PETrapSensitivity"},
                    {KxCFG_PTN_OPTION_FLAG, "PatternOption"},
                    {KxCFG_MAILTRAP_FLAG, "MailTrap"},
                    {KxCFG_AGGRESSIVE_FLAG, "Aggressive"}};
    // The first failing config read ends the printout, including the later sections.
    for (const auto &c : kConfigs) {
        long v = 0;
        if (d.Config(c.id, &v))
            printf("[KxC]%s : %ld\n", c.name, v);
    }

    d.Section("Path");
    d.Text(KxGetPatternPath, "KxGetPatternPath", "PatternPath", false);
    d.Text(KxGetVirusHospitalPath, "KxGetVirusHospitalPath", "HospitalPath", false);
    d.Text(KxGetTempPath, "KxGetTempPath", "TempPath", false);

    d.Section("Limit");
    KXC_VALUE(ExtractFileCountLimit, "ExtractFileCountLimit");
    KXC_VALUE(ExtractFileRatioLimit, "ExtractFileRatioLimit");
    KXC_VALUE(ExtractFileSizeLimit, "ExtractFileSizeLimit");

    d.Section("Other");
    KXC_VALUE(HeuristicLevel, "HeuristicLevel");
    KXC_VALUE(MemoryDecompressSize, "MemoryDecompressSize");
    KXC_VALUE(KxVerboseLevel, "VerboseLevel");
    // Flushing makes the printout appear even when stdout is buffered.
    fflush(stdout);
}

#undef KXC_FLAG
#undef KXC_VALUE
