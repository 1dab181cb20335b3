/* Test-only control of the stand-in cloud reputation handler. The same lines are read from "sorel_test.ctl"
 * in the work folder that SorelHandlerInitializeEx was given (re-read whenever the file changes), so
 * daemon tests can script the handler too:
 *   fail <SorelCall> <code> [n]        the next n (default 1) calls of SorelCall return code
 *   status <url|*> <status> <detail> [delay ms]
 *                                      what SorelChkServerStatusEx answers for that server path (* = any
 *                                      other); unscripted servers are healthy (0, 0)
 *   errorstr refuse <1|2> | errorstr ok
 *                                      SorelErrorStr refuses its first phase (answers 0x20000001 instead of
 *                                      0x20000015) or its second (0x20000001 instead of 0)
 *   bloom <local> <server>             Bloom-filter pattern versions (default 7 and 8)
 *   update busy | update ok            an update answers 0x2000000f, or runs (the default)
 *   update slow <ms>                   an update that runs pauses ms before each further progress report
 *   query <rc> [hex bytes]             what every SorelQuery answers from now on (default 0, no bytes)
 *   event <type> <param> [version]     the handler's event thread delivers this event to the callback
 *   version <a.b.c.d>                  what SorelHandlerGetVersionInfo reports (default 3.2.0.1138)
 *   journal <file> | journal off | journal on
 *                                      also append each journal line to file / stop / resume journaling
 *   reset                              forget all of the above (the journal is emptied)
 * Returns 0, or SOREL_ERR_INVALID_PARAM for a line it cannot read. */
#ifndef SOREL_TEST_H
#define SOREL_TEST_H

#include <stddef.h>

#include "sorel_handler.h"

#ifdef __cplusplus
extern "C" {
#endif

SOREL_API int sorel_test_control(const char *line);
/* Copies the journal (one line per call, "\n" after each) into buf when it is large enough, always
 * terminated when size > 0; returns the journal's length without terminator. */
SOREL_API size_t sorel_test_journal(char *buf, size_t size);
/* Buckets handed out by SorelQuery and not yet freed. */
SOREL_API int sorel_test_live_buckets(void);
/* Events whose callback has returned, since the process started. */
SOREL_API unsigned long sorel_test_events_delivered(void);

#ifdef __cplusplus
}

#include <string>

// The whole journal as one text.
inline std::string sorel_test_journal_text()
{
    size_t n = sorel_test_journal(nullptr, 0);
    std::string out(n + 1, '\0');
    sorel_test_journal(&out[0], out.size());
    out.resize(n);
    return out;
}
#endif

#endif
