// Setting elements of the global anti-malware configuration ("AmGlobalConfig").
// Public members are named as their attributes; child members follow them in document order.
#ifndef AM_SETTING_ELEMENTS_H
#define AM_SETTING_ELEMENTS_H

#include <cstdint>

#include "zqa_core_objects.h"

namespace ZqaPluginAm {

// Holds the scan server and proxy options. Every member is registered in the constructor as an
// attribute of the same name, and the element has no children.
class CAmSORELSetting : public ZqaCore::XMLObject {
public:
    CAmSORELSetting();
    ~CAmSORELSetting() override;
    static const wchar_t *ElementName() { return L"SorelSetting"; }
    wxString GetElementName() const override { return ElementName(); }

    bool nimboScanEnabled = false;
    wxString nimboScanServers;
    bool useGlobalScanServer = false;
    wxString globalScanServer;
    bool disableVerifyPeer = false;
    int32_t nimboScanProxyIDForGlobal = 0;
    bool nimboScanAllowFallbackToGlobal = false;
    // Defaults to 1, not 0; the constructor registers the same value as its default.
    int32_t nimboScanServerCheckTimes = 1;
    wxString proxyHost;
    bool proxyEnable = false;
    wxString proxyUser;
    wxString proxyPasswd;
    bool proxyAuth = false;
    int32_t proxyPort = 0;
};

// Holds the quarantine limits and the auto-purge switch. The constructor bounds the three sizes to
// 0 through INT32_MAX.
class CAmQuarantineSetting : public ZqaCore::XMLObject {
public:
    CAmQuarantineSetting();
    ~CAmQuarantineSetting() override;
    static const wchar_t *ElementName() { return L"QuarantineSetting"; }
    wxString GetElementName() const override { return ElementName(); }

    int32_t maxQuarantinedSpaceMB = 0;
    int32_t maxGuestQuarantinedSpaceMB = 0;
    // Unlike the two MB limits beside it, this one counts bytes, so as an int32_t it tops out at
    // INT32_MAX bytes, about 2 GiB.
    int32_t maxQuarantinedFileSizeBytes = 0;
    bool enableAutoPurgeQuarantinedFolder = false;
};

class CAmAntiSpywareSetting : public ZqaCore::XMLObject {
public:
    CAmAntiSpywareSetting();
    ~CAmAntiSpywareSetting() override;
    static const wchar_t *ElementName() { return L"AntiSpywareSetting"; }
    wxString GetElementName() const override { return ElementName(); }

    bool approvedListEnabled = false;
    wxString approvedSpywares;
};

// The constructor bounds maxFileScanSize and multiThreadScanCount to non-negative values;
// multiThreadScan is a plain switch.
class CAmScanLimitationSetting : public ZqaCore::XMLObject {
public:
    CAmScanLimitationSetting();
    ~CAmScanLimitationSetting() override;
    static const wchar_t *ElementName() { return L"ScanLimitationSetting"; }
    wxString GetElementName() const override { return ElementName(); }

    int32_t maxFileScanSize = 0;
    bool multiThreadScan = false;
    int32_t multiThreadScanCount = 0;
};

// Only skipFileSystemTypeListForOnDemandScan has a setter. The other members are assigned directly
// and need SetAttributeNull(false) by hand to count as present.
class CAmScanOptionSetting : public ZqaCore::XMLObject {
public:
    CAmScanOptionSetting();
    ~CAmScanOptionSetting() override;
    static const wchar_t *ElementName() { return L"ScanOptionSetting"; }
    wxString GetElementName() const override { return ElementName(); }
    // Replaces skipFileSystemTypeListForOnDemandScan and marks it present; UTF-8 text: null or invalid UTF-8 gives "".
    void SetSkipODSFileSystemType(const wxString &value);
    // Both overloads leave the member and its null mark in the same state, so choose one by the
    // caller's text type, not by its behaviour.
    void SetSkipODSFileSystemType(const char *utf8);

