// Shared pieces of the scan scheduling module's tests: scan requests and requester events as a producer
// builds them, the on-demand scan module's request copy, and in-test probes at scan control, the
// on-demand scan module and the real-time hook that record what reaches them.
#ifndef AMSCAN_TEST_UTIL_H
#define AMSCAN_TEST_UTIL_H

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "module_table.h"
#include "qelo_common.h"
#include "qelo_event_am.h"
#include "qelo_event_dispatch.h"
#include "qelo_log.h"
#include "test_support.h"

namespace amtest {

inline char *Dup(const char *s)
{
    return s ? strdup(s) : nullptr;
}

// A request as a front end builds it.
inline qelo_scan_request *NewRequest(const char *path, uint16_t profile = 1, uint64_t size = 10, uint64_t mtime = 100,
                                     const char *caller = nullptr)
{
    qelo_scan_request *r = qelo_event_new_scan_request();
    r->path = Dup(path);
    r->path_aux = Dup(caller);
    r->profile_type = profile;
    r->size = size;
    r->mtime_ns = mtime;
    r->process_image_path = strdup("/usr/bin/proc");
    r->process_pid = 77;
    r->process_word = 5;
    r->attached = calloc(1, QELO_SCAN_ATTACHED_BLOCK_SIZE);
    return r;
}

// The requester's event: the request as payload and a fresh block of the type as result (type 0: none).
inline qelo_event *NewRequester(qelo_scan_request *request, int type = QELO_DISPATCH_RESULT_TYPE_SCAN)
{
    qelo_event *e = qelo_event_alloc(0);
    e->destination = QELO_EVENT_AMSCAN;
    e->event_id = QELO_EVENT_DISPATCHER_FILE_MS;
    e->payload = request;
    e->payload_size = sizeof(qelo_scan_request);
    e->payload_destructor = reinterpret_cast<qelo_event_destructor_fn>(qelo_event_free_scan_request);
    if (type) {
        e->result = EventDispatchResultCreate(type);
        e->result_size = sizeof(EventDispatchResult);
        e->result_destructor = EventDispatchResultFree;
    }
    return e;
}

inline EventDispatchResult *Block(qelo_event *e)
{
    return static_cast<EventDispatchResult *>(e->result);
}

// The on-demand scan module's answer to a copy request: an independent copy without an I/O plug-in.
inline qelo_scan_request *CopyRequest(const qelo_scan_request *src)
{
    qelo_scan_request *c = qelo_event_new_scan_request();
    *c = *src;
    c->ioplugin = nullptr;
    c->path = Dup(src->path);
    c->path_old = Dup(src->path_old);
    c->path_aux = Dup(src->path_aux);
    c->process_image_path = Dup(src->process_image_path);
    c->extra_text = Dup(src->extra_text);
    c->attached = nullptr;
    if (src->attached) {
        c->attached = malloc(QELO_SCAN_ATTACHED_BLOCK_SIZE);
        memcpy(c->attached, src->attached, QELO_SCAN_ATTACHED_BLOCK_SIZE);
    }
    return c;
}

// What scan control saw of one scan event.
struct SeenScan {
    std::string path;
    std::string content;  // read through the request's I/O plug-in ("" without one)
    uint32_t option = 0;
    uint32_t source = 0;
    uint32_t sync = 0;
    const void *request = nullptr;
    const void *block = nullptr;
    uint32_t blockAction = 0;  // the block's verdict when the scan arrived
};

inline std::string ReadThrough(qelo_ioplugin *io)
{
    std::string out;
    if (!io)
        return out;
    uint32_t pos = 0;
    io->cf_Seek(io->priv, 0, &pos, SEEK_SET);
    char buf[256];
    uint32_t got = 0;
    while (io->cf_Read(io->priv, buf, sizeof(buf), &got) == 0 && got > 0)
        out.append(buf, got);
    return out;
}

// Probes at scan control (writes `verdict` and `scanRc` into a type-1 block, or the verdict into any
// block when anyBlock), the on-demand scan module (answers copies) and the real-time hook (counts purges).
struct Probes {
    std::mutex mu;
    std::vector<SeenScan> scans;
    std::atomic<uint32_t> verdict{1};
    std::atomic<int32_t> scanRc{0};
    std::atomic<bool> anyBlock{false};
    std::function<void()> duringScan;  // runs inside scan control's handler, after recording
    std::atomic<int> purges{0};
    std::atomic<int> badPurges{0};  // purges that came asynchronously, from another module or with a payload
    std::atomic<int> copies{0};
    qtest::ModuleTable table;

    void AddScanControl()
    {
        table.Add(QELO_EVENT_SCANENGINE, [this](qelo_event *e, void **, size_t *) {
            if (e->event_id != QELO_EVENT_SCANENGINE_SCAN_REQUEST_C)
                return 0;
            auto *r = static_cast<qelo_scan_request *>(e->payload);
            SeenScan s;
            s.path = r && r->path ? r->path : "";
            s.content = r ? ReadThrough(r->ioplugin) : "";
            s.option = r ? r->option : 0;
            s.source = e->source;
            s.sync = e->sync;
            s.request = r;
            s.block = e->result;
            auto *b = Block(e);
            s.blockAction = b ? b->action : 0;
            {
                std::lock_guard<std::mutex> g(mu);
                scans.push_back(s);
            }
            if (b && (anyBlock.load() || IsValidEventDispatchResult(b, QELO_DISPATCH_RESULT_TYPE_SCAN))) {
                b->action = verdict.load();
                if (b->data && b->size >= sizeof(EventDispatchScanResult))
                    static_cast<EventDispatchScanResult *>(b->data)->scan_rc = scanRc.load();
            }
            if (duringScan)
                duringScan();
            return 0;
        });
    }
    void AddOnDemand()
    {
        table.Add(QELO_EVENT_RTSCAN, [this](qelo_event *e, void **, size_t *) {
            if (e->event_id != QELO_EVENT_RTSCAN_SET_ACTION || !e->payload)
                return 0;
            e->result = CopyRequest(static_cast<qelo_scan_request *>(e->payload));
            e->result_destructor = reinterpret_cast<qelo_event_destructor_fn>(qelo_event_free_scan_request);
            copies++;
            return 0;
        });
    }
    void AddHook()
    {
        table.Add(QELO_EVENT_RTHOOK, [this](qelo_event *e, void **, size_t *) {
            if (e->event_id == QELO_EVENT_RTHOOK_KERNEL_CACHE_PURGE) {
                purges++;
                if (!e->sync || e->source != QELO_EVENT_AMSCAN || e->payload || e->payload_size)
                    badPurges++;
            }
            return 0;
        });
    }
    size_t ScanCount()
    {
        std::lock_guard<std::mutex> g(mu);
        return scans.size();
    }
    std::vector<SeenScan> Scans()
    {
        std::lock_guard<std::mutex> g(mu);
        return scans;
    }
};

// Library-level tests: every level but debug logged and captured, the real-time scan cache empty and
// the appliance switch off before and after each test. Only for programs that link libqelo_amscan.
template <typename Core>
class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        oldMask_ = qelo_log_mask;
        qelo_log_mask = 0xfc;
        Core::AMScanCacheMap.FlushCache();
    }
    void TearDown() override
    {
        Core::AMScanCacheMap.FlushCache();
        qelo_running_on_zqva = 0;
        qelo_log_mask = oldMask_;
    }
    qtest::LogCapture logs;

private:
    int oldMask_ = 0;
};

}  // namespace amtest

#endif
