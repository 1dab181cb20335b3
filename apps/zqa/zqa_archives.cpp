// Plug-in and uninstall archives beside the executable, and the Lua code archives of the zip path.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include <wx/config.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/utils.h>

#include "zqa_app.h"
#include "zqa_clock.h"
#include "zqa_log.h"
#include "zqa_unzip.h"
#include "zqa_xml_object.h"

using ZqaCore::Utf8ToWx;
using ZqaCore::WxToUtf8;

namespace {

bool TraceOn() { return ZqaCore::LogTraceIsEnabled("Appl"); }

std::string Narrow(const wxString &s) { return WxToUtf8(s); }

wxString WithoutLastExtension(const wxString &fileName)
{
    // Cuts at the last dot: "a.b.zqp" gives "a.b", a name without a dot is returned whole, and
    // ".x" gives "".
    const int dot = fileName.Find('.', true);
    return dot == wxNOT_FOUND ? fileName : fileName.Left(dot);
}

wxString Normalised(const wxString &path, const wxString &base)
{
    wxFileName f(path);
    // Relative paths are resolved against base, not against the current directory.
    f.Normalize(wxPATH_NORM_ABSOLUTE | wxPATH_NORM_DOTS | wxPATH_NORM_TILDE, base);
    return f.GetFullPath();
}

// True when path lies below folder. With resolveParent the existing parent folder of path is resolved
// through symbolic links first, so that a link inside the folder cannot lead a deletion out of it.
bool InsideFolder(const wxString &path, const wxString &folder, bool resolveParent)
{
    wxString target = Normalised(path, folder);
    // Both sides are normalised first, so ".." is folded before the prefix test. For example,
    // folder "/opt/bin" with path "sub/../../etc/x" gives "/opt/etc/x", which is outside.
    wxString root = Normalised(folder + "/", folder);
    if (resolveParent) {
        char buf[PATH_MAX];
        wxFileName t(target);
        // realpath fails for a missing parent, which makes the whole test false.
        if (!realpath(Narrow(t.GetPath()).c_str(), buf)) return false;
        target = Utf8ToWx(buf) + "/" + t.GetFullName();
        if (!realpath(Narrow(folder).c_str(), buf)) return false;
        root = Utf8ToWx(buf);
    }
    // Without the trailing slash, "/opt/binx/f" would pass as lying inside "/opt/bin".
    if (!root.EndsWith("/")) root += "/";
    // The length test keeps the folder itself from counting as inside it.
    return target.StartsWith(root) && target.length() > root.length();
}

// Per-entry work of the two archive kinds; a destination outside the executable folder fails the archive.
struct ArchiveRun {
    CAgentApp *app;
    wxString bin;
    // Sticky for the whole archive. Once set, ProcessArchive counts the archive as failed even
    // when Unzip reports success.
    bool refused = false;
};

bool InstallPluginZipCB(ArchiveRun &run, const ZqaCore::UnzipEntry *entry, const wxString &destination)
{
    // A call without an entry answers true. An install entry answers true only when its
    // destination lies inside bin.
    if (!entry) return true;
    if (TraceOn())
        ZqaCore::LogTrace("Appl", "  extracting: %s (%lu bytes)", Narrow(entry->name).c_str(),
                          static_cast<unsigned long>(entry->uncompressedSize));
    if (!InsideFolder(destination, run.bin, false)) {
        run.refused = true;
        return false;
    }
    return true;
}

bool UninstallPluginZipCB(ArchiveRun &run, const ZqaCore::UnzipEntry *entry, const wxString &destination)
{
    if (!entry) return true;
    if (TraceOn())
        ZqaCore::LogTrace("Appl", "  removing: %s (%lu bytes)", Narrow(entry->name).c_str(),
                          static_cast<unsigned long>(entry->uncompressedSize));
    // Parents are resolved here because the entry leads to a deletion, so a link inside bin must
    // not redirect it elsewhere.
    if (!InsideFolder(destination, run.bin, true)) {
        // A missing parent cannot be resolved, and a file there cannot exist either: only a destination
        // that names something outside is refused.
        if (wxFileName::Exists(destination, wxFILE_EXISTS_ANY | wxFILE_EXISTS_NO_FOLLOW)) run.refused = true;
        return false;
    }
    // Only files named by the archive are unlinked, never folders, and every entry answers false.
    // The archive's contents are not written out.
    if (!entry->directory) unlink(Narrow(destination).c_str());
    return false;
}

bool InstallCallback(void *context, const ZqaCore::UnzipEntry *entry, const wxString &destination)
{
    // The context is the ArchiveRun that ProcessArchive passes to Unzip; without one, every entry
    // answers false.
    if (!context) return false;
    return InstallPluginZipCB(*static_cast<ArchiveRun *>(context), entry, destination);
}

bool UninstallCallback(void *context, const ZqaCore::UnzipEntry *entry, const wxString &destination)
{
    if (!context) return false;
    return UninstallPluginZipCB(*static_cast<ArchiveRun *>(context), entry, destination);
}

// Readable and trusted; a refusal for trust is warned about once here.
bool UsableArchive(const wxString &path)
{
    if (!wxFileName::IsFileReadable(path)) return false;
    wxString why;
    // Trust is checked only after readability, so an unreadable file is refused silently.
    if (ArchiveTrusted(path, why)) return true;
    wxLogWarning("Archive '%s' refused: %s", path, why);
    return false;
}

void FillEvent(ZqaCore::CAgentEvent &event, const wxString &path)
{
    const wxFileName f(path);
    const wxString base = WithoutLastExtension(f.GetFullName());
    // For "/opt/bin/Agent-Relay-1.0.zqp" the text is
    // "Relay|Agent-Relay-1.0|/opt/bin/Agent-Relay-1.0.zqp".
    event.SetText(GetPluginNameFromArchive(f.GetFullName()) + "|" + base + "|" + path);
    const int64_t now = ZqaCore::TimeNowMillis();
    event.SetTimeMillis(now);
    // Both times come from a single clock reading, with seconds truncated from the milliseconds.
    event.SetTimeSeconds(static_cast<int32_t>(now / 1000));
}

void SetOutcome(ZqaCore::CAgentEvent &event, int32_t number, int level)
{
    event.SetNumber(number);
    event.SetSeverity(ZqaCore::CAgentEvent::ToSeverity(level));
}

// How one kind of archive is processed: what its trace lines say, what is done per entry and with the
// archive afterwards, and its events.
struct ArchiveKind {
    const char *action;  // "Removing" / "Extracting"
    const char *done;    // "removed" / "extracted"
    ZqaCore::UnzipCallback callback;
    bool (*finish)(const wxString &path);  // false (errno set) when the archive could not be put away
    // Event numbers: uninstall uses 5105 on success and 5106 on failure; install uses 5101 and
    // 5102.
    int32_t success, failure;
    bool extracts;  // what the archive holds is written out, so its expansion is bounded
};

bool DeleteArchive(const wxString &path) { return unlink(Narrow(path).c_str()) == 0; }
// An installed archive is kept but renamed with ".done", so it no longer matches "*.zqp" and is
// not installed again on the next run.
bool MarkArchiveDone(const wxString &path) { return rename(Narrow(path).c_str(), Narrow(path + ".done").c_str()) == 0; }

// Uninstall archives only delete files, so their size is not bounded (UINT64_MAX is passed below).
const ArchiveKind kUninstall{"Removing", "removed", UninstallCallback, DeleteArchive, 5105, 5106, false};
const ArchiveKind kInstall{"Extracting", "extracted", InstallCallback, MarkArchiveDone, 5101, 5102, true};

uint64_t ArchiveLimit(const ZqaCore::CDom &dom)
{
    const int64_t limit = dom.GetInt64("app.archive.maxsize", kArchiveMaxSize);
    // A zero or negative setting falls back to the 512 MiB default, 536870912 bytes.
    return static_cast<uint64_t>(limit > 0 ? limit : kArchiveMaxSize);
}

// Runs one archive and writes its event.
void ProcessArchive(CAgentApp &app, const wxString &path, const ArchiveKind &kind, ZqaCore::CAgentEvent &event)
{
    ZqaCore::CDom *dom = app.Dom();
    const wxString bin = dom->GetWxString("app.path.bin");
    // Callers reuse one event across archives. Its text, times, number and severity are set afresh
    // here for each archive.
    FillEvent(event, path);
    if (!UsableArchive(path)) {
        wxLogWarning("Plugin file '%s' isn't readable", path);
        SetOutcome(event, kind.failure, 2);
    } else {
        if (TraceOn()) ZqaCore::LogTrace("Appl", "%s files from %s", kind.action, Narrow(path).c_str());
        ArchiveRun run{&app, bin};
        // Success needs both Unzip's result and no refused entry. A refused entry therefore fails
        // the archive and leaves it in place.
        if (ZqaCore::Unzip(path, bin, kind.callback, &run, kind.extracts ? ArchiveLimit(*dom) : UINT64_MAX) &&
            !run.refused) {
            if (TraceOn())
                ZqaCore::LogTrace("Appl", "Successfully %s files for plugin '%s'. Deleting '%s'", kind.done,
                                  Narrow(WithoutLastExtension(wxFileName(path).GetFullName())).c_str(),
                                  Narrow(path).c_str());
            // A failure to put the archive away is logged but still counts as success, because its
            // files were already handled.
            if (!kind.finish(path)) wxLogSysError("Unable to delete %s", path);
            SetOutcome(event, kind.success, 5);
        } else {
            SetOutcome(event, kind.failure, 2);
        }
    }
    // Exactly one event is written per archive, whatever the outcome.
    dom->AgentEventWrite(event);
}

}  // namespace

