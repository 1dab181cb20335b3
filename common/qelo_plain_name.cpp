/*
 * Accepts a name as one path component only if it ends within size bytes, is non-empty, has no
 * slash and is not a dot entry.
 */
#include "qelo_plain_name.h"

#include <string.h>

extern "C" int qelo_is_plain_name(const char *name, size_t size)
{
    if (!name || size == 0)
        return 0;
    size_t len = strnlen(name, size);
    if (len == 0 || len == size)
        return 0;
    if (memchr(name, '/', len))
        return 0;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return 0;
    return 1;
}
