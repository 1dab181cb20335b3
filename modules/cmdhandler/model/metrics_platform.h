// The "Platform" subtree of the metrics report: the daemon process, the event bus's thread pools, the
// command channel's connection threads and the platform sections that nothing fills. Public members are
// named as their attributes and elements.
#ifndef METRICS_PLATFORM_H
#define METRICS_PLATFORM_H

#include <cstddef>
#include <cstdint>

#include "am_object.h"
#include "metrics_am.h"
#include "metrics_counters.h"

namespace ZqaPluginAm {

// All figures are int32_t. For the kilobyte sizes this caps a value at 2147483647 KB, about 2 TiB.
class CPlatformSpecifiedProcessStatusMetricsEvent : public ZqaCore::XMLObject {
public:
    CPlatformSpecifiedProcessStatusMetricsEvent();
    ~CPlatformSpecifiedProcessStatusMetricsEvent() override;
    static const wchar_t *ElementName() { return L"ProcessStatus"; }
    wxString GetElementName() const override { return ElementName(); }

    int32_t pid = 0;
    int32_t ppid = 0;
    int32_t threads = 0;
    int32_t virtualMemSizeInKb = 0;
    int32_t virtualMemMaxSizeInKb = 0;
    int32_t physicalMemSizeInKb = 0;
    int32_t physicalMemMaxSizeInKb = 0;
    int32_t heapMemLimitSizeInKb = 0;
    int32_t heapMemAllocatedSizeInKb = 0;
    int32_t heapMemAllocatedMaxSizeInKb = 0;
    int32_t heapMemAllocatedInUsedSizeInKb = 0;
    int32_t heapMemFreedSizeInKb = 0;
    // Restart counts are kept one field per cause.
    int32_t outOfMemRestartCount = 0;
    int32_t cmdThreadHangedRestartCount = 0;
    int32_t threadPoolModeChangedRestartCount = 0;
    int32_t fdLeaksRestartCount = 0;
    wxString cpuLabel;
};

// One worker pool of the event bus, named by the pool table of its parent.
class CPlatformSpecifiedThreadPoolObject : public CMetricsNamedObject {
public:
    CPlatformSpecifiedThreadPoolObject();
    ~CPlatformSpecifiedThreadPoolObject() override;

    int32_t minAllowedThreads = 0;
    int32_t maxAllowedThreads = 0;
    int32_t currentThreads = 0;
    int32_t unprocessedDataCount = 0;
    // These two totals are 64-bit, unlike the 32-bit gauges above. Their ratio gives time per
    // dequeue: for example, 5000 over 100 dequeues gives 50 in the unit of the time total.
    int64_t totalDequeueCount = 0;
    int64_t totalDequeueTimeInUs = 0;
};

// The event bus: its four figures, then all six pools in a fixed order whatever the pool mode; the
// pools of the inactive mode are simply never filled.
class CPlatformSpecifiedThreadPoolEvent : public ZqaCore::XMLObject {
public:
    // Must match both the six pool members below and the rows of the pool table in
    // metrics_platform.cpp. A static_assert there checks the table against this value.
    static constexpr size_t kPools = 6;

    CPlatformSpecifiedThreadPoolEvent();
    ~CPlatformSpecifiedThreadPoolEvent() override;
    static const wchar_t *ElementName() { return L"ThreadPoolEvent"; }
    wxString GetElementName() const override { return ElementName(); }
    // The k-th pool in document order, or null.
    CPlatformSpecifiedThreadPoolObject *Pool(size_t k);

    // Bus-wide gauges kept beside the per-pool figures, not summed from them.
    int32_t maxConcurrentEventCount = 0;
    int32_t concurrentEventCount = 0;
    int32_t dropEventCount = 0;
    int32_t mode = 0;
    // Member order matches the table in metrics_platform.cpp. The table, not the declaration,
    // gives each pool its element name.
    CPlatformSpecifiedThreadPoolObject syncThreadPool;
    CPlatformSpecifiedThreadPoolObject asyncThreadPool;
    CPlatformSpecifiedThreadPoolObject singleThreadPool;
    CPlatformSpecifiedThreadPoolObject syncProcessThreadPool;
    CPlatformSpecifiedThreadPoolObject syncFileThreadPool;
    CPlatformSpecifiedThreadPoolObject asyncCommonThreadPool;
};

class CPlatformSpecifiedIPCStatusEvent : public ZqaCore::XMLObject {
public:
    CPlatformSpecifiedIPCStatusEvent();
    ~CPlatformSpecifiedIPCStatusEvent() override;
    static const wchar_t *ElementName() { return L"IPCStatus"; }
    wxString GetElementName() const override { return ElementName(); }

    // Two 32-bit gauges of the command channel's connection threads.
    int32_t numOfActiveCmdThreads = 0;
    int32_t numOfActiveCmdThreadsOverTimeout = 0;
};

// State of the real-time hook driver; nothing in this build fills it.
class CPlatformSpecifiedRealTimeHookEvent : public ZqaCore::XMLObject {
public:
    CPlatformSpecifiedRealTimeHookEvent();
    ~CPlatformSpecifiedRealTimeHookEvent() override;
    static const wchar_t *ElementName() { return L"RealTimeHook"; }
    wxString GetElementName() const override { return ElementName(); }

