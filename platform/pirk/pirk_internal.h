// Internals of the stand-in scan engine shared by its sources.
#ifndef PIRK_INTERNAL_H
#define PIRK_INTERNAL_H

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pirk.h"

namespace pirk {

struct Signature {
    std::string name, major, long_name;
    int32_t level = 0;
    uint16_t act1 = 0, act2 = 0;
    bool cleanable = false;
    std::string marker;
};

struct Family {
    std::string prefix, file;
    uint32_t version = 0;
};

struct TollenItem {
    uint32_t crc = 0;
    uint8_t sha1[20] = {};
    uint32_t action = 0;
    std::string name;
};

// What a context detects with. Never changed once shared: reads and list loads make a new set.
struct PatternSet {
    std::vector<Signature> sigs;
    std::vector<Family> families;
    std::vector<TollenItem> lists[3];  // index = source type (1 CDF, 2 UDF)
    size_t max_marker = 0;
    bool builtin = false;  // the built-in test signature is in sigs
};
using PatternRef = std::shared_ptr<const PatternSet>;

struct Settings {
#define PIRK_FIELD(n) int32_t n = 0;
    KX_INT_SETTINGS(PIRK_FIELD)
#undef PIRK_FIELD
    std::map<uint32_t, long> config;
    std::string hospital_path, temp_path, pattern_path = ".";
    std::vector<std::string> process_exclude_ext, arch_process_ext, arch_process_exclude_ext;
    std::vector<std::string> rule_exclusions;
    void *sorel_handle = nullptr;
    KxPlatformInfo platform{};
    KxProcessFileFunc process_file = nullptr;
    KxPreExtractFunc pre_extract = nullptr;
    KxPostExtractFunc post_extract = nullptr;
    KxOleEmbedFunc ole_embed = nullptr;
    Settings();
};
// Settings are shared between a context, its clones and running scans, and never changed once shared: a
// setter replaces its context's settings with an edited copy. A clone per scanned file then costs a pointer.
using SettingsRef = std::shared_ptr<const Settings>;
const SettingsRef &DefaultSettings();

// A table spread over shards by the address of its key, each shard under its own lock: the scanning threads
// add, look up and remove their own contexts and resources per object, and behind one lock they queued.
template <class Lock, class Table>
class Sharded {
public:
    struct alignas(64) Shard {
        Lock mu;
        Table table;
    };
    Shard &Of(const void *key) {
        uintptr_t a = reinterpret_cast<uintptr_t>(key);
        return shards_[((a >> 4) ^ (a >> 10)) % kShards];
    }

private:
    static constexpr size_t kShards = 64;
    Shard shards_[kShards];
};

}  // namespace pirk

struct KxContext {
    uint32_t magic = 0x4b784378;
    std::mutex mu;
    pirk::SettingsRef settings = pirk::DefaultSettings();
    pirk::PatternRef patterns;
    bool child = false;  // made by KxInit with a parent; never changes
};

namespace pirk {

// Looks the handle up among live contexts; null when it is not one.
KxContext *Live(KxC ctx);
// The lock of the registry shard that holds ctx; held shared while a context is used so that a concurrent
// KxQuit cannot free it meanwhile. Only KxInit and KxQuit take it exclusively, so the calls of scans on their
// own contexts do not queue behind one another.
std::shared_mutex &LiveMutex(KxC ctx);
bool IsLiveLocked(KxC ctx);  // with LiveMutex(ctx) held
template <class F>
int WithContext(KxC ctx, F &&f) {
    std::shared_lock<std::shared_mutex> g(LiveMutex(ctx));
    if (!IsLiveLocked(ctx)) return KxRC_BAD_CONTEXT;
    std::lock_guard<std::mutex> cg(ctx->mu);
    return f(*ctx);
}
// A context's settings to change: an unshared copy of them, made current. With the context's lock held.
Settings &EditSettings(KxContext &ctx);
// Snapshot of a context's settings and patterns, taken without holding its lock afterwards.
bool Snapshot(KxC ctx, SettingsRef *s, PatternRef *p);

// Call prologue: control file, journal, delay and scripted failure. True when the call must return *rc.
bool Enter(const char *call, int *rc, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// The same; the control file is looked at only when look is set (the rules already applied hold either way).
bool EnterLooking(bool look, const char *call, int *rc, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
// The same for a call on ctx: a clone's calls (ctx made by KxInit with a parent) do not look at the file.
bool EnterOn(KxC ctx, const char *call, int *rc, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
void SetControlPath(const std::string &dir);

const std::string &Eicar();
Signature EicarSignature();

// Scripted outcome of one object, read from a "PIRK-TEST:" line in its first 4 KiB.
struct Script {
    bool present = false;
    bool has_status = false;
    int32_t status = 0;
    bool error_path = false;
    bool has_type = false;
    int16_t type = -1, subtype = -1;
    bool has_action = false;
    int32_t action_status = 0;
    std::vector<std::string> ole;
    std::string virus, major = "Test_Virus", long_name;
    int32_t level = 0;
    bool short_vi = false;
    bool has_clean = false;
    int32_t clean = 0;
    bool sorel = false;  // ask the cloud reputation hooks about the object's SHA-1
    size_t line_begin = 0, line_end = 0;  // where the line lies in the head
};
Script ParseScript(std::string_view head);
void RememberScripted(const Script &s);
bool LookupScripted(const std::string &name, KxVirusProperty *out);

// Data type of an object from its first bytes; false when unknown.
bool ClassifyHead(std::string_view head, int16_t *type, int16_t *subtype);
bool IsZipHead(std::string_view head);

// Counters for the generic data texts.
extern std::atomic<uint64_t> g_scans, g_detections;

int FillText(KxGenericData *out, const std::string &text);

}  // namespace pirk

#endif
