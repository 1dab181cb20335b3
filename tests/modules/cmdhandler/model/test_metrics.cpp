// The metrics report: the whole document comes from one object, every class against its table, the
// counter setters, run-time names, and a report that travels out and back unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

#include <tinyxml2.h>

#include "metrics_event.h"
#include "model_test_util.h"

using namespace ZqaPluginAm;
using ZqaCore::WxToUtf8;

namespace {

// One row per metrics class: its names, a factory, its run-time type used to match an object back
// to its row, and its attribute table.
struct MetricsClass {
    const char *cls;
    const char *element;  // "" for a class named at run time
    std::function<std::unique_ptr<ZqaCore::XMLObject>()> make;
    std::type_index type;
    std::vector<mtest::AttrRow> attrs;
};

// Built once from the include file. Each METRICS_CLASS entry expands to one initializer, with
// __VA_ARGS__ carrying the brace list of AttrRow so its commas do not split macro arguments. The
// macro is undefined right after use.
const std::vector<MetricsClass> &Classes()
{
#define METRICS_CLASS(cls, el, ...)                                                             \
    {#cls, el, [] { return std::unique_ptr<ZqaCore::XMLObject>(new cls); }, std::type_index(typeid(cls)), \
     std::vector<mtest::AttrRow> __VA_ARGS__},
    static const std::vector<MetricsClass> all = {
#include "metrics_tables.inc"
    };
#undef METRICS_CLASS
    return all;
}

// typeid on a reference to a polymorphic XMLObject gives the object's dynamic type. Returns
// nullptr for a class that has no row; the search is linear over all classes.
const MetricsClass *ClassOf(const ZqaCore::XMLObject &o)
{
    for (const MetricsClass &c : Classes())
        if (c.type == std::type_index(typeid(o)))
            return &c;
    return nullptr;
}

// One row per element of a fresh report, in depth-first document order: depth, element name, class
// name.
struct OutlineRow {
    int depth;
    const char *name;
    const char *cls;
};

const std::vector<OutlineRow> &Outline()
{
    static const std::vector<OutlineRow> rows = {
#include "metrics_outline.inc"
    };
    return rows;
}

// Depth-first walk over the objects of a tree, parents before children.
void Walk(ZqaCore::XMLObject &o, int depth, const std::function<void(ZqaCore::XMLObject &, int)> &f)
{
    f(o, depth);
    for (ZqaCore::XMLObject *c : o.EnumChildObjects())
        Walk(*c, depth + 1, f);
}

struct PlainElement {
    int depth;
    std::string name;
    std::vector<std::pair<std::string, std::string>> attrs;
};

// Depth-first view of printed text as plain tinyxml2 reads it.
std::vector<PlainElement> PlainTree(const std::string &xml)
{
    std::vector<PlainElement> out;
    tinyxml2::XMLDocument doc;
    if (doc.Parse(xml.c_str(), xml.size()) != tinyxml2::XML_SUCCESS)
        return out;
    std::function<void(const tinyxml2::XMLElement *, int)> rec = [&](const tinyxml2::XMLElement *e, int d) {
        PlainElement p{d, e->Name(), {}};
        for (const tinyxml2::XMLAttribute *a = e->FirstAttribute(); a; a = a->Next())
            p.attrs.emplace_back(a->Name(), a->Value());
        out.push_back(std::move(p));
        for (const tinyxml2::XMLElement *c = e->FirstChildElement(); c; c = c->NextSiblingElement())
            rec(c, d + 1);
    };
    rec(doc.RootElement(), 0);
    return out;
}

// Prints with the same ToXML flags in every test that checks printed reports. A failed print is a
// test failure, but whatever text was produced is still returned.
std::string Report(const ZqaCore::XMLObject &o)
{
    std::ostringstream os;
    EXPECT_TRUE(o.ToXML(os, 0, true));
    return os.str();
}

std::string Attr(const ZqaCore::XMLObject &o, const std::string &name)
{
    for (const ZqaCore::AttributeInfo &a : o.EnumAttributes())
        if (a.name == name)
            return a.present ? a.value : "<unset>";
    return "<none>";
}

}  // namespace

