#include "quarantine.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "brisel.h"
#include "metainvUtil.h"
#include "pirk.h"
#include "qelo_common.h"
#include "qelo_log.h"
#include "qelo_plain_name.h"
#include "qelo_util.h"
#include "scanctrl_hash_values.h"

extern "C" {

qtn_info_t qtn_info = {0, QTN_STATUS_NORMAL, 0};
pthread_mutex_t qtn_info_lock = PTHREAD_MUTEX_INITIALIZER;
uint64_t dedup_cache_ttl = 43200;
uint32_t quarantine_wait_slice_ms = 10000;

}  // extern "C"

namespace {

// The limits of the global configuration, as 64-bit values.
struct QtnLimits {
    int64_t max_file_size_b = 100000;
    int64_t max_space_mb = 10;
    int64_t max_guest_space_mb = 10;  // kept; no check uses it
    int64_t auto_purge = 0;
};
QtnLimits g_limits;

// One backup, on the caller's stack.
struct qtn_worker {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    const char *src;
    const char *dst;
    int32_t result;
    int32_t done;

    qtn_worker(const char *source, const char *target) : src(source), dst(target), result(0), done(0)
    {
        pthread_mutex_init(&mutex, NULL);
        pthread_cond_init(&cond, NULL);
    }
    ~qtn_worker()
    {
        pthread_cond_destroy(&cond);
        pthread_mutex_destroy(&mutex);
    }
    qtn_worker(const qtn_worker &) = delete;
    qtn_worker &operator=(const qtn_worker &) = delete;
};

class InfoLock {
public:
    InfoLock() { pthread_mutex_lock(&qtn_info_lock); }
    ~InfoLock() { Unlock(); }
    void Unlock()
    {
        if (held_) {
            held_ = false;
            pthread_mutex_unlock(&qtn_info_lock);
        }
    }

private:
    bool held_ = true;
};

// Whole 4-KiB blocks, in kB.
uint64_t SizeToKb(uint64_t bytes)
{
    return (bytes / 4096 + (bytes % 4096 ? 1 : 0)) * 4;
}

// Writes all of buf unless the descriptor fails; the count written.
size_t WriteAll(int fd, const char *buf, size_t len)
{
    size_t off = 0;
    while (off < len) {
        ssize_t w = write(fd, buf + off, len - off);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        off += (size_t)w;
    }
    return off;
}

std::string QuarantineFolder(const char *vm)
{
    return std::string(QTN_GUESTS_DIR "/") + vm + "/" QTN_FOLDER_NAME "/";
}

int64_t FileSizeOrZero(const std::string &path)
{
    struct stat st;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    int64_t size = fstat(fd, &st) == 0 ? (int64_t)st.st_size : 0;
    close(fd);
    return size;
}

// The file's size through the plug-in: the 64-bit callback when there is one. A 32-bit size that reads
// negative is a file above 2 GiB, so it stays negative here and fails the size limit.
int32_t PluginFileSize(qelo_ioplugin *io, int64_t *size)
{
    if (io->cf_GetSizeEx) {
        uint64_t s = 0;
        int32_t rc = io->cf_GetSizeEx(io->priv, &s);
        if (rc == 0)
            *size = s > (uint64_t)INT64_MAX ? -1 : (int64_t)s;
        return rc;
    }
    if (io->cf_GetSize) {
        int32_t s = 0;
        int32_t rc = io->cf_GetSize(io->priv, &s);
        if (rc == 0)
            *size = s;
        return rc;
    }
    return -1;
}

// Tells the command handler once that the quarantine is full; the caller holds qtn_info_lock.
void send_qtn_full_event(const char *vm, uint64_t used_kb, uint64_t file_size)
{
    if (qtn_info.full_status != QTN_STATUS_NORMAL)
        return;
    qelo_qtn_full_t *full = static_cast<qelo_qtn_full_t *>(calloc(1, sizeof(qelo_qtn_full_t)));
    if (!full) {
        QELO_LOG(QELO_LOG_CRIT, "calloc(qelo_qtn_full_t) failed");
        return;
    }
    qelo_copy_fixed(full->vm_id, sizeof(full->vm_id), vm);
    full->limit_kind = QELO_QTN_LIMIT_GLOBAL;
    full->used_kb = used_kb;
    full->max_space_mb = (uint64_t)g_limits.max_space_mb;
    full->file_size = file_size;
    qelo_event *e = qelo_event_alloc(0);
    if (!e) {
        free(full);
        QELO_LOG(QELO_LOG_CRIT, "qelo_event_alloc() failed");
        return;
    }
    e->destination = QELO_EVENT_CMD_HANDLER;
    e->source = QELO_EVENT_SCANENGINE;
    e->event_id = QELO_EVENT_CMD_HANDLER_QTN_FULL;
    e->payload = full;
    e->payload_size = sizeof(*full);
    e->payload_destructor = free;
    int rc = send_qelo_event_async(e);
    // The bus holds its own reference while the event travels.
    qelo_event_release(e);
    if (rc == 0)
        qtn_info.full_status = QTN_STATUS_FULL_REPORTED;
    else
        QELO_LOG(QELO_LOG_CRIT, "send_qelo_event_sync(QTN_FULL) failed: %d", rc);
}

// Size and space limits of one file: true when it may go into the quarantine.
bool quarantine_ok(const char *vm, int64_t size)
{
    InfoLock lock;
    QELO_LOG(QELO_LOG_DEBUG, "file size %" PRId64 ", max_quarantined_file_size_b %" PRId64, size,
             g_limits.max_file_size_b);
    bool ok = size >= 0 && size <= g_limits.max_file_size_b;
    if (ok && g_limits.auto_purge) {
        QELO_LOG(QELO_LOG_DEBUG, "skip check global usage since auto-purge quarantine folder is enabled");
    } else if (ok) {
        uint64_t file_kb = SizeToKb((uint64_t)size);
        // The limit is in MB, the usage in kB.
        uint64_t limit_kb = g_limits.max_space_mb > 0 ? (uint64_t)g_limits.max_space_mb * 1024 : 0;
        QELO_LOG(QELO_LOG_DEBUG, "check used %ld + sz kB %ld > %ld", (long)qtn_info.used, (long)file_kb,
                 (long)limit_kb);
        ok = qtn_info.used + file_kb < limit_kb;
        if (!ok)
            send_qtn_full_event(vm, qtn_info.used, (uint64_t)size);
    }
    lock.Unlock();
    if (!ok)
        QELO_LOG(QELO_LOG_INFO, "qtn space check failed");
    return ok;
}

// Copies the file through the plug-in into fd.
int copy_file(qelo_ioplugin *io, int fd, int64_t size)
{
    if (!io->cf_Seek || !io->cf_Read)
        return -1;
    uint32_t pos = 0;
    int32_t rc = io->cf_Seek(io->priv, 0, &pos, 0);
    if (rc != 0)
        return rc;
    static const size_t kChunk = 16384;
    char *buf = static_cast<char *>(malloc(kChunk));
    if (!buf)
        return QTN_RC_COPY;
    int64_t left = size;
    while (left > 0) {
        uint32_t want = (uint32_t)(left < (int64_t)kChunk ? left : (int64_t)kChunk);
        uint32_t got = 0;
        rc = io->cf_Read(io->priv, buf, want, &got);
        if (rc != 0) {
            QELO_LOG(QELO_LOG_ERR, "[SCAN] %s%d", "quarantine, cf_Read() failed ", rc);
            break;
        }
        if (got == 0) {
            QELO_LOG(QELO_LOG_ERR, "[SCAN] cf_Read() 0 Bytes (sz = %d). ", (int)left);
            break;
        }
        if (got > want)
            got = want;
        if (WriteAll(fd, buf, got) < got)
            break;
        left -= got;
    }
    free(buf);
    if (left != 0) {
        QELO_LOG(QELO_LOG_ERR, "[SCAN] %s%d", "quarantine failed ", (int)left);
        return QTN_RC_COPY;
    }
    return 0;
}

// Gives the working copy the owner, group and mode of the file the plug-in reads (the plug-in answers from
// its own descriptor). Set-user and set-group ids are dropped: the copy, and what is restored from it,
// must never become a program that runs with the owner's rights.
int copy_file_attr(qelo_ioplugin *io, int fd)
{
    if (!io->cf_GetAttrEx)
        return -1;
    qelo_ioplugin_attr_stat block;
    memset(&block, 0, sizeof(block));
    int32_t len = (int32_t)sizeof(block);
    int32_t rc = io->cf_GetAttrEx(io->priv, QELO_IOPLUGIN_ATTR_STAT, &block, &len);
    if (rc != 0)
        return rc;
    if (len < (int32_t)sizeof(block) || block.kind != QELO_IOPLUGIN_ATTR_STAT)
        return -1;
    if (fchown(fd, (uid_t)block.uid, (gid_t)block.gid) != 0 ||
        fchmod(fd, (mode_t)(block.mode & 07777 & ~(mode_t)(S_ISUID | S_ISGID))) != 0)
        return -1;
    return 0;
}

// Writes path and its NUL into the ".inf" file; the caller holds qtn_info_lock.
int save_qtn_info(const std::string &inf, const char *path)
{
    int fd = open(inf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        int e = errno;
        QELO_LOG(QELO_LOG_ERR, "quarantine failed - save_qnt_info(%s,%s): %s(%d)", inf.c_str(), path, strerror(e), e);
        return QTN_RC_CREATE;
    }
    size_t len = strlen(path) + 1;
    size_t off = WriteAll(fd, path, len);
    int e = errno;
    if (close(fd) != 0 && off == len) {
        e = errno;
        off = 0;
    }
    if (off < len) {
        QELO_LOG(QELO_LOG_ERR, "quarantine failed - save_qnt_info(%s,%s): %s(%d)", inf.c_str(), path, strerror(e), e);
        unlink(inf.c_str());
        return QTN_RC_INF_WRITE;
    }
    return 0;
}

void exec_KxEncBackupFile(qtn_worker *w)
{
    struct stat st;
    bool have_st = stat(w->src, &st) == 0;
    if (!have_st)
        QELO_LOG(QELO_LOG_ERR, "stat() error %d", errno);
    int rc = KxEncBackupFile(w->src, w->dst);
    if (rc == 0 && have_st && chown(w->dst, st.st_uid, st.st_gid) != 0)
        QELO_LOG(QELO_LOG_ERR, "chown() error %d", errno);
    pthread_mutex_lock(&w->mutex);
    w->result = rc;
    w->done = 1;
    pthread_cond_signal(&w->cond);
    pthread_mutex_unlock(&w->mutex);
}

void *BackupThread(void *arg)
{
    exec_KxEncBackupFile(static_cast<qtn_worker *>(arg));
    return NULL;
}

// Runs the backup on a thread of its own; while it runs, the plug-in is touched after every slice so
// that the front end serving the file keeps it open. The caller holds qtn_info_lock throughout.
int RunBackupThreaded(qelo_ioplugin *io, qtn_worker *w)
{
    pthread_t tid;
    int rc = pthread_create(&tid, NULL, BackupThread, w);
    if (rc != 0)
        return rc;
    pthread_mutex_lock(&w->mutex);
    while (!w->done) {
        struct timespec deadline;
        QELOTimeUpdateAddAbsTimeWithUs(deadline, (uint64_t)quarantine_wait_slice_ms * 1000);
        while (!w->done) {
            if (pthread_cond_timedwait(&w->cond, &w->mutex, &deadline) == ETIMEDOUT)
                break;
        }
        if (w->done)
            break;
        pthread_mutex_unlock(&w->mutex);
        uint32_t pos = 0, got = 0;
        char tick[4];
        if (io->cf_Seek)
            (void)io->cf_Seek(io->priv, -4, &pos, 2);
        if (io->cf_Read)
            (void)io->cf_Read(io->priv, tick, sizeof(tick), &got);
        QELO_LOG(QELO_LOG_INFO, "quarantine_file(): force tick");
        pthread_mutex_lock(&w->mutex);
    }
    rc = w->result;
    pthread_mutex_unlock(&w->mutex);
    pthread_join(tid, NULL);
    return rc;
}

// The target of a restore must name one absolute place: no "." or ".." component can move it.
bool IsSafeRestoreTarget(const char *path)
{
    if (!path || path[0] != '/')
        return false;
    const char *p = path;
    while (*p) {
        while (*p == '/')
            p++;
        const char *end = strchr(p, '/');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        if ((len == 1 && p[0] == '.') || (len == 2 && p[0] == '.' && p[1] == '.'))
            return false;
        p += len;
    }
    return true;
}

// The text of an ".inf" file: 1 read, 0 absent or empty, -1 unreadable or longer than a path can be.
int ReadInf(const std::string &inf, std::string *out)
{
    int fd = open(inf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return 0;
    std::string text;
    char buf[4096];
    int rc = 1;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            rc = 0;
            break;
        }
        if (n == 0)
            break;
        text.append(buf, (size_t)n);
        if (text.size() > PATH_MAX) {
            rc = -1;
            break;
        }
    }
    close(fd);
    if (rc != 1)
        return rc;
    size_t nul = text.find('\0');
    if (nul != std::string::npos)
        text.resize(nul);
    if (text.empty())
        return 0;
    *out = text;
    return 1;
}

