// The full scan module through its events: start answers and queues, the scan road through scan control
// and the on-demand scan module, preemption, stop, the VM query, workers, the dying list, the vMotion state
// file, restore and the local walk.
#include <dlfcn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fullscan_fixture.h"
#include "module_loader.h"
#include "qelo_event_am.h"

using namespace ftest;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

namespace {

// fgets reads into 256 bytes, so a line longer than 255 chars comes back in several pieces; only
// the trailing newline is dropped.
std::vector<std::string> FileLines(const std::string &path)
{
    std::vector<std::string> out;
    FILE *f = fopen(path.c_str(), "r");
    // A state file that does not exist yet reads as no lines, which lets WaitFor poll on the size.
    if (!f)
        return out;
    char buf[256];
    while (fgets(buf, sizeof(buf), f)) {
        std::string l(buf);
        if (!l.empty() && l.back() == '\n')
            l.pop_back();
        out.push_back(l);
    }
    fclose(f);
    return out;
}

bool Exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

// An exported integer of the loaded module, or -12345.
int ModuleInt(const char *name)
{
    // RTLD_NOLOAD returns a handle only if the module is already loaded, so this never loads a
    // second copy; dlclose then drops just the reference this call added.
    void *h = dlopen("libqelo_fullscan.so", RTLD_NOW | RTLD_NOLOAD);
    if (!h)
        return -12345;
    int *v = static_cast<int *>(dlsym(h, name));
    int out = v ? *v : -12345;
    dlclose(h);
    return out;
}

}  // namespace

TEST_F(FullScanTest, ArgumentsAreReadUntilATokenWithoutKeyOrValue)
{
    // Reading stops at "resume_retry", which has no "=value", so the nr_worker=5 after it is never
    // applied and the log still shows one worker.
    Load("dying_timeout=0,check_vm_config=0,resume_retry,nr_worker=5");
    EXPECT_EQ(ModuleInt("full_scan_dying_timeout"), 0);
    EXPECT_EQ(ModuleInt("full_scan_check_vm_config"), 0);
    EXPECT_EQ(ModuleInt("full_scan_resume_retry"), 6);
    EXPECT_TRUE(logs.Contains("full_scan module is initialized: nr_worker=1"));
    // A reload starts from the defaults again.
    Unload();
    // The empty token between the commas stops the reading. nr_worker=2 before it takes effect,
    // while dying_timeout=3 after it is ignored and the value stays 10.
    Load("nr_worker=2,,dying_timeout=3");
    EXPECT_EQ(ModuleInt("full_scan_dying_timeout"), 10);
    EXPECT_EQ(ModuleInt("full_scan_check_vm_config"), 1);
    EXPECT_TRUE(logs.Contains("full_scan module is initialized: nr_worker=2"));
}

