/*
 * Builds the suspicious-log-event JSON from a qelo_feedback_metadata record, frees such a record,
 * and names dispatcher operation ids. The converter adds string fields only when non-NULL and most
 * number fields only when non-zero, stamps a fresh GUID and the current time in seconds, and nests
 * the process chain and the engines' pirk and krv texts inside a second object stored as an
 * escaped string under additionalData. Failures that end the conversion return an empty heap
 * string rather than NULL. The free function releases the string fields, the process-chain tree
 * and the record, so each must be owned by the record.
 */
#include "qelo_event_suspicious.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qelo_log.h"
#include "qelo_util.h"

namespace {

// A NULL text leaves the key out entirely rather than writing null.
void AddText(cJSON *o, const char *key, const char *text)
{
    if (text)
        cJSON_AddItemToObject(o, key, cJSON_CreateString(text));
}

// Zero is treated as unset, so a pid or type of 0 does not appear in the output.
void AddNumberIfSet(cJSON *o, const char *key, uint32_t value)
{
    if (value != 0)
        cJSON_AddItemToObject(o, key, cJSON_CreateNumber(value));
}

// The engines' texts go in parsed; an absent text is an empty object, one that does not parse is left out.
void AddParsedOrEmpty(cJSON *o, const char *key, const char *json)
{
    // A NULL text becomes {}, while text that fails to parse yields NULL and no key.
    cJSON *value = json ? cJSON_Parse(json) : cJSON_CreateObject();
    if (value)
        cJSON_AddItemToObject(o, key, value);
}

// "additionalData" holds the compact text of a second object, not the object itself.
void AddAdditionalData(cJSON *root, const qelo_feedback_metadata *m)
{
    cJSON *data = cJSON_CreateObject();
    if (!data) {
        QELO_LOG(QELO_LOG_ERR, "[SuspEvt] Failed to create additionalData object");
        return;
    }
    // A deep copy, so the record keeps ownership of its tree and the free function can delete it.
    if (m->processChain)
        cJSON_AddItemToObject(data, "process_chain_info", cJSON_Duplicate(m->processChain, 1));
    cJSON *extra = cJSON_CreateObject();
    if (!extra) {
        QELO_LOG(QELO_LOG_ERR, "[SuspEvt] Failed to create extraInfo object");
    } else {
        AddParsedOrEmpty(extra, "pirk", m->pirkInfo);
        AddParsedOrEmpty(extra, "krv", m->krvInfo);
        cJSON_AddItemToObject(data, "extra_info", extra);
    }
    // The object is printed and then embedded as a string, so the outer JSON carries it escaped.
    char *text = cJSON_PrintUnformatted(data);
    cJSON_Delete(data);
    if (!text) {
        QELO_LOG(QELO_LOG_ERR, "[SuspEvt] Failed to convert additionalData to string");
        return;
    }
    cJSON_AddItemToObject(root, "additionalData", cJSON_CreateString(text));
    // The printed text came from cJSON's allocator and is released with cJSON_free after being
    // copied in.
    cJSON_free(text);
}

// The failure result: a heap copy, so that callers free every result alike.
char *EmptyResult()
{
    // strdup can itself fail and give NULL, so callers still have to handle NULL.
    return strdup("");
}

}  // namespace

