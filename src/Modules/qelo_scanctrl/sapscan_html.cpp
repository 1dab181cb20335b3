// The HTML markup machine reads markup as a browser would, one construct per call and across chunk ends, and
// keeps everything it knows in the context (state, flags, state3/state4, the child that reads a value).
// Names are matched as they stand; only what goes to a child is decoded, by the child's decoder. Values and
// raw text are streamed to the child piece by piece, so nothing has a length limit.
#include "sapscan_html.h"

#include "sapscan_html_util.h"
#include "sapscan_tables.h"

using namespace sapscan_html;

namespace {

// Character classes of bt_chars_html_chars.
constexpr uint16_t kGt = 0x001;
constexpr uint16_t kSpace = 0x002;
constexpr uint16_t kSquote = 0x004;
constexpr uint16_t kDquote = 0x008;
constexpr uint16_t kEqual = 0x010;
constexpr uint16_t kSlash = 0x020;
constexpr uint16_t kNulVt = 0x040;
constexpr uint16_t kNul = 0x080;
constexpr uint16_t kLt = 0x100;
constexpr uint16_t kBquote = 0x200;
// What may follow an attribute name, in every mode.
constexpr uint16_t kAttrNameEnd = kSpace | kSlash | kEqual | kGt | kNulVt;

constexpr int kIdPcdataComment = 12;
constexpr int kIdCommentClosed = 46;  // a "-->" closed a comment inside raw text; never returned

inline bool ie_mode(const scan_ctx *ctx) { return (ctx->flags & HTML_FLAG_IE_MODE) != 0; }
inline bool ie_ish(const scan_ctx *ctx) { return (ctx->flags & HTML_IE_ISH) != 0; }
inline bool ie_fork(const scan_ctx *ctx) { return (ctx->flags & HTML_FLAG_FORK_IE) != 0; }
inline uint16_t cls(const uint8_t *p, int enc) { return class_at(bt_chars_html_chars, p, enc); }

int find(uint16_t classes, const uint8_t *p, const uint8_t *end, int enc)
{
    return bt_chars_find(bt_chars_html_chars, classes, p, (int)(end - p), enc);
}

int skip(uint16_t classes, const uint8_t *p, const uint8_t *end, int enc)
{
    return bt_chars_skip(bt_chars_html_chars, classes, p, (int)(end - p), enc);
}

// After the ">" of a tag. What the tag opened decides what is read next: a style sheet or raw text (state
// 9), the content of an xsl:attribute (state 0 with a child that receives it), or plain text.
int tag_end(scan_ctx *ctx, const uint8_t *after, const uint8_t **pos)
{
    const uint64_t flags = ctx->flags;
    const uint64_t kept = flags & ~HTML_TAG_END_CLEAR;
    ctx->flags = kept;
    if (flags & HTML_FLAG_STYLE) {
        ctx->state = 9;
        replace_child(ctx);
    } else if (flags & HTML_FLAG_PCDATA) {
        ctx->state = 9;
        free_child(ctx);
    } else if (flags & HTML_FLAG_XSL_ATTRIBUTE) {
        ctx->state = 0;
        ctx->flags |= HTML_FLAG_XSL_CONTENT;
        replace_child(ctx);
    } else {
        ctx->state = 0;
        free_child(ctx);
    }
    *pos = after;
    return -1;
}

int attr_end(scan_ctx *ctx, const uint8_t *at, const uint8_t **pos)
{
    ctx->flags &= ~HTML_ATTR_END_CLEAR;
    free_child(ctx);
    ctx->state = 2;
    *pos = at;
    return -1;
}

// An attribute name (or event handler) matched at p: the entry counts only when a delimiter follows it.
// Returns 1 with *entry set when it is delimited, 0 to wait, -1 when there is no delimited entry.
int match_name(const bt_gstrs *group, scan_ctx *ctx, const uint8_t *p, const uint8_t *end, int enc,
               const bt_str **entry)
{
    *entry = nullptr;
    int r = group_match(group, ctx, p, end, entry);
    if (*entry) {
        const uint8_t *after = p + (*entry)->len;
        if (after + bt_unit_width(enc) > end)
            return 0;
        return (cls(after, enc) & kAttrNameEnd) ? 1 : -1;
    }
    return r == 0 ? 0 : -1;
}

// States 1 and 3: the rest of a tag name or of an attribute name.
int read_name(scan_ctx *ctx, const uint8_t *p, const uint8_t *end, const uint8_t **pos, int enc, bool attribute)
{
    const int w = bt_unit_width(enc);
    const uint8_t *c = p + find(kGt | kSpace | kSlash | kNulVt | (attribute ? kEqual : 0), p, end, enc);
    *pos = c;
    if (c >= end)
        return 0;
    uint16_t k = cls(c, enc);
    if (k & kGt)
        return tag_end(ctx, c + w, pos);
    if ((k & kNulVt) && !ie_mode(ctx)) {
        if (!ie_fork(ctx))
            return -3;
        *pos = c + w;  // the IE-mode reading takes care of it
        return -1;
    }
    *pos = c + w;
    if (attribute && (k & kEqual)) {
        ctx->state = 5;
        return -1;
    }
    if (attribute && (k & kSlash))
        return attr_end(ctx, c + w, pos);
    ctx->state = attribute ? 4 : 2;
    return -1;
}

int tag_name(scan_ctx *ctx, const uint8_t *, const uint8_t *p, const uint8_t *end, const uint8_t **pos, int enc)
{
    return read_name(ctx, p, end, pos, enc, false);
}

int attr_name(scan_ctx *ctx, const uint8_t *, const uint8_t *p, const uint8_t *end, const uint8_t **pos, int enc)
{
    return read_name(ctx, p, end, pos, enc, true);
}

// State 4: blanks between an attribute name and "=".
int attr_space_equal(scan_ctx *ctx, const uint8_t *, const uint8_t *p, const uint8_t *end, const uint8_t **pos, int enc)
{
    const int w = bt_unit_width(enc);
    const uint8_t *c = p + skip(ie_mode(ctx) ? (kSpace | kNulVt) : kSpace, p, end, enc);
    *pos = c;
    if (c >= end)
        return 0;
    uint16_t k = cls(c, enc);
    if (k & kEqual) {
        *pos = c + w;
        ctx->state = 5;
        return -1;
    }
    if (k & kGt)
        return tag_end(ctx, c + w, pos);
    if (k & kSlash)
        return attr_end(ctx, c + w, pos);
    if ((k & kNulVt) && !ie_ish(ctx))
        return -3;
    return attr_end(ctx, c, pos);
}

// A value opens: a value of a kind that a child reads gets a fresh child.
void open_value(scan_ctx *ctx)
{
    if (ctx->flags & HTML_VALUE_KINDS)
        replace_child(ctx);
}

int open_quoted_value(scan_ctx *ctx, uint64_t quote_bit, const uint8_t *after, const uint8_t **pos)
{
    *pos = after;
    ctx->state = 6;
    ctx->flags |= quote_bit;
    open_value(ctx);
    return (ctx->flags & HTML_FLAG_FORK_OPEN_QUOTE) ? -1 : -SCAN_FORK_OPEN_QUOTE;
}

// State 5: blanks between "=" and the value, then the value's opening.
int attr_equal_space(scan_ctx *ctx, const uint8_t *, const uint8_t *p, const uint8_t *end, const uint8_t **pos, int enc)
{
    const int w = bt_unit_width(enc);
    const uint8_t *c = p + skip(ie_mode(ctx) ? (kSpace | kNulVt) : kSpace, p, end, enc);
    *pos = c;
    if (c >= end)
        return 0;
    uint16_t k = cls(c, enc);
    if (k & kSquote)
        return open_quoted_value(ctx, HTML_FLAG_SQUOTE, c + w, pos);
    if (k & kDquote)
        return open_quoted_value(ctx, HTML_FLAG_DQUOTE, c + w, pos);
    if (k & kGt)
        return tag_end(ctx, c + w, pos);
    if (k & kBquote) {
        if (ie_mode(ctx))
            return open_quoted_value(ctx, HTML_FLAG_BQUOTE, c + w, pos);
        if (!ie_fork(ctx))
            return -3;
    } else if ((k & kNulVt) && !ie_ish(ctx)) {
        return -3;
    }
    // An unquoted value starts at c.
    ctx->state = 6;
    open_value(ctx);
    return -1;
}

struct ValueReader {
    uint64_t bit;
    scan_decoder_fn decoder;
    scan_scanner_fn scanner;
    unsigned end_complete;
    unsigned end_incomplete;
};

// State 6: an attribute value, streamed to the child that its kind asks for.
int attr_value(scan_ctx *ctx, const uint8_t *, const uint8_t *p, const uint8_t *end, const uint8_t **pos, int enc)
{
    const int w = bt_unit_width(enc);
    const uint64_t flags = ctx->flags;
    uint16_t ends;
    if (flags & (HTML_FLAG_SQUOTE | HTML_FLAG_DQUOTE | HTML_FLAG_BQUOTE)) {
        ends = (flags & HTML_FLAG_SQUOTE) ? kSquote : (flags & HTML_FLAG_DQUOTE) ? kDquote : kBquote;
        if (!ie_fork(ctx))
            ends |= kNul;
    } else if (ie_mode(ctx)) {
        ends = kGt | kSpace | kNulVt;
    } else {
        ends = kGt | kSpace | (ie_fork(ctx) ? 0 : kNulVt);
    }
    const uint8_t *c = p + find(ends, p, end, enc);
    const bool complete = c < end;
    if (complete) {
        if ((cls(c, enc) & kNulVt) && !ie_ish(ctx)) {
            *pos = c;
            return -3;
        }
        // The value did end here, so a reading that took its quote as never closed is void.
        ctx->pending_b = 0;
        if (flags & HTML_FLAG_FORK_OPEN_QUOTE)
            scan_html_finish_fork(ctx, SCAN_FORK_OPEN_QUOTE);
    }

    static const ValueReader kReaders[] = {
        {HTML_FLAG_VALUE_HTML, pre_scan_html_decode, scan_html_buf_for_active_content, 1, 0},
        {HTML_FLAG_VALUE_URI, pre_scan_html_decode, scan_uri_buf_for_active_content, 3, 2},
        {HTML_FLAG_VALUE_META_CONTENT, pre_scan_html_decode, scan_meta_content_buf_for_active_content, 3, 2},
        {HTML_FLAG_VALUE_CSS, pre_scan_css, scan_css_buf_for_active_content, 3, 2},
        {HTML_FLAG_VALUE_XSL_NAME, pre_scan_html_decode, scan_attr_value_buf_for_active_content, 1, 0},
        {HTML_FLAG_VALUE_CHARSET, pre_scan_html_decode, scan_attr_value_buf_for_active_content, 1, 0},
    };
    const ValueReader *reader = nullptr;
    for (const auto &r : kReaders) {
        if (flags & r.bit) {
            reader = &r;
            break;
        }
    }
    const int n = (int)(c - p);
    int consumed = n;
    int result = 0;
    scan_ctx *child = ctx->child;
    if (reader && child) {
        if (complete)
            child->flags |= SCAN_FLAG_EOD;
        if (reader->bit == HTML_FLAG_VALUE_URI) {
            if (flags & HTML_FLAG_XML_STYLESHEET)
                child->flags |= HTML_FLAG_STYLESHEET_HREF;
            if (flags & HTML_FLAG_COLLECT_HREF)
                child->flags |= SCAN_FLAG_COLLECT;
        } else if (reader->bit == HTML_FLAG_VALUE_XSL_NAME) {
            child->state = (flags & HTML_FLAG_XSL_ELEMENT) ? 1 : 2;
        } else if (reader->bit == HTML_FLAG_VALUE_CHARSET) {
            child->state = 3;
        }
    }
    if (reader) {
        result = feed_child(ctx, reader->decoder, reader->scanner, p, n, enc,
                            complete ? reader->end_complete : reader->end_incomplete, &consumed);
        child = ctx->child;
        if (child && reader->bit == HTML_FLAG_VALUE_XSL_NAME) {
            if (flags & HTML_FLAG_XSL_ATTRIBUTE)
                ctx->flags = (ctx->flags & ~(HTML_FLAG_XSL_SRCDOC | HTML_FLAG_XSL_URI)) |
                             (child->flags & (HTML_FLAG_XSL_SRCDOC | HTML_FLAG_XSL_URI));
            if (child->state == 0)
                ctx->flags &= ~HTML_FLAG_VALUE_XSL_NAME;
        } else if (child && reader->bit == HTML_FLAG_VALUE_CHARSET && child->state == 0) {
            ctx->flags &= ~HTML_FLAG_VALUE_CHARSET;
        }
    }
    if (result > 0) {
        *pos = p + n;
        return result;
    }
    if (!complete) {
        *pos = p + (consumed < n ? consumed : n);
        return 0;
    }
    if (cls(c, enc) & kGt)
        return tag_end(ctx, c + w, pos);
    return attr_end(ctx, c + w, pos);
}

// True when the search string matches the bytes at at (which may lie in the look-behind).
bool match_at(const bt_str *str, const uint8_t *lb, const uint8_t *at, const uint8_t *end)
{
    if (!lb || at < lb)
        return false;
    int m = 0;
    return bt_str_match(str, at, (int)(end - at), &m) == 0 && m == 1;
}

// State 7: a comment started by "<!--"; only its closing is of interest.
int ml_comment(scan_ctx *ctx, const uint8_t *lb, const uint8_t *p, const uint8_t *end, const uint8_t **pos, int enc)
{
    const int w = bt_unit_width(enc);
    const uint8_t *c = p + find(ie_ish(ctx) ? kGt : (kGt | kNul), p, end, enc);
    *pos = c;
    if (c >= end)
        return 0;
    if (cls(c, enc) & kNul)
        return -3;
    *pos = c + w;
    if (!lb || c - 3 * w < lb)
        return -1;
    if (match_at(&bt_str_html_comment_excl_end[enc], lb, c - 3 * w, end)) {
        // "--!>" closes the comment for the standard reading only.
        if (ie_mode(ctx))
            return -1;
        if (!ie_fork(ctx)) {
            *pos = c;
            return -3;
        }
        ctx->state = 0;
        return -1;
    }
    if (match_at(&bt_str_html_comment_end[enc], lb, c - 2 * w, end)) {
        if (ctx->flags & HTML_FLAG_FORK_OPEN_COMMENT)
            scan_html_finish_fork(ctx, SCAN_FORK_OPEN_COMMENT);
        ctx->state = 0;
        ctx->pending_a = 0;
    }
    return -1;
}

// State 8: a construct that ends at the next ">", which state 0 then reads as text.
int sl_comment(scan_ctx *ctx, const uint8_t *, const uint8_t *p, const uint8_t *end, const uint8_t **pos, int enc)
{
    const uint8_t *c = p + find(kGt, p, end, enc);
    *pos = c;
    if (c >= end)
        return 0;
    if (ctx->flags & HTML_FLAG_COND_REVEAL_SKIP) {
        ctx->flags &= ~HTML_FLAG_COND_REVEAL_SKIP;
        ctx->state = 10;
    } else {
        ctx->state = 0;
    }
    return -1;
}

inline bool ignorable_element(int id) { return id == 16 || id == 32 || id == 33; }

// Raw text of an element that may be ignored (iframe, noframes, noscript) holds markup a browser could read:
// an ignored-block reading is asked for unless this is one or one exists.
inline bool wants_ignored_block(const scan_ctx *ctx)
{
    return ignorable_element(ctx->state3) && !(ctx->flags & (HTML_FLAG_IGNORED_BLOCK | HTML_FLAG_FORK_IGNORED));
}

// Decision step of state 9: how many bytes the raw text takes now (n) and what ends it (h).
void find_pcdata_tag(scan_ctx *ctx, const uint8_t *lb, const uint8_t *p, const uint8_t *end, int enc, int *n,
                     int *h)
{
    const int w = bt_unit_width(enc);
    uint16_t classes = kLt;
    if (!ie_ish(ctx))
        classes |= kNul;
    if (ctx->flags & HTML_FLAG_PCDATA_COMMENT)
        classes |= kGt;
    const int i = find(classes, p, end, enc);
    const uint8_t *c = p + i;
    if (c >= end) {
        *n = i;
        *h = 0;
        return;
    }
    uint16_t k = cls(c, enc);
    if (k & kLt) {
        const bt_str *e = nullptr;
        int r = group_match(&bt_gstrs_html_pcdata_end_tags[enc], ctx, c, end, &e);
        if (e && e->id == ctx->state3) {
            if ((ctx->flags & HTML_FLAG_PCDATA_COMMENT) && !(ctx->flags & HTML_FLAG_FORK_PCDATA_COMMENT) &&
                ctx->kind != SCAN_FORK_PCDATA_COMMENT) {
                *n = i, *h = -SCAN_FORK_PCDATA_COMMENT;
            } else {
                *n = i + e->len, *h = e->id;
            }
        } else if (e) {
            if (wants_ignored_block(ctx))
                *n = i, *h = -SCAN_FORK_IGNORED;
            else
                *n = i + e->len, *h = e->id;
        } else if (r == 0) {
            *n = i, *h = 0;
        } else if (wants_ignored_block(ctx)) {
            *n = i, *h = -SCAN_FORK_IGNORED;
        } else {
            *n = i + w, *h = -1;
        }
    } else if (k & kGt) {
        *n = i + w;
        *h = match_at(&bt_str_html_comment_end[enc], lb, c - 2 * w, end) ? kIdCommentClosed : -1;
    } else {
        *n = i;
        *h = -3;
    }
}

// State 9: raw text of script, style, textarea, title, iframe, noframes and noscript.
int pcdata(scan_ctx *ctx, const uint8_t *lb, const uint8_t *p, const uint8_t *end, const uint8_t **pos, int enc)
{
    int n = 0, h = 0;
    find_pcdata_tag(ctx, lb, p, end, enc, &n, &h);
    QELO_LOG_AT(QELO_LOG_DEBUG, __FILE_NAME__, __LINE__, "find_pcdata_tag", "[%d:%d]:n=%d,h=%d @%jd/%jd\n",
                ctx->kind, ctx->depth, n, h, stream_pos(ctx, p), (intmax_t)ctx->total);
    *pos = p;
    if (ctx->state3 == 30 && ctx->child) {
        // Only the style element's own end tag ends the style sheet. A "<" or "<!--" inside it (old pages
        // wrap style sheets in comments) is more style text: taken as the end, it would make the child decide
        // a keyword or a "/" cut by the chunk's end as if nothing followed.
        const bool last = h == ctx->state3;
        if (last)
            ctx->child->flags |= SCAN_FLAG_EOD;
        int consumed = n;
        int r = feed_child(ctx, pre_scan_css, scan_css_buf_for_active_content, p, n, enc, last ? 3u : 2u,
                           &consumed);
        if (r > 0)
            return r;
        if (h == 0 && consumed < n) {
            *pos = p + consumed;
            return 0;
        }
    }
    if (h < 0) {
        *pos = p + n;
        return h;
    }
    if (h != 0 && h == ctx->state3) {
        *pos = p + n;
        if (!(ctx->kind == SCAN_FORK_PCDATA_COMMENT && (ctx->flags & HTML_FLAG_PCDATA_COMMENT))) {
            ctx->state = 2;
            ctx->flags &= ~(HTML_FLAG_PCDATA | HTML_FLAG_PCDATA_COMMENT);
            ctx->state3 = 0;
        }
        return -1;
    }
    if (h == kIdPcdataComment) {
        *pos = p + n;
        ctx->flags |= HTML_FLAG_PCDATA_COMMENT;
        return -1;
    }
    if (h == kIdCommentClosed) {
        *pos = p + n;
        ctx->flags &= ~HTML_FLAG_PCDATA_COMMENT;
        return -1;
    }
    if (n == 0)
        return 0;
    *pos = p + n;
    return -1;
}

// State 10: a revealed conditional block this reading excludes, up to "<![endif]>".
int excluding_cond_reveal(scan_ctx *ctx, const uint8_t *, const uint8_t *p, const uint8_t *end, const uint8_t **pos, int enc)
{
    const bt_str *str = &bt_str_html_cond_reveal_end[enc];
    int matched = 0;
    int off = bt_str_search(str, p, (int)(end - p), enc, &matched);
    if (!matched) {
        *pos = p + off;
        return 0;
    }
    const scan_ctx *parent = ctx->parent;
    if (parent && parent->state == 0 && parent->state4 == 0 && ctx->state4 == 0)
        ctx->flags |= SCAN_FLAG_STUCK;  // this reading has rejoined its owner's
    *pos = p + off + str->len;
    ctx->state = 0;
    ctx->flags &= ~HTML_FLAG_PCDATA;
    ctx->state3 = 0;
    return -1;
}

int data_state(scan_ctx *ctx, const uint8_t *, const uint8_t *p, const uint8_t *end, const uint8_t **pos, int enc)
{
    return scan_html_data(ctx, p, (int)(end - p), pos, enc);
}

int elem_state(scan_ctx *ctx, const uint8_t *, const uint8_t *p, const uint8_t *end, const uint8_t **pos, int enc)
{
    return scan_html_elem(ctx, p, (int)(end - p), pos, enc);
}

const HtmlState kStates[] = {
    {"scan_html_data", data_state},
    {"scan_html_tag_name", tag_name},
    {"scan_html_elem", elem_state},
    {"scan_html_attr_name", attr_name},
    {"scan_html_attr_space_equal", attr_space_equal},
    {"scan_html_attr_equal_space", attr_equal_space},
    {"scan_html_attr_value", attr_value},
    {"scan_html_ml_comment", ml_comment},
    {"scan_html_sl_comment", sl_comment},
    {"scan_html_pcdata", pcdata},
    {"scan_html_excluding_cond_reveal", excluding_cond_reveal},
};

}  // namespace

