// Payload pattern syntax, the two matchers of the payload type language and the per-tag pattern automaton,
// checked through the written and re-read table and against a naive search.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "test_support.h"
#include "zqx_test_util.h"
#include "zqx_walker.h"

using namespace zqxt;

namespace {

// Bits for the how argument of Comp::Add. INIT is tested before CONT, so with both set the element
// is init; COUNTS only changes the rule code to startcount.
enum { RULE_INIT = 1, RULE_CONT = 2, RULE_COUNTS = 4 };

// Escapes the four characters that would end or break a double-quoted XML attribute. Backslashes
// and pipes pass through unchanged, so the pattern syntax reaches the compiler as written.
std::string XmlAttr(const char *s) {
    std::string o;
    for (; *s; s++) {
        switch (*s) {
        case '&': o += "&amp;"; break;
        case '<': o += "&lt;"; break;
        case '>': o += "&gt;"; break;
        case '"': o += "&quot;"; break;
        default: o += *s;
        }
    }
    return o;
}

// One in-process compilation fed a rule set piece by piece: each Add is a payload rule element of a
// filter (init rules as `init`, counter continuations as `counter`, counting rules with `startcount`
// in their code), with the tag chosen by a tag pragma. Connection types 101 (no TCP/UDP) and 102 to 109
// give the internal types 1 to 9; then the finishing runs and the table is written and read back.
class Comp {
public:
    // Inside a death test gtest owns standard error: capture is then off.
    explicit Comp(bool capture = true) : capture_(capture) {
        // The header is zeroed before the parse begins so that every table pointer starts out
        // null. The case tables are built first because the automaton folds letters with them, and
        // the begin message on stdout is thrown away.
        memset(&hdr_, 0, sizeof hdr_);
        zqc_build_case_tables();
        testing::internal::CaptureStdout();
        zqx_parse_begin("/nonexistent", &hdr_);
        testing::internal::GetCapturedStdout();
        // Declares connection types 101 (ICMP type 8) and 102 to 109 (TCP on ports 1002 to 1009)
        // ahead of any filter that uses them.
        std::string pre = "<fset>\n<conType ctype=\"101\" icmp_type=\"8\"/>\n";
        for (int i = 2; i <= 9; i++)
            pre += "<conType ctype=\"" + std::to_string(100 + i) + "\" tcp=\"1\" port=\"" + std::to_string(1000 + i) +
                   "\"/>\n";
        Feed(pre);
    }
    // If a parse is still open, the destructor clears its error count and finishes it. Then it
    // frees the image read back by Table and the tables built during the parse.
    ~Comp() {
        if (pinfo) {
            pinfo->errcount = 0;
            Finish();
        }
        free(img_);
        zqx_free_tables(&hdr_);
    }
    // Adds a rule; returns what the compilation printed meanwhile.
    std::string Add(int tag, const char *pat, uint8_t ctype = 1, int how = 0, const char *attrs = "") {
        std::string x;
        if (ctype != ctype_) {
            if (ctype_) x += "</filter>\n";
            x += "<filter ctype=\"" + std::to_string(100 + ctype) + "\">\n";
            ctype_ = ctype;
        }
        if (tag != tag_) {
            x += "#pragma use_tag(\"#" + std::to_string(tag) + "\")\n";
            tag_ = tag;
        }
        const char *el = (how & RULE_INIT) ? "init" : (how & RULE_CONT) ? "counter" : "rule";
        x += std::string("<") + el;
        if (pat) x += std::string(" pat=\"") + XmlAttr(pat) + "\"";
        x += attrs;
        x += (how & RULE_COUNTS) ? ">startcount</" : ">setstate 1</";
        x += std::string(el) + ">\n";
        // With capture off (inside a death test) the text is fed as is and nothing is returned.
        if (!capture_) {
            Feed(x);
            return "";
        }
        testing::internal::CaptureStderr();
        Feed(x);
        return testing::internal::GetCapturedStderr();
    }
    // Ends the open filter: the next rule starts a new one.
    void NewFilter() {
        if (ctype_) Feed("</filter>\n");
        ctype_ = 0;
    }
    // Both return views into the parse state: the tag block by reference and a pointer into the
    // pool vector, which stays valid only until the pool grows.
    zqx_tagblk &Tag(int t) { return pinfo->tags[t]; }
    const uint8_t *Pool(uint32_t off) { return pinfo->pool.data() + off; }
    // Closes any open filter and sends the closing fset as the final chunk, then runs the
    // finishing step. Its stdout and stderr are kept in out_ and err_ for the checks.
    void Finish() {
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        NewFilter();
        if (XML_Parse(pinfo->parser, "</fset>\n", 8, 1) == XML_STATUS_ERROR) errf(pinfo, "XML syntax error");
        zqx_parse_finish();
        out_ = testing::internal::GetCapturedStdout();
        err_ = testing::internal::GetCapturedStderr();
    }
    // Finishes, writes and reads the table back; returns the read header.
    zqx_header *Table() {
        Finish();
        qtest::TempDir d;
        FILE *fp = fopen((d / "t.qkf").c_str(), "wb");
        testing::internal::CaptureStdout();
        int rc = zqx_write_filters(&hdr_, fp);
        testing::internal::GetCapturedStdout();
        fclose(fp);
        EXPECT_EQ(rc, 0);
        bytes_ = ReadBytes(d / "t.qkf");
        img_ = AlignedCopy(bytes_);
        EXPECT_EQ(zqx_read_filters(bytes_.size(), img_), 0);
        return (zqx_header *)img_;
    }
    const std::string &err() const { return err_; }
    const std::string &out() const { return out_; }
    const std::vector<uint8_t> &bytes() const { return bytes_; }

private:
    // Every chunk except the closing one is fed as not final. An XML error is reported through
    // errf and does not stop the calls that follow.
    void Feed(const std::string &x) {
        if (XML_Parse(pinfo->parser, x.data(), (int)x.size(), 0) == XML_STATUS_ERROR)
            errf(pinfo, "XML syntax error: %s", XML_ErrorString(XML_GetErrorCode(pinfo->parser)));
    }
    zqx_header hdr_;
    uint8_t *img_ = nullptr;
    std::vector<uint8_t> bytes_;
    std::string err_, out_;
    int ctype_ = 0, tag_ = -1;
    bool capture_;
};

// Views a descriptor's rule blob as records; the tests here index them from 1.
const zqx_patrule *Rules(const zqx_acdesc *d) { return (const zqx_patrule *)d->rules; }

}  // namespace

