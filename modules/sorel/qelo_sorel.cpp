// The client's operations table, its context's life, the engine query hooks, the handler callbacks and
// the small utilities.
#include "qelo_sorel.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <limits.h>

#include <string>

#include "qelo_log.h"
#include "qelo_sorel_internal.h"

namespace {

// Placeholder user agent until the first configuration names the agent: product, version, build and two
// dummy GUIDs.
const wchar_t kPlaceholderUserAgent[] =
    L"ZQ;9.5;0001;5D3E6F1A-0B2C-4D7E-9F10-A1B2C3D4E5F6;0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";

sorel_module_ope sorel_module_ope_table = {
    qelo_sorel_init,       qelo_sorel_fini,       qelo_sorel_start,
    qelo_sorel_stop,       qelo_sorel_get_handle, qelo_sorel_set_config,
    qelo_sorel_freeback_query_fail,
};

// Releases what init built before the handler was up, or after it was taken down again.
void release_ctx(qelo_sorel_ctx *ctx)
{
    g_cond_clear(&ctx->m_cond);
    g_mutex_clear(&ctx->m_mutex);
    free(ctx);
}

__attribute__((constructor)) void on_load() { qelo_sorel_so_loaded(); }
// A failed init keeps the fail-open mutex for the next init; when no init follows, it goes with the library.
__attribute__((destructor)) void on_unload()
{
    qelo_sorel_so_unloading();
    qelo_sorel_failopen_fini(&qelo_sorel_failopen);
}

}  // namespace

