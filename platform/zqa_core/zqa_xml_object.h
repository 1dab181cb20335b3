// Stand-in for the agent core library's XML object base.
//
// A class derives from XMLObject (or XMLObjectList for a list of like items), names its element through a
// static ElementName() returned by the virtual GetElementName(), declares its attribute members with
// AddAttribute and its child members with AddChild, in document order. The base parses, prints, copies
// and compares the whole tree.
//
// Attributes start absent: a declared member holds its default, but is printed only once it was parsed
// from a document or marked with SetAttributeNull(&member, false). Present-and-empty text prints as
// name="". Texts are wxString and cross the document boundary as UTF-8, converted explicitly, never
// through the C library's locale.
#ifndef ZQA_XML_OBJECT_H
#define ZQA_XML_OBJECT_H

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include <wx/string.h>

namespace tinyxml2 {
class XMLElement;
}

namespace ZqaCore {

// FromXML results other than 0.
enum XMLParseError {
    XML_PARSE_OK = 0,
    XML_PARSE_MALFORMED = 1,     // not well-formed XML, or no root element
    XML_PARSE_WRONG_ROOT = 2,    // the root element is not GetElementName()
    XML_PARSE_BAD_VALUE = 3,     // a number or bool attribute that does not read as its type, or a
                                 // number outside the range declared for its attribute
    XML_PARSE_BAD_ENCODING = 4,  // an encoding other than UTF-8 was asked for
    XML_PARSE_NO_MEMORY = 5,
};

enum class AttrType { Int32, Int64, Text, Bool };

// One declared attribute as EnumAttributes reports it. Values are in their printed form.
struct AttributeInfo {
    std::string name;          // UTF-8
    AttrType type;
    bool key;                  // identifying column of the table forms (not used here)
    bool present;              // printed
    bool parsed;               // found in the last parsed document
    std::string value;         // current value, printed form
    std::string defaultValue;  // declared default, printed form
    bool ranged = false;       // number attributes bounded to lo..hi (SetAttributeRange)
    int64_t lo = 0;
    int64_t hi = 0;
};

// A value the last parse refused: one that does not read as its attribute's type, or a number outside
// the range declared for the attribute. The attribute was left out and its member kept its default.
struct RejectedValue {
    std::string element;    // the element that carried it, as named in the document
    std::string attribute;  // UTF-8
    std::string value;      // the document's text, at most its first 64 bytes
    bool outOfRange;        // false: not readable as the type
};

// UTF-8 <-> wxString, independent of the process locale. Utf8ToWx returns "" for null or invalid
// UTF-8 (overlong forms, surrogates and code points above U+10FFFF count as invalid).
bool IsValidUtf8(const char *s, size_t len);
wxString Utf8ToWx(const char *s);
wxString Utf8ToWx(const char *s, size_t len);
std::string WxToUtf8(const wxString &s);

class XMLObject {
public:
    // collection: the object is a container of like items (IsCollection()).
    // selfClosing: an element without child elements prints as <E .../>; with false it prints as
    // <E ...></E>. Both forms read back the same.
    explicit XMLObject(bool collection = false, bool selfClosing = true);
    virtual ~XMLObject();

    XMLObject(const XMLObject &) = delete;
    XMLObject &operator=(const XMLObject &) = delete;

    static const wchar_t *ElementName() { return L"XMLObject"; }
    virtual wxString GetElementName() const = 0;

    // A member child object: built before the call, destroyed with its owner (it is a data member).
    // Lists override this to take ownership of a heap item instead.
    virtual bool AddChild(XMLObject *child);

    // Marks a declared attribute member as holding a value (false) or as absent (true). The member is
    // looked up among this object's attributes, then among its children's. Returns false when no
    // attribute has that address.
    bool SetAttributeNull(const void *member, bool null);
    bool AttributeIsNull(const void *member) const;
    // True when the member's attribute was found in the last parsed document.
    bool AttributeWasParsed(const void *member) const;

    // Parses a document whose root element is GetElementName(). The object is reset to its defaults
    // first. encoding: null or "UTF-8". Unknown attributes and elements are ignored. Returns 0 or an
    // XMLParseError; a bad value does not stop the rest of the document from being read.
    int FromXML(std::istream &in, const char *encoding = nullptr);
    int FromXMLText(const char *data, size_t len);
    int FromXMLText(const std::string &text) { return FromXMLText(text.data(), text.size()); }