TEST_F(FullScanTest, StartRequestsAreAnsweredAtOnceAndASecondTypeWaitsForTheFirst)
{
    Load();
    Configure("vm-a", 7);
    // vm-none has no configuration, so scan control answers -2 and the start returns that same
    // code.
    EXPECT_EQ(Start("vm-none", 2, 2), -2);
    EXPECT_TRUE(logs.Contains("qelo_full_scan_add_task() - check_vm_config() failed: -2"));
    EXPECT_EQ(Count(CtrlLines(), "QUERY_VM_CONFIG vm-none p=2 = -2"), 1);

    EXPECT_EQ(Start("vm-a", 2, 2), 0);
    EXPECT_TRUE(logs.Contains("qelo_full_scan_add_task() - done(): config_id=7"));
    ASSERT_TRUE(WaitCmd("0x132001 vm-a p=2 s=2 reason=0 rc=0 alive=1"));

    // The cases run in order against vm-a's running type-2 task. The fourth queues a type-3 task,
    // so the fifth repeats a request that is already queued and is refused.
    const struct {
        int profile, scanType, want;
        const char *why;
    } cases[] = {
        {2, 2, -16, "same VM and type"},
        {3, 2, -16, "same type, other profile"},
        {2, 4, -16, "priority scan while the VM's task runs"},
        {4, 3, 0, "integrity scan queued behind the running one"},
        {4, 3, -16, "the integrity scan again"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Start("vm-a", c.profile, c.scanType), c.want) << c.why;

    // Scan types without a loaded owner start without a filter, once the VM's first task has ended.
    std::this_thread::sleep_for(milliseconds(300));
    // No start line after 300 ms shows that the queued type-3 task waits while the first one runs.
    EXPECT_EQ(Count(CmdLines(), "0x132001 vm-a p=4 s=3"), 0);
    // The arguments are vm, scan type, reason, rc, scanned, detected and failed.
    Finish("vm-a", 2, 0, 0, 7, 1, 0);
    ASSERT_TRUE(WaitCmd("0x132004 vm-a p=2 s=2 reason=0"));
    ASSERT_TRUE(WaitCmd("0x132001 vm-a p=4 s=3 reason=0 rc=0 alive=1"));
    EXPECT_EQ(Count(OdsLines(), "START_ODS vm-a p=4 s=3 filter=none"), 1);
    EXPECT_EQ(Stop("vm-a", 3), 0);
    EXPECT_TRUE(WaitCmd("0x132004 vm-a p=4 s=3 reason=1 rc=0 alive=0"));
}

TEST_F(FullScanTest, WithoutScanControlAStartIsRefusedWithMinusOne)
{
    Load("", Neighbours{false, true});
    EXPECT_EQ(Start("vm-b", 2, 2), -1);
    EXPECT_TRUE(logs.Contains("qelo_full_scan_add_task() - check_vm_config() failed: -1"));
    // Without the check the configuration is not asked for.
    Unload();
    Load("check_vm_config=0", Neighbours{false, true});
    EXPECT_EQ(Start("vm-b", 2, 2), 0);
    ASSERT_TRUE(WaitCmd("0x132001 vm-b"));
}

TEST_F(FullScanTest, ManualScanRunsThroughScanControlAndTheOnDemandModule)
{
    const struct {
        const char *stopAnswer;
        const char *counters;
    } cases[] = {
        {"STOP_ODS 0 9 2 1\n", "n=9/2/1"},  // the on-demand module's final counters win
        {"STOP_ODS 0 0 0 0\n", "n=7/1/0"},  // a zero answer keeps the owner's report
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stopAnswer);
        Load();
        Configure("vm-c", 3, "/data:/home");
        OdsAnswers(c.stopAnswer);
        ASSERT_EQ(Start("vm-c", 2, 2), 0);
        ASSERT_TRUE(WaitCmd("0x132001 vm-c p=2 s=2 reason=0 rc=0 alive=1"));
        EXPECT_EQ(Count(CtrlLines(), "START_ODS vm-c p=2 s=2"), 1);
        EXPECT_EQ(Count(OdsLines(), "START_ODS vm-c p=2 s=2 filter=/data,/home"), 1);

        Finish("vm-c", 2, 0, 0, 7, 1, 0);
        ASSERT_TRUE(WaitCmd("0x132004 vm-c"));
        std::vector<std::string> cmd = CmdLines();
        EXPECT_EQ(Count(cmd, std::string("0x132004 vm-c p=2 s=2 reason=0 rc=0 alive=0")), 1);
        EXPECT_EQ(Count(cmd, c.counters), 1) << cmd.back();
        EXPECT_EQ(Count(OdsLines(), "STOP_ODS vm-c"), 1);
        EXPECT_EQ(Count(CtrlLines(), "STOP_ODS vm-c"), 1);
        EXPECT_EQ(Count(OdsLines(), "FINISHED vm-c = 0"), 1);
        Unload();
        // The logs are removed so that the second case counts only its own lines.
        unlink((dir / "cmd.log").c_str());
        unlink((dir / "ods.log").c_str());
        unlink((dir / "ctrl.log").c_str());
    }
}

TEST_F(FullScanTest, AFailedStartIsReportedWithReasonTwo)
{
    // The picked task counts as started, so its owner is still told to stop (and cleans up after itself).
    const struct {
        bool ods;
        const char *answers;
        const char *report;
        int odsStops;
    } cases[] = {
        {true, "START_ODS -5\n", "0x132004 vm-d p=2 s=2 reason=2 rc=-5 alive=0", 1},
        {false, "", "0x132004 vm-d p=2 s=2 reason=2 rc=-12 alive=0", 0},  // no on-demand module: no answer
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.report);
        Load("", Neighbours{true, c.ods});
        Configure("vm-d", 1);
        OdsAnswers(c.answers);
        ASSERT_EQ(Start("vm-d", 2, 2), 0);
        ASSERT_TRUE(WaitCmd(c.report));
        // A failed start never produces a start line.
        EXPECT_EQ(Count(CmdLines(), "0x132001"), 0);
        EXPECT_EQ(Count(OdsLines(), "STOP_ODS vm-d"), c.odsStops);
        EXPECT_EQ(Count(CtrlLines(), "STOP_ODS vm-d"), 1);
        Unload();
        unlink((dir / "cmd.log").c_str());
        unlink((dir / "ods.log").c_str());
        unlink((dir / "ctrl.log").c_str());
    }
}

// One worker runs a scheduled scan of vm-s when a manual request for vm-m arrives.
class PreemptTest : public FullScanTest {
protected:
    // Leaves vm-s (profile 3) running and vm-m (profile 2) just accepted; args decides how many
    // workers there are for vm-m.
    void Preempt(const std::string &args, const std::string &answers = "")
    {
        Load(args);
        Configure("vm-s", 1);
        Configure("vm-m", 2);
        OdsAnswers(answers);
        ASSERT_EQ(Start("vm-s", 3, 2), 0);
        ASSERT_TRUE(WaitCmd("0x132001 vm-s p=3"));
        ASSERT_EQ(Start("vm-m", 2, 2), 0);
    }
};

