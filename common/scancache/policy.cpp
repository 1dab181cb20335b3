/*
 * Holds compiled scan-cache policies in a process-wide registry keyed by (tenant, policy id), each
 * reference-counted. scancache_policy_set builds a PolicyWrapper, which splits the include and
 * exclude lists on commas, lower-cases each pattern and compiles it with GLib, then swaps it into
 * the registry. Getters take a reference under the registry mutex, and matching runs against the
 * fixed compiled patterns without locking. scancache_policy_retain tracks which owners name which
 * keys and removes an entry once no owner names it. Set, put and retain delete objects whose last
 * reference is gone only after the mutex is released.
 */
#include "policy.h"

#include <string.h>

#include <new>
#include <set>
#include <vector>

#include "qelo_lock.h"
#include "qelo_log.h"

#define POLICY_LOG(level, fmt, ...) QELO_LOG_AT(level, "scancache/policy", __LINE__, __func__, fmt, ##__VA_ARGS__)

namespace {

struct PolicyRegistry {
    LockMutex mutex;  // guards the map and every policy's refcount
    std::map<PolicyKey, scancache_policy_s *> map;  // an entry may be NULL after a failed creation
    // The policies each owner's configuration names, and how many owners name each of them.
    std::map<std::string, std::set<PolicyKey>> owners;
    // This holds the number of owners whose set in owners contains the key. Only retain changes
    // it, and only in step with owners.
    std::map<PolicyKey, int> named;
};

PolicyRegistry &Registry()
{
    // Never destroyed: policies may still be put back by threads running during process exit.
    static PolicyRegistry *registry = new PolicyRegistry;
    return *registry;
}

// Lower-cased copy of text (g_free it), or NULL when text is not valid UTF-8: GLib's lower-casing walks
// by lead bytes and would read past the end of a cut multi-byte sequence.
gchar *Lower(const char *text)
{
    if (!g_utf8_validate(text, -1, NULL))
        return NULL;
    return g_utf8_strdown(text, -1);
}

}  // namespace

PolicyWrapper::PolicyWrapper(uint32_t tenant_id, uint32_t policy_id, uint32_t expiry_s, int usn,
                             const char *include_list, const char *exclude_list)
{
    tenant = tenant_id;
    policy = policy_id;
    // The texts are kept for logging. Build gets the raw pointers, and NULL or "" both leave its
    // map empty.
    includes = include_list ? include_list : "";
    excludes = exclude_list ? exclude_list : "";
    expiry = expiry_s;
    // Any nonzero usn becomes 1 so it fits the one-bit field.
    use_usn = usn ? 1 : 0;
    Build(include_list, inclusion_);
    Build(exclude_list, exclusion_);
}

PolicyWrapper::~PolicyWrapper()
{
    // Each map owns its specs. The map keys are std::string copies and go away with the maps.
    for (auto &p : inclusion_)
        g_pattern_spec_free(p.second);
    for (auto &p : exclusion_)
        g_pattern_spec_free(p.second);
}

void PolicyWrapper::Build(const char *list, PatternMap &out)
{
    // An empty map means no restriction on that side in match.
    if (!list || !*list)
        return;
    // Blanks belong to the pattern: " *.xls" matches only names that begin with a blank.
    const char *p = list;
    while (*p) {
        const char *end = strchr(p, ',');
        // Example: "*.DOC,,*.doc," yields "*.DOC", an empty token that is skipped, and "*.doc".
        // After the trailing comma p reaches the terminator, so the loop ends.
        size_t len = end ? (size_t)(end - p) : strlen(p);
        if (len > 0) {
            std::string token(p, len);
            gchar *lower = Lower(token.c_str());
            // A token that is not valid UTF-8 is dropped with a log line, and the remaining tokens
            // are still built.
            if (!lower) {
                POLICY_LOG(QELO_LOG_CRIT, "Can't convert utf8 string to lower cases.");
            } else if (out.find(lower) == out.end()) {
                GPatternSpec *spec = g_pattern_spec_new(lower);
                if (!spec)
                    POLICY_LOG(QELO_LOG_CRIT, "Can't allocate pattern spec.");
                else
                    out[lower] = spec;
            }
            // The map key was copied into a std::string, so the GLib buffer is freed in every
            // case; g_free(NULL) does nothing.
            g_free(lower);
        }
        if (!end)
            break;
        p = end + 1;
    }
}

bool PolicyWrapper::match(const char *filename)
{
    if (!filename)
        return false;
    // This check runs before any lower-casing, so with both lists empty even a name that is not
    // UTF-8 is accepted.
    if (inclusion_.empty() && exclusion_.empty())
        return true;
    gchar *lower = Lower(filename);
    if (!lower)
        return true;
    size_t len = strlen(lower);
    // An empty inclusion list lets every name in, and exclusions still apply. Example: with
    // includes "*.doc" and excludes "tmp*", "TMP1.DOC" becomes "tmp1.doc", is included, then
    // excluded, so the result is false, while "a.DOC" gives true.
    bool included = inclusion_.empty();
    for (auto &p : inclusion_) {
        // The byte length of the lower-cased text is passed along with it, as GLib's matcher takes
        // it.
        if (g_pattern_spec_match(p.second, len, lower, NULL)) {
            POLICY_LOG(QELO_LOG_DEBUG, "filename %s matches inclusion item %s", filename, p.first.c_str());
            included = true;
            break;
        }
    }
    bool result = included;
    // Exclusions are consulted only for names already included.
    if (included) {
        for (auto &p : exclusion_) {
            if (g_pattern_spec_match(p.second, len, lower, NULL)) {
                POLICY_LOG(QELO_LOG_DEBUG, "filename %s matches exclusion item %s", filename, p.first.c_str());
                result = false;
                break;
            }
        }
    }
    g_free(lower);
    return result;
}

