// The scan scheduling module's core: the real-time scan cache, the verdict written into a requester's
// result block, and the hand-over of post-operation events to the deferred scan.
#ifndef AMSCAN_CORE_H
#define AMSCAN_CORE_H

#include <stdint.h>

#include <string>

#include "qelo_common.h"
#include "qelo_event_am.h"
#include "qelo_event_dispatch.h"
#include "qelo_lrucache.h"

class DeferredScan;

// A file as the real-time scan cache knows it: a changed size or modification time makes it another file.
struct AMScanCacheKey {
    std::string path;
    uint64_t size = 0;
    uint64_t mtime = 0;  // nanoseconds

    // Numbers first, so that most comparisons need no string work; paths compare as bytes.
    bool operator<(const AMScanCacheKey &other) const
    {
        if (size != other.size)
            return size < other.size;
        if (mtime != other.mtime)
            return mtime < other.mtime;
        return path < other.path;
    }
    AMScanCacheKey &operator=(const AMScanCacheKey &other) = default;

    // Fills key (a NULL path is ""); always true.
    static bool GenerateCacheKey(AMScanCacheKey &key, const char *path, uint64_t size, uint64_t mtime);
    // The cache dump's text of a node: the value, cut to 4095 characters.
    static void DumpAMScanCacheNode(const AMScanCacheKey &key, const std::string &value, std::string &out);
};

// Capacity of the real-time scan cache.
#define AMSCAN_CACHE_CAPACITY 10000u
// Scan result kind under which scan control produced no verdict; never cached.
#define AMSCAN_SCAN_RC_NO_VERDICT 14
// Option bits of a scan request.
#define AMSCAN_OPTION_NO_OPEN_TARGET 0x100u  // the target path is not to be opened
#define AMSCAN_OPTION_ASYNC 0x1000u          // an asynchronous request
#define AMSCAN_OPTION_DEFERRED 0x8000u       // sent by the deferred scan
// Bits of a scan request's real-time flag word.
#define AMSCAN_RT_FLAG_NO_OPEN_TARGET 0x1u   // the target path is not to be opened
#define AMSCAN_RT_FLAG_NO_CALLER_PATH 0x8u   // the caller string is not a path to open

class AmscanCore {
public:
    typedef QELOLruCache<AMScanCacheKey, std::string> ScanCache;

    // The real-time scan cache, alive from library load to unload, independent of any module context.
    static ScanCache AMScanCacheMap;

    // Writes a verdict into the event's result block when it is a valid type-1 block (only logs
    // otherwise). 0 written, -1 not.
    static int SetAction(qelo_event *event, uint32_t action);

    // True when the file (path, size, modification time) is cached as allowed; refreshes the entry.
    // Never on the virtual appliance.
    static bool IsEventInScanCache(qelo_event *event, const char *path, uint64_t size, uint64_t mtime);
    // Remembers a real-time scan's allow verdict, read from the scan event's type-1 block.
    static void UpdateScanCacheByEvent(qelo_event *event, qelo_scan_request *request);
    // Asks the real-time hook to purge its kernel-side cache (synchronous, no payload).
    static void SendKernelCachePurgeEvent();

    // The scan event of a request for scan control: request and result block lent from the requester
    // (clear them with DetachScanEvent before the release). NULL when no event can be made.
    static qelo_event *NewScanEvent(qelo_scan_request *request, qelo_event *requester);
    // Clears the lent request and result block of a scan event and releases it.
    static void ReleaseScanEvent(qelo_event *scan_event);

    // Answers the requester (verdict 2) and queues a copy of the scan event's request, with a result
    // block of its own, on the deferred scan. Takes over scan_event; what it lent stays the requester's.
    // The Enqueue result, or -1 when no copy or block could be made.
    static int SendToDeferScan(DeferredScan *deferred, qelo_event *scan_event);
};

#endif
