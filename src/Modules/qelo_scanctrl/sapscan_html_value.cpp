// The two small machines that read attribute values for the markup machine, on its child context: the names
// XSLT instructions build and a meta charset (one decision each), and a meta element's content as a list of
// keyword=value items. Both report to the HTML context through its flags (bits 9, 10 and 19).
#include "sapscan_html.h"
#include "sapscan_html_util.h"
#include "sapscan_tables.h"

using namespace sapscan_html;

namespace {

// Class bits of bt_chars_meta_content_chars: spaces are skipped before a keyword and around "=",
// and a delimiter ends an item in state 1.
constexpr uint16_t kMetaSpace = 0x1;
constexpr uint16_t kMetaDelimiter = 0x2;

// First letters of the two schemes meta_scheme handles, "data:" and "javascript:"; the group
// lookup settles the rest.
inline bool is_d_or_j(uint32_t u) { return u == 'd' || u == 'D' || u == 'j' || u == 'J'; }
inline bool is_u(uint32_t u) { return u == 'u' || u == 'U'; }
inline bool is_c(uint32_t u) { return u == 'c' || u == 'C'; }

// The flag goes on the parent, where the markup machine's state 0 turns it into a UTF-7 fork; a
// context without a parent records nothing.
void declare_utf7(scan_ctx *ctx)
{
    if (ctx->parent)
        ctx->parent->flags |= HTML_FLAG_UTF7_DECLARED;
}

// State 1: the name of the element an xsl:element builds. A prefix is enough.
int xsl_elem(scan_ctx *ctx, const uint8_t *, const uint8_t *p, const uint8_t *end, const uint8_t **pos, int enc)
{
    const bt_str *e = nullptr;
    int r = group_match(&bt_gstrs_html_xsl_script_tags[enc], ctx, p, end, &e);
    // A matched entry's id is the call's result as it stands.
    if (e)
        return e->id;
    // No entry yet but the bytes may still begin one: nothing is consumed and the call waits for
    // more data.
    if (r == 0)
        return 0;
    // No entry can start here, so state 0 consumes the rest of the value on the next call.
    ctx->state = 0;
    *pos = p;
    return -1;
}

// State 2: the name of the attribute an xsl:attribute builds.
int xsl_attr(scan_ctx *ctx, const uint8_t *, const uint8_t *p, const uint8_t *end, const uint8_t **pos, int enc)
{
    const int w = bt_unit_width(enc);
    const uint32_t u = unit_at(p, enc);
    // Names beginning with "o" are looked up in the event group, all others in the attribute
    // group.
    const bt_gstrs *group = (u == 'o' || u == 'O') ? &bt_gstrs_html_event_tags[enc] : &bt_gstrs_html_attr_tags[enc];
    const bt_str *e = nullptr;
    int r = group_match(group, ctx, p, end, &e);
    if (!e) {
        if (r == 0)
            return 0;
        *pos = p + w;
        ctx->state = 0;
        return -1;
    }
    const uint8_t *after = p + e->len;
    // The name reaches the end of the data: with more to come the next character could still
    // lengthen it, so wait; at end of data the name counts as complete.
    if (after + w > end) {
        if (!(ctx->flags & SCAN_FLAG_EOD))
            return 0;
    } else {
        uint32_t next = unit_at(after, enc);
        // A letter or digit right after the match means a longer name that only begins with the
        // entry, e.g. a 3-character entry followed by "x", so it is no match.
        if (is_letter(next) || is_digit(next)) {
            *pos = after;
            ctx->state = 0;
            return -1;
        }
    }
    switch (e->id) {
    case 28:
        *pos = after;
        ctx->state = 0;
        return -1;
    // Ids 17 and 18 only record in this context's flags which kind of content follows; state 2 is
    // kept and the position moves past the name.
    case 17:
        ctx->flags |= HTML_FLAG_XSL_SRCDOC;
        *pos = after;
        return -1;
    case 18:
        ctx->flags |= HTML_FLAG_XSL_URI;
        *pos = after;
        return -1;
    default: return e->id;
    }
}

// State 3: a meta charset; only "utf-7" matters.
int meta_charset(scan_ctx *ctx, const uint8_t *, const uint8_t *p, const uint8_t *end, const uint8_t **pos, int enc)
{
    int m = 0;
    // Returns 0 while the bytes agree with "utf-7"; m is set only once the whole string is
    // present, so m == 0 means too few bytes yet.
    if (bt_str_match(&bt_str_meta_content_utf7[enc], p, (int)(end - p), &m) == 0) {
        if (!m)
            return 0;
        // The position stays at p and state 0 consumes the rest of the value.
        declare_utf7(ctx);
        ctx->state = 0;
        return -1;
    }
    *pos = p + bt_unit_width(enc);
    ctx->state = 0;
    return -1;
}

// A URI scheme at a "d" or "j": "data:" hands the URI to a child (state 4), "javascript:" is a verdict.
int meta_scheme(scan_ctx *ctx, const uint8_t *p, const uint8_t *end, const uint8_t **pos, int enc)
{
    const bt_str *e = nullptr;
    int r = group_match(&bt_gstrs_uri_scheme_tags[enc], ctx, p, end, &e);
    if (e) {
        // Any other scheme id is returned as the verdict; id 19 ("data:") starts state 4 with a
        // fresh child, replacing an earlier one.
        if (e->id != 19)
            return e->id;
        ctx->state = 4;
        replace_child(ctx);
        return -1;  // the position stays at "data:", which the child receives
    }
    // With r == 0 the call waits; on a mismatch one character is skipped and state 1 looks for the
    // item's delimiter.
    if (r == 0)
        return 0;
    *pos = p + bt_unit_width(enc);
    ctx->state = 1;
    return -1;
}

// Moves past one character into state 1 (skip to the next item).
int skip_item(scan_ctx *ctx, const uint8_t *p, const uint8_t **pos, int enc)
{
    *pos = p + bt_unit_width(enc);
    ctx->state = 1;
    return -1;
}

// State 0: skips spaces and reads an item's keyword. For "url=x", the literal match moves past
// "url", sets META_FLAG_URL and enters state 2, which expects "=".
int meta_keyword(scan_ctx *ctx, const uint8_t *, const uint8_t *p, const uint8_t *end, const uint8_t **pos, int enc)
{
    const uint8_t *c = p + bt_chars_skip(bt_chars_meta_content_chars, kMetaSpace, p, (int)(end - p), enc);
    *pos = c;
    // Only spaces are left: they are consumed and the call waits.
    if (c >= end)
        return 0;
    const uint32_t u = unit_at(c, enc);
    if (is_d_or_j(u))
        return meta_scheme(ctx, c, end, pos, enc);
    if (is_u(u) || is_c(u)) {
        const bt_str *str = is_u(u) ? &bt_str_meta_content_url[enc] : &bt_str_meta_content_charset[enc];
        // 0 waits for more bytes, -1 skips the item, 1 accepts the keyword.
        int m = literal_match(str, c, end);
        if (m == 0)
            return 0;
        if (m < 0)
            return skip_item(ctx, c, pos, enc);
        *pos = c + str->len;
        // The flag lasts until state 1 reaches a delimiter; state 3 uses it to decide which values
        // the keyword allows.
        ctx->flags |= is_u(u) ? META_FLAG_URL : META_FLAG_CHARSET;
        ctx->state = 2;
        return -1;
    }
    return skip_item(ctx, c, pos, enc);
}

// State 1: consumes up to and including the next delimiter, then starts a new item at state 0;
// with no delimiter the whole chunk is consumed.
int meta_content(scan_ctx *ctx, const uint8_t *, const uint8_t *p, const uint8_t *end, const uint8_t **pos, int enc)
{
    const uint8_t *c = p + bt_chars_find(bt_chars_meta_content_chars, kMetaDelimiter, p, (int)(end - p), enc);
    QELO_LOG(QELO_LOG_DEBUG, "[%d:%d]:meta_content_delimiter @%jd/%jd\n", ctx->kind, ctx->depth, stream_pos(ctx, c),
             (intmax_t)ctx->total);
    if (c >= end) {
        *pos = end;
        return 0;
    }
    *pos = c + bt_unit_width(enc);
    // Clearing here keeps a url or charset keyword from applying to the next item's value.
    ctx->flags &= ~(META_FLAG_URL | META_FLAG_CHARSET);
    ctx->state = 0;
    return -1;
}

// State 2: past spaces, "=" leads to the value in state 3 and any other character to state 1;
// either way that character is consumed.
int meta_keyword_space(scan_ctx *ctx, const uint8_t *, const uint8_t *p, const uint8_t *end, const uint8_t **pos, int enc)
{
    const uint8_t *c = p + bt_chars_skip(bt_chars_meta_content_chars, kMetaSpace, p, (int)(end - p), enc);
    *pos = c;
    if (c >= end)
        return 0;
    *pos = c + bt_unit_width(enc);
    ctx->state = unit_at(c, enc) == '=' ? 3 : 1;
    return -1;
}

// State 3: the value after "=". A quote sets its flag and stays in state 3, so the next call skips
// the spaces after it; meta_uri later ends a data: URI at the matching quote.
int meta_equal_space(scan_ctx *ctx, const uint8_t *, const uint8_t *p, const uint8_t *end, const uint8_t **pos, int enc)
{
    const int w = bt_unit_width(enc);
    const uint8_t *c = p + bt_chars_skip(bt_chars_meta_content_chars, kMetaSpace, p, (int)(end - p), enc);
    *pos = c;
    if (c >= end)
        return 0;
    const uint32_t u = unit_at(c, enc);
    if (u == '\'' || u == '"') {
        *pos = c + w;
        ctx->flags |= u == '\'' ? META_FLAG_SQUOTE : META_FLAG_DQUOTE;
        return -1;
    }
    // "charset=utf-7" declares UTF-7 to the parent and skips to the next item; a mismatch skips
    // the item.
    if (is_u(u) && (ctx->flags & META_FLAG_CHARSET)) {
        const bt_str *str = &bt_str_meta_content_utf7[enc];
        int m = literal_match(str, c, end);
        if (m == 0)
            return 0;
        if (m < 0)
            return skip_item(ctx, c, pos, enc);
        declare_utf7(ctx);
        *pos = c + str->len;
        ctx->state = 1;
        return -1;
    }
    // After "url=", a "d" or "j" goes to the scheme lookup: "javascript:" gives a verdict, "data:"
    // opens state 4.
    if (is_d_or_j(u) && (ctx->flags & META_FLAG_URL))
        return meta_scheme(ctx, c, end, pos, enc);
    // A "u", "d" or "j" value keeps the keyword flags even though the item is skipped;
    // meta_content clears them at the delimiter.
    if (!is_u(u) && !is_d_or_j(u))
        ctx->flags &= ~(META_FLAG_URL | META_FLAG_CHARSET);
    return skip_item(ctx, c, pos, enc);
}

// State 4: a "data:" URI, streamed to the URI machine up to its closing quote.
int meta_uri(scan_ctx *ctx, const uint8_t *, const uint8_t *p, const uint8_t *end, const uint8_t **pos, int enc)
{
    // Without an open quote the URI has no end here, so each chunk is fed whole and never marked
    // complete.
    const uint8_t *c = end;
    if (ctx->flags & (META_FLAG_SQUOTE | META_FLAG_DQUOTE)) {
        const uint32_t quote = (ctx->flags & META_FLAG_SQUOTE) ? '\'' : '"';
        const int w = bt_unit_width(enc);
        // The search goes unit by unit; a quote not found, or a trailing partial unit, leaves c at
        // end.
        for (c = p; c + w <= end && unit_at(c, enc) != quote; c += w) {
        }
        if (c + w > end)
            c = end;
    }
    const bool complete = c < end;
    const int n = (int)(c - p);
    // At the closing quote the child is told its data ends, so feed_child gives it a final pass
    // over what it holds.
    if (complete && ctx->child)
        ctx->child->flags |= SCAN_FLAG_EOD;
    int consumed = n;
    int r = feed_child(ctx, scan_copy_decode, scan_uri_buf_for_active_content, p, n, enc, complete ? 1u : 0u,
                       &consumed);
    *pos = p + (consumed < n ? consumed : n);
    // Incomplete: the position advanced only by what the child took, and its result (0 to wait) is
    // returned.
    if (!complete)
        return r;
    if (r > 0)
        return r;
    *pos = c;
    ctx->state = 1;
    return -1;
}

// State 0 of the attribute-value machine (and any unknown state) consumes everything.
const HtmlState kAttrStates[] = {
    {"scan_attr_value", nullptr},
    {"scan_attr_value_xsl_elem", xsl_elem},
    {"scan_attr_value_xsl_attr", xsl_attr},
    {"scan_attr_value_meta_charset", meta_charset},
};

// Indexed by ctx->state, so the entry order is the state numbering the transitions use: 0 keyword,
// 1 skip to delimiter, 2 before "=", 3 after "=", 4 data: URI.
const HtmlState kMetaStates[] = {
    {"scan_meta_content_keyword", meta_keyword},
    {"scan_meta_content", meta_content},
    {"scan_meta_content_keyword_space", meta_keyword_space},
    {"scan_meta_content_equal_space", meta_equal_space},
    {"scan_meta_content_uri", meta_uri},
};

}  // namespace

extern "C" {

int scan_attr_value_buf_for_active_content(scan_ctx *ctx, const uint8_t *lookbehind, const uint8_t *data, int len,
                                           const uint8_t **pos, int enc)
{
    // run_state gets the table size, so state 0 here or any state past the table consumes the
    // whole buffer.
    return run_state(kAttrStates, sizeof(kAttrStates) / sizeof(kAttrStates[0]), ctx, lookbehind, data, len, pos, enc);
}

int scan_meta_content_buf_for_active_content(scan_ctx *ctx, const uint8_t *lookbehind, const uint8_t *data,
                                             int len, const uint8_t **pos, int enc)
{
    return run_state(kMetaStates, sizeof(kMetaStates) / sizeof(kMetaStates[0]), ctx, lookbehind, data, len, pos, enc);
}

}  // extern "C"
