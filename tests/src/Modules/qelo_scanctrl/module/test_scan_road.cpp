// The scan road and the module's other event handlers, through the bus to the module loaded by the module
// manager: scan requests over the scan scheduling module's I/O plug-in for real files, the verdict and the
// 12 data bytes in the sender's block, reports seen by the listener at the command handler's id, and the
// answers of the query, quarantine, top-N, metrics, on-demand and clone events.
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "amscan_ioplugin.h"
#include "pirk_test.h"
#include "qelo_event_dispatch.h"
#include "qelo_event_id.h"
#include "qelo_module_mgr_test.h"
#include "qelo_rtscan_filter.h"
#include "quarantine.h"
#include "scanctrl_module_fixture.h"

namespace sctest {
namespace {

using ConfigTweak = std::function<void(qelo_am_config *)>;
using RequestTweak = std::function<void(qelo_scan_request *)>;

// Returns null when m_cur_idx is SCTRL_MAX_OBJS or higher, so callers can poll before any object
// is current.
sctrl_obj_t *Current(sctrl_manager_t *m) { return m->m_cur_idx < SCTRL_MAX_OBJS ? m->m_objs[m->m_cur_idx] : nullptr; }

std::string Eicar()
{
    // The buffer is the size pirk_test_eicar fills; the std::string ends at the first NUL.
    char buf[69];
    pirk_test_eicar(buf);
    return buf;
}

// What the sender of a dispatch scan event reads back.
struct Answer {
    int rc = -999;
    uint32_t action = 0;
    int32_t kind = -1, cpu = -1, scanned = -1;
};

class ScanRoad : public ScanCtrlModule {
protected:
    void SetUp() override
    {
        ScanCtrlModule::SetUp();
        // Each test gets a fresh folder for its files inside the work folder; TearDown removes it
        // with rm -rf.
        files_ = work_ + "road/";
        qtest::MakeDirs(files_);
        // The metrics test reads this file's version 1234567 back as scanctrl.hxcprVer.
        qtest::WriteFile(work_ + "hxcpr.001", "version 1234567\n");
        for (const char *d : {"molte/tmp", "molte/hospital", "molte/extract", "molte/log"})
            qtest::MakeDirs(work_ + d);
    }
    void TearDown() override
    {
        ScanCtrlModule::TearDown();
        unlink((work_ + "hxcpr.001").c_str());
        system(("rm -rf '" + files_ + "'").c_str());
    }

    // Loads the module, gives it a global configuration (max_mb) and VM vm with one configuration in every
    // slot, changed by tweak.
    bool Configure(const ConfigTweak &tweak = {}, int max_mb = 40, const char *vm = "vm-1")
    {
        // args_ is never set in this file, so every load uses empty module arguments.
        if (!Load(args_))
            return false;
        qelo_global_config *g = Global();
        g->max_file_scan_size_mb = max_mb;
        EXPECT_EQ(0, GlobalConfig(g));
        // The global configuration's answer is only checked; Configure's result depends on the VM
        // assignment alone.
        return Assign(vm, tweak) == 0;
    }
    int Assign(const char *vm, const ConfigTweak &tweak = {}, int configs = 1)
    {
        std::vector<const char *> dirs(configs, "/");
        qelo_vm_config *v = Vm(vm, dirs);
        for (int i = 0; i < configs; i++) {
            // With one configuration its id is 7, which the configuration query later answers for
            // vm-1.
            v->am_config[i]->config_id = 7 + i;
            v->am_config[i]->scan_network_dir = 1;
            v->am_config[i]->scan_mode = 3;
            v->am_config[i]->cpu_limit = 5;
            v->am_config[i]->active_action_enable = 0;
            memset(v->am_config[i]->action_by_type_1st, 0, sizeof v->am_config[i]->action_by_type_1st);
            // First actions all 0 and second actions all 25; in the verdict table, a kind 2
            // detection with these actions gives verdict 3, the action the road tests expect for
            // the EICAR file.
            memset(v->am_config[i]->action_by_type_2nd, 25, sizeof v->am_config[i]->action_by_type_2nd);
            if (tweak)
                tweak(v->am_config[i]);
        }
        // Manual, scheduled and every real-time index point at slot 0. This is skipped when
        // configs is 0, because the VM then has no slot.
        if (configs > 0) {
            v->manual_scan_index = v->schedule_scan_index = 0;
            memset(v->realtime_scan_index, 0, sizeof v->realtime_scan_index);
        }
        return VmConfig(v);
    }

    std::string File(const std::string &name, const std::string &content)
    {
        qtest::WriteFile(files_ + name, content);
        return files_ + name;
    }

    // A request for path over the scan scheduling module's plug-in.
    qelo_scan_request *Request(const std::string &path, const RequestTweak &tweak = {}, const char *vm = "vm-1")
    {
        qelo_scan_request *q = qelo_event_new_scan_request();
        strncpy(q->vm_id, vm, sizeof q->vm_id - 1);
        q->profile_type = 2;
        q->scan_id = 0x28;
        q->path = strdup(path.c_str());
        // If the file cannot be opened read-write, the request has no I/O plug-in, and a tweak can
        // still replace it.
        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        q->ioplugin = fd >= 0 ? CreateAmscanIOPlugin(path.c_str(), nullptr, 0, 0, fd, nullptr) : nullptr;
        if (tweak)
            tweak(q);
        return q;
    }

    // Sends a scan event with a block of block_type (0: none) through the bus; the event comes back for
    // inspection (the caller releases it).
    qelo_event *Send(uint32_t id, void *payload, qelo_event_destructor_fn destructor, int block_type = 0)
    {
        qelo_event *e = qelo_event_alloc(0);
        e->destination = QELO_EVENT_SCANENGINE;
        e->source = QELO_EVENT_AMSCAN;
        e->event_id = id;
        e->payload = payload;
        e->payload_destructor = destructor;
        // A block is attached only when block_type is nonzero; otherwise e->result is left for the
        // module to fill, as 0xffffc0d and 0x47d010 do.
        if (block_type != 0) {
            e->result = EventDispatchResultCreate(block_type);
            e->result_size = sizeof(EventDispatchResult);
            e->result_destructor = EventDispatchResultFree;
        }
        // The bus return code is kept in lastRc_ because callers receive the event, not the code.
        lastRc_ = send_qelo_event_sync(e);
        return e;
    }
    qelo_event *SendRequest(uint32_t id, qelo_scan_request *q, int block_type = 0)
    {
        return Send(id, q, reinterpret_cast<qelo_event_destructor_fn>(qelo_event_free_scan_request), block_type);
    }

