// The on-demand scan module as the daemon runs it: libqelo_zqa_rtscan.so loaded by the module manager
// beside the real event dispatcher, the scan control stand-in as the listener of the file-scan events, and
// recording stand-ins at the full scan module's, the command handler's and application control's ids. The
// test plays the full scan module: it sends the ODS commands and, after the scan-finished report, STOP_ODS
// from its own thread. Mount tables are fixture files; every walk starts in a temporary folder.
#ifndef RTSCAN_MODULE_FIXTURE_H
#define RTSCAN_MODULE_FIXTURE_H

#include <gtest/gtest.h>

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qelo_am_config.h"
#include "qelo_event_am.h"
#include "qelo_event_dispatch.h"
#include "qelo_scan_status.h"
#include "scanctrl_standin.h"
#include "test_support.h"

namespace rmod {

// A report the module sent to one of the recording stand-ins.
struct Report {
    uint32_t destination = 0, source = 0, event = 0, sync = 0;
    qelo_scan_vm_status status{};  // for 0x232003 and 0x132009
    std::string skipped_path;      // 0x132009: the directory, read during the send
    std::vector<std::string> dirs; // 0x232006: the skipped directories
};

// The filter of a START_ODS; empty lists are left out.
struct Filter {
    Filter(std::vector<std::string> inc = {}, std::vector<std::string> exc = {}, std::vector<std::string> incExt = {},
           std::vector<std::string> excExt = {})
        : include_dirs(std::move(inc)), exclude_dirs(std::move(exc)), include_exts(std::move(incExt)),
          exclude_exts(std::move(excExt))
    {
    }
    std::vector<std::string> include_dirs, exclude_dirs, include_exts, exclude_exts;
};

// The answer to an ODS command; rc -12345 when none came.
struct OdsAnswer {
    int32_t rc = -12345, scanned = 0, detected = 0, failed = 0;
};

class RtscanModuleTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Loads the dispatcher, the module with its argument string and the stand-ins.
    void Load(const std::string &args = "");

    // The temporary folder's canonical path (mount tables name canonical paths).
    std::string T() const { return root_; }
    std::string MakeFile(const std::string &rel, const std::string &content = "data");
    void MakeDir(const std::string &rel);
    // Writes the fixture mount table: lines "source target fstype options".
    void SetMounts(const std::string &table);

    // A synchronous event from 0x232000 to the module (or to dest) that the caller releases.
    qelo_event *Send(uint32_t id, void *payload, size_t size, qelo_event_destructor_fn destructor,
                     uint32_t dest = 0x319000u);
    OdsAnswer Ods(uint32_t id, const std::string &vm, const Filter *filter = nullptr, int32_t profile = 2);
    OdsAnswer Start(const std::string &vm, const Filter &filter, int32_t profile = 2)
    {
        return Ods(0xffffc09u, vm, &filter, profile);
    }
    // Waits for the task's scan-finished report (the first one after `seen` earlier reports of the VM),
    // then stops it as the full scan module would.
    Report Finish(const std::string &vm, size_t seen = 0);
    size_t FinishedCount(const std::string &vm);
    // A full scan of the filter: start, wait for the end of the walk, stop; the paths sent, sorted.
    std::vector<std::string> Scan(const Filter &filter, const std::string &vm = "vm-walk");

    void SendSkipList(const char *list);
    void SendGlobalConfig(uint8_t multi, int32_t count);
    // GET_METRICS through the dispatcher: the four on-demand fields.
    OdsScanMetrics Metrics();

    std::vector<std::string> Sent();     // paths of the file-scan requests, in order
    std::vector<Report> Reports();
    std::vector<Report> ReportsOf(uint32_t event);
    bool WaitReport(uint32_t event, size_t count = 1, std::chrono::milliseconds deadline = std::chrono::seconds(30));

    std::atomic<bool> gateOpen{true};   // while closed, every file-scan delivery waits in the listener
    std::atomic<int> waiting{0};        // deliveries waiting at the gate
    std::atomic<int> delayMs{0};        // each delivery takes this long
    std::atomic<int> slowEvery{0};      // every slowEvery-th delivery (counted over the test) takes slowUs more
    std::atomic<int> slowUs{0};
    // The module's count of idle sleeps and waits for room that ended by their time-out while a file waited
    // for them; -1 when the module is not loaded.
    int64_t MissedWakeups();
    qtest::LogCapture logs;

private:
    void OnFile(qelo_event *e);
    void OnReport(qelo_event *e);

    qtest::TempDir dir_;
    std::string root_, mounts_;
    ScanctrlStandinScript listener_, recorder_;
    std::mutex mu_;
    std::vector<std::string> sent_;
    std::vector<Report> reports_;
    char oldCwd_[4096];
    int oldMask_ = 0;
};

}  // namespace rmod

#endif
