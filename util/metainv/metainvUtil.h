// The metadata query client (libqelo_utilMetaInv) and the records it shares with the metadata module
// (0x419000): the query and credential payloads, the caller's user data, the process records and the
// process-chain JSON. Payload layouts travel inside events between separately built libraries, so the
// fixed ones are pinned below.
#ifndef METAINV_UTIL_H
#define METAINV_UTIL_H

#include <stddef.h>
#include <stdint.h>

#include <list>
#include <map>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include "qelo_ioplugin.h"
#include "zqinv.h"

#define METAINV_API __attribute__((visibility("default")))

// Results of the client's calls.
enum {
    METAINV_UTIL_OK = 0,
    METAINV_UTIL_ABSENT = 1,       // nothing there (flag absent, empty answer)
    METAINV_UTIL_BUFFER_SMALL = 2,
    METAINV_UTIL_NO_MEMORY = 3,    // the event could not be allocated
    METAINV_UTIL_QUERY_FAILED = 4,
    METAINV_UTIL_CACHE_EXISTS = 5  // GetCacheExistence only
};

// Bit of the option word: the module's hash size limit does not apply to this query.
#define METAINV_OPTION_IGNORE_SIZE_LIMIT 0x1u

// What the callbacks of the module read the file through: the caller's I/O plug-in (NULL: the module opens
// the file itself) and a pointer to the caller's scan API context handle (a KxC; NULL: the file-type
// callback borrows a clone from the scan control module).
typedef struct MetaUtilUserData_t {
    qelo_ioplugin *ioPlugin;
    void **kxc;
} MetaUtilUserData_t;

// Payload of QELO_EVENT_METAINV_QUERY (40 zeroed bytes).
typedef struct MetaUtilQueryData_t {
    int32_t rc;  // out: the engine's status; 3 when a part is missing; 0 when the file was skipped
    metadata_input_s *input;
    metadata_output_s *output;
    MetaUtilUserData_t *userData;
    uint32_t *option;  // METAINV_OPTION_*; NULL counts as 0
} MetaUtilQueryData_t;

// The caller's description of one metadata query.
typedef struct MetaUtilQueryOption_t {
    uint32_t reserved;
    uint32_t queryFlags;    // ZQINV_QUERY_*
    uint32_t invOperation;  // passed to the engine unchanged
    uint32_t option;        // METAINV_OPTION_*
    const char *ownerId;    // the VM id
    const char *path;
    uint64_t size;
    uint64_t mtime;
    uint64_t device;
    uint64_t fileId;
} MetaUtilQueryOption_t;

// Payload of QELO_EVENT_METAINV_QUERY_CREDENTIAL: the caller fills the keys, the module the names. Either
// map may be NULL.
typedef struct MetaUtilQueryCredentialOption_t {
    std::map<int, std::string> *uidMap;
    std::map<int, std::string> *gidMap;
} MetaUtilQueryCredentialOption_t;

// Key of one process.
typedef struct process_info_descriptor_t {
    int32_t reserved;  // 0 when unset
    int32_t pid;       // -1 when unset
    uint64_t execId;
    uint64_t createTime;
} process_info_descriptor_t;

typedef struct image_metadata_t {
    std::string path;
    uint64_t mtime;
    uint64_t size;
} image_metadata_t;

// One process as a process-table server reports it.
typedef struct MetaUtilProcessData_t {
    int32_t pid;           // -1 when unset
    int32_t secondNumber;  // -1 when unset
    std::string processName;
    image_metadata_t image;
    std::string text;
    std::string cmdLine;
    uint64_t launchTime;  // ns
    uint64_t hashIdPart;  // its low 32 bits enter the process hash id
    uint64_t value;
    image_metadata_t executable;
    process_info_descriptor_t descriptor;
} MetaUtilProcessData_t;

typedef enum METAINV_PROC_QUERY {
    METAINV_PROC_QUERY_ACTIVE = 0,
    METAINV_PROC_QUERY_PAST = 1,
    METAINV_PROC_QUERY_PARENT = 2,
    METAINV_PROC_QUERY_PAST_TREE = 3,
    METAINV_PROC_QUERY_PARENT_TREE = 4,
    METAINV_PROC_QUERY_ACTIVE_PARENT = 5,
    METAINV_PROC_QUERY_ACTIVE_PARENT_TREE = 6,
    METAINV_PROC_QUERY_ACTIVE_PAST = 7,
    METAINV_PROC_QUERY_ACTIVE_PAST_TREE = 8,
    METAINV_PROC_QUERY_BY_ID = 9
} METAINV_PROC_QUERY;

// Payload of QELO_EVENT_METAINV_QUERY_PROCESS (24 zeroed bytes). A server fills the vector and leaves rc 0.
typedef struct MetaUtilProcQueryData_t {
    int32_t rc;
    int32_t kind;  // METAINV_PROC_QUERY
    process_info_descriptor_t *descriptor;
    std::vector<MetaUtilProcessData_t> *processes;
} MetaUtilProcQueryData_t;

