// The rating engine stand-in: keeps options and handles in memory, answers ratings from a table the tests
// fill, and journals every call the prevalence module's behaviour depends on.
#include "crellng.h"

#include <stdio.h>
#include <string.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "crellng_test.h"

// Holds the raw digest bytes set by HX_CS_setHashToHandle. An empty string means that digest was
// never set: HX_CS_rateFileCtx journals it as "-" and looks up the scripted result by the SHA-1
// first, then the MD5.
struct _tagHX_CS_HASH_HANDLE_INTERNAL {
    std::string sha1, md5;
};

// The id comes from State::nextHandle, so the first handle is 1, and it names the handle in every
// journal line. guid is set by HX_UF_setHandleOption and emptied by HX_UF_cleanHandle.
struct _tagHX_UF_CTX_HANDLE_INTERNAL {
    int id;
    std::string guid;
};

namespace {

// One scripted answer for a digest. HX_CS_rateFileCtx returns code, and copies doc into the result
// text only when code is 1.
struct Scripted {
    int code;
    std::string doc;
};

// Shared by every call and guarded by mu. failures maps an exact call name, such as
// "HX_CS_setOption#4", to its code. results is keyed by upper-case hex digest. cv wakes ratings
// waiting for hold to turn false.
struct State {
    std::mutex mu;
    std::condition_variable cv;
    int major = 0, minor = 0, build = 0;
    std::map<std::string, int> failures;
    std::map<std::string, Scripted> results;
    std::vector<std::string> journal;
    bool hold = false;
    // Counts ratings currently parked at the hold gate: it goes up before the wait and down after
    // it.
    int inFlight = 0;
    // crellng_test_reset leaves this alone, so handle ids keep rising across resets.
    int nextHandle = 1;
};

State &S()
{
    static State s;
    return s;
}

// Used when no result is scripted for the rated digest.
const char *const kDefaultDoc = "<Result><Prevalence>1</Prevalence></Result>";

// Takes mu itself, so it must never be called while mu is held: std::mutex is not recursive and
// the call would deadlock.
void Note(const std::string &line)
{
    std::lock_guard<std::mutex> g(S().mu);
    S().journal.push_back(line);
}

// The scripted code of a call, or 1.
int Outcome(const std::string &call)
{
    std::lock_guard<std::mutex> g(S().mu);
    auto it = S().failures.find(call);
    // Names are matched exactly, so "HX_CS_setOption" and "HX_CS_setOption#4" are separate
    // entries.
    return it == S().failures.end() ? 1 : it->second;
}

// Writes each byte as two upper-case hex digits. For example, the bytes 0x0a 0xff give "0AFF", the
// same form as the Upper'd keys of results.
std::string Hex(const std::string &bytes)
{
    std::string out;
    char two[3];
    for (unsigned char c : bytes) {
        snprintf(two, sizeof(two), "%02X", c);
        out += two;
    }
    return out;
}

// Raises only a to f, which is enough for hex keys. For example, "ab12ef" becomes "AB12EF"; other
// letters are left unchanged.
std::string Upper(std::string s)
{
    for (char &c : s)
        if (c >= 'a' && c <= 'f')
            c = (char)(c - 'a' + 'A');
    return s;
}

// A missing file fails getline at once, so nothing changes. Unknown verbs and lines with bad
// numbers are skipped. Settings are only added, never cleared, and each one goes through a test
// setter that locks mu, so this must run without mu held.
void ReadControlFile()
{
    std::ifstream in("crellng_test.ctl");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string verb;
        words >> verb;
        if (verb == "version") {
            int a = 0, b = 0, c = 0;
            if (words >> a >> b >> c)
                crellng_test_set_version(a, b, c);
        } else if (verb == "fail") {
            std::string call;
            int code = 0;
            if (words >> call >> code)
                crellng_test_fail(call, code);
        } else if (verb == "result") {
            std::string hex, doc;
            int code = 0;
            if (words >> hex >> code) {
                // The rest of the line, after leading blanks, becomes DOC and may hold spaces. A
                // line without DOC leaves it empty.
                std::getline(words >> std::ws, doc);
                crellng_test_set_result(hex, code, doc);
            }
        }
    }
}

