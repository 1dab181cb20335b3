// Status, request and event records: what the command handler fills and prints, what the agent parses;
// and the text setters of the whole model, metrics included.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "am_event.h"
#include "am_im_event.h"
#include "am_status.h"
#include "am_wendal_event.h"
#include "metrics_event.h"
#include "model_test_util.h"

using namespace ZqaPluginAm;
using ZqaCore::WxToUtf8;

namespace {

// Prints through ToXML with the same arguments every test here uses (0, false) and fails the
// running test if ToXML reports false; whatever text was written is still returned.
std::string Printed(const ZqaCore::XMLObject &o)
{
    std::ostringstream os;
    EXPECT_TRUE(o.ToXML(os, 0, false));
    return os.str();
}

// The attribute as printed, or "<absent>".
std::string PrintedAttr(const ZqaCore::XMLObject &o, const std::string &name)
{
    // Parses the printed text instead of reading the member, so the check covers what reaches the
    // output; the first attribute with a matching name wins, and the "<absent>" marker cannot
    // match any value these tests expect.
    for (const auto &kv : mtest::ReadPlain(Printed(o)).attrs)
        if (kv.first == name)
            return kv.second;
    return "<absent>";
}

// Collects names that EnumAttributes reports as present, in its order; tests compare this with a
// one-element vector, so any extra marked attribute makes the comparison fail.
std::vector<std::string> PresentNames(const ZqaCore::XMLObject &o)
{
    std::vector<std::string> v;
    for (const ZqaCore::AttributeInfo &a : o.EnumAttributes())
        if (a.present)
            v.push_back(a.name);
    return v;
}

// Assigns a member the way the command handler does: a value, then the mark.
struct Filler {
    ZqaCore::XMLObject &owner;
    const mtest::ElementCase &table;
    // k is both the table row used for the next value and the count of members filled; once
    // filling ends, k equal to the table size shows every row was used exactly once.
    size_t k = 0;

    // Clears the null flag of the member just assigned and moves to the next row, so members must
    // be filled in the table's row order or each would get another row's value.
    void Mark(const void *m)
    {
        EXPECT_TRUE(owner.SetAttributeNull(m, false));
        ++k;
    }
    // at(k) throws std::out_of_range if more members are filled than the table has rows; gtest
    // reports that as a failure of the test.
    std::string Value() const { return mtest::NonDefault(table.attrs.at(k), k); }
    // The comma operator stores the value before Mark runs, so the attribute is marked only after
    // it holds its value; std::stoi throws if the row's text is not a number.
    void operator()(int32_t &m) { m = std::stoi(Value()), Mark(&m); }
    void operator()(int64_t &m) { m = std::stoll(Value()), Mark(&m); }
    // Only the exact text "true" gives true; any other row value, such as "1", fills false.
    void operator()(bool &m) { m = Value() == "true", Mark(&m); }
    void operator()(wxString &m) { m = ZqaCore::Utf8ToWx(Value().c_str()), Mark(&m); }
};

}  // namespace

// A default-constructed detection record starts four integer fields at -1 and every other integer
// at 0, but nothing is marked present, so both print paths give an empty element.
TEST(Records, FreshDetectionRecordHoldsItsDefaultsAndPrintsNothing)
{
    CSqlAmEvent e;
    EXPECT_EQ(e.virusMajorType, -1);
    EXPECT_EQ(e.infectedFileTrueType, -1);
    EXPECT_EQ(e.infectedFileSubTrueType, -1);
    EXPECT_EQ(e.objProcessIntegrityLevel, -1);
    // Checks the values reported by EnumAttributes as well, so the reflected view must agree with
    // the members for each Int32 and Int64 attribute.
    for (const ZqaCore::AttributeInfo &a : e.EnumAttributes()) {
        if (a.type == ZqaCore::AttrType::Int32 || a.type == ZqaCore::AttrType::Int64) {
            const bool minusOne = a.name == "virusMajorType" || a.name == "infectedFileTrueType" ||
                                  a.name == "infectedFileSubTrueType" || a.name == "objProcessIntegrityLevel";
            EXPECT_EQ(a.value, minusOne ? "-1" : "0") << a.name;
        }
    }
    EXPECT_EQ(e.toString(false), "<AntiMalwareEvent/>");
    // toString(false) and ToXML are separate print paths, and both must give the same empty
    // element.
    EXPECT_EQ(Printed(e), "<AntiMalwareEvent/>");
}

