// Client side of the event dispatcher (module QELO_EVENT_DISPATCHER): registration records and calls, the
// typed result block a sender puts into an event for the listeners to fill, and the notify data the
// dispatcher sends itself. Modules built as separate libraries read and write these layouts, so they are
// pinned below.
#ifndef QELO_EVENT_DISPATCH_H
#define QELO_EVENT_DISPATCH_H

#include <stddef.h>
#include <stdint.h>

#include "qelo_common.h"

typedef uint32_t QELO_DISPATCH_PRIORITY;  // listeners of one id run in ascending priority
typedef uint32_t QELO_DISPATCH_MODE;      // 0 sync only, 1 async only, 2 both
typedef uint32_t QELO_DISPATCH_FLAG;

#define QELO_DISPATCH_MODE_SYNC 0u
#define QELO_DISPATCH_MODE_ASYNC 1u
#define QELO_DISPATCH_MODE_BOTH 2u

// One event a module listens to.
typedef struct _EventDispatchRegisterItem {
    uint32_t eventID;
    QELO_DISPATCH_PRIORITY priority;
    QELO_DISPATCH_MODE mode;
    QELO_DISPATCH_FLAG flag;
} EventDispatchRegisterItem;

// Payload of QELO_EVENT_DISPATCHER_REGISTER_EX (list: count items) and QELO_EVENT_DISPATCHER_UNREGISTER_EX
// (list: count u32 event ids; count 0 means every event of the module).
typedef struct _EventDispatchRegisterRequest {
    uint32_t moduleID;
    uint32_t count;
    void *list;
} EventDispatchRegisterRequest;

// Payload of QELO_EVENT_DISPATCHER_REGISTER (20 bytes) and QELO_EVENT_DISPATCHER_UNREGISTER (4 bytes).
typedef struct _EventDispatchRegisterLegacy {
    uint32_t eventID;
    uint32_t moduleID;
    uint32_t priority;
    uint32_t mode;
    uint32_t flag;
} EventDispatchRegisterLegacy;

typedef struct _EventDispatchUnregisterLegacy {
    uint32_t moduleID;
} EventDispatchUnregisterLegacy;

#define QELO_DISPATCH_RESULT_TYPE_SCAN 1
#define QELO_DISPATCH_RESULT_TYPE_QUERY_VM 5
#define QELO_DISPATCH_RESULT_TYPE_METRICS 6
#define QELO_DISPATCH_RESULT_TYPE_GET_BLP_DRIVER_STATUS 7
#define QELO_DISPATCH_RESULT_TYPE_MAX 7

// Verdicts of a listener and the bits of the event's dispatch flags they become.
#define QELO_DISPATCH_FLAG_ACTION_1 0x1u
#define QELO_DISPATCH_FLAG_ACTION_2 0x2u
#define QELO_DISPATCH_FLAG_ACTION_3 0x4u  // also ends the fan-out
#define QELO_DISPATCH_FLAG_ACTION_4 0x8u

// The typed answer block: the sender creates it, puts it into the event's result (size 32, destructor
// EventDispatchResultFree) and reads it after a synchronous send.
typedef struct _EventDispatchResult {
    uint32_t action;  // the answering listener's verdict, 1 to 4
    uint32_t type;    // QELO_DISPATCH_RESULT_TYPE_...
    uint32_t size;    // bytes of data
    void *data;       // zero-filled at creation
    void (*destructor)(void *data);  // empty: free()
} EventDispatchResult;

// Type 1, 12 bytes: the scan verdict.
typedef struct _EventDispatchScanResult {
    int32_t scan_rc;        // the scan result kind
    int32_t cpu_limit;      // the CPU limit scan control asks for
    int32_t molte_scanned;  // 1 when the engine ran on the file
} EventDispatchScanResult;

