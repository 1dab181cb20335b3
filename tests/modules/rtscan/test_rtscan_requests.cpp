// Requests and verdicts: what the per-file step sends to the dispatcher for a file, how the stand-in's
// answer comes back into the verdict and the task's counters, the real-time kind, the dumps and file ids.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "qelo_event_dispatch.h"
#include "qelo_log.h"
#include "qelo_solaris.h"
#include "rtscan_fixture.h"

namespace rtest {
namespace {

int32_t Counter(int32_t *v)
{
    return __atomic_load_n(v, __ATOMIC_SEQ_CST);
}

TEST_F(RtscanTest, AFileOfAManualScanBecomesOneSynchronousFileMsRequestReadThroughItsOwnPlugin)
{
    Load();
    zqa_rtscan_task *task = NewTask("vm-1", 2);
    std::vector<std::string> paths = {MakeFile("a", 3000), MakeFile("b", 10), MakeFile("c", 0)};
    for (const std::string &p : paths)
        EXPECT_EQ(Queue(task, p), 0);
    // The checks below rely on all three files having been dispatched by the time FinishTask
    // returns, since the test asserts exactly three events right after it.
    FinishTask(task);

    std::vector<Seen> seen = SeenEvents();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(logs.Matching("[EVTDISPATCHER] Event type 0x00119005, from=0x00232000, to=0x00119000").size(), 3u);
    const Seen &a = seen[0];
    EXPECT_EQ(a.event, QELO_EVENT_DISPATCHER_FILE_MS);
    EXPECT_EQ(a.sync, 1u);
    EXPECT_EQ(a.path, paths[0]);
    EXPECT_EQ(a.vm, "vm-1");
    // profile_type echoes the second argument of NewTask (2). The request and event-type words
    // fixed below are the same for every file of this kind of scan.
    EXPECT_EQ(a.req.profile_type, 2);
    EXPECT_EQ(a.req.scan_type, 1);
    EXPECT_EQ(a.req.file_event_type, 1);
    EXPECT_EQ(a.req.request_word, 1);
    EXPECT_EQ(a.req.fs_kind, 0);
    EXPECT_EQ(a.req.dos_volume_known, 0);
    EXPECT_EQ(a.req.request_byte, 1);
    EXPECT_EQ(a.req.dos_path_offset, 0);
    EXPECT_EQ(a.req.size, 3000u);
    // 0100640 is a regular file with permissions 0640. Together with the mtime of 10^18 ns, this
    // is what the fixture's MakeFile gives every file.
    EXPECT_EQ(a.req.mode, 0100640u);
    EXPECT_EQ(a.req.owner_uid, getuid());
    EXPECT_EQ(a.req.mtime_ns, 1000000000000000000ull);
    EXPECT_EQ(a.req.option, 0u);
    EXPECT_NE(a.req.timestamp_ns, 0u);
    // Scan ids are consecutive across the three requests, so they come from one counter that steps
    // by one for each file sent.
    EXPECT_EQ(seen[1].req.scan_id, a.req.scan_id + 1);
    EXPECT_EQ(seen[2].req.scan_id, a.req.scan_id + 2);

    // Each request gets its own 72-byte plugin table in which only cf_Read is set, to the
    // template's function. priv points at that file's record, so two requests never share one. The
    // template's priv stays null, which shows the table is copied rather than filled in place.
    ASSERT_TRUE(a.has_plugin);
    EXPECT_EQ(a.plugin.size, 72u);
    EXPECT_EQ(a.plugin.cf_GetAttr, nullptr);
    EXPECT_EQ(a.plugin.cf_Free, nullptr);
    EXPECT_EQ(a.plugin.cf_Ioctl, nullptr);
    EXPECT_EQ(a.plugin.cf_GetSizeEx, nullptr);
    EXPECT_EQ(a.plugin.cf_Read, zqa_rtscan_local_ioplugin.cf_Read);
    EXPECT_NE(a.plugin.priv, seen[1].plugin.priv) << "each request carries its own file's record";
    EXPECT_EQ(zqa_rtscan_local_ioplugin.priv, nullptr) << "the template stays untouched";
    EXPECT_EQ(a.size_rc, 0);
    EXPECT_EQ(a.size, 3000);
    EXPECT_EQ(a.content, qtest::ReadFile(paths[0]));
    EXPECT_EQ(seen[1].content, qtest::ReadFile(paths[1]));
}

// Scan types 3 to 5 send FILE_MS, and 6 and 7 each have their own event. For scan type 1 the
// real-time kind decides: 2 sends close-post, 13 sends chmod-post, and 3 sends nothing and logs it
// as unsupported.
TEST_F(RtscanTest, TheProfileChoosesTheEventAndTheRealTimeKindItsHookEvent)
{
    Load();
    std::string file = MakeFile("f", 5);
    struct Case {
        int32_t scan_type, kind;
        // Zero marks the case where nothing may be sent and the unsupported-type line must be
        // logged instead.
        uint32_t event;  // 0: nothing is sent
    } cases[] = {
        {3, 1, QELO_EVENT_DISPATCHER_FILE_MS},          {4, 1, QELO_EVENT_DISPATCHER_FILE_MS},
        {5, 1, QELO_EVENT_DISPATCHER_FILE_MS},          {6, 1, QELO_EVENT_DISPATCHER_FILE_SCAN_KIND6},
        {7, 1, QELO_EVENT_DISPATCHER_FILE_SCAN_KIND7},  {1, 2, QELO_EVENT_DISPATCHER_FILE_CLOSE_POST},
        {1, 13, QELO_EVENT_DISPATCHER_FILE_CHMOD_POST}, {1, 3, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "scan type " << c.scan_type << " kind " << c.kind);
        // Events are counted before the call so that each case checks for exactly one new event,
        // or none.
        size_t before = SeenEvents().size();
        logs.Clear();
        zqa_scan_priv *priv = OpenPriv(file, c.scan_type);
        int32_t verdict = 0;
        // With no task as the first argument, the request carries the VM id "0000-0000-0000", as
        // checked below.
        zqa_rtscan_scan_file(nullptr, c.scan_type, c.kind, priv, 0, file.c_str(), &verdict, 0, nullptr);
        zqa_rtscan_cleanup_ods_scan_priv(priv);
        std::vector<Seen> seen = SeenEvents();
        if (c.event == 0) {
            EXPECT_EQ(seen.size(), before);
            EXPECT_TRUE(logs.Contains("Unsupported file event type: 0x00000003"));
            continue;
        }
        ASSERT_EQ(seen.size(), before + 1);
        EXPECT_EQ(seen.back().event, c.event);
        EXPECT_EQ(seen.back().vm, "0000-0000-0000");
        char line[96];
        // %.08x pads the event to eight hex digits, which matches the dispatcher's log line for
        // each event constant.
        snprintf(line, sizeof(line), "Event type 0x%.08x, from=0x00232000, to=0x00119000", c.event);
        EXPECT_TRUE(logs.Contains(line));
    }
}

// The answer's second field comes back as the verdict and its third as the return code of
// zqa_rtscan_scan_file. The task counts code 2 in nr_rc2, code 3 in nr_rc3, and codes 0, 4 and 8
// in nr_rc_other. Codes 1, 9, 14 and -5 are counted nowhere; only nr_file grows for them.
TEST_F(RtscanTest, TheAnswerGivesTheVerdictAndIsCountedByItsScanCode)
{
    Load();
    struct Case {
        Answer answer;
        int32_t verdict;
        int rc2, rc3, other;
    } cases[] = {
        {{true, 3, 2, 100}, 3, 1, 0, 0}, {{true, 2, 3, 100}, 2, 0, 1, 0}, {{true, 1, 0, 100}, 1, 0, 0, 1},
        {{true, 1, 4, 100}, 1, 0, 0, 1}, {{true, 1, 8, 100}, 1, 0, 0, 1}, {{true, 1, 1, 100}, 1, 0, 0, 0},
        {{true, 1, 9, 100}, 1, 0, 0, 0}, {{true, 1, 14, 100}, 1, 0, 0, 0}, {{true, 1, -5, 100}, 1, 0, 0, 0},
    };
    std::string file = MakeFile("v", 20);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "scan_rc " << c.answer.scan_rc << " action " << c.answer.action);
        SetAnswer(c.answer);
        logs.Clear();
        zqa_scan_priv *priv = OpenPriv(file, 2);
        int32_t verdict = 0;
        EXPECT_EQ(zqa_rtscan_scan_file(nullptr, 2, 1, priv, 0, file.c_str(), &verdict, 0, nullptr), c.answer.scan_rc);
        zqa_rtscan_cleanup_ods_scan_priv(priv);
        EXPECT_EQ(verdict, c.verdict);

