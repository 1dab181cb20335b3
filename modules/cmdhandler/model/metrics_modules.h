// Figures of the protection modules other than the anti-malware scan in the metrics report: application
// control ("AC"), integrity monitoring ("IM"), the sensor ("Sensor") and the metadata inventory ("MetaInv").
// Public members are named as their attributes.
#ifndef METRICS_MODULES_H
#define METRICS_MODULES_H

#include <cstdint>

#include "am_object.h"

namespace ZqaPluginAm {

// Built on the event-record base, so it begins with eventId and recordTime, which the metrics filler
// never sets.
class CAcMetricsEvent : public CAmObject {
public:
    // Only the constructor is declared here. The constructors in metrics_platform.cpp show the
    // pattern: a field reaches the XML only once its constructor binds it with AddAttribute. So a
    // counter added to this class needs that binding too.
    CAcMetricsEvent();
    ~CAcMetricsEvent() override;
    // This is static so that CAcMetricsEvents::ChildElementName can name its children without an
    // instance.
    static const wchar_t *ElementName() { return L"AC"; }
    // Returns the same static string, so the element name of the type and of any instance cannot
    // differ.
    wxString GetElementName() const override { return ElementName(); }
    // The macro's second argument is acengine, the wxString member declared among the counters
    // below.
    ZQA_AM_TEXT_SETTER(SetACEngine, acengine)