// Walks a fresh report and compares each element's depth, name and class with the outline. Every
// element's address must lie inside the report object's own bytes, so children are held by value.
// The printed text must show the same elements, and the only attribute must be the one on
// Platform.
TEST(Metrics, FreshReportHoldsTheWholeOutline)
{
    auto m = std::make_unique<CMetricsEvent>();
    const std::vector<OutlineRow> &want = Outline();

    // The objects of the tree, by name and class, in document order.
    std::vector<OutlineRow> got;
    std::vector<std::string> names;
    // The walk checks each element's address against the range [self, self +
    // sizeof(CMetricsEvent)).
    const char *const self = reinterpret_cast<const char *>(m.get());
    Walk(*m, 0, [&](ZqaCore::XMLObject &o, int d) {
        names.push_back(WxToUtf8(o.GetElementName()));
        const MetricsClass *c = ClassOf(o);
        // An object whose class has no row is recorded as "?", so the mismatch shows in the
        // message.
        got.push_back({d, nullptr, c ? c->cls : "?"});
        // Every element lives inside the one report object: nothing was allocated on its own.
        const char *p = reinterpret_cast<const char *>(&o);
        EXPECT_TRUE(p >= self && p < self + sizeof(CMetricsEvent)) << names.back();
    });
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].depth, want[i].depth) << i << " " << want[i].name;
        EXPECT_EQ(names[i], want[i].name) << i;
        EXPECT_STREQ(got[i].cls, want[i].cls) << i << " " << want[i].name;
    }

    // The printed report: the same elements, and one attribute in all of it.
    const std::vector<PlainElement> printed = PlainTree(Report(*m));
    ASSERT_EQ(printed.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(printed[i].depth, want[i].depth) << i;
        EXPECT_EQ(printed[i].name, want[i].name) << i;
        if (printed[i].name == "Platform")
            EXPECT_EQ(printed[i].attrs, (std::vector<std::pair<std::string, std::string>>{{"name", "Solaris"}}));
        else
            EXPECT_TRUE(printed[i].attrs.empty()) << printed[i].name;
    }
    // Spot checks that pin both ends of the outline: IM comes right after the root, and MetaInv
    // comes last.
    EXPECT_EQ(printed[1].name, "IM");
    EXPECT_EQ(printed.back().name, "MetaInv");
    EXPECT_EQ(WxToUtf8(m->platform.name), "Solaris");
    EXPECT_EQ(m->ZqspState, 0);
}

// Each class made on its own must match its table. Every attribute is unset at its default, except
// in the platform-specified class. There each row is expected present with the platform name,
// which fits only a table holding that one row.
TEST(Metrics, EveryClassEnumeratesItsTable)
{
    for (const MetricsClass &c : Classes()) {
        SCOPED_TRACE(c.cls);
        std::unique_ptr<ZqaCore::XMLObject> o = c.make();
        EXPECT_EQ(WxToUtf8(o->GetElementName()), c.element);
        const std::vector<ZqaCore::AttributeInfo> got = o->EnumAttributes();
        ASSERT_EQ(got.size(), c.attrs.size());
        for (size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(got[k].name, c.attrs[k].name) << k;
            EXPECT_EQ(mtest::TypeCode(got[k].type), c.attrs[k].type) << c.attrs[k].name;
            EXPECT_EQ(got[k].defaultValue, c.attrs[k].def) << c.attrs[k].name;
            EXPECT_EQ(got[k].key, c.attrs[k].key) << c.attrs[k].name;
            const bool platformName = std::string(c.cls) == "CPlatformSpecifiedMetricsEvent";
            EXPECT_EQ(got[k].present, platformName) << c.attrs[k].name;
            EXPECT_EQ(got[k].value, platformName ? "Solaris" : c.attrs[k].def) << c.attrs[k].name;
        }
    }
}

