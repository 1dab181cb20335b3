// The agent's global configuration: conversion into the daemon's qelo_global_config, the suspicious-object
// list files scan control loads, and applying the result (thread-pool mode, agent version file, modules of
// the active features, worker count, the dispatcher's fan-out, file-system types the on-demand scan skips).
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <glib.h>

#include "am_global_config.h"
#include "cmd_handler.h"
#include "cmd_operations.h"
#include "cmd_convert.h"
#include "qelo_agent_version.h"
#include "qelo_am_config.h"
#include "qelo_healthcheck.h"
#include "qelo_log.h"
#include "qelo_module_mgr.h"
#include "qelo_prefix.h"
#include "scancache/cache.h"

using ZqaPluginAm::CAmGlobalConfig;

// Turns the agent's global configuration into a newly allocated qelo_global_config and applies it,
// with am_set_global_config driving the whole path. convert_global_config copies every field it
// uses and sizes the scan cache. It also sets the IPC time-out and rewrites the two
// suspicious-object list files through write_tollen_list_data before anything is accepted. Unless
// the thread-pool mode changed, the apply step updates the version file and sends the worker
// count, the record and the skipped file-system list as events that take ownership of their
// payloads. g_config_mutex serializes that apply step and g_last_sorel_enable, and
// g_cpu_label_mutex guards the shared cpuLabel that conversion writes.
std::mutex g_config_mutex;
std::mutex g_cpu_label_mutex;

