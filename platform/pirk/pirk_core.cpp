// Contexts, settings, test control and the call journal of the stand-in scan engine.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <list>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "pirk_internal.h"
#include "pirk_test.h"

namespace pirk {

// When no generic text is set, KxGetGenericData reports these two counters in its default text.
std::atomic<uint64_t> g_scans{0}, g_detections{0};

// Every new context starts from these values; the remaining fields keep their in-class initial
// values.
Settings::Settings() {
    DecompressLayer = 20;
    ExtractFileCountLimit = 10;
    ExtractFileSizeLimit = 2147483647;
    MemoryDecompressSize = 409600;
    ProcessAllFileFlag = 1;
    ProcessAllFileInArcFlag = 1;
    ExtractArchiveFlag = 1;
}

const SettingsRef &DefaultSettings() {
    // Never freed, so the reference stays valid even for calls made during process shut-down.
    static const SettingsRef *d = new SettingsRef(std::make_shared<const Settings>());  // lives for the process
    return *d;
}

namespace {

// Live contexts: every call on a context looks it up, and every per-object clone is added and removed.
using LiveTable = Sharded<std::shared_mutex, std::unordered_set<KxContext *>>;
// Each context pointer maps to one shard whose shared_mutex guards that shard's set, so calls on
// different contexts mostly take different locks.
LiveTable g_live;
LiveTable::Shard &ShardOf(KxC ctx) { return g_live.Of(ctx); }

// Guards g_global_config, which holds the ids set with a null context; an id never set reads as 0.
std::mutex g_global_mu;  // engine-wide settings
std::map<uint32_t, long> g_global_config;

struct FailRule {
    // The code the failing call returns, and how many more calls fail before the rule is dropped.
    int code = 0;
    long remaining = 0;
};
struct Control {
    std::mutex mu;
    std::unordered_map<std::string, FailRule> fail;
    // Milliseconds each named call sleeps, outside the lock, before it continues.
    std::unordered_map<std::string, long> delay_ms;
    // KxGetVersion reports this version until a version line replaces it; reset restores the same
    // four numbers.
    KxVersion version{12, 5, 0, 1234};
    std::map<int, std::string> generic;
    // Path of the call journal; empty means no journal is written.
    std::string journal;
    // Directory of the control file, changed by SetControlPath and used by RefreshControlFile to
    // build the file's path.
    std::string dir = ".";
    // Every control file path named so far, each once; `path` points at the current one. They are never freed,
    // so a call can read the current path without the lock while another thread names a new one.
    std::list<std::pair<std::string, uint64_t>> paths{{"./pirk_test.ctl", 1}};
    // The number in each pair is mixed into the fingerprint, so two directories whose control
    // files are both missing still give different fingerprints.
    std::atomic<const std::pair<std::string, uint64_t> *> path{&paths.front()};
    // What the calls need to know without the lock: the fingerprint of the control file as last applied (0:
    // none), and whether any journal, failure or delay rule is set. With the file unchanged and no rule, a call
    // has nothing to do here, and every engine call of every scanning thread passes here.
    std::atomic<uint64_t> applied{0};
    std::atomic<bool> quiet{true};
    // identity of the control file last applied
    bool seen = false;
    // Guarded by mu and compared by RefreshControlFile; seen false forces the next refresh to read
    // the file.
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime {};
};
Control &Ctl() {
    static Control *c = new Control();  // lives for the process: calls may come from exiting threads
    return *c;
}

// Trailing newline, CR and space characters are stripped and leading blanks skipped; a blank line
// or one starting with '#' is accepted with 0. An unknown verb or bad arguments give
// KxRC_BAD_PARAM, which RefreshControlFile ignores and pirk_test_control returns.
int ApplyLine(Control &c, const std::string &raw) {
    std::string line = raw;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
    size_t s = line.find_first_not_of(" \t");
    if (s == std::string::npos || line[s] == '#') return 0;
    std::istringstream in(line.substr(s));
    std::string verb;
    in >> verb;
    if (verb == "fail") {
        std::string call;
        long code = 0, n = 1;
        // "fail KxScanResource -31 2" makes the next two KxScanResource calls return -31; with no
        // count given, one call fails. A later fail line for the same call replaces the rule.
        if (!(in >> call >> code)) return KxRC_BAD_PARAM;
        if (!(in >> n)) n = 1;
        c.fail[call] = FailRule{static_cast<int>(code), n};
        return 0;
    }
    if (verb == "delay") {
        std::string call;
        long ms = 0;
        if (!(in >> call >> ms) || ms < 0) return KxRC_BAD_PARAM;
        // A delay of 0 removes the entry, so the call's rules can become empty again and
        // PublishQuiet can report quiet.
        if (ms == 0) c.delay_ms.erase(call); else c.delay_ms[call] = ms;
        return 0;
    }
    if (verb == "version") {
        std::string v;
        KxVersion ver{};
        if (!(in >> v) || std::sscanf(v.c_str(), "%u.%u.%u.%u", &ver.major, &ver.minor, &ver.revision, &ver.build) != 4)
            return KxRC_BAD_PARAM;
        c.version = ver;
        return 0;
    }
    if (verb == "generic") {
        int kind = 0;
        // Only kinds 1 and 2 are accepted, the same two KxGetGenericData serves. The rest of the
        // line, after its leading blanks, is kept as it stands, inner spaces included.
        if (!(in >> kind) || (kind != 1 && kind != 2)) return KxRC_BAD_PARAM;
        std::string rest;
        std::getline(in, rest);
        size_t b = rest.find_first_not_of(" \t");
        c.generic[kind] = b == std::string::npos ? std::string() : rest.substr(b);
        return 0;
    }
    if (verb == "journal") {
        std::string f;
        if (!(in >> f)) return KxRC_BAD_PARAM;
        // "journal off" turns the journal off; any other word becomes the journal path.
        c.journal = f == "off" ? std::string() : f;
        return 0;
    }
    // Clears rules and texts only; the control directory, the known paths and the applied
    // fingerprint stay as they are.
    if (verb == "reset") {
        c.fail.clear();
        c.delay_ms.clear();
        c.version = KxVersion{12, 5, 0, 1234};
        c.generic.clear();
        c.journal.clear();
        return 0;
    }
    return KxRC_BAD_PARAM;
}

// The control file's status, read before c.mu is taken: every engine call of every scanning thread passes
// here, and a status read under the lock made them queue one behind the other.
struct ControlStat {
    bool found = false;
    struct stat st {};
    uint64_t fingerprint = 0;  // of the path named and the file's identity, never 0
};

// The path pointer is read atomically, and list entries are never freed, so it stays valid while
// another thread adds a directory.
ControlStat StatControlFile(Control &c) {
    const auto *path = c.path.load(std::memory_order_acquire);
    ControlStat s;
    s.found = stat(path->first.c_str(), &s.st) == 0;
    // Folds each 64-bit word into h with an xor followed by a multiply.
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](uint64_t v) { h = (h ^ v) * 1099511628211ull; };
    mix(path->second);
    // Mixing the found flag makes the fingerprint change when the file appears or disappears.
    mix(s.found);
    if (s.found) {
        mix(s.st.st_dev);
        mix(s.st.st_ino);
        mix(static_cast<uint64_t>(s.st.st_size));
        mix(static_cast<uint64_t>(s.st.st_mtim.tv_sec));
        mix(static_cast<uint64_t>(s.st.st_mtim.tv_nsec));
    }
    // Setting the low bit keeps the fingerprint nonzero, so it never equals applied's initial 0,
    // and the first looking call always takes the lock and reads the file.
    s.fingerprint = h | 1;
    return s;
}

// With c.mu held, after the rules changed.
void PublishQuiet(Control &c) {
    // Quiet only when no call would be journaled, failed or delayed, which lets EnterV skip the
    // lock.
    c.quiet.store(c.journal.empty() && c.fail.empty() && c.delay_ms.empty(), std::memory_order_release);
}

// Re-reads "pirk_test.ctl" when the file changed since it was last applied. Called with c.mu held.
void RefreshControlFile(Control &c, const ControlStat &cs) {
    // The same text as c.path's current entry, because SetControlPath updates dir and path
    // together under mu.
    std::string path = c.dir + "/pirk_test.ctl";
    const struct stat &st = cs.st;
    // A missing file forgets the identity, so the file is read again when it reappears, even
    // unchanged; the rules it set earlier stay in force.
    if (!cs.found) {
        c.seen = false;
        return;
    }
    // With the identity unchanged nothing is re-read, so a fail rule already used up stays gone
    // until the file itself changes.
    if (c.seen && st.st_dev == c.dev && st.st_ino == c.ino && st.st_size == c.size &&
        st.st_mtim.tv_sec == c.mtime.tv_sec && st.st_mtim.tv_nsec == c.mtime.tv_nsec)
        return;
    c.seen = true;
    c.dev = st.st_dev;
    c.ino = st.st_ino;
    c.size = st.st_size;
    c.mtime = st.st_mtim;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) ApplyLine(c, line);
}

}  // namespace

