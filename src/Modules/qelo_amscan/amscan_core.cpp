/*
 * Runs the real-time file-scan module: dispatcher events arrive in RecvEvent, and file events pass
 * a container exclusion check and a lookup in a verdict cache before DoScan wraps the request in a
 * scan-engine event. That event goes to the engine synchronously, or for post-operation events to
 * a DeferredScan queue when one is running. Clean synchronous verdicts are then stored in
 * AMScanCacheMap, a static cache shared by every instance and emptied together with the kernel
 * cache on pattern and config updates. Global config starts or stops the deferred queue, and VM
 * config rebuilds the hour schedule that decides which hook events are registered. The deferred
 * queue and the schedule are read and replaced under config_lock_.
 */
#include "amscan_core.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "amscan_config.h"
#include "deferred_scan.h"
#include "qelo_file_event.h"
#include "qelo_log.h"
#include "qelo_util.h"

// One cache for the whole module, shared by all AmscanCore instances and the static helpers; the
// destructor flushes it.
AmscanCore::ScanCache AmscanCore::AMScanCacheMap(AMSCAN_CACHE_CAPACITY, 0);

namespace {

// Keeps NULL strings out of the %s log formats.
const char *Text(const char *s)
{
    return s ? s : "(null)";
}

// The type-1 block of an event that scan control filled, or NULL.
EventDispatchResult *ScanBlock(qelo_event *event)
{
    // The result block is borrowed from the event; it is returned only when its type tag says it
    // is a scan block, so callers may read action and data.
    EventDispatchResult *block = static_cast<EventDispatchResult *>(event->result);
    return IsValidEventDispatchResult(block, QELO_DISPATCH_RESULT_TYPE_SCAN) ? block : NULL;
}

}  // namespace

// A NULL path becomes the empty string, so NULL and "" produce the same key. The function cannot
// fail; the bool result is constant.
bool AMScanCacheKey::GenerateCacheKey(AMScanCacheKey &key, const char *path, uint64_t size, uint64_t mtime)
{
    key.path = path ? path : "";
    key.size = size;
    key.mtime = mtime;
    return true;
}

// Used when the cache dumps a node: the stored value (the file path) is copied, cut to at most
// 4095 characters.
void AMScanCacheKey::DumpAMScanCacheNode(const AMScanCacheKey &, const std::string &value, std::string &out)
{
    out.assign(value, 0, 4095);
}

// Writes the verdict into the requester's scan result block. Returns -1 without writing when the
// event or its result is missing or the block is not a scan-type block, else 0.
int AmscanCore::SetAction(qelo_event *event, uint32_t action)
{
    if (!event || !event->result) {
        QELO_LOG(QELO_LOG_ERR, "[AMSCAN] SetAction to a NULL recv_data");
        return -1;
    }
    EventDispatchResult *block = static_cast<EventDispatchResult *>(event->result);
    if (!IsValidEventDispatchResult(block, QELO_DISPATCH_RESULT_TYPE_SCAN)) {
        QELO_LOG(QELO_LOG_ERR, "[AMSCAN]  SetAction to an invalid event dispatch result");
        return -1;
    }
    block->action = action;
    return 0;
}

// A hit needs path, size and mtime all to match a stored entry, so a file changed since its clean
// scan is looked up under a new key and misses. On the appliance platform the cache is never
// consulted.
bool AmscanCore::IsEventInScanCache(qelo_event *event, const char *path, uint64_t size, uint64_t mtime)
{
    if (qelo_running_on_zqva || !event)
        return false;
    AMScanCacheKey key;
    AMScanCacheKey::GenerateCacheKey(key, path, size, mtime);
    if (!AMScanCacheMap.IsCacheExist(key))
        return false;
    QELO_LOG(QELO_LOG_DEBUG, "[AMSCAN] Hit AMRT cache, skip scanning, target=%s", Text(path));
    return true;
}

