// The daemon's command line, option lists and ini file: the parser in-process, the rest through the binary.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_harness.h"
#include "main_internal.h"
#include "test_support.h"

using namespace dtest;

namespace {

// Saves the parser's globals when constructed and restores them when destroyed, so the in-process
// tests leave no settings behind for later tests.
struct Saved {
    int level = qelo_debug_level, timeout = qelo_exit_timeout, core = qelo_core_file_count, bt = qelo_bt_file_count;
    int gdb = qelo_gdb_bt_file_count, max_event = qelo_max_event, pool = qelo_thread_pool_mode_ini;
    int count = qelo_log_file_count, mb = qelo_log_file_MB, mask = qelo_log_mask;
    int32_t mem = qelo_mem_limit;
    ~Saved()
    {
        qelo_debug_level = level;
        qelo_exit_timeout = timeout;
        qelo_core_file_count = core;
        qelo_bt_file_count = bt;
        qelo_gdb_bt_file_count = gdb;
        qelo_max_event = max_event;
        qelo_thread_pool_mode_ini = pool;
        qelo_log_file_count = count;
        qelo_log_file_MB = mb;
        qelo_log_mask = mask;
        qelo_mem_limit = mem;
    }
};

}  // namespace

TEST(OptionList, ItemsApplyUntilAMalformedOne)
{
    Saved saved;
    qtest::LogCapture capture;  // keeps the range warnings out of the test output
    qelo_max_event = 5000;
    qelo_exit_timeout = 5;
    // "bogus" has no '=' and ends the list. debug_level=7 is applied, but qelo_max_event=100 never
    // is.
    parse_main_options("debug_level=7,bogus,qelo_max_event=100");
    EXPECT_EQ(qelo_debug_level, 7);
    // debug_level also sets the log mask: 7 gives 127.
    EXPECT_EQ(qelo_log_mask, 127);
    EXPECT_EQ(qelo_max_event, 5000);

    // The empty item between the commas is passed over, and timeout 9 is applied before "=3" stops
    // parsing.
    parse_main_options("qelo_exit_timeout=9,,=3,qelo_max_event=1");
    EXPECT_EQ(qelo_exit_timeout, 9);
    EXPECT_EQ(qelo_max_event, 5000) << "\"=3\" has no value and ends the list";

    // Empty items do not exist; later "=" parts are ignored; numbers take C prefixes.
    parse_main_options(",,qelo_max_event=0x20=7,,qelo_mem_limit=010,unknown=1,qelo_exit_timeout=30\n");
    // "0x20" is read as hexadecimal 32, and the trailing "=7" is dropped.
    EXPECT_EQ(qelo_max_event, 32);
    // "010" is read as octal 8. The unknown key is skipped without ending the list, and the
    // trailing newline does not prevent 30.
    EXPECT_EQ(qelo_mem_limit, 8);
    EXPECT_EQ(qelo_exit_timeout, 30);

    parse_main_options("qelo_exit_timeout=abc");
    EXPECT_EQ(qelo_exit_timeout, 0) << "text that is no number reads as 0";
    // A null list must be accepted without a crash. Nothing is checked after it.
    parse_main_options(nullptr);
}

