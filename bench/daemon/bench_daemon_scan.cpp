// A manual scan end to end in the built daemon, as the agent drives it: the daemon started from the bench
// build's own installation root (tools/install-root lays it out, the build's modules and the installed
// mapping), a global configuration that sets the on-demand worker pool and the sample VM configuration of
// daemon/install pointing at a generated tree, applied over the command socket. One scan is timed from
// request code 4 on the command socket to its "9002|..." end line at the agent's event socket, which must
// count every file as scanned and every EICAR file as detected. The sample configuration denies access to
// what it detects, so the tree stays as it is from one scan to the next.
//
// Settings: the single-thread mode (multiThreadScan="false") and multiThreadScanCount 1 (which the module
// raises to 2), 2, 4 and 8. Each setting runs in daemons of its own, started afresh without a stored
// configuration, so that the first scan after the pool switched to its threads is counted like the others:
// kStarts daemons of kScansPerStart scans each. For each setting the median and the worst scan.
//
// The tree, made once: 20,000 files in 441 folders on two levels, sizes drawn from 512 B, 2, 4, 16 and 64 KiB
// (about 350 MB), every thousandth file holding only the EICAR string.
// Baseline beside each setting, in the same run: T threads that read every file whole (open, 64 KiB reads,
// close), the list split among them. T = 8, or the cores if fewer.
// Targets: every small pool's (1, 2, 4) worst scan at most 1.2 times the single-thread mode's median; each
// doubling of the count faster (by median); 8 threads at least 3 times faster than the single-thread mode;
// 8 threads at most 5 times the baseline.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "parallel_read.h"
#include "scan_tree.h"
#include "cmd_handler_ipc.h"
#include "fake_agent.h"