    Answer Scan(const std::string &path, const RequestTweak &tweak = {}, uint32_t id = 0x47d00c)
    {
        Answer a;
        // A SCAN-type block is always attached, so the answer can be read from the block's action
        // and its scan data.
        qelo_event *e = SendRequest(id, Request(path, tweak), QELO_DISPATCH_RESULT_TYPE_SCAN);
        a.rc = lastRc_;
        const EventDispatchResult *b = static_cast<const EventDispatchResult *>(e->result);
        const EventDispatchScanResult *d = static_cast<const EventDispatchScanResult *>(b->data);
        a.action = b->action;
        a.kind = d->scan_rc;
        a.cpu = d->cpu_limit;
        a.scanned = d->molte_scanned;
        qelo_event_release(e);
        return a;
    }

    // Reports the command handler's listener received so far (they travel asynchronously).
    size_t Reports() { return ListenerLines("ev=0x00132006"); }
    // Waits until n reports arrived, then a little longer for any unexpected one.
    bool ReportsSettleAt(size_t n)
    {
        // With n at 0 the wait ends at once, and only the 200 ms pause gives an unexpected report
        // time to arrive and fail the equality.
        bool reached = qtest::WaitFor([&] { return Reports() >= n; }, std::chrono::seconds(10));
        usleep(200 * 1000);
        return reached && Reports() == n;
    }

    int32_t IntAnswer(uint32_t id, void *payload, size_t size = 0)
    {
        qelo_event *e = Send(id, payload, free);
        e->payload_size = size;
        // -12345 marks an answer that is missing or not exactly 4 bytes, so it cannot be mistaken
        // for a code such as 7 or -2.
        int32_t v = e->result && e->result_size == 4 ? *static_cast<int32_t *>(e->result) : -12345;
        qelo_event_release(e);
        return v;
    }

    void *VmQuery(const char *vm, int32_t profile)
    {
        // The layout is 52 bytes: the VM id in the first 48 (at most 47 characters, with the NUL
        // from calloc) and the profile as a 32-bit integer at offset 48.
        char *q = static_cast<char *>(calloc(1, 52));
        strncpy(q, vm, 47);
        memcpy(q + 48, &profile, 4);
        return q;
    }

    std::string TopN()
    {
        std::string out = files_ + "topn.txt";
        // The old report is removed first, so a handler that writes nothing reads back as an empty
        // string.
        unlink(out.c_str());
        qelo_event *e = Send(QELO_EVENT_SCANENGINE_GET_TOPN_SCANNNED_FILES, strdup(out.c_str()), free);
        EXPECT_EQ(0, lastRc_);
        qelo_event_release(e);
        return access(out.c_str(), F_OK) == 0 ? qtest::ReadFile(out) : "";
    }

