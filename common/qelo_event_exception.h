// Records of the exclusion module's events (module 0x24b000), shared with the modules that ask it.
#ifndef QELO_EVENT_EXCEPTION_H
#define QELO_EVENT_EXCEPTION_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Bits of qelo_exception_wildcard_match_req.check_kinds.
#define QELO_EXCEPTION_CHECK_PROCESS 0x1u  // is the process image path excluded?

// Payload of QELO_EVENT_EXCEPTION_WILDCARD_MATCH (0x24b001). The asker owns it (usually on its stack), sends
// it synchronously and clears the event's payload pointer before releasing the event, so the exclusion
// module neither keeps nor frees it. The answer comes back as the event's result: one byte, 1 when the path
// is excluded, else 0; no result means not excluded.
typedef struct qelo_exception_wildcard_match_req {
    uint32_t check_kinds;
    const char *path;  // NUL-terminated, not owned
} qelo_exception_wildcard_match_req;

#ifdef __cplusplus
}
#endif

static_assert(sizeof(qelo_exception_wildcard_match_req) == 16 &&
                  offsetof(qelo_exception_wildcard_match_req, path) == 8,
              "wildcard match request");

#endif
