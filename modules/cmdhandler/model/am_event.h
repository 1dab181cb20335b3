// The detection event record "AntiMalwareEvent" and its list. Public members are named as their
// attributes; the command handler assigns numbers directly and marks them with SetAttributeNull(false).
#ifndef AM_EVENT_H
#define AM_EVENT_H

#include <cstdint>

#include "am_object.h"

namespace ZqaPluginAm {

// Inherits eventId and recordTime from CAmObject, and the obj* process fields plus operation,
// remoteAccess and detectionTime from CAmObjectProcessFields; the constructor binds all of them.
class CSqlAmEvent : public CAmObject, public CAmObjectProcessFields {
public:
    CSqlAmEvent();
    ~CSqlAmEvent() override;
    static const wchar_t *ElementName() { return L"AntiMalwareEvent"; }
    wxString GetElementName() const override { return ElementName(); }

    // Eighteen generated setters, one per listed text member. uuid, userSid, filterCRC, eventGuid,
    // extraInfo, infectedFileInCompressedFile, relevantDetectionNames and
    // infectedFileSignerInfoList have none.
    ZQA_AM_TEXT_SETTER(SetInfectedFilePath, infectedFilePath)
    ZQA_AM_TEXT_SETTER(SetDetectedSHA1, detectedSHA1)
    ZQA_AM_TEXT_SETTER(SetMalwareName, malwareName)
    ZQA_AM_TEXT_SETTER(SetContainerId, containerId)
    ZQA_AM_TEXT_SETTER(SetQuarantineFileId, quarantineFileId)
    ZQA_AM_TEXT_SETTER(SetQuarantineFileSHA256, quarantineFileSHA256)
    ZQA_AM_TEXT_SETTER(SetQuarantineFilePath, quarantineFilePath)
    ZQA_AM_TEXT_SETTER(SetPatternVersion, patternVersion)
    ZQA_AM_TEXT_SETTER(SetOperation, operation)
    ZQA_AM_TEXT_SETTER(SetObjHashId, objHashId)
    ZQA_AM_TEXT_SETTER(SetFileMD5, fileMD5)
    ZQA_AM_TEXT_SETTER(SetFileSHA1, fileSHA1)
    ZQA_AM_TEXT_SETTER(SetFileSHA256, fileSHA256)
    ZQA_AM_TEXT_SETTER(SetProcessImagePath, processImagePath)
    ZQA_AM_TEXT_SETTER(SetProcessChainInfo, processChainInfo)
    ZQA_AM_TEXT_SETTER(SetInfectedFileBaseName, infectedFileBaseName)
    ZQA_AM_TEXT_SETTER(SetEngineVersion, engineVersion)
    ZQA_AM_TEXT_SETTER(SetDetectionAggressivenessLevel, detectionAggressivenessLevel)

    int32_t amConfigId = 0;
    wxString uuid;
    wxString malwareName;
    wxString infectedFilePath;
    wxString infectedFileInCompressedFile;
    wxString containerId;
    int32_t scanType = 0;
    int32_t scanResultAction1 = 0;
    int32_t scanResultAction2 = 0;
    int32_t errorCode = 0;
    wxString quarantineFileId;
    // quarantineFileSizeBytes, engineType, creationTime, modificationTime and infectedFileSize are
    // 64-bit; the other numbers are 32-bit.
    int64_t quarantineFileSizeBytes = 0;
    int32_t scanAction1 = 0;
    int32_t scanAction2 = 0;
    // Defaults to -1 here and in the constructor; infectedFileTrueType and infectedFileSubTrueType
    // below do the same.
    int32_t virusMajorType = -1;
    int64_t engineType = 0;
    wxString engineVersion;
    wxString patternVersion;
    // Shares its name with the CAmConfig setting but is a separate member of the event record.
    int32_t pirkDetectionLevel = 0;
    wxString fileSHA1;
    int32_t quarantineType = 0;
    int64_t creationTime = 0;
    int64_t modificationTime = 0;
    wxString detectedSHA1;
    wxString userSid;
    wxString fileMD5;
    wxString fileSHA256;
    wxString filterCRC;
    int32_t detectionConfidence = 0;
    wxString relevantDetectionNames;
    int32_t processPid = 0;
    wxString processImagePath;
    wxString processChainInfo;
    wxString infectedFileBaseName;
    int64_t infectedFileSize = 0;
    int32_t infectedFileTrueType = -1;
    int32_t infectedFileSubTrueType = -1;
    wxString infectedFileSignerInfoList;
    wxString objHashId;
    wxString detectionAggressivenessLevel;
    wxString eventGuid;
    wxString extraInfo;
    wxString quarantineFilePath;
    wxString quarantineFileSHA256;
};

// A list of event records; CreateListElement yields one CSqlAmEvent per entry.
class CSqlAmEvents : public ZqaCore::XMLObjectList {
public:
    CSqlAmEvents();
    ~CSqlAmEvents() override;
    static const wchar_t *ElementName() { return L"AntiMalwareEvents"; }
    wxString GetElementName() const override { return ElementName(); }
    wxString ChildElementName() const override { return CSqlAmEvent::ElementName(); }
    ZqaCore::XMLObject *CreateListElement() const override;
};

}  // namespace ZqaPluginAm

#endif
