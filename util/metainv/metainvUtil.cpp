/*
 * Wraps queries to the metadata module in synchronous bus events sent from the main module.
 * MetaInvUtil holds a query block and an answer block. SetQueryOption and SetPrivateUserData fill
 * the inputs, QueryMeta sends pointers to those members so the module can write answer_, and the
 * getters then read answer_ only where its resultFlags bit is set. Process queries send a
 * descriptor and a pointer to a vector, which the module fills. ProcessDataToJSON and
 * GetProcessChain turn a process and its parents into a JSON chain; each node gets its
 * executable's digests through a fresh MetaInvUtil query.
 */
#include "metainvUtil.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "qelo_common.h"
#include "qelo_log.h"
#include "qelo_util.h"

namespace {

// An event for the metadata module from the main module, or NULL (logged).
qelo_event *NewEvent(uint32_t eventId, size_t payloadSize)
{
    qelo_event *e = qelo_event_alloc(payloadSize);
    if (!e) {
        QELO_LOG(QELO_LOG_ERR, "MetaInvUtilUnable to allocate memory for qelo event");
        return NULL;
    }
    e->destination = QELO_EVENT_METAINV;
    e->source = QELO_EVENT_MAIN;
    e->event_id = eventId;
    return e;
}

// Sends a process query with the given descriptor and vector: 0, 3 or 4 (the vector holds the answer).
int SendProcessQuery(process_info_descriptor_t *descriptor, std::vector<MetaUtilProcessData_t> *out, int kind)
{
    // The payload holds only pointers to the caller's descriptor and vector. The module fills the
    // vector during the blocking send, so both must live until it returns.
    qelo_event *e = NewEvent(QELO_EVENT_METAINV_QUERY_PROCESS, sizeof(MetaUtilProcQueryData_t));
    if (!e)
        return METAINV_UTIL_NO_MEMORY;
    MetaUtilProcQueryData_t *q = static_cast<MetaUtilProcQueryData_t *>(e->payload);
    q->kind = kind;
    q->descriptor = descriptor;
    q->processes = out;
    int rc = send_qelo_event_sync(e);
    // q lives in the event's payload, so the module's code is copied before the event is released.
    int queryRc = q->rc;
    qelo_event_release(e);
    // Both the bus result and the module's query code must be 0 for success.
    if (rc != 0 || queryRc != 0) {
        QELO_LOG(QELO_LOG_ERR, "MetaInvUtil%s: send_qelo_event_sync() failed, rc=%d, query_rc=%d, ZQINV_STATUS_OK=%d",
                 "GetProcess", rc, queryRc, 0);
        return METAINV_UTIL_QUERY_FAILED;
    }
    return METAINV_UTIL_OK;
}

// Starts from the defaults in InitProcessInfoDescriptor (execId and createTime zero), then sets
// only the pid.
process_info_descriptor_t PidDescriptor(int pid)
{
    process_info_descriptor_t d;
    InitProcessInfoDescriptor(&d);
    d.pid = pid;
    return d;
}

}  // namespace

// Both blocks start zeroed: no result flags and a null signer array. Only the version and fixed
// struct sizes are set.
MetaInvUtil::MetaInvUtil() : userData_{NULL, NULL}, option_(0)
{
    memset(&query_, 0, sizeof(query_));
    memset(&answer_, 0, sizeof(answer_));
    query_.version = 1;
    query_.structSize = 72;
    answer_.version = 1;
    answer_.structSize = 160;
}

MetaInvUtil::~MetaInvUtil()
{
    // On an object that was never queried, signers is still null from the memset, and delete[] of
    // null does nothing.
    delete[] answer_.signers;
}

