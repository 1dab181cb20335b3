// The module's I/O plug-in on real files: attribute blocks, the lazy open of a record without a
// descriptor, sizes beyond 32 bits, delete and replace with the engine stand-in's resources, and the
// empty hook back-end's entries.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "pirk.h"
#include "qelo_event_dispatch.h"
#include "qelo_log.h"
#include "rtscan_fixture.h"

namespace rtest {
namespace {

// Deleter for Resource, so a failed open that leaves a null pointer needs no special case.
struct CloseResource {
    void operator()(KxResource *r) const
    {
        if (r)
            KxCloseResource(r);
    }
};
using Resource = std::unique_ptr<KxResource, CloseResource>;

Resource PathResource(const std::string &path)
{
    KxResource *res = nullptr;
    // A failed open is reported and yields an empty Resource, which converts to false.
    EXPECT_EQ(0, KxOpenResource(const_cast<char *>(path.c_str()), KxRESTYPE_PATH, 1, 0, 0, &res));
    return Resource(res);
}

template <typename T>
T At(const std::vector<char> &buf, size_t offset)
{
    // memcpy reads a field at any byte offset without alignment needs, such as the uint32 at
    // offset 8 of an attribute block.
    T v;
    memcpy(&v, buf.data() + offset, sizeof(v));
    return v;
}

// A record over a file of the walk: its descriptor and its directory's.
struct WalkFile {
    zqa_scan_priv priv{};
    int dir_fd = -1;
    // kind defaults to 2 for walked files, while the real-time test uses 1; a failed open leaves
    // -1 in the record.
    WalkFile(const std::string &dir, const std::string &name, int32_t kind = 2, int32_t flags = 0)
    {
        dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
        int fd = openat(dir_fd, name.c_str(), O_RDONLY);
        zqa_rtscan_init_scan_priv(&priv, (dir + "/" + name).c_str(), name.c_str(), dir_fd, fd, kind, 1, flags, nullptr);
    }
    // Releases the record before closing the directory descriptor it was built on.
    ~WalkFile()
    {
        zqa_rtscan_cleanup_scan_priv(&priv);
        close(dir_fd);
    }
};

TEST_F(RtscanTest, AttributeBlocksAreWrittenAsAskedAndWhileThereIsRoom)
{
    std::string path = MakeFile("attr", 3000);
    WalkFile f(dir.path(), "attr");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);

