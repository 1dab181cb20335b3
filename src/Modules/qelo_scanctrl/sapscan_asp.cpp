// Server-side script in text: an ASP block "<%" ... "%>" and "<?php". Inside a block the machine follows
// strings, comments, REM lines and escapes, so a "%>" in any of them does not close the block, and it gives
// the block up at bytes that never occur in script text.
#include "sapscan_html.h"
#include "sapscan_html_util.h"
#include "sapscan_tables.h"

using namespace sapscan_html;

namespace {

// Class bits of bt_chars_asp_chars; each state's search combines the bits of the characters it has
// to stop at, so everything else is skipped in one call.
constexpr uint16_t kBinary = 0x001;
constexpr uint16_t kConstruct = 0x002;
constexpr uint16_t kLf = 0x004;
constexpr uint16_t kStar = 0x008;
constexpr uint16_t kDash = 0x010;
constexpr uint16_t kDquote = 0x020;
constexpr uint16_t kLt = 0x040;
constexpr uint16_t kBackslash = 0x100;

// Ids of entries in the tag groups; kAspBlock and kPhp are also handed back as the machine's
// result, while 0 means "wait for more data" and -1 means "go on from *pos".
constexpr int kAspBlock = 5;
constexpr int kPhp = 6;
constexpr int kAspComment = 37;

int find(uint16_t classes, const uint8_t *p, const uint8_t *end, int enc)
{
    return bt_chars_find(bt_chars_asp_chars, classes, p, (int)(end - p), enc);
}

// Finds the classes from p; at nothing advances past everything. Returns the hit or nullptr.
const uint8_t *find_or_end(uint16_t classes, const uint8_t *p, const uint8_t *end, const uint8_t **pos, int enc)
{
    // An offset at or past end means no hit: *pos is clamped to end so the whole rest counts as
    // consumed.
    const uint8_t *c = p + find(classes, p, end, enc);
    *pos = c >= end ? end : c;
    return c >= end ? nullptr : c;
}

// A backslash escapes the next character, which must be in the data.
int escape(const uint8_t *c, const uint8_t *end, const uint8_t **pos, int enc)
{
    const int w = bt_unit_width(enc);
    // Both the backslash and the unit it escapes must be present; otherwise 0 leaves *pos at the
    // backslash so the pair is judged once more data arrives (with two-byte units, c + 4 must not
    // pass end).
    if (c + 2 * w > end)
        return 0;
    *pos = c + 2 * w;
    return -1;
}

// The character after c, or 0 when it is not in the data (has is false then).
uint32_t next_unit(const uint8_t *c, const uint8_t *end, int enc, bool *has)
{
    const int w = bt_unit_width(enc);
    *has = c + 2 * w <= end;
    return *has ? unit_at(c + w, enc) : 0;
}

int asp_data(scan_ctx *ctx, const uint8_t *, const uint8_t *p, const uint8_t *end, const uint8_t **pos, int enc)
{
    const uint8_t *c = find_or_end(kLt, p, end, pos, enc);
    if (!c)
        return 0;
    const bt_str *e = nullptr;
    int r = group_match(&bt_gstrs_asp_tags[enc], ctx, c, end, &e);
    const int w = bt_unit_width(enc);
    if (!e) {
        // No entry and r == 0: the "<" may still grow into a tag, so the machine waits at it;
        // otherwise it steps one unit on.
        if (r == 0)
            return 0;
        *pos = c + w;
        return -1;
    }
    if (e->id == kPhp)
        return kPhp;
    *pos = c + e->len;
    // Opening tag skipped: "<%--"-style comment goes to state 4, any other opening tag to script
    // state 1.
    ctx->state = e->id == kAspComment ? 4 : 1;
    return -1;
}

int asp_script(scan_ctx *ctx, const uint8_t *, const uint8_t *p, const uint8_t *end, const uint8_t **pos, int enc)
{
    const int w = bt_unit_width(enc);
    const uint8_t *c = find_or_end(kBinary | kConstruct | kLt, p, end, pos, enc);
    if (!c)
        return 0;
    const uint32_t u = unit_at(c, enc);
    bool has = false;
    const uint32_t next = next_unit(c, end, enc, &has);
    *pos = c + w;
    switch (u) {
    case '"': ctx->state = 5; return -1;
    case '%':
        // A "%" as the last unit waits, so a "%>" split across two buffers is still seen.
        if (!has) {
            *pos = c;
            return 0;
        }
        // "%>" closes the block; a lone "%" (modulo) just steps over.
        return next == '>' ? kAspBlock : -1;
    case '\'': ctx->state = 2; return -1;
    case '/':
        if (!has) {
            *pos = c;
            return 0;
        }
        if (next == '/' || next == '*') {
            *pos = c + 2 * w;
            ctx->state = next == '/' ? 2 : 3;
        }
        return -1;
    case '<': {
        const bt_str *e = nullptr;
        int r = group_match(&bt_gstrs_asp_tags[enc], ctx, c, end, &e);
        // A "<" that may still start a tag waits; a complete non-tag "<" is an operator and steps
        // on.
        if (!e && r == 0) {
            *pos = c;
            return 0;
        }
        if (e && e->id == kPhp)
            return kPhp;
        if (e && e->id == kAspComment) {
            *pos = c + e->len;
            ctx->state = 4;
        }
        return -1;
    }
    case 'R':
    case 'r': {
        // m == 0 is undecided and waits; m > 0 skips the three units of "REM" into the line
        // comment; m < 0 is an ordinary identifier.
        int m = literal_match(&bt_str_asp_rem[enc], c, end);
        if (m == 0) {
            *pos = c;
            return 0;
        }
        if (m > 0) {
            *pos = c + 3 * w;
            ctx->state = 2;
        }
        return -1;
    }
    // *pos is reset to the backslash first, so a wait keeps the escape pair together.
    case '\\': *pos = c; return escape(c, end, pos, enc);
    default:
        // A byte that never occurs in script text: this was no script block.
        ctx->state = 0;
        return -1;
    }
}

int asp_sl_comment(scan_ctx *ctx, const uint8_t *, const uint8_t *p, const uint8_t *end, const uint8_t **pos, int enc)
{
    const uint8_t *c = find_or_end(kLf | kBackslash, p, end, pos, enc);
    if (!c)
        return 0;
    // An escaped line feed does not end the comment.
    if (unit_at(c, enc) == '\\')
        return escape(c, end, pos, enc);
    *pos = c + bt_unit_width(enc);
    ctx->state = 1;
    return -1;
}

int asp_ml_comment_slash(scan_ctx *ctx, const uint8_t *, const uint8_t *p, const uint8_t *end, const uint8_t **pos,
                         int enc)
{
    const int w = bt_unit_width(enc);
    const uint8_t *c = find_or_end(kStar | kBackslash, p, end, pos, enc);
    if (!c)
        return 0;
    if (unit_at(c, enc) == '\\')
        return escape(c, end, pos, enc);
    bool has = false;
    const uint32_t next = next_unit(c, end, enc, &has);
    // A "*" as the last unit waits, since the next one may be "/".
    if (!has)
        return 0;
    if (next == '/') {
        *pos = c + 2 * w;
        ctx->state = 1;
    } else {
        *pos = c + w;
    }
    return -1;
}

int asp_ml_comment_asp(scan_ctx *ctx, const uint8_t *, const uint8_t *p, const uint8_t *end, const uint8_t **pos,
                       int enc)
{
    const uint8_t *c = find_or_end(kDash | kBackslash, p, end, pos, enc);
    if (!c)
        return 0;
    if (unit_at(c, enc) == '\\')
        return escape(c, end, pos, enc);
    const bt_str *str = &bt_str_asp_comment_end[enc];
    // Each "-" is tested against the closing literal; a mismatch steps only one unit so
    // overlapping dashes are still tried.
    int m = literal_match(str, c, end);
    if (m == 0)
        return 0;
    if (m > 0) {
        *pos = c + str->len;
        ctx->state = 1;
    } else {
        *pos = c + bt_unit_width(enc);
    }
    return -1;
}

int asp_double_quote(scan_ctx *ctx, const uint8_t *, const uint8_t *p, const uint8_t *end, const uint8_t **pos,
                     int enc)
{
    const uint8_t *c = find_or_end(kDquote | kLt | kBackslash, p, end, pos, enc);
    if (!c)
        return 0;
    const uint32_t u = unit_at(c, enc);
    if (u == '\\')
        return escape(c, end, pos, enc);
    if (u == '<') {
        // A PHP start is reported even inside a string; any other "<" is ordinary string text.
        int m = literal_match(&bt_str_asp_php[enc], c, end);
        if (m > 0)
            return kPhp;
        if (m == 0)
            return 0;
        *pos = c + bt_unit_width(enc);
        return -1;
    }
    *pos = c + bt_unit_width(enc);
    // The closing quote returns to script state 1.
    ctx->state = 1;
    return -1;
}

// Array order is the state number: ctx->state 0 to 5 index these entries.
const HtmlState kAspStates[] = {
    {"scan_asp_data", asp_data},
    {"scan_asp_script", asp_script},
    {"scan_asp_sl_comment", asp_sl_comment},
    {"scan_asp_ml_comment_slash_comment", asp_ml_comment_slash},
    {"scan_asp_ml_comment_asp_comment", asp_ml_comment_asp},
    {"scan_asp_double_quote", asp_double_quote},
};

}  // namespace

extern "C" {

int scan_asp(scan_ctx *ctx, const uint8_t *lookbehind, const uint8_t *data, int len, const uint8_t **pos, int enc)
{
    // ctx->state survives between calls, so a block split over several buffers resumes in the same
    // state.
    return run_state(kAspStates, sizeof(kAspStates) / sizeof(kAspStates[0]), ctx, lookbehind, data, len, pos, enc);
}

}  // extern "C"