    bool enableBrelRTSWriteEventDeferredScan = false;
    bool enableWriteDeferredScan = false;
    wxString skipFileSystemTypeListForOnDemandScan;
    wxString skipFileSystemTypeListForRTScan;
    wxString disabledPelvynEventIDList;
    bool eventDenyListEnabled = false;
    int32_t molteRationalScanMode = 0;
    // The one switch in this class that defaults to true; the constructor registers the same
    // default.
    bool enableDeleteActionBackup = true;
};

class CAmMolteXSetting : public ZqaCore::XMLObject {
public:
    CAmMolteXSetting();
    ~CAmMolteXSetting() override;
    static const wchar_t *ElementName() { return L"MolteXSetting"; }
    wxString GetElementName() const override { return ElementName(); }

    bool scanEnabled = false;
    bool fetchPatternWithNewAuid = false;
    bool whiteParentProcessEnabled = false;
    bool enableMoltexAssessmentMode = false;
};

// Its element name, "RVNFeedbackSetting", differs from the class name, so search by the element
// name when tracing a document back to this class.
class CRVNFeedbackConfiguration : public ZqaCore::XMLObject {
public:
    CRVNFeedbackConfiguration();
    ~CRVNFeedbackConfiguration() override;
    static const wchar_t *ElementName() { return L"RVNFeedbackSetting"; }
    wxString GetElementName() const override { return ElementName(); }

    bool enableFeedback = false;
    bool forceDisableTavryFeedback = false;
    int32_t industryType = 0;
    bool enableSuspiciusFileFeedback = false;
    int32_t feedbackIntevalByMinutes = 0;
    int32_t feedbackIntevalByThreats = 0;
    int32_t bandwidthLimitation = 0;
    wxString parentGuid;
    int32_t proxyId = 0;
};

// The element name is plural, "ScanCacheSettings". The constructor bounds all four counts to 0
// through INT32_MAX.
class CAmScanCacheSetting : public ZqaCore::XMLObject {
public:
    CAmScanCacheSetting();
    ~CAmScanCacheSetting() override;
    static const wchar_t *ElementName() { return L"ScanCacheSettings"; }
    wxString GetElementName() const override { return ElementName(); }

    int32_t maxEntriesAM = 0;
    int32_t maxEntriesAMRT = 0;
    int32_t maxEntriesIM = 0;
    // CAmScanSetting also has a member of this name; the two are separate members and setting one
    // leaves the other unchanged.
    int32_t maxConcurrentScans = 0;
};

// One suspicious-object entry. The CIdNameObject base registers its own attributes ahead of these
// members.
class CAmSuspiciousObject : public ZqaCore::CIdNameObject {
public:
    CAmSuspiciousObject();
    ~CAmSuspiciousObject() override;
    static const wchar_t *ElementName() { return L"SuspiciousObject"; }
    wxString GetElementName() const override { return ElementName(); }

    wxString ruleName;
    wxString filterCRC;
    wxString sha1;
    int32_t detectedAction = 0;
    int32_t sourceType = 0;
    // A 64-bit value, unlike the 32-bit codes above it; the constructor registers 0 as its
    // default.
    int64_t expireTime = 0;
};

// ChildElementName and CreateListElement must name and build the same type; changing one without
// the other leaves the list naming one element while building another.
class CAmSuspiciousObjects : public ZqaCore::XMLObjectList {
public:
    CAmSuspiciousObjects();
    ~CAmSuspiciousObjects() override;
    static const wchar_t *ElementName() { return L"SuspiciousObjects"; }
    wxString GetElementName() const override { return ElementName(); }
    wxString ChildElementName() const override { return CAmSuspiciousObject::ElementName(); }
    ZqaCore::XMLObject *CreateListElement() const override;
};

class CAmHalvexXSetting : public ZqaCore::XMLObject {
public:
    CAmHalvexXSetting();
    ~CAmHalvexXSetting() override;
    static const wchar_t *ElementName() { return L"HalvexXSetting"; }
    wxString GetElementName() const override { return ElementName(); }

    wxString halvexxServer;
    wxString halvexxBehaviorServer;
    int32_t halvexxProxyIDForGlobal = 0;
};

class CFastTrackSetting : public ZqaCore::XMLObject {
public:
    CFastTrackSetting();
    ~CFastTrackSetting() override;
    static const wchar_t *ElementName() { return L"FastTrackSetting"; }
    wxString GetElementName() const override { return ElementName(); }

