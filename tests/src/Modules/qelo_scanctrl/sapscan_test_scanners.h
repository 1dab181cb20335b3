// Small scanners of the driver's form, used by the driver tests and as the first fixtures.
#ifndef SAPSCAN_TEST_SCANNERS_H
#define SAPSCAN_TEST_SCANNERS_H

#include <string>

#include "sapscan_scan.h"

namespace sapscan_test {

constexpr int kFoundScript = 100;

// Finds "<script" (bt_gstrs_html_script_tags of the encoding) and returns kFoundScript; waits at a "<" that
// may still become it. Keeps the look-behind it saw when it found the tag.
int KeywordScanner(scan_ctx *ctx, const uint8_t *lb, const uint8_t *data, int len, const uint8_t **pos, int enc);
extern std::string g_found_lookbehind;

// Root scanners that hand every quoted value (v="...") to a child with a keyword scanner, through one decoder.
int ValueHtmlScanner(scan_ctx *, const uint8_t *, const uint8_t *, int, const uint8_t **, int);
int ValueUrlScanner(scan_ctx *, const uint8_t *, const uint8_t *, int, const uint8_t **, int);
int ValueBase64Scanner(scan_ctx *, const uint8_t *, const uint8_t *, int, const uint8_t **, int);
int ValueUtf7Scanner(scan_ctx *, const uint8_t *, const uint8_t *, int, const uint8_t **, int);
int ValueCopyScanner(scan_ctx *, const uint8_t *, const uint8_t *, int, const uint8_t **, int);
int ValueNoNulScanner(scan_ctx *, const uint8_t *, const uint8_t *, int, const uint8_t **, int);
// Root scanner that feeds all data to one copy-without-NULs fork running the keyword scanner.
int NoNulForkScanner(scan_ctx *, const uint8_t *, const uint8_t *, int, const uint8_t **, int);

}  // namespace sapscan_test

#endif
