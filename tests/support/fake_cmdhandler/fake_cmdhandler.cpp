// A stand-in command handler module (id 0x132000) for tests. Its argument string names the file it appends
// to: events=PATH (default "fake_cmdhandler.events" in the working directory). One line per received event:
//   event 0x%08x source 0x%08x sync %u payload_size %llu
// and for a quarantine-full event (0x13200a) with its 80-byte payload the payload in lower-case hex:
//   event 0x0013200a source 0x0047d000 sync 0 payload_size 80 data 3030...
// A scan-state event (0x132001 to 0x132004) adds its status fields, a scan result (0x132006) its target:
//   ... status <vm> p=<profile> s=<scan type> reason=<reason> rc=<rc> alive=<alive> q=<queued s>
//       pz=<paused s> run=<run s> n=<scanned>/<detected>/<failed>
//   ... target <path>
// requests=PATH: a thread of its own polls for that file, takes it away and sends each line to the full scan
// module as the agent's requests would: "start <vm> <profile> <scan type>" (0x232001) or "stop <vm> <scan
// type>" (0x232002), appending "answer 0x%08x <vm> = <i32 answer>" to the events file. Scan lines go to scan
// control (0x47d000) over the scan scheduling module's I/O plug-in:
//   scan <event hex> <profile> <file event type> <fs kind> [proc=<process image path>] <path>
// 0x47d00c-like ids carry a type-1 dispatch block and append to the verdicts file (verdicts=PATH, default
// "fake_cmdhandler.verdicts") "verdict <path> rc=<rc> action=<verdict> data=<kind>,<cpu limit>,<scanned>";
// 0xffffc0d and 0x47d010 carry none and append "result <path> rc=<rc> kind=<kind> scanned=<scanned>
// send=<send flag>" from the scan result handed back (or "result <path> rc=<rc> none").
// Every scan result event (0x132006) also goes to the results file (results=PATH, default
// "fake_cmdhandler.results"), one tab-separated line: source, class flags, payload size, kind, virus count,
// first virus name, its detail, quarantine id, path, process chain.
// On 0x13200e it switches the feature "AM" on, as the real command handler does once it applied the stored
// configuration. It registers for 0x11900c (a scan engine announced itself) and answers it by publishing a
// global configuration and the VM configuration of "0000-0000-0000" (one configuration in every slot), from
// arguments: act1, act2 (the actions for every malware type, default 0 deny and 25 pass), scan_mode (default 3), max_mb (default 40), netdir (scan
// network directories, default 1), cpu (CPU limit, default 0), xdr (extended detection fields, default 0),
// chain_kb (process chain threshold, default 0), exclude_dirs, scan_dirs (the directory to scan, default
// "/"), sap (1: the AM and SAP feature flags on); pid (the requests' process id, "self" for the daemon's own).
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../probes/probe_log.h"
#include "amscan_ioplugin.h"
#include "qelo_am_config.h"
#include "qelo_event_am.h"
#include "qelo_event_dispatch.h"
#include "qelo_event_id.h"
#include "qelo_module_mgr.h"
#include "qelo_scan_status.h"

