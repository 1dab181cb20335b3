// qelo_event_listen: listens on the agent's event sockets "event_socket_am" and "event_socket_ac" in the
// parent folder of the daemon's working directory, as the agent does, and prints every event that arrives,
// one line each:
//
//   [am] code=1 seq=0 vm=0000-0000-0000 9001|1|0
//   [am] code=1 seq=7 vm=global 9013|https://x|NimboScan Server Connected
//
// The body follows as text (nothing for a bodiless event); a backslash, control bytes and DEL are escaped ("\\", "\n", "\t", "\xNN") so
// that one event stays one line. Nothing is answered: the daemon expects no acknowledgement.
//
//   qelo_event_listen [--dir WORKDIR] [--count N]
//   qelo_event_listen -h | --help
//
// --count N ends the program after N events. SIGTERM ends it; so does SIGINT unless it was ignored at
// start (a background step of a script keeps listening while Ctrl-C stops the daemon, and so prints the
// events of its shutdown). The socket files are removed at the end. Exit status: 0, or 2 for a usage or
// socket error (another listener already serving the folder among them).
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cmd_handler_ipc.h"

namespace {

const char *const kChannels[2] = {"am", "ac"};
// Larger bodies than this are no event of the daemon: the connection is out of step and is dropped.
const int32_t kMaxBody = 64 << 20;

int g_stop_pipe[2] = {-1, -1};

void OnSignal(int)
{
    char b = 1;
    ssize_t n = write(g_stop_pipe[1], &b, 1);
    (void)n;
}

const char kUsage[] =
    "usage: qelo_event_listen [--dir WORKDIR] [--count N]\n"
    "Listens on the agent's event sockets beside the daemon's working directory WORKDIR (default: .) and\n"
    "prints one line per event: \"[am|ac] code=<code> seq=<seq> vm=<VM id|global> <body>\". --count N ends\n"
    "after N events; SIGTERM or Ctrl-C ends it. Exit status: 0, or 2 for a usage or socket error.\n";

int Usage(const char *msg)
{
    fprintf(stderr, "qelo_event_listen: %s\n%s", msg, kUsage);
    return 2;
}

struct Listener {
    int fd = -1;
    std::string path;  // for messages and the removal at the end
    dev_t dev = 0;
    ino_t ino = 0;     // the socket file this program made
};

struct Peer {
    int fd;
    int channel;
    std::string buf;
};

// Binds "event_socket_<channel>" in the folder open as dirfd. A socket file that answers a connect belongs
// to a live listener and is left alone; one that does not is a leftover and is replaced.
bool Listen(int dirfd, const std::string &folder, int channel, Listener *l)
{
    std::string name = std::string(ZQAM_EVT_SOCKET_PREFIX) + kChannels[channel];
    l->path = folder + "/" + name;
    struct sockaddr_un addr;
    if (!ZqAmSocketAddressAt(dirfd, name.c_str(), &addr)) {
        fprintf(stderr, "qelo_event_listen: %s: path too long\n", l->path.c_str());
        return false;
    }
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe >= 0 && connect(probe, (struct sockaddr *)&addr, sizeof(addr)) == 0) {
        close(probe);
        fprintf(stderr, "qelo_event_listen: another listener serves %s\n", l->path.c_str());
        return false;
    }
    if (probe >= 0)
        close(probe);
    unlinkat(dirfd, name.c_str(), 0);
    l->fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct stat st;
    if (l->fd < 0 || bind(l->fd, (struct sockaddr *)&addr, sizeof(addr)) != 0 || listen(l->fd, 16) != 0 ||
        fstatat(dirfd, name.c_str(), &st, 0) != 0) {
        fprintf(stderr, "qelo_event_listen: cannot listen on %s: %s\n", l->path.c_str(), strerror(errno));
        return false;
    }
    l->dev = st.st_dev;
    l->ino = st.st_ino;
    return true;
}

// Removes the socket file unless another listener has put its own in its place meanwhile.
void Unlisten(int dirfd, int channel, Listener *l)
{
    if (l->fd < 0)
        return;
    close(l->fd);
    l->fd = -1;
    std::string name = std::string(ZQAM_EVT_SOCKET_PREFIX) + kChannels[channel];
    struct stat st;
    if (fstatat(dirfd, name.c_str(), &st, 0) == 0 && st.st_dev == l->dev && st.st_ino == l->ino)
        unlinkat(dirfd, name.c_str(), 0);
}

std::string Printable(const std::string &body)
{
    std::string out;
    out.reserve(body.size());
    for (unsigned char c : body) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += (char)c;
        }
    }
    return out;
}

void Print(int channel, const ZqAmEvtHdr &hdr, const std::string &body)
{
    std::string vm;
    if (hdr.flags & ZQAM_FLAG_IS_GLOBAL)
        vm = "global";
    else
        vm.assign(hdr.vm_id, strnlen(hdr.vm_id, sizeof(hdr.vm_id)));
    printf("[%s] code=%d seq=%d vm=%s%s%s\n", kChannels[channel], hdr.code, hdr.seq, Printable(vm).c_str(),
           body.empty() ? "" : " ", Printable(body).c_str());
    fflush(stdout);
}