        // The same file also goes through a fresh task, so the counters start from zero and
        // nr_file ends at exactly 1 for each case.
        zqa_rtscan_task *task = NewTask("vm-count", 2);
        Queue(task, file);
        ASSERT_TRUE(WaitIdle(task));
        EXPECT_EQ(Counter(&task->nr_file), 1);
        EXPECT_EQ(Counter(&task->nr_rc2), c.rc2);
        EXPECT_EQ(Counter(&task->nr_rc3), c.rc3);
        EXPECT_EQ(Counter(&task->nr_rc_other), c.other);
        // Only the negative code, -5 here, produces the failure line; codes such as 9 or 14 are
        // not logged.
        EXPECT_EQ(logs.Contains("zqa_rtscan_scan_file(" + file + ") failed: -5"), c.answer.scan_rc == -5);
        FinishTask(task);
    }
}

// Load(false) loads with no listener. The call then returns 0 and sets the verdict to 1, the same
// as an allowed file.
TEST_F(RtscanTest, WithoutAListenerTheCodeIsZeroAndTheFileAllowed)
{
    Load(false);
    std::string file = MakeFile("n", 20);
    zqa_scan_priv *priv = OpenPriv(file, 2);
    int32_t verdict = 0;
    EXPECT_EQ(zqa_rtscan_scan_file(nullptr, 2, 1, priv, 0, file.c_str(), &verdict, 0, nullptr), 0);
    EXPECT_EQ(verdict, 1);
    zqa_rtscan_cleanup_ods_scan_priv(priv);
}

