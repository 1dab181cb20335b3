// The command socket and the request dispatch, through real clients on the module's socket.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>

#include "cmd_fixture.h"

using namespace ctest;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

std::string Hex(const void *data, size_t len)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    const unsigned char *p = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < len; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

std::string Int32Body(int32_t v)
{
    return std::string(reinterpret_cast<const char *>(&v), sizeof(v));
}

}  // namespace

TEST_F(CmdHandlerTest, StateReadyServesAPrivateSocketAndStopEndsEverything)
{
    Load();
    StateReady();
    EXPECT_TRUE(logs.Contains("Create cmd_handler_main_thread to accept IPC commands"));
    EXPECT_TRUE(logs.Contains("cmd_handler_main_thread()"));
    struct stat st;
    ASSERT_EQ(stat((work + ZQAM_CMD_SOCKET_NAME).c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A second state ready does not take the socket from the running listener.
    Deliver(QELO_EVENT_DISPATCHER_STATE_READY);
    Response r = Request(Header(ZqAmRqHdr::GET_ZQVA_STATUS));
    EXPECT_EQ(r.hdr.result, 0);

    // An idle client stays connected across notify_stop; stop ends it.
    int idle = Connect();
    ASSERT_GE(idle, 0);
    struct IpcInfo {
        int64_t threads, over;
        int32_t restart;
    };
    auto info = Sym<void(IpcInfo &)>("get_qelo_ipc_cmd_thread_info");
    ASSERT_NE(info, nullptr);
    ASSERT_TRUE(qtest::WaitFor([&] {
        IpcInfo i{};
        info(i);
        return i.threads == 1;
    }));
    auto begin = std::chrono::steady_clock::now();
    ASSERT_NE(Ops(), nullptr);
    EXPECT_EQ(Ops()->notify_stop(nullptr), 0);
    EXPECT_EQ(Ops()->stop(nullptr), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, milliseconds(600));
    EXPECT_TRUE(WaitEof(idle, seconds(1)));
    close(idle);
    // No connection is taken any more.
    int late = Connect();
    EXPECT_LT(late, 0);
    if (late >= 0)
        close(late);
    // Unloading now leaves no thread behind in the library (ASan would see one run unmapped code).
    Unload();
}

TEST_F(CmdHandlerTest, UnknownCodesAnswerMinusOneInOrder)
{
    Load();
    StateReady();
    int fd = Connect();
    ASSERT_GE(fd, 0);
    ZqAmRqHdr h[3] = {Header(0, 77), Header(52, 78), Header(0x7fffffff, 79)};
    ASSERT_TRUE(SendAll(fd, h, sizeof(h)));
    unsigned char raw[12];
    ASSERT_TRUE(RecvAll(fd, raw, sizeof(raw)));
    EXPECT_EQ(Hex(raw, sizeof(raw)), "4d000000ffffffff00000000");
    Response r;
    ASSERT_TRUE(ReadResponse(fd, r));
    EXPECT_EQ(r.hdr.seq, 78);
    EXPECT_EQ(r.hdr.result, -1);
    EXPECT_EQ(r.hdr.length, 0);
    ASSERT_TRUE(ReadResponse(fd, r));
    EXPECT_EQ(r.hdr.seq, 79);
    close(fd);
    EXPECT_TRUE(logs.Contains("[AMCMDIPC] unexpected type code 0"));
    EXPECT_TRUE(logs.Contains("[AMCMDIPC] unexpected type code 52"));
}

TEST_F(CmdHandlerTest, BadOrSilentClientsAreDisconnected)
{
    Load();
    StateReady();
    struct Case {
        const char *name;
        std::string send;
        const char *line;  // logged when the connection ends; empty: none asked for
    } cases[] = {
        {"idle", "", "[AMCMDIPC] agent/log disconnect"},
        {"short body", [] {
             ZqAmRqHdr h = Header(ZqAmRqHdr::NOTIFY, 1, 10);
             return std::string(reinterpret_cast<const char *>(&h), sizeof(h)) + "abc";
         }(), "[AMCMDIPC] request read body failed"},
        {"negative length", [] {
             ZqAmRqHdr h = Header(ZqAmRqHdr::NOTIFY, 1, -1);
             return std::string(reinterpret_cast<const char *>(&h), sizeof(h));
         }(), ""},
        {"body over the limit", [] {
             ZqAmRqHdr h = Header(ZqAmRqHdr::NOTIFY, 1, 64 * 1024 * 1024 + 1);
             return std::string(reinterpret_cast<const char *>(&h), sizeof(h));
         }(), "[AMCMDIPC] request read body failed"},
        {"header cut short", std::string(30, 'h'), ""},
    };
    // All at once: the three-second time-out runs for every client together.
    std::vector<int> fds;
    for (const Case &c : cases) {
        int fd = Connect();
        ASSERT_GE(fd, 0);
        if (std::string(c.name) == "header cut short") {
            ASSERT_TRUE(SendAll(fd, c.send));
            shutdown(fd, SHUT_WR);
        } else {
            ASSERT_TRUE(SendAll(fd, c.send));
        }
        fds.push_back(fd);
    }
    auto begin = std::chrono::steady_clock::now();
    for (size_t i = 0; i < fds.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        std::string seen;
        EXPECT_TRUE(WaitEof(fds[i], seconds(15), &seen));
        EXPECT_EQ(seen, "") << "no answer is sent";
        close(fds[i]);
        if (*cases[i].line) {
            EXPECT_TRUE(qtest::WaitFor([&] { return logs.Contains(cases[i].line); }));
        }
    }
    // The idle one waited for its receive time-out.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, milliseconds(2000));
}

TEST_F(CmdHandlerTest, Int32BodiesAreCheckedBeforeTheOperation)
{
    Load();
    StateReady();
    Response r = Request(Header(ZqAmRqHdr::SAPSCAN_ABILITY));
    EXPECT_EQ(r.hdr.result, -1);
    EXPECT_TRUE(logs.Contains("[AMCMDIPC] do_rq(SAPSCAN_ABILITY) -- set enable to (valid:(nil)), (enable:0)"));
    r = Request(Header(ZqAmRqHdr::SAPSCAN_ABILITY, 1, 4), Int32Body(1));
    EXPECT_EQ(r.hdr.result, 0);  // the send counts, though no SAP module is there to hear it
    std::vector<std::string> with = logs.Matching("(enable:1)");
    ASSERT_EQ(with.size(), 1u);
    EXPECT_NE(with[0].find("do_rq(SAPSCAN_ABILITY) -- set enable to (valid:0x"), std::string::npos) << with[0];
    r = Request(Header(ZqAmRqHdr::SELF_PROTECTION, 1, 2), std::string("\x01\x00", 2));
    EXPECT_EQ(r.hdr.result, -1);
    EXPECT_FALSE(logs.Matching("do_rq(SELF_PROTECTION) -- set enable to (valid:0x").empty());
}

TEST_F(CmdHandlerTest, EveryCodeAnswersAndZqvaStatusFollowsTheStopFlag)
{
    Load();
    StateReady();
    // Every code is answered on one connection, one after the other, with no module but the dispatcher to
    // answer: code 1's body is no document with a server list, so its conversion fails, and code 2's is
    // no document at all, so it is refused before anything is applied; the operations
    // that read a module's code find none, and the inventory build refuses a short body; the rest succeed
    // (a skipped event carries no refusal), codes 5, 7, 10 and 22 with a document.
    const std::set<int32_t> refused = {ZqAmRqHdr::SET_GLOBAL_CONFIG,    ZqAmRqHdr::SET_VM_CONFIG,
                                       ZqAmRqHdr::QUARANTINE_FILE_RESTORE,
                                       ZqAmRqHdr::AC_BUILD_INVENTORY,   ZqAmRqHdr::AC_SET_RULESETS,
                                       ZqAmRqHdr::AC_SET_CONFIG,        ZqAmRqHdr::RTIM_SET_CONFIG,
                                       ZqAmRqHdr::IM_BUILD_BASELINE,    ZqAmRqHdr::IM_SCAN_FOR_CHANGES,
                                       ZqAmRqHdr::IM_SET_RULESET,       ZqAmRqHdr::IM_MIGRATE_BASELINE,
                                       ZqAmRqHdr::SAP_GET_STATUS,       ZqAmRqHdr::QUARANTINE_FILE_DELETE,
                                       ZqAmRqHdr::GET_BLP_DRIVER_STATUS};
    int fd = Connect();
    ASSERT_GE(fd, 0);
    for (int32_t code = 1; code <= ZqAmRqHdr::CODE_LAST; ++code) {
        if (code == ZqAmRqHdr::STOP_PROCESS || code == ZqAmRqHdr::IPC_HANG_TEST)
            continue;  // they act on the daemon once built
        SCOPED_TRACE(code);
        std::string body = Int32Body(1);
        ZqAmRqHdr h = Header(code, 1000 + code, (int32_t)body.size(), "vm-1");
        ASSERT_TRUE(SendAll(fd, &h, sizeof(h)) && SendAll(fd, body));
        Response r;
        ASSERT_TRUE(ReadResponse(fd, r));
        EXPECT_EQ(r.hdr.seq, 1000 + code);
        if (code == ZqAmRqHdr::GET_ZQVA_STATUS) {
            EXPECT_EQ(r.hdr.result, 0);
            EXPECT_NE(r.body.find("zqamModulesReady=\"true\""), std::string::npos) << r.body;
            EXPECT_EQ(r.hdr.length, (int32_t)r.body.size());
        } else if (code == ZqAmRqHdr::SCAN_GET_STATUS) {
            EXPECT_EQ(r.hdr.result, 0);
            EXPECT_NE(r.body.find("<AmStatus"), std::string::npos) << r.body;
        } else if (code == ZqAmRqHdr::SCAN_SYNC_MANUAL) {
            EXPECT_EQ(r.hdr.result, 0);
            EXPECT_EQ(r.body.rfind("{\"errorCode\":254,", 0), 0u) << r.body;
        } else if (code == ZqAmRqHdr::GET_METRICS) {
            EXPECT_EQ(r.hdr.result, 0);
            EXPECT_EQ(r.body.rfind("<MetricsEvent", 0), 0u) << r.body;
        } else if (refused.count(code) != 0) {
            EXPECT_EQ(r.hdr.result, -1);
            EXPECT_EQ(r.hdr.length, 0);
        } else {
            EXPECT_EQ(r.hdr.result, 0);
            EXPECT_EQ(r.hdr.length, 0);
        }
    }
    // A body far larger than one read arrives whole: the stream stays in step for the next request.
    std::string big(100000, 'n');
    ZqAmRqHdr bh[2] = {Header(ZqAmRqHdr::NOTIFY, 2001, (int32_t)big.size()), Header(ZqAmRqHdr::GET_ZQVA_STATUS, 2002)};
    ASSERT_TRUE(SendAll(fd, &bh[0], sizeof(bh[0])) && SendAll(fd, big) && SendAll(fd, &bh[1], sizeof(bh[1])));
    for (int32_t seq : {2001, 2002}) {
        Response r;
        ASSERT_TRUE(ReadResponse(fd, r));
        EXPECT_EQ(r.hdr.seq, seq);
        EXPECT_EQ(r.hdr.result, 0);
    }
    EXPECT_TRUE(logs.Contains("am_get_zqva_status(master agent) doing"));
    EXPECT_TRUE(logs.Contains("am_get_zqva_status(master agent) done"));
    EXPECT_FALSE(logs.Contains("unexpected type code"));

    // After notify_stop the open connection is still served, but the operation refuses.
    ASSERT_EQ(Ops()->notify_stop(nullptr), 0);
    ZqAmRqHdr h = Header(ZqAmRqHdr::GET_ZQVA_STATUS, 5);
    ASSERT_TRUE(SendAll(fd, &h, sizeof(h)));
    Response r;
    ASSERT_TRUE(ReadResponse(fd, r));
    EXPECT_EQ(r.hdr.result, -1);
    EXPECT_EQ(r.hdr.length, 0);
    EXPECT_TRUE(logs.Contains("cmd_handler - Ingore am_get_zqva_status() since QELO is not at ready state"));
    close(fd);
}

TEST_F(CmdHandlerTest, OnlyRootAndTheDaemonsUserAreServed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    Load();
    StateReady();
    ASSERT_EQ(chmod((work + ZQAM_CMD_SOCKET_NAME).c_str(), 0666), 0);
    int dirfd = open(work.c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(dirfd, 0);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child reports what it saw as one byte: 'E' refused (EOF, no answer), 'A' answered, 'C' no connect.
        close(sv[0]);
        char verdict = 'C';
        if (setgid(65534) == 0 && setuid(65534) == 0) {
            struct sockaddr_un addr;
            int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            if (fd >= 0 && ZqAmSocketAddressAt(dirfd, ZQAM_CMD_SOCKET_NAME, &addr) &&
                connect(fd, (struct sockaddr *)&addr, sizeof(addr)) == 0) {
                ZqAmRqHdr h = Header(ZqAmRqHdr::GET_ZQVA_STATUS);
                SendAll(fd, &h, sizeof(h));
                std::string seen;
                verdict = WaitEof(fd, seconds(10), &seen) && seen.empty() ? 'E' : 'A';
            }
        }
        if (write(sv[1], &verdict, 1) != 1)
            _exit(2);
        _exit(0);
    }
    close(sv[1]);
    char verdict = 0;
    ASSERT_EQ(read(sv[0], &verdict, 1), 1);
    close(sv[0]);
    close(dirfd);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(verdict, 'E');
    EXPECT_TRUE(logs.Contains("[AMCMDIPC] refused connection from uid=65534 pid=" + std::to_string(pid)));
    // The daemon's own user still is.
    EXPECT_EQ(Request(Header(ZqAmRqHdr::GET_ZQVA_STATUS)).hdr.result, 0);
}

TEST_F(CmdHandlerTest, PatternLinks)
{
    Load();
    auto links = Sym<int()>("build_pattern_softlinks");
    ASSERT_NE(links, nullptr);
    auto readLink = [](const std::string &path) {
        char buf[256];
        ssize_t n = readlink(path.c_str(), buf, sizeof(buf) - 1);
        return n < 0 ? std::string() : std::string(buf, (size_t)n);
    };
    auto clean = [&] {
        for (const std::string &dir : {work, patterns})
            for (const char *n : {"stale", "foo", "a", "b", "c", "keep"})
                unlink((dir + n).c_str());
    };

    // Stale links into the pattern folder go; others stay; every pattern file gets its link.
    clean();
    ASSERT_EQ(symlink("../patterns/stale", (work + "stale").c_str()), 0);
    ASSERT_EQ(symlink("/elsewhere", (work + "keep").c_str()), 0);
    for (const char *n : {"a", "b"})
        qtest::WriteFile(patterns + n, n);
    EXPECT_EQ(links(), 0);
    EXPECT_EQ(readLink(work + "stale"), "");
    EXPECT_EQ(readLink(work + "keep"), "/elsewhere");
    EXPECT_EQ(readLink(work + "a"), "../patterns/a");
    EXPECT_EQ(qtest::ReadFile(work + "b"), "b");
    EXPECT_TRUE(logs.Contains("remove existing symbolic link=./stale"));
    EXPECT_TRUE(logs.Contains("oldpath=../patterns/a, newpath=./a symlink() succeeded"));

    // A plain file in the way ends the linking at its entry; entries after it are not linked.
    clean();
    for (const char *n : {"a", "b", "c", "foo"})
        qtest::WriteFile(patterns + n, n);
    qtest::WriteFile(work + "foo", "mine");
    std::vector<std::string> order;
    DIR *d = opendir(patterns.c_str());
    ASSERT_NE(d, nullptr);
    for (struct dirent *e; (e = readdir(d)) != NULL;)
        if (e->d_name[0] != '.')
            order.push_back(e->d_name);
    closedir(d);
    EXPECT_EQ(links(), -1);
    EXPECT_EQ(qtest::ReadFile(work + "foo"), "mine");
    EXPECT_TRUE(logs.Contains("oldpath=../patterns/foo, newpath=./foo symlink() failed, rc=-1"));
    bool after = false;
    for (const std::string &n : order) {
        if (n == "foo") {
            after = true;
            continue;
        }
        SCOPED_TRACE(n);
        EXPECT_EQ(readLink(work + n), after ? "" : "../patterns/" + n);
    }
    clean();

    // Without a pattern folder nothing is linked and nothing fails.
    ASSERT_EQ(rmdir(patterns.c_str()), 0);
    EXPECT_EQ(links(), 0);
    qtest::MakeDirs(patterns);
}

TEST_F(CmdHandlerTest, ABindFailureEndsTheListener)
{
    Load();
    // A folder in the socket's place cannot be removed, so the name cannot be bound.
    const std::string sock = work + ZQAM_CMD_SOCKET_NAME;
    unlink(sock.c_str());
    qtest::MakeDirs(sock + "/keep");
    PublishStateReady();
    EXPECT_TRUE(qtest::WaitFor([&] { return logs.Contains("[AMCMDIPC] Error on socket bind: "); }));
    int fd = Connect();
    EXPECT_LT(fd, 0);
    if (fd >= 0)
        close(fd);
    // The listener has ended: stop finds nothing to wait for.
    EXPECT_EQ(Ops()->notify_stop(nullptr), 0);
    EXPECT_EQ(Ops()->stop(nullptr), 0);
    rmdir((sock + "/keep").c_str());
    rmdir(sock.c_str());
}