    std::string files_;
    std::string args_;
    int lastRc_ = 0;
};

// ---- The verdict rule ----------------------------------------------------------------------------------

TEST_F(ScanRoad, TheVerdictFollowsKindActionsAndTheFirstActionsOutcome)
{
    ASSERT_TRUE(Load());
    // The verdict function is taken from the loaded library by name, so each case can be checked
    // without going through a scan.
    auto determine = reinterpret_cast<void (*)(qelo_scan_result *, uint32_t *)>(
        Sym("scanctrl_determine_send_dispatch_result"));
    ASSERT_NE(nullptr, determine);
    // Each case holds kind, first action, its error, second action and file event type, then the
    // expected verdict and send flag. For example, kind 2 with first action 3 failing at -81 gives
    // 3 when the second action is 2 but 1 when it is 25, and kind 14 gives 2 or 1 depending on
    // event type 2 or 1.
    struct Case {
        int kind, a1, e1, a2, event;
        uint32_t verdict;
        int send;
    } cases[] = {
        {2, 0, 0, 25, 0, 3, 1},  {2, 0, 0, 4, 0, 3, 1},   {2, 2, -1, 25, 0, 1, 1}, {2, 2, -1, 0, 0, 3, 1},
        {2, 3, 0, 0, 0, 1, 1},   {2, 3, 0, 25, 0, 1, 1},  {2, 3, -81, 2, 0, 3, 1}, {2, 3, -81, 25, 0, 1, 1},
        {2, 5, 0, 0, 0, 1, 1},   {2, 25, 0, 0, 0, 1, 1},  {4, 0, 0, 25, 0, 3, 1},  {4, 2, 0, 25, 0, 3, 1},
        {4, 3, 0, 25, 0, 1, 0},  {3, 0, 0, 0, 0, 2, 0},   {0, 0, 0, 0, 0, 2, 0},   {14, 0, 0, 0, 2, 2, 0},
        {14, 0, 0, 0, 1, 1, 0},  {8, 0, 0, 0, 0, 1, 0},   {1, 0, 0, 0, 0, 1, 0},   {6, 0, 0, 0, 0, 1, 0},
    };
    for (const Case &c : cases) {
        qelo_scan_result *r = qelo_event_new_scan_result();
        r->virus_found = c.kind;
        r->action_1st = (uint8_t)c.a1;
        r->action_2nd = (uint8_t)c.a2;
        r->act_1st_error_code = c.e1;
        r->file_event_type = (uint16_t)c.event;
        // Both outputs start at 1, so cases such as kind 4 with first action 3 show determine
        // clearing the send flag to 0.
        r->send_result = 1;
        uint32_t verdict = 1;
        determine(r, &verdict);
        EXPECT_EQ(c.verdict, verdict) << c.kind << " " << c.a1 << " " << c.e1 << " " << c.a2;
        EXPECT_EQ(c.send, r->send_result) << c.kind << " " << c.a1;
        qelo_event_free_scan_result(r);
    }
}

// ---- The road --------------------------------------------------------------------------------------------

TEST_F(ScanRoad, EachScanEventHandsItsResultBackItsOwnWay)
{
    ASSERT_TRUE(Configure());
    std::string eicar = File("eicar.com", Eicar()), clean = File("clean.txt", "nothing here\n");

    // The dispatch ids write the verdict into the sender's block; a detection is reported once.
    for (uint32_t id : {0x119005u, 0x119080u, 0x119083u, 0x47d00cu, 0x47d00du}) {
        SCOPED_TRACE(id);
        size_t before = Reports();
        Answer a = Scan(eicar, {}, id);
        EXPECT_EQ(3u, a.action);
        EXPECT_EQ(2, a.kind);
        EXPECT_EQ(5, a.cpu);
        EXPECT_EQ(1, a.scanned);
        a = Scan(clean, {}, id);
        EXPECT_EQ(1u, a.action);
        EXPECT_EQ(1, a.kind);
        // Only the detection is reported, so each id adds exactly one report.
        EXPECT_TRUE(ReportsSettleAt(before + 1));
    }

    // 0xffffc0d hands the result back untouched by the verdict step; 0x47d010 after it, with its send
    // flag set, but reports nothing itself; 0xffffc0e keeps nothing.
    size_t before = Reports();
    // These ids return the scan result itself in e->result instead of filling a block, and none of
    // them produces a report.
    for (uint32_t id : {0xffffc0du, 0x47d010u, 0xffffc0eu}) {
        SCOPED_TRACE(id);
        qelo_event *e = SendRequest(id, Request(eicar));
        const qelo_scan_result *r = static_cast<const qelo_scan_result *>(e->result);
        if (id == 0xffffc0eu) {
            EXPECT_EQ(nullptr, r);
        } else {
            ASSERT_NE(nullptr, r);
            EXPECT_EQ(2, r->virus_found);
            EXPECT_EQ(1, r->engine_run);
            EXPECT_STREQ("vm-1", r->vm_id);
            EXPECT_STREQ(eicar.c_str(), r->target);
            // Only 0x47d010 passes the result through the verdict step, which sets send_result;
            // 0xffffc0d leaves it at 0.
            EXPECT_EQ(id == 0x47d010u ? 1 : 0, r->send_result);
            ASSERT_NE(nullptr, r->virus_info_head);
            EXPECT_STREQ("Eicar_test_file", r->virus_info_head->virus_name);
            EXPECT_EQ(0x48000227, r->engine_type);
            EXPECT_STREQ("12.345.67", r->pattern_version);
        }
        qelo_event_release(e);
    }
    EXPECT_TRUE(ReportsSettleAt(before));
}

TEST_F(ScanRoad, ABlockOfTheWrongKindIsLeftAloneAndTheResultIsReportedInstead)
{
    ASSERT_TRUE(Configure());
    std::string clean = File("clean.txt", "nothing here\n");
    // A QUERY_VM block on a scan id keeps action and scan_type at 0; the module logs the file and
    // reports the clean result.
    qelo_event *e = SendRequest(0x47d00c, Request(clean), QELO_DISPATCH_RESULT_TYPE_QUERY_VM);
    const EventDispatchResult *b = static_cast<const EventDispatchResult *>(e->result);
    EXPECT_EQ(0u, b->action);
    const EventDispatchQueryVM *q = static_cast<const EventDispatchQueryVM *>(b->data);
    EXPECT_EQ(0u, q->scan_type);
    qelo_event_release(e);
    EXPECT_TRUE(logs_.Contains("Invalid EventDispatchResult, file=" + clean));
    EXPECT_TRUE(ReportsSettleAt(1));
}

TEST_F(ScanRoad, RequestsThatCannotBeScannedAnswerWithTheirCode)
{
    ASSERT_TRUE(Configure());
    std::string clean = File("clean.txt", "nothing here\n");
    struct Case {
        const char *name;
        bool payload;
        RequestTweak tweak;
        int code;
        // The verdict column means the block's action must still read 0, since the block is
        // created empty.
        uint32_t verdict;  // 0: none written
        const char *line;
    } cases[] = {
        {"no payload", false, {}, 12, 0, "Couldn't load scan request."},
        // Without a configuration the result stays of kind 0 (unknown), which the verdict step answers
        // with 2.
        {"unknown VM (ids match exactly)", true, [](qelo_scan_request *q) { strcpy(q->vm_id, "VM-1"); }, 12, 2,
         "can not found vm."},
        {"asynchronous file event", true, [](qelo_scan_request *q) { q->option |= 0x1000; }, 0, 0,
         "Skip scanning for async file event, target="},
    };
    // receive_event is called directly so the module's own codes (12 and 0) come back without the
    // bus.
    qelo_module *rec = ModuleMgrTestAccess::FindModule(QELO_EVENT_SCANENGINE);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qelo_event *e = qelo_event_alloc(0);
        e->event_id = 0x47d00c;
        e->payload = c.payload ? Request(clean, c.tweak) : nullptr;
        e->payload_destructor = reinterpret_cast<qelo_event_destructor_fn>(qelo_event_free_scan_request);
        e->result = EventDispatchResultCreate(QELO_DISPATCH_RESULT_TYPE_SCAN);
        e->result_size = sizeof(EventDispatchResult);
        e->result_destructor = EventDispatchResultFree;
        void *out = nullptr;
        size_t size = 0;
        EXPECT_EQ(c.code, rec->ops->receive_event(rec->context, e, &out, &size));
        EXPECT_EQ(c.verdict, static_cast<EventDispatchResult *>(e->result)->action);
        qelo_event_release(e);
        EXPECT_TRUE(logs_.Contains(c.line));
    }
}

TEST_F(ScanRoad, ARequestsOwnConfigurationOverridesTheVms)
{
    ASSERT_TRUE(Configure());
    std::string clean = File("clean.txt", "nothing here\n");
    // The own configuration has id 42 and cpu_limit 9, unlike the VM's 7 and 5, so the answer and
    // the log show which one was used.
    qelo_am_config *own = qelo_event_new_am_config();
    own->config_id = 42;
    own->cpu_limit = 9;
    own->scan_dir_list = strdup("/");
    Answer a = Scan(clean, [&](qelo_scan_request *q) { q->own_config = own; });
    EXPECT_EQ(1u, a.action);
    EXPECT_EQ(9, a.cpu);
    EXPECT_TRUE(logs_.Contains("config(42) profile(2)"));
    // The test frees own itself after the scan.
    qelo_event_free_am_config(own);
}

TEST_F(ScanRoad, TheRealTimeFilterSkipsEventsTheConfigurationDoesNotScan)
{
    // Each case holds scan mode, file event type, verdict, kind and whether the engine ran. Kind
    // 14 with nothing scanned means the filter skipped the file, e.g. mode 1 with event 2, whose
    // verdict 2 matches the kind 14 and event 2 row of the verdict table.
    struct Case {
        int mode, event;
        uint32_t verdict;
        int kind, scanned;
    } cases[] = {
        {1, 2, 2, 14, 0}, {2, 1, 1, 14, 0}, {2, 4, 1, 14, 0}, {1, 1, 1, 1, 1},
        {2, 2, 1, 1, 1},  {1, 3, 1, 1, 1},  {2, 3, 1, 1, 1},  {0, 7, 1, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + "/" + std::to_string(c.event));
        // Configure loads the module, so each case starts from a fresh load and unloads at its
        // end.
        ASSERT_TRUE(Configure([&](qelo_am_config *cfg) { cfg->scan_mode = c.mode; }));
        std::string clean = File("clean.txt", "nothing here\n");
        Answer a = Scan(clean, [&](qelo_scan_request *q) {
            q->profile_type = 1;
            q->file_event_type = (uint16_t)c.event;
        });
        EXPECT_EQ(c.verdict, a.action);
        EXPECT_EQ(c.kind, a.kind);
        // cpu is 0 even though the configuration sets cpu_limit 5.
        EXPECT_EQ(0, a.cpu) << "real-time scans are not CPU-limited";
        EXPECT_EQ(c.scanned, a.scanned);
        EXPECT_TRUE(ReportsSettleAt(0));
        Unload();
    }
}

TEST_F(ScanRoad, OnlyRealTimeScansCountInTheTopScannedFiles)
{
    ASSERT_TRUE(Configure());
    std::string rt = File("rt.txt", "real time\n"), manual = File("manual.txt", "manual\n");
    // Real-time scans are profile 1 with a file event type; manual.txt keeps the default profile 2
    // from Request.
    auto realTime = [](int event) {
        return [event](qelo_scan_request *q) {
            q->profile_type = 1;
            q->file_event_type = (uint16_t)event;
        };
    };
    Scan(rt, realTime(1));
    Scan(rt, realTime(2));
    Scan(manual);
    std::string report = TopN();
    // rt.txt was scanned twice in real time, so it is the only entry and has count 2; the manual
    // scan is absent.
    EXPECT_NE(std::string::npos, report.find("Top 10 Scanned File [1]:\n Name                 = " + rt)) << report;
    EXPECT_NE(std::string::npos, report.find(" Count                = 2")) << report;
    EXPECT_EQ(std::string::npos, report.find(manual)) << report;
    EXPECT_EQ(std::string::npos, report.find("[2]:")) << report;
}

TEST_F(ScanRoad, TheSizeLimitAndTheNetworkDirectoryRule)
{
    // The limit in bytes for each configured maximum.
    for (auto c : std::vector<std::pair<int, const char *>>{{0, "2147483647"}, {4096, "2147483647"},
                                                             {2047, "2146435072"}, {1, "1048576"}}) {
        SCOPED_TRACE(c.first);
        ASSERT_TRUE(Configure({}, c.first));
        Scan(File("small.txt", "small\n"));
        EXPECT_TRUE(logs_.Contains(std::string("max_mbytes:") + std::to_string(c.first) +
                                   ",max_file_scan_size_bytes:" + c.second));
        Unload();
        // Clearing the capture makes the next iteration's check match only its own log line.
        logs_.Clear();
    }
    // A file above a 1 MB limit is skipped, unless the command-line tool's configuration (-2) asks for
    // large files to be scanned.
    const std::string big(1048577, 'x');
    struct Case {
        int config_id, large;
        int kind, scanned;
    } cases[] = {{7, 0, 8, 0}, {7, 1, 8, 0}, {-2, 0, 8, 0}, {-2, 1, 1, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.config_id) + "/" + std::to_string(c.large));
        ASSERT_TRUE(Configure([&](qelo_am_config *cfg) { cfg->config_id = c.config_id; }, 1));
        std::string path = File("big.txt", big);
        Answer a = Scan(path, [&](qelo_scan_request *q) {
            q->scan_large_file = (uint8_t)c.large;
            q->size = big.size();
        });
        EXPECT_EQ(1u, a.action);
        EXPECT_EQ(c.kind, a.kind);
        EXPECT_EQ(c.scanned, a.scanned);
        Unload();
    }
    // A file on a network file system, with and without scanning of network directories.
    for (int netdir : {0, 1}) {
        ASSERT_TRUE(Configure([&](qelo_am_config *cfg) { cfg->scan_network_dir = (int8_t)netdir; }));
        // fs_kind 2 makes the file count as remote; with scan_network_dir 0 it is skipped as kind
        // 8, and the skip is logged.
        Answer a = Scan(File("remote.txt", "remote\n"), [](qelo_scan_request *q) { q->fs_kind = 2; });
        EXPECT_EQ(netdir ? 1 : 8, a.kind);
        EXPECT_EQ(netdir, a.scanned);
        Unload();
    }
    EXPECT_TRUE(logs_.Contains("(Network Directory) skip MOLTE scan:"));
}