// Caches only clean verdicts: the request's profile type must be 1 and the scan block must report
// action 1 with scan details attached. For example, a scan whose scan_rc is
// AMSCAN_SCAN_RC_NO_VERDICT is logged and not cached, so the file is scanned again on its next
// event.
void AmscanCore::UpdateScanCacheByEvent(qelo_event *event, qelo_scan_request *request)
{
    if (qelo_running_on_zqva || !event || !request || request->profile_type != 1)
        return;
    EventDispatchResult *block = ScanBlock(event);
    if (!block || block->action != 1 || !block->data)
        return;
    const EventDispatchScanResult *scan = static_cast<const EventDispatchScanResult *>(block->data);
    QELO_LOG(QELO_LOG_DEBUG, "[AMSCAN] Try to update AMRT cache, target=%s scan_rc=%d cpu_limit=%d, molte_scanned=%d",
             Text(request->path), scan->scan_rc, scan->cpu_limit, scan->molte_scanned);
    if (scan->scan_rc == AMSCAN_SCAN_RC_NO_VERDICT) {
        QELO_LOG(QELO_LOG_INFO, "[AMSCAN] Skip update AMRT cache, target=%s", Text(request->path));
        return;
    }
    AMScanCacheKey key;
    AMScanCacheKey::GenerateCacheKey(key, request->path, request->size, request->mtime_ns);
    try {
        // The key's path is also stored as the value, which DumpAMScanCacheNode prints. A false
        // return means the node was not added, so no "Add" log follows.
        if (!AMScanCacheMap.AddCacheNode(key, key.path, AMScanCacheKey::DumpAMScanCacheNode, NULL, 0))
            return;
    } catch (const std::bad_alloc &) {
        return;  // the key's copy for the value; the file is simply scanned again next time
    }
    QELO_LOG(QELO_LOG_DEBUG, "[AMSCAN] Add AMRT cache, target=%s", Text(request->path));
}

// Synchronously asks the hook module to drop its own cache, so that kernel-side and user-space
// caches are emptied together. The event is released whether or not the send succeeds.
void AmscanCore::SendKernelCachePurgeEvent()
{
    qelo_event *event = qelo_event_alloc(0);
    if (!event)
        return;
    event->destination = QELO_EVENT_RTHOOK;
    event->source = QELO_EVENT_AMSCAN;
    event->event_id = QELO_EVENT_RTHOOK_KERNEL_CACHE_PURGE;
    if (send_qelo_event_sync(event) != 0)
        QELO_LOG(QELO_LOG_ERR, "[AMSCAN] Send kernel cache purge event failed");
    qelo_event_release(event);
}

// The new event owns the request through its payload destructor, but the result fields are copied
// from the requester. The engine therefore writes its verdict straight into the requester's result
// block, where RealtimeScan's caller reads it.
qelo_event *AmscanCore::NewScanEvent(qelo_scan_request *request, qelo_event *requester)
{
    qelo_event *event = qelo_event_alloc(0);
    if (!event)
        return NULL;
    event->destination = QELO_EVENT_SCANENGINE;
    event->event_id = QELO_EVENT_SCANENGINE_SCAN_REQUEST_C;
    event->payload = request;
    event->payload_size = sizeof(qelo_scan_request);
    event->payload_destructor = reinterpret_cast<qelo_event_destructor_fn>(qelo_event_free_scan_request);
    if (requester) {
        // Shared, not duplicated: the requester still owns this block, which is why
        // ReleaseScanEvent and SendToDeferScan detach it again.
        event->result = requester->result;
        event->result_size = requester->result_size;
        event->result_destructor = requester->result_destructor;
    }
    return event;
}

// Only for events made by NewScanEvent whose request and result still belong to the requester.
// Both pointers are cleared first, so the released event no longer refers to either of them.
void AmscanCore::ReleaseScanEvent(qelo_event *scan_event)
{
    if (!scan_event)
        return;
    scan_event->payload = NULL;
    scan_event->payload_size = 0;
    scan_event->result = NULL;
    scan_event->result_size = 0;
    qelo_event_release(scan_event);
}

namespace {

// A copy of the request from the on-demand scan module, without an I/O plug-in; NULL when there is none.
qelo_scan_request *DuplicateRequest(qelo_scan_request *request)
{
    // The request is lent to the real-time scan module through the event payload; the copy comes
    // back in the event's result field.
    qelo_event *event = qelo_event_alloc(0);
    if (!event)
        return NULL;
    event->destination = QELO_EVENT_RTSCAN;
    event->source = QELO_EVENT_AMSCAN;
    event->event_id = QELO_EVENT_RTSCAN_SET_ACTION;
    event->payload = request;  // lent
    event->payload_size = sizeof(qelo_scan_request);
    // The send status is not checked; a failed or unanswered send leaves result NULL, and NULL is
    // returned.
    send_qelo_event_sync(event);
    event->payload = NULL;
    event->payload_size = 0;
    qelo_scan_request *copy = static_cast<qelo_scan_request *>(event->result);
    // Result is cleared before release, so the copy survives and becomes the caller's to free.
    event->result = NULL;
    event->result_size = 0;
    qelo_event_release(event);
    return copy;
}

}  // namespace

