// A short tour of the event bus in libqelocommon: two modules of this program are entered into the
// module table (until the module manager loads real module libraries), then events go to them
// synchronously and asynchronously, the bus is paused and resumed, and the context's counters are read.
#include <sched.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "qelo_common.h"
#include "qelo_event_dispatch.h"
#include "qelo_module_mgr_test.h"

namespace {

// Counts every call to CountReceive, synchronous or not. The sync event sent at the second send
// also lands here, so the prints below subtract 1 to show only the five asynchronous deliveries.
// It is atomic because main reads it while bus threads may be writing it.
std::atomic<int> g_delivered{0};

// No-op callbacks that fill the slots of both operation tables, so neither test module needs a
// context or real setup.
void *Init(const char *) { return nullptr; }
void Destroy(void *) {}
int Nothing(void *) { return 0; }
uint32_t NoId() { return 0; }

// Answers a scan question in the sender's typed block.
int ScanReceive(void *, qelo_event *e, void **, size_t *)
{
    // The sender's result block is written only when the validity check for the scan type passes;
    // any other event is answered with 0 and left unchanged.
    EventDispatchResult *r = (EventDispatchResult *)e->result;
    if (IsValidEventDispatchResult(r, QELO_DISPATCH_RESULT_TYPE_SCAN)) {
        // Action 1 and scan_rc 1 are the values main prints after the sync scan request.
        r->action = 1;
        ((EventDispatchScanResult *)r->data)->scan_rc = 1;  // clean
    }
    return 0;
}

// Counts what arrives and hands back a text for records without a result.
int CountReceive(void *, qelo_event *e, void **result, size_t *size)
{
    g_delivered++;
    // Only a sync record that arrives without a result gets the text. The size 8 is
    // strlen("counted") plus its terminator. main then reads the text back through e->result.
    if (e->sync && !e->result) {
        *result = strdup("counted");
        *size = 8;
    }
    return 0;
}

// The two tables differ only in their receive callback. The nullptr slots stay unset.
qelo_module_operations g_scan_ops = {Init, Destroy, Nothing, Nothing, nullptr, ScanReceive, NoId, nullptr, nullptr};
qelo_module_operations g_count_ops = {Init, Destroy, Nothing, Nothing, nullptr, CountReceive, NoId, nullptr, nullptr};

// Sends GLib log lines to stdout with an indent, so the bus's own messages appear among the demo's
// lines.
void PrintLog(const gchar *, GLogLevelFlags, const gchar *message, gpointer) { printf("  log: %s\n", message); }

qelo_event *Make(uint32_t dest, uint32_t id)
{
    // The allocation has no payload; each event carries only its routing fields.
    qelo_event *e = qelo_event_alloc(0);
    e->destination = dest;
    e->source = QELO_EVENT_MAIN;
    e->event_id = id;
    return e;
}

}  // namespace

int main(int argc, char **argv)
{
    const char usage[] = "usage: qelo_bus_demo\n"
                         "Shows the event bus of libqelocommon at work: synchronous and asynchronous sends to two\n"
                         "modules of this program, a pause and a resume, and the bus context's counters.\n";
    // A help flag anywhere wins over argument errors. Any other argument then gives exit status 2.
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
            fputs(usage, stdout);
            return 0;
        }
    }
    if (argc > 1) {
        fprintf(stderr, "qelo_bus_demo: %s %s\n%s", argv[1][0] == '-' ? "unknown option" : "unexpected argument", argv[1],
                usage);
        return 2;
    }
    g_log_set_default_handler(PrintLog, NULL);
    QELOTestModule scan, count;
    scan.module_id = QELO_EVENT_SCANENGINE;
    scan.ops = &g_scan_ops;
    count.module_id = QELO_EVENT_CMD_HANDLER;
    count.ops = &g_count_ops;
    // Routes the two destination ids to the modules of this program. The table is emptied again
    // before main returns.
    ModuleMgrTestAccess::SetModuleTable({scan, count});

    qelo_ctx *ctx = get_qelo_ctx();
    printf("bus context: mode %d, pools sync %d, async %d, single %d threads\n", qelo_thread_pool_mode,
           g_thread_pool_get_max_threads(ctx->syncThreadPool), g_thread_pool_get_max_threads(ctx->asyncThreadPool),
           g_thread_pool_get_max_threads(ctx->singleThreadPool));

    qelo_event *e = Make(QELO_EVENT_SCANENGINE, QELO_EVENT_SCANENGINE_SCAN_REQUEST_C);
    // The sender creates the typed scan block, so ScanReceive's check passes. The destructor lets
    // qelo_event_release free the block along with the event.
    e->result = EventDispatchResultCreate(QELO_DISPATCH_RESULT_TYPE_SCAN);
    e->result_size = sizeof(EventDispatchResult);
    e->result_destructor = EventDispatchResultFree;
    send_qelo_event_sync(e);
    EventDispatchResult *r = (EventDispatchResult *)e->result;
    printf("sync scan request to 0x%06x: action %u, scan result %d\n", e->destination, r->action,
           ((EventDispatchScanResult *)r->data)->scan_rc);
    qelo_event_release(e);

    // This event gets no result, so CountReceive supplies the "counted" text.
    e = Make(QELO_EVENT_CMD_HANDLER, QELO_EVENT_CMD_HANDLER_SCAN_STARTED);
    send_qelo_event_sync(e);
    printf("sync event to 0x%06x came back with \"%s\"\n", e->destination, (char *)e->result);
    qelo_event_release(e);

    // With the bus paused, the five events below wait instead of being delivered. DROPPABLE lets
    // the bus drop them, which dropEventCount counts. SINGLE ties them to the pool whose
    // statistics are printed afterwards.
    qelo_event_thread_stop();
    for (int i = 0; i < 5; i++) {
        e = Make(QELO_EVENT_CMD_HANDLER, QELO_EVENT_CMD_HANDLER_SCAN_RESULT);
        e->class_flags = QELO_EVENT_FLAG_DROPPABLE | QELO_EVENT_FLAG_SINGLE;
        send_qelo_event_async(e);
        // main does not touch an asynchronous event after it has been sent.
        qelo_event_release(e);
    }
    printf("paused: %d in flight, %d delivered\n", qelo_atomic_read_32(&ctx->concurrentEventCount), g_delivered.load() - 1);
    qelo_event_thread_resume();
    // Busy-waits until the in-flight counter falls to zero. If an event never finishes, this loop
    // never ends.
    while (qelo_atomic_read_32(&ctx->concurrentEventCount) != 0)
        sched_yield();
    printf("resumed: %d in flight, %d delivered, %d dropped\n", qelo_atomic_read_32(&ctx->concurrentEventCount),
           g_delivered.load() - 1, qelo_atomic_read_32(&ctx->dropEventCount));
    printf("singleThreadPool: %lld dequeued, %lld us waited\n",
           (long long)qelo_atomic_read_64(&ctx->singleThreadPoolStat.count),
           (long long)qelo_atomic_read_64(&ctx->singleThreadPoolStat.total_wait_us));

    printf("an event to a module that is not there:\n");
    // Neither id is in the module table; whatever the bus reports about them appears through
    // PrintLog.
    e = Make(0x00abc000, 0x00abc001);
    send_qelo_event_sync(e);
    qelo_event_release(e);

    ModuleMgrTestAccess::SetModuleTable({});
    return 0;
}
