/*
 * Registers the attributes of the module elements that the report root embeds: CAcMetricsEvent,
 * CIMMetricsEvent, CSensorMetricsEvent and CMetaInvMetricsEvent. It also defines a list type whose
 * entries are CAcMetricsEvent objects. None of these constructors adds a child, so each value
 * appears as an attribute of its module's element, in the order of the AddAttribute calls.
 * Counters default to 0, and the few attributes passed no default are named where they are
 * registered.
 */
#include "metrics_modules.h"

namespace ZqaPluginAm {

CAcMetricsEvent::CAcMetricsEvent()
{
    // Every attribute in this constructor defaults to 0 except two: acengine, which has no default
    // argument, and acScanSuccess, which defaults to false.
    AddAttribute(L"inventoryBuildStatus", &inventoryBuildStatus, 0);
    AddAttribute(L"inventoryScanTimeStart", &inventoryScanTimeStart, 0);
    AddAttribute(L"inventoryScanTimeEnd", &inventoryScanTimeEnd, 0);
    AddAttribute(L"inventoryDriveVisited", &inventoryDriveVisited, 0);
    AddAttribute(L"inventoryAdsVisited", &inventoryAdsVisited, 0);
    AddAttribute(L"inventoryCloudFileVisited", &inventoryCloudFileVisited, 0);
    AddAttribute(L"inventoryFolderVisited", &inventoryFolderVisited, 0);
    AddAttribute(L"inventoryItemsVisited", &inventoryItemsVisited, 0);
    AddAttribute(L"inventoryItemsInventoried", &inventoryItemsInventoried, 0);
    AddAttribute(L"inventoryBytesInventoried", &inventoryBytesInventoried, 0);
    AddAttribute(L"inventoryAborted", &inventoryAborted, 0);
    AddAttribute(L"inventoryHashError", &inventoryHashError, 0);
    AddAttribute(L"inventoryStoreItemError", &inventoryStoreItemError, 0);
    // These are three separate attributes; nothing here checks that importSuccess plus importFail
    // equals importCount.
    AddAttribute(L"importCount", &importCount, 0);
    AddAttribute(L"importSuccess", &importSuccess, 0);
    AddAttribute(L"importFail", &importFail, 0);
    // Each sent counter is registered next to its error counter. Event reports also get dedup,
    // dropped and in-queue counters.
    AddAttribute(L"inventoryReportSent", &inventoryReportSent, 0);
    AddAttribute(L"inventoryReportError", &inventoryReportError, 0);
    AddAttribute(L"eventReportSent", &eventReportSent, 0);
    AddAttribute(L"eventReportError", &eventReportError, 0);
    AddAttribute(L"eventReportDedup", &eventReportDedup, 0);
    AddAttribute(L"eventReportDropped", &eventReportDropped, 0);
    AddAttribute(L"eventReportInQueue", &eventReportInQueue, 0);
    // Each Handled counter is registered right after the event counter it goes with.
    AddAttribute(L"evtPreCreateProcess", &evtPreCreateProcess, 0);
    AddAttribute(L"evtPreCreateProcessEx", &evtPreCreateProcessEx, 0);
    AddAttribute(L"evtPreCreateProcessHandled", &evtPreCreateProcessHandled, 0);
    AddAttribute(L"evtPreMmapProcess", &evtPreMmapProcess, 0);
    AddAttribute(L"evtPreMmapProcessHandled", &evtPreMmapProcessHandled, 0);
    AddAttribute(L"evtPreCreateProcessWithCmdLine", &evtPreCreateProcessWithCmdLine, 0);
    // Process decision counters: allow outcomes, then blocks, then errors by cause, then the hash
    // count.
    AddAttribute(L"acProcessAllowCache", &acProcessAllowCache, 0);
    AddAttribute(L"acProcessAllowBuilding", &acProcessAllowBuilding, 0);
    AddAttribute(L"acProcessAllowImportingRuleset", &acProcessAllowImportingRuleset, 0);
    AddAttribute(L"acProcessAllow", &acProcessAllow, 0);
    AddAttribute(L"acProcessBlock", &acProcessBlock, 0);
    AddAttribute(L"acProcessBlockUnrecognized", &acProcessBlockUnrecognized, 0);
    AddAttribute(L"acProcessAllowUnrecognizedDetectOnly", &acProcessAllowUnrecognizedDetectOnly, 0);
    AddAttribute(L"acProcessErrorHash", &acProcessErrorHash, 0);
    AddAttribute(L"acProcessErrorSid", &acProcessErrorSid, 0);
    AddAttribute(L"acProcessErrorFileInfo", &acProcessErrorFileInfo, 0);
    AddAttribute(L"acProcessErrorLongPath", &acProcessErrorLongPath, 0);
    AddAttribute(L"acProcessHashCount", &acProcessHashCount, 0);
    // File event counters, laid out like the process block before the acFile decision counters.
    AddAttribute(L"evtFilePreCreate", &evtFilePreCreate, 0);
    AddAttribute(L"evtFilePreCreateHandled", &evtFilePreCreateHandled, 0);
    AddAttribute(L"evtFilePostClose", &evtFilePostClose, 0);
    AddAttribute(L"evtFilePostChmod", &evtFilePostChmod, 0);
    AddAttribute(L"evtFileRename", &evtFileRename, 0);
    AddAttribute(L"evtFileCloudFileIgnore", &evtFileCloudFileIgnore, 0);
    AddAttribute(L"evtFileRemoteFileIgnore", &evtFileRemoteFileIgnore, 0);
    AddAttribute(L"evtFileCloudFileExecution", &evtFileCloudFileExecution, 0);
    AddAttribute(L"evtFileRemoteFileExecution", &evtFileRemoteFileExecution, 0);
    AddAttribute(L"evtFileNotInterestedFile", &evtFileNotInterestedFile, 0);
    AddAttribute(L"acFileAllowCache", &acFileAllowCache, 0);
    AddAttribute(L"acFileAllowBuilding", &acFileAllowBuilding, 0);
    AddAttribute(L"acFileAllowImportingRuleset", &acFileAllowImportingRuleset, 0);
    AddAttribute(L"acFileAllow", &acFileAllow, 0);
    AddAttribute(L"acFileBlock", &acFileBlock, 0);
    AddAttribute(L"acFileUnrecognizedLockdown", &acFileUnrecognizedLockdown, 0);
    AddAttribute(L"acFileUnrecognizedDetectOnly", &acFileUnrecognizedDetectOnly, 0);
    AddAttribute(L"acFileDrift", &acFileDrift, 0);
    AddAttribute(L"acFileErrorHash", &acFileErrorHash, 0);
    AddAttribute(L"acFileProcessImgPath", &acFileProcessImgPath, 0);
    AddAttribute(L"acFileErrorFileInfo", &acFileErrorFileInfo, 0);
    AddAttribute(L"acFileHashCount", &acFileHashCount, 0);
    // Six FromContainer counters, each its own attribute; none is derived here from the counters
    // above.
    AddAttribute(L"evtFilePreCreateFromContainer", &evtFilePreCreateFromContainer, 0);
    AddAttribute(L"evtFilePostCloseFromContainer", &evtFilePostCloseFromContainer, 0);
    AddAttribute(L"evtFilePostChmodFromContainer", &evtFilePostChmodFromContainer, 0);
    AddAttribute(L"evtFilePostRenameFromContainer", &evtFilePostRenameFromContainer, 0);
    AddAttribute(L"evtPreCreateProcessFromContainer", &evtPreCreateProcessFromContainer, 0);
    AddAttribute(L"evtPreMmapProcessFromContainer", &evtPreMmapProcessFromContainer, 0);
    AddAttribute(L"ctrlInterpreterMatched", &ctrlInterpreterMatched, 0);
    AddAttribute(L"ctrlMsiInstallationMatched", &ctrlMsiInstallationMatched, 0);
    AddAttribute(L"ctrlNotInFixedDriveForWL", &ctrlNotInFixedDriveForWL, 0);
    AddAttribute(L"ctrlDropFileEvtReportQueueFull", &ctrlDropFileEvtReportQueueFull, 0);
    AddAttribute(L"ctrlDropProcessEvtReportQueueFull", &ctrlDropProcessEvtReportQueueFull, 0);
    // The only attribute in this constructor registered with no default argument.
    AddAttribute(L"acengine", &acengine);
    // Ten engine operations, from engStart to engFlushDbBuffer, each registered as a count
    // followed by its Error count.
    AddAttribute(L"engStart", &engStart, 0);
    AddAttribute(L"engStartError", &engStartError, 0);
    AddAttribute(L"engStop", &engStop, 0);
    AddAttribute(L"engStopError", &engStopError, 0);
    AddAttribute(L"engStoreItem", &engStoreItem, 0);
    AddAttribute(L"engStoreItemError", &engStoreItemError, 0);
    AddAttribute(L"engAppCtl", &engAppCtl, 0);
    AddAttribute(L"engAppCtlError", &engAppCtlError, 0);
    AddAttribute(L"engGetInventory", &engGetInventory, 0);
    AddAttribute(L"engGetInventoryError", &engGetInventoryError, 0);
    AddAttribute(L"engSetRuleset", &engSetRuleset, 0);
    AddAttribute(L"engSetRulesetError", &engSetRulesetError, 0);
    AddAttribute(L"engGetMetrics", &engGetMetrics, 0);
    AddAttribute(L"engGetMetricsError", &engGetMetricsError, 0);
    AddAttribute(L"engSetConfig", &engSetConfig, 0);
    AddAttribute(L"engSetConfigError", &engSetConfigError, 0);
    AddAttribute(L"engPurgeDb", &engPurgeDb, 0);
    AddAttribute(L"engPurgeDbError", &engPurgeDbError, 0);
    AddAttribute(L"engFlushDbBuffer", &engFlushDbBuffer, 0);
    AddAttribute(L"engFlushDbBufferError", &engFlushDbBufferError, 0);
    // Defaults to false, while the IM element's scanSuccess defaults to 0.
    AddAttribute(L"acScanSuccess", &acScanSuccess, false);
    AddAttribute(L"acScanRetries", &acScanRetries, 0);
    AddAttribute(L"acScanFailedDirs", &acScanFailedDirs, 0);
}

CAcMetricsEvent::~CAcMetricsEvent() = default;

// Passes (false, false) to the list base, whereas the element classes pass (false, true) to
// XMLObject.
CAcMetricsEvents::CAcMetricsEvents() : ZqaCore::XMLObjectList(false, false) {}

CAcMetricsEvents::~CAcMetricsEvents() = default;

ZqaCore::XMLObject *CAcMetricsEvents::CreateListElement() const
{
    // Each call allocates a new CAcMetricsEvent, the same class the report root embeds as its ac
    // child.
    return new CAcMetricsEvent;
}

// Unlike CAcMetricsEvent, this constructor names its XMLObject base explicitly.
CIMMetricsEvent::CIMMetricsEvent() : ZqaCore::XMLObject(false, true)
{
    // Post-event counters come first, then the two drop counters, the filter, report and scan
    // counters, and finally imengine, which has no default argument.
    AddAttribute(L"evtPostClose", &evtPostClose, 0);
    AddAttribute(L"evtPostRename", &evtPostRename, 0);
    AddAttribute(L"evtPostDelete", &evtPostDelete, 0);
    AddAttribute(L"evtPostCHOWN", &evtPostCHOWN, 0);
    AddAttribute(L"evtPostCHMOD", &evtPostCHMOD, 0);
    AddAttribute(L"evtQFullDropped", &evtQFullDropped, 0);
    AddAttribute(L"evtDedupDropped", &evtDedupDropped, 0);
    AddAttribute(L"filterExtension", &filterExtension, 0);
    AddAttribute(L"filterFolder", &filterFolder, 0);
    AddAttribute(L"filterExclusion", &filterExclusion, 0);
    AddAttribute(L"ctrlSendReport", &ctrlSendReport, 0);
    AddAttribute(L"ctrlSendReportError", &ctrlSendReportError, 0);
    AddAttribute(L"scanSuccess", &scanSuccess, 0);
    AddAttribute(L"scanRetries", &scanRetries, 0);
    AddAttribute(L"scanFailedDirs", &scanFailedDirs, 0);
    AddAttribute(L"imengine", &imengine);
}

CIMMetricsEvent::~CIMMetricsEvent() = default;

CSensorMetricsEvent::CSensorMetricsEvent() : ZqaCore::XMLObject(false, true)
{
    // The Sensor element's only attribute, registered with no default argument.
    AddAttribute(L"metricsReport", &metricsReport);
}

CSensorMetricsEvent::~CSensorMetricsEvent() = default;

CMetaInvMetricsEvent::CMetaInvMetricsEvent() : ZqaCore::XMLObject(false, true)
{
    // engineVersion and processTableVersion are the only attributes here without a default
    // argument; every other attribute starts at 0.
    AddAttribute(L"engineVersion", &engineVersion);
    AddAttribute(L"numOfCacheQuery", &numOfCacheQuery, 0);
    AddAttribute(L"numOfCacheMiss", &numOfCacheMiss, 0);
    AddAttribute(L"numOfCacheHit", &numOfCacheHit, 0);
    AddAttribute(L"numOfCachePartialHit", &numOfCachePartialHit, 0);
    AddAttribute(L"numOfCacheOutOfDate", &numOfCacheOutOfDate, 0);
    AddAttribute(L"numOfCacheNodeWipeOut", &numOfCacheNodeWipeOut, 0);
    AddAttribute(L"numOfFileTypeCacheHit", &numOfFileTypeCacheHit, 0);
    AddAttribute(L"numOfFileTypeCacheMiss", &numOfFileTypeCacheMiss, 0);
    AddAttribute(L"numOfFileTypeCacheOutOfDate", &numOfFileTypeCacheOutOfDate, 0);
    AddAttribute(L"numOfFileTypeCacheNodeWipeOut", &numOfFileTypeCacheNodeWipeOut, 0);
    AddAttribute(L"numOfFileTypeHelpFuncCalled", &numOfFileTypeHelpFuncCalled, 0);
    AddAttribute(L"processTableVersion", &processTableVersion);
    // Process table counters start here, followed by the three procTableConfigured attributes and
    // two helper counters.
    AddAttribute(L"numOfProcessClone", &numOfProcessClone, 0);
    AddAttribute(L"numOfProcessCreate", &numOfProcessCreate, 0);
    AddAttribute(L"numOfProcessNode", &numOfProcessNode, 0);
    AddAttribute(L"numOfProcessQuery", &numOfProcessQuery, 0);
    AddAttribute(L"numOfProcessQueryMiss", &numOfProcessQueryMiss, 0);
    AddAttribute(L"numOfProcessMemError", &numOfProcessMemError, 0);
    AddAttribute(L"numOfProcessTerminateNotRecv", &numOfProcessTerminateNotRecv, 0);
    AddAttribute(L"numOfProcessTerminateNotFound", &numOfProcessTerminateNotFound, 0);
    AddAttribute(L"numOfProcessEventBypass", &numOfProcessEventBypass, 0);
    AddAttribute(L"numOfProcessActive", &numOfProcessActive, 0);
    AddAttribute(L"numOfProcessTerminate", &numOfProcessTerminate, 0);
    AddAttribute(L"numOfProcessMaxHashBucketDepth", &numOfProcessMaxHashBucketDepth, 0);
    AddAttribute(L"numOfProcessAvgHashBucketDepth", &numOfProcessAvgHashBucketDepth, 0);
    AddAttribute(L"numOfProcessTerminateCacheHits", &numOfProcessTerminateCacheHits, 0);
    AddAttribute(L"numOfProcessTerminateCacheMisses", &numOfProcessTerminateCacheMisses, 0);
    AddAttribute(L"numOfProcessTerminateCacheEvictions", &numOfProcessTerminateCacheEvictions, 0);
    AddAttribute(L"numOfProcessTerminateCacheCurrentSize", &numOfProcessTerminateCacheCurrentSize, 0);
    AddAttribute(L"procTableConfiguredHashSize", &procTableConfiguredHashSize, 0);
    AddAttribute(L"procTableConfiguredTerminateCacheSize", &procTableConfiguredTerminateCacheSize, 0);
    AddAttribute(L"procTableConfiguredCapacity", &procTableConfiguredCapacity, 0);
    AddAttribute(L"numOfHelpFuncCalled", &numOfHelpFuncCalled, 0);
    AddAttribute(L"numOfWaitInHashCalculation", &numOfWaitInHashCalculation, 0);
}

CMetaInvMetricsEvent::~CMetaInvMetricsEvent() = default;

}  // namespace ZqaPluginAm
