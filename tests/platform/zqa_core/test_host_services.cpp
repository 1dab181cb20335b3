// The agent host's services in the agent core stand-in: settings tree, pid files, running programs,
// permissions, the scaled clock, trace switches, the disk log and the thread base.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>

#include <gtest/gtest.h>
#include <wx/init.h>

#include "test_support.h"
#include "zqa_clock.h"
#include "zqa_dom.h"
#include "zqa_log.h"
#include "zqa_process.h"
#include "zqa_runnable.h"

using namespace ZqaCore;

namespace {

// A settings tree that is the process's current one for the test's lifetime.
struct DomScope {
    // Holds a tree made by CDom::New and releases it on scope exit. The first tree made while none
    // is current becomes CDom::Current. The clock and log tests below rely on that to have their
    // keys read without passing the tree.
    DomScope() : dom(CDom::New(nullptr, nullptr, nullptr, false)) {}
    ~DomScope() { dom->Release(); }
    CDom *dom;
};

}  // namespace

TEST(ZqaDom, TypedKeysAndTheCurrentTree)
{
    // Checked before this test makes any tree.
    ASSERT_EQ(CDom::Current(), nullptr);
    DomScope s;
    CDom *dom = s.dom;
    EXPECT_EQ(CDom::Current(), dom);
    // A second tree made while one is current does not take its place.
    CDom *second = CDom::New(nullptr, nullptr, nullptr, false);
    EXPECT_EQ(CDom::Current(), dom);  // the first tree stays the process's tree
    second->Release();

    dom->Set("t", "v\xc3\xa9");
    dom->Set("b", true);
    // This value is below the 32-bit range, so it must be kept as a 64-bit integer.
    dom->Set("i", int64_t{-9000000000});
    dom->SetWx("w", wxString::FromUTF8("\xc3\xa9t\xc3\xa9"));
    EXPECT_EQ(dom->Get("t"), "v\xc3\xa9");
    EXPECT_EQ(dom->GetWxString("t"), wxString::FromUTF8("v\xc3\xa9"));
    EXPECT_EQ(dom->Get("w"), "\xc3\xa9t\xc3\xa9");
    // Typed values read back as text in plain form: "true" for the bool and decimal digits for the
    // integer.
    EXPECT_EQ(dom->Get("b"), "true");
    EXPECT_TRUE(dom->GetBool("b"));
    EXPECT_EQ(dom->Get("i"), "-9000000000");
    EXPECT_EQ(dom->GetInt64("i"), -9000000000);
    EXPECT_EQ(dom->TypeOf("i"), CDom::Type::Int);
    EXPECT_EQ(dom->Get("absent"), "");
    EXPECT_EQ(dom->GetWxString("absent"), "");
    EXPECT_FALSE(dom->Has("absent"));
    // The fallback 7 is returned because the text value does not read as an integer.
    EXPECT_EQ(dom->GetInt64("t", 7), 7);
    dom->Set("b", "now text");  // a key takes the kind of its last value
    EXPECT_EQ(dom->TypeOf("b"), CDom::Type::Text);
    dom->Set("app.path.work", "/w");
    // The plugin work folder is app.path.work joined with the plugin name: "/w" + "/diag".
    EXPECT_EQ(dom->GetPluginWorkdirWx("diag"), "/w/diag");
}

TEST(ZqaPidFile, ReadsOnlyWellFormedPids)
{
    qtest::TempDir t;
    const std::string p = t / "x.pid";
    // A missing file reads as 0, the same value as any malformed content.
    EXPECT_EQ(ReadPidFile(p), 0);  // missing
    struct Case {
        const char *text;
        int pid;
    } cases[] = {{"123\n", 123}, {"77", 77}, {"", 0}, {"abc\n", 0}, {"12x\n", 0}, {"-5\n", 0}, {"0\n", 0},
                 {"99999999999\n", 0}};
    for (const Case &c : cases) {
        qtest::WriteFile(p, c.text);
        EXPECT_EQ(ReadPidFile(p), c.pid) << c.text;
    }
    ASSERT_TRUE(WritePidFile(p));
    // The file holds the current pid followed by one newline.
    EXPECT_EQ(qtest::ReadFile(p), std::to_string(getpid()) + "\n");
    EXPECT_EQ(ReadPidFile(p), getpid());
    // The write leaves no .tmp file next to the pid file.
    EXPECT_NE(access((p + ".tmp").c_str(), F_OK), 0);
    // Writing fails when the folder does not exist.
    EXPECT_FALSE(WritePidFile(t / "no/such/dir/x.pid"));
}