extern "C" {

void scan_html_finish_fork(scan_ctx *ctx, int kind)
{
    for (scan_fork *f = ctx->forks; f; f = f->next) {
        if (f->ctx && f->ctx->kind == kind) {
            f->ctx->flags |= SCAN_FLAG_STUCK;
            return;
        }
    }
}

int scan_html_elem(scan_ctx *ctx, const uint8_t *data, int len, const uint8_t **pos, int enc)
{
    len = bt_cut_len(len, enc);
    const int w = bt_unit_width(enc);
    const uint8_t *end = data + len;
    const uint8_t *c = data + skip(ie_mode(ctx) ? (kSpace | kSlash | kNulVt) : (kSpace | kSlash), data, end, enc);
    *pos = c;
    if (c >= end)
        return 0;
    const uint16_t k = cls(c, enc);
    const uint32_t u = unit_at(c, enc);
    if ((k & kNulVt) && !ie_mode(ctx) && !ie_ish(ctx))
        return -3;
    if (k & kEqual) {
        if (ie_mode(ctx)) {
            *pos = c + w;
            ctx->state = 5;
            return -1;
        }
        if (ie_fork(ctx)) {
            *pos = c + w;
            ctx->state = 3;
            return -1;
        }
        return -3;
    }
    if (k & kGt)
        return tag_end(ctx, c + w, pos);

    const bool event = u == 'o' || u == 'O';
    const bt_str *e = nullptr;
    int m = match_name(event ? &bt_gstrs_html_event_tags[enc] : &bt_gstrs_html_attr_tags[enc], ctx, c, end, enc, &e);
    if (m == 0)
        return 0;
    ctx->state = 3;
    if (m < 0) {
        *pos = c + w;
        return -1;
    }
    *pos = c + e->len;
    if (event)
        return e->id;
    switch (e->id) {
    case 17:
        if (ctx->flags & HTML_FLAG_IFRAME)
            ctx->flags |= HTML_FLAG_VALUE_HTML;
        break;
    case 18:
        ctx->flags |= HTML_FLAG_VALUE_URI;
        if ((ctx->flags & HTML_FLAG_XML_STYLESHEET) && ctx->collect_len == 0)
            ctx->flags |= HTML_FLAG_COLLECT_HREF;
        break;
    case 28:
        if (ctx->flags & (HTML_FLAG_XSL_ELEMENT | HTML_FLAG_XSL_ATTRIBUTE))
            ctx->flags |= HTML_FLAG_VALUE_XSL_NAME;
        break;
    case 35: ctx->flags |= HTML_FLAG_VALUE_META_CONTENT; break;
    case 36:
        if (ctx->flags & HTML_FLAG_META)
            ctx->flags |= HTML_FLAG_VALUE_CHARSET;
        break;
    case 40: ctx->flags |= HTML_FLAG_VALUE_CSS; break;
    default: break;
    }
    return -1;
}

int scan_html_buf_for_active_content(scan_ctx *ctx, const uint8_t *lookbehind, const uint8_t *data, int len,
                                     const uint8_t **pos, int enc)
{
    return run_state(kStates, sizeof(kStates) / sizeof(kStates[0]), ctx, lookbehind, data, len, pos, enc);
}

}  // extern "C"
