// Damage-cleanup records: the cleanup request parsed from the engine's JSON, and the artifact report built
// as JSON for the agent.
#ifndef QELO_EVENT_KRV_H
#define QELO_EVENT_KRV_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Bits of qelo_krv_input_t.actions.
#define QELO_KRV_ACTION_FILE_BACKUP 0x1u
#define QELO_KRV_ACTION_FOLDER_BACKUP 0x2u

typedef struct qelo_krv_input_t {
    char *triggerer;
    char *eventGuid;  // not filled by the parser
    uint64_t eventTriggerTime;
    uint32_t actions;
    int32_t subjectPID;
    uint32_t objectType;  // 1 a file, 0 anything else
    char *objectUrl;
    char *objectFilepath;
    int32_t objectPID;
} qelo_krv_input_t;

typedef struct qelo_krv_artifact_info_t {
    char *krvArtifactFileName;
    int32_t action;  // 1 file backup, otherwise folder backup
    int32_t status;
    int64_t oriFileCreationTime;
    int64_t oriFileLastAccessTime;
    int64_t oriFileLastWriteTime;
    char *oriFilePath;
    char *oriFileHash;
} qelo_krv_artifact_info_t;

typedef struct qelo_krv_feedback_t {
    qelo_krv_input_t *input;  // read for eventGuid, triggerer and actions
    char *krtPtn;             // the cleanup template pattern version
    char *krvArtifactFolder;
    char *krvVer;
    uint32_t count;
    qelo_krv_artifact_info_t **items;  // count entries
} qelo_krv_feedback_t;

// NULL for NULL text, text that does not parse, or when memory runs out.
qelo_krv_input_t *qelo_event_parse_json_to_krv_input_t(const char *json);
void qelo_event_free_krv_input_t(qelo_krv_input_t *input);
// The compact JSON artifact report, allocated by cJSON's allocator (malloc); the caller frees it.
char *qelo_event_convert_krv_artifact_info_to_json_char(const qelo_krv_feedback_t *feedback);
struct qelo_feedback_metadata;
// Builds nothing on this platform; always NULL.
struct qelo_feedback_metadata *qelo_event_krv_construct_feedback_metadata(char *json, const char *eventGuid);

#ifdef __cplusplus
}
#endif

#endif
