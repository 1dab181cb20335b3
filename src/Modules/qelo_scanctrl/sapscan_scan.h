// The detector's streaming scan driver: a scanner (byte-level state machine) is fed a file in chunks of at
// most 4032 bytes with a 64-byte look-behind in front of each chunk, may open a child and forks that see the
// data through a decoder, and gets a final pass at the end of the data.
#ifndef SAPSCAN_SCAN_H
#define SAPSCAN_SCAN_H

#include <stdint.h>

#include "qelo_ioplugin.h"
#include "sapscan_tables.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SCAN_LOOKBEHIND 64
#define SCAN_READ_BUFFER 4096                              // root buffer for long or unknown lengths
#define SCAN_READ_CHUNK (SCAN_READ_BUFFER - SCAN_LOOKBEHIND) // 4032
#define SCAN_SUB_BUFFER 128                                // first buffer of a child or fork
#define SCAN_MAX_CONTEXTS 64                               // contexts alive at once in one scan
#define SCAN_COLLECT_MAX 4096                              // collect stays below this, NUL included
// A sub-context grows by what its scanner leaves unconsumed; past this its input is dropped instead.
#define SCAN_SUB_BUFFER_MAX (1024 * 1024)

// Flag bits with a meaning for every machine.
#define SCAN_FLAG_HEX_REF 0x100000000ull      // bit 32: a hexadecimal numeric reference is pending
#define SCAN_FLAG_DEC_REF 0x200000000ull      // bit 33: a decimal numeric reference is pending
#define SCAN_FLAG_UTF7_RUN 0x400000000ull     // bit 34: a UTF-7 base64 run is open
#define SCAN_FLAG_IE_MODE 0x800000000ull      // bit 35: copied into every new context
#define SCAN_FLAG_BIT37 0x2000000000ull       // bit 37: copied into every new context
#define SCAN_FLAG_INHERITED (SCAN_FLAG_IE_MODE | SCAN_FLAG_BIT37)
#define SCAN_FLAG_STUCK 0x100000000000000ull  // bit 56: the machine made no progress
#define SCAN_FLAG_EOD 0x200000000000000ull    // bit 57: the final pass is running
#define SCAN_FLAG_COLLECT 0x800000000000000ull      // bit 59: copy decoded chunks into the parent's collect
#define SCAN_FLAG_XSLT_FOUND 0x1000000000000000ull  // bit 60: a verdict was found in transform output

// Decoder flag: the input is final.
#define SCAN_DECODE_FINAL 1u

// Fork kinds.
#define SCAN_FORK_SNIFFED 1

typedef struct scan_ctx scan_ctx;
typedef struct scan_fork scan_fork;

// Returns above 0 for a finding id, 0 to wait for more data (bytes from *pos on are kept), below 0 to be
// called again from *pos.
typedef int (*scan_scanner_fn)(scan_ctx *ctx, const uint8_t *lookbehind, const uint8_t *data, int len,
                               const uint8_t **pos, int enc);
// Writes at ctx->data_end (never past data_limit), advances it, stores the bytes written in *produced and
// returns the source bytes consumed.
typedef int (*scan_decoder_fn)(scan_ctx *ctx, const uint8_t *src, int len, int *produced, int enc,
                               unsigned flags);

struct scan_fork {
    scan_ctx *ctx;
    scan_decoder_fn decoder;
    scan_scanner_fn scanner;
    scan_fork *prev;
    scan_fork *next;
    int32_t backlog;
    // Idle reading of the owner's bytes in place: up to idle_to nothing in the owner's data can change
    // this fork's state. Valid while the owner's data is where it was (its data end and total as recorded).
    const uint8_t *idle_from;
    const uint8_t *idle_to;
    const uint8_t *idle_key_end;
    uint64_t idle_key_total;
};

struct scan_ctx {
    uint64_t flags;
    uint32_t state;
    uint32_t state2;
    int32_t state3;
    uint32_t state4;
    int32_t pending_a;
    int32_t pending_b;
    int32_t sniffed_encoding;
    uint8_t depth;
    uint8_t kind;
    uint16_t live_count;
    uint64_t total;
    int32_t buffer_size;
    uint8_t *buffer;
    uint8_t *data_start;
    uint8_t *data_limit;
    uint8_t *lookbehind_start;
    uint8_t *data_end;
    scan_ctx *root;
    scan_ctx *parent;
    scan_ctx *child;
    scan_fork *forks;
    char *collect;
    uint32_t collect_len;
    char *name;
    // On the root: sub-contexts and forks freed during the scan, kept for the next ones (a value or a quote
    // opens and closes one per construct). Bounded by the contexts alive at once.
    scan_ctx *spare_ctx;
    scan_fork *spare_fork;
    // Set by scan_buf around each scanner call (SCAN_STEPS_*): a scanner may run the driver's loop over its
    // own steps in one call, checking each as scan_buf would, and says here when its last step was stuck.
    uint8_t steps;
};

