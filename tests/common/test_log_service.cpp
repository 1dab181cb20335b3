// The logging service end to end: producers log through GLib, the writer thread writes the files.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "install_root.h"
#include "logsvc_support.h"
#include "qelo_log.h"
#include "qelo_prefix.h"
#include "test_support.h"

using logsvc_test::LinesWith;
using logsvc_test::SplitLines;
using logsvc_test::StdoutCapture;

namespace {

// Paths come from a private installation root, fixed before the first path use.
const std::string &g_root = qtest::ProcessInstallRoot();

bool Exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Runs fn on a thread of its own (so its log uuid dies with it) and waits for it.
template <typename Fn>
void OnThread(Fn fn)
{
    std::thread t(fn);
    t.join();
}

// Each test gets a temporary log folder that is also the working folder (the guest filter file is read
// from there), standard output captured into a file, and the log settings at their defaults.
class LogService : public ::testing::Test {
protected:
    void SetUp() override
    {
        // First use logs through GLib; keep that line out of the writer's queue.
        {
            qtest::LogCapture quiet;
            QELOPrefix::GetInstance();
        }
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        old_cwd_ = cwd;
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
        stdout_.reset(new StdoutCapture(dir_ / "stdout.txt"));
        qelo_log_path = strdup(dir_.path().c_str());
        qelo_log_file_MB = 10;
        qelo_log_file_count = 5;
        qelo_log_queue_size = 10000;
        qelo_log_mask = 0x1f;
        q_drop_len = 0;
        ASSERT_EQ(qelo_log_key_init(), 0);
    }

    void TearDown() override
    {
        Stop();
        std::string out = stdout_->Restore();
        if (HasFailure()) {
            // The test's own failure messages went to the captured output; show them again.
            for (auto &l : SplitLines(out))
                if (!l.empty() && !isdigit((unsigned char)l[0]))
                    printf("%s\n", l.c_str());
        }
        if (chdir(old_cwd_.c_str()) != 0)
            ADD_FAILURE() << "cannot return to " << old_cwd_;
        free(qelo_log_path);
        qelo_log_path = NULL;
        qelo_log_mask = 0x1f;
    }

    void Start()
    {
        old_handler_ = g_log_set_default_handler(g_log_default_handler, NULL);
        qelo_log_init();
        started_ = true;
    }

    void Stop()
    {
        if (!started_)
            return;
        qelo_log_fini();
        g_log_set_default_handler(old_handler_, NULL);
        started_ = false;
    }

    std::string Path(const std::string &name) const { return dir_ / name; }
    std::string Read(const std::string &name) const { return qtest::ReadFile(Path(name)); }

    bool WaitForText(const std::string &name, const std::string &needle,
                     std::chrono::milliseconds deadline = std::chrono::seconds(5))
    {
        return qtest::WaitFor([&] { return Read(name).find(needle) != std::string::npos; }, deadline);
    }

    // The writer's own lines (filter checks) reach the main file with the next batch's flush: keep a
    // message flowing while waiting for them.
    bool WaitForTextTicking(const std::string &name, const std::string &needle)
    {
        int polls = 0;
        return qtest::WaitFor([&] {
            if (polls++ % 20 == 0)
                QELO_LOG(4, "tick");
            return Read(name).find(needle) != std::string::npos;
        });
    }

