/*
 * Registers each anti-malware metrics class's attributes and embedded child elements with the XML
 * object base, so writing a report serializes the member values under the names given here. Each
 * constructor either binds a member's address to an attribute name, with or without a default, or
 * adds an embedded member as a child. Children follow the order of the AddChild calls, not the
 * order the members are declared. Embedded members are fully built before the parent's constructor
 * body runs, so each child is complete when it is added.
 */
#include "metrics_am.h"

namespace ZqaPluginAm {

CBMConfigurationMetrics::CBMConfigurationMetrics() : ZqaCore::XMLObject(false, true)
{
    AddAttribute(L"vaskEnabled", &vaskEnabled, false);
    AddAttribute(L"vaskReportEnabled", &vaskReportEnabled, false);
}

CBMConfigurationMetrics::~CBMConfigurationMetrics() = default;

CMLConfigurationMetrics::CMLConfigurationMetrics() : ZqaCore::XMLObject(false, true)
{
    AddAttribute(L"halvexxFileScanEnabled", &halvexxFileScanEnabled, false);
}

CMLConfigurationMetrics::~CMLConfigurationMetrics() = default;

CRTScanConfigurationMetrics::CRTScanConfigurationMetrics() : ZqaCore::XMLObject(false, true)
{
    // The children are added before the two attributes. Swapping these AddChild calls would swap
    // behaviorMonitor and machineLearning in the output.
    AddChild(&behaviorMonitor);
    AddChild(&machineLearning);
    AddAttribute(L"scanEnabled", &scanEnabled, false);
    // The schedule string is registered with no default argument, unlike the flag above it.
    AddAttribute(L"scanSchedule", &scanSchedule);
}

CRTScanConfigurationMetrics::~CRTScanConfigurationMetrics() = default;

CPatternVersionMetrics::CPatternVersionMetrics() : ZqaCore::XMLObject(false, true)
{
    AddAttribute(L"hxcprVer", &hxcprVer);
    AddAttribute(L"hxbmlopVer", &hxbmlopVer);
    AddAttribute(L"hxrdctVer", &hxrdctVer);
    AddAttribute(L"hxbmfLocalVer", &hxbmfLocalVer);
}

CPatternVersionMetrics::~CPatternVersionMetrics() = default;

CScanConfigurationMetrics::CScanConfigurationMetrics() : ZqaCore::XMLObject(false, true)
{
    // Reordering these two calls changes the element order in the output but not the construction
    // order, which still follows the member declarations.
    AddChild(&realtimeScan);
    AddChild(&patternVersion);
}

CScanConfigurationMetrics::~CScanConfigurationMetrics() = default;

CMolteEngineMetrics::CMolteEngineMetrics() : ZqaCore::XMLObject(false, true)
{
    // The three int32 fields default to 0; the three strings that follow take no default argument.
    AddAttribute(L"scanFlag", &scanFlag, 0);
    AddAttribute(L"disableReason", &disableReason, 0);
    AddAttribute(L"telemetryEnable", &telemetryEnable, 0);
    AddAttribute(L"metrics", &metrics);
    AddAttribute(L"telemetry", &telemetry);
    AddAttribute(L"psmetric", &psmetric);
}

CMolteEngineMetrics::~CMolteEngineMetrics() = default;

CCommonMolteMetrics::CCommonMolteMetrics() : ZqaCore::XMLObject(false, true)
{
    AddChild(&molteEngine);
}

CCommonMolteMetrics::~CCommonMolteMetrics() = default;

CAmMetricsEvent::CAmMetricsEvent() : ZqaCore::XMLObject(false, true)
{
    AddChild(&scanConfiguration);
    AddChild(&molte);
}

CAmMetricsEvent::~CAmMetricsEvent() = default;

CODScanLinuxMetricsEvent::CODScanLinuxMetricsEvent() : ZqaCore::XMLObject(false, true)
{
    AddAttribute(L"mtOdsEnabled", &mtOdsEnabled, false);
    AddAttribute(L"numOfThreadScanCount", &numOfThreadScanCount, 0);
    AddAttribute(L"numOfQueuedTask", &numOfQueuedTask, 0);
    AddAttribute(L"numOfBypassScan", &numOfBypassScan, 0);
}

CODScanLinuxMetricsEvent::~CODScanLinuxMetricsEvent() = default;

CPlatformSpecifiedAMMetricsEvent::CPlatformSpecifiedAMMetricsEvent() : ZqaCore::XMLObject(false, true)
{
    AddChild(&odsScan);
}

CPlatformSpecifiedAMMetricsEvent::~CPlatformSpecifiedAMMetricsEvent() = default;

CTelemetryMetricsEvent::CTelemetryMetricsEvent() : ZqaCore::XMLObject(false, true)
{
    AddAttribute(L"topNScannedFiles", &topNScannedFiles);
    AddAttribute(L"topNBusyProcess", &topNBusyProcess);
    AddAttribute(L"topNDirPath", &topNDirPath);
}

CTelemetryMetricsEvent::~CTelemetryMetricsEvent() = default;

// There is no base initializer here because CMetricsNamedObject's constructor sets up the
// XMLObject. The element name stays empty until the owner calls initElementName.
CScanCommonMetrics::CScanCommonMetrics()
{
    AddAttribute(L"totalFileScanCount", &totalFileScanCount, 0);
    AddAttribute(L"totalFileScanTimeInUs", &totalFileScanTimeInUs, 0);
}

CScanCommonMetrics::~CScanCommonMetrics() = default;

// Each field is written through AssignValue rather than by plain assignment, count first. For
// example, SetMetrics(120, 45000) leaves totalFileScanCount at 120 and totalFileScanTimeInUs at
// 45000.
void CScanCommonMetrics::SetMetrics(int64_t c, int64_t t)
{
    AssignValue(*this, totalFileScanCount, c);
    AssignValue(*this, totalFileScanTimeInUs, t);
}

}  // namespace ZqaPluginAm
