/*
 * Binds C++ members to the attributes of an XML element and its child objects, reading documents
 * through tinyxml2 and printing them by hand. Subclasses register members with AddAttribute and
 * child objects with AddChild; each registration keeps a typed pointer in an Attr, so parsing
 * writes straight into the members and printing reads them back. FromXML and FromXMLText reset the
 * whole tree to defaults, then ParseElement walks attributes and child elements recursively,
 * gathering refused values in the root's rejected_. XMLObjectList adds owned items, made by
 * CreateListElement for each child element named ChildElementName, which parse, print, copy and
 * compare after the fixed children.
 */
#include "zqa_xml_object.h"

#include <cstring>
#include <strings.h>
#include <istream>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <ostream>
#include <typeinfo>

#include <tinyxml2.h>

namespace ZqaCore {

// ---------------------------------------------------------------------------------------------------
// UTF-8

bool IsValidUtf8(const char *s, size_t len)
{
    // A null pointer is refused even with len 0; a non-null empty range is valid because the loop
    // never runs.
    if (!s)
        return false;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
    size_t i = 0;
    while (i < len) {
        unsigned c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t n;
        uint32_t cp;
        // Lead bytes: C2..DF start two-byte forms (C0 and C1 could only encode overlong ones),
        // E0..EF three-byte and F0..F4 four-byte forms; n counts the continuation bytes that must
        // follow, and any other byte, including a stray continuation byte, fails.
        if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The lead needs n bytes after it, i + n < len; e.g. len 3, i 1, n 2 leaves only one byte
        // and fails.
        if (len - i <= n)
            return false;
        for (size_t k = 1; k <= n; ++k) {
            unsigned cc = p[i + k];
            if ((cc & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Two-byte overlongs are already excluded by the C2 lower bound; e.g. E0 80 80 decodes to
        // 0, below 0x800, and is refused.
        if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;  // overlong or out of range
        // e.g. ED A0 80 decodes to 0xD800 and is refused.
        if (cp >= 0xD800 && cp <= 0xDFFF)
            return false;  // surrogate halves are not characters
        i += n + 1;
    }
    return true;
}

wxString Utf8ToWx(const char *s)
{
    if (!s)
        return wxString();
    return Utf8ToWx(s, std::strlen(s));
}

wxString Utf8ToWx(const char *s, size_t len)
{
    // Invalid input yields an empty string rather than partly decoded text, so callers cannot tell
    // empty from invalid.
    if (!s || len == 0 || !IsValidUtf8(s, len))
        return wxString();
    return wxString::FromUTF8(s, len);
}

std::string WxToUtf8(const wxString &s)
{
    if (s.empty())
        return std::string();
    wxScopedCharBuffer b = s.utf8_str();
    // The length comes from the buffer, so embedded NUL characters are kept.
    return std::string(b.data(), b.length());
}

// ---------------------------------------------------------------------------------------------------
// Attribute descriptors

struct XMLObject::Attr {
    // wname keeps the registered name; name is its UTF-8 form, the one compared with document
    // names and printed.
    wxString wname;
    std::string name;
    AttrType type;
    void *member;
    bool key;
    int64_t idef;
    bool bdef;
    // present means the member holds a value to print: a successful SetAttributeFrom, CopyOwn or
    // SetAttributeNull(false) sets it, SetToDefaults and SetAttributeNull(true) clear it.
    bool present = false;
    // parsed is set only by a successful SetAttributeFrom (or copied by CopyOwn) and cleared by
    // SetToDefaults.
    bool parsed = false;
    bool ranged = false;  // number attributes: lo..hi bound the document's values
    int64_t lo = 0;
    int64_t hi = 0;
    // Index of the first attribute declared with the same name (the one that prints), or -1 when this
    // is the first. Two members may bind to one attribute: both are read, the value prints once.
    int first = -1;
};

namespace {

bool ParseInteger(const char *s, int64_t lo, int64_t hi, int64_t &out)
{
    // Plain decimal with an optional sign; no whitespace, hex or empty digits.
    if (!s || !*s)
        return false;
    const char *p = s;
    bool neg = false;
    if (*p == '-' || *p == '+') {
        neg = *p == '-';
        ++p;
    }
    if (!*p)
        return false;
    // Magnitude limit for the sign at hand, computed without overflowing.
    uint64_t limit = neg ? static_cast<uint64_t>(-(lo + 1)) + 1 : static_cast<uint64_t>(hi);
    uint64_t v = 0;
    for (; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        unsigned d = static_cast<unsigned>(*p - '0');
        // v * 10 + d stays within limit exactly when v <= (limit - d) / 10; e.g. limit 2147483647,
        // v 214748364: d 7 passes to 2147483647, d 8 gives 214748363 and is refused.
        if (v > (limit - d) / 10)
            return false;
        v = v * 10 + d;
    }
    // Negated as -(v - 1) - 1 so that v = 2^63 becomes INT64_MIN without forming an out-of-range
    // positive value.
    if (neg)
        out = v == 0 ? 0 : static_cast<int64_t>(-(v - 1)) - 1;
    else
        out = static_cast<int64_t>(v);
    return true;
}

bool ParseBool(const char *s, bool &out)
{
    if (!s)
        return false;
    // Only these four exact, case-sensitive spellings; "TRUE" or "yes" is refused.
    if (!std::strcmp(s, "true") || !std::strcmp(s, "1")) {
        out = true;
        return true;
    }
    if (!std::strcmp(s, "false") || !std::strcmp(s, "0")) {
        out = false;
        return true;
    }
    return false;
}

void AppendEscaped(std::string &out, const std::string &v)
{
    for (unsigned char c : v) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default:
            if (c == 0)
                break;  // not representable in XML
            // Control characters become decimal references, e.g. a newline becomes "&#10;", so a
            // parser's attribute-value normalisation does not turn them into spaces; bytes from
            // 0x80 pass unchanged, so UTF-8 text stays intact.
            if (c < 0x20) {
                out += "&#";
                out += std::to_string(c);
                out += ';';
            } else {
                out += static_cast<char>(c);
            }
        }
    }
}

// A refused value is kept for its report only this far: a document may carry any amount of text there.
const size_t kRejectedValueMax = 64;

void Indent(std::string &out, int depth)
{
    // Two spaces per level; depth 0 or below adds nothing.
    if (depth > 0)
        out.append(static_cast<size_t>(depth) * 2, ' ');
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// XMLObject

XMLObject::XMLObject(bool collection, bool selfClosing) : collection_(collection), selfClosing_(selfClosing) {}

XMLObject::~XMLObject() = default;

void XMLObject::Declare(const wchar_t *name, AttrType type, void *member, bool key, int64_t idef, bool bdef)
{
    Attr a;
    a.wname = name;
    a.name = WxToUtf8(a.wname);
    a.type = type;
    a.member = member;
    a.key = key;
    a.idef = idef;
    a.bdef = bdef;
    // Only earlier first declarations are searched, so first always points to the original of a
    // name, never to another twin.
    for (size_t i = 0; i < attrs_.size(); ++i) {
        if (attrs_[i].first < 0 && attrs_[i].name == a.name) {
            a.first = static_cast<int>(i);
            break;
        }
    }
    attrs_.push_back(a);
}

void XMLObject::AddAttribute(const wchar_t *name, int32_t *member, int32_t def, bool key)
{
    *member = def;
    // The member takes its default at registration, so it holds it before any parse.
    Declare(name, AttrType::Int32, member, key, def, false);
}

void XMLObject::AddAttribute(const wchar_t *name, int64_t *member, int64_t def, bool key)
{
    *member = def;
    Declare(name, AttrType::Int64, member, key, def, false);
}

void XMLObject::AddAttribute(const wchar_t *name, wxString *member, bool key)
{
    member->clear();
    Declare(name, AttrType::Text, member, key, 0, false);
}

void XMLObject::AddAttribute(const wchar_t *name, bool *member, bool def)
{
    *member = def;
    Declare(name, AttrType::Bool, member, false, 0, def);
}

void XMLObject::AddAttribute(const wchar_t *name, bool *member)
{
    // Without a default argument the member's current value becomes its default, so it must be
    // initialised before this call.
    Declare(name, AttrType::Bool, member, false, 0, *member);
}

bool XMLObject::AddChild(XMLObject *child)
{
    if (!child || child == this)
        return false;
    // Stored as a raw pointer and not deleted by the base destructor: the caller keeps the child
    // alive as long as this object. Only null and this object are refused.
    children_.push_back(child);
    return true;
}

XMLObject::Attr *XMLObject::FindAttr(const void *member)
{
    return const_cast<Attr *>(static_cast<const XMLObject *>(this)->FindAttr(member));
}

const XMLObject::Attr *XMLObject::FindAttr(const void *member) const
{
    // Own attributes first, then each fixed child depth-first; the first match wins and list items
    // are not searched.
    for (const Attr &a : attrs_)
        if (a.member == member)
            return &a;
    for (const XMLObject *c : children_)
        if (const Attr *a = c->FindAttr(member))
            return a;
    return nullptr;
}

bool XMLObject::SetAttributeRange(const void *member, int64_t lo, int64_t hi)
{
    // Unlike FindAttr this looks only at this object's own attributes, and only the first numeric
    // Attr bound to the member gets the range. The range is checked when a document is parsed, not
    // when code assigns the member.
    for (Attr &a : attrs_) {
        if (a.member != member || (a.type != AttrType::Int32 && a.type != AttrType::Int64))
            continue;
        a.ranged = true;
        a.lo = lo;
        a.hi = hi;
        return true;
    }
    return false;
}

bool XMLObject::SetAttributeNull(const void *member, bool null)
{
    Attr *a = FindAttr(member);
    if (!a)
        return false;
    // Marking non-null sets present even when nothing was parsed, so the member's current value
    // will print.
    a->present = !null;
    return true;
}

bool XMLObject::AttributeIsNull(const void *member) const
{
    const Attr *a = FindAttr(member);
    // An unknown member counts as null.
    return !a || !a->present;
}

bool XMLObject::AttributeWasParsed(const void *member) const
{
    const Attr *a = FindAttr(member);
    return a && a->parsed;
}

std::string XMLObject::AttrText(const Attr &a) const
{
    switch (a.type) {
    case AttrType::Int32: return std::to_string(*static_cast<const int32_t *>(a.member));
    case AttrType::Int64: return std::to_string(*static_cast<const int64_t *>(a.member));
    // Spelled as ParseBool accepts, so printed output reads back unchanged.
    case AttrType::Bool: return *static_cast<const bool *>(a.member) ? "true" : "false";
    case AttrType::Text: return WxToUtf8(*static_cast<const wxString *>(a.member));
    }
    return std::string();
}

void XMLObject::SetToDefaults()
{
    for (Attr &a : attrs_) {
        switch (a.type) {
        case AttrType::Int32: *static_cast<int32_t *>(a.member) = static_cast<int32_t>(a.idef); break;
        case AttrType::Int64: *static_cast<int64_t *>(a.member) = a.idef; break;
        case AttrType::Bool: *static_cast<bool *>(a.member) = a.bdef; break;
        // Text attributes store no default and reset to empty.
        case AttrType::Text: static_cast<wxString *>(a.member)->clear(); break;
        }
        a.present = false;
        a.parsed = false;
    }
    for (XMLObject *c : children_)
        c->SetToDefaults();
    // Each object clears its own list; ParseElement fills only the root's, because FromXMLText
    // passes the root's down.
    rejected_.clear();
}

int XMLObject::SetAttribute(const char *name, const char *value)
{
    return SetAttributeFrom(name, value, nullptr, nullptr);
}

int XMLObject::SetAttributeFrom(const char *name, const char *value, const char *element,
                                std::vector<RejectedValue> *rejected)
{
    int rc = -1;
    // Every declared attribute with this name receives the value, so two members bound to one name
    // are both set; rc stays -1 only when no attribute has the name.
    for (Attr &a : attrs_) {
        if (a.name != name)
            continue;
        bool ok = true;
        bool inRange = true;
        switch (a.type) {
        case AttrType::Int32:
        case AttrType::Int64: {
            const bool wide = a.type == AttrType::Int64;
            int64_t v;
            ok = ParseInteger(value, wide ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int32_t>::min(),
                              wide ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int32_t>::max(), v);
            // inRange stays true when parsing failed, so the report marks a range refusal only for
            // a readable number; e.g. "300" for a member ranged 0..100 is refused as out of range,
            // "abc" is refused without that mark.
            inRange = !ok || !a.ranged || (v >= a.lo && v <= a.hi);
            ok = ok && inRange;
            if (ok && wide)
                *static_cast<int64_t *>(a.member) = v;
            else if (ok)
                *static_cast<int32_t *>(a.member) = static_cast<int32_t>(v);
            break;
        }
        case AttrType::Bool: {
            bool v;
            ok = ParseBool(value, v);
            if (ok)
                *static_cast<bool *>(a.member) = v;
            break;
        }
        case AttrType::Text:
            *static_cast<wxString *>(a.member) = Utf8ToWx(value);
            break;
        }
        if (ok) {
            a.present = true;
            a.parsed = true;
            if (rc < 0)
                rc = 0;
        } else {
            // Left out: the member keeps what it held, the default after a parse's reset.
            rc = XML_PARSE_BAD_VALUE;
            // Only the first declaration of a name records a report, so twin bindings refusing one
            // value add no second entry; the value is cut to kRejectedValueMax bytes.
            if (rejected && a.first < 0)
                rejected->push_back({element ? element : WxToUtf8(GetElementName()), a.name,
                                     std::string(value ? value : "").substr(0, kRejectedValueMax), !inRange});
        }
    }
    return rc;
}

// Unknown attributes and elements are dropped by default; subclasses override these hooks to keep
// them.
void XMLObject::OnUnhandledAttribute(const char *, const char *) {}

void XMLObject::OnUnhandledChildElement(const tinyxml2::XMLElement &) {}

bool XMLObject::ElementNameMatches(const char *utf8Name) const
{
    // Compared in UTF-8; a null name never matches.
    return utf8Name && WxToUtf8(GetElementName()) == utf8Name;
}

XMLObject *XMLObject::FindChildElement(const char *utf8Name) const
{
    // The first fixed child with the name; list items are not searched.
    for (XMLObject *c : children_)
        if (c->ElementNameMatches(utf8Name))
            return c;
    return nullptr;
}

int XMLObject::ParseElement(const tinyxml2::XMLElement &el, std::vector<RejectedValue> *rejected)
{
    // Holds the first non-zero code from any attribute or child, and later codes do not replace
    // it.
    int rc = 0;
    for (const tinyxml2::XMLAttribute *at = el.FirstAttribute(); at; at = at->Next()) {
        int r = SetAttributeFrom(at->Name(), at->Value(), el.Name(), rejected);
        if (r < 0)
            OnUnhandledAttribute(at->Name(), at->Value());
        else if (r != 0 && rc == 0)
            rc = r;
    }
    // Runs after every attribute is set and before any child element is read.
    EndAttributes();

    XMLObjectList *list = dynamic_cast<XMLObjectList *>(this);
    const std::string itemName = list ? WxToUtf8(list->ChildElementName()) : std::string();
    // Each member child takes the first element of its name; later duplicates are ignored.
    std::vector<bool> used(children_.size(), false);
    for (const tinyxml2::XMLElement *c = el.FirstChildElement(); c; c = c->NextSiblingElement()) {
        int r = 0;
        bool matched = false;
        for (size_t i = 0; i < children_.size(); ++i) {
            // used lets two fixed children with the same element name take successive elements in
            // document order.
            if (!used[i] && children_[i]->ElementNameMatches(c->Name())) {
                used[i] = true;
                matched = true;
                r = children_[i]->ParseElement(*c, rejected);
                break;
            }
        }
        // Fixed children win over list items of the same name; a matching element beyond them
        // becomes a new item appended in document order.
        if (!matched && list && itemName == c->Name()) {
            std::unique_ptr<XMLObject> item(list->CreateListElement());
            if (item) {
                r = item->ParseElement(*c, rejected);
                // Pushed before release, so if push_back throws the unique_ptr still frees the
                // item.
                list->items_.push_back(item.get());
                item.release();
            }
            // Counted as handled even when CreateListElement returns null, so the element is
            // dropped instead of reaching OnUnhandledChildElement.
            matched = true;
        }
        if (!matched)
            OnUnhandledChildElement(*c);
        if (r != 0 && rc == 0)
            rc = r;
    }
    // Runs once all child elements, including list items, have been parsed.
    EndElement();
    return rc;
}

int XMLObject::FromXMLText(const char *data, size_t len)
{
    try {
        // Reset before anything can fail, so every failure leaves defaults rather than an earlier
        // document's values; after bad_alloc members may be partly filled.
        SetToDefaults();
        if (!data)
            return XML_PARSE_MALFORMED;
        tinyxml2::XMLDocument doc;
        if (doc.Parse(data, len) != tinyxml2::XML_SUCCESS)
            return XML_PARSE_MALFORMED;
        const tinyxml2::XMLElement *root = doc.RootElement();
        if (!root)
            return XML_PARSE_MALFORMED;
        // The root element's name must be this object's element name.
        if (!ElementNameMatches(root->Name()))
            return XML_PARSE_WRONG_ROOT;
        return ParseElement(*root, &rejected_);
    } catch (const std::bad_alloc &) {
        return XML_PARSE_NO_MEMORY;
    }
}

int XMLObject::FromXML(std::istream &in, const char *encoding)
{
    // A null encoding is taken as UTF-8; any other name than UTF-8 or UTF8, compared
    // case-insensitively, resets to defaults like a failed parse.
    if (encoding && strcasecmp(encoding, "UTF-8") != 0 && strcasecmp(encoding, "UTF8") != 0) {
        SetToDefaults();
        return XML_PARSE_BAD_ENCODING;
    }
    std::string text;
    try {
        // Reads the stream to its end before parsing.
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::bad_alloc &) {
        SetToDefaults();
        return XML_PARSE_NO_MEMORY;
    }
    return FromXMLText(text.data(), text.size());
}

void XMLObject::PrintAttributes(std::string &out) const
{
    for (size_t i = 0; i < attrs_.size(); ++i) {
        const Attr &a = attrs_[i];
        if (a.first >= 0)
            continue;  // printed at the first declaration of its name
        // The value comes from the first present binding among the declaration and its twins; e.g.
        // if the first is absent and a twin is present, the first's name prints with the twin's
        // value. An absent attribute is left out entirely.
        const Attr *src = a.present ? &a : nullptr;
        for (size_t k = i + 1; !src && k < attrs_.size(); ++k)
            if (attrs_[k].first == static_cast<int>(i) && attrs_[k].present)
                src = &attrs_[k];
        if (!src)
            continue;
        out += ' ';
        out += a.name;
        out += "=\"";
        AppendEscaped(out, AttrText(*src));
        out += '"';
    }
}

void XMLObject::PrintChildElements(std::string &out, int depth, bool pretty) const
{
    for (const XMLObject *c : children_)
        c->PrintElement(out, c->GetElementName(), depth, pretty);
}

void XMLObject::PrintElement(std::string &out, const wxString &name, int depth, bool pretty) const
{
    // BeforePrint runs before any output of this element, including from toString and ToXML.
    BeforePrint();
    const std::string n = WxToUtf8(name);
    if (pretty)
        Indent(out, depth);
    out += '<';
    out += n;
    PrintAttributes(out);
    // A childless element prints as "<n .../>" when selfClosing_, else as "<n ...></n>".
    if (HasChildElements()) {
        out += '>';
        if (pretty)
            out += '\n';
        PrintChildElements(out, depth + 1, pretty);
        if (pretty)
            Indent(out, depth);
        out += "</";
        out += n;
        out += '>';
    } else if (selfClosing_) {
        out += "/>";
    } else {
        out += "></";
        out += n;
        out += '>';
    }
    if (pretty)
        out += '\n';
}

bool XMLObject::ToXML(std::ostream &out, int indent, bool pretty) const
{
    std::string s;
    // A negative indent is taken as 0.
    PrintElement(s, GetElementName(), indent < 0 ? 0 : indent, pretty);
    out.write(s.data(), static_cast<std::streamsize>(s.size()));
    return static_cast<bool>(out);
}

std::string XMLObject::toString(bool pretty) const
{
    std::string s;
    PrintElement(s, GetElementName(), 0, pretty);
    return s;
}

bool XMLObject::HasChildElements() const
{
    return !children_.empty();
}

std::vector<AttributeInfo> XMLObject::EnumAttributes() const
{
    std::vector<AttributeInfo> v;
    v.reserve(attrs_.size());
    for (const Attr &a : attrs_) {
        AttributeInfo i;
        i.name = a.name;
        i.type = a.type;
        i.key = a.key;
        i.present = a.present;
        i.parsed = a.parsed;
        // value is the member's current text even when the attribute is not present; defaultValue
        // stays empty for text attributes.
        i.value = AttrText(a);
        i.ranged = a.ranged;
        i.lo = a.lo;
        i.hi = a.hi;
        switch (a.type) {
        case AttrType::Int32:
        case AttrType::Int64: i.defaultValue = std::to_string(a.idef); break;
        case AttrType::Bool: i.defaultValue = a.bdef ? "true" : "false"; break;
        case AttrType::Text: break;
        }
        v.push_back(std::move(i));
    }
    return v;
}

std::vector<XMLObject *> XMLObject::EnumChildObjects() const
{
    // Fixed children first, then list items; ownership is unchanged.
    std::vector<XMLObject *> v(children_);
    if (const XMLObjectList *l = dynamic_cast<const XMLObjectList *>(this))
        v.insert(v.end(), l->items_.begin(), l->items_.end());
    return v;
}

bool XMLObject::CopyOwn(const XMLObject &other)
{
    // Requires the same dynamic type and the same attribute and child counts; attributes pair up
    // by position, and a type mismatch stops the copy with earlier ones already copied.
    if (typeid(*this) != typeid(other) || attrs_.size() != other.attrs_.size() ||
        children_.size() != other.children_.size())
        return false;
    for (size_t i = 0; i < attrs_.size(); ++i) {
        Attr &d = attrs_[i];
        const Attr &s = other.attrs_[i];
        if (d.type != s.type)
            return false;
        switch (d.type) {
        case AttrType::Int32: *static_cast<int32_t *>(d.member) = *static_cast<const int32_t *>(s.member); break;
        case AttrType::Int64: *static_cast<int64_t *>(d.member) = *static_cast<const int64_t *>(s.member); break;
        case AttrType::Bool: *static_cast<bool *>(d.member) = *static_cast<const bool *>(s.member); break;
        case AttrType::Text:
            // A deep copy: wxString may share its buffer, and the copy must outlive the original.
            {
            const wxString &src = *static_cast<const wxString *>(s.member);
            *static_cast<wxString *>(d.member) = wxString(src.wc_str(), src.length());
        }
            break;
        }
        d.present = s.present;
        d.parsed = s.parsed;
    }
    bool ok = true;
    for (size_t i = 0; i < children_.size(); ++i)
        ok = children_[i]->CopyOwn(*other.children_[i]) && ok;
    XMLObjectList *dl = dynamic_cast<XMLObjectList *>(this);
    const XMLObjectList *sl = dynamic_cast<const XMLObjectList *>(&other);
    if (dl && sl) {
        // Existing items are deleted and rebuilt from the source; an item that cannot be created
        // or copied is skipped and makes the result false.
        dl->DeleteChildren();
        for (const XMLObject *it : sl->items_) {
            std::unique_ptr<XMLObject> n(dl->CreateListElement());
            if (!n || !n->CopyOwn(*it)) {
                ok = false;
                continue;
            }
            dl->items_.push_back(n.get());
            n.release();
        }
    }
    return ok;
}

bool XMLObject::CopyFrom(const XMLObject &other)
{
    // Copying into itself changes nothing; on bad_alloc the result is false and the copy may be
    // partial.
    if (&other == this)
        return true;
    try {
        return CopyOwn(other);
    } catch (const std::bad_alloc &) {
        return false;
    }
}

bool XMLObject::Equals(const XMLObject &other) const
{
    if (&other == this)
        return true;
    if (typeid(*this) != typeid(other) || attrs_.size() != other.attrs_.size() ||
        children_.size() != other.children_.size())
        return false;
    for (size_t i = 0; i < attrs_.size(); ++i) {
        const Attr &a = attrs_[i];
        const Attr &b = other.attrs_[i];
        // Absent attributes are equal whatever their members hold; present ones compare by printed
        // text, and parsed is ignored.
        if (a.type != b.type || a.present != b.present)
            return false;
        if (a.present && AttrText(a) != other.AttrText(b))
            return false;
    }
    for (size_t i = 0; i < children_.size(); ++i)
        if (!children_[i]->Equals(*other.children_[i]))
            return false;
    const XMLObjectList *al = dynamic_cast<const XMLObjectList *>(this);
    const XMLObjectList *bl = dynamic_cast<const XMLObjectList *>(&other);
    // Items are compared only when both sides are lists, by count and then pairwise.
    if (al && bl) {
        if (al->items_.size() != bl->items_.size())
            return false;
        for (size_t i = 0; i < al->items_.size(); ++i)
            if (!al->items_[i]->Equals(*bl->items_[i]))
                return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------
// XMLObjectList

XMLObjectList::XMLObjectList(bool collection, bool selfClosing) : XMLObject(collection, selfClosing) {}

XMLObjectList::~XMLObjectList()
{
    // The list owns its items and deletes them; fixed children are not deleted.
    DeleteChildren();
}

bool XMLObjectList::AddChild(XMLObject *item)
{
    if (!item || item == this)
        return false;
    // Items added here become owned by the list and are deleted by DeleteChildren.
    items_.push_back(item);
    return true;
}

void XMLObjectList::DeleteChildren()
{
    for (XMLObject *it : items_)
        delete it;
    items_.clear();
}

void XMLObjectList::SetToDefaults()
{
    // Items go first, so a parse starts with an empty list.
    DeleteChildren();
    XMLObject::SetToDefaults();
}

bool XMLObjectList::HasChildElements() const
{
    return !items_.empty() || XMLObject::HasChildElements();
}

void XMLObjectList::PrintChildElements(std::string &out, int depth, bool pretty) const
{
    // Fixed children print before items; each item prints under ChildElementName, whatever its own
    // element name.
    XMLObject::PrintChildElements(out, depth, pretty);
    const wxString name = ChildElementName();
    for (const XMLObject *it : items_)
        it->PrintElement(out, name, depth, pretty);
}

}  // namespace ZqaCore