void SetControlPath(const std::string &dir) {
    Control &c = Ctl();
    std::lock_guard<std::mutex> g(c.mu);
    // Naming the same directory again does nothing. A new directory clears seen, so the next
    // looking call reads that directory's file.
    if (c.dir != dir) {
        c.dir = dir;
        c.seen = false;
        std::string file = dir + "/pirk_test.ctl";
        const std::pair<std::string, uint64_t> *known = nullptr;
        // Reusing a known entry keeps a directory's number when it is named again, and the list
        // grows only with distinct directories.
        for (const auto &p : c.paths)
            if (p.first == file) known = &p;
        if (!known) {
            // The initial entry is number 1, so the first directory added gets 2.
            c.paths.emplace_back(file, c.paths.size() + 1);
            known = &c.paths.back();
        }
        c.path.store(known, std::memory_order_release);
    }
}

namespace {

// look selects whether the control file is checked. The result is true when the call must fail
// right away with *rc.
bool EnterV(bool look, const char *call, int *rc, const char *fmt, va_list ap) {
    Control &c = Ctl();
    long delay = 0;
    bool fail = false;
    ControlStat cs;
    if (look) {
        cs = StatControlFile(c);
        // Fast path: nothing set and the file as last applied, so the call returns without taking
        // the lock.
        if (c.quiet.load(std::memory_order_acquire) && c.applied.load(std::memory_order_acquire) == cs.fingerprint)
            return false;
    } else if (c.quiet.load(std::memory_order_acquire)) {
        return false;
    }
    {
        std::lock_guard<std::mutex> g(c.mu);
        if (look) RefreshControlFile(c, cs);
        if (!c.journal.empty()) {
            char args[1024];
            // Arguments are formatted only when a journal is set, and are cut at 1023 characters.
            // The journal file is opened in append mode for each call.
            vsnprintf(args, sizeof args, fmt, ap);
            FILE *f = std::fopen(c.journal.c_str(), "a");
            if (f) {
                std::fprintf(f, "%s(%s)\n", call, args);
                std::fclose(f);
            }
        }
        // Without rules no key is made: every engine call of every scan passes here.
        auto d = c.delay_ms.empty() ? c.delay_ms.end() : c.delay_ms.find(call);
        if (d != c.delay_ms.end()) delay = d->second;
        auto it = c.fail.empty() ? c.fail.end() : c.fail.find(call);
        // With remaining 2, the first call leaves 1 and the second leaves 0, which erases the
        // rule.
        if (it != c.fail.end() && it->second.remaining > 0) {
            fail = true;
            *rc = it->second.code;
            if (--it->second.remaining == 0) c.fail.erase(it);
        }
        // Republished because a used-up rule may have just been erased.
        PublishQuiet(c);
        // Stored only after the refresh under the lock, so a fast-path call never skips a file
        // that has not yet been applied.
        if (look) c.applied.store(cs.fingerprint, std::memory_order_release);
    }
    // The sleep happens after the lock is released, so a delayed call never holds up other
    // threads.
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    return fail;
}

}  // namespace