TEST_F(ScanRoad, AnEmptyFileIsSkippedWithAnErrorEntryAndNoReport)
{
    ASSERT_TRUE(Configure());
    std::string empty = File("empty.txt", "");
    // An empty file is answered like a skipped one: kind 8, not scanned, action 1.
    Answer a = Scan(empty);
    EXPECT_EQ(1u, a.action);
    EXPECT_EQ(8, a.kind);
    EXPECT_EQ(0, a.scanned);
    // 0xffffc0d exposes the result itself, which counts one scan error and records status -89 for
    // the name.
    qelo_event *e = SendRequest(0xffffc0d, Request(empty));
    const qelo_scan_result *r = static_cast<const qelo_scan_result *>(e->result);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(1, r->nr_scan_error);
    ASSERT_NE(nullptr, r->name_info_head);
    EXPECT_EQ(-89, r->name_info_head->status);
    qelo_event_release(e);
    EXPECT_TRUE(ReportsSettleAt(0));
}

// ---- Other handlers ----------------------------------------------------------------------------------

TEST_F(ScanRoad, ConfigurationQueriesAnswerForKnownVmsOnly)
{
    // exception_dir_list is set so that the duplicated configuration below can be checked for a
    // copied string field.
    ASSERT_TRUE(Configure([](qelo_am_config *c) { c->exception_dir_list = strdup("/skip"); }));
    // The answer is the configuration id 7, and -2 for an unknown VM, a differently cased id, or
    // profile 4, which no index was set for.
    EXPECT_EQ(7, IntAnswer(QELO_EVENT_SCANENGINE_QUERY_VM_CONFIG, VmQuery("vm-1", 2)));
    EXPECT_EQ(-2, IntAnswer(QELO_EVENT_SCANENGINE_QUERY_VM_CONFIG, VmQuery("vm-2", 2)));
    EXPECT_EQ(-2, IntAnswer(QELO_EVENT_SCANENGINE_QUERY_VM_CONFIG, VmQuery("VM-1", 2))) << "ids match exactly";
    EXPECT_EQ(-2, IntAnswer(QELO_EVENT_SCANENGINE_QUERY_VM_CONFIG, VmQuery("vm-1", 4)));

    qelo_event *e = Send(QELO_EVENT_SCANENGINE_GET_DUP_MS_CONFIG, VmQuery("vm-1", 2), free);
    EXPECT_EQ(0, lastRc_);
    const qelo_am_config *copy = static_cast<const qelo_am_config *>(e->result);
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ(7, copy->config_id);
    EXPECT_STREQ("/skip", copy->exception_dir_list);
    qelo_event_release(e);
    e = Send(QELO_EVENT_SCANENGINE_GET_DUP_MS_CONFIG, VmQuery("vm-2", 2), free);
    // No copy is returned for an unknown VM; the module's -2 only shows when it is called directly
    // below.
    EXPECT_EQ(nullptr, e->result);
    qelo_event_release(e);
    // The module answers -2 for an unknown VM (the sender reads it from the bus as its code).
    qelo_module *rec = ModuleMgrTestAccess::FindModule(QELO_EVENT_SCANENGINE);
    e = qelo_event_alloc(0);
    e->event_id = QELO_EVENT_SCANENGINE_GET_DUP_MS_CONFIG;
    e->payload = VmQuery("vm-2", 2);
    void *out = nullptr;
    size_t size = 0;
    EXPECT_EQ(-2, rec->ops->receive_event(rec->context, e, &out, &size));
    qelo_event_release(e);
}

