// Stand-in driver: checks a table as the driver does (its revision and version, then its own 8-aligned
// copy with the full reader) and keeps what it accepted as a file that tests can compare.
#include "zqa_dev.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "zqx_config.h"
#include "zqx_table.h"

namespace {

std::string g_root = ZQX_INSTALL_ROOT;
std::string g_folder;

std::string file(const char *name) { return std::string(zqa_dev_folder()) + "/" + name; }

void record(const char *fmt, unsigned long a, unsigned long b, long c) {
    FILE *fp = fopen(file("calls").c_str(), "a");
    if (!fp) return;
    fprintf(fp, fmt, a, b, c);
    fclose(fp);
}

// A "force" file decides the next result: "N" returns N, "errno N" returns -1 with errno N.
bool forced(int *rc) {
    std::string path = file("force");
    FILE *fp = fopen(path.c_str(), "r");
    if (!fp) return false;
    char buf[64] = {0};
    size_t n = fread(buf, 1, sizeof buf - 1, fp);
    fclose(fp);
    unlink(path.c_str());
    buf[n] = 0;
    int v;
    if (sscanf(buf, "errno %d", &v) == 1) {
        errno = v;
        *rc = -1;
    } else {
        *rc = atoi(buf);
    }
    return true;
}

int do_set(const zqa_filter_block *b) {
    if (b->len < ZQX_HEADER_SIZE) {
        errno = EINVAL;
        return -1;
    }
    const uint8_t *src = (const uint8_t *)(uintptr_t)b->addr;
    // The driver runs tables of its own revision and version only, however sound another one is.
    if (!zqx_same_version(src)) {
        errno = EINVAL;
        return -1;
    }
    uint8_t *copy = (uint8_t *)malloc(b->len);
    if (!copy) {
        errno = ENOMEM;
        return -1;
    }
    memcpy(copy, src, b->len);
    int rc = zqx_read_filters(b->len, copy);
    free(copy);
    if (rc != 0) {
        errno = EINVAL;
        return -1;
    }
    std::string tmp = file("table.qkf.tmp");
    FILE *fp = fopen(tmp.c_str(), "wb");
    if (!fp) return -1;
    bool ok = fwrite(src, 1, b->len, fp) == b->len;
    ok = (fclose(fp) == 0) && ok;
    if (!ok || rename(tmp.c_str(), file("table.qkf").c_str()) != 0) {
        unlink(tmp.c_str());
        errno = EIO;
        return -1;
    }
    return 0;
}

int do_clr(const zqa_filter_block *b) {
    if (b->addr || b->r8 || b->len || b->r20) {
        errno = EINVAL;
        return -1;
    }
    if (unlink(file("table.qkf").c_str()) != 0) return ZQA_ENOTLOADED;
    return 0;
}

}  // namespace

const char *zqa_dev_folder(void) {
    g_folder = g_root + "/dev/zqa";
    return g_folder.c_str();
}

void zqa_dev_set_root(const char *root) { g_root = root ? root : ZQX_INSTALL_ROOT; }

int zqa_dev_open(void) {
    struct stat st;
    if (stat(zqa_dev_folder(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        errno = ENOENT;
        return -1;
    }
    int fd = open(zqa_dev_folder(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    record("open %lu %lu %ld\n", 0, 0, fd >= 0 ? 0 : -1);
    return fd;
}

int zqa_dev_ioctl(int fd, unsigned long request, zqa_filter_block *block) {
    if (fd < 0 || !block) {
        errno = EBADF;
        return -1;
    }
    int rc;
    int saved = 0;
    // Keep the block as the driver received it, for tests to check its reserved fields.
    if (FILE *bf = fopen(file("block").c_str(), "wb")) {
        fwrite(block, 1, sizeof *block, bf);
        fclose(bf);
    }
    if (forced(&rc)) {
        saved = errno;
    } else if (request == ZQA_IOCTL_SET_FILTER_CONFIG) {
        rc = do_set(block);
        saved = errno;
    } else if (request == ZQA_IOCTL_CLR_FILTER_CONFIG) {
        rc = do_clr(block);
        saved = errno;
    } else {
        rc = -1;
        saved = ENOTTY;
    }
    record("%#lx %lu %ld\n", request, block->len, rc);
    errno = saved;
    return rc;
}

int zqa_dev_close(int fd) { return close(fd); }
