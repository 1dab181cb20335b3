// Stand-ins for the neighbours of the full scan module that are not built yet: scan control (0x47d000) and
// the on-demand scan module (0x319000); the command handler's part is tests/support/fake_cmdhandler. One
// source, built once per role (STANDIN_ROLE). Each is set up by its argument string and talks to tests through files, so the same
// library serves a test program that loads it in-process and the built daemon. They go once the real
// modules land.
//
// Every role: log=PATH, a call log with one line per event (written with one append, so lines of
// concurrent callers stay whole).
//
// Scan control (STANDIN_ROLE 1): config=PATH, read at each event, one line per configured VM:
// "<vm> <config id> [<dir>[:<dir>...]]" (the include directories of its manual configuration).
//   0x47d008 {vm, profile, 0}: answers a 4-byte config id, or -2 for a VM without a line; logs
//     "QUERY_VM_CONFIG <vm> p=<profile> = <answer>".
//   START_ODS: attaches a scan filter with the VM's include directories as the event result (nothing for
//     an unknown VM); logs "START_ODS <vm> p=<profile> s=<scan type>". STOP_ODS: logs "STOP_ODS <vm>".
//   SCAN_SYNC: reads the file through the request's I/O plug-in and answers a scan result whose kind is 2
//     when the file holds "VIRUS", else 1; logs "SCAN_SYNC <path> size=<size> kind=<kind>", and for kind 2
//     the plug-in's status block: "ATTR <path> kind=0x1000 mode=<octal> size=<size>" or "ATTR <path> rc=<rc>".
//
// On-demand scan (STANDIN_ROLE 2): ctl=PATH, read at each command, lines "<COMMAND> <rc> [<scanned>
// <detected> <failed>]" (COMMAND one of START_ODS, PAUSE_ODS, RESUME_ODS, STOP_ODS; missing: rc 0, counts
// 0). Answers each ODS command with a qelo_event_ods_cmd_result and logs "<COMMAND> <vm> p=<profile>
// s=<scan type>", START_ODS with " filter=<dir>,<dir>" or " filter=none". finish=PATH: a thread of its own
// polls for that file, takes it and for each line "<vm> <scan type> <reason> <rc> <scanned> <detected>
// <failed>" sends the scan-finished report 0x232003, logging "FINISHED <vm> = <answer>".

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "probe_log.h"
#include "qelo_event_am.h"
#include "qelo_log.h"
#include "qelo_module_mgr.h"
#include "qelo_scan_status.h"

namespace {

#define ROLE_SCANCTRL 1
#define ROLE_ODS 2

#if STANDIN_ROLE == ROLE_SCANCTRL
constexpr uint32_t kId = QELO_EVENT_SCANENGINE;
#else
constexpr uint32_t kId = QELO_EVENT_RTSCAN;
#endif

struct Ctx {
    std::string log, config, ctl, poll;  // poll: the on-demand stand-in's finish file
    std::atomic<bool> stopping{false};
    std::thread poller;
};

using qprobe::Log;

std::vector<std::vector<std::string>> ReadLines(const std::string &path)
{
    std::vector<std::vector<std::string>> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ss(line);
        std::vector<std::string> words;
        std::string w;
        while (ss >> w)
            words.push_back(w);
        if (!words.empty())
            out.push_back(words);
    }
    return out;
}

// Takes the request file away (so each request is sent once) and returns its lines.
[[maybe_unused]] std::vector<std::vector<std::string>> TakeLines(const std::string &path)
{
    std::string taken = path + ".taken";
    if (rename(path.c_str(), taken.c_str()) != 0)
        return {};
    auto lines = ReadLines(taken);
    unlink(taken.c_str());
    return lines;
}

std::string Uuid(const qelo_event *e)
{
    if (!e->payload)
        return "";
    return std::string(static_cast<const char *>(e->payload), strnlen(static_cast<const char *>(e->payload), 47));
}

[[maybe_unused]] qelo_event *Event(uint32_t destination, uint32_t id, void *payload, size_t size)
{
    qelo_event *e = qelo_event_alloc(0);
    if (!e) {
        free(payload);
        return nullptr;
    }
    e->destination = destination;
    e->source = kId;
    e->event_id = id;
    e->payload = payload;
    e->payload_size = size;
    e->payload_destructor = free;
    return e;
}

[[maybe_unused]] int AnswerOf(qelo_event *e)
{
    return e->result ? *static_cast<const int32_t *>(e->result) : -12345;
}

#if STANDIN_ROLE == ROLE_SCANCTRL

const std::vector<std::string> *FindVm(const std::vector<std::vector<std::string>> &lines, const std::string &vm)
{
    for (const auto &l : lines)
        if (l.size() >= 2 && l[0] == vm)
            return &l;
    return nullptr;
}