TEST_F(ScanRoad, StartOfAnOnDemandScanAnswersTheFilterOfItsConfiguration)
{
    ASSERT_TRUE(Configure([](qelo_am_config *c) {
        // Vm already gave this slot a copy of "/", so that copy is freed before it is replaced.
        free(c->scan_dir_list);
        c->scan_dir_list = strdup("/data,/home");
        c->extlist_Process = strdup("exe,com");
        c->extlist_ProcessExclude = strdup("txt");
        c->exception_dir_list = strdup("/tmp");
        c->exception_proc_list = strdup("/bin/true");
        c->scan_network_dir = 0;
    }));
    qelo_event_ods_cmd *cmd = static_cast<qelo_event_ods_cmd *>(calloc(1, sizeof(qelo_event_ods_cmd)));
    strcpy(cmd->uuid, "vm-1");
    cmd->profile_type = 2;
    qelo_event *e = Send(QELO_EVENT_COMMON_START_ODS, cmd, reinterpret_cast<qelo_event_destructor_fn>(qelo_event_free_ods_cmd));
    EXPECT_EQ(0, lastRc_);
    const qelo_rtscan_filter *f = static_cast<const qelo_rtscan_filter *>(e->result);
    ASSERT_NE(nullptr, f);
    // Entries are joined with "|", and a null entry shows as "(null)", so a missing string is
    // visible in the comparison.
    auto list = [](uint32_t n, char **a) {
        std::string s;
        for (uint32_t i = 0; i < n; i++)
            s += std::string(a[i] ? a[i] : "(null)") + "|";
        return s;
    };
    EXPECT_EQ("exe|com|", list(f->nr_include_ext, f->include_exts));
    EXPECT_EQ("/data|/home|", list(f->nr_include_dir, f->include_dirs));
    EXPECT_EQ("txt|", list(f->nr_exclude_ext, f->exclude_exts));
    EXPECT_EQ("/tmp|", list(f->nr_exclude_dir, f->exclude_dirs));
    // scan_network_dir 0 in the configuration becomes cfg_not_scan_network_directory 1 in the
    // filter.
    EXPECT_EQ(1u, f->cfg_not_scan_network_directory);
    qelo_event_release(e);

    // Without a configuration for the VM there is no filter, and the answer is still 0.
    cmd = static_cast<qelo_event_ods_cmd *>(calloc(1, sizeof(qelo_event_ods_cmd)));
    strcpy(cmd->uuid, "vm-2");
    cmd->profile_type = 2;
    e = Send(QELO_EVENT_COMMON_START_ODS, cmd, reinterpret_cast<qelo_event_destructor_fn>(qelo_event_free_ods_cmd));
    EXPECT_EQ(nullptr, e->result);
    qelo_event_release(e);
}

TEST_F(ScanRoad, DeleteVmIgnoresCase)
{
    ASSERT_TRUE(Configure({}, 40, "vm-a"));
    ASSERT_EQ(0, Assign("vm-b"));
    // Deletion matches "VM-A" to vm-a even though queries match ids exactly.
    qelo_event *e = Send(QELO_EVENT_COMMON_DELETE_VM, strdup("VM-A"), free);
    EXPECT_EQ(0, lastRc_);
    qelo_event_release(e);
    EXPECT_EQ(-2, IntAnswer(QELO_EVENT_SCANENGINE_QUERY_VM_CONFIG, VmQuery("vm-a", 2)));
    EXPECT_EQ(7, IntAnswer(QELO_EVENT_SCANENGINE_QUERY_VM_CONFIG, VmQuery("vm-b", 2)));
    // Through the dispatcher too; an unknown id is only logged.
    Publish(QELO_EVENT_DISPATCHER_DELETE_VM, strdup("vm-x"), free);
    EXPECT_TRUE(logs_.Contains("[SCAN] vm not found [vm-x]"));
    // Only vm-b is left after both deletions; the unknown id removed nothing.
    EXPECT_EQ(1u, g_list_length(Ctx()->m_pvm_manager->m_vmlist));
}

