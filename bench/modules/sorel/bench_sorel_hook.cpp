// The engine's cloud reputation query through the client's hook record (sorel_query_crc and
// sorel_free_bucket behind the record's pointers) against the same query made straight on the handler,
// on 8 threads at the daemon's default log mask: the hook's debug lines must cost only their mask test.
#include <cstdio>
#include <cstdlib>

#include "bench_support.h"
#include "qelo_log.h"
#include "qelo_sorel.h"
#include "sorel_test.h"

namespace {

qelo_sorel_ctx *g_ctx = nullptr;
const uint8_t kSha1[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

void Direct(benchmark::State &state)
{
    int engine = 0;
    for (auto _ : state) {
        uint8_t *res = nullptr;
        uint32_t len = 0;
        void *bucket = nullptr;
        benchmark::DoNotOptimize(SorelQuery(&engine, 1, kSha1, 20, &res, &len, 0, &bucket));
        SorelFreeBucket(&engine, bucket);
    }
}

void ThroughHook(benchmark::State &state)
{
    Kx_SOREL_HANDLE *h = get_sorel_operations()->get_handle(g_ctx);
    int engine = 0;
    for (auto _ : state) {
        uint8_t *res = nullptr;
        uint32_t len = 0;
        void *bucket = nullptr;
        benchmark::DoNotOptimize(h->query(&engine, 1, kSha1, 20, &res, &len, 0, &bucket));
        h->free_bucket(&engine, bucket);
    }
}

BENCHMARK(Direct)->Threads(8)->UseRealTime();
BENCHMARK(ThroughHook)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char **argv)
{
    // The default mask; the journal and the init lines are not what is measured.
    qelo_log_mask = 0x1f;
    _sorel_init_option option{nullptr, 0, 0};
    g_ctx = get_sorel_operations()->init(&option);
    if (!g_ctx) {
        fprintf(stderr, "the client did not initialise\n");
        return 1;
    }
    sorel_test_control("journal off");
    sorel_test_control("query 0 00");
    qbench::RatioReporter reporter;
    qbench::RunBenchmarks(&argc, argv, reporter);
    reporter.PrintRatio("hook / direct query", "ThroughHook/real_time/threads:8", "Direct/real_time/threads:8", 1.5);
    get_sorel_operations()->fini(g_ctx);
    return 0;
}
