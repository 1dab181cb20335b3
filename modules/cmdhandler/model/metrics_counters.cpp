/*
 * Builds the event-provider counter tree from small counter objects whose element names are set by
 * the parent that embeds them. Containers name and register those children from static (name,
 * member) tables. Each table fixes, in one place, every child's element name, the order children
 * are added, and the index that Module(k) or Event(k) returns. A CProviderLinuxPluginMetricsEvent
 * names its eight module children in its own constructor and is then named by its file, process or
 * network group, whose constructor body runs later. Sync and Async each hold a full copy of the
 * three groups.
 */
#include "metrics_counters.h"

#include "am_object.h"

namespace ZqaPluginAm {

// Leaves elementName_ empty. A parent must call initElementName before the element is written, or
// GetElementName returns an empty string.
CMetricsNamedObject::CMetricsNamedObject() : ZqaCore::XMLObject(false, true) {}

CMetricsNamedObject::~CMetricsNamedObject() = default;

void CMetricsNamedObject::initElementName(const char *name)
{
    // Replaces any earlier name, so a second call renames the element. The UTF-8 input is
    // converted with ZqaCore::Utf8ToWx.
    elementName_ = ZqaCore::Utf8ToWx(name);
}

CMetricsItemPerf::CMetricsItemPerf()
{
    // These are registered in the base before any derived class adds its own attributes, so count
    // and totalTimeInUs come first in every derived counter.
    AddAttribute(L"count", &count, 0);
    AddAttribute(L"totalTimeInUs", &totalTimeInUs, 0);
}

CMetricsItemPerf::~CMetricsItemPerf() = default;

// Both fields are written through AssignValue, count first. For example, SetMetrics(3, 250) leaves
// count at 3 and totalTimeInUs at 250.
void CMetricsItemPerf::SetMetrics(int64_t c, int64_t t)
{
    AssignValue(*this, count, c);
    AssignValue(*this, totalTimeInUs, t);
}

CMetricsLinuxItemPerf::CMetricsLinuxItemPerf()
{
    // This body runs after CMetricsItemPerf's constructor, so these two attributes follow count
    // and totalTimeInUs.
    AddAttribute(L"otherNsCount", &otherNsCount, 0);
    AddAttribute(L"otherNsTotalTimeInUs", &otherNsTotalTimeInUs, 0);
}

CMetricsLinuxItemPerf::~CMetricsLinuxItemPerf() = default;

void CMetricsLinuxItemPerf::SetOtherNsMetrics(int64_t c, int64_t t)
{
    AssignValue(*this, otherNsCount, c);
    AssignValue(*this, otherNsTotalTimeInUs, t);
}

CMetricsCacheItemPerf::CMetricsCacheItemPerf()
{
    AddAttribute(L"count", &count, 0);
    AddAttribute(L"totalSizeInBytes", &totalSizeInBytes, 0);
    AddAttribute(L"numOfCacheHit", &numOfCacheHit, 0);
    AddAttribute(L"numOfCacheCheck", &numOfCacheCheck, 0);
    AddAttribute(L"numOfCacheDroppedItem", &numOfCacheDroppedItem, 0);
    AddAttribute(L"cacheHitRate", &cacheHitRate, 0);
}

CMetricsCacheItemPerf::~CMetricsCacheItemPerf() = default;

void CMetricsCacheItemPerf::SetMetrics(int64_t a, int64_t b, int64_t c, int64_t d, int64_t e, int64_t f)
{
    // members and values are parallel arrays, so index i pairs the i-th attribute with the i-th
    // argument. For example, SetMetrics(10, 4096, 7, 10, 1, 70) sets count 10, totalSizeInBytes
    // 4096, numOfCacheHit 7, numOfCacheCheck 10, numOfCacheDroppedItem 1 and cacheHitRate 70.
    int64_t *const members[] = {&count, &totalSizeInBytes, &numOfCacheHit, &numOfCacheCheck, &numOfCacheDroppedItem,
                                &cacheHitRate};
    const int64_t values[] = {a, b, c, d, e, f};
    // The bound 6 is written out rather than derived from the arrays. Adding an attribute means
    // changing both arrays and this bound together.
    for (size_t i = 0; i < 6; ++i) {
        AssignValue(*this, *members[i], values[i]);
    }
}

CMetricsFilteringItemPerf::CMetricsFilteringItemPerf()
{
    AddAttribute(L"activeFilteringCount", &activeFilteringCount, 0);
    AddAttribute(L"totalFilteredCount", &totalFilteredCount, 0);
    AddAttribute(L"processActTotalFilteredCount", &processActTotalFilteredCount, 0);
    AddAttribute(L"fileActTotalFilteredCount", &fileActTotalFilteredCount, 0);
    AddAttribute(L"registryActTotalFilteredCount", &registryActTotalFilteredCount, 0);
    AddAttribute(L"connectionActTotalFilteredCount", &connectionActTotalFilteredCount, 0);
    AddAttribute(L"dnsQueryActTotalFilteredCount", &dnsQueryActTotalFilteredCount, 0);
    AddAttribute(L"portlistenActTotalFilteredCount", &portlistenActTotalFilteredCount, 0);
    AddAttribute(L"userAccountActTotalFilteredCount", &userAccountActTotalFilteredCount, 0);
}

CMetricsFilteringItemPerf::~CMetricsFilteringItemPerf() = default;

void CMetricsFilteringItemPerf::SetMetrics(int64_t a, int64_t b, int64_t c, int64_t d, int64_t e, int64_t f, int64_t g,
                                           int64_t h, int64_t i)
{
    // Same parallel-array scheme as the cache counters: argument k lands in the k-th member listed
    // here.
    int64_t *const members[] = {&activeFilteringCount,          &totalFilteredCount,
                                &processActTotalFilteredCount,  &fileActTotalFilteredCount,
                                &registryActTotalFilteredCount, &connectionActTotalFilteredCount,
                                &dnsQueryActTotalFilteredCount, &portlistenActTotalFilteredCount,
                                &userAccountActTotalFilteredCount};
    const int64_t values[] = {a, b, c, d, e, f, g, h, i};
    // The literal 9 must equal the length of both arrays, or entries are skipped or read past the
    // end.
    for (size_t k = 0; k < 9; ++k) {
        AssignValue(*this, *members[k], values[k]);
    }
}

namespace {
using PE = CProviderLinuxPluginMetricsEvent;
// Row order sets each module child's element name, its registration order and its index. Module(0)
// is am, named Am, and Module(7) is lirn, named Lirn.
const NamedChild<PE, CMetricsLinuxItemPerf> kModuleChildren[] = {
    {"Am", &PE::am},           {"Ac", &PE::ac},           {"Im", &PE::im},       {"Sensor", &PE::sensor},
    {"BmEngine", &PE::bmEngine}, {"MetaInv", &PE::metaInv}, {"Tavry", &PE::tavry}, {"Lirn", &PE::lirn},
};
// Stops the build if a row is added or removed without changing kModules to match.
static_assert(sizeof(kModuleChildren) / sizeof(kModuleChildren[0]) == PE::kModules, "eight listening modules");
}  // namespace

CProviderLinuxPluginMetricsEvent::CProviderLinuxPluginMetricsEvent()
{
    // When this body runs, the base constructors have already registered the event's own four
    // attributes, so the eight module children come after them.
    NameAndRegister(*this, kModuleChildren);
}

CProviderLinuxPluginMetricsEvent::~CProviderLinuxPluginMetricsEvent() = default;

CMetricsLinuxItemPerf *CProviderLinuxPluginMetricsEvent::Module(size_t k)
{
    // Returns the table's k-th member; any k of 8 or more returns null.
    return NthChild(*this, kModuleChildren, k);
}

CProviderCommonMetrics::CProviderCommonMetrics() : ZqaCore::XMLObject(false, true)
{
    // The group totals are registered here, before the derived constructors add their event
    // children.
    AddAttribute(L"totalCount", &totalCount, 0);
    AddAttribute(L"totalTimeInUs", &totalTimeInUs, 0);
    AddAttribute(L"otherNsTotalCount", &otherNsTotalCount, 0);
    AddAttribute(L"otherNsTotalTimeInUs", &otherNsTotalTimeInUs, 0);
}

CProviderCommonMetrics::~CProviderCommonMetrics() = default;

// Writes through AssignValue, like the item counters. The other-namespace pair is set separately
// through SetOtherNsMetrics.
void CProviderCommonMetrics::SetMetrics(int64_t c, int64_t t)
{
    AssignValue(*this, totalCount, c);
    AssignValue(*this, totalTimeInUs, t);
}

void CProviderCommonMetrics::SetOtherNsMetrics(int64_t c, int64_t t)
{
    AssignValue(*this, otherNsTotalCount, c);
    AssignValue(*this, otherNsTotalTimeInUs, t);
}

namespace {
using FE = CProviderLinuxFileMetricsEvent;
// Twelve file rows. Row order is both the document order and the Event(k) index, so Event(11) is
// fileRenamed.
const NamedChild<FE, PE> kFileEvents[] = {
    {"fileCreated", &FE::fileCreated},     {"fileTryOpen", &FE::fileTryOpen},     {"fileOpened", &FE::fileOpened},
    {"fileModified", &FE::fileModified},   {"fileTryDelete", &FE::fileTryDelete}, {"fileDeleted", &FE::fileDeleted},
    {"fileTryChmod", &FE::fileTryChmod},   {"fileChmoded", &FE::fileChmoded},     {"fileTryChown", &FE::fileTryChown},
    {"fileChowned", &FE::fileChowned},     {"fileTryRename", &FE::fileTryRename}, {"fileRenamed", &FE::fileRenamed},
};

using PR = CProviderLinuxProcMetricsEvent;
// Thirteen rows with procCommon first, so Event(0) is procCommon and Event(12) is
// procModifyProcPre.
const NamedChild<PR, PE> kProcessEvents[] = {
    {"procCommon", &PR::procCommon},
    {"procCreatePre", &PR::procCreatePre},
    {"procCreatePost", &PR::procCreatePost},
    {"procClonePre", &PR::procClonePre},
    {"procClonePost", &PR::procClonePost},
    {"procTerminatePre", &PR::procTerminatePre},
    {"procTerminatePost", &PR::procTerminatePost},
    {"procMmapPre", &PR::procMmapPre},
    {"procMmapPost", &PR::procMmapPost},
    {"procModifyPre", &PR::procModifyPre},
    {"procModifyMemPre", &PR::procModifyMemPre},
    {"procModifyRegsPre", &PR::procModifyRegsPre},
    {"procModifyProcPre", &PR::procModifyProcPre},
};

using NE = CProviderLinuxNetMetricsEvent;
// Four rows, so Event(4) and any higher index return null.
const NamedChild<NE, PE> kNetworkEvents[] = {
    {"netDnsQueryPre", &NE::netDnsQueryPre},
    {"netConnectPre", &NE::netConnectPre},
    {"netListenPost", &NE::netListenPost},
    {"netAcceptPost", &NE::netAcceptPost},
};
}  // namespace

CProviderLinuxFileMetricsEvent::CProviderLinuxFileMetricsEvent()
{
    // Each member was already built with its modules named. Here it receives its own element name
    // and is added, in table order.
    NameAndRegister(*this, kFileEvents);
}

CProviderLinuxFileMetricsEvent::~CProviderLinuxFileMetricsEvent() = default;

PE *CProviderLinuxFileMetricsEvent::Event(size_t k)
{
    return NthChild(*this, kFileEvents, k);
}

size_t CProviderLinuxFileMetricsEvent::EventCount() const
{
    // Derived from the table size, so it always matches the indices Event accepts: 12 here, and
    // Event(EventCount()) returns null.
    return sizeof(kFileEvents) / sizeof(kFileEvents[0]);
}

CProviderLinuxProcMetricsEvent::CProviderLinuxProcMetricsEvent()
{
    NameAndRegister(*this, kProcessEvents);
}

CProviderLinuxProcMetricsEvent::~CProviderLinuxProcMetricsEvent() = default;

PE *CProviderLinuxProcMetricsEvent::Event(size_t k)
{
    return NthChild(*this, kProcessEvents, k);
}

size_t CProviderLinuxProcMetricsEvent::EventCount() const
{
    // 13 for the process table; looping k from 0 while k is below EventCount() never yields null.
    return sizeof(kProcessEvents) / sizeof(kProcessEvents[0]);
}

CProviderLinuxNetMetricsEvent::CProviderLinuxNetMetricsEvent()
{
    NameAndRegister(*this, kNetworkEvents);
}

CProviderLinuxNetMetricsEvent::~CProviderLinuxNetMetricsEvent() = default;

PE *CProviderLinuxNetMetricsEvent::Event(size_t k)
{
    return NthChild(*this, kNetworkEvents, k);
}

size_t CProviderLinuxNetMetricsEvent::EventCount() const
{
    // 4 for the network table.
    return sizeof(kNetworkEvents) / sizeof(kNetworkEvents[0]);
}

CProviderLinuxDeliveryMetrics::CProviderLinuxDeliveryMetrics() : ZqaCore::XMLObject(false, true)
{
    // The file, process, network order fixes the group order inside both Sync and Async.
    AddChild(&fileEvents);
    AddChild(&processEvents);
    AddChild(&networkEvents);
}

CProviderLinuxDeliveryMetrics::~CProviderLinuxDeliveryMetrics() = default;

// Adds nothing. Sync and Async differ from their base only in element name, so both hold the same
// subtree.
CProviderLinuxSyncMetrics::CProviderLinuxSyncMetrics() = default;

CProviderLinuxSyncMetrics::~CProviderLinuxSyncMetrics() = default;

CProviderLinuxAsyncMetrics::CProviderLinuxAsyncMetrics() = default;

CProviderLinuxAsyncMetrics::~CProviderLinuxAsyncMetrics() = default;

CPlatformSpecifiedProviderMetricsEvent::CPlatformSpecifiedProviderMetricsEvent() : ZqaCore::XMLObject(false, true)
{
    // sync is added before async, so Sync precedes Async in the output.
    AddChild(&sync);
    AddChild(&async);
}

CPlatformSpecifiedProviderMetricsEvent::~CPlatformSpecifiedProviderMetricsEvent() = default;

}  // namespace ZqaPluginAm