wxArrayString ListFolder(const wxString &folder, const wxString &pattern)
{
    wxArrayString out;
    std::string dir = Narrow(folder);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    DIR *d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent *e = readdir(d)) {
        // Dot-names are skipped, which also drops "." and "..".
        if (e->d_name[0] == '.') continue;
        const wxString name = Utf8ToWx(e->d_name);
        if (name.empty() || !wxMatchWild(pattern, name, false)) continue;
        struct stat st;
        // Inside the root this builds "/name" rather than "//name".
        const std::string full = (dir == "/" ? "" : dir) + "/" + e->d_name;
        // lstat, so symbolic links are left out even when they point to a regular file.
        if (lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        out.Add(Utf8ToWx(full.c_str()));
    }
    closedir(d);
    return out;
}

bool ArchiveTrusted(const wxString &path, wxString &why)
{
    struct stat st;
    const std::string p = Narrow(path);
    // lstat makes a symbolic link fail here as "not a regular file".
    if (lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "not a regular file";
        return false;
    }
    // Compares with the real user id, not the effective one.
    if (st.st_uid != 0 && st.st_uid != getuid()) {
        why = "owned by another user";
        return false;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        why = "writable by group or others";
        return false;
    }
    const std::string dir = Narrow(wxFileName(path).GetPath());
    // The folder is checked with stat, which follows links. A bare file name has an empty folder
    // part, and "/" is checked instead.
    if (stat(dir.empty() ? "/" : dir.c_str(), &st) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        why = "its folder is writable by group or others";
        return false;
    }
    return true;
}

