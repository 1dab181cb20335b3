// Writing the engine's cleaned copy of a file into a freshly created one, shared by the I/O plug-ins of the
// scan scheduling and on-demand modules.
#ifndef QELO_ENGINE_RESOURCE_H
#define QELO_ENGINE_RESOURCE_H

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "pirk.h"
#include "qelo_ioplugin.h"
#include "qelo_log.h"

// Puts the engine's copy back at its start before it is written out.
inline int32_t qelo_rewind_engine_resource(KxResource *res)
{
    int rc = KxLseekResource(res, 0, 0);
    if (rc < 0) {
        QELO_LOG(QELO_LOG_INFO, "KxLseekResource() failed: %d", rc);
        return QELO_IOPLUGIN_RC_REWIND_FAILED;
    }
    return QELO_IOPLUGIN_RC_OK;
}

// Before the file at `fd` is replaced: rewinds the engine's copy and notes the owner, group and mode the
// replacement must keep.
inline int32_t qelo_prepare_replacement(KxResource *res, int fd, struct stat *kept)
{
    int32_t rc = qelo_rewind_engine_resource(res);
    if (rc != QELO_IOPLUGIN_RC_OK)
        return rc;
    if (fstat(fd, kept) != 0) {
        QELO_LOG(QELO_LOG_INFO, " fstat() failed: %d", -1);
        return QELO_IOPLUGIN_RC_REWIND_FAILED;
    }
    return QELO_IOPLUGIN_RC_OK;
}

// Copies the rest of `res` into `fd` in engine-sized pieces; `total` (when given) grows by what was copied.
// QELO_IOPLUGIN_RC_RESOURCE_READ or QELO_IOPLUGIN_RC_WRITE_FAILED on the first failure.
inline int32_t qelo_copy_engine_resource(KxResource *res, int fd, int64_t *total)
{
    char buf[1024];
    for (;;) {
        uint16_t len = 0;
        int rc = KxReadResource(res, buf, sizeof(buf), &len);
        if (rc < 0) {
            QELO_LOG(QELO_LOG_ERR, "KxReadResource() failed: %d", rc);
            return QELO_IOPLUGIN_RC_RESOURCE_READ;
        }
        if (len == 0)
            return QELO_IOPLUGIN_RC_OK;
        size_t done = 0;
        while (done < len) {
            ssize_t n = write(fd, buf + done, len - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                QELO_LOG(QELO_LOG_ERR, "write(%d) = %d failed: %s", fd, static_cast<int>(n), strerror(errno));
                return QELO_IOPLUGIN_RC_WRITE_FAILED;
            }
            done += static_cast<size_t>(n);
        }
        if (total)
            *total += len;
    }
}

// Gives the new file the owner, group and mode the replaced one had. Owner first: a change of owner clears
// the set-id bits that the mode then puts back. Only root may give the file to another owner; for anyone
// else it keeps theirs.
inline void qelo_keep_owner_and_mode(int fd, const struct stat &kept)
{
    if (fchown(fd, kept.st_uid, kept.st_gid) != 0)
        QELO_LOG(QELO_LOG_DEBUG, "fchown(%d) failed: %s", fd, strerror(errno));
    if (fchmod(fd, kept.st_mode & 07777) != 0)
        QELO_LOG(QELO_LOG_DEBUG, "fchmod(%d) failed: %s", fd, strerror(errno));
}

// Fills the freshly created replacement `fd` with the rest of `res`, gives it what the replaced file had
// and closes it; the copy's result.
inline int32_t qelo_write_replacement(KxResource *res, int fd, const struct stat &kept)
{
    int32_t result = qelo_copy_engine_resource(res, fd, nullptr);
    qelo_keep_owner_and_mode(fd, kept);
    close(fd);
    return result;
}

#endif
