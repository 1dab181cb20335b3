/*
 * Binds the members of the behaviour-monitoring, damage cleanup and application control records to
 * attribute names, and gives each list a factory for its item type. Each constructor registers its
 * members with AddAttribute; every numeric member is registered with the same value it is
 * initialised with in the header, such as 0 or -1. A damage cleanup record inherits every
 * behaviour-monitoring attribute and adds its item list as a child. Its AddChild override routes
 * items into that list, and UpdateItemsEventId later stamps one identifier onto every item.
 */
#include "am_wendal_event.h"

namespace ZqaPluginAm {

CSqlWendalEvent::CSqlWendalEvent()
{
    // Numeric attributes take a third argument equal to the header initialiser; text attributes
    // are registered without one.
    AddAttribute(L"amConfigId", &amConfigId, 0);
    AddAttribute(L"malwareName", &malwareName);
    AddAttribute(L"infectedFilePath", &infectedFilePath);
    AddAttribute(L"scanType", &scanType, 0);
    AddAttribute(L"scanAction", &scanAction, 0);
    AddAttribute(L"scanResultAction", &scanResultAction, 0);
    AddAttribute(L"errorCode", &errorCode, 0);
    AddAttribute(L"engineType", &engineType, 0);
    AddAttribute(L"engineVersion", &engineVersion);
    AddAttribute(L"patternVersion", &patternVersion);
    AddAttribute(L"target", &target);
    AddAttribute(L"targetType", &targetType, 0);
    AddAttribute(L"sectionId", &sectionId);
    AddAttribute(L"policyId", &policyId);
    AddAttribute(L"userSid", &userSid);
    AddAttribute(L"fileSHA1", &fileSHA1);
    AddAttribute(L"fileMD5", &fileMD5);
    AddAttribute(L"fileSHA256", &fileSHA256);
    AddAttribute(L"processName", &processName);
    AddAttribute(L"commandLine", &commandLine);
    AddAttribute(L"userName", &userName);
    AddAttribute(L"groupName", &groupName);
    AddAttribute(L"groupId", &groupId);
    AddAttribute(L"cve", &cve);
    AddAttribute(L"mitre", &mitre);
    AddAttribute(L"processChainInfo", &processChainInfo);
    AddAttribute(L"targetFileBaseName", &targetFileBaseName);
    AddAttribute(L"targetFileSize", &targetFileSize, 0);
    // These two and virusMajorType are registered with -1, matching their header initialisers,
    // unlike the 0 used for the other numbers.
    AddAttribute(L"targetFileTrueType", &targetFileTrueType, -1);
    AddAttribute(L"targetFileSubTrueType", &targetFileSubTrueType, -1);
    AddAttribute(L"targetFileSignerInfoList", &targetFileSignerInfoList);
    AddAttribute(L"modificationTime", &modificationTime, 0);
    // Registers the process-field attributes from CAmObjectProcessFields at this point, between
    // modificationTime and targetSHA1.
    AddObjectProcessAttributes(*this);
    AddAttribute(L"targetSHA1", &targetSHA1);
    AddAttribute(L"targetMD5", &targetMD5);
    AddAttribute(L"targetSHA256", &targetSHA256);
    AddAttribute(L"virusMajorType", &virusMajorType, -1);
    AddAttribute(L"objHashId", &objHashId);
    AddAttribute(L"detectionAggressivenessLevel", &detectionAggressivenessLevel);
    AddAttribute(L"eventGuid", &eventGuid);
    AddAttribute(L"extraInfo", &extraInfo);
}

CSqlWendalEvent::~CSqlWendalEvent() = default;

// Built with the same two false base flags as the other event lists in this file.
CSqlWendalEvents::CSqlWendalEvents() : ZqaCore::XMLObjectList(false, false) {}

CSqlWendalEvents::~CSqlWendalEvents() = default;

// Returns a fresh CSqlWendalEvent on every call, the type that ChildElementName names.
ZqaCore::XMLObject *CSqlWendalEvents::CreateListElement() const
{
    return new CSqlWendalEvent;
}

// Passes (false, true) to the base, unlike the event records, which use the base default
// constructor.
CSqlAdcEventItem::CSqlAdcEventItem() : ZqaCore::XMLObject(false, true)
{
    // The only attribute in this file registered with a fourth argument, true.
    AddAttribute(L"itemId", &itemId, 0, true);
    AddAttribute(L"eventId", &eventId, 0);
    AddAttribute(L"attackingProgram", &attackingProgram);
    AddAttribute(L"target", &target);
    AddAttribute(L"restoreResult", &restoreResult, 0);
    AddAttribute(L"needRebootRestore", &needRebootRestore, 0);
    AddAttribute(L"fileSHA1", &fileSHA1);
    AddAttribute(L"fileMD5", &fileMD5);
    AddAttribute(L"fileSHA256", &fileSHA256);
}

CSqlAdcEventItem::~CSqlAdcEventItem() = default;

CSqlAdcEventItems::CSqlAdcEventItems() : ZqaCore::XMLObjectList(false, false) {}

CSqlAdcEventItems::~CSqlAdcEventItems() = default;

ZqaCore::XMLObject *CSqlAdcEventItems::CreateListElement() const
{
    return new CSqlAdcEventItem;
}

CSqlAdcEvent::CSqlAdcEvent()
{
    // Registers the item list itself as a member child. The qualified call skips this class's
    // override, whose item test the list would fail anyway.
    CSqlWendalEvent::AddChild(&adcEventItems);
}

CSqlAdcEvent::~CSqlAdcEvent() = default;

bool CSqlAdcEvent::AddChild(ZqaCore::XMLObject *child)
{
    // Only a CSqlAdcEventItem passes this test. The list's own AddChild result is returned, so a
    // failure there reaches the caller.
    if (dynamic_cast<CSqlAdcEventItem *>(child))
        return adcEventItems.AddChild(child);
    return CSqlWendalEvent::AddChild(child);
}

void CSqlAdcEvent::UpdateItemsEventId(int64_t id)
{
    // Visits every child of the list, skipping any that is not a CSqlAdcEventItem.
    for (ZqaCore::XMLObject *o : adcEventItems.Children()) {
        CSqlAdcEventItem *item = dynamic_cast<CSqlAdcEventItem *>(o);
        if (!item)
            continue;
        item->eventId = id;
        // Clears the null mark as well as setting the value, so an item parsed without eventId
        // still carries the new one. For example, id 42 leaves every item with eventId 42 marked
        // present.
        item->SetAttributeNull(&item->eventId, false);
    }
}

CSqlAdcEvents::CSqlAdcEvents() : ZqaCore::XMLObjectList(false, false) {}

CSqlAdcEvents::~CSqlAdcEvents() = default;

ZqaCore::XMLObject *CSqlAdcEvents::CreateListElement() const
{
    return new CSqlAdcEvent;
}

// Registers only its own attributes. It makes no AddObjectProcessAttributes call, because this
// class does not derive from CAmObjectProcessFields.
CSqlAcEvent::CSqlAcEvent()
{
    AddAttribute(L"operationType", &operationType);
    AddAttribute(L"source", &source, 0);
    AddAttribute(L"blockReason", &blockReason, 0);
    AddAttribute(L"ruleset", &ruleset);
    AddAttribute(L"processId", &processId, 0);
    AddAttribute(L"fileSize", &fileSize, 0);
    AddAttribute(L"lastModificationTime", &lastModificationTime, 0);
    AddAttribute(L"createdTime", &createdTime, 0);
    AddAttribute(L"isAuthorized", &isAuthorized, 0);
    AddAttribute(L"md5", &md5);
    AddAttribute(L"sha1", &sha1);
    AddAttribute(L"sha256", &sha256);
    AddAttribute(L"filePath", &filePath);
    AddAttribute(L"processName", &processName);
    AddAttribute(L"procUser", &procUser);
    AddAttribute(L"procGroup", &procGroup);
    AddAttribute(L"procUid", &procUid);
    AddAttribute(L"procGid", &procGid);
    AddAttribute(L"uid", &uid);
    AddAttribute(L"gid", &gid);
    AddAttribute(L"user", &user);
    AddAttribute(L"group", &group);
    AddAttribute(L"fileVersion", &fileVersion);
    AddAttribute(L"productName", &productName);
    AddAttribute(L"companyName", &companyName);
    AddAttribute(L"fileDescription", &fileDescription);
    AddAttribute(L"fileSignerInfo", &fileSignerInfo);
    AddAttribute(L"processSignerInfo", &processSignerInfo);
}

CSqlAcEvent::~CSqlAcEvent() = default;

CSqlAcEvents::CSqlAcEvents() : ZqaCore::XMLObjectList(false, false) {}

CSqlAcEvents::~CSqlAcEvents() = default;

// Returns a fresh CSqlAcEvent on every call, matching ChildElementName.
ZqaCore::XMLObject *CSqlAcEvents::CreateListElement() const
{
    return new CSqlAcEvent;
}

}  // namespace ZqaPluginAm
