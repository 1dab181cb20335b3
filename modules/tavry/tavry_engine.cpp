/*
 * Drives the rating engine through its two halves: the HX_CS calls start the engine, set its
 * options and rate files, while the HX_UF calls create per-request context handles and read the
 * version. One process-wide TavryEngine holds the configuration in force under configLock_ and a
 * pool of context handles under poolLock_. A rating takes a handle from the pool, attaches
 * identity and digests, rates, and then returns or destroys the handle. StartEngine must run
 * before any rating: it sets options, starts the fail-open monitor, registers with the
 * health-check engine and only then opens the pool. A changed global configuration closes the
 * pool, drains it, reapplies the connection options and reopens it.
 */
#include "tavry_engine.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "scope_timer.h"
#include "tavry_log.h"

// Static so that the health-check engine, given its address at construction, registration and
// unregistration, sees one record for the whole process.
hc_srv_data_t TavryEngine::HCData;

namespace {

// Engine id and product name are passed to both HX_CS_initEng and HX_UF_initEng, so the two halves
// start under the same identity.
const char *const kEngineId = "halvex.tavry";
const char *const kProduct = "Norvane";
// SHA-1 of the empty file, which every prevalence service knows: the health check rates it.
const char *const kProbeSha1 = "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709";
// GetFileRating compares the first 14 characters of a request's GUID with this prefix and rates
// with the configured host GUID instead; the health check passes this value itself.
const char *const kHostGuidPrefix = "0000-0000-0000";
// Placeholder inside the health-check messages; HealthCheckCallbackFunc replaces its first
// occurrence with the configured server description.
const char *const kBackendMark = "__BACKEND_SETTING__";

// Health-check messages, chosen by class through tavryHCErrorStrings.
const char *const kMsgTimeout =
    "Connection to the Tavry service timed out.  Please check network connectivity to __BACKEND_SETTING__ on the "
    "agent's host.";
const char *const kMsgProxy =
    "Connection to the Tavry service timed out.  Please check the proxy settings that the managing server applies "
    "to the agent's outbound connections.";
const char *const kMsg408 =
    "A request to the Tavry service has timed out.  (HTTP error 408)  Please check network connectivity to "
    "__BACKEND_SETTING__ on the agent's host.  If the problem persists, contact your support provider.";
const char *const kMsg504 =
    "A request to the Tavry service has timed out.  (Gateway error 504)  Please check network connectivity to "
    "__BACKEND_SETTING__ on the agent's host.  If the problem persists, contact your support provider.";
const char *const kMsg5xx =
    "A request to the Tavry service has returned a server error (Server error 500, 501, 502, 503, 505).  If the "
    "problem persists, contact your support provider.";
const char *const kMsgRequestTimeout =
    "A request to the Tavry service has timed out.  Please check network connectivity to __BACKEND_SETTING__ on the "
    "agent's host.  If the problem persists, contact your support provider.";

// Maps engine levels to daemon levels: 0 critical, 1 error, 2 warning, 3 info, and any other
// value, negative ones included, debug.
int LevelConvert(int level)
{
    switch (level) {
    case 0: return QELO_LOG_CRIT;
    case 1: return QELO_LOG_ERR;
    case 2: return QELO_LOG_WARNING;
    case 3: return QELO_LOG_INFO;
    default: return QELO_LOG_DEBUG;
    }
}

// Drops the line early when the daemon level is disabled; null pointers print as empty text, so a
// callback with missing parts still logs.
void WriteEngineLine(int level, const char *function, const char *file, int line, const char *text)
{
    int daemonLevel = LevelConvert(level);
    if (QELO_LOG_ENABLED(daemonLevel))
        TAVRY_LOG(daemonLevel, "%s [%s:%d:%s]", text ? text : "", file ? file : "", line, function ? function : "");
}

}  // namespace

// The two halves of the rating engine log through one bridge each; both map the engine's levels alike.
int hxcse_log_level_convert(int level) { return LevelConvert(level); }
int crell_log_level_convert(int level) { return LevelConvert(level); }
void hxcse_write_log_cb_func(int level, const char *function, const char *file, int line, const char *text)
{
    WriteEngineLine(level, function, file, line, text);
}
void crell_write_log_cb_func(int level, const char *function, const char *file, int line, const char *text)
{
    WriteEngineLine(level, function, file, line, text);
}
// Accepts levels 0 to 4, which is LevelConvert's range from critical to debug; 5 and above are
// dropped.
int hxcse_check_log_cb_func(int level) { return level < 5; }
int crell_check_log_cb_func(int level) { return level < 5; }

