/*
 * Keeps settings in a mutex-guarded map from key to a typed value that always carries a text form,
 * so Get works for every kind while GetBool and GetInt64 convert only between booleans and
 * integers. An atomic pointer records the first tree New makes, and Release clears it only when
 * that tree is released. The wx overloads convert to UTF-8 and call the char versions. The
 * settings file lookup and the event file both build their paths from app.path.work.
 */
#include "zqa_dom.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "zqa_xml_object.h"

namespace ZqaCore {

namespace {
std::atomic<CDom *> s_current{nullptr};
}

CDom *CDom::New(void *, void *, void *, bool)
{
    CDom *dom = new CDom;
    CDom *expected = nullptr;
    // When a tree is already current, compare_exchange leaves it in place, so a second New returns
    // a working tree that Current does not report.
    s_current.compare_exchange_strong(expected, dom);
    return dom;
}

CDom *CDom::Current() { return s_current.load(); }

void CDom::Release()
{
    CDom *self = this;
    // Only the current tree empties the slot; releasing any other tree leaves Current unchanged.
    s_current.compare_exchange_strong(self, nullptr);
    delete this;
}

CDom::~CDom() = default;

void CDom::Set(const char *key, const char *value)
{
    if (!key) return;
    std::lock_guard<std::mutex> lock(mu_);
    Value &v = keys_[key];
    // Resetting the whole Value drops any earlier boolean or integer. Example: Set("x", 5) and
    // then Set("x", "7") make GetInt64("x", 0) return 0.
    v = Value{};
    v.type = Type::Text;
    v.text = value ? value : "";
}

void CDom::Set(const char *key, bool value)
{
    if (!key) return;
    std::lock_guard<std::mutex> lock(mu_);
    Value &v = keys_[key];
    v = Value{};
    v.type = Type::Bool;
    v.b = value;
    v.text = value ? "true" : "false";
}

void CDom::Set(const char *key, int64_t value)
{
    if (!key) return;
    std::lock_guard<std::mutex> lock(mu_);
    Value &v = keys_[key];
    v = Value{};
    v.type = Type::Int;
    v.i = value;
    v.text = std::to_string(value);
}

void CDom::SetWx(const wxString &key, const wxString &value)
{
    Set(WxToUtf8(key).c_str(), WxToUtf8(value).c_str());
}

void CDom::SetWx(const wxString &key, bool value) { Set(WxToUtf8(key).c_str(), value); }

void CDom::SetWx(const wxString &key, int64_t value) { Set(WxToUtf8(key).c_str(), value); }

std::string CDom::Get(const char *key) const
{
    if (!key) return std::string();
    std::lock_guard<std::mutex> lock(mu_);
    auto it = keys_.find(key);
    return it == keys_.end() ? std::string() : it->second.text;
}

wxString CDom::GetWxString(const wxString &key) const
{
    return Utf8ToWx(Get(WxToUtf8(key).c_str()).c_str());
}

CDom::Type CDom::TypeOf(const char *key) const
{
    if (!key) return Type::None;
    std::lock_guard<std::mutex> lock(mu_);
    auto it = keys_.find(key);
    return it == keys_.end() ? Type::None : it->second.type;
}

bool CDom::GetBool(const char *key, bool def) const
{
    if (!key) return def;
    std::lock_guard<std::mutex> lock(mu_);
    auto it = keys_.find(key);
    if (it == keys_.end()) return def;
    if (it->second.type == Type::Bool) return it->second.b;
    // Any non-zero integer counts as true, e.g. 2. Text such as "true" is not parsed and gives
    // def.
    if (it->second.type == Type::Int) return it->second.i != 0;
    return def;
}

int64_t CDom::GetInt64(const char *key, int64_t def) const
{
    if (!key) return def;
    std::lock_guard<std::mutex> lock(mu_);
    auto it = keys_.find(key);
    if (it == keys_.end()) return def;
    if (it->second.type == Type::Int) return it->second.i;
    if (it->second.type == Type::Bool) return it->second.b ? 1 : 0;
    return def;
}

std::vector<std::string> CDom::Keys() const
{
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const auto &kv : keys_) out.push_back(kv.first);
    return out;
}

void CDom::Remove(const char *key)
{
    if (!key) return;
    std::lock_guard<std::mutex> lock(mu_);
    keys_.erase(key);
}

wxString CDom::GetPluginWorkdirWx(const wxString &name) const
{
    return GetWxString("app.path.work") + "/" + name;
}

wxString CDom::GetPluginFile(const wxString &plugin, const wxString &file) const
{
    return GetWxString("app.path.work") + "/" + plugin + "/" + file;
}

bool CDom::SettingRetrieve(const wxString &key, wxString &value) const
{
    std::ifstream in(WxToUtf8(GetPluginFile("zqa_core", "zqa_core.conf")));
    const std::string want = WxToUtf8(key);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        // The text before the first '=' must equal the key exactly, so "keyx=1" does not match
        // "key". The value is everything after that '=' and may contain more '='. The first
        // matching line wins, and a missing file gives false.
        if (eq == std::string::npos || line.compare(0, eq, want) != 0 || eq != want.size()) continue;
        value = Utf8ToWx(line.substr(eq + 1).c_str());
        return true;
    }
    return false;
}

int32_t CAgentEvent::ToSeverity(int level)
{
    // Example: level 2 gives 3 and level 5 gives 1; a negative level gives 4.
    if (level <= 1) return 4;
    if (level <= 3) return 3;
    return 1;
}

bool CDom::AgentEventWrite(const CAgentEvent &event)
{
    if (!event.Complete()) return false;
    const std::string work = Get("app.path.work");
    if (work.empty()) return false;
    std::string line = std::to_string(event.Number()) + "|" + std::to_string(event.Severity()) + "|" +
                       std::to_string(event.TimeSeconds()) + "|" + std::to_string(event.TimeMillis()) + "|" +
                       WxToUtf8(event.Text()) + "\n";
    // O_APPEND places each line at the end of the file. Mode 0600 applies only when the call
    // creates the file.
    int fd = ::open((work + "/agent_events.txt").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    // Returns false after a short write or a failed close; part of the line may already be in the
    // file.
    return ::close(fd) == 0 && ok;
}

}  // namespace ZqaCore