int MetaInvUtil::SetQueryOption(const MetaUtilQueryOption_t &option)
{
    query_.ownerId = option.ownerId;
    // Only the pointer is stored, so the caller's path text must outlive the next QueryMeta.
    query_.filepath = option.path;
    query_.fileSize = option.size;
    query_.modificationTime = option.mtime;
    query_.deviceID = option.device;
    query_.fileID = option.fileId;
    query_.queryFlags = option.queryFlags;
    query_.invOperation = option.invOperation;
    // The key fields are always path, size and mtime, whatever the caller passed.
    query_.fileOperation = ZQINV_KEY_PATH | ZQINV_KEY_SIZE | ZQINV_KEY_MTIME;
    option_ = option.option;
    return METAINV_UTIL_OK;
}

int MetaInvUtil::SetPrivateUserData(const MetaUtilUserData_t &userData)
{
    userData_ = userData;
    return METAINV_UTIL_OK;
}

// The event carries pointers to this object's members, so the module writes straight into answer_.
// The getters below read it afterwards.
int MetaInvUtil::QueryMeta()
{
    qelo_event *e = NewEvent(QELO_EVENT_METAINV_QUERY, sizeof(MetaUtilQueryData_t));
    if (!e)
        return METAINV_UTIL_NO_MEMORY;
    MetaUtilQueryData_t *q = static_cast<MetaUtilQueryData_t *>(e->payload);
    q->rc = 0;
    q->input = &query_;
    q->output = &answer_;
    q->userData = &userData_;
    q->option = &option_;
    int rc = send_qelo_event_sync(e);
    int queryRc = q->rc;
    qelo_event_release(e);
    if (rc != 0 || queryRc != 0) {
        QELO_LOG(QELO_LOG_ERR, "MetaInvUtil%s: send_qelo_event_sync() failed, rc=%d, query_rc=%d, ZQINV_STATUS_OK=%d",
                 "QueryMeta", rc, queryRc, 0);
        return METAINV_UTIL_QUERY_FAILED;
    }
    return METAINV_UTIL_OK;
}

int MetaInvUtil::QueryCredential(MetaUtilQueryCredentialOption_t *option)
{
    qelo_event *e = NewEvent(QELO_EVENT_METAINV_QUERY_CREDENTIAL, 0);
    if (!e)
        return METAINV_UTIL_NO_MEMORY;
    // The caller's struct becomes the payload in place of an allocated one, so the module's answer
    // lands in it directly.
    e->payload = option;
    e->payload_size = sizeof(*option);
    int rc = send_qelo_event_sync(e);
    // Cleared before release, so releasing the event cannot free the caller's struct.
    e->payload = NULL;  // the caller's
    qelo_event_release(e);
    // Only the bus result is checked here; no module code is read back.
    if (rc != 0) {
        QELO_LOG(QELO_LOG_ERR, "MetaInvUtil%s: send_qelo_event_sync() failed, rc=%d", "QueryCredential", rc);
        return METAINV_UTIL_QUERY_FAILED;
    }
    return METAINV_UTIL_OK;
}

int MetaInvUtil::IsProcessInfoTableEnable(bool *enable)
{
    // Defaults to true, so a failed allocation or a missing result leaves *enable true.
    if (enable)
        *enable = true;
    qelo_event *e = NewEvent(QELO_EVENT_METAINV_QUERY_PROCESS_TABLE_ENABLE, 0);
    if (!e)
        return METAINV_UTIL_NO_MEMORY;
    // The send's return value is ignored. The outcome depends only on whether a result of at least
    // four bytes came back.
    send_qelo_event_sync(e);
    int result = METAINV_UTIL_QUERY_FAILED;
    if (e->result && e->result_size >= sizeof(int32_t)) {
        int32_t first;
        memcpy(&first, e->result, sizeof(first));
        // Only a first int32 equal to 1 means enabled; 0 or 2 give false.
        if (enable)
            *enable = first == 1;
        result = METAINV_UTIL_OK;
    }
    qelo_event_release(e);
    return result;
}

int MetaInvUtil::GetProcessMeta(process_info_descriptor_t *descriptor, MetaUtilProcessData_t *data, int kind)
{
    // Only the first entry found is returned. An empty answer gives ABSENT, and data may be null
    // when only existence matters.
    std::vector<MetaUtilProcessData_t> found;
    int rc = SendProcessQuery(descriptor, &found, kind);
    if (rc != METAINV_UTIL_OK)
        return rc;
    if (found.empty())
        return METAINV_UTIL_ABSENT;
    if (data)
        *data = found.front();
    return METAINV_UTIL_OK;
}