// Takes the complete events out of the peer's buffer and prints them; false when the stream is out of
// step. *left counts down the events still wanted (-1: no limit).
bool Drain(Peer *p, long *left)
{
    while (p->buf.size() >= sizeof(ZqAmEvtHdr) && *left != 0) {
        ZqAmEvtHdr hdr;
        memcpy(&hdr, p->buf.data(), sizeof(hdr));
        if (hdr.length < 0 || hdr.length > kMaxBody) {
            fprintf(stderr, "qelo_event_listen: [%s] event with length %d, connection dropped\n",
                    kChannels[p->channel], hdr.length);
            return false;
        }
        size_t len = (size_t)hdr.length;
        if (p->buf.size() < sizeof(hdr) + len)
            break;
        Print(p->channel, hdr, p->buf.substr(sizeof(hdr), len));
        p->buf.erase(0, sizeof(hdr) + len);
        if (*left > 0)
            --*left;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string dir = ".";
    long left = -1;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--dir" && i + 1 < argc) {
            dir = argv[++i];
        } else if (a == "--count" && i + 1 < argc) {
            char *end = NULL;
            errno = 0;
            left = strtol(argv[++i], &end, 10);
            if (errno != 0 || end == argv[i] || *end != '\0' || left < 1)
                return Usage("--count needs a number above 0");
        } else if (a == "-h" || a == "--help") {
            fputs(kUsage, stdout);
            return 0;
        } else if (a == "--dir" || a == "--count") {
            return Usage((a + " needs a value").c_str());
        } else {
            return Usage(("unexpected argument " + a).c_str());
        }
    }

    if (pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return Usage("no pipe");
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = OnSignal;
    sigaction(SIGTERM, &sa, NULL);
    struct sigaction old;
    if (sigaction(SIGINT, NULL, &old) == 0 && old.sa_handler != SIG_IGN)
        sigaction(SIGINT, &sa, NULL);
    signal(SIGPIPE, SIG_IGN);

    // The daemon writes "../event_socket_<channel>" from its working directory.
    const std::string folder = dir + "/..";
    int dirfd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) {
        fprintf(stderr, "qelo_event_listen: cannot open %s: %s\n", folder.c_str(), strerror(errno));
        return 2;
    }
    Listener ls[2];
    int status = 0;
    for (int c = 0; c < 2 && status == 0; ++c)
        if (!Listen(dirfd, folder, c, &ls[c]))
            status = 2;
    if (status == 0)
        fprintf(stderr, "qelo_event_listen: listening on %s and %s\n", ls[0].path.c_str(), ls[1].path.c_str());

    std::vector<Peer> peers;
    // Once asked to stop, what the connections still hold is printed before the end.
    bool stopping = false;
    while (status == 0 && left != 0) {
        std::vector<struct pollfd> fds = {{g_stop_pipe[0], POLLIN, 0}, {ls[0].fd, POLLIN, 0}, {ls[1].fd, POLLIN, 0}};
        for (const Peer &p : peers)
            fds.push_back({p.fd, POLLIN, 0});
        int ready = poll(fds.data(), fds.size(), stopping ? 0 : -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            fprintf(stderr, "qelo_event_listen: poll: %s\n", strerror(errno));
            status = 2;
            break;
        }
        if (fds[0].revents)
            stopping = true;
        if (stopping && ready <= (fds[0].revents ? 1 : 0))
            break;
        const size_t polled = peers.size();  // connections accepted below were not polled yet
        for (int c = 0; c < 2; ++c) {
            if (!fds[1 + c].revents)
                continue;
            int fd = accept4(ls[c].fd, NULL, NULL, SOCK_CLOEXEC);
            if (fd >= 0)
                peers.push_back({fd, c, ""});
        }
        for (size_t i = 0; i < polled && left != 0; ++i) {
            if (!fds[3 + i].revents)
                continue;
            Peer &p = peers[i];
            char buf[65536];
            ssize_t n = recv(p.fd, buf, sizeof(buf), 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n > 0) {
                p.buf.append(buf, (size_t)n);
                if (Drain(&p, &left))
                    continue;
            } else if (!p.buf.empty()) {
                fprintf(stderr, "qelo_event_listen: [%s] connection closed inside an event (%zu bytes lost)\n",
                        kChannels[p.channel], p.buf.size());
            }
            close(p.fd);
            p.fd = -1;
        }
        peers.erase(std::remove_if(peers.begin(), peers.end(), [](const Peer &p) { return p.fd < 0; }), peers.end());
    }
    for (const Peer &p : peers)
        close(p.fd);
    for (int c = 0; c < 2; ++c)
        Unlisten(dirfd, c, &ls[c]);
    close(dirfd);
    return status;
}
