// Suspicious-object feedback: the report scan control sends the command handler for a suspicious file,
// which forwards it to the agent as "SuspiciousLogEvent" JSON text. Also the names of the file and process
// operations of the event vocabulary.
#ifndef QELO_EVENT_SUSPICIOUS_H
#define QELO_EVENT_SUSPICIOUS_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct cJSON;

// Every text is owned, may be NULL and is freed with free(). The field names are the JSON keys.
typedef struct qelo_feedback_metadata {
    char *eventGUID;
    char *infectedFilePath;
    char *policyId;
    char *sectionId;
    char *target;
    char *fileSha1;
    char *fileSha256;
    char *fileMd5;
    char *commandLine;
    char *objFileBaseName;
    char *objFilePath;
    char *objFileSize;
    char *objFileSHA1;
    char *objFileSHA256;
    char *objFileMD5;
    char *objFileModificationTime;
    char *objCommandLine;
    char *objProcessUserName;
    char *objProcessLaunchTime;
    char *operation;
    char *detectionTime;
    uint32_t scanType;
    uint32_t targetType;
    uint32_t tavryMaturityValue;
    uint32_t tavryPrevalenceValue;
    uint32_t objFileTrueType;
    uint32_t objFileSubTrueType;
    uint32_t objProcessPid;
    bool objFileRemoteAccess;
    int64_t objHashId;
    struct cJSON *processChain;  // owned cJSON tree
    char *pirkInfo;              // JSON text from the scan engine
    char *krvInfo;               // JSON text from the damage-cleanup engine
} qelo_feedback_metadata;

typedef qelo_feedback_metadata qelo_feedback_metadata_t;

// The compact "SuspiciousLogEvent" JSON text. On failure an empty text; either way the caller frees the
// result with free(). NULL only when not even the empty text could be allocated.
char *qelo_event_convert_feedback_metadata_to_json_string(const qelo_feedback_metadata *metadata);
void qelo_event_free_feedback_metadata(qelo_feedback_metadata *metadata);

// Static name of a file or process event id; "UNKNOWN_OPERATION" for any other id.
const char *QELOConvertOperationName(int event_id);

#ifdef __cplusplus
}
#endif

#endif
