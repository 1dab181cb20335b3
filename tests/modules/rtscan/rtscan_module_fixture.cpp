#include "rtscan_module_fixture.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "install_root.h"
#include "module_loader.h"
#include "qelo_log.h"
#include "qelo_rtscan_filter.h"

namespace rmod {

namespace {

// Made before anything asks the path service for a path.
[[maybe_unused]] const std::string &g_root = qtest::ProcessInstallRoot();

// The static local runs the install only on the first call in the process, so every later SetUp
// returns at once.
void InstallOnce()
{
    static const std::string libDir = qtest::InstallLibraries(
        RTSCAN_TEST_LIB_DIR, {"libqelo_eventdispatcher.so", "libqelo_zqa_rtscan.so", "librtscan_scanctrl_standin.so",
                              "librtscan_recorder_232000.so", "librtscan_recorder_132000.so",
                              "librtscan_recorder_525800.so"});
    (void)libDir;
}

std::string ScriptArg(ScanctrlStandinScript *s)
{
    char arg[64];
    snprintf(arg, sizeof(arg), "script=%llx", (unsigned long long)(uintptr_t)s);
    return arg;
}

// A counted list of copies, as the filter owns it; NULL and 0 for none.
char **List(const std::vector<std::string> &items, uint32_t *count)
{
    *count = (uint32_t)items.size();
    // No items give a count of 0 and a NULL list, never an empty allocation.
    if (items.empty())
        return nullptr;
    char **list = static_cast<char **>(calloc(items.size(), sizeof(char *)));
    for (size_t i = 0; i < items.size(); i++)
        list[i] = strdup(items[i].c_str());
    return list;
}

}  // namespace

// InstallOnce comes before anything loads a module, and the working directory is switched before
// Load so the manager finds the libraries relative to it.
void RtscanModuleTest::SetUp()
{
    InstallOnce();
    qtest::EnsureContentKey();
    // The old directory is kept so TearDown can return to it; a failed ASSERT ends SetUp here.
    ASSERT_TRUE(getcwd(oldCwd_, sizeof(oldCwd_)) != NULL);
    ASSERT_EQ(chdir(qtest::ModuleWorkDir().c_str()), 0);
    oldMask_ = qelo_log_mask;
    qelo_log_mask = 0xfc;  // levels 2 to 7
    // realpath resolves any symlink in the temporary folder's path, so paths built from root_
    // match the canonical ones written in mount tables and reported by the module.
    char *canon = realpath(dir_.path().c_str(), nullptr);
    ASSERT_TRUE(canon != nullptr);
    root_ = canon;
    free(canon);
    mounts_ = qtest::ModuleWorkDir() + "rtscan_mounts";
    // The table file exists, empty, before QELO_MNTTAB names it.
    SetMounts("");
    setenv("QELO_MNTTAB", mounts_.c_str(), 1);
    listener_.onEvent = [this](qelo_event *e) { OnFile(e); };
    recorder_.onEvent = [this](qelo_event *e) { OnReport(e); };
}

void RtscanModuleTest::TearDown()
{
    // Opening the gate first lets a delivery blocked in OnFile return, so unloading does not wait
    // out its 60 s limit.
    gateOpen = true;
    // Modules go before the environment and log mask are restored and before the fixture, whose
    // scripts they call into, is destroyed.
    qtest::UnloadModules();
    unsetenv("QELO_MNTTAB");
    qelo_log_mask = oldMask_;
    ASSERT_EQ(chdir(oldCwd_), 0);
}

void RtscanModuleTest::Load(const std::string &args)
{
    // The three recorders share one script, so every report lands in reports_ in arrival order and
    // only its destination tells them apart.
    std::string rec = ScriptArg(&recorder_);
    ASSERT_TRUE(qtest::LoadModules({{"libqelo_eventdispatcher.so", "119000", ""},
                                    {"libqelo_zqa_rtscan.so", "319000", args},
                                    {"librtscan_scanctrl_standin.so", "47d000", ScriptArg(&listener_)},
                                    {"librtscan_recorder_232000.so", "232000", rec},
                                    {"librtscan_recorder_132000.so", "132000", rec},
                                    {"librtscan_recorder_525800.so", "525800", rec}}));
}

std::string RtscanModuleTest::MakeFile(const std::string &rel, const std::string &content)
{
    std::string path = root_ + "/" + rel;
    // Parent directories come first: rel "a/b/c.txt" creates a/b under root_.
    qtest::MakeDirs(path.substr(0, path.rfind('/')));
    qtest::WriteFile(path, content);
    return path;
}

void RtscanModuleTest::MakeDir(const std::string &rel)
{
    qtest::MakeDirs(root_ + "/" + rel);
}

void RtscanModuleTest::SetMounts(const std::string &table)
{
    qtest::WriteFile(mounts_, table);
}

qelo_event *RtscanModuleTest::Send(uint32_t id, void *payload, size_t size, qelo_event_destructor_fn destructor,
                                   uint32_t dest)
{
    qelo_event *e = qelo_event_alloc(0);
    e->destination = dest;
    // The source is the full scan module's id, since the test plays that module.
    e->source = 0x232000u;
    e->event_id = id;
    e->payload = payload;
    e->payload_size = size;
    e->payload_destructor = destructor;
    send_qelo_event_sync(e);
    return e;
}

OdsAnswer RtscanModuleTest::Ods(uint32_t id, const std::string &vm, const Filter *filter, int32_t profile)
{
    qelo_rtscan_filter *f = nullptr;
    // Only a given filter builds a qelo_rtscan_filter; otherwise NULL goes into the command.
    if (filter) {
        f = static_cast<qelo_rtscan_filter *>(calloc(1, sizeof(qelo_rtscan_filter)));
        f->include_dirs = List(filter->include_dirs, &f->nr_include_dir);
        f->exclude_dirs = List(filter->exclude_dirs, &f->nr_exclude_dir);
        f->include_exts = List(filter->include_exts, &f->nr_include_ext);
        f->exclude_exts = List(filter->exclude_exts, &f->nr_exclude_ext);
    }
    qelo_event_ods_cmd *cmd = qelo_make_ods_cmd(vm.c_str(), profile, 2, f);
    qelo_event *e = Send(id, cmd, sizeof(*cmd), (qelo_event_destructor_fn)qelo_event_free_ods_cmd);
    OdsAnswer a;
    // No result, or one of another size, leaves a at its default, so callers see rc -12345.
    if (e->result && e->result_size == sizeof(qelo_event_ods_cmd_result)) {
        const auto *r = static_cast<const qelo_event_ods_cmd_result *>(e->result);
        a = {r->rc, r->scanned_count, r->detected_count, r->failed_count};
    }
    qelo_event_release(e);
    return a;
}

size_t RtscanModuleTest::FinishedCount(const std::string &vm)
{
    size_t n = 0;
    for (const Report &x : ReportsOf(QELO_EVENT_MANUALSCAN_SCAN_FINISHED))
        n += vm == x.status.uuid;
    return n;
}

Report RtscanModuleTest::Finish(const std::string &vm, size_t seen)
{
    Report r;
    bool done = qtest::WaitFor(
        [&] {
            size_t n = 0;
            for (const Report &x : ReportsOf(QELO_EVENT_MANUALSCAN_SCAN_FINISHED)) {
                // n counts matches of vm and picks the one after seen of them: with seen 1 the
                // first match is skipped and the second returned.
                if (vm == x.status.uuid && n++ == seen) {
                    r = x;
                    return true;
                }
            }
            return false;
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(done) << "no scan-finished report for " << vm;
    // Sent even when the wait timed out, so the task is stopped either way.
    EXPECT_EQ(Ods(0xffffc0cu, vm).rc, 0);
    return r;
}

std::vector<std::string> RtscanModuleTest::Scan(const Filter &filter, const std::string &vm)
{
    // Both counts are taken before Start, so only this scan's requests and report are considered.
    size_t before = Sent().size(), seen = FinishedCount(vm);
    EXPECT_EQ(Start(vm, filter).rc, 0);
    Finish(vm, seen);
    std::vector<std::string> all = Sent();
    std::vector<std::string> out(all.begin() + (long)std::min(before, all.size()), all.end());
    // Sorted because the workers may send requests in any order.
    std::sort(out.begin(), out.end());
    return out;
}

void RtscanModuleTest::SendSkipList(const char *list)
{
    // A NULL list sends a NULL payload of size 0; otherwise a heap copy whose size counts the
    // terminator, e.g. "a,b" gives 4.
    char *copy = list ? strdup(list) : nullptr;
    qelo_event_release(Send(QELO_EVENT_RTSCAN_SKIP_FILE_SYSTEM, copy, list ? strlen(list) + 1 : 0, nullptr,
                            QELO_EVENT_RTSCAN));
}

void RtscanModuleTest::SendGlobalConfig(uint8_t multi, int32_t count)
{
    qelo_global_config *cfg = qelo_event_new_global_config(0);
    cfg->multi_thread_scan = multi;
    cfg->multi_thread_scan_count = count;
    qelo_event *e = Send(QELO_EVENT_DISPATCHER_GLOBAL_CONFIG, cfg, sizeof(*cfg),
                         (qelo_event_destructor_fn)qelo_event_free_global_config, QELO_EVENT_DISPATCHER);
    qelo_event_release(e);
}

OdsScanMetrics RtscanModuleTest::Metrics()
{
    // The test creates the metrics block; the dispatcher fills block->data while handling the
    // event.
    EventDispatchResult *block = EventDispatchResultCreate(QELO_DISPATCH_RESULT_TYPE_METRICS);
    qelo_event *e = qelo_event_alloc(0);
    e->destination = QELO_EVENT_DISPATCHER;
    e->source = QELO_EVENT_CMD_HANDLER;
    e->event_id = QELO_EVENT_DISPATCHER_GET_METRICS;
    e->result = block;
    e->result_size = sizeof(EventDispatchResult);
    e->result_destructor = EventDispatchResultFree;
    send_qelo_event_sync(e);
    OdsScanMetrics m;
    // The on-demand fields are copied out at QELO_METRICS_ODS_BEGIN before release, as the block
    // is the event's result with EventDispatchResultFree as its destructor.
    memcpy(&m, static_cast<unsigned char *>(block->data) + QELO_METRICS_ODS_BEGIN, sizeof(m));
    qelo_event_release(e);
    return m;
}

std::vector<std::string> RtscanModuleTest::Sent()
{
    // A copy is returned under the lock so callers can iterate while workers keep appending.
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
}

std::vector<Report> RtscanModuleTest::Reports()
{
    std::lock_guard<std::mutex> lock(mu_);
    return reports_;
}

std::vector<Report> RtscanModuleTest::ReportsOf(uint32_t event)
{
    std::vector<Report> out;
    for (const Report &r : Reports())
        if (r.event == event)
            out.push_back(r);
    return out;
}

bool RtscanModuleTest::WaitReport(uint32_t event, size_t count, std::chrono::milliseconds deadline)
{
    return qtest::WaitFor([&] { return ReportsOf(event).size() >= count; }, deadline);
}

void RtscanModuleTest::OnFile(qelo_event *e)
{
    const qelo_scan_request *r = static_cast<const qelo_scan_request *>(e->payload);
    size_t delivered;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // A request without payload or path is recorded as "", so the count still matches the
        // deliveries.
        sent_.push_back(r && r->path ? r->path : "");
        delivered = sent_.size();
    }
    const int every = slowEvery.load();
    // delivered counts over the whole test: with slowEvery 3, deliveries 3, 6 and 9 each sleep
    // slowUs microseconds.
    if (every > 0 && delivered % (size_t)every == 0)
        std::this_thread::sleep_for(std::chrono::microseconds(slowUs.load()));
    // The path is recorded before the gate, so the test sees it in Sent while the delivery blocks;
    // after 60 s the delivery goes on even if the gate stays closed.
    if (!gateOpen) {
        waiting++;
        qtest::WaitFor([this] { return gateOpen.load(); }, std::chrono::seconds(60));
        waiting--;
    }
    if (delayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs.load()));
    // Only a result block of EventDispatchResult size is answered; action 1 is set even when the
    // block is not the scan type.
    if (!e->result || e->result_size != sizeof(EventDispatchResult))
        return;
    EventDispatchResult *block = static_cast<EventDispatchResult *>(e->result);
    block->action = 1;
    if (IsValidEventDispatchResult(block, QELO_DISPATCH_RESULT_TYPE_SCAN)) {
        EventDispatchScanResult *sr = static_cast<EventDispatchScanResult *>(block->data);
        sr->scan_rc = 1;
        sr->cpu_limit = 100;
    }
}

int64_t RtscanModuleTest::MissedWakeups()
{
    // RTLD_NOLOAD yields a handle only if the library is already loaded, so this never loads the
    // module; dlclose drops the reference this dlopen took.
    void *h = dlopen("libqelo_zqa_rtscan.so", RTLD_NOW | RTLD_NOLOAD);
    if (!h)
        return -1;
    auto count = reinterpret_cast<int64_t (*)(void)>(dlsym(h, "zqa_rtscan_missed_wakeups"));
    int64_t out = count ? count() : -1;
    dlclose(h);
    return out;
}

void RtscanModuleTest::OnReport(qelo_event *e)
{
    Report r;
    r.destination = e->destination;
    r.source = e->source;
    r.event = e->event_id;
    r.sync = e->sync;
    if (e->payload && (r.event == QELO_EVENT_MANUALSCAN_SCAN_FINISHED ||
                       r.event == QELO_EVENT_CMD_HANDLER_SCAN_DIRECTORY_DEPTH_EXCEEDED)) {
        // The skipped path is copied into a string during the send, as the pointer belongs to the
        // sender's payload; it is then nulled so the stored status holds no pointer into it.
        r.status = *static_cast<const qelo_scan_vm_status *>(e->payload);
        r.skipped_path = r.status.skipped_path ? r.status.skipped_path : "";
        r.status.skipped_path = nullptr;
    } else if (e->payload && r.event == QELO_EVENT_MANUALSCAN_SCAN_SKIPPED_DIRS) {
        // The payload is walked as a GList whose data are directory strings.
        for (GList *l = static_cast<GList *>(e->payload); l; l = l->next)
            r.dirs.push_back(static_cast<const char *>(l->data));
    }
    std::lock_guard<std::mutex> lock(mu_);
    reports_.push_back(r);
}

}  // namespace rmod
