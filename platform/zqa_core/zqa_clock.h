// The agent core's clock: wall-clock milliseconds and a wait beside it.
//
// Tests make waits short without changing what the waiting code computes: a line "time_scale N" in
// "zqa_core.ctl" in the working folder (app.path.work of the current settings tree) makes every wait
// taken through SleepMillis last 1/N of its length, while TimeNowMillis counts it at full length. So a
// back-off of 127 s passes in about a second at N = 128 and the code still sees 127 s go by. Only this
// stand-in reads that file; without it N is 1.
#ifndef ZQA_CLOCK_H
#define ZQA_CLOCK_H

#include <cstdint>

namespace ZqaCore {

// Milliseconds since 1970, plus what scaled waits skipped in this process.
int64_t TimeNowMillis();
// Waits ms milliseconds of the clock above. False when a signal handler interrupted the wait early.
bool SleepMillis(int64_t ms);
// The scale in force (1 without a control file).
int TimeScale();

}  // namespace ZqaCore

#endif
