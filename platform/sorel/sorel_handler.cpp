// The stand-in cloud reputation handler: no network, every answer scripted (sorel_test.h), every call
// journaled with its arguments. Events reach the caller's callback only from the handler's own event
// thread, which lives from SorelHandlerInitializeEx to SorelHandlerDeinitialize.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sorel_test.h"

namespace {

// One scripted answer of SorelChkServerStatusEx: status is its return value, detail goes to
// *detail, and delay_ms is slept without the lock and reported as check_time in seconds.
struct StatusScript {
    int32_t status = 0;
    uint32_t detail = 0;
    uint32_t delay_ms = 0;
};

// A pending scripted failure: the next count calls of the named function return code. "fail
// SorelQuery 5 2" makes two SorelQuery calls return 5, after which the entry is erased.
struct FailScript {
    int code = 0;
    int count = 0;
};

// Owns a copy of the scripted query bytes for one SorelQuery result; SorelFreeBucket accepts only
// pointers whose magic still holds the initial value.
struct Bucket {
    uint32_t magic = 0x534f424b;
    std::vector<uint8_t> bytes;
};

// Everything the handler knows, guarded by mu: the scripts set through ControlLocked, the journal,
// the handler's life state and the event queue read by EventLoop. ResetLocked restores only the
// script and journal parts.
struct State {
    std::mutex mu;
    // scripts
    std::map<std::string, FailScript> fails;
    std::map<std::string, StatusScript> status;
    // 0 lets SorelErrorStr answer normally; 1 makes its sizing call (buffers missing or short)
    // fail with SOREL_ERR_GENERIC; 2 makes its filling call fail instead.
    int refuse_errorstr_phase = 0;
    uint32_t bloom_local = 7, bloom_server = 8;
    bool update_busy = false;
    uint32_t update_step_ms = 0;  // pause between two progress reports of an update
    int query_rc = 0;
    std::vector<uint8_t> query_bytes;
    SOREL_VERSION_INFO version{3, 2, 0, 1138};
    // journal
    bool journal_on = true;
    std::string journal_file;
    std::string journal;
    // handler state
    bool initialized = false;
    std::string work_path;
    // ctl_size of -1 means no control file was seen, so the next look reads the file whatever its
    // size and time.
    struct timespec ctl_mtime{};
    off_t ctl_size = -1;
    int scan_mode = SOREL_CLOUD_SCAN;
    uint32_t query_timeout = 10000;
    uint32_t force_query_period = 0;
    SOREL_SSL_OPTIONS_EX ssl{sizeof(SOREL_SSL_OPTIONS_EX), 1, 1, 0};
    SOREL_EVENT_CALLBACK event_cb = nullptr;
    void *event_arg = nullptr;
    SOREL_PROGRESS_CALLBACK progress_cb = nullptr;
    void *progress_arg = nullptr;
    SOREL_ASK_UPDATE_CALLBACK ask_cb = nullptr;
    void *ask_arg = nullptr;
    // event thread
    std::thread events_thread;
    std::condition_variable events_cv;
    std::deque<_SOREL_EVENT> events;
    bool events_stop = false;
    uint64_t events_generation = 0;  // a loop of an older generation ends at its next look
};

State &S()
{
    static State *s = new State;  // never destroyed: callbacks may still arrive while the process exits
    return *s;
}

std::atomic<bool> g_fast_journal{true};  // mirrors journal_on, read without the lock on the query path
// True while any failure script is pending; SorelQuery and SorelFreeBucket consult it without the
// lock to decide whether the full prologue is needed.
std::atomic<bool> g_any_fail{false};
// Buckets handed out by SorelQuery and not yet freed; sorel_test_live_buckets reports it.
std::atomic<int> g_live_buckets{0};
// Counts only events that reached a callback; events popped while no callback is registered are
// not counted.
std::atomic<unsigned long> g_events_delivered{0};

// Encodes up to max wide characters, stopping early at a NUL, as UTF-8 for journal lines and path
// comparisons. For example L"é" (U+00E9) gives the bytes 0xC3 0xA9. A null pointer yields the text
// "(null)".
std::string Narrow(const wchar_t *w, size_t max)
{
    std::string out;
    if (!w) return "(null)";
    for (size_t i = 0; i < max && w[i]; i++) {
        uint32_t c = static_cast<uint32_t>(w[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xc0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xe0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | ((c >> 18) & 0x07));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        }
    }
    return out;
}

// Appends to the in-memory journal and, when a journal file is named, opens, writes and closes it
// for every line, so each line is in the file once the call returns. A file that cannot be opened
// is silently skipped.
void JournalLocked(State &s, const std::string &line)
{
    if (!s.journal_on) return;
    s.journal += line;
    s.journal += '\n';
    if (!s.journal_file.empty()) {
        if (FILE *f = std::fopen(s.journal_file.c_str(), "a")) {
            std::fprintf(f, "%s\n", line.c_str());
            std::fclose(f);
        }
    }
}

// vsnprintf truncates the text to 4095 bytes, so an overlong argument list shortens the journal
// line instead of overflowing.
std::string Format(const char *fmt, va_list ap)
{
    char buf[4096];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    return buf;
}

// Declared early because ReadControlFileLocked runs each control file line through it.
int ControlLocked(State &s, const std::string &line);

// Re-reads the control file in the work folder when it changed since the last look.
void ReadControlFileLocked(State &s)
{
    // There is no work folder before SorelHandlerInitializeEx sets one, and
    // SorelHandlerDeinitialize clears it again.
    if (s.work_path.empty()) return;
    std::string path = s.work_path + "/sorel_test.ctl";
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        s.ctl_size = -1;
        return;
    }
    // An unchanged size and modification time means the file's lines were already applied; after
    // any change the whole file runs again, so a "fail" line in it is armed anew.
    if (st.st_size == s.ctl_size && st.st_mtim.tv_sec == s.ctl_mtime.tv_sec &&
        st.st_mtim.tv_nsec == s.ctl_mtime.tv_nsec)
        return;
    s.ctl_size = st.st_size;
    s.ctl_mtime = st.st_mtim;
    FILE *f = std::fopen(path.c_str(), "r");
    if (!f) return;
    char buf[2048];
    while (std::fgets(buf, sizeof buf, f)) {
        std::string l(buf);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        // Blank lines and lines starting with '#' are skipped; ControlLocked's result is ignored,
        // so a bad line is dropped and the rest still applies.
        if (!l.empty() && l[0] != '#') ControlLocked(s, l);
    }
    std::fclose(f);
}