    // Prints the object as UTF-8 XML. pretty: one element per line, indented by two spaces per level
    // starting at indent; otherwise one line without any white space between elements.
    bool ToXML(std::ostream &out, int indent = 0, bool pretty = false) const;
    std::string toString(bool pretty = false) const;

    // Deep copy of values, marks, children and list items. The other object must be of the same class.
    bool CopyFrom(const XMLObject &other);
    // Same class, same attributes present with the same values, equal children and items.
    bool Equals(const XMLObject &other) const;

    // Restores every default, clears every mark, empties every list, recursively.
    virtual void SetToDefaults();

    // The values the last FromXML/FromXMLText on this object refused, in document order, from every
    // element of the document.
    const std::vector<RejectedValue> &RejectedValues() const { return rejected_; }

    std::vector<AttributeInfo> EnumAttributes() const;
    // Member children, then list items, in printing order.
    std::vector<XMLObject *> EnumChildObjects() const;
    virtual bool HasChildElements() const;
    bool IsCollection() const { return collection_; }

protected:
    void AddAttribute(const wchar_t *name, int32_t *member, int32_t def, bool key = false);
    void AddAttribute(const wchar_t *name, int64_t *member, int64_t def, bool key = false);
    void AddAttribute(const wchar_t *name, wxString *member, bool key = false);
    void AddAttribute(const wchar_t *name, bool *member, bool def);
    // Bool without a declared default: the member's current value serves as the default.
    void AddAttribute(const wchar_t *name, bool *member);

    // Bounds a declared number attribute (its member's address) to lo..hi, both included: a document
    // value outside them is refused like a value that does not read as a number. The default need not
    // lie inside. False when no number attribute of this object has that address.
    bool SetAttributeRange(const void *member, int64_t lo, int64_t hi);

    // Hooks. Defaults: nothing to do / ignore.
    virtual void BeforePrint() const {}
    virtual void EndAttributes() {}
    virtual void EndElement() {}
    virtual void OnUnhandledAttribute(const char *name, const char *value);
    virtual void OnUnhandledChildElement(const tinyxml2::XMLElement &element);
    virtual bool ElementNameMatches(const char *utf8Name) const;

    // Sets every declared attribute of that name from its document text; returns 0, XML_PARSE_BAD_VALUE,
    // or -1 when no attribute has that name.
    int SetAttribute(const char *name, const char *value);
    XMLObject *FindChildElement(const char *utf8Name) const;

    virtual void PrintAttributes(std::string &out) const;
    virtual void PrintChildElements(std::string &out, int depth, bool pretty) const;

    friend class XMLObjectList;

private:
    struct Attr;
    void Declare(const wchar_t *name, AttrType type, void *member, bool key, int64_t idef, bool bdef);
    Attr *FindAttr(const void *member);
    const Attr *FindAttr(const void *member) const;
    std::string AttrText(const Attr &a) const;
    int ParseElement(const tinyxml2::XMLElement &el, std::vector<RejectedValue> *rejected);
    int SetAttributeFrom(const char *name, const char *value, const char *element,
                         std::vector<RejectedValue> *rejected);
    void PrintElement(std::string &out, const wxString &name, int depth, bool pretty) const;
    bool CopyOwn(const XMLObject &other);

    bool collection_;
    bool selfClosing_;
    std::vector<Attr> attrs_;
    std::vector<XMLObject *> children_;  // member children, not owned
    std::vector<RejectedValue> rejected_;
};

// A list of like items, which it owns: parsed ones, appended ones (AddChild) and copied ones.
class XMLObjectList : public XMLObject {
public:
    explicit XMLObjectList(bool collection = true, bool selfClosing = false);
    ~XMLObjectList() override;

    // Element name of one item; items print under it and only elements of that name become items.
    virtual wxString ChildElementName() const = 0;
    // A new default item; the list owns what it returns.
    virtual XMLObject *CreateListElement() const = 0;

    // Appends a heap item; the list destroys it. Null is refused.
    bool AddChild(XMLObject *item) override;

    const std::vector<XMLObject *> &Children() const { return items_; }
    size_t Count() const { return items_.size(); }
    XMLObject *Item(size_t i) const { return i < items_.size() ? items_[i] : nullptr; }
    template <class T> T *ItemAs(size_t i) const { return dynamic_cast<T *>(Item(i)); }

    void DeleteChildren();
    void SetToDefaults() override;
    bool HasChildElements() const override;

protected:
    void PrintChildElements(std::string &out, int depth, bool pretty) const override;

private:
    friend class XMLObject;
    std::vector<XMLObject *> items_;
};

}  // namespace ZqaCore

#endif
