// The text entry: the markup machine reads the stream, and where browsers would read a construct in another
// way (IE rules, a server-side block, a comment or quote never closed, raw text hidden in a comment, an
// ignored block, UTF-7) a right-context fork reads the rest of the stream that way too. Forks are fed only
// what their owner consumed, call by call, from where they were created, so the whole tree of readings moves
// through the file once. The verdicts of open-comment and open-quote readings wait for the end of the data,
// since the main reading may still close the comment or the quote.
#include <string.h>

#include "qelo_log.h"
#include "sapscan_html.h"
#include "sapscan_html_util.h"
#include "sapscan_tables.h"

using namespace sapscan_html;

namespace {

struct ForkSpec {
    const char *name;
    scan_decoder_fn decoder;
    bool copy_state;
    uint64_t fork_flags;
    int start_state;  // -1: keep the copied or initial state
};

// Indexed by kind - 2.
const ForkSpec kForkSpecs[] = {
    {"server script stream", scan_copy_decode, false, 0, -1},
    {"IE mode stream", scan_copy_nonul_decode, true, HTML_FLAG_IE_MODE, -1},
    {"cond hidden stream", scan_copy_nonul_decode, false, HTML_FLAG_IE_MODE, 8},
    {"cond reveal stream", scan_copy_nonul_decode, false, HTML_FLAG_IE_MODE | HTML_FLAG_COND_REVEAL_SKIP, 8},
    {"open ml comment stream", scan_copy_nonul_decode, false, HTML_FLAG_IE_MODE, 8},
    {"utf7 stream", pre_scan_utf7_decode, true, HTML_FLAG_UTF7_STREAM, -1},
    {"pcdata comment stream", scan_copy_decode, true, 0, -1},
    {"ignored block", scan_copy_nonul_decode, false, HTML_FLAG_IE_MODE | HTML_FLAG_IGNORED_BLOCK, 0},
    {"open quote", scan_copy_nonul_decode, false, HTML_FLAG_IE_MODE, 0},
};

// Start of the construct within the bytes before the position, by the owner's state. Returns the offset
// into the window, or -1 when there is nothing to copy.
int lookback_start(const scan_ctx *owner, const uint8_t *win, int b, int enc)
{
    const int w = bt_unit_width(enc);
    uint16_t classes = 0;
    bool after = true;
    switch (owner->state) {
    case 1:
    case 9:
        classes = 0x100;  // "<"
        after = false;
        break;
    case 3: classes = 0x02E; break;  // white space, quotes, "/"
    case 6:
        classes = (owner->flags & HTML_FLAG_SQUOTE) ? 0x004 : (owner->flags & HTML_FLAG_DQUOTE) ? 0x008 : 0x012;
        break;
    case 7: return b >= 3 * w ? b - 3 * w : -1;
    default: return -1;
    }
    int back = bt_chars_rfind(bt_chars_html_chars, classes, win, b, enc);
    if (back > b)
        return -1;
    int at = b - back;
    return after ? at + w : at;
}

// The fork is fed from the owner's position on, so the start of the construct being read is copied into
// its buffer now, at most the 64 bytes of look-behind before the position.
void lookback_copy(scan_ctx *owner, scan_ctx *fork, const uint8_t *lb, const uint8_t *pos, int enc)
{
    int cap = (int)(fork->data_limit - fork->data_end);
    int b = lb && pos > lb ? (int)(pos - lb) : 0;
    if (b > cap)
        b = cap;
    b = bt_cut_len(b, enc);
    const uint8_t *win = pos - b;
    int at = b > 0 ? lookback_start(owner, win, b, enc) : -1;
    if (at < 0 || at > b)
        return;
    const int n = b - at;
    memcpy(fork->data_end, win + at, (size_t)n);
    fork->data_end += n;
    fork->total += (uint64_t)n;
    switch (owner->state) {
    case 1:
        fork->state = 0;
        fork->state3 = 0;
        fork->flags &= ~HTML_TAG_END_CLEAR;
        break;
    case 3:
        fork->state = 2;
        fork->flags &= ~HTML_ATTR_END_CLEAR;
        break;
    default: break;
    }
}

// Creates the fork a request asks for; false when it is refused.
bool fork_scan_right_ctx(scan_ctx *ctx, int kind, const uint8_t *lb, const uint8_t *pos, int enc)
{
    const ForkSpec &spec = kForkSpecs[kind - 2];
    scan_scanner_fn scanner = kind == SCAN_FORK_ASP ? scan_asp : scan_bin_buf_for_active_content;
    scan_fork *fork = scan_new_fork(ctx, spec.copy_state ? 1 : 0, spec.decoder, scanner);
    if (!fork)
        return false;
    scan_ctx *f = fork->ctx;
    f->kind = (uint8_t)kind;
    f->flags |= spec.fork_flags;
    if (spec.start_state >= 0)
        f->state = (uint32_t)spec.start_state;
    if (kind == SCAN_FORK_IGNORED) {
        f->state3 = 0;
        f->state4 = (uint32_t)ctx->state3;
    }
    if (kind == SCAN_FORK_IE)
        lookback_copy(ctx, f, lb, pos, enc);
    ctx->flags |= scan_fork_owner_bit(kind);
    scan_link_fork(ctx, fork);
    QELO_LOG(QELO_LOG_INFO, "[%d:%d]:Forked %s - ctx(%d,%d) @%jd/%jd\n", ctx->kind, ctx->depth, spec.name, f->kind,
             f->depth, stream_pos(ctx, pos), (intmax_t)ctx->total);
    return true;
}

void destroy_fork(scan_ctx *ctx, scan_fork *fork, int result, const uint8_t *at)
{
    QELO_LOG(QELO_LOG_INFO, "[%d:%d]:Destroy ctx(%d,%d) = %d @%jd/%jd\n", ctx->kind, ctx->depth, fork->ctx->kind,
             fork->ctx->depth, result, stream_pos(ctx, at), (intmax_t)ctx->total);
    ctx->flags &= ~scan_fork_owner_bit(fork->ctx->kind);
    scan_remove_fork(ctx, fork);
}

// The server-script reading between blocks only looks for the next "<" that could open one, and the main
// reading hands it every construct in small pieces. While it holds nothing back, its machine reads those
// bytes where they are: only the stretch it would keep or that changes its state goes through its buffer,
// where the same call gives the same answer. The machine never looks behind its data, so skipped bytes only
// count in its total. Its trace lines name buffer positions, so with tracing on every byte goes the long way.
// Returns where the buffered road has to take over.
//
// Single bytes: a block opens only with "<%" or "<?", so any other "<" is stepped over as the machine would.
// The first "<" that may open one, or whose next byte is not there yet, is found once for all the owner's
// data (limit is its end; null when unknown) and kept with the fork, so the pieces before it cost a compare.
const uint8_t *skip_idle_server_script(const scan_ctx *owner, scan_fork *f, const uint8_t *start,
                                       const uint8_t *end, const uint8_t *limit, int enc)
{
    scan_ctx *fc = f->ctx;
    if (f->scanner != scan_asp || f->decoder != scan_copy_decode || fc->state != 0 ||
        (fc->flags & SCAN_FLAG_EOD) || QELO_LOG_ENABLED(QELO_LOG_DEBUG))
        return start;
    // A piece of the main reading may end with a "<": the machine kept it to see what follows. When that
    // cannot open a block, it steps over the "<" as it would with both in its buffer.
    if (enc == 0 && fc->data_end - fc->data_start == 1 && fc->data_start[0] == '<' && start < end &&
        start[0] != '%' && start[0] != '?')
        fc->data_end = fc->data_start;
    if (fc->data_end != fc->data_start)
        return start;
    const uint8_t *p = start;
    if (enc == 0) {
        const bool known = f->idle_key_end == owner->data_end && f->idle_key_total == owner->total &&
                           f->idle_from <= start && start <= f->idle_to;
        if (!known) {
            const uint8_t *to = limit && limit >= end ? limit : end;
            const uint8_t *q = start;
            for (;;) {
                const uint8_t *lt = static_cast<const uint8_t *>(memchr(q, '<', (size_t)(to - q)));
                if (!lt) {
                    q = to;
                    break;
                }
                if (lt + 1 >= to || lt[1] == '%' || lt[1] == '?') {
                    q = lt;
                    break;
                }
                q = lt + 1;
            }
            f->idle_from = start;
            f->idle_to = q;
            f->idle_key_end = limit && limit >= end ? owner->data_end : nullptr;
            f->idle_key_total = owner->total;
        }
        if (end <= f->idle_to) {
            fc->total += (uint64_t)(end - start);
            return end;
        }
        p = f->idle_to;
    }
    while (p < end) {
        const uint8_t *pos = p;
        int r = scan_asp(fc, nullptr, p, (int)(end - p), &pos, enc);
        if (fc->state != 0 || pos > end)
            break;
        if (r == 0 && pos == end) {  // nothing kept back: everything read
            p = end;
            break;
        }
        if (r != -1 || pos <= p)
            break;
        p = pos;
    }
    fc->total += (uint64_t)(p - start);
    // A "<" that ends the piece is kept in the buffer, as the machine keeps it to see what follows (no
    // block opens with fewer than two bytes); the next piece steps over it above.
    if (enc == 0 && p + 1 == end && *p == '<' && fc->state == 0 && fc->data_end == fc->data_start) {
        *fc->data_end++ = '<';
        fc->total += 1;
        return end;
    }
    return p;
}

// Feeds every fork what the owner consumed in [data, end). Returns a verdict that ends the call, else 0.
int feed_forks(scan_ctx *ctx, const uint8_t *lb, const uint8_t *data, const uint8_t *end, const uint8_t *limit,
               bool all_consumed, int enc)
{
    for (scan_fork *f = ctx->forks, *next = nullptr; f; f = next) {
        next = f->next;
        scan_ctx *fc = f->ctx;
        if (fc->flags & SCAN_FLAG_STUCK) {
            destroy_fork(ctx, f, 0, end);
            continue;
        }
        if ((ctx->flags & SCAN_FLAG_EOD) && all_consumed)
            fc->flags |= SCAN_FLAG_EOD;
        const uint8_t *start = data;
        if (f->backlog > 0) {
            start = data - f->backlog;
            if (!lb || start < lb) {
                QELO_LOG(QELO_LOG_DEBUG, "[%d:%d]: scan_righ ctx(%d,%d): can't backward(%d) @%jd/%jd\n", ctx->kind,
                         ctx->depth, fc->kind, fc->depth, (int)f->backlog, stream_pos(ctx, data),
                         (intmax_t)ctx->total);
                fc->flags |= SCAN_FLAG_STUCK;
                continue;
            }
        }
        int v = 0;
        if (f->backlog == 0)
            start = skip_idle_server_script(ctx, f, start, end, limit, enc);
        const int n = (int)(end - start);
        uint32_t k = n > 0 ? scan_next_buf(fc, f->decoder, f->scanner, start, n, enc, enc, 0, &v) : 0;
        f->backlog = n - (int)k;
        if (v >= 1) {
            const int kind = fc->kind;
            if (kind != SCAN_FORK_OPEN_COMMENT && kind != SCAN_FORK_OPEN_QUOTE)
                return v;
            // Held back: the main reading may still close the comment or the quote.
            int32_t *pending = kind == SCAN_FORK_OPEN_COMMENT ? &ctx->pending_a : &ctx->pending_b;
            if (*pending == 0)
                *pending = v;
            fc->flags |= SCAN_FLAG_STUCK;
        }
        if (fc->flags & SCAN_FLAG_STUCK)
            destroy_fork(ctx, f, v, end);
    }
    return 0;
}

// The owner's only fork when it is the server-script reading, idle, and knows the owner's data in place up
// to its idle_to (see skip_idle_server_script): feeding it bytes before that only counts them.
scan_fork *idle_only_fork(const scan_ctx *ctx)
{
    scan_fork *f = ctx->forks;
    if (!f || f->next || f->backlog != 0 || f->scanner != scan_asp || f->decoder != scan_copy_decode)
        return nullptr;
    const scan_ctx *fc = f->ctx;
    if (fc->state != 0 || fc->data_end != fc->data_start || (fc->flags & (SCAN_FLAG_STUCK | SCAN_FLAG_EOD)) ||
        (ctx->flags & SCAN_FLAG_EOD) || f->idle_key_end != ctx->data_end || f->idle_key_total != ctx->total)
        return nullptr;
    return f;
}

// What follows a step of the markup machine that ended with r (no verdict): the forks fed what it consumed
// and the fork it asked for made. idle (may be null) is set to the owner's idle only fork, if any, for the
// steps that follow within one call of the driver. Returns a fork's verdict, else r.
__attribute__((noinline)) int after_step(scan_ctx *ctx, const uint8_t *lookbehind, const uint8_t *data, int len,
                                         const uint8_t *pos, int consumed, int r, int enc, scan_fork **idle)
{
    if (idle)
        *idle = nullptr;
    if (ctx->forks) {
        // The owner's data runs to its data end when the driver calls with all of it.
        const uint8_t *limit = data + len == ctx->data_end ? ctx->data_end : nullptr;
        int v = feed_forks(ctx, lookbehind, data, data + consumed, limit, consumed == len, enc);
        if (v > 0)
            return v;
        if (idle && limit)
            *idle = idle_only_fork(ctx);
    }
    if (r <= -2 && r >= -10)
        fork_scan_right_ctx(ctx, -r, lookbehind, pos, enc);
    return r;
}

// One step: the markup machine once, then its forks. While the owner's only fork is idle over the bytes the
// step consumed, feeding it only counts them.
inline int entry_step(scan_ctx *ctx, const uint8_t *lookbehind, const uint8_t *data, int len, const uint8_t **pos,
                      int enc, scan_fork **idle)
{
    int r = scan_html_buf_for_active_content(ctx, lookbehind, data, len, pos, enc);
    if (r > 0)
        return r;
    const int consumed = bt_cut_len((int)(*pos - data), enc);
    scan_fork *f = idle ? *idle : nullptr;
    if (r == -1 && f && ctx->forks == f && !f->next && consumed >= 0 && data >= f->idle_from &&
        data + consumed <= f->idle_to && !QELO_LOG_ENABLED(QELO_LOG_DEBUG)) {
        f->ctx->total += (uint64_t)consumed;
        return r;
    }
    return after_step(ctx, lookbehind, data, len, *pos, consumed, r, enc, idle);
}

int scan_text_buf_for_active_content(scan_ctx *ctx, const uint8_t *lookbehind, const uint8_t *data, int len,
                                     const uint8_t **pos, int enc)
{
    return scan_bin_buf_for_active_content(ctx, lookbehind, data, len, pos, enc);
}

}  // namespace