TEST(Records, EverySetterSetsAndMarksItsOwnAttribute)
{
    // Both forms of every setter, on a fresh record each time: exactly the one attribute becomes present.
    struct Case {
        const char *cls;
        const char *setter;
        const char *attr;
        std::function<std::unique_ptr<ZqaCore::XMLObject>(const char *)> viaUtf8;
        std::function<std::unique_ptr<ZqaCore::XMLObject>(const wxString &)> viaWx;
    };
    std::vector<Case> cases;
// Each row of the included setter list becomes two factories: one calls the setter with const
// char*, the other with wxString. Each builds a fresh object and returns it as its base.
#define SETTER(cls, setter, attr)                                                                        \
    cases.push_back({#cls, #setter, #attr,                                                              \
                     [](const char *v) { auto o = std::make_unique<cls>(); o->setter(v); return std::unique_ptr<ZqaCore::XMLObject>(std::move(o)); }, \
                     [](const wxString &v) { auto o = std::make_unique<cls>(); o->setter(v); return std::unique_ptr<ZqaCore::XMLObject>(std::move(o)); }});
#include "record_setters.inc"
// Rows in the metrics list use STRSETTER; defining it as SETTER sends them through the same two
// factories. Both macros are undefined afterwards so they are gone when the loop runs.
#define STRSETTER SETTER
#include "metrics_setters.inc"
#undef STRSETTER
#undef SETTER
    // Without this check, an empty include list would let the loop below pass without testing
    // anything.
    ASSERT_FALSE(cases.empty());
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.cls) + "::" + c.setter);
        const std::vector<std::string> only{c.attr};
        // The narrow form gets text that is already valid multi-byte UTF-8, and must print exactly
        // those bytes.
        std::unique_ptr<ZqaCore::XMLObject> a = c.viaUtf8("Z\xC3\xBCrich \xE2\x82\xAC");
        EXPECT_EQ(PresentNames(*a), only);
        EXPECT_EQ(PrintedAttr(*a, c.attr), "Z\xC3\xBCrich \xE2\x82\xAC");
        // The wide form gets code points as a wxString, and must print them as the UTF-8 bytes
        // written in the expectation below.
        std::unique_ptr<ZqaCore::XMLObject> b = c.viaWx(wxString(L"w\u00e9 \u20ac"));
        EXPECT_EQ(PresentNames(*b), only);
        EXPECT_EQ(PrintedAttr(*b, c.attr), "w\xC3\xA9 \xE2\x82\xAC");
    }
}