// Type 5, 36 bytes: the VM query answer, preset by the querier to 3, 4, 3, 4, 5, 0, 0, 0, 0.
typedef struct _EventDispatchQueryVM {
    uint32_t scan_type;
    uint32_t scan_status;
    uint32_t im_scan_type;
    uint32_t im_scan_status;
    uint32_t rc_scan_status;
    uint32_t rt_driver_status;
    uint32_t sap_adapter_out_of_date;
    uint32_t driver_offline_reason;
    uint32_t driver_fallback;
} EventDispatchQueryVM;

// Type 7, 64 bytes: the status of the two kernel hook drivers; both texts are owned (malloc).
typedef struct _EventDispatchBlpDriverStatus {
    char *bmDriverServiceStatus;
    uint32_t bmFailCount;
    uint32_t bmFailCountLoadPattern;
    uint32_t bmFailCountThreshold;
    uint32_t bmEnableBsodLoopPrevention;
    uint32_t bmAutoResetSecond;
    uint32_t bmStopCode;
    char *rtDriverServiceStatus;
    uint32_t rtFailCount;
    uint32_t rtFailCountThreshold;
    uint32_t rtEnableBsodLoopPrevention;
    uint32_t rtAutoResetSecond;
    uint32_t rtStopCode;
    uint32_t reserved;
} EventDispatchBlpDriverStatus;

// The event dispatcher's delivery counters. A slot counts the deliveries to one listening module (or, in
// the Total slot, whole fan-outs) with their summed time, and separately those whose subject lives in
// another namespace. Every counter is little-endian unsigned 64-bit.
typedef struct _EventDispatcherSlotMetrics {
    uint64_t count;
    uint64_t time_us;
    uint64_t other_ns_count;
    uint64_t other_ns_time_us;
} EventDispatcherSlotMetrics;

// Slots of a row: one per listening module the dispatcher keeps apart, then the whole fan-out.
#define QELO_DISPATCH_METRICS_SLOT_AM 0       // QELO_EVENT_AMSCAN
#define QELO_DISPATCH_METRICS_SLOT_AC 1       // QELO_EVENT_AC
#define QELO_DISPATCH_METRICS_SLOT_IM 2       // QELO_EVENT_IM
#define QELO_DISPATCH_METRICS_SLOT_SENSOR 3   // QELO_EVENT_WBLN
#define QELO_DISPATCH_METRICS_SLOT_METAINV 4  // QELO_EVENT_METAINV
#define QELO_DISPATCH_METRICS_SLOT_BM 5       // QELO_EVENT_BM
#define QELO_DISPATCH_METRICS_SLOT_TAVRY 6    // QELO_EVENT_TAVRY
#define QELO_DISPATCH_METRICS_SLOT_LIRN 7     // QELO_EVENT_LIRN
#define QELO_DISPATCH_METRICS_SLOT_TOTAL 8
#define QELO_DISPATCH_METRICS_SLOTS 9

// One event id's row.
typedef struct _EventDispatcherPluginMetrics {
    EventDispatcherSlotMetrics slot[QELO_DISPATCH_METRICS_SLOTS];
} EventDispatcherPluginMetrics;

// The counted event ids. The block has no PROC rows for 0x119105 and 0x119106; their Total slots still
// count in the PROC totals.
#define QELO_DISPATCH_METRICS_FILE_FIRST 0x11908cu
#define QELO_DISPATCH_METRICS_FILE_ROWS 12
#define QELO_DISPATCH_METRICS_PROC_FIRST 0x119100u
#define QELO_DISPATCH_METRICS_PROC_ROWS 15
#define QELO_DISPATCH_METRICS_PROC_BLOCK_ROWS 13
#define QELO_DISPATCH_METRICS_NET_FIRST 0x119140u
#define QELO_DISPATCH_METRICS_NET_ROWS 4

// Sections of the block: the sums of the Total slots of every row of the kind, then the rows.
typedef struct _EventProviderFileMetrics {
    EventDispatcherSlotMetrics total;
    EventDispatcherPluginMetrics rows[QELO_DISPATCH_METRICS_FILE_ROWS];
} EventProviderFileMetrics;

