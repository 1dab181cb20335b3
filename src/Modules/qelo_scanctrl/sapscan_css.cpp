// The CSS machine and its decoder. Until it reads style sheets, CSS is consumed without a verdict and decoded
// like any other value.
#include "sapscan_html.h"

extern "C" {

int scan_css_buf_for_active_content(scan_ctx *ctx, const uint8_t *lookbehind, const uint8_t *data, int len,
                                    const uint8_t **pos, int enc)
{
    (void)ctx;
    (void)lookbehind;
    (void)enc;
    *pos = data + (len > 0 ? len : 0);
    return 0;
}

int pre_scan_css(scan_ctx *ctx, const uint8_t *src, int len, int *produced, int enc, unsigned flags)
{
    return pre_scan_html_decode(ctx, src, len, produced, enc, flags);
}

}  // extern "C"
