/*
 * Implements the engine's logger, its scoped and condition-variable locking, and the settings
 * reader. ReadConfig fills a key/value map line by line through ParseLine, each GetConfig*
 * accessor checks one entry, and SetConfig pushes the recognised entries into the logger's static
 * switches, the profiling and database switches and the LRU cache singleton, so ReadConfig must
 * run first for any setting to take effect. Log formats each message into a 512-byte buffer and
 * hands it to the registered callback, or prints it to stdout when no callback is registered.
 */
#include "zqinv_config.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "zqinv_lru_cache.h"

// Source file name handed to the logger with every message from this file.
#define CONFIG_FILE "zqinv_config"

// Defaults in force until SetConfig applies LogEnable and LogLevel; with INFO, DEBUG messages are
// dropped.
bool ZQINV_LOG_BASE::LogEnable = true;
uint32_t ZQINV_LOG_BASE::LogLevel = ZQINV_LOG_INFO;

// A relative name, so fopen looks for it in the process's current working directory.
const char *const ZQINV_Config::ConfigFilePath = "zqinveng.ini";

// Wall-clock time, so consecutive readings can go backwards if the system clock is set back.
uint64_t ZQINVTimeGetTimeStampNS()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // For example, tv_sec 2 and tv_nsec 500 give 2000000500.
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

// ---- logger ------------------------------------------------------------------------------------------

const char *ZQINV_LOG_BASE::LogLevelToString(uint32_t level)
{
    // Any level outside 0..4 prints with an empty level name.
    switch (level) {
    case ZQINV_LOG_FATAL: return "FATAL";
    case ZQINV_LOG_ERROR: return "ERROR";
    case ZQINV_LOG_WARNING: return "WARNING";
    case ZQINV_LOG_INFO: return "INFO";
    case ZQINV_LOG_DEBUG: return "DEBUG";
    default: return "";
    }
}

int ZQINV_LOG_BASE::RegisterLogCallback(zqinv_log_cb_t cb)
{
    // A null callback is refused, so once a callback is set this call can only replace it, not
    // clear it.
    if (!cb)
        return ZQINV_STATUS_FAILURE;
    // The release store pairs with the acquire load in Log, so a thread that sees the new pointer
    // also sees everything written before registering it.
    __atomic_store_n(&callback, cb, __ATOMIC_RELEASE);
    return ZQINV_STATUS_OK;
}

void ZQINV_LOG_BASE::Log(ZQINV_LOG level, uint32_t line, const char *function, const char *file, const char *fmt,
                         ...)
{
    // Checked again here because Log can be called directly, not only through ZQINV_LOG_AT.
    if (!Enabled(level))
        return;
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    // vsnprintf returns the untruncated length, so a 600-character message gives n = 600 while buf
    // holds only the first 511 characters.
    int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    if (n < 0) {
        buf[0] = '\0';
        n = 0;
    }
    // Clamps the reported length to what buf actually holds: 600 becomes 511, and 40 stays 40.
    uint32_t len = (uint32_t)n < sizeof(buf) - 1 ? (uint32_t)n : (uint32_t)(sizeof(buf) - 1);
    zqinv_log_cb_t cb = __atomic_load_n(&callback, __ATOMIC_ACQUIRE);
    // With a callback registered, nothing is printed; the callback receives the message without a
    // timestamp.
    if (cb) {
        cb((uint32_t)level, line, function ? function : "", file ? file : "", buf, len);
        return;
    }
    char when[64];
    time_t now = time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    // On failure the timestamp is left empty instead of printing uninitialised bytes.
    if (strftime(when, sizeof(when), "%Y %m %d %X ", &tmv) == 0)
        when[0] = '\0';
    // One call per line so that lines of concurrent callers never interleave.
    printf("%s [%s] %s %s|%u|%s\n", when, LogLevelToString((uint32_t)level), buf, file ? file : "", line,
           function ? function : "");
    // Flushed at once so that lines show up even when stdout is a pipe or a file.
    fflush(stdout);
}

// ---- locks -------------------------------------------------------------------------------------------

