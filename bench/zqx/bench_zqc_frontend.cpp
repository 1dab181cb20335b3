// The compiler front end against what it stands on, measured in the same run. Enciphered rule sets of
// 10,000 and 100,000 SystemSetting elements (every setting row and value kind, and the names that steer
// the compiler) are made at start with the enciphering tool. Each round runs the whole front end (input
// chain with key derivation, set-up, reading, finishing) and releases the records; the baseline sends the
// same file through the same input chain (zqc_crypto_setup, lines of at most 1,023 bytes with BIO_gets)
// into Expat with empty callbacks.
// Targets: front end at most 5 times the baseline; time per element at 100,000 within 1.25 times that at
// 10,000. Each front-end run prints its ratios as counters; a summary follows the runs.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <expat.h>

#include "zqc.h"
#include "zqc_bench_util.h"

namespace {

// Names handled outside the compiler's setting rows (zqx_system_settings), with values that keep the document
// free of errors.
const char *const kSpecial[][2] = {{"managerPort", "4120"},       {"agentPort", "4118"},
                                   {"securityPosture", "1"},      {"failureHandlingMode", "2"},
                                   {"logRules", "3"},             {"ignoreStatus0", "1"},
                                   {"ignoreStatus1", "0"},        {"ignoreStatus2", "2"},
                                   {"pduStatefulPeriod", "2500"}, {"forceAllowDhcpDns", "1"},
                                   {"forceAllowIcmpT3C4", "1"}};

std::string Value(setting_kind k, std::mt19937 &rng) {
    static const char *const checks[] = {"0", "1", "2", "3", "-1", "true", "false"};
    switch (k) {
    case SK_NUM:
    case SK_MSEC:
        return std::to_string(rng() % 100000000u);
    case SK_IP:
        return std::to_string(rng() % 256) + "." + std::to_string(rng() % 256) + "." + std::to_string(rng() % 256) +
               "." + std::to_string(rng() % 256);
    case SK_NUM64: {
        char b[32];
        snprintf(b, sizeof b, "0x%llx", (unsigned long long)(((uint64_t)rng() << 32) | rng()));
        return b;
    }
    case SK_BOOL:
        return (rng() & 1) ? "true" : "FALSE";
    case SK_CHECK:
        return checks[rng() % 7];
    case SK_THROTTLE:
        return std::to_string(10 + rng() % 100000);
    }
    return "0";
}

std::string MakeDocument(int elements) {
    std::mt19937 rng(20261217);
    const setting_row *const rows = zqx_system_settings;
    size_t nrows = 0;
    while (rows[nrows].name) nrows++;
    const size_t nspecial = sizeof kSpecial / sizeof kSpecial[0];
    std::string doc = "<?xml version=\"1.0\"?>\n<fset>\n";
    for (int i = 0; i < elements; i++) {
        size_t k = (size_t)i % (nrows + nspecial);
        std::string name, value;
        if (k < nrows) {
            name = rows[k].name;
            value = Value(rows[k].kind, rng);
        } else {
            name = kSpecial[k - nrows][0];
            value = kSpecial[k - nrows][1];
        }
        doc += "  <SystemSetting name=\"" + name + "\" value=\"" + value + "\"/>\n";
    }
    doc += "</fset>\n";
    return doc;
}

std::string g_dir;
std::map<int, std::string> g_files;  // elements -> enciphered rule set

void Fail(const char *what) {
    fprintf(stderr, "bench_zqc_frontend: %s\n", what);
    exit(1);
}

const std::string &RuleSet(int elements) {
    auto it = g_files.find(elements);
    if (it != g_files.end()) return it->second;
    std::string plain = g_dir + "/rules" + std::to_string(elements) + ".xml";
    std::string enc = g_dir + "/rules" + std::to_string(elements) + ".enc";
    std::string doc = MakeDocument(elements);
    if (!zqcbench::WriteEnciphered(ENCIPHER_BIN, doc, plain, enc)) Fail("cannot write or encipher the rule set");
    return g_files[elements] = enc;
}

double NsPerIteration(std::chrono::steady_clock::time_point start, benchmark::State &state) {
    auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    return state.iterations() ? ns / (double)state.iterations() : 0;
}

std::map<int, double> g_base_ns;   // per element, by rule set size
std::map<int, double> g_front_ns;  // per element, by rule set size

void BM_ChainExpatBaseline(benchmark::State &state) {
    const int n = (int)state.range(0);
    const std::string &file = RuleSet(n);
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        if (!zqcbench::ChainIntoExpat(file)) Fail("baseline pass failed");
    double ns = NsPerIteration(start, state) / n;
    g_base_ns[n] = ns;
    state.SetItemsProcessed(state.iterations() * n);
    state.counters["ns_per_element"] = ns;
}

void BM_FrontEnd(benchmark::State &state) {
    const int n = (int)state.range(0);
    const std::string &file = RuleSet(n);
    static zqx_header hdr;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        FILE *in = fopen(file.c_str(), "rb");
        BIO *chain = in ? zqc_crypto_setup(in) : nullptr;
        if (!chain) Fail("input chain");
        memset(&hdr, 0, sizeof hdr);
        parsefilters(g_dir.c_str(), chain, &hdr);
        zqc_crypto_cleanup(chain);
        fclose(in);
        benchmark::DoNotOptimize(hdr.slots[7]);
        zqx_free_tables(&hdr);
    }
    double ns = NsPerIteration(start, state) / n;
    g_front_ns[n] = ns;
    state.SetItemsProcessed(state.iterations() * n);
    state.counters["ns_per_element"] = ns;
    if (g_base_ns.count(n)) state.counters["x_baseline"] = ns / g_base_ns[n];
    if (n != 10000 && g_front_ns.count(10000)) state.counters["x_per_element_10000"] = ns / g_front_ns[10000];
}

BENCHMARK(BM_ChainExpatBaseline)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrontEnd)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChainExpatBaseline)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrontEnd)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    char tmpl[] = "/tmp/bench_zqc_XXXXXX";
    if (!mkdtemp(tmpl)) Fail("no temporary folder");
    g_dir = tmpl;
    zqc_build_case_tables();
    zqc_stdout = 0;  // the per-run lines (missing preload, default interface note) would drown the report
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const auto &f : g_files) unlink(f.second.c_str());
    rmdir(g_dir.c_str());
    for (int n : {10000, 100000})
        if (g_base_ns.count(n) && g_front_ns.count(n))
            printf("front end / chain+Expat baseline at %d elements = %.2f (target: at most 5)\n", n,
                   g_front_ns[n] / g_base_ns[n]);
    if (g_front_ns.count(10000) && g_front_ns.count(100000))
        printf("front end per element, 100000 / 10000 elements = %.2f (target: at most 1.25)\n",
               g_front_ns[100000] / g_front_ns[10000]);
    return 0;
}
