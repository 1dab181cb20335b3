// Carriers: binary files that hide active content. A GIF may also be a ZIP archive (a Java runtime loads it as
// one while a browser shows the image), a JAR may start as a GIF, and a PDF may name JavaScript. The marks are
// exact bytes in encoding 0; the machines still step in whole units so that a caller's encoding never splits
// a character.
#include <inttypes.h>
#include <string.h>

#include "qelo_log.h"
#include "sapscan_recognisers.h"
#include "sapscan_tables.h"

using sapscan_machine::char_class;
using sapscan_machine::stream_pos;

namespace {

// Class bit of bt_chars_pdf_chars: white space between a name and its value.
constexpr uint16_t kPdfSpace = 0x1;

// Moves to the next whole unit equal to c, or past everything when there is none; the offset, or len.
int find_char(const scan_ctx *ctx, char c, const uint8_t *data, int len, const uint8_t **pos, int enc)
{
    const int w = bt_unit_width(enc);
    int off = 0;
    if (w == 1) {
        const void *hit = memchr(data, c, (size_t)len);
        off = hit ? (int)((const uint8_t *)hit - data) : len;
    } else {
        while (off + w <= len && !is_char(data + off, c, enc))
            off += w;
    }
    *pos = data + off;
    QELO_LOG(QELO_LOG_NOTICE, "[%d:%d]:bt_char_find('%c',%d) = %s @%jd/%jd\n", ctx->kind, ctx->depth, c, enc,
             off >= len ? "not found" : "found", stream_pos(ctx, *pos), (intmax_t)ctx->total);
    return off;
}

}  // namespace

