// State 0 of the markup machine: the text between tags. It finds the next "<" with a byte search, recognises
// what starts there with one lookup in the tag group, and decides the next state; the content of an
// xsl:attribute element is streamed to a child on the way.
#include <stdlib.h>
#include <string.h>

#include "sapscan_html.h"
#include "sapscan_html_util.h"
#include "sapscan_tables.h"

using namespace sapscan_html;

namespace {

// Offset of the first "<" character, or len. In UTF-16 only a whole unit counts: a "<" byte at an even
// offset followed by 0 (LE), at an odd offset preceded by 0 (BE).
int find_lt(const uint8_t *p, int len, int enc)
{
    int from = 0;
    while (from < len) {
        const uint8_t *hit = (const uint8_t *)memchr(p + from, '<', (size_t)(len - from));
        if (!hit)
            return len;
        int off = (int)(hit - p);
        if (enc == BT_ENC_UTF8)
            return off;
        if (enc == BT_ENC_UTF16LE && !(off & 1) && off + 1 < len && p[off + 1] == 0)
            return off;
        if (enc == BT_ENC_UTF16BE && (off & 1) && p[off - 1] == 0)
            return off - 1;
        from = off + 1;
    }
    return len;
}

inline bool tag_delimiter(const scan_ctx *ctx, const uint8_t *c, int enc)
{
    uint16_t k = class_at(bt_chars_html_chars, c, enc);
    uint16_t want = 0x023;  // white space, "/", ">"
    if (ctx->flags & HTML_FLAG_IE_MODE)
        want |= 0x040;  // NUL and VT
    return (k & want) != 0;
}

inline bool is_nul_or_vt(uint32_t u) { return u == 0 || u == 0x0B; }

// The text collected from an xml-stylesheet href as an 8-bit string; NULL when it cannot be converted.
char *collected_href(const scan_ctx *ctx, int enc)
{
    const uint32_t n = ctx->collect_len;
    // A UTF-16 unit may take up to three bytes of UTF-8.
    char *out = (char *)malloc(2 * (size_t)n + 1);
    if (!out)
        return nullptr;
    if (enc == BT_ENC_UTF8 || n == 0) {
        if (n)
            memcpy(out, ctx->collect, n);
        out[n] = '\0';
        return out;
    }
    int room = 2 * (int)n;
    int used = bt_convert((const uint8_t *)ctx->collect, (int)n & ~1, enc, (uint8_t *)out, &room, BT_ENC_UTF8);
    if (used != ((int)n & ~1) || room < 0 || room > 2 * (int)n) {
        free(out);
        return nullptr;
    }
    out[room] = '\0';
    return out;
}

// The end of an xsl:attribute content has been reached: offer the collected style sheet to the transform
// hook. Returns 1 when the transform output held active content.
int scan_html_xslt(scan_ctx *ctx, int enc)
{
    int verdict = 0;
    char *href = collected_href(ctx, enc);
    const char *name = ctx->root ? ctx->root->name : nullptr;
    if (href && href[0] && name) {
        // "#" names the document itself as its style sheet.
        const char *sheet = strcmp(href, "#") == 0 ? name : href;
        replace_child(ctx);
        if (ctx->child) {
            QELO_LOG(QELO_LOG_DEBUG, "[%d:%d]:scan_html_xslt(%s,%s) doing\n", ctx->kind, ctx->depth, name, sheet);
            scan_xslt_target target = {ctx->child, enc, scan_html_buf_for_active_content};
            int rc = xslt_transform(name, sheet, &target, scan_html_xslt_result, scan_html_xslt_result_final);
            QELO_LOG(QELO_LOG_DEBUG, "[%d:%d]:scan_html_xslt(%s,%s) done = %d\n", ctx->kind, ctx->depth, name, sheet,
                     rc);
            if (rc == 0 && (ctx->child->flags & SCAN_FLAG_XSLT_FOUND))
                verdict = 1;
            free_child(ctx);
        }
    }
    free(href);
    ctx->flags &= ~(HTML_FLAG_XSL_SRCDOC | HTML_FLAG_XSL_URI | HTML_FLAG_XSL_CONTENT);
    return verdict;
}

// Acts on a recognised tag at lt (the position); after is past the matched text.
int recognised_tag(scan_ctx *ctx, int id, const uint8_t *lt, const uint8_t *after, const uint8_t **pos, int enc)
{
    const int w = bt_unit_width(enc);
    const bool ignored = ctx->state4 != 0;
    const bool ie_mode = (ctx->flags & HTML_FLAG_IE_MODE) != 0;
    const bool ie_fork = (ctx->flags & HTML_FLAG_FORK_IE) != 0;
    *pos = after;
    switch (id) {
    case 1:
        ctx->state3 = 1;
        if (!ignored) {
            *pos = lt;
            return 1;
        }
        // Inside an ignored block the script's text is read as raw text.
        ctx->state = 2;
        ctx->flags |= HTML_FLAG_PCDATA;
        return -1;
    case 2:
    case 3:
    case 4:
        if (!ignored) {
            *pos = lt;
            return id;
        }
        ctx->state = 1;
        return -1;
    case 11:
        ctx->state = 2;
        ctx->flags |= HTML_FLAG_XML_STYLESHEET;
        return -1;
    case 12:
        if (ctx->kind == SCAN_FORK_OPEN_COMMENT) {
            // This reading takes "<!--" as markup that ends at the next ">".
            *pos = lt + w;
            ctx->state = 8;
            return -1;
        }
        if (!(ctx->flags & HTML_FLAG_FORK_OPEN_COMMENT) && (ctx->depth == 0 || (ctx->depth == 1 && ie_mode))) {
            *pos = lt;
            return -SCAN_FORK_OPEN_COMMENT;
        }
        ctx->state = 7;
        return -1;
    case 13:
        if (ie_mode) {
            ctx->state = 7;
            return -SCAN_FORK_COND_HIDDEN;
        }
        if (!ie_fork) {
            *pos = lt;
            return -SCAN_FORK_IE;
        }
        ctx->state = 7;
        return -1;
    case 14:
        if (ie_mode) {
            ctx->state = 1;
            return -SCAN_FORK_COND_REVEAL;
        }
        if (ie_fork) {
            ctx->state = 8;
            return -1;
        }
        *pos = lt;
        return -SCAN_FORK_IE;
    case 15: ctx->state = 0; return -1;
    case 16:
    case 32:
    case 33:
        ctx->state = 2;
        if (ctx->flags & HTML_FLAG_IGNORED_BLOCK) {
            if (ctx->state4 == 0)
                ctx->state4 = (uint32_t)id;
            return -1;
        }
        ctx->flags |= HTML_FLAG_PCDATA | (id == 16 ? HTML_FLAG_IFRAME : 0);
        ctx->state3 = id;
        return -1;
    case 26: ctx->state = 2; ctx->flags |= HTML_FLAG_XSL_ELEMENT; return -1;
    case 27: ctx->state = 2; ctx->flags |= HTML_FLAG_XSL_ATTRIBUTE; return -1;
    case 29:
    case 31:
        ctx->state = 2;
        ctx->flags |= HTML_FLAG_PCDATA;
        ctx->state3 = id;
        return -1;
    case 30:
        ctx->state = 2;
        ctx->flags |= HTML_FLAG_PCDATA | HTML_FLAG_STYLE;
        ctx->state3 = 30;
        return -1;
    case 34: ctx->state = 2; ctx->flags |= HTML_FLAG_META; return -1;
    case 43:
    case 44:
    case 45: {
        static const uint32_t kOpened[] = {16, 32, 33};
        if (ctx->state4 == kOpened[id - 43])
            ctx->state4 = 0;
        ctx->state = 2;
        return -1;
    }
    case 47:
    case 48:
    case 49: ctx->state = 1; return -1;
    default:
        // Unknown ids do not occur in the table; read the tag's name as any other.
        ctx->state = 1;
        return -1;
    }
}

// A "<" that starts no recognised tag; c is the character after it.
int unmatched_lt(scan_ctx *ctx, const uint8_t *lt, const uint8_t *end, const uint8_t **pos, int enc)
{
    const int w = bt_unit_width(enc);
    const uint8_t *c = lt + w;
    *pos = lt;
    if (c + w > end)
        return 0;
    const uint32_t u = unit_at(c, enc);
    const bool ie_fork = (ctx->flags & HTML_FLAG_FORK_IE) != 0;
    if (ctx->flags & HTML_FLAG_IE_MODE) {
        *pos = c;
        if (is_letter(u) || u == '/' || u == '!' || u == '?')
            ctx->state = 1;
        return -1;
    }
    if (u == 0) {
        if (!ie_fork)
            return -SCAN_FORK_IE;
        *pos = c;
        return -1;
    }
    if (u == '/') {
        if (c + 2 * w > end)
            return 0;
        if (is_letter(unit_at(c + w, enc))) {
            *pos = c;
            ctx->state = 1;  // an end tag: its name is read like an attribute list up to ">"
            return -1;
        }
        if (!ie_fork)
            return -SCAN_FORK_IE;
        *pos = c;
        ctx->state = 8;
        return -1;
    }
    if (u == '!' || u == '?') {
        if (!ie_fork)
            return -SCAN_FORK_IE;
        *pos = c;
        ctx->state = 8;
        return -1;
    }
    *pos = c;
    if (is_letter(u))
        ctx->state = 1;
    return -1;
}

}  // namespace