namespace {

constexpr int kTopFolders = 20, kSubFolders = 21;  // 20 + 20 * 21 = 440 folders below the tree
constexpr int kFiles = 20000;
constexpr int kDetectEvery = 1000;
constexpr int kStarts = 3, kScansPerStart = 4;
const char kVm[] = "0000-0000-0000";

struct Setting {
    const char *name;
    bool multi;
    int count;
};
const Setting kSettings[] = {{"single", false, 1}, {"1", true, 1}, {"2", true, 2}, {"4", true, 4}, {"8", true, 8}};

std::string g_root, g_work, g_tree;
std::vector<std::string> g_files;
int g_threads = 8;
pid_t g_daemon = -1;
qtest::FakeAgent *g_agent = nullptr;
int32_t g_seq = 0;

[[noreturn]] void Die(const std::string &what)
{
    fprintf(stderr, "bench_daemon_scan: %s\n", what.c_str());
    if (g_daemon > 0)
        kill(g_daemon, SIGKILL);
    exit(1);
}

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// Every `what` of the text replaced.
std::string Replace(std::string text, const std::string &what, const std::string &with)
{
    size_t at = text.find(what);
    if (at == std::string::npos)
        Die("the template lost \"" + what + "\"");
    for (; at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

void MakeTree()
{
    g_files = qbench::MakeScanTree(g_tree, {kTopFolders, kSubFolders, kFiles, kDetectEvery, 41});
}

// One request on a fresh connection to the command socket; the answer's result, or -1 without an answer.
int Request(int32_t code, const std::string &vm, const std::string &body, bool global)
{
    int fd = ZqAmConnectIn(g_work.c_str(), ZQAM_CMD_SOCKET_NAME);
    if (fd < 0)
        return -1;
    ZqAmRqHdr h;
    memset(&h, 0, sizeof(h));
    h.version = 1;
    h.seq = ++g_seq;
    h.code = code;
    memcpy(h.vm_id, vm.data(), std::min(vm.size(), sizeof(h.vm_id) - 1));
    h.data_len = (int32_t)body.size();
    h.flags = global ? ZQAM_FLAG_IS_GLOBAL : 0;
    ZqAmRspHdr r;
    int result = -1;
    if (ZqAmSendAll(fd, &h, sizeof(h)) && ZqAmSendAll(fd, body.data(), body.size()) &&
        ZqAmRecvAll(fd, &r, sizeof(r)) == ZQAM_RECV_DONE) {
        result = r.result;
        std::string rest(r.result == 0 && r.length > 0 ? (size_t)r.length : 0, '\0');
        if (!rest.empty() && ZqAmRecvAll(fd, &rest[0], rest.size()) != ZQAM_RECV_DONE)
            result = -1;
    }
    close(fd);
    return result;
}

// The body of the first "9002|" line after the first `from` events, waiting for it; empty at the deadline.
std::string WaitEndLine(size_t from, std::chrono::seconds deadline)
{
    auto until = std::chrono::steady_clock::now() + deadline;
    for (size_t seen = from;;) {
        if (!g_agent->WaitForEvents(seen + 1, std::chrono::milliseconds(200))) {
            if (std::chrono::steady_clock::now() > until)
                return "";
            continue;
        }
        std::vector<qtest::FakeAgent::Event> events = g_agent->Events();
        for (; seen < events.size(); seen++)
            if (events[seen].hdr.code == ZqAmEvtHdr::AgentEvent && events[seen].body.rfind("9002|", 0) == 0)
                return events[seen].body;
    }
}

// One manual scan, request to end line; false when the line does not count the tree as expected.
bool ScanOnce(std::string *end)
{
    size_t from = g_agent->Events().size();
    if (Request(ZqAmRqHdr::SCAN_ENQUEUE_MANUAL, kVm, "", false) != 0) {
        *end = "the scan request was refused";
        return false;
    }
    *end = WaitEndLine(from, std::chrono::seconds(600));
    // "9002|1|...|scanned|detected"
    char want[64];
    snprintf(want, sizeof(want), "|%d|%d", kFiles, kFiles / kDetectEvery);
    const std::string tail = want;
    return end->size() > tail.size() && end->compare(end->size() - tail.size(), tail.size(), tail) == 0;
}

// Lays out the installation root and makes the tree, once.
void Prepare()
{
    std::string out;
    {
        FILE *p = popen(("'" + std::string(QELO_SOURCE_DIR) + "/tools/install-root' '" QELO_BUILD_DIR "'").c_str(),
                        "r");
        if (!p)
            Die("cannot lay out the installation root");
        char line[4096];
        while (fgets(line, sizeof(line), p))
            out = line;
        if (pclose(p) != 0 || out.empty())
            Die("tools/install-root failed");
    }
    g_root = out.substr(0, out.find_last_not_of("\n") + 1);
    g_work = g_root + "/var/opt/zq_agent/am";
    g_tree = g_root + "/bench-tree";
    // A daemon of an earlier run that was not stopped would keep the sockets: nothing could be measured.
    if (ZqAmConnectIn(g_work.c_str(), ZQAM_CMD_SOCKET_NAME) >= 0)
        Die("a daemon already serves " + g_work + "; stop it first");
    MakeTree();
}

// A fresh daemon without a stored configuration (its pool starts with one thread), configured for `setting`.
void StartDaemon(const Setting &setting)
{
    unlink((g_work + "/amgblcfg.xml").c_str());
    g_agent = new qtest::FakeAgent(g_root + "/var/opt/zq_agent");
    g_daemon = fork();
    if (g_daemon < 0)
        Die("cannot fork");
    if (g_daemon == 0) {
        int fd = open((g_root + "/bench-daemon.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        std::string bin = g_root + "/opt/zq_agent/zq_am";
        execl(bin.c_str(), bin.c_str(), "-n", (char *)nullptr);
        _exit(127);
    }
    int answered = -1;
    for (int i = 0; i < 1200 && answered != 0; i++) {
        answered = Request(ZqAmRqHdr::GET_ZQVA_STATUS, "", "", false);
        if (answered != 0)
            usleep(100000);
    }
    if (answered != 0)
        Die("the command socket never answered; see " + g_root + "/bench-daemon.out");

    const std::string install = std::string(QELO_SOURCE_DIR) + "/daemon/install/";
    char limits[160];
    snprintf(limits, sizeof(limits),
             "<ScanLimitationSetting maxFileScanSize=\"40\" multiThreadScan=\"%s\" multiThreadScanCount=\"%d\"/>",
             setting.multi ? "true" : "false", setting.count);
    std::string global = Replace(ReadFile(install + "sample_global_config.xml"),
                                 "<ScanLimitationSetting maxFileScanSize=\"40\"/>", limits);
    std::string vm = Replace(ReadFile(install + "sample_vm_config.xml"), "@SAMPLE_DIR@", g_tree);
    if (Request(ZqAmRqHdr::SET_GLOBAL_CONFIG, "", global, true) != 0)
        Die("the global configuration was refused");
    if (Request(ZqAmRqHdr::SET_VM_CONFIG, kVm, vm, false) != 0)
        Die("the VM configuration was refused");
}

void StopDaemon()
{
    delete g_agent;
    g_agent = nullptr;
    if (g_daemon <= 0)
        return;
    kill(g_daemon, SIGTERM);
    int status = 0;
    for (int i = 0; i < 600; i++) {
        if (waitpid(g_daemon, &status, WNOHANG) == g_daemon) {
            g_daemon = -1;
            break;
        }
        usleep(100000);
    }
    if (g_daemon > 0) {
        fprintf(stderr, "bench_daemon_scan: the daemon did not stop; killed\n");
        kill(g_daemon, SIGKILL);
        waitpid(g_daemon, &status, 0);
        g_daemon = -1;
    }
}

void RemoveTree()
{
    std::string cmd = "rm -rf '" + g_tree + "'";
    if (system(cmd.c_str()) != 0)
        fprintf(stderr, "bench_daemon_scan: %s stays behind\n", g_tree.c_str());
}

// Scan times in milliseconds by setting, every scan of every daemon.
std::map<std::string, std::vector<double>> g_scans;
// Scans that did not count the tree because scan control had not taken the configuration over yet.
std::map<std::string, int> g_early;

void ManualScans(benchmark::State &state, const Setting &setting)
{
    std::vector<double> &times = g_scans[setting.name];
    int done = 0;
    for (auto _ : state) {
        if (done % kScansPerStart == 0) {
            StopDaemon();
            StartDaemon(setting);
        }
        // Scan control takes the configuration over asynchronously: a scan that does not count the tree ran
        // before it arrived and is tried again (each such scan is reported).
        for (int attempt = 0;; attempt++) {
            auto t0 = std::chrono::steady_clock::now();
            std::string end;
            bool counted = ScanOnce(&end);
            double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            if (counted) {
                state.SetIterationTime(seconds);
                times.push_back(seconds * 1000);
                break;
            }
            g_early[setting.name]++;
            if (attempt == 20 || done % kScansPerStart != 0) {
                state.SkipWithError(("end line: " + end).c_str());
                StopDaemon();
                return;
            }
            sleep(1);
        }
        done++;
    }
    StopDaemon();
    state.counters["files"] = kFiles;
}

void BM_ParallelRead(benchmark::State &state)
{
    qbench::TimeParallelRead(state, g_files, g_threads);
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Worst(const std::vector<double> &v)
{
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

}  // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    g_threads = std::min(8, (int)std::thread::hardware_concurrency());
    if (g_threads < 1)
        g_threads = 1;
    Prepare();
    for (const Setting &setting : kSettings) {
        const std::string name = setting.name;
        benchmark::RegisterBenchmark(("BM_ParallelRead/before_" + name).c_str(), BM_ParallelRead)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(5);
        benchmark::RegisterBenchmark(("BM_DaemonManualScan/" + name).c_str(), ManualScans, setting)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(kStarts * kScansPerStart);
    }
    qbench::RatioReporter reporter;
    qbench::RunBenchmarks(&argc, argv, reporter);
    RemoveTree();

    printf("threads T = %d (baseline readers)\n", g_threads);
    printf("%-8s %6s %10s %10s %10s %12s\n", "setting", "scans", "median ms", "worst ms", "read ms", "median/read");
    for (const Setting &setting : kSettings) {
        const std::vector<double> &t = g_scans[setting.name];
        if (t.empty())
            continue;
        double read = reporter.Time("BM_ParallelRead/before_" + std::string(setting.name) +
                                    "/iterations:5/manual_time");
        printf("%-8s %6zu %10.1f %10.1f %10.1f %12.2f", setting.name, t.size(), Median(t), Worst(t), read,
               read > 0 ? Median(t) / read : 0);
        if (g_early[setting.name])
            printf("   (%d scans before the configuration arrived, not counted)", g_early[setting.name]);
        printf("\n");
    }
    const double single = Median(g_scans["single"]);
    if (single > 0) {
        for (const char *small : {"1", "2", "4"})
            if (!g_scans[small].empty())
                printf("worst scan with %s / single-thread median = %.2f (target: at most 1.2)\n", small,
                       Worst(g_scans[small]) / single);
        const char *counts[] = {"1", "2", "4", "8"};
        for (int i = 1; i < 4; i++)
            if (!g_scans[counts[i]].empty() && !g_scans[counts[i - 1]].empty())
                printf("median with %s / median with %s = %.2f (target: below 1)\n", counts[i], counts[i - 1],
                       Median(g_scans[counts[i]]) / Median(g_scans[counts[i - 1]]));
        if (!g_scans["8"].empty())
            printf("single-thread median / median with 8 = %.2f (target: at least 3)\n",
                   single / Median(g_scans["8"]));
    }
    double read8 = reporter.Time("BM_ParallelRead/before_8/iterations:5/manual_time");
    if (!g_scans["8"].empty() && read8 > 0)
        printf("median with 8 / parallel read = %.2f (target: at most 5)\n", Median(g_scans["8"]) / read8);
    return 0;
}
