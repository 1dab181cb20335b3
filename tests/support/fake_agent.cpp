/*
 * A test double for the agent. The constructor binds two Unix stream sockets in a directory, and a
 * background thread accepts connections on them, rebuilds header-plus-body events from each byte
 * stream and stores them under mu_. Events, WaitForEvents, Clear and Connections read that store
 * from other threads, and WaitForEvents wakes on cv_, which is signalled once per stored event.
 * The destructor wakes the thread through a pipe, joins it, then closes and unlinks both sockets.
 * StuckListener binds one socket and fills its backlog with its own connections, which it never
 * accepts.
 */
#include "fake_agent.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace qtest {

namespace {

// The index matches both listen_ and Peer::channel, and the string is appended to
// ZQAM_EVT_SOCKET_PREFIX to form each socket's file name.
const char *const kChannels[2] = {"am", "ac"};

// One accepted connection and the bytes of its event not yet complete.
struct Peer {
    int fd;
    int channel;
    // Holds received bytes that do not yet form a whole header plus body.
    std::string buf;
};

}  // namespace

FakeAgent::FakeAgent(const std::string &dir) : dir_(dir)
{
    // Socket names are resolved relative to this directory descriptor by ZqAmSocketAddressAt, not
    // by joining them onto dir.
    int dirfd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0)
        throw std::runtime_error("fake agent: cannot open " + dir);
    for (int c = 0; c < 2; ++c) {
        std::string name = std::string(ZQAM_EVT_SOCKET_PREFIX) + kChannels[c];
        // Removes a socket file left from an earlier run, since bind fails on an existing path.
        unlinkat(dirfd, name.c_str(), 0);
        struct sockaddr_un addr;
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || !ZqAmSocketAddressAt(dirfd, name.c_str(), &addr) ||
            bind(fd, (struct sockaddr *)&addr, sizeof(addr)) != 0 || listen(fd, 16) != 0) {
            if (fd >= 0)
                close(fd);
            close(dirfd);
            throw std::runtime_error("fake agent: cannot listen on " + dir + "/" + name + ": " + strerror(errno));
        }
        listen_[c] = fd;
    }
    close(dirfd);
    // The pipe's read end is polled with the sockets so that the destructor can interrupt poll's
    // infinite wait.
    if (pipe2(wake_, O_CLOEXEC) != 0)
        throw std::runtime_error("fake agent: no pipe");
    thread_ = std::thread([this] { Run(); });
}

FakeAgent::~FakeAgent()
{
    char b = 1;
    // The empty block only discards write's result.
    if (write(wake_[1], &b, 1) != 1) {
    }
    thread_.join();
    for (int fd : {listen_[0], listen_[1], wake_[0], wake_[1]})
        close(fd);
    for (const char *c : kChannels)
        unlink((dir_ + "/" + ZQAM_EVT_SOCKET_PREFIX + c).c_str());
}

void FakeAgent::Run()
{
    std::vector<Peer> peers;
    for (;;) {
        // The set is rebuilt on every pass: slot 0 is the wake pipe, slots 1 and 2 are the
        // listeners, and peers follow from slot 3 in vector order.
        std::vector<struct pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_[0], POLLIN, 0}, {listen_[1], POLLIN, 0}};
        for (const Peer &p : peers)
            fds.push_back({p.fd, POLLIN, 0});
        // A timeout of -1 waits forever. EINTR retries, and any other error ends the thread.
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents)
            break;
        const size_t polled = peers.size();  // peers accepted below were not polled yet
        for (int c = 0; c < 2; ++c) {
            if (!fds[1 + c].revents)
                continue;
            int fd = accept4(listen_[c], NULL, NULL, SOCK_CLOEXEC);
            if (fd >= 0) {
                peers.push_back({fd, c, ""});
                std::lock_guard<std::mutex> lock(mu_);
                connections_++;
            }
        }
        for (size_t i = 0; i < polled; ++i) {
            if (!fds[3 + i].revents)
                continue;
            Peer &p = peers[i];
            char buf[65536];
            ssize_t n = recv(p.fd, buf, sizeof(buf), 0);
            // Zero means the peer closed its end, and a negative value is an error. Either way the
            // fd is set to -1 and the peer is dropped in the compaction below.
            if (n <= 0) {
                if (n < 0 && errno == EINTR)
                    continue;
                close(p.fd);
                p.fd = -1;
                continue;
            }
            p.buf.append(buf, (size_t)n);
            // With a header of H bytes and hdr.length 5, the loop waits until H+5 bytes are
            // buffered, then stores the event and erases those bytes. A length of zero or less
            // means a header-only event.
            while (p.buf.size() >= sizeof(ZqAmEvtHdr)) {
                Event e;
                e.channel = kChannels[p.channel];
                memcpy(&e.hdr, p.buf.data(), sizeof(e.hdr));
                size_t len = e.hdr.length > 0 ? (size_t)e.hdr.length : 0;
                if (p.buf.size() < sizeof(e.hdr) + len)
                    break;
                e.body = p.buf.substr(sizeof(e.hdr), len);
                p.buf.erase(0, sizeof(e.hdr) + len);
                std::lock_guard<std::mutex> lock(mu_);
                events_.push_back(std::move(e));
                cv_.notify_all();
            }
        }
        // Keeps only peers whose fd is still open.
        std::vector<Peer> open;
        for (Peer &p : peers)
            if (p.fd >= 0)
                open.push_back(std::move(p));
        peers.swap(open);
    }
    // Peers still connected when the loop ends are closed here.
    for (const Peer &p : peers)
        close(p.fd);
}

std::vector<FakeAgent::Event> FakeAgent::Events() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
}

bool FakeAgent::WaitForEvents(size_t n, std::chrono::milliseconds deadline) const
{
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, deadline, [&] { return events_.size() >= n; });
}

void FakeAgent::Clear()
{
    std::lock_guard<std::mutex> lock(mu_);
    events_.clear();
}

int FakeAgent::Connections() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return connections_;
}

StuckListener::StuckListener(const std::string &dir, const std::string &channel)
    : path_(dir + "/" + ZQAM_EVT_SOCKET_PREFIX + channel)
{
    int dirfd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0)
        throw std::runtime_error("stuck listener: cannot open " + dir);
    std::string name = std::string(ZQAM_EVT_SOCKET_PREFIX) + channel;
    unlinkat(dirfd, name.c_str(), 0);
    struct sockaddr_un addr;
    listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Uses a backlog of 0, so only a few pending connects fit.
    bool ok = listen_ >= 0 && ZqAmSocketAddressAt(dirfd, name.c_str(), &addr) &&
              bind(listen_, (struct sockaddr *)&addr, sizeof(addr)) == 0 && listen(listen_, 0) == 0;
    // Fill the backlog until a connect would have to wait.
    for (int i = 0; ok && i < 64; ++i) {
        // A nonblocking connect fails immediately once the backlog is full instead of blocking.
        // The loop stops at that first failure or after 64 connections.
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            break;
        if (connect(fd, (struct sockaddr *)&addr, sizeof(addr)) != 0) {
            close(fd);
            break;
        }
        fillers_.push_back(fd);
    }
    close(dirfd);
    if (!ok)
        throw std::runtime_error("stuck listener: cannot listen on " + path_);
}

StuckListener::~StuckListener()
{
    for (int fd : fillers_)
        close(fd);
    if (listen_ >= 0)
        close(listen_);
    // Removes the socket file so that a later listener can bind the same path.
    unlink(path_.c_str());
}

}  // namespace qtest
