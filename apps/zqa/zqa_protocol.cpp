// The Lua application protocol: the interpreter's set-up, the module's init, main and shutdown, the unit
// tests, and the application process's signals.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>

#include <lua.hpp>
#include <wx/log.h>

#include "slb3.h"
#include "zqa_app.h"
#include "zqa_log.h"
#include "zqa_lua.h"
#include "zqa_xml_object.h"

using ZqaCore::WxToUtf8;

namespace {

// Installed by StartLuaApp for SIGINT, SIGTERM, SIGUSR1, SIGUSR2, the thread-delete signal and
// SIGALRM; _exit leaves without running atexit handlers or destructors.
void OnAppSignal(int sig)
{
    // Signal context: SIGINT and SIGTERM end the process on the spot; the others only interrupt the call
    // the receiving thread was blocked in.
    if (sig == SIGINT || sig == SIGTERM) _exit(0);
}

// Replaces any earlier action with an empty mask; SA_RESTART makes interrupted calls resume, while
// flags 0 makes them fail with EINTR.
void Handle(int sig, void (*handler)(int), int flags)
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sa.sa_flags = flags;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

}  // namespace

// Example: for "a]]b" level 0 fails ("]]" first found at 1, not 4), while level 1 gives "a]]b]=]"
// with "]=]" first at 4, so the result is "[=[a]]b]=]".
std::string LuaLongString(const std::string &text)
{
    // The level whose closing bracket first appears right after the text, so the text cannot close it.
    for (size_t level = 0;; ++level) {
        const std::string close = "]" + std::string(level, '=') + "]";
        // Appending close guarantees a match; a match before text.size() means the text holds the
        // bracket, or its trailing ']' would join the close, as "x]" does at level 0.
        if ((text + close).find(close) == text.size()) {
            // A line end right after the opening bracket would be dropped by the lexer: keep it by
            // adding one of our own.
            const char *lead = (!text.empty() && (text[0] == '\n' || text[0] == '\r')) ? "\n" : "";
            return "[" + std::string(level, '=') + "[" + lead + text + close;
        }
    }
}

