/*
 * Runs the metadata module: parses the load arguments into globals, brings the inventory engine up
 * with the hash and file-type helpers and starts the credential cache's resolver. Each event is
 * then routed to a handler by its id. state_ and the working_ counter, changed under lock_, let
 * Stop refuse new events and wait for those in flight before it tears the engine down. The VM
 * configuration handler sets the size limit that the query handler reads, and the two share
 * hashLimit_ through relaxed atomic stores and loads.
 */
#include "metainv_core.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "metainv_helpers.h"
#include "qelo_am_config.h"
#include "qelo_event_dispatch.h"
#include "qelo_log.h"
#include "zqinv.h"

extern "C" {
int process_info_table_enable_from_parse = 1;
int process_info_table_debug = 0;
int procinfo_table_hash_size_power = 12;
int procinfo_table_terminate_cache_size = 1024;
}

namespace {

// Unlike the four above, these two are file-local: only parse_arg sets them and only its log shows
// them.
int g_procinfo_table_capacity = 20000;
char g_procfs_path[1024] = "/proc";

// Stop polls at most 10 times, 100 ms apart, so it waits about one second for running handlers
// before it forces the teardown.
const int kStopRetries = 10;
const useconds_t kStopWaitUs = 100 * 1000;

// Base-10 parse with no error check: text without leading digits gives 0.
int Number(const char *text)
{
    return (int)strtoul(text, NULL, 10);
}

// Decrements the working-thread count on every way out of ReceiveEvent.
class WorkingThread {
public:
    // Built only after ReceiveEvent has incremented the count, so each increment gets exactly one
    // matching decrement.
    explicit WorkingThread(volatile int32_t *count) : count_(count) {}
    ~WorkingThread() { qelo_atomic_decrement_32(count_); }

private:
    volatile int32_t *count_;
};

// The limit one chosen configuration gives; a size of 0 or below takes the default, and the product is
// formed in 64 bits so that 4096 MB and more do not wrap.
uint64_t LimitOf(const qelo_am_config *config)
{
    // Example: 5000 gives 5000 × 1048576 = 5,242,880,000 bytes, more than the 4,294,967,295 a
    // 32-bit product could hold. A null config or a size of 0 gives 134,217,728 bytes.
    if (!config || config->hash_max_file_size_mb <= 0)
        return METAINV_DEFAULT_HASH_LIMIT;
    return (uint64_t)config->hash_max_file_size_mb * 1048576ull;
}

// With two configurations, indices 0 and 1 pass and 2 fails, as does the none marker.
bool Valid(const qelo_vm_config *vm, uint8_t index)
{
    return index != QELO_VM_CONFIG_INDEX_NONE && (int)index < vm->n_am_config;
}

}  // namespace

// Splits comma-separated key=value pairs in a local copy cut to 511 bytes, because strtok_r writes
// into what it splits. Unknown keys are ignored. A token without '=' or without a value ends the
// parse, so pairs after it are never read.
void parse_arg(const char *args)
{
    if (!args)
        return;
    char buf[512];
    strncpy(buf, args, sizeof(buf) - 1);
    buf[sizeof(buf) - 1] = '\0';
    char *save = NULL;
    for (char *tok = strtok_r(buf, ",", &save); tok; tok = strtok_r(NULL, ",", &save)) {
        char *save2 = NULL;
        char *key = strtok_r(tok, "=", &save2);
        char *value = key ? strtok_r(NULL, "=", &save2) : NULL;
        if (!key || !value)
            break;
        if (strcmp(key, "procinfo_table_enable") == 0) {
            process_info_table_enable_from_parse = Number(value);
        } else if (strcmp(key, "procinfo_table_capacity") == 0) {
            g_procinfo_table_capacity = Number(value);
        } else if (strcmp(key, "procfs_path") == 0) {
            memset(g_procfs_path, 0, sizeof(g_procfs_path));
            strncpy(g_procfs_path, value, sizeof(g_procfs_path) - 1);
        } else if (strcmp(key, "debug") == 0) {
            process_info_table_debug = Number(value);
        } else if (strcmp(key, "procinfo_table_hash_size_power") == 0) {
            int power = Number(value);
            // Only 1 to 15 are taken; for example, 12 gives a table of 1 << 12 = 4096 entries, as
            // the log below prints.
            if (power < 1 || power > 15)
                QELO_LOG(QELO_LOG_WARNING, "Invalid procinfo_table_hash_size_power %d, must be between %d-%d, keeping default %d",
                         power, 1, 15, procinfo_table_hash_size_power);
            else
                procinfo_table_hash_size_power = power;
        } else if (strcmp(key, "procinfo_table_terminate_cache_size") == 0) {
            procinfo_table_terminate_cache_size = Number(value);
        }
    }
    QELO_LOG(QELO_LOG_NOTICE, "procinfo_table_enable=%d", process_info_table_enable_from_parse);
    QELO_LOG(QELO_LOG_NOTICE, "procinfo_table_capacity=%d", g_procinfo_table_capacity);
    QELO_LOG(QELO_LOG_NOTICE, "procfs_path=%s", g_procfs_path);
    QELO_LOG(QELO_LOG_NOTICE, "process_info_table_debug=%d", process_info_table_debug);
    QELO_LOG(QELO_LOG_NOTICE, "procinfo_table_hash_size_power=%d (actual_size=%d)", procinfo_table_hash_size_power,
             1 << procinfo_table_hash_size_power);
    QELO_LOG(QELO_LOG_NOTICE, "procinfo_table_terminate_cache_size=%d", procinfo_table_terminate_cache_size);
}

