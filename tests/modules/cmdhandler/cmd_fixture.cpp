/*
 * Implements the command handler fixture. SetUp links the dispatcher and command handler libraries
 * once into the installation root's library folder, then moves into the root's working directory
 * and raises the log mask. Load writes an enciphered feature mapping naming both modules plus any
 * extras, and then runs the feature and module managers through init and start. StateReady then
 * waits for the command socket to accept connections. The socket helpers treat each read as a
 * whole under one deadline, and the clock helpers swap the runtime library's clock for a value the
 * test holds.
 */
#include "cmd_fixture.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <stdexcept>

#include "install_root.h"
#include "qelo_event_dispatch.h"
#include "qelo_feature_mgr.h"
#include "qelo_log.h"

namespace ctest {

namespace {

// A reference bound at static initialisation to the one installation root of the test process.
const std::string &g_root = qtest::ProcessInstallRoot();

// The value that HeldClock returns once HoldClock installs it as the runtime clock. Later
// HoldClock calls just move it.
std::atomic<uint64_t> g_clock{0};
uint64_t HeldClock()
{
    return g_clock.load();
}

std::string InstallLibraries()
{
    // Runs once per process: each library is symlinked from the build folder, replacing any link
    // left by an earlier run. A failure throws, because no test could load the modules without
    // them.
    static const std::string libDir = [] {
        std::string dir = g_root + "/opt/zq_agent/lib/";
        for (const char *name : {"libqelo_eventdispatcher.so", "libqelo_cmdhandler.so"}) {
            std::string from = std::string(CMD_TEST_LIB_DIR) + "/" + name;
            std::string to = dir + name;
            unlink(to.c_str());
            if (symlink(from.c_str(), to.c_str()) != 0)
                throw std::runtime_error("cannot link " + to);
        }
        return dir;
    }();
    return libDir;
}

// Milliseconds left until end, at least 0.
int Left(std::chrono::steady_clock::time_point end)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // The result is clamped so poll gets 0 and returns at once, never a negative timeout, which
    // would wait without limit.
    return left.count() > 0 ? (int)left.count() : 0;
}

}  // namespace

// The header is zeroed first. vm is copied without a terminator, so an id as long as vm_id fills
// it completely and a longer one is cut.
ZqAmRqHdr Header(int32_t code, int32_t seq, int32_t data_len, const std::string &vm)
{
    ZqAmRqHdr h;
    memset(&h, 0, sizeof(h));
    h.version = 1;
    h.seq = seq;
    h.code = code;
    memcpy(h.vm_id, vm.data(), std::min(vm.size(), sizeof(h.vm_id)));
    h.data_len = data_len;
    return h;
}

bool SendAll(int fd, const void *data, size_t len)
{
    return ZqAmSendAll(fd, data, len);
}

bool SendAll(int fd, const std::string &data)
{
    return SendAll(fd, data.data(), data.size());
}

// The deadline covers the whole read, not each chunk, and an EINTR from poll or recv is retried. A
// poll time-out, an error or EOF each end the read with false.
bool RecvAll(int fd, void *data, size_t len, std::chrono::milliseconds deadline)
{
    auto end = std::chrono::steady_clock::now() + deadline;
    char *p = static_cast<char *>(data);
    while (len > 0) {
        struct pollfd pfd = {fd, POLLIN, 0};
        int rc = poll(&pfd, 1, Left(end));
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            return false;
        ssize_t n = recv(fd, p, len, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= (size_t)n;
    }
    return true;
}

// ECONNRESET counts as the peer closing. Any data that arrives first is kept in *seen when given,
// and otherwise dropped.
bool WaitEof(int fd, std::chrono::milliseconds deadline, std::string *seen)
{
    auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        struct pollfd pfd = {fd, POLLIN, 0};
        int rc = poll(&pfd, 1, Left(end));
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            return false;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET))
            return true;
        if (n < 0 && errno != EINTR)
            return false;
        if (n > 0 && seen != nullptr)
            seen->append(buf, (size_t)n);
    }
}

bool ReadResponse(int fd, Response &rsp)
{
    if (!RecvAll(fd, &rsp.hdr, sizeof(rsp.hdr)))
        return false;
    rsp.body.clear();
    // A body is read only for result 0 with a positive length. For any other result, whatever
    // follows the header stays on the socket.
    if (rsp.hdr.result == 0 && rsp.hdr.length > 0) {
        rsp.body.resize((size_t)rsp.hdr.length);
        return RecvAll(fd, &rsp.body[0], rsp.body.size());
    }
    return true;
}