TEST(Records, Utf8SettersTakeOnlyValidText)
{
    // Null and every kind of invalid UTF-8 store "" and still mark the attribute; valid text passes as bytes.
    struct Case {
        const char *in;
        const char *printed;
    } cases[] = {
        {nullptr, ""},
        {"", ""},
        {"\x80", ""},                      // lone continuation byte
        {"\xC3", ""},                      // truncated sequence
        {"ab\xC3", ""},                    // truncated at the end
        {"\xC0\xAF", ""},                  // overlong '/'
        {"\xE0\x80\xAF", ""},              // overlong, three bytes
        {"\xED\xA0\x80", ""},              // surrogate half
        {"\xF4\x90\x80\x80", ""},          // above U+10FFFF
        {"\xFF", ""},
        {"Eicar-Z\xC3\xBCrich", "Eicar-Z\xC3\xBCrich"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // outside the BMP
    };
    // Each input goes through five narrow setters on four record types, so a setter that skips the
    // check fails whichever class it belongs to.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in ? c.in : "(null)");
        CSqlAmEvent am;
        am.SetMalwareName(c.in);
        am.SetFileSHA1(c.in);
        EXPECT_EQ(PrintedAttr(am, "malwareName"), c.printed);
        EXPECT_EQ(PrintedAttr(am, "fileSHA1"), c.printed);
        CSqlWendalEvent w;
        w.SetGroupID(c.in);
        EXPECT_EQ(PrintedAttr(w, "groupId"), c.printed);
        CIMMetricsEvent im;
        im.SetIMEngine(c.in);
        EXPECT_EQ(PrintedAttr(im, "imengine"), c.printed);
        CMolteEngineMetrics molte;
        molte.SetMetrics(c.in);
        EXPECT_EQ(PrintedAttr(molte, "metrics"), c.printed);
    }
    // A null argument still marks the attribute, so the whole element prints it with an empty
    // value instead of leaving it out.
    CSqlAmEvent am;
    am.SetMalwareName(nullptr);
    EXPECT_EQ(am.toString(), "<AntiMalwareEvent malwareName=\"\"/>");
    CSqlWendalEvent w;
    w.SetGroupID(nullptr);
    EXPECT_EQ(w.toString(), "<AntiMalwareWendalEvent groupId=\"\"/>");

    // The wide form keeps what it is given, including text no UTF-8 input would produce here.
    const wxString path(L"/tmp/\u00e4 \u4e2d/x");
    // The wide setter stores the wxString as given, and printing turns it into UTF-8.
    am.SetInfectedFilePath(path);
    EXPECT_EQ(am.infectedFilePath, path);
    EXPECT_EQ(PrintedAttr(am, "infectedFilePath"), "/tmp/\xC3\xA4 \xE4\xB8\xAD/x");
    // An empty wxString also marks the attribute, which then prints with an empty value rather
    // than as absent.
    am.SetDetectedSHA1(wxString());
    EXPECT_EQ(PrintedAttr(am, "detectedSHA1"), "");
}

TEST(Records, FilledDetectionRecordPrintsInTableOrderAndParsesBack)
{
    const mtest::ElementCase &t = mtest::Element("AntiMalwareEvent");
    CSqlAmEvent e;
    Filler fill{e, t};
// FIELD turns each entry of the field list into one fill call, so members are filled in that
// list's order; it must match the table's rows for values and names to pair up.
#define FIELD(m) fill(e.m);
#include "am_event_fields.inc"
#undef FIELD
    // Proves that the field list and the table have the same length.
    ASSERT_EQ(fill.k, t.attrs.size());

    std::ostringstream os;
    ASSERT_TRUE(e.ToXML(os, 0, false));
    const std::string text = os.str();
    mtest::Plain p = mtest::ReadPlain(text);
    ASSERT_TRUE(p.ok) << text;
    EXPECT_EQ(p.root, "AntiMalwareEvent");
    ASSERT_EQ(p.attrs.size(), t.attrs.size());
    // Each printed attribute must sit at its table position and carry the non-default value that
    // Filler gave that slot.
    for (size_t k = 0; k < t.attrs.size(); ++k) {
        EXPECT_EQ(p.attrs[k].first, t.attrs[k].name) << k;
        EXPECT_EQ(p.attrs[k].second, mtest::NonDefault(t.attrs[k], k)) << t.attrs[k].name;
    }
    EXPECT_TRUE(p.children.empty());

    CSqlAmEvent back;
    // FromXMLText returns 0 on success here; any other value is an error code, as
    // XML_PARSE_WRONG_ROOT shows below.
    ASSERT_EQ(back.FromXMLText(text), 0);
    EXPECT_TRUE(back.Equals(e));
    // Only what was marked travels: an attribute left unset stays absent on the other side too.
    e.SetAttributeNull(&e.quarantineFilePath, true);
    // back still holds quarantineFilePath as present with the same value, so this false shows
    // Equals compares presence as well as values.
    EXPECT_FALSE(back.Equals(e));
    // Reparsing text without the attribute clears it in back, and AttributeWasParsed then reports
    // that it was not in the input.
    ASSERT_EQ(back.FromXMLText(e.toString()), 0);
    EXPECT_TRUE(back.Equals(e));
    EXPECT_FALSE(back.AttributeWasParsed(&back.quarantineFilePath));
}

