// The attribute blocks of cf_GetAttrEx, shared by every I/O plug-in.
#include "qelo_ioplugin.h"

#include <string.h>
#include <sys/stat.h>

namespace {

constexpr uint64_t kNsPerSec = 1000000000ull;

// Whole seconds as nanoseconds: the sub-second part is dropped on purpose, readers compare these values
// with second-resolution times.
uint64_t Ns(const struct timespec &t)
{
    return static_cast<uint64_t>(t.tv_sec) * kNsPerSec;
}

template <typename T>
void Put(char *block, size_t offset, T value)
{
    // memcpy writes the value's bytes in host order at any byte offset, so the target needs no
    // alignment.
    memcpy(block + offset, &value, sizeof(value));
}

}  // namespace

extern "C" {

void qelo_ioplugin_put_stat_block(void *block, const struct stat *st)
{
    using B = qelo_ioplugin_attr_stat;
    char *b = static_cast<char *>(block);
    // Each field goes to its offset in the struct, so the block matches the layout fixed by the
    // header's static assertions. The reserved word at offset 12 is skipped.
    Put<uint64_t>(b, offsetof(B, kind), QELO_IOPLUGIN_ATTR_STAT);
    // The data length is the block size minus the 16-byte header of kind, length and reserved: 104
    // - 16 = 88 here, and 72 - 16 = 56 for the basic block.
    Put<uint32_t>(b, offsetof(B, data_len), sizeof(B) - 16);
    Put<uint64_t>(b, offsetof(B, dev), st->st_dev);
    Put<uint64_t>(b, offsetof(B, ino), st->st_ino);
    Put<uint32_t>(b, offsetof(B, mode), st->st_mode);
    Put<uint32_t>(b, offsetof(B, nlink), static_cast<uint32_t>(st->st_nlink));
    Put<uint32_t>(b, offsetof(B, uid), st->st_uid);
    Put<uint32_t>(b, offsetof(B, gid), st->st_gid);
    Put<uint64_t>(b, offsetof(B, rdev), st->st_rdev);
    Put<uint64_t>(b, offsetof(B, size), static_cast<uint64_t>(st->st_size));
    // Narrowed to 32 bits first, then sign-extended into the 64-bit field; a block size of 4096
    // stays 4096.
    Put<int64_t>(b, offsetof(B, blksize), static_cast<int32_t>(st->st_blksize));
    Put<uint64_t>(b, offsetof(B, blocks), static_cast<uint64_t>(st->st_blocks));
    // ctime is the status-change time. Through Ns, a time of 12 s and 500 ms is stored as
    // 12000000000.
    Put<uint64_t>(b, offsetof(B, ctime_ns), Ns(st->st_ctim));
    Put<uint64_t>(b, offsetof(B, mtime_ns), Ns(st->st_mtim));
    Put<uint64_t>(b, offsetof(B, atime_ns), Ns(st->st_atim));
}

void qelo_ioplugin_put_basic_block(void *block, const struct stat *st)
{
    using B = qelo_ioplugin_attr_basic;
    char *b = static_cast<char *>(block);
    Put<uint64_t>(b, offsetof(B, kind), QELO_IOPLUGIN_ATTR_BASIC);
    Put<uint32_t>(b, offsetof(B, data_len), sizeof(B) - 16);
    // Unlike the stat block, the reserved word is written as 0. pad and reserved2 keep whatever
    // bytes the buffer held.
    Put<uint32_t>(b, offsetof(B, reserved), 0);
    Put<uint32_t>(b, offsetof(B, mode), st->st_mode);
    Put<uint64_t>(b, offsetof(B, ctime_ns), Ns(st->st_ctim));
    Put<uint64_t>(b, offsetof(B, mtime_ns), Ns(st->st_mtim));
    Put<uint64_t>(b, offsetof(B, atime_ns), Ns(st->st_atim));
    Put<uint64_t>(b, offsetof(B, size), static_cast<uint64_t>(st->st_size));
    Put<uint32_t>(b, offsetof(B, uid), st->st_uid);
    Put<uint32_t>(b, offsetof(B, gid), st->st_gid);
}

}  // extern "C"