    // Each case gives a mask, the room offered, the expected return, the written length (-1
    // meaning len stays at the room) and an expected log line. The 0x1000 block takes 104 bytes
    // and the 0x1 block 72, so 0x1001 fits in 176. With 175 the 104-byte block is written first,
    // leaving 71 for the other, hence the 71<72 message.
    struct Case {
        uint64_t mask;
        int32_t room, rc, written;
        const char *log;
    } cases[] = {
        {0x1, 72, 0, 72, nullptr},
        {0x1, 71, -1, -1, "zqa_rtscan_local_getattr_ex(%d) failed: buffer too small(71<72)"},
        {0x1001, 176, 0, 176, nullptr},
        {0x1001, 175, -1, -1, "zqa_rtscan_local_getattr_ex(%d) failed: buffer too small(71<72)"},
        {0x1000, 103, -1, -1, "zqa_rtscan_local_getattr_ex(%d) failed: buffer too small(103<104)"},
        {0x8, 2048, -54, -1, nullptr},
        {0x9, 1000, -28, -1, "rtscan_epsec_getattr_ex() failed: buffer too small"},
        {0x0, 10, 0, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "mask 0x" << std::hex << c.mask << std::dec << " room " << c.room);
        logs.Clear();
        // The buffer has 16 spare bytes past the room offered, filled with 0x5a, so a write beyond
        // len still lands inside the vector.
        std::vector<char> buf(c.room + 16, 0x5a);
        int32_t len = c.room;
        EXPECT_EQ(zqa_rtscan_local_getattr_ex(&f.priv, c.mask, buf.data(), &len), c.rc);
        // On failure the length stays at the room offered; on success it holds the bytes written.
        EXPECT_EQ(len, c.written < 0 ? c.room : c.written);
        if (c.log) {
            char line[160];
            // The expected line carries the record's fd through %d.
            snprintf(line, sizeof(line), c.log, f.priv.fd);
            EXPECT_TRUE(logs.Contains(line)) << line;
        }
        // For the two-block case the 104-byte block comes first, then the 72-byte one at offset
        // 104. Each starts with its mask as a uint64 and a uint32 equal to its size less 16
        // (104-16=88, 72-16=56). Times are in nanoseconds, so 1000000000 seconds reads as 10^18,
        // and the mode is a regular file with 0640.
        if (c.mask == 0x1001 && c.rc == 0) {
            EXPECT_EQ(At<uint64_t>(buf, 0), 0x1000u);
            EXPECT_EQ(At<uint32_t>(buf, 8), 88u);
            EXPECT_EQ(At<uint64_t>(buf, 24), (uint64_t)st.st_ino);
            EXPECT_EQ(At<uint64_t>(buf, 56), 3000u);
            EXPECT_EQ(At<uint64_t>(buf, 88), 1000000000ull * 1000000000ull);
            EXPECT_EQ(At<uint64_t>(buf, 80), (uint64_t)st.st_ctim.tv_sec * 1000000000ull);
            EXPECT_EQ(At<uint64_t>(buf, 104), 1u);
            EXPECT_EQ(At<uint32_t>(buf, 104 + 8), 56u);
            EXPECT_EQ(At<uint32_t>(buf, 104 + 12), 0u);
            EXPECT_EQ(At<uint32_t>(buf, 104 + 16), 0100640u);
            EXPECT_EQ(At<uint64_t>(buf, 104 + 32), 1000000000ull * 1000000000ull);
            EXPECT_EQ(At<uint64_t>(buf, 104 + 48), 3000u);
            EXPECT_EQ(At<uint32_t>(buf, 104 + 64), st.st_uid);
            EXPECT_EQ(At<uint32_t>(buf, 104 + 68), st.st_gid);
        }
        // Mask 0x9 fails on its 0x8 part, yet the 0x1 block at offset 0 is already in place.
        if (c.mask == 0x9) {
            EXPECT_EQ(At<uint64_t>(buf, 0), 1u) << "the basic block was written before the on-access check";
        }
    }
}

TEST_F(RtscanTest, ARecordWithoutDescriptorOpensItsPathOnFirstUse)
{
    std::string path = MakeFile("lazy", 100);
    zqa_scan_priv priv;
    // Descriptor and directory are both -1, so the record holds only its path.
    ASSERT_EQ(zqa_rtscan_init_scan_priv(&priv, path.c_str(), "lazy", -1, -1, 2, 1, 0, nullptr), 0);
    int32_t size = 0;
    EXPECT_EQ(zqa_rtscan_local_getsize(&priv, &size), 0);
    EXPECT_EQ(size, 100);
    EXPECT_EQ(priv.fd, -1) << "the size takes lstat of the path";
    uint32_t pos = 0;
    // The seek is the first call that needs a descriptor, so it opens the path and keeps the
    // result in priv.fd.
    EXPECT_EQ(zqa_rtscan_local_seek(&priv, 10, &pos, SEEK_SET), 0);
    EXPECT_EQ(pos, 10u);
    int fd = priv.fd;
    EXPECT_GE(fd, 0);
    char buf[8];
    uint32_t n = 0;
    EXPECT_EQ(zqa_rtscan_local_read(&priv, buf, sizeof(buf), &n), 0);
    EXPECT_EQ(std::string(buf, n), qtest::ReadFile(path).substr(10, 8));
    EXPECT_EQ(priv.fd, fd) << "an open record is never opened again";
    EXPECT_EQ(zqa_rtscan_local_write(&priv, "x", 1, &n), -1) << "the file is open read-only";
    zqa_rtscan_cleanup_scan_priv(&priv);

    zqa_scan_priv missing;
    // The path does not exist: the open inside read fails with errno 2 and logs it, and getsize
    // fails as well.
    zqa_rtscan_init_scan_priv(&missing, (dir / "gone").c_str(), "gone", -1, -1, 2, 1, 0, nullptr);
    EXPECT_EQ(zqa_rtscan_local_read(&missing, buf, sizeof(buf), &n), -1);
    EXPECT_TRUE(logs.Contains("[RTSCAN]ERROR open(" + (dir / "gone") + ") 2 (No such file or directory)"));
    EXPECT_EQ(zqa_rtscan_local_getsize(&missing, &size), -1);
    zqa_rtscan_cleanup_scan_priv(&missing);

    // The unary + turns each captureless lambda into a plain function pointer, so all three share
    // one type in the list; each must refuse a null record with -1.
    for (auto fn : {+[](void *p) {
                        char b[1];
                        uint32_t m;
                        return zqa_rtscan_local_read(p, b, 1, &m);
                    },
                    +[](void *p) { return zqa_rtscan_local_setsize(p, 0); },
                    +[](void *p) { return zqa_rtscan_local_replace(p, nullptr); }})
        EXPECT_EQ(fn(nullptr), -1);
    EXPECT_TRUE(logs.Contains("[RTSCAN]zqa_rtscan_local_read priv == NULL"));
}

TEST_F(RtscanTest, SeeksAndReadsKeepTheRecordsOwnPosition)
{
    std::string path = MakeFile("moves", 100);
    const std::string body = qtest::ReadFile(path);
    WalkFile f(dir.path(), "moves");
    struct Move {
        int32_t offset;
        int whence;
        int32_t rc;       // of the seek
        uint32_t pos;     // after it
        uint32_t ask;     // then read this much
        uint32_t got;
    };
    // From the start, back from where the last read ended, from the end, past the end, and moves that fail
    // and leave the position where it was.
    for (const Move &m : std::vector<Move>{{10, SEEK_SET, 0, 10, 8, 8},
                                           {-4, SEEK_CUR, 0, 14, 4, 4},
                                           {-3, SEEK_END, 0, 97, 8, 3},
                                           {5, SEEK_CUR, 0, 105, 8, 0},
                                           {-1, SEEK_SET, -1, 105, 0, 0},
                                           {-200, SEEK_CUR, -1, 105, 0, 0},
                                           {-101, SEEK_END, -1, 105, 0, 0},
                                           {0, 99, -1, 105, 0, 0},
                                           {0, SEEK_SET, 0, 0, 100, 100}}) {
        SCOPED_TRACE(std::to_string(m.offset) + " whence " + std::to_string(m.whence));
        // 12345 is a marker value; pos is checked only when the seek succeeds.
        uint32_t pos = 12345;
        EXPECT_EQ(zqa_rtscan_local_seek(&f.priv, m.offset, &pos, m.whence), m.rc);
        if (m.rc == 0) {
            EXPECT_EQ(pos, m.pos);
        }
        // priv.pos is checked after every move, so a failed seek must leave it unchanged.
        EXPECT_EQ(f.priv.pos, (int64_t)m.pos);
        if (m.ask == 0)
            continue;
        std::vector<char> buf(m.ask);
        uint32_t n = 0;
        ASSERT_EQ(zqa_rtscan_local_read(&f.priv, buf.data(), m.ask, &n), 0);
        ASSERT_EQ(n, m.got);
        // min keeps substr in range when the position is past the end, as at 105.
        EXPECT_EQ(std::string(buf.data(), n), body.substr(std::min<size_t>(m.pos, body.size()), n));
    }
    EXPECT_TRUE(logs.Contains("lseek() = -1"));
    // Reading on from where the last read ended, in pieces, gives the file whole.
    uint32_t pos = 0, n = 0;
    ASSERT_EQ(zqa_rtscan_local_seek(&f.priv, 0, &pos, SEEK_SET), 0);
    std::string whole;
    char piece[7];
    // Seven-byte pieces do not divide 100, so the last read returns 2 bytes and the next one 0,
    // which ends the loop.
    while (zqa_rtscan_local_read(&f.priv, piece, sizeof(piece), &n) == 0 && n > 0)
        whole.append(piece, n);
    EXPECT_EQ(whole, body);
}

TEST_F(RtscanTest, ASizeBeyond32BitsIsReportedAsTheLargestItCanHold)
{
    std::string path = dir / "sparse";
    int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // 3 << 30 is 3221225472 bytes, a sparse file larger than INT32_MAX.
    ASSERT_EQ(ftruncate(fd, 3LL << 30), 0);
    close(fd);
    WalkFile f(dir.path(), "sparse");
    int32_t size = 0;
    EXPECT_EQ(zqa_rtscan_local_getsize(&f.priv, &size), 0);
    // The 32-bit size is clamped to 2147483647 instead of wrapping.
    EXPECT_EQ(size, 2147483647);
    EXPECT_EQ(zqa_rtscan_local_setsize(&f.priv, 10), -1) << "the file is open read-only";
    // The failed ftruncate leaves its own log line.
    EXPECT_TRUE(logs.Contains("ftruncate() = -1"));
}

TEST_F(RtscanTest, DeleteRemovesTheNameOrEmptiesAFileThatLivesOnUnderAnother)
{
    // Not removable: nothing happens.
    MakeFile("keep", 10);
    {
        // With ZQA_SCAN_PRIV_NO_UNLINK a replace with no resource, which is a delete, returns -95
        // and leaves the file as it was.
        WalkFile f(dir.path(), "keep", 2, ZQA_SCAN_PRIV_NO_UNLINK);
        EXPECT_EQ(zqa_rtscan_local_replace(&f.priv, nullptr), -95);
        EXPECT_TRUE(logs.Contains("delete_local_file(" + (dir / "keep") + ") failed: can't be unlinked"));
    }
    EXPECT_EQ(qtest::ReadFile(dir / "keep").size(), 10u);

    // Plain delete, relative to the directory.
    MakeFile("del", 10);
    {
        WalkFile f(dir.path(), "del");
        EXPECT_EQ(zqa_rtscan_local_replace(&f.priv, nullptr), 0);
    }
    EXPECT_NE(access((dir / "del").c_str(), F_OK), 0);

    // Renamed away after it was opened, with and without the directory: the content must not survive.
    for (bool withDir : {true, false}) {
        SCOPED_TRACE(withDir ? "by directory" : "by path");
        MakeFile("moved", 10);
        std::unique_ptr<WalkFile> f(new WalkFile(dir.path(), "moved"));
        if (!withDir) {
            // Closing the directory here and setting both copies to -1 leaves the record with only
            // its path, and keeps the destructor from closing that descriptor number a second
            // time.
            close(f->priv.dir_fd);
            f->priv.dir_fd = -1;
            f->dir_fd = -1;
        }
        ASSERT_EQ(rename((dir / "moved").c_str(), (dir / "elsewhere").c_str()), 0);
        // Logs are cleared so the ftruncate line checked below can only come from this replace.
        logs.Clear();
        int32_t rc = zqa_rtscan_local_replace(&f->priv, nullptr);
        if (withDir) {
            // Through the directory the old name no longer exists, so the open descriptor is
            // truncated in place and the file now called elsewhere becomes empty.
            EXPECT_EQ(rc, 0);
            EXPECT_TRUE(logs.Contains("ftruncate(" + (dir / "moved") + ", 0) ok"));
            EXPECT_EQ(qtest::ReadFile(dir / "elsewhere"), "");
        } else {
            // By path the descriptor's link finds the new name, which is removed.
            EXPECT_EQ(rc, 0);
            EXPECT_NE(access((dir / "elsewhere").c_str(), F_OK), 0);
        }
        // Removes whatever is left at elsewhere so the next iteration starts without it.
        unlink((dir / "elsewhere").c_str());
    }
}

TEST_F(RtscanTest, ReplaceWritesTheCleanCopyWithTheOldOwnerGroupAndMode)
{
    std::string path = MakeFile("dirty", 100, 0640);
    // chown to other ids needs root; without it only the content and mode are checked.
    bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(path.c_str(), 4321, 8765), 0);
    }
    std::string clean = dir / "clean.src";
    qtest::WriteFile(clean, "clean");
    Resource res = PathResource(clean);
    ASSERT_TRUE(res);
    {
        WalkFile f(dir.path(), "dirty");
        // Success writes the resource's content, clean, under the old name, as checked after the
        // block.
        EXPECT_EQ(zqa_rtscan_local_replace(&f.priv, res.get()), 0);
        // The scan goes on reading the old, unlinked file.
        char c;
        uint32_t n = 0;
        uint32_t pos = 0;
        EXPECT_EQ(zqa_rtscan_local_seek(&f.priv, 0, &pos, SEEK_SET), 0);
        EXPECT_EQ(zqa_rtscan_local_read(&f.priv, &c, 1, &n), 0);
        EXPECT_EQ(n, 1u);
    }
    EXPECT_EQ(qtest::ReadFile(path), "clean");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Only the permission bits are compared; the file type is masked off.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(st.st_uid, 4321u);
        EXPECT_EQ(st.st_gid, 8765u);
    }

    // A not removable file is never replaced.
    {
        WalkFile f(dir.path(), "dirty", 2, ZQA_SCAN_PRIV_NO_UNLINK);
        EXPECT_EQ(zqa_rtscan_local_replace(&f.priv, res.get()), -95);
        EXPECT_TRUE(logs.Contains("replace_local_file(" + path + ") failed: can't be unlinked"));
    }
}

