// "zqinveng.ini" read at every init, and the log front end.
#include <gtest/gtest.h>

#include <string>

#include "zqinv_test_env.h"

using namespace zqtest;

namespace {

// Fixture whose helpers report engine state only through its public calls and log messages, so
// each test can observe the effect of a settings file.
class SettingsTest : public EngineTest {
protected:
    // True when DEBUG messages pass, i.e. LogLevel is 4 or more.
    bool DebugOn()
    {
        // Clearing first keeps a dump message from an earlier call from making the answer true.
        LogSink::Get().Clear();
        zqinv_dump_cache();
        return LogSink::Get().Contains(">>> DumpCache");
    }
    bool ProfilingOn()
    {
        bool on = false;
        // A failing getter is recorded as a test failure, and the result stays false.
        EXPECT_EQ(zqinv_profiling_get_enable(&on), 0);
        return on;
    }
};

}  // namespace

// Each case starts from level 3, so a line that is accepted raises the level to 4 and lets DEBUG
// pass, while a rejected line leaves it at 3. The cases show that a trailing "# ..." after the
// value and a doubled '=' are both tolerated, but a second value token, a sign, a suffix or an
// out-of-range number rejects the line.
TEST_F(SettingsTest, LineSyntax)
{
    struct Case {
        std::string line;
        bool sets;
    } cases[] = {
        {"LogLevel = 4", true},
        {"LogLevel=4", true},
        {"LogLevel = 4 # x", true},
        {"LogLevel ==  4", true},
        {"LogLevel = 4 5", false},
        {"LogLevel =", false},
        {"LogLevel 4", false},
        {"# LogLevel = 4", false},
        {"LogLevel\t= 4", false},  // the key carries the tab
        {"LogLevel = 4\r", false},  // Windows line end: the value carries the carriage return
        {"LogLevel = +4", false},
        {"LogLevel = 4x", false},
        {"LogLevel = 99999999999", false},
    };
    for (const Case &c : cases) {
        // The baseline is re-established and checked before every case, so one case's outcome
        // cannot carry into the next.
        ASSERT_EQ(Reinit("LogLevel = 3\n"), 0);
        ASSERT_FALSE(DebugOn());
        ASSERT_EQ(Reinit(c.line + "\n"), 0) << c.line;
        EXPECT_EQ(DebugOn(), c.sets) << "'" << c.line << "'";
    }
    ASSERT_EQ(Reinit("LogLevel = 4"), 0) << "a last line without newline is read";
    EXPECT_TRUE(DebugOn());
}

// A CRLF file still initialises successfully, but every value carries the carriage return, so no
// key is applied and the earlier level 3 and profiling 0 remain.
TEST_F(SettingsTest, WindowsLineEndsRejectEveryValue)
{
    ASSERT_EQ(Reinit("LogLevel = 3\nProfilingEnable = 0\n"), 0);
    LogSink::Get().Clear();
    ASSERT_EQ(Reinit("LogLevel = 4\r\nProfilingEnable = 1\r\nCacheCapacity = 3\r\n"), 0);
    EXPECT_TRUE(LogSink::Get().Contains("ZQ Inventory Engine init successfully"));
    // (LogEnable still holds "1" from earlier files, so only these three are new.)
    for (const char *key : {"Set config LogLevel", "Set config ProfilingEnable", "Set config CacheCapacity"})
        EXPECT_FALSE(LogSink::Get().Contains(key)) << key;
    // This message appears only when a capacity is actually applied, so its absence shows
    // CacheCapacity was not applied either.
    EXPECT_FALSE(LogSink::Get().Contains("Set max cache capacity")) << "capacity untouched";
    EXPECT_FALSE(DebugOn());
    EXPECT_FALSE(ProfilingOn());
}

// Only the exact digit "1" enables profiling: "true" and a leading zero both fall back to off.
TEST_F(SettingsTest, BooleansAndIntegersAcceptOnlyTheirDigits)
{
    struct Case {
        const char *ini;
        bool profiling;
    } cases[] = {
        {"ProfilingEnable = 1\n", true},
        {"ProfilingEnable = true\n", false},
        {"ProfilingEnable = 01\n", false},
        {"ProfilingEnable = 0\n", false},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(Reinit("ProfilingEnable = 0\n"), 0);
        ASSERT_EQ(Reinit(c.ini), 0);
        EXPECT_EQ(ProfilingOn(), c.profiling) << c.ini;
    }
    // Profiling is switched off directly and the default file is restored, which leaves LogLevel
    // at 4 for the capacity cases below to find reported again.
    zqinv_profiling_set_enable(false);
    ASSERT_EQ(Reinit(kDefaultIni), 0);

    // A negative or suffixed capacity is dropped without a clamp message, while the keys held from
    // the default file are still confirmed.
    for (const char *bad : {"CacheCapacity = -1\n", "CacheCapacity = 12k\n"}) {
        LogSink::Get().Clear();
        ASSERT_EQ(Reinit(bad), 0);
        EXPECT_FALSE(LogSink::Get().Contains("Set max cache capacity")) << bad;
        EXPECT_TRUE(LogSink::Get().Contains("Set config LogLevel to 4")) << "the earlier keys still apply";
    }
}

