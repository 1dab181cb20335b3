/* The cloud reputation handler's C interface (libSORELHdler). The handler talks to the reputation servers,
 * keeps a Bloom-filter pattern and answers the scan engine's queries. Every call returns 0 for success
 * unless stated; failures are the handler's codes below (or, for SorelQuery, -1 to -4). Wide texts are
 * wchar_t, 4 bytes on the platforms we build for. Records handed across are read by offset: their layouts
 * are pinned below. */
#ifndef SOREL_HANDLER_H
#define SOREL_HANDLER_H

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define SOREL_API __attribute__((visibility("default")))
#else
#define SOREL_API
#endif

/* ---- result codes ---- */
#define SOREL_OK                       0
#define SOREL_ERR_GENERIC              0x20000001u /* the server did not answer as expected */
#define SOREL_ERR_ANOTHER_UPDATE       0x2000000fu /* an update is already running */
#define SOREL_ERR_UPDATE_CANCELLED     0x20000010u /* the progress callback answered -1 */
#define SOREL_ERR_UPDATE_REFUSED       0x20000011u /* the ask-update callback answered 0 */
#define SOREL_ERR_BUFFER_TOO_SMALL     0x20000015u /* SorelErrorStr: the lengths were written */
#define SOREL_ERR_INVALID_PARAM        0x20000016u
#define SOREL_ERR_NOT_INITIALIZED      0x20000017u
#define SOREL_ERR_ALREADY_INITIALIZED  0x20000018u

/* SorelQuery results besides 0 */
#define SOREL_QUERY_FAIL_GET_RESULT    (-1)
#define SOREL_QUERY_TIMEOUT            (-2)
#define SOREL_QUERY_INVALID_BUCKETID   (-3)
#define SOREL_QUERY_REQUIRE_SS         (-4)

/* scan modes */
#define SOREL_CLOUD_SCAN 0
#define SOREL_LOCAL_SCAN 1

/* event types */
#define SOREL_NEW_BLOOM_PATTERN_DOWNLOADED 0
#define SOREL_QUERY_ERR_NETWORK_TIMEOUT    1
#define SOREL_QUERY_ERR_SERVER_ERROR       2   /* dwParam: the HTTP status */
#define SOREL_QUERY_ERR_NETWORK_ERROR      3

#define SOREL_PATH_CHARS   1024
#define SOREL_USER_CHARS   64

typedef struct _SOREL_VERSION_INFO {
    uint32_t dwMajor, dwMinor, dwRevision, dwBuild;
} SOREL_VERSION_INFO;

/* Global configuration: loaded with defaults by SorelLoadDefaultGlobalConfigEx, then adjusted by the
 * caller and handed to SorelHandlerInitializeEx. */
typedef struct _SOREL_GLOBAL_CONFIG_EX {
    uint64_t dwStructSize;
    uint64_t dwStructVer;
    uint64_t dwQueryTimeout;                    /* milliseconds */
    wchar_t wszWorkPath[SOREL_PATH_CHARS];
    wchar_t wszSecondPath[SOREL_PATH_CHARS];    /* where the pattern files live */
    wchar_t wszTempPath[SOREL_PATH_CHARS];
    wchar_t wszLogPath[SOREL_PATH_CHARS];
    uint8_t bEnableScheduledThread;             /* the handler's own update schedule */
    uint8_t bPad[3];
    uint32_t dwCacheTTLMinutes;                 /* default 5 */
    uint32_t dwLogLevel;                        /* default 0 */
    uint32_t bEnableCache;                      /* default 1 */
    uint32_t bEnableBloomFilter;                /* default 1 */
    uint32_t dwPad;
} SOREL_GLOBAL_CONFIG_EX;

