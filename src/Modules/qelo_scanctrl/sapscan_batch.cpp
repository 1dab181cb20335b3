// Batch file recogniser: the typical first line of a command-interpreter batch file, a command prefixed with
// "@" to hide its echo ("@echo off", "@set", "@rem"). One test per call at the call's position; a failed test
// consumes at least its first character, so the driver's next call tests the following position.
#include "sapscan_recognisers.h"
#include "sapscan_tables.h"

namespace {

constexpr uint16_t kBlank = 0x1;  // bt_chars_batch_chars: space, tab, FF, VT

// Skips blanks from p; the number of bytes skipped.
int skip_blanks(const uint8_t *p, const uint8_t *end, int enc)
{
    return bt_chars_skip(bt_chars_batch_chars, kBlank, p, (int)(end - p), enc);
}

bool word_at(const bt_str *word, const uint8_t *p, const uint8_t *end)
{
    int matched = 0;
    return bt_str_match(word, p, (int)(end - p), &matched) == 0 && matched;
}

// "echo", at least one blank, "off".
int echo_off(const uint8_t *p, const uint8_t *end, const uint8_t **pos, int enc)
{
    if (!word_at(&bt_str_batch_echo[enc], p, end))
        return 0;
    p += bt_str_batch_echo[enc].len;
    *pos = p;
    int n = skip_blanks(p, end, enc);
    if (n == 0)
        return 0;
    p += n;
    *pos = p;
    return word_at(&bt_str_batch_off[enc], p, end) ? SAPSCAN_FOUND_BATCH : 0;
}

}  // namespace

extern "C" int scan_text_buf_for_batch(scan_ctx *ctx, const uint8_t *lookbehind, const uint8_t *data, int len,
                                       const uint8_t **pos, int enc)
{
    (void)ctx;
    (void)lookbehind;
    const int w = bt_unit_width(enc);
    len = bt_cut_len(len, enc);
    if (len < w)
        return 0;
    const uint8_t *end = data + len;
    const uint8_t *p = data + w;
    *pos = p;
    if (!is_char(data, '@', enc) || p + w > end)
        return 0;
    switch (read_unit(p, enc)) {
    case 'S':
    case 's': {
        if (!word_at(&bt_str_batch_set[enc], p, end))
            return 0;
        p += bt_str_batch_set[enc].len;
        *pos = p;
        if (p + w > end)
            return SAPSCAN_FOUND_BATCH;
        uint32_t c = read_unit(p, enc);
        bool separated = c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ';
        return separated ? SAPSCAN_FOUND_BATCH : 0;
    }
    case 'R':
    case 'r': return word_at(&bt_str_batch_rem[enc], p, end) ? SAPSCAN_FOUND_BATCH : 0;
    case 'E':
    case 'e': return echo_off(p, end, pos, enc);
    default: return echo_off(p + skip_blanks(p, end, enc), end, pos, enc);
    }
}
