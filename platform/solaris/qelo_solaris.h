// Solaris services used by the daemon side, mapped onto their Linux equivalents.
#ifndef QELO_SOLARIS_H
#define QELO_SOLARIS_H

#include <stdint.h>
#include <sys/syscall.h>
#include <unistd.h>

// Solaris atomic_add_*_nv: add and return the new value, full barrier.
static inline uint32_t atomic_add_32_nv(volatile uint32_t *target, int32_t delta)
{
    return __atomic_add_fetch(target, (uint32_t)delta, __ATOMIC_SEQ_CST);
}

static inline uint64_t atomic_add_64_nv(volatile uint64_t *target, int64_t delta)
{
    return __atomic_add_fetch(target, (uint64_t)delta, __ATOMIC_SEQ_CST);
}

// Solaris thr_self(): the kernel thread id stands in for the Solaris thread id.
static inline int qelo_thr_self(void)
{
    return (int)syscall(SYS_gettid);
}

// The mount table: /etc/mnttab on Solaris.
#define QELO_MNTTAB_PATH "/proc/self/mounts"

#endif
