/*
 * Computes a scanned file's MD5, SHA-1 and SHA-256 texts into the scan result through the metadata
 * utility; for SHA-1 it also stores binary digests of the file and of its path. It also turns an
 * AM config's hash flags into a SctrlHashConfig. The calculation reads its size limit, and for
 * SctrlCalculateFileHashes its wanted types, from result->hash_config, whose fields are the ones
 * SctrlHashSetConfig sets. hash_types_calculated carries state between calls: a type already
 * marked there is skipped, and a type is marked only after every getter for it has succeeded.
 * After any failure, the buffers of unmarked types are freed, so a non-NULL buffer always holds a
 * finished hash.
 */
#include "scanctrl_hash_values.h"

#include <stdlib.h>

#include "metainvUtil.h"
#include "qelo_common.h"
#include "qelo_log.h"

namespace {

constexpr uint32_t kAllTypes = SCTRL_HASH_TYPE_MD5 | SCTRL_HASH_TYPE_SHA1 | SCTRL_HASH_TYPE_SHA256;
// Each text size is the hex digits plus the terminating NUL: 32+1, 40+1 and 64+1.
constexpr size_t kMd5Text = 33;
constexpr size_t kSha1Text = 41;
constexpr size_t kSha256Text = 65;

template <typename T> void Release(T *&p)
{
    free(p);
    p = NULL;
}

// A buffer exists only for a complete hash: whatever a failed step left of an uncalculated type goes, so
// no half-filled (zeroed) digest can pass for a real one.
void ReleaseIncomplete(qelo_scan_result *r)
{
    uint32_t done = r->hash_types_calculated;
    if (!(done & SCTRL_HASH_TYPE_MD5))
        Release(r->file_md5);
    if (!(done & SCTRL_HASH_TYPE_SHA1)) {
        Release(r->file_sha1);
        // The SHA-1 step fills four buffers, so all four are freed together when SHA-1 is not
        // complete.
        Release(r->file_hash_text_4);
        Release(r->file_digest_1);
        Release(r->file_digest_2);
    }
    if (!(done & SCTRL_HASH_TYPE_SHA256))
        Release(r->file_sha256);
}

// Allocates *p zero-filled when it is missing; false (logged) when memory runs out.
template <typename T> bool Ensure(T *&p, size_t size, const char *what, const qelo_scan_result *r)
{
    // An existing buffer is kept and later overwritten by its getter.
    if (p)
        return true;
    p = static_cast<T *>(calloc(1, size));
    if (p)
        return true;
    QELO_LOG(QELO_LOG_ERR, "[SCAN/%X] Allocate %s failed: file=%s", r->scan_id, what, r->target ? r->target : "");
    return false;
}

int Calculate(qelo_ioplugin *plugin, qelo_scan_result *r, uint32_t wanted)
{
    const char *file = r->target ? r->target : "";
    // The limit applies to the whole call, so a file over it gets no hash of any type. Because
    // this is an error return, the buffers of unmarked types are also freed.
    if (r->file_size > r->hash_config.maxHashFileSizeBytes) {
        QELO_LOG(QELO_LOG_INFO,
                 "[SCAN/%X] Skip calculating hashes: file size (%llu) > maxHashFileSizeBytes(%u), file=%s",
                 r->scan_id, (unsigned long long)r->file_size, r->hash_config.maxHashFileSizeBytes, file);
        return SCTRL_HASH_FILE_TOO_LARGE;
    }
    // For example, wanted MD5|SHA256 with MD5 already calculated leaves only SHA256 to do. Bits
    // outside the three known types are dropped.
    uint32_t todo = wanted & ~r->hash_types_calculated & kAllTypes;
    QELO_LOG(QELO_LOG_DEBUG, "[SCAN/%X] Hash type caled=0x%08X, wanted=0x%08X, toBeCaled=0x%08X", r->scan_id,
             r->hash_types_calculated, wanted, todo);

    // All buffers are allocated before the query, so running out of memory costs no file read.
    if (todo & SCTRL_HASH_TYPE_MD5) {
        if (!Ensure(r->file_md5, kMd5Text, "MD5 hash string", r))
            return SCTRL_HASH_NO_MEMORY;
    }
    if (todo & SCTRL_HASH_TYPE_SHA1) {
        if (!Ensure(r->file_sha1, kSha1Text, "file SHA1 hash string", r) ||
            !Ensure(r->file_hash_text_4, kSha1Text, "file path SHA1 hash string", r) ||
            !Ensure(r->file_digest_1, QELO_SCAN_DIGEST_SIZE, "file SHA1 hash binary", r) ||
            !Ensure(r->file_digest_2, QELO_SCAN_DIGEST_SIZE, "file path SHA1 hash binary", r))
            return SCTRL_HASH_NO_MEMORY;
    }
    if (todo & SCTRL_HASH_TYPE_SHA256) {
        if (!Ensure(r->file_sha256, kSha256Text, "SHA256 hash string", r))
            return SCTRL_HASH_NO_MEMORY;
    }

    MetaInvUtil meta;
    MetaUtilQueryOption_t option = {};
    option.queryFlags = AMHashFlagToMetaInvHashFlag(todo);
    option.invOperation = 3;
    // This step applies its own limit (64..512 MB) first; the module's own limit would otherwise fail files
    // this one allows.
    option.option = METAINV_OPTION_IGNORE_SIZE_LIMIT;
    option.ownerId = r->vm_id;
    option.path = r->target;
    option.size = r->file_size;
    option.mtime = (uint64_t)r->detection_context_2;
    meta.SetQueryOption(option);
    MetaUtilUserData_t user = {plugin, NULL};
    meta.SetPrivateUserData(user);
    int rc = meta.QueryMeta();
    if (rc != METAINV_UTIL_OK) {
        QELO_LOG(QELO_LOG_ERR, "[SCAN/%X] QueryMeta() failed: mataInvUtilRc=%d", r->scan_id, rc);
        return SCTRL_HASH_QUERY_FAILED;
    }

    if (todo & SCTRL_HASH_TYPE_MD5) {
        rc = meta.GetFileMD5String(r->file_md5, kMd5Text);
        if (rc != METAINV_UTIL_OK) {
            QELO_LOG(QELO_LOG_ERR, "[SCAN/%X] GetFileMD5String() failed: mataInvUtilRc=%d", r->scan_id, rc);
            return SCTRL_HASH_GETTER_FAILED;
        }
        // A type is marked only after its getter succeeds. If a later type fails, this one is
        // kept, because cleanup frees only unmarked types.
        r->hash_types_calculated |= SCTRL_HASH_TYPE_MD5;
    }
    if (todo & SCTRL_HASH_TYPE_SHA1) {
        // step names the last getter tried, so the log shows which of the four failed. SHA-1 is
        // marked only when all four succeed.
        const char *step = "GetFileSHA1";
        rc = meta.GetFileSHA1(r->file_digest_1, QELO_SCAN_DIGEST_SIZE);
        if (rc == METAINV_UTIL_OK) {
            step = "GetFilePathSHA1";
            rc = meta.GetFilePathSHA1(r->file_digest_2, QELO_SCAN_DIGEST_SIZE);
        }
        if (rc == METAINV_UTIL_OK) {
            step = "GetFileSHA1String";
            rc = meta.GetFileSHA1String(r->file_sha1, kSha1Text);
        }
        if (rc == METAINV_UTIL_OK) {
            step = "GetFilePathSHA1String";
            rc = meta.GetFilePathSHA1String(r->file_hash_text_4, kSha1Text);
        }
        if (rc != METAINV_UTIL_OK) {
            QELO_LOG(QELO_LOG_ERR, "[SCAN/%X] %s() failed: mataInvUtilRc=%d", r->scan_id, step, rc);
            return SCTRL_HASH_GETTER_FAILED;
        }
        r->hash_types_calculated |= SCTRL_HASH_TYPE_SHA1;
    }
    if (todo & SCTRL_HASH_TYPE_SHA256) {
        rc = meta.GetFileSHA256String(r->file_sha256, kSha256Text);
        if (rc != METAINV_UTIL_OK) {
            QELO_LOG(QELO_LOG_ERR, "[SCAN/%X] GetFileSHA256String() failed: mataInvUtilRc=%d", r->scan_id, rc);
            return SCTRL_HASH_GETTER_FAILED;
        }
        r->hash_types_calculated |= SCTRL_HASH_TYPE_SHA256;
    }
    return SCTRL_HASH_OK;
}

}  // namespace

