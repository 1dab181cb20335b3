/*
 * Registers the five text attributes of an integrity monitoring event on top of CAmObject's
 * eventId and recordTime; CSqlImEvents creates each list entry as a new CSqlImEvent.
 */
#include "am_im_event.h"

namespace ZqaPluginAm {

CSqlImEvent::CSqlImEvent()
{
    AddAttribute(L"operationType", &operationType);
    AddAttribute(L"filePath", &filePath);
    AddAttribute(L"user", &user);
    AddAttribute(L"process", &process);
    AddAttribute(L"oldFilePath", &oldFilePath);
}

CSqlImEvent::~CSqlImEvent() = default;

CSqlImEvents::CSqlImEvents() : ZqaCore::XMLObjectList(false, false) {}

CSqlImEvents::~CSqlImEvents() = default;

ZqaCore::XMLObject *CSqlImEvents::CreateListElement() const
{
    return new CSqlImEvent;
}

}  // namespace ZqaPluginAm