int MetaInvUtil::GetProcessTree(process_info_descriptor_t *descriptor, std::vector<MetaUtilProcessData_t> *tree,
                                int kind)
{
    // With no vector, the query is never sent.
    if (!tree)
        return METAINV_UTIL_ABSENT;
    // Cleared first, so the vector holds only this query's entries.
    tree->clear();
    int rc = SendProcessQuery(descriptor, tree, kind);
    if (rc != METAINV_UTIL_OK)
        return rc;
    return tree->empty() ? METAINV_UTIL_ABSENT : METAINV_UTIL_OK;
}

// The pid-only wrappers below build a descriptor with zero execId and createTime. GetProcess alone
// sets all three ids.
int MetaInvUtil::GetActiveProcessMeta(int pid, MetaUtilProcessData_t *data)
{
    process_info_descriptor_t d = PidDescriptor(pid);
    return GetProcessMeta(&d, data, METAINV_PROC_QUERY_ACTIVE);
}

int MetaInvUtil::GetPastMeta(process_info_descriptor_t *descriptor, MetaUtilProcessData_t *data)
{
    return GetProcessMeta(descriptor, data, METAINV_PROC_QUERY_PAST);
}

int MetaInvUtil::GetParentMeta(process_info_descriptor_t *descriptor, MetaUtilProcessData_t *data)
{
    return GetProcessMeta(descriptor, data, METAINV_PROC_QUERY_PARENT);
}

int MetaInvUtil::GetPastTree(process_info_descriptor_t *descriptor, std::vector<MetaUtilProcessData_t> *tree)
{
    return GetProcessTree(descriptor, tree, METAINV_PROC_QUERY_PAST_TREE);
}

int MetaInvUtil::GetParentTree(process_info_descriptor_t *descriptor, std::vector<MetaUtilProcessData_t> *tree)
{
    return GetProcessTree(descriptor, tree, METAINV_PROC_QUERY_PARENT_TREE);
}

int MetaInvUtil::GetActiveProcessParent(int pid, MetaUtilProcessData_t *data)
{
    process_info_descriptor_t d = PidDescriptor(pid);
    return GetProcessMeta(&d, data, METAINV_PROC_QUERY_ACTIVE_PARENT);
}

int MetaInvUtil::GetActiveProcessParentTree(int pid, std::vector<MetaUtilProcessData_t> *tree)
{
    process_info_descriptor_t d = PidDescriptor(pid);
    return GetProcessTree(&d, tree, METAINV_PROC_QUERY_ACTIVE_PARENT_TREE);
}

int MetaInvUtil::GetActiveProcessPast(int pid, MetaUtilProcessData_t *data)
{
    process_info_descriptor_t d = PidDescriptor(pid);
    return GetProcessMeta(&d, data, METAINV_PROC_QUERY_ACTIVE_PAST);
}

int MetaInvUtil::GetActiveProcessPastTree(int pid, std::vector<MetaUtilProcessData_t> *tree)
{
    process_info_descriptor_t d = PidDescriptor(pid);
    return GetProcessTree(&d, tree, METAINV_PROC_QUERY_ACTIVE_PAST_TREE);
}

int MetaInvUtil::GetProcess(int pid, uint64_t execId, uint64_t createTime, MetaUtilProcessData_t *data)
{
    process_info_descriptor_t d = PidDescriptor(pid);
    d.execId = execId;
    d.createTime = createTime;
    return GetProcessMeta(&d, data, METAINV_PROC_QUERY_BY_ID);
}

int MetaInvUtil::GetFileSize(uint64_t *size) const
{
    // Each getter returns ABSENT when its flag is missing from the last answer, even if a buffer
    // was given.
    if (!(answer_.resultFlags & ZQINV_QUERY_FILE_SIZE))
        return METAINV_UTIL_ABSENT;
    if (size)
        *size = answer_.fileSize;
    return METAINV_UTIL_OK;
}