// Shared by both entry points: checks its arguments and keeps the rule that a buffer means a complete hash.
static int _SctrlCalculateFileHashes(qelo_ioplugin *plugin, qelo_scan_result *result, uint32_t wanted)
{
    // A NULL result is logged with scan id 0.
    if (!plugin || !result) {
        QELO_LOG(QELO_LOG_ERR, "[SCAN/%X] Invalid parameter for hash calculation", result ? result->scan_id : 0u);
        return SCTRL_HASH_INVALID_PARAM;
    }
    int rc = Calculate(plugin, result, wanted);
    if (rc != SCTRL_HASH_OK)
        ReleaseIncomplete(result);
    return rc;
}

extern "C" {

void SctrlHashSetConfig(const qelo_am_config *config, SctrlHashConfig *hashConfig)
{
    if (!config || !hashConfig)
        return;
    uint32_t flags = config->hash_flags;
    // Bit 0x1 turns calculation on; bits 0x2, 0x4 and 0x8 ask for MD5, SHA-1 and SHA-256.
    hashConfig->hashValueCalEnabled = flags & 0x1u;
    uint32_t wanted = 0;
    if ((flags & 0x2u) && qelo_fips_mode_on == 0)  // MD5 is never wanted in FIPS mode
        wanted |= SCTRL_HASH_TYPE_MD5;
    if (flags & 0x4u)
        wanted |= SCTRL_HASH_TYPE_SHA1;
    if (flags & 0x8u)
        wanted |= SCTRL_HASH_TYPE_SHA256;
    hashConfig->wantedHashTypes = wanted;
    int32_t mb = config->hash_max_file_size_mb;
    uint32_t effectiveMb = HASH_VALUE_FILE_DEFAULT_SIZE_MB;
    // A size outside the min..max range, a negative one included, falls back to the default. The
    // warning prints the value as unsigned, so -1 shows as 4294967295.
    if (mb >= HASH_VALUE_FILE_MIN_SIZE_MB && mb <= HASH_VALUE_FILE_MAX_SIZE_MB) {
        effectiveMb = (uint32_t)mb;
    } else {
        QELO_LOG(QELO_LOG_WARNING,
                 "[HashValues] Invalid am config maxHashFileSizeMB(%u), use HASH_VALUE_FILE_DEFAULT_SIZE_MB(%u) instead",
                 (unsigned)mb, HASH_VALUE_FILE_DEFAULT_SIZE_MB);
    }
    // For example, 100 gives 104857600 bytes; the product is computed in 32 bits.
    hashConfig->maxHashFileSizeBytes = effectiveMb * 1048576u;
    QELO_LOG(QELO_LOG_DEBUG,
             "[HashValues] set config: FIPSMode=%d, hashValueCalEnabled=%u, wantedHashTypes=0x%.2X, maxHashFileSizeMB=%u",
             qelo_fips_mode_on, hashConfig->hashValueCalEnabled, hashConfig->wantedHashTypes, effectiveMb);
}

int SctrlCalculateFileHashes(qelo_ioplugin *plugin, qelo_scan_result *result)
{
    // A NULL result passes 0 here and is then refused as an invalid parameter.
    return _SctrlCalculateFileHashes(plugin, result, result ? result->hash_config.wantedHashTypes : 0);
}

int SctrlCalculateFileSHA1Hash(qelo_ioplugin *plugin, qelo_scan_result *result)
{
    // Only SHA-1 is asked for, whatever types are configured; the size limit still applies.
    return _SctrlCalculateFileHashes(plugin, result, SCTRL_HASH_TYPE_SHA1);
}

}  // extern "C"