TEST_F(RtscanTest, ReplaceNeverWritesThroughALinkPlantedAtTheName)
{
    std::string victim = dir / "victim";
    qtest::WriteFile(victim, "precious");
    std::string path = MakeFile("target", 10);
    std::string clean = dir / "clean.src";
    qtest::WriteFile(clean, "clean");
    Resource res = PathResource(clean);
    // The record is opened on the real file before the name is swapped.
    WalkFile f(dir.path(), "target");
    // The name is swapped for a link between the open and the replace: the unlink removes the link, and
    // the file is created anew; a link planted after the unlink makes the create fail instead.
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
    EXPECT_EQ(zqa_rtscan_local_replace(&f.priv, res.get()), 0);
    // The link's target keeps its content.
    EXPECT_EQ(qtest::ReadFile(victim), "precious");
    struct stat st;
    // lstat rather than stat, so a link left at the name would show as a link and not as its
    // target.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(qtest::ReadFile(path), "clean");
}

TEST_F(RtscanTest, RealTimeFilesReachTheEmptyBackEndWhichLogsAndFillsNothing)
{
    std::string path = MakeFile("rtio", 10);
    zqa_scan_priv priv;
    // Kind 1 with an open descriptor sends attribute, size and replace calls to the hook back-end
    // instead of the local file.
    zqa_rtscan_init_scan_priv(&priv, path.c_str(), "rtio", -1, open(path.c_str(), O_RDONLY), 1, 1, 0, nullptr);
    std::vector<char> buf(2048, 0x5a);
    int32_t len = (int32_t)buf.size();
    // Mask 0x1 still gives the 72-byte block, while the back-end logs that it was called.
    EXPECT_EQ(zqa_rtscan_local_getattr_ex(&priv, 0x1, buf.data(), &len), 0);
    EXPECT_EQ(len, 72);
    EXPECT_EQ(At<uint32_t>(buf, 16), 0u) << "the back-end's status was zeroed, not left as garbage";
    EXPECT_TRUE(logs.Contains("Unexpected function call: zqa_rtscan_hook_getattr"));
    len = (int32_t)buf.size();
    // Mask 0x8 gives 24 bytes here, where on a walked file the same mask failed with -54.
    EXPECT_EQ(zqa_rtscan_local_getattr_ex(&priv, 0x8, buf.data(), &len), 0);
    EXPECT_EQ(len, 24);
    // Reports success without changing the file, which keeps its 10 bytes.
    EXPECT_EQ(zqa_rtscan_local_setsize(&priv, 0), 0);
    EXPECT_TRUE(logs.Contains("Unexpected function call: zqa_rtscan_hook_truncate"));
    EXPECT_EQ(qtest::ReadFile(path).size(), 10u);
    std::string clean = dir / "clean.src";
    qtest::WriteFile(clean, "clean");
    Resource res = PathResource(clean);
    EXPECT_EQ(zqa_rtscan_local_replace(&priv, res.get()), -95) << "the back-end opened nothing to modify";
    EXPECT_TRUE(logs.Contains("zqa_rtscan_local_replace() - modify_local_file(): done = -95"));
    zqa_rtscan_cleanup_scan_priv(&priv);

    // Each entry pairs a function with the name its unexpected-call line must show, or null when
    // it must log no such line; every one returns 0.
    struct {
        int32_t (*fn)();
        const char *name;
    } entries[] = {{zqa_rtscan_hook_load, "zqa_rtscan_hook_load"},
                   {zqa_rtscan_hook_unload, "zqa_rtscan_hook_unload"},
                   {zqa_rtscan_handle_crash, "zqa_rtscan_handle_crash"},
                   {zqa_rtscan_handle_purge_cache, nullptr},
                   {zqa_rtscan_handle_disable_hook, nullptr},
                   {rtscan_handle_query_driver_status, nullptr}};
    for (const auto &e : entries) {
        logs.Clear();
        EXPECT_EQ(e.fn(), 0);
        // Comparing the two booleans catches both a missing line and a line logged by an entry
        // that should stay silent.
        EXPECT_EQ(logs.Contains("Unexpected function call:"), e.name != nullptr);
        if (e.name) {
            EXPECT_TRUE(logs.Contains(std::string("Unexpected function call: ") + e.name));
        }
    }
    EXPECT_EQ(zqa_rtscan_handle_async_scan(nullptr), 0);
    EXPECT_TRUE(logs.Contains("Unexpected function call: zqa_rtscan_handle_async_scan"));
}

}  // namespace
}  // namespace rtest