// For real-time kind 1, the handler turns the verdict into its return: 3 gives -1 and logs "block
// it", 2 gives 0, and 1 gives 1.
TEST_F(RtscanTest, RealTimeFilesAreJudgedInlineAndMayLeaveAnAsynchronousCopy)
{
    Load();
    std::string file = MakeFile("rt", 20);
    zqa_scan_priv priv;
    ASSERT_EQ(zqa_rtscan_init_scan_priv(&priv, file.c_str(), "rt", -1, open(file.c_str(), O_RDONLY), 1, 1, 0, nullptr),
              0);

    SetAnswer({true, 3, 2, 100});
    EXPECT_EQ(zqa_rtscan_file_event_handler(1, 1, file.c_str(), nullptr, &priv, 0, nullptr), -1);
    EXPECT_TRUE(logs.Contains("[RTSCAN]rtscan_scan_file(" + file + ") block it"));
    SetAnswer({true, 2, 0, 100});
    EXPECT_EQ(zqa_rtscan_file_event_handler(1, 1, file.c_str(), nullptr, &priv, 0, nullptr), 0);
    SetAnswer({true, 1, 0, 100});
    EXPECT_EQ(zqa_rtscan_file_event_handler(1, 1, file.c_str(), nullptr, &priv, 0, nullptr), 1);

    size_t before = SeenEvents().size();
    // When kind 1 is registered as ASYNC, a blocked file also leaves a FILE_OPEN_PRE copy. The
    // copy has option ASYNC and the async class flag but no plugin, and it keeps the synchronous
    // request's scan_id. It arrives after the handler has returned, hence the wait.
    rtscan_hook_reg_events[1] = ZQA_RTSCAN_REG_ASYNC;
    SetAnswer({true, 3, 2, 100});
    EXPECT_EQ(zqa_rtscan_file_event_handler(1, 1, file.c_str(), nullptr, &priv, 0, nullptr), -1);
    ASSERT_TRUE(qtest::WaitFor([&] { return SeenEvents().size() == before + 2; }));
    std::vector<Seen> seen = SeenEvents();
    const Seen &sync = seen[before];
    const Seen &async = seen[before + 1];
    EXPECT_EQ(sync.sync, 1u);
    EXPECT_TRUE(sync.has_plugin);
    EXPECT_EQ(async.event, QELO_EVENT_DISPATCHER_FILE_OPEN_PRE);
    EXPECT_EQ(async.req.option, ZQA_RTSCAN_OPTION_ASYNC);
    EXPECT_EQ(async.class_flags & QELO_EVENT_FLAG_ASYNC, QELO_EVENT_FLAG_ASYNC);
    EXPECT_FALSE(async.has_plugin);
    EXPECT_EQ(async.req.scan_id, sync.req.scan_id) << "the request itself moves to the asynchronous event";

    // A blocked open also reports an open-post copy when that kind asks for one.
    rtscan_hook_reg_events[4] = ZQA_RTSCAN_REG_ASYNC;
    before = SeenEvents().size();
    EXPECT_EQ(zqa_rtscan_file_event_handler(1, 1, file.c_str(), nullptr, &priv, 0, nullptr), -1);
    ASSERT_TRUE(qtest::WaitFor([&] { return SeenEvents().size() == before + 3; }));
    seen = SeenEvents();
    std::vector<uint32_t> asyncIds;
    for (size_t i = before + 1; i < seen.size(); i++)
        asyncIds.push_back(seen[i].event);
    // The open-pre and open-post copies may arrive in either order, so their events are sorted
    // before comparing.
    std::sort(asyncIds.begin(), asyncIds.end());
    EXPECT_EQ(asyncIds, (std::vector<uint32_t>{QELO_EVENT_DISPATCHER_FILE_OPEN_PRE, QELO_EVENT_DISPATCHER_FILE_OPEN_POST}));
    zqa_rtscan_cleanup_scan_priv(&priv);
}