// Takes ownership of scan_event in every case: it is either enqueued or released here. The
// original request and result block belong to the requester and are detached. They are replaced by
// a copy of the request marked async and by a fresh scan block, which the queue owns once
// enqueued.
int AmscanCore::SendToDeferScan(DeferredScan *deferred, qelo_event *scan_event)
{
    if (!scan_event)
        return -1;
    // Runs while scan_event still shares the requester's result block, so the requester sees
    // action 2 before the block is detached below.
    SetAction(scan_event, 2);
    qelo_scan_request *request = static_cast<qelo_scan_request *>(scan_event->payload);
    scan_event->payload = NULL;
    scan_event->payload_size = 0;
    scan_event->result = NULL;
    scan_event->result_size = 0;
    // The new result block is allocated here and not by the requester, so releasing the event must
    // free it.
    scan_event->result_destructor = EventDispatchResultFree;

    // A NULL queue or request skips the duplicate call and takes the failure path below.
    qelo_scan_request *copy = deferred && request ? DuplicateRequest(request) : NULL;
    if (!copy) {
        qelo_event_release(scan_event);
        QELO_LOG(QELO_LOG_ERR, "[AMSCAN] Failed to allocate duplicated scan request data");
        return -1;
    }
    // The deferred copy is flagged async because nobody waits on this event once it is queued.
    copy->option |= AMSCAN_OPTION_ASYNC;
    scan_event->payload = copy;
    scan_event->payload_size = sizeof(qelo_scan_request);
    scan_event->payload_destructor = reinterpret_cast<qelo_event_destructor_fn>(qelo_event_free_scan_request);
    EventDispatchResult *block = EventDispatchResultCreate(QELO_DISPATCH_RESULT_TYPE_SCAN);
    if (!block) {
        qelo_event_release(scan_event);
        QELO_LOG(QELO_LOG_NOTICE, "[AMSCAN] out of memory, drop a new event");
        return -1;
    }
    scan_event->result = block;
    scan_event->result_size = sizeof(EventDispatchResult);

    // Enqueue returns 0 on success, -3 when the queue is full, -2 for a duplicate of a queued
    // event and -1 when out of memory; any other code is logged as unknown. Every non-zero code is
    // passed back after the event, together with the copy and block it owns, is released.
    int rc = deferred->Enqueue(scan_event);
    switch (rc) {
    case 0:
        QELO_LOG(QELO_LOG_DEBUG, "[AMSCAN] enqueued: %s", Text(request->path));
        return 0;
    case -3:
        QELO_LOG(QELO_LOG_NOTICE, "[AMSCAN] deferred queue is full, drop a new event");
        break;
    case -2:
        QELO_LOG(QELO_LOG_INFO, "[AMSCAN] drop duplicated events");
        break;
    case -1:
        QELO_LOG(QELO_LOG_NOTICE, "[AMSCAN] out of memory, drop a new event");
        break;
    default:
        QELO_LOG(QELO_LOG_ERR, "[AMSCAN] Unknown error while pushing in deferred scan queue");
        break;
    }
    qelo_event_release(scan_event);
    return rc;
}

// ---- The module context --------------------------------------------------------------------------

