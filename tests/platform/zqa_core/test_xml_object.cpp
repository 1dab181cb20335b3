// The XML object base: declared attributes start absent, print in declaration order once present, parse
// strictly by type, and whole trees copy, compare and round-trip.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <tinyxml2.h>

#include "zqa_core_objects.h"
#include "zqa_xml_object.h"

using namespace ZqaCore;

namespace {

// Child element C with one int32 attribute v whose default is 0.
class TChild : public XMLObject {
public:
    TChild() : XMLObject(false, true) { AddAttribute(L"v", &v, 0); }
    static const wchar_t *ElementName() { return L"C"; }
    wxString GetElementName() const override { return ElementName(); }
    int32_t v = 0;
};

class TItem : public XMLObject {
public:
    TItem() : XMLObject(false, true) { AddAttribute(L"n", &n); }
    static const wchar_t *ElementName() { return L"I"; }
    wxString GetElementName() const override { return ElementName(); }
    wxString n;
};

class TList : public XMLObjectList {
public:
    TList() : XMLObjectList(true, false) {}
    static const wchar_t *ElementName() { return L"L"; }
    wxString GetElementName() const override { return ElementName(); }
    wxString ChildElementName() const override { return TItem::ElementName(); }
    XMLObject *CreateListElement() const override { return new TItem; }
};

// Root T with attributes a, b, c and d, then child C and list L. This declaration order is also
// the print order.
class T : public XMLObject {
public:
    T() : XMLObject(false, true)
    {
        // a is set to 5, matching the default given to AddAttribute, so a fresh T reads 5 even
        // though a is absent.
        a = 5;
        AddAttribute(L"a", &a, 5);
        AddAttribute(L"b", &b);
        AddAttribute(L"c", &c, false);
        AddAttribute(L"d", &d, 0);
        AddChild(&child);
        AddChild(&list);
    }
    static const wchar_t *ElementName() { return L"T"; }
    wxString GetElementName() const override { return ElementName(); }
    int32_t a;
    wxString b;
    bool c;
    int64_t d;
    TChild child;
    TList list;
};

// A derived class that binds a second member to an attribute name its base already declared.
class TBase : public XMLObject {
public:
    // The base declares id first, then items, which fixes where items prints.
    TBase() : XMLObject(false, true)
    {
        AddAttribute(L"id", &id, 0);
        AddAttribute(L"items", &items);
    }
    int32_t id;
    wxString items;
};
class TAlias : public TBase {
public:
    TAlias()
    {
        AddAttribute(L"extra", &extra, 0);
        // Binds TAlias's own items to the name TBase already declared. A parse fills both members,
        // and the name still prints once, at TBase's position.
        AddAttribute(L"items", &items);
    }
    static const wchar_t *ElementName() { return L"A"; }
    wxString GetElementName() const override { return ElementName(); }
    int32_t extra;
    wxString items;
};

// Makes an item with n set and marked present; without SetAttributeNull(false), n would not print.
TItem *NewItem(const char *n)
{
    auto *i = new TItem;
    i->n = Utf8ToWx(n);
    i->SetAttributeNull(&i->n, false);
    return i;
}

// Lists the root element's attribute names in document order, parsed by tinyxml2 so the check does
// not rest on the object's own parser. A parse failure fails the test, and a document without a
// root yields an empty list.
std::vector<std::string> AttrNames(const std::string &xml)
{
    tinyxml2::XMLDocument doc;
    EXPECT_EQ(doc.Parse(xml.c_str()), tinyxml2::XML_SUCCESS) << xml;
    std::vector<std::string> v;
    if (doc.RootElement())
        for (auto *at = doc.RootElement()->FirstAttribute(); at; at = at->Next())
            v.push_back(at->Name());
    return v;
}

}  // namespace

