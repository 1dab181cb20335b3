// The per-computer anti-malware security configuration document "AmSecurityConfig".
// Public members are named as their attributes; child members follow them in document order.
#ifndef AM_VM_CONFIG_H
#define AM_VM_CONFIG_H

#include <cstdint>

#include "zqa_core_objects.h"
#include "am_setting_elements.h"
#include "am_config.h"

namespace ZqaPluginAm {

// One assignment entry with four integer fields, all starting at 0, and no child members of its
// own.
class CAmAssignment : public ZqaCore::XMLObject {
public:
    CAmAssignment();
    ~CAmAssignment() override;
    // The static form lets a list type name its children without an instance, as ChildElementName
    // does below; GetElementName returns the same text through the virtual call.
    static const wchar_t *ElementName() { return L"AntiMalwareAssignment"; }
    wxString GetElementName() const override { return ElementName(); }

    int32_t antiMalwareId = 0;
    int32_t antiMalwareType = 0;
    int32_t antiMalwareRealTimePriority = 0;
    int32_t antiMalwareRealTimeScheduleId = 0;
};

// List of assignment entries. ChildElementName reuses CAmAssignment::ElementName, so the child tag
// is spelt in one place only.
class CAmAssignments : public ZqaCore::XMLObjectList {
public:
    CAmAssignments();
    ~CAmAssignments() override;
    static const wchar_t *ElementName() { return L"AntiMalwareAssignments"; }
    wxString GetElementName() const override { return ElementName(); }
    wxString ChildElementName() const override { return CAmAssignment::ElementName(); }
    // Keep this paired with ChildElementName: the object made here should be the type whose
    // ElementName that returns, the same pairing every list in this file follows.
    ZqaCore::XMLObject *CreateListElement() const override;
};

// Adds no members; everything it holds comes from CIdNameItemsObject, and this type only supplies
// the ScanFileList element name.
class CAmScanFileList : public ZqaCore::CIdNameItemsObject {
public:
    CAmScanFileList();
    ~CAmScanFileList() override;
    static const wchar_t *ElementName() { return L"ScanFileList"; }
    wxString GetElementName() const override { return ElementName(); }
};

// List of file lists; its children are named by CAmScanFileList::ElementName.
class CAmScanFileLists : public ZqaCore::XMLObjectList {
public:
    CAmScanFileLists();
    ~CAmScanFileLists() override;
    static const wchar_t *ElementName() { return L"ScanFileLists"; }
    wxString GetElementName() const override { return ElementName(); }
    wxString ChildElementName() const override { return CAmScanFileList::ElementName(); }
    ZqaCore::XMLObject *CreateListElement() const override;
};

// Like CAmScanFileList, it adds no members and differs only in its element name.
class CAmScanFileExtList : public ZqaCore::CIdNameItemsObject {
public:
    CAmScanFileExtList();
    ~CAmScanFileExtList() override;
    static const wchar_t *ElementName() { return L"ScanFileExtList"; }
    wxString GetElementName() const override { return ElementName(); }
};

// List of extension lists; its children are named by CAmScanFileExtList::ElementName.
class CAmScanFileExtLists : public ZqaCore::XMLObjectList {
public:
    CAmScanFileExtLists();
    ~CAmScanFileExtLists() override;
    static const wchar_t *ElementName() { return L"ScanFileExtLists"; }
    wxString GetElementName() const override { return ElementName(); }
    wxString ChildElementName() const override { return CAmScanFileExtList::ElementName(); }
    ZqaCore::XMLObject *CreateListElement() const override;
};

// Its own "items" binds to the same attribute as the core item text: a parsed document fills both
// members, and the attribute prints once.
class CAmScanDirectoryList : public ZqaCore::CIdNameItemsObject {
public:
    CAmScanDirectoryList();
    ~CAmScanDirectoryList() override;
    // Unlike the file and extension lists, this type declares a member of its own, items.
    static const wchar_t *ElementName() { return L"ScanDirectoryList"; }
    wxString GetElementName() const override { return ElementName(); }

    wxString items;
};

// List of directory lists; its children are named by CAmScanDirectoryList::ElementName.
class CAmScanDirectoryLists : public ZqaCore::XMLObjectList {
public:
    CAmScanDirectoryLists();
    ~CAmScanDirectoryLists() override;
    static const wchar_t *ElementName() { return L"ScanDirectoryLists"; }
    wxString GetElementName() const override { return ElementName(); }
    wxString ChildElementName() const override { return CAmScanDirectoryList::ElementName(); }
    ZqaCore::XMLObject *CreateListElement() const override;
};

// Carries the id and name of CIdNameObject plus four integer fields starting at 0. CAmVmConfig
// holds a single instance, not a list.
class CAmScanCachePolicyAssignment : public ZqaCore::CIdNameObject {
public:
    CAmScanCachePolicyAssignment();
    ~CAmScanCachePolicyAssignment() override;
    static const wchar_t *ElementName() { return L"ScanCachePolicyAssignment"; }
    wxString GetElementName() const override { return ElementName(); }

