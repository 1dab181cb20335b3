/*
 * Runs the exclusion module in-process for tests. Load brings up the event dispatcher, the
 * exclusion module and the kernel listener through the module loader. PublishGlobal and PublishVm
 * hand configurations to the dispatcher as the command handler would, and Ask sends a wildcard
 * match request as scan control does. SetUp moves into the module work directory, opens every log
 * level, resets the matcher counter and hook and removes both ini files; TearDown unloads and then
 * undoes each of these. ActiveList and AnnouncedCount read the captured log, so they rely on the
 * log mask SetUp sets, while Announced reads the listener's file.
 */
#include "exception_fixture.h"

#include <string.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include "install_root.h"
#include "module_loader.h"
#include "qelo_event_exception.h"
#include "qelo_log.h"
#include "qelo_module_mgr.h"
#include "qelo_prefix.h"
#include "quarn_test.h"

namespace etest {

namespace {

// Bound during static initialisation so qtest::ProcessInstallRoot runs before any test does; the
// reference itself is never read.
[[maybe_unused]] const std::string &g_root = qtest::ProcessInstallRoot();

// A failed allocation becomes std::bad_alloc rather than a null return, so callers use the event
// without checking it.
qelo_event *Make(uint32_t destination, uint32_t source, uint32_t event)
{
    qelo_event *e = qelo_event_alloc(0);
    if (!e)
        throw std::bad_alloc();
    e->destination = destination;
    e->source = source;
    e->event_id = event;
    return e;
}

// The destructor travels with the payload on the event, so callers hand the configuration over and
// do not free it themselves.
void Publish(uint32_t event, void *payload, qelo_event_destructor_fn destructor)
{
    qelo_event *e = Make(QELO_EVENT_DISPATCHER, QELO_EVENT_CMD_HANDLER, event);
    e->payload = payload;
    e->payload_destructor = destructor;
    send_qelo_event_sync(e);
    qelo_event_release(e);
}

// Keeps nullptr as nullptr, so an unset Vm field stays absent in the configuration instead of
// becoming an empty string.
char *Dup(const char *s)
{
    return s ? strdup(s) : nullptr;
}

}  // namespace

// HandleEvent's separate output buffer is freed unread, so only the return code reaches the
// caller.
int Route(qelo_event *e)
{
    void *out = nullptr;
    size_t outSize = 0;
    int rc = ModuleMgr::GetInstance()->HandleEvent(e, &out, &outSize);
    free(out);
    return rc;
}

void ExceptionTest::SetUpTestSuite()
{
    qtest::InstallLibraries(EXCEPTION_TEST_LIB_DIR, qtest::SplitNames(EXCEPTION_TEST_LIBS));
    qtest::EnsureContentKey();
}

void ExceptionTest::SetUp()
{
    // The old directory is saved first so that TearDown can return to it.
    ASSERT_TRUE(getcwd(oldCwd_, sizeof(oldCwd_)) != NULL);
    ASSERT_EQ(chdir(qtest::ModuleWorkDir().c_str()), 0);
    oldMask_ = qelo_log_mask;
    qelo_log_mask = 0xff;  // levels 0 to 7
    kernelLog = dir / "kernel.log";
    quarn_test_reset();
    quarn_test_set_hook(nullptr, nullptr);
    // Every test starts with both ini files absent unless it writes them itself.
    WriteIni(nullptr, nullptr);
}

void ExceptionTest::TearDown()
{
    Unload();
    quarn_test_set_hook(nullptr, nullptr);
    WriteIni(nullptr, nullptr);
    qelo_log_mask = oldMask_;
    ASSERT_EQ(chdir(oldCwd_), 0);
}

void ExceptionTest::WriteIni(const char *procImg, const char *wildcard)
{
    QELOPrefix &prefix = QELOPrefix::GetInstance();
    const std::string paths[2] = {prefix.GetExcludeProcImgIni(), prefix.GetProcExceptWildcardIni()};
    const char *contents[2] = {procImg, wildcard};
    for (int i = 0; i < 2; i++) {
        unlink(paths[i].c_str());
        if (contents[i])
            qtest::WriteFile(paths[i], contents[i]);
    }
}

void ExceptionTest::Load(const std::string &args)
{
    ASSERT_TRUE(qtest::LoadModules({{"libqelo_eventdispatcher.so", "119000", ""},
                                    {"libqelo_exception.so", "24b000", args},
                                    {"libexception_kernel_probe.so", "519000", "log=" + kernelLog}}));
}

void ExceptionTest::Unload()
{
    qtest::UnloadModules();
}

void ExceptionTest::PublishGlobal(const Global &g)
{
    qelo_global_config *c = qelo_event_new_global_config(0);
    ASSERT_NE(nullptr, c);
    // AM goes in feature word 0, and SAP and SENSOR are OR-ed into word 1; e.g. {true, true,
    // false, 0} gives word 0 = AM and word 1 = SAP.
    c->features[0] = g.am ? QELO_FEATURE0_AM : 0;
    c->features[1] = (g.sap ? QELO_FEATURE1_SAP : 0) | (g.sensor ? QELO_FEATURE1_SENSOR : 0);
    c->enable_wildcard_exclusion = g.wildcard;
    Publish(QELO_EVENT_DISPATCHER_GLOBAL_CONFIG, c,
            [](void *p) { qelo_event_free_global_config(static_cast<qelo_global_config *>(p)); });
}

void ExceptionTest::PublishVm(const Vm &v)
{
    qelo_vm_config *vm = qelo_event_new_vm_config("vm-1", 1);
    ASSERT_NE(nullptr, vm);
    qelo_am_config *am = vm->am_config[0] = qelo_event_new_am_config();
    ASSERT_NE(nullptr, am);
    am->exception_proc_wildcard_enabled = v.policyWildcard;
    am->exception_proc_list = Dup(v.procList);
    am->list_allow_blank_item = v.allowBlank;
    // The whole table is filled with the none marker, so the VM names no policy unless policy is
    // true and one entry points at am_config[0].
    memset(vm->realtime_scan_index, QELO_VM_CONFIG_INDEX_NONE, sizeof(vm->realtime_scan_index));
    if (v.policy)
        vm->realtime_scan_index[30] = 0;
    vm->kernel_exclude_process = Dup(v.kernel);
    vm->kernel_exclude_process_all = Dup(v.kernelAll);
    Publish(QELO_EVENT_DISPATCHER_VM_CONFIG, vm,
            [](void *p) { qelo_event_free_vm_config(static_cast<qelo_vm_config *>(p)); });
}

int ExceptionTest::Ask(const char *path, uint32_t kinds)
{
    qelo_exception_wildcard_match_req req = {kinds, path};
    qelo_event *e = Make(QELO_EVENT_EXCEPTION, QELO_EVENT_SCANENGINE, QELO_EVENT_EXCEPTION_WILDCARD_MATCH);
    e->payload = &req;
    e->payload_size = sizeof(req);
    send_qelo_event_sync(e);
    e->payload = nullptr;  // the asker's, on its stack
    int answer = -1;
    // A missing result gives -1, which keeps "no answer" apart from the answer bytes 0 and 1.
    if (e->result != nullptr) {
        EXPECT_EQ(1u, e->result_size);
        answer = *static_cast<uint8_t *>(e->result);
    }
    qelo_event_release(e);
    return answer;
}

std::vector<std::string> ExceptionTest::ActiveList()
{
    // A fresh path on each call (…/1, …/2) can never hit the cache, so the module walks its whole
    // list again and logs every entry.
    std::string path = "/no/pattern/matches/this/" + std::to_string(++unique_);
    logs.Clear();
    Ask(path.c_str());
    std::vector<std::string> list;
    std::regex line(R"(\[Except\] exception_list_array:\((\d+)\)\[(.*)\] \| )");
    for (const std::string &l : logs.Matching("exception_list_array:(")) {
        std::smatch m;
        if (std::regex_search(l, m, line)) {
            // The logged index must equal the number collected so far, so the entries come back in
            // walk order with no gaps.
            EXPECT_EQ(list.size(), std::stoul(m[1])) << l;
            list.push_back(m[2]);
        }
    }
    return list;
}

std::vector<std::string> ExceptionTest::Announced()
{
    std::vector<std::string> out;
    // An absent file, as before any announcement, gives an empty list instead of a read failure.
    std::istringstream text(access(kernelLog.c_str(), F_OK) == 0 ? qtest::ReadFile(kernelLog) : "");
    for (std::string line; std::getline(text, line);)
        out.push_back(line);
    return out;
}

size_t ExceptionTest::AnnouncedCount(const std::string &path)
{
    // Counts the sender's log lines rather than the listener's file, so it can be read right after
    // Ask without waiting for delivery.
    return logs.Matching("[Except] Set process exclusion path to kernel: " + path + " |").size();
}

}  // namespace etest
