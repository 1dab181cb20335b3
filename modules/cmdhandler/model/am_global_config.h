// The global anti-malware configuration document "AmGlobalConfig".
// Public members are named as their attributes; child members follow them in document order.
#ifndef AM_GLOBAL_CONFIG_H
#define AM_GLOBAL_CONFIG_H

#include <cstdint>

#include "zqa_core_objects.h"
#include "am_setting_elements.h"

namespace ZqaPluginAm {

// Base of the global configuration; never printed under its own element name.
class CAmSetting : public ZqaCore::XMLObject {
public:
    CAmSetting();
    ~CAmSetting() override;
    static const wchar_t *ElementName() { return L"AntiMalwareSetting"; }
    wxString GetElementName() const override { return ElementName(); }

    CAmSORELSetting sorelSetting;
    CAmQuarantineSetting quarantineSetting;
    CAmAntiSpywareSetting antiSpywareSetting;
    CAmScanLimitationSetting scanLimitationSetting;
    CAmScanOptionSetting scanOptionSetting;
    CAmMolteXSetting molteXSetting;
};

class CAmGlobalConfig : public CAmSetting {
public:
    CAmGlobalConfig();
    ~CAmGlobalConfig() override;
    static const wchar_t *ElementName() { return L"AmGlobalConfig"; }
    wxString GetElementName() const override { return ElementName(); }
    // Replaces agentHardenPassword and marks it present; UTF-8 text: null or invalid UTF-8 gives "".
    void SetAgentHardenPassword(const wxString &value);
    void SetAgentHardenPassword(const char *utf8);
    // Replaces databaseKey and marks it present; UTF-8 text: null or invalid UTF-8 gives "".
    void SetDatabaseKey(const wxString &value);
    void SetDatabaseKey(const char *utf8);
    // Replaces yrdHardcodeDeviceKey and marks it present; UTF-8 text: null or invalid UTF-8 gives "".
    void SetYRDHardcodeDeviceKey(const wxString &value);
    void SetYRDHardcodeDeviceKey(const char *utf8);
    // Replaces yrdDeviceKey and marks it present; UTF-8 text: null or invalid UTF-8 gives "".
    void SetYRDDeviceKey(const wxString &value);
    void SetYRDDeviceKey(const char *utf8);
    // Replaces yrdServerKey and marks it present; UTF-8 text: null or invalid UTF-8 gives "".
    void SetYRDServerKey(const wxString &value);
    void SetYRDServerKey(const char *utf8);

    bool agentHardening = false;
    wxString agentHardenPassword;
    wxString zqmGUID;
    wxString agentGUID;
    int32_t timeoutEpsecScanRequest = 0;
    int32_t timeoutZqamCommandChannel = 0;
    bool sapFeatureOn = false;
    bool enableTavryQuery = false;
    bool tavryUseGlobalServer = false;
    wxString tavryServer;
    int32_t tavryProxyIDForGlobal = 0;
    int32_t zqmProxyIDForGlobal = 0;
    bool enableTelmQuery = false;
    bool telmUseGlobalServer = false;
    wxString telmServer;
    int32_t telmProxyIDForGlobal = 0;
    bool enableBrelRealtimeScanSystemClean = false;
    bool disableBrelCommonScanCache = false;
    bool enableSparseFileBrelScan = false;
    wxString additionalTavrySafetyNetErrCode;
    bool enableEngineUpdate = false;
    wxString databaseKey;
    int32_t maxSelfExtractRTScanSizeMB = 0;
    bool enableHXSignedProcessExclusion = false;
    bool enableWildcardExclusion = false;
    bool disableBrelFileCopyCache = false;
    bool disableBrelRemoteNonPEFileScan = false;
    wxString agentVersion;
    int32_t hostId = 0;
    wxString hostGuid;
    wxString hostName;
    int32_t tenantId = 0;
    wxString tenantGuid;
    wxString tenantName;
    bool enableWindowsAMSIEventProvider = false;
    bool enableWindowsResumeThreadsForDriverUnload = false;
    wxString companyId;
    bool enableImRealtime = false;
    int32_t threadPoolMode = 0;
    bool enableContainerFileOnAccessScan = false;
    bool enableDriverFallback = false;
    wxString deviceControlConfig;
    bool enableCleanScanTempFilesOnPatternUpdate = false;
    bool enableAmRtsAsyncScanAction = false;
    bool enableWindowsNotifierAMPPL = false;
    wxString yrdHostGUID;
    wxString yrdTenantGUID;
    wxString yrdInvUrl;
    wxString yrdHardcodeDeviceKey;
    wxString yrdDeviceKey;
    wxString yrdBackendUrl;
    wxString yrdDeviceID;
    wxString yrdServerKey;
    int32_t patternRingID = 0;
    bool patternRingPaused = false;
    wxString cpuUsage;
    int32_t smartSleepLevel = 0;
    int32_t eventSourceMode = 0;
    bool enableQueryUserSid = false;
    bool yrdIsSPC = false;
    wxString sysRootCA;
    wxString filterDriverVer;
    wxString vfsFilterDriverVer;
    bool useJolmAC = false;

    ZqaCore::CNotificationConfiguration notificationConfiguration;
    CRVNFeedbackConfiguration rvnFeedbackSetting;
    ZqaCore::CProxyConfigurations proxyConfigurations;
    CAmScanCacheSetting scanCacheSetting;
    CAmSuspiciousObjects suspiciousObjects;
    CAmHalvexXSetting halvexXSetting;
    ZqaCore::CFeatures features;
    CFastTrackSetting fastTrackSetting;
    CAmHypersensitiveModeSetting hyperSensitiveModeSetting;
    CAmDynamicIntelligenceModeSetting dynamicIntelligenceModeSetting;
    CAmBlpSetting blpSetting;
    CResourceControlSetting resourceControlSetting;
};

}  // namespace ZqaPluginAm

#endif
