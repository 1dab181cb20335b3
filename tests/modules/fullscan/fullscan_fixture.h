// The full scan module loaded by the module manager beside the real event dispatcher, the stand-ins for
// scan control (0x47d000) and the on-demand scan module (0x319000) and the fake command handler (0x132000),
// each talking to the test through files of the test's folder. The working directory is the process root's work
// folder, so the module's "../guests/<vm>/am" state files land inside the root.
#ifndef FULLSCAN_FIXTURE_H
#define FULLSCAN_FIXTURE_H

#include <gtest/gtest.h>

#include <stdint.h>

#include <chrono>
#include <string>
#include <vector>

#include "qelo_common.h"
#include "test_support.h"

namespace ftest {

// Which neighbours to load.
struct Neighbours {
    bool scanctrl = true;
    bool ods = true;
};

class FullScanTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    void Load(const std::string &args = "", Neighbours n = Neighbours());
    void Unload();

    // A manual configuration of vm at scan control: its id and include directories ("a:b").
    void Configure(const std::string &vm, int id, const std::string &dirs = "");
    // The on-demand stand-in's answers, "<COMMAND> <rc> [<scanned> <detected> <failed>]" per line.
    void OdsAnswers(const std::string &lines);
    // Makes the on-demand stand-in send the owner's scan-finished report from its own thread.
    void Finish(const std::string &vm, int scanType, int reason, int rc, int scanned, int detected, int failed);

    // Requests sent synchronously from the main module; each returns the i32 answer (-12345: none).
    int Start(const std::string &vm, int profile, int scanType);
    int Stop(const std::string &vm, int scanType);
    int SetWorker(int n);
    int StopVm(const std::string &vm);
    int Activation(const std::string &vm, int state);
    int Restore(const std::string &vm, int profile, int scanType, int state);
    // The vMotion save published to the dispatcher.
    int Save(const std::string &vm);
    // The VM query published to the dispatcher with a block of the type preset to 3,4,3,4,5,0,0,0,0
    // (type 0: no block); the block's nine words afterwards, empty when the event came back without one.
    std::vector<uint32_t> Query(const std::string &vm, int type = 5);

    // The stand-ins' logs; the command handler's scan-state lines read "0x132004 <vm> p=... n=s/d/f".
    std::vector<std::string> CmdLines() const;
    std::vector<std::string> OdsLines() const;
    std::vector<std::string> CtrlLines() const;
    static int Count(const std::vector<std::string> &lines, const std::string &needle);
    // Waits until the command handler's log holds a line containing needle count times.
    bool WaitCmd(const std::string &needle, int count = 1, std::chrono::milliseconds d = std::chrono::seconds(10));
    bool WaitOds(const std::string &needle, int count = 1, std::chrono::milliseconds d = std::chrono::seconds(10));
    // The state file of vm and its folder (made by VmFolder).
    std::string StateFile(const std::string &vm) const;
    void VmFolder(const std::string &vm);

    qtest::TempDir dir;
    qtest::LogCapture logs;

private:
    int Send(uint32_t event, void *payload, size_t size, uint32_t destination = QELO_EVENT_MANUALSCAN);
    char oldCwd_[4096];
    int oldMask_ = 0;
};

}  // namespace ftest

#endif
