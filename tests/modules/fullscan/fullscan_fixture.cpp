#include "fullscan_fixture.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "install_root.h"
#include "module_loader.h"
#include "qelo_event_dispatch.h"
#include "qelo_log.h"
#include "qelo_scan_status.h"

namespace ftest {

namespace {

// Calls ProcessInstallRoot during static initialisation, before any test runs; the reference
// itself is not read here.
[[maybe_unused]] const std::string &g_root = qtest::ProcessInstallRoot();

// Splits a file into lines without their '\n'. A missing file gives no lines, and a last line
// without a newline is still kept: "a\n\nb" gives "a", "" and "b", while "a\n" gives only "a",
// because start then equals the size.
std::vector<std::string> Lines(const std::string &path)
{
    std::vector<std::string> out;
    std::string text = access(path.c_str(), F_OK) == 0 ? qtest::ReadFile(path) : "";
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos)
            nl = text.size();
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

// Writes beside and renames, so a polling stand-in never reads half a file.
void Publish(const std::string &path, const std::string &content)
{
    std::string tmp = path + ".new";
    qtest::WriteFile(tmp, content);
    while (access(path.c_str(), F_OK) == 0)
        usleep(5000);  // the stand-in has not taken the previous request yet
    // The temporary file sits in the same folder, so the rename replaces path in one step and a
    // reader sees either no file or the whole content.
    rename(tmp.c_str(), path.c_str());
}

// The events' payloads of the requests.
struct Activation {
    char uuid[48];
    int32_t state;
};
struct RestoreRecord {
    char uuid[48];
    // Restore sets only the id, profile, scan type and state; the elapsed times and counters stay
    // zero from calloc.
    int32_t profile_type, scan_type, state, queue_elapsed, pause_elapsed, run_elapsed, scanned, detected, failed;
};

}  // namespace

void FullScanTest::SetUp()
{
    // The test libraries and the content key are installed once per process, and later tests reuse
    // them.
    static bool installed = false;
    if (!installed) {
        qtest::InstallLibraries(FULLSCAN_TEST_LIB_DIR, qtest::SplitNames(FULLSCAN_TEST_LIBS));
        qtest::EnsureContentKey();
        installed = true;
    }
    ASSERT_TRUE(getcwd(oldCwd_, sizeof(oldCwd_)) != NULL);
    ASSERT_EQ(chdir(qtest::ModuleWorkDir().c_str()), 0);
    // The global mask is saved here and put back by TearDown, so one test's log level does not
    // carry into the next.
    oldMask_ = qelo_log_mask;
    qelo_log_mask = 0xfc;  // levels 2 to 7
}

void FullScanTest::TearDown()
{
    // Modules are unloaded first, while the log capture and the temporary folder still exist, and
    // only then are the mask and the directory restored.
    Unload();
    qelo_log_mask = oldMask_;
    ASSERT_EQ(chdir(oldCwd_), 0);
}

void FullScanTest::Load(const std::string &args, Neighbours n)
{
    std::vector<qtest::MappedModule> mods = {{"libqelo_eventdispatcher.so", "119000", ""},
                                             {"libqelo_fullscan.so", "232000", args},
                                             {"libfake_cmdhandler.so", "132000", "events=" + dir / "cmd.log"}};
    if (n.scanctrl)
        mods.push_back({"libstandin_scanctrl.so", "47d000",
                        "log=" + dir / "ctrl.log" + ",config=" + dir / "config"});
    if (n.ods)
        mods.push_back({"libstandin_ods.so", "319000",
                        "log=" + dir / "ods.log" + ",ctl=" + dir / "ods.ctl" + ",finish=" + dir / "finish"});
    ASSERT_TRUE(qtest::LoadModules(mods));
}

void FullScanTest::Unload()
{
    qtest::UnloadModules();
}

void FullScanTest::Configure(const std::string &vm, int id, const std::string &dirs)
{
    // Appends, so every VM configured within one test stays in the file. Configure("vm-c", 3,
    // "/data:/home") adds the line "vm-c 3 /data:/home".
    std::string old = access((dir / "config").c_str(), F_OK) == 0 ? qtest::ReadFile(dir / "config") : "";
    qtest::WriteFile(dir / "config", old + vm + " " + std::to_string(id) + " " + dirs + "\n");
}

void FullScanTest::OdsAnswers(const std::string &lines)
{
    // Replaces the whole answers file; an empty string leaves a file with no answers.
    qtest::WriteFile(dir / "ods.ctl", lines);
}

void FullScanTest::Finish(const std::string &vm, int scanType, int reason, int rc, int scanned, int detected,
                          int failed)
{
    // Finish("vm-c", 2, 0, 0, 7, 1, 0) publishes "vm-c 2 0 0 7 1 0"; snprintf cuts a line longer
    // than 255 chars.
    char line[256];
    snprintf(line, sizeof(line), "%s %d %d %d %d %d %d\n", vm.c_str(), scanType, reason, rc, scanned, detected,
             failed);
    Publish(dir / "finish", line);
}

// Takes ownership of payload. If the event cannot be allocated the payload is freed here;
// otherwise the event's free destructor releases it.
int FullScanTest::Send(uint32_t event, void *payload, size_t size, uint32_t destination)
{
    qelo_event *e = qelo_event_alloc(0);
    if (!e) {
        free(payload);
        return -12345;
    }
    e->destination = destination;
    e->source = QELO_EVENT_MAIN;
    e->event_id = event;
    e->payload = payload;
    e->payload_size = size;
    e->payload_destructor = free;
    send_qelo_event_sync(e);
    // Only a result of exactly one int32 counts as an answer. Any other size, or no result at all,
    // gives -12345, the same value an allocation failure returns.
    int rc = e->result && e->result_size == sizeof(int32_t) ? *static_cast<int32_t *>(e->result) : -12345;
    qelo_event_release(e);
    return rc;
}

int FullScanTest::Start(const std::string &vm, int profile, int scanType)
{
    auto *r = static_cast<qelo_manualscan_start_request *>(calloc(1, sizeof(qelo_manualscan_start_request)));
    // Copying at most 47 bytes into the zeroed 48-byte field keeps the id NUL-terminated and cuts
    // a longer id short.
    strncpy(r->uuid, vm.c_str(), sizeof(r->uuid) - 1);
    r->profile_type = profile;
    r->scan_type = scanType;
    return Send(QELO_EVENT_MANUALSCAN_START_SCAN, r, sizeof(*r));
}

int FullScanTest::Stop(const std::string &vm, int scanType)
{
    auto *r = static_cast<qelo_manualscan_stop_request *>(calloc(1, sizeof(qelo_manualscan_stop_request)));
    strncpy(r->uuid, vm.c_str(), sizeof(r->uuid) - 1);
    r->scan_type = scanType;
    return Send(QELO_EVENT_MANUALSCAN_STOP_SCAN, r, sizeof(*r));
}

int FullScanTest::SetWorker(int n)
{
    auto *p = static_cast<int32_t *>(malloc(sizeof(int32_t)));
    *p = n;
    return Send(QELO_EVENT_MANUALSCAN_SET_WORKER, p, sizeof(*p));
}

int FullScanTest::StopVm(const std::string &vm)
{
    // The payload is the id with its terminating NUL, hence size() + 1.
    return Send(QELO_EVENT_COMMON_STOP_VM, strdup(vm.c_str()), vm.size() + 1);
}

int FullScanTest::Activation(const std::string &vm, int state)
{
    auto *a = static_cast<struct Activation *>(calloc(1, sizeof(struct Activation)));
    strncpy(a->uuid, vm.c_str(), sizeof(a->uuid) - 1);
    a->state = state;
    return Send(QELO_EVENT_COMMON_AGENT_ACTIVATION, a, sizeof(*a));
}

int FullScanTest::Restore(const std::string &vm, int profile, int scanType, int state)
{
    auto *r = static_cast<RestoreRecord *>(calloc(1, sizeof(RestoreRecord)));
    strncpy(r->uuid, vm.c_str(), sizeof(r->uuid) - 1);
    r->profile_type = profile;
    r->scan_type = scanType;
    r->state = state;
    return Send(QELO_EVENT_MANUALSCAN_RESTORE_SCAN, r, sizeof(*r));
}

int FullScanTest::Save(const std::string &vm)
{
    // Unlike the other requests, this one is addressed to the dispatcher rather than to the full
    // scan module.
    return Send(QELO_EVENT_DISPATCHER_VMOTION_SAVE, strdup(vm.c_str()), vm.size() + 1, QELO_EVENT_DISPATCHER);
}

std::vector<uint32_t> FullScanTest::Query(const std::string &vm, int type)
{
    qelo_event *e = qelo_event_alloc(0);
    if (!e)
        return {};
    e->destination = QELO_EVENT_DISPATCHER;
    e->source = QELO_EVENT_MAIN;
    e->event_id = QELO_EVENT_DISPATCHER_QUERY_VM;
    e->payload = strdup(vm.c_str());
    e->payload_size = vm.size() + 1;
    e->payload_destructor = free;
    // A preset block lets the test see which words the module overwrites. With type 0 the event
    // goes out bare, and whatever result it carries afterwards is read.
    if (type != 0) {
        EventDispatchResult *block = EventDispatchResultCreate(type);
        uint32_t *words = static_cast<uint32_t *>(block->data);
        const uint32_t preset[] = {3, 4, 3, 4, 5, 0, 0, 0, 0};
        // block->size is in bytes. The 36-byte preset is cut to the block's size, so a smaller
        // block receives only its leading words.
        memcpy(words, preset, std::min<size_t>(sizeof(preset), block->size));
        e->result = block;
        e->result_size = sizeof(EventDispatchResult);
        e->result_destructor = EventDispatchResultFree;
    }
    send_qelo_event_sync(e);
    std::vector<uint32_t> out;
    const EventDispatchResult *block = static_cast<const EventDispatchResult *>(e->result);
    if (block && e->result_size == sizeof(EventDispatchResult) && block->data) {
        const uint32_t *words = static_cast<const uint32_t *>(block->data);
        // At most nine words are copied, and fewer for a smaller block: a 12-byte block gives
        // three, so the returned vector holds four values with the type in front.
        out.assign(words, words + std::min<size_t>(9, block->size / 4));
        out.insert(out.begin(), block->type);  // element 0: the block's type
    }
    qelo_event_release(e);
    return out;
}

std::vector<std::string> FullScanTest::CmdLines() const
{
    // "event 0x00132004 source ... status vm p=..." reads as "0x132004 vm p=...".
    std::vector<std::string> out;
    for (const std::string &l : Lines(dir / "cmd.log")) {
        size_t status = l.find(" status ");
        // substr(10, 6) takes the six hex digits after "event 0x00", and status + 8 skips " status
        // ". So "event 0x00132004 source ... status vm-q p=2" becomes "0x132004 vm-q p=2".
        if (l.rfind("event 0x00", 0) == 0 && status != std::string::npos)
            out.push_back("0x" + l.substr(10, 6) + " " + l.substr(status + 8));
        else if (l.rfind("event 0x00132006", 0) == 0 && l.find(" target ") != std::string::npos)
            out.push_back("0x132006 " + l.substr(l.find(" target ") + 8));
        else
            out.push_back(l);
    }
    return out;
}

std::vector<std::string> FullScanTest::OdsLines() const
{
    return Lines(dir / "ods.log");
}

std::vector<std::string> FullScanTest::CtrlLines() const
{
    return Lines(dir / "ctrl.log");
}

int FullScanTest::Count(const std::vector<std::string> &lines, const std::string &needle)
{
    int n = 0;
    // Each line counts once however often needle occurs in it, unlike the daemon test's Count,
    // which counts every occurrence.
    for (const std::string &l : lines)
        n += l.find(needle) != std::string::npos;
    return n;
}

bool FullScanTest::WaitCmd(const std::string &needle, int count, std::chrono::milliseconds d)
{
    // Each poll rereads and reparses the whole log; count is a minimum, so extra matches still
    // pass.
    return qtest::WaitFor([&] { return Count(CmdLines(), needle) >= count; }, d);
}

bool FullScanTest::WaitOds(const std::string &needle, int count, std::chrono::milliseconds d)
{
    return qtest::WaitFor([&] { return Count(OdsLines(), needle) >= count; }, d);
}

std::string FullScanTest::StateFile(const std::string &vm) const
{
    // Built from ModuleWorkDir, so the path is right whatever the test's own working directory is.
    return qtest::ModuleWorkDir() + "../guests/" + vm + "/am/zq_am.vmotion";
}

void FullScanTest::VmFolder(const std::string &vm)
{
    qtest::MakeDirs(qtest::ModuleWorkDir() + "../guests/" + vm + "/am");
    // Removes any state file left by an earlier test, so line counts of the file start at zero.
    unlink(StateFile(vm).c_str());
}

}  // namespace ftest
