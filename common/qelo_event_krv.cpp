/*
 * Converts between cJSON text and the damage-cleanup structs: the parser reads the engine's
 * request into a zeroed qelo_krv_input_t with heap-copied strings, the free function releases it,
 * and the report builder writes a feedback record and its artifact items as compact JSON. The
 * parser keeps no pointer into the parsed tree, so the tree is deleted before it returns. The
 * report builder drops the whole report when eventGuid, triggerer, the artifact folder or the
 * version cannot be added, while item-level problems only drop single items. The feedback-metadata
 * constructor returns NULL in every case.
 */
#include "qelo_event_krv.h"

#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>

#include "qelo_log.h"
#include "qelo_record_alloc.h"

namespace {

// Prefix match only, so "file_backup_x" counts as "file_backup" and "files" as "file".
bool StartsWith(const char *text, const char *prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// Copies a string member into *out. False only when a copy was needed and failed (logged with `what`).
bool CopyMember(const cJSON *parent, const char *key, char **out, const char *what)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(parent, key);
    // An absent or non-string member leaves *out untouched and counts as success.
    if (!cJSON_IsString(item) || !item->valuestring)
        return true;
    // Any earlier value is released before being replaced, so *out must be NULL or heap-owned.
    free(*out);
    *out = qelo_rec_strdup(item->valuestring);
    if (!*out) {
        QELO_LOG(QELO_LOG_ERR, "[KRV] Failed to allocate memory for %s", what);
        return false;
    }
    return true;
}

// Absent or non-string values give 0, "file..." gives 1, "proc..." and "url..." give 0 quietly,
// and anything else is logged and gives 0.
uint32_t ParseObjectType(const cJSON *item)
{
    if (!cJSON_IsString(item) || !item->valuestring)
        return 0;
    const char *t = item->valuestring;
    if (StartsWith(t, "file"))
        return 1;
    if (StartsWith(t, "proc") || StartsWith(t, "url"))
        return 0;
    QELO_LOG(QELO_LOG_ERR, "[KRV] Unknown object type %s", t);
    return 0;
}

// Non-string elements are skipped; an unknown string discards every bit gathered so far, so
// ["file_backup","zip"] yields 0 while ["file_backup","folder_backup"] yields 3.
uint32_t ParseActions(const cJSON *array)
{
    uint32_t actions = 0;
    const cJSON *element;
    cJSON_ArrayForEach(element, array)
    {
        if (!cJSON_IsString(element) || !element->valuestring)
            continue;
        const char *a = element->valuestring;
        if (StartsWith(a, "file_backup")) {
            actions |= QELO_KRV_ACTION_FILE_BACKUP;
        } else if (StartsWith(a, "folder_backup")) {
            actions |= QELO_KRV_ACTION_FOLDER_BACKUP;
        } else if (StartsWith(a, "subject_process_dump") || StartsWith(a, "object_process_dump")) {
            // known, nothing to back up
        } else {
            QELO_LOG(QELO_LOG_ERR, "[KRV] Unknown krvArtifactAction type %s", a);
            return 0;
        }
    }
    return actions;
}

// Takes over `item` as member `key`; a failed allocation (NULL item) or a failed add is a failure, and
// the item is not leaked.
bool AddItem(cJSON *object, const char *key, cJSON *item)
{
    if (!item)
        return false;
    if (!cJSON_AddItemToObject(object, key, item)) {
        cJSON_Delete(item);
        return false;
    }
    return true;
}

// Adds a string member; a NULL text or a failed allocation is a failure.
bool AddString(cJSON *object, const char *key, const char *text)
{
    // The NULL check comes first so cJSON_CreateString is never called with NULL here.
    return text && AddItem(object, key, cJSON_CreateString(text));
}

bool AddNumber(cJSON *object, const char *key, double value)
{
    return AddItem(object, key, cJSON_CreateNumber(value));
}

bool AppendString(cJSON *array, const char *text)
{
    cJSON *item = cJSON_CreateString(text);
    if (!item)
        return false;
    if (!cJSON_AddItemToArray(array, item)) {
        cJSON_Delete(item);
        return false;
    }
    return true;
}

// One item of "krvArtifactInfo"; NULL when the item is to be skipped (logged).
cJSON *ArtifactItem(const qelo_krv_artifact_info_t *info)
{
    cJSON *o = cJSON_CreateObject();
    if (!o) {
        QELO_LOG(QELO_LOG_ERR, "[KRV] Failed to create krvArtifactInfo object");
        return nullptr;
    }
    // The file name, action and status are required: failing any one drops the whole item.
    const char *failure = nullptr;
    if (!AddString(o, "krvArtifactFileName", info->krvArtifactFileName))
        failure = "Failed to add krvArtifactFileName field";
    else if (!AddString(o, "action", info->action == 1 ? "file_backup" : "folder_backup"))
        failure = "Failed to add action field";
    else if (!AddNumber(o, "status", info->status))
        failure = "Failed to add status field";
    if (failure) {
        QELO_LOG(QELO_LOG_ERR, "[KRV] %s", failure);
        cJSON_Delete(o);
        return nullptr;
    }
    // The times and original path and hash are optional: a failure, including a NULL string, is
    // only logged and the item is kept without that key; the int64 times pass through double, so
    // values above 2^53 lose precision.
    if (!AddNumber(o, "oriFileCreationTime", (double)info->oriFileCreationTime))
        QELO_LOG(QELO_LOG_ERR, "[KRV] Failed to add oriFileCreationTime field");
    if (!AddNumber(o, "oriFileLastAccessTime", (double)info->oriFileLastAccessTime))
        QELO_LOG(QELO_LOG_ERR, "[KRV] Failed to add oriFileLastAccessTime field");
    if (!AddNumber(o, "oriFileLastWriteTime", (double)info->oriFileLastWriteTime))
        QELO_LOG(QELO_LOG_ERR, "[KRV] Failed to add oriFileLastWriteTime field");
    if (!AddString(o, "oriFilePath", info->oriFilePath))
        QELO_LOG(QELO_LOG_ERR, "[KRV] Failed to add oriFilePath field");
    if (!AddString(o, "oriFileHash", info->oriFileHash))
        QELO_LOG(QELO_LOG_ERR, "[KRV] Failed to add oriFileHash field");
    return o;
}

}  // namespace

