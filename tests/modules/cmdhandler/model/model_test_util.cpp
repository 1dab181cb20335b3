/*
 * Turns the attribute tables in the included files into one case per XML element, then uses those
 * cases to write test documents: NonDefault picks a value for each attribute that differs from its
 * default, Escape makes it fit inside double quotes, and NonDefaultDocument joins the attributes
 * into an element. ReadPlain parses a document back into its root name, attributes and child names
 * so tests can compare them.
 */
#include "model_test_util.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "am_config.h"
#include "am_event.h"
#include "am_global_config.h"
#include "am_im_event.h"
#include "am_setting_elements.h"
#include "am_status.h"
#include "am_vm_config.h"
#include "am_wendal_event.h"

namespace mtest {

const std::vector<ElementCase> &AllElements()
{
    using namespace ZqaPluginAm;
// Each table row becomes a case holding the class name as text, the element name, a factory that
// makes a new object of that class, and the row's attributes.
#define ELEMENT(cls, el, ...) \
    {#cls, el, [] { return std::unique_ptr<ZqaCore::XMLObject>(new cls); }, std::vector<AttrRow> __VA_ARGS__},
    // Built once, on the first call, and then shared by every caller.
    static const std::vector<ElementCase> all = {
#include "element_tables.inc"
#include "record_tables.inc"
    };
#undef ELEMENT
    return all;
}

const ElementCase &Element(const std::string &element)
{
    for (const ElementCase &c : AllElements())
        if (element == c.element)
            return c;
    throw std::runtime_error("no table for " + element);
}

std::string NonDefault(const AttrRow &r, size_t k)
{
    switch (r.type) {
    case 'b': return std::string(r.def) == "true" ? "false" : "true";
    case 'i': {
        // Odd k gives a negative value and even k a positive one, so k=3 gives -1003 and k=4 gives
        // 1004.
        long v = k % 2 ? -(1000 + static_cast<long>(k)) : 1000 + static_cast<long>(k);
        // If the row has a range and v falls outside it, v moves inside; with lo=0, hi=10, k=3
        // this gives 4, and it moves one more step if that equals the default.
        if (r.hi >= r.lo && (v < r.lo || v > r.hi)) {
            v = static_cast<long>(std::min<int64_t>(r.lo + 1 + static_cast<int64_t>(k) % (r.hi - r.lo), r.hi));
            if (std::to_string(v) == r.def)
                v = v < r.hi ? v + 1 : v - 1;
        }
        return std::to_string(v);
    }
    // These values are larger than 32 bits can hold.
    case 'l': return std::to_string(8589934592LL + static_cast<long long>(k));
    // Text values contain non-ASCII bytes and every character that Escape replaces.
    default: return "v" + std::to_string(k) + " Z\xC3\xBCrich <&>\"'";
    }
}

// Apostrophes are left as they are, since attribute values are always written inside double
// quotes.
std::string Escape(const std::string &v)
{
    std::string o;
    for (char ch : v) {
        switch (ch) {
        case '&': o += "&amp;"; break;
        case '<': o += "&lt;"; break;
        case '>': o += "&gt;"; break;
        case '"': o += "&quot;"; break;
        default: o += ch;
        }
    }
    return o;
}

std::string NonDefaultDocument(const ElementCase &c, const std::string &inner)
{
    std::string doc = std::string("<") + c.element;
    std::set<std::string> seen;
    std::vector<std::string> parts;
    for (size_t k = 0; k < c.attrs.size(); ++k) {
        if (!seen.insert(c.attrs[k].name).second)
            continue;  // one attribute may bind two members
        parts.push_back(std::string(" ") + c.attrs[k].name + "=\"" + Escape(NonDefault(c.attrs[k], k)) + "\"");
    }
    // Attributes are written in the reverse of their table order.
    for (auto it = parts.rbegin(); it != parts.rend(); ++it)
        doc += *it;
    if (inner.empty())
        return doc + "/>";
    return doc + ">" + inner + "</" + c.element + ">";
}

char TypeCode(ZqaCore::AttrType t)
{
    switch (t) {
    case ZqaCore::AttrType::Bool: return 'b';
    case ZqaCore::AttrType::Int32: return 'i';
    case ZqaCore::AttrType::Int64: return 'l';
    case ZqaCore::AttrType::Text: return 's';
    }
    return '?';
}

Plain ReadPlain(const std::string &xml)
{
    Plain p;
    tinyxml2::XMLDocument doc;
    // If parsing fails or there is no root, ok stays false and every field stays empty.
    if (doc.Parse(xml.c_str(), xml.size()) != tinyxml2::XML_SUCCESS || !doc.RootElement())
        return p;
    const tinyxml2::XMLElement *root = doc.RootElement();
    p.ok = true;
    p.root = root->Name();
    for (const tinyxml2::XMLAttribute *a = root->FirstAttribute(); a; a = a->Next())
        p.attrs.emplace_back(a->Name(), a->Value());
    // Only the names of direct child elements are kept.
    for (const tinyxml2::XMLElement *e = root->FirstChildElement(); e; e = e->NextSiblingElement())
        p.children.push_back(e->Name());
    return p;
}

}  // namespace mtest
