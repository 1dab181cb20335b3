// The state file through QELOStates, checked byte by byte in the real file under the test's own root.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "install_root.h"
#include "logsvc_support.h"
#include "qelo_log.h"
#include "qelo_prefix.h"
#include "qelo_states.h"
#include "qelo_util.h"
#include "scancache/cache.h"
#include "test_support.h"

using logsvc_test::LinesWith;
using logsvc_test::SplitLines;
using logsvc_test::StdoutCapture;

namespace {

// Paths come from a private installation root, fixed before the first path use.
const std::string &g_root = qtest::ProcessInstallRoot();

// Reads a native-endian 32-bit word at byte offset off. memcpy avoids an unaligned load; the
// caller keeps off + 4 within bytes.
uint32_t U32At(const std::string &bytes, size_t off)
{
    uint32_t v = 0;
    memcpy(&v, bytes.data() + off, sizeof v);
    return v;
}

// Each test starts without a state file and with the log mask saved. TearDown tears the singleton
// down so that the next test's Init maps afresh.
class States : public ::testing::Test {
protected:
    void SetUp() override
    {
        path_ = QELOPrefix::GetInstance().GetUnixSHMPath();
        // Removes whatever the previous test left, so a monitor or plain start sees no old bytes.
        // unlink cannot remove a directory, so the open-failure test removes its own.
        unlink(path_.c_str());
        saved_mask_ = qelo_log_mask;
    }
    void TearDown() override
    {
        // The watchdog test points this at a string local to its body. Clearing it here keeps
        // later tests from logging through a pointer to freed text.
        qelo_watchdog_log_path = NULL;
        qtest::LogCapture quiet;
        // Deinit runs as a worker whatever type the test ended with; worker deinit also unbinds
        // the four cache blocks.
        st().SetProcessType(QELOStates::PROCESS_TYPE_WORKER);
        st().DeinitStates();
        qelo_log_mask = saved_mask_;
    }

    static QELOStates &st() { return QELOStates::GetInstance(); }
    std::string File() const { return qtest::ReadFile(path_); }
    // ASSERT_TRUE inside a helper returns only from the helper, so the calling test goes on after
    // a failed init.
    void Init(QELOStates::PROCESS_TYPE type)
    {
        qtest::LogCapture quiet;
        st().SetProcessType(type);
        ASSERT_TRUE(st().InitStates());
    }

