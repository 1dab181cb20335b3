/* Test-only control of the stand-in dedup cache. The same lines are read from "brisel_test.ctl" in the
 * working directory (re-read whenever the file changes), so tests of a whole daemon can script it too:
 *   status <hex>     the next query answers this status (a miss or expired answer also gets a name)
 *   name <text>      the next name handed out is this text (a miss then keeps it as the copy's name)
 *   clock <seconds>  the cache's clock reads this many seconds from now on (time-to-live tests)
 *   reset            forget every kept copy and all of the above; the real clock again
 * Returns 0, or -1 for a line it cannot read. Nothing the cache keeps survives the process. */
#ifndef BRISEL_TEST_H
#define BRISEL_TEST_H

#include "brisel.h"

#ifdef __cplusplus
extern "C" {
#endif

BRISEL_API int brisel_test_control(const char *line);

#ifdef __cplusplus
}
#endif

#endif