TEST(OptionList, ClampsAndChecks)
{
    Saved saved;
    qtest::LogCapture capture;
    struct Case {
        const char *list;
        int *value;
        int expect;
    } cases[] = {
        {"qelo_core_file_count=0", &qelo_core_file_count, 0},
        {"qelo_core_file_count=-3", &qelo_core_file_count, 0},
        {"qelo_core_file_count=25", &qelo_core_file_count, 10},
        {"qelo_bt_file_count=4", &qelo_bt_file_count, 4},
        {"qelo_gdb_bt_file_count=11", &qelo_gdb_bt_file_count, 10},
        {"qelo_thread_pool_mode=7", &qelo_thread_pool_mode_ini, 0},
        {"qelo_thread_pool_mode=2", &qelo_thread_pool_mode_ini, 2},
        {"qelo_log_file_count=1", &qelo_log_file_count, 2},
        {"qelo_log_file_count=1001", &qelo_log_file_count, 1000},
        {"qelo_log_file_MB=0", &qelo_log_file_MB, 1},
        {"qelo_log_file_MB=101", &qelo_log_file_MB, 100},
        {"debug_level=9", &qelo_log_mask, 255},
        {"debug_level=0", &qelo_log_mask, 0},
        {"debug_level=-2", &qelo_log_mask, 0},
    };
    // All cases write the same globals in turn. The values show the clamps: core counts 0 to 10,
    // back-trace counts up to 10, thread pool mode 7 reset to 0, log file count 2 to 1000, log
    // size 1 to 100 MB, and debug_level 9 giving a mask of 255 while 0 or less gives 0.
    for (const Case &c : cases) {
        parse_main_options(c.list);
        EXPECT_EQ(*c.value, c.expect) << c.list;
    }
    // Only two of the range warnings in the capture are checked.
    EXPECT_TRUE(capture.Contains("qelo_log_file_count set too high, has been reset to the maximum log file count"));
    EXPECT_TRUE(capture.Contains("qelo_log_file_MB set too low or out of bounds, has been reset to the minimum log file MB"));
}

TEST(OptionList, OnlyTheFirst511CharactersCount)
{
    Saved saved;
    // The key starts at 500 and is cut at 511: "qelo_exit_t" is no key, so the value stays.
    std::string list = "x=" + std::string(497, 'a') + ",qelo_exit_timeout=42";
    ASSERT_GT(list.size(), 511u);
    qelo_exit_timeout = 5;
    // "x=" plus 497 letters is 499 characters, so the comma is at 499 and the key starts at 500.
    // The whole list is 520 characters.
    parse_main_options(list.c_str());
    EXPECT_EQ(qelo_exit_timeout, 5);
    // Here the comma is at 482 and the item takes 20 characters, so the list ends at 503, within
    // the limit.
    std::string fits = "x=" + std::string(480, 'a') + ",qelo_exit_timeout=42";
    parse_main_options(fits.c_str());
    EXPECT_EQ(qelo_exit_timeout, 42);
}

TEST(IniFile, OnlyMainLinesAndAllOfThemInOrder)
{
    Saved saved;
    qtest::TempDir dir;
    qtest::WriteFile(dir / "a.ini", "main2=qelo_exit_timeout=1\nmain=qelo_exit_timeout=7\nnoequals\nmain=\n"
                                     "/lib/x.so=a=b\nmain=qelo_max_event=9\n");
    qelo_exit_timeout = 5;
    // Only lines whose key is exactly "main" are applied, each in file order. "main2", lines
    // without '=', the empty "main=" and the library line change nothing here.
    read_ini_file((dir / "a.ini").c_str());
    EXPECT_EQ(qelo_exit_timeout, 7);
    EXPECT_EQ(qelo_max_event, 9);
}

TEST(RestartWindow, CountsStartsOfTheLast512SecondsIn64Bits)
{
    int64_t ring[QELO_RESTART_RING] = {0};
    const int64_t now = 1700000000;
    EXPECT_EQ(restart_count_in_window(ring, now), 0);
    ring[0] = now;
    ring[1] = now - 511;
    // The window keeps ages under 512 seconds, so now - 511 is inside it and now - 512 is not. The
    // all-zero ring counts nothing.
    ring[2] = now - 512;  // on the bound: outside
    EXPECT_EQ(restart_count_in_window(ring, now), 2);
    // After 2038 a signed 32-bit bound would wrap and count nothing, or everything.
    const int64_t late = 4102444800;  // 2100-01-01
    int64_t ring2[QELO_RESTART_RING];
    for (int i = 0; i < QELO_RESTART_RING; ++i)
        ring2[i] = late - i * 10;
    EXPECT_EQ(restart_count_in_window(ring2, late), 8);
    // 10000 seconds later every entry is older than the window.
    EXPECT_EQ(restart_count_in_window(ring2, late + 10000), 0);

    const int delays[] = {0, 1000, 2000, 4000, 8000, 16000, 32000, 64000};
    // The first start waits 0 ms and restart n waits 1000 << (n - 1) ms: n = 3 gives 4000.
    for (int n = 0; n < 8; ++n)
        EXPECT_EQ(restart_delay_ms(n), delays[n]) << n;
}