// For a ".sh" file, an allow (action 1) returns 1 while the switch is off and 0 once
// zqa_rtscan_script_ext_enabled is 1.
TEST_F(RtscanTest, ScriptExtensionsTurnAnAllowIntoAnAllowOnceOnlyWhenSwitchedOn)
{
    Load();
    std::string file = MakeFile("run.sh", 20);
    zqa_scan_priv priv;
    ASSERT_EQ(zqa_rtscan_init_scan_priv(&priv, file.c_str(), "run.sh", -1, open(file.c_str(), O_RDONLY), 1, 1, 0,
                                        nullptr),
              0);
    SetAnswer({true, 1, 0, 100});
    EXPECT_EQ(zqa_rtscan_file_event_handler(1, 1, file.c_str(), nullptr, &priv, 0, nullptr), 1);
    zqa_rtscan_script_ext_enabled = 1;
    EXPECT_EQ(zqa_rtscan_file_event_handler(1, 1, file.c_str(), nullptr, &priv, 0, nullptr), 0);
    // The switch is global, so it is put back to 0 before the next test runs.
    zqa_rtscan_script_ext_enabled = 0;
    zqa_rtscan_cleanup_scan_priv(&priv);

    // The match is case-sensitive (".SH" fails) and looks only at the last name: a dot in a
    // directory name does not count. An empty extension fails, and a path without a slash is still
    // matched.
    struct {
        const char *path;
        bool match;
    } cases[] = {{"/tmp/x.tar.sh", true}, {"/tmp/run.SH", false}, {"/tmp/.profile.d/run", false},
                 {"/a/b.vbscript", true}, {"/a/b.", false},         {"noslash.py", true}};
    for (const auto &c : cases)
        EXPECT_EQ(zqa_rtscan_script_ext_matched(c.path), c.match) << c.path;
}

// With the task set to ZQA_TASK_STOP before queuing, each of the two files is counted in nr_file
// and logged as bypassed, but none is sent.
TEST_F(RtscanTest, FilesQueuedForAStoppedTaskAreFreedUnsent)
{
    Load();
    zqa_rtscan_task *task = NewTask("vm-stop", 2);
    // The state is stored atomically because worker threads read it while they take files.
    __atomic_store_n(&task->state, (int32_t)ZQA_TASK_STOP, __ATOMIC_SEQ_CST);
    Queue(task, MakeFile("s1", 10));
    Queue(task, MakeFile("s2", 10));
    ASSERT_TRUE(WaitIdle(task));
    EXPECT_TRUE(SeenEvents().empty());
    EXPECT_EQ(logs.Matching("[RTSCAN][vm-stop]Found task status is ZQA_TASK_STOP, bypass this scan task.").size(), 2u);
    EXPECT_EQ(Counter(&task->nr_file), 2);
    FinishTask(task);
}

