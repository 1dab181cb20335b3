// The engine's own small infrastructure: singletons, atomic counters, clocks, locks, the logger and the
// settings read from "zqinveng.ini". The engine links nothing of the daemon, so it carries these itself.
#ifndef ZQINV_CONFIG_H
#define ZQINV_CONFIG_H

#include <pthread.h>
#include <stdint.h>

#include <map>
#include <string>

#include "zqinv.h"

// ---- singletons ------------------------------------------------------------------------------------

template <typename T>
class ZQINV_Singleton {
public:
    // The function-local static is built on the first call and kept for the life of the process;
    // since C++11 that first construction is safe against concurrent first calls.
    static T &GetInstance()
    {
        static T instance;
        return instance;
    }
};

// ---- atomic counters (single platform atomic operations returning the new value) --------------------

inline uint64_t ZQINV_atomic_add_64(volatile uint64_t *p, int64_t d) { return __atomic_add_fetch(p, (uint64_t)d, __ATOMIC_SEQ_CST); }
// Negative deltas work through the unsigned cast: adding (uint32_t)-1 wraps and so subtracts one.
inline uint32_t ZQINV_atomic_add_32(volatile uint32_t *p, int32_t d) { return __atomic_add_fetch(p, (uint32_t)d, __ATOMIC_SEQ_CST); }
inline uint64_t ZQINV_atomic_increment_64(volatile uint64_t *p) { return ZQINV_atomic_add_64(p, 1); }
inline uint32_t ZQINV_atomic_increment_32(volatile uint32_t *p) { return ZQINV_atomic_add_32(p, 1); }
inline uint64_t ZQINV_atomic_decrement_64(volatile uint64_t *p) { return ZQINV_atomic_add_64(p, -1); }
inline uint32_t ZQINV_atomic_decrement_32(volatile uint32_t *p) { return ZQINV_atomic_add_32(p, -1); }
// Reads by adding zero, which makes the read a full sequentially consistent read-modify-write.
inline uint64_t ZQINV_atomic_read_64(volatile uint64_t *p) { return ZQINV_atomic_add_64(p, 0); }
inline uint32_t ZQINV_atomic_read_32(volatile uint32_t *p) { return ZQINV_atomic_add_32(p, 0); }

// ---- time --------------------------------------------------------------------------------------------

uint64_t ZQINVTimeGetTimeStampNS();
// Conversions to coarser units truncate: 1999999999 ns gives 1 s, and 999 ms gives 0 s.
inline uint64_t ZQINVTimeNsToSec(uint64_t v) { return v / 1000000000ull; }
inline uint64_t ZQINVTimeNsToMs(uint64_t v) { return v / 1000000ull; }
inline uint64_t ZQINVTimeNsToUs(uint64_t v) { return v / 1000ull; }
inline uint64_t ZQINVTimeMsToSec(uint64_t v) { return v / 1000ull; }
inline uint64_t ZQINVTimeUsToSec(uint64_t v) { return v / 1000000ull; }
inline uint64_t ZQINVTimeUsToMs(uint64_t v) { return v / 1000ull; }
// Conversions to finer units multiply with no overflow check.
inline uint64_t ZQINVTimeSecToMs(uint64_t v) { return v * 1000ull; }
inline uint64_t ZQINVTimeSecToUs(uint64_t v) { return v * 1000000ull; }
inline uint64_t ZQINVTimeSecToNs(uint64_t v) { return v * 1000000000ull; }
inline uint64_t ZQINVTimeMsToUs(uint64_t v) { return v * 1000ull; }
inline uint64_t ZQINVTimeMsToNs(uint64_t v) { return v * 1000000ull; }
inline uint64_t ZQINVTimeUsToNs(uint64_t v) { return v * 1000ull; }

// ---- logger ------------------------------------------------------------------------------------------

class ZQINV_LOG_BASE {
public:
    virtual ~ZQINV_LOG_BASE() {}
    virtual void Log(ZQINV_LOG level, uint32_t line, const char *function, const char *file, const char *fmt,
                     ...) __attribute__((format(printf, 6, 7)));
    // Ignores its argument and always returns 0; the settings file is read through ZQINV_Config
    // instead.
    virtual int ReadConfig(const char *) { return 0; }
    int RegisterLogCallback(zqinv_log_cb_t cb);
    static const char *LogLevelToString(uint32_t level);
    // The cheap test done before any formatting.
    static bool Enabled(ZQINV_LOG level)
    {
        // LogLevel is compared as signed, so a value above 0x7fffffff reads as negative and lets
        // no level through, while 4 lets every level through.
        return __atomic_load_n(&LogEnable, __ATOMIC_RELAXED) &&
               (int32_t)level <= (int32_t)__atomic_load_n(&LogLevel, __ATOMIC_RELAXED);
    }

    // Written by SetConfig with atomic stores; read with relaxed atomic loads, since only the
    // values themselves matter.
    static bool LogEnable;
    static uint32_t LogLevel;

private:
    // Null until RegisterLogCallback succeeds; while null, Log prints to stdout.
    zqinv_log_cb_t callback = nullptr;
};

// All engine code shares this one logger instance and therefore one callback.
typedef ZQINV_Singleton<ZQINV_LOG_BASE> ZQINV_LOGGER;

// Logs with the calling function's name and the given source file name (no folder, no extension).
#define ZQINV_LOG_AT(file, level, ...)                                                           \
    do {                                                                                         \
        if (ZQINV_LOG_BASE::Enabled(level))                                                      \
            ZQINV_LOGGER::GetInstance().Log((level), __LINE__, __func__, (file), __VA_ARGS__);   \
    } while (0)

// ---- locks -------------------------------------------------------------------------------------------

