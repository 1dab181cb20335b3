// Lookup and store paths of the scan-result cache, each against a baseline measured in the same run:
// SHA-256 (through the same digest interface) of the same key bytes plus a find in a std::map of 100000
// 32-byte keys. Targets: a hit in a cache of 100000 entries at most 3 times the baseline, and at most 3
// times the same hit in a cache of 1000 entries (a linear scan would be about 100 times); a store into a
// full cache (one eviction per store) at most 4 times the baseline. The ratios are printed after the runs.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <array>
#include <map>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "bench_support.h"
#include "qelo_log.h"
#include "scancache/cache.h"
#include "scancache/config.h"
#include "scancache/policy.h"

namespace {

const char kUuid[] = "bench-vm";
const int kBig = 100000;
const int kSmall = 1000;
const qelo_file_attr_basic kAttr = {1700000000, 1700000001, 65536, 0};

std::vector<std::string> MakeNames(const char *prefix, int count)
{
    std::vector<std::string> v;
    v.reserve(count);
    for (int i = 0; i < count; ++i)
        v.push_back(std::string(prefix) + std::to_string(i % 97) + "/file-" + std::to_string(i) + ".bin");
    return v;
}

const std::vector<std::string> &BigNames()
{
    static std::vector<std::string> v = MakeNames("/export/home/user", kBig);
    return v;
}

const std::vector<std::string> &SmallNames()
{
    static std::vector<std::string> v = MakeNames("/export/small/user", kSmall);
    return v;
}

// Twice the capacity, so that a name comes back only after its entry was evicted.
const std::vector<std::string> &StoreNames()
{
    static std::vector<std::string> v = MakeNames("/export/store/user", 2 * kBig);
    return v;
}

void *Blob()
{
    void *p = malloc(16);
    memset(p, 0x5a, 16);
    return p;
}

void Fill(scancache_type_t type, const std::vector<std::string> &names)
{
    for (const std::string &n : names)
        scancache_add(kUuid, type, n.c_str(), 100, &kAttr, NULL, 0, Blob(), 16);
}

// Configuration, policy and the filled caches: cache 0 with 100000 entries, cache 2 with 1000, cache 3
// full (100000) for the store path.
void SetUp()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    qelo_log_mask = 0;
    for (scancache_type_t t : {0, 2, 3})
        scancache_vm_cfg_set(kUuid, t, 1, 1, "bench-configuration");
    scancache_policy_set(1, 1, 86400, 0, "*.bin", "/tmp/*");
    Fill(0, BigNames());
    Fill(2, SmallNames());
    Fill(3, MakeNames("/export/fill/user", kBig));
}

// The baseline's key bytes: what the cache digests for a lookup.
std::string KeyBytes(const std::string &name)
{
    std::string b = name;
    b.append(4 + 24 + 32, '\x01');
    return b;
}

std::array<unsigned char, 32> Sha(const std::string &bytes)
{
    std::array<unsigned char, 32> out;
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), NULL);
    return out;
}

void BM_Baseline_Sha256MapFind(benchmark::State &state)
{
    std::map<std::array<unsigned char, 32>, int> map;
    for (int i = 0; i < kBig; ++i)
        map.emplace(Sha(KeyBytes(BigNames()[i])), i);
    size_t i = 0;
    for (auto _ : state) {
        auto it = map.find(Sha(KeyBytes(BigNames()[i++ % kBig])));
        benchmark::DoNotOptimize(it);
    }
}
BENCHMARK(BM_Baseline_Sha256MapFind);

void GetHit(benchmark::State &state, scancache_type_t type, const std::vector<std::string> &names)
{
    SetUp();
    size_t i = 0;
    for (auto _ : state) {
        void *blob = NULL;
        uint32_t size = 0;
        if (!scancache_get(kUuid, type, names[i++ % names.size()].c_str(), &kAttr, NULL, 0, &blob, &size)) {
            state.SkipWithError("not a hit");
            break;
        }
        free(blob);
    }
}

void BM_ScancacheGetHit_100000(benchmark::State &state)
{
    GetHit(state, 0, BigNames());
}
BENCHMARK(BM_ScancacheGetHit_100000);

void BM_ScancacheGetHit_1000(benchmark::State &state)
{
    GetHit(state, 2, SmallNames());
}
BENCHMARK(BM_ScancacheGetHit_1000);

void BM_ScancacheAddFull(benchmark::State &state)
{
    SetUp();
    const std::vector<std::string> &names = StoreNames();
    size_t i = 0;
    for (auto _ : state)
        scancache_add(kUuid, 3, names[i++ % names.size()].c_str(), 100, &kAttr, NULL, 0, Blob(), 16);
}
BENCHMARK(BM_ScancacheAddFull);


}  // namespace

int main(int argc, char **argv)
{
    qbench::RatioReporter reporter;
    qbench::RunBenchmarks(&argc, argv, reporter);
    reporter.PrintRatio("scancache_get hit (100000 entries) / baseline", "BM_ScancacheGetHit_100000",
                        "BM_Baseline_Sha256MapFind", 3);
    reporter.PrintRatio("scancache_get hit 100000 / 1000 entries", "BM_ScancacheGetHit_100000",
                        "BM_ScancacheGetHit_1000", 3);
    reporter.PrintRatio("scancache_add into a full cache / baseline", "BM_ScancacheAddFull", "BM_Baseline_Sha256MapFind",
                        4);
    scancache_flush_all();
    return 0;
}