/* Server and proxy in force. dwHeader is set to 1 by the caller before every apply. */
typedef struct _SOREL_SERVER_CONFIG_EX {
    uint64_t dwHeader;
    wchar_t wszServerPath[SOREL_PATH_CHARS];
    uint8_t bUseProxy;
    uint8_t bPad[3];
    wchar_t wszProxyServer[SOREL_PATH_CHARS];
    uint32_t dwProxyPort;
    wchar_t wszProxyUser[SOREL_USER_CHARS];
    wchar_t wszProxyPassword[SOREL_USER_CHARS];  /* secret: never journaled */
} _SOREL_SERVER_CONFIG_EX;
typedef _SOREL_SERVER_CONFIG_EX SOREL_SERVER_CONFIG_EX;

typedef struct _SOREL_SSL_OPTIONS_EX {
    uint32_t dwStructSize;
    uint32_t dwVerifyPeer;
    uint32_t dwVerifyHost;
    uint32_t dwPad;
} SOREL_SSL_OPTIONS_EX;

/* What the event callback receives. */
typedef struct _SOREL_EVENT {
    int32_t evtType;
    uint32_t dwParam;
    uint64_t qwReserved;
    int32_t iVersion;
    int32_t iPad;
} _SOREL_EVENT;
typedef _SOREL_EVENT SOREL_EVENT;

/* The server's pattern information. */
typedef struct _SOREL_PTN_INFO {
    uint32_t dwVersion;
    uint32_t dwPad;
    double dSize;
    uint32_t dwDetailCode;
    uint32_t dwPad2;
} SOREL_PTN_INFO;

typedef void (*SOREL_EVENT_CALLBACK)(_SOREL_EVENT *event, void *arg);
/* Returns -1 to cancel the update in progress, 0 to go on. */
typedef int (*SOREL_PROGRESS_CALLBACK)(double total, double done, void *arg);
/* Asked before an update with the local and the server version; 0 refuses it. */
typedef int (*SOREL_ASK_UPDATE_CALLBACK)(int local_version, int server_version, void *arg);

SOREL_API int SorelHandlerGetVersionInfo(SOREL_VERSION_INFO *out);
SOREL_API int SorelLoadDefaultGlobalConfigEx(uint32_t version, uint32_t flags, SOREL_GLOBAL_CONFIG_EX *out);
SOREL_API int SorelHandlerInitializeEx(const SOREL_GLOBAL_CONFIG_EX *config);
SOREL_API int SorelHandlerDeinitialize(void);
SOREL_API int SorelSetUserAgent(const wchar_t *agent);
SOREL_API int SorelSetScanMode(int mode);
SOREL_API int SorelGetScanMode(int *mode);
SOREL_API int RegisterSorelHandlerEventCallback(SOREL_EVENT_CALLBACK fn, void *arg);
SOREL_API int RegisterSorelHandlerUpdateProgressCallback(SOREL_PROGRESS_CALLBACK fn, void *arg);
SOREL_API int RegisterSorelHandlerAskUpdateCallback(SOREL_ASK_UPDATE_CALLBACK fn, void *arg);
SOREL_API int SorelSetServerConfigEx(const SOREL_SERVER_CONFIG_EX *config);
SOREL_API int SorelCachePurge(void);
SOREL_API int SorelLoadDefaultSSLOptionEx(uint32_t version, SOREL_SSL_OPTIONS_EX *out);
SOREL_API int SorelGetSSLOptionsEx(SOREL_SSL_OPTIONS_EX *out);
SOREL_API int SorelSetSSLOptionsEx(const SOREL_SSL_OPTIONS_EX *options);
SOREL_API int SorelGetQueryTimeout(uint32_t *ms);
SOREL_API int SorelSetQueryTimeout(uint32_t ms);
SOREL_API int SorelSetForceQueryPeriod(uint32_t seconds);
SOREL_API int SorelChkServerStatusEx(const SOREL_SERVER_CONFIG_EX *server, const SOREL_SSL_OPTIONS_EX *ssl,
                                     uint32_t *timeout_ms, uint32_t *detail, double *check_time);
