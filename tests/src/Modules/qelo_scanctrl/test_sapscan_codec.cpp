/*
 * Tests the sapscan decoders for HTML references, URL escapes, base64 and UTF-7, and the HTML,
 * base64 and UTF-7 encoders, over three input encodings made by Enc, where encodings 1 and 2 take
 * two bytes a character. Every coder takes a buffer and its room, writes back through room the
 * bytes it wrote, and returns the input bytes it consumed. Whole and Steps drive the decoders as a
 * caller does, offering unconsumed input again. One table of cases is checked whole, in small
 * chunks and in small rooms, with tables built by bt_decode_init before each test and freed after.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
using namespace std::string_literals;
#include <vector>

#include "sapscan_codec.h"
#include "sapscan_test_util.h"

using sapscan_test::Enc;
using sapscan_test::U8;

namespace {

enum Kind { HTML, URL, BASE64, UTF7 };

struct DecodeCall {
    Kind kind;
    unsigned options;  // decoder options other than the final bit
};

// One decoder call in any kind; the UTF-7 state is carried by the caller.
int Call(const DecodeCall &d, const std::string &src, uint8_t *dst, int *room, int enc, bool final, unsigned *state)
{
    switch (d.kind) {
    case HTML: return bt_html_decode(U8(src), (int)src.size(), dst, room, enc, d.options | (final ? 1u : 0u));
    case URL: return bt_url_decode(U8(src), (int)src.size(), dst, room, enc);
    case BASE64: return bt_base64_decode(U8(src), (int)src.size(), dst, room, enc, d.options | (final ? 1u : 0u));
    case UTF7:
        *state = (*state & BT_UTF7_IN_RUN) | (final ? 1u : 0u);
        return bt_utf7_decode(U8(src), (int)src.size(), dst, room, enc, state);
    }
    return 0;
}

// URL and base64 output is 8-bit whatever the input encoding, so their expected text is encoded
// with 0.
int OutEnc(Kind k, int enc) { return (k == URL || k == BASE64) ? 0 : enc; }

// Final calls over the input, repeated while they make progress, as the driver offers the rest again.
std::string Whole(const DecodeCall &d, std::string in, int enc, unsigned state = 0, std::string *rest = nullptr)
{
    std::string out;
    std::vector<uint8_t> buf(in.size() * 4 + 16);
    for (;;) {
        int room = (int)buf.size();
        int used = Call(d, in, buf.data(), &room, enc, true, &state);
        // room comes back as the number of bytes written.
        out.append((const char *)buf.data(), room);
        in.erase(0, used);
        // A call that consumed nothing would repeat forever, so it ends the loop and leaves its
        // input for rest.
        if (used == 0 || in.empty())
            break;
    }
    if (rest)
        *rest = in;
    return out;
}

// Feeds the input step bytes at a time, offering unconsumed bytes again; final only on the last call.
std::string Steps(const DecodeCall &d, const std::string &input, int enc, size_t step)
{
    std::string out, pending;
    std::vector<uint8_t> buf(input.size() * 4 + 16);
    unsigned state = 0;
    size_t pos = 0;
    while (pos < input.size()) {
        size_t take = std::min(step, input.size() - pos);
        pending += input.substr(pos, take);
        pos += take;
        // The last piece is never offered as non-final; all pending input goes to Whole as final,
        // with the UTF-7 state carried so far.
        if (pos == input.size())
            break;
        int room = (int)buf.size();
        int used = Call(d, pending, buf.data(), &room, enc, false, &state);
        out.append((const char *)buf.data(), room);
        // Bytes a non-final call left, such as an escape cut by the piece's end, are offered again
        // in front of the next piece.
        pending.erase(0, used);
    }
    return out + Whole(d, pending, enc, state);
}

struct Case {
    DecodeCall d;
    std::string in;
    std::string out;  // ASCII, in the decoder's output encoding
};

const std::vector<Case> &Cases()
{
    // HTML names are case-sensitive ("&Lt;" stays) and need no ';', numeric references may carry
    // long leading zeros, and an unfinished reference stays as text; option 2 drops tabs, CR and
    // LF, also those from references. Bad URL escapes stay literal. Base64 takes "%3D" as padding,
    // skips line breaks, starts a new group after padding and stops at a character it does not
    // accept. UTF-7 "+-" is "+", and a run ends at '-' or at any other character outside it.
    static const std::vector<Case> cases = {
        {{HTML, 0}, "&lt;", "<"},
        {{HTML, 0}, "&LT", "<"},
        {{HTML, 0}, "&Lt;", "&Lt;"},
        {{HTML, 0}, "&#x3C;", "<"},
        {{HTML, 0}, "&#60abc", "<abc"},
        {{HTML, 0}, "&#x3", "\x03"},
        {{HTML, 0}, "&am", "&am"},
        {{HTML, 0}, "&amx", "&amx"},
        {{HTML, 2}, "a&Tab;b", "ab"},
        {{HTML, 2}, "a\tb\r\n&#10;c", "abc"},
        {{HTML, 0}, "&&lt;&", "&<&"},
        {{HTML, 0}, "&quot&amp;&NewLine;&midast;x", "\"&\n*x"},
        {{HTML, 0}, "&#0000000000000000000000000000000000060;", "<"},
        {{URL, 0}, "%3C", "<"},
        {{URL, 0}, "%zz", "%zz"},
        {{URL, 0}, "a%3Cb%41%4", "a<bA"},
        {{URL, 0}, "%%3c%", "%<"},
        {{BASE64, 0}, "PHNjcmlwdD4=", "<script>"},
        {{BASE64, 0}, "PHNjcmlwdD4%3D", "<script>"},
        {{BASE64, 0}, "PHN", ""},
        {{BASE64, 4}, "PHNj cmlw", "<sc"},
        {{BASE64, 0}, "PHNj\ncmlw\r\ndD4=", "<script>"},
        {{BASE64, 0}, "PA==PA==", "<<"},
        {{BASE64, 0}, "PHNj!cmlw", "<sc"},
        {{BASE64, 0}, "PHNj%zzcmlw", "<sc"},
        {{BASE64, 2}, "PHNj%3D", "<sc"},
        {{BASE64, 0}, "PA=x", ""},
        {{UTF7, 0}, "+ADw-", "<"},
        {{UTF7, 0}, "+-", "+"},
        {{UTF7, 0}, "a+", "a+"},
        {{UTF7, 0}, "x+ADwAcw-y", "x<sy"},
        {{UTF7, 0}, "+ADwAcwBjAHIAaQBwAHQAPg-", "<script>"},
        {{UTF7, 0}, "+ADw.", "<."},
    };
    return cases;
}

class SapscanCodec : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, bt_decode_init()); }
    void TearDown() override { bt_decode_fini(); }
};

TEST_F(SapscanCodec, DecodersGiveTheExpectedTextInEveryEncoding)
{
    for (const auto &c : Cases()) {
        for (int enc = 0; enc < 3; enc++) {
            SCOPED_TRACE(c.in + " enc " + std::to_string(enc));
            // The expected text is encoded for the decoder's output, the input for the encoding
            // under test.
            EXPECT_EQ(Enc(c.out, OutEnc(c.d.kind, enc)), Whole(c.d, Enc(c.in, enc), enc));
        }
    }
}

TEST_F(SapscanCodec, FeedingInStepsGivesTheSameOutput)
{
    for (const auto &c : Cases()) {
        for (int enc = 0; enc < 3; enc++) {
            std::string in = Enc(c.in, enc);
            std::string whole = Whole(c.d, in, enc);
            // A base64 end marker (white space with option 4, a "%" that is no escape) drops the rest of
            // its chunk by design; the next chunk starts afresh, so only the text before it must agree.
            bool ends_data = c.d.kind == BASE64 && ((c.d.options & BT_BASE64_STOP_AT_SPACE) ||
                                                    c.in.find("%zz") != std::string::npos);
            for (size_t step : {1, 2, 3}) {
                SCOPED_TRACE(c.in + " enc " + std::to_string(enc) + " step " + std::to_string(step));
                std::string steps = Steps(c.d, in, enc, step);
                if (ends_data)
                    EXPECT_EQ(whole, steps.substr(0, whole.size()));
                else
                    EXPECT_EQ(whole, steps);
            }
        }
    }
}

TEST_F(SapscanCodec, EscapesCutByTheChunkEndWait)
{
    struct Wait {
        DecodeCall d;
        std::string in;
        int consumed_chars;  // not final
    };
    // Non-final calls stop before anything more input could still complete: "a&#x3" consumes only
    // "a" and base64 only whole four-character groups, so "PHNjcm" gives 4; counts are in
    // characters, hence twice the bytes for encodings 1 and 2.
    const Wait waits[] = {
        {{HTML, 0}, "a&#x3", 1}, {{HTML, 0}, "&am", 0}, {{HTML, 0}, "&lt", 0}, {{HTML, 0}, "&#60", 0},
        {{URL, 0}, "ab%3", 2},   {{BASE64, 0}, "PHN", 0}, {{BASE64, 0}, "PHNjcm", 4}, {{BASE64, 0}, "PHNj%3", 4},
        {{UTF7, 0}, "ab+", 2},
    };
    for (const auto &w : waits) {
        for (int enc = 0; enc < 3; enc++) {
            SCOPED_TRACE(w.in + " enc " + std::to_string(enc));
            std::string in = Enc(w.in, enc);
            uint8_t buf[64];
            int room = sizeof(buf);
            unsigned state = 0;
            EXPECT_EQ(w.consumed_chars * (enc ? 2 : 1), Call(w.d, in, buf, &room, enc, false, &state));
        }
    }
    // Final: "&#x3" is U+0003 and "PHN" is consumed whole with nothing written.
    uint8_t buf[16];
    int room = sizeof(buf);
    EXPECT_EQ(3, bt_base64_decode(U8(std::string("PHN")), 3, buf, &room, 0, 1));
    EXPECT_EQ(0, room);
    room = sizeof(buf);
    // With option 4 the space ends the data: all 9 bytes are consumed, yet only the first group is
    // written.
    EXPECT_EQ(9, bt_base64_decode(U8(std::string("PHNj cmlw")), 9, buf, &room, 0, 4));
    EXPECT_EQ("<sc", std::string((char *)buf, room));
    // A run split over two calls keeps its state bit.
    unsigned state = 0;
    room = sizeof(buf);
    // Only the '+' is consumed and nothing is written, but the state bit records an open run, so
    // the next call reads "ADw" as run data and '-' closes it.
    EXPECT_EQ(1, bt_utf7_decode(U8(std::string("+AD")), 3, buf, &room, 0, &state));
    EXPECT_EQ(0, room);
    EXPECT_EQ(BT_UTF7_IN_RUN, state & BT_UTF7_IN_RUN);
    room = sizeof(buf);
    EXPECT_EQ(5, bt_utf7_decode(U8(std::string("ADw-z")), 5, buf, &room, 0, &state));
    EXPECT_EQ("<z", std::string((char *)buf, room));
    EXPECT_EQ(0u, state & BT_UTF7_IN_RUN);
    // URL decoding of UTF-16 input produces 8-bit text.
    std::string le = Enc("%3Cs\xE9", 1);
    room = sizeof(buf);
    EXPECT_EQ((int)le.size(), bt_url_decode(U8(le), (int)le.size(), buf, &room, 1));
    // The non-ASCII character comes out in its two-byte UTF-8 form.
    EXPECT_EQ("<s\xC3\xA9", std::string((char *)buf, room));
    // Empty input or no room: nothing.
    room = 0;
    // With no room a call consumes nothing, and empty input sets room to 0.
    EXPECT_EQ(0, bt_html_decode(U8(std::string("abc")), 3, buf, &room, 0, 1));
    room = 16;
    EXPECT_EQ(0, bt_html_decode(U8(std::string("abc")), 0, buf, &room, 0, 1));
    EXPECT_EQ(0, room);
}

TEST_F(SapscanCodec, ReferenceTypesAndNumericReferences)
{
    for (int enc = 0; enc < 3; enc++) {
        std::string x = Enc("&#x41;", enc), d = Enc("&#65", enc), lt = Enc("&lt", enc), no = Enc("&zz", enc);
        // Hex and decimal numeric references report 20 and 21, the known name here 1, and an
        // unknown name or input not starting at '&' reports -1.
        EXPECT_EQ(20, bt_html_decode_get_type(U8(x), (int)x.size(), enc));
        EXPECT_EQ(21, bt_html_decode_get_type(U8(d), (int)d.size(), enc));
        EXPECT_EQ(1, bt_html_decode_get_type(U8(lt), (int)lt.size(), enc));
        EXPECT_EQ(-1, bt_html_decode_get_type(U8(no), (int)no.size(), enc));
        EXPECT_EQ(-1, bt_html_decode_get_type(U8(lt) + (enc ? 2 : 1), (int)lt.size() - (enc ? 2 : 1), enc));
        uint32_t v = 0;
        EXPECT_EQ((int)x.size(), decode_numeric_reference(U8(x), (int)x.size(), &v, enc, 1, 0));
        EXPECT_EQ(0x41u, v);
        // A decimal reference without ';' reads as nothing with the last argument 0 and as its
        // full length with 1.
        EXPECT_EQ(0, decode_numeric_reference(U8(d), (int)d.size(), &v, enc, 0, 0));
        EXPECT_EQ((int)d.size(), decode_numeric_reference(U8(d), (int)d.size(), &v, enc, 0, 1));
        EXPECT_EQ(65u, v);
    }
    // Values are not range-checked; the writer clamps to U+10FFFF.
    std::string big = "&#x7FFFFFFF;";
    uint8_t buf[8];
    int room = sizeof(buf);
    EXPECT_EQ((int)big.size(), bt_html_decode(U8(big), (int)big.size(), buf, &room, 0, 1));
    EXPECT_EQ("\xF4\x8F\xBF\xBF", std::string((char *)buf, room));
}

TEST_F(SapscanCodec, SmallRoomsWriteWholeCharactersAndMatchTheConsumedCount)
{
    for (const auto &c : Cases()) {
        for (int enc = 0; enc < 3; enc++) {
            std::string in = Enc(c.in, enc);
            std::string whole = Whole(c.d, in, enc);
            for (int r = 0; r <= 3; r++) {
                SCOPED_TRACE(c.in + " enc " + std::to_string(enc) + " room " + std::to_string(r));
                uint8_t *dst = (uint8_t *)malloc((size_t)r);  // exactly r bytes: ASan reports any write past them
                int room = r;
                unsigned state = 0;
                // The call is final, so the rest is decoded from the state it left, which is how a
                // UTF-7 run cut by the room goes on.
                int used = Call(c.d, in, dst, &room, enc, true, &state);
                ASSERT_LE(room, r);
                ASSERT_GE(used, 0);
                ASSERT_LE(used, (int)in.size());
                std::string part((const char *)dst, room);
                free(dst);
                // What was written plus the decoding of the rest is the decoding of the whole.
                std::string rest = in.substr(used);
                EXPECT_EQ(whole, part + (rest.empty() ? "" : Whole(c.d, rest, enc, state)));
            }
        }
    }
}

std::string Encode(int which, const std::string &in, int enc, unsigned options, int room_bytes, int *used)
{
    // which picks HTML (0), base64 (1) or UTF-7 (2); at least one byte is allocated so data()
    // points into a buffer even for room 0.
    std::vector<uint8_t> buf(room_bytes > 0 ? room_bytes : 1);
    int room = room_bytes;
    switch (which) {
    case 0: *used = bt_html_encode(U8(in), (int)in.size(), buf.data(), &room, enc, options); break;
    case 1: *used = bt_base64_encode(U8(in), (int)in.size(), buf.data(), &room, enc); break;
    default: *used = bt_utf7_encode(U8(in), (int)in.size(), buf.data(), &room, enc, options); break;
    }
    return std::string((const char *)buf.data(), room);
}

TEST_F(SapscanCodec, EncodersProduceWhatTheDecodersUndo)
{
    int used;
    EXPECT_EQ("a&lt;", Encode(0, "a<", 0, 0, 64, &used));
    // Option 4 writes every character as a hex reference and option 8 as a decimal one; with 0
    // only the special '<' is replaced.
    EXPECT_EQ("&#x61;&lt;", Encode(0, "a<", 0, 4, 64, &used));
    EXPECT_EQ("&#97;&lt;", Encode(0, "a<", 0, 8, 64, &used));
    EXPECT_EQ(Enc("&#x61;&lt;", 2), Encode(0, Enc("a<", 2), 2, 4, 64, &used));
    EXPECT_EQ("PHNjcmlwdD4=", Encode(1, "<script>", 0, 0, 64, &used));
    // Base64 output follows the input encoding, unlike base64 decoding, whose output is 8-bit.
    EXPECT_EQ(Enc("PHNjcmlwdD4=", 1), Encode(1, "<script>", 1, 0, 64, &used));
    EXPECT_EQ("+-", Encode(2, "+", 0, 32, 64, &used));

    const std::string text = "a<b&c \xE2\x82\xAC";
    for (unsigned opt : {0u, 16u, 32u, 48u}) {
        // Each UTF-7 option gives text that consumes the whole input and decodes back to it.
        std::string u7 = Encode(2, text, 0, opt, 64, &used);
        EXPECT_EQ((int)text.size(), used);
        EXPECT_EQ(text, Whole({UTF7, 0}, u7, 0)) << u7;
    }
    std::string le_text = "a\0<\0\xAC\x20+\0-\0"s;
    for (unsigned opt : {0u, 32u}) {
        std::string u7 = Encode(2, le_text, 1, opt, 64, &used);
        EXPECT_EQ(le_text, Whole({UTF7, 0}, u7, 1));
    }
    for (unsigned opt : {0u, 4u, 8u}) {
        for (int enc = 0; enc < 3; enc++) {
            std::string in = Enc("x<y\"z&#;", enc);
            EXPECT_EQ(in, Whole({HTML, 0}, Encode(0, in, enc, opt, 256, &used), enc));
        }
    }
    // The explicit length keeps the leading NUL among the 12 bytes.
    std::string bytes("\x00\xFF\x10<script>\x80", 12);
    EXPECT_EQ(bytes, Whole({BASE64, 0}, Encode(1, bytes, 0, 0, 64, &used), 0));
}

TEST_F(SapscanCodec, EncodersStopCleanlyInSmallRooms)
{
    const std::string text = "a<b&c \xE2\x82\xAC";
    for (int which = 0; which < 3; which++) {
        for (int enc = 0; enc < 3; enc++) {
            // Encodings 1 and 2 use '~' in place of the multibyte text.
            std::string in = enc ? Enc("a<b&c ~", enc) : text;
            for (int r = 0; r <= 12; r++) {
                SCOPED_TRACE(std::to_string(which) + " enc " + std::to_string(enc) + " room " + std::to_string(r));
                int used = -1;
                std::string out = Encode(which, in, enc, which == 0 ? 8 : 32, r, &used);
                ASSERT_LE((int)out.size(), r);
                std::string back = which == 0 ? Whole({HTML, 0}, out, enc)
                                   : which == 1 ? Whole({BASE64, 0}, out, enc)
                                                : Whole({UTF7, 0}, out, enc);
                // Whatever the room, output never exceeds it and decodes to exactly the input the
                // encoder reports consumed, so it never ends inside a character or reference.
                EXPECT_EQ(in.substr(0, used), back);
            }
        }
    }
}

TEST_F(SapscanCodec, InitAfterFiniRebuildsTheTables)
{
    bt_decode_fini();
    // fini empties the entity groups, and init rebuilds them.
    EXPECT_EQ(0u, html_entity_groups[0].count);
    ASSERT_EQ(0, bt_decode_init());
    ASSERT_EQ(0, bt_decode_init());  // a second call keeps what exists
    EXPECT_EQ(27u, html_entity_groups[1].count);
    EXPECT_EQ('<', html_entity_chars[1]);
    EXPECT_EQ(2, html_entity_index[(uint8_t)'<']);
    EXPECT_EQ(63, base64_decode_table[(uint8_t)'/']);
    EXPECT_EQ(16, utf7_char_classes[(uint8_t)'?']);
    EXPECT_EQ(32, utf7_char_classes[(uint8_t)'<']);
    EXPECT_EQ(8, utf7_char_classes[(uint8_t)'~']);
    EXPECT_EQ(8, utf7_char_classes[0xE9]);
    std::string in = "&gt;";
    uint8_t buf[8];
    int room = sizeof(buf);
    // Decoding works again with the rebuilt tables.
    EXPECT_EQ(4, bt_html_decode(U8(in), 4, buf, &room, 0, 1));
    EXPECT_EQ(">", std::string((char *)buf, room));
}

}  // namespace
