/* Test-only control of the stand-in scan engine. The same lines are read from "pirk_test.ctl" in the
 * pattern path (re-read whenever the file changes), so daemon tests can script the engine too:
 *   fail <KxCall> <code> [n]   the next n (default 1) calls of KxCall return code
 *   delay <KxCall> <ms>        every call of KxCall waits ms milliseconds first (0 stops it)
 *   version <a.b.c.d>          what KxGetVersion reports
 *   generic <1|2> <text>       what KxGetGenericData writes for that kind
 *   journal <file>|off         append one line per Kx call to file
 *   reset                      forget all of the above
 * Returns 0, or KxRC_BAD_PARAM for a line it cannot read. */
#ifndef PIRK_TEST_H
#define PIRK_TEST_H

#include "pirk.h"

#ifdef __cplusplus
extern "C" {
#endif

KX_API int pirk_test_control(const char *line);
/* Writes the 68-character anti-virus test string and its NUL into out (69 bytes). */
KX_API void pirk_test_eicar(char *out);

#ifdef __cplusplus
}
#endif

#endif
