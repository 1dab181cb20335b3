/*
 * Wraps one open regular file as an I/O plug-in record that a scan engine drives through
 * callbacks. CreateAmscanIOPlugin either adopts the caller's descriptor or stats and opens the
 * path itself, copies the path strings into a private block and fills the record's callback table.
 * The engine then calls the size, seek, read, write, attribute, ioctl and replace callbacks, each
 * of which acts on the descriptor held in that block. Replace either deletes the file or unlinks
 * it and creates a fresh file holding the engine's cleaned copy. FreeAmscanIOPlugin closes any
 * descriptor still open and frees the strings, the block and the record.
 */
#include "amscan_ioplugin.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "pirk.h"
#include "qelo_engine_resource.h"
#include "qelo_log.h"
#include "qelo_record_alloc.h"

namespace {

// The largest value a signed 32-bit size or position can hold; getsize clamps to it and seek
// rejects positions beyond it.
constexpr int32_t kMaxSize32 = 0x7fffffff;
// Linux marks the /proc/self/fd link of an unlinked file with this suffix; the name before it is gone.
constexpr char kDeletedSuffix[] = " (deleted)";

// Turns the opaque pointer that the record passes to every callback back into the private block;
// null stays null.
amscan_ioplugin_priv *Priv(void *priv)
{
    return static_cast<amscan_ioplugin_priv *>(priv);
}

// ---- callbacks reached through the record only ------------------------------------------------------

int32_t ioplugin_getsize(void *priv, int32_t *size)
{
    // The size comes from fstat on the descriptor rather than the path, so it describes the file
    // that was opened even after a rename. A 3 GiB file reports 2147483647 with OK rather than an
    // error, so a caller that reads up to that size sees only the first 2 GiB - 1 bytes.
    amscan_ioplugin_priv *p = Priv(priv);
    if (!p || !size)
        return QELO_IOPLUGIN_RC_ERROR;
    struct stat st;
    int rc = fstat(p->fd, &st);
    if (rc != 0) {
        QELO_LOG(QELO_LOG_ERR, "ioplugin_getsize error: fstat(%d) = %d", p->fd, rc);
        return QELO_IOPLUGIN_RC_ERROR;
    }
    if (st.st_size <= kMaxSize32) {
        *size = static_cast<int32_t>(st.st_size);
        QELO_LOG(QELO_LOG_DEBUG, "ioplugin_getsize:fstat size(%d)", *size);
    } else {
        *size = kMaxSize32;
        QELO_LOG(QELO_LOG_DEBUG, "ioplugin_getsize: fstat file size(%llu), reset to 2G-1(%d bytes)",
                 static_cast<unsigned long long>(st.st_size), kMaxSize32);
    }
    return QELO_IOPLUGIN_RC_OK;
}

int32_t ioplugin_seek(void *priv, int32_t offset, uint32_t *new_pos, int32_t whence)
{
    amscan_ioplugin_priv *p = Priv(priv);
    if (!p || !new_pos)
        return QELO_IOPLUGIN_RC_ERROR;
    off_t pos = lseek(p->fd, static_cast<off_t>(offset), whence);
    // The caller holds positions in 32 bits: anything it cannot hold is a failure, not a wrapped value.
    if (pos < 0 || pos > kMaxSize32) {
        QELO_LOG(QELO_LOG_ERR, "lseek() = %d", static_cast<int32_t>(pos));
        return QELO_IOPLUGIN_RC_ERROR;
    }
    *new_pos = static_cast<uint32_t>(pos);
    return QELO_IOPLUGIN_RC_OK;
}

int32_t ioplugin_read(void *priv, void *buf, uint32_t count, uint32_t *nread)
{
    amscan_ioplugin_priv *p = Priv(priv);
    if (!p || !nread)
        return QELO_IOPLUGIN_RC_ERROR;
    // A short read counts as success, with *nread below count; 0 means end of file.
    ssize_t n = read(p->fd, buf, count);
    if (n < 0) {
        QELO_LOG(QELO_LOG_ERR, "read() = %d", static_cast<int>(n));
        return QELO_IOPLUGIN_RC_ERROR;
    }
    *nread = static_cast<uint32_t>(n);
    return QELO_IOPLUGIN_RC_OK;
}

int32_t ioplugin_write(void *priv, const void *buf, uint32_t count, uint32_t *nwritten)
{
    amscan_ioplugin_priv *p = Priv(priv);
    if (!p || !nwritten)
        return QELO_IOPLUGIN_RC_ERROR;
    // A partial write also counts as success, carrying the byte count actually written; a caller
    // that needs every byte must loop.
    ssize_t n = write(p->fd, buf, count);
    if (n < 0) {
        QELO_LOG(QELO_LOG_ERR, "write() = %d", static_cast<int>(n));
        return QELO_IOPLUGIN_RC_ERROR;
    }
    *nwritten = static_cast<uint32_t>(n);
    return QELO_IOPLUGIN_RC_OK;
}

int32_t ioplugin_getattr(void *priv, int32_t kind, void *out)
{
    QELO_LOG(QELO_LOG_DEBUG, "[AMSCAN] >> ioplugin_getattr()");
    amscan_ioplugin_priv *p = Priv(priv);
    // Only the file-times kind is served. out is read as a FILETIMEDATA whose size field the
    // caller must set to at least sizeof(FILETIMEDATA); that field is checked after the fstat.
    auto *ft = static_cast<FILETIMEDATA *>(out);
    if (!ft || !p || p->fd < 0)
        return QELO_IOPLUGIN_RC_INVALID_ARG;
    if (kind != QELO_IOPLUGIN_GETATTR_FILETIMES) {
        QELO_LOG(QELO_LOG_ERR, "KxIOPlugInGetAttrFunc(%d) failed: NO_SUPP_ERR(%d)", kind, QELO_IOPLUGIN_RC_NO_SUPP);
        return QELO_IOPLUGIN_RC_NO_SUPP;
    }
    struct stat st;
    if (fstat(p->fd, &st) != 0) {
        int err = errno;
        QELO_LOG(QELO_LOG_NOTICE, "fstat(%d) failed: %s(%d)\n", p->fd, strerror(err), err);
        return QELO_IOPLUGIN_RC_ERROR;
    }
    if (ft->size < sizeof(FILETIMEDATA)) {
        QELO_LOG(QELO_LOG_ERR, "pfd->size (%ju) < sizeof(FILETIMEDATA) (%ju)", static_cast<uintmax_t>(ft->size),
                 static_cast<uintmax_t>(sizeof(FILETIMEDATA)));
        return QELO_IOPLUGIN_RC_INVALID_ARG;
    }
    // CreateTime is taken from st_ctim, the inode change time, because stat records no creation
    // time; all three values are whole seconds with the nanoseconds dropped.
    ft->CreateTime = static_cast<uint64_t>(st.st_ctim.tv_sec);
    ft->LastAccessTime = static_cast<uint64_t>(st.st_atim.tv_sec);
    ft->LastWriteTime = static_cast<uint64_t>(st.st_mtim.tv_sec);
    ft->mask = QELO_FILETIMEDATA_ALL;
    QELO_LOG(QELO_LOG_DEBUG, "LastAccessTime:%jd LastWriteTime:%jd CreateTime:%jd",
             static_cast<intmax_t>(ft->LastAccessTime), static_cast<intmax_t>(ft->LastWriteTime),
             static_cast<intmax_t>(ft->CreateTime));
    QELO_LOG(QELO_LOG_DEBUG, "[AMSCAN] << ioplugin_getattr()");
    return QELO_IOPLUGIN_RC_OK;
}

// Writes one attribute block of `block_size` bytes at *cursor, or fails with -1 when it does not fit or
// the file cannot be examined.
template <typename Fill>
int32_t PutBlock(amscan_ioplugin_priv *p, char **cursor, char *end, size_t block_size, Fill fill)
{
    // The space check comes before fstat, so a buffer that is too small fails without writing
    // anything at the cursor. The cursor advances only after a block has been filled.
    ptrdiff_t left = end - *cursor;
    if (left < static_cast<ptrdiff_t>(block_size)) {
        QELO_LOG(QELO_LOG_NOTICE, "ioplugin_getattr_ex(%d) failed: buffer too small(%d<%d)\n", p->fd,
                 static_cast<int>(left), static_cast<int>(block_size));
        return QELO_IOPLUGIN_RC_ERROR;
    }
    struct stat st;
    if (fstat(p->fd, &st) != 0) {
        int err = errno;
        QELO_LOG(QELO_LOG_NOTICE, "fstat(%d) failed: %s(%d)\n", p->fd, strerror(err), err);
        return QELO_IOPLUGIN_RC_ERROR;
    }
    fill(*cursor, st);
    *cursor += block_size;
    return QELO_IOPLUGIN_RC_OK;
}

// Adapts the library call to the (char *, const stat &) shape that PutBlock's fill expects;
// FillBasicBlock does the same for the basic block.
void FillStatBlock(char *b, const struct stat &st)
{
    qelo_ioplugin_put_stat_block(b, &st);
}

void FillBasicBlock(char *b, const struct stat &st)
{
    qelo_ioplugin_put_basic_block(b, &st);
}

// Deletes the file behind the plug-in and closes its descriptor. The stored path goes first; when it no
// longer exists, the name the descriptor really refers to (the file was renamed after it was opened).
int32_t amscan_unlink(amscan_ioplugin_priv *p)
{
    // resolved stays empty unless the descriptor's link yields a complete, live name, so the
    // fallback unlink further down runs only with a usable name.
    char resolved[1024] = "";
    if (p->fd >= 0) {
        char link[64];
        snprintf(link, sizeof(link), "/proc/self/fd/%d", p->fd);
        // readlink does not add a terminator. A result equal to the buffer size may be a truncated
        // name, hence the >= test and the explicit terminator written at resolved[n].
        ssize_t n = readlink(link, resolved, sizeof(resolved));
        // A name that filled the buffer may be cut short, and one marked deleted names nothing: unlinking
        // either could remove some other file.
        size_t suffix = sizeof(kDeletedSuffix) - 1;
        if (n < 0 || static_cast<size_t>(n) >= sizeof(resolved) ||
            (static_cast<size_t>(n) >= suffix && memcmp(resolved + n - suffix, kDeletedSuffix, suffix) == 0))
            n = 0;
        resolved[n] = '\0';
        // The descriptor is closed before the unlink and set to -1, so FreeAmscanIOPlugin does not
        // close it a second time, and later callbacks on this plug-in fail their fstat, read or
        // write.
        close(p->fd);
        p->fd = -1;
    }
    if (unlink(p->path) == 0)
        return QELO_IOPLUGIN_RC_OK;
    int err = errno;
    // The resolved name is tried only after an ENOENT. For example, /data/a renamed to /data/b:
    // unlink of /data/a fails with ENOENT, readlink gave /data/b, and /data/b is removed. Other
    // errors, such as EACCES, are reported without trying the resolved name.
    if (err == ENOENT && resolved[0]) {
        if (unlink(resolved) == 0)
            return QELO_IOPLUGIN_RC_OK;
        err = errno;
        QELO_LOG(QELO_LOG_NOTICE, "unlink(%s(org_path=%s)) failed: %s(%d)", resolved, p->path, strerror(err), err);
    } else {
        QELO_LOG(QELO_LOG_NOTICE, "unlink(%s) failed: %s(%d)", p->path, strerror(err), err);
    }
    // NOT_FOUND when the last error was ENOENT; amscan_replace treats that as nothing left to
    // remove and goes on to create the file.
    return err == ENOENT ? QELO_IOPLUGIN_RC_NOT_FOUND : QELO_IOPLUGIN_RC_ERROR;
}

// Replaces the file with the engine's cleaned copy in `res`, keeping owner, group and mode.
int32_t amscan_replace(amscan_ioplugin_priv *p, KxResource *res)
{
    struct stat kept;
    // Must run while p->fd is still open, because amscan_unlink closes the descriptor and sets it
    // to -1.
    int rc = qelo_prepare_replacement(res, p->fd, &kept);
    if (rc != QELO_IOPLUGIN_RC_OK)
        return rc;
    rc = amscan_unlink(p);
    if (rc != QELO_IOPLUGIN_RC_OK && rc != QELO_IOPLUGIN_RC_NOT_FOUND)
        return rc;
    // The folder may be writable by others and this runs as root: create a new file only, never follow
    // or write through anything planted at the name since the unlink.
    int fd = open(p->path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0555);
    if (fd < 0) {
        QELO_LOG(QELO_LOG_ERR, "open(%s) failed: %s", p->path, strerror(errno));
        return QELO_IOPLUGIN_RC_CREATE_FAILED;
    }
    // p->fd stays -1 afterwards, so later callbacks on this plug-in no longer reach either the old
    // file or the new one.
    return qelo_write_replacement(res, fd, kept);
}

}  // namespace

