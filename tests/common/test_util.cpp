/*
 * Tests the general helpers: FNV hashing of formatted text and object ids, time conversions and
 * deadlines, atomics, and reference-counted buffers. It also covers hex conversion, GUID
 * generation, shell command lines, profiling timers, scope locks and fixed-field copies. Tests
 * that raise the log mask put it back, and log captures check both the level and the wording of
 * each line.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "qelo_lock.h"
#include "qelo_log.h"
#include "qelo_util.h"
#include "scope_timer.h"
#include "test_support.h"

namespace {

TEST(Fnv, Table)
{
    struct Case {
        const char *text;
        uint64_t hash;
    } cases[] = {
        {"a", 0x410000006e73ull},
        {"abc", 0x3227ac013e28a700ull},
        {"ABC", 0x3227ac013e28a700ull},
        {"", 0},
    };
    // Arguments are formatted printf-style before hashing. "abc" and "ABC" hash alike, so case is
    // folded first, and the empty text hashes to 0.
    for (const Case &c : cases)
        EXPECT_EQ(QELOStringToFNVhash("%s", c.text), c.hash) << c.text;
    // A null format also gives 0.
    EXPECT_EQ(QELOStringToFNVhash(nullptr), 0u);
    // "ab-7" after formatting equals "AB-7" under the same case folding.
    EXPECT_EQ(QELOStringToFNVhash("%s-%d", "ab", 7), QELOStringToFNVhash("AB-7"));
}

TEST(Fnv, ObjectIdsHashTheirTexts)
{
    // A process id hashes the text "process/:" followed by its four values joined with '-'.
    EXPECT_EQ(QELOCalcFNVProcessHashId(42, "/bin/sh", 1700000000123ull, 7),
              QELOStringToFNVhash("process/:42-/bin/sh-1700000000123-7"));
    uint64_t p = QELOStringToFNVhash("permissionobject/:%d-%d", 3, -4);
    // The permission hash is cut to its low 32 bits and printed as a signed int, so a hash with
    // bit 31 set appears as a negative number in the file text.
    std::string text = "fileobject/:/etc/passwd-" + std::to_string((int32_t)(uint32_t)p);
    EXPECT_EQ(QELOCalcFNVFileHashId("/etc/passwd", 3, -4), QELOStringToFNVhash("%s", text.c_str()));
}

TEST(Time, Conversions)
{
    // Every conversion to a coarser unit truncates: 1999 ns is 1 us, and 999 ms is 0 s.
    EXPECT_EQ(QELOTimeNsToUs(1999), 1u);
    EXPECT_EQ(QELOTimeMsToSec(999), 0u);
    EXPECT_EQ(QELOTimeNsToSec(2999999999ull), 2u);
    EXPECT_EQ(QELOTimeNsToMs(2999999), 2u);
    EXPECT_EQ(QELOTimeSecToMs(3), 3000u);
    EXPECT_EQ(QELOTimeSecToUs(3), 3000000u);
    EXPECT_EQ(QELOTimeSecToNs(3), 3000000000ull);
    EXPECT_EQ(QELOTimeMsToUs(5), 5000u);
    EXPECT_EQ(QELOTimeMsToNs(5), 5000000u);
    EXPECT_EQ(QELOTimeUsToSec(1999999), 1u);
    EXPECT_EQ(QELOTimeUsToMs(1999), 1u);
    EXPECT_EQ(QELOTimeUsToNs(7), 7000u);
    // Taken first, the stamp must not exceed the CLOCK_REALTIME reading that follows, which ties
    // it to the wall clock.
    uint64_t before = QELOTimeGetTimeStampNS();
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    uint64_t wall = (uint64_t)ts.tv_sec * 1000000000ull + ts.tv_nsec;
    EXPECT_LE(before, wall);
}

TEST(Time, StatToNsUsesWholeSecondsOnly)
{
    struct stat st = {};
    st.st_atim = {10, 999};
    st.st_mtim = {20, 5};
    st.st_ctim = {30, 1};
    uint64_t a, m, c;
    // Nanosecond parts are dropped, so {10, 999} gives exactly 10 s.
    QELOTimeStatToNs(st, a, m, c);
    EXPECT_EQ(a, 10000000000ull);
    EXPECT_EQ(m, 20000000000ull);
    EXPECT_EQ(c, 30000000000ull);
}

TEST(Time, AbsoluteDeadlineIsNormalised)
{
    for (uint64_t us : {1500000ull, 999999ull, 0ull, 2000000ull}) {
        struct timespec now, ts;
        clock_gettime(CLOCK_REALTIME, &now);
        // Adds us to the current realtime and carries overflowing nanoseconds into tv_sec. For
        // example, 1500000 us adds 1 s and 500000000 ns.
        QELOTimeUpdateAddAbsTimeWithUs(ts, us);
        EXPECT_GE(ts.tv_nsec, 0);
        EXPECT_LT(ts.tv_nsec, 1000000000L);
        int64_t got = (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
        int64_t want = (int64_t)now.tv_sec * 1000000000LL + now.tv_nsec + (int64_t)us * 1000;
        EXPECT_GE(got, want) << us;
        // The one-second bound leaves room for the clock to move between the two readings.
        EXPECT_LT(got - want, 1000000000LL) << us;
    }
}

TEST(Atomics, AddSetReadAndWrap)
{
    int32_t i32 = 5;
    // Set returns the previous value, while add, increment and decrement return the new one.
    EXPECT_EQ(qelo_atomic_set_32(&i32, 9), 5);
    EXPECT_EQ(qelo_atomic_add_32(&i32, 3), 12);
    EXPECT_EQ(qelo_atomic_increment_32(&i32), 13);
    EXPECT_EQ(qelo_atomic_decrement_32(&i32), 12);
    EXPECT_EQ(qelo_atomic_read_32(&i32), 12);
    int64_t i64 = -1;
    EXPECT_EQ(qelo_atomic_add_64(&i64, 1ll << 40), (1ll << 40) - 1);
    EXPECT_EQ(qelo_atomic_set_64(&i64, 2), (1ll << 40) - 1);
    EXPECT_EQ(qelo_atomic_increment_64(&i64), 3);
    EXPECT_EQ(qelo_atomic_decrement_64(&i64), 2);
    EXPECT_EQ(qelo_atomic_read_64(&i64), 2);
    uint32_t u32 = 0;
    // Unsigned counters wrap: 0 - 1 gives 0xffffffff, and adding -2 to 0 gives 0xfffffffe.
    EXPECT_EQ(qelo_atomic_decrement_u32(&u32), 0xffffffffu);
    EXPECT_EQ(qelo_atomic_increment_u32(&u32), 0u);
    EXPECT_EQ(qelo_atomic_add_u32(&u32, -2), 0xfffffffeu);
    EXPECT_EQ(qelo_atomic_set_u32(&u32, 1), 0xfffffffeu);
    EXPECT_EQ(qelo_atomic_read_u32(&u32), 1u);
    uint64_t u64 = 0;
    EXPECT_EQ(qelo_atomic_decrement_u64(&u64), ~0ull);
    EXPECT_EQ(qelo_atomic_increment_u64(&u64), 0u);
    EXPECT_EQ(qelo_atomic_add_u64(&u64, 10), 10u);
    EXPECT_EQ(qelo_atomic_set_u64(&u64, 4), 10u);
    EXPECT_EQ(qelo_atomic_read_u64(&u64), 4u);

    // Concurrent adds lose nothing.
    int64_t total = 0;
    // Eight threads of 10000 increments each must reach exactly 80000.
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; t++)
        ts.emplace_back([&] {
            for (int i = 0; i < 10000; i++)
                qelo_atomic_increment_64(&total);
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(total, 80000);
}

TEST(Buffer, CountedHolders)
{
    qelo_buffer *b = qelo_buffer_alloc(malloc(16));
    ASSERT_NE(b, nullptr);
    // A new holder starts at count 0. addref raises the count, and release frees both the data and
    // the holder once the count drops back to 0.
    EXPECT_EQ(b->count, 0);
    EXPECT_EQ(qelo_buffer_addref(b), b);
    qelo_buffer_release(b);  // frees data and record (ASan checks)

    b = qelo_buffer_alloc(malloc(16));
    qelo_buffer_addref(b);
    qelo_buffer_addref(b);
    qelo_buffer_release(b);
    // Two addrefs and one release leave one reference, so the data is still there.
    EXPECT_EQ(b->count, 1);
    ASSERT_NE(b->data, nullptr);
    qelo_buffer_release(b);
    // Release of null and a holder of null data are both accepted.
    qelo_buffer_release(nullptr);
    b = qelo_buffer_alloc(nullptr);
    qelo_buffer_release(qelo_buffer_addref(b));
}

TEST(Hex, BothDirections)
{
    const unsigned char bytes[] = {0xab, 0x01};
    char out[5] = "xxxx";
    // A last argument of 1 gives lowercase digits and 0 gives uppercase; length 0 writes nothing,
    // not even a terminator.
    hash_binary_to_string(bytes, out, 2, 1);
    EXPECT_STREQ(out, "ab01");
    hash_binary_to_string(bytes, out, 2, 0);
    EXPECT_STREQ(out, "AB01");
    char untouched[4] = "zz";
    hash_binary_to_string(bytes, untouched, 0, 1);
    EXPECT_STREQ(untouched, "zz");

    struct Case {
        const char *text;
        int len;
        std::vector<unsigned char> bytes;
    } cases[] = {
        {"aB01", 2, {0xab, 0x01}},
        {"00FF7f", 3, {0x00, 0xff, 0x7f}},
        {"abzz01", 3, {0xab, 0xab, 0x01}},  // a bad pair keeps the previous value
        {"zzab", 2, {0x00, 0xab}},          // ... which is 0 for the first
        {"ab", 3, {0xab, 0xab, 0xab}},      // past the end nothing more can be read
    };
    for (const Case &c : cases) {
        std::vector<unsigned char> got(c.len, 0x55);
        // Each pair of digits makes one byte, in either case. A bad pair repeats the previous byte
        // (0 before the first), and bytes past the end of the text repeat the last one.
        hash_string_to_binary(c.text, got.data(), c.len);
        EXPECT_EQ(got, c.bytes) << c.text;
    }
}

TEST(Guid, FormAndLogging)
{
    int saved = qelo_log_mask;
    qelo_log_mask = 0xff;
    qtest::LogCapture cap;
    // Uppercase version-4 form, with a variant digit of 8, 9, A or B.
    std::regex form("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
    for (int i = 0; i < 50; i++) {
        char *g = qelo_gen_guid();
        ASSERT_NE(g, nullptr);
        EXPECT_TRUE(std::regex_match(g, form)) << g;
        free(g);
    }
    qelo_log_mask = saved;
    // The entry, result and exit lines are all logged at level 7.
    EXPECT_TRUE(cap.Contains("[zq_am/7] | [QELOCommon] >>>qelo_gen_guid"));
    EXPECT_TRUE(cap.Contains("[zq_am/7] | [QELOCommon] Generated GUID -> "));
    EXPECT_TRUE(cap.Contains("[zq_am/7] | [QELOCommon] <<<qelo_gen_guid"));
}

TEST(CommandLine, QuotingAndRunningOut)
{
    char buf[256];
    char *args[] = {(char *)"O'Brien", (char *)"-x", nullptr};
    // Path and name are joined with '/', and each word is single-quoted with an embedded quote
    // written as '\''. The suffix follows unquoted.
    EXPECT_EQ(qelo_gen_cmdline(buf, sizeof buf, "/opt/zq", "clean.sh", args, "2>/dev/null"), 0);
    EXPECT_STREQ(buf, "'/opt/zq/clean.sh' 'O'\\''Brien' '-x' 2>/dev/null");
    // An empty name and null arguments leave only the quoted path.
    EXPECT_EQ(qelo_gen_cmdline(buf, sizeof buf, "/opt/zq", "", nullptr, ""), 0);
    EXPECT_STREQ(buf, "'/opt/zq'");
    EXPECT_EQ(qelo_gen_cmdline(buf, sizeof buf, "/it's", nullptr, nullptr, nullptr), 0);
    EXPECT_STREQ(buf, "'/it'\\''s'");

    const char *full = "'/opt/zq/clean.sh' 'O'\\''Brien' '-x' 2>/dev/null";
    size_t need = strlen(full) + 1;
    EXPECT_EQ(qelo_gen_cmdline(buf, need, "/opt/zq", "clean.sh", args, "2>/dev/null"), 0);
    // Any size below the full length returns -1 and leaves a terminated prefix of the full text.
    for (size_t size : {need - 1, (size_t)20, (size_t)14, (size_t)1}) {
        EXPECT_EQ(qelo_gen_cmdline(buf, size, "/opt/zq", "clean.sh", args, "2>/dev/null"), -1) << size;
        EXPECT_LT(strlen(buf), size);
        EXPECT_EQ(std::string(full).rfind(buf, 0), 0u) << buf;  // cut, not garbled
    }

    char small[8];
    // Returns the bytes written, 6 for a'\''b.
    EXPECT_EQ(escape_snprintf(small, sizeof small, "a'b"), 6);
    EXPECT_STREQ(small, "a'\\''b");
    // Size 5 holds 4 characters, but 'a' plus the 4-byte escape needs 5. The escape is therefore
    // dropped whole, and 1 is returned.
    EXPECT_EQ(escape_snprintf(small, 5, "a'b"), 1);  // the escaped quote does not fit whole
    EXPECT_STREQ(small, "a");
}

TEST(Profiling, IntervalsAndAverages)
{
    qelo_profiling_timer t;
    profilingInit(&t, "scan");
    EXPECT_STREQ(t.name, "scan");
    EXPECT_EQ(profilingGetAverageTimeNS(&t), 0.0);
    EXPECT_EQ(profilingGetAverageTimeMS(&t), 0.0);
    t.start = {5, 900000000};
    t.stop = {6, 100000000};
    // 5.9 s to 6.1 s is 200000000 ns, counted as one interval.
    profilingTimeDiff(&t);
    EXPECT_EQ(t.count, 1u);
    EXPECT_EQ(profilingGetEscapedTimeNS(&t), 200000000);
    struct timespec add = {0, 900000000};
    // 0.2 s plus 0.9 s carries into seconds, giving a total of 1 s and 100000000 ns, averaged over
    // the one interval.
    profileTimeAdd(&t, &add);
    EXPECT_EQ(t.total.tv_sec, 1);
    EXPECT_EQ(t.total.tv_nsec, 100000000);
    EXPECT_DOUBLE_EQ(profilingGetEscapedTimeMS(&t), 1100.0);
    EXPECT_DOUBLE_EQ(profilingGetAverageTimeNS(&t), 1100000000.0);
    EXPECT_DOUBLE_EQ(profilingGetAverageTimeMS(&t), 1100.0);

    profilingInit(&t, "0123456789012345678901234567890123456789");
    // Names are cut to 31 characters.
    EXPECT_EQ(strlen(t.name), 31u);
    // A null name becomes the empty string.
    profilingInit(&t, nullptr);
    EXPECT_STREQ(t.name, "");
    profilingTimeStart(&t);
    profilingTimeStop(&t);
    profilingTimeDiff(&t);
    EXPECT_GE(profilingGetEscapedTimeNS(&t), 0);
}

TEST(Profiling, ScopeTimerLogsOnlyWhenSwitchedOn)
{
    int saved = qelo_log_mask;
    qelo_log_mask = 0x3f;
    qtest::LogCapture cap;
    { ScopeTimer off("quiet"); }
    // Nothing is logged while ScopeTimerEnabled is off, even though mask 0x3f admits level 5.
    EXPECT_TRUE(cap.Lines().empty());
    ScopeTimer::ScopeTimerEnabled = true;
    { ScopeTimer on("0123456789012345678901234567890123456789"); }
    { ScopeTimer unnamed; }
    ScopeTimer::ScopeTimerEnabled = false;
    qelo_log_mask = saved;
    auto lines = cap.Lines();
    ASSERT_EQ(lines.size(), 2u);
    // Level 5, the name cut to 31 characters, the time in ns and in ms with three decimals, then
    // the source tag.
    std::regex form(R"(^\[zq_am/5\] \| \[PROFILING\] 0123456789012345678901234567890 used \d+ ns, \d+\.\d{3} ms \| scope_timer:\d+:~ScopeTimer$)");
    EXPECT_TRUE(std::regex_match(lines[0], form)) << lines[0];
    EXPECT_EQ(lines[1].rfind("[zq_am/5] | [PROFILING]  used ", 0), 0u) << lines[1];
}

TEST(Locks, ScopeLockHoldsTheMutexForItsScope)
{
    LockMutex lock;
    {
        ScopeLock guard(&lock);
        // trylock on the held mutex reports EBUSY while the guard lives.
        EXPECT_EQ(pthread_mutex_trylock(lock.Native()), EBUSY);
    }
    // Once the guard's scope ends the mutex is free again. The ScopeLock of null below locks
    // nothing.
    EXPECT_EQ(pthread_mutex_trylock(lock.Native()), 0);
    pthread_mutex_unlock(lock.Native());
    { ScopeLock none(nullptr); }

    // Held by pointer through the base: the virtual destructor runs.
    LockMutex *owned = new LockMutex;
    delete owned;

    int counter = 0;
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++)
        ts.emplace_back([&] {
            for (int i = 0; i < 5000; i++) {
                ScopeLock g(&lock);
                counter++;
            }
        });
    for (auto &t : ts)
        t.join();
    // Four threads of 5000 guarded increments each give 20000 only if the lock excludes the
    // others.
    EXPECT_EQ(counter, 20000);
}

}  // namespace

// A fixed field keeps at most size - 1 bytes, is always terminated and carries no bytes of an earlier
// value: the whole field travels in records that are compared byte by byte.
TEST(CopyFixed, TruncatesTerminatesAndZeroFills)
{
    struct Case {
        const char *src;
        const char *want;
    } cases[] = {{"vm-a", "vm-a"}, {"", ""}, {nullptr, ""}, {"0123456789", "0123456"}, {"01234567", "0123456"}};
    // "01234567" fills all 8 bytes, so it is cut to 7 like the longer text, and null copies as the
    // empty string.
    for (const Case &c : cases) {
        char field[8];
        memset(field, 'x', sizeof field);
        qelo_copy_fixed(field, sizeof field, c.src);
        EXPECT_STREQ(field, c.want) << (c.src ? c.src : "(null)");
        // Every byte after the text must be zero, not the 'x' fill.
        for (size_t i = strlen(c.want); i < sizeof field; i++)
            EXPECT_EQ(field[i], '\0') << i;
    }
}
