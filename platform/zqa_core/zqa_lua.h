// The agent core's Lua 5.2 interpreter.
//
// The state has the standard libraries; the global print writes to the output stream of the RunScript
// call in progress (standard output outside one).
#ifndef ZQA_LUA_H
#define ZQA_LUA_H

#include <iosfwd>
#include <string>

#include <wx/string.h>

struct lua_State;

namespace ZqaCore {

class CLuaInterpreter {
public:
    // sandboxed: not supported by the stand-in (false is the only choice); scriptName: what the state
    // runs, for messages; openLibs: open the standard libraries.
    CLuaInterpreter(bool sandboxed, const wxString &scriptName, bool openLibs);
    ~CLuaInterpreter();
    CLuaInterpreter(const CLuaInterpreter &) = delete;
    CLuaInterpreter &operator=(const CLuaInterpreter &) = delete;

    lua_State *L() const { return m_L; }
    const wxString &ScriptName() const { return m_scriptName; }

    // package.path becomes "<luaPath>;<exeFolder>/?.lua;<old>", package.cpath "<cPath>;<old>" (an empty
    // luaPath or cPath adds nothing).
    void SetPackagePaths(const char *exeFolder, const char *luaPath, const char *cPath);

    // Loads the whole stream as one chunk named chunkName and calls it protected with nargs arguments
    // from the stack, leaving nresults results. 0 on success, else the Lua error code with the message
    // kept for GetErrorInfo and nothing left on the stack.
    int RunScript(std::istream &in, int nargs, int nresults, const char *chunkName, std::ostream &out);
    const std::string &GetErrorInfo() const { return m_error; }

    // The interpreter that owns this state (or null).
    static CLuaInterpreter *FromState(lua_State *L);

private:
    static int Print(lua_State *L);

    lua_State *m_L;
    wxString m_scriptName;
    std::string m_error;
    std::ostream *m_out = nullptr;
};

}  // namespace ZqaCore

extern "C" {
// Profiling hooks around the agent host's idle wait; the stand-in's do nothing.
void profiler_idle(void);
void profiler_running(void);
}

#endif