namespace {

// The last sorel_enable applied, so that a change asks the agent to update its components.
int32_t g_last_sorel_enable = 0;

const char kWriter[] = "write_tollen_list_data";

// enable is always set, while authentication is filled only when a user name is present. Each text
// is a new allocation from LocalText, and any failed conversion clears *ok without stopping the
// rest.
void FillProxy(qelo_proxy_config &out, const ZqaCore::CProxyConfiguration &proxy, bool *ok)
{
    out.enable = 1;
    out.type = proxy.type;
    out.port = proxy.port;
    out.host = LocalText(proxy, proxy.address, ok);
    if (!proxy.user.empty()) {
        out.auth_enable = 1;
        out.user = LocalText(proxy, proxy.user, ok);
        out.password = LocalText(proxy, proxy.password, ok);
    }
}

// Any character that is no hexadecimal digit counts as 0.
int HexDigit(char c)
{
    int v = g_ascii_xdigit_value(c);
    return v < 0 ? 0 : v;
}

// Thin forwarder so that the list conversion uses the same action table as am_map_action.
int MapAction(int32_t agentAction)
{
    return am_map_action(agentAction);
}

// True when the two files hold the same bytes; a missing file equals only another missing one.
bool SameFiles(const char *a, const char *b)
{
    FILE *fa = fopen(a, "rbe");
    FILE *fb = fopen(b, "rbe");
    bool same;
    if (fa == NULL || fb == NULL) {
        same = fa == NULL && fb == NULL;
    } else {
        same = true;
        for (;;) {
            char ba[1024], bb[1024];
            size_t na = fread(ba, 1, sizeof(ba), fa);
            size_t nb = fread(bb, 1, sizeof(bb), fb);
            // A short read on one file only, or any differing byte in the chunk, ends the
            // comparison as different.
            if (na != nb || memcmp(ba, bb, na) != 0) {
                same = false;
                break;
            }
            // Both reads returned 0 together, so both files ended at the same length with equal
            // bytes.
            if (na == 0)
                break;
        }
    }
    if (fa != NULL)
        fclose(fa);
    if (fb != NULL)
        fclose(fb);
    return same;
}

// Builds the two suspicious-object lists and writes their files; false only when an entry could not be
// allocated (both files are then left as they are).
void ConvertTollenLists(CAmGlobalConfig &cfg, bool *changed)
{
    const ZqaPluginAm::CAmSuspiciousObjects &list = cfg.suspiciousObjects;
    QELO_LOG(QELO_LOG_NOTICE, "[%s] Total SuspiciousObjects entries is %d", "convert_tollen_list_config",
             (int)list.Count());
    std::vector<tollen_config> cdf, udf;
    for (size_t i = 0; i < list.Count(); i++) {
        const ZqaPluginAm::CAmSuspiciousObject *so = list.ItemAs<ZqaPluginAm::CAmSuspiciousObject>(i);
        if (so == NULL)
            continue;
        tollen_config e;
        // Zeroing first keeps unset digest bytes at 0 and leaves RuleName terminated after the
        // bounded copy below.
        memset(&e, 0, sizeof(e));
        // The CRC is read as hexadecimal from at most 63 characters; text such as "1A2B" gives
        // 0x1A2B, and text with no leading hex digit gives 0.
        std::string crc = ZqaCore::WxToUtf8(so->filterCRC).substr(0, 63);
        e.FilterCRC = (uint32_t)strtoul(crc.c_str(), NULL, 16);
        e.SourceType = so->sourceType;
        e.DetectedAction = MapAction(so->detectedAction);
        e.ExpireTime = so->expireTime;
        // A digest text shorter than 40 characters ends where it ends: the bytes after it stay 0.
        std::string sha1 = ZqaCore::WxToUtf8(so->sha1);
        // Two characters make one byte: "ab12" gives SHA1[0]=0xAB and SHA1[1]=0x12, and an odd
        // trailing character is ignored.
        for (size_t b = 0; b < sizeof(e.SHA1) && 2 * b + 1 < sha1.size(); b++)
            e.SHA1[b] = (uint8_t)(HexDigit(sha1[2 * b]) << 4 | HexDigit(sha1[2 * b + 1]));
        bool ok = true;
        // A failed name conversion only leaves RuleName empty; it does not drop the entry.
        char *name = LocalText(*so, so->ruleName, &ok);
        if (name != NULL) {
            strncpy(e.RuleName, name, sizeof(e.RuleName) - 1);
            free(name);
        }
        QELO_LOG(QELO_LOG_DEBUG, "[%s] RuleName=%s FilterCRC=%s, SHA1=%s, DetectedAction=%d, SourceType=%d, ExpireTime=%lld",
                 "convert_tollen_list_config", e.RuleName, crc.c_str(), sha1.c_str(), e.DetectedAction, e.SourceType,
                 (long long)e.ExpireTime);
        // Source type 0 goes to the CDF list and every other value to the UDF list.
        try {
            (e.SourceType == 0 ? cdf : udf).push_back(e);
        } catch (const std::bad_alloc &) {
            QELO_LOG(QELO_LOG_ERR, "[%s] Memory allocation for entry failed, %s(%d)", "convert_tollen_list_config",
                     strerror(ENOMEM), ENOMEM);
            // Returning here writes neither list file, so both keep their previous content.
            return;
        }
    }
    // Each list is written and compared on its own, and either one can set *changed.
    write_tollen_list_data("TollenListCDF.tmp", "TollenListCDF.dat", cdf, changed);
    write_tollen_list_data("TollenListUDF.tmp", "TollenListUDF.dat", udf, changed);
}

// The version file holds the full version text with its NUL; true when it had to be (re)written.
bool UpdateAgentVersionFile(const char *version)
{
    // A non-NULL version updates the singleton before the full version text is read back from it.
    AgentVersion &av = AgentVersion::GetInstance();
    if (version != NULL)
        av.SetAgentVersion(version);
    std::string full;
    if (!av.GetAgentFullVersionString(full) || full.empty())
        return false;
    std::string path = QELOPrefix::GetInstance().GetAgentVersionFilePath();
    // The NUL is part of the stored bytes, so "1.2.3" is compared and written as 6 bytes; the cap
    // matches the 128-byte read buffer.
    std::string want(full.c_str(), full.size() + 1);
    if (want.size() > 128)
        want.resize(128);
    char have[128];
    size_t n = 0;
    // A missing or unreadable file leaves n at 0 and falls through to writing.
    if (FILE *fp = fopen(path.c_str(), "rbe")) {
        n = fread(have, 1, sizeof(have), fp);
        fclose(fp);
        if (n == want.size() && memcmp(have, want.data(), n) == 0)
            return false;
    }
    // Replaced whole, so that a reader never sees half a version.
    std::string tmp = path + ".tmp";
    // Writing goes to a sibling temporary file and rename then swaps it in, so a failed write
    // leaves the old file in place.
    FILE *fp = fopen(tmp.c_str(), "we");
    bool written = false;
    if (fp != NULL) {
        written = fwrite(full.c_str(), 1, full.size() + 1, fp) == full.size() + 1;
        written = fclose(fp) == 0 && written;
    }
    if (!written || rename(tmp.c_str(), path.c_str()) != 0) {
        QELO_LOG(QELO_LOG_ERR, "cmd_handler - write agent version file (%s) failed", path.c_str());
        unlink(tmp.c_str());
    }
    // The result says the stored text differed, whether or not the write or rename succeeded.
    return true;
}

void SendWorkerCount(int32_t workers)
{
    // A zero count is never sent, so the scan module keeps its current worker count.
    if (workers == 0) {
        QELO_LOG(QELO_LOG_INFO, "cmd_handler - %s() num_worker is zero. SKIP!", "notify_num_workers");
        return;
    }
    int32_t *p = static_cast<int32_t *>(malloc(sizeof(int32_t)));
    if (p == NULL) {
        QELO_LOG(QELO_LOG_CRIT, "cmd_handler - %s() failed: %d", "notify_num_workers", -12);
        return;
    }
    *p = workers;
    // The heap copy passes to cmd_send_owned together with free as its release function.
    cmd_send_owned(QELO_EVENT_MANUALSCAN, QELO_EVENT_MANUALSCAN_SET_WORKER, p, sizeof(*p), free, "notify_num_workers");
}

void SendGlobalConfig(qelo_global_config *record)
{
    // The record passes to cmd_send_owned with its matching free function, so the caller must not
    // touch it afterwards.
    cmd_send_owned(QELO_EVENT_DISPATCHER, QELO_EVENT_DISPATCHER_GLOBAL_CONFIG, record, sizeof(*record),
                   (void (*)(void *))qelo_event_free_global_config, "notify_and_free_global_config");
}

void SendSkipOdsFileSystems(CAmGlobalConfig &cfg)
{
    ZqaPluginAm::CAmScanOptionSetting &opt = cfg.scanOptionSetting;
    char *payload = NULL;
    size_t size = 0;
    // The list is sent only when the attribute was parsed and is not null; otherwise a NULL
    // payload of size 0 is still sent below.
    if (opt.AttributeWasParsed(&opt.skipFileSystemTypeListForOnDemandScan) &&
        !opt.AttributeIsNull(&opt.skipFileSystemTypeListForOnDemandScan)) {
        // An empty list is stored back into the setting as ":", and ":" is then sent as "", so
        // both cases produce a one-byte payload.
        if (opt.skipFileSystemTypeListForOnDemandScan.empty())
            opt.SetSkipODSFileSystemType(wxT(":"));
        std::string text = ZqaCore::WxToUtf8(opt.skipFileSystemTypeListForOnDemandScan);
        if (text == ":")
            text.clear();
        QELO_LOG(QELO_LOG_DEBUG, "SkipODSFileSystemType is '%s'", text.c_str());
        payload = strdup(text.c_str());
        if (payload == NULL) {
            QELO_LOG(QELO_LOG_CRIT, "cmd_handler - %s() failed: %d", "notify_skip_ODS_file_system", -12);
            return;
        }
        // The size counts the terminating NUL.
        size = text.size() + 1;
    } else {
        QELO_LOG(QELO_LOG_DEBUG, "No SkipODSFileSystemType attribute");
    }
    cmd_send_owned(QELO_EVENT_RTSCAN, QELO_EVENT_RTSCAN_SKIP_FILE_SYSTEM, payload, size, free,
                   "notify_skip_ODS_file_system");
}

}  // namespace

