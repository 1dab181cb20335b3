// The daemon's side of the agent's event sockets "../event_socket_am" and "../event_socket_ac". The
// daemon is the client: it connects on the first event, keeps the connection and connects again after a
// failure. One recursive lock covers both channels and the sequence counter, held for a whole attempt so
// that header and body of one event never interleave with another's.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "am_event.h"
#include "am_wendal_event.h"
#include "cmd_handler.h"
#include "cmd_handler_am_event_ipc.h"
#include "qelo_log.h"
#include "qelo_util.h"
#include "zqa_xml_object.h"

namespace {

// Descriptor per channel (0 "am", 1 "ac") and the shared sequence counter, under g_event_channel_mutex.
int g_evt_fd[2] = {-1, -1};
// Every header write on either channel takes the next value, whether or not the write succeeds.
int32_t g_evt_seq = 0;

// The connections go with the library when it is unloaded.
struct ChannelCloser {
    // Takes no lock, because it runs during static destruction; resetting each slot to -1 keeps it
    // from holding a closed descriptor.
    ~ChannelCloser()
    {
        for (int &fd : g_evt_fd)
            if (fd >= 0) {
                close(fd);
                fd = -1;
            }
    }
} g_channel_closer;

// Only "ac" selects slot 1; NULL and any other name share slot 0.
int ChannelIndex(const char *channel)
{
    return channel != NULL && strcmp(channel, "ac") == 0 ? 1 : 0;
}

// Whole seconds, truncated; the connect deadline is counted in these.
int64_t NowSeconds()
{
    return (int64_t)(QELOTimeGetTimeStampNS() / 1000000000ull);
}

// The agent listens on a path that anyone able to write its folder could take over: only a listener of
// root or of the daemon's own user receives the events.
bool PeerTrusted(int fd)
{
    // On a Unix stream socket, SO_PEERCRED gives the credentials the listening process had when it
    // called listen.
    struct ucred cred;
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        QELO_LOG(QELO_LOG_ERR, "[AMEVENTIPC] cannot read the listener's credentials: %s", strerror(errno));
        return false;
    }
    if (cred.uid != 0 && cred.uid != geteuid()) {
        QELO_LOG(QELO_LOG_ERR, "[AMEVENTIPC] listener uid=%u is neither root nor the daemon's user, closed",
                 (unsigned)cred.uid);
        return false;
    }
    return true;
}

// Closes the slot and marks it empty, so the next zqam_evt_connect opens a new connection; callers
// hold g_event_channel_mutex.
void DropChannel(int idx)
{
    if (g_evt_fd[idx] >= 0)
        close(g_evt_fd[idx]);
    g_evt_fd[idx] = -1;
}

// Only for log text: a NULL id prints "global"; otherwise the first 48 bytes of the id are copied
// with byte 47 forced to NUL.
void FormatVm(const ZqAm_VmId *vm, char out[48])
{
    if (vm == NULL) {
        snprintf(out, 48, "global");
    } else {
        memcpy(out, *vm, 48);
        out[47] = '\0';
    }
}

// XML events always go on the "am" channel.
int SendXml(const ZqAm_VmId &vm, const ZqaCore::XMLObject &obj, int32_t code)
{
    std::string xml = obj.toString(false);
    return zqamipc_evt_sync(&vm, code, xml.data(), (int32_t)xml.size(), "am");
}

int SendText(const ZqAm_VmId *vm, int32_t code, const std::string &text, const char *channel)
{
    return zqamipc_evt_sync(vm, code, text.data(), (int32_t)text.size(), channel);
}

}  // namespace

