// Behaviour-monitoring report (the payload a behaviour-monitoring module sends the command handler as
// QELO_EVENT_CMD_HANDLER_BM_REPORT) and, for C++ users, the configuration records of the behaviour and
// sensor engines.
#ifndef QELO_EVENT_BM_H
#define QELO_EVENT_BM_H

#include <stdint.h>

#ifdef __cplusplus
#include <set>
#include <string>
extern "C" {
#endif

#define QELO_BM_REPORT_TEXT_SIZE 64

// Zero-filled at allocation; the 22 char* fields are owned, the char arrays are part of the record.
typedef struct qelo_bm_report_event_t {
    int32_t amConfigId;
    char vm_id[48];  // at most 47 characters
    char *policyId;
    char engineVersion[QELO_BM_REPORT_TEXT_SIZE];
    char patternVersion[QELO_BM_REPORT_TEXT_SIZE];
    char *sectionId;
    char processName[QELO_BM_REPORT_TEXT_SIZE];
    char *infectedFilePath;
    char *commandLine;
    char *target;
    int32_t targetType;  // 1: the target is a file
    int32_t scanAction;
    int32_t scanResultAction;
    int32_t errorCode;
    int32_t uid;
    int32_t gid;
    char *userName;
    char *groupName;
    char *fileMD5;
    char *fileSHA1;
    char *fileSHA256;
    char *cve;
    char *mitre;
    char *malwareName;
    char *extraText1;  // not reported
    char *extraText2;  // not reported
    char *extraText3;  // not reported
    int32_t detectionAggressivenessLevel;
    int32_t targetFileTrueType;
    int32_t targetFileSubTrueType;
    uint64_t modificationTime;
    int32_t objProcessPid;
    char *objCommandLine;
    char *objProcessUserName;
    int32_t objProcessLaunchTime;
    char *targetMD5;
    char *targetSHA1;
    char *targetSHA256;
    char *processChainInfo;
    uint64_t objHash;
} qelo_bm_report_event_t;

qelo_bm_report_event_t *qelo_event_bm_report_new(void);
// Frees the owned texts and the report; the payload destructor of the report event.
void qelo_event_bm_report_free(qelo_bm_report_event_t *report);

#ifdef __cplusplus
}

// Configuration of the behaviour-monitoring engine. The meaning of the switches and values belongs to the
// engine module that reads them.
struct qelo_bmengine_config {
    uint8_t switch_1;
    uint8_t switch_2;
    uint8_t switch_3;
    int32_t value_1;
    int32_t value_2;
    std::set<std::string> entries;
};

// Configuration of the sensor engine.
struct qelo_lirn_config {
    uint8_t switch_1;
    uint8_t switch_2;
    uint8_t switch_3;
    int32_t value_1;
    int32_t value_2;
    int32_t value_3;
    std::set<std::string> entries;
};

// Switches and values 0, set emptied; 1, or 0 for NULL.
int qelo_bm_config_init(qelo_bmengine_config *config);
// Switches 0, 0, 1; values 0, 2, 2; set emptied; 1, or 0 for NULL.
int qelo_lirn_config_init(qelo_lirn_config *config);
// Copies every field and the whole set into the destination; 1, or 0 when either is NULL.
int qelo_bm_config_copy(const qelo_bmengine_config *source, qelo_bmengine_config *destination);
int qelo_lirn_config_copy(const qelo_lirn_config *source, qelo_lirn_config *destination);
#endif

#endif
