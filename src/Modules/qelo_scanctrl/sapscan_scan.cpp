// The driver owns every buffer of a scan. Buffers of sub-contexts move when they grow, so nothing here keeps
// a pointer into a buffer across a call that may grow it; positions are kept as offsets instead.
#include "sapscan_scan.h"

#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

#include "qelo_log.h"
#include "sapscan_codec.h"
#include "scanctrl_settings.h"

namespace {

// Absolute offset of pos in the stream. total counts every byte appended so far, so the bytes
// still ahead of pos are subtracted: with total 1000 and pos 40 bytes before data_end, the result
// is 960.
inline intmax_t stream_pos(const scan_ctx *ctx, const uint8_t *pos)
{
    return (intmax_t)ctx->total - (intmax_t)(ctx->data_end - pos);
}

// Keep step: up to 64 bytes before pos become the look-behind, the unconsumed bytes move to the data start.
// Both ranges may overlap their targets.
void keep_unconsumed(scan_ctx *ctx, uint8_t *pos)
{
    // n is how many bytes of look-behind and consumed data lie before pos. The look-behind is
    // moved before the unconsumed bytes: moving those first could overwrite the look-behind's
    // source just above data_start.
    intptr_t n = pos - ctx->lookbehind_start;
    // With at least SCAN_LOOKBEHIND bytes available, only the last SCAN_LOOKBEHIND before pos are
    // kept, at the buffer start, which ends exactly at data_start. Otherwise all n bytes are kept
    // and slid so they end at data_start: with n = 10 they land at data_start - 10.
    if (n >= SCAN_LOOKBEHIND) {
        memmove(ctx->buffer, pos - SCAN_LOOKBEHIND, SCAN_LOOKBEHIND);
        ctx->lookbehind_start = ctx->buffer;
    } else {
        memmove(ctx->data_start - n, ctx->lookbehind_start, (size_t)n);
        ctx->lookbehind_start = ctx->data_start - n;
    }
    // Any unconsumed tail restarts at data_start, so the room for the next append is data_limit
    // minus the tail.
    size_t rest = (size_t)(ctx->data_end - pos);
    memmove(ctx->data_start, pos, rest);
    ctx->data_end = ctx->data_start + rest;
}

// A fork's record goes back to the root's spares, or is freed when there is no root to keep it.
void release_fork(scan_ctx *root, scan_fork *fork)
{
    // Without a root there is no spare list to take the record.
    if (!root) {
        free(fork);
        return;
    }
    fork->next = root->spare_fork;
    root->spare_fork = fork;
}

// Appends n bytes to the parent's collect string and keeps it NUL-terminated. With collect_len 10
// and n 5, the block grows to 16 bytes and the terminator goes at index 15.
void append_collect(scan_ctx *parent, const uint8_t *bytes, int n)
{
    // The cap counts the terminator. Input that would pass it, or a failed realloc, is dropped
    // whole, and the text collected so far stays as it was.
    if (n <= 0 || parent->collect_len + (uint32_t)n + 1 > SCAN_COLLECT_MAX)
        return;
    char *grown = (char *)realloc(parent->collect, parent->collect_len + (size_t)n + 1);
    if (!grown)
        return;
    memcpy(grown + parent->collect_len, bytes, (size_t)n);
    parent->collect = grown;
    parent->collect_len += (uint32_t)n;
    parent->collect[parent->collect_len] = '\0';
}

}  // namespace

