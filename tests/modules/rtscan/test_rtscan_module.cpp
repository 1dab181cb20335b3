// The module frame and its tasks under the module manager: arguments, registrations, the event answers,
// the ODS commands with their task lifecycle, stop while files are queued or the walk is paused, and the
// module's own stop in the middle of a walk.
#include <stdlib.h>
#include <string.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "install_root.h"
#include "module_loader.h"
#include "qelo_log.h"
#include "rtscan_module_fixture.h"

namespace rmod {
namespace {

TEST_F(RtscanModuleTest, ArgumentsAreParsedUpToTheFirstItemWithoutAValueAndLoggedByName)
{
    struct Case {
        std::string args;
        std::vector<std::string> logged;
    };
    // Case one stops at rtscan_hook_dump_file_event, which has no value: it logs 0, and
    // rtscan_async_queue_thread=0 after it is never applied, so that setting logs 1. Case two
    // shows prefixes: 0x10 gives 16 and 010 gives 8. Case three shows that names are matched
    // case-sensitively, so RTSCAN_HOOK_MODE leaves the mode at 0, while an unknown name with a
    // value is skipped and parsing goes on to rtscan_hook_enable.
    for (const Case &c : std::vector<Case>{
             {"rtscan_hook_mode=1,rtscan_hook_dump_file_event,rtscan_async_queue_thread=0",
              {"| rtscan_hook_mode=1 |", "| rtscan_hook_dump_file_event=0 |", "| rtscan_async_queue_thread=1 |"}},
             {"rtscan_hook_mode=0x10,rtscan_hook_fallback=010", {"| rtscan_hook_mode=16 |", "| rtscan_hook_fallback=8 |"}},
             {"RTSCAN_HOOK_MODE=1,unknown=5,rtscan_hook_enable=3",
              {"| rtscan_hook_mode=0 |", "| rtscan_hook_enable=3 |"}},
         }) {
        // Logs are cleared per case so the counts below see only this load.
        logs.Clear();
        Load(c.args);
        for (const std::string &l : c.logged)
            EXPECT_EQ(logs.Matching(l).size(), 1u) << c.args << ": " << l;
        // Every load logs twelve parse_arg lines, whatever arguments were given.
        EXPECT_EQ(logs.Matching(":parse_arg").size(), 12u) << c.args;
        EXPECT_TRUE(logs.Contains("*** qelo_tesk_rtscan_so_loaded()***")) << c.args;
    }
    qtest::UnloadModules();
    EXPECT_TRUE(logs.Contains("[RTSCAN]rtscan module is released"));
    EXPECT_TRUE(logs.Contains("*** qelo_tesk_rtscan_so_unloading() ***"));
}

TEST_F(RtscanModuleTest, UnknownEventsAreLoggedAndHandledOnesBracketedByEntryAndExitLines)
{
    Load();
    // An id the module does not handle is logged in decimal: 0xffffc06 prints as 268434438.
    qelo_event_release(Send(0xffffc06u, nullptr, 0, nullptr, QELO_EVENT_RTSCAN));
    EXPECT_TRUE(logs.Contains("unknown event: 268434438"));
    // The payload vm has size 3, which counts its terminating zero; a handled event logs one line
    // on entry and one on exit.
    qelo_event_release(Send(QELO_EVENT_COMMON_DELETE_VM, strdup("vm"), 3, nullptr, QELO_EVENT_RTSCAN));
    EXPECT_TRUE(logs.Contains("[RTSCAN]>>Receive event: QELO_EVENT_COMMON_DELETE_VM<<"));
    EXPECT_TRUE(logs.Contains("[RTSCAN]<<Receive event: QELO_EVENT_COMMON_DELETE_VM<<"));
}

TEST_F(RtscanModuleTest, GlobalConfigurationSizesThePoolAndMetricsReportIt)
{
    Load();
    // Before any global configuration, multi-threaded scanning is off and one thread is reported.
    OdsScanMetrics m = Metrics();
    EXPECT_EQ(m.MTODSEnabled, 0);
    EXPECT_EQ(m.numOfThreadScanCount, 1);
    struct Case {
        uint8_t multi;
        int32_t count, threads;
        const char *log;
    };
    // A count of 0 falls back to 2 and 100 is capped at 32, both with a log line. With
    // multi-threading off the pool stays at one thread whatever the count, and 8 is taken as
    // given.
    for (const Case &c : {Case{1, 0, 2, "[RTSCAN] event_thread_scan_count is invalid, default as 2."},
                          Case{1, 100, 32, "[RTSCAN] event_thread_scan_count over MAX limit, force it as 32."},
                          Case{0, 7, 1, nullptr}, Case{1, 8, 8, nullptr}}) {
        logs.Clear();
        SendGlobalConfig(c.multi, c.count);
        if (c.log) {
            EXPECT_TRUE(logs.Contains(c.log)) << c.count;
        }
        EXPECT_TRUE(logs.Contains("new multiThreadScanCount is " + std::to_string(c.threads))) << c.count;
        m = Metrics();
        EXPECT_EQ(m.MTODSEnabled, c.multi) << c.count;
        EXPECT_EQ(m.numOfThreadScanCount, c.threads) << c.count;
        EXPECT_EQ(m.numOfQueuedTask, 0);
        EXPECT_EQ(m.numOfBypassScan, 0);
    }
    // The same count again changes nothing.
    logs.Clear();
    SendGlobalConfig(1, 8);
    EXPECT_FALSE(logs.Contains("worker_pool_setting is changed"));

    // Straight to the module: no block, and a block of another type, are left alone.
    qelo_event_release(Send(QELO_EVENT_DISPATCHER_GET_METRICS, nullptr, 0, nullptr, QELO_EVENT_RTSCAN));
    EXPECT_TRUE(logs.Contains("[RTSCAN]Invalid recv_data of QELO_EVENT_DISPATCHER_GET_METRICS event"));
    qelo_event *e = qelo_event_alloc(0);
    e->destination = QELO_EVENT_RTSCAN;
    e->event_id = QELO_EVENT_DISPATCHER_GET_METRICS;
    // A scan-type block, not the block type this event expects.
    EventDispatchResult *other = EventDispatchResultCreate(QELO_DISPATCH_RESULT_TYPE_SCAN);
    e->result = other;
    e->result_size = sizeof(EventDispatchResult);
    e->result_destructor = EventDispatchResultFree;
    send_qelo_event_sync(e);
    // The block's first 12 data bytes are still zero, so the module wrote nothing into it.
    EXPECT_EQ(std::string(12, '\0'), std::string(static_cast<char *>(other->data), 12));
    EXPECT_TRUE(logs.Contains("[RTSCAN]Invalid result_data of QELO_EVENT_DISPATCHER_GET_METRICS event"));
    qelo_event_release(e);
}

TEST_F(RtscanModuleTest, SkipListIsReplacedByTheColonSeparatedNamesOrTheDefaults)
{
    Load();
    struct Case {
        const char *payload;
        std::vector<std::string> logged;
    };
    // A null payload restores the nine defaults. nfs:smbfs is logged in reverse, smbfs first, and
    // a lone colon yields two empty names.
    for (const Case &c : std::vector<Case>{
             {nullptr,
              {"[RTSCAN] 1:[nfs]", "[RTSCAN] 2:[nfs4]", "[RTSCAN] 3:[smb]", "[RTSCAN] 4:[smbfs]", "[RTSCAN] 5:[cifs]",
               "[RTSCAN] 6:[glusterfs]", "[RTSCAN] 7:[fuse.nfs]", "[RTSCAN] 8:[fuse.cifs]",
               "[RTSCAN] 9:[fuse.glusterfs]"}},
             {"nfs:smbfs", {"[RTSCAN] 1:[smbfs]", "[RTSCAN] 2:[nfs]"}},
             {":", {"[RTSCAN] 1:[]", "[RTSCAN] 2:[]"}},
         }) {
        logs.Clear();
        SendSkipList(c.payload);
        // Keeps only the listing lines, those with :[ but not ]:[, and cuts each one from [RTSCAN]
        // up to the | separator, giving for example [RTSCAN] 1:[nfs].
        std::vector<std::string> lines = logs.Matching("[RTSCAN] ");
        std::vector<std::string> listed;
        for (const std::string &l : lines)
            if (l.find(":[") != std::string::npos && l.find("]:[") == std::string::npos)
                listed.push_back(l.substr(l.find("[RTSCAN] "), l.find(" | ", l.find("[RTSCAN] ")) - l.find("[RTSCAN] ")));
        std::vector<std::string> want;
        for (const std::string &w : c.logged)
            want.push_back(w);
        EXPECT_EQ(listed, want) << (c.payload ? c.payload : "NULL");
    }
}

TEST_F(RtscanModuleTest, SetActionAnswersAnIndependentCopyWithoutPlugin)
{
    Load();
    // With no request payload the module gives no result.
    qelo_event *e = Send(QELO_EVENT_RTSCAN_SET_ACTION, nullptr, 0, nullptr, QELO_EVENT_RTSCAN);
    EXPECT_EQ(e->result, nullptr);
    qelo_event_release(e);

    qelo_scan_request *req = qelo_event_new_scan_request();
    req->path = strdup("/x/file");
    req->process_image_path = strdup("/bin/sh");
    snprintf(req->vm_id, sizeof(req->vm_id), "vm-copy");
    req->size = 1234;
    // A zeroed plug-in is attached to check that the copy does not take it over.
    req->ioplugin = static_cast<qelo_ioplugin *>(calloc(1, sizeof(qelo_ioplugin)));
    e = Send(QELO_EVENT_RTSCAN_SET_ACTION, req, sizeof(*req), (qelo_event_destructor_fn)qelo_event_free_scan_request,
             QELO_EVENT_RTSCAN);
    ASSERT_NE(e->result, nullptr);
    const qelo_scan_request *copy = static_cast<const qelo_scan_request *>(e->result);
    // The copy and its strings are separate allocations, so the module's result and the test's
    // request are freed independently.
    EXPECT_NE(copy, req);
    EXPECT_STREQ(copy->path, "/x/file");
    EXPECT_NE(copy->path, req->path);
    EXPECT_STREQ(copy->process_image_path, "/bin/sh");
    EXPECT_STREQ(copy->vm_id, "vm-copy");
    EXPECT_EQ(copy->size, 1234u);
    EXPECT_EQ(copy->ioplugin, nullptr);
    EXPECT_EQ(e->result_destructor, (qelo_event_destructor_fn)qelo_event_free_scan_request);
    qelo_event_release(e);  // frees both: ASan reports anything shared
}

TEST_F(RtscanModuleTest, VmQueryWritesTheDriverStatusOnlyIntoATypeFiveBlock)
{
    Load();
    struct Case {
        const char *vm;
        int preset;  // 0 none, 1 a type-1 block, 5 a type-5 block
        bool answered;
        uint32_t status;
    };
    // Traced: with no block and no VM the module creates a type-5 block with status 1, and with VM
    // vm-q the status is 0. A type-1 block is left as it was, data still zero. A type-5 block
    // preset to 77 is reused and overwritten with 1.
    for (const Case &c : {Case{nullptr, 0, true, 1}, Case{"vm-q", 0, true, 0}, Case{"vm-q", 1, false, 0},
                          Case{nullptr, 5, true, 1}}) {
        qelo_event *e = qelo_event_alloc(0);
        e->destination = QELO_EVENT_RTSCAN;
        e->event_id = QELO_EVENT_DISPATCHER_QUERY_VM;
        e->payload = c.vm ? strdup(c.vm) : nullptr;
        EventDispatchResult *mine = c.preset ? EventDispatchResultCreate(c.preset) : nullptr;
        if (mine) {
            if (c.preset == 5)
                static_cast<EventDispatchQueryVM *>(mine->data)->rt_driver_status = 77;
            e->result = mine;
            e->result_size = sizeof(EventDispatchResult);
            e->result_destructor = EventDispatchResultFree;
        }
        send_qelo_event_sync(e);
        const EventDispatchResult *b = static_cast<const EventDispatchResult *>(e->result);
        if (c.preset == 1) {
            EXPECT_EQ(b, mine);
            EXPECT_EQ(std::string(12, '\0'), std::string(static_cast<char *>(mine->data), 12));
        } else {
            ASSERT_TRUE(IsValidEventDispatchResult(b, QELO_DISPATCH_RESULT_TYPE_QUERY_VM)) << c.preset;
            if (mine) {
                EXPECT_EQ(b, mine);
            }
            EXPECT_EQ(static_cast<const EventDispatchQueryVM *>(b->data)->rt_driver_status, c.status);
            // A block the module creates or fills carries EventDispatchResultFree as its
            // destructor.
            EXPECT_EQ(e->result_destructor, EventDispatchResultFree);
        }
        qelo_event_release(e);
    }
    // The query for vm-q logs its three values, all 0.
    EXPECT_TRUE(logs.Contains("handle_query_zqa(vm-q) = 0,0,0"));
}

TEST_F(RtscanModuleTest, RegistersItsThreeDispatcherEvents)
{
    Load();
    // Published through the dispatcher, both configuration events reach the module.
    qelo_vm_config *vm = static_cast<qelo_vm_config *>(calloc(1, sizeof(qelo_vm_config)));
    // The event is sent to the dispatcher rather than to the module, so its arrival at the module
    // shows the registration.
    qelo_event_release(Send(QELO_EVENT_DISPATCHER_VM_CONFIG, vm, sizeof(*vm), free, QELO_EVENT_DISPATCHER));
    EXPECT_TRUE(logs.Contains("[RTSCAN]>>Receive event: QELO_EVENT_DISPATCHER_VM_CONFIG"));
    SendGlobalConfig(1, 3);
    EXPECT_TRUE(logs.Contains("[RTSCAN]>>Receive event: QELO_EVENT_DISPATCHER_GLOBAL_CONFIG"));
    // A count of 3 with multi-threading on sizes the pool to three threads.
    EXPECT_EQ(Metrics().numOfThreadScanCount, 3);
    // After the module's stop nothing is delivered any more.
    qtest::UnloadModules();
    EXPECT_TRUE(logs.Contains("[RTSCAN]rtscan module is released"));
}

TEST_F(RtscanModuleTest, StartCreatesOneTaskPerVmWithItsQuarantineFolderAndUnknownVmsAreRefused)
{
    Load();
    MakeFile("a/f1");
    Filter f{{T() + "/a"}};
    gateOpen = false;  // keeps the task alive while the second start comes
    EXPECT_EQ(Start("vm-dup", f).rc, 0);
    EXPECT_TRUE(logs.Contains("[RTSCAN][RTSCAN] add new task [vm-dup]"));
    struct stat st;
    // Starting a task creates guests/<vm>/quarantined one level above the work directory.
    EXPECT_EQ(stat("../guests/vm-dup/quarantined", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // A second start for a VM whose task is still alive is refused.
    EXPECT_EQ(Start("vm-dup", f).rc, -1);
    EXPECT_TRUE(logs.Contains("[RTSCAN][RTSCAN] the task already in the list!!!"));

    // All three commands fail for a VM that has no task; the first two each log their own
    // not-found line.
    EXPECT_EQ(Ods(0xffffc0au, "vm-none").rc, -1);
    EXPECT_TRUE(logs.Contains("[RTSCAN]task [vm-none] not found"));
    EXPECT_EQ(Ods(0xffffc0bu, "vm-none").rc, -1);
    EXPECT_TRUE(logs.Contains("[RTSCAN][RTSCAN] task [vm-none] not found"));
    EXPECT_EQ(Ods(0xffffc0cu, "vm-none").rc, -1);

    // A VM id that is not one plain folder name never names a folder.
    for (const char *bad : {"../escape", "a/b", "..", ""}) {
        EXPECT_EQ(Start(bad, f).rc, -1) << bad;
    }
    // No folder was made, either under guests or in the parent, from the refused names.
    EXPECT_NE(stat("../guests/escape", &st), 0);
    EXPECT_NE(stat("../escape", &st), 0);

    gateOpen = true;
    // With the gate open the held file finishes, and the report counts it.
    Report r = Finish("vm-dup");
    EXPECT_EQ(r.status.scanned_count, 1u);
}

TEST_F(RtscanModuleTest, EndOfWalkIsReportedOnceToTheFullScanModuleWithTheCounts)
{
    Load();
    MakeFile("a/x.exe");
    MakeFile("a/y.txt");
    MakeFile("a/sub/z.exe");
    MakeFile("b/outside.exe");
    // Only the .exe files under a/ are scanned, subfolders included: y.txt fails the extension
    // filter and b/ is outside, so two files are sent and counted, and profile 3 comes back in the
    // report.
    EXPECT_EQ(Start("vm-end", Filter{{T() + "/a/"}, {}, {"exe"}}, 3).rc, 0);
    ASSERT_TRUE(WaitReport(QELO_EVENT_MANUALSCAN_SCAN_FINISHED));
    std::vector<Report> fin = ReportsOf(QELO_EVENT_MANUALSCAN_SCAN_FINISHED);
    ASSERT_EQ(fin.size(), 1u);
    const Report &r = fin[0];
    EXPECT_EQ(r.destination, QELO_EVENT_MANUALSCAN);
    EXPECT_EQ(r.source, QELO_EVENT_RTSCAN);
    EXPECT_EQ(r.sync, 1u);
    EXPECT_STREQ(r.status.uuid, "vm-end");
    EXPECT_EQ(r.status.reason, 0);
    EXPECT_EQ(r.status.rc, 0);
    EXPECT_EQ(r.status.task_alive, 0);
    EXPECT_EQ(r.status.scan_type, 0);
    EXPECT_EQ(r.status.profile_type, 3);
    EXPECT_EQ(r.status.scanned_count, 2u);
    EXPECT_EQ(r.skipped_path, "");
    // The trailing slash of the filter is dropped in the logged directory.
    EXPECT_TRUE(logs.Contains("HIT - Scan Linux included directory:[" + T() + "/a]."));

    std::vector<std::string> sent = Sent();
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, (std::vector<std::string>{T() + "/a/sub/z.exe", T() + "/a/x.exe"}));
    OdsAnswer stop = Ods(0xffffc0cu, "vm-end");
    // The command the test calls stop returns the two scanned files.
    EXPECT_EQ(stop.rc, 0);
    EXPECT_EQ(stop.scanned, 2);
    // The task is gone: the VM can start again.
    EXPECT_EQ(Ods(0xffffc0au, "vm-end").rc, -1);
    // Stopping after the end sends no second finished report.
    EXPECT_EQ(ReportsOf(QELO_EVENT_MANUALSCAN_SCAN_FINISHED).size(), 1u);
}

TEST_F(RtscanModuleTest, StopWhileAListenerHoldsFilesLeavesTheTaskToTheLastWorker)
{
    Load();
    for (int i = 0; i < 10; i++)
        MakeFile("held/f" + std::to_string(i));
    // With the gate closed the only worker blocks in the listener on the first file, and waiting
    // reaching 1 is taken as that file being held.
    gateOpen = false;
    ASSERT_EQ(Start("vm-held", Filter{{T() + "/held"}}).rc, 0);
    ASSERT_TRUE(qtest::WaitFor([&] { return waiting.load() == 1; }));
    OdsAnswer stop = Ods(0xffffc0cu, "vm-held");
    EXPECT_EQ(stop.rc, 0);
    // The task still has a holder, so the stop leaves it alive and counts one bypassed scan.
    EXPECT_TRUE(logs.Contains("[RTSCAN] task [vm-held] can't be free because of refcnt"));
    EXPECT_EQ(Metrics().numOfBypassScan, 1);
    size_t sent = Sent().size();
    EXPECT_EQ(sent, 1u);
    gateOpen = true;
    // The last worker frees the task: the VM's id is free again, and no other file was sent.
    ASSERT_TRUE(qtest::WaitFor([&] { return Ods(0xffffc0au, "vm-held").rc == -1; }, std::chrono::seconds(30)));
    EXPECT_EQ(Sent().size(), sent);
    // A second stop finds nothing.
    EXPECT_EQ(Ods(0xffffc0cu, "vm-held").rc, -1);
}

TEST_F(RtscanModuleTest, PauseHoldsTheWalkResumeContinuesItAndStopOfAPausedTaskEndsIt)
{
    Load();
    // Four folders of three files each, twelve files in all.
    for (int d = 0; d < 4; d++)
        for (int i = 0; i < 3; i++)
            MakeFile("p/d" + std::to_string(d) + "/f" + std::to_string(i));
    gateOpen = false;
    ASSERT_EQ(Start("vm-pause", Filter{{T() + "/p"}}).rc, 0);
    ASSERT_TRUE(qtest::WaitFor([&] { return waiting.load() == 1; }));
    // This command, sent while a file is held, must hold the walk: once the gate opens, the sent
    // count stops growing short of twelve.
    EXPECT_EQ(Ods(0xffffc0au, "vm-pause").rc, 0);
    gateOpen = true;
    // The walk stops at its next gate: the count stays still across more than one second.
    auto waitStill = [&] {
        size_t held = 0;
        EXPECT_TRUE(qtest::WaitFor(
            [&] {
                size_t n = Sent().size();
                std::this_thread::sleep_for(std::chrono::milliseconds(1200));
                held = Sent().size();
                return n == held;
            },
            std::chrono::seconds(30)));
        return held;
    };
    EXPECT_LT(waitStill(), 12u);
    // The second command lets the walk go on to its end: all twelve files are sent and the
    // finished report arrives.
    EXPECT_EQ(Ods(0xffffc0bu, "vm-pause").rc, 0);
    ASSERT_TRUE(WaitReport(QELO_EVENT_MANUALSCAN_SCAN_FINISHED));
    EXPECT_EQ(Sent().size(), 12u);
    EXPECT_TRUE(logs.Contains("[RTSCAN](singal) ODS state = 3"));
    EXPECT_EQ(Ods(0xffffc0cu, "vm-pause").rc, 0);

    // Paused again, this time stopped: the stop wakes the paused walk, which ends at once instead of at
    // the end of its wait.
    gateOpen = false;
    ASSERT_EQ(Start("vm-pause2", Filter{{T() + "/p"}}).rc, 0);
    ASSERT_TRUE(qtest::WaitFor([&] { return waiting.load() == 1; }));
    EXPECT_EQ(Ods(0xffffc0au, "vm-pause2").rc, 0);
    gateOpen = true;
    waitStill();
    logs.Clear();
    EXPECT_EQ(Ods(0xffffc0cu, "vm-pause2").rc, 0);
    // State 0 logged on wake-up, with no no-signal line, shows that the stop woke the paused walk.
    EXPECT_TRUE(logs.Contains("[RTSCAN](singal) ODS state = 0"));
    EXPECT_FALSE(logs.Contains("[RTSCAN]BUG!!! (no singal)"));
    // Fewer than 24 in total means the second walk did not send all twelve of its own files.
    EXPECT_LT(Sent().size(), 24u);
}

TEST_F(RtscanModuleTest, TheModuleStopEndsRunningAndPausedWalksAtOnce)
{
    Load();
    for (int i = 0; i < 6; i++) {
        MakeFile("s1/f" + std::to_string(i));
        MakeFile("s2/f" + std::to_string(i));
    }
    // The first walk is paused, and waits in its pause once the files it handed on are done: it then
    // sends nothing more for over a second. The second walk then runs with a file held by the only worker
    // and waits for room.
    gateOpen = false;
    ASSERT_EQ(Start("vm-s1", Filter{{T() + "/s1"}}).rc, 0);
    ASSERT_TRUE(qtest::WaitFor([&] { return waiting.load() == 1; }));
    ASSERT_EQ(Ods(0xffffc0au, "vm-s1").rc, 0);
    gateOpen = true;
    ASSERT_TRUE(qtest::WaitFor(
        [&] {
            size_t n = Sent().size();
            std::this_thread::sleep_for(std::chrono::milliseconds(1200));
            return waiting.load() == 0 && n == Sent().size();
        },
        std::chrono::seconds(30)));
    // Fewer than six sent shows that the first walk is held in its pause.
    ASSERT_LT(Sent().size(), 6u);
    gateOpen = false;
    logs.Clear();
    ASSERT_EQ(Start("vm-s2", Filter{{T() + "/s2"}}).rc, 0);
    ASSERT_TRUE(qtest::WaitFor([&] { return waiting.load() == 1; }));
    ASSERT_TRUE(qtest::WaitFor([&] { return logs.Contains("[RTSCAN]<--zqa_task_check() state (1) nr_file (1)"); }));
    // The gate reopens half a second into the unload, so the held file can finish while the stop
    // is under way.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        gateOpen = true;
    });
    auto t0 = std::chrono::steady_clock::now();
    qtest::UnloadModules();  // STOP_ODS never comes: the module's own stop ends both walks
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    release.join();
    // The paused walk woke at once, not at the end of its wait.
    EXPECT_TRUE(logs.Contains("[RTSCAN](singal) ODS state = 0"));
    EXPECT_FALSE(logs.Contains("[RTSCAN]BUG!!! (no singal)"));
    // The whole unload must take less than the 30-second bound.
    EXPECT_LT(took, 30.0);
    EXPECT_TRUE(logs.Contains("[RTSCAN]rtscan module is released"));
    // Each walk, paused or running, sends its own finished report.
    EXPECT_EQ(ReportsOf(QELO_EVENT_MANUALSCAN_SCAN_FINISHED).size(), 2u);
}

// Root reads every entry whatever the modes: a task thread inherits the capabilities of the thread that
// starts it, so the test turns the permission overrides off in its own thread while it starts the walk.
class NoPermissionOverride {
public:
    NoPermissionOverride() { Set(false); }
    ~NoPermissionOverride() { Set(true); }

private:
    static void Set(bool on)
    {
        // Version 3 of the capability interface takes two data words; CAP_DAC_OVERRIDE and
        // CAP_DAC_READ_SEARCH are both below 32, so only the first word changes.
        __user_cap_header_struct head = {_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        // If the read fails, nothing is changed.
        if (syscall(SYS_capget, &head, data) != 0)
            return;
        const uint32_t bits = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
        // Turning the bits on restores only those in the permitted set; turning them off clears
        // both from the effective set.
        data[0].effective = on ? (data[0].effective | (bits & data[0].permitted)) : (data[0].effective & ~bits);
        // The raw system call with pid 0 acts on the calling thread alone.
        syscall(SYS_capset, &head, data);
    }
};

TEST_F(RtscanModuleTest, SkippedDirectoriesGoToApplicationControlForScanTypeSixOnly)
{
    Load();
    MakeFile("sk/locked/inner");
    // Entries whose status cannot be read: names in a directory that can be listed but not searched.
    std::string locked = T() + "/sk/locked";
    ASSERT_EQ(chmod(locked.c_str(), 0600), 0);
    // reports is the running total of skipped-directory reports: the profile 6 start adds one and
    // the profile 2 start none, so the total stays 1.
    struct Case {
        const char *vm;
        int32_t profile;
        size_t reports;
    };
    for (const Case &c : {Case{"vm-six", 6, 1}, Case{"vm-two", 2, 1}}) {
        size_t seen = FinishedCount(c.vm);
        {
            // The guard lasts only around Start, so the task thread is created without the
            // overrides, and the test's thread gets them back afterwards.
            NoPermissionOverride guard;
            EXPECT_EQ(Start(c.vm, Filter{{locked}}, c.profile).rc, 0);
        }
        Finish(c.vm, seen);
        ASSERT_TRUE(WaitReport(QELO_EVENT_MANUALSCAN_SCAN_SKIPPED_DIRS));
        std::vector<Report> r = ReportsOf(QELO_EVENT_MANUALSCAN_SCAN_SKIPPED_DIRS);
        ASSERT_EQ(r.size(), c.reports) << c.vm;
        EXPECT_EQ(r[0].destination, QELO_EVENT_AC);
        EXPECT_EQ(r[0].dirs, std::vector<std::string>{locked});
    }
    // The one entry that could not be read is counted as one bad fd.
    EXPECT_TRUE(logs.Contains("[RTSCAN]Append [" + locked + "] to skipped_dirs. num of bad fd: 1"));
    // Restores the mode so the folder can be cleaned up.
    chmod(locked.c_str(), 0755);
    // No file under the locked folder was ever sent.
    EXPECT_TRUE(Sent().empty());
}

}  // namespace
}  // namespace rmod
