// Character reading is lenient on purpose: the detector must see every byte of hostile input, so bytes that
// are not valid UTF-8 are read one at a time as U+DC00 + byte instead of being rejected or repaired.
#include "sapscan_text.h"

#include <string.h>

#include <glib.h>

namespace {

// Continuation bytes have the form 10xxxxxx, which is 0x80..0xBF.
inline bool is_cont(uint8_t b) { return b >= 0x80 && b <= 0xBF; }

// Units of 256 or more, which only UTF-16 can yield, belong to no class, so the 256-entry tables
// are never indexed past their end.
inline int class_of(const uint16_t *table, uint32_t unit) { return unit < 256 ? table[unit] : 0; }

}  // namespace

extern "C" {

// Only one unit is read, so a UTF-8 lead byte or any non-ASCII UTF-16 unit is never a letter.
int is_letter_char(const uint8_t *buf, int enc)
{
    uint32_t u = read_unit(buf, enc);
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
}


// Returns the bytes one character took and stores its value; it returns 0 when the length, after
// UTF-16 lengths are cut to even, is not positive or buf is null. In UTF-16 a high surrogate is
// joined with a following low surrogate: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
// Any other unit, including a lone surrogate, is returned as it stands with 2.
int bt_get_value(const uint8_t *buf, int len, uint32_t *value, int enc)
{
    len = bt_cut_len(len, enc);
    if (len <= 0 || buf == nullptr)
        return 0;
    if (enc != BT_ENC_UTF8) {
        uint32_t u = read_unit(buf, enc);
        if (u >= 0xD800 && u <= 0xDBFF && len >= 4) {
            uint32_t lo = read_unit(buf + 2, enc);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                *value = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
                return 4;
            }
        }
        *value = u;
        return 2;
    }
    uint8_t b = buf[0];
    if (b < 0x80) {
        *value = b;
        return 1;
    }
    // Lead bytes 0xC0 and 0xC1 could only start overlong forms, so they fall through to the
    // escaped-byte path.
    if (b >= 0xC2 && b <= 0xDF) {
        if (len >= 2 && is_cont(buf[1])) {
            *value = ((uint32_t)(b & 0x1F) << 6) | (buf[1] & 0x3F);
            return 2;
        }
    } else if (b >= 0xE0 && b <= 0xEF) {
        // Surrogates in 3-byte form are accepted: the detector reads what a lenient browser reads.
        if (len >= 3 && is_cont(buf[1]) && is_cont(buf[2]) && (b != 0xE0 || buf[1] >= 0xA0)) {
            *value = ((uint32_t)(b & 0x0F) << 12) | ((uint32_t)(buf[1] & 0x3F) << 6) | (buf[2] & 0x3F);
            return 3;
        }
    } else if (b >= 0xF0 && b <= 0xF4) {
        // A second byte of at least 0x90 after 0xF0 rejects overlong forms, and one of at most
        // 0x8F after 0xF4 keeps the value at or below 0x10FFFF.
        if (len >= 4 && is_cont(buf[1]) && is_cont(buf[2]) && is_cont(buf[3]) && (b != 0xF0 || buf[1] >= 0x90) &&
            (b != 0xF4 || buf[1] <= 0x8F)) {
            *value = ((uint32_t)(b & 0x07) << 18) | ((uint32_t)(buf[1] & 0x3F) << 12) |
                     ((uint32_t)(buf[2] & 0x3F) << 6) | (buf[3] & 0x3F);
            return 4;
        }
    }
    *value = 0xDC00 + b;
    // An invalid lead byte, or a sequence cut short by len, takes one byte. A lone 0x80 reads as
    // 0xDC80, and the next byte is read again on the next call.
    return 1;
}

