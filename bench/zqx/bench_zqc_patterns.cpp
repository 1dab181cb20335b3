// The pattern automaton and the string matcher against naive searches, measured in the same run. Inputs are
// made at start from fixed seeds; patterns have 4 to 12 bytes and are added through the compiler's rule
// entry as hex runs, so any byte is taken as it is. Two alphabets: every byte value ("bytes", the
// primary case) and printable ASCII ("print", text-like payloads, where far more of the trie is walked).
//  - Build: the per-tag build (trie, failure links, densifying, emission) of 500 and 5,000 patterns; target:
//    time per pattern byte at 5,000 within 2 times that at 500. The build is dominated by first touches of
//    fresh memory (every trie state carries a 1 KB transition row), so each round starts from a trimmed
//    heap, as the one build of a compiler run does; otherwise the small builds reuse pages kept from the
//    last round and the large ones do not, and the ratio measures the allocator.
//  - Scan: the reference walker over 4 MB of random text with a planted match every 4 KB, at 100, 1,000 and
//    5,000 patterns; baselines a naive multi-pattern scan (every position, every pattern, folded compare)
//    on a 256 KB slice, and one memchr pass as a ceiling. Targets: at 1,000 patterns the walker at least 20
//    times the naive scan; from 100 to 5,000 patterns its throughput falls at most 3 times.
//  - hp_scan of a 16-byte pattern (absent) over 4 MB against a byte-by-byte compare loop; target: at least
//    2 times the loop.
// The second benchmark of each pair prints its ratios as counters; a summary follows the runs.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "zqc.h"
#include "zqx_walker.h"

namespace {

constexpr size_t kText = 4u << 20;
constexpr size_t kSlice = 256u << 10;
constexpr size_t kPlantEvery = 4096;
const char *const kAlphaName[2] = {"bytes", "print"};

uint8_t Fold(uint8_t c) { return (c >= 'A' && c <= 'Z') ? (uint8_t)(c + 32) : c; }

uint8_t RandomByte(std::mt19937 &rng, int alpha) {
    return alpha == 0 ? (uint8_t)(rng() & 0xff) : (uint8_t)(0x20 + rng() % 95);
}

std::vector<std::string> MakePatterns(int count, int alpha, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::string> v;
    v.reserve((size_t)count);
    for (int i = 0; i < count; i++) {
        std::string p;
        int len = 4 + (int)(rng() % 9);
        for (int k = 0; k < len; k++) p += (char)RandomByte(rng, alpha);
        v.push_back(p);
    }
    return v;
}

std::string HexRun(const std::string &p) {
    std::string hex = "|";
    char b[4];
    for (unsigned char c : p) {
        snprintf(b, sizeof b, "%02x ", c);
        hex += b;
    }
    hex.back() = '|';
    return hex;
}

void Fail(const char *what) {
    fprintf(stderr, "bench_zqc_patterns: %s\n", what);
    exit(1);
}

// Opens a compilation and adds the patterns to tag 0.
// A rule set of one filter with one payload rule per pattern, read as the compiler reads its input.
void BeginWith(zqx_header *hdr, const std::vector<std::string> &pats) {
    std::string doc = "<?xml version=\"1.0\"?>\n<fset>\n<filter>\n";
    for (const auto &p : pats) doc += "<rule pat=\"" + HexRun(p) + "\">setstate 1</rule>\n";
    doc += "</filter>\n</fset>\n";
    memset(hdr, 0, sizeof *hdr);
    zqx_parse_begin("/nonexistent", hdr);
    BIO *chain = BIO_push(BIO_new(BIO_f_buffer()), BIO_new_mem_buf(doc.data(), (int)doc.size()));
    zqx_parse_read(chain);
    BIO_free_all(chain);
    if (pinfo->errcount) Fail("pattern refused");
}

void FreeDescriptor(zqx_acdesc *d) {
    zqx_acdesc_free_arrays(d);
    memset(d, 0, sizeof *d);
}

/* ---- build ---- */

std::map<std::pair<int, int>, double> g_build_ns;  // (alphabet, patterns) -> ns per pattern byte

void BM_Build(benchmark::State &state) {
    const int n = (int)state.range(0), alpha = (int)state.range(1);
    std::vector<std::string> pats = MakePatterns(n, alpha, 1000u + (uint32_t)n);
    size_t bytes = 0;
    for (const auto &p : pats) bytes += p.size();
    static zqx_header hdr;
    BeginWith(&hdr, pats);
    zqx_acdesc *d = &pinfo->main->ac[0];
    double total = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        zqx_build_tag_automata(pinfo);
        auto t1 = std::chrono::steady_clock::now();
        total += std::chrono::duration<double, std::nano>(t1 - t0).count();
        state.PauseTiming();
        if (!d->nstates) Fail("no automaton");
        FreeDescriptor(d);
        malloc_trim(0);  // every build starts from a returned heap, as the one build of a compiler run does
        state.ResumeTiming();
    }
    zqx_parse_finish();
    zqx_free_tables(&hdr);
    double ns = total / (double)state.iterations() / (double)bytes;
    g_build_ns[{alpha, n}] = ns;
    state.SetLabel(kAlphaName[alpha]);
    state.counters["ns_per_byte"] = ns;
    if (n != 500 && g_build_ns.count({alpha, 500})) state.counters["x_per_byte_500"] = ns / g_build_ns[{alpha, 500}];
}

