#include "amscan_core.h"

#include <string.h>

#include "deferred_scan.h"
#include "qelo_log.h"

AmscanCore::ScanCache AmscanCore::AMScanCacheMap(AMSCAN_CACHE_CAPACITY, 0);

namespace {

const char *Text(const char *s)
{
    return s ? s : "(null)";
}

// The type-1 block of an event that scan control filled, or NULL.
EventDispatchResult *ScanBlock(qelo_event *event)
{
    EventDispatchResult *block = static_cast<EventDispatchResult *>(event->result);
    return IsValidEventDispatchResult(block, QELO_DISPATCH_RESULT_TYPE_SCAN) ? block : NULL;
}

}  // namespace

bool AMScanCacheKey::GenerateCacheKey(AMScanCacheKey &key, const char *path, uint64_t size, uint64_t mtime)
{
    key.path = path ? path : "";
    key.size = size;
    key.mtime = mtime;
    return true;
}

void AMScanCacheKey::DumpAMScanCacheNode(const AMScanCacheKey &, const std::string &value, std::string &out)
{
    out.assign(value, 0, 4095);
}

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
        if (!AMScanCacheMap.AddCacheNode(key, key.path, AMScanCacheKey::DumpAMScanCacheNode, NULL, 0))
            return;
    } catch (const std::bad_alloc &) {
        return;  // the key's copy for the value; the file is simply scanned again next time
    }
    QELO_LOG(QELO_LOG_DEBUG, "[AMSCAN] Add AMRT cache, target=%s", Text(request->path));
}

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
        event->result = requester->result;
        event->result_size = requester->result_size;
        event->result_destructor = requester->result_destructor;
    }
    return event;
}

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
    qelo_event *event = qelo_event_alloc(0);
    if (!event)
        return NULL;
    event->destination = QELO_EVENT_RTSCAN;
    event->source = QELO_EVENT_AMSCAN;
    event->event_id = QELO_EVENT_RTSCAN_SET_ACTION;
    event->payload = request;  // lent
    event->payload_size = sizeof(qelo_scan_request);
    send_qelo_event_sync(event);
    event->payload = NULL;
    event->payload_size = 0;
    qelo_scan_request *copy = static_cast<qelo_scan_request *>(event->result);
    event->result = NULL;
    event->result_size = 0;
    qelo_event_release(event);
    return copy;
}

}  // namespace

int AmscanCore::SendToDeferScan(DeferredScan *deferred, qelo_event *scan_event)
{
    if (!scan_event)
        return -1;
    SetAction(scan_event, 2);
    qelo_scan_request *request = static_cast<qelo_scan_request *>(scan_event->payload);
    scan_event->payload = NULL;
    scan_event->payload_size = 0;
    scan_event->result = NULL;
    scan_event->result_size = 0;
    scan_event->result_destructor = EventDispatchResultFree;

    qelo_scan_request *copy = deferred && request ? DuplicateRequest(request) : NULL;
    if (!copy) {
        qelo_event_release(scan_event);
        QELO_LOG(QELO_LOG_ERR, "[AMSCAN] Failed to allocate duplicated scan request data");
        return -1;
    }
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