TEST(ZqxPatterns, RecordsFromPatterns) {
    {
        Comp c;
        // A trailing \d is stored in the pool as class byte 2 and counted in trail. It needs a
        // counter, number 1, owned by record 0, and classmask bit 0x1 marks a tail class.
        EXPECT_EQ(c.Add(0, "abc\\d"), "");
        zqx_tagblk &t = c.Tag(0);
        ASSERT_EQ(t.count, 1u);
        const zqx_patrule &r = t.recs[0];
        EXPECT_EQ(r.len, 4);
        EXPECT_EQ(r.lead, 0);
        EXPECT_EQ(r.trail, 1);
        EXPECT_EQ(r.counter, 1);
        EXPECT_EQ(r.extnum, 0);
        EXPECT_EQ(r.classmask & 0xf, 0x1u);
        EXPECT_EQ(memcmp(c.Pool(r.pool), "abc\x02", 4), 0);
        EXPECT_EQ(t.ncounters, 1u);
        EXPECT_EQ(t.owner[1], 0u);
        EXPECT_EQ(pinfo->extcount, 0u);
    }
    {
        Comp c;
        // A leading class is counted in lead and marked by classmask bit 0x8 instead.
        EXPECT_EQ(c.Add(0, "\\dabc"), "");
        ASSERT_EQ(c.Tag(0).count, 1u);
        const zqx_patrule &r = c.Tag(0).recs[0];
        EXPECT_EQ(r.lead, 1);
        EXPECT_EQ(r.len, 4);
        EXPECT_EQ(r.classmask & 0xf, 0x8u);
        EXPECT_EQ(memcmp(c.Pool(r.pool), "\x02" "abc", 4), 0);
    }
    {
        Comp c;
        // A class in the middle splits the pattern into two records that share the pool: "ab" and
        // "\dcd", the second starting 2 bytes later, so the class byte is stored once. extnum 1
        // numbers the extended pattern, and cont is set on every record but the last.
        EXPECT_EQ(c.Add(0, "ab\\dcd"), "");
        zqx_tagblk &t = c.Tag(0);
        ASSERT_EQ(t.count, 2u);
        EXPECT_EQ(t.recs[0].len, 2);
        EXPECT_EQ(t.recs[0].extnum, 1);
        EXPECT_EQ(t.recs[0].cont & 1, 1);
        EXPECT_EQ(t.recs[1].lead, 1);
        EXPECT_EQ(t.recs[1].len, 3);
        EXPECT_EQ(t.recs[1].pool, t.recs[0].pool + 2);
        EXPECT_EQ(t.recs[1].cont & 1, 0);
        EXPECT_EQ(memcmp(c.Pool(t.recs[0].pool), "ab\x02" "cd", 5), 0);
    }
    {
        // Hex runs and escapes leave the same pool bytes.
        Comp c;
        c.Add(0, "x|41 42|y");
        c.Add(0, "x\\x41\\x42y");
        c.Add(0, "a\\n\\r\\|\\\\");
        zqx_tagblk &t = c.Tag(0);
        ASSERT_EQ(t.count, 3u);
        EXPECT_EQ(t.recs[0].len, 4);
        EXPECT_EQ(memcmp(c.Pool(t.recs[0].pool), "xABy", 4), 0);
        EXPECT_EQ(memcmp(c.Pool(t.recs[1].pool), "xABy", 4), 0);
        EXPECT_EQ(t.recs[2].len, 5);
        EXPECT_EQ(memcmp(c.Pool(t.recs[2].pool), "a\n\r|\\", 5), 0);
    }
}

TEST(ZqxPatterns, Errors) {
    struct Case {
        const char *pat;
        const char *err;
    };
    const Case cases[] = {
        {"\\d", "invalid pattern: has only char class content and no fixed string part"},
        {"ab\\q", "unrecognised escape sequence"},
        {"ab\\x4", "missing escaped hex byte"},
        {"\\x4g", "invalid escaped hex byte"},
        {"|4|", "parse error in hexpipe"},
        {"|41", "parse error in hexpipe"},
        {"ab\\", "missing escape char"},
        {"\\", "trailing \\ on pattern"},
    };
    // A rejected pattern adds no record to the tag and prints the message on its own line,
    // prefixed with "error: ".
    for (const Case &k : cases) {
        Comp c;
        std::string e = c.Add(0, k.pat);
        EXPECT_EQ(c.Tag(0).count, 0u) << k.pat;
        EXPECT_NE(e.find(std::string("error: ") + k.err + "\n"), std::string::npos) << k.pat << ": " << e;
    }
    // Fifteen extended patterns in one filter are fine, the sixteenth is not.
    Comp c;
    for (int i = 0; i < 15; i++) EXPECT_EQ(c.Add(0, "ab\\dcd"), "") << i;
    std::string e = c.Add(0, "ab\\dcd");
    // Each extended pattern makes two records, so fifteen accepted give 30; the sixteenth is
    // rejected whole and adds none.
    EXPECT_EQ(c.Tag(0).count, 30u);
    EXPECT_NE(e.find("too many extended patterns in filter(16)"), std::string::npos) << e;
    // A new filter starts counting again.
    c.NewFilter();
    EXPECT_EQ(c.Add(0, "ab\\dcd"), "");
}

