// The scan road per file against a direct engine scan, both measured in the same run:
// - road: a synchronous 0x47d00c with a type-1 dispatch block, profile 2, a clean file, through the bus into
//   the scan control module loaded and configured in this process (clone of the engine context, data-type
//   read, configuration and exclusion checks, verdict);
// - baseline: KxOpenResource on the same kind of plug-in, KxScanResource with one context holding the same
//   patterns and a process-file callback that returns 0, KxCloseResource.
// Targets (road / direct): 4 KiB file at most 4, 1 MiB file at most 1.5, 8 threads with 1 MiB files at most 2.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "amscan_ioplugin.h"
#include "bench_modules.h"
#include "bench_support.h"
#include "pirk.h"
#include "qelo_am_config.h"
#include "qelo_event_am.h"
#include "qelo_event_dispatch.h"
#include "qelo_event_id.h"
#include "qelo_log.h"
#include "qelo_module_mgr.h"
#include "qelo_module_mgr_test.h"

namespace {

const char kVm[] = "0000-0000-0000";
std::string g_dir;
KxC g_direct = nullptr;

std::string MakeFile(const std::string &name, size_t size)
{
    std::string path = g_dir + "/" + name;
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i)
        data[i] = (char)('a' + (i * 7) % 26);
    FILE *f = fopen(path.c_str(), "wb");
    if (!f || fwrite(data.data(), 1, data.size(), f) != data.size())
        abort();
    fclose(f);
    return path;
}

int Deliver(uint32_t id, void *payload, qelo_event_destructor_fn destructor)
{
    qelo_event *e = qelo_event_alloc(0);
    e->destination = QELO_EVENT_SCANENGINE;
    e->source = QELO_EVENT_CMD_HANDLER;
    e->event_id = id;
    e->payload = payload;
    e->payload_destructor = destructor;
    send_qelo_event_sync(e);
    qelo_event_release(e);
    return 0;
}

int DirectProcessFile(KxC, KxPFCB *, int32_t, int32_t *) { return 0; }

// Loads scan control into the module manager's table, starts it and configures VM kVm; makes the baseline's
// context over the same pattern file.
void SetUp()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    char tmpl[] = "/tmp/bench_scan_road.XXXXXX";
    if (!mkdtemp(tmpl))
        abort();
    g_dir = tmpl;
    if (chdir(g_dir.c_str()) != 0)
        abort();
    FILE *p = fopen("zkr$wmn.001", "w");
    fputs("version 1234567\n", p);
    fclose(p);
    for (const char *d : {"molte", "molte/tmp", "molte/hospital", "molte/extract", "molte/log"})
        mkdir(d, 0700);

    void *ctx = nullptr;
    qelo_module_operations *ops = qbench::LoadModule(SCANCTRL_LIB, "", &ctx);
    QELOTestModule m;
    m.module_id = QELO_EVENT_SCANENGINE;
    m.ops = ops;
    m.context = ctx;
    ModuleMgrTestAccess::SetModuleTable({m});
    if (ops->start(ctx) != 0)
        abort();
    qelo_global_config *g = qelo_event_new_global_config(0);
    g->conf_from_agent = 1;
    g->max_file_scan_size_mb = 40;
    Deliver(QELO_EVENT_DISPATCHER_GLOBAL_CONFIG, g, reinterpret_cast<qelo_event_destructor_fn>(qelo_event_free_global_config));
    qelo_vm_config *v = qelo_event_new_vm_config(kVm, 1);
    v->am_config[0] = qelo_event_new_am_config();
    v->am_config[0]->scan_dir_list = strdup("/");
    v->conf_from_agent = 1;
    v->manual_scan_index = 0;
    Deliver(QELO_EVENT_DISPATCHER_VM_CONFIG, v, reinterpret_cast<qelo_event_destructor_fn>(qelo_event_free_vm_config));

    KxPatternState state = 0;
    if (KxInit(0, "bench", NULL, &g_direct) != 0 || KxSetPatternPath(g_direct, g_dir.c_str()) != 0 ||
        KxReadVirusPattern(g_direct, NULL, "zkr$wmn.", &state) != 0 ||
        KxSetProcessFileCallBackFunc(g_direct, DirectProcessFile) != 0)
        abort();
}