TEST_F(RtscanTest, TheLastQueuedFileOfADirectoryClosesItsStreamAndTheLastWorkerFreesTheTask)
{
    Load();
    std::string sub = dir / "d";
    qtest::MakeDirs(sub);
    for (const char *n : {"x", "y", "z"})
        qtest::WriteFile(sub + "/" + n, "data");
    DIR *stream = opendir(sub.c_str());
    ASSERT_TRUE(stream != nullptr);
    // Each record below is a by-value copy of holder, so all three files and the walker share one
    // counter and one stream, starting at the walker's single reference.
    zqa_rtscan_dir holder = {static_cast<int32_t *>(malloc(sizeof(int32_t))), stream};
    *holder.refcnt = 1;  // the walker's
    zqa_rtscan_task *task = NewTask("vm-dir", 2);
    // With the gate closed the three files stay queued, which lets the walker's release run while
    // they still hold references.
    gateOpen = false;
    for (const char *n : {"x", "y", "z"}) {
        zqa_rtscan_dir *record = static_cast<zqa_rtscan_dir *>(malloc(sizeof(zqa_rtscan_dir)));
        *record = holder;
        std::string path = sub + "/" + n;
        // Each file is opened relative to the stream's descriptor, and that descriptor is also
        // passed in as the priv's dir_fd.
        int fd = openat(dirfd(stream), n, O_RDONLY);
        zqa_scan_priv *priv = static_cast<zqa_scan_priv *>(calloc(1, sizeof(zqa_scan_priv)));
        ASSERT_EQ(zqa_rtscan_init_scan_priv(priv, path.c_str(), n, dirfd(stream), fd, 2, 1, 0, record), 0);
        zqa_rtscan_file_event_handler(2, 1, path.c_str(), task, priv, 0, nullptr);
    }
    // The walker leaves the directory; the stream stays open for the files still queued.
    EXPECT_GE(zqa_rtscan_dir_release(&holder, task->uuid), 0);
    EXPECT_FALSE(logs.Contains("[STACK]dir_fd refcnt is ZERO now"));
    // The start command's reference goes first: the last worker then frees the task.
    EXPECT_GT(__atomic_sub_fetch(&task->refcnt, 1, __ATOMIC_SEQ_CST), 0);
    gateOpen = true;
    // Once the gate opens, the workers drain the queue. The last of them frees the task, so
    // ctx.tasks becomes null, and the count reaching zero is logged.
    ASSERT_TRUE(qtest::WaitFor([&] { return ctx.tasks == nullptr; }));
    ASSERT_TRUE(qtest::WaitFor([&] { return logs.Contains("[STACK]dir_fd refcnt is ZERO now"); }));
    EXPECT_EQ(SeenEvents().size(), 3u);
    for (const Seen &s : SeenEvents())
        EXPECT_EQ(s.content, "data");
}

