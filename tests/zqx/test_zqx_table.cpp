// Compiled filter table file: writer layout, scrambler and digest, reader checks, preload merge, failed
// writes, and the filter control tool against the driver stand-in.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support.h"
#include "zqa_dev.h"
#include "zqx_config.h"
#include "zqx_test_util.h"

using namespace zqxt;

namespace {

// Any path that stat succeeds on counts, so a directory or a device node such as /dev/full also
// reports true.
bool Exists(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// Wraps the two port settings, plus any extra lines, in Doc; the port value 4118 is what the
// preload test later finds in the first two packet rules of a compiled table.
std::string BaseDoc(const std::string &extra = "") {
    return Doc("  <SystemSetting name=\"agentPort\" value=\"4118\"/>\n"
               "  <SystemSetting name=\"managerPort\" value=\"4120\"/>\n" +
               extra);
}

// Compiles a document with the program and returns the file's bytes.
std::vector<uint8_t> Compile(const qtest::TempDir &d, const std::string &name, const std::string &xml) {
    // The compiler runs with the temporary directory as its working directory, so it reads
    // name.xml and writes name.qkf there; a failed run is recorded by EXPECT_EQ, but the bytes are
    // still read and returned.
    qtest::WriteFile(d / (name + ".xml"), xml);
    RunResult r = RunProg({ZQC_BIN, "-r", "-c", name + ".xml"}, d.path());
    EXPECT_EQ(r.status, 0) << r.err;
    return ReadBytes(d / (name + ".qkf"));
}

template <typename T>
T *Dup(const std::vector<T> &v) {
    // At least one element is allocated, so an empty vector still gives a non-null buffer, and the
    // memcpy of zero bytes then copies nothing; the caller releases the result with free, as
    // HandTable does when it replaces the one-entry arrays.
    T *p = (T *)calloc(v.size() ? v.size() : 1, sizeof(T));
    memcpy(p, v.data(), v.size() * sizeof(T));
    return p;
}

// A hand-built table: no packet rules, lists or contexts; optionally a preload-like base.
void HandTable(zqx_header *h, bool base) {
    // Zeroing the whole header first means every count and pointer not set below reads as zero or
    // null for the writer.
    memset(h, 0, sizeof *h);
    h->nslots = 1024;
    h->micro_rows = 1;
    h->micro_a = (uint8_t *)calloc(1, ZQX_MICRO_ROW);
    h->micro_b = (uint8_t *)calloc(1, ZQX_MICRO_ROW);
    h->main = (zqx_main *)calloc(1, sizeof(zqx_main));
    h->list = (zqx_list *)calloc(1, sizeof(zqx_list));
    zqx_main *m = h->main;
    m->pset_a = (uint8_t *)calloc(1, ZQX_PSET_SIZE);
    m->pset_b = (uint8_t *)calloc(1, ZQX_PSET_SIZE);
    // The plain table has a single content type whose first, count and variable entries are all
    // zero.
    m->nctypes = 1;
    m->ct_first = Dup(std::vector<uint32_t>{0});
    m->ct_count = Dup(std::vector<uint32_t>{0});
    m->ct_vars = Dup(std::vector<uint32_t>{0});
    // The base variant replaces the one-entry arrays with three-entry ones, so the old buffers are
    // freed before being overwritten.
    if (!base) return;
    free(m->ct_first);
    free(m->ct_count);
    free(m->ct_vars);
    m->nctypes = 3;
    m->ct_first = Dup(std::vector<uint32_t>{0, 0, 0});
    m->ct_count = Dup(std::vector<uint32_t>{0, 0, 0});
    // The value 5 in the third entry is what check_out later expects back as ct_vars[2] after the
    // merge.
    m->ct_vars = Dup(std::vector<uint32_t>{0, 2, 5});
    std::vector<zqx_insn> ins(5);
    // Five instructions with op 0x15 through 0x19 and a 100 through 104; check_out checks these
    // exact values to prove the compiler copied them from the preload.
    for (int i = 0; i < 5; i++) {
        ins[i].op = (uint16_t)(0x15 + i);
        ins[i].a = 100 + i;
    }
    m->ninsns = 5;
    m->insns = Dup(ins);
    std::vector<zqx_ctport> ports(2);
    ports[0].first = 80;
    ports[0].last = 80;
    ports[0].ifmask = 0xffffffffu;
    ports[0].flags = 0x04;
    ports[0].ctype = 1;
    // The 443 record starts as a copy of the port 80 record, so it keeps the same interface mask
    // and flags and only changes its range and content type.
    ports[1] = ports[0];
    ports[1].first = ports[1].last = 443;
    ports[1].ctype = 2;
    m->nports = 2;
    m->ports = Dup(ports);
    // first_port maps content type 1 to port record 0 and type 2 to record 1, matching the ctype
    // fields set above.
    m->first_port[1] = 0;
    m->first_port[2] = 1;
    // Six bytes including the trailing zero, so poollen is 6, which check_out compares byte for
    // byte.
    std::vector<uint8_t> pool = {0x1C, 'b', 'a', 's', 'e', 0};
    m->poollen = (uint32_t)pool.size();
    m->pool = Dup(pool);
    m->nfltdefs = 1;
    // One zero-filled filter definition record of ZQX_FLTDEF_SIZE bytes.
    m->fltdefs = (uint8_t *)calloc(1, ZQX_FLTDEF_SIZE);
}

std::vector<uint8_t> WriteHand(const qtest::TempDir &d, const std::string &name, bool base) {
    zqx_header h;
    HandTable(&h, base);
    FILE *fp = fopen((d / name).c_str(), "wb");
    // The writer prints to stdout; the captured text is discarded so that it stays out of the test
    // output.
    testing::internal::CaptureStdout();
    int rc = zqx_write_filters(&h, fp);
    testing::internal::GetCapturedStdout();
    fclose(fp);
    EXPECT_EQ(rc, 0);
    return ReadBytes(d / name);
}

struct ReadOut {
    int rc;
    std::string trace;
};

// The bytes are taken by value and copied to an aligned buffer before reading. size is passed
// separately, so a test can give the reader a length shorter than the buffer, as DamageIsCaught
// does with one byte less.
ReadOut ReadImage(std::vector<uint8_t> bytes, size_t size, int mini, zqx_header *copy_hdr = nullptr) {
    uint8_t *img = AlignedCopy(bytes);
    // With zqx_debug set, the reader prints its trace. The flush before GetCapturedStdout makes
    // any buffered output land in the captured string that tests search for failure messages.
    zqx_debug = 1;
    testing::internal::CaptureStdout();
    int rc = zqx_read_filters_gen(size, img, mini);
    fflush(stdout);
    std::string tr = testing::internal::GetCapturedStdout();
    zqx_debug = 0;
    // The reader leaves pointers inside img, as the tests below compare h->main against img
    // offsets, so any pointers in the copied header refer to freed memory once img is released.
    if (copy_hdr) memcpy(copy_hdr, img, sizeof *copy_hdr);
    free(img);
    return {rc, tr};
}

}  // namespace

TEST(ZqxTableFile, PlainPartsLayoutAndDigest) {
    qtest::TempDir d;
    std::vector<uint8_t> f = Compile(d, "a", BaseDoc());
    // The compiled table is over 30000 bytes, well above the 4344-byte minimum that zqfc accepts.
    ASSERT_GT(f.size(), 30000u);
    // Words 0 and 2 to 5 are the revision 5064 and the version 12.6.0.6431 that zqfc prints as
    // "R12.6.0.6431 (5064)". They are read from the stored bytes, so the header is not scrambled.
    const uint32_t head[6] = {5064, 0, 12, 6, 0, 6431};
    for (int i = 0; i < 6; i++) EXPECT_EQ(Word(f, 4 * i), head[i]);
    EXPECT_EQ(Word(f, 48), 0u);
    EXPECT_EQ(Word(f, 52), 1024u);
    // Each mark is the four fixed bytes followed by a little-endian item number; item 1 sits at
    // offset 4344, the same place the hand-built table puts it.
    const uint8_t mark1[8] = {0xac, 0xed, 0xfe, 0xac, 1, 0, 0, 0};
    EXPECT_EQ(memcmp(f.data() + 4344, mark1, 8), 0);
    // The file ends with the 4-byte ZQX_MAGIC trailer after an 8-aligned body, which is why the
    // size modulo 8 is checked to be 4 below.
    EXPECT_EQ(Word(f, f.size() - 4), ZQX_MAGIC);
    // Reproducible: the same input gives the same bytes.
    RunResult r = RunProg({ZQC_BIN, "-r", "-c", "a.xml", "-o", "b.qkf"}, d.path());
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(f, ReadBytes(d / "b.qkf"));

    // WalkLayout is run over the unscrambled bytes and returns the offset of every mark, the
    // separator, where the last section ends, and the digest.
    std::vector<uint8_t> p = Unscramble(f);
    std::vector<uint64_t> marks;
    uint64_t sep = 0, end = 0;
    std::vector<uint8_t> digest;
    ASSERT_TRUE(WalkLayout(p, &marks, &sep, &end, &digest));
    ASSERT_EQ(marks.size(), 32u);
    // Each mark is 8-aligned, holds its 1-based item number at +4, and comes after the one before,
    // so items 1 to 32 appear in order.
    for (size_t i = 0; i < marks.size(); i++) {
        EXPECT_EQ(marks[i] % 8, 0u) << i;
        EXPECT_EQ(Word(p, marks[i] + 4), i + 1);
        if (i) {
            EXPECT_GT(marks[i], marks[i - 1]);
        }
    }
    // The separator sits directly after item 22's mark. The reader's mini length is this offset
    // plus 4, as FullAndMiniReads checks.
    EXPECT_EQ(sep, marks[21] + 8);
    // The 20 digest bytes WalkLayout yields must equal the 20 bytes stored at offset 28 of the
    // header.
    EXPECT_EQ(memcmp(digest.data(), f.data() + 28, 20), 0);
    // Without patterns the trailer follows the last mark.
    EXPECT_EQ(end, marks[31] + 8);
    EXPECT_EQ(f.size() % 8, 4u);
    // The scrambled body is not the plain body.
    EXPECT_NE(memcmp(f.data() + 4352, p.data() + 4352, 64), 0);
}

TEST(ZqxTableFile, HandBuiltHeaderHasNoPaddingAfterRecords) {
    qtest::TempDir d;
    std::vector<uint8_t> f = WriteHand(d, "hand.qkf", false);
    std::vector<uint8_t> p = Unscramble(f);
    std::vector<uint64_t> marks;
    ASSERT_TRUE(WalkLayout(p, &marks, nullptr, nullptr, nullptr));
    // Item 4 holds the 3152-byte main record and item 5 the 160-byte list record, each followed
    // directly by the next mark with no padding.
    EXPECT_EQ(marks[0], 4344u);
    EXPECT_EQ(marks[4], marks[3] + 8 + 3152);
    EXPECT_EQ(marks[5], marks[4] + 8 + 160);
    // For t from 14 to 20, the mark of item t-1 follows right after the mark of item t-2, so items
    // 12 through 18 are empty in a table with no rules, lists or contexts.
    for (int t = 14; t <= 20; t++) EXPECT_EQ(marks[t - 2] + 8, marks[t - 1]) << t;
    zqx_header h;
    uint8_t *img = AlignedCopy(f);
    // A table with only the minimum records filled must still pass the full read.
    EXPECT_EQ(zqx_read_filters(f.size(), img), 0);
    free(img);
    (void)h;
}

TEST(ZqxTableFile, WrittenAutomatonBlobReadsBack) {
    // A hand-filled descriptor: the blob follows the filter definitions and the reader points into it.
    qtest::TempDir d;
    zqx_header h;
    HandTable(&h, false);
    // Only ac[2] is filled; ac[0] keeps the zeroed descriptor from HandTable and must read back
    // with a null dense pointer.
    zqx_acdesc *ac = &h.main->ac[2];
    ac->nstates = 3;
    ac->nstates2 = 3;
    ac->ndense = 2;
    ac->firstoneway = ac->firstmatching = 2;
    ac->nstrans = 2;
    ac->nr = 1;
    ac->na = 1;
    ac->nk = 1;
    // ndense is 2, so there are two dense rows of 256 words each; row 1 has an entry at 'x' that
    // is checked after the read.
    ac->dense = (uint32_t *)calloc(2 * 256, 4);
    ac->dense[256 + 'x'] = 0x1234;
    ac->sidx = (uint32_t *)calloc(3, 4);
    ac->strans = (uint32_t *)calloc(2, 4);
    ac->strans[1] = 256;
    ac->fail = (uint32_t *)calloc(3, 4);
    ac->firstrule = (uint32_t *)calloc(3, 4);
    ac->firstrule[2] = 1;
    ac->rules = (uint8_t *)calloc(3, 44);
    ac->rules[44 + 3] = 7;
    ac->extras = (uint8_t *)calloc(3, 16);
    ac->cmap = (uint32_t *)calloc(2, 4);
    ac->cmap[1] = 2;
    // Worked size: 2 dense rows of 1024 bytes make 2048, 3 states of sidx, fail and firstrule at 4
    // bytes each make 36, 2 strans words make 8, 3 rules of 44 plus 16 extra bytes make 180, and 2
    // cmap words make 8, for 2280 in all.
    uint64_t blob = zqx_acblob_size(ac);
    EXPECT_EQ(blob, 1024u * 2 + 12 * 3 + 4 * 2 + 60 * 3 + 4 * 2);
    FILE *fp = fopen((d / "ac.qkf").c_str(), "wb");
    testing::internal::CaptureStdout();
    ASSERT_EQ(zqx_write_filters(&h, fp), 0);
    testing::internal::GetCapturedStdout();
    fclose(fp);
    std::vector<uint8_t> f = ReadBytes(d / "ac.qkf");
    std::vector<uint8_t> p = Unscramble(f);
    std::vector<uint64_t> marks;
    uint64_t end = 0;
    ASSERT_TRUE(WalkLayout(p, &marks, nullptr, &end, nullptr));
    // The blob lies directly after item 32's mark, so the last section ends blob bytes past it.
    EXPECT_EQ(end, marks[31] + 8 + blob);
    uint8_t *img = AlignedCopy(f);
    ASSERT_EQ(zqx_read_filters(f.size(), img), 0);
    zqx_header *rh = (zqx_header *)img;
    const zqx_acdesc *rd = &rh->main->ac[2];
    // The reader points dense straight into the image at the blob's start rather than copying it,
    // and the other arrays follow with their values intact.
    EXPECT_EQ((uint8_t *)rd->dense, img + marks[31] + 8);
    EXPECT_EQ(rd->dense[256 + 'x'], 0x1234u);
    EXPECT_EQ(rd->strans[1], 256u);
    EXPECT_EQ(rd->firstrule[2], 1u);
    EXPECT_EQ(rd->rules[44 + 3], 7);
    EXPECT_EQ(rd->cmap[1], 2u);
    EXPECT_EQ(rh->main->ac[0].dense, nullptr);
    free(img);

    // A state count raised past the image: refused without reading outside it.
    std::vector<uint8_t> big = p;
    // The offset of ac[2]'s descriptor inside the main record is taken as 8 bytes in plus two
    // 112-byte descriptors; word 40 of it is the state count that is raised to 0x40000000.
    size_t desc = marks[3] + 8 + 8 + 112 * 2;
    PutWord(big, desc + 40, 0x40000000u);
    img = AlignedCopy(Scramble(big));
    // The edited plain bytes are scrambled again without resealing, and the full read must return
    // -1.
    EXPECT_EQ(zqx_read_filters(big.size(), img), -1);
    free(img);
}

TEST(ZqxReader, FullAndMiniReads) {
    qtest::TempDir d;
    std::vector<uint8_t> f = Compile(d, "a", BaseDoc());
    std::vector<uint8_t> p = Unscramble(f);
    std::vector<uint64_t> marks;
    uint64_t sep = 0;
    ASSERT_TRUE(WalkLayout(p, &marks, &sep, nullptr, nullptr));

    uint8_t *img = AlignedCopy(f);
    ASSERT_EQ(zqx_read_filters(f.size(), img), 0);
    zqx_header *h = (zqx_header *)img;
    // minilen covers everything up to and including the 4-byte separator.
    EXPECT_EQ(h->minilen, sep + 4);
    // The base document compiles to one instruction with op 1, and its pointer must land inside
    // the image.
    EXPECT_EQ(h->main->ninsns, 1u);
    EXPECT_GE((uint8_t *)h->main->insns, img);
    EXPECT_LT((uint8_t *)h->main->insns, img + f.size());
    EXPECT_EQ(h->main->insns[0].op, 1);
    EXPECT_EQ((uint8_t *)h->main, img + marks[3] + 8);
    // The two-setting base document yields 11 packet rules in the list record.
    EXPECT_EQ(h->list->a[ZQX_L_PKTRULES].n, 11u);
    uint32_t mini = h->minilen;
    free(img);

    // Mini read over a fresh copy of the prefix.
    std::vector<uint8_t> prefix(f.begin(), f.begin() + mini);
    img = AlignedCopy(prefix);
    ASSERT_EQ(zqx_read_filters_mini(mini, img), 0);
    h = (zqx_header *)img;
    // After a mini read, the main record has no instructions or tags but keeps one content type
    // and its pset_a table.
    EXPECT_EQ(h->main->insns, nullptr);
    EXPECT_EQ(h->main->ninsns, 0u);
    EXPECT_EQ(h->main->ntags, 0u);
    EXPECT_EQ(h->main->nctypes, 1u);
    EXPECT_NE(h->main->pset_a, nullptr);
    free(img);
    img = AlignedCopy(f);
    // Given the whole file instead of the prefix, the mini read finds no separator at its expected
    // end and returns -28.
    EXPECT_EQ(zqx_read_filters_mini(f.size(), img), -28);
    free(img);
}

TEST(ZqxReader, DamageIsCaught) {
    qtest::TempDir d;
    std::vector<uint8_t> f = Compile(d, "a", BaseDoc());
    std::vector<uint8_t> p = Unscramble(f);
    std::vector<uint64_t> marks;
    ASSERT_TRUE(WalkLayout(p, &marks, nullptr, nullptr, nullptr));
    uint64_t mainoff = marks[3] + 8;

    // One byte short: the trailer is not where it should be.
    EXPECT_EQ(ReadImage(f, f.size() - 1, 0).rc, -28);

    // A plain instruction byte changed, digest not renewed.
    std::vector<uint8_t> q = p;
    // A byte four bytes into item 26's body is changed in the plain form. The trace must end with
    // the 17-character text "HASH check failed".
    q[marks[25] + 8 + 4] ^= 0x5a;
    ReadOut o = ReadImage(Scramble(q), q.size(), 0);
    EXPECT_EQ(o.rc, -1);
    EXPECT_GE(o.trace.size(), 17u);
    EXPECT_EQ(o.trace.substr(o.trace.size() - 17), "HASH check failed");
    // The same change with a renewed digest reads.
    ASSERT_TRUE(Reseal(q));
    EXPECT_EQ(ReadImage(Scramble(q), q.size(), 0).rc, 0);

    // A pointer field of the main record is outside the digest.
    q = p;
    // Byte 3058 of the main record is changed without resealing, yet the read returns 0, which
    // shows these bytes are not hashed.
    q[mainoff + 3056 + 2] ^= 0x77;
    EXPECT_EQ(ReadImage(Scramble(q), q.size(), 0).rc, 0);
    // A list record pointer too.
    q = p;
    // Likewise, a byte at offset 17 of the list record is outside the digest.
    q[marks[4] + 8 + 16 + 1] ^= 0x11;
    EXPECT_EQ(ReadImage(Scramble(q), q.size(), 0).rc, 0);

    // A stored byte of item 7 flipped (its last padding byte): the running sum carries the change into
    // the mark, which fails. The sum can fall back into step a few bytes later, so the flip sits right
    // before the mark.
    std::vector<uint8_t> s = f;
    // The flip is made in the stored form f, so no Scramble call is needed.
    s[marks[6] - 1] ^= 0x01;
    o = ReadImage(s, s.size(), 0);
    EXPECT_EQ(o.rc, -1);
    EXPECT_NE(o.trace.find("structure integrity check failed at tag 7\n"), std::string::npos) << o.trace;

    // Counts in the unhashed main record are checked against the image end.
    for (size_t field : {size_t(3064), size_t(2936), size_t(1800), size_t(2912), size_t(3112)}) {
        q = p;
        PutWord(q, mainoff + field, 0xfffffff0u);
        EXPECT_EQ(ReadImage(Scramble(q), q.size(), 0).rc, -1) << field;
    }
    q = p;
    // The opts count at offset 2976 is a signed 16-bit field; a negative value must be refused.
    int16_t nopts = -3;
    memcpy(q.data() + mainoff + 2976, &nopts, 2);
    EXPECT_EQ(ReadImage(Scramble(q), q.size(), 0).rc, -1);
    // A header count (micro rows) past the image.
    q = p;
    PutWord(q, 4152, 0x7fffffff);
    EXPECT_EQ(ReadImage(Scramble(q), q.size(), 0).rc, -1);
    // Bytes between the last section and the trailer: outside every section and the digest, refused.
    for (size_t junk : {size_t(1), size_t(4), size_t(8), size_t(100)}) {
        std::vector<uint8_t> j(f.begin(), f.end() - 4);
        j.insert(j.end(), junk, 0x5a);
        j.insert(j.end(), f.end() - 4, f.end());
        EXPECT_EQ(ReadImage(j, j.size(), 0).rc, -1) << junk;
    }

    // A separator that is not the mark, under a renewed digest: the full read refuses it as the mini
    // read of the same prefix does.
    uint64_t sep = 0;
    // The separator word is changed and the digest resealed, so only the separator check can
    // refuse it. The full read and a mini read of the sep+4 prefix both return -28.
    ASSERT_TRUE(WalkLayout(p, nullptr, &sep, nullptr, nullptr));
    q = p;
    PutWord(q, sep, 0x01020304);
    ASSERT_TRUE(Reseal(q));
    std::vector<uint8_t> sealed = Scramble(q);
    EXPECT_EQ(ReadImage(sealed, sealed.size(), 0).rc, -28);
    EXPECT_EQ(ReadImage(std::vector<uint8_t>(sealed.begin(), sealed.begin() + sep + 4), sep + 4, 1).rc, -28);

    // Tiny images.
    EXPECT_EQ(ReadImage(std::vector<uint8_t>{0xac, 0xed, 0xfe, 0xac}, 4, 0).rc, -1);
    EXPECT_EQ(ReadImage(std::vector<uint8_t>{0, 0, 0}, 3, 0).rc, -28);
}

TEST(ZqxWrite, FailedWritesLeaveNoFile) {
    qtest::TempDir d;
    std::vector<uint8_t> f = Compile(d, "out", BaseDoc());
    // Two file size limits are tried: 20000 bytes cuts the write mid-body, and size minus 4 cuts
    // it just before the trailer.
    for (rlim_t limit : {rlim_t(20000), rlim_t(f.size() - 4)}) {
        // The earlier output is removed so that the Exists check below reflects only this run.
        unlink((d / "out.qkf").c_str());
        // The flush before fork stops text still buffered in the parent's stdout from being
        // written twice by the child.
        fflush(stdout);
        int efd = open((d / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = fork();
        if (pid == 0) {
            // With SIGXFSZ ignored, going over RLIMIT_FSIZE makes the write fail instead of
            // killing the process, so the compiler must report the failure and exit with 1.
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit rl = {limit, limit};
            setrlimit(RLIMIT_FSIZE, &rl);
            // Exit codes 126 for a failed chdir and 127 for a failed exec are kept apart from the
            // expected status 1.
            if (chdir(d.path().c_str()) != 0) _exit(126);
            // stderr goes to err.txt for the message check, and stdout goes to /dev/null.
            dup2(efd, 2);
            int nul = open("/dev/null", O_WRONLY);
            dup2(nul, 1);
            execl(ZQC_BIN, ZQC_BIN, "-r", "-c", "out.xml", (char *)nullptr);
            _exit(127);
        }
        close(efd);
        int st = 0;
        waitpid(pid, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << limit;
        std::string err = qtest::ReadFile(d / "err.txt");
        EXPECT_NE(err.find("zqx_write_filters failed, deleting out.qkf\n"), std::string::npos) << limit << err;
        EXPECT_FALSE(Exists(d / "out.qkf")) << limit;
    }
    // Runs only as root and where /dev/full exists: writes there fail for lack of space, the
    // compiler says it deletes the output, and the device node must still exist afterwards.
    if (getuid() == 0 && Exists("/dev/full")) {
        RunResult r = RunProg({ZQC_BIN, "-r", "-c", "out.xml", "-o", "/dev/full"}, d.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("zqx_write_filters failed, deleting /dev/full\n"), std::string::npos);
        EXPECT_TRUE(Exists("/dev/full"));
    }
}

TEST(ZqxPreload, MergedFromHandFilledTable) {
    qtest::TempDir d;
    // The hand-built base is saved as preload.qkf in the working directory, and the compiler
    // merges it into the table it builds from rules.xml.
    std::vector<uint8_t> pre = WriteHand(d, "preload.qkf", true);
    qtest::WriteFile(d / "rules.xml", BaseDoc());
    RunResult r = RunProg({ZQC_BIN, "-r", "-c", "rules.xml"}, d.path());
    ASSERT_EQ(r.status, 0) << r.err;
    uint8_t *img = AlignedCopy(pre);
    ASSERT_EQ(zqx_read_filters(pre.size(), img), 0);
    // The compiler reports the preload's size and mini length on stdout, so both are read from the
    // preload here first.
    uint32_t mini = ((zqx_header *)img)->minilen;
    free(img);
    EXPECT_NE(r.out.find("config size " + std::to_string(pre.size()) + " mini size " + std::to_string(mini) + "\n"),
              std::string::npos)
        << r.out;

    // A merged table must carry the preload's five instructions, three content types, two port
    // records and 6-byte pool unchanged.
    auto check_out = [&](const std::string &path) {
        std::vector<uint8_t> o = ReadBytes(path);
        uint8_t *im = AlignedCopy(o);
        ASSERT_EQ(zqx_read_filters(o.size(), im), 0);
        zqx_header *h = (zqx_header *)im;
        zqx_main *m = h->main;
        ASSERT_EQ(m->ninsns, 5u);
        for (int i = 0; i < 5; i++) {
            EXPECT_EQ(m->insns[i].op, 0x15 + i);
            EXPECT_EQ(m->insns[i].a, 100 + i);
        }
        EXPECT_EQ(m->nctypes, 3u);
        EXPECT_EQ(m->ct_vars[2], 5u);
        EXPECT_EQ(m->nports, 2u);
        EXPECT_EQ(m->first_port[2], 1u);
        ASSERT_EQ(m->poollen, 6u);
        EXPECT_EQ(memcmp(m->pool, "\x1c" "base", 6), 0);
        // Port records exist, so the agent port rules are there: 4118 forward and reverse first.
        zqx_pktrule *pr = (zqx_pktrule *)h->list->a[ZQX_L_PKTRULES].p;
        zqx_portrange *rg = (zqx_portrange *)h->list->a[ZQX_L_PORTS].p;
        ASSERT_GE(h->list->a[ZQX_L_PKTRULES].n, 4u);
        EXPECT_EQ(rg[pr[0].dst.ports.first].low, 4118);
        EXPECT_EQ(pr[0].flags, 0xA2);
        EXPECT_EQ(rg[pr[1].src.ports.first].low, 4118);
        EXPECT_EQ(pr[1].flags, 0x82);
        EXPECT_EQ(h->slots[91], 1u);
        free(im);
    };
    check_out(d / "rules.qkf");

    // Another build word only: reported, still merged (re-sealed, since the header is hashed).
    std::vector<uint8_t> p = Unscramble(pre);
    std::vector<uint8_t> q = p;
    // Word 20 is the last version part (6431 becomes 6430). The header is hashed, so the preload
    // is resealed to make only the version differ.
    PutWord(q, 20, 6430);
    ASSERT_TRUE(Reseal(q));
    WriteBytes(d / "preload.qkf", Scramble(q));
    r = RunProg({ZQC_BIN, "-r", "-c", "rules.xml", "-o", "b.qkf"}, d.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // The mismatch is printed as version and revision for the preload and the expected values, but
    // the merge goes on and the output is checked as before.
    EXPECT_NE(r.err.find("revision missmatch info=12.6.0.6430:rev=5064 expecting=12.6.0.6431:rev=5064\n"),
              std::string::npos)
        << r.err;
    check_out(d / "b.qkf");

    // A changed separator under a renewed digest: refused as a bad mini trailer, which ends the run.
    uint64_t sep = 0;
    ASSERT_TRUE(WalkLayout(p, nullptr, &sep, nullptr, nullptr));
    q = p;
    // The preload's separator is replaced under a renewed digest; the compiler prints the word in
    // hex without leading zeros, exits with 1 and writes no c.qkf.
    PutWord(q, sep, 0x01020304);
    ASSERT_TRUE(Reseal(q));
    WriteBytes(d / "preload.qkf", Scramble(q));
    r = RunProg({ZQC_BIN, "-r", "-c", "rules.xml", "-o", "c.qkf"}, d.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("bad trailing mini magic 1020304, corrupt blob\n"), std::string::npos) << r.err;
    EXPECT_FALSE(Exists(d / "c.qkf"));
}

class Zqfc : public testing::Test {
protected:
    void SetUp() override {
        // The fixture skips when ZQX_INSTALL_ROOT is empty, as zqfc then has no installation root
        // compiled in.
        if (std::string(ZQX_INSTALL_ROOT).empty()) GTEST_SKIP() << "no installation root compiled in";
        // The folder from zqa_dev_folder is emptied before each test and after it, so no table,
        // call log or forced code carries over.
        dev_ = zqa_dev_folder();
        Clean();
        qtest::MakeDirs(dev_);
    }
    void TearDown() override {
        if (!dev_.empty()) Clean();
    }
    void Clean() {
        // Removes each file the device side may leave, then the folder; rmdir succeeds only once
        // these are gone.
        for (const char *f : {"table.qkf", "calls", "force", "block", "table.qkf.tmp"}) unlink((dev_ + "/" + f).c_str());
        rmdir(dev_.c_str());
    }
    // The calls log holds one line per request, as request code, size and result, which the tests
    // search for.
    std::string Calls() { return qtest::ReadFile(dev_ + "/calls"); }
    std::string dev_;
    qtest::TempDir d_;
};

TEST_F(Zqfc, LoadValidTable) {
    std::vector<uint8_t> f = Compile(d_, "a", BaseDoc());
    RunResult r = RunProg({ZQFC_BIN, "-l", "a.qkf"}, d_.path());
    EXPECT_EQ(r.status, 0) << r.err;
    // Loading prints the table's version and revision, read from its header.
    EXPECT_EQ(r.out, "R12.6.0.6431 (5064)\n");
    EXPECT_EQ(r.err, "");
    // The table is kept byte for byte, and the 24-byte block holds the file size in word 16 with
    // words 8, 12 and 20 zero.
    EXPECT_EQ(ReadBytes(dev_ + "/table.qkf"), f);
    std::vector<uint8_t> blk = ReadBytes(dev_ + "/block");
    ASSERT_EQ(blk.size(), 24u);
    EXPECT_EQ(Word(blk, 16), f.size());
    EXPECT_EQ(Word(blk, 8) | Word(blk, 12) | Word(blk, 20), 0u);
    EXPECT_NE(Calls().find("0x100f800 " + std::to_string(f.size()) + " 0\n"), std::string::npos) << Calls();

    // A second file argument is ignored.
    r = RunProg({ZQFC_BIN, "-l", "a.qkf", "nothing"}, d_.path());
    EXPECT_EQ(r.status, 0);

    r = RunProg({ZQFC_BIN, "-c"}, d_.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "success.\n");
    // Clearing removes the kept table.
    EXPECT_FALSE(Exists(dev_ + "/table.qkf"));
    // Nothing loaded: the driver's -10017 is still success.
    r = RunProg({ZQFC_BIN, "-c"}, d_.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "success.\n");
    EXPECT_NE(Calls().find("0xa000000 0 -10017\n"), std::string::npos) << Calls();
}

TEST_F(Zqfc, SizesRefusalsAndWarnings) {
    std::vector<uint8_t> f = Compile(d_, "a", BaseDoc());
    // At 4343 bytes, one short of the first mark's offset, zqfc refuses the file before opening
    // the device, so no open appears in the calls log.
    WriteBytes(d_ / "f", std::vector<uint8_t>(f.begin(), f.begin() + 4343));
    RunResult r = RunProg({ZQFC_BIN, "-l", "f"}, d_.path());
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "ERROR: f seems too small, 4343 bytes\n");
    EXPECT_EQ(Calls().find("open"), std::string::npos);

    // At exactly 4344 bytes the file passes zqfc's size check, but the driver returns -1 and zqfc
    // exits with 255.
    WriteBytes(d_ / "g", std::vector<uint8_t>(f.begin(), f.begin() + 4344));
    r = RunProg({ZQFC_BIN, "-l", "g"}, d_.path());
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(Calls().find("0x100f800 4344 -1\n"), std::string::npos) << Calls();

    // A matching header whose body the driver refuses.
    std::vector<uint8_t> bad = f;
    // A flip at byte 6000 keeps the header sound; the driver returns errno 22, and zqfc prints the
    // full corrupt-file message ending with strerror's text.
    bad[6000] ^= 1;
    WriteBytes(d_ / "bad.qkf", bad);
    r = RunProg({ZQFC_BIN, "-l", "bad.qkf"}, d_.path());
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "R12.6.0.6431 (5064)\n");
    EXPECT_EQ(r.err,
              "ERROR: ioctl(ZQA_IOCTL_SET_FILTER_CONFIG) returned error 22.\nERROR: driver R12.6.0.6431 didn't accept "
              "configuration.\n       The file bad.qkf could be corrupt.\n       Please reactivate your ZQ Agent.\n"
              "\nERROR: Invalid argument\n");

    // Bytes slipped in before the trailer: refused by the driver, nothing kept.
    std::vector<uint8_t> junk(f.begin(), f.end() - 4);
    junk.insert(junk.end(), 16, 0x5a);
    junk.insert(junk.end(), f.end() - 4, f.end());
    WriteBytes(d_ / "junk.qkf", junk);
    // The kept table is removed first, so its absence afterwards shows that the refused load left
    // nothing.
    unlink((dev_ + "/table.qkf").c_str());
    r = RunProg({ZQFC_BIN, "-l", "junk.qkf"}, d_.path());
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("didn't accept configuration.\n       The file junk.qkf could be corrupt."), std::string::npos)
        << r.err;
    EXPECT_FALSE(Exists(dev_ + "/table.qkf"));

    // Another version: only a warning.
    std::vector<uint8_t> old = f;
    // The version word is edited in the stored bytes without resealing; zqfc treats the driver's
    // refusal as a version warning and exits with 0.
    PutWord(old, 20, 6430);
    WriteBytes(d_ / "old.qkf", old);
    r = RunProg({ZQFC_BIN, "-l", "old.qkf"}, d_.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "config revision 5064 (expected 5064)\n");
    EXPECT_EQ(r.err,
              "WARNING: driver R12.6.0.6431 didn't accept R12.6.0.6430 configuration.\n         It's normal to see "
              "this when upgrading ZQA.  The ZQ Agent will\n         start shortly and configure the driver.\n");

    // Sound tables of another revision or version are refused by the driver too: the warning, and
    // nothing kept.
    std::vector<uint8_t> plain = Unscramble(f);
    // Each case changes either the revision (word 0 to 5065) or the version (word 20 to 6430) in
    // the plain form and reseals. The driver refuses both, zqfc exits with 0 with a warning, and
    // rfind at position 0 checks the warning's opening.
    for (std::pair<size_t, uint32_t> change : {std::make_pair(size_t(0), 5065u), std::make_pair(size_t(20), 6430u)}) {
        std::vector<uint8_t> q = plain;
        PutWord(q, change.first, change.second);
        ASSERT_TRUE(Reseal(q));
        WriteBytes(d_ / "other.qkf", Scramble(q));
        unlink((dev_ + "/table.qkf").c_str());
        r = RunProg({ZQFC_BIN, "-l", "other.qkf"}, d_.path());
        EXPECT_EQ(r.status, 0) << change.first;
        EXPECT_EQ(r.out, "config revision " + std::string(change.first ? "5064" : "5065") + " (expected 5064)\n");
        EXPECT_EQ(r.err.rfind("WARNING: driver R12.6.0.6431 didn't accept R12.6.0." +
                                  std::string(change.first ? "6430" : "6431") + " configuration.\n",
                              0),
                  0u)
            << r.err;
        EXPECT_FALSE(Exists(dev_ + "/table.qkf")) << change.first;
    }

    // The driver's own code is seen as it is.
    qtest::WriteFile(dev_ + "/force", "-10099");
    r = RunProg({ZQFC_BIN, "-l", "a.qkf"}, d_.path());
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("returned error -10099."), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("\nERROR: Success"), std::string::npos);

    // "errno 5" in the force file makes the clear request fail with errno 5, which zqfc prints
    // with its strerror text.
    qtest::WriteFile(dev_ + "/force", "errno 5");
    r = RunProg({ZQFC_BIN, "-c"}, d_.path());
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "ERROR: ioctl ZQA_IOCTL_CLR_FILTER_CONFIG, rc=5\nERROR: Input/output error\n");

