// Helpers for the record tests: drive every allocation of an operation to fail in turn, and ask the leak
// checker (when the program runs under it) whether anything was left behind.
#ifndef QELO_RECORD_TEST_UTIL_H
#define QELO_RECORD_TEST_UTIL_H

#include <gtest/gtest.h>

#include "qelo_log.h"
#include "qelo_record_alloc.h"

extern "C" int __lsan_do_recoverable_leak_check(void) __attribute__((weak));

namespace rectest {

// Without the leak checker linked in this passes; under ASan it fails on any unreachable block.
inline void ExpectNoLeaks()
{
    if (__lsan_do_recoverable_leak_check) {
        EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "memory was left allocated";
    }
}

// Runs `make` once to count its allocations, then once per allocation with that one failing: each failing
// run must give nullptr. `release` frees a successful result.
template <class Make, class Release>
void SweepAllocationFailures(Make make, Release release)
{
    qelo_rec_alloc_fail_at(-1);
    auto *ok = make();
    long total = qelo_rec_alloc_count();
    qelo_rec_alloc_reset();
    ASSERT_NE(ok, nullptr);
    ASSERT_GT(total, 0);
    release(ok);
    for (long i = 0; i < total; i++) {
        qelo_rec_alloc_fail_at(i);
        auto *r = make();
        qelo_rec_alloc_reset();
        EXPECT_EQ(r, nullptr) << "allocation " << i << " of " << total << " failed, yet a record came back";
        if (r)
            release(r);
    }
    ExpectNoLeaks();
}

// Sets the log mask for the life of the object.
class LogMask {
public:
    explicit LogMask(int mask) : saved_(qelo_log_mask) { qelo_log_mask = mask; }
    ~LogMask() { qelo_log_mask = saved_; }
    LogMask(const LogMask &) = delete;
    LogMask &operator=(const LogMask &) = delete;

private:
    int saved_;
};

}  // namespace rectest

#endif
