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

#ifdef __cplusplus
}
#endif

static_assert(sizeof(qelo_ioplugin) == 104, "qelo_ioplugin is 104 bytes");
static_assert(offsetof(qelo_ioplugin, priv) == 8, "priv at 8");
static_assert(offsetof(qelo_ioplugin, cf_GetSize) == 16, "cf_GetSize at 16");
static_assert(offsetof(qelo_ioplugin, cf_Replace) == 56, "cf_Replace at 56");
static_assert(offsetof(qelo_ioplugin, cf_Free) == 80, "cf_Free at 80");
static_assert(offsetof(qelo_ioplugin, cf_GetSizeEx) == 96, "cf_GetSizeEx at 96");

#endif
