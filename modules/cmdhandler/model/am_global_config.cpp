/*
 * Builds the global anti-malware configuration as a tree. CAmSetting binds six setting sub-objects
 * as children, and CAmGlobalConfig, derived from it, adds its own attributes followed by twelve
 * more children. Because the base constructor runs first, the six base children are bound before
 * any global attribute. Each setter pair replaces one text attribute, either from a wxString or
 * from UTF-8 text. It then clears that attribute's null flag, so the attribute counts as present
 * even when the new value is empty.
 */
#include "am_global_config.h"

namespace ZqaPluginAm {

// AddChild receives addresses of this object's own members, so the children live exactly as long
// as it does and need no separate cleanup.
CAmSetting::CAmSetting() : ZqaCore::XMLObject(false, true)
{
    AddChild(&sorelSetting);
    AddChild(&quarantineSetting);
    AddChild(&antiSpywareSetting);
    AddChild(&scanLimitationSetting);
    AddChild(&scanOptionSetting);
    AddChild(&molteXSetting);
}

CAmSetting::~CAmSetting() = default;

// Naming CAmSetting() explicitly behaves like the implicit call; its six children are bound before
// the attributes below.
CAmGlobalConfig::CAmGlobalConfig() : CAmSetting()
{
    // Numeric and bool defaults passed here equal the header initializers; text members are
    // registered without a default.
    AddAttribute(L"agentHardening", &agentHardening, false);
    AddAttribute(L"agentHardenPassword", &agentHardenPassword);
    AddAttribute(L"zqmGUID", &zqmGUID);
    AddAttribute(L"agentGUID", &agentGUID);
    AddAttribute(L"timeoutEpsecScanRequest", &timeoutEpsecScanRequest, 0);
    AddAttribute(L"timeoutZqamCommandChannel", &timeoutZqamCommandChannel, 0);
    AddAttribute(L"sapFeatureOn", &sapFeatureOn, false);
    AddAttribute(L"enableTavryQuery", &enableTavryQuery, false);
    AddAttribute(L"tavryUseGlobalServer", &tavryUseGlobalServer, false);
    AddAttribute(L"tavryServer", &tavryServer);
    AddAttribute(L"tavryProxyIDForGlobal", &tavryProxyIDForGlobal, 0);
    AddAttribute(L"zqmProxyIDForGlobal", &zqmProxyIDForGlobal, 0);
    AddAttribute(L"enableTelmQuery", &enableTelmQuery, false);
    AddAttribute(L"telmUseGlobalServer", &telmUseGlobalServer, false);
    AddAttribute(L"telmServer", &telmServer);
    AddAttribute(L"telmProxyIDForGlobal", &telmProxyIDForGlobal, 0);
    AddAttribute(L"enableBrelRealtimeScanSystemClean", &enableBrelRealtimeScanSystemClean, false);
    AddAttribute(L"disableBrelCommonScanCache", &disableBrelCommonScanCache, false);
    AddAttribute(L"enableSparseFileBrelScan", &enableSparseFileBrelScan, false);
    AddAttribute(L"additionalTavrySafetyNetErrCode", &additionalTavrySafetyNetErrCode);
    AddAttribute(L"enableEngineUpdate", &enableEngineUpdate, false);
    // databaseKey, agentHardenPassword and the three yrd key members have setters below that also
    // mark them present; the other text members have none.
    AddAttribute(L"databaseKey", &databaseKey);
    AddAttribute(L"maxSelfExtractRTScanSizeMB", &maxSelfExtractRTScanSizeMB, 0);
    AddAttribute(L"enableHXSignedProcessExclusion", &enableHXSignedProcessExclusion, false);
    AddAttribute(L"enableWildcardExclusion", &enableWildcardExclusion, false);
    AddAttribute(L"disableBrelFileCopyCache", &disableBrelFileCopyCache, false);
    AddAttribute(L"disableBrelRemoteNonPEFileScan", &disableBrelRemoteNonPEFileScan, false);
    AddAttribute(L"agentVersion", &agentVersion);
    AddAttribute(L"hostId", &hostId, 0);
    AddAttribute(L"hostGuid", &hostGuid);
    AddAttribute(L"hostName", &hostName);
    AddAttribute(L"tenantId", &tenantId, 0);
    AddAttribute(L"tenantGuid", &tenantGuid);
    AddAttribute(L"tenantName", &tenantName);
    AddAttribute(L"enableWindowsAMSIEventProvider", &enableWindowsAMSIEventProvider, false);
    AddAttribute(L"enableWindowsResumeThreadsForDriverUnload", &enableWindowsResumeThreadsForDriverUnload, false);
    AddAttribute(L"companyId", &companyId);
    AddAttribute(L"enableImRealtime", &enableImRealtime, false);
    AddAttribute(L"threadPoolMode", &threadPoolMode, 0);
    AddAttribute(L"enableContainerFileOnAccessScan", &enableContainerFileOnAccessScan, false);
    AddAttribute(L"enableDriverFallback", &enableDriverFallback, false);
    AddAttribute(L"deviceControlConfig", &deviceControlConfig);
    AddAttribute(L"enableCleanScanTempFilesOnPatternUpdate", &enableCleanScanTempFilesOnPatternUpdate, false);
    AddAttribute(L"enableAmRtsAsyncScanAction", &enableAmRtsAsyncScanAction, false);
    AddAttribute(L"enableWindowsNotifierAMPPL", &enableWindowsNotifierAMPPL, false);
    AddAttribute(L"yrdHostGUID", &yrdHostGUID);
    AddAttribute(L"yrdTenantGUID", &yrdTenantGUID);
    AddAttribute(L"yrdInvUrl", &yrdInvUrl);
    AddAttribute(L"yrdHardcodeDeviceKey", &yrdHardcodeDeviceKey);
    AddAttribute(L"yrdDeviceKey", &yrdDeviceKey);
    AddAttribute(L"yrdBackendUrl", &yrdBackendUrl);
    AddAttribute(L"yrdDeviceID", &yrdDeviceID);
    AddAttribute(L"yrdServerKey", &yrdServerKey);
    AddAttribute(L"patternRingID", &patternRingID, 0);
    AddAttribute(L"patternRingPaused", &patternRingPaused, false);
    // cpuUsage is text here, unlike the int32_t cpuUsage of CAmConfig.
    AddAttribute(L"cpuUsage", &cpuUsage);
    AddAttribute(L"smartSleepLevel", &smartSleepLevel, 0);
    AddAttribute(L"eventSourceMode", &eventSourceMode, 0);
    AddAttribute(L"enableQueryUserSid", &enableQueryUserSid, false);
    AddAttribute(L"yrdIsSPC", &yrdIsSPC, false);
    AddAttribute(L"sysRootCA", &sysRootCA);
    AddAttribute(L"filterDriverVer", &filterDriverVer);
    AddAttribute(L"vfsFilterDriverVer", &vfsFilterDriverVer);
    AddAttribute(L"useJolmAC", &useJolmAC, false);
    // The twelve children are bound after all attributes, in the order listed here.
    AddChild(&notificationConfiguration);
    AddChild(&rvnFeedbackSetting);
    AddChild(&proxyConfigurations);
    AddChild(&scanCacheSetting);
    AddChild(&suspiciousObjects);
    AddChild(&halvexXSetting);
    AddChild(&features);
    AddChild(&fastTrackSetting);
    AddChild(&hyperSensitiveModeSetting);
    AddChild(&dynamicIntelligenceModeSetting);
    AddChild(&blpSetting);
    AddChild(&resourceControlSetting);
}

CAmGlobalConfig::~CAmGlobalConfig() = default;

// The header notes that directly assigned values need SetAttributeNull(false) to be marked
// present. Clearing the flag here means an empty password still counts as set.
void CAmGlobalConfig::SetAgentHardenPassword(const wxString &value)
{
    agentHardenPassword = value;
    SetAttributeNull(&agentHardenPassword, false);
}

// Converts through ZqaCore::Utf8ToWx before the same two steps, so both overloads end in the same
// state for the same text.
void CAmGlobalConfig::SetAgentHardenPassword(const char *utf8)
{
    agentHardenPassword = ZqaCore::Utf8ToWx(utf8);
    SetAttributeNull(&agentHardenPassword, false);
}

// Follows the same pattern as the password setters: assign first, then mark present.
void CAmGlobalConfig::SetDatabaseKey(const wxString &value)
{
    databaseKey = value;
    SetAttributeNull(&databaseKey, false);
}

void CAmGlobalConfig::SetDatabaseKey(const char *utf8)
{
    databaseKey = ZqaCore::Utf8ToWx(utf8);
    SetAttributeNull(&databaseKey, false);
}

// Each yrd key setter touches only its own member; setting one key leaves the other keys' null
// flags as they were.
void CAmGlobalConfig::SetYRDHardcodeDeviceKey(const wxString &value)
{
    yrdHardcodeDeviceKey = value;
    SetAttributeNull(&yrdHardcodeDeviceKey, false);
}

void CAmGlobalConfig::SetYRDHardcodeDeviceKey(const char *utf8)
{
    yrdHardcodeDeviceKey = ZqaCore::Utf8ToWx(utf8);
    SetAttributeNull(&yrdHardcodeDeviceKey, false);
}

void CAmGlobalConfig::SetYRDDeviceKey(const wxString &value)
{
    yrdDeviceKey = value;
    SetAttributeNull(&yrdDeviceKey, false);
}

void CAmGlobalConfig::SetYRDDeviceKey(const char *utf8)
{
    yrdDeviceKey = ZqaCore::Utf8ToWx(utf8);
    SetAttributeNull(&yrdDeviceKey, false);
}

// Like every pair here, it assigns first and then clears the null flag.
void CAmGlobalConfig::SetYRDServerKey(const wxString &value)
{
    yrdServerKey = value;
    SetAttributeNull(&yrdServerKey, false);
}

void CAmGlobalConfig::SetYRDServerKey(const char *utf8)
{
    yrdServerKey = ZqaCore::Utf8ToWx(utf8);
    SetAttributeNull(&yrdServerKey, false);
}

}  // namespace ZqaPluginAm
