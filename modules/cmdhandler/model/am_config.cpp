/*
 * Binds each of the 76 members of one anti-malware scan configuration to an attribute of the same
 * name. It then narrows four numeric attributes to allowed ranges. The range calls come after
 * every registration, so each member they name is already bound. CAmConfigs is the matching list
 * type: its CreateListElement override supplies a fresh, default-filled CAmConfig as each new
 * entry. CAmConfig::ElementName gives the child element name that pairs with it.
 */
#include "am_config.h"

#include <initializer_list>

namespace ZqaPluginAm {

// Registers all 76 members in the order the header declares them. A member added to the class
// needs a matching AddAttribute line here, or it has no attribute binding.
CAmConfig::CAmConfig() : ZqaCore::CIdNameObject(true)
{
    // Each third argument equals the member's in-class initializer in am_config.h, so a
    // default-constructed object and its registered defaults agree; change both places together.
    // Example: scanCustomActionForAmsiScriptScan is 1 in both files, and processMemoryScan is true
    // in both.
    AddAttribute(L"filesToScan", &filesToScan, 0);
    AddAttribute(L"scanFileExtList", &scanFileExtList, 0);
    AddAttribute(L"scanNetworkDirectory", &scanNetworkDirectory, false);
    AddAttribute(L"scanFilesActivity", &scanFilesActivity, 0);
    AddAttribute(L"scanCompressed", &scanCompressed, false);
    AddAttribute(L"scanCompressedSmaller", &scanCompressedSmaller, 0);
    AddAttribute(L"scanCompressedNumberOfFiles", &scanCompressedNumberOfFiles, 0);
    AddAttribute(L"scanCompressedLayer", &scanCompressedLayer, 0);
    AddAttribute(L"scanOle", &scanOle, false);
    AddAttribute(L"scanOleExploit", &scanOleExploit, false);
    AddAttribute(L"scanOleLayer", &scanOleLayer, 0);
    AddAttribute(L"scanDirList", &scanDirList, 0);
    AddAttribute(L"excludedScanDirList", &excludedScanDirList, 0);
    AddAttribute(L"excludedScanFileList", &excludedScanFileList, 0);
    AddAttribute(L"excludedScanFileExtList", &excludedScanFileExtList, 0);
    AddAttribute(L"excludedScanProcessFileList", &excludedScanProcessFileList, 0);
    AddAttribute(L"processWildcardExclusionEnabled", &processWildcardExclusionEnabled, false);
    AddAttribute(L"scanAction", &scanAction, 0);
    AddAttribute(L"scanCustomAction1", &scanCustomAction1, 0);
    AddAttribute(L"scanCustomAction2", &scanCustomAction2, 0);
    AddAttribute(L"unScannableFileAction", &unScannableFileAction, 0);
    AddAttribute(L"scanCustomActionForVirus", &scanCustomActionForVirus, 0);
    AddAttribute(L"scanCustomActionForTrojan", &scanCustomActionForTrojan, 0);
    AddAttribute(L"scanCustomActionForPacker", &scanCustomActionForPacker, 0);
    AddAttribute(L"scanCustomActionForSpyware", &scanCustomActionForSpyware, 0);
    AddAttribute(L"scanCustomActionForGeneric", &scanCustomActionForGeneric, 0);
    AddAttribute(L"scanCustomActionForMoltexPattern", &scanCustomActionForMoltexPattern, 0);
    AddAttribute(L"scanCustomActionForCookie", &scanCustomActionForCookie, 0);
    AddAttribute(L"scanCustomActionForOtherThreat", &scanCustomActionForOtherThreat, 0);
    AddAttribute(L"enableCorvix", &enableCorvix, false);
    AddAttribute(L"enableSpywareScan", &enableSpywareScan, false);
    AddAttribute(L"cpuUsage", &cpuUsage, 0);
    AddAttribute(L"cpuLimit", &cpuLimit, 0);
    AddAttribute(L"scanCustomActionForPirkLevel1", &scanCustomActionForPirkLevel1, 0);
    AddAttribute(L"scanCustomActionForPirkLevel2", &scanCustomActionForPirkLevel2, 0);
    AddAttribute(L"scanCustomActionForPirkLevel3", &scanCustomActionForPirkLevel3, 0);
    AddAttribute(L"scanCustomActionForPirkLevel4", &scanCustomActionForPirkLevel4, 0);
    AddAttribute(L"enablePirkDetection", &enablePirkDetection, false);
    AddAttribute(L"pirkDetectionLevel", &pirkDetectionLevel, 0);
    AddAttribute(L"correlativeScan", &correlativeScan, false);
    AddAttribute(L"suspiciousActivityDetection", &suspiciousActivityDetection, false);
    AddAttribute(L"ransomwareDetection", &ransomwareDetection, false);
    AddAttribute(L"documentRecovery", &documentRecovery, false);
    AddAttribute(L"realtimeMemoryScan", &realtimeMemoryScan, false);
    AddAttribute(L"antiExploit", &antiExploit, false);
    AddAttribute(L"suspiciousBehaviorEnabled", &suspiciousBehaviorEnabled, false);
    AddAttribute(L"halvexxScanEnabled", &halvexxScanEnabled, false);
    AddAttribute(L"scanCustomActionForHalvexX", &scanCustomActionForHalvexX, 0);
    AddAttribute(L"halvexxBehaviorEnabled", &halvexxBehaviorEnabled, false);
    AddAttribute(L"wendalUrgentDetectionEnabled", &wendalUrgentDetectionEnabled, false);
    AddAttribute(L"vaskEnabled", &vaskEnabled, false);
    AddAttribute(L"amsiScriptScanEnabled", &amsiScriptScanEnabled, false);
    // This is the one action field registered with 1 instead of 0; the header initializer is also
    // 1.
    AddAttribute(L"scanCustomActionForAmsiScriptScan", &scanCustomActionForAmsiScriptScan, 1);
    AddAttribute(L"amsiFileScanEnabled", &amsiFileScanEnabled, false);
    AddAttribute(L"scanCustomActionForBehaviorMonitor", &scanCustomActionForBehaviorMonitor, 0);
    AddAttribute(L"vaskReportEnabled", &vaskReportEnabled, false);
    AddAttribute(L"normalObjectEnabled", &normalObjectEnabled, false);
    AddAttribute(L"greyDetectionEnabled", &greyDetectionEnabled, false);
    AddAttribute(L"greyProtectionEnabled", &greyProtectionEnabled, false);
    AddAttribute(L"forceGreyProtectionEnabled", &forceGreyProtectionEnabled, false);
    // This is the only flag whose registered default is true.
    AddAttribute(L"processMemoryScan", &processMemoryScan, true);
    AddAttribute(L"processMemoryScanAction", &processMemoryScanAction, 0);
    AddAttribute(L"syncSensorSection", &syncSensorSection, false);
    AddAttribute(L"asyncSensorSection", &asyncSensorSection, false);
    AddAttribute(L"nonCriticalThreatDetection", &nonCriticalThreatDetection, false);
    AddAttribute(L"nonCriticalAggressiveDetection", &nonCriticalAggressiveDetection, false);
    // All ten detection and prevention levels start at -1, matching the header, and no range is
    // set on them below.
    AddAttribute(L"detectionLevel", &detectionLevel, -1);
    AddAttribute(L"preventionLevel", &preventionLevel, -1);
    AddAttribute(L"mlDetectionLevel", &mlDetectionLevel, -1);
    AddAttribute(L"mlPreventionLevel", &mlPreventionLevel, -1);
    AddAttribute(L"bmDetectionLevel", &bmDetectionLevel, -1);
    AddAttribute(L"bmPreventionLevel", &bmPreventionLevel, -1);
    AddAttribute(L"amsiDetectionLevel", &amsiDetectionLevel, -1);
    AddAttribute(L"amsiPreventionLevel", &amsiPreventionLevel, -1);
    AddAttribute(L"pmsDetectionLevel", &pmsDetectionLevel, -1);
    AddAttribute(L"pmsPreventionLevel", &pmsPreventionLevel, -1);
    // Sizes and layer counts are never negative; the CPU limit is a percentage (0: the level's default).
    for (int32_t *m : {&scanCompressedSmaller, &scanCompressedLayer, &scanOleLayer})
        SetAttributeRange(m, 0, INT32_MAX);
    // The braced list of three member pointers is why <initializer_list> is included. cpuLimit
    // gets its own call because its upper bound is 100, not INT32_MAX. Example: a cpuLimit of 80
    // lies inside 0..100, while 150 lies outside.
    SetAttributeRange(&cpuLimit, 0, 100);
}

// Defaulted: every member here is a plain int32_t or bool, so nothing needs releasing.
CAmConfig::~CAmConfig() = default;

// This list passes true as the first XMLObjectList flag, while the event lists pass (false,
// false).
CAmConfigs::CAmConfigs() : ZqaCore::XMLObjectList(true, false)
{
}

CAmConfigs::~CAmConfigs() = default;

// Returns a new heap-allocated CAmConfig whose members hold their registered defaults. The pointer
// is raw, so the caller is responsible for deleting it or handing it to an owner.
ZqaCore::XMLObject *CAmConfigs::CreateListElement() const
{
    return new CAmConfig;
}

}  // namespace ZqaPluginAm
