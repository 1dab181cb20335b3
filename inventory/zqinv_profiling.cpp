/*
 * Implements the scope timer's start and stop readings on the monotonic clock, the elapsed time
 * split into seconds and nanoseconds, and one info log line.
 */
#include "zqinv_profiling.h"

#include "zqinv_config.h"

bool ZQINV_Profiling::EnableProfiling = false;

void ZQINV_Profiling::StartProfiling()
{
    clock_gettime(CLOCK_MONOTONIC, &start);
}

void ZQINV_Profiling::StopProfiling()
{
    clock_gettime(CLOCK_MONOTONIC, &stop);
    elapsedSec = (int64_t)stop.tv_sec - (int64_t)start.tv_sec;
    elapsedNsec = (int64_t)stop.tv_nsec - (int64_t)start.tv_nsec;
    // Borrows a second when the nanosecond difference is negative: start 1.9 s and stop 3.1 s give
    // 2 s and -800000000 ns, which becomes 1 s and 200000000 ns.
    if (elapsedNsec < 0) {
        elapsedSec -= 1;
        elapsedNsec += 1000000000;
    }
}

void ZQINV_Profiling::PrintProfilingResult()
{
    ZQINV_LOG_AT("zqinv_profiling", ZQINV_LOG_INFO, "[PROFILING] %s used %ld (s) and %ld (ns)", name,
                 (long)elapsedSec, (long)elapsedNsec);
}