TEST(ZqxPatterns, Hexpipe) {
    uint8_t out[8];
    int n = 8;
    // hexpipe takes the text, its length, an output buffer and its capacity in n, and on return n
    // holds the bytes written. Space and dash both separate bytes.
    EXPECT_EQ(hexpipe("41 42-43", 8, out, &n), 0);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(out[0], 0x41);
    EXPECT_EQ(out[2], 0x43);
    n = 8;
    // Scanning stops at the closing pipe after one byte and returns a positive count instead of 0.
    EXPECT_EQ(hexpipe("4a|rest", 7, out, &n), 5);
    EXPECT_EQ(n, 1);
    n = 1;
    // -1 when the capacity of 1 is too small for two bytes, when a digit is left alone, or when a
    // character is not hex.
    EXPECT_EQ(hexpipe("41 42", 5, out, &n), -1);
    n = 8;
    EXPECT_EQ(hexpipe("4", 1, out, &n), -1);
    n = 8;
    EXPECT_EQ(hexpipe("4g", 2, out, &n), -1);
    // getclass gives the pool byte for a class letter: d gives 2, and a letter it does not know
    // gives -1.
    EXPECT_EQ(getclass('d'), 2);
    EXPECT_EQ(getclass('.'), 255);
    EXPECT_EQ(getclass('C'), 239);
    EXPECT_EQ(getclass('q'), -1);
}

TEST(ZqxMatchers, Horspool) {
    zqc_build_case_tables();
    zqx_hpstr rec;
    const uint8_t *abc = (const uint8_t *)"abc";
    // With case flag 0 the shift table is taken from the raw bytes: a and b get their distance
    // from the end (2, 1), and every other byte, uppercase A too, gets the full length 3.
    hp_prep(abc, 3, &rec, 0);
    EXPECT_EQ(rec.m, 3u);
    EXPECT_EQ(rec.shift['a'], 2u);
    EXPECT_EQ(rec.shift['b'], 1u);
    EXPECT_EQ(rec.shift['c'], 3u);
    EXPECT_EQ(rec.shift['A'], 3u);
    const uint8_t *text = (const uint8_t *)"xxABCabc";
    // hp_scan returns the offset just past the first match at or after the start, or -1: "abc" in
    // "xxABCabc" ends at 8, and a start of 6 or beyond leaves too few bytes.
    EXPECT_EQ(hp_scan(&rec, abc, text, 8, 0), 8);
    EXPECT_EQ(hp_scan(&rec, abc, text, 2, 0), -1);
    EXPECT_EQ(hp_scan(&rec, abc, text, 8, 6), -1);
    EXPECT_EQ(hp_scan(&rec, abc, text, 8, 100), -1);
    // Case flag 1 folds the shifts, so "ABC" now matches and ends at 5; starting at 3 skips it and
    // finds the lowercase copy ending at 8.
    hp_prep(abc, 3, &rec, 1);
    EXPECT_EQ(rec.shift['A'], 2u);
    EXPECT_EQ(rec.shift['B'], 1u);
    EXPECT_EQ(hp_scan(&rec, abc, text, 8, 0), 5);
    EXPECT_EQ(hp_scan(&rec, abc, text, 8, 3), 8);
    // A longer pattern over every start: equals a plain search.
    const char *big = "the quick brown fox jumps over the lazy dog; the quick brown fox";
    const uint8_t *pat = (const uint8_t *)"quick brown";
    hp_prep(pat, 11, &rec, 0);
    // For every start offset the result has to equal strstr's offset plus the pattern length, or
    // -1 once no copy is left.
    for (uint32_t st = 0; st < strlen(big); st++) {
        const char *f = strstr(big + st, "quick brown");
        int want = f ? (int)(f - big) + 11 : -1;
        EXPECT_EQ(hp_scan(&rec, pat, (const uint8_t *)big, (uint32_t)strlen(big), st), want) << st;
    }
}

