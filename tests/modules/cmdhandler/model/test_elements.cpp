// Every configuration element against its attribute table: names, types and defaults in declaration
// order, and a document that gives every attribute another value prints back in that order.
#include <gtest/gtest.h>

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <set>

#include "am_config.h"
#include "am_global_config.h"
#include "am_setting_elements.h"
#include "am_vm_config.h"
#include "model_test_util.h"

using namespace ZqaPluginAm;
using mtest::AllElements;
using mtest::ElementCase;

// Checks the case list as a whole. Its size must match the count stated below, and no element name
// may appear twice: set::insert returns false in .second for a repeat, so the failing name shows
// in the message.
TEST(Elements, EveryTableIsCovered)
{
    // The classes that carry attributes of their own in the global and per-computer documents (42), and
    // the status, request and event records (12).
    EXPECT_EQ(AllElements().size(), 54u);
    std::set<std::string> names;
    for (const ElementCase &c : AllElements())
        EXPECT_TRUE(names.insert(c.element).second) << c.element;
}

// For a freshly made object of each case, EnumAttributes must give the table's rows in the same
// order, with matching type code, default, key flag and bounds. Every value must equal its
// default, and no attribute may be present yet.
TEST(Elements, DefaultObjectEnumeratesTheTable)
{
    for (const ElementCase &c : AllElements()) {
        SCOPED_TRACE(c.element);
        std::unique_ptr<ZqaCore::XMLObject> o = c.make();
        EXPECT_EQ(ZqaCore::WxToUtf8(o->GetElementName()), c.element);
        std::vector<ZqaCore::AttributeInfo> got = o->EnumAttributes();
        // ASSERT rather than EXPECT because the loop below indexes got and c.attrs with the same
        // k, and a size mismatch would read past the shorter one.
        ASSERT_EQ(got.size(), c.attrs.size());
        for (size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(got[k].name, c.attrs[k].name) << k;
            EXPECT_EQ(mtest::TypeCode(got[k].type), c.attrs[k].type) << c.attrs[k].name;
            EXPECT_EQ(got[k].defaultValue, c.attrs[k].def) << c.attrs[k].name;
            EXPECT_EQ(got[k].value, c.attrs[k].def) << c.attrs[k].name;
            // A row is bounded exactly when hi >= lo, so the AttrRow defaults lo=0, hi=-1 describe
            // an unbounded attribute and ranged must be false.
            EXPECT_EQ(got[k].ranged, c.attrs[k].hi >= c.attrs[k].lo) << c.attrs[k].name;
            // Bounds are compared only for ranged attributes; the lo and hi of an unranged row
            // carry no meaning.
            if (got[k].ranged) {
                EXPECT_EQ(got[k].lo, c.attrs[k].lo) << c.attrs[k].name;
                EXPECT_EQ(got[k].hi, c.attrs[k].hi) << c.attrs[k].name;
            }
            EXPECT_FALSE(got[k].present) << c.attrs[k].name;
            EXPECT_EQ(got[k].key, c.attrs[k].key) << c.attrs[k].name;
        }
        // Nothing is printed for a fresh element but its element name and its children.
        mtest::Plain p = mtest::ReadPlain(o->toString());
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.root, c.element);
        EXPECT_TRUE(p.attrs.empty());
    }
}

// Bounded number attributes: a value just outside the bounds is left out, its default kept and the value
// reported; the bounds themselves are read.
TEST(Elements, ValuesOutsideTheBoundsAreLeftOut)
{
    // Counts the bounded rows met. The check against 16 at the end catches a table edit that adds
    // or drops a bound.
    int bounded = 0;
    for (const ElementCase &c : AllElements()) {
        for (size_t k = 0; k < c.attrs.size(); ++k) {
            const mtest::AttrRow &r = c.attrs[k];
            if (r.hi < r.lo)
                continue;
            ++bounded;
            SCOPED_TRACE(std::string(c.element) + "." + r.name);
            // Four probes per bounded row: one below lo, one above hi, then each bound. For a row
            // with lo=1, hi=3600 that gives 0, 3601, 1 and 3600. The first two must be rejected
            // and the last two kept.
            for (int64_t v : {r.lo - 1, r.hi + 1, r.lo, r.hi}) {
                // For example, a row whose hi is INT32_MAX loses its hi+1 probe here, because a
                // failure to read a number would not be reported as out of range.
                if (v < INT32_MIN || v > INT32_MAX)
                    continue;  // does not read as an int32 at all
                // Only the two bound probes count as inside; every expectation below branches on
                // this.
                const bool inside = v >= r.lo && v <= r.hi;
                std::unique_ptr<ZqaCore::XMLObject> o = c.make();
                // The document holds this one attribute alone, so any rejection reported can only
                // concern it.
                const std::string doc =
                    std::string("<") + c.element + " " + r.name + "=\"" + std::to_string(v) + "\"/>";
                // An out-of-bounds value makes the whole parse return XML_PARSE_BAD_VALUE, while
                // an in-bounds one parses with 0.
                ASSERT_EQ(o->FromXMLText(doc), inside ? 0 : ZqaCore::XML_PARSE_BAD_VALUE) << v;
                const ZqaCore::AttributeInfo a = o->EnumAttributes()[k];
                EXPECT_EQ(a.present, inside) << v;
                // A rejected value never reaches the member, so the attribute keeps its table
                // default, not the probe.
                EXPECT_EQ(a.value, inside ? std::to_string(v) : std::string(r.def)) << v;
                // Exactly one rejection is recorded, naming the attribute and the text as written,
                // and flagged outOfRange.
                ASSERT_EQ(o->RejectedValues().size(), inside ? 0u : 1u) << v;
                if (!inside) {
                    EXPECT_EQ(o->RejectedValues()[0].attribute, r.name);
                    EXPECT_EQ(o->RejectedValues()[0].value, std::to_string(v));
                    EXPECT_TRUE(o->RejectedValues()[0].outOfRange);
                }
            }
        }
    }
    EXPECT_EQ(bounded, 16);
}