qelo_rtscan_filter *Filter(const std::vector<std::string> &line)
{
    std::vector<std::string> dirs;
    if (line.size() >= 3) {
        std::istringstream ss(line[2]);
        std::string d;
        while (std::getline(ss, d, ':'))
            dirs.push_back(d);
    }
    auto *f = static_cast<qelo_rtscan_filter *>(calloc(1, sizeof(qelo_rtscan_filter)));
    f->include_dirs = static_cast<char **>(calloc(dirs.size() + 1, sizeof(char *)));
    for (size_t i = 0; i < dirs.size(); ++i)
        f->include_dirs[i] = strdup(dirs[i].c_str());
    f->nr_include_dir = (uint32_t)dirs.size();
    return f;
}

int Receive(Ctx *ctx, qelo_event *e, void **result, size_t *size)
{
    std::string vm = Uuid(e);
    auto lines = ReadLines(ctx->config);
    const std::vector<std::string> *line = FindVm(lines, vm);
    switch (e->event_id) {
    case QELO_EVENT_SCANENGINE_QUERY_VM_CONFIG: {
        int32_t id = line ? atoi((*line)[1].c_str()) : -2;
        int32_t *block = static_cast<int32_t *>(malloc(sizeof(int32_t)));
        *block = id;
        *result = block;
        *size = sizeof(int32_t);
        int profile = e->payload ? static_cast<const int32_t *>(e->payload)[12] : -1;
        Log(ctx->log, "QUERY_VM_CONFIG %s p=%d = %d", vm.c_str(), profile, id);
        return 0;
    }
    case QELO_EVENT_COMMON_START_ODS: {
        const auto *cmd = static_cast<const qelo_event_ods_cmd *>(e->payload);
        if (line) {
            e->result = Filter(*line);
            e->result_size = sizeof(qelo_rtscan_filter);
            e->result_destructor = reinterpret_cast<qelo_event_destructor_fn>(qelo_event_free_rtscan_filter);
        }
        Log(ctx->log, "START_ODS %s p=%d s=%d", vm.c_str(), cmd->profile_type, cmd->scan_type);
        return 0;
    }
    case QELO_EVENT_COMMON_STOP_ODS:
        Log(ctx->log, "STOP_ODS %s", vm.c_str());
        return 0;
    case QELO_EVENT_COMMON_SCAN_SYNC: {
        const auto *req = static_cast<const qelo_scan_request *>(e->payload);
        int32_t fsize = -1;
        std::string content;
        if (req->ioplugin && req->ioplugin->cf_GetSize(req->ioplugin->priv, &fsize) == 0 && fsize >= 0) {
            content.resize((size_t)fsize);
            uint32_t got = 0, pos = 0;
            req->ioplugin->cf_Seek(req->ioplugin->priv, 0, &pos, SEEK_SET);
            if (fsize > 0 && req->ioplugin->cf_Read(req->ioplugin->priv, &content[0], (uint32_t)fsize, &got) == 0)
                content.resize(got);
        }
        int kind = content.find("VIRUS") != std::string::npos ? 2 : 1;
        auto *res = static_cast<qelo_scan_result *>(calloc(1, sizeof(qelo_scan_result)));
        res->virus_found = kind;
        res->target = req->path ? strdup(req->path) : nullptr;
        e->result = res;
        e->result_size = sizeof(*res);
        e->result_destructor = reinterpret_cast<qelo_event_destructor_fn>(qelo_event_free_scan_result);
        Log(ctx->log, "SCAN_SYNC %s size=%d kind=%d", req->path ? req->path : "", fsize, kind);
        if (kind == 2 && req->ioplugin && req->ioplugin->cf_GetAttrEx) {
            // What a quarantine of the detected file would read through the plug-in.
            qelo_ioplugin_attr_stat block;
            memset(&block, 0, sizeof(block));
            int32_t len = (int32_t)sizeof(block);
            int32_t rc = req->ioplugin->cf_GetAttrEx(req->ioplugin->priv, QELO_IOPLUGIN_ATTR_STAT, &block, &len);
            if (rc == 0)
                Log(ctx->log, "ATTR %s kind=0x%x mode=%o size=%lld", req->path ? req->path : "",
                    (unsigned)block.kind, (unsigned)block.mode, (long long)block.size);
            else
                Log(ctx->log, "ATTR %s rc=%d", req->path ? req->path : "", rc);
        }
        return 0;
    }
    default:
        return 0;
    }
}

void Poll(Ctx *) {}

#else  // ROLE_ODS