    // kernelVersion and the RegEvents and Livepatch fields are text. The rest are 32-bit integers
    // defaulting to 0.
    wxString kernelVersion;
    int32_t realTimeHookSupported = 0;
    int32_t realTimeHookEnabled = 0;
    int32_t kspFound = 0;
    int32_t realTimeHookInstalled = 0;
    int32_t realTimeHookState = 0;
    wxString realTimeHookRegEvents;
    int32_t nativeHookEnabled = 0;
    int32_t nativeHookFanotifySupported = 0;
    int32_t nativeHookFanotifyInstalled = 0;
    int32_t nativeHookFanotifyState = 0;
    wxString nativeHookFanotifyRegEvents;
    int32_t nativeHookEBPFRunning = 0;
    int32_t nativeHookEBPFPatterns = 0;
    int32_t nativeHookEBPFLoadedPatterns = 0;
    int32_t driverOffline = 0;
    int32_t driverFallback = 0;
    wxString drvLivepatchHxhookStatus;
    wxString sysLivepatchHxhookStatus;
};

class CPlatformSpecifiedBmMetricsEvent : public ZqaCore::XMLObject {
public:
    CPlatformSpecifiedBmMetricsEvent();
    ~CPlatformSpecifiedBmMetricsEvent() override;
    static const wchar_t *ElementName() { return L"Bm"; }
    wxString GetElementName() const override { return ElementName(); }

    // Like the Sensor element, carries its whole figure as one string.
    wxString metricsReport;
};

class CLinuxContainerConfigMetrics : public ZqaCore::XMLObject {
public:
    CLinuxContainerConfigMetrics();
    ~CLinuxContainerConfigMetrics() override;
    static const wchar_t *ElementName() { return L"Container"; }
    wxString GetElementName() const override { return ElementName(); }

    // The only attribute of the Container element, registered with a default of 0.
    int32_t containerProtection = 0;
};

class CLinuxKernelExclusion : public ZqaCore::XMLObject {
public:
    CLinuxKernelExclusion();
    ~CLinuxKernelExclusion() override;
    static const wchar_t *ElementName() { return L"KernelExclusion"; }
    wxString GetElementName() const override { return ElementName(); }

    // Six text attributes with no default. The file, dir and process fields each have an All
    // counterpart.
    wxString file;
    wxString dir;
    wxString process;
    wxString fileAll;
    wxString dirAll;
    wxString processAll;
};

class CPlatformSpecifiedConfigMetrics : public ZqaCore::XMLObject {
public:
    CPlatformSpecifiedConfigMetrics();
    ~CPlatformSpecifiedConfigMetrics() override;
    static const wchar_t *ElementName() { return L"Config"; }
    wxString GetElementName() const override { return ElementName(); }

    // Both sections are registered as children by the Config constructor.
    CLinuxContainerConfigMetrics container;
    CLinuxKernelExclusion kernelExclusion;
};

class CLinuxCpuControlSettingMetrics : public ZqaCore::XMLObject {
public:
    CLinuxCpuControlSettingMetrics();
    ~CLinuxCpuControlSettingMetrics() override;
    static const wchar_t *ElementName() { return L"CpuControlSetting"; }
    wxString GetElementName() const override { return ElementName(); }

    // Registered with false defaults, unlike the three integer figures after them.
    bool preciseControl = false;
    bool irixMode = false;
    int32_t limit = 0;
    int32_t cgroupVersion = 0;
    int32_t cgroupCpuSupported = 0;
};

class CPlatformSpecifiedResourceControlMetricsEvent : public ZqaCore::XMLObject {
public:
    CPlatformSpecifiedResourceControlMetricsEvent();
    ~CPlatformSpecifiedResourceControlMetricsEvent() override;
    static const wchar_t *ElementName() { return L"ResourceControl"; }
    wxString GetElementName() const override { return ElementName(); }

    // The only content of ResourceControl, registered as its child.
    CLinuxCpuControlSettingMetrics cpuControlSetting;
};

// "Platform": its name is the platform the agent expects, "Solaris", set and marked by the constructor
// (this build runs on Linux, but the agent reads the name).
class CPlatformSpecifiedMetricsEvent : public ZqaCore::XMLObject {
public:
    CPlatformSpecifiedMetricsEvent();
    ~CPlatformSpecifiedMetricsEvent() override;
    static const wchar_t *ElementName() { return L"Platform"; }
    wxString GetElementName() const override { return ElementName(); }

    wxString name;
    // Sections are emitted as children in the order the constructor registers them, from am to
    // resourceControl.
    CPlatformSpecifiedAMMetricsEvent am;
    CTelemetryMetricsEvent telemetry;
    CPlatformSpecifiedProviderMetricsEvent eventProvider;
    CPlatformSpecifiedProcessStatusMetricsEvent processStatus;
    CPlatformSpecifiedThreadPoolEvent threadPoolEvent;
    CPlatformSpecifiedIPCStatusEvent ipcStatus;
    CPlatformSpecifiedRealTimeHookEvent realTimeHook;
    CPlatformSpecifiedBmMetricsEvent bm;
    CPlatformSpecifiedConfigMetrics config;
    CPlatformSpecifiedResourceControlMetricsEvent resourceControl;
};

}  // namespace ZqaPluginAm

#endif
