// The integrity monitoring event record "IntegrityMonitoringEvent" and its list. The command handler
// sends integrity events through the agent core's own entity class; these parse and print like the
// other event records.
#ifndef AM_IM_EVENT_H
#define AM_IM_EVENT_H

#include "am_object.h"

namespace ZqaPluginAm {

class CSqlImEvent : public CAmObject {
public:
    CSqlImEvent();
    ~CSqlImEvent() override;
    static const wchar_t *ElementName() { return L"IntegrityMonitoringEvent"; }
    wxString GetElementName() const override { return ElementName(); }

    wxString operationType;
    wxString filePath;
    wxString user;
    wxString process;
    wxString oldFilePath;  // the file's path before a rename
};

class CSqlImEvents : public ZqaCore::XMLObjectList {
public:
    CSqlImEvents();
    ~CSqlImEvents() override;
    static const wchar_t *ElementName() { return L"IntegrityMonitoringEvents"; }
    wxString GetElementName() const override { return ElementName(); }
    wxString ChildElementName() const override { return CSqlImEvent::ElementName(); }
    ZqaCore::XMLObject *CreateListElement() const override;
};

}  // namespace ZqaPluginAm

#endif