    r = RunProg({ZQFC_BIN, "-l", "missing.qkf"}, d_.path());
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "ERROR: open missing.qkf failed\nERROR: No such file or directory\n");
}

TEST_F(Zqfc, CommandLine) {
    // Each case gives the arguments, the exit status, whether the help text must be the whole of
    // stdout or of stderr, and, if set, the exact stderr.
    struct Case {
        std::vector<std::string> args;
        int status;
        bool help_out, help_err;
        const char *err;
    };
    std::vector<Case> cases = {
        {{"-x"}, 255, false, false, "ERROR: unknown option -x; try -h\n"},
        {{"-lx"}, 1, false, true, nullptr},
        {{"--"}, 1, false, true, nullptr},
        {{}, 1, false, true, nullptr},
        {{"file"}, 1, false, true, nullptr},
        {{"-h"}, 0, true, false, nullptr},
        {{"-l"}, 255, false, false, "ERROR: need to specify a file to load\n"},
    };
    std::string help =
        "zqfc - Norvane Filter Control\n\nzqfc [-h | -c | -l <file.bin>]\n\n  -h               print this help\n"
        "  -c               clear configuration\n  -l               load configuration file\n\nExample:\n"
        "  zqfc -l  /var/opt/zq_agent/config.bin\n";
    for (const auto &c : cases) {
        std::vector<std::string> a = {ZQFC_BIN};
        a.insert(a.end(), c.args.begin(), c.args.end());
        RunResult r = RunProg(a, d_.path());
        std::string label = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(r.status, c.status) << label;
        if (c.help_out) {
            EXPECT_EQ(r.out, help) << label;
        }
        if (c.help_err) {
            EXPECT_EQ(r.err, help) << label;
        }
        if (c.err) {
            EXPECT_EQ(r.err, c.err) << label;
        }
    }
    // With the device folder removed, both clear and load fail at open with ENOENT, and zqfc names
    // /dev/zqa in the message.
    Clean();
    RunResult r = RunProg({ZQFC_BIN, "-c"}, d_.path());
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "ERROR: open /dev/zqa failed\nERROR: No such file or directory\n");
    std::vector<uint8_t> f = Compile(d_, "a", BaseDoc());
    r = RunProg({ZQFC_BIN, "-l", "a.qkf"}, d_.path());
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "ERROR: open /dev/zqa failed\nERROR: No such file or directory\n");
}

