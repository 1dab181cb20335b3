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

/* Runs hook(pattern, text, arg) at the start of every later call of match_wildcard_utf8, on the caller's
   thread, until it is replaced; NULL removes it. Lets a test hold one matcher while another thread acts. */
typedef void (*quarn_test_hook_fn)(const char *pattern, const char *text, void *arg);
QUARN_API void quarn_test_set_hook(quarn_test_hook_fn hook, void *arg);

#ifdef __cplusplus
}
#endif

#endif
