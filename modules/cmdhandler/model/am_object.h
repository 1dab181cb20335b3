// The common base of the agent's event records, and the text setters every model class shares.
#ifndef AM_OBJECT_H
#define AM_OBJECT_H

#include <cstdint>

#include "zqa_xml_object.h"

namespace ZqaPluginAm {

// Assigns a text member and marks its attribute present. The UTF-8 form never goes through the process
// locale: a null pointer or bytes that are not valid UTF-8 store "", and the attribute still counts as
// set, so the agent sees that the daemon meant to send it.
inline void AssignText(ZqaCore::XMLObject &owner, wxString &member, const wxString &value)
{
    member = value;
    owner.SetAttributeNull(&member, false);
}

inline void AssignText(ZqaCore::XMLObject &owner, wxString &member, const char *utf8)
{
    AssignText(owner, member, ZqaCore::Utf8ToWx(utf8));
}

// Assigns a number or switch and marks its attribute present, as every filler of the model does.
template <class T> inline void AssignValue(ZqaCore::XMLObject &owner, T &member, T value)
{
    member = value;
    owner.SetAttributeNull(&member, false);
}

}  // namespace ZqaPluginAm

// Declares both forms of a text setter inside a model class: a wxString, taken unchanged, and UTF-8 text.
#define ZQA_AM_TEXT_SETTER(Setter, member)                                                             \
    void Setter(const wxString &value) { ::ZqaPluginAm::AssignText(*this, member, value); }           \
    void Setter(const char *utf8) { ::ZqaPluginAm::AssignText(*this, member, utf8); }

namespace ZqaPluginAm {

// "AmObject": the record's identifier (the only key of a record) and its time in milliseconds since the
// epoch. Never printed under its own name by the records built on it.
struct CAmObjectProcessFields;

class CAmObject : public ZqaCore::XMLObject {
public:
    CAmObject();
    ~CAmObject() override;
    static const wchar_t *ElementName() { return L"AmObject"; }
    wxString GetElementName() const override { return ElementName(); }

    int64_t eventId;
    int64_t recordTime;

protected:
    // The acting process's fields that the detection and behaviour records share, registered at the place
    // each record's attribute order gives them.
    void AddObjectProcessAttributes(CAmObjectProcessFields &fields);
};

// What the detection and behaviour records both say of the acting process and the operation.
struct CAmObjectProcessFields {
    int32_t objProcessPid = 0;
    wxString objCommandLine;
    int32_t objProcessIntegrityLevel = -1;
    wxString objProcessUserName;
    wxString objProcessUserDomain;
    int64_t objProcessLaunchTime = 0;
    wxString operation;
    bool remoteAccess = false;
    int64_t detectionTime = 0;
};

}  // namespace ZqaPluginAm

#endif