extern "C" {

int scan_gifar(scan_ctx *ctx, const uint8_t *lookbehind, const uint8_t *data, int len, const uint8_t **pos, int enc)
{
    (void)lookbehind;
    const int w = bt_unit_width(enc);
    len = bt_cut_len(len, enc);
    int off = find_char(ctx, 'P', data, len, pos, enc);
    if (off >= len)
        return 0;
    const uint8_t *p = data + off;
    int matched = 0;
    int rc = bt_str_match(&bt_str_pkzip, p, len - off, &matched);
    QELO_LOG(QELO_LOG_NOTICE, "[%d:%d]:bt_str_match(bt_str_pkzip[%d]) = %d,%d@%jd/%jd\n", ctx->kind, ctx->depth, enc,
             rc, matched, stream_pos(ctx, p), (intmax_t)ctx->total);
    if (rc == 0)
        return matched ? 1 : 0;  // a local file header, or the "P" waits for the rest of it
    *pos = p + w;
    return -1;
}

int scan_gifar_jar(scan_ctx *ctx, const uint8_t *lookbehind, const uint8_t *data, int len, const uint8_t **pos,
                   int enc)
{
    (void)lookbehind;
    len = bt_cut_len(len, enc);
    int matched = 0;
    int rc = bt_str_match(&bt_str_gif_87, data, len, &matched);
    QELO_LOG(QELO_LOG_NOTICE, "[%d:%d]:bt_str_match(bt_str_gif_87[%d]) = %d,%d@%jd/%jd\n", ctx->kind, ctx->depth, enc,
             rc, matched, stream_pos(ctx, data), (intmax_t)ctx->total);
    if (matched)
        return 1;
    rc = bt_str_match(&bt_str_gif_89, data, len, &matched);
    QELO_LOG(QELO_LOG_NOTICE, "[%d:%d]:bt_str_match(bt_str_gif_89[%d]) = %d,%d@%jd/%jd\n", ctx->kind, ctx->depth, enc,
             rc, matched, stream_pos(ctx, data), (intmax_t)ctx->total);
    if (rc == 0)
        return matched ? 1 : 0;
    *pos = data + bt_unit_width(enc);
    return -1;
}

// State 0: the next "/" that starts one of the JavaScript names, followed by white space or the start of a
// value. Longer names that merely begin with these letters ("/JavaScript") are stepped over.
static int scan_pdf_name(scan_ctx *ctx, const uint8_t *data, int len, const uint8_t **pos, int enc)
{
    const int w = bt_unit_width(enc);
    int off = find_char(ctx, '/', data, len, pos, enc);
    if (off >= len)
        return 0;
    const uint8_t *p = data + off;
    const bt_str *entry = nullptr;
    int rc = bt_gstrs_match(&bt_gstrs_pdf_js, p, len - off, 1, &entry);
    QELO_LOG(QELO_LOG_NOTICE, "[%d:%d]:bt_str_match(bt_gstrs_pdf_js[%d]) = %d,%d@%jd/%jd\n", ctx->kind, ctx->depth,
             enc, rc, entry ? (int)entry->id : 0, stream_pos(ctx, p), (intmax_t)ctx->total);
    if (!entry) {
        if (rc == 0)
            return 0;  // a name may still follow: wait at the "/"
        *pos = p + w;
        return -1;
    }
    const uint8_t *after = p + entry->len;
    if (after + w > data + len)
        return 0;  // the name's end is not known yet
    if ((char_class(bt_chars_pdf_chars, after, enc) & kPdfSpace) || is_char(after, '<', enc) ||
        is_char(after, '(', enc)) {
        *pos = after;
        ctx->state = PDF_STATE_JS_SPACE;
        return -1;
    }
    *pos = p + w;
    return -1;
}

// State 1: white space between the name and its value.
static int scan_pdf_js_space(scan_ctx *ctx, const uint8_t *data, int len, const uint8_t **pos, int enc)
{
    int n = bt_chars_skip(bt_chars_pdf_chars, kPdfSpace, data, len, enc);
    if (n >= len) {
        QELO_LOG(QELO_LOG_NOTICE, "[%d:%d]:bt_chars_skip(0x%x,%d) = not found @%jd/%jd\n", ctx->kind, ctx->depth,
                 (unsigned)kPdfSpace, enc, stream_pos(ctx, data + len), (intmax_t)ctx->total);
        *pos = data + len;
        return 0;
    }
    *pos = data + n;
    ctx->state = PDF_STATE_JS_DATA;
    return -1;
}

// State 2: the value. An object reference, a literal or hexadecimal string, or "/SCRIPT" makes the name
// JavaScript. Anything else is no value of interest; the name is dropped and the search for the next name goes
// on from this same character, which may itself start a name ("/JS /JS (x)").
static int scan_pdf_js_data(scan_ctx *ctx, const uint8_t *data, int len, const uint8_t **pos, int enc)
{
    const int w = bt_unit_width(enc);
    if (len < w)
        return 0;
    uint32_t c = read_unit(data, enc);
    if ((c >= '0' && c <= '9') || c == '(')
        return 1;
    if (c == '<') {
        if (len < 2 * w)
            return 0;
        if (decode_digit(data + w, enc, 1) >= 0)
            return 1;
    } else if (c == '/') {
        int matched = 0;
        int rc = bt_str_match(&bt_str_pdf_script, data, len, &matched);
        QELO_LOG(QELO_LOG_NOTICE, "[%d:%d]:bt_str_match(bt_str_pdf_script[%d]) = %d,%d@%jd/%jd\n", ctx->kind,
                 ctx->depth, enc, rc, matched, stream_pos(ctx, data), (intmax_t)ctx->total);
        if (rc == 0)
            return matched ? 1 : 0;
    }
    *pos = data;
    ctx->state = PDF_STATE_DATA;
    return -1;
}

int scan_pdf_data(scan_ctx *ctx, const uint8_t *lookbehind, const uint8_t *data, int len, const uint8_t **pos,
                  int enc)
{
    (void)lookbehind;
    len = bt_cut_len(len, enc);
    switch (ctx->state) {
    case PDF_STATE_DATA: return scan_pdf_name(ctx, data, len, pos, enc);
    case PDF_STATE_JS_SPACE: return scan_pdf_js_space(ctx, data, len, pos, enc);
    case PDF_STATE_JS_DATA: return scan_pdf_js_data(ctx, data, len, pos, enc);
    default:
        *pos = data + len;
        return 0;
    }
}

int sapscan_scan_gifar(qelo_ioplugin *plugin, const char *name, int64_t length, int enc)
{
    return scan_file(plugin, name, length, enc, scan_gifar);
}

int sapscan_scan_gifar_jar(qelo_ioplugin *plugin, const char *name, int enc)
{
    // Only the mark at the file's start counts, so only its bytes are read.
    return scan_file(plugin, name, bt_cut_len((int)sizeof("GIF87a") - 1, enc), enc, scan_gifar_jar);
}

int sapscan_scan_pdf(qelo_ioplugin *plugin, const char *name, int64_t length, int enc)
{
    return scan_file(plugin, name, length, enc, scan_pdf_data);
}

}  // extern "C"
