/*
 * Public interface of the inventory engine libzqinveng: the exported zqinv_* functions, the query and
 * answer records, the helper table, the metrics record, their flag bits and the status codes.
 *
 * The records cross library boundaries and the metrics record is copied by byte offset into a larger
 * metrics block, so their layouts are pinned below.
 */
#ifndef ZQINV_H
#define ZQINV_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define ZQINV_API __attribute__((visibility("default")))

#define ZQINV_ENGINE_VERSION "1.1.1037"

/* Status codes returned by every engine operation. */
enum {
    ZQINV_STATUS_OK = 0,
    ZQINV_STATUS_FAILURE = 1,
    ZQINV_STATUS_NO_MEMORY = 2,
    ZQINV_STATUS_INVALID_PARAMETER = 3,
    ZQINV_STATUS_LOCK_FAILED = 5,
    ZQINV_STATUS_UNLOCK_FAILED = 6,
    ZQINV_STATUS_OPEN_FAILED = 7,
    ZQINV_STATUS_INACTIVE = 8,
    ZQINV_STATUS_NOT_INITED = 100,
    ZQINV_STATUS_INITED = 101,
    ZQINV_STATUS_INVALID_CALLBACK = 102,
    ZQINV_STATUS_NODE_EXISTS = 201,
    ZQINV_STATUS_DB_UNAVAILABLE = 312,
    ZQINV_STATUS_CONFIG_NOT_FOUND = 600,
    ZQINV_STATUS_CONFIG_INVALID = 601
};

/* fileOperation: which identity fields of the query form the cache key. */
#define ZQINV_KEY_PATH 0x01u
#define ZQINV_KEY_SIZE 0x02u
#define ZQINV_KEY_MTIME 0x04u
#define ZQINV_KEY_DEVICE 0x08u
#define ZQINV_KEY_FILE_ID 0x10u

/* invOperation */
#define ZQINV_INV_KEEP_IN_CACHE 0x01u
#define ZQINV_INV_SKIP_HASH 0x04u

/* queryFlags and resultFlags: the same bit names the same datum in both words. */
#define ZQINV_QUERY_FILE_SIZE 0x01u
#define ZQINV_QUERY_SHA1 0x02u
#define ZQINV_QUERY_SHA256 0x04u
#define ZQINV_QUERY_MD5 0x08u
#define ZQINV_QUERY_SIGNER_LIST 0x10u
#define ZQINV_QUERY_PATH_SHA1 0x20u
#define ZQINV_QUERY_FEEDBACK 0x40u
#define ZQINV_QUERY_MTIME 0x80u
#define ZQINV_QUERY_FILE_TYPE 0x100u

#define ZQINV_SHA1_SIZE 20
#define ZQINV_SHA256_SIZE 32
#define ZQINV_MD5_SIZE 16
#define ZQINV_SIGNER_NAME_SIZE 257

/* Log levels handed to the log callback. */
typedef enum {
    ZQINV_LOG_FATAL = 0,
    ZQINV_LOG_ERROR = 1,
    ZQINV_LOG_WARNING = 2,
    ZQINV_LOG_INFO = 3,
    ZQINV_LOG_DEBUG = 4
} ZQINV_LOG;

/* One signer name, NUL-terminated. */
typedef char zqinv_signer_name_t[ZQINV_SIGNER_NAME_SIZE];

/* The query: written by the caller, never changed by the engine or the helpers. */
typedef struct metadata_input_s {
    uint32_t version;    /* 1 */
    uint32_t structSize; /* 72: bytes after the two header words */
    const char *ownerId; /* carried in the cache key, never compared; may be NULL */
    const char *filepath;
    uint8_t reserved[8];
    uint64_t fileSize;         /* 0 = not given */
    uint64_t modificationTime; /* 0 = not given */
    uint64_t deviceID;
    uint64_t fileID;
    uint32_t fileOperation; /* ZQINV_KEY_* */
    uint32_t invOperation;  /* ZQINV_INV_* */
    uint32_t queryFlags;    /* ZQINV_QUERY_* */
} metadata_input_s;

/* The answer: the caller sets the header words and zeroes the rest. signers is allocated with array
 * new (new zqinv_signer_name_t[n]) by whoever fills it and freed with delete[] by the record's holder. */
