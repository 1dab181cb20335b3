/*
 * Test helpers that run the filter tools as child processes or the compiler's parser in process,
 * and that take table images apart. RunProg forks and execs with output sent to temporary files,
 * and Encipher builds on it. CompileInProcess and Parsed capture the parser's output through
 * gtest; Parsed keeps the global parse state until its destructor discards it. To edit an image, a
 * test unscrambles it, changes bytes, lets Reseal walk the layout and rewrite the SHA-1 digest,
 * then scrambles it again.
 */
#include "zqx_test_util.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include "test_support.h"

namespace zqxt {

// The parent reads the captured output back by path after waitpid, then unlinks both files; stdin
// is /dev/null so a program that reads input sees end of file at once.
RunResult RunProg(const std::vector<std::string> &argv, const std::string &cwd) {
    RunResult r;
    char outp[] = "/tmp/zqxt_outXXXXXX", errp[] = "/tmp/zqxt_errXXXXXX";
    int ofd = mkstemp(outp), efd = mkstemp(errp);
    // Flushed before fork so output still buffered here is not written a second time by the child.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        // Exit codes 126 (chdir failed) and 127 (execv failed) follow the shell's convention;
        // execv takes argv[0] as a path, with no PATH search.
        if (chdir(cwd.c_str()) != 0) _exit(126);
        dup2(ofd, 1);
        dup2(efd, 2);
        int nul = open("/dev/null", O_RDONLY);
        dup2(nul, 0);
        std::vector<char *> a;
        for (const auto &s : argv) a.push_back(const_cast<char *>(s.c_str()));
        a.push_back(nullptr);
        execv(a[0], a.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    // A death by signal gives 128 plus its number, e.g. 137 for SIGKILL (9).
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = qtest::ReadFile(outp);
    r.err = qtest::ReadFile(errp);
    close(ofd);
    close(efd);
    unlink(outp);
    unlink(errp);
    return r;
}

int Encipher(const std::string &in, const std::string &out, const std::string &salt) {
    std::vector<std::string> a = {ENCIPHER_BIN, in, out};
    // The salt is a fourth argument only when non-empty; with / as the working folder, relative in
    // and out paths resolve against /.
    if (!salt.empty()) a.push_back(salt);
    return RunProg(a, "/").status;
}

std::string BasePorts() {
    return "  <SystemSetting name=\"agentPort\" value=\"4118\"/>\n"
           "  <SystemSetting name=\"managerPort\" value=\"4120\"/>\n";
}

bool Has(const std::string &s, const std::string &what) { return s.find(what) != std::string::npos; }

std::string ReadStream(FILE *fp) {
    std::string out;
    rewind(fp);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0) out.append(buf, n);
    return out;
}

std::string Doc(const std::string &body) { return "<?xml version=\"1.0\"?>\n<fset>\n" + body + "</fset>\n"; }

void CompileInProcess(const std::string &xml, const std::string &dir, zqx_header *hdr, std::string *err,
                      std::string *out) {
    memset(hdr, 0, sizeof *hdr);
    zqc_build_case_tables();
    // zqc_use_bio is off only for this parse and restored after it; the document comes from a
    // memory BIO behind a buffering BIO, and BIO_free_all frees both.
    int saved = zqc_use_bio;
    zqc_use_bio = 0;
    BIO *mem = BIO_new_mem_buf(xml.data(), (int)xml.size());
    BIO *chain = BIO_push(BIO_new(BIO_f_buffer()), mem);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    parsefilters(dir.c_str(), chain, hdr);
    fflush(stdout);
    std::string o = testing::internal::GetCapturedStdout();
    std::string e = testing::internal::GetCapturedStderr();
    if (err) *err = e;
    if (out) *out = o;
    BIO_free_all(chain);
    zqc_use_bio = saved;
}

Parsed::Parsed(const std::string &xml, bool final, const std::function<void(zqx_pinfo *)> &setup) {
    EXPECT_EQ(pinfo, nullptr) << "one parse state at a time";
    memset(&hdr_, 0, sizeof hdr_);
    zqc_build_case_tables();
    // Statistics go to an anonymous temporary file only during the parse and are read back into
    // stats_ before it is closed.
    FILE *stats = tmpfile();
    zqc_statsfp = stats;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    zqx_parse_begin("/nonexistent", &hdr_);
    // The hook runs after zqx_parse_begin and before any XML is fed, so it can adjust the fresh
    // parse state.
    if (setup) setup(pinfo);
    // Reported through errf so it lands in err_ with the parser's own messages; with final false,
    // expat does not treat an unclosed document as an error.
    if (XML_Parse(pinfo->parser, xml.data(), (int)xml.size(), final) == XML_STATUS_ERROR)
        errf(pinfo, "XML syntax error: %s", XML_ErrorString(XML_GetErrorCode(pinfo->parser)));
    fflush(stdout);
    testing::internal::GetCapturedStdout();
    err_ = testing::internal::GetCapturedStderr();
    zqc_statsfp = nullptr;
    stats_ = ReadStream(stats);
    fclose(stats);
}

Parsed::~Parsed() { zqx_parse_discard(); }

std::vector<uint8_t> ReadBytes(const std::string &path) {
    std::string s = qtest::ReadFile(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}

void WriteBytes(const std::string &path, const std::vector<uint8_t> &b) {
    qtest::WriteFile(path, std::string(b.begin(), b.end()));
}

uint32_t Word(const std::vector<uint8_t> &b, size_t off) {
    uint32_t w = 0;
    // Host byte order; 0 when the four bytes would run past the end.
    if (off + 4 <= b.size()) memcpy(&w, b.data() + off, 4);
    return w;
}

void PutWord(std::vector<uint8_t> &b, size_t off, uint32_t v) { memcpy(b.data() + off, &v, 4); }

std::vector<uint8_t> Unscramble(const std::vector<uint8_t> &file) {
    std::vector<uint8_t> p = file;
    zqx_scrambler s;
    zqx_scramble_reset(&s);
    // The header, the 8 bytes after it and the last 4 bytes stay as they are; the scrambler state
    // carries from byte to byte, so Scramble must cover the same range from a reset state.
    for (size_t i = ZQX_HEADER_SIZE + 8; i + 4 < p.size(); i++) p[i] = zqx_unscramble_byte(&s, p[i]);
    return p;
}

std::vector<uint8_t> Scramble(const std::vector<uint8_t> &plain) {
    std::vector<uint8_t> p = plain;
    zqx_scrambler s;
    zqx_scramble_reset(&s);
    for (size_t i = ZQX_HEADER_SIZE + 8; i < p.size() - 4; i++) p[i] = zqx_scramble_byte(&s, p[i]);
    return p;
}

namespace {
// pos is the next unread offset, tag the number the next mark must carry, ok latches false on the
// first failure, and marks, when set, collects mark offsets; bytes reach the SHA-1 context only
// while hashing is true.
struct Walker {
    explicit Walker(const std::vector<uint8_t> &bytes) : b(bytes) {}
    const std::vector<uint8_t> &b;
    uint64_t pos = 0;
    uint32_t tag = 1;
    SHA_CTX sha{};
    bool hashing = true;
    bool ok = true;
    std::vector<uint64_t> *marks = nullptr;
    void hash(uint64_t off, uint64_t n) {
        if (hashing && n) {
            // Offset 0 is the header: it is hashed from a copy with the digest field 28..47 and
            // bytes 48..51 zeroed, so the digest does not cover itself.
            if (off < 28 + 20 && off == 0) {
                std::vector<uint8_t> h(b.begin(), b.begin() + (long)n);
                memset(h.data() + 28, 0, 20);
                memset(h.data() + 48, 0, 4);
                SHA1_Update(&sha, h.data(), h.size());
            } else {
                SHA1_Update(&sha, b.data() + off, (size_t)n);
            }
        }
    }
    // An item is padded to a multiple of 8 and followed by an 8-byte mark of ZQX_MAGIC and the
    // expected tag, all hashed. E.g. pos 0, n 13: padn 3, mark at 16, next item at 24.
    void marked(uint64_t n) {
        if (!ok || pos + n + 8 > b.size()) {
            ok = false;
            return;
        }
        uint64_t end = pos + n, padn = (8 - end % 8) % 8;
        hash(pos, n + padn + 8);
        uint64_t mk = end + padn;
        if (Word(b, mk) != ZQX_MAGIC || Word(b, mk + 4) != tag) ok = false;
        if (marks) marks->push_back(mk);
        tag++;
        pos = mk + 8;
    }
    void padded(uint64_t n) {
        uint64_t end = pos + n, padn = (8 - end % 8) % 8;
        hash(pos, n + padn);
        pos = end + padn;
    }
};
}  // namespace

bool WalkLayout(const std::vector<uint8_t> &p, std::vector<uint64_t> *marks, uint64_t *sep, uint64_t *end,
                std::vector<uint8_t> *digest) {
    if (p.size() < ZQX_HEADER_SIZE + 8 + sizeof(zqx_main) + sizeof(zqx_list)) return false;
    Walker w(p);
    w.marks = marks;
    SHA1_Init(&w.sha);
    auto hw = [&](size_t off) { return Word(p, off); };
    w.marked(ZQX_HEADER_SIZE);
    uint32_t rows = hw(4152), nlog = hw(4312);
    w.marked((uint64_t)ZQX_MICRO_ROW * rows);
    w.marked((uint64_t)ZQX_MICRO_ROW * rows);
    w.marked((uint64_t)ZQX_LOGPOL_SIZE * nlog);
    if (!w.ok) return false;
    uint64_t mo = w.pos;
    // The main and list records are checked but left out of the digest.
    w.hashing = false;
    w.marked(sizeof(zqx_main));
    uint64_t lo = w.pos;
    w.marked(sizeof(zqx_list));
    w.hashing = true;
    if (!w.ok) return false;
    auto mw = [&](size_t off) { return Word(p, mo + off); };
    // ln reads the word 8 bytes into 16-byte list entry idx, used as that list's item count.
    auto ln = [&](int idx) { return Word(p, lo + 16 * idx + 8); };
    uint32_t nct = mw(1800);
    w.marked(4ull * nct);
    w.marked(4ull * nct);
    w.marked(4ull * nct);
    w.marked(4ull * mw(1832));
    w.marked(36ull * mw(1848));
    w.marked(4ull * mw(2896));
    w.marked(56ull * ln(ZQX_L_IFCFG));
    w.marked(152ull * ln(ZQX_L_PKTRULES));
    w.marked(24ull * ln(ZQX_L_SCHED));
    w.marked(10ull * ln(ZQX_L_MAC));
    w.marked(4ull * ln(ZQX_L_PORTS));
    w.marked(36ull * ln(ZQX_L_IPMASK));
    w.marked(36ull * ln(ZQX_L_IPRANGE));
    w.marked(40ull * mw(3116));
    w.marked(8192);
    w.marked(8192);
    if (!w.ok) return false;
    // The separator word is stepped over whatever it holds, so that a test can seal a table with a
    // wrong one.
    if (w.pos + 4 > p.size()) return false;
    if (sep) *sep = w.pos;
    // The separator carries no padding or mark, so the next item starts 4 bytes on.
    w.hash(w.pos, 4);
    w.pos += 4;
    w.padded(ln(ZQX_L_PKTPOOL));
    w.marked(16ull * ln(ZQX_L_USERS));
    w.marked(8ull * ln(ZQX_L_PROCS));
    w.padded(mw(2936));
    int16_t nopts;
    memcpy(&nopts, p.data() + mo + 2976, 2);
    w.padded(8ull * (uint64_t)nopts + mw(2992));
    w.marked(4ull * mw(3016));
    w.marked(44ull * mw(3032));
    w.marked(12ull * mw(3064));
    w.marked(8ull * mw(3048));
    w.marked(256ull * mw(3080));
    w.marked(1052ull * mw(3096));
    w.marked(1036ull * mw(3112));
    w.marked(104ull * mw(2912));
    if (!w.ok) return false;
    // The 16 automaton blobs follow unpadded and unmarked, each sized from its 112-byte descriptor
    // starting 8 bytes into the main record.
    for (int t = 0; t < 16; t++) {
        zqx_acdesc d;
        memcpy(&d, p.data() + mo + 8 + 112 * t, sizeof d);
        uint64_t n = zqx_acblob_size(&d);
        if (w.pos + n > p.size()) return false;
        w.hash(w.pos, n);
        w.pos += n;
    }
    if (end) *end = w.pos;
    uint8_t md[20];
    SHA1_Final(md, &w.sha);
    if (digest) digest->assign(md, md + 20);
    // True only when exactly the 4-byte trailer remains.
    return w.pos + 4 == p.size();
}

bool Reseal(std::vector<uint8_t> &plain) {
    std::vector<uint8_t> d;
    if (!WalkLayout(plain, nullptr, nullptr, nullptr, &d)) return false;
    memcpy(plain.data() + 28, d.data(), 20);
    return true;
}

uint8_t *AlignedCopy(const std::vector<uint8_t> &b) {
    // Rounded up to a multiple of 8, as aligned_alloc needs, plus 8 spare bytes: 13 bytes get a
    // 24-byte block.
    uint8_t *p = (uint8_t *)aligned_alloc(8, (b.size() + 7) / 8 * 8 + 8);
    memcpy(p, b.data(), b.size());
    return p;
}

}  // namespace zqxt
