// The walk of an on-demand scan task: the mount table read at the task's creation, the remote file-system
// check, the choice of targets (plain and wildcard include directories) and the recursive directory walk
// that hands every regular file passing the filter to the per-file step.
//
// Every directory and file is opened relative to its parent's descriptor without following a symbolic
// link, non-blocking, and its type is checked again on the descriptor: an entry swapped after its status
// was read (for a FIFO that would block the walk, or a link that would lead it out of the tree) is skipped.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qelo_log.h"
#include "qelo_scan_status.h"
#include "qelo_solaris.h"
#include "qelo_util.h"
#include "quarn.h"
#include "zqa_rtscan_internal.h"

namespace {

constexpr size_t kPathBufferSize = 4096;  // holds any path the limits below allow, with "/..." and a name
constexpr size_t kMaxDirPath = 1738;      // a directory path longer than this is shown as ".../..."
constexpr size_t kMaxFilePath = 1022;     // a file whose path is longer is not scanned
constexpr int kMaxDepth = 511;            // depth 1 is the target itself
constexpr size_t kMountLineSize = 1024;
constexpr uint64_t kBackPressureWaitUs = 100000;
const char kTruncated[] = "/...";

int32_t Load(const int32_t *v)
{
    return __atomic_load_n(v, __ATOMIC_SEQ_CST);
}

bool Stopped(int32_t state)
{
    return state == ZQA_TASK_STOP || state == ZQA_TASK_ERROR;
}

int OctalDigit(char c)
{
    return c >= '0' && c <= '7' ? c - '0' : -1;
}

// A copy with the mount table's octal escapes ("\040" for a blank) resolved.
char *Unescape(const char *in)
{
    char *out = static_cast<char *>(malloc(strlen(in) + 1));
    if (!out)
        return nullptr;
    char *o = out;
    for (const char *p = in; *p;) {
        if (p[0] == '\\' && OctalDigit(p[1]) >= 0 && OctalDigit(p[2]) >= 0 && OctalDigit(p[3]) >= 0) {
            *o++ = (char)(OctalDigit(p[1]) * 64 + OctalDigit(p[2]) * 8 + OctalDigit(p[3]));
            p += 4;
        } else {
            *o++ = *p++;
        }
    }
    *o = '\0';
    return out;
}

gint CompareMounts(gconstpointer a, gconstpointer b)
{
    return strcmp(static_cast<const zqa_mount_fs *>(a)->target, static_cast<const zqa_mount_fs *>(b)->target);
}

// The mount entry whose target is the longest prefix of path ending at a "/" of it or at its end.
const zqa_mount_fs *MountOf(GList *mounts, const char *path)
{
    const zqa_mount_fs *best = nullptr;
    size_t best_len = 0;
    for (GList *l = mounts; l; l = l->next) {
        const zqa_mount_fs *m = static_cast<const zqa_mount_fs *>(l->data);
        size_t n = strlen(m->target);
        if (strncmp(m->target, path, n) == 0 && (path[n] == '\0' || path[n] == '/') && (!best || n > best_len)) {
            best = m;
            best_len = n;
        }
    }
    return best;
}

bool EndsWith(const char *text, size_t len, const char *suffix)
{
    size_t n = strlen(suffix);
    return n <= len && memcmp(text + len - n, suffix, n) == 0;
}

// Appends "/" and name to the path string of length len (the name alone when the path is "/" or shorter).
// Callers keep len + name_len within kMaxDirPath or kMaxFilePath, well inside the buffer.
void Append(char *path, size_t len, const char *name, size_t name_len)
{
    if (len > 1)
        path[len++] = '/';
    memcpy(path + len, name, name_len + 1);
}

void ListDir(zqa_rtscan_task *task, int parent_fd, const char *name, char *path, const char *pattern, int depth,
             int exact);

// Walks a directory as a new top of the walk, with its own path buffer.
void WalkTop(zqa_rtscan_task *task, const char *dir, const char *pattern, int depth)
{
    if (strlen(dir) >= kPathBufferSize) {
        QELO_LOG(QELO_LOG_ERR, "[RTSCAN]Open current dir %s failed: %s", dir, strerror(ENAMETOOLONG));
        return;
    }
    char *path = static_cast<char *>(malloc(kPathBufferSize));
    if (!path) {
        QELO_LOG(QELO_LOG_ERR, "[RTSCAN]Memory allocation failed: %s", strerror(ENOMEM));
        return;
    }
    snprintf(path, kPathBufferSize, "%s", dir);
    ListDir(task, AT_FDCWD, dir, path, pattern, depth, 1);
    free(path);
}

// The remote directory path is not read; local file systems mounted below it are walked, each once.
void WalkLocalMountsBelow(zqa_rtscan_task *task, const char *path, int depth)
{
    size_t len = strlen(path);
    for (GList *l = task->mounts; l; l = l->next) {
        zqa_mount_fs *m = static_cast<zqa_mount_fs *>(l->data);
        if (strlen(m->target) < len || zqa_rtscan_fs_is_remote(m->fstype) || strncmp(m->target, path, len) != 0 ||
            (m->target[len] != '/' && m->target[len] != '\0'))
            continue;
        if (m->scanned) {
            QELO_LOG(QELO_LOG_INFO, "[RTSCAN]Scanned local directory [%s] in network directory [%s]", m->target, path);
            continue;
        }
        QELO_LOG(QELO_LOG_INFO, "[RTSCAN]Scan local directory [%s] in network directory [%s]", m->target, path);
        m->scanned = 1;
        WalkTop(task, m->target, nullptr, depth);
    }
}

// Steps 1 to 6 of a level: false when the directory is not to be read.
bool DirWanted(zqa_rtscan_task *task, const char *path, int depth)
{
    int32_t state = zqa_task_check(task);
    if (state == ZQA_TASK_STOP) {
        QELO_LOG(QELO_LOG_ERR, "[RTSCAN]ERROR task_status == ZQA_TASK_STOP");
        return false;
    }
    if (state == ZQA_TASK_ERROR) {
        QELO_LOG(QELO_LOG_ERR, "[RTSCAN]ERROR task_status == ZQA_TASK_ERROR");
        return false;
    }
    if (state == ZQA_TASK_PAUSE) {
        QELO_LOG(QELO_LOG_ERR, "[RTSCAN]BUG!!! stats is ZQA_TASK_PAUSE");
        return false;
    }
    if (depth > kMaxDepth) {
        QELO_LOG(QELO_LOG_INFO, "[RTSCAN]SKIP - The depth (%d) of the folder [%s] is reached.", kMaxDepth + 1, path);
        zqa_rtscan_send_scan_result(task, QELO_EVENT_CMD_HANDLER_SCAN_DIRECTORY_DEPTH_EXCEEDED,
                                    QELO_SCAN_VM_RC_DEPTH_EXCEEDED, 0, 1, path);
        return false;
    }
    if (strcmp(path, "/proc") == 0 || strcmp(path, "/sys") == 0) {
        QELO_LOG(QELO_LOG_INFO, "[RTSCAN]SKIP Linux system directory %s", path);
        return false;
    }
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
        QELO_LOG(QELO_LOG_INFO, "[RTSCAN]SKIP Linux symbolic directory %s", path);
        return false;
    }
    for (GList *l = task->exclude_dirs; l; l = l->next) {
        if (strcmp(path, static_cast<const char *>(l->data)) == 0) {
            QELO_LOG(QELO_LOG_INFO, "[RTSCAN]SKIP Linux excluded directory:[%s] [%s]", path,
                     static_cast<const char *>(l->data));
            return false;
        }
    }
    if (stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) {
        int err = errno;
        QELO_LOG(QELO_LOG_ERR, "[RTSCAN](%s) is not a folder %d:%s", path, err, strerror(err));
        return true;
    }
    char *canon = realpath(path, nullptr);
    if (!canon) {
        int err = errno;
        QELO_LOG(QELO_LOG_ERR, "[RTSCAN]canonicalize_file_name(%s) %d:%s", path, err, strerror(err));
        return true;
    }
    const zqa_mount_fs *m = MountOf(task->mounts, canon);
    bool remote = false;
    if (m) {
        QELO_LOG(QELO_LOG_INFO, "[RTSCAN]Check Linux directory %s:[%s] [%s:%s]", path, canon, m->target, m->fstype);
        remote = zqa_rtscan_fs_is_remote(m->fstype) != 0;
        if (remote) {
            QELO_LOG(QELO_LOG_INFO, "[RTSCAN]SKIP Linux Network directory [%s:%s]", m->target, m->fstype);
            QELO_LOG(QELO_LOG_INFO, "[RTSCAN]network directory [%s]", path);
        }
    }
    free(canon);
    if (remote) {
        WalkLocalMountsBelow(task, path, depth);
        return false;
    }
    return true;
}

