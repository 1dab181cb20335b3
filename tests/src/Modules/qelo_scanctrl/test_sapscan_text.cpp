/*
 * Tests the per-character helpers for 8-bit/UTF-8 (enc 0), UTF-16LE (1) and UTF-16BE (2).
 * bt_get_value and bt_put_value decode and encode one character and round-trip each other, and
 * bt_convert writes one target unit per source character. guess_encoding judges a buffer from its
 * first 128 bytes. The class-table scans step by whole units from either end, and the number
 * decoders keep adding to a value that the caller passes in, so a number can span buffers.
 */
#include <gtest/gtest.h>

#include <string>

#include "sapscan_test_util.h"
#include "sapscan_text.h"

using namespace std::string_literals;
using sapscan_test::Enc;
using sapscan_test::U8;

namespace {

struct GetCase {
    std::string bytes;
    int enc;
    uint32_t value;
    int used;
};

TEST(SapscanText, GetValueIsLenientAndExact)
{
    // Invalid or cut UTF-8 yields 0xDC00 plus the first byte and consumes one byte, so "\xC3"
    // alone gives 0xDCC3 and a scan always moves forward.
    const GetCase cases[] = {
        {"\xC3\xA9", 0, 0xE9, 2},
        {"\xC3", 0, 0xDCC3, 1},                    // cut by the end of the buffer
        {"\xC0\xAF", 0, 0xDCC0, 1},                // overlong
        {std::string("\xE0\x80\x80", 3), 0, 0xDCE0, 1},
        {"\xED\xA0\x80", 0, 0xD800, 3},            // surrogates in 3-byte form pass
        {"\xF0\x9F\x98\x80", 0, 0x1F600, 4},
        {"\xF4\x90\x80\x80", 0, 0xDCF4, 1},        // above U+10FFFF
        {"\xF5\x80", 0, 0xDCF5, 1},
        {"\x80", 0, 0xDC80, 1},
        {"A", 0, 'A', 1},
        {"\x3D\xD8\x00\xDE"s, 1, 0x1F600, 4},
        {"\x3D\xD8\x41\x00", 1, 0xD83D, 2},        // lone high surrogate
        {"\xD8\x3D\xDE\x00"s, 2, 0x1F600, 4},
        {"\x3D\xD8\x00"s, 1, 0xD83D, 2},            // odd byte ignored
    };
    for (const auto &c : cases) {
        uint32_t v = 0;
        EXPECT_EQ(c.used, bt_get_value(U8(c.bytes), (int)c.bytes.size(), &v, c.enc)) << c.enc;
        EXPECT_EQ(c.value, v);
    }
    uint32_t v = 7;
    // A buffer holding less than one unit gives 0 bytes used, in UTF-8 for an empty buffer and in
    // UTF-16 for a single byte.
    EXPECT_EQ(0, bt_get_value(U8(std::string("x")), 0, &v, 0));
    EXPECT_EQ(0, bt_get_value(U8(std::string("x")), 1, &v, 1));
}

TEST(SapscanText, PutValueWritesWholeCharactersOrNothing)
{
    uint8_t buf[8] = {0};
    // Three bytes cannot hold a 4-byte character, so nothing is written and buf[0] stays 0.
    EXPECT_EQ(0, bt_put_value(buf, 3, 0x1F600, 0));
    EXPECT_EQ(0, buf[0]);
    ASSERT_EQ(4, bt_put_value(buf, 4, 0x1F600, 0));
    EXPECT_EQ(std::string("\xF0\x9F\x98\x80"), std::string((char *)buf, 4));
    // Values above U+10FFFF are written as U+10FFFF, F4 8F BF BF.
    ASSERT_EQ(4, bt_put_value(buf, 4, 0x110000, 0));
    EXPECT_EQ(std::string("\xF4\x8F\xBF\xBF"), std::string((char *)buf, 4));
    // A 0xDC00-plus-byte value comes out in 3-byte form; the raw byte is not restored.
    ASSERT_EQ(3, bt_put_value(buf, 3, 0xDCC3, 0));
    EXPECT_EQ(std::string("\xED\xB3\x83"), std::string((char *)buf, 3));
    EXPECT_EQ(0, bt_put_value(buf, 3, 0x1F600, 1));
    ASSERT_EQ(4, bt_put_value(buf, 4, 0x1F600, 1));
    EXPECT_EQ(std::string("\x3D\xD8\x00\xDE", 4), std::string((char *)buf, 4));
    // Room 3 holds only one UTF-16 unit; room 1 holds none, so the call returns 0.
    ASSERT_EQ(2, bt_put_value(buf, 3, '<', 2));
    EXPECT_EQ(std::string("\0<", 2), std::string((char *)buf, 2));
    EXPECT_EQ(0, bt_put_value(buf, 1, '<', 1));

    // Every character that fits round-trips through get.
    for (uint32_t cp : {0x41u, 0xE9u, 0x20ACu, 0xD800u, 0x1F600u, 0x10FFFFu}) {
        for (int enc = 0; enc < 3; enc++) {
            int n = bt_put_value(buf, 8, cp, enc);
            uint32_t back = 0;
            EXPECT_EQ(n, bt_get_value(buf, n, &back, enc));
            EXPECT_EQ(cp, back) << enc;
        }
    }
}

TEST(SapscanText, ConvertWritesOneUnitPerCharacter)
{
    uint8_t out[16];
    int room = sizeof(out);
    // The return is input bytes consumed and room becomes bytes written; U+1F600 keeps only its
    // low 16 bits, 0xF600, which is written LE as 00 F6.
    EXPECT_EQ(4, bt_convert(U8(std::string("\xF0\x9F\x98\x80")), 4, 0, out, &room, 1));
    ASSERT_EQ(2, room);
    EXPECT_EQ(0x00, out[0]);
    EXPECT_EQ(0xF6, out[1]);

    // Room 5 is rounded down to 4, so only "ab" fits: 2 input bytes are consumed.
    room = 5;  // cut to 4 for a UTF-16 target
    EXPECT_EQ(2, bt_convert(U8(std::string("abc")), 3, 0, out, &room, 2));
    EXPECT_EQ(4, room);
    EXPECT_EQ(std::string("\0a\0b", 4), std::string((char *)out, 4));

    std::string le = Enc("xyz", 1) + "!";
    room = sizeof(out);
    // The trailing odd "!" byte is consumed but writes nothing, so the output is just "xyz".
    EXPECT_EQ(6, bt_convert(U8(le), (int)le.size(), 1, out, &room, 0));
    EXPECT_EQ("xyz", std::string((char *)out, room));
}

TEST(SapscanText, GuessEncodingLooksAtTheHeadWithEarlyAnswers)
{
    std::string markup = "<html><body><script>alert(1)</script></body></html><p>some text here</p>";
    while (markup.size() < 64)
        markup += "x";
    std::string le128 = Enc(markup.substr(0, 64), 1), be128 = Enc(markup.substr(0, 64), 2);
    // 64 characters in UTF-16 fill the 128-byte window, enough to answer 1 or 2; 8 bytes of plain
    // text already answer 0.
    EXPECT_EQ(1, guess_encoding(U8(le128), 128, 0));
    EXPECT_EQ(2, guess_encoding(U8(be128), 128, 0));
    EXPECT_EQ(0, guess_encoding(U8(markup), 8, 0));
    std::string le20 = Enc(markup.substr(0, 10), 1);
    // 20 bytes of UTF-16LE give -1, meaning undecided, unless the last argument is set, which
    // forces an answer; the empty buffer likewise gives -1 or 0.
    EXPECT_EQ(-1, guess_encoding(U8(le20), 20, 0));
    EXPECT_EQ(1, guess_encoding(U8(le20), 20, 1));
    // Zeros on both sides early: binary, decided without waiting.
    std::string bin(16, '\0');
    EXPECT_EQ(0, guess_encoding(U8(bin), 16, 0));
    // Only the first 128 bytes count: UTF-16LE after them does not change the answer.
    std::string mixed = std::string(128, 'a') + Enc(markup, 1);
    EXPECT_EQ(0, guess_encoding(U8(mixed), (int)mixed.size(), 0));
    EXPECT_EQ(-1, guess_encoding(U8(markup), 0, 0));
    EXPECT_EQ(0, guess_encoding(U8(markup), 0, 1));
}

TEST(SapscanText, ClassScansStepWholeUnits)
{
    uint16_t table[256];
    bt_chars_init(table);
    EXPECT_EQ(1, bt_chars_add(table, " ", 1, 0x1));
    EXPECT_EQ(1, bt_chars_add(table, "<", 1, 0x2));
    std::string s = "a>  ";
    // Reverse scans return the distance from the end in bytes: in "a>  " the last space at index 3
    // gives rfind 1, and the '>' at index 1 stops rskip at 3. When nothing stops a reverse scan it
    // returns length plus one unit.
    EXPECT_EQ(3, bt_chars_rskip(table, 0x1, U8(s), 4, 0));
    EXPECT_EQ(1, bt_chars_rfind(table, 0x1, U8(s), 4, 0));
    EXPECT_EQ(2, bt_chars_find(table, 0x1, U8(s), 4, 0));
    EXPECT_EQ(0, bt_chars_skip(table, 0x1, U8(s), 4, 0));
    std::string spaces = "   ";
    EXPECT_EQ(3, bt_chars_skip(table, 0x1, U8(spaces), 3, 0));
    EXPECT_EQ(4, bt_chars_rskip(table, 0x1, U8(spaces), 3, 0));   // all in the class: length + 1
    EXPECT_EQ(4, bt_chars_rfind(table, 0x2, U8(spaces), 3, 0));   // none: length + 1

    std::string le("\x3C\x01\x3C\x00", 4);
    // The unit 0x013C is not '<', so the first hit is the unit at 2; rfind cuts the length 5 to 4
    // and returns 4 - 2.
    EXPECT_EQ(2, bt_chars_find(table, 0x2, U8(le), 4, 1));
    EXPECT_EQ(2, bt_chars_rfind(table, 0x2, U8(le), 5, 1));
    std::string be = Enc("a>  ", 2);
    EXPECT_EQ(6, bt_chars_rskip(table, 0x1, U8(be), 8, 2));
    EXPECT_EQ(4, bt_chars_skip(table, 0x1, U8(Enc("  x", 2)), 6, 2));
    EXPECT_EQ(10, bt_chars_rskip(table, 0x1, U8(Enc("    ", 1)), 9, 1));  // cut to 8, + one unit
    // With no hit, find returns the length cut to whole units, 6 out of 7.
    EXPECT_EQ(6, bt_chars_find(table, 0x2, U8(Enc("abc", 1)), 7, 1));

    EXPECT_TRUE(is_char(U8(Enc("<", 1)), '<', 1));
    EXPECT_FALSE(is_char(U8(le), '<', 1));
    EXPECT_TRUE(is_letter_char(U8(Enc("Q", 2)), 2));
    EXPECT_FALSE(is_letter_char(U8(std::string("\x01Q", 2)), 2));
    // read_unit takes the raw unit in the given byte order without testing its class.
    EXPECT_EQ(0x013Cu, read_unit(U8(le), 1));
    EXPECT_EQ(0x3C01u, read_unit(U8(le), 2));
}

TEST(SapscanText, NumbersContinueAcrossBuffers)
{
    uint32_t v = 1;
    // The decoders add to v, so with v already 1 the digit 3 makes 13.
    EXPECT_EQ(1, bt_decode_number(U8(std::string("3")), 1, &v, 0, 0));
    EXPECT_EQ(13u, v);
    v = 0;
    std::string first = Enc("1F", 1), second = Enc("a;", 1);
    EXPECT_EQ(4, bt_decode_hex(U8(first), 4, &v, 1));
    // "1F" and then "a" continue one number to 0x1FA; the second call stops at ';' after 2 bytes.
    EXPECT_EQ(2, bt_decode_hex(U8(second), 4, &v, 1));
    EXPECT_EQ(0x1FAu, v);
    v = 0;
    EXPECT_EQ(4, bt_decode_dec(U8(Enc("12a", 2)), 6, &v, 2));
    EXPECT_EQ(12u, v);
    v = 0;
    EXPECT_EQ(0, bt_decode_dec(U8(std::string("\x31\x01", 2)), 2, &v, 1));  // U+0131 is no digit

    uint32_t pv = 0;
    // A bad escape gives the '%' itself, 37, and consumes one unit; "%41" consumes three units,
    // which is 6 bytes in UTF-16.
    EXPECT_EQ(1, decode_percent(U8(std::string("%4g")), &pv, 0));
    EXPECT_EQ(37u, pv);
    EXPECT_EQ(3, decode_percent(U8(std::string("%41")), &pv, 0));
    EXPECT_EQ(0x41u, pv);
    EXPECT_EQ(6, decode_percent(U8(Enc("%41", 1)), &pv, 1));
    EXPECT_EQ(0x41u, pv);
    EXPECT_EQ(2, decode_percent(U8(Enc("%x1", 2)), &pv, 2));
    EXPECT_EQ(37u, pv);

    // The third argument admits hex digits: 'a' is -1 without it and 10 with it.
    EXPECT_EQ(-1, decode_digit(U8(std::string("a")), 0, 0));
    EXPECT_EQ(10, decode_digit(U8(std::string("a")), 0, 1));
    EXPECT_EQ(15, decode_digit(U8(std::string("F")), 0, 1));
    // A UTF-16 unit whose low byte is a digit but whose high byte is not 0 is no digit.
    EXPECT_EQ(-1, decode_digit(U8(std::string("\x31\x01", 2)), 1, 0));
    EXPECT_EQ(-1, decode_digit(U8(std::string("\x01\x61", 2)), 2, 1));
    EXPECT_EQ(3, decode_digit(U8(std::string("\x00\x33", 2)), 2, 0));

    const char *end = nullptr;
    EXPECT_EQ(1234u, bt_dec32("1234x", 10, &end));
    EXPECT_EQ('x', *end);
    // The length argument caps the digits read, so "1234" with 2 gives 12.
    EXPECT_EQ(12u, bt_dec32("1234", 2, &end));
    EXPECT_EQ(12345678901ull, bt_dec("12345678901", 11, nullptr));
    EXPECT_EQ(0xdeadbeefcafeull, bt_hex("deadBEEFcafe;", 20, &end));
    EXPECT_EQ(';', *end);
    EXPECT_EQ(0xABu, bt_hex32("ABg", 8, nullptr));
    EXPECT_EQ(0u, bt_hex64("", 0, &end));
}

}  // namespace
