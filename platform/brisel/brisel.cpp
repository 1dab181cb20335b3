// The stand-in dedup cache: an in-memory map from (folder, file SHA-1) to the name of the kept copy and
// the time its freshness started. Nothing is written to disk, so nothing survives a restart.
#include "brisel.h"
#include "brisel_test.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <utility>

namespace {

struct Entry {
    std::string name;
    int64_t fresh_since;  // seconds
};

struct State {
    std::mutex mu;
    std::map<std::pair<std::string, std::string>, Entry> kept;
    std::set<std::string> names;  // every name handed out, so none is handed out twice
    bool forced_status = false;
    uint32_t next_status = 0;
    bool forced_name = false;
    std::string next_name;
    bool fake_clock = false;
    int64_t clock = 0;
    std::mt19937_64 rng{std::random_device{}()};
    // The control file as last read, so it is applied once per change.
    bool ctl_seen = false;
    struct stat ctl_st {};
};

State &S()
{
    static State *s = new State();  // lives for the process: queries may come from exiting threads
    return *s;
}

int64_t Now(State &s)
{
    return s.fake_clock ? s.clock : static_cast<int64_t>(time(nullptr));
}

std::string FreshName(State &s)
{
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (;;) {
        std::string n;
        for (int i = 0; i < 16; i++)
            n += kChars[s.rng() % (sizeof kChars - 1)];
        if (s.names.insert(n).second)
            return n;
    }
}

// Applies one control line; the caller holds the lock.
int ApplyLine(State &s, const char *line)
{
    char word[16] = {}, arg[256] = {};
    int n = sscanf(line, " %15s %255[^\n]", word, arg);
    if (n < 1)
        return -1;
    std::string w = word;
    if (w == "reset" && n == 1) {
        s.kept.clear();
        s.names.clear();
        s.forced_status = s.forced_name = s.fake_clock = false;
        return 0;
    }
    if (n != 2)
        return -1;
    char *end = nullptr;
    if (w == "status") {
        unsigned long v = strtoul(arg, &end, 16);
        if (end == arg || *end)
            return -1;
        s.forced_status = true;
        s.next_status = static_cast<uint32_t>(v);
        return 0;
    }
    if (w == "clock") {
        long long v = strtoll(arg, &end, 10);
        if (end == arg || *end)
            return -1;
        s.fake_clock = true;
        s.clock = v;
        return 0;
    }
    if (w == "name") {
        s.forced_name = true;
        s.next_name = arg;
        return 0;
    }
    return -1;
}

// Applies "brisel_test.ctl" of the working directory when it appeared or changed since the last query.
void ReadControlFile(State &s)
{
    struct stat st;
    if (stat("brisel_test.ctl", &st) != 0) {
        s.ctl_seen = false;
        return;
    }
    if (s.ctl_seen && st.st_ino == s.ctl_st.st_ino && st.st_size == s.ctl_st.st_size &&
        st.st_mtim.tv_sec == s.ctl_st.st_mtim.tv_sec && st.st_mtim.tv_nsec == s.ctl_st.st_mtim.tv_nsec)
        return;
    s.ctl_seen = true;
    s.ctl_st = st;
    FILE *f = fopen("brisel_test.ctl", "r");
    if (!f)
        return;
    char line[512];
    while (fgets(line, sizeof line, f))
        if (line[0] != '#' && line[strspn(line, " \t\r\n")] != '\0')
            ApplyLine(s, line);
    fclose(f);
}

uint32_t Answer(uint32_t status, const std::string &n, uint32_t *name_len, char *name)
{
    if (n.size() + 1 > *name_len)
        return BRISEL_STATUS_BAD_PARAM;
    memcpy(name, n.c_str(), n.size() + 1);
    *name_len = static_cast<uint32_t>(n.size());
    return status;
}

}  // namespace

extern "C" {

uint32_t query_copy_file(const char *folder, const uint8_t *file_sha1, const uint8_t *path_sha1,
                         int32_t detection_level, const char *virus_name, uint64_t ttl_seconds,
                         uint32_t *name_len, char *name)
{
    (void)detection_level;
    (void)virus_name;
    if (!folder || !file_sha1 || !path_sha1 || !name_len || !name || *name_len == 0)
        return BRISEL_STATUS_BAD_PARAM;
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    ReadControlFile(s);
    std::string handed;
    if (s.forced_name) {
        s.forced_name = false;
        handed = s.next_name;
    }
    if (s.forced_status) {
        s.forced_status = false;
        uint32_t st = s.next_status;
        if (st == BRISEL_STATUS_MISS || st == BRISEL_STATUS_TTL_EXPIRED)
            return Answer(st, handed.empty() ? FreshName(s) : handed, name_len, name);
        return st;
    }
    auto key = std::make_pair(std::string(folder),
                              std::string(reinterpret_cast<const char *>(file_sha1), BRISEL_DIGEST_SIZE));
    int64_t now = Now(s);
    auto it = s.kept.find(key);
    if (it == s.kept.end()) {
        std::string n = handed.empty() ? FreshName(s) : handed;
        uint32_t rc = Answer(BRISEL_STATUS_MISS, n, name_len, name);
        if (rc == BRISEL_STATUS_MISS)
            s.kept[key] = Entry{n, now};
        return rc;
    }
    // A clock that went back keeps the copy fresh.
    if (now < it->second.fresh_since || static_cast<uint64_t>(now - it->second.fresh_since) < ttl_seconds)
        return BRISEL_STATUS_HIT;
    uint32_t rc = Answer(BRISEL_STATUS_TTL_EXPIRED, it->second.name, name_len, name);
    if (rc == BRISEL_STATUS_TTL_EXPIRED)
        it->second.fresh_since = now;
    return rc;
}

int brisel_test_control(const char *line)
{
    if (!line)
        return -1;
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    return ApplyLine(s, line);
}

}  // extern "C"