// Waits while the task holds more than twice the pool's threads of files; false when the task stopped.
bool WaitForRoom(zqa_rtscan_task *task)
{
    auto threads = [task] {
        return task->ctx && task->ctx->settings ? __atomic_load_n(&task->ctx->settings->thread_count, __ATOMIC_SEQ_CST)
                                                : 1;
    };
    // Below the bound there is nothing to wait for; the count only falls meanwhile.
    if (Load(&task->refcnt) <= 2 * threads())
        return true;
    bool running = true;
    pthread_mutex_lock(&task->work_mutex);
    for (int32_t n = threads(); Load(&task->refcnt) > 2 * n; n = threads()) {
        if (Stopped(zqa_task_query(task))) {
            running = false;
            break;
        }
        // Woken once about one file per thread is left (the start command's and the walk's references come on
        // top), so that the walk hands on a batch per wake-up, not a file.
        task->room_level = n <= 1 ? 2 : n + 2;
        int rc = zqa_rtscan_wait_work(task, kBackPressureWaitUs, task->room_level);
        if (rc != 0 && rc != ETIMEDOUT)
            QELO_LOG(QELO_LOG_INFO, "[RTSCAN][%s][STACK] pthread_cond_timedwait return error %d", task->uuid, rc);
    }
    task->room_level = 0;
    pthread_mutex_unlock(&task->work_mutex);
    return running;
}