    qtest::TempDir dir_;
    std::string old_cwd_;
    std::unique_ptr<StdoutCapture> stdout_;
    GLogFunc old_handler_ = nullptr;
    bool started_ = false;
};

// The message text of a written line: between the time stamp and the last " | ".
std::string TextOf(const std::string &line)
{
    size_t start = line.find(": ");
    size_t end = line.rfind(" | ");
    if (start == std::string::npos || end == std::string::npos || end < start + 2)
        return "";
    return line.substr(start + 2, end - start - 2);
}

TEST_F(LogService, LineCarriesTimePidTidSequenceAndOnlyOneLinePerMessage)
{
    Start();
    int tid = (int)syscall(SYS_gettid);
    QELO_LOG(4, "format probe %d", 42);
    QELO_LOG(4, "crlf a\rb\nc");
    QELO_LOG(5, "notice is off by default");
    ASSERT_TRUE(WaitForText("zq_am.log", "crlf a b c"));
    Stop();

    std::string log = Read("zq_am.log");
    auto probe = LinesWith(log, "format probe 42");
    ASSERT_EQ(probe.size(), 1u) << log;
    std::regex form(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}: \[zq_am/4\] \| format probe 42 \| )"
                    R"(\S+:\d+:\S+ \| [0-9A-F]+:[0-9A-F]+:\d+::$)");
    EXPECT_TRUE(std::regex_match(probe[0], form)) << probe[0];
    char ids[64];
    snprintf(ids, sizeof ids, " | %X:%X:", (unsigned)getpid(), (unsigned)tid);
    EXPECT_NE(probe[0].find(ids), std::string::npos) << probe[0];

    // CR and LF inside the text become blanks: the message stays one line.
    EXPECT_EQ(LinesWith(log, "crlf a b c").size(), 1u) << log;
    EXPECT_TRUE(LinesWith(log, "notice is off").empty());

    // Sequence ids rise from one message to the next.
    std::regex seq(R"(:(\d+)::$)");
    std::smatch m1, m2;
    std::string crlf = LinesWith(log, "crlf a b c")[0];
    ASSERT_TRUE(std::regex_search(probe[0], m1, seq));
    ASSERT_TRUE(std::regex_search(crlf, m2, seq));
    EXPECT_LT(std::stol(m1[1]), std::stol(m2[1]));

    // Every line also goes to standard output.
    EXPECT_NE(stdout_->Restore().find("format probe 42"), std::string::npos);
}

TEST_F(LogService, LongTextsAreCutToTheMessageAndDirectWriterBounds)
{
    Start();
    std::string big(3000, 'x');
    g_log(NULL, G_LOG_LEVEL_MESSAGE, "%s", big.c_str());
    QELO_LOG(4, "after the long one");
    ASSERT_TRUE(WaitForText("zq_am.log", "after the long one"));
    Stop();
    auto lines = LinesWith(Read("zq_am.log"), "xxxxxxxx");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(TextOf(lines[0]), std::string(2048, 'x'));

    // The direct writer formats into 2048 bytes: 2047 characters, domain "log", no queue involved.
    FILE *f = fopen(Path("direct.log").c_str(), "w");
    ASSERT_NE(f, nullptr);
    qelo_log_log(f, "%s", big.c_str());
    fclose(f);
    auto direct = SplitLines(Read("direct.log"));
    ASSERT_EQ(direct.size(), 1u);
    EXPECT_EQ(TextOf(direct[0]), std::string(2047, 'x'));
    EXPECT_EQ(direct[0].substr(direct[0].size() - 4), ":log") << direct[0].substr(direct[0].size() - 40);
}