extern "C" {

qelo_ioplugin *CreateAmscanIOPlugin(const char *path, const char *proc_path, int32_t attr_a, int32_t attr_b,
                                    int fd, const char *org_path)
{
    // With fd >= 0 the caller's descriptor is adopted without any check. With fd < 0 the path must
    // name a regular file, which is opened here. Every failure returns nullptr.
    if (!path) {
        QELO_LOG(QELO_LOG_ERR, "Invalid parameter");
        return nullptr;
    }
    // Decides whether a failure path closes fd: a caller's descriptor is left open on failure, but
    // once the record exists FreeAmscanIOPlugin closes it in either case.
    bool opened_here = false;
    if (fd < 0) {
        struct stat st;
        if (stat(path, &st) != 0) {
            int err = errno;
            QELO_LOG(QELO_LOG_DEBUG, "stat(%s) failed: %d(%s)", path, err, strerror(err));
            return nullptr;
        }
        if (!S_ISREG(st.st_mode)) {
            QELO_LOG(QELO_LOG_DEBUG, "%s is not a regular file, skip", path);
            return nullptr;
        }
        // Non-blocking, and checked again on the descriptor: the name may have been swapped for a FIFO or
        // a device since the stat, and opening that must neither hang nor be scanned.
        fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            QELO_LOG(QELO_LOG_DEBUG, "open(%s) failed", path);
            return nullptr;
        }
        opened_here = true;
        // The descriptor is checked again with fstat, since the stat above looked at the name and
        // not at what was opened.
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            QELO_LOG(QELO_LOG_DEBUG, "%s is not a regular file, skip", path);
            close(fd);
            return nullptr;
        }
    }
    // All five allocations are tried before one combined check. free of a null pointer does
    // nothing, so the cleanup frees whichever ones succeeded.
    auto *p = static_cast<amscan_ioplugin_priv *>(qelo_rec_calloc(1, sizeof(amscan_ioplugin_priv)));
    auto *rec = static_cast<qelo_ioplugin *>(qelo_rec_calloc(1, sizeof(qelo_ioplugin)));
    char *path_copy = qelo_rec_strdup(path);
    char *proc_copy = proc_path ? qelo_rec_strdup(proc_path) : nullptr;
    char *org_copy = org_path ? qelo_rec_strdup(org_path) : nullptr;
    // proc_path and org_path may be null and then stay null in the block; only a non-null source
    // whose copy failed counts as a failure.
    if (!p || !rec || !path_copy || (proc_path && !proc_copy) || (org_path && !org_copy)) {
        QELO_LOG(QELO_LOG_ERR, "Failed to allocate memory");
        free(p);
        free(rec);
        free(path_copy);
        free(proc_copy);
        free(org_copy);
        if (opened_here)
            close(fd);
        return nullptr;
    }
    p->fd = fd;
    p->path = path_copy;
    p->attr_a = attr_a;
    p->attr_b = attr_b;
    p->proc_path = proc_copy;
    p->org_path = org_copy;

    rec->size = QELO_IOPLUGIN_SIZE_VALUE;
    rec->priv = p;
    rec->cf_GetSize = ioplugin_getsize;
    rec->cf_Seek = ioplugin_seek;
    rec->cf_Read = ioplugin_read;
    rec->cf_Write = ioplugin_write;
    rec->cf_SetSize = ioplugin_setsize;
    rec->cf_Replace = ioplugin_replace;
    rec->cf_GetAttr = ioplugin_getattr;
    rec->cf_GetAttrEx = ioplugin_getattr_ex;
    // Freeing goes through the record itself, so its holder releases the descriptor, strings and
    // block without knowing the private layout.
    rec->cf_Free = FreeAmscanIOPlugin;
    rec->cf_Ioctl = ioplugin_ioctl;
    rec->cf_GetSizeEx = ioplugin_getsize_ex;
    return rec;
}

