// The local walk (scan type 1): a directory tree under the module's local root walked one entry per run
// call inside the full scan module, each regular file sent to scan control through a descriptor-backed
// I/O plug-in.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "full_scan_core.h"
#include "qelo_common.h"
#include "qelo_event_am.h"
#include "qelo_ioplugin.h"
#include "qelo_log.h"

extern "C" FULL_SCAN_EXPORT const qelo_ioplugin full_scan_local_ioplugin;

namespace {

constexpr int kMaxDepth = 32;
constexpr size_t kPathSize = 1024;

struct WalkState {
    DIR *dirs[kMaxDepth];
    size_t added[kMaxDepth];  // characters each stack entry added to the path
    int depth;
    char path[kPathSize];  // current directory with a trailing "/"
    size_t len;
};

intptr_t Fd(void *priv)
{
    return (intptr_t)priv;
}

int32_t LocalGetSize(void *priv, int32_t *size)
{
    struct stat st;
    int rc = fstat((int)Fd(priv), &st);
    if (rc != 0) {
        QELO_LOG(2, "fstat(%ld) = %d\n", (long)Fd(priv), rc);
        return -1;
    }
    *size = (int32_t)st.st_size;
    return 0;
}

int32_t LocalSeek(void *priv, int32_t offset, uint32_t *new_pos, int32_t whence)
{
    off_t pos = lseek((int)Fd(priv), offset, whence);
    if (pos < 0) {
        QELO_LOG(2, "lseek() = %d\n", (int)pos);
        return -1;
    }
    if (new_pos)
        *new_pos = (uint32_t)pos;
    return 0;
}

int32_t LocalRead(void *priv, void *buf, uint32_t count, uint32_t *nread)
{
    ssize_t n = read((int)Fd(priv), buf, count);
    if (n < 0) {
        QELO_LOG(2, "read() = %d\n", (int)n);
        return -1;
    }
    if (nread)
        *nread = (uint32_t)n;
    return 0;
}

int32_t LocalWrite(void *priv, const void *buf, uint32_t count, uint32_t *nwritten)
{
    ssize_t n = write((int)Fd(priv), buf, count);
    if (n < 0) {
        QELO_LOG(2, "write() = %d\n", (int)n);
        return -1;
    }
    if (nwritten)
        *nwritten = (uint32_t)n;
    return 0;
}

int32_t LocalSetSize(void *priv, int32_t size)
{
    int rc = ftruncate((int)Fd(priv), size);
    if (rc != 0) {
        QELO_LOG(2, "ftruncate() = %d\n", rc);
        return -1;
    }
    return 0;
}

int32_t LocalReplace(void *, void *)
{
    return 0;
}

// Scan control's local quarantine backs a file up through this descriptor and takes its owner and mode
// from here, never from the path (which may name another file by then); only the status block is known.
int32_t LocalGetAttrEx(void *priv, uint64_t kind_mask, void *buf, int32_t *len)
{
    const int32_t need = (int32_t)sizeof(qelo_ioplugin_attr_stat);
    if (kind_mask != QELO_IOPLUGIN_ATTR_STAT || !buf || !len || *len < need)
        return -1;
    struct stat st;
    if (fstat((int)Fd(priv), &st) != 0) {
        QELO_LOG(2, "fstat(%ld) = -1\n", (long)Fd(priv));
        return -1;
    }
    qelo_ioplugin_put_stat_block(buf, &st);
    *len = need;
    return 0;
}

// Opens a subdirectory of the top directory by name, relative to that directory and refusing a symbolic
// link: a link swapped in after the entry was examined is not followed either.
bool PushDir(WalkState *w, const char *name)
{
    size_t n = strlen(name);
    if (w->len + n + 2 > kPathSize)
        return false;
    int fd = openat(dirfd(w->dirs[w->depth - 1]), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR *d = fd >= 0 ? fdopendir(fd) : NULL;
    if (!d) {
        if (fd >= 0)
            close(fd);
        return false;
    }
    memcpy(w->path + w->len, name, n);
    w->path[w->len + n] = '/';
    w->path[w->len + n + 1] = '\0';
    w->dirs[w->depth] = d;
    w->added[w->depth] = n + 1;
    w->depth++;
    w->len += n + 1;
    return true;
}

void PopDir(WalkState *w)
{
    w->depth--;
    closedir(w->dirs[w->depth]);
    w->len -= w->added[w->depth];
    w->path[w->len] = '\0';
}

int LocalInit(qelo_full_scan_ctx *, qelo_full_scan_task *task)
{
    QELO_LOG(6, "local_scan_init()");
    task->op_data = calloc(1, sizeof(WalkState));
    return task->op_data ? 0 : -1;
}

int LocalStart(qelo_full_scan_ctx *, qelo_full_scan_task *task)
{
    QELO_LOG(6, "local_scan_start()");
    auto *w = static_cast<WalkState *>(task->op_data);
    size_t n = strnlen(full_scan_local_root, sizeof(full_scan_local_root));
    if (n == 0 || n + 2 > kPathSize)
        return -1;
    memcpy(w->path, full_scan_local_root, n);
    w->path[n] = '\0';
    if (w->path[n - 1] != '/') {
        w->path[n++] = '/';
        w->path[n] = '\0';
    }
    DIR *d = opendir(w->path);
    if (!d)
        return -1;
    w->dirs[0] = d;
    w->added[0] = n;
    w->depth = 1;
    w->len = n;
    return 0;
}

int LocalStop(qelo_full_scan_ctx *, qelo_full_scan_task *task)
{
    QELO_LOG(6, "local_scan_stop()");
    auto *w = static_cast<WalkState *>(task->op_data);
    while (w && w->depth > 0)
        PopDir(w);
    return 0;
}

int LocalPause(qelo_full_scan_ctx *, qelo_full_scan_task *)
{
    QELO_LOG(6, "local_scan_pause()");
    return 0;
}

int LocalResume(qelo_full_scan_ctx *, qelo_full_scan_task *)
{
    QELO_LOG(6, "local_scan_resume()");
    return 0;
}

int LocalFinished(qelo_full_scan_ctx *, qelo_full_scan_task *task)
{
    QELO_LOG(6, "local_scan_finished()");
    task->command = FULL_SCAN_CMD_STOP;  // the caller holds the module lock
    return 0;
}

int LocalFini(qelo_full_scan_ctx *, qelo_full_scan_task *task)
{
    QELO_LOG(6, "local_scan_fini()");
    LocalStop(nullptr, task);
    free(task->op_data);
    task->op_data = NULL;
    return 0;
}

void CountFailed(qelo_full_scan_ctx *ctx, qelo_full_scan_task *task)
{
    pthread_mutex_lock(&ctx->lock);
    task->failed_count++;
    pthread_mutex_unlock(&ctx->lock);
}

// Relays a detection to the command handler; takes the result.
void RelayResult(qelo_scan_result *result)
{
    qelo_event *e = full_scan_event(QELO_EVENT_CMD_HANDLER, QELO_EVENT_CMD_HANDLER_SCAN_RESULT, result, sizeof(*result),
                                    reinterpret_cast<qelo_event_destructor_fn>(qelo_event_free_scan_result));
    if (!e)
        return;
    // The queue scan control's detections take, which the scan's end line follows.
    e->class_flags = QELO_EVENT_FLAG_SINGLE;
    send_qelo_event_async(e);
    qelo_event_release(e);
}

// Scans the entry name of the directory dir_fd, whose full path is path.
void ScanFile(qelo_full_scan_ctx *ctx, qelo_full_scan_task *task, int dir_fd, const char *name, const char *path)
{
    QELO_LOG(6, "local_scan_run() file: %s", path);
    pthread_mutex_lock(&ctx->lock);
    task->scanned_count++;
    pthread_mutex_unlock(&ctx->lock);
    // Non-blocking, not through a link, and checked on the descriptor: a FIFO or a link planted after the
    // entry was examined would block the worker or lead the scan out of the tree.
    int fd = openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0)
            close(fd);
        CountFailed(ctx, task);
        return;
    }
    auto *req = static_cast<qelo_scan_request *>(calloc(1, sizeof(qelo_scan_request)));
    if (!req) {
        QELO_LOG(2, "allocate scan_request() failed");
        close(fd);
        CountFailed(ctx, task);
        return;
    }
    qelo_copy_fixed(req->vm_id, sizeof(req->vm_id), task->uuid);
    req->profile_type = (uint16_t)task->profile_type;
    req->scan_type = 1;
    req->file_event_type = 0;
    req->request_word = 1;
    req->path = strdup(path);
    req->ioplugin = static_cast<qelo_ioplugin *>(malloc(sizeof(qelo_ioplugin)));
    if (!req->path || !req->ioplugin) {
        QELO_LOG(2, "initiate scan_request failed");
        qelo_event_free_scan_request(req);
        close(fd);
        CountFailed(ctx, task);
        return;
    }
    *req->ioplugin = full_scan_local_ioplugin;
    req->ioplugin->priv = (void *)(intptr_t)fd;
    qelo_event *e = full_scan_event(QELO_EVENT_SCANENGINE, QELO_EVENT_COMMON_SCAN_SYNC, req, sizeof(*req),
                                    reinterpret_cast<qelo_event_destructor_fn>(qelo_event_free_scan_request));
    if (!e) {
        close(fd);
        CountFailed(ctx, task);
        return;
    }
    send_qelo_event_sync(e);
    qelo_scan_result *result = NULL;
    if (e->result && (e->result_size == 0 || e->result_size >= sizeof(qelo_scan_result))) {
        result = static_cast<qelo_scan_result *>(e->result);
        e->result = NULL;
    }
    qelo_event_release(e);
    close(fd);
    if (!result)
        return;
    int kind = result->virus_found;
    if (kind == 2) {
        pthread_mutex_lock(&ctx->lock);
        task->detected_count++;
        pthread_mutex_unlock(&ctx->lock);
        QELO_LOG(2, "full_scan(%s) virus found: %d", path, kind);
        RelayResult(result);
        return;
    }
    if (kind == 3) {
        CountFailed(ctx, task);
        QELO_LOG(2, "full_scan(%s) failed: %d", path, kind);
    } else if (kind == 0) {
        QELO_LOG(2, "full_scan(%s) unknown: %d", path, kind);
    } else {
        QELO_LOG(2, "full_scan(%s) not found: %d", path, kind);
    }
    qelo_event_free_scan_result(result);
}

