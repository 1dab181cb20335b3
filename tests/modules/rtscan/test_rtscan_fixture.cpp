#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "install_root.h"
#include "module_loader.h"
#include "qelo_event_dispatch.h"
#include "qelo_log.h"
#include "rtscan_fixture.h"

namespace rtest {

namespace {

// Made before anything asks the path service for a path.
[[maybe_unused]] const std::string &g_root = qtest::ProcessInstallRoot();

void InstallOnce()
{
    // A function-local static makes the install run on the first SetUp only; later tests reuse the
    // libraries already placed under the install root.
    static const std::string libDir = qtest::InstallLibraries(
        RTSCAN_TEST_LIB_DIR, {"libqelo_eventdispatcher.so", "librtscan_scanctrl_standin.so"});
    (void)libDir;
}

}  // namespace

void RtscanTest::SetUp()
{
    InstallOnce();
    qtest::EnsureContentKey();
    // The old directory is saved before the chdir so TearDown can return to it; a failed getcwd
    // stops SetUp before anything has changed.
    ASSERT_TRUE(getcwd(oldCwd_, sizeof(oldCwd_)) != NULL);
    ASSERT_EQ(chdir(qtest::ModuleWorkDir().c_str()), 0);
    // Saved so TearDown can restore the mask the next test starts with.
    oldMask_ = qelo_log_mask;
    qelo_log_mask = 0xfc;  // levels 2 to 7
    script.onEvent = [this](qelo_event *e) { OnEvent(e); };
    // The pool is built with a single thread.
    settings.thread_count = 1;
    ctx.settings = &settings;
    ASSERT_TRUE(zqa_rtscan_pool_create(&ctx, NULL));
}

void RtscanTest::TearDown()
{
    // The pool is freed first so that no worker still holds a task while the loop below deletes
    // them.
    zqa_rtscan_pool_free(&ctx);
    // The loop ends only when ctx.tasks is empty, so each zqa_rtscan_del_task call is expected to
    // take its task off the list.
    while (ctx.tasks) {
        zqa_rtscan_task *t = static_cast<zqa_rtscan_task *>(ctx.tasks->data);
        zqa_rtscan_del_task(t);
    }
    qtest::UnloadModules();
    qelo_log_mask = oldMask_;
    // The hook counters are process globals; zeroing them keeps one test's counts out of the next.
    for (int &r : rtscan_hook_reg_events)
        r = 0;
    rtscan_hook_dump_file_event = 0;
    ASSERT_EQ(chdir(oldCwd_), 0);
}

void RtscanTest::Load(bool withStandin)
{
    std::vector<qtest::MappedModule> mods = {{"libqelo_eventdispatcher.so", "119000", ""}};
    char arg[64];
    snprintf(arg, sizeof(arg), "script=%llx", (unsigned long long)(uintptr_t)&script);
    if (withStandin)
        mods.push_back({"librtscan_scanctrl_standin.so", "47d000", arg});
    ASSERT_TRUE(qtest::LoadModules(mods));
}

zqa_rtscan_task *RtscanTest::NewTask(const std::string &uuid, int32_t scan_type)
{
    // calloc zeroes every field that is not set below.
    zqa_rtscan_task *t = static_cast<zqa_rtscan_task *>(calloc(1, sizeof(zqa_rtscan_task)));
    t->ctx = &ctx;
    snprintf(t->uuid, sizeof(t->uuid), "%s", uuid.c_str());
    t->scan_type = scan_type;
    t->state = ZQA_TASK_RUN;
    t->cpu_limit = 100;
    t->last_check_time = zqa_rtscan_monotonic_us();
    gettimeofday(&t->start_time, NULL);
    t->now_time = t->start_time;
    t->directory = strdup("/");
    pthread_mutex_init(&t->mutex, NULL);
    pthread_cond_init(&t->cond, NULL);
    pthread_mutex_init(&t->work_mutex, NULL);
    pthread_cond_init(&t->work_cond, NULL);
    // This one reference belongs to the test; WaitIdle treats a count back at 1 as no other holder
    // left.
    t->refcnt = 1;
    // The append is made under zqa_rtscan_mutex because the task list is shared with the module
    // code that takes the same mutex.
    pthread_mutex_lock(&zqa_rtscan_mutex);
    ctx.tasks = g_list_append(ctx.tasks, t);
    pthread_mutex_unlock(&zqa_rtscan_mutex);
    return t;
}

bool RtscanTest::WaitIdle(zqa_rtscan_task *task)
{
    // Polls for up to 30 seconds; false means some other holder kept its reference that long.
    return qtest::WaitFor([&] { return __atomic_load_n(&task->refcnt, __ATOMIC_SEQ_CST) == 1; },
                          std::chrono::seconds(30));
}

void RtscanTest::FinishTask(zqa_rtscan_task *task)
{
    ASSERT_TRUE(WaitIdle(task));
    // Drops the test's own reference; the task is deleted only if that was the last one.
    if (__atomic_sub_fetch(&task->refcnt, 1, __ATOMIC_SEQ_CST) == 0)
        zqa_rtscan_del_task(task);
}

zqa_scan_priv *RtscanTest::OpenPriv(const std::string &path, int32_t kind, int dir_fd, void *event)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A failed open is reported but does not stop the test, so the record is still built, with fd
    // -1.
    EXPECT_GE(fd, 0) << path;
    zqa_scan_priv *priv = static_cast<zqa_scan_priv *>(calloc(1, sizeof(zqa_scan_priv)));
    // The name passed on is the part after the last slash, or the whole path when there is none:
    // /tmp/x/a.exe gives a.exe.
    const char *slash = strrchr(path.c_str(), '/');
    EXPECT_EQ(zqa_rtscan_init_scan_priv(priv, path.c_str(), slash ? slash + 1 : path.c_str(), dir_fd, fd, kind, 1, 0,
                                        event),
              0);
    return priv;
}