void ZQInvLogCallback(uint32_t level, uint32_t line, const char *function, const char *file, const char *message,
                      uint32_t /*length*/)
{
    // Engine levels 0 to 4 map in order to critical, error, warning, info and debug. For example,
    // level 2 logs as a warning and any level above 4 logs as debug.
    static const int levels[] = {QELO_LOG_CRIT, QELO_LOG_ERR, QELO_LOG_WARNING, QELO_LOG_INFO, QELO_LOG_DEBUG};
    int daemonLevel = level <= 4 ? levels[level] : QELO_LOG_DEBUG;
    // Null strings from the engine are printed as empty ones.
    QELO_LOG(daemonLevel, "[ZQINVENG] %s | %s:%u:%s", message ? message : "", file ? file : "", line,
             function ? function : "");
}

MetaInvCore::~MetaInvCore()
{
    if (state_ == 1)
        Stop();
}

int MetaInvCore::Init(const char *args)
{
    ScopeLock guard(&lock_);
    // A second Init on an active context succeeds without touching the engine or the arguments.
    if (state_ == 1) {
        QELO_LOG(QELO_LOG_WARNING, "[METAINV] Metainv has initialized");
        return 0;
    }
    // Arguments are parsed and the log callback registered before the engine starts, so both are
    // in place when it comes up.
    parse_arg(args);
    zqinv_register_log_cb(ZQInvLogCallback);
    metadata_query_fptrs_s helpers = {HashHelper, FileTypeHelper};
    int rc = zqinv_init(&helpers);
    if (rc != ZQINV_STATUS_OK) {
        QELO_LOG(QELO_LOG_ERR, "[METAINV] Engine initialized failed: rc=%d", rc);
        return -1;
    }
    QELO_LOG(QELO_LOG_NOTICE, "[METAINV] Engine initialized successfully");
    // Without its resolver the cache still answers from what it holds.
    credentials_.Init();
    // Reset before the state turns active, so Stop's wait counts only events accepted from here
    // on.
    qelo_atomic_set_32(&working_, 0);
    state_ = 1;
    return 0;
}

int MetaInvCore::Stop()
{
    ScopeLock guard(&lock_);
    // On an inactive context Stop only logs and returns 0, which lets both stop slots call it.
    if (state_ != 1) {
        QELO_LOG(QELO_LOG_WARNING, "[METAINV] Metainv has stopped");
        return 0;
    }
    // Cleared under the lock first: from here ReceiveEvent rejects new events, and the loop only
    // waits for those already counted.
    state_ = 0;
    int retry = 0;
    for (;;) {
        int32_t count = qelo_atomic_read_32(&working_);
        if (count == 0) {
            QELO_LOG(QELO_LOG_WARNING, "[METAINV] All threads leaves successfully, retry=%d", retry);
            break;
        }
        if (retry >= kStopRetries) {
            QELO_LOG(QELO_LOG_ERR, "[METAINV] Forced to stop, still %d working threads", count);
            break;
        }
        QELO_LOG(QELO_LOG_DEBUG, "[METAINV] Waiting for threads(%d) to leave, retry=%d", count, retry);
        usleep(kStopWaitUs);
        ++retry;
    }
    // The resolver thread is joined and the metrics dumped while the engine still exists; only
    // then is it de-initialised.
    credentials_.Deinit();
    zqinv_dump_metrics();
    int rc = zqinv_deinit();
    if (rc != ZQINV_STATUS_OK)
        QELO_LOG(QELO_LOG_ERR, "[METAINV] Engine de-initialized failed: rc=%d", rc);
    else
        QELO_LOG(QELO_LOG_NOTICE, "[METAINV] Engine de-initialized successfully");
    // The engine's de-init result is only logged; Stop returns 0 on every path.
    return 0;
}