TEST_F(PreemptTest, AManualRequestPausesARunningScheduledScanWhichResumesAfterIt)
{
    Preempt("nr_worker=1");
    // 0x132002 is the pause line of the preempted scheduled scan.
    ASSERT_TRUE(WaitCmd("0x132002 vm-s p=3 s=2 reason=0 rc=0 alive=1"));
    EXPECT_EQ(Count(OdsLines(), "PAUSE_ODS vm-s"), 1);
    EXPECT_TRUE(logs.Contains("preempt_task(vm-s) done"));
    ASSERT_TRUE(WaitCmd("0x132001 vm-m p=2"));
    // The paused scan is not resumed while the manual scan still runs.
    EXPECT_EQ(Count(OdsLines(), "RESUME_ODS vm-s"), 0);

    Finish("vm-m", 2, 0, 0, 1, 0, 0);
    ASSERT_TRUE(WaitCmd("0x132004 vm-m"));
    ASSERT_TRUE(WaitCmd("0x132003 vm-s p=3 s=2 reason=0 rc=0 alive=1"));
    EXPECT_EQ(Count(OdsLines(), "RESUME_ODS vm-s"), 1);
    EXPECT_EQ(Count(OdsLines(), "START_ODS vm-s"), 1);  // resumed, not started again

    Finish("vm-s", 2, 0, 0, 4, 0, 0);
    ASSERT_TRUE(WaitCmd("0x132004 vm-s p=3 s=2 reason=0 rc=0 alive=0"));
}

TEST_F(PreemptTest, AResumeThatKeepsAskingToTryAgainEndsWithReasonFour)
{
    // Every RESUME_ODS is answered -11. With resume_retry=2 the resume is tried three times, once
    // plus two retries, before the task ends with reason 4.
    Preempt("nr_worker=1,resume_retry=2", "RESUME_ODS -11\n");
    ASSERT_TRUE(WaitCmd("0x132001 vm-m"));
    Finish("vm-m", 2, 0, 0, 1, 0, 0);
    ASSERT_TRUE(WaitCmd("0x132004 vm-s p=3 s=2 reason=4 rc=-11 alive=0"));
    EXPECT_EQ(Count(OdsLines(), "RESUME_ODS vm-s"), 3);
    EXPECT_EQ(Count(CmdLines(), "0x132003"), 0);
}

TEST_F(PreemptTest, AStopAcceptedBeforeAPreemptionIsKept)
{
    // The manual request comes while the scheduled scan's stop waits for its run loop: the stop stands, the
    // scan ends with its stop line and is never paused or resumed.
    Load("nr_worker=1");
    Configure("vm-s", 1);
    Configure("vm-m", 2);
    ASSERT_EQ(Start("vm-s", 3, 2), 0);
    ASSERT_TRUE(WaitCmd("0x132001 vm-s p=3"));
    // The stop is accepted before the manual request arrives, which is the order this test depends
    // on.
    ASSERT_EQ(Stop("vm-s", 2), 0);
    ASSERT_EQ(Start("vm-m", 2, 2), 0);
    ASSERT_TRUE(WaitCmd("0x132004 vm-s p=3 s=2 reason=1 rc=0 alive=0"));
    ASSERT_TRUE(WaitCmd("0x132001 vm-m p=2"));
    EXPECT_FALSE(logs.Contains("preempt_task(vm-s) done"));
    EXPECT_EQ(Count(CmdLines(), "0x132002 vm-s"), 0);
    EXPECT_EQ(Count(OdsLines(), "PAUSE_ODS vm-s"), 0);
    Finish("vm-m", 2, 0, 0, 1, 0, 0);
    ASSERT_TRUE(WaitCmd("0x132004 vm-m"));
    EXPECT_EQ(Count(CmdLines(), "0x132003 vm-s"), 0);
    EXPECT_EQ(Count(CmdLines(), "0x132004 vm-s"), 1);
}

TEST_F(FullScanTest, StopEndsAQueuedTaskAtOnceAndARunningOneWithinASecond)
{
    // With no workers, vm-q stays queued, so its stop cannot reach the on-demand module.
    Load("nr_worker=0");
    Configure("vm-q", 1);
    Configure("vm-r", 2);
    ASSERT_EQ(Start("vm-q", 2, 2), 0);
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(Stop("vm-q", 2), 0);
    // Reported before the answer came back; it never ran.
    std::vector<std::string> cmd = CmdLines();
    ASSERT_EQ(Count(cmd, "0x132004 vm-q p=2 s=2 reason=1 rc=0 alive=0"), 1);
    // The report of a task that never ran shows pz=0 run=0.
    EXPECT_EQ(Count(cmd, "pz=0 run=0"), 1);
    EXPECT_EQ(Count(OdsLines(), "STOP_ODS"), 0);
    // An unknown VM and a task that has already been stopped both get -2.
    EXPECT_EQ(Stop("vm-unknown", 2), -2);
    EXPECT_EQ(Stop("vm-q", 2), -2);

    ASSERT_EQ(SetWorker(1), 0);
    ASSERT_EQ(Start("vm-r", 2, 2), 0);
    ASSERT_TRUE(WaitCmd("0x132001 vm-r"));
    auto t0 = Clock::now();
    EXPECT_EQ(Stop("vm-r", 2), 0);
    ASSERT_TRUE(WaitCmd("0x132004 vm-r p=2 s=2 reason=1 rc=0 alive=0"));
    // The bound is kept loose at three seconds so that a slow machine does not make the test fail.
    EXPECT_LT(Clock::now() - t0, seconds(3));
    EXPECT_EQ(Count(OdsLines(), "STOP_ODS vm-r"), 1);
}

