// The metadata module inside the daemon, loaded from the "CORE" feature of the installed mapping: its
// engine comes up at start and goes down when SIGTERM stops the daemon.
#include <signal.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "daemon_harness.h"
#include "test_support.h"

using namespace dtest;

namespace {

// The modules of the installed mapping's "CORE" feature.
std::vector<Module> InstalledCore()
{
    std::ifstream in(std::string(QELO_SOURCE_DIR) + "/daemon/install/feature_set_mapping.xml");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string xml = ss.str();
    std::vector<Module> mods;
    size_t core = xml.find("<Feature name=\"CORE\">");
    size_t end = xml.find("</Feature>", core);
    if (core == std::string::npos || end == std::string::npos)
        return mods;
    std::string part = xml.substr(core, end - core);
    std::regex module("<Module name=\"([^\"]+)\" id=\"([^\"]+)\"");
    for (std::sregex_iterator i(part.begin(), part.end(), module), e; i != e; ++i)
        mods.push_back({(*i)[1], (*i)[2], ""});
    return mods;
}

}  // namespace

TEST(MetaInvInDaemon, InstalledMappingRunsTheModuleAndSigtermStopsItsEngine)
{
    std::vector<Module> mods = InstalledCore();
    bool listed = false;
    for (const Module &m : mods)
        listed = listed || (m.library == "libqelo_metainv.so" && m.id == "0x419000");
    ASSERT_TRUE(listed);
    LayOut(mods);
    Daemon d({"-n", "-v", "7"});
    ASSERT_TRUE(WaitLog("[METAINV] Engine initialized successfully")) << Log();
    ASSERT_TRUE(WaitLog("Change QELO state ready done")) << Log();
    EXPECT_TRUE(WaitLog("[EVTDISPATCHER] Event 0x00119010: moduleID=0x00419000, priority=2, mode=0, flag=0")) << Log();
    kill(d.pid(), SIGTERM);
    EXPECT_EQ(d.Wait(), 0) << Log();
    EXPECT_TRUE(LogHas("[METAINV] Engine de-initialized successfully")) << Log();
    EXPECT_TRUE(LogHas("[METAINV] Metainv has stopped")) << Log();
}
