// Scan-cache policies per (tenant, policy id): how long a cached result stays valid, whether the file's
// update sequence number takes part in the key, and which file names may be cached at all (comma-separated
// glob lists, matched case-insensitively against the whole name).
#ifndef QELO_SCANCACHE_POLICY_H
#define QELO_SCANCACHE_POLICY_H

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>

#include <glib.h>

// One policy. Every member but refcount is fixed before the policy is published, so match needs no lock;
// refcount is changed only under the policy registry's mutex.
struct scancache_policy_s {
    // Whether a file of this name may be cached.
    virtual bool match(const char *filename) = 0;
    virtual ~scancache_policy_s() {}

    int refcount = 1;  // 1 for the registry's own reference
    uint32_t tenant = 0;
    uint32_t policy = 0;
    std::string includes;  // as received ("" for NULL)
    std::string excludes;
    uint32_t expiry = 0;  // lifetime of a cached result, seconds
    unsigned use_usn : 1;

    scancache_policy_s() : use_usn(0) {}
    scancache_policy_s(const scancache_policy_s &) = delete;
    scancache_policy_s &operator=(const scancache_policy_s &) = delete;
};

// The policy with its pattern lists compiled: lower-cased pattern text -> GLib pattern spec.
class PolicyWrapper : public scancache_policy_s {
public:
    PolicyWrapper(uint32_t tenant, uint32_t policy, uint32_t expiry, int use_usn, const char *includes,
                  const char *excludes);
    ~PolicyWrapper() override;

    // Both lists empty: true. Otherwise the lower-cased name must match an inclusion pattern (or the
    // inclusion list be empty) and no exclusion pattern. A name that is not valid UTF-8 cannot be
    // lower-cased and is accepted.
    bool match(const char *filename) override;

    const std::map<std::string, GPatternSpec *> &inclusions() const { return inclusion_; }
    const std::map<std::string, GPatternSpec *> &exclusions() const { return exclusion_; }

private:
    typedef std::map<std::string, GPatternSpec *> PatternMap;
    static void Build(const char *list, PatternMap &out);

    PatternMap inclusion_;
    PatternMap exclusion_;
};

// Registry key, ordered by tenant, then policy (both unsigned).
struct PolicyKey {
    uint32_t tenant;
    uint32_t policy;
    bool operator<(const PolicyKey &other) const
    {
        return tenant != other.tenant ? tenant < other.tenant : policy < other.policy;
    }
};

extern "C" {

// Creates a policy and makes it the entry for (tenant, policy), replacing an older one (which lives on
// until its last holder puts it). NULL lists are taken as empty. When the policy cannot be created the
// entry becomes empty, and lookups find nothing.
void scancache_policy_set(uint32_t tenant, uint32_t policy, uint32_t expiry, int use_usn, const char *includes,
                          const char *excludes);
// Records that owner's configuration (a VM's document) names exactly the policies ids of tenant, in place of
// what it named before. A policy that it named before and that no owner names any more leaves the
// registry (it lives on until its last holder puts it); policies set without an owner are never removed
// here. n 0 forgets everything the owner named, as for a deleted VM. A NULL owner does nothing.
void scancache_policy_retain(const char *owner, uint32_t tenant, const uint32_t *ids, size_t n);
// The policy with one more reference (give it back with scancache_policy_put), or NULL.
scancache_policy_s *scancache_policy_get(uint32_t tenant, uint32_t policy);
// Drops one reference; the policy is destroyed when none is left. NULL does nothing.
void scancache_policy_put(scancache_policy_s *policy);
// The policy's verdict on filename; false for a NULL policy or name.
bool scancache_policy_match(scancache_policy_s *policy, const char *filename);
// Tests only: destroys every policy whatever its count and empties the registry.
void internal_scancache_policy_reset_for_test(void);
}

#endif