// 10000 and 0 both produce the clamp message for 4096, and the confirmation quoting the value as
// written comes after it in the log.
TEST_F(SettingsTest, CacheCapacityIsClampedButReportedAsWritten)
{
    for (const char *value : {"10000", "0"}) {
        LogSink::Get().Clear();
        ASSERT_EQ(Reinit(std::string("LogLevel = 4\nCacheCapacity = ") + value + "\n"), 0);
        int clamp = LogSink::Get().Find("Set max cache capacity to 4096");
        int written = LogSink::Get().Find(std::string("Set config CacheCapacity to ") + value);
        EXPECT_GE(clamp, 0) << value;
        EXPECT_GT(written, clamp) << value;
    }
    // A valid capacity applies to the hash cache only.
    ASSERT_EQ(Reinit("CacheCapacity = 2\n"), 0);
    for (const char *p : {"/cap/1", "/cap/2", "/cap/3"}) {
        metadata_input_s in = MakeQuery(p, 0x102);
        Answer out;
        ASSERT_EQ(Query(in, out), 0);
    }
    zqinv_metrics_s m = Metrics();
    EXPECT_EQ(m.hashWipeOuts, 1u);
    EXPECT_EQ(m.fileTypeWipeOuts, 0u);
    ASSERT_EQ(Reinit(kDefaultIni), 0);
}

// With LogEnable 0 nothing reaches the sink: not its own confirmation, not the LogLevel line, not
// the init message, and no DEBUG output.
TEST_F(SettingsTest, LogEnableZeroSilencesEverythingIncludingItsConfirmation)
{
    LogSink::Get().Clear();
    ASSERT_EQ(Reinit("LogEnable = 0\nLogLevel = 4\n"), 0);
    EXPECT_FALSE(LogSink::Get().Contains("Set config LogEnable to 0"));
    EXPECT_FALSE(LogSink::Get().Contains("Set config LogLevel"));
    EXPECT_FALSE(LogSink::Get().Contains("ZQ Inventory Engine init successfully"));
    EXPECT_FALSE(DebugOn());
    LogSink::Get().Clear();
    // Restoring the default file turns logging back on, and its confirmation is logged again.
    ASSERT_EQ(Reinit(kDefaultIni), 0);
    EXPECT_TRUE(LogSink::Get().Contains("Set config LogEnable to 1"));
}

// A line of 255 characters is read, but one of 256 or more stops the reading. Keys before it stay
// applied and keys after it are lost.
TEST_F(SettingsTest, OverlongLineEndsTheReading)
{
    struct Case {
        size_t commentLength;
        bool laterKeysRead;
    } cases[] = {{255, true}, {256, false}, {300, false}};
    for (const Case &c : cases) {
        ASSERT_EQ(Reinit("LogLevel = 3\n"), 0);
        // The comment is built as '#' plus n-1 letters, so its length without the newline is
        // exactly n (for example 256 = 1 + 255).
        std::string comment = "#" + std::string(c.commentLength - 1, 'c');
        ASSERT_EQ(Reinit("ProfilingEnable = 0\n" + comment + "\nLogLevel = 4\n"), 0);
        EXPECT_EQ(DebugOn(), c.laterKeysRead) << c.commentLength;
    }
}

// When the file is gone, init still returns 0, logs an ERROR attributed to "zqinv_config", and
// keeps the LogLevel 4 from the previous file.
TEST_F(SettingsTest, MissingFileKeepsTheSettingsAndInitSucceeds)
{
    ASSERT_EQ(Reinit("LogLevel = 4\n"), 0);
    zqinv_deinit();
    ASSERT_EQ(unlink((dir->path() + "/zqinveng.ini").c_str()), 0);
    LogSink::Get().Clear();
    ASSERT_EQ(zqinv_init(&fptrs), 0);
    int idx = LogSink::Get().Find("Open config file zqinveng.ini failed");
    ASSERT_GE(idx, 0);
    auto e = LogSink::Get().Entries()[idx];
    EXPECT_EQ(e.level, (uint32_t)ZQINV_LOG_ERROR);
    EXPECT_EQ(e.file, "zqinv_config");
    EXPECT_TRUE(DebugOn()) << "earlier settings stay";
}

// A 600-character path makes the cache-miss message longer than 511 characters. It is cut to 511,
// and the reported length matches the delivered text for every entry.
TEST_F(SettingsTest, LongMessagesAreCutTo511Characters)
{
    std::string path = "/" + std::string(599, 'p');
    metadata_input_s in = MakeQuery(path.c_str(), 0x02);
    Answer out;
    ASSERT_EQ(Query(in, out), 0);
    int idx = LogSink::Get().Find("Cache query: cache miss, /ppp");
    ASSERT_GE(idx, 0);
    auto e = LogSink::Get().Entries()[idx];
    EXPECT_EQ(e.length, 511u);
    EXPECT_EQ(e.message.size(), 511u);
    for (const auto &entry : LogSink::Get().Entries())
        EXPECT_EQ(entry.length, entry.message.size());
}

// At level 1, a query with a null path returns 3. Every logged entry has level 1 or lower, and the
// null-path message is among them.
TEST_F(SettingsTest, LevelFiltersMessagesAboveIt)
{
    ASSERT_EQ(Reinit("LogLevel = 1\n"), 0);
    LogSink::Get().Clear();
    metadata_input_s in = MakeQuery(nullptr, 0x02, 0, 0x01);
    Answer out;
    EXPECT_EQ(Query(in, out), 3);
    metadata_input_s ok = MakeQuery("/lvl", 0x02);
    Answer out2;
    EXPECT_EQ(Query(ok, out2), 0);
    for (const auto &e : LogSink::Get().Entries())
        EXPECT_LE(e.level, 1u) << e.message;
    EXPECT_TRUE(LogSink::Get().Contains("with NULL filepath"));
    ASSERT_EQ(Reinit(kDefaultIni), 0);
}