TEST_F(RtscanTest, AFileOnANetworkFileSystemCarriesTheRemoteMark)
{
    Load();
    // The lambda captures nothing so that it converts to a plain function pointer. It can still
    // read this static string.
    static std::string type;
    // The previous lookup function is kept and put back at the end of the test.
    qelo_fs_type_fn old = qelo_fs_type_set_override([](int, const char *, char *name, size_t size) {
        snprintf(name, size, "%s", type.c_str());
        return 0;
    });
    std::string file = MakeFile("remote", 10);
    struct {
        const char *type;
        uint8_t mark;
        const char *line;
    } cases[] = {{"nfs", 2, "NFS: "}, {"smb", 2, "SMB: "},  {"smbfs", 2, "SMBFS: "}, {"cifs", 2, "CIFS: "},
                 {"nfs4", 0, nullptr}, {"usbdevfs", 0, "USB: "}, {"ext4", 0, nullptr}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        type = c.type;
        logs.Clear();
        zqa_scan_priv *priv = OpenPriv(file, 2);
        EXPECT_EQ(priv->remote, c.mark);
        if (c.line) {
            EXPECT_TRUE(logs.Contains(std::string(c.line) + file));
        }
        int32_t verdict = 0;
        zqa_rtscan_scan_file(nullptr, 2, 1, priv, 0, file.c_str(), &verdict, 0, nullptr);
        // The request's fs_kind carries the same mark as the priv.
        EXPECT_EQ(SeenEvents().back().req.fs_kind, c.mark);
        zqa_rtscan_cleanup_ods_scan_priv(priv);
    }
    // The walk asks once per directory for the files on the directory's own device; each file still carries
    // the mark and is named in the log line.
    type = "nfs";
    logs.Clear();
    size_t before = SeenEvents().size();
    std::string net = dir / "net";
    qtest::MakeDirs(net + "/sub");
    std::vector<std::string> walked;
    for (const char *n : {"a", "b", "sub/c", "sub/d"}) {
        walked.push_back(net + "/" + n);
        qtest::WriteFile(walked.back(), "data");
    }
    zqa_rtscan_task *task = NewTask("vm-net", 2);
    // The task's directory is swapped for a heap copy of the net folder, so the walk starts there.
    free(task->directory);
    task->directory = strdup(net.c_str());
    zqa_rtscan_walk_targets(task);
    FinishTask(task);
    std::vector<Seen> seen = SeenEvents();
    // Events from the single-file cases above are dropped, so that only the four walked files
    // remain.
    seen.erase(seen.begin(), seen.begin() + (long)before);
    ASSERT_EQ(seen.size(), walked.size());
    for (const Seen &s : seen)
        EXPECT_EQ(s.req.fs_kind, 2);
    for (const std::string &w : walked)
        EXPECT_TRUE(logs.Contains("NFS: " + w)) << w;
    qelo_fs_type_set_override(old);

    // The real lookup names the file system of a real file; a missing path is logged.
    char name[64] = "";
    ASSERT_EQ(qelo_fs_type_name(-1, dir.path().c_str(), name, sizeof(name)), 0);
    EXPECT_STRNE(name, "");
    zqa_scan_priv priv;
    // The file descriptor is -1 and the path does not exist, so the statvfs failure is logged. The
    // init's return code is not checked here.
    zqa_rtscan_init_scan_priv(&priv, (dir / "missing").c_str(), "missing", -1, -1, 2, 1, 0, nullptr);
    EXPECT_TRUE(logs.Contains("statvfs(" + (dir / "missing") + ") No such file or directory"));
    zqa_rtscan_cleanup_scan_priv(&priv);
}

// With the dump switch on, a FILE_MS scan at mask 0xfc writes one [RTSEVT] line. Mask 0x7c writes
// none, and scan type 6, which sends its own event, writes none either.
TEST_F(RtscanTest, TheDumpWritesOneFileMsLineAtDebugLevelOnly)
{
    Load();
    rtscan_hook_dump_file_event = 1;
    std::string file = MakeFile("dump", 3000);
    struct {
        int32_t scan_type;
        int mask;
        size_t lines;
    } cases[] = {{2, 0xfc, 1}, {2, 0x7c, 0}, {6, 0xfc, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "scan type " << c.scan_type << " mask " << c.mask);
        logs.Clear();
        // The two masks differ only in bit 0x80, which is the bit this test ties to the debug
        // level.
        qelo_log_mask = c.mask;
        zqa_scan_priv *priv = OpenPriv(file, c.scan_type);
        int32_t verdict = 0;
        zqa_rtscan_scan_file(nullptr, c.scan_type, 1, priv, 0, file.c_str(), &verdict, 0, nullptr);
        zqa_rtscan_cleanup_ods_scan_priv(priv);
        std::vector<std::string> lines = logs.Matching("[RTSEVT]");
        ASSERT_EQ(lines.size(), c.lines);
        if (c.lines == 0)
            continue;
        const Seen s = SeenEvents().back();
        char expect[1024];
        snprintf(expect, sizeof(expect),
                 "[RTSEVT] FILE_MS(): mode=0x100640, time(a=%llu/c=%llu/m=1000000000000000000/op=%llu/proc_c=0), "
                 "id(u=%u/g=%u), option=0x00000000, proc_exec_id=0, syscall_rc=0, target_size=3000, target=%s",
                 (unsigned long long)s.req.atime_ns, (unsigned long long)s.req.ctime_ns,
                 (unsigned long long)s.req.timestamp_ns, s.req.owner_uid, s.req.owner_gid, file.c_str());
        EXPECT_NE(lines[0].find(expect), std::string::npos) << lines[0];
    }
}