// Returns the bytes written, or 0 with nothing written when room is too small. Values above
// 0x10FFFF are clamped first. In UTF-8, 0x1F600 is written as F0 9F 98 80.
int bt_put_value(uint8_t *buf, int room, uint32_t value, int enc)
{
    if (value > 0x10FFFF)
        value = 0x10FFFF;
    if (enc != BT_ENC_UTF8) {
        room = bt_cut_len(room, enc);
        uint16_t units[2];
        int n = 0;
        // 0x1F600 becomes 0xF600 after the subtraction, giving the units D83D and DE00.
        if (value > 0xFFFF) {
            value -= 0x10000;
            units[n++] = (uint16_t)(0xD800 + (value >> 10));
            units[n++] = (uint16_t)(0xDC00 + (value & 0x3FF));
        } else {
            units[n++] = (uint16_t)value;
        }
        // Both units of a pair are written, or neither is.
        if (room < 2 * n)
            return 0;
        for (int i = 0; i < n; i++) {
            if (enc == BT_ENC_UTF16LE) {
                buf[2 * i] = (uint8_t)(units[i] & 0xFF);
                buf[2 * i + 1] = (uint8_t)(units[i] >> 8);
            } else {
                buf[2 * i] = (uint8_t)(units[i] >> 8);
                buf[2 * i + 1] = (uint8_t)(units[i] & 0xFF);
            }
        }
        return 2 * n;
    }
    if (value < 0x80) {
        if (room < 1)
            return 0;
        buf[0] = (uint8_t)value;
        return 1;
    }
    if (value < 0x800) {
        if (room < 2)
            return 0;
        buf[0] = (uint8_t)(0xC0 | (value >> 6));
        buf[1] = (uint8_t)(0x80 | (value & 0x3F));
        return 2;
    }
    if (value < 0x10000) {
        if (room < 3)
            return 0;
        buf[0] = (uint8_t)(0xE0 | (value >> 12));
        buf[1] = (uint8_t)(0x80 | ((value >> 6) & 0x3F));
        buf[2] = (uint8_t)(0x80 | (value & 0x3F));
        return 3;
    }
    if (room < 4)
        return 0;
    buf[0] = (uint8_t)(0xF0 | (value >> 18));
    buf[1] = (uint8_t)(0x80 | ((value >> 12) & 0x3F));
    buf[2] = (uint8_t)(0x80 | ((value >> 6) & 0x3F));
    buf[3] = (uint8_t)(0x80 | (value & 0x3F));
    return 4;
}

// One target unit per source character, never a multi-byte form: strings built from literals must keep one
// unit per character so that their byte lengths stay what the tables expect.
int bt_convert(const uint8_t *src, int src_len, int src_enc, uint8_t *dst, int *room, int dst_enc)
{
    src_len = bt_cut_len(src_len, src_enc);
    int limit = bt_cut_len(*room, dst_enc);
    int width = bt_unit_width(dst_enc);
    int p = 0, w = 0;
    // The loop stops when the source runs out, the target is full or a character cannot be read.
    // The return value is the source bytes consumed, and *room receives the bytes written.
    while (p < src_len && w + width <= limit) {
        uint32_t cp;
        int k = bt_get_value(src + p, src_len - p, &cp, src_enc);
        if (k == 0)
            break;
        // Values are cut to the target unit, so an escaped byte 0xDC80 becomes 0x80 again in
        // encoding 0, while 0x1F600 becomes 00 F6 in UTF-16LE.
        switch (dst_enc) {
        case BT_ENC_UTF16LE:
            dst[w] = (uint8_t)(cp & 0xFF);
            dst[w + 1] = (uint8_t)((cp >> 8) & 0xFF);
            break;
        case BT_ENC_UTF16BE:
            dst[w] = (uint8_t)((cp >> 8) & 0xFF);
            dst[w + 1] = (uint8_t)(cp & 0xFF);
            break;
        default: dst[w] = (uint8_t)(cp & 0xFF); break;
        }
        w += width;
        p += k;
    }
    *room = w;
    return p;
}

