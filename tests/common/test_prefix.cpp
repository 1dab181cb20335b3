/*
 * Checks that the QELOPrefix singleton reports each installation path under the root that
 * qtest::ProcessInstallRoot() gives the test process, and checks a few fixed names, kernel paths
 * and empty values as they stand. A table pairs each getter's result with its expected text. A
 * failing getter is named in its message, and the other getters are still checked. The log file
 * path is tested on its own because it takes a directory argument that replaces the root.
 */
#include <gtest/gtest.h>

#include <string>

#include "install_root.h"
#include "qelo_prefix.h"

namespace {

// Bound once at static initialisation, so both tests compare against the same root. It is a
// reference, so the string it refers to must outlive every test that reads it.
const std::string &g_root = qtest::ProcessInstallRoot();

TEST(Prefix, EveryGetterUnderTheRoot)
{
    const QELOPrefix &p = QELOPrefix::GetInstance();
    const std::string &r = g_root;
    // Each got is filled when the array is built, so all getters run before the first comparison.
    struct Case {
        const char *name;
        std::string got, want;
    } cases[] = {
        {"AgentName", p.GetAgentName(), "zq_agent"},
        {"ProcessName", p.GetProcessName(), "zq_am"},
        {"QueryName", p.GetQueryName(), "zqa_query"},
        {"BaseDir", p.GetBaseDir(), r + "/var/opt/zq_agent/"},
        {"BinDir", p.GetBinDir(), r + "/opt/zq_agent/"},
        {"LibDir", p.GetLibDir(), r + "/opt/zq_agent/lib/"},
        {"WorkDir", p.GetWorkDir(), r + "/var/opt/zq_agent/am/"},
        {"DiagDir", p.GetDiagDir(), r + "/var/opt/zq_agent/diag/"},
        {"PatternDir", p.GetPatternDir(), r + "/var/opt/zq_agent/patterns/"},
        {"AgentVersionFilePath", p.GetAgentVersionFilePath(), r + "/var/opt/zq_agent/am/zq_agent.version"},
        {"AgentServiceDir", p.GetAgentServiceDir(), r + "/etc/systemd/system/zq_agent.service.d/"},
        {"AgentServiceFilePath", p.GetAgentServiceFilePath(), r + "/usr/lib/systemd/system/zq_agent.service"},
        {"AgentPidFilePath", p.GetAgentPidFilePath(), r + "/var/run/zq_agent.pid"},
        {"LinuxSHMPath", p.GetLinuxSHMPath(), r + "/dev/shm/zqam"},
        {"UnixSHMPath", p.GetUnixSHMPath(), r + "/var/opt/zq_agent/am/zq_am.shm"},
        {"ConfigIni", p.GetConfigIni(), r + "/var/opt/zq_agent/am/zq_am.ini"},
        {"PidFile", p.GetPidFile(), r + "/var/opt/zq_agent/am/zq_am.pid"},
        {"InitFile", p.GetInitFile(), r + "/opt/zq_agent/zq_am.init"},
        {"BmhookDrivername", p.GetBmhookDrivername(), ""},
        {"BmhookFilename", p.GetBmhookFilename(), "bmhook.ko"},
        {"HxhookDrivername", p.GetHxhookDrivername(), "hxhook"},
        {"HxhookFilename", p.GetHxhookFilename(), "hxhook.ko"},
        {"AMCmdLine", p.GetAMCmdLine(), r + "/opt/zq_agent/zq_am"},
        {"ProcExceptWildcardIni", p.GetProcExceptWildcardIni(), r + "/var/opt/zq_agent/am/proc_exception_wildcard.ini"},
        {"ExcludeProcImgIni", p.GetExcludeProcImgIni(),
         r + "/var/opt/zq_agent/am/zq_am-exclude-process_img_path.ini"},
        {"ProcExceptionIni", p.GetProcExceptionIni(), r + "/var/opt/zq_agent/am/procexcept.ini"},
        // A kernel interface, not part of the installation.
        {"Ipv6ConfigDir", p.GetIpv6ConfigDir(), "/proc/sys/net/ipv6/conf/"},
        {"SysLivepatchConfigDir", p.GetSysLivepatchConfigDir(), ""},
        {"DrvLivepatchConfigDir", p.GetDrvLivepatchConfigDir(), ""},
        {"SysCgroupV1ConfigParentDir", p.GetSysCgroupV1ConfigParentDir(), ""},
        {"SysCgroupV1ConfigDir", p.GetSysCgroupV1ConfigDir(), ""},
        {"SysCgroupV2ConfigParentDir", p.GetSysCgroupV2ConfigParentDir(), ""},
        {"SysCgroupV2ConfigDir", p.GetSysCgroupV2ConfigDir(), ""},
        {"BLPBmhookInitFilename", p.GetBLPBmhookInitFilename(), ""},
        {"BLPHxhookInitFilename", p.GetBLPHxhookInitFilename(), ""},
        {"BLPBmLoadPatternFilename", p.GetBLPBmLoadPatternFilename(), ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.got, c.want) << c.name;
    EXPECT_EQ(p.GetRunningMode(), 0u);
    // ASSERT ends the test on an empty root before r[0] is read. The leading slash shows that the
    // expected paths above are absolute.
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r[0], '/');
}

TEST(Prefix, LogFile)
{
    const QELOPrefix &p = QELOPrefix::GetInstance();
    // A null directory falls back to the work directory under the root. Any other directory is
    // joined with a slash exactly as given, with no trimming: "d/" gives "d//zq_am.log" and ""
    // gives "/zq_am.log".
    EXPECT_EQ(p.GetLogFile(NULL), g_root + "/var/opt/zq_agent/am/zq_am.log");
    EXPECT_EQ(p.GetLogFile("."), "./zq_am.log");
    EXPECT_EQ(p.GetLogFile("d/"), "d//zq_am.log");
    EXPECT_EQ(p.GetLogFile(""), "/zq_am.log");
}

}  // namespace
