// Hostile archives through the stand-in scan engine, each beside a plain file of the same size scanned in
// the same run, with the archive settings scan control applies (10 members, 20 layers, the configuration's
// member size and in-memory sizes, a temporary folder). The nested archive also reports how far one scan's
// peak resident size rises above the plain file's, measured in a child process per scan.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "pirk.h"
#include "pirk_fixture.h"

namespace {

using pt::MakeZip;
using pt::SharedEntries;
using pt::WriteFile;

// Takes every report and asks for no action, as a scan of a clean file would.
int TakeReport(KxC, KxPFCB *, int32_t, int32_t *) { return 0; }

// Built lazily by F() on first use, so only when some benchmark runs; construction failures throw
// out of that benchmark.
struct Fixture {
    std::string dir, tmp;
    KxC ctx = nullptr;
    struct File {
        std::string hostile, plain;
    };
    File many, shared, nested, names;
    std::string shared_once;  // the shared member in an archive that lists it once

    Fixture() {
        char tmpl[] = "/tmp/bench_pirk_XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
        dir = tmpl;
        tmp = dir + "/tmp";
        if (mkdir(tmp.c_str(), 0700) != 0) throw std::runtime_error("mkdir");
        // A minimal pattern file in dir, taken up by the prefix later passed to
        // KxReadVirusPattern.
        WriteFile(dir + "/zkr$wmn.100", "version 1\n");
        if (KxInit(0, "QEL", nullptr, &ctx) != 0 || KxSetPatternPath(ctx, dir.c_str()) != 0)
            throw std::runtime_error("engine");
        KxPatternState st = 0;
        if (KxReadVirusPattern(ctx, nullptr, "zkr$wmn.", &st) != 0) throw std::runtime_error("patterns");
        // What scan control sets from the default configuration.
        KxSetDecompressLayer(ctx, 20);
        KxSetExtractFileCountLimit(ctx, 10);
        KxSetExtractFileRatioLimit(ctx, 0);
        // 2147483647 is the largest 32-bit signed value.
        KxSetExtractFileSizeLimit(ctx, 2147483647);
        // 409600 bytes is 400 KiB, the 0.39 MiB the nested report quotes.
        KxSetMemoryDecompressSize(ctx, 409600);
        KxSetTempPath(ctx, tmp.c_str());
        KxSetProcessFileCallBackFunc(ctx, TakeReport);

        std::vector<pt::ZipItem> empty;
        // 65000 members named e0 to e64999, all with empty content.
        for (int i = 0; i < 65000; i++) empty.push_back({"e" + std::to_string(i), "", true});
        many = Keep("many", MakeZip(empty));

        // 60u << 20 is 62,914,560 zero bytes, the 60 MiB member.
        std::string once = MakeZip({{"z.bin", std::string(60u << 20, '\0')}});
        shared = Keep("shared", SharedEntries(once, 110));
        shared_once = dir + "/once.zip";
        WriteFile(shared_once, once);

        // Every layer holds a large stored padding member, so each layer's archive is large once extracted
        // and small once packed by the layer above.
        std::string layer = MakeZip({{"deep.txt", "the innermost member\n"}});
        // Each of the 19 wraps adds an 8 MiB (8,388,608-byte) pad.bin beside the archive below it.
        for (int i = 0; i < 19; i++)
            layer = MakeZip({{"pad.bin", std::string(8u << 20, '\0'), true}, {"next.zip", layer}});
        nested = Keep("nested", MakeZip({{"next.zip", layer}}));

        // The hostile file is rewritten on every iteration by Named; the plain one is 65 bytes.
        names.hostile = dir + "/named.txt";
        names.plain = dir + "/plain_named.txt";
        WriteFile(names.plain, std::string(64, 'x') + "\n");
    }
    // Runs only through the delete at the end of main, after KxQuit, removing the whole temporary
    // folder.
    ~Fixture() {
        KxQuit(ctx);
        std::string cmd = "rm -rf '" + dir + "'";
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
    }
    // Every plain file gets non-archive content of the hostile file's size: byte i is 'a' + (i *
    // 7) % 26, so a, h, o, v, c, ...
    File Keep(const std::string &name, const std::string &data) {
        File f{dir + "/" + name + ".zip", dir + "/" + name + ".plain"};
        WriteFile(f.hostile, data);
        std::string plain(data.size(), '\0');
        for (size_t i = 0; i < plain.size(); i++) plain[i] = static_cast<char>('a' + i * 7 % 26);
        WriteFile(f.plain, plain);
        return f;
    }
    int Scan(const std::string &path) {
        KxScanDesc d{path.c_str(), path.c_str(), nullptr, KxRESTYPE_PATH};
        return KxScanResource(ctx, &d, nullptr);
    }
    // Peak resident size (KiB) of a child that scans path once.
    long PeakOfOneScan(const std::string &path) {
        // The child's result comes back over the pipe; -1 means the pipe failed or fewer bytes
        // than a long arrived.
        int p[2];
        if (pipe(p) != 0) return -1;
        pid_t pid = fork();
        if (pid == 0) {
            close(p[0]);
            Scan(path);
            struct rusage ru {};
            getrusage(RUSAGE_SELF, &ru);
            // ru_maxrss is the peak in kilobytes on Linux, and it includes the memory the child
            // inherited with the fixture, hence BM_Nested takes a difference.
            long kb = ru.ru_maxrss;
            ssize_t w = write(p[1], &kb, sizeof kb);
            _exit(w == sizeof kb ? 0 : 1);
        }
        close(p[1]);
        long kb = -1;
        if (read(p[0], &kb, sizeof kb) != sizeof kb) kb = -1;
        close(p[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        return kb;
    }
};

// Stays null when no benchmark ran; main then skips the sizes line.
Fixture *g_fixture = nullptr;
Fixture &F() {
    if (!g_fixture) g_fixture = new Fixture();
    return *g_fixture;
}

long SizeOf(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

void Run(benchmark::State &state, const std::string &path) {
    for (auto _ : state)
        if (F().Scan(path) != 0) state.SkipWithError("scan failed");
}

void BM_ManyMembers(benchmark::State &s) { Run(s, F().many.hostile); }
void BM_ManyMembersPlain(benchmark::State &s) { Run(s, F().many.plain); }
void BM_SharedEntries(benchmark::State &s) { Run(s, F().shared.hostile); }
void BM_SharedEntriesPlain(benchmark::State &s) { Run(s, F().shared.plain); }
void BM_SharedEntriesOnce(benchmark::State &s) { Run(s, F().shared_once); }
// -1 means not measured, and main skips that report.
double g_nested_peak_mib = -1;
void BM_Nested(benchmark::State &s) {
    Run(s, F().nested.hostile);
    // Measured after the timed loop, so the two forks do not count toward its time.
    long hostile = F().PeakOfOneScan(F().nested.hostile), plain = F().PeakOfOneScan(F().nested.plain);
    if (hostile >= 0 && plain >= 0) {
        // Example: 10240 KiB against 8192 KiB gives 2.0 MiB.
        g_nested_peak_mib = static_cast<double>(hostile - plain) / 1024;
        s.counters["peak_above_plain_MiB"] = g_nested_peak_mib;
    }
}
void BM_NestedPlain(benchmark::State &s) { Run(s, F().nested.plain); }
// A scripted virus name in every scanned file: a fresh one each time, or always the same.
void Named(benchmark::State &s, bool fresh) {
    long i = 0;
    for (auto _ : s) {
        s.PauseTiming();
        // "Name_0" is 6 characters, leaving 24 "x"; fresh names grow as i counts up.
        std::string name = "Name_" + std::to_string(fresh ? i++ : 0);
        WriteFile(F().names.hostile, "PIRK-TEST: virus=" + name + "\n" + std::string(30 - name.size(), 'x'));
        s.ResumeTiming();
        F().Scan(F().names.hostile);
    }
}
void BM_DistinctNames(benchmark::State &s) { Named(s, true); }
void BM_SameName(benchmark::State &s) { Named(s, false); }
void BM_DistinctNamesPlain(benchmark::State &s) { Run(s, F().names.plain); }

// Each pair is registered plain first.
BENCHMARK(BM_ManyMembersPlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManyMembers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SharedEntriesPlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SharedEntriesOnce)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SharedEntries)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NestedPlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Nested)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DistinctNamesPlain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SameName)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DistinctNames)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
    qbench::RatioReporter reporter;
    qbench::RunBenchmarks(&argc, argv, reporter);
    // Checked first so the sizes line never builds the fixture by itself.
    if (g_fixture)
        std::printf("archives: %ld bytes of empty members, %ld bytes of shared entries, %ld bytes nested\n",
                    SizeOf(F().many.hostile), SizeOf(F().shared.hostile), SizeOf(F().nested.hostile));
    reporter.PrintRatio("65000 empty members / plain file of the same size", "BM_ManyMembers", "BM_ManyMembersPlain", 3);
    reporter.PrintRatio("110 entries sharing one 60 MiB member / plain file of the same size", "BM_SharedEntries",
                        "BM_SharedEntriesPlain", 20000);
    reporter.PrintRatio("110 entries sharing one 60 MiB member / that member listed once", "BM_SharedEntries",
                        "BM_SharedEntriesOnce", 1.5);
    reporter.PrintRatio("20 nested layers of 8 MiB members / plain file of the same size", "BM_Nested",
                        "BM_NestedPlain", 100000);
    if (g_nested_peak_mib >= 0)
        std::printf("20 nested layers of 8 MiB members: one scan's peak above a plain file's = %.2f MiB "
                    "(target: at most 2, a few times the 0.39 MiB in-memory size)\n",
                    g_nested_peak_mib);
    reporter.PrintRatio("a new scripted name in every file / plain file", "BM_DistinctNames", "BM_DistinctNamesPlain",
                        10);
    reporter.PrintRatio("a new scripted name in every file / the same name every time", "BM_DistinctNames",
                        "BM_SameName", 1.5);
    delete g_fixture;
    return 0;
}
