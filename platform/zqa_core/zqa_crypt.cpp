/*
 * Enciphers and deciphers data with AES-256-GCM under a key kept in a file, and converts between
 * bytes and hex text. The key file path is shared state guarded by one mutex. LoadKey also holds
 * that mutex while reading or creating the key, so a path change cannot interleave with a load.
 * Enciphering creates the key file on first use; deciphering never does. Enciphered output is laid
 * out as IV, cipher text, then tag.
 */
#include "zqa_crypt.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "zqa_xml_object.h"

namespace ZqaCore {

namespace {

std::mutex g_key_mu;
// A relative default, resolved against the process's current directory.
std::string g_key_path = "zqa_core.key";

struct CtxFree {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// A buffer that is wiped before it is released: it may hold a key or plain text.
struct SecureBuf {
    explicit SecureBuf(size_t n) : v(n) {}
    ~SecureBuf()
    {
        if (!v.empty())
            OPENSSL_cleanse(v.data(), v.size());
    }
    unsigned char *data() { return v.data(); }
    size_t size() const { return v.size(); }
    std::vector<unsigned char> v;
};

// Loops over short writes and retries on EINTR. Any other error gives false.
bool WriteAll(int fd, const unsigned char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Writes a fresh random key beside the wanted path and links it into place, so that a reader never sees
// a partly written key and two creators cannot both win. True when a key file now exists at path.
bool CreateKeyFile(const std::string &path)
{
    unsigned char rnd[8];
    if (RAND_bytes(rnd, sizeof rnd) != 1)
        return false;
    // The random suffix makes the temporary name unique. O_EXCL makes the open fail rather than
    // reuse an existing file.
    std::string tmp = path + ".new-" + toHexString(rnd, sizeof rnd);
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    SecureBuf key(SYMM_KEY_SIZE);
    // fchmod sets exactly 0600 whatever the umask. fsync puts the key bytes on disk before the
    // link makes them visible at path.
    bool ok = RAND_bytes(key.data(), SYMM_KEY_SIZE) == 1 && fchmod(fd, 0600) == 0 &&
              WriteAll(fd, key.data(), key.size()) && fsync(fd) == 0;
    if (close(fd) != 0)
        ok = false;
    // EEXIST means another creator linked first. That still counts as success, since a key now
    // exists, and the caller then reads the winner's key.
    if (ok && link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST)
        ok = false;
    // The temporary name is always removed. On success the key stays reachable through its link at
    // path.
    unlink(tmp.c_str());
    return ok;
}

// Reads the key of selector 2. A missing key file is created when create is set; a key file that is not a
// regular file of exactly SYMM_KEY_SIZE bytes is refused.
bool LoadKey(SecureBuf &key, bool create)
{
    std::lock_guard<std::mutex> lk(g_key_mu);
    const std::string path = g_key_path;
    // First pass opens the key; if it is missing and gets created, the second pass reads it. A key
    // still missing after creation gives false.
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            struct stat st;
            bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == SYMM_KEY_SIZE;
            size_t got = 0;
            while (ok && got < key.size()) {
                ssize_t r = read(fd, key.data() + got, key.size() - got);
                if (r < 0 && errno == EINTR)
                    continue;
                if (r <= 0)
                    ok = false;
                else
                    got += static_cast<size_t>(r);
            }
            close(fd);
            return ok;
        }
        // Any open error besides ENOENT fails, for example a symbolic link refused by O_NOFOLLOW.
        if (errno != ENOENT || !create || !CreateKeyFile(path))
            return false;
    }
    return false;
}

bool Encipher(const unsigned char *in, size_t len, std::ostream &out)
{
    // Keeps len plus IV and tag within int, the length type of the EVP calls.
    if (len > static_cast<size_t>(INT_MAX) - SYMM_IV_SIZE - SYMM_TAG_SIZE)
        return false;
    SecureBuf key(SYMM_KEY_SIZE);
    if (!LoadKey(key, true))
        return false;
    std::vector<unsigned char> buf(SYMM_IV_SIZE + len + SYMM_TAG_SIZE);
    unsigned char *iv = buf.data();
    unsigned char *ct = iv + SYMM_IV_SIZE;
    if (RAND_bytes(iv, SYMM_IV_SIZE) != 1)
        return false;
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    int n = 0, fin = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, SYMM_IV_SIZE, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv) != 1)
        return false;
    // Empty input skips the update. It still yields IV and tag, for SYMM_IV_SIZE + SYMM_TAG_SIZE
    // bytes in all.
    if (len > 0 && EVP_EncryptUpdate(ctx.get(), ct, &n, in, static_cast<int>(len)) != 1)
        return false;
    // GCM does not pad, so the cipher text must be exactly len bytes.
    if (EVP_EncryptFinal_ex(ctx.get(), ct + n, &fin) != 1 ||
        static_cast<size_t>(n + fin) != len ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, SYMM_TAG_SIZE, ct + len) != 1)
        return false;
    out.write(reinterpret_cast<const char *>(buf.data()), static_cast<std::streamsize>(buf.size()));
    return static_cast<bool>(out);
}

