// The agent's two channels to the command handler: the command socket "am_cmd_socket" in the daemon's
// working directory (request header, then body; response header, then answer body) and the event sockets
// "../event_socket_am" and "../event_socket_ac" (event header, then body). Every integer is in the host's
// byte order. The command handler, the agent command tool and the tests' fake agent share this header.
#ifndef CMD_HANDLER_IPC_H
#define CMD_HANDLER_IPC_H

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// The VM or computer a request or event concerns: NUL-terminated text of at most 47 characters.
typedef char ZqAm_VmId[48];

#define ZQAM_CMD_SOCKET_NAME "am_cmd_socket"
#define ZQAM_EVT_SOCKET_PREFIX "event_socket_"

// Bit 0 of a header's flags: the request or event concerns no VM.
#define ZQAM_FLAG_IS_GLOBAL 0x1u

struct ZqAmRqHdr {
    enum ZqAmRqCode : int32_t {
        SET_GLOBAL_CONFIG = 1,
        SET_VM_CONFIG = 2,
        SCAN_ENQUEUE_SCHEDULED = 3,
        SCAN_ENQUEUE_MANUAL = 4,
        SCAN_SYNC_MANUAL = 5,
        SCAN_CANCEL = 6,
        SCAN_GET_STATUS = 7,
        UPDATE_ENGINE = 8,
        UPDATE_PATTERN = 9,
        GET_ZQVA_STATUS = 10,
        DELETE_VM = 11,
        STOP_VM = 12,
        VMOTION_SAVE = 13,
        VMOTION_RESTORE = 14,
        IM_SCAN_ENQUEUE_BASELINE = 15,
        IM_SCAN_ENQUEUE_INCREMENTAL = 16,
        QUARANTINE_FILE_RESTORE = 17,
        RECOMMENDATION_SCAN = 18,
        NOTIFY = 19,
        SAPSCAN_ABILITY = 20,
        SET_AGENT_ACTIVATION = 21,
        GET_METRICS = 22,
        RTS_SCHEDULE_CHECK = 23,
        AC_BUILD_INVENTORY = 24,
        AC_GET_INVENTORY = 25,
        AC_SET_RULESETS = 26,
        AC_SET_CONFIG = 27,
        AC_GET_STATUS = 28,
        AC_GET_METRICS = 29,
        AC_CHECK_RUNNING_PROCESS_STATUS = 30,
        GET_SENSOR_INDICATOR = 31,
        GET_SENSOR_ACTIVITY = 32,
        STOP_PROCESS = 33,
        RTIM_SET_CONFIG = 34,
        SENSOR_SET_XDR_CONFIG = 35,
        GET_RTS_TOPN_SCANNED_FILES = 36,
        GET_RTS_TOPN_BUSY_PROCESS = 37,
        GET_RTS_TOPN_DIR_PATH = 38,
        IPC_HANG_TEST = 39,
        SENSOR_HANDLE_COMMAND = 40,
        SELF_PROTECTION = 41,
        IM_BUILD_BASELINE = 42,
        IM_SCAN_FOR_CHANGES = 43,
        IM_SET_RULESET = 44,
        IM_GET_STATUS = 45,
        IM_MIGRATE_BASELINE = 46,
        IM_GET_BASELINE = 47,
        SAP_GET_STATUS = 48,
        QUARANTINE_FILE_DELETE = 49,
        GET_BLP_DRIVER_STATUS = 50,
        RESET_BLP_FAILURE_COUNT = 51,
        CODE_LAST = RESET_BLP_FAILURE_COUNT,
    };

    int32_t version;   // set by the agent, not examined
    int32_t seq;       // echoed in the response
    int32_t code;      // ZqAmRqCode
    ZqAm_VmId vm_id;   // empty when the request concerns no VM
    int32_t data_len;  // body bytes after the header
    uint32_t flags;    // ZQAM_FLAG_IS_GLOBAL; the daemon does not act on it
};