TEST(ZqaExecute, RunsWithoutAShellAndReportsFailures)
{
    wxString out, err;
    int status = -2;
    wxArrayString args;
    // The arguments carry shell characters. Echo printing them unchanged shows that no shell
    // expanded them.
    args.Add("a;b $HOME");
    args.Add("`x`");
    EXPECT_TRUE(Execute("/bin/echo", args, out, status, err)) << err;
    EXPECT_EQ(out, "a;b $HOME `x`\n");
    EXPECT_EQ(status, 0);

    wxArrayString script;
    script.Add("-c");
    script.Add("echo oops >&2; exit 4");
    // A nonzero exit counts as failure: status holds the exit code, and err carries both a message
    // and the program's standard error.
    EXPECT_FALSE(Execute("/bin/sh", script, out, status, err));
    EXPECT_EQ(status, 4);
    EXPECT_NE(err.Find("exited with status 4"), wxNOT_FOUND) << err;
    EXPECT_NE(err.Find("oops"), wxNOT_FOUND) << err;

    // A program that cannot be started fails with a message that names it.
    EXPECT_FALSE(Execute("/no/such/program", wxArrayString(), out, status, err));
    EXPECT_NE(err.Find("cannot run '/no/such/program'"), wxNOT_FOUND) << err;
}

TEST(ZqaSecure, RemovesGroupAndOtherPermissions)
{
    qtest::TempDir t;
    qtest::MakeDirs(t / "d/sub");
    qtest::WriteFile(t / "d/sub/f", "x");
    // Everything starts fully open so that every cleared bit shows.
    for (const char *p : {"d", "d/sub", "d/sub/f"}) chmod((t / p).c_str(), 0777);
    auto mode = [&](const char *p) {
        struct stat st;
        stat((t / p).c_str(), &st);
        return st.st_mode & 07777;
    };
    // Without recursion, only the named folder loses its group and other bits; its subfolder stays
    // 0777.
    ASSERT_TRUE(SecureFileOrDirectory(t / "d", false));
    EXPECT_EQ(mode("d"), 0700u);
    EXPECT_EQ(mode("d/sub"), 0777u);
    // With recursion, every level below is cleared too, files included: 0777 becomes 0700, keeping
    // the owner's bits.
    ASSERT_TRUE(SecureFileOrDirectory(t / "d", true));
    EXPECT_EQ(mode("d/sub"), 0700u);
    EXPECT_EQ(mode("d/sub/f"), 0700u);
    // A missing path fails.
    EXPECT_FALSE(SecureFileOrDirectory(t / "missing", false));
}

TEST(ZqaClock, ScaledWaitsCountAtFullLength)
{
    qtest::TempDir t;
    DomScope s;
    s.dom->Set("app.path.work", t.path().c_str());
    // No control file in the work folder yet, so the scale is 1.
    EXPECT_EQ(TimeScale(), 1);
    // A later working folder is read afresh.
    qtest::MakeDirs(t / "fast");
    // zqa_core.ctl in the work folder sets time_scale; a leading line starting with # is accepted.
    qtest::WriteFile(t / "fast/zqa_core.ctl", "# test clock\ntime_scale 100\n");
    s.dom->Set("app.path.work", (t / "fast").c_str());
    EXPECT_EQ(TimeScale(), 100);

    const int64_t before = TimeNowMillis();
    const auto realStart = std::chrono::steady_clock::now();
    EXPECT_TRUE(SleepMillis(3000));
    const auto realMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - realStart).count();
    // TimeNowMillis runs on the scaled clock, so 3000 scaled ms pass while only about 3000 / 100 =
    // 30 real ms elapse.
    EXPECT_GE(TimeNowMillis() - before, 3000);
    EXPECT_LT(realMs, 2500);  // 30 ms asked of the real clock; generous for a loaded machine
    // A zero-length sleep also succeeds.
    EXPECT_TRUE(SleepMillis(0));
}