// Engine-wide calls always check the control file.
bool Enter(const char *call, int *rc, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    bool fail = EnterV(true, call, rc, fmt, ap);
    va_end(ap);
    return fail;
}

// A child context does not check the file. A null context, or one that is no longer live, counts
// as not a child and does check it.
bool EnterOn(KxC ctx, const char *call, int *rc, const char *fmt, ...) {
    bool child = false;
    if (ctx) {
        LiveTable::Shard &sh = ShardOf(ctx);
        std::shared_lock<std::shared_mutex> g(sh.mu);
        // child is set before a context is inserted and is never changed afterwards, so reading it
        // under the shard's shared lock is enough.
        child = sh.table.count(ctx) && ctx->child;
    }
    va_list ap;
    va_start(ap, fmt);
    bool fail = EnterV(!child, call, rc, fmt, ap);
    va_end(ap);
    return fail;
}

bool EnterLooking(bool look, const char *call, int *rc, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    bool fail = EnterV(look, call, rc, fmt, ap);
    va_end(ap);
    return fail;
}

std::shared_mutex &LiveMutex(KxC ctx) { return ShardOf(ctx).mu; }
// Expects the shard's lock to be held already, as KX_CTX holds it.
bool IsLiveLocked(KxC ctx) { return ctx && ShardOf(ctx).table.count(ctx); }

KxContext *Live(KxC ctx) {
    if (!ctx) return nullptr;
    LiveTable::Shard &sh = ShardOf(ctx);
    std::shared_lock<std::shared_mutex> g(sh.mu);
    return sh.table.count(ctx) ? ctx : nullptr;
}

// Copy-on-write, called with ctx.mu held: a new Settings is copied from the current one and
// installed. A scan that took a SettingsRef before the edit keeps seeing the old values.
Settings &EditSettings(KxContext &ctx) {
    auto fresh = std::make_shared<Settings>(*ctx.settings);
    ctx.settings = fresh;
    return *fresh;
}

// Returns false for a null or dead context. Both references are copied under the shard lock and
// the context lock, so the context cannot be quit in between.
bool Snapshot(KxC ctx, SettingsRef *s, PatternRef *p) {
    if (!ctx) return false;
    LiveTable::Shard &sh = ShardOf(ctx);
    std::shared_lock<std::shared_mutex> g(sh.mu);  // keeps the context from being quit meanwhile
    if (!sh.table.count(ctx)) return false;
    std::lock_guard<std::mutex> cg(ctx->mu);
    if (s) *s = ctx->settings;
    if (p) *p = ctx->patterns;
    return true;
}

// Built once on first call; static initialization makes the first use safe from several threads.
const std::string &Eicar() {
    // Kept scrambled so the string never sits verbatim in the library.
    static const std::string s = [] {
        static const unsigned char k[] = {
            0x02, 0x6f, 0x15, 0x7b, 0x0a, 0x7f, 0x1a, 0x1b, 0x0a, 0x01, 0x6e, 0x06, 0x0a, 0x00, 0x02, 0x6f,
            0x6e, 0x72, 0x0a, 0x04, 0x73, 0x6d, 0x19, 0x19, 0x73, 0x6d, 0x27, 0x7e, 0x1f, 0x13, 0x19, 0x1b,
            0x08, 0x77, 0x09, 0x0e, 0x1b, 0x14, 0x1e, 0x1b, 0x08, 0x1e, 0x77, 0x1b, 0x14, 0x0e, 0x13, 0x0c,
            0x13, 0x08, 0x0f, 0x09, 0x77, 0x0e, 0x1f, 0x09, 0x0e, 0x77, 0x1c, 0x13, 0x16, 0x1f, 0x7b, 0x7e,
            0x12, 0x71, 0x12, 0x70};
        std::string out;
        // Each stored byte is xored with 0x5a.
        for (unsigned char b : k) out.push_back(static_cast<char>(b ^ 0x5a));
        return out;
    }();
    return s;
}