typedef struct _EventProviderProcMetrics {
    EventDispatcherSlotMetrics total;
    EventDispatcherPluginMetrics rows[QELO_DISPATCH_METRICS_PROC_BLOCK_ROWS];  // 0x119100-04, 0x119107-0e
} EventProviderProcMetrics;

typedef struct _EventProviderNetMetrics {
    EventDispatcherSlotMetrics total;
    EventDispatcherPluginMetrics rows[QELO_DISPATCH_METRICS_NET_ROWS];
} EventProviderNetMetrics;

// Type 6: the metrics block of QELO_EVENT_DISPATCHER_GET_METRICS. Each module writes its own region by
// byte offset; the eleven owned texts (malloc) at the offsets below are freed by the deep free. The event
// dispatcher's region is declared as its sections.
#define QELO_METRICS_BLOCK_SIZE 18848
#define QELO_METRICS_DISPATCHER_BEGIN 792
#define QELO_METRICS_DISPATCHER_END 17688
typedef struct _EventDispatcherBlockSections {
    unsigned char before[QELO_METRICS_DISPATCHER_BEGIN];
    EventProviderFileMetrics syncFile;
    EventProviderProcMetrics syncProc;
    EventProviderNetMetrics syncNet;
    EventProviderFileMetrics asyncFile;
    EventProviderProcMetrics asyncProc;
    EventProviderNetMetrics asyncNet;
    unsigned char after[QELO_METRICS_BLOCK_SIZE - QELO_METRICS_DISPATCHER_END];
} EventDispatcherBlockSections;

// The metadata module's region: the inventory engine's cache counters. The process-table rows belong to a
// table this build does not have; nobody writes them. Texts are NUL-padded, counters 64-bit.
#define QELO_METRICS_METAINV_BEGIN 456
#define QELO_METRICS_METAINV_END 784
typedef struct _MetaInvMetrics {
    char engineVersion[32];
    uint64_t numOfCacheQuery;
    uint64_t numOfCacheMiss;
    uint64_t numOfCacheHit;
    uint64_t numOfCachePartialHit;
    uint64_t numOfCacheOutOfDate;
    uint64_t numOfCacheNodeWipeOut;
    uint64_t numOfFileTypeCacheHit;
    uint64_t numOfFileTypeCacheMiss;
    uint64_t numOfFileTypeCacheOutOfDate;
    uint64_t numOfFileTypeCacheNodeWipeOut;
    uint64_t numOfFileTypeHelpFuncCalled;
    char processTableVersion[32];
    uint64_t numOfProcessClone;
    uint64_t numOfProcessCreate;
    uint64_t numOfProcessNode;
    uint64_t numOfProcessQuery;
    uint64_t numOfProcessQueryMiss;
    uint64_t numOfProcessMemError;
    uint64_t numOfProcessTerminateNotRecv;
    uint64_t numOfProcessTerminateNotFound;
    uint64_t numOfProcessEventBypass;
    uint64_t numOfProcessActive;
    uint64_t numOfProcessTerminate;
    uint64_t numOfProcessMaxHashBucketDepth;
    uint64_t numOfProcessAvgHashBucketDepth;
    uint64_t numOfProcessTerminateCacheHits;
    uint64_t numOfProcessTerminateCacheMisses;
    uint64_t numOfProcessTerminateCacheEvictions;
    uint64_t numOfProcessTerminateCacheCurrentSize;
    uint64_t procTableConfiguredHashSize;
    uint64_t procTableConfiguredTerminateCacheSize;
    uint64_t procTableConfiguredCapacity;
    uint64_t numOfHelpFuncCalled;
    uint64_t numOfWaitInHashCalculation;
} MetaInvMetrics;

typedef struct _MetaInvBlockSections {
    unsigned char before[QELO_METRICS_METAINV_BEGIN];
    MetaInvMetrics metainv;
    unsigned char after[QELO_METRICS_BLOCK_SIZE - QELO_METRICS_METAINV_END];
} MetaInvBlockSections;