TEST(XmlObject, FreshObjectPrintsNoAttributesButEveryChild)
{
    T t;
    // Absent attributes print nothing, while children always print: C as an empty element and L
    // with open and close tags even without items.
    EXPECT_EQ(t.toString(), "<T><C/><L></L></T>");
    EXPECT_EQ(t.a, 5);
    for (const AttributeInfo &i : t.EnumAttributes())
        EXPECT_FALSE(i.present) << i.name;
}

TEST(XmlObject, MarkedAttributesPrintInDeclarationOrderThenChildrenThenItems)
{
    T t;
    t.d = -9000000000LL;
    t.c = true;
    t.b = L"x";
    // Marked in reverse order, yet the output still follows declaration order a, b, c, d.
    for (const void *m : std::vector<const void *>{&t.d, &t.c, &t.b, &t.a})
        ASSERT_TRUE(t.SetAttributeNull(m, false));
    t.list.AddChild(NewItem("one"));
    t.list.AddChild(NewItem("two"));
    EXPECT_EQ(t.toString(),
              "<T a=\"5\" b=\"x\" c=\"true\" d=\"-9000000000\"><C/><L><I n=\"one\"/><I n=\"two\"/></L></T>");

    // Marking b null drops it from the output without clearing its value.
    ASSERT_TRUE(t.SetAttributeNull(&t.b, true));
    EXPECT_EQ(AttrNames(t.toString()), (std::vector<std::string>{"a", "c", "d"}));
    // Absent is not forgotten: the value is kept and comes back when marked again.
    ASSERT_TRUE(t.SetAttributeNull(&t.b, false));
    EXPECT_EQ(AttrNames(t.toString()), (std::vector<std::string>{"a", "b", "c", "d"}));

    // A child's member is reached through its parent; an unknown address is refused.
    t.child.v = 3;
    // SetAttributeNull finds members of child objects through the parent; an address bound to no
    // attribute returns false.
    EXPECT_TRUE(t.SetAttributeNull(&t.child.v, false));
    EXPECT_NE(t.toString().find("<C v=\"3\"/>"), std::string::npos);
    int stray = 0;
    EXPECT_FALSE(t.SetAttributeNull(&stray, false));
}

TEST(XmlObject, PresentEmptyTextIsKeptApartFromAbsent)
{
    T t;
    // FromXMLText returns 0 on success.
    ASSERT_EQ(t.FromXMLText("<T b=\"\"/>"), 0);
    EXPECT_FALSE(t.AttributeIsNull(&t.b));
    // AttributeWasParsed is true only for values read from a document, while AttributeIsNull says
    // whether the attribute prints.
    EXPECT_TRUE(t.AttributeWasParsed(&t.b));
    EXPECT_TRUE(t.b.empty());
    EXPECT_FALSE(t.AttributeWasParsed(&t.a));
    EXPECT_TRUE(t.AttributeIsNull(&t.a));
    // An attribute the document lacks keeps its default after parsing.
    EXPECT_EQ(t.a, 5);
    EXPECT_EQ(t.toString(), "<T b=\"\"><C/><L></L></T>");

    // Marked by a writer is present, but not parsed.
    T u;
    u.SetAttributeNull(&u.a, false);
    EXPECT_FALSE(u.AttributeWasParsed(&u.a));
    EXPECT_FALSE(u.AttributeIsNull(&u.a));
}

