/*
 * Provides a wall clock that also counts the time that scaled waits skipped, so code under a test
 * time scale sees full-length waits go by. TimeScale finds the working folder through the current
 * settings tree and reads the scale from its control file. SleepMillis divides each wait by that
 * scale and adds the skipped remainder to a shared counter, which TimeNowMillis adds to the real
 * time.
 */
#include "zqa_clock.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "zqa_dom.h"

namespace ZqaCore {

namespace {

// Grows only, from every thread that sleeps; never reset while the process runs.
std::atomic<int64_t> s_skippedMs{0};
std::mutex s_scaleMu;
std::string s_scaleDir;  // working folder the cached scale was read from
int s_scale = 1;

int64_t MonotonicNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int ReadScale(const std::string &dir)
{
    // A missing or unreadable file means scale 1. Out-of-range values are ignored, and the last
    // valid line wins.
    FILE *f = std::fopen((dir + "/zqa_core.ctl").c_str(), "re");
    if (!f) return 1;
    int scale = 1;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        long v = 0;
        if (std::sscanf(line, " time_scale %ld", &v) == 1 && v >= 1 && v <= 1000000) scale = static_cast<int>(v);
    }
    std::fclose(f);
    return scale;
}

}  // namespace

int TimeScale()
{
    CDom *dom = CDom::Current();
    std::string dir = dom ? dom->Get("app.path.work") : std::string();
    std::lock_guard<std::mutex> lock(s_scaleMu);
    if (dir.empty()) return 1;
    // The file is read once per working folder. Edits to it are seen only after the folder
    // changes.
    if (dir != s_scaleDir) {
        s_scaleDir = dir;
        s_scale = ReadScale(dir);
    }
    return s_scale;
}

int64_t TimeNowMillis()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000 + s_skippedMs.load();
}

bool SleepMillis(int64_t ms)
{
    if (ms <= 0) return true;
    const int scale = TimeScale();
    // Example: 127000 ms at scale 128 sleeps 127e9/128 ns, about 992 ms.
    const int64_t realNs = ms * 1000000 / scale;
    timespec req{static_cast<time_t>(realNs / 1000000000), static_cast<long>(realNs % 1000000000)};
    const int64_t start = MonotonicNs();
    const bool interrupted = nanosleep(&req, nullptr) != 0 && errno == EINTR;
    const int64_t sleptMs = (MonotonicNs() - start) / 1000000;
    // Only the time actually slept is scaled up. An interrupted 992 ms wait that slept 500 ms adds
    // 500 × 127 ms.
    if (scale > 1) s_skippedMs += sleptMs * (scale - 1);
    return !interrupted;
}

}  // namespace ZqaCore
