/*
 * Asynchronous logging for the daemon. qelo_log_init installs qelo_log_handler as GLib's default
 * log handler and starts one writer thread, qelo_log_mainloop. The handler wraps each message with
 * the time, pid, thread id, a sequence number and the calling thread's uuid, then pushes it onto a
 * bounded async queue. The writer pops messages in batches and writes each as one line to the
 * process log and to standard output, and also to a per-guest log when the uuid is listed in
 * "<process>-guest.ini". Only the writer checks rotation and rereads that list, once per second,
 * and qelo_log_fini stops and joins it after it drains the queue.
 */
#include "qelo_log.h"

#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "qelo_prefix.h"
#include "qelo_solaris.h"

extern "C" {
int qelo_log_mask = 0x1f;
char *qelo_log_path = NULL;
int qelo_log_file_MB = 10;
int qelo_log_file_count = 5;
// When this many messages are queued, further ones are dropped and counted in q_drop_len.
int qelo_log_queue_size = 10000;
// 1 means stopped; it stays set until qelo_log_init clears it and starts the writer.
int qelo_log_stop = 1;
char *qelo_watchdog_log_path = NULL;
const char *qelo_log_prinames[8] = {"DEBUG", "INFO", "NOTICE", "WARNING", "ERR", "CRIT", "ALERT", "EMERG"};
const char *QELO_LOG_DOM0 = "DOM0";

GAsyncQueue *qelo_log_queue = NULL;
GThread *qelo_log_thread = NULL;
int qelo_log_tid = 0;
qelo_log_info *qelo_am_log = NULL;
char *uuid_contents = NULL;
char **uuid_filter = NULL;
// These counters are read only for the service's own status lines.
volatile uint32_t q_drop_len = 0;
volatile int32_t g_log_new_count = 0;
volatile int32_t g_log_delete_count = 0;
volatile int32_t g_log_error_count = 0;
}