// Formats into a 256-byte buffer, so longer messages are cut at 255 characters; vsnprintf always
// terminates the buffer.
void hxcse_write_log(int level, const char *function, const char *file, int line, const char *format, ...)
{
    char text[256];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    hxcse_write_log_cb_func(level, function, file, line, text);
}

// Logs through the same bridge the engine uses and tags each line with the caller's function, file
// and line.
#define HX_LOG(engineLevel, fmt, ...) hxcse_write_log(engineLevel, __func__, __FILE_NAME__, __LINE__, fmt, ##__VA_ARGS__)
#define HX_ERR 1
#define HX_INFO 3
#define HX_DEBUG 4

// Each row gives the message for one class from GetHCErrorString. Lookup takes the first matching
// row, and the {0, NULL} row ends the scan, so class 0 matches the proxy message before the
// terminator is reached.
const TavryHCErrorString tavryHCErrorStrings[] = {
    {-1, kMsgTimeout}, {5, kMsgTimeout},       {6, kMsgTimeout}, {0, kMsgProxy}, {7, kMsgProxy},
    {2, kMsg408},      {3, kMsg504},           {4, kMsg5xx},     {8, kMsgRequestTimeout},
    {9, kMsgRequestTimeout}, {0, NULL},
};

// Function-local static: it is built on the first call, with thread-safe initialization, and
// destroyed at process exit, which runs the destructor's cleanup.
TavryEngine *TavryEngine::GetInstance()
{
    static TavryEngine engine;
    return &engine;
}

// Hooks both halves' log output before any engine call and hands the health-check engine this
// module's record and callbacks; registration itself happens later, in StartEngine.
TavryEngine::TavryEngine()
{
    HX_CS_initLog(engineLog_, hxcse_write_log_cb_func, hxcse_check_log_cb_func);
    HX_UF_initLog(engineLog_, crell_write_log_cb_func, crell_check_log_cb_func);
    HCEngine::GetInstance()->InitHCSrvData(0, 0, TavryEngine::HCData, HealthCheckCallbackFunc, ShouldRunHCFunc);
}

// Closes the pool first so no rating can take a handle. It then unregisters and stops the monitor
// so no health check or fail-open probe starts a rating, and finally frees every handle still in
// the free list.
TavryEngine::~TavryEngine()
{
    AllowHandleGet(false);
    HCEngine::GetInstance()->UnregisterSrv(&TavryEngine::HCData);
    monitor.ThreadStop();
    ScopeLock lock(&poolLock_);
    for (HX_UF_CTX_HANDLE h : freeHandles_)
        HX_UF_uninitHandle(h);
    freeHandles_.clear();
}

// Only the HX_CS half is switched; the early return avoids an engine call when the state is
// unchanged.
void TavryEngine::EngineLogControl(bool enable)
{
    if (enable == engineLog_)
        return;
    engineLog_ = enable;
    HX_CS_enableLog(enable);
}

// Every failure after initEng calls StopEngine to undo what was done. Handles become available
// only at the end, so no rating runs against a half-configured engine, and started is set last so
// ShouldRunHCFunc skips health checks until then.
bool TavryEngine::StartEngine()
{
    int rc = HX_CS_initEng(kEngineId, kProduct, 0);
    if (rc != 1) {
        HX_LOG(HX_ERR, "HX_CS_initEng() failed: rc=%d", rc);
        return false;
    }
    if (!SetEngineDefaultConfig()) {
        HX_LOG(HX_ERR, "SetEngineDefaultConfig() failed");
        StopEngine();
        return false;
    }
    ReadEngineVersion();
    // The monitor calls FailOpenCallbackFunc, which reports success only when a probe rating
    // returns 1.
    monitor.Setup("TavryEngineMT", 0, [] { return TavryEngine::FailOpenCallbackFunc(); });
    if (!monitor.ThreadStart()) {
        HX_LOG(HX_ERR, "Start monitoring thread failed");
        StopEngine();
        return false;
    }
    HCEngine::GetInstance()->RegisterSrv(&TavryEngine::HCData);
    HX_LOG(HX_DEBUG, "Init Tavry engine ok, version=%s", version.c_str());
    AllowHandleGet(true);
    started = true;
    return true;
}