TEST(XmlObject, BadInputIsRefused)
{
    // Expected codes: malformed for unclosed, empty, duplicate-attribute and mismatched text;
    // wrong root for another name or the right name in other case. Bad value covers trailing junk,
    // empty or spaced numbers, fractions, a lone sign, one past each int32 and int64 limit, bool
    // words other than true, false, 1 and 0, and a bad child value even after list items.
    struct Case {
        const char *doc;
        int rc;
    } cases[] = {
        {"<T a=\"1\"", XML_PARSE_MALFORMED},
        {"", XML_PARSE_MALFORMED},
        {"<T a='1' a='2'/>", XML_PARSE_MALFORMED},
        {"<T><C></T>", XML_PARSE_MALFORMED},
        {"<X/>", XML_PARSE_WRONG_ROOT},
        {"<t/>", XML_PARSE_WRONG_ROOT},
        {"<T a=\"12x\"/>", XML_PARSE_BAD_VALUE},
        {"<T a=\"\"/>", XML_PARSE_BAD_VALUE},
        {"<T a=\" 1\"/>", XML_PARSE_BAD_VALUE},
        {"<T a=\"1.5\"/>", XML_PARSE_BAD_VALUE},
        {"<T a=\"-\"/>", XML_PARSE_BAD_VALUE},
        {"<T a=\"2147483648\"/>", XML_PARSE_BAD_VALUE},
        {"<T a=\"-2147483649\"/>", XML_PARSE_BAD_VALUE},
        {"<T d=\"9223372036854775808\"/>", XML_PARSE_BAD_VALUE},
        {"<T d=\"-9223372036854775809\"/>", XML_PARSE_BAD_VALUE},
        {"<T d=\"99999999999999999999999\"/>", XML_PARSE_BAD_VALUE},
        {"<T c=\"yes\"/>", XML_PARSE_BAD_VALUE},
        {"<T c=\"TRUE\"/>", XML_PARSE_BAD_VALUE},
        {"<T c=\"\"/>", XML_PARSE_BAD_VALUE},
        {"<T><C v=\"x\"/></T>", XML_PARSE_BAD_VALUE},
        {"<T><L><I/><I/></L><C v=\"1e3\"/></T>", XML_PARSE_BAD_VALUE},
    };
    for (const Case &k : cases) {
        T t;
        EXPECT_EQ(t.FromXMLText(k.doc), k.rc) << k.doc;
    }
    T t;
    // A null buffer with length 0 counts as malformed.
    EXPECT_EQ(t.FromXMLText(nullptr, 0), XML_PARSE_MALFORMED);

    // A bad value leaves its own attribute alone and the rest of the document is still read.
    ASSERT_EQ(t.FromXMLText("<T a=\"oops\" b=\"kept\"/>"), XML_PARSE_BAD_VALUE);
    EXPECT_EQ(t.a, 5);
    EXPECT_TRUE(t.AttributeIsNull(&t.a));
    EXPECT_EQ(t.b, L"kept");
}

// Number attributes bounded to a range: a value outside it is refused like one that does not read, and
// every refused value of the document is reported with its element and attribute.
class TRanged : public XMLObject {
public:
    // pct has default 7 and range 0 to 100, and size is bounded 0 to INT64_MAX. free_ has no
    // range, so -5 is accepted. SetAttributeRange on a bool returns false.
    TRanged() : XMLObject(false, true)
    {
        AddAttribute(L"pct", &pct, 7);
        AddAttribute(L"size", &size, 0);
        AddAttribute(L"free", &free_, 0);
        AddAttribute(L"on", &on, false);
        AddChild(&child);
        EXPECT_TRUE(SetAttributeRange(&pct, 0, 100));
        EXPECT_TRUE(SetAttributeRange(&size, 0, INT64_MAX));
        EXPECT_FALSE(SetAttributeRange(&on, 0, 1));  // not a number
    }
    static const wchar_t *ElementName() { return L"R"; }
    wxString GetElementName() const override { return ElementName(); }
    int32_t pct;
    int64_t size;
    int32_t free_;
    bool on;
    TChild child;
};

