// The scan scheduling module's I/O plug-in, driven through the built libqelo_amscan over real files in a
// temporary folder, with the stand-in engine's resources for replacing a file.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "amscan_ioplugin.h"
#include "pirk.h"
#include "pirk_test.h"
#include "record_test_util.h"
#include "test_support.h"

namespace {

// The sparse sizes below are multiples of this: 3 GiB is 3221225472 bytes and 5 GiB is 5368709120.
constexpr uint64_t kGiB = 1ull << 30;

struct FreeThroughSlot {
    // Frees through the record's own cf_Free slot, as the engine does, instead of calling the free
    // function by name.
    void operator()(qelo_ioplugin *io) const
    {
        if (io)
            io->cf_Free(io);
    }
};
using Plugin = std::unique_ptr<qelo_ioplugin, FreeThroughSlot>;

struct CloseResource {
    void operator()(KxResource *r) const
    {
        if (r)
            KxCloseResource(r);
    }
};
using Resource = std::unique_ptr<KxResource, CloseResource>;

// Counts the entries in /proc/self/fd. The count includes the descriptor that opendir itself
// holds, but since every call adds the same offset, comparing two counts shows whether a
// descriptor was left open.
int OpenDescriptors()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (d && readdir(d))
        n++;
    if (d)
        closedir(d);
    return n;
}

bool Exists(const std::string &path)
{
    // Uses lstat, so a name that is a symbolic link counts as existing even if its target is gone.
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

class IoPlugin : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, pirk_test_control("reset")); }
    void TearDown() override { pirk_test_control("reset"); }

    std::string Write(const std::string &name, const std::string &content, mode_t mode = 0644)
    {
        std::string path = dir / name;
        qtest::WriteFile(path, content);
        // The mode is set explicitly because the umask may have changed the mode the file was
        // created with.
        EXPECT_EQ(0, chmod(path.c_str(), mode));
        return path;
    }
    static Plugin Open(const std::string &path, int fd = -1)
    {
        // An fd of -1 makes the plug-in open the path itself. Any other descriptor is adopted as
        // it is.
        return Plugin(CreateAmscanIOPlugin(path.c_str(), nullptr, 0, 0, fd, nullptr));
    }
    static amscan_ioplugin_priv *Priv(const Plugin &io) { return static_cast<amscan_ioplugin_priv *>(io->priv); }
    // An engine resource over the file at path, as the engine hands a cleaned copy to cf_Replace.
    static Resource CleanCopy(const std::string &path)
    {
        KxResource *res = nullptr;
        EXPECT_EQ(0, KxOpenResource(const_cast<char *>(path.c_str()), KxRESTYPE_PATH, 1, 0, 0, &res));
        return Resource(res);
    }
    static int32_t ReadByte(const Plugin &io)
    {
        char c;
        uint32_t n = 0;
        // Only the status is returned. A plug-in that has already closed its descriptor is
        // expected to fail with -1.
        return io->cf_Read(io->priv, &c, 1, &n);
    }

    qtest::TempDir dir;
    // All log levels are on, so the plug-in's trace lines can be matched.
    rectest::LogMask mask{0xff};
    qtest::LogCapture log;
};