/* ---- scan ---- */

struct ScanSet {
    std::vector<std::string> pats;
    std::vector<std::string> folded;
    zqx_header *hdr = nullptr;
};

std::string g_text[2];
std::map<std::pair<int, int>, ScanSet> g_sets;

const std::string &Text(int alpha) {
    std::string &t = g_text[alpha];
    if (t.empty()) {
        std::mt19937 rng(77 + (uint32_t)alpha);
        t.resize(kText);
        for (auto &c : t) c = (char)RandomByte(rng, alpha);
    }
    return t;
}

ScanSet &Set(int n, int alpha) {
    auto key = std::make_pair(alpha, n);
    auto it = g_sets.find(key);
    if (it != g_sets.end()) return it->second;
    ScanSet &s = g_sets[key];
    s.pats = MakePatterns(n, alpha, 5000u + (uint32_t)n);
    for (const auto &p : s.pats) {
        std::string f;
        for (unsigned char c : p) f += (char)Fold(c);
        s.folded.push_back(f);
    }
    s.hdr = new zqx_header;
    BeginWith(s.hdr, s.pats);
    zqx_parse_finish();
    if (!s.hdr->main->ac[0].nstates) Fail("no automaton");
    return s;
}

// The text of one alphabet with every 4 KB one of the set's patterns planted, letters in random case.
std::string Planted(const ScanSet &s, int alpha) {
    std::string t = Text(alpha);
    std::mt19937 rng(99);
    for (size_t off = 100; off + 16 < t.size(); off += kPlantEvery) {
        const std::string &p = s.pats[rng() % s.pats.size()];
        for (size_t k = 0; k < p.size(); k++) {
            uint8_t c = (uint8_t)p[k];
            if ((rng() & 1) && c >= 'a' && c <= 'z') c = (uint8_t)(c - 32);
            else if ((rng() & 1) && c >= 'A' && c <= 'Z') c = (uint8_t)(c + 32);
            t[off + k] = (char)c;
        }
    }
    return t;
}

std::map<int, double> g_memchr_bps;                 // by alphabet, bytes per second
std::map<std::pair<int, int>, double> g_naive_bps;  // (alphabet, patterns)
std::map<std::pair<int, int>, double> g_walk_bps;

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ScanMemchrCeiling(benchmark::State &state) {
    const int alpha = (int)state.range(0);
    const std::string &t = Text(alpha);
    size_t hits = 0;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const char *p = t.data(), *end = t.data() + t.size();
        while ((p = (const char *)memchr(p, 0x01, (size_t)(end - p))) != nullptr) {
            hits++;
            p++;
        }
        benchmark::DoNotOptimize(hits);
    }
    double bps = (double)t.size() * (double)state.iterations() / Seconds(start);
    g_memchr_bps[alpha] = bps;
    state.SetLabel(kAlphaName[alpha]);
    state.SetBytesProcessed((int64_t)(t.size() * state.iterations()));
}

