// Start-up and tear-down of the agent host.
#include "zqa_app.h"

#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <ctime>
#include <exception>
#include <typeinfo>

#include <wx/filename.h>
#include <wx/log.h>

#include "zqa_log.h"
#include "zqa_process.h"
#include "zqa_xml_object.h"

// Defines the application factory for CAgentApp but no main function, so the framework is entered
// from outside this file. ZqaSetRawArgs can be called before that entry so the raw arguments are
// available.
wxIMPLEMENT_APP_NO_MAIN(CAgentApp);

namespace {
// Set on first entry, before any work, so InitProcessCrypto and CleanupProcess each run at most
// once per process. This holds however many times the constructor or destructor reaches them.
bool s_cryptoInitialised = false;
bool s_processCleaned = false;
// Stays 0 until ZqaSetRawArgs is called; while it is 0, NormalisedExecutable falls back to the
// framework's argv.
int s_rawArgc = 0;
char **s_rawArgv = nullptr;
}  // namespace

void ZqaSetRawArgs(int argc, char **argv)
{
    s_rawArgc = argc;
    s_rawArgv = argv;
}
int ZqaRawArgc() { return s_rawArgc; }
char **ZqaRawArgv() { return s_rawArgv; }

wxString InstallPath(const char *path) { return wxString::FromUTF8(ZQA_INSTALL_ROOT) + wxString::FromUTF8(path); }

wxString NormalisedExecutable()
{
    wxString argv0;
    // Prefers the raw argv[0], decoded from UTF-8, over the framework's locale-converted copy.
    if (s_rawArgc > 0 && s_rawArgv && s_rawArgv[0])
        argv0 = ZqaCore::Utf8ToWx(s_rawArgv[0]);
    else if (wxTheApp && wxTheApp->argc > 0)
        argv0 = wxTheApp->argv[0];
    wxFileName exe(argv0);
    exe.Normalize(wxPATH_NORM_ABSOLUTE | wxPATH_NORM_TILDE | wxPATH_NORM_DOTS);
    return exe.GetFullPath();
}

void InitProcessCrypto()
{
    if (s_cryptoInitialised) return;
    s_cryptoInitialised = true;
    // No configuration file is loaded and no atexit handler is registered, so OpenSSL is torn down
    // only by the OPENSSL_cleanup in CleanupProcess.
    OPENSSL_init_ssl(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_NO_LOAD_CONFIG |
                         OPENSSL_INIT_NO_ATEXIT,
                     nullptr);
    ZqaCore::OpenSSLThreadSetup();
    // Polls for entropy until the generator reports itself seeded, at most 100 times. If it never
    // does, start-up carries on regardless.
    for (int attempt = 0; attempt < 100; ++attempt) {
        RAND_poll();
        if (RAND_status() == 1) break;
    }
}

void CleanupProcess()
{
    if (s_processCleaned) return;
    s_processCleaned = true;
    ZqaCore::OpenSSLThreadShutdown();
    // Teardown order: thread callbacks, then configuration modules, then the library itself, and
    // SQLite last. OpenSSL cannot be initialised again after OPENSSL_cleanup, which is one reason
    // the flag keeps this to a single run.
    CONF_modules_unload(1);
    OPENSSL_cleanup();
    ZqaCore::CSqliteDatabase::ShutdownSQLite();
}

CAgentApp::CAgentApp()
{
    // Reads TZ before the start time is taken, so the local-time conversions below use the current
    // zone.
    tzset();
    m_startTime = wxDateTime::UNow();
    wxLog::SetVerbose(true);
    wxLog::SetLogLevel(wxLOG_Info);
    wxLog::SetTimestamp("%Y-%m-%d %H:%M:%S");
    m_locale.Init(wxLANGUAGE_DEFAULT, wxLOCALE_LOAD_DEFAULT);
    InitProcessCrypto();
    m_dom = ZqaCore::CDom::New(nullptr, nullptr, nullptr, false);
    // Stores the start as epoch milliseconds: seconds times 1000 plus the millisecond part. For
    // example, 100 s and 250 ms give 100250.
    m_dom->Set("app.startTime", static_cast<int64_t>(m_startTime.GetTicks()) * 1000 +
                                    m_startTime.GetMillisecond(wxDateTime::Local));
}

CAgentApp::~CAgentApp()
{
    // The interpreter goes first and the settings tree second. Process-wide cleanup comes last, so
    // nothing touches OpenSSL or SQLite after it.
    DeleteInterpreter();
    if (m_dom) {
        m_dom->Release();
        m_dom = nullptr;
    }
    CleanupProcess();
}