TEST(Records, StatusAnswersPrintUnderTheirOwnNames)
{
    const mtest::ElementCase &t = mtest::Element("AmStatus");
    CAmStatus s;
    Filler fill{s, t};
    // Filler takes table row k for its k-th call, so these ten calls follow the row order of the
    // AmStatus table.
    fill(s.scanFlag);
    fill(s.scanStatus);
    fill(s.scanType);
    fill(s.moduleStatus);
    fill(s.imScanStatus);
    fill(s.imScanType);
    fill(s.rcScanStatus);
    fill(s.sapAdapterOutOfDate);
    fill(s.driverOfflineReason);
    fill(s.driverFallback);
    mtest::Plain p = mtest::ReadPlain(Printed(s));
    EXPECT_EQ(p.root, "AmStatus");
    std::vector<std::string> names;
    for (const auto &kv : p.attrs)
        names.push_back(kv.first);
    EXPECT_EQ(names, (std::vector<std::string>{"scanFlag", "scanStatus", "scanType", "moduleStatus", "imScanStatus",
                                                "imScanType", "rcScanStatus", "sapAdapterOutOfDate",
                                                "driverOfflineReason", "driverFallback"}));
    CAmStatus back;
    ASSERT_EQ(back.FromXMLText(Printed(s)), 0);
    EXPECT_TRUE(back.Equals(s));
    // The intermediate element name is never what the agent receives, and never what it sends back.
    EXPECT_EQ(back.FromXMLText("<AmScanStatus moduleStatus=\"1\"/>"), ZqaCore::XML_PARSE_WRONG_ROOT);

    CZqvaStatus z;
    EXPECT_EQ(Printed(z), "<ZqvaStatus/>");
    // Assigning the value alone does not make it print; only the following SetAttributeNull(...,
    // false) adds it to the output.
    z.zqamModulesReady = true;
    z.SetAttributeNull(&z.zqamModulesReady, false);
    EXPECT_EQ(Printed(z), "<ZqvaStatus zqamModulesReady=\"true\"/>");
}

TEST(Records, RequestTakesItsTargetsAndLeavesAbsentSwitchesFalse)
{
    CAmRequest r;
    EXPECT_FALSE(r.targets.is_shell_scan);
    // A fresh request prints both child elements even though nothing is marked, and the unset cmd
    // is left out.
    EXPECT_EQ(Printed(r), "<Request><Targets/><ProcessMemoryScan/></Request>");
    ASSERT_EQ(r.FromXMLText("<Request cmd=\"x\"><Targets pathlist=\"/a\" is_shell_scan=\"true\"/></Request>"), 0);
    EXPECT_EQ(r.cmd, L"x");
    EXPECT_EQ(r.targets.pathlist, L"/a");
    EXPECT_TRUE(r.targets.is_shell_scan);
    EXPECT_FALSE(r.targets.include_system_scan);
    // include_system_scan is false either way; AttributeWasParsed shows this false is the start
    // value and did not come from the input.
    EXPECT_FALSE(r.AttributeWasParsed(&r.targets.include_system_scan));
    EXPECT_FALSE(r.processMemoryScan.scanAll);
    EXPECT_FALSE(r.AttributeWasParsed(&r.processMemoryScan.scanAll));

    // A later document without the switch gets the start value back, not the previous document's.
    ASSERT_EQ(r.FromXMLText("<Request cmd=\"y\"><ProcessMemoryScan scanAll=\"true\"/></Request>"), 0);
    // is_shell_scan was true after the first document; parsing the second one resets it to its
    // start value.
    EXPECT_FALSE(r.targets.is_shell_scan);
    EXPECT_TRUE(r.processMemoryScan.scanAll);
    // cmd now prints because parsing marked it, and Targets still prints as an empty element.
    EXPECT_EQ(Printed(r), "<Request cmd=\"y\"><Targets/><ProcessMemoryScan scanAll=\"true\"/></Request>");
}

