/*
 * Drives query_copy_file through a fixture whose SetUp and TearDown reset the library's scripted
 * state with brisel_test_control, so each test starts from an empty store and a fresh clock. The
 * Query helper builds the digests, offers a name buffer and reads the name back only on a miss or
 * an expired entry. The tests move a scripted clock to check the time-to-live window, check that
 * entries are keyed by folder and file digest, force answers and names through control commands
 * and a control file in the working directory, and check how bad arguments and malformed commands
 * are refused.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>

#include "brisel.h"
#include "brisel_test.h"
#include "test_support.h"

namespace {

// One query's outcome: the status, the name read from the buffer (left empty unless the status is
// a miss or an expired entry) and the length query_copy_file wrote back through its in/out length
// argument.
struct Answer {
    uint32_t status;
    std::string name;
    uint32_t len;
};

class Brisel : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(brisel_test_control("reset"), 0); }
    void TearDown() override { brisel_test_control("reset"); }

    // Builds a 20-byte file digest of sha1_byte repeated and a path digest of 0x55 bytes, and
    // offers cap as the name buffer's size. The buffer is pre-filled with 'Z', so a name left
    // without a terminator reads back as at most 64 characters through strnlen.
    static Answer Query(const char *folder, uint8_t sha1_byte, uint64_t ttl = 43200, uint32_t cap = 64)
    {
        uint8_t sha1[20], path[20];
        memset(sha1, sha1_byte, sizeof sha1);
        memset(path, 0x55, sizeof path);
        char name[64];
        memset(name, 'Z', sizeof name);
        uint32_t len = cap;
        uint32_t st = query_copy_file(folder, sha1, path, 0, "Eicar_test_file", ttl, &len, name);
        Answer a{st, "", len};
        if (st == BRISEL_STATUS_MISS || st == BRISEL_STATUS_TTL_EXPIRED)
            a.name.assign(name, strnlen(name, sizeof name));
        return a;
    }
};

TEST_F(Brisel, MissThenHitWithinTtlThenExpiredWithTheSameNameAndTtlRestarted)
{
    // With the clock at 1000 and the default time-to-live of 43200, the entry is still a hit at
    // 44199 and expires at 44200, where 44200 - 1000 equals the time-to-live.
    ASSERT_EQ(brisel_test_control("clock 1000"), 0);
    Answer miss = Query("../guests/a/quarantined/", 1);
    ASSERT_EQ(miss.status, BRISEL_STATUS_MISS);
    ASSERT_FALSE(miss.name.empty());
    EXPECT_EQ(miss.len, miss.name.size());
    for (char c : miss.name)
        EXPECT_TRUE(isalnum(static_cast<unsigned char>(c))) << miss.name;

    ASSERT_EQ(brisel_test_control("clock 44199"), 0);  // 43199 s later
    EXPECT_EQ(Query("../guests/a/quarantined/", 1).status, BRISEL_STATUS_HIT);

    ASSERT_EQ(brisel_test_control("clock 44200"), 0);  // exactly the time-to-live
    Answer expired = Query("../guests/a/quarantined/", 1);
    EXPECT_EQ(expired.status, BRISEL_STATUS_TTL_EXPIRED);
    EXPECT_EQ(expired.name, miss.name);

    // The expiry restarted the time-to-live.
    ASSERT_EQ(brisel_test_control("clock 44201"), 0);
    EXPECT_EQ(Query("../guests/a/quarantined/", 1).status, BRISEL_STATUS_HIT);
}

TEST_F(Brisel, KeyedByFolderAndFileDigestWithUniqueNames)
{
    std::set<std::string> names;
    // Two folders times three digests give six first queries, each of which must be a miss with a
    // name unlike every other.
    for (const char *folder : {"../guests/a/quarantined/", "../guests/b/quarantined/"})
        for (uint8_t b : {1, 2, 3}) {
            Answer a = Query(folder, b);
            ASSERT_EQ(a.status, BRISEL_STATUS_MISS) << folder << " " << int(b);
            EXPECT_TRUE(names.insert(a.name).second) << a.name;
        }
    EXPECT_EQ(Query("../guests/b/quarantined/", 2).status, BRISEL_STATUS_HIT);
}

TEST_F(Brisel, ScriptedAnswersAndErrors)
{
    ASSERT_EQ(brisel_test_control("status 1"), 0);
    EXPECT_EQ(Query("f/", 9).status, 0x1u);
    // The forced answer was one-shot and stored nothing: the next query is a plain miss.
    EXPECT_EQ(Query("f/", 9).status, BRISEL_STATUS_MISS);

    ASSERT_EQ(brisel_test_control("name ../evil"), 0);
    Answer named = Query("f/", 10);
    EXPECT_EQ(named.status, BRISEL_STATUS_MISS);
    EXPECT_EQ(named.name, "../evil");

    ASSERT_EQ(brisel_test_control("status e0000001"), 0);
    Answer forcedMiss = Query("f/", 9);
    EXPECT_EQ(forcedMiss.status, BRISEL_STATUS_MISS);
    EXPECT_FALSE(forcedMiss.name.empty());

    // A name buffer too small for a name, and missing arguments.
    EXPECT_EQ(Query("f/", 11, 43200, 4).status, BRISEL_STATUS_BAD_PARAM);
    uint32_t len = 64;
    char name[64];
    EXPECT_EQ(query_copy_file(nullptr, nullptr, nullptr, 0, nullptr, 1, &len, name), BRISEL_STATUS_BAD_PARAM);

    // Refused with -1: a command with no number, a number that isn't hex, a number with a trailing
    // character, an unknown word, and an empty command.
    for (const char *bad : {"status", "status xyz", "clock", "clock 1x", "frobnicate 1", ""})
        EXPECT_EQ(brisel_test_control(bad), -1) << bad;
}

TEST_F(Brisel, ControlFileInTheWorkingDirectoryIsAppliedOncePerChange)
{
    qtest::TempDir dir;
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    qtest::WriteFile(dir / "brisel_test.ctl", "# scripted\nstatus 20000002\n");
    EXPECT_EQ(Query("f/", 1).status, BRISEL_STATUS_HIT);
    // Unchanged file: not applied again.
    EXPECT_EQ(Query("f/", 1).status, BRISEL_STATUS_MISS);
    ASSERT_EQ(unlink((dir / "brisel_test.ctl").c_str()), 0);
    ASSERT_EQ(chdir(old), 0);
}

}  // namespace