TEST_F(FullScanTest, TheVmQueryFillsOnlyTheFourLeadingWordsOfATypeFiveBlock)
{
    Load("nr_worker=1");
    Configure("vm-x", 1);
    std::vector<uint32_t> none = Query("vm-x");
    // Type 5 comes first, then the block's nine words: the module writes 1,4,1,4 over the first
    // four preset words, and the fifth preset 5 is left as it was.
    EXPECT_EQ(none, (std::vector<uint32_t>{5, 1, 4, 1, 4, 5, 0, 0, 0, 0}));
    EXPECT_TRUE(logs.Contains("full_scan_receive_event() - query scan: am(1,4),im(1,4)"));

    ASSERT_EQ(Start("vm-x", 2, 2), 0);
    ASSERT_TRUE(WaitCmd("0x132001 vm-x"));
    ASSERT_EQ(Start("vm-x", 4, 3), 0);  // pending behind the manual scan
    // Again only the first four words change; the fifth still holds the preset 5.
    EXPECT_EQ(Query("vm-x"), (std::vector<uint32_t>{5, 2, 1, 4, 0, 5, 0, 0, 0, 0}));

    // A block of another type is somebody else's answer; without a block the module attaches one.
    std::vector<uint32_t> other = Query("vm-x", 1);
    ASSERT_EQ(other.size(), 4u);  // type + the three words of a scan block
    // A 12-byte type-1 block comes back with its preset 3,4,3 untouched.
    EXPECT_EQ(other, (std::vector<uint32_t>{1, 3, 4, 3}));
    // With no block sent, the returned block has zero where a preset block kept 5.
    EXPECT_EQ(Query("vm-x", 0), (std::vector<uint32_t>{5, 2, 1, 4, 0, 0, 0, 0, 0, 0}));

    EXPECT_EQ(Stop("vm-x", 2), 0);
    ASSERT_TRUE(WaitCmd("0x132004 vm-x p=2 s=2 reason=1"));
    EXPECT_EQ(Stop("vm-x", 3), 0);
    ASSERT_TRUE(WaitCmd("0x132004 vm-x p=4 s=3 reason=1"));
}

TEST_F(FullScanTest, SetWorkerHoldsAndReleasesQueuedTasks)
{
    Load("nr_worker=-3");
    // A negative worker count at load time is logged as one worker.
    EXPECT_TRUE(logs.Contains("full_scan module is initialized: nr_worker=1"));
    Configure("vm-w", 1);
    // 1024 and -1 are both refused with -1, and the count stays as it was.
    EXPECT_EQ(SetWorker(1024), -1);
    EXPECT_TRUE(logs.Contains("qelo_full_scan_handle_set_worker() nr = 1024"));
    EXPECT_EQ(SetWorker(-1), -1);

    EXPECT_EQ(SetWorker(0), 0);
    ASSERT_EQ(Start("vm-w", 2, 2), 0);
    std::this_thread::sleep_for(seconds(3));
    // Element 2 reads 0 while the task is queued; later tests read 1 while a task runs and 4 while
    // it is dying.
    EXPECT_EQ(Query("vm-w")[2], 0u);  // still queued
    EXPECT_EQ(Count(CmdLines(), "0x132001"), 0);
    EXPECT_EQ(SetWorker(1), 0);
    ASSERT_TRUE(WaitCmd("0x132001 vm-w"));
    Finish("vm-w", 2, 0, 0, 1, 0, 0);
    ASSERT_TRUE(WaitCmd("0x132004 vm-w"));
}

TEST_F(FullScanTest, AgentDeactivationDropsQueuedAndPendingTasksSilently)
{
    Load("nr_worker=0");
    Configure("vm-g", 1);
    ASSERT_EQ(Start("vm-g", 2, 2), 0);
    ASSERT_EQ(Start("vm-g", 4, 3), 0);  // pending
    // After the two activation events, the query is back to the idle block and the command log is
    // empty, so the tasks were deleted without any report.
    EXPECT_EQ(Activation("vm-g", 1), 0);
    EXPECT_EQ(Query("vm-g")[2], 0u);
    EXPECT_EQ(Query("vm-g")[4], 0u);
    EXPECT_EQ(Activation("vm-g", 0), 0);
    EXPECT_EQ(Query("vm-g"), (std::vector<uint32_t>{5, 1, 4, 1, 4, 5, 0, 0, 0, 0}));
    EXPECT_EQ(CmdLines().size(), 0u);
    EXPECT_TRUE(logs.Contains("uuid:[vm-g], delete a Manual task"));
    EXPECT_TRUE(logs.Contains("uuid:[vm-g], delete a Pending task"));
}

