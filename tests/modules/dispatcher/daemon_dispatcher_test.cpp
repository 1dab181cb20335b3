// The dispatcher inside the daemon: listed under "CORE" of the mapping, it serves the start-up's
// registrations, state-ready event and dump. Runs the built daemon on the build's installation root
// through the daemon tests' harness.
#include <signal.h>

#include <string>

#include <gtest/gtest.h>

#include "daemon_harness.h"
#include "test_support.h"

using namespace dtest;

TEST(DispatcherInDaemon, CommandHandlerStandInReceivesStateReadyAndTheDumpListsItsRegistration)
{
    const std::string deliveries = P().work + "deliveries.log";
    LayOut({{"libqelo_eventdispatcher.so", "0x119000", ""},
            {"libdlistener_132000.so", "0x132000", "log=" + deliveries + ",reg=119016/1/1/0"}});
    Daemon d({"-n", "-v", "6"});
    // The start-up publishes state ready asynchronously; the listener's mode 1 takes it.
    ASSERT_TRUE(qtest::WaitFor(
        [&] {
            return qtest::ReadFile(deliveries).find("deliver 0x00132000 ev=0x00119016 src=0x00119000 dst=0x00132000 sync=1") !=
                   std::string::npos;
        },
        std::chrono::seconds(20)))
        << Log();
    EXPECT_TRUE(WaitLog("[EVTDISPATCHER] Event 0x00119016: moduleID=0x00132000, priority=1, mode=1, flag=0")) << Log();
    kill(d.pid(), SIGTERM);
    EXPECT_EQ(d.Wait(), 0) << Log();
    EXPECT_TRUE(LogHas("[EVTDISPATCHER] Unregister event 0x00119016 by moduleID 0x00132000 successfully")) << Log();
}