TEST(ZqxMatchers, RegexCompile) {
    zqx_bpreg r;
    // b[] holds, for each byte value, the bits of the pattern positions it can fill. The full byte
    // class sets bit 0 for all 256 values.
    ASSERT_EQ(bpreg_compile("[\\x00-\\xff]", 0, &r), 0);
    for (int b = 0; b < 256; b++) EXPECT_EQ(r.b[b] & 1, 1u) << b;
    ASSERT_EQ(bpreg_compile("a|b", 0, &r), 0);
    EXPECT_EQ(r.initial, 3u);
    EXPECT_EQ(r.accept, 3u);
    ASSERT_EQ(bpreg_compile("ab?c", 0, &r), 0);
    EXPECT_EQ(r.o, 2u);
    EXPECT_EQ(r.e, 1u);
    EXPECT_EQ(r.f, 2u);
    ASSERT_EQ(bpreg_compile("a?b?c", 0, &r), 0);
    EXPECT_EQ(r.e, 0x80000000u);
    EXPECT_EQ(r.f, 2u);
    // A quantifier at the end of the pattern is rejected, though "a*b" and "a+b" are accepted
    // below. So are an empty first alternative and an anchor combined with alternation.
    EXPECT_LT(bpreg_compile("a*", 0, &r), 0);
    EXPECT_LT(bpreg_compile("|a", 0, &r), 0);
    EXPECT_LT(bpreg_compile("^a|b", 0, &r), 0);
    // Each position takes one bit of a 32-bit word, so 32 literal positions compile and 33 fail.
    EXPECT_LT(bpreg_compile(std::string(33, 'a').c_str(), 0, &r), 0);
    EXPECT_EQ(bpreg_compile(std::string(32, 'a').c_str(), 0, &r), 0);
    // An unclosed class is accepted at the very start of a pattern, where it sets b['b'] bit 0,
    // but rejected after a literal.
    EXPECT_EQ(bpreg_compile("[abc", 0, &r), 0);
    EXPECT_EQ(r.b['b'], 1u);
    EXPECT_LT(bpreg_compile("x[abc", 0, &r), 0);
    // A dot and parentheses are plain literals here: b['.'] gets bit 1 and 'x' gets nothing, and
    // "(\d)" uses three positions with bits 1, 2 and 4.
    ASSERT_EQ(bpreg_compile("a.b", 0, &r), 0);
    EXPECT_EQ(r.b['.'], 2u);
    EXPECT_EQ(r.b['x'], 0u);
    ASSERT_EQ(bpreg_compile("(\\d)", 0, &r), 0);
    EXPECT_EQ(r.b['('], 1u);
    EXPECT_EQ(r.b['7'], 2u);
    EXPECT_EQ(r.b[')'], 4u);
    // A negated class clears the listed range and the digits and sets every other byte, 0xff
    // included.
    ASSERT_EQ(bpreg_compile("[^a-c\\d]", 0, &r), 0);
    EXPECT_EQ(r.b['a'], 0u);
    EXPECT_EQ(r.b['5'], 0u);
    EXPECT_EQ(r.b['z'], 1u);
    EXPECT_EQ(r.b[0xff], 1u);
    ASSERT_EQ(bpreg_compile("\\P", 0, &r), 0);
    EXPECT_EQ(r.b['!'], 0u);
    EXPECT_EQ(r.b['a'], 1u);
    // An anchor sets the anchored flag. An empty pattern compiles with no accepting bits, and a
    // caret inside a class is rejected.
    ASSERT_EQ(bpreg_compile("^ab", 0, &r), 0);
    EXPECT_EQ(r.anchored, 1);
    EXPECT_EQ(bpreg_compile("", 0, &r), 0);
    EXPECT_EQ(r.accept, 0u);
    EXPECT_LT(bpreg_compile("a\\q", 0, &r), 0);
    EXPECT_LT(bpreg_compile("[a^b^c]", 0, &r), 0);
    EXPECT_LT(bpreg_compile("a+", 0, &r), 0);
}

TEST(ZqxMatchers, RegexScan) {
    struct Case {
        const char *re;
        const char *text;
        int want;
    };
    const Case cases[] = {
        {"ab?c", "ac", 1},  {"ab?c", "abc", 2},  {"ab?c", "abbc", -1}, {"a?b?c", "xc", 1},
        {"a?b?c", "c", -1}, {"a|b", "xxb", 2},  {"a+b", "xaaab", 4},  {"a*b", "xb", 1},
        {"a*b", "b", -1},   {"[0-9]x", "a7x", 2}, {"\\dz", "z5z", 2},
    };
    for (const Case &k : cases) {
        zqx_bpreg r;
        ASSERT_EQ(bpreg_compile(k.re, 0, &r), 0) << k.re;
        uint32_t st = 0;
        // bpreg_scan returns the index of the byte that completes the first match, or -1: "ab?c"
        // completes at 1 on "ac" and at 2 on "abc".
        EXPECT_EQ(bpreg_scan(&r, &st, (const uint8_t *)k.text, (int)strlen(k.text)), k.want) << k.re << " " << k.text;
    }
    zqx_bpreg r;
    ASSERT_EQ(bpreg_compile("^ab", 0, &r), 0);
    uint32_t st = 0;
    // The anchored pattern returns 0 on text that does not start with it, and the state word stays
    // 0.
    EXPECT_EQ(bpreg_scan(&r, &st, (const uint8_t *)"xab", 3), 0);
    EXPECT_EQ(st, 0u);
    // The state carries over between calls.
    ASSERT_EQ(bpreg_compile("abc", 0, &r), 0);
    st = 0;
    EXPECT_EQ(bpreg_scan(&r, &st, (const uint8_t *)"xa", 2), -1);
    // After "xa" the state holds the pending a, so "bc" completes the match at its byte 1.
    EXPECT_EQ(bpreg_scan(&r, &st, (const uint8_t *)"bc", 2), 1);
}

