// The scan scheduling module's core: the module context that forwards file scan requests to scan control
// and follows the configurations, the real-time scan cache, the verdict written into a requester's result
// block, the hand-over of post-operation events to the deferred scan, and the synchronous manual-scan
// operations.
#ifndef AMSCAN_CORE_H
#define AMSCAN_CORE_H

#include <stdint.h>

#include <pthread.h>
#include <stddef.h>

#include <string>
#include <vector>

#include "qelo_am_config.h"
#include "qelo_common.h"
#include "qelo_event_am.h"
#include "qelo_event_dispatch.h"
#include "qelo_lrucache.h"
#include "qelo_rtscan_filter.h"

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

// The module's argument defaults.
#define AMSCAN_DEFAULT_DEFERRED_WORKERS 1u
#define AMSCAN_DEFAULT_DEFERRED_QUEUE_SIZE 0x4000u
#define AMSCAN_DEFAULT_PAUSE_INTERVAL_US 150000u
#define AMSCAN_DEFAULT_REST_INTERVAL_US 10000u

// CPU label codes of the global configuration.
#define AMSCAN_CPU_LABEL_DEFAULT 1u
#define AMSCAN_CPU_LABEL_L 2u
#define AMSCAN_CPU_LABEL_EL 3u

// Platforms the daemon runs on.
#define ZQA_RUNNING_PLATFORM_LINUX 1
#define ZQA_RUNNING_PLATFORM_ZQVA 2

// The module context: forwards every file scan request to scan control, answers real-time file events
// from the cache where it can, defers post-operation events, and follows the global and VM
// configurations (feature switch, CPU label, deferred-scan switch, real-time schedule).
class AmscanCore {
public:
    typedef QELOLruCache<AMScanCacheKey, std::string> ScanCache;

    AmscanCore();
    virtual ~AmscanCore();
    AmscanCore(const AmscanCore &) = delete;
    AmscanCore &operator=(const AmscanCore &) = delete;

    // Reads the module's argument string (comma-separated key=value pairs); NULL keeps the defaults.
    void ParseArg(const char *args);
    // Handles one delivered event; 0 unless a configuration could not be applied or the event is NULL.
    int RecvEvent(qelo_event *event, void **result, size_t *result_size);

    // Stops the deferred scan's workers (queued events wait for the destruction).
    void StopDeferScan();
    // Returns once no synchronous manual-scan worker runs.
    void StopODSSyncWorkers();

    // ---- Synchronous manual-scan operations ----
    // A copy of the VM's manual-scan configuration from scan control, owned by the caller, or NULL.
    static qelo_am_config *GetDupManualScanConfig(const char *vm_id);
    // As above; with strip, the copy's scan lists are removed, network directories scanned, id -2.
    static qelo_am_config *GetDupManualScanConfigEx(const char *vm_id, bool strip);
    // Adds the scan result's detections to a synchronous on-demand scan response. 0, -2 for a missing
    // argument, -12 when an entry cannot be made (entries added so far stay).
    static int ConvertScanResult(const qelo_scan_result *result, qelo_ods_sync_response *response);

    // ---- Schedule-gated registration and real-time status (under the config lock) ----
    void RegisterEvents();
    void SendRealtimeStatus();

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

private:
    void DoScan(uint32_t event_id, qelo_scan_request *request, qelo_event *requester);
    void RealtimeScan(qelo_event *event);
    bool IsContainerFile(const qelo_scan_request *request);
    int HandleGlobalConfig(const qelo_global_config *config);
    int HandleVMConfig(const qelo_vm_config *config);
    int HandleMetrics(qelo_event *event);
    void FlushAndPurge();
    // Creates the deferred scan unless one exists; false when it cannot be made.
    bool StartDeferredLocked();
    void StopDeferredLocked();
    // Whether the current hour of the week is one of the real-time configuration's slots.
    bool InScheduleLocked();

    bool initialised_;
    bool am_enabled_;
    bool deferred_on_;
    LockMutex config_lock_;  // the flags, deferred_, rt_config_ and cpu_label_
    pthread_mutex_t sync_mutex_;
    pthread_cond_t sync_cond_;
    DeferredScan *deferred_;
    int64_t deferred_scan_enable_;
    uint64_t deferred_scan_workers_;
    uint64_t deferred_scan_queue_size_;
    uint64_t deferred_scan_pause_interval_;
    uint64_t deferred_scan_rest_interval_;
    int32_t sync_workers_;
    int64_t isContainerCheckEnabled_;
    std::vector<std::string> container_images_;
    std::vector<std::string> container_storage_;
    uint64_t report_counter_1_;
    uint64_t report_counter_2_;
    qelo_rtscan_config *rt_config_;
    uint32_t cpu_label_;
};

// Action changes of a synchronous manual scan, made in place on a configuration the caller owns.
// SetScanSyncCustomAction (for any code but 255) and SetODSLargerFileActionFromPolicy give -2 for a
// missing configuration; everything else gives 0.
int SetODSActionForLargeFile(qelo_am_config *config, int custom_action);
int SetODSLargerFileActionFromPolicy(qelo_am_config *config);
int SetScanSyncCustomAction(qelo_am_config *config, int action);
int AdjustLargeFileAction(qelo_am_config *config);

#endif