typedef struct metadata_output_s {
    uint32_t version;    /* 1 */
    uint32_t structSize; /* 160 */
    uint32_t resultFlags;
    uint64_t fileSize;
    uint64_t modificationTime;
    uint8_t reserved[16];
    uint8_t sha1[ZQINV_SHA1_SIZE];
    uint8_t sha256[ZQINV_SHA256_SIZE];
    uint8_t md5[ZQINV_MD5_SIZE];
    uint8_t pathSha1[ZQINV_SHA1_SIZE];
    uint32_t signerCount;
    zqinv_signer_name_t *signers;
    int32_t fileTypeMajor;
    int32_t fileTypeMinor;
    uint32_t feedback;
    uint32_t cacheExistence; /* 1: answered by a cache or a successful helper call */
} metadata_output_s;

/* A helper fills what queryFlags asks and resultFlags lacks, sets the matching bits and returns 0; any
 * other value reaches the caller of zqinv_query unchanged. It runs with no engine lock held. */
typedef int (*zqinv_query_helper_t)(metadata_input_s *metaIn, metadata_output_s *metaOut, void *context);

typedef struct metadata_query_fptrs_s {
    zqinv_query_helper_t hashHelper;
    zqinv_query_helper_t fileTypeHelper;
} metadata_query_fptrs_s;

typedef struct zqinv_metrics_s {
    char version[32];
    uint64_t hashQuery;
    uint64_t hashMiss;
    uint64_t hashHit;
    uint64_t hashPartialHit;
    uint64_t hashOutOfDate;
    uint64_t hashWipeOuts;
    uint64_t fileTypeHit;
    uint64_t fileTypeMiss;
    uint64_t fileTypeOutOfDate;
    uint64_t fileTypeWipeOuts;
    uint64_t fileTypeHelpFuncCalled;
    uint64_t updateMetaDataSuccess;
    uint64_t updateMetaDataFailure;
    uint64_t reserved[5]; /* always zero */
    uint64_t hashHelpFuncCalled;
    uint64_t waitInHashCalculation;
} zqinv_metrics_s;

/* Receives every engine message: level, line, function name, source file name (no folder, no
 * extension), the message and its length (at most 511). Must be safe for concurrent calls. */
typedef void (*zqinv_log_cb_t)(uint32_t level, uint32_t line, const char *function, const char *file,
                               const char *message, uint32_t length);

ZQINV_API int zqinv_register_log_cb(zqinv_log_cb_t cb);
ZQINV_API int zqinv_init(metadata_query_fptrs_s *fptrs);
ZQINV_API int zqinv_deinit(void);
ZQINV_API int zqinv_get_status(void);
ZQINV_API int zqinv_query(metadata_input_s *metaIn, metadata_output_s *metaOut, void *context);
ZQINV_API int zqinv_get_metrics(zqinv_metrics_s *metrics, uint32_t size, uint32_t *copied);
ZQINV_API void zqinv_dump_metrics(void);
ZQINV_API int zqinv_reset_metrics(void);
/* cache selector: 0 hash cache, 1 file-type cache */
ZQINV_API int zqinv_flush_cache(int32_t cache);
ZQINV_API int zqinv_set_cache_capacity(int32_t cache, uint32_t capacity);
ZQINV_API int zqinv_update_metadata(metadata_input_s *metaIn, metadata_output_s *metaOut);
ZQINV_API void zqinv_dump_cache(void);
ZQINV_API int zqinv_profiling_set_enable(bool enable);
ZQINV_API int zqinv_profiling_get_enable(bool *enable);
/* The engine keeps no database: these four always return ZQINV_STATUS_DB_UNAVAILABLE. */
ZQINV_API int zqinv_db_init(void);
ZQINV_API int zqinv_db_set_enable(bool enable);
ZQINV_API int zqinv_db_get_enable(void);
ZQINV_API int zqinv_db_get_status(void);

#ifdef __cplusplus
}

