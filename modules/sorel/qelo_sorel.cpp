// The client's operations table, its context's life, the engine query hooks, the handler callbacks and
// the small utilities.
#include "qelo_sorel.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <limits.h>

#include <string>

#include "qelo_agent_version.h"
#include "qelo_log.h"
#include "qelo_sorel_internal.h"

namespace {

// Placeholder user agent until the first configuration names the agent: product, version, build and two
// dummy GUIDs.
const wchar_t kPlaceholderUserAgent[] =
    L"ZQ;9.5;0001;5D3E6F1A-0B2C-4D7E-9F10-A1B2C3D4E5F6;0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";

// The slots are filled by position, so this order has to follow the order of the members of
// sorel_module_ope; get_sorel_operations hands out this one table to every caller.
sorel_module_ope sorel_module_ope_table = {
    qelo_sorel_init,       qelo_sorel_fini,       qelo_sorel_start,
    qelo_sorel_stop,       qelo_sorel_get_handle, qelo_sorel_set_config,
    qelo_sorel_freeback_query_fail,
};

// Releases what init built before the handler was up, or after it was taken down again.
void release_ctx(qelo_sorel_ctx *ctx)
{
    // Only the synchronisation objects and the block itself go here; the applied configuration,
    // the server list and the global server URL are freed by qelo_sorel_fini before it calls this.
    g_cond_clear(&ctx->m_cond);
    g_mutex_clear(&ctx->m_mutex);
    free(ctx);
}

// Runs when the library is loaded, before any caller can reach get_sorel_operations.
__attribute__((constructor)) void on_load() { qelo_sorel_so_loaded(); }
// A failed init keeps the fail-open mutex for the next init; when no init follows, it goes with the library.
__attribute__((destructor)) void on_unload()
{
    qelo_sorel_so_unloading();
    qelo_sorel_failopen_fini(&qelo_sorel_failopen);
}

}  // namespace