    int32_t amScheduled = 0;
    int32_t amOnDemand = 0;
    int32_t im = 0;
    int32_t amRealTime = 0;
};

// Carries the id and name of CIdNameObject, a flag, a whole-second expiry starting at 0, and two
// text members for includes and excludes.
class CAmScanCachePolicy : public ZqaCore::CIdNameObject {
public:
    CAmScanCachePolicy();
    ~CAmScanCachePolicy() override;
    static const wchar_t *ElementName() { return L"ScanCachePolicy"; }
    wxString GetElementName() const override { return ElementName(); }

    bool useUSN = false;
    int32_t expiryTimeSecs = 0;
    wxString includes;
    wxString excludes;
};

// The element name is written exactly as ScanCachePolicys. Any change to that text changes the tag
// that is read and written.
class CAmScanCachePolicys : public ZqaCore::XMLObjectList {
public:
    CAmScanCachePolicys();
    ~CAmScanCachePolicys() override;
    static const wchar_t *ElementName() { return L"ScanCachePolicys"; }
    wxString GetElementName() const override { return ElementName(); }
    wxString ChildElementName() const override { return CAmScanCachePolicy::ElementName(); }
    ZqaCore::XMLObject *CreateListElement() const override;
};

// A flag and a text member kept side by side, both empty or off at construction.
class CAmPirkRuleSetting : public ZqaCore::XMLObject {
public:
    CAmPirkRuleSetting();
    ~CAmPirkRuleSetting() override;
    static const wchar_t *ElementName() { return L"PirkRuleSetting"; }
    wxString GetElementName() const override { return ElementName(); }

    bool ruleExclusionEnabled = false;
    wxString ruleExclusion;
};

// Two flags, both false at construction, and no child members.
class CAmQuillanSetting : public ZqaCore::XMLObject {
public:
    CAmQuillanSetting();
    ~CAmQuillanSetting() override;
    static const wchar_t *ElementName() { return L"QuillanSetting"; }
    wxString GetElementName() const override { return ElementName(); }

    bool soDetectionEnabled = false;
    bool soSubmissionEnabled = false;
};

// A pair of text members. Lists of these sit inside CAmWendalSetting, not at the top level of
// CAmVmConfig.
class CCmdLineException : public ZqaCore::XMLObject {
public:
    CCmdLineException();
    ~CCmdLineException() override;
    static const wchar_t *ElementName() { return L"CmdLineException"; }
    wxString GetElementName() const override { return ElementName(); }

    wxString subjectImg;
    wxString cmd;
};

// List of command-line exceptions; its children are named by CCmdLineException::ElementName.
class CCmdLineExceptions : public ZqaCore::XMLObjectList {
public:
    CCmdLineExceptions();
    ~CCmdLineExceptions() override;
    static const wchar_t *ElementName() { return L"CmdLineExceptions"; }
    wxString GetElementName() const override { return ElementName(); }
    wxString ChildElementName() const override { return CCmdLineException::ElementName(); }
    ZqaCore::XMLObject *CreateListElement() const override;
};

class CAmWendalSetting : public ZqaCore::XMLObject {
public:
    CAmWendalSetting();
    ~CAmWendalSetting() override;
    // The element name is BehaviorMonitoringSetting, not the class name, so searches for the tag
    // will not find this class by name.
    static const wchar_t *ElementName() { return L"BehaviorMonitoringSetting"; }
    wxString GetElementName() const override { return ElementName(); }

    bool pathExclusionEnabled = false;
    wxString pathExclusion;
    wxString pathExploitLoadRemoteLibExclusion;
    wxString customizedPolicy;
    // Integer fields here start at 0 and flags start at false, like most settings in this file.
    int32_t sendAmDetectionToWENDALEnabledLevel = 0;
    bool wendalSmbRansomSymptomForceSmbDeny = false;
    int32_t wendalSmbInplaceEncryptionMonitorAction = 0;
    int32_t lirnReportBitmaps = 0;
    bool wendalPemLocalInplaceEncryptionMonitor = false;