namespace {

// Whether the appliance's two hook events were registered; once per library load, never cleared.
bool g_zqva_registered = false;

// Hook events registered on Linux under the default CPU label. The first four are synchronous and
// the last three asynchronous, and each entry is passed to the registrar unchanged.
const EventDispatchRegisterItem kGeneralItems[] = {
    {QELO_EVENT_DISPATCHER_FILE_PRE_READ, 2, QELO_DISPATCH_MODE_SYNC, 0},
    {QELO_EVENT_DISPATCHER_FILE_POST_CREATE, 2, QELO_DISPATCH_MODE_SYNC, 0},
    {QELO_EVENT_DISPATCHER_FILE_POST_MODIFY, 2, QELO_DISPATCH_MODE_SYNC, 0},
    {QELO_EVENT_DISPATCHER_PROCESS_PRE_CREATEPROCESS_01, 2, QELO_DISPATCH_MODE_SYNC, 0},
    {QELO_EVENT_DISPATCHER_FILE_PRE_READ_01, 2, QELO_DISPATCH_MODE_SYNC, 0},
    {QELO_EVENT_DISPATCHER_FILE_POST_MODIFY_01, 2, QELO_DISPATCH_MODE_ASYNC, 0},
    {QELO_EVENT_DISPATCHER_FILE_POST_CREATE_01, 2, QELO_DISPATCH_MODE_ASYNC, 0},
    {QELO_EVENT_DISPATCHER_FILE_POST_READ_01, 2, QELO_DISPATCH_MODE_ASYNC, 0},
};
// Smaller set used under the EL CPU label: the pre-read hook becomes asynchronous and the
// process-create and post-create/post-read variants are left out.
const EventDispatchRegisterItem kElItems[] = {
    {QELO_EVENT_DISPATCHER_FILE_POST_CREATE, 2, QELO_DISPATCH_MODE_SYNC, 0},
    {QELO_EVENT_DISPATCHER_FILE_POST_MODIFY, 2, QELO_DISPATCH_MODE_SYNC, 0},
    {QELO_EVENT_DISPATCHER_FILE_PRE_READ_01, 2, QELO_DISPATCH_MODE_ASYNC, 0},
    {QELO_EVENT_DISPATCHER_FILE_POST_MODIFY_01, 2, QELO_DISPATCH_MODE_ASYNC, 0},
};
// The appliance registers only its open and close hooks, once per load (see g_zqva_registered).
const EventDispatchRegisterItem kZqvaItems[] = {
    {QELO_EVENT_DISPATCHER_FILE_OPEN_PRE, 2, QELO_DISPATCH_MODE_SYNC, 0},
    {QELO_EVENT_DISPATCHER_FILE_CLOSE_POST, 2, QELO_DISPATCH_MODE_SYNC, 0},
};

// N comes from the array type, so the count passed to the registrar always matches the table. The
// registrar receives a stack copy and never the constant table.
template <size_t N>
void Register(const EventDispatchRegisterItem (&items)[N])
{
    EventDispatchRegisterItem copy[N];
    memcpy(copy, items, sizeof(copy));
    QELODispatchEventRegister(QELO_EVENT_AMSCAN, (int)N, copy);
}

// Unregistering needs only the event ids, gathered in table order.
template <size_t N>
void Unregister(const EventDispatchRegisterItem (&items)[N])
{
    uint32_t ids[N];
    for (size_t i = 0; i < N; i++)
        ids[i] = items[i].eventID;
    QELODispatchEventUnregister(QELO_EVENT_AMSCAN, (int)N, ids);
}

// Post-operation events whose scan may be deferred.
bool IsDeferrable(uint32_t id)
{
    // Events outside this list are always scanned synchronously in DoScan, even when a deferred
    // queue is running.
    switch (id) {
    case QELO_EVENT_DISPATCHER_FILE_CLOSE_POST:
    case QELO_EVENT_DISPATCHER_FILE_POST_CREATE:
    case QELO_EVENT_DISPATCHER_FILE_POST_MODIFY:
    case QELO_EVENT_DISPATCHER_FILE_POST_MODIFY_01:
    case QELO_EVENT_DISPATCHER_FILE_POST_CREATE_01:
    case QELO_EVENT_DISPATCHER_FILE_POST_READ_01:
        return true;
    default:
        return false;
    }
}

bool StartsWith(const char *text, const std::string &prefix)
{
    // Compares only prefix.size() bytes, so a prefix such as "/var/lib/docker/overlay/" matches
    // every path below it. An empty prefix matches every path.
    return strncmp(text, prefix.c_str(), prefix.size()) == 0;
}

}  // namespace

// deferred_scan_enable_ starts at -1, meaning no module argument was given, so HandleGlobalConfig
// falls back to the global config's write_deferred_scan. The container lists hold built-in
// defaults; ParseArg can append one entry to each.
AmscanCore::AmscanCore()
    : initialised_(false),
      am_enabled_(false),
      deferred_on_(false),
      deferred_(NULL),
      deferred_scan_enable_(-1),
      deferred_scan_workers_(AMSCAN_DEFAULT_DEFERRED_WORKERS),
      deferred_scan_queue_size_(AMSCAN_DEFAULT_DEFERRED_QUEUE_SIZE),
      deferred_scan_pause_interval_(AMSCAN_DEFAULT_PAUSE_INTERVAL_US),
      deferred_scan_rest_interval_(AMSCAN_DEFAULT_REST_INTERVAL_US),
      sync_workers_(0),
      isContainerCheckEnabled_(1),
      container_images_{"/usr/bin/dockerd", "/usr/bin/dockerd-current", "/usr/bin/podman"},
      container_storage_{"/var/lib/docker/overlay/", "/var/lib/docker/overlay2/", "/var/tmp/container_images_storage"},
      report_counter_1_(0),
      report_counter_2_(0),
      rt_config_(NULL),
      cpu_label_(AMSCAN_CPU_LABEL_DEFAULT)
{
    // The mutex and condition variable serve only StopODSSyncWorkers' wait on sync_workers_.
    pthread_mutex_init(&sync_mutex_, NULL);
    pthread_cond_init(&sync_cond_, NULL);
}

AmscanCore::~AmscanCore()
{
    {
        ScopeLock guard(&config_lock_);
        // The deferred queue is deleted and the schedule config freed under the lock, so no
        // handler holding config_lock_ can still be using them.
        StopDeferredLocked();
        AmscanConfigFree(rt_config_);
        rt_config_ = NULL;
    }
    // Flushes the static cache shared with any other instance.
    AMScanCacheMap.FlushCache();
    pthread_cond_destroy(&sync_cond_);
    pthread_mutex_destroy(&sync_mutex_);
}

