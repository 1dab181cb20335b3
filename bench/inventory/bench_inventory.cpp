// Hit path of the inventory engine: zqinv_query for SHA-1, SHA-256 and MD5 over 4096 cached paths on one
// thread, against a baseline measured in the same run: a std::map<std::string, answer record> find plus a
// copy of the 168-byte record under a std::mutex. The target is at most 4 times the baseline per call;
// the ratio is printed after the runs.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bench_support.h"
#include "zqinv.h"

namespace {

// Equal to the CacheCapacity written into the settings in SetUpEngine, so the cache is sized to
// hold every path.
const int kPaths = 4096;

// Built once on first use and returned by reference, so the c_str() pointers that MakeQuery stores
// stay valid for the whole run. Paths spread over 64 folders: i = 65 gives
// "/opt/app/data/folder1/file-65.bin".
std::vector<std::string> &Paths()
{
    static std::vector<std::string> paths = [] {
        std::vector<std::string> v;
        for (int i = 0; i < kPaths; ++i)
            v.push_back("/opt/app/data/folder" + std::to_string(i % 64) + "/file-" + std::to_string(i) + ".bin");
        return v;
    }();
    return paths;
}

// Answers a miss: sets only those of the three hash flags the query asked for and fills each
// digest with a constant byte.
int FillHashes(metadata_input_s *in, metadata_output_s *out, void *)
{
    uint32_t want = in->queryFlags & (ZQINV_QUERY_SHA1 | ZQINV_QUERY_SHA256 | ZQINV_QUERY_MD5);
    memset(out->sha1, 1, sizeof(out->sha1));
    memset(out->sha256, 2, sizeof(out->sha256));
    memset(out->md5, 3, sizeof(out->md5));
    out->resultFlags |= want;
    return 0;
}

int FillType(metadata_input_s *, metadata_output_s *out, void *)
{
    out->resultFlags |= ZQINV_QUERY_FILE_TYPE;
    return 0;
}

void Quiet(uint32_t, uint32_t, const char *, const char *, const char *, uint32_t) {}

// filepath borrows the caller's string, which must outlive the returned record. Size and
// modification time are the same for every path, so repeated queries for one path carry identical
// key fields.
metadata_input_s MakeQuery(const std::string &path)
{
    metadata_input_s in;
    memset(&in, 0, sizeof(in));
    in.version = 1;
    in.structSize = 72;
    in.ownerId = "0000-0000-0000";
    in.filepath = path.c_str();
    in.fileSize = 4096;
    in.modificationTime = 1700000000;
    in.fileOperation = ZQINV_KEY_PATH | ZQINV_KEY_SIZE | ZQINV_KEY_MTIME;
    in.invOperation = ZQINV_INV_KEEP_IN_CACHE;
    in.queryFlags = ZQINV_QUERY_SHA1 | ZQINV_QUERY_SHA256 | ZQINV_QUERY_MD5;
    return in;
}

// Brings the engine up once, in a temporary folder with quiet settings, and fills the cache.
void SetUpEngine()
{
    // Each benchmark function may be called several times in one run; the engine is brought up
    // only on the first.
    static bool done = false;
    if (done)
        return;
    done = true;
    char tmpl[] = "/tmp/bench_inventory.XXXXXX";
    char *dir = mkdtemp(tmpl);
    if (!dir || chdir(dir) != 0)
        abort();
    // The settings file must be in the current folder while zqinv_init runs; afterwards it is
    // removed, and rmdir removes the folder only if nothing else is left in it.
    FILE *f = fopen("zqinveng.ini", "w");
    if (f) {
        fputs("LogEnable = 1\nLogLevel = 2\nProfilingEnable = 0\nCacheCapacity = 4096\n", f);
        fclose(f);
    }
    zqinv_register_log_cb(Quiet);
    metadata_query_fptrs_s fptrs{FillHashes, FillType};
    if (zqinv_init(&fptrs) != 0)
        abort();
    unlink("zqinveng.ini");
    rmdir(dir);
    // One query per path fills the cache, so every query in the timed loop should find its entry.
    for (const auto &p : Paths()) {
        metadata_input_s in = MakeQuery(p);
        metadata_output_s out;
        memset(&out, 0, sizeof(out));
        zqinv_query(&in, &out, nullptr);
    }
}

void BM_Baseline_MapFindCopyUnderMutex(benchmark::State &state)
{
    // The map is filled before the timed loop. Each iteration repeats MakeQuery and the memset, as
    // the measured path does, so the two loops differ only in the lookup.
    std::map<std::string, metadata_output_s> map;
    for (const auto &p : Paths()) {
        metadata_output_s rec;
        memset(&rec, 0, sizeof(rec));
        rec.resultFlags = 0x0e;
        map.emplace(p, rec);
    }
    std::mutex mu;
    size_t i = 0;
    for (auto _ : state) {
        const std::string &p = Paths()[i++ % kPaths];
        metadata_input_s in = MakeQuery(p);
        metadata_output_s out;
        memset(&out, 0, sizeof(out));
        {
            std::lock_guard<std::mutex> g(mu);
            auto it = map.find(std::string(in.filepath));
            if (it != map.end())
                memcpy(&out, &it->second, sizeof(out));
        }
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_Baseline_MapFindCopyUnderMutex);

void BM_ZqinvQueryHit(benchmark::State &state)
{
    SetUpEngine();
    size_t i = 0;
    for (auto _ : state) {
        metadata_input_s in = MakeQuery(Paths()[i++ % kPaths]);
        metadata_output_s out;
        memset(&out, 0, sizeof(out));
        int rc = zqinv_query(&in, &out, nullptr);
        // A miss ends the loop; the run is then marked as failed, and RatioReporter records no
        // time for it, so no ratio is printed.
        if (rc != 0 || out.cacheExistence != 1) {
            state.SkipWithError("not a hit");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_ZqinvQueryHit);


}  // namespace

int main(int argc, char **argv)
{
    qbench::RatioReporter reporter;
    qbench::RunBenchmarks(&argc, argv, reporter);
    reporter.PrintRatio("zqinv_query hit / baseline", "BM_ZqinvQueryHit", "BM_Baseline_MapFindCopyUnderMutex", 4);
    zqinv_deinit();
    return 0;
}