// Clearing started and closing the pool first stop new health checks and ratings.
// DeleteAllHandlesInPool then waits for ratings in flight before cached ratings are dropped and
// the engine is shut down.
bool TavryEngine::StopEngine()
{
    started = false;
    AllowHandleGet(false);
    DeleteAllHandlesInPool();
    HX_CS_purgeCache();
    HCEngine::GetInstance()->UnregisterSrv(&TavryEngine::HCData);
    monitor.ThreadStop();
    int rc = HX_CS_uninitEng();
    if (rc != 1) {
        HX_LOG(HX_ERR, "HX_CS_uninitEng() failed: rc=%d", rc);
        return false;
    }
    return true;
}

namespace {

// One u32 option; false (logged) when the engine refuses it. fmt names the option and its value once, the
// outcome follows.
bool SetU32(int option, uint32_t value, const char *what)
{
    // The engine reports success as a positive value; zero and negative values are failures.
    int rc = HX_CS_setOption(option, &value, sizeof(value));
    if (rc <= 0) {
        HX_LOG(HX_ERR, "HX_CS_setOption(%s) failed: rc=%d", what, rc);
        return false;
    }
    HX_LOG(HX_DEBUG, "HX_CS_setOption(%s) successfully", what);
    return true;
}

// Takes a non-const config because ConvertServerHostString also sets ratingProtocol, which
// SetProtocolAndTls reads afterwards, so callers must keep that order. The chosen host and port go
// to the engine as one server record.
bool SetServerAndProtocol(TavryConfig &config)
{
    std::string host;
    int port = 0;
    config.ConvertServerHostString(host, port);
    HX_CS_SERVER_INFO info;
    memset(&info, 0, sizeof(info));
    info.port = (uint16_t)port;
    snprintf(info.host, 258, "%s", host.c_str());  // at most 257 bytes of the host
    char what[400];
    snprintf(what, sizeof(what), "HX_CS_OPTION_RS_INFO=%s(%u)", info.host, (unsigned)info.port);
    int rc = HX_CS_setOption(HX_CS_OPTION_RS_INFO, &info, sizeof(info));
    if (rc <= 0) {
        HX_LOG(HX_ERR, "HX_CS_setOption(%s) failed: rc=%d", what, rc);
        return false;
    }
    HX_LOG(HX_DEBUG, "HX_CS_setOption(%s) successfully", what);
    return true;
}

// Sends the protocol first. Only with protocol 4 does it then set the four TLS options, stopping
// at the first one the engine refuses.
bool SetProtocolAndTls(const TavryConfig &config)
{
    char what[96];
    snprintf(what, sizeof(what), "HX_CS_OPTION_RATING_PROTOCOL=0x%.08x", config.ratingProtocol);
    if (!SetU32(HX_CS_OPTION_RATING_PROTOCOL, (uint32_t)config.ratingProtocol, what))
        return false;
    // Only the TLS protocol takes the TLS options; a service on another port speaks plain transport.
    if (config.ratingProtocol != 4)
        return true;
    return SetU32(HX_CS_OPTION_SSL_MIN_VERSION, 2, "HX_CS_OPTION_SSL_MIN_VERSION=2") &&
           SetU32(HX_CS_OPTION_SSL_VERIFYPEER, 1, "HX_CS_OPTION_SSL_VERIFYPEER=1") &&
           SetU32(HX_CS_OPTION_SSL_VERIFYHOST, 1, "HX_CS_OPTION_SSL_VERIFYHOST=1") &&
           SetU32(HX_CS_OPTION_SSL_CIPHER_SUITES, 1, "HX_CS_OPTION_SSL_CIPHER_SUITES=1");
}

}  // namespace

