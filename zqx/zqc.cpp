// The filter rule compiler program: options, the deciphering input chain, parse, write.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "zqc.h"
#include "zqx_config.h"

// Command-line compiler: reads an input rule file through a BIO chain, parses it into a zqx_header
// with parsefilters and writes the table file with zqx_write_filters. Unless raw mode is chosen,
// zqc_crypto_setup expects "Salted__" and a 16-byte salt, from which PBKDF2 derives the
// AES-256-CBC key and IV for a decrypting BIO under a buffering one. zqc_build_case_tables must
// run before trlower or trupper is used. A failed write deletes the output file.
int zqc_use_bio = 1;
int zqc_is_guest = 0;
FILE *zqc_statsfp = nullptr;
uint8_t trlower[256];
uint8_t trupper[256];

// The lock that serialises guest-mode runs on one host. Root opens it in a world-writable folder, so it
// follows no symbolic link planted there.
static const char *const zqc_lock_path = ZQC_LOCK_PATH;

// trlower['A'] is 'a'; bytes outside the ASCII letters, including all above 127, map to
// themselves.
void zqc_build_case_tables(void) {
    for (int c = 0; c < 256; c++) {
        trlower[c] = (uint8_t)((c >= 'A' && c <= 'Z') ? c + 32 : c);
        trupper[c] = (uint8_t)((c >= 'a' && c <= 'z') ? c - 32 : c);
    }
}

void qk_panic(void) {
    fputs("internal error...exiting", stderr);
    exit(1);
}

// A null format prints nothing; warnings go to stdout, while QK_Fingerprint_Debug writes to stderr
// and appends a newline.
void qk_warn(const char *fmt, ...) {
    if (!fmt) return;
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
}

void QK_Fingerprint_Debug(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
}

// Writes only when enable points to a nonzero value, flushing each time.
void produce_output(void *ctx, const void *data, size_t len, const int *enable) {
    (void)ctx;
    if (enable && *enable) {
        fwrite(data, 1, len, stdout);
        fflush(stdout);
    }
}

// Returns the top of a read chain over in, or null after freeing whatever it built; in itself
// stays open, since the file BIO uses BIO_NOCLOSE.
BIO *zqc_crypto_setup(FILE *in) {
    BIO *file = BIO_new_fp(in, BIO_NOCLOSE);
    if (!file) return nullptr;
    if (!zqc_use_bio) return file;
    unsigned char magic[8], salt[16];
    // Magic and salt are read straight from the file, before any cipher is attached.
    if (BIO_read(file, magic, 8) != 8 || BIO_read(file, salt, 16) != 16) {
        fputs("Error reading salt from encrypted input file", stderr);
        BIO_free(file);
        return nullptr;
    }
    if (memcmp(magic, "Salted__", 8) != 0) {
        fputs("Error reading salt from encrypted input file - invalid magic number", stderr);
        BIO_free(file);
        return nullptr;
    }
    const EVP_CIPHER *cipher = EVP_get_cipherbyname("aes-256-cbc");
    const EVP_MD *md = EVP_get_digestbyname("sha512");
    if (!cipher || !md) {
        fputs("ssl setup failed: md5 not found\n", stderr);
        BIO_free(file);
        return nullptr;
    }
    unsigned char pass[32] = ZQC_PASSPHRASE_BYTES;
    unsigned char derived[64];
    int klen = EVP_CIPHER_get_key_length(cipher), ivlen = EVP_CIPHER_get_iv_length(cipher);
    BIO *top = file;
    // 1000 rounds of PBKDF2-HMAC-SHA512 yield key length plus IV length bytes, 32 + 16 = 48 for
    // AES-256-CBC, within the 64-byte buffer; the key comes first, the IV after it.
    int ok = PKCS5_PBKDF2_HMAC((const char *)pass, sizeof pass, salt, sizeof salt, 1000, md, klen + ivlen, derived);
    OPENSSL_cleanse(pass, sizeof pass);
    if (ok != 1) {
        OPENSSL_cleanse(derived, sizeof derived);
        BIO_free(file);
        return nullptr;
    }
    if (klen > 0) {
        BIO *c = BIO_new(BIO_f_cipher());
        // The final 0 sets the cipher BIO to decrypt.
        if (!c || BIO_set_cipher(c, cipher, derived, derived + klen, 0) != 1) {
            BIO_free(c);
            OPENSSL_cleanse(derived, sizeof derived);
            BIO_free(file);
            return nullptr;
        }
        top = BIO_push(c, file);
    }
    OPENSSL_cleanse(derived, sizeof derived);
    BIO *buf = BIO_new(BIO_f_buffer());
    if (!buf) {
        BIO_free_all(top);
        return nullptr;
    }
    // Reads flow buffer, cipher, file.
    return BIO_push(buf, top);
}

// Frees every BIO in the chain; the FILE under it stays open for the caller.
void zqc_crypto_cleanup(BIO *chain) { BIO_free_all(chain); }

static void usage(const char *prog) { fprintf(stderr, "%s: [-g] [-h] [-r] [-s] [-o <outfile>] -c <infile>\n", prog); }