void FreeAmscanIOPlugin(qelo_ioplugin *plugin)
{
    // Accepts a null record or a null private block. The descriptor is closed only while it is >=
    // 0, since amscan_unlink leaves -1 behind.
    if (!plugin)
        return;
    amscan_ioplugin_priv *p = Priv(plugin->priv);
    if (p) {
        if (p->fd >= 0)
            close(p->fd);
        free(p->path);
        free(p->proc_path);
        free(p->org_path);
        free(p);
    }
    free(plugin);
}

int32_t ioplugin_setsize(void *priv, int32_t size)
{
    amscan_ioplugin_priv *p = Priv(priv);
    if (!p)
        return QELO_IOPLUGIN_RC_ERROR;
    // The size is signed 32-bit, so at most 2 GiB - 1 bytes can be set. A negative value makes
    // ftruncate fail, and the callback returns the error code.
    int rc = ftruncate(p->fd, static_cast<off_t>(size));
    if (rc != 0) {
        // This one line goes to standard output, not to the log.
        printf("ftruncate() = %d\n", rc);
        return QELO_IOPLUGIN_RC_ERROR;
    }
    return QELO_IOPLUGIN_RC_OK;
}

int32_t ioplugin_replace(void *priv, void *resource)
{
    amscan_ioplugin_priv *p = Priv(priv);
    if (!p)
        return QELO_IOPLUGIN_RC_ERROR;
    int32_t rc;
    // A null resource means delete the file; otherwise the file is replaced with the cleaned copy.
    // Either way the plug-in's descriptor is closed afterwards.
    if (resource) {
        QELO_LOG(QELO_LOG_NOTICE, "ioplugin_replace() - amscan_replace(): doing");
        rc = amscan_replace(p, static_cast<KxResource *>(resource));
        QELO_LOG(QELO_LOG_NOTICE, "ioplugin_replace() - amscan_replace(): done = %d", rc);
    } else {
        QELO_LOG(QELO_LOG_NOTICE, "ioplugin_replace() - amscan_delete(): doing");
        rc = amscan_unlink(p);
        QELO_LOG(QELO_LOG_NOTICE, "ioplugin_replace() - amscan_delete(): done = %d", rc);
    }
    return rc;
}

