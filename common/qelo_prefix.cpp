/*
 * Builds the agent's installation layout once, in a function-local singleton. The constructor
 * strips trailing slashes from qelo_install_root and puts the result in front of each absolute
 * installation path. It then derives the nested files and folders from base_dir_, bin_dir_ and
 * work_dir_, so those must be set first. GetLogFile joins either a caller's folder or the work
 * folder with the process name.
 */
#include "qelo_prefix.h"

#include "qelo_log.h"

#ifndef QELO_INSTALL_ROOT_DEFAULT
#define QELO_INSTALL_ROOT_DEFAULT ""
#endif

extern "C" {
const char *qelo_install_root = QELO_INSTALL_ROOT_DEFAULT;
}

namespace {

// The root without trailing slashes, so that root + "/var/..." never doubles a separator.
std::string InstallRoot()
{
    // A NULL root is treated like an empty one, so every path keeps the host's own layout.
    std::string root = qelo_install_root ? qelo_install_root : "";
    // Example: a root of "/mnt/x//" becomes "/mnt/x", so base_dir_ is "/mnt/x/var/opt/zq_agent/".
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    return root;
}

}  // namespace

QELOPrefix &QELOPrefix::GetInstance()
{
    // Built on the first call only, so a later change to qelo_install_root is never seen.
    static QELOPrefix instance;
    return instance;
}

QELOPrefix::QELOPrefix() : running_mode_(QELO_ZQA_MODE)
{
    const std::string root = InstallRoot();

    agent_name_ = "zq_agent";
    process_name_ = "zq_am";
    query_name_ = "zqa_query";
    base_dir_ = root + "/var/opt/zq_agent/";
    bin_dir_ = root + "/opt/zq_agent/";
    agent_service_dir_ = root + "/etc/systemd/system/zq_agent.service.d/";
    agent_service_file_path_ = root + "/usr/lib/systemd/system/zq_agent.service";
    agent_pid_file_path_ = root + "/var/run/zq_agent.pid";
    linux_shm_path_ = root + "/dev/shm/zqam";
    unix_shm_path_ = root + "/var/opt/zq_agent/am/zq_am.shm";
    bmhook_filename_ = "bmhook.ko";
    hxhook_drivername_ = "hxhook";
    hxhook_filename_ = "hxhook.ko";
    am_cmd_line_ = root + "/opt/zq_agent/zq_am";
    // A kernel interface, not part of the installation: never moved under the root.
    ipv6_config_dir_ = "/proc/sys/net/ipv6/conf/";

    // These joins rely on the folder fields ending in '/'; for example, lib_dir_ is bin_dir_ +
    // "lib/".
    lib_dir_ = bin_dir_ + "lib/";
    init_file_ = bin_dir_ + process_name_ + ".init";
    work_dir_ = base_dir_ + "am/";
    diag_dir_ = base_dir_ + "diag/";
    pattern_dir_ = base_dir_ + "patterns/";
    agent_version_file_path_ = work_dir_ + agent_name_ + ".version";
    config_ini_ = work_dir_ + "zq_am.ini";
    pid_file_ = work_dir_ + "zq_am.pid";
    proc_except_wildcard_ini_ = work_dir_ + "proc_exception_wildcard.ini";
    exclude_proc_img_ini_ = work_dir_ + process_name_ + "-exclude-process_img_path.ini";
    proc_exception_ini_ = work_dir_ + "procexcept.ini";

    QELO_LOG(QELO_LOG_CRIT, "[QELOPrefix] Mode -> QELO_ZQA_MODE");
}

QELOPrefix::~QELOPrefix() = default;

void QELOPrefix::Init() {}

std::string QELOPrefix::GetLogFile(const char *dir) const
{
    // The caller's folder is joined with '/'; for example, "/tmp" gives "/tmp/zq_am.log".
    if (dir != NULL)
        return std::string(dir) + "/" + process_name_ + ".log";
    return work_dir_ + process_name_ + ".log";
}
