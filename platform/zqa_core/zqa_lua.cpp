/*
 * Wraps a Lua state so that print writes to a chosen stream, and adds a package searcher that
 * loads modules from zip archives. The interpreter stores a pointer to itself in the registry,
 * which lets the replacement print find the stream set by the RunScript call in progress.
 * RunScript swaps that stream in for the protected call and restores the previous one afterwards.
 * RegisterLoader appends a closure over the settings tree to package.searchers, so require tries
 * the archives in app.lua.zippath after every searcher already present.
 */
#include "zqa_lua.h"

#include <unzip.h>

#include <iostream>
#include <iterator>
#include <sstream>
#include <vector>

#include <lua.hpp>

#include "zqa_dom.h"
#include "zqa_xml_object.h"

extern "C" {
void profiler_idle(void) {}
void profiler_running(void) {}
}

namespace ZqaCore {

namespace {
// The registry is shared by all code in the state, so the entry uses a distinctive string key.
const char kOwnerKey[] = "ZqaCore.CLuaInterpreter";
}

CLuaInterpreter::CLuaInterpreter(bool, const wxString &scriptName, bool openLibs)
    : m_L(luaL_newstate()), m_scriptName(scriptName)
{
    if (openLibs) luaL_openlibs(m_L);
    lua_pushlightuserdata(m_L, this);
    lua_setfield(m_L, LUA_REGISTRYINDEX, kOwnerKey);
    lua_pushcfunction(m_L, Print);
    lua_setglobal(m_L, "print");
}

CLuaInterpreter::~CLuaInterpreter() { lua_close(m_L); }

CLuaInterpreter *CLuaInterpreter::FromState(lua_State *L)
{
    lua_getfield(L, LUA_REGISTRYINDEX, kOwnerKey);
    void *p = lua_touserdata(L, -1);
    lua_pop(L, 1);
    return static_cast<CLuaInterpreter *>(p);
}

// Works like Lua's standard print: each argument goes through the global tostring, values are
// separated by tabs, and the output gets a line end and a flush. Outside RunScript m_out is null
// and output goes to std::cout.
int CLuaInterpreter::Print(lua_State *L)
{
    CLuaInterpreter *self = FromState(L);
    std::ostream &out = self && self->m_out ? *self->m_out : std::cout;
    const int n = lua_gettop(L);
    // tostring stays at the top of the stack, and each pass copies it because lua_call consumes
    // the function.
    lua_getglobal(L, "tostring");
    for (int i = 1; i <= n; ++i) {
        lua_pushvalue(L, -1);
        lua_pushvalue(L, i);
        lua_call(L, 1, 1);
        size_t len = 0;
        const char *s = lua_tolstring(L, -1, &len);
        // A tostring that returns a non-string raises a Lua error here; anything already written
        // stays in the stream.
        if (!s) return luaL_error(L, "'tostring' must return a string to 'print'");
        if (i > 1) out << '\t';
        out.write(s, static_cast<std::streamsize>(len));
        lua_pop(L, 1);
    }
    out << '\n';
    out.flush();
    return 0;
}

void CLuaInterpreter::SetPackagePaths(const char *exeFolder, const char *luaPath, const char *cPath)
{
    lua_getglobal(m_L, "package");
    if (!lua_istable(m_L, -1)) {
        lua_pop(m_L, 1);
        return;
    }
    lua_getfield(m_L, -1, "path");
    // A missing path reads as empty. Example: luaPath "/opt/x/?.lua", exeFolder "/bin" and old
    // "./?.lua" give "/opt/x/?.lua;/bin/?.lua;./?.lua".
    std::string path = lua_isstring(m_L, -1) ? lua_tostring(m_L, -1) : "";
    lua_pop(m_L, 1);
    std::string front;
    if (luaPath && *luaPath) front = std::string(luaPath) + ";";
    if (exeFolder && *exeFolder) front += std::string(exeFolder) + "/?.lua;";
    path = front + path;
    lua_pushstring(m_L, path.c_str());
    // Index -2 is the package table, which sits under the new string.
    lua_setfield(m_L, -2, "path");

    lua_getfield(m_L, -1, "cpath");
    std::string cpath = lua_isstring(m_L, -1) ? lua_tostring(m_L, -1) : "";
    lua_pop(m_L, 1);
    if (cPath && *cPath) cpath = std::string(cPath) + ";" + cpath;
    lua_pushstring(m_L, cpath.c_str());
    lua_setfield(m_L, -2, "cpath");
    // Pops the package table, leaving the stack as it was before the call.
    lua_pop(m_L, 1);
}

int CLuaInterpreter::RunScript(std::istream &in, int nargs, int nresults, const char *chunkName, std::ostream &out)
{
    m_error.clear();
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    int rc = luaL_loadbuffer(m_L, text.data(), text.size(), chunkName ? chunkName : "?");
    if (rc != LUA_OK) {
        const char *msg = lua_tostring(m_L, -1);
        m_error = msg ? msg : "(error object is not a string)";
        // A load failure pops the message and the caller's nargs arguments.
        lua_pop(m_L, 1 + nargs);
        return rc;
    }
    // The chunk was pushed above its arguments; moving it below them gives lua_pcall the
    // function-then-arguments order it needs.
    if (nargs > 0) lua_insert(m_L, -(nargs + 1));
    // Saving and restoring the stream lets nested RunScript calls give print back to the outer
    // stream.
    std::ostream *saved = m_out;
    m_out = &out;
    rc = lua_pcall(m_L, nargs, nresults, 0);
    m_out = saved;
    if (rc != LUA_OK) {
        const char *msg = lua_tostring(m_L, -1);
        m_error = msg ? msg : "(error object is not a string)";
        // pcall has already removed the function and arguments, so popping the message leaves
        // nothing from this call.
        lua_pop(m_L, 1);
    }
    return rc;
}

namespace {

// Looks for the module's file inside the archives of app.lua.zippath. Pushes the loaded chunk and its
// archive (returns 2) or where it looked (returns 1). A chunk that does not compile pushes the message and
// returns 0: the caller raises it once no C++ object is left, as a Lua error unwinds with longjmp and
// would skip their destructors.
int FindInArchives(lua_State *L, const char *module, CDom *dom)
{
    std::string entry = module;
    for (char &c : entry)
        if (c == '.') c = '/';
    entry += ".lua";
    const std::string list = dom ? dom->Get("app.lua.zippath") : std::string();
    std::string tried;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(';', start);
        if (end == std::string::npos) end = list.size();
        const std::string archive = list.substr(start, end - start);
        start = end + 1;
        // Empty items from ";;" or a trailing ";" are skipped. A missing tree or an empty list
        // gives no archive.
        if (archive.empty()) continue;
        unzFile zf = unzOpen64(archive.c_str());
        // An archive that cannot be opened is skipped and is not listed in the message.
        if (!zf) continue;
        std::string code;
        bool found = false;
        // The final 1 asks for case-sensitive name matching.
        if (unzLocateFile(zf, entry.c_str(), 1) == UNZ_OK && unzOpenCurrentFile(zf) == UNZ_OK) {
            char buf[8192];
            int n;
            while ((n = unzReadCurrentFile(zf, buf, sizeof buf)) > 0) code.append(buf, static_cast<size_t>(n));
            // n == 0 means the entry was read to its end. A negative n is a read error, and the
            // archive then counts as not holding the module.
            found = n == 0;
            unzCloseCurrentFile(zf);
        }
        unzClose(zf);
        if (!found) {
            tried += "\n\tno entry '" + entry + "' in '" + archive + "'";
            continue;
        }
        // The leading "@" makes Lua show the name as a file name in messages and tracebacks.
        const std::string chunk = "@" + archive + "/" + entry;
        if (luaL_loadbuffer(L, code.data(), code.size(), chunk.c_str()) != LUA_OK) {
            lua_pushfstring(L, "error loading module '%s' from archive '%s':\n\t%s", module, archive.c_str(),
                            lua_tostring(L, -1));
            // Removes the raw compiler message beneath the formatted one, leaving one value.
            lua_remove(L, -2);
            return 0;
        }
        lua_pushstring(L, archive.c_str());
        // The loader and the archive name are what a Lua 5.2 searcher returns, and require passes
        // the archive name to the loader.
        return 2;
    }
    // A searcher that finds nothing returns this string, and require adds it to its
    // module-not-found message.
    lua_pushstring(L, tried.empty() ? "\n\tno archive in app.lua.zippath" : tried.c_str());
    return 1;
}

// package.searchers entry over FindInArchives.
int ZipSearcher(lua_State *L)
{
    const char *module = luaL_checkstring(L, 1);
    const int results = FindInArchives(L, module, static_cast<CDom *>(lua_touserdata(L, lua_upvalueindex(1))));
    // lua_error runs only after FindInArchives has returned, so no C++ local is left to skip.
    return results == 0 ? lua_error(L) : results;
}

}  // namespace

void CDom::RegisterLoader(lua_State *L)
{
    lua_getglobal(L, "package");
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        return;
    }
    lua_getfield(L, -1, "searchers");
    if (lua_istable(L, -1)) {
        const int n = static_cast<int>(lua_rawlen(L, -1));
        // The closure keeps this tree as a light userdata upvalue, so the tree must outlive every
        // require run through this state.
        lua_pushlightuserdata(L, this);
        lua_pushcclosure(L, ZipSearcher, 1);
        // lua_rawlen counts the existing searchers, so storing at n + 1 appends.
        lua_rawseti(L, -2, n + 1);
    }
    lua_pop(L, 2);
}

}  // namespace ZqaCore