TEST(ZqxAutomaton, TwoBytePattern) {
    Comp c;
    c.Add(0, "ab");
    zqx_header *h = c.Table();
    // The states are the root, a and ab. All three are dense, so nstrans is 0, and letters fold,
    // so A and a share a row entry.
    const zqx_acdesc *d = &h->main->ac[0];
    EXPECT_EQ(d->nstates, 3u);
    EXPECT_EQ(d->nstates2, 3u);
    EXPECT_EQ(d->firstoneway, 3u);
    EXPECT_EQ(d->firstmatching, 3u);
    EXPECT_EQ(d->ndense, 3u);
    EXPECT_EQ(d->nstrans, 0u);
    EXPECT_EQ(d->nr, 1u);
    EXPECT_EQ(d->dense['a'], 4u);
    EXPECT_EQ(d->dense['A'], 4u);
    EXPECT_EQ(d->dense[256 + 'b'], 9u);
    EXPECT_EQ(d->dense[256 + 'B'], 9u);
    EXPECT_EQ(d->dense[256 + 'a'], 4u);  // back to state 1 on another a
    EXPECT_EQ(d->dense[256 + 'x'], 0u);
    // State 2 (ab) lists rule 1 first, and a single-entry list carries both 0x20 and 0x08.
    EXPECT_EQ(d->firstrule[2], 1u);
    EXPECT_EQ(Rules(d)[1].flags & 0x28, 0x28);
    EXPECT_EQ(h->main->ntags, 1u);
    // The statistics line is printed per tag during finishing and reflects the sizes checked
    // above.
    EXPECT_NE(c.err().find("tag 0: rules=1 pattern chars=2; orig states=3, total states=3; compressed states=3 "
                           "firstoneway=3; firstmatching=3 total accepting=0; rulesize=1\n"),
              std::string::npos)
        << c.err();
    // Tag 1 had no rules, so its descriptor has no states.
    EXPECT_EQ(h->main->ac[1].nstates, 0u);
}

TEST(ZqxAutomaton, SparseStates) {
    {
        Comp c;
        for (const char *p : {"abcda", "abcdb", "abcdc", "abcdd"}) c.Add(0, p);
        zqx_header *h = c.Table();
        const zqx_acdesc *d = &h->main->ac[0];
        // The four patterns share the prefix abcd: the root, a, ab and abc are dense, abcd
        // branches four ways through a sparse list, and the four leaves make 9 states.
        EXPECT_EQ(d->ndense, 4u);
        EXPECT_EQ(d->nstates, 9u);
        const uint32_t want[] = {94305, 110690, 127075, 143460, 256};
        // The sparse list of state 4 is four transition words followed by 256, which ends the
        // list.
        for (int i = 0; i < 5; i++) EXPECT_EQ(d->strans[d->sidx[4] + i], want[i]) << i;
        EXPECT_NE(c.out().find("total 9; simple tr: 5 totbranch=4\n"), std::string::npos) << c.out();
        // Leaves: an empty list; their failure links go to state 1 (the a) or the root.
        EXPECT_EQ(d->strans[d->sidx[5]], 256u);
        EXPECT_EQ(d->fail[5], 2u);
        EXPECT_EQ(d->fail[6], 0u);
    }
    {
        Comp c;
        for (const char *p : {"abcda", "abcdb", "abcdc", "abcdd", "abcde"}) c.Add(0, p);
        zqx_header *h = c.Table();
        // A fifth branch at abcd makes that state dense as well: 5 dense states out of 10.
        EXPECT_EQ(h->main->ac[0].ndense, 5u);
        EXPECT_EQ(h->main->ac[0].nstates, 10u);
    }
}

TEST(ZqxAutomaton, OutputListsAndFlags) {
    {
        Comp c;
        c.Add(0, "Abcde");
        c.Add(0, "ABCDE");
        zqx_header *h = c.Table();
        const zqx_acdesc *d = &h->main->ac[0];
        // Folding puts "Abcde" and "ABCDE" on one path, so there are 6 states, and the last state
        // lists both rules from firstrule 1 on; only the last entry of the list has 0x08.
        EXPECT_EQ(d->nstates, 6u);
        EXPECT_EQ(d->nr, 2u);
        const zqx_patrule *r = Rules(d);
        uint32_t first = d->firstrule[5];
        ASSERT_EQ(first, 1u);
        EXPECT_EQ(memcmp(h->main->pool + r[1].pool, "Abcde", 5), 0);
        EXPECT_EQ(memcmp(h->main->pool + r[2].pool, "ABCDE", 5), 0);
        EXPECT_EQ(r[1].flags & 0x28, 0x20);
        EXPECT_EQ(r[2].flags & 0x28, 0x08);
    }
    {
        Comp c;
        c.Add(0, "he");
        c.Add(0, "she");
        zqx_header *h = c.Table();
        const zqx_acdesc *d = &h->main->ac[0];
        const zqx_patrule *r = Rules(d);
        // States: root, h, he, s, sh, she.
        uint32_t he = d->firstrule[2], she = d->firstrule[5];
        EXPECT_EQ(memcmp(h->main->pool + r[he].pool, "he", 2), 0);
        EXPECT_EQ(r[he].flags & 0x28, 0x28);
        EXPECT_EQ(memcmp(h->main->pool + r[she].pool, "he", 2), 0);
        EXPECT_EQ(memcmp(h->main->pool + r[she + 1].pool, "she", 3), 0);
        EXPECT_EQ(r[she].flags & 0x28, 0);
        EXPECT_EQ(r[she + 1].flags & 0x08, 0x08);
        EXPECT_EQ(d->nr, 3u);
    }
}