// Removes the ".qtn" of an item and lowers the usage by it; then ".inf" and ".meta" go. The ".qtn" was
// found by stat() before, with size qtn_size.
int RemoveItem(const std::string &qtn, const std::string &inf, const std::string &meta, int64_t qtn_size)
{
    {
        InfoLock lock;
        if (unlink(qtn.c_str()) != 0) {
            int rc = -1;
            QELO_LOG(QELO_LOG_ERR, "ERROR unlink() %d", rc);
            return rc;
        }
        qtn_info.last_update = time(NULL);
        uint64_t kb = SizeToKb((uint64_t)(qtn_size > 0 ? qtn_size : 0));
        // The usage counted the file, not its backup: never let the difference wrap below zero.
        qtn_info.used = qtn_info.used > kb ? qtn_info.used - kb : 0;
    }
    unlink(inf.c_str());
    unlink(meta.c_str());
    return 0;
}

// Closes a descriptor when it goes out of scope.
class FdCloser {
public:
    explicit FdCloser(int fd = -1) : fd_(fd) {}
    ~FdCloser() { Close(); }
    FdCloser(const FdCloser &) = delete;
    FdCloser &operator=(const FdCloser &) = delete;
    int get() const { return fd_; }
    // Closes the descriptor now, for a caller who must see whether the close failed.
    int Close()
    {
        int fd = fd_;
        fd_ = -1;
        return fd >= 0 ? close(fd) : 0;
    }

private:
    int fd_;
};

