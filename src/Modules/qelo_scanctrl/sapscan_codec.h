// Streaming decoders (HTML character references, percent escapes, base64, UTF-7) and their encoders.
// Decoders take one chunk at a time and leave an escape cut by the chunk's end unconsumed, so the caller
// offers it again with more data. Common form: (source, length, target, in/out room, encoding, ...) returns
// the source bytes consumed and replaces the room by the bytes written.
#ifndef SAPSCAN_CODEC_H
#define SAPSCAN_CODEC_H

#include <stdint.h>

#include "sapscan_strings.h"
#include "sapscan_text.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BT_HTML_ENTITY_COUNT 20
#define BT_HTML_ENTITY_TAG_COUNT 27
#define BT_HTML_ENTITY_HEX 20  // "&#x"
#define BT_HTML_ENTITY_DEC 21  // "&#"

// Option bits of the decoders.
#define BT_DECODE_FINAL 1u          // the chunk is the last one
#define BT_HTML_DROP_WS 2u          // bt_html_decode: drop TAB, CR and LF
#define BT_BASE64_NO_PERCENT 2u     // bt_base64_decode: "%" ends the data instead of being an escape
#define BT_BASE64_STOP_AT_SPACE 4u  // bt_base64_decode: white space ends the data
#define BT_UTF7_IN_RUN 2u           // bt_utf7_decode state: inside a base64 run
// Options of the encoders.
#define BT_HTML_ENCODE_HEX 4u
#define BT_HTML_ENCODE_DEC 8u
#define BT_UTF7_RUN_OPEN 4u
#define BT_UTF7_DIRECT 16u
#define BT_UTF7_OPTIONAL 32u

extern char html_entity_chars[BT_HTML_ENTITY_COUNT];
extern uint8_t html_entity_index[256];
extern const bt_tag utf8_html_entity_tags[BT_HTML_ENTITY_TAG_COUNT];
extern bt_gstrs html_entity_groups[3];
extern const char *const utf8_html_entity_refs[BT_HTML_ENTITY_COUNT];
extern uint8_t base64_decode_table[256];
extern uint8_t utf7_char_classes[256];

int bt_decode_init(void);
void bt_decode_fini(void);

int bt_html_decode(const uint8_t *src, int len, uint8_t *dst, int *room, int enc, unsigned options);
int bt_html_decode_get_type(const uint8_t *pos, int len, int enc);
int decode_numeric_reference(const uint8_t *pos, int len, uint32_t *value, int enc, int hex, int final);
int bt_url_decode(const uint8_t *src, int len, uint8_t *dst, int *room, int enc);
int bt_base64_decode(const uint8_t *src, int len, uint8_t *dst, int *room, int enc, unsigned options);
int bt_utf7_decode(const uint8_t *src, int len, uint8_t *dst, int *room, int enc, unsigned *state);

int bt_html_encode(const uint8_t *src, int len, uint8_t *dst, int *room, int enc, unsigned options);
int base64_encode(const uint8_t *three, int count, uint8_t *dst, int enc);
int bt_base64_encode(const uint8_t *src, int len, uint8_t *dst, int *room, int enc);
int bt_utf7_encode(const uint8_t *src, int len, uint8_t *dst, int *room, int enc, unsigned options);

#ifdef __cplusplus
}
#endif

#endif
