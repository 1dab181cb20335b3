// Small machines of the detector that look at one kind of file each: ZIP archives hidden in GIF images, JARs
// that start as a GIF and JavaScript in PDF files (carriers, giving 1), and the recognisers the data-type
// re-classification runs on text heads: JavaScript 0x40 / VBScript 0x80, SWIFT messages 0x200 and batch
// files 0x400. None of them reports a detection of its own; the caller decides what a result means.
#ifndef SAPSCAN_RECOGNISERS_H
#define SAPSCAN_RECOGNISERS_H

#include <stdint.h>

#include "qelo_ioplugin.h"
#include "sapscan_scan.h"

#ifdef __cplusplus
extern "C" {
#endif

// Results of the recognisers.
#define SAPSCAN_FOUND_JS 0x40
#define SAPSCAN_FOUND_VBS 0x80
#define SAPSCAN_FOUND_SWIFT 0x200
#define SAPSCAN_FOUND_BATCH 0x400

// States of scan_pdf_data.
#define PDF_STATE_DATA 0      // scan_pdf_data: looking for a JavaScript name
#define PDF_STATE_JS_SPACE 1  // scan_pdf_js_space: white space after the name
#define PDF_STATE_JS_DATA 2   // scan_pdf_js_data: the first character of the value

// Carriers, all in the driver's scanner form.
int scan_gifar(scan_ctx *ctx, const uint8_t *lookbehind, const uint8_t *data, int len, const uint8_t **pos, int enc);
int scan_gifar_jar(scan_ctx *ctx, const uint8_t *lookbehind, const uint8_t *data, int len, const uint8_t **pos,
                   int enc);
int scan_pdf_data(scan_ctx *ctx, const uint8_t *lookbehind, const uint8_t *data, int len, const uint8_t **pos,
                  int enc);

// Whole-file scans; a length of 0 means the whole file. The GIF-in-JAR check reads only the 6 bytes of the mark.
int sapscan_scan_gifar(qelo_ioplugin *plugin, const char *name, int64_t length, int enc);
int sapscan_scan_gifar_jar(qelo_ioplugin *plugin, const char *name, int enc);
int sapscan_scan_pdf(qelo_ioplugin *plugin, const char *name, int64_t length, int enc);

// Recognisers, in the driver's scanner form.
int scan_js(scan_ctx *ctx, const uint8_t *lookbehind, const uint8_t *data, int len, const uint8_t **pos, int enc);
int scan_swift(scan_ctx *ctx, const uint8_t *lookbehind, const uint8_t *data, int len, const uint8_t **pos, int enc);
int scan_text_buf_for_swift_mt940(scan_ctx *ctx, const uint8_t *lookbehind, const uint8_t *data, int len,
                                  const uint8_t **pos, int enc);
int scan_text_buf_for_batch(scan_ctx *ctx, const uint8_t *lookbehind, const uint8_t *data, int len,
                            const uint8_t **pos, int enc);

#ifdef __cplusplus
}

// Helpers the machines share (C++ only, not part of the exported interface).
namespace sapscan_machine {

// Position of p in the context's stream, for the "@%jd/%jd" of diagnostics.
inline intmax_t stream_pos(const scan_ctx *ctx, const uint8_t *p)
{
    return (intmax_t)ctx->total - (intmax_t)(ctx->data_end - p);
}

// Whether the driver's final pass is running; the driver marks the root.
inline bool at_end_of_data(const scan_ctx *ctx)
{
    return ((ctx->flags | (ctx->root ? ctx->root->flags : 0)) & SCAN_FLAG_EOD) != 0;
}

// Class bits of the character at p: in UTF-16 only units below 256 belong to a class.
inline uint16_t char_class(const uint16_t *table, const uint8_t *p, int enc)
{
    uint32_t u = read_unit(p, enc);
    return u < 256 ? table[u] : 0;
}

inline bool is_ascii_alnum(const uint8_t *p, int enc)
{
    uint32_t u = read_unit(p, enc);
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
}

}  // namespace sapscan_machine
#endif

#endif