extern "C" {

sorel_module_ope *get_sorel_operations(void)
{
    SOREL_LOG(QELO_LOG_INFO, "Sorel is supported");
    return &sorel_module_ope_table;
}

int qelo_sorel_so_loaded(void)
{
    SOREL_LOG(QELO_LOG_WARNING, "*** qelo_sorel_so_loaded() ***");
    return 0;
}

void qelo_sorel_so_unloading(void) { SOREL_LOG(QELO_LOG_WARNING, "*** qelo_sorel_so_unloading() ***"); }

qelo_sorel_ctx *qelo_sorel_init(_sorel_init_option *option)
{
    SOREL_TRACE_IN();
    if (!option) {
        SOREL_LOG(QELO_LOG_ERR, "qelo_sorel_init(): option == NULL");
        SOREL_TRACE_OUT();
        return NULL;
    }
    gchar *cwd = g_get_current_dir();
    // Logging may not be started yet: the handler then gets an empty log folder.
    gchar *log_path = g_strdup(qelo_log_path ? qelo_log_path : "");
    qelo_sorel_ctx *ctx = NULL;
    bool handler_up = false;
    int rc = 0;
    SOREL_VERSION_INFO version = {0, 0, 0, 0};
    SOREL_GLOBAL_CONFIG_EX *g = NULL;

    if (qelo_sorel_failopen_init(&qelo_sorel_failopen) != 0) {
        g_free(cwd);
        g_free(log_path);
        SOREL_TRACE_OUT();
        return NULL;
    }
    ctx = static_cast<qelo_sorel_ctx *>(calloc(1, sizeof(qelo_sorel_ctx)));
    if (!ctx) {
        SOREL_LOG(QELO_LOG_ERR, "qelo_sorel_ctx calloc() failed.");
        goto failed;
    }
    g_mutex_init(&ctx->m_mutex);
    g_cond_init(&ctx->m_cond);

    rc = SorelHandlerGetVersionInfo(&version);
    if (rc != 0)
        SOREL_LOG(QELO_LOG_ERR, "SorelHandlerGetVersionInfo() failed =0X%X", (unsigned)rc);
    SOREL_LOG(QELO_LOG_CRIT, "Sorel engine: %u.%u.%u.%u", version.dwMajor, version.dwMinor, version.dwRevision,
              version.dwBuild);

    g = &ctx->m_global_config;
    rc = SorelLoadDefaultGlobalConfigEx(8, 0, g);
    if (rc != 0) {
        SOREL_LOG(QELO_LOG_ERR, "SorelLoadDefaultGlobalConfigEx() failed =0X%X", (unsigned)rc);
        goto failed;
    }
    SOREL_LOG(QELO_LOG_INFO, "SorelGetGlobalConfigEx() dwStructSize(%lu) dwStructVer(%lu)",
              (unsigned long)g->dwStructSize, (unsigned long)g->dwStructVer);
    if (sorel_utf8_to_wchar(g->wszWorkPath, cwd, SOREL_PATH_CHARS) != 0 ||
        sorel_utf8_to_wchar(g->wszSecondPath, cwd, SOREL_PATH_CHARS) != 0 ||
        sorel_utf8_to_wchar(g->wszTempPath, "./molte/tmp", SOREL_PATH_CHARS) != 0 ||
        sorel_utf8_to_wchar(g->wszLogPath, log_path, SOREL_PATH_CHARS) != 0)
        goto failed;
    g->dwQueryTimeout = 10000;
    g->bEnableScheduledThread = 0;
    SOREL_LOG(QELO_LOG_INFO, "set bEnableScheduledThread = false");
    g->dwCacheTTLMinutes = 5;
    g->dwLogLevel = 0;
    g->bEnableCache = 1;
    g->bEnableBloomFilter = 1;

    rc = SorelHandlerInitializeEx(g);
    if (rc != 0) {
        SOREL_LOG(QELO_LOG_ERR, "SorelHandlerInitialize() failed =0X%X", (unsigned)rc);
        goto failed;
    }
    handler_up = true;

    rc = SorelSetUserAgent(kPlaceholderUserAgent);
    if (rc != 0) {
        SOREL_LOG(QELO_LOG_ERR, "ERROR SorelSetUserAgent() failed = 0X%X)", (unsigned)rc);
        goto failed;
    }
    SOREL_LOG(QELO_LOG_INFO, "SorelSetUserAgent() %ls", kPlaceholderUserAgent);

    rc = SorelSetScanMode(SOREL_CLOUD_SCAN);
    if (rc != 0) {
        SOREL_LOG(QELO_LOG_ERR, "SorelSetScanMode(CLOUD_SCAN) failed: %d", rc);
        goto failed;
    }
    SOREL_LOG(QELO_LOG_ERR, "SorelSetScanMode(CLOUD_SCAN) ok");

    rc = RegisterSorelHandlerEventCallback(SorelEventCallBack, ctx);
    if (rc != 0)
        SOREL_LOG(QELO_LOG_ERR, "RegisterSorelHandlerEventCallback() failed =0X%X", (unsigned)rc);
    rc = RegisterSorelHandlerUpdateProgressCallback(qelo_sorel_callback, NULL);
    if (rc != 0)
        SOREL_LOG(QELO_LOG_ERR, "RegisterSorelHandlerUpdateProgressCallback() failed =0X%X", (unsigned)rc);

    ctx->m_handle.size = sizeof(Kx_SOREL_HANDLE);
    ctx->m_handle.reserved = NULL;
    ctx->m_handle.query = sorel_query_crc;
    ctx->m_handle.free_bucket = sorel_free_bucket;
    ctx->m_handle.lcrc_enum = sorel_lcrcenum;
    ctx->m_handle.vinf_enum = sorel_vinfenum;
    ctx->m_purge_cache = option->purge_cache;
    ctx->m_try_update = option->try_update;
    SOREL_LOG(QELO_LOG_INFO, "m_try_update() %d", ctx->m_try_update);

    g_free(cwd);
    g_free(log_path);
    SOREL_TRACE_OUT();
    return ctx;

failed:
    SOREL_LOG(QELO_LOG_ERR, "qelo_sorel_init() failed.");
    // Once the handler is up it holds our callbacks and its own threads: take it down before the context
    // those callbacks point at goes.
    if (handler_up)
        SorelHandlerDeinitialize();
    if (ctx)
        release_ctx(ctx);
    g_free(cwd);
    g_free(log_path);
    SOREL_TRACE_OUT();
    return NULL;
}

void qelo_sorel_fini(qelo_sorel_ctx *ctx)
{
    SOREL_TRACE_IN();
    if (!ctx) {
        SOREL_LOG(QELO_LOG_ERR, "ERROR qelo_sorel_fini()");
        SOREL_TRACE_OUT();
        return;
    }
    // The caller should have stopped the check thread; if not, it must not outlive the mutex and the
    // context it runs on.
    if (ctx->m_thread)
        stop_check_server(ctx);
    SorelHandlerDeinitialize();
    sorel_free_applied_config(&ctx->m_config);
    sorel_serverlist_delete(ctx);
    free(ctx->m_global_server.url);
    ctx->m_global_server.url = NULL;
    release_ctx(ctx);
    qelo_sorel_failopen_fini(&qelo_sorel_failopen);
    SOREL_TRACE_OUT();
}

int qelo_sorel_start(qelo_sorel_ctx *ctx)
{
    SOREL_TRACE_IN();
    if (!ctx) {
        SOREL_LOG(QELO_LOG_ERR, "NULL == pctx");
        SOREL_TRACE_OUT();
        return -1;
    }
    uint32_t version = 0;
    int rc = SorelGetBloomFilterPatternVersion(&version);
    if (rc != 0)
        SOREL_LOG(QELO_LOG_ERR, "SorelGetBloomFilterPatternVersion() failed =0X%X", (unsigned)rc);
    else
        SOREL_LOG(QELO_LOG_INFO, "SorelGetBloomFilterPatternVersion() = %u", version);
    if (ctx->m_config.sorel_enable) {
        // The server watch (its check thread) is not part of this build yet: the line is kept so that the
        // switch is visible.
        SOREL_LOG(QELO_LOG_INFO, "Sorel enable = 1, start check thread.");
    } else {
        SOREL_LOG(QELO_LOG_INFO, "Sorel enable = 0, *NOT* to start check thread.");
    }
    SOREL_TRACE_OUT();
    return rc;
}

int qelo_sorel_stop(qelo_sorel_ctx *ctx)
{
    SOREL_TRACE_IN();
    if (!ctx) {
        SOREL_LOG(QELO_LOG_ERR, "NULL == pctx");
        SOREL_TRACE_OUT();
        return -1;
    }
    if (ctx->m_thread)
        stop_check_server(ctx);
    SOREL_TRACE_OUT();
    return 0;
}

Kx_SOREL_HANDLE *qelo_sorel_get_handle(qelo_sorel_ctx *ctx)
{
    SOREL_TRACE_IN();
    if (!ctx) {
        SOREL_LOG(QELO_LOG_ERR, "qelo_sorel_ctx calloc() failed.");
        SOREL_TRACE_OUT();
        return NULL;
    }
    SOREL_TRACE_OUT();
    return &ctx->m_handle;
}

// Applying the agent's server, proxy and user-agent settings comes with the server watch; until then the
// client keeps the placeholder settings of init and accepts every configuration.
int qelo_sorel_set_config(qelo_sorel_ctx *ctx, qelo_global_config *config)
{
    SOREL_TRACE_IN();
    (void)config;
    if (!ctx) {
        SOREL_LOG(QELO_LOG_ERR, "NULL == pctx");
        SOREL_TRACE_OUT();
        return -1;
    }
    SOREL_TRACE_OUT();
    return 0;
}

// ---- engine query hooks: called on the engines' scan threads, many at a time; they keep no state ----

int sorel_query_crc(void *engine, uint32_t kind, const uint8_t *data, uint32_t length, uint8_t **result,
                    uint32_t *result_length, uint32_t flags, void **bucket)
{
    int rc = SorelQuery(engine, kind, data, length, result, result_length, flags, bucket);
    SOREL_LOG(QELO_LOG_DEBUG, "sorel_query_crc() get [0x%08x]", (unsigned)rc);
    switch (rc) {
    case 0:
        break;
    case SOREL_QUERY_FAIL_GET_RESULT:
        SOREL_LOG(QELO_LOG_NOTICE, "ERROR SorelQuery() SOREL_QUERY_FAIL_GET_RESULT");
        break;
    case SOREL_QUERY_TIMEOUT:
        SOREL_LOG(QELO_LOG_NOTICE, "ERROR SorelQuery() SOREL_QUERY_TIMEOUT");
        break;
    case SOREL_QUERY_INVALID_BUCKETID:
        SOREL_LOG(QELO_LOG_NOTICE, "ERROR SorelQuery() SOREL_QUERY_INVALID_BUCKETID");
        break;
    case SOREL_QUERY_REQUIRE_SS:
        SOREL_LOG(QELO_LOG_NOTICE, "ERROR SorelQuery() SOREL_QUERY_REQUIRE_SS");
        break;
    default:
        SOREL_LOG(QELO_LOG_ERR, "ERROR SorelQuery() UNKNOWN");
        break;
    }
    return rc;
}

int sorel_free_bucket(void *engine, void *bucket)
{
    int rc = SorelFreeBucket(engine, bucket);
    SOREL_LOG(QELO_LOG_DEBUG, "sorel_free_bucket() get [0x%08x]", (unsigned)rc);
    return rc;
}

int sorel_lcrcenum(void *engine, void **data, uint32_t *length)
{
    (void)engine;
    (void)data;
    (void)length;
    return 0;
}

int sorel_vinfenum(void *engine, uint32_t kind, void **data, uint32_t *length)
{
    (void)engine;
    (void)kind;
    (void)data;
    (void)length;
    return 0;
}

// ---- handler callbacks ----

void Sorel_dump_SOREL_EVENT(_SOREL_EVENT *event)
{
    if (!event)
        return;
    SOREL_LOG(QELO_LOG_DEBUG, "%sevtType=%d, dwParam=0X%X, iVersion=%d", "SOREL_EVENT: ", event->evtType,
              event->dwParam, event->iVersion);
}

// Runs on the handler's own thread. Acting on the events (fail-open, purge on a new pattern) comes with
// the server watch; for now they are shown.
void SorelEventCallBack(_SOREL_EVENT *event, void *ctx)
{
    SOREL_LOG(QELO_LOG_DEBUG, "SorelEventCallBack() thread(%d) pctx(%p)", get_thread_ID(), ctx);
    Sorel_dump_SOREL_EVENT(event);
}

int qelo_sorel_callback(double total, double done, void *arg)
{
    (void)arg;
    SOREL_LOG(QELO_LOG_DEBUG, "qelo_sorel_callback() total=%.0f done=%.0f", total, done);
    return 0;
}

// ---- utilities ----

int sorel_utf8_to_wchar(wchar_t *dst, const char *utf8, size_t len)
{
    if (!utf8) {
        SOREL_LOG(QELO_LOG_ERR, "utf8_str == NULL");
        SOREL_LOG(QELO_LOG_ERR, "sorel_utf8_to_wchar");
        return -1;
    }
    if (!dst || len == 0) {
        SOREL_LOG(QELO_LOG_ERR, "sorel_utf8_to_wchar(): no room for the text");
        SOREL_LOG(QELO_LOG_ERR, "sorel_utf8_to_wchar");
        return -1;
    }
    const unsigned char *p = reinterpret_cast<const unsigned char *>(utf8);
    size_t n = 0;
    while (*p) {
        uint32_t c = *p;
        int more = 0;
        uint32_t min = 0;
        if (c < 0x80) {
            more = 0;
        } else if ((c & 0xe0) == 0xc0) {
            c &= 0x1f, more = 1, min = 0x80;
        } else if ((c & 0xf0) == 0xe0) {
            c &= 0x0f, more = 2, min = 0x800;
        } else if ((c & 0xf8) == 0xf0) {
            c &= 0x07, more = 3, min = 0x10000;
        } else {
            goto invalid;
        }
        for (int i = 1; i <= more; i++) {
            if ((p[i] & 0xc0) != 0x80)
                goto invalid;
            c = (c << 6) | (p[i] & 0x3f);
        }
        if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff))
            goto invalid;
        p += more + 1;
        if (n < len - 1)
            dst[n++] = static_cast<wchar_t>(c);
    }
    memset(dst + n, 0, (len - n) * sizeof(wchar_t));
    return 0;

