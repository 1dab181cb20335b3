// The walk of a task through the module: depth limit, remote file systems from a fixture mount table,
// wildcard include directories, the directory and extension filters, the kinds of entry never sent, long
// paths, and the back-pressure towards the worker pool.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "rtscan_module_fixture.h"

namespace rmod {
namespace {

using Paths = std::vector<std::string>;

TEST_F(RtscanModuleTest, ADirectoryAtDepth512IsReportedOnceAndNothingBelowItIsSent)
{
    Load();
    std::string deep = "deep";
    for (int depth = 2; depth <= 520; depth++)
        deep += "/d";
    MakeDir(deep);
    std::string at512 = "deep";
    for (int depth = 2; depth <= 512; depth++)
        at512 += "/d";
    MakeFile("deep/d/in2");
    MakeFile(at512 + "/in512");  // its path is too long to be sent anyway: the report is what counts

    Paths sent = Scan(Filter{{T() + "/deep"}}, "vm-deep");
    EXPECT_EQ(sent, Paths{T() + "/deep/d/in2"});
    std::vector<Report> r = ReportsOf(QELO_EVENT_CMD_HANDLER_SCAN_DIRECTORY_DEPTH_EXCEEDED);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].destination, QELO_EVENT_CMD_HANDLER);
    EXPECT_EQ(r[0].sync, 1u);
    EXPECT_EQ(r[0].status.reason, 10);
    EXPECT_EQ(r[0].status.rc, 0);
    EXPECT_EQ(r[0].status.task_alive, 1);
    EXPECT_EQ(r[0].status.profile_type, 2);
    EXPECT_STREQ(r[0].status.uuid, "vm-deep");
    EXPECT_EQ(r[0].skipped_path, T() + "/" + at512);
    EXPECT_TRUE(logs.Contains("[RTSCAN]SKIP - The depth (512) of the folder [" + T() + "/" + at512 + "] is reached."));
}

TEST_F(RtscanModuleTest, RemoteDirectoriesAreNotReadButLocalFileSystemsBelowThemAreWalkedOnce)
{
    Load();
    MakeFile("top.txt");
    MakeFile("net/remote.txt");
    MakeFile("net/local/l1.txt");
    MakeFile("net/local/sub/l2.txt");
    MakeFile("with blank/w.txt");
    SetMounts("server:/export " + T() + "/net nfs rw 0 0\n"
              "/dev/sdb1 " + T() + "/net/local ext4 rw 0 0\n"
              "server:/x " + T() + "/with\\040blank nfs rw 0 0\n"
              "short line\n");
    Filter f{{T(), T() + "/net"}};
    // Until the first skip list nothing counts as remote.
    Paths all = {T() + "/net/local/l1.txt", T() + "/net/local/l1.txt", T() + "/net/local/sub/l2.txt",
                 T() + "/net/local/sub/l2.txt", T() + "/net/remote.txt", T() + "/net/remote.txt",
                 T() + "/top.txt", T() + "/with blank/w.txt"};
    EXPECT_EQ(Scan(f, "vm-net0"), all);
    EXPECT_TRUE(logs.Contains("[RTSCAN]Skip an invalid zqa_mount_fs entry..."));

    SendSkipList("nfs");
    logs.Clear();
    EXPECT_EQ(Scan(f, "vm-net"), (Paths{T() + "/net/local/l1.txt", T() + "/net/local/sub/l2.txt", T() + "/top.txt"}));
    EXPECT_TRUE(logs.Contains("[RTSCAN]Remote file system:" + T() + "/net [nfs]"));
    EXPECT_TRUE(logs.Contains("[RTSCAN]Remote file system:" + T() + "/with blank [nfs]"));
    EXPECT_TRUE(logs.Contains("[RTSCAN]Scan local directory [" + T() + "/net/local] in network directory [" + T() +
                              "/net]"));
    EXPECT_TRUE(logs.Contains("[RTSCAN]Scanned local directory [" + T() + "/net/local] in network directory [" + T() +
                              "/net]"));
}

