/*
 * Enciphers and deciphers in-memory buffers and whole files with AES-256-GCM, using a key and IV
 * that are read from the installation's key file on every call. The public encrypt and decrypt
 * methods all reduce to Transform, which loads the key settings, runs the cipher in 16-byte steps
 * and ignores the final step's verdict, since no tag is stored. TransformFile and
 * DecryptFileToBuffer read the whole input into memory and size the output as input plus
 * kFileMargin before calling Transform. GenerateKeyFile writes the key file that LoadCipherParams
 * later parses. Key material is wiped from every buffer that held it before that buffer is freed.
 */
#include "qelo_content_mgr.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "qelo_log.h"
#include "qelo_prefix.h"

namespace {

// 32 bytes is the AES-256 key length and 12 bytes is the usual GCM IV length; the key file stores
// them as 64 and 24 hex digits.
const size_t kKeyLen = 32;
const size_t kIvLen = 12;
// The file operations size their output buffer as the input plus this margin; lengths are int.
const long kFileMargin = 32;

// Holds the key and IV on the stack. The destructor wipes both on every way out of the function
// that declared it, early returns included.
struct CipherParams {
    unsigned char key[kKeyLen];
    unsigned char iv[kIvLen];
    ~CipherParams() { OPENSSL_cleanse(this, sizeof(*this)); }
};

// Decodes exactly len bytes from 2*len hex digits of either case; for example "1f" gives 1*16+15 =
// 31. Any other length, or any non-hex character, fails and may leave out partly written.
bool ParseHex(const std::string &text, unsigned char *out, size_t len)
{
    if (text.size() != len * 2)
        return false;
    for (size_t i = 0; i < len; i++) {
        int hi = g_ascii_xdigit_value(text[2 * i]);
        int lo = g_ascii_xdigit_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out[i] = (unsigned char)(hi * 16 + lo);
    }
    return true;
}

// Reads the key settings; a missing or malformed file is reported with its path, never with its content.
bool LoadCipherParams(CipherParams &params)
{
    const std::string path = ContentMgr::KeyFilePath();
    gchar *content = NULL;
    gsize len = 0;
    if (!g_file_get_contents(path.c_str(), &content, &len, NULL)) {
        QELO_LOG(QELO_LOG_ERR, "Read cipher key file %s failed", path.c_str());
        return false;
    }
    bool haveKey = false, haveIv = false, bad = false;
    gchar **lines = g_strsplit(content, "\n", -1);
    // Only lines starting with key= or iv= count; all other lines are ignored. A later valid key=
    // line overwrites an earlier one, but bad stays set once any such line was malformed, so one
    // bad line fails the whole file.
    for (gchar **l = lines; *l != NULL; l++) {
        std::string line(*l);
        // Strips the carriage return of CRLF files so that it is not taken as a 65th key digit.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        if (line.compare(0, 4, "key=") == 0)
            haveKey = ParseHex(line.substr(4), params.key, kKeyLen), bad = bad || !haveKey;
        else if (line.compare(0, 3, "iv=") == 0)
            haveIv = ParseHex(line.substr(3), params.iv, kIvLen), bad = bad || !haveIv;
        if (!line.empty())
            OPENSSL_cleanse(&line[0], line.size());
    }
    // g_strsplit makes copies, so the split pieces and the original content are each wiped before
    // they are freed.
    for (gchar **l = lines; *l != NULL; l++)
        OPENSSL_cleanse(*l, strlen(*l));
    g_strfreev(lines);
    OPENSSL_cleanse(content, len);
    g_free(content);
    if (bad || !haveKey || !haveIv) {
        QELO_LOG(QELO_LOG_ERR, "Cipher key file %s is malformed: it needs key= with 64 and iv= with 24 hex digits",
                 path.c_str());
        return false;
    }
    return true;
}

// Reads the newest queued OpenSSL error without removing it. It gives "no error" when the queue is
// empty and "unknown error" when the library has no reason text for the code.
const char *LastSslError()
{
    unsigned long e = ERR_peek_last_error();
    return e ? ERR_reason_error_string(e) ? ERR_reason_error_string(e) : "unknown error" : "no error";
}

// Compares device and inode, so two spellings of one path, or hard links to one file, match. When
// either stat fails, for example because the output does not exist yet, the files count as
// different.
bool SameFile(const char *a, const char *b)
{
    struct stat sa, sb;
    if (stat(a, &sa) != 0 || stat(b, &sb) != 0)
        return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

ContentMgr *ContentMgr::GetInstance()
{
    // A function-local static is built on the first call, and C++ runs that initialisation once
    // even when first calls race.
    static ContentMgr instance;
    return &instance;
}

ContentMgr::ContentMgr() {}
ContentMgr::~ContentMgr() {}

std::string ContentMgr::KeyFilePath()
{
    return QELOPrefix::GetInstance().GetBinDir() + "etc/content.key";
}

bool ContentMgr::GenerateKeyFile(bool overwrite)
{
    const std::string path = KeyFilePath();
    // The folder is everything before the last '/'.
    std::string dir = path.substr(0, path.rfind('/'));
    // g_mkdir_with_parents also succeeds when the folder already exists.
    if (g_mkdir_with_parents(dir.c_str(), 0755) != 0) {
        QELO_LOG(QELO_LOG_ERR, "Create folder %s failed: %s", dir.c_str(), strerror(errno));
        return false;
    }
    CipherParams params;
    if (RAND_bytes(params.key, kKeyLen) != 1 || RAND_bytes(params.iv, kIvLen) != 1) {
        QELO_LOG(QELO_LOG_ERR, "RAND_bytes() failed: %s", LastSslError());
        return false;
    }
    // 4 bytes for "key=", 64 digits, a newline, 3 for "iv=", 24 digits, a newline and the
    // terminator make 98 bytes. The text fills 97 of them, so snprintf never truncates and n stays
    // exact.
    char text[4 + 2 * kKeyLen + 1 + 3 + 2 * kIvLen + 1 + 1];
    size_t n = 0;
    n += snprintf(text + n, sizeof(text) - n, "key=");
    for (size_t i = 0; i < kKeyLen; i++)
        n += snprintf(text + n, sizeof(text) - n, "%02x", params.key[i]);
    n += snprintf(text + n, sizeof(text) - n, "\niv=");
    for (size_t i = 0; i < kIvLen; i++)
        n += snprintf(text + n, sizeof(text) - n, "%02x", params.iv[i]);
    n += snprintf(text + n, sizeof(text) - n, "\n");

    // Without overwrite, O_EXCL makes open fail on an existing file, so the old key survives; with
    // overwrite, O_TRUNC empties the file before the new text is written.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (overwrite ? O_TRUNC : O_EXCL);
    int fd = open(path.c_str(), flags, 0600);
    bool ok = fd >= 0;
    if (!ok) {
        QELO_LOG(QELO_LOG_ERR, "Create cipher key file %s failed: %s", path.c_str(), strerror(errno));
    } else {
        // An existing file opened for overwrite keeps its old mode; the key must not be readable by others.
        ok = fchmod(fd, 0600) == 0 && write(fd, text, n) == (ssize_t)n;
        // close runs even after a failed write, and its own failure also counts, because delayed
        // write errors can surface there.
        ok = (close(fd) == 0) && ok;
        if (!ok)
            QELO_LOG(QELO_LOG_ERR, "Write cipher key file %s failed", path.c_str());
    }
    // Wipes the hex copy of the key, whichever path was taken.
    OPENSSL_cleanse(text, sizeof(text));
    return ok;
}

bool ContentMgr::EncryptContentAES256GCM(const unsigned char *in, int inLen, unsigned char *out, int &outLen)
{
    return Transform(true, in, inLen, out, outLen);
}

bool ContentMgr::DecryptContentAES256GCM(const unsigned char *in, int inLen, unsigned char *out, int &outLen)
{
    return Transform(false, in, inLen, out, outLen);
}

// Loads the key file on each call, then appends each step's output at out + outLen. The cipher
// context is freed on every path.
bool ContentMgr::Transform(bool encrypt, const unsigned char *in, int inLen, unsigned char *out, int &outLen)
{
    const char *func = encrypt ? "EncryptContentAES256GCM" : "DecryptContentAES256GCM";
    // A zero-length input with null buffers passes this check and produces no output.
    if (inLen < 0 || outLen < 0 || (inLen > 0 && (in == NULL || out == NULL))) {
        QELO_LOG_AT(QELO_LOG_ERR, __FILE_NAME__, __LINE__, func, "Invalid cipher arguments: inLen=%d, outLen=%d",
                    inLen, outLen);
        return false;
    }
    CipherParams params;
    if (!LoadCipherParams(params))
        return false;

    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (ctx == NULL) {
        QELO_LOG_AT(QELO_LOG_ERR, __FILE_NAME__, __LINE__, func, "EVP_CIPHER_CTX_new() failed: %s", LastSslError());
        return false;
    }
    int rc = encrypt ? EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), NULL, params.key, params.iv)
                     : EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), NULL, params.key, params.iv);
    if (rc != 1) {
        if (encrypt)
            QELO_LOG_AT(QELO_LOG_ERR, __FILE_NAME__, __LINE__, func, "EVP_EncryptInit_ex() failed: %s", LastSslError());
        else
            QELO_LOG_AT(QELO_LOG_ERR, __FILE_NAME__, __LINE__, func, "EVP_DecryptInit_ex() failed: %s", LastSslError());
        EVP_CIPHER_CTX_free(ctx);
        return false;
    }
    int p = outLen;
    // For example, inLen 40 runs steps of 16, 16 and 8. GCM, as a counter mode, yields as many
    // bytes as it takes, so outLen ends at 40.
    while (p < inLen) {
        int step = inLen - p < 16 ? inLen - p : 16;
        int produced = 0;
        rc = encrypt ? EVP_EncryptUpdate(ctx, out + p, &produced, in + p, step)
                     : EVP_DecryptUpdate(ctx, out + p, &produced, in + p, step);
        if (rc != 1) {
            if (encrypt)
                QELO_LOG_AT(QELO_LOG_ERR, __FILE_NAME__, __LINE__, func, "EVP_EncryptUpdate() failed: %s",
                            LastSslError());
            else
                QELO_LOG_AT(QELO_LOG_ERR, __FILE_NAME__, __LINE__, func, "EVP_DecryptUpdate() failed: %s",
                            LastSslError());
            EVP_CIPHER_CTX_free(ctx);
            return false;
        }
        outLen += produced;
        p += step;
    }
    // No tag is kept in the stored format, so the final step's verdict carries no meaning; GCM adds no bytes.
    int tail = 0;
    if (encrypt)
        (void)EVP_EncryptFinal_ex(ctx, out + outLen, &tail);
    else
        (void)EVP_DecryptFinal_ex(ctx, out + outLen, &tail);
    outLen += tail;
    // Clears the error queue so that a failed final step is not reported later by LastSslError.
    ERR_clear_error();
    EVP_CIPHER_CTX_free(ctx);
    return true;
}

