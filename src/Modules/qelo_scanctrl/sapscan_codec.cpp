// The decoders undo the escapes attackers use to hide script in markup, chunk by chunk. Each stops cleanly
// in front of an escape that the chunk's end cuts, so feeding any split of the input gives the same output.
#include "sapscan_codec.h"

#include <stdio.h>
#include <string.h>

extern "C" {

// Decoded ASCII character for each named-reference id: filled from kEntityChars by bt_decode_init,
// so id 1 ("&lt") yields '<' and id 19 ("&num") yields '#'.
char html_entity_chars[BT_HTML_ENTITY_COUNT];
// Byte value to entity id plus one; 0 marks a byte with no named reference. bt_html_encode reads
// it for code points below 256.
uint8_t html_entity_index[256];
// One reference matcher per encoding value 0, 1 and 2, built by bt_decode_init and indexed
// directly by enc in the HTML decoder.
bt_gstrs html_entity_groups[3];
// Base64 character to its 6-bit value. Every other byte reads 0, so callers test is_base64_char
// before looking a value up.
uint8_t base64_decode_table[256];
// UTF-7 set of each byte: 16 for the direct set, 32 for the optional set, 8 for everything else.
// bt_utf7_encode compares these against its option mask.
uint8_t utf7_char_classes[256];

// Openings without the ";", which the decoder takes as optional. Ids 0 to 19 index
// html_entity_chars; 20 and 21 mark the hex and decimal numeric forms. The lower and upper case
// spellings share an id, and "&midast" and "&ast" share 18.
const bt_tag utf8_html_entity_tags[BT_HTML_ENTITY_TAG_COUNT] = {
    BT_TAG("&amp", 0),    BT_TAG("&AMP", 0),     BT_TAG("&lt", 1),      BT_TAG("&LT", 1),    BT_TAG("&gt", 2),
    BT_TAG("&GT", 2),     BT_TAG("&quot", 3),    BT_TAG("&QUOT", 3),    BT_TAG("&num", 19),  BT_TAG("&apos", 4),
    BT_TAG("&equals", 5), BT_TAG("&lpar", 6),    BT_TAG("&rpar", 7),    BT_TAG("&excl", 8),  BT_TAG("&quest", 9),
    BT_TAG("&percnt", 10), BT_TAG("&Tab", 11),   BT_TAG("&midast", 18), BT_TAG("&#x", 20),   BT_TAG("&NewLine", 12),
    BT_TAG("&colon", 13), BT_TAG("&sol", 14),    BT_TAG("&semi", 15),   BT_TAG("&comma", 16), BT_TAG("&plus", 17),
    BT_TAG("&ast", 18),   BT_TAG("&#", 21),
};

// Full references in id order, so entry i encodes html_entity_chars[i]; the encoder reaches it
// through html_entity_index minus one.
const char *const utf8_html_entity_refs[BT_HTML_ENTITY_COUNT] = {
    "&amp;",   "&lt;",   "&gt;",   "&quot;",     "&apos;",  "&equals;", "&lpar;", "&rpar;",  "&excl;", "&quest;",
    "&percnt;", "&Tab;", "&NewLine;", "&colon;", "&sol;",   "&semi;",   "&comma;", "&plus;", "&ast;",  "&num;",
};

}  // extern "C"