Signature EicarSignature() {
    Signature s;
    s.name = "Eicar_test_file";
    s.major = "Test_Virus";
    s.level = 0;
    s.act1 = 2;
    s.act2 = 0;
    s.cleanable = false;
    s.marker = Eicar();
    return s;
}

// The capacity must include the terminating NUL. For "abc", a capacity of 3 gives
// KxRC_BUFFER_SMALL with gd_Length 3, while a capacity of 4 copies the text.
int FillText(KxGenericData *out, const std::string &text) {
    if (!out || !out->gd_Buffer) return KxRC_BAD_PARAM;
    if (text.size() + 1 > out->gd_Capacity) {
        out->gd_Length = static_cast<uint32_t>(text.size());
        return KxRC_BUFFER_SMALL;
    }
    std::memcpy(out->gd_Buffer, text.c_str(), text.size() + 1);
    out->gd_Length = static_cast<uint32_t>(text.size());
    return 0;
}

// Looks for "PIRK-TEST:" anywhere in the head. line_begin and line_end cover the span from the
// marker through its newline, or to the end of the head when there is none. Tokens are key=value
// separated by whitespace; a token without '=' is skipped and an unknown key is ignored.
Script ParseScript(std::string_view head) {
    Script s;
    size_t p = head.find("PIRK-TEST:");
    if (p == std::string_view::npos) return s;
    s.present = true;
    s.line_begin = p;
    size_t e = head.find('\n', p);
    s.line_end = e == std::string_view::npos ? head.size() : e + 1;
    // The token text starts after the 10-character marker and ends before the newline.
    std::istringstream in(std::string(head.substr(p + 10, (e == std::string_view::npos ? head.size() : e) - p - 10)));
    std::string kv;
    while (in >> kv) {
        size_t eq = kv.find('=');
        if (eq == std::string::npos) continue;
        std::string k = kv.substr(0, eq), v = kv.substr(eq + 1);
        // Every value is parsed as a number; a value that is not numeric gives 0.
        long n = std::strtol(v.c_str(), nullptr, 10);
        if (k == "status") { s.has_status = true; s.status = static_cast<int32_t>(n); }
        else if (k == "error") s.error_path = n != 0;
        else if (k == "type") {
            int t = -1, st = -1;
            // "type=4003,2" sets both fields; "type=7" sets type 7 and leaves subtype at -1.
            if (std::sscanf(v.c_str(), "%d,%d", &t, &st) >= 1) {
                s.has_type = true;
                s.type = static_cast<int16_t>(t);
                s.subtype = static_cast<int16_t>(st);
            }
        } else if (k == "action") { s.has_action = true; s.action_status = static_cast<int32_t>(n); }
        else if (k == "ole") {
            std::string item;
            std::istringstream l(v);
            // "ole=a;b;;c" gives a, b and c; empty items are dropped.
            while (std::getline(l, item, ';'))
                if (!item.empty()) s.ole.push_back(item);
        } else if (k == "virus") s.virus = v;
        else if (k == "major") s.major = v;
        else if (k == "long") s.long_name = v;
        else if (k == "level") s.level = static_cast<int32_t>(n);
        else if (k == "short") s.short_vi = n != 0;
        else if (k == "clean") { s.has_clean = true; s.clean = static_cast<int32_t>(n); }
        else if (k == "sorel") s.sorel = n != 0;
    }
    // A bare positive status still names what was found, so callers get a detection to classify.
    if (s.has_status && s.status > 0 && s.virus.empty()) s.virus = "Pirk_Scripted_Detection";
    return s;
}

namespace {
// Scripted virus name -> major type, of the names scanned most recently: any scanned file can bring a new
// name, so only the newest kScriptedKept are kept (long enough for the scan that found one to ask about it).
constexpr size_t kScriptedKept = 256;
struct Scripted {
    std::list<std::pair<std::string, std::string>> order;  // newest first
    std::unordered_map<std::string, std::list<std::pair<std::string, std::string>>::iterator> index;
};
std::mutex g_scripted_mu;
Scripted &ScriptedNames() {
    static Scripted *s = new Scripted();  // lives for the process: scans may run on exiting threads
    return *s;
}
}  // namespace

// Keeps the 256 most recent names: a known name moves to the front with its major type updated, a
// new name goes to the front, and the oldest is dropped past the limit.
void RememberScripted(const Script &s) {
    if (s.virus.empty()) return;
    std::lock_guard<std::mutex> g(g_scripted_mu);
    Scripted &names = ScriptedNames();
    auto it = names.index.find(s.virus);
    if (it != names.index.end()) {
        it->second->second = s.major;
        // splice keeps the node's iterator valid, so the index entry still points at it.
        names.order.splice(names.order.begin(), names.order, it->second);
        return;
    }
    names.order.emplace_front(s.virus, s.major);
    names.index[s.virus] = names.order.begin();
    if (names.order.size() > kScriptedKept) {
        names.index.erase(names.order.back().first);
        names.order.pop_back();
    }
}