namespace {

// Returns a new heap item with target set and marked present; callers pass it straight to AddChild
// and do not delete it here.
CSqlAdcEventItem *NewItem(const wchar_t *target)
{
    auto *i = new CSqlAdcEventItem;
    i->target = target;
    i->SetAttributeNull(&i->target, false);
    return i;
}

// Reads the items with tinyxml2 instead of the model, giving "name:target:eventId" for each child
// of the items list. A missing target gives "" and a missing eventId gives "-"; a parse failure or
// a missing list gives an empty vector.
std::vector<std::string> ItemTargets(const std::string &xml)
{
    std::vector<std::string> v;
    tinyxml2::XMLDocument doc;
    if (doc.Parse(xml.c_str()) != tinyxml2::XML_SUCCESS)
        return v;
    const tinyxml2::XMLElement *list = doc.RootElement()->FirstChildElement("AntiMalwareAdcEventItems");
    for (const tinyxml2::XMLElement *e = list ? list->FirstChildElement() : nullptr; e; e = e->NextSiblingElement())
        v.push_back(std::string(e->Name()) + ":" + (e->Attribute("target") ? e->Attribute("target") : "") + ":" +
                    (e->Attribute("eventId") ? e->Attribute("eventId") : "-"));
    return v;
}

}  // namespace

TEST(Records, CleanupReportOwnsAndPrintsItsItems)
{
    auto ev = std::make_unique<CSqlAdcEvent>();
    const std::string empty = Printed(*ev);
    // With no items, the list element still prints, with separate open and close tags.
    EXPECT_EQ(empty, "<AntiMalwareAdcEvent><AntiMalwareAdcEventItems></AntiMalwareAdcEventItems></AntiMalwareAdcEvent>");

    ev->SetMalwareName("Ransom.X");
    ev->eventId = 1700000000000;
    ev->SetAttributeNull(&ev->eventId, false);
    // Each way of appending: the list itself, the record, and the record seen as its base.
    EXPECT_TRUE(ev->adcEventItems.AddChild(NewItem(L"/a")));
    EXPECT_TRUE(ev->AddChild(NewItem(L"/b")));
    ZqaCore::XMLObject &asBase = *ev;
    EXPECT_TRUE(asBase.AddChild(NewItem(L"/c")));
    // All three append routes add to the same list, in call order.
    ASSERT_EQ(ev->adcEventItems.Count(), 3u);
    // No item became a member child of the record: its only child is the list.
    const std::vector<ZqaCore::XMLObject *> kids = ev->EnumChildObjects();
    ASSERT_EQ(kids.size(), 1u);
    EXPECT_EQ(kids[0], &ev->adcEventItems);
    // A null child is refused and the count stays at three.
    EXPECT_FALSE(ev->AddChild(nullptr));

    const std::string text = Printed(*ev);
    mtest::Plain p = mtest::ReadPlain(text);
    EXPECT_EQ(p.children, std::vector<std::string>{"AntiMalwareAdcEventItems"});
    EXPECT_EQ(ItemTargets(text), (std::vector<std::string>{"AntiMalwareAdcEventItem:/a:-", "AntiMalwareAdcEventItem:/b:-",
                                                            "AntiMalwareAdcEventItem:/c:-"}));
    // The record's attributes come first: the two of the record base, then the behaviour ones.
    ASSERT_GE(p.attrs.size(), 2u);
    EXPECT_EQ(p.attrs[0].first, "eventId");
    EXPECT_EQ(p.attrs[1].first, "malwareName");

    // Writes 5 into every item's eventId, which then prints on each item; the record's own eventId
    // keeps its value.
    ev->UpdateItemsEventId(5);
    EXPECT_EQ(ItemTargets(Printed(*ev)), (std::vector<std::string>{"AntiMalwareAdcEventItem:/a:5",
                                                                   "AntiMalwareAdcEventItem:/b:5",
                                                                   "AntiMalwareAdcEventItem:/c:5"}));
    EXPECT_EQ(ev->eventId, 1700000000000);
    // The update also reaches items when the record's own eventId was never marked, and it leaves
    // that eventId null.
    CSqlAdcEvent unset;
    unset.AddChild(NewItem(L"/d"));
    unset.UpdateItemsEventId(5);
    EXPECT_TRUE(unset.AttributeIsNull(&unset.eventId));
    EXPECT_EQ(unset.adcEventItems.ItemAs<CSqlAdcEventItem>(0)->eventId, 5);

    // A copy has items of its own and outlives the original; both free theirs (the sanitizers watch).
    CSqlAdcEvent copy;
    // CopyFrom returns true on success; the original is printed next so it can be compared after
    // it is destroyed.
    ASSERT_TRUE(copy.CopyFrom(*ev));
    const std::string before = Printed(*ev);
    ev.reset();
    EXPECT_EQ(Printed(copy), before);
    CSqlAdcEvent back;
    // Parsing the printed text gives a record equal to the copy, with all three items.
    ASSERT_EQ(back.FromXMLText(before), 0);
    EXPECT_TRUE(back.Equals(copy));
    EXPECT_EQ(back.adcEventItems.Count(), 3u);
}