// Parses NonDefaultDocument, whose attributes are in reverse table order. Each attribute must then
// report parsed and present with its non-default value, print back in table order, and reparse
// into an equal object.
TEST(Elements, NonDefaultDocumentPrintsInTableOrder)
{
    for (const ElementCase &c : AllElements()) {
        SCOPED_TRACE(c.element);
        std::unique_ptr<ZqaCore::XMLObject> o = c.make();
        ASSERT_EQ(o->FromXMLText(mtest::NonDefaultDocument(c)), 0);

        std::vector<ZqaCore::AttributeInfo> got = o->EnumAttributes();
        ASSERT_EQ(got.size(), c.attrs.size());
        // A name may occur on several rows. emplace never overwrites, so each name keeps the value
        // computed at its first row. For example, if rows 2 and 5 share a name, both expect
        // NonDefault(row 2, 2).
        std::map<std::string, std::string> first;
        for (size_t k = 0; k < got.size(); ++k) {
            const std::string want = first.emplace(c.attrs[k].name, mtest::NonDefault(c.attrs[k], k)).first->second;
            EXPECT_TRUE(got[k].parsed) << c.attrs[k].name;
            EXPECT_TRUE(got[k].present) << c.attrs[k].name;
            EXPECT_EQ(got[k].value, want) << c.attrs[k].name;
        }

        const std::string text = o->toString();
        mtest::Plain p = mtest::ReadPlain(text);
        ASSERT_TRUE(p.ok) << text;
        EXPECT_EQ(p.root, c.element);
        // The printed list names each attribute once, at its first table position with that
        // position's value, so a repeated name must not print twice.
        std::vector<std::pair<std::string, std::string>> want;
        std::set<std::string> seen;
        for (size_t k = 0; k < c.attrs.size(); ++k)
            if (seen.insert(c.attrs[k].name).second)
                want.emplace_back(c.attrs[k].name, mtest::NonDefault(c.attrs[k], k));
        EXPECT_EQ(p.attrs, want);

        // Reparsing into a fresh object and comparing with Equals shows the printed text carries
        // everything the parsed object holds.
        std::unique_ptr<ZqaCore::XMLObject> back = c.make();
        ASSERT_EQ(back->FromXMLText(text), 0);
        EXPECT_TRUE(back->Equals(*o));
    }
}

// Defaults that differ from zero or false, pinned on the members themselves rather than through
// the tables.
TEST(Elements, DefaultsWorthNaming)
{
    CAmScanOptionSetting opt;
    EXPECT_TRUE(opt.enableDeleteActionBackup);
    CAmSORELSetting sorel;
    EXPECT_EQ(sorel.nimboScanServerCheckTimes, 1);
    CAmBlpDriver drv;
    EXPECT_EQ(drv.threshold, 100);
    EXPECT_EQ(drv.autoResetSecond, 1200);
    CAmBlpSetting blp;
    EXPECT_EQ(blp.autoResetSecond, 1200);
    CAmProcessMemoryScanSetting pms;
    EXPECT_EQ(pms.processMemoryScanDeferTimeInSecond, -1);
    EXPECT_EQ(pms.pirkProcessMemoryScanTimeoutInSecond, -1);
    EXPECT_EQ(pms.processMemoryScanScanIntervalInMilliSecond, -1);
    EXPECT_EQ(pms.processMemoryScanQueueSize, -1);
}

