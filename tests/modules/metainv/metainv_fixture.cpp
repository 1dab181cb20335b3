/*
 * Test fixture that loads the module manager's set for each test and reaches the loaded modules in
 * three ways. Load starts the event dispatcher and, as asked, the metadata and scan control
 * modules; when scan control is loaded it also publishes a global configuration and a VM
 * configuration through the dispatcher. Queries go through a fresh MetaInvUtil. Publish, Metrics
 * and Direct build their events with Make and release them before returning. SetUp moves the
 * process into the module work folder and narrows the log mask; TearDown unloads everything first
 * and then restores the log mask, the FIPS flag and the working folder.
 */
#include "metainv_fixture.h"

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "install_root.h"
#include "module_loader.h"
#include "pirk.h"
#include "pirk_test.h"
#include "qelo_am_config.h"
#include "qelo_event_dispatch.h"
#include "qelo_log.h"
#include "qelo_module_mgr.h"

namespace mtest {

namespace {

// Initialising this reference at static initialisation calls ProcessInstallRoot once before any
// test body runs; the reference itself is never read.
[[maybe_unused]] const std::string &g_root = qtest::ProcessInstallRoot();

// The VM whose real-time configuration serves the metadata module's file-type queries.
const char kOwner[] = "0000-0000-0000";

// Every event made here names the main module as its source; a failed allocation throws, so
// callers never write through a null event.
qelo_event *Make(uint32_t destination, uint32_t event)
{
    qelo_event *e = qelo_event_alloc(0);
    if (!e)
        throw std::bad_alloc();
    e->destination = destination;
    e->source = QELO_EVENT_MAIN;
    e->event_id = event;
    return e;
}

}  // namespace

// Each byte becomes two upper-case digits, so {0x0A, 0xFF} gives "0AFF"; the three-byte buffer
// holds the two digits and snprintf's NUL.
std::string Hex(const unsigned char *bytes, size_t n)
{
    std::string out;
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(two, sizeof(two), "%02X", bytes[i]);
        out += two;
    }
    return out;
}

// The algorithm is looked up by its OpenSSL name; "SHA256" fills 32 bytes of md, which gives 64
// hex characters.
std::string Digest(const char *name, const std::string &data)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_get_digestbyname(name), NULL);
    return Hex(md, n);
}

void MetaInvTest::SetUpTestSuite()
{
    // The libraries are installed once for the whole suite, not once per test.
    qtest::InstallLibraries(METAINV_TEST_LIB_DIR, qtest::SplitNames(METAINV_TEST_LIBS));
    qtest::EnsureContentKey();
    // Scan control reads its patterns from the working folder.
    qtest::WriteFile(qtest::ModuleWorkDir() + "/zkr$wmn.001", "version 100\n");
}

void MetaInvTest::TearDownTestSuite()
{
    // Removes the pattern file that SetUpTestSuite wrote.
    unlink((qtest::ModuleWorkDir() + "/zkr$wmn.001").c_str());
}

void MetaInvTest::SetUp()
{
    // The current folder is saved so TearDown can return to it, and the work folder is entered so
    // the relative pattern file is found.
    ASSERT_TRUE(getcwd(oldCwd_, sizeof(oldCwd_)) != NULL);
    ASSERT_EQ(chdir(qtest::ModuleWorkDir().c_str()), 0);
    oldMask_ = qelo_log_mask;
    qelo_log_mask = 0xfc;  // levels 2 to 7
    pirk_test_control("reset");
}

void MetaInvTest::TearDown()
{
    // Modules are unloaded before the log mask and the FIPS flag are restored, so shutdown still
    // runs under the test's settings.
    Unload();
    pirk_test_control("reset");
    qelo_fips_mode_on = 0;
    qelo_log_mask = oldMask_;
    ASSERT_EQ(chdir(oldCwd_), 0);
}

void MetaInvTest::Load(const std::string &args, bool scanctrl, bool module)
{
    std::vector<qtest::MappedModule> mods = {{"libqelo_eventdispatcher.so", "119000", ""}};
    if (module)
        mods.push_back({"libqelo_metainv.so", "419000", args});
    if (scanctrl)
        mods.push_back({"libqelo_scanctrl.so", "47d000", ""});
    ASSERT_TRUE(qtest::LoadModules(mods));
    // Without scan control no configuration is published.
    if (!scanctrl)
        return;
    // A generation of engines, and a real-time configuration for the owner in every hour of the week.
    qelo_global_config *g = qelo_event_new_global_config(0);
    g->conf_from_agent = 1;
    g->max_file_scan_size_mb = 40;
    Publish(QELO_EVENT_DISPATCHER_GLOBAL_CONFIG, g, reinterpret_cast<qelo_event_destructor_fn>(qelo_event_free_global_config));
    qelo_vm_config *vm = qelo_event_new_vm_config(kOwner, 1);
    vm->am_config[0] = qelo_event_new_am_config();
    vm->am_config[0]->scan_dir_list = strdup("/");
    vm->conf_from_agent = 1;
    memset(vm->realtime_scan_index, 0, sizeof(vm->realtime_scan_index));
    PublishVmConfig(vm);
}

