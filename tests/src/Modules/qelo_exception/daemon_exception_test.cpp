// The exclusion module inside the built daemon: it comes up from the mapping, registers for both
// configuration events at the dispatcher and stops with the daemon. The installed mapping lists it under
// "AM", which only the agent's configuration switches on; here it runs under "CORE".
#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "daemon_harness.h"

using namespace dtest;

TEST(ExceptionInDaemon, RunsRegistersAndStops)
{
    std::ifstream in(std::string(QELO_SOURCE_DIR) + "/daemon/install/feature_set_mapping.xml");
    std::stringstream mapping;
    mapping << in.rdbuf();
    std::string xml = mapping.str();
    size_t am = xml.find("<Feature name=\"AM\">");
    ASSERT_NE(std::string::npos, am);
    EXPECT_NE(std::string::npos,
              xml.substr(am, xml.find("</Feature>", am) - am)
                  .find("<Module name=\"libqelo_exception.so\" id=\"0x24b000\"/>"));

    LayOut({{"libqelo_eventdispatcher.so", "0x119000", ""},
            {"libqelo_exception.so", "0x24b000", "proc_exception_cache_capacity=16"}});
    Daemon d({"-n", "-v", "7"});
    ASSERT_TRUE(WaitLog("[Except] ExceptionCore is inited")) << Log();
    ASSERT_TRUE(WaitLog("Change QELO state ready done")) << Log();
    EXPECT_TRUE(LogHas("[ExceptConfig] proc_exception_cache_capacity=16")) << Log();
    for (const char *id : {"0x0011900d", "0x0011900e"})
        EXPECT_TRUE(LogHas(std::string("[EVTDISPATCHER] Register event ") + id + " by moduleID 0x0024b000 successfully"))
            << Log();
    kill(d.pid(), SIGTERM);
    EXPECT_EQ(d.Wait(), 0) << Log();
    EXPECT_TRUE(LogHas("[Except] WildcardCore has stopped")) << Log();
}