const char *Name(uint32_t id)
{
    switch (id) {
    case QELO_EVENT_COMMON_START_ODS:
        return "START_ODS";
    case QELO_EVENT_COMMON_PAUSE_ODS:
        return "PAUSE_ODS";
    case QELO_EVENT_COMMON_RESUME_ODS:
        return "RESUME_ODS";
    case QELO_EVENT_COMMON_STOP_ODS:
        return "STOP_ODS";
    default:
        return nullptr;
    }
}

int Receive(Ctx *ctx, qelo_event *e, void **, size_t *)
{
    const char *name = Name(e->event_id);
    if (!name || !e->payload)
        return 0;
    const auto *cmd = static_cast<const qelo_event_ods_cmd *>(e->payload);
    auto *answer = static_cast<qelo_event_ods_cmd_result *>(calloc(1, sizeof(qelo_event_ods_cmd_result)));
    for (const auto &l : ReadLines(ctx->ctl)) {
        if (l[0] != name || l.size() < 2)
            continue;
        answer->rc = atoi(l[1].c_str());
        if (l.size() >= 5) {
            answer->scanned_count = atoi(l[2].c_str());
            answer->detected_count = atoi(l[3].c_str());
            answer->failed_count = atoi(l[4].c_str());
        }
    }
    std::string filter;
    if (e->event_id == QELO_EVENT_COMMON_START_ODS) {
        filter = " filter=";
        if (!cmd->filter) {
            filter += "none";
        } else {
            for (uint32_t i = 0; cmd->filter->include_dirs && i < cmd->filter->nr_include_dir; ++i)
                filter += std::string(i ? "," : "") + (cmd->filter->include_dirs[i] ? cmd->filter->include_dirs[i] : "");
        }
    }
    e->result = answer;
    e->result_size = sizeof(*answer);
    e->result_destructor = reinterpret_cast<qelo_event_destructor_fn>(qelo_event_free_ods_cmd_result);
    Log(ctx->log, "%s %s p=%d s=%d%s", name, Uuid(e).c_str(), cmd->profile_type, cmd->scan_type, filter.c_str());
    return 0;
}

void Poll(Ctx *ctx)
{
    for (const auto &l : TakeLines(ctx->poll)) {
        if (l.size() < 7)
            continue;
        auto *s = static_cast<qelo_scan_vm_status *>(calloc(1, sizeof(qelo_scan_vm_status)));
        strncpy(s->uuid, l[0].c_str(), sizeof(s->uuid) - 1);
        s->scan_type = atoi(l[1].c_str());
        s->reason = atoi(l[2].c_str());
        s->rc = atoi(l[3].c_str());
        s->scanned_count = (uint32_t)atoi(l[4].c_str());
        s->detected_count = (uint32_t)atoi(l[5].c_str());
        s->failed_count = (uint32_t)atoi(l[6].c_str());
        qelo_event *e = Event(QELO_EVENT_MANUALSCAN, QELO_EVENT_MANUALSCAN_SCAN_FINISHED, s, sizeof(*s));
        if (!e)
            continue;
        send_qelo_event_sync(e);
        Log(ctx->log, "FINISHED %s = %d", l[0].c_str(), AnswerOf(e));
        qelo_event_release(e);
    }
}

#endif

void *Init(const char *args)
{
    Ctx *ctx = new Ctx;
    std::istringstream ss(args ? args : "");
    std::string item;
    while (std::getline(ss, item, ',')) {
        size_t eq = item.find('=');
        if (eq == std::string::npos)
            continue;
        std::string k = item.substr(0, eq), v = item.substr(eq + 1);
        if (k == "log")
            ctx->log = v;
        else if (k == "config")
            ctx->config = v;
        else if (k == "ctl")
            ctx->ctl = v;
        else if (k == "finish")
            ctx->poll = v;
    }
    return ctx;
}

void Destroy(void *c)
{
    delete static_cast<Ctx *>(c);
}

int Start(void *c)
{
    Ctx *ctx = static_cast<Ctx *>(c);
    if (!ctx->poll.empty()) {
        ctx->poller = std::thread([ctx] {
            while (!ctx->stopping.load()) {
                Poll(ctx);
                usleep(20000);
            }
        });
    }
    return 0;
}

int Stop(void *c)
{
    Ctx *ctx = static_cast<Ctx *>(c);
    ctx->stopping.store(true);
    if (ctx->poller.joinable())
        ctx->poller.join();
    return 0;
}

uint32_t Interested(void *)
{
    return 0;
}

int ReceiveEvent(void *c, qelo_event *e, void **result, size_t *size)
{
    return Receive(static_cast<Ctx *>(c), e, result, size);
}

uint32_t ModuleId()
{
    return kId;
}

qelo_module_operations g_ops = {Init, Destroy, Start, Stop, Interested, ReceiveEvent, ModuleId, nullptr, nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) qelo_module_operations *get_qelo_operations(void)
{
    return &g_ops;
}