extern "C" void scancache_policy_set(uint32_t tenant, uint32_t policy, uint32_t expiry, int use_usn,
                                     const char *includes, const char *excludes)
{
    POLICY_LOG(QELO_LOG_NOTICE, "policy set tenant=%d policy=%d expiry=%d use_usn=%d includes=%s excludes=%s",
               (int)tenant, (int)policy, (int)expiry, use_usn, includes ? includes : "", excludes ? excludes : "");
    scancache_policy_s *old = NULL;
    {
        PolicyRegistry &reg = Registry();
        ScopeLock guard(&reg.mutex);
        // For a new key, operator[] creates a NULL slot. An existing policy loses the registry's
        // reference here.
        scancache_policy_s *&slot = reg.map[PolicyKey{tenant, policy}];
        if (slot && --slot->refcount == 0)
            old = slot;
        // With nothrow, a failed allocation leaves the slot NULL instead of unwinding while the
        // mutex is held, and getters then find nothing.
        slot = new (std::nothrow) PolicyWrapper(tenant, policy, expiry, use_usn, includes, excludes);
        if (!slot)
            POLICY_LOG(QELO_LOG_CRIT, "Can't create PolicyWrapper object");
    }
    // Deleting NULL does nothing. The old policy is deleted outside the lock, and only when no
    // holder remains.
    delete old;
}

extern "C" scancache_policy_s *scancache_policy_get(uint32_t tenant, uint32_t policy)
{
    scancache_policy_s *found = NULL;
    {
        PolicyRegistry &reg = Registry();
        ScopeLock guard(&reg.mutex);
        auto it = reg.map.find(PolicyKey{tenant, policy});
        // A NULL slot left by a failed creation counts as not found.
        if (it != reg.map.end() && it->second) {
            found = it->second;
            ++found->refcount;
        }
    }
    POLICY_LOG(QELO_LOG_DEBUG, "get policy tenant_id=%d policy_id=%d -> %s", (int)tenant, (int)policy,
               found ? "ok" : "none");
    return found;
}

extern "C" void scancache_policy_put(scancache_policy_s *policy)
{
    if (!policy)
        return;
    bool last;
    {
        PolicyRegistry &reg = Registry();
        ScopeLock guard(&reg.mutex);
        // Example: registry 1 plus one holder gives 2. After set or retain drops the registry's
        // share (2→1), this put takes it to 0 and deletes.
        last = --policy->refcount == 0;
    }
    if (last)
        delete policy;
}

extern "C" bool scancache_policy_match(scancache_policy_s *policy, const char *filename)
{
    if (!policy || !filename)
        return false;
    POLICY_LOG(QELO_LOG_DEBUG, "check %s against policy includes %s excludes %s", filename,
               policy->includes.c_str(), policy->excludes.c_str());
    return policy->match(filename);
}

extern "C" void scancache_policy_retain(const char *owner, uint32_t tenant, const uint32_t *ids, size_t n)
{
    if (!owner)
        return;
    std::set<PolicyKey> now;
    // NULL ids are treated as n 0. Repeated ids collapse into one key.
    for (size_t i = 0; ids && i < n; ++i)
        now.insert(PolicyKey{tenant, ids[i]});
    std::vector<scancache_policy_s *> dropped;
    size_t removed = 0;
    {
        PolicyRegistry &reg = Registry();
        ScopeLock guard(&reg.mutex);
        std::set<PolicyKey> before;
        auto own = reg.owners.find(owner);
        if (own != reg.owners.end()) {
            // The previous set is taken out and the owner erased. It is re-added at the end only
            // if it now names something, so an owner naming nothing leaves no entry.
            before.swap(own->second);
            reg.owners.erase(own);
        }
        // Only newly named keys raise their count; keys in both sets keep theirs.
        for (const PolicyKey &k : now)
            if (!before.count(k))
                ++reg.named[k];
        for (const PolicyKey &k : before) {
            if (now.count(k))
                continue;
            auto count = reg.named.find(k);
            // Example: A names {1,2} and B names {2}. When A retains nothing, key 2 goes 2→1 and
            // stays, while key 1 goes 1→0 and leaves. A key with no count at all is removed as
            // well.
            if (count != reg.named.end() && --count->second > 0)
                continue;  // another owner still names it
            if (count != reg.named.end())
                reg.named.erase(count);
            // A named key may never have been set; it then has no entry and adds nothing to
            // removed.
            auto entry = reg.map.find(k);
            if (entry == reg.map.end())
                continue;
            // A lookup in progress keeps its policy until it puts it back.
            if (entry->second && --entry->second->refcount == 0)
                dropped.push_back(entry->second);
            reg.map.erase(entry);
            ++removed;
        }
        if (!now.empty())
            reg.owners.emplace(owner, std::move(now));
    }
    // These policies had no holders left and are deleted outside the lock.
    for (scancache_policy_s *p : dropped)
        delete p;
    POLICY_LOG(QELO_LOG_NOTICE, "policies of <%s>: %d named, %d removed", owner, (int)n, (int)removed);
}

extern "C" void internal_scancache_policy_reset_for_test(void)
{
    PolicyRegistry &reg = Registry();
    ScopeLock guard(&reg.mutex);
    // Every policy is deleted here under the mutex, whatever its count; a NULL slot is a no-op for
    // delete.
    for (auto &p : reg.map)
        delete p.second;
    reg.map.clear();
    reg.owners.clear();
    reg.named.clear();
}