extern "C" {

char *qelo_event_convert_feedback_metadata_to_json_string(const qelo_feedback_metadata *m)
{
    if (!m) {
        QELO_LOG(QELO_LOG_ERR, "[SuspEvt] Input data is NULL!");
        return EmptyResult();
    }
    cJSON *root = cJSON_CreateObject();
    if (!root) {
        QELO_LOG(QELO_LOG_ERR, "[SuspEvt] JSON object creation failed!");
        return EmptyResult();
    }
    AddText(root, "eventType", "SuspiciousLogEvent");
    AddText(root, "eventGUID", m->eventGUID);
    // The generated GUID is copied into the tree, so it is freed right away.
    if (char *guid = qelo_gen_guid()) {
        AddText(root, "suspiciousLogEventGUID", guid);
        free(guid);
    }
    AddText(root, "infectedFilePath", m->infectedFilePath);
    // scanType is left out whenever krvInfo is set, and is otherwise written even when zero.
    if (!m->krvInfo)
        cJSON_AddItemToObject(root, "scanType", cJSON_CreateNumber(m->scanType));
    AddText(root, "policyId", m->policyId);
    AddText(root, "sectionId", m->sectionId);
    AddText(root, "target", m->target);
    AddNumberIfSet(root, "targetType", m->targetType);
    AddText(root, "fileSha1", m->fileSha1);
    AddText(root, "fileSha256", m->fileSha256);
    AddText(root, "fileMd5", m->fileMd5);
    AddText(root, "commandLine", m->commandLine);
    AddNumberIfSet(root, "tavryMaturityValue", m->tavryMaturityValue);
    AddNumberIfSet(root, "tavryPrevalenceValue", m->tavryPrevalenceValue);
    AddText(root, "objFileBaseName", m->objFileBaseName);
    AddText(root, "objFilePath", m->objFilePath);
    AddText(root, "objFileSize", m->objFileSize);
    AddText(root, "objFileSHA1", m->objFileSHA1);
    AddText(root, "objFileSHA256", m->objFileSHA256);
    AddText(root, "objFileMD5", m->objFileMD5);
    AddNumberIfSet(root, "objFileTrueType", m->objFileTrueType);
    AddNumberIfSet(root, "objFileSubTrueType", m->objFileSubTrueType);
    AddText(root, "objFileModificationTime", m->objFileModificationTime);
    AddNumberIfSet(root, "objProcessPid", m->objProcessPid);
    AddText(root, "objCommandLine", m->objCommandLine);
    AddText(root, "objProcessUserName", m->objProcessUserName);
    AddText(root, "objProcessLaunchTime", m->objProcessLaunchTime);
    // Always written, as true or false.
    cJSON_AddItemToObject(root, "objFileRemoteAccess", cJSON_CreateBool(m->objFileRemoteAccess));
    AddText(root, "operation", m->operation);
    AddText(root, "detectionTime", m->detectionTime);

    // 26 bytes hold the 20 digits of the largest 64-bit unsigned value plus the terminator, so the
    // size check does not trigger for any 64-bit value.
    char log_date[26];
    int n = snprintf(log_date, sizeof(log_date), "%llu",
                     (unsigned long long)QELOTimeNsToSec(QELOTimeGetTimeStampNS()));
    if (n < 0 || (size_t)n >= sizeof(log_date))
        QELO_LOG(QELO_LOG_ERR, "Error formatting time string");
    else
        AddText(root, "logDate", log_date);
    char hash_id[24];
    // 24 bytes fit the widest 64-bit long, 20 characters for -9223372036854775808 plus the
    // terminator, so the unchecked result is never truncated.
    snprintf(hash_id, sizeof(hash_id), "%ld", (long)m->objHashId);
    AddText(root, "objHashId", hash_id);
    AddAdditionalData(root, m);

    char *text = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    if (!text) {
        QELO_LOG(QELO_LOG_ERR, "[SuspEvt] JSON object creation failed!");
        return EmptyResult();
    }
    QELO_LOG(QELO_LOG_DEBUG, "[SuspEvt] Generated JSON -> %s", text);
    return text;
}

void qelo_event_free_feedback_metadata(qelo_feedback_metadata *m)
{
    if (!m) {
        QELO_LOG(QELO_LOG_ERR, "[SuspEvt] Received NULL data pointer");
        return;
    }
    // The array lists the 23 string fields; a string field added to the record must be added here
    // too or it is not freed.
    char *const texts[] = {m->eventGUID,          m->infectedFilePath,     m->policyId,
                           m->sectionId,          m->target,               m->fileSha1,
                           m->fileSha256,         m->fileMd5,              m->commandLine,
                           m->objFileBaseName,    m->objFilePath,          m->objFileSize,
                           m->objFileSHA1,        m->objFileSHA256,        m->objFileMD5,
                           m->objFileModificationTime, m->objCommandLine,  m->objProcessUserName,
                           m->objProcessLaunchTime, m->operation,          m->detectionTime,
                           m->pirkInfo,           m->krvInfo};
    for (char *t : texts)
        free(t);
    // processChain is a cJSON tree owned by the record; the converter only duplicates it.
    cJSON_Delete(m->processChain);
    free(m);
}

const char *QELOConvertOperationName(int event_id)
{
    // A negative id cast to unsigned, such as -1 becoming 0xffffffff, matches no case and falls to
    // the default.
    switch ((unsigned)event_id) {
    // Several ids share one name: the dispatcher's open pre 0x119080 reads as FILE_PRE_READ
    // together with 0x11908d and 0x1191c0.
    case 0x119080: case 0x11908d: case 0x1191c0:
        return "FILE_PRE_READ";
    case 0x119081: case 0x1191c3:
        return "FILE_POST_READ";
    case 0x119082:
        return "FILE_PRE_CLOSE";
    case 0x119083:
        return "FILE_POST_CLOSE";
    case 0x119084: case 0x119090:
        return "FILE_PRE_DELETE";
    case 0x119085: case 0x119091:
        return "FILE_POST_DELETE";
    case 0x119086: case 0x119096:
        return "FILE_PRE_RENAME";
    case 0x119087: case 0x119097:
        return "FILE_POST_RENAME";
    // The chown and chmod pre ids 0x119088 and 0x11908a, plus 0x119092 and 0x119094, all map to
    // one name.
    case 0x119088: case 0x11908a: case 0x119092: case 0x119094:
        return "FILE_PRE_SET_SECURITY";
    case 0x119089: case 0x11908b: case 0x119093: case 0x119095:
        return "FILE_POST_SET_SECURITY";
    case 0x11908c: case 0x1191c2:
        return "FILE_POST_CREATE";
    case 0x11908f: case 0x1191c1:
        return "FILE_POST_MODIFY";
    case 0x119101: case 0x119103:
        return "PROCESS_PRE_CREATEPROCESS";
    case 0x119102: case 0x119104:
        return "PROCESS_POST_CREATEPROCESS";
    case 0x119107:
        return "PROCESS_PRE_TERMINATEPROCESS";
    case 0x119108:
        return "PROCESS_POST_TERMINATEPROCESS";
    // Every result is a string literal and never NULL, so callers must not free it.
    default:
        return "UNKNOWN_OPERATION";
    }
}

}  // extern "C"