void BM_ScanNaiveBaseline(benchmark::State &state) {
    const int n = (int)state.range(0), alpha = (int)state.range(1);
    ScanSet &s = Set(n, alpha);
    const std::string text = Planted(s, alpha).substr(0, kSlice);
    const uint8_t *t = (const uint8_t *)text.data();
    size_t hits = 0;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (size_t pos = 0; pos < text.size(); pos++) {
            for (const auto &p : s.folded) {
                size_t m = p.size();
                if (pos + m > text.size()) continue;
                size_t k = 0;
                while (k < m && Fold(t[pos + k]) == (uint8_t)p[k]) k++;
                if (k == m) hits++;
            }
        }
        benchmark::DoNotOptimize(hits);
    }
    double bps = (double)text.size() * (double)state.iterations() / Seconds(start);
    g_naive_bps[{alpha, n}] = bps;
    state.SetLabel(kAlphaName[alpha]);
    state.SetBytesProcessed((int64_t)(text.size() * state.iterations()));
    state.counters["matches"] = (double)hits / (double)state.iterations();
}

void BM_ScanWalker(benchmark::State &state) {
    const int n = (int)state.range(0), alpha = (int)state.range(1);
    ScanSet &s = Set(n, alpha);
    const std::string text = Planted(s, alpha);
    const zqx_acdesc *d = &s.hdr->main->ac[0];
    size_t hits = 0;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto v = zqxt::Walk(d, (const uint8_t *)text.data(), text.size());
        hits = v.size();
        benchmark::DoNotOptimize(v.data());
    }
    double bps = (double)text.size() * (double)state.iterations() / Seconds(start);
    g_walk_bps[{alpha, n}] = bps;
    state.SetLabel(kAlphaName[alpha]);
    state.SetBytesProcessed((int64_t)(text.size() * state.iterations()));
    state.counters["matches"] = (double)hits;
    state.counters["dense_rows"] = d->ndense;
    state.counters["states"] = d->nstates;
    if (g_naive_bps.count({alpha, n})) state.counters["x_naive"] = bps / g_naive_bps[{alpha, n}];
    if (n != 100 && g_walk_bps.count({alpha, 100})) state.counters["fall_from_100"] = g_walk_bps[{alpha, 100}] / bps;
    if (g_memchr_bps.count(alpha)) state.counters["of_memchr"] = bps / g_memchr_bps[alpha];
}

/* ---- Horspool ---- */

struct HpInput {
    std::string text;
    std::string pat;  // as given
    std::string low;  // folded, what a no-case record compares against
};

const HpInput &Hp() {
    static HpInput in;
    if (in.text.empty()) {
        in.text = Text(1);
        std::mt19937 rng(4242);
        do {
            in.pat.clear();
            for (int k = 0; k < 16; k++) in.pat += (char)RandomByte(rng, 1);
            in.low.clear();
            for (unsigned char c : in.pat) in.low += (char)trlower[c];
        } while (memmem(in.text.data(), in.text.size(), in.pat.data(), 16) != nullptr);
    }
    return in;
}

std::map<int, double> g_bytewise_ns, g_hp_ns;  // by no-case