// ---- Sections of the metrics block that modules outside this system write (integrity monitoring, the
// sensor, application control, the real-time hook) and the anti-malware configuration words; the command
// handler's report reads them by these names. Counter lists are X-macros so that a reader can map every
// counter to the attribute of the same name without repeating the list.
#define QELO_METRICS_IM_COUNTERS(X) \
    X(evtPostClose) X(evtPostRename) X(evtPostDelete) X(evtPostCHOWN) \
    X(evtPostCHMOD) X(evtQFullDropped) X(evtDedupDropped) X(filterExtension) \
    X(filterFolder) X(filterExclusion) X(ctrlSendReport) X(ctrlSendReportError) \
    X(scanSuccess) X(scanRetries) X(scanFailedDirs)
#define QELO_METRICS_IM_BEGIN 328
#define QELO_METRICS_DECLARE_I64(name) int64_t name;
typedef struct _ImMetrics {
    QELO_METRICS_IM_COUNTERS(QELO_METRICS_DECLARE_I64)
    char *imEngine;  // owned
} ImMetrics;

typedef struct _ImBlockSections {
    unsigned char before[QELO_METRICS_IM_BEGIN];
    ImMetrics im;
    unsigned char after[QELO_METRICS_BLOCK_SIZE - QELO_METRICS_IM_BEGIN - sizeof(ImMetrics)];
} ImBlockSections;

// The sensor's report text, owned.
#define QELO_METRICS_SENSOR_BEGIN 784
typedef struct _SensorBlockSections {
    unsigned char before[QELO_METRICS_SENSOR_BEGIN];
    char *sensorReport;
    unsigned char after[QELO_METRICS_BLOCK_SIZE - QELO_METRICS_SENSOR_BEGIN - sizeof(char *)];
} SensorBlockSections;

// Application control: inventoryBuildStatus, the scan times, one word nobody reads, then the counters.
#define QELO_METRICS_AC_COUNTERS(X) \
    X(inventoryDriveVisited) X(inventoryAdsVisited) X(inventoryCloudFileVisited) X(inventoryFolderVisited) \
    X(inventoryItemsVisited) X(inventoryItemsInventoried) X(inventoryBytesInventoried) X(inventoryAborted) \
    X(inventoryHashError) X(inventoryStoreItemError) X(importCount) X(importSuccess) \
    X(importFail) X(inventoryReportSent) X(inventoryReportError) X(eventReportSent) \
    X(eventReportError) X(eventReportDedup) X(eventReportDropped) X(eventReportInQueue) \
    X(evtPreCreateProcess) X(evtPreCreateProcessHandled) X(evtPreMmapProcess) X(evtPreMmapProcessHandled) \
    X(evtPreCreateProcessWithCmdLine) X(acProcessAllowCache) X(acProcessAllowBuilding) X(acProcessAllowImportingRuleset) \
    X(acProcessErrorHash) X(acProcessErrorSid) X(acProcessErrorFileInfo) X(acProcessErrorLongPath) \
    X(acProcessAllow) X(acProcessBlock) X(acProcessAllowUnrecognizedDetectOnly) X(acProcessBlockUnrecognized) \
    X(evtFilePreCreate) X(evtFilePreCreateHandled) X(evtFilePostClose) X(evtFilePostChmod) \
    X(evtFileRename) X(evtFileCloudFileIgnore) X(evtFileRemoteFileIgnore) X(evtFileCloudFileExecution) \
    X(evtFileRemoteFileExecution) X(evtFileNotInterestedFile) X(acFileAllowCache) X(acFileAllowBuilding) \
    X(acFileAllowImportingRuleset) X(acFileAllow) X(acFileBlock) X(acFileUnrecognizedLockdown) \
    X(acFileUnrecognizedDetectOnly) X(acFileDrift) X(acFileErrorHash) X(acFileProcessImgPath) \
    X(acFileErrorFileInfo) X(evtFilePreCreateFromContainer) X(evtFilePostCloseFromContainer) X(evtFilePostChmodFromContainer) \
    X(evtFilePostRenameFromContainer) X(evtPreCreateProcessFromContainer) X(evtPreMmapProcessFromContainer) X(ctrlInterpreterMatched) \
    X(ctrlMsiInstallationMatched) X(ctrlNotInFixedDriveForWL) X(engStart) X(engStartError) \
    X(engStop) X(engStopError) X(engStoreItem) X(engStoreItemError) \
    X(engAppCtl) X(engAppCtlError) X(engGetInventory) X(engGetInventoryError) \
    X(engSetRuleset) X(engSetRulesetError) X(engGetMetrics) X(engGetMetricsError) \
    X(engSetConfig) X(engSetConfigError) X(engPurgeDb) X(engPurgeDbError) \
    X(engFlushDbBuffer) X(engFlushDbBufferError)
