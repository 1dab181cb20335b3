// The command socket server: the listener on "am_cmd_socket" and one thread per agent connection that
// reads requests one after the other, dispatches each and writes its response.
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "cmd_handler.h"
#include "qelo_log.h"
#include "qelo_module_mgr.h"

namespace {

// Connection threads are started joinable (never joined by anyone but the code below) so that stop can
// wait until none of them runs the library's code any more: a thread that ends hands its handle over,
// and whoever takes the handle joins it.
int g_live_threads = 0;                  // started and not yet handed over; under procCmdThreadMutex
std::vector<pthread_t> g_ended_threads;  // handed over, not yet joined; under procCmdThreadMutex
std::condition_variable_any g_thread_ended;

// Joins every thread that has handed its handle over.
void JoinEndedThreads()
{
    std::vector<pthread_t> ended;
    pthread_mutex_lock(&procCmdThreadMutex);
    ended.swap(g_ended_threads);
    pthread_mutex_unlock(&procCmdThreadMutex);
    for (pthread_t t : ended)
        pthread_join(t, NULL);
}

struct ProcMutex {
    void lock() { pthread_mutex_lock(&procCmdThreadMutex); }
    void unlock() { pthread_mutex_unlock(&procCmdThreadMutex); }
};

// Serves uid 0 and the daemon's own user only: the socket's mode alone is not a check of the peer.
bool PeerAllowed(int fd)
{
    struct ucred cred;
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        QELO_LOG(QELO_LOG_ERR, "[AMCMDIPC] refused connection fd=%d: peer unknown, %s(%d)", fd, strerror(errno), errno);
        return false;
    }
    if (cred.uid == 0 || cred.uid == geteuid())
        return true;
    QELO_LOG(QELO_LOG_ERR, "[AMCMDIPC] refused connection from uid=%u pid=%d", (unsigned)cred.uid, (int)cred.pid);
    return false;
}

// One request of a connection: false ends the connection.
bool ServeOne(int fd, cmd_thread_info &self)
{
    ZqAmRqHdr hdr;
    ZqAmRecvStatus st = ZqAmRecvAll(fd, &hdr, sizeof(hdr));
    if (st != ZQAM_RECV_DONE) {
        if (st == ZQAM_RECV_ERROR)
            QELO_LOG(QELO_LOG_ERR, "[AMCMDIPC] agent/log disconnect");
        return false;
    }
    hdr.vm_id[sizeof(hdr.vm_id) - 1] = '\0';
    __atomic_store_n(&self.code, hdr.code, __ATOMIC_SEQ_CST);
    __atomic_store_n(&self.request_ns, QELOTimeGetTimeStampNS(), __ATOMIC_SEQ_CST);

    if (hdr.data_len < 0)
        return false;
    char *body = NULL;
    if (hdr.data_len > 0) {
        body = hdr.data_len <= kMaxRequestBody ? static_cast<char *>(malloc((size_t)hdr.data_len)) : NULL;
        if (body == NULL || ZqAmRecvAll(fd, body, (size_t)hdr.data_len, 4096) != ZQAM_RECV_DONE) {
            QELO_LOG(QELO_LOG_ERR, "[AMCMDIPC] request read body failed");
            free(body);
            return false;
        }
    }

    std::string answer;
    void *bin = NULL;
    int32_t binLen = 0;
    int result = do_rq(hdr, body, hdr.data_len, answer, &bin, &binLen);
    free(body);

    ZqAmRspHdr rsp;
    rsp.seq = hdr.seq;
    rsp.result = result;
    rsp.length = !answer.empty() ? (int32_t)answer.size() : (bin != NULL && binLen > 0 ? binLen : 0);
    bool ok = ZqAmSendAll(fd, &rsp, sizeof(rsp));
    if (!ok) {
        QELO_LOG(QELO_LOG_ERR, "[AMCMDIPC] write rsp len failed");
    } else if (result == 0) {
        if (!answer.empty()) {
            ok = ZqAmSendAll(fd, answer.data(), answer.size());
            if (!ok)
                QELO_LOG(QELO_LOG_ERR, "[AMCMDIPC] write rsp body failed with utf8");
        } else if (bin != NULL && binLen > 0) {
            ok = ZqAmSendAll(fd, bin, (size_t)binLen);
            if (!ok)
                QELO_LOG(QELO_LOG_ERR, "[AMCMDIPC] write rsp body failed with binary data");
        }
    }
    free(bin);
    __atomic_store_n(&self.request_ns, 0, __ATOMIC_SEQ_CST);
    return ok;
}

}  // namespace

void *processRequest(void *arg)
{
    int *holder = static_cast<int *>(arg);
    cmd_thread_info self;
    memset(&self, 0, sizeof(self));
    self.fd = *holder;
    free(holder);
    self.created_ns = QELOTimeGetTimeStampNS();
    self.thread_id = (unsigned)syscall(SYS_gettid);
    snprintf(self.name, sizeof(self.name), "CMDFD_%.05d", self.fd);

    pthread_mutex_lock(&procCmdThreadMutex);
    activeCmdThreadMap[self.thread_id] = &self;
    pthread_mutex_unlock(&procCmdThreadMutex);

    {
        // The module's stop waits for this thread while the manager's lock is held: requests that need the
        // manager must learn so instead of waiting for that lock.
        ModuleWorkScope work(QELO_EVENT_CMD_HANDLER);
        while (ServeOne(self.fd, self)) {
        }
    }

    pthread_mutex_lock(&procCmdThreadMutex);
    activeCmdThreadMap.erase(self.thread_id);
    close(self.fd);
    g_live_threads--;
    g_ended_threads.push_back(pthread_self());
    g_thread_ended.notify_all();
    pthread_mutex_unlock(&procCmdThreadMutex);
    return NULL;
}