void BM_BytewiseBaseline(benchmark::State &state) {
    const int nocase = (int)state.range(0);
    const HpInput &in = Hp();
    const uint8_t *t = (const uint8_t *)in.text.data();
    const uint8_t *p = (const uint8_t *)(nocase ? in.low.data() : in.pat.data());
    const size_t len = in.text.size(), m = 16;
    long found = -1;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        found = -1;
        for (size_t b = 0; b + m <= len && found < 0; b++) {
            size_t j = 0;
            if (nocase)
                while (j < m && trlower[t[b + j]] == p[j]) j++;
            else
                while (j < m && t[b + j] == p[j]) j++;
            if (j == m) found = (long)(b + m);
        }
        benchmark::DoNotOptimize(found);
    }
    g_bytewise_ns[nocase] = Seconds(start) * 1e9 / (double)state.iterations();
    if (found >= 0) Fail("pattern found in the text");
    state.SetLabel(nocase ? "no case" : "case");
    state.SetBytesProcessed((int64_t)(len * state.iterations()));
}

void BM_HpScan(benchmark::State &state) {
    const int nocase = (int)state.range(0);
    const HpInput &in = Hp();
    static zqx_hpstr rec;
    hp_prep((const uint8_t *)in.pat.data(), 16, &rec, nocase);
    const uint8_t *p = (const uint8_t *)(nocase ? in.low.data() : in.pat.data());
    int found = 0;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        found = hp_scan(&rec, p, (const uint8_t *)in.text.data(), (uint32_t)in.text.size(), 0);
        benchmark::DoNotOptimize(found);
    }
    double ns = Seconds(start) * 1e9 / (double)state.iterations();
    g_hp_ns[nocase] = ns;
    if (found >= 0) Fail("pattern found in the text");
    state.SetLabel(nocase ? "no case" : "case");
    state.SetBytesProcessed((int64_t)(in.text.size() * state.iterations()));
    if (g_bytewise_ns.count(nocase)) state.counters["x_bytewise"] = g_bytewise_ns[nocase] / ns;
}

BENCHMARK(BM_Build)->Args({500, 0})->Args({5000, 0})->Args({500, 1})->Args({5000, 1})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanMemchrCeiling)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScanNaiveBaseline)
    ->Args({100, 0})->Args({1000, 0})->Args({5000, 0})
    ->Args({100, 1})->Args({1000, 1})->Args({5000, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanWalker)
    ->Args({100, 0})->Args({1000, 0})->Args({5000, 0})
    ->Args({100, 1})->Args({1000, 1})->Args({5000, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BytewiseBaseline)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HpScan)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
    zqc_build_case_tables();
    zqc_stdout = 0;  // statistics lines of every build would drown the report
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (int a = 0; a < 2; a++) {
        if (g_build_ns.count({a, 500}) && g_build_ns.count({a, 5000}))
            printf("[%s] build per pattern byte, 5000 / 500 patterns = %.2f (target: at most 2)\n", kAlphaName[a],
                   g_build_ns[{a, 5000}] / g_build_ns[{a, 500}]);
        if (g_walk_bps.count({a, 1000}) && g_naive_bps.count({a, 1000}))
            printf("[%s] walker / naive scan at 1000 patterns = %.1f (target: at least 20)\n", kAlphaName[a],
                   g_walk_bps[{a, 1000}] / g_naive_bps[{a, 1000}]);
        if (g_walk_bps.count({a, 100}) && g_walk_bps.count({a, 5000}))
            printf("[%s] walker throughput 100 / 5000 patterns = %.2f (target: at most 3)\n", kAlphaName[a],
                   g_walk_bps[{a, 100}] / g_walk_bps[{a, 5000}]);
        if (g_walk_bps.count({a, 1000}) && g_memchr_bps.count(a))
            printf("[%s] walker at 1000 patterns / memchr ceiling = %.3f\n", kAlphaName[a],
                   g_walk_bps[{a, 1000}] / g_memchr_bps[a]);
    }
    for (int nc = 0; nc < 2; nc++)
        if (g_hp_ns.count(nc) && g_bytewise_ns.count(nc))
            printf("hp_scan (%s) / byte-by-byte compare loop speed = %.2f (target: at least 2)\n",
                   nc ? "no case" : "case", g_bytewise_ns[nc] / g_hp_ns[nc]);
    for (auto &s : g_sets) {
        zqx_free_tables(s.second.hdr);
        delete s.second.hdr;
    }
    return 0;
}
