// SWIFT recognisers for bank statement files that hold envelope control bytes and so fail the text test: a FIN
// message in its envelope (SOH, blocks {1: to {5: in order, ETX) and an MT940 statement in field layout.
// Both test where the driver calls them and decide from what one call sees: the heading and the field walk
// look at one position per call, and a block's brace depth starts again on every call, so where chunks end
// is part of what they decide.
#include <inttypes.h>

#include "qelo_log.h"
#include "sapscan_recognisers.h"
#include "sapscan_tables.h"

using sapscan_machine::at_end_of_data;
using sapscan_machine::char_class;
using sapscan_machine::stream_pos;

namespace {

enum SwiftState : uint32_t {
    kHeading = 0,        // scan_swift_heading
    kBlockOpen = 1,      // scan_swift_block_open
    kTextBlockClose = 2, // scan_swift_block_close, inside block 4 (line breaks are content)
    kBlockClose = 3,     // scan_swift_block_close, blocks 1, 2, 3 and 5
    kTrailing = 4,       // scan_swift_trailing
};

const char *const kStateNames[] = {"scan_swift_heading", "scan_swift_block_open", "scan_swift_block_close",
                                   "scan_swift_block_close", "scan_swift_trailing"};

// Classes of bt_chars_swift_chars.
constexpr uint16_t kBlank = 0x1;
constexpr uint16_t kLf = 0x2;
constexpr uint16_t kBrace = 0x4;

// Block bits kept in the context's flags.
constexpr uint64_t kBasic = 0x01;
constexpr uint64_t kApplication = 0x02;
constexpr uint64_t kUser = 0x04;
constexpr uint64_t kText = 0x08;
constexpr uint64_t kTrailer = 0x10;

constexpr uint32_t kSoh = 0x01;
constexpr uint32_t kEtx = 0x03;

void trace(const scan_ctx *ctx, const char *what, const uint8_t *at)
{
    uint32_t s = ctx->state;
    QELO_LOG(QELO_LOG_DEBUG, "[%d:%d]:%s: %s, mask=%jx @%jd/%jd\n", ctx->kind, ctx->depth,
             s < sizeof(kStateNames) / sizeof(kStateNames[0]) ? kStateNames[s] : "scan_swift", what,
             (uintmax_t)ctx->flags, stream_pos(ctx, at), (intmax_t)ctx->total);
}

int heading(scan_ctx *ctx, const uint8_t *data, int len, const uint8_t **pos, int enc)
{
    int n = bt_chars_skip(bt_chars_swift_chars, kBlank, data, len, enc);
    if (n >= len) {
        *pos = data + len;
        return 0;
    }
    const uint8_t *p = data + n;
    *pos = p + bt_unit_width(enc);
    if (read_unit(p, enc) != kSoh)
        return 0;
    ctx->state = kBlockOpen;
    trace(ctx, "envelope opened", p);
    return -1;
}

// Block 4 starts on a new line: its tag must be followed by LF or CR LF inside the data. A tag whose line
// break has not arrived yet is tested again with the next data.
int open_text_block(scan_ctx *ctx, const uint8_t *tag, const uint8_t *after, const uint8_t *end, const uint8_t **pos,
                    int enc)
{
    const int w = bt_unit_width(enc);
    const uint8_t *p = after;
    if (p + w <= end && is_char(p, '\r', enc))
        p += w;
    if (p + w > end || !is_char(p, '\n', enc)) {
        *pos = tag;
        return 0;
    }
    *pos = p + w;
    ctx->flags |= kText;
    ctx->state = kTextBlockClose;
    return -1;
}

int block_open(scan_ctx *ctx, const uint8_t *data, int len, const uint8_t **pos, int enc)
{
    const bt_str *entry = nullptr;
    bt_gstrs_match(&bt_gstrs_swift_tags[enc], data, len, at_end_of_data(ctx) ? 1 : 0, &entry);
    if (!entry)
        return 0;
    const uint8_t *after = data + entry->len;
    *pos = after;
    const uint64_t blocks = ctx->flags & (kBasic | kApplication | kUser | kText | kTrailer);
    const uint64_t headers = kBasic | kApplication;
    uint64_t bit = 0;
    bool in_order = false;
    switch (entry->id) {
    case 50: bit = kBasic, in_order = blocks == 0; break;
    case 51: bit = kApplication, in_order = blocks == kBasic; break;
    case 52: bit = kUser, in_order = blocks == headers; break;
    case 53: bit = kText, in_order = (blocks & headers) == headers && !(blocks & (kText | kTrailer)); break;
    case 54: bit = kTrailer, in_order = (blocks & (headers | kText)) == (headers | kText) && !(blocks & kTrailer); break;
    default: break;
    }
    if (!in_order) {
        trace(ctx, "block out of order", data);
        return 0;
    }
    if (bit == kText)
        return open_text_block(ctx, data, after, data + len, pos, enc);
    ctx->flags |= bit;
    ctx->state = kBlockClose;
    return -1;
}

int block_close(scan_ctx *ctx, const uint8_t *data, int len, const uint8_t **pos, int enc)
{
    const int w = bt_unit_width(enc);
    const uint8_t *end = data + len;
    const uint16_t classes = ctx->state == kTextBlockClose ? kBrace : (uint16_t)(kBrace | kLf);
    int depth = 0;
    const uint8_t *p = data;
    for (;;) {
        int off = bt_chars_find(bt_chars_swift_chars, classes, p, (int)(end - p), enc);
        if (p + off >= end) {
            *pos = end;
            return 0;
        }
        p += off;
        uint32_t c = read_unit(p, enc);
        p += w;
        *pos = p;
        if (c == '\n')
            return 0;
        if (c == '{') {
            depth++;
            continue;
        }
        if (depth > 0) {
            depth--;
            continue;
        }
        ctx->state = kBlockOpen;
        if (!(ctx->flags & (kText | kTrailer)))
            return -1;
        if (p + w > end || is_char(p, '{', enc))
            return -1;
        ctx->state = kTrailing;
        return -1;
    }
}

int trailing(scan_ctx *ctx, const uint8_t *data, int len, const uint8_t **pos, int enc)
{
    const int w = bt_unit_width(enc);
    if (len < w)
        return 0;
    *pos = data + w;
    if (read_unit(data, enc) != kEtx)
        return 0;
    trace(ctx, "envelope closed", data);
    return SAPSCAN_FOUND_SWIFT;
}

// Group bits of the MT940 fields; a statement needs all five.
constexpr int kAllGroups = 0x1F;
constexpr uint16_t kInformationTag = 63;  // ":86:", whose text may go on over continuation lines

int field_group(uint16_t id)
{
    switch (id) {
    case 55: return 0x01;
    case 56: case 57: return 0x02;
    case 58: return 0x04;
    case 59: case 60: return 0x08;
    case 61: case 62: return 0x10;
    default: return 0;
    }
}

}  // namespace