// The service's own lines, written by the direct writer (never queued) into the given file.
#define QELO_LOG_DIRECT(file, fmt, ...)                                                                \
    qelo_log_log((file), "[zq_am/5] | " fmt " | %s:%d:%s", ##__VA_ARGS__, "qelo_log", __LINE__, __func__)

namespace {

// Size of the per-thread uuid buffer, so a stored uuid keeps at most 47 characters.
const int kUuidBufferSize = 48;
// qelo_log_message_new keeps at most 2048 characters of text, and qelo_log_log formats at most
// 2047.
const size_t kMessageTextMax = 2048;
const size_t kMessageFieldMax = 48;

pthread_key_t uuid_key;
pthread_once_t uuid_key_once = PTHREAD_ONCE_INIT;
// Stays -1 until the key exists, so qelo_log_get_uuid reports no uuid before any thread has set
// one.
int uuid_key_rc = -1;

// Writer-only state: touched by the writer thread alone, reset whenever a writer starts.
int handled_count = 0;
// Starting at 1 makes the writer's first pass check the guest list, since the current second is
// larger.
int64_t last_check_second = 1;
time_t filter_mtime = 0;

void MakeUuidKey()
{
    // The destructor frees each thread's uuid buffer when that thread exits.
    uuid_key_rc = pthread_key_create(&uuid_key, xfree);
}

std::string ProcessName()
{
    return QELOPrefix::GetInstance().GetProcessName();
}

std::string LogDir()
{
    return qelo_log_path ? qelo_log_path : ".";
}

// Sequence counters run up to 0x7fffffff and start again at 0.
int32_t BumpCounter(volatile int32_t *counter)
{
    // Example: at 0x7ffffffe the add yields 0x7fffffff, which is still returned. The exchange then
    // resets the counter to 0 unless another thread bumped it meanwhile, so the next value is 1.
    int32_t v = __atomic_add_fetch(counter, 1, __ATOMIC_SEQ_CST);
    if (v == 0x7fffffff) {
        int32_t expected = 0x7fffffff;
        __atomic_compare_exchange_n(counter, &expected, 0, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    }
    return v;
}

// "<dir>/<name>-NN.log"; 01 is the newest.
std::string RotatedPath(const std::string &base, int n)
{
    // Example: base "logs/zq_am" and n 3 give "logs/zq_am-03.log".
    char suffix[32];
    snprintf(suffix, sizeof suffix, "-%02d.log", n);
    return base + suffix;
}

bool IsUuidChar(char c)
{
    return g_ascii_isalnum(c) || c == '-';
}

void ClearFilter()
{
    // A non-NULL uuid_contents is the sign that a guest list is loaded, so both pointers are
    // cleared together.
    g_strfreev(uuid_filter);
    uuid_filter = NULL;
    free(uuid_contents);
    uuid_contents = NULL;
}

// One line, one write(2). The daemon's standard output and error often share one file (a foreground run
// sends both into zq_am.out), and stdio hands a line to the kernel in pieces where a stream's buffer fills or
// the line outgrows it: whatever another stream, thread or process wrote in between would land inside it.
void WriteLine(int fd, const char *text, size_t len)
{
    // A partial write continues from where the kernel stopped, and EINTR retries. Any other error
    // drops the rest of the line.
    while (len > 0) {
        ssize_t n = write(fd, text, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        text += n;
        len -= (size_t)n;
    }
}

// The service's own lines on standard error, each written whole.
G_GNUC_PRINTF(1, 2) void ErrLine(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    gchar *text = g_strdup_vprintf(format, ap);
    va_end(ap);
    WriteLine(STDERR_FILENO, text, strlen(text));
    g_free(text);
}

bool FilterLists(const char *uuid)
{
    // Exact, case-sensitive match against one line of the guest list.
    if (!uuid_filter)
        return false;
    for (char **p = uuid_filter; *p; ++p)
        if (strcmp(*p, uuid) == 0)
            return true;
    return false;
}

}  // namespace

extern "C" {

int get_thread_ID(void)
{
    return qelo_thr_self();
}

void xfree(void *p)
{
    free(p);
}

int qelo_log_key_init(void)
{
    pthread_once(&uuid_key_once, MakeUuidKey);
    return uuid_key_rc;
}

void qelo_log_set_uuid(const char *uuid)
{
    // NULL is stored as an empty uuid.
    if (!uuid)
        uuid = "";
    if (qelo_log_key_init() != 0) {
        QELO_LOG(QELO_LOG_CRIT, "pthread_setspecific(): %s", strerror(EINVAL));
        return;
    }
    char *buf = static_cast<char *>(pthread_getspecific(uuid_key));
    if (buf) {
        // A thread keeps one buffer for its whole life. A change is logged only when an earlier
        // non-empty uuid differs within its first 47 characters.
        if (buf[0] != '\0' && strncmp(buf, uuid, kUuidBufferSize - 1) != 0)
            QELO_LOG(QELO_LOG_NOTICE, "thread uuid change '%s' -> '%s'", buf, uuid);
        g_strlcpy(buf, uuid, kUuidBufferSize);
        return;
    }
    buf = static_cast<char *>(calloc(1, kUuidBufferSize));
    if (!buf) {
        QELO_LOG(QELO_LOG_CRIT, "pthread_setspecific(): %s", strerror(ENOMEM));
        return;
    }
    g_strlcpy(buf, uuid, kUuidBufferSize);
    // On failure the thread simply keeps no uuid.
    int rc = pthread_setspecific(uuid_key, buf);
    if (rc != 0) {
        free(buf);
        QELO_LOG(QELO_LOG_CRIT, "pthread_setspecific(): %s", strerror(rc));
    }
}

const char *qelo_log_get_uuid(void)
{
    if (uuid_key_rc != 0)
        return NULL;
    const char *buf = static_cast<const char *>(pthread_getspecific(uuid_key));
    if (!buf)
        return NULL;
    // A uuid holding anything but ASCII letters, digits and '-' is withheld, so it never reaches a
    // message or a guest file name. An empty uuid passes this check.
    for (const char *p = buf; *p; ++p)
        if (!IsUuidChar(*p))
            return NULL;
    return buf;
}

qelo_log_message *qelo_log_message_new(const char *domain, int level, const char *text)
{
    qelo_log_message *m = static_cast<qelo_log_message *>(calloc(1, sizeof(qelo_log_message)));
    if (!m) {
        __atomic_add_fetch(&g_log_error_count, 1, __ATOMIC_SEQ_CST);
        return NULL;
    }
    // Microseconds since the epoch, split into whole seconds and the remainder.
    gint64 now = g_get_real_time();
    m->level = level;
    m->tv_sec = now / G_USEC_PER_SEC;
    m->tv_usec = (long)(now % G_USEC_PER_SEC);
    const char *uuid = qelo_log_get_uuid();
    bool failed = false;
    if (uuid && !(m->uuid = strndup(uuid, kMessageFieldMax)))
        failed = true;
    if (domain && !(m->domain = strndup(domain, kMessageFieldMax)))
        failed = true;
    if (text && !(m->text = strndup(text, kMessageTextMax)))
        failed = true;
    // Any failed copy discards the whole message, frees the fields already copied and counts one
    // error. A NULL uuid, domain or text just leaves that field NULL.
    if (failed) {
        free(m->uuid);
        free(m->domain);
        free(m->text);
        free(m);
        __atomic_add_fetch(&g_log_error_count, 1, __ATOMIC_SEQ_CST);
        return NULL;
    }
    m->pid = (int32_t)getpid();
    m->tid = get_thread_ID();
    // The sequence number is taken last, so a message that failed allocation uses none.
    m->seq = BumpCounter(&g_log_new_count);
    return m;
}

void qelo_log_message_delete(qelo_log_message *m)
{
    if (!m)
        return;
    free(m->uuid);
    free(m->domain);
    free(m->text);
    free(m);
    BumpCounter(&g_log_delete_count);
}

void qelo_log_format_log(FILE *first, qelo_log_message *m, int to_stdout, FILE *second)
{
    if (!m)
        return;
    // The stamp stays empty if the time cannot be converted to local time.
    char stamp[64] = "";
    time_t t = (time_t)m->tv_sec;
    struct tm tm;
    if (localtime_r(&t, &tm))
        strftime(stamp, sizeof stamp, "%F %R:%S", &tm);
    // Example line: "<date> 10:02:03.000042: scan done | 4D2:4D3:7:<uuid>:zq_am", with pid 1234
    // and thread id 1235 written in hex.
    gchar *line = g_strdup_printf("%s.%06ld: %s | %X:%X:%d:%s:%s\n", stamp, m->tv_usec, m->text ? m->text : "",
                                  (unsigned)m->pid, (unsigned)m->tid, m->seq, m->uuid ? m->uuid : "",
                                  m->domain ? m->domain : "");
    const size_t len = strlen(line);
    // One message is one line, whatever the text carried.
    for (size_t i = 0; i + 1 < len; ++i)
        if (line[i] == '\r' || line[i] == '\n')
            line[i] = ' ';
    // The two files go through stdio and are flushed by the caller; standard output gets the whole
    // line through WriteLine.
    if (first)
        fputs(line, first);
    if (to_stdout)
        WriteLine(STDOUT_FILENO, line, len);
    if (second)
        fputs(line, second);
    g_free(line);
}

void qelo_log_log(FILE *file, const char *format, ...)
{
    // Formats the text, then wraps it in a level-5 "log" message so it also gets the thread's uuid
    // and a sequence number. The line goes to file, if any, and always to standard output.
    char *buf = static_cast<char *>(malloc(kMessageTextMax));
    if (!buf)
        return;
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, kMessageTextMax, format, ap);
    va_end(ap);
    qelo_log_message *m = qelo_log_message_new("log", 5, buf);
    free(buf);
    if (!m)
        return;
    qelo_log_format_log(file, m, 1, NULL);
    qelo_log_message_delete(m);
}

void qelo_log_open(qelo_log_info *info)
{
    if (!info)
        return;
    std::string path = LogDir() + "/" + info->name + ".log";
    // Opened for append with close-on-exec. On failure file stays NULL, and the failure is only
    // reported on standard error.
    info->file = fopen(path.c_str(), "ae");
    if (info->file)
        ErrLine("fopen %s ok.\n", path.c_str());
    else
        ErrLine(">> ERROR fopen %s failed.\n", path.c_str());
}

void qelo_log_close(qelo_log_info *info)
{
    if (!info || !info->file)
        return;
    fclose(info->file);
    info->file = NULL;
}

qelo_log_info *qelo_log_info_new(const char *name, const char *uuid)
{
    if (!name)
        return NULL;
    qelo_log_info *info = static_cast<qelo_log_info *>(calloc(1, sizeof(qelo_log_info)));
    if (!info)
        return NULL;
    info->name = strdup(name);
    info->uuid = uuid ? strdup(uuid) : NULL;
    if (!info->name || (uuid && !info->uuid)) {
        free(info->name);
        free(info->uuid);
        free(info);
        return NULL;
    }
    // The global count and size are copied here, so later changes affect only logs created
    // afterwards.
    info->file_count = qelo_log_file_count;
    info->size_mb = qelo_log_file_MB;
    // The record is returned even when its file could not be opened.
    qelo_log_open(info);
    return info;
}

void qelo_log_info_delete(qelo_log_info *info)
{
    if (!info)
        return;
    qelo_log_close(info);
    free(info->name);
    free(info->uuid);
    free(info);
}

void qelo_log_rotate(qelo_log_info *info)
{
    if (!info)
        return;
    FILE *log = info->file;
    if (!log) {
        ErrLine(">> ERROR Check log rotate %s %d/%d drop:%d\n", info->name, info->rotate_count, info->file_count,
                (int)q_drop_len);
        return;
    }
    QELO_LOG_DIRECT(log, "Check log rotate %s %d/%d drop:%d %d/%d/%d", info->name, info->rotate_count,
                    info->file_count, (int)q_drop_len, (int)g_log_new_count, (int)g_log_delete_count,
                    (int)g_log_error_count);
    const std::string dir = LogDir();
    const std::string base = dir + "/" + info->name;
    const std::string current = base + ".log";
    struct stat st;
    if (stat(current.c_str(), &st) != 0) {
        QELO_LOG_DIRECT(log, "qelo_log_rotate() - stat %s", current.c_str());
        return;
    }
    // Example: size_mb 10 rotates once the file reaches 10485760 bytes.
    if ((long long)st.st_size < (long long)info->size_mb * 1048576LL)
        return;
    if (info->file_count < 2) {
        QELO_LOG_DIRECT(log, "Disable log rotate because log count = %d", qelo_log_file_count);
        return;
    }
    // rotate_count only feeds the status line.
    info->rotate_count = MIN(info->rotate_count + 1, info->file_count - 1);
    // Works from the oldest slot down, so nothing is overwritten before it has moved. With
    // file_count 5: -03 goes to -04, then -02 to -03, -01 to -02, and the live .log to -01. A step
    // whose source is missing is skipped, and an existing target is deleted first, so the old -04
    // is lost.
    for (int n = info->file_count - 1; n >= 1; --n) {
        std::string source = n == 1 ? current : RotatedPath(base, n - 1);
        std::string target = RotatedPath(base, n);
        if (access(source.c_str(), F_OK) != 0) {
            int e = errno;
            QELO_LOG_DIRECT(log, "acceess file %s failed (%d) %s", source.c_str(), e, strerror(e));
            continue;
        }
        if (access(target.c_str(), F_OK) == 0 && unlink(target.c_str()) != 0) {
            int e = errno;
            QELO_LOG_DIRECT(log, "delete file %s failed (%d) %s", target.c_str(), e, strerror(e));
            continue;
        }
        if (rename(source.c_str(), target.c_str()) == 0) {
            QELO_LOG_DIRECT(log, "mv %s -> %s success", source.c_str(), target.c_str());
        } else {
            int e = errno;
            QELO_LOG_DIRECT(log, "mv %s -> %s failed (%d) %s", source.c_str(), target.c_str(), e, strerror(e));
        }
    }
    // The old FILE now names the newest rotated file; the stream continues in a fresh one.
    qelo_log_open(info);
    // The old stream is closed only after the new file is open, so the lines written during the
    // renames stay in the rotated file.
    fclose(log);
}

gboolean qelo_log_monitor(FILE *file)
{
    if (!file)
        return FALSE;
    // A relative name, resolved against the current directory.
    const std::string path = ProcessName() + "-guest.ini";
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        // A list whose file has gone is cleared once; later passes find uuid_contents NULL and do
        // nothing.
        if (uuid_contents) {
            int previous = (int)filter_mtime;
            ClearFilter();
            filter_mtime = 0;
            QELO_LOG_DIRECT(file, ">> LOG: %s modifytime changed! %d -> %d done", path.c_str(), previous, 0);
        }
        return FALSE;
    }
    if (st.st_mtime == filter_mtime)
        return FALSE;
    QELO_LOG_DIRECT(file, ">> LOG: %s modifytime changed! %d -> %d", path.c_str(), (int)filter_mtime,
                    (int)st.st_mtime);
    char *text = NULL;
    FILE *in = fopen(path.c_str(), "re");
    if (in) {
        size_t size = st.st_size > 0 ? (size_t)st.st_size : 0;
        text = static_cast<char *>(malloc(size + 1));
        // An empty file or a short read keeps the old list and the old time, so the next second
        // tries again.
        if (size == 0 || !text || fread(text, 1, size, in) != size) {
            QELO_LOG_DIRECT(file, ">> LOG: fread(%s) error %d", path.c_str(), 0);
            fclose(in);
            free(text);
            return FALSE;
        }
        fclose(in);
        text[size] = '\0';
        QELO_LOG_DIRECT(file, ">> LOG: %s", text);
    } else {
        // A file that exists but cannot be opened yields an empty list, and its time is still
        // recorded.
        text = strdup("");
        if (!text)
            return FALSE;
    }
    ClearFilter();
    uuid_contents = text;
    // Lines are taken as they stand: a CR stays part of its line, so CRLF files match nothing.
    uuid_filter = g_strsplit(text, "\n", -1);
    int previous = (int)filter_mtime;
    filter_mtime = st.st_mtime;
    QELO_LOG_DIRECT(file, ">> LOG: %s modifytime changed! %d -> %d done", path.c_str(), previous,
                    (int)st.st_mtime);
    return TRUE;
}

void qelo_log_handle_message(qelo_log_info *am_log, GHashTable *guests, qelo_log_message *m)
{
    if (!am_log || !m)
        return;
    qelo_log_info *guest = NULL;
    if (m->uuid) {
        // A uuid that does not start with a letter or digit, such as an empty one, is logged as a
        // bug, and its message goes only to the main log.
        if (!g_ascii_isalnum(m->uuid[0])) {
            QELO_LOG_DIRECT(am_log->file, ">> BUG below message should be fixed: (%s) ", m->uuid);
        } else if (FilterLists(m->uuid)) {
            guest = guests ? static_cast<qelo_log_info *>(g_hash_table_lookup(guests, m->uuid)) : NULL;
            // Guest logs are created on first use as "<process>-guest-<uuid>.log" and kept for the
            // writer's life. If creation fails, the next message with that uuid tries again.
            if (!guest && guests) {
                std::string name = ProcessName() + "-guest-" + m->uuid;
                guest = qelo_log_info_new(name.c_str(), m->uuid);
                if (guest) {
                    QELO_LOG_DIRECT(am_log->file, ">>create log for %s", m->uuid);
                    g_hash_table_insert(guests, g_strdup(m->uuid), guest);
                } else {
                    QELO_LOG_DIRECT(am_log->file, ">>ERROR qelo_log_info_new..., use am_log instead!");
                }
            }
        }
    }
    // Wraps back to 1, so rotation checks fall on counts 1, 1001, 2001 and so on; the very first
    // message triggers one.
    handled_count = handled_count == 0x7fffffff ? 1 : handled_count + 1;
    qelo_log_format_log(am_log->file, m, 1, guest ? guest->file : NULL);
    if (handled_count % 1000 == 1) {
        // A guest log is checked only when the message that hits the count belongs to that guest.
        if (guest)
            qelo_log_rotate(guest);
        qelo_log_rotate(am_log);
    }
}

void *qelo_log_mainloop(void *)
{
    // Writer state is reset here so that a restarted writer starts fresh.
    handled_count = 0;
    last_check_second = 1;
    filter_mtime = 0;
    qelo_log_tid = get_thread_ID();
    // The main log is named after the process. Without it, or without the guest table, the writer
    // ends at once.
    qelo_am_log = qelo_log_info_new(ProcessName().c_str(), NULL);
    GHashTable *guests = NULL;
    if (qelo_am_log)
        guests = g_hash_table_new_full(g_str_hash, g_str_equal, g_free,
                                       reinterpret_cast<GDestroyNotify>(qelo_log_info_delete));
    ErrLine("--> %s()\n", "qelo_log_mainloop");
    if (!qelo_am_log || !guests) {
        qelo_log_info_delete(qelo_am_log);
        qelo_am_log = NULL;
        qelo_log_tid = 0;
        ErrLine("<-- %s()\n", "qelo_log_mainloop");
        return NULL;
    }
    GAsyncQueue *queue = qelo_log_queue;
    GPtrArray *batch = g_ptr_array_new();
    for (;;) {
        // A stop request ends the loop only once the queue is empty as it stands now: lines logged just
        // before qelo_log_fini are still written rather than freed unwritten.
        if (g_atomic_int_get(&qelo_log_stop) == 1 && g_async_queue_length(queue) <= 0)
            break;
        int64_t second = g_get_real_time() / G_USEC_PER_SEC;
        if (second > last_check_second) {
            qelo_log_monitor(qelo_am_log->file);
            last_check_second = second;
        }
        // The one-second timeout keeps the stop test and the list check running while no messages
        // arrive.
        gpointer first = g_async_queue_timeout_pop(queue, G_USEC_PER_SEC);
        if (!first)
            continue;
        g_ptr_array_set_size(batch, 0);
        g_ptr_array_add(batch, first);
        // Only the messages present at this moment join the batch, all popped under one lock.
        // Producers can push again once the lock is released.
        int n = g_async_queue_length(queue);
        if (n > 0) {
            g_async_queue_lock(queue);
            for (int i = 0; i < n; ++i) {
                gpointer m = g_async_queue_try_pop_unlocked(queue);
                if (!m)
                    break;
                g_ptr_array_add(batch, m);
            }
            g_async_queue_unlock(queue);
        }
        int r = g_async_queue_length(queue);
        // Warns when the queue was at least half full, which with 10000 means 5000 messages.
        if (n + r >= qelo_log_queue_size / 2)
            QELO_LOG_DIRECT(qelo_am_log->file, ">>log queue = %d/%d/%d drop:%d %d/%d", n, r, qelo_log_queue_size,
                            (int)q_drop_len, (int)g_log_new_count, (int)g_log_delete_count);
        for (guint i = 0; i < batch->len; ++i) {
            qelo_log_message *m = static_cast<qelo_log_message *>(g_ptr_array_index(batch, i));
            qelo_log_handle_message(qelo_am_log, guests, m);
            qelo_log_message_delete(m);
        }
        // One flush per batch rather than per line.
        if (qelo_am_log->file)
            fflush(qelo_am_log->file);
    }
    g_ptr_array_free(batch, TRUE);
    // Destroying the table closes and frees every guest log.
    g_hash_table_destroy(guests);
    qelo_log_info_delete(qelo_am_log);
    qelo_am_log = NULL;
    ClearFilter();
    filter_mtime = 0;
    qelo_log_tid = 0;
    ErrLine("<-- %s()\n", "qelo_log_mainloop");
    return NULL;
}

// The GLib level flags are stored unchanged as the level, and the user data is ignored. The domain
// test compares five characters, including the terminating NUL, so only "GLib" in any letter case
// matches, not "GLib-GIO".
void qelo_log_handler(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer)
{
    // GLib's own complaints raised inside the writer must not feed the queue it is draining.
    if (domain && g_ascii_strncasecmp(domain, "GLib", 5) == 0 && qelo_log_tid != 0 &&
        get_thread_ID() == qelo_log_tid) {
        if (qelo_am_log)
            QELO_LOG_DIRECT(qelo_am_log->file, ">> Log from log module: %s", message ? message : "none");
        return;
    }
    qelo_log_message *m = qelo_log_message_new(domain, (int)level, message);
    if (!m)
        return;
    GAsyncQueue *queue = static_cast<GAsyncQueue *>(g_atomic_pointer_get(&qelo_log_queue));
    // Without a queue or a running writer, the message is discarded.
    if (!queue || !g_atomic_pointer_get(&qelo_log_thread)) {
        qelo_log_message_delete(m);
        return;
    }
    // Length test and push under the queue's own lock, so the bound holds with many producers.
    g_async_queue_lock(queue);
    int len = g_async_queue_length_unlocked(queue);
    // Example: with qelo_log_queue_size 10000, a message arriving while 10000 are queued is
    // dropped and q_drop_len grows by one.
    if (len > 0 && len >= qelo_log_queue_size) {
        g_async_queue_unlock(queue);
        __atomic_add_fetch(&q_drop_len, 1, __ATOMIC_SEQ_CST);
        qelo_log_message_delete(m);
        return;
    }
    g_async_queue_push_unlocked(queue, m);
    g_async_queue_unlock(queue);
}

void qelo_log_init(void)
{
    // Calling again while a writer exists does nothing.
    if (g_atomic_pointer_get(&qelo_log_thread))
        return;
    if (!qelo_log_path)
        qelo_log_path = strdup(".");
    // Cleared before the thread starts; otherwise the writer would see the stop flag and an empty
    // queue and return at once.
    g_atomic_int_set(&qelo_log_stop, 0);
    // The queue survives qelo_log_fini and is reused by the next start.
    if (!qelo_log_queue) {
        qelo_log_queue = g_async_queue_new();
        if (!qelo_log_queue)
            ErrLine("ERROR g_async_queue_new()\n");
    }
    if (qelo_log_queue) {
        GError *error = NULL;
        GThread *thread = g_thread_try_new("qelo_log", qelo_log_mainloop, NULL, &error);
        if (!thread) {
            int e = errno;
            ErrLine("g_thread_create: %s\n", strerror(e));
            // Without its writer the process cannot log, so it exits.
            exit(-1);
        }
        g_atomic_pointer_set(&qelo_log_thread, thread);
    }
    // Installed even when no queue exists, in which case the handler discards every message.
    g_log_set_default_handler(qelo_log_handler, (gpointer) "zq_am");
}

void qelo_log_fini(void)
{
    g_atomic_int_set(&qelo_log_stop, 1);
    GThread *thread = static_cast<GThread *>(g_atomic_pointer_get(&qelo_log_thread));
    if (thread) {
        // The join returns only after the writer has written everything that was queued when it
        // saw the stop flag.
        g_thread_join(thread);
        g_atomic_pointer_set(&qelo_log_thread, NULL);
    }
    if (qelo_log_queue) {
        // Frees any message pushed after the writer finished and before the thread pointer was
        // cleared.
        g_async_queue_lock(qelo_log_queue);
        gpointer m;
        while ((m = g_async_queue_try_pop_unlocked(qelo_log_queue)) != NULL)
            qelo_log_message_delete(static_cast<qelo_log_message *>(m));
        g_async_queue_unlock(qelo_log_queue);
    }
    // The path is released too, so the next qelo_log_init falls back to "." unless the path is set
    // again.
    free(qelo_log_path);
    qelo_log_path = NULL;
}

}  // extern "C"