struct ZqAmRspHdr {
    int32_t seq;
    int32_t result;  // 0 success
    int32_t length;  // size of the answer the dispatch produced; a body follows only when result is 0
};

struct ZqAmEvtHdr {
    enum EvtType : int32_t {
        AgentEvent = 1,
        AmEvent = 2,
        ImEvents = 3,
        ImScanComplete = 4,
        AcEvent = 7,
        AcScanComplete = 8,
        RtimEvent = 15,
        BmEvent = 17,
        ImBaselineScanCompleted = 18,
        ImScanForChangesComplete = 19,
        IMEventFQ = 20,
        ImPartialBaselineScanCompleted = 21,
        SuspiciousEvent = 22,
        AdcEvent = 23,
    };

    int32_t version;  // always 1
    int32_t seq;
    int32_t code;     // EvtType
    ZqAm_VmId vm_id;  // all zero for a global event
    int32_t length;   // body bytes after the header
    uint32_t flags;   // ZQAM_FLAG_IS_GLOBAL
};

static_assert(sizeof(ZqAm_VmId) == 48, "");
static_assert(sizeof(ZqAmRqHdr) == 68, "request header");
static_assert(offsetof(ZqAmRqHdr, version) == 0, "");
static_assert(offsetof(ZqAmRqHdr, seq) == 4, "");
static_assert(offsetof(ZqAmRqHdr, code) == 8, "");
static_assert(offsetof(ZqAmRqHdr, vm_id) == 12, "");
static_assert(offsetof(ZqAmRqHdr, data_len) == 60, "");
static_assert(offsetof(ZqAmRqHdr, flags) == 64, "");
static_assert(sizeof(ZqAmRspHdr) == 12, "response header");
static_assert(offsetof(ZqAmRspHdr, seq) == 0, "");
static_assert(offsetof(ZqAmRspHdr, result) == 4, "");
static_assert(offsetof(ZqAmRspHdr, length) == 8, "");
static_assert(sizeof(ZqAmEvtHdr) == 68, "event header");
static_assert(offsetof(ZqAmEvtHdr, version) == 0, "");
static_assert(offsetof(ZqAmEvtHdr, seq) == 4, "");
static_assert(offsetof(ZqAmEvtHdr, code) == 8, "");
static_assert(offsetof(ZqAmEvtHdr, vm_id) == 12, "");
static_assert(offsetof(ZqAmEvtHdr, length) == 60, "");
static_assert(offsetof(ZqAmEvtHdr, flags) == 64, "");

// Sends all len bytes; a short write would leave the peer's stream out of step. MSG_NOSIGNAL: a peer that
// went away is an error, not a signal. False when the peer went away or the send failed.
static inline bool ZqAmSendAll(int fd, const void *data, size_t len)
{
    const char *p = (const char *)data;
    while (len > 0) {
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= (size_t)n;
    }
    return true;
}

enum ZqAmRecvStatus { ZQAM_RECV_DONE, ZQAM_RECV_EOF, ZQAM_RECV_ERROR };

// Reads exactly len bytes in reads of at most chunk bytes; *got (when given) tells how many arrived.
static inline ZqAmRecvStatus ZqAmRecvAll(int fd, void *data, size_t len, size_t chunk = (size_t)-1,
                                         size_t *got = NULL)
{
    char *p = (char *)data;
    size_t have = 0;
    ZqAmRecvStatus st = ZQAM_RECV_DONE;
    while (have < len) {
        size_t want = len - have < chunk ? len - have : chunk;
        ssize_t n = recv(fd, p + have, want, 0);
        if (n > 0) {
            have += (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        st = n == 0 ? ZQAM_RECV_EOF : ZQAM_RECV_ERROR;
        break;
    }
    if (got != NULL)
        *got = have;
    return st;
}

// The address of the socket "name" inside the folder open as dirfd. Going through the descriptor's
// /proc entry reaches folders whose path would not fit sun_path; false only when even that is too long.
static inline bool ZqAmSocketAddressAt(int dirfd, const char *name, struct sockaddr_un *addr)
{
    memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    int n = snprintf(addr->sun_path, sizeof(addr->sun_path), "/proc/self/fd/%d/%s", dirfd, name);
    return n > 0 && (size_t)n < sizeof(addr->sun_path);
}

// Connects a stream socket to dir/name, however long dir is. The descriptor, or -1 with errno set.
static inline int ZqAmConnectIn(const char *dir, const char *name)
{
    int dirfd = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0)
        return -1;
    struct sockaddr_un addr;
    int fd = -1;
    if (!ZqAmSocketAddressAt(dirfd, name, &addr)) {
        errno = ENAMETOOLONG;
    } else {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && connect(fd, (struct sockaddr *)&addr, sizeof(addr)) != 0) {
            int e = errno;
            close(fd);
            fd = -1;
            errno = e;
        }
    }
    int e = errno;
    close(dirfd);
    errno = e;
    return fd;
}