int32_t ioplugin_getattr_ex(void *priv, uint64_t kind_mask, void *buf, int32_t *len)
{
    amscan_ioplugin_priv *p = Priv(priv);
    if (!p || !buf || !len)
        return QELO_IOPLUGIN_RC_ERROR;
    char *start = static_cast<char *>(buf);
    char *cursor = start;
    // A negative *len is treated as an empty buffer, so any requested block fails instead of the
    // end pointer landing before buf.
    char *end = start + (*len > 0 ? *len : 0);
    // Blocks are packed back to back in a fixed order, stat first and then basic. If the second
    // block fails, the first is already in the buffer but *len is left unchanged.
    if (kind_mask & QELO_IOPLUGIN_ATTR_STAT) {
        int32_t rc = PutBlock(p, &cursor, end, sizeof(qelo_ioplugin_attr_stat), FillStatBlock);
        if (rc != QELO_IOPLUGIN_RC_OK)
            return rc;
    }
    if (kind_mask & QELO_IOPLUGIN_ATTR_BASIC) {
        int32_t rc = PutBlock(p, &cursor, end, sizeof(qelo_ioplugin_attr_basic), FillBasicBlock);
        if (rc != QELO_IOPLUGIN_RC_OK)
            return rc;
    }
    // Checked only after the supported blocks have been written, so the buffer may already hold
    // data while *len stays as the caller passed it.
    if (kind_mask & QELO_IOPLUGIN_ATTR_UNSUPPORTED)
        return QELO_IOPLUGIN_RC_NOT_SUPPORTED;
    *len = static_cast<int32_t>(cursor - start);
    return QELO_IOPLUGIN_RC_OK;
}

