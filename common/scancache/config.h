// Per-VM scan-cache configuration: for each (VM uuid, cache type) the policy that applies and a digest of
// the configuration that becomes part of every cache key. Records are reference-counted so that a lookup
// in progress keeps its record alive while the agent's configuration replaces it.
#ifndef QELO_SCANCACHE_CONFIG_H
#define QELO_SCANCACHE_CONFIG_H

#include <stdint.h>

#include "cache.h"

#define SCANCACHE_DIGEST_LEN 32

// One VM's configuration for one cache type. Every member but refcount is fixed once the record is
// published; refcount is changed only under the registry's mutex.
typedef struct scancache_vmconfig_s {
    int refcount;     // 1 for the registry's own reference
    char *key;        // "<uuid>/%2d" of the type (malloc'ed)
    uint32_t policy;  // policy id
    // SHA-256 over policy (4 bytes LE), tenant (4 bytes LE) and the id text (no terminator). Raw bytes,
    // zero bytes included: always SCANCACHE_DIGEST_LEN of them, never a C string.
    unsigned char digest[SCANCACHE_DIGEST_LEN];
    uint32_t tenant;  // tenant id
} scancache_vmconfig_s;

#ifdef __cplusplus
extern "C" {
#endif

// Creates a record and makes it the entry for (uuid, type), replacing an older one (which lives on until
// its last holder puts it). The type is stored as given, in or out of the caches' range. id NULL is taken
// as "". A NULL uuid, a digest failure or an allocation failure leaves the registry as it was.
void scancache_vm_cfg_set(const char *uuid, scancache_type_t type, uint32_t policy, uint32_t tenant,
                          const char *id);
// The record for (uuid, type) with one more reference (give it back with scancache_vm_cfg_put), or NULL.
scancache_vmconfig_s *scancache_vm_cfg_get(const char *uuid, scancache_type_t type);
// The same lookup without the mutex and without a reference: the caller holds the registry's mutex.
scancache_vmconfig_s *scancache_vm_cfg_get_(const char *uuid, scancache_type_t type);
// Drops one reference; the record is freed when none is left. NULL does nothing.
void scancache_vm_cfg_put(scancache_vmconfig_s *config);

#ifdef __cplusplus
}
#endif

#endif
