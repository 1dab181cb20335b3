// Performance counters of the metrics report and the event-provider subtree built from them. The counter
// objects carry element names given at run time by the parent that embeds them.
#ifndef METRICS_COUNTERS_H
#define METRICS_COUNTERS_H

#include <cstddef>
#include <cstdint>

#include "zqa_xml_object.h"

namespace ZqaPluginAm {

// An object whose element name its parent gives it. The name is empty until initElementName; every
// literal the model passes is ASCII, and the conversion never depends on the process locale.
class CMetricsNamedObject : public ZqaCore::XMLObject {
public:
    CMetricsNamedObject();
    ~CMetricsNamedObject() override;
    void initElementName(const char *name);
    wxString ElementName() const { return elementName_; }
    wxString GetElementName() const override { return elementName_; }

private:
    wxString elementName_;
};

// Names each embedded child from a table of (name, member) pairs, then registers it, in table order.
template <class Owner, class Child> struct NamedChild {
    const char *name;
    Child Owner::*member;
};

template <class Owner, class Child, size_t N>
void NameAndRegister(Owner &owner, const NamedChild<Owner, Child> (&table)[N])
{
    for (const NamedChild<Owner, Child> &c : table) {
        (owner.*c.member).initElementName(c.name);
        owner.AddChild(&(owner.*c.member));
    }
}

// The k-th child of such a table, or null past its end.
template <class Owner, class Child, size_t N>
Child *NthChild(Owner &owner, const NamedChild<Owner, Child> (&table)[N], size_t k)
{
    return k < N ? &(owner.*table[k].member) : nullptr;
}

class CMetricsItemPerf : public CMetricsNamedObject {
public:
    CMetricsItemPerf();
    ~CMetricsItemPerf() override;
    // count, then totalTimeInUs; both marked.
    void SetMetrics(int64_t count, int64_t totalTimeInUs);

    int64_t count = 0;
    int64_t totalTimeInUs = 0;
};

class CMetricsLinuxItemPerf : public CMetricsItemPerf {
public:
    CMetricsLinuxItemPerf();
    ~CMetricsLinuxItemPerf() override;
    // The part of the events attributed to another namespace; both marked.
    void SetOtherNsMetrics(int64_t otherNsCount, int64_t otherNsTotalTimeInUs);

    int64_t otherNsCount = 0;
    int64_t otherNsTotalTimeInUs = 0;
};

class CMetricsCacheItemPerf : public CMetricsNamedObject {
public:
    CMetricsCacheItemPerf();
    ~CMetricsCacheItemPerf() override;
    // Every attribute in attribute order; all marked.
    void SetMetrics(int64_t count, int64_t totalSizeInBytes, int64_t numOfCacheHit, int64_t numOfCacheCheck,
                    int64_t numOfCacheDroppedItem, int64_t cacheHitRate);

    int64_t count = 0;
    int64_t totalSizeInBytes = 0;
    int64_t numOfCacheHit = 0;
    int64_t numOfCacheCheck = 0;
    int64_t numOfCacheDroppedItem = 0;
    int64_t cacheHitRate = 0;
};

class CMetricsFilteringItemPerf : public CMetricsNamedObject {
public:
    CMetricsFilteringItemPerf();
    ~CMetricsFilteringItemPerf() override;
    // Every attribute in attribute order; all marked.
    void SetMetrics(int64_t activeFilteringCount, int64_t totalFilteredCount, int64_t processActTotalFilteredCount,
                    int64_t fileActTotalFilteredCount, int64_t registryActTotalFilteredCount,
                    int64_t connectionActTotalFilteredCount, int64_t dnsQueryActTotalFilteredCount,
                    int64_t portlistenActTotalFilteredCount, int64_t userAccountActTotalFilteredCount);

    int64_t activeFilteringCount = 0;
    int64_t totalFilteredCount = 0;
    int64_t processActTotalFilteredCount = 0;
    int64_t fileActTotalFilteredCount = 0;
    int64_t registryActTotalFilteredCount = 0;
    int64_t connectionActTotalFilteredCount = 0;
    int64_t dnsQueryActTotalFilteredCount = 0;
    int64_t portlistenActTotalFilteredCount = 0;
    int64_t userAccountActTotalFilteredCount = 0;
};

// The counters of one event id: its own four attributes hold the total over all listeners, and one child
// per listening module, always all eight in this order (behaviour monitoring before the metadata module,
// unlike the dispatcher's slots).
class CProviderLinuxPluginMetricsEvent : public CMetricsLinuxItemPerf {
public:
    static constexpr size_t kModules = 8;

    CProviderLinuxPluginMetricsEvent();
    ~CProviderLinuxPluginMetricsEvent() override;
    // The k-th module child in document order, or null.
    CMetricsLinuxItemPerf *Module(size_t k);

    CMetricsLinuxItemPerf am;
    CMetricsLinuxItemPerf ac;
    CMetricsLinuxItemPerf im;
    CMetricsLinuxItemPerf sensor;
    CMetricsLinuxItemPerf bmEngine;
    CMetricsLinuxItemPerf metaInv;
    CMetricsLinuxItemPerf tavry;
    CMetricsLinuxItemPerf lirn;
};

// The totals of one event group; only ever the base of the three groups.
class CProviderCommonMetrics : public ZqaCore::XMLObject {
public:
    ~CProviderCommonMetrics() override;
    void SetMetrics(int64_t totalCount, int64_t totalTimeInUs);
    void SetOtherNsMetrics(int64_t otherNsTotalCount, int64_t otherNsTotalTimeInUs);
    // The k-th event element in document order, or null.
    virtual CProviderLinuxPluginMetricsEvent *Event(size_t k) = 0;
    virtual size_t EventCount() const = 0;

