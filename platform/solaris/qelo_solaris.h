// Solaris services used by the daemon side, mapped onto their Linux equivalents.
#ifndef QELO_SOLARIS_H
#define QELO_SOLARIS_H

#include <stdint.h>
#include <sys/syscall.h>
#include <unistd.h>

// Solaris atomic_add_*_nv: add and return the new value, full barrier.
static inline uint32_t atomic_add_32_nv(volatile uint32_t *target, int32_t delta)
{
    return __atomic_add_fetch(target, (uint32_t)delta, __ATOMIC_SEQ_CST);
}

static inline uint64_t atomic_add_64_nv(volatile uint64_t *target, int64_t delta)
{
    return __atomic_add_fetch(target, (uint64_t)delta, __ATOMIC_SEQ_CST);
}

// Solaris thr_self(): the kernel thread id stands in for the Solaris thread id.
static inline int qelo_thr_self(void)
{
    return (int)syscall(SYS_gettid);
}

// The mount table: /etc/mnttab on Solaris.
#define QELO_MNTTAB_PATH "/proc/self/mounts"
// The environment variable that points the mount table at another file (tests use a fixture table).
#define QELO_MNTTAB_ENV "QELO_MNTTAB"

#include <stdlib.h>

// The mount table to read: QELO_MNTTAB_PATH unless the environment names another file.
static inline const char *qelo_mnttab_path(void)
{
    const char *path = getenv(QELO_MNTTAB_ENV);
    return path && *path ? path : QELO_MNTTAB_PATH;
}

#ifdef __cplusplus
#include <string.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/vfs.h>

// ---- File-system type names ------------------------------------------------------------------------
// Solaris statvfs carries the file-system type name (f_basetype); Linux statvfs has none, so the name is
// derived from the statfs magic. Tests replace the lookup to put a file on any file system they like.
typedef int (*qelo_fs_type_fn)(int fd, const char *path, char *name, size_t size);
inline qelo_fs_type_fn qelo_fs_type_override = nullptr;

// Returns the previous override; NULL restores the real lookup. Only tests call it.
static inline qelo_fs_type_fn qelo_fs_type_set_override(qelo_fs_type_fn fn)
{
    qelo_fs_type_fn old = qelo_fs_type_override;
    qelo_fs_type_override = fn;
    return old;
}

static inline const char *qelo_fs_type_of_magic(unsigned long magic)
{
    switch (magic) {
    case 0x6969: return "nfs";
    case 0x517B: return "smbfs";
    case 0xFF534D42: return "cifs";
    case 0xFE534D42: return "smb";
    case 0x9fa2: return "usbdevfs";
    case 0xEF53: return "ext4";
    case 0x01021994: return "tmpfs";
    case 0x9123683E: return "btrfs";
    case 0x58465342: return "xfs";
    case 0x794c7630: return "overlay";
    case 0x9fa0: return "proc";
    case 0x62656572: return "sysfs";
    case 0x1373: return "devfs";
    case 0x4d44: return "vfat";
    case 0x2011BAB0: return "exfat";
    case 0x5346544e: return "ntfs";
    case 0x65735546: return "fuse";
    case 0x9660: return "hsfs";
    case 0x2fc12fc1: return "zfs";
    case 0x01161970: return "gfs2";
    default: return "unknown";
    }
}

// The type name of the file system holding the open file (fd >= 0) or the path: 0, or -1 with errno.
static inline int qelo_fs_type_name(int fd, const char *path, char *name, size_t size)
{
    if (qelo_fs_type_override)
        return qelo_fs_type_override(fd, path, name, size);
    struct statfs sfs;
    int rc = fd >= 0 ? fstatfs(fd, &sfs) : statfs(path, &sfs);
    if (rc != 0)
        return -1;
    if (size > 0) {
        strncpy(name, qelo_fs_type_of_magic((unsigned long)(unsigned int)sfs.f_type), size - 1);
        name[size - 1] = '\0';
    }
    return 0;
}

// ---- CPU time of the calling light-weight process ------------------------------------------------
// Solaris getrusage(RUSAGE_LWP); tests replace it to feed chosen CPU times.
typedef int (*qelo_lwp_rusage_fn)(struct rusage *usage);
inline qelo_lwp_rusage_fn qelo_lwp_rusage_override = nullptr;

static inline qelo_lwp_rusage_fn qelo_lwp_rusage_set_override(qelo_lwp_rusage_fn fn)
{
    qelo_lwp_rusage_fn old = qelo_lwp_rusage_override;
    qelo_lwp_rusage_override = fn;
    return old;
}

static inline int qelo_getrusage_lwp(struct rusage *usage)
{
    if (qelo_lwp_rusage_override)
        return qelo_lwp_rusage_override(usage);
    return getrusage(RUSAGE_THREAD, usage);
}
#endif

#endif