TEST_F(FullScanTest, AStoppedVmKeepsItsTaskDyingThenReportsReasonSix)
{
    Load("dying_timeout=2");
    Configure("vm-v", 1);
    VmFolder("vm-v");
    ASSERT_EQ(Start("vm-v", 2, 2), 0);
    ASSERT_TRUE(WaitCmd("0x132001 vm-v"));
    long before = (long)time(NULL);
    // Reason 6 leaves the task dying and writes one seven-line record: profile, scan type, state,
    // three elapsed times and a record time.
    Finish("vm-v", 2, 6, 0, 3, 0, 0);
    ASSERT_TRUE(qtest::WaitFor([&] { return FileLines(StateFile("vm-v")).size() == 7; }));
    auto t0 = Clock::now();
    std::vector<std::string> rec = FileLines(StateFile("vm-v"));
    EXPECT_EQ(rec[0], "profile_type=2");
    EXPECT_EQ(rec[1], "scan_type=2");
    EXPECT_EQ(rec[2], "state=1");
    EXPECT_EQ(rec[3].rfind("queue_elapsed=", 0), 0u);
    EXPECT_EQ(rec[4].rfind("pause_elapsed=", 0), 0u);
    EXPECT_EQ(rec[5].rfind("run_elapsed=", 0), 0u);
    ASSERT_EQ(rec[6].rfind("record_time=", 0), 0u);
    // Skips the 12 characters of "record_time=" and checks that the time falls within the test's
    // run.
    long at = atol(rec[6].c_str() + 12);
    EXPECT_GE(at, before);
    EXPECT_LE(at, (long)time(NULL));
    // Dying: still known, a second request is refused.
    EXPECT_EQ(Start("vm-v", 2, 2), -16);

    ASSERT_TRUE(WaitCmd("0x132004 vm-v p=2 s=2 reason=6 rc=0 alive=0"));
    auto waited = Clock::now() - t0;
    // With dying_timeout=2, the reason-6 report comes between one and 4.5 seconds after the record
    // appears.
    EXPECT_GE(waited, milliseconds(1000));
    EXPECT_LE(waited, milliseconds(4500));
    // Ending the dying task removes its state file.
    EXPECT_FALSE(Exists(StateFile("vm-v")));
    EXPECT_EQ(Count(OdsLines(), "STOP_ODS vm-v"), 1);
}

TEST_F(FullScanTest, WithoutADyingTimeoutAStoppedVmsTaskEndsAtOnce)
{
    Load("dying_timeout=0");
    Configure("vm-z", 1);
    VmFolder("vm-z");
    ASSERT_EQ(Start("vm-z", 2, 2), 0);
    ASSERT_TRUE(WaitCmd("0x132001 vm-z"));
    Finish("vm-z", 2, 6, 0, 3, 0, 0);
    // The three-second bound shows the report does not wait for any timeout.
    ASSERT_TRUE(WaitCmd("0x132004 vm-z p=2 s=2 reason=6", 1, seconds(3)));
    EXPECT_FALSE(Exists(StateFile("vm-z")));
}

TEST_F(FullScanTest, VmotionSavesAppendRecordsAndEndADyingTaskSilently)
{
    Load("dying_timeout=30");
    Configure("vm-m1", 1);
    VmFolder("vm-m1");
    ASSERT_EQ(Start("vm-m1", 2, 2), 0);
    ASSERT_TRUE(WaitCmd("0x132001 vm-m1"));
    EXPECT_EQ(Save("vm-m1"), 0);
    EXPECT_EQ(Save("vm-m1"), 0);
    // Each save adds a seven-line record, so two saves give 14 lines.
    EXPECT_EQ(FileLines(StateFile("vm-m1")).size(), 14u);
    EXPECT_EQ(Query("vm-m1")[2], 1u);  // still running

    Finish("vm-m1", 2, 6, 0, 3, 0, 0);
    // Turning dying adds a third record, 21 lines in all.
    ASSERT_TRUE(qtest::WaitFor([&] { return FileLines(StateFile("vm-m1")).size() == 21; }));
    EXPECT_EQ(Save("vm-m1"), 0);  // the dying task ends for the move: no report, the file stays
    EXPECT_EQ(Query("vm-m1")[2], 4u);
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(Count(CmdLines(), "0x132004"), 0);
    EXPECT_EQ(FileLines(StateFile("vm-m1")).size(), 21u);

    // A priority scan writes no state file; an id that is no plain name gets none either.
    Configure("vm-p", 1);
    VmFolder("vm-p");
    ASSERT_EQ(Start("vm-p", 2, 4), 0);
    ASSERT_TRUE(WaitCmd("0x132001 vm-p"));
    EXPECT_EQ(Save("vm-p"), 0);
    EXPECT_FALSE(Exists(StateFile("vm-p")));
    EXPECT_EQ(Stop("vm-p", 4), 0);
    ASSERT_TRUE(WaitCmd("0x132004 vm-p"));
    Configure("..", 1);
    ASSERT_EQ(Start("..", 2, 2), 0);
    // The trailing space makes the needle match the id ".." followed by its fields, rather than
    // any line that contains "..".
    ASSERT_TRUE(WaitCmd("0x132001 .. "));
    EXPECT_EQ(Save(".."), 0);
    EXPECT_TRUE(logs.Contains("save_task_state(..): the VM id names no state file"));
    // No state file appears for the ".." id under the guests folder.
    EXPECT_FALSE(Exists(qtest::ModuleWorkDir() + "../guests/am/zq_am.vmotion"));
}