int MetaInvUtil::GetDigest(uint32_t flag, const uint8_t *digest, size_t size, unsigned char *buffer,
                           size_t length) const
{
    if (!(answer_.resultFlags & flag))
        return METAINV_UTIL_ABSENT;
    // The flag is checked before the buffer, so a missing digest reports ABSENT rather than
    // BUFFER_SMALL.
    if (!buffer || length < size)
        return METAINV_UTIL_BUFFER_SMALL;
    memcpy(buffer, digest, size);
    return METAINV_UTIL_OK;
}

int MetaInvUtil::GetDigestString(uint32_t flag, const uint8_t *digest, size_t size, char *text, size_t length) const
{
    if (!(answer_.resultFlags & flag))
        return METAINV_UTIL_ABSENT;
    // Needs two characters per byte plus a terminator. For example, a 20-byte digest needs length
    // 41.
    if (!text || length < 2 * size + 1)
        return METAINV_UTIL_BUFFER_SMALL;
    for (size_t i = 0; i < size; ++i)
        snprintf(text + 2 * i, 3, "%02X", digest[i]);
    text[2 * size] = '\0';
    return METAINV_UTIL_OK;
}

int MetaInvUtil::GetFileSHA1(unsigned char *buffer, size_t length) const
{
    return GetDigest(ZQINV_QUERY_SHA1, answer_.sha1, ZQINV_SHA1_SIZE, buffer, length);
}

int MetaInvUtil::GetFileSHA256(unsigned char *buffer, size_t length) const
{
    return GetDigest(ZQINV_QUERY_SHA256, answer_.sha256, ZQINV_SHA256_SIZE, buffer, length);
}

int MetaInvUtil::GetFileMD5(unsigned char *buffer, size_t length) const
{
    // In FIPS mode this returns OK even when the MD5 flag is absent, and clears the whole length.
    if (qelo_fips_mode_on) {
        // No MD5 in FIPS mode: the caller gets zeros, never a digest.
        if (buffer)
            memset(buffer, 0, length);
        return METAINV_UTIL_OK;
    }
    return GetDigest(ZQINV_QUERY_MD5, answer_.md5, ZQINV_MD5_SIZE, buffer, length);
}

int MetaInvUtil::GetFilePathSHA1(unsigned char *buffer, size_t length) const
{
    return GetDigest(ZQINV_QUERY_PATH_SHA1, answer_.pathSha1, ZQINV_SHA1_SIZE, buffer, length);
}

int MetaInvUtil::GetFileSHA1String(char *text, size_t length) const
{
    return GetDigestString(ZQINV_QUERY_SHA1, answer_.sha1, ZQINV_SHA1_SIZE, text, length);
}

int MetaInvUtil::GetFileSHA256String(char *text, size_t length) const
{
    return GetDigestString(ZQINV_QUERY_SHA256, answer_.sha256, ZQINV_SHA256_SIZE, text, length);
}

int MetaInvUtil::GetFileMD5String(char *text, size_t length) const
{
    if (qelo_fips_mode_on) {
        // An empty string takes the place of the MD5 text.
        if (text && length > 0)
            text[0] = '\0';
        return METAINV_UTIL_OK;
    }
    return GetDigestString(ZQINV_QUERY_MD5, answer_.md5, ZQINV_MD5_SIZE, text, length);
}

int MetaInvUtil::GetFilePathSHA1String(char *text, size_t length) const
{
    return GetDigestString(ZQINV_QUERY_PATH_SHA1, answer_.pathSha1, ZQINV_SHA1_SIZE, text, length);
}

int MetaInvUtil::GetFileSignerList(std::list<std::string> *signers) const
{
    if (!(answer_.resultFlags & ZQINV_QUERY_SIGNER_LIST))
        return METAINV_UTIL_ABSENT;
    // Appends to the list without clearing it. strnlen bounds each name, so a name filling its
    // whole slot is cut there. A set flag with a null array returns OK and adds nothing.
    if (signers && answer_.signers) {
        for (uint32_t i = 0; i < answer_.signerCount; ++i)
            signers->push_back(std::string(answer_.signers[i], strnlen(answer_.signers[i], ZQINV_SIGNER_NAME_SIZE)));
    }
    return METAINV_UTIL_OK;
}