extern "C" {

int scan_html_data(scan_ctx *ctx, const uint8_t *data, int len, const uint8_t **pos, int enc)
{
    len = bt_cut_len(len, enc);
    const uint8_t *end = data + len;
    *pos = data;
    uint64_t flags = ctx->flags;
    if ((flags & HTML_FLAG_UTF7_DECLARED) && !(flags & (HTML_FLAG_UTF7_STREAM | HTML_FLAG_FORK_UTF7)) &&
        (ctx->depth == 0 || (ctx->depth == 1 && (flags & HTML_FLAG_IE_MODE))))
        return -SCAN_FORK_UTF7;

    const int d = find_lt(data, len, enc);
    const bool found = d < len;
    int consumed = d;
    if ((flags & HTML_FLAG_XSL_CONTENT) && (flags & (HTML_FLAG_XSL_SRCDOC | HTML_FLAG_XSL_URI))) {
        const bool srcdoc = (flags & HTML_FLAG_XSL_SRCDOC) != 0;
        if (found && ctx->child)
            ctx->child->flags |= SCAN_FLAG_EOD;
        unsigned end_flags = srcdoc ? (found ? 1u : 0u) : (found ? 3u : 2u);
        int r = feed_child(ctx, pre_scan_html_decode,
                           srcdoc ? scan_html_buf_for_active_content : scan_uri_buf_for_active_content, data, d, enc,
                           end_flags, &consumed);
        if (r > 0)
            return r;
    }
    if (!found) {
        *pos = data + (consumed < d ? consumed : d);
        return 0;
    }

    const uint8_t *lt = data + d;
    free_child(ctx);
    *pos = lt;
    if (ctx->depth == 0 && !(flags & HTML_FLAG_FORK_ASP))
        return -SCAN_FORK_ASP;

    const int w = bt_unit_width(enc);
    const bt_str *e = nullptr;
    int r = group_match(&bt_gstrs_html_script_tags[enc], ctx, lt, end, &e);
    int id = 0;
    if (e) {
        id = e->id;
        if (id < 12 || id > 15) {
            const uint8_t *after = lt + e->len;
            if (after + w > end)
                return 0;
            if (!tag_delimiter(ctx, after, enc)) {
                if (!(flags & HTML_FLAG_IE_MODE) && is_nul_or_vt(unit_at(after, enc)) &&
                    !(flags & HTML_FLAG_FORK_IE))
                    return -SCAN_FORK_IE;
                id = 0;
            }
        }
    } else if (r == 0) {
        return 0;
    }

    if (id != 47 && (ctx->flags & (HTML_FLAG_XSL_SRCDOC | HTML_FLAG_XSL_URI | HTML_FLAG_XSL_CONTENT))) {
        if (scan_html_xslt(ctx, enc) == 1) {
            *pos = lt;
            return 1;
        }
    }
    if (id)
        return recognised_tag(ctx, id, lt, lt + e->len, pos, enc);
    return unmatched_lt(ctx, lt, end, pos, enc);
}

}  // extern "C"