    // Held by value, so each behaviour-monitoring setting owns exactly one exception list, empty
    // until filled.
    CCmdLineExceptions cmdLineExceptions;
};

// A size limit in megabytes, one overall flag and one flag per hash type, all 0 or false at
// construction.
class CAmFileHashSetting : public ZqaCore::XMLObject {
public:
    CAmFileHashSetting();
    ~CAmFileHashSetting() override;
    static const wchar_t *ElementName() { return L"FileHashSetting"; }
    wxString GetElementName() const override { return ElementName(); }

    int32_t maxFileHashFileSizeMB = 0;
    bool fileHashCalculationEnabled = false;
    bool fileHashTypeMD5Enabled = false;
    bool fileHashTypeSHA1Enabled = false;
    bool fileHashTypeSHA256Enabled = false;
};

// A size limit in megabytes plus three flag-and-text pairs and further flags, with every member
// zero, false or empty at construction.
class CAmHalvexXScanSetting : public ZqaCore::XMLObject {
public:
    CAmHalvexXScanSetting();
    ~CAmHalvexXScanSetting() override;
    static const wchar_t *ElementName() { return L"HalvexXScanSetting"; }
    wxString GetElementName() const override { return ElementName(); }

    int32_t maxScanFileSizeMB = 0;
    bool fileSHA1ExclusionEnabled = false;
    wxString fileSHA1Exclusion;
    bool customQVLListEnabled = false;
    wxString customQVLList;
    wxString customTriggerIDList;
    bool peImportTableEnabled = false;
    bool lmParentProcInfoEnabled = false;
};

// Seven text members and nothing else: no flags and no numbers.
class CAmKernelExclusionHiddenSetting : public ZqaCore::XMLObject {
public:
    CAmKernelExclusionHiddenSetting();
    ~CAmKernelExclusionHiddenSetting() override;
    static const wchar_t *ElementName() { return L"KernelExclusionHiddenSetting"; }
    wxString GetElementName() const override { return ElementName(); }

    wxString specialSeparatorExcludedScanProcessFileListForWin;
    wxString kenelExcludeFolder;
    wxString kenelExcludeFile;
    wxString excludeProcess;
    wxString excludeFolderAll;
    wxString excludeFileAll;
    wxString excludeProcessAll;
};

// Mostly flags, plus two integer fields and one text override, all zero, false or empty at
// construction.
class CSensorDataSetting : public ZqaCore::XMLObject {
public:
    CSensorDataSetting();
    ~CSensorDataSetting() override;
    static const wchar_t *ElementName() { return L"SensorDataSetting"; }
    wxString GetElementName() const override { return ElementName(); }

    bool sensorIndicatorEnabled = false;
    bool sensorActivityEnabled = false;
    int32_t activityDataFormat = 0;
    int32_t activityDebugMode = 0;
    wxString filteringRulesOverride;
    bool q9PravEnabled = false;
    bool m4qsIocEnabled = false;
    bool hyperSensitiveModeEnabled = false;
    bool fileDeleteEventEnabled = false;
    bool fileTypesAllSupported = false;
    bool calculateAllFileHashesEnabled = false;
    bool fileChmodEventEnabled = false;
};

// A single flag, false at construction.
class CAppControl : public ZqaCore::XMLObject {
public:
    CAppControl();
    ~CAppControl() override;
    static const wchar_t *ElementName() { return L"AppControl"; }
    wxString GetElementName() const override { return ElementName(); }

    bool trueFileTypeCheck = false;
};

// The time members are plain wxString, like version and configID, so this type applies no
// conversion or format to them.
class CProtectionLoss : public ZqaCore::XMLObject {
public:
    CProtectionLoss();
    ~CProtectionLoss() override;
    static const wchar_t *ElementName() { return L"ProtectionLoss"; }
    wxString GetElementName() const override { return ElementName(); }

    wxString version;
    wxString engineUpdateTime;
    wxString configID;
    wxString inventoryUpdateTime;
    wxString configUpdateTime;
};

class CAmExclusionCert : public ZqaCore::XMLObject {
public:
    CAmExclusionCert();
    ~CAmExclusionCert() override;
    // The element name begins with AM in capitals, unlike most names in this file. Match it
    // exactly.
    static const wchar_t *ElementName() { return L"AMExclusionCert"; }
    wxString GetElementName() const override { return ElementName(); }

