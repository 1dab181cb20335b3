// The file-rating engine's interface as the prevalence module uses it. Every call reports success with 1
// (HX_CS_setOption: any positive value); other values are the engine's error codes.
#ifndef CRELLNG_H
#define CRELLNG_H

#include <stddef.h>
#include <stdint.h>

#define CRELLNG_API __attribute__((visibility("default")))

// Option numbers of HX_CS_setOption.
#define HX_CS_OPTION_RS_INFO 1             // HX_CS_SERVER_INFO
#define HX_CS_OPTION_PROXY_INFO 2          // HX_CS_PROXY_INFO
#define HX_CS_OPTION_RATING_TYPE 3         // u32
#define HX_CS_OPTION_CACHE_SIZE 4          // u32, bytes
#define HX_CS_OPTION_RS_TIMEOUT 6          // u32, seconds
#define HX_CS_OPTION_RS_CONN_TIMEOUT 8     // u32, seconds
#define HX_CS_OPTION_RATING_PROTOCOL 9     // u32
#define HX_CS_OPTION_SERVICE_TOKEN 12      // text, its length
#define HX_CS_OPTION_SSL_MIN_VERSION 16    // u32
#define HX_CS_OPTION_SSL_VERIFYPEER 17     // u32
#define HX_CS_OPTION_SSL_VERIFYHOST 18     // u32
#define HX_CS_OPTION_SSL_CIPHER_SUITES 19  // u32

// Hash kinds of HX_CS_setHashToHandle.
#define HX_CS_HASH_MD5 0
#define HX_CS_HASH_SHA1 1

// Option of HX_UF_setHandleOption: the GUID of the machine the rated file belongs to (text, its length).
#define HX_UF_HANDLE_OPTION_GUID 2

#define HX_CS_RESULT_TEXT_SIZE 4096

typedef struct _tagHX_CS_HASH_HANDLE_INTERNAL *HX_CS_HASH_HANDLE;
typedef struct _tagHX_UF_CTX_HANDLE_INTERNAL *HX_UF_CTX_HANDLE;

// Option 1.
typedef struct _tagHX_CS_SERVER_INFO {
    uint16_t port;
    char host[258];
} HX_CS_SERVER_INFO;

// Option 2, zero-filled when no proxy is used.
typedef struct _tagHX_CS_PROXY_INFO {
    uint32_t type;
    uint16_t port;
    char host[257];
    char user[33];
    char password[65];
    char reserved[3];
} HX_CS_PROXY_INFO;

// One rating: the caller sets rating -1, the hash handle, flags 0 and a zero-filled text; the engine
// writes the rating and the result document.
typedef struct tagHX_CS_RATE_DATA {
    int32_t rating;
    int32_t reserved0;
    uint64_t reserved1[2];
    HX_CS_HASH_HANDLE hashHandle;
    int32_t flags;
    char result[HX_CS_RESULT_TEXT_SIZE];
} tagHX_CS_RATE_DATA;

// One name/value pair sent with a rating.
typedef struct _tagHX_CS_QUERY_ITEM {
    int32_t kind;  // 1: text
    const char *name;
    const char *value;
} HX_CS_QUERY_ITEM;

#ifdef __cplusplus
static_assert(sizeof(HX_CS_SERVER_INFO) == 260, "server info");
static_assert(offsetof(HX_CS_SERVER_INFO, port) == 0 && offsetof(HX_CS_SERVER_INFO, host) == 2, "server info");
static_assert(sizeof(HX_CS_PROXY_INFO) == 364, "proxy info");
static_assert(offsetof(HX_CS_PROXY_INFO, type) == 0 && offsetof(HX_CS_PROXY_INFO, port) == 4, "proxy info");
static_assert(offsetof(HX_CS_PROXY_INFO, host) == 6 && offsetof(HX_CS_PROXY_INFO, user) == 263, "proxy info");
static_assert(offsetof(HX_CS_PROXY_INFO, password) == 296, "proxy info");
static_assert(offsetof(tagHX_CS_RATE_DATA, rating) == 0 && offsetof(tagHX_CS_RATE_DATA, hashHandle) == 24, "rate");
static_assert(offsetof(tagHX_CS_RATE_DATA, flags) == 32 && offsetof(tagHX_CS_RATE_DATA, result) == 36, "rate");
static_assert(sizeof(HX_CS_QUERY_ITEM) == 24, "query item");
static_assert(offsetof(HX_CS_QUERY_ITEM, name) == 8 && offsetof(HX_CS_QUERY_ITEM, value) == 16, "query item");
#endif

// Log bridge: the engine asks check(level) before it formats, then hands the text to write.
typedef void (*HX_LOG_WRITE_FN)(int level, const char *function, const char *file, int line, const char *text);
typedef int (*HX_LOG_CHECK_FN)(int level);

#ifdef __cplusplus
extern "C" {
#endif

CRELLNG_API int HX_CS_initLog(int enable, HX_LOG_WRITE_FN write, HX_LOG_CHECK_FN check);
CRELLNG_API int HX_CS_enableLog(int enable);
CRELLNG_API int HX_CS_initEng(const char *identifier, const char *product, int flags);
CRELLNG_API int HX_CS_uninitEng(void);
CRELLNG_API int HX_CS_setOption(int option, const void *value, uint32_t size);
CRELLNG_API int HX_CS_purgeCache(void);
CRELLNG_API int HX_CS_initHashHandle(HX_CS_HASH_HANDLE *out);
CRELLNG_API int HX_CS_setHashToHandle(HX_CS_HASH_HANDLE handle, int kind, const unsigned char *hash, uint32_t size);
CRELLNG_API int HX_CS_uninitHashHandle(HX_CS_HASH_HANDLE handle);
CRELLNG_API int HX_CS_rateFileCtx(void *reserved1, void *reserved2, tagHX_CS_RATE_DATA *data, void *reserved3,
                                  void *reserved4, const HX_CS_QUERY_ITEM *items, int count, HX_UF_CTX_HANDLE handle);

CRELLNG_API int HX_UF_initLog(int enable, HX_LOG_WRITE_FN write, HX_LOG_CHECK_FN check);
CRELLNG_API int HX_UF_initEng(const char *identifier, const char *product, int flags);
CRELLNG_API int HX_UF_uninitEng(void);
CRELLNG_API int HX_UF_getEngineVersion(int *major, int *minor, int *build);
CRELLNG_API int HX_UF_initHandle(HX_UF_CTX_HANDLE *out);
CRELLNG_API int HX_UF_uninitHandle(HX_UF_CTX_HANDLE handle);
CRELLNG_API int HX_UF_cleanHandle(HX_UF_CTX_HANDLE handle);
CRELLNG_API int HX_UF_setHandleOption(HX_UF_CTX_HANDLE handle, int option, const void *value, uint32_t size);

#ifdef __cplusplus
}
#endif

#endif
