// A daemon module that records what it receives, built once per module id (PROBE_ID). It stands in for
// modules outside the system (SAP settings 0x564000, the real-time hook 0x332000) and, in the command
// handler's tests, for modules of the system not built yet.
//
// Arguments (comma-separated): dump=DIR (required to record anything): every event appends
// "<event> from <source> size=<payload size>" (hex ids) to DIR/events.log and writes its payload to
// DIR/<event>-<n>.bin (n counts that event id from 1); the configuration records 0x11900d, 0x11900e and
// 0x564003 are written as "key=value" lines to DIR/<event>-<n>.txt instead. reply_i32=N answers every
// synchronous event with a 4-byte result holding N. listen=1 registers with the event dispatcher for
// 0x11900a, 0x11900d, 0x11900e, 0x11900f and 0x119009. query=W:V (repeatable) writes V into word W (0 to 8)
// of a VM query's answer block. reply_file=PATH answers every synchronous event with the bytes of PATH
// (read when the event comes); reply_textz=1 adds a NUL to them and hands them back with the size that
// has every bit set, the mark of a NUL-terminated text.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "qelo_am_config.h"
#include "qelo_event_dispatch.h"
#include "qelo_module_mgr.h"

namespace {

// Settings parsed by rp_init plus the per-event counters; each loaded instance has its own Ctx,
// freed by rp_destroy.
struct Ctx {
    std::string dump;
    // Set only by reply_i32, so a reply value of 0 can still be sent.
    bool reply = false;
    int32_t reply_value = 0;
    bool listen = false;
    // Word index mapped to value, from query=W:V; a repeated W keeps the last value.
    std::map<int, uint32_t> query;
    std::string reply_file;
    bool reply_textz = false;
    // Guards counts, so concurrent deliveries of one event id get distinct numbers.
    std::mutex mutex;
    std::map<uint32_t, int> counts;
};

// One O_APPEND write per call, creating the file if it is missing; failed opens and short writes
// are dropped.
void Append(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (write(fd, text.data(), text.size()) != (ssize_t)text.size()) {
    }
    close(fd);
}

// Creates or truncates path; with len 0 the file is left existing and empty.
void WriteFile(const std::string &path, const void *data, size_t len)
{
    FILE *fp = fopen(path.c_str(), "wb");
    if (fp == NULL)
        return;
    if (len > 0 && fwrite(data, 1, len, fp) != len) {
    }
    fclose(fp);
}

// Writing a null char pointer to an ostream is undefined, so optional strings pass through here
// first.
const char *S(const char *s)
{
    return s != NULL ? s : "(null)";
}

// Renders the global settings as key=value lines. The server list is walked up to its NULL entry,
// only the first two features are shown, and the driver pointer appears only as set or none.
std::string GlobalText(const qelo_global_config *g)
{
    std::ostringstream o;
    o << "sorel_enable=" << g->sorel_enable << "\nn_sorel_server=" << g->n_sorel_server << "\nservers=";
    if (g->sorel_servers == NULL)
        o << "(null)";
    else
        for (char **p = g->sorel_servers; *p != NULL; p++)
            o << "[" << *p << "]";
    o << "\nglobal_server_enable=" << g->global_server_enable << "\nconf_from_agent=" << g->conf_from_agent
      << "\nnum_workers=" << g->num_workers << "\nthread_pool_mode=" << g->thread_pool_mode
      << "\nfeatures=" << (int)g->features[0] << "," << (int)g->features[1] << "\ncpu_usage=" << S(g->cpu_usage)
      << "\ncpu_label_level=" << g->cpu_label_level << "\nagent_version=" << S(g->agent_version)
      << "\nproxy_enable=" << g->proxy_enable << "\nproxy_addr=" << S(g->proxy_addr)
      << "\nblp_vask_driver=" << (g->blp_vask_driver != NULL ? "set" : "none")
      << "\nblp_reset_timestamp=" << S(g->blp_reset_timestamp) << "\nlimits=quarantine:" << g->max_quarantined_space_mb
      << "/" << g->max_guest_quarantined_space_mb << "/" << g->max_quarantined_file_size_b
      << " scan_size:" << g->max_file_scan_size_mb << " threads:" << g->multi_thread_scan_count << "\n";
    return o.str();
}

std::string VmText(const qelo_vm_config *v)
{
    std::ostringstream o;
    o << "uuid=" << v->uuid << "\nconf_from_agent=" << v->conf_from_agent << "\nn_am_config=" << v->n_am_config
      << "\nmanual=" << (int)v->manual_scan_index << "\nschedule=" << (int)v->schedule_scan_index << "\nrealtime=";
    // One value per realtime slot, comma-separated, such as "1,0,2" for three slots.
    for (int h = 0; h < QELO_VM_REALTIME_SLOTS; h++)
        o << (h ? "," : "") << (int)v->realtime_scan_index[h];
    o << "\nprocess_chain_kb=" << v->processChainInfoSizeThresholdKB << "\n";
    // Each of the n_am_config entries gives two lines, and only action slots 2 and 3 are printed.
    for (int i = 0; i < v->n_am_config; i++) {
        const qelo_am_config *c = v->am_config[i];
        o << "config" << i << "=id:" << c->config_id << " count:" << c->extract_file_count
          << " cpu_limit:" << (int)c->cpu_limit << " detection:" << c->cfg_pirk_detection_level
          << " prevention:" << c->cfg_pirk_prevention_level << " virus:" << (int)c->action_1st_by_type[2] << "/"
          << (int)c->action_2nd_by_type[2] << " type3:" << (int)c->action_1st_by_type[3] << "/"
          << (int)c->action_2nd_by_type[3] << " scan_dir:" << S(c->scan_dir_list) << "\n";
        o << "config" << i << "_limits=extract_size:" << c->extract_file_size << " layers:" << c->scanlayer_decompress
          << "/" << c->scanlayer_ole << "\n";
    }
    return o.str();
}

std::string SapText(const void *payload)
{
    // The payload is read through this local layout; its size field is printed under the key
    // max_mb.
    struct Sap {
        uint8_t flags;
        int32_t size;
        int32_t enabled;
        const char *rule;
    };
    const Sap *s = static_cast<const Sap *>(payload);
    std::ostringstream o;
    o << "flags=" << (int)s->flags << "\nmax_mb=" << s->size << "\nenabled=" << s->enabled << "\nrule=" << S(s->rule)
      << "\n";
    return o.str();
}

void *rp_init(const char *args)
{
    Ctx *c = new Ctx;
    std::string s = args != NULL ? args : "";
    std::stringstream in(s);
    // Items without '=' are skipped, and a later key overrides an earlier one; query keeps one
    // value per distinct index.
    for (std::string item; std::getline(in, item, ',');) {
        size_t eq = item.find('=');
        if (eq == std::string::npos)
            continue;
        std::string k = item.substr(0, eq), v = item.substr(eq + 1);
        if (k == "dump")
            c->dump = v;
        else if (k == "reply_i32") {
            c->reply = true;
            c->reply_value = (int32_t)strtol(v.c_str(), NULL, 10);
        } else if (k == "listen")
            c->listen = v == "1";
        else if (k == "reply_file")
            c->reply_file = v;
        else if (k == "reply_textz")
            c->reply_textz = v == "1";
        else if (k == "query" && v.find(':') != std::string::npos)
            c->query[atoi(v.c_str())] = (uint32_t)strtoul(v.substr(v.find(':') + 1).c_str(), NULL, 10);
    }
    return c;
}

void rp_destroy(void *c)
{
    delete static_cast<Ctx *>(c);
}

int rp_start(void *p)
{
    Ctx *c = static_cast<Ctx *>(p);
    // Without listen, start registers nothing and succeeds.
    if (!c->listen)
        return 0;
    EventDispatchRegisterItem items[5];
    const uint32_t ids[5] = {QELO_EVENT_DISPATCHER_DELETE_VM, QELO_EVENT_DISPATCHER_GLOBAL_CONFIG,
                             QELO_EVENT_DISPATCHER_VM_CONFIG, QELO_EVENT_DISPATCHER_PATTERN_UPDATE,
                             QELO_EVENT_DISPATCHER_QUERY_VM};
    // All five ids are registered with the same 10 and QELO_DISPATCH_MODE_BOTH; if registration
    // fails, start fails with -1.
    for (int i = 0; i < 5; i++)
        items[i] = {ids[i], 10, QELO_DISPATCH_MODE_BOTH, 0};
    return QELODispatchEventRegister(PROBE_ID, 5, items) == 0 ? 0 : -1;
}

int rp_stop(void *p)
{
    // Undoes start's registration only in the case where start made one.
    if (static_cast<Ctx *>(p)->listen)
        QELODispatchEventUnregister(PROBE_ID, 0, NULL);
    return 0;
}

int rp_notify_stop(void *)
{
    return 0;
}

uint32_t rp_interested(void *)
{
    return 0;
}

int rp_receive(void *p, qelo_event *e, void **out, size_t *outSize)
{
    Ctx *c = static_cast<Ctx *>(p);
    if (!c->dump.empty()) {
        int n;
        {
            // The count is taken under the lock, but the files are written outside it, so numbers
            // stay unique while writes of different deliveries may interleave.
            std::lock_guard<std::mutex> lock(c->mutex);
            n = ++c->counts[e->event_id];
        }
        char name[64];
        // The second delivery of 0x11900d gives "/0011900d-2", so its record lands at
        // DIR/0011900d-2.txt.
        snprintf(name, sizeof(name), "/%08x-%d", (unsigned)e->event_id, n);
        std::string base = c->dump + name;
        // The three configuration events are rendered as text when they carry a payload. Any other
        // event, or one without a payload, is written raw, as an empty .bin when payload is NULL.
        if (e->event_id == QELO_EVENT_DISPATCHER_GLOBAL_CONFIG && e->payload != NULL) {
            std::string t = GlobalText(static_cast<qelo_global_config *>(e->payload));
            WriteFile(base + ".txt", t.data(), t.size());
        } else if (e->event_id == QELO_EVENT_DISPATCHER_VM_CONFIG && e->payload != NULL) {
            std::string t = VmText(static_cast<qelo_vm_config *>(e->payload));
            WriteFile(base + ".txt", t.data(), t.size());
        } else if (e->event_id == QELO_EVENT_MODULE_564000_SET_VM_CONFIG && e->payload != NULL) {
            std::string t = SapText(e->payload);
            WriteFile(base + ".txt", t.data(), t.size());
        } else {
            WriteFile(base + ".bin", e->payload, e->payload != NULL ? (size_t)e->payload_size : 0);
        }
        char line[128];
        // The logged size is 0 when there is no payload, matching the empty .bin.
        snprintf(line, sizeof(line), "%08x from %08x size=%llu\n", (unsigned)e->event_id, (unsigned)e->source,
                 (unsigned long long)(e->payload != NULL ? e->payload_size : 0));
        Append(c->dump + "/events.log", line);
    }
    // A query with a result block is answered by filling words 0 to 8 and returns at once, so
    // reply_file and reply_i32 never answer it; an invalid block is left untouched.
    if (e->event_id == QELO_EVENT_DISPATCHER_QUERY_VM && e->result != NULL) {
        EventDispatchResult *block = static_cast<EventDispatchResult *>(e->result);
        if (IsValidEventDispatchResult(block, QELO_DISPATCH_RESULT_TYPE_QUERY_VM)) {
            uint32_t *words = static_cast<uint32_t *>(block->data);
            for (const auto &q : c->query)
                if (q.first >= 0 && q.first < 9)
                    words[q.first] = q.second;
        }
        return 0;
    }
    // reply_file is checked before reply_i32, so the file wins when both are set. Only synchronous
    // events addressed to this module, with both out pointers given, get an answer.
    if (!c->reply_file.empty() && e->sync && out != NULL && outSize != NULL && e->destination == PROBE_ID) {
        std::string bytes;
        // A missing file leaves bytes empty, so the answer is just the NUL, with size 0, or
        // SIZE_MAX under reply_textz.
        if (FILE *fp = fopen(c->reply_file.c_str(), "rb")) {
            char buf[4096];
            for (size_t n; (n = fread(buf, 1, sizeof(buf), fp)) > 0;)
                bytes.append(buf, n);
            fclose(fp);
        }
        // One extra byte always holds a NUL whether or not reply_textz is set; the buffer goes to
        // the caller through *out.
        char *r = static_cast<char *>(malloc(bytes.size() + 1));
        // If malloc fails, no answer is given, yet the call still returns 0.
        if (r != NULL) {
            memcpy(r, bytes.data(), bytes.size());
            r[bytes.size()] = '\0';
            *out = r;
            *outSize = c->reply_textz ? SIZE_MAX : bytes.size();
        }
        return 0;
    }
    // Answers with a new 4-byte buffer holding reply_value, under the same conditions as
    // reply_file.
    if (c->reply && e->sync && out != NULL && outSize != NULL && e->destination == PROBE_ID) {
        int32_t *r = static_cast<int32_t *>(malloc(sizeof(int32_t)));
        if (r != NULL) {
            *r = c->reply_value;
            *out = r;
            *outSize = sizeof(*r);
        }
    }
    return 0;
}

// Reports PROBE_ID itself, so the id in the table matches the one this copy was built with.
uint32_t rp_module_id()
{
    return PROBE_ID;
}

void rp_crash(void *) {}

// Filled by position: init, destroy, start, stop, interested, receive, module id, crash,
// notify_stop, the same order probe_module.cpp uses.
qelo_module_operations g_ops = {rp_init, rp_destroy, rp_start, rp_stop, rp_interested, rp_receive,
                                rp_module_id, rp_crash, rp_notify_stop};

}  // namespace

// C linkage and default visibility keep the symbol's plain name visible outside the library; each
// call returns the same static table.
extern "C" __attribute__((visibility("default"))) qelo_module_operations *get_qelo_operations(void)
{
    return &g_ops;
}