ZQINV_ScopeLock::ZQINV_ScopeLock(ZQINV_Lock *l) : lock(l)
{
    // A null lock makes the guard a no-op. A failed lock is only reported on stdout with the
    // pthread code, and the constructor returns normally.
    if (lock && lock->Lock() != ZQINV_STATUS_OK) {
        printf("[LOCK] lock failed: %d\n", lock->GetLastErrorCode());
        fflush(stdout);
    }
}

ZQINV_ScopeLock::~ZQINV_ScopeLock()
{
    // The unlock runs even when the lock failed; its failure is likewise only reported.
    if (lock && lock->Unlock() != ZQINV_STATUS_OK) {
        printf("[LOCK] unlock failed: %d\n", lock->GetLastErrorCode());
        fflush(stdout);
    }
}

int ZQINV_PThread_CondLock::Wait(bool *waited, const CondWaitCallbacks_t &cb)
{
    // Both the predicate and its argument must be non-null; preWait and postWait are optional.
    if (!cb.predicate || !cb.predicateArg)
        return ZQINV_STATUS_INVALID_PARAMETER;
    Lock();
    // The predicate is tested again after every wake-up, so spurious wake-ups and broadcasts that
    // others consume put the thread back to sleep.
    while (cb.predicate(cb.predicateArg)) {
        // Set only when the thread actually sleeps at least once; the flag is never reset to false
        // here.
        if (waited)
            *waited = true;
        // preWait and postWait run with the mutex held, just before sleeping and just after
        // waking.
        if (cb.preWait)
            cb.preWait(cb.preWaitArg);
        pthread_cond_wait(&cond, &mutex);
        if (cb.postWait)
            cb.postWait(cb.postWaitArg);
    }
    Unlock();
    return ZQINV_STATUS_OK;
}

// ---- settings ----------------------------------------------------------------------------------------

int ZQINV_Config::ReadConfig(const std::string &path)
{
    // The "e" mode flag opens the file close-on-exec on glibc.
    FILE *f = fopen(path.c_str(), "re");
    if (!f) {
        ZQINV_LOG_AT(CONFIG_FILE, ZQINV_LOG_ERROR, "Open config file %s failed", path.c_str());
        return ZQINV_STATUS_OPEN_FAILED;
    }
    // Lines hold at most 255 characters; a longer one ends the reading, it and all after it unread.
    std::string line;
    bool done = false;
    while (!done) {
        line.clear();
        int c;
        bool tooLong = false;
        // A file's last line is parsed even without a trailing newline; done only stops the loop
        // after it.
        while ((c = fgetc(f)) != EOF && c != '\n') {
            if (line.size() >= 255) {
                tooLong = true;
                break;
            }
            line.push_back((char)c);
        }
        if (tooLong)
            break;
        if (c == EOF)
            done = true;
        // Empty lines are skipped before parsing.
        if (!line.empty())
            ParseLine(line);
    }
    fclose(f);
    return ZQINV_STATUS_OK;
}

void ZQINV_Config::ParseLine(const std::string &line)
{
    // Lines with no '=' at all, including bare words, are ignored.
    if (line.find('=') == std::string::npos)
        return;
    // Tokens are separated by runs of spaces and '='; tabs and carriage returns belong to the tokens.
    std::string key, value;
    size_t pos = 0, count = 0;
    for (;;) {
        pos = line.find_first_not_of(" =", pos);
        if (pos == std::string::npos)
            break;
        size_t end = line.find_first_of(" =", pos);
        std::string tok = line.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end;
        if (count == 0) {
            // A line whose first token starts with '#' is a comment, e.g. "#LogLevel=4".
            if (tok[0] == '#')
                return;
            key = tok;
        } else if (count == 1) {
            value = tok;
        } else {
            // A trailing comment is allowed: "LogLevel = 4 #debug" stores LogLevel=4, while
            // "LogLevel = 4 x" stores nothing.
            if (tok[0] == '#')
                break;
            return;  // a third token voids the line
        }
        ++count;
        if (end == std::string::npos)
            break;
    }
    // A key with no value, as in "LogLevel =", is dropped.
    if (count < 2)
        return;
    // A repeated key overwrites the earlier entry, so the last line wins.
    config[key] = value;
}

int ZQINV_Config::GetConfigString(const std::string &key, std::string &value) const
{
    auto it = config.find(key);
    if (it == config.end())
        return ZQINV_STATUS_CONFIG_NOT_FOUND;
    value = it->second;
    return ZQINV_STATUS_OK;
}

