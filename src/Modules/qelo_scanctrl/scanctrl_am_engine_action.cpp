#include "scanctrl_am_engine_action.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qelo_log.h"
#include "quarantine.h"
#include "scanctrl_am_engine.h"

namespace {

// Pieces in which a file travels between the plug-in and the local copy.
constexpr uint32_t kBlock = 1024;
// Largest file the suspicious-file backup takes.
constexpr uint64_t kBackupMaxSize = 2147483647ull;
// A seek that succeeded but reports another position than asked for.
constexpr int kSeekElsewhere = -1;
// The engine's generic failure of a clean, and what a clean reports for it.
constexpr int kEngineCleanFailed = -1;
constexpr int kCleanFailed = -81;

// The local copy of one clean: a mkstemp name that is removed again on every road out.
class CleanCopy {
public:
    CleanCopy() { strcpy(path_, SCTRL_CLEAN_TEMPLATE); }
    ~CleanCopy()
    {
        if (fd_ >= 0)
            close(fd_);
        if (made_ && unlink(path_) != 0)
            QELO_LOG(QELO_LOG_ERR, "unlink(%s) failed: %s(%d)", path_, strerror(errno), errno);
    }
    CleanCopy(const CleanCopy &) = delete;
    CleanCopy &operator=(const CleanCopy &) = delete;

    const char *path() const { return path_; }
    int fd() const { return fd_; }
    void Close()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }
    bool Create()
    {
        fd_ = mkostemp(path_, O_CLOEXEC);
        made_ = fd_ >= 0;
        return made_;
    }
    bool OpenForReading()
    {
        fd_ = open(path_, O_RDONLY | O_CLOEXEC);
        return fd_ >= 0;
    }

private:
    char path_[sizeof(SCTRL_CLEAN_TEMPLATE)];
    int fd_ = -1;
    bool made_ = false;
};

// Seeks the plug-in to the start. 0, the seek's own failure, or kSeekElsewhere; pos and seek_rc get the
// position and the seek's own result for the log.
int SeekToStart(qelo_ioplugin *io, uint32_t *pos, int *seek_rc)
{
    *pos = 0;
    *seek_rc = io->cf_Seek(io->priv, 0, pos, SEEK_SET);
    if (*seek_rc != 0)
        return *seek_rc;
    return *pos == 0 ? 0 : kSeekElsewhere;
}

// Steps shared by both cleans: the local copy of the file, read through the plug-in from its start,
// truncated to the bytes copied and closed. 0 or the failing step's code.
int CopyToLocal(qelo_ioplugin *io, CleanCopy *copy, uint32_t *copied, bool log_ok)
{
    *copied = 0;
    if (!copy->Create()) {
        QELO_LOG(QELO_LOG_ERR, "open() failed: %d", errno);
        return -95;
    }
    uint32_t pos = 0;
    int seek_rc = 0;
    int rc = SeekToStart(io, &pos, &seek_rc);
    if (rc != 0) {
        QELO_LOG(QELO_LOG_ERR, "ioplugin->cf_Seek() = %d failed: %d", (int)pos, seek_rc);
        return rc;
    }
    char buf[kBlock];
    for (;;) {
        uint32_t len = 0;
        rc = io->cf_Read(io->priv, buf, kBlock, &len);
        if (rc != 0) {
            QELO_LOG(QELO_LOG_ERR, "ioplugin->cf_Read() = %d failed: %d", (int)len, rc);
            return rc;
        }
        if (len == 0)
            break;
        if (len > kBlock)
            len = kBlock;
        ssize_t n = write(copy->fd(), buf, len);
        if (n != (ssize_t)len) {
            QELO_LOG(QELO_LOG_ERR, "write() = %d failed: %d", (int)n, errno);
            return -97;
        }
        *copied += len;
    }
    rc = ftruncate(copy->fd(), (off_t)*copied);
    if (rc != 0) {
        QELO_LOG(QELO_LOG_ERR, "[SCAN] ftruncate(%d, %ul) = %d failed: %d", copy->fd(), (unsigned)*copied, rc, errno);
        return rc;
    }
    if (log_ok)
        QELO_LOG(QELO_LOG_NOTICE, "[SCAN] ftruncate(%d, %ul) ok", copy->fd(), (unsigned)*copied);
    copy->Close();
    return 0;
}

// The slots a clean calls; a plug-in without them cannot be cleaned.
bool HasSlots(const qelo_ioplugin *io, bool in_place)
{
    if (!io->cf_Seek || !io->cf_Read)
        return false;
    return in_place ? io->cf_SetSize && io->cf_Write : io->cf_Replace != nullptr;
}