// Reads at most min(size, cap) bytes and stops at the first NUL. A fixed char field with no
// terminator therefore still gives a bounded string, e.g. 258 characters for a full host field.
std::string Text(const void *value, uint32_t size, size_t cap)
{
    const char *p = static_cast<const char *>(value);
    return std::string(p, strnlen(p, size < cap ? size : cap));
}

}  // namespace

extern "C" {

// The callbacks are not stored; only the scripted outcome is returned.
int HX_CS_initLog(int, HX_LOG_WRITE_FN, HX_LOG_CHECK_FN) { return Outcome("HX_CS_initLog"); }
int HX_UF_initLog(int, HX_LOG_WRITE_FN, HX_LOG_CHECK_FN) { return Outcome("HX_UF_initLog"); }

int HX_CS_enableLog(int enable)
{
    Note("enableLog " + std::to_string(enable));
    return Outcome("HX_CS_enableLog");
}

int HX_CS_initEng(const char *identifier, const char *product, int flags)
{
    // The control file is read again at every engine start, so a test can change it between daemon
    // starts.
    ReadControlFile();
    Note(std::string("initEng ") + (identifier ? identifier : "(null)") + " " + (product ? product : "(null)") + " " +
         std::to_string(flags));
    return Outcome("HX_CS_initEng");
}

int HX_CS_uninitEng(void)
{
    Note("uninitEng");
    return Outcome("HX_CS_uninitEng");
}

int HX_CS_setOption(int option, const void *value, uint32_t size)
{
    std::string shown;
    if (value == NULL) {
        shown = "(null)";
    } else if (option == HX_CS_OPTION_RS_INFO && size >= sizeof(HX_CS_SERVER_INFO)) {
        const HX_CS_SERVER_INFO *info = static_cast<const HX_CS_SERVER_INFO *>(value);
        shown = Text(info->host, sizeof(info->host), sizeof(info->host)) + " " + std::to_string(info->port);
    } else if (option == HX_CS_OPTION_PROXY_INFO && size >= sizeof(HX_CS_PROXY_INFO)) {
        const HX_CS_PROXY_INFO *p = static_cast<const HX_CS_PROXY_INFO *>(value);
        shown = std::to_string(p->type) + " " + std::to_string(p->port) + " " +
                Text(p->host, sizeof(p->host), sizeof(p->host)) + " " + Text(p->user, sizeof(p->user), sizeof(p->user)) +
                " " + Text(p->password, sizeof(p->password), sizeof(p->password));
    } else if (option == HX_CS_OPTION_SERVICE_TOKEN) {
        // Taken as exactly size bytes, with no NUL needed.
        shown = std::string(static_cast<const char *>(value), size);
    } else if (size == 4) {
        uint32_t v;
        memcpy(&v, value, 4);
        shown = std::to_string(v);
    } else {
        shown = "?";
    }
    Note("option " + std::to_string(option) + " " + std::to_string(size) + " " + shown);
    int code = Outcome("HX_CS_setOption#" + std::to_string(option));
    // A failure scripted for this one option takes precedence. The general "HX_CS_setOption"
    // failure applies only when that option's outcome is 1.
    return code != 1 ? code : Outcome("HX_CS_setOption");
}

int HX_CS_purgeCache(void)
{
    Note("purgeCache");
    return Outcome("HX_CS_purgeCache");
}

int HX_CS_initHashHandle(HX_CS_HASH_HANDLE *out)
{
    // The outcome is read before the null check, so a null out returns 0 even when a failure is
    // scripted. The handle is allocated only on success, and HX_CS_uninitHashHandle deletes it.
    int code = Outcome("HX_CS_initHashHandle");
    if (out == NULL)
        return 0;
    if (code != 1)
        return code;
    *out = new _tagHX_CS_HASH_HANDLE_INTERNAL;
    return 1;
}

int HX_CS_setHashToHandle(HX_CS_HASH_HANDLE handle, int kind, const unsigned char *hash, uint32_t size)
{
    if (handle == NULL || hash == NULL)
        return 0;
    int code = Outcome("HX_CS_setHashToHandle");
    if (code != 1)
        return code;
    // Setting the same kind again replaces the earlier bytes. Any kind other than SHA-1 or MD5
    // returns 0, after the scripted failure check.
    std::string bytes(reinterpret_cast<const char *>(hash), size);
    if (kind == HX_CS_HASH_SHA1)
        handle->sha1 = bytes;
    else if (kind == HX_CS_HASH_MD5)
        handle->md5 = bytes;
    else
        return 0;
    return 1;
}

int HX_CS_uninitHashHandle(HX_CS_HASH_HANDLE handle)
{
    // The handle is deleted before the outcome is read, so it is gone even when a failure code is
    // returned.
    delete handle;
    return Outcome("HX_CS_uninitHashHandle");
}

int HX_CS_rateFileCtx(void *, void *, tagHX_CS_RATE_DATA *data, void *, void *, const HX_CS_QUERY_ITEM *items,
                      int count, HX_UF_CTX_HANDLE handle)
{
    if (data == NULL || handle == NULL || data->hashHandle == NULL)
        return 0;
    std::string sha1 = data->hashHandle->sha1.empty() ? "-" : Hex(data->hashHandle->sha1);
    std::string md5 = data->hashHandle->md5.empty() ? "-" : Hex(data->hashHandle->md5);
    std::string line = "rate " + std::to_string(handle->id) + " sha1=" + sha1 + " md5=" + md5 + " items=";
    // At most count items are taken, and a null items array adds none. A null name or value is
    // shown as empty.
    for (int i = 0; i < count && items; ++i)
        line += std::string(i ? "," : "") + (items[i].name ? items[i].name : "") + ":" +
                (items[i].value ? items[i].value : "");
    Note(line);
    {
        // The rating waits here, with mu released, until hold is false. This runs after the
        // journal line and before any scripted failure, so a held rating is already journaled.
        std::unique_lock<std::mutex> g(S().mu);
        ++S().inFlight;
        S().cv.notify_all();
        S().cv.wait(g, [] { return !S().hold; });
        --S().inFlight;
    }
    int code = Outcome("HX_CS_rateFileCtx");
    if (code != 1)
        return code;
    Scripted answer = {1, kDefaultDoc};
    {
        std::lock_guard<std::mutex> g(S().mu);
        // The key is the SHA-1 hex when it is set, else the MD5 hex. With neither set the key is
        // "-", which matches only a result scripted for "-".
        auto it = S().results.find(sha1 != "-" ? sha1 : md5);
        if (it != S().results.end())
            answer = it->second;
    }
    // A scripted code other than 1 returns without touching data.
    if (answer.code != 1)
        return answer.code;
    // snprintf cuts a longer document to 4095 characters plus the NUL.
    snprintf(data->result, sizeof(data->result), "%s", answer.doc.c_str());
    data->rating = 0;
    return 1;
}

int HX_UF_initEng(const char *, const char *, int) { return Outcome("HX_UF_initEng"); }
int HX_UF_uninitEng(void) { return Outcome("HX_UF_uninitEng"); }

int HX_UF_getEngineVersion(int *major, int *minor, int *build)
{
    int code = Outcome("HX_UF_getEngineVersion");
    // A scripted failure wins. With outcome 1, any null pointer gives 0.
    if (code != 1 || major == NULL || minor == NULL || build == NULL)
        return code != 1 ? code : 0;
    std::lock_guard<std::mutex> g(S().mu);
    *major = S().major;
    *minor = S().minor;
    *build = S().build;
    return 1;
}

int HX_UF_initHandle(HX_UF_CTX_HANDLE *out)
{
    int code = Outcome("HX_UF_initHandle");
    if (out == NULL)
        return 0;
    if (code != 1)
        return code;
    int id;
    {
        std::lock_guard<std::mutex> g(S().mu);
        // The id is drawn under mu so that concurrent handles never share one. "create ID" is
        // journaled only on success.
        id = S().nextHandle++;
    }
    *out = new _tagHX_UF_CTX_HANDLE_INTERNAL{id, ""};
    Note("create " + std::to_string(id));
    return 1;
}

int HX_UF_uninitHandle(HX_UF_CTX_HANDLE handle)
{
    if (handle == NULL)
        return 0;
    // The handle is journaled and deleted before the outcome is read.
    Note("destroy " + std::to_string(handle->id));
    delete handle;
    return Outcome("HX_UF_uninitHandle");
}

int HX_UF_cleanHandle(HX_UF_CTX_HANDLE handle)
{
    if (handle == NULL)
        return 0;
    // Only the GUID is emptied; the id and the handle itself remain.
    handle->guid.clear();
    Note("clean " + std::to_string(handle->id));
    return Outcome("HX_UF_cleanHandle");
}

int HX_UF_setHandleOption(HX_UF_CTX_HANDLE handle, int option, const void *value, uint32_t size)
{
    if (handle == NULL || value == NULL)
        return 0;
    int code = Outcome("HX_UF_setHandleOption");
    if (code != 1)
        return code;
    // Any other option is accepted and ignored, returning 1. The GUID is exactly size bytes.
    if (option == HX_UF_HANDLE_OPTION_GUID) {
        handle->guid.assign(static_cast<const char *>(value), size);
        Note("guid " + std::to_string(handle->id) + " " + handle->guid);
    }
    return 1;
}

}  // extern "C"

