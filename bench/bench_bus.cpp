// The event bus against what it stands on, measured in the same run:
//  - a synchronous send (alloc, send, release) to a module that bumps a counter, against a direct call of
//    that receive_event with a calloc'ed and freed 88-byte record; target: at most 5 times the baseline;
//  - 100,000 asynchronous sends (flags 0, mode 1) timed until all arrived, against 100,000 pushes to a raw
//    exclusive GLib pool of 8 threads running the same function; target: at least 0.6 of its rate.
// Each pair runs baseline first; the second benchmark of a pair prints the ratio as a counter.
#include <benchmark/benchmark.h>

#include <sched.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>

#include "qelo_common.h"
#include "qelo_module_mgr_test.h"

namespace {

constexpr uint32_t kModule = 0x00be0000;
constexpr int kAsyncCount = 100000;

std::atomic<long> g_received{0};

int CountingReceive(void *, qelo_event *, void **, size_t *)
{
    g_received.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

void *Init(const char *) { return nullptr; }
void Destroy(void *) {}
int StartStop(void *) { return 0; }
uint32_t Id() { return kModule; }
qelo_module_operations g_ops = {Init, Destroy, StartStop, StartStop, nullptr, CountingReceive, Id, nullptr, nullptr};

void EnsureModule()
{
    static bool done = false;
    if (done)
        return;
    QELOTestModule m;
    m.module_id = kModule;
    m.ops = &g_ops;
    ModuleMgrTestAccess::SetModuleTable({m});
    get_qelo_ctx();
    done = true;
}

void WaitReceived(long target)
{
    while (g_received.load(std::memory_order_relaxed) < target)
        sched_yield();
}

// A record from the main thread to the counting module.
qelo_event *NewEventToModule()
{
    qelo_event *e = qelo_event_alloc(0);
    e->destination = kModule;
    e->source = QELO_EVENT_MAIN;
    e->event_id = kModule + 1;
    return e;
}

double g_direct_ns = 0;     // per call, last run of the baseline
double g_raw_pool_rate = 0; // items per second, last run of the baseline

double NsPerIteration(std::chrono::steady_clock::time_point start, benchmark::State &state)
{
    auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    return state.iterations() ? ns / state.iterations() : 0;
}

void BM_SyncDirectCallBaseline(benchmark::State &state)
{
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        qelo_event *e = (qelo_event *)calloc(1, 88);
        benchmark::DoNotOptimize(e);
        void *result = nullptr;
        size_t size = 0;
        CountingReceive(nullptr, e, &result, &size);
        free(e);
    }
    g_direct_ns = NsPerIteration(start, state);
}

void BM_SyncSend(benchmark::State &state)
{
    EnsureModule();
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        qelo_event *e = NewEventToModule();
        send_qelo_event_sync(e);
        qelo_event_release(e);
    }
    double ns = NsPerIteration(start, state);
    state.counters["ratio_to_direct"] = g_direct_ns > 0 ? ns / g_direct_ns : 0;
    state.counters["target_max"] = 5;
}

void RawPoolWorker(gpointer, gpointer)
{
    void *result = nullptr;
    size_t size = 0;
    CountingReceive(nullptr, nullptr, &result, &size);
}

void BM_AsyncRawPoolBaseline(benchmark::State &state)
{
    GThreadPool *pool = g_thread_pool_new(RawPoolWorker, NULL, 8, TRUE, NULL);
    double seconds = 0;
    for (auto _ : state) {
        long base = g_received.load();
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kAsyncCount; i++)
            g_thread_pool_push(pool, GINT_TO_POINTER(1), NULL);
        WaitReceived(base + kAsyncCount);
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(s);
        seconds += s;
    }
    g_thread_pool_free(pool, FALSE, TRUE);
    g_raw_pool_rate = seconds > 0 ? kAsyncCount * (double)state.iterations() / seconds : 0;
    state.counters["items_per_s"] = g_raw_pool_rate;
}

void BM_AsyncSend(benchmark::State &state)
{
    EnsureModule();
    double seconds = 0;
    for (auto _ : state) {
        long base = g_received.load();
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kAsyncCount; i++) {
            qelo_event *e = NewEventToModule();
            send_qelo_event_async(e);
            qelo_event_release(e);
        }
        WaitReceived(base + kAsyncCount);
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(s);
        seconds += s;
    }
    double rate = seconds > 0 ? kAsyncCount * (double)state.iterations() / seconds : 0;
    state.counters["items_per_s"] = rate;
    state.counters["ratio_to_raw_pool"] = g_raw_pool_rate > 0 ? rate / g_raw_pool_rate : 0;
    state.counters["target_min"] = 0.6;
}

}  // namespace

BENCHMARK(BM_SyncDirectCallBaseline);
BENCHMARK(BM_SyncSend);
BENCHMARK(BM_AsyncRawPoolBaseline)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AsyncSend)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