// Blocks until the lock is held, retrying only after signal interruptions; if opening or locking
// fails otherwise, the run goes on unlocked.
static void guest_lock(void) {
    int fd = open(zqc_lock_path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0660);
    if (fd < 0) return;
    while (lockf(fd, F_LOCK, 0) != 0 && errno == EINTR) {
    }
    // The descriptor stays open: the lock lasts until the process ends.
}

static bool is_regular(const char *path) {
    struct stat st;
    // lstat does not follow links, so a symbolic link does not count as a regular file.
    return lstat(path, &st) == 0 && S_ISREG(st.st_mode);
}

int zqc_main(int argc, char **argv) {
    const char *prog = argv[0];
    zqc_build_case_tables();
    const char *infile = nullptr, *outfile = nullptr;
    bool bad = false;
    // Options act in order: -g locks as soon as seen, and -h or -v return at once even after it. A
    // repeated -c or -o keeps the last value.
    for (int i = 1; i < argc && !bad; i++) {
        const char *a = argv[i];
        if (!strcmp(a, "-h")) {
            usage(prog);
            printf("\nOptions:\n  -h               print this help\n  -v               print version\n"
                   "  -r               raw mode, no BIO (compression or encryption)\n"
                   "  -s               dump statistics to zqc.stats\n  -g               guest mode\n"
                   "  -o <outfile>     specify output file\n  -c <infile>      specify input file\n\nversion: %s\n",
                   ZQX_VERSION_TEXT);
            return 0;
        } else if (!strcmp(a, "-v")) {
            printf("%s\n", ZQX_VERSION_TEXT);
            return 0;
        } else if (!strcmp(a, "-g")) {
            zqc_is_guest = 1;
            guest_lock();
        } else if (!strcmp(a, "-r")) {
            zqc_use_bio = 0;
        } else if (!strcmp(a, "-s")) {
            // A stats file that cannot be opened leaves zqc_statsfp null without a message.
            zqc_statsfp = fopen("zqc.stats", "w");
        } else if (!strcmp(a, "-c")) {
            if (i + 1 < argc)
                infile = argv[++i];
            else
                bad = true;
        } else if (!strcmp(a, "-o")) {
            if (i + 1 < argc)
                outfile = argv[++i];
            else
                bad = true;
        } else {
            fprintf(stderr, "%s: invalid option '%s'\n\n", prog, a);
            bad = true;
        }
    }
    if (bad || !infile) {
        usage(prog);
        return 1;
    }
    FILE *in = fopen(infile, "rb");
    if (!in) {
        fprintf(stderr, "can't open %s\n", infile);
        return 1;
    }
    // The preload table lies beside the rule set; a path without a folder means the current one.
    std::string dir;
    // A backslash is looked for only when the path has no '/'; rules/set.enc gives rules.
    const char *slash = strrchr(infile, '/');
    if (!slash) slash = strrchr(infile, '\\');
    if (slash)
        dir.assign(infile, (size_t)(slash - infile));
    else
        dir = ".";

    static zqx_header hdr;
    // Clears what an earlier call left in the static header.
    memset(&hdr, 0, sizeof hdr);
    BIO *chain = zqc_crypto_setup(in);
    if (!chain) {
        fprintf(stderr, "%s: error setting up bio\n", prog);
        fclose(in);
        return 1;
    }
    parsefilters(dir.c_str(), chain, &hdr);
    // The chain is freed before in is closed, since the file BIO refers to in.
    zqc_crypto_cleanup(chain);
    fclose(in);

    char out[1024];
    std::string name;
    if (outfile) {
        name = outfile;
    } else {
        // The extension is cut inside the last path component only.
        std::string base(infile);
        // Example: a/rules.enc becomes a/rules.qkf, while v1.d/rules has its dot before the last
        // slash and becomes v1.d/rules.qkf.
        size_t cut = base.rfind('.');
        size_t comp = base.find_last_of("/\\");
        if (cut != std::string::npos && (comp == std::string::npos || cut > comp)) base.resize(cut);
        name = base + ".qkf";
    }
    // A name cut to fit would be some other file, overwritten now and deleted after a failed write.
    if (name.size() >= sizeof out) {
        fprintf(stderr, "can't open %s for writing: %s\n", name.c_str(), strerror(ENAMETOOLONG));
        zqx_free_tables(&hdr);
        return 1;
    }
    snprintf(out, sizeof out, "%s", name.c_str());
    FILE *fp = fopen(out, "wb");
    if (!fp) {
        fprintf(stderr, "can't open %s for writing: %s\n", out, strerror(errno));
        zqx_free_tables(&hdr);
        return 1;
    }
    // zqx_write_filters frees the parsed tables on every path, so no zqx_free_tables follows.
    int rc = zqx_write_filters(&hdr, fp);
    // A failing fclose can mean buffered bytes never reached the file, so it fails the run too.
    if (fclose(fp) != 0) rc = -1;
    if (rc != 0) {
        fprintf(stderr, "zqx_write_filters failed, deleting %s\n", out);
        // Only a regular file is removed, not a link or device at that name.
        if (is_regular(out)) unlink(out);
        return 1;
    }
    OPENSSL_thread_stop();
    return 0;
}
