// The scan scheduling module's I/O plug-in: one record per file, through which the scan engine and scan
// control size, read, write, truncate, replace and delete that file by its open descriptor. The record
// owns the descriptor; FreeAmscanIOPlugin (also the record's cf_Free) closes it.
#ifndef AMSCAN_IOPLUGIN_H
#define AMSCAN_IOPLUGIN_H

#include <stdint.h>

#include "qelo_ioplugin.h"

#ifdef __cplusplus
extern "C" {
#endif

// The plug-in's private state (the record's priv).
typedef struct amscan_ioplugin_priv {
    int32_t fd;         // -1 once closed by a replace or delete
    char *path;         // the path the plug-in was created for
    int32_t attr_a;     // kept with the file for the creator; no callback reads them
    int32_t attr_b;
    char *proc_path;    // image path of the process that touched the file, or NULL
    char *org_path;     // the file's prior path, or NULL
} amscan_ioplugin_priv;

// A record over `path`. With fd < 0 the path is opened here (read-only) and must be a regular file; any
// other fd is adopted as it is. NULL on failure; a descriptor adopted stays the caller's then.
qelo_ioplugin *CreateAmscanIOPlugin(const char *path, const char *proc_path, int32_t attr_a, int32_t attr_b,
                                    int fd, const char *org_path);
// Closes the descriptor and frees the private state and the record. NULL is ignored.
void FreeAmscanIOPlugin(qelo_ioplugin *plugin);

// Callbacks other modules call directly (the rest are reached through the record only).
int32_t ioplugin_setsize(void *priv, int32_t size);
// With a resource: writes the resource's content as the file's new content (the file is created anew);
// with NULL: deletes the file. Either way the descriptor is closed and the plug-in stays closed.
int32_t ioplugin_replace(void *priv, void *resource);
int32_t ioplugin_getattr_ex(void *priv, uint64_t kind_mask, void *buf, int32_t *len);
int32_t ioplugin_ioctl(void *priv, uint64_t request, void *arg);
int32_t ioplugin_getsize_ex(void *priv, uint64_t *size);

#ifdef __cplusplus
}
#endif

#endif