// nextHandle and inFlight are kept. notify_all releases every rating waiting at the gate.
void crellng_test_reset()
{
    std::lock_guard<std::mutex> g(S().mu);
    S().major = S().minor = S().build = 0;
    S().failures.clear();
    S().results.clear();
    S().journal.clear();
    S().hold = false;
    S().cv.notify_all();
}

void crellng_test_set_version(int major, int minor, int build)
{
    std::lock_guard<std::mutex> g(S().mu);
    S().major = major;
    S().minor = minor;
    S().build = build;
}

void crellng_test_fail(const std::string &call, int code)
{
    std::lock_guard<std::mutex> g(S().mu);
    // Removing the entry makes Outcome fall back to its default of 1.
    if (code == 1)
        S().failures.erase(call);
    else
        S().failures[call] = code;
}

void crellng_test_set_result(const std::string &hex, int code, const std::string &doc)
{
    std::lock_guard<std::mutex> g(S().mu);
    // Upper-casing lets tests write lower-case hex and still match the keys built by Hex.
    S().results[Upper(hex)] = Scripted{code, doc};
}

void crellng_test_hold(bool hold)
{
    std::lock_guard<std::mutex> g(S().mu);
    S().hold = hold;
    // Waiting ratings wake and recheck hold. Setting it true stops only ratings that reach the
    // gate afterwards.
    S().cv.notify_all();
}

int crellng_test_in_flight()
{
    std::lock_guard<std::mutex> g(S().mu);
    return S().inFlight;
}

std::vector<std::string> crellng_test_journal()
{
    std::lock_guard<std::mutex> g(S().mu);
    // Returns a copy taken under mu, so the caller can read it while ratings go on.
    return S().journal;
}

void crellng_test_clear_journal()
{
    std::lock_guard<std::mutex> g(S().mu);
    S().journal.clear();
}