extern "C" {

// Every call returns the address of the same static table, so callers share it and must not free
// it.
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

// Builds the context in this order: fail-open state, the context with its mutex and condition, the
// handler's global configuration, the handler itself, its user agent and scan mode, its callbacks
// and the query table. Any failure after the fail-open step jumps to failed, which undoes what was
// built; a NULL return leaves nothing for fini.
qelo_sorel_ctx *qelo_sorel_init(_sorel_init_option *option)
{
    SOREL_TRACE_IN();
    if (!option) {
        SOREL_LOG(QELO_LOG_ERR, "qelo_sorel_init(): option == NULL");
        SOREL_TRACE_OUT();
        return NULL;
    }
    // The working folder becomes both the work path and the second path below; both texts are
    // freed on every return past this point.
    gchar *cwd = g_get_current_dir();
    // Logging may not be started yet: the handler then gets an empty log folder.
    gchar *log_path = g_strdup(qelo_log_path ? qelo_log_path : "");
    qelo_sorel_ctx *ctx = NULL;
    bool handler_up = false;
    int rc = 0;
    // Zeroed so that a failed version query below still logs as 0.0.0.0.
    SOREL_VERSION_INFO version = {0, 0, 0, 0};
    SOREL_GLOBAL_CONFIG_EX *g = NULL;

    // Comes first, so a failure here returns with nothing else to undo.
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

    // A failed version query is only logged and init goes on.
    rc = SorelHandlerGetVersionInfo(&version);
    if (rc != 0)
        SOREL_LOG(QELO_LOG_ERR, "SorelHandlerGetVersionInfo() failed =0X%X", (unsigned)rc);
    SOREL_LOG(QELO_LOG_CRIT, "Sorel engine: %u.%u.%u.%u", version.dwMajor, version.dwMinor, version.dwRevision,
              version.dwBuild);

    g = &ctx->m_global_config;
    // Fills the handler's defaults into the context's own global configuration; the assignments
    // below override only the fields they name.
    rc = SorelLoadDefaultGlobalConfigEx(8, 0, g);
    if (rc != 0) {
        SOREL_LOG(QELO_LOG_ERR, "SorelLoadDefaultGlobalConfigEx() failed =0X%X", (unsigned)rc);
        goto failed;
    }
    SOREL_LOG(QELO_LOG_INFO, "SorelGetGlobalConfigEx() dwStructSize(%lu) dwStructVer(%lu)",
              (unsigned long)g->dwStructSize, (unsigned long)g->dwStructVer);
    // Each path goes into a fixed wide field of SOREL_PATH_CHARS characters; text that is not
    // valid UTF-8 fails the whole init, while text that is too long is cut to fit.
    if (sorel_utf8_to_wchar(g->wszWorkPath, cwd, SOREL_PATH_CHARS) != 0 ||
        sorel_utf8_to_wchar(g->wszSecondPath, cwd, SOREL_PATH_CHARS) != 0 ||
        sorel_utf8_to_wchar(g->wszTempPath, "./molte/tmp", SOREL_PATH_CHARS) != 0 ||
        sorel_utf8_to_wchar(g->wszLogPath, log_path, SOREL_PATH_CHARS) != 0)
        goto failed;
    // These settings take effect through SorelHandlerInitializeEx below, so they have to be set
    // before that call.
    g->dwQueryTimeout = 10000;
    g->bEnableScheduledThread = 0;
    SOREL_LOG(QELO_LOG_INFO, "set bEnableScheduledThread = false");
    g->dwCacheTTLMinutes = 5;
    g->dwLogLevel = 0;
    g->bEnableCache = 1;
    g->bEnableBloomFilter = 1;

    // From here on the handler runs with these settings; handler_up tells the failure path to take
    // it down.
    rc = SorelHandlerInitializeEx(g);
    if (rc != 0) {
        SOREL_LOG(QELO_LOG_ERR, "SorelHandlerInitialize() failed =0X%X", (unsigned)rc);
        goto failed;
    }
    handler_up = true;

    // Stands until qelo_sorel_set_config applies a configuration carrying both GUIDs that
    // SetUserAgent needs.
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

    // The context is the callback argument, which is why it must outlive the handler. A failure of
    // either registration is only logged and init still succeeds.
    rc = RegisterSorelHandlerEventCallback(SorelEventCallBack, ctx);
    if (rc != 0)
        SOREL_LOG(QELO_LOG_ERR, "RegisterSorelHandlerEventCallback() failed =0X%X", (unsigned)rc);
    rc = RegisterSorelHandlerUpdateProgressCallback(qelo_sorel_callback, NULL);
    if (rc != 0)
        SOREL_LOG(QELO_LOG_ERR, "RegisterSorelHandlerUpdateProgressCallback() failed =0X%X", (unsigned)rc);

    // The query table the engines call; its hooks take the engine and do not read the context.
    ctx->m_handle.size = sizeof(Kx_SOREL_HANDLE);
    ctx->m_handle.reserved = NULL;
    ctx->m_handle.query = sorel_query_crc;
    ctx->m_handle.free_bucket = sorel_free_bucket;
    ctx->m_handle.lcrc_enum = sorel_lcrcenum;
    ctx->m_handle.vinf_enum = sorel_vinfenum;
    // SorelEventCallBack calls this purge function when a new pattern arrives; NULL there means no
    // purge.
    ctx->m_purge_cache = option->purge_cache;
    ctx->m_try_update = option->try_update;
    SOREL_LOG(QELO_LOG_INFO, "m_try_update() %d", ctx->m_try_update);

    g_free(cwd);
    g_free(log_path);
    SOREL_TRACE_OUT();
    return ctx;

// The fail-open state set up above is left in place on this path.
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

// The check thread stops first, then the handler, whose event callback holds this context, and
// only then are the applied configuration, the server list, the global URL and the context freed.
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
    // Pairs with the fail-open init at the start of qelo_sorel_init.
    qelo_sorel_failopen_fini(&qelo_sorel_failopen);
    SOREL_TRACE_OUT();
}

// The check thread starts only when the applied configuration enables the module; before any
// configuration is applied the calloc'd context leaves it off.
int qelo_sorel_start(qelo_sorel_ctx *ctx)
{
    SOREL_TRACE_IN();
    if (!ctx) {
        SOREL_LOG(QELO_LOG_ERR, "NULL == pctx");
        SOREL_TRACE_OUT();
        return -1;
    }
    uint32_t version = 0;
    // Only logged, yet the function returns this query's result, so start reports a failed version
    // query even when the check thread was started.
    int rc = SorelGetBloomFilterPatternVersion(&version);
    if (rc != 0)
        SOREL_LOG(QELO_LOG_ERR, "SorelGetBloomFilterPatternVersion() failed =0X%X", (unsigned)rc);
    else
        SOREL_LOG(QELO_LOG_INFO, "SorelGetBloomFilterPatternVersion() = %u", version);
    if (ctx->m_config.sorel_enable) {
        SOREL_LOG(QELO_LOG_INFO, "Sorel enable = 1, start check thread.");
        start_check_server(ctx);
    } else {
        SOREL_LOG(QELO_LOG_INFO, "Sorel enable = 0, *NOT* to start check thread.");
    }
    SOREL_TRACE_OUT();
    return rc;
}

// Stops the check thread if one runs; with a context it returns 0 either way.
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

// Returns a pointer into the context, valid until qelo_sorel_fini frees it.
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

// ---- configuration ----

}  // extern "C"

