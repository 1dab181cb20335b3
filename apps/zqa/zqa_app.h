// The agent host application: start-up, command line and settings, the run phase with its restart
// monitor, and the script thread.
#ifndef ZQA_APP_H
#define ZQA_APP_H

#include <wx/app.h>
#include <wx/apptrait.h>

#include <iosfwd>
#include <memory>
#include <string>
#include <wx/arrstr.h>
#include <wx/datetime.h>
#include <wx/intl.h>
#include <wx/string.h>

#include "zqa_dom.h"
#include "zqa_runnable.h"

namespace ZqaCore {
class CLuaInterpreter;
}
class wxCmdLineParser;
struct lua_State;

class CAgentApp : public wxAppConsole {
public:
    CAgentApp();
    ~CAgentApp() override;

    bool OnInit() override;
    int OnRun() override;
    int OnExit() override;
    int MainLoop() override;
    void OnInitCmdLine(wxCmdLineParser &parser) override;
    bool OnCmdLineParsed(wxCmdLineParser &parser) override;
    void OnUnhandledException() override;

    // The whole Lua protocol for the current mode; the script's status.
    int OnRunScript();
    int RunScriptForeground();
    int StartLuaApp();
    int RunUnitTests();
    int RunAppMethod(const char *name);
    int RunLuaString(const std::string &chunk);
    int RunChunk(std::istream &in, std::ostream &out, const char *chunkName);
    ZqaCore::CLuaInterpreter *Lua() const { return m_lua; }

    ZqaCore::CDom *Dom() const { return m_dom; }
    bool InstallPlugins() const { return m_installPlugins; }
    bool IsAgent() const { return m_isAgent; }
    bool Background() const { return m_background; }
    const wxString &ExtDir() const { return m_extDir; }
    const wxString &UnitTestSpec() const { return m_unitTestSpec; }
    const wxString &ZipPath() const { return m_zipPath; }
    const wxString &PidFile() const { return m_pidFile; }

protected:
    wxAppTraits *CreateTraits() override;

private:
    // The main loop outlives its run: the script thread may still be waking it after the exit it asked for
    // has been handled, so it is deleted only once that thread has been joined.
    std::unique_ptr<wxEventLoopBase> m_loop;
    void ConfigureOpenSSL();
    void DeleteInterpreter();
    [[noreturn]] void RunApplication();
    int RunBackground();
    int RunMonitor();

    bool m_installPlugins = false;
    bool m_isAgent = false;
    bool m_background = false;
    wxString m_extDir;
    wxLocale m_locale;
    friend void ExpandZippath(CAgentApp &app);
    friend int SetupLua(lua_State *L);

    ZqaCore::CDom *m_dom = nullptr;
    ZqaCore::CLuaInterpreter *m_lua = nullptr;
    wxDateTime m_startTime;
    wxString m_unitTestSpec;
    wxString m_zipPath;
    wxString m_pidFile;
};

class CAgentAppTraits : public wxConsoleAppTraits {
public:
    ~CAgentAppTraits() override;
    wxLog *CreateLogTarget() override;
};

class CScriptThread : public ZqaCore::CRunnable {
public:
    CScriptThread();
    ~CScriptThread() override;
    const char *ThreadClassName() const override { return "CScriptThread"; }

protected:
    void run() override;
};

wxDECLARE_APP(CAgentApp);

// Process-wide, each at most once.
void InitProcessCrypto();
void CleanupProcess();

// The arguments exactly as main received them (the framework's copies went through the locale).
void ZqaSetRawArgs(int argc, char **argv);
int ZqaRawArgc();
char **ZqaRawArgv();

// The executable named by the first argument, made absolute, "~" expanded, "." and ".." folded.
wxString NormalisedExecutable();
// The installation root compiled into this build ("" in production) followed by path.
wxString InstallPath(const char *path);

// Path list X with every element repeated once per comma-separated plug-in name of P, "@" replaced by
// the name; X unchanged when P is empty.
wxString ExpandPluginPaths(const wxString &paths, const wxString &plugins);
// Appends every non-empty run of characters of text that holds none of delims.
void Tokenize(wxArrayString &out, const wxString &text, const wxString &delims);
// The description of the exception being handled, as OnUnhandledException traces it.
wxString DescribeCurrentException();

// The most uncompressed bytes the entries of one plug-in archive may declare together, unless the
// settings file's "ArchiveMaxSize" (app.archive.maxsize) says otherwise.
constexpr int64_t kArchiveMaxSize = int64_t(512) << 20;
// Archives beside the executable (run with -i, before Lua starts): uninstall "*.zqu", install "*.zqp".
void UninstallOldPlugins(CAgentApp &app);
void InstallNewPlugins(CAgentApp &app);
// The plug-in name in an archive's file name: "Agent-Relay-20.0.1-123.x86_64.zqp" gives "Relay".
wxString GetPluginNameFromArchive(const wxString &fileName);
// Collects the Lua code archives into app.lua.zippath.
void ExpandZippath(CAgentApp &app);
// The regular files of folder (no dot-names, no subfolders) whose names match the "*"/"?" pattern, as
// full paths in the order the folder lists them.
wxArrayString ListFolder(const wxString &folder, const wxString &pattern);
// Whether an archive that arrived from outside may be used: a regular file owned by root or by us that
// neither it nor its folder lets group or others write. why names the failed condition.
bool ArchiveTrusted(const wxString &path, wxString &why);

// Text as a Lua literal that the text cannot end: a long bracket of a level absent from it.
std::string LuaLongString(const std::string &text);
// Text inside double quotes with '"', '\\' and control characters escaped.
std::string LuaQuotedString(const std::string &text);
int SetupLua(lua_State *L);

#endif
