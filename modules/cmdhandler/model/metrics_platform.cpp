/*
 * Builds the XML shape of the "Platform" metrics subtree. Each constructor binds its members, by
 * address, to named attributes or nested child elements, so whatever the filler writes into the
 * fields is what the serializer reads. Numeric and bool attributes get a default matching their
 * in-class initializer; text attributes get none. The thread-pool event names and registers its
 * six pool children from one table, and Pool(k) looks a pool up through that same table. The
 * top-level Platform object nests ten sections through AddChild and then writes its own name
 * attribute.
 */
#include "metrics_platform.h"

namespace ZqaPluginAm {

CPlatformSpecifiedProcessStatusMetricsEvent::CPlatformSpecifiedProcessStatusMetricsEvent()
    : ZqaCore::XMLObject(false, true)
{
    // The third argument is the attribute's default, 0, the same value the header's initializers
    // give.
    AddAttribute(L"pid", &pid, 0);
    AddAttribute(L"ppid", &ppid, 0);
    AddAttribute(L"threads", &threads, 0);
    AddAttribute(L"virtualMemSizeInKb", &virtualMemSizeInKb, 0);
    AddAttribute(L"virtualMemMaxSizeInKb", &virtualMemMaxSizeInKb, 0);
    AddAttribute(L"physicalMemSizeInKb", &physicalMemSizeInKb, 0);
    AddAttribute(L"physicalMemMaxSizeInKb", &physicalMemMaxSizeInKb, 0);
    AddAttribute(L"heapMemLimitSizeInKb", &heapMemLimitSizeInKb, 0);
    AddAttribute(L"heapMemAllocatedSizeInKb", &heapMemAllocatedSizeInKb, 0);
    AddAttribute(L"heapMemAllocatedMaxSizeInKb", &heapMemAllocatedMaxSizeInKb, 0);
    AddAttribute(L"heapMemAllocatedInUsedSizeInKb", &heapMemAllocatedInUsedSizeInKb, 0);
    AddAttribute(L"heapMemFreedSizeInKb", &heapMemFreedSizeInKb, 0);
    AddAttribute(L"outOfMemRestartCount", &outOfMemRestartCount, 0);
    AddAttribute(L"cmdThreadHangedRestartCount", &cmdThreadHangedRestartCount, 0);
    AddAttribute(L"threadPoolModeChangedRestartCount", &threadPoolModeChangedRestartCount, 0);
    AddAttribute(L"fdLeaksRestartCount", &fdLeaksRestartCount, 0);
    // Text attributes such as cpuLabel are registered without a default, as are all the wxString
    // attributes in this file.
    AddAttribute(L"cpuLabel", &cpuLabel);
}

CPlatformSpecifiedProcessStatusMetricsEvent::~CPlatformSpecifiedProcessStatusMetricsEvent() = default;

// Registers only the six pool figures. Each pool's name comes from outside, through
// NameAndRegister in the parent's constructor.
CPlatformSpecifiedThreadPoolObject::CPlatformSpecifiedThreadPoolObject()
{
    AddAttribute(L"minAllowedThreads", &minAllowedThreads, 0);
    AddAttribute(L"maxAllowedThreads", &maxAllowedThreads, 0);
    AddAttribute(L"currentThreads", &currentThreads, 0);
    AddAttribute(L"unprocessedDataCount", &unprocessedDataCount, 0);
    AddAttribute(L"totalDequeueCount", &totalDequeueCount, 0);
    AddAttribute(L"totalDequeueTimeInUs", &totalDequeueTimeInUs, 0);
}

CPlatformSpecifiedThreadPoolObject::~CPlatformSpecifiedThreadPoolObject() = default;

namespace {
using TP = CPlatformSpecifiedThreadPoolEvent;
// Pairs each pool's element name with a pointer to the matching member. Both the constructor and
// Pool(k) go through this table, so reordering the rows changes the naming and the indexing
// together.
const NamedChild<TP, CPlatformSpecifiedThreadPoolObject> kPoolChildren[] = {
    {"syncThreadPool", &TP::syncThreadPool},
    {"asyncThreadPool", &TP::asyncThreadPool},
    {"singleThreadPool", &TP::singleThreadPool},
    {"syncProcessThreadPool", &TP::syncProcessThreadPool},
    {"syncFileThreadPool", &TP::syncFileThreadPool},
    {"asyncCommonThreadPool", &TP::asyncCommonThreadPool},
};
// Compile-time check of one row per pool. Adding a pool member and row without raising kPools, or
// the reverse, fails the build.
static_assert(sizeof(kPoolChildren) / sizeof(kPoolChildren[0]) == TP::kPools, "six pools");
}  // namespace

CPlatformSpecifiedThreadPoolEvent::CPlatformSpecifiedThreadPoolEvent() : ZqaCore::XMLObject(false, true)
{
    // Called before the four attributes are added, so the pools are registered first.
    NameAndRegister(*this, kPoolChildren);
    AddAttribute(L"maxConcurrentEventCount", &maxConcurrentEventCount, 0);
    AddAttribute(L"concurrentEventCount", &concurrentEventCount, 0);
    AddAttribute(L"dropEventCount", &dropEventCount, 0);
    AddAttribute(L"mode", &mode, 0);
}

CPlatformSpecifiedThreadPoolEvent::~CPlatformSpecifiedThreadPoolEvent() = default;

CPlatformSpecifiedThreadPoolObject *CPlatformSpecifiedThreadPoolEvent::Pool(size_t k)
{
    // Resolves k through the same table the constructor used, so an index and the registered pool
    // always match.
    return NthChild(*this, kPoolChildren, k);
}

CPlatformSpecifiedIPCStatusEvent::CPlatformSpecifiedIPCStatusEvent() : ZqaCore::XMLObject(false, true)
{
    AddAttribute(L"numOfActiveCmdThreads", &numOfActiveCmdThreads, 0);
    AddAttribute(L"numOfActiveCmdThreadsOverTimeout", &numOfActiveCmdThreadsOverTimeout, 0);
}

CPlatformSpecifiedIPCStatusEvent::~CPlatformSpecifiedIPCStatusEvent() = default;

CPlatformSpecifiedRealTimeHookEvent::CPlatformSpecifiedRealTimeHookEvent() : ZqaCore::XMLObject(false, true)
{
    AddAttribute(L"kernelVersion", &kernelVersion);
    AddAttribute(L"realTimeHookSupported", &realTimeHookSupported, 0);
    AddAttribute(L"realTimeHookEnabled", &realTimeHookEnabled, 0);
    AddAttribute(L"kspFound", &kspFound, 0);
    AddAttribute(L"realTimeHookInstalled", &realTimeHookInstalled, 0);
    AddAttribute(L"realTimeHookState", &realTimeHookState, 0);
    AddAttribute(L"realTimeHookRegEvents", &realTimeHookRegEvents);
    AddAttribute(L"nativeHookEnabled", &nativeHookEnabled, 0);
    AddAttribute(L"nativeHookFanotifySupported", &nativeHookFanotifySupported, 0);
    AddAttribute(L"nativeHookFanotifyInstalled", &nativeHookFanotifyInstalled, 0);
    AddAttribute(L"nativeHookFanotifyState", &nativeHookFanotifyState, 0);
    AddAttribute(L"nativeHookFanotifyRegEvents", &nativeHookFanotifyRegEvents);
    AddAttribute(L"nativeHookEBPFRunning", &nativeHookEBPFRunning, 0);
    AddAttribute(L"nativeHookEBPFPatterns", &nativeHookEBPFPatterns, 0);
    AddAttribute(L"nativeHookEBPFLoadedPatterns", &nativeHookEBPFLoadedPatterns, 0);
    AddAttribute(L"driverOffline", &driverOffline, 0);
    AddAttribute(L"driverFallback", &driverFallback, 0);
    AddAttribute(L"drvLivepatchHxhookStatus", &drvLivepatchHxhookStatus);
    AddAttribute(L"sysLivepatchHxhookStatus", &sysLivepatchHxhookStatus);
}

CPlatformSpecifiedRealTimeHookEvent::~CPlatformSpecifiedRealTimeHookEvent() = default;

CPlatformSpecifiedBmMetricsEvent::CPlatformSpecifiedBmMetricsEvent() : ZqaCore::XMLObject(false, true)
{
    AddAttribute(L"metricsReport", &metricsReport);
}

CPlatformSpecifiedBmMetricsEvent::~CPlatformSpecifiedBmMetricsEvent() = default;

CLinuxContainerConfigMetrics::CLinuxContainerConfigMetrics() : ZqaCore::XMLObject(false, true)
{
    AddAttribute(L"containerProtection", &containerProtection, 0);
}

CLinuxContainerConfigMetrics::~CLinuxContainerConfigMetrics() = default;

CLinuxKernelExclusion::CLinuxKernelExclusion() : ZqaCore::XMLObject(false, true)
{
    AddAttribute(L"file", &file);
    AddAttribute(L"dir", &dir);
    AddAttribute(L"process", &process);
    AddAttribute(L"fileAll", &fileAll);
    AddAttribute(L"dirAll", &dirAll);
    AddAttribute(L"processAll", &processAll);
}

CLinuxKernelExclusion::~CLinuxKernelExclusion() = default;

CPlatformSpecifiedConfigMetrics::CPlatformSpecifiedConfigMetrics() : ZqaCore::XMLObject(false, true)
{
    // Nests the two config sections as child elements. They are members, so they live exactly as
    // long as this object.
    AddChild(&container);
    AddChild(&kernelExclusion);
}

CPlatformSpecifiedConfigMetrics::~CPlatformSpecifiedConfigMetrics() = default;

CLinuxCpuControlSettingMetrics::CLinuxCpuControlSettingMetrics() : ZqaCore::XMLObject(false, true)
{
    // bool attributes take false as their default rather than 0.
    AddAttribute(L"preciseControl", &preciseControl, false);
    AddAttribute(L"irixMode", &irixMode, false);
    AddAttribute(L"limit", &limit, 0);
    AddAttribute(L"cgroupVersion", &cgroupVersion, 0);
    AddAttribute(L"cgroupCpuSupported", &cgroupCpuSupported, 0);
}

CLinuxCpuControlSettingMetrics::~CLinuxCpuControlSettingMetrics() = default;

CPlatformSpecifiedResourceControlMetricsEvent::CPlatformSpecifiedResourceControlMetricsEvent()
    : ZqaCore::XMLObject(false, true)
{
    AddChild(&cpuControlSetting);
}

CPlatformSpecifiedResourceControlMetricsEvent::~CPlatformSpecifiedResourceControlMetricsEvent() = default;

CPlatformSpecifiedMetricsEvent::CPlatformSpecifiedMetricsEvent() : ZqaCore::XMLObject(false, true)
{
    // Ten sections are registered as children, in the same order as the member declarations in the
    // header.
    AddChild(&am);
    AddChild(&telemetry);
    AddChild(&eventProvider);
    AddChild(&processStatus);
    AddChild(&threadPoolEvent);
    AddChild(&ipcStatus);
    AddChild(&realTimeHook);
    AddChild(&bm);
    AddChild(&config);
    AddChild(&resourceControl);
    // name is bound to its attribute before AssignText writes into it. The text therefore lands in
    // a field already registered.
    AddAttribute(L"name", &name);
    AssignText(*this, name, "Solaris");
}

CPlatformSpecifiedMetricsEvent::~CPlatformSpecifiedMetricsEvent() = default;

}  // namespace ZqaPluginAm