// A lookup does not change the recency order. The major type is cut to 17 characters, and the
// memset leaves the last byte 0.
bool LookupScripted(const std::string &name, KxVirusProperty *out) {
    std::lock_guard<std::mutex> g(g_scripted_mu);
    const Scripted &names = ScriptedNames();
    auto found = names.index.find(name);
    if (found == names.index.end()) return false;
    auto it = found->second;
    std::memset(out, 0, sizeof *out);
    out->vp_Action1 = 2;
    out->vp_Action2 = 0;
    std::strncpy(out->vp_MajorType, it->second.c_str(), sizeof out->vp_MajorType - 1);
    return true;
}

namespace {
// Whether the head holds a byte that plain text does not (0x00-0x08, 0x0e-0x1f). Tested 64 bytes at a time
// in byte-wide vector lanes: every object's head passes, twice when its type was asked before its scan.
bool HasControlBytes(std::string_view head) {
    typedef unsigned char Lanes __attribute__((vector_size(16)));
    const unsigned char *p = reinterpret_cast<const unsigned char *>(head.data());
    size_t n = head.size();
    for (; n >= 64; p += 64, n -= 64) {
        Lanes bad = {};
        for (int k = 0; k < 4; k++) {
            Lanes c;
            std::memcpy(&c, p + 16 * k, sizeof c);
            // Lane subtraction wraps, so c - 0x0e < 0x12 holds only for 0x0e to 0x1f. Each true
            // comparison yields an all-ones lane.
            bad |= (Lanes)(c < 0x09) | (Lanes)((Lanes)(c - 0x0e) < 0x12);
        }
        uint64_t w[2];
        std::memcpy(w, &bad, sizeof w);
        // Any nonzero lane means the 64-byte block held a control byte.
        if (w[0] | w[1]) return true;
    }
    // The tail, under 64 bytes, is tested byte by byte with the same ranges.
    for (; n > 0; p++, n--)
        if (*p < 0x09 || static_cast<unsigned char>(*p - 0x0e) < 0x12) return true;
    return false;
}
}  // namespace

// A head shorter than four bytes compares unequal.
bool IsZipHead(std::string_view head) { return head.compare(0, 4, std::string_view("PK\x03\x04", 4)) == 0; }

bool ClassifyHead(std::string_view head, int16_t *type, int16_t *subtype) {
    Script sc = ParseScript(head);
    // A script's type is ignored in a zip head, so a zip that carries a script line is still
    // classified as 4003.
    if (sc.has_type && !IsZipHead(head)) {
        *type = sc.type;
        *subtype = sc.subtype;
        return true;
    }
    *subtype = -1;
    auto starts = [&](const char *m, size_t n) { return head.size() >= n && std::memcmp(head.data(), m, n) == 0; };
    // An empty head returns false and leaves *type unset.
    if (head.empty()) return false;
    if (starts("%PDF-", 5)) { *type = 6015; return true; }
    if (starts("PK\x03\x04", 4)) { *type = 4003; return true; }
    if (starts("GIF8", 4)) { *type = 6005; return true; }
    if (starts("\xff\xd8\xff", 3)) { *type = 4002; return true; }
    if (starts("MZ", 2)) { *type = 7; return true; }
    if (starts("\xd0\xcf\x11\xe0", 4)) { *type = 1; return true; }
    if (starts("{\\rtf", 5)) { *type = 6008; return true; }
    // The HTML test skips leading whitespace and ignores case; a match gets subtype 1.
    size_t s = head.find_first_not_of(" \t\r\n");
    if (s != std::string_view::npos) {
        auto ci = [&](const char *m) {
            size_t n = std::strlen(m);
            return head.size() - s >= n && strncasecmp(head.data() + s, m, n) == 0;
        };
        if (ci("<html") || ci("<!doctype html")) { *type = 28; *subtype = 1; return true; }
    }
    // Tab through CR and all bytes from 0x20 up count as text and give type 18; any other control
    // byte returns false and leaves *type unset.
    if (HasControlBytes(head)) return false;
    *type = 18;
    return true;
}

}  // namespace pirk

using namespace pirk;

// Holds the registry and the context locks for the rest of the block; S reads the context's settings.
#define KX_CTX(ctx)                                              \
    std::shared_lock<std::shared_mutex> lg_(LiveMutex(ctx));     \
    if (!IsLiveLocked(ctx)) return KxRC_BAD_CONTEXT;             \
    std::lock_guard<std::mutex> cg_(ctx->mu);                    \
    const Settings &S = *ctx->settings;
// The same, with S a copy of the settings that the block changes.
#define KX_CTX_EDIT(ctx)                                         \
    std::shared_lock<std::shared_mutex> lg_(LiveMutex(ctx));     \
    if (!IsLiveLocked(ctx)) return KxRC_BAD_CONTEXT;             \
    std::lock_guard<std::mutex> cg_(ctx->mu);                    \
    Settings &S = EditSettings(*ctx);