int32_t ioplugin_ioctl(void *priv, uint64_t request, void *arg)
{
    amscan_ioplugin_priv *p = Priv(priv);
    if (!p)
        return QELO_IOPLUGIN_RC_ERROR;
    // The request is cut to 32 bits. The ioctl result goes back to the caller raw, -1 on failure,
    // and is not mapped to the plug-in codes.
    uint32_t req = static_cast<uint32_t>(request);
    QELO_LOG(QELO_LOG_DEBUG, "ioplugin_ioctl() - request = 0x%x, argp = 0x%x", req,
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(arg)));
    int rc = ioctl(p->fd, req, arg);
    QELO_LOG(QELO_LOG_DEBUG, "ioplugin_ioctl() - rc = %d", rc);
    return rc;
}

int32_t ioplugin_getsize_ex(void *priv, uint64_t *size)
{
    amscan_ioplugin_priv *p = Priv(priv);
    if (!p || !size)
        return QELO_IOPLUGIN_RC_ERROR;
    struct stat st;
    // Unlike ioplugin_getsize, this reports the full 64-bit size with no clamping.
    int rc = fstat(p->fd, &st);
    if (rc != 0) {
        QELO_LOG(QELO_LOG_ERR, "ioplugin_getsize_ex fstat(%d) = %d", p->fd, rc);
        return QELO_IOPLUGIN_RC_ERROR;
    }
    *size = static_cast<uint64_t>(st.st_size);
    QELO_LOG(QELO_LOG_DEBUG, "ioplugin_getsize_ex: fstat size(%llu)", static_cast<unsigned long long>(*size));
    return QELO_IOPLUGIN_RC_OK;
}

}  // extern "C"
