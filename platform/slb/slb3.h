// Stand-in for the Lua binding runtime: the agent core's settings tree as Lua objects of the class
// "SLB.Dom".
//
// Methods (dom:name(...)):
//   get(key)            text of any key, "" when absent
//   getBool(key)        boolean key (an integer is true when not 0); false when absent or text
//   getInt(key)         integer key; 0 when absent or text
//   set(key, value)     by the value's Lua type: a string is stored as text, a boolean as boolean, an
//                       integral number as integer (other numbers as text)
//   has(key)            true when the key exists
// The object holds a pointer to the tree; it never frees it.
#ifndef SLB3_H
#define SLB3_H

struct lua_State;

namespace ZqaCore {
class CDom;
}

namespace SLB3 {

template <class T> struct Wrapper;

template <> struct Wrapper<ZqaCore::CDom> {
    // Creates the metatable "SLB.Dom" in the state (again harmlessly).
    static void Register(lua_State *L);
};

// Pushes the tree as one "SLB.Dom" object (registering the class first when needed).
void push(lua_State *L, ZqaCore::CDom *dom);

}  // namespace SLB3

#endif