TEST(ZqxAutomaton, SingleByteSets) {
    Comp c;
    // One-byte patterns in tags 0 and 7 go into the byte sets: 32 bytes (256 bits) per byte value,
    // with the bit at the connection type. 'A' is filed under 'a'. The one in tag 3 is not in them
    // and gets a two-state automaton instead.
    c.Add(0, "A", 5);
    c.Add(3, "B", 5);
    c.Add(7, "\\xc4", 9);
    zqx_header *h = c.Table();
    const uint8_t *a = h->main->pset_a, *b = h->main->pset_b;
    EXPECT_EQ(a[32 * 0x61], 1u << 5);
    EXPECT_EQ(b[32 * 0xc4 + 1], 1u << 1);
    int set = 0;
    // Over the 8192 bytes of each set exactly two bits are set, one per set pattern.
    for (int i = 0; i < 8192; i++) set += __builtin_popcount(a[i]) + __builtin_popcount(b[i]);
    EXPECT_EQ(set, 2);
    EXPECT_EQ(h->main->ntags, 8u);
    EXPECT_EQ(h->main->ac[3].nstates, 2u);
}

TEST(ZqxAutomaton, InitAndCounterRules) {
    {
        // A tag of init rules without pattern still gets a root and room for its records.
        Comp c;
        // Two init rules without a pattern leave only the root state and no pattern records, but
        // they get two appended records and two map entries, cmap 1 and 2, pointing at them.
        c.Add(2, nullptr, 1, RULE_INIT);
        c.Add(2, nullptr, 1, RULE_INIT);
        zqx_header *h = c.Table();
        const zqx_acdesc *d = &h->main->ac[2];
        EXPECT_EQ(d->nstates, 1u);
        EXPECT_EQ(d->ndense, 1u);
        EXPECT_EQ(d->nr, 0u);
        EXPECT_EQ(d->na, 2u);
        EXPECT_EQ(d->nk, 2u);
        EXPECT_EQ(d->cmap[1], 1u);
        EXPECT_EQ(d->cmap[2], 2u);
        EXPECT_EQ(Rules(d)[1].flags & 0x08, 0x08);
    }
    {
        // A counting rule and its continuation; a class tail counter; an init rule after them.
        Comp c;
        // One counting rule with its continuation, one pattern with a class tail and one init
        // rule: two counters, three map entries and two appended records over four pattern
        // records.
        c.Add(0, "start", 1, RULE_COUNTS);
        c.Add(0, "next", 1, RULE_CONT);
        c.Add(0, "tail\\d");
        c.Add(0, "boot", 1, RULE_INIT);
        zqx_header *h = c.Table();
        const zqx_acdesc *d = &h->main->ac[0];
        const zqx_patrule *r = Rules(d);
        EXPECT_EQ(d->ncounters, 2u);
        EXPECT_EQ(d->nk, 3u);
        EXPECT_EQ(d->na, 2u);
        EXPECT_EQ(d->nr, 4u);
        // Init rule: number 3, appended first.
        ASSERT_EQ(d->cmap[3], 5u);
        EXPECT_EQ(memcmp(h->main->pool + r[5].pool, "boot", 4), 0);
        // Counter 1 started by "start" (no class tail): the continuation is appended.
        ASSERT_EQ(d->cmap[1], 6u);
        EXPECT_EQ(memcmp(h->main->pool + r[6].pool, "next", 4), 0);
        // Counter 2 of the class tail points at the rule itself.
        uint32_t tail = d->cmap[2];
        ASSERT_GE(tail, 1u);
        ASSERT_LE(tail, 4u);
        EXPECT_EQ(memcmp(h->main->pool + r[tail].pool, "tail", 4), 0);
        // Blob size as the layout gives it.
        uint64_t want = 1024ull * d->ndense + 12ull * d->nstates + 4ull * d->nstrans + 60ull * (d->nr + d->na + 1) +
                        4ull * (d->nk + 1);
        EXPECT_EQ(zqx_acblob_size(d), want);
    }
}

