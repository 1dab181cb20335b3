/*
 * Supplies the inventory engine's two metadata helpers. One computes MD5, SHA-1 and SHA-256 of a
 * file's content plus SHA-1 of its path; the other asks the scan engine for the file's data type.
 * Both read through an I/O plug-in, either the caller's or one built here over an opened path's
 * descriptor, whose callbacks wrap read, write, lseek and fstat. Answers go into
 * metadata_output_s, with one result bit per item answered, and each helper frees any plug-in it
 * made.
 */
#include "metainv_helpers.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "pirk.h"
#include "qelo_common.h"
#include "qelo_log.h"

namespace {

const int kReadBlock = 4096;

// The private word carries the file descriptor itself, cast through intptr_t.
int FdOf(void *priv)
{
    return (int)(intptr_t)priv;
}

// The plug-in's callbacks: private word first, as the scan engine and every other reader call them. The
// names are internal: the scan front end uses the same ones for its own plug-in.
int32_t ioplugin_read(void *priv, void *buf, uint32_t count, uint32_t *nread)
{
    // Reads interrupted by a signal are retried; a short read is passed on through nread as it is,
    // and 0 means end of file.
    ssize_t n;
    do {
        n = read(FdOf(priv), buf, count);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        QELO_LOG(QELO_LOG_ERR, "read() = %d", (int)n);
        return -1;
    }
    if (nread)
        *nread = (uint32_t)n;
    return 0;
}

int32_t ioplugin_write(void *priv, const void *buf, uint32_t count, uint32_t *nwritten)
{
    ssize_t n = write(FdOf(priv), buf, count);
    if (n < 0) {
        QELO_LOG(QELO_LOG_ERR, "write() = %d", (int)n);
        return -1;
    }
    if (nwritten)
        *nwritten = (uint32_t)n;
    return 0;
}

// Example: a position of 3,000,000,000 is above INT32_MAX (2,147,483,647), so the call fails even
// though lseek succeeded.
int32_t ioplugin_seek(void *priv, int32_t offset, uint32_t *new_pos, int32_t whence)
{
    off_t pos = lseek(FdOf(priv), (off_t)offset, whence);
    // Positions travel as 32-bit signed values: one beyond them cannot be reported.
    if (pos < 0 || pos > (off_t)INT32_MAX) {
        QELO_LOG(QELO_LOG_ERR, "lseek() = %ld", (long)pos);
        return -1;
    }
    if (new_pos)
        *new_pos = (uint32_t)pos;
    return 0;
}

int32_t ioplugin_getsize(void *priv, int32_t *size)
{
    struct stat st;
    int rc = fstat(FdOf(priv), &st);
    if (rc != 0) {
        QELO_LOG(QELO_LOG_ERR, "fstat(%ld) = %d", (long)FdOf(priv), rc);
        return -1;
    }
    if (size)
        *size = (int32_t)(uint32_t)st.st_size;
    return 0;
}

// Owns the three contexts; EVP_MD_CTX_free accepts NULL, so a set with missing contexts is freed
// the same way.
struct DigestSet {
    EVP_MD_CTX *md5 = nullptr, *sha1 = nullptr, *sha256 = nullptr;
    ~DigestSet()
    {
        EVP_MD_CTX_free(md5);
        EVP_MD_CTX_free(sha1);
        EVP_MD_CTX_free(sha256);
    }
};

EVP_MD_CTX *NewDigest(const EVP_MD *md, const char *name)
{
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    // On an init failure the new context is freed here and NULL is returned.
    if (!ctx || EVP_DigestInit_ex(ctx, md, NULL) != 1) {
        EVP_MD_CTX_free(ctx);
        QELO_LOG(QELO_LOG_ERR, "[HashValues] EVP_MD_CTX_new(%s) failed: unable to allocate memory", name);
        return nullptr;
    }
    return ctx;
}

void LogDigest(uint32_t flags, uint32_t bit, const char *format, const uint8_t *digest, size_t size,
               const char *path)
{
    // Returns early unless the digest was produced and debug logging is on, so the hex conversion
    // is skipped otherwise.
    if (!(flags & bit) || !QELO_LOG_ENABLED(QELO_LOG_DEBUG))
        return;
    // Sized for the longest digest: SHA-256's 32 bytes give 64 hex characters plus the NUL.
    char text[2 * ZQINV_SHA256_SIZE + 1];
    hash_helper_helper(digest, text, size);
    QELO_LOG(QELO_LOG_DEBUG, "%s: %s, target=%s", format, text, path);
}

// One pass over the content feeding every context; 0, or the helper's result for the failure.
int DigestContent(qelo_ioplugin *plugin, DigestSet &d, metadata_output_s *metaOut, const char *path)
{
    uint32_t pos = 0;
    // Reading starts at offset 0. A plug-in without a seek callback counts as a seek failure and
    // returns 1; a read failure also returns 1, and a digest failure returns -1.
    int rc = plugin->cf_Seek ? plugin->cf_Seek(plugin->priv, 0, &pos, SEEK_SET) : -1;
    if (rc != 0) {
        QELO_LOG(QELO_LOG_ERR, "[HASH] File seek failed: rc=%d, file=%s", rc, path);
        return 1;
    }
    unsigned char block[kReadBlock];
    for (;;) {
        uint32_t n = 0;
        rc = plugin->cf_Read ? plugin->cf_Read(plugin->priv, block, sizeof(block), &n) : -1;
        if (rc != 0) {
            QELO_LOG(QELO_LOG_ERR, "[HashValues] Read file content failed: rc=%d, file=%s", rc, path);
            return 1;
        }
        // A zero-byte read ends the content.
        if (n == 0)
            break;
        // A count reported beyond the block is clamped, so the update never reads past it.
        if (n > sizeof(block))
            n = sizeof(block);
        struct {
            EVP_MD_CTX *ctx;
            const char *name;
        } all[] = {{d.md5, "md5"}, {d.sha1, "sha1"}, {d.sha256, "sha256"}};
        // A missing context, MD5 in FIPS mode, is skipped.
        for (auto &c : all) {
            if (c.ctx && EVP_DigestUpdate(c.ctx, block, n) != 1) {
                QELO_LOG(QELO_LOG_ERR, "[HashValues] EVP_DigestUpdate(%s) failed - rc=%d(%s), file=%s", c.name, errno,
                         strerror(errno), path);
                return -1;
            }
        }
    }
    struct {
        EVP_MD_CTX *ctx;
        const char *name;
        uint8_t *out;
        uint32_t bit;
    } fin[] = {{d.md5, "md5", metaOut->md5, ZQINV_QUERY_MD5},
               {d.sha1, "sha1", metaOut->sha1, ZQINV_QUERY_SHA1},
               {d.sha256, "sha256", metaOut->sha256, ZQINV_QUERY_SHA256}};
    for (auto &f : fin) {
        if (!f.ctx)
            continue;
        unsigned int len = 0;
        if (EVP_DigestFinal_ex(f.ctx, f.out, &len) != 1) {
            QELO_LOG(QELO_LOG_ERR, "[HashValues] EVP_DigestFinal_ex(%s) failed - rc=%d(%s), file=%s", f.name, errno,
                     strerror(errno), path);
            return -1;
        }
        // The bit is set for every digest computed, whether or not the query asked for it.
        metaOut->resultFlags |= f.bit;
    }
    return 0;
}

const char *PathOf(const metadata_input_s *metaIn)
{
    return metaIn->filepath ? metaIn->filepath : "";
}

// The caller's plug-in, else one over the path made here (*own, for the caller to free). On the virtual
// appliance the module opens no file itself.
qelo_ioplugin *PlugInFor(const metadata_input_s *metaIn, const MetaUtilUserData_t *ud, qelo_ioplugin **own)
{
    *own = nullptr;
    // A caller's plug-in is used as it is and never freed here.
    if (ud->ioPlugin)
        return ud->ioPlugin;
    if (!qelo_running_on_zqva && metaIn->filepath)
        *own = CreateMetaInvIOPlugin(metaIn->filepath);
    return *own;
}

}  // namespace