invalid:
    memset(dst, 0, len * sizeof(wchar_t));
    SOREL_LOG(QELO_LOG_ERR, "invalid UTF-8 at byte %ld", (long)(reinterpret_cast<const char *>(p) - utf8));
    SOREL_LOG(QELO_LOG_ERR, "sorel_utf8_to_wchar");
    return -1;
}

int qelo_sorel_check_server_status(qelo_sorel_ctx *ctx)
{
    if (!ctx) {
        SOREL_LOG(QELO_LOG_ERR, "pctx == NULL");
        return -1;
    }
    SOREL_SSL_OPTIONS_EX ssl;
    memset(&ssl, 0, sizeof ssl);
    int rc = SorelGetSSLOptionsEx(&ssl);
    if (rc != 0) {
        SOREL_LOG(QELO_LOG_ERR, "SorelGetSSLOptions()=%d", rc);
        return -1;
    }
    uint32_t timeout = 20000, detail = 0;
    double check_time = 0;
    if (QELO_LOG_ENABLED(QELO_LOG_DEBUG)) {
        std::string path = sorel_wchar_to_utf8(ctx->m_server_config.wszServerPath, SOREL_PATH_CHARS);
        SOREL_LOG(QELO_LOG_DEBUG, "Checking server status... %s", path.c_str());
    }
    rc = SorelChkServerStatusEx(&ctx->m_server_config, &ssl, &timeout, &detail, &check_time);
    if (rc == 0)
        SOREL_LOG(QELO_LOG_INFO, "server status: OK.");
    else
        SOREL_LOG(QELO_LOG_ERR, "server status: failed [0X%X] chkErrorCode=%u", (unsigned)rc, detail);
    return rc;
}