// An init rule is one rule however many segments its pattern has: only its first record carries the init
// mark and gets an init number and an appended copy; the continuation records keep the rule's other flags.
TEST(ZqxAutomaton, InitRuleWithExtendedPattern) {
    Comp c;
    // case="1" adds flag 0x04 to both segments of the first rule; only its first segment gets the
    // init mark 0x08, giving 0x0c.
    EXPECT_EQ(c.Add(0, "ab\\dcd", 1, RULE_INIT, " case=\"1\""), "");
    EXPECT_EQ(c.Add(0, "xyz"), "");
    EXPECT_EQ(c.Add(0, "ef\\sgh\\wij", 1, RULE_INIT), "");
    EXPECT_EQ(c.Add(0, "kl\\dmn\\d", 1, RULE_INIT), "");
    zqx_tagblk &t = c.Tag(0);
    // The three patterns with classes split into 2, 1, 3 and 2 records, 8 in all. The trailing \d
    // of "mn" gives the only counter, number 1.
    ASSERT_EQ(t.count, 8u);
    struct {
        const char *text;
        uint8_t lead, trail, extnum, cont, flags;
        uint16_t counter;
    } want[] = {
        {"ab", 0, 0, 1, 1, 0x0c, 0}, {"cd", 1, 0, 1, 0, 0x04, 0}, {"xyz", 0, 0, 0, 0, 0x00, 0},
        {"ef", 0, 0, 2, 1, 0x08, 0}, {"gh", 1, 0, 2, 1, 0x00, 0}, {"ij", 1, 0, 2, 0, 0x00, 0},
        {"kl", 0, 0, 3, 1, 0x08, 0}, {"mn", 1, 1, 3, 0, 0x00, 1},
    };
    for (uint32_t i = 0; i < t.count; i++) {
        const zqx_patrule &r = t.recs[i];
        size_t n = strlen(want[i].text);
        SCOPED_TRACE(want[i].text);
        EXPECT_EQ(std::string((const char *)c.Pool(r.pool + r.lead), n), want[i].text);
        EXPECT_EQ(r.lead, want[i].lead);
        EXPECT_EQ(r.trail, want[i].trail);
        EXPECT_EQ(r.extnum, want[i].extnum);
        EXPECT_EQ(r.cont & 1, want[i].cont);
        EXPECT_EQ(r.flags, want[i].flags);
        EXPECT_EQ(r.counter, want[i].counter);
    }
    // Three init rules, and three appended copies, one per rule and not one per segment.
    EXPECT_EQ(t.ninit, 3u);
    EXPECT_EQ(t.nappend, 3u);

    zqx_header *h = c.Table();
    EXPECT_EQ(c.err().find("internal error"), std::string::npos) << c.err();
    const zqx_acdesc *d = &h->main->ac[0];
    const zqx_patrule *r = Rules(d);
    EXPECT_EQ(d->nr, 8u);
    EXPECT_EQ(d->na, 3u);
    EXPECT_EQ(d->ncounters, 1u);
    EXPECT_EQ(d->nk, 4u);
    // Counter 1 is the class tail of "mn"; the three init rules follow it in array order, each appended.
    ASSERT_GE(d->cmap[1], 1u);
    ASSERT_LE(d->cmap[1], d->nr);
    EXPECT_EQ(memcmp(h->main->pool + r[d->cmap[1]].pool + 1, "mn", 2), 0);
    const char *inits[] = {"ab", "ef", "kl"};
    for (uint32_t k = 0; k < 3; k++) {
        // The appended copies follow the nr pattern records in rule order and keep the init mark
        // and the continuation bit of the first segment.
        ASSERT_EQ(d->cmap[2 + k], d->nr + 1 + k);
        EXPECT_EQ(memcmp(h->main->pool + r[d->nr + 1 + k].pool, inits[k], 2), 0);
        EXPECT_EQ(r[d->nr + 1 + k].flags & 0x08, 0x08);
        EXPECT_EQ(r[d->nr + 1 + k].cont & 1, 1);
    }
    // Every segment is still found by the automaton.
    auto hits = Walk(d, (const uint8_t *)"ab1cd xyz ef gh ij kl mn", 24);
    EXPECT_EQ(hits.size(), 8u);
}

// A counting rule whose pattern ends in a class tail keeps the tail's counter; the counter it starts is the
// next one, and the init rule after it keeps its own map entry.
TEST(ZqxAutomaton, CountingRuleWithClassTail) {
    Comp c;
    c.Add(0, "abc\\d", 1, RULE_COUNTS);
    c.Add(0, "next", 1, RULE_CONT);
    c.Add(0, "boot", 1, RULE_INIT);
    // The class tail takes counter 1 on the record itself and 0x02 marks it as counting, so the
    // counter it starts is number 2, owned by the rule at index 1.
    EXPECT_EQ(c.Tag(0).recs[0].counter, 1u);
    EXPECT_EQ(c.Tag(0).recs[0].flags & 0x02, 0x02);
    EXPECT_EQ(c.Tag(0).owner[2], 1u);
    zqx_header *h = c.Table();
    const zqx_acdesc *d = &h->main->ac[0];
    const zqx_patrule *r = Rules(d);
    EXPECT_EQ(d->ncounters, 2u);
    EXPECT_EQ(d->nk, 3u);
    ASSERT_EQ(d->nr, 3u);
    ASSERT_EQ(d->na, 2u);
    // Tail counter 1: the rule itself; counter 2: its continuation, appended; init number 3: "boot".
    ASSERT_GE(d->cmap[1], 1u);
    ASSERT_LE(d->cmap[1], 3u);
    // The init rule "boot" is appended first, at 4, and the continuation that counter 2 leads to
    // follows at 5.
    EXPECT_EQ(memcmp(h->main->pool + r[d->cmap[1]].pool, "abc", 3), 0);
    ASSERT_EQ(d->cmap[3], 4u);
    EXPECT_EQ(memcmp(h->main->pool + r[4].pool, "boot", 4), 0);
    ASSERT_EQ(d->cmap[2], 5u);
    EXPECT_EQ(memcmp(h->main->pool + r[5].pool, "next", 4), 0);
}

TEST(ZqxAutomaton, TooManyCountersStopsTheCompilation) {
    // The death test uses Comp(false) because gtest owns stderr there. 8191 tail counters fit
    // while parsing; exit code 3 marks a wrong count, and the init rule then pushes finishing over
    // the limit, which exits with 1.
    EXPECT_EXIT(
        {
            Comp c(false);
            for (int i = 0; i < 8191; i++) c.Add(0, "a\\d");
            if (pinfo->tags[0].ncounters != 8191u) exit(3);
            c.Add(0, "boot", 1, RULE_INIT);
            zqx_parse_finish();
        },
        testing::ExitedWithCode(1), "too many counters");
    // Outside the death test the next tail counter is rejected as it is added, and only the error
    // tally needs clearing.
    Comp c;
    for (int i = 0; i < 8191; i++) c.Add(0, "a\\d");
    std::string e = c.Add(0, "a\\d");
    EXPECT_NE(e.find("too many counters"), std::string::npos);
    pinfo->errcount = 0;
}