TEST_F(RtscanTest, EveryThousandthFileLogsItsCountAndTheCpuDump)
{
    Load();
    zqa_rtscan_task *task = NewTask("vm-1000", 2);
    // nr_file is preset to 998. The first file takes the count to 999, which logs nothing, and the
    // second reaches 1000, which logs the count and the CPU line.
    task->nr_file = 998;
    std::string file = MakeFile("k", 1);
    Queue(task, file);
    EXPECT_FALSE(logs.Contains("(999)"));
    Queue(task, file);
    EXPECT_TRUE(logs.Contains("[RTSCAN]do zqa_rtscan_scan_file(" + file + ") (1000)"));
    EXPECT_TRUE(logs.Contains("ODS CPU:100% file:1000 Start: ["));
    FinishTask(task);
}

TEST_F(RtscanTest, FileIdsRunFromOneToTheLargestIntAndNeverRepeatUnderRacingCallers)
{
    // Setting 2147483646 makes the next id 2147483647, the largest int. The call after that wraps
    // to 1 and logs the reset.
    zqa_rtscan_set_fileid(2147483646);
    EXPECT_EQ(zqa_get_fileid(), 2147483647u);
    EXPECT_EQ(zqa_get_fileid(), 1u);
    EXPECT_TRUE(logs.Contains("zqa_get_fileid(2147483647) reset file id"));

    // Starting 2000 below the top, 4 threads drawing 1000 ids each hand out 2147481648 to
    // 2147483647 (2000 ids) and then 1 to 2000. Sorted, the ids show no repeat and run from 1 up
    // to the largest int.
    zqa_rtscan_set_fileid(2147483647 - 2000);
    std::vector<std::vector<uint32_t>> got(4);
    std::vector<std::thread> threads;
    for (auto &g : got)
        threads.emplace_back([&g] {
            for (int i = 0; i < 1000; i++)
                g.push_back(zqa_get_fileid());
        });
    for (auto &t : threads)
        t.join();
    std::vector<uint32_t> all;
    for (auto &g : got)
        all.insert(all.end(), g.begin(), g.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "no id handed out twice";
    EXPECT_EQ(all.front(), 1u);
    EXPECT_EQ(all.back(), 2147483647u);
}

}  // namespace
}  // namespace rtest

namespace rtest {
namespace {

TEST_F(RtscanTest, AFileThatCannotBeQueuedIsFreedAndCountedAsFailed)
{
    Load();
    // The context is zero-filled apart from the settings, so pushing the file to the worker pool
    // fails.
    qelo_zqa_rtscan_ctx noPool{};
    noPool.settings = &settings;
    zqa_rtscan_task *task = NewTask("vm-push", 2);
    task->ctx = &noPool;
    // The directory count lives on the stack, so the test can check that the failed push restores
    // it to 1.
    int32_t dirRefs = 1;
    zqa_rtscan_dir *record = static_cast<zqa_rtscan_dir *>(malloc(sizeof(zqa_rtscan_dir)));
    *record = {&dirRefs, nullptr};
    std::string path = MakeFile("p", 10);
    zqa_scan_priv *priv = OpenPriv(path, 2, open(dir.path().c_str(), O_RDONLY | O_DIRECTORY), record);
    // The descriptor is saved before the handler runs, because the failed push frees the priv; the
    // test then closes the descriptor itself.
    int dir_fd = priv->dir_fd;
    // The handler still returns 0. The file is counted in nr_rc3, nothing is sent, and the task
    // keeps its single reference.
    EXPECT_EQ(zqa_rtscan_file_event_handler(2, 1, path.c_str(), task, priv, 0, nullptr), 0);
    EXPECT_TRUE(logs.Contains("[RTSCAN][vm-push] Push event FAILED, recovered dir_fd_refcnt = 1"));
    EXPECT_EQ(dirRefs, 1);
    EXPECT_EQ(task->refcnt, 1);
    EXPECT_EQ(task->nr_rc3, 1);
    EXPECT_TRUE(SeenEvents().empty());
    close(dir_fd);
    // The real context is restored so that FinishTask works on the task's normal pool.
    task->ctx = &ctx;
    FinishTask(task);
}

}  // namespace
}  // namespace rtest