// Call prologue with the state locked: control file, journal line, scripted failure. True when the call
// must return *rc.
bool EnterLocked(State &s, const char *call, int *rc, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
// The control file is read first so that a script it adds already applies to this very call; the
// journal line is written before the failure check, so scripted failures are journaled too.
bool EnterLocked(State &s, const char *call, int *rc, const char *fmt, ...)
{
    ReadControlFileLocked(s);
    if (s.journal_on) {
        va_list ap;
        va_start(ap, fmt);
        std::string args = Format(fmt, ap);
        va_end(ap);
        JournalLocked(s, args.empty() ? std::string(call) : std::string(call) + " " + args);
    }
    auto it = s.fails.find(call);
    if (it == s.fails.end()) return false;
    *rc = it->second.code;
    // Each scripted failure uses one count; at 0 the entry disappears and later calls run
    // normally.
    if (--it->second.count <= 0) s.fails.erase(it);
    g_any_fail = !s.fails.empty();
    return true;
}

// Runs on the handler's event thread for one life of the handler, identified by generation.
void EventLoop(uint64_t generation)
{
    State &s = S();
    std::unique_lock<std::mutex> l(s.mu);
    for (;;) {
        s.events_cv.wait(l, [&] { return s.events_stop || s.events_generation != generation || !s.events.empty(); });
        // Stop or a newer generation ends the loop even with events still queued;
        // SorelHandlerDeinitialize clears the queue anyway.
        if (s.events_stop || s.events_generation != generation) return;
        _SOREL_EVENT ev = s.events.front();
        s.events.pop_front();
        // The callback is read anew for each event, so registering or removing it takes effect on
        // the next event; an event without a callback is dropped.
        SOREL_EVENT_CALLBACK cb = s.event_cb;
        void *arg = s.event_arg;
        if (!cb) continue;
        // The callback runs unlocked so that it may call back into the handler, including
        // SorelHandlerDeinitialize.
        l.unlock();
        cb(&ev, arg);
        g_events_delivered.fetch_add(1);
        l.lock();
    }
}

// Events are accepted only between initialization and deinitialization; otherwise the drop is
// journaled and nothing is queued.
void QueueEventLocked(State &s, int32_t type, uint32_t param, int32_t version)
{
    if (!s.initialized) {
        JournalLocked(s, "event dropped: handler not initialized");
        return;
    }
    _SOREL_EVENT ev{};
    ev.evtType = type;
    ev.dwParam = param;
    ev.iVersion = version;
    s.events.push_back(ev);
    s.events_cv.notify_one();
}

// Base 0 accepts decimal, "0x" hex and leading-zero octal. The empty check matters because strtoll
// would read "" as 0 with nothing left over; trailing text or overflow (errno set) is rejected.
bool ParseInt(const std::string &t, long long *out)
{
    if (t.empty()) return false;
    char *end = nullptr;
    errno = 0;
    long long v = std::strtoll(t.c_str(), &end, 0);
    if (*end || errno) return false;
    *out = v;
    return true;
}

// Clears scripts and journal and restores their defaults; the handler's life state, callbacks,
// work folder and event thread are left alone, so a reset does not end an initialized handler.
void ResetLocked(State &s)
{
    s.fails.clear();
    s.status.clear();
    s.refuse_errorstr_phase = 0;
    s.bloom_local = 7;
    s.bloom_server = 8;
    s.update_busy = false;
    s.update_step_ms = 0;
    s.query_rc = 0;
    s.query_bytes.clear();
    s.version = SOREL_VERSION_INFO{3, 2, 0, 1138};
    s.journal_on = true;
    s.journal_file.clear();
    s.journal.clear();
    g_any_fail = false;
    g_fast_journal = true;
}

// Parses one whitespace-separated command and returns 0, or SOREL_ERR_INVALID_PARAM for an unknown
// command or a wrong word count or number. For example "status * 5 7 200" makes every server
// without its own entry answer 5 with detail 7 after 200 ms.
int ControlLocked(State &s, const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string t; in >> t;) w.push_back(t);
    if (w.empty()) return SOREL_ERR_INVALID_PARAM;
    const std::string &cmd = w[0];
    long long a = 0, b = 0, c = 0;
    if (cmd == "reset" && w.size() == 1) {
        ResetLocked(s);
    } else if (cmd == "fail" && (w.size() == 3 || w.size() == 4) && ParseInt(w[2], &a)) {
        // A count, when given, must be at least 1; without one the failure fires once.
        if (w.size() == 4 && (!ParseInt(w[3], &b) || b < 1)) return SOREL_ERR_INVALID_PARAM;
        s.fails[w[1]] = FailScript{static_cast<int>(a), w.size() == 4 ? static_cast<int>(b) : 1};
        g_any_fail = true;
    } else if (cmd == "status" && (w.size() == 4 || w.size() == 5) && ParseInt(w[2], &a) && ParseInt(w[3], &b)) {
        if (w.size() == 5 && (!ParseInt(w[4], &c) || c < 0)) return SOREL_ERR_INVALID_PARAM;
        s.status[w[1]] = StatusScript{static_cast<int32_t>(a), static_cast<uint32_t>(b), static_cast<uint32_t>(c)};
    } else if (cmd == "errorstr" && w.size() == 3 && w[1] == "refuse" && (w[2] == "1" || w[2] == "2")) {
        // Turns the word "1" or "2" into the phase number 1 or 2.
        s.refuse_errorstr_phase = w[2][0] - '0';
    } else if (cmd == "errorstr" && w.size() == 2 && w[1] == "ok") {
        s.refuse_errorstr_phase = 0;
    } else if (cmd == "bloom" && w.size() == 3 && ParseInt(w[1], &a) && ParseInt(w[2], &b)) {
        s.bloom_local = static_cast<uint32_t>(a);
        s.bloom_server = static_cast<uint32_t>(b);
    } else if (cmd == "update" && w.size() == 2 && (w[1] == "busy" || w[1] == "ok")) {
        s.update_busy = w[1] == "busy";
    } else if (cmd == "update" && w.size() == 3 && w[1] == "slow" && ParseInt(w[2], &a) && a >= 0) {
        s.update_step_ms = static_cast<uint32_t>(a);
    } else if (cmd == "query" && (w.size() == 2 || w.size() == 3) && ParseInt(w[1], &a)) {
        std::vector<uint8_t> bytes;
        if (w.size() == 3) {
            const std::string &h = w[2];
            // The answer bytes are given as hex pairs, so "query 0 0aff" scripts return code 0
            // with the bytes 0x0a 0xff. Bytes are collected in a local vector, so a rejected line
            // leaves the previous answer in place.
            if (h.size() % 2) return SOREL_ERR_INVALID_PARAM;
            for (size_t i = 0; i < h.size(); i += 2) {
                char *end = nullptr;
                std::string pair = h.substr(i, 2);
                unsigned long v = std::strtoul(pair.c_str(), &end, 16);
                if (*end) return SOREL_ERR_INVALID_PARAM;
                bytes.push_back(static_cast<uint8_t>(v));
            }
        }
        s.query_rc = static_cast<int>(a);
        s.query_bytes = bytes;
    } else if (cmd == "event" && (w.size() == 3 || w.size() == 4) && ParseInt(w[1], &a) && ParseInt(w[2], &b)) {
        // The version word is optional and defaults to 0 through c.
        if (w.size() == 4 && !ParseInt(w[3], &c)) return SOREL_ERR_INVALID_PARAM;
        QueueEventLocked(s, static_cast<int32_t>(a), static_cast<uint32_t>(b), static_cast<int32_t>(c));
    } else if (cmd == "version" && w.size() == 2) {
        SOREL_VERSION_INFO v{};
        char tail = 0;
        if (std::sscanf(w[1].c_str(), "%u.%u.%u.%u%c", &v.dwMajor, &v.dwMinor, &v.dwRevision, &v.dwBuild, &tail) != 4)
            return SOREL_ERR_INVALID_PARAM;
        s.version = v;
    } else if (cmd == "journal" && w.size() == 2) {
        if (w[1] == "off") {
            s.journal_on = false;
        } else if (w[1] == "on") {
            s.journal_on = true;
        } else {
            // Any other word is taken as a journal file path and also turns journaling on;
            // "journal on" keeps the file already named.
            s.journal_on = true;
            s.journal_file = w[1];
        }
        g_fast_journal = s.journal_on;
    } else {
        return SOREL_ERR_INVALID_PARAM;
    }
    return 0;
}