void MetaInvTest::Unload()
{
    qtest::UnloadModules();
}

std::string MetaInvTest::File(const std::string &name, const std::string &content)
{
    // The file is created inside the test's temporary folder.
    std::string path = dir / name;
    qtest::WriteFile(path, content);
    return path;
}

// If stat fails, st stays zeroed and the query sends size 0 and mtime 0. opt.path points into the
// caller's string and is only used during this call. The owner is the same as kOwner, so file-type
// answers use the VM configuration that Load published.
Queried MetaInvTest::Query(const std::string &path, uint32_t flags, uint32_t invOperation, uint32_t option,
                           qelo_ioplugin *plugin)
{
    struct stat st;
    memset(&st, 0, sizeof(st));
    stat(path.c_str(), &st);
    MetaUtilQueryOption_t opt;
    memset(&opt, 0, sizeof(opt));
    opt.queryFlags = flags;
    opt.invOperation = invOperation;
    opt.option = option;
    opt.ownerId = "0000-0000-0000";
    opt.path = path.c_str();
    opt.size = (uint64_t)st.st_size;
    opt.mtime = (uint64_t)st.st_mtime;
    Queried q;
    q.util.reset(new MetaInvUtil);
    q.util->SetQueryOption(opt);
    MetaUtilUserData_t ud = {plugin, NULL};
    q.util->SetPrivateUserData(ud);
    q.rc = q.util->QueryMeta();
    return q;
}

void MetaInvTest::Publish(uint32_t event, void *payload, qelo_event_destructor_fn destructor)
{
    // Sends the event and waits for it, then drops this function's reference; the payload's
    // lifetime follows the destructor attached to the event.
    qelo_event *e = Make(QELO_EVENT_DISPATCHER, event);
    e->payload = payload;
    e->payload_destructor = destructor;
    send_qelo_event_sync(e);
    qelo_event_release(e);
}

void MetaInvTest::PublishVmConfig(qelo_vm_config *vm)
{
    // The lambda adapts the typed free function to the generic destructor signature.
    Publish(QELO_EVENT_DISPATCHER_VM_CONFIG, vm,
            [](void *p) { qelo_event_free_vm_config(static_cast<qelo_vm_config *>(p)); });
}

std::vector<unsigned char> MetaInvTest::Metrics(unsigned char preset)
{
    // Bytes 576 to 767 (192 bytes) are preset, so a test can tell which of them the dispatcher's
    // handlers overwrite.
    EventDispatchResult *block = EventDispatchResultCreate(QELO_DISPATCH_RESULT_TYPE_METRICS);
    if (!block)
        throw std::bad_alloc();
    unsigned char *data = static_cast<unsigned char *>(block->data);
    memset(data + 576, preset, 768 - 576);
    qelo_event *e = Make(QELO_EVENT_DISPATCHER, QELO_EVENT_DISPATCHER_GET_METRICS);
    e->result = block;
    e->result_size = sizeof(EventDispatchResult);
    e->result_destructor = EventDispatchResultFree;
    send_qelo_event_sync(e);
    // The block is copied before release because the event carries EventDispatchResultFree as its
    // result destructor.
    std::vector<unsigned char> out(data, data + QELO_METRICS_BLOCK_SIZE);
    qelo_event_release(e);
    return out;
}

int MetaInvTest::Direct(uint32_t destination, uint32_t event, void *payload, size_t payloadSize, void *result,
                        size_t resultSize)
{
    // Skips the dispatcher and hands the event to the module manager, so only the destination
    // module's receive_event sees it; any output buffer it returns is freed here.
    qelo_event *e = Make(destination, event);
    e->payload = payload;
    e->payload_size = payloadSize;
    e->sync = 1;
    e->result = result;
    e->result_size = resultSize;
    void *out = nullptr;
    size_t outSize = 0;
    int rc = ModuleMgr::GetInstance()->HandleEvent(e, &out, &outSize);
    free(out);
    e->payload = nullptr;  // both the caller's
    e->result = nullptr;
    qelo_event_release(e);
    return rc;
}

void *ModuleSymbol(const char *name)
{
    // RTLD_NOLOAD only returns a handle if the module is already loaded, so this never loads it.
    // dlclose drops only this extra reference.
    void *h = dlopen("libqelo_metainv.so", RTLD_NOW | RTLD_NOLOAD);
    if (!h)
        return nullptr;
    void *sym = dlsym(h, name);
    dlclose(h);
    return sym;
}

}  // namespace mtest