TEST_F(RtscanModuleTest, WildcardIncludesStartAtTheDirectoryBeforeTheStarAndScanWhatTheyMatch)
{
    Load();
    for (const char *f : {"data/a.txt", "data/x/b.txt", "data/x/logs/c.txt", "data/x/logs/deep/d.txt",
                          "data/y/logs/e.txt", "data/y/other/f.txt"})
        MakeFile(f);
    const std::string D = T() + "/data";
    struct Case {
        std::vector<std::string> includes;
        Paths sent;
    };
    for (const Case &c : std::vector<Case>{
             {{D + "/*/logs"}, {D + "/x/logs/c.txt", D + "/x/logs/deep/d.txt", D + "/y/logs/e.txt"}},
             {{D + "/*/logs", D},
              {D + "/a.txt", D + "/x/b.txt", D + "/x/logs/c.txt", D + "/x/logs/deep/d.txt", D + "/y/logs/e.txt",
               D + "/y/other/f.txt"}},
             {{D + "/", D + "/*/logs"},
              {D + "/a.txt", D + "/x/b.txt", D + "/x/logs/c.txt", D + "/x/logs/deep/d.txt", D + "/y/logs/e.txt",
               D + "/y/other/f.txt"}},
             {{"nowhere*"}, {}},
         }) {
        EXPECT_EQ(Scan(Filter{c.includes}, "vm-wild"), c.sent) << c.includes[0];
    }
    EXPECT_TRUE(logs.Contains("[RTSCAN]matched " + D + "/*/logs ==> " + D + "/x/logs"));
    EXPECT_TRUE(logs.Contains("[RTSCAN]no / symbol in front of * nowhere*:"));
}