extern "C" {

int scan_swift(scan_ctx *ctx, const uint8_t *lookbehind, const uint8_t *data, int len, const uint8_t **pos, int enc)
{
    (void)lookbehind;
    len = bt_cut_len(len, enc);
    switch (ctx->state) {
    case kHeading: return heading(ctx, data, len, pos, enc);
    case kBlockOpen: return block_open(ctx, data, len, pos, enc);
    case kTextBlockClose:
    case kBlockClose: return block_close(ctx, data, len, pos, enc);
    case kTrailing: return trailing(ctx, data, len, pos, enc);
    default:
        *pos = data + len;
        return 0;
    }
}

// One walk over the lines this call sees, from its position; nothing is kept between calls.
int scan_text_buf_for_swift_mt940(scan_ctx *ctx, const uint8_t *lookbehind, const uint8_t *data, int len,
                                  const uint8_t **pos, int enc)
{
    (void)lookbehind;
    const int w = bt_unit_width(enc);
    len = bt_cut_len(len, enc);
    const uint8_t *end = data + len;
    const uint8_t *p = data;
    const int accept_shorter = at_end_of_data(ctx) ? 1 : 0;
    int found = 0;
    bool continuation = false;
    for (bool first_line = true;; first_line = false) {
        if ((end - p) / w <= 3) {
            *pos = end;
            return found == kAllGroups ? SAPSCAN_FOUND_SWIFT : 0;
        }
        const bt_str *entry = nullptr;
        bt_gstrs_match(&bt_gstrs_swift_mt940_tags[enc], p, (int)(end - p), accept_shorter, &entry);
        if (entry) {
            found |= field_group(entry->id);
            continuation = entry->id == kInformationTag;
            p += entry->len;
        } else if (!continuation) {
            // A field tag the table does not list still starts with ":".
            bool colon = is_char(p, ':', enc);
            p += w;
            if (!colon) {
                *pos = p;
                return 0;
            }
        }
        // The line must have text and, when it is the call's first, an end.
        int off = bt_chars_find(bt_chars_swift_chars, kLf, p, (int)(end - p), enc);
        bool no_lf = p + off >= end;
        if ((no_lf && first_line) || (!no_lf && off == 0)) {
            *pos = p;
            return 0;
        }
        p = no_lf ? end : p + off + w;
    }
}

}  // extern "C"
