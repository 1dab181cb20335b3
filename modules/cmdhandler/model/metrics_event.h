// The metrics report "MetricsEvent": one object holds the whole document, every element an embedded
// member, so a report costs one construction. Public members reach every subtree.
#ifndef METRICS_EVENT_H
#define METRICS_EVENT_H

#include <cstdint>

#include "metrics_am.h"
#include "metrics_modules.h"
#include "metrics_platform.h"

namespace ZqaPluginAm {

class CMetricsEvent : public ZqaCore::XMLObject {
public:
    CMetricsEvent();
    ~CMetricsEvent() override;
    static const wchar_t *ElementName() { return L"MetricsEvent"; }
    wxString GetElementName() const override { return ElementName(); }

    int64_t ZqspState = 0;
    int64_t startTimeInUs = 0;
    int64_t currentTimeInUs = 0;
    // Constructed in this order; printed IM, Sensor, AC, AM, Platform, MetaInv.
    CIMMetricsEvent im;
    CMetaInvMetricsEvent metaInv;
    CSensorMetricsEvent sensor;
    CAcMetricsEvent ac;
    CAmMetricsEvent am;
    CPlatformSpecifiedMetricsEvent platform;
};

class CMetricsEvents : public ZqaCore::XMLObjectList {
public:
    CMetricsEvents();
    ~CMetricsEvents() override;
    static const wchar_t *ElementName() { return L"MetricsEvents"; }
    wxString GetElementName() const override { return ElementName(); }
    wxString ChildElementName() const override { return CMetricsEvent::ElementName(); }
    ZqaCore::XMLObject *CreateListElement() const override;
};

}  // namespace ZqaPluginAm

#endif
