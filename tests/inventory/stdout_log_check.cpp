/*
 * Checks that zqinv_init, given a zqinveng.ini enabling logging at level 3, writes its log lines
 * to standard output. The test switches into a temporary folder, points descriptor 1 at a file
 * just for the init call, puts standard output and the working folder back, then reads the file
 * and matches lines.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>

#include "test_support.h"
#include "zqinv.h"

namespace {

// Both query callbacks ignore their arguments and return 0, so init runs without real metadata.
int Helper(metadata_input_s *, metadata_output_s *, void *)
{
    return 0;
}

}  // namespace

TEST(ZqinvStdoutLog, InitPrintsDatedLinesWithLevelFileLineAndFunction)
{
    qtest::TempDir dir;
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    qtest::WriteFile(dir / "zqinveng.ini", "LogEnable = 1\nLogLevel = 3\n");

    // Send standard output into a file for the duration of init.
    std::string outPath = dir / "stdout.txt";
    // Flushing here keeps earlier buffered text out of the file; the flush after init pushes
    // init's buffered lines into it before descriptor 1 is restored.
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    int fd = open(outPath.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    dup2(fd, STDOUT_FILENO);
    close(fd);
    metadata_query_fptrs_s fptrs{Helper, Helper};
    int rc = zqinv_init(&fptrs);
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(zqinv_deinit(), 0);
    ASSERT_EQ(chdir(cwd), 0);

    std::string text = qtest::ReadFile(outPath);
    std::istringstream lines(text);
    std::string line;
    bool found = false;
    // Two spaces precede the level, and the tail is "zqinv_engine|<digits>|Init".
    const std::regex initLine(
        R"(^\d{4} \d\d \d\d \d\d:\d\d:\d\d  \[INFO\] ZQ Inventory Engine init successfully zqinv_engine\|\d+\|Init$)");
    while (std::getline(lines, line)) {
        if (std::regex_match(line, initLine))
            found = true;
    }
    EXPECT_TRUE(found) << text;
    // The version line goes the same way.
    EXPECT_NE(text.find("[INFO] ZQ Inventory Engine is initializing, version=1.1.1037 zqinv_engine|"), std::string::npos)
        << text;
}