// Returns the open descriptor of the channel if there is one; otherwise connects, checks the
// listener and returns the new descriptor, or -1. The lock is recursive because zqamipc_evt_sync
// calls this while already holding it.
int zqam_evt_connect(const char *channel)
{
    std::lock_guard<std::recursive_mutex> lock(g_event_channel_mutex);
    const int idx = ChannelIndex(channel);
    if (g_evt_fd[idx] >= 0)
        return g_evt_fd[idx];

    // The path is relative to the working directory; a NULL channel builds the "am" path, and
    // snprintf cuts a path longer than sun_path.
    std::string path = std::string("../") + ZQAM_EVT_SOCKET_PREFIX + (channel != NULL ? channel : "am");
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        QELO_LOG(QELO_LOG_ERR, "[AMEVENTIPC] amsocket connect failed errno=%d %s", errno, strerror(errno));
        return -1;
    }
    // Stored before connecting, so that every failure path below can close it through DropChannel.
    g_evt_fd[idx] = fd;
    // Non-blocking, so that a full backlog answers at once instead of blocking.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

    const int64_t deadline = NowSeconds() + 1;
    for (;;) {
        if (connect(fd, (struct sockaddr *)&addr, sizeof(addr)) == 0)
            break;
        int e = errno;
        if (e == EISCONN)  // an earlier attempt completed meanwhile
            break;
        int64_t now = NowSeconds();
        // A refused connection or a missing path means no listener is there, so waiting would not
        // help.
        if (e == ECONNREFUSED || e == ENOENT || now > deadline) {
            QELO_LOG(QELO_LOG_ERR, "[AMEVENTIPC] amsocket connect failed errno=%d %s", e, strerror(e));
            DropChannel(idx);
            return -1;
        }
        // A full backlog answers EAGAIN on a local socket: wait and try again until the deadline.
        long left = (long)(deadline - now);
        QELO_LOG(QELO_LOG_ERR, "[AMEVENTIPC] retry connect to amsocket %ld seconds left", left);
        // The deadline is one whole second ahead, so left is 1 or 0; each wait adds 100 ms, and
        // retries go on until the whole-second clock passes the deadline, about one to two seconds
        // in all.
        struct timespec ts = {(time_t)left, 100 * 1000 * 1000};
        nanosleep(&ts, NULL);
    }
    // Checked before the descriptor is handed out, so no event is written to a listener that fails
    // the check.
    if (!PeerTrusted(fd)) {
        DropChannel(idx);
        return -1;
    }
    // Back to blocking, with 30-second time-outs in both directions, so a stalled agent ends a
    // send with an error instead of holding the lock; a failed setsockopt is only logged.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    struct timeval tv = {30, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0)
        QELO_LOG(QELO_LOG_ERR, "[AMEVENTIPC] setsockopt() SO_RCVTIMEO failed: %s", strerror(errno));
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0)
        QELO_LOG(QELO_LOG_ERR, "[AMEVENTIPC] setsockopt() SO_SNDTIMEO failed: %s", strerror(errno));
    QELO_LOG(QELO_LOG_ERR, "[AMEVENTIPC] 2 connect to amsocket fd=%d on %s", fd, path.c_str());
    return fd;
}

// Loops over partial sends and EINTR. It returns the count of the last send call when all bytes
// went out, 1 when len is 0, and otherwise send's 0 or -1 with errno from send. MSG_NOSIGNAL turns
// a closed peer into EPIPE instead of SIGPIPE.
int do_write(int fd, const void *data, size_t len)
{
    const char *p = static_cast<const char *>(data);
    int rc = 1;
    while (len > 0) {
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return (int)n;
        if ((size_t)n < len)
            QELO_LOG(QELO_LOG_ERR, "[AMEVENTIPC] evt_sync() write: %d <= %d", (int)n, (int)len);
        rc = (int)n;
        p += n;
        len -= (size_t)n;
    }
    return rc;
}