TEST(XmlObject, ValuesOutsideTheirRangeAreLeftOutAndReported)
{
    struct Case {
        const char *doc;
        int rc;
        int32_t pct;
        int64_t size;
        std::vector<std::string> rejected;  // "element.attribute=value range|type"
    } cases[] = {
        {"<R pct=\"0\" size=\"9223372036854775807\" free=\"-5\"/>", 0, 0, INT64_MAX, {}},
        {"<R pct=\"100\"/>", 0, 100, 0, {}},
        {"<R pct=\"101\" size=\"-1\" free=\"-5\"/>", XML_PARSE_BAD_VALUE, 7, 0,
         {"R.pct=101 range", "R.size=-1 range"}},
        {"<R pct=\"-1\" on=\"maybe\"><C v=\"x\"/></R>", XML_PARSE_BAD_VALUE, 7, 0,
         {"R.pct=-1 range", "R.on=maybe type", "C.v=x type"}},
        {"<R pct=\"99999999999\"/>", XML_PARSE_BAD_VALUE, 7, 0, {"R.pct=99999999999 type"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.doc);
        TRanged r;
        ASSERT_EQ(r.FromXMLText(k.doc), k.rc);
        EXPECT_EQ(r.pct, k.pct);
        EXPECT_EQ(r.size, k.size);
        std::vector<std::string> got;
        for (const RejectedValue &v : r.RejectedValues())
            got.push_back(v.element + "." + v.attribute + "=" + v.value + (v.outOfRange ? " range" : " type"));
        EXPECT_EQ(got, k.rejected);
        if (k.rc != 0) {
            // Left out: it prints as absent, so a stored copy never carries it.
            EXPECT_EQ(r.toString().find("pct=\"1"), std::string::npos);
            EXPECT_EQ(r.toString().find("pct=\"-"), std::string::npos);
        }
    }
    // A later parse starts without the earlier one's reports; a long value is reported by its head only.
    TRanged r;
    ASSERT_EQ(r.FromXMLText("<R pct=\"" + std::string(500, '9') + "\"/>"), XML_PARSE_BAD_VALUE);
    ASSERT_EQ(r.RejectedValues().size(), 1u);
    // A reported value is cut to its first 64 characters.
    EXPECT_EQ(r.RejectedValues()[0].value, std::string(64, '9'));
    ASSERT_EQ(r.FromXMLText("<R pct=\"5\"/>"), 0);
    // Each parse starts with an empty report list.
    EXPECT_TRUE(r.RejectedValues().empty());
}

TEST(XmlObject, NumbersAndBoolsAtTheirLimitsAreAccepted)
{
    struct Case {
        const char *doc;
        int32_t a;
        bool c;
        int64_t d;
    } cases[] = {
        {"<T a=\"-2147483648\" c=\"1\" d=\"-9223372036854775808\"/>", INT32_MIN, true, INT64_MIN},
        {"<T a=\"2147483647\" c=\"0\" d=\"9223372036854775807\"/>", INT32_MAX, false, INT64_MAX},
        {"<T a=\"+7\" c=\"true\" d=\"-0\"/>", 7, true, 0},
        {"<T a=\"007\" c=\"false\" d=\"8589934592\"/>", 7, false, 8589934592LL},
    };
    for (const Case &k : cases) {
        T t;
        ASSERT_EQ(t.FromXMLText(k.doc), 0) << k.doc;
        EXPECT_EQ(t.a, k.a) << k.doc;
        EXPECT_EQ(t.c, k.c) << k.doc;
        EXPECT_EQ(t.d, k.d) << k.doc;
    }
}

TEST(XmlObject, UnknownPartsAreIgnoredAndListItemsComeInDocumentOrder)
{
    T t;
    // The prolog, comments, unknown attributes and unknown elements are skipped, including a C
    // nested inside an unknown element, as are other elements and text inside the list.
    const char *doc = "<?xml version=\"1.0\"?><!-- c --><T zz=\"1\" a=\"9\"><Unknown q=\"1\"><C v=\"8\"/></Unknown>"
                      "<L other=\"1\"><I n=\"1\"/><J n=\"x\"/><I n=\"2\"/>text<I n=\"3\"/></L>"
                      "<C v=\"4\"/><C v=\"5\"/></T>";
    ASSERT_EQ(t.FromXMLText(doc), 0);
    EXPECT_EQ(t.a, 9);
    // The C nested in the unknown element is not taken, and the second direct C (v=5) is ignored.
    EXPECT_EQ(t.child.v, 4);  // the first element of a child's name fills it
    ASSERT_EQ(t.list.Count(), 3u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(t.list.ItemAs<TItem>(i)->n, wxString::Format("%zu", i + 1));
    // Unknown parts are gone from the output; only a and the known elements remain.
    EXPECT_EQ(t.toString(), "<T a=\"9\"><C v=\"4\"/><L><I n=\"1\"/><I n=\"2\"/><I n=\"3\"/></L></T>");
}

TEST(XmlObject, ParsingStartsFromDefaults)
{
    T t;
    // The first parse sets a, b and one list item, and the second document must not carry any of
    // them over.
    ASSERT_EQ(t.FromXMLText("<T a=\"1\" b=\"x\"><L><I n=\"1\"/></L></T>"), 0);
    ASSERT_EQ(t.FromXMLText("<T c=\"true\"/>"), 0);
    EXPECT_EQ(t.a, 5);
    EXPECT_TRUE(t.b.empty());
    EXPECT_TRUE(t.AttributeIsNull(&t.b));
    EXPECT_FALSE(t.AttributeWasParsed(&t.a));
    EXPECT_EQ(t.list.Count(), 0u);
    // Only c, from the second document, is set.
    EXPECT_TRUE(t.c);
}

TEST(XmlObject, EveryOutputFormParsesBackToTheSameObject)
{
    T t;
    // b mixes a literal tab, newline and carriage-return references, all five predefined entities
    // and a three-byte UTF-8 sequence. The list holds one item with present empty n and one with n
    // absent.
    ASSERT_EQ(t.FromXMLText("<T a=\"-3\" b=\"tab\tnl&#10;cr&#13; &lt;&amp;&gt;&quot;&apos; \xE2\x82\xAC\" c=\"1\" d=\"42\">"
                            "<C v=\"2\"/><L><I n=\"\"/><I/></L></T>"),
              0);
    // Compact and pretty output at two indent levels must each parse back to an Equal object with
    // the same compact print.
    for (bool pretty : {false, true}) {
        for (int indent : {0, 3}) {
            std::ostringstream os;
            ASSERT_TRUE(t.ToXML(os, indent, pretty));
            T u;
            ASSERT_EQ(u.FromXML(*std::make_unique<std::istringstream>(os.str()), nullptr), 0) << os.str();
            EXPECT_TRUE(u.Equals(t)) << os.str();
            EXPECT_EQ(u.toString(), t.toString());
        }
    }
    // The literal tab survives as a tab, and each reference becomes its character.
    EXPECT_EQ(t.b, Utf8ToWx("tab\tnl\ncr\r <&>\"' \xE2\x82\xAC"));

    // Control characters that XML cannot carry literally travel as character references.
    T ctl;
    ctl.b = Utf8ToWx("a\x01" "b\x1f" "c");
    ctl.SetAttributeNull(&ctl.b, false);
    // Bytes 0x01 and 0x1F print as decimal references &#1; and &#31; and read back to the same
    // text.
    EXPECT_EQ(ctl.toString(), "<T b=\"a&#1;b&#31;c\"><C/><L></L></T>");
    T ctlBack;
    ASSERT_EQ(ctlBack.FromXMLText(ctl.toString()), 0);
    EXPECT_EQ(ctlBack.b, ctl.b);
    std::string pretty = t.toString(true);
    EXPECT_EQ(pretty.substr(0, 3), "<T ");
    EXPECT_NE(pretty.find("\n  <C v=\"2\"/>\n"), std::string::npos) << pretty;
    EXPECT_NE(pretty.find("\n    <I n=\"\"/>\n"), std::string::npos) << pretty;
}

TEST(XmlObject, EncodingOtherThanUtf8IsRefused)
{
    T t;
    std::istringstream a("<T a=\"1\"/>");
    EXPECT_EQ(t.FromXML(a, "UTF-8"), 0);
    EXPECT_EQ(t.a, 1);
    std::istringstream b("<T a=\"1\"/>");
    // A declared encoding other than UTF-8 is refused and leaves the object at its defaults, so a
    // is back to 5.
    EXPECT_EQ(t.FromXML(b, "ISO-8859-1"), XML_PARSE_BAD_ENCODING);
    EXPECT_EQ(t.a, 5);
}

TEST(XmlObject, InvalidUtf8InADocumentGivesPresentEmptyText)
{
    T t;
    // Invalid UTF-8 in b does not fail the parse; b becomes empty but stays present.
    ASSERT_EQ(t.FromXMLText("<T b=\"a\x80z\"/>"), 0);
    EXPECT_TRUE(t.b.empty());
    EXPECT_FALSE(t.AttributeIsNull(&t.b));
}

TEST(XmlObject, DeepNestingIsRefusedWithoutCrashing)
{
    std::string doc = "<T>";
    // 5000 nested C elements: the result only has to be nonzero, without a crash.
    for (int i = 0; i < 5000; ++i)
        doc += "<C>";
    for (int i = 0; i < 5000; ++i)
        doc += "</C>";
    doc += "</T>";
    T t;
    EXPECT_NE(t.FromXMLText(doc), 0);
}

TEST(XmlObject, CopyIsDeepAndOutlivesTheOriginal)
{
    auto src = std::make_unique<T>();
    // The text is long so that it lives on the heap; the copy must still hold it after src is
    // destroyed.
    ASSERT_EQ(src->FromXMLText("<T b=\"text that is long enough to live on the heap\" c=\"true\"><C v=\"7\"/>"
                               "<L><I n=\"one\"/><I n=\"two\"/></L></T>"),
              0);
    src->list.AddChild(NewItem("three"));
    T copy;
    // The stale item must be replaced, not kept: the copy ends with exactly the source's three
    // items.
    copy.list.AddChild(NewItem("stale"));
    ASSERT_TRUE(copy.CopyFrom(*src));
    EXPECT_TRUE(copy.Equals(*src));
    // The parsed marks are copied along with the values.
    EXPECT_TRUE(copy.AttributeWasParsed(&copy.b));
    EXPECT_FALSE(copy.AttributeWasParsed(&copy.a));
    const std::string expect = src->toString();
    src.reset();
    EXPECT_EQ(copy.toString(), expect);
    ASSERT_EQ(copy.list.Count(), 3u);
    EXPECT_EQ(copy.list.ItemAs<TItem>(2)->n, L"three");

    // Another class is refused.
    TChild other;
    // Both CopyFrom and Equals return false for an object of another class.
    EXPECT_FALSE(copy.CopyFrom(other));
    EXPECT_FALSE(copy.Equals(other));
}

TEST(XmlObject, EqualsLooksAtWhatIsPresent)
{
    T x, y;
    EXPECT_TRUE(x.Equals(y));
    y.a = 6;  // assigned but not marked: not part of the document
    EXPECT_TRUE(x.Equals(y));
    // Once marked, 6 against an absent a counts as a difference.
    y.SetAttributeNull(&y.a, false);
    EXPECT_FALSE(x.Equals(y));
    x.a = 6;
    x.SetAttributeNull(&x.a, false);
    EXPECT_TRUE(x.Equals(y));
    // A list item present on one side only makes the trees differ.
    x.list.AddChild(NewItem("i"));
    EXPECT_FALSE(x.Equals(y));
}

TEST(XmlObject, ListOwnsItsItemsAndRefusesNull)
{
    TList l;
    // A null item is refused with false.
    EXPECT_FALSE(l.AddChild(nullptr));
    EXPECT_TRUE(l.AddChild(NewItem("a")));
    EXPECT_TRUE(l.AddChild(NewItem("b")));
    EXPECT_TRUE(l.HasChildElements());
    EXPECT_EQ(l.toString(), "<L><I n=\"a\"/><I n=\"b\"/></L>");
    // SetToDefaults empties the list.
    l.SetToDefaults();
    EXPECT_EQ(l.Count(), 0u);
    EXPECT_FALSE(l.HasChildElements());
    EXPECT_TRUE(l.IsCollection());
    EXPECT_EQ(l.toString(), "<L></L>");
}

TEST(XmlObject, TwoMembersOfOneNameAreBothReadAndPrintedOnce)
{
    TAlias a;
    // The attribute order in the document does not matter; both members bound to items are filled.
    ASSERT_EQ(a.FromXMLText("<A items=\"/tmp;/var\" id=\"3\" extra=\"1\"/>"), 0);
    EXPECT_EQ(a.TBase::items, L"/tmp;/var");
    EXPECT_EQ(a.items, L"/tmp;/var");
    EXPECT_TRUE(a.AttributeWasParsed(&a.items));
    EXPECT_TRUE(a.AttributeWasParsed(&a.TBase::items));
    // items prints once, at TBase's position between id and extra.
    EXPECT_EQ(a.toString(), "<A id=\"3\" items=\"/tmp;/var\" extra=\"1\"/>");

    // Either member alone makes the attribute present; it prints where the name was first declared.
    TAlias b;
    b.items = L"own";
    b.SetAttributeNull(&b.items, false);
    EXPECT_EQ(b.toString(), "<A items=\"own\"/>");
    TAlias c;
    // CopyFrom carries both members, so the copy prints the same.
    ASSERT_TRUE(c.CopyFrom(a));
    EXPECT_EQ(c.toString(), a.toString());
}

TEST(XmlObject, EnumerationReportsTypesDefaultsAndMarks)
{
    T t;
    t.b = L"v";
    t.SetAttributeNull(&t.b, false);
    std::vector<AttributeInfo> v = t.EnumAttributes();
    // Only T's own four attributes are listed, not the child's v; child objects are counted
    // separately (C and L).
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[0].name, "a");
    EXPECT_EQ(v[0].type, AttrType::Int32);
    EXPECT_EQ(v[0].defaultValue, "5");
    EXPECT_EQ(v[1].type, AttrType::Text);
    EXPECT_TRUE(v[1].present);
    EXPECT_EQ(v[1].value, "v");
    EXPECT_EQ(v[2].type, AttrType::Bool);
    EXPECT_EQ(v[2].defaultValue, "false");
    EXPECT_EQ(v[3].type, AttrType::Int64);
    EXPECT_EQ(t.EnumChildObjects().size(), 2u);
}

TEST(Utf8, ValidatorRefusesWhatIsNotUtf8)
{
    // Accepted: ASCII and well-formed two-, three- and four-byte sequences up to the highest code
    // point. Refused: a stray continuation byte, truncated sequences, overlong forms, a surrogate,
    // values above the highest code point, and lead bytes F5 and FF.
    struct Case {
        const char *s;
        bool ok;
    } cases[] = {
        {"", true},
        {"plain", true},
        {"Z\xC3\xBCrich", true},
        {"\xE2\x82\xAC", true},
        {"\xF0\x9F\x98\x80", true},
        {"\xF4\x8F\xBF\xBF", true},
        {"\x80", false},
        {"\xC3", false},
        {"\xC0\xAF", false},          // overlong
        {"\xE0\x80\xAF", false},      // overlong
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"\xE2\x82", false},
        {"a\xFF", false},
    };
    for (const Case &k : cases) {
        EXPECT_EQ(IsValidUtf8(k.s, strlen(k.s)), k.ok) << k.s;
        // Utf8ToWx returns empty exactly when its input is invalid or empty.
        EXPECT_EQ(Utf8ToWx(k.s).empty(), !k.ok || !*k.s) << k.s;
    }
    // A null pointer yields empty text.
    EXPECT_TRUE(Utf8ToWx(nullptr).empty());
    // Valid UTF-8 survives a round trip through wxString unchanged.
    EXPECT_EQ(WxToUtf8(Utf8ToWx("Z\xC3\xBCrich")), "Z\xC3\xBCrich");
}