// Agent actions 1 to 5 index the table and slot 0 is never used, so action 2 gives 4; anything
// outside 1 to 5 gives 255.
int am_map_action(int32_t agentAction)
{
    static const int kMap[6] = {255, 25, 4, 2, 3, 0};
    return agentAction >= 1 && agentAction <= 5 ? kMap[agentAction] : 255;
}

// Splits comma-separated server names into a NULL-terminated array on the record; NULL or empty
// text returns 0 and changes nothing.
int parse_sorel_servers(qelo_global_config *record, const char *text)
{
    if (text == NULL || text[0] == '\0')
        return 0;
    size_t len = strlen(text);
    // A comma that is the last character adds no slot: "a,b," counts 2, while ",a" counts 2 with
    // an empty first name.
    int n = 1;
    for (size_t i = 0; i < len; i++)
        if (text[i] == ',' && i + 1 < len)
            n++;
    // The count is added before the allocation, so it is already raised when -1 is returned.
    record->n_sorel_server += n;
    // One extra zeroed slot terminates the array with NULL.
    char **slots = static_cast<char **>(calloc((size_t)n + 1, sizeof(char *)));
    if (slots == NULL)
        return -1;
    // The array is attached to the record before it is filled, so a later strdup failure leaves
    // the strings copied so far reachable from the record.
    record->sorel_servers = slots;
    int k = 0;
    const char *start = text;
    // Each comma closes one name, so "a,b," yields "a" and "b" and leaves start at the empty tail.
    for (const char *comma; (comma = strchr(start, ',')) != NULL && k < n; start = comma + 1) {
        slots[k] = strndup(start, (size_t)(comma - start));
        if (slots[k++] == NULL)
            return -1;
    }
    // The text after the last comma becomes the final name only when it is not empty.
    if (*start != '\0' && k < n) {
        slots[k] = strdup(start);
        if (slots[k] == NULL)
            return -1;
    }
    return 0;
}