// Sends the header, then the body, in at most two attempts; the second runs after the channel was
// dropped, so it connects anew. A failed connect on the first attempt returns -1; on the second it
// returns the first attempt's failed write result.
int zqamipc_evt_sync(const ZqAm_VmId *vm, int32_t code, const void *body, int32_t len, const char *channel)
{
    ZqAmEvtHdr hdr;
    memset(&hdr, 0, sizeof(hdr));
    hdr.version = 1;
    hdr.code = code;
    // A negative len sends a header-only event of length 0.
    hdr.length = len > 0 ? len : 0;
    // A NULL vm leaves vm_id zeroed and sets the global flag instead.
    if (vm != NULL)
        memcpy(hdr.vm_id, *vm, sizeof(hdr.vm_id));
    else
        hdr.flags = ZQAM_FLAG_IS_GLOBAL;
    char uuid[48];
    FormatVm(vm, uuid);
    const int idx = ChannelIndex(channel);

    int rc = -1;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Held across header and body, so another thread's event cannot fall between them.
        std::lock_guard<std::recursive_mutex> lock(g_event_channel_mutex);
        int fd = zqam_evt_connect(channel);
        if (fd < 0) {
            QELO_LOG(QELO_LOG_ERR, "[AMEVENTIPC] Could not send event - event_code: %d, seq: %d, uuid: %s", code,
                     g_evt_seq, uuid);
            return attempt == 0 ? -1 : rc;
        }
        hdr.seq = g_evt_seq;
        // The increment goes through uint32_t, so INT32_MAX wraps to INT32_MIN without signed
        // overflow.
        g_evt_seq = (int32_t)((uint32_t)g_evt_seq + 1u);
        rc = do_write(fd, &hdr, sizeof(hdr));
        if (rc <= 0) {
            int e = errno;
            QELO_LOG(QELO_LOG_ERR, "[AMEVENTIPC] evt_sync() write evt_hdr failed: seq=%d,errno=%d(%s)", g_evt_seq, e,
                     strerror(e));
        } else if (hdr.length == 0) {
            return rc;
        } else {
            rc = do_write(fd, body, (size_t)hdr.length);
            if (rc > 0)
                return rc;
            int e = errno;
            QELO_LOG(QELO_LOG_ERR, "[AMEVENTIPC] evt_sync() write evt_body failed: seq=%d, errno=%d(%s)", g_evt_seq,
                     e, strerror(e));
        }
        // Any failed write drops the connection; part of the event may already be on the stream.
        DropChannel(idx);
    }
    QELO_LOG(QELO_LOG_ERR, "[AMEVENTIPC] Could not send event - event_code: %d, seq: %d, uuid: %s", code, g_evt_seq,
             uuid);
    return rc;
}

// The text goes out as UTF-8 on the caller's channel.
int zqam_agentEvent(const ZqAm_VmId &vm, const wxString &text, const char *channel)
{
    return SendText(&vm, ZqAmEvtHdr::AgentEvent, ZqaCore::WxToUtf8(text), channel);
}

int zqam_agentSysEvent(const wxString &text)
{
    return SendText(NULL, ZqAmEvtHdr::AgentEvent, ZqaCore::WxToUtf8(text), "am");
}

int zqam_amEvent(const ZqAm_VmId &vm, const ZqaPluginAm::CSqlAmEvent &event)
{
    return SendXml(vm, event, ZqAmEvtHdr::AmEvent);
}

int zqam_bmEvent(const ZqAm_VmId &vm, const ZqaPluginAm::CSqlWendalEvent &event)
{
    return SendXml(vm, event, ZqAmEvtHdr::BmEvent);
}

int zqam_imEvents(const ZqAm_VmId &vm, const ZqaCore::XMLObject &entity)
{
    return SendXml(vm, entity, ZqAmEvtHdr::ImEvents);
}

int zqam_im_scan_complete(const ZqAm_VmId &vm)
{
    return zqamipc_evt_sync(&vm, ZqAmEvtHdr::ImScanComplete, NULL, 0, "am");
}

// This and zqam_ac_scan_complete are the fixed senders on "ac"; zqam_agentEvent takes its channel
// from the caller, and the others use "am".
int zqam_acEvent(const ZqAm_VmId &vm, const void *data, int32_t len)
{
    return zqamipc_evt_sync(&vm, ZqAmEvtHdr::AcEvent, data, len, "ac");
}

int zqam_ac_scan_complete(const ZqAm_VmId &vm)
{
    return zqamipc_evt_sync(&vm, ZqAmEvtHdr::AcScanComplete, NULL, 0, "ac");
}

int zqam_rtimEvent(const ZqAm_VmId &vm, const void *data, int32_t len)
{
    return zqamipc_evt_sync(&vm, ZqAmEvtHdr::RtimEvent, data, len, "am");
}

int zqam_imEvent2(const ZqAm_VmId &vm, int32_t code, const void *data, int32_t len)
{
    return zqamipc_evt_sync(&vm, code, data, len, "am");
}

int zqam_suspiciousEvent(const ZqAm_VmId &vm, const std::string &text)
{
    return SendText(&vm, ZqAmEvtHdr::SuspiciousEvent, text, "am");
}

int zqam_adcEvent(const ZqAm_VmId &vm, const std::string &text)
{
    return SendText(&vm, ZqAmEvtHdr::AdcEvent, text, "am");
}

// Besides zqam_agentSysEvent, the only sender here that may pass a NULL vm, which makes a global
// event; it uses "am".
int zqam_ac_inv_report(const ZqAm_VmId *vm, int32_t code, const void *data, int32_t len)
{
    return zqamipc_evt_sync(vm, code, data, len, "am");
}