int MetaInvCore::ReceiveEvent(qelo_event *event)
{
    lock_.Lock();
    if (state_ != 1) {
        uint32_t state = state_;
        lock_.Unlock();
        QELO_LOG(QELO_LOG_WARNING, "[METAINV] Reject event due to state is not active, state=%d", (int)state);
        return -1;
    }
    // Raised before the lock goes, so that a concurrent Stop either rejects this event or waits for it.
    qelo_atomic_increment_32(&working_);
    lock_.Unlock();
    WorkingThread leave(&working_);
    // A null event has already passed through the counter; the guard above decrements it on this
    // return.
    if (!event)
        return -1;

    // VM configuration always answers 0, whatever its handler finds; the other handlers return
    // their own result.
    switch (event->event_id) {
    case QELO_EVENT_METAINV_QUERY:
        return HandleQuery(event);
    case QELO_EVENT_METAINV_QUERY_CREDENTIAL:
        return HandleCredential(event);
    case QELO_EVENT_DISPATCHER_VM_CONFIG:
        HandleVmConfig(event);
        return 0;
    case QELO_EVENT_DISPATCHER_GET_METRICS:
        return HandleMetrics(event);
    case QELO_EVENT_DISPATCHER_GLOBAL_CONFIG:
    case 0x119102u:
    case 0x119104u:
    case 0x119108u:
    case 0x34b003u:
    case 0x34b004u:
    case 0x34b005u:
    case QELO_EVENT_METAINV_QUERY_PROCESS:
    case QELO_EVENT_METAINV_QUERY_PROCESS_TABLE_ENABLE:
        // No process table in this build: answered with nothing.
        return 0;
    // Unknown ids are logged and still answered with 0.
    default:
        QELO_LOG(QELO_LOG_WARNING, "[METAINV] Unsupported event: %x", event->event_id);
        return 0;
    }
}

int MetaInvCore::HandleQuery(qelo_event *event)
{
    MetaUtilQueryData_t *q = static_cast<MetaUtilQueryData_t *>(event->payload);
    // The payload has to hold a whole MetaUtilQueryData_t before any field is read or rc is
    // written.
    if (!q || event->payload_size < sizeof(MetaUtilQueryData_t)) {
        QELO_LOG(QELO_LOG_ERR, "[METAINV] Invalid data for QELO_EVENT_METAINV_QUERY event");
        return -1;
    }
    if (!q->input || !q->output || !q->userData) {
        q->rc = ZQINV_STATUS_INVALID_PARAMETER;
        QELO_LOG(QELO_LOG_ERR, "[METAINV] Invalid query meta parameters");
        return -1;
    }
    // A missing option pointer counts as no options.
    uint32_t option = q->option ? *q->option : 0;
    uint64_t limit = __atomic_load_n(&hashLimit_, __ATOMIC_RELAXED);
    // Example: with the default limit of 134,217,728 bytes, a 200 MiB file returns 0 with no
    // engine call and rc left untouched, unless METAINV_OPTION_IGNORE_SIZE_LIMIT is set. A file of
    // exactly the limit is still queried.
    if (!(option & METAINV_OPTION_IGNORE_SIZE_LIMIT) && q->input->fileSize > limit) {
        QELO_LOG(QELO_LOG_DEBUG, "[METAINV] skip file %s(size=%ju, limit=%ju)",
                 q->input->filepath ? q->input->filepath : "", (uintmax_t)q->input->fileSize, (uintmax_t)limit);
        return 0;
    }
    // The engine's result goes into the payload's rc; the handler itself returns 0 whatever that
    // result is.
    q->rc = zqinv_query(q->input, q->output, q->userData);
    QELO_LOG(QELO_LOG_DEBUG, "[METAINV] zqinv_query rc=%d, queryData->rc=%d", q->rc, q->rc);
    return 0;
}

int MetaInvCore::HandleCredential(qelo_event *event)
{
    QELO_LOG(QELO_LOG_DEBUG, "[METAINV] Received QELO_EVENT_METAINV_QUERY_CREDENTIAL event");
    // Only a null payload is rejected here; the cache fills whichever of the two maps the option
    // holds.
    if (!event->payload) {
        QELO_LOG(QELO_LOG_ERR, "[METAINV] Invalid send_data of QELO_EVENT_METAINV_QUERY_CREDENTIAL event");
        return -1;
    }
    return credentials_.QueryCredential(static_cast<MetaUtilQueryCredentialOption_t *>(event->payload)) ? 0 : -1;
}

