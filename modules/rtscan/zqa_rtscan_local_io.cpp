// The I/O plug-in of the on-demand scan module: the engine reads, examines, cleans and deletes one file
// through these callbacks, which work on the file's zqa_scan_priv (its open read-only descriptor and, for
// files of the walk, its directory's descriptor and entry name). Real-time files would use the hook
// back-end for several of them; the back-end of this build is empty.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pirk.h"
#include "qelo_engine_resource.h"
#include "qelo_log.h"
#include "zqa_rtscan_internal.h"

namespace {

constexpr int32_t kMaxSize32 = 0x7fffffff;
constexpr ptrdiff_t kOnAccessMin = 1048;
constexpr int32_t kRcNoSpace = -28;
// Linux marks the /proc/self/fd link of an unlinked file with this suffix; the name before it is gone.
constexpr char kDeletedSuffix[] = " (deleted)";

zqa_scan_priv *Priv(void *priv)
{
    return static_cast<zqa_scan_priv *>(priv);
}

// True for a real-time file whose operations go to the hook back-end.
bool ThroughHook(const zqa_scan_priv *p)
{
    return p->kind == ZQA_RTSCAN_SCAN_TYPE_RT && rtscan_hook_mode == 0;
}

// The callbacks that need the file open it by path on first use, only when no descriptor was given.
int32_t LazyOpen(zqa_scan_priv *p, const char *func)
{
    if (p->fd != -1)
        return 0;
    int fd = open(p->path ? p->path : "", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        QELO_LOG(QELO_LOG_ERR, "[RTSCAN]ERROR open(%s) %d (%s)", p->path ? p->path : "", err, strerror(err));
        QELO_LOG(QELO_LOG_ERR, "[RTSCAN]ERROR %s", func);
        return -1;
    }
    p->fd = fd;
    return 0;
}

zqa_scan_priv *Checked(void *priv, const char *func)
{
    if (!priv)
        QELO_LOG(QELO_LOG_ERR, "[RTSCAN]%s priv == NULL", func);
    return Priv(priv);
}


// The name the open file has now, from its /proc/self/fd link; false (errno set) when it cannot be read
// or names nothing any more (a file already unlinked).
bool CurrentName(int fd, char *out, size_t size, char *link, size_t link_size)
{
    snprintf(link, link_size, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, out, size - 1);
    if (n < 0)
        return false;
    if (static_cast<size_t>(n) >= size - 1) {
        errno = ENAMETOOLONG;
        return false;
    }
    out[n] = '\0';
    size_t suffix = sizeof(kDeletedSuffix) - 1;
    if (static_cast<size_t>(n) >= suffix && memcmp(out + n - suffix, kDeletedSuffix, suffix) == 0) {
        errno = ENOENT;
        return false;
    }
    return true;
}

// Removes the file: by name in its directory, else by path, else by where its descriptor now points.
// 0, -2 when no such file exists, else the removal's result.
int32_t zqa_rtscan_local_unlink(int dir_fd, int fd, const char *path, const char *name)
{
    int rc;
    char resolved[1024] = "";
    if (dir_fd >= 0) {
        rc = unlinkat(dir_fd, name ? name : "", 0);
    } else {
        rc = unlink(path ? path : "");
        if (rc != 0 && errno == ENOENT) {
            char link[64];
            if (CurrentName(fd, resolved, sizeof(resolved), link, sizeof(link))) {
                rc = unlink(resolved);
            } else {
                int err = errno;
                QELO_LOG(QELO_LOG_NOTICE, "readlink(%s) failed: %s(%d)\n", link, strerror(err), err);
                resolved[0] = '\0';
                rc = unlink(path ? path : "");
            }
        }
    }
    if (rc == 0)
        return 0;
    int err = errno;
    if (resolved[0])
        QELO_LOG(QELO_LOG_NOTICE, "unlink(%s(org_path=%s)) failed: %s(%d)", resolved, path ? path : "", strerror(err),
                 err);
    else
        QELO_LOG(QELO_LOG_NOTICE, "unlink(%s) failed: %s(%d)", dir_fd >= 0 && name ? name : (path ? path : ""),
                 strerror(err), err);
    return err == ENOENT ? QELO_IOPLUGIN_RC_NOT_FOUND : rc;
}

// Opens the file again for writing, never through a symbolic link planted at its name.
int zqa_rtscan_local_reopen(int dir_fd, int fd, const char *path, const char *name)
{
    const int flags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC;
    if (dir_fd >= 0)
        return openat(dir_fd, name ? name : "", flags);
    int wfd = open(path ? path : "", flags);
    if (wfd >= 0 || errno != ENOENT)
        return wfd;
    char resolved[1024], link[64];
    if (!CurrentName(fd, resolved, sizeof(resolved), link, sizeof(link))) {
        int err = errno;
        QELO_LOG(QELO_LOG_NOTICE, "readlink(%s) failed: %s(%d)\n", link, strerror(err), err);
        return wfd;
    }
    return open(resolved, flags);
}

// Copies the engine resource into fd from where fd stands; 0, -96 or -97. Adds the bytes to *total.
int32_t replace_local_file(zqa_scan_priv *p, KxResource *res)
{
    if (p->fd == -1) {
        int fd = open(p->path ? p->path : "", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            QELO_LOG(QELO_LOG_ERR, "[RTSCAN]ERROR open(%s) %d (%s)", p->path ? p->path : "", errno, strerror(errno));
        else
            p->fd = fd;
    }
    if (p->flags & ZQA_SCAN_PRIV_NO_UNLINK) {
        QELO_LOG(QELO_LOG_INFO, "replace_local_file(%s) failed: can't be unlinked", p->path ? p->path : "");
        return QELO_IOPLUGIN_RC_CREATE_FAILED;
    }
    struct stat kept;
    int rc = qelo_prepare_replacement(res, p->fd, &kept);
    if (rc != QELO_IOPLUGIN_RC_OK)
        return rc;
    rc = zqa_rtscan_local_unlink(p->dir_fd, p->fd, p->path, p->name);
    if (rc != 0 && rc != QELO_IOPLUGIN_RC_NOT_FOUND)
        return rc;
    // This runs as root in folders others may write to: create a new file only, never follow or write
    // through anything planted at the name since the unlink.
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = p->dir_fd >= 0 ? openat(p->dir_fd, p->name ? p->name : "", flags, 0555)
                            : open(p->path ? p->path : "", flags, 0555);
    if (fd < 0) {
        QELO_LOG(QELO_LOG_ERR, "open(%s) failed: %s", p->path ? p->path : "", strerror(errno));
        return QELO_IOPLUGIN_RC_CREATE_FAILED;
    }
    return qelo_write_replacement(res, fd, kept);
}

int32_t modify_local_file(zqa_scan_priv *p, KxResource *res)
{
    int rc = qelo_rewind_engine_resource(res);
    if (rc != QELO_IOPLUGIN_RC_OK)
        return rc;
    const bool hook = ThroughHook(p);
    int fd = hook ? zqa_rtscan_hook_reopen(p, O_WRONLY | O_NOFOLLOW | O_CLOEXEC)
                  : zqa_rtscan_local_reopen(p->dir_fd, p->fd, p->path, p->name);
    // The empty back-end answers 0 without opening anything: that is no descriptor of this file.
    if (fd < 0 || (hook && fd == 0)) {
        QELO_LOG(QELO_LOG_ERR, "open(%s) failed: %s", p->path ? p->path : "", strerror(errno));
        return QELO_IOPLUGIN_RC_CREATE_FAILED;
    }
    rc = hook ? zqa_rtscan_hook_truncate(p, 0) : ftruncate(fd, 0);
    if (rc != 0) {
        int err = errno;
        QELO_LOG(QELO_LOG_ERR, "ftruncate(%s(%d),0) failed: %s(%d)", p->path ? p->path : "", fd, strerror(err), err);
        close(fd);
        return rc;
    }
    if (lseek(fd, 0, SEEK_SET) < 0) {
        int err = errno;
        QELO_LOG(QELO_LOG_ERR, "lseek(%s(%d),0,0) failed: %s(%d)", p->path ? p->path : "", fd, strerror(err), err);
        close(fd);
        return -1;
    }
    int64_t total = 0;
    int32_t result = qelo_copy_engine_resource(res, fd, &total);
    if (result == 0)
        result = hook ? zqa_rtscan_hook_truncate(p, total) : ftruncate(fd, static_cast<off_t>(total));
    close(fd);
    return result;
}

int32_t delete_local_file(zqa_scan_priv *p)
{
    if (p->fd == -1) {
        int fd = open(p->path ? p->path : "", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return -1;
        p->fd = fd;
    }
    if (p->flags & ZQA_SCAN_PRIV_NO_UNLINK) {
        QELO_LOG(QELO_LOG_INFO, "delete_local_file(%s) failed: can't be unlinked", p->path ? p->path : "");
        return QELO_IOPLUGIN_RC_CREATE_FAILED;
    }
    const bool hook = ThroughHook(p);
    int32_t rc = hook ? zqa_rtscan_hook_unlink(p) : zqa_rtscan_local_unlink(p->dir_fd, p->fd, p->path, p->name);
    if (rc != QELO_IOPLUGIN_RC_NOT_FOUND)
        return rc;
    // The name is gone but the file may live on under another: empty it through a write descriptor of the
    // very file we hold (the read-only one cannot be truncated).
    int trc;
    if (hook) {
        trc = zqa_rtscan_hook_truncate(p, 0);
    } else {
        char link[64];
        snprintf(link, sizeof(link), "/proc/self/fd/%d", p->fd);
        int wfd = open(link, O_WRONLY | O_CLOEXEC);
        trc = wfd < 0 ? -1 : ftruncate(wfd, 0);
        int err = errno;
        if (wfd >= 0)
            close(wfd);
        errno = err;
    }
    if (trc != 0) {
        int err = errno;
        QELO_LOG(QELO_LOG_NOTICE, "ftruncate(%s, 0) failed: %s(%d)", p->path ? p->path : "", strerror(err), err);
        return -1;
    }
    QELO_LOG(QELO_LOG_NOTICE, "ftruncate(%s, 0) ok", p->path ? p->path : "");
    return 0;
}

int32_t StatOf(zqa_scan_priv *p, bool hook, struct stat *st)
{
    return hook ? zqa_rtscan_hook_getattr(p, st) : fstat(p->fd, st);
}

void LogStatFailure(bool hook, int fd, int err)
{
    if (hook)
        QELO_LOG(QELO_LOG_NOTICE, "zqa_rtscan_hook_getattr(%d) failed: %s(%d)\n", fd, strerror(err), err);
    else
        QELO_LOG(QELO_LOG_NOTICE, "fstat(%d) failed: %s(%d)\n", fd, strerror(err), err);
}

}  // namespace

extern "C" {

qelo_ioplugin zqa_rtscan_local_ioplugin = {
    QELO_IOPLUGIN_SIZE_VALUE,
    nullptr,
    zqa_rtscan_local_getsize,
    zqa_rtscan_local_seek,
    zqa_rtscan_local_read,
    zqa_rtscan_local_write,
    zqa_rtscan_local_setsize,
    zqa_rtscan_local_replace,
    nullptr,
    zqa_rtscan_local_getattr_ex,
    nullptr,
    nullptr,
    nullptr,
};

int32_t zqa_rtscan_local_getsize(void *priv, int32_t *size)
{
    zqa_scan_priv *p = Priv(priv);
    if (!p || !size)
        return -1;
    struct stat st;
    int rc;
    if (p->fd == -1) {
        QELO_LOG(QELO_LOG_DEBUG, "zqa_priv->fd == -1");
        rc = lstat(p->path ? p->path : "", &st);
        if (rc != 0) {
            QELO_LOG(QELO_LOG_CRIT, "lstat(%s) = %d %s", p->path ? p->path : "", rc, strerror(errno));
            QELO_LOG(QELO_LOG_CRIT, "[RTSCAN]ERROR %s", __func__);
            return -1;
        }
    } else {
        rc = fstat(p->fd, &st);
        if (rc != 0) {
            QELO_LOG(QELO_LOG_CRIT, "fstat(%d) = %d %s", p->fd, rc, strerror(errno));
            QELO_LOG(QELO_LOG_CRIT, "[RTSCAN]ERROR %s", __func__);
            return -1;
        }
    }
    // A size the engine cannot hold in 32 bits is reported as the largest it can, never wrapped.
    *size = st.st_size > kMaxSize32 ? kMaxSize32 : static_cast<int32_t>(st.st_size);
    return 0;
}

int32_t zqa_rtscan_local_read(void *priv, void *buf, uint32_t count, uint32_t *nread)
{
    zqa_scan_priv *p = Checked(priv, __func__);
    if (!p || !nread || LazyOpen(p, __func__) != 0)
        return -1;
    ssize_t n = pread(p->fd, buf, count, static_cast<off_t>(p->pos));
    if (n < 0) {
        int err = errno;
        QELO_LOG(QELO_LOG_CRIT, "read(%d) failed(%d): %s(%d)\n", p->fd, static_cast<int>(n), strerror(err), err);
        return -1;
    }
    p->pos += n;
    *nread = static_cast<uint32_t>(n);
    return 0;
}

int32_t zqa_rtscan_local_seek(void *priv, int32_t offset, uint32_t *new_pos, int32_t whence)
{
    zqa_scan_priv *p = Checked(priv, __func__);
    if (!p || !new_pos || LazyOpen(p, __func__) != 0)
        return -1;
    // The position is the callbacks' own (reads and writes give it to the system), so that the engine's
    // usual moves, from the start or from where the last read ended, cost no system call.
    off_t pos;
    struct stat st;
    if (whence == SEEK_SET)
        pos = offset;
    else if (whence == SEEK_CUR)
        pos = static_cast<off_t>(p->pos) + offset;
    else if (whence == SEEK_END)
        pos = fstat(p->fd, &st) == 0 ? st.st_size + offset : -1;
    else
        pos = lseek(p->fd, static_cast<off_t>(offset), whence);
    if (pos < 0) {
        QELO_LOG(QELO_LOG_CRIT, "lseek() = -1\n");
        return -1;
    }
    p->pos = pos;
    *new_pos = static_cast<uint32_t>(pos);
    return 0;
}

int32_t zqa_rtscan_local_write(void *priv, const void *buf, uint32_t count, uint32_t *nwritten)
{
    zqa_scan_priv *p = Checked(priv, __func__);
    if (!p || !nwritten || LazyOpen(p, __func__) != 0)
        return -1;
    ssize_t n = pwrite(p->fd, buf, count, static_cast<off_t>(p->pos));
    if (n < 0) {
        int err = errno;
        QELO_LOG(QELO_LOG_CRIT, "write(%d) failed(%d): %s(%d)\n", p->fd, static_cast<int>(n), strerror(err), err);
        return -1;
    }
    p->pos += n;
    *nwritten = static_cast<uint32_t>(n);
    return 0;
}

int32_t zqa_rtscan_local_setsize(void *priv, int32_t size)
{
    zqa_scan_priv *p = Checked(priv, __func__);
    if (!p || LazyOpen(p, __func__) != 0)
        return -1;
    int rc = ThroughHook(p) ? zqa_rtscan_hook_truncate(p, size) : ftruncate(p->fd, static_cast<off_t>(size));
    if (rc != 0) {
        QELO_LOG(QELO_LOG_CRIT, "ftruncate() = %d\n", rc);
        return -1;
    }
    return 0;
}

int32_t zqa_rtscan_local_getattr_ex(void *priv, uint64_t kind_mask, void *buf, int32_t *len)
{
    zqa_scan_priv *p = Priv(priv);
    if (!p || !buf || !len)
        return -1;
    char *cursor = static_cast<char *>(buf);
    char *const end = cursor + *len;
    const bool rt = p->kind == ZQA_RTSCAN_SCAN_TYPE_RT;
    struct stat st;

    if (kind_mask & QELO_IOPLUGIN_ATTR_STAT) {
        const int need = static_cast<int>(sizeof(qelo_ioplugin_attr_stat));
        if (end - cursor < need) {
            QELO_LOG(QELO_LOG_NOTICE, "zqa_rtscan_local_getattr_ex(%d) failed: buffer too small(%d<%d)\n", p->fd,
                     static_cast<int>(end - cursor), need);
            return -1;
        }
        const bool hook = rt && rtscan_hook_mode == 0;
        if (StatOf(p, hook, &st) != 0) {
            int err = errno;
            LogStatFailure(hook, p->fd, err);
            return -1;
        }
        qelo_ioplugin_put_stat_block(cursor, &st);
        cursor += need;
    }
    if (kind_mask & QELO_IOPLUGIN_ATTR_BASIC) {
        const int need = static_cast<int>(sizeof(qelo_ioplugin_attr_basic));
        if (end - cursor < need) {
            QELO_LOG(QELO_LOG_NOTICE, "zqa_rtscan_local_getattr_ex(%d) failed: buffer too small(%d<%d)\n", p->fd,
                     static_cast<int>(end - cursor), need);
            return -1;
        }
        if (StatOf(p, rt, &st) != 0) {
            int err = errno;
            LogStatFailure(rt, p->fd, err);
            return -1;
        }
        qelo_ioplugin_put_basic_block(cursor, &st);
        cursor += need;
    }
    if (kind_mask & QELO_IOPLUGIN_ATTR_UNSUPPORTED) {
        if (end - cursor < kOnAccessMin) {
            QELO_LOG(QELO_LOG_NOTICE, "rtscan_epsec_getattr_ex() failed: buffer too small");
            return kRcNoSpace;
        }
        if (!rt || rtscan_hook_mode)
            return QELO_IOPLUGIN_RC_NOT_SUPPORTED;
        qelo_file_attr_onaccess *rec = reinterpret_cast<qelo_file_attr_onaccess *>(cursor);
        int32_t rc = zqa_rtscan_hook_getattr_onaccess(p, rec);
        if (rc != 0) {
            int err = errno;
            QELO_LOG(QELO_LOG_NOTICE, "zqa_rtscan_hook_getattr(%d) failed: %s(%d)\n", p->fd, strerror(err), err);
            return rc;
        }
        uint32_t used = 0;
        memcpy(&used, cursor + offsetof(qelo_file_attr_onaccess, length), sizeof(used));
        if (used > sizeof(rec->data))
            used = sizeof(rec->data);
        cursor += used + ZQA_RTSCAN_ONACCESS_HEAD;
    }
    *len = static_cast<int32_t>(cursor - static_cast<char *>(buf));
    return 0;
}

int32_t zqa_rtscan_local_replace(void *priv, void *resource)
{
    zqa_scan_priv *p = Checked(priv, "delete_local_file");
    if (!p)
        return -1;
    KxResource *res = static_cast<KxResource *>(resource);
    int32_t rc;
    if (res && p->kind == ZQA_RTSCAN_SCAN_TYPE_RT) {
        QELO_LOG(QELO_LOG_NOTICE, "zqa_rtscan_local_replace() - modify_local_file(): doing");
        rc = modify_local_file(p, res);
        QELO_LOG(QELO_LOG_NOTICE, "zqa_rtscan_local_replace() - modify_local_file(): done = %d", rc);
    } else if (res) {
        QELO_LOG(QELO_LOG_NOTICE, "zqa_rtscan_local_replace() - replace_local_file(): doing");
        rc = replace_local_file(p, res);
        QELO_LOG(QELO_LOG_NOTICE, "zqa_rtscan_local_replace() - replace_local_file(): done = %d", rc);
    } else {
        QELO_LOG(QELO_LOG_NOTICE, "zqa_rtscan_local_replace() - delete_local_file(): doing");
        rc = delete_local_file(p);
        QELO_LOG(QELO_LOG_NOTICE, "zqa_rtscan_local_replace() - delete_local_file(): done = %d", rc);
    }
    return rc;
}

}  // extern "C"