TEST_F(FullScanTest, StopVmAndRestoreActOnDyingTasks)
{
    Load("dying_timeout=30");
    auto t0 = Clock::now();
    // A stop for an unknown VM still answers 0, but only after waiting at least 0.9 s.
    EXPECT_EQ(StopVm("vm-none"), 0);
    EXPECT_GE(Clock::now() - t0, milliseconds(900));

    Configure("vm-r1", 1);
    VmFolder("vm-r1");
    ASSERT_EQ(Start("vm-r1", 2, 2), 0);
    ASSERT_TRUE(WaitCmd("0x132001 vm-r1"));
    // A restore for a VM whose task is still running is refused with -16.
    EXPECT_EQ(Restore("vm-r1", 2, 2, 1), -16);
    EXPECT_TRUE(logs.Contains("qelo_full_scan_restore_task(vm-r1) failed:"));
    Finish("vm-r1", 2, 6, 0, 3, 0, 0);
    ASSERT_TRUE(qtest::WaitFor([&] { return Exists(StateFile("vm-r1")); }));
    // The restored task replaces the dying one silently and is resumed, not started.
    ASSERT_EQ(Restore("vm-r1", 2, 2, 1), 0);
    ASSERT_TRUE(WaitCmd("0x132003 vm-r1 p=2 s=2"));
    EXPECT_EQ(Count(CmdLines(), "0x132004"), 0);
    EXPECT_EQ(Count(OdsLines(), "RESUME_ODS vm-r1"), 1);

    // A VM stop ends a task that turns dying at once instead of after the timeout.
    std::thread stopper([&] { EXPECT_EQ(StopVm("vm-r1"), 0); });
    Finish("vm-r1", 2, 6, 0, 3, 0, 0);
    EXPECT_TRUE(WaitCmd("0x132004 vm-r1 p=2 s=2 reason=6", 1, seconds(10)));
    stopper.join();
    EXPECT_TRUE(logs.Contains("qelo_full_scan_handle_stop_vm(vm-r1): find task on queue("));
}

TEST_F(FullScanTest, TheLocalWalkScansEachRegularFileThroughScanControl)
{
    qtest::TempDir tree;
    // The contents are 12 and 9 bytes long, which are the sizes the scan lines must show.
    qtest::WriteFile(tree / "clean.txt", "nothing here");
    qtest::MakeDirs(tree / "sub/deeper");
    qtest::WriteFile(tree / "sub/deeper/bad.bin", "xxVIRUSxx");
    // The FIFO is not a regular file, so the walk must skip it and never mention it.
    ASSERT_EQ(mkfifo((tree / "pipe").c_str(), 0600), 0);
    Load("local_root=" + tree.path());
    Configure("vm-l", 1);
    ASSERT_EQ(Start("vm-l", 2, 1), 0);
    ASSERT_TRUE(WaitCmd("0x132004 vm-l p=2 s=1 reason=0 rc=0 alive=0"));
    std::vector<std::string> ctrl = CtrlLines();
    EXPECT_EQ(Count(ctrl, "SCAN_SYNC " + tree.path() + "/clean.txt size=12 kind=1"), 1);
    EXPECT_EQ(Count(ctrl, "SCAN_SYNC " + tree.path() + "/sub/deeper/bad.bin size=9 kind=2"), 1);
    EXPECT_EQ(Count(ctrl, "pipe"), 0);
    // A quarantine of the detection backs the file up from the walk's descriptor, with its owner and mode.
    struct stat st;
    ASSERT_EQ(stat((tree / "sub/deeper/bad.bin").c_str(), &st), 0);
    char mode[16];
    // The mode is printed in octal with its file-type bits, matching the ATTR line's format.
    snprintf(mode, sizeof(mode), "%o", (unsigned)st.st_mode);
    EXPECT_EQ(Count(ctrl, "ATTR " + tree.path() + "/sub/deeper/bad.bin kind=0x1000 mode=" + mode + " size=9"), 1);
    // Two files were scanned, one was detected and none failed.
    EXPECT_EQ(Count(CmdLines(), "n=2/1/0"), 1);
    EXPECT_TRUE(WaitCmd("0x132006 " + tree.path() + "/sub/deeper/bad.bin"));
    EXPECT_TRUE(logs.Contains("virus found: 2"));
    // Nothing goes to the on-demand module for a local walk.
    EXPECT_EQ(OdsLines().size(), 0u);
}