// Returns null for codes it does not list, so StatusDescription can print the raw value instead.
const char *StatusText(int32_t status)
{
    switch (static_cast<uint32_t>(status)) {
    case 0: return "Success";
    case SOREL_ERR_GENERIC: return "Server did not answer as expected";
    case SOREL_ERR_ANOTHER_UPDATE: return "Another update is running";
    case SOREL_ERR_UPDATE_CANCELLED: return "Update cancelled";
    case SOREL_ERR_UPDATE_REFUSED: return "Update refused";
    case SOREL_ERR_BUFFER_TOO_SMALL: return "Buffer too small";
    case SOREL_ERR_INVALID_PARAM: return "Invalid parameter";
    case SOREL_ERR_NOT_INITIALIZED: return "Handler not initialized";
    default: return nullptr;
    }
}

// An unlisted status is described with its value in hex.
std::string StatusDescription(int32_t status)
{
    const char *t = StatusText(status);
    if (t) return t;
    char buf[64];
    std::snprintf(buf, sizeof buf, "Unknown status 0x%X", static_cast<unsigned>(status));
    return buf;
}

// Detail 7, for example, is described as "Detail code 7".
std::string DetailDescription(uint32_t detail)
{
    if (detail == 0) return "No detail";
    char buf[64];
    std::snprintf(buf, sizeof buf, "Detail code %u", detail);
    return buf;
}

