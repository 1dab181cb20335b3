// A daemon module that listens through the event dispatcher, for the dispatcher's tests. Built once per
// module id (LISTENER_ID); the manager checks the id before init, so it is compiled in.
//
// Its argument string (keys separated by ',', list items by '+', fields by '/'; ids in hexadecimal):
//   log=PATH                       one line per delivery (format below), appended with one write each
//   reg=ID/PRIO/MODE/FLAG+...      registered in start with one QELODispatchEventRegister call
//   keep=1                         stop leaves the registrations (default: unregister everything)
//   verdict=ID/N+...               on a delivery of ID, writes N into the publisher's result block
//   unreg_on=ID                    on a delivery of ID, unregisters every event of this module
//   reg_on=ID/NEWID/PRIO/MODE/FLAG on a delivery of ID, registers NEWID
//   publish_on=ID/NEWID            on a delivery of ID, publishes NEWID synchronously
//   dump_on=ID                     on a delivery of ID, asks the dispatcher for its dump synchronously
//   calls=1                        also logs its start, notify_stop, stop and destroy ("stop 0x%08x"...), as
//                                  the module manager's probes do, so one log shows deliveries among them
//
// Delivery line: "deliver 0x%08x ev=0x%08x src=0x%08x dst=0x%08x sync=%u size=%llu tid=%ld" and, for the
// notify event, " items=" followed by "%x/%x/%u;" per item (event id, mask, allFlag).
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "qelo_event_dispatch.h"
#include "qelo_module_mgr.h"

