// Profiling timers on the monotonic clock, and ScopeTimer, which logs how long a scope took when
// ScopeTimer::ScopeTimerEnabled is switched on (set it once, before timers are used).
#ifndef QELO_SCOPE_TIMER_H
#define QELO_SCOPE_TIMER_H

#include <stdint.h>
#include <time.h>

typedef struct _qelo_profiling_timer {
    uint32_t count;         // measured intervals
    struct timespec start;
    struct timespec stop;
    struct timespec total;  // normalised: nanoseconds below one second
    char name[32];          // cut to 31 characters
} qelo_profiling_timer;

#ifdef __cplusplus
extern "C" {
#endif

void profilingInit(qelo_profiling_timer *timer, const char *name);
void profilingTimeStart(qelo_profiling_timer *timer);
void profilingTimeStop(qelo_profiling_timer *timer);
// total += stop - start; count += 1.
void profilingTimeDiff(qelo_profiling_timer *timer);
void profileTimeAdd(qelo_profiling_timer *timer, const struct timespec *interval);
int64_t profilingGetEscapedTimeNS(const qelo_profiling_timer *timer);
double profilingGetEscapedTimeMS(const qelo_profiling_timer *timer);
double profilingGetAverageTimeNS(const qelo_profiling_timer *timer);
double profilingGetAverageTimeMS(const qelo_profiling_timer *timer);

#ifdef __cplusplus
}

class ScopeTimer : public qelo_profiling_timer {
public:
    ScopeTimer();
    explicit ScopeTimer(const char *name);
    ~ScopeTimer();

    ScopeTimer(const ScopeTimer &) = delete;
    ScopeTimer &operator=(const ScopeTimer &) = delete;

    static bool ScopeTimerEnabled;

private:
    bool active_;  // whether the constructor saw the switch on; the destructor pairs with it
};
#endif

#endif
