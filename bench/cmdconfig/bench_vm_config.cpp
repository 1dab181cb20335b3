// A reload of one stored VM document through the command handler (its library loaded and initialised as the
// module manager does, zqam_reload called as the reload events call it): read, parse, convert, apply. Two
// documents of the same size, both with N scan configurations and N assignments: in the first every
// assignment names its own configuration, in the second every assignment names the first one. Baseline in
// the same run: a plain parse of each document into the configuration object. Target: the first document
// costs at most 1.5 times the second, so that the cost of a document grows with its size alone.
// Arguments after Google Benchmark's own: none; N is 8000 (QELO_BENCH_VM_ENTRIES overrides it).
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <glib.h>

#include "am_vm_config.h"
#include "bench_modules.h"
#include "bench_support.h"
#include "qelo_common.h"
#include "qelo_prefix.h"

namespace {

std::string g_guest;  // the stored document of the one VM
std::string g_distinct, g_first;

void Die(const char *what)
{
    fprintf(stderr, "bench_vm_config: %s\n", what);
    exit(1);
}

void Quiet(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

// Ids are written with five digits, so that both documents have exactly the same length. Assignments cycle
// through real-time (all week), on-demand and scheduled.
std::string Document(int n, bool distinct)
{
    char buf[256];
    std::string doc = "<AmSecurityConfig tenantId=\"1\"><Schedules><Schedule id=\"1\" name=\"all\" hours=\"" +
                      std::string(168, '1') + "\"/></Schedules><AntiMalwareAssignments>";
    for (int i = 0; i < n; i++) {
        snprintf(buf, sizeof(buf),
                 "<AntiMalwareAssignment antiMalwareId=\"%05d\" antiMalwareType=\"%d\" "
                 "antiMalwareRealTimePriority=\"%03d\" antiMalwareRealTimeScheduleId=\"1\"/>",
                 distinct ? i + 1 : 1, i % 3, i % 100);
        doc += buf;
    }
    doc += "</AntiMalwareAssignments><AntiMalwares>";
    for (int i = 0; i < n; i++) {
        snprintf(buf, sizeof(buf),
                 "<AntiMalware id=\"%05d\" name=\"c%05d\" scanCompressed=\"1\" cpuUsage=\"2\" detectionLevel=\"2\"/>",
                 i + 1, i);
        doc += buf;
    }
    return doc + "</AntiMalwares></AmSecurityConfig>";
}

int (*g_reload)(void) = nullptr;

void Store(const std::string &doc)
{
    FILE *f = fopen(g_guest.c_str(), "w");
    if (f == NULL || fwrite(doc.data(), 1, doc.size(), f) != doc.size() || fclose(f) != 0)
        Die("cannot store the document");
}

void Setup()
{
    char tmpl[] = "/tmp/qelo-bench-XXXXXX";
    if (mkdtemp(tmpl) == NULL)
        Die("no temporary folder");
    static std::string root = tmpl;
    qelo_install_root = root.c_str();
    std::string work = root + "/am/";
    std::string guest = root + "/guests/vm1/";
    std::string cmd = "mkdir -p '" + work + "' '" + guest + "'";
    if (system(cmd.c_str()) != 0 || chdir(work.c_str()) != 0)
        Die("cannot lay out the root");
    g_guest = guest + "amvmcfg.xml";
    void *ctx = nullptr;
    qbench::LoadModule(CMD_BENCH_LIB, "", &ctx);
    void *lib = dlopen(CMD_BENCH_LIB, RTLD_NOW | RTLD_NOLOAD);
    g_reload = lib != nullptr ? reinterpret_cast<int (*)(void)>(dlsym(lib, "zqam_reload")) : nullptr;
    if (g_reload == nullptr)
        Die("no zqam_reload");
    const char *env = getenv("QELO_BENCH_VM_ENTRIES");
    int n = env != nullptr && atoi(env) > 0 ? atoi(env) : 8000;
    g_distinct = Document(n, true);
    g_first = Document(n, false);
    if (g_distinct.size() != g_first.size())
        Die("documents differ in size");
    // Both must convert: a refused document would measure nothing.
    Store(g_distinct);
    ZqaPluginAm::CAmVmConfig check;
    if (check.FromXMLText(g_distinct) != 0)
        Die("the document does not parse");
}

void Reload(benchmark::State &state, const std::string &doc)
{
    Store(doc);
    for (auto _ : state)
        benchmark::DoNotOptimize(g_reload());
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)doc.size());
}

void Parse(benchmark::State &state, const std::string &doc)
{
    for (auto _ : state) {
        ZqaPluginAm::CAmVmConfig cfg;
        benchmark::DoNotOptimize(cfg.FromXMLText(doc));
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)doc.size());
}

void BM_ReloadDistinctConfigurations(benchmark::State &state) { Reload(state, g_distinct); }
void BM_ReloadFirstConfiguration(benchmark::State &state) { Reload(state, g_first); }
void BM_ParseDistinctConfigurations(benchmark::State &state) { Parse(state, g_distinct); }
void BM_ParseFirstConfiguration(benchmark::State &state) { Parse(state, g_first); }

BENCHMARK(BM_ReloadDistinctConfigurations)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ReloadFirstConfiguration)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ParseDistinctConfigurations)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ParseFirstConfiguration)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char **argv)
{
    g_log_set_default_handler(Quiet, NULL);
    Setup();
    qbench::RatioReporter reporter;
    qbench::RunBenchmarks(&argc, argv, reporter);
    const std::string suffix = "/min_time:2.000";
    reporter.PrintRatio("reload, distinct configurations/first configuration", "BM_ReloadDistinctConfigurations" + suffix,
                        "BM_ReloadFirstConfiguration" + suffix, 1.5);
    reporter.PrintRatio("reload/plain parse, distinct configurations", "BM_ReloadDistinctConfigurations" + suffix,
                        "BM_ParseDistinctConfigurations" + suffix);
    reporter.PrintRatio("reload/plain parse, first configuration", "BM_ReloadFirstConfiguration" + suffix,
                        "BM_ParseFirstConfiguration" + suffix);
    std::string rm = "rm -rf '" + std::string(qelo_install_root) + "'";
    return system(rm.c_str()) != 0 ? 1 : 0;
}
