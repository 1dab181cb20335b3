/*
 * Keeps one process-wide MAP_SHARED mapping of the fixed 176-byte state file at the prefix's
 * shared-memory path, so the restart monitor, its worker and the "-s" printer see the same bytes.
 * SetProcessType must come before InitStates: the monitor zeroes the file, the worker binds each
 * scan cache's statistics slot to it, and Logger routes output by the same type. Every accessor
 * checks the mapping first and fails softly when InitSharedMem has not succeeded; fields both
 * processes write go through sequentially consistent atomics.
 */
#include "qelo_states.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qelo_log.h"
#include "qelo_prefix.h"
#include "qelo_util.h"

// Indexed by the reason code, so the order must match QELO_RESTART_REASON_NONE through
// QELO_RESTART_REASON_FD_LEAKS.
extern "C" const char *const qelo_restart_reason_string[QELO_RESTART_REASON_MAX + 1] = {
    "None", "OOM", "IPC hang", "Change Thread Pool", "FD leaks"};

#define STATES_LOG(level, fmt, ...) Logger((level), __LINE__, __func__, "qelo_states", fmt, ##__VA_ARGS__)

namespace {

const char *const kCacheLabels[SCANCACHE_TYPE_COUNT] = {"AM", "AM-S", "AM-RT", "IM"};

}  // namespace

QELOStates &QELOStates::GetInstance()
{
    static QELOStates instance;
    return instance;
}

// An fd_ of -1 and a NULL shm_ mark the unmapped state that Unmap restores and every accessor
// checks.
QELOStates::QELOStates()
    : fd_(-1), working_folder_(QELOPrefix::GetInstance().GetWorkDir()), shm_(NULL),
      process_type_(PROCESS_TYPE_PLAIN)
{
}

// The mapping is left in place: statistics writers may still run while the process exits.
QELOStates::~QELOStates() = default;

void QELOStates::SetProcessType(PROCESS_TYPE type)
{
    process_type_ = type;
}

void QELOStates::SetWorkingFolder(const char *folder)
{
    if (folder)
        working_folder_ = folder;
}

