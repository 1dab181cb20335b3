// The metrics report (request code 22) through the real command socket: the real event dispatcher,
// metadata module and scan control fill their sections, an in-test outside module fills application control, integrity
// monitoring, the sensor and the real-time hook's texts, and the report adds the bus, the process and the
// command threads.
#include <string.h>

#include <initializer_list>

#include "cmd_fixture.h"
#include "qelo_event_dispatch.h"
#include "qelo_prefix.h"

namespace ctest {
namespace {

// The value of attr in the tag of the element reached by walking the names in order (each searched after
// the previous one); "(absent)" when the element or the attribute is missing.
std::string Attr(const std::string &xml, std::initializer_list<const char *> path, const std::string &attr)
{
    size_t at = 0;
    for (const char *name : path) {
        // A name beginning with '/' matches a closing tag. For example, "/Platform" finds
        // "</Platform", so the next name is searched only after that element.
        std::string open = std::string("<") + name;
        // Each search starts where the previous name matched. A hit only counts when the name ends
        // there, so "<AC" is not taken for "<ACX".
        for (at = xml.find(open, at); at != std::string::npos; at = xml.find(open, at + 1)) {
            char next = at + open.size() < xml.size() ? xml[at + open.size()] : '\0';
            if (next == ' ' || next == '>' || next == '/' || next == '\n')
                break;
        }
        if (at == std::string::npos)
            return "(absent)";
    }
    // The tag runs up to the first '>', so only the element's own attributes are searched, never
    // those of its children.
    size_t end = xml.find('>', at);
    std::string tag = xml.substr(at, end - at);
    // The leading space stops "Ver" from matching inside "hxcprVer".
    size_t a = tag.find(" " + attr + "=\"");
    if (a == std::string::npos)
        return "(absent)";
    // This skips the space, the name, '=' and the opening quote. The value is returned raw, so
    // entities stay as "&quot;".
    a += attr.size() + 3;
    return tag.substr(a, tag.find('"', a) - a);
}

int64_t Num(const std::string &xml, std::initializer_list<const char *> path, const std::string &attr)
{
    std::string v = Attr(xml, path, attr);
    // INT64_MIN makes a missing attribute fail any comparison with a real count. Text that is not
    // a number gives 0.
    return v == "(absent)" ? INT64_MIN : strtoll(v.c_str(), nullptr, 10);
}

class MetricsTest : public CmdHandlerTest {
protected:
    void Start(bool filler)
    {
        // hxcpr.001's version is what the report shows as hxcprVer (1234567).
        qtest::WriteFile(work + "zkr$wmn.001", "version 1234567\n");
        qtest::WriteFile(work + "hxcpr.001", "version 1234567\n");
        std::vector<ExtraModule> mods = {{"libqelo_metainv.so", "419000", ""},
                                         {"libqelo_scanctrl.so", "47d000", "max_objs=2"}};
        // The module at 7f0000 supplies the outside modules' sections, such as AC, IM, Sensor and
        // the real-time hook's texts. Without it those sections are empty or absent.
        if (filler)
            mods.push_back({"libcmdtest_metrics.so", "7f0000", ""});
        Load("", mods);
        StateReady();
        // Scan control answers once it has a global configuration.
        EXPECT_EQ(Send(1, "<AmGlobalConfig><SorelSetting nimboScanEnabled=\"0\" nimboScanServers=\"s1\"/>"
                          "</AmGlobalConfig>").hdr.result, 0);
    }