// A rule set using every element, enciphered, compiled beside the preload of a base rule set; the table
// reads back with every record filled and loads into the driver.
TEST_F(Zqfc, FullRuleSetBesideItsPreload) {
    std::string data = ZQX_TEST_DATA;
    // base.xml is compiled with -r into preload.qkf, so the later runs of full.enc merge it in.
    qtest::WriteFile(d_ / "base.xml", qtest::ReadFile(data + "/base.xml"));
    RunResult r = RunProg({ZQC_BIN, "-r", "-c", "base.xml", "-o", "preload.qkf"}, d_.path());
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(Encipher(data + "/full.xml", d_ / "full.enc"), 0);
    std::vector<uint8_t> first;
    for (const char *out : {"full.qkf", "again.qkf"}) {
        // full.enc is compiled twice without -r; both runs must avoid "error:" on stderr, report a
        // config size, and give identical bytes.
        r = RunProg({ZQC_BIN, "-c", "full.enc", "-o", out}, d_.path());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("error:"), std::string::npos) << r.err;
        EXPECT_NE(r.out.find("config size"), std::string::npos) << r.out;
        std::vector<uint8_t> f = ReadBytes(d_ / out);
        if (first.empty())
            first = f;
        else
            EXPECT_EQ(f, first);
    }
    uint8_t *img = AlignedCopy(first);
    ASSERT_EQ(zqx_read_filters(first.size(), img), 0);
    const zqx_header *h = (const zqx_header *)img;
    const zqx_main *m = h->main;
    // Every count in the main record, every list array and automaton 0 must be non-empty, showing
    // that each element of the rule set reached the table.
    EXPECT_GT(h->micro_rows, 1u);
    EXPECT_GT(h->nlogpol, 0u);
    struct Count {
        const char *name;
        uint64_t n;
    } counts[] = {{"tags", m->ntags},         {"ctypes", m->nctypes},       {"globals", m->nglobals},
                  {"ports", m->nports},       {"dports", m->ndports},       {"fltdefs", m->nfltdefs},
                  {"pool", m->poollen},       {"opts", (uint64_t)m->nopts}, {"uri", m->urilen},
                  {"events", m->nevents},     {"evrules", m->nevrules},     {"lexops", m->nlexops},
                  {"insns", m->ninsns},       {"bytesets", m->nbytesets},   {"regexes", m->nregexes},
                  {"strms", m->nstrms},       {"contexts", m->ncontexts}};
    for (const Count &c : counts) EXPECT_GT(c.n, 0u) << c.name;
    for (int a = 0; a < ZQX_L_COUNT; a++) EXPECT_GT(h->list->a[a].n, 0u) << "list array " << a;
    EXPECT_GT(m->ac[0].nstates, 1u);
    free(img);

    // The full table loads into the driver, which keeps it byte for byte.
    r = RunProg({ZQFC_BIN, "-l", "full.qkf"}, d_.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "R12.6.0.6431 (5064)\n");
    EXPECT_EQ(ReadBytes(dev_ + "/table.qkf"), first);
}