extern "C" {

qelo_krv_input_t *qelo_event_parse_json_to_krv_input_t(const char *json)
{
    if (!json) {
        QELO_LOG(QELO_LOG_ERR, "[KRV] ctx is NULL!");
        return nullptr;
    }
    const char *error_at = nullptr;
    // A zero require_null_terminated lets text after the JSON value pass without error.
    cJSON *root = cJSON_ParseWithOpts(json, &error_at, 0);
    if (!root) {
        QELO_LOG(QELO_LOG_ERR, "[KRV] JSON parsing failed!");
        QELO_LOG(QELO_LOG_DEBUG, "[KRV] Error before %s", error_at ? error_at : "");
        return nullptr;
    }
    // Zeroed allocation keeps every pointer NULL, which CopyMember's free needs, and leaves absent
    // fields at 0.
    auto *in = static_cast<qelo_krv_input_t *>(qelo_rec_calloc(1, sizeof(qelo_krv_input_t)));
    if (!in) {
        QELO_LOG(QELO_LOG_ERR, "[KRV] Memory allocation failed!");
        cJSON_Delete(root);
        return nullptr;
    }
    // Only string-copy failures abort; missing or mistyped members just keep their zero values.
    bool ok = CopyMember(root, "triggerer", &in->triggerer, "triggerer");
    if (ok) {
        const cJSON *t = cJSON_GetObjectItemCaseSensitive(root, "eventTriggerTime");
        if (cJSON_IsString(t) && t->valuestring)
            in->eventTriggerTime = strtoull(t->valuestring, nullptr, 10);
        const cJSON *pid = cJSON_GetObjectItemCaseSensitive(root, "subjectPID");
        if (cJSON_IsNumber(pid))
            in->subjectPID = pid->valueint;
        in->objectType = ParseObjectType(cJSON_GetObjectItemCaseSensitive(root, "objectType"));
        const cJSON *actions = cJSON_GetObjectItemCaseSensitive(root, "krvArtifactActions");
        if (cJSON_IsArray(actions))
            in->actions = ParseActions(actions);
        const cJSON *info = cJSON_GetObjectItemCaseSensitive(root, "objectInfo");
        if (cJSON_IsObject(info)) {
            // The short-circuit skips the URL copy when the file path copy fails, and ok is
            // overwritten here, so only this pair and triggerer decide the result.
            ok = CopyMember(info, "objectFilepath", &in->objectFilepath, "objectFilepath") &&
                 CopyMember(info, "objectUrl", &in->objectUrl, "objectUrl");
            const cJSON *opid = cJSON_GetObjectItemCaseSensitive(info, "objectPID");
            if (cJSON_IsNumber(opid))
                in->objectPID = opid->valueint;
        }
    }
    // Safe to delete here because every kept string was duplicated.
    cJSON_Delete(root);
    if (!ok) {
        // Frees the partly filled record, including any strings already copied.
        qelo_event_free_krv_input_t(in);
        return nullptr;
    }
    return in;
}

// eventGuid is freed too, so a caller that sets it must use memory that free accepts.
void qelo_event_free_krv_input_t(qelo_krv_input_t *in)
{
    if (!in)
        return;
    free(in->triggerer);
    free(in->eventGuid);
    free(in->objectUrl);
    free(in->objectFilepath);
    free(in);
}

char *qelo_event_convert_krv_artifact_info_to_json_char(const qelo_krv_feedback_t *fb)
{
    // Both the feedback and its input are required, since eventGuid, triggerer and actions come
    // from the input.
    if (!fb || !fb->input) {
        QELO_LOG(QELO_LOG_ERR, "[KRV] Invalid input data");
        return nullptr;
    }
    cJSON *root = cJSON_CreateObject();
    if (!root) {
        QELO_LOG(QELO_LOG_ERR, "[KRV] Failed to create JSON object");
        return nullptr;
    }
    const char *failure = nullptr;
    // The parser never fills eventGuid, so it must be set on the input before calling, or the
    // report fails here.
    if (!AddString(root, "eventGuid", fb->input->eventGuid))
        failure = "Failed to add eventGuid";
    else if (!AddString(root, "triggerer", fb->input->triggerer))
        failure = "Failed to add triggerer";
    if (!failure) {
        // Unlike the other strings, a NULL krtPtn is simply left out.
        if (fb->krtPtn)
            AddString(root, "krtPtn", fb->krtPtn);  // optional: a failure goes unreported
        if (!AddString(root, "krvArtifactFolder", fb->krvArtifactFolder))
            failure = "Failed to add krvArtifactFolder";
        else if (!AddString(root, "krvVer", fb->krvVer))
            failure = "Failed to add krvVer";
    }
    if (!failure) {
        // Only the single actions name an entry; a combined set prints an empty array.
        cJSON *actions = cJSON_CreateArray();
        // Once attached, the array belongs to root and is freed with it on any later failure.
        if (!actions || !cJSON_AddItemToObject(root, "krvArtifactActions", actions)) {
            cJSON_Delete(actions);
            failure = "Failed to create KRVArtifactActions array";
        } else if (fb->input->actions == 1 && !AppendString(actions, "file_backup")) {
            failure = "Failed to add file_backup to array";
        } else if (fb->input->actions == 2 && !AppendString(actions, "folder_backup")) {
            failure = "Failed to add folder_backup to array";
        }
    }
    if (!failure) {
        cJSON *infos = cJSON_CreateArray();
        if (!infos || !cJSON_AddItemToObject(root, "krvArtifactInfo", infos)) {
            cJSON_Delete(infos);
            failure = "Failed to create krvArtifactInfo array";
        } else {
            // A NULL items pointer writes an empty array whatever count says.
            for (uint32_t i = 0; fb->items && i < fb->count; i++) {
                // NULL entries and items ArtifactItem rejects are skipped, so the array can hold
                // fewer than count objects.
                if (!fb->items[i])
                    continue;
                cJSON *item = ArtifactItem(fb->items[i]);
                if (!item)
                    continue;
                if (!cJSON_AddItemToArray(infos, item)) {
                    QELO_LOG(QELO_LOG_ERR, "[KRV] Failed to add krvArtifactInfo object to array");
                    cJSON_Delete(item);
                }
            }
        }
    }
    // Deleting root also frees every array and item already attached to it.
    if (failure) {
        QELO_LOG(QELO_LOG_ERR, "[KRV] %s", failure);
        cJSON_Delete(root);
        return nullptr;
    }
    char *text = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    if (!text)
        QELO_LOG(QELO_LOG_ERR, "[KRV] Failed to print JSON to string");
    return text;
}

// The message logged names the first NULL argument, else the platform; the result is NULL either
// way.
struct qelo_feedback_metadata *qelo_event_krv_construct_feedback_metadata(char *json, const char *eventGuid)
{
    if (!json)
        QELO_LOG(QELO_LOG_ERR, "[KRV] json is NULL!");
    else if (!eventGuid)
        QELO_LOG(QELO_LOG_ERR, "[KRV] eventGuid is NULL!");
    else
        QELO_LOG(QELO_LOG_ERR, "[KRV] Unsupported platform");
    return nullptr;
}

}  // extern "C"
