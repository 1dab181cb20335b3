// Costs of the metadata module, each against a baseline measured in the same run:
// - hashing a 64 MiB file (MD5, SHA-1, SHA-256) through the module's own I/O plug-in, one uncached query
//   through the bus, against plain 4096-byte read() calls into the same three digest contexts (target: at
//   most 1.15 times the baseline);
// - a cached query (0x0e) through the bus, the module and the client, against a direct zqinv_query of the
//   same input in the same process (target: at most 2 times).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <openssl/evp.h>

#include "bench_modules.h"
#include "bench_support.h"
#include "metainvUtil.h"
#include "qelo_common.h"
#include "qelo_log.h"
#include "qelo_module_mgr.h"
#include "qelo_module_mgr_test.h"

namespace {

std::string g_dir;
std::string g_big;    // 64 MiB
std::string g_small;  // the cached file

// Repeats one 1 MiB pattern block and cuts the last write to what remains, so 4096 bytes writes
// only the block's first 4096 bytes and 64 MiB writes 64 whole blocks; aborts if the file cannot
// be opened.
void WriteFile(const std::string &path, size_t size)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        abort();
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = (char)(i * 131 + 17);
    for (size_t done = 0; done < size; done += block.size())
        fwrite(block.data(), 1, std::min(block.size(), size - done), f);
    fclose(f);
}

// Loads the real module and enters it into the module manager's table, as its init would be run.
void SetUp()
{
    // The flag makes SetUp run once per process, since every benchmark calls it; later calls reuse
    // the same files and module table.
    static bool done = false;
    if (done)
        return;
    done = true;
    char tmpl[] = "/tmp/bench_metainv.XXXXXX";
    if (!mkdtemp(tmpl))
        abort();
    g_dir = tmpl;
    g_big = g_dir + "/big";
    g_small = g_dir + "/small";
    // Both files exist before the module is loaded and stay unchanged for the run, so their sizes
    // and mtimes stay the same across queries.
    WriteFile(g_big, 64u << 20);
    WriteFile(g_small, 4096);
    void *ctx = nullptr;
    qelo_module_operations *ops = qbench::LoadModule(METAINV_LIB, "", &ctx);
    QELOTestModule m;
    m.module_id = QELO_EVENT_METAINV;
    m.ops = ops;
    m.context = ctx;
    // The table holds only this one entry, so the bus can reach only the metadata module.
    ModuleMgrTestAccess::SetModuleTable({m});
}

// opt.path points into the caller's string and stays valid only while that string lives; callers
// pass the global paths, which outlive every query.
MetaUtilQueryOption_t Option(const std::string &path, uint32_t invOperation)
{
    struct stat st;
    stat(path.c_str(), &st);
    MetaUtilQueryOption_t opt;
    memset(&opt, 0, sizeof(opt));
    // All three digests are asked for, so the plug-in does the same hashing work as the
    // three-context baseline.
    opt.queryFlags = ZQINV_QUERY_MD5 | ZQINV_QUERY_SHA1 | ZQINV_QUERY_SHA256;
    opt.invOperation = invOperation;
    opt.ownerId = "0000-0000-0000";
    opt.path = path.c_str();
    opt.size = (uint64_t)st.st_size;
    opt.mtime = (uint64_t)st.st_mtime;
    return opt;
}