// Builds the journal text for a server configuration; the proxy fields appear only when bUseProxy
// is set, and the password only as set or none, never its value.
std::string ServerArgs(const SOREL_SERVER_CONFIG_EX *c)
{
    if (!c) return "server=(null)";
    std::string out = "path=" + Narrow(c->wszServerPath, SOREL_PATH_CHARS) + " proxy=" + (c->bUseProxy ? "1" : "0");
    if (c->bUseProxy) {
        out += " proxyserver=" + Narrow(c->wszProxyServer, SOREL_PATH_CHARS) + " port=" + std::to_string(c->dwProxyPort) +
               " user=" + Narrow(c->wszProxyUser, SOREL_USER_CHARS) +
               (c->wszProxyPassword[0] ? " password=(set)" : " password=(none)");
    }
    return out;
}

}  // namespace

// Declares s and a held lock in the caller's scope, so the rest of the function body runs under
// the lock and may unlock it. A scripted failure returns before any argument check.
#define ENTER(call, ...)                                                                                   \
    State &s = S();                                                                                        \
    std::unique_lock<std::mutex> lock(s.mu);                                                               \
    {                                                                                                      \
        int scripted_rc_ = 0;                                                                              \
        if (EnterLocked(s, call, &scripted_rc_, __VA_ARGS__)) return scripted_rc_;                        \
    }