int MetaInvUtil::GetFileType(int *major, int *minor) const
{
    if (!(answer_.resultFlags & ZQINV_QUERY_FILE_TYPE))
        return METAINV_UTIL_ABSENT;
    if (major)
        *major = answer_.fileTypeMajor;
    if (minor)
        *minor = answer_.fileTypeMinor;
    return METAINV_UTIL_OK;
}

int MetaInvUtil::GetCacheExistence() const
{
    // Only the value 1 counts as present; every other value reads as ABSENT.
    return answer_.cacheExistence == 1 ? METAINV_UTIL_CACHE_EXISTS : METAINV_UTIL_ABSENT;
}

extern "C" uint32_t AMHashFlagToMetaInvHashFlag(uint32_t amHashFlag)
{
    // Bit 0x1 maps to MD5, 0x2 to SHA1 plus path SHA1, and 0x4 to SHA256; other bits are ignored.
    // For example, 0x3 gives MD5|SHA1|PATH_SHA1.
    uint32_t flags = 0;
    if (amHashFlag & 0x1u)
        flags |= ZQINV_QUERY_MD5;
    if (amHashFlag & 0x2u)
        flags |= ZQINV_QUERY_SHA1 | ZQINV_QUERY_PATH_SHA1;
    if (amHashFlag & 0x4u)
        flags |= ZQINV_QUERY_SHA256;
    return flags;
}

void InitProcessInfoDescriptor(process_info_descriptor_t *descriptor)
{
    if (!descriptor)
        return;
    descriptor->reserved = 0;
    // A pid of -1 marks a descriptor with no process yet.
    descriptor->pid = -1;
    descriptor->execId = 0;
    descriptor->createTime = 0;
}

void InitImageMetadata(image_metadata_t *image)
{
    if (!image)
        return;
    image->path.clear();
    image->mtime = 0;
    image->size = 0;
}

void InitMetaUtilProcessData(MetaUtilProcessData_t *data)
{
    if (!data)
        return;
    // Resets every field, including both nested image records and the descriptor, so a struct can
    // be reused between queries.
    data->pid = -1;
    data->secondNumber = -1;
    data->processName.clear();
    InitImageMetadata(&data->image);
    data->text.clear();
    data->cmdLine.clear();
    data->launchTime = 0;
    data->hashIdPart = 0;
    data->value = 0;
    InitImageMetadata(&data->executable);
    InitProcessInfoDescriptor(&data->descriptor);
}