void BM_Baseline_ReadAndDigest64MiB(benchmark::State &state)
{
    SetUp();
    for (auto _ : state) {
        // Contexts are created and freed inside the timed loop, so their setup cost is counted in
        // the baseline too.
        EVP_MD_CTX *c[3] = {EVP_MD_CTX_new(), EVP_MD_CTX_new(), EVP_MD_CTX_new()};
        EVP_DigestInit_ex(c[0], EVP_md5(), NULL);
        EVP_DigestInit_ex(c[1], EVP_sha1(), NULL);
        EVP_DigestInit_ex(c[2], EVP_sha256(), NULL);
        int fd = open(g_big.c_str(), O_RDONLY);
        unsigned char buf[4096];
        ssize_t n;
        // The loop ends on end of file (0) or on an error (-1); each chunk goes into all three
        // contexts.
        while ((n = read(fd, buf, sizeof(buf))) > 0)
            for (EVP_MD_CTX *x : c)
                EVP_DigestUpdate(x, buf, (size_t)n);
        close(fd);
        unsigned char md[EVP_MAX_MD_SIZE];
        for (EVP_MD_CTX *x : c) {
            EVP_DigestFinal_ex(x, md, NULL);
            EVP_MD_CTX_free(x);
        }
        // md ends up holding only the last digest written, because each Final overwrites it.
        benchmark::DoNotOptimize(md);
    }
}
BENCHMARK(BM_Baseline_ReadAndDigest64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HashHelperThroughPlugIn64MiB(benchmark::State &state)
{
    SetUp();
    MetaUtilQueryOption_t opt = Option(g_big, 0);  // nothing kept: every query hashes
    for (auto _ : state) {
        MetaInvUtil util;
        util.SetQueryOption(opt);
        util.SetPrivateUserData({NULL, NULL});
        // A zero return alone does not count as success: all three bits of 0x0e must also be set
        // in resultFlags.
        if (util.QueryMeta() != 0 || (util.Answer().resultFlags & 0x0e) != 0x0e)
            state.SkipWithError("query failed");
    }
}
BENCHMARK(BM_HashHelperThroughPlugIn64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Baseline_DirectCachedQuery(benchmark::State &state)
{
    SetUp();
    // One untimed query with invOperation 3 fills the cache, so every timed query below finds the
    // entry already there.
    MetaInvUtil warm;
    warm.SetQueryOption(Option(g_small, 3));
    warm.SetPrivateUserData({NULL, NULL});
    warm.QueryMeta();
    MetaUtilQueryOption_t opt = Option(g_small, 3);
    for (auto _ : state) {
        metadata_input_s in;
        metadata_output_s out;
        memset(&in, 0, sizeof(in));
        memset(&out, 0, sizeof(out));
        in.version = 1;
        in.structSize = 72;
        out.version = 1;
        out.structSize = 160;
        in.ownerId = opt.ownerId;
        in.filepath = opt.path;
        in.fileSize = opt.size;
        in.modificationTime = opt.mtime;
        // The lookup is keyed by path, size and mtime, the same values the module query passes
        // through Option.
        in.fileOperation = ZQINV_KEY_PATH | ZQINV_KEY_SIZE | ZQINV_KEY_MTIME;
        in.invOperation = opt.invOperation;
        in.queryFlags = opt.queryFlags;
        MetaUtilUserData_t ud = {NULL, NULL};
        if (zqinv_query(&in, &out, &ud) != 0)
            state.SkipWithError("query failed");
        // The caller frees signers on every iteration; delete[] does nothing when the pointer is
        // null.
        delete[] out.signers;
    }
}
BENCHMARK(BM_Baseline_DirectCachedQuery)->UseRealTime();

void BM_CachedQueryThroughBusAndModule(benchmark::State &state)
{
    SetUp();
    MetaUtilQueryOption_t opt = Option(g_small, 3);
    for (auto _ : state) {
        // A fresh MetaInvUtil on every iteration puts its setup cost inside the timed path, just
        // as the baseline rebuilds its input each time.
        MetaInvUtil util;
        util.SetQueryOption(opt);
        util.SetPrivateUserData({NULL, NULL});
        if (util.QueryMeta() != 0)
            state.SkipWithError("query failed");
    }
}
BENCHMARK(BM_CachedQueryThroughBusAndModule)->UseRealTime();

}  // namespace

int main(int argc, char **argv)
{
    // A mask of 0 turns logging off, so log output does not count in any timing.
    qelo_log_mask = 0;
    qbench::RatioReporter reporter;
    qbench::RunBenchmarks(&argc, argv, reporter);
    // Each ratio divides the module path's real time by its baseline's and is checked against the
    // targets above, 1.15 and 2.
    reporter.PrintRatio("hash 64 MiB: plug-in query / plain reads", "BM_HashHelperThroughPlugIn64MiB/real_time",
                        "BM_Baseline_ReadAndDigest64MiB/real_time", 1.15);
    reporter.PrintRatio("cached query: bus and module / direct zqinv_query", "BM_CachedQueryThroughBusAndModule/real_time",
                        "BM_Baseline_DirectCachedQuery/real_time", 2);
    // g_dir stays empty when no benchmark ran SetUp, for example when a filter selects none, so
    // there is nothing to remove.
    if (!g_dir.empty()) {
        unlink(g_big.c_str());
        unlink(g_small.c_str());
        rmdir(g_dir.c_str());
    }
    return 0;
}