// Steps both cleans share: the plug-in's slots, the local copy and the engine's clean of that copy. Only
// the local clean of real-time scans holds sctrl_clean_mutex around the engine.
int CleanLocalCopy(qelo_ioplugin *io, KxC ctx, bool in_place, CleanCopy *copy, uint32_t *copied)
{
    if (!io || !HasSlots(io, in_place)) {
        QELO_LOG(QELO_LOG_ERR, "[SCAN] %s(): ioplugin cannot be cleaned",
                 in_place ? "am_engine_clean_virus" : "am_engine_clean_virus_local");
        return -1;
    }
    int rc = CopyToLocal(io, copy, copied, !in_place);
    if (rc != 0)
        return rc;
    if (!in_place)
        pthread_mutex_lock(&sctrl_clean_mutex);
    rc = KxCleanVirus(ctx, copy->path(), 0, 0, 0);
    int err = errno;
    if (!in_place)
        pthread_mutex_unlock(&sctrl_clean_mutex);
    if (rc == 0)
        return 0;
    if (in_place)
        QELO_LOG(QELO_LOG_ERR, "[SCAN] %s(%s) failed: %d", "KxCleanVirus", copy->path(), rc);
    else
        QELO_LOG(QELO_LOG_ERR, "[SCAN] KxCleanVirus (%s) = %d failed: %s(%d)", copy->path(), rc, strerror(err), err);
    return rc == kEngineCleanFailed ? kCleanFailed : rc;
}

const char *Target(const qelo_scan_result *r)
{
    return r->target ? r->target : "";
}

// One action on the file; the handler's raw result.
int DoAction(qelo_ioplugin *io, KxC ctx, qelo_scan_result *r, unsigned action)
{
    int rc = 0;
    switch (action) {
    case SCTRL_ACTION_DENY:
        QELO_LOG(QELO_LOG_INFO, "[SCAN/%X] sctrl_engine_take_action_local() - Deny Access:%s ret=%d", r->scan_id,
                 Target(r), rc);
        return rc;
    case SCTRL_ACTION_QUARANTINE:
        if (io)
            rc = quarantine_file(io, r, 0);
        else
            QELO_LOG(QELO_LOG_ERR, "[SCAN/%X] sctrl_engine_take_action_local() iolpugin == NULL", r->scan_id);
        QELO_LOG(QELO_LOG_INFO, "[SCAN/%X] sctrl_engine_take_action_local() - quarantine virus file: %s ret=%d",
                 r->scan_id, Target(r), rc);
        return rc;
    case SCTRL_ACTION_CLEAN:
        // Without a plug-in nothing was cleaned: a success here would let the infected file through.
        if (!io) {
            QELO_LOG(QELO_LOG_ERR, "[SCAN/%X] sctrl_engine_take_action_local() iolpugin == NULL", r->scan_id);
            rc = -1;
        } else if (r->profile_type == 1) {
            rc = am_engine_clean_virus_local(io, ctx);
        } else {
            rc = am_engine_clean_virus(io, ctx);
        }
        QELO_LOG(QELO_LOG_INFO, "[SCAN/%X] sctrl_engine_take_action_local() - KxCleanVirus():%s ret=%d", r->scan_id,
                 Target(r), rc);
        return rc;
    case SCTRL_ACTION_DELETE:
        if (!io) {
            QELO_LOG(QELO_LOG_ERR, "[SCAN/%X] sctrl_engine_take_action_local() iolpugin == NULL", r->scan_id);
            rc = -1;
        } else {
            rc = io->cf_Replace ? io->cf_Replace(io->priv, NULL) : -1;
        }
        QELO_LOG(QELO_LOG_INFO, "[SCAN/%X] sctrl_engine_take_action_local() - delete virus file:%s ret=%d", r->scan_id,
                 Target(r), rc);
        return rc;
    case SCTRL_ACTION_PASS:
        QELO_LOG(QELO_LOG_DEBUG, "[SCAN/%X] bypass file: soSubmissionEnabled=%d, pirk_detection_level=%d, target=%s",
                 r->scan_id, r->soSubmissionEnabled, r->pirk_detection_level, Target(r));
        if (r->soSubmissionEnabled == 0 || r->pirk_detection_level <= 1 || r->file_size > kBackupMaxSize)
            return 0;
        if (!io) {
            QELO_LOG(QELO_LOG_ERR,
                     "[SCAN/%X] Backup suspicious file failed - ioplugin == NULL (pirk_detection_level=%d, target=%s)",
                     r->scan_id, r->pirk_detection_level, Target(r));
            return 0;
        }
        rc = quarantine_file(io, r, 1);
        QELO_LOG(QELO_LOG_INFO,
                 "[SCAN/%X] Backup suspicious file done - ret=%d, quarantine_info=%s, quarantine_size=%jd, "
                 "quarantine_type=%d, pirk_detection_level=%d, target=%s",
                 r->scan_id, rc, r->quarantine_file_id ? r->quarantine_file_id : "",
                 (intmax_t)r->quarantine_file_size, r->quarantine_type, r->pirk_detection_level, Target(r));
        return rc;
    default:
        return 0;
    }
}

}  // namespace