    int32_t inventoryBuildStatus = 0;
    // This pair of int64_t fields is named as the bounds of the inventory scan. No unit is fixed
    // here, and both stay 0 until set.
    int64_t inventoryScanTimeStart = 0;
    int64_t inventoryScanTimeEnd = 0;
    int64_t inventoryDriveVisited = 0;
    int64_t inventoryAdsVisited = 0;
    int64_t inventoryCloudFileVisited = 0;
    int64_t inventoryFolderVisited = 0;
    int64_t inventoryItemsVisited = 0;
    int64_t inventoryItemsInventoried = 0;
    int64_t inventoryBytesInventoried = 0;
    int64_t inventoryAborted = 0;
    int64_t inventoryHashError = 0;
    int64_t inventoryStoreItemError = 0;
    // importCount, importSuccess and importFail are separate fields. Nothing in this class keeps
    // them consistent with each other.
    int64_t importCount = 0;
    int64_t importSuccess = 0;
    int64_t importFail = 0;
    int64_t inventoryReportSent = 0;
    int64_t inventoryReportError = 0;
    int64_t eventReportSent = 0;
    int64_t eventReportError = 0;
    int64_t eventReportDedup = 0;
    int64_t eventReportDropped = 0;
    int64_t eventReportInQueue = 0;
    // Process-event totals. The Handled variants are separate fields beside the raw totals, not
    // derived from them.
    int64_t evtPreCreateProcess = 0;
    int64_t evtPreCreateProcessEx = 0;
    int64_t evtPreCreateProcessHandled = 0;
    int64_t evtPreMmapProcess = 0;
    int64_t evtPreMmapProcessHandled = 0;
    int64_t evtPreCreateProcessWithCmdLine = 0;
    int64_t acProcessAllowCache = 0;
    int64_t acProcessAllowBuilding = 0;
    int64_t acProcessAllowImportingRuleset = 0;
    int64_t acProcessAllow = 0;
    int64_t acProcessBlock = 0;
    int64_t acProcessBlockUnrecognized = 0;
    int64_t acProcessAllowUnrecognizedDetectOnly = 0;
    int64_t acProcessErrorHash = 0;
    int64_t acProcessErrorSid = 0;
    int64_t acProcessErrorFileInfo = 0;
    int64_t acProcessErrorLongPath = 0;
    int64_t acProcessHashCount = 0;
    int64_t evtFilePreCreate = 0;
    int64_t evtFilePreCreateHandled = 0;
    int64_t evtFilePostClose = 0;
    int64_t evtFilePostChmod = 0;
    int64_t evtFileRename = 0;
    int64_t evtFileCloudFileIgnore = 0;
    int64_t evtFileRemoteFileIgnore = 0;
    int64_t evtFileCloudFileExecution = 0;
    int64_t evtFileRemoteFileExecution = 0;
    int64_t evtFileNotInterestedFile = 0;
    int64_t acFileAllowCache = 0;
    int64_t acFileAllowBuilding = 0;
    int64_t acFileAllowImportingRuleset = 0;
    int64_t acFileAllow = 0;
    int64_t acFileBlock = 0;
    int64_t acFileUnrecognizedLockdown = 0;
    int64_t acFileUnrecognizedDetectOnly = 0;
    int64_t acFileDrift = 0;
    int64_t acFileErrorHash = 0;
    int64_t acFileProcessImgPath = 0;
    int64_t acFileErrorFileInfo = 0;
    int64_t acFileHashCount = 0;
    // Container-origin events have their own counters rather than a flag on the file and process
    // counters above.
    int64_t evtFilePreCreateFromContainer = 0;
    int64_t evtFilePostCloseFromContainer = 0;
    int64_t evtFilePostChmodFromContainer = 0;
    int64_t evtFilePostRenameFromContainer = 0;
    int64_t evtPreCreateProcessFromContainer = 0;
    int64_t evtPreMmapProcessFromContainer = 0;
    int64_t ctrlInterpreterMatched = 0;
    int64_t ctrlMsiInstallationMatched = 0;
    int64_t ctrlNotInFixedDriveForWL = 0;
    int64_t ctrlDropFileEvtReportQueueFull = 0;
    int64_t ctrlDropProcessEvtReportQueueFull = 0;
    // The one text field of the class, set through the SetACEngine setter declared by the macro
    // near the top.
    wxString acengine;
    int64_t engStart = 0;
    int64_t engStartError = 0;
    int64_t engStop = 0;
    int64_t engStopError = 0;
    int64_t engStoreItem = 0;
    int64_t engStoreItemError = 0;
    int64_t engAppCtl = 0;
    int64_t engAppCtlError = 0;
    int64_t engGetInventory = 0;
    int64_t engGetInventoryError = 0;
    int64_t engSetRuleset = 0;
    int64_t engSetRulesetError = 0;
    int64_t engGetMetrics = 0;
    int64_t engGetMetricsError = 0;
    int64_t engSetConfig = 0;
    int64_t engSetConfigError = 0;
    int64_t engPurgeDb = 0;
    int64_t engPurgeDbError = 0;
    int64_t engFlushDbBuffer = 0;
    int64_t engFlushDbBufferError = 0;
    // A bool, whereas the retries and failed-directory figures beside it are 64-bit counts.
    bool acScanSuccess = false;
    int64_t acScanRetries = 0;
    int64_t acScanFailedDirs = 0;
};

// A list element whose children are named "AC" through ChildElementName. CreateListElement is its
// override of the XMLObjectList hook that returns a child as a plain XMLObject pointer.
class CAcMetricsEvents : public ZqaCore::XMLObjectList {
public:
    CAcMetricsEvents();
    ~CAcMetricsEvents() override;
    static const wchar_t *ElementName() { return L"AcMetricsEvents"; }
    wxString GetElementName() const override { return ElementName(); }
    wxString ChildElementName() const override { return CAcMetricsEvent::ElementName(); }
    ZqaCore::XMLObject *CreateListElement() const override;
};

// Derives directly from XMLObject, not from the event-record base of CAcMetricsEvent, so it
// carries no eventId or recordTime.
class CIMMetricsEvent : public ZqaCore::XMLObject {
public:
    CIMMetricsEvent();
    ~CIMMetricsEvent() override;
    static const wchar_t *ElementName() { return L"IM"; }
    wxString GetElementName() const override { return ElementName(); }
    ZQA_AM_TEXT_SETTER(SetIMEngine, imengine)