namespace {

// The executable's three digests into the object, empty texts where a digest is missing.
void AddExecutableHashes(cJSON *obj, const MetaUtilProcessData_t &data)
{
    // A new object for each node, so every call sends its own query and reads its own answer.
    MetaInvUtil util;
    MetaUtilQueryOption_t opt;
    memset(&opt, 0, sizeof(opt));
    // MD5 is requested only outside FIPS mode. The success path below then adds no md5 key at all
    // in FIPS mode.
    opt.queryFlags = ZQINV_QUERY_SHA1 | ZQINV_QUERY_SHA256 | (qelo_fips_mode_on ? 0 : ZQINV_QUERY_MD5);
    opt.invOperation = 3;
    // Executables are hashed whatever the module's size limit.
    opt.option = METAINV_OPTION_IGNORE_SIZE_LIMIT;
    // The path pointer stays valid through QueryMeta because data is held by the caller.
    opt.path = data.executable.path.c_str();
    opt.size = data.executable.size;
    opt.mtime = data.executable.mtime;
    util.SetQueryOption(opt);
    MetaUtilUserData_t ud = {NULL, NULL};
    util.SetPrivateUserData(ud);
    if (util.QueryMeta() != METAINV_UTIL_OK) {
        QELO_LOG(QELO_LOG_ERR, "[SuspEvt] QueryMeta() failed");
        cJSON_AddStringToObject(obj, "process_file_hash_md5", "");
        cJSON_AddStringToObject(obj, "process_file_hash_sha1", "");
        cJSON_AddStringToObject(obj, "process_file_hash_sha256", "");
        return;
    }
    // Sized for the longest text, SHA-256, and reused for the other two digests.
    char text[2 * ZQINV_SHA256_SIZE + 1];
    if (!qelo_fips_mode_on) {
        if (util.GetFileMD5String(text, sizeof(text)) != METAINV_UTIL_OK) {
            QELO_LOG(QELO_LOG_ERR, "[SuspEvt] GetFileMD5String() failed");
            text[0] = '\0';
        }
        cJSON_AddStringToObject(obj, "process_file_hash_md5", text);
    }
    if (util.GetFileSHA1String(text, sizeof(text)) != METAINV_UTIL_OK) {
        QELO_LOG(QELO_LOG_ERR, "[SuspEvt] GetFileSHA1String() failed");
        text[0] = '\0';
    }
    cJSON_AddStringToObject(obj, "process_file_hash_sha1", text);
    if (util.GetFileSHA256String(text, sizeof(text)) != METAINV_UTIL_OK) {
        QELO_LOG(QELO_LOG_ERR, "[SuspEvt] GetFileSHA256String() failed");
        text[0] = '\0';
    }
    cJSON_AddStringToObject(obj, "process_file_hash_sha256", text);
}

}  // namespace

cJSON *ProcessDataToJSON(const MetaUtilProcessData_t &data, int level)
{
    cJSON *obj = cJSON_CreateObject();
    if (!obj) {
        QELO_LOG(QELO_LOG_ERR, "[SuspEvt] Failed to create JSON object");
        return NULL;
    }
    // Level 0 and pid 0 leave their keys out. GetProcessChain always passes a level of 1 or more.
    if (level != 0)
        cJSON_AddNumberToObject(obj, "level", level);
    cJSON_AddStringToObject(obj, "process_file_path", data.executable.path.c_str());
    cJSON_AddStringToObject(obj, "process_name", data.processName.c_str());
    cJSON_AddStringToObject(obj, "process_cmd", data.cmdLine.c_str());
    if (data.pid != 0)
        cJSON_AddNumberToObject(obj, "process_pid", data.pid);
    uint64_t launchMs = QELOTimeNsToMs(data.launchTime);
    if (launchMs != 0)
        cJSON_AddNumberToObject(obj, "process_launch_time", (double)launchMs);
    // 21 bytes hold any signed 64-bit value in decimal: 20 characters for the smallest value, plus
    // the terminator.
    char id[21];
    // The id mixes the pid, the executable path, the launch time in milliseconds and the low 32
    // bits of hashIdPart.
    snprintf(id, sizeof(id), "%ld",
             (long)QELOCalcFNVProcessHashId((uint32_t)data.pid, data.executable.path.c_str(), launchMs,
                                            (uint32_t)(data.hashIdPart & 0xffffffffu)));
    cJSON_AddStringToObject(obj, "process_hash_id", id);
    struct stat st;
    // The size comes from stat on the file as it is now, not from data.executable.size. A failure
    // is only logged, and a zero size is left out.
    if (stat(data.executable.path.c_str(), &st) != 0)
        QELO_LOG(QELO_LOG_ERR, "[SuspEvt] Failed to get file size for process file %s", data.executable.path.c_str());
    else if (st.st_size != 0)
        cJSON_AddNumberToObject(obj, "process_file_size", (double)st.st_size);
    AddExecutableHashes(obj, data);
    // The remaining keys always get constant values: zeros, empty texts and empty arrays.
    cJSON_AddNumberToObject(obj, "process_true_type", 0);
    cJSON_AddNumberToObject(obj, "process_sub_true_type", 0);
    cJSON_AddNumberToObject(obj, "integrity_level", 0);
    cJSON_AddStringToObject(obj, "process_user", "");
    cJSON_AddStringToObject(obj, "process_user_domain", "");
    cJSON_AddItemToObject(obj, "process_signer", cJSON_CreateArray());
    cJSON_AddItemToObject(obj, "process_signer_valid", cJSON_CreateArray());
    return obj;
}

