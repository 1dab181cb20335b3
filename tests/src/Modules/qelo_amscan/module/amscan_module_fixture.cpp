/*
 * Runs the amscan module against probe modules, or against the real event dispatcher and scan
 * control, with a settable clock and the UTC time zone. SetUp installs the libraries once per
 * process, saves the working directory, log mask and platform, and installs the test clock. Load
 * maps the modules with amscan last, and TearDown unloads them before restoring the rest. Probe
 * events reach OnEvent through the script's callback, which records scans, copies, purges,
 * reports, registrations and status events under one mutex. The accessors return copies, and Send,
 * GlobalConfig, VmConfig, PublishScan and PublishFile inject events, addressed to the dispatcher
 * when the real one is loaded and to the module otherwise.
 */
#include "amscan_module_fixture.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "amscan_test_util.h"
#include "install_root.h"
#include "module_loader.h"
#include "qelo_event_dispatch.h"
#include "qelo_log.h"
#include "qelo_util.h"

namespace amod {

namespace {

// Calls ProcessInstallRoot once during static initialization, before any test body runs; the
// reference itself is not read.
[[maybe_unused]] const std::string &g_root = qtest::ProcessInstallRoot();

// Set by the first SetUp and read by PluginFor to find the loaded amscan library.
std::string g_libdir;

// The module's own plug-in over an existing file (the module is loaded, so its library is open), or a
// record without callbacks for a file that does not exist.
qelo_ioplugin *PluginFor(const std::string &path)
{
    typedef qelo_ioplugin *(*CreateFn)(const char *, const char *, int32_t, int32_t, int, const char *);
    // RTLD_NOLOAD returns a handle only if the library is already open, so the plug-in comes from
    // the loaded module's copy; dlclose then drops only the reference taken here.
    if (access(path.c_str(), F_OK) == 0) {
        void *lib = dlopen((g_libdir + "/libqelo_amscan.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
        CreateFn create = lib ? reinterpret_cast<CreateFn>(dlsym(lib, "CreateAmscanIOPlugin")) : nullptr;
        qelo_ioplugin *io = create ? create(path.c_str(), nullptr, 0, 0, -1, nullptr) : nullptr;
        if (lib)
            dlclose(lib);
        if (io)
            return io;
    }
    // Used when the file is missing or no plug-in was created: a zeroed record with every callback
    // null.
    return static_cast<qelo_ioplugin *>(calloc(1, sizeof(qelo_ioplugin)));
}

// Clock in nanoseconds, starting at kMonday0930 seconds; atomic because the module reads it
// through TestClock while tests move it with SetClock.
std::atomic<uint64_t> g_now_ns{kMonday0930 * 1000000000ull};

uint64_t TestClock()
{
    return g_now_ns.load();
}

}  // namespace

// IDs in the same order as the items.
std::vector<uint32_t> Registration::Ids() const
{
    std::vector<uint32_t> ids;
    for (const auto &i : items)
        ids.push_back(i.eventID);
    return ids;
}

void AmscanModuleTest::SetUp()
{
    // Installing the libraries and the content key happens once per process; later tests reuse
    // g_libdir.
    static bool installed = false;
    if (!installed) {
        std::vector<std::string> libs = {"libqelo_eventdispatcher.so", "libqelo_amscan.so"};
        libs.push_back("libqelo_scanctrl.so");
        for (const char *id : {"119000", "47d000", "319000", "332000", "519000", "132000"})
            libs.push_back(std::string("libamscan_probe_") + id + ".so");
        g_libdir = qtest::InstallLibraries(AMSCAN_TEST_LIB_DIR, libs);
        qtest::EnsureContentKey();
        installed = true;
    }
    // The module runs in its own working directory, and TearDown returns to the saved one.
    ASSERT_TRUE(getcwd(oldCwd_, sizeof(oldCwd_)) != NULL);
    ASSERT_EQ(chdir(qtest::ModuleWorkDir().c_str()), 0);
    // UTC keeps times derived from the test clock the same on every host.
    setenv("TZ", "UTC", 1);
    tzset();
    oldMask_ = qelo_log_mask;
    qelo_log_mask = 0xfc;
    oldPlatform_ = qelo_running_platform;
    // The clock is reset per test, since an earlier test may have moved it, and is set before
    // being installed.
    SetClock(kMonday0930);
    QELOTimeSetClock(TestClock);
    // Probe 0x519000 listens for the realtime enabled and disabled events in both dispatch modes;
    // what it receives lands in statuses_.
    script.onEvent = [this](uint32_t probe, qelo_event *e) { return OnEvent(probe, e); };
    script.listenerId = 0x519000;
    script.listen = {{QELO_EVENT_DISPATCHER_AM_REALTIME_ENABLED, 0, QELO_DISPATCH_MODE_BOTH, 0},
                     {QELO_EVENT_DISPATCHER_AM_REALTIME_DISABLED, 0, QELO_DISPATCH_MODE_BOTH, 0}};
}

void AmscanModuleTest::TearDown()
{
    // Unloads first, so no module is loaded while the clock hook and the globals are put back.
    Unload();
    QELOTimeSetClock(NULL);
    qelo_running_platform = oldPlatform_;
    qelo_running_on_zqva = 0;
    qelo_log_mask = oldMask_;
    ASSERT_EQ(chdir(oldCwd_), 0);
}

void AmscanModuleTest::Load(const std::string &args, bool realDispatcher, bool realScanControl)
{
    realDispatcher_ = realDispatcher;
    char address[32];
    // Probes get the script's address in their argument string so each can reach this fixture's
    // script.
    snprintf(address, sizeof(address), "script=%p", (void *)&script);
    std::vector<qtest::MappedModule> mods;
    // Probe or real dispatcher first, then the remaining probes and scan control, and the amscan
    // module last with the test's arguments.
    mods.push_back(realDispatcher ? qtest::MappedModule{"libqelo_eventdispatcher.so", "119000", ""}
                                  : qtest::MappedModule{"libamscan_probe_119000.so", "119000", address});
    for (const char *id : {"319000", "332000", "519000", "132000"})
        mods.push_back({std::string("libamscan_probe_") + id + ".so", id, address});
    mods.push_back(realScanControl ? qtest::MappedModule{"libqelo_scanctrl.so", "47d000", ""}
                                   : qtest::MappedModule{"libamscan_probe_47d000.so", "47d000", address});
    mods.push_back({"libqelo_amscan.so", "500400", args});
    // If this fails, ASSERT returns from Load and the platform stays unset.
    ASSERT_TRUE(qtest::LoadModules(mods));
    qelo_running_platform = 1;
}

void AmscanModuleTest::Unload()
{
    qtest::UnloadModules();
}

int AmscanModuleTest::OnEvent(uint32_t probe, qelo_event *e)
{
    // One mutex guards all records, since events may arrive on more than one thread.
    std::lock_guard<std::mutex> g(mu_);
    switch (probe) {
    case QELO_EVENT_SCANENGINE:
        if (e->event_id == QELO_EVENT_SCANENGINE_SCAN_REQUEST_C) {
            auto *r = static_cast<qelo_scan_request *>(e->payload);
            SeenScan s;
            s.source = e->source;
            s.request = r;
            s.block = e->result;
            if (r) {
                s.requestEventId = r->event_id;
                s.ioplugin = r->ioplugin;
                s.option = r->option;
                s.path = r->path ? r->path : "";
            }
            scans_.push_back(s);
            auto *b = static_cast<EventDispatchResult *>(e->result);
            // Only a valid scan-type block gets the verdict; any other block is left as it came.
            if (IsValidEventDispatchResult(b, QELO_DISPATCH_RESULT_TYPE_SCAN))
                b->action = verdict.load();
        }
        return 0;
    case QELO_EVENT_RTSCAN:
        if (e->event_id == QELO_EVENT_RTSCAN_SET_ACTION && e->payload) {
            // Answers the copy request with an independent copy, which the event frees through the
            // result destructor.
            e->result = amtest::CopyRequest(static_cast<qelo_scan_request *>(e->payload));
            e->result_destructor = reinterpret_cast<qelo_event_destructor_fn>(qelo_event_free_scan_request);
            copies++;
        }
        return 0;
    case QELO_EVENT_RTHOOK:
        // Counts only a synchronous purge sent by amscan without a payload; other purges are
        // ignored.
        if (e->event_id == QELO_EVENT_RTHOOK_KERNEL_CACHE_PURGE && e->sync && e->source == QELO_EVENT_AMSCAN &&
            !e->payload)
            purges++;
        return 0;
    case QELO_EVENT_CMD_HANDLER:
        if (e->event_id == QELO_EVENT_CMD_HANDLER_SCAN_RESULT) {
            auto *r = static_cast<qelo_scan_result *>(e->payload);
            reports_.push_back(r && r->target ? r->target : "");
        }
        return 0;
    case 0x519000:
        statuses_.push_back({e->event_id, e->source, e->sync});
        return 0;
    case QELO_EVENT_DISPATCHER: {
        if (e->event_id == QELO_EVENT_DISPATCHER_AM_REALTIME_ENABLED ||
            e->event_id == QELO_EVENT_DISPATCHER_AM_REALTIME_DISABLED) {
            statuses_.push_back({e->event_id, e->source, e->sync});
            return 0;
        }
        // Other dispatcher events carry a register request, and only those for amscan are kept.
        auto *req = static_cast<EventDispatchRegisterRequest *>(e->payload);
        if (!req || req->moduleID != QELO_EVENT_AMSCAN)
            return 0;
        Registration r;
        if (e->event_id == QELO_EVENT_DISPATCHER_REGISTER_EX) {
            auto *items = static_cast<EventDispatchRegisterItem *>(req->list);
            // REGISTER_EX lists full items, while UNREGISTER_EX lists bare IDs, which become items
            // with zeroed other fields and add set to false.
            r.items.assign(items, items + req->count);
        } else if (e->event_id == QELO_EVENT_DISPATCHER_UNREGISTER_EX) {
            r.add = false;
            auto *ids = static_cast<uint32_t *>(req->list);
            for (uint32_t i = 0; i < req->count; i++)
                r.items.push_back({ids[i], 0, 0, 0});
        } else {
            return 0;
        }
        regs_.push_back(r);
        return 0;
    }
    default:
        return 0;
    }
}

void AmscanModuleTest::Send(uint32_t id, void *payload, qelo_event_destructor_fn destructor, bool async)
{
    qelo_event *e = qelo_event_alloc(0);
    ASSERT_NE(e, nullptr);
    // With the real dispatcher loaded, events go through it; otherwise they go straight to the
    // module.
    e->destination = realDispatcher_ ? QELO_EVENT_DISPATCHER : QELO_EVENT_AMSCAN;
    e->source = QELO_EVENT_CMD_HANDLER;
    e->event_id = id;
    e->payload = payload;
    e->payload_destructor = destructor;
    if (async)
        send_qelo_event_async(e);
    else
        send_qelo_event_sync(e);
    // The fixture's reference is dropped right after sending, for async sends too, leaving the
    // payload with the event and its destructor.
    qelo_event_release(e);
}

void AmscanModuleTest::GlobalConfig(bool am, int32_t deferred, uint32_t label)
{
    qelo_global_config *g = qelo_event_new_global_config(0);
    // am toggles the AM feature bit, and every other setting is the same for each test.
    g->features[0] = am ? QELO_FEATURE0_AM : 0;
    g->write_deferred_scan = deferred;
    g->cpu_label_level = (int32_t)label;
    g->conf_from_agent = 1;
    g->max_file_scan_size_mb = 40;
    g->max_quarantined_space_mb = 512;
    Send(QELO_EVENT_DISPATCHER_GLOBAL_CONFIG, g, reinterpret_cast<qelo_event_destructor_fn>(qelo_event_free_global_config));
}

void AmscanModuleTest::VmConfig(const std::vector<int> &slots, bool broken)
{
    qelo_vm_config *v = qelo_event_new_vm_config("vm-1", 1);
    v->am_config[0] = qelo_event_new_am_config();
    qelo_am_config *c = v->am_config[0];
    v->conf_from_agent = 1;
    c->config_id = 7;
    c->scan_dir_list = strdup("/");
    c->scan_network_dir = 1;
    c->scan_mode = 3;
    c->cpu_limit = 5;
    memset(c->action_by_type_1st, 0, sizeof c->action_by_type_1st);
    memset(c->action_by_type_2nd, 25, sizeof c->action_by_type_2nd);
    v->manual_scan_index = v->schedule_scan_index = 0;
    if (broken) {
        free(c->scan_dir_list);
        // With broken set, the directory list holds only separators.
        c->scan_dir_list = strdup(",,");
    }
    // Each listed realtime slot points at index 0, the one AM config built here.
    for (int s : slots)
        v->realtime_scan_index[s] = 0;
    Send(QELO_EVENT_DISPATCHER_VM_CONFIG, v, reinterpret_cast<qelo_event_destructor_fn>(qelo_event_free_vm_config));
}

// The caller owns the returned event, reads its verdict with Verdict and releases it.
qelo_event *AmscanModuleTest::PublishScan(uint32_t id, qelo_scan_request *request)
{
    qelo_event *e = qelo_event_alloc(0);
    e->destination = realDispatcher_ ? QELO_EVENT_DISPATCHER : QELO_EVENT_AMSCAN;
    e->source = QELO_EVENT_RTSCAN;
    e->event_id = id;
    e->payload = request;
    e->payload_size = sizeof(*request);
    e->payload_destructor = reinterpret_cast<qelo_event_destructor_fn>(qelo_event_free_scan_request);
    e->result = EventDispatchResultCreate(QELO_DISPATCH_RESULT_TYPE_SCAN);
    e->result_size = sizeof(EventDispatchResult);
    e->result_destructor = EventDispatchResultFree;
    send_qelo_event_sync(e);
    return e;
}

qelo_event *AmscanModuleTest::PublishFile(uint32_t id, const std::string &path, const std::string &image,
                                          uint32_t flags, uint8_t fsKind, bool async)
{
    qelo_file_common_t *f = QELOFileCommonAlloc();
    f->common.flags = flags;
    // PluginFor gives the module's own plug-in over an existing path, or a callback-less record.
    f->common.ioplugin = PluginFor(path);
    qelo_scan_request *r = f->request;
    strncpy(r->vm_id, "vm-1", sizeof(r->vm_id) - 1);
    r->profile_type = 1;
    r->path = strdup(path.c_str());
    r->process_image_path = strdup(image.c_str());
    r->size = 10;
    r->mtime_ns = 1000000000ull;
    r->fs_kind = fsKind;
    qelo_event *e = qelo_event_alloc(0);
    e->destination = realDispatcher_ ? QELO_EVENT_DISPATCHER : QELO_EVENT_AMSCAN;
    // Sent as from probe 0x519000, with a scan-type result block the module can fill; the caller
    // owns the returned event.
    e->source = 0x519000;
    e->event_id = id;
    e->payload = f;
    e->payload_size = sizeof(*f);
    e->payload_destructor = reinterpret_cast<qelo_event_destructor_fn>(QELOFileCommonFree);
    e->result = EventDispatchResultCreate(QELO_DISPATCH_RESULT_TYPE_SCAN);
    e->result_size = sizeof(EventDispatchResult);
    e->result_destructor = EventDispatchResultFree;
    if (async)
        send_qelo_event_async(e);
    else
        send_qelo_event_sync(e);
    return e;
}

uint32_t AmscanModuleTest::Verdict(qelo_event *e)
{
    // Gives 0 when there is no event or no result block.
    return e && e->result ? static_cast<EventDispatchResult *>(e->result)->action : 0;
}

qelo_event *AmscanModuleTest::NewMetricsEvent(uint32_t destination, int type)
{
    qelo_event *m = qelo_event_alloc(0);
    m->destination = destination;
    m->source = QELO_EVENT_CMD_HANDLER;
    m->event_id = QELO_EVENT_DISPATCHER_GET_METRICS;
    m->result = EventDispatchResultCreate(type);
    m->result_size = sizeof(EventDispatchResult);
    m->result_destructor = EventDispatchResultFree;
    return m;
}

AmscanMetrics AmscanModuleTest::Metrics()
{
    qelo_event *m = NewMetricsEvent();
    send_qelo_event_sync(m);
    // The metrics struct is copied out before the event and its result are released.
    AmscanMetrics a =
        static_cast<EventDispatchResultMetrics *>(static_cast<EventDispatchResult *>(m->result)->data)->amscan.amscan;
    qelo_event_release(m);
    return a;
}

void AmscanModuleTest::SetClock(uint64_t seconds)
{
    // Seconds become nanoseconds; the module sees the new time through TestClock.
    g_now_ns = seconds * 1000000000ull;
}

std::vector<SeenScan> AmscanModuleTest::Scans()
{
    // Returns a copy under the lock, so callers can iterate while events keep arriving.
    std::lock_guard<std::mutex> g(mu_);
    return scans_;
}

size_t AmscanModuleTest::ScanCount()
{
    std::lock_guard<std::mutex> g(mu_);
    return scans_.size();
}

std::vector<Registration> AmscanModuleTest::Registrations()
{
    std::lock_guard<std::mutex> g(mu_);
    return regs_;
}

std::vector<std::string> AmscanModuleTest::Reports()
{
    std::lock_guard<std::mutex> g(mu_);
    return reports_;
}

std::vector<StatusEvent> AmscanModuleTest::Statuses()
{
    std::lock_guard<std::mutex> g(mu_);
    return statuses_;
}

// Clears the records and counters but leaves verdict as it is.
void AmscanModuleTest::ClearRecords()
{
    std::lock_guard<std::mutex> g(mu_);
    scans_.clear();
    regs_.clear();
    statuses_.clear();
    reports_.clear();
    purges = 0;
    copies = 0;
}

}  // namespace amod