// Opens the folder of the absolute path target one component at a time from "/", never following a
// link, so that nobody who controls a folder on the way can send the restore elsewhere. Gives the
// folder's descriptor and the last component in *leaf; -1 (errno set) with the part of the path that
// could not be opened in *failed.
int OpenTargetFolder(const std::string &target, std::string *leaf, std::string *failed)
{
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos < target.size()) {
        size_t end = target.find('/', pos);
        if (end == std::string::npos)
            end = target.size();
        if (end > pos)
            parts.push_back(target.substr(pos, end - pos));
        pos = end + 1;
    }
    // A path ending in "/" names a folder, not a file to restore.
    if (parts.empty() || target.back() == '/') {
        *failed = target;
        errno = EISDIR;
        return -1;
    }
    *leaf = parts.back();
    parts.pop_back();
    std::string walked;
    int dfd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
        *failed = "/";
        return -1;
    }
    for (const std::string &part : parts) {
        walked += "/" + part;
        int next = openat(dfd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int e = errno;
        close(dfd);
        if (next < 0) {
            *failed = walked;
            errno = e;
            return -1;
        }
        dfd = next;
    }
    return dfd;
}

// Puts the content of src under the name leaf in the folder dfd with the given owner and mode. The file
// is made afresh beside its place and renamed over it, so a name already there (a symbolic or a hard link
// included) is replaced, never written through; owner and mode are set on the new file's descriptor.
// 0, or -1 with *what naming the failed step; a failed fchown gives its own result.
int PlaceRestoredFile(int dfd, const std::string &leaf, int src, uid_t uid, gid_t gid, mode_t mode, const char **what)
{
    static unsigned counter = 0;
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        char suffix[40];
        snprintf(suffix, sizeof(suffix), ".qtn%ld.%u", (long)getpid(),
                 __atomic_add_fetch(&counter, 1, __ATOMIC_RELAXED));
        tmp = "." + leaf.substr(0, 200) + suffix;
        fd = openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        *what = "create";
        return -1;
    }
    FdCloser out(fd);
    int rc = 0;
    char buf[16384];
    for (;;) {
        ssize_t n = read(src, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || (n > 0 && WriteAll(fd, buf, (size_t)n) < (size_t)n)) {
            *what = "write";
            rc = -1;
            break;
        }
        if (n == 0)
            break;
    }
    // Owner first: a change of owner may clear mode bits that were set before it.
    if (rc == 0 && (rc = fchown(fd, uid, gid)) != 0)
        *what = "chown";
    if (rc == 0 && fchmod(fd, mode & 07777) != 0) {
        *what = "chmod";
        rc = -1;
    }
    if (rc == 0) {
        if (out.Close() != 0) {
            *what = "write";
            rc = -1;
        }
    }
    if (rc == 0 && renameat(dfd, tmp.c_str(), dfd, leaf.c_str()) != 0) {
        *what = "rename";
        rc = -1;
    }
    if (rc != 0) {
        int e = errno;
        unlinkat(dfd, tmp.c_str(), 0);
        errno = e;
    }
    return rc;
}