// Only the head of the buffer is looked at, with early answers, so that the decision comes after the first
// few bytes of ordinary text and does not depend on how much data a chunk happens to hold.
int guess_encoding(const uint8_t *buf, int len, int final)
{
    if (len < 0)
        len = 0;
    // Returns 0 for 8-bit/UTF-8, 1 for UTF-16LE, 2 for UTF-16BE, or -1 when more data is needed.
    // even and odd count zero bytes at even and odd offsets.
    int n = len < 128 ? len : 128;
    int even = 0, odd = 0;
    for (int i = 0; i < n; i += 2) {
        if (buf[i] == 0)
            even++;
        if (i + 1 < n && buf[i + 1] == 0)
            odd++;
        int seen = i + 2 < n ? i + 2 : n;
        // Eight bytes with no zero settle on 8-bit text.
        if (seen >= 8 && even == 0 && odd == 0)
            return 0;
        // Zeros on both sides fit neither UTF-16 byte order.
        if (even > 3 && odd > 3)
            return 0;
    }
    // Fewer than 128 bytes stay undecided unless no more data will come.
    if (len < 128 && !final)
        return -1;
    // ASCII text in UTF-16LE has zero high bytes at odd offsets. With n = 128 this needs more than
    // 32 such zeros and at most 3 at even offsets. The final "a\0b\0" gives odd = 2 and 4 > 2, so
    // the answer is 1.
    if (2 * odd > n / 2 && even <= 3)
        return 1;
    if (2 * even > n / 2 && odd <= 3)
        return 2;
    return 0;
}

void bt_chars_init(uint16_t *table) { memset(table, 0, 256 * sizeof(uint16_t)); }

// Bits are ORed in, so a character can belong to several classes; the uint8_t cast keeps negative
// chars in range.
int bt_chars_add(uint16_t *table, const char *chars, int count, uint16_t bits)
{
    for (int i = 0; i < count; i++)
        table[(uint8_t)chars[i]] |= bits;
    return count;
}

// Returns the byte offset of the first unit in any of the classes, or the cut length when there is
// none. In UTF-8 each byte of a multi-byte character is classified on its own.
int bt_chars_find(const uint16_t *table, uint16_t classes, const uint8_t *buf, int len, int enc)
{
    len = bt_cut_len(len, enc);
    if (enc == BT_ENC_UTF8) {
        for (int i = 0; i < len; i++)
            if (table[buf[i]] & classes)
                return i;
        return len;
    }
    for (int i = 0; i < len; i += 2)
        if (class_of(table, read_unit(buf + i, enc)) & classes)
            return i;
    return len;
}

// Returns the byte offset of the first unit in none of the classes.
int bt_chars_skip(const uint16_t *table, uint16_t classes, const uint8_t *buf, int len, int enc)
{
    len = bt_cut_len(len, enc);
    int w = bt_unit_width(enc);
    int i = 0;
    while (i < len && (class_of(table, read_unit(buf + i, enc)) & classes))
        i += w;
    return i;
}

// Scans from the end and returns the distance from the end to the start of the matching unit, so a
// hit in the last UTF-16 unit gives 2. No hit gives len + w, which is larger than any hit.
int bt_chars_rfind(const uint16_t *table, uint16_t classes, const uint8_t *buf, int len, int enc)
{
    len = bt_cut_len(len, enc);
    int w = bt_unit_width(enc);
    for (int i = len - w; i >= 0; i -= w)
        if (class_of(table, read_unit(buf + i, enc)) & classes)
            return len - i;
    return len + w;
}

// The same backward distance as the reverse find, for the first unit from the end that is in none
// of the classes.
int bt_chars_rskip(const uint16_t *table, uint16_t classes, const uint8_t *buf, int len, int enc)
{
    len = bt_cut_len(len, enc);
    int w = bt_unit_width(enc);
    for (int i = len - w; i >= 0; i -= w)
        if (!(class_of(table, read_unit(buf + i, enc)) & classes))
            return len - i;
    return len + w;
}