qelo_ioplugin *Plugin(const std::string &path)
{
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    qelo_ioplugin *io = fd >= 0 ? CreateAmscanIOPlugin(path.c_str(), NULL, 0, 0, fd, NULL) : NULL;
    if (!io)
        abort();
    return io;
}

// One scan through the road; false when the verdict was not "clean, scanned".
bool Road(const std::string &path)
{
    qelo_scan_request *q = qelo_event_new_scan_request();
    strcpy(q->vm_id, kVm);
    q->profile_type = 2;
    q->path = strdup(path.c_str());
    q->ioplugin = Plugin(path);
    qelo_event *e = qelo_event_alloc(0);
    e->destination = QELO_EVENT_SCANENGINE;
    e->source = QELO_EVENT_AMSCAN;
    e->event_id = QELO_EVENT_SCANENGINE_SCAN_REQUEST_C;
    e->payload = q;
    e->payload_destructor = reinterpret_cast<qelo_event_destructor_fn>(qelo_event_free_scan_request);
    e->result = EventDispatchResultCreate(QELO_DISPATCH_RESULT_TYPE_SCAN);
    e->result_size = sizeof(EventDispatchResult);
    e->result_destructor = EventDispatchResultFree;
    send_qelo_event_sync(e);
    const EventDispatchResult *b = static_cast<const EventDispatchResult *>(e->result);
    const EventDispatchScanResult *d = static_cast<const EventDispatchScanResult *>(b->data);
    bool ok = b->action == 1 && d->scan_rc == 1 && d->molte_scanned == 1;
    qelo_event_release(e);
    return ok;
}

bool Direct(const std::string &path)
{
    qelo_ioplugin *io = Plugin(path);
    KxResource *res = NULL;
    bool ok = KxOpenResource(io, KxRESTYPE_IOPLUGIN, 1, 0, 0, &res) == 0;
    if (ok) {
        KxScanDesc desc = {path.c_str(), path.c_str(), res, KxRESTYPE_IOPLUGIN};
        ok = KxScanResource(g_direct, &desc, NULL) >= 0;
        KxCloseResource(res);
    }
    io->cf_Free(io);
    return ok;
}

// Each thread scans a file of its own.
const std::string &FileFor(size_t size, int thread)
{
    static std::vector<std::string> small, big;
    static bool made = false;
    if (!made) {
        made = true;
        for (int t = 0; t < 8; t++) {
            small.push_back(MakeFile("small" + std::to_string(t), 4096));
            big.push_back(MakeFile("big" + std::to_string(t), 1u << 20));
        }
    }
    return size == 4096 ? small[thread % 8] : big[thread % 8];
}

void BM_Direct(benchmark::State &state)
{
    const std::string path = FileFor((size_t)state.range(0), state.thread_index());
    for (auto _ : state)
        if (!Direct(path))
            state.SkipWithError("direct scan failed");
}

void BM_Road(benchmark::State &state)
{
    const std::string path = FileFor((size_t)state.range(0), state.thread_index());
    for (auto _ : state)
        if (!Road(path))
            state.SkipWithError("road scan failed");
}

}  // namespace

// SetUp and the files are made before any benchmark runs, so that threads never race for them.
BENCHMARK(BM_Direct)->Arg(4096)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_Road)->Arg(4096)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_Direct)->Arg(1 << 20)->Threads(8)->UseRealTime();
BENCHMARK(BM_Road)->Arg(1 << 20)->Threads(8)->UseRealTime();

int main(int argc, char **argv)
{
    qelo_log_mask = 0;
    SetUp();
    FileFor(4096, 0);
    qbench::RatioReporter reporter;
    qbench::RunBenchmarks(&argc, argv, reporter);
    reporter.PrintRatio("4 KiB file: road / direct", "BM_Road/4096/real_time", "BM_Direct/4096/real_time", 4);
    reporter.PrintRatio("1 MiB file: road / direct", "BM_Road/1048576/real_time", "BM_Direct/1048576/real_time", 1.5);
    reporter.PrintRatio("8 threads, 1 MiB files: road / direct", "BM_Road/1048576/real_time/threads:8",
                        "BM_Direct/1048576/real_time/threads:8", 2);
    system(("rm -rf '" + g_dir + "'").c_str());
    return 0;
}
