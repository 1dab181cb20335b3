// The per-VM cache configuration registry and the policy registry, through their exported functions.
#include <string.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "qelo_log.h"
#include "scancache/config.h"
#include "scancache/policy.h"
#include "test_support.h"

namespace {

std::string Sha256(const std::string &bytes)
{
    // SHA-256 output is 32 bytes; EVP_Digest returns 1 on success and writes the real length to
    // len, so the returned string holds the raw digest bytes rather than hex text.
    unsigned char out[32];
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_sha256(), NULL), 1);
    return std::string(reinterpret_cast<char *>(out), len);
}

// Writes v as four little-endian bytes, lowest byte first: 7 gives bytes 07 00 00 00. The expected
// digest input is built as LE32(policy) + LE32(tenant) + id text.
std::string LE32(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[i] = (char)(v >> (8 * i));
    return s;
}

std::string Digest(const scancache_vmconfig_s *c)
{
    // Copies exactly SCANCACHE_DIGEST_LEN bytes by length, so zero bytes inside the digest are
    // kept instead of ending the string.
    return std::string(reinterpret_cast<const char *>(c->digest), SCANCACHE_DIGEST_LEN);
}

class Registry : public ::testing::Test {
protected:
    // Each test starts and ends with an empty policy registry and log mask 0xff. The configuration
    // registry is not reset here, so every configuration test uses its own uuid ("U", "T", "Z",
    // "R", "N") to avoid seeing another test's records.
    void SetUp() override
    {
        saved_mask_ = qelo_log_mask;
        qelo_log_mask = 0xff;
        internal_scancache_policy_reset_for_test();
        log_.reset(new qtest::LogCapture);
    }
    void TearDown() override
    {
        internal_scancache_policy_reset_for_test();
        qelo_log_mask = saved_mask_;
        log_.reset();
    }
    // Every line of the test so far, emptied first.
    qtest::LogCapture &Capture()
    {
        // Clearing here means later checks see only the lines logged after this call, not those
        // from SetUp or earlier steps.
        log_->Clear();
        return *log_;
    }
    int saved_mask_ = 0;
    std::unique_ptr<qtest::LogCapture> log_;  // keeps every test's lines off the console
};

TEST_F(Registry, ConfigKeyDigestAndNoticeLine)
{
    qtest::LogCapture &cap = Capture();
    scancache_vm_cfg_set("U", 2, 7, 3, "cfgA");
    auto set = cap.Matching("set config for <U>");
    ASSERT_EQ(set.size(), 1u);
    // rfind(text, 0) == 0 is a starts-with test. The key part "/ 2" shows the type right-aligned
    // in two columns, and the line continues past "scancache/config:" with further location text.
    EXPECT_EQ(set[0].rfind("[zq_am/5] | set config for <U> type 2 policy=7 tenant=3 id=/ 2->cfgA\n | "
                           "scancache/config:",
                           0),
              0u)
        << set[0];
    EXPECT_NE(set[0].find(":scancache_vm_cfg_set"), std::string::npos) << set[0];

    scancache_vmconfig_s *c = scancache_vm_cfg_get("U", 2);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->key, "U/ 2");
    EXPECT_EQ(c->policy, 7u);
    EXPECT_EQ(c->tenant, 3u);
    EXPECT_EQ(Digest(c), Sha256(LE32(7) + LE32(3) + "cfgA"));
    // Two references: one kept by the registry and one taken by this get. After put only the
    // registry's reference remains.
    EXPECT_EQ(c->refcount, 2);
    EXPECT_TRUE(cap.Contains("[zq_am/6] | get config for <U> type 2 -> policy=7 | scancache/config:"));
    scancache_vm_cfg_put(c);

    // Lookups need both uuid and type to match; a known uuid with another type, or a known type
    // with another uuid, finds nothing.
    EXPECT_EQ(scancache_vm_cfg_get("U", 0), nullptr);
    EXPECT_EQ(scancache_vm_cfg_get("V", 2), nullptr);
}

