/*
 * Installs the event dispatcher, the scan control module, a real-time scan probe and a listener
 * into the installation root once per suite. Each test then runs inside the root's work folder,
 * which holds two pattern version files, and starts with no probe or listener logs and with both
 * test stubs reset. Load hands the four modules to the module manager. Ctx, Sym and Receive find
 * the module again through the manager's record for QELO_EVENT_SCANENGINE. TearDown unloads before
 * it removes the files and restores the working directory and the log mask saved by SetUp.
 */
#include "scanctrl_module_fixture.h"

#include <dlfcn.h>
#include <string.h>
#include <unistd.h>

#include "install_root.h"
#include "module_loader.h"
#include "pirk_test.h"
#include "qelo_event_id.h"
#include "qelo_log.h"
#include "qelo_module_mgr_test.h"
#include "sorel_test.h"

namespace sctest {

namespace {

// Bound during static initialization, so ProcessInstallRoot is first called before any test of the
// process runs.
[[maybe_unused]] const std::string &g_root = qtest::ProcessInstallRoot();

const char kModule[] = "libqelo_scanctrl.so";
const char kProbe[] = "libscanctrl_rtscan_probe.so";
const char kListener[] = "libdlistener_132000.so";

// Counts occurrences of needle in the whole file text, not lines, so a needle found twice on one
// line counts twice.
size_t CountLines(const std::string &path, const std::string &needle)
{
    std::string text = qtest::ReadFile(path);
    size_t n = 0, pos = 0;
    while ((pos = text.find(needle, pos)) != std::string::npos) {
        n++;
        // Moving past the whole match keeps matches from overlapping: "aa" in "aaa" counts 1, not
        // 2.
        pos += needle.size();
    }
    return n;
}

}  // namespace

void ScanCtrlModule::SetUpTestSuite()
{
    qtest::InstallLibraries(SCANCTRL_MODULE_TEST_LIB_DIR,
                            {"libqelo_eventdispatcher.so", kModule, kProbe, kListener});
    qtest::EnsureContentKey();
}

void ScanCtrlModule::SetUp()
{
    // The mask is saved here and put back by TearDown, so setting all eight low bits only lasts
    // for one test.
    oldMask_ = qelo_log_mask;
    qelo_log_mask = 0xff;
    // The directory is saved before the chdir below; TearDown returns to it only when this buffer
    // is not empty.
    ASSERT_NE(nullptr, getcwd(oldCwd_, sizeof oldCwd_));
    work_ = qtest::ModuleWorkDir();
    qtest::MakeDirs(work_);
    ASSERT_EQ(0, chdir(work_.c_str()));
    // The local family, and the one a cloud reputation generation reads instead.
    qtest::WriteFile(work_ + "zkr$wmn.001", "version 1234567\n");
    qtest::WriteFile(work_ + "sorel$oth.001", "version 1234568\n");
    probeLog_ = work_ + "rtscan_probe.log";
    listenerLog_ = work_ + "listener.log";
    // Stale logs are removed so that ProbeLines and ListenerLines count only what this test
    // produced.
    unlink(probeLog_.c_str());
    unlink(listenerLog_.c_str());
    unlink((work_ + "sorel_test.ctl").c_str());
    pirk_test_control("reset");
    sorel_test_control("reset");
}

void ScanCtrlModule::TearDown()
{
    // The modules are unloaded first, so nothing of the module runs while its files are removed
    // and the directory changes.
    Unload();
    for (const char *f : {"zkr$wmn.001", "sorel$oth.001", "pattern.info", "engines.xml", "rtscan_probe.log", "listener.log"})
        unlink((work_ + f).c_str());
    sorel_test_control("reset");
    pirk_test_control("reset");
    if (oldCwd_[0] != '\0') {
        EXPECT_EQ(0, chdir(oldCwd_));
    }
    qelo_log_mask = oldMask_;
}

// Each entry gives a library, its id text and its arguments; the probe and the listener get this
// test's log paths.
bool ScanCtrlModule::Load(const std::string &args)
{
    ::testing::AssertionResult r = qtest::LoadModules({
        {"libqelo_eventdispatcher.so", "119000", ""},
        {kProbe, "319000", "log=" + probeLog_},
        {kModule, "47d000", args},
        {kListener, "132000", "log=" + listenerLog_ + ",reg=11900c/1/1/0"},
    });
    EXPECT_TRUE(r);
    // Load fails both when the manager reports an error and when the scan engine record has no
    // context.
    return r && Ctx() != nullptr;
}

void ScanCtrlModule::Unload()
{
    qtest::UnloadModules();
    // The preloaded handle is closed only after the manager's unload, so the library stays mapped
    // until the manager is done with it.
    if (preload_ != nullptr) {
        dlclose(preload_);
        preload_ = nullptr;
    }
}

std::string ScanCtrlModule::ModulePath() { return qtest::ProcessInstallRoot() + "/opt/zq_agent/lib/" + kModule; }

void ScanCtrlModule::Preload()
{
    preload_ = dlopen(ModulePath().c_str(), RTLD_NOW);
    ASSERT_NE(nullptr, preload_) << dlerror();
}

void *ScanCtrlModule::Sym(const char *name)
{
    // A preloaded handle takes precedence over the handle in the manager's record; with neither,
    // the lookup records a failure naming the symbol.
    void *handle = preload_;
    if (handle == nullptr) {
        qelo_module *rec = ModuleMgrTestAccess::FindModule(QELO_EVENT_SCANENGINE);
        handle = rec ? rec->handle : nullptr;
    }
    void *sym = handle ? dlsym(handle, name) : nullptr;
    EXPECT_NE(nullptr, sym) << name;
    return sym;
}

sctrl_manager_t *ScanCtrlModule::Ctx()
{
    qelo_module *rec = ModuleMgrTestAccess::FindModule(QELO_EVENT_SCANENGINE);
    return rec ? static_cast<sctrl_manager_t *>(rec->context) : nullptr;
}

int ScanCtrlModule::Receive(uint32_t id, void *payload, qelo_event_destructor_fn destructor)
{
    qelo_module *rec = ModuleMgrTestAccess::FindModule(QELO_EVENT_SCANENGINE);
    EXPECT_TRUE(rec != nullptr && rec->ops != nullptr);
    qelo_event *e = qelo_event_alloc(0);
    e->destination = QELO_EVENT_SCANENGINE;
    e->source = QELO_EVENT_DISPATCHER;
    e->event_id = id;
    // The event is marked synchronous and seems to come from the dispatcher, but it reaches
    // receive_event directly, without the bus.
    e->sync = 1;
    e->payload = payload;
    e->payload_destructor = destructor;
    void *result = nullptr;
    size_t size = 0;
    // -999 tells a missing record or ops table apart from the codes the module returns.
    int rc = rec && rec->ops ? rec->ops->receive_event(rec->context, e, &result, &size) : -999;
    // Any result buffer is freed here, so callers only get the return code back.
    free(result);
    qelo_event_release(e);
    return rc;
}

void ScanCtrlModule::Publish(uint32_t id, void *payload, qelo_event_destructor_fn destructor)
{
    qelo_event *e = qelo_event_alloc(0);
    e->destination = QELO_EVENT_DISPATCHER;
    e->source = QELO_EVENT_CMD_HANDLER;
    e->event_id = id;
    e->payload = payload;
    e->payload_destructor = destructor;
    // Unlike Receive, the bus chooses the receivers, and no return code goes back to the caller.
    send_qelo_event_sync(e);
    qelo_event_release(e);
}

qelo_global_config *ScanCtrlModule::Global(int sorel_enable, int from_agent)
{
    qelo_global_config *g = qelo_event_new_global_config(0);
    g->sorel_enable = sorel_enable;
    g->conf_from_agent = from_agent;
    // Fixed limits of 40 MB per scanned file and 512 MB of quarantine space; Configure overrides
    // the file limit.
    g->max_file_scan_size_mb = 40;
    g->max_quarantined_space_mb = 512;
    return g;
}

qelo_vm_config *ScanCtrlModule::Vm(const char *id, const std::vector<const char *> &dirs, int from_agent)
{
    // The slot count is dirs.size(), so an empty vector gives a configuration with no am_config
    // slots.
    qelo_vm_config *v = qelo_event_new_vm_config(id, (int)dirs.size());
    for (size_t i = 0; i < dirs.size(); i++) {
        v->am_config[i] = qelo_event_new_am_config();
        // Each slot sets only its own copy of the directory text; every other field keeps the
        // value qelo_event_new_am_config gives it.
        v->am_config[i]->scan_dir_list = strdup(dirs[i]);
    }
    v->conf_from_agent = from_agent;
    return v;
}

size_t ScanCtrlModule::ProbeLines(const std::string &needle) const { return CountLines(probeLog_, needle); }

size_t ScanCtrlModule::ListenerLines(const std::string &needle) const { return CountLines(listenerLog_, needle); }

}  // namespace sctest