static_assert(sizeof(MetaUtilUserData_t) == 16, "");
static_assert(sizeof(MetaUtilQueryData_t) == 40, "");
static_assert(offsetof(MetaUtilQueryData_t, input) == 8, "");
static_assert(offsetof(MetaUtilQueryData_t, output) == 16, "");
static_assert(offsetof(MetaUtilQueryData_t, userData) == 24, "");
static_assert(offsetof(MetaUtilQueryData_t, option) == 32, "");
static_assert(sizeof(MetaUtilQueryOption_t) == 64, "");
static_assert(offsetof(MetaUtilQueryOption_t, ownerId) == 16, "");
static_assert(offsetof(MetaUtilQueryOption_t, size) == 32, "");
static_assert(sizeof(MetaUtilQueryCredentialOption_t) == 16, "");
static_assert(sizeof(process_info_descriptor_t) == 24, "");
static_assert(sizeof(MetaUtilProcQueryData_t) == 24, "");
static_assert(offsetof(MetaUtilProcQueryData_t, descriptor) == 8, "");
static_assert(offsetof(MetaUtilProcQueryData_t, processes) == 16, "");

// One query and its answer. Cheap: callers make one per file on their stack; one thread at a time.
class METAINV_API MetaInvUtil {
public:
    MetaInvUtil();
    virtual ~MetaInvUtil();
    MetaInvUtil(const MetaInvUtil &) = delete;
    MetaInvUtil &operator=(const MetaInvUtil &) = delete;

    int SetQueryOption(const MetaUtilQueryOption_t &option);
    int SetPrivateUserData(const MetaUtilUserData_t &userData);
    int QueryMeta();
    int QueryCredential(MetaUtilQueryCredentialOption_t *option);
    int IsProcessInfoTableEnable(bool *enable);

    int GetProcessMeta(process_info_descriptor_t *descriptor, MetaUtilProcessData_t *data, int kind);
    int GetProcessTree(process_info_descriptor_t *descriptor, std::vector<MetaUtilProcessData_t> *tree, int kind);
    int GetActiveProcessMeta(int pid, MetaUtilProcessData_t *data);
    int GetPastMeta(process_info_descriptor_t *descriptor, MetaUtilProcessData_t *data);
    int GetParentMeta(process_info_descriptor_t *descriptor, MetaUtilProcessData_t *data);
    int GetPastTree(process_info_descriptor_t *descriptor, std::vector<MetaUtilProcessData_t> *tree);
    int GetParentTree(process_info_descriptor_t *descriptor, std::vector<MetaUtilProcessData_t> *tree);
    int GetActiveProcessParent(int pid, MetaUtilProcessData_t *data);
    int GetActiveProcessParentTree(int pid, std::vector<MetaUtilProcessData_t> *tree);
    int GetActiveProcessPast(int pid, MetaUtilProcessData_t *data);
    int GetActiveProcessPastTree(int pid, std::vector<MetaUtilProcessData_t> *tree);
    int GetProcess(int pid, uint64_t execId, uint64_t createTime, MetaUtilProcessData_t *data);

    int GetFileSize(uint64_t *size) const;
    int GetFileSHA1(unsigned char *buffer, size_t length) const;
    int GetFileSHA256(unsigned char *buffer, size_t length) const;
    int GetFileMD5(unsigned char *buffer, size_t length) const;
    int GetFilePathSHA1(unsigned char *buffer, size_t length) const;
    int GetFileSHA1String(char *text, size_t length) const;
    int GetFileSHA256String(char *text, size_t length) const;
    int GetFileMD5String(char *text, size_t length) const;
    int GetFilePathSHA1String(char *text, size_t length) const;
    int GetFileSignerList(std::list<std::string> *signers) const;
    int GetFileType(int *major, int *minor) const;
    int GetCacheExistence() const;

    const metadata_input_s &Query() const { return query_; }
    const metadata_output_s &Answer() const { return answer_; }

private:
    int GetDigest(uint32_t flag, const uint8_t *digest, size_t size, unsigned char *buffer, size_t length) const;
    int GetDigestString(uint32_t flag, const uint8_t *digest, size_t size, char *text, size_t length) const;

    metadata_input_s query_;
    metadata_output_s answer_;
    MetaUtilUserData_t userData_;
    uint32_t option_;
};

extern "C" {
// Scan configuration hash bits (bit 0 MD5, bit 1 SHA-1, bit 2 SHA-256) to query flags.
METAINV_API uint32_t AMHashFlagToMetaInvHashFlag(uint32_t amHashFlag);
}

METAINV_API void InitProcessInfoDescriptor(process_info_descriptor_t *descriptor);
METAINV_API void InitImageMetadata(image_metadata_t *image);
METAINV_API void InitMetaUtilProcessData(MetaUtilProcessData_t *data);

// One process as a JSON object (caller frees with cJSON_Delete), or NULL.
METAINV_API cJSON *ProcessDataToJSON(const MetaUtilProcessData_t &data, int level);
// A negative answer stops the chain.
typedef int (*MetaInvProcessChainCallback)(int level, const MetaUtilProcessData_t &data, void *context);
// {"process_chain_info":[process, parent, ...]} (caller frees with cJSON_Delete), or NULL for a pid below 1.
METAINV_API cJSON *GetProcessChain(int pid, uint64_t execId, uint64_t createTime, MetaInvProcessChainCallback callback,
                                   void *context);

#endif
