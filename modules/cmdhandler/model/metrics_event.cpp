/*
 * Registers the report root's six module subtrees in output order and then its three timing
 * attributes. It also gives the MetricsEvents list a factory that allocates a new CMetricsEvent
 * for each list element.
 */
#include "metrics_event.h"

namespace ZqaPluginAm {

CMetricsEvent::CMetricsEvent() : ZqaCore::XMLObject(false, true)
{
    AddChild(&im);
    AddChild(&sensor);
    AddChild(&ac);
    AddChild(&am);
    AddChild(&platform);
    AddChild(&metaInv);
    AddAttribute(L"ZqspState", &ZqspState, 0);
    AddAttribute(L"startTimeInUs", &startTimeInUs, 0);
    AddAttribute(L"currentTimeInUs", &currentTimeInUs, 0);
}

CMetricsEvent::~CMetricsEvent() = default;

CMetricsEvents::CMetricsEvents() : ZqaCore::XMLObjectList(false, false) {}

CMetricsEvents::~CMetricsEvents() = default;

ZqaCore::XMLObject *CMetricsEvents::CreateListElement() const
{
    return new CMetricsEvent;
}

}  // namespace ZqaPluginAm
