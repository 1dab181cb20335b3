// One anti-malware scan configuration ("AntiMalware") and their list ("AntiMalwares").
// Public members are named as their attributes; child members follow them in document order.
#ifndef AM_CONFIG_H
#define AM_CONFIG_H

#include <cstdint>

#include "zqa_core_objects.h"

namespace ZqaPluginAm {

// One scan configuration made of plain int32_t and bool members. The constructor gives each an
// attribute of the same name, and their initializers equal the defaults it registers.
class CAmConfig : public ZqaCore::CIdNameObject {
public:
    CAmConfig();
    ~CAmConfig() override;
    // Static so that CAmConfigs::ChildElementName can name the child element without an instance.
    // Changing this string changes both this element's name and the list's child name.
    static const wchar_t *ElementName() { return L"AntiMalware"; }
    // Returns the static name, so every CAmConfig reports the same element name.
    wxString GetElementName() const override { return ElementName(); }

    int32_t filesToScan = 0;
    int32_t scanFileExtList = 0;
    bool scanNetworkDirectory = false;
    int32_t scanFilesActivity = 0;
    bool scanCompressed = false;
    // The constructor restricts this to 0..INT32_MAX, as it does for scanCompressedLayer and
    // scanOleLayer.
    int32_t scanCompressedSmaller = 0;
    int32_t scanCompressedNumberOfFiles = 0;
    int32_t scanCompressedLayer = 0;
    bool scanOle = false;
    bool scanOleExploit = false;
    int32_t scanOleLayer = 0;
    int32_t scanDirList = 0;
    int32_t excludedScanDirList = 0;
    int32_t excludedScanFileList = 0;
    int32_t excludedScanFileExtList = 0;
    int32_t excludedScanProcessFileList = 0;
    bool processWildcardExclusionEnabled = false;
    int32_t scanAction = 0;
    int32_t scanCustomAction1 = 0;
    int32_t scanCustomAction2 = 0;
    int32_t unScannableFileAction = 0;
    int32_t scanCustomActionForVirus = 0;
    int32_t scanCustomActionForTrojan = 0;
    int32_t scanCustomActionForPacker = 0;
    int32_t scanCustomActionForSpyware = 0;
    int32_t scanCustomActionForGeneric = 0;
    int32_t scanCustomActionForMoltexPattern = 0;
    int32_t scanCustomActionForCookie = 0;
    int32_t scanCustomActionForOtherThreat = 0;
    bool enableCorvix = false;
    bool enableSpywareScan = false;
    int32_t cpuUsage = 0;
    // The constructor limits this to 0..100; the neighbouring cpuUsage has no range.
    int32_t cpuLimit = 0;
    int32_t scanCustomActionForPirkLevel1 = 0;
    int32_t scanCustomActionForPirkLevel2 = 0;
    int32_t scanCustomActionForPirkLevel3 = 0;
    int32_t scanCustomActionForPirkLevel4 = 0;
    bool enablePirkDetection = false;
    int32_t pirkDetectionLevel = 0;
    bool correlativeScan = false;
    bool suspiciousActivityDetection = false;
    bool ransomwareDetection = false;
    bool documentRecovery = false;
    bool realtimeMemoryScan = false;
    bool antiExploit = false;
    bool suspiciousBehaviorEnabled = false;
    bool halvexxScanEnabled = false;
    int32_t scanCustomActionForHalvexX = 0;
    bool halvexxBehaviorEnabled = false;
    bool wendalUrgentDetectionEnabled = false;
    bool vaskEnabled = false;
    bool amsiScriptScanEnabled = false;
    // Defaults to 1; it is the only action field that does not start at 0.
    int32_t scanCustomActionForAmsiScriptScan = 1;
    bool amsiFileScanEnabled = false;
    int32_t scanCustomActionForBehaviorMonitor = 0;
    bool vaskReportEnabled = false;
    bool normalObjectEnabled = false;
    bool greyDetectionEnabled = false;
    bool greyProtectionEnabled = false;
    bool forceGreyProtectionEnabled = false;
    // The only member that defaults to true.
    bool processMemoryScan = true;
    int32_t processMemoryScanAction = 0;
    bool syncSensorSection = false;
    bool asyncSensorSection = false;
    bool nonCriticalThreatDetection = false;
    bool nonCriticalAggressiveDetection = false;
    // This field and the nine level fields after it default to -1.
    int32_t detectionLevel = -1;
    int32_t preventionLevel = -1;
    int32_t mlDetectionLevel = -1;
    int32_t mlPreventionLevel = -1;
    int32_t bmDetectionLevel = -1;
    int32_t bmPreventionLevel = -1;
    int32_t amsiDetectionLevel = -1;
    int32_t amsiPreventionLevel = -1;
    int32_t pmsDetectionLevel = -1;
    int32_t pmsPreventionLevel = -1;
};

// A list of AntiMalware entries under an AntiMalwares element; CreateListElement builds each entry
// as a CAmConfig.
class CAmConfigs : public ZqaCore::XMLObjectList {
public:
    CAmConfigs();
    ~CAmConfigs() override;
    static const wchar_t *ElementName() { return L"AntiMalwares"; }
    wxString GetElementName() const override { return ElementName(); }
    // Tying the child name to CAmConfig::ElementName keeps the two names from drifting apart.
    wxString ChildElementName() const override { return CAmConfig::ElementName(); }
    ZqaCore::XMLObject *CreateListElement() const override;
};

}  // namespace ZqaPluginAm

#endif