namespace {

// Position is the id: '&' is 0 and '#' is 19. A reordering must be mirrored in the tag ids and in
// utf8_html_entity_refs.
const char kEntityChars[BT_HTML_ENTITY_COUNT + 1] = "&<>\"'=()!?%\t\n:/;,+*#";
// Index is the 6-bit value, which both the table build and the encoders rely on.
const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Module start and stop are the only callers, one at a time; a reload runs init again after fini.
bool g_decode_ready = false;

// The three characters bt_html_decode drops under BT_HTML_DROP_WS; space is not among them.
inline bool is_ws_drop(uint32_t c) { return c == '\t' || c == '\r' || c == '\n'; }

// '=' is left out on purpose, because the base64 decoder treats padding on its own path.
inline bool is_base64_char(uint32_t c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Writes one unit holding an ASCII character; false when it does not fit.
inline bool put_ascii(uint8_t *dst, int room, int *w, uint32_t c, int enc)
{
    // bt_put_value returns 0 when the value does not fit, and then *w is left unchanged.
    int n = bt_put_value(dst + *w, room - *w, c, enc);
    if (n == 0)
        return false;
    *w += n;
    return true;
}

// The start every codec shares: input and room cut to whole units, nothing written yet (*room = 0).
// False where there is nothing to do: no input, no room, or an unknown encoding.
bool begin_codec(int *len, int *room, int enc, int *limit)
{
    *len = bt_cut_len(*len, enc);
    *limit = bt_cut_len(*room, enc);
    *room = 0;
    // The room is cut to whole units before use, so a UTF-16 target with an odd room never
    // receives half a unit.
    return *len > 0 && *limit > 0 && enc >= 0 && enc <= 2;
}

}  // namespace

extern "C" {

// Builds every shared table once; a second call before bt_decode_fini returns at once. It always
// returns 0.
int bt_decode_init(void)
{
    if (g_decode_ready)
        return 0;
    // Copies the 20 characters without the terminator that kEntityChars carries.
    memcpy(html_entity_chars, kEntityChars, BT_HTML_ENTITY_COUNT);
    memset(html_entity_index, 0, sizeof(html_entity_index));
    // Stores i + 1 so that 0 can mean "no named reference".
    for (int i = 0; i < BT_HTML_ENTITY_COUNT; i++)
        html_entity_index[(uint8_t)html_entity_chars[i]] = (uint8_t)(i + 1);

    // The table is cleared first so that bytes outside the alphabet read 0, not leftovers from a
    // previous init.
    memset(base64_decode_table, 0, sizeof(base64_decode_table));
    for (int i = 0; i < 64; i++)
        base64_decode_table[(uint8_t)kBase64Alphabet[i]] = (uint8_t)i;

    // Every byte starts in class 8. The encoder always includes 8 in its mask, so anything not
    // listed below, space included, is written inside a base64 run.
    for (int c = 0; c < 256; c++)
        utf7_char_classes[c] = 8;
    for (int c = 'A'; c <= 'Z'; c++)
        utf7_char_classes[c] = 16;
    for (int c = 'a'; c <= 'z'; c++)
        utf7_char_classes[c] = 16;
    for (int c = '0'; c <= '9'; c++)
        utf7_char_classes[c] = 16;
    for (const char *p = "'(),-./:?"; *p; p++)
        utf7_char_classes[(uint8_t)*p] = 16;
    for (const char *p = "\"!#$%&*;<=>@[]^_`{|}"; *p; p++)
        utf7_char_classes[(uint8_t)*p] = 32;

    // Entity names are case-sensitive: "&Lt;" stays text as it does in browsers.
    static const unsigned kEncOptions[3] = {0, BT_STR_UTF16LE, BT_STR_UTF16BE};
    // kEncOptions maps encoding 0 to UTF-8 tags, 1 to UTF-16LE and 2 to UTF-16BE, matching the enc
    // values the decoders index with.
    for (int e = 0; e < 3; e++)
        bt_gstrs_init(&html_entity_groups[e], utf8_html_entity_tags, BT_HTML_ENTITY_TAG_COUNT, kEncOptions[e]);
    // The flag is set last, so a later call skips the rebuild only once all tables are complete.
    g_decode_ready = true;
    return 0;
}

// Clears the flag so the next init rebuilds, then releases the three matchers. The plain tables
// keep their contents until init overwrites them.
void bt_decode_fini(void)
{
    g_decode_ready = false;
    for (int e = 0; e < 3; e++)
        bt_gstrs_fini(&html_entity_groups[e]);
}

// pos points at "&#" or "&#x"; the prefix of 2 or 3 units is skipped before the digits. Returns
// the bytes taken, including one optional ";", or 0 when the chunk may be cut short. For example,
// "&#65;x" in UTF-8 has off 2; with the two digits read, end is 4, the ";" makes it 5, and the
// value is 65.
int decode_numeric_reference(const uint8_t *pos, int len, uint32_t *value, int enc, int hex, int final)
{
    len = bt_cut_len(len, enc);
    int w = bt_unit_width(enc);
    int off = (hex ? 3 : 2) * w;
    // When the prefix itself reaches the chunk end, the digits are read as none and the call still
    // waits unless final.
    if (off > len)
        return 0;
    uint32_t v = 0;
    int end = off + bt_decode_number(pos + off, len - off, &v, enc, hex);
    // The digits run to the chunk end, so more digits or a ";" may follow in the next chunk; only
    // the final chunk accepts them as they are.
    if (end >= len) {
        if (!final)
            return 0;
    } else if (is_char(pos + end, ';', enc)) {
        end += w;
    }
    *value = v;
    return end;
}

// Returns the reference id at pos, or -1. The matcher runs with final set, so a cut opening is not
// waited for here.
int bt_html_decode_get_type(const uint8_t *pos, int len, int enc)
{
    len = bt_cut_len(len, enc);
    // Rejects an unknown encoding, input shorter than one unit, or a first unit other than '&'.
    if (enc < 0 || enc > 2 || len < bt_unit_width(enc) || !is_char(pos, '&', enc))
        return -1;
    const bt_str *entry = nullptr;
    bt_gstrs_match(&html_entity_groups[enc], pos, len, 1, &entry);
    return entry ? entry->id : -1;
}

// Returns the source bytes consumed and sets *room to the bytes written. A reference cut by the
// chunk end, or one that does not fit, is left unconsumed, so the caller can offer it again
// together with more data.
int bt_html_decode(const uint8_t *src, int len, uint8_t *dst, int *room, int enc, unsigned options)
{
    int limit;
    if (!begin_codec(&len, room, enc, &limit))
        return 0;
    const int w = bt_unit_width(enc);
    const int final = (options & BT_DECODE_FINAL) ? 1 : 0;
    const bool drop_ws = (options & BT_HTML_DROP_WS) != 0;
    int p = 0, out = 0;
    while (p < len) {
        // This fast path serves only 8-bit input; UTF-16 text goes unit by unit below.
        if (enc == BT_ENC_UTF8 && src[p] != '&' && !(drop_ws && is_ws_drop(src[p]))) {
            // Single bytes up to the next "&" (or dropped white space) are copied as they are, as far as
            // there is room.
            int run;
            // Without dropping, the run reaches the next '&' or the end of the chunk.
            if (!drop_ws) {
                const void *amp = memchr(src + p, '&', (size_t)(len - p));
                run = amp ? (int)((const uint8_t *)amp - (src + p)) : len - p;
            } else {
                // With dropping, the run also stops in front of TAB, CR and LF so that they can be
                // skipped.
                run = 1;
                while (p + run < len && src[p + run] != '&' && !is_ws_drop(src[p + run]))
                    run++;
            }
            // The run is cut to the room left; a cut of 0 leaves p in place.
            if (run > limit - out)
                run = limit - out;
            memcpy(dst + out, src + p, (size_t)run);
            out += run;
            p += run;
            // The byte in front of us is one the fast path would take, so only lack of room can
            // have stopped the run.
            if (p < len && src[p] != '&' && !(drop_ws && is_ws_drop(src[p])))
                break;  // no room for the next byte
            continue;
        }
        // Here comes a UTF-16 unit other than '&', or an 8-bit white-space byte that is to be
        // dropped.
        if (!is_char(src + p, '&', enc)) {
            if (drop_ws && is_ws_drop(read_unit(src + p, enc))) {
                p += w;
                continue;
            }
            if (out + w > limit)
                break;
            memcpy(dst + out, src + p, (size_t)w);
            out += w;
            p += w;
            continue;
        }
        const bt_str *entry = nullptr;
        int r = bt_gstrs_match(&html_entity_groups[enc], src + p, len - p, final, &entry);
        uint32_t cp;
        int used;
        if (entry) {
            // A numeric reference returning 0 is cut by the chunk end; the loop stops with p still
            // on its '&'.
            if (entry->id == BT_HTML_ENTITY_HEX || entry->id == BT_HTML_ENTITY_DEC) {
                used = decode_numeric_reference(src + p, len - p, &cp, enc, entry->id == BT_HTML_ENTITY_HEX, final);
                if (used == 0)
                    break;
            } else {
                // For a named reference, used is the length of the matched opening without the
                // ";", which is added below when present.
                cp = (uint8_t)html_entity_chars[entry->id];
                used = entry->len;
                if (p + used >= len) {
                    if (!final)  // a ";" may still follow in the next chunk
                        break;
                } else if (is_char(src + p + used, ';', enc)) {
                    used += w;
                }
            }
        } else if (r == 0 && !final) {
            break;  // a longer opening may still come
        } else {
            // Text that opens no reference keeps its '&', and only that one unit is consumed, so
            // the following characters are scanned as text.
            cp = '&';
            used = w;
        }
        // Under BT_HTML_DROP_WS a decoded TAB or LF, as in "&Tab;" or "&#10;", is consumed but not
        // written.
        if (!(drop_ws && is_ws_drop(cp))) {
            // The value is written in the source encoding. When it does not fit, p stays on the
            // reference and it is decoded again on the next call.
            int n = bt_put_value(dst + out, limit - out, cp, enc);
            if (n == 0)
                break;
            out += n;
        }
        p += used;
    }
    *room = out;
    return p;
}

// The output is always 8-bit. Each "%XX" escape gives one byte ("%41" gives 'A'), UTF-8 input is
// copied, and UTF-16 units are re-encoded as UTF-8.
int bt_url_decode(const uint8_t *src, int len, uint8_t *dst, int *room, int enc)
{
    len = bt_cut_len(len, enc);
    int limit = *room;
    *room = 0;
    if (len <= 0 || limit <= 0 || enc < 0 || enc > 2)
        return 0;
    const int w = bt_unit_width(enc);
    int p = 0, out = 0;
    while (p < len) {
        if (is_char(src + p, '%', enc)) {
            // This decoder takes no final flag, so a '%' with fewer than two units after it is
            // never consumed.
            if (len - p < 3 * w)
                break;  // the escape may complete in the next chunk
            uint32_t v;
            int n = decode_percent(src + p, &v, enc);
            if (out + 1 > limit)
                break;
            dst[out++] = (uint8_t)v;
            p += n;
            continue;
        }
        uint32_t cp;
        // k is the number of source bytes that make up the value read.
        int k = bt_get_value(src + p, len - p, &cp, enc);
        if (enc == BT_ENC_UTF8) {
            // 8-bit input is copied byte for byte, so a sequence cut by a chunk end comes out unchanged.
            if (out + k > limit)
                break;
            memcpy(dst + out, src + p, (size_t)k);
            out += k;
        } else {
            // UTF-16 input is converted to UTF-8, which can take up to 3 bytes per unit.
            int n = bt_put_value(dst + out, limit - out, cp, BT_ENC_UTF8);
            if (n == 0)
                break;
            out += n;
        }
        p += k;
    }
    *room = out;
    return p;
}

// Decodes groups of four characters. White space is skipped and percent escapes are decoded inside
// the data unless the options say otherwise. p moves only after a whole group has been written, so
// a group that is cut or does not fit is read again on the next call.
int bt_base64_decode(const uint8_t *src, int len, uint8_t *dst, int *room, int enc, unsigned options)
{
    len = bt_cut_len(len, enc);
    int limit = *room;
    *room = 0;
    if (len <= 0 || limit <= 0 || enc < 0 || enc > 2)
        return 0;
    const int w = bt_unit_width(enc);
    const bool final = (options & BT_DECODE_FINAL) != 0;
    int p = 0, out = 0;
    // GROUP means go on; WAIT means the input ran out mid-group; END_GROUP means a character
    // cannot continue the group; END_ALL means the data has ended; NO_ROOM means the target is
    // full.
    enum { GROUP, WAIT, END_GROUP, END_ALL, NO_ROOM } how = GROUP;
    while (how == GROUP) {
        // nbytes starts at 3 and is lowered by padding.
        int q = p, n = 0, nbytes = 3;
        bool padded = false;
        uint8_t vals[4] = {0, 0, 0, 0};
        while (n < 4) {
            if (q >= len) {
                how = WAIT;
                break;
            }
            uint32_t c = read_unit(src + q, enc);
            // Skipped characters: TAB, LF, VT, FF, CR and space.
            if (c == '\t' || c == '\n' || c == 0x0B || c == '\f' || c == '\r' || c == ' ') {
                if (options & BT_BASE64_STOP_AT_SPACE) {
                    how = END_ALL;
                    break;
                }
                q += w;
                continue;
            }
            if (c == '%') {
                if (options & BT_BASE64_NO_PERCENT) {
                    how = END_ALL;
                    break;
                }
                if (len - q < 3 * w) {
                    how = WAIT;
                    break;
                }
                uint32_t v;
                int k = decode_percent(src + q, &v, enc);
                // When decode_percent takes only the '%' unit itself, the data is treated as
                // ended.
                if (k == w) {
                    how = END_ALL;
                    break;
                }
                c = v;
                q += k;
            } else {
                q += w;
            }
            if (is_base64_char(c)) {
                // Once a group has padding, a further alphabet character ends that group.
                if (padded) {
                    how = END_GROUP;
                    break;
                }
                vals[n++] = base64_decode_table[c];
            } else if (c == '=' && (n == 2 || n == 3)) {
                if (!padded) {
                    padded = true;
                    nbytes = n == 2 ? 1 : 2;
                }
                // Padding takes up a slot while its value stays 0.
                n++;
            } else {
                how = END_GROUP;
                break;
            }
        }
        // An incomplete group writes nothing, and p stays at its start.
        if (how != GROUP)
            break;
        if (out + nbytes > limit) {
            how = NO_ROOM;
            break;
        }
        // Joins four 6-bit values into 24 bits. For "TWFu" the values are 19, 22, 5 and 46, giving
        // 0x4D616E, which is "Man".
        uint32_t bits = ((uint32_t)vals[0] << 18) | ((uint32_t)vals[1] << 12) | ((uint32_t)vals[2] << 6) | vals[3];
        dst[out++] = (uint8_t)(bits >> 16);
        if (nbytes > 1)
            dst[out++] = (uint8_t)(bits >> 8);
        if (nbytes > 2)
            dst[out++] = (uint8_t)bits;
        // p also moves past any white space and escapes read inside the group.
        p = q;
    }
    *room = out;
    // When the data has ended, or on the final chunk, the whole input is reported consumed even
    // though the rest produces no output. Otherwise the bytes from p onward are offered again.
    if (how == END_ALL || (final && (how == WAIT || how == END_GROUP)))
        return len;
    return p;
}

// *state carries BT_UTF7_IN_RUN between calls and brings BT_DECODE_FINAL in. Outside a run, units
// are copied as they are. "+-" gives '+', and a lone '+' opens a base64 run whose groups of up to
// 8 characters become up to three UTF-16 units.
int bt_utf7_decode(const uint8_t *src, int len, uint8_t *dst, int *room, int enc, unsigned *state)
{
    int limit;
    if (!begin_codec(&len, room, enc, &limit))
        return 0;
    const int w = bt_unit_width(enc);
    const bool final = (*state & BT_DECODE_FINAL) != 0;
    bool in_run = (*state & BT_UTF7_IN_RUN) != 0;
    int p = 0, out = 0;
    while (p < len) {
        if (!in_run) {
            if (!is_char(src + p, '+', enc)) {
                if (out + w > limit)
                    break;
                memcpy(dst + out, src + p, (size_t)w);
                out += w;
                p += w;
                continue;
            }
            // A '+' in the last unit may be the start of "+-", so it waits unless this is the
            // final chunk.
            if (p + w >= len) {
                if (!final)
                    break;
                if (!put_ascii(dst, limit, &out, '+', enc))
                    break;
                p += w;
                continue;
            }
            if (is_char(src + p + w, '-', enc)) {
                if (!put_ascii(dst, limit, &out, '+', enc))
                    break;
                p += 2 * w;
                continue;
            }
            in_run = true;
            p += w;
            continue;
        }
        int q = p, n = 0;
        uint64_t acc = 0;
        while (n < 8 && q < len) {
            uint32_t c = read_unit(src + q, enc);
            if (!is_base64_char(c))
                break;
            acc = (acc << 6) | base64_decode_table[c];
            n++;
            q += w;
        }
        bool ended = n < 8 && q < len;  // a character outside the alphabet closes the run
        if (n < 8 && q >= len && !final)
            break;  // the group may go on in the next chunk
        if (n > 0) {
            // 8 characters (48 bits) give 3 units, 6 or 7 give 2, and 1 to 5 give 1.
            int units = n == 8 ? 3 : n >= 6 ? 2 : 1;
            int bits = 6 * n, need = 16 * units;
            // Aligns the bits to exactly need bits: extra low bits are dropped, and missing ones
            // are filled with zeros. For "AEE" the value is 260 with 18 bits; shifted right by 2
            // it gives 65, which is 'A'.
            acc = bits >= need ? acc >> (bits - need) : acc << (need - bits);
            // Holds three units of up to three bytes each, the most one group can produce.
            uint8_t tmp[3 * 3];
            int t = 0;
            for (int u = units - 1; u >= 0; u--) {
                // Each unit on its own, surrogates unpaired: what the page's text holds, not a repaired form.
                t += bt_put_value(tmp + t, (int)sizeof(tmp) - t, (uint32_t)((acc >> (16 * u)) & 0xFFFF), enc);
            }
            // When the group does not fit, p has not moved, so the group is decoded again next
            // call.
            if (out + t > limit)
                break;
            memcpy(dst + out, tmp, (size_t)t);
            out += t;
        }
        p = q;
        // The closing character is left for the text path, except a '-' directly after the run,
        // which only marks its end.
        if (ended) {
            in_run = false;
            if (is_char(src + p, '-', enc))
                p += w;
        } else if (q >= len) {
            break;
        }
    }
    *state = (*state & ~BT_UTF7_IN_RUN) | (in_run ? BT_UTF7_IN_RUN : 0u);
    *room = out;
    return p;
}

// A code point below 256 with a named reference gets that reference. Any other code point gets a
// hex or decimal reference when requested (hex wins if both options are set), or is copied as it
// is. References are ASCII text converted to enc.
int bt_html_encode(const uint8_t *src, int len, uint8_t *dst, int *room, int enc, unsigned options)
{
    int limit;
    if (!begin_codec(&len, room, enc, &limit))
        return 0;
    int p = 0, out = 0;
    while (p < len) {
        uint32_t cp;
        int k = bt_get_value(src + p, len - p, &cp, enc);
        char ref[32];
        int rlen = -1;
        int extra = 0;
        if (cp < 256 && html_entity_index[cp]) {
            rlen = snprintf(ref, sizeof(ref), "%s", utf8_html_entity_refs[html_entity_index[cp] - 1]);
        } else if (options & BT_HTML_ENCODE_HEX) {
            rlen = snprintf(ref, sizeof(ref), "&#x%x;", cp);
        } else if (options & BT_HTML_ENCODE_DEC) {
            rlen = snprintf(ref, sizeof(ref), "&#%u;", cp);
            extra = enc == BT_ENC_UTF8 ? 1 : 0;  // room for the terminator the text is formatted with
        }
        if (rlen < 0) {
            if (out + k > limit)
                break;
            memcpy(dst + out, src + p, (size_t)k);
            out += k;
        } else {
            // Each ASCII character of the reference takes one unit in the target encoding.
            int need = rlen * bt_unit_width(enc);
            if (out + need + extra > limit)
                break;
            int n = limit - out;
            bt_convert((const uint8_t *)ref, rlen, BT_ENC_UTF8, dst + out, &n, enc);
            out += n;
        }
        p += k;
    }
    *room = out;
    return p;
}

// Encodes 1 to 3 bytes as four characters, padding with '=', and converts them to enc. "Ma" gives
// 0x4D6100 and so "TWE=". The caller must leave room for four units.
int base64_encode(const uint8_t *three, int count, uint8_t *dst, int enc)
{
    uint32_t bits = (uint32_t)three[0] << 16;
    if (count > 1)
        bits |= (uint32_t)three[1] << 8;
    if (count > 2)
        bits |= three[2];
    char four[4] = {kBase64Alphabet[(bits >> 18) & 63], kBase64Alphabet[(bits >> 12) & 63],
                    count > 1 ? kBase64Alphabet[(bits >> 6) & 63] : '=', count > 2 ? kBase64Alphabet[bits & 63] : '='};
    int n = 4 * bt_unit_width(enc);
    bt_convert((const uint8_t *)four, 4, BT_ENC_UTF8, dst, &n, enc);
    return n;
}

int bt_base64_encode(const uint8_t *src, int len, uint8_t *dst, int *room, int enc)
{
    int limit;
    if (!begin_codec(&len, room, enc, &limit))
        return 0;
    const int group = 4 * bt_unit_width(enc);
    int p = 0, out = 0;
    // Each step needs room for a whole group. Whatever is left at the end of the call, one or two
    // bytes, becomes a padded group.
    while (p < len && out + group <= limit) {
        int count = len - p < 3 ? len - p : 3;
        out += base64_encode(src + p, count, dst + out, enc);
        p += count;
    }
    *room = out;
    return p;
}

// Each character that needs a run goes into a "+...-" run, and '+' itself becomes "+-". The run is
// closed with '-' before plain text and, where room allows, at the end of the call.
int bt_utf7_encode(const uint8_t *src, int len, uint8_t *dst, int *room, int enc, unsigned options)
{
    int limit;
    if (!begin_codec(&len, room, enc, &limit))
        return 0;
    const int w = bt_unit_width(enc);
    // BT_UTF7_DIRECT and BT_UTF7_OPTIONAL share their bit values with classes 16 and 32 and so add
    // those sets to the characters written in runs. Class 8 and code points above 255 are always
    // written there.
    const unsigned classes = (options & (BT_UTF7_DIRECT | BT_UTF7_OPTIONAL)) | 8u;
    bool in_run = (options & BT_UTF7_RUN_OPEN) != 0;
    auto needs_run = [&](uint32_t cp) { return cp > 255 || (utf7_char_classes[cp] & classes) != 0; };
    int p = 0, out = 0;
    while (p < len) {
        uint32_t cp;
        int k = bt_get_value(src + p, len - p, &cp, enc);
        if (cp == '+' && !in_run) {
            // Outside a run "+" is written as the "+-" pair.
            if (out + 2 * w > limit)
                break;
            put_ascii(dst, limit, &out, '+', enc);
            put_ascii(dst, limit, &out, '-', enc);
            p += k;
            continue;
        }
        if (!needs_run(cp)) {
            // Closing a run costs one unit that was kept free when the run's last step was written.
            if (in_run) {
                put_ascii(dst, limit, &out, '-', enc);
                in_run = false;
            }
            if (out + k > limit)
                break;
            memcpy(dst + out, src + p, (size_t)k);
            out += k;
            p += k;
            continue;
        }
        // Up to three UTF-16 units per step, written as 3, 6 or 8 base64 characters.
        uint16_t units[4];
        int nu = 0, q = p;
        // A character above U+FFFF needs two surrogate units and waits for the next step if only
        // one slot is left.
        while (q < len && nu < 3) {
            uint32_t c;
            int kk = bt_get_value(src + q, len - q, &c, enc);
            if (!needs_run(c))
                break;
            if (c > 0xFFFF) {
                if (nu + 2 > 3)
                    break;
                c -= 0x10000;
                units[nu++] = (uint16_t)(0xD800 + (c >> 10));
                units[nu++] = (uint16_t)(0xDC00 + (c & 0x3FF));
            } else {
                units[nu++] = (uint16_t)c;
            }
            q += kk;
        }
        // nu is at least 1 here. 16, 32 or 48 bits need 3, 6 or 8 characters.
        int chars = nu == 3 ? 8 : nu == 2 ? 6 : 3;
        int need = (chars + (in_run ? 0 : 1) + 1) * w;  // opening "+", the step, a closing "-" kept free
        if (out + need > limit)
            break;
        if (!in_run) {
            put_ascii(dst, limit, &out, '+', enc);
            in_run = true;
        }
        uint64_t acc = 0;
        for (int i = 0; i < nu; i++)
            acc = (acc << 16) | units[i];
        // The zero padding fills out the last character. 'A' alone is 0x41 shifted left by 2,
        // which is 260, written as "AEE".
        int bits = 16 * nu, pad = 6 * chars - bits;
        acc <<= pad;
        for (int i = chars - 1; i >= 0; i--)
            put_ascii(dst, limit, &out, (uint8_t)kBase64Alphabet[(acc >> (6 * i)) & 63], enc);
        p = q;
    }
    // A run that is still open is closed only if one unit of room remains.
    if (in_run && out + w <= limit)
        put_ascii(dst, limit, &out, '-', enc);
    *room = out;
    return p;
}

}  // extern "C"
