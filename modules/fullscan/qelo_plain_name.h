// PLACEHOLDER until the runtime library's qelo_plain_name.h lands on main; removed at that merge.
#ifndef QELO_PLAIN_NAME_H
#define QELO_PLAIN_NAME_H

#include <stddef.h>
#include <string.h>

static inline int qelo_is_plain_name(const char *name, size_t size)
{
    if (!name || size == 0)
        return 0;
    size_t len = strnlen(name, size);
    return len != 0 && len != size && !memchr(name, '/', len) && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

#endif
