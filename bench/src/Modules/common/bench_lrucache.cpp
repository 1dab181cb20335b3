// The LRU cache template on 10000 string keys, each beside a baseline measured in the same run:
//  - GetCacheValue hit and AddCacheNode of a present key against a std::map<std::string, std::string>
//    find plus a copy of the value under a std::mutex (target: at most 2 times the baseline);
//  - AddCacheNode of new keys into a full cache, which evicts one entry each time, against a map insert
//    plus an erase under the mutex (target: at most 3 times the baseline).
// The ratios are printed after the runs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bench_support.h"
#include "qelo_lrucache.h"

namespace {

const size_t kKeys = 10000;

// Twice as many keys as the cache holds: the eviction runs walk a window of kKeys through them.
const std::vector<std::string> &Keys()
{
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> v;
        for (size_t i = 0; i < 2 * kKeys; ++i)
            v.push_back("/export/home/user" + std::to_string(i % 97) + "/documents/file-" + std::to_string(i) + ".dat");
        return v;
    }();
    return keys;
}

typedef QELOLruCache<std::string, std::string> Cache;

void FillCache(Cache &cache)
{
    for (size_t i = 0; i < kKeys; ++i)
        cache.AddCacheNode(Keys()[i], Keys()[i]);
}

std::map<std::string, std::string> FilledMap()
{
    std::map<std::string, std::string> map;
    for (size_t i = 0; i < kKeys; ++i)
        map.emplace(Keys()[i], Keys()[i]);
    return map;
}

void BM_Baseline_MapFindCopy(benchmark::State &state)
{
    std::map<std::string, std::string> map = FilledMap();
    std::mutex mu;
    size_t i = 0;
    for (auto _ : state) {
        const std::string &key = Keys()[i++ % kKeys];
        std::string out;
        {
            std::lock_guard<std::mutex> g(mu);
            auto it = map.find(key);
            if (it != map.end())
                out = it->second;
        }
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_Baseline_MapFindCopy);

void BM_GetCacheValueHit(benchmark::State &state)
{
    Cache cache(kKeys, 0);
    FillCache(cache);
    size_t i = 0;
    for (auto _ : state) {
        std::string out;
        if (!cache.GetCacheValue(Keys()[i++ % kKeys], out)) {
            state.SkipWithError("not a hit");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_GetCacheValueHit);

void BM_AddCacheNodePresent(benchmark::State &state)
{
    Cache cache(kKeys, 0);
    FillCache(cache);
    size_t i = 0;
    for (auto _ : state) {
        const std::string &key = Keys()[i++ % kKeys];
        benchmark::DoNotOptimize(cache.AddCacheNode(key, key));
    }
    if (cache.Size() != kKeys)
        state.SkipWithError("size changed");
}
BENCHMARK(BM_AddCacheNodePresent);

void BM_Baseline_MapInsertErase(benchmark::State &state)
{
    std::map<std::string, std::string> map = FilledMap();
    std::mutex mu;
    size_t i = 0;
    for (auto _ : state) {
        const std::string &add = Keys()[(i + kKeys) % (2 * kKeys)];
        const std::string &drop = Keys()[i % (2 * kKeys)];
        {
            std::lock_guard<std::mutex> g(mu);
            map.emplace(add, add);
            map.erase(drop);
        }
        ++i;
    }
    benchmark::DoNotOptimize(map.size());
}
BENCHMARK(BM_Baseline_MapInsertErase);

void BM_AddCacheNodeEvicting(benchmark::State &state)
{
    Cache cache(kKeys, 0);
    FillCache(cache);
    size_t i = 0;
    for (auto _ : state) {
        const std::string &add = Keys()[(i + kKeys) % (2 * kKeys)];
        benchmark::DoNotOptimize(cache.AddCacheNode(add, add));
        ++i;
    }
    if (cache.Size() != kKeys)
        state.SkipWithError("size changed");
}
BENCHMARK(BM_AddCacheNodeEvicting);

}  // namespace

int main(int argc, char **argv)
{
    qbench::RatioReporter reporter;
    qbench::RunBenchmarks(&argc, argv, reporter);
    reporter.PrintRatio("BM_GetCacheValueHit / BM_Baseline_MapFindCopy", "BM_GetCacheValueHit",
                        "BM_Baseline_MapFindCopy", 2);
    reporter.PrintRatio("BM_AddCacheNodePresent / BM_Baseline_MapFindCopy", "BM_AddCacheNodePresent",
                        "BM_Baseline_MapFindCopy", 2);
    reporter.PrintRatio("BM_AddCacheNodeEvicting / BM_Baseline_MapInsertErase", "BM_AddCacheNodeEvicting",
                        "BM_Baseline_MapInsertErase", 3);
    return 0;
}