/* Describes a status and a detail code. Lengths are in bytes, terminator included. Missing or short
 * buffers: the needed lengths are written and SOREL_ERR_BUFFER_TOO_SMALL returned. */
SOREL_API int SorelErrorStr(int32_t status, uint32_t detail, char *status_text, uint64_t *status_len,
                            char *detail_text, uint64_t *detail_len);
SOREL_API int SorelGetBloomFilterPatternVersion(uint32_t *version);
SOREL_API int SorelQueryRemoteServerPtnInfoEx(const SOREL_SERVER_CONFIG_EX *server, const SOREL_SSL_OPTIONS_EX *ssl,
                                              uint32_t timeout_ms, SOREL_PTN_INFO *out);
SOREL_API int SorelTryUpdateNimboFilterComponentsEx(uint32_t server_version, const SOREL_SERVER_CONFIG_EX *server,
                                                    const SOREL_SSL_OPTIONS_EX *ssl, uint32_t timeout_ms,
                                                    SOREL_PROGRESS_CALLBACK progress, void *arg,
                                                    uint32_t *detail);
/* The scan engine's query, passed through by the client's hooks. The result points into the bucket,
 * which SorelFreeBucket releases. */
SOREL_API int SorelQuery(void *engine, uint32_t kind, const uint8_t *data, uint32_t length, uint8_t **result,
                         uint32_t *result_length, uint32_t flags, void **bucket);
SOREL_API int SorelFreeBucket(void *engine, void *bucket);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#define SOREL_STATIC_ASSERT static_assert
#else
#define SOREL_STATIC_ASSERT _Static_assert
#endif
SOREL_STATIC_ASSERT(sizeof(wchar_t) == 4, "wide characters are 4 bytes");
SOREL_STATIC_ASSERT(offsetof(SOREL_GLOBAL_CONFIG_EX, dwStructVer) == 8, "global configuration header");
SOREL_STATIC_ASSERT(offsetof(SOREL_GLOBAL_CONFIG_EX, dwQueryTimeout) == 16, "query time-out at 16");
SOREL_STATIC_ASSERT(offsetof(SOREL_GLOBAL_CONFIG_EX, wszWorkPath) == 24, "folders from 24");
SOREL_STATIC_ASSERT(offsetof(SOREL_GLOBAL_CONFIG_EX, bEnableScheduledThread) == 24 + 4 * 4096, "switch");
SOREL_STATIC_ASSERT(sizeof(SOREL_GLOBAL_CONFIG_EX) == 24 + 4 * 4096 + 24, "global configuration size");
SOREL_STATIC_ASSERT(offsetof(SOREL_SERVER_CONFIG_EX, wszServerPath) == 8, "server path at 8");
SOREL_STATIC_ASSERT(offsetof(SOREL_SERVER_CONFIG_EX, bUseProxy) == 8 + 4096, "proxy flag");
SOREL_STATIC_ASSERT(offsetof(SOREL_SERVER_CONFIG_EX, dwProxyPort) == 8 + 4096 + 4 + 4096, "proxy port");
SOREL_STATIC_ASSERT(sizeof(SOREL_SERVER_CONFIG_EX) == 8 + 4096 + 4 + 4096 + 4 + 256 + 256, "server configuration");
SOREL_STATIC_ASSERT(offsetof(SOREL_SSL_OPTIONS_EX, dwVerifyPeer) == 4, "verify peer at 4");
SOREL_STATIC_ASSERT(offsetof(_SOREL_EVENT, dwParam) == 4 && offsetof(_SOREL_EVENT, iVersion) == 16, "event");
SOREL_STATIC_ASSERT(offsetof(SOREL_PTN_INFO, dSize) == 8 && offsetof(SOREL_PTN_INFO, dwDetailCode) == 16, "ptn");
#undef SOREL_STATIC_ASSERT

#endif