// Parses comma-separated key=value pairs, e.g. "deferred_scan_workers=4,containerImg=/opt/runc"
// sets the worker count to 4 and appends "/opt/runc" to the container images. Parsing stops at the
// first token that has no '=', starts with '=' or has an empty value; later pairs are ignored.
void AmscanCore::ParseArg(const char *args)
{
    if (!args)
        return;
    char copy[512];
    // Input beyond 511 characters is cut off, and the token spanning the cut is parsed from its
    // truncated text.
    snprintf(copy, sizeof(copy), "%s", args);
    std::string image, storage;
    const char *p = copy;
    while (true) {
        const char *end = strchr(p, ',');
        std::string token = end ? std::string(p, end - p) : std::string(p);
        size_t eq = token.find('=');
        if (eq == std::string::npos || eq == 0)
            break;
        std::string key = token.substr(0, eq);
        std::string value = token.substr(eq + 1);
        size_t second = value.find('=');
        // Text after a second '=' is dropped, so "a=1=2" reads as a=1.
        if (second != std::string::npos)
            value.resize(second);
        if (value.empty())
            break;
        // Converted for every key; values that are not numbers give 0 or their leading digits,
        // which only matters for numeric keys. The image and storage keys keep the text.
        uint64_t number = strtoull(value.c_str(), NULL, 10);
        if (key == "deferred_scan_enable")
            deferred_scan_enable_ = (int64_t)number;
        else if (key == "deferred_scan_workers")
            deferred_scan_workers_ = number;
        else if (key == "deferred_scan_queue_size")
            deferred_scan_queue_size_ = number;
        else if (key == "_deferred_scan_pause_interval")
            deferred_scan_pause_interval_ = number;
        else if (key == "_deferred_scan_rest_interval")
            deferred_scan_rest_interval_ = number;
        else if (key == "isContainerCheckEnabled")
            isContainerCheckEnabled_ = (int64_t)number;
        else if (key == "containerImg")
            image = value;
        else if (key == "containerStorage")
            storage = value;
        if (!end)
            break;
        p = end + 1;
    }
    // When a key repeats only its last value is kept, and at most one extra image and one extra
    // storage prefix are appended after the built-in defaults.
    if (!image.empty())
        container_images_.push_back(image);
    if (!storage.empty())
        container_storage_.push_back(storage);
    QELO_LOG(QELO_LOG_NOTICE, "deferred_scan_enable=%ld", (long)deferred_scan_enable_);
    QELO_LOG(QELO_LOG_NOTICE, "deferred_scan_workers=%lu", (unsigned long)deferred_scan_workers_);
    QELO_LOG(QELO_LOG_NOTICE, "deferred_scan_queue_size=%lu", (unsigned long)deferred_scan_queue_size_);
    QELO_LOG(QELO_LOG_NOTICE, "_deferred_scan_pause_interval=%lu", (unsigned long)deferred_scan_pause_interval_);
    QELO_LOG(QELO_LOG_NOTICE, "_deferred_scan_rest_interval=%lu", (unsigned long)deferred_scan_rest_interval_);
    QELO_LOG(QELO_LOG_NOTICE, "isContainerCheckEnabled=%ld", (long)isContainerCheckEnabled_);
    QELO_LOG(QELO_LOG_NOTICE, "containerImg=%s", image.c_str());
    QELO_LOG(QELO_LOG_NOTICE, "containerStorage=%s", storage.c_str());
}

// The open/close and FILE_MS events carry a scan request directly as payload, while the other file
// events carry a qelo_file_common_t and go through RealtimeScan's exclusion and cache checks.
// Unknown and ignored ids both return 0, so only config and metrics handlers can report failure.
int AmscanCore::RecvEvent(qelo_event *event, void **, size_t *)
{
    if (!event) {
        QELO_LOG(QELO_LOG_ERR, "[AMSCAN] Receive null event");
        return -1;
    }
    switch (event->event_id) {
    case QELO_EVENT_DISPATCHER_FILE_MS:
    case QELO_EVENT_DISPATCHER_FILE_OPEN_PRE:
    case QELO_EVENT_DISPATCHER_FILE_CLOSE_POST:
        if (event->payload)
            DoScan(event->event_id, static_cast<qelo_scan_request *>(event->payload), event);
        return 0;
    case QELO_EVENT_DISPATCHER_FILE_POST_CREATE:
    case QELO_EVENT_DISPATCHER_FILE_PRE_READ:
    case QELO_EVENT_DISPATCHER_FILE_POST_MODIFY:
    case QELO_EVENT_DISPATCHER_FILE_PRE_READ_01:
    case QELO_EVENT_DISPATCHER_FILE_POST_MODIFY_01:
    case QELO_EVENT_DISPATCHER_FILE_POST_CREATE_01:
    case QELO_EVENT_DISPATCHER_FILE_POST_READ_01:
        RealtimeScan(event);
        return 0;
    case QELO_EVENT_DISPATCHER_GLOBAL_CONFIG:
        return HandleGlobalConfig(static_cast<const qelo_global_config *>(event->payload));
    case QELO_EVENT_DISPATCHER_VM_CONFIG:
        return HandleVMConfig(static_cast<const qelo_vm_config *>(event->payload));
    case QELO_EVENT_DISPATCHER_PATTERN_UPDATE:
        // New patterns can change verdicts, so verdicts cached from older patterns are dropped in
        // both caches.
        FlushAndPurge();
        QELO_LOG(QELO_LOG_DEBUG, "[AMSCAN] Flush AMRT cache due to pattern update");
        return 0;
    case QELO_EVENT_DISPATCHER_GET_METRICS:
        return HandleMetrics(event);
    case QELO_EVENT_DISPATCHER_RTS_SCHEDULE_CHECK:
    case QELO_EVENT_DISPATCHER_PROCESS_PRE_CREATEPROCESS_01:
    case QELO_EVENT_AMSCAN_MS_SYNC:
        return 0;
    default:
        QELO_LOG(QELO_LOG_INFO, "[AMSCAN] Unsupported event type");
        return 0;
    }
}

