// The state file shared by the restart monitor and its worker: restart reasons and their counters, the
// aggressive scan mode's expiry and the statistics of the four scan-result caches. It is a fixed 176-byte
// file mapped into both processes, and "-s" prints it.
#ifndef QELO_STATES_H
#define QELO_STATES_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "scancache/cache.h"

typedef uint32_t QELO_RESTART_REASON;
#define QELO_RESTART_REASON_NONE 0u
#define QELO_RESTART_REASON_OOM 1u
#define QELO_RESTART_REASON_IPC_HANG 2u
#define QELO_RESTART_REASON_CHANGE_THREAD_POOL 3u
#define QELO_RESTART_REASON_FD_LEAKS 4u
#define QELO_RESTART_REASON_MAX QELO_RESTART_REASON_FD_LEAKS

// Names indexed by reason code 0..4.
extern "C" const char *const qelo_restart_reason_string[QELO_RESTART_REASON_MAX + 1];

// The four restart counters, in reason-code order 1 to 4.
typedef struct qelo_restart_reason_count_t {
    uint32_t oom;                 // 1 out of memory
    uint32_t ipc_hang;            // 2 command-thread hang
    uint32_t change_thread_pool;  // 3 thread-pool mode change
    uint32_t fd_leaks;            // 4 file-descriptor leaks
} qelo_restart_reason_count_t;

// Byte layout of the state file (host order, x86-64).
typedef struct qelo_states_shm {
    scancache_stats cache[SCANCACHE_TYPE_COUNT];  // "AM", "AM-S", "AM-RT", "IM"
    uint32_t restart_reason;
    qelo_restart_reason_count_t restart_count;
    uint32_t reserved;
    uint64_t aggressive_expire;  // seconds; 0 when never set
} qelo_states_shm;

#define QELO_STATES_FILE_SIZE 176

static_assert(sizeof(qelo_restart_reason_count_t) == 16, "four u32 counters");
static_assert(sizeof(qelo_states_shm) == QELO_STATES_FILE_SIZE, "the state file is exactly 176 bytes");
static_assert(offsetof(qelo_states_shm, cache) == 0, "state file layout");
static_assert(offsetof(qelo_states_shm, cache) + 1 * sizeof(scancache_stats) == 36, "state file layout");
static_assert(offsetof(qelo_states_shm, cache) + 2 * sizeof(scancache_stats) == 72, "state file layout");
static_assert(offsetof(qelo_states_shm, cache) + 3 * sizeof(scancache_stats) == 108, "state file layout");
static_assert(offsetof(qelo_states_shm, restart_reason) == 144, "state file layout");
static_assert(offsetof(qelo_states_shm, restart_count) == 148, "state file layout");
static_assert(offsetof(qelo_states_shm, restart_count.fd_leaks) == 160, "state file layout");
static_assert(offsetof(qelo_states_shm, reserved) == 164, "state file layout");
static_assert(offsetof(qelo_states_shm, aggressive_expire) == 168, "state file layout");

class QELOStates {
public:
    enum PROCESS_TYPE {
        PROCESS_TYPE_PLAIN = 0,    // a plain invocation: the "-s" printer
        PROCESS_TYPE_MONITOR = 1,  // the restart monitor
        PROCESS_TYPE_WORKER = 2,   // the daemon worker
    };

    static QELOStates &GetInstance();
    virtual ~QELOStates();

    void SetProcessType(PROCESS_TYPE type);
    // NULL leaves the folder as it is. The state file's path does not depend on it.
    void SetWorkingFolder(const char *folder);

    bool InitSharedMem();
    void DeinitSharedMem();
    bool InitStates();
    void DeinitStates();

    bool SetRestartReason(QELO_RESTART_REASON reason);
    QELO_RESTART_REASON GetAndClearRestartReason();
    bool GetRestartReasonCount(qelo_restart_reason_count_t &count);
    bool SetAggressiveModeExpireTime(unsigned long seconds);
    void PrintStates();

    // Routes one line by process type: monitor -> watchdog log, worker -> queued log, else standard output.
    void Logger(int level, int line, const char *function, const char *file, const char *format, ...)
        __attribute__((format(printf, 6, 7)));

    QELOStates(const QELOStates &) = delete;
    QELOStates &operator=(const QELOStates &) = delete;

private:
    QELOStates();
    void Unmap();

    int fd_;
    std::string working_folder_;
    qelo_states_shm *shm_;
    PROCESS_TYPE process_type_;
};

#endif