TEST_F(FullScanTest, TheLocalWalkFollowsNoSymbolicLink)
{
    qtest::TempDir tree, outside;
    qtest::WriteFile(outside / "secret.txt", "VIRUS outside");
    for (int i = 0; i < 3; ++i)
        qtest::WriteFile(tree / ("f" + std::to_string(i)), "plain");
    qtest::MakeDirs(tree / "sub");
    qtest::WriteFile(tree / "sub/bad.bin", "xxVIRUSxx");
    // These links point to the folder itself, to its parent and to things outside it; none may be
    // followed.
    ASSERT_EQ(symlink(".", (tree / "loop").c_str()), 0);
    ASSERT_EQ(symlink("..", (tree / "sub/up").c_str()), 0);
    ASSERT_EQ(symlink(outside.path().c_str(), (tree / "out").c_str()), 0);
    ASSERT_EQ(symlink((outside / "secret.txt").c_str(), (tree / "secret_link").c_str()), 0);
    Load("local_root=" + tree.path());
    Configure("vm-ln", 1);
    ASSERT_EQ(Start("vm-ln", 2, 1), 0);
    ASSERT_TRUE(WaitCmd("0x132004 vm-ln p=2 s=1 reason=0 rc=0 alive=0"));
    std::vector<std::string> ctrl = CtrlLines();
    // Only f0, f1, f2 and sub/bad.bin are scanned.
    EXPECT_EQ(Count(ctrl, "SCAN_SYNC"), 4);
    EXPECT_EQ(Count(ctrl, "loop"), 0);
    EXPECT_EQ(Count(ctrl, "/up/"), 0);
    EXPECT_EQ(Count(ctrl, "secret"), 0);
    EXPECT_EQ(Count(ctrl, "SCAN_SYNC " + tree.path() + "/sub/bad.bin size=9 kind=2"), 1);
    EXPECT_EQ(Count(CmdLines(), "n=4/1/0"), 1);
}

TEST_F(FullScanTest, TheLocalWalkEndsAtItsDepthLimit)
{
    qtest::TempDir tree;
    std::string deep = tree.path();
    // Forty nested folders put the file deeper than the walk descends, so nothing is scanned.
    for (int i = 0; i < 40; ++i)
        deep += "/d";
    qtest::MakeDirs(deep);
    qtest::WriteFile(deep + "/too_deep.txt", "VIRUS");
    Load("local_root=" + tree.path());
    Configure("vm-l2", 1);
    ASSERT_EQ(Start("vm-l2", 2, 1), 0);
    ASSERT_TRUE(WaitCmd("0x132004 vm-l2 p=2 s=1 reason=0 rc=0 alive=0"));
    std::string report = CmdLines().back();
    // The last eight characters of the report are " n=0/0/0".
    EXPECT_EQ(report.substr(report.size() - 8), " n=0/0/0") << report;
    EXPECT_EQ(Count(CtrlLines(), "SCAN_SYNC"), 0);
}

TEST_F(FullScanTest, UnloadEndsTasksOnEveryListWithTheirReports)
{
    // Left at unload: a dying task, a priority task that notify_stop does not end and a task pending behind
    // it. Each ends with its report: the dying one with the reason it began dying with, the others as
    // stopped; the leak check of the test program sees whether they are freed.
    Load("dying_timeout=30");
    Configure("vm-u1", 1);
    Configure("vm-u2", 2);
    VmFolder("vm-u1");
    ASSERT_EQ(Start("vm-u1", 2, 2), 0);
    ASSERT_TRUE(WaitCmd("0x132001 vm-u1"));
    Finish("vm-u1", 2, 6, 0, 1, 0, 0);
    ASSERT_TRUE(qtest::WaitFor([&] { return Exists(StateFile("vm-u1")); }));
    // With no workers, both vm-u2 tasks stay queued or pending until the unload.
    ASSERT_EQ(SetWorker(0), 0);
    ASSERT_EQ(Start("vm-u2", 2, 4), 0);
    ASSERT_EQ(Start("vm-u2", 4, 3), 0);
    Unload();
    std::vector<std::string> cmd = CmdLines();
    // Exactly one report for each of the three tasks left behind.
    EXPECT_EQ(Count(cmd, "0x132004"), 3);
    EXPECT_EQ(Count(cmd, "0x132004 vm-u1 p=2 s=2 reason=6 rc=0 alive=0"), 1);
    EXPECT_EQ(Count(cmd, "0x132004 vm-u2 p=2 s=4 reason=1 rc=0 alive=0"), 1);
    EXPECT_EQ(Count(cmd, "0x132004 vm-u2 p=4 s=3 reason=1 rc=0 alive=0"), 1);
    EXPECT_EQ(Count(cmd, "0x132001 vm-u2"), 0);
}

namespace {

std::atomic<int> g_picked{0};

// Counts each pick, then sleeps 200 ms so the worker still holds the task it took while Unload
// runs.
void HoldAfterPick()
{
    g_picked++;
    std::this_thread::sleep_for(milliseconds(200));
}

}  // namespace

