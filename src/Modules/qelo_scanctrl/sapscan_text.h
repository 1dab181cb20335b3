// Lowest layer of the detector's text toolkit: one character at a time in 8-bit/UTF-8 (0), UTF-16LE (1)
// and UTF-16BE (2), encoding guess, character class tables and numbers. Pure functions over caller memory.
#ifndef SAPSCAN_TEXT_H
#define SAPSCAN_TEXT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BT_ENC_UTF8 0
#define BT_ENC_UTF16LE 1
#define BT_ENC_UTF16BE 2

// Bytes per character unit: 1 in encoding 0, 2 in the UTF-16 encodings.
static inline int bt_unit_width(int enc) { return enc == 0 ? 1 : 2; }
// UTF-16 lengths are always cut to even; a trailing odd byte is never looked at.
static inline int bt_cut_len(int len, int enc) { return enc == 0 ? len : (len & ~1); }

int bt_get_value(const uint8_t *buf, int len, uint32_t *value, int enc);
int bt_put_value(uint8_t *buf, int room, uint32_t value, int enc);
int bt_convert(const uint8_t *src, int src_len, int src_enc, uint8_t *dst, int *room, int dst_enc);
int guess_encoding(const uint8_t *buf, int len, int final);
// The machines ask for one unit at almost every step: these stay inline.
static inline uint32_t read_unit(const uint8_t *buf, int enc)
{
    switch (enc) {
    case BT_ENC_UTF16LE: return (uint32_t)buf[0] | ((uint32_t)buf[1] << 8);
    case BT_ENC_UTF16BE: return ((uint32_t)buf[0] << 8) | (uint32_t)buf[1];
    default: return buf[0];
    }
}
int is_letter_char(const uint8_t *buf, int enc);
static inline int is_char(const uint8_t *buf, int c, int enc) { return read_unit(buf, enc) == (uint32_t)(c & 0xFF); }

void bt_chars_init(uint16_t *table);
int bt_chars_add(uint16_t *table, const char *chars, int count, uint16_t bits);
int bt_chars_find(const uint16_t *table, uint16_t classes, const uint8_t *buf, int len, int enc);
int bt_chars_skip(const uint16_t *table, uint16_t classes, const uint8_t *buf, int len, int enc);
int bt_chars_rfind(const uint16_t *table, uint16_t classes, const uint8_t *buf, int len, int enc);
int bt_chars_rskip(const uint16_t *table, uint16_t classes, const uint8_t *buf, int len, int enc);

uint32_t bt_dec32(const char *text, int count, const char **end);
uint64_t bt_dec64(const char *text, int count, const char **end);
uint64_t bt_dec(const char *text, int count, const char **end);
uint32_t bt_hex32(const char *text, int count, const char **end);
uint64_t bt_hex64(const char *text, int count, const char **end);
uint64_t bt_hex(const char *text, int count, const char **end);

int bt_decode_number(const uint8_t *text, int len, uint32_t *value, int enc, int hex);
int bt_decode_hex(const uint8_t *text, int len, uint32_t *value, int enc);
int bt_decode_dec(const uint8_t *text, int len, uint32_t *value, int enc);
int decode_digit(const uint8_t *text, int enc, int hex);
// The caller guarantees three characters at text.
int decode_percent(const uint8_t *text, uint32_t *value, int enc);

#ifdef __cplusplus
}
#endif

#endif