// "zq_am.log" as a FIFO without a reader stalls the writer in its open, so the queue fills up.
class LogQueue : public LogService {
protected:
    void SetUp() override
    {
        LogService::SetUp();
        old_pipe_ = signal(SIGPIPE, SIG_IGN);
        ASSERT_EQ(mkfifo(Path("zq_am.log").c_str(), 0600), 0);
    }
    void TearDown() override
    {
        if (started_) {
            if (reader_ < 0)
                reader_ = open(Path("zq_am.log").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            StopDraining();
        }
        LogService::TearDown();
        if (reader_ >= 0)
            close(reader_);
        signal(SIGPIPE, old_pipe_);
    }

    // Opening the read end lets the stalled writer's open complete.
    void OpenReader()
    {
        reader_ = open(Path("zq_am.log").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(reader_, 0) << strerror(errno);
    }

    // Reads from the FIFO until pred holds on all that was read or the deadline passes.
    template <typename Pred>
    bool ReadUntil(std::string &got, Pred pred, std::chrono::seconds deadline = std::chrono::seconds(20))
    {
        auto end = std::chrono::steady_clock::now() + deadline;
        char buf[65536];
        while (!pred(got)) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            struct pollfd p = {reader_, POLLIN, 0};
            if (poll(&p, 1, (int)left.count()) <= 0)
                continue;
            ssize_t n = read(reader_, buf, sizeof buf);
            if (n <= 0)
                return pred(got);
            got.append(buf, (size_t)n);
        }
        return true;
    }

    // Stops the service while the FIFO keeps being read, so the writer never blocks on a full pipe; returns
    // what arrived meanwhile.
    std::string StopDraining()
    {
        std::atomic<bool> stopped{false};
        std::string rest;
        std::thread drain([&] {
            char buf[65536];
            for (;;) {
                struct pollfd p = {reader_, POLLIN, 0};
                poll(&p, 1, 50);
                ssize_t n = read(reader_, buf, sizeof buf);
                if (n > 0)
                    rest.append(buf, (size_t)n);
                else if (stopped && (n == 0 || errno != EAGAIN))
                    break;
            }
        });
        Stop();
        stopped = true;
        drain.join();
        return rest;
    }

    int reader_ = -1;
    void (*old_pipe_)(int) = SIG_DFL;
};

TEST_F(LogQueue, FullQueueDropsAndCountsThenTheBacklogArrivesInOrder)
{
    Start();
    for (int i = 0; i < 10001; ++i)
        QELO_LOG(4, "queued %05d", i);
    EXPECT_EQ(q_drop_len, 1u);
    EXPECT_EQ(g_async_queue_length(qelo_log_queue), 10000);

    OpenReader();
    std::string got;
    ASSERT_TRUE(ReadUntil(got, [](const std::string &s) { return s.find("queued 09999 |") != std::string::npos; }));
    got += StopDraining();

    std::vector<int> order;
    int pressure = 0;
    for (auto &l : SplitLines(got)) {
        if (l.find(">>log queue = ") != std::string::npos) {
            ++pressure;
            EXPECT_NE(l.find(">>log queue = 9999/0/10000 drop:1 "), std::string::npos) << l;
            EXPECT_TRUE(order.empty()) << "the pressure line comes before the batch";
        }
        size_t at = l.find("queued ");
        if (at != std::string::npos)
            order.push_back(std::stoi(l.substr(at + 7, 5)));
    }
    EXPECT_EQ(pressure, 1);
    ASSERT_EQ(order.size(), 10000u);
    for (int i = 0; i < 10000; ++i)
        ASSERT_EQ(order[i], i);
}

TEST_F(LogQueue, FiniWritesWhatIsStillQueuedBeforeTheWriterLeaves)
{
    Start();
    for (int i = 0; i < 100; ++i)
        QELO_LOG(4, "queued before stop %d", i);
    int32_t deleted = g_log_delete_count;

    // The stop request reaches the writer while it still stalls in its open; the lines queued before the
    // request must still reach the file, not be freed unwritten.
    std::thread fini([this] { qelo_log_fini(); });
    ASSERT_TRUE(qtest::WaitFor([] { return g_atomic_int_get(&qelo_log_stop) == 1; }));
    OpenReader();
    fini.join();
    std::string got;
    ReadUntil(got, [](const std::string &) { return false; }, std::chrono::seconds(5));
    Stop();

    EXPECT_GE(g_log_delete_count - deleted, 100);
    EXPECT_EQ(qelo_log_thread, nullptr);
    for (int i = 0; i < 100; ++i)
        EXPECT_NE(got.find("queued before stop " + std::to_string(i) + " |"), std::string::npos) << i;
}

TEST_F(LogService, RotationMovesTheFullFileAsNewestAndLogsIntoIt)
{
    qelo_log_file_MB = 1;
    qelo_log_file_count = 5;
    std::string old(1048576, 'o');
    old[1048575] = '\n';
    qtest::WriteFile(Path("zq_am.log"), old);
    Start();
    QELO_LOG(4, "first message");
    ASSERT_TRUE(WaitForText("zq_am-01.log", " success"));
    QELO_LOG(4, "second message");
    ASSERT_TRUE(WaitForText("zq_am.log", "second message"));
    Stop();

    std::string rotated = Read("zq_am-01.log");
    ASSERT_EQ(rotated.compare(0, old.size(), old), 0);
    auto lines = SplitLines(rotated.substr(old.size()));
    ASSERT_EQ(lines.size(), 6u) << rotated.substr(old.size());
    EXPECT_NE(lines[0].find("first message"), std::string::npos);
    EXPECT_NE(lines[1].find("[zq_am/5] | Check log rotate zq_am 0/5 drop:0 "), std::string::npos) << lines[1];
    for (int i = 0; i < 3; ++i) {
        std::string missing = Path("zq_am-0" + std::to_string(3 - i) + ".log");
        EXPECT_NE(lines[2 + i].find("acceess file " + missing + " failed (2) No such file or directory"),
                  std::string::npos)
            << lines[2 + i];
    }
    EXPECT_NE(lines[5].find("mv " + Path("zq_am.log") + " -> " + Path("zq_am-01.log") + " success | qelo_log:"),
              std::string::npos)
        << lines[5];

    // The stream went on in a fresh file that holds none of the rotation's lines.
    std::string fresh = Read("zq_am.log");
    EXPECT_EQ(fresh.find("first message"), std::string::npos);
    EXPECT_EQ(fresh.find("mv "), std::string::npos);
    EXPECT_NE(fresh.find("second message"), std::string::npos);
    EXPECT_FALSE(Exists(Path("zq_am-02.log")));
}

TEST_F(LogService, RotationShiftsOlderFilesAndOverwritesTheOldest)
{
    qelo_log_file_MB = 1;
    qelo_log_file_count = 3;
    qtest::WriteFile(Path("zq_am.log"), std::string(1048576, 'c'));
    qtest::WriteFile(Path("zq_am-01.log"), "newer\n");
    qtest::WriteFile(Path("zq_am-02.log"), "oldest\n");
    Start();
    QELO_LOG(4, "trigger");
    ASSERT_TRUE(WaitForText("zq_am-01.log", " success"));
    Stop();
    EXPECT_EQ(Read("zq_am-02.log"), "newer\n");
    EXPECT_EQ(Read("zq_am-01.log").compare(0, 1048576, std::string(1048576, 'c')), 0);
    EXPECT_FALSE(Exists(Path("zq_am-03.log")));
    EXPECT_EQ(LinesWith(Read("zq_am-01.log"), " success").size(), 2u);
}

TEST_F(LogService, CountOfOneDisablesRotation)
{
    qelo_log_file_MB = 1;
    qelo_log_file_count = 1;
    qtest::WriteFile(Path("zq_am.log"), std::string(1048576 + 10, 'z'));
    Start();
    QELO_LOG(4, "too big already");
    ASSERT_TRUE(WaitForText("zq_am.log", "Disable log rotate because log count = 1 | qelo_log:"));
    Stop();
    EXPECT_FALSE(Exists(Path("zq_am-01.log")));
    EXPECT_NE(Read("zq_am.log").find("too big already"), std::string::npos);
}

TEST_F(LogService, RotationIsCheckedOnTheFirstAndEveryThousandthMessage)
{
    Start();
    for (int i = 0; i < 2001; ++i)
        QELO_LOG(4, "count %04d", i);
    ASSERT_TRUE(WaitForText("zq_am.log", "count 2000 |"));
    Stop();
    std::string log = Read("zq_am.log");
    auto checks = LinesWith(log, "Check log rotate zq_am ");
    EXPECT_EQ(checks.size(), 3u);
    // Each check follows the message that triggered it: the 1st, the 1001st and the 2001st.
    auto lines = SplitLines(log);
    std::vector<std::string> before;
    for (size_t i = 1; i < lines.size(); ++i)
        if (lines[i].find("Check log rotate zq_am ") != std::string::npos)
            before.push_back(TextOf(lines[i - 1]).substr(0, 22));
    EXPECT_EQ(before, (std::vector<std::string>{"[zq_am/4] | count 0000", "[zq_am/4] | count 1000",
                                                "[zq_am/4] | count 2000"}));
}

TEST_F(LogService, ListedGuestGetsItsOwnFileBesideTheMainOne)
{
    qtest::WriteFile("zq_am-guest.ini", "1111-2222\n0000-0000-0000\n../evil");
    Start();
    std::string guest = "zq_am-guest-0000-0000-0000.log";
    OnThread([&] {
        qelo_log_set_uuid("0000-0000-0000");
        // The filter is read within about a second; keep logging until the guest stream exists.
        int polls = 0;
        EXPECT_TRUE(qtest::WaitFor([&] {
            if (polls++ % 20 == 0)
                QELO_LOG(4, "guest ping");
            return Read("zq_am.log").find(">>create log for 0000-0000-0000") != std::string::npos;
        }));
        QELO_LOG(4, "guest done");
    });
    OnThread([&] {
        // Not a uuid: it never names a file, and its lines carry no uuid.
        qelo_log_set_uuid("../evil");
        QELO_LOG(4, "evil line");
    });
    QELO_LOG(4, "host line");
    ASSERT_TRUE(WaitForText("zq_am.log", "host line"));
    ASSERT_TRUE(WaitForText("zq_am.log", "guest done"));
    // Guest files are left to stdio buffering: read them once the writer has closed them.
    Stop();

    std::string main_log = Read("zq_am.log");
    std::string guest_log = Read(guest);
    EXPECT_EQ(LinesWith(main_log, ">>create log for 0000-0000-0000 | qelo_log:").size(), 1u);
    // The guest's lines from the filter on: each also in the main file, which has every line.
    auto pings = LinesWith(guest_log, "guest ping");
    ASSERT_GE(pings.size(), 1u) << guest_log;
    for (auto &l : pings)
        EXPECT_NE(main_log.find(l), std::string::npos) << l;
    auto done = LinesWith(guest_log, "guest done");
    ASSERT_EQ(done.size(), 1u) << guest_log;
    EXPECT_EQ(done[0].substr(done[0].size() - 16), ":0000-0000-0000:");
    EXPECT_EQ(guest_log.find("host line"), std::string::npos);
    EXPECT_EQ(guest_log.find(">>create log"), std::string::npos);
    auto evil = LinesWith(main_log, "evil line");
    ASSERT_EQ(evil.size(), 1u);
    EXPECT_EQ(evil[0].substr(evil[0].size() - 2), "::");
    EXPECT_EQ(main_log.find(">>create log for ../evil"), std::string::npos);
    EXPECT_FALSE(Exists(Path("zq_am-guest-1111-2222.log")));
}

TEST_F(LogService, CrlfFilterMatchesNoUuid)
{
    qtest::WriteFile("zq_am-guest.ini", "0000-0000-0000\r\n");
    Start();
    ASSERT_TRUE(WaitForTextTicking("zq_am.log", " done | qelo_log:"));
    OnThread([] {
        qelo_log_set_uuid("0000-0000-0000");
        QELO_LOG(4, "after filter");
    });
    ASSERT_TRUE(WaitForText("zq_am.log", "after filter"));
    Stop();
    EXPECT_NE(Read("zq_am.log").find("modifytime changed! 0 -> "), std::string::npos);
    EXPECT_FALSE(Exists(Path("zq_am-guest-0000-0000-0000.log")));
    EXPECT_EQ(Read("zq_am.log").find(">>create log for"), std::string::npos);
}

TEST_F(LogService, UuidNotStartingWithLetterOrDigitIsFlaggedBeforeEachLine)
{
    struct Case {
        const char *uuid;
        const char *bug;
    } cases[] = {{"", ">> BUG below message should be fixed: ()  | qelo_log:"},
                 {"-a1", ">> BUG below message should be fixed: (-a1)  | qelo_log:"}};
    Start();
    for (auto &c : cases) {
        std::string text = std::string("flagged for '") + c.uuid + "'";
        OnThread([&] {
            qelo_log_set_uuid(c.uuid);
            QELO_LOG(4, "%s one", text.c_str());
            QELO_LOG(4, "%s two", text.c_str());
        });
        ASSERT_TRUE(WaitForText("zq_am.log", text + " two"));
    }
    Stop();
    auto lines = SplitLines(Read("zq_am.log"));
    for (auto &c : cases) {
        std::string text = std::string("flagged for '") + c.uuid + "'";
        int seen = 0;
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].find(text) == std::string::npos)
                continue;
            ++seen;
            ASSERT_GT(i, 0u);
            EXPECT_NE(lines[i - 1].find(c.bug), std::string::npos) << lines[i - 1];
        }
        EXPECT_EQ(seen, 2);
    }
}