int RtscanTest::Queue(zqa_rtscan_task *task, const std::string &path)
{
    zqa_scan_priv *priv = OpenPriv(path, task->scan_type);
    return zqa_rtscan_file_event_handler(task->scan_type, 1, path.c_str(), task, priv, 0, NULL);
}

std::string RtscanTest::MakeFile(const std::string &name, size_t size, mode_t mode, time_t mtime)
{
    std::string path = dir / name;
    std::string body(size, 'a');
    // Each byte is a letter chosen by its offset, a to z repeating, so a read at offset 27 starts
    // with b and a misplaced read shows in comparisons.
    for (size_t i = 0; i < size; i++)
        body[i] = (char)('a' + i % 26);
    qtest::WriteFile(path, body);
    // Mode and times are set after the write, because the write would otherwise move the mtime;
    // access and modification time both get mtime.
    chmod(path.c_str(), mode);
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
    return path;
}

std::vector<Seen> RtscanTest::SeenEvents()
{
    std::lock_guard<std::mutex> lock(mu_);
    // Returns a copy taken under mu_, since OnEvent appends from dispatcher threads.
    return seen_;
}

void RtscanTest::SetAnswer(const Answer &a)
{
    std::lock_guard<std::mutex> lock(mu_);
    answer_ = a;
}

void RtscanTest::SetAnswerFor(const std::string &path, const Answer &a)
{
    std::lock_guard<std::mutex> lock(mu_);
    answers_[path] = a;
}

void RtscanTest::OnEvent(qelo_event *e)
{
    // Blocks the dispatching thread while gateOpen is false, for up to 30 seconds, so tests can
    // keep a file in flight; after the timeout the event is handled anyway.
    qtest::WaitFor([this] { return gateOpen.load(); }, std::chrono::seconds(30));
    Seen s;
    s.event = e->event_id;
    s.sync = e->sync;
    s.class_flags = e->class_flags;
    qelo_scan_request *r = static_cast<qelo_scan_request *>(e->payload);
    if (r) {
        s.req = *r;
        s.path = r->path ? r->path : "";
        s.vm = r->vm_id;
        if (r->ioplugin) {
            s.has_plugin = true;
            s.plugin = *r->ioplugin;
            qelo_ioplugin *io = r->ioplugin;
            // The size and then the content are read back through the plug-in itself: a seek to 0,
            // then 1024-byte reads until one fails or returns no bytes.
            s.size_rc = io->cf_GetSize(io->priv, &s.size);
            uint32_t pos = 0;
            if (io->cf_Seek(io->priv, 0, &pos, SEEK_SET) == 0) {
                char buf[1024];
                uint32_t n = 0;
                while (io->cf_Read(io->priv, buf, sizeof(buf), &n) == 0 && n > 0)
                    s.content.append(buf, n);
            }
        }
    }
    // The copied request still points into the event, which is released after this call; its
    // pointers are cleared so stored records never reach freed memory.
    s.req.path = s.req.path_old = s.req.path_aux = s.req.process_image_path = s.req.extra_text = nullptr;
    s.req.ioplugin = nullptr;
    s.req.attached = nullptr;
    Answer a;
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = answers_.find(s.path);
        // A per-path answer overrides the default one.
        a = it != answers_.end() ? it->second : answer_;
        seen_.push_back(s);
    }
    // The result is left untouched when no answer is wanted or the event carries no result block
    // of the expected size.
    if (!a.answer || !e->result || e->result_size != sizeof(EventDispatchResult))
        return;
    EventDispatchResult *block = static_cast<EventDispatchResult *>(e->result);
    block->action = a.action;
    // The action is always written; the scan code and CPU limit are written only when the block is
    // a scan-type block.
    if (IsValidEventDispatchResult(block, QELO_DISPATCH_RESULT_TYPE_SCAN)) {
        EventDispatchScanResult *sr = static_cast<EventDispatchScanResult *>(block->data);
        sr->scan_rc = a.scan_rc;
        sr->cpu_limit = a.cpu_limit;
    }
}

}  // namespace rtest