// Restores the backup qtn to target: the engine decrypts it into a file of the quarantine folder, and
// that content is placed into the target's folder opened without following links, owned like the ".qtn".
int RestoreToTarget(const std::string &qtn, const std::string &target, const struct stat &owner)
{
    std::string leaf, failed;
    FdCloser dir(OpenTargetFolder(target, &leaf, &failed));
    if (dir.get() < 0) {
        int e = errno;
        QELO_LOG(QELO_LOG_ERR, "ERROR restore target [%s]: folder %s is a link or cannot be opened: %s(%d)",
                 target.c_str(), failed.c_str(), strerror(e), e);
        return -1;
    }
    struct stat st;
    if (fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        QELO_LOG(QELO_LOG_ERR, "ERROR restore target [%s] is a link", target.c_str());
        return -1;
    }
    std::string plain = QuarantineFolder(QTN_LOCAL_VM_ID) + ".restore.XXXXXX";
    int pfd = mkostemp(&plain[0], O_CLOEXEC);
    if (pfd < 0) {
        int e = errno;
        QELO_LOG(QELO_LOG_ERR, "ERROR restore target [%s]: mkstemp(%s): %s(%d)", target.c_str(), plain.c_str(),
                 strerror(e), e);
        return -1;
    }
    close(pfd);
    int rc = KxRestoreFile(qtn.c_str(), plain.c_str());
    if (rc != 0) {
        unlink(plain.c_str());
        QELO_LOG(QELO_LOG_ERR, "ERROR KxReStoreFile() %d", rc);
        return rc;
    }
    // The decrypted copy is only read through this descriptor; its name goes at once.
    FdCloser src(open(plain.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    unlink(plain.c_str());
    struct stat pst;
    if (src.get() < 0 || fstat(src.get(), &pst) != 0) {
        int e = errno;
        QELO_LOG(QELO_LOG_ERR, "ERROR restore target [%s]: reading %s: %s(%d)", target.c_str(), plain.c_str(),
                 strerror(e), e);
        return -1;
    }
    const char *what = "";
    rc = PlaceRestoredFile(dir.get(), leaf, src.get(), owner.st_uid, owner.st_gid, pst.st_mode, &what);
    if (rc != 0) {
        int e = errno;
        if (strcmp(what, "chown") == 0)
            QELO_LOG(QELO_LOG_ERR, "ERROR chown() %d", rc);
        else
            QELO_LOG(QELO_LOG_ERR, "ERROR restore target [%s]: %s failed: %s(%d)", target.c_str(), what, strerror(e),
                     e);
    }
    return rc;
}

}  // namespace

char *get_file_sha256(const char *path)
{
    struct stat st;
    if (!path || stat(path, &st) != 0) {
        int e = errno;
        QELO_LOG(QELO_LOG_ERR, "stat() failed for %s: %s (%d)", path ? path : "", strerror(e), e);
        return NULL;
    }
    MetaInvUtil meta;
    MetaUtilQueryOption_t option = {};
    option.queryFlags = ZQINV_QUERY_SHA256;
    option.invOperation = 1;
    option.option = METAINV_OPTION_IGNORE_SIZE_LIMIT;
    option.ownerId = QTN_LOCAL_VM_ID;
    option.path = path;
    option.size = (uint64_t)st.st_size;
    option.mtime = (uint64_t)st.st_mtime;
    meta.SetQueryOption(option);
    MetaUtilUserData_t user = {NULL, NULL};  // the module opens the file itself
    meta.SetPrivateUserData(user);
    int rc = meta.QueryMeta();
    if (rc != METAINV_UTIL_OK) {
        QELO_LOG(QELO_LOG_DEBUG, "[SCAN] QueryMeta() failed. mataInvUtilRc=%d", rc);
        return NULL;
    }
    char *text = static_cast<char *>(calloc(1, 65));
    if (!text) {
        QELO_LOG(QELO_LOG_ERR, "[SCAN] Memory allocation failed for sha256String.");
        return NULL;
    }
    rc = meta.GetFileSHA256String(text, 65);
    if (rc != METAINV_UTIL_OK) {
        QELO_LOG(QELO_LOG_ERR, "[SCAN] GetFileSHA256() failed. mataInvUtilRc=%d", rc);
        free(text);
        return NULL;
    }
    return text;
}

extern "C" {

void quarantine_context_clear(qelo_scan_result *ctx)
{
    if (!ctx) {
        QELO_LOG(QELO_LOG_NOTICE, "quarantine_ctx_destroy() ctx is NULL");
        return;
    }
    free(ctx->quarantine_file_id);
    free(ctx->quarantine_file_path);
    free(ctx->quarantine_file_sha256);
    ctx->quarantine_file_id = NULL;
    ctx->quarantine_file_path = NULL;
    ctx->quarantine_file_sha256 = NULL;
    ctx->quarantine_file_size = 0;
    ctx->quarantine_type = 0;
}

void quarantine_context_update(qelo_scan_result *ctx, const char *id, int64_t size, int32_t type, const char *path)
{
    QELO_LOG(QELO_LOG_INFO, ">> quarantine_context_update() called with info=%s, qsz=%ld, qtype=%d, qpath=%s",
             id ? id : "NULL", (long)size, type, path ? path : "NULL");
    if (!ctx || !id || size < 0) {
        QELO_LOG(QELO_LOG_ERR, "quarantine_context_update() invalid parameters");
        return;
    }
    quarantine_context_clear(ctx);
    ctx->quarantine_file_id = strdup(id);
    ctx->quarantine_file_size = (uint64_t)size;
    ctx->quarantine_type = type;
    if (path) {
        char resolved[1024];
        if (strlen(path) >= sizeof(resolved) || !realpath(path, resolved)) {
            QELO_LOG(QELO_LOG_ERR, "realpath() failed for %s: %s", path, strerror(errno));
        } else {
            QELO_LOG(QELO_LOG_DEBUG, "realpath() for %s -> %s", path, resolved);
            ctx->quarantine_file_path = strdup(resolved);
            if (!ctx->quarantine_file_path)
                QELO_LOG(QELO_LOG_ERR, "Failed to allocate memory for quarantineFilePath for %s: %s", path,
                         strerror(errno));
            else
                ctx->quarantine_file_sha256 = get_file_sha256(ctx->quarantine_file_path);
        }
    }
    QELO_LOG(QELO_LOG_INFO, "<< quarantine_context_update() info=%s, qsz=%lu, qtype=%d, qpath=%s, qsha256=%s",
             ctx->quarantine_file_id ? ctx->quarantine_file_id : "NULL", (unsigned long)ctx->quarantine_file_size,
             ctx->quarantine_type, ctx->quarantine_file_path ? ctx->quarantine_file_path : "NULL",
             ctx->quarantine_file_sha256 ? ctx->quarantine_file_sha256 : "NULL");
}

int quarantine_file(qelo_ioplugin *io, qelo_scan_result *result, int copy_mode)
{
    if (!io || !result) {
        QELO_LOG(QELO_LOG_ERR, "quarantine_file() invalid parameters");
        return -1;
    }
    // The VM id becomes a folder name: it must name one folder below "../guests".
    if (!qelo_is_plain_name(result->vm_id, sizeof(result->vm_id))) {
        QELO_LOG(QELO_LOG_ERR, "quarantine_file() invalid VM id");
        return QTN_RC_CREATE;
    }
    const char *vm = result->vm_id;
    const char *src = (result->target_aux && result->target_aux[0]) ? result->target_aux : result->target;
    if (!src) {
        QELO_LOG(QELO_LOG_ERR, "quarantine_file() invalid parameters");
        return -1;
    }

    int64_t size = 0;
    int32_t rc = PluginFileSize(io, &size);
    if (rc != 0)
        return rc;
    if (!quarantine_ok(vm, size))
        return QTN_RC_NO_SPACE;

    if (!result->file_digest_1 || !result->file_digest_2) {
        rc = SctrlCalculateFileSHA1Hash(io, result);
        if (rc != 0) {
            QELO_LOG(QELO_LOG_ERR, "Calculate quarantine SHA1 failed: ret=%d, target=%s", rc, src);
            return rc;
        }
        QELO_LOG(QELO_LOG_INFO, "[SCAN/%X] fileSHA1=%s, pathSHA1=%s, target=%s", result->scan_id,
                 result->file_sha1 ? result->file_sha1 : "", result->file_hash_text_4 ? result->file_hash_text_4 : "",
                 src);
    }

    const std::string folder = QuarantineFolder(vm);
    std::string work, id;
    int64_t qsize = 0;
    int fd = -1;
    if (copy_mode == QTN_MODE_QUARANTINE) {
        work = folder + "XXXXXX";
        fd = mkostemp(&work[0], O_CLOEXEC);
        if (fd < 0) {
            QELO_LOG(QELO_LOG_ERR, "quarantine failed - mkstemp(%s): %s(%d)", work.c_str(), strerror(errno), errno);
            return QTN_RC_CREATE;
        }
    } else {
        if (!result->virus_info_head) {
            QELO_LOG(QELO_LOG_ERR, "No virus_info for querying dedup cache");
            return -1;
        }
        char name[QTN_DEDUP_NAME_SIZE] = {};
        uint32_t name_len = sizeof(name);
        uint32_t status = query_copy_file(folder.c_str(), result->file_digest_1, result->file_digest_2,
                                          result->pirk_detection_level, result->virus_info_head->virus_name,
                                          dedup_cache_ttl, &name_len, name);
        // The name comes from an outside library and becomes a file name: anything but one plain name
        // inside its buffer is treated as an error answer.
        bool plain = qelo_is_plain_name(name, sizeof(name)) != 0;
        QELO_LOG(QELO_LOG_DEBUG,
                 "Brisel Query: pirk_detection_level=%d, virus_name=%s, dedup_cache_ttl=%lu, status=0x%08X, "
                 "copyFileName=%s, target=%s",
                 result->pirk_detection_level, result->virus_info_head->virus_name, (unsigned long)dedup_cache_ttl,
                 status, plain ? name : "", src);
        if (status == BRISEL_STATUS_HIT) {
            QELO_LOG(QELO_LOG_INFO, "Brisel HIT: give up copying file %s", src);
            return 0;
        }
        if (status == BRISEL_STATUS_TTL_EXPIRED && plain) {
            id = name;
            qsize = FileSizeOrZero(folder + id + ".qtn");
            QELO_LOG(QELO_LOG_INFO, "Brisel TTL EXPIRED: send event again (qid=%s, qsz=%lu, target=%s)", id.c_str(),
                     (unsigned long)qsize, src);
            if (qsize > 0)
                quarantine_context_update(result, id.c_str(), qsize, copy_mode, (folder + id + ".qtn").c_str());
            QELO_LOG(QELO_LOG_INFO, "%s() (%s) ret=%d qid=%s qsz=%ld", __func__, src, 0, id.c_str(), (long)qsize);
            return 0;
        }
        if (status != BRISEL_STATUS_MISS || !plain) {
            QELO_LOG(QELO_LOG_ERR, "Brisel Error: status=0x%.08X, give up copying file %s", status, src);
            return 0;
        }
        work = folder + name;
        fd = open(work.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            QELO_LOG(QELO_LOG_ERR, "quarantine failed - open(%s): %s(%d)", work.c_str(), strerror(errno), errno);
            return QTN_RC_CREATE;
        }
        QELO_LOG(QELO_LOG_INFO, "Brisel MISS: copy %s to %s", src, work.c_str());
    }
    const std::string qtn = work + ".qtn";
    const std::string inf = work + ".inf";

    time_t now = time(NULL);
    // Held from the copy to the end of the backup: quarantines are serialised and the usage never sees
    // half an item. Every early return below releases it and leaves no working copy.
    InfoLock lock;
    qtn_worker w(src, qtn.c_str());
    int backup_rc;
    if (strcmp(vm, QTN_LOCAL_VM_ID) == 0) {
        // The backup is made from the file the scan read, through the plug-in's descriptor: the path
        // may name another file by now, and the file removed below is the plug-in's.
        rc = copy_file(io, fd, size);
        if (rc == 0) {
            rc = copy_file_attr(io, fd);
            if (rc != 0)
                QELO_LOG(QELO_LOG_ERR, "quarantine failed - copy_filte_attr() = %d", rc);
        }
        close(fd);
        if (rc != 0) {
            unlink(work.c_str());
            return rc;
        }
        w.src = work.c_str();
        // A backup of the working copy stores the copy's name; the ".inf" keeps where the file really was.
        if ((rc = save_qtn_info(inf, src)) != 0) {
            unlink(work.c_str());
            return rc;
        }
        exec_KxEncBackupFile(&w);
        backup_rc = w.result;
        if (backup_rc != 0)
            unlink(inf.c_str());
    } else {
        rc = copy_file(io, fd, size);
        close(fd);
        if (rc != 0) {
            unlink(work.c_str());
            return rc;
        }
        w.src = work.c_str();
        backup_rc = RunBackupThreaded(io, &w);
    }

    unlink(work.c_str());
    if (backup_rc != 0) {
        lock.Unlock();
        QELO_LOG(QELO_LOG_ERR, "[SCAN] %s quarantine_file(): KxEncBackupFile() failed.: %d", "", backup_rc);
        return (backup_rc == -1 || backup_rc == -2 || backup_rc == -3) ? QTN_RC_BACKUP : backup_rc;
    }
    qtn_info.last_update = now;
    qtn_info.used += SizeToKb((uint64_t)size);
    lock.Unlock();
    size_t slash = work.rfind('/');
    id = work.substr(slash + 1);
    qsize = FileSizeOrZero(qtn);

    int ret = 0;
    if (copy_mode == QTN_MODE_QUARANTINE) {
        ret = io->cf_Replace ? io->cf_Replace(io->priv, NULL) : -1;
        if (ret != 0) {
            ret = io->cf_SetSize ? io->cf_SetSize(io->priv, 0) : -1;
            if (ret != 0)
                QELO_LOG(QELO_LOG_ERR, "[SCAN] %s quarantine_file() - cf_Replace()/cf_SetSize() failed: %d", "", ret);
        }
    }
    if (qsize > 0)
        quarantine_context_update(result, id.c_str(), qsize, copy_mode, qtn.c_str());
    QELO_LOG(QELO_LOG_INFO, "%s() (%s) ret=%d qid=%s qsz=%ld", __func__, src, ret, id.c_str(), (long)qsize);
    return ret;
}

int restore_file(const char *id)
{
    // The id comes from the agent: it must be one plain name inside the local host's quarantine folder.
    if (!qelo_is_plain_name(id, QTN_ITEM_ID_SIZE)) {
        QELO_LOG(QELO_LOG_ERR, "restore_file() invalid quarantine id");
        return -1;
    }
    const std::string base = QuarantineFolder(QTN_LOCAL_VM_ID) + id;
    const std::string qtn = base + ".qtn", inf = base + ".inf", meta = base + ".meta";
    QELO_LOG(QELO_LOG_INFO, "-->%s() %s (%s)", __func__, id, qtn.c_str());
    int rc;
    struct stat st;
    if (stat(qtn.c_str(), &st) != 0) {
        QELO_LOG(QELO_LOG_ERR, "ERROR stat (%s) = %d", qtn.c_str(), errno);
        rc = QTN_RC_NOT_FOUND;
    } else {
        KxBackupInfo info;
        memset(&info, 0, sizeof(info));
        rc = KxGetBackupFileInfo(qtn.c_str(), &info);
        if (rc != 0) {
            QELO_LOG(QELO_LOG_ERR, "ERROR KxGetBackupFileInfo() %d", rc);
        } else {
            info.bi_FileName[sizeof(info.bi_FileName) - 1] = '\0';
            std::string target;
            int have = ReadInf(inf, &target);
            if (have < 0) {
                QELO_LOG(QELO_LOG_ERR, "ERROR reading %s: longer than a path", inf.c_str());
                rc = -1;
            } else {
                if (have == 0)
                    target = info.bi_FileName;
                QELO_LOG(QELO_LOG_INFO, "FileName [%s]\n", info.bi_FileName);
                QELO_LOG(QELO_LOG_INFO, "PlatformName [%.32s]\n", info.bi_Platform);
                QELO_LOG(QELO_LOG_INFO, "FileAttrib [%ld]\n", (long)info.bi_Attributes);
                QELO_LOG(QELO_LOG_INFO, "IsUnicode [%x]\n", info.bi_IsUnicode);
                QELO_LOG(QELO_LOG_INFO, "backupTime [%x]\n", info.bi_BackupTime);
                QELO_LOG(QELO_LOG_INFO, "====================================\n");
                QELO_LOG(QELO_LOG_INFO, "src [%s] --> target [%s]\n", qtn.c_str(), target.c_str());
                // The target comes from files of the folder: only an absolute path without "." or ".."
                // components is written to.
                if (!IsSafeRestoreTarget(target.c_str())) {
                    QELO_LOG(QELO_LOG_ERR, "ERROR restore target [%s] is not an absolute plain path", target.c_str());
                    rc = -1;
                } else if ((rc = RestoreToTarget(qtn, target, st)) == 0) {
                    return RemoveItem(qtn, inf, meta, (int64_t)st.st_size);
                }
            }
        }
    }
    QELO_LOG(QELO_LOG_DEBUG, "<-- %s() (%s)", __func__, id);
    return rc;
}

int delete_file(const char *path)
{
    // The path comes from the agent: only "../guests/<VM id>/quarantined/<id>" with two plain names.
    static const char kHead[] = QTN_GUESTS_DIR "/";
    static const char kMid[] = "/" QTN_FOLDER_NAME "/";
    bool ok = path && strncmp(path, kHead, sizeof(kHead) - 1) == 0;
    if (ok) {
        const char *vm = path + sizeof(kHead) - 1;
        const char *slash = strchr(vm, '/');
        ok = slash && strncmp(slash, kMid, sizeof(kMid) - 1) == 0;
        if (ok) {
            std::string vm_id(vm, (size_t)(slash - vm));
            const char *id = slash + sizeof(kMid) - 1;
            ok = qelo_is_plain_name(vm_id.c_str(), QELO_VM_ID_SIZE) && qelo_is_plain_name(id, QTN_ITEM_ID_SIZE);
        }
    }
    if (!ok) {
        QELO_LOG(QELO_LOG_ERR, "delete_file() invalid quarantine item path");
        return -1;
    }
    const std::string base = path;
    const std::string qtn = base + ".qtn", inf = base + ".inf", meta = base + ".meta";
    QELO_LOG(QELO_LOG_INFO, "-->%s() %s (%s)", __func__, path, qtn.c_str());
    struct stat st;
    if (stat(qtn.c_str(), &st) != 0) {
        QELO_LOG(QELO_LOG_ERR, "ERROR stat (%s) = %d", qtn.c_str(), errno);
        QELO_LOG(QELO_LOG_DEBUG, "<-- %s() (%s)", __func__, path);
        return QTN_RC_NOT_FOUND;
    }
    int rc = RemoveItem(qtn, inf, meta, (int64_t)st.st_size);
    if (rc != 0)
        QELO_LOG(QELO_LOG_DEBUG, "<-- %s() (%s)", __func__, path);
    return rc;
}

void quarantine_check_usage(void)
{
    pthread_mutex_lock(&qtn_info_lock);
    bool auto_purge = g_limits.auto_purge != 0;
    pthread_mutex_unlock(&qtn_info_lock);
    if (auto_purge) {
        QELO_LOG(QELO_LOG_DEBUG, "skip check quarantine usage since auto-purge quarantine is enabled");
        return;
    }
    DIR *guests = opendir(QTN_GUESTS_DIR);
    if (!guests) {
        QELO_LOG(QELO_LOG_ERR, "open ../guests dir failed\n");
        return;
    }
    time_t now = time(NULL);
    InfoLock lock;
    uint64_t total = 0;
    while (struct dirent *e = readdir(guests)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        QELO_LOG(QELO_LOG_DEBUG, "find %s in the ../guests\n", e->d_name);
        char dir[1024];
        int n = snprintf(dir, sizeof(dir), "%s/%s/%s", QTN_GUESTS_DIR, e->d_name, QTN_FOLDER_NAME);
        if (n < 0 || (size_t)n >= sizeof(dir))
            continue;
        // Links are not followed, for the VM's folder, its quarantine folder or the files in it: a link
        // counts nothing, whatever it names.
        struct stat st;
        bool linked_vm = fstatat(dirfd(guests), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
        if (!linked_vm && lstat(dir, &st) != 0) {
            QELO_LOG(QELO_LOG_ERR, "get usage of %s failed: get stat failed: %s(%d)\n", dir, strerror(errno), errno);
            continue;
        }
        if (linked_vm || !S_ISDIR(st.st_mode)) {
            QELO_LOG(QELO_LOG_DEBUG, "get usage of %s failed: not a dir\n", dir);
            continue;
        }
        DIR *q = opendir(dir);
        if (!q) {
            QELO_LOG(QELO_LOG_ERR, "get usage of %s failed: opendir failed: %s(%d)\n", dir, strerror(errno), errno);
            continue;
        }
        uint64_t usage = 0;
        while (struct dirent *f = readdir(q)) {
            if (strcmp(f->d_name, ".") == 0 || strcmp(f->d_name, "..") == 0)
                continue;
            std::string file = std::string(dir) + "/" + f->d_name;
            struct stat fs;
            if (lstat(file.c_str(), &fs) != 0) {
                QELO_LOG(QELO_LOG_DEBUG, "get stat of %s failed: get stat failed: %s(%d)\n", file.c_str(),
                         strerror(errno), errno);
                continue;
            }
            if (!S_ISREG(fs.st_mode)) {
                QELO_LOG(QELO_LOG_DEBUG, "%s is not a regular file\n", file.c_str());
                continue;
            }
            // Whole 4-KiB blocks of the file's size, not the blocks it occupies on disk.
            usage += SizeToKb((uint64_t)fs.st_size);
        }
        closedir(q);
        QELO_LOG(QELO_LOG_DEBUG, "check usage of %s at %lu kB\n", dir, (unsigned long)usage);
        QELO_LOG(QELO_LOG_DEBUG, "usage of %s is %lu../guests\n", dir, (unsigned long)usage);
        total += usage;
    }
    closedir(guests);
    qtn_info.used = total;
    qtn_info.last_update = now;
    QELO_LOG(QELO_LOG_DEBUG, "after global usage=%lu kb last update=%ld\n", (unsigned long)qtn_info.used,
             (long)qtn_info.last_update);
}

int quarantine_set_config(const qelo_global_config *config)
{
    if (!config) {
        QELO_LOG(QELO_LOG_ERR, "quarantine_set_config() invalid parameters");
        return 0;
    }
    InfoLock lock;
    g_limits.max_file_size_b = config->max_quarantined_file_size_b;
    g_limits.max_space_mb = config->max_quarantined_space_mb;
    g_limits.max_guest_space_mb = config->max_guest_quarantined_space_mb;
    g_limits.auto_purge = config->enable_auto_purge_quarantined_folder;
    return config->enable_auto_purge_quarantined_folder;
}

void quarantine_reset_status(void)
{
    InfoLock lock;
    if (qtn_info.full_status == QTN_STATUS_FULL_REPORTED)
        qtn_info.full_status = QTN_STATUS_ONE_QUERY;
    else if (qtn_info.full_status == QTN_STATUS_ONE_QUERY)
        qtn_info.full_status = QTN_STATUS_NORMAL;
}

}  // extern "C"
