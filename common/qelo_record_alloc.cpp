/*
 * Wraps malloc and calloc so that a test can make one chosen allocation return NULL. Zero sizes
 * are raised to one byte, so NULL only ever means failure. The strdup and memdup helpers go
 * through qelo_rec_malloc, so they are counted as well.
 */
#include "qelo_record_alloc.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {
std::atomic<bool> g_tracking{false};
std::atomic<long> g_fail_at{-1};
std::atomic<long> g_count{0};

// True when this allocation is the one a test asked to fail. Costs one relaxed load when no test hook
// is armed, which is always the case in the daemon.
bool InjectedFailure()
{
    if (!g_tracking.load(std::memory_order_relaxed))
        return false;
    // fetch_add returns the index from before the increment. With qelo_rec_alloc_fail_at(2), the
    // third allocation after arming returns NULL.
    long n = g_count.fetch_add(1, std::memory_order_relaxed);
    long at = g_fail_at.load(std::memory_order_relaxed);
    return at >= 0 && n == at;
}
}  // namespace

extern "C" {

void *qelo_rec_malloc(size_t size)
{
    if (InjectedFailure())
        return nullptr;
    // malloc(0) may return NULL; asking for one byte keeps NULL a sign of failure only.
    return malloc(size ? size : 1);
}

void *qelo_rec_calloc(size_t count, size_t size)
{
    if (InjectedFailure())
        return nullptr;
    // A zero count or size becomes 1x1, so an empty request still returns a real block.
    if (count == 0 || size == 0)
        count = size = 1;
    return calloc(count, size);
}

char *qelo_rec_strdup(const char *text)
{
    if (!text)
        return nullptr;
    size_t n = strlen(text) + 1;
    char *copy = static_cast<char *>(qelo_rec_malloc(n));
    if (copy)
        memcpy(copy, text, n);
    return copy;
}

void *qelo_rec_memdup(const void *block, size_t size)
{
    if (!block)
        return nullptr;
    void *copy = qelo_rec_malloc(size);
    if (copy)
        memcpy(copy, block, size);
    return copy;
}

void qelo_rec_alloc_fail_at(long nth)
{
    g_count.store(0, std::memory_order_relaxed);
    g_fail_at.store(nth, std::memory_order_relaxed);
    g_tracking.store(true, std::memory_order_relaxed);
}

void qelo_rec_alloc_reset(void)
{
    g_tracking.store(false, std::memory_order_relaxed);
    g_fail_at.store(-1, std::memory_order_relaxed);
    g_count.store(0, std::memory_order_relaxed);
}

long qelo_rec_alloc_count(void)
{
    return g_count.load(std::memory_order_relaxed);
}
}
