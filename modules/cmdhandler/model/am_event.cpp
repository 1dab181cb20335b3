/*
 * Registers the attributes of one anti-malware detection event. CAmObject, the shared base, binds
 * eventId and recordTime first. CSqlAmEvent then binds its own members and, part-way through,
 * calls AddObjectProcessAttributes on itself so the fields it inherits from CAmObjectProcessFields
 * are bound too. CSqlAmEvents makes each list entry as a new CSqlAmEvent.
 */
#include "am_event.h"

namespace ZqaPluginAm {

// Both counters are zeroed in the initializer list and are also given 0 as registered defaults.
// eventId alone passes an extra true flag to AddAttribute.
CAmObject::CAmObject() : ZqaCore::XMLObject(false, true), eventId(0), recordTime(0)
{
    AddAttribute(L"eventId", &eventId, 0, true);
    AddAttribute(L"recordTime", &recordTime, 0);
}

CAmObject::~CAmObject() = default;

// Binds pointers into f rather than copies, so f must stay alive as long as this object uses those
// attributes. CSqlAmEvent passes itself, so the two lifetimes are the same.
// objProcessIntegrityLevel is the only one here defaulting to -1, and the text fields get no
// default argument.
void CAmObject::AddObjectProcessAttributes(CAmObjectProcessFields &f)
{
    AddAttribute(L"objProcessPid", &f.objProcessPid, 0);
    AddAttribute(L"objCommandLine", &f.objCommandLine);
    AddAttribute(L"objProcessIntegrityLevel", &f.objProcessIntegrityLevel, -1);
    AddAttribute(L"objProcessUserName", &f.objProcessUserName);
    AddAttribute(L"objProcessUserDomain", &f.objProcessUserDomain);
    AddAttribute(L"objProcessLaunchTime", &f.objProcessLaunchTime, 0);
    AddAttribute(L"operation", &f.operation);
    AddAttribute(L"remoteAccess", &f.remoteAccess, false);
    AddAttribute(L"detectionTime", &f.detectionTime, 0);
}

CSqlAmEvent::CSqlAmEvent()
{
    AddAttribute(L"amConfigId", &amConfigId, 0);
    AddAttribute(L"uuid", &uuid);
    AddAttribute(L"malwareName", &malwareName);
    AddAttribute(L"infectedFilePath", &infectedFilePath);
    AddAttribute(L"infectedFileInCompressedFile", &infectedFileInCompressedFile);
    AddAttribute(L"containerId", &containerId);
    AddAttribute(L"scanType", &scanType, 0);
    AddAttribute(L"scanResultAction1", &scanResultAction1, 0);
    AddAttribute(L"scanResultAction2", &scanResultAction2, 0);
    AddAttribute(L"errorCode", &errorCode, 0);
    AddAttribute(L"quarantineFileId", &quarantineFileId);
    AddAttribute(L"quarantineFileSizeBytes", &quarantineFileSizeBytes, 0);
    AddAttribute(L"scanAction1", &scanAction1, 0);
    AddAttribute(L"scanAction2", &scanAction2, 0);
    AddAttribute(L"virusMajorType", &virusMajorType, -1);
    AddAttribute(L"engineType", &engineType, 0);
    AddAttribute(L"engineVersion", &engineVersion);
    AddAttribute(L"patternVersion", &patternVersion);
    AddAttribute(L"pirkDetectionLevel", &pirkDetectionLevel, 0);
    AddAttribute(L"fileSHA1", &fileSHA1);
    AddAttribute(L"quarantineType", &quarantineType, 0);
    AddAttribute(L"creationTime", &creationTime, 0);
    AddAttribute(L"modificationTime", &modificationTime, 0);
    AddAttribute(L"detectedSHA1", &detectedSHA1);
    AddAttribute(L"userSid", &userSid);
    AddAttribute(L"fileMD5", &fileMD5);
    AddAttribute(L"fileSHA256", &fileSHA256);
    AddAttribute(L"filterCRC", &filterCRC);
    AddAttribute(L"detectionConfidence", &detectionConfidence, 0);
    AddAttribute(L"relevantDetectionNames", &relevantDetectionNames);
    AddAttribute(L"processPid", &processPid, 0);
    AddAttribute(L"processImagePath", &processImagePath);
    AddAttribute(L"processChainInfo", &processChainInfo);
    AddAttribute(L"infectedFileBaseName", &infectedFileBaseName);
    AddAttribute(L"infectedFileSize", &infectedFileSize, 0);
    AddAttribute(L"infectedFileTrueType", &infectedFileTrueType, -1);
    AddAttribute(L"infectedFileSubTrueType", &infectedFileSubTrueType, -1);
    AddAttribute(L"infectedFileSignerInfoList", &infectedFileSignerInfoList);
    // *this converts to the CAmObjectProcessFields base. Placing the call here puts the nine
    // process attributes between infectedFileSignerInfoList and objHashId in registration order.
    AddObjectProcessAttributes(*this);
    AddAttribute(L"objHashId", &objHashId);
    AddAttribute(L"detectionAggressivenessLevel", &detectionAggressivenessLevel);
    AddAttribute(L"eventGuid", &eventGuid);
    AddAttribute(L"extraInfo", &extraInfo);
    AddAttribute(L"quarantineFilePath", &quarantineFilePath);
    AddAttribute(L"quarantineFileSHA256", &quarantineFileSHA256);
}

CSqlAmEvent::~CSqlAmEvent() = default;

// Both flags are false here, whereas CAmConfigs passes true first.
CSqlAmEvents::CSqlAmEvents() : ZqaCore::XMLObjectList(false, false) {}

CSqlAmEvents::~CSqlAmEvents() = default;

// Returns a new CSqlAmEvent holding all defaults; the caller receives the raw pointer and its
// ownership.
ZqaCore::XMLObject *CSqlAmEvents::CreateListElement() const
{
    return new CSqlAmEvent;
}

}  // namespace ZqaPluginAm
