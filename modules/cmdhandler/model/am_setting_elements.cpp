/*
 * Builds each setting element of the global anti-malware configuration by registering its members
 * with the XML base in its constructor. AddAttribute binds an attribute name to a member and,
 * where a third argument is given, the value it takes as its default; AddChild hooks in a nested
 * element. Registration order is the order attributes and children take, so reordering calls
 * changes the document. Every SetAttributeRange call comes after its member's AddAttribute and
 * bounds it to 0 through INT32_MAX. The list types build their entries on demand through
 * CreateListElement.
 */
#include "am_setting_elements.h"

#include <initializer_list>

namespace ZqaPluginAm {

CAmSORELSetting::CAmSORELSetting() : ZqaCore::XMLObject(false, true)
{
    // The registered defaults here repeat the header's in-class initializers, for example
    // nimboScanServerCheckTimes is 1 in both; change the two together, or a freshly built object
    // and one returned to its defaults would disagree.
    AddAttribute(L"nimboScanEnabled", &nimboScanEnabled, false);
    // Text attributes are registered without a default, so they start from the member's own value,
    // an empty wxString.
    AddAttribute(L"nimboScanServers", &nimboScanServers);
    AddAttribute(L"useGlobalScanServer", &useGlobalScanServer, false);
    AddAttribute(L"globalScanServer", &globalScanServer);
    AddAttribute(L"disableVerifyPeer", &disableVerifyPeer, false);
    AddAttribute(L"nimboScanProxyIDForGlobal", &nimboScanProxyIDForGlobal, 0);
    AddAttribute(L"nimboScanAllowFallbackToGlobal", &nimboScanAllowFallbackToGlobal, false);
    AddAttribute(L"nimboScanServerCheckTimes", &nimboScanServerCheckTimes, 1);
    AddAttribute(L"proxyHost", &proxyHost);
    AddAttribute(L"proxyEnable", &proxyEnable, false);
    AddAttribute(L"proxyUser", &proxyUser);
    AddAttribute(L"proxyPasswd", &proxyPasswd);
    AddAttribute(L"proxyAuth", &proxyAuth, false);
    AddAttribute(L"proxyPort", &proxyPort, 0);
}

CAmSORELSetting::~CAmSORELSetting() = default;

CAmQuarantineSetting::CAmQuarantineSetting() : ZqaCore::XMLObject(false, true)
{
    // The three sizes registered from here are bounded in the loop below. Its braced list holds
    // int32_t pointers, so each listed member must stay int32_t, or the loop stops compiling.
    AddAttribute(L"maxQuarantinedSpaceMB", &maxQuarantinedSpaceMB, 0);
    AddAttribute(L"maxGuestQuarantinedSpaceMB", &maxGuestQuarantinedSpaceMB, 0);
    AddAttribute(L"maxQuarantinedFileSizeBytes", &maxQuarantinedFileSizeBytes, 0);
    AddAttribute(L"enableAutoPurgeQuarantinedFolder", &enableAutoPurgeQuarantinedFolder, false);
    // Sizes: a negative one would read as a huge limit wherever it is taken as unsigned.
    for (int32_t *m : {&maxQuarantinedSpaceMB, &maxGuestQuarantinedSpaceMB, &maxQuarantinedFileSizeBytes})
        SetAttributeRange(m, 0, INT32_MAX);
}

CAmQuarantineSetting::~CAmQuarantineSetting() = default;

CAmAntiSpywareSetting::CAmAntiSpywareSetting() : ZqaCore::XMLObject(false, true)
{
    AddAttribute(L"approvedListEnabled", &approvedListEnabled, false);
    AddAttribute(L"approvedSpywares", &approvedSpywares);
}

CAmAntiSpywareSetting::~CAmAntiSpywareSetting() = default;

CAmScanLimitationSetting::CAmScanLimitationSetting() : ZqaCore::XMLObject(false, true)
{
    AddAttribute(L"maxFileScanSize", &maxFileScanSize, 0);
    AddAttribute(L"multiThreadScan", &multiThreadScan, false);
    AddAttribute(L"multiThreadScanCount", &multiThreadScanCount, 0);
    // Both bounds are set after their members were registered above. The lower bound is 0 and the
    // upper is INT32_MAX, so only negative values fall outside.
    SetAttributeRange(&maxFileScanSize, 0, INT32_MAX);
    SetAttributeRange(&multiThreadScanCount, 0, INT32_MAX);
}

CAmScanLimitationSetting::~CAmScanLimitationSetting() = default;

CAmScanOptionSetting::CAmScanOptionSetting() : ZqaCore::XMLObject(false, true)
{
    AddAttribute(L"enableBrelRTSWriteEventDeferredScan", &enableBrelRTSWriteEventDeferredScan, false);
    AddAttribute(L"enableWriteDeferredScan", &enableWriteDeferredScan, false);
    AddAttribute(L"skipFileSystemTypeListForOnDemandScan", &skipFileSystemTypeListForOnDemandScan);
    AddAttribute(L"skipFileSystemTypeListForRTScan", &skipFileSystemTypeListForRTScan);
    AddAttribute(L"disabledPelvynEventIDList", &disabledPelvynEventIDList);
    AddAttribute(L"eventDenyListEnabled", &eventDenyListEnabled, false);
    AddAttribute(L"molteRationalScanMode", &molteRationalScanMode, 0);
    AddAttribute(L"enableDeleteActionBackup", &enableDeleteActionBackup, true);
}

CAmScanOptionSetting::~CAmScanOptionSetting() = default;

// Has the same effect as AssignText in am_object.h without calling it: the member is assigned, and
// then its null mark is cleared so the attribute counts as present.
void CAmScanOptionSetting::SetSkipODSFileSystemType(const wxString &value)
{
    skipFileSystemTypeListForOnDemandScan = value;
    SetAttributeNull(&skipFileSystemTypeListForOnDemandScan, false);
}

// The text is converted through Utf8ToWx, as the UTF-8 overload of AssignText does, so both
// overloads end in the same state.
void CAmScanOptionSetting::SetSkipODSFileSystemType(const char *utf8)
{
    skipFileSystemTypeListForOnDemandScan = ZqaCore::Utf8ToWx(utf8);
    SetAttributeNull(&skipFileSystemTypeListForOnDemandScan, false);
}

CAmMolteXSetting::CAmMolteXSetting() : ZqaCore::XMLObject(false, true)
{
    AddAttribute(L"scanEnabled", &scanEnabled, false);
    AddAttribute(L"fetchPatternWithNewAuid", &fetchPatternWithNewAuid, false);
    AddAttribute(L"whiteParentProcessEnabled", &whiteParentProcessEnabled, false);
    AddAttribute(L"enableMoltexAssessmentMode", &enableMoltexAssessmentMode, false);
}

CAmMolteXSetting::~CAmMolteXSetting() = default;

CRVNFeedbackConfiguration::CRVNFeedbackConfiguration() : ZqaCore::XMLObject(false, true)
{
    AddAttribute(L"enableFeedback", &enableFeedback, false);
    AddAttribute(L"forceDisableTavryFeedback", &forceDisableTavryFeedback, false);
    AddAttribute(L"industryType", &industryType, 0);
    AddAttribute(L"enableSuspiciusFileFeedback", &enableSuspiciusFileFeedback, false);
    AddAttribute(L"feedbackIntevalByMinutes", &feedbackIntevalByMinutes, 0);
    AddAttribute(L"feedbackIntevalByThreats", &feedbackIntevalByThreats, 0);
    AddAttribute(L"bandwidthLimitation", &bandwidthLimitation, 0);
    AddAttribute(L"parentGuid", &parentGuid);
    AddAttribute(L"proxyId", &proxyId, 0);
}

CRVNFeedbackConfiguration::~CRVNFeedbackConfiguration() = default;

CAmScanCacheSetting::CAmScanCacheSetting() : ZqaCore::XMLObject(false, true)
{
    AddAttribute(L"maxEntriesAM", &maxEntriesAM, 0);
    AddAttribute(L"maxEntriesAMRT", &maxEntriesAMRT, 0);
    AddAttribute(L"maxEntriesIM", &maxEntriesIM, 0);
    AddAttribute(L"maxConcurrentScans", &maxConcurrentScans, 0);
    // Cache sizes are taken as unsigned (-1 would be an unbounded cache) and the scan count is the full
    // scan's worker count; 0 keeps the default of each.
    for (int32_t *m : {&maxEntriesAM, &maxEntriesAMRT, &maxEntriesIM, &maxConcurrentScans})
        SetAttributeRange(m, 0, INT32_MAX);
}

CAmScanCacheSetting::~CAmScanCacheSetting() = default;

// The CIdNameObject base constructor runs first, so whatever it registers comes before these six
// attributes.
CAmSuspiciousObject::CAmSuspiciousObject() : ZqaCore::CIdNameObject(true)
{
    AddAttribute(L"ruleName", &ruleName);
    AddAttribute(L"filterCRC", &filterCRC);
    AddAttribute(L"sha1", &sha1);
    AddAttribute(L"detectedAction", &detectedAction, 0);
    AddAttribute(L"sourceType", &sourceType, 0);
    AddAttribute(L"expireTime", &expireTime, 0);
}

CAmSuspiciousObject::~CAmSuspiciousObject() = default;

// Registers nothing of its own. Its content is the sequence of CAmSuspiciousObject entries made by
// CreateListElement.
CAmSuspiciousObjects::CAmSuspiciousObjects() : ZqaCore::XMLObjectList(true, false)
{
}

CAmSuspiciousObjects::~CAmSuspiciousObjects() = default;

// Returns a new heap object on each call and keeps no pointer to it, so the caller holds it.
// ChildElementName in the header names the element it is built for.
ZqaCore::XMLObject *CAmSuspiciousObjects::CreateListElement() const
{
    return new CAmSuspiciousObject;
}

CAmHalvexXSetting::CAmHalvexXSetting() : ZqaCore::XMLObject(false, true)
{
    AddAttribute(L"halvexxServer", &halvexxServer);
    AddAttribute(L"halvexxBehaviorServer", &halvexxBehaviorServer);
    AddAttribute(L"halvexxProxyIDForGlobal", &halvexxProxyIDForGlobal, 0);
}

CAmHalvexXSetting::~CAmHalvexXSetting() = default;

CFastTrackSetting::CFastTrackSetting() : ZqaCore::XMLObject(false, true)
{
    AddAttribute(L"status", &status);
    AddAttribute(L"durationSecond", &durationSecond, 0);
    AddAttribute(L"uploadIntervalSecond", &uploadIntervalSecond, 0);
    AddAttribute(L"startTime", &startTime, 0);
}

CFastTrackSetting::~CFastTrackSetting() = default;

CAmHypersensitiveModeSetting::CAmHypersensitiveModeSetting() : ZqaCore::XMLObject(false, true)
{
    AddAttribute(L"hyperSensitiveModeEnabled", &hyperSensitiveModeEnabled, false);
    AddAttribute(L"suspiciousTriggerType", &suspiciousTriggerType, 0);
}

CAmHypersensitiveModeSetting::~CAmHypersensitiveModeSetting() = default;

CAmDynamicIntelligenceModeSetting::CAmDynamicIntelligenceModeSetting() : ZqaCore::XMLObject(false, true)
{
    AddAttribute(L"enabled", &enabled, false);
}

CAmDynamicIntelligenceModeSetting::~CAmDynamicIntelligenceModeSetting() = default;

CAmBlpDriver::CAmBlpDriver() : ZqaCore::XMLObject(false, true)
{
    AddAttribute(L"name", &name);
    AddAttribute(L"enabled", &enabled, false);
    // These two defaults, 100 and 1200, match the header's initializers. CAmBlpSetting registers
    // its own autoResetSecond, also with 1200, separate from this per-driver one.
    AddAttribute(L"threshold", &threshold, 100);
    AddAttribute(L"autoResetSecond", &autoResetSecond, 1200);
}

CAmBlpDriver::~CAmBlpDriver() = default;

CAmBlpDrivers::CAmBlpDrivers() : ZqaCore::XMLObjectList(true, false)
{
}

CAmBlpDrivers::~CAmBlpDrivers() = default;

ZqaCore::XMLObject *CAmBlpDrivers::CreateListElement() const
{
    return new CAmBlpDriver;
}

CAmBlpSetting::CAmBlpSetting() : ZqaCore::XMLObject(false, true)
{
    AddAttribute(L"enabled", &enabled, false);
    AddAttribute(L"resetTimestamp", &resetTimestamp);
    AddAttribute(L"autoResetSecond", &autoResetSecond, 1200);
    // The driver list is registered after the three attributes, so it follows them as a child
    // element.
    AddChild(&drivers);
}

CAmBlpSetting::~CAmBlpSetting() = default;

CCpuControlSetting::CCpuControlSetting() : ZqaCore::XMLObject(false, true)
{
    AddAttribute(L"preciseControlEnabled", &preciseControlEnabled, false);
    AddAttribute(L"irixModeEnabled", &irixModeEnabled, false);
    AddAttribute(L"limit", &limit, 0);
}

CCpuControlSetting::~CCpuControlSetting() = default;

CResourceControlSetting::CResourceControlSetting() : ZqaCore::XMLObject(false, true)
{
    // Registers no attributes; its whole content is the single CPU control child.
    AddChild(&cpuControlSetting);
}

CResourceControlSetting::~CResourceControlSetting() = default;

CAmScanSetting::CAmScanSetting() : ZqaCore::XMLObject(false, true)
{
    // The attribute and its bound are set before the child is added, so this attribute precedes
    // the ScanCacheSettings child element.
    AddAttribute(L"maxConcurrentScans", &maxConcurrentScans, 0);
    SetAttributeRange(&maxConcurrentScans, 0, INT32_MAX);
    AddChild(&scanCacheSetting);
}

CAmScanSetting::~CAmScanSetting() = default;

}  // namespace ZqaPluginAm