// ---- Through the binary -------------------------------------------------------------------------------

TEST(DaemonOptions, UsageForHelpUnknownOptionAndMissingArgument)
{
    // No modules means no mapping file is written.
    LayOut({});
    // Help, an unknown option, -s without its argument, and -v without its argument after -h all
    // print the same twelve-line usage and exit 0.
    for (std::vector<std::string> args : {std::vector<std::string>{"-h"}, {"-x"}, {"-s"}, {"-n", "-h", "-v"}}) {
        Daemon d(args);
        ASSERT_EQ(d.Wait(), 0) << args[0];
        std::string out = d.Out();
        std::vector<std::string> lines;
        size_t start = 0;
        for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
            lines.push_back(out.substr(start, nl - start));
        ASSERT_EQ(lines.size(), 12u) << out;
        EXPECT_EQ(lines[0], "Usage : qelo [-h] [-n] [-v debug_level] [-d workdir] [-g logdir] [-c log file count] "
                            "[-M log file size]  [-m module_name] [-m module_name] ...");
        EXPECT_EQ(lines[1], "Options(default)");
        EXPECT_EQ(lines[6], "  -d workdir      working directory(" + P().work + ")");
        EXPECT_EQ(lines[7], "  -g logdir\t\t  log directory");
        EXPECT_EQ(lines[8], "  -c              log file count (5)");
        EXPECT_EQ(lines[9], "  -M              log file size\t(10) MB");
        EXPECT_EQ(lines[10], "  -q              log queue size (10000)");
        EXPECT_EQ(lines[11], "  -F              enable FIPS mode.");
    }
    // No pid file appears, so none of these runs went on to detach.
    EXPECT_FALSE(qtest::WaitFor([] { return access(P().pidfile.c_str(), F_OK) == 0; }, std::chrono::milliseconds(50)));
}

TEST(DaemonOptions, PrintStatesOnAFreshRoot)
{
    LayOut({});
    // Options after "-s x" are not parsed, so the trailing -h prints no usage.
    Daemon d({"-s", "x", "-h"});
    ASSERT_EQ(d.Wait(), 0);
    std::string out = d.Out();
    EXPECT_NE(out.find("AM:\t max=0 "), std::string::npos) << out;
    EXPECT_NE(out.find("IM:\t max=0 "), std::string::npos) << out;
    EXPECT_NE(out.find("Restart reason (0) count:"), std::string::npos) << out;
    EXPECT_EQ(out.find("Usage"), std::string::npos) << "options after -s are not looked at";
    struct stat st;
    ASSERT_EQ(stat(P().shm.c_str(), &st), 0);
    // The state file must exist afterwards with exactly this size.
    EXPECT_EQ(st.st_size, 176);
}