// The core's own children.

TEST(CoreObjects, IdentifiedEntriesDeclareIdThenName)
{
    // CSchedule declares id, name and hours, in that order.
    CSchedule s;
    std::vector<AttributeInfo> v = s.EnumAttributes();
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0].name, "id");
    EXPECT_EQ(v[0].type, AttrType::Int32);
    EXPECT_EQ(v[1].name, "name");
    EXPECT_EQ(v[1].type, AttrType::Text);
    EXPECT_EQ(v[2].name, "hours");

    CScanStatus st;
    v = st.EnumAttributes();
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0].type, AttrType::Bool);
    EXPECT_EQ(v[1].type, AttrType::Int32);
    EXPECT_EQ(v[2].type, AttrType::Int32);
    st.scanStatus = 4;
    // Marking one attribute of a fresh CScanStatus prints only that attribute.
    st.SetAttributeNull(&st.scanStatus, false);
    EXPECT_EQ(st.toString(), "<ScanStatus scanStatus=\"4\"/>");
}

TEST(CoreObjects, SchedulesAreFoundById)
{
    // Seven blocks of 24 characters make the 168-character hours value.
    const std::string hours(24, '1');
    std::string all;
    for (int d = 0; d < 7; ++d)
        all += hours;
    CSchedules s;
    ASSERT_EQ(s.FromXMLText("<Schedules><Schedule id=\"4\" name=\"always\" hours=\"" + all +
                            "\"/><Schedule id=\"9\" name=\"never\" hours=\"" + std::string(168, '0') +
                            "\"/></Schedules>"),
              0);
    ASSERT_NE(s.Find(4), nullptr);
    EXPECT_EQ(s.Find(4)->hours.length(), 168u);
    EXPECT_EQ(s.Find(9)->name, L"never");
    // Find returns nullptr for an id not in the list.
    EXPECT_EQ(s.Find(5), nullptr);
}