#define QELO_METRICS_AC_BEGIN 17688
typedef struct _AcMetrics {
    int64_t inventoryBuildStatus;
    int64_t inventoryScanTimeStart;
    int64_t inventoryScanTimeEnd;
    int64_t reserved;
    QELO_METRICS_AC_COUNTERS(QELO_METRICS_DECLARE_I64)
    uint8_t acScanSuccess;
    int64_t acScanRetries;
    int64_t acScanFailedDirs;
    char *acEngine;  // owned
} AcMetrics;

typedef struct _AcBlockSections {
    unsigned char before[QELO_METRICS_AC_BEGIN];
    AcMetrics ac;
    unsigned char after[QELO_METRICS_BLOCK_SIZE - QELO_METRICS_AC_BEGIN - sizeof(AcMetrics)];
} AcBlockSections;

// The anti-malware configuration words. Scan control's pattern version (hxcprVer) lies between the
// schedule and hxbmfLocalVer and is declared with scan control's region.
#define QELO_METRICS_AM_CONFIG_BEGIN 18512
#define QELO_METRICS_HXBMF_LOCAL_VER 18717
typedef struct _AmConfigMetrics {
    uint8_t halvexxFileScanEnabled;
    uint8_t vaskEnabled;
    uint8_t vaskReportEnabled;
    uint8_t scanEnabled;
    char scanSchedule[169];
} AmConfigMetrics;

typedef struct _AmConfigBlockSections {
    unsigned char before[QELO_METRICS_AM_CONFIG_BEGIN];
    AmConfigMetrics config;
    unsigned char gap[QELO_METRICS_HXBMF_LOCAL_VER - QELO_METRICS_AM_CONFIG_BEGIN - sizeof(AmConfigMetrics)];
    char hxbmfLocalVer[32];
    unsigned char after[QELO_METRICS_BLOCK_SIZE - QELO_METRICS_HXBMF_LOCAL_VER - 32];
} AmConfigBlockSections;

// The real-time hook's two top-N texts (owned), after scan control's top scanned files.
#define QELO_METRICS_RTHOOK_TOPN_BEGIN 18760
typedef struct _RtHookTopNBlockSections {
    unsigned char before[QELO_METRICS_RTHOOK_TOPN_BEGIN];
    char *topNBusyProcess;
    char *topNDirPath;
    unsigned char after[QELO_METRICS_BLOCK_SIZE - QELO_METRICS_RTHOOK_TOPN_BEGIN - 2 * sizeof(char *)];
} RtHookTopNBlockSections;
// The scan control module's region: the compressed-file pattern version, the top scanned files and the
// engine extension's telemetry. The three texts are owned by the block; the bytes between them belong to
// other modules.
#define QELO_METRICS_SCANCTRL_BEGIN 18685
#define QELO_METRICS_SCANCTRL_END 18816
typedef struct _ScanCtrlBlockSections {
    unsigned char before[QELO_METRICS_SCANCTRL_BEGIN];
    char hxcprVer[32];  // "%ld%03d%02d", empty when unknown
    unsigned char others1[18752 - 18717];
    char *topNScannedFiles;  // JSON array of the top 10 scanned files
    unsigned char others2[18784 - 18760];
    uint32_t moltexScanFlag;
    uint32_t moltexDisableReason;
    bool moltexTelemetryEnabled;
    char *moltexMetrics;    // JSON
    char *moltexTelemetry;  // JSON
    unsigned char after[QELO_METRICS_BLOCK_SIZE - QELO_METRICS_SCANCTRL_END];
} ScanCtrlBlockSections;

