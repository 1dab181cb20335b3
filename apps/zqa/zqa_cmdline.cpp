// The command line and the settings files: everything they decide goes into the settings tree as "app.*".
#include <stdio.h>
#include <sys/stat.h>

#include <wx/cmdline.h>
#include <wx/fileconf.h>
#include <wx/filename.h>
#include <wx/tokenzr.h>
#include <wx/utils.h>

#include "zqa_app.h"
#include "zqa_process.h"
#include "zqa_xml_object.h"

using ZqaCore::WxToUtf8;

namespace {

// The agent's trace modules when its settings file has no "Trace" key.
const char kAgentTraceDefault[] = "Appl,Cmd,Srvc,zqa.Heartbeat,zqa.ListenThread,zqa.PluginUtils";

bool StartsWith(const wxString &s, const char *prefix) { return s.StartsWith(prefix); }

}  // namespace

wxString ExpandPluginPaths(const wxString &paths, const wxString &plugins)
{
    // "lib/@;x" with "a,b" gives "lib/a;lib/b;x;x". Every element is repeated once per name, and
    // every "@" in it is replaced.
    if (plugins.empty()) return paths;
    wxString result;
    wxStringTokenizer elements(paths, ";");
    while (elements.HasMoreTokens()) {
        const wxString element = elements.GetNextToken();
        wxStringTokenizer names(plugins, ",");
        while (names.HasMoreTokens()) {
            wxString copy = element;
            copy.Replace("@", names.GetNextToken());
            if (!result.empty()) result += ";";
            result += copy;
        }
    }
    return result;
}

void Tokenize(wxArrayString &out, const wxString &text, const wxString &delims)
{
    wxString run;
    for (wxString::const_iterator it = text.begin(); it != text.end(); ++it) {
        // Delimiter runs collapse: "a;;b;" with ";" gives "a" and "b".
        if (delims.Find(*it) != wxNOT_FOUND) {
            if (!run.empty()) out.Add(run);
            run.clear();
        } else {
            run += *it;
        }
    }
    if (!run.empty()) out.Add(run);
}

void CAgentApp::OnInitCmdLine(wxCmdLineParser &parser)
{
    wxAppConsole::OnInitCmdLine(parser);
    parser.AddOption("a", "appname",
                     "the name of this application (default is based on the name of the executable file).");
    parser.AddSwitch("b", "background", "run as a Windows service or Unix daemon process.");
    parser.AddOption("c", "lua_cpath", "add the supplied value at the front of the search path for Lua C libraries.");
    parser.AddOption("d", "domain_var", "sets domain variable; name=value format.");
    parser.AddOption("e", "extdir", "extension folder. All *.zqe files from this folder are added to the Lua search path.");
    parser.AddSwitch("i", "install_plugins", "install all *.zqp files found in the same folder as the executable.");
    parser.AddOption("l", "lua_path", "add the supplied value at the front of the search path for Lua libraries.");
    parser.AddOption("p", "plugins", "comma delimited list of plugins to enable.");
    parser.AddOption("t", "trace", "enable tracing for the specified set of module names, separated by commas.");
    parser.AddOption("w", "workdir", "working directory where this instance's data files are stored.");
    parser.AddOption("u", "unittest", "runs the Lua script (possibly wildcarded) under LuaUnit.");
    parser.AddSwitch("U", "test", "");
    parser.AddOption("z", "zippath", "list of ZIP archives of Lua code (possibly wildcarded), separated by semi-colons.");
    // Everything left over, typically after "--", is kept as optional script parameters.
    parser.AddParam("-- script-param [script-param ...]", wxCMD_LINE_VAL_STRING,
                    wxCMD_LINE_PARAM_OPTIONAL | wxCMD_LINE_PARAM_MULTIPLE);
}

