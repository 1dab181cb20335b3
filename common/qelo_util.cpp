/*
 * Collects small runtime helpers: a replaceable nanosecond clock with unit conversions,
 * full-barrier atomic wrappers, a reference-counted heap buffer, hex conversion of digests,
 * case-insensitive string hashing, random GUID text, and bounded builders for shell-quoted command
 * lines and fixed-size strings. The only state of its own is the clock override, which
 * QELOTimeGetTimeStampNS reads on every call.
 */
#include "qelo_util.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qelo_log.h"

extern "C" {

static QELOClockFn qelo_clock_override = NULL;

// Returns the previous override; passing NULL restores the real-time clock.
QELOClockFn QELOTimeSetClock(QELOClockFn clock)
{
    return __atomic_exchange_n(&qelo_clock_override, clock, __ATOMIC_SEQ_CST);
}

uint64_t QELOTimeGetTimeStampNS(void)
{
    QELOClockFn clock = __atomic_load_n(&qelo_clock_override, __ATOMIC_ACQUIRE);
    if (clock)
        return clock();
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

// Conversions to a coarser unit divide and drop the remainder, so 1999999999 ns is 1 s; those to a
// finer unit multiply and wrap past 2^64.
uint64_t QELOTimeNsToSec(uint64_t ns) { return ns / 1000000000ull; }
uint64_t QELOTimeNsToMs(uint64_t ns) { return ns / 1000000ull; }
uint64_t QELOTimeNsToUs(uint64_t ns) { return ns / 1000ull; }
uint64_t QELOTimeSecToMs(uint64_t s) { return s * 1000ull; }
uint64_t QELOTimeSecToUs(uint64_t s) { return s * 1000000ull; }
uint64_t QELOTimeSecToNs(uint64_t s) { return s * 1000000000ull; }
uint64_t QELOTimeMsToSec(uint64_t ms) { return ms / 1000ull; }
uint64_t QELOTimeMsToUs(uint64_t ms) { return ms * 1000ull; }
uint64_t QELOTimeMsToNs(uint64_t ms) { return ms * 1000000ull; }
uint64_t QELOTimeUsToSec(uint64_t us) { return us / 1000000ull; }
uint64_t QELOTimeUsToMs(uint64_t us) { return us / 1000ull; }
uint64_t QELOTimeUsToNs(uint64_t us) { return us * 1000ull; }

// The Solaris add-and-return-new-value operations, as GCC builtins (full barriers).
int64_t qelo_atomic_add_64(volatile int64_t *v, int64_t value) { return __atomic_add_fetch(v, value, __ATOMIC_SEQ_CST); }
int32_t qelo_atomic_add_32(volatile int32_t *v, int32_t value) { return __atomic_add_fetch(v, value, __ATOMIC_SEQ_CST); }
int64_t qelo_atomic_increment_64(volatile int64_t *v) { return qelo_atomic_add_64(v, 1); }
int32_t qelo_atomic_increment_32(volatile int32_t *v) { return qelo_atomic_add_32(v, 1); }
int64_t qelo_atomic_decrement_64(volatile int64_t *v) { return qelo_atomic_add_64(v, -1); }
int32_t qelo_atomic_decrement_32(volatile int32_t *v) { return qelo_atomic_add_32(v, -1); }
// Reading by adding 0 turns the read into a full-barrier read-modify-write.
int64_t qelo_atomic_read_64(volatile int64_t *v) { return qelo_atomic_add_64(v, 0); }
int32_t qelo_atomic_read_32(volatile int32_t *v) { return qelo_atomic_add_32(v, 0); }
int64_t qelo_atomic_set_64(volatile int64_t *v, int64_t value) { return __atomic_exchange_n(v, value, __ATOMIC_SEQ_CST); }
int32_t qelo_atomic_set_32(volatile int32_t *v, int32_t value) { return __atomic_exchange_n(v, value, __ATOMIC_SEQ_CST); }
uint64_t qelo_atomic_add_u64(volatile uint64_t *v, int64_t value)
{
    return __atomic_add_fetch(v, (uint64_t)value, __ATOMIC_SEQ_CST);
}
uint32_t qelo_atomic_add_u32(volatile uint32_t *v, int32_t value)
{
    return __atomic_add_fetch(v, (uint32_t)value, __ATOMIC_SEQ_CST);
}
uint64_t qelo_atomic_increment_u64(volatile uint64_t *v) { return qelo_atomic_add_u64(v, 1); }
uint32_t qelo_atomic_increment_u32(volatile uint32_t *v) { return qelo_atomic_add_u32(v, 1); }
// Adding -1 through the unsigned cast wraps, so 0 becomes the type's maximum.
uint64_t qelo_atomic_decrement_u64(volatile uint64_t *v) { return qelo_atomic_add_u64(v, -1); }
uint32_t qelo_atomic_decrement_u32(volatile uint32_t *v) { return qelo_atomic_add_u32(v, -1); }
uint64_t qelo_atomic_read_u64(volatile uint64_t *v) { return qelo_atomic_add_u64(v, 0); }
uint32_t qelo_atomic_read_u32(volatile uint32_t *v) { return qelo_atomic_add_u32(v, 0); }
uint64_t qelo_atomic_set_u64(volatile uint64_t *v, uint64_t value) { return __atomic_exchange_n(v, value, __ATOMIC_SEQ_CST); }
uint32_t qelo_atomic_set_u32(volatile uint32_t *v, uint32_t value) { return __atomic_exchange_n(v, value, __ATOMIC_SEQ_CST); }

// The buffer takes data as given and later releases it with free(), so data must come from malloc
// or a compatible allocator.
qelo_buffer *qelo_buffer_alloc(void *data)
{
    qelo_buffer *b = (qelo_buffer *)calloc(1, sizeof(*b));
    if (b)
        b->data = data;
    return b;
}

qelo_buffer *qelo_buffer_addref(qelo_buffer *buffer)
{
    __atomic_add_fetch(&buffer->count, 1, __ATOMIC_SEQ_CST);
    return buffer;
}

void qelo_buffer_release(qelo_buffer *buffer)
{
    if (!buffer)
        return;
    int32_t old = __atomic_load_n(&buffer->count, __ATOMIC_SEQ_CST);
    // The compare-exchange loop leaves old holding the value before this decrement; only the
    // caller that moved the count from 1 to 0 frees data and the buffer.
    while (!__atomic_compare_exchange_n(&buffer->count, &old, old - 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    }
    if (old == 1) {
        free(buffer->data);
        free(buffer);
    }
}

// out must hold 2 * len + 1 bytes; each byte becomes two digits, high nibble first, so 0x3C gives
// "3c" or "3C".
void hash_binary_to_string(const unsigned char *bytes, char *out, int len, int lower)
{
    if (len <= 0)
        return;
    static const char lo[] = "0123456789abcdef";
    static const char up[] = "0123456789ABCDEF";
    const char *digits = lower ? lo : up;
    for (int i = 0; i < len; i++) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0xf];
    }
    out[2 * len] = '\0';
}

static int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

void hash_string_to_binary(const char *text, unsigned char *out, int len)
{
    unsigned char last = 0;
    bool ended = false;
    // Example with len 3: "A" gives 0x0A, then the text has ended and the remaining bytes repeat
    // 0x0A; "G5" keeps the earlier value, 0 at the start, because its first digit is not hex; "Az"
    // gives 0x0A from the lone valid digit.
    for (int i = 0; i < len; i++) {
        // A pair is read like "%02X": one or two hex digits; none means the pair cannot be read and the
        // previous value stays. Past the end of the text nothing more can be read.
        int hi = -1, lo = -1;
        if (!ended) {
            if (text[2 * i] == '\0') {
                ended = true;
            } else {
                hi = hex_value(text[2 * i]);
                if (text[2 * i + 1] == '\0')
                    ended = true;
                else
                    lo = hex_value(text[2 * i + 1]);
            }
        }
        if (hi >= 0)
            last = (unsigned char)(lo >= 0 ? (hi << 4) | lo : hi);
        out[i] = last;
    }
}

// Works on a copy so the caller's list stays unconsumed and can be passed to vsnprintf again, as
// QELOStringToFNVhash does; returns the length the text needs without its terminator.
int do_vsnprintf(const char *format, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(NULL, 0, format, copy);
    va_end(copy);
    return n;
}

static uint64_t fnv_upper(const char *text)
{
    uint64_t h = 0;
    for (const unsigned char *p = (const unsigned char *)text; *p; p++) {
        // Uppercasing each byte first makes the hash case-insensitive: "abc" and "ABC" hash alike.
        h ^= (uint64_t)toupper(*p);
        h *= 0x100000001b3ull;
    }
    return h;
}

uint64_t QELOStringToFNVhash(const char *format, ...)
{
    if (!format)
        return 0;
    va_list args;
    va_start(args, format);
    int n = do_vsnprintf(format, args);
    // A NULL format, empty or unformattable text and a failed allocation all return 0, so 0 does
    // not tell these cases apart.
    if (n <= 0) {
        va_end(args);
        return 0;
    }
    char *text = (char *)malloc((size_t)n + 1);
    if (!text) {
        va_end(args);
        return 0;
    }
    vsnprintf(text, (size_t)n + 1, format, args);
    va_end(args);
    uint64_t h = fnv_upper(text);
    free(text);
    return h;
}

uint64_t QELOCalcFNVProcessHashId(uint32_t pid, const char *path, uint64_t launch_time, uint32_t extra)
{
    return QELOStringToFNVhash("process/:%d-%s-%lld-%u", (int)pid, path ? path : "", (long long)launch_time, extra);
}

uint64_t QELOCalcFNVFileHashId(const char *path, int a, int b)
{
    uint64_t p = QELOStringToFNVhash("permissionobject/:%d-%d", a, b);
    // The permission hash is narrowed to its low 32 bits and printed as a signed int inside the
    // file key.
    return QELOStringToFNVhash("fileobject/:%s-%d", path ? path : "", (int)(uint32_t)p);
}

char *qelo_gen_guid(void)
{
    static const char digits[] = "0123456789ABCDEF";
    static const char variant[] = "89AB";
    QELO_LOG_AT(7, "qelo_common", __LINE__, "qelo_gen_guid", "[QELOCommon] >>>qelo_gen_guid");
    char *guid = (char *)malloc(37);
    if (!guid) {
        QELO_LOG_AT(3, "qelo_common", __LINE__, "qelo_gen_guid", "[QELOCommon] Memory allocation failed");
        return NULL;
    }
    // Fills 36 random hex digits, then sets the dashes, the digit 4 at position 14 and one of 8,
    // 9, A or B at position 19, as in a version-4 UUID; the 37-byte result comes from malloc.
    for (int i = 0; i < 36; i++)
        guid[i] = digits[rand() % 16];
    guid[8] = guid[13] = guid[18] = guid[23] = '-';
    guid[14] = '4';
    guid[19] = variant[rand() % 4];
    guid[36] = '\0';
    QELO_LOG_AT(7, "qelo_common", __LINE__, "qelo_gen_guid", "[QELOCommon] Generated GUID -> %s", guid);
    QELO_LOG_AT(7, "qelo_common", __LINE__, "qelo_gen_guid", "[QELOCommon] <<<qelo_gen_guid");
    return guid;
}

int escape_snprintf(char *buffer, size_t size, const char *text)
{
    if (!buffer || size == 0)
        return 0;
    size_t w = 0;
    // Each single quote becomes '\'' so the text can sit inside a single-quoted shell word; a
    // piece that does not fit stops the copy, and the result is always terminated. Example: "it's"
    // in 16 bytes gives it'\''s and returns 7.
    for (const char *p = text ? text : ""; *p; p++) {
        if (*p == '\'') {
            if (w + 4 >= size)
                break;
            memcpy(buffer + w, "'\\''", 4);
            w += 4;
        } else {
            if (w + 1 >= size)
                break;
            buffer[w++] = *p;
        }
    }
    buffer[w] = '\0';
    return (int)w;
}

namespace {

// Appends to a bounded buffer and remembers whether anything was cut.
struct Out {
    char *buf;
    size_t size;
    size_t len = 0;
    bool cut = false;

    void raw(const char *s)
    {
        if (cut)
            return;
        size_t n = strlen(s);
        // len never passes size - 1, so room cannot underflow; with size 8, len 5 and "abc" only
        // "ab" is copied and cut is set.
        size_t room = size - 1 - len;
        if (n > room) {
            n = room;
            cut = true;
        }
        memcpy(buf + len, s, n);
        len += n;
        buf[len] = '\0';
    }
    void quoted(const char *s)
    {
        if (cut)
            return;
        // escape_snprintf stops at the first piece that does not fit, so comparing its count with
        // the full escaped length detects the cut.
        size_t room = size - len;
        int n = escape_snprintf(buf + len, room, s);
        // Count what the escaped text needs to see whether it fitted.
        size_t need = 0;
        for (const char *p = s; *p; p++)
            need += *p == '\'' ? 4 : 1;
        if ((size_t)n < need)
            cut = true;
        len += (size_t)n;
    }
};

}  // namespace

int qelo_gen_cmdline(char *buffer, size_t size, const char *directory, const char *name, char *const *args,
                     const char *extra)
{
    if (!buffer || size == 0)
        return -1;
    buffer[0] = '\0';
    // Example: directory "/opt/x", name "run", args {"-a", NULL} and extra "> log" give
    // '/opt/x/run' '-a' > log, with extra added unquoted. On -1 the buffer still holds the text up
    // to the cut, terminated.
    Out o{buffer, size};
    o.raw("'");
    o.quoted(directory ? directory : "");
    if (name && *name) {
        o.raw("/");
        o.quoted(name);
    }
    o.raw("'");
    for (char *const *a = args; a && *a; a++) {
        o.raw(" '");
        o.quoted(*a);
        o.raw("'");
    }
    if (extra && *extra) {
        o.raw(" ");
        o.raw(extra);
    }
    return o.cut ? -1 : 0;
}

void qelo_copy_fixed(char *dst, size_t size, const char *src)
{
    if (dst == NULL || size == 0)
        return;
    // The whole field is zeroed first and at most size - 1 bytes copied, so it always ends in NUL;
    // a 60-character source in 48 bytes keeps its first 47.
    memset(dst, 0, size);
    if (src != NULL)
        memcpy(dst, src, strnlen(src, size - 1));
}

}  // extern "C"

void QELOTimeStatToNs(const struct stat &st, uint64_t &atime, uint64_t &mtime, uint64_t &ctime)
{
    // Only the whole-second fields are used, so each result is a multiple of 10^9 ns.
    atime = (uint64_t)st.st_atime * 1000000000ull;
    mtime = (uint64_t)st.st_mtime * 1000000000ull;
    ctime = (uint64_t)st.st_ctime * 1000000000ull;
}

void QELOTimeUpdateAddAbsTimeWithUs(struct timespec &ts, uint64_t us)
{
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_sec += (time_t)(us / 1000000ull);
    ts.tv_nsec += (long)((us % 1000000ull) * 1000ull);
    // Both parts stay below 10^9 before adding, so one carry suffices: tv_nsec 900000000 plus
    // 250000 us gives 1150000000, which becomes one more second and 150000000.
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
}