// 8589934592 is 2^33, beyond int32, so expireTime must hold it as a 64-bit value. The last line
// gives the same number to detectedAction, an int32, and the parse must then fail.
TEST(Elements, SuspiciousObjectTakesA64BitExpiry)
{
    CAmSuspiciousObjects l;
    ASSERT_EQ(l.FromXMLText("<SuspiciousObjects><SuspiciousObject id=\"1\" name=\"n\" ruleName=\"r\" filterCRC=\"0a0b\" "
                            "sha1=\"00\" detectedAction=\"6\" sourceType=\"2\" expireTime=\"8589934592\"/>"
                            "</SuspiciousObjects>"),
              0);
    ASSERT_EQ(l.Count(), 1u);
    auto *so = l.ItemAs<CAmSuspiciousObject>(0);
    ASSERT_NE(so, nullptr);
    EXPECT_EQ(so->expireTime, 8589934592LL);
    EXPECT_EQ(so->id, 1);
    EXPECT_EQ(so->name, L"n");
    EXPECT_EQ(so->detectedAction, 6);
    EXPECT_EQ(so->sourceType, 2);
    EXPECT_NE(l.FromXMLText("<SuspiciousObjects><SuspiciousObject detectedAction=\"8589934592\"/></SuspiciousObjects>"), 0);
}

// An empty Drivers element parses to no items. A later parse with two Driver elements gives them
// in document order. Attributes they leave out take the Driver defaults, threshold 100 and
// autoResetSecond 1200, as pinned above.
TEST(Elements, EmptyDriversListParsesToNoDrivers)
{
    CAmBlpSetting blp;
    ASSERT_EQ(blp.FromXMLText("<BSODLoopPreventionSetting enabled=\"true\"><Drivers/></BSODLoopPreventionSetting>"), 0);
    EXPECT_EQ(blp.drivers.Count(), 0u);
    ASSERT_EQ(blp.FromXMLText("<BSODLoopPreventionSetting><Drivers><Driver name=\"vask\" threshold=\"3\"/>"
                              "<Driver name=\"other\"/></Drivers></BSODLoopPreventionSetting>"),
              0);
    ASSERT_EQ(blp.drivers.Count(), 2u);
    auto *d0 = blp.drivers.ItemAs<CAmBlpDriver>(0);
    auto *d1 = blp.drivers.ItemAs<CAmBlpDriver>(1);
    EXPECT_EQ(d0->name, L"vask");
    EXPECT_EQ(d0->threshold, 3);
    EXPECT_EQ(d0->autoResetSecond, 1200);
    EXPECT_EQ(d1->threshold, 100);
}

// For each list type, checks the list's element name, its item element name, IsCollection, and
// that CreateListElement yields an item of that name. A document holding two items and one foreign
// Other element must count 2, so elements of other names are not taken as items.
TEST(Elements, ListsNameTheirItems)
{
    struct Case {
        std::unique_ptr<ZqaCore::XMLObjectList> list;
        const char *element;
        const char *item;
    };
    std::vector<Case> cases;
    cases.push_back({std::make_unique<CAmSuspiciousObjects>(), "SuspiciousObjects", "SuspiciousObject"});
    cases.push_back({std::make_unique<CAmBlpDrivers>(), "Drivers", "Driver"});
    cases.push_back({std::make_unique<CAmAssignments>(), "AntiMalwareAssignments", "AntiMalwareAssignment"});
    cases.push_back({std::make_unique<CAmConfigs>(), "AntiMalwares", "AntiMalware"});
    cases.push_back({std::make_unique<CAmScanFileLists>(), "ScanFileLists", "ScanFileList"});
    cases.push_back({std::make_unique<CAmScanFileExtLists>(), "ScanFileExtLists", "ScanFileExtList"});
    cases.push_back({std::make_unique<CAmScanDirectoryLists>(), "ScanDirectoryLists", "ScanDirectoryList"});
    cases.push_back({std::make_unique<CAmScanCachePolicys>(), "ScanCachePolicys", "ScanCachePolicy"});
    cases.push_back({std::make_unique<CCmdLineExceptions>(), "CmdLineExceptions", "CmdLineException"});
    cases.push_back({std::make_unique<CAmExclusionCerts>(), "AMExclusionCerts", "AMExclusionCert"});
    for (Case &k : cases) {
        SCOPED_TRACE(k.element);
        EXPECT_EQ(ZqaCore::WxToUtf8(k.list->GetElementName()), k.element);
        EXPECT_EQ(ZqaCore::WxToUtf8(k.list->ChildElementName()), k.item);
        EXPECT_TRUE(k.list->IsCollection());
        // The unique_ptr owns the created item until release hands it to the list below.
        std::unique_ptr<ZqaCore::XMLObject> item(k.list->CreateListElement());
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(ZqaCore::WxToUtf8(item->GetElementName()), k.item);
        const std::string doc = std::string("<") + k.element + "><" + k.item + "/><Other/><" + k.item + "/></" +
                                k.element + ">";
        ASSERT_EQ(k.list->FromXMLText(doc), 0);
        EXPECT_EQ(k.list->Count(), 2u);
        // Items handed over by AddChild belong to the list from then on.
        EXPECT_TRUE(k.list->AddChild(item.release()));
        EXPECT_EQ(k.list->Count(), 3u);
    }
}