// The value is stored before the clock is installed, so the first read already sees ns.
void HoldClock(uint64_t ns)
{
    g_clock.store(ns);
    QELOTimeSetClock(HeldClock);
}

void ReleaseClock()
{
    QELOTimeSetClock(nullptr);
}

void CmdHandlerTest::SetUp()
{
    libDir = InstallLibraries();
    qtest::EnsureContentKey();
    work = g_root + "/var/opt/zq_agent/am/";
    guests = g_root + "/var/opt/zq_agent/guests/";
    patterns = g_root + "/var/opt/zq_agent/patterns/";
    qtest::MakeDirs(guests);
    qtest::MakeDirs(patterns);
    ASSERT_TRUE(getcwd(oldCwd_, sizeof(oldCwd_)) != NULL);
    ASSERT_EQ(chdir(work.c_str()), 0);
    oldMask_ = qelo_log_mask;
    qelo_log_mask = 0xfc;  // levels 2 to 7
    // Clears module and feature state that an earlier test or crash left in the singletons.
    Unload();
}

void CmdHandlerTest::TearDown()
{
    Unload();
    ReleaseClock();
    qelo_log_mask = oldMask_;
    ASSERT_EQ(chdir(oldCwd_), 0);
}

void CmdHandlerTest::Unload()
{
    // Module instances are removed before the feature maps that describe them.
    ModuleMgr::GetInstance()->CleanUpModuleInstanceMap();
    FeatureMgr::GetInstance()->ClearFeatureSetMap();
    FeatureMgr::GetInstance()->ClearModuleInfoMap();
}

void CmdHandlerTest::Load(const std::string &args, const std::vector<ExtraModule> &extra)
{
    Unload();
    std::string more;
    for (const ExtraModule &m : extra) {
        std::string to = libDir + m.lib;
        unlink(to.c_str());
        // Each extra library is linked like the core ones, and its Module element follows the
        // command handler in the same CORE feature.
        ASSERT_EQ(symlink((std::string(CMD_TEST_LIB_DIR) + "/" + m.lib).c_str(), to.c_str()), 0) << to;
        more += "<Module name=\"" + m.lib + "\" id=\"" + m.id + "\" args=\"" + m.args + "\"/>";
    }
    // The dispatcher gets id 119000 and the command handler 132000, and args goes into the
    // handler's attribute exactly as given.
    std::string xml = "<FeatureSetMapping><Product platform=\"1\"><Feature name=\"CORE\">"
                      "<Module name=\"libqelo_eventdispatcher.so\" id=\"119000\" args=\"\"/>"
                      "<Module name=\"libqelo_cmdhandler.so\" id=\"132000\" args=\"" + args + "\"/>" +
                      more + "</Feature></Product></FeatureSetMapping>";
    // The steps run in order: write the mapping, initialise the feature manager, load the mapping,
    // then initialise, init-all and start-all in the module manager.
    qtest::WriteEnciphered(work + FeatureMgr::FeatureCfg, xml);
    FeatureMgr::GetInstance()->Init(1, false);
    ASSERT_TRUE(FeatureMgr::GetInstance()->LoadFeatureSetMappingFile());
    ASSERT_TRUE(ModuleMgr::GetInstance()->Init());
    ASSERT_TRUE(ModuleMgr::GetInstance()->InitAllModules());
    ASSERT_TRUE(ModuleMgr::GetInstance()->StartAllModules());
}

void CmdHandlerTest::PublishStateReady(bool async)
{
    qelo_event *e = qelo_event_alloc(0);
    if (e == nullptr)
        throw std::bad_alloc();
    e->destination = QELO_EVENT_DISPATCHER;
    e->source = QELO_EVENT_MAIN;
    e->event_id = QELO_EVENT_DISPATCHER_STATE_READY;
    if (async)
        send_qelo_event_async(e);
    else
        send_qelo_event_sync(e);
    // The event is released right after sending, in both the sync and async cases.
    qelo_event_release(e);
}

