// The on-demand scan module's functions in the test program, with the real event dispatcher and the scan
// control stand-in loaded by the module manager from the test root, a module context whose worker pool
// runs ods_event_worker, tasks built as the task code would build them, and real files in a temporary
// folder. The stand-in's script records what each delivery carried and answers as the test says.
#ifndef RTSCAN_FIXTURE_H
#define RTSCAN_FIXTURE_H

#include <gtest/gtest.h>

#include <stdint.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "scanctrl_standin.h"
#include "test_support.h"
#include "zqa_rtscan_internal.h"

namespace rtest {

// What one delivery of a file-scan event carried, as the stand-in saw it.
struct Seen {
    uint32_t event = 0, sync = 0, class_flags = 0;
    qelo_scan_request req{};  // the fixed part; pointers below are copies
    std::string path, vm;
    bool has_plugin = false;
    qelo_ioplugin plugin{};    // the copy's slots as delivered
    std::string content;       // the file as read through the plug-in
    int32_t size_rc = -1, size = -1;
};

// How the stand-in answers a delivery: the block's action, scan_rc and cpu_limit.
struct Answer {
    bool answer = true;
    uint32_t action = 1;
    int32_t scan_rc = 0;
    int32_t cpu_limit = 100;
};

class RtscanTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Loads the dispatcher, and the stand-in unless withStandin is false.
    void Load(bool withStandin = true);

    // A task as the task code makes it (running, one reference: the start command's) in the context's list.
    zqa_rtscan_task *NewTask(const std::string &uuid, int32_t scan_type);
    // Drops the start command's reference once the workers are done with the task, and frees it.
    void FinishTask(zqa_rtscan_task *task);
    // Waits until only the start command's reference is left.
    bool WaitIdle(zqa_rtscan_task *task);

    // A private record of a file opened read-only (no directory), as the walk would hand it on.
    zqa_scan_priv *OpenPriv(const std::string &path, int32_t kind, int dir_fd = -1, void *event = nullptr);
    // Hands a file to the per-file step with scan type = the task's, kind value 1.
    int Queue(zqa_rtscan_task *task, const std::string &path);
    std::string MakeFile(const std::string &name, size_t size, mode_t mode = 0640, time_t mtime = 1000000000);

    std::vector<Seen> SeenEvents();
    void SetAnswer(const Answer &a);
    void SetAnswerFor(const std::string &path, const Answer &a);

    // While closed, every delivery waits in the stand-in until the test opens it.
    std::atomic<bool> gateOpen{true};

    qtest::TempDir dir;
    qtest::LogCapture logs;
    qelo_zqa_rtscan_ctx ctx{};
    zqa_rtscan_worker_settings settings{};
    ScanctrlStandinScript script;

private:
    void OnEvent(qelo_event *e);
    std::mutex mu_;
    std::vector<Seen> seen_;
    Answer answer_;
    std::map<std::string, Answer> answers_;
    char oldCwd_[4096];
    int oldMask_ = 0;
};

}  // namespace rtest

#endif
