// Reusable objects of the agent core library stand-in: identified and named entries, the scan-status
// base, and the core's configuration children (schedules, proxies, features, notification settings).
// Element and attribute names of the core's own children are fixed here, once.
#ifndef ZQA_CORE_OBJECTS_H
#define ZQA_CORE_OBJECTS_H

#include "zqa_xml_object.h"

namespace ZqaCore {

// An entry with an integer identifier: attribute "id".
class CIdObject : public XMLObject {
public:
    explicit CIdObject(bool selfClosing = true);
    int32_t id;
};

// An entry with an identifier and a name: "id", then "name".
class CIdNameObject : public CIdObject {
public:
    explicit CIdNameObject(bool selfClosing = true);
    wxString name;
};

// A named entry with its item text, the attribute "items".
class CIdNameItemsObject : public CIdNameObject {
public:
    explicit CIdNameItemsObject(bool selfClosing = true);
    const wxString &GetItems() const { return items; }
    wxString items;
};

// Scan-status base: "scanFlag" (bool), "scanStatus" (int32), "scanType" (int32).
class CScanStatus : public XMLObject {
public:
    CScanStatus();
    static const wchar_t *ElementName() { return L"ScanStatus"; }
    wxString GetElementName() const override { return ElementName(); }
    bool scanFlag;
    int32_t scanStatus;
    int32_t scanType;
};

// One schedule: id, name and "hours", one character per hour of the week starting with hour 0,
// '1' for an hour that is scheduled and '0' for one that is not (168 characters).
class CSchedule : public CIdNameObject {
public:
    CSchedule();
    static const wchar_t *ElementName() { return L"Schedule"; }
    wxString GetElementName() const override { return ElementName(); }
    wxString hours;
};

class CSchedules : public XMLObjectList {
public:
    CSchedules();
    static const wchar_t *ElementName() { return L"Schedules"; }
    wxString GetElementName() const override { return ElementName(); }
    wxString ChildElementName() const override { return CSchedule::ElementName(); }
    XMLObject *CreateListElement() const override { return new CSchedule; }
    // The schedule with that id, or null.
    const CSchedule *Find(int32_t id) const;
};

// One proxy: "id", "address", "port", "type" (protocol), "user", "password".
class CProxyConfiguration : public CIdObject {
public:
    CProxyConfiguration();
    static const wchar_t *ElementName() { return L"ProxyConfiguration"; }
    wxString GetElementName() const override { return ElementName(); }
    // Replace the password and mark it present; UTF-8 text: null or invalid gives "".
    void SetPassword(const wxString &value);
    void SetPassword(const char *utf8);
    wxString address;
    int32_t port;
    int32_t type;
    wxString user;
    wxString password;
};

class CProxyConfigurations : public XMLObjectList {
public:
    CProxyConfigurations();
    static const wchar_t *ElementName() { return L"ProxyConfigurations"; }
    wxString GetElementName() const override { return ElementName(); }
    wxString ChildElementName() const override { return CProxyConfiguration::ElementName(); }
    XMLObject *CreateListElement() const override { return new CProxyConfiguration; }
    CProxyConfiguration *Find(int32_t id) const;
};

// One feature: "name" and "state" (1 means active).
class CFeature : public XMLObject {
public:
    CFeature();
    static const wchar_t *ElementName() { return L"Feature"; }
    wxString GetElementName() const override { return ElementName(); }
    wxString name;
    int32_t state;
};

class CFeatures : public XMLObjectList {
public:
    CFeatures();
    static const wchar_t *ElementName() { return L"Features"; }
    wxString GetElementName() const override { return ElementName(); }
    wxString ChildElementName() const override { return CFeature::ElementName(); }
    XMLObject *CreateListElement() const override { return new CFeature; }
};

// Notification settings of the agent; nothing here reads them, they only travel with the document.
class CNotificationConfiguration : public XMLObject {
public:
    CNotificationConfiguration();
    static const wchar_t *ElementName() { return L"NotificationConfiguration"; }
    wxString GetElementName() const override { return ElementName(); }
};

}  // namespace ZqaCore

#endif
