// The real-time scan cache's lookup against a plain map under a mutex, and the deferred scan's pacing
// against its rest interval.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "amscan_core.h"
#include "bench_support.h"
#include "deferred_scan.h"
#include "module_table.h"
#include "qelo_log.h"

namespace {

// Both the cache and the map hold this many paths, and it is also the modulus of the lookup
// stride.
const int kEntries = 10000;
// A slash and 99 'p' characters, so every key shares a 100-byte prefix and a comparison must get
// past it before keys differ; PathOf(42) is 103 bytes long.
const std::string kPrefix = "/" + std::string(99, 'p');

std::string PathOf(int i)
{
    return kPrefix + "/" + std::to_string(i);
}

// The static flag makes the fill happen once per process, so repeated runs of BM_CacheHit share
// one cache. A single scan event with action 1 serves every request, and each request is freed
// right after its update. The size 1000 + i and mtime_ns 5 must match what BM_CacheHit passes, or
// the lookups miss.
void FillCache()
{
    static bool filled = false;
    if (filled)
        return;
    filled = true;
    qelo_event *scan = qelo_event_alloc(0);
    scan->result = EventDispatchResultCreate(QELO_DISPATCH_RESULT_TYPE_SCAN);
    scan->result_destructor = EventDispatchResultFree;
    static_cast<EventDispatchResult *>(scan->result)->action = 1;
    for (int i = 0; i < kEntries; i++) {
        qelo_scan_request *r = qelo_event_new_scan_request();
        r->path = strdup(PathOf(i).c_str());
        r->profile_type = 1;
        r->size = 1000 + i;
        r->mtime_ns = 5;
        AmscanCore::UpdateScanCacheByEvent(scan, r);
        qelo_event_free_scan_request(r);
    }
    qelo_event_release(scan);
}

// The paths are built before the timed loop, so only the lookup is timed. The index steps by 7919
// mod 10000 (0, 7919, 5838, 3757, ...). Because 7919 and 10000 share no factor, it visits all
// 10000 entries before repeating while jumping across the key order.
void BM_CacheHit(benchmark::State &state)
{
    FillCache();
    std::vector<std::string> paths;
    for (int i = 0; i < kEntries; i++)
        paths.push_back(PathOf(i));
    // One bare event without a result is reused for every lookup.
    qelo_event *e = qelo_event_alloc(0);
    int i = 0;
    for (auto _ : state) {
        bool hit = AmscanCore::IsEventInScanCache(e, paths[i].c_str(), 1000 + i, 5);
        benchmark::DoNotOptimize(hit);
        i = (i + 7919) % kEntries;
    }
    qelo_event_release(e);
}
BENCHMARK(BM_CacheHit);

// This does the same keys in the same stride as a map find plus a copy of the value under a lock,
// which is the work the cache hit is held to within 1.5 times in main.
void BM_MapFindBaseline(benchmark::State &state)
{
    std::map<std::string, std::string> map;
    std::vector<std::string> paths;
    for (int i = 0; i < kEntries; i++) {
        paths.push_back(PathOf(i));
        map[paths.back()] = paths.back();
    }
    std::mutex mu;
    int i = 0;
    for (auto _ : state) {
        std::string value;
        {
            std::lock_guard<std::mutex> g(mu);
            auto it = map.find(paths[i]);
            if (it != map.end())
                value = it->second;
        }
        benchmark::DoNotOptimize(value);
        i = (i + 7919) % kEntries;
    }
}
BENCHMARK(BM_MapFindBaseline);

// One worker with the default intervals scans 300 queued files; scan control answers at once.
double g_pacing_ratio = 0;

// The time counted is manual, from the first scan request seen to the last, so file creation,
// enqueueing and the wait are left out. For example, if the rest interval were 100000 µs, 9 scans
// per second would give a ratio of 0.9.
void BM_DeferredPacing(benchmark::State &state)
{
    const int kFiles = 300;
    char tmpl[] = "/tmp/bench_amscan_XXXXXX";
    const char *dir = mkdtemp(tmpl);
    std::vector<std::string> files;
    for (int i = 0; i < kFiles; i++) {
        files.push_back(std::string(dir) + "/f" + std::to_string(i));
        FILE *f = fopen(files.back().c_str(), "w");
        fputs("clean", f);
        fclose(f);
    }
    // This is atomic because the deferred scan calls the handler while the loop at the end polls
    // the count.
    std::atomic<int> scans{0};
    std::chrono::steady_clock::time_point first, last;
    qtest::ModuleTable table;
    // Every event other than a scan request is ignored, so only scan requests are counted and
    // timed.
    table.Add(QELO_EVENT_SCANENGINE, [&](qelo_event *e, void **, size_t *) {
        if (e->event_id != QELO_EVENT_SCANENGINE_SCAN_REQUEST_C)
            return 0;
        auto now = std::chrono::steady_clock::now();
        if (scans.load() == 0)
            first = now;
        last = now;
        scans++;
        return 0;  // verdict 0: nothing cached
    });
    for (auto _ : state) {
        scans = 0;
        DeferredScan *d = DeferredScan::Create(1, 16384, AMSCAN_DEFAULT_PAUSE_INTERVAL_US, AMSCAN_DEFAULT_REST_INTERVAL_US);
        for (const std::string &f : files) {
            qelo_scan_request *r = qelo_event_new_scan_request();
            r->path = strdup(f.c_str());
            qelo_event *e = AmscanCore::NewScanEvent(r, nullptr);
            e->result = EventDispatchResultCreate(QELO_DISPATCH_RESULT_TYPE_SCAN);
            e->result_size = sizeof(EventDispatchResult);
            e->result_destructor = EventDispatchResultFree;
            if (d->Enqueue(e) != 0)
                qelo_event_release(e);
        }
        // Polls every 10 ms until the handler has counted all 300 requests, after which first and
        // last are final.
        while (scans.load() < kFiles)
            usleep(10000);
        delete d;
        double seconds = std::chrono::duration<double>(last - first).count();
        state.SetIterationTime(seconds);
        // There are 300 timestamps, which span 299 intervals, hence kFiles - 1.
        double rate = (kFiles - 1) / seconds;
        state.counters["scans_per_s"] = rate;
        g_pacing_ratio = rate / (1000000.0 / AMSCAN_DEFAULT_REST_INTERVAL_US);
        state.counters["ratio_to_rest_interval"] = g_pacing_ratio;
    }
    for (const std::string &f : files)
        unlink(f.c_str());
    rmdir(dir);
}
// One pass is enough, since each pass already scans 300 files and sets its own time.
BENCHMARK(BM_DeferredPacing)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv)
{
    qelo_log_mask = 0x1c;  // errors and worse only
    qbench::RatioReporter reporter;
    qbench::RunBenchmarks(&argc, argv, reporter);
    reporter.PrintRatio("cache hit / map find under a mutex", "BM_CacheHit", "BM_MapFindBaseline", 1.5);
    // Stays 0 when the pacing benchmark did not run, for example when it was filtered out, so the
    // line is printed only after a real measurement.
    if (g_pacing_ratio > 0)
        printf("deferred scans per second / (1000000 / rest interval) = %.2f (target: 0.8 to 1.0)\n", g_pacing_ratio);
    return 0;
}
