// Records of the exclusion module's events (module 0x24b000), shared with the modules that ask it.
#ifndef QELO_EVENT_EXCEPTION_H
#define QELO_EVENT_EXCEPTION_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#include <set>
#include <string>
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

#ifdef __cplusplus
// Exclusion types of qelo_exclusion_path.type.
#define QELO_EXCLUSION_TYPE_PROCESS 0  // process image paths

// Payload of QELO_EVENT_DISPATCHER_SET_EXCLUSION_PATH (0x11901a): paths the kernel side should no longer
// watch. It lives in this library, not in the exclusion module that sends it, because a queued event can
// outlive the sender's unload and its last release must still find the destructor.
struct qelo_exclusion_path {
    int32_t type;  // QELO_EXCLUSION_TYPE_...
    std::set<std::string> paths;
};

// A record of the given type holding one path, or NULL for a NULL path or when memory runs out.
qelo_exclusion_path *qelo_exclusion_path_new(int32_t type, const char *path);

extern "C" {
// Frees a qelo_exclusion_path (NULL is ignored); the payload destructor of 0x11901a.
void bm_exclusion_delete(void *record);
}
#endif

static_assert(sizeof(qelo_exception_wildcard_match_req) == 16 &&
                  offsetof(qelo_exception_wildcard_match_req, path) == 8,
              "wildcard match request");

#endif