// Resets the stored configuration to defaults under the lock, then sends the server, rating type,
// cache size, both timeouts, protocol with TLS, and finally the service token. Any refusal ends
// the sequence with false. No proxy record is sent here.
bool TavryEngine::SetEngineDefaultConfig()
{
    {
        ScopeLock lock(&configLock_);
        config_.SetDefaultConfig();
    }
    if (!SetServerAndProtocol(config_))
        return false;
    char what[96];
    snprintf(what, sizeof(what), "HX_CS_OPTION_RATING_TYPE=0x%.08X", config_.ratingType);
    if (!SetU32(HX_CS_OPTION_RATING_TYPE, (uint32_t)config_.ratingType, what))
        return false;
    snprintf(what, sizeof(what), "HX_CS_OPTION_CACHE_SIZE=%d", config_.cacheSize);
    if (!SetU32(HX_CS_OPTION_CACHE_SIZE, (uint32_t)config_.cacheSize, what))
        return false;
    snprintf(what, sizeof(what), "HX_CS_OPTION_RS_TIMEOUT=%d sec", config_.serverTimeout);
    if (!SetU32(HX_CS_OPTION_RS_TIMEOUT, (uint32_t)config_.serverTimeout, what))
        return false;
    snprintf(what, sizeof(what), "HX_CS_OPTION_RS_CONN_TIMEOUT=%d sec", config_.connectTimeout);
    if (!SetU32(HX_CS_OPTION_RS_CONN_TIMEOUT, (uint32_t)config_.connectTimeout, what))
        return false;
    if (!SetProtocolAndTls(config_))
        return false;
    // The token's value goes to the engine only, never to a log line.
    int rc = HX_CS_setOption(HX_CS_OPTION_SERVICE_TOKEN, config_.serviceToken.c_str(),
                             (uint32_t)config_.serviceToken.size());
    if (rc <= 0) {
        HX_LOG(HX_ERR, "HX_CS_setOption(HX_CS_OPTION_SERVICE_TOKEN) failed: rc=%d", rc);
        return false;
    }
    HX_LOG(HX_DEBUG, "HX_CS_setOption(HX_CS_OPTION_SERVICE_TOKEN) successfully");
    return true;
}

// Runs when the global configuration changed while the engine is running. It resends server,
// protocol and proxy, but not rating type, cache size, timeouts or token.
bool TavryEngine::ApplyConnectionOptions()
{
    if (!SetServerAndProtocol(config_) || !SetProtocolAndTls(config_))
        return false;
    HX_CS_PROXY_INFO proxy;
    memset(&proxy, 0, sizeof(proxy));
    // Without a proxy, the zero-filled record is sent as it is.
    if (config_.useProxy) {
        proxy.type = (uint32_t)config_.proxyType;
        proxy.port = (uint16_t)config_.proxyPort;
        snprintf(proxy.host, sizeof(proxy.host), "%s", config_.proxyServer.c_str());
        snprintf(proxy.user, sizeof(proxy.user), "%s", config_.proxyUser.c_str());
        snprintf(proxy.password, sizeof(proxy.password), "%s", config_.proxyPassword.c_str());
    }
    int rc = HX_CS_setOption(HX_CS_OPTION_PROXY_INFO, &proxy, sizeof(proxy));
    // The password copy is wiped as soon as the engine has taken it, and neither log line prints
    // it.
    memset(proxy.password, 0, sizeof(proxy.password));
    if (rc <= 0) {
        HX_LOG(HX_ERR, "HX_CS_setOption(HX_CS_OPTION_PROXY_INFO: Server=%s, Port=%u, name=%s, type=%u) failed: rc=%d",
               proxy.host, (unsigned)proxy.port, proxy.user, proxy.type, rc);
        return false;
    }
    HX_LOG(HX_DEBUG, "HX_CS_setOption(HX_CS_OPTION_PROXY_INFO: Server=%s, Port=%u, name=%s, type=%u) successfully",
           proxy.host, (unsigned)proxy.port, proxy.user, proxy.type);
    // Cached ratings were obtained under the old settings; purging them sends later ratings to the
    // service as newly configured.
    HX_CS_purgeCache();
    return true;
}

// The configuration object decides whether anything changed. Only a running engine applies a
// change at once: the pool is closed and drained so no rating uses a handle built under the old
// options. The pool is then reopened even when applying fails, so ratings go on with whatever the
// engine accepted.
bool TavryEngine::UpdateEngineGlobalConfig(qelo_global_config *config)
{
    if (config == NULL)
        return false;
    bool changed;
    {
        ScopeLock lock(&configLock_);
        if (!config_.UpdateConfig(config))
            return false;
        changed = config_.changed;
    }
    if (started && changed) {
        HX_LOG(HX_DEBUG, "New global config is different from current one, update");
        AllowHandleGet(false);
        DeleteAllHandlesInPool();
        bool ok = ApplyConnectionOptions();
        AllowHandleGet(true);
        return ok;
    }
    HX_LOG(HX_DEBUG, "New global config is the same as current one, skip");
    return true;
}