bool CAgentApp::OnInit()
{
    wxFileName exe(NormalisedExecutable());
    const wxString bin = exe.GetPath(wxPATH_GET_VOLUME);
    wxFileName libDir = wxFileName::DirName(bin);
    libDir.AppendDir("lib");
    wxString hx = bin;
    wxFileName parent = wxFileName::DirName(bin);
    // The parent is considered only when bin has more than one folder level. hx becomes that
    // parent when its path contains the searched name; otherwise hx stays bin.
    if (parent.GetDirCount() > 1) {
        parent.RemoveLastDir();
        const wxString parentPath = parent.GetPath(wxPATH_GET_VOLUME);
        if (parentPath.Find("Halvex") != wxNOT_FOUND) hx = parentPath;
    }
    m_dom->SetWx("app.path.bin", bin);
    m_dom->SetWx("app.path.lib", libDir.GetPath(wxPATH_GET_VOLUME));
    m_dom->SetWx("app.path.hx", hx);
    m_dom->SetWx("app.version", wxString(ZQA_VERSION));
    SetVendorName(_("Halvex"));

    // The base OnInit parses the command line, so OnCmdLineParsed has already filled app.name and
    // the work paths that the crash handler below relies on.
    if (!wxAppConsole::OnInit()) return false;

    // The dump goes to "<diag plug-in workdir>/<app name>.mdmp". Full dumps are taken only when
    // DumpLevel in the settings file was non-zero.
    wxFileName dump(m_dom->GetPluginWorkdirWx("diag"), GetAppName(), "mdmp");
    ZqaCore::InitCrashHandler(dump.GetFullPath(), GetAppName(), m_dom->GetBool("app.fulldump", false));
    return true;
}

int CAgentApp::OnExit()
{
    // The run time is logged only under the agent name and only when verbose info logging is
    // enabled.
    if (m_isAgent && wxLog::GetVerbose() && wxLog::IsLevelEnabled(wxLOG_Info, wxLOG_COMPONENT)) {
        const wxTimeSpan ran = wxDateTime::UNow() - m_startTime;
        wxLogVerbose("Run time was %s", ran.Format("%Dd %H:%M:%S.%l"));
    }
    return wxAppConsole::OnExit();
}

wxString DescribeCurrentException()
{
    try {
        // Rethrows the exception currently being handled, so this may be called only from inside a
        // handler. With no active exception, std::terminate is called.
        throw;
    } catch (const std::exception &e) {
        const char *type = typeid(e).name();
        // Skips a leading '*' that some ABIs put in front of type names.
        if (*type == '*') ++type;
        return wxString::Format("std::exception of type \"%s\", what() = \"%s\"", wxString::FromUTF8(type),
                                wxString::FromUTF8(e.what()));
    } catch (const char *s) {
        return wxString::Format("char * exception '%s'", wxString::FromUTF8(s ? s : ""));
    } catch (const wchar_t *s) {
        return wxString::Format("wchar_t * exception '%s'", wxString(s ? s : L""));
    } catch (int v) {
        return wxString::Format("int exception %d", v);
    } catch (unsigned int v) {
        return wxString::Format("unsigned int exception %u", v);
    } catch (long v) {
        return wxString::Format("long exception %ld", v);
    } catch (unsigned long v) {
        return wxString::Format("unsigned long exception %lu", v);
    } catch (long long v) {
        return wxString::Format("long long exception %lld", v);
    } catch (unsigned long long v) {
        return wxString::Format("unsigned long long exception %llu", v);
    } catch (...) {
        return "<unknown exception>";
    }
}

void CAgentApp::OnUnhandledException()
{
    const bool trace = ZqaCore::LogTraceIsEnabled("Appl");
    if (trace) ZqaCore::LogTrace("Appl", "OnUnhandledException()");
    // The exception is described even when tracing is off; this method only traces and does not
    // stop the app itself.
    const wxString what = DescribeCurrentException();
    if (trace)
        ZqaCore::LogTrace("Appl", "OnUnhandledException() - caught unhandled %s, terminating app.",
                          ZqaCore::WxToUtf8(what).c_str());
}

wxAppTraits *CAgentApp::CreateTraits() { return new CAgentAppTraits; }

CAgentAppTraits::~CAgentAppTraits() = default;

// Makes every log message of the framework go to CLog2Disk.
wxLog *CAgentAppTraits::CreateLogTarget() { return new ZqaCore::CLog2Disk(); }