wxString GetPluginNameFromArchive(const wxString &fileName)
{
    // "a.zqp" gives "a", and "x-b.zqp" gives "b". Only the second dash-separated field is
    // returned.
    const wxString name = WithoutLastExtension(fileName);
    const int first = name.Find('-');
    if (first == wxNOT_FOUND) return name;
    const wxString rest = name.Mid(first + 1);
    const int next = rest.Find('-');
    return next == wxNOT_FOUND ? rest : rest.Left(next);
}

void UninstallOldPlugins(CAgentApp &app)
{
    ZqaCore::CDom *dom = app.Dom();
    const wxString bin = dom->GetWxString("app.path.bin");
    const wxArrayString archives = ListFolder(bin, "*.zqu");
    // With no "*.zqu" present nothing happens. Otherwise the heartbeat is requested even if every
    // archive failed.
    if (archives.empty()) return;
    ZqaCore::CAgentEvent event;
    for (const wxString &path : archives) ProcessArchive(app, path, kUninstall, event);
    dom->Set("zqa.HeartbeatNow", true);
}

void InstallNewPlugins(CAgentApp &app)
{
    ZqaCore::CDom *dom = app.Dom();
    const wxString bin = dom->GetWxString("app.path.bin");
    // Runs before any archive is looked at and deletes every regular file matching "Agent-*Core*"
    // beside the executable.
    for (const wxString &old : ListFolder(bin, "Agent-*Core*")) unlink(Narrow(old).c_str());

    wxString relay, edgeRelay;
    for (const wxString &path : ListFolder(bin, "*.zqp")) {
        const wxString plugin = GetPluginNameFromArchive(wxFileName(path).GetFullName()).Lower();
        // Compared in lower case; if several archives match, the last one listed wins.
        if (plugin == "relay") relay = path;
        if (plugin == "edgerelay") edgeRelay = path;
    }
    // When both relay kinds are waiting, both are deleted and neither is installed.
    if (!relay.empty() && !edgeRelay.empty()) {
        wxLogWarning("Deleting %s and %s", edgeRelay, relay);
        unlink(Narrow(edgeRelay).c_str());
        unlink(Narrow(relay).c_str());
    }
    // An existing agent database plus a stored "zqa_version_new" setting drop any waiting relay
    // archive. The setting's value itself is ignored.
    wxString ignored;
    if (wxFileName::FileExists(dom->GetPluginFile("zqa_core", "zq_agent.db")) &&
        dom->SettingRetrieve("zqa_version_new", ignored)) {
        if (!relay.empty()) unlink(Narrow(relay).c_str());
        if (!edgeRelay.empty()) unlink(Narrow(edgeRelay).c_str());
    }
    if (!app.ExtDir().empty()) {
        const wxString ext = Normalised(app.ExtDir() + "/", bin);
        for (const wxString &path : ListFolder(ext, "*relay.zqe*")) {
            const wxString n = WithoutLastExtension(wxFileName(path).GetFullName());
            // Uses the paths found above even when those archives were just deleted. A "relay"
            // extension goes when only an edge relay was waiting, an "erelay" one when only a
            // relay was.
            if ((n.StartsWith("relay") && !edgeRelay.empty() && relay.empty()) ||
                (n.StartsWith("erelay") && !relay.empty() && edgeRelay.empty())) {
                wxLogWarning("Deleting %s", path);
                unlink(Narrow(path).c_str());
            }
        }
    }

    // Archives carrying the plug-in name compared below (exact case) are deleted unless this
    // marker file under the install root exists.
    const bool vmwareHost = wxFileName::FileExists(InstallPath("/etc/zqva-bld"));
    bool processed = false;
    ZqaCore::CAgentEvent event;
    // Lists the folder again, so archives deleted above are not seen.
    for (const wxString &path : ListFolder(bin, "*.zqp")) {
        if (GetPluginNameFromArchive(wxFileName(path).GetFullName()) == "VMWARE" && !vmwareHost) {
            wxLogVerbose("Skip to install vmware plugin in agent mode.");
            unlink(Narrow(path).c_str());
            continue;
        }
        ProcessArchive(app, path, kInstall, event);
        processed = true;
    }
    // The heartbeat is requested only when at least one archive was run.
    if (processed) dom->Set("zqa.HeartbeatNow", true);
}