TEST_F(RtscanModuleTest, FiltersAndEntryKindsDecideWhatIsSent)
{
    Load();
    const std::string F = T() + "/f";
    for (const char *f : {"f/a.exe", "f/a.EXE", "f/b.txt", "f/tmp/t.exe", "f/tmp2/t2.exe", "outside/o.exe"})
        MakeFile(f);
    ASSERT_EQ(mkfifo((F + "/fifo.exe").c_str(), 0644), 0);
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::string sockPath = F + "/sock.exe";
    ASSERT_LT(sockPath.size(), sizeof(addr.sun_path));
    strcpy(addr.sun_path, sockPath.c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(symlink((F + "/a.exe").c_str(), (F + "/link.exe").c_str()), 0);
    ASSERT_EQ(symlink((T() + "/outside").c_str(), (F + "/ldir").c_str()), 0);
    // A file whose path passes 1022 characters, and a directory path past 1738 that is still walked.
    std::string longDir = "f/long";
    for (int i = 0; i < 8; i++)
        longDir += "/" + std::string(240, (char)('a' + i));
    MakeFile(longDir.substr(0, 6 + 5 * 241) + "/toolong.exe");
    MakeFile(longDir + "/deepest.exe");

    struct Case {
        Filter filter;
        Paths sent;
    };
    for (const Case &c : std::vector<Case>{
             {{{F}, {F + "/tmp"}, {".exe"}, {".exe"}}, {F + "/a.exe", F + "/tmp2/t2.exe"}},
             {{{F + "/"}, {F + "/tmp/"}, {}, {"EXE", "txt"}}, {F + "/a.exe", F + "/tmp2/t2.exe"}},
             {{{F + "/link.exe", F + "/ldir", F + "/fifo.exe"}}, {}},
         }) {
        EXPECT_EQ(Scan(c.filter, "vm-filter"), c.sent) << c.filter.include_dirs[0];
    }
    close(sock);
    EXPECT_TRUE(logs.Contains("[RTSCAN]SKIP Linux excluded directory:[" + F + "/tmp] [" + F + "/tmp]"));
    EXPECT_TRUE(logs.Contains("[RTSCAN]FIFO " + F + "/fifo.exe"));
    EXPECT_TRUE(logs.Contains("[RTSCAN]socket " + F + "/sock.exe"));
    EXPECT_TRUE(logs.Contains("[RTSCAN]symbolic file " + F + "/link.exe"));
    EXPECT_TRUE(logs.Contains("[RTSCAN]SKIP Linux symbolic directory " + F + "/ldir"));
    EXPECT_TRUE(logs.Contains("File name will be exceeded absolute_fname buffer length, skip scanning."));
    EXPECT_TRUE(logs.Contains("[RTSCAN]File path truncated. (hier="));
}

TEST_F(RtscanModuleTest, TheWalkKeepsAtMostTwiceThePoolOfFilesInFlight)
{
    Load();
    for (int i = 0; i < 40; i++)
        MakeFile("many/f" + std::to_string(i));
    SendGlobalConfig(1, 2);
    delayMs = 30;
    ASSERT_EQ(Start("vm-many", Filter{{T() + "/many"}}).rc, 0);
    int most = 0;
    while (ReportsOf(QELO_EVENT_MANUALSCAN_SCAN_FINISHED).empty()) {
        most = std::max(most, Metrics().numOfQueuedTask);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_LE(most, 4);
    Finish("vm-many");
    EXPECT_EQ(Sent().size(), 40u);
}

TEST_F(RtscanModuleTest, ManyWorkersScanEveryFileOnceAndIdleOnesLetTheModuleStop)
{
    Load();
    // Bursts and gaps: wide folders hand on files faster than they are scanned, the folder changes and the
    // slow files leave workers idle between files. Two scans in a row, the second after the workers idled.
    Paths all;
    for (int d = 0; d < 6; d++)
        for (int i = 0; i < 50; i++) {
            std::string name = "wide/d" + std::to_string(d) + "/f" + std::to_string(i);
            MakeFile(name);
            all.push_back(T() + "/" + name);
        }
    std::sort(all.begin(), all.end());
    SendGlobalConfig(1, 8);
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        delayMs = round == 0 ? 0 : 1;
        Paths sent = Scan(Filter{{T() + "/wide"}}, "vm-wide" + std::to_string(round));
        std::sort(sent.begin(), sent.end());
        EXPECT_EQ(sent, all);
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
    }
    EXPECT_EQ(Metrics().numOfQueuedTask, 0);
    EXPECT_EQ(MissedWakeups(), 0);
}

// A small pool hands every file on at once: no idle worker sleeps out its time-out while a file waits for it
// and no wait of the walk for room outlasts the room. Folders of varied size hand files on in bursts with
// gaps at every change of folder, and every 50th file is slow, so workers go idle and the walk fills the
// queue in turn. Pools of 2 and 3 threads; the thread count changed while a scan runs (down to the single
// worker and back); two VMs' scans at once.
TEST_F(RtscanModuleTest, SmallPoolsLeaveNoFileWaitingForATimeOut)
{
    Load();
    Paths all;
    const int sizes[] = {1, 2, 5, 40, 3, 200, 1, 17, 600, 8};
    for (int d = 0; d < 30; d++)
        for (int i = 0; i < sizes[d % 10]; i++) {
            std::string name = "tree/g" + std::to_string(d % 3) + "/d" + std::to_string(d) + "/f" + std::to_string(i);
            MakeFile(name);
            all.push_back(T() + "/" + name);
        }
    std::sort(all.begin(), all.end());
    const Filter tree{{T() + "/tree"}};
    slowEvery = 50;
    slowUs = 3000;
    ASSERT_EQ(MissedWakeups(), 0);

    for (int threads : {2, 3}) {
        SCOPED_TRACE(threads);
        SendGlobalConfig(1, threads);
        for (int round = 0; round < 3; round++)
            EXPECT_EQ(Scan(tree, "vm-small" + std::to_string(round)), all);
        EXPECT_EQ(MissedWakeups(), 0);
    }

    {
        SCOPED_TRACE("thread count changed during the scan");
        const std::pair<uint8_t, int32_t> settings[] = {{1, 3}, {1, 2}, {0, 1}, {1, 8}, {1, 2}, {1, 32}, {1, 3}};
        size_t before = Sent().size();
        ASSERT_EQ(Start("vm-change", tree).rc, 0);
        for (size_t i = 0; FinishedCount("vm-change") == 0; i++) {
            SendGlobalConfig(settings[i % 7].first, settings[i % 7].second);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        Finish("vm-change");
        Paths sent = Sent();
        sent.erase(sent.begin(), sent.begin() + (long)before);
        std::sort(sent.begin(), sent.end());
        EXPECT_EQ(sent, all);
        EXPECT_EQ(MissedWakeups(), 0);
    }

    {
        SCOPED_TRACE("two scans at once");
        SendGlobalConfig(1, 2);
        size_t before = Sent().size();
        ASSERT_EQ(Start("vm-one", tree).rc, 0);
        ASSERT_EQ(Start("vm-two", tree).rc, 0);
        Finish("vm-one");
        Finish("vm-two");
        Paths sent = Sent();
        sent.erase(sent.begin(), sent.begin() + (long)before);
        std::sort(sent.begin(), sent.end());
        Paths twice;
        for (const std::string &p : all)
            twice.insert(twice.end(), {p, p});
        EXPECT_EQ(sent, twice);
        EXPECT_EQ(MissedWakeups(), 0);
    }
    EXPECT_EQ(Metrics().numOfQueuedTask, 0);
}

}  // namespace
}  // namespace rmod