// Bytes from 0x80 up pass through unchanged; control bytes use fixed three-digit decimal escapes
// so a following digit cannot join them: "\n5" becomes "\0105".
std::string LuaQuotedString(const std::string &text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03u", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Run under lua_pcall by StartLuaApp with the app as the closure's only upvalue, so luaL_error
// here unwinds back to that call.
int SetupLua(lua_State *L)
{
    CAgentApp *self = static_cast<CAgentApp *>(lua_touserdata(L, lua_upvalueindex(1)));
    wxASSERT_MSG(self && self->m_lua && L == self->m_lua->L(), "pThis && (L == pThis->L())");
    // Repeated after the assertion so the check still fails through a Lua error where wxASSERT_MSG
    // is compiled out.
    if (!self || !self->m_lua || L != self->m_lua->L()) return luaL_error(L, "pThis && (L == pThis->L())");
    if (*lua_version(L) != 502) return luaL_error(L, "Lua 5.2 expected, found %d", static_cast<int>(*lua_version(L)));

    ZqaCore::CDom *dom = self->m_dom;
    const std::string cpath = dom->Get("app.lua.cpath");
    const std::string path = dom->Get("app.lua.path");
    const std::string bin = dom->Get("app.path.bin");
    self->m_lua->SetPackagePaths(bin.c_str(), path.c_str(), cpath.c_str());

    SLB3::push(L, dom);
    // Both setglobal calls pop one copy, so dom and dom0 name the same object and the stack is
    // left as it was.
    lua_pushvalue(L, -1);
    lua_setglobal(L, "dom0");
    lua_setglobal(L, "dom");
    dom->RegisterLoader(L);

    const int argc = ZqaRawArgc();
    char **argv = ZqaRawArgv();
    // k is the index of the first "--", or argc when there is none; entries go to arg[i - k].
    int k = argc;
    for (int i = 0; i < argc; ++i)
        if (std::strcmp(argv[i], "--") == 0) {
            k = i;
            break;
        }
    luaL_checkstack(L, argc, "too many arguments to script");
    lua_createtable(L, argc, 0);
    const std::string name = WxToUtf8(self->GetAppName());
    // Example: argv {"zqa","-x","--","a"} gives k = 2, so arg[-2]="zqa", arg[-1]="-x", arg[0]=app
    // name, arg[1]="a".
    for (int i = 0; i < argc; ++i) {
        lua_pushstring(L, i == k ? name.c_str() : argv[i]);
        lua_rawseti(L, -2, i - k);
    }
    // Without "--" every argument gets a negative index, so arg[0] is filled separately.
    if (k == argc) {
        lua_pushstring(L, name.c_str());
        lua_rawseti(L, -2, 0);
    }
    lua_setglobal(L, "arg");
    return 0;
}

// A nonzero status from the start or from main returns without running shutdown.
int CAgentApp::OnRunScript()
{
    if (!m_background) return RunScriptForeground();
    int status = StartLuaApp();
    if (status != 0) return status;
    status = RunAppMethod("main");
    if (status != 0) return status;

    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    int sig = 0;
    profiler_idle();
    // sigwait returns its error number instead of setting errno, hence rc is passed to
    // wxLogSysError.
    const int rc = sigwait(&term, &sig);
    profiler_running();
    if (rc != 0) {
        wxLogSysError(rc, "sigwait");
    } else {
        wxLogWarning("sigwait(): caught signal %d", sig);
    }
    status = RunAppMethod("shutdown");
    // Unblocked only after shutdown, so a later SIGTERM on this thread runs OnAppSignal and ends
    // the process.
    pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
    return status;
}

int CAgentApp::RunScriptForeground()
{
    int status = StartLuaApp();
    if (status != 0) return status;
    // A unit-test spec replaces main; shutdown runs only when the chosen step returns 0.
    status = m_unitTestSpec.empty() ? RunAppMethod("main") : RunUnitTests();
    if (status != 0) return status;
    return RunAppMethod("shutdown");
}

int CAgentApp::StartLuaApp()
{
    if (m_installPlugins) {
        UninstallOldPlugins(*this);
        InstallNewPlugins(*this);
    }
    ExpandZippath(*this);

    for (int sig : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) Handle(sig, OnAppSignal, SA_RESTART);
    Handle(ZqaCore::CRunnable::SigThreadDelete(), OnAppSignal, 0);
    Handle(SIGHUP, SIG_IGN, SA_RESTART);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    // Blocks them for the calling thread only; threads it creates afterwards inherit the block.
    pthread_sigmask(SIG_BLOCK, &block, nullptr);
    Handle(SIGALRM, OnAppSignal, 0);
    Handle(SIGPIPE, SIG_IGN, SA_RESTART);

    m_lua = new ZqaCore::CLuaInterpreter(false, GetAppName() + ".lua", true);
    lua_State *L = m_lua->L();
    lua_pushlightuserdata(L, this);
    lua_pushcclosure(L, SetupLua, 1);
    // On failure the message is on top of the stack, and the nonzero Lua status becomes the app's
    // status.
    const int rc = lua_pcall(L, 0, 0, 0);
    if (rc != LUA_OK) {
        const char *msg = lua_tostring(L, -1);
        std::cerr << "Error setting up Lua:\n" << (msg ? msg : "") << "\n";
        std::cerr.flush();
        lua_pop(L, 1);
        return rc;
    }
    // The long string keeps any characters of the app name; zqaAppModule is the global that
    // RunAppMethod calls into.
    const int status = RunLuaString("zqaAppModule = require(" + LuaLongString(WxToUtf8(GetAppName())) + ");");
    if (status != 0) return status;
    return RunAppMethod("init");
}

int CAgentApp::RunChunk(std::istream &in, std::ostream &out, const char *chunkName)
{
    const bool trace = ZqaCore::LogTraceIsEnabled("Appl");
    if (trace) ZqaCore::LogTrace("Appl", "Running chunk '%s'", chunkName);
    int status = m_lua->RunScript(in, 0, 1, chunkName, out);
    if (status == 0) {
        lua_State *L = m_lua->L();
        // A chunk that returns nothing or a non-number counts as 0.
        status = lua_isnumber(L, -1) ? static_cast<int>(lua_tointeger(L, -1)) : 0;
        lua_pop(L, 1);
    }
    if (trace) ZqaCore::LogTrace("Appl", "Chunk produced a return value of %d", status);
    return status;
}

int CAgentApp::RunLuaString(const std::string &chunk)
{
    std::istringstream in(chunk);
    const std::string name = WxToUtf8(GetAppName());
    const int status = RunChunk(in, std::cout, name.c_str());
    if (status != 0) {
        std::cerr << m_lua->GetErrorInfo() << "\n";
        std::cerr.flush();
    }
    return status;
}

// A missing method counts as success with 0; name is pasted in unescaped, so it must be a Lua
// identifier.
int CAgentApp::RunAppMethod(const char *name)
{
    if (ZqaCore::LogTraceIsEnabled("Appl")) ZqaCore::LogTrace("Appl", "Running app's Lua method '%s'", name);
    const std::string fn = name;
    return RunLuaString("if type(zqaAppModule." + fn + ") == 'function' then return zqaAppModule." + fn +
                        "(); else return 0; end;");
}

int CAgentApp::RunUnitTests()
{
    if (m_unitTestSpec.empty()) return 0;
    // The alarm only interrupts a call blocked too long; it is not cancelled.
    alarm(600);
    std::istringstream in("zqaunit = require('zqaunit'); return zqaunit(" + LuaQuotedString(WxToUtf8(m_unitTestSpec)) +
                          ");");
    const int status = RunChunk(in, std::cout, "zqaunit");
    std::cout.flush();
    if (status != 0) {
        std::cerr << m_lua->GetErrorInfo() << "\n";
        std::cerr.flush();
    }
    return status;
}

void CAgentApp::DeleteInterpreter()
{
    delete m_lua;
    // Nulling makes a second call harmless and lets SetupLua's check reject a deleted interpreter.
    m_lua = nullptr;
}