// HX_UF_initEng runs only to read the version and is uninitialized at once, before the result is
// checked. The text is major.minor.build; for example, 2, 5 and 1031 give "2.5.1031".
bool TavryEngine::ReadEngineVersion()
{
    int rc = HX_UF_initEng(kEngineId, kProduct, 0);
    if (rc != 1) {
        HX_LOG(HX_ERR, "HX_UF_initEng() failed, rc=%d", rc);
        return false;
    }
    int major = 0, minor = 0, build = 0;
    rc = HX_UF_getEngineVersion(&major, &minor, &build);
    HX_UF_uninitEng();
    if (rc != 1) {
        HX_LOG(HX_ERR, "Can not get Tavry engine version: rc=%d", rc);
        return false;
    }
    char text[32];
    snprintf(text, sizeof(text), "%d.%d.%d", major, minor, build);
    version = text;
    return true;
}

// Set under poolLock_ so both of GetHandleFromPool's checks read it consistently.
void TavryEngine::AllowHandleGet(bool allow)
{
    ScopeLock lock(&poolLock_);
    handleGetAllowed_ = allow;
}

// Leaves *handle null on any failure, so callers can test it.
int TavryEngine::CreateHandle(HX_UF_CTX_HANDLE *handle)
{
    *handle = NULL;
    int rc = HX_UF_initHandle(handle);
    if (rc != 1)
        *handle = NULL;
    return rc;
}

void TavryEngine::DeleteHandle(HX_UF_CTX_HANDLE handle)
{
    if (handle)
        HX_UF_uninitHandle(handle);
}

// Returns 1 with a handle, else 0 or the engine's failure code. busyCount_ counts handles out of
// the pool plus those being created, and creation runs outside the lock.
int TavryEngine::GetHandleFromPool(HX_UF_CTX_HANDLE *handle)
{
    int freeCount = 0, busy = 0;
    {
        ScopeLock lock(&poolLock_);
        if (!handleGetAllowed_) {
            HX_LOG(HX_ERR, "get handle while not allowed");
            return 0;
        }
        if (!freeHandles_.empty()) {
            *handle = freeHandles_.back();  // last in, first out: the warmest handle
            freeHandles_.pop_back();
            ++busyCount_;
            return 1;
        }
        if (busyCount_ >= TAVRY_MAX_HANDLES) {
            HX_LOG(HX_ERR, "handle count > %d", TAVRY_MAX_HANDLES);
            return 0;
        }
        // The slot is taken before the handle exists, so racing callers cannot pass the limit.
        ++busyCount_;
    }
    HX_UF_CTX_HANDLE created = NULL;
    int rc = CreateHandle(&created);
    if (rc != 1) {
        {
            ScopeLock lock(&poolLock_);
            --busyCount_;
        }
        HX_LOG(HX_ERR, "CreateHandle() failed: rc=%d", rc);
        return rc;
    }
    {
        ScopeLock lock(&poolLock_);
        // The pool may have been closed while the handle was being built; the new handle is then
        // released so it cannot escape a drain.
        if (!handleGetAllowed_) {
            --busyCount_;
        } else {
            freeCount = (int)freeHandles_.size();
            busy = busyCount_;
            *handle = created;
            created = NULL;
        }
    }
    if (created != NULL) {
        HX_LOG(HX_ERR, "CreateHandle() while not allowed");
        DeleteHandle(created);
        return 0;
    }
    HX_LOG(HX_INFO, "new handle created, free handle count=%d, busy handle count=%d", freeCount, busy);
    return 1;
}

// Cleans the handle before it is offered again; this runs outside the lock because it touches only
// this handle.
void TavryEngine::PutHandleToPool(HX_UF_CTX_HANDLE handle)
{
    if (handle == NULL)
        return;
    HX_UF_cleanHandle(handle);
    ScopeLock lock(&poolLock_);
    --busyCount_;
    freeHandles_.push_back(handle);
}

// Waits through up to about 1002 sleeps of 1 ms, roughly a second, for busy handles to come back.
// It then gives up waiting and destroys only the handles in the free list, popping each under the
// lock and destroying it outside the lock.
void TavryEngine::DeleteAllHandlesInPool()
{
    for (int checks = 0;; ++checks) {
        {
            ScopeLock lock(&poolLock_);
            if (busyCount_ == 0)
                break;
        }
        if (checks >= 1002) {
            HX_LOG(HX_ERR, "delete all busy handle failed: timeout");
            break;
        }
        usleep(1000);
    }
    for (;;) {
        HX_UF_CTX_HANDLE h;
        {
            ScopeLock lock(&poolLock_);
            if (freeHandles_.empty())
                break;
            h = freeHandles_.front();
            freeHandles_.pop_front();
        }
        DeleteHandle(h);
    }
}

