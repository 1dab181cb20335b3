// The event listener tool as the daemon meets it: real Unix sockets in a temporary folder, written with the
// event channel's framing in pieces, on both channels and over several connections.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd_handler_ipc.h"
#include "test_support.h"

namespace {

// The listener in a process of its own; standard output and error go to files in the test's folder.
class Listen {
public:
    Listen(const std::string &scratch, const std::vector<std::string> &args, bool ignoreSigint = false)
        : out_(scratch + "/listen.out"), err_(scratch + "/listen.err")
    {
        unlink(out_.c_str());
        unlink(err_.c_str());
        pid_ = fork();
        if (pid_ == 0) {
            int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(o, 1);
            dup2(e, 2);
            if (ignoreSigint)
                signal(SIGINT, SIG_IGN);
            std::vector<char *> argv = {const_cast<char *>(QELO_EVENT_LISTEN)};
            for (const std::string &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    ~Listen()
    {
        if (Wait(std::chrono::milliseconds(0)) == -1) {
            kill(pid_, SIGKILL);
            Wait(std::chrono::seconds(10));
        }
    }
    // True once both sockets listen.
    bool Ready() const
    {
        return qtest::WaitFor([&] { return Err().find("listening on") != std::string::npos; },
                              std::chrono::seconds(20));
    }
    // The exit status, or -1 while it runs at the deadline.
    int Wait(std::chrono::milliseconds deadline)
    {
        if (done_)
            return status_;
        int st = 0;
        bool ended = qtest::WaitFor([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }, deadline);
        if (!ended)
            return -1;
        done_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
    }
    void Signal(int sig) { kill(pid_, sig); }
    std::string Out() const { return qtest::ReadFile(out_); }
    std::string Err() const { return qtest::ReadFile(err_); }
    size_t Lines() const
    {
        std::string o = Out();
        return (size_t)std::count(o.begin(), o.end(), '\n');
    }
    bool WaitLines(size_t n) const
    {
        return qtest::WaitFor([&] { return Lines() >= n; }, std::chrono::seconds(20));
    }

private:
    std::string out_, err_;
    pid_t pid_ = -1;
    bool done_ = false;
    int status_ = -1;
};

int Connect(const std::string &folder, const char *channel)
{
    return ZqAmConnectIn(folder.c_str(), (std::string(ZQAM_EVT_SOCKET_PREFIX) + channel).c_str());
}

// One event's bytes as the daemon writes them.
std::string Frame(int32_t code, int32_t seq, const char *vm, const std::string &body)
{
    ZqAmEvtHdr h;
    memset(&h, 0, sizeof(h));
    h.version = 1;
    h.seq = seq;
    h.code = code;
    if (vm == nullptr)
        h.flags = ZQAM_FLAG_IS_GLOBAL;
    else
        snprintf(h.vm_id, sizeof(h.vm_id), "%s", vm);
    h.length = (int32_t)body.size();
    return std::string(reinterpret_cast<const char *>(&h), sizeof(h)) + body;
}

// Sends bytes in pieces of the given sizes (the rest in one piece).
void SendPieces(int fd, const std::string &bytes, std::vector<size_t> pieces)
{
    size_t at = 0;
    for (size_t p : pieces) {
        ASSERT_TRUE(ZqAmSendAll(fd, bytes.data() + at, p));
        at += p;
        usleep(20000);
    }
    ASSERT_TRUE(ZqAmSendAll(fd, bytes.data() + at, bytes.size() - at));
}

bool Exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace

TEST(EventListen, PrintsEveryEventOfBothChannelsOneLineEachInALongFolder)
{
    qtest::TempDir tmp;
    // The sockets lie beside the working directory, in a folder longer than sun_path can hold.
    const std::string folder = tmp.path() + "/" + std::string(60, 'a') + "/" + std::string(60, 'b');
    const std::string work = folder + "/am";
    qtest::MakeDirs(work);
    Listen l(tmp.path(), {"--dir", work, "--count", "6"});
    ASSERT_TRUE(l.Ready()) << l.Err();
    EXPECT_TRUE(Exists(folder + "/event_socket_am"));
    EXPECT_TRUE(Exists(folder + "/event_socket_ac"));

    struct Sent {
        const char *channel;
        int connection;  // index of the connection the event goes over
        std::string bytes;
        std::vector<size_t> pieces;
        const char *line;  // what the listener prints, without the newline
    };
    const std::string scanStarted = Frame(1, 0, "0000-0000-0000", "9001|1|0");
    const Sent sent[] = {
        // Header and body cut anywhere.
        {"am", 0, scanStarted, {10, 60, 3}, "[am] code=1 seq=0 vm=0000-0000-0000 9001|1|0"},
        // Bytes that would break the line are escaped.
        {"ac", 1, Frame(7, 1, "0", std::string("\0\1a\\b\n\tc\x7f", 9)), {}, "[ac] code=7 seq=1 vm=0 \\x00\\x01a\\\\b\\n\\tc\\x7f"},
        {"am", 0, Frame(1, 2, nullptr, "9013|https://s|NimboScan Server Connected"), {68},
         "[am] code=1 seq=2 vm=global 9013|https://s|NimboScan Server Connected"},
        // A bodiless event, then two events in one write.
        {"am", 2, Frame(4, 3, "vm-1", ""), {}, "[am] code=4 seq=3 vm=vm-1"},
        {"am", 0, Frame(2, 4, "vm-2", "<AntiMalwareEvent/>") + Frame(1, 5, "vm-2", "9002|1|1|2|3|4|5"), {70},
         "[am] code=2 seq=4 vm=vm-2 <AntiMalwareEvent/>\n[am] code=1 seq=5 vm=vm-2 9002|1|1|2|3|4|5"},
    };
    std::vector<int> fds;
    std::string want;
    for (const Sent &s : sent) {
        SCOPED_TRACE(s.line);
        while ((int)fds.size() <= s.connection) {
            fds.push_back(Connect(folder, s.channel));
            ASSERT_GE(fds.back(), 0);
        }
        size_t before = l.Lines();
        SendPieces(fds[(size_t)s.connection], s.bytes, s.pieces);
        want += std::string(s.line) + "\n";
        ASSERT_TRUE(l.WaitLines(before + (size_t)std::count(s.line, s.line + strlen(s.line), '\n') + 1)) << l.Out();
    }
    // The sixth event ends it.
    EXPECT_EQ(l.Wait(std::chrono::seconds(20)), 0) << l.Err();
    EXPECT_EQ(l.Out(), want);
    for (int fd : fds)
        close(fd);
    EXPECT_FALSE(Exists(folder + "/event_socket_am"));
    EXPECT_FALSE(Exists(folder + "/event_socket_ac"));
}

TEST(EventListen, AConnectionCutInsideAnEventOrOutOfStepIsDroppedAndOthersGoOn)
{
    qtest::TempDir tmp;
    const std::string work = tmp / "am";
    qtest::MakeDirs(work);
    Listen l(tmp.path(), {"--dir", work});
    ASSERT_TRUE(l.Ready()) << l.Err();
    const std::string cut = Frame(1, 0, "vm", "9001|1|0").substr(0, 70);
    std::string bad = Frame(1, 1, "vm", "");
    int32_t huge = INT32_MAX;
    memcpy(&bad[60], &huge, sizeof(huge));
    // The cut event's sender goes away; the listener itself drops the connection that is out of step.
    struct Case {
        std::string bytes;
        bool senderCloses;
    } cases[] = {{cut, true}, {bad, false}};
    for (const Case &c : cases) {
        int fd = Connect(tmp.path(), "am");
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(ZqAmSendAll(fd, c.bytes.data(), c.bytes.size()));
        if (!c.senderCloses) {
            EXPECT_TRUE(qtest::WaitFor([&] { char b; return read(fd, &b, 1) == 0; }, std::chrono::seconds(20)));
        }
        close(fd);
    }
    EXPECT_TRUE(qtest::WaitFor([&] { return l.Err().find("connection closed inside an event (70 bytes lost)") != std::string::npos; },
                               std::chrono::seconds(20))) << l.Err();
    EXPECT_NE(l.Err().find("event with length 2147483647, connection dropped"), std::string::npos) << l.Err();
    int fd = Connect(tmp.path(), "am");
    ASSERT_GE(fd, 0);
    std::string ok = Frame(1, 2, "vm", "9004|1|vm scan paused");
    ASSERT_TRUE(ZqAmSendAll(fd, ok.data(), ok.size()));
    ASSERT_TRUE(l.WaitLines(1)) << l.Err();
    EXPECT_EQ(l.Out(), "[am] code=1 seq=2 vm=vm 9004|1|vm scan paused\n");
    close(fd);
}

// SIGTERM ends it, and so does SIGINT unless it was ignored at start; what arrived is printed first.
TEST(EventListen, SignalsEndItAfterPrintingWhatArrived)
{
    struct Case {
        int sig;
        bool ignoreSigint;
        bool ends;
    } cases[] = {{SIGTERM, false, true}, {SIGINT, false, true}, {SIGINT, true, false}, {SIGTERM, true, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.sig) + (c.ignoreSigint ? " with SIGINT ignored" : ""));
        qtest::TempDir tmp;
        const std::string work = tmp / "am";
        qtest::MakeDirs(work);
        Listen l(tmp.path(), {"--dir", work}, c.ignoreSigint);
        ASSERT_TRUE(l.Ready()) << l.Err();
        int fd = Connect(tmp.path(), "ac");
        ASSERT_GE(fd, 0);
        std::string ev = Frame(8, 9, "vm", "");
        ASSERT_TRUE(ZqAmSendAll(fd, ev.data(), ev.size()));
        ASSERT_TRUE(l.WaitLines(1));
        l.Signal(c.sig);
        if (c.ends) {
            EXPECT_EQ(l.Wait(std::chrono::seconds(20)), 0) << l.Err();
            EXPECT_FALSE(Exists(tmp / "event_socket_ac"));
        } else {
            // Still listening: a further event is printed.
            ASSERT_TRUE(ZqAmSendAll(fd, ev.data(), ev.size()));
            EXPECT_TRUE(l.WaitLines(2)) << l.Out();
            EXPECT_EQ(l.Wait(std::chrono::milliseconds(0)), -1);
        }
        EXPECT_EQ(l.Out().rfind("[ac] code=8 seq=9 vm=vm\n", 0), 0u) << l.Out();
        close(fd);
    }
}

// A second listener leaves a live one alone; a leftover socket file is replaced; bad arguments are refused.
TEST(EventListen, RefusesBadArgumentsAndALiveListenerButReplacesALeftover)
{
    qtest::TempDir tmp;
    const std::string work = tmp / "am";
    qtest::MakeDirs(work);
    {
        // A socket file nobody listens on any more.
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        int dirfd = open(tmp.path().c_str(), O_PATH | O_DIRECTORY);
        struct sockaddr_un addr;
        ASSERT_TRUE(ZqAmSocketAddressAt(dirfd, "event_socket_am", &addr));
        ASSERT_EQ(bind(fd, (struct sockaddr *)&addr, sizeof(addr)), 0);
        close(fd);
        close(dirfd);
    }
    Listen first(tmp.path(), {"--dir", work});
    ASSERT_TRUE(first.Ready()) << first.Err();

    struct Case {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"--dir", work}, "another listener serves"},
        {{"--dir", tmp / "missing/am"}, "cannot open"},
        {{"--dir", work, "--count", "0"}, "--count needs a number above 0"},
        {{"--dir", work, "--count", "x"}, "--count needs a number above 0"},
        {{"--verbose"}, "unexpected argument --verbose"},
    };
    qtest::TempDir scratch;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        Listen second(scratch.path(), c.args);
        EXPECT_EQ(second.Wait(std::chrono::seconds(20)), 2);
        EXPECT_NE(second.Err().find(c.message), std::string::npos) << second.Err();
    }
    // The first listener still serves both sockets.
    for (const char *channel : {"am", "ac"}) {
        int fd = Connect(tmp.path(), channel);
        ASSERT_GE(fd, 0) << channel;
        std::string ev = Frame(1, 0, "vm", channel);
        ASSERT_TRUE(ZqAmSendAll(fd, ev.data(), ev.size()));
        close(fd);
    }
    ASSERT_TRUE(first.WaitLines(2)) << first.Out();
    first.Signal(SIGTERM);
    EXPECT_EQ(first.Wait(std::chrono::seconds(20)), 0);
}
