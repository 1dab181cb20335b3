// The agent's installation layout: every installation and run-time path of the daemon side comes from here.
#ifndef QELO_PREFIX_H
#define QELO_PREFIX_H

#include <stdint.h>

#include <string>

#ifdef __cplusplus
extern "C" {
#endif

// Folder put in front of every absolute installation path ("" keeps the host's own layout). Its default is
// chosen at build time; a program (or test) may point it elsewhere before the first QELOPrefix::GetInstance().
extern const char *qelo_install_root;

#ifdef __cplusplus
}
#endif

// The only mode value shown, and the one the constructor stores in running_mode_.
#define QELO_ZQA_MODE 0u

class QELOPrefix {
public:
    // Returns the one process-wide instance. The first call builds every path, so
    // qelo_install_root must already hold its final value.
    static QELOPrefix &GetInstance();

    virtual ~QELOPrefix();

    // Its body is empty: all paths are already set by the time GetInstance returns.
    void Init();
    // Always QELO_ZQA_MODE, since nothing shown changes running_mode_ after construction.
    uint32_t GetRunningMode() const { return running_mode_; }

    // Each getter returns a copy of its field, so a caller can change the result without touching
    // the shared layout.
    std::string GetAgentName() const { return agent_name_; }
    std::string GetProcessName() const { return process_name_; }
    std::string GetQueryName() const { return query_name_; }
    // Folder getters return text ending in '/', so callers append a bare file name; file getters
    // have no trailing slash.
    std::string GetBaseDir() const { return base_dir_; }
    std::string GetBinDir() const { return bin_dir_; }
    std::string GetLibDir() const { return lib_dir_; }
    std::string GetWorkDir() const { return work_dir_; }
    std::string GetDiagDir() const { return diag_dir_; }
    std::string GetPatternDir() const { return pattern_dir_; }
    std::string GetAgentVersionFilePath() const { return agent_version_file_path_; }
    std::string GetAgentServiceDir() const { return agent_service_dir_; }
    std::string GetAgentServiceFilePath() const { return agent_service_file_path_; }
    std::string GetAgentPidFilePath() const { return agent_pid_file_path_; }
    std::string GetLinuxSHMPath() const { return linux_shm_path_; }
    std::string GetUnixSHMPath() const { return unix_shm_path_; }
    std::string GetConfigIni() const { return config_ini_; }
    std::string GetPidFile() const { return pid_file_; }
    std::string GetInitFile() const { return init_file_; }
    // The constructor never assigns this field, so the getter returns an empty string.
    std::string GetBmhookDrivername() const { return bmhook_drivername_; }
    std::string GetBmhookFilename() const { return bmhook_filename_; }
    std::string GetHxhookDrivername() const { return hxhook_drivername_; }
    std::string GetHxhookFilename() const { return hxhook_filename_; }
    std::string GetAMCmdLine() const { return am_cmd_line_; }
    std::string GetProcExceptWildcardIni() const { return proc_except_wildcard_ini_; }
    std::string GetExcludeProcImgIni() const { return exclude_proc_img_ini_; }
    std::string GetProcExceptionIni() const { return proc_exception_ini_; }
    // Returns "/proc/sys/net/ipv6/conf/" whatever the install root is, because this path is never
    // prefixed.
    std::string GetIpv6ConfigDir() const { return ipv6_config_dir_; }
    // The constructor assigns none of the livepatch, cgroup and BLP fields read from here down, so
    // each of these getters returns an empty string.
    std::string GetSysLivepatchConfigDir() const { return sys_livepatch_config_dir_; }
    std::string GetDrvLivepatchConfigDir() const { return drv_livepatch_config_dir_; }
    std::string GetSysCgroupV1ConfigParentDir() const { return sys_cgroup_v1_config_parent_dir_; }
    std::string GetSysCgroupV1ConfigDir() const { return sys_cgroup_v1_config_dir_; }
    std::string GetSysCgroupV2ConfigParentDir() const { return sys_cgroup_v2_config_parent_dir_; }
    std::string GetSysCgroupV2ConfigDir() const { return sys_cgroup_v2_config_dir_; }
    std::string GetBLPBmhookInitFilename() const { return blp_bmhook_init_filename_; }
    std::string GetBLPHxhookInitFilename() const { return blp_hxhook_init_filename_; }
    std::string GetBLPBmLoadPatternFilename() const { return blp_bm_load_pattern_filename_; }

    // dir + "/" + process name + ".log", or the work folder's log file when dir is NULL.
    std::string GetLogFile(const char *dir) const;

    // Copying is deleted so that every user works on the single instance from GetInstance.
    QELOPrefix(const QELOPrefix &) = delete;
    QELOPrefix &operator=(const QELOPrefix &) = delete;

private:
    // Private, so GetInstance is the only place an instance can be made.
    QELOPrefix();

    uint32_t running_mode_;
    std::string agent_name_;
    std::string process_name_;
    std::string query_name_;
    // Holds the install root plus "/var/opt/zq_agent/". work_dir_, diag_dir_ and pattern_dir_ are
    // built on it.
    std::string base_dir_;
    std::string bin_dir_;
    std::string lib_dir_;
    // Holds base_dir_ + "am/". It is the parent of the .ini, pid and version files and of the
    // default log file.
    std::string work_dir_;
    std::string diag_dir_;
    std::string pattern_dir_;
    std::string agent_version_file_path_;
    std::string agent_service_dir_;
    std::string agent_service_file_path_;
    std::string agent_pid_file_path_;
    std::string linux_shm_path_;
    std::string unix_shm_path_;
    std::string config_ini_;
    std::string pid_file_;
    // Holds bin_dir_ + process name + ".init", for example "<root>/opt/zq_agent/zq_am.init".
    std::string init_file_;
    std::string bmhook_drivername_;
    std::string bmhook_filename_;
    std::string hxhook_drivername_;
    std::string hxhook_filename_;
    // Holds the full path of the zq_am binary under the install root.
    std::string am_cmd_line_;
    std::string proc_except_wildcard_ini_;
    std::string exclude_proc_img_ini_;
    std::string proc_exception_ini_;
    std::string ipv6_config_dir_;
    std::string sys_livepatch_config_dir_;
    std::string drv_livepatch_config_dir_;
    std::string sys_cgroup_v1_config_parent_dir_;
    std::string sys_cgroup_v1_config_dir_;
    std::string sys_cgroup_v2_config_parent_dir_;
    std::string sys_cgroup_v2_config_dir_;
    std::string blp_bmhook_init_filename_;
    std::string blp_hxhook_init_filename_;
    std::string blp_bm_load_pattern_filename_;
};

#endif