void ExpandZippath(CAgentApp &app)
{
    ZqaCore::CDom *dom = app.Dom();
    const wxString bin = dom->GetWxString("app.path.bin");
    const wxString name = dom->GetWxString("app.name");
    wxString result;
    auto append = [&result](const wxString &path) {
        if (!result.empty()) result += ";";
        result += path;
    };

    // The app's own core archive comes first. The generic "zqa" core is added only under another
    // name. Both are checked for existence only, not trust.
    const wxFileName own(bin + "/zqa_core", name, "zqe");
    if (own.FileExists()) append(own.GetFullPath());
    const wxFileName core(bin + "/zqa_core", "zqa", "zqe");
    if (name != "zqa" && core.FileExists()) append(core.GetFullPath());

    if (!app.m_extDir.empty()) {
        for (const wxString &folder : {app.m_extDir, app.m_extDir + "p"}) {
            wxFileName pattern(folder, "*", "zqe");
            pattern.Normalize(wxPATH_NORM_ABSOLUTE | wxPATH_NORM_DOTS | wxPATH_NORM_TILDE, bin);
            if (!pattern.DirExists()) continue;
            if (!app.m_zipPath.empty()) app.m_zipPath += ";";
            app.m_zipPath += pattern.GetFullPath();
        }
    }
    if (TraceOn()) ZqaCore::LogTrace("Appl", "zipFilespec: %s", Narrow(app.m_zipPath).c_str());

    if (!app.m_zipPath.empty()) {
        wxArrayString items;
        Tokenize(items, app.m_zipPath, ";");
        // m_zipPath is cleared and never refilled, so afterwards the collected list exists only in
        // app.lua.zippath.
        app.m_zipPath.clear();
        for (const wxString &item : items) {
            // Each item is environment-expanded and, when relative, resolved against bin. Its
            // folder must allow reading and searching before it is listed.
            wxFileName f(wxExpandEnvVars(item));
            if (f.IsRelative()) f.Normalize(wxPATH_NORM_ABSOLUTE | wxPATH_NORM_DOTS | wxPATH_NORM_TILDE, bin);
            const wxString folder = f.GetPath();
            wxArrayString matches;
            if (access(Narrow(folder.empty() ? "/" : folder).c_str(), R_OK | X_OK) == 0)
                matches = ListFolder(folder.empty() ? "/" : folder, f.GetFullName());
            if (matches.empty()) {
                // A pattern that matches nothing is normal; only a literal name without matches is
                // warned about.
                if (f.GetFullName().find_first_of("*?") == wxString::npos) wxLogWarning("%s: no matches", item);
                continue;
            }
            for (const wxString &match : matches) {
                const wxString path = Normalised(match, bin);
                if (UsableArchive(path)) {
                    if (TraceOn())
                        ZqaCore::LogTrace("Appl", "Adding extension file '%s' to the search path.", Narrow(path).c_str());
                    append(path);
                } else {
                    wxLogWarning("Extension file '%s' isn't readable", path);
                }
            }
        }
    }
    // The key is written only when something was found; otherwise any earlier value stays.
    if (!result.empty()) {
        dom->SetWx("app.lua.zippath", result);
        if (TraceOn()) ZqaCore::LogTrace("Appl", "app.lua.zippath '%s' ", Narrow(result).c_str());
    } else if (TraceOn()) {
        ZqaCore::LogTrace("Appl", "app.lua.zippath empty ");
    }
}
