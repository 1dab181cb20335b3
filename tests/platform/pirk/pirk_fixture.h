// Helpers of the stand-in engine's tests: the test string, plug-ins over files, ZIP fixtures and a recorder
// of every callback the engine makes.
#ifndef PIRK_FIXTURE_H
#define PIRK_FIXTURE_H

#include <functional>
#include <string>
#include <vector>

#include "pirk.h"
#include "pirk_test.h"

namespace pt {

// The 68-byte anti-virus test string, assembled here so it never sits in the sources.
std::string Eicar();

std::string Sha1(const std::string &data);

// A plug-in over an open file. It notes every read that was not preceded by its own seek, and its reads
// return at most max_read bytes so the engine has to come back for more.
struct FilePlugin {
    KxIOPlugIn io{};
    int fd = -1;
    bool seeked = false;
    int unseeked_reads = 0;
    int reads = 0;
    uint32_t max_read = 1000;
    explicit FilePlugin(const std::string &path);
    ~FilePlugin();
    FilePlugin(const FilePlugin &) = delete;
    FilePlugin &operator=(const FilePlugin &) = delete;
    off_t Position() const;
};

// 72 bytes only: the nine words a short record has.
KxIOPlugIn *NewShortPlugin(FilePlugin &backing);

struct ZipItem {
    std::string name, data;
    bool stored = false;
};
std::string MakeZip(const std::vector<ZipItem> &items);
// A one-member archive (as MakeZip writes it) whose central directory lists that member `copies` times:
// every entry points at the same local entry.
std::string SharedEntries(const std::string &zip, uint32_t copies);

struct Event {
    std::string kind;  // pre, post, t1, t2, t3, ole
    std::string name, archive;
    int layer = 0;
    int status = 0;
    int action = 0;
    std::vector<std::string> names;
    std::vector<int16_t> types;
    bool has_vi = false;
    std::string vi_name;
    int vi_size = 0;
    int vi_level = 0;
    struct Det {
        int valid, source, list_action;
        std::string long_name, sha1;
    };
    std::vector<Det> dets;
    int handle_type = -100;  // post: the handle's data type after KxDataTypeFD
    int res_type = -1;
    void *user = nullptr;
};

// Installs itself as the context's four callbacks and records what arrives.
struct Recorder {
    std::vector<Event> events;
    // Called at every process-file call; may change the action and choose the return value.
    std::function<int(const Event &, int32_t *action)> on_process;
    std::function<void(KxC, KxResource *)> on_post;
    bool query_handle_type = true;
    Recorder();
    ~Recorder();
    void Install(KxC ctx);
    std::vector<Event> Of(const std::string &kind) const;
    // "pre:a.zip post:a.zip t1:b.exe ..." for order checks
    std::string Order() const;
};

// Writes a pattern family file.
void WriteFile(const std::string &path, const std::string &content);
std::string ReadAll(const std::string &path);

// A context with the pattern path set and the family read (prefix may be empty: no read).
KxC NewEngine(const std::string &dir, const std::string &prefix);

}  // namespace pt

#endif