// The file layout is an int32 count followed by the raw entries; a list that is unchanged by
// content leaves *changed alone.
int write_tollen_list_data(const char *tmpPath, const char *listPath, const std::vector<tollen_config> &entries,
                           bool *changed)
{
    int32_t n = (int32_t)entries.size();
    int rc = 0;
    // With no entries no temporary file is created, so the comparison below sees it as missing.
    if (n > 0) {
        FILE *fp = fopen(tmpPath, "wbe");
        if (fp == NULL) {
            // errno is taken before logging, which could change it.
            rc = -errno;
            QELO_LOG(QELO_LOG_ERR, "[%s] Open file %s failed: %s(%d)", kWriter, tmpPath, strerror(-rc), -rc);
        } else {
            if (fwrite(&n, sizeof(n), 1, fp) != 1) {
                rc = errno != 0 ? -errno : -EIO;
                QELO_LOG(QELO_LOG_ERR, "[%s] Write count to file %s failed: %s(%d)", kWriter, tmpPath,
                         strerror(-rc), -rc);
            }
            // Writing stops at the first failed entry, and rc then keeps that error.
            for (size_t i = 0; rc == 0 && i < entries.size(); i++) {
                if (fwrite(&entries[i], sizeof(tollen_config), 1, fp) != 1) {
                    rc = errno != 0 ? -errno : -EIO;
                    QELO_LOG(QELO_LOG_ERR, "[%s] Write entry to file %s failed: %s(%d)", kWriter, tmpPath,
                             strerror(-rc), -rc);
                }
            }
            // A close failure is reported only if nothing failed earlier, so the first error wins.
            if (fclose(fp) != 0 && rc == 0) {
                rc = errno != 0 ? -errno : -EIO;
                QELO_LOG(QELO_LOG_ERR, "[%s] Write entry to file %s failed: %s(%d)", kWriter, tmpPath,
                         strerror(-rc), -rc);
            }
        }
        if (rc != 0) {
            QELO_LOG(QELO_LOG_ERR, "[%s] Write %s failed, delete it.", kWriter, tmpPath);
            unlink(tmpPath);
            return rc;
        }
    }
    // For an empty list, an existing list file differs from the missing temporary file, so both
    // are removed and *changed is set; with no list file the two match and nothing changes.
    if (!SameFiles(tmpPath, listPath)) {
        *changed = true;
        QELO_LOG(QELO_LOG_NOTICE, "[%s] Write %d entries successfully, move %s to %s", kWriter, n, tmpPath, listPath);
        if (n > 0) {
            rename(tmpPath, listPath);
        } else {
            unlink(tmpPath);
            unlink(listPath);
        }
    } else {
        QELO_LOG(QELO_LOG_NOTICE, "[%s] Write %d entries successfully, but no update", kWriter, n);
        unlink(tmpPath);
    }
    return 0;
}

// Features with state 1 are appended to names, which is never cleared first; the result is always
// 1.
int get_active_features(const ZqaCore::CFeatures &features, std::vector<std::string> &names)
{
    for (size_t i = 0; i < features.Count(); i++) {
        const ZqaCore::CFeature *f = features.ItemAs<ZqaCore::CFeature>(i);
        if (f != NULL && f->state == 1)
            names.push_back(ZqaCore::WxToUtf8(f->name));
    }
    return 1;
}