// SetMetrics fills and marks only count and totalTimeInUs; the otherNs pair stays unset until
// SetOtherNsMetrics. Each setter's arguments must then land on the attributes in enumeration
// order, with none left unset.
TEST(Metrics, CounterSettersWriteInAttributeOrderAndMark)
{
    CMetricsLinuxItemPerf p;
    p.SetMetrics(3, 250);
    EXPECT_EQ(Attr(p, "otherNsCount"), "<unset>");
    p.SetOtherNsMetrics(1, 2);
    EXPECT_EQ(p.count, 3);
    EXPECT_EQ(p.totalTimeInUs, 250);
    EXPECT_EQ(p.otherNsCount, 1);
    EXPECT_EQ(p.otherNsTotalTimeInUs, 2);

    CScanCommonMetrics s;
    s.SetMetrics(5, 700);
    CMetricsCacheItemPerf cache;
    cache.SetMetrics(11, 12, 13, 14, 15, 16);
    CMetricsFilteringItemPerf filt;
    filt.SetMetrics(21, 22, 23, 24, 25, 26, 27, 28, 29);
    CProviderLinuxNetMetricsEvent group;
    group.SetMetrics(31, 32);
    group.SetOtherNsMetrics(33, 34);
    // Each case lists the object's attribute values in enumeration order; an unmarked attribute
    // would show up as "<unset>".
    struct Case {
        const ZqaCore::XMLObject *o;
        std::vector<std::string> values;
    } cases[] = {
        {&p, {"3", "250", "1", "2"}},
        {&s, {"5", "700"}},
        {&cache, {"11", "12", "13", "14", "15", "16"}},
        {&filt, {"21", "22", "23", "24", "25", "26", "27", "28", "29"}},
        {&group, {"31", "32", "33", "34"}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> got;
        for (const ZqaCore::AttributeInfo &a : c.o->EnumAttributes())
            got.push_back(a.present ? a.value : "<unset>");
        EXPECT_EQ(got, c.values) << ClassOf(*c.o)->cls;
    }
}

// Classes named at run time start with an empty name, and initElementName sets the name both
// accessors return. Event, Module and Pool index zero-based lists of named members. They return
// the member's own address and nullptr one past the end: 12 file, 13 process and 4 network events,
// 8 modules and 6 pools.
TEST(Metrics, RunTimeNamesStartEmptyAndEventsAreNamedInOrder)
{
    CMetricsLinuxItemPerf item;
    CPlatformSpecifiedThreadPoolObject pool;
    CScanCommonMetrics scan;
    EXPECT_TRUE(item.GetElementName().empty());
    EXPECT_TRUE(pool.ElementName().empty());
    EXPECT_TRUE(scan.GetElementName().empty());
    scan.initElementName("totalScan");
    EXPECT_EQ(WxToUtf8(scan.ElementName()), "totalScan");
    EXPECT_EQ(WxToUtf8(scan.GetElementName()), "totalScan");

    auto m = std::make_unique<CMetricsEvent>();
    CProviderLinuxSyncMetrics &sync = m->platform.eventProvider.sync;
    EXPECT_EQ(WxToUtf8(sync.fileEvents.Event(6)->GetElementName()), "fileTryChmod");
    EXPECT_EQ(WxToUtf8(sync.fileEvents.Event(8)->GetElementName()), "fileTryChown");
    EXPECT_EQ(WxToUtf8(m->platform.eventProvider.async.processEvents.Event(12)->GetElementName()), "procModifyProcPre");
    EXPECT_EQ(sync.fileEvents.EventCount(), 12u);
    EXPECT_EQ(sync.processEvents.EventCount(), 13u);
    EXPECT_EQ(sync.networkEvents.EventCount(), 4u);
    EXPECT_EQ(sync.processEvents.Event(13), nullptr);
    EXPECT_EQ(sync.fileEvents.Event(6), &sync.fileEvents.fileTryChmod);
    const char *modules[] = {"Am", "Ac", "Im", "Sensor", "BmEngine", "MetaInv", "Tavry", "Lirn"};
    CProviderLinuxPluginMetricsEvent &e = sync.networkEvents.netAcceptPost;
    for (size_t k = 0; k < 8; ++k)
        EXPECT_EQ(WxToUtf8(e.Module(k)->GetElementName()), modules[k]);
    EXPECT_EQ(e.Module(4), &e.bmEngine);
    EXPECT_EQ(e.Module(8), nullptr);
    const char *pools[] = {"syncThreadPool",        "asyncThreadPool",    "singleThreadPool",
                           "syncProcessThreadPool", "syncFileThreadPool", "asyncCommonThreadPool"};
    for (size_t k = 0; k < 6; ++k)
        EXPECT_EQ(WxToUtf8(m->platform.threadPoolEvent.Pool(k)->GetElementName()), pools[k]);
    EXPECT_EQ(m->platform.threadPoolEvent.Pool(6), nullptr);
}

// With mode 1 and min/max given to three pools, ThreadPoolEvent prints only mode. All six pools
// still print in their fixed order, but only the three filled ones carry attributes.
TEST(Metrics, ModeOnePoolsLeaveTheOtherModesPoolsBare)
{
    auto m = std::make_unique<CMetricsEvent>();
    CPlatformSpecifiedThreadPoolEvent &tp = m->platform.threadPoolEvent;
    struct Fill {
        CPlatformSpecifiedThreadPoolObject *pool;
        int32_t min, max;
    } fills[] = {{&tp.syncThreadPool, 8, 64}, {&tp.asyncThreadPool, 8, 32}, {&tp.singleThreadPool, 1, 1}};
    for (const Fill &f : fills) {
        // Values are set through AssignValue on the report root. The printed text below shows
        // them, whereas a fresh report prints none.
        AssignValue(*m, f.pool->minAllowedThreads, f.min);
        AssignValue(*m, f.pool->maxAllowedThreads, f.max);
    }
    AssignValue(*m, tp.mode, 1);

    const std::vector<PlainElement> printed = PlainTree(Report(*m));
    std::vector<std::string> order;
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> attrs;
    // After ThreadPoolEvent, its pools are taken as the depth-3 elements that follow. Deeper
    // elements are ignored, and the first shallower one ends the section.
    bool inPools = false;
    for (const PlainElement &e : printed) {
        if (e.name == "ThreadPoolEvent") {
            inPools = true;
            EXPECT_EQ(e.attrs, (std::vector<std::pair<std::string, std::string>>{{"mode", "1"}}));
            continue;
        }
        if (inPools && e.depth == 3) {
            order.push_back(e.name);
            attrs[e.name] = e.attrs;
        } else if (inPools && e.depth < 3) {
            break;
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"syncThreadPool", "asyncThreadPool", "singleThreadPool",
                                               "syncProcessThreadPool", "syncFileThreadPool", "asyncCommonThreadPool"}));
    using A = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(attrs["syncThreadPool"], (A{{"minAllowedThreads", "8"}, {"maxAllowedThreads", "64"}}));
    EXPECT_EQ(attrs["asyncThreadPool"], (A{{"minAllowedThreads", "8"}, {"maxAllowedThreads", "32"}}));
    EXPECT_EQ(attrs["singleThreadPool"], (A{{"minAllowedThreads", "1"}, {"maxAllowedThreads", "1"}}));
    for (const char *bare : {"syncProcessThreadPool", "syncFileThreadPool", "asyncCommonThreadPool"})
        EXPECT_TRUE(attrs[bare].empty()) << bare;
}