void MetaInvCore::HandleVmConfig(qelo_event *event)
{
    const qelo_vm_config *vm = static_cast<const qelo_vm_config *>(event->payload);
    // On the virtual appliance the message is ignored and the current limit stays.
    if (!vm || qelo_running_on_zqva)
        return;
    uint64_t limit = METAINV_DEFAULT_HASH_LIMIT;
    bool decided = false;
    // The first real-time slot with a valid index ends this loop. If its configuration exists, it
    // sets the limit. Otherwise decided stays false and the manual and scheduled indices are
    // tried. For example, slots holding NONE then 3 use configuration 3's size, but with
    // configuration 3 null the manual index decides.
    for (int slot = 0; slot < QELO_VM_REALTIME_SLOTS && !decided; ++slot) {
        uint8_t index = vm->realtime_scan_index[slot];
        if (!Valid(vm, index))
            continue;
        if (vm->am_config && vm->am_config[index]) {
            limit = LimitOf(vm->am_config[index]);
            decided = true;
        }
        break;
    }
    if (!decided) {
        // Manual is tried before scheduled, and the first valid one decides; a null configuration
        // there yields the default through LimitOf. With neither valid, the default is stored.
        for (uint8_t index : {vm->manual_scan_index, vm->schedule_scan_index}) {
            if (Valid(vm, index)) {
                limit = LimitOf(vm->am_config ? vm->am_config[index] : nullptr);
                break;
            }
        }
    }
    __atomic_store_n(&hashLimit_, limit, __ATOMIC_RELAXED);
    QELO_LOG(QELO_LOG_DEBUG, "[METAINV] Hash Size Limit is %ju", (uintmax_t)limit);
}

int MetaInvCore::HandleMetrics(qelo_event *event)
{
    QELO_LOG(QELO_LOG_DEBUG, "[METAINV] Received QELO_EVENT_DISPATCHER_GET_METRICS event");
    // The block is written by byte offset: only a type-6 block of the full size may be.
    EventDispatchResult *block = static_cast<EventDispatchResult *>(event->result);
    if (!block || event->result_size < sizeof(EventDispatchResult) ||
        !IsValidEventDispatchResult(block, QELO_DISPATCH_RESULT_TYPE_METRICS)) {
        QELO_LOG(QELO_LOG_ERR, "[METAINV] Invalid result_data of QELO_EVENT_DISPATCHER_GET_METRICS event");
        return -1;
    }
    MetaInvMetrics *out = &static_cast<EventDispatchResultMetrics *>(block->data)->metainv.metainv;
    zqinv_metrics_s m;
    // Zeroed first, so any part the engine leaves unwritten is copied out as 0.
    memset(&m, 0, sizeof(m));
    uint32_t copied = 0;
    int rc = zqinv_get_metrics(&m, sizeof(m), &copied);
    if (rc != ZQINV_STATUS_OK) {
        QELO_LOG(QELO_LOG_ERR, "[METAINV] Get MetaInv Engine Metrics failed: rc=%d", rc);
        memset(&m, 0, sizeof(m));  // the written rows become zero; the rest stays as the requester left it
    }
    // engineVersion is copied as raw bytes over its full size.
    memcpy(out->engineVersion, m.version, sizeof(out->engineVersion));
    out->numOfCacheQuery = m.hashQuery;
    out->numOfCacheMiss = m.hashMiss;
    out->numOfCacheHit = m.hashHit;
    out->numOfCachePartialHit = m.hashPartialHit;
    out->numOfCacheOutOfDate = m.hashOutOfDate;
    out->numOfCacheNodeWipeOut = m.hashWipeOuts;
    out->numOfFileTypeCacheHit = m.fileTypeHit;
    out->numOfFileTypeCacheMiss = m.fileTypeMiss;
    out->numOfFileTypeCacheOutOfDate = m.fileTypeOutOfDate;
    out->numOfFileTypeCacheNodeWipeOut = m.fileTypeWipeOuts;
    out->numOfFileTypeHelpFuncCalled = m.fileTypeHelpFuncCalled;
    out->numOfHelpFuncCalled = m.hashHelpFuncCalled;
    out->numOfWaitInHashCalculation = m.waitInHashCalculation;
    return 0;
}