bool ContentMgr::DecryptFileToBuffer(const char *path, char **buffer, int &length)
{
    // The "e" mode flag is glibc's close-on-exec.
    FILE *fp = path ? fopen(path, "rbe") : NULL;
    if (fp == NULL) {
        QELO_LOG(QELO_LOG_ERR, "Open input file %s failed", path ? path : "(null)");
        return false;
    }
    struct stat st;
    // Sizes above INT_MAX - 32 are refused so that size + kFileMargin still fits in an int; for
    // example, a 100-byte file gets a 132-byte output buffer.
    if (fstat(fileno(fp), &st) != 0 || st.st_size > INT_MAX - kFileMargin) {
        QELO_LOG(QELO_LOG_ERR, "Input file %s is too large", path);
        fclose(fp);
        return false;
    }
    int size = (int)st.st_size;
    // malloc(0) may return NULL, which would be mistaken for out-of-memory on an empty file.
    unsigned char *inBuf = (unsigned char *)malloc(size > 0 ? size : 1);
    if (inBuf == NULL) {
        QELO_LOG(QELO_LOG_ERR, "Can not allocate memory for input file buffer");
        fclose(fp);
        return false;
    }
    unsigned char *outBuf = (unsigned char *)malloc(size + kFileMargin);
    if (outBuf == NULL) {
        QELO_LOG(QELO_LOG_ERR, "Can not allocate memory for output file buffer");
        free(inBuf);
        fclose(fp);
        return false;
    }
    int got = (int)fread(inBuf, 1, size, fp);
    fclose(fp);
    if (got < size) {
        QELO_LOG(QELO_LOG_ERR, "Read input file incompletely: (%d, %d)", got, size);
        free(inBuf);
        free(outBuf);
        return false;
    }
    int outLen = 0;
    if (!DecryptContentAES256GCM(inBuf, size, outBuf, outLen)) {
        QELO_LOG(QELO_LOG_ERR, "Decrypt file content failed");
        free(inBuf);
        free(outBuf);
        return false;
    }
    // On success the caller owns outBuf. On failure *buffer and length are left untouched.
    free(inBuf);
    *buffer = (char *)outBuf;
    length = outLen;
    return true;
}