namespace {

// A report document in which every attribute of every element holds a value of its own, built from the
// outline and the tables alone. Attributes are written in reverse order, so printing order cannot come
// from the document.
std::string EveryValueDocument(size_t &n)
{
    std::map<std::string, const MetricsClass *> byName;
    for (const MetricsClass &c : Classes())
        byName[c.cls] = &c;
    const std::vector<OutlineRow> &rows = Outline();
    std::string doc;
    std::vector<std::string> open;
    for (size_t i = 0; i < rows.size(); ++i) {
        while (static_cast<int>(open.size()) > rows[i].depth) {
            doc += "</" + open.back() + ">";
            open.pop_back();
        }
        const MetricsClass *c = byName.at(rows[i].cls);
        std::vector<std::string> parts;
        for (const mtest::AttrRow &r : c->attrs)
            parts.push_back(std::string(" ") + r.name + "=\"" + mtest::Escape(mtest::NonDefault(r, n++)) + "\"");
        doc += std::string("<") + rows[i].name;
        for (auto it = parts.rbegin(); it != parts.rend(); ++it)
            doc += *it;
        doc += ">";
        open.push_back(rows[i].name);
    }
    while (!open.empty()) {
        doc += "</" + open.back() + ">";
        open.pop_back();
    }
    return doc;
}

}  // namespace

