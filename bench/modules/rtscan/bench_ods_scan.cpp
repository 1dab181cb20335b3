// A manual scan of a generated tree through the on-demand scan module, on the road of the daemon's
// end-to-end check: the event dispatcher, the metadata module, the full scan module, the on-demand scan
// module and scan control with the engine stand-in, loaded by the module manager in a temporary
// installation root, with the tests' relay for the scan scheduling module (relay_standin.cpp) and the fake
// command handler, which configures the local VM "0000-0000-0000" (the tree as its scan directory,
// detections denied so the tree stays unchanged) and writes down the reports. One manual scan is timed
// from the start request 0x232001 to the scan-stopped report 0x132004, which must count every file and
// every EICAR file.
//
// The tree, made once: 20,000 files in 407 folders on two levels, sizes drawn from 512 B, 2, 4, 16 and
// 64 KiB (about 350 MB), every thousandth file holding only the EICAR string.
// Baseline in the same run: T threads that read every file whole (open, 64 KiB reads, close), the list
// split among them. T = 8, or the cores if fewer.
// Targets: the scan with multiThreadScan on and T workers at most 8 times the baseline on a quiet machine;
// with the switch off (one worker, no CPU limit) at least 3 times slower than with T workers. Rules of the
// road bound these figures: the walk runs on the task thread alone, opens every file itself and hands each
// on to the pool by itself, so with T workers the walk sets the pace; with one worker the walk waits while
// more than twice the threads of files are outstanding, so walk and worker take turns file by file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "parallel_read.h"
#include "scan_tree.h"
#include "qelo_am_config.h"
#include "qelo_common.h"
#include "qelo_content_mgr.h"
#include "qelo_feature_mgr.h"
#include "qelo_log.h"
#include "qelo_module_mgr.h"
#include "qelo_prefix.h"
#include "qelo_scan_status.h"

