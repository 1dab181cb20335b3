/*
 * Each constructor registers its members with the XMLObject base under their attribute names, so
 * reading and writing a document fills and reads these fields directly. A derived class registers
 * its attributes after its base's, which fixes the order id, name, items. The list classes create
 * typed children and look entries up by id.
 */
#include "zqa_core_objects.h"

namespace ZqaCore {

CIdObject::CIdObject(bool selfClosing) : XMLObject(false, selfClosing), id(0)
{
    AddAttribute(L"id", &id, 0);
}

CIdNameObject::CIdNameObject(bool selfClosing) : CIdObject(selfClosing)
{
    AddAttribute(L"name", &name);
}

CIdNameItemsObject::CIdNameItemsObject(bool selfClosing) : CIdNameObject(selfClosing)
{
    AddAttribute(L"items", &items);
}

CScanStatus::CScanStatus() : XMLObject(false, true), scanFlag(false), scanStatus(0), scanType(0)
{
    AddAttribute(L"scanFlag", &scanFlag, false);
    AddAttribute(L"scanStatus", &scanStatus, 0);
    AddAttribute(L"scanType", &scanType, 0);
}

CSchedule::CSchedule() : CIdNameObject(true)
{
    AddAttribute(L"hours", &hours);
}

CSchedules::CSchedules() : XMLObjectList(true, false) {}

// A linear scan in child order. With duplicate ids the first match wins, and children of another
// type are skipped.
const CSchedule *CSchedules::Find(int32_t id) const
{
    for (XMLObject *o : Children()) {
        const CSchedule *s = dynamic_cast<const CSchedule *>(o);
        if (s && s->id == id)
            return s;
    }
    return nullptr;
}

CProxyConfiguration::CProxyConfiguration() : CIdObject(true), port(0), type(0)
{
    AddAttribute(L"address", &address);
    AddAttribute(L"port", &port, 0);
    AddAttribute(L"type", &type, 0);
    AddAttribute(L"user", &user);
    AddAttribute(L"password", &password);
}

// Plain assignment to the field does not touch the null mark. Going through SetPassword also
// clears it, so the password counts as present even when empty.
void CProxyConfiguration::SetPassword(const wxString &value)
{
    password = value;
    SetAttributeNull(&password, false);
}

void CProxyConfiguration::SetPassword(const char *utf8)
{
    password = Utf8ToWx(utf8);
    SetAttributeNull(&password, false);
}

CProxyConfigurations::CProxyConfigurations() : XMLObjectList(true, false) {}

// Returns a non-const pointer, so a caller may edit the proxy found. Otherwise it behaves like
// CSchedules::Find.
CProxyConfiguration *CProxyConfigurations::Find(int32_t id) const
{
    for (XMLObject *o : Children()) {
        CProxyConfiguration *p = dynamic_cast<CProxyConfiguration *>(o);
        if (p && p->id == id)
            return p;
    }
    return nullptr;
}

CFeature::CFeature() : XMLObject(false, true), state(0)
{
    AddAttribute(L"name", &name);
    AddAttribute(L"state", &state, 0);
}

CFeatures::CFeatures() : XMLObjectList(true, false) {}

// Registers no attributes: the element is carried but none of its content is mapped to fields.
CNotificationConfiguration::CNotificationConfiguration() : XMLObject(false, true) {}

}  // namespace ZqaCore