TEST(Records, EventListsParseTheirItemsInDocumentOrder)
{
    struct Case {
        std::unique_ptr<ZqaCore::XMLObjectList> list;
        const char *element;
        const char *item;
    };
    std::vector<Case> cases;
    cases.push_back({std::make_unique<CSqlAmEvents>(), "AntiMalwareEvents", "AntiMalwareEvent"});
    cases.push_back({std::make_unique<CSqlWendalEvents>(), "AntiMalwareWendalEvents", "AntiMalwareWendalEvent"});
    cases.push_back({std::make_unique<CSqlAdcEvents>(), "AntiMalwareAdcEvents", "AntiMalwareAdcEvent"});
    cases.push_back({std::make_unique<CSqlAcEvents>(), "ApplicationControlEvents", "ApplicationControlEvent"});
    cases.push_back({std::make_unique<CSqlImEvents>(), "IntegrityMonitoringEvents", "IntegrityMonitoringEvent"});
    cases.push_back({std::make_unique<CSqlAdcEventItems>(), "AntiMalwareAdcEventItems", "AntiMalwareAdcEventItem"});
    for (Case &c : cases) {
        SCOPED_TRACE(c.element);
        EXPECT_EQ(WxToUtf8(c.list->GetElementName()), c.element);
        EXPECT_EQ(WxToUtf8(c.list->ChildElementName()), c.item);
        // None of the six event lists reports being a collection.
        EXPECT_FALSE(c.list->IsCollection());
        EXPECT_EQ(Printed(*c.list), std::string("<") + c.element + "></" + c.element + ">");
        // CreateListElement gives a new item named after the list's child element, owned here
        // through the unique_ptr.
        std::unique_ptr<ZqaCore::XMLObject> fresh(c.list->CreateListElement());
        ASSERT_NE(fresh, nullptr);
        EXPECT_EQ(WxToUtf8(fresh->GetElementName()), c.item);

        // Three items with eventId 1 to 3, and an unknown element after the second; a count of 3
        // with ids in order shows unknown elements are skipped and document order is kept.
        std::string doc = std::string("<") + c.element + ">";
        for (int i = 1; i <= 3; ++i) {
            doc += std::string("<") + c.item + " eventId=\"" + std::to_string(i) + "\"/>";
            if (i == 2)
                doc += "<Unknown eventId=\"99\"/>";
        }
        doc += std::string("</") + c.element + ">";
        ASSERT_EQ(c.list->FromXMLText(doc), 0);
        ASSERT_EQ(c.list->Count(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            std::vector<ZqaCore::AttributeInfo> a = c.list->Item(i)->EnumAttributes();
            bool found = false;
            for (const auto &x : a)
                if (x.name == "eventId") {
                    found = true;
                    EXPECT_EQ(x.value, std::to_string(i + 1));
                }
            EXPECT_TRUE(found);
        }
        std::unique_ptr<ZqaCore::XMLObject> item(c.list->CreateListElement());
        // release() hands the item to the list, so the unique_ptr does not free it as well.
        EXPECT_TRUE(c.list->AddChild(item.release()));
        EXPECT_EQ(c.list->Count(), 4u);
    }
}

TEST(Records, IntegrityEventsKeepDocumentOrderAndMissingPaths)
{
    CSqlImEvents l;
    ASSERT_EQ(l.FromXMLText("<IntegrityMonitoringEvents>"
                            "<IntegrityMonitoringEvent eventId=\"7\" operationType=\"rename\" filePath=\"/b\" "
                            "oldFilePath=\"/a\" user=\"root\" process=\"mv\"/>"
                            "<IntegrityMonitoringEvent operationType=\"write\" filePath=\"/c\"/>"
                            "<IntegrityMonitoringEvent operationType=\"delete\" filePath=\"/d\" oldFilePath=\"\"/>"
                            "</IntegrityMonitoringEvents>"),
              0);
    ASSERT_EQ(l.Count(), 3u);
    auto *a = l.ItemAs<CSqlImEvent>(0);
    auto *b = l.ItemAs<CSqlImEvent>(1);
    auto *c = l.ItemAs<CSqlImEvent>(2);
    EXPECT_EQ(a->eventId, 7);
    EXPECT_EQ(a->oldFilePath, L"/a");
    EXPECT_EQ(b->filePath, L"/c");
    // b had no oldFilePath: the member is empty and not marked as parsed, while c's empty
    // oldFilePath counts as parsed and prints back.
    EXPECT_TRUE(b->oldFilePath.empty());
    EXPECT_FALSE(b->AttributeWasParsed(&b->oldFilePath));
    EXPECT_TRUE(c->AttributeWasParsed(&c->oldFilePath));
    // In the input, oldFilePath comes before user and process, but it prints last, so attribute
    // order in the output does not follow the document.
    EXPECT_EQ(a->toString(), "<IntegrityMonitoringEvent eventId=\"7\" operationType=\"rename\" filePath=\"/b\" "
                             "user=\"root\" process=\"mv\" oldFilePath=\"/a\"/>");
    EXPECT_EQ(c->toString(), "<IntegrityMonitoringEvent operationType=\"delete\" filePath=\"/d\" oldFilePath=\"\"/>");
}

TEST(Records, DetectionListRoundTrips)
{
    CSqlAmEvents l;
    auto *one = new CSqlAmEvent;
    one->SetMalwareName("Eicar");
    one->virusMajorType = 2;
    one->SetAttributeNull(&one->virusMajorType, false);
    auto *two = new CSqlAmEvent;
    two->SetInfectedFilePath(wxString(L"/srv/\u00fc"));
    two->remoteAccess = true;
    two->SetAttributeNull(&two->remoteAccess, false);
    // The list takes both records; they are never deleted here.
    l.AddChild(one);
    l.AddChild(two);
    const std::string text = Printed(l);
    EXPECT_EQ(text, "<AntiMalwareEvents><AntiMalwareEvent malwareName=\"Eicar\" virusMajorType=\"2\"/>"
                    "<AntiMalwareEvent infectedFilePath=\"/srv/\xC3\xBC\" remoteAccess=\"true\"/></AntiMalwareEvents>");
    CSqlAmEvents back;
    ASSERT_EQ(back.FromXMLText(text), 0);
    EXPECT_TRUE(back.Equals(l));
    // infectedFileTrueType is not in the text, so after parsing it keeps its -1 default.
    EXPECT_EQ(back.ItemAs<CSqlAmEvent>(0)->infectedFileTrueType, -1);
}