void hash_helper_helper(const unsigned char *bytes, char *text, size_t count)
{
    // Upper-case hex; text needs 2 * count + 1 bytes. For example, bytes 0xA7 0x05 give "A705".
    static const char digits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < count; ++i) {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    text[2 * count] = '\0';
}

extern "C" qelo_ioplugin *CreateMetaInvIOPlugin(const char *path)
{
    if (!path) {
        QELO_LOG(QELO_LOG_ERR, "Invalid parameter");
        return NULL;
    }
    // O_CLOEXEC keeps the descriptor out of programs started through exec.
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        QELO_LOG(QELO_LOG_ERR, "open(%s) failed", path);
        return NULL;
    }
    // A whole zeroed record: readers that look at the later slots find them empty.
    qelo_ioplugin *p = static_cast<qelo_ioplugin *>(calloc(1, sizeof(qelo_ioplugin)));
    if (!p) {
        close(fd);
        return NULL;
    }
    p->size = QELO_IOPLUGIN_SIZE_VALUE;
    p->priv = (void *)(intptr_t)fd;
    p->cf_GetSize = ioplugin_getsize;
    p->cf_Seek = ioplugin_seek;
    p->cf_Read = ioplugin_read;
    p->cf_Write = ioplugin_write;
    return p;
}