TEST(CoreObjects, ProxyPasswordSetterMarksThePassword)
{
    CProxyConfigurations l;
    ASSERT_EQ(l.FromXMLText("<ProxyConfigurations><ProxyConfiguration id=\"2\" address=\"proxy.example\" port=\"8080\" "
                            "type=\"1\" user=\"u\"/></ProxyConfigurations>"),
              0);
    CProxyConfiguration *p = l.Find(2);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->address, L"proxy.example");
    EXPECT_EQ(p->port, 8080);
    EXPECT_EQ(p->type, 1);
    EXPECT_EQ(p->user, L"u");
    // The password is not in the document, so it stays absent.
    EXPECT_TRUE(p->AttributeIsNull(&p->password));
    // SetPassword with empty text still marks the password present, so it prints as password="".
    p->SetPassword(wxString());
    EXPECT_NE(l.toString().find("password=\"\""), std::string::npos);
    p->SetPassword("p\xC3\xA4ss\"");
    // The quote in the password is escaped as &quot; on output.
    EXPECT_NE(l.toString().find("password=\"p\xC3\xA4ss&quot;\""), std::string::npos);
    // A null C string clears the text but keeps it present.
    p->SetPassword(static_cast<const char *>(nullptr));
    EXPECT_TRUE(p->password.empty());
    EXPECT_FALSE(p->AttributeIsNull(&p->password));
    EXPECT_EQ(l.Find(3), nullptr);
}

TEST(CoreObjects, FeaturesWalkYieldsTheActiveNames)
{
    CFeatures f;
    ASSERT_EQ(f.FromXMLText("<Features><Feature name=\"AM\" state=\"1\"/><Feature name=\"IM\" state=\"0\"/>"
                            "<Feature name=\"SAP\" state=\"1\"/><Feature name=\"FW\"/></Features>"),
              0);
    std::vector<wxString> active;
    // Children walks the items in document order, and each must be a CFeature. FW has no state
    // attribute and is not counted as active.
    for (XMLObject *o : f.Children()) {
        auto *it = dynamic_cast<CFeature *>(o);
        ASSERT_NE(it, nullptr);
        if (it->state == 1)
            active.push_back(it->name);
    }
    EXPECT_EQ(active, (std::vector<wxString>{L"AM", L"SAP"}));
}