extern "C" {

// The buffer always starts with SCAN_LOOKBEHIND bytes of look-behind space, so a size not larger
// than that leaves no room for data.
scan_ctx *scan_new_ctx(scan_ctx *parent, int size, int copy_state)
{
    if (size <= SCAN_LOOKBEHIND)
        return nullptr;
    // Every context under one root counts against SCAN_MAX_CONTEXTS through the root's live_count.
    if (parent && parent->root->live_count >= SCAN_MAX_CONTEXTS)
        return nullptr;
    scan_ctx *ctx = nullptr;
    uint8_t *spare_buffer = nullptr;
    // Spares are reused only for the default sub-buffer size. scan_free_ctx parks only contexts
    // whose buffer still has that size, so a reused buffer always fits.
    if (parent && size == SCAN_SUB_BUFFER && parent->root->spare_ctx) {
        ctx = parent->root->spare_ctx;
        // The spare list is linked through parent. The buffer pointer is saved before the memset
        // wipes the record.
        parent->root->spare_ctx = ctx->parent;
        spare_buffer = ctx->buffer;
        memset(ctx, 0, sizeof *ctx);
    } else {
        ctx = (scan_ctx *)calloc(1, sizeof(scan_ctx));
        if (!ctx)
            return nullptr;
    }
    // A sub-context starts one level deeper and shares the parent's root. It keeps only the
    // SCAN_FLAG_INHERITED flags and state4 unless copy_state asks for more.
    if (parent) {
        ctx->parent = parent;
        ctx->depth = (uint8_t)(parent->depth + 1);
        ctx->flags = parent->flags & SCAN_FLAG_INHERITED;
        ctx->state4 = parent->state4;
        ctx->root = parent->root;
    } else {
        ctx->root = ctx;
    }
    // Counted before the buffer is allocated, so the failure path through scan_free_ctx takes the
    // count back.
    ctx->root->live_count++;
    // -1 marks the encoding as not yet sniffed, which scan_next_buf tests.
    ctx->sniffed_encoding = -1;
    ctx->buffer = spare_buffer ? spare_buffer : (uint8_t *)malloc((size_t)size);
    if (!ctx->buffer) {
        scan_free_ctx(ctx);
        return nullptr;
    }
    ctx->buffer_size = size;
    // All three pointers at data_start: no data and no look-behind yet.
    ctx->data_start = ctx->lookbehind_start = ctx->data_end = ctx->buffer + SCAN_LOOKBEHIND;
    ctx->data_limit = ctx->buffer + size;
    // Bit 1 of copy_state copies all flags and states. It also clones the parent's child, but only
    // that child's flags and states, not its data. The clone is made with copy_state 0, so only
    // one level is copied.
    if (parent && (copy_state & 1)) {
        ctx->flags = parent->flags;
        ctx->state = parent->state;
        ctx->state2 = parent->state2;
        ctx->state3 = parent->state3;
        ctx->state4 = parent->state4;
        if (parent->child) {
            scan_ctx *child = scan_new_ctx(ctx, SCAN_SUB_BUFFER, 0);
            if (!child) {
                scan_free_ctx(ctx);
                return nullptr;
            }
            child->flags = parent->child->flags;
            child->state = parent->child->state;
            child->state2 = parent->child->state2;
            child->state3 = parent->child->state3;
            child->state4 = parent->child->state4;
            ctx->child = child;
        }
    }
    return ctx;
}

// Releases a context, its child and forks first. Those sub-contexts go back onto the root's spare
// list before the root's own spare lists are drained below, so freeing the root frees them too.
void scan_free_ctx(scan_ctx *ctx)
{
    if (!ctx)
        return;
    // The guard keeps the count from going below zero.
    if (ctx->root && ctx->root->live_count > 0)
        ctx->root->live_count--;
    scan_free_ctx(ctx->child);
    ctx->child = nullptr;
    for (scan_fork *f = ctx->forks; f;) {
        scan_fork *next = f->next;
        scan_free_fork(f);
        f = next;
    }
    ctx->forks = nullptr;
    free(ctx->collect);
    free(ctx->name);
    scan_ctx *root = ctx->root;
    // A sub-context whose buffer was grown by scan_increase_buf no longer has the default size. It
    // is freed instead of parked, which keeps every spare buffer at SCAN_SUB_BUFFER.
    if (root && root != ctx && ctx->buffer && ctx->buffer_size == SCAN_SUB_BUFFER) {
        ctx->collect = nullptr;
        ctx->name = nullptr;
        ctx->parent = root->spare_ctx;  // the spare list's link
        root->spare_ctx = ctx;
        return;
    }
    // Only a root, or a context with no root, reaches here. The spare lists drained below are this
    // context's own.
    free(ctx->buffer);
    for (scan_ctx *c = ctx->spare_ctx; c;) {
        scan_ctx *next = c->parent;
        free(c->buffer);
        free(c);
        c = next;
    }
    for (scan_fork *f = ctx->spare_fork; f;) {
        scan_fork *next = f->next;
        free(f);
        f = next;
    }
    free(ctx);
}

// The new fork gets a fresh sub-context of the owner, but is not linked; the caller adds it with
// scan_link_fork. With no owner, its context becomes a root of its own.
scan_fork *scan_new_fork(scan_ctx *owner, int copy_state, scan_decoder_fn decoder, scan_scanner_fn scanner)
{
    scan_ctx *root = owner ? owner->root : nullptr;
    scan_fork *fork = nullptr;
    if (root && root->spare_fork) {
        fork = root->spare_fork;
        root->spare_fork = fork->next;
        memset(fork, 0, sizeof *fork);
    } else {
        fork = (scan_fork *)calloc(1, sizeof(scan_fork));
        if (!fork)
            return nullptr;
    }
    // If the context cannot be made, the record goes back to the spares or is freed, and null is
    // returned.
    fork->ctx = scan_new_ctx(owner, SCAN_SUB_BUFFER, copy_state);
    if (!fork->ctx) {
        release_fork(root, fork);
        return nullptr;
    }
    fork->decoder = decoder;
    fork->scanner = scanner;
    return fork;
}

void scan_free_fork(scan_fork *fork)
{
    if (!fork)
        return;
    // The root is read before the context is released, because the record is then handed to that
    // root's spares.
    scan_ctx *root = fork->ctx ? fork->ctx->root : nullptr;
    scan_free_ctx(fork->ctx);
    release_fork(root, fork);
}

// Pushes at the head, so an owner's fork list runs newest first. That is the order scan_eval_ctx
// checks verdicts in.
void scan_link_fork(scan_ctx *owner, scan_fork *fork)
{
    fork->prev = nullptr;
    fork->next = owner->forks;
    if (owner->forks)
        owner->forks->prev = fork;
    owner->forks = fork;
}

void scan_remove_fork(scan_ctx *owner, scan_fork *fork)
{
    // A fork with no prev is unlinked from the owner's head only if it is really there. Either way
    // the fork is then freed.
    if (fork->prev)
        fork->prev->next = fork->next;
    else if (owner->forks == fork)
        owner->forks = fork->next;
    if (fork->next)
        fork->next->prev = fork->prev;
    scan_free_fork(fork);
}

// Grows a buffer by extra bytes and returns 0, or -12 when the cap is passed or realloc fails; the
// old buffer stays valid on failure.
int scan_increase_buf(scan_ctx *ctx, int extra)
{
    if (extra <= 0)
        return 0;
    // Summed in 64 bits, so a large extra cannot wrap before the cap check.
    int64_t size = (int64_t)ctx->buffer_size + extra;
    // Only sub-contexts grow; the cap keeps a scanner that never consumes from holding a whole file.
    if (size > SCAN_SUB_BUFFER_MAX)
        return -12;
    // Offsets are taken before realloc, which may move the block. Every pointer is rebuilt from
    // them afterwards.
    ptrdiff_t lb = ctx->lookbehind_start - ctx->buffer, end = ctx->data_end - ctx->buffer;
    uint8_t *grown = (uint8_t *)realloc(ctx->buffer, (size_t)size);
    if (!grown)
        return -12;
    ctx->buffer = grown;
    ctx->buffer_size = (int32_t)size;
    ctx->data_start = grown + SCAN_LOOKBEHIND;
    ctx->data_limit = grown + size;
    ctx->lookbehind_start = grown + lb;
    ctx->data_end = grown + end;
    return 0;
}

// Runs the scanner over the buffered data until it reports a result, consumes everything, returns
// 0, or stops making progress. Empty data returns 0 without calling the scanner.
int scan_buf(scan_ctx *ctx, scan_scanner_fn scanner, int enc)
{
    const uint8_t *pos = ctx->data_start;
    if (pos >= ctx->data_end)
        return 0;
    uint32_t last_state = ctx->state;
    uint64_t last_flags = ctx->flags;
    const uint8_t *last_pos = pos;
    for (;;) {
        // The scanner may change steps during the call, for example to SCAN_STEPS_STUCK. It is
        // read once and reset so it never leaks into the next call.
        ctx->steps = SCAN_STEPS_OFFER;
        int r = scanner(ctx, ctx->lookbehind_start, pos, (int)(ctx->data_end - pos), &pos, enc);
        const uint8_t steps = ctx->steps;
        ctx->steps = SCAN_STEPS_NONE;
        // A positive result returns at once and skips the keep step; the driver treats it as
        // final.
        if (r > 0)
            return r;
        // A scanner cannot move outside what it was given.
        if (pos < ctx->data_start)
            pos = ctx->data_start;
        if (pos > ctx->data_end)
            pos = ctx->data_end;
        // A result of 0, or all data consumed, ends the pass. The unconsumed rest and the
        // look-behind are kept for the next append.
        if (r == 0 || pos >= ctx->data_end) {
            keep_unconsumed(ctx, (uint8_t *)pos);
            return r;
        }
        // A negative result asks for another round. The loop stops when the scanner says it is
        // stuck, or when scan_step_stuck sees no change in state, flags and position since the
        // last round.
        if (steps == SCAN_STEPS_STUCK || scan_step_stuck(ctx, last_state, last_flags, last_pos, pos))
            return r;
        last_state = ctx->state;
        last_flags = ctx->flags;
        last_pos = pos;
    }
}

// Logs the stuck state with its stream position and sets SCAN_FLAG_STUCK on the context.
void scan_mark_stuck(scan_ctx *ctx, const uint8_t *pos)
{
    QELO_LOG_AT(QELO_LOG_ERR, __FILE_NAME__, __LINE__, "scan_buf",
                "[%d:%d]:scan html content failed (get stuck): state=%d,mask=%jx @%jd/%jd\n", ctx->kind, ctx->depth,
                (int)ctx->state, (uintmax_t)ctx->flags, stream_pos(ctx, pos), (intmax_t)ctx->total);
    ctx->flags |= SCAN_FLAG_STUCK;
}

// Verdicts a machine left pending count only at the end of the data, and only those of the root and of its
// own forks (newest first); children and deeper forks are not looked at.
static int take_pending(const scan_ctx *c)
{
    // pending_a takes precedence over pending_b; the 0 or 1 in the log tells which one was taken.
    if (c->pending_a > 0) {
        QELO_LOG(QELO_LOG_INFO, "scan_eval_ctx(): matched[%d]=%d of ctx(%d,%d)\n", 0, c->pending_a, c->kind, c->depth);
        return c->pending_a;
    }
    if (c->pending_b > 0) {
        QELO_LOG(QELO_LOG_INFO, "scan_eval_ctx(): matched[%d]=%d of ctx(%d,%d)\n", 1, c->pending_b, c->kind, c->depth);
        return c->pending_b;
    }
    return 0;
}

// Stops at the first positive verdict: the root's own, then its forks' in list order.
static int scan_eval_ctx(const scan_ctx *root)
{
    int r = take_pending(root);
    for (const scan_fork *f = root->forks; r <= 0 && f; f = f->next)
        r = take_pending(f->ctx);
    return r;
}

// Reads the whole file through the plug-in into a root context, scanning after each read. It
// returns the first positive result, or else a pending verdict after the final pass.
int scan_file(qelo_ioplugin *plugin, const char *name, int64_t length, int enc, scan_scanner_fn scanner)
{
    // A known length that fits in one chunk gets a buffer of exactly that length plus the
    // look-behind; with length 100 that is 100 + SCAN_LOOKBEHIND. Unknown or larger files use
    // SCAN_READ_BUFFER.
    int size = (length > 0 && length <= SCAN_READ_CHUNK - 1) ? (int)length + SCAN_LOOKBEHIND : SCAN_READ_BUFFER;
    scan_ctx *root = scan_new_ctx(nullptr, size, 0);
    if (!root) {
        QELO_LOG(QELO_LOG_ERR, "scan_new_ctx() failed\n");
        return 0;
    }
    if (name)
        root->name = strdup(name);
    int r = 0;
    uint32_t new_pos = 0;
    // A missing plug-in or seek, or a seek that does not land at 0, skips every read. The final
    // pass below then sees empty data.
    int32_t rc = plugin && plugin->cf_Seek ? plugin->cf_Seek(plugin->priv, 0, &new_pos, 0) : -1;
    if (rc != 0 || new_pos != 0) {
        QELO_LOG(QELO_LOG_ERR, "kxioplugin->cf_Seek() = %d failed: %d\n", (int)rc, (int)new_pos);
    } else {
        for (;;) {
            // With a known length, reading stops once that many bytes are in. A detection from the
            // last read is still returned by the check below.
            if (length > 0 && root->total >= (uint64_t)length && r <= 0)
                break;
            // A detection returns at once, without the final pass or pending verdicts.
            if (r > 0) {
                scan_free_ctx(root);
                return r;
            }
            long room = (long)(root->data_limit - root->data_end);
            long want = room;
            // A positive sctrl_debug_read_unit makes reads smaller than the free room, so chunk
            // boundaries fall elsewhere.
            if (sctrl_debug_read_unit > 0 && sctrl_debug_read_unit <= room)
                want = sctrl_debug_read_unit;
            uint32_t got = 0;
            rc = plugin->cf_Read ? plugin->cf_Read(plugin->priv, root->data_end, (uint32_t)want, &got) : -1;
            if (rc != 0 || got == 0) {
                QELO_LOG(QELO_LOG_DEBUG, "kxioplugin->cf_Read(%ld) = %d failed: %d\n", want, (int)rc, (int)got);
                break;
            }
            // Never trust more bytes than the room that was asked for.
            if ((long)got > want)  // a plug-in that claims more than it was asked for
                got = (uint32_t)want;
            root->data_end += got;
            root->total += got;
            r = scan_buf(root, scanner, enc);
        }
    }
    // The final pass runs with SCAN_FLAG_EOD set, so scanners and at_end_of_data see that no more
    // data follows.
    root->flags |= SCAN_FLAG_EOD;
    r = scan_buf(root, scanner, enc);
    // Pending verdicts count only if the final pass found nothing positive.
    if (r <= 0) {
        int pending = scan_eval_ctx(root);
        if (pending > 0)
            r = pending;
    }
    scan_free_ctx(root);
    return r;
}

// Hands fresh bytes to this context's first fork of kind SCAN_FORK_SNIFFED, decoded and scanned in
// the sniffed encoding.
static void feed_sniffed_fork(scan_ctx *ctx, scan_scanner_fn scanner, const uint8_t *src, int len, int *result)
{
    for (scan_fork *f = ctx->forks; f; f = f->next) {
        if (f->ctx->kind == SCAN_FORK_SNIFFED) {
            scan_next_buf(f->ctx, scan_copy_decode, scanner, src, len, ctx->sniffed_encoding, ctx->sniffed_encoding,
                          0, result);
            return;
        }
    }
}

// Decodes src into the context, then scans it. Returns how much of src was used, or all of len
// when a detection is reported through *result so the caller stops feeding.
uint32_t scan_next_buf(scan_ctx *ctx, scan_decoder_fn decoder, scan_scanner_fn scanner, const uint8_t *src, int len,
                       int in_enc, int scan_enc, unsigned decoder_flags, int *result)
{
    if (len < 0)
        len = 0;
    // Any nonzero input encoding is read in two-byte units, so an odd tail is left for later: len
    // 7 becomes 6.
    if (in_enc != 0)
        len &= ~1;
    // With no context, input counts as used only if a detection is already on record.
    if (!ctx) {
        QELO_LOG(QELO_LOG_ERR, "[NULL]:invalid context\n");
        return *result > 0 ? (uint32_t)len : 0;
    }
    long room = (long)(ctx->data_limit - ctx->data_end);
    // The buffer grows to take all of len at once. If it cannot, len is returned and the input is
    // not decoded.
    if (room < len) {
        int extra = (int)(len - room);
        int rc = scan_increase_buf(ctx, extra);
        if (rc != 0) {
            QELO_LOG(QELO_LOG_ERR, "[%d:%d]:scan_increase_buf(%d) failed: %d\n", ctx->kind, ctx->depth, extra, rc);
            return (uint32_t)len;
        }
        QELO_LOG(QELO_LOG_DEBUG, "[%d:%d]:scan_increase_buf(%d) done: %ld/%d\n", ctx->kind, ctx->depth, extra,
                 (long)(ctx->data_end - ctx->data_start), ctx->buffer_size);
    }
    int produced = 0;
    int consumed = decoder(ctx, src, len, &produced, in_enc, decoder_flags);
    if (consumed < 0)
        consumed = 0;
    if (consumed > len)
        consumed = len;
    const bool final = (decoder_flags & SCAN_DECODE_FINAL) || (ctx->flags & SCAN_FLAG_EOD) ||
                       (ctx->root && (ctx->root->flags & SCAN_FLAG_EOD));
    // A scan_enc of -1 asks for the encoding to be sniffed, and this context has not decided it
    // yet.
    const bool sniff_pending = scan_enc == -1 && ctx->sniffed_encoding == -1;
    // At the end of the data an undecided sniff must still be decided, or short text is never scanned.
    if (produced <= 0 && !(final && sniff_pending && ctx->data_end > ctx->data_start))
        return (uint32_t)consumed;
    if (produced < 0)
        produced = 0;
    // total counts decoded bytes, not input bytes, so stream_pos refers to decoded data.
    ctx->total += (uint64_t)produced;
    // A collecting sub-context copies just what the decoder appended, which ends at data_end, into
    // its parent's text.
    if ((ctx->flags & SCAN_FLAG_COLLECT) && ctx->parent)
        append_collect(ctx->parent, ctx->data_end - produced, produced);

    int enc = scan_enc;
    // When the encoding is sniffed, this context itself always scans as encoding 0.
    if (scan_enc == -1) {
        enc = 0;
        if (ctx->sniffed_encoding == -1) {
            // The flag tells guess_encoding whether more data can still follow.
            int guess = guess_encoding(ctx->data_start, (int)(ctx->data_end - ctx->data_start), final ? 1 : 0);
            ctx->sniffed_encoding = guess;
            if (guess == -1)
                return (uint32_t)consumed;  // the bytes stay buffered until a later call decides
            // A guess of 1 or 2 adds a fork that scans a copy of the same bytes in that encoding,
            // beside this context's own scan. On the first decision the fork gets everything
            // buffered so far, not only the new bytes.
            if (guess == 1 || guess == 2) {
                scan_fork *fork = scan_new_fork(ctx, 0, scan_copy_decode, scanner);
                if (fork) {
                    fork->ctx->kind = SCAN_FORK_SNIFFED;
                    scan_link_fork(ctx, fork);
                    QELO_LOG(QELO_LOG_INFO, "[%d:%d]:Forked sniffed encoding stream - ctx(%d,%d) @%jd/%jd\n",
                             ctx->kind, ctx->depth, fork->ctx->kind, fork->ctx->depth,
                             stream_pos(ctx, ctx->data_start), (intmax_t)ctx->total);
                    scan_next_buf(fork->ctx, scan_copy_decode, scanner, ctx->data_start,
                                  (int)(ctx->data_end - ctx->data_start), guess, guess, 0, result);
                }
            }
        } else if ((ctx->sniffed_encoding == 1 || ctx->sniffed_encoding == 2) && produced > 0) {
            // Once decided, each later call feeds the fork only the bytes this call produced.
            feed_sniffed_fork(ctx, scanner, ctx->data_end - produced, produced, result);
        }
        if (*result > 0)
            return (uint32_t)len;
    }
    *result = scan_buf(ctx, scanner, enc);
    return *result > 0 ? (uint32_t)len : (uint32_t)consumed;
}

// Plain copy of as much input as fits. Input beyond the room stays with the caller, and consumed
// always equals produced.
int scan_copy_decode(scan_ctx *ctx, const uint8_t *src, int len, int *produced, int enc, unsigned flags)
{
    (void)enc;
    (void)flags;
    long room = (long)(ctx->data_limit - ctx->data_end);
    int n = len < room ? len : (int)room;
    if (n < 0)
        n = 0;
    memcpy(ctx->data_end, src, (size_t)n);
    ctx->data_end += n;
    *produced = n;
    return n;
}

// Copies input but drops NUL units, one byte wide or two. All n input bytes count as consumed,
// though fewer may be produced: "a\0b" in single bytes consumes 3 and produces 2.
int scan_copy_nonul_decode(scan_ctx *ctx, const uint8_t *src, int len, int *produced, int enc, unsigned flags)
{
    (void)flags;
    long room = (long)(ctx->data_limit - ctx->data_end);
    int n = len < room ? len : (int)room;
    if (n < 0)
        n = 0;
    // For two-byte units an odd byte is left unconsumed.
    int w = bt_unit_width(enc);
    if (w == 2)
        n &= ~1;
    uint8_t *out = ctx->data_end;
    for (int i = 0; i + w <= n; i += w) {
        if (src[i] == 0 && (w == 1 || src[i + 1] == 0))
            continue;
        memcpy(out, src + i, (size_t)w);
        out += w;
    }
    *produced = (int)(out - ctx->data_end);
    ctx->data_end = out;
    return n;
}

// room goes in as the free space and comes back as the bytes written. The decoder's own return
// value is the input used, and base64 and UTF-7 below follow the same pattern.
int pre_scan_url_decode(scan_ctx *ctx, const uint8_t *src, int len, int *produced, int enc, unsigned flags)
{
    (void)flags;
    int room = (int)(ctx->data_limit - ctx->data_end);
    int used = bt_url_decode(src, len, ctx->data_end, &room, enc);
    QELO_LOG(QELO_LOG_DEBUG, "[%d:%d]:bt_url_decode(%d,%x) = in[%d/%d],out[%d]{%.*s}\n", ctx->kind, ctx->depth, enc,
             flags, used, len, room, room, (const char *)ctx->data_end);
    ctx->data_end += room;
    *produced = room;
    return used;
}

int pre_scan_base64_decode(scan_ctx *ctx, const uint8_t *src, int len, int *produced, int enc, unsigned flags)
{
    int room = (int)(ctx->data_limit - ctx->data_end);
    int used = bt_base64_decode(src, len, ctx->data_end, &room, enc, flags);
    QELO_LOG(QELO_LOG_DEBUG, "[%d:%d]:bt_base64_decode(%d,%x) = in[%d/%d][%d]{%.*s}\n", ctx->kind, ctx->depth, enc,
             flags, used, len, room, room, (const char *)ctx->data_end);
    ctx->data_end += room;
    *produced = room;
    return used;
}

// Whether a UTF-7 run is open is carried between calls in SCAN_FLAG_UTF7_RUN.
int pre_scan_utf7_decode(scan_ctx *ctx, const uint8_t *src, int len, int *produced, int enc, unsigned flags)
{
    // That flag is passed in as BT_UTF7_IN_RUN, then written back from the state the decoder
    // leaves.
    unsigned state = (flags & ~BT_UTF7_IN_RUN) | ((ctx->flags & SCAN_FLAG_UTF7_RUN) ? BT_UTF7_IN_RUN : 0u);
    int room = (int)(ctx->data_limit - ctx->data_end);
    int used = bt_utf7_decode(src, len, ctx->data_end, &room, enc, &state);
    if (state & BT_UTF7_IN_RUN)
        ctx->flags |= SCAN_FLAG_UTF7_RUN;
    else
        ctx->flags &= ~SCAN_FLAG_UTF7_RUN;
    QELO_LOG(QELO_LOG_DEBUG, "[%d:%d]:bt_utf7_decode(%d,%x) = in[%d/%d],out[%d]{%.*s}\n", ctx->kind, ctx->depth, enc,
             flags, used, len, room, room, (const char *)ctx->data_end);
    ctx->data_end += room;
    *produced = room;
    return used;
}

// Continues the digits of a numeric reference into state2, across any number of chunks, so a long run of
// digits (leading zeros) never has to sit in the buffer whole.
int strip_invalid_encoding(scan_ctx *ctx, const uint8_t *pos, int len, int enc, int hex, int drop_ws)
{
    // Digits continue the value already in state2, so a reference split over chunks builds one
    // value.
    len = bt_cut_len(len, enc);
    uint32_t value = ctx->state2;
    int n = bt_decode_number(pos, len, &value, enc, hex);
    QELO_LOG(QELO_LOG_DEBUG, "[%d:%d]:bt_decode_number(%ld,%d,%d) = 0x%x,%d\n", ctx->kind, ctx->depth, (long)len, enc,
             hex, value, n);
    ctx->state2 = value;
    // Digits ran to the end of the input: the reference stays open, with its flags and partial
    // value kept for the next chunk.
    if (n >= len)
        return len;
    // An optional ';' ends the reference and is consumed with it: digits ending 2 units in,
    // followed by ';', give 3 units used.
    int w = bt_unit_width(enc);
    if (is_char(pos + n, ';', enc))
        n += w;
    // With drop_ws, a reference to tab, CR or LF produces no output. Either way the reference is
    // then closed.
    if (!(drop_ws && (value == '\t' || value == '\r' || value == '\n'))) {
        int room = (int)(ctx->data_limit - ctx->data_end);
        ctx->data_end += bt_put_value(ctx->data_end, room, value, enc);
    }
    ctx->flags &= ~(SCAN_FLAG_HEX_REF | SCAN_FLAG_DEC_REF);
    ctx->state2 = 0;
    return n;
}

// At the end of the value a reference whose digits ran to the end is complete, as bt_html_decode treats a
// final chunk; otherwise its character would be lost.
static void finish_pending_reference(scan_ctx *ctx, int enc, int drop_ws)
{
    // Writes out the value left in state2 and closes the reference, as strip_invalid_encoding does
    // once its digits end.
    uint32_t value = ctx->state2;
    if (!(drop_ws && (value == '\t' || value == '\r' || value == '\n'))) {
        int room = (int)(ctx->data_limit - ctx->data_end);
        ctx->data_end += bt_put_value(ctx->data_end, room, value, enc);
    }
    ctx->flags &= ~(SCAN_FLAG_HEX_REF | SCAN_FLAG_DEC_REF);
    ctx->state2 = 0;
}

// Decodes HTML text into the buffer. A numeric reference whose digits run to the end of the chunk
// is continued on the next call through the HEX/DEC flags and state2.
int pre_scan_html_decode(scan_ctx *ctx, const uint8_t *src, int len, int *produced, int enc, unsigned flags)
{
    len = bt_cut_len(len, enc);
    const int w = bt_unit_width(enc);
    const int drop_ws = (flags & BT_HTML_DROP_WS) ? 1 : 0;
    uint8_t *start = ctx->data_end;
    int used = 0;
    // An open reference from the previous chunk is finished before anything else is decoded.
    if (ctx->flags & (SCAN_FLAG_HEX_REF | SCAN_FLAG_DEC_REF)) {
        used = strip_invalid_encoding(ctx, src, len, enc, (ctx->flags & SCAN_FLAG_HEX_REF) ? 1 : 0, drop_ws);
        if (used >= len) {
            QELO_LOG(QELO_LOG_DEBUG, "[%d:%d]:continue stripping invalid encoding ...\n", ctx->kind, ctx->depth);
            // On the final chunk there are no more digits to wait for, so the value is written out
            // now.
            if (flags & BT_DECODE_FINAL)
                finish_pending_reference(ctx, enc, drop_ws);
            *produced = (int)(ctx->data_end - start);
            return len;
        }
    }
    for (;;) {
        int room = (int)(ctx->data_limit - ctx->data_end);
        int n = bt_html_decode(src + used, len - used, ctx->data_end, &room, enc, flags);
        QELO_LOG(QELO_LOG_DEBUG, "[%d:%d]:bt_html_decode(%d,%x) done: in[%d/%d],out[%d]{%.*s}\n", ctx->kind,
                 ctx->depth, enc, flags, n, len - used, room, room, (const char *)ctx->data_end);
        ctx->data_end += room;
        used += n;
        // A numeric reference opening far enough from the end is not waited for: its digits are read as they
        // come, so a long run of zeros cannot fill the buffer.
        if (len - used <= 13)
            break;
        // Only a hex or decimal numeric reference right after the decoded part is taken over here.
        // Its prefix, 3 units for hex and 2 for decimal, is skipped before its digits are read.
        int type = bt_html_decode_get_type(src + used, len - used, enc);
        if (type != BT_HTML_ENTITY_HEX && type != BT_HTML_ENTITY_DEC)
            break;
        ctx->flags |= type == BT_HTML_ENTITY_HEX ? SCAN_FLAG_HEX_REF : SCAN_FLAG_DEC_REF;
        ctx->state2 = 0;
        // From here the reference's digits are read by strip_invalid_encoding and may stay open
        // across chunks.
        used += (type == BT_HTML_ENTITY_HEX ? 3 : 2) * w;
        used += strip_invalid_encoding(ctx, src + used, len - used, enc, type == BT_HTML_ENTITY_HEX, drop_ws);
        if (used >= len) {
            QELO_LOG(QELO_LOG_DEBUG, "[%d:%d]:continue stripping invalid encoding ...\n", ctx->kind, ctx->depth);
            used = len;
            break;
        }
        if (ctx->flags & (SCAN_FLAG_HEX_REF | SCAN_FLAG_DEC_REF))
            break;
    }
    *produced = (int)(ctx->data_end - start);
    return used;
}

// The XSLT functions take no action and return 0; xslt_transform calls neither callback, so the
// result handlers below get nothing from it.
int xslt_init(void) { return 0; }

int xslt_transform(const char *name, const char *stylesheet, void *target, scan_xslt_result_fn result,
                   scan_xslt_final_fn final_result)
{
    (void)name;
    (void)stylesheet;
    (void)target;
    (void)result;
    (void)final_result;
    return 0;
}

void xslt_fini(void) {}

// Feeds transformed text to the target context in slices of at most SCAN_READ_CHUNK. Once a
// detection sets SCAN_FLAG_XSLT_FOUND, this call and all later ones, the final one included, do
// nothing.
void scan_html_xslt_result(const uint8_t *text, int len, void *target)
{
    scan_xslt_target *t = (scan_xslt_target *)target;
    if (!t || !t->ctx || !t->scanner || (t->ctx->flags & SCAN_FLAG_XSLT_FOUND))
        return;
    int off = 0;
    while (off < len) {
        int slice = len - off < SCAN_READ_CHUNK ? len - off : SCAN_READ_CHUNK;
        int result = 0;
        uint32_t used = scan_next_buf(t->ctx, scan_copy_decode, t->scanner, text + off, slice, t->enc, t->enc, 0, &result);
        if (result > 0) {
            t->ctx->flags |= SCAN_FLAG_XSLT_FOUND;
            return;
        }
        // A slice with nothing used ends the feed, so the loop cannot spin on the same bytes.
        if (used == 0)
            return;
        off += (int)used;
    }
}

// Marks the end of the transformed text for the target context.
void scan_html_xslt_result_final(void *target)
{
    scan_xslt_target *t = (scan_xslt_target *)target;
    if (!t || !t->ctx || !t->scanner || (t->ctx->flags & SCAN_FLAG_XSLT_FOUND))
        return;
    int result = 0;
    // Empty input produces nothing, so scan_buf runs here only when t->enc is -1 and a sniff is
    // still undecided with bytes buffered.
    scan_next_buf(t->ctx, scan_copy_decode, t->scanner, nullptr, 0, t->enc, t->enc, SCAN_DECODE_FINAL, &result);
    if (result > 0)
        t->ctx->flags |= SCAN_FLAG_XSLT_FOUND;
}

}  // extern "C"