// ---- Records the command handler hands to other modules ------------------------------------------------

// One entry of the suspicious-object list files "TollenListCDF.dat" (source type 0) and "TollenListUDF.dat"
// (the others) in the working directory: an int32 count, then the entries, host byte order.
struct tollen_config {
    uint32_t FilterCRC;
    int32_t SourceType;
    int32_t DetectedAction;  // daemon action code, 255 none
    int32_t reserved0;
    int64_t ExpireTime;
    uint8_t SHA1[20];
    char RuleName[17];  // at most 16 characters, NUL-terminated
    char reserved1[3];
};
static_assert(sizeof(tollen_config) == 64 && offsetof(tollen_config, ExpireTime) == 16 &&
                  offsetof(tollen_config, SHA1) == 24 && offsetof(tollen_config, RuleName) == 44,
              "suspicious-object list entry");

// Payload of 0x564003 (QELO_EVENT_MODULE_564000_SET_VM_CONFIG): the SAP module's scan settings of a VM.
// rule_exclusion is lent for the synchronous send only; the record is freed with free().
struct sap_vm_config {
    uint8_t file_hash_flags;  // bit 0 on, bit 1 MD5, bit 2 SHA-1, bit 3 SHA-256
    int32_t maxFileHashFileSizeMB;
    int32_t ruleExclusionEnabled;
    const char *rule_exclusion;  // never NULL
};
static_assert(sizeof(sap_vm_config) == 24 && offsetof(sap_vm_config, maxFileHashFileSizeMB) == 4 &&
                  offsetof(sap_vm_config, ruleExclusionEnabled) == 8 && offsetof(sap_vm_config, rule_exclusion) == 16,
              "SAP settings record");

// Payload of 0xffffc0f (QELO_EVENT_COMMON_AGENT_ACTIVATION): the VM and the low byte of the agent's value.
struct agent_activation {
    char vm_id[48];  // last byte NUL
    uint8_t activation;
};
static_assert(sizeof(agent_activation) == 49 && offsetof(agent_activation, activation) == 48, "activation record");

// Payload of 0x54b001 (QELO_EVENT_RECOMMENDATION_SCAN_START); request is lent for the synchronous send
// only, and free() of the record frees nothing else.
struct recommendation_scan_request {
    char vm_id[48];
    int32_t timeout;  // seconds
    const char *request;  // UTF-8, NUL-terminated
};
static_assert(sizeof(recommendation_scan_request) == 64 && offsetof(recommendation_scan_request, timeout) == 48 &&
                  offsetof(recommendation_scan_request, request) == 56,
              "recommendation scan request");

// Result of 0x564004 (QELO_EVENT_MODULE_564000_GET_STATUS).
struct sap_status {
    uint64_t session;
    uint64_t sessionRejected;
    uint64_t sessionTotal;
    uint64_t sessionLastTime;
    uint64_t scanTotal;
    uint64_t scanLastTime;
};
static_assert(sizeof(sap_status) == 48, "SAP status record");

#endif