// Stops at count or the first non-digit and sets *end there. Values wrap modulo 2^32 without
// notice.
uint32_t bt_dec32(const char *text, int count, const char **end)
{
    uint32_t v = 0;
    int i = 0;
    for (; i < count && text[i] >= '0' && text[i] <= '9'; i++)
        v = v * 10 + (uint32_t)(text[i] - '0');
    if (end)
        *end = text + i;
    return v;
}

uint64_t bt_dec64(const char *text, int count, const char **end)
{
    uint64_t v = 0;
    int i = 0;
    for (; i < count && text[i] >= '0' && text[i] <= '9'; i++)
        v = v * 10 + (uint64_t)(text[i] - '0');
    if (end)
        *end = text + i;
    return v;
}

// Nine digits, at most 999,999,999, always fit 32 bits; ten or more use the 64-bit reader.
uint64_t bt_dec(const char *text, int count, const char **end)
{
    return count < 10 ? bt_dec32(text, count, end) : bt_dec64(text, count, end);
}

uint32_t bt_hex32(const char *text, int count, const char **end)
{
    uint32_t v = 0;
    int i = 0;
    for (int d; i < count && (d = g_ascii_xdigit_value(text[i])) >= 0; i++)
        v = (v << 4) | (uint32_t)d;
    if (end)
        *end = text + i;
    return v;
}

uint64_t bt_hex64(const char *text, int count, const char **end)
{
    uint64_t v = 0;
    int i = 0;
    for (int d; i < count && (d = g_ascii_xdigit_value(text[i])) >= 0; i++)
        v = (v << 4) | (uint64_t)d;
    if (end)
        *end = text + i;
    return v;
}

// Eight hex digits fill exactly 32 bits.
uint64_t bt_hex(const char *text, int count, const char **end)
{
    return count < 9 ? bt_hex32(text, count, end) : bt_hex64(text, count, end);
}

int decode_digit(const uint8_t *text, int enc, int hex)
{
    uint32_t u = read_unit(text, enc);
    // A UTF-16 unit above 0x7F is never a digit, whatever its low byte.
    if (u > 0x7F)
        return -1;
    // Returns the digit's value or -1. The hex form accepts both letter cases.
    return hex ? g_ascii_xdigit_value((gchar)u) : g_ascii_digit_value((gchar)u);
}

// Accumulates into the value it is given, so a number cut by a chunk end continues in the next chunk.
// Long numbers wrap: the callers never range-check references.
int bt_decode_number(const uint8_t *text, int len, uint32_t *value, int enc, int hex)
{
    len = bt_cut_len(len, enc);
    int w = bt_unit_width(enc);
    uint32_t base = hex ? 16 : 10;
    uint32_t v = *value;
    int i = 0;
    // Stops at the first non-digit and returns the bytes consumed. Hex "1A;" in encoding 0 with
    // *value 0 gives 0x1A and returns 2.
    for (; i + w <= len; i += w) {
        int d = decode_digit(text + i, enc, hex);
        if (d < 0)
            break;
        v = v * base + (uint32_t)d;
    }
    *value = v;
    return i;
}

int bt_decode_hex(const uint8_t *text, int len, uint32_t *value, int enc)
{
    return bt_decode_number(text, len, value, enc, 1);
}

int bt_decode_dec(const uint8_t *text, int len, uint32_t *value, int enc)
{
    return bt_decode_number(text, len, value, enc, 0);
}

// text points at the '%'. "%41" gives 0x41 and takes three units. "%4G" gives '%' and takes one
// unit, so the characters after it are read again as ordinary text.
int decode_percent(const uint8_t *text, uint32_t *value, int enc)
{
    int w = bt_unit_width(enc);
    int hi = decode_digit(text + w, enc, 1);
    // The second digit is only read when the first is valid.
    int lo = hi >= 0 ? decode_digit(text + 2 * w, enc, 1) : -1;
    if (hi < 0 || lo < 0) {
        *value = '%';
        return w;
    }
    *value = (uint32_t)(hi * 16 + lo);
    return 3 * w;
}

}  // extern "C"