TEST_F(ScanRoad, TheTopScannedFilesReportGoesOnlyToARegularFile)
{
    ASSERT_TRUE(Configure());
    std::vector<std::string> paths;
    for (int i = 0; i < 3; i++) {
        // File i has i+1 bytes, so none is empty (empty files are skipped), and it is scanned i+1
        // times: f0 once, f2 three times.
        paths.push_back(File("f" + std::to_string(i), std::string(i + 1, 'a')));
        for (int k = 0; k <= i; k++)
            Scan(paths.back(), [](qelo_scan_request *q) {
                q->profile_type = 1;
                q->file_event_type = 1;
            });
    }
    std::string report = TopN();
    for (int i = 1; i <= 3; i++)
        EXPECT_NE(std::string::npos, report.find("Top 10 Scanned File [" + std::to_string(i) + "]:")) << report;
    EXPECT_EQ(std::string::npos, report.find("[4]:"));
    // f2, with count 3, must come before f0, with count 1.
    EXPECT_LT(report.find(paths[2]), report.find(paths[0])) << "ranked by count";
    struct stat st;
    ASSERT_EQ(0, stat((files_ + "topn.txt").c_str(), &st));
    // The report is created with owner-only read and write permission.
    EXPECT_EQ(0600u, st.st_mode & 0777);

    // A path that cannot be created, and a symbolic link: nothing is written, the answer is 0.
    std::string target = File("target.txt", "");
    std::string link = files_ + "link.txt";
    ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
    // Neither a path under a missing directory nor a symbolic link gets the report; the handler
    // still answers 0, and either log message is accepted.
    for (const std::string &out : {files_ + "missing/dir/out.txt", link}) {
        logs_.Clear();
        qelo_event *e = Send(QELO_EVENT_SCANENGINE_GET_TOPN_SCANNNED_FILES, strdup(out.c_str()), free);
        EXPECT_EQ(0, lastRc_);
        qelo_event_release(e);
        EXPECT_TRUE(logs_.Contains("top-N report file") || logs_.Contains("cannot open top-N report file")) << out;
    }
    // The link's target stays empty and the missing directory is not created.
    EXPECT_EQ("", qtest::ReadFile(target));
    EXPECT_NE(0, access((files_ + "missing").c_str(), F_OK));
    // A FIFO with no reader neither blocks the handler nor gets the report.
    std::string fifo = files_ + "fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    // The call must return with 0 even though nothing opens the FIFO for reading.
    qelo_event *e = Send(QELO_EVENT_SCANENGINE_GET_TOPN_SCANNNED_FILES, strdup(fifo.c_str()), free);
    EXPECT_EQ(0, lastRc_);
    qelo_event_release(e);
}

TEST_F(ScanRoad, MetricsFillOnlyAMetricsBlock)
{
    ASSERT_TRUE(Configure());
    // One real-time scan gives the metrics a top-N entry to show.
    Scan(File("rt.txt", "x"), [](qelo_scan_request *q) {
        q->profile_type = 1;
        q->file_event_type = 1;
    });
    // A type-5 block is refused and left as it was.
    qelo_event *e = Send(QELO_EVENT_SCANENGINE_GET_METRICS, nullptr, nullptr, QELO_DISPATCH_RESULT_TYPE_QUERY_VM);
    qelo_module *rec = ModuleMgrTestAccess::FindModule(QELO_EVENT_SCANENGINE);
    void *out = nullptr;
    size_t size = 0;
    // The same event is handed to receive_event directly, which refuses the QUERY_VM block with 15
    // and leaves its data all zero.
    EXPECT_EQ(15, rec->ops->receive_event(rec->context, e, &out, &size));
    const EventDispatchResult *b = static_cast<const EventDispatchResult *>(e->result);
    const unsigned char *data = static_cast<const unsigned char *>(b->data);
    EXPECT_TRUE(std::all_of(data, data + b->size, [](unsigned char c) { return c == 0; }));
    qelo_event_release(e);
    EXPECT_TRUE(logs_.Contains("Invalide dispatch result pointer"));

    e = Send(QELO_EVENT_SCANENGINE_GET_METRICS, nullptr, nullptr, QELO_DISPATCH_RESULT_TYPE_METRICS);
    EXPECT_EQ(0, rec->ops->receive_event(rec->context, e, &out, &size));
    b = static_cast<const EventDispatchResult *>(e->result);
    auto *m = static_cast<EventDispatchResultMetrics *>(b->data);
    // The version text and the top-N JSON array are read at fixed byte positions of the metrics
    // block; the entry for rt.txt carries count 1.
    EXPECT_STREQ("1234567", reinterpret_cast<const char *>(m->bytes + 18685));
    const char *topn = *EventDispatchMetricsText(m, 18752);
    ASSERT_NE(nullptr, topn);
    EXPECT_EQ('[', topn[0]);
    EXPECT_NE(nullptr, strstr(topn, "rt.txt\",\"count\":1,\"timeInUs\":"));
    qelo_event_release(e);

    // Published through the dispatcher, as the command handler asks for metrics.
    e = qelo_event_alloc(0);
    e->destination = QELO_EVENT_DISPATCHER;
    e->source = QELO_EVENT_CMD_HANDLER;
    e->event_id = QELO_EVENT_DISPATCHER_GET_METRICS;
    e->result = EventDispatchResultCreate(QELO_DISPATCH_RESULT_TYPE_METRICS);
    e->result_size = sizeof(EventDispatchResult);
    e->result_destructor = EventDispatchResultFree;
    send_qelo_event_sync(e);
    m = static_cast<EventDispatchResultMetrics *>(static_cast<EventDispatchResult *>(e->result)->data);
    // Through the dispatcher, the structured metrics field carries the version written to
    // hxcpr.001 in SetUp.
    EXPECT_STREQ("1234567", m->scanctrl.hxcprVer);
    EXPECT_NE(nullptr, m->scanctrl.topNScannedFiles);
    qelo_event_release(e);
}

