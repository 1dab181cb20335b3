// The I/O plug-in record: the callbacks through which the scan engine reads, writes, resizes and replaces
// one file without opening it by name. The engine calls it by offset, so the layout is binding.
#ifndef QELO_IOPLUGIN_H
#define QELO_IOPLUGIN_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The value of the record's first word (the engine's own size, not sizeof the record).
#define QELO_IOPLUGIN_SIZE_VALUE 72

// Kind of the extended attribute block that carries mode, uid and gid (104 bytes).
#define QELO_IOPLUGIN_ATTR_STAT 0x1000
#define QELO_IOPLUGIN_ATTR_BASIC 0x1
// A kind no plug-in of ours can deliver: asking for it fails with QELO_IOPLUGIN_RC_NOT_SUPPORTED.
#define QELO_IOPLUGIN_ATTR_UNSUPPORTED 0x8

// The only kind of cf_GetAttr (file times into a FILETIMEDATA).
#define QELO_IOPLUGIN_GETATTR_FILETIMES 1
// Valid-fields mask of a filled FILETIMEDATA: the three times.
#define QELO_FILETIMEDATA_ALL 7

// Results of the callbacks besides 0 (success) and -1 (the system call failed, or a buffer too small).
#define QELO_IOPLUGIN_RC_OK 0
#define QELO_IOPLUGIN_RC_ERROR (-1)
#define QELO_IOPLUGIN_RC_NOT_FOUND (-2)          // delete: the file does not exist
#define QELO_IOPLUGIN_RC_NOT_SUPPORTED (-54)     // cf_GetAttrEx: kind QELO_IOPLUGIN_ATTR_UNSUPPORTED asked for
#define QELO_IOPLUGIN_RC_REWIND_FAILED (-72)     // replace: resource not rewound, or the file not examined
#define QELO_IOPLUGIN_RC_NO_SUPP (-91)           // cf_GetAttr: a kind other than 1
#define QELO_IOPLUGIN_RC_CREATE_FAILED (-95)     // replace: the file cannot be created again
#define QELO_IOPLUGIN_RC_RESOURCE_READ (-96)     // replace: reading the engine resource failed
#define QELO_IOPLUGIN_RC_WRITE_FAILED (-97)      // replace: writing the new file failed
#define QELO_IOPLUGIN_RC_INVALID_ARG (-99)       // cf_GetAttr: bad argument or FILETIMEDATA too small

// File times filled by cf_GetAttr, in whole seconds since the epoch. The caller sets size (at least 32).
typedef struct FILETIMEDATA {
    uint32_t size;
    uint32_t mask;             // QELO_FILETIMEDATA_ALL once filled
    uint64_t CreateTime;       // the status-change time: the file system keeps no creation time
    uint64_t LastAccessTime;
    uint64_t LastWriteTime;
} FILETIMEDATA;

// cf_GetAttrEx writes a sequence of blocks, each {kind, data length = block length - 16, reserved, data}.
// Times in the blocks are nanoseconds, always a whole number of seconds. Fields a plug-in leaves unwritten
// are marked; readers must not expect them zeroed.
typedef struct qelo_ioplugin_attr_stat {  // kind QELO_IOPLUGIN_ATTR_STAT, 104 bytes
    uint64_t kind;
    uint32_t data_len;   // 88
    uint32_t reserved;   // not written
    uint64_t dev;
    uint64_t ino;
    uint32_t mode;
    uint32_t nlink;
    uint32_t uid;
    uint32_t gid;
    uint64_t rdev;
    uint64_t size;
    int64_t blksize;     // a 32-bit value, sign-extended
    uint64_t blocks;
    uint64_t ctime_ns;
    uint64_t mtime_ns;
    uint64_t atime_ns;
} qelo_ioplugin_attr_stat;

typedef struct qelo_ioplugin_attr_basic {  // kind QELO_IOPLUGIN_ATTR_BASIC, 72 bytes
    uint64_t kind;
    uint32_t data_len;   // 56
    uint32_t reserved;   // written as 0
    uint32_t mode;
    uint32_t pad;        // not written
    uint64_t ctime_ns;
    uint64_t mtime_ns;
    uint64_t atime_ns;
    uint64_t size;
    uint64_t reserved2;  // not written
    uint32_t uid;
    uint32_t gid;
} qelo_ioplugin_attr_basic;

struct qelo_ioplugin;

// Every callback but cf_Free takes the private word first; 0 is success.
typedef int32_t (*qelo_io_get_size_fn)(void *priv, int32_t *size);
typedef int32_t (*qelo_io_seek_fn)(void *priv, int32_t offset, uint32_t *new_pos, int32_t whence);
typedef int32_t (*qelo_io_read_fn)(void *priv, void *buf, uint32_t count, uint32_t *nread);
typedef int32_t (*qelo_io_write_fn)(void *priv, const void *buf, uint32_t count, uint32_t *nwritten);
typedef int32_t (*qelo_io_set_size_fn)(void *priv, int32_t size);
typedef int32_t (*qelo_io_replace_fn)(void *priv, void *resource);
typedef int32_t (*qelo_io_get_attr_fn)(void *priv, int32_t kind, void *filetimes);
typedef int32_t (*qelo_io_get_attr_ex_fn)(void *priv, uint64_t kind_mask, void *buf, int32_t *len);
typedef void (*qelo_io_free_fn)(struct qelo_ioplugin *self);
typedef int32_t (*qelo_io_ioctl_fn)(void *priv, uint64_t request, void *arg);
typedef int32_t (*qelo_io_get_size_ex_fn)(void *priv, uint64_t *size);

