// The restart monitor's bookkeeping, apart from the processes it watches.
#ifndef ZQA_MONITOR_H
#define ZQA_MONITOR_H

#include <cstdint>

// When the last starts happened (seconds since 1970): 8 starts within 512 s end the monitor, and fewer
// make the next start wait 2^(n-1) s.
class ZqaMonitorHistory {
public:
    static constexpr int kSlots = 8;
    static constexpr int64_t kWindowSeconds = 512;

    // Starts recorded later than now - 512.
    int CountSince(int64_t now) const;
    void Record(int64_t now);
    // The wait before a start with n earlier starts inside the window (0 for none).
    static int64_t DelayMs(int n);

private:
    int64_t starts_[kSlots] = {0};
    int index_ = 0;
};

// True when a child that ended with this wait status ends the monitor: a normal exit other than 3, or
// killed by SIGTERM.
bool ZqaMonitorEnds(int status);

#endif