TEST_F(Registry, ConfigKeepsEveryTypeWithItsOwnSuffix)
{
    // The command handler also sets type 4 ("other"); the registry stores whatever it is given.
    const std::vector<std::pair<int, const char *>> cases = {
        {0, "T/ 0"}, {3, "T/ 3"}, {4, "T/ 4"}, {12, "T/12"}, {-1, "T/-1"}, {123, "T/123"}};
    // All types are set before any is read back, so the check also proves that a set for one type
    // does not replace another type's record. Keys pad to two columns, so 0 gives "T/ 0" and 12
    // gives "T/12", while -1 and 123 keep their full width.
    for (auto &c : cases)
        scancache_vm_cfg_set("T", c.first, 1, 1, "");
    for (auto &c : cases) {
        scancache_vmconfig_s *rec = scancache_vm_cfg_get("T", c.first);
        ASSERT_NE(rec, nullptr) << c.first;
        EXPECT_STREQ(rec->key, c.second);
        scancache_vm_cfg_put(rec);
    }
}

TEST_F(Registry, DigestIsHeldByLengthEvenWithZeroBytes)
{
    // Find an id whose digest holds a zero byte before its end: a digest kept as a C string would be cut.
    std::string id;
    std::string expect;
    // About 6% of SHA-256 digests have a zero among their first 16 bytes, so the search ends after
    // a few dozen candidates; the 100000 cap only bounds the loop.
    for (int i = 0; i < 100000 && id.empty(); ++i) {
        std::string cand = "z" + std::to_string(i);
        std::string d = Sha256(LE32(5) + LE32(6) + cand);
        if (memchr(d.data(), 0, 16) != NULL) {
            id = cand;
            expect = d;
        }
    }
    ASSERT_FALSE(id.empty());
    scancache_vm_cfg_set("Z", 0, 5, 6, id.c_str());
    scancache_vmconfig_s *c = scancache_vm_cfg_get("Z", 0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(Digest(c), expect);
    scancache_vm_cfg_put(c);
}

TEST_F(Registry, ReplacedConfigLivesUntilItsLastHolderPutsIt)
{
    scancache_vm_cfg_set("R", 0, 1, 1, "old");
    scancache_vmconfig_s *held = scancache_vm_cfg_get("R", 0);
    ASSERT_NE(held, nullptr);
    // The set drops the registry's reference to the old record but does not free it, because held
    // still counts one reference.
    scancache_vm_cfg_set("R", 0, 2, 1, "new");
    // The holder's record is intact (ASan would report a freed one) and is now only the holder's.
    EXPECT_EQ(held->policy, 1u);
    EXPECT_STREQ(held->key, "R/ 0");
    // The registry no longer references the old record, so the count falls from 2 to 1.
    EXPECT_EQ(held->refcount, 1);
    scancache_vmconfig_s *now = scancache_vm_cfg_get("R", 0);
    ASSERT_NE(now, nullptr);
    EXPECT_NE(now, held);
    EXPECT_EQ(now->policy, 2u);
    scancache_vm_cfg_put(held);
    scancache_vm_cfg_put(now);
    // Put accepts NULL and does nothing with it.
    scancache_vm_cfg_put(NULL);

    // A record nobody holds is freed at once on replacement (a leak would show at exit).
    scancache_vm_cfg_set("R", 0, 3, 1, "newer");
    now = scancache_vm_cfg_get("R", 0);
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(now->policy, 3u);
    scancache_vm_cfg_put(now);
}

TEST_F(Registry, ConfigWithoutUuidIsRefused)
{
    qtest::LogCapture &cap = Capture();
    // Without a uuid nothing is stored and a level-3 line names the type.
    scancache_vm_cfg_set(NULL, 0, 1, 1, "x");
    EXPECT_TRUE(cap.Contains("[zq_am/3] | no uuid given for type 0 | scancache/config:"));
    EXPECT_EQ(scancache_vm_cfg_get(NULL, 0), nullptr);
    // A NULL id text is taken as empty.
    scancache_vm_cfg_set("N", 3, 9, 8, NULL);
    scancache_vmconfig_s *c = scancache_vm_cfg_get("N", 3);
    ASSERT_NE(c, nullptr);
    // An empty id adds no bytes, so the digest covers only the eight bytes of policy and tenant.
    EXPECT_EQ(Digest(c), Sha256(LE32(9) + LE32(8)));
    scancache_vm_cfg_put(c);
}

// One row of the match table: comma-separated include and exclude pattern lists (NULL allowed),
// the file name to test, and the expected result.
struct MatchCase {
    const char *includes;
    const char *excludes;
    const char *name;
    bool expect;
};

TEST_F(Registry, PolicyMatchTable)
{
    // From the rows: a name is accepted when the include list is empty or one include pattern
    // matches, and no exclude pattern matches. Case is ignored on both sides, empty tokens are
    // dropped, and a space after a comma stays part of the pattern, so " *.xls" needs a leading
    // space.
    const MatchCase cases[] = {
        {"*.EXE,*.dll", "/tmp/*", "/export/home/A.exe", true},
        {"*.EXE,*.dll", "/tmp/*", "/export/home/b.DLL", true},
        {"*.EXE,*.dll", "/tmp/*", "/tmp/b.dll", false},
        {"*.EXE,*.dll", "/tmp/*", "/export/home/c.txt", false},
        {NULL, NULL, "", true},
        {"", "", "", true},
        {"", "", "/any/thing", true},
        {",,*.doc,", NULL, "x.DOC", true},
        {",,*.doc,", NULL, "x.xls", false},
        {"*.doc, *.xls", NULL, " b.xls", true},
        {"*.doc, *.xls", NULL, "b.xls", false},
        {"*.doc, *.xls", NULL, "b.doc", true},
        {NULL, "/TMP/*", "/x/y", true},
        {NULL, "/TMP/*", "/tmp/y", false},
        {"a?c", NULL, "abc", true},
        {"a?c", NULL, "abbc", false},
        {"/a*z", NULL, "/a/b/c/z", true},  // '*' runs across '/'
        {"*.exe", NULL, "x.exe.bak", false},  // the whole name must match
        {"*.exe", NULL, "\xff\xfe.txt", true},  // not UTF-8: cannot be lower-cased, accepted
        {"*\xc3\x84*", NULL, "/X/\xc3\xa4.txt", true},  // non-ASCII letters are lower-cased on both sides
    };
    // Each row gets its own policy id from 100 upward under tenant 1, so no row's policy is read
    // back after being replaced by another row.
    uint32_t id = 100;
    for (const MatchCase &c : cases) {
        scancache_policy_set(1, id, 60, 0, c.includes, c.excludes);
        scancache_policy_s *p = scancache_policy_get(1, id);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(scancache_policy_match(p, c.name), c.expect)
            << "includes=" << (c.includes ? c.includes : "(null)") << " excludes="
            << (c.excludes ? c.excludes : "(null)") << " name=[" << c.name << "]";
        scancache_policy_put(p);
        ++id;
    }
}

// Patterns are kept in a std::map keyed by their lower-cased text, so the keys come out in byte
// order and identical tokens collapse into one entry.
std::set<std::string> Keys(const std::map<std::string, GPatternSpec *> &m)
{
    std::set<std::string> out;
    for (auto &p : m)
        out.insert(p.first);
    return out;
}

TEST_F(Registry, PatternListsSplitAtCommasKeepBlanksAndFoldCase)
{
    qtest::LogCapture &cap = Capture();
    // "*.TMP,*.tmp, *.Tmp" lower-cases to "*.tmp", "*.tmp" and " *.tmp", so the excludes end up
    // with two keys.
    scancache_policy_set(2, 1, 60, 0, ",,*.doc,", "*.TMP,*.tmp, *.Tmp");
    scancache_policy_set(2, 2, 60, 0, "*.doc, *.xls", "ok,\xe0,also");
    // dynamic_cast returns NULL unless the policy object really is a PolicyWrapper, so the ASSERTs
    // below check both the lookup and the type.
    auto *p1 = dynamic_cast<PolicyWrapper *>(scancache_policy_get(2, 1));
    auto *p2 = dynamic_cast<PolicyWrapper *>(scancache_policy_get(2, 2));
    ASSERT_NE(p1, nullptr);
    ASSERT_NE(p2, nullptr);
    EXPECT_EQ(Keys(p1->inclusions()), (std::set<std::string>{"*.doc"}));
    EXPECT_EQ(Keys(p1->exclusions()), (std::set<std::string>{"*.tmp", " *.tmp"}));
    EXPECT_EQ(Keys(p2->inclusions()), (std::set<std::string>{"*.doc", " *.xls"}));
    // A token that is not UTF-8 is skipped with a line; the others stay.
    EXPECT_EQ(Keys(p2->exclusions()), (std::set<std::string>{"ok", "also"}));
    EXPECT_TRUE(cap.Contains("[zq_am/2] | Can't convert utf8 string to lower cases. | scancache/policy:"));
    // The texts are kept as received.
    EXPECT_EQ(p1->includes, ",,*.doc,");
    EXPECT_EQ(p1->excludes, "*.TMP,*.tmp, *.Tmp");
    EXPECT_EQ(p1->expiry, 60u);
    scancache_policy_put(p1);
    scancache_policy_put(p2);
}

TEST_F(Registry, MatchLinesNameTheFirstPatternInByteOrder)
{
    scancache_policy_set(3, 1, 60, 1, "/export/*,*.exe", "/*,*/tmp/*");
    scancache_policy_s *p = scancache_policy_get(3, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->use_usn, 1u);
    // Capture starts after the get, so only the three match lines are seen. Only one line per list
    // means matching stops at the first pattern that hits.
    qtest::LogCapture &cap = Capture();
    EXPECT_FALSE(scancache_policy_match(p, "/export/tmp/A.EXE"));
    auto lines = cap.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("[zq_am/7] | check /export/tmp/A.EXE against policy includes /export/*,*.exe "
                             "excludes /*,*/tmp/* | scancache/policy:",
                             0),
              0u)
        << lines[0];
    // Tried in byte order, not list order: '*' sorts before '/'.
    EXPECT_NE(lines[1].find("filename /export/tmp/A.EXE matches inclusion item *.exe"), std::string::npos)
        << lines[1];
    EXPECT_NE(lines[2].find("filename /export/tmp/A.EXE matches exclusion item */tmp/*"), std::string::npos)
        << lines[2];
    // A NULL name or a NULL policy gives false rather than a match.
    EXPECT_FALSE(scancache_policy_match(p, NULL));
    EXPECT_FALSE(scancache_policy_match(NULL, "/x"));
    scancache_policy_put(p);
}

