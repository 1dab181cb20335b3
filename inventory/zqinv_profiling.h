// A scope timer: with profiling on it logs how long the named call took; with it off it costs one flag
// test at each end.
#ifndef ZQINV_PROFILING_H
#define ZQINV_PROFILING_H

#include <stdint.h>
#include <time.h>

#include <string>

class ZQINV_Profiling {
public:
    ZQINV_Profiling() : ZQINV_Profiling("Default") {}
    explicit ZQINV_Profiling(const char *name) : name(name)
    {
        if (Enabled())
            StartProfiling();
    }
    virtual ~ZQINV_Profiling()
    {
        if (Enabled()) {
            StopProfiling();
            PrintProfilingResult();
        }
    }
    ZQINV_Profiling(const ZQINV_Profiling &) = delete;
    ZQINV_Profiling &operator=(const ZQINV_Profiling &) = delete;

    void StartProfiling();
    void StopProfiling();
    void PrintProfilingResult();

    static bool Enabled() { return __atomic_load_n(&EnableProfiling, __ATOMIC_RELAXED); }
    static bool EnableProfiling;

private:
    struct timespec start = {0, 0};
    struct timespec stop = {0, 0};
    int64_t elapsedSec = 0;
    int64_t elapsedNsec = 0;
    const char *name;
};

#endif