TEST_F(ScanRoad, TwoVmQueriesClearTheQuarantineFullNotice)
{
    ASSERT_TRUE(Configure());
    // The quarantine state is a global of the module's library, reached by symbol and set here to
    // the reported-full state.
    auto *info = static_cast<qtn_info_t *>(Sym("qtn_info"));
    ASSERT_NE(nullptr, info);
    info->full_status = QTN_STATUS_FULL_REPORTED;
    Publish(QELO_EVENT_DISPATCHER_QUERY_VM, strdup("vm-1"), free);
    // The first query only moves the state one step; the second, on the module's own id, brings it
    // back to normal.
    EXPECT_EQ(QTN_STATUS_ONE_QUERY, info->full_status);
    qelo_event_release(Send(QELO_EVENT_COMMON_QUERY_VM, nullptr, nullptr));
    EXPECT_EQ(QTN_STATUS_NORMAL, info->full_status);
}

TEST_F(ScanRoad, QuarantineRequestsAnswerTheirOutcome)
{
    ASSERT_TRUE(Configure());
    // A null payload answers -1 and logs which argument was missing.
    EXPECT_EQ(-1, IntAnswer(QELO_EVENT_SCANENGINE_QUARANTINE_FILE_RESTORE, nullptr));
    EXPECT_TRUE(logs_.Contains("NULL == qid"));
    EXPECT_EQ(-1, IntAnswer(QELO_EVENT_SCANENGINE_QUARANTINE_FILE_DELETE, nullptr));
    EXPECT_TRUE(logs_.Contains("NULL == file_path"));
    // An unknown id and a file that is not in quarantine both give a nonzero outcome.
    EXPECT_NE(0, IntAnswer(QELO_EVENT_SCANENGINE_QUARANTINE_FILE_RESTORE, strdup("ABCDEF")));
    EXPECT_NE(0, IntAnswer(QELO_EVENT_SCANENGINE_QUARANTINE_FILE_DELETE, strdup("/etc/passwd")));
    qelo_event_release(Send(QELO_EVENT_SCANENGINE_QUARANTINE_SIZE_CALC, nullptr, nullptr));
    EXPECT_EQ(0, lastRc_);
    // Not supported here: the payload stays with the event.
    qelo_event *e = Send(QELO_EVENT_SCANENGINE_SUSPICIOUS_EVENT, qelo_event_new_scan_result(),
                         reinterpret_cast<qelo_event_destructor_fn>(qelo_event_free_scan_result));
    qelo_event_release(e);
    EXPECT_TRUE(logs_.Contains("[SCANCTRL] Function not supported on this platform"));
}

// ---- Clones ----------------------------------------------------------------------------------------------

TEST_F(ScanRoad, ClonesOutliveNoConfigurationInfo)
{
    ASSERT_TRUE(Configure());
    qelo_module *rec = ModuleMgrTestAccess::FindModule(QELO_EVENT_SCANENGINE);
    auto clone = [&](const char *vm, KxC *out) {
        qelo_event *e = qelo_event_alloc(0);
        e->destination = QELO_EVENT_SCANENGINE;
        e->event_id = QELO_EVENT_SCANENGINE_CLONE_K;
        // The VM id literal is passed as the payload; the module takes it out of the event, so no
        // destructor is needed.
        e->payload = const_cast<char *>(vm);
        e->result = out;
        void *r = nullptr;
        size_t size = 0;
        int rc = rec->ops->receive_event(rec->context, e, &r, &size);
        EXPECT_EQ(nullptr, e->payload) << "the payload is taken out of the event";
        // e->result points to the caller's ctx variable, so it is cleared before the event is
        // released.
        e->result = nullptr;
        qelo_event_release(e);
        return rc;
    };
    KxC ctx = nullptr;
    // An unknown VM gives 16 and leaves ctx null.
    EXPECT_EQ(16, clone("vm-2", &ctx));
    EXPECT_EQ(nullptr, ctx);
    EXPECT_TRUE(logs_.Contains("Failed to get AM config info for UUID: vm-2"));
    std::string eicar = File("eicar.com", Eicar());
    // 1000 clones are created and quit in turn; only the last one is used to type the EICAR file,
    // through a plug-in without a file descriptor.
    for (int i = 0; i < 1000; i++) {
        ASSERT_EQ(0, clone("vm-1", &ctx));
        ASSERT_NE(nullptr, ctx);
        if (i == 999) {
            // The clone scans with the patterns of the engine it came from.
            KxDataType dt = {0, 0};
            qelo_ioplugin *io = CreateAmscanIOPlugin(eicar.c_str(), nullptr, 0, 0, -1, nullptr);
            EXPECT_GE(KxResourceDataType(ctx, io, KxRESTYPE_IOPLUGIN, 0, 0, &dt), 0);
            io->cf_Free(io);
        }
        KxQuit(ctx);
    }
    // Assigning the VM a configuration of its own frees the old info: no clone kept it.
    logs_.Clear();
    // Replacing vm-1's configuration must free the old info; the log line shows no clone still
    // held it.
    ASSERT_EQ(0, Assign("vm-1", [](qelo_am_config *c) { c->config_id = 99; }));
    EXPECT_TRUE(logs_.Contains("[SCAN] delete am_config_info [")) << "the old info is freed";
}

// ---- Concurrency ---------------------------------------------------------------------------------------