TEST_F(LogService, FilterFileChangesAreFollowed)
{
    qtest::WriteFile("zq_am-guest.ini", "aaaa\n");
    Start();
    ASSERT_TRUE(WaitForTextTicking("zq_am.log", " done | qelo_log:"));
    std::string log = Read("zq_am.log");
    EXPECT_NE(log.find("[zq_am/5] | >> LOG: aaaa  | qelo_log:"), std::string::npos) << log;

    ASSERT_EQ(unlink("zq_am-guest.ini"), 0);
    ASSERT_TRUE(WaitForTextTicking("zq_am.log", " -> 0 done | qelo_log:"));

    // An empty file keeps the filter off and reports the failed read; a file with content is read again.
    qtest::WriteFile("zq_am-guest.ini", "");
    ASSERT_TRUE(WaitForTextTicking("zq_am.log", ">> LOG: fread(zq_am-guest.ini) error 0 | qelo_log:"));
    // The failed read left the remembered time alone, so the next check reads the file again.
    qtest::WriteFile("zq_am-guest.ini", "bbbb\n");
    ASSERT_TRUE(WaitForTextTicking("zq_am.log", ">> LOG: bbbb  | qelo_log:"));
    Stop();
    log = Read("zq_am.log");
    EXPECT_EQ(LinesWith(log, " -> 0 done | qelo_log:").size(), 1u) << log;
}