class ZQINV_Lock {
public:
    virtual ~ZQINV_Lock() {}
    // The base reports no error code; ZQINV_PThread_Lock returns the raw pthread code of the last
    // lock or unlock.
    virtual int GetLastErrorCode() { return 0; }
    virtual int Lock() = 0;
    virtual int Unlock() = 0;
};

class ZQINV_PThread_Lock : public ZQINV_Lock {
public:
    // Default mutex attributes, so the mutex is not recursive.
    ZQINV_PThread_Lock() { pthread_mutex_init(&mutex, nullptr); }
    ~ZQINV_PThread_Lock() override { pthread_mutex_destroy(&mutex); }
    ZQINV_PThread_Lock(const ZQINV_PThread_Lock &) = delete;
    ZQINV_PThread_Lock &operator=(const ZQINV_PThread_Lock &) = delete;
    int GetLastErrorCode() override { return __atomic_load_n(&lastError, __ATOMIC_RELAXED); }
    // lastError is stored after the unlock, outside the mutex it reports on, while the next owner stores
    // its own: the stores are atomic so that the two threads never race on it.
    int Lock() override
    {
        int rc = pthread_mutex_lock(&mutex);
        __atomic_store_n(&lastError, rc, __ATOMIC_RELAXED);
        // The raw pthread code is kept in lastError; the caller only sees the engine status.
        return rc ? ZQINV_STATUS_LOCK_FAILED : ZQINV_STATUS_OK;
    }
    int Unlock() override
    {
        int rc = pthread_mutex_unlock(&mutex);
        __atomic_store_n(&lastError, rc, __ATOMIC_RELAXED);
        return rc ? ZQINV_STATUS_UNLOCK_FAILED : ZQINV_STATUS_OK;
    }

protected:
    pthread_mutex_t mutex;
    int lastError = 0;
};

// Argument for ZQINV_PThread_CondLock::Wait; each function receives its own matching argument
// pointer.
struct CondWaitCallbacks_t {
    bool (*predicate)(void *);
    void (*preWait)(void *);
    void (*postWait)(void *);
    void *predicateArg;
    void *preWaitArg;
    void *postWaitArg;
};

class ZQINV_CondVar {
public:
    virtual ~ZQINV_CondVar() {}
    virtual int Signal() = 0;
    virtual int SignalAll() = 0;
    virtual int Wait(bool *waited, const CondWaitCallbacks_t &cb) = 0;
};

// The condition variable waits on the mutex inherited from ZQINV_PThread_Lock, so Lock and Unlock
// guard the same state the predicate reads.
class ZQINV_PThread_CondLock : public ZQINV_CondVar, public ZQINV_PThread_Lock {
public:
    ZQINV_PThread_CondLock() { pthread_cond_init(&cond, nullptr); }
    ~ZQINV_PThread_CondLock() override { pthread_cond_destroy(&cond); }
    // Reports success whatever pthread returns; a signal with no waiter is lost, which is why Wait
    // tests a predicate instead.
    int Signal() override
    {
        pthread_cond_signal(&cond);
        return ZQINV_STATUS_OK;
    }
    int SignalAll() override
    {
        pthread_cond_broadcast(&cond);
        return ZQINV_STATUS_OK;
    }
    // Sleeps while predicate(arg) holds; the predicate runs with the mutex held.
    int Wait(bool *waited, const CondWaitCallbacks_t &cb) override;

private:
    pthread_cond_t cond;
};

// Holds the lock for the scope of the guard object; it keeps the pointer only and does not own the
// lock.
class ZQINV_ScopeLock {
public:
    explicit ZQINV_ScopeLock(ZQINV_Lock *l);
    ~ZQINV_ScopeLock();
    ZQINV_ScopeLock(const ZQINV_ScopeLock &) = delete;
    ZQINV_ScopeLock &operator=(const ZQINV_ScopeLock &) = delete;

private:
    ZQINV_Lock *lock;
};

class ZQINV_ScopeRefCnt {
public:
    // A width of 64 selects the 64-bit counter; any other width is treated as a 32-bit counter, so
    // the pointer must match that width.
    ZQINV_ScopeRefCnt(void *counter, int width) : counter(counter), width(width)
    {
        if (width == 64)
            ZQINV_atomic_increment_64((volatile uint64_t *)counter);
        else
            ZQINV_atomic_increment_32((volatile uint32_t *)counter);
    }
    ~ZQINV_ScopeRefCnt()
    {
        if (width == 64)
            ZQINV_atomic_decrement_64((volatile uint64_t *)counter);
        else
            ZQINV_atomic_decrement_32((volatile uint32_t *)counter);
    }
    ZQINV_ScopeRefCnt(const ZQINV_ScopeRefCnt &) = delete;
    ZQINV_ScopeRefCnt &operator=(const ZQINV_ScopeRefCnt &) = delete;

private:
    void *counter;
    int width;
};

// ---- settings ----------------------------------------------------------------------------------------

class ZQINV_Config {
public:
    // Settings live only in the map; nothing is written back to the file.
    virtual ~ZQINV_Config() {}
    int ReadConfig(const std::string &path);
    void ParseLine(const std::string &line);
    int SetConfig();
    int GetConfigString(const std::string &key, std::string &value) const;
    int GetConfigInteger(const std::string &key, uint32_t &value) const;
    int GetConfigBool(const std::string &key, bool &value) const;
    void Dump() const;

    // Defined in zqinv_config.cpp as "zqinveng.ini".
    static const char *const ConfigFilePath;

private:
    // Keys and values are kept as raw text, case-sensitive and including any tabs or carriage
    // returns; the typed accessors check values only when asked.
    std::map<std::string, std::string> config;
};

#endif