void qelo_show_pattern_version(KxC engine)
{
    static const struct {
        const char *family;
        const char *label;
    } kFamilies[] = {
        {"zkr$wmn.", "(1) zkr$wmn Ptn Ver = "},
        {"sorel$oth.", "(2) Other Ptn Ver = "},
        {"hxblack.", "(3) black Ptn Ver = "},
        {"hxwhite.", "(4) white Ptn Ver = "},
    };
    SOREL_LOG(QELO_LOG_INFO, "MOLTE pattern version List (%ld)", (long)(intptr_t)engine);
    for (const auto &f : kFamilies) {
        // Each family starts from 0, so a failed query shows 0.000.00 rather than another family's number.
        uint32_t v = 0;
        int rc = KxGetPatternProperty(engine, KxPP_QUERY_VERSION, f.family, &v);
        if (rc < 0)
            SOREL_LOG(QELO_LOG_ERR, "KxGetPatternProperty() failed =0X%X", (unsigned)rc);
        SOREL_LOG(QELO_LOG_INFO, "%s%ld.%03d.%02d", f.label, (long)(uint16_t)(v / 100000), (int)((v / 100) % 1000),
                  (int)(v % 100));
    }
}

void check_sizeof_system(void)
{
    printf("sizeof(char) = %zu\n", sizeof(char));
    printf("sizeof(short) = %zu\n", sizeof(short));
    printf("sizeof(long) = %zu\n", sizeof(long));
    printf("sizeof(int) = %zu\n", sizeof(int));
    printf("sizeof(long long) = %zu\n", sizeof(long long));
    printf("sizeof(wchar_t) = %zu\n", sizeof(wchar_t));
    printf("sizeof(void*) = %zu\n", sizeof(void *));
    printf("sizeof(char*) = %zu\n", sizeof(char *));
    printf("PATH_MAX = %d\n", PATH_MAX);
    printf("MAX_PATH not define\n");
    printf("DWORD not define\n");
    printf("WCHAR not define\n");
    printf("sizeof(SOREL_GLOBAL_CONFIG_EX) = %zu\n", sizeof(SOREL_GLOBAL_CONFIG_EX));
    printf("sizeof(SOREL_SERVER_CONFIG_EX) = %zu\n", sizeof(SOREL_SERVER_CONFIG_EX));
    printf("sizeof(qelo_sorel_ctx) = %zu\n", sizeof(qelo_sorel_ctx));
    fflush(stdout);
}

}  // extern "C"
