// Shared by the benchmark programs that drive a real daemon module: loads its library and runs its init,
// as the module manager would, so the module can be entered into the manager's table.
#pragma once

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "qelo_module_mgr.h"

namespace qbench {

// The module's operations table; *context receives what its init returned. Aborts when the library, its
// table or its context cannot be had: nothing could be measured.
inline qelo_module_operations *LoadModule(const char *library, const char *args, void **context)
{
    void *handle = dlopen(library, RTLD_NOW);
    if (!handle) {
        fprintf(stderr, "cannot load %s: %s\n", library, dlerror());
        abort();
    }
    auto get = reinterpret_cast<get_qelo_operations_fn>(dlsym(handle, QELO_MODULE_ENTRY));
    qelo_module_operations *ops = get ? get() : nullptr;
    *context = ops ? ops->init(args) : nullptr;
    if (!*context)
        abort();
    return ops;
}

}  // namespace qbench
