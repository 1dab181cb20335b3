// The scan scheduling module under the module manager: its arguments, the road of file scan requests to
// scan control, the real-time path, the deferral switch, the schedule-gated registrations, metrics and stop.
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "amscan_module_fixture.h"
#include "qelo_event_dispatch.h"
#include "qelo_module_mgr.h"
#include "qelo_module_mgr_test.h"

namespace amod {
namespace {

// Ids the schedule test expects to be added under label 1 in schedule. kElIds is the subset that
// label 3 adds and, outside the schedule, removes again.
const std::vector<uint32_t> kGeneralIds = {0x11908d, 0x11908c, 0x11908f, 0x119101,
                                           0x1191c0, 0x1191c1, 0x1191c2, 0x1191c3};
const std::vector<uint32_t> kElIds = {0x11908c, 0x11908f, 0x1191c0, 0x1191c1};

// The module's arguments that keep the deferred workers quick.
const char kQuick[] = "_deferred_scan_pause_interval=2000,_deferred_scan_rest_interval=1000";

TEST_F(AmscanModuleTest, ArgumentsStopAtATokenWithoutAValue)
{
    Load("deferred_scan_workers=3,foo,deferred_scan_queue_size=5");
    EXPECT_TRUE(logs.Contains("[zq_am/5] | deferred_scan_workers=3 |"));
    // "foo" has no value, so parsing stops there: deferred_scan_queue_size=5 after it is never
    // read, and the default 16384 is logged instead.
    EXPECT_TRUE(logs.Contains("[zq_am/5] | deferred_scan_queue_size=16384 |"));
    EXPECT_TRUE(logs.Contains("[zq_am/5] | deferred_scan_enable=-1 |"));
    EXPECT_TRUE(logs.Contains("[zq_am/3] | [AMSCAN] AMSCAN is inited"));
    Unload();
    logs.Clear();
    Load("deferred_scan_enable=-1,isContainerCheckEnabled=0,containerImg=/opt/x=y,containerStorage=/srv/c/");
    EXPECT_TRUE(logs.Contains("deferred_scan_enable=-1 |"));
    EXPECT_TRUE(logs.Contains("isContainerCheckEnabled=0 |"));
    EXPECT_TRUE(logs.Contains("containerImg=/opt/x |"));  // a second "=" ends the value
    EXPECT_TRUE(logs.Contains("containerStorage=/srv/c/ |"));
}

TEST_F(AmscanModuleTest, AFileScanRequestIsLentToScanControlWithThePublishersBlock)
{
    Load();
    // Scan control's probe answers with this value, so reading 3 back through Verdict(e) shows the
    // answer landed in the publisher's block.
    verdict = 3;
    qelo_scan_request *r = qelo_event_new_scan_request();
    r->path = strdup("/data/a");
    r->profile_type = 2;
    qelo_event *e = PublishScan(QELO_EVENT_DISPATCHER_FILE_MS, r);
    auto scans = Scans();
    ASSERT_EQ(scans.size(), 1u);
    EXPECT_EQ(scans[0].source, 0u);
    EXPECT_EQ(scans[0].request, r);
    // The module hands scan control the event's own result block rather than a new one, which is
    // why the verdict reaches the publisher.
    EXPECT_EQ(scans[0].block, e->result);
    EXPECT_EQ(scans[0].requestEventId, QELO_EVENT_DISPATCHER_FILE_MS);
    EXPECT_EQ(Verdict(e), 3u);
    EXPECT_EQ(e->payload, r);  // still the publisher's; its release frees both once (ASan)
    qelo_event_release(e);

    // A file the real-time cache knows is still forwarded as a file scan request.
    GlobalConfig(true);
    VmConfig({33});
    verdict = 1;
    qelo_event *rt = PublishFile(QELO_EVENT_DISPATCHER_FILE_PRE_READ, "/data/b");
    qelo_event_release(rt);
    // One scan comes from the first request and one from the pre-read.
    ASSERT_EQ(ScanCount(), 2u);
    qelo_scan_request *again = qelo_event_new_scan_request();
    again->path = strdup("/data/b");
    again->profile_type = 1;
    again->size = 10;
    again->mtime_ns = 1000000000ull;
    // The earlier clean answer for /data/b does not stop the file scan request: it is forwarded as
    // a third scan.
    e = PublishScan(QELO_EVENT_DISPATCHER_FILE_MS, again);
    EXPECT_EQ(ScanCount(), 3u);
    qelo_event_release(e);
}

TEST_F(AmscanModuleTest, RealTimeEventsFollowContainerCacheAndNetworkRules)
{
    Load();
    GlobalConfig(true);
    VmConfig({33});  // Monday 09:00-10:00, now
    // Each case gives the event id, path, process image, flags, file system kind, the verdict
    // expected and whether scan control is reached.
    struct Case {
        const char *name;
        uint32_t id;
        const char *path;
        const char *image;
        uint32_t flags;
        uint8_t fsKind;
        uint32_t verdict;
        bool scanned;
    } cases[] = {
        {"container storage", 0x11908d, "/var/lib/docker/overlay2/x", "/usr/bin/dockerd", 0, 0, 2, false},
        {"exempt from the container check", 0x11908d, "/var/lib/docker/overlay2/y", "/usr/bin/dockerd", 0x100, 0, 1,
         true},
        {"container file created", 0x11908c, "/var/lib/docker/overlay2/z", "/usr/bin/dockerd", 0, 0, 1, true},
        {"image is a prefix only", 0x11908d, "/var/lib/docker/overlay2/w", "/usr/bin/dockerd2", 0, 0, 1, true},
        {"network file", 0x11908d, "/net/file", "/usr/bin/proc", 0, 2, 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = ScanCount();
        qelo_event *e = PublishFile(c.id, c.path, c.image, c.flags, c.fsKind);
        // Verdict 2 is the module's own answer for an excluded file. Verdict 1 on a scanned case
        // is scan control's default from the fixture.
        EXPECT_EQ(Verdict(e), c.verdict);
        EXPECT_EQ(ScanCount(), before + (c.scanned ? 1 : 0));
        if (c.scanned) {
            SeenScan s = Scans().back();
            EXPECT_EQ(s.requestEventId, c.id);
            // The request reads the file through the event's own plug-in.
            EXPECT_EQ(s.ioplugin, static_cast<qelo_file_common_t *>(e->payload)->common.ioplugin);
        }
        qelo_event_release(e);
    }
    EXPECT_TRUE(logs.Contains("Exclude container file path: /var/lib/docker/overlay2/x"));

    // Allowed once, answered from the cache the second time; not on the appliance.
    qelo_event *e = PublishFile(0x11908d, "/data/clean");
    qelo_event_release(e);
    // The first /data/clean scan left verdict 1 in the cache, so the repeat is answered 1 with no
    // new scan.
    size_t before = ScanCount();
    e = PublishFile(0x11908d, "/data/clean");
    EXPECT_EQ(Verdict(e), 1u);
    EXPECT_EQ(ScanCount(), before);
    qelo_event_release(e);
    // With qelo_running_on_zqva set, the same file is not answered from the cache and reaches scan
    // control again.
    qelo_running_on_zqva = 1;
    e = PublishFile(0x11908d, "/data/clean");
    EXPECT_EQ(ScanCount(), before + 1);
    qelo_event_release(e);
}

TEST_F(AmscanModuleTest, ContainerChecksFollowTheArguments)
{
    // With the check turned off, dockerd's file under the default storage path is scanned like any
    // other.
    Load("isContainerCheckEnabled=0");
    GlobalConfig(true);
    VmConfig({33});
    qelo_event *e = PublishFile(0x11908d, "/var/lib/docker/overlay2/x", "/usr/bin/dockerd");
    EXPECT_EQ(ScanCount(), 1u);
    qelo_event_release(e);
    Unload();
    ClearRecords();
    // Custom image and storage. The fourth case below shows a path outside /srv/c still excluded
    // for image /opt/x.
    Load("containerImg=/opt/x,containerStorage=/srv/c");
    GlobalConfig(true);
    VmConfig({33});
    struct Case {
        const char *path, *image;
        bool excluded;
    } cases[] = {
        {"/srv/c/f", "/opt/x", true},
        {"/srv/cx/f", "/opt/x", true},  // storage is a prefix
        {"/srv/c/f", "/opt/xy", false},  // the image matches exactly
        {"/var/lib/docker/overlay/f", "/opt/x", true},
    };
    for (const Case &c : cases) {
        size_t before = ScanCount();
        e = PublishFile(0x11908d, c.path, c.image);
        EXPECT_EQ(ScanCount(), before + (c.excluded ? 0 : 1)) << c.path << " " << c.image;
        // Excluded files get 2 from the module itself; the rest get scan control's default 1.
        EXPECT_EQ(Verdict(e), c.excluded ? 2u : 1u);
        qelo_event_release(e);
    }
}

TEST_F(AmscanModuleTest, PostOperationEventsAreDeferredWhileTheSwitchIsOn)
{
    Load(kQuick);
    // The second argument turns the deferral switch on in the global configuration.
    GlobalConfig(true, 1);
    VmConfig({33});
    std::string file = dir / "new.txt";
    qtest::WriteFile(file, "content");
    verdict = 2;  // nothing cached: each event reaches scan control
    qelo_event *e = PublishFile(QELO_EVENT_DISPATCHER_FILE_POST_CREATE, file);
    EXPECT_EQ(Verdict(e), 2u);
    qelo_event_release(e);
    // The post-create is answered 2 at once and its scan arrives later from a deferred worker, so
    // the test waits up to 20 seconds for it.
    ASSERT_TRUE(qtest::WaitFor([&] { return ScanCount() == 1; }, std::chrono::seconds(20)));
    // A deferred scan carries bit 0x8000 without 0x1000 in its option, and the fixture's copies
    // counter has reached 1.
    EXPECT_EQ(Scans()[0].option & 0x9000u, 0x8000u);
    EXPECT_EQ(copies.load(), 1);

    e = PublishFile(QELO_EVENT_DISPATCHER_FILE_PRE_READ, file);  // a read is never deferred
    EXPECT_EQ(ScanCount(), 2u);
    EXPECT_EQ(Scans()[1].option & 0x8000u, 0u);
    qelo_event_release(e);

    GlobalConfig(false);  // the workers go with the feature
    e = PublishFile(QELO_EVENT_DISPATCHER_FILE_POST_CREATE, file);
    // The post-create is now scanned at once instead of queued, so the count is 3 without waiting.
    EXPECT_EQ(ScanCount(), 3u);
    qelo_event_release(e);

    Unload();
    ClearRecords();
    // Reload with deferred_scan_enable=0, which keeps deferral off even though the configuration
    // asks for it.
    Load(std::string(kQuick) + ",deferred_scan_enable=0");
    GlobalConfig(true, 1);
    VmConfig({33});
    EXPECT_EQ(purges.load(), 2);  // one per configuration
    Send(QELO_EVENT_DISPATCHER_PATTERN_UPDATE, nullptr, nullptr);
    // A pattern update sent directly purges once more.
    EXPECT_EQ(purges.load(), 3);
    e = PublishFile(QELO_EVENT_DISPATCHER_FILE_POST_CREATE, file);
    // Scanned at once with no copy made, since deferral stays off.
    EXPECT_EQ(ScanCount(), 1u);
    EXPECT_EQ(copies.load(), 0);
    qelo_event_release(e);
}

TEST_F(AmscanModuleTest, TheScheduleDecidesTheRealTimeRegistrations)
{
    // The dispatcher probe takes the real dispatcher's place, so every registration and
    // unregistration is recorded rather than applied.
    Load("", false);
    const uint32_t kOn = QELO_EVENT_DISPATCHER_AM_REALTIME_ENABLED, kOff = QELO_EVENT_DISPATCHER_AM_REALTIME_DISABLED;
    struct Change {
        bool add;
        std::vector<uint32_t> ids;
    };
    struct Step {
        const char *name;
        uint64_t clock;
        bool am;
        uint32_t label;
        std::vector<Change> changes;
        uint32_t status;
    } steps[] = {
        {"in schedule", kMonday0930, true, 1, {{true, kGeneralIds}}, kOn},
        {"out of schedule", kMonday1830, true, 1, {{false, kGeneralIds}}, kOff},
        {"EL in schedule", kMonday0930, true, 3, {{false, kGeneralIds}, {true, kElIds}}, kOn},
        // Only the four EL ids go: the general ones registered earlier stay.
        {"EL out of schedule", kMonday1830, true, 3, {{false, kElIds}}, kOff},
        // Feature off: no change, the status is still sent.
        {"feature off", kMonday0930, false, 1, {}, kOn},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        GlobalConfig(step.am, 0, step.label);
        // Records are cleared after the global configuration and before the clock and VM
        // configuration, so each step checks only what the VM configuration caused.
        ClearRecords();
        SetClock(step.clock);
        VmConfig({33});
        // Changes arrive in order. For example, label 3 in schedule first removes the general ids,
        // then adds the EL ids.
        auto regs = Registrations();
        ASSERT_EQ(regs.size(), step.changes.size());
        for (size_t i = 0; i < regs.size(); i++) {
            EXPECT_EQ(regs[i].add, step.changes[i].add);
            EXPECT_EQ(regs[i].Ids(), step.changes[i].ids);
            if (!regs[i].add)
                continue;
            for (const auto &item : regs[i].items) {
                // 0x1191c1 to 0x1191c3 are always added in mode 1, and 0x1191c0 only under label
                // 3; every item has priority 2.
                bool async = item.eventID == 0x1191c1 || item.eventID == 0x1191c2 || item.eventID == 0x1191c3 ||
                             (step.label == 3 && item.eventID == 0x1191c0);
                EXPECT_EQ(item.priority, 2u);
                EXPECT_EQ(item.mode, async ? 1u : 0u) << std::hex << item.eventID;
            }
        }
        // The status event arrives asynchronously, so the test waits until exactly one has come.
        ASSERT_TRUE(qtest::WaitFor([&] { return Statuses().size() == 1; }));
        StatusEvent st = Statuses()[0];
        EXPECT_EQ(st.id, step.status);
        EXPECT_EQ(st.source, QELO_EVENT_AMSCAN);
        EXPECT_EQ(st.sync, 0u);
    }
    EXPECT_TRUE(logs.Contains("[zq_am/6] | [AMSCAN] AM Realtime Enabled."));
    EXPECT_TRUE(logs.Contains("[zq_am/6] | [AMSCAN] AM Realtime Disabled."));

    // A configuration that cannot be built keeps the registrations.
    ClearRecords();
    GlobalConfig(true);
    VmConfig({33}, true);
    EXPECT_TRUE(logs.Contains("[zq_am/3] | [AMSCAN] Failed to parse am config from VM config"));
    EXPECT_TRUE(Registrations().empty());
    // A failed parse sends no status either.
    EXPECT_TRUE(Statuses().empty());
}

TEST_F(AmscanModuleTest, TheOldRegistrationsStayWhenTheLabelTurnsElOutsideTheSchedule)
{
    Load();  // the real dispatcher keeps the table
    GlobalConfig(true);
    VmConfig({33});
    // Label 3 outside the schedule removes only kElIds, so the other general ids stay in the real
    // dispatcher's table.
    GlobalConfig(true, 0, 3);
    SetClock(kMonday1830);
    VmConfig({33});
    for (uint32_t id : kGeneralIds) {
        size_t before = ScanCount();
        bool async = id == 0x1191c1 || id == 0x1191c2 || id == 0x1191c3;
        qelo_event *e = PublishFile(id, "/kept/" + std::to_string(id), "/usr/bin/proc", 0, 0, async);
        // An id counts as kept when it is not in kElIds. 0x119101 stays registered but is expected
        // to cause no scan.
        bool kept = std::find(kElIds.begin(), kElIds.end(), id) == kElIds.end() && id != 0x119101;
        // Asynchronous deliveries need a wait before the scan appears. For removed asynchronous
        // ids, a short sleep gives any stray delivery time to show.
        if (async && kept) {
            EXPECT_TRUE(qtest::WaitFor([&] { return ScanCount() == before + 1; })) << std::hex << id;
        } else if (async) {
            usleep(50000);  // an asynchronous delivery that should not come
        }
        EXPECT_EQ(ScanCount(), before + (kept ? 1 : 0)) << std::hex << id;
        qelo_event_release(e);
    }
}

TEST_F(AmscanModuleTest, TheApplianceRegistersItsTwoHookEventsOnce)
{
    Load("", false);
    // On platform 2, the VM configuration makes the module register its two hook ids instead of
    // the schedule-based set.
    qelo_running_platform = 2;
    GlobalConfig(true);
    ClearRecords();
    VmConfig({33});
    VmConfig({33});
    // The second VM configuration adds nothing, and no status event is sent on this platform.
    auto regs = Registrations();
    ASSERT_EQ(regs.size(), 1u);
    EXPECT_EQ(regs[0].Ids(), (std::vector<uint32_t>{0x119080, 0x119083}));
    EXPECT_TRUE(logs.Contains("[zq_am/4] | [AMSCAN] Register realtime events for ZQVA 1"));
    EXPECT_TRUE(logs.Contains("[zq_am/6] | [AMSCAN] ZQVA AmscanCore::RegisterEvents() (done)"));
    EXPECT_TRUE(Statuses().empty());
    // A reloaded module registers them again.
    Unload();
    Load("", false);
    qelo_running_platform = 2;
    ClearRecords();
    VmConfig({33});
    EXPECT_EQ(Registrations().size(), 1u);
}

TEST_F(AmscanModuleTest, MetricsFillTheSevenWordsOfAMetricsBlockOnly)
{
    Load("_deferred_scan_pause_interval=60000000");  // the worker sleeps past the test
    // Deferral is on, so post-modify events are queued rather than scanned.
    GlobalConfig(true, 1);
    VmConfig({33});
    // Three events for one path: the queue holds it once, so the repeats count as dropped
    // duplicates.
    for (int i = 0; i < 3; i++) {
        qelo_event *e = PublishFile(QELO_EVENT_DISPATCHER_FILE_POST_MODIFY, "/queued");
        qelo_event_release(e);
    }
    // The file events reach the module asynchronously, and a worker thread that starts late takes a queued
    // file before its first long sleep (the file does not exist, so it is dropped uncounted): read the metrics
    // until each of the three events is accounted for.
    AmscanMetrics a;
    size_t taken = 0;
    auto read = [&] {
        // Files a worker took before sleeping leave no metric, so they are counted from the log
        // line.
        taken = logs.Matching("[AMSCAN] Fail to create ioplugin for /queued").size();
        qelo_event *m = NewMetricsEvent();
        auto *block = static_cast<EventDispatchResultMetrics *>(static_cast<EventDispatchResult *>(m->result)->data);
        // The 56 bytes are prefilled with 0x5a, so any word the module does not write would not
        // read 0 below.
        memset(block->bytes, 0x5a, 56);
        send_qelo_event_sync(m);
        a = block->amscan.amscan;
        qelo_event_release(m);
        // Done once duplicates, queued entries and taken files add up to the three events.
        return a.deferredDroppedDup + a.deferredQueued + taken >= 3;
    };
    EXPECT_TRUE(qtest::WaitFor(read, std::chrono::seconds(20)));
    EXPECT_EQ(a.deferredDroppedFull, 0u);
    EXPECT_EQ(a.deferredDroppedNoMem, 0u);
    EXPECT_GE(a.deferredDroppedDup, 1u);
    EXPECT_EQ(a.deferredDroppedDup + a.deferredQueued + taken, 3u);
    EXPECT_EQ(a.deferredScanned, 0u);
    EXPECT_EQ(a.reportCounter1, 0u);
    EXPECT_EQ(a.reportCounter2, 0u);

    // A scan verdict block sent directly is refused untouched.
    qelo_event *bad = NewMetricsEvent(QELO_EVENT_AMSCAN, QELO_DISPATCH_RESULT_TYPE_SCAN);
    send_qelo_event_sync(bad);
    EXPECT_TRUE(logs.Contains("[zq_am/3] | [AMSCAN] Invalid result_data of QELO_EVENT_DISPATCHER_GET_METRICS event"));
    auto *scanData = static_cast<EventDispatchScanResult *>(static_cast<EventDispatchResult *>(bad->result)->data);
    // The scan block's fields stay 0, showing the module wrote nothing into it.
    EXPECT_EQ(scanData->scan_rc, 0);
    EXPECT_EQ(scanData->cpu_limit, 0);
    EXPECT_EQ(scanData->molte_scanned, 0);
    qelo_event_release(bad);
}

TEST_F(AmscanModuleTest, QuietEventsUnknownEventsAndTheStop)
{
    Load("_deferred_scan_pause_interval=60000000");  // queued events stay queued
    // Ids the module accepts without logging anything.
    for (uint32_t id : {0x119011u, 0x119101u, 0x500401u}) {
        logs.Clear();
        qelo_event *e = qelo_event_alloc(0);
        e->destination = QELO_EVENT_AMSCAN;
        e->event_id = id;
        send_qelo_event_sync(e);
        qelo_event_release(e);
        EXPECT_FALSE(logs.Contains("[AMSCAN]")) << std::hex << id;
    }
    // An id it does not handle is logged as unsupported.
    qelo_event *e = qelo_event_alloc(0);
    e->destination = QELO_EVENT_AMSCAN;
    e->event_id = 0x500477;
    send_qelo_event_sync(e);
    qelo_event_release(e);
    EXPECT_TRUE(logs.Contains("[zq_am/6] | [AMSCAN] Unsupported event type"));

    GlobalConfig(true, 1);
    VmConfig({33});
    // Five distinct paths queue behind the long pause, and each is answered 2 at once.
    for (int i = 0; i < 5; i++) {
        e = PublishFile(QELO_EVENT_DISPATCHER_FILE_POST_CREATE, "/queued/" + std::to_string(i));
        EXPECT_EQ(Verdict(e), 2u);
        qelo_event_release(e);
    }
    qelo_module *record = ModuleMgrTestAccess::FindModule(QELO_EVENT_AMSCAN);
    ASSERT_NE(record, nullptr);
    // Stopping through the module manager unregisters every event, while the five queued events
    // stay until destruction.
    ModuleMgr::NotifyStopModule(record);
    EXPECT_TRUE(logs.Contains("[AMSCAN] Stopping AMSCAN"));
    // Unregistered from everything: a request reaches no one.
    qelo_scan_request *r = qelo_event_new_scan_request();
    r->path = strdup("/after/stop");
    e = PublishScan(QELO_EVENT_DISPATCHER_FILE_MS, r);
    // No module answers after the stop, so the verdict stays 0.
    EXPECT_EQ(Verdict(e), 0u);
    qelo_event_release(e);
    e = PublishFile(QELO_EVENT_DISPATCHER_FILE_PRE_READ, "/after/stop");
    EXPECT_EQ(Verdict(e), 0u);
    qelo_event_release(e);
    EXPECT_EQ(ScanCount(), 0u);
    Unload();  // the destruction releases the five queued events (leak check at exit)
}

}  // namespace
}  // namespace amod