bool Decipher(const unsigned char *in, size_t len, std::ostream &out)
{
    // Anything shorter than IV plus tag cannot be a valid enciphered text.
    if (len < SYMM_IV_SIZE + SYMM_TAG_SIZE || len > static_cast<size_t>(INT_MAX))
        return false;
    SecureBuf key(SYMM_KEY_SIZE);
    // Deciphering never creates a key: a fresh key could not open any existing data.
    if (!LoadKey(key, false))
        return false;
    const unsigned char *iv = in;
    const unsigned char *ct = in + SYMM_IV_SIZE;
    const size_t ctlen = len - SYMM_IV_SIZE - SYMM_TAG_SIZE;
    unsigned char tag[SYMM_TAG_SIZE];
    std::memcpy(tag, ct + ctlen, SYMM_TAG_SIZE);
    // One extra byte keeps the buffer non-empty when ctlen is 0, so data() is a usable pointer.
    SecureBuf plain(ctlen + 1);
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    int n = 0, fin = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, SYMM_IV_SIZE, nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv) != 1)
        return false;
    if (ctlen > 0 && EVP_DecryptUpdate(ctx.get(), plain.data(), &n, ct, static_cast<int>(ctlen)) != 1)
        return false;
    // The tag must be set before Final, which fails on mismatch. Plain text reaches out only after
    // that check passes.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, SYMM_TAG_SIZE, tag) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), plain.data() + n, &fin) != 1 ||
        static_cast<size_t>(n + fin) != ctlen)
        return false;  // wrong key or altered data
    out.write(reinterpret_cast<const char *>(plain.data()), static_cast<std::streamsize>(ctlen));
    return static_cast<bool>(out);
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

void SetSymmKeyFilePath(const std::string &path)
{
    std::lock_guard<std::mutex> lk(g_key_mu);
    g_key_path = path;
}

std::string GetSymmKeyFilePath()
{
    std::lock_guard<std::mutex> lk(g_key_mu);
    return g_key_path;
}

bool Crypt_SymmKeyOp(const void *data, size_t len, std::ostream &out, bool encipher, bool reserved, int keySelector)
{
    // Only selector 2 with reserved false is accepted. A null pointer is allowed only with length
    // 0.
    if (reserved || keySelector != 2 || (!data && len > 0))
        return false;
    // Stands in for a null pointer with length 0, so the EVP calls get a valid address.
    static const unsigned char empty = 0;
    const unsigned char *in = data ? static_cast<const unsigned char *>(data) : &empty;
    try {
        return encipher ? Encipher(in, len, out) : Decipher(in, len, out);
    } catch (const std::bad_alloc &) {
        return false;
    }
}

bool Crypt_SymmKeyOp_and_Cleanse(void *data, size_t len, std::ostream &out, bool encipher, bool reserved,
                                 int keySelector)
{
    bool ok = Crypt_SymmKeyOp(data, len, out, encipher, reserved, keySelector);
    // The input is wiped whether or not the operation succeeded.
    if (data && len > 0)
        OPENSSL_cleanse(data, len);
    return ok;
}

// Null data gives an empty string whatever len is. Each byte becomes two digits, high nibble
// first, so 0x3A becomes "3a".
std::string toHexString(const void *data, size_t len, bool upperCase)
{
    static const char lower[] = "0123456789abcdef";
    static const char upper[] = "0123456789ABCDEF";
    const char *digits = upperCase ? upper : lower;
    std::string s;
    if (!data)
        return s;
    const unsigned char *p = static_cast<const unsigned char *>(data);
    s.reserve(len * 2);
    for (size_t i = 0; i < len; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 0x0F];
    }
    return s;
}

std::string toHexString(const std::string &bytes, bool upperCase)
{
    return toHexString(bytes.data(), bytes.size(), upperCase);
}

// out is cleared first, so any failure leaves it empty. Either letter case is accepted: "0aFF"
// gives the bytes 0x0A and 0xFF, while an odd length or any non-hex character fails.
bool fromHexString(const std::string &hex, std::string &out)
{
    out.clear();
    if (hex.size() % 2 != 0)
        return false;
    std::string r;
    r.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = HexValue(hex[i]);
        int lo = HexValue(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        r += static_cast<char>((hi << 4) | lo);
    }
    out.swap(r);
    return true;
}

bool fromHexString(const wxString &hex, std::string &out)
{
    return fromHexString(WxToUtf8(hex), out);
}

// A null argument fails the way fopen does, with a null result and errno set to EINVAL.
FILE *zqFopen(const char *path, const char *mode)
{
    if (!path || !mode) {
        errno = EINVAL;
        return nullptr;
    }
    return std::fopen(path, mode);
}

FILE *zqFopen(const std::string &path, const char *mode)
{
    return zqFopen(path.c_str(), mode);
}

FILE *zqFopen(const wxString &path, const char *mode)
{
    return zqFopen(WxToUtf8(path).c_str(), mode);
}

}  // namespace ZqaCore