namespace {

// Counters for the log lines of qelo_sorel_set_config: calls counts every offered configuration,
// skips those equal to the applied one.
volatile int32_t g_set_config_calls = 0;
volatile int32_t g_set_config_skips = 0;
// 1 means verify the server's certificate; ApplyConfig stores it from each applied configuration
// and set_server_config reads it.
volatile uint32_t g_verify_peer = 1;
// A GMutex with static storage needs no g_mutex_init; it serialises every call of
// set_server_config.
GMutex g_server_config_mutex;

// For log lines: a NULL text prints as "(null)".
const char *Show(const char *text) { return text ? text : "(null)"; }

// Equal when both point to the same text (both NULL included) or both exist with the same bytes;
// NULL against any text, even an empty one, is unequal.
bool TextEqual(const char *a, const char *b) { return a == b || (a && b && strcmp(a, b) == 0); }

// The first member that differs, named in a debug line; false when none does. pout is the applied copy,
// pin the configuration offered. Secrets are named, never shown.
bool ConfigDiffers(const qelo_global_config *pout, const qelo_global_config *pin)
{
// Each macro returns on the first member that differs, so the debug line names only that member
// and the rest are not compared.
#define SOREL_DIFF_INT(m)                                                                                 \
    if (pout->m != pin->m) {                                                                              \
        SOREL_LOG(QELO_LOG_DEBUG, "pout->" #m " != pin->" #m);                                            \
        return true;                                                                                      \
    }
#define SOREL_DIFF_TEXT(m)                                                                                \
    if (!TextEqual(pout->m, pin->m)) {                                                                    \
        SOREL_LOG(QELO_LOG_DEBUG, "pout->" #m " != pin->" #m);                                            \
        return true;                                                                                      \
    }
#define SOREL_DIFF_SHOWN(m)                                                                               \
    if (!TextEqual(pout->m, pin->m)) {                                                                    \
        SOREL_LOG(QELO_LOG_DEBUG, "pout->" #m "(%s) != pin->" #m "(%s)", Show(pout->m), Show(pin->m));    \
        return true;                                                                                      \
    }
    // TEXT is used for the proxy address and credentials so their values stay out of the log;
    // SHOWN prints both values.
    SOREL_DIFF_INT(sorel_enable)
    SOREL_DIFF_INT(n_sorel_server)
    SOREL_DIFF_INT(global_server_enable)
    SOREL_DIFF_INT(disable_verify_peer)
    SOREL_DIFF_SHOWN(sorel_global_server)
    SOREL_DIFF_INT(proxy_enable)
    SOREL_DIFF_INT(proxy_port)
    SOREL_DIFF_TEXT(proxy_addr)
    SOREL_DIFF_INT(proxy_auth_enable)
    SOREL_DIFF_TEXT(proxy_auth_user)
    SOREL_DIFF_TEXT(proxy_auth_pass)
    if (pin->n_sorel_server >= 1) {
        // An array that is missing compares unequal to one that is there; two missing ones are equal.
        bool same = pout->sorel_servers == pin->sorel_servers ||
                    (pout->sorel_servers && pin->sorel_servers && qelo_strv_equal(pout->sorel_servers, pin->sorel_servers));
        // When pin's n_sorel_server is 0 the server arrays are not compared at all, even if they
        // differ.
        if (!same) {
            SOREL_LOG(QELO_LOG_DEBUG, "pout->sorel_servers != pin->sorel_servers");
            return true;
        }
    }
    SOREL_DIFF_SHOWN(manager_guid)
    SOREL_DIFF_SHOWN(agent_guid)
    // These three change the user agent or whether updates may run, so they count as well.
    SOREL_DIFF_SHOWN(tenant_guid)
    SOREL_DIFF_SHOWN(company_id)
    SOREL_DIFF_INT(pattern_ring_paused)
#undef SOREL_DIFF_INT
#undef SOREL_DIFF_TEXT
#undef SOREL_DIFF_SHOWN
    return false;
}

// Duplicates a text; false only when a text that exists could not be copied.
bool Dup(char **out, const char *text)
{
    *out = text ? strdup(text) : NULL;
    // A NULL text gives NULL and true; a strdup that fails leaves NULL and gives false.
    return !text || *out;
}

// The applied copy: every scalar of the record, its own copies of the texts this library compares and
// reads, and no other pointer (the sender frees its record after the event).
bool CopyConfig(qelo_global_config *dst, const qelo_global_config *src)
{
    // The memcpy takes every scalar and also every pointer of the sender; the lines below null
    // each pointer so that the copy neither reads nor frees the sender's memory after the event.
    memcpy(dst, src, sizeof *dst);
    qelo_global_config *d = dst;
    d->sorel_servers = NULL;
    d->sorel_global_server = d->proxy_addr = d->proxy_auth_user = d->proxy_auth_pass = NULL;
    d->manager_guid = d->agent_guid = d->tenant_guid = d->company_id = NULL;
    d->host_guid = d->host_name = d->tenant_name = d->tavry_server = NULL;
    d->tavry_proxy.host = d->tavry_proxy.user = d->tavry_proxy.password = NULL;
    d->database_key = d->agent_version = d->agent_harden_password = NULL;
    d->yrd_host_guid = d->yrd_tenant_guid = d->yrd_inv_url = d->yrd_hardcode_device_key = NULL;
    d->yrd_device_key = d->yrd_backend_url = d->yrd_device_id = d->yrd_server_key = NULL;
    d->fast_track_status = d->skip_fs_types_rts = NULL;
    d->manager_proxy.host = d->manager_proxy.user = d->manager_proxy.password = NULL;
    d->cpu_usage = d->sys_root_ca = d->filter_driver_ver = d->vfs_filter_driver_ver = NULL;
    d->blp_reset_timestamp = NULL;
    d->blp_vask_driver = NULL;

    // Stops at the first failed copy; texts copied so far stay in the record, and
    // qelo_sorel_set_config frees them through sorel_free_applied_config when the result is false.
    bool ok = Dup(&d->sorel_global_server, src->sorel_global_server) && Dup(&d->proxy_addr, src->proxy_addr) &&
              Dup(&d->proxy_auth_user, src->proxy_auth_user) && Dup(&d->proxy_auth_pass, src->proxy_auth_pass) &&
              Dup(&d->manager_guid, src->manager_guid) && Dup(&d->agent_guid, src->agent_guid) &&
              Dup(&d->tenant_guid, src->tenant_guid) && Dup(&d->company_id, src->company_id);
    // Example: n_sorel_server 3 and servers {"a", "b", NULL} give n 2 and a three-slot array {"a",
    // "b", NULL}; the count field itself keeps the sender's value.
    if (ok && src->sorel_servers) {
        // The texts up to the count or the first NULL, whichever comes first, and a NULL after them.
        int n = 0;
        while (n < src->n_sorel_server && src->sorel_servers[n]) n++;
        d->sorel_servers = static_cast<char **>(calloc(static_cast<size_t>(n) + 1, sizeof(char *)));
        ok = d->sorel_servers != NULL;
        // Slots past a failed copy stay NULL from calloc, so the array is still NULL-terminated
        // for freeing.
        for (int i = 0; ok && i < n; i++) ok = Dup(&d->sorel_servers[i], src->sorel_servers[i]);
    }
    return ok;
}

// Wide text into a field of max characters; an unset text leaves it empty.
void SetWide(wchar_t *field, const char *text, size_t max)
{
    // Any failed conversion leaves the field empty rather than partly written.
    if (sorel_utf8_to_wchar(field, text ? text : "", max) != 0)
        memset(field, 0, max * sizeof(wchar_t));
}

// The user agent that names this agent to the reputation servers; the old one stays when the two GUIDs
// are missing or the text cannot be made.
void SetUserAgent(const qelo_global_config *c)
{
    // The result is "ZQ;QWU;" followed by the agent's full version, the manager GUID and the agent
    // GUID, joined by semicolons, then the optional tenant and company parts.
    if (!c->manager_guid || !c->agent_guid)
        return;
    std::string version;
    AgentVersion::GetInstance().GetAgentFullVersionString(version);
    std::string agent = "ZQ;QWU;" + version + ";" + c->manager_guid + ";" + c->agent_guid;
    if (c->tenant_guid)
        agent += std::string(";TENANT_ID=") + c->tenant_guid;
    if (c->company_id)
        agent += std::string(";VZR_ID=") + c->company_id;
    // mbstowcs with a NULL target counts wide characters under the current locale; (size_t)-1
    // marks bytes it cannot convert, and then the old user agent stays.
    size_t n = mbstowcs(NULL, agent.c_str(), 0);
    wchar_t *wide = n == static_cast<size_t>(-1) ? NULL : static_cast<wchar_t *>(calloc(n + 1, sizeof(wchar_t)));
    if (!wide) {
        SOREL_LOG(QELO_LOG_ERR, "Failed to allocate Sorel UserAgent");
        return;
    }
    // n + 1 covers the terminating null, which calloc has already zeroed.
    mbstowcs(wide, agent.c_str(), n + 1);
    int rc = SorelSetUserAgent(wide);
    if (rc != 0)
        SOREL_LOG(QELO_LOG_ERR, "ERROR SorelSetUserAgent() failed = 0X%X)", (unsigned)rc);
    else
        SOREL_LOG(QELO_LOG_INFO, "Sorel UserAgent: %ls\n", wide);
    free(wide);
}

void DumpServerConfig(const SOREL_SERVER_CONFIG_EX *c)
{
    // Returns at once unless debug logging is on, so the handler is not asked for its SSL options
    // otherwise; the proxy password is never logged.
    if (!QELO_LOG_ENABLED(QELO_LOG_DEBUG))
        return;
    SOREL_LOG(QELO_LOG_DEBUG, "********** Dump Server Config **********");
    SOREL_LOG(QELO_LOG_DEBUG, "Server Config =>");
    SOREL_LOG(QELO_LOG_DEBUG, "Server Path = %s", sorel_wchar_to_utf8(c->wszServerPath, SOREL_PATH_CHARS).c_str());
    SOREL_LOG(QELO_LOG_DEBUG, "bUseProxy = %d", (int)c->bUseProxy);
    if (c->bUseProxy) {
        SOREL_LOG(QELO_LOG_DEBUG, "Proxy Server = %s",
                  sorel_wchar_to_utf8(c->wszProxyServer, SOREL_PATH_CHARS).c_str());
        SOREL_LOG(QELO_LOG_DEBUG, "Proxy Port = %u", c->dwProxyPort);
        SOREL_LOG(QELO_LOG_DEBUG, "Proxy User = %s", sorel_wchar_to_utf8(c->wszProxyUser, SOREL_USER_CHARS).c_str());
    }
    // The struct starts from the handler's defaults before the current options are read into it.
    SOREL_SSL_OPTIONS_EX ssl;
    memset(&ssl, 0, sizeof ssl);
    SorelLoadDefaultSSLOptionEx(2, &ssl);
    SorelGetSSLOptionsEx(&ssl);
    SOREL_LOG(QELO_LOG_DEBUG, "SSL Config =>");
    SOREL_LOG(QELO_LOG_DEBUG, " Use VerifyPeer= %u", ssl.dwVerifyPeer);
}

// Steps 4 to 14 of applying a configuration that differs from the applied one.
int ApplyConfig(qelo_sorel_ctx *ctx)
{
    // Works on the copy qelo_sorel_set_config has just made; a disabled configuration gets no
    // servers and succeeds with 0.
    qelo_global_config *c = &ctx->m_config;
    if (!c->sorel_enable) {
        c->n_sorel_server = 0;
        return 0;
    }
    sorel_server_entry *g = &ctx->m_global_server;
    // The previous global URL is freed first; g->url then becomes a fresh copy or stays NULL.
    if (g->url) {
        SOREL_LOG(QELO_LOG_DEBUG, "[SCAN] old Sorel global server = [%s]", g->url);
        free(g->url);
        g->url = NULL;
    }
    g->global = 1;
    // With the global server on, the list holds that one URL and the local servers are ignored;
    // otherwise the list is built from the local servers and their count.
    if (c->global_server_enable) {
        if (c->sorel_global_server) {
            g->url = strdup(c->sorel_global_server);
        } else {
            SOREL_LOG(QELO_LOG_CRIT, "Sorel global server is enabled, but no URL form ZQM");
        }
        char *one[] = {g->url, NULL};
        sorel_serverlist_new(ctx, one, 1, 1);
        SOREL_LOG(QELO_LOG_NOTICE, "Add Sorel global server(%s) to server list", Show(g->url));
    } else {
        SOREL_LOG(QELO_LOG_DEBUG, "[SCAN] Use local Sorel [%d] servers Only.", c->n_sorel_server);
        sorel_serverlist_new(ctx, c->sorel_servers, c->n_sorel_server, 0);
    }
    unsigned global = 1;
    // When a list was built, its first entry becomes the current server; with no list the global
    // entry is used and global stays 1 even if the global server is off.
    if (ctx->m_server_list) {
        ctx->m_current_server = static_cast<sorel_server_entry *>(ctx->m_server_list->data);
        global = c->global_server_enable ? 1 : 0;
    } else {
        ctx->m_current_server = g;
    }
    // A NULL URL is passed on as is; only the log line shows it as empty.
    const char *url = ctx->m_current_server->url;
    SOREL_LOG(QELO_LOG_NOTICE, "Set Sorel Scan Server= [%s]", url ? url : "");
    sorel_set_server_path(&ctx->m_server_config, url);

    // Missing GUIDs keep the user agent set before, at first the placeholder from init.
    SetUserAgent(c);

    // The timeout is read back and written again unchanged; a failure of either call, or of the
    // period below, ends the apply with -1 before any server configuration is sent.
    uint32_t timeout = 0;
    int rc = SorelGetQueryTimeout(&timeout);
    if (rc != 0) {
        SOREL_LOG(QELO_LOG_DEBUG, "ERROR SorelGetQueryTimeout() %d", rc);
        SOREL_LOG(QELO_LOG_ERR, "qelo_sorel_set_config()");
        return -1;
    }
    SOREL_LOG(QELO_LOG_INFO, "SorelGetQueryTimeout() %u", timeout);
    rc = SorelSetQueryTimeout(timeout);
    if (rc != 0) {
        SOREL_LOG(QELO_LOG_DEBUG, "ERROR SorelSetQueryTimeout() %d", rc);
        SOREL_LOG(QELO_LOG_ERR, "qelo_sorel_set_config()");
        return -1;
    }
    rc = SorelSetForceQueryPeriod(300);
    if (rc != 0) {
        SOREL_LOG(QELO_LOG_DEBUG, "ERROR SorelSetForceQueryPeriod() %d", rc);
        SOREL_LOG(QELO_LOG_ERR, "qelo_sorel_set_config()");
        return -1;
    }

    // Local servers are always reached without proxy.
    SOREL_SERVER_CONFIG_EX *s = &ctx->m_server_config;
    // Example: global server on with proxy_enable 1 gives bUseProxy 1; global server off gives 0
    // whatever proxy_enable says. The proxy fields are cleared first, so no earlier values remain
    // when the proxy is off.
    s->bUseProxy = c->global_server_enable && c->proxy_enable ? 1 : 0;
    memset(s->wszProxyServer, 0, sizeof s->wszProxyServer);
    memset(s->wszProxyUser, 0, sizeof s->wszProxyUser);
    memset(s->wszProxyPassword, 0, sizeof s->wszProxyPassword);
    s->dwProxyPort = 0;
    if (s->bUseProxy) {
        SetWide(s->wszProxyServer, c->proxy_addr, SOREL_PATH_CHARS);
        s->dwProxyPort = static_cast<uint32_t>(c->proxy_port);
        SetWide(s->wszProxyUser, c->proxy_auth_user, SOREL_USER_CHARS);
        SetWide(s->wszProxyPassword, c->proxy_auth_pass, SOREL_USER_CHARS);
    }
    // Only the value 1 turns verification off; 0, 2 or any other value keeps it on.
    sorel_set_verify_peer(c->disable_verify_peer == 1 ? 0 : 1);
    // Sends the server settings and SSL options, and its result is the apply's result;
    // DumpServerConfig runs whatever it returned.
    rc = set_server_config(ctx, s, global);
    DumpServerConfig(s);
    return rc;
}

}  // namespace

extern "C" {

// Sequentially consistent atomic access; sorel_set_verify_peer returns the value it stored.
unsigned sorel_get_verify_peer(void) { return __atomic_load_n(&g_verify_peer, __ATOMIC_SEQ_CST); }

unsigned sorel_set_verify_peer(unsigned value)
{
    __atomic_store_n(&g_verify_peer, value, __ATOMIC_SEQ_CST);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    return value;
}

// Either NULL array gives FALSE with a glib warning, even when both are NULL; the same array gives
// TRUE.
gboolean qelo_strv_equal(char **strv1, char **strv2)
{
    if (!strv1) {
        g_warning("strv1 != NULL");
        return FALSE;
    }
    if (!strv2) {
        g_warning("strv2 != NULL");
        return FALSE;
    }
    if (strv1 == strv2)
        return TRUE;
    // Compares pairwise until one runs out; {"a","b",NULL} against {"a",NULL} ends with "b" left
    // over, so the last line returns FALSE.
    for (; *strv1 && *strv2; strv1++, strv2++)
        if (strcmp(*strv1, *strv2) != 0)
            return FALSE;
    return *strv1 == NULL && *strv2 == NULL;
}

// Frees the server array and the eight texts CopyConfig duplicates and nulls each, so a second
// call frees nothing twice; the record's other pointers are left alone.
void qelo_global_config_freestr(qelo_global_config *config)
{
    if (!config) {
        SOREL_LOG(QELO_LOG_DEBUG, "ERROR qelo_global_config_freestr()");
        return;
    }
    if (config->sorel_servers) {
        for (char **p = config->sorel_servers; *p; p++) free(*p);
        free(config->sorel_servers);
        config->sorel_servers = NULL;
    }
    char **texts[] = {&config->proxy_addr,  &config->proxy_auth_user, &config->proxy_auth_pass,
                      &config->sorel_global_server, &config->manager_guid, &config->agent_guid,
                      &config->tenant_guid, &config->company_id};
    for (char **t : texts) {
        free(*t);
        *t = NULL;
    }
}

// Everything below runs under g_server_config_mutex, which each of the three returns releases.
int set_server_config(qelo_sorel_ctx *ctx, SOREL_SERVER_CONFIG_EX *server_config, unsigned global)
{
    g_mutex_lock(&g_server_config_mutex);
    int mode = 0;
    // A failed scan-mode query returns -1 before any setting is sent.
    int rc = SorelGetScanMode(&mode);
    if (rc != 0) {
        SOREL_LOG(QELO_LOG_ERR, "ERROR SorelGetScanMode() 0X%X", (unsigned)rc);
        SOREL_LOG(QELO_LOG_ERR, "set_server_config");
        g_mutex_unlock(&g_server_config_mutex);
        return -1;
    }
    SOREL_LOG(QELO_LOG_INFO, "%s", mode == SOREL_CLOUD_SCAN ? "SorelGetScanMode(): CLOUD_SCAN" : "SorelGetScanMode(): LOCAL_SCAN");
    // A NULL server configuration returns 0 after the mode check, with nothing sent.
    if (!server_config) {
        SOREL_LOG(QELO_LOG_WARNING, "pserver_config is NULL");
        g_mutex_unlock(&g_server_config_mutex);
        return 0;
    }
    SOREL_LOG(QELO_LOG_INFO, "SorelSetServerConfigEx()[%s]",
              sorel_wchar_to_utf8(server_config->wszServerPath, SOREL_PATH_CHARS).c_str());
    // dwHeader is set on every call before the configuration goes to the handler.
    server_config->dwHeader = 1;
    rc = SorelSetServerConfigEx(server_config);
    if (rc != 0)
        SOREL_LOG(QELO_LOG_ERR, "ERROR SorelSetServerConfig() 0X%X", (unsigned)rc);
    // The cache is purged after every server change whether or not the set succeeded, and the
    // value returned is that of the SSL step; a failed server set is only logged.
    SorelCachePurge();
    // The integer itself becomes the callback's pointer argument, not the address of anything; a
    // NULL ctx passes 0.
    intptr_t paused = ctx ? ctx->m_config.pattern_ring_paused : 0;
    RegisterSorelHandlerAskUpdateCallback(sorel_check_updatable, reinterpret_cast<void *>(paused));
    SOREL_SSL_OPTIONS_EX ssl;
    memset(&ssl, 0, sizeof ssl);
    // The SSL options start from the handler's defaults and only dwVerifyPeer is changed.
    SorelLoadDefaultSSLOptionEx(2, &ssl);
    // Local servers are verified like the global one: a reputation answer from an unchecked peer could
    // let malware pass as clean.
    ssl.dwVerifyPeer = sorel_get_verify_peer();
    rc = SorelSetSSLOptionsEx(&ssl);
    if (rc != 0)
        SOREL_LOG(QELO_LOG_ERR, "ERROR SorelSetSSLOptionsEx %d", rc);
    else
        SOREL_LOG(QELO_LOG_INFO, "global:%u, SorelSetSSLOptionsEx verify_peer(%u)", global, ssl.dwVerifyPeer);
    g_mutex_unlock(&g_server_config_mutex);
    return rc;
}

// Applies a configuration only when it differs from the applied copy; an identical offer returns 0
// with nothing touched.
int qelo_sorel_set_config(qelo_sorel_ctx *ctx, qelo_global_config *config)
{
    SOREL_TRACE_IN();
    if (!ctx || !config) {
        SOREL_LOG(QELO_LOG_ERR, "qelo_sorel_set_config()");
        SOREL_TRACE_OUT();
        return -1;
    }
    int calls = __atomic_add_fetch(&g_set_config_calls, 1, __ATOMIC_SEQ_CST);
    // Example: an offer differing only in proxy_auth_pass is applied, while one differing only in
    // a field ConfigDiffers does not check, such as host_name, is skipped.
    if (!ConfigDiffers(&ctx->m_config, config)) {
        int skips = __atomic_add_fetch(&g_set_config_skips, 1, __ATOMIC_SEQ_CST);
        SOREL_LOG(QELO_LOG_CRIT, "Skip set config because it's the same config %d/%d", skips, calls);
        SOREL_TRACE_OUT();
        return 0;
    }
    SOREL_LOG(QELO_LOG_CRIT, "set config because it's not the same config %d/%d",
              __atomic_load_n(&g_set_config_skips, __ATOMIC_SEQ_CST), calls);
    // The check thread is stopped and the old copy and server list freed before the new copy is
    // made; nothing here starts the thread again.
    if (ctx->m_thread)
        stop_check_server(ctx);
    sorel_free_applied_config(&ctx->m_config);
    sorel_serverlist_delete(ctx);
    int rc = -1;
    // rc starts at -1 so that a failed copy is reported without running ApplyConfig.
    if (!CopyConfig(&ctx->m_config, config))
        SOREL_LOG(QELO_LOG_ERR, "qelo_sorel_set_config()");
    else
        rc = ApplyConfig(ctx);
    // A configuration that did not take must not be mistaken for the applied one next time.
    if (rc != 0)
        sorel_free_applied_config(&ctx->m_config);
    SOREL_TRACE_OUT();
    return rc;
}

// ---- engine query hooks: called on the engines' scan threads, many at a time; they keep no state ----

int sorel_query_crc(void *engine, uint32_t kind, const uint8_t *data, uint32_t length, uint8_t **result,
                    uint32_t *result_length, uint32_t flags, void **bucket)
{
    // Passes every argument straight to SorelQuery and returns its code unchanged; the switch only
    // picks a log line and level.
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

// Straight pass-through; the handler's code is returned unchanged.
int sorel_free_bucket(void *engine, void *bucket)
{
    int rc = SorelFreeBucket(engine, bucket);
    SOREL_LOG(QELO_LOG_DEBUG, "sorel_free_bucket() get [0x%08x]", (unsigned)rc);
    return rc;
}

// Reports success without touching the output pointers, so callers get back whatever they passed
// in.
int sorel_lcrcenum(void *engine, void **data, uint32_t *length)
{
    (void)engine;
    (void)data;
    (void)length;
    return 0;
}

// Like sorel_lcrcenum: 0 with nothing enumerated.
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

// Runs on the handler's own threads: failures count towards fail-open, a new pattern empties the caller's
// cache.
void SorelEventCallBack(_SOREL_EVENT *event, void *ctx)
{
    // ctx is the context registered with this callback in qelo_sorel_init.
    SOREL_LOG(QELO_LOG_DEBUG, "SorelEventCallBack() thread(%d) pctx(%p)", get_thread_ID(), ctx);
    if (!event)
        return;
    Sorel_dump_SOREL_EVENT(event);
    // Network timeouts and network errors count against fail-open on every event; a server error
    // counts only when dwParam is 404; other event types are ignored.
    switch (event->evtType) {
    case SOREL_QUERY_ERR_NETWORK_TIMEOUT:
        SOREL_LOG(QELO_LOG_DEBUG, "ERROR SorelEventCallBack() SOREL_QUERY_ERR_NETWORK_TIMEOUT");
        qelo_sorel_failopen_update_status(&qelo_sorel_failopen, false);
        break;
    case SOREL_QUERY_ERR_SERVER_ERROR:
        if (event->dwParam == 404) {
            SOREL_LOG(QELO_LOG_NOTICE, "ERROR SorelEventCallBack() SOREL_QUERY_ERR_SERVER_ERROR");
            qelo_sorel_failopen_update_status(&qelo_sorel_failopen, false);
        }
        break;
    case SOREL_QUERY_ERR_NETWORK_ERROR:
        SOREL_LOG(QELO_LOG_NOTICE, "ERROR SorelEventCallBack() SOREL_QUERY_ERR_NETWORK_ERROR");
        qelo_sorel_failopen_update_status(&qelo_sorel_failopen, false);
        break;
    case SOREL_NEW_BLOOM_PATTERN_DOWNLOADED: {
        SOREL_LOG(QELO_LOG_WARNING, "SorelEventCallBack() SOREL_NEW_BLOOM_PATTERN_DOWNLOADED");
        qelo_sorel_ctx *c = static_cast<qelo_sorel_ctx *>(ctx);
        if (c) {
            SOREL_LOG(QELO_LOG_DEBUG, "Send Purge Cache f= %p", reinterpret_cast<void *>(c->m_purge_cache));
            // Checked because init copies the caller's purge function as given, NULL included.
            if (c->m_purge_cache)
                c->m_purge_cache();
        }
        break;
    }
    default:
        break;
    }
}

}  // extern "C"

namespace {
// One value for the whole library, shared by every context and download.
double g_download_position = 0;  // the update progress last shown
}  // namespace

extern "C" {

// Example: done 0.5 MiB shows nothing; 1.2 MiB is shown and stored; 2.0 MiB is 0.8 MiB past it and
// shows nothing. done equal to total shows as complete only when it is less than 1 MiB past the
// last shown position, otherwise as progress. A total of 0 resets; every call returns 0.
int qelo_sorel_callback(double total, double done, void *arg)
{
    (void)arg;
    if (total == 0) {
        g_download_position = 0;
    } else if (done - g_download_position >= 1048576.0) {
        SOREL_LOG(QELO_LOG_DEBUG, "Sorel pattern download: %.0f/%.0f", done, total);
        g_download_position = done;
    } else if (done == total) {
        SOREL_LOG(QELO_LOG_NOTICE, "Sorel pattern download complete: %.0f/%.0f", done, total);
        g_download_position = 0;
    }
    return 0;
}

// ---- utilities ----

int sorel_utf8_to_wchar(wchar_t *dst, const char *utf8, size_t len)
{
    // Returns -1 with dst untouched for a NULL text or a NULL or zero-length target; in every
    // other case dst ends null-terminated.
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
    // Decodes one code point per round and keeps reading after dst is full, so a text that gets
    // cut still has to be valid to its end.
    while (*p) {
        uint32_t c = *p;
        int more = 0;
        uint32_t min = 0;
        // Lead byte 0xxxxxxx is one byte, 110xxxxx two, 1110xxxx three, 11110xxx four; min is the
        // smallest code point each length may encode. Example: bytes C3 A9 give 0x03, then (0x03
        // << 6) | 0x29 = 0xE9.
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
        // A text ending inside a sequence meets its null byte here, which fails the continuation
        // test, so reading stops at the terminator.
        for (int i = 1; i <= more; i++) {
            if ((p[i] & 0xc0) != 0x80)
                goto invalid;
            c = (c << 6) | (p[i] & 0x3f);
        }
        // Rejects overlong forms (C0 80 yields 0, below min 0x80), values above U+10FFFF and
        // UTF-16 surrogates.
        if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff))
            goto invalid;
        p += more + 1;
        // Keeps one slot for the terminator; with len 4, "abcdef" stores "abc" and a null.
        if (n < len - 1)
            dst[n++] = static_cast<wchar_t>(c);
    }
    memset(dst + n, 0, (len - n) * sizeof(wchar_t));
    return 0;

// The logged offset is that of the lead byte of the bad sequence, and the whole target is cleared.
invalid:
    memset(dst, 0, len * sizeof(wchar_t));
    SOREL_LOG(QELO_LOG_ERR, "invalid UTF-8 at byte %ld", (long)(reinterpret_cast<const char *>(p) - utf8));
    SOREL_LOG(QELO_LOG_ERR, "sorel_utf8_to_wchar");
    return -1;
}

// Checks the current server configuration with the SSL options the handler holds now; -1 for no
// context or failed options, otherwise the handler's code.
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
    // The path is converted only when debug lines would be written.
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
        // Only a negative result counts as failure and is logged; the version line below prints
        // either way.
        int rc = KxGetPatternProperty(engine, KxPP_QUERY_VERSION, f.family, &v);
        if (rc < 0)
            SOREL_LOG(QELO_LOG_ERR, "KxGetPatternProperty() failed =0X%X", (unsigned)rc);
        // Example: v 1234567 prints as 12.345.67, from v / 100000, (v / 100) % 1000 and v % 100.
        SOREL_LOG(QELO_LOG_INFO, "%s%ld.%03d.%02d", f.label, (long)(uint16_t)(v / 100000), (int)((v / 100) % 1000),
                  (int)(v % 100));
    }
}

// Writes the sizes of basic types and of the handler and context structs to stdout, not to the
// log, and flushes so they appear at once.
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