// Stamps the dispatcher event id onto the request, so later stages see which hook produced it.
void AmscanCore::DoScan(uint32_t event_id, qelo_scan_request *request, qelo_event *requester)
{
    request->event_id = event_id;
    QELO_LOG(QELO_LOG_DEBUG, "[AMSCAN] Get AM scan request");
    qelo_event *scan = NewScanEvent(request, requester);
    if (!scan) {
        QELO_LOG(QELO_LOG_ERR, "[AMSCAN] Failed to allocate scan event");
        // When no scan event can be made, the requester still gets action 2 rather than waiting on
        // a verdict that never comes.
        SetAction(requester, 2);
        return;
    }
    if (IsDeferrable(event_id)) {
        // The lock keeps deferred_ from being deleted by a config handler between the check and
        // the enqueue. SendToDeferScan takes over the scan event, so nothing is released here.
        ScopeLock guard(&config_lock_);
        if (deferred_ && deferred_->IsEnable()) {
            SendToDeferScan(deferred_, scan);
            return;
        }
    }
    // The engine writes into the requester's result block through the shared pointer. The cache is
    // updated from that verdict before the event is detached and released.
    send_qelo_event_sync(scan);
    UpdateScanCacheByEvent(scan, request);
    ReleaseScanEvent(scan);
}

// Both tests must pass: the process image must equal one listed image exactly, and the target must
// start with one listed storage prefix. For example, "/usr/bin/podman" writing
// "/var/lib/docker/overlay2/x/f" is excluded, while the same path written by another process is
// not.
bool AmscanCore::IsContainerFile(const qelo_scan_request *request)
{
    QELO_LOG(QELO_LOG_DEBUG, "proc_img_path: %s, target path: %s", Text(request->process_image_path),
             Text(request->path));
    if (!request->process_image_path || !request->path)
        return false;
    bool image = false;
    for (const std::string &i : container_images_)
        image = image || i == request->process_image_path;
    if (!image)
        return false;
    for (const std::string &prefix : container_storage_) {
        if (StartsWith(request->path, prefix)) {
            QELO_LOG(QELO_LOG_DEBUG, "Exclude container file path: %s", request->path);
            return true;
        }
    }
    return false;
}

void AmscanCore::RealtimeScan(qelo_event *event)
{
    qelo_file_common_t *file = static_cast<qelo_file_common_t *>(event->payload);
    qelo_scan_request *request = file ? file->request : NULL;
    if (!request)
        return;
    // The container exclusion applies only to plain pre-read events, and only when enabled by
    // argument and not turned off by the event's flag.
    if (event->event_id == QELO_EVENT_DISPATCHER_FILE_PRE_READ && isContainerCheckEnabled_ != 0 &&
        !(file->common.flags & QELO_FILE_EVENT_FLAG_NO_CONTAINER_CHECK) && IsContainerFile(request)) {
        SetAction(event, 2);
        return;
    }
    // Lent: the file event releases its plug-in once, with its header.
    request->ioplugin = file->common.ioplugin;
    // A cached clean verdict answers the event with action 1 without any scan.
    if (!qelo_running_on_zqva && IsEventInScanCache(event, request->path, request->size, request->mtime_ns)) {
        SetAction(event, 1);
        return;
    }
    // Requests whose fs_kind is 2 also get action 1 without scanning.
    if (request->fs_kind == 2) {
        SetAction(event, 1);
        return;
    }
    DoScan(event->event_id, request, event);
}

// Order: the user-space cache first, then the synchronous kernel purge request.
void AmscanCore::FlushAndPurge()
{
    AMScanCacheMap.FlushCache();
    SendKernelCachePurgeEvent();
}