TEST_F(IoPlugin, CreationFillsTheRecordAndKeepsWhatTheCreatorPassed)
{
    std::string path = Write("f", "data");
    Plugin io(CreateAmscanIOPlugin(path.c_str(), "/usr/bin/editor", 7, -9, -1, "/old/f"));
    ASSERT_TRUE(io);
    EXPECT_EQ(io->size, 72u) << "the engine's value, not sizeof the record";
    EXPECT_EQ(reinterpret_cast<const uint32_t *>(io.get())[1], 0u) << "the word's upper half stays zero";
    const qelo_ioplugin &r = *io;
    EXPECT_NE(r.cf_GetSize, nullptr);
    EXPECT_NE(r.cf_Seek, nullptr);
    EXPECT_NE(r.cf_Read, nullptr);
    EXPECT_NE(r.cf_Write, nullptr);
    EXPECT_NE(r.cf_GetAttr, nullptr);
    EXPECT_EQ(r.cf_SetSize, &ioplugin_setsize);
    EXPECT_EQ(r.cf_Replace, &ioplugin_replace);
    EXPECT_EQ(r.cf_GetAttrEx, &ioplugin_getattr_ex);
    EXPECT_EQ(r.cf_Free, &FreeAmscanIOPlugin);
    EXPECT_EQ(r.cf_Ioctl, &ioplugin_ioctl);
    EXPECT_EQ(r.cf_GetSizeEx, &ioplugin_getsize_ex);

    amscan_ioplugin_priv *p = Priv(io);
    ASSERT_NE(p, nullptr);
    EXPECT_GE(p->fd, 0);
    // A descriptor the plug-in opens itself is read-only and close-on-exec.
    EXPECT_EQ(fcntl(p->fd, F_GETFL) & O_ACCMODE, O_RDONLY);
    EXPECT_TRUE(fcntl(p->fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_STREQ(p->path, path.c_str());
    EXPECT_NE(p->path, path.c_str()) << "the plug-in keeps its own copy";
    EXPECT_STREQ(p->proc_path, "/usr/bin/editor");
    EXPECT_STREQ(p->org_path, "/old/f");
    EXPECT_EQ(p->attr_a, 7);
    EXPECT_EQ(p->attr_b, -9);

    char buf[8] = {};
    uint32_t n = 0;
    // pos is preset to 9 so that the check after the call shows the seek really wrote the new
    // position.
    uint32_t pos = 9;
    EXPECT_EQ(io->cf_Seek(io->priv, 1, &pos, SEEK_SET), 0);
    EXPECT_EQ(pos, 1u);
    EXPECT_EQ(io->cf_Read(io->priv, buf, sizeof(buf), &n), 0);
    // After seeking to 1, a read of 8 bytes from "data" returns only the 3 bytes left.
    EXPECT_EQ(std::string(buf, n), "ata");
    EXPECT_EQ(io->cf_Read(io->priv, buf, sizeof(buf), &n), 0);
    EXPECT_EQ(n, 0u) << "end of file";
}

TEST_F(IoPlugin, CreationRefusesWhatIsNoRegularFileAndLeavesNothingOpen)
{
    std::string missing = dir / "missing";
    std::string fifo = dir / "fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    struct Case {
        const char *path;
        std::string line;
    } cases[] = {
        {nullptr, "Invalid parameter"},
        {dir.path().c_str(), dir.path() + " is not a regular file, skip"},
        {"/dev/null", "/dev/null is not a regular file, skip"},
        {fifo.c_str(), fifo + " is not a regular file, skip"},
        {missing.c_str(), "stat(" + missing + ") failed: 2(No such file or directory)"},
    };
    for (const Case &c : cases) {
        log.Clear();
        // The descriptor count is taken around each refused creation, so a descriptor opened for
        // the stat and not closed would show up.
        int before = OpenDescriptors();
        EXPECT_EQ(CreateAmscanIOPlugin(c.path, nullptr, 0, 0, -1, nullptr), nullptr) << c.line;
        EXPECT_TRUE(log.Contains(c.line)) << c.line;
        EXPECT_EQ(OpenDescriptors(), before) << c.line;
    }
    FreeAmscanIOPlugin(nullptr);  // ignored
}

TEST_F(IoPlugin, AnAdoptedDescriptorIsUsedUncheckedAndClosedByTheFree)
{
    std::string path = Write("f", "0123456789");
    struct Case {
        std::string path;
        int flags;
    } cases[] = {{path, O_RDWR}, {dir.path(), O_RDONLY | O_DIRECTORY}};
    for (const Case &c : cases) {
        int fd = open(c.path.c_str(), c.flags);
        ASSERT_GE(fd, 0);
        Plugin io = Open(c.path, fd);
        ASSERT_TRUE(io) << c.path;
        EXPECT_EQ(Priv(io)->fd, fd);
        io.reset();
        errno = 0;
        // EBADF after the reset proves that the plug-in's free closed the adopted descriptor.
        EXPECT_EQ(fcntl(fd, F_GETFD), -1) << c.path;
        EXPECT_EQ(errno, EBADF);
    }
}

TEST_F(IoPlugin, WriteSetSizeAndIoctlWorkOnTheDescriptor)
{
    std::string path = Write("f", "0123456789");
    Plugin rw = Open(path, open(path.c_str(), O_RDWR));
    ASSERT_TRUE(rw);
    uint32_t n = 0;
    // The write at position 0 replaces "01" with "ab". SetSize 4 then cuts the file to "ab23".
    EXPECT_EQ(rw->cf_Write(rw->priv, "ab", 2, &n), 0);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(rw->cf_SetSize(rw->priv, 4), 0);
    EXPECT_EQ(qtest::ReadFile(path), "ab23");
    int avail = -1;
    // FIONREAD counts from the position after the write, 2, to the new end at 4, so 2 bytes are
    // left.
    EXPECT_EQ(rw->cf_Ioctl(rw->priv, FIONREAD, &avail), 0);
    EXPECT_EQ(avail, 2) << "bytes left after the write's position";
    EXPECT_TRUE(log.Contains("ioplugin_ioctl() - request = 0x541b"));
    EXPECT_EQ(rw->cf_Ioctl(rw->priv, 0xdead0000beefull, nullptr), -1) << "the system call's own value";
    EXPECT_TRUE(log.Contains("ioplugin_ioctl() - request = 0xbeef, argp = 0x0")) << "only 32 bits of the request";

    // The plug-in opens files read-only: writing and resizing fail, the latter said on standard output.
    Plugin ro = Open(path);
    ASSERT_TRUE(ro);
    EXPECT_EQ(ro->cf_Write(ro->priv, "x", 1, &n), -1);
    EXPECT_TRUE(log.Contains("write() = -1"));
    testing::internal::CaptureStdout();
    EXPECT_EQ(ro->cf_SetSize(ro->priv, 0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ftruncate() = -1\n");
    EXPECT_EQ(qtest::ReadFile(path), "ab23");
}

TEST_F(IoPlugin, SizesAndPositionsBeyond2GiBAreCappedOrRefused)
{
    struct Case {
        uint64_t size;
        int32_t size32;
        int32_t seek_end_rc;  // a seek to the end, judged in 32 bits
        std::string line;
    } cases[] = {
        {4, 4, 0, "ioplugin_getsize:fstat size(4)"},
        {2147483647, 2147483647, 0, "ioplugin_getsize:fstat size(2147483647)"},
        {3 * kGiB, 2147483647, -1, "ioplugin_getsize: fstat file size(3221225472), reset to 2G-1(2147483647 bytes)"},
        // 5 GiB is 1 GiB in 32 bits: the end must still be refused, not reported at 1 GiB.
        {5 * kGiB, 2147483647, -1, "ioplugin_getsize: fstat file size(5368709120), reset to 2G-1(2147483647 bytes)"},
    };
    for (const Case &c : cases) {
        std::string path = dir / ("sparse" + std::to_string(c.size));
        int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        // ftruncate makes a sparse file, so multi-gigabyte sizes cost no disk space.
        ASSERT_EQ(0, ftruncate(fd, static_cast<off_t>(c.size)));
        close(fd);
        log.Clear();
        Plugin io = Open(path);
        ASSERT_TRUE(io);
        int32_t s32 = 0;
        uint64_t s64 = 0;
        uint32_t pos = 0;
        // GetSize caps the 32-bit size at 2147483647 and logs the reset, while GetSizeEx returns
        // the full 64-bit size.
        EXPECT_EQ(io->cf_GetSize(io->priv, &s32), 0);
        EXPECT_EQ(s32, c.size32) << c.size;
        EXPECT_TRUE(log.Contains(c.line)) << c.line;
        EXPECT_EQ(io->cf_GetSizeEx(io->priv, &s64), 0);
        EXPECT_EQ(s64, c.size);
        EXPECT_TRUE(log.Contains("ioplugin_getsize_ex: fstat size(" + std::to_string(c.size) + ")"));
        EXPECT_EQ(io->cf_Seek(io->priv, 0, &pos, SEEK_END), c.seek_end_rc) << c.size;
        if (c.seek_end_rc == 0) {
            EXPECT_EQ(pos, c.size);
        }
    }
    Plugin io = Open(dir / ("sparse" + std::to_string(3 * kGiB)));
    uint32_t pos = 0;
    // A seek to 2^31 - 1 still fits. One more byte from there gives 2^31, which as int32 reads
    // -2147483648, so it is logged and refused.
    EXPECT_EQ(io->cf_Seek(io->priv, 2147483647, &pos, SEEK_SET), 0);
    EXPECT_EQ(pos, 2147483647u);
    log.Clear();
    EXPECT_EQ(io->cf_Seek(io->priv, 1, &pos, SEEK_CUR), -1);
    EXPECT_TRUE(log.Contains("lseek() = -2147483648"));
    // A negative absolute position is refused.
    EXPECT_EQ(io->cf_Seek(io->priv, -5, &pos, SEEK_SET), -1);
}

TEST_F(IoPlugin, GetAttrGivesFileTimesOfKindOneInWholeSeconds)
{
    std::string path = Write("f", "data");
    // The nanosecond parts are nonzero so that the whole-second results show they are dropped.
    const struct timespec times[2] = {{1000000000, 5}, {1100000000, 123456789}};  // access, modification
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    Plugin io = Open(path);
    ASSERT_TRUE(io);
    struct Case {
        int32_t kind;
        uint32_t size;
        int32_t rc;
        const char *line;
    } cases[] = {
        {2, 32, -91, "KxIOPlugInGetAttrFunc(2) failed: NO_SUPP_ERR(-91)"},
        {1, 31, -99, "pfd->size (31) < sizeof(FILETIMEDATA) (32)"},
        {1, 32, 0, "LastAccessTime:1000000000 LastWriteTime:1100000000 CreateTime:"},
        {1, 64, 0, "[AMSCAN] << ioplugin_getattr()"},
    };
    for (const Case &c : cases) {
        log.Clear();
        FILETIMEDATA ft{};
        ft.size = c.size;
        EXPECT_EQ(io->cf_GetAttr(io->priv, c.kind, &ft), c.rc) << c.line;
        EXPECT_TRUE(log.Contains(c.line)) << c.line;
        EXPECT_TRUE(log.Contains("[AMSCAN] >> ioplugin_getattr()"));
        if (c.rc != 0) {
            // A failed call leaves the mask at 0.
            EXPECT_EQ(ft.mask, 0u);
            continue;
        }
        // All three times are filled, which gives mask 7. Each time is whole seconds, and the
        // creation time comes from the change time.
        EXPECT_EQ(ft.mask, 7u);
        EXPECT_EQ(ft.LastAccessTime, 1000000000u);
        EXPECT_EQ(ft.LastWriteTime, 1100000000u);
        EXPECT_EQ(ft.CreateTime, static_cast<uint64_t>(st.st_ctim.tv_sec));
    }
    // A null buffer or a null private record gives -99 before anything is read.
    EXPECT_EQ(io->cf_GetAttr(io->priv, 1, nullptr), -99);
    EXPECT_EQ(io->cf_GetAttr(nullptr, 1, nullptr), -99);
    // A replace with no resource deletes the file and closes the plug-in, after which GetAttr
    // fails as well.
    ASSERT_EQ(io->cf_Replace(io->priv, nullptr), 0);
    FILETIMEDATA ft{};
    ft.size = 32;
    EXPECT_EQ(io->cf_GetAttr(io->priv, 1, &ft), -99) << "a closed plug-in";
}

TEST_F(IoPlugin, GetAttrExWritesItsBlocksFieldByField)
{
    std::string path = Write("f", "twelve bytes", 0640);
    const struct timespec times[2] = {{1000000000, 5}, {1100000000, 123456789}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    Plugin io = Open(path);
    ASSERT_TRUE(io);
    // memcpy reads fields at any offset without unaligned access.
    auto u32 = [](const std::vector<uint8_t> &b, size_t at) {
        uint32_t v;
        memcpy(&v, b.data() + at, 4);
        return v;
    };
    auto u64 = [](const std::vector<uint8_t> &b, size_t at) {
        uint64_t v;
        memcpy(&v, b.data() + at, 8);
        return v;
    };

    // 176 bytes is exactly the 104-byte stat block plus the 72-byte basic block. The 0xAA fill
    // shows which bytes the plug-in leaves unwritten.
    std::vector<uint8_t> b(176, 0xAA);
    int32_t len = 176;
    // Mask 0x1001 asks for both blocks. The stat block comes first and the basic block follows it.
    ASSERT_EQ(io->cf_GetAttrEx(io->priv, 0x1001, b.data(), &len), 0);
    EXPECT_EQ(len, 176);
    // The stat block (kind 0x1000), 104 bytes.
    EXPECT_EQ(u64(b, 0), 0x1000u);
    // Each block starts with a 16-byte header: an 8-byte kind, a 4-byte length and a 4-byte
    // reserved word. The length counts what follows the header: 104 - 16 = 88 here, and 72 - 16 =
    // 56 for the basic block.
    EXPECT_EQ(u32(b, 8), 88u);
    EXPECT_EQ(u32(b, 12), 0xAAAAAAAAu) << "its reserved word is not written";
    EXPECT_EQ(u64(b, 16), st.st_dev);
    EXPECT_EQ(u64(b, 24), st.st_ino);
    EXPECT_EQ(u32(b, 32), st.st_mode);
    EXPECT_EQ(u32(b, 32) & 07777, 0640u);
    EXPECT_EQ(u32(b, 36), st.st_nlink);
    EXPECT_EQ(u32(b, 40), st.st_uid);
    EXPECT_EQ(u32(b, 44), st.st_gid);
    EXPECT_EQ(u64(b, 56), 12u);
    EXPECT_EQ(u64(b, 64), static_cast<uint64_t>(st.st_blksize));
    EXPECT_EQ(u64(b, 72), static_cast<uint64_t>(st.st_blocks));
    // Times are whole seconds multiplied by 10^9.
    EXPECT_EQ(u64(b, 80), static_cast<uint64_t>(st.st_ctim.tv_sec) * 1000000000u);
    EXPECT_EQ(u64(b, 88), 1100000000ull * 1000000000u) << "sub-second part dropped";
    EXPECT_EQ(u64(b, 96), 1000000000ull * 1000000000u);
    // The basic block (kind 1), 72 bytes after it.
    EXPECT_EQ(u64(b, 104), 1u);
    EXPECT_EQ(u32(b, 112), 56u);
    EXPECT_EQ(u32(b, 116), 0u) << "its reserved word is written as 0";
    EXPECT_EQ(u32(b, 120), st.st_mode);
    EXPECT_EQ(u32(b, 124), 0xAAAAAAAAu);
    EXPECT_EQ(u64(b, 128), static_cast<uint64_t>(st.st_ctim.tv_sec) * 1000000000u);
    EXPECT_EQ(u64(b, 136), 1100000000ull * 1000000000u);
    EXPECT_EQ(u64(b, 144), 1000000000ull * 1000000000u);
    EXPECT_EQ(u64(b, 152), 12u);
    // Offsets 160 to 167 of the basic block are left as the fill.
    EXPECT_EQ(u64(b, 160), 0xAAAAAAAAAAAAAAAAull);
    EXPECT_EQ(u32(b, 168), st.st_uid);
    EXPECT_EQ(u32(b, 172), st.st_gid);

    struct Case {
        uint64_t mask;
        int32_t room;
        int32_t rc;
        int32_t len_after;
        bool first_written;
        const char *line;
    } cases[] = {
        {0x1001, 175, -1, 175, true, "ioplugin_getattr_ex(%d) failed: buffer too small(71<72)"},
        {0x1001, 103, -1, 103, false, "failed: buffer too small(103<104)"},
        {0x1009, 200, -54, 200, true, nullptr},
        {0x1000, 104, 0, 104, true, nullptr},
        {0x0001, 72, 0, 72, false, nullptr},
        {0x0002, 50, 0, 0, false, nullptr},  // unknown bits are ignored
    };
    // With 175 bytes of room, the stat block's 104 bytes fit and leave 71, short of the basic
    // block's 72. The call fails after writing the first block, and len keeps the room passed in.
    // With 103 bytes nothing fits and nothing is written. Unknown mask bits write nothing and set
    // len to 0.
    for (const Case &c : cases) {
        log.Clear();
        std::vector<uint8_t> buf(static_cast<size_t>(c.room), 0xAA);
        int32_t l = c.room;
        EXPECT_EQ(io->cf_GetAttrEx(io->priv, c.mask, buf.data(), &l), c.rc) << std::hex << c.mask << " " << c.room;
        EXPECT_EQ(l, c.len_after) << std::hex << c.mask << " " << c.room;
        if (c.room >= 8) {
            // The first 8 bytes hold the stat block's kind when it was written, kind 1 when only
            // the basic block was asked for, and otherwise the untouched fill.
            EXPECT_EQ(u64(buf, 0), c.first_written ? 0x1000u : (c.mask == 1 ? 1u : 0xAAAAAAAAAAAAAAAAull));
        }
        if (c.line) {
            std::string want = c.line;
            size_t at = want.find("%d");
            // The expected line contains the plug-in's descriptor number, which is only known at
            // run time.
            if (at != std::string::npos)
                want.replace(at, 2, std::to_string(Priv(io)->fd));
            EXPECT_TRUE(log.Contains(want)) << want;
        }
    }
}

TEST_F(IoPlugin, DeleteRemovesTheFileUnderWhateverNameItHasNow)
{
    struct Case {
        const char *what;
        bool rename_first;
    } cases[] = {{"in place", false}, {"after a rename of the open file", true}};
    for (const Case &c : cases) {
        std::string path = Write("victim", "x");
        std::string moved = dir / "moved";
        Plugin io = Open(path);
        ASSERT_TRUE(io);
        if (c.rename_first) {
            ASSERT_EQ(0, rename(path.c_str(), moved.c_str()));
        }
        log.Clear();
        // A replace without a resource means a delete. The file is found through the open
        // descriptor, so a rename made after the open does not keep it alive.
        EXPECT_EQ(io->cf_Replace(io->priv, nullptr), 0) << c.what;
        EXPECT_FALSE(Exists(path)) << c.what;
        EXPECT_FALSE(Exists(moved)) << c.what;
        EXPECT_TRUE(log.Contains("ioplugin_replace() - amscan_delete(): doing"));
        EXPECT_TRUE(log.Contains("ioplugin_replace() - amscan_delete(): done = 0"));
        // The descriptor is closed and set to -1, and it is not reopened.
        EXPECT_EQ(Priv(io)->fd, -1);
        EXPECT_EQ(ReadByte(io), -1) << "the plug-in stays closed";
    }
}

TEST_F(IoPlugin, DeleteOfAFileGoneEntirelyTouchesNoOtherFile)
{
    std::string path = Write("victim", "x");
    Plugin io = Open(path);
    ASSERT_TRUE(io);
    // The file is unlinked before the delete, so only the descriptor still refers to it.
    ASSERT_EQ(0, unlink(path.c_str()));
    // The descriptor's link now reads "<path> (deleted)": a file of exactly that name is someone else's.
    std::string decoy = Write("victim (deleted)", "keep me");
    // The plug-in tries the remembered path, gets ENOENT and returns -2, leaving the decoy file
    // whose name matches the descriptor's link text untouched.
    EXPECT_EQ(io->cf_Replace(io->priv, nullptr), -2);
    EXPECT_TRUE(log.Contains("unlink(" + path + ") failed: No such file or directory(2)"));
    EXPECT_TRUE(log.Contains("amscan_delete(): done = -2"));
    EXPECT_EQ(qtest::ReadFile(decoy), "keep me");
}

TEST_F(IoPlugin, ReplaceWritesTheCleanCopyAsANewFileWithTheOldOwnerAndMode)
{
    std::string path = Write("infected", "infected content that is longer than the clean one", 0640);
    if (geteuid() == 0) {
        // Setting a different owner needs root. Without it the owner check still holds, because
        // the owner is the test user on both sides.
        ASSERT_EQ(0, chown(path.c_str(), 12345, 23456));
    }
    struct stat before;
    ASSERT_EQ(0, stat(path.c_str(), &before));
    // A second name of the old file shows whether the old file was rewritten or a new one made.
    std::string old_name = dir / "old name";
    // This second name keeps the old inode reachable, so the test can tell whether that inode was
    // changed.
    ASSERT_EQ(0, link(path.c_str(), old_name.c_str()));
    // More than one 1024-byte piece, so the copy loops.
    std::string clean(3000, 'c');
    clean += "end";
    std::string source = Write("clean", clean);
    Plugin io = Open(path);
    ASSERT_TRUE(io);
    Resource res = CleanCopy(source);
    uint16_t skip = 0;
    char tmp[16];
    // Reading 16 bytes moves the resource's position. The replace must still copy all 3003 bytes,
    // so it has to seek back to the start first.
    ASSERT_EQ(0, KxReadResource(res.get(), tmp, sizeof(tmp), &skip)) << "the replace must rewind first";

    EXPECT_EQ(io->cf_Replace(io->priv, res.get()), 0);
    EXPECT_EQ(qtest::ReadFile(path), clean);
    struct stat after;
    ASSERT_EQ(0, lstat(path.c_str(), &after));
    EXPECT_TRUE(S_ISREG(after.st_mode));
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(qtest::ReadFile(old_name), "infected content that is longer than the clean one")
        << "a new file, not the old one rewritten";
    EXPECT_TRUE(log.Contains("ioplugin_replace() - amscan_replace(): doing"));
    EXPECT_TRUE(log.Contains("ioplugin_replace() - amscan_replace(): done = 0"));
    // After the replace the plug-in is left closed and does not refer to the new file.
    EXPECT_EQ(ReadByte(io), -1) << "not reopened on the new file";
    EXPECT_EQ(Priv(io)->fd, -1);
    EXPECT_EQ(io->cf_Replace(io->priv, res.get()), -72) << "nothing left to examine";
    // The second replace finds no descriptor to fstat and fails with -72.
    EXPECT_TRUE(log.Contains(" fstat() failed: -1"));
}

TEST_F(IoPlugin, ReplaceThroughASymbolicLinkLeavesTheTargetAlone)
{
    std::string target = Write("target", "target content");
    std::string link = dir / "link";
    ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
    std::string source = Write("clean", "clean");
    Plugin io = Open(link);
    ASSERT_TRUE(io);
    Resource res = CleanCopy(source);
    // The link itself is replaced by a regular file holding the clean copy. Its target keeps its
    // content.
    EXPECT_EQ(io->cf_Replace(io->priv, res.get()), 0);
    struct stat st;
    ASSERT_EQ(0, lstat(link.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(qtest::ReadFile(link), "clean");
    EXPECT_EQ(qtest::ReadFile(target), "target content");
}

TEST_F(IoPlugin, ReplaceFailuresGiveTheirCodes)
{
    std::string source = Write("clean", "clean");
    struct Case {
        const char *control;  // stand-in engine script, or nullptr
        bool folder_gone;     // the file was moved out and its folder removed
        int32_t rc;
        const char *line;
        bool file_left;
    } cases[] = {
        {"fail KxLseekResource -5", false, -72, "KxLseekResource() failed: -5", true},
        {"fail KxReadResource -31", false, -96, "KxReadResource() failed: -31", true},
        {nullptr, true, -95, "failed: No such file or directory", false},
    };
    for (const Case &c : cases) {
        std::string sub = dir / "sub";
        qtest::MakeDirs(sub);
        std::string path = sub + "/victim";
        qtest::WriteFile(path, "dirty");
        ASSERT_EQ(0, chmod(path.c_str(), 0604));
        Plugin io = Open(path);
        ASSERT_TRUE(io);
        std::string moved = dir / "moved";
        if (c.folder_gone) {
            ASSERT_EQ(0, rename(path.c_str(), moved.c_str()));
            ASSERT_EQ(0, rmdir(sub.c_str()));
        }
        Resource res = CleanCopy(source);
        if (c.control) {
            ASSERT_EQ(0, pirk_test_control(c.control));
        }
        log.Clear();
        EXPECT_EQ(io->cf_Replace(io->priv, res.get()), c.rc) << c.line;
        EXPECT_TRUE(log.Contains(c.line)) << c.line;
        // A failed seek happens before anything is changed, so the file keeps its old content.
        if (c.rc == -72) {
            EXPECT_EQ(qtest::ReadFile(path), "dirty") << "nothing touched before the rewind";
        } else if (c.file_left) {
            struct stat st;
            ASSERT_EQ(0, stat(path.c_str(), &st));
            EXPECT_EQ(st.st_mode & 07777, 0604u) << "the mode is restored on every ending";
        }
        EXPECT_FALSE(Exists(moved)) << "a moved file is deleted before the re-creation";
        // The script is reset and the leftovers are removed, so each case starts from a fresh
        // folder and file.
        pirk_test_control("reset");
        unlink(path.c_str());
        rmdir(sub.c_str());
    }
}

// Runs once right after the next unlink of the program, so a test can act in the window between the
// plug-in's delete and its re-creation of the file. Every other unlink passes straight through.
std::function<void(const char *)> g_after_unlink;

}  // namespace

// Because it is defined in the test program, this unlink is used in place of libc's for every
// caller, the plug-in included. The real unlink is looked up with RTLD_NEXT once. The hook is
// moved out and cleared before it runs, so it fires only once and any unlink inside it passes
// straight through. errno is saved and restored, so the caller still sees the real unlink's error.
extern "C" int unlink(const char *path)
{
    static auto real = reinterpret_cast<int (*)(const char *)>(dlsym(RTLD_NEXT, "unlink"));
    int rc = real(path);
    if (g_after_unlink) {
        int saved = errno;
        auto hook = std::move(g_after_unlink);
        g_after_unlink = nullptr;
        hook(path);
        errno = saved;
    }
    return rc;
}

namespace {

TEST_F(IoPlugin, ReplaceNeverWritesThroughWhatWasPlantedAfterTheDelete)
{
    std::string path = Write("infected", "dirty");
    std::string victim = Write("victim", "precious");
    std::string source = Write("clean", "clean");
    Resource res = CleanCopy(source);
    struct Case {
        const char *what;
        std::function<void(const std::string &)> plant;
    } cases[] = {
        {"a symbolic link", [&](const std::string &at) { ASSERT_EQ(0, symlink(victim.c_str(), at.c_str())); }},
        {"a hard link", [&](const std::string &at) { ASSERT_EQ(0, link(victim.c_str(), at.c_str())); }},
    };
    for (const Case &c : cases) {
        Plugin fresh = Open(path);
        ASSERT_TRUE(fresh) << c.what;
        // The plant runs just after the plug-in deletes the infected file. It puts a link at the
        // same path before the plug-in re-creates the file there.
        g_after_unlink = [&](const char *p) { c.plant(p); };
        log.Clear();
        // The re-creation must refuse the existing name ("File exists") and fail with -95, rather
        // than open through the link, so the victim keeps its content.
        EXPECT_EQ(fresh->cf_Replace(fresh->priv, res.get()), -95) << c.what;
        EXPECT_TRUE(log.Contains("open(" + path + ") failed: File exists")) << c.what;
        EXPECT_EQ(qtest::ReadFile(victim), "precious") << c.what;
        // Removes the planted name, with no hook set, and writes the infected file again for the
        // next case. For a hard link, only that one name goes and the victim remains.
        ASSERT_EQ(0, unlink(path.c_str()));
        qtest::WriteFile(path, "dirty");
    }
}

// The stand-in engine's process-file callback: records the first detection's name.
std::string g_detected;
int OnProcessFile(KxC, KxPFCB *pfcb, int32_t, int32_t *)
{
    // A status of 1 with a virus name counts as a detection. Only the first name is kept until the
    // test clears it.
    if (pfcb->pfcb_Status == 1 && pfcb->pfcb_VirusInfo && pfcb->pfcb_VirusInfo->vi_VirusName && g_detected.empty())
        g_detected = pfcb->pfcb_VirusInfo->vi_VirusName;
    return 0;
}

TEST_F(IoPlugin, TheEngineFindsTheTestVirusThroughThePlugin)
{
    qtest::TempDir patterns;
    qtest::WriteFile(patterns / "zkr$wmn.001", "version 1\n");
    KxC ctx = nullptr;
    ASSERT_EQ(0, KxInit(0, "QEL", nullptr, &ctx));
    ASSERT_EQ(0, KxSetPatternPath(ctx, patterns.path().c_str()));
    ASSERT_EQ(0, KxReadVirusPattern(ctx, nullptr, "zkr$wmn.", nullptr));
    ASSERT_EQ(0, KxSetProcessFileCallBackFunc(ctx, OnProcessFile));

    char eicar[69];
    pirk_test_eicar(eicar);
    struct Case {
        std::string content;
        std::string found;
    } cases[] = {{std::string("prefix ") + eicar, "Eicar_test_file"}, {"nothing here", ""}};
    for (const Case &c : cases) {
        std::string path = Write("sample", c.content);
        qelo_ioplugin *io = CreateAmscanIOPlugin(path.c_str(), nullptr, 0, 0, -1, nullptr);
        ASSERT_NE(io, nullptr);
        KxResource *res = nullptr;
        // The plug-in record is handed to the engine as an I/O plug-in resource, so every read the
        // engine makes goes through the plug-in's slots.
        ASSERT_EQ(0, KxOpenResource(io, KxRESTYPE_IOPLUGIN, 1, 0, 0, &res));
        g_detected.clear();
        KxScanDesc desc{path.c_str(), path.c_str(), res, KxRESTYPE_IOPLUGIN};
        EXPECT_EQ(0, KxScanResource(ctx, &desc, nullptr));
        EXPECT_EQ(g_detected, c.found);
        EXPECT_EQ(0, KxCloseResource(res));
        // The engine resource is closed before the plug-in it wraps is freed.
        io->cf_Free(io);
    }
    KxQuit(ctx);
}

}  // namespace