// The extension filter on a full file path: true when the file is to be scanned.
bool ExtWanted(const zqa_rtscan_task *task, const char *path, size_t len)
{
    if (task->include_exts) {
        for (GList *l = task->include_exts; l; l = l->next) {
            if (EndsWith(path, len, static_cast<const char *>(l->data))) {
                QELO_LOG(QELO_LOG_INFO, "[RTSCAN]HIT Linux exts:[%s] [%s]", static_cast<const char *>(l->data), path);
                return true;
            }
        }
        return false;
    }
    for (GList *l = task->exclude_exts; l; l = l->next) {
        if (EndsWith(path, len, static_cast<const char *>(l->data))) {
            QELO_LOG(QELO_LOG_INFO, "[RTSCAN]SKIP Linux exts:[%s] [%s]", static_cast<const char *>(l->data), path);
            return false;
        }
    }
    return true;
}

// Hands one open file on to the per-file step, which owns fd from here on.
void HandOn(zqa_rtscan_task *task, const zqa_rtscan_dir *holder, int dir_fd, int fd, const char *path,
            const char *name, const char *fs_type)
{
    zqa_rtscan_dir *rec = static_cast<zqa_rtscan_dir *>(malloc(sizeof(zqa_rtscan_dir)));
    zqa_scan_priv *priv = static_cast<zqa_scan_priv *>(malloc(sizeof(zqa_scan_priv)));
    if (rec)
        *rec = *holder;
    if (!rec || !priv || zqa_rtscan_init_scan_priv_fs(priv, path, name, dir_fd, fd, task->scan_type, 1, 0, rec,
                                                           fs_type) != 0) {
        QELO_LOG(QELO_LOG_ERR, "[RTSCAN][%s][STACK] Memory allocation fail", task->uuid);
        free(rec);
        free(priv);
        close(fd);
        return;
    }
    zqa_rtscan_file_event_handler(task->scan_type, 1, path, task, priv, 0, nullptr);
}

void LogOtherKind(mode_t mode, const char *path, const char *name)
{
    if (S_ISCHR(mode))
        QELO_LOG(QELO_LOG_DEBUG, "[RTSCAN]character device %s/%s", path, name);
    else if (S_ISBLK(mode))
        QELO_LOG(QELO_LOG_DEBUG, "[RTSCAN]block device %s/%s", path, name);
    else if (S_ISFIFO(mode))
        QELO_LOG(QELO_LOG_DEBUG, "[RTSCAN]FIFO %s/%s", path, name);
    else if (S_ISSOCK(mode))
        QELO_LOG(QELO_LOG_DEBUG, "[RTSCAN]socket %s/%s", path, name);
    else if (S_ISLNK(mode))
        QELO_LOG(QELO_LOG_DEBUG, "[RTSCAN]symbolic file %s/%s", path, name);
    else
        QELO_LOG(QELO_LOG_DEBUG, "[RTSCAN]unknown type file=%s/%s", path, name);
}

