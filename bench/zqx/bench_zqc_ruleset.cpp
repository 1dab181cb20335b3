// The whole compiler over realistic rule sets against its input chain into Expat, measured in the same
// run. Rule sets of 1,000 and 10,000 rules (fixed seed) are made and enciphered at start: half payload
// rules (4-8 per filter, a protocol token plus 3-8 printable bytes, one in ten with a class or hex run, 2-4
// lines of code, one in fifty counting), half packet filters (IPv4/IPv6 hosts, masks, ranges, ports, one in
// five naming a list, Flags on one in three), beside 40 connection types (4 with types, subs, events and
// variables), 30 settings, 3 interface configurations, 4 logging policies and logRules -1.
// Timed: the input chain, parsefilters and zqx_write_filters to a temporary file; every round starts from a
// trimmed heap. Baseline: the same file through the same chain into Expat with empty callbacks.
// Targets: time per rule at 10,000 within 1.25 times that at 1,000; at 10,000 rules at most 10 times the
// baseline. The table bytes per rule are printed beside them.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "zqc.h"
#include "zqc_bench_util.h"

namespace {

void Fail(const char *what) {
    fprintf(stderr, "bench_zqc_ruleset: %s\n", what);
    exit(1);
}

struct Gen {
    std::mt19937 rng{20261217};
    uint32_t R(uint32_t n) { return rng() % n; }
    std::string Printable(int n) {
        static const char set[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,:;/-_=+*()[]{}?!";
        std::string s;
        for (int i = 0; i < n; i++) s += set[R(sizeof set - 1)];
        return s;
    }
    std::string Ip4() {
        return std::to_string(1 + R(223)) + "." + std::to_string(R(256)) + "." + std::to_string(R(256)) + "." +
               std::to_string(1 + R(254));
    }
    std::string Ip6() {
        char b[64];
        snprintf(b, sizeof b, "2001:db8:%x:%x::%x", R(65536), R(65536), 1 + R(65535));
        return b;
    }
};

std::string MakeDocument(int rules) {
    Gen g;
    std::string d = "<?xml version=\"1.0\"?>\n<fset>\n";
    // 30 settings: the compiler's own names and table rows of plain kinds.
    d += "<SystemSetting name=\"agentPort\" value=\"4118\"/>\n<SystemSetting name=\"managerPort\" value=\"4120\"/>\n"
         "<SystemSetting name=\"logRules\" value=\"-1\"/>\n";
    int settings = 3;
    for (const setting_row *r = zqx_system_settings; r->name && settings < 30; r++) {
        const char *v = r->kind == SK_BOOL ? "true" : (r->kind == SK_NUM || r->kind == SK_MSEC) ? "100" : nullptr;
        if (!v) continue;
        d += std::string("<SystemSetting name=\"") + r->name + "\" value=\"" + v + "\"/>\n";
        settings++;
    }
    // 40 connection types; every tenth defines a type, a sub, an event and variables.
    for (int t = 1; t <= 40; t++) {
        int p = 2000 + 10 * t;
        d += "<conType ctype=\"" + std::to_string(t) + "\" tcp=\"1\" port=\"" + std::to_string(p) + "-" +
             std::to_string(p + 5) + "\" name=\"app" + std::to_string(t) + "\">\n";
        if (t % 10 == 0) {
            std::string n = "app" + std::to_string(t);
            d += "  <type name=\"" + n + ":msg\"><be/><int2/><string pat=\"HDR\"/><munch pat=\"^ \"/><regex "
                 "pat=\"a+b\"/></type>\n  <sub name=\"" + n + "_sub\">loadimm r1 1\n    setstate 2</sub>\n"
                 "  <event name=\"" + n + ":ev\"/>\n  <var name=\"" + n + ":v\" scope=\"connection\"/>\n  <var name=\"" +
                 n + ":g\" scope=\"global\"/>\n";
        }
        d += "</conType>\n";
    }
    for (int i = 0; i < 3; i++)
        d += "<InterfaceConfig interface=\"" + std::to_string(i) + "\" EnableTCPStatefulInspection=\"true\" "
             "EnableUDPStatefulInspection=\"true\" IncomingConnectionLimit=\"1000\"/>\n";
    // Payload rules.
    static std::vector<std::string> tokens;
    if (tokens.empty())
        for (int i = 0; i < 200; i++) tokens.push_back("proto" + std::to_string(i) + "-");
    int payload = rules / 2, made = 0, filter = 0;
    while (made < payload) {
        int t = 1 + filter % 40;
        d += "<filter ctype=\"" + std::to_string(t) + "\" id=\"" + std::to_string(filter) + "\" name=\"f" +
             std::to_string(filter) + "\">\n";
        int n = 4 + (int)g.R(5);
        for (int k = 0; k < n && made < payload; k++) {
            std::string pat = tokens[g.R(200)] + g.Printable(3 + (int)g.R(6));
            std::string x;
            for (char c : pat) {
                if (c == '<') x += "&lt;";
                else if (c == '>') x += "&gt;";
                else if (c == '&') x += "&amp;";
                else if (c == '"') x += "&quot;";
                else x += c;
            }
            if (g.R(10) == 0) x += g.R(2) ? "\\d" : "|0d 0a|";
            bool counting = g.R(50) == 0 && made + 1 < payload;
            d += "  <rule pat=\"" + x + "\" state=\"" + std::to_string(1 + g.R(3)) + "\">eq r1 " +
                 std::to_string(g.R(100)) + "\n    loadimm r2 " + std::to_string(g.R(1000));
            int lines = 2 + (int)g.R(3);
            if (lines > 2) d += "\n    add r2 r1";
            if (lines > 3) d += "\n    setstate " + std::to_string(1 + g.R(4));
            if (counting) d += "\n    startcount";
            d += "</rule>\n";
            made++;
            if (counting) {
                d += "  <counter pat=\"" + tokens[g.R(200)] + "next\">clrcount 1\n    setstate 1</counter>\n";
                made++;
                k++;
            }
        }
        d += "</filter>\n";
        filter++;
    }
    // Packet engine: lists, logging policies, packet filters.
    d += "<PacketEngine>\n";
    int packet = rules - payload, nlists = packet / 50 > 0 ? packet / 50 : 1;
    for (int i = 1; i <= nlists; i++) {
        if (i % 2)
            d += "  <IpList id=\"" + std::to_string(i) + "\" items=\"" + g.Ip4() + "/24," + g.Ip4() + "-" + g.Ip4() +
                 "," + g.Ip6() + "\"/>\n";
        else
            d += "  <PortList id=\"" + std::to_string(i) + "\" items=\"" + std::to_string(1 + g.R(1000)) + "," +
                 std::to_string(2000 + g.R(1000)) + "-" + std::to_string(4000 + g.R(1000)) + "\"/>\n";
    }
    for (int i = 0; i < 4; i++)
        d += "  <LoggingPolicy id=\"" + std::to_string(10 + i) + "\" priority=\"" + std::to_string(20 + i) +
             "\" frameType=\"0x800\" protocol=\"6\"><Field name=\"Status\" value=\"*\"/><Field name=\"DestPort\" "
             "from=\"1024\"/></LoggingPolicy>\n";
    for (int i = 0; i < packet; i++) {
        d += "  <PacketFilter id=\"" + std::to_string(i) + "\" priority=\"" + std::to_string(g.R(5)) +
             "\" filterAction=\"" + std::to_string(g.R(5)) + "\" protocol=\"" + (g.R(2) ? "6" : "17") +
             "\" frameType=\"" + (g.R(4) ? "0x800" : "0x86dd") + "\">";
        if (g.R(3) == 0) d += "<Flags tcpFlags=\"18\" anyFlags=\"1\"/>";
        std::string src, dst;
        switch (g.R(4)) {
        case 0: src = "ip=\"" + g.Ip4() + "\""; break;
        case 1: src = "ip=\"" + g.Ip4() + "\" ipMask=\"255.255.0.0\""; break;
        case 2: src = "ipFrom=\"" + g.Ip4() + "\" ipTo=\"" + g.Ip4() + "\""; break;
        default: src = "ip=\"" + g.Ip6() + "\" ipMask=\"64\"";
        }
        dst = "ports=\"" + std::to_string(1 + g.R(60000)) + "\"";
        if (g.R(5) == 0) {
            int l = 1 + (int)g.R((uint32_t)nlists);
            if (l % 2)
                src = "ipListId=\"" + std::to_string(l) + "\"";
            else
                dst = "portListId=\"" + std::to_string(l) + "\"";
        }
        d += "<SourceInfo " + src + "/><DestInfo " + dst + "/></PacketFilter>\n";
    }
    d += "</PacketEngine>\n</fset>\n";
    return d;
}

std::string g_dir;
std::map<int, std::string> g_files;
std::map<int, double> g_base_ns, g_comp_ns;  // per rule
std::map<int, double> g_table_bytes;         // per rule

// The compiler's work after its options: input chain, parse, write.
long CompileOnce(const std::string &file, const std::string &out) {
    static zqx_header hdr;
    FILE *in = fopen(file.c_str(), "rb");
    BIO *chain = in ? zqc_crypto_setup(in) : nullptr;
    if (!chain) Fail("input chain");
    memset(&hdr, 0, sizeof hdr);
    parsefilters(g_dir.c_str(), chain, &hdr);
    zqc_crypto_cleanup(chain);
    fclose(in);
    FILE *fp = fopen(out.c_str(), "wb");
    if (!fp || zqx_write_filters(&hdr, fp) != 0) Fail("table write failed");
    fclose(fp);
    struct stat st;
    return stat(out.c_str(), &st) == 0 ? (long)st.st_size : 0;
}

const std::string &RuleSet(int rules) {
    auto it = g_files.find(rules);
    if (it != g_files.end()) return it->second;
    std::string plain = g_dir + "/rules" + std::to_string(rules) + ".xml";
    std::string enc = g_dir + "/rules" + std::to_string(rules) + ".enc";
    std::string doc = MakeDocument(rules);
    if (!zqcbench::WriteEnciphered(ENCIPHER_BIN, doc, plain, enc)) Fail("cannot write or encipher the rule set");
    // One checked compilation with diagnostics on: a rule set with errors would end the process.
    zqc_stdout = 1;
    int saved = dup(1);
    FILE *null = fopen("/dev/null", "w");
    fflush(stdout);
    dup2(fileno(null), 1);
    long bytes = CompileOnce(enc, g_dir + "/check.qkf");
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    fclose(null);
    zqc_stdout = 0;
    unlink((g_dir + "/check.qkf").c_str());
    g_table_bytes[rules] = (double)bytes / rules;
    return g_files[rules] = enc;
}

void BM_ChainExpatBaseline(benchmark::State &state) {
    const int n = (int)state.range(0);
    const std::string &file = RuleSet(n);
    double total = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        if (!zqcbench::ChainIntoExpat(file)) Fail("baseline pass failed");
        total += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    }
    double ns = total / (double)state.iterations() / n;
    g_base_ns[n] = ns;
    state.counters["ns_per_rule"] = ns;
}

void BM_Compile(benchmark::State &state) {
    const int n = (int)state.range(0);
    const std::string &file = RuleSet(n);
    std::string out = g_dir + "/out.qkf";
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        malloc_trim(0);  // every round from a returned heap, as the one compilation of a process
        state.ResumeTiming();
        auto t0 = std::chrono::steady_clock::now();
        CompileOnce(file, out);
        total += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    }
    unlink(out.c_str());
    double ns = total / (double)state.iterations() / n;
    g_comp_ns[n] = ns;
    state.counters["ns_per_rule"] = ns;
    state.counters["table_bytes_per_rule"] = g_table_bytes[n];
    if (g_base_ns.count(n)) state.counters["x_baseline"] = ns / g_base_ns[n];
}

BENCHMARK(BM_ChainExpatBaseline)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Compile)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChainExpatBaseline)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Compile)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    char tmpl[] = "/tmp/bench_zqc_ruleset_XXXXXX";
    if (!mkdtemp(tmpl)) Fail("no temporary folder");
    g_dir = tmpl;
    zqc_build_case_tables();
    zqc_stdout = 0;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const auto &f : g_files) unlink(f.second.c_str());
    rmdir(g_dir.c_str());
    for (int n : {1000, 10000})
        if (g_base_ns.count(n) && g_comp_ns.count(n))
            printf("compile / chain+Expat baseline at %d rules = %.2f%s; table %.0f bytes per rule\n", n,
                   g_comp_ns[n] / g_base_ns[n], n == 10000 ? " (target: at most 10)" : "", g_table_bytes[n]);
    if (g_comp_ns.count(1000) && g_comp_ns.count(10000))
        printf("compile per rule, 10000 / 1000 rules = %.2f (target: at most 1.25)\n", g_comp_ns[10000] / g_comp_ns[1000]);
    return 0;
}