void CmdHandlerTest::StateReady()
{
    // Any socket file from an earlier load is removed first, so only the new listener can satisfy
    // the wait.
    unlink((work + ZQAM_CMD_SOCKET_NAME).c_str());
    PublishStateReady();
    // Connection attempts are retried for up to 20 seconds.
    ASSERT_TRUE(qtest::WaitFor(
        [&] {
            // Up once it accepts: the file alone exists a moment before listen.
            int fd = Connect();
            if (fd < 0)
                return false;
            close(fd);
            return true;
        },
        std::chrono::seconds(20)));
}

int CmdHandlerTest::Connect() const
{
    return ZqAmConnectIn(work.c_str(), ZQAM_CMD_SOCKET_NAME);
}

// Each request uses a new connection. If the connect fails, the returned Response keeps its zeroed
// header and empty body.
Response CmdHandlerTest::Request(const ZqAmRqHdr &hdr, const std::string &body)
{
    Response rsp;
    int fd = Connect();
    EXPECT_GE(fd, 0) << strerror(errno);
    if (fd < 0)
        return rsp;
    EXPECT_TRUE(SendAll(fd, &hdr, sizeof(hdr)) && SendAll(fd, body));
    EXPECT_TRUE(ReadResponse(fd, rsp));
    close(fd);
    return rsp;
}

int CmdHandlerTest::Deliver(uint32_t event, void *result, size_t result_size)
{
    qelo_event *e = qelo_event_alloc(0);
    if (e == nullptr)
        throw std::bad_alloc();
    e->destination = QELO_EVENT_CMD_HANDLER;
    e->source = QELO_EVENT_MAIN;
    e->event_id = event;
    e->sync = 1;
    // The result buffer belongs to the caller, and the manager's own output is freed right after
    // HandleEvent.
    e->result = result;
    e->result_size = result_size;
    void *out = nullptr;
    size_t outSize = 0;
    int rc = ModuleMgr::GetInstance()->HandleEvent(e, &out, &outSize);
    free(out);
    e->result = nullptr;  // the caller's
    qelo_event_release(e);
    return rc;
}

void CmdHandlerTest::RemoveTree(const std::string &path)
{
    // The path is wrapped in single quotes for the shell.
    std::string cmd = "rm -rf '" + path + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
}

std::vector<std::string> CmdHandlerTest::Events(const std::string &module, const std::string &event)
{
    std::vector<std::string> out;
    std::istringstream in(qtest::ReadFile(dumps + module + "/events.log"));
    // An empty event keeps every line; otherwise only lines that begin with event are kept.
    for (std::string line; std::getline(in, line);)
        if (event.empty() || line.compare(0, event.size(), event) == 0)
            out.push_back(line);
    return out;
}

std::string CmdHandlerTest::Dump(const std::string &module, const std::string &name)
{
    return qtest::ReadFile(dumps + module + "/" + name);
}

Response CmdHandlerTest::Send(int32_t code, const std::string &body, const std::string &vm)
{
    return Request(Header(code, 1, (int32_t)body.size(), vm), body);
}

Response CmdHandlerTest::SendStopping(int32_t code, const std::string &body, const std::string &vm)
{
    Response rsp;
    int fd = Connect();
    EXPECT_GE(fd, 0) << strerror(errno);
    if (fd < 0)
        return rsp;
    // A NOTIFY with a one-byte body is answered first, so the connection has been served before
    // notify_stop. Its response is then overwritten by the second request's.
    ZqAmRqHdr first = Header(ZqAmRqHdr::NOTIFY, 1, 1, "stopping");
    EXPECT_TRUE(SendAll(fd, &first, sizeof(first)) && SendAll(fd, "x"));
    EXPECT_TRUE(ReadResponse(fd, rsp));
    qelo_module_operations *ops = Ops();
    EXPECT_NE(ops, nullptr);
    // notify_stop is given a null argument, and the follow-up request uses seq 2 on the same
    // connection.
    if (ops != nullptr)
        ops->notify_stop(nullptr);
    ZqAmRqHdr hdr = Header(code, 2, (int32_t)body.size(), vm);
    EXPECT_TRUE(SendAll(fd, &hdr, sizeof(hdr)) && SendAll(fd, body));
    EXPECT_TRUE(ReadResponse(fd, rsp));
    close(fd);
    return rsp;
}

bool CmdHandlerTest::Exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

qelo_module_operations *CmdHandlerTest::Ops()
{
    // Null when the command handler library is not loaded or does not export the symbol.
    auto get = Sym<qelo_module_operations *()>("get_qelo_operations");
    return get != nullptr ? get() : nullptr;
}

}  // namespace ctest