bool ContentMgr::EncryptFile(const char *inPath, const char *outPath)
{
    return TransformFile(true, inPath, outPath);
}

bool ContentMgr::DecryptFile(const char *inPath, const char *outPath)
{
    return TransformFile(false, inPath, outPath);
}

bool ContentMgr::TransformFile(bool encrypt, const char *inPath, const char *outPath)
{
    const char *func = encrypt ? "EncryptFile" : "DecryptFile";
    if (inPath == NULL || outPath == NULL) {
        QELO_LOG_AT(QELO_LOG_ERR, __FILE_NAME__, __LINE__, func, "Invalid file arguments");
        return false;
    }
    // Opening the output truncates it; when both paths name one file that would destroy the input.
    if (SameFile(inPath, outPath)) {
        QELO_LOG_AT(QELO_LOG_ERR, __FILE_NAME__, __LINE__, func, "Input file %s and output file %s are the same file",
                    inPath, outPath);
        return false;
    }
    FILE *in = fopen(inPath, "rbe");
    FILE *out = fopen(outPath, "wbe");
    // Every local is declared before the first goto, since C++ forbids jumping past an
    // initialisation.
    bool ok = false;
    unsigned char *inBuf = NULL, *outBuf = NULL;
    int size = 0, got = 0, outLen = 0;
    struct stat st;

    if (in == NULL) {
        QELO_LOG_AT(QELO_LOG_ERR, __FILE_NAME__, __LINE__, func, "Open input file %s failed", inPath);
        goto done;
    }
    if (out == NULL) {
        QELO_LOG_AT(QELO_LOG_ERR, __FILE_NAME__, __LINE__, func, "Open output file %s failed", outPath);
        goto done;
    }
    if (fstat(fileno(in), &st) != 0 || st.st_size > INT_MAX - kFileMargin) {
        QELO_LOG_AT(QELO_LOG_ERR, __FILE_NAME__, __LINE__, func, "Input file %s is too large", inPath);
        goto done;
    }
    size = (int)st.st_size;
    inBuf = (unsigned char *)malloc(size > 0 ? size : 1);
    if (inBuf == NULL) {
        QELO_LOG_AT(QELO_LOG_ERR, __FILE_NAME__, __LINE__, func, "Can not allocate memory for input file buffer");
        goto done;
    }
    outBuf = (unsigned char *)malloc(size + kFileMargin);
    if (outBuf == NULL) {
        QELO_LOG_AT(QELO_LOG_ERR, __FILE_NAME__, __LINE__, func, "Can not allocate memory for output file buffer");
        goto done;
    }
    got = (int)fread(inBuf, 1, size, in);
    if (got < size) {
        QELO_LOG_AT(QELO_LOG_ERR, __FILE_NAME__, __LINE__, func, "Read input file incompletely: (%d, %d)", got, size);
        goto done;
    }
    if (!Transform(encrypt, inBuf, size, outBuf, outLen)) {
        if (encrypt)
            QELO_LOG_AT(QELO_LOG_ERR, __FILE_NAME__, __LINE__, func, "Encrypt file content failed");
        else
            QELO_LOG_AT(QELO_LOG_ERR, __FILE_NAME__, __LINE__, func, "Decrypt file content failed");
        goto done;
    }
    // An empty result writes nothing and leaves the output file empty.
    if (outLen > 0)
        fwrite(outBuf, 1, outLen, out);
    // fflush pushes buffered data out so that write errors show here, and ferror catches an fwrite
    // that had already failed.
    if (fflush(out) != 0 || ferror(out)) {
        QELO_LOG_AT(QELO_LOG_ERR, __FILE_NAME__, __LINE__, func, "Write output file %s faield", outPath);
        goto done;
    }
    ok = true;

done:
    free(inBuf);
    if (outBuf != NULL) {
        // Wipes the whole output buffer, plaintext or ciphertext, before freeing it.
        OPENSSL_cleanse(outBuf, size + kFileMargin);
        free(outBuf);
    }
    if (in != NULL)
        fclose(in);
    // A failed close turns only an otherwise successful run into failure; earlier failures were
    // already logged.
    if (out != NULL && fclose(out) != 0 && ok) {
        QELO_LOG_AT(QELO_LOG_ERR, __FILE_NAME__, __LINE__, func, "Write output file %s faield", outPath);
        ok = false;
    }
    return ok;
}