extern "C" {

int scan_bin_buf_for_active_content(scan_ctx *ctx, const uint8_t *lookbehind, const uint8_t *data, int len,
                                    const uint8_t **pos, int enc)
{
    len = bt_cut_len(len, enc);
    if (ctx->steps != SCAN_STEPS_OFFER || len <= 0 || data < ctx->data_start || data + len != ctx->data_end)
        return entry_step(ctx, lookbehind, data, len, pos, enc, nullptr);
    // The driver's loop runs here, step after step, with its checks: a machine step is about four bytes, and
    // the way back to the driver for each cost as much as the step.
    uint32_t last_state = ctx->state;
    uint64_t last_flags = ctx->flags;
    const uint8_t *last_pos = data;
    const uint8_t *at = data;
    scan_fork *idle = nullptr;
    for (;;) {
        int r = entry_step(ctx, lookbehind, at, bt_cut_len((int)(ctx->data_end - at), enc), pos, enc, &idle);
        if (r > 0)
            return r;
        const uint8_t *p = *pos;
        if (p < ctx->data_start)
            p = ctx->data_start;
        if (p > ctx->data_end)
            p = ctx->data_end;
        if (r == 0 || p >= ctx->data_end)
            return r;
        if (scan_step_stuck(ctx, last_state, last_flags, last_pos, p)) {
            ctx->steps = SCAN_STEPS_STUCK;
            return r;
        }
        last_state = ctx->state;
        last_flags = ctx->flags;
        last_pos = p;
        at = p;
    }
}

int sapscan_scan_bin(qelo_ioplugin *plugin, const char *name, int64_t length, int enc)
{
    return scan_file(plugin, name, length, enc, scan_bin_buf_for_active_content);
}

int sapscan_scan_text(qelo_ioplugin *plugin, const char *name, int64_t length, int enc)
{
    return scan_file(plugin, name, length, enc, scan_text_buf_for_active_content);
}

}  // extern "C"