extern "C" void FreeMetaInvIOPlugin(qelo_ioplugin *plugin)
{
    if (!plugin)
        return;
    // Closes the descriptor held in priv, then frees the record. NULL is accepted, so callers can
    // pass an owned pointer that may be empty.
    if (FdOf(plugin->priv) >= 0)
        close(FdOf(plugin->priv));
    free(plugin);
}

int HashHelper(metadata_input_s *metaIn, metadata_output_s *metaOut, void *userData)
{
    // Null inputs, missing user data and a missing plug-in return 3; 0 means there was nothing to
    // do or the work succeeded.
    if (!metaIn || !metaOut)
        return 3;
    const uint32_t hashes = ZQINV_QUERY_SHA1 | ZQINV_QUERY_SHA256 | ZQINV_QUERY_MD5 | ZQINV_QUERY_PATH_SHA1;
    // Only items not answered yet count: for example, SHA1|MD5 asked with MD5 already set leaves
    // SHA1 needed. Any needed hash bit, even a path-only one, reads the whole content for all
    // three digests.
    uint32_t needed = metaIn->queryFlags & ~metaOut->resultFlags;
    if (!(needed & hashes))
        return 0;
    MetaUtilUserData_t *ud = static_cast<MetaUtilUserData_t *>(userData);
    if (!ud)
        return 3;
    const char *path = PathOf(metaIn);
    qelo_ioplugin *own = nullptr;
    qelo_ioplugin *plugin = PlugInFor(metaIn, ud, &own);
    if (!plugin) {
        QELO_LOG(QELO_LOG_ERR, "Invalid IOPlugin for Hash calculation");
        return 3;
    }
    QELO_LOG(QELO_LOG_DEBUG, "[HASH] metaIn->queryFlags=0x%08x, metaOut->resultFlags=0x%08x, neededFlags=0x%08x\n",
             metaIn->queryFlags, metaOut->resultFlags, needed);

    // The flags from before this call, restored when anything fails.
    const uint32_t kept = metaOut->resultFlags;
    int result = 0;
    bool failed = false;
    {
        DigestSet d;
        bool made = true;
        // In FIPS mode no MD5 context is made, so its bit stays clear; any other context failure
        // aborts with result 0.
        if (!qelo_fips_mode_on)
            made = (d.md5 = NewDigest(EVP_md5(), "md5")) != nullptr;
        made = made && (d.sha1 = NewDigest(EVP_sha1(), "sha1")) != nullptr;
        made = made && (d.sha256 = NewDigest(EVP_sha256(), "sha256")) != nullptr;
        if (!made) {
            failed = true;
        } else {
            int rc = DigestContent(plugin, d, metaOut, path);
            if (rc != 0) {
                failed = true;
                // A read or seek failure returns 1, while a digest failure (-1) returns 0; the
                // flags are restored either way.
                result = rc > 0 ? rc : 0;
            }
        }
        // Covers the path's bytes without the NUL, only when asked for; if it fails, just its bit
        // stays clear.
        if (!failed && (needed & ZQINV_QUERY_PATH_SHA1)) {
            EVP_MD_CTX *p = EVP_MD_CTX_new();
            unsigned int len = 0;
            if (p && EVP_DigestInit_ex(p, EVP_sha1(), NULL) == 1 && EVP_DigestUpdate(p, path, strlen(path)) == 1 &&
                EVP_DigestFinal_ex(p, metaOut->pathSha1, &len) == 1)
                metaOut->resultFlags |= ZQINV_QUERY_PATH_SHA1;
            EVP_MD_CTX_free(p);
            QELO_LOG(QELO_LOG_NOTICE, "[HASH] Calculate file path SHA1: %s (%lu)", path, (unsigned long)strlen(path));
        }
        if (!failed) {
            uint32_t pos = 0;
            // A failure of this rewind fails the whole call with 1, while the rewind below only
            // logs.
            int rc = plugin->cf_Seek(plugin->priv, 0, &pos, SEEK_SET);
            if (rc != 0) {
                QELO_LOG(QELO_LOG_ERR, "[HASH] File seek failed: rc=%d, file=%s", rc, path);
                failed = true;
                result = 1;
            }
        }
    }
    if (failed) {
        // A partial computation leaves no result bits behind.
        metaOut->resultFlags = kept;
    } else {
        LogDigest(metaOut->resultFlags, ZQINV_QUERY_MD5, "MD5", metaOut->md5, ZQINV_MD5_SIZE, path);
        LogDigest(metaOut->resultFlags, ZQINV_QUERY_SHA1, "SHA1", metaOut->sha1, ZQINV_SHA1_SIZE, path);
        LogDigest(metaOut->resultFlags, ZQINV_QUERY_SHA256, "SHA256", metaOut->sha256, ZQINV_SHA256_SIZE, path);
        LogDigest(metaOut->resultFlags, ZQINV_QUERY_PATH_SHA1, "SHA1 PATH", metaOut->pathSha1, ZQINV_SHA1_SIZE, path);
    }
    // Whatever happened, the next reader of the plug-in (the scan engine) starts at the beginning.
    if (plugin->cf_Seek) {
        uint32_t pos = 0;
        int rc = plugin->cf_Seek(plugin->priv, 0, &pos, SEEK_SET);
        if (rc != 0)
            QELO_LOG(QELO_LOG_ERR, "[HashValues] File seek failed: rc=%d, file=%s", rc, path);
    }
    FreeMetaInvIOPlugin(own);
    return result;
}