int sctrl_action_outcome(int handler_result)
{
    if (handler_result == 0)
        return 0;
    if ((handler_result & 0xff) == 0)
        return -1;
    return (int)(int8_t)(handler_result & 0xff);
}

int sctrl_engine_take_action_local(qelo_ioplugin *io, KxC ctx, qelo_scan_result *result)
{
    if (!result)
        return 0;
    QELO_LOG(QELO_LOG_DEBUG, "[SCAN/%X] sctrl_engine_take_action_local(): taking 1st action: %d", result->scan_id,
             result->action_1st);
    int out = sctrl_action_outcome(DoAction(io, ctx, result, result->action_1st));
    result->act_1st_error_code = out;
    QELO_LOG(QELO_LOG_DEBUG, "[SCAN/%X] sctrl_engine_take_action_local(): 1st action result: %d", result->scan_id, out);
    if (out == 0) {
        result->act_2nd_error_code = 0;
        return 0;
    }
    QELO_LOG(QELO_LOG_DEBUG, "[SCAN/%X] sctrl_engine_take_action_local(): taking 2nd action: %d", result->scan_id,
             result->action_2nd);
    out = sctrl_action_outcome(DoAction(io, ctx, result, result->action_2nd));
    result->act_2nd_error_code = out;
    QELO_LOG(QELO_LOG_DEBUG, "[SCAN/%X] sctrl_engine_take_action_local(): 2nd action result: %d", result->scan_id, out);
    return 0;
}

int am_engine_clean_virus_local(qelo_ioplugin *io, KxC ctx)
{
    CleanCopy copy;
    uint32_t copied = 0;
    int rc = CleanLocalCopy(io, ctx, false, &copy, &copied);
    if (rc != 0)
        return rc;
    KxResource *res = NULL;
    rc = KxOpenResource(const_cast<char *>(copy.path()), KxRESTYPE_PATH, 0, 0, 0, &res);
    if (rc != 0) {
        QELO_LOG(QELO_LOG_ERR, "[SCAN] KxOpenResource(%s) failed.", copy.path());
        if (res)
            KxCloseResource(res);
        return rc;
    }
    rc = io->cf_Replace(io->priv, res);
    if (rc != 0)
        QELO_LOG(QELO_LOG_ERR, "[SCAN] ioplugin->replace() failed.");
    KxCloseResource(res);
    return rc;
}

int am_engine_clean_virus(qelo_ioplugin *io, KxC ctx)
{
    CleanCopy copy;
    uint32_t copied = 0;
    int rc = CleanLocalCopy(io, ctx, true, &copy, &copied);
    if (rc != 0)
        return rc;
    struct stat st;
    if (stat(copy.path(), &st) != 0) {
        QELO_LOG(QELO_LOG_ERR, "[SCAN] %sstat(%s) failed: %d", "", copy.path(), errno);
        return -72;
    }
    if (!copy.OpenForReading()) {
        QELO_LOG(QELO_LOG_ERR, "[SCAN] %sopen(%s) failed: %d", "", copy.path(), errno);
        return -94;
    }
    // The size first: writing the shorter cleaned content over the file would leave the old tail behind.
    rc = io->cf_SetSize(io->priv, (int32_t)st.st_size);
    if (rc != 0) {
        QELO_LOG(QELO_LOG_ERR, "[SCAN] %sioplugin->cf_SetSize(%d) failed: %d", "", (int)copied, rc);
        return rc;
    }
    uint32_t pos = 0;
    int seek_rc = 0;
    rc = SeekToStart(io, &pos, &seek_rc);
    if (rc != 0) {
        QELO_LOG(QELO_LOG_ERR, "[SCAN] %s %d failed: %d", "ioplugin->cf_Seek() =", (int)pos, seek_rc);
        return rc;
    }
    char buf[kBlock];
    for (;;) {
        ssize_t n = read(copy.fd(), buf, kBlock);
        if (n < 0) {
            QELO_LOG(QELO_LOG_ERR, "[SCAN] %s%d", "ioplugin->cf_Read() failed: ", errno);
            return -96;
        }
        if (n == 0)
            break;
        uint32_t written = 0;
        rc = io->cf_Write(io->priv, buf, (uint32_t)n, &written);
        if (rc != 0 || written != (uint32_t)n) {
            QELO_LOG(QELO_LOG_ERR, "[SCAN] %s%d/%d failed: %d", "write() ", (int)written, (int)n, rc);
            // A write that reports success but took less would leave a hole: it fails the clean too.
            return rc != 0 ? rc : -97;
        }
    }
    return 0;
}
