// Anti-malware figures of the metrics report: the root's "AM" subtree (scan configuration, pattern
// versions, engine telemetry), the platform's "AM" (on-demand scan) and "Telemetry" (top-N lists), and
// the scan counter pair. Public members are named as their attributes and elements.
#ifndef METRICS_AM_H
#define METRICS_AM_H

#include <cstdint>

#include "am_object.h"
#include "metrics_counters.h"

namespace ZqaPluginAm {

// Written as the behaviorMonitor child of realtimeScan; its two flags are its only attributes.
class CBMConfigurationMetrics : public ZqaCore::XMLObject {
public:
    CBMConfigurationMetrics();
    ~CBMConfigurationMetrics() override;
    // ElementName is static, so code such as a list's ChildElementName can name the element
    // without an instance. GetElementName returns the same literal through the virtual call.
    static const wchar_t *ElementName() { return L"behaviorMonitor"; }
    wxString GetElementName() const override { return ElementName(); }

    // These initializers match the false passed to AddAttribute, so a fresh object agrees with its
    // registered defaults.
    bool vaskEnabled = false;
    bool vaskReportEnabled = false;
};

class CMLConfigurationMetrics : public ZqaCore::XMLObject {
public:
    CMLConfigurationMetrics();
    ~CMLConfigurationMetrics() override;
    static const wchar_t *ElementName() { return L"machineLearning"; }
    wxString GetElementName() const override { return ElementName(); }

    bool halvexxFileScanEnabled = false;
};

// Holds both nested configuration objects by value, so building a realtimeScan builds its
// behaviorMonitor and machineLearning first.
class CRTScanConfigurationMetrics : public ZqaCore::XMLObject {
public:
    CRTScanConfigurationMetrics();
    ~CRTScanConfigurationMetrics() override;
    static const wchar_t *ElementName() { return L"realtimeScan"; }
    wxString GetElementName() const override { return ElementName(); }
    ZQA_AM_TEXT_SETTER(SetScanSchedule, scanSchedule)

    bool scanEnabled = false;
    // Registered with no default argument; it is an empty wxString until set.
    wxString scanSchedule;
    CBMConfigurationMetrics behaviorMonitor;
    CMLConfigurationMetrics machineLearning;
};

// Four version strings as attributes and no children; only hxcprVer and hxbmfLocalVer get a setter
// from the macro.
class CPatternVersionMetrics : public ZqaCore::XMLObject {
public:
    CPatternVersionMetrics();
    ~CPatternVersionMetrics() override;
    static const wchar_t *ElementName() { return L"patternVersion"; }
    wxString GetElementName() const override { return ElementName(); }
    ZQA_AM_TEXT_SETTER(SetHxcprVer, hxcprVer)
    ZQA_AM_TEXT_SETTER(SetHxbmfLocalVer, hxbmfLocalVer)

    wxString hxcprVer;
    wxString hxbmlopVer;
    wxString hxrdctVer;
    wxString hxbmfLocalVer;
};

// Constructed pattern versions first, registered real-time scan first.
class CScanConfigurationMetrics : public ZqaCore::XMLObject {
public:
    CScanConfigurationMetrics();
    ~CScanConfigurationMetrics() override;
    static const wchar_t *ElementName() { return L"scanConfiguration"; }
    wxString GetElementName() const override { return ElementName(); }

    CPatternVersionMetrics patternVersion;
    CRTScanConfigurationMetrics realtimeScan;
};

// scanFlag, disableReason and telemetryEnable are int32 and start at 0. metrics, telemetry and
// psmetric are strings, and psmetric has no setter macro.
class CMolteEngineMetrics : public ZqaCore::XMLObject {
public:
    CMolteEngineMetrics();
    ~CMolteEngineMetrics() override;
    static const wchar_t *ElementName() { return L"molteEngine"; }
    wxString GetElementName() const override { return ElementName(); }
    ZQA_AM_TEXT_SETTER(SetMetrics, metrics)
    ZQA_AM_TEXT_SETTER(SetTelemetry, telemetry)

    int32_t scanFlag = 0;
    int32_t disableReason = 0;
    int32_t telemetryEnable = 0;
    wxString metrics;
    wxString telemetry;
    wxString psmetric;
};

// Its only job is to wrap molteEngine in a molte element; it registers no attributes.
class CCommonMolteMetrics : public ZqaCore::XMLObject {
public:
    CCommonMolteMetrics();
    ~CCommonMolteMetrics() override;
    static const wchar_t *ElementName() { return L"molte"; }
    wxString GetElementName() const override { return ElementName(); }

    CMolteEngineMetrics molteEngine;
};

// The root's "AM".
class CAmMetricsEvent : public ZqaCore::XMLObject {
public:
    CAmMetricsEvent();
    ~CAmMetricsEvent() override;
    // Shares the name AM with CPlatformSpecifiedAMMetricsEvent, so only the parent element tells
    // the two apart in a report.
    static const wchar_t *ElementName() { return L"AM"; }
    wxString GetElementName() const override { return ElementName(); }

    CScanConfigurationMetrics scanConfiguration;
    CCommonMolteMetrics molte;
};

// Written as OdsScan, with one flag and three int32 counters that all start at 0.
class CODScanLinuxMetricsEvent : public ZqaCore::XMLObject {
public:
    CODScanLinuxMetricsEvent();
    ~CODScanLinuxMetricsEvent() override;
    static const wchar_t *ElementName() { return L"OdsScan"; }
    wxString GetElementName() const override { return ElementName(); }

    bool mtOdsEnabled = false;
    int32_t numOfThreadScanCount = 0;
    int32_t numOfQueuedTask = 0;
    int32_t numOfBypassScan = 0;
};

// The platform's "AM": a different class and content from the root's.
class CPlatformSpecifiedAMMetricsEvent : public ZqaCore::XMLObject {
public:
    CPlatformSpecifiedAMMetricsEvent();
    ~CPlatformSpecifiedAMMetricsEvent() override;
    static const wchar_t *ElementName() { return L"AM"; }
    wxString GetElementName() const override { return ElementName(); }

    CODScanLinuxMetricsEvent odsScan;
};

// Three top-N lists kept as ready-made strings; each has its own setter, and none is registered
// with a default.
class CTelemetryMetricsEvent : public ZqaCore::XMLObject {
public:
    CTelemetryMetricsEvent();
    ~CTelemetryMetricsEvent() override;
    static const wchar_t *ElementName() { return L"Telemetry"; }
    wxString GetElementName() const override { return ElementName(); }
    ZQA_AM_TEXT_SETTER(SetTopNScannedFiles, topNScannedFiles)
    ZQA_AM_TEXT_SETTER(SetTopNBusyProcess, topNBusyProcess)
    ZQA_AM_TEXT_SETTER(SetTopNDirPath, topNDirPath)

    wxString topNScannedFiles;
    wxString topNBusyProcess;
    wxString topNDirPath;
};

// A scan counter pair under a name its user gives it; never part of a report.
class CScanCommonMetrics : public CMetricsNamedObject {
public:
    // The constructor registers the two counters but sets no name. The owner must call
    // initElementName, or GetElementName returns an empty string.
    CScanCommonMetrics();
    ~CScanCommonMetrics() override;
    // Count, then time in microseconds; both marked.
    void SetMetrics(int64_t totalFileScanCount, int64_t totalFileScanTimeInUs);

    // These fields are public, so a direct write skips AssignValue; SetMetrics is the path that
    // goes through it.
    int64_t totalFileScanCount = 0;
    int64_t totalFileScanTimeInUs = 0;
};

}  // namespace ZqaPluginAm

#endif
