// The agent's configuration documents as requests deliver them, their reload, and the links from the
// working directory to the pattern files.
#include <dirent.h>
#include <fcntl.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <wx/log.h>

#include "am_global_config.h"
#include "am_vm_config.h"
#include "cmd_handler.h"
#include "cmd_operations.h"
#include "qelo_log.h"
#include "qelo_plain_name.h"
#include "zqa_crypt.h"

namespace {

const char kPatterns[] = "../patterns";
const char kGlobalFile[] = "amgblcfg.xml";
const char kGlobalTmp[] = "amgblcfg.xml.tmp";
const char kCryptoPrefix[] = "$crypto$";

bool IsDotOrDotDot(const char *name)
{
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

// One secret of the global document: how to read it, set it, and name it in a log line.
struct Secret {
    const char *logName;
    bool alwaysEncipher;
    wxString *value;
    std::function<void(const wxString &)> set;
};

// The secrets in the order they are handled: every proxy password, then the four keys and the password.
std::vector<Secret> Secrets(ZqaPluginAm::CAmGlobalConfig &cfg)
{
    std::vector<Secret> out;
    for (size_t i = 0; i < cfg.proxyConfigurations.Count(); i++) {
        ZqaCore::CProxyConfiguration *p = cfg.proxyConfigurations.ItemAs<ZqaCore::CProxyConfiguration>(i);
        if (p != NULL)
            out.push_back({"psw", false, &p->password, [p](const wxString &v) { p->SetPassword(v); }});
    }
    out.push_back({"dbKey", true, &cfg.databaseKey, [&cfg](const wxString &v) { cfg.SetDatabaseKey(v); }});
    out.push_back({"yrdHardcodeDeviceKey", true, &cfg.yrdHardcodeDeviceKey,
                   [&cfg](const wxString &v) { cfg.SetYRDHardcodeDeviceKey(v); }});
    out.push_back({"yrdDeviceKey", true, &cfg.yrdDeviceKey, [&cfg](const wxString &v) { cfg.SetYRDDeviceKey(v); }});
    out.push_back({"yrdServerKey", true, &cfg.yrdServerKey, [&cfg](const wxString &v) { cfg.SetYRDServerKey(v); }});
    out.push_back({"agentHardenPassword", false, &cfg.agentHardenPassword,
                   [&cfg](const wxString &v) { cfg.SetAgentHardenPassword(v); }});
    return out;
}

void EncipherSecrets(ZqaPluginAm::CAmGlobalConfig &cfg)
{
    for (Secret &s : Secrets(cfg)) {
        if (!s.alwaysEncipher && s.value->empty())
            continue;
        std::string plain = ZqaCore::WxToUtf8(*s.value);
        std::ostringstream out;
        bool ok = ZqaCore::Crypt_SymmKeyOp_and_Cleanse(plain.empty() ? NULL : &plain[0], plain.size(), out, true,
                                                        false, 2);
        if (ok) {
            std::string hex = kCryptoPrefix + ZqaCore::toHexString(out.str(), false);
            s.set(wxString::FromUTF8(hex.c_str()));
        } else {
            QELO_LOG(QELO_LOG_ERR, "[AMCMDIPC] encrypting %s failed", s.logName);
            s.set(wxString());
        }
    }
}

void DecipherSecrets(ZqaPluginAm::CAmGlobalConfig &cfg)
{
    const size_t prefix = strlen(kCryptoPrefix);
    for (Secret &s : Secrets(cfg)) {
        std::string text = ZqaCore::WxToUtf8(*s.value);
        if (text.compare(0, prefix, kCryptoPrefix) != 0)
            continue;
        std::string bytes;
        std::ostringstream out;
        // A value that does not decipher is applied as it stands; its text is never logged.
        if (!ZqaCore::fromHexString(text.substr(prefix), bytes) ||
            !ZqaCore::Crypt_SymmKeyOp(bytes.data(), bytes.size(), out, false, false, 2)) {
            QELO_LOG(QELO_LOG_ERR, "[AMCMDIPC] could not decrypt %s", s.logName);
            continue;
        }
        std::string plain = out.str();
        s.set(ZqaCore::Utf8ToWx(plain.c_str(), plain.size()));
        OPENSSL_cleanse(&plain[0], plain.size());
    }
}

// Reads a whole file; false when it cannot be opened or read.
bool ReadFile(const std::string &path, std::string &out)
{
    FILE *fp = ZqaCore::zqFopen(path, "rbe");
    if (fp == NULL)
        return false;
    char buf[4096];
    size_t n;
    out.clear();
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0)
        out.append(buf, n);
    bool ok = ferror(fp) == 0;
    fclose(fp);
    return ok;
}

// Writes data to tmp (created 0600, since the global document holds enciphered secrets) and renames it
// over path once every byte is written. False when the temporary file could not be written.
bool ReplaceFile(const std::string &tmp, const std::string &path, const char *data, size_t len, mode_t mode)
{
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    fchmod(fd, mode);
    bool ok = true;
    for (size_t off = 0; ok && off < len;) {
        ssize_t n = write(fd, data + off, len - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ok = false;
        else
            off += (size_t)n;
    }
    ok = close(fd) == 0 && ok;
    if (!ok)
        return false;
    if (rename(tmp.c_str(), path.c_str()) != 0)
        QELO_LOG(QELO_LOG_ERR, "[AMCMDIPC] replace cfg(%s->%s) failed", tmp.c_str(), path.c_str());
    return true;
}

// A document is applied when it parsed, also when some values were refused: those are left out with a
// log line each and their defaults kept. One that does not parse at all is refused whole.
bool DocumentUsable(int parsed)
{
    return parsed == ZqaCore::XML_PARSE_OK || parsed == ZqaCore::XML_PARSE_BAD_VALUE;
}

void LogRejected(const ZqaCore::XMLObject &doc, const char *source)
{
    for (const ZqaCore::RejectedValue &v : doc.RejectedValues()) {
        std::string value = v.value;
        for (char &c : value)
            if ((unsigned char)c < 0x20 || (unsigned char)c >= 0x7f)
                c = '?';
        QELO_LOG(QELO_LOG_WARNING, "[AMCMDIPC] %s: %s attribute %s=\"%s\" %s, default kept", source, v.element.c_str(),
                 v.attribute.c_str(), value.c_str(), v.outOfRange ? "out of range" : "unreadable");
    }
}

void SetScanRequestTimeout(const ZqaPluginAm::CAmGlobalConfig &cfg)
{
    __atomic_store_n(&timeoutEpsecScanRequest, cfg.timeoutEpsecScanRequest >= 1 ? cfg.timeoutEpsecScanRequest : 570,
                     __ATOMIC_SEQ_CST);
}

}  // namespace

int zqam_set_global_config_request(const char *body, int32_t len, bool *update)
{
    size_t size = body != NULL && len > 0 ? (size_t)len : 0;
    const char *text = body != NULL ? body : "";
    // Whatever the parser could fill in is applied, and stored once it was; a broken document is the
    // agent's to correct.
    std::unique_ptr<ZqaPluginAm::CAmGlobalConfig> stored(new ZqaPluginAm::CAmGlobalConfig);
    stored->FromXMLText(text, size);
    EncipherSecrets(*stored);

    bool haveOld = false;
    std::string oldTimestamp;
    {
        std::string old;
        ZqaPluginAm::CAmGlobalConfig prev;
        if (ReadFile(kGlobalFile, old) && DocumentUsable(prev.FromXMLText(old))) {
            haveOld = true;
            oldTimestamp = ZqaCore::WxToUtf8(prev.blpSetting.resetTimestamp);
        }
    }
    std::string doc = stored->toString(false);
    stored.reset();

    ZqaPluginAm::CAmGlobalConfig cfg;
    cfg.FromXMLText(text, size);
    LogRejected(cfg, "global cfg");
    std::string newTimestamp = ZqaCore::WxToUtf8(cfg.blpSetting.resetTimestamp);
    if (!haveOld || newTimestamp != oldTimestamp) {
        QELO_LOG(QELO_LOG_DEBUG, "[AMCMDIPC] [BLP][Reset] oldResetTimestamp=%s newResetTimestamp=%s Reset BLP",
                 haveOld ? oldTimestamp.c_str() : "", newTimestamp.c_str());
        am_reset_blp_failure_count();
    }
    int flag = 0;
    // Stored once the conversion took it, before a change of thread-pool mode restarts the daemon, which
    // then applies the stored copy; a refused document leaves the stored one as it was.
    int rc = am_set_global_config(cfg, &flag, 1, [&doc] {
        if (!ReplaceFile(kGlobalTmp, kGlobalFile, doc.data(), doc.size(), 0600))
            QELO_LOG(QELO_LOG_ERR, "[AMCMDIPC] write am global cfg (%s) failed", kGlobalTmp);
    });
    OPENSSL_cleanse(&doc[0], doc.size());
    *update = flag != 0;
    if (rc == 0)
        SetScanRequestTimeout(cfg);
    return rc;
}

int zqam_set_vm_config_request(const ZqAm_VmId &vm, const char *body, int32_t len)
{
    // The VM id names a folder below "../guests": one plain name, never a way out of it.
    if (!qelo_is_plain_name(vm, sizeof(ZqAm_VmId)))
        return -1;
    size_t size = body != NULL && len > 0 ? (size_t)len : 0;
    char path[512], tmp[512];
    if (snprintf(path, sizeof(path), "../guests/%s/amvmcfg.xml", vm) >= (int)sizeof(path) ||
        snprintf(tmp, sizeof(tmp), "%s.tmp", path) >= (int)sizeof(tmp))
        return -1;
    const char *text = body != NULL ? body : "";
    ZqaPluginAm::CAmVmConfig cfg;
    int parsed = cfg.FromXMLText(text, size);
    LogRejected(cfg, path);
    // Applied as empty, a document that does not parse would turn off every scan of the VM.
    if (!DocumentUsable(parsed)) {
        QELO_LOG(QELO_LOG_ERR, "[AMCMDIPC] vm cfg for %s refused, it does not parse (%d): the running one stays",
                 path, parsed);
        return -1;
    }
    int rc = am_set_vm_config(vm, cfg, 1);
    if (rc != 0)
        return rc;
    // Stored only once applied, so that a reload brings back what ran.
    if (!ReplaceFile(tmp, path, text, size, 0644))
        QELO_LOG(QELO_LOG_ERR, "[AMCMDIPC] write am vm cfg (%s) failed", tmp);
    return 0;
}

extern "C" int zqam_reload(void)
{
    std::lock_guard<std::mutex> lock(g_reload_mutex);
    wxLogNull quiet;

    {
        std::string doc;
        ZqaPluginAm::CAmGlobalConfig cfg;
        if (!ReadFile(kGlobalFile, doc) || !DocumentUsable(cfg.FromXMLText(doc))) {
            QELO_LOG(QELO_LOG_ERR, "[AMCMDIPC] could not load global config");
        } else {
            LogRejected(cfg, kGlobalFile);
            DecipherSecrets(cfg);
            if (am_set_global_config(cfg, NULL, 0) == 0)
                SetScanRequestTimeout(cfg);
        }
    }

    DIR *dir = opendir("../guests");
    if (dir == NULL)
        return 0;
    for (struct dirent *e; (e = readdir(dir)) != NULL;) {
        if (e->d_name[0] == '.')
            continue;
        std::string folder = std::string("../guests/") + e->d_name;
        struct stat st;
        if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        std::string path = folder + "/amvmcfg.xml";
        std::string doc;
        ZqaPluginAm::CAmVmConfig cfg;
        if (!ReadFile(path, doc) || !DocumentUsable(cfg.FromXMLText(doc))) {
            QELO_LOG(QELO_LOG_ERR, "[AMCMDIPC] could not load vm config from %s", path.c_str());
            continue;
        }
        LogRejected(cfg, path.c_str());
        ZqAm_VmId vm;
        qelo_copy_fixed(vm, sizeof(vm), e->d_name);
        am_set_vm_config(vm, cfg, 0);
    }
    closedir(dir);
    return 0;
}

extern "C" int build_pattern_softlinks(void)
{
    DIR *dir = opendir(".");
    if (dir != NULL) {
        for (struct dirent *e; (e = readdir(dir)) != NULL;) {
            if (IsDotOrDotDot(e->d_name))
                continue;
            char path[128];
            if (snprintf(path, sizeof(path), "./%s", e->d_name) >= (int)sizeof(path))
                continue;
            struct stat st;
            if (lstat(path, &st) != 0 || !S_ISLNK(st.st_mode))
                continue;
            char target[128];
            ssize_t n = readlink(path, target, sizeof(target) - 1);
            if (n < 0)
                continue;
            target[n] = '\0';
            if (strncmp(target, kPatterns, strlen(kPatterns)) != 0)
                continue;
            QELO_LOG(QELO_LOG_DEBUG, "remove existing symbolic link=%s", path);
            unlink(path);
        }
        closedir(dir);
    }

    dir = opendir(kPatterns);
    if (dir == NULL)
        return 0;
    int rc = 0;
    for (struct dirent *e; (e = readdir(dir)) != NULL;) {
        if (IsDotOrDotDot(e->d_name))
            continue;
        char oldpath[128], newpath[128];
        // A path cut to fit would link the wrong name.
        if (snprintf(oldpath, sizeof(oldpath), "%s/%s", kPatterns, e->d_name) >= (int)sizeof(oldpath) ||
            snprintf(newpath, sizeof(newpath), "./%s", e->d_name) >= (int)sizeof(newpath)) {
            QELO_LOG(QELO_LOG_ERR, "pattern file name too long, not linked: %s", e->d_name);
            continue;
        }
        rc = symlink(oldpath, newpath);
        if (rc != 0) {
            QELO_LOG(QELO_LOG_ERR, "%s(%d), oldpath=%s, newpath=%s symlink() failed, rc=%d", strerror(errno), errno,
                     oldpath, newpath, rc);
            break;
        }
        QELO_LOG(QELO_LOG_DEBUG, "oldpath=%s, newpath=%s symlink() succeeded", oldpath, newpath);
    }
    closedir(dir);
    return rc;
}
