/*
 * Tests the single search string (bt_str) and the string group (bt_gstrs): Group wraps
 * bt_gstrs_init and bt_gstrs_fini around one group and records the entry that bt_gstrs_match
 * reports. Most cases run in 8-bit, UTF-16LE and UTF-16BE by pairing Enc's encoding index with the
 * option at the same index of kEncOpt, and they scale every available length by the unit width.
 * The checks cover reporting the longest entry against waiting for more input, ASCII-only case
 * folding under BT_STR_NOCASE, how a group is built and where building fails, and where a search
 * reports hits, partial hits at the end and misses.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sapscan_strings.h"
#include "sapscan_test_util.h"

using sapscan_test::Enc;
using sapscan_test::U8;

namespace {

// Indexed by the same 0, 1, 2 that Enc takes, so the text and the option always name the same byte
// order.
const unsigned kEncOpt[3] = {0, BT_STR_UTF16LE, BT_STR_UTF16BE};

class Group {
public:
    Group(const std::vector<bt_tag> &tags, unsigned options) { rc = bt_gstrs_init(&g, tags.data(), (int)tags.size(), options); }
    ~Group() { bt_gstrs_fini(&g); }
    // Returns the matched text (or "" for none) and stores the result code.
    std::string Match(const std::string &in, int avail, int accept_shorter, int *result)
    {
        // Starts null so that a call which leaves the out-pointer untouched reads as no entry.
        const bt_str *e = nullptr;
        *result = bt_gstrs_match(&g, U8(in), avail, accept_shorter, &e);
        last = e;
        return e ? std::string((const char *)e->text, e->len) : "";
    }
    bt_gstrs g;
    int rc;
    const bt_str *last = nullptr;
};

const std::vector<bt_tag> kComments = {BT_TAG("<!--", 1), BT_TAG("<!--!>", 2), BT_TAG("<!---!>", 3),
                                       BT_TAG("<!--[if", 4)};

TEST(SapscanStrings, GroupReportsTheLongestOrWaits)
{
    for (int enc = 0; enc < 3; enc++) {
        SCOPED_TRACE(enc);
        // Bytes per character; a length of 10 * w is 10 characters, which is 20 bytes in UTF-16.
        const int w = enc ? 2 : 1;
        Group grp(kComments, BT_STR_NOCASE | kEncOpt[enc]);
        ASSERT_EQ(0, grp.rc);
        // 4 and 7 are the byte lengths of "<!--" and "<!---!>", doubled in UTF-16.
        EXPECT_EQ(4u * w, grp.g.min_len);
        EXPECT_EQ(7u * w, grp.g.max_len);
        int r;
        std::string in = Enc("<!--[IF lt IE 9]>", enc);
        // Ten characters reach past "<!--[IF", so the longest entry, id 4, wins over "<!--", and
        // NOCASE lets "IF" match "if".
        grp.Match(in, 10 * w, 0, &r);
        EXPECT_EQ(0, r);
        ASSERT_NE(nullptr, grp.last);
        EXPECT_EQ(4, grp.last->id);

        in = Enc("<!--!", enc);
        // Five characters cannot rule out the six-character "<!--!>": with accept_shorter set, the
        // call settles for "<!--"; without it, the call returns 0 with no entry, which means wait.
        grp.Match(in, 5 * w, 1, &r);
        EXPECT_EQ(0, r);
        ASSERT_NE(nullptr, grp.last);
        EXPECT_EQ(1, grp.last->id);
        grp.Match(in, 5 * w, 0, &r);
        EXPECT_EQ(0, r);
        EXPECT_EQ(nullptr, grp.last);  // "<!--!>" may still come

        in = Enc("<!--a", enc);
        // The "a" rules out every longer entry, so "<!--" is final whichever accept_shorter says.
        for (int shorter = 0; shorter < 2; shorter++) {
            grp.Match(in, 5 * w, shorter, &r);
            EXPECT_EQ(0, r);
            ASSERT_NE(nullptr, grp.last);
            EXPECT_EQ(1, grp.last->id);
        }
        in = Enc("<!-x-", enc);
        // A mismatch inside the shared "<!-" returns 1, meaning no entry can match here.
        grp.Match(in, 5 * w, 1, &r);
        EXPECT_EQ(1, r);
        EXPECT_EQ(nullptr, grp.last);
        in = Enc("<!D", enc);  // shorter than every entry: wait, entry untouched
        const bt_str *preset = &grp.g.entries[0];
        // Three characters are fewer than min_len, so the call returns 0 and leaves the preset
        // entry as it was.
        r = bt_gstrs_match(&grp.g, U8(in), 3 * w, 0, &preset);
        EXPECT_EQ(0, r);
        EXPECT_EQ(&grp.g.entries[0], preset);
    }
}

TEST(SapscanStrings, CaseFoldingOnlyWhenAskedAndOnlyAscii)
{
    const std::vector<bt_tag> tags = {BT_TAG("<script", 7), BT_TAG("<style", 8), BT_TAG("<svg", 9)};
    Group nocase(tags, BT_STR_NOCASE | BT_STR_UTF16BE), exact(tags, BT_STR_UTF16BE);
    std::string in = Enc("<SCRIPT>", 2);
    int r;
    nocase.Match(in, (int)in.size(), 0, &r);
    ASSERT_NE(nullptr, nocase.last);
    EXPECT_EQ(7, nocase.last->id);
    exact.Match(in, (int)in.size(), 0, &r);
    EXPECT_EQ(1, r);
    EXPECT_EQ(nullptr, exact.last);
    in = Enc("<svg", 2);
    exact.Match(in, (int)in.size(), 0, &r);
    ASSERT_NE(nullptr, exact.last);
    EXPECT_EQ(9, exact.last->id);
    // A UTF-16LE unit whose low byte is a letter but whose high byte is not 0 is another character.
    std::string le = Enc("<", 1) + std::string("s\x01", 2) + Enc("cript", 1);
    Group le_nc(tags, BT_STR_NOCASE | BT_STR_UTF16LE);
    le_nc.Match(le, (int)le.size(), 1, &r);
    EXPECT_EQ(nullptr, le_nc.last);
}

TEST(SapscanStrings, GroupBuildingEdges)
{
    Group no_prefix({BT_TAG("sub", 1), BT_TAG("if", 2)}, BT_STR_NOCASE);
    ASSERT_EQ(0, no_prefix.rc);
    // "sub" and "if" share no first byte, so there is no prefix; min_len 2 comes from "if".
    EXPECT_EQ(0u, no_prefix.g.prefix_len);
    EXPECT_EQ(2u, no_prefix.g.min_len);
    const bt_str *preset = &no_prefix.g.entries[1];
    EXPECT_EQ(0, bt_gstrs_match(&no_prefix.g, U8(std::string("s")), 1, 0, &preset));
    EXPECT_EQ(&no_prefix.g.entries[1], preset);
    int r;
    EXPECT_EQ("if", no_prefix.Match("IF", 2, 0, &r));
    // Input bytes past the matched entry, here "(", are not part of the result.
    EXPECT_EQ("sub", no_prefix.Match("Sub(", 4, 0, &r));

    // An entry that is a prefix of all others keeps a byte after the shared prefix.
    Group nested({BT_TAG("on", 1), BT_TAG("onload", 2), BT_TAG("onclick", 3)}, BT_STR_NOCASE);
    EXPECT_EQ(1u, nested.g.prefix_len);
    EXPECT_EQ("onload", nested.Match("ONLOAD=", 7, 0, &r));
    // "onx" fails "onload" and "onclick" at the x, so the group falls back to "on".
    EXPECT_EQ("on", nested.Match("onx", 3, 0, &r));

    bt_gstrs g;
    // Zero entries and 256 entries both fail with -22, and the second failure leaves count at 0.
    EXPECT_EQ(-22, bt_gstrs_init(&g, kComments.data(), 0, 0));
    std::vector<bt_tag> many(256, BT_TAG("x", 1));
    EXPECT_EQ(-22, bt_gstrs_init(&g, many.data(), 256, 0));
    EXPECT_EQ(0u, g.count);
    std::string long_text(200, 'a');
    bt_tag bad[2] = {BT_TAG("ok", 1), {nullptr, long_text.c_str(), 200, 0, 2}};
    // Only the 200-byte entry under UTF-16LE fails (bt_str_init at 505 rejects the same length),
    // and init then empties the group: count 0, entries null.
    EXPECT_EQ(-1, bt_gstrs_init(&g, bad, 2, BT_STR_UTF16LE));
    EXPECT_EQ(0u, g.count);
    EXPECT_EQ(nullptr, g.entries);
    // The empty group left behind never matches and never reads input.
    const bt_str *e = nullptr;
    // A null input is acceptable here only because an empty group reads nothing.
    EXPECT_EQ(1, bt_gstrs_match(&g, nullptr, 100, 1, &e));
    EXPECT_EQ(nullptr, e);
    bt_gstrs_fini(&g);
}

TEST(SapscanStrings, SearchStringsMatchAndSearch)
{
    bt_str gif;
    ASSERT_EQ(0, bt_str_init(&gif, "GIF87a", 6, 0));
    // Preset to 7 so the checks show that every call overwrites it. Fewer bytes than the six of
    // the string give 0 with matched 0, a whole match gives 0 with matched 1, and "gif87a" gives 1
    // because the string was built without NOCASE.
    int matched = 7;
    EXPECT_EQ(0, bt_str_match(&gif, U8(std::string("zzzz")), 4, &matched));
    EXPECT_EQ(0, matched);
    EXPECT_EQ(0, bt_str_match(&gif, U8(std::string("GIF87a")), 6, &matched));
    EXPECT_EQ(1, matched);
    EXPECT_EQ(1, bt_str_match(&gif, U8(std::string("gif87a")), 6, &matched));
    bt_str_fini(&gif);

    std::string long_text(200, 'a');
    bt_str s;
    EXPECT_EQ(-22, bt_str_init(&s, long_text.c_str(), 200, BT_STR_UTF16LE));
    EXPECT_EQ(0, s.len);
    EXPECT_EQ(nullptr, s.text);
    EXPECT_EQ(0, bt_str_init(&s, long_text.c_str(), 200, 0));
    EXPECT_EQ(200, s.len);
    bt_str_fini(&s);
    EXPECT_EQ(-22, bt_str_init(&s, "", 0, 0));
    // An empty string never matches or finds anything.
    EXPECT_EQ(1, bt_str_match(&s, U8(std::string("abc")), 3, &matched));
    EXPECT_EQ(0, matched);
    // With nothing to find, search returns the whole length, 3.
    EXPECT_EQ(3, bt_str_search(&s, U8(std::string("abc")), 3, 0, &matched));
    EXPECT_EQ(0, matched);

    for (int enc = 0; enc < 3; enc++) {
        SCOPED_TRACE(enc);
        bt_str end;
        ASSERT_EQ(0, bt_str_init(&end, "-->", 3, BT_STR_NOCASE | kEncOpt[enc]));
        std::string hay = Enc("a - -- -->x", enc);
        // Search returns the byte offset of the hit: "-->" begins at character 7, which is byte 14
        // in UTF-16.
        EXPECT_EQ((enc ? 14 : 7), bt_str_search(&end, U8(hay), (int)hay.size(), enc, &matched));
        EXPECT_EQ(1, matched);
        hay = Enc("abc--", enc);
        // The "--" at the end could start "-->", so the search stops there with matched 0 and does
        // not report a miss.
        EXPECT_EQ((enc ? 6 : 3), bt_str_search(&end, U8(hay), (int)hay.size(), enc, &matched));
        EXPECT_EQ(0, matched);  // may start here, runs past the end
        hay = Enc("abc", enc);
        EXPECT_EQ((int)hay.size(), bt_str_search(&end, U8(hay), (int)hay.size(), enc, &matched));
        EXPECT_EQ(0, matched);
        bt_str_fini(&end);
    }
    // UTF-16: a hit at an odd offset, or with a non-zero high byte, is not a character.
    bt_str lt;
    ASSERT_EQ(0, bt_str_init(&lt, "<a", 2, BT_STR_UTF16LE));
    // An odd-offset "<" at 1, the unit 0x013C at 4, the real "<a" at 6.
    std::string hay = std::string("\x00<", 2) + std::string("a\x00", 2) + std::string("\x3C\x01", 2) + Enc("<a", 1);
    // The "<a" bytes at offset 1 lie at an odd offset and the unit at 4 is 0x013C, so the first
    // real hit is at 6.
    EXPECT_EQ(6, bt_str_search(&lt, U8(hay), (int)hay.size(), 1, &matched));
    EXPECT_EQ(1, matched);
    std::string odd = std::string("a<\0a\0b", 6);
    // The only "<a" starts at odd offset 1, so the search returns the length, 6, with matched 0.
    EXPECT_EQ(6, bt_str_search(&lt, U8(odd), 6, 1, &matched));
    EXPECT_EQ(0, matched);
    bt_str_fini(&lt);
}

}  // namespace
