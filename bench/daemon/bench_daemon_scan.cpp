// A manual scan end to end in the built daemon, as the agent drives it: the daemon started from the bench
// build's own installation root (tools/install-root lays it out, the build's modules and the installed
// mapping), the global configuration with the multi-thread switch on (T workers) and the sample VM
// configuration of daemon/install pointing at a generated tree, applied over the command socket. One scan is
// timed from request code 4 on the command socket to its "9002|..." end line at the agent's event socket,
// which must count every file as scanned and every EICAR file as detected. The sample configuration denies
// access to what it detects, so the tree stays as it is from one scan to the next.
//
// The tree, made once: 20,000 files in 441 folders on two levels, sizes drawn from 512 B, 2, 4, 16 and 64 KiB
// (about 350 MB), every thousandth file holding only the EICAR string.
// Baseline in the same run: T threads that read every file whole (open, 64 KiB reads, close), the list split
// among them. T = 8, or the cores if fewer.
// Target: the scan at most 5 times the baseline.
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
const char kVm[] = "0000-0000-0000";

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

void StartDaemon()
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
             "<ScanLimitationSetting maxFileScanSize=\"40\" multiThreadScan=\"1\" multiThreadScanCount=\"%d\"/>",
             g_threads);
    std::string global = Replace(ReadFile(install + "sample_global_config.xml"),
                                 "<ScanLimitationSetting maxFileScanSize=\"40\"/>", limits);
    std::string vm = Replace(ReadFile(install + "sample_vm_config.xml"), "@SAMPLE_DIR@", g_tree);
    if (Request(ZqAmRqHdr::SET_GLOBAL_CONFIG, "", global, true) != 0)
        Die("the global configuration was refused");
    if (Request(ZqAmRqHdr::SET_VM_CONFIG, kVm, vm, false) != 0)
        Die("the VM configuration was refused");
    // Scan control takes the configuration over asynchronously: the first scan that counts the whole tree
    // shows it arrived. It also warms the page cache.
    std::string end;
    for (int i = 0; !ScanOnce(&end); i++) {
        if (i == 20)
            Die("no scan counted the tree; the last end line: " + end);
        sleep(1);
    }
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
    }
    std::string cmd = "rm -rf '" + g_tree + "'";
    if (system(cmd.c_str()) != 0)
        fprintf(stderr, "bench_daemon_scan: %s stays behind\n", g_tree.c_str());
}

void BM_DaemonManualScan(benchmark::State &state)
{
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        std::string end;
        bool counted = ScanOnce(&end);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (!counted) {
            state.SkipWithError(("end line: " + end).c_str());
            break;
        }
    }
    state.counters["files"] = kFiles;
}

void BM_ParallelRead(benchmark::State &state)
{
    qbench::TimeParallelRead(state, g_files, g_threads);
}

}  // namespace

BENCHMARK(BM_ParallelRead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DaemonManualScan)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    g_threads = std::min(8, (int)std::thread::hardware_concurrency());
    if (g_threads < 1)
        g_threads = 1;
    StartDaemon();
    qbench::RatioReporter reporter;
    qbench::RunBenchmarks(&argc, argv, reporter);
    printf("threads T = %d\n", g_threads);
    reporter.PrintRatio("daemon manual scan with T workers / parallel read",
                        "BM_DaemonManualScan/iterations:3/manual_time", "BM_ParallelRead/iterations:5/manual_time", 5);
    StopDaemon();
    return 0;
}