qelo_global_config *convert_global_config(CAmGlobalConfig &cfg, int fromAgent, bool *listsChanged)
{
    // Every LocalText result below is stored on r, so freeing r through
    // qelo_event_free_global_config on a failure path releases what was copied so far.
    qelo_global_config *r = qelo_event_new_global_config(0);
    if (r == NULL) {
        QELO_LOG(QELO_LOG_CRIT, "qelo_event_new_global_config() failed\n");
        return NULL;
    }
    // ok collects failures of all ordinary text copies and is checked once at the end.
    bool ok = true;
    r->conf_from_agent = fromAgent;
    r->agent_hardening = cfg.agentHardening ? 1 : 0;
    r->agent_harden_password = LocalText(cfg, cfg.agentHardenPassword, &ok);
    r->manager_guid = LocalText(cfg, cfg.zqmGUID, &ok);
    r->agent_guid = LocalText(cfg, cfg.agentGUID, &ok);
    r->database_key = LocalText(cfg, cfg.databaseKey, &ok);
    r->agent_version = LocalText(cfg, cfg.agentVersion, &ok);
    r->host_guid = LocalText(cfg, cfg.hostGuid, &ok);
    r->host_name = LocalText(cfg, cfg.hostName, &ok);
    r->host_id = cfg.hostId;
    r->tenant_guid = LocalText(cfg, cfg.tenantGuid, &ok);
    r->tenant_name = LocalText(cfg, cfg.tenantName, &ok);
    r->tenant_id = cfg.tenantId;
    r->company_id = LocalText(cfg, cfg.companyId, &ok);

    const ZqaPluginAm::CAmSORELSetting &sorel = cfg.sorelSetting;
    r->global_server_enable = sorel.useGlobalScanServer ? 1 : 0;
    r->sorel_enable = sorel.nimboScanEnabled ? 1 : 0;
    // The global server is copied only when it is enabled and non-empty, and a failed copy aborts
    // at once.
    if (r->global_server_enable && !sorel.globalScanServer.empty()) {
        r->sorel_global_server = LocalText(sorel, sorel.globalScanServer, &ok);
        if (r->sorel_global_server == NULL) {
            QELO_LOG(QELO_LOG_CRIT, "strdup() sorel_global_server failed\n");
            qelo_event_free_global_config(r);
            return NULL;
        }
    }
    // serversOk is kept apart from ok, so a missing server list is judged only here: it is fatal
    // unless the global server is enabled.
    bool serversOk = true;
    char *servers = LocalText(sorel, sorel.nimboScanServers, &serversOk);
    if (servers == NULL) {
        if (r->global_server_enable != 1) {
            QELO_LOG(QELO_LOG_CRIT, "invalid global_config: no nimbo scan servers\n");
            qelo_event_free_global_config(r);
            return NULL;
        }
    } else {
        int rc = parse_sorel_servers(r, servers);
        free(servers);
        if (rc != 0) {
            QELO_LOG(QELO_LOG_CRIT, "convert_sorel_servers() failed: %d\n", rc);
            qelo_event_free_global_config(r);
            return NULL;
        }
    }
    // A proxy ID of 0 means none, and an ID not in the configured proxies is only logged.
    if (sorel.nimboScanProxyIDForGlobal != 0) {
        const ZqaCore::CProxyConfiguration *p = cfg.proxyConfigurations.Find(sorel.nimboScanProxyIDForGlobal);
        if (p != NULL) {
            // The temporary proxy is filled and its allocated strings moved onto r, which then
            // owns them.
            qelo_proxy_config tmp;
            memset(&tmp, 0, sizeof(tmp));
            FillProxy(tmp, *p, &ok);
            r->proxy_enable = 1;
            r->proxy_port = tmp.port;
            r->proxy_addr = tmp.host;
            r->proxy_auth_enable = tmp.auth_enable;
            r->proxy_auth_user = tmp.user;
            r->proxy_auth_pass = tmp.password;
        } else {
            QELO_LOG(QELO_LOG_ERR, "ERROR %s() invalid proxy setting", "convert_global_config");
        }
    }

    const ZqaPluginAm::CAmQuarantineSetting &q = cfg.quarantineSetting;
    r->max_quarantined_space_mb = q.maxQuarantinedSpaceMB;
    r->max_guest_quarantined_space_mb = q.maxGuestQuarantinedSpaceMB;
    r->max_quarantined_file_size_b = q.maxQuarantinedFileSizeBytes;
    r->enable_auto_purge_quarantined_folder = q.enableAutoPurgeQuarantinedFolder ? 1 : 0;
    r->max_file_scan_size_mb = cfg.scanLimitationSetting.maxFileScanSize;
    r->multi_thread_scan = cfg.scanLimitationSetting.multiThreadScan ? 1 : 0;
    r->multi_thread_scan_count = cfg.scanLimitationSetting.multiThreadScanCount;
    scancache_config_s sizes = {(uint32_t)cfg.scanCacheSetting.maxEntriesIM, (uint32_t)cfg.scanCacheSetting.maxEntriesAM,
                                (uint32_t)cfg.scanCacheSetting.maxEntriesAMRT};
    // The scan cache is resized during conversion, before the caller accepts the record and even
    // if conversion fails later.
    scancache_cfg(&sizes);
    r->num_workers = cfg.scanCacheSetting.maxConcurrentScans;
    r->disable_verify_peer = sorel.disableVerifyPeer ? 1 : 0;
    r->sap_feature_on = cfg.sapFeatureOn ? 1 : 0;

    // Writing the list files is also a side effect of conversion, and it happens even if the
    // record is freed afterwards.
    ConvertTollenLists(cfg, listsChanged);

    const ZqaPluginAm::CAmMolteXSetting &mx = cfg.molteXSetting;
    r->moltex_scan_enabled = mx.scanEnabled ? 1 : 0;
    r->moltex_assessment_mode = mx.enableMoltexAssessmentMode ? 1 : 0;
    r->moltex_white_parent_process = mx.whiteParentProcessEnabled ? 1 : 0;
    r->moltex_fetch_pattern_with_new_auid = mx.fetchPatternWithNewAuid ? 1 : 0;
    r->enable_wildcard_exclusion = cfg.enableWildcardExclusion ? 1 : 0;

    if (cfg.zqmProxyIDForGlobal != 0) {
        const ZqaCore::CProxyConfiguration *p = cfg.proxyConfigurations.Find(cfg.zqmProxyIDForGlobal);
        if (p != NULL)
            FillProxy(r->manager_proxy, *p, &ok);
        else
            QELO_LOG(QELO_LOG_ERR, "ERROR %s() invalid ZQM proxy setting", "convert_global_config");
    }
    r->tavry_server = LocalText(cfg, cfg.tavryServer, &ok);
    if (cfg.tavryProxyIDForGlobal != 0) {
        const ZqaCore::CProxyConfiguration *p = cfg.proxyConfigurations.Find(cfg.tavryProxyIDForGlobal);
        if (p != NULL)
            FillProxy(r->tavry_proxy, *p, &ok);
        else
            QELO_LOG(QELO_LOG_ERR, "ERROR %s() invalid proxy setting", "convert_global_config");
    }

    // Each feature name maps to one bit in byte 0 or 1 of r->features; active {"AM","SAP"} sets
    // the AM bit in byte 0 and the SAP bit in byte 1, and unknown names are ignored.
    static const struct {
        const char *name;
        int byte;
        uint8_t bit;
    } kFeatures[] = {{"AC", 0, QELO_FEATURE0_AC},     {"AM", 0, QELO_FEATURE0_AM},     {"DPI", 0, QELO_FEATURE0_DPI},
                     {"FW", 0, QELO_FEATURE0_FW},     {"ICAP", 0, QELO_FEATURE0_ICAP}, {"IM", 0, QELO_FEATURE0_IM},
                     {"LI", 0, QELO_FEATURE0_LI},     {"RELAY", 0, QELO_FEATURE0_RELAY},
                     {"SAP", 1, QELO_FEATURE1_SAP},   {"JVR", 1, QELO_FEATURE1_JVR},   {"SENSOR", 1, QELO_FEATURE1_SENSOR}};
    std::vector<std::string> active;
    get_active_features(cfg.features, active);
    for (const std::string &name : active)
        for (const auto &f : kFeatures)
            if (name == f.name)
                r->features[f.byte] |= f.bit;

    r->enable_write_deferred_scan = cfg.scanOptionSetting.enableWriteDeferredScan ? 1 : 0;
    r->enable_im_realtime = cfg.enableImRealtime ? 1 : 0;
    r->enable_container_file_on_access_scan = cfg.enableContainerFileOnAccessScan ? 1 : 0;
    int32_t custom = __atomic_load_n(&custom_ipc_conn_timeout, __ATOMIC_SEQ_CST);
    // A document without a time-out (0) would make every running request overdue and restart the daemon:
    // the time-out the module started with stays then.
    int32_t timeout = custom != 0 ? custom : cfg.timeoutZqamCommandChannel >= 1 ? cfg.timeoutZqamCommandChannel : 600;
    __atomic_store_n(&qelo_ipc_conn_timeout, timeout, __ATOMIC_SEQ_CST);
    // A negative or invalid mode becomes 0, while an invalid event-source mode below becomes -1.
    r->thread_pool_mode = cfg.threadPoolMode >= 0 && qelo_thread_pool_mode_valid((unsigned)cfg.threadPoolMode)
                              ? cfg.threadPoolMode
                              : 0;
    r->enable_driver_fallback = cfg.enableDriverFallback ? 1 : 0;
    r->pattern_ring_paused = cfg.patternRingPaused ? 1 : 0;
    r->event_source_mode = qelo_event_source_mode_valid(cfg.eventSourceMode) ? cfg.eventSourceMode : -1;
    r->yrd_host_guid = LocalText(cfg, cfg.yrdHostGUID, &ok);
    r->yrd_tenant_guid = LocalText(cfg, cfg.yrdTenantGUID, &ok);
    r->yrd_inv_url = LocalText(cfg, cfg.yrdInvUrl, &ok);
    r->yrd_hardcode_device_key = LocalText(cfg, cfg.yrdHardcodeDeviceKey, &ok);
    r->yrd_device_key = LocalText(cfg, cfg.yrdDeviceKey, &ok);
    r->yrd_backend_url = LocalText(cfg, cfg.yrdBackendUrl, &ok);
    r->yrd_device_id = LocalText(cfg, cfg.yrdDeviceID, &ok);
    r->yrd_server_key = LocalText(cfg, cfg.yrdServerKey, &ok);
    const ZqaPluginAm::CFastTrackSetting &ft = cfg.fastTrackSetting;
    r->fast_track_status = LocalText(ft, ft.status, &ok);
    r->fast_track_duration_second = ft.durationSecond;
    r->fast_track_upload_interval_second = ft.uploadIntervalSecond;
    r->fast_track_start_time = ft.startTime;

    bool cpuOk = true;
    char *cpu = LocalText(cfg, cfg.cpuUsage, &cpuOk);
    {
        // The lock covers only the shared cpuLabel update and the log line that reads it.
        std::lock_guard<std::mutex> lock(g_cpu_label_mutex);
        if (cpu != NULL) {
            r->cpu_usage = cpu;
            // "EL" gives 3, "L" gives 2, and any other text gives 1; when no text is available the
            // label becomes "UL" with level 1.
            r->cpu_label_level = strcmp(cpu, "EL") == 0 ? 3 : strcmp(cpu, "L") == 0 ? 2 : 1;
            cpuLabel = wxString(cpu, wxConvLibc);
        } else {
            cpuLabel = wxT("UL");
            r->cpu_label_level = 1;
        }
        QELO_LOG(QELO_LOG_DEBUG, "copy global cpu usage to cpuLabel = %s ", (const char *)cpuLabel.mb_str(wxConvLibc));
    }

    r->skip_fs_types_rts = LocalText(cfg.scanOptionSetting, cfg.scanOptionSetting.skipFileSystemTypeListForRTScan, &ok);
    r->yrd_is_spc = cfg.yrdIsSPC ? 1 : 0;
    r->sys_root_ca = LocalText(cfg, cfg.sysRootCA, &ok);
    r->hypersensitive_mode_enabled = cfg.hyperSensitiveModeSetting.hyperSensitiveModeEnabled ? 1 : 0;
    r->suspicious_trigger_type = cfg.hyperSensitiveModeSetting.suspiciousTriggerType;
    r->filter_driver_ver = LocalText(cfg, cfg.filterDriverVer, &ok);
    r->vfs_filter_driver_ver = LocalText(cfg, cfg.vfsFilterDriverVer, &ok);
    const ZqaPluginAm::CAmBlpSetting &blp = cfg.blpSetting;
    r->blp_enabled = blp.enabled ? 1 : 0;
    r->blp_auto_reset_second = blp.autoResetSecond;
    // A failed timestamp copy is only logged and does not fail the conversion.
    bool tsOk = true;
    r->blp_reset_timestamp = LocalText(blp, blp.resetTimestamp, &tsOk);
    if (!tsOk)
        QELO_LOG(QELO_LOG_ERR, "[BLP][Reset] resetTimeStamp failed to get.");
    // Only the first driver named "vask" is used, and if its allocation fails the record is still
    // returned without it.
    for (size_t i = 0; i < blp.drivers.Count(); i++) {
        const ZqaPluginAm::CAmBlpDriver *d = blp.drivers.ItemAs<ZqaPluginAm::CAmBlpDriver>(i);
        if (d == NULL || d->name != wxT("vask"))
            continue;
        r->blp_vask_driver = static_cast<qelo_blp_vask_config *>(calloc(1, sizeof(qelo_blp_vask_config)));
        if (r->blp_vask_driver == NULL) {
            QELO_LOG(QELO_LOG_ERR, "[BLP] malloc failed! BLP Vask Config is missing.");
        } else {
            r->blp_vask_driver->enabled = d->enabled ? 1 : 0;
            r->blp_vask_driver->threshold = d->threshold;
            r->blp_vask_driver->autoResetSecond = d->autoResetSecond;
        }
        break;
    }
    // Any failed copy flagged in ok discards the whole record.
    if (!ok) {
        QELO_LOG(QELO_LOG_CRIT, "strdup() failed\n");
        qelo_event_free_global_config(r);
        return NULL;
    }
    return r;
}

