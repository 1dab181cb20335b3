// Stand-in for the agent core's settings tree (CDom): typed keys in memory, one tree per process.
//
// Keys hold text, a boolean or a 64-bit integer. Get and GetWxString give every kind in text form ("true"
// and "false" for booleans) and "" for a key that is absent. The first tree made with New becomes the
// process's current tree; the core's own services (disk log, trace switches, clock) read their settings
// from it.
#ifndef ZQA_DOM_H
#define ZQA_DOM_H

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <wx/string.h>

namespace ZqaCore {

class CDom {
public:
    enum class Type { None, Text, Bool, Int };

    // The three pointers and the flag are the real core's storage options; the stand-in keeps nothing
    // on disk and ignores them.
    static CDom *New(void *store, void *schema, void *owner, bool readOnly);
    // The tree that New made first and that was not released yet, or null.
    static CDom *Current();
    // Frees the tree. The only way to end one: the destructor is not public.
    virtual void Release();

    void Set(const char *key, const char *value);
    void Set(const char *key, const std::string &value) { Set(key, value.c_str()); }
    void Set(const char *key, bool value);
    void Set(const char *key, int64_t value);
    void Set(const char *key, int value) { Set(key, static_cast<int64_t>(value)); }
    void SetWx(const wxString &key, const wxString &value);
    void SetWx(const wxString &key, const char *value) { SetWx(key, wxString::FromUTF8(value)); }
    void SetWx(const wxString &key, bool value);
    void SetWx(const wxString &key, int64_t value);

    std::string Get(const char *key) const;
    wxString GetWxString(const wxString &key) const;
    Type TypeOf(const char *key) const;
    bool Has(const char *key) const { return TypeOf(key) != Type::None; }
    // The value of a boolean or integer key (an integer is true when not 0); def for other kinds.
    bool GetBool(const char *key, bool def = false) const;
    int64_t GetInt64(const char *key, int64_t def = 0) const;
    std::vector<std::string> Keys() const;
    void Remove(const char *key);

    // app.path.work + "/" + name: the folder where a plug-in keeps its data.
    wxString GetPluginWorkdirWx(const wxString &name) const;

protected:
    CDom() = default;
    virtual ~CDom();

private:
    struct Value {
        Type type = Type::None;
        std::string text;
        bool b = false;
        int64_t i = 0;
    };
    mutable std::mutex mu_;
    std::map<std::string, Value> keys_;
};

}  // namespace ZqaCore

#endif