namespace {

struct FakeCtx {
    std::string path = "fake_cmdhandler.events";
    std::string requests;
    std::string verdicts = "fake_cmdhandler.verdicts";
    std::string results = "fake_cmdhandler.results";
    std::string args;
    std::atomic<bool> stopping{false};
    std::thread poller;
};

// The value of key= in a comma-separated argument string, or empty.
std::string Arg(const char *args, const char *key)
{
    std::string k = std::string(key) + "=";
    const char *p = args ? strstr(args, k.c_str()) : NULL;
    while (p && p != args && p[-1] != ',')
        p = strstr(p + 1, k.c_str());
    if (!p)
        return "";
    p += k.size();
    return std::string(p, strcspn(p, ","));
}

void Append(const FakeCtx *ctx, const std::string &line)
{
    qprobe::AppendLine(ctx->path, line);
}

void *fake_init(const char *args)
{
    FakeCtx *ctx = new FakeCtx();
    std::string events = Arg(args, "events");
    if (!events.empty())
        ctx->path = events;
    ctx->requests = Arg(args, "requests");
    if (!Arg(args, "verdicts").empty())
        ctx->verdicts = Arg(args, "verdicts");
    if (!Arg(args, "results").empty())
        ctx->results = Arg(args, "results");
    ctx->args = args ? args : "";
    return ctx;
}

void fake_destroy(void *ctx)
{
    delete static_cast<FakeCtx *>(ctx);
}

int IntArg(const FakeCtx *ctx, const char *key, int fallback)
{
    std::string v = Arg(ctx->args.c_str(), key);
    return v.empty() ? fallback : atoi(v.c_str());
}

// One scan line: "<event hex> <profile> <file event type> <fs kind> [proc=<process image path>] <path>".
void SendScan(FakeCtx *ctx, const std::string &rest)
{
    std::istringstream ss(rest);
    std::string idText;
    int profile = 2, eventType = 0, fsKind = 0;
    ss >> idText >> profile >> eventType >> fsKind;
    std::string path;
    std::getline(ss, path);
    path.erase(0, path.find_first_not_of(' '));
    std::string process;
    if (path.compare(0, 5, "proc=") == 0) {
        size_t blank = path.find(' ');
        process = path.substr(5, blank == std::string::npos ? std::string::npos : blank - 5);
        path = blank == std::string::npos ? "" : path.substr(blank + 1);
    }
    uint32_t id = (uint32_t)strtoul(idText.c_str(), NULL, 16);
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    qelo_ioplugin *io = fd >= 0 ? CreateAmscanIOPlugin(path.c_str(), NULL, 0, 0, fd, NULL) : NULL;
    if (!io && fd >= 0)
        close(fd);
    qelo_scan_request *q = qelo_event_new_scan_request();
    qelo_event *e = q ? qelo_event_alloc(0) : NULL;
    if (!e) {
        qelo_event_free_scan_request(q);
        if (io)
            io->cf_Free(io);
        Append(ctx, "scan " + path + " not sent");
        return;
    }
    strncpy(q->vm_id, "0000-0000-0000", sizeof(q->vm_id) - 1);
    q->profile_type = (uint16_t)profile;
    q->file_event_type = (uint16_t)eventType;
    q->fs_kind = (uint8_t)fsKind;
    q->ioplugin = io;
    q->path = strdup(path.c_str());
    if (!process.empty())
        q->process_image_path = strdup(process.c_str());
    q->event_id = id;
    q->scan_id = 0x28;
    // "pid=self" names the daemon's own process, whose chain the metadata module can always build.
    q->process_pid = Arg(ctx->args.c_str(), "pid") == "self" ? (int32_t)getpid() : IntArg(ctx, "pid", 0);
    e->destination = QELO_EVENT_SCANENGINE;
    e->source = QELO_EVENT_AMSCAN;
    e->event_id = id;
    e->payload = q;
    e->payload_destructor = reinterpret_cast<qelo_event_destructor_fn>(qelo_event_free_scan_request);
    const bool blockWanted = id != QELO_EVENT_COMMON_SCAN_SYNC && id != QELO_EVENT_SCANENGINE_SCAN_REQUEST_10;
    if (blockWanted) {
        e->result = EventDispatchResultCreate(QELO_DISPATCH_RESULT_TYPE_SCAN);
        e->result_size = e->result ? sizeof(EventDispatchResult) : 0;
        e->result_destructor = EventDispatchResultFree;
    }
    int rc = send_qelo_event_sync(e);
    char line[4200];
    if (blockWanted) {
        const EventDispatchResult *b = static_cast<const EventDispatchResult *>(e->result);
        const EventDispatchScanResult *d = b ? static_cast<const EventDispatchScanResult *>(b->data) : NULL;
        snprintf(line, sizeof line, "verdict %s rc=%d action=%u data=%d,%d,%d", path.c_str(), rc, b ? b->action : 0u,
                 d ? d->scan_rc : -1, d ? d->cpu_limit : -1, d ? d->molte_scanned : -1);
    } else if (e->result) {
        const qelo_scan_result *r = static_cast<const qelo_scan_result *>(e->result);
        snprintf(line, sizeof line, "result %s rc=%d kind=%d scanned=%d send=%d", path.c_str(), rc, r->virus_found,
                 r->engine_run, r->send_result);
    } else {
        snprintf(line, sizeof line, "result %s rc=%d none", path.c_str(), rc);
    }
    qelo_event_release(e);
    qprobe::AppendLine(ctx->verdicts, line);
}

// Sends the requests of the request file once each (the file is taken away first).
void SendRequests(FakeCtx *ctx)
{
    std::string taken = ctx->requests + ".taken";
    if (rename(ctx->requests.c_str(), taken.c_str()) != 0)
        return;
    std::ifstream in(taken);
    std::string text;
    while (std::getline(in, text)) {
        if (text.compare(0, 5, "scan ") == 0) {
            SendScan(ctx, text.substr(5));
            continue;
        }
        std::istringstream ss(text);
        std::string op, vm;
        int a = 0, b = 0;
        ss >> op >> vm >> a >> b;
        void *payload = NULL;
        size_t size = 0;
        uint32_t id = 0;
        if (op == "start") {
            auto *r = static_cast<qelo_manualscan_start_request *>(calloc(1, sizeof(qelo_manualscan_start_request)));
            strncpy(r->uuid, vm.c_str(), sizeof(r->uuid) - 1);
            r->profile_type = a;
            r->scan_type = b;
            payload = r, size = sizeof(*r), id = QELO_EVENT_MANUALSCAN_START_SCAN;
        } else if (op == "stop") {
            auto *r = static_cast<qelo_manualscan_stop_request *>(calloc(1, sizeof(qelo_manualscan_stop_request)));
            strncpy(r->uuid, vm.c_str(), sizeof(r->uuid) - 1);
            r->scan_type = a;
            payload = r, size = sizeof(*r), id = QELO_EVENT_MANUALSCAN_STOP_SCAN;
        } else {
            continue;
        }
        qelo_event *e = qelo_event_alloc(0);
        if (!e) {
            free(payload);
            continue;
        }
        e->destination = QELO_EVENT_MANUALSCAN;
        e->source = QELO_EVENT_CMD_HANDLER;
        e->event_id = id;
        e->payload = payload;
        e->payload_size = size;
        e->payload_destructor = free;
        send_qelo_event_sync(e);
        char line[160];
        snprintf(line, sizeof line, "answer 0x%08x %s = %d", (unsigned)id, vm.c_str(),
                 e->result ? *static_cast<const int32_t *>(e->result) : -12345);
        qelo_event_release(e);
        Append(ctx, line);
    }
    unlink(taken.c_str());
}

int fake_start(void *context)
{
    FakeCtx *ctx = static_cast<FakeCtx *>(context);
    EventDispatchRegisterItem item = {QELO_EVENT_DISPATCHER_SCANENGINE_LOADED, 1, QELO_DISPATCH_MODE_BOTH, 0};
    QELODispatchEventRegister(QELO_EVENT_CMD_HANDLER, 1, &item);
    if (!ctx->requests.empty()) {
        ctx->poller = std::thread([ctx] {
            while (!ctx->stopping.load()) {
                SendRequests(ctx);
                usleep(20000);
            }
        });
    }
    return 0;
}

int fake_stop(void *context)
{
    FakeCtx *ctx = static_cast<FakeCtx *>(context);
    ctx->stopping.store(true);
    if (ctx->poller.joinable())
        ctx->poller.join();
    QELODispatchEventUnregister(QELO_EVENT_CMD_HANDLER, 0, NULL);
    return 0;
}

void RecordResult(const FakeCtx *ctx, const qelo_event *event, const qelo_scan_result *r)
{
    const qelo_scan_virus_info *v = r->virus_info_head;
    char head[128];
    snprintf(head, sizeof head, "source=0x%08x\tflags=%u\tsize=%llu\tkind=%d\tviruses=%d", (unsigned)event->source,
             (unsigned)event->class_flags, (unsigned long long)event->payload_size, r->virus_found, r->n_virus_info);
    std::string line = head;
    line += std::string("\tvirus=") + (v ? v->virus_name : "");
    line += std::string("\tdetail=") + (v && v->detail ? v->detail : "");
    line += std::string("\tqid=") + (r->quarantine_file_id ? r->quarantine_file_id : "");
    line += std::string("\tpath=") + (r->target ? r->target : "");
    line += std::string("\tchain=") + (r->process_chain_info ? r->process_chain_info : "");
    qprobe::AppendLine(ctx->results, line);
}

void PublishTo(uint32_t id, void *payload, qelo_event_destructor_fn destructor)
{
    qelo_event *e = qelo_event_alloc(0);
    if (!e) {
        destructor(payload);
        return;
    }
    e->destination = QELO_EVENT_DISPATCHER;
    e->source = QELO_EVENT_CMD_HANDLER;
    e->event_id = id;
    e->payload = payload;
    e->payload_destructor = destructor;
    send_qelo_event_sync(e);
    qelo_event_release(e);
}

void PublishConfiguration(const FakeCtx *ctx)
{
    qelo_global_config *g = qelo_event_new_global_config(0);
    qelo_vm_config *v = qelo_event_new_vm_config("0000-0000-0000", 1);
    qelo_am_config *c = v ? qelo_event_new_am_config() : NULL;
    if (!g || !v || !c) {
        qelo_event_free_global_config(g);
        qelo_event_free_vm_config(v);
        return;
    }
    g->conf_from_agent = 1;
    g->max_file_scan_size_mb = IntArg(ctx, "max_mb", 40);
    g->max_quarantined_space_mb = 512;
    g->max_quarantined_file_size_b = 64 * 1024 * 1024;
    if (IntArg(ctx, "sap", 0) != 0) {
        g->features[0] |= QELO_FEATURE0_AM;
        g->features[1] |= QELO_FEATURE1_SAP;
    }
    c->config_id = 7;
    std::string scanDirs = Arg(ctx->args.c_str(), "scan_dirs");
    c->scan_dir_list = strdup(scanDirs.empty() ? "/" : scanDirs.c_str());
    std::string excluded = Arg(ctx->args.c_str(), "exclude_dirs");
    if (!excluded.empty())
        c->exception_dir_list = strdup(excluded.c_str());
    // The actions by malware type, the same for every type.
    c->active_action_enable = 0;
    c->action_1st = (int16_t)IntArg(ctx, "act1", 0);
    c->action_2nd = (int16_t)IntArg(ctx, "act2", 25);
    c->action_other = c->action_1st;
    c->action_generic = c->action_1st;
    memset(c->action_by_type_1st, (uint8_t)c->action_1st, sizeof c->action_by_type_1st);
    memset(c->action_by_type_2nd, (uint8_t)c->action_2nd, sizeof c->action_by_type_2nd);
    c->scan_mode = IntArg(ctx, "scan_mode", 3);
    c->scan_network_dir = (int8_t)IntArg(ctx, "netdir", 1);
    c->cpu_limit = (int8_t)IntArg(ctx, "cpu", 0);
    v->am_config[0] = c;
    v->conf_from_agent = 1;
    v->manual_scan_index = 0;
    v->schedule_scan_index = 0;
    for (int i = 0; i < QELO_VM_REALTIME_SLOTS; i++)
        v->realtime_scan_index[i] = 0;
    v->xdrFennFieldsEnabled = IntArg(ctx, "xdr", 0);
    v->processChainInfoSizeThresholdKB = (uint32_t)IntArg(ctx, "chain_kb", 0);
    PublishTo(QELO_EVENT_DISPATCHER_GLOBAL_CONFIG, g, reinterpret_cast<qelo_event_destructor_fn>(qelo_event_free_global_config));
    PublishTo(QELO_EVENT_DISPATCHER_VM_CONFIG, v, reinterpret_cast<qelo_event_destructor_fn>(qelo_event_free_vm_config));
}

int fake_receive_event(void *context, qelo_event *event, void **, size_t *)
{
    FakeCtx *ctx = static_cast<FakeCtx *>(context);
    if (!ctx || !event)
        return 0;
    char head[128];
    snprintf(head, sizeof head, "event 0x%08x source 0x%08x sync %u payload_size %llu", (unsigned)event->event_id,
             (unsigned)event->source, (unsigned)event->sync, (unsigned long long)event->payload_size);
    std::string line = head;
    if (event->event_id == QELO_EVENT_CMD_HANDLER_SOREL_CONNECTION) {
        // A cloud reputation connection event adds " connected <0|1> url <url> message <message or (null)>".
        // Its sender keeps no reference, so it is released here once, as the real command handler does.
        if (const auto *c = static_cast<const qelo_sorel_connection_s *>(event->payload))
            line += " connected " + std::to_string(c->connected) + " url " + (c->url ? c->url : "(null)") +
                    " message " + (c->message ? c->message : "(null)");
        Append(ctx, line);
        qelo_event_release(event);
        return 0;
    }
    if (event->event_id == QELO_EVENT_CMD_HANDLER_QTN_FULL && event->payload &&
        event->payload_size == sizeof(qelo_qtn_full_t)) {
        line += " data ";
        const unsigned char *p = static_cast<const unsigned char *>(event->payload);
        for (size_t i = 0; i < sizeof(qelo_qtn_full_t); i++) {
            char hex[3];
            snprintf(hex, sizeof hex, "%02x", p[i]);
            line += hex;
        }
    } else if (event->event_id >= QELO_EVENT_CMD_HANDLER_SCAN_STARTED &&
               event->event_id <= QELO_EVENT_CMD_HANDLER_SCAN_STOPPED && event->payload) {
        const auto *s = static_cast<const qelo_scan_vm_status *>(event->payload);
        char status[256];
        snprintf(status, sizeof status, " status %.47s p=%d s=%d reason=%d rc=%d alive=%d q=%u pz=%u run=%u n=%u/%u/%u",
                 s->uuid, s->profile_type, s->scan_type, s->reason, s->rc, s->task_alive, s->queue_elapsed,
                 s->pause_elapsed, s->run_elapsed, s->scanned_count, s->detected_count, s->failed_count);
        line += status;
    } else if (event->event_id == QELO_EVENT_CMD_HANDLER_SCAN_RESULT && event->payload) {
        const auto *r = static_cast<const qelo_scan_result *>(event->payload);
        line += std::string(" target ") + (r->target ? r->target : "");
        RecordResult(ctx, event, r);
    }
    Append(ctx, line);
    if (event->event_id == QELO_EVENT_CMD_HANDLER_RELOAD_ALL_CONFIG) {
        std::vector<std::string> features = {"AM"};
        ModuleMgr::GetInstance()->ReactToActiveFeatures(features);
    } else if (event->event_id == QELO_EVENT_DISPATCHER_SCANENGINE_LOADED) {
        // The announcement comes from the engine's start, before the manager marks the module started; a
        // configuration published before that would be dropped on the way.
        for (int i = 0; i < 500 && !ModuleMgr::GetInstance()->IsModuleStarted(QELO_EVENT_SCANENGINE); i++)
            usleep(20000);
        PublishConfiguration(ctx);
    }
    return 0;
}

uint32_t fake_module_id()
{
    return QELO_EVENT_CMD_HANDLER;
}

qelo_module_operations g_ops = {
    fake_init, fake_destroy, fake_start, fake_stop, NULL, fake_receive_event, fake_module_id, NULL, NULL,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) qelo_module_operations *get_qelo_operations(void)
{
    return &g_ops;
}