namespace {

constexpr int kTopFolders = 11, kSubFolders = 36;  // 11 + 11 * 36 = 407 folders
constexpr int kFiles = 20000;
constexpr int kDetectEvery = 1000;
const char kVm[] = "0000-0000-0000";

std::string g_root, g_tree;
std::vector<std::string> g_files;
int g_threads = 8;

std::string g_events;  // the fake command handler's events file

void Die(const char *what)
{
    fprintf(stderr, "bench_ods_scan: %s\n", what);
    exit(1);
}

void Quiet(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

void MakeTree()
{
    g_files = qbench::MakeScanTree(g_tree, {kTopFolders, kSubFolders, kFiles, kDetectEvery, 40});
}

void LoadModules()
{
    char tmpl[] = "/tmp/qelo-bench-XXXXXX";
    if (mkdtemp(tmpl) == NULL)
        Die("no temporary folder");
    g_root = tmpl;
    g_tree = g_root + "/tree";
    qelo_install_root = g_root.c_str();
    std::string lib = g_root + "/opt/zq_agent/lib/", work = g_root + "/var/opt/zq_agent/am/";
    std::string cmd = "mkdir -p '" + lib + "' '" + work + "' '" + work + "molte/tmp' '" + work + "molte/hospital' '" +
                      work + "molte/extract' '" + work + "molte/log' '" + g_root +
                      "/var/opt/zq_agent/guests/0000-0000-0000/quarantined'";
    if (system(cmd.c_str()) != 0)
        Die("cannot lay out the root");
    for (const char *name : {"libqelo_eventdispatcher.so", "libqelo_metainv.so", "libqelo_fullscan.so",
                             "libqelo_zqa_rtscan.so", "libqelo_scanctrl.so", "libbench_ods_relay.so",
                             "libbench_ods_cmdhandler.so"})
        if (symlink((std::string(ODS_BENCH_LIB_DIR) + "/" + name).c_str(), (lib + name).c_str()) != 0)
            Die("cannot link a module");
    for (const char *version : {"zkr$wmn.001", "hxcpr.001"}) {
        FILE *v = fopen((work + version).c_str(), "w");
        if (!v)
            Die("no version file");
        fputs("version 1234567\n", v);
        fclose(v);
    }
    if (chdir(work.c_str()) != 0 || !ContentMgr::GenerateKeyFile(true))
        Die("no key");
    g_events = work + "cmd.log";
    std::string xml = "<FeatureSetMapping><Product platform=\"1\"><Feature name=\"CORE\">"
                      "<Module name=\"libqelo_eventdispatcher.so\" id=\"119000\" args=\"\"/>"
                      "<Module name=\"libbench_ods_cmdhandler.so\" id=\"132000\" args=\"events=" +
                      g_events + ",verdicts=" + work + "verdicts,results=" + work + "results,act1=0,scan_dirs=" +
                      g_tree +
                      "\"/>"
                      "<Module name=\"libqelo_fullscan.so\" id=\"232000\" args=\"nr_worker=1\"/>"
                      "<Module name=\"libqelo_zqa_rtscan.so\" id=\"319000\" args=\"\"/>"
                      "<Module name=\"libqelo_metainv.so\" id=\"419000\" args=\"\"/>"
                      "<Module name=\"libqelo_scanctrl.so\" id=\"47d000\" args=\"\"/>"
                      "<Module name=\"libbench_ods_relay.so\" id=\"600600\" args=\"\"/>"
                      "</Feature></Product></FeatureSetMapping>";
    std::string plain = work + "mapping.xml";
    FILE *f = fopen(plain.c_str(), "w");
    if (!f)
        Die("no mapping");
    fputs(xml.c_str(), f);
    fclose(f);
    if (!ContentMgr::GetInstance()->EncryptFile(plain.c_str(), (work + FeatureMgr::FeatureCfg).c_str()))
        Die("cannot encipher the mapping");
    unlink(plain.c_str());
    FeatureMgr::GetInstance()->Init(1, false);
    if (!FeatureMgr::GetInstance()->LoadFeatureSetMappingFile() || !ModuleMgr::GetInstance()->Init() ||
        !ModuleMgr::GetInstance()->InitAllModules() || !ModuleMgr::GetInstance()->StartAllModules())
        Die("cannot load the modules");
    // Scan control has its configuration once the fake command handler answered the engine's announcement.
    for (int i = 0; i < 3000; i++) {
        FILE *e = fopen(g_events.c_str(), "r");
        if (e) {
            fclose(e);
            usleep(200000);  // the configuration follows the announcement on the same thread
            return;
        }
        usleep(10000);
    }
    Die("scan control was never configured");
}

// The number of times needle stands in the events file, and the last line holding it. A line the module is
// still writing (no line end yet) is not counted: its counts may not be there yet.
int CountEvents(const std::string &needle, std::string *last)
{
    FILE *f = fopen(g_events.c_str(), "r");
    if (!f)
        return 0;
    int n = 0;
    char line[4096];
    while (fgets(line, sizeof(line), f)) {
        if (strchr(line, '\n') && strstr(line, needle.c_str())) {
            n++;
            if (last)
                *last = line;
        }
    }
    fclose(f);
    return n;
}

qelo_event *Event(uint32_t destination, uint32_t id, void *payload, size_t size, qelo_event_destructor_fn destructor)
{
    qelo_event *e = qelo_event_alloc(0);
    e->destination = destination;
    e->source = QELO_EVENT_CMD_HANDLER;
    e->event_id = id;
    e->payload = payload;
    e->payload_size = size;
    e->payload_destructor = destructor;
    return e;
}

// The agent's multi-thread switch and count, as the command handler publishes them.
void SetWorkers(bool multi, int count)
{
    qelo_global_config *cfg = qelo_event_new_global_config(0);
    cfg->multi_thread_scan = multi ? 1 : 0;
    cfg->multi_thread_scan_count = count;
    // Straight to the on-demand scan module: scan control keeps the configuration it was given.
    qelo_event *e = Event(QELO_EVENT_RTSCAN, QELO_EVENT_DISPATCHER_GLOBAL_CONFIG, cfg, sizeof(*cfg),
                          (qelo_event_destructor_fn)qelo_event_free_global_config);
    send_qelo_event_sync(e);
    qelo_event_release(e);
}

// One manual scan, start request to scan-stopped report.
void ScanOnce(benchmark::State &state)
{
    const std::string stopped = "event 0x00132004";
    int before = CountEvents(stopped, nullptr);
    auto *req = static_cast<qelo_manualscan_start_request *>(calloc(1, sizeof(qelo_manualscan_start_request)));
    snprintf(req->uuid, sizeof(req->uuid), "%s", kVm);
    req->profile_type = QELO_PROFILE_TYPE_MANUAL;
    req->scan_type = QELO_SCAN_TYPE_ANTIMALWARE;
    qelo_event *e = Event(QELO_EVENT_MANUALSCAN, QELO_EVENT_MANUALSCAN_START_SCAN, req, sizeof(*req), free);
    send_qelo_event_sync(e);
    qelo_event_release(e);
    std::string last;
    for (int i = 0; CountEvents(stopped, &last) == before; i++) {
        if (i > 600000)
            Die("the scan never ended");
        usleep(1000);
    }
    char want[64];
    snprintf(want, sizeof(want), " n=%d/%d/0", kFiles, kFiles / kDetectEvery);
    if (last.find(want) == std::string::npos)
        state.SkipWithError(("counts: " + last).c_str());
    // The full scan module removes the task just after its report: let it, before the next start.
    usleep(50000);
}

void BM_OdsScan(benchmark::State &state)
{
    bool multi = state.range(0) != 0;
    SetWorkers(multi, g_threads);
    ScanOnce(state);  // warms the cache, untimed
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        ScanOnce(state);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    state.counters["files"] = kFiles;
}

void BM_ParallelRead(benchmark::State &state)
{
    qbench::TimeParallelRead(state, g_files, g_threads);
}

}  // namespace

BENCHMARK(BM_ParallelRead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OdsScan)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OdsScan)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char **argv)
{
    g_log_set_default_handler(Quiet, nullptr);
    qelo_log_mask = 0;
    g_threads = std::min(8, (int)std::thread::hardware_concurrency());
    if (g_threads < 1)
        g_threads = 1;
    LoadModules();
    MakeTree();
    qbench::RatioReporter reporter;
    qbench::RunBenchmarks(&argc, argv, reporter);
    printf("threads T = %d\n", g_threads);
    reporter.PrintRatio("scan with T workers / parallel read", "BM_OdsScan/1/iterations:3/manual_time",
                        "BM_ParallelRead/iterations:3/manual_time", 8);
    reporter.PrintRatioAtLeast("one worker / T workers", "BM_OdsScan/0/iterations:1/manual_time",
                               "BM_OdsScan/1/iterations:3/manual_time", 3);
    ModuleMgr::GetInstance()->CleanUpModuleInstanceMap();
    std::string cmd = "rm -rf '" + g_root + "'";
    if (system(cmd.c_str()) != 0)
        fprintf(stderr, "bench_ods_scan: %s stays behind\n", g_root.c_str());
    return 0;
}
