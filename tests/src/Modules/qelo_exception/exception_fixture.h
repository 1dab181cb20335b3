// The exclusion module loaded by the module manager with the real event dispatcher and a listener of the
// kernel announcements, in the test program's installation root. Configurations reach it through the
// dispatcher; checks are sent the way scan control sends them.
#ifndef EXCEPTION_FIXTURE_H
#define EXCEPTION_FIXTURE_H

#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "qelo_am_config.h"
#include "qelo_common.h"
#include "test_support.h"

namespace etest {

// What a global configuration switches on.
struct Global {
    bool am = true;
    bool sap = false;
    bool sensor = false;
    int32_t wildcard = 0;  // enable_wildcard_exclusion
};

// One VM configuration with at most one anti-malware configuration, named by the real-time table when
// policy is true.
struct Vm {
    bool policy = true;
    int32_t policyWildcard = 0;      // exception_proc_wildcard_enabled
    const char *procList = nullptr;  // exception_proc_list
    int8_t allowBlank = 0;
    const char *kernel = nullptr;     // kernel_exclude_process
    const char *kernelAll = nullptr;  // kernel_exclude_process_all
};

class ExceptionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    // Writes the two ini files (nullptr: the file is absent).
    void WriteIni(const char *procImg, const char *wildcard);
    // Loads the dispatcher, the exclusion module with args and the kernel listener, and starts them.
    void Load(const std::string &args = "");
    void Unload();

    void PublishGlobal(const Global &g);
    void PublishVm(const Vm &vm);

    // A check as scan control sends it (0x24b001 from 0x47d000): the answer byte, or -1 without a result.
    int Ask(const char *path, uint32_t kinds = 1);
    // The active list in walk order, read from the debug lines of a check of a path that matches nothing.
    std::vector<std::string> ActiveList();
    // Lines of the kernel listener so far.
    std::vector<std::string> Announced();
    // How often the module told the kernel side about path (logged on the sender's thread).
    size_t AnnouncedCount(const std::string &path);

    qtest::TempDir dir;
    qtest::LogCapture logs;
    std::string kernelLog;

private:
    char oldCwd_[4096];
    int oldMask_ = 0;
    int unique_ = 0;
};

// Sends an event straight to the module manager's routing (no bus), for frame tests; result stays in e.
int Route(qelo_event *e);

}  // namespace etest

#endif