// Returns -1 when the command is not allowed or conversion fails, and 0 otherwise; accepted runs
// only after a successful conversion and before anything is applied.
int am_set_global_config(CAmGlobalConfig &cfg, int *update, int fromAgent, const std::function<void()> &accepted)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    bool listsChanged = false;
    qelo_global_config *r = convert_global_config(cfg, fromAgent, &listsChanged);
    if (r == NULL)
        return -1;
    if (accepted)
        accepted();

    // A changed mode means the record is dropped and the main loop is told instead, and the
    // function still returns 0.
    if (qelo_thread_pool_mode_changed(r->thread_pool_mode)) {
        QELO_LOG(QELO_LOG_CRIT, "cmd_handler - Thread pool mode changed from %u to %u", (unsigned)qelo_thread_pool_mode,
                 (unsigned)r->thread_pool_mode);
        // The daemon restarts and applies the stored document then; nothing else is applied now.
        qelo_event_free_global_config(r);
        qelo_event *event = cmd_event_new(QELO_EVENT_MAIN, QELO_EVENT_CMD_HANDLER,
                                          QELO_EVENT_MAIN_THREAD_POOL_MODE_CHANGED, NULL, 0, free);
        // Failing to create the event still returns 0, with nothing applied.
        if (event == NULL)
            return 0;
        if (send_qelo_event_async(event) == 0)
            QELO_LOG(QELO_LOG_CRIT, "cmd_handler - send event for thread pool mode change successfully");
        else
            QELO_LOG(QELO_LOG_ERR, "cmd_handler - create event for thread pool mode change failed");
        // The event is released here whether or not sending succeeded.
        qelo_event_release(event);
        return 0;
    }

    {
        // The lock keeps concurrent applies from interleaving version-file writes, the
        // sorel_enable comparison and the outgoing events.
        std::lock_guard<std::mutex> lock(g_config_mutex);
        bool versionChanged = UpdateAgentVersionFile(r->agent_version);
        if (versionChanged) {
            QELO_LOG(QELO_LOG_DEBUG, "[BLP] Reset BLP when agent upgrades");
            am_reset_blp_failure_count();
        }
        // *update is only ever set, never cleared, when the version file changed or sorel_enable
        // differs from the last value applied.
        if (update != NULL && r->sorel_enable != -1 && (versionChanged || r->sorel_enable != g_last_sorel_enable))
            *update = 1;
        g_last_sorel_enable = r->sorel_enable;
        // Changed list files trigger a pattern update before the features and record are sent.
        if (listsChanged)
            am_update_pattern();
        std::vector<std::string> features;
        get_active_features(cfg.features, features);
        ModuleMgr::GetInstance()->ReactToActiveFeatures(features);
        SendWorkerCount(r->num_workers);
        // r belongs to the sent event from here on and must not be used after this call.
        SendGlobalConfig(r);
        SendSkipOdsFileSystems(cfg);
    }
    // The health check runs after the lock is released.
    DoHealthCheck();
    QELO_LOG(QELO_LOG_CRIT, "cmd_handler - %s()", __func__);
    return 0;
}