    wxString sha1;
    wxString sha256;
    wxString cn;
};

// List of certificate entries; its children are named by CAmExclusionCert::ElementName.
class CAmExclusionCerts : public ZqaCore::XMLObjectList {
public:
    CAmExclusionCerts();
    ~CAmExclusionCerts() override;
    static const wchar_t *ElementName() { return L"AMExclusionCerts"; }
    wxString GetElementName() const override { return ElementName(); }
    wxString ChildElementName() const override { return CAmExclusionCert::ElementName(); }
    ZqaCore::XMLObject *CreateListElement() const override;
};

// Two flags, then the certificate list as a child member.
class CAmCertExclusion : public ZqaCore::XMLObject {
public:
    CAmCertExclusion();
    ~CAmCertExclusion() override;
    static const wchar_t *ElementName() { return L"AMCertExclusion"; }
    wxString GetElementName() const override { return ElementName(); }

    bool enable = false;
    bool enableOnDemandQueryCert = false;

    CAmExclusionCerts exclusionCerts;
};

// A single integer that starts at 0.
class CAmAmsiExclusion : public ZqaCore::XMLObject {
public:
    CAmAmsiExclusion();
    ~CAmAmsiExclusion() override;
    static const wchar_t *ElementName() { return L"AmsiExclusion"; }
    wxString GetElementName() const override { return ElementName(); }

    int32_t appNameMask = 0;
};

class CAmProcessMemoryScanSetting : public ZqaCore::XMLObject {
public:
    CAmProcessMemoryScanSetting();
    ~CAmProcessMemoryScanSetting() override;
    static const wchar_t *ElementName() { return L"ProcessMemoryScanSetting"; }
    wxString GetElementName() const override { return ElementName(); }

    // The two flags start false, while the four numeric fields below start at -1 in their
    // initialisers rather than at the 0 used elsewhere in this file.
    bool manualProcessMemoryScanEnabled = false;
    bool realtimeProcessMemoryScanEnabled = false;
    int32_t processMemoryScanDeferTimeInSecond = -1;
    int32_t pirkProcessMemoryScanTimeoutInSecond = -1;
    int32_t processMemoryScanScanIntervalInMilliSecond = -1;
    int32_t processMemoryScanQueueSize = -1;
};

// A single flag, false at construction.
class CAmUMHSetting : public ZqaCore::XMLObject {
public:
    CAmUMHSetting();
    ~CAmUMHSetting() override;
    static const wchar_t *ElementName() { return L"UMHSetting"; }
    wxString GetElementName() const override { return ElementName(); }

    bool compatInitRoutineEnabled = false;
};

// The root object. Every child is a by-value member, not a pointer, so one CAmVmConfig owns the
// whole configuration and every part lives exactly as long as it does.
class CAmVmConfig : public ZqaCore::XMLObject {
public:
    CAmVmConfig();
    ~CAmVmConfig() override;
    static const wchar_t *ElementName() { return L"AmSecurityConfig"; }
    wxString GetElementName() const override { return ElementName(); }

    // Seven scalar attributes precede the child members.
    int32_t tenantId = 0;
    bool asyncFeedbackEnabled = false;
    int32_t xdrFennFieldsEnabledLevel = 0;
    int32_t processChainInfoSizeThresholdInKb = 0;
    bool queryDomainAccountEnabled = false;
    bool slowSpywareCleanEnabled = false;
    bool slowSpywareCleanTimeoutDenyEnabled = false;

    // The schedule list type comes from ZqaCore rather than from this namespace.
    ZqaCore::CSchedules schedules;
    CAmAssignments assignments;
    // Named antiMalwares but typed CAmConfigs, from am_config.h.
    CAmConfigs antiMalwares;
    CAmScanFileLists scanFileLists;
    CAmScanFileExtLists scanFileExtLists;
    CAmScanDirectoryLists scanDirectoryLists;
    CAmScanCachePolicyAssignment scanCachePolicyAssignment;
    CAmScanCachePolicys scanCachePolicys;
    CAmPirkRuleSetting pirkRuleSetting;
    CAmQuillanSetting quillanSetting;
    CAmWendalSetting wendalSetting;
    CAmFileHashSetting fileHashSetting;
    CAmHalvexXScanSetting halvexXScanSetting;
    CAmKernelExclusionHiddenSetting kernelExclusionHiddenSetting;
    CSensorDataSetting sensorDataSetting;
    CAppControl appControl;
    CProtectionLoss protectionLoss;
    CAmCertExclusion certExclusion;
    CAmAmsiExclusion amsiExclusion;
    CAmProcessMemoryScanSetting processMemoryScanSetting;
    CAmUMHSetting umhSetting;
    // Separate from the hyperSensitiveModeEnabled flag in sensorDataSetting. Nothing in this type
    // links the two.
    CAmHypersensitiveModeSetting hyperSensitiveModeSetting;
};

}  // namespace ZqaPluginAm

#endif