TEST(ZqaLog, TraceSwitchesAndTheDiskLog)
{
    qtest::TempDir t;
    DomScope s;
    EXPECT_FALSE(LogTraceIsEnabled("Appl"));
    // app.trace takes a comma-separated list with spaces allowed, and app.trace+ adds further
    // names.
    s.dom->Set("app.trace", "Cmd, Appl");
    s.dom->Set("app.trace+", "zqa.Heartbeat");
    EXPECT_TRUE(LogTraceIsEnabled("Appl"));
    EXPECT_TRUE(LogTraceIsEnabled("zqa.Heartbeat"));
    // Names match whole: neither a prefix of a listed name nor an empty name is enabled.
    EXPECT_FALSE(LogTraceIsEnabled("App"));
    EXPECT_FALSE(LogTraceIsEnabled(""));

    // The log path needs both app.path.work and app.log.name; it is the work folder joined with
    // the name plus ".log".
    EXPECT_EQ(LogFilePath(), "");  // standard error until both keys exist
    s.dom->Set("app.path.work", t.path().c_str());
    EXPECT_EQ(LogFilePath(), "");
    s.dom->Set("app.log.name", "agent");
    EXPECT_EQ(LogFilePath(), t / "agent.log");

    // SetActiveTarget returns the previous target. It is put back at the end, and the disk target
    // it hands back is deleted there.
    wxLog *old = wxLog::SetActiveTarget(new CLog2Disk);
    wxLogError("bad %d", 1);
    wxLogMessage("plain");
    // Flushes the buffered framework messages to the file before the trace line is written and the
    // file is read.
    wxLog::FlushActive();
    LogTrace("Appl", "traced %s", "line");
    delete wxLog::SetActiveTarget(old);
    const std::string log = qtest::ReadFile(t / "agent.log");
    // Errors carry an "Error: " prefix, plain messages none, and trace lines " Trace(<name>): ".
    EXPECT_NE(log.find("Error: bad 1\n"), std::string::npos) << log;
    EXPECT_NE(log.find("plain\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" Trace(Appl): traced line\n"), std::string::npos) << log;
    struct stat st;
    stat((t / "agent.log").c_str(), &st);
    // The log file has no group or other permission bits.
    EXPECT_EQ(st.st_mode & 077, 0u);
}

namespace {
// Counts its runs, then blocks in TestDestroy until an exit request arrives or its 30000 limit
// runs out. sawExit keeps what TestDestroy returned.
class Counter : public CRunnable {
public:
    std::atomic<int> runs{0};
    std::atomic<bool> sawExit{false};

protected:
    void run() override
    {
        ++runs;
        sawExit = TestDestroy(30000, nullptr);
    }
};
}  // namespace

TEST(ZqaRunnable, StartsRunsAndJoins)
{
    wxInitializer framework;  // threads need the framework's thread module
    ASSERT_TRUE(framework.IsOk());
    // The signal used to delete threads lies in the real-time signal range.
    const int sig = CRunnable::SigThreadDelete();
    EXPECT_GE(sig, SIGRTMIN);
    EXPECT_LE(sig, SIGRTMAX);

    Counter c;
    // Joining a thread that was never started returns -1.
    EXPECT_EQ(c.join(), -1);  // never started
    ASSERT_TRUE(c.start(50, true, 0));
    // A second start on the same object is refused.
    EXPECT_FALSE(c.start(50, true, 0));  // once only
    // Without this request, run would stay in TestDestroy until its limit and join would wait that
    // long.
    c.requestExit();
    c.join();
    EXPECT_EQ(c.runs.load(), 1);
    EXPECT_TRUE(c.sawExit.load());
    // interrupt returns false once the thread has been joined.
    EXPECT_FALSE(c.interrupt());  // not interruptible, and no longer running
}
