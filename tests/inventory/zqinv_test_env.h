// Shared by the inventory engine tests: a log callback that keeps every message, scriptable hash and
// file-type helpers (with a latch that holds one path's helper until the test releases it), and a fixture
// that initialises the engine inside a temporary working folder with its own "zqinveng.ini".
#ifndef ZQINV_TEST_ENV_H
#define ZQINV_TEST_ENV_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "test_support.h"
#include "zqinv.h"

namespace zqtest {

struct LogEntry {
    uint32_t level;
    uint32_t line;
    std::string function;
    std::string file;
    std::string message;
    uint32_t length;
};

class LogSink {
public:
    static LogSink &Get()
    {
        static LogSink sink;
        return sink;
    }
    static void Callback(uint32_t level, uint32_t line, const char *function, const char *file, const char *message,
                         uint32_t length)
    {
        LogSink &s = Get();
        std::lock_guard<std::mutex> g(s.mu);
        s.entries.push_back({level, line, function, file, message, length});
    }
    std::vector<LogEntry> Entries()
    {
        std::lock_guard<std::mutex> g(mu);
        return entries;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> g(mu);
        entries.clear();
    }
    // Index of the first message containing needle, or -1.
    int Find(const std::string &needle)
    {
        std::lock_guard<std::mutex> g(mu);
        for (size_t i = 0; i < entries.size(); ++i)
            if (entries[i].message.find(needle) != std::string::npos)
                return (int)i;
        return -1;
    }
    bool Contains(const std::string &needle) { return Find(needle) >= 0; }
    int Count(const std::string &needle)
    {
        std::lock_guard<std::mutex> g(mu);
        int n = 0;
        for (const auto &e : entries)
            if (e.message.find(needle) != std::string::npos)
                ++n;
        return n;
    }

private:
    std::mutex mu;
    std::vector<LogEntry> entries;
};

// What the scripted helpers do and what they saw.
struct HelperScript {
    std::mutex mu;
    std::condition_variable cv;
    int hashRc = 0;
    int typeRc = 0;
    int hashCalls = 0;
    int typeCalls = 0;
    std::vector<std::string> hashPaths;
    std::vector<uint32_t> hashFlagsSeen;  // resultFlags on entry to the hash helper
    // Values the hash helper writes (size and time only when asked for them).
    uint64_t helperSize = 999;
    uint64_t helperMtime = 555;
    bool giveSigners = false;
    std::vector<std::string> signers;
    bool giveFeedback = false;
    // Latch: the hash helper for blockPath waits until released.
    std::string blockPath;
    bool released = true;
    int blockedNow = 0;

    void Reset()
    {
        std::lock_guard<std::mutex> g(mu);
        hashRc = typeRc = 0;
        hashCalls = typeCalls = 0;
        hashPaths.clear();
        hashFlagsSeen.clear();
        helperSize = 999;
        helperMtime = 555;
        giveSigners = false;
        signers.clear();
        giveFeedback = false;
        blockPath.clear();
        released = true;
        blockedNow = 0;
    }
    void Block(const std::string &path)
    {
        std::lock_guard<std::mutex> g(mu);
        blockPath = path;
        released = false;
    }
    void Release()
    {
        std::lock_guard<std::mutex> g(mu);
        released = true;
        cv.notify_all();
    }
    int HashCalls()
    {
        std::lock_guard<std::mutex> g(mu);
        return hashCalls;
    }
    int TypeCalls()
    {
        std::lock_guard<std::mutex> g(mu);
        return typeCalls;
    }
    int BlockedNow()
    {
        std::lock_guard<std::mutex> g(mu);
        return blockedNow;
    }
};

HelperScript &Script();

// A digest byte pattern that depends on the path and the datum.
inline uint8_t DigestByte(const char *path, uint32_t bit)
{
    uint8_t b = (uint8_t)bit;
    for (const char *p = path ? path : ""; *p; ++p)
        b = (uint8_t)(b * 31 + (uint8_t)*p);
    return b;
}

int HashHelper(metadata_input_s *in, metadata_output_s *out, void *ctx);
int FileTypeHelper(metadata_input_s *in, metadata_output_s *out, void *ctx);

inline metadata_input_s MakeQuery(const char *path, uint32_t queryFlags, uint32_t inv = ZQINV_INV_KEEP_IN_CACHE,
                                  uint32_t mask = 0x07, uint64_t size = 100, uint64_t mtime = 1000)
{
    metadata_input_s in;
    memset(&in, 0, sizeof(in));
    in.version = 1;
    in.structSize = 72;
    in.ownerId = "0000-0000-0000";
    in.filepath = path;
    in.fileSize = size;
    in.modificationTime = mtime;
    in.fileOperation = mask;
    in.invOperation = inv;
    in.queryFlags = queryFlags;
    return in;
}

// An answer record that frees its signer list.
struct Answer : metadata_output_s {
    Answer()
    {
        memset(static_cast<metadata_output_s *>(this), 0, sizeof(metadata_output_s));
        version = 1;
        structSize = 160;
    }
    ~Answer() { delete[] signers; }
    Answer(const Answer &) = delete;
    Answer &operator=(const Answer &) = delete;
};

inline zqinv_metrics_s Metrics()
{
    zqinv_metrics_s m;
    memset(&m, 0xee, sizeof(m));
    uint32_t copied = 0;
    EXPECT_EQ(zqinv_get_metrics(&m, sizeof(m), &copied), 0);
    EXPECT_EQ(copied, sizeof(m));
    return m;
}

// Reads a u64 counter of the metrics record by byte offset, as the metadata module's block is read.
inline uint64_t MetricAt(size_t offset)
{
    zqinv_metrics_s m = Metrics();
    uint64_t v;
    memcpy(&v, reinterpret_cast<const char *>(&m) + offset, sizeof(v));
    return v;
}

extern const char *const kDefaultIni;

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Deinitialises, writes the settings file and initialises again; returns zqinv_init's code.
    int Reinit(const std::string &ini);
    int Query(metadata_input_s &in, Answer &out) { return zqinv_query(&in, &out, &context); }

    metadata_query_fptrs_s fptrs{HashHelper, FileTypeHelper};
    int context = 42;
    std::unique_ptr<qtest::TempDir> dir;
    std::string oldCwd;
};

}  // namespace zqtest

#endif