TEST_F(Registry, PolicyLookupLinesAndAbsentPolicies)
{
    qtest::LogCapture &cap = Capture();
    EXPECT_EQ(scancache_policy_get(1, 9), nullptr);
    auto none = cap.Matching("get policy");
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].rfind("[zq_am/7] | get policy tenant_id=1 policy_id=9 -> none | scancache/policy:", 0), 0u)
        << none[0];

    scancache_policy_set(1, 9, 30, 1, "*.exe", NULL);
    // NULL excludes are logged as an empty list.
    EXPECT_TRUE(cap.Contains("[zq_am/5] | policy set tenant=1 policy=9 expiry=30 use_usn=1 includes=*.exe "
                             "excludes= | scancache/policy:"));
    scancache_policy_s *p = scancache_policy_get(1, 9);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(cap.Contains("get policy tenant_id=1 policy_id=9 -> ok"));
    EXPECT_EQ(p->tenant, 1u);
    EXPECT_EQ(p->policy, 9u);
    EXPECT_EQ(p->expiry, 30u);
    // Keys order by tenant first: (2, 0) and (0, 9) are other policies.
    EXPECT_EQ(scancache_policy_get(9, 1), nullptr);
    EXPECT_EQ(scancache_policy_get(0, 9), nullptr);
    scancache_policy_put(p);
    scancache_policy_put(NULL);
}

