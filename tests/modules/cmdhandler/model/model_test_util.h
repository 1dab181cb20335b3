// What the object model tests share: the attribute tables of every element, a value of each type that
// differs from the default, and a plain tinyxml2 view of printed text.
#ifndef MODEL_TEST_UTIL_H
#define MODEL_TEST_UTIL_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <tinyxml2.h>

#include "zqa_xml_object.h"

namespace mtest {

struct AttrRow {
    const char *name;
    char type;  // b bool, i int32, l int64, s text
    const char *def;
    bool key = false;
    // Number attributes whose document values are bounded to lo..hi; unbounded while hi < lo.
    int64_t lo = 0;
    int64_t hi = -1;
};

struct ElementCase {
    const char *cls;
    const char *element;
    std::function<std::unique_ptr<ZqaCore::XMLObject>()> make;
    std::vector<AttrRow> attrs;
};

const std::vector<ElementCase> &AllElements();
const ElementCase &Element(const std::string &element);

// A value of the row's type that is not its default, distinct per position k, inside the row's range
// (printed form).
std::string NonDefault(const AttrRow &r, size_t k);
// XML attribute text escaping, as a document writer would do it.
std::string Escape(const std::string &v);
// <element name="value" .../> giving every attribute of the case its non-default value, attributes in
// reverse table order so that printing order cannot come from the document.
std::string NonDefaultDocument(const ElementCase &c, const std::string &inner = std::string());

char TypeCode(ZqaCore::AttrType t);

// Names and values of the root's attributes, and names of its child elements, as tinyxml2 reads them.
struct Plain {
    bool ok = false;
    std::string root;
    std::vector<std::pair<std::string, std::string>> attrs;
    std::vector<std::string> children;
};
Plain ReadPlain(const std::string &xml);

}  // namespace mtest

#endif
