// libqelo_amscan.so loaded by the module manager with the real event dispatcher (or a probe in the
// dispatcher's place, to watch registrations) and probe modules at scan control, the on-demand scan
// module, the real-time hook and a listener of the real-time status events. Events are published from
// the test as a producer module would; the clock is the test's.
#ifndef AMSCAN_MODULE_FIXTURE_H
#define AMSCAN_MODULE_FIXTURE_H

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "amscan_probe.h"
#include "qelo_am_config.h"
#include "qelo_common.h"
#include "qelo_event_dispatch.h"
#include "qelo_event_am.h"
#include "qelo_file_event.h"
#include "test_support.h"

namespace amod {

// Mon 2026-12-14 09:30 UTC (hour-of-week slot 33) and 18:30 the same day (slot 42).
constexpr uint64_t kMonday0930 = 1797240600ull;
constexpr uint64_t kMonday1830 = kMonday0930 + 9 * 3600;

struct SeenScan {
    uint32_t source = 0;
    uint32_t requestEventId = 0;  // the id the module recorded in the request
    const void *request = nullptr;
    const void *block = nullptr;
    const void *ioplugin = nullptr;
    uint32_t option = 0;
    std::string path;
};

// A registration or unregistration the dispatcher probe received from the module.
struct Registration {
    bool add = true;
    std::vector<EventDispatchRegisterItem> items;  // ids only (priority, mode, flag 0) for removals
    std::vector<uint32_t> Ids() const;
};

struct StatusEvent {
    uint32_t id, source, sync;
};

class AmscanModuleTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Loads the dispatcher (real, or the probe with realDispatcher false), the probes and the module;
    // with realScanControl the real scan control takes the scan control probe's place.
    void Load(const std::string &args = "", bool realDispatcher = true, bool realScanControl = false);
    void Unload();

    // Sends to the dispatcher (published) or, without a real dispatcher, to the module itself.
    void Send(uint32_t id, void *payload, qelo_event_destructor_fn destructor, bool async = false);
    void GlobalConfig(bool am, int32_t deferred = 0, uint32_t label = 1);
    // A VM configuration with one scan configuration; slots lists the hour-of-week slots set to it.
    // broken: a list text without items, which no real-time configuration can be built from.
    void VmConfig(const std::vector<int> &slots, bool broken = false);

    // Publishes a scan request event with a type-1 block; the event comes back for inspection.
    qelo_event *PublishScan(uint32_t id, qelo_scan_request *request);
    // Publishes a real-time file event (request with the path, a plug-in in the header).
    qelo_event *PublishFile(uint32_t id, const std::string &path, const std::string &image = "/usr/bin/proc",
                            uint32_t flags = 0, uint8_t fsKind = 0, bool async = false);
    static uint32_t Verdict(qelo_event *e);
    // A metrics request with a fresh block of the type, not yet sent.
    static qelo_event *NewMetricsEvent(uint32_t destination = QELO_EVENT_DISPATCHER,
                                       int type = QELO_DISPATCH_RESULT_TYPE_METRICS);
    // The module's words of a metrics block gathered through the dispatcher.
    static AmscanMetrics Metrics();

    static void SetClock(uint64_t seconds);

    std::vector<SeenScan> Scans();
    size_t ScanCount();
    std::vector<Registration> Registrations();
    std::vector<StatusEvent> Statuses();
    // Targets of the scan results the command handler's probe received (0x132006).
    std::vector<std::string> Reports();
    void ClearRecords();

    qtest::TempDir dir;
    qtest::LogCapture logs;
    AmscanProbeScript script;
    std::atomic<uint32_t> verdict{1};
    std::atomic<int> purges{0};
    std::atomic<int> copies{0};
    bool realDispatcher_ = true;

private:
    int OnEvent(uint32_t probe, qelo_event *e);
    std::mutex mu_;
    std::vector<SeenScan> scans_;
    std::vector<Registration> regs_;
    std::vector<StatusEvent> statuses_;
    std::vector<std::string> reports_;
    char oldCwd_[4096];
    int oldMask_ = 0;
    int oldPlatform_ = 0;
};

}  // namespace amod

#endif
