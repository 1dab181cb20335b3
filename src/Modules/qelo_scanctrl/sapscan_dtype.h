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

// Types of the data-type table that the detector decides by.
enum {
    SAPSCAN_TYPE_UNKNOWN = -2,         // not known
    SAPSCAN_TYPE_MIME = -1,            // the subtype below names the kind
    SAPSCAN_TYPE_COM = 5,
    SAPSCAN_TYPE_PLAIN = 18,           // the engine's plain text
    SAPSCAN_TYPE_TEXT = 28,            // text; subtype 1 HTML
    SAPSCAN_TYPE_ENGINE_UNKNOWN = 117,
    SAPSCAN_TYPE_JPEG = 4002,
    SAPSCAN_TYPE_ZIP = 4003,           // subtype 3 a Silverlight application
    SAPSCAN_TYPE_JAR = 4049,
    SAPSCAN_TYPE_GIF = 6005,
    SAPSCAN_TYPE_PDF = 6015,
};

// Subtypes: SAPSCAN_SUB_HTML of SAPSCAN_TYPE_TEXT, SAPSCAN_SUB_XAP of SAPSCAN_TYPE_ZIP, the others of
// SAPSCAN_TYPE_MIME.
enum {
    SAPSCAN_SUB_HTML = 1,
    SAPSCAN_SUB_XAP = 3,
    SAPSCAN_SUB_JS = 1,
    SAPSCAN_SUB_ES = 2,
    SAPSCAN_SUB_CAR = 4,
    SAPSCAN_SUB_ALF = 5,
    SAPSCAN_SUB_OTF = 6,
    SAPSCAN_SUB_KEP = 7,
    SAPSCAN_SUB_SIM = 8,
    SAPSCAN_SUB_SAP_SHORTCUT = 9,
    SAPSCAN_SUB_XML = 10,
    SAPSCAN_SUB_OCTET = 11,
    SAPSCAN_SUB_SVG = 12,
    SAPSCAN_SUB_XSL = 13,
    SAPSCAN_SUB_VBS = 14,
    SAPSCAN_SUB_XHTML = 15,
    SAPSCAN_SUB_CSV = 16,
    SAPSCAN_SUB_HTA = 17,
    SAPSCAN_SUB_BATCH = 18,
};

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