    wxString status;
    // The three times are 64-bit, default to 0, and have no range set.
    int64_t durationSecond = 0;
    int64_t uploadIntervalSecond = 0;
    int64_t startTime = 0;
};

class CAmHypersensitiveModeSetting : public ZqaCore::XMLObject {
public:
    CAmHypersensitiveModeSetting();
    ~CAmHypersensitiveModeSetting() override;
    static const wchar_t *ElementName() { return L"HyperSensitiveModeSetting"; }
    wxString GetElementName() const override { return ElementName(); }

    bool hyperSensitiveModeEnabled = false;
    int32_t suspiciousTriggerType = 0;
};

class CAmDynamicIntelligenceModeSetting : public ZqaCore::XMLObject {
public:
    CAmDynamicIntelligenceModeSetting();
    ~CAmDynamicIntelligenceModeSetting() override;
    static const wchar_t *ElementName() { return L"DynamicIntelligenceModeSetting"; }
    wxString GetElementName() const override { return ElementName(); }

    bool enabled = false;
};

// Element "Driver". CAmBlpDrivers::CreateListElement builds one of these for each entry of the
// "Drivers" list.
class CAmBlpDriver : public ZqaCore::XMLObject {
public:
    CAmBlpDriver();
    ~CAmBlpDriver() override;
    static const wchar_t *ElementName() { return L"Driver"; }
    wxString GetElementName() const override { return ElementName(); }

    wxString name;
    bool enabled = false;
    int32_t threshold = 100;
    int32_t autoResetSecond = 1200;
};

class CAmBlpDrivers : public ZqaCore::XMLObjectList {
public:
    CAmBlpDrivers();
    ~CAmBlpDrivers() override;
    static const wchar_t *ElementName() { return L"Drivers"; }
    wxString GetElementName() const override { return ElementName(); }
    wxString ChildElementName() const override { return CAmBlpDriver::ElementName(); }
    ZqaCore::XMLObject *CreateListElement() const override;
};

// Element "BSODLoopPreventionSetting": three attributes, then the driver list as its only child.
class CAmBlpSetting : public ZqaCore::XMLObject {
public:
    CAmBlpSetting();
    ~CAmBlpSetting() override;
    static const wchar_t *ElementName() { return L"BSODLoopPreventionSetting"; }
    wxString GetElementName() const override { return ElementName(); }

    bool enabled = false;
    // The reset timestamp is held as text, not as a number, and has no default beyond the empty
    // string.
    wxString resetTimestamp;
    int32_t autoResetSecond = 1200;

    // Held as a member, not a pointer, so it lives and dies with this object; the constructor
    // registers it with AddChild.
    CAmBlpDrivers drivers;
};

class CCpuControlSetting : public ZqaCore::XMLObject {
public:
    CCpuControlSetting();
    ~CCpuControlSetting() override;
    static const wchar_t *ElementName() { return L"CPUControlSetting"; }
    wxString GetElementName() const override { return ElementName(); }

    bool preciseControlEnabled = false;
    bool irixModeEnabled = false;
    // Defaults to 0 and has no range set.
    int32_t limit = 0;
};

class CResourceControlSetting : public ZqaCore::XMLObject {
public:
    CResourceControlSetting();
    ~CResourceControlSetting() override;
    static const wchar_t *ElementName() { return L"ResourceControlSetting"; }
    wxString GetElementName() const override { return ElementName(); }

    // Held by value and registered as the element's only child.
    CCpuControlSetting cpuControlSetting;
};

// Part of the family, but no document carries it.
class CAmScanSetting : public ZqaCore::XMLObject {
public:
    CAmScanSetting();
    ~CAmScanSetting() override;
    static const wchar_t *ElementName() { return L"ScanSettings"; }
    wxString GetElementName() const override { return ElementName(); }

    // Separate from scanCacheSetting.maxConcurrentScans; each gets its own 0 to INT32_MAX bound.
    int32_t maxConcurrentScans = 0;

    CAmScanCacheSetting scanCacheSetting;
};

}  // namespace ZqaPluginAm

#endif