TEST_F(ScanRoad, ScansRunOnWhileGenerationsAndConfigurationsChange)
{
    ASSERT_TRUE(Configure());
    std::string eicar = File("eicar.com", Eicar()), clean = File("clean.txt", "nothing here\n");
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0}, done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        // Thread t alternates the EICAR and the clean file by the parity of i+t, and runs until
        // stop is set and it has made at least 5 passes.
        threads.emplace_back([&, t] {
            for (int i = 0; !stop.load() || i < 5; i++) {
                bool bad = (i + t) % 2 == 0;
                Answer a = Scan(bad ? eicar : clean);
                if (a.action == 0)
                    continue;  // refused between generations: no verdict written
                // Any verdict that is written must match the file: 3 and kind 2 for EICAR, 1 and
                // kind 1 for the clean file.
                if (a.action != (bad ? 3u : 1u) || a.kind != (bad ? 2 : 1))
                    wrong++;
                done++;
            }
        });
    }
    // Generations change only after each thread could have finished a scan.
    ASSERT_TRUE(qtest::WaitFor([&] { return done.load() >= 8; }));
    for (int round = 0; round < 6; round++) {
        qelo_event_release(Send(QELO_EVENT_SCANENGINE_RESTART, nullptr, nullptr));
        // Every round restarts the engine and reassigns vm-1 with a new cpu_limit while the scans
        // keep running.
        EXPECT_EQ(0, Assign("vm-1", [round](qelo_am_config *c) { c->cpu_limit = (int8_t)round; }));
    }
    stop = true;
    for (std::thread &th : threads)
        th.join();
    EXPECT_EQ(0, wrong.load());
    EXPECT_GE(done.load(), 40);
    // Idle now: the next event cleans every replaced generation.
    EXPECT_EQ(7, IntAnswer(QELO_EVENT_SCANENGINE_QUERY_VM_CONFIG, VmQuery("vm-1", 2)));
    EXPECT_EQ(1, Ctx()->m_working_objs);
}

TEST_F(ScanRoad, StopWaitsForARunningScanOnlyAsLongAsItsDrain)
{
    // Preload lets the stop wait be set to 20 ms in the library's global before Load starts the
    // module.
    Preload();
    *static_cast<uint32_t *>(Sym("sctrl_stop_wait_ms")) = 20;
    ASSERT_TRUE(Configure());
    std::string clean = File("clean.txt", "nothing here\n");
    // The stub delays each resource scan by 3000 ms, so the scan is still running when stop is
    // called.
    ASSERT_EQ(0, pirk_test_control("delay KxScanResource 3000"));
    std::thread scanner([&] { Scan(clean); });
    qelo_module *rec = ModuleMgrTestAccess::FindModule(QELO_EVENT_SCANENGINE);
    // Stopping begins only once the current object counts one running scan thread.
    ASSERT_TRUE(qtest::WaitFor([&] { return Current(Ctx()) && Current(Ctx())->m_threads == 1; }));
    auto t0 = std::chrono::steady_clock::now();
    rec->ops->notify_stop(rec->context);
    rec->ops->stop(rec->context);
    auto took = std::chrono::steady_clock::now() - t0;
    // 60 drains of 20 ms take 1200 ms, below the 2500 ms bound; waiting out the 3000 ms scan would
    // exceed it.
    EXPECT_LT(took, std::chrono::milliseconds(2500)) << "60 drains of 20 ms, not the scan's 3 s";
    EXPECT_TRUE(logs_.Contains("SCTRL module has stopped."));
    scanner.join();
    // The delay is reset after the scanner joins, so that TearDown's unload runs without it.
    pirk_test_control("reset");
}

// ---- Active content --------------------------------------------------------------------------------------

// With request option bits 0x84 the module's own detector settles the page: an active content verdict is the
// file's kind (12), which lets the file through unreported, and the engine never scans it. With 0x80 alone
// the data type is refined but no check runs, so the engine scans the same page. Loaded twice, so a reload
// starts with fresh detector tables.
TEST_F(ScanRoad, ActiveContentIsSettledBeforeTheEngineScan)
{
    const std::string journal = files_ + "journal.txt";
    auto options = [](uint32_t bits) { return [bits](qelo_scan_request *q) { q->option = bits; }; };
    // The journal records the stub's calls, so a KxScanResource entry shows that the engine
    // scanned the page.
    auto engineScanned = [&] { return qtest::ReadFile(journal).find("KxScanResource(") != std::string::npos; };
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(Configure());
        ASSERT_EQ(0, pirk_test_control(("journal " + journal).c_str()));
        const std::string page = File("page.html", "<html><body><script>alert(1)</script></body></html>\n");
        const size_t before = Reports();
        // The journal is removed each round, so engineScanned sees only this round's calls.
        unlink(journal.c_str());

        // With 0x84 the answer is kind 12 with scanned 1 and action 1, yet the journal shows no
        // engine call.
        Answer a = Scan(page, options(0x84));
        EXPECT_EQ(1u, a.action);
        EXPECT_EQ(12, a.kind);
        EXPECT_EQ(5, a.cpu);
        EXPECT_EQ(1, a.scanned);
        EXPECT_FALSE(engineScanned());

        qelo_event *e = SendRequest(0xffffc0d, Request(page, options(0x84)));
        const qelo_scan_result *r = static_cast<const qelo_scan_result *>(e->result);
        ASSERT_NE(nullptr, r);
        EXPECT_EQ(12, r->virus_found);
        // The type fields and the detection name come from the module's own detector, not from the
        // engine.
        EXPECT_EQ(28, r->true_type);
        EXPECT_EQ(1, r->sub_true_type);
        ASSERT_EQ(1, r->n_virus_info);
        EXPECT_STREQ("HX_ACTIVE_CONTENT_JAVASCRIPT_HTML", r->virus_info_head->virus_name);
        EXPECT_EQ(12, r->virus_info_head->kind);
        EXPECT_EQ(8, r->virus_info_head->detection_type);
        qelo_event_release(e);
        EXPECT_FALSE(engineScanned());

        // With 0x80 alone the engine does scan, and the page comes back clean as kind 1 with no
        // virus info.
        a = Scan(page, options(0x80));
        EXPECT_EQ(1u, a.action);
        EXPECT_EQ(1, a.kind);
        EXPECT_TRUE(engineScanned());
        e = SendRequest(0xffffc0d, Request(page, options(0x80)));
        r = static_cast<const qelo_scan_result *>(e->result);
        ASSERT_NE(nullptr, r);
        EXPECT_EQ(1, r->virus_found);
        EXPECT_EQ(0, r->n_virus_info);
        qelo_event_release(e);

        // Neither active content nor clean answers add reports.
        EXPECT_TRUE(ReportsSettleAt(before));
        // The journal is turned off before Unload, so the next round starts a new one.
        pirk_test_control("journal off");
        Unload();
    }
}

}  // namespace
}  // namespace sctest
