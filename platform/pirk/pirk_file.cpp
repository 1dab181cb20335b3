// Cleaning files in place and the engine's enciphered backups. Every rewrite goes to a temporary file in
// the target's folder that is renamed over the target, so a failure never leaves half a file behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "pirk_internal.h"

namespace pirk {
namespace {

constexpr char kMagic[8] = {'P', 'I', 'R', 'K', 'Q', 'T', 'N', 1};
constexpr size_t kSalt = 16, kDigest = 32;
// Byte layout of a backup's header, in write order: the magic, the raw KxBackupInfo struct, the
// salt, then the digest. The digest sits last so KxEncBackupFile can patch it at kHeader - kDigest
// once the whole body has been hashed.
constexpr size_t kHeader = sizeof kMagic + sizeof(KxBackupInfo) + kSalt + kDigest;
constexpr size_t kChunk = 16384;

using MdCtx = std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX *)>;

// Owns one descriptor and closes it on scope exit. release() hands the descriptor out and leaves
// -1 behind, so the destructor then does nothing.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

// A temporary file beside path; removed unless committed by renaming it over path.
struct TempFile {
    std::string tmp, target;
    Fd fd;
    bool committed = false;
    // mkstemp replaces the six X characters of tmp in place and creates the file readable and
    // writable by the owner only, so fchmod then sets the requested mode. On failure tmp is
    // cleared so the destructor has nothing to unlink.
    bool Create(const std::string &path, mode_t mode) {
        target = path;
        tmp = path + ".pirkXXXXXX";
        fd.fd = mkstemp(&tmp[0]);
        if (fd.fd < 0) {
            tmp.clear();
            return false;
        }
        fchmod(fd.fd, mode);
        return true;
    }
    // Closes before renaming so a write error reported by close stops the commit. The descriptor
    // is released first so it is not closed twice, and any failure leaves committed false so the
    // destructor removes the temporary.
    bool Commit() {
        int f = fd.release();
        if (close(f) != 0) return false;
        if (rename(tmp.c_str(), target.c_str()) != 0) return false;
        committed = true;
        return true;
    }
    ~TempFile() {
        if (!committed && !tmp.empty()) unlink(tmp.c_str());
    }
};

// Loops over short writes and retries on EINTR. A zero-byte write counts as failure, so the loop
// cannot spin forever.
bool WriteAll(int fd, const void *data, size_t n) {
    const char *p = static_cast<const char *>(data);
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

ssize_t ReadSome(int fd, void *buf, size_t n) {
    ssize_t r;
    // Retries reads interrupted by a signal. Like read, it returns 0 at end of file and -1 on
    // other errors.
    do r = read(fd, buf, n); while (r < 0 && errno == EINTR);
    return r;
}

// Fails if end of file comes before n bytes, so a truncated file is rejected rather than leaving
// the buffer half filled.
bool ReadExact(int fd, void *buf, size_t n) {
    char *p = static_cast<char *>(buf);
    while (n > 0) {
        ssize_t r = ReadSome(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// The key only keeps the backup from running or matching; it guards no secret, so it comes from the salt.
void DeriveKey(const uint8_t salt[kSalt], uint8_t key[32], uint8_t iv[16]) {
    // Key and IV are SHA-256 of two distinct labels joined with the same salt, so both change with
    // each backup's salt. Only the first 16 bytes of the IV hash are kept.
    std::string k = std::string("pirk-backup-key") + std::string(reinterpret_cast<const char *>(salt), kSalt);
    std::string v = std::string("pirk-backup-iv") + std::string(reinterpret_cast<const char *>(salt), kSalt);
    uint8_t d[32];
    unsigned n = 0;
    EVP_Digest(k.data(), k.size(), key, &n, EVP_sha256(), nullptr);
    EVP_Digest(v.data(), v.size(), d, &n, EVP_sha256(), nullptr);
    std::memcpy(iv, d, 16);
}

struct Header {
    KxBackupInfo info{};
    uint8_t salt[kSalt] = {};
    uint8_t digest[kDigest] = {};
};

// Reads the fields in the order KxEncBackupFile writes them and leaves fd at the start of the
// enciphered body, where KxRestoreFile goes on reading. A wrong magic or a short file gives false.
bool ReadHeader(int fd, Header *h) {
    char magic[sizeof kMagic];
    if (!(ReadExact(fd, magic, sizeof magic) && std::memcmp(magic, kMagic, sizeof magic) == 0 &&
          ReadExact(fd, &h->info, sizeof h->info) && ReadExact(fd, h->salt, kSalt) &&
          ReadExact(fd, h->digest, kDigest)))
        return false;
    // The texts come from a file, not from us: callers take them as C strings (the name as a restore target).
    h->info.bi_FileName[sizeof h->info.bi_FileName - 1] = '\0';
    h->info.bi_Platform[sizeof h->info.bi_Platform - 1] = '\0';
    return true;
}

// Finds which markers occur in the file at fd (read in pieces).
int FindMarkers(int fd, const std::vector<Signature> &sigs, size_t max_marker, std::vector<bool> *found) {
    found->assign(sigs.size(), false);
    std::string window;
    std::vector<char> buf(kChunk);
    // The window keeps the last max_marker - 1 bytes between reads so a marker split across two
    // chunks is still found. With a longest marker of 5 bytes, 4 bytes stay; a marker whose first
    // 4 bytes end one chunk then matches once the next chunk is appended.
    size_t keep = max_marker > 1 ? max_marker - 1 : 0;
    uint64_t off = 0;
    for (;;) {
        ssize_t r;
        // pread reads at an explicit offset, so the descriptor's own position is never moved and
        // the same fd can be rescanned by RewriteWithout.
        do r = pread(fd, buf.data(), buf.size(), static_cast<off_t>(off)); while (r < 0 && errno == EINTR);
        if (r < 0) return KxRC_IO_ERROR;
        // End of file ends the scan with 0; the found flags hold the result.
        if (r == 0) return 0;
        off += static_cast<uint64_t>(r);
        window.append(buf.data(), static_cast<size_t>(r));
        for (size_t i = 0; i < sigs.size(); i++)
            if (!(*found)[i] && memmem(window.data(), window.size(), sigs[i].marker.data(), sigs[i].marker.size()))
                (*found)[i] = true;
        if (window.size() > keep) window.erase(0, window.size() - keep);
    }
}

// Copies fd into a new file at path leaving out every occurrence of the cut texts.
int RewriteWithout(int fd, const struct stat &st, const std::string &path, const std::vector<std::string> &cuts) {
    // maxlen is the longest cut text, but at least 1.
    size_t maxlen = 1;
    for (const auto &c : cuts) maxlen = c.size() > maxlen ? c.size() : maxlen;
    TempFile out;
    if (!out.Create(path, st.st_mode & 07777)) return KxRC_WRITE_ERROR;
    if (fchown(out.fd.fd, st.st_uid, st.st_gid) != 0) { /* keeps the caller's owner when allowed */ }
    std::string buf, kept;
    std::vector<char> chunk(kChunk);
    uint64_t off = 0;
    for (bool eof = false; !eof;) {
        ssize_t r;
        do r = pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(off)); while (r < 0 && errno == EINTR);
        if (r < 0) return KxRC_IO_ERROR;
        eof = r == 0;
        off += static_cast<uint64_t>(r);
        buf.append(chunk.data(), static_cast<size_t>(r));
        size_t i = 0;
        kept.clear();
        while (i < buf.size()) {
            // Until end of file, the scan stops once fewer than maxlen bytes remain. Those bytes
            // stay in buf for the next pass, so a cut text split across chunks is still seen
            // whole. At end of file everything left is scanned to the last byte.
            if (!eof && buf.size() - i < maxlen) break;
            bool cut = false;
            // Cuts are tried in list order and the first match wins. The first-byte test avoids a
            // full compare at most positions. Matched bytes are skipped, not copied: for buf
            // "abXYcd" and cut "XY", kept becomes "abcd".
            for (const auto &c : cuts)
                if (buf[i] == c[0] && buf.compare(i, c.size(), c) == 0) {
                    i += c.size();
                    cut = true;
                    break;
                }
            if (!cut) kept.push_back(buf[i++]);
        }
        // Only the scanned bytes are dropped; the held-back tail carries into the next iteration.
        buf.erase(0, i);
        if (!WriteAll(out.fd.fd, kept.data(), kept.size())) return KxRC_WRITE_ERROR;
    }
    return out.Commit() ? 0 : KxRC_WRITE_ERROR;
}

}  // namespace
}  // namespace pirk

using namespace pirk;

extern "C" {

int KxCleanVirus(KxC ctx, const char *path, int32_t r1, int32_t r2, void *r3) {
    int rc;
    if (EnterOn(ctx, "KxCleanVirus", &rc, "%p, \"%s\", %d, %d, %p", (void *)ctx, path ? path : "", r1, r2, r3))
        return rc;
    PatternRef set;
    // The pattern snapshot is taken before path is checked. An empty set is only refused later, on
    // the marker path, so the script path works without patterns.
    if (!Snapshot(ctx, nullptr, &set)) return KxRC_BAD_CONTEXT;
    if (!path) return KxRC_BAD_PARAM;
    Fd fd(open(path, O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (fd.fd < 0 || fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return KxRC_ERROR;
    // Only the first 4096 bytes are read for the archive and script checks; for a shorter file,
    // head shrinks to the bytes actually read.
    std::string head(4096, '\0');
    ssize_t n = pread(fd.fd, &head[0], head.size(), 0);
    if (n < 0) return KxRC_ERROR;
    head.resize(static_cast<size_t>(n));
    if (IsZipHead(head)) return KxRC_ERROR;  // archives are never rewritten
    Script sc = ParseScript(head);
    // When ParseScript gives a verdict, a nonzero clean value is returned as is. A zero one cuts
    // the single text from line_begin to line_end of head, wherever it occurs in the file.
    if (sc.has_clean) {
        if (sc.clean != 0) return sc.clean;
        return RewriteWithout(fd.fd, st, path, {head.substr(sc.line_begin, sc.line_end - sc.line_begin)});
    }
    if (!set) return KxRC_ERROR;
    std::vector<bool> found;
    rc = FindMarkers(fd.fd, set->sigs, set->max_marker, &found);
    if (rc < 0) return KxRC_ERROR;
    std::vector<std::string> cuts;
    // A found marker that is not cleanable refuses the whole clean, and finding no marker at all
    // is also an error.
    for (size_t i = 0; i < found.size(); i++) {
        if (!found[i]) continue;
        if (!set->sigs[i].cleanable) return KxRC_ERROR;
        cuts.push_back(set->sigs[i].marker);
    }
    if (cuts.empty()) return KxRC_ERROR;
    rc = RewriteWithout(fd.fd, st, path, cuts);
    return rc < 0 ? KxRC_ERROR : 0;
}

// Returns -1 for source problems, -2 for the backup path, and -3 for randomness, cipher or write
// failures. The digest is SHA-256 over the raw KxBackupInfo followed by the plaintext, so a
// restore detects a changed header or body.
int KxEncBackupFile(const char *source, const char *backup) {
    int rc;
    if (Enter("KxEncBackupFile", &rc, "\"%s\", \"%s\"", source ? source : "", backup ? backup : "")) return rc;
    if (!source || !*source) return -1;
    if (!backup || !*backup) return -2;
    Fd in(open(source, O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (in.fd < 0 || fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    Header h;
    std::strncpy(h.info.bi_FileName, source, sizeof h.info.bi_FileName - 1);
    std::strncpy(h.info.bi_Platform, "SunOS-x86_64", sizeof h.info.bi_Platform - 1);
    h.info.bi_Attributes = st.st_mode;
    h.info.bi_IsUnicode = 0;
    h.info.bi_BackupTime = static_cast<uint32_t>(time(nullptr));
    if (RAND_bytes(h.salt, kSalt) != 1) return -3;
    uint8_t key[32], iv[16];
    DeriveKey(h.salt, key, iv);
    TempFile out;
    // The backup is created 0600 whatever the source's mode; the source mode is kept in
    // bi_Attributes and put back by KxRestoreFile.
    if (!out.Create(backup, 0600)) return -2;
    MdCtx md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    CipherCtx cc(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!md || !cc || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_EncryptInit_ex(cc.get(), EVP_aes_256_ctr(), nullptr, key, iv) != 1)
        return -3;
    EVP_DigestUpdate(md.get(), &h.info, sizeof h.info);
    // The digest field goes out as zeros here and is overwritten once the body has been hashed.
    if (!WriteAll(out.fd.fd, kMagic, sizeof kMagic) || !WriteAll(out.fd.fd, &h.info, sizeof h.info) ||
        !WriteAll(out.fd.fd, h.salt, kSalt) || !WriteAll(out.fd.fd, h.digest, kDigest))
        return -3;
    // AES-256-CTR is a stream mode and emits as many bytes as it takes in, so outl equals r on
    // each pass.
    std::vector<unsigned char> plain(kChunk), enc(kChunk + 32);
    for (;;) {
        ssize_t r = ReadSome(in.fd, plain.data(), plain.size());
        if (r < 0) return -1;
        if (r == 0) break;
        int outl = 0;
        EVP_DigestUpdate(md.get(), plain.data(), static_cast<size_t>(r));
        if (EVP_EncryptUpdate(cc.get(), enc.data(), &outl, plain.data(), static_cast<int>(r)) != 1 ||
            !WriteAll(out.fd.fd, enc.data(), static_cast<size_t>(outl)))
            return -3;
    }
    unsigned dl = 0;
    EVP_DigestFinal_ex(md.get(), h.digest, &dl);
    // pwrite patches the digest in place without moving the file offset.
    if (pwrite(out.fd.fd, h.digest, kDigest, static_cast<off_t>(kHeader - kDigest)) != static_cast<ssize_t>(kDigest))
        return -3;
    return out.Commit() ? 0 : -3;
}

// Only the header is read; the body is neither deciphered nor checked against the digest.
int KxGetBackupFileInfo(const char *backup, KxBackupInfo *out) {
    int rc;
    if (Enter("KxGetBackupFileInfo", &rc, "\"%s\", %p", backup ? backup : "", (void *)out)) return rc;
    if (!backup || !out) return KxRC_BAD_PARAM;
    Fd in(open(backup, O_RDONLY | O_CLOEXEC));
    Header h;
    if (in.fd < 0 || !ReadHeader(in.fd, &h)) return -1;
    *out = h.info;
    return 0;
}

// Restores into a temporary beside target, hashing the deciphered bytes as they are written. The
// temporary replaces target only when the digest matches, so a damaged backup leaves target as it
// was.
int KxRestoreFile(const char *backup, const char *target) {
    int rc;
    if (Enter("KxRestoreFile", &rc, "\"%s\", \"%s\"", backup ? backup : "", target ? target : "")) return rc;
    if (!backup || !*backup) return -1;
    if (!target || !*target) return -2;
    Fd in(open(backup, O_RDONLY | O_CLOEXEC));
    Header h;
    if (in.fd < 0 || !ReadHeader(in.fd, &h)) return -1;
    uint8_t key[32], iv[16], digest[kDigest];
    DeriveKey(h.salt, key, iv);
    TempFile out;
    if (!out.Create(target, 0600)) return -2;
    MdCtx md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    CipherCtx cc(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!md || !cc || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DecryptInit_ex(cc.get(), EVP_aes_256_ctr(), nullptr, key, iv) != 1)
        return -3;
    EVP_DigestUpdate(md.get(), &h.info, sizeof h.info);
    // Reading continues from where ReadHeader stopped, so the first byte read is the first
    // enciphered byte.
    std::vector<unsigned char> enc(kChunk), plain(kChunk + 32);
    for (;;) {
        ssize_t r = ReadSome(in.fd, enc.data(), enc.size());
        if (r < 0) return -1;
        if (r == 0) break;
        int outl = 0;
        if (EVP_DecryptUpdate(cc.get(), plain.data(), &outl, enc.data(), static_cast<int>(r)) != 1) return -1;
        EVP_DigestUpdate(md.get(), plain.data(), static_cast<size_t>(outl));
        if (!WriteAll(out.fd.fd, plain.data(), static_cast<size_t>(outl))) return -3;
    }
    unsigned dl = 0;
    EVP_DigestFinal_ex(md.get(), digest, &dl);
    // Returning here runs TempFile's destructor, which unlinks the partial output.
    if (std::memcmp(digest, h.digest, kDigest) != 0) return KxRC_DIGEST_ERROR;
    // The saved permission bits replace the 0600 used at creation before the rename; owner and
    // group are not restored.
    if (fchmod(out.fd.fd, static_cast<mode_t>(h.info.bi_Attributes & 07777)) != 0) return -3;
    return out.Commit() ? 0 : -3;
}

}  // extern "C"
