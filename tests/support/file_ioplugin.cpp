/*
 * Wraps a read-only file in a qelo_ioplugin record whose callbacks are static methods that find
 * the object again through priv, so the record works only while the object lives. Read, Seek and
 * the size and attribute queries reach the real file. SetSize and Replace never touch it and
 * return whatever result was scripted. Apart from the two size queries, each callback records or
 * counts its call before any scripted fault applies, so a failed call still shows in the logs. A
 * file that failed to open leaves fd_ negative, and the callbacks that reach the file then answer
 * -1.
 */
#include "file_ioplugin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace qtest {

FileIoPlugin::FileIoPlugin(const std::string &path)
{
    // A failed open leaves fd_ at -1, which ok() reports; the record is still filled in either
    // way.
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    rec_.size = QELO_IOPLUGIN_SIZE_VALUE;
    // priv is how every static callback below gets back to this object.
    rec_.priv = this;
    rec_.cf_GetSize = &GetSize;
    rec_.cf_Seek = &Seek;
    rec_.cf_Read = &Read;
    rec_.cf_Free = &Free;
    rec_.cf_GetSizeEx = &GetSizeEx;
    rec_.cf_SetSize = &SetSize;
    rec_.cf_Replace = &Replace;
    rec_.cf_GetAttrEx = &GetAttrEx;
}

FileIoPlugin::~FileIoPlugin()
{
    if (fd_ >= 0)
        close(fd_);
}

int32_t FileIoPlugin::GetSize(void *priv, int32_t *size)
{
    uint64_t s = 0;
    // Narrows GetSizeEx's 64-bit answer to 32 bits; on failure *size is left as the caller had it.
    int32_t rc = GetSizeEx(priv, &s);
    if (rc == 0)
        *size = (int32_t)s;
    return rc;
}

int32_t FileIoPlugin::GetSizeEx(void *priv, uint64_t *size)
{
    auto *self = static_cast<FileIoPlugin *>(priv);
    struct stat st;
    if (self->fd_ < 0 || fstat(self->fd_, &st) != 0)
        return -1;
    *size = (uint64_t)st.st_size;
    return 0;
}

int32_t FileIoPlugin::Seek(void *priv, int32_t offset, uint32_t *new_pos, int32_t whence)
{
    auto *self = static_cast<FileIoPlugin *>(priv);
    self->seeks_++;
    self->seek_calls_.emplace_back(offset, whence);
    // A scripted failure returns before the whence check and before lseek, so the file position
    // does not move.
    if (self->seek_rc_ != 0)
        return self->seek_rc_;
    int how = whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : whence == 2 ? SEEK_END : -1;
    if (self->fd_ < 0 || how < 0)
        return -1;
    off_t target = offset;
    // SeekLandsOn turns any move into an absolute one: with seek_lands_ 100, a seek of offset 0
    // from whence 2 leaves the file at 100 and *new_pos at 100, not at the end.
    if (self->seek_lands_ >= 0) {
        target = (off_t)self->seek_lands_;
        how = SEEK_SET;
    }
    off_t at = lseek(self->fd_, target, how);
    if (at < 0)
        return -1;
    if (new_pos)
        *new_pos = (uint32_t)at;
    return 0;
}

long long FileIoPlugin::Position() const
{
    // A zero move from the current point reports the offset without changing it.
    return fd_ < 0 ? -1 : (long long)lseek(fd_, 0, SEEK_CUR);
}

int32_t FileIoPlugin::Read(void *priv, void *buf, uint32_t count, uint32_t *nread)
{
    auto *self = static_cast<FileIoPlugin *>(priv);
    self->reads_.push_back(count);
    *nread = 0;
    // reads_ already holds this call, so its size is the call's 1-based number: FailRead(2) fails
    // only the second read.
    if (self->fail_read_ > 0 && (int)self->reads_.size() == self->fail_read_)
        return self->fail_read_rc_;
    if (self->fd_ < 0)
        return -1;
    uint32_t want = count;
    // A cap of 0 means none; with a cap of 10, a request for 64 bytes reads at most 10 and reports
    // that count in *nread.
    if (self->max_read_ > 0 && want > self->max_read_)
        want = self->max_read_;
    ssize_t n = want ? read(self->fd_, buf, want) : 0;
    if (n < 0)
        return -1;
    *nread = (uint32_t)n;
    return 0;
}

void FileIoPlugin::Free(qelo_ioplugin *self)
{
    // The object owns the record; freeing is only counted.
    static_cast<FileIoPlugin *>(self->priv)->frees_++;
}

int32_t FileIoPlugin::SetSize(void *priv, int32_t)
{
    auto *self = static_cast<FileIoPlugin *>(priv);
    self->setsizes_++;
    return self->setsize_rc_;
}

int32_t FileIoPlugin::Replace(void *priv, void *)
{
    auto *self = static_cast<FileIoPlugin *>(priv);
    self->replaces_++;
    return self->replace_rc_;
}

int32_t FileIoPlugin::GetAttrEx(void *priv, uint64_t kind_mask, void *buf, int32_t *len)
{
    auto *self = static_cast<FileIoPlugin *>(priv);
    self->getattrs_++;
    if (self->getattr_rc_ != 0)
        return self->getattr_rc_;
    struct stat st;
    // Fails unless the stat kind is asked for and the buffer holds a whole
    // qelo_ioplugin_attr_stat; on success *len becomes the bytes written.
    if (!(kind_mask & QELO_IOPLUGIN_ATTR_STAT) || !buf || !len || *len < (int32_t)sizeof(qelo_ioplugin_attr_stat) ||
        self->fd_ < 0 || fstat(self->fd_, &st) != 0)
        return -1;
    qelo_ioplugin_attr_stat b{};
    b.kind = QELO_IOPLUGIN_ATTR_STAT;
    b.data_len = sizeof(b) - 16;
    b.dev = st.st_dev;
    b.ino = st.st_ino;
    b.mode = st.st_mode;
    b.nlink = (uint32_t)st.st_nlink;
    b.uid = st.st_uid;
    b.gid = st.st_gid;
    b.size = (uint64_t)st.st_size;
    b.blksize = st.st_blksize;
    b.blocks = (uint64_t)st.st_blocks;
    memcpy(buf, &b, sizeof(b));
    *len = (int32_t)sizeof(b);
    return 0;
}

}  // namespace qtest