namespace {

struct Ctx {
    std::string log;
    std::vector<EventDispatchRegisterItem> reg;
    bool keep = false;
    std::map<uint32_t, uint32_t> verdicts;
    uint32_t unregOn = 0;
    uint32_t regOn = 0;
    EventDispatchRegisterItem regOnItem = {0, 0, 0, 0};
    uint32_t publishOn = 0, publishId = 0;
    uint32_t dumpOn = 0;
    bool calls = false;
    std::atomic<long> deliveries{0};
};

std::vector<std::string> Split(const std::string &s, char sep)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= s.size()) {
        size_t end = s.find(sep, start);
        if (end == std::string::npos)
            end = s.size();
        out.push_back(s.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

uint32_t Hex(const std::string &s)
{
    return (uint32_t)strtoul(s.c_str(), NULL, 16);
}

uint32_t Dec(const std::string &s)
{
    return (uint32_t)strtoul(s.c_str(), NULL, 10);
}

void Parse(Ctx *ctx, const char *args)
{
    for (const std::string &item : Split(args ? args : "", ',')) {
        size_t eq = item.find('=');
        if (eq == std::string::npos)
            continue;
        std::string k = item.substr(0, eq), v = item.substr(eq + 1);
        if (k == "log") {
            ctx->log = v;
        } else if (k == "reg") {
            for (const std::string &r : Split(v, '+')) {
                std::vector<std::string> f = Split(r, '/');
                if (f.size() == 4)
                    ctx->reg.push_back({Hex(f[0]), Dec(f[1]), Dec(f[2]), Dec(f[3])});
            }
        } else if (k == "keep") {
            ctx->keep = v == "1";
        } else if (k == "verdict") {
            for (const std::string &r : Split(v, '+')) {
                std::vector<std::string> f = Split(r, '/');
                if (f.size() == 2)
                    ctx->verdicts[Hex(f[0])] = Dec(f[1]);
            }
        } else if (k == "unreg_on") {
            ctx->unregOn = Hex(v);
        } else if (k == "reg_on") {
            std::vector<std::string> f = Split(v, '/');
            if (f.size() == 5) {
                ctx->regOn = Hex(f[0]);
                ctx->regOnItem = {Hex(f[1]), Dec(f[2]), Dec(f[3]), Dec(f[4])};
            }
        } else if (k == "publish_on") {
            std::vector<std::string> f = Split(v, '/');
            if (f.size() == 2) {
                ctx->publishOn = Hex(f[0]);
                ctx->publishId = Hex(f[1]);
            }
        } else if (k == "dump_on") {
            ctx->dumpOn = Hex(v);
        } else if (k == "calls") {
            ctx->calls = v == "1";
        }
    }
}

void Append(const std::string &path, const std::string &line)
{
    if (path.empty())
        return;
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    std::string l = line + "\n";
    if (write(fd, l.data(), l.size()) != (ssize_t)l.size()) {
    }
    close(fd);
}

void Call(const Ctx *ctx, const char *what)
{
    if (!ctx->calls)
        return;
    char line[64];
    snprintf(line, sizeof(line), "%s 0x%08x", what, (unsigned)LISTENER_ID);
    Append(ctx->log, line);
}

void *listener_init(const char *args)
{
    Ctx *ctx = new Ctx;
    Parse(ctx, args);
    return ctx;
}

void listener_destroy(void *c)
{
    Call(static_cast<Ctx *>(c), "destroy");
    delete static_cast<Ctx *>(c);
}

int listener_start(void *c)
{
    Ctx *ctx = static_cast<Ctx *>(c);
    Call(ctx, "start");
    if (!ctx->reg.empty())
        QELODispatchEventRegister(LISTENER_ID, (int)ctx->reg.size(), ctx->reg.data());
    return 0;
}

int listener_stop(void *c)
{
    Call(static_cast<Ctx *>(c), "stop");
    if (!static_cast<Ctx *>(c)->keep)
        QELODispatchEventUnregister(LISTENER_ID, 0, NULL);
    return 0;
}

uint32_t listener_interested_event(void *)
{
    return 0;
}

void Publish(uint32_t id)
{
    qelo_event *e = qelo_event_alloc(0);
    if (!e)
        return;
    e->destination = QELO_EVENT_DISPATCHER;
    e->source = LISTENER_ID;
    e->event_id = id;
    send_qelo_event_sync(e);
    qelo_event_release(e);
}

int listener_receive_event(void *c, qelo_event *event, void **, size_t *)
{
    Ctx *ctx = static_cast<Ctx *>(c);
    ctx->deliveries.fetch_add(1);
    char head[192];
    snprintf(head, sizeof(head), "deliver 0x%08x ev=0x%08x src=0x%08x dst=0x%08x sync=%u size=%llu tid=%ld",
             (unsigned)LISTENER_ID, event->event_id, event->source, event->destination, event->sync,
             (unsigned long long)event->payload_size, (long)syscall(SYS_gettid));
    std::string line = head;
    if (event->event_id == QELO_EVENT_DISPATCHER_NOTIFY_EVENT && event->payload) {
        const EventDispatchNotifyData *data = static_cast<const EventDispatchNotifyData *>(event->payload);
        line += " items=";
        for (uint32_t i = 0; i < data->count; i++) {
            char item[48];
            snprintf(item, sizeof(item), "%x/%x/%u;", data->items[i].eventID, data->items[i].mask,
                     data->items[i].allFlag);
            line += item;
        }
    }
    Append(ctx->log, line);

    auto v = ctx->verdicts.find(event->event_id);
    if (v != ctx->verdicts.end() && event->result && event->result_size == sizeof(EventDispatchResult))
        static_cast<EventDispatchResult *>(event->result)->action = v->second;
    if (ctx->unregOn != 0 && event->event_id == ctx->unregOn)
        QELODispatchEventUnregister(LISTENER_ID, 0, NULL);
    if (ctx->regOn != 0 && event->event_id == ctx->regOn) {
        EventDispatchRegisterItem item = ctx->regOnItem;
        QELODispatchEventRegister(LISTENER_ID, 1, &item);
    }
    if (ctx->publishOn != 0 && event->event_id == ctx->publishOn)
        Publish(ctx->publishId);
    if (ctx->dumpOn != 0 && event->event_id == ctx->dumpOn)
        Publish(QELO_EVENT_DISPATCHER_DUMP);
    return 0;
}

uint32_t listener_module_id()
{
    return LISTENER_ID;
}

void listener_crash(void *) {}

int listener_notify_stop(void *c)
{
    Call(static_cast<Ctx *>(c), "notify_stop");
    return 0;
}

qelo_module_operations g_ops = {
    listener_init,        listener_destroy,       listener_start, listener_stop, listener_interested_event,
    listener_receive_event, listener_module_id, listener_crash, listener_notify_stop,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) qelo_module_operations *get_qelo_operations(void)
{
    return &g_ops;
}
