// Round trips of request code 10 (appliance status) on persistent connections to the command handler,
// loaded with the event dispatcher by the module manager from an enciphered feature mapping in a temporary
// installation root. Baseline in the same run: an echo server of our own with the same framing (a thread
// per connection, the 68-byte header read exactly, a 12-byte header and a body as long as the code-10
// answer in two writes). On 1 and on 8 connections, one per benchmark thread. Targets: module throughput
// at least 0.6 of the echo's on 1 connection and 0.5 on 8.
#include <benchmark/benchmark.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "cmd_handler_ipc.h"
#include "qelo_common.h"
#include "qelo_content_mgr.h"
#include "qelo_feature_mgr.h"
#include "qelo_module_mgr.h"
#include "qelo_prefix.h"

namespace {

std::string g_work;            // the command handler's working directory
std::string g_echoDir;         // the echo server's folder
size_t g_answerLength = 0;     // length of the code-10 answer

void Die(const char *what)
{
    fprintf(stderr, "bench_cmd_socket: %s\n", what);
    exit(1);
}

void Quiet(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

// One request of code 10 and its answer; the answer's length.
size_t RoundTrip(int fd, int32_t seq)
{
    ZqAmRqHdr h;
    memset(&h, 0, sizeof(h));
    h.version = 1;
    h.seq = seq;
    h.code = ZqAmRqHdr::GET_ZQVA_STATUS;
    ZqAmRspHdr r;
    if (!ZqAmSendAll(fd, &h, sizeof(h)) || ZqAmRecvAll(fd, &r, sizeof(r)) != ZQAM_RECV_DONE || r.seq != seq ||
        r.result != 0 || r.length < 0)
        Die("round trip failed");
    char body[4096];
    if ((size_t)r.length > sizeof(body) || ZqAmRecvAll(fd, body, (size_t)r.length) != ZQAM_RECV_DONE)
        Die("answer failed");
    return (size_t)r.length;
}

// The daemon's side of the work: the dispatcher and the command handler loaded and started by the module
// manager, the state-ready event published, the socket accepting.
void LoadModules()
{
    char tmpl[] = "/tmp/qelo-bench-XXXXXX";
    if (mkdtemp(tmpl) == NULL)
        Die("no temporary folder");
    static std::string root = tmpl;
    qelo_install_root = root.c_str();
    std::string lib = root + "/opt/zq_agent/lib/";
    g_work = root + "/var/opt/zq_agent/am/";
    std::string cmd = "mkdir -p '" + lib + "' '" + g_work + "' '" + root + "/var/opt/zq_agent/patterns'";
    if (system(cmd.c_str()) != 0)
        Die("cannot lay out the root");
    for (const char *name : {"libqelo_eventdispatcher.so", "libqelo_cmdhandler.so"})
        if (symlink((std::string(CMD_BENCH_LIB_DIR) + "/" + name).c_str(), (lib + name).c_str()) != 0)
            Die("cannot link a module");
    if (chdir(g_work.c_str()) != 0 || !ContentMgr::GenerateKeyFile(true))
        Die("no key");
    std::string plain = g_work + "mapping.xml";
    FILE *f = fopen(plain.c_str(), "w");
    if (f == NULL)
        Die("no mapping");
    fputs("<FeatureSetMapping><Product platform=\"1\"><Feature name=\"CORE\">"
          "<Module name=\"libqelo_eventdispatcher.so\" id=\"119000\" args=\"\"/>"
          "<Module name=\"libqelo_cmdhandler.so\" id=\"132000\" args=\"\"/>"
          "</Feature></Product></FeatureSetMapping>", f);
    fclose(f);
    if (!ContentMgr::GetInstance()->EncryptFile(plain.c_str(), (g_work + FeatureMgr::FeatureCfg).c_str()))
        Die("cannot encipher the mapping");
    unlink(plain.c_str());
    FeatureMgr::GetInstance()->Init(1, false);
    if (!FeatureMgr::GetInstance()->LoadFeatureSetMappingFile() || !ModuleMgr::GetInstance()->Init() ||
        !ModuleMgr::GetInstance()->InitAllModules() || !ModuleMgr::GetInstance()->StartAllModules())
        Die("cannot load the modules");
    qelo_event *e = qelo_event_alloc(0);
    e->destination = QELO_EVENT_DISPATCHER;
    e->source = QELO_EVENT_MAIN;
    e->event_id = QELO_EVENT_DISPATCHER_STATE_READY;
    send_qelo_event_async(e);
    qelo_event_release(e);
    for (int i = 0; i < 2000; ++i) {
        int fd = ZqAmConnectIn(g_work.c_str(), ZQAM_CMD_SOCKET_NAME);
        if (fd >= 0) {
            g_answerLength = RoundTrip(fd, 1);
            close(fd);
            return;
        }
        usleep(10000);
    }
    Die("the command socket never came up");
}

// The baseline: the same framing without any dispatch.
void EchoConnection(int fd)
{
    std::string body(g_answerLength, 'x');
    for (;;) {
        ZqAmRqHdr h;
        if (ZqAmRecvAll(fd, &h, sizeof(h)) != ZQAM_RECV_DONE)
            break;
        ZqAmRspHdr r = {h.seq, 0, (int32_t)body.size()};
        if (!ZqAmSendAll(fd, &r, sizeof(r)) || !ZqAmSendAll(fd, body.data(), body.size()))
            break;
    }
    close(fd);
}

void StartEcho()
{
    g_echoDir = std::string(qelo_install_root) + "/echo";
    mkdir(g_echoDir.c_str(), 0700);
    int dirfd = open(g_echoDir.c_str(), O_PATH | O_DIRECTORY);
    struct sockaddr_un addr;
    int lfd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (dirfd < 0 || lfd < 0 || !ZqAmSocketAddressAt(dirfd, "echo", &addr) ||
        bind(lfd, (struct sockaddr *)&addr, sizeof(addr)) != 0 || listen(lfd, 16) != 0)
        Die("no echo server");
    close(dirfd);
    std::thread([lfd] {
        for (;;) {
            int fd = accept(lfd, NULL, NULL);
            if (fd < 0)
                continue;
            std::thread(EchoConnection, fd).detach();
        }
    }).detach();
}

void RunRoundTrips(benchmark::State &state, const std::string &dir, const char *name)
{
    int fd = ZqAmConnectIn(dir.c_str(), name);
    if (fd < 0) {
        state.SkipWithError("cannot connect");
        return;
    }
    int32_t seq = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(RoundTrip(fd, ++seq));
    close(fd);
    state.SetItemsProcessed(state.iterations());
}

void BM_ModuleZqvaStatus(benchmark::State &state)
{
    RunRoundTrips(state, g_work, ZQAM_CMD_SOCKET_NAME);
}

void BM_EchoBaseline(benchmark::State &state)
{
    RunRoundTrips(state, g_echoDir, "echo");
}

// The targets are throughput ratios (module over echo), the inverse of the time ratios RatioReporter prints.
class ThroughputReporter : public qbench::RatioReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs)
            if (!r.error_occurred)
                ns_[r.benchmark_name()] = r.GetAdjustedRealTime();
        RatioReporter::ReportRuns(runs);
    }
    void PrintThroughputRatio(const char *label, const std::string &what, const std::string &base, double atLeast)
    {
        if (ns_[what] > 0 && ns_[base] > 0)
            printf("%s = %.2f (target: at least %.1f)\n", label, ns_[base] / ns_[what], atLeast);
    }

private:
    std::map<std::string, double> ns_;
};

BENCHMARK(BM_ModuleZqvaStatus)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_EchoBaseline)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char **argv)
{
    g_log_set_default_handler(Quiet, NULL);
    LoadModules();
    StartEcho();
    ThroughputReporter reporter;
    qbench::RunBenchmarks(&argc, argv, reporter);
    reporter.PrintThroughputRatio("module/echo round trips per second, 1 connection",
                                  "BM_ModuleZqvaStatus/real_time/threads:1", "BM_EchoBaseline/real_time/threads:1", 0.6);
    reporter.PrintThroughputRatio("module/echo round trips per second, 8 connections",
                                  "BM_ModuleZqvaStatus/real_time/threads:8", "BM_EchoBaseline/real_time/threads:8", 0.5);
    ModuleMgr::GetInstance()->CleanUpModuleInstanceMap();
    std::string rm = "rm -rf '" + std::string(qelo_install_root) + "'";
    if (system(rm.c_str()) != 0)
        return 1;
    return 0;
}