TEST(ZqxAutomaton, WalkerMatchesNaiveSearch) {
    // A fixed seed makes every round repeatable. The alphabet mixes cases and two bytes above
    // 0x7f, so both folding and exact bytes get exercised.
    std::mt19937 rng(12345);
    auto rnd = [&](int n) { return (int)(rng() % (uint32_t)n); };
    const char alpha[] = {'a', 'b', 'c', 'A', 'B', 'C', 'x', '\x80', '\xe9', 'd'};
    for (int round = 0; round < 6; round++) {
        std::vector<std::string> pats;
        int npat = 5 + rnd(60);
        for (int i = 0; i < npat; i++) {
            if (i > 2 && rnd(4) == 0) {
                // A suffix of an earlier pattern.
                const std::string &o = pats[(size_t)rnd(i)];
                // The start index is less than the length, so the suffix is never empty. Suffixes
                // force matches that end inside other patterns and have to come out through the
                // output lists.
                pats.push_back(o.substr((size_t)rnd((int)o.size())));
                continue;
            }
            std::string p;
            int len = 1 + rnd(8);
            for (int k = 0; k < len; k++) p += alpha[rnd(10)];
            pats.push_back(p);
        }
        std::string text;
        for (int k = 0; k < 4000; k++) text += alpha[rnd(10)];
        Comp c;
        for (const auto &p : pats) {
            // Patterns are given as hex runs so that any byte is taken as it is.
            std::string hex = "|";
            char buf[4];
            for (unsigned char ch : p) {
                snprintf(buf, sizeof buf, "%02x ", ch);
                hex += buf;
            }
            hex += "|";
            ASSERT_EQ(c.Add(0, hex.c_str()), "");
        }
        zqx_header *h = c.Table();
        const zqx_acdesc *d = &h->main->ac[0];
        const zqx_patrule *r = Rules(d);
        std::multiset<std::pair<uint32_t, uint32_t>> got, want;
        // Hits are compared as (end index, pool offset), so a copied rule in an output list counts
        // as the pattern it copies.
        for (auto &hit : Walk(d, (const uint8_t *)text.data(), text.size())) got.insert({hit.first, r[hit.second].pool});
        auto fold = [](unsigned char ch) { return (ch >= 'A' && ch <= 'Z') ? ch + 32 : ch; };
        // Naive: every position, every pattern (taken from the rule records, one per pool offset),
        // folded compare.
        std::vector<std::pair<std::string, uint32_t>> byoff;
        // Sorting by offset and removing duplicates collapses the copies, leaving one entry per
        // pattern given, which the size check confirms.
        for (uint32_t i = 1; i <= d->nr; i++) byoff.push_back({std::string((const char *)h->main->pool + r[i].pool, r[i].len), r[i].pool});
        std::sort(byoff.begin(), byoff.end(), [](auto &a, auto &b) { return a.second < b.second; });
        byoff.erase(std::unique(byoff.begin(), byoff.end()), byoff.end());
        ASSERT_EQ(byoff.size(), pats.size());
        for (const auto &po : byoff) {
            const std::string &p = po.first;
            // The loop runs over end indices to match what Walk reports, and folds only A to Z, as
            // the automaton does.
            for (size_t e = p.size() - 1; e < text.size(); e++) {
                bool ok = true;
                for (size_t k = 0; k < p.size() && ok; k++)
                    ok = fold((unsigned char)text[e + 1 - p.size() + k]) == fold((unsigned char)p[k]);
                if (ok) want.insert({(uint32_t)e, po.second});
            }
        }
        EXPECT_EQ(got, want) << "round " << round;
        EXPECT_FALSE(want.empty());
    }
}

TEST(ZqxAutomaton, TwoTagsRoundTrip) {
    Comp c;
    c.Add(0, "alpha");
    c.Add(0, "beta");
    c.Add(5, "gamma");
    zqx_header *h = c.Table();
    std::vector<uint8_t> p = Unscramble(c.bytes());
    std::vector<uint64_t> marks;
    uint64_t end = 0;
    ASSERT_TRUE(WalkLayout(p, &marks, nullptr, &end, nullptr));
    // The automaton blobs come 8 bytes after the last layout mark, in tag order; tags 1 to 4 have
    // no states and add nothing, so the file ends after the blobs of tags 0 and 5.
    uint64_t blobs = zqx_acblob_size(&h->main->ac[0]) + zqx_acblob_size(&h->main->ac[5]);
    EXPECT_EQ(end, marks[31] + 8 + blobs);
    EXPECT_EQ((uint8_t *)h->main->ac[0].dense, (uint8_t *)h + marks[31] + 8);
    EXPECT_EQ((uint8_t *)h->main->ac[5].dense, (uint8_t *)h + marks[31] + 8 + zqx_acblob_size(&h->main->ac[0]));
    EXPECT_EQ(h->main->ntags, 6u);
    // Matching folds case, and a hit gives the index of the last matched byte: "GAMMA" ends at 6.
    auto hits = Walk(&h->main->ac[5], (const uint8_t *)"xxGAMMAx", 8);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].first, 6u);
    EXPECT_TRUE(Walk(&h->main->ac[0], (const uint8_t *)"gamma", 5).empty());
    EXPECT_EQ(Walk(&h->main->ac[0], (const uint8_t *)"alphabeta", 9).size(), 2u);
}