// Identity values are copied under configLock_ so a concurrent configuration change cannot alter
// them mid-rating. At most two query items are sent: company ID and tenant GUID, each only when
// set. On success the handle returns to the pool; on any failure it is destroyed and its busy slot
// released, so it is never reused.
int TavryEngine::GetFileRating(tagHX_CS_RATE_DATA *data, const char *guid, const unsigned char *sha1,
                               const unsigned char *md5)
{
    ScopeTimer timer("GetFileRating");
    HX_CS_QUERY_ITEM items[2];
    int count = 0;
    std::string companyId, tenantGUID, hostGUID;
    {
        ScopeLock lock(&configLock_);
        companyId = config_.companyId;
        tenantGUID = config_.tenantGUID;
        hostGUID = config_.hostGUID;
    }
    if (!companyId.empty()) {
        items[count++] = {1, "vzrid", companyId.c_str()};
        HX_LOG(HX_DEBUG, "Company ID: %s", companyId.c_str());
    }
    if (!tenantGUID.empty()) {
        items[count++] = {1, "tenantid", tenantGUID.c_str()};
        HX_LOG(HX_DEBUG, "Tenant GUID: %s", tenantGUID.c_str());
    }
    if (data == NULL || guid == NULL || (sha1 == NULL && md5 == NULL)) {
        HX_LOG(HX_ERR, "Invalid parameters: GUID is %s, sha1Binary is %s, md5Binary is %s", guid ? guid : "NULL",
               sha1 ? "valid" : "invalid", md5 ? "valid" : "invalid");
        return -1;
    }
    HX_UF_CTX_HANDLE handle = NULL;
    int rc = GetHandleFromPool(&handle);
    if (rc != 1) {
        HX_LOG(HX_ERR, "GetHandleFromPool() failed: rc=%d", rc);
        return rc;
    }
    // A GUID beginning with 0000-0000-0000, as the health check's does, is rated as the configured
    // host GUID; any other GUID is sent as given.
    const std::string useGuid = strncmp(guid, kHostGuidPrefix, 14) == 0 ? hostGUID : std::string(guid);
    HX_CS_HASH_HANDLE hash = NULL;
    rc = HX_UF_setHandleOption(handle, HX_UF_HANDLE_OPTION_GUID, useGuid.c_str(), (uint32_t)useGuid.size());
    if (rc != 1) {
        HX_LOG(HX_ERR, "HX_UF_setHandleOption(HX_UF_HANDLE_OPTION_GUID=%s) failed: rc=%d", useGuid.c_str(), rc);
    } else if ((rc = HX_CS_initHashHandle(&hash)) != 1) {
        hash = NULL;
        HX_LOG(HX_ERR, "HX_CS_initHashHandle() failed: rc=%d", rc);
    } else if (sha1 && (rc = HX_CS_setHashToHandle(hash, HX_CS_HASH_SHA1, sha1, 20)) != 1) {
        HX_LOG(HX_ERR, "HX_CS_setHashToHandle(HX_CS_HASH_SHA1) failed: rc=%d", rc);
    } else if (md5 && (rc = HX_CS_setHashToHandle(hash, HX_CS_HASH_MD5, md5, 16)) != 1) {
        HX_LOG(HX_ERR, "HX_CS_setHashToHandle(HX_CS_HASH_MD5) failed: rc=%d", rc);
    } else {
        // A preparation failure above ends the rating with its code and counts nothing on the monitor:
        // only the service's answer says something about the service.
        data->rating = -1;
        data->flags = 0;
        memset(data->result, 0, sizeof(data->result));
        data->hashHandle = hash;
        // The query items point into the local string copies, which stay alive until the function
        // returns.
        rc = HX_CS_rateFileCtx(NULL, NULL, data, NULL, NULL, count ? items : NULL, count, handle);
        if (rc != 1) {
            HX_LOG(HX_ERR, "HX_CS_rateFileCtx() failed: rc=%d", rc);
            monitor.IncreaseFailureCount();
        }
    }
    // The hash handle belongs to this call only; data keeps no pointer to it after return.
    if (hash != NULL)
        HX_CS_uninitHashHandle(hash);
    if (data != NULL)
        data->hashHandle = NULL;
    if (rc == 1) {
        PutHandleToPool(handle);
    } else {
        HX_LOG(HX_ERR, "DeleteHandle() because of error");
        DeleteHandle(handle);
        ScopeLock lock(&poolLock_);
        --busyCount_;
    }
    return rc;
}