TEST_F(FullScanTest, ATaskTakenJustBeforeTheModuleStopsEndsWithItsReport)
{
    Load("nr_worker=1");
    Configure("vm-t", 1);
    void *h = dlopen("libqelo_fullscan.so", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(h, nullptr);
    // dlsym returns the address of the module's function-pointer variable, hence the pointer to a
    // pointer; writing to it installs the hook.
    auto **hook = static_cast<void (**)(void)>(dlsym(h, "full_scan_after_pick"));
    // The module stays loaded by the loader, so the pointer is still good after this handle is
    // closed.
    dlclose(h);
    ASSERT_NE(hook, nullptr);
    g_picked = 0;
    *hook = HoldAfterPick;
    ASSERT_EQ(Start("vm-t", 2, 2), 0);
    // Unload is called only once the worker has picked the task.
    ASSERT_TRUE(qtest::WaitFor([] { return g_picked.load() == 1; }));
    Unload();  // while the worker holds the task it took
    std::vector<std::string> cmd = CmdLines();
    EXPECT_EQ(Count(cmd, "0x132004 vm-t p=2 s=2 reason=1 rc=0 alive=0"), 1);
    // It never started: no start line, nothing asked of the on-demand module.
    EXPECT_EQ(Count(cmd, "0x132001 vm-t"), 0);
    EXPECT_EQ(Count(OdsLines(), "vm-t"), 0);
}

namespace {

// g_poolHeld is the gate that the blocked destructor waits on, and g_holding shows that the pool's
// thread has reached it.
std::atomic<bool> g_poolHeld{false};
std::atomic<bool> g_holding{false};
std::thread::id g_testThread;
const uint32_t kNoModule = 0x519000;  // a module outside the system, never loaded here

// The payload destructor of a record on the bus's one-thread pool: run by the pool's thread (which then
// delivers nothing else until released), unless the sender's release came last.
void HoldThePool(void *p)
{
    free(p);
    // When the test thread's own release drops the last reference, the destructor runs here and
    // must not block the test.
    if (std::this_thread::get_id() == g_testThread)
        return;
    g_holding = true;
    // The pool's thread is held for at most 30 seconds, until the test clears g_poolHeld.
    qtest::WaitFor([] { return !g_poolHeld.load(); }, seconds(30));
}

void SendOnThePool(uint32_t destination, uint32_t event_id, uint32_t flags, void *payload,
                   qelo_event_destructor_fn destructor)
{
    // Sent as if from the full scan module; this thread's reference is dropped at once, leaving
    // the bus to deliver and free the event.
    qelo_event *e = qelo_event_alloc(0);
    ASSERT_NE(e, nullptr);
    e->destination = destination;
    e->source = QELO_EVENT_MANUALSCAN;
    e->event_id = event_id;
    e->class_flags = flags;
    e->payload = payload;
    e->payload_destructor = destructor;
    send_qelo_event_async(e);
    qelo_event_release(e);
}

}  // namespace

TEST_F(FullScanTest, TheEndLineFollowsTheScansDetections)
{
    Load("nr_worker=1");
    Configure("vm-o", 1);
    ASSERT_EQ(Start("vm-o", 2, 2), 0);
    ASSERT_TRUE(WaitCmd("0x132001 vm-o"));
    // A detection queued as scan control queues it while its queue is slow, then the scan's end.
    g_testThread = std::this_thread::get_id();
    g_poolHeld = true;
    g_holding = false;
    // Each try sends a record to a module that is not loaded. Its destructor holds the pool only
    // if the pool's thread frees it, so up to 50 tries are made until one does.
    for (int i = 0; i < 50 && !g_holding; ++i) {
        SendOnThePool(kNoModule, 0, QELO_EVENT_FLAG_SINGLE, malloc(1), HoldThePool);
        qtest::WaitFor([] { return g_holding.load(); }, seconds(1));
    }
    ASSERT_TRUE(g_holding);
    // This detection is queued behind the held pool and is freed by the bus's scan-result
    // destructor.
    qelo_scan_result *r = static_cast<qelo_scan_result *>(calloc(1, sizeof(qelo_scan_result)));
    r->target = strdup("/o/detected.bin");
    r->virus_found = 2;
    SendOnThePool(QELO_EVENT_CMD_HANDLER, QELO_EVENT_CMD_HANDLER_SCAN_RESULT,
                  QELO_EVENT_FLAG_DROPPABLE | QELO_EVENT_FLAG_SINGLE, r,
                  reinterpret_cast<qelo_event_destructor_fn>(qelo_event_free_scan_result));
    Finish("vm-o", 2, 0, 0, 3, 1, 0);
    // The stop reaching the on-demand module shows the scan has ended on the module's side while
    // its detection is still held.
    ASSERT_TRUE(WaitOds("STOP_ODS vm-o"));
    std::this_thread::sleep_for(milliseconds(300));
    g_poolHeld = false;
    ASSERT_TRUE(WaitCmd("0x132004 vm-o p=2 s=2 reason=0 rc=0 alive=0"));
    ASSERT_TRUE(WaitCmd("0x132006 /o/detected.bin"));
    std::vector<std::string> cmd = CmdLines();
    // Both indexes start past the end, so a missing line fails the comparison below.
    size_t detection = cmd.size(), end = cmd.size();
    for (size_t i = 0; i < cmd.size(); ++i) {
        if (cmd[i].find("0x132006 /o/detected.bin") != std::string::npos)
            detection = i;
        if (cmd[i].find("0x132004 vm-o") != std::string::npos)
            end = i;
    }
    // The detection line has to come before the end line in the command log.
    EXPECT_LT(detection, end);
}