typedef struct _EventDispatchResultMetrics {
    union {
        alignas(8) unsigned char bytes[QELO_METRICS_BLOCK_SIZE];
        EventDispatcherBlockSections dispatcher;
        MetaInvBlockSections metainv;
        ImBlockSections im;
        SensorBlockSections sensor;
        AcBlockSections ac;
        AmConfigBlockSections amConfig;
        RtHookTopNBlockSections rtHookTopN;
        ScanCtrlBlockSections scanctrl;
    };
} EventDispatchResultMetrics;

// Offsets of the owned texts, in the order the deep free releases them.
#define QELO_METRICS_OWNED_TEXT_COUNT 11
extern const size_t qelo_metrics_owned_text_offsets[QELO_METRICS_OWNED_TEXT_COUNT];
// The owned text pointer at a byte offset of the block.
static inline char **EventDispatchMetricsText(EventDispatchResultMetrics *m, size_t offset)
{
    return (char **)(void *)(m->bytes + offset);
}

// One entry of the notify data: an event id with the modes and flags of its listeners.
typedef struct _EventDispatchNotifyItem {
    uint32_t eventID;
    uint32_t mask;
    uint32_t allFlag;
} EventDispatchNotifyItem;

// Payload of QELO_EVENT_DISPATCHER_NOTIFY_EVENT; items (count of them) are owned.
typedef struct _EventDispatchNotifyData {
    uint32_t count;
    EventDispatchNotifyItem *items;
} EventDispatchNotifyData;