// Needs at least 2*count characters and reads each pair as one byte; for example, "7F" becomes
// 127.
bool TavryEngine::HashStringToBinary(const char *hex, unsigned char *out, int count)
{
    if (hex == NULL || out == NULL || (int)strlen(hex) < count * 2)
        return false;
    for (int i = 0; i < count; ++i) {
        unsigned int byte = 0;
        char pair[3] = {hex[2 * i], hex[2 * i + 1], '\0'};
        if (sscanf(pair, "%02X", &byte) != 1)
            return false;
        out[i] = (unsigned char)byte;
    }
    return true;
}

// Rates the empty file's SHA-1 under the host-GUID prefix, so the request carries the configured
// host GUID. Returns GetFileRating's code, or -1 when the digest or memory cannot be prepared.
int TavryEngine::CheckServerStatus()
{
    unsigned char digest[20];
    if (!HashStringToBinary(kProbeSha1, digest, 20))
        return -1;
    tagHX_CS_RATE_DATA *data = static_cast<tagHX_CS_RATE_DATA *>(calloc(1, sizeof(tagHX_CS_RATE_DATA)));
    if (data == NULL)
        return -1;
    int rc = GetFileRating(data, kHostGuidPrefix, digest, NULL);
    free(data);
    return rc;
}

bool TavryEngine::FailOpenCallbackFunc() { return GetInstance()->CheckServerStatus() == 1; }

// Health checks run only after StartEngine has completed and before StopEngine has begun.
bool TavryEngine::ShouldRunHCFunc()
{
    if (GetInstance()->started)
        return true;
    QELO_LOG(QELO_LOG_DEBUG, "[HealthCheck] Tavry engine is not inited, give up");
    return false;
}

// Sorts an engine code into a message class. Exact codes are tested before the ranges that contain
// them; otherwise -727 would fall into class 6 and -747 into class 7. For example, -2504 gives 3,
// -650 gives 5, -760 gives 7 (the proxy message), -1500 gives 8 and -3000 gives 9. Any code from
// -699 upward, including 0 and -1, gives 5.
const char *TavryEngine::GetHCErrorString(int code)
{
    int cls;
    if (code == -2505 || (code >= -2503 && code <= -2500))
        cls = 4;
    else if (code == -2504)
        cls = 3;
    else if (code == -2408)
        cls = 2;
    else if (code == -747)
        cls = 0;
    else if (code == -727)
        cls = -1;
    else if (code >= -699)
        cls = 5;
    else if (code >= -740)
        cls = 6;
    else if (code >= -799)
        cls = 7;
    else if (code >= -1999)
        cls = 8;
    else
        cls = 9;
    for (const TavryHCErrorString *row = tavryHCErrorStrings; row->message; ++row)
        if (row->cls == cls)
            return row->message;
    return kMsgTimeout;
}

// Runs up to HCEngine::MaxRetryCount probes and stops at the first success. On failure, the
// placeholder in the last code's message is replaced by the server description, read under
// configLock_, and a strdup copy goes to result->message. The return value is always null.
void *TavryEngine::HealthCheckCallbackFunc(hc_result_t *result)
{
    if (result == NULL)
        return NULL;
    TavryEngine *engine = GetInstance();
    int rc = 0;
    for (int i = 0; i < HCEngine::MaxRetryCount; ++i) {
        rc = engine->CheckServerStatus();
        if (rc == 1)
            break;
    }
    if (rc == 1) {
        result->healthy = 1;
        result->message = NULL;
        return NULL;
    }
    std::string message = GetHCErrorString(rc);
    std::string description;
    {
        ScopeLock lock(&engine->configLock_);
        description = engine->config_.serverDescription;
    }
    size_t at = message.find(kBackendMark);
    if (at != std::string::npos)
        message.replace(at, strlen(kBackendMark), description);
    result->healthy = 0;
    result->message = strdup(message.c_str());
    QELO_LOG(QELO_LOG_ERR, "[HealthCheck] Lost connectivity to backend service (%d)", rc);
    return NULL;
}
