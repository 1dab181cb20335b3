// The URI machine. Until it reads URIs, a URI value is consumed without a verdict.
#include "sapscan_html.h"

extern "C" {

int scan_uri_buf_for_active_content(scan_ctx *ctx, const uint8_t *lookbehind, const uint8_t *data, int len,
                                    const uint8_t **pos, int enc)
{
    (void)ctx;
    (void)lookbehind;
    (void)enc;
    *pos = data + (len > 0 ? len : 0);
    return 0;
}

}  // extern "C"
