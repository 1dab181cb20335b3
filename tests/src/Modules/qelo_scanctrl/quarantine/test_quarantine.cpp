/*
 * Tests the quarantine module: quarantine_file backs a scanned file up into "../guests/<VM
 * id>/quarantined" as a six-character id with a ".qtn" backup and an ".inf" holding the original
 * path. restore_file and delete_file take items out again, and quarantine_check_usage recomputes
 * the usage kept in qtn_info. Each test drives quarantine_file through an I/O plug-in, either the
 * scan scheduler's or a file plug-in whose results the test sets and whose calls it counts. The
 * pirk control delays or fails KxEncBackupFile, and the brisel control sets the dedup cache's
 * answers, names and clock. Usage is in kB of whole 4 KiB blocks, against the fixture's 10 MB
 * limit.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "amscan_ioplugin.h"
#include "brisel_test.h"
#include "file_ioplugin.h"
#include "pirk_test.h"
#include "qtn_fixture.h"
#include "quarantine.h"

namespace qtntest {
namespace {

std::string Eicar()
{
    // 69 bytes leave room for a terminator; only the first 68 characters become the string.
    char text[69];
    pirk_test_eicar(text);
    return std::string(text, 68);
}

bool Exists(const std::string &path)
{
    // lstat makes a dangling link or a link to a folder count as existing.
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

uint64_t Used()
{
    // Read under qtn_info_lock, as the module and the fixture access it.
    pthread_mutex_lock(&qtn_info_lock);
    uint64_t used = qtn_info.used;
    pthread_mutex_unlock(&qtn_info_lock);
    return used;
}

void SetUsed(uint64_t kb)
{
    // Lets a test put usage near the limit without writing files.
    pthread_mutex_lock(&qtn_info_lock);
    qtn_info.used = kb;
    pthread_mutex_unlock(&qtn_info_lock);
}

int32_t FullStatus()
{
    pthread_mutex_lock(&qtn_info_lock);
    int32_t s = qtn_info.full_status;
    pthread_mutex_unlock(&qtn_info_lock);
    return s;
}

// Item names of a folder listing with the given extension.
std::vector<std::string> WithExt(const std::vector<std::string> &items, const std::string &ext)
{
    // Strips the extension from matching names; a name that is only the extension is skipped.
    // Example: {"AbC123.inf", "AbC123.qtn"} with ".qtn" gives {"AbC123"}.
    std::vector<std::string> out;
    for (const std::string &n : items)
        if (n.size() > ext.size() && n.compare(n.size() - ext.size(), ext.size(), ext) == 0)
            out.push_back(n.substr(0, n.size() - ext.size()));
    return out;
}

class Quarantine : public QtnTest {
protected:
    // Quarantines the file at path on the local host through the scan scheduling module's plug-in.
    int QuarantineLocal(const std::string &path, qelo_scan_result **out = nullptr)
    {
        qelo_scan_result *r = Result(path);
        // Creates the scan scheduler's plug-in for the path and frees it after the call, while the
        // result stays owned by the fixture.
        qelo_ioplugin *io = CreateAmscanIOPlugin(path.c_str(), nullptr, 0, 0, -1, nullptr);
        EXPECT_NE(io, nullptr);
        if (!io)
            return INT_MIN;
        int rc = quarantine_file(io, r, QTN_MODE_QUARANTINE);
        FreeAmscanIOPlugin(io);
        if (out)
            *out = r;
        return rc;
    }
};

TEST_F(Quarantine, LocalHostItemIsTheEnginesBackupAndTheFileIsGone)
{
    // A 100-character path, so the test can check the whole name in the ".inf".
    std::string path = PathOfLength(dir.path(), 100, "eicar.com");
    std::string content = Eicar();
    qtest::WriteFile(path, content);
    qelo_scan_result *r = nullptr;
    ASSERT_EQ(QuarantineLocal(path, &r), 0);

    std::vector<std::string> items = Items();
    std::vector<std::string> ids = WithExt(items, ".qtn");
    ASSERT_EQ(ids.size(), 1u);
    // Item ids are six characters long.
    EXPECT_EQ(ids[0].size(), 6u);
    // No working copy; the backup is of that copy, so the ".inf" keeps where the file was.
    EXPECT_EQ(items, (std::vector<std::string>{ids[0] + ".inf", ids[0] + ".qtn"}));
    // The ".inf" holds the original path followed by one NUL byte.
    EXPECT_EQ(qtest::ReadFile(Folder() + ids[0] + ".inf"), path + std::string(1, '\0'));
    EXPECT_FALSE(Exists(path)) << "removed through the plug-in";

    std::string qtn = Folder() + ids[0] + ".qtn";
    struct stat st;
    ASSERT_EQ(stat(qtn.c_str(), &st), 0);
    ASSERT_NE(r->quarantine_file_id, nullptr);
    EXPECT_EQ(std::string(r->quarantine_file_id), ids[0]);
    EXPECT_EQ(r->quarantine_file_size, (uint64_t)st.st_size);
    EXPECT_EQ(r->quarantine_type, 0);
    char real[PATH_MAX];
    ASSERT_NE(realpath(qtn.c_str(), real), nullptr);
    ASSERT_NE(r->quarantine_file_path, nullptr);
    EXPECT_EQ(std::string(r->quarantine_file_path), real);
    ASSERT_NE(r->quarantine_file_sha256, nullptr);
    EXPECT_EQ(std::string(r->quarantine_file_sha256), Digest("SHA256", qtest::ReadFile(qtn)));
    // A 68-byte file takes one 4 KiB block, so 4 kB.
    EXPECT_EQ(Used(), 4u);

    // A ".meta" is added before restoring; the empty listing afterwards shows restore_file removes
    // it along with the ".qtn" and ".inf".
    qtest::WriteFile(Folder() + ids[0] + ".meta", "m");
    ASSERT_EQ(restore_file(ids[0].c_str()), 0);
    EXPECT_EQ(qtest::ReadFile(path), content);
    EXPECT_TRUE(Items().empty());
    EXPECT_EQ(Used(), 0u);
}

TEST_F(Quarantine, RemovalFallsBackToTruncation)
{
    struct Case {
        int32_t replace, setsize, ret, setsizes;
    } cases[] = {{0, 0, 0, 0}, {-1, 0, 0, 1}, {-1, -9, -9, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE("replace " + std::to_string(c.replace) + " setsize " + std::to_string(c.setsize));
        logs.Clear();
        std::string path = dir / "f.txt";
        qtest::WriteFile(path, "infected");
        qelo_scan_result *r = Result(path);
        qtest::FileIoPlugin io(path);
        io.ReplaceResult(c.replace);
        io.SetSizeResult(c.setsize);
        EXPECT_EQ(quarantine_file(io.plugin(), r, QTN_MODE_QUARANTINE), c.ret);
        EXPECT_EQ(io.Replaces(), 1);
        EXPECT_EQ(io.SetSizes(), c.setsizes);
        // The failure is logged with the returned code only when that code is non-zero.
        EXPECT_EQ(logs.Contains("cf_Replace()/cf_SetSize() failed: " + std::to_string(c.ret)), c.ret != 0);
        EXPECT_NE(r->quarantine_file_id, nullptr) << "the backup is made either way";
    }
}

TEST_F(Quarantine, LongPathKeepsItsInfAndRestoresWhole)
{
    std::string path = PathOfLength(dir.path(), 1100, "long.bin");
    // About 5000 bytes, so the usage is two blocks (8 kB), against one for a short file.
    std::string content = "long way home " + std::string(5000, 'L');
    qtest::WriteFile(path, content);
    ASSERT_EQ(QuarantineLocal(path), 0);
    std::vector<std::string> ids = WithExt(Items(), ".qtn");
    ASSERT_EQ(ids.size(), 1u);
    std::string inf = Folder() + ids[0] + ".inf";
    std::string text = qtest::ReadFile(inf);
    // 1100 path characters plus the terminating NUL.
    ASSERT_EQ(text.size(), 1101u);
    EXPECT_EQ(text.back(), '\0');
    EXPECT_EQ(text.substr(0, 1100), path);
    struct stat st;
    ASSERT_EQ(stat(inf.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(Used(), 8u);

    qtest::WriteFile(Folder() + ids[0] + ".meta", "m");
    ASSERT_EQ(restore_file(ids[0].c_str()), 0);
    EXPECT_EQ(qtest::ReadFile(path), content);
    EXPECT_TRUE(Items().empty());
}

TEST_F(Quarantine, UsageCountsWhole4KiBBlocks)
{
    uint64_t before = 0;
    // Usage grows by the file's size rounded up to 4 KiB blocks: 1 byte gives 4 kB, 4096 gives 4,
    // 4097 gives 8 and an empty file gives 0.
    for (auto [bytes, kb] : std::vector<std::pair<size_t, uint64_t>>{{1, 4}, {4096, 4}, {4097, 8}, {0, 0}}) {
        std::string path = dir / ("f" + std::to_string(bytes));
        qtest::WriteFile(path, std::string(bytes, 'b'));
        ASSERT_EQ(QuarantineLocal(path), 0) << bytes;
        EXPECT_EQ(Used() - before, kb) << bytes << " bytes";
        before = Used();
    }
    // The recomputation counts the backups' own sizes the same way.
    quarantine_check_usage();
    uint64_t expect = 0;
    for (const std::string &n : Items()) {
        struct stat st;
        ASSERT_EQ(stat((Folder() + n).c_str(), &st), 0);
        // Same rounding for the backups: 5000 bytes gives (5000 + 4095) / 4096 = 2 blocks, so 8
        // kB.
        expect += (st.st_size + 4095) / 4096 * 4;
    }
    // Entries that are no quarantine folder, and what is no regular file inside one, count nothing.
    qtest::WriteFile("../guests/not-a-vm", std::string(10000, 'n'));
    qtest::MakeDirs("../guests/vm-without-folder");
    qtest::WriteFile("../guests/vm-without-folder/stray", std::string(10000, 's'));
    qtest::MakeDirs("../guests/vm-with-file");
    qtest::WriteFile("../guests/vm-with-file/quarantined", std::string(10000, 'q'));
    qtest::MakeDirs(Folder() + "subdir");
    qtest::WriteFile(Folder() + "subdir/inner", std::string(10000, 'i'));
    quarantine_check_usage();
    EXPECT_EQ(Used(), expect);
    EXPECT_TRUE(logs.Contains("is not a regular file"));
    EXPECT_TRUE(logs.Contains("failed: not a dir"));
    EXPECT_TRUE(logs.Contains("failed: get stat failed"));
}

TEST_F(Quarantine, FullQuarantineIsReportedOncePerTwoVmQueries)
{
    // 10236 kB in use without the disk blocks to match: usage is by size.
    std::string sparse = Folder() + "sparse";
    int fd = open(sparse.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // 10236 × 1024 bytes by ftruncate, so the file is large without disk blocks behind it.
    ASSERT_EQ(ftruncate(fd, 10236 * 1024), 0);
    close(fd);
    quarantine_check_usage();
    ASSERT_EQ(Used(), 10236u);

    std::string path = dir / "page.bin";
    qtest::WriteFile(path, std::string(4096, 'p'));
    // 10236 + 4 = 10240 does not stay below the 10 MB limit, so the file is refused and stays
    // where it was.
    EXPECT_EQ(QuarantineLocal(path), QTN_RC_NO_SPACE);
    EXPECT_TRUE(logs.Contains("qtn space check failed"));
    EXPECT_TRUE(Exists(path));
    // The notice reaches the agent asynchronously, so the test waits up to 20 seconds for it.
    ASSERT_TRUE(qtest::WaitFor([&] { return Events().size() == 1; }, std::chrono::seconds(20)));
    std::string line = Events()[0];
    // The whole quarantine's limit, 10236 kB in use (reported in MB), the 10 MB limit, the file's bytes.
    EXPECT_EQ(line, std::string("1|") + kLocal + "|9011|9|10|4096|appliance quarantine limit");
    EXPECT_EQ(FullStatus(), QTN_STATUS_FULL_REPORTED);

    // Refused again: no second notice, until two VM queries went by.
    EXPECT_EQ(QuarantineLocal(path), QTN_RC_NO_SPACE);
    // Each reset moves the status one step: reported to one query, then to normal. Only from
    // normal does a refusal send a new notice.
    quarantine_reset_status();
    EXPECT_EQ(QuarantineLocal(path), QTN_RC_NO_SPACE);
    EXPECT_EQ(FullStatus(), QTN_STATUS_ONE_QUERY);
    quarantine_reset_status();
    EXPECT_EQ(FullStatus(), QTN_STATUS_NORMAL);
    EXPECT_EQ(QuarantineLocal(path), QTN_RC_NO_SPACE);
    ASSERT_TRUE(qtest::WaitFor([&] { return Events().size() == 2; }, std::chrono::seconds(20)));
    EXPECT_EQ(FullStatus(), QTN_STATUS_FULL_REPORTED);
    // One block less in use and the file fits (10232 + 4 < 10240).
    SetUsed(10232);
    EXPECT_EQ(QuarantineLocal(path), 0);
    // A successful quarantine sends no notice.
    EXPECT_EQ(Events().size(), 2u);
}

// Without the 64-bit size callback the 32-bit one is asked; a size that reads negative is a file above
// 2 GiB, never a small one.
TEST_F(Quarantine, ThirtyTwoBitSizeThatReadsNegativeIsTooLarge)
{
    std::string path = dir / "huge.bin";
    qtest::WriteFile(path, "pretends to be huge");
    qtest::FileIoPlugin io(path);
    // A copy of the plug-in struct, so callbacks can be swapped without touching io.
    qelo_ioplugin rec = *io.plugin();
    rec.cf_GetSizeEx = nullptr;
    rec.cf_GetSize = [](void *, int32_t *size) -> int32_t {
        *size = INT32_MIN + 5;
        return 0;
    };
    qelo_scan_result *r = Result(path);
    EXPECT_EQ(quarantine_file(&rec, r, QTN_MODE_QUARANTINE), QTN_RC_NO_SPACE);
    EXPECT_TRUE(io.Reads().empty());
    EXPECT_TRUE(Items().empty());
    EXPECT_EQ(FullStatus(), QTN_STATUS_NORMAL);

    rec.cf_GetSize = [](void *, int32_t *) -> int32_t { return -31; };
    // A failing size callback's own code is returned unchanged.
    EXPECT_EQ(quarantine_file(&rec, r, QTN_MODE_QUARANTINE), -31) << "the plug-in's own code";
}

TEST_F(Quarantine, FileSizeLimitIsInclusiveAndAutoPurgeSkipsTheSpaceCheck)
{
    Limits(5000, 10);
    std::string path = dir / "five.bin";
    qtest::WriteFile(path, std::string(5000, '5'));
    // 5000 bytes with a 5000-byte cap succeeds and 5001 is refused, so the cap is inclusive.
    EXPECT_EQ(QuarantineLocal(path), 0);
    qtest::WriteFile(path, std::string(5001, '5'));
    EXPECT_EQ(QuarantineLocal(path), QTN_RC_NO_SPACE);
    EXPECT_EQ(FullStatus(), QTN_STATUS_NORMAL) << "a file too large is no full quarantine";

    Limits(100000, 10, 1);
    // Without auto-purge, 10236 + 4 kB would be refused; with it, the space check is skipped.
    SetUsed(10236);
    qtest::WriteFile(path, std::string(4096, 'a'));
    EXPECT_EQ(QuarantineLocal(path), 0);
    EXPECT_TRUE(logs.Contains("skip check global usage since auto-purge quarantine folder is enabled"));
    uint64_t used = Used();
    quarantine_check_usage();
    // With auto-purge, quarantine_check_usage leaves usage untouched.
    EXPECT_EQ(Used(), used);
    EXPECT_TRUE(logs.Contains("skip check quarantine usage since auto-purge quarantine is enabled"));
    EXPECT_EQ(FullStatus(), QTN_STATUS_NORMAL);
}

TEST_F(Quarantine, OtherVmBacksUpOnAThreadWhileThePluginIsTicked)
{
    const std::string vm = "1111-2222-3333";
    MakeFolder(vm);
    // The backup is delayed 300 ms against a 50 ms wait slice, so quarantine_file waits over
    // several slices and ticks the plug-in between them.
    quarantine_wait_slice_ms = 50;
    ASSERT_EQ(pirk_test_control("delay KxEncBackupFile 300"), 0);
    std::string path = dir / "guest.bin";
    std::string content = "guest file content";
    qtest::WriteFile(path, content);
    qelo_scan_result *r = Result(path, vm);
    qtest::FileIoPlugin io(path);
    ASSERT_EQ(quarantine_file(io.plugin(), r, QTN_MODE_QUARANTINE), 0);

    bool ticked = false;
    for (auto [offset, whence] : io.SeekCalls())
        ticked |= offset == -4 && whence == 2;
    EXPECT_TRUE(ticked);
    int fours = 0;
    for (uint32_t n : io.Reads())
        fours += n == 4;
    EXPECT_GE(fours, 1);
    EXPECT_TRUE(logs.Contains("quarantine_file(): force tick"));

    std::vector<std::string> items = Items(vm);
    // For this VM the only entry left is the ".qtn": no ".inf" and no working copy remain.
    ASSERT_EQ(items.size(), 1u) << "the working copy is gone";
    std::vector<std::string> ids = WithExt(items, ".qtn");
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(Items(kLocal).size(), 0u);
    ASSERT_NE(r->quarantine_file_id, nullptr);
    EXPECT_EQ(std::string(r->quarantine_file_id), ids[0]);
}

TEST_F(Quarantine, FailedBackupLeavesNothingBehind)
{
    struct Case {
        const char *vm;
        int engine, ret;
        size_t pathLength;
    } cases[] = {{kLocal, -1, -72, 0},    {kLocal, -2, -72, 0}, {kLocal, -3, -72, 1100},
                 {kLocal, -5, -5, 0},     {"4444-5555-6666", -1, -72, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.vm) + " engine " + std::to_string(c.engine));
        MakeFolder(c.vm);
        std::string path = c.pathLength ? PathOfLength(dir.path(), c.pathLength, "x.bin") : dir / "x.bin";
        qtest::WriteFile(path, "x");
        ASSERT_EQ(pirk_test_control(("fail KxEncBackupFile " + std::to_string(c.engine)).c_str()), 0);
        qelo_scan_result *r = Result(path, c.vm);
        qtest::FileIoPlugin io(path);
        EXPECT_EQ(quarantine_file(io.plugin(), r, QTN_MODE_QUARANTINE), c.ret);
        // Nothing is left in the folder and usage stays 0, so every partial file was removed.
        EXPECT_TRUE(Items(c.vm).empty()) << "no .qtn, no working copy, no .inf";
        EXPECT_EQ(Used(), 0u);
        EXPECT_EQ(io.Replaces(), 0) << "the file stays";
        EXPECT_EQ(r->quarantine_file_id, nullptr);
    }
}

TEST_F(Quarantine, UnreachableLocalFileIsCopiedThroughThePluginAndRestoredWhereItWas)
{
    std::string path = dir / "renamed.bin";
    std::string content = "read only through the plug-in";
    qtest::WriteFile(path, content);
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    qtest::FileIoPlugin io(path);
    std::string moved = dir / "moved-away.bin";
    // After the rename, stat on the scanned path fails, so the module must copy through the
    // plug-in's already open file.
    ASSERT_EQ(rename(path.c_str(), moved.c_str()), 0);  // stat() of the scanned path now fails
    qelo_scan_result *r = Result(path, kLocal, content.size());
    ASSERT_EQ(quarantine_file(io.plugin(), r, QTN_MODE_QUARANTINE), 0);
    // One attribute query gives the working copy the file's mode, which the restored file still
    // has (0640).
    EXPECT_EQ(io.GetAttrExs(), 1);
    std::vector<std::string> ids = WithExt(Items(), ".qtn");
    ASSERT_EQ(ids.size(), 1u);
    std::string inf = qtest::ReadFile(Folder() + ids[0] + ".inf");
    EXPECT_EQ(inf, path + std::string(1, '\0')) << "the working copy's name must not be the restore target";

    ASSERT_EQ(restore_file(ids[0].c_str()), 0);
    EXPECT_EQ(qtest::ReadFile(path), content);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "the working copy took the file's mode";
    EXPECT_TRUE(Items().empty());

    // Failures of the copy and of the attributes leave no working copy.
    struct Fault {
        bool attr;
        int32_t ret;
        const char *log;
    } faults[] = {{false, QTN_RC_COPY, "quarantine failed "}, {true, -7, "quarantine failed - copy_filte_attr() = -7"}};
    for (const Fault &f : faults) {
        logs.Clear();
        qtest::FileIoPlugin io2(moved);
        if (f.attr)
            io2.GetAttrExResult(-7);
        else
            io2.FailRead(1);
        // The ".gone" path does not exist, so this result too must be copied through the plug-in.
        qelo_scan_result *r2 = Result(path + ".gone", kLocal, content.size());
        // Digests already there: the plug-in's first read is the copy's.
        r2->file_digest_1 = static_cast<uint8_t *>(calloc(1, 20));
        r2->file_digest_2 = static_cast<uint8_t *>(calloc(1, 20));
        EXPECT_EQ(quarantine_file(io2.plugin(), r2, QTN_MODE_QUARANTINE), f.ret);
        EXPECT_TRUE(Items().empty());
        EXPECT_TRUE(logs.Contains(f.log)) << f.log;
    }
}

// The ".inf" is created afresh: a name already taken by a folder or a link is no place to write to.
TEST_F(Quarantine, InfThatCannotBeCreatedFailsWithoutLeftovers)
{
    std::string path = PathOfLength(dir.path(), 1100, "long.bin");
    qtest::WriteFile(path, "long");
    std::string sentinel = dir / "sentinel";
    qtest::WriteFile(sentinel, "untouched");
    for (const char *kind : {"folder", "link"}) {
        SCOPED_TRACE(kind);
        logs.Clear();
        // The brisel "name" control makes the module pick this item name, so the ".inf" it creates
        // collides with the folder or link made above.
        std::string name = std::string("Inf") + kind;
        std::string inf = Folder() + name + ".inf";
        if (std::string(kind) == "folder")
            ASSERT_EQ(mkdir(inf.c_str(), 0700), 0);
        else
            ASSERT_EQ(symlink(sentinel.c_str(), inf.c_str()), 0);
        ASSERT_EQ(brisel_test_control(("name " + name).c_str()), 0);
        qelo_scan_result *r = Result(path);
        AddVirus(r, "Suspicious_long");
        r->file_digest_1 = static_cast<uint8_t *>(calloc(1, 20));  // a digest per row: each one a miss
        r->file_digest_1[0] = (uint8_t)kind[0];
        r->file_digest_2 = static_cast<uint8_t *>(calloc(1, 20));
        qtest::FileIoPlugin io(path);
        // Copy mode fails with QTN_RC_CREATE, and neither the working copy nor the ".qtn" stays.
        EXPECT_EQ(quarantine_file(io.plugin(), r, QTN_MODE_COPY), QTN_RC_CREATE);
        EXPECT_TRUE(logs.Contains("quarantine failed - save_qnt_info("));
        EXPECT_FALSE(Exists(Folder() + name)) << "no working copy";
        EXPECT_FALSE(Exists(Folder() + name + ".qtn"));
        EXPECT_EQ(Used(), 0u);
    }
    // The link target is unchanged, so the ".inf" was never written through the link.
    EXPECT_EQ(qtest::ReadFile(sentinel), "untouched");
    EXPECT_EQ(qtest::ReadFile(path), "long");
}

TEST_F(Quarantine, RestoreAndDeleteOfMissingItems)
{
    // An ".inf" and ".meta" without a ".qtn" are not an item.
    qtest::WriteFile(Folder() + "AbCdEf.inf", "/x");
    qtest::WriteFile(Folder() + "AbCdEf.meta", "m");
    EXPECT_EQ(restore_file("AbCdEf"), QTN_RC_NOT_FOUND);
    EXPECT_EQ(delete_file((Folder() + "AbCdEf").c_str()), QTN_RC_NOT_FOUND);
    // Both calls return QTN_RC_NOT_FOUND and remove nothing, not even the two stray files.
    EXPECT_EQ(Items().size(), 2u) << "nothing removed";
}

TEST_F(Quarantine, DeleteRemovesTheItemAndLowersTheUsage)
{
    std::string path = dir / "del.bin";
    qtest::WriteFile(path, std::string(9000, 'd'));
    ASSERT_EQ(QuarantineLocal(path), 0);
    std::vector<std::string> ids = WithExt(Items(), ".qtn");
    ASSERT_EQ(ids.size(), 1u);
    qtest::WriteFile(Folder() + ids[0] + ".meta", "m");
    uint64_t used = Used();
    // delete_file takes the item's path without extension and removes its ".qtn", ".inf" and
    // ".meta".
    ASSERT_EQ(delete_file((Folder() + ids[0]).c_str()), 0);
    EXPECT_TRUE(Items().empty());
    EXPECT_LT(Used(), used);
}

TEST_F(Quarantine, CopyModeKeepsOneCopyAsTheDedupCacheDecides)
{
    // The cache clock starts at 100000; the expiry step below is 43201 later, one more than
    // dedup_cache_ttl (43200).
    ASSERT_EQ(brisel_test_control("clock 100000"), 0);
    std::string path = dir / "suspicious.bin";
    std::string content = "suspicious but not removed";
    qtest::WriteFile(path, content);

    // Miss: one item under the cache's name (its backup and the ".inf" with the file's place); the file
    // stays.
    qelo_scan_result *r = Result(path);
    AddVirus(r, "Suspicious_one");
    qtest::FileIoPlugin io(path);
    ASSERT_EQ(quarantine_file(io.plugin(), r, QTN_MODE_COPY), 0);
    // Copy mode never replaces or truncates the scanned file.
    EXPECT_EQ(io.Replaces() + io.SetSizes(), 0);
    EXPECT_EQ(qtest::ReadFile(path), content);
    std::vector<std::string> items = Items();
    std::vector<std::string> ids = WithExt(items, ".qtn");
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(items, (std::vector<std::string>{ids[0] + ".inf", ids[0] + ".qtn"}));
    ASSERT_NE(r->quarantine_file_id, nullptr);
    EXPECT_EQ(std::string(r->quarantine_file_id), ids[0]);
    // quarantine_type is 1 in copy mode, against 0 when the file is quarantined and removed.
    EXPECT_EQ(r->quarantine_type, 1);
    EXPECT_TRUE(logs.Contains("Brisel MISS: copy " + path));

    // Hit within the time-to-live: nothing kept again, nothing reported.
    qelo_scan_result *hit = Result(path);
    AddVirus(hit, "Suspicious_one");
    // A hit within the time-to-live returns 0 without setting an id.
    EXPECT_EQ(quarantine_file(io.plugin(), hit, QTN_MODE_COPY), 0);
    EXPECT_EQ(hit->quarantine_file_id, nullptr);
    EXPECT_EQ(Items(), items);

    // Expired: the kept copy is reported again, not copied again.
    ASSERT_EQ(brisel_test_control("clock 143201"), 0);
    qelo_scan_result *again = Result(path);
    AddVirus(again, "Suspicious_one");
    uint64_t used = Used();
    EXPECT_EQ(quarantine_file(io.plugin(), again, QTN_MODE_COPY), 0);
    ASSERT_NE(again->quarantine_file_id, nullptr);
    EXPECT_EQ(std::string(again->quarantine_file_id), ids[0]);
    EXPECT_EQ(again->quarantine_file_size, r->quarantine_file_size);
    EXPECT_EQ(again->quarantine_type, 1);
    EXPECT_NE(again->quarantine_file_sha256, nullptr);
    EXPECT_EQ(Items(), items);
    // The expired entry reports the same id and size again but adds no files and no usage.
    EXPECT_EQ(Used(), used);

    // No detection to ask about; an error answer; a name that is no plain file name.
    qelo_scan_result *none = Result(path);
    // A result without virus information returns -1, since there is nothing to ask the cache.
    EXPECT_EQ(quarantine_file(io.plugin(), none, QTN_MODE_COPY), -1);
    EXPECT_TRUE(logs.Contains("No virus_info for querying dedup cache"));
    struct Answer {
        const char *control;
    } answers[] = {{"status 1"}, {"name ../x"}, {"name .."}};
    for (const Answer &a : answers) {
        SCOPED_TRACE(a.control);
        qtest::WriteFile(dir / "other.bin", a.control);
        qelo_scan_result *o = Result(dir / "other.bin");
        AddVirus(o, "Suspicious_two");
        ASSERT_EQ(brisel_test_control(a.control), 0);
        qtest::FileIoPlugin io2(dir / "other.bin");
        // An error status and names containing "/" or equal to ".." still return 0, but nothing is
        // kept and no id is set.
        EXPECT_EQ(quarantine_file(io2.plugin(), o, QTN_MODE_COPY), 0);
        EXPECT_EQ(o->quarantine_file_id, nullptr);
        EXPECT_EQ(Items(), items);
        EXPECT_TRUE(logs.Contains("Brisel Error: status="));
    }
    // The "../x" name reached nothing one level up.
    EXPECT_FALSE(Exists("../guests/0000-0000-0000/x"));
}

TEST_F(Quarantine, OutsideNamesReachNothingOutsideTheQuarantine)
{
    // A sentinel beside the work folder, where "../guests/0000-0000-0000/quarantined/../../am/x" leads.
    qtest::WriteFile("x.qtn", "sentinel");
    qtest::WriteFile("x.inf", "sentinel");
    std::string abs = dir / "item";
    qtest::WriteFile(abs + ".qtn", "sentinel");

    // Ids with a slash, "." or "..", or empty all return -1, and null does too.
    for (const char *id : {"../x", "a/b", "..", ".", "", "../../am/x"}) {
        EXPECT_EQ(restore_file(id), -1) << id;
    }
    EXPECT_EQ(restore_file(nullptr), -1);
    // Only paths shaped like "../guests/<VM id>/quarantined/<name>" are accepted. Climbing out, an
    // absolute path, a bare name, another folder or an empty VM id each return -1.
    for (std::string p : {std::string("../guests/0000-0000-0000/quarantined/../../am/x"), abs, std::string("x"),
                          std::string("../guests/../am/quarantined/x"), std::string("../guests/a/quarantined/"),
                          std::string("../guests/0000-0000-0000/other/x"), std::string("../guests//quarantined/x")}) {
        EXPECT_EQ(delete_file(p.c_str()), -1) << p;
    }
    EXPECT_EQ(delete_file(nullptr), -1);
    EXPECT_EQ(qtest::ReadFile("x.qtn"), "sentinel");
    EXPECT_EQ(qtest::ReadFile("x.inf"), "sentinel");
    EXPECT_EQ(qtest::ReadFile(abs + ".qtn"), "sentinel");

    // A VM id that would climb out: refused before anything is made.
    std::string path = dir / "vm.bin";
    qtest::WriteFile(path, "v");
    for (const char *vm : {"../../x", "..", "a/b"}) {
        qelo_scan_result *r = Result(path, vm);
        qtest::FileIoPlugin io(path);
        // A VM id that climbs or holds a slash returns QTN_RC_CREATE before the plug-in is read.
        EXPECT_EQ(quarantine_file(io.plugin(), r, QTN_MODE_QUARANTINE), QTN_RC_CREATE) << vm;
        EXPECT_TRUE(io.Reads().empty());
    }
    EXPECT_FALSE(Exists("../../x"));
    EXPECT_TRUE(Items().empty());
}

TEST_F(Quarantine, RestoreTargetMustBeAnAbsolutePlainPath)
{
    std::string path = dir / "home.bin";
    qtest::WriteFile(path, "home");
    ASSERT_EQ(QuarantineLocal(path), 0);
    std::vector<std::string> ids = WithExt(Items(), ".qtn");
    ASSERT_EQ(ids.size(), 1u);
    std::string inf = Folder() + ids[0] + ".inf";
    // A relative path, a path containing ".." or ".", and one longer than PATH_MAX are each
    // refused, and the item stays.
    for (std::string target : {std::string("relative/home.bin"), dir / "a/../home.bin", dir / "./home.bin",
                               std::string(PATH_MAX + 10, 'p')}) {
        qtest::WriteFile(inf, target + std::string(1, '\0'));
        EXPECT_EQ(restore_file(ids[0].c_str()), -1) << target.substr(0, 40);
        EXPECT_TRUE(Exists(Folder() + ids[0] + ".qtn")) << "the item stays";
    }
    EXPECT_FALSE(Exists(path));

    // An ".inf" that is a link is not followed: the stored name (the working copy's, no absolute path)
    // leads nowhere.
    unlink(inf.c_str());
    qtest::WriteFile(dir / "elsewhere", (dir / "elsewhere.bin") + std::string(1, '\0'));
    ASSERT_EQ(symlink((dir / "elsewhere").c_str(), inf.c_str()), 0);
    EXPECT_EQ(restore_file(ids[0].c_str()), -1);
    EXPECT_FALSE(Exists(dir / "elsewhere.bin"));
    EXPECT_TRUE(Exists(Folder() + ids[0] + ".qtn")) << "the item stays";

    unlink(inf.c_str());
    qtest::WriteFile(inf, path + std::string(1, '\0'));
    // Usage already at 0 stays 0 after the restore instead of wrapping.
    SetUsed(0);
    ASSERT_EQ(restore_file(ids[0].c_str()), 0);
    EXPECT_EQ(qtest::ReadFile(path), "home");
    EXPECT_EQ(Used(), 0u) << "the usage never wraps below zero";
}

// The backup is of the file the scan read: a path swapped after the scan brings neither another file's
// content nor its owner into the quarantine, and set-id bits never reach the copy or what is restored.
TEST_F(Quarantine, LocalBackupIsOfTheScannedFileEvenWhenItsPathWasSwapped)
{
    std::string path = dir / "swap.bin";
    std::string scanned = "the content the scan read";
    qtest::WriteFile(path, scanned);
    // Giving the file another owner needs privilege, so this test relies on running as root.
    ASSERT_EQ(chown(path.c_str(), 4321, 8765), 0);
    ASSERT_EQ(chmod(path.c_str(), 06750), 0);
    // The plug-in is opened before the rename, so it holds the scanned file while the path then
    // names another one.
    qtest::FileIoPlugin io(path);
    ASSERT_EQ(rename(path.c_str(), (dir / "scanned-away.bin").c_str()), 0);
    qtest::WriteFile(path, "another file, owned by root");
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);

    qelo_scan_result *r = Result(path, kLocal, scanned.size());
    ASSERT_EQ(quarantine_file(io.plugin(), r, QTN_MODE_QUARANTINE), 0);
    EXPECT_EQ(qtest::ReadFile(path), "another file, owned by root");
    std::vector<std::string> ids = WithExt(Items(), ".qtn");
    ASSERT_EQ(ids.size(), 1u);
    struct stat st;
    ASSERT_EQ(stat((Folder() + ids[0] + ".qtn").c_str(), &st), 0);
    // The backup carries the scanned file's owner, not that of the file now at the path.
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 8765u);

    ASSERT_EQ(rename(path.c_str(), (dir / "other-away.bin").c_str()), 0);
    ASSERT_EQ(restore_file(ids[0].c_str()), 0);
    EXPECT_EQ(qtest::ReadFile(path), scanned);
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 8765u);
    // 06750 comes back as 0750: the set-user and set-group id bits are dropped.
    EXPECT_EQ(st.st_mode & 07777, 0750u) << "set-user and set-group ids dropped";
    EXPECT_EQ(qtest::ReadFile(dir / "other-away.bin"), "another file, owned by root");
}

// A restore runs as root: a link anywhere on the way to the target, or at the target itself, refuses it,
// so whoever controls a folder on the path cannot steer the file elsewhere.
TEST_F(Quarantine, RestoreFollowsNoLinkOnTheWayToItsTarget)
{
    struct Case {
        const char *name;
        const char *file;     // below the case's folder
        // For each case, the named component of the path is later replaced by a link to
        // "elsewhere".
        const char *swapped;  // replaced by a link to "elsewhere" (a folder holding what the rest expects)
    } cases[] = {
        {"folder of the file", "sub/x.bin", "sub"},
        {"folder higher up", "a/b/x.bin", "a"},
        {"the target itself", "x.bin", "x.bin"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        logs.Clear();
        std::string base = dir / (std::string("case-") + c.swapped);
        std::string path = base + "/" + c.file;
        qtest::MakeDirs(path.substr(0, path.rfind('/')));
        std::string content = std::string("restored ") + c.name;
        qtest::WriteFile(path, content);
        ASSERT_EQ(chown(path.c_str(), 1357, 2468), 0);
        ASSERT_EQ(QuarantineLocal(path), 0);
        ASSERT_FALSE(Exists(path));
        std::vector<std::string> ids = WithExt(Items(), ".qtn");
        ASSERT_EQ(ids.size(), 1u);
        uint64_t used = Used();

        // "elsewhere" mirrors what lies below the swapped name, so a followed link would succeed there.
        std::string swapped = base + "/" + c.swapped;
        std::string elsewhere = base + "/elsewhere";
        // The part of the file's path after the swapped name. For "a/b/x.bin" with "a" it is
        // "/b/x.bin", so "elsewhere/b" is made and a followed link would find its folder.
        std::string below = std::string(c.file).substr(strlen(c.swapped));
        std::string moved = swapped + ".moved";
        // When the target itself is swapped, "elsewhere" is a file whose content must survive.
        if (std::string(c.swapped) == c.file) {
            qtest::WriteFile(elsewhere, "victim");
        } else {
            qtest::MakeDirs(elsewhere + below.substr(0, below.rfind('/')));
            ASSERT_EQ(rename(swapped.c_str(), moved.c_str()), 0);
        }
        ASSERT_EQ(symlink(elsewhere.c_str(), swapped.c_str()), 0);

        // The refusal logs the target, leaves the ".qtn" and ".inf", and keeps usage unchanged.
        EXPECT_EQ(restore_file(ids[0].c_str()), -1);
        EXPECT_TRUE(logs.Contains("ERROR restore target [" + path + "]"));
        EXPECT_TRUE(Exists(Folder() + ids[0] + ".qtn")) << "the item stays";
        EXPECT_TRUE(Exists(Folder() + ids[0] + ".inf"));
        EXPECT_EQ(Used(), used);
        if (std::string(c.swapped) == c.file) {
            EXPECT_EQ(qtest::ReadFile(elsewhere), "victim");
        } else {
            EXPECT_FALSE(Exists(elsewhere + below));
        }
        std::vector<std::string> leftovers = Items();
        EXPECT_EQ(leftovers, (std::vector<std::string>{ids[0] + ".inf", ids[0] + ".qtn"}))
            << "no decrypted copy stays behind";

        // With the link gone the item goes home, owned as before; a name already there is replaced, not
        // written through.
        ASSERT_EQ(unlink(swapped.c_str()), 0);
        if (std::string(c.swapped) != c.file) {
            ASSERT_EQ(rename(moved.c_str(), swapped.c_str()), 0);
        }
        std::string sentinel = base + "/sentinel";
        qtest::WriteFile(sentinel, "sentinel");
        // A hard link to the sentinel sits at the target. The restore must replace that name, so
        // the sentinel keeps its content.
        ASSERT_EQ(link(sentinel.c_str(), path.c_str()), 0);
        ASSERT_EQ(restore_file(ids[0].c_str()), 0);
        EXPECT_EQ(qtest::ReadFile(path), content);
        EXPECT_EQ(qtest::ReadFile(sentinel), "sentinel");
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, 1357u);
        EXPECT_EQ(st.st_gid, 2468u);
        EXPECT_TRUE(Items().empty());
        std::vector<std::string> names;
        if (DIR *d = opendir(path.substr(0, path.rfind('/')).c_str())) {
            while (dirent *e = readdir(d))
                names.push_back(e->d_name);
            closedir(d);
        }
        // No name containing ".qtn" is left in the target's folder.
        for (const std::string &n : names)
            EXPECT_EQ(n.find(".qtn"), std::string::npos) << "no half-placed file: " << n;
    }
}

// The usage is what the quarantine folders hold themselves: a link, to a file or a folder, counts nothing.
TEST_F(Quarantine, UsageCountsNoLinkTargets)
{
    // Only this regular 5000-byte file counts: two blocks, 8 kB. The links to a file, to a folder,
    // as a quarantine folder and as a VM folder add nothing.
    qtest::WriteFile(Folder() + "ABCDEF.qtn", std::string(5000, 'q'));
    std::string big = dir / "big.bin";
    qtest::WriteFile(big, std::string(100000, 'b'));
    ASSERT_EQ(symlink(big.c_str(), (Folder() + "GHIJKL.qtn").c_str()), 0);
    ASSERT_EQ(symlink(dir.path().c_str(), (Folder() + "folder-link").c_str()), 0);
    std::string outside = dir / "outside";
    qtest::MakeDirs(outside);
    qtest::WriteFile(outside + "/MNOPQR.qtn", std::string(100000, 'o'));
    qtest::MakeDirs("../guests/5555-6666-7777");
    ASSERT_EQ(symlink(outside.c_str(), "../guests/5555-6666-7777/quarantined"), 0);
    // A VM folder that is a link to a folder with a quarantine of its own.
    qtest::MakeDirs(dir / "vm/quarantined");
    qtest::WriteFile(dir / "vm/quarantined/STUVWX.qtn", std::string(100000, 'v'));
    ASSERT_EQ(symlink((dir / "vm").c_str(), "../guests/8888-9999-0000"), 0);
    quarantine_check_usage();
    EXPECT_EQ(Used(), 8u);
}

// The module's neighbours find these by their plain names.
TEST(QuarantineLibrary, ExportsPlainNames)
{
    // The library is opened separately with RTLD_LOCAL, so the lookups below see its own exports.
    void *lib = dlopen(QTN_SCANCTRL_LIB, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char *name : {"quarantine_file", "restore_file", "delete_file", "quarantine_check_usage",
                             "quarantine_set_config", "quarantine_reset_status", "quarantine_context_update",
                             "quarantine_context_clear", "dedup_cache_ttl", "SctrlHashSetConfig",
                             "SctrlCalculateFileHashes", "SctrlCalculateFileSHA1Hash"})
        EXPECT_NE(dlsym(lib, name), nullptr) << name;
    auto *ttl = static_cast<uint64_t *>(dlsym(lib, "dedup_cache_ttl"));
    ASSERT_NE(ttl, nullptr);
    // 43200 is the time-to-live the copy-mode test steps past with its 43201 clock advance.
    EXPECT_EQ(*ttl, 43200u);
    dlclose(lib);
}

}  // namespace
}  // namespace qtntest
