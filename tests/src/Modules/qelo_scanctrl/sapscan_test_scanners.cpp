/*
 * Test scanners that run under the scan driver's chunked feeding, and the first rows of the shared
 * fixture table. KeywordScanner looks for a script tag and reports kFoundScript. The Value* root
 * scanners find each v="..." value, open a child context for it and feed the value through one
 * decoder into KeywordScanner, keeping their place in ctx->state between chunks. NoNulForkScanner
 * instead links one fork that runs the keyword scanner over the data with NULs dropped. Each
 * scanner that returns 0 sets *pos to the first byte it has not consumed, so the driver can hand
 * that tail back with more data.
 */
#include "sapscan_test_scanners.h"

#include "sapscan_codec.h"
#include "sapscan_fixtures.h"

namespace sapscan_test {

// Set only when KeywordScanner finds the tag: the bytes from the look-behind pointer up to the
// chunk start, so tests can check what look-behind the driver gave.
std::string g_found_lookbehind;

namespace {

// True once the driver has marked the root context as having no more data; the scanners then stop
// waiting on partial matches.
bool at_end_of_data(const scan_ctx *ctx) { return (ctx->root->flags & SCAN_FLAG_EOD) != 0; }

}  // namespace

int KeywordScanner(scan_ctx *ctx, const uint8_t *lb, const uint8_t *data, int len, const uint8_t **pos, int enc)
{
    // Code unit width is 1 byte for enc 0 and 2 for any UTF-16 encoding, so every step and bound
    // below moves in whole units.
    const int w = enc ? 2 : 1;
    const uint8_t *p = data, *end = data + len;
    while (p < end) {
        int off = 0;
        // Skips to the next '<' in whole units; when there is none, p lands where no full unit is
        // left and the loop ends.
        while (p + off + w <= end && !is_char(p + off, '<', enc))
            off += w;
        p += off;
        // No complete unit remains, so no tag can start here and all the data counts as consumed.
        if (p + w > end)
            break;
        const bt_str *entry = nullptr;
        // The match is told whether the data ends here, so at end of data a cut-off tag prefix is
        // settled instead of waited on.
        int r = bt_gstrs_match(&bt_gstrs_html_script_tags[enc], p, (int)(end - p), at_end_of_data(ctx) ? 1 : 0, &entry);
        // Only the entry with id 1 counts as a finding; other entries of the table fall through to
        // the next '<'.
        if (entry && entry->id == 1) {
            // Records the look-behind handed in on this call, from lb up to the chunk start.
            g_found_lookbehind.assign((const char *)lb, (size_t)(data - lb));
            *pos = p + entry->len;
            return kFoundScript;
        }
        // With *pos at the '<', the driver keeps it and offers it again together with the next
        // chunk.
        if (r == 0 && !entry) {  // a tag may be cut by the chunk's end
            *pos = p;
            return 0;
        }
        // Not a tag here: step one unit past this '<' and keep searching.
        p += w;
    }
    *pos = p;
    return 0;
}

namespace {

// state 0: looking for v=" ; state 1: inside the value. The child scans in scan_enc.
int value_scanner(scan_ctx *ctx, const uint8_t *data, int len, const uint8_t **pos, int enc, scan_decoder_fn dec,
                  unsigned dec_flags, int scan_enc)
{
    const int w = enc ? 2 : 1;
    const uint8_t *p = data, *end = data + len;
    const bool eod = at_end_of_data(ctx);
    while (p < end) {
        if (ctx->state == 0) {
            // v=" needs three units; with fewer left it may be cut by the chunk end, so wait for
            // more data unless at end of data.
            if (p + 3 * w > end) {
                if (eod)
                    break;
                *pos = p;
                return 0;
            }
            if (is_char(p, 'v', enc) && is_char(p + w, '=', enc) && is_char(p + 2 * w, '"', enc)) {
                p += 3 * w;
                // Each value gets a fresh child context, and any child left from an earlier value
                // is freed, so decoder state does not carry over between values.
                scan_free_ctx(ctx->child);
                ctx->child = scan_new_ctx(ctx, SCAN_SUB_BUFFER, 0);
                ctx->state = 1;
                continue;
            }
            p += w;
            continue;
        }
        int n = 0;
        // Measures the value up to the closing quote or to the end of the chunk.
        while (p + n + w <= end && !is_char(p + n, '"', enc))
            n += w;
        bool closed = p + n + w <= end;
        int result = 0;
        // The decoder is told to flush only when the value is complete: closed by a quote, or with
        // no more data to come.
        unsigned flags = dec_flags | ((closed || eod) ? SCAN_DECODE_FINAL : 0u);
        // Decodes this piece of the value into the child, which runs KeywordScanner on the output
        // in scan_enc; used is how many input bytes the decoder took.
        uint32_t used = scan_next_buf(ctx->child, dec, KeywordScanner, p, n, enc, scan_enc, flags, &result);
        if (result > 0)
            return result;
        if (!closed && !eod) {
            *pos = p + used;  // what the decoder left waits for more data
            return 0;
        }
        // Steps past the value and its closing quote, then drops the child so the next v=" starts
        // again from state 0.
        p += n + (closed ? w : 0);
        scan_free_ctx(ctx->child);
        ctx->child = nullptr;
        ctx->state = 0;
        // An unclosed value at end of data was the last thing in the file, so scanning stops.
        if (!closed)
            break;
    }
    *pos = end;
    return 0;
}

}  // namespace

int ValueHtmlScanner(scan_ctx *c, const uint8_t *, const uint8_t *d, int l, const uint8_t **p, int e)
{
    // The HTML and UTF-7 variants let the child scan in the input's encoding e.
    return value_scanner(c, d, l, p, e, pre_scan_html_decode, 0, e);
}
int ValueUrlScanner(scan_ctx *c, const uint8_t *, const uint8_t *d, int l, const uint8_t **p, int e)
{
    // The URL and Base64 variants have the child scan the decoded output as encoding 0.
    return value_scanner(c, d, l, p, e, pre_scan_url_decode, 0, 0);
}
int ValueBase64Scanner(scan_ctx *c, const uint8_t *, const uint8_t *d, int l, const uint8_t **p, int e)
{
    return value_scanner(c, d, l, p, e, pre_scan_base64_decode, 0, 0);
}
int ValueUtf7Scanner(scan_ctx *c, const uint8_t *, const uint8_t *d, int l, const uint8_t **p, int e)
{
    return value_scanner(c, d, l, p, e, pre_scan_utf7_decode, 0, e);
}
int ValueCopyScanner(scan_ctx *c, const uint8_t *, const uint8_t *d, int l, const uint8_t **p, int e)
{
    return value_scanner(c, d, l, p, e, scan_copy_decode, 0, e);
}
int ValueNoNulScanner(scan_ctx *c, const uint8_t *, const uint8_t *d, int l, const uint8_t **p, int e)
{
    return value_scanner(c, d, l, p, e, scan_copy_nonul_decode, 0, e);
}

int NoNulForkScanner(scan_ctx *ctx, const uint8_t *, const uint8_t *data, int len, const uint8_t **pos, int enc)
{
    // The fork is made once, on the first call, and stays linked to ctx for all later chunks.
    if (!ctx->forks) {
        scan_fork *f = scan_new_fork(ctx, 0, scan_copy_nonul_decode, KeywordScanner);
        if (f) {
            f->ctx->kind = 3;
            scan_link_fork(ctx, f);
        }
    }
    int result = 0;
    if (ctx->forks) {
        // In UTF-16 only whole two-byte units go to the fork; an odd trailing byte is left,
        // through *pos, for the next chunk.
        int n = enc ? (len & ~1) : len;
        scan_next_buf(ctx->forks->ctx, ctx->forks->decoder, ctx->forks->scanner, data, n, enc, enc, 0, &result);
        if (result > 0)
            return result;
        *pos = data + n;
        return 0;
    }
    *pos = data + len;
    return 0;
}

namespace {

// UTF-16LE for ASCII text: each byte followed by a zero byte.
std::string Enc16(const std::string &s)
{
    std::string out;
    for (unsigned char c : s) {
        out.push_back((char)c);
        out.push_back('\0');
    }
    return out;
}

std::vector<ScanFixture> FirstFixtures()
{
    // Padding of 150 bytes keeps the patterns away from the file's edges.
    const std::string pad(150, '.');
    // Forty zeros pad a numeric character reference; these rows expect it to decode to a finding.
    const std::string zeros(40, '0');
    // Rows expecting 0 hold near misses: broken or cut tags, a tag name split by decoding, a
    // Base64 value with no finding, and two NULs inside a tag read by the plain keyword scanner.
    std::vector<ScanFixture> rows = {
        {"keyword", pad + "<p>x</p><SCRIPT>alert(1)</script>" + pad, 0, KeywordScanner, kFoundScript},
        {"keyword-none", pad + "<p><scrip t><scrip" + pad + "<scr", 0, KeywordScanner, 0},
        {"keyword-end", pad + "<script", 0, KeywordScanner, kFoundScript},
        {"html-ref", pad + "a v=\"&lt;script&gt;\" b" + pad, 0, ValueHtmlScanner, kFoundScript},
        {"html-zeros", pad + "v=\"&#" + zeros + "60;script>\"" + pad, 0, ValueHtmlScanner, kFoundScript},
        {"html-split-name", pad + "v=\"&lt;scr&gt;ipt\"" + pad, 0, ValueHtmlScanner, 0},
        {"url", pad + "v=\"%3Cscript%3E\"" + pad, 0, ValueUrlScanner, kFoundScript},
        {"base64", pad + "v=\"PHNjcmlwdD4=\"" + pad, 0, ValueBase64Scanner, kFoundScript},
        {"base64-none", pad + "v=\"PHNjcmlw\"" + pad, 0, ValueBase64Scanner, 0},
        {"utf7", pad + "v=\"+ADw-script+AD4-\"" + pad, 0, ValueUtf7Scanner, kFoundScript},
        {"copy", pad + "v=\"<script>\"", 0, ValueCopyScanner, kFoundScript},
        {"nonul-value", pad + std::string("v=\"<scr\0ipt>\"", 13) + pad, 0, ValueNoNulScanner, kFoundScript},
        {"nonul-fork", pad + std::string("<scr\0ipt>", 9) + pad, 0, NoNulForkScanner, kFoundScript},
        {"nonul-fork-plain", pad + std::string("<scr\0\0ipt>", 10) + pad, 0, KeywordScanner, 0},
        {"keyword-le", Enc16(pad + "<p><ScRiPt>" + pad), 1, KeywordScanner, kFoundScript},
        {"html-zeros-le", Enc16(pad + "v=\"&#x" + zeros + "3C;script\"" + pad), 1, ValueHtmlScanner, kFoundScript},
        {"url-le", Enc16(pad + "v=\"%3cscript\"" + pad), 1, ValueUrlScanner, kFoundScript},
        {"utf7-le", Enc16(pad + "v=\"+ADwAcwBjAHIAaQBwAHQ-\"" + pad), 1, ValueUtf7Scanner, kFoundScript},
    };
    return rows;
}

// The rows join Fixtures() during static initialization, before any test reads the table.
SapscanFixtureRegistrar g_first_fixtures(FirstFixtures());

}  // namespace

}  // namespace sapscan_test