// The walk follows the same depth-first order the document was written in, and each object's
// attributes in table order. The k-th attribute met must therefore hold NonDefault at position k,
// and the total must equal n.
TEST(Metrics, FullyFilledReportRoundTrips)
{
    size_t n = 0;
    const std::string doc = EveryValueDocument(n);
    auto m = std::make_unique<CMetricsEvent>();
    ASSERT_EQ(m->FromXMLText(doc), 0);

    // Every attribute of every element was found, run-time-named ones included, and holds its own value.
    size_t k = 0;
    Walk(*m, 0, [&](ZqaCore::XMLObject &o, int) {
        for (const ZqaCore::AttributeInfo &a : o.EnumAttributes()) {
            const MetricsClass *c = ClassOf(o);
            ASSERT_NE(c, nullptr);
            EXPECT_TRUE(a.parsed) << WxToUtf8(o.GetElementName()) << "." << a.name;
            // Falls back to a row with the enumerated type and an empty default, then takes the
            // table row of the same name when there is one.
            mtest::AttrRow row{a.name.c_str(), mtest::TypeCode(a.type), ""};
            for (const mtest::AttrRow &r : c->attrs)
                if (a.name == r.name)
                    row = r;
            EXPECT_EQ(a.value, mtest::NonDefault(row, k)) << WxToUtf8(o.GetElementName()) << "." << a.name;
            ++k;
        }
    });
    EXPECT_EQ(k, n);

    // Printed with the answer's flags, read back into a fresh report: equal, and in table order.
    const std::string text = Report(*m);
    auto back = std::make_unique<CMetricsEvent>();
    ASSERT_EQ(back->FromXMLText(text), 0);
    EXPECT_TRUE(back->Equals(*m));
    const std::vector<PlainElement> printed = PlainTree(text);
    const std::vector<PlainElement> sent = PlainTree(doc);
    ASSERT_EQ(printed.size(), sent.size());
    for (size_t i = 0; i < printed.size(); ++i) {
        // The document wrote each element's attributes in reverse, so reversing them gives the
        // expected table order of the printed text.
        auto want = sent[i].attrs;
        std::reverse(want.begin(), want.end());
        EXPECT_EQ(printed[i].name, sent[i].name);
        EXPECT_EQ(printed[i].attrs, want) << printed[i].name;
    }

    // One deep change is seen.
    AssignValue(*back, back->platform.eventProvider.async.networkEvents.netAcceptPost.lirn.count, int64_t{-1});
    EXPECT_FALSE(back->Equals(*m));
}