cJSON *GetProcessChain(int pid, uint64_t execId, uint64_t createTime, MetaInvProcessChainCallback callback,
                       void *context)
{
    // pid 0 and negative ids are rejected before anything is allocated.
    if (pid < 1) {
        QELO_LOG(QELO_LOG_ERR, "[SuspEvt] Invalid process ID");
        return NULL;
    }
    cJSON *root = cJSON_CreateObject();
    if (!root) {
        QELO_LOG(QELO_LOG_ERR, "[SuspEvt] Failed to create root object");
        return NULL;
    }
    cJSON *chain = cJSON_CreateArray();
    if (!chain) {
        QELO_LOG(QELO_LOG_ERR, "[SuspEvt] Failed to create process chain array");
        cJSON_Delete(root);
        return NULL;
    }
    MetaInvUtil util;
    MetaUtilProcessData_t process;
    InitMetaUtilProcessData(&process);
    // Tries the live process first, then falls back to a lookup by pid, execId and createTime. If
    // both fail, root is still returned, with an empty chain.
    if (util.GetActiveProcessMeta(pid, &process) != METAINV_UTIL_OK &&
        util.GetProcess(pid, execId, createTime, &process) != METAINV_UTIL_OK) {
        QELO_LOG(QELO_LOG_ERR, "[SuspEvt] Failed to get active process meta for process %d", pid);
        QELO_LOG(QELO_LOG_DEBUG, "[SuspEvt] pid=%d, exec_id=%llu, createTime=%llu", pid, (unsigned long long)execId,
                 (unsigned long long)createTime);
    } else {
        // do/while(false) lets every break end the chain-building while keeping the nodes already
        // added.
        do {
            cJSON *node = ProcessDataToJSON(process, 1);
            if (!node) {
                QELO_LOG(QELO_LOG_ERR, "[SuspEvt] Failed to create process data node");
                break;
            }
            cJSON_AddItemToArray(chain, node);
            // A negative callback result stops the walk; the node it was shown is already in the
            // chain.
            if (callback && callback(1, process, context) < 0) {
                QELO_LOG(QELO_LOG_DEBUG, "[SuspEvt] Callback function break");
                break;
            }
            std::vector<MetaUtilProcessData_t> parents;
            // Parents are found from the descriptor the module returned, not from the ids the
            // caller passed.
            if (util.GetParentTree(&process.descriptor, &parents) != METAINV_UTIL_OK) {
                QELO_LOG(QELO_LOG_ERR, "[SuspEvt] Failed to get parent tree for process %d", pid);
                break;
            }
            // The process is level 1 and each parent one more. For example, two parents give
            // levels 1, 2 and 3.
            int level = 2;
            for (const MetaUtilProcessData_t &parent : parents) {
                cJSON *pnode = ProcessDataToJSON(parent, level);
                if (!pnode) {
                    QELO_LOG(QELO_LOG_ERR, "[SuspEvt] Failed to create process data node");
                    // This break leaves only the for loop; the do loop ends right after in any
                    // case.
                    break;
                }
                cJSON_AddItemToArray(chain, pnode);
                if (callback && callback(level, parent, context) < 0) {
                    QELO_LOG(QELO_LOG_DEBUG, "[SuspEvt] Callback function break");
                    break;
                }
                ++level;
            }
        } while (false);
    }
    // The chain is attached even when empty. The caller owns root and what it holds.
    cJSON_AddItemToObject(root, "process_chain_info", chain);
    // The text exists only for the debug log and is freed at once.
    char *text = cJSON_PrintUnformatted(root);
    if (text) {
        QELO_LOG(QELO_LOG_DEBUG, "Generated JSON string: %s", text);
        cJSON_free(text);
    }
    return root;
}