// The entry's type bits from the directory listing, or 0 where the file system leaves them out.
mode_t EntryType(const struct dirent *de)
{
#ifdef _DIRENT_HAVE_D_TYPE
    if (de->d_type != DT_UNKNOWN)
        return DTTOIF(de->d_type);
#else
    (void)de;
#endif
    return 0;
}

// The entry's type bits from its status, not following a link; false (counted as a bad entry of the
// directory) when the status cannot be read.
bool StatEntry(zqa_rtscan_task *task, int dir_fd, const char *entry, mode_t *type)
{
    struct stat st;
    if (fstatat(dir_fd, entry, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        *type = st.st_mode & S_IFMT;
        return true;
    }
    int err = errno;
    uint32_t bad = __atomic_add_fetch(&task->bad_stat_count, 1, __ATOMIC_SEQ_CST);
    QELO_LOG(QELO_LOG_DEBUG, "[RTSCAN][%s] stat file %s failed: %s, number of bad fd: %d", task->uuid, entry,
             strerror(err), (int)bad);
    return false;
}

// The type name of the file system holding the files of one open directory that lie on the directory's own
// device: asked once per directory, not once per file. A file on another device (a mount over a file) is
// asked for itself.
struct DirFsType {
    bool known = false;
    dev_t dev = 0;
    char name[64] = "";

    const char *For(int dir_fd, const struct stat &file)
    {
        if (!known) {
            struct stat st;
            if (fstat(dir_fd, &st) != 0 || qelo_fs_type_name(dir_fd, "", name, sizeof(name)) != 0)
                return nullptr;
            dev = st.st_dev;
            known = true;
        }
        return file.st_dev == dev ? name : nullptr;
    }
};

// One level of the walk; path is the shared buffer holding this directory's path string.
void ListDir(zqa_rtscan_task *task, int parent_fd, const char *name, char *path, const char *pattern, int depth,
             int exact)
{
    if (!DirWanted(task, path, depth))
        return;

    int fd = openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        QELO_LOG(QELO_LOG_ERR, "[RTSCAN]Open current dir %s failed: %s", path, strerror(errno));
        return;
    }
    DIR *dir = fdopendir(fd);
    if (!dir) {
        QELO_LOG(QELO_LOG_ERR, "[RTSCAN]Retrieve DIR point of current dir %s failed: %s", path, strerror(errno));
        close(fd);
        return;
    }
    zqa_rtscan_dir holder;
    holder.dir = dir;
    holder.refcnt = static_cast<int32_t *>(malloc(sizeof(int32_t)));
    if (!holder.refcnt) {
        QELO_LOG(QELO_LOG_ERR, "[RTSCAN]Memory allocation failed: %s", strerror(ENOMEM));
        closedir(dir);
        return;
    }
    *holder.refcnt = 1;

    const size_t len = strlen(path);
    DirFsType fs_type;
    struct dirent *de;
    while ((de = readdir(dir)) != nullptr) {
        if (Stopped(zqa_task_check(task)))
            break;
        const char *entry = de->d_name;
        if (strcmp(entry, ".") == 0 || strcmp(entry, "..") == 0)
            continue;
        // The listing's entry type stands for the entry's status where the file system gives it: the file is
        // opened without following a link and its type checked again on the descriptor in any case, so the
        // status read only served to pick what to open, and it was a third of the walk's system calls.
        mode_t type = EntryType(de);
        const bool listed = type != 0;
        if (!listed && !StatEntry(task, fd, entry, &type))
            continue;
        if (!S_ISREG(type) && !S_ISDIR(type)) {
            LogOtherKind(type, path, entry);
            continue;
        }
        const bool is_dir = S_ISDIR(type);
        int efd = openat(fd, entry, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (is_dir ? O_DIRECTORY : 0));
        if (efd < 0) {
            int err = errno;
            // An entry gone since the listing fails its status read, as it did when the status came first.
            if (listed && !StatEntry(task, fd, entry, &type))
                continue;
            QELO_LOG(QELO_LOG_DEBUG, "[RTSCAN][%s] open file failed: filename=%s, error=%s", task->uuid, entry,
                     strerror(err));
            continue;
        }
        struct stat now;
        if (fstat(efd, &now) != 0 || (now.st_mode & S_IFMT) != (type & S_IFMT)) {
            QELO_LOG(QELO_LOG_DEBUG, "[RTSCAN][%s] open file failed: filename=%s, error=%s", task->uuid, entry,
                     "the entry changed its type");
            close(efd);
            continue;
        }
        if (pattern && !is_dir) {
            close(efd);
            continue;
        }
        const size_t name_len = strlen(entry);
        if (is_dir) {
            close(efd);
            if (len + name_len <= kMaxDirPath) {
                Append(path, len, entry, name_len);
                const char *next = pattern;
                if (pattern && match_wildcard_utf8(pattern, path)) {
                    QELO_LOG(QELO_LOG_INFO, "[RTSCAN]matched %s ==> %s", pattern, path);
                    next = nullptr;
                } else if (pattern) {
                    QELO_LOG(QELO_LOG_DEBUG, "[RTSCAN]not matched, pass wildcard_dir to next recursion %s:", path);
                }
                ListDir(task, fd, entry, path, next, depth + 1, 1);
            } else if (exact) {
                QELO_LOG(QELO_LOG_DEBUG, "[RTSCAN]File path truncated. (hier=%d, path=%s)", depth, path);
                snprintf(path + len, kPathBufferSize - len, "%s", kTruncated);
                ListDir(task, fd, entry, path, pattern, depth + 1, 0);
            } else {
                ListDir(task, fd, entry, path, pattern, depth + 1, 0);
            }
            path[len] = '\0';
            continue;
        }
        if (len + name_len > kMaxFilePath) {
            QELO_LOG(QELO_LOG_DEBUG,
                     "[RTSCAN]File name will be exceeded absolute_fname buffer length, skip scanning. (file=%s/%s)",
                     path, entry);
            close(efd);
            continue;
        }
        Append(path, len, entry, name_len);
        if (!ExtWanted(task, path, strlen(path)) || !WaitForRoom(task))
            close(efd);
        else
            HandOn(task, &holder, fd, efd, path, entry, fs_type.For(fd, now));
        path[len] = '\0';
    }

    uint32_t bad = __atomic_load_n(&task->bad_stat_count, __ATOMIC_SEQ_CST);
    if (bad != 0) {
        char *copy = strdup(path);
        if (copy)
            task->skipped_dirs = g_list_append(task->skipped_dirs, copy);
        QELO_LOG(QELO_LOG_DEBUG, "[RTSCAN]Append [%s] to skipped_dirs. num of bad fd: %d", path, (int)bad);
        __atomic_store_n(&task->bad_stat_count, 0, __ATOMIC_SEQ_CST);
    }
    zqa_rtscan_dir_release(&holder, task->uuid);
}

}  // namespace

