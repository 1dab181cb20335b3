// zqfc: hands a compiled filter table to the kernel filter driver, or tells it to drop its table.
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zqa_dev.h"
#include "zqx_table.h"

// Command-line tool that either hands a table file to the kernel filter driver or asks the driver
// to drop its table. load maps the file read-only and passes the mapping's address and length in a
// zqa_filter_block through ZQA_IOCTL_SET_FILTER_CONFIG; clear sends ZQA_IOCTL_CLR_FILTER_CONFIG
// with an empty block. File, device and ioctl failures go through bail, which prints and exits;
// g_base holds the program's base name for messages.
static const char *g_base = "zqfc";

static void help(FILE *fp) {
    fprintf(fp,
            "%s - Norvane Filter Control\n\n%s [-h | -c | -l <file.bin>]\n\n  -h               print this help\n"
            "  -c               clear configuration\n  -l               load configuration file\n\nExample:\n"
            "  %s -l  /var/opt/zq_agent/config.bin\n",
            g_base, g_base, g_base);
}

// Callers clear errno before each step, so a system text is added only after a real system error.
static void bail(const char *fmt, ...) __attribute__((noreturn, format(printf, 1, 2)));
// Reads errno before fflush or any output can change it; exit(-1) shows as status 255 to the
// shell.
static void bail(const char *fmt, ...) {
    int err = errno;
    fflush(stdout);
    fputs("ERROR: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    if (err) fprintf(stderr, "\nERROR: %s", strerror(err));
    fputc('\n', stderr);
    exit(-1);
}

static int open_device(void) {
    errno = 0;
    int fd = zqa_dev_open();
    if (fd < 0) bail("open %s failed", ZQA_DEVICE_PATH);
    return fd;
}

// Returns 0 both when the driver takes the table and when it refuses a table of another version.
static int load(const char *path) {
    errno = 0;
    if (!path) bail("need to specify a file to load");
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) bail("open %s failed", path);
    struct stat st;
    errno = 0;
    if (fstat(fd, &st) != 0) bail("fstat on %s failed", path);
    // Cleared after fstat succeeds, so the size complaint carries no system text.
    errno = 0;
    if (st.st_size < (off_t)ZQX_HEADER_SIZE) bail("%s seems too small, %d bytes", path, (int)st.st_size);
    // The whole file is mapped and stays mapped until the ioctl returns, since the block carries
    // only its address and length.
    void *map = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) bail("mmap of %s (%d) failed", path, (int)st.st_size);
    // Word 0 is printed as the revision and words 2 to 5 as the four version numbers.
    const uint32_t *w = (const uint32_t *)map;
    bool matched = zqx_same_version((const uint8_t *)map);
    if (matched)
        printf("R%u.%u.%u.%u (%d)\n", w[2], w[3], w[4], w[5], (int)ZQX_REVISION);
    else
        printf("config revision %d (expected %u)\n", (int)w[0], ZQX_REVISION);
    int dev = open_device();
    zqa_filter_block blk;
    memset(&blk, 0, sizeof blk);
    blk.addr = (uint64_t)(uintptr_t)map;
    blk.len = (uint32_t)st.st_size;
    errno = 0;
    int r = zqa_dev_ioctl(dev, ZQA_IOCTL_SET_FILTER_CONFIG, &blk);
    // A -1 return is replaced by errno; any other nonzero value is taken as the driver's own code.
    if (r == -1) r = errno;
    if (r == 0) {
        zqa_dev_close(dev);
        munmap(map, (size_t)st.st_size);
        close(fd);
        return 0;
    }
    // A refused table of the matching version is fatal; one of another version only warns.
    if (matched)
        bail("ioctl(ZQA_IOCTL_SET_FILTER_CONFIG) returned error %d.\nERROR: driver R%u.%u.%u.%u didn't accept "
             "configuration.\n       The file %s could be corrupt.\n       Please reactivate your ZQ Agent.\n",
             r, ZQX_VER1, ZQX_VER2, ZQX_VER3, ZQX_VER4, path);
    fflush(stdout);
    fprintf(stderr,
            "WARNING: driver R%u.%u.%u.%u didn't accept R%u.%u.%u.%u configuration.\n         It's normal to see "
            "this when upgrading ZQA.  The ZQ Agent will\n         start shortly and configure the driver.\n",
            ZQX_VER1, ZQX_VER2, ZQX_VER3, ZQX_VER4, w[2], w[3], w[4], w[5]);
    zqa_dev_close(dev);
    munmap(map, (size_t)st.st_size);
    close(fd);
    return 0;
}

static int clear(void) {
    int dev = open_device();
    zqa_filter_block blk;
    memset(&blk, 0, sizeof blk);
    errno = 0;
    int r = zqa_dev_ioctl(dev, ZQA_IOCTL_CLR_FILTER_CONFIG, &blk);
    if (r == -1) r = errno;
    // Clearing when no table is loaded still counts as success.
    if (r == 0 || r == ZQA_ENOTLOADED) {
        printf("success.\n");
        zqa_dev_close(dev);
        return 0;
    }
    // errno is as the ioctl left it, so a system text follows the code.
    bail("ioctl ZQA_IOCTL_CLR_FILTER_CONFIG, rc=%d", r);
}

int main(int argc, char **argv) {
    // basename may modify its argument and its result lives on in g_base, so argv[0] is copied
    // into a static buffer first, cut at 4095 characters.
    static char namebuf[4096];
    snprintf(namebuf, sizeof namebuf, "%s", argv[0] ? argv[0] : "zqfc");
    g_base = basename(namebuf);
    const char *a = argc > 1 ? argv[1] : nullptr;
    // Accepts exactly a dash and one ASCII letter; anything else, including no argument, prints
    // help to stderr and returns 1. Arguments past the option's value are ignored.
    if (!a || a[0] != '-' || !a[1] || a[2] || !((a[1] >= 'a' && a[1] <= 'z') || (a[1] >= 'A' && a[1] <= 'Z'))) {
        help(stderr);
        return 1;
    }
    switch (a[1]) {
    case 'h':
        help(stdout);
        return 0;
    case 'l':
        return load(argc > 2 ? argv[2] : nullptr);
    case 'c':
        return clear();
    default:
        // Cleared so the unknown-option error carries no system text.
        errno = 0;
        bail("unknown option %s; try -h", a);
    }
}