// Start-up stops at the missing feature mapping, right after the log settings line.
TEST(DaemonOptions, LogSizeCountAndQueueChecks)
{
    struct Case {
        std::vector<std::string> args;
        const char *line;
        const char *err;
    } cases[] = {
        {{"-n", "-v", "7", "-c", "1"}, "Log setting: 10MB*2, queue size =10000",
         "qelo_log_file_count set too low or out of bounds, has been reset to the minimum log file count"},
        {{"-n", "-v", "7", "-q", "0", "-M", "101"}, "Log setting: 100MB*5, queue size =10000",
         "qelo_log_file_MB set too high, has been reset to the maximum log file MB"},
        {{"-n", "-v", "7", "-q", "-4", "-M", "0", "-c", "0x3e9"}, "Log setting: 1MB*1000, queue size =10000",
         "qelo_log_file_count set too high"},
        {{"-n", "-v", "7", "-q", "123"}, "Log setting: 10MB*5, queue size =123", nullptr},
    };
    // Every case exits 1 at the missing mapping. Level 7 makes the settings line visible, and each
    // clamp warning goes to standard error. For example, "-c 1" raises the count to 2 with the
    // default 10 MB, giving "10MB*2". "-q 0" and "-q -4" keep 10000, and 0x3e9 is 1001, clamped to
    // 1000.
    for (const Case &c : cases) {
        LayOut({});
        Daemon d(c.args);
        EXPECT_EQ(d.Wait(), 1);
        EXPECT_TRUE(LogHas(c.line)) << c.line << "\n" << Log();
        if (c.err) {
            EXPECT_NE(d.Err().find(c.err), std::string::npos) << d.Err();
        }
    }
    // At the default level the info line is not written.
    LayOut({});
    Daemon d({"-n", "-c", "1"});
    EXPECT_EQ(d.Wait(), 1);
    EXPECT_TRUE(WaitLog("qelo_version=1.1.0.1938"));
    EXPECT_FALSE(LogHas("Log setting:"));
}

TEST(DaemonOptions, IniOverridesTheCommandLine)
{
    LayOut({Dispatcher()}, "debug_level=7,qelo_exit_timeout=30");
    {
        // "-v 3" on the command line loses to debug_level=7 from the ini, which is why info lines
        // tagged /6 appear. The exit countdown of 30 also comes from the ini.
        Daemon d({"-n", "-v", "3", "-V"});
        ASSERT_TRUE(WaitLog("Change QELO state ready done"));
        kill(d.pid(), SIGTERM);
        ASSERT_EQ(d.Wait(), 0) << Log();
        EXPECT_TRUE(LogHas("[MainExit] >> main_exit Countdown 30"));
        EXPECT_TRUE(LogHas("[zq_am/6] | Log setting:")) << "level 7 from the ini shows info lines";
    }
    LayOut({Dispatcher()});
    {
        // The -o list stops at "bogus", so the exit timeout keeps its default of 5. With no ini
        // file, the failed open is reported on standard error.
        Daemon d({"-n", "-o", "debug_level=7,bogus,qelo_exit_timeout=9"});
        ASSERT_TRUE(WaitLog("Change QELO state ready done"));
        kill(d.pid(), SIGTERM);
        ASSERT_EQ(d.Wait(), 0);
        EXPECT_TRUE(LogHas("[MainExit] >> main_exit Countdown 5")) << "the list stopped at bogus";
        EXPECT_TRUE(LogHas("[zq_am/6] | Log setting:"));
        EXPECT_NE(d.Err().find("fopen(" + P().work + "zq_am.ini) failed"), std::string::npos) << d.Err();
    }
}

TEST(DaemonOptions, WorkDirIsCreatedOrRefused)
{
    LayOut({});
    std::string dir = P().root + "/var/opt/zq_agent/made";
    // The missing folder is created with mode 0755 and receives the log. The run exits 1 because
    // that folder holds no mapping.
    Daemon d({"-n", "-d", dir});
    EXPECT_EQ(d.Wait(), 1);  // no feature mapping there
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_NE(qtest::ReadFile(dir + "/zq_am.log").find("using parameter dir = " + dir), std::string::npos);

    qtest::WriteFile(P().root + "/var/opt/zq_agent/plain", "x");
    std::string bad = P().root + "/var/opt/zq_agent/plain/sub";
    // A folder under a regular file cannot be created. The refusal is printed on standard output
    // and the run exits 1.
    Daemon r({"-n", "-d", bad});
    EXPECT_EQ(r.Wait(), 1);
    EXPECT_EQ(r.Out(), "fail to write directory " + bad + ", exit.\n");
}
