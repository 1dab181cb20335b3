/* Test-only control of the stand-in wildcard library: how often match_wildcard_utf8 was called. */
#ifndef QUARN_TEST_H
#define QUARN_TEST_H

#include "quarn.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Calls of match_wildcard_utf8 since the library was loaded or the counter was last reset. */
QUARN_API unsigned long quarn_test_calls(void);
QUARN_API void quarn_test_reset(void);

#ifdef __cplusplus
}
#endif

#endif
