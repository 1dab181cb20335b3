// Names that come from outside (the agent, a scan request, an outside library) and become one component
// of a path: the test that keeps such a name from naming anything outside the folder it is joined to.
#ifndef QELO_PLAIN_NAME_H
#define QELO_PLAIN_NAME_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// 1 when name is non-empty, holds no '/', is neither "." nor "..", and its NUL lies within the first size
// bytes (so it fits a buffer of size bytes); 0 otherwise, NULL included. Only the first size bytes are read.
int qelo_is_plain_name(const char *name, size_t size);

#ifdef __cplusplus
}
#endif

#endif