int LocalRun(qelo_full_scan_ctx *ctx, qelo_full_scan_task *task)
{
    auto *w = static_cast<WalkState *>(task->op_data);
    if (w->depth == 0)
        return -1;
    struct dirent *ent = readdir(w->dirs[w->depth - 1]);
    if (!ent) {
        bool root = w->depth == 1;
        PopDir(w);
        return root ? 1 : 0;
    }
    char full[kPathSize];
    int n = snprintf(full, sizeof(full), "%s%s", w->path, ent->d_name);
    if (n < 0 || (size_t)n >= sizeof(full))
        return 0;
    // The entry itself, never what a symbolic link names: a link may loop back into the tree or lead out of
    // the root into places its writers do not own.
    struct stat st;
    if (fstatat(dirfd(w->dirs[w->depth - 1]), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return 0;
    if (S_ISDIR(st.st_mode)) {
        if (strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0)
            return 0;
        if (w->depth >= kMaxDepth)
            return -1;
        if (!PushDir(w, ent->d_name))
            QELO_LOG(6, "local_scan_run() opendir(%s) failed", full);
        return 0;
    }
    if (S_ISREG(st.st_mode))
        ScanFile(ctx, task, dirfd(w->dirs[w->depth - 1]), ent->d_name, full);
    return 0;
}

}  // namespace

extern "C" {

const qelo_ioplugin full_scan_local_ioplugin = {
    QELO_IOPLUGIN_SIZE_VALUE, NULL, LocalGetSize, LocalSeek, LocalRead, LocalWrite, LocalSetSize, LocalReplace,
    NULL, LocalGetAttrEx, NULL, NULL, NULL};

const qelo_full_scan_op qelo_full_scan_local_op = {LocalInit, LocalStart, LocalStop,     LocalPause,
                                                   LocalResume, LocalRun, LocalFinished, LocalFini};

}  // extern "C"