    std::string path_;
    int saved_mask_ = 0;
    // Holds the capture files and the watchdog log that tests place under dir_ / name.
    qtest::TempDir dir_;
};

TEST_F(States, MonitorCreatesPrivateZeroFileAndClearsOldContent)
{
    Init(QELOStates::PROCESS_TYPE_MONITOR);
    // The 176 bytes are laid out in three parts. Four 36-byte blocks of nine counters fill 0..143,
    // the restart reason and four counts fill 144..163, and an 8-byte expiry sits at 168.
    EXPECT_EQ(File(), std::string(176, '\0'));
    struct stat sb;
    ASSERT_EQ(stat(path_.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    st().DeinitStates();

    // Every monitor start begins from zero, whatever the last run left.
    qtest::WriteFile(path_, std::string(176, '\xff'));
    Init(QELOStates::PROCESS_TYPE_MONITOR);
    EXPECT_EQ(File(), std::string(176, '\0'));
}

TEST_F(States, WorkerBindsTheFourCacheBlocksWithTheirCapacity)
{
    // A monitor start first, so the file exists at full size and zeroed before the worker maps it.
    Init(QELOStates::PROCESS_TYPE_MONITOR);
    st().DeinitStates();
    Init(QELOStates::PROCESS_TYPE_WORKER);
    std::string bytes = File();
    ASSERT_EQ(bytes.size(), 176u);
    // Binding writes each cache's capacity into the first word of its block, and the blocks start
    // every 36 bytes.
    for (size_t off : {0u, 36u, 72u, 108u})
        EXPECT_EQ(U32At(bytes, off), 100000u) << "block at " << off;
    // Every other word must stay zero. off % 36 != 0 skips the four capacity words, and off >= 144
    // keeps the counter area checked even though 144 is a multiple of 36.
    for (size_t off = 4; off < 176; off += 4) {
        if (off % 36 != 0 || off >= 144) {
            EXPECT_EQ(U32At(bytes, off), 0u) << "offset " << off;
        }
    }
}

TEST_F(States, ShortFileIsExtendedAndKeepsItsBytes)
{
    // Only ten bytes. The plain init must grow the file to 176 (10 + 166 zero bytes) without
    // rewriting what was there.
    qtest::WriteFile(path_, "0123456789");
    qtest::LogCapture quiet;
    st().SetProcessType(QELOStates::PROCESS_TYPE_PLAIN);
    ASSERT_TRUE(st().InitSharedMem());
    EXPECT_EQ(File(), "0123456789" + std::string(166, '\0'));
    // The whole layout is reachable: the last field sits at the end of the extension.
    EXPECT_TRUE(st().SetAggressiveModeExpireTime(0x0102030405060708ul));
    std::string bytes = File();
    uint64_t expire = 0;
    // Copied out of the file text and read in native byte order as bytes 168..175.
    memcpy(&expire, bytes.data() + 168, 8);
    EXPECT_EQ(expire, 0x0102030405060708ull);
}

TEST_F(States, RestartReasonsAreRecordedCountedAndClearedOnce)
{
    Init(QELOStates::PROCESS_TYPE_MONITOR);
    // 0xff lets the level-2 update line through to the capture.
    qelo_log_mask = 0xff;
    qtest::LogCapture cap;
    // The mapping made as monitor stays in place; only the type changes, so the calls below run on
    // the worker path against the same file.
    st().SetProcessType(QELOStates::PROCESS_TYPE_WORKER);
    EXPECT_TRUE(st().SetRestartReason(QELO_RESTART_REASON_CHANGE_THREAD_POOL));
    EXPECT_TRUE(st().SetRestartReason(QELO_RESTART_REASON_CHANGE_THREAD_POOL));
    std::string bytes = File();
    // The reason word holds the last code set, 3 here. The count at 156 grew once per call, first
    // 1, then 2.
    EXPECT_EQ(U32At(bytes, 144), 3u);
    EXPECT_EQ(U32At(bytes, 156), 2u);
    // Only the second call logs count=2; the first logged count=1, so exactly one line matches.
    auto update = cap.Matching("Update restart count for Change Thread Pool, count=2");
    ASSERT_EQ(update.size(), 1u);
    EXPECT_EQ(update[0].rfind("[zq_am/2] | Update restart count for Change Thread Pool, count=2 "
                              "[qelo_states:", 0),
              0u)
        << update[0];
    EXPECT_NE(update[0].find(":SetRestartReason] | qelo_states:"), std::string::npos) << update[0];
    EXPECT_NE(update[0].find(":Logger"), std::string::npos) << update[0];

    // The first read returns the stored code and zeroes it, so the second read finds 0.
    EXPECT_EQ(st().GetAndClearRestartReason(), 3u);
    EXPECT_EQ(st().GetAndClearRestartReason(), 0u);
    qelo_restart_reason_count_t count;
    ASSERT_TRUE(st().GetRestartReasonCount(count));
    EXPECT_EQ(count.oom, 0u);
    EXPECT_EQ(count.ipc_hang, 0u);
    EXPECT_EQ(count.change_thread_pool, 2u);
    EXPECT_EQ(count.fd_leaks, 0u);

    // Unknown codes store "none" and count nothing, but still succeed.
    EXPECT_TRUE(st().SetRestartReason(QELO_RESTART_REASON_FD_LEAKS));
    EXPECT_TRUE(st().SetRestartReason(7));
    bytes = File();
    // Code 7 overwrote the reason with 0, and only the FD-leaks count at 160 rose. The three other
    // counters still sum to the two change-thread-pool updates.
    EXPECT_EQ(U32At(bytes, 144), 0u);
    EXPECT_EQ(U32At(bytes, 160), 1u);
    EXPECT_EQ(U32At(bytes, 148) + U32At(bytes, 152) + U32At(bytes, 156), 2u);
    // The two earlier updates plus the FD-leaks one; code 7 logs no update.
    EXPECT_EQ(cap.Matching("Update restart count").size(), 3u);
}

TEST_F(States, WithoutMappingEveryCallReportsAndFails)
{
    qelo_log_mask = 0x1f;
    qtest::LogCapture cap;
    st().SetProcessType(QELOStates::PROCESS_TYPE_WORKER);
    // With nothing mapped, deinit still reports success. Each of the four accessors below then
    // logs one level-3 line and fails or returns 0.
    st().DeinitSharedMem();
    EXPECT_TRUE(cap.Contains("Deinit shared memory successfully"));
    qelo_restart_reason_count_t count;
    EXPECT_FALSE(st().SetRestartReason(QELO_RESTART_REASON_OOM));
    EXPECT_FALSE(st().SetAggressiveModeExpireTime(5));
    EXPECT_FALSE(st().GetRestartReasonCount(count));
    EXPECT_EQ(st().GetAndClearRestartReason(), 0u);
    auto invalid = cap.Matching("Invalid shared memory address");
    ASSERT_EQ(invalid.size(), 4u);
    for (auto &l : invalid)
        EXPECT_EQ(l.rfind("[zq_am/3] | Invalid shared memory address [qelo_states:", 0), 0u) << l;
    // With no mapping, PrintStates reports at level 3 instead of printing counters.
    st().PrintStates();
    EXPECT_TRUE(cap.Contains("[zq_am/3] | Can not access shared memory [qelo_states:"));
}

TEST_F(States, OpenFailureIsReportedAndLeavesNothingMapped)
{
    // A folder where the file should be: the open fails.
    qtest::MakeDirs(path_);
    qelo_log_mask = 0x1f;
    qtest::LogCapture cap;
    st().SetProcessType(QELOStates::PROCESS_TYPE_WORKER);
    EXPECT_FALSE(st().InitStates());
    // Removed at once, because SetUp's unlink in later tests cannot delete a directory.
    rmdir(path_.c_str());
    // The message is followed by the errno value, 21 for EISDIR on Linux.
    EXPECT_TRUE(cap.Contains("[zq_am/3] | Open " + path_ + " failed: Is a directory(21)"));
    EXPECT_TRUE(cap.Contains("[zq_am/3] | Init QELO states failed"));
    // The failed init left no mapping, so the accessors still refuse.
    EXPECT_FALSE(st().SetRestartReason(QELO_RESTART_REASON_OOM));
}

// Lines that PrintStates writes for a plain invocation, mask ignored.
std::vector<std::string> PrintPlain(const std::string &capture_file)
{
    // Redirects stdout into capture_file until Restore hands back what was written, which is then
    // split into lines.
    StdoutCapture out(capture_file);
    QELOStates::GetInstance().PrintStates();
    return SplitLines(out.Restore());
}

TEST_F(States, PlainInvocationPrintsEveryLineWhateverTheMask)
{
    Init(QELOStates::PROCESS_TYPE_MONITOR);
    st().DeinitStates();
    // Values written straight into the file, as a worker would have left them.
    {
        int fd = open(path_.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        // Nine words for the third block, in print order: max, size, add, expire, evict,
        // collision, query, hit, miss.
        uint32_t block2[9] = {10, 11, 12, 13, 14, 15, 16, 17, 18};
        // Reason 2 at offset 144, then the counts at 148, 152, 156 and 160.
        uint32_t counters[5] = {2, 21, 22, 23, 24};
        ASSERT_EQ(pwrite(fd, block2, sizeof block2, 72), (ssize_t)sizeof block2);
        ASSERT_EQ(pwrite(fd, counters, sizeof counters, 144), (ssize_t)sizeof counters);
        close(fd);
    }
    // Mask 0 shows that a plain print ignores the mask.
    qelo_log_mask = 0;
    st().SetProcessType(QELOStates::PROCESS_TYPE_PLAIN);
    {
        // Keeps InitSharedMem's own output out of the lines compared below.
        StdoutCapture quiet(dir_ / "init.txt");
        ASSERT_TRUE(st().InitSharedMem());
    }

    // The expiry equal to the current second counts as active; the library clock is held on one second so
    // the comparison cannot straddle a second boundary.
    static const uint64_t kNow = 1800000000ULL;
    struct ClockHold {
        // The hook returns nanoseconds. The destructor restores the saved hook even when an
        // assertion leaves the test early.
        QELOClockFn saved = QELOTimeSetClock([]() -> uint64_t { return kNow * 1000000000ULL + 5; });
        ~ClockHold() { QELOTimeSetClock(saved); }
    } clock_hold;
    // An expiry equal to kNow prints aggressive mode 1; one second earlier prints 0.
    ASSERT_TRUE(st().SetAggressiveModeExpireTime((unsigned long)kNow));
    std::vector<std::string> lines = PrintPlain(dir_ / "print.txt");
    std::vector<std::string> expected = {
        "AM:\t max=0 \tsize=0 \tadd=0 \texpire=0 \tevict=0 \tcollision=0",
        "  \t query=0 \thit=0 \tmiss=0",
        "AM-S:\t max=0 \tsize=0 \tadd=0 \texpire=0 \tevict=0 \tcollision=0",
        "  \t query=0 \thit=0 \tmiss=0",
        "AM-RT:\t max=10 \tsize=11 \tadd=12 \texpire=13 \tevict=14 \tcollision=15",
        "  \t query=16 \thit=17 \tmiss=18",
        "IM:\t max=0 \tsize=0 \tadd=0 \texpire=0 \tevict=0 \tcollision=0",
        "  \t query=0 \thit=0 \tmiss=0",
        "Restart reason (2) count:",
        "\tOut of memory: 21",
        "\tIPC command hang: 22",
        "\tChange thread pool mode: 23",
        "\tHalvexx aggressive mode: 1",
    };
    EXPECT_EQ(lines, expected);

    ASSERT_TRUE(st().SetAggressiveModeExpireTime((unsigned long)kNow - 1));
    lines = PrintPlain(dir_ / "print2.txt");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "\tHalvexx aggressive mode: 0");
}

TEST_F(States, MonitorLinesGoToTheWatchdogLogWhenTheMaskAllows)
{
    std::string watchdog = dir_ / "watchdog.log";
    // c_str of a string that lives until the end of the test; TearDown clears the pointer.
    qelo_watchdog_log_path = const_cast<char *>(watchdog.c_str());
    st().SetProcessType(QELOStates::PROCESS_TYPE_MONITOR);
    {
        // With mask 0 the init and deinit lines are dropped, so the log file is never created.
        qelo_log_mask = 0;
        StdoutCapture quiet(dir_ / "out0.txt");
        ASSERT_TRUE(st().InitStates());
        st().DeinitStates();
    }
    struct stat sb;
    EXPECT_NE(stat(watchdog.c_str(), &sb), 0) << "nothing is written with every level off";

    {
        // 0x1f admits the level-2 and level-3 init lines but not level 7, so the log gets exactly
        // two lines and no counter lines.
        qelo_log_mask = 0x1f;
        StdoutCapture quiet(dir_ / "out1.txt");
        ASSERT_TRUE(st().InitStates());
        st().PrintStates();  // level 7: off
    }
    std::string log = qtest::ReadFile(watchdog);
    auto init = LinesWith(log, "Init shared memory successfully");
    ASSERT_EQ(init.size(), 1u) << log;
    EXPECT_NE(init[0].find(": [zq_am-M/2] | [DAEMON] Init shared memory successfully [qelo_states:"),
              std::string::npos)
        << init[0];
    EXPECT_NE(init[0].find(":InitSharedMem] | qelo_states:"), std::string::npos) << init[0];
    EXPECT_EQ(init[0].substr(init[0].size() - 4), ":log") << init[0];
    EXPECT_EQ(LinesWith(log, "[zq_am-M/3] | [DAEMON] Init QELO states successfully").size(), 1u) << log;
    EXPECT_TRUE(LinesWith(log, "max=").empty());
    EXPECT_EQ(SplitLines(log).size(), 2u) << log;
}

TEST(ScanCacheStats, BindingWritesCapacityAndRefusesTypesOutsideTheRange)
{
    // The 0xab fill marks every byte the binding does not write.
    scancache_stats block;
    memset(&block, 0xab, sizeof block);
    // Types outside 0..3 must leave the block untouched.
    for (int type : {-1, 4, 1000})
        scancache_cfgstats(type, &block);
    scancache_stats untouched;
    memset(&untouched, 0xab, sizeof untouched);
    EXPECT_EQ(memcmp(&block, &untouched, sizeof block), 0);

    // Type 1 writes only its capacity into max; size keeps the fill bytes.
    scancache_cfgstats(1, &block);
    EXPECT_EQ(block.max, 100000u);
    EXPECT_EQ(block.size, 0xababababu);
    // NULL unbinds, clearing the cache's stats pointer.
    scancache_cfgstats(1, NULL);
    EXPECT_EQ(scancache_instance(1)->stats, nullptr);
    EXPECT_EQ(scancache_instance(4), nullptr);
    EXPECT_EQ(scancache_instance(-1), nullptr);
}

TEST_F(States, DeinitUnbindsTheCacheBlocks)
{
    // Worker init binds all four caches to their blocks in the mapping.
    Init(QELOStates::PROCESS_TYPE_WORKER);
    for (int i = 0; i < 4; ++i)
        EXPECT_NE(scancache_instance(i)->stats, nullptr);
    {
        qtest::LogCapture quiet;
        st().DeinitStates();
    }
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(scancache_instance(i)->stats, nullptr);
}

}  // namespace