#ifdef __cplusplus
extern "C" {
#endif

// Registers items[0..count) for module_id (sync QELO_EVENT_DISPATCHER_REGISTER_EX). 0, or -1 on a bad
// argument or when no event can be made.
int QELODispatchEventRegister(uint32_t module_id, int count, EventDispatchRegisterItem *items);
// Unregisters the listed ids, or every id of the module when count is 0. 0, or -1.
int QELODispatchEventUnregister(uint32_t module_id, int count, uint32_t *event_ids);
int EventDispatchRegister(uint32_t module_id, uint32_t event_id, uint32_t priority, uint32_t mode, uint32_t flag);
int EventDispatchUnregister(uint32_t module_id);
// Asks the dispatcher to log its tables.
void EventDispatchDump(void);

// A block of the type with zero-filled data of the type's size; NULL (nothing left) when memory runs out.
EventDispatchResult *EventDispatchResultCreate(int type);
// Data through its destructor (or free()), then the block; nothing for NULL. Also an event result destructor.
void EventDispatchResultFree(void *block);
// True only for the expected type with present data of that type's size (types 1, 5, 6, 7), or for 0, 2-4.
bool IsValidEventDispatchResult(const EventDispatchResult *block, int type);
// The deep frees of the type-6 and type-7 data.
void EventDispatchResultMetricsFree(void *data);
void EventDispatchBlpDriverStatusFree(void *data);

EventDispatchNotifyData *EventDispatchNotifyDataAlloc(void);
void EventDispatchNotifyDataFree(void *data);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(EventDispatchRegisterItem) == 16, "");
static_assert(sizeof(EventDispatchRegisterRequest) == 16, "");
static_assert(offsetof(EventDispatchRegisterRequest, list) == 8, "");
static_assert(sizeof(EventDispatchRegisterLegacy) == 20, "");
static_assert(sizeof(EventDispatchUnregisterLegacy) == 4, "");
static_assert(sizeof(EventDispatchResult) == 32, "");
static_assert(offsetof(EventDispatchResult, action) == 0, "");
static_assert(offsetof(EventDispatchResult, type) == 4, "");
static_assert(offsetof(EventDispatchResult, size) == 8, "");
static_assert(offsetof(EventDispatchResult, data) == 16, "");
static_assert(offsetof(EventDispatchResult, destructor) == 24, "");
static_assert(sizeof(EventDispatchScanResult) == 12, "");
static_assert(sizeof(EventDispatchQueryVM) == 36, "");
static_assert(sizeof(EventDispatchBlpDriverStatus) == 64, "");
static_assert(offsetof(EventDispatchBlpDriverStatus, bmFailCount) == 8, "");
static_assert(offsetof(EventDispatchBlpDriverStatus, bmStopCode) == 28, "");
static_assert(offsetof(EventDispatchBlpDriverStatus, rtDriverServiceStatus) == 32, "");
static_assert(offsetof(EventDispatchBlpDriverStatus, rtFailCount) == 40, "");
static_assert(offsetof(EventDispatchBlpDriverStatus, rtStopCode) == 56, "");
static_assert(sizeof(EventDispatchResultMetrics) == 18848, "");
static_assert(sizeof(EventDispatcherSlotMetrics) == 32, "");
static_assert(offsetof(EventDispatcherSlotMetrics, time_us) == 8, "");
static_assert(offsetof(EventDispatcherSlotMetrics, other_ns_count) == 16, "");
static_assert(offsetof(EventDispatcherSlotMetrics, other_ns_time_us) == 24, "");
static_assert(sizeof(EventDispatcherPluginMetrics) == 288, "");
static_assert(sizeof(EventProviderFileMetrics) == 3488, "");
static_assert(offsetof(EventProviderFileMetrics, rows) == 32, "");
static_assert(sizeof(EventProviderProcMetrics) == 3776, "");
static_assert(offsetof(EventProviderProcMetrics, rows) == 32, "");
static_assert(sizeof(EventProviderNetMetrics) == 1184, "");
static_assert(offsetof(EventProviderNetMetrics, rows) == 32, "");
static_assert(sizeof(EventDispatcherBlockSections) == 18848, "");
static_assert(offsetof(EventDispatchResultMetrics, dispatcher) == 0, "");
static_assert(offsetof(EventDispatcherBlockSections, syncFile) == 792, "");
static_assert(offsetof(EventDispatcherBlockSections, syncProc) == 4280, "");
static_assert(offsetof(EventDispatcherBlockSections, syncNet) == 8056, "");
static_assert(offsetof(EventDispatcherBlockSections, asyncFile) == 9240, "");
static_assert(offsetof(EventDispatcherBlockSections, asyncProc) == 12728, "");
static_assert(offsetof(EventDispatcherBlockSections, asyncNet) == 16504, "");
static_assert(offsetof(EventDispatcherBlockSections, after) == 17688, "");
static_assert(sizeof(MetaInvMetrics) == QELO_METRICS_METAINV_END - QELO_METRICS_METAINV_BEGIN, "");
static_assert(sizeof(MetaInvBlockSections) == 18848, "");
static_assert(offsetof(EventDispatchResultMetrics, metainv) == 0, "");
static_assert(offsetof(MetaInvBlockSections, metainv) == 456, "");
static_assert(offsetof(MetaInvMetrics, numOfCacheQuery) == 488 - 456, "");
static_assert(offsetof(MetaInvMetrics, numOfCacheHit) == 504 - 456, "");
static_assert(offsetof(MetaInvMetrics, numOfFileTypeHelpFuncCalled) == 568 - 456, "");
static_assert(offsetof(MetaInvMetrics, processTableVersion) == 576 - 456, "");
static_assert(offsetof(MetaInvMetrics, numOfProcessClone) == 608 - 456, "");
static_assert(offsetof(MetaInvMetrics, procTableConfiguredCapacity) == 760 - 456, "");
static_assert(offsetof(MetaInvMetrics, numOfHelpFuncCalled) == 768 - 456, "");
static_assert(offsetof(MetaInvMetrics, numOfWaitInHashCalculation) == 776 - 456, "");
static_assert(offsetof(ImBlockSections, im) == 328, "");
static_assert(offsetof(ImMetrics, scanFailedDirs) == 448 - 328 - 8, "");
static_assert(offsetof(ImBlockSections, im.imEngine) == 448, "");
static_assert(sizeof(ImBlockSections) == 18848, "");
static_assert(offsetof(SensorBlockSections, sensorReport) == 784, "");
static_assert(sizeof(SensorBlockSections) == 18848, "");
static_assert(offsetof(AcBlockSections, ac) == 17688, "");
static_assert(offsetof(AcMetrics, inventoryDriveVisited) == 4 * 8, "");
static_assert(offsetof(AcMetrics, engFlushDbBufferError) == 89 * 8, "");
static_assert(offsetof(AcBlockSections, ac.acScanSuccess) == 18408, "");
static_assert(offsetof(AcBlockSections, ac.acScanRetries) == 18416, "");
static_assert(offsetof(AcBlockSections, ac.acScanFailedDirs) == 18424, "");
static_assert(offsetof(AcBlockSections, ac.acEngine) == 18432, "");
static_assert(sizeof(AcBlockSections) == 18848, "");
static_assert(offsetof(AmConfigBlockSections, config.halvexxFileScanEnabled) == 18512, "");
static_assert(offsetof(AmConfigBlockSections, config.scanEnabled) == 18515, "");
static_assert(offsetof(AmConfigBlockSections, config.scanSchedule) == 18516, "");
static_assert(offsetof(AmConfigBlockSections, gap) == 18685, "");
static_assert(offsetof(AmConfigBlockSections, hxbmfLocalVer) == 18717, "");
static_assert(sizeof(AmConfigBlockSections) == 18848, "");
static_assert(offsetof(RtHookTopNBlockSections, topNBusyProcess) == 18760, "");
static_assert(offsetof(RtHookTopNBlockSections, topNDirPath) == 18768, "");
static_assert(sizeof(RtHookTopNBlockSections) == 18848, "");
static_assert(sizeof(ScanCtrlBlockSections) == 18848, "");
static_assert(offsetof(ScanCtrlBlockSections, hxcprVer) == 18685, "");
static_assert(offsetof(ScanCtrlBlockSections, topNScannedFiles) == 18752, "");
static_assert(offsetof(ScanCtrlBlockSections, moltexScanFlag) == 18784, "");
static_assert(offsetof(ScanCtrlBlockSections, moltexDisableReason) == 18788, "");
static_assert(offsetof(ScanCtrlBlockSections, moltexTelemetryEnabled) == 18792, "");
static_assert(offsetof(ScanCtrlBlockSections, moltexMetrics) == 18800, "");
static_assert(offsetof(ScanCtrlBlockSections, moltexTelemetry) == 18808, "");
static_assert(sizeof(EventDispatchNotifyItem) == 12, "");
static_assert(sizeof(EventDispatchNotifyData) == 16, "");
#endif

// The on-demand scan module's region of the metrics block: its worker pool, just before the integrity
// monitoring region.
#define QELO_METRICS_ODS_BEGIN 312
#define QELO_METRICS_ODS_END 328
typedef struct _OdsScanMetrics {
    uint8_t MTODSEnabled;          // the multi-thread switch
    int32_t numOfThreadScanCount;  // the pool's maximum number of threads
    int32_t numOfQueuedTask;       // files waiting in the pool
    int32_t numOfBypassScan;       // stops that found their task still held by queued files
} OdsScanMetrics;

#ifdef __cplusplus
static_assert(sizeof(OdsScanMetrics) == QELO_METRICS_ODS_END - QELO_METRICS_ODS_BEGIN, "");
static_assert(offsetof(OdsScanMetrics, numOfThreadScanCount) == 316 - QELO_METRICS_ODS_BEGIN, "");
static_assert(offsetof(OdsScanMetrics, numOfQueuedTask) == 320 - QELO_METRICS_ODS_BEGIN, "");
static_assert(offsetof(OdsScanMetrics, numOfBypassScan) == 324 - QELO_METRICS_ODS_BEGIN, "");
#endif

#endif