void QELOStates::Unmap()
{
    // Each step resets its handle after releasing it, so a second call does nothing.
    if (shm_) {
        // Caches bound to this mapping must not write through it once it is gone.
        scancache_unbindstats(shm_, QELO_STATES_FILE_SIZE);
        munmap(shm_, QELO_STATES_FILE_SIZE);
        shm_ = NULL;
    }
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

bool QELOStates::InitSharedMem()
{
    // Drops any earlier mapping and descriptor first, so calling this again does not leak them;
    // every failure below ends in DeinitSharedMem, leaving the unmapped state.
    Unmap();
    const std::string path = QELOPrefix::GetInstance().GetUnixSHMPath();
    // Only the daemon's own processes open the file: a root daemon's restart reasons and counters must not
    // be writable by other local users.
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        int e = errno;
        STATES_LOG(QELO_LOG_ERR, "Open %s failed: %s(%d)", path.c_str(), strerror(e), e);
        DeinitSharedMem();
        return false;
    }
    off_t end = lseek(fd_, 0, SEEK_END);
    // A new empty file has end 0 and is grown to 176 bytes; a longer file is left as it is and
    // only its first 176 bytes are mapped.
    if (end < QELO_STATES_FILE_SIZE) {
        // Mapping past the end of a short file would fault on first touch: extend it with zero bytes.
        if (ftruncate(fd_, QELO_STATES_FILE_SIZE) != 0) {
            int e = errno;
            STATES_LOG(QELO_LOG_ERR, "Extend %s failed: %s(%d)", path.c_str(), strerror(e), e);
            DeinitSharedMem();
            return false;
        }
    }
    void *map = mmap(NULL, QELO_STATES_FILE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (map == MAP_FAILED) {
        int e = errno;
        STATES_LOG(QELO_LOG_ERR, "mmap %s failed: fd=%d, %s(%d)", path.c_str(), fd_, strerror(e), e);
        DeinitSharedMem();
        return false;
    }
    shm_ = static_cast<qelo_states_shm *>(map);
    STATES_LOG(QELO_LOG_CRIT, "Init shared memory successfully");
    return true;
}

void QELOStates::DeinitSharedMem()
{
    Unmap();
    STATES_LOG(QELO_LOG_CRIT, "Deinit shared memory successfully");
}

bool QELOStates::InitStates()
{
    if (!InitSharedMem()) {
        STATES_LOG(QELO_LOG_ERR, "Init QELO states failed");
        return false;
    }
    if (process_type_ == PROCESS_TYPE_MONITOR) {
        // The monitor starts each run with every counter, the restart reason and the expiry at
        // zero.
        memset(shm_, 0, QELO_STATES_FILE_SIZE);
    } else if (process_type_ == PROCESS_TYPE_WORKER) {
        // The worker hands each cache its slot, so cache counters are written straight into the
        // shared file; the plain printer changes nothing.
        for (int i = 0; i < SCANCACHE_TYPE_COUNT; ++i)
            scancache_cfgstats(i, &shm_->cache[i]);
    }
    STATES_LOG(QELO_LOG_ERR, "Init QELO states successfully");
    return true;
}

void QELOStates::DeinitStates()
{
    DeinitSharedMem();
    STATES_LOG(QELO_LOG_CRIT, "Deinit QELO states successfully");
}

bool QELOStates::SetRestartReason(QELO_RESTART_REASON reason)
{
    if (!shm_) {
        STATES_LOG(QELO_LOG_ERR, "Invalid shared memory address");
        return false;
    }
    // Example: reason 3 selects &oom + 2, the change_thread_pool counter; this relies on the four
    // counters being consecutive uint32_t in reason order, as the header's layout asserts check. A
    // reason of 0 or above 4 clears the stored reason, counts nothing and still returns true.
    if (reason >= QELO_RESTART_REASON_OOM && reason <= QELO_RESTART_REASON_MAX) {
        __atomic_store_n(&shm_->restart_reason, reason, __ATOMIC_SEQ_CST);
        uint32_t *counter = &shm_->restart_count.oom + (reason - 1);
        uint32_t count = __atomic_add_fetch(counter, 1, __ATOMIC_SEQ_CST);
        STATES_LOG(QELO_LOG_CRIT, "Update restart count for %s, count=%d", qelo_restart_reason_string[reason],
                   (int)count);
    } else {
        __atomic_store_n(&shm_->restart_reason, QELO_RESTART_REASON_NONE, __ATOMIC_SEQ_CST);
    }
    return true;
}

QELO_RESTART_REASON QELOStates::GetAndClearRestartReason()
{
    if (!shm_) {
        STATES_LOG(QELO_LOG_ERR, "Invalid shared memory address");
        return QELO_RESTART_REASON_NONE;
    }
    // Reading and resetting in one exchange means a reason stored by the other process between the
    // two steps is not lost.
    return __atomic_exchange_n(&shm_->restart_reason, QELO_RESTART_REASON_NONE, __ATOMIC_SEQ_CST);
}

bool QELOStates::GetRestartReasonCount(qelo_restart_reason_count_t &count)
{
    if (!shm_) {
        STATES_LOG(QELO_LOG_ERR, "Invalid shared memory address");
        return false;
    }
    // Each counter is read atomically on its own, so the four values are not one joint snapshot.
    count.oom = __atomic_load_n(&shm_->restart_count.oom, __ATOMIC_SEQ_CST);
    count.ipc_hang = __atomic_load_n(&shm_->restart_count.ipc_hang, __ATOMIC_SEQ_CST);
    count.change_thread_pool = __atomic_load_n(&shm_->restart_count.change_thread_pool, __ATOMIC_SEQ_CST);
    count.fd_leaks = __atomic_load_n(&shm_->restart_count.fd_leaks, __ATOMIC_SEQ_CST);
    return true;
}

bool QELOStates::SetAggressiveModeExpireTime(unsigned long seconds)
{
    if (!shm_) {
        STATES_LOG(QELO_LOG_ERR, "Invalid shared memory address");
        return false;
    }
    // PrintStates compares this with the current time in whole seconds, so the value is an
    // absolute expiry, not a duration.
    __atomic_store_n(&shm_->aggressive_expire, (uint64_t)seconds, __ATOMIC_SEQ_CST);
    return true;
}

void QELOStates::PrintStates()
{
    if (!shm_) {
        STATES_LOG(QELO_LOG_ERR, "Can not access shared memory");
        return;
    }
    for (int i = 0; i < SCANCACHE_TYPE_COUNT; ++i) {
        const scancache_stats &s = shm_->cache[i];
        STATES_LOG(QELO_LOG_DEBUG, "%s:\t max=%d \tsize=%d \tadd=%d \texpire=%d \tevict=%d \tcollision=%d",
                   kCacheLabels[i], (int)s.max, (int)s.size, (int)s.add, (int)s.expire, (int)s.evict,
                   (int)s.collision);
        STATES_LOG(QELO_LOG_DEBUG, "  \t query=%d \thit=%d \tmiss=%d", (int)s.query, (int)s.hit, (int)s.miss);
    }
    STATES_LOG(QELO_LOG_DEBUG, "Restart reason (%d) count:", (int)shm_->restart_reason);
    STATES_LOG(QELO_LOG_DEBUG, "\tOut of memory: %d", (int)shm_->restart_count.oom);
    STATES_LOG(QELO_LOG_DEBUG, "\tIPC command hang: %d", (int)shm_->restart_count.ipc_hang);
    STATES_LOG(QELO_LOG_DEBUG, "\tChange thread pool mode: %d", (int)shm_->restart_count.change_thread_pool);
    uint64_t expire = __atomic_load_n(&shm_->aggressive_expire, __ATOMIC_SEQ_CST);
    // Prints 1 while the expiry is at or after now: with expire 1000, a now of 999 or 1000 gives 1
    // and 1001 gives 0.
    STATES_LOG(QELO_LOG_DEBUG, "\tHalvexx aggressive mode: %d", expire >= QELOTimeNsToSec(QELOTimeGetTimeStampNS()) ? 1 : 0);
}

void QELOStates::Logger(int level, int line, const char *function, const char *file, const char *format, ...)
{
    // Longer messages are cut by vsnprintf to 1023 bytes plus the terminator.
    char text[1024] = {0};
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    switch (process_type_) {
    case PROCESS_TYPE_MONITOR:
        if (qelo_watchdog_log_path && QELO_LOG_ENABLED(level)) {
            // The log file is opened for appending on each line and closed again, so no descriptor
            // stays open; the "e" flag opens it close-on-exec.
            FILE *out = fopen(qelo_watchdog_log_path, "a+e");
            if (out) {
                qelo_log_log(out, "[zq_am-M/%d] | [DAEMON] %s [%s:%d:%s] | %s:%d:%s", level, text, file, line,
                             function, "qelo_states", __LINE__, "Logger");
                fclose(out);
            }
        }
        break;
    case PROCESS_TYPE_WORKER:
        if (QELO_LOG_ENABLED(level))
            g_log(NULL, G_LOG_LEVEL_MESSAGE, "[zq_am/%d] | %s [%s:%d:%s] | %s:%d:%s", level, text, file, line,
                  function, "qelo_states", __LINE__, "Logger");
        break;
    default:
        // The plain printer writes every level to standard output, with no level check.
        printf("%s\n", text);
        break;
    }
}
