// The agent's configuration documents as requests deliver them, their reload, and the links from the
// working directory to the pattern files.
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wx/log.h>

#include "am_global_config.h"
#include "am_vm_config.h"
#include "cmd_handler.h"
#include "cmd_operations.h"
#include "qelo_log.h"

namespace {

const char kPatterns[] = "../patterns";

// A VM id names one folder below "../guests": not empty, no "/", not "." or "..".
bool IsSingleName(const char *vm)
{
    return vm[0] != '\0' && strchr(vm, '/') == NULL && strcmp(vm, ".") != 0 && strcmp(vm, "..") != 0;
}

bool IsDotOrDotDot(const char *name)
{
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

}  // namespace

int zqam_set_global_config_request(const char *body, int32_t len, bool *update)
{
    ZqaPluginAm::CAmGlobalConfig cfg;
    // Whatever the parser could fill in is applied; a broken document is the agent's to correct.
    cfg.FromXMLText(body != NULL ? body : "", body != NULL && len > 0 ? (size_t)len : 0);
    int flag = 0;
    int rc = am_set_global_config(cfg, &flag, 1);
    *update = flag != 0;
    __atomic_store_n(&timeoutEpsecScanRequest, cfg.timeoutEpsecScanRequest >= 1 ? cfg.timeoutEpsecScanRequest : 570,
                     __ATOMIC_SEQ_CST);
    return rc;
}

int zqam_set_vm_config_request(const ZqAm_VmId &vm, const char *body, int32_t len)
{
    if (!IsSingleName(vm))
        return -1;
    ZqaPluginAm::CAmVmConfig cfg;
    cfg.FromXMLText(body != NULL ? body : "", body != NULL && len > 0 ? (size_t)len : 0);
    return am_set_vm_config(vm, cfg, 1);
}

extern "C" int zqam_reload(void)
{
    std::lock_guard<std::mutex> lock(g_reload_mutex);
    wxLogNull quiet;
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
