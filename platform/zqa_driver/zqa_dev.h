// Thin device layer to the kernel filter driver ("/dev/zqa"): open, the two filter ioctls, close.
// This build links the stand-in form, which plays the driver inside the process: the device exists while
// the folder "dev/zqa" exists under the installation root; loads and clears are recorded there.
#ifndef ZQA_DEV_H
#define ZQA_DEV_H

#include <stddef.h>
#include <stdint.h>

#define ZQA_DEVICE_PATH "/dev/zqa"
#define ZQA_IOCTL_SET_FILTER_CONFIG 0x0100F800ul
#define ZQA_IOCTL_CLR_FILTER_CONFIG 0x0A000000ul
// The driver's own answer to a clear when no table is loaded.
#define ZQA_ENOTLOADED (-10017)

// Request block of both filter commands.
struct zqa_filter_block {
    uint64_t addr;  // start of the table in the caller's memory (0 for a clear)
    uint64_t r8;
    uint32_t len;   // table length in bytes
    uint32_t r20;
};
static_assert(sizeof(zqa_filter_block) == 24, "request block");
static_assert(offsetof(zqa_filter_block, len) == 16, "request block length");

// Returns a descriptor or -1 with errno.
int zqa_dev_open(void);
// The driver's result: 0, a driver code, or -1 with errno.
int zqa_dev_ioctl(int fd, unsigned long request, zqa_filter_block *block);
int zqa_dev_close(int fd);

// Stand-in only: the folder that plays the device ("<root>/dev/zqa"). In the folder: "table.qkf" the
// loaded table, "calls" one line per call, "force" (a number, or "errno N") the result of the next ioctl.
const char *zqa_dev_folder(void);
// Stand-in only, for in-process tests: the installation root (default: the compiled-in one).
void zqa_dev_set_root(const char *root);

#endif
