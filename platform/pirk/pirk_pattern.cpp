// Pattern files, pattern sets shared between contexts, suspicious-object lists and pattern queries.
#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "pirk_internal.h"

namespace pirk {
namespace {

// Newest file of a family in dir: the prefix followed by exactly three digits, links followed.
int FindNewest(const std::string &dir, const std::string &prefix, std::string *suffix) {
    // An empty prefix is refused because it would let every name of exactly three digits count as
    // part of the family.
    if (prefix.empty()) return KxRC_BAD_PARAM;
    DIR *d = opendir(dir.c_str());
    // A missing or unreadable directory gives the same answer as a directory that holds no file of
    // the family.
    if (!d) return KxRC_NOT_FOUND;
    int best = -1;
    while (struct dirent *e = readdir(d)) {
        const char *n = e->d_name;
        if (std::strncmp(n, prefix.c_str(), prefix.size()) != 0) continue;
        const char *r = n + prefix.size();
        // The text after the prefix must be exactly three digits. With prefix "vsapi", "vsapi123"
        // matches, but "vsapi12", "vsapi1234" and "vsapi123.bak" do not.
        if (std::strlen(r) != 3 || !isdigit((unsigned char)r[0]) || !isdigit((unsigned char)r[1]) ||
            !isdigit((unsigned char)r[2]))
            continue;
        struct stat st;
        // stat follows links, so a link to a regular file counts. A directory or a dangling link
        // is skipped.
        if (stat((dir + "/" + n).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // Three digits give 0 to 999, so "007" yields 7. best starts at -1, so even "000" is
        // found.
        int v = std::atoi(r);
        if (v > best) best = v;
    }
    closedir(d);
    if (best < 0) return KxRC_NOT_FOUND;
    char buf[16];
    // The number is padded back to three digits so the suffix rebuilds the file name: 7 becomes
    // "007".
    std::snprintf(buf, sizeof buf, "%03d", best);
    *suffix = buf;
    return 0;
}

bool ParseHex(const std::string &hex, std::string *out) {
    // A marker needs an even count of 1 to 512 hex digits, which is 1 to 256 bytes. So every
    // signature's marker is at least one byte long.
    if (hex.empty() || hex.size() % 2 || hex.size() > 512) return false;
    out->clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        if (!isxdigit((unsigned char)hex[i]) || !isxdigit((unsigned char)hex[i + 1])) return false;
        // Each pair of digits becomes one byte; "4f" gives 0x4f.
        out->push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return true;
}

bool ParseNumber(const std::string &t, long lo, long hi, long *v) {
    char *end = nullptr;
    // errno is reset so that only an overflow from this strtol is seen.
    errno = 0;
    long n = std::strtol(t.c_str(), &end, 10);
    // The text fails when it is empty, has trailing text such as "12a", overflows, or falls
    // outside [lo, hi].
    if (errno || !end || *end || t.empty() || n < lo || n > hi) return false;
    *v = n;
    return true;
}

// Reads one pattern file: "version <v>" and "sig ..." lines, '#' comments. Any other line fails.
int ParseFile(const std::string &path, uint32_t default_version, std::vector<Signature> *sigs, uint32_t *version) {
    std::ifstream in(path);
    if (!in) return KxRC_NOT_FOUND;
    *version = default_version;
    std::string line;
    while (std::getline(in, line)) {
        // A trailing CR is dropped so files with CRLF line ends parse the same way.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t s = line.find_first_not_of(" \t");
        // Blank lines, and lines whose first non-blank character is '#', are skipped.
        if (s == std::string::npos || line[s] == '#') continue;
        std::istringstream ls(line.substr(s));
        std::string verb;
        ls >> verb;
        if (verb == "version") {
            std::string v, extra;
            long n = 0;
            // A version line must carry exactly one number in the 32-bit unsigned range; an extra
            // token fails the file.
            if (!(ls >> v) || !ParseNumber(v, 0, 0xffffffffL, &n) || (ls >> extra)) return KxRC_BAD_PATTERN;
            *version = static_cast<uint32_t>(n);
        } else if (verb == "sig") {
            std::string name, major, level, a1, a2, clean, hex;
            long lv = 0, n1 = 0, n2 = 0;
            // Seven fields are required, in order: name, major, level, action 1, action 2, "clean"
            // or "noclean", and the marker in hex.
            if (!(ls >> name >> major >> level >> a1 >> a2 >> clean >> hex)) return KxRC_BAD_PATTERN;
            Signature sig;
            // The level must be in -100..100 and each action in 0..65535.
            if (!ParseNumber(level, -100, 100, &lv) || !ParseNumber(a1, 0, 65535, &n1) ||
                !ParseNumber(a2, 0, 65535, &n2) || (clean != "clean" && clean != "noclean") ||
                !ParseHex(hex, &sig.marker))
                return KxRC_BAD_PATTERN;
            // Whatever follows the hex field, with its leading blanks dropped, is the long name.
            // It may hold spaces, and it stays empty when absent.
            std::string rest;
            std::getline(ls, rest);
            size_t b = rest.find_first_not_of(" \t");
            if (b != std::string::npos) sig.long_name = rest.substr(b);
            sig.name = name;
            sig.major = major;
            sig.level = static_cast<int32_t>(lv);
            sig.act1 = static_cast<uint16_t>(n1);
            sig.act2 = static_cast<uint16_t>(n2);
            sig.cleanable = clean == "clean";
            sigs->push_back(std::move(sig));
        } else {
            // An unknown verb fails the whole file. Both callers drop the signatures gathered so
            // far when this happens.
            return KxRC_BAD_PATTERN;
        }
    }
    return 0;
}


}  // namespace
}  // namespace pirk

using namespace pirk;

extern "C" {

int KxGetLastPattern(const char *path, const char *prefix, char *name, int32_t validate) {
    int rc;
    if (Enter("KxGetLastPattern", &rc, "\"%s\", \"%s\", %p, %d", path ? path : "", prefix ? prefix : "",
              (void *)name, validate))
        return rc;
    // Arguments are checked only after the prologue, so a call with null arguments is still
    // journaled.
    if (!path || !prefix || !name) return KxRC_BAD_PARAM;
    std::string suffix;
    rc = FindNewest(path, prefix, &suffix);
    if (rc < 0) return rc;
    std::string file = std::string(prefix) + suffix;
    // The name buffer must hold the file name and its terminator.
    if (file.size() >= KxPATTERN_NAME_MAX) return KxRC_BAD_PARAM;
    // Validation parses the newest file only to reject a malformed one; nothing is loaded.
    if (validate) {
        std::vector<Signature> sigs;
        uint32_t v = 0;
        rc = ParseFile(std::string(path) + "/" + file, 0, &sigs, &v);
        if (rc < 0) return rc;
    }
    // The copy includes the terminating NUL.
    std::memcpy(name, file.c_str(), file.size() + 1);
    return 0;
}

int KxFindNewestPattern(KxC ctx, const char *path, const char *prefix, char *suffix) {
    int rc;
    if (EnterOn(ctx, "KxFindNewestPattern", &rc, "%p, \"%s\", \"%s\", %p", (void *)ctx, path ? path : "",
                prefix ? prefix : "", (void *)suffix))
        return rc;
    if (!path || !prefix || !suffix) return KxRC_BAD_PARAM;
    // The directory comes from the argument, not the context's pattern path; the context only has
    // to be live.
    if (!Live(ctx)) return KxRC_BAD_CONTEXT;
    std::string s;
    rc = FindNewest(path, prefix, &s);
    if (rc < 0) return rc;
    // The suffix is always three digits, so four bytes are copied with the terminator.
    std::memcpy(suffix, s.c_str(), s.size() + 1);
    return 0;
}

int KxReadVirusPattern(KxC ctx, KxC source, const char *prefix, KxPatternState *state) {
    int rc;
    if (EnterOn(ctx, "KxReadVirusPattern", &rc, "%p, %p, \"%s\", %p", (void *)ctx, (void *)source,
                prefix ? prefix : "", (void *)state))
        return rc;
    if (!Live(ctx)) return KxRC_BAD_CONTEXT;
    PatternRef set;
    if (source) {
        // Share the source's set: nothing is read again, and the set outlives the source.
        if (!Snapshot(source, nullptr, &set)) return KxRC_BAD_CONTEXT;
        // A source that has read no patterns has no set to share.
        if (!set) return KxRC_NOT_FOUND;
    } else {
        if (!prefix || !*prefix) return KxRC_BAD_PARAM;
        PatternRef old;
        SettingsRef s;
        // Settings and patterns are snapshotted so that the file is found and parsed without
        // holding the context's lock.
        if (!Snapshot(ctx, &s, &old)) return KxRC_BAD_CONTEXT;
        std::string suffix;
        rc = FindNewest(s->pattern_path, prefix, &suffix);
        if (rc < 0) return rc;
        std::vector<Signature> sigs;
        uint32_t version = 0;
        // A file with no version line gets its suffix times 100, so "vsapi123" reads as version
        // 12300.
        rc = ParseFile(s->pattern_path + "/" + prefix + suffix, static_cast<uint32_t>(std::atoi(suffix.c_str())) * 100,
                       &sigs, &version);
        if (rc < 0) return rc;
        auto fresh = std::make_shared<PatternSet>();
        // The new set starts as a copy of the current one, so other families and the lists stay.
        // Scans holding the old set keep using it unchanged.
        if (old) *fresh = *old;
        // The built-in test signature is put first, once, on the first read into this set's
        // lineage.
        if (!fresh->builtin) {
            fresh->sigs.insert(fresh->sigs.begin(), EicarSignature());
            fresh->builtin = true;
        }
        // The family's earlier record is dropped, so it is listed once with its new file and
        // version.
        for (auto it = fresh->families.begin(); it != fresh->families.end();) {
            if (it->prefix == prefix) it = fresh->families.erase(it); else ++it;
        }
        fresh->families.push_back(Family{prefix, std::string(prefix) + suffix, version});
        for (auto &sg : sigs) fresh->sigs.push_back(std::move(sg));
        // max_marker is taken over all signatures; a piecewise search keeps one byte less than
        // this between pieces.
        for (const auto &sg : fresh->sigs)
            if (sg.marker.size() > fresh->max_marker) fresh->max_marker = sg.marker.size();
        set = fresh;
    }
    rc = WithContext(ctx, [&](KxContext &c) {
        c.patterns = set;
        return 0;
    });
    if (rc < 0) return rc;
    // The count reported includes the built-in test signature.
    if (state) *state = set->sigs.size();
    return 0;
}

int KxGetPatternProperty(KxC ctx, uint32_t query, const char *prefix, void *out) {
    int rc;
    if (EnterOn(ctx, "KxGetPatternProperty", &rc, "%p, 0x%x, \"%s\", %p", (void *)ctx, query, prefix ? prefix : "",
                out))
        return rc;
    PatternRef set;
    SettingsRef s;
    // The context is checked before out, so a dead context reports KxRC_BAD_CONTEXT even when out
    // is null.
    if (!Snapshot(ctx, &s, &set)) return KxRC_BAD_CONTEXT;
    if (!out) return KxRC_BAD_PARAM;
    if (query == KxPP_QUERY_VERSION) {
        if (!prefix) return KxRC_BAD_PARAM;
        uint32_t *v = static_cast<uint32_t *>(out);
        // A family already read answers with the version recorded when it was read.
        if (set)
            for (const auto &f : set->families)
                if (f.prefix == prefix) {
                    *v = f.version;
                    return 0;
                }
        // Never read here: answer from the newest file of the family, 0 when there is none.
        *v = 0;
        std::string suffix;
        // Any failure here leaves the answer at 0 rather than returning an error.
        if (FindNewest(s->pattern_path, prefix, &suffix) == 0) {
            std::vector<Signature> sigs;
            uint32_t version = 0;
            if (ParseFile(s->pattern_path + "/" + prefix + suffix, static_cast<uint32_t>(std::atoi(suffix.c_str())) * 100,
                          &sigs, &version) == 0)
                *v = version;
        }
        return 0;
    }
    if (query == KxPP_QUERY_MAJOR) {
        KxMajorQuery *q = static_cast<KxMajorQuery *>(out);
        // The first signature of each distinct major type is kept, in the order of sigs.
        std::vector<const Signature *> majors;
        if (set)
            for (const auto &sg : set->sigs) {
                bool dup = false;
                for (auto *m : majors) dup = dup || m->major == sg.major;
                if (!dup) majors.push_back(&sg);
            }
        // A count of zero or less asks only how many major types there are; that number is both
        // stored and returned.
        if (q->mq_Count <= 0) {
            q->mq_Count = static_cast<int32_t>(majors.size());
            return q->mq_Count;
        }
        if (!q->mq_Records) return KxRC_BAD_PARAM;
        // Fewer records than asked are filled when there are fewer majors. Asking for 3 with 5
        // majors fills 3; asking for 8 with 5 fills 5.
        int32_t n = q->mq_Count < static_cast<int32_t>(majors.size()) ? q->mq_Count : static_cast<int32_t>(majors.size());
        for (int32_t i = 0; i < n; i++) {
            KxVirusProperty &r = q->mq_Records[i];
            std::memset(&r, 0, sizeof r);
            r.vp_Action1 = majors[i]->act1;
            r.vp_Action2 = majors[i]->act2;
            // After the memset, copying at most size-1 bytes leaves the name terminated.
            std::strncpy(r.vp_MajorType, majors[i]->major.c_str(), sizeof r.vp_MajorType - 1);
        }
        q->mq_Count = n;
        return n;
    }
    return KxRC_BAD_PARAM;
}

int KxGetVirusPropertyByName(KxC ctx, const char *name, uint32_t query, int32_t reserved, KxVirusProperty *out) {
    int rc;
    if (EnterOn(ctx, "KxGetVirusPropertyByName", &rc, "%p, \"%s\", 0x%x, %d, %p", (void *)ctx, name ? name : "",
                query, reserved, (void *)out))
        return rc;
    PatternRef set;
    if (!Snapshot(ctx, nullptr, &set)) return KxRC_BAD_CONTEXT;
    // Only the major-type query is answered.
    if (!name || !out || query != KxVPN_QUERY_MAJOR) return KxRC_BAD_PARAM;
    if (set)
        for (const auto &sg : set->sigs)
            if (sg.name == name) {
                std::memset(out, 0, sizeof *out);
                out->vp_Action1 = sg.act1;
                out->vp_Action2 = sg.act2;
                std::strncpy(out->vp_MajorType, sg.major.c_str(), sizeof out->vp_MajorType - 1);
                return 0;
            }
    // A name found in no signature may still be one that a scanned object's script declared.
    return LookupScripted(name, out) ? 0 : KxRC_NOT_FOUND;
}

int KxLoadTollenList(KxC ctx, uint32_t size, const void *block) {
    int rc;
    if (EnterOn(ctx, "KxLoadTollenList", &rc, "%p, %u, %p", (void *)ctx, size, block)) return rc;
    if (!Live(ctx)) return KxRC_BAD_CONTEXT;
    // The block must hold at least a header before the header is read.
    if (!block || size < sizeof(KxTollenHeader)) return KxRC_BAD_PARAM;
    KxTollenHeader h;
    // The header is copied out because the caller's block need not be aligned.
    std::memcpy(&h, block, sizeof h);
    // Only version 1 and source types 1 and 2 are taken. The count bound keeps header plus entries
    // within 32 bits, and size must equal exactly sizeof h + count * sizeof(KxTollenEntry). A
    // count of 0 with a bare header is valid.
    if (h.th_HeaderSize != sizeof h || h.th_Version != 1 || (h.th_SourceType != 1 && h.th_SourceType != 2) ||
        h.th_Count > (0xffffffffu - sizeof h) / sizeof(KxTollenEntry) ||
        size != sizeof h + static_cast<uint64_t>(h.th_Count) * sizeof(KxTollenEntry))
        return KxRC_BAD_PARAM;
    std::vector<TollenItem> items;
    const unsigned char *p = static_cast<const unsigned char *>(block) + sizeof h;
    for (uint32_t i = 0; i < h.th_Count; i++, p += sizeof(KxTollenEntry)) {
        KxTollenEntry e;
        std::memcpy(&e, p, sizeof e);
        TollenItem t;
        t.crc = e.te_FilterCRC;
        std::memcpy(t.sha1, e.te_SHA1, sizeof t.sha1);
        t.action = e.te_Action;
        // The name may fill its field with no terminator; strnlen stops at the field's end.
        t.name.assign(e.te_VirusName, strnlen(e.te_VirusName, sizeof e.te_VirusName));
        items.push_back(std::move(t));
    }
    // The copy is made under the context's lock so that it starts from the current set. Only this
    // source type's list is replaced, and a count of 0 empties it.
    return WithContext(ctx, [&](KxContext &c) {
        auto fresh = std::make_shared<PatternSet>();
        if (c.patterns) *fresh = *c.patterns;
        fresh->lists[h.th_SourceType] = std::move(items);
        c.patterns = fresh;
        return 0;
    });
}

}  // extern "C"
