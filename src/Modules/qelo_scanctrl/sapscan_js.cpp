// Script keyword machine: tells JavaScript from VBScript by two pairs of constructs, without parsing either
// language. JavaScript needs a "var" declaration and a function definition whose parameter list holds only
// names and is followed by "{"; VBScript needs a "dim" declaration and a block end ("end sub", "end if", or a
// function header followed by a line break). What has been seen is kept in the context's flags for the whole
// file, so the two constructs of a pair may come in either order and in different chunks.
#include <inttypes.h>

#include "qelo_log.h"
#include "sapscan_recognisers.h"
#include "sapscan_tables.h"

using sapscan_machine::at_end_of_data;
using sapscan_machine::char_class;
using sapscan_machine::is_ascii_alnum;
using sapscan_machine::stream_pos;

namespace {

enum JsState : uint32_t {
    kKeyword = 0,         // scan_js_keyword
    kSpaceFuncname = 1,   // skip_js_space_funcname
    kFuncname = 2,        // skip_js_funcname
    kSpaceParen = 3,      // skip_js_space_parenthesis
    kFunctionArgs = 4,    // skip_js_function_args
    kSpaceBrace = 5,      // skip_js_space_brace
    kVbsEndBlock = 6,     // scan_vbs_end_block
};

// Classes of bt_chars_js_chars.
constexpr uint16_t kKeywordStart = 0x01;
constexpr uint16_t kNameChar = 0x02;
constexpr uint16_t kBlank = 0x04;
constexpr uint16_t kLineBreak = 0x08;
constexpr uint16_t kWhite = kBlank | kLineBreak;

// What the machine has seen; never cleared during a file.
constexpr uint64_t kSeenVar = 0x1;
constexpr uint64_t kSeenFunction = 0x2;
constexpr uint64_t kSeenDim = 0x4;
constexpr uint64_t kSeenBlockEnd = 0x8;

inline bool is_white(const uint8_t *p, int enc) { return (char_class(bt_chars_js_chars, p, enc) & kWhite) != 0; }

// Marks a construct as seen; the verdict of its language comes once the construct's partner was seen too.
int mark(scan_ctx *ctx, uint64_t seen, uint64_t partner, int verdict, const char *what, const uint8_t *at)
{
    ctx->flags |= seen;
    QELO_LOG(QELO_LOG_NOTICE, "[%d:%d]:scan_js: %s seen, mask=%jx @%jd/%jd\n", ctx->kind, ctx->depth, what,
             (uintmax_t)ctx->flags, stream_pos(ctx, at), (intmax_t)ctx->total);
    return (ctx->flags & partner) ? verdict : -1;
}

int scan_keyword(scan_ctx *ctx, const uint8_t *lb, const uint8_t *data, int len, const uint8_t **pos, int enc)
{
    const int w = bt_unit_width(enc);
    int off = bt_chars_find(bt_chars_js_chars, kKeywordStart, data, len, enc);
    if (off >= len) {
        *pos = data + len;
        return 0;
    }
    const uint8_t *p = data + off;
    *pos = p;
    const bt_str *word;
    uint64_t seen;
    switch (read_unit(p, enc)) {
    case 'd': case 'D': word = &bt_str_vbs_dim[enc], seen = kSeenDim; break;
    case 'e': case 'E': word = &bt_str_vbs_end[enc], seen = kSeenBlockEnd; break;
    case 'f': case 'F': word = &bt_str_js_function[enc], seen = kSeenFunction; break;
    case 'v': word = &bt_str_js_var[enc], seen = kSeenVar; break;
    default:
        *pos = p + w;
        return -1;
    }
    if (ctx->flags & seen) {
        *pos = p + w;
        return -1;
    }
    int matched = 0;
    if (bt_str_match(word, p, len - off, &matched) != 0) {
        *pos = p + w;
        return -1;
    }
    if (!matched)
        return 0;
    // The character before the word comes from the look-behind when the word starts the chunk.
    if (p - w >= lb && is_ascii_alnum(p - w, enc)) {
        *pos = p + w;
        return -1;
    }
    const uint8_t *after = p + word->len;
    if (after + w > data + len)
        return 0;
    // Past the word and the character after it, whatever that character turns out to be.
    *pos = after + w;
    if (seen == kSeenFunction) {
        if (is_char(after, '(', enc))
            ctx->state = kFunctionArgs;  // an unnamed function
        else if (is_white(after, enc))
            ctx->state = kSpaceFuncname;
        return -1;
    }
    if (!is_white(after, enc))
        return -1;
    if (seen == kSeenBlockEnd) {
        ctx->state = kVbsEndBlock;
        return -1;
    }
    if (seen == kSeenVar)
        return mark(ctx, kSeenVar, kSeenFunction, SAPSCAN_FOUND_JS, "var", p);
    return mark(ctx, kSeenDim, kSeenBlockEnd, SAPSCAN_FOUND_VBS, "dim", p);
}

// Skips the classes given; true (with everything consumed) when nothing else is left.
bool skip_all(uint16_t classes, const uint8_t *data, int len, const uint8_t **pos, int enc, const uint8_t **p)
{
    int n = bt_chars_skip(bt_chars_js_chars, classes, data, len, enc);
    if (n >= len) {
        *pos = data + len;
        return true;
    }
    *p = data + n;
    return false;
}

inline bool is_name_start(uint32_t c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
}

int scan_after_function(scan_ctx *ctx, const uint8_t *data, int len, const uint8_t **pos, int enc)
{
    const int w = bt_unit_width(enc);
    const uint8_t *p = nullptr;
    uint16_t classes = ctx->state == kSpaceFuncname || ctx->state == kSpaceParen ? kWhite
                       : ctx->state == kFuncname                                 ? kNameChar
                       : ctx->state == kFunctionArgs                             ? (uint16_t)(kNameChar | kWhite)
                                                                                 : kBlank;
    if (skip_all(classes, data, len, pos, enc, &p))
        return 0;
    uint32_t c = read_unit(p, enc);
    *pos = p + w;
    switch (ctx->state) {
    case kSpaceFuncname:
        ctx->state = c == '(' ? kFunctionArgs : is_name_start(c) ? kFuncname : kKeyword;
        return -1;
    case kFuncname:
        ctx->state = c == '(' ? kFunctionArgs : is_white(p, enc) ? kSpaceParen : kKeyword;
        return -1;
    case kSpaceParen:
        ctx->state = c == '(' ? kFunctionArgs : kKeyword;
        return -1;
    case kFunctionArgs:
        // Only names and commas: a default value, a string or a nested bracket is not a definition.
        ctx->state = c == ')' ? kSpaceBrace : c == ',' ? kFunctionArgs : kKeyword;
        return -1;
    default:  // kSpaceBrace
        if (c == '{') {
            ctx->state = kKeyword;
            return mark(ctx, kSeenFunction, kSeenVar, SAPSCAN_FOUND_JS, "function definition", p);
        }
        if (c == '\r' || c == '\n')  // the brace may follow on a later line; as VBScript this ends the header
            return mark(ctx, kSeenBlockEnd, kSeenDim, SAPSCAN_FOUND_VBS, "function header", p);
        ctx->state = kKeyword;
        return -1;
    }
}

int scan_vbs_end_block(scan_ctx *ctx, const uint8_t *data, int len, const uint8_t **pos, int enc)
{
    const uint8_t *p = nullptr;
    if (skip_all(kBlank, data, len, pos, enc, &p))
        return 0;
    *pos = p;
    int avail = (int)(data + len - p);
    const bt_str *entry = nullptr;
    int rc = bt_gstrs_match(&bt_gstrs_vbs_tags[enc], p, avail, at_end_of_data(ctx) ? 1 : 0, &entry);
    if (!entry) {
        if (rc == 0)
            return 0;
        *pos = p + bt_unit_width(enc);
        ctx->state = kKeyword;
        return -1;
    }
    const uint8_t *after = p + entry->len;
    if (after + bt_unit_width(enc) > data + len)
        return 0;
    *pos = after;
    ctx->state = kKeyword;
    if (!is_white(after, enc))
        return -1;
    return mark(ctx, kSeenBlockEnd, kSeenDim, SAPSCAN_FOUND_VBS, "block end", p);
}

}  // namespace

extern "C" int scan_js(scan_ctx *ctx, const uint8_t *lookbehind, const uint8_t *data, int len, const uint8_t **pos,
                       int enc)
{
    len = bt_cut_len(len, enc);
    switch (ctx->state) {
    case kKeyword: return scan_keyword(ctx, lookbehind, data, len, pos, enc);
    case kSpaceFuncname:
    case kFuncname:
    case kSpaceParen:
    case kFunctionArgs:
    case kSpaceBrace: return scan_after_function(ctx, data, len, pos, enc);
    case kVbsEndBlock: return scan_vbs_end_block(ctx, data, len, pos, enc);
    default:
        *pos = data + len;
        return 0;
    }
}
