// Cost of a fan-out through the event dispatcher: one synchronous publication to 0x119000 reaching three
// listeners, against a baseline measured in the same run: three direct synchronous sends of the same record
// to the same listeners. Once on one thread and once on 8 publisher threads against 8 threads of direct
// sends; the second shows that the listener map's lock is not held while listeners run. The target is at
// most 3 times the baseline in both; the ratios are printed after the runs.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "bench_modules.h"
#include "bench_support.h"
#include "qelo_common.h"
#include "qelo_event_dispatch.h"
#include "qelo_log.h"
#include "qelo_module_mgr.h"
#include "qelo_module_mgr_test.h"

namespace {

const uint32_t kEvent = 0x1191e0;
const uint32_t kListeners[] = {0x600000, 0x610000, 0x620000};

std::atomic<long> g_received{0};

// A listener that only counts: its cost is the same on both paths.
void *ListenerInit(const char *) { return nullptr; }
void ListenerDestroy(void *) {}
int ListenerZero(void *) { return 0; }
uint32_t ListenerInterested(void *) { return 0; }
int ListenerReceive(void *, qelo_event *, void **, size_t *)
{
    g_received.fetch_add(1, std::memory_order_relaxed);
    return 0;
}
uint32_t ListenerId() { return 0; }

qelo_module_operations g_listenerOps = {ListenerInit, ListenerDestroy,  ListenerZero, ListenerZero, ListenerInterested,
                                        ListenerReceive, ListenerId, nullptr, nullptr};

// Loads the real dispatcher library, enters it and the three listeners into the module manager's table and
// registers the listeners as their start slots would.
void SetUp()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    void *ctx = nullptr;
    qelo_module_operations *ops = qbench::LoadModule(DISPATCHER_LIB, "", &ctx);
    std::vector<QELOTestModule> table;
    QELOTestModule d;
    d.module_id = QELO_EVENT_DISPATCHER;
    d.ops = ops;
    d.context = ctx;
    table.push_back(d);
    for (uint32_t id : kListeners) {
        QELOTestModule l;
        l.module_id = id;
        l.ops = &g_listenerOps;
        table.push_back(l);
    }
    ModuleMgrTestAccess::SetModuleTable(table);
    for (int i = 0; i < 3; i++) {
        EventDispatchRegisterItem item = {kEvent, (uint32_t)i, QELO_DISPATCH_MODE_BOTH, 0};
        QELODispatchEventRegister(kListeners[i], 1, &item);
    }
}

qelo_event *NewEvent()
{
    qelo_event *e = qelo_event_alloc(0);
    if (!e)
        abort();
    e->source = QELO_EVENT_MAIN;
    e->event_id = kEvent;
    return e;
}

void BM_Baseline_ThreeDirectSends(benchmark::State &state)
{
    SetUp();
    for (auto _ : state) {
        qelo_event *e = NewEvent();
        for (uint32_t id : kListeners) {
            e->destination = id;
            send_qelo_event_sync(e);
        }
        qelo_event_release(e);
    }
}
BENCHMARK(BM_Baseline_ThreeDirectSends)->UseRealTime();
BENCHMARK(BM_Baseline_ThreeDirectSends)->Threads(8)->UseRealTime();

void BM_PublishThroughDispatcher(benchmark::State &state)
{
    SetUp();
    long before = g_received.load();
    for (auto _ : state) {
        qelo_event *e = NewEvent();
        e->destination = QELO_EVENT_DISPATCHER;
        send_qelo_event_sync(e);
        qelo_event_release(e);
    }
    if (state.thread_index() == 0 && g_received.load() == before)
        state.SkipWithError("the listeners were not reached");
}
BENCHMARK(BM_PublishThroughDispatcher)->UseRealTime();
BENCHMARK(BM_PublishThroughDispatcher)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char **argv)
{
    qelo_log_mask = 0;  // the measured paths log nothing at the default levels; start-up and exit lines go too
    qbench::RatioReporter reporter;
    qbench::RunBenchmarks(&argc, argv, reporter);
    reporter.PrintRatio("1 thread: publish / direct sends", "BM_PublishThroughDispatcher/real_time",
                        "BM_Baseline_ThreeDirectSends/real_time", 3);
    reporter.PrintRatio("8 threads: publish / direct sends", "BM_PublishThroughDispatcher/real_time/threads:8",
                        "BM_Baseline_ThreeDirectSends/real_time/threads:8", 3);
    return 0;
}
