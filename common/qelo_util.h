// Small shared pieces of the runtime library: nanosecond time and its conversions, atomic integers, a
// reference-counted buffer, hexadecimal digests, FNV-style object ids, a GUID and a shell command line.
#ifndef QELO_UTIL_H
#define QELO_UTIL_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Time: the wall clock in nanoseconds; coarser units truncate, finer ones multiply unchecked -------
// The library's one clock: expiries and stamps read it, so tests can move time instead of sleeping.
uint64_t QELOTimeGetTimeStampNS(void);
// Puts clock in place of the wall clock (NULL restores the wall clock); returns the one replaced (NULL for
// the wall clock). Only tests call it.
typedef uint64_t (*QELOClockFn)(void);
QELOClockFn QELOTimeSetClock(QELOClockFn clock);
uint64_t QELOTimeNsToSec(uint64_t ns);
uint64_t QELOTimeNsToMs(uint64_t ns);
uint64_t QELOTimeNsToUs(uint64_t ns);
uint64_t QELOTimeSecToMs(uint64_t s);
uint64_t QELOTimeSecToUs(uint64_t s);
uint64_t QELOTimeSecToNs(uint64_t s);
uint64_t QELOTimeMsToSec(uint64_t ms);
uint64_t QELOTimeMsToUs(uint64_t ms);
uint64_t QELOTimeMsToNs(uint64_t ms);
uint64_t QELOTimeUsToSec(uint64_t us);
uint64_t QELOTimeUsToMs(uint64_t us);
uint64_t QELOTimeUsToNs(uint64_t us);

// ---- Atomics: full barriers; add returns the new value, set the previous one, read adds 0 ------------
int64_t qelo_atomic_add_64(volatile int64_t *v, int64_t value);
int32_t qelo_atomic_add_32(volatile int32_t *v, int32_t value);
int64_t qelo_atomic_increment_64(volatile int64_t *v);
int32_t qelo_atomic_increment_32(volatile int32_t *v);
int64_t qelo_atomic_decrement_64(volatile int64_t *v);
int32_t qelo_atomic_decrement_32(volatile int32_t *v);
int64_t qelo_atomic_read_64(volatile int64_t *v);
int32_t qelo_atomic_read_32(volatile int32_t *v);
int64_t qelo_atomic_set_64(volatile int64_t *v, int64_t value);
int32_t qelo_atomic_set_32(volatile int32_t *v, int32_t value);
uint64_t qelo_atomic_add_u64(volatile uint64_t *v, int64_t value);
uint32_t qelo_atomic_add_u32(volatile uint32_t *v, int32_t value);
uint64_t qelo_atomic_increment_u64(volatile uint64_t *v);
uint32_t qelo_atomic_increment_u32(volatile uint32_t *v);
uint64_t qelo_atomic_decrement_u64(volatile uint64_t *v);
uint32_t qelo_atomic_decrement_u32(volatile uint32_t *v);
uint64_t qelo_atomic_read_u64(volatile uint64_t *v);
uint32_t qelo_atomic_read_u32(volatile uint32_t *v);
uint64_t qelo_atomic_set_u64(volatile uint64_t *v, uint64_t value);
uint32_t qelo_atomic_set_u32(volatile uint32_t *v, uint32_t value);

// ---- Reference-counted buffer: the count starts at 0, every holder (the creator too) adds one ---------
typedef struct _qelo_buffer {
    void *data;     // malloc'ed, owned
    int32_t count;  // atomic
} qelo_buffer;

qelo_buffer *qelo_buffer_alloc(void *data);
qelo_buffer *qelo_buffer_addref(qelo_buffer *buffer);
// Frees data and record when the count was 1; nothing for NULL.
void qelo_buffer_release(qelo_buffer *buffer);

// ---- Hexadecimal digests ----------------------------------------------------------------------------
// out holds 2 * len + 1 characters; nothing is written when len <= 0.
void hash_binary_to_string(const unsigned char *bytes, char *out, int len, int lower);
// A pair that cannot be read keeps the value of the previous pair (0 for the first).
void hash_string_to_binary(const char *text, unsigned char *out, int len);

// ---- FNV-style object ids: start 0, bytes upper-cased, prime 0x100000001b3 -----------------------------
uint64_t QELOStringToFNVhash(const char *format, ...) __attribute__((format(printf, 1, 2)));
uint64_t QELOCalcFNVProcessHashId(uint32_t pid, const char *path, uint64_t launch_time, uint32_t extra);
uint64_t QELOCalcFNVFileHashId(const char *path, int a, int b);
// Length the formatted text would have; the caller's list stays usable.
int do_vsnprintf(const char *format, va_list args);

// ---- GUID and command line ----------------------------------------------------------------------------
// "XXXXXXXX-XXXX-4XXX-YXXX-XXXXXXXXXXXX" from rand(); the caller frees it. NULL when memory runs out.
char *qelo_gen_guid(void);
// Writes text with every "'" as "'\''"; returns the characters written, never more than fit.
int escape_snprintf(char *buffer, size_t size, const char *text);
// 'dir/name' 'arg'... extra. extra is appended as it is, unquoted: it must be constant text, never
// anything that comes from outside. 0 when all fitted, -1 when the buffer ran out (text cut).
int qelo_gen_cmdline(char *buffer, size_t size, const char *directory, const char *name, char *const *args,
                     const char *extra);
// Copies at most size - 1 bytes of src into the fixed field dst of size bytes and zero-fills the rest, so
// the whole field can travel in a record. A NULL src leaves an empty field.
void qelo_copy_fixed(char *dst, size_t size, const char *src);

#ifdef __cplusplus
}

// The access, modification and change times of a stat record in nanoseconds, whole seconds only.
void QELOTimeStatToNs(const struct stat &st, uint64_t &atime, uint64_t &mtime, uint64_t &ctime);
// Sets ts to now plus us microseconds, normalised: the deadline of a timed condition wait.
void QELOTimeUpdateAddAbsTimeWithUs(struct timespec &ts, uint64_t us);
#endif

#endif