// Does nothing when a queue already exists, so repeated enable decisions never create a second
// queue. The four sizing values come from ParseArg or the constructor defaults. Caller holds
// config_lock_.
bool AmscanCore::StartDeferredLocked()
{
    if (deferred_)
        return true;
    deferred_ = DeferredScan::Create(deferred_scan_workers_, deferred_scan_queue_size_, deferred_scan_pause_interval_,
                                     deferred_scan_rest_interval_);
    if (!deferred_) {
        QELO_LOG(QELO_LOG_ERR, "[AMSCAN] Failed to init Deferred Scan");
        return false;
    }
    return true;
}

void AmscanCore::StopDeferredLocked()
{
    // Deleting NULL is a no-op, so this may be called when no queue exists.
    delete deferred_;
    deferred_ = NULL;
}

int AmscanCore::HandleGlobalConfig(const qelo_global_config *config)
{
    // Applies the AM feature bit, CPU label and deferred-scan choice, and treats the first config
    // with AM on as initialisation. A module argument of 0 or more overrides the global setting.
    // The appliance never runs a deferred queue.
    ScopeLock guard(&config_lock_);
    if (!config)
        return -1;
    cpu_label_ = (uint32_t)config->cpu_label_level;
    am_enabled_ = (config->features[0] & QELO_FEATURE0_AM) != 0;
    QELO_LOG(QELO_LOG_DEBUG, "HandleGlobalConfig, gCpuUsage = %d", (int)cpu_label_);
    QELO_LOG(QELO_LOG_DEBUG, "HandleGlobalConfig, AM feature = %d", am_enabled_ ? 1 : 0);
    int64_t wanted = deferred_scan_enable_ >= 0 ? deferred_scan_enable_ : (int64_t)config->write_deferred_scan;
    QELO_LOG(QELO_LOG_DEBUG, "HandleGlobalConfig, Deferred Scan = %ld", (long)wanted);
    bool off = qelo_running_on_zqva || wanted == 0;
    // Until AM is enabled once, configs only update the label and flag. After that, disabling AM
    // tears the queue down and restarts initialisation, and an enabled AM switches the queue only
    // when the wanted state differs from deferred_on_.
    if (!initialised_) {
        if (am_enabled_) {
            if (off) {
                deferred_on_ = false;
            } else {
                if (!StartDeferredLocked())
                    return -1;
                deferred_on_ = true;
            }
            initialised_ = true;
        }
    } else if (!am_enabled_) {
        StopDeferredLocked();
        initialised_ = false;
        deferred_on_ = false;
    } else if ((wanted != 0) != deferred_on_) {
        if (off) {
            StopDeferredLocked();
            deferred_on_ = false;
        } else {
            if (!StartDeferredLocked())
                return -1;
            deferred_on_ = true;
        }
    }
    // Every accepted global config empties both caches, even when nothing changed.
    FlushAndPurge();
    return 0;
}

int AmscanCore::HandleVMConfig(const qelo_vm_config *config)
{
    // Caches are flushed before the config is replaced and whether or not the new one parses.
    FlushAndPurge();
    ScopeLock guard(&config_lock_);
    AmscanConfigFree(rt_config_);
    // A NULL or unparsable config leaves rt_config_ NULL, so InScheduleLocked reports false until
    // a later config succeeds.
    rt_config_ = config ? AmscanConfigGenerateFromVMConfig(config) : NULL;
    if (!rt_config_) {
        QELO_LOG(QELO_LOG_ERR, "[AMSCAN] Failed to parse am config from VM config");
        return -1;
    }
    AmscanConfigDump(rt_config_);
    // Both calls run under config_lock_ and read the new schedule, so registration and the
    // reported status match it.
    RegisterEvents();
    SendRealtimeStatus();
    return 0;
}

int AmscanCore::HandleMetrics(qelo_event *event)
{
    QELO_LOG(QELO_LOG_DEBUG, "[AMSCAN] Received QELO_EVENT_DISPATCHER_GET_METRICS event");
    EventDispatchResult *block = static_cast<EventDispatchResult *>(event->result);
    if (!IsValidEventDispatchResult(block, QELO_DISPATCH_RESULT_TYPE_METRICS)) {
        QELO_LOG(QELO_LOG_ERR, "[AMSCAN] Invalid result_data of QELO_EVENT_DISPATCHER_GET_METRICS event");
        return -1;
    }
    // Deferred queue metrics are filled only while a queue exists; the two report counters are
    // always written.
    EventDispatchResultMetrics *metrics = static_cast<EventDispatchResultMetrics *>(block->data);
    ScopeLock guard(&config_lock_);
    if (deferred_)
        deferred_->GetMetrics(metrics);
    metrics->amscan.amscan.reportCounter1 = report_counter_1_;
    metrics->amscan.amscan.reportCounter2 = report_counter_2_;
    return 0;
}

