/*
 * Exposes a ZqaCore::CDom tree to Lua as userdata of the class "SLB.Dom". push registers the
 * metatable in the state when it is not there yet, boxes the raw tree pointer in a new userdata
 * and attaches that metatable. Each method first checks that argument 1 is such a userdata holding
 * a tree, then passes the key at argument 2 to the tree and pushes at most one result. The
 * metatable sets no __gc, so collecting the userdata never frees the tree; its lifetime stays with
 * the code that pushed it.
 */
#include "slb3.h"

#include <cmath>

#include <lua.hpp>

#include "zqa_dom.h"

namespace SLB3 {

namespace {

const char kDomClass[] = "SLB.Dom";

ZqaCore::CDom *CheckDom(lua_State *L)
{
    // luaL_checkudata raises a Lua error when argument 1 is not a userdata with the SLB.Dom
    // metatable. A box holding null is also rejected with an error rather than returned.
    auto **box = static_cast<ZqaCore::CDom **>(luaL_checkudata(L, 1, kDomClass));
    if (!*box) luaL_error(L, "SLB.Dom object without a tree");
    return *box;
}

int DomGet(lua_State *L)
{
    ZqaCore::CDom *dom = CheckDom(L);
    lua_pushstring(L, dom->Get(luaL_checkstring(L, 2)).c_str());
    return 1;
}

int DomGetBool(lua_State *L)
{
    ZqaCore::CDom *dom = CheckDom(L);
    lua_pushboolean(L, dom->GetBool(luaL_checkstring(L, 2), false));
    return 1;
}

int DomGetInt(lua_State *L)
{
    ZqaCore::CDom *dom = CheckDom(L);
    lua_pushinteger(L, static_cast<lua_Integer>(dom->GetInt64(luaL_checkstring(L, 2), 0)));
    return 1;
}

int DomHas(lua_State *L)
{
    ZqaCore::CDom *dom = CheckDom(L);
    lua_pushboolean(L, dom->Has(luaL_checkstring(L, 2)));
    return 1;
}

int DomSet(lua_State *L)
{
    ZqaCore::CDom *dom = CheckDom(L);
    const char *key = luaL_checkstring(L, 2);
    switch (lua_type(L, 3)) {
    case LUA_TBOOLEAN:
        dom->Set(key, lua_toboolean(L, 3) != 0);
        break;
    case LUA_TNUMBER: {
        const lua_Number n = lua_tonumber(L, 3);
        // Only integral values below 9.2e18 in magnitude are cast to int64_t, so the cast stays in
        // range: 3.0 is stored as the integer 3, while 2.5 or 1e19 are stored as the text
        // lua_tostring gives.
        if (std::floor(n) == n && std::fabs(n) < 9.2e18)
            dom->Set(key, static_cast<int64_t>(n));
        else
            dom->Set(key, lua_tostring(L, 3));
        break;
    }
    case LUA_TSTRING:
        dom->Set(key, lua_tostring(L, 3));
        break;
    default:
        return luaL_argerror(L, 3, "string, boolean or number expected");
    }
    return 0;
}

int DomToString(lua_State *L)
{
    lua_pushfstring(L, "%s: %p", kDomClass, static_cast<void *>(CheckDom(L)));
    return 1;
}

const luaL_Reg kMethods[] = {{"get", DomGet},   {"getBool", DomGetBool}, {"getInt", DomGetInt},
                             {"has", DomHas},   {"set", DomSet},         {nullptr, nullptr}};

}  // namespace

void Wrapper<ZqaCore::CDom>::Register(lua_State *L)
{
    // luaL_newmetatable returns 0 when the name is already registered, so a second call keeps the
    // existing table. Either way the table is left on the stack and popped below.
    if (luaL_newmetatable(L, kDomClass)) {
        lua_newtable(L);
        luaL_setfuncs(L, kMethods, 0);
        lua_setfield(L, -2, "__index");
        lua_pushcfunction(L, DomToString);
        lua_setfield(L, -2, "__tostring");
        lua_pushliteral(L, "SLB.Dom");
        // With __metatable set, getmetatable returns this string and setmetatable fails, so
        // scripts cannot reach or swap the method table.
        lua_setfield(L, -2, "__metatable");
    }
    lua_pop(L, 1);
}

void push(lua_State *L, ZqaCore::CDom *dom)
{
    Wrapper<ZqaCore::CDom>::Register(L);
    auto **box = static_cast<ZqaCore::CDom **>(lua_newuserdata(L, sizeof(ZqaCore::CDom *)));
    *box = dom;
    luaL_setmetatable(L, kDomClass);
}

}  // namespace SLB3