int ZQINV_Config::GetConfigInteger(const std::string &key, uint32_t &value) const
{
    auto it = config.find(key);
    if (it == config.end())
        return ZQINV_STATUS_CONFIG_NOT_FOUND;
    const std::string &s = it->second;
    // An empty value is refused rather than read as zero.
    if (s.empty())
        return ZQINV_STATUS_CONFIG_INVALID;
    uint64_t v = 0;
    for (char ch : s) {
        // Only decimal digits are accepted: "007" reads as 7, while "+7", "-1", "7 " and "0x10"
        // are refused.
        if (ch < '0' || ch > '9')
            return ZQINV_STATUS_CONFIG_INVALID;
        v = v * 10 + (uint64_t)(ch - '0');
        // Checked after each digit, so "4294967295" passes and "4294967296" is refused before the
        // value can grow further.
        if (v > 0xffffffffull)  // does not fit the setting's width
            return ZQINV_STATUS_CONFIG_INVALID;
    }
    value = (uint32_t)v;
    return ZQINV_STATUS_OK;
}

int ZQINV_Config::GetConfigBool(const std::string &key, bool &value) const
{
    auto it = config.find(key);
    if (it == config.end())
        return ZQINV_STATUS_CONFIG_NOT_FOUND;
    // Exactly "0" or "1"; "true", "false" or "01" are refused.
    if (it->second == "0")
        value = false;
    else if (it->second == "1")
        value = true;
    else
        return ZQINV_STATUS_CONFIG_INVALID;
    return ZQINV_STATUS_OK;
}

int ZQINV_Config::SetConfig()
{
    bool b;
    uint32_t u;
    // A missing or malformed setting is skipped silently and the current value stays.
    if (GetConfigBool("LogEnable", b) == ZQINV_STATUS_OK) {
        // The logging switches are applied first, so the messages below already obey them; setting
        // LogEnable to 0 also drops its own confirmation.
        __atomic_store_n(&ZQINV_LOG_BASE::LogEnable, b, __ATOMIC_RELAXED);
        ZQINV_LOG_AT(CONFIG_FILE, ZQINV_LOG_INFO, "Set config LogEnable to %d", (int)b);
    }
    if (GetConfigInteger("LogLevel", u) == ZQINV_STATUS_OK) {
        __atomic_store_n(&ZQINV_LOG_BASE::LogLevel, u, __ATOMIC_RELAXED);
        ZQINV_LOG_AT(CONFIG_FILE, ZQINV_LOG_INFO, "Set config LogLevel to %u", u);
    }
    if (GetConfigBool("DatabaseEnable", b) == ZQINV_STATUS_OK) {
        zqinv_db_set_enable(b);
        ZQINV_LOG_AT(CONFIG_FILE, ZQINV_LOG_INFO, "Set config DatabaseEnable to %d", (int)b);
    }
    if (GetConfigBool("ProfilingEnable", b) == ZQINV_STATUS_OK) {
        zqinv_profiling_set_enable(b);
        ZQINV_LOG_AT(CONFIG_FILE, ZQINV_LOG_INFO, "Set config ProfilingEnable to %d", (int)b);
    }
    if (GetConfigInteger("CacheCapacity", u) == ZQINV_STATUS_OK) {
        // The capacity goes to the process-wide LRUCache singleton, constructing it on first use.
        ZQINV_Singleton<LRUCache>::GetInstance().SetCapacity(u);
        ZQINV_LOG_AT(CONFIG_FILE, ZQINV_LOG_INFO, "Set config CacheCapacity to %u", u);
    }
    // Always reports success, whatever was applied.
    return ZQINV_STATUS_OK;
}

void ZQINV_Config::Dump() const
{
    // Logged at DEBUG, so nothing is shown unless LogLevel is at least 4.
    ZQINV_LOG_AT(CONFIG_FILE, ZQINV_LOG_DEBUG, "Dump config map ...");
    for (const auto &kv : config)
        ZQINV_LOG_AT(CONFIG_FILE, ZQINV_LOG_DEBUG, "[CONFIG] %s=%s", kv.first.c_str(), kv.second.c_str());
}
