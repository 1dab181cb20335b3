// Allocation behind the record functions (configuration, scan, report and behaviour records). Going
// through one place lets tests fail any chosen allocation and check that nothing is left behind.
#ifndef QELO_RECORD_ALLOC_H
#define QELO_RECORD_ALLOC_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void *qelo_rec_malloc(size_t size);
void *qelo_rec_calloc(size_t count, size_t size);
// NULL in gives NULL out; a failed copy also gives NULL, so callers test the source first.
char *qelo_rec_strdup(const char *text);
void *qelo_rec_memdup(const void *block, size_t size);

// Test hooks, off by default. qelo_rec_alloc_fail_at starts counting allocations from 0 and makes the one
// numbered `nth` fail (a negative `nth` only counts); qelo_rec_alloc_count tells how many were attempted;
// qelo_rec_alloc_reset switches both off again.
void qelo_rec_alloc_fail_at(long nth);
long qelo_rec_alloc_count(void);
void qelo_rec_alloc_reset(void);

#ifdef __cplusplus
}
#endif

#endif