TEST_F(Registry, ReplacedPolicyLivesUntilItsLastHolderPutsIt)
{
    // The policy version of the replacement test above: the old object keeps its own expiry and
    // patterns for its holder.
    scancache_policy_set(4, 4, 10, 0, "*.a", NULL);
    scancache_policy_s *held = scancache_policy_get(4, 4);
    ASSERT_NE(held, nullptr);
    scancache_policy_set(4, 4, 20, 0, "*.b", NULL);
    EXPECT_EQ(held->expiry, 10u);
    EXPECT_TRUE(scancache_policy_match(held, "x.a"));
    EXPECT_EQ(held->refcount, 1);
    scancache_policy_s *now = scancache_policy_get(4, 4);
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(now->expiry, 20u);
    EXPECT_TRUE(scancache_policy_match(now, "x.b"));
    EXPECT_FALSE(scancache_policy_match(now, "x.a"));
    scancache_policy_put(held);
    scancache_policy_put(now);

    // Reset clears policies even when none are held; the later get finds nothing.
    internal_scancache_policy_reset_for_test();
    EXPECT_EQ(scancache_policy_get(4, 4), nullptr);
}

// Policies named by the owners' configurations: a new configuration replaces what its owner named, a
// policy no owner names any more leaves the registry, and one another owner still names stays.
TEST_F(Registry, PoliciesNoOwnerNamesAnyMoreAreRemoved)
{
    // Put runs right after get (put takes NULL), so the check leaves no reference behind.
    auto present = [](uint32_t tenant, uint32_t id) {
        scancache_policy_s *p = scancache_policy_get(tenant, id);
        scancache_policy_put(p);
        return p != nullptr;
    };
    // Policies are set first, then retain records the owner's complete list for that tenant, which
    // drops policies the owner named before and no owner names now.
    auto set = [](const char *owner, uint32_t tenant, std::vector<uint32_t> ids) {
        for (uint32_t id : ids)
            scancache_policy_set(tenant, id, 60, 0, NULL, NULL);
        scancache_policy_retain(owner, tenant, ids.data(), ids.size());
    };
    scancache_policy_set(1, 99, 60, 0, NULL, NULL);  // set without an owner: never removed here
    set("vmA", 1, {1, 2, 3});
    set("vmB", 1, {3, 4});
    scancache_policy_s *held = scancache_policy_get(1, 1);
    ASSERT_NE(held, nullptr);

    qtest::LogCapture &cap = Capture();
    set("vmA", 1, {2, 5});
    // vmA went from {1,2,3} to {2,5}. Policy 3 is still named by vmB, so only (1,1) is removed.
    EXPECT_TRUE(cap.Contains("policies of <vmA>: 2 named, 1 removed"));
    struct Case {
        uint32_t tenant, id;
        bool present;
    } cases[] = {{1, 1, false}, {1, 2, true}, {1, 3, true}, {1, 4, true}, {1, 5, true}, {1, 99, true}};
    for (const Case &c : cases)
        EXPECT_EQ(present(c.tenant, c.id), c.present) << c.tenant << "/" << c.id;
    // Still usable by the lookup that held it when it was removed.
    EXPECT_EQ(held->expiry, 60u);
    EXPECT_TRUE(scancache_policy_match(held, "x"));
    scancache_policy_put(held);

    // A new tenant for the same owner drops the old tenant's policies; a deleted owner names nothing.
    set("vmA", 2, {2});
    EXPECT_FALSE(present(1, 2));
    EXPECT_FALSE(present(1, 5));
    EXPECT_TRUE(present(2, 2));
    // An empty list removes all of vmB's names, so (1,3) and (1,4) go.
    scancache_policy_retain("vmB", 0, NULL, 0);
    EXPECT_FALSE(present(1, 3));
    EXPECT_FALSE(present(1, 4));
    EXPECT_TRUE(present(2, 2));
    EXPECT_TRUE(present(1, 99));
    scancache_policy_retain(NULL, 1, NULL, 0);

    // Many documents of new ids leave only the last one's policies behind.
    for (uint32_t round = 0; round < 20; ++round) {
        std::vector<uint32_t> ids;
        for (uint32_t i = 0; i < 50; ++i)
            ids.push_back(1000 + round * 50 + i);
        set("vmC", 3, ids);
    }
    int kept = 0;
    for (uint32_t id = 1000; id < 2000; ++id)
        kept += present(3, id) ? 1 : 0;
    EXPECT_EQ(kept, 50);
    EXPECT_TRUE(present(3, 1999));
}

}  // namespace
