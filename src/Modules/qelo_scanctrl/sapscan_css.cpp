// Style sheets: the decoder undoes character references and removes comments (a comment inside a keyword is
// a known way to hide it), carrying comment and string state across chunks; the machine reports
// "expression(" and hands every "url(" value to the URI machine.
#include "sapscan_html.h"
#include "sapscan_html_util.h"
#include "sapscan_tables.h"

#include <string.h>

using namespace sapscan_html;

namespace {

// Decoder state on the CSS context.
constexpr uint64_t kPendingSlash = 0x1000000000000ull;  // bit 48: a "/" ended the previous chunk
constexpr uint64_t kPendingStar = 0x2000000000000ull;   // bit 49: a "*" in a comment ended it
constexpr uint64_t kInComment = 0x4000000000000ull;     // bit 50
constexpr uint64_t kInDquote = 0x8000000000000ull;      // bit 51
constexpr uint64_t kInSquote = 0x10000000000000ull;     // bit 52

// Machine state: how the current url value opened.
constexpr uint64_t kUrlDquote = 0x1;
constexpr uint64_t kUrlSquote = 0x2;

constexpr uint16_t kKeyStart = 0x01;
constexpr uint16_t kSpace = 0x02;
constexpr uint16_t kSquote = 0x04;
constexpr uint16_t kDquote = 0x08;
constexpr uint16_t kClose = 0x10;
constexpr uint16_t kSlash = 0x20;

inline bool unit_is(const uint8_t *p, char c, int enc) { return unit_at(p, enc) == (uint32_t)(uint8_t)c; }

// Removes comments from the decoded characters in [buf, buf + len) in place; returns the bytes kept.
int strip_comments(scan_ctx *ctx, uint8_t *buf, int len, int enc, bool final)
{
    const int w = bt_unit_width(enc);
    uint64_t f = ctx->flags;
    int rd = 0, wr = 0;
    if ((f & kPendingStar) && rd < len) {
        f &= ~kPendingStar;
        if (unit_is(buf, '/', enc)) {
            f &= ~kInComment;
            rd += w;
        }
    }
    while (rd < len) {
        if (f & kInComment) {
            int i = rd;
            while (i < len && !unit_is(buf + i, '*', enc))
                i += w;
            if (i >= len) {
                rd = len;
                break;
            }
            if (i + w >= len) {
                f |= kPendingStar;
                rd = len;
                break;
            }
            rd = i + w;
            if (unit_is(buf + rd, '/', enc)) {
                f &= ~kInComment;
                rd += w;
            }
            continue;
        }
        uint16_t classes = (f & kInDquote) ? kDquote : (f & kInSquote) ? kSquote : (kSquote | kDquote | kSlash);
        int i = rd + bt_chars_find(bt_chars_css_chars, classes, buf + rd, len - rd, enc);
        if (wr != rd)
            memmove(buf + wr, buf + rd, (size_t)(i - rd));
        wr += i - rd;
        rd = i;
        if (i >= len)
            break;
        uint16_t k = class_at(bt_chars_css_chars, buf + i, enc);
        if (k & (kSquote | kDquote)) {
            f ^= (k & kDquote) ? kInDquote : kInSquote;
            memmove(buf + wr, buf + i, (size_t)w);
            wr += w;
            rd += w;
            continue;
        }
        // A "/".
        if (i + w >= len) {
            if (final) {
                memmove(buf + wr, buf + i, (size_t)w);
                wr += w;
            } else {
                f |= kPendingSlash;
            }
            rd = len;
            break;
        }
        if (unit_is(buf + i + w, '*', enc)) {
            f |= kInComment;
            rd += 2 * w;
            continue;
        }
        memmove(buf + wr, buf + i, (size_t)w);
        wr += w;
        rd += w;
    }
    ctx->flags = f;
    return wr;
}

// A "/" left pending by the previous chunk: it opens a comment with a first "*", else it is text again.
// Returns the characters to skip at the start of the decoded output (the "*").
int resolve_pending_slash(scan_ctx *ctx, uint8_t *out, int *len, int enc, bool final)
{
    const int w = bt_unit_width(enc);
    if (*len == 0) {
        if (!final)
            return 0;
    } else if (unit_is(out, '*', enc)) {
        ctx->flags &= ~kPendingSlash;
        ctx->flags |= kInComment;
        return w;
    }
    ctx->flags &= ~kPendingSlash;
    if (ctx->data_limit - (out + *len) >= w) {
        memmove(out + w, out, (size_t)*len);
        bt_put_value(out, w, '/', enc);
        *len += w;
    }
    return 0;
}

int css_data(scan_ctx *ctx, const uint8_t *, const uint8_t *p, const uint8_t *end, const uint8_t **pos, int enc)
{
    const uint8_t *c = p + bt_chars_find(bt_chars_css_chars, kKeyStart, p, (int)(end - p), enc);
    *pos = c;
    if (c >= end)
        return 0;
    const bt_str *e = nullptr;
    int r = group_match(&bt_gstrs_css_tags[enc], ctx, c, end, &e);
    if (e) {
        if (e->id == 42)
            return 42;
        *pos = c + e->len;
        ctx->state = 1;
        return -1;
    }
    if (r == 0)
        return 0;
    *pos = c + bt_unit_width(enc);
    return -1;
}

int css_url(scan_ctx *ctx, const uint8_t *, const uint8_t *p, const uint8_t *end, const uint8_t **pos, int enc)
{
    const uint8_t *c = p + bt_chars_skip(bt_chars_css_chars, kSpace, p, (int)(end - p), enc);
    *pos = c;
    if (c >= end)
        return 0;
    uint16_t k = class_at(bt_chars_css_chars, c, enc);
    if (k & (kDquote | kSquote)) {
        ctx->flags |= (k & kDquote) ? kUrlDquote : kUrlSquote;
        *pos = c + bt_unit_width(enc);
    }
    ctx->state = 2;
    replace_child(ctx);
    return -1;
}

int css_url_content(scan_ctx *ctx, const uint8_t *, const uint8_t *p, const uint8_t *end, const uint8_t **pos,
                    int enc)
{
    const uint64_t f = ctx->flags;
    const uint16_t ends = (f & kUrlDquote) ? kDquote : (f & kUrlSquote) ? kSquote : (kClose | kSpace);
    const uint8_t *c = p + bt_chars_find(bt_chars_css_chars, ends, p, (int)(end - p), enc);
    const bool found = c < end;
    if (found && ctx->child)
        ctx->child->flags |= SCAN_FLAG_EOD;
    const int n = (int)(c - p);
    int consumed = n;
    // The URL decoder turns the value into 8-bit text whatever the style sheet's encoding, so the URI
    // machine reads it as such.
    int r = feed_child_as(ctx, pre_scan_url_decode, scan_uri_buf_for_active_content, p, n, enc, 0,
                          found ? SCAN_DECODE_FINAL : 0, &consumed);
    if (r > 0)
        return r;
    if (!found) {
        *pos = p + (consumed < n ? consumed : n);
        return 0;
    }
    *pos = c;
    ctx->state = 0;
    ctx->flags &= ~(kUrlDquote | kUrlSquote);
    return -1;
}

const HtmlState kCssStates[] = {
    {"scan_css_data", css_data},
    {"scan_css_url", css_url},
    {"scan_css_url_content", css_url_content},
};

}  // namespace