bool CAgentApp::OnCmdLineParsed(wxCmdLineParser &parser)
{
    // 1. The executable.
    wxFileName exe(NormalisedExecutable());
    m_dom->SetWx("app.path.exe", exe.GetFullPath());

    // 2-5. Names. The effective names follow the executable's own name only.
    wxString value;
    wxString v;
    // Without -a, the framework's default app name is used.
    if (parser.Found("appname", &value)) {
        v = value;
        SetAppName(v);
    } else {
        v = GetAppName();
    }
    const wxString base = exe.GetName();
    wxString display = v;
    // For an executable named "pkw...", the app name "pkw_agent" becomes "zq_agent" while
    // "pkw_agent" is displayed; -a zq_agent also displays "pkw_agent".
    if (StartsWith(base, "pkw")) {
        if (StartsWith(v, "pkw")) SetAppName("zq" + v.Mid(3));
        if (StartsWith(v, "zq")) display = "pkw" + v.Mid(2);
        m_dom->Set("app.name.effective", "pkw_agent");
        m_dom->Set("app.name.effective.short", "pkwa");
    } else {
        m_dom->Set("app.name.effective", "zq_agent");
        m_dom->Set("app.name.effective.short", "zqa");
    }
    SetAppDisplayName(display);
    m_dom->SetWx("app.name", GetAppName());
    m_dom->SetWx("app.log.name", display);
    // Agent mode needs the final app name to be exactly "zq_agent", after the renaming above.
    m_isAgent = GetAppName() == "zq_agent";

    // 6-8. Modes and paths.
    if (parser.Found("background")) {
        m_dom->Set("app.background", true);
        m_background = true;
    }
    if (parser.Found("install_plugins")) m_installPlugins = true;
    if (parser.Found("extdir", &value)) m_extDir = value;
    wxString plugins;
    if (parser.Found("plugins", &plugins)) m_dom->SetWx("app.plugins", plugins);
    if (parser.Found("lua_cpath", &value)) m_dom->SetWx("app.lua.cpath", ExpandPluginPaths(value, plugins));
    if (parser.Found("lua_path", &value)) m_dom->SetWx("app.lua.path", ExpandPluginPaths(value, plugins));
    if (parser.Found("zippath", &value)) m_zipPath = value;
    // Applied even without -z. Empty paths stay empty, and without -p the paths come back
    // unchanged.
    m_zipPath = ExpandPluginPaths(m_zipPath, plugins);

    // 9. Working folder. A folder made here is for this instance alone: 0700, then secured.
    wxFileName work;
    if (parser.Found("workdir", &value)) {
        work = wxFileName::DirName(wxExpandEnvVars(value));
    } else {
        // The default is "<executable folder>/work".
        work = wxFileName::DirName(exe.GetPath(wxPATH_GET_VOLUME));
        work.AppendDir("work");
    }
    work.Normalize(wxPATH_NORM_ABSOLUTE | wxPATH_NORM_TILDE | wxPATH_NORM_DOTS);
    const wxString workPath = work.GetPath(wxPATH_GET_VOLUME);
    // Only a missing folder is created, with its parents, and secured. An existing one keeps its
    // permissions.
    if (!wxFileName::DirExists(workPath)) {
        wxFileName::Mkdir(workPath, 0700, wxPATH_MKDIR_FULL);
        ZqaCore::SecureFileOrDirectory(workPath, false);
    }
    m_dom->SetWx("app.path.work", workPath);

    // 10-11. Settings files.
    const wxString effective = m_dom->GetWxString("app.name.effective");
    // For example, "/opt/bin/work/zq_agent.ini", named after the effective name rather than the
    // app name.
    const wxString localIni = wxFileName(workPath, effective, "ini").GetFullPath();
    const wxString globalIni = wxFileConfig::GetGlobalFileName(effective);
    m_dom->SetWx("app.path.ini", localIni);
    m_dom->SetWx("app.path.ini.global", globalIni);

    // 12-14. Trace list, domain variable, unit tests.
    if (parser.Found("trace", &value)) {
        // Every quote character is removed, wherever it stands in the list.
        value.Replace("'", "");
        value.Replace("\"", "");
        m_dom->SetWx("app.trace", value);
    }
    if (parser.Found("domain_var", &value)) {
        const int eq = value.Find('=');
        // Splits at the first '=': "a=b=c" sets "a" to "b=c". A missing or leading '=' is reported
        // and ignored.
        if (eq != wxNOT_FOUND && eq > 0) {
            m_dom->Set(WxToUtf8(value.Left(eq)).c_str(), WxToUtf8(value.Mid(eq + 1)).c_str());
        } else {
            fprintf(stderr, "Ignoring invalid domain variable specification '%s': expected name=value format\n",
                    WxToUtf8(value).c_str());
        }
    }
    if (parser.Found("unittest", &value)) {
        // Accepted when it contains a wildcard or names a readable file. Otherwise it is only
        // reported, and unit-test mode is not set by it.
        if (value.find_first_of("*?") != wxString::npos || wxFileName::IsFileReadable(value)) {
            m_unitTestSpec = value;
            m_dom->Set("app.mode.unittest", true);
        } else {
            fprintf(stderr, "%s: not found", WxToUtf8(value).c_str());
            fflush(stderr);
        }
    }
    // -U turns on unit-test mode without any script spec.
    if (parser.Found("test")) m_dom->Set("app.mode.unittest", true);

    // 15-20. The settings file: local, then the global one, read only.
    wxFileConfig *config = new wxFileConfig(GetAppName(), GetVendorName(), localIni, globalIni,
                                            wxCONFIG_USE_LOCAL_FILE | wxCONFIG_USE_GLOBAL_FILE, wxConvAuto());
    // The framework takes the new object and hands back the previous one, which is deleted. config
    // stays valid for the reads below.
    delete wxConfigBase::Set(config);

    wxString traceList;
    if (m_isAgent) {
        if (!config->Read("Trace", &traceList)) traceList = kAgentTraceDefault;
    } else if (!config->Read(GetAppName() + ".Trace", &traceList)) {
        traceList.clear();
    }
    if (config->Read("FIPSMode", &value)) m_dom->SetWx("app.fipsmode", value);
    long long archiveMax = 0;
    // A missing, non-numeric or non-positive value falls back to kArchiveMaxSize.
    if (!config->Read("ArchiveMaxSize", &value) || !value.ToLongLong(&archiveMax) || archiveMax <= 0)
        archiveMax = kArchiveMaxSize;
    m_dom->Set("app.archive.maxsize", static_cast<int64_t>(archiveMax));
    m_dom->SetWx("app.trace+", traceList);
    long dumpLevel = 0;
    // Any non-zero DumpLevel turns on full dumps.
    m_dom->Set("app.fulldump", config->Read("DumpLevel", &dumpLevel) && dumpLevel != 0);

    config->SetPath("/");
    wxString entry;
    long cookie = 0;
    // Only entries of the root group are enumerated. Each one starting with "sqlite.config" whose
    // value parses as an integer is copied as int64 under the same name.
    for (bool more = config->GetFirstEntry(entry, cookie); more; more = config->GetNextEntry(entry, cookie)) {
        if (!entry.StartsWith("sqlite.config")) continue;
        wxString text;
        long long number = 0;
        if (config->Read(entry, &text) && text.ToLongLong(&number))
            m_dom->Set(WxToUtf8(entry).c_str(), static_cast<int64_t>(number));
    }
    // Must follow that loop, since SQLite is set up from those copied settings.
    ZqaCore::CSqliteDatabase::InitializeSQLite(m_dom);

    return wxAppConsole::OnCmdLineParsed(parser);
}