    int64_t totalCount = 0;
    int64_t totalTimeInUs = 0;
    int64_t otherNsTotalCount = 0;
    int64_t otherNsTotalTimeInUs = 0;

protected:
    CProviderCommonMetrics();
};

class CProviderLinuxFileMetricsEvent : public CProviderCommonMetrics {
public:
    CProviderLinuxFileMetricsEvent();
    ~CProviderLinuxFileMetricsEvent() override;
    static const wchar_t *ElementName() { return L"FileEvents"; }
    wxString GetElementName() const override { return ElementName(); }
    CProviderLinuxPluginMetricsEvent *Event(size_t k) override;
    size_t EventCount() const override;

    CProviderLinuxPluginMetricsEvent fileCreated;
    CProviderLinuxPluginMetricsEvent fileTryOpen;
    CProviderLinuxPluginMetricsEvent fileOpened;
    CProviderLinuxPluginMetricsEvent fileModified;
    CProviderLinuxPluginMetricsEvent fileTryDelete;
    CProviderLinuxPluginMetricsEvent fileDeleted;
    CProviderLinuxPluginMetricsEvent fileTryChmod;
    CProviderLinuxPluginMetricsEvent fileChmoded;
    CProviderLinuxPluginMetricsEvent fileTryChown;
    CProviderLinuxPluginMetricsEvent fileChowned;
    CProviderLinuxPluginMetricsEvent fileTryRename;
    CProviderLinuxPluginMetricsEvent fileRenamed;
};

// Thirteen event elements: two of the dispatcher's process rows count only in the totals.
class CProviderLinuxProcMetricsEvent : public CProviderCommonMetrics {
public:
    CProviderLinuxProcMetricsEvent();
    ~CProviderLinuxProcMetricsEvent() override;
    static const wchar_t *ElementName() { return L"ProcessEvents"; }
    wxString GetElementName() const override { return ElementName(); }
    CProviderLinuxPluginMetricsEvent *Event(size_t k) override;
    size_t EventCount() const override;

    CProviderLinuxPluginMetricsEvent procCommon;
    CProviderLinuxPluginMetricsEvent procCreatePre;
    CProviderLinuxPluginMetricsEvent procCreatePost;
    CProviderLinuxPluginMetricsEvent procClonePre;
    CProviderLinuxPluginMetricsEvent procClonePost;
    CProviderLinuxPluginMetricsEvent procTerminatePre;
    CProviderLinuxPluginMetricsEvent procTerminatePost;
    CProviderLinuxPluginMetricsEvent procMmapPre;
    CProviderLinuxPluginMetricsEvent procMmapPost;
    CProviderLinuxPluginMetricsEvent procModifyPre;
    CProviderLinuxPluginMetricsEvent procModifyMemPre;
    CProviderLinuxPluginMetricsEvent procModifyRegsPre;
    CProviderLinuxPluginMetricsEvent procModifyProcPre;
};

class CProviderLinuxNetMetricsEvent : public CProviderCommonMetrics {
public:
    CProviderLinuxNetMetricsEvent();
    ~CProviderLinuxNetMetricsEvent() override;
    static const wchar_t *ElementName() { return L"NetworkEvents"; }
    wxString GetElementName() const override { return ElementName(); }
    CProviderLinuxPluginMetricsEvent *Event(size_t k) override;
    size_t EventCount() const override;

    CProviderLinuxPluginMetricsEvent netDnsQueryPre;
    CProviderLinuxPluginMetricsEvent netConnectPre;
    CProviderLinuxPluginMetricsEvent netListenPost;
    CProviderLinuxPluginMetricsEvent netAcceptPost;
};

// One delivery group: file, process and network events.
class CProviderLinuxDeliveryMetrics : public ZqaCore::XMLObject {
public:
    ~CProviderLinuxDeliveryMetrics() override;

    CProviderLinuxFileMetricsEvent fileEvents;
    CProviderLinuxProcMetricsEvent processEvents;
    CProviderLinuxNetMetricsEvent networkEvents;

protected:
    CProviderLinuxDeliveryMetrics();
};

class CProviderLinuxSyncMetrics : public CProviderLinuxDeliveryMetrics {
public:
    CProviderLinuxSyncMetrics();
    ~CProviderLinuxSyncMetrics() override;
    static const wchar_t *ElementName() { return L"Sync"; }
    wxString GetElementName() const override { return ElementName(); }
};

class CProviderLinuxAsyncMetrics : public CProviderLinuxDeliveryMetrics {
public:
    CProviderLinuxAsyncMetrics();
    ~CProviderLinuxAsyncMetrics() override;
    static const wchar_t *ElementName() { return L"Async"; }
    wxString GetElementName() const override { return ElementName(); }
};

class CPlatformSpecifiedProviderMetricsEvent : public ZqaCore::XMLObject {
public:
    CPlatformSpecifiedProviderMetricsEvent();
    ~CPlatformSpecifiedProviderMetricsEvent() override;
    static const wchar_t *ElementName() { return L"EventProvider"; }
    wxString GetElementName() const override { return ElementName(); }

    CProviderLinuxSyncMetrics sync;
    CProviderLinuxAsyncMetrics async;
};

}  // namespace ZqaPluginAm

#endif
