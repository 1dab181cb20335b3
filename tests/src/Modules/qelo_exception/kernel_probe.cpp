// Stands in for the kernel side's listener of QELO_EVENT_DISPATCHER_SET_EXCLUSION_PATH (0x11901a): a
// daemon module at the behaviour-monitoring id that registers for it at the dispatcher, in both modes, and
// appends one line per delivery to the file named by its argument "log=PATH":
//   "ev=0x%08x src=0x%08x sync=%u type=%d paths=<path>|<path>|..."
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "qelo_event_dispatch.h"
#include "qelo_event_exception.h"
#include "qelo_module_mgr.h"

namespace {

struct Ctx {
    std::string log;
};

void *probe_init(const char *args)
{
    Ctx *ctx = new Ctx;
    std::string a = args ? args : "";
    if (a.rfind("log=", 0) == 0)
        ctx->log = a.substr(4);
    return ctx;
}

void probe_destroy(void *c)
{
    delete static_cast<Ctx *>(c);
}

int probe_start(void *)
{
    EventDispatchRegisterItem item = {QELO_EVENT_DISPATCHER_SET_EXCLUSION_PATH, 1, QELO_DISPATCH_MODE_BOTH, 0};
    return QELODispatchEventRegister(QELO_EVENT_BM, 1, &item);
}

int probe_stop(void *)
{
    QELODispatchEventUnregister(QELO_EVENT_BM, 0, NULL);
    return 0;
}

uint32_t probe_interested_event(void *)
{
    return 0;
}

int probe_receive_event(void *c, qelo_event *event, void **, size_t *)
{
    Ctx *ctx = static_cast<Ctx *>(c);
    char head[128];
    const qelo_exclusion_path *record = static_cast<const qelo_exclusion_path *>(event->payload);
    snprintf(head, sizeof(head), "ev=0x%08x src=0x%08x sync=%u type=%d paths=", event->event_id, event->source,
             event->sync, record ? record->type : -1);
    std::string line = head;
    if (record) {
        bool first = true;
        for (const std::string &p : record->paths) {
            line += (first ? "" : "|") + p;
            first = false;
        }
    }
    line += "\n";
    int fd = open(ctx->log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        if (write(fd, line.data(), line.size()) != (ssize_t)line.size()) {
        }
        close(fd);
    }
    return 0;
}

uint32_t probe_module_id(void)
{
    return QELO_EVENT_BM;
}

qelo_module_operations probe_ops = {probe_init, probe_destroy, probe_start, probe_stop, probe_interested_event,
                                    probe_receive_event, probe_module_id, NULL, NULL};

}  // namespace

extern "C" __attribute__((visibility("default"))) qelo_module_operations *get_qelo_operations(void)
{
    return &probe_ops;
}