typedef struct qelo_ioplugin {
    uint32_t size;  // QELO_IOPLUGIN_SIZE_VALUE
    void *priv;
    qelo_io_get_size_fn cf_GetSize;
    qelo_io_seek_fn cf_Seek;
    qelo_io_read_fn cf_Read;
    qelo_io_write_fn cf_Write;
    qelo_io_set_size_fn cf_SetSize;
    qelo_io_replace_fn cf_Replace;
    qelo_io_get_attr_fn cf_GetAttr;
    qelo_io_get_attr_ex_fn cf_GetAttrEx;
    // Releases the record itself and its private state; empty means the record is plain memory.
    qelo_io_free_fn cf_Free;
    qelo_io_ioctl_fn cf_Ioctl;
    qelo_io_get_size_ex_fn cf_GetSizeEx;
} qelo_ioplugin;

struct stat;
// Write one attribute block (QELO_IOPLUGIN_ATTR_STAT, 104 bytes, or QELO_IOPLUGIN_ATTR_BASIC, 72 bytes)
// from a file status at `block`, which need not be aligned; the fields marked "not written" keep what the
// buffer held. Every plug-in that answers cf_GetAttrEx builds its blocks with these.
void qelo_ioplugin_put_stat_block(void *block, const struct stat *st);
void qelo_ioplugin_put_basic_block(void *block, const struct stat *st);

#ifdef __cplusplus
}
#endif

static_assert(sizeof(qelo_ioplugin) == 104, "qelo_ioplugin is 104 bytes");
static_assert(offsetof(qelo_ioplugin, priv) == 8, "priv at 8");
static_assert(offsetof(qelo_ioplugin, cf_GetSize) == 16, "cf_GetSize at 16");
static_assert(offsetof(qelo_ioplugin, cf_Replace) == 56, "cf_Replace at 56");
static_assert(offsetof(qelo_ioplugin, cf_Free) == 80, "cf_Free at 80");
static_assert(offsetof(qelo_ioplugin, cf_GetSizeEx) == 96, "cf_GetSizeEx at 96");
static_assert(sizeof(FILETIMEDATA) == 32 && offsetof(FILETIMEDATA, mask) == 4 &&
                  offsetof(FILETIMEDATA, CreateTime) == 8 && offsetof(FILETIMEDATA, LastAccessTime) == 16 &&
                  offsetof(FILETIMEDATA, LastWriteTime) == 24,
              "FILETIMEDATA layout");
static_assert(sizeof(qelo_ioplugin_attr_stat) == 104 && offsetof(qelo_ioplugin_attr_stat, data_len) == 8 &&
                  offsetof(qelo_ioplugin_attr_stat, dev) == 16 && offsetof(qelo_ioplugin_attr_stat, ino) == 24 &&
                  offsetof(qelo_ioplugin_attr_stat, mode) == 32 && offsetof(qelo_ioplugin_attr_stat, nlink) == 36 &&
                  offsetof(qelo_ioplugin_attr_stat, uid) == 40 && offsetof(qelo_ioplugin_attr_stat, gid) == 44 &&
                  offsetof(qelo_ioplugin_attr_stat, rdev) == 48 && offsetof(qelo_ioplugin_attr_stat, size) == 56 &&
                  offsetof(qelo_ioplugin_attr_stat, blksize) == 64 && offsetof(qelo_ioplugin_attr_stat, blocks) == 72 &&
                  offsetof(qelo_ioplugin_attr_stat, ctime_ns) == 80 &&
                  offsetof(qelo_ioplugin_attr_stat, mtime_ns) == 88 && offsetof(qelo_ioplugin_attr_stat, atime_ns) == 96,
              "attribute block 0x1000 layout");
static_assert(sizeof(qelo_ioplugin_attr_basic) == 72 && offsetof(qelo_ioplugin_attr_basic, reserved) == 12 &&
                  offsetof(qelo_ioplugin_attr_basic, mode) == 16 && offsetof(qelo_ioplugin_attr_basic, ctime_ns) == 24 &&
                  offsetof(qelo_ioplugin_attr_basic, mtime_ns) == 32 &&
                  offsetof(qelo_ioplugin_attr_basic, atime_ns) == 40 && offsetof(qelo_ioplugin_attr_basic, size) == 48 &&
                  offsetof(qelo_ioplugin_attr_basic, uid) == 64 && offsetof(qelo_ioplugin_attr_basic, gid) == 68,
              "attribute block 0x1 layout");

#endif
