// The URI machine judges one URI by its scheme: script schemes are a verdict, web links only when the caller
// asks (an xml-stylesheet href), and a "data:" URI has its parameters read and its content decoded into a
// child that the HTML markup machine scans. Only the leading characters are skipped before the scheme.
#include <string.h>

#include "sapscan_html.h"
#include "sapscan_html_util.h"
#include "sapscan_tables.h"

using namespace sapscan_html;

namespace {

constexpr uint16_t kSpace = 0x04;
constexpr uint16_t kDelimiter = 0x08;  // "," and ";"
constexpr uint16_t kControl = 0x10;

constexpr uint64_t kBase64 = 0x1;
constexpr uint64_t kEightBit = 0x2;
constexpr uint64_t kUtf16Le = 0x4;
constexpr uint64_t kUtf16Be = 0x8;

// A URI of no interest is skipped to its end in this state, so a later piece of the same value is never
// taken for the start of a new URI.
constexpr uint32_t kSkipState = 8;

int skip_class(uint16_t classes, const uint8_t *p, const uint8_t *end, int enc)
{
    return bt_chars_skip(bt_chars_uri_chars, classes, p, (int)(end - p), enc);
}

// Skips white space from p; the character after it, or nullptr when the data ends first.
const uint8_t *skip_space(const uint8_t *p, const uint8_t *end, const uint8_t **pos, int enc)
{
    const uint8_t *c = p + skip_class(kSpace, p, end, enc);
    *pos = c;
    return c < end ? c : nullptr;
}

int skip_rest(scan_ctx *ctx, const uint8_t *end, const uint8_t **pos)
{
    ctx->state = kSkipState;
    *pos = end;
    return -1;
}

int keyword(scan_ctx *ctx, const uint8_t *, const uint8_t *p, const uint8_t *end, const uint8_t **pos, int enc)
{
    const uint8_t *c = p + skip_class(kSpace | kControl, p, end, enc);
    *pos = c;
    if (c >= end)
        return 0;
    const bt_str *e = nullptr;
    int r = group_match(&bt_gstrs_uri_scheme_tags[enc], ctx, c, end, &e);
    if (!e)
        return r == 0 ? 0 : skip_rest(ctx, end, pos);
    switch (e->id) {
    case 19:
        *pos = c + e->len;
        ctx->state = 1;
        return -1;
    case 20:
        if (ctx->flags & HTML_FLAG_STYLESHEET_HREF)
            return 20;
        return skip_rest(ctx, end, pos);
    default: return e->id;
    }
}

int mime_type(scan_ctx *ctx, const uint8_t *, const uint8_t *p, const uint8_t *end, const uint8_t **pos, int enc)
{
    const uint8_t *c = skip_space(p, end, pos, enc);
    if (!c)
        return 0;
    ctx->state = 2;
    return -1;
}

// After a "," the content starts; after a ";" a parameter.
int after_delimiter(scan_ctx *ctx, const uint8_t *c, const uint8_t **pos, int enc)
{
    ctx->state = unit_at(c, enc) == ',' ? 6 : 3;
    *pos = c + bt_unit_width(enc);
    return -1;
}

int attr(scan_ctx *ctx, const uint8_t *, const uint8_t *p, const uint8_t *end, const uint8_t **pos, int enc)
{
    const uint8_t *c = p + bt_chars_find(bt_chars_uri_chars, kDelimiter, p, (int)(end - p), enc);
    *pos = c;
    if (c >= end)
        return 0;
    return after_delimiter(ctx, c, pos, enc);
}

int attr_space(scan_ctx *ctx, const uint8_t *, const uint8_t *p, const uint8_t *end, const uint8_t **pos, int enc)
{
    const int w = bt_unit_width(enc);
    const uint8_t *c = skip_space(p, end, pos, enc);
    if (!c)
        return 0;
    const uint32_t u = unit_at(c, enc);
    if (u == ',' || u == ';')
        return after_delimiter(ctx, c, pos, enc);
    const bool b = u == 'b' || u == 'B', ch = u == 'c' || u == 'C';
    if (b || ch) {
        const bt_str *str = b ? &bt_str_uri_base64[enc] : &bt_str_uri_charset[enc];
        int m = literal_match(str, c, end);
        if (m == 0)
            return 0;
        if (m > 0) {
            *pos = c + str->len;
            if (b)
                ctx->flags |= kBase64;
            ctx->state = b ? 2 : 4;
            return -1;
        }
    }
    *pos = c + w;
    ctx->state = 2;
    return -1;
}

int charset_space(scan_ctx *ctx, const uint8_t *, const uint8_t *p, const uint8_t *end, const uint8_t **pos, int enc)
{
    const uint8_t *c = skip_space(p, end, pos, enc);
    if (!c)
        return 0;
    const uint32_t u = unit_at(c, enc);
    *pos = c + bt_unit_width(enc);
    ctx->state = u == '=' ? 5 : u == ',' ? 6 : 3;
    return -1;
}

int charset_value(scan_ctx *ctx, const uint8_t *, const uint8_t *p, const uint8_t *end, const uint8_t **pos, int enc)
{
    const uint8_t *c = skip_space(p, end, pos, enc);
    if (!c)
        return 0;
    const uint32_t u = unit_at(c, enc);
    if (u == ',' || u == ';')
        return after_delimiter(ctx, c, pos, enc);
    const bt_str *e = nullptr;
    int r = group_match(&bt_gstrs_uri_charset_tags[enc], ctx, c, end, &e);
    if (!e) {
        if (r == 0)
            return 0;
        *pos = c + bt_unit_width(enc);
        ctx->state = 3;
        return -1;
    }
    if (e->id == 24)
        ctx->flags |= kUtf16Le;
    else if (e->id == 25)
        ctx->flags |= kUtf16Be;
    *pos = c + e->len;
    ctx->state = 3;
    return -1;
}

int content_start(scan_ctx *ctx, const uint8_t *, const uint8_t *p, const uint8_t *end, const uint8_t **pos, int enc)
{
    const uint8_t *c = skip_space(p, end, pos, enc);
    if (!c)
        return 0;
    ctx->state = 7;
    replace_child(ctx);
    return -1;
}

// The base64 decoder drops a group that the end of the data cut short. Bodies often leave out the "="
// padding, so at the end of the data a tail of two or three base64 characters (white space between them
// allowed) is completed with "=" and decoded. Returns the padded tail's length in out, or 0.
int pad_base64_tail(const uint8_t *p, int n, int enc, uint8_t *out, int room)
{
    const int w = bt_unit_width(enc);
    int chars = 0;
    for (int i = 0; i < n; i += w) {
        uint32_t u = unit_at(p + i, enc);
        if (u == ' ' || u == '\t' || u == '\n' || u == '\r' || u == '\f' || u == 0x0B)
            continue;
        if (!(is_letter(u) || is_digit(u) || u == '+' || u == '/'))
            return 0;
        chars++;
    }
    const int pad = 4 - chars;
    if ((chars != 2 && chars != 3) || n + pad * w > room)
        return 0;
    memcpy(out, p, (size_t)n);
    for (int i = 0; i < pad; i++)
        bt_put_value(out + n + i * w, w, '=', enc);
    return n + pad * w;
}

// State 7: the content, decoded as it arrives into the child, which reads it as HTML.
int content(scan_ctx *ctx, const uint8_t *, const uint8_t *p, const uint8_t *end, const uint8_t **pos, int enc)
{
    const uint64_t flags = ctx->flags;
    // Without a declared charset the decoded bytes are sniffed; a short UTF-16 body is still decided at the
    // end of the data.
    const int scan_enc = (flags & kUtf16Le) ? 1 : (flags & kUtf16Be) ? 2 : (flags & kEightBit) ? 0 : -1;
    const bool final = (flags & SCAN_FLAG_EOD) != 0;
    const bool base64 = (flags & kBase64) != 0;
    const scan_decoder_fn decoder = base64 ? pre_scan_base64_decode : pre_scan_url_decode;
    // The child hears of the end with its last piece; at the end a base64 body first gives up its whole
    // groups, so what is left is the unpadded tail.
    if (final && !base64 && ctx->child)
        ctx->child->flags |= SCAN_FLAG_EOD;
    int consumed = 0;
    // Until the end the last character stays here: the end of the URI may come with no bytes at all, and
    // then only what this context still holds lets it pass the end on to the content's reader.
    const int n = final ? (int)(end - p) : (int)(end - p) - bt_unit_width(enc);
    if (n <= 0)
        return 0;
    int r = feed_child_as(ctx, decoder, scan_html_buf_for_active_content, p, n, enc, scan_enc,
                          final && !base64 ? SCAN_DECODE_FINAL : 0, &consumed);
    if (consumed > n)
        consumed = n;
    if (r <= 0 && final && base64) {
        uint8_t tail[64];
        int t = pad_base64_tail(p + consumed, n - consumed, enc, tail, (int)sizeof(tail));
        int used = 0;
        if (ctx->child)
            ctx->child->flags |= SCAN_FLAG_EOD;
        if (t > 0)
            r = feed_child_as(ctx, decoder, scan_html_buf_for_active_content, tail, t, enc, scan_enc,
                              SCAN_DECODE_FINAL, &used);
        else
            r = feed_child_as(ctx, decoder, scan_html_buf_for_active_content, p + consumed, n - consumed, enc,
                              scan_enc, SCAN_DECODE_FINAL, &used);
        consumed = n;
    }
    *pos = p + consumed;
    return r > 0 ? r : 0;
}

const HtmlState kUriStates[] = {
    {"scan_uri_keyword", keyword},
    {"scan_uri_data_mime_type", mime_type},
    {"scan_uri_data_attr", attr},
    {"scan_uri_data_attr_space", attr_space},
    {"scan_uri_data_attr_charset_space", charset_space},
    {"scan_uri_data_attr_charset_value", charset_value},
    {"scan_uri_data_content", content_start},
    {"scan_uri_data", content},
};

}  // namespace

extern "C" {

int scan_uri_buf_for_active_content(scan_ctx *ctx, const uint8_t *lookbehind, const uint8_t *data, int len,
                                    const uint8_t **pos, int enc)
{
    return run_state(kUriStates, sizeof(kUriStates) / sizeof(kUriStates[0]), ctx, lookbehind, data, len, pos, enc);
}

}  // extern "C"
