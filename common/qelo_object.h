// Behaviour object records (a file, a process, a network connection, a DNS query, a memory region, an API
// call, a chain of detection tags) and the common header of the behaviour event records built from them.
// The behaviour-monitoring modules produce and consume them; the library allocates, frees and dumps them.
// All records are zero-filled at allocation; texts and object pointers inside a record are owned by it.
#ifndef QELO_OBJECT_H
#define QELO_OBJECT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "qelo_ioplugin.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QELO_OBJECT_VERSION 1
#define QELO_OBJECT_TAG_VERSION 2

#define QELO_OBJECT_MD5_SIZE 16
#define QELO_OBJECT_SHA1_SIZE 20
#define QELO_OBJECT_SHA256_SIZE 32
#define QELO_OBJECT_PROCESS_NAME_SIZE 16
#define QELO_OBJECT_APICALL_ARGS 6

// Kinds of the source and target objects of a suspicious-activity event.
#define QELO_OBJECT_KIND_TEXT 0
#define QELO_OBJECT_KIND_FILE 1
#define QELO_OBJECT_KIND_PROCESS 2
#define QELO_OBJECT_KIND_NETCONN 3
#define QELO_OBJECT_KIND_DNSQUERY 4
#define QELO_OBJECT_KIND_MEMORY 5
#define QELO_OBJECT_KIND_APICALL 6
#define QELO_OBJECT_KIND_TAG 7
#define QELO_OBJECT_KIND_TEXT_8 8
#define QELO_OBJECT_KIND_TEXT_9 9

typedef struct qelo_object_file_t {
    int32_t version;
    uint64_t size;
    uint32_t flags;
    char *path;
    uint32_t uid;
    uint32_t gid;
    char *username;
    char *groupname;
    uint64_t ctime;
    uint64_t mtime;
    uint8_t *md5;     // QELO_OBJECT_MD5_SIZE bytes
    uint8_t *sha1;    // QELO_OBJECT_SHA1_SIZE bytes
    uint8_t *sha256;  // QELO_OBJECT_SHA256_SIZE bytes
} qelo_object_file_t;

typedef struct qelo_object_process_t {
    int32_t version;
    int32_t sid;
    int32_t ppid;
    int32_t pid;
    int32_t tid;
    char *cid;  // container id
    char name[QELO_OBJECT_PROCESS_NAME_SIZE];
    char *cmdline;
    uint64_t ctime;
    uint64_t mtime;
    qelo_object_file_t *image;
    int32_t ruid;
    int32_t rgid;
    char *rusername;
    char *rgroupname;
    int32_t euid;
    int32_t egid;
    char *eusername;
    char *egroupname;
} qelo_object_process_t;

typedef struct qelo_object_netconn_t {
    int32_t version;
    uint16_t family;
    uint16_t protocol;
    uint16_t localPort;
    uint16_t remotePort;
    char *localAddr;
    char *remoteAddr;
} qelo_object_netconn_t;

typedef struct qelo_object_dnsquery_t {
    int32_t version;
    char *queryPath;
} qelo_object_dnsquery_t;

typedef struct qelo_object_memory_t {
    int32_t version;
    uint64_t start;
    uint64_t end;
    uint64_t flags;
    uint32_t type;
    uint32_t mode;
    qelo_object_file_t *file;
} qelo_object_memory_t;

typedef struct qelo_object_apicall_t {
    int32_t version;
    int32_t apiType;
    int32_t apiId;
    int32_t hookNum;
    char *apiName;
    char *args[QELO_OBJECT_APICALL_ARGS];
    char *rv;  // the return value
} qelo_object_apicall_t;

// One detection tag; tags form a chain through next, which the tag owns.
typedef struct qelo_object_tag {
    int32_t version;  // QELO_OBJECT_TAG_VERSION
    uint32_t evtID;
    char *evtName;
    char *provider;
    char *cves;
    char *mitreTactics;
    char *mitreTechniques;
    char *extraData;
    struct qelo_object_tag *next;
    char *behaviorType;
    uint32_t action;
    uint32_t rating;
} qelo_object_tag;

typedef qelo_object_tag qelo_object_tag_t;

// First part of every behaviour event record.
typedef struct qelo_object_common {
    int32_t version;
    uint32_t opType;
    uint64_t opTime;
    char uuid[48];  // the VM id
    void *payload;
    void (*payload_free)(void *payload);  // NULL: plain release
    uint32_t flags;
    qelo_ioplugin *ioplugin;  // released through its cf_Free, else plain release
    uint64_t reserved;
} qelo_object_common;

bool QELOObjectCommonInit(qelo_object_common *common, int32_t version);
// Releases payload and I/O plug-in and clears both.
void QELOObjectCommonUninit(qelo_object_common *common);

qelo_object_file_t *QELOObjectFileAlloc(void);
void QELOObjectFileFree(qelo_object_file_t *file);
void QELOObjectFileDump(const qelo_object_file_t *file);

qelo_object_process_t *QELOObjectProcessAlloc(void);
void QELOObjectProcessFree(qelo_object_process_t *process);
void QELOObjectProcessDump(const qelo_object_process_t *process);

qelo_object_netconn_t *QELOObjectNetConnAlloc(void);
void QELOObjectNetConnFree(qelo_object_netconn_t *conn);
void QELOObjectNetConnDump(const qelo_object_netconn_t *conn);

qelo_object_dnsquery_t *QELOObjectDNSQueryAlloc(void);
void QELOObjectDNSQueryFree(qelo_object_dnsquery_t *query);
void QELOObjectDNSQueryDump(const qelo_object_dnsquery_t *query);

qelo_object_memory_t *QELOObjectMemoryAlloc(void);
void QELOObjectMemoryFree(qelo_object_memory_t *memory);
void QELOObjectMemoryDump(const qelo_object_memory_t *memory);

qelo_object_apicall_t *QELOObjectAPICallAlloc(void);
void QELOObjectAPICallFree(qelo_object_apicall_t *call);
void QELOObjectAPICallDump(const qelo_object_apicall_t *call);

qelo_object_tag *QELOObjectTagAlloc(void);
// Frees the tag and the rest of its chain.
void QELOObjectTagFree(qelo_object_tag *tag);
void QELOObjectTagDump(const qelo_object_tag *tag);
// Deep copy of the tag and of the chain after it; NULL for NULL or when memory runs out.
qelo_object_tag *QELOObjectTagClone(const qelo_object_tag *tag);
// A chain of clones of the count tags (each cloned alone), in array order; NULL for count <= 0 or when
// memory runs out.
qelo_object_tag *QELOObjectTagArrayClone(qelo_object_tag *const *tags, int count);

#ifdef __cplusplus
}
#endif

#endif
