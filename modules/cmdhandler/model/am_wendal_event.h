// Behaviour-monitoring ("AntiMalwareWendalEvent"), damage cleanup ("AntiMalwareAdcEvent") and application
// control ("ApplicationControlEvent") records, with their lists. Public members are named as their
// attributes.
#ifndef AM_WENDAL_EVENT_H
#define AM_WENDAL_EVENT_H

#include <cstdint>

#include "am_object.h"

namespace ZqaPluginAm {

// Inherits from two bases. CAmObjectProcessFields supplies the process attributes that the
// constructor registers with AddObjectProcessAttributes.
class CSqlWendalEvent : public CAmObject, public CAmObjectProcessFields {
public:
    CSqlWendalEvent();
    ~CSqlWendalEvent() override;
    static const wchar_t *ElementName() { return L"AntiMalwareWendalEvent"; }
    wxString GetElementName() const override { return ElementName(); }

    // One setter per listed text member, named after it. objCommandLine and objProcessUserName are
    // not declared in this class; the macro reaches members it inherits.
    ZQA_AM_TEXT_SETTER(SetMalwareName, malwareName)
    ZQA_AM_TEXT_SETTER(SetTarget, target)
    ZQA_AM_TEXT_SETTER(SetFileSHA1, fileSHA1)
    ZQA_AM_TEXT_SETTER(SetSectionId, sectionId)
    ZQA_AM_TEXT_SETTER(SetPolicyId, policyId)
    ZQA_AM_TEXT_SETTER(SetPatternVersion, patternVersion)
    ZQA_AM_TEXT_SETTER(SetEngineVersion, engineVersion)
    ZQA_AM_TEXT_SETTER(SetFileMD5, fileMD5)
    ZQA_AM_TEXT_SETTER(SetFileSHA256, fileSHA256)
    ZQA_AM_TEXT_SETTER(SetProcessName, processName)
    ZQA_AM_TEXT_SETTER(SetInfectedFilePath, infectedFilePath)
    ZQA_AM_TEXT_SETTER(SetCommandLine, commandLine)
    ZQA_AM_TEXT_SETTER(SetTargetMD5, targetMD5)
    ZQA_AM_TEXT_SETTER(SetTargetSHA1, targetSHA1)
    ZQA_AM_TEXT_SETTER(SetTargetSHA256, targetSHA256)
    ZQA_AM_TEXT_SETTER(SetTargetFileBaseName, targetFileBaseName)
    ZQA_AM_TEXT_SETTER(SetObjCommandLine, objCommandLine)
    ZQA_AM_TEXT_SETTER(SetCVE, cve)
    ZQA_AM_TEXT_SETTER(SetMITRE, mitre)
    ZQA_AM_TEXT_SETTER(SetUserSid, userSid)
    ZQA_AM_TEXT_SETTER(SetGroupID, groupId)
    ZQA_AM_TEXT_SETTER(SetUserName, userName)
    ZQA_AM_TEXT_SETTER(SetGroupName, groupName)
    ZQA_AM_TEXT_SETTER(SetProcessChainInfo, processChainInfo)
    ZQA_AM_TEXT_SETTER(SetObjHashId, objHashId)
    ZQA_AM_TEXT_SETTER(SetDetectionAggressivenessLevel, detectionAggressivenessLevel)
    ZQA_AM_TEXT_SETTER(SetObjProcessUserName, objProcessUserName)

    int32_t amConfigId = 0;
    wxString malwareName;
    wxString infectedFilePath;
    int32_t scanType = 0;
    int32_t scanAction = 0;
    int32_t scanResultAction = 0;
    int32_t errorCode = 0;
    // A 64-bit field, unlike the other scan codes, yet registered with the same 0 value.
    int64_t engineType = 0;
    wxString engineVersion;
    wxString patternVersion;
    wxString target;
    int32_t targetType = 0;
    wxString sectionId;
    wxString policyId;
    wxString userSid;
    wxString fileSHA1;
    wxString fileMD5;
    wxString fileSHA256;
    wxString processName;
    wxString commandLine;
    wxString userName;
    wxString groupName;
    wxString groupId;
    wxString cve;
    wxString mitre;
    wxString processChainInfo;
    wxString targetFileBaseName;
    // Size and modification time below are 64-bit, while the type codes stay 32-bit.
    int64_t targetFileSize = 0;
    // Both type fields and virusMajorType start at -1, matching their registration. A freshly
    // built record does not read as type 0.
    int32_t targetFileTrueType = -1;
    int32_t targetFileSubTrueType = -1;
    wxString targetFileSignerInfoList;
    int64_t modificationTime = 0;
    wxString targetSHA1;
    wxString targetMD5;
    wxString targetSHA256;
    int32_t virusMajorType = -1;
    // Text, not a number, like detectionAggressivenessLevel after it.
    wxString objHashId;
    wxString detectionAggressivenessLevel;
    wxString eventGuid;
    wxString extraInfo;
};

// List of behaviour-monitoring records; its factory builds one CSqlWendalEvent per child.
class CSqlWendalEvents : public ZqaCore::XMLObjectList {
public:
    CSqlWendalEvents();
    ~CSqlWendalEvents() override;
    static const wchar_t *ElementName() { return L"AntiMalwareWendalEvents"; }
    wxString GetElementName() const override { return ElementName(); }
    wxString ChildElementName() const override { return CSqlWendalEvent::ElementName(); }
    ZqaCore::XMLObject *CreateListElement() const override;
};

// One file of a damage cleanup report. itemId is the item's own key; nothing assigns it, so it starts
// at 0. eventId holds the eventId of the report it belongs to.
class CSqlAdcEventItem : public ZqaCore::XMLObject {
public:
    CSqlAdcEventItem();
    ~CSqlAdcEventItem() override;
    static const wchar_t *ElementName() { return L"AntiMalwareAdcEventItem"; }
    wxString GetElementName() const override { return ElementName(); }