// The MetricsEvents list takes only MetricsEvent elements as items, skips Other, and is not a
// collection. AcMetricsEvents items are named AC, and each prints back only the attribute it was
// given.
TEST(Metrics, ReportListsParseOneItemPerElement)
{
    CMetricsEvents reports;
    ASSERT_EQ(reports.FromXMLText("<MetricsEvents><MetricsEvent ZqspState=\"0\" startTimeInUs=\"1\"/><Other/>"
                                  "<MetricsEvent currentTimeInUs=\"7\"><Platform name=\"Solaris\"/></MetricsEvent>"
                                  "</MetricsEvents>"),
              0);
    ASSERT_EQ(reports.Count(), 2u);
    ASSERT_NE(reports.ItemAs<CMetricsEvent>(0), nullptr);
    EXPECT_EQ(reports.ItemAs<CMetricsEvent>(0)->startTimeInUs, 1);
    EXPECT_EQ(reports.ItemAs<CMetricsEvent>(1)->currentTimeInUs, 7);
    EXPECT_EQ(WxToUtf8(reports.ChildElementName()), "MetricsEvent");
    EXPECT_FALSE(reports.IsCollection());

    CAcMetricsEvents ac;
    ASSERT_EQ(ac.FromXMLText("<AcMetricsEvents><AC eventId=\"1\" acScanSuccess=\"true\"/><AC inventoryBuildStatus=\"-2\"/>"
                             "<AC acengine=\"e\"/></AcMetricsEvents>"),
              0);
    ASSERT_EQ(ac.Count(), 3u);
    EXPECT_EQ(ac.ItemAs<CAcMetricsEvent>(0)->eventId, 1);
    EXPECT_TRUE(ac.ItemAs<CAcMetricsEvent>(0)->acScanSuccess);
    EXPECT_EQ(ac.ItemAs<CAcMetricsEvent>(1)->inventoryBuildStatus, -2);
    EXPECT_EQ(ac.ItemAs<CAcMetricsEvent>(2)->acengine, L"e");
    EXPECT_EQ(ac.toString(), "<AcMetricsEvents><AC eventId=\"1\" acScanSuccess=\"true\"/>"
                             "<AC inventoryBuildStatus=\"-2\"/><AC acengine=\"e\"/></AcMetricsEvents>");
}

// Each of four threads builds its own report 25 times with seed 42 and compares it against the
// reference text.
TEST(Metrics, ReportsOnSeveralThreadsShareNothing)
{
    // What one connection thread does per request: build, fill the provider counters and the pools,
    // print, destroy. Four threads at once must print the same text.
    auto one = [](int64_t seed) {
        auto m = std::make_unique<CMetricsEvent>();
        AssignValue(*m, m->startTimeInUs, seed);
        for (CProviderLinuxDeliveryMetrics *d :
             {static_cast<CProviderLinuxDeliveryMetrics *>(&m->platform.eventProvider.sync),
              static_cast<CProviderLinuxDeliveryMetrics *>(&m->platform.eventProvider.async)}) {
            for (CProviderCommonMetrics *g : {static_cast<CProviderCommonMetrics *>(&d->fileEvents),
                                              static_cast<CProviderCommonMetrics *>(&d->processEvents),
                                              static_cast<CProviderCommonMetrics *>(&d->networkEvents)}) {
                g->SetMetrics(seed, seed + 1);
                // Fills every event below EventCount, and for each event every module below
                // kModules.
                for (size_t k = 0; k < g->EventCount(); ++k) {
                    CProviderLinuxPluginMetricsEvent *e = g->Event(k);
                    e->SetMetrics(static_cast<int64_t>(k), seed);
                    for (size_t j = 0; j < CProviderLinuxPluginMetricsEvent::kModules; ++j)
                        e->Module(j)->SetOtherNsMetrics(static_cast<int64_t>(j), seed);
                }
            }
        }
        m->platform.telemetry.SetTopNDirPath("/data/\xC3\xBC");
        return Report(*m);
    };
    const std::string want = one(42);
    std::vector<std::string> got(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                std::string s = one(42);
                if (s != want)
                    got[t] = s;
            }
        });
    for (std::thread &t : threads)
        t.join();
    for (const std::string &g : got)
        EXPECT_TRUE(g.empty());
    // The path's UTF-8 bytes must print unchanged in the attribute value.
    EXPECT_NE(want.find("topNDirPath=\"/data/\xC3\xBC\""), std::string::npos);
}