extern "C" {

int scan_css_buf_for_active_content(scan_ctx *ctx, const uint8_t *lookbehind, const uint8_t *data, int len,
                                    const uint8_t **pos, int enc)
{
    return run_state(kCssStates, sizeof(kCssStates) / sizeof(kCssStates[0]), ctx, lookbehind, data, len, pos, enc);
}

int pre_scan_css(scan_ctx *ctx, const uint8_t *src, int len, int *produced, int enc, unsigned flags)
{
    const int w = bt_unit_width(enc);
    const bool final = (flags & SCAN_DECODE_FINAL) != 0;
    const bool pending = (ctx->flags & kPendingSlash) != 0;
    if (pending && ctx->data_limit - ctx->data_end < 2 * w) {
        int rc = scan_increase_buf(ctx, w);
        if (rc != 0)
            QELO_LOG(QELO_LOG_ERR, "[%d:%d]:scan_increase_buf(%d) failed: %d\n", ctx->kind, ctx->depth, w, rc);
        else
            QELO_LOG(QELO_LOG_DEBUG, "[%d:%d]:scan_increase_buf(%d) done: %ld/%d\n", ctx->kind, ctx->depth, w,
                     (long)(ctx->data_end - ctx->data_start), ctx->buffer_size);
    }
    uint8_t *out = ctx->data_end;
    // The room kept for the pending "/" is not the decoder's to fill.
    const bool keep_room = pending && ctx->data_limit - ctx->data_end >= w;
    if (keep_room)
        ctx->data_limit -= w;
    int decoded = 0;
    int used = pre_scan_html_decode(ctx, src, len, &decoded, enc, flags);
    if (keep_room)
        ctx->data_limit += w;
    int skip = pending ? resolve_pending_slash(ctx, out, &decoded, enc, final) : 0;
    int kept = strip_comments(ctx, out + skip, decoded - skip, enc, final);
    if (skip && kept)
        memmove(out, out + skip, (size_t)kept);
    ctx->data_end = out + kept;
    *produced = kept;
    QELO_LOG(QELO_LOG_NOTICE, "[%d:%d][%d]:pre_scan_css(%d,%x) = in[%d/%d],out[%d]{%.*s}\n", ctx->kind, ctx->depth,
             (int)ctx->state, enc, flags, used, len, kept, kept, (const char *)out);
    return used;
}

}  // extern "C"
