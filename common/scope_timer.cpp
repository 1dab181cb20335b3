/*
 * Accumulates monotonic-clock intervals in a qelo_profiling_timer: start and stop stamps, a
 * normalised running total and a count, with getters for the total and average in nanoseconds or
 * milliseconds. ScopeTimer wraps one timer around a scope: its constructor stamps the start, and
 * its destructor adds the single interval and logs it.
 */
#include "scope_timer.h"

#include <string.h>

#include "qelo_log.h"

extern "C" {

void profilingInit(qelo_profiling_timer *timer, const char *name)
{
    // Zeroing starts total and count at 0. A NULL name leaves the name empty, and a longer one is
    // cut to 31 characters and always terminated.
    memset(timer, 0, sizeof(*timer));
    if (name) {
        strncpy(timer->name, name, sizeof(timer->name) - 1);
        timer->name[sizeof(timer->name) - 1] = '\0';
    }
}

void profilingTimeStart(qelo_profiling_timer *timer) { clock_gettime(CLOCK_MONOTONIC, &timer->start); }

void profilingTimeStop(qelo_profiling_timer *timer) { clock_gettime(CLOCK_MONOTONIC, &timer->stop); }

void profileTimeAdd(qelo_profiling_timer *timer, const struct timespec *interval)
{
    timer->total.tv_sec += interval->tv_sec;
    timer->total.tv_nsec += interval->tv_nsec;
    // This needs a normalised total and interval, so one carry suffices: 0.9 s plus 0.3 s gives
    // 1.2e9 ns, which becomes 1 s more and 200000000 ns.
    if (timer->total.tv_nsec > 999999999L) {
        timer->total.tv_sec += 1;
        timer->total.tv_nsec -= 1000000000L;
    }
}

void profilingTimeDiff(qelo_profiling_timer *timer)
{
    struct timespec d;
    d.tv_sec = timer->stop.tv_sec - timer->start.tv_sec;
    d.tv_nsec = timer->stop.tv_nsec - timer->start.tv_nsec;
    // Borrow example: start 4.9 s and stop 5.1 s give 1 s and -800000000 ns, which becomes 0 s and
    // 200000000 ns.
    if (d.tv_nsec < 0) {
        d.tv_sec -= 1;
        d.tv_nsec += 1000000000L;
    }
    profileTimeAdd(timer, &d);
    timer->count += 1;
}

int64_t profilingGetEscapedTimeNS(const qelo_profiling_timer *timer)
{
    // A total of 2 s and 500 ns gives 2000000500.
    return (int64_t)timer->total.tv_sec * 1000000000LL + timer->total.tv_nsec;
}

double profilingGetEscapedTimeMS(const qelo_profiling_timer *timer)
{
    return (double)profilingGetEscapedTimeNS(timer) / 1000000.0;
}

double profilingGetAverageTimeNS(const qelo_profiling_timer *timer)
{
    // A timer with no intervals yet averages 0.0 rather than dividing by zero.
    return timer->count ? (double)profilingGetEscapedTimeNS(timer) / timer->count : 0.0;
}

double profilingGetAverageTimeMS(const qelo_profiling_timer *timer)
{
    return timer->count ? profilingGetEscapedTimeMS(timer) / timer->count : 0.0;
}

}  // extern "C"

bool ScopeTimer::ScopeTimerEnabled = false;

ScopeTimer::ScopeTimer() : ScopeTimer(NULL) {}

// The switch is read once here. When it is off, the timer stays all zero and untouched.
ScopeTimer::ScopeTimer(const char *name) : qelo_profiling_timer(), active_(ScopeTimerEnabled)
{
    if (active_) {
        profilingInit(this, name);
        profilingTimeStart(this);
    }
}

ScopeTimer::~ScopeTimer()
{
    // The timer logs only if the switch was on both at construction and now, so a timer never
    // started is never measured.
    if (active_ && ScopeTimerEnabled) {
        profilingTimeStop(this);
        profilingTimeDiff(this);
        QELO_LOG_AT(5, "scope_timer", __LINE__, "~ScopeTimer", "[PROFILING] %s used %ld ns, %.3f ms", name,
                    (long)profilingGetEscapedTimeNS(this), profilingGetEscapedTimeMS(this));
    }
}