#define SCAN_STEPS_NONE 0   // not called by scan_buf
#define SCAN_STEPS_OFFER 1  // called by scan_buf with all of its data: steps may run on
#define SCAN_STEPS_STUCK 2  // the scanner's last step was stuck and has been marked so

scan_ctx *scan_new_ctx(scan_ctx *parent, int size, int copy_state);
void scan_free_ctx(scan_ctx *ctx);
scan_fork *scan_new_fork(scan_ctx *owner, int copy_state, scan_decoder_fn decoder, scan_scanner_fn scanner);
void scan_free_fork(scan_fork *fork);
// Links a fork at the head of its owner's list / unlinks and frees it.
void scan_link_fork(scan_ctx *owner, scan_fork *fork);
void scan_remove_fork(scan_ctx *owner, scan_fork *fork);
int scan_increase_buf(scan_ctx *ctx, int extra);
int scan_buf(scan_ctx *ctx, scan_scanner_fn scanner, int enc);
// Marks a context whose scanner made no progress (bit 56) and logs the error.
void scan_mark_stuck(scan_ctx *ctx, const uint8_t *pos);
// True when a step left state, flags and position as the step before: the context is then marked stuck.
static inline int scan_step_stuck(scan_ctx *ctx, uint32_t last_state, uint64_t last_flags, const uint8_t *last_pos,
                                  const uint8_t *pos)
{
    if (ctx->state != last_state || ctx->flags != last_flags || pos != last_pos)
        return 0;
    scan_mark_stuck(ctx, pos);
    return 1;
}
int scan_file(qelo_ioplugin *plugin, const char *name, int64_t length, int enc, scan_scanner_fn scanner);
uint32_t scan_next_buf(scan_ctx *ctx, scan_decoder_fn decoder, scan_scanner_fn scanner, const uint8_t *src, int len,
                       int in_enc, int scan_enc, unsigned decoder_flags, int *result);

// Sub-stream decoders.
int scan_copy_decode(scan_ctx *ctx, const uint8_t *src, int len, int *produced, int enc, unsigned flags);
int scan_copy_nonul_decode(scan_ctx *ctx, const uint8_t *src, int len, int *produced, int enc, unsigned flags);
int pre_scan_url_decode(scan_ctx *ctx, const uint8_t *src, int len, int *produced, int enc, unsigned flags);
int pre_scan_base64_decode(scan_ctx *ctx, const uint8_t *src, int len, int *produced, int enc, unsigned flags);
int pre_scan_utf7_decode(scan_ctx *ctx, const uint8_t *src, int len, int *produced, int enc, unsigned flags);
int pre_scan_html_decode(scan_ctx *ctx, const uint8_t *src, int len, int *produced, int enc, unsigned flags);
int strip_invalid_encoding(scan_ctx *ctx, const uint8_t *pos, int len, int enc, int hex, int drop_ws);

// The transform hook is empty in this system: nothing fetches or opens what scanned content names.
// A transformer would apply the style sheet to the named document and hand its output to the target through
// the two callbacks (scan_html_xslt_result and scan_html_xslt_result_final).
typedef void (*scan_xslt_result_fn)(const uint8_t *text, int len, void *target);
typedef void (*scan_xslt_final_fn)(void *target);
int xslt_init(void);
int xslt_transform(const char *name, const char *stylesheet, void *target, scan_xslt_result_fn result,
                   scan_xslt_final_fn final_result);
void xslt_fini(void);
void scan_html_xslt_result(const uint8_t *text, int len, void *target);
void scan_html_xslt_result_final(void *target);

// Target of the transform result callbacks: a context, the encoding its text is in, and the machine that
// scans it (the HTML markup machine).
typedef struct scan_xslt_target {
    scan_ctx *ctx;
    int enc;
    scan_scanner_fn scanner;
} scan_xslt_target;

#ifdef __cplusplus
}
#endif

#endif