void am_cmd_handler(void)
{
    int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (lfd < 0) {
        QELO_LOG(QELO_LOG_ERR, "[AMCMDIPC] Error on socket creation: %s(%d)", strerror(errno), errno);
        return;
    }
    unlink(ZQAM_CMD_SOCKET_NAME);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, ZQAM_CMD_SOCKET_NAME);
    // Nobody can connect before listen, so the mode is in place before the first peer arrives.
    if (bind(lfd, (struct sockaddr *)&addr, sizeof(addr)) != 0) {
        QELO_LOG(QELO_LOG_ERR, "[AMCMDIPC] Error on socket bind: %s(%d)", strerror(errno), errno);
        close(lfd);
        return;
    }
    if (chmod(ZQAM_CMD_SOCKET_NAME, 0600) != 0)
        QELO_LOG(QELO_LOG_ERR, "[AMCMDIPC] chmod(%s) failed: %s(%d)", ZQAM_CMD_SOCKET_NAME, strerror(errno), errno);
    if (listen(lfd, 5) != 0) {
        QELO_LOG(QELO_LOG_ERR, "[AMCMDIPC] Error on socket listen: %s(%d)", strerror(errno), errno);
        close(lfd);
        return;
    }

    while (__atomic_load_n(&am_cmd_handler_stop, __ATOMIC_SEQ_CST) == 0) {
        JoinEndedThreads();
        struct pollfd pfd = {lfd, POLLIN, 0};
        int rc = poll(&pfd, 1, 500);
        if (rc == 0 || (rc < 0 && errno == EINTR))
            continue;
        if (rc < 0)
            break;
        // Close-on-exec from the start: the scripts the daemon runs must not hold an agent's connection.
        int fd = accept4(lfd, NULL, NULL, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                QELO_LOG(QELO_LOG_ERR, "[AMCMDIPC] Invalid fd=%d from accept(), %s(%d)", fd, strerror(errno), errno);
            continue;
        }
        if (!PeerAllowed(fd)) {
            close(fd);
            continue;
        }
        // A peer that stops reading its answers must not hold a connection thread in send() for ever:
        // writing gets the same 3 seconds as reading.
        struct timeval tv = {3, 0};
        if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0)
            QELO_LOG(QELO_LOG_ERR, "[AMCMDIPC] Set socket option (SO_RCVTIMEO) for fd=%d failed: %s(%d)", fd,
                     strerror(errno), errno);
        if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0)
            QELO_LOG(QELO_LOG_ERR, "[AMCMDIPC] Set socket option (SO_SNDTIMEO) for fd=%d failed: %s(%d)", fd,
                     strerror(errno), errno);
        int *holder = static_cast<int *>(malloc(sizeof(int)));
        if (holder == NULL) {
            close(fd);
            continue;
        }
        *holder = fd;
        pthread_mutex_lock(&procCmdThreadMutex);
        g_live_threads++;
        pthread_mutex_unlock(&procCmdThreadMutex);
        pthread_t th;
        int err = pthread_create(&th, NULL, processRequest, holder);
        if (err != 0) {
            QELO_LOG(QELO_LOG_ERR, "[AMCMDIPC] Can not create thread for fd=%d: %s(%d)", fd, strerror(err), err);
            pthread_mutex_lock(&procCmdThreadMutex);
            g_live_threads--;
            pthread_mutex_unlock(&procCmdThreadMutex);
            free(holder);
            close(fd);
        }
    }
    close(lfd);
}

void cmd_socket_drain(void)
{
    ProcMutex mu;
    std::unique_lock<ProcMutex> lock(mu);
    while (g_live_threads > 0) {
        // A thread may register after the last pass, so every pass shuts all registered ones down. Both
        // ways: a thread blocked writing to a peer that never reads is woken as well as one reading.
        for (const auto &kv : activeCmdThreadMap)
            shutdown(kv.second->fd, SHUT_RDWR);
        g_thread_ended.wait_for(lock, std::chrono::milliseconds(100));
    }
    lock.unlock();
    JoinEndedThreads();
}

extern "C" void printRQ(const ZqAmRqHdr *hdr)
{
    if (hdr == NULL)
        return;
    QELO_LOG(QELO_LOG_ERR, "[AMCMDIPC] --------------------version=%d", hdr->version);
    QELO_LOG(QELO_LOG_ERR, "[AMCMDIPC] --------------------seq=%d", hdr->seq);
    QELO_LOG(QELO_LOG_ERR, "[AMCMDIPC] --------------------code=%d", hdr->code);
    QELO_LOG(QELO_LOG_ERR, "[AMCMDIPC] --------------------data_len=%d", hdr->data_len);
    QELO_LOG(QELO_LOG_ERR, "[AMCMDIPC] --------------------is_global=%d", (int)(hdr->flags & ZQAM_FLAG_IS_GLOBAL));
    std::string vm;
    for (size_t i = 0; i < sizeof(hdr->vm_id) && hdr->vm_id[i] != '\0'; ++i) {
        char b[16];
        snprintf(b, sizeof(b), "%X", (unsigned)(int)(signed char)hdr->vm_id[i]);
        vm += b;
    }
    QELO_LOG(QELO_LOG_ERR, "[AMCMDIPC] --------------------vm_id=%s", vm.c_str());
}