static_assert(sizeof(metadata_input_s) == 80, "metadata_input_s layout");
static_assert(offsetof(metadata_input_s, ownerId) == 8, "metadata_input_s layout");
static_assert(offsetof(metadata_input_s, filepath) == 16, "metadata_input_s layout");
static_assert(offsetof(metadata_input_s, fileSize) == 32, "metadata_input_s layout");
static_assert(offsetof(metadata_input_s, modificationTime) == 40, "metadata_input_s layout");
static_assert(offsetof(metadata_input_s, deviceID) == 48, "metadata_input_s layout");
static_assert(offsetof(metadata_input_s, fileID) == 56, "metadata_input_s layout");
static_assert(offsetof(metadata_input_s, fileOperation) == 64, "metadata_input_s layout");
static_assert(offsetof(metadata_input_s, invOperation) == 68, "metadata_input_s layout");
static_assert(offsetof(metadata_input_s, queryFlags) == 72, "metadata_input_s layout");

static_assert(sizeof(metadata_output_s) == 168, "metadata_output_s layout");
static_assert(offsetof(metadata_output_s, resultFlags) == 8, "metadata_output_s layout");
static_assert(offsetof(metadata_output_s, fileSize) == 16, "metadata_output_s layout");
static_assert(offsetof(metadata_output_s, modificationTime) == 24, "metadata_output_s layout");
static_assert(offsetof(metadata_output_s, sha1) == 48, "metadata_output_s layout");
static_assert(offsetof(metadata_output_s, sha256) == 68, "metadata_output_s layout");
static_assert(offsetof(metadata_output_s, md5) == 100, "metadata_output_s layout");
static_assert(offsetof(metadata_output_s, pathSha1) == 116, "metadata_output_s layout");
static_assert(offsetof(metadata_output_s, signerCount) == 136, "metadata_output_s layout");
static_assert(offsetof(metadata_output_s, signers) == 144, "metadata_output_s layout");
static_assert(offsetof(metadata_output_s, fileTypeMajor) == 152, "metadata_output_s layout");
static_assert(offsetof(metadata_output_s, fileTypeMinor) == 156, "metadata_output_s layout");
static_assert(offsetof(metadata_output_s, feedback) == 160, "metadata_output_s layout");
static_assert(offsetof(metadata_output_s, cacheExistence) == 164, "metadata_output_s layout");

static_assert(sizeof(zqinv_metrics_s) == 192, "zqinv_metrics_s layout");
static_assert(offsetof(zqinv_metrics_s, hashQuery) == 32, "zqinv_metrics_s layout");
static_assert(offsetof(zqinv_metrics_s, hashMiss) == 40, "zqinv_metrics_s layout");
static_assert(offsetof(zqinv_metrics_s, hashHit) == 48, "zqinv_metrics_s layout");
static_assert(offsetof(zqinv_metrics_s, hashPartialHit) == 56, "zqinv_metrics_s layout");
static_assert(offsetof(zqinv_metrics_s, hashOutOfDate) == 64, "zqinv_metrics_s layout");
static_assert(offsetof(zqinv_metrics_s, hashWipeOuts) == 72, "zqinv_metrics_s layout");
static_assert(offsetof(zqinv_metrics_s, fileTypeHit) == 80, "zqinv_metrics_s layout");
static_assert(offsetof(zqinv_metrics_s, fileTypeMiss) == 88, "zqinv_metrics_s layout");
static_assert(offsetof(zqinv_metrics_s, fileTypeOutOfDate) == 96, "zqinv_metrics_s layout");
static_assert(offsetof(zqinv_metrics_s, fileTypeWipeOuts) == 104, "zqinv_metrics_s layout");
static_assert(offsetof(zqinv_metrics_s, fileTypeHelpFuncCalled) == 112, "zqinv_metrics_s layout");
static_assert(offsetof(zqinv_metrics_s, updateMetaDataSuccess) == 120, "zqinv_metrics_s layout");
static_assert(offsetof(zqinv_metrics_s, updateMetaDataFailure) == 128, "zqinv_metrics_s layout");
static_assert(offsetof(zqinv_metrics_s, reserved) == 136, "zqinv_metrics_s layout");
static_assert(offsetof(zqinv_metrics_s, hashHelpFuncCalled) == 176, "zqinv_metrics_s layout");
static_assert(offsetof(zqinv_metrics_s, waitInHashCalculation) == 184, "zqinv_metrics_s layout");
#endif

#endif
