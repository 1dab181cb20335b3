// The agent host application: start-up, command line and settings, the run phase with its restart
// monitor, and the script thread.
#ifndef ZQA_APP_H
#define ZQA_APP_H

#include <wx/app.h>
#include <wx/apptrait.h>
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

class CAgentApp : public wxAppConsole {
public:
    CAgentApp();
    ~CAgentApp() override;

    bool OnInit() override;
    int OnRun() override;
    int OnExit() override;
    void OnInitCmdLine(wxCmdLineParser &parser) override;
    bool OnCmdLineParsed(wxCmdLineParser &parser) override;
    void OnUnhandledException() override;

    // The whole Lua protocol for the current mode; the script's status.
    int OnRunScript();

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

#endif