extern "C" {

void zqa_mount_fs_free(zqa_mount_fs *m)
{
    if (!m)
        return;
    free(m->target);
    free(m->source);
    free(m->fstype);
    free(m->options);
    free(m);
}

void zqa_flt_add_mnts(zqa_rtscan_task *task)
{
    if (!task)
        return;
    const char *table = qelo_mnttab_path();
    FILE *fp = fopen(table, "re");
    if (!fp) {
        QELO_LOG(QELO_LOG_ERR, "[RTSCAN]fopen(%s) failed: %s\n", table, strerror(errno));
        return;
    }
    char line[kMountLineSize];
    while (fgets(line, sizeof(line), fp)) {
        // No field of either table format holds a raw blank: blanks inside names are escaped.
        char *pieces[5] = {nullptr};
        int n = 0;
        char *save = nullptr;
        for (char *p = strtok_r(line, " \t\r\n", &save); p && n < 5; p = strtok_r(nullptr, " \t\r\n", &save))
            pieces[n++] = p;
        if (n < 4) {
            QELO_LOG(QELO_LOG_ERR, "[RTSCAN]Skip an invalid zqa_mount_fs entry...");
            QELO_LOG(QELO_LOG_ERR, "[RTSCAN]zqa_mount_fs_init() failed.");
            continue;
        }
        zqa_mount_fs *m = static_cast<zqa_mount_fs *>(calloc(1, sizeof(zqa_mount_fs)));
        if (m) {
            m->target = Unescape(pieces[1]);
            m->source = Unescape(pieces[0]);
            m->fstype = strdup(pieces[2]);
            m->options = strdup(pieces[3]);
        }
        if (!m || !m->target || !m->source || !m->fstype || !m->options) {
            QELO_LOG(QELO_LOG_ERR, "[RTSCAN]Out of memory - malloc()");
            QELO_LOG(QELO_LOG_ERR, "[RTSCAN]zqa_mount_fs_init() failed.");
            zqa_mount_fs_free(m);
            continue;
        }
        if (zqa_mount_fs_find(task->mounts, m->target)) {
            zqa_mount_fs_free(m);  // the first line of a mount point wins
            continue;
        }
        task->mounts = g_list_prepend(task->mounts, m);
    }
    fclose(fp);
    task->mounts = g_list_sort(task->mounts, CompareMounts);
    for (GList *l = task->mounts; l; l = l->next) {
        const zqa_mount_fs *m = static_cast<const zqa_mount_fs *>(l->data);
        QELO_LOG(QELO_LOG_DEBUG, "[RTSCAN]mount %s on %s type %s (%s)", m->source, m->target, m->fstype, m->options);
        if (zqa_rtscan_fs_is_remote(m->fstype))
            QELO_LOG(QELO_LOG_INFO, "[RTSCAN]Remote file system:%s [%s]", m->target, m->fstype);
    }
}

int zqa_mount_fs_find(GList *mounts, const char *path)
{
    if (!path)
        return 0;
    for (GList *l = mounts; l; l = l->next)
        if (strcmp(static_cast<const zqa_mount_fs *>(l->data)->target, path) == 0)
            return 1;
    return 0;
}

int try_wildcard_target_dir(zqa_rtscan_task *task, char *buf, const char *entry)
{
    snprintf(buf, kPathBufferSize, "%s", entry);
    char *star = strchr(buf, '*');
    if (!star)
        return 0;
    star[1] = '\0';
    char *slash = nullptr;
    for (char *p = star; p >= buf; p--) {
        if (*p == '/') {
            slash = p;
            break;
        }
    }
    if (!slash) {
        QELO_LOG(QELO_LOG_ERR, "[RTSCAN]no / symbol in front of * %s:", entry);
        return 0;
    }
    if (slash == buf)
        slash[1] = '\0';
    else
        *slash = '\0';
    const size_t cut = strlen(buf);
    for (GList *l = task->include_dirs; l; l = l->next) {
        const char *other = static_cast<const char *>(l->data);
        if (other == entry)
            continue;
        size_t n = strlen(other);
        bool covers = strcmp(other, buf) == 0 || strcmp(other, "/") == 0 ||
                      (n < cut && strncmp(other, buf, n) == 0 && buf[n] == '/');
        if (covers) {
            QELO_LOG(QELO_LOG_DEBUG, "[RTSCAN]skip found target_dir: [%s] parent scan dir[%s]", buf, other);
            return 0;
        }
    }
    QELO_LOG(QELO_LOG_DEBUG, "[RTSCAN]wildcard dir target path[%s]", buf);
    return 1;
}

void zqa_rtscan_walk_targets(zqa_rtscan_task *task)
{
    auto walk = [task](const char *dir, const char *pattern) {
        __atomic_add_fetch(&task->refcnt, 1, __ATOMIC_SEQ_CST);
        WalkTop(task, dir, pattern, 1);
        // The start command's reference outlives the thread (STOP_ODS joins it first): never the last.
        __atomic_sub_fetch(&task->refcnt, 1, __ATOMIC_SEQ_CST);
    };
    if (!task->include_dirs) {
        QELO_LOG(QELO_LOG_INFO, "HIT - Scan Linux specified directory:[%s].", task->directory);
        walk(task->directory, nullptr);
        return;
    }
    char *buf = static_cast<char *>(malloc(kPathBufferSize));
    if (!buf) {
        QELO_LOG(QELO_LOG_ERR, "[RTSCAN]Memory allocation failed: %s", strerror(ENOMEM));
        return;
    }
    for (GList *l = task->include_dirs; l; l = l->next) {
        const char *entry = static_cast<const char *>(l->data);
        QELO_LOG(QELO_LOG_INFO, "HIT - Scan Linux included directory:[%s].", entry);
        if (!strchr(entry, '*'))
            walk(entry, nullptr);
        else if (try_wildcard_target_dir(task, buf, entry))
            walk(buf, entry);
    }
    free(buf);
}

}  // extern "C"