// Caller holds config_lock_. The current local hour picks a slot, e.g. Tuesday (tm_wday 2) at
// 13:00 gives 2*24+13 = 61. A non-negative rts_idx entry means real-time scanning is scheduled for
// that hour.
bool AmscanCore::InScheduleLocked()
{
    if (!rt_config_)
        return false;
    time_t now = (time_t)QELOTimeNsToSec(QELOTimeGetTimeStampNS());
    struct tm local;
    if (!localtime_r(&now, &local))
        return false;
    int slot = local.tm_wday * 24 + local.tm_hour;
    if (slot < 0 || slot >= QELO_RTSCAN_HOUR_SLOTS)
        return false;
    return rt_config_->rts_idx[slot] >= 0;
}

void AmscanCore::RegisterEvents()
{
    // On the appliance the open/close hooks are registered only on the first call after load,
    // whatever the schedule or AM state.
    if (qelo_running_platform == ZQA_RUNNING_PLATFORM_ZQVA && g_zqva_registered) {
        QELO_LOG(QELO_LOG_INFO, "[AMSCAN] ZQVA AmscanCore::RegisterEvents() (done)");
        return;
    }
    bool in_schedule = InScheduleLocked();
    if (qelo_running_platform == ZQA_RUNNING_PLATFORM_ZQVA) {
        g_zqva_registered = true;
        QELO_LOG(QELO_LOG_WARNING, "[AMSCAN] Register realtime events for ZQVA %d", 1);
        Register(kZqvaItems);
        return;
    }
    if (!am_enabled_)
        return;
    QELO_LOG(QELO_LOG_DEBUG, "[AMSCAN] Am is enabled");
    bool linux_platform = qelo_running_platform == ZQA_RUNNING_PLATFORM_LINUX;
    // Outside Linux nothing is registered or unregistered here, in or out of schedule.
    if (in_schedule) {
        QELO_LOG(QELO_LOG_DEBUG, "[AMSCAN] Register realtime events");
        if (!linux_platform)
            return;
        if (cpu_label_ == AMSCAN_CPU_LABEL_EL) {
            QELO_LOG(QELO_LOG_DEBUG, "[AMSCAN] Register realtime events for Cpu Label EL");
            // The default set is removed first, so a label change from default to EL does not
            // leave those hooks registered.
            Unregister(kGeneralItems);
            Register(kElItems);
        } else {
            Register(kGeneralItems);
        }
    } else if (linux_platform) {
        // Out of schedule only the set for the current label is unregistered, so a set registered
        // under the other label stays.
        if (cpu_label_ == AMSCAN_CPU_LABEL_EL)
            Unregister(kElItems);
        else
            Unregister(kGeneralItems);
    }
}

// Reports to the dispatcher whether the current hour is in schedule; Linux only. Reads rt_config_,
// so callers hold config_lock_ as HandleVMConfig does.
void AmscanCore::SendRealtimeStatus()
{
    if (qelo_running_platform != ZQA_RUNNING_PLATFORM_LINUX) {
        QELO_LOG(QELO_LOG_INFO,
                 "qelo_running_platform (%d) != ZQA_RUNNING_PLATFORM_LINUX and skip  AmscanCore::SendRealtimeStatus()",
                 qelo_running_platform);
        return;
    }
    qelo_event *event = qelo_event_alloc(0);
    if (!event)
        return;
    if (InScheduleLocked()) {
        event->event_id = QELO_EVENT_DISPATCHER_AM_REALTIME_ENABLED;
        QELO_LOG(QELO_LOG_INFO, "[AMSCAN] AM Realtime Enabled.");
    } else {
        event->event_id = QELO_EVENT_DISPATCHER_AM_REALTIME_DISABLED;
        QELO_LOG(QELO_LOG_INFO, "[AMSCAN] AM Realtime Disabled.");
    }
    event->destination = QELO_EVENT_DISPATCHER;
    event->source = QELO_EVENT_AMSCAN;
    if (send_qelo_event_async(event) != 0)
        QELO_LOG(QELO_LOG_ERR, "[AMSCAN] Send AM realtime status error.");
    qelo_event_release(event);
}

void AmscanCore::StopDeferScan()
{
    // Asks the running queue to stop, but leaves it allocated so metrics and the destructor can
    // still use it.
    ScopeLock guard(&config_lock_);
    if (deferred_)
        deferred_->StopDeferScan();
}

void AmscanCore::StopODSSyncWorkers()
{
    // Returns only once sync_workers_ reads zero under sync_mutex_, rechecking it after each
    // wake-up on sync_cond_.
    pthread_mutex_lock(&sync_mutex_);
    while (sync_workers_ > 0)
        pthread_cond_wait(&sync_cond_, &sync_mutex_);
    pthread_mutex_unlock(&sync_mutex_);
}
