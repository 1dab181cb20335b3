// Search strings and string groups: literals prepared once per encoding (optionally case-insensitive for
// ASCII letters) and matched on raw bytes of that encoding, with a "wait for more data" answer at chunk ends.
#ifndef SAPSCAN_STRINGS_H
#define SAPSCAN_STRINGS_H

#include <stddef.h>
#include <stdint.h>

#include "sapscan_text.h"

#ifdef __cplusplus
extern "C" {
#endif

// Build and match options.
#define BT_GSTRS_FIRST 2u        // report the first full match instead of the longest
#define BT_GSTRS_ASSUME_LONG 4u  // an entry longer than the available bytes counts as possible without a compare
#define BT_STR_NOCASE 8u         // ASCII letters match in either case
#define BT_STR_UTF16LE 16u
#define BT_STR_UTF16BE 32u

typedef struct bt_str {
    uint8_t *mask;   // 0x20 (in the string's encoding) at ASCII letters; NULL when case-sensitive
    uint8_t *text;   // prepared bytes, lower-cased when case-insensitive
    uint8_t len;     // byte length
    uint8_t run_end; // in a group: last entry sharing this entry's index byte
    uint16_t id;
} bt_str;

// Static tag table row: same layout as bt_str, with no mask and run_end 0.
typedef struct bt_tag {
    const uint8_t *mask;
    const char *text;
    uint8_t len;
    uint8_t run_end;
    uint16_t id;
} bt_tag;

#define BT_TAG(literal, ident) {NULL, literal, (uint8_t)(sizeof(literal) - 1), 0, (uint16_t)(ident)}

typedef struct bt_gstrs {
    uint32_t flags;
    uint8_t index[256];
    uint8_t prefix[32];
    uint8_t prefix_mask[32];
    uint32_t prefix_len;
    uint32_t max_len;
    uint32_t min_len;
    uint32_t count;
    bt_str *entries;
    // The two bytes from the index byte on, of every entry (case-folded in a case-insensitive group), as
    // bits of a hashed set: input whose pair is not in it matches no entry. Empty: no such look-up.
    uint64_t pairs[64];
    uint32_t pairs_ready;
} bt_gstrs;

// Indexes and run ends are 8 bits wide.
#define BT_GSTRS_MAX_ENTRIES 255

int bt_str_init(bt_str *str, const char *text, int len, unsigned options);
void bt_str_fini(bt_str *str);
int bt_str_match(const bt_str *str, const uint8_t *pos, int avail, int *matched);
int bt_str_search(const bt_str *str, const uint8_t *buf, int len, int enc, int *matched);

int bt_gstrs_init(bt_gstrs *group, const bt_tag *table, int count, unsigned options);
int setup_gstrs(bt_gstrs *group, const bt_tag *table, int count, unsigned options);
void bt_gstrs_fini(bt_gstrs *group);
int bt_gstrs_match(const bt_gstrs *group, const uint8_t *pos, int avail, int accept_shorter, const bt_str **entry);

#ifdef __cplusplus
}
#endif

#endif