    // Registered with an extra true argument, unlike any other attribute.
    int64_t itemId = 0;
    // Written for all items at once by CSqlAdcEvent::UpdateItemsEventId, which also clears its
    // null mark.
    int64_t eventId = 0;
    wxString attackingProgram;
    wxString target;
    int32_t restoreResult = 0;
    int32_t needRebootRestore = 0;
    wxString fileSHA1;
    wxString fileMD5;
    wxString fileSHA256;
};

// Owns its items: appended with AddChild (heap items) or parsed.
class CSqlAdcEventItems : public ZqaCore::XMLObjectList {
public:
    // Built with (false, false) base flags; its factory builds one CSqlAdcEventItem per child.
    CSqlAdcEventItems();
    ~CSqlAdcEventItems() override;
    static const wchar_t *ElementName() { return L"AntiMalwareAdcEventItems"; }
    wxString GetElementName() const override { return ElementName(); }
    wxString ChildElementName() const override { return CSqlAdcEventItem::ElementName(); }
    ZqaCore::XMLObject *CreateListElement() const override;
};

// The behaviour-monitoring attributes, then the list of cleaned files (always printed, empty or not).
class CSqlAdcEvent : public CSqlWendalEvent {
public:
    // Registers adcEventItems as a child of the record, after all the inherited attributes.
    CSqlAdcEvent();
    ~CSqlAdcEvent() override;
    static const wchar_t *ElementName() { return L"AntiMalwareAdcEvent"; }
    wxString GetElementName() const override { return ElementName(); }

    // A heap CSqlAdcEventItem goes to the item list, which frees it with the record; any other object
    // is registered as a member child, as the base does.
    bool AddChild(ZqaCore::XMLObject *child) override;
    // Gives every item the report's identifier and marks it present; the record's own eventId is left.
    void UpdateItemsEventId(int64_t id);

    // Held by value, so the list and the items it owns are freed with the record.
    CSqlAdcEventItems adcEventItems;
};

// List of damage cleanup records; its factory builds a CSqlAdcEvent, so every parsed record comes
// with its own item list.
class CSqlAdcEvents : public ZqaCore::XMLObjectList {
public:
    CSqlAdcEvents();
    ~CSqlAdcEvents() override;
    static const wchar_t *ElementName() { return L"AntiMalwareAdcEvents"; }
    wxString GetElementName() const override { return ElementName(); }
    wxString ChildElementName() const override { return CSqlAdcEvent::ElementName(); }
    ZqaCore::XMLObject *CreateListElement() const override;
};

// Derives only from CAmObject. It has no process fields and no text setters, so its members are
// assigned directly.
class CSqlAcEvent : public CAmObject {
public:
    CSqlAcEvent();
    ~CSqlAcEvent() override;
    static const wchar_t *ElementName() { return L"ApplicationControlEvent"; }
    wxString GetElementName() const override { return ElementName(); }

    wxString operationType;
    int32_t source = 0;
    int32_t blockReason = 0;
    wxString ruleset;
    int32_t processId = 0;
    int64_t fileSize = 0;
    int64_t lastModificationTime = 0;
    int64_t createdTime = 0;
    // An integer, not a bool, registered with 0.
    int32_t isAuthorized = 0;
    wxString md5;
    wxString sha1;
    wxString sha256;
    wxString filePath;
    wxString processName;
    wxString procUser;
    wxString procGroup;
    // The user and group ids, here and in uid and gid, are text, not numbers.
    wxString procUid;
    wxString procGid;
    wxString uid;
    wxString gid;
    wxString user;
    wxString group;
    wxString fileVersion;
    wxString productName;
    wxString companyName;
    wxString fileDescription;
    wxString fileSignerInfo;
    wxString processSignerInfo;
};

// List of application control records; its factory builds one CSqlAcEvent per child.
class CSqlAcEvents : public ZqaCore::XMLObjectList {
public:
    CSqlAcEvents();
    ~CSqlAcEvents() override;
    static const wchar_t *ElementName() { return L"ApplicationControlEvents"; }
    wxString GetElementName() const override { return ElementName(); }
    wxString ChildElementName() const override { return CSqlAcEvent::ElementName(); }
    ZqaCore::XMLObject *CreateListElement() const override;
};

}  // namespace ZqaPluginAm

#endif