int FileTypeHelper(metadata_input_s *metaIn, metadata_output_s *metaOut, void *userData)
{
    if (!metaIn || !metaOut)
        return 3;
    if (!(metaIn->queryFlags & ZQINV_QUERY_FILE_TYPE) || (metaOut->resultFlags & ZQINV_QUERY_FILE_TYPE))
        return 0;
    MetaUtilUserData_t *ud = static_cast<MetaUtilUserData_t *>(userData);
    if (!ud)
        return 3;
    // A context from the user data is borrowed; otherwise one is cloned, and this helper must quit
    // it on every later path.
    KxC ctx = ud->kxc ? static_cast<KxC>(*ud->kxc) : nullptr;
    KxC cloned = nullptr;
    if (!ud->kxc) {
        // Borrow a context of the engine that serves the owner's real-time configuration.
        qelo_event *e = qelo_event_alloc(0);
        if (!e) {
            QELO_LOG(QELO_LOG_ERR, "[BMEvtHandler::recvEvent] fail to alloc memory");
            return 2;
        }
        // The clone request goes synchronously to the scan engine, with the owner id as payload
        // and &cloned as the result slot.
        e->destination = QELO_EVENT_SCANENGINE;
        e->source = 0;
        e->event_id = QELO_EVENT_SCANENGINE_CLONE_K;
        e->payload = const_cast<char *>(metaIn->ownerId);
        e->result = &cloned;
        send_qelo_event_sync(e);
        // Both point at memory the event does not own and are cleared before it is released.
        e->payload = nullptr;
        e->result = nullptr;
        qelo_event_release(e);
        ctx = cloned;
    }
    if (!ctx) {
        QELO_LOG(QELO_LOG_ERR, "Invalid kxc for file type calculation");
        return 3;
    }
    const char *path = PathOf(metaIn);
    qelo_ioplugin *own = nullptr;
    qelo_ioplugin *plugin = PlugInFor(metaIn, ud, &own);
    if (!plugin) {
        QELO_LOG(QELO_LOG_ERR, "Invalid IOPlugin for file type calculation");
        if (cloned)
            KxQuit(cloned);
        return 3;
    }
    QELO_LOG(QELO_LOG_DEBUG, "Query file type for file=%s", path);
    KxDataType dt = {0, 0};
    int rc = KxResourceDataType(ctx, plugin, KxRESTYPE_IOPLUGIN, 0, 0, &dt);
    int result = 0;
    // Not found answers -2/-2 with the bit set, so the query counts as answered. Other negative
    // codes give -1/-1, leave the bit clear and return 1.
    if (rc == KxRC_NOT_FOUND) {
        metaOut->fileTypeMajor = metaOut->fileTypeMinor = -2;
        metaOut->resultFlags |= ZQINV_QUERY_FILE_TYPE;
        QELO_LOG(QELO_LOG_INFO, "File type dt_type unknown for file=%s", path);
    } else if (rc < 0) {
        metaOut->fileTypeMajor = metaOut->fileTypeMinor = -1;
        QELO_LOG(QELO_LOG_NOTICE, "KxResourceDataType() failed: %d", rc);
        result = 1;
    } else {
        metaOut->fileTypeMajor = dt.dt_Type;
        metaOut->fileTypeMinor = dt.dt_SubType;
        metaOut->resultFlags |= ZQINV_QUERY_FILE_TYPE;
        QELO_LOG(QELO_LOG_INFO, "File type dt_type(%d/%d) for file=%s", metaOut->fileTypeMajor,
                 metaOut->fileTypeMinor, path);
    }
    // The helper's own plug-in is freed and any cloned context quit on this path too.
    FreeMetaInvIOPlugin(own);
    if (cloned)
        KxQuit(cloned);
    return result;
}
