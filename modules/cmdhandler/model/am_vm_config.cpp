/*
 * Builds the CAmVmConfig element and its nested settings and lists by registering each member with
 * the XML base. CAmVmConfig registers seven attributes and then twenty-two children in a fixed
 * order; because registration order is document order, the AddChild sequence decides where each
 * nested element appears. Each list type creates its entries through CreateListElement. The types
 * derived from CIdNameObject or CIdNameItemsObject add their own attributes after whatever the
 * base registers. In this file only two numeric attributes get a range, 0 through INT32_MAX.
 */
#include "am_vm_config.h"

namespace ZqaPluginAm {

CAmAssignment::CAmAssignment() : ZqaCore::XMLObject(false, true)
{
    // All four assignment fields are numeric and default to 0, and no range is set on any of them.
    AddAttribute(L"antiMalwareId", &antiMalwareId, 0);
    AddAttribute(L"antiMalwareType", &antiMalwareType, 0);
    AddAttribute(L"antiMalwareRealTimePriority", &antiMalwareRealTimePriority, 0);
    AddAttribute(L"antiMalwareRealTimeScheduleId", &antiMalwareRealTimeScheduleId, 0);
}

CAmAssignment::~CAmAssignment() = default;

// Registers nothing of its own; its entries come from CreateListElement.
CAmAssignments::CAmAssignments() : ZqaCore::XMLObjectList(true, false)
{
}

CAmAssignments::~CAmAssignments() = default;

// Each call returns a new CAmAssignment and keeps no pointer to it. The other CreateListElement
// overrides below follow the same pattern for their own element types.
ZqaCore::XMLObject *CAmAssignments::CreateListElement() const
{
    return new CAmAssignment;
}

// Adds nothing to CIdNameItemsObject, so its content is whatever the base registers.
// CAmScanFileExtList is built the same way.
CAmScanFileList::CAmScanFileList() : ZqaCore::CIdNameItemsObject(true)
{
}

CAmScanFileList::~CAmScanFileList() = default;

CAmScanFileLists::CAmScanFileLists() : ZqaCore::XMLObjectList(true, false)
{
}

CAmScanFileLists::~CAmScanFileLists() = default;

ZqaCore::XMLObject *CAmScanFileLists::CreateListElement() const
{
    return new CAmScanFileList;
}

CAmScanFileExtList::CAmScanFileExtList() : ZqaCore::CIdNameItemsObject(true)
{
}

CAmScanFileExtList::~CAmScanFileExtList() = default;

CAmScanFileExtLists::CAmScanFileExtLists() : ZqaCore::XMLObjectList(true, false)
{
}

CAmScanFileExtLists::~CAmScanFileExtLists() = default;

ZqaCore::XMLObject *CAmScanFileExtLists::CreateListElement() const
{
    return new CAmScanFileExtList;
}

CAmScanDirectoryList::CAmScanDirectoryList() : ZqaCore::CIdNameItemsObject(true)
{
    // Unlike the file and extension lists, this one registers an extra "items" attribute of its
    // own on top of its base.
    AddAttribute(L"items", &items);
}

CAmScanDirectoryList::~CAmScanDirectoryList() = default;

CAmScanDirectoryLists::CAmScanDirectoryLists() : ZqaCore::XMLObjectList(true, false)
{
}

CAmScanDirectoryLists::~CAmScanDirectoryLists() = default;

ZqaCore::XMLObject *CAmScanDirectoryLists::CreateListElement() const
{
    return new CAmScanDirectoryList;
}

// A single object, not a list. It holds four numeric attributes named after scan kinds, and each
// defaults to 0.
CAmScanCachePolicyAssignment::CAmScanCachePolicyAssignment() : ZqaCore::CIdNameObject(true)
{
    AddAttribute(L"amScheduled", &amScheduled, 0);
    AddAttribute(L"amOnDemand", &amOnDemand, 0);
    AddAttribute(L"im", &im, 0);
    AddAttribute(L"amRealTime", &amRealTime, 0);
}

CAmScanCachePolicyAssignment::~CAmScanCachePolicyAssignment() = default;

CAmScanCachePolicy::CAmScanCachePolicy() : ZqaCore::CIdNameObject(true)
{
    // useUSN is a switch and expiryTimeSecs is a number. The includes and excludes attributes are
    // registered without a default, so they start from the members' own values.
    AddAttribute(L"useUSN", &useUSN, false);
    AddAttribute(L"expiryTimeSecs", &expiryTimeSecs, 0);
    AddAttribute(L"includes", &includes);
    AddAttribute(L"excludes", &excludes);
}

CAmScanCachePolicy::~CAmScanCachePolicy() = default;

// The class name keeps the spelling "Policys"; it is the list of CAmScanCachePolicy entries.
CAmScanCachePolicys::CAmScanCachePolicys() : ZqaCore::XMLObjectList(true, false)
{
}

CAmScanCachePolicys::~CAmScanCachePolicys() = default;

ZqaCore::XMLObject *CAmScanCachePolicys::CreateListElement() const
{
    return new CAmScanCachePolicy;
}

CAmPirkRuleSetting::CAmPirkRuleSetting() : ZqaCore::XMLObject(false, true)
{
    AddAttribute(L"ruleExclusionEnabled", &ruleExclusionEnabled, false);
    AddAttribute(L"ruleExclusion", &ruleExclusion);
}

CAmPirkRuleSetting::~CAmPirkRuleSetting() = default;

CAmQuillanSetting::CAmQuillanSetting() : ZqaCore::XMLObject(false, true)
{
    AddAttribute(L"soDetectionEnabled", &soDetectionEnabled, false);
    AddAttribute(L"soSubmissionEnabled", &soSubmissionEnabled, false);
}

CAmQuillanSetting::~CAmQuillanSetting() = default;

CCmdLineException::CCmdLineException() : ZqaCore::XMLObject(false, true)
{
    // Both attributes are registered without a default. CCmdLineExceptions::CreateListElement
    // builds one of these for each entry.
    AddAttribute(L"subjectImg", &subjectImg);
    AddAttribute(L"cmd", &cmd);
}

CCmdLineException::~CCmdLineException() = default;

CCmdLineExceptions::CCmdLineExceptions() : ZqaCore::XMLObjectList(true, false)
{
}

CCmdLineExceptions::~CCmdLineExceptions() = default;

ZqaCore::XMLObject *CCmdLineExceptions::CreateListElement() const
{
    return new CCmdLineException;
}

CAmWendalSetting::CAmWendalSetting() : ZqaCore::XMLObject(false, true)
{
    AddAttribute(L"pathExclusionEnabled", &pathExclusionEnabled, false);
    AddAttribute(L"pathExclusion", &pathExclusion);
    AddAttribute(L"pathExploitLoadRemoteLibExclusion", &pathExploitLoadRemoteLibExclusion);
    AddAttribute(L"customizedPolicy", &customizedPolicy);
    // sendAmDetectionToWENDALEnabledLevel, wendalSmbInplaceEncryptionMonitorAction and
    // lirnReportBitmaps are the numeric attributes here, and all three default to 0.
    AddAttribute(L"sendAmDetectionToWENDALEnabledLevel", &sendAmDetectionToWENDALEnabledLevel, 0);
    AddAttribute(L"wendalSmbRansomSymptomForceSmbDeny", &wendalSmbRansomSymptomForceSmbDeny, false);
    AddAttribute(L"wendalSmbInplaceEncryptionMonitorAction", &wendalSmbInplaceEncryptionMonitorAction, 0);
    AddAttribute(L"lirnReportBitmaps", &lirnReportBitmaps, 0);
    AddAttribute(L"wendalPemLocalInplaceEncryptionMonitor", &wendalPemLocalInplaceEncryptionMonitor, false);
    // The exception list comes after all nine attributes, as the only child of this element.
    AddChild(&cmdLineExceptions);
}

CAmWendalSetting::~CAmWendalSetting() = default;

CAmFileHashSetting::CAmFileHashSetting() : ZqaCore::XMLObject(false, true)
{
    AddAttribute(L"maxFileHashFileSizeMB", &maxFileHashFileSizeMB, 0);
    // The bound is set right after its member's registration, before the hash-type switches are
    // registered, in keeping with every range set in these files.
    SetAttributeRange(&maxFileHashFileSizeMB, 0, INT32_MAX);
    AddAttribute(L"fileHashCalculationEnabled", &fileHashCalculationEnabled, false);
    AddAttribute(L"fileHashTypeMD5Enabled", &fileHashTypeMD5Enabled, false);
    AddAttribute(L"fileHashTypeSHA1Enabled", &fileHashTypeSHA1Enabled, false);
    AddAttribute(L"fileHashTypeSHA256Enabled", &fileHashTypeSHA256Enabled, false);
}

CAmFileHashSetting::~CAmFileHashSetting() = default;

CAmHalvexXScanSetting::CAmHalvexXScanSetting() : ZqaCore::XMLObject(false, true)
{
    AddAttribute(L"maxScanFileSizeMB", &maxScanFileSizeMB, 0);
    // Each exclusion or list attribute follows the switch that names it: fileSHA1Exclusion after
    // fileSHA1ExclusionEnabled, and customQVLList after customQVLListEnabled.
    AddAttribute(L"fileSHA1ExclusionEnabled", &fileSHA1ExclusionEnabled, false);
    AddAttribute(L"fileSHA1Exclusion", &fileSHA1Exclusion);
    AddAttribute(L"customQVLListEnabled", &customQVLListEnabled, false);
    AddAttribute(L"customQVLList", &customQVLList);
    AddAttribute(L"customTriggerIDList", &customTriggerIDList);
    AddAttribute(L"peImportTableEnabled", &peImportTableEnabled, false);
    AddAttribute(L"lmParentProcInfoEnabled", &lmParentProcInfoEnabled, false);
}

CAmHalvexXScanSetting::~CAmHalvexXScanSetting() = default;

CAmKernelExclusionHiddenSetting::CAmKernelExclusionHiddenSetting() : ZqaCore::XMLObject(false, true)
{
    // All seven are registered without a default, so each starts from its member's own value.
    AddAttribute(L"specialSeparatorExcludedScanProcessFileListForWin", &specialSeparatorExcludedScanProcessFileListForWin);
    AddAttribute(L"kenelExcludeFolder", &kenelExcludeFolder);
    AddAttribute(L"kenelExcludeFile", &kenelExcludeFile);
    AddAttribute(L"excludeProcess", &excludeProcess);
    AddAttribute(L"excludeFolderAll", &excludeFolderAll);
    AddAttribute(L"excludeFileAll", &excludeFileAll);
    AddAttribute(L"excludeProcessAll", &excludeProcessAll);
}

CAmKernelExclusionHiddenSetting::~CAmKernelExclusionHiddenSetting() = default;

CSensorDataSetting::CSensorDataSetting() : ZqaCore::XMLObject(false, true)
{
    AddAttribute(L"sensorIndicatorEnabled", &sensorIndicatorEnabled, false);
    AddAttribute(L"sensorActivityEnabled", &sensorActivityEnabled, false);
    AddAttribute(L"activityDataFormat", &activityDataFormat, 0);
    AddAttribute(L"activityDebugMode", &activityDebugMode, 0);
    AddAttribute(L"filteringRulesOverride", &filteringRulesOverride);
    AddAttribute(L"q9PravEnabled", &q9PravEnabled, false);
    AddAttribute(L"m4qsIocEnabled", &m4qsIocEnabled, false);
    // This hyperSensitiveModeEnabled is an attribute of the sensor element itself. It is separate
    // from the hyperSensitiveModeSetting child that CAmVmConfig registers last.
    AddAttribute(L"hyperSensitiveModeEnabled", &hyperSensitiveModeEnabled, false);
    AddAttribute(L"fileDeleteEventEnabled", &fileDeleteEventEnabled, false);
    AddAttribute(L"fileTypesAllSupported", &fileTypesAllSupported, false);
    AddAttribute(L"calculateAllFileHashesEnabled", &calculateAllFileHashesEnabled, false);
    AddAttribute(L"fileChmodEventEnabled", &fileChmodEventEnabled, false);
}

CSensorDataSetting::~CSensorDataSetting() = default;

CAppControl::CAppControl() : ZqaCore::XMLObject(false, true)
{
    // trueFileTypeCheck is the only attribute, and the element has no children.
    AddAttribute(L"trueFileTypeCheck", &trueFileTypeCheck, false);
}

CAppControl::~CAppControl() = default;

CProtectionLoss::CProtectionLoss() : ZqaCore::XMLObject(false, true)
{
    // All five are registered without a default, so each starts from, and is reset to, its
    // member's own initial value.
    AddAttribute(L"version", &version);
    AddAttribute(L"engineUpdateTime", &engineUpdateTime);
    AddAttribute(L"configID", &configID);
    AddAttribute(L"inventoryUpdateTime", &inventoryUpdateTime);
    AddAttribute(L"configUpdateTime", &configUpdateTime);
}

CProtectionLoss::~CProtectionLoss() = default;

CAmExclusionCert::CAmExclusionCert() : ZqaCore::XMLObject(false, true)
{
    AddAttribute(L"sha1", &sha1);
    AddAttribute(L"sha256", &sha256);
    AddAttribute(L"cn", &cn);
}

CAmExclusionCert::~CAmExclusionCert() = default;

CAmExclusionCerts::CAmExclusionCerts() : ZqaCore::XMLObjectList(true, false)
{
}

CAmExclusionCerts::~CAmExclusionCerts() = default;

ZqaCore::XMLObject *CAmExclusionCerts::CreateListElement() const
{
    return new CAmExclusionCert;
}

CAmCertExclusion::CAmCertExclusion() : ZqaCore::XMLObject(false, true)
{
    // Two switches, then the certificate list as the only child; each certificate entry registers
    // sha1, sha256 and cn.
    AddAttribute(L"enable", &enable, false);
    AddAttribute(L"enableOnDemandQueryCert", &enableOnDemandQueryCert, false);
    AddChild(&exclusionCerts);
}

CAmCertExclusion::~CAmCertExclusion() = default;

CAmAmsiExclusion::CAmAmsiExclusion() : ZqaCore::XMLObject(false, true)
{
    // A single numeric attribute defaulting to 0, with no range set.
    AddAttribute(L"appNameMask", &appNameMask, 0);
}

CAmAmsiExclusion::~CAmAmsiExclusion() = default;

CAmProcessMemoryScanSetting::CAmProcessMemoryScanSetting() : ZqaCore::XMLObject(false, true)
{
    AddAttribute(L"manualProcessMemoryScanEnabled", &manualProcessMemoryScanEnabled, false);
    AddAttribute(L"realtimeProcessMemoryScanEnabled", &realtimeProcessMemoryScanEnabled, false);
    // These four numbers default to -1, whereas every other numeric default in this file is 0.
    AddAttribute(L"processMemoryScanDeferTimeInSecond", &processMemoryScanDeferTimeInSecond, -1);
    AddAttribute(L"pirkProcessMemoryScanTimeoutInSecond", &pirkProcessMemoryScanTimeoutInSecond, -1);
    AddAttribute(L"processMemoryScanScanIntervalInMilliSecond", &processMemoryScanScanIntervalInMilliSecond, -1);
    AddAttribute(L"processMemoryScanQueueSize", &processMemoryScanQueueSize, -1);
}

CAmProcessMemoryScanSetting::~CAmProcessMemoryScanSetting() = default;

CAmUMHSetting::CAmUMHSetting() : ZqaCore::XMLObject(false, true)
{
    AddAttribute(L"compatInitRoutineEnabled", &compatInitRoutineEnabled, false);
}

CAmUMHSetting::~CAmUMHSetting() = default;

CAmVmConfig::CAmVmConfig() : ZqaCore::XMLObject(false, true)
{
    AddAttribute(L"tenantId", &tenantId, 0);
    AddAttribute(L"asyncFeedbackEnabled", &asyncFeedbackEnabled, false);
    AddAttribute(L"xdrFennFieldsEnabledLevel", &xdrFennFieldsEnabledLevel, 0);
    AddAttribute(L"processChainInfoSizeThresholdInKb", &processChainInfoSizeThresholdInKb, 0);
    // Taken as unsigned by the daemon's record.
    SetAttributeRange(&processChainInfoSizeThresholdInKb, 0, INT32_MAX);
    AddAttribute(L"queryDomainAccountEnabled", &queryDomainAccountEnabled, false);
    AddAttribute(L"slowSpywareCleanEnabled", &slowSpywareCleanEnabled, false);
    AddAttribute(L"slowSpywareCleanTimeoutDenyEnabled", &slowSpywareCleanTimeoutDenyEnabled, false);
    // Children are registered in this exact order and appear in it, so a new child must go where
    // its element belongs, not simply at the end.
    AddChild(&schedules);
    AddChild(&assignments);
    AddChild(&antiMalwares);
    AddChild(&scanFileLists);
    AddChild(&scanFileExtLists);
    AddChild(&scanDirectoryLists);
    AddChild(&scanCachePolicyAssignment);
    AddChild(&scanCachePolicys);
    AddChild(&pirkRuleSetting);
    AddChild(&quillanSetting);
    AddChild(&wendalSetting);
    AddChild(&fileHashSetting);
    AddChild(&halvexXScanSetting);
    AddChild(&kernelExclusionHiddenSetting);
    AddChild(&sensorDataSetting);
    AddChild(&appControl);
    AddChild(&protectionLoss);
    AddChild(&certExclusion);
    AddChild(&amsiExclusion);
    AddChild(&processMemoryScanSetting);
    AddChild(&umhSetting);
    AddChild(&hyperSensitiveModeSetting);
}

CAmVmConfig::~CAmVmConfig() = default;

}  // namespace ZqaPluginAm