    std::string Report()
    {
        // The body is returned even when a check fails, so the caller's own expectations still
        // report what came back.
        Response r = Send(22);
        EXPECT_EQ(r.hdr.result, 0);
        // Checking the first 13 bytes confirms the body is the MetricsEvent element.
        EXPECT_EQ(r.body.compare(0, 13, "<MetricsEvent"), 0) << r.body;
        return r.body;
    }
};

TEST_F(MetricsTest, OutsideModulesSectionsMapAttributeForAttribute)
{
    Start(true);
    std::string x = Report();
    EXPECT_EQ(Num(x, {"AC"}, "inventoryBuildStatus"), 1000);
    EXPECT_EQ(Num(x, {"AC"}, "inventoryScanTimeStart"), 1001);
    EXPECT_EQ(Num(x, {"AC"}, "inventoryScanTimeEnd"), 1002);
    EXPECT_EQ(Num(x, {"AC"}, "inventoryDriveVisited"), 1004);
    EXPECT_EQ(Num(x, {"AC"}, "evtPreCreateProcessHandled"), 1025);
    EXPECT_EQ(Num(x, {"AC"}, "evtFilePreCreateHandled"), 1041);
    EXPECT_EQ(Num(x, {"AC"}, "engFlushDbBufferError"), 1089);
    EXPECT_EQ(Attr(x, {"AC"}, "acScanSuccess"), "true");
    EXPECT_EQ(Num(x, {"AC"}, "acScanFailedDirs"), 2001);
    EXPECT_EQ(Attr(x, {"AC"}, "acengine"), "ac-engine 1.0");
    EXPECT_EQ(Attr(x, {"AC"}, "evtPreCreateProcessEx"), "(absent)");
    EXPECT_EQ(Num(x, {"IM"}, "evtPostClose"), 3000);
    EXPECT_EQ(Num(x, {"IM"}, "ctrlSendReport"), 3010);
    EXPECT_EQ(Num(x, {"IM"}, "scanFailedDirs"), 3014);
    EXPECT_EQ(Attr(x, {"IM"}, "imengine"), "im-engine 2.0");
    // Attr returns the raw attribute text, so the JSON's quotes appear as &quot;.
    EXPECT_EQ(Attr(x, {"Sensor"}, "metricsReport"), "{&quot;sensor&quot;:1}");
    EXPECT_TRUE(logs.Contains("Got Sensor Metrics"));
    EXPECT_EQ(Attr(x, {"realtimeScan"}, "scanEnabled"), "true");
    EXPECT_EQ(Attr(x, {"realtimeScan"}, "scanSchedule"), "Mon-Fri");
    EXPECT_EQ(Attr(x, {"behaviorMonitor"}, "vaskEnabled"), "true");
    EXPECT_EQ(Attr(x, {"patternVersion"}, "hxbmfLocalVer"), "1.2.3");
    EXPECT_EQ(Attr(x, {"Telemetry"}, "topNBusyProcess"), "[&quot;busy&quot;]");
    EXPECT_EQ(Attr(x, {"Telemetry"}, "topNDirPath"), "[&quot;/dir&quot;]");
    // The real scan control module's section.
    EXPECT_EQ(Attr(x, {"patternVersion"}, "hxcprVer"), "1234567");
    EXPECT_EQ(Attr(x, {"Telemetry"}, "topNScannedFiles").substr(0, 1), "[");
    EXPECT_NE(Attr(x, {"molteEngine"}, "scanFlag"), "(absent)");
    EXPECT_NE(Attr(x, {"molteEngine"}, "metrics"), "(absent)");
    // The real metadata module's section; its element follows "Platform", which holds slots of that name.
    EXPECT_NE(Attr(x, {"/Platform", "MetaInv"}, "engineVersion"), "") << x;
    EXPECT_EQ(Num(x, {"/Platform", "MetaInv"}, "numOfWaitInHashCalculation"), 0);
}

TEST_F(MetricsTest, BusProcessAndCommandThreads)
{
    Start(false);
    ASSERT_EQ(qelo_thread_pool_mode, 1);
    std::string first = Report();
    EXPECT_TRUE(logs.Contains("No Sensor Metrics"));
    EXPECT_EQ(Attr(first, {"Sensor"}, "metricsReport"), "(absent)");
    struct Pool {
        const char *name;
        int64_t min, max;
    } pools[] = {{"syncThreadPool", 8, 64}, {"asyncThreadPool", 8, 32}, {"singleThreadPool", 1, 1}};
    for (const Pool &p : pools) {
        SCOPED_TRACE(p.name);
        EXPECT_EQ(Num(first, {p.name}, "minAllowedThreads"), p.min);
        EXPECT_EQ(Num(first, {p.name}, "maxAllowedThreads"), p.max);
        // currentThreads is only bounded below; how many threads are live beyond the minimum
        // depends on load.
        EXPECT_GE(Num(first, {p.name}, "currentThreads"), p.min);
    }
    // These pool elements carry no minAllowedThreads in this run.
    for (const char *unset : {"syncProcessThreadPool", "syncFileThreadPool", "asyncCommonThreadPool"})
        EXPECT_EQ(Attr(first, {unset}, "minAllowedThreads"), "(absent)") << unset;
    EXPECT_EQ(Num(first, {"ThreadPoolEvent"}, "mode"), 1);
    EXPECT_EQ(Num(first, {"ThreadPoolEvent"}, "maxConcurrentEventCount"), qelo_max_event);
    // Only the connection carrying this request is counted.
    EXPECT_EQ(Num(first, {"IPCStatus"}, "numOfActiveCmdThreads"), 1);
    EXPECT_EQ(Num(first, {"ProcessStatus"}, "pid"), (int64_t)getpid());
    EXPECT_EQ(Num(first, {"ProcessStatus"}, "heapMemLimitSizeInKb"), qelo_mem_limit / 1024);
    EXPECT_EQ(Attr(first, {"ProcessStatus"}, "fdLeaksRestartCount"), "(absent)");
    EXPECT_GT(Num(first, {"MetricsEvent"}, "currentTimeInUs"), 0);

    // Grow the process between the reports: the kept maxima never fall.
    std::vector<char> grow(64 << 20, 1);
    std::string second = Report();
    for (const char *size : {"virtualMemSizeInKb", "physicalMemSizeInKb"})
        EXPECT_GT(Num(first, {"ProcessStatus"}, size), 0) << size;
    EXPECT_GE(Num(second, {"ProcessStatus"}, "physicalMemSizeInKb"),
              Num(first, {"ProcessStatus"}, "physicalMemSizeInKb") + (32 << 10));
    for (const char *max : {"virtualMemMaxSizeInKb", "physicalMemMaxSizeInKb"}) {
        EXPECT_GE(Num(second, {"ProcessStatus"}, max), Num(first, {"ProcessStatus"}, max)) << max;
        // Each kept maximum is at least the current physical size in that same report.
        EXPECT_GE(Num(second, {"ProcessStatus"}, max), Num(second, {"ProcessStatus"}, "physicalMemSizeInKb"));
    }
    // Reading the last byte keeps the vector in use until after the second report.
    EXPECT_EQ(grow[grow.size() - 1], 1);
}

TEST_F(MetricsTest, DispatcherRowsGoToTheirEventsAndListeners)
{
    Start(false);
    // One synchronous file event published to the dispatcher with no listener counts in the Total slot.
    qelo_event *e = qelo_event_alloc(0);
    e->destination = QELO_EVENT_DISPATCHER;
    e->source = QELO_EVENT_MAIN;
    // The offset 2 from the first file metric is the one the report lists as fileOpened.
    e->event_id = QELO_DISPATCH_METRICS_FILE_FIRST + 2;
    send_qelo_event_sync(e);
    qelo_event_release(e);
    std::string x = Report();
    EXPECT_EQ(Num(x, {"Sync", "FileEvents"}, "totalCount"), 1);
    EXPECT_EQ(Num(x, {"Sync", "FileEvents", "fileOpened"}, "count"), 1);
    EXPECT_EQ(Num(x, {"Sync", "FileEvents", "fileCreated"}, "count"), 0);
    // No listener took the event, so the per-listener Am row stays at 0.
    EXPECT_EQ(Num(x, {"Sync", "FileEvents", "fileOpened", "Am"}, "count"), 0);
    EXPECT_EQ(Num(x, {"Async", "FileEvents"}, "totalCount"), 0);
    EXPECT_EQ(Num(x, {"Async", "NetworkEvents", "netAcceptPost"}, "otherNsCount"), 0);
}

// The driver status query is answered through the same dispatcher, by a module that fills the block.
TEST_F(MetricsTest, DriverStatusJsonNamesBothDrivers)
{
    // The 7f0000 module fills the driver block that code 50 turns into JSON.
    Start(true);
    Response r = Send(50);
    EXPECT_EQ(r.hdr.result, 0);
    const std::string bm = QELOPrefix::GetInstance().GetBmhookDrivername();
    const std::string hx = QELOPrefix::GetInstance().GetHxhookDrivername();
    EXPECT_EQ(r.body, "{\"" + bm + "\":{\"failCount\":1,\"failCountLoadPattern\":2,\"failCountThreshold\":3,"
                      "\"enableBsodLoopPrevention\":4,\"autoResetSecond\":5,\"stopCode\":6,"
                      "\"driverServiceStatus\":\"running\"},\"" + hx + "\":{\"failCount\":7,"
                      "\"failCountThreshold\":8,\"enableBsodLoopPrevention\":9,\"autoResetSecond\":10,"
                      "\"stopCode\":11,\"driverServiceStatus\":\"stopped\"}}");
}

TEST_F(MetricsTest, RefusedWhileStopping)
{
    Start(false);
    // While stopping, the metrics request is refused with -1 and no body.
    Response r = SendStopping(22);
    EXPECT_EQ(r.hdr.result, -1);
    EXPECT_TRUE(r.body.empty());
}

}  // namespace
}  // namespace ctest
