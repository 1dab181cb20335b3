// For tests only: ends the current bus context so that the next use builds a fresh one (another pool
// mode, zero counters). The bus must be running; records still queued are delivered first.
#ifndef QELO_COMMON_TEST_H
#define QELO_COMMON_TEST_H

extern "C" int qelo_ctx_test_destroy(void);

#endif