extern "C" {

// Applies one control line exactly as the control file would.
SOREL_API int sorel_test_control(const char *line)
{
    if (!line) return SOREL_ERR_INVALID_PARAM;
    State &s = S();
    std::lock_guard<std::mutex> l(s.mu);
    return ControlLocked(s, line);
}

// Returns the whole journal size however much is copied, so a caller can ask with size 0 and retry
// with size + 1.
SOREL_API size_t sorel_test_journal(char *buf, size_t size)
{
    State &s = S();
    std::lock_guard<std::mutex> l(s.mu);
    if (buf && size > 0) {
        // At most size - 1 bytes are copied to leave room for the NUL: a 10-byte journal with size
        // 4 copies 3 bytes and returns 10.
        size_t n = s.journal.size() < size ? s.journal.size() : size - 1;
        std::memcpy(buf, s.journal.data(), n);
        buf[n] = 0;
    }
    return s.journal.size();
}

SOREL_API int sorel_test_live_buckets(void) { return g_live_buckets.load(); }
SOREL_API unsigned long sorel_test_events_delivered(void) { return g_events_delivered.load(); }

SOREL_API int SorelHandlerGetVersionInfo(SOREL_VERSION_INFO *out)
{
    ENTER("SorelHandlerGetVersionInfo", "%s", "");
    if (!out) return SOREL_ERR_INVALID_PARAM;
    *out = s.version;
    return 0;
}

// Fills fixed defaults; version is only recorded in dwStructVer and flags only journaled.
SOREL_API int SorelLoadDefaultGlobalConfigEx(uint32_t version, uint32_t flags, SOREL_GLOBAL_CONFIG_EX *out)
{
    ENTER("SorelLoadDefaultGlobalConfigEx", "version=%u flags=%u", version, flags);
    if (!out) return SOREL_ERR_INVALID_PARAM;
    std::memset(out, 0, sizeof *out);
    out->dwStructSize = sizeof *out;
    out->dwStructVer = version;
    out->dwQueryTimeout = 3000;
    std::wcscpy(out->wszWorkPath, L".");
    std::wcscpy(out->wszSecondPath, L".");
    std::wcscpy(out->wszTempPath, L"./tmp");
    std::wcscpy(out->wszLogPath, L".");
    out->bEnableScheduledThread = 1;
    out->dwCacheTTLMinutes = 30;
    out->dwLogLevel = 2;
    out->bEnableCache = 1;
    out->bEnableBloomFilter = 1;
    return 0;
}

SOREL_API int SorelHandlerInitializeEx(const SOREL_GLOBAL_CONFIG_EX *c)
{
    State &s = S();
    std::unique_lock<std::mutex> lock(s.mu);
    // The work folder is set before the prologue so that a control file in it is read and may
    // script this call; resetting ctl_size forces that read even when the same file was seen in an
    // earlier life.
    if (c) {
        // The control file of a daemon test lies in the work folder: read it before the call is judged.
        s.work_path = Narrow(c->wszWorkPath, SOREL_PATH_CHARS);
        s.ctl_size = -1;
    }
    int rc = 0;
    if (EnterLocked(s, "SorelHandlerInitializeEx", &rc,
                    "size=%lu ver=%lu timeout=%lu work=%s second=%s temp=%s log=%s scheduled=%u options=%u,%u,%u,%u",
                    c ? (unsigned long)c->dwStructSize : 0ul, c ? (unsigned long)c->dwStructVer : 0ul,
                    c ? (unsigned long)c->dwQueryTimeout : 0ul,
                    c ? Narrow(c->wszWorkPath, SOREL_PATH_CHARS).c_str() : "",
                    c ? Narrow(c->wszSecondPath, SOREL_PATH_CHARS).c_str() : "",
                    c ? Narrow(c->wszTempPath, SOREL_PATH_CHARS).c_str() : "",
                    c ? Narrow(c->wszLogPath, SOREL_PATH_CHARS).c_str() : "", c ? c->bEnableScheduledThread : 0u,
                    c ? c->dwCacheTTLMinutes : 0u, c ? c->dwLogLevel : 0u, c ? c->bEnableCache : 0u,
                    c ? c->bEnableBloomFilter : 0u))
        return rc;
    // Checked after the prologue, so a scripted failure wins even over a missing or wrongly sized
    // configuration.
    if (!c || c->dwStructSize != sizeof *c) return SOREL_ERR_INVALID_PARAM;
    // A second initialization without deinitialization is refused and leaves the running event
    // thread alone.
    if (s.initialized) return SOREL_ERR_ALREADY_INITIALIZED;
    s.initialized = true;
    s.query_timeout = static_cast<uint32_t>(c->dwQueryTimeout);
    s.scan_mode = SOREL_CLOUD_SCAN;
    // A handler starts with its default options, whatever an earlier life set.
    s.ssl = SOREL_SSL_OPTIONS_EX{sizeof(SOREL_SSL_OPTIONS_EX), 1, 1, 0};
    s.force_query_period = 0;
    s.events_stop = false;
    s.events.clear();
    // A new generation makes an older loop that is still inside a callback end at its next look
    // instead of taking this life's events.
    s.events_thread = std::thread(EventLoop, ++s.events_generation);
    return 0;
}

SOREL_API int SorelHandlerDeinitialize(void)
{
    ENTER("SorelHandlerDeinitialize", "%s", "");
    if (!s.initialized) return SOREL_ERR_NOT_INITIALIZED;
    // Everything is forgotten under the lock, so that an init right after this call starts clean.
    s.initialized = false;
    s.events_stop = true;
    s.events.clear();
    s.event_cb = nullptr;
    s.event_arg = nullptr;
    s.progress_cb = nullptr;
    s.progress_arg = nullptr;
    s.ask_cb = nullptr;
    s.ask_arg = nullptr;
    s.work_path.clear();
    s.events_cv.notify_all();
    // The thread is moved out under the lock so a following initialization can store a new one;
    // the join happens unlocked because the loop needs the lock to see the stop flag.
    std::thread t = std::move(s.events_thread);
    lock.unlock();
    // Called from an event callback the thread cannot wait for itself: it ends once the callback returns.
    if (t.joinable() && t.get_id() == std::this_thread::get_id())
        t.detach();
    else if (t.joinable())
        t.join();
    return 0;
}

SOREL_API int SorelSetUserAgent(const wchar_t *agent)
{
    // Agent text longer than 4096 characters is cut in the journal line.
    ENTER("SorelSetUserAgent", "%s", agent ? Narrow(agent, 4096).c_str() : "(null)");
    return agent ? 0 : SOREL_ERR_INVALID_PARAM;
}

SOREL_API int SorelSetScanMode(int mode)
{
    ENTER("SorelSetScanMode", "%d", mode);
    if (mode != SOREL_CLOUD_SCAN && mode != SOREL_LOCAL_SCAN) return SOREL_ERR_INVALID_PARAM;
    s.scan_mode = mode;
    return 0;
}

SOREL_API int SorelGetScanMode(int *mode)
{
    ENTER("SorelGetScanMode", "%s", "");
    if (!mode) return SOREL_ERR_INVALID_PARAM;
    *mode = s.scan_mode;
    return 0;
}

SOREL_API int RegisterSorelHandlerEventCallback(SOREL_EVENT_CALLBACK fn, void *arg)
{
    ENTER("RegisterSorelHandlerEventCallback", "fn=%s arg=%p", fn ? "set" : "null", arg);
    s.event_cb = fn;
    s.event_arg = arg;
    return 0;
}

SOREL_API int RegisterSorelHandlerUpdateProgressCallback(SOREL_PROGRESS_CALLBACK fn, void *arg)
{
    ENTER("RegisterSorelHandlerUpdateProgressCallback", "fn=%s arg=%p", fn ? "set" : "null", arg);
    s.progress_cb = fn;
    s.progress_arg = arg;
    return 0;
}

SOREL_API int RegisterSorelHandlerAskUpdateCallback(SOREL_ASK_UPDATE_CALLBACK fn, void *arg)
{
    ENTER("RegisterSorelHandlerAskUpdateCallback", "fn=%s arg=%p", fn ? "set" : "null", arg);
    s.ask_cb = fn;
    s.ask_arg = arg;
    return 0;
}

SOREL_API int SorelSetServerConfigEx(const SOREL_SERVER_CONFIG_EX *config)
{
    ENTER("SorelSetServerConfigEx", "header=%lu %s", config ? (unsigned long)config->dwHeader : 0ul,
          ServerArgs(config).c_str());
    return config ? 0 : SOREL_ERR_INVALID_PARAM;
}

SOREL_API int SorelCachePurge(void)
{
    ENTER("SorelCachePurge", "%s", "");
    return 0;
}

SOREL_API int SorelLoadDefaultSSLOptionEx(uint32_t version, SOREL_SSL_OPTIONS_EX *out)
{
    ENTER("SorelLoadDefaultSSLOptionEx", "version=%u", version);
    if (!out) return SOREL_ERR_INVALID_PARAM;
    *out = SOREL_SSL_OPTIONS_EX{sizeof(SOREL_SSL_OPTIONS_EX), 1, 1, 0};
    return 0;
}

SOREL_API int SorelGetSSLOptionsEx(SOREL_SSL_OPTIONS_EX *out)
{
    ENTER("SorelGetSSLOptionsEx", "%s", "");
    if (!out) return SOREL_ERR_INVALID_PARAM;
    *out = s.ssl;
    return 0;
}

SOREL_API int SorelSetSSLOptionsEx(const SOREL_SSL_OPTIONS_EX *options)
{
    ENTER("SorelSetSSLOptionsEx", "verifypeer=%u", options ? options->dwVerifyPeer : 0u);
    if (!options) return SOREL_ERR_INVALID_PARAM;
    s.ssl = *options;
    return 0;
}

SOREL_API int SorelGetQueryTimeout(uint32_t *ms)
{
    ENTER("SorelGetQueryTimeout", "%s", "");
    if (!ms) return SOREL_ERR_INVALID_PARAM;
    *ms = s.query_timeout;
    return 0;
}

SOREL_API int SorelSetQueryTimeout(uint32_t ms)
{
    ENTER("SorelSetQueryTimeout", "%u", ms);
    s.query_timeout = ms;
    return 0;
}

SOREL_API int SorelSetForceQueryPeriod(uint32_t seconds)
{
    ENTER("SorelSetForceQueryPeriod", "%u", seconds);
    s.force_query_period = seconds;
    return 0;
}

SOREL_API int SorelChkServerStatusEx(const SOREL_SERVER_CONFIG_EX *server, const SOREL_SSL_OPTIONS_EX *ssl,
                                     uint32_t *timeout_ms, uint32_t *detail, double *check_time)
{
    ENTER("SorelChkServerStatusEx", "%s verifypeer=%u timeout=%u", ServerArgs(server).c_str(),
          ssl ? ssl->dwVerifyPeer : 0u, timeout_ms ? *timeout_ms : 0u);
    // Null checks come after the prologue, so invalid calls are still journaled and can be
    // scripted to fail.
    if (!server || !ssl || !timeout_ms || !detail || !check_time) return SOREL_ERR_INVALID_PARAM;
    std::string url = Narrow(server->wszServerPath, SOREL_PATH_CHARS);
    StatusScript st;
    // An entry for the exact server path wins, then the "*" entry; with neither, the default
    // script answers status 0 at once.
    auto it = s.status.find(url);
    if (it == s.status.end()) it = s.status.find("*");
    if (it != s.status.end()) st = it->second;
    // Unlocked before the scripted delay so that other calls proceed while this one waits.
    lock.unlock();
    if (st.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(st.delay_ms));
    *detail = st.detail;
    *check_time = st.delay_ms / 1000.0;
    return st.status;
}

SOREL_API int SorelErrorStr(int32_t status, uint32_t detail, char *status_text, uint64_t *status_len,
                            char *detail_text, uint64_t *detail_len)
{
    ENTER("SorelErrorStr", "status=0x%X detail=%u buffers=%s", static_cast<unsigned>(status), detail,
          status_text && detail_text ? "yes" : "no");
    if (!status_len || !detail_len) return SOREL_ERR_INVALID_PARAM;
    std::string st = StatusDescription(status), dt = DetailDescription(detail);
    // Both lengths count the terminating NUL: "Success" needs 8 bytes. A missing or short buffer
    // makes this a sizing call that only reports the needed lengths.
    bool short_buffers = !status_text || !detail_text || *status_len < st.size() + 1 || *detail_len < dt.size() + 1;
    if (short_buffers) {
        // Phase 1 fails the sizing call before the needed lengths are written.
        if (s.refuse_errorstr_phase == 1) return static_cast<int>(SOREL_ERR_GENERIC);
        *status_len = st.size() + 1;
        *detail_len = dt.size() + 1;
        return static_cast<int>(SOREL_ERR_BUFFER_TOO_SMALL);
    }
    // Phase 2 lets the sizing call through and fails the call that would fill the buffers.
    if (s.refuse_errorstr_phase == 2) return static_cast<int>(SOREL_ERR_GENERIC);
    std::memcpy(status_text, st.c_str(), st.size() + 1);
    std::memcpy(detail_text, dt.c_str(), dt.size() + 1);
    *status_len = st.size() + 1;
    *detail_len = dt.size() + 1;
    return 0;
}

SOREL_API int SorelGetBloomFilterPatternVersion(uint32_t *version)
{
    ENTER("SorelGetBloomFilterPatternVersion", "%s", "");
    if (!version) return SOREL_ERR_INVALID_PARAM;
    *version = s.bloom_local;
    return 0;
}

SOREL_API int SorelQueryRemoteServerPtnInfoEx(const SOREL_SERVER_CONFIG_EX *server, const SOREL_SSL_OPTIONS_EX *ssl,
                                              uint32_t timeout_ms, SOREL_PTN_INFO *out)
{
    ENTER("SorelQueryRemoteServerPtnInfoEx", "%s verifypeer=%u timeout=%u", ServerArgs(server).c_str(),
          ssl ? ssl->dwVerifyPeer : 0u, timeout_ms);
    if (!server || !ssl || !out) return SOREL_ERR_INVALID_PARAM;
    std::memset(out, 0, sizeof *out);
    out->dwVersion = s.bloom_server;
    out->dSize = 1048576.0;
    return 0;
}

SOREL_API int SorelTryUpdateNimboFilterComponentsEx(uint32_t server_version, const SOREL_SERVER_CONFIG_EX *server,
                                                    const SOREL_SSL_OPTIONS_EX *ssl, uint32_t timeout_ms,
                                                    SOREL_PROGRESS_CALLBACK progress, void *arg, uint32_t *detail)
{
    ENTER("SorelTryUpdateNimboFilterComponentsEx", "serverversion=%u %s verifypeer=%u timeout=%u", server_version,
          ServerArgs(server).c_str(), ssl ? ssl->dwVerifyPeer : 0u, timeout_ms);
    if (!server || !ssl || !detail) return SOREL_ERR_INVALID_PARAM;
    *detail = 0;
    // A busy script refuses the update before any callback runs.
    if (s.update_busy) return static_cast<int>(SOREL_ERR_ANOTHER_UPDATE);
    // Callbacks and values are copied under the lock so the update works on one consistent set
    // after unlocking.
    SOREL_ASK_UPDATE_CALLBACK ask = s.ask_cb;
    void *ask_arg = s.ask_arg;
    SOREL_PROGRESS_CALLBACK registered = s.progress_cb;
    void *registered_arg = s.progress_arg;
    int local = static_cast<int>(s.bloom_local);
    uint32_t step_ms = s.update_step_ms;
    // Callbacks run without the lock: they may call the handler again.
    lock.unlock();
    // Without an ask callback the update proceeds; a callback returning 0 refuses it and leaves
    // the local version unchanged.
    if (ask && ask(local, static_cast<int>(server_version), ask_arg) == 0) return static_cast<int>(SOREL_ERR_UPDATE_REFUSED);
    const double total = 1048576.0;
    // Three progress reports, at 0, half and all of the size; the pause comes before the second
    // and third, so "update slow 100" adds 200 ms.
    for (double done : {0.0, total / 2, total}) {
        if (step_ms && done > 0) std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
        if (registered) registered(total, done, registered_arg);
        // Only the per-call callback can cancel, by returning -1; the registered callback's return
        // value is ignored, and a cancelled update keeps the old local version.
        if (progress && progress(total, done, arg) == -1) return static_cast<int>(SOREL_ERR_UPDATE_CANCELLED);
    }
    // Locked again to store the new version and queue the download event carrying it; if the
    // handler was deinitialized meanwhile, QueueEventLocked drops the event.
    lock.lock();
    s.bloom_local = server_version;
    QueueEventLocked(s, SOREL_NEW_BLOOM_PATTERN_DOWNLOADED, 0, static_cast<int32_t>(server_version));
    return 0;
}

SOREL_API int SorelQuery(void *engine, uint32_t kind, const uint8_t *data, uint32_t length, uint8_t **result,
                         uint32_t *result_length, uint32_t flags, void **bucket)
{
    // The hot path of every scan: without journal and failure scripts it takes the lock only to copy the
    // scripted answer.
    State &s = S();
    std::unique_lock<std::mutex> lock(s.mu);
    // The full prologue runs only when journaling, a failure script or a work folder (and so a
    // control file) is active; otherwise the lock only guards copying the answer.
    if (g_fast_journal || g_any_fail || !s.work_path.empty()) {
        std::string hex;
        if (s.journal_on) {
            char b[3];
            // At most the first 64 data bytes are written to the journal, as hex.
            for (uint32_t i = 0; data && i < length && i < 64; i++) {
                std::snprintf(b, sizeof b, "%02x", data[i]);
                hex += b;
            }
        }
        int rc = 0;
        if (EnterLocked(s, "SorelQuery", &rc, "engine=%p kind=%u data=%s length=%u flags=%u", engine, kind,
                        hex.c_str(), length, flags))
            return rc;
    }
    // Missing output pointers give SOREL_QUERY_FAIL_GET_RESULT, not SOREL_ERR_INVALID_PARAM.
    if (!result || !result_length || !bucket) return SOREL_QUERY_FAIL_GET_RESULT;
    int rc = s.query_rc;
    // Every successful query gets its own bucket, even for an empty answer; *result points into
    // the bucket's bytes and stays valid until SorelFreeBucket.
    Bucket *b = new Bucket;
    b->bytes = s.query_bytes;
    lock.unlock();
    // An empty answer yields a null result with length 0, but still a bucket to free.
    g_live_buckets++;
    *result = b->bytes.empty() ? nullptr : b->bytes.data();
    *result_length = static_cast<uint32_t>(b->bytes.size());
    *bucket = b;
    return rc;
}

SOREL_API int SorelFreeBucket(void *engine, void *bucket)
{
    // ENTER's lock lives only inside these braces, so the free below runs unlocked; with neither
    // journal nor failure scripts the lock and the control file are skipped entirely.
    if (g_fast_journal || g_any_fail) {
        ENTER("SorelFreeBucket", "engine=%p bucket=%s", engine, bucket ? "set" : "null");
    }
    Bucket *b = static_cast<Bucket *>(bucket);
    // A null pointer or one whose magic does not match is refused without being freed.
    if (!b || b->magic != 0x534f424b) return static_cast<int>(SOREL_ERR_INVALID_PARAM);
    b->magic = 0;
    delete b;
    g_live_buckets--;
    return 0;
}

}  // extern "C"