extern "C" {

// Applies one line directly, without the file, and returns ApplyLine's code. The applied
// fingerprint is untouched, so the file's rules come back only when the file changes.
int pirk_test_control(const char *line) {
    if (!line) return KxRC_BAD_PARAM;
    Control &c = Ctl();
    std::lock_guard<std::mutex> g(c.mu);
    int rc = ApplyLine(c, line);
    PublishQuiet(c);
    return rc;
}

void pirk_test_eicar(char *out) {
    if (!out) return;
    // out must hold the marker plus its NUL.
    std::memcpy(out, Eicar().c_str(), Eicar().size() + 1);
}

int KxInit(int32_t flags, const char *client, KxC parent, KxC *out) {
    int rc;
    // A clone's calls leave the control file alone: one is made per scanned object, under scan control's engine
    // lock, and the object's first call outside that lock looks instead.
    if (EnterLooking(!parent, "KxInit", &rc, "%d, \"%s\", %p, %p", flags, client ? client : "", (void *)parent,
                     (void *)out))
        return rc;
    // out is checked only after the test rules, so a scripted failure returns before it.
    if (!out) return KxRC_BAD_PARAM;
    *out = nullptr;
    // An allocation failure gives KxRC_NO_MEMORY, and *out stays null.
    std::unique_ptr<KxContext> ctx(new (std::nothrow) KxContext());
    if (!ctx) return KxRC_NO_MEMORY;
    if (parent) {
        // Settings and callbacks as the parent has them now; patterns come through KxReadVirusPattern.
        if (!Snapshot(parent, &ctx->settings, nullptr)) return KxRC_BAD_CONTEXT;
        ctx->child = true;
    }
    LiveTable::Shard &sh = ShardOf(ctx.get());
    // Insertion takes the shard lock exclusively.
    std::lock_guard<std::shared_mutex> g(sh.mu);
    sh.table.insert(ctx.get());
    *out = ctx.release();
    return 0;
}

int KxQuit(KxC ctx) {
    int rc;
    if (EnterOn(ctx, "KxQuit", &rc, "%p", (void *)ctx)) return rc;
    if (!ctx) return KxRC_BAD_CONTEXT;
    {
        LiveTable::Shard &sh = ShardOf(ctx);
        std::lock_guard<std::shared_mutex> g(sh.mu);
        // The exclusive lock waits until no KX_CTX block or Snapshot holds the shard. After the
        // erase, later calls on the pointer get KxRC_BAD_CONTEXT, and so does a second KxQuit.
        if (!sh.table.erase(ctx)) return KxRC_BAD_CONTEXT;
    }
    delete ctx;
    return 0;
}

int KxGetVersion(KxVersion *out) {
    int rc;
    if (Enter("KxGetVersion", &rc, "%p", (void *)out)) return rc;
    if (!out) return KxRC_BAD_PARAM;
    Control &c = Ctl();
    // Read under mu, because control lines may change the version at any time.
    std::lock_guard<std::mutex> g(c.mu);
    *out = c.version;
    return 0;
}

int KxSetPatternPath(KxC ctx, const char *path) {
    int rc;
    if (EnterOn(ctx, "KxSetPatternPath", &rc, "%p, \"%s\"", (void *)ctx, path ? path : "")) return rc;
    if (!path || !*path) return KxRC_BAD_PARAM;
    {
        // The block ends before SetControlPath, so the context locks are released before c.mu is
        // taken. The pattern path also becomes the control directory: later calls read
        // pirk_test.ctl there.
        KX_CTX_EDIT(ctx);
        S.pattern_path = path;
    }
    SetControlPath(path);
    return 0;
}

int KxGetPatternPath(KxC ctx, KxGenericData *out) {
    int rc;
    if (EnterOn(ctx, "KxGetPatternPath", &rc, "%p, %p", (void *)ctx, (void *)out)) return rc;
    KX_CTX(ctx);
    return FillText(out, S.pattern_path);
}

// Only these settings change what a scan does, so only they are range-checked.
static bool SettingOk(const char *name, int32_t v) {
    // A DecompressLayer of 0 or 21 is rejected before any lock is taken; settings not listed here
    // accept any value.
    if (std::strcmp(name, "DecompressLayer") == 0) return v >= 1 && v <= 20;
    if (std::strcmp(name, "ExtractFileSizeLimit") == 0 || std::strcmp(name, "ExtractFileCountLimit") == 0) return v >= 0;
    return true;
}

#define KX_DEFINE_INT_SETTING(n)                                                                \
    int KxSet##n(KxC ctx, int32_t value) {                                                      \
        int rc;                                                                                 \
        if (EnterOn(ctx, "KxSet" #n, &rc, "%p, %d", (void *)ctx, value)) return rc;             \
        if (!SettingOk(#n, value)) return KxRC_BAD_PARAM;                                       \
        KX_CTX_EDIT(ctx);                                                                       \
        S.n = value;                                                                            \
        return 0;                                                                               \
    }                                                                                           \
    int KxGet##n(KxC ctx, int32_t *value) {                                                     \
        int rc;                                                                                 \
        if (EnterOn(ctx, "KxGet" #n, &rc, "%p, %p", (void *)ctx, (void *)value)) return rc;     \
        if (!value) return KxRC_BAD_PARAM;                                                      \
        KX_CTX(ctx);                                                                            \
        *value = S.n;                                                                           \
        return 0;                                                                               \
    }
// Defines a KxSet and a KxGet function for each name in KX_INT_SETTINGS; the name's text goes to
// SettingOk and to the journal.
KX_INT_SETTINGS(KX_DEFINE_INT_SETTING)

int KxSetVirusHospitalPath(KxC ctx, const char *path) {
    int rc;
    if (EnterOn(ctx, "KxSetVirusHospitalPath", &rc, "%p, \"%s\"", (void *)ctx, path ? path : "")) return rc;
    // An empty hospital path is accepted, unlike an empty pattern path.
    if (!path) return KxRC_BAD_PARAM;
    KX_CTX_EDIT(ctx);
    S.hospital_path = path;
    return 0;
}
int KxGetVirusHospitalPath(KxC ctx, KxGenericData *out) {
    int rc;
    if (EnterOn(ctx, "KxGetVirusHospitalPath", &rc, "%p, %p", (void *)ctx, (void *)out)) return rc;
    KX_CTX(ctx);
    return FillText(out, S.hospital_path);
}
int KxSetTempPath(KxC ctx, const char *path) {
    int rc;
    if (EnterOn(ctx, "KxSetTempPath", &rc, "%p, \"%s\"", (void *)ctx, path ? path : "")) return rc;
    if (!path) return KxRC_BAD_PARAM;
    KX_CTX_EDIT(ctx);
    S.temp_path = path;
    return 0;
}
int KxGetTempPath(KxC ctx, KxGenericData *out) {
    int rc;
    if (EnterOn(ctx, "KxGetTempPath", &rc, "%p, %p", (void *)ctx, (void *)out)) return rc;
    KX_CTX(ctx);
    return FillText(out, S.temp_path);
}

static std::string Join(const std::vector<std::string> &v) {
    std::string s;
    // {"exe","dll"} gives "exe;dll"; an empty list gives "".
    for (const auto &e : v) {
        if (!s.empty()) s += ';';
        s += e;
    }
    return s;
}

#define KX_DEFINE_TABLE(Name, field)                                                                 \
    int KxClear##Name##Table(KxC ctx) {                                                              \
        int rc;                                                                                      \
        if (EnterOn(ctx, "KxClear" #Name "Table", &rc, "%p", (void *)ctx)) return rc;                \
        KX_CTX_EDIT(ctx);                                                                            \
        S.field.clear();                                                                             \
        return 0;                                                                                    \
    }                                                                                                \
    int KxAdd##Name(KxC ctx, const char *ext) {                                                      \
        int rc;                                                                                      \
        if (EnterOn(ctx, "KxAdd" #Name, &rc, "%p, \"%s\"", (void *)ctx, ext ? ext : "")) return rc;  \
        if (!ext || !*ext) return KxRC_BAD_PARAM;                                                    \
        KX_CTX_EDIT(ctx);                                                                            \
        S.field.push_back(ext);                                                                      \
        return 0;                                                                                    \
    }                                                                                                \
    int KxGet##Name##Table(KxC ctx, KxGenericData *out) {                                            \
        int rc;                                                                                      \
        if (EnterOn(ctx, "KxGet" #Name "Table", &rc, "%p, %p", (void *)ctx, (void *)out)) return rc; \
        KX_CTX(ctx);                                                                                 \
        return FillText(out, Join(S.field));                                                         \
    }
// Add appends duplicates too and keeps the order of the calls; Clear empties the list.
KX_DEFINE_TABLE(ProcessExcludeExtName, process_exclude_ext)
KX_DEFINE_TABLE(ArchProcessExtName, arch_process_ext)
KX_DEFINE_TABLE(ArchProcessExcludeExtName, arch_process_exclude_ext)

#define KX_DEFINE_CALLBACK(Setter, Type, field)                                       \
    int Setter(KxC ctx, Type fn) {                                                    \
        int rc;                                                                       \
        if (EnterOn(ctx, #Setter, &rc, "%p, %p", (void *)ctx, (void *)fn)) return rc; \
        KX_CTX_EDIT(ctx);                                                             \
        S.field = fn;                                                                 \
        return 0;                                                                     \
    }
KX_DEFINE_CALLBACK(KxSetProcessFileCallBackFunc, KxProcessFileFunc, process_file)
KX_DEFINE_CALLBACK(KxSetPreExtractArchFunc, KxPreExtractFunc, pre_extract)
KX_DEFINE_CALLBACK(KxSetPostExtractArchFunc, KxPostExtractFunc, post_extract)
KX_DEFINE_CALLBACK(KxSetOleEmbedCallBackFunc, KxOleEmbedFunc, ole_embed)

int KxSetConfig(KxC ctx, uint32_t id, long value) {
    int rc;
    if (EnterOn(ctx, "KxSetConfig", &rc, "%p, 0x%x, %ld", (void *)ctx, id, value)) return rc;
    // A null context sets the engine-wide value without any context check.
    if (!ctx) {
        std::lock_guard<std::mutex> g(g_global_mu);
        g_global_config[id] = value;
        return 0;
    }
    KX_CTX_EDIT(ctx);
    S.config[id] = value;
    return 0;
}

int KxGetConfig(KxC ctx, uint32_t id, long *value) {
    int rc;
    if (EnterOn(ctx, "KxGetConfig", &rc, "%p, 0x%x, %p", (void *)ctx, id, (void *)value)) return rc;
    if (!value) return KxRC_BAD_PARAM;
    if (!ctx) {
        std::lock_guard<std::mutex> g(g_global_mu);
        auto it = g_global_config.find(id);
        *value = it == g_global_config.end() ? 0 : it->second;
        return 0;
    }
    KX_CTX(ctx);
    auto it = S.config.find(id);
    *value = it == S.config.end() ? 0 : it->second;
    return 0;
}

int KxSetConfigEx(KxC ctx, uint32_t id, void *data) {
    int rc;
    // A rule exclusion is journaled with its text, every other id with its pointer.
    if (id == KxCFG_RULE_EXCLUSION) {
        if (EnterOn(ctx, "KxSetConfigEx", &rc, "%p, 0x%x, \"%s\"", (void *)ctx, id, data ? (const char *)data : ""))
            return rc;
    } else if (EnterOn(ctx, "KxSetConfigEx", &rc, "%p, 0x%x, %p", (void *)ctx, id, data)) {
        return rc;
    }
    KX_CTX_EDIT(ctx);
    switch (id) {
    case KxCFG_SOREL_HOOK:
        // Only the pointer is stored, so the caller's record must stay valid while the context
        // uses it.
        S.sorel_handle = data;
        return 0;
    case KxCFG_PLATFORM_INFO: {
        if (!data) return KxRC_BAD_PARAM;
        const KxPlatformInfo *pi = static_cast<const KxPlatformInfo *>(data);
        // At least 8 bytes are required. min(pi_Size, 20) bytes are copied and the rest zeroed: a
        // size of 12 copies 12 bytes and leaves the last 8 zero.
        if (pi->pi_Size < 8) return KxRC_BAD_PARAM;
        std::memset(&S.platform, 0, sizeof S.platform);
        std::memcpy(&S.platform, pi, pi->pi_Size < sizeof S.platform ? pi->pi_Size : sizeof S.platform);
        return 0;
    }
    case KxCFG_RULE_EXCLUSION:
        if (!data || !*static_cast<const char *>(data)) return KxRC_BAD_PARAM;
        S.rule_exclusions.push_back(static_cast<const char *>(data));
        return 0;
    default:
        return KxRC_BAD_PARAM;
    }
}

int KxGetConfigEx(KxC ctx, uint32_t id, void *data) {
    int rc;
    if (EnterOn(ctx, "KxGetConfigEx", &rc, "%p, 0x%x, %p", (void *)ctx, id, data)) return rc;
    if (!data) return KxRC_BAD_PARAM;
    KX_CTX(ctx);
    switch (id) {
    case KxCFG_SOREL_HOOK:
        *static_cast<void **>(data) = S.sorel_handle;
        return 0;
    case KxCFG_PLATFORM_INFO: {
        KxPlatformInfo *pi = static_cast<KxPlatformInfo *>(data);
        // The caller's pi_Size chooses how many bytes come back, and the clamped value is written
        // back: 32 becomes 20.
        uint32_t n = pi->pi_Size < sizeof *pi ? pi->pi_Size : sizeof *pi;
        if (n < 8) return KxRC_BAD_PARAM;
        std::memcpy(pi, &S.platform, n);
        pi->pi_Size = n;
        return 0;
    }
    case KxCFG_RULE_EXCLUSION:
        // The exclusions come back joined by ';' in the order they were added.
        return FillText(static_cast<KxGenericData *>(data), Join(S.rule_exclusions));
    default:
        return KxRC_BAD_PARAM;
    }
}

int KxStartService(int32_t threads, int32_t enable) {
    int rc;
    if (Enter("KxStartService", &rc, "%d, %d", threads, enable)) return rc;
    // Returns the thread count it was given as its result.
    return threads;
}

int KxStopService(int32_t timeout) {
    int rc;
    if (Enter("KxStopService", &rc, "%d", timeout)) return rc;
    return 0;
}

int KxGetGenericData(int32_t kind, int32_t reserved, KxGenericData *out) {
    int rc;
    if (Enter("KxGetGenericData", &rc, "%d, %d, %p", kind, reserved, (void *)out)) return rc;
    if (kind != 1 && kind != 2) return KxRC_BAD_PARAM;
    std::string text;
    {
        Control &c = Ctl();
        std::lock_guard<std::mutex> g(c.mu);
        auto it = c.generic.find(kind);
        if (it != c.generic.end()) text = it->second;
    }
    // Without a set text the result is built from the counters, for example
    // {"kind":1,"scans":5,"detections":1}.
    if (text.empty()) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "{\"kind\":%d,\"scans\":%llu,\"detections\":%llu}", kind,
                      static_cast<unsigned long long>(g_scans.load()),
                      static_cast<unsigned long long>(g_detections.load()));
        text = buf;
    }
    return FillText(out, text);
}

}  // extern "C"
