// Small pieces the HTML family's machines share: one character of the scanned encoding, its class, a
// child context replaced or fed, and the trace line each state leaves at debug level.
#ifndef SAPSCAN_HTML_UTIL_H
#define SAPSCAN_HTML_UTIL_H

#include <inttypes.h>
#include <stdint.h>

#include "qelo_log.h"
#include "sapscan_html.h"
#include "sapscan_strings.h"
#include "sapscan_text.h"

namespace sapscan_html {

// The unit at p as a character; in UTF-16 a unit with a non-zero high byte is no ASCII character and has
// no class.
inline uint32_t unit_at(const uint8_t *p, int enc) { return read_unit(p, enc); }

inline uint16_t class_at(const uint16_t *table, const uint8_t *p, int enc)
{
    uint32_t u = read_unit(p, enc);
    return u < 256 ? table[u] : 0;
}

inline bool is_letter(uint32_t u) { return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z'); }
inline bool is_digit(uint32_t u) { return u >= '0' && u <= '9'; }

inline intmax_t stream_pos(const scan_ctx *ctx, const uint8_t *pos)
{
    return (intmax_t)ctx->total - (intmax_t)(ctx->data_end - pos);
}

inline int accept_shorter(const scan_ctx *ctx) { return (ctx->flags & SCAN_FLAG_EOD) ? 1 : 0; }

// Frees the child (if any) and starts a fresh one; a refused child is simply absent.
inline void replace_child(scan_ctx *ctx)
{
    scan_free_ctx(ctx->child);
    ctx->child = scan_new_ctx(ctx, SCAN_SUB_BUFFER, 0);
}

inline void free_child(scan_ctx *ctx)
{
    scan_free_ctx(ctx->child);
    ctx->child = nullptr;
}

// Feeds n bytes to the child (input in in_enc, scanned in scan_enc) and returns the child's result. Without
// a child the bytes count as consumed, like those of a value nobody reads: holding them back until the value
// ends would let one long value stall the whole reading once the contexts are used up.
inline int feed_child_as(scan_ctx *ctx, scan_decoder_fn decoder, scan_scanner_fn scanner, const uint8_t *src, int n,
                         int in_enc, int scan_enc, unsigned end_flags, int *consumed)
{
    if (!ctx->child) {
        *consumed = n;
        return 0;
    }
    scan_ctx *child = ctx->child;
    const uint64_t fed_before = child->total;
    int result = 0;
    *consumed = (int)scan_next_buf(child, decoder, scanner, src, n, in_enc, scan_enc, end_flags, &result);
    // A value can end right at the start of a chunk, so its final piece may produce nothing; the driver then
    // scans nothing, and what the child kept waiting for more (a name at the end of the value) would never
    // be decided. The child gets its final pass over what it holds.
    if ((end_flags & SCAN_DECODE_FINAL) && scan_enc >= 0 && result <= 0 && child->total == fed_before &&
        child->data_end > child->data_start)
        result = scan_buf(child, scanner, scan_enc);
    return result;
}

inline int feed_child(scan_ctx *ctx, scan_decoder_fn decoder, scan_scanner_fn scanner, const uint8_t *src, int n,
                      int enc, unsigned end_flags, int *consumed)
{
    return feed_child_as(ctx, decoder, scanner, src, n, enc, enc, end_flags, consumed);
}

// A group match where the end of the data settles what more data would have decided: with nothing more to
// come, a lookup that still waits (too few bytes for the shortest entry, or only the start of a longer one)
// is no match. Returns 0 with *entry set for a match, 0 without to wait, 1 for no match.
inline int group_match(const bt_gstrs *group, const scan_ctx *ctx, const uint8_t *p, const uint8_t *end,
                       const bt_str **entry)
{
    *entry = nullptr;
    int r = bt_gstrs_match(group, p, (int)(end - p), accept_shorter(ctx), entry);
    if (r == 0 && !*entry && (ctx->flags & SCAN_FLAG_EOD))
        return 1;
    return r;
}

// A search string at p: 1 matched, 0 too few bytes to tell yet, -1 mismatch.
inline int literal_match(const bt_str *str, const uint8_t *p, const uint8_t *end)
{
    int m = 0;
    if (bt_str_match(str, p, (int)(end - p), &m) != 0)
        return -1;
    return m ? 1 : 0;
}

typedef int (*state_fn)(scan_ctx *ctx, const uint8_t *lookbehind, const uint8_t *p, const uint8_t *end,
                        const uint8_t **pos, int enc);

// One state of a machine: the name its trace line carries, and its code (none: consume everything).
struct HtmlState {
    const char *name;
    state_fn fn;
};

}  // namespace sapscan_html

// A state's trace: the state name stands as the function name, so the line says where the machine was.
#define HTML_TRACE(ctx, name, r, p)                                                                          \
    QELO_LOG_AT(QELO_LOG_DEBUG, __FILE_NAME__, __LINE__, name, "[%d:%d]:= %d, state=%d,mask=%jx @%jd/%jd\n", \
                (ctx)->kind, (ctx)->depth, (int)(r), (int)(ctx)->state, (uintmax_t)(ctx)->flags,             \
                sapscan_html::stream_pos((ctx), (p)), (intmax_t)(ctx)->total)

namespace sapscan_html {

// One call of a machine: the code of the current state runs once. Lengths are whole characters; a state
// the machine does not know consumes everything.
inline int run_state(const HtmlState *states, size_t count, scan_ctx *ctx, const uint8_t *lookbehind,
                     const uint8_t *data, int len, const uint8_t **pos, int enc)
{
    len = bt_cut_len(len, enc);
    const uint8_t *end = data + (len > 0 ? len : 0);
    const uint32_t state = ctx->state;
    *pos = data;
    if (len <= 0)
        return 0;
    if (state >= count || !states[state].fn) {
        *pos = end;
        return 0;
    }
    int r = states[state].fn(ctx, lookbehind, data, end, pos, enc);
    HTML_TRACE(ctx, states[state].name, r, *pos);
    return r;
}

}  // namespace sapscan_html

#endif
