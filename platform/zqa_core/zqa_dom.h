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

struct lua_State;

namespace ZqaCore {

// One agent event as the core stores it. Each field counts only once marked as set.
class CAgentEvent {
public:
    // Severity of a level 0..7 (0 most urgent): levels 0 and 1 give 4 (error), 2 and 3 give 3 (warning),
    // 4 and above 1 (informational).
    static int32_t ToSeverity(int level);

    void SetText(const wxString &text) { m_text = text; m_textSet = true; }
    void SetNumber(int32_t number) { m_number = number; m_numberSet = true; }
    void SetSeverity(int32_t severity) { m_severity = severity; m_severitySet = true; }
    void SetTimeSeconds(int32_t seconds) { m_timeSec = seconds; m_timeSecSet = true; }
    void SetTimeMillis(int64_t millis) { m_timeMs = millis; m_timeMsSet = true; }

    const wxString &Text() const { return m_text; }
    int32_t Number() const { return m_number; }
    int32_t Severity() const { return m_severity; }
    int32_t TimeSeconds() const { return m_timeSec; }
    int64_t TimeMillis() const { return m_timeMs; }
    bool Complete() const { return m_textSet && m_numberSet && m_severitySet && m_timeSecSet && m_timeMsSet; }

private:
    wxString m_text;
    int32_t m_number = 0, m_severity = 0, m_timeSec = 0;
    int64_t m_timeMs = 0;
    bool m_textSet = false, m_numberSet = false, m_severitySet = false, m_timeSecSet = false, m_timeMsSet = false;
};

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
    // app.path.work + "/" + plugin + "/" + file.
    wxString GetPluginFile(const wxString &plugin, const wxString &file) const;

    // The core's own settings: "key=value" lines of "<app.path.work>/zqa_core/zqa_core.conf". True when
    // the key is there; value gets its text.
    bool SettingRetrieve(const wxString &key, wxString &value) const;

    // Appends the event as one line "number|severity|seconds|milliseconds|text" to
    // "<app.path.work>/agent_events.txt". False for an event with a field not set, or a write that failed.
    bool AgentEventWrite(const CAgentEvent &event);

    // Adds a module searcher to the Lua state: module "a.b" is the entry "a/b.lua" of the first archive
    // of app.lua.zippath (";"-separated) that holds it.
    void RegisterLoader(lua_State *L);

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