TEST(LogUuid, ThreadUuidIsKeptPerThreadAndCheckedOnRead)
{
    ASSERT_EQ(qelo_log_key_init(), 0);
    int saved = qelo_log_mask;
    qelo_log_mask = 0xff;
    qtest::LogCapture cap;
    std::thread([] {
        EXPECT_EQ(qelo_log_get_uuid(), nullptr);
        qelo_log_set_uuid("A-1");
        EXPECT_STREQ(qelo_log_get_uuid(), "A-1");
        qelo_log_set_uuid("B-2");
        EXPECT_STREQ(qelo_log_get_uuid(), "B-2");
        std::thread([] { EXPECT_EQ(qelo_log_get_uuid(), nullptr); }).join();
        qelo_log_set_uuid("has blank");
        EXPECT_EQ(qelo_log_get_uuid(), nullptr);
        qelo_log_set_uuid(std::string(60, 'u').c_str());
        ASSERT_NE(qelo_log_get_uuid(), nullptr);
        EXPECT_EQ(std::string(qelo_log_get_uuid()), std::string(47, 'u'));
        qelo_log_set_uuid("");
        EXPECT_STREQ(qelo_log_get_uuid(), "");
    }).join();
    qelo_log_mask = saved;
    auto change = cap.Matching("thread uuid change");
    ASSERT_GE(change.size(), 1u);
    EXPECT_EQ(change[0].rfind("[zq_am/5] | thread uuid change 'A-1' -> 'B-2' | ", 0), 0u) << change[0];
}

}  // namespace