    int64_t evtPostClose = 0;
    int64_t evtPostRename = 0;
    int64_t evtPostDelete = 0;
    int64_t evtPostCHOWN = 0;
    int64_t evtPostCHMOD = 0;
    // Dropped events are counted by cause: a full queue and deduplication.
    int64_t evtQFullDropped = 0;
    int64_t evtDedupDropped = 0;
    int64_t filterExtension = 0;
    int64_t filterFolder = 0;
    int64_t filterExclusion = 0;
    int64_t ctrlSendReport = 0;
    int64_t ctrlSendReportError = 0;
    // Here scanSuccess is an int64_t, while the matching AC figure acScanSuccess is a bool.
    int64_t scanSuccess = 0;
    int64_t scanRetries = 0;
    int64_t scanFailedDirs = 0;
    wxString imengine;
};

// No counters: the whole sensor figure travels as the single string metricsReport.
class CSensorMetricsEvent : public ZqaCore::XMLObject {
public:
    CSensorMetricsEvent();
    ~CSensorMetricsEvent() override;
    static const wchar_t *ElementName() { return L"Sensor"; }
    wxString GetElementName() const override { return ElementName(); }
    ZQA_AM_TEXT_SETTER(SetMetricsReport, metricsReport)

    wxString metricsReport;
};

// Two text fields, engineVersion and processTableVersion, each with its own setter macro; every
// other member is an int64_t starting at 0.
class CMetaInvMetricsEvent : public ZqaCore::XMLObject {
public:
    CMetaInvMetricsEvent();
    ~CMetaInvMetricsEvent() override;
    static const wchar_t *ElementName() { return L"MetaInv"; }
    wxString GetElementName() const override { return ElementName(); }
    ZQA_AM_TEXT_SETTER(SetEngineVersion, engineVersion)
    ZQA_AM_TEXT_SETTER(SetProcessTableVersion, processTableVersion)

    wxString engineVersion;
    // Cache figures come in two groups, general and file-type. Each group has its own hit, miss,
    // out-of-date and wipe-out counts.
    int64_t numOfCacheQuery = 0;
    int64_t numOfCacheMiss = 0;
    int64_t numOfCacheHit = 0;
    int64_t numOfCachePartialHit = 0;
    int64_t numOfCacheOutOfDate = 0;
    int64_t numOfCacheNodeWipeOut = 0;
    int64_t numOfFileTypeCacheHit = 0;
    int64_t numOfFileTypeCacheMiss = 0;
    int64_t numOfFileTypeCacheOutOfDate = 0;
    int64_t numOfFileTypeCacheNodeWipeOut = 0;
    int64_t numOfFileTypeHelpFuncCalled = 0;
    wxString processTableVersion;
    int64_t numOfProcessClone = 0;
    int64_t numOfProcessCreate = 0;
    int64_t numOfProcessNode = 0;
    int64_t numOfProcessQuery = 0;
    int64_t numOfProcessQueryMiss = 0;
    int64_t numOfProcessMemError = 0;
    int64_t numOfProcessTerminateNotRecv = 0;
    int64_t numOfProcessTerminateNotFound = 0;
    int64_t numOfProcessEventBypass = 0;
    int64_t numOfProcessActive = 0;
    int64_t numOfProcessTerminate = 0;
    int64_t numOfProcessMaxHashBucketDepth = 0;
    // Stored as an integer, so this average can carry only a whole number.
    int64_t numOfProcessAvgHashBucketDepth = 0;
    int64_t numOfProcessTerminateCacheHits = 0;
    int64_t numOfProcessTerminateCacheMisses = 0;
    int64_t numOfProcessTerminateCacheEvictions = 0;
    int64_t numOfProcessTerminateCacheCurrentSize = 0;
    // These three procTableConfigured fields are named as configured sizes rather than running
    // counts, though they share the int64_t type.
    int64_t procTableConfiguredHashSize = 0;
    int64_t procTableConfiguredTerminateCacheSize = 0;
    int64_t procTableConfiguredCapacity = 0;
    int64_t numOfHelpFuncCalled = 0;
    int64_t numOfWaitInHashCalculation = 0;
};

}  // namespace ZqaPluginAm

#endif
