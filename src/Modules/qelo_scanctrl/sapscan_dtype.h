// Data-type re-classification: the (type, subtype) pair the engine or the metadata module gave a file is
// refined from the file's own head (magic, byte-order mark, text or binary, markup tags and root tag, CSV
// shape, script and message recognisers) and from its extension. It reads the file only through the
// plug-in's size, seek and read callbacks.
#ifndef SAPSCAN_DTYPE_H
#define SAPSCAN_DTYPE_H

#include <stdint.h>

#include "qelo_ioplugin.h"

#ifdef __cplusplus
extern "C" {
#endif

// Flags of check_text_file (0: binary or unreadable).
#define SAPSCAN_TEXT_FILE 0x1
#define SAPSCAN_TEXT_HTML 0x2
#define SAPSCAN_TEXT_SCRIPT 0x6
#define SAPSCAN_TEXT_XML 0x8
#define SAPSCAN_TEXT_SVG 0x10
#define SAPSCAN_TEXT_XSL 0x20
#define SAPSCAN_TEXT_XHTML 0x40
#define SAPSCAN_TEXT_CSV 0x80
#define SAPSCAN_TEXT_HTA 0x100

// Refines *type / *subtype in place; ext is the file name's extension (a leading dot and case do not
// matter) or NULL. Always 0.
int sapscan_check_dtype(qelo_ioplugin *io, const char *ext, int32_t *type, int32_t *subtype);

// One pass over the first 4096 bytes after skip bytes of byte-order mark, reading characters in encoding
// and retrying tag lookups in guess. Returns the flags above and stores the lines counted for the CSV test.
int check_text_file(qelo_ioplugin *io, int skip, int encoding, int guess, int *lines);

// Whether the file's last tag closes the root text remembered at the first unknown opening tag (root
// points at the character after its "<"): SAPSCAN_TEXT_XML or 0.
int check_root_tag(qelo_ioplugin *io, const uint8_t *root, int root_len, int encoding);

// The tag id of the known tag that starts at the "<" at `at` inside the block ending at end, or 0. The
// leading table serves while not_leading is 0.
int match_tags(int not_leading, const uint8_t *block, const uint8_t *at, const uint8_t *end, int encoding);

#ifdef __cplusplus
}
#endif

#endif
