// The HTML family of detector machines: the markup machine (text between tags, tags, attributes, comments,
// raw text), the small machines that read XSLT names, meta charsets and meta content, and the URI and CSS
// machines they hand values to. All are scanners of the driver's form (sapscan_scan.h).
//
// A machine may return -2 to -10 to ask the text entry for a second reading of the rest of the stream (a
// right-context fork of that kind). While a fork of a kind exists its owner carries the kind's bit (40-46),
// so it asks only once.
#ifndef SAPSCAN_HTML_H
#define SAPSCAN_HTML_H

#include <stdint.h>

#include "sapscan_scan.h"

#ifdef __cplusplus
extern "C" {
#endif

// Flag bits of an HTML context.
#define HTML_FLAG_SQUOTE 0x1ull                  // bit 0: value in single quotes
#define HTML_FLAG_DQUOTE 0x2ull                  // bit 1: value in double quotes
#define HTML_FLAG_IFRAME 0x4ull                  // bit 2: the open tag is iframe (srcdoc counts)
#define HTML_FLAG_XML_STYLESHEET 0x8ull          // bit 3: inside "<?xml-stylesheet"
#define HTML_FLAG_VALUE_HTML 0x10ull             // bit 4: the value is an HTML document (srcdoc)
#define HTML_FLAG_VALUE_URI 0x20ull              // bit 5: the value is a URI
#define HTML_FLAG_XSL_ELEMENT 0x40ull            // bit 6: the open tag is xsl:element
#define HTML_FLAG_XSL_ATTRIBUTE 0x80ull          // bit 7: the open tag is xsl:attribute
#define HTML_FLAG_VALUE_XSL_NAME 0x100ull        // bit 8: the value names what an XSLT instruction builds
#define HTML_FLAG_XSL_SRCDOC 0x200ull            // bit 9: the xsl:attribute built is srcdoc
#define HTML_FLAG_XSL_URI 0x400ull               // bit 10: the xsl:attribute built is a URI attribute
#define HTML_FLAG_XSL_CONTENT 0x800ull           // bit 11: reading the content of an xsl:attribute
#define HTML_FLAG_PCDATA 0x1000ull               // bit 12: the open element has raw text
#define HTML_FLAG_META 0x2000ull                 // bit 13: the open tag is meta
#define HTML_FLAG_VALUE_META_CONTENT 0x4000ull   // bit 14: the value is meta content
#define HTML_FLAG_VALUE_CSS 0x8000ull            // bit 15: the value is CSS
#define HTML_FLAG_STYLE 0x10000ull               // bit 16: the open element is style
#define HTML_FLAG_COND_REVEAL_SKIP 0x40000ull    // bit 18: cond-reveal fork: skip the revealed block
#define HTML_FLAG_UTF7_DECLARED 0x80000ull       // bit 19: a meta charset "utf-7" was seen
#define HTML_FLAG_PCDATA_COMMENT 0x100000ull     // bit 20: inside "<!--" within raw text
#define HTML_FLAG_BQUOTE 0x200000ull             // bit 21: value in backquotes (IE mode)
#define HTML_FLAG_VALUE_CHARSET 0x400000ull      // bit 22: the value is a meta charset
#define HTML_FLAG_IE_MODE SCAN_FLAG_IE_MODE      // bit 35: this context reads with the IE rules
#define HTML_FLAG_UTF7_STREAM 0x1000000000ull    // bit 36: this context reads the UTF-7 decoded stream
#define HTML_FLAG_IGNORED_BLOCK SCAN_FLAG_BIT37  // bit 37: this context reads an ignored block
#define HTML_FLAG_COLLECT_HREF 0x4000000000ull   // bit 38: collect the URI value for the XSLT hook
#define HTML_FLAG_FORK_ASP 0x10000000000ull      // bit 40: a server-script fork exists
#define HTML_FLAG_FORK_IE 0x20000000000ull       // bit 41: an IE-mode fork exists
#define HTML_FLAG_FORK_OPEN_COMMENT 0x40000000000ull  // bit 42
#define HTML_FLAG_FORK_UTF7 0x80000000000ull     // bit 43
#define HTML_FLAG_FORK_PCDATA_COMMENT 0x100000000000ull  // bit 44
#define HTML_FLAG_FORK_IGNORED 0x200000000000ull // bit 45
#define HTML_FLAG_FORK_OPEN_QUOTE 0x400000000000ull      // bit 46
#define HTML_FLAG_STYLESHEET_HREF 0x800000000000ull      // bit 47: on a URI child: an xml-stylesheet href

// The context reads with the IE rules, or an IE-mode reading already follows it.
#define HTML_IE_ISH (HTML_FLAG_IE_MODE | HTML_FLAG_FORK_IE)
// Cleared at the end of an attribute and at the end of a tag (bits 9 to 12 survive the tag end: they carry
// the xsl:attribute content and raw text that follow it).
#define HTML_ATTR_END_CLEAR 0x400060C133ull
#define HTML_TAG_END_CLEAR 0x400061E1FFull
// Value kinds that are read by a child context.
#define HTML_VALUE_KINDS 0x40C130ull

// Flag bits of a meta content context.
#define META_FLAG_SQUOTE 0x1ull
#define META_FLAG_DQUOTE 0x2ull
#define META_FLAG_URL 0x4ull
#define META_FLAG_CHARSET 0x8ull

// Kinds of right-context forks the text entry creates (kind 1 is the driver's sniffed-encoding fork).
#define SCAN_FORK_ASP 2
#define SCAN_FORK_IE 3
#define SCAN_FORK_COND_HIDDEN 4
#define SCAN_FORK_COND_REVEAL 5
#define SCAN_FORK_OPEN_COMMENT 6
#define SCAN_FORK_UTF7 7
#define SCAN_FORK_PCDATA_COMMENT 8
#define SCAN_FORK_IGNORED 9
#define SCAN_FORK_OPEN_QUOTE 10

// The owner's bit for a fork kind; 0 for kinds an owner may have several of (4, 5) and unknown kinds.
static inline uint64_t scan_fork_owner_bit(int kind)
{
    switch (kind) {
    case SCAN_FORK_ASP: return HTML_FLAG_FORK_ASP;
    case SCAN_FORK_IE: return HTML_FLAG_FORK_IE;
    case SCAN_FORK_OPEN_COMMENT: return HTML_FLAG_FORK_OPEN_COMMENT;
    case SCAN_FORK_UTF7: return HTML_FLAG_FORK_UTF7;
    case SCAN_FORK_PCDATA_COMMENT: return HTML_FLAG_FORK_PCDATA_COMMENT;
    case SCAN_FORK_IGNORED: return HTML_FLAG_FORK_IGNORED;
    case SCAN_FORK_OPEN_QUOTE: return HTML_FLAG_FORK_OPEN_QUOTE;
    default: return 0;
    }
}

// The markup machine and its two separate states.
int scan_html_buf_for_active_content(scan_ctx *ctx, const uint8_t *lookbehind, const uint8_t *data, int len,
                                     const uint8_t **pos, int enc);
int scan_html_data(scan_ctx *ctx, const uint8_t *data, int len, const uint8_t **pos, int enc);
int scan_html_elem(scan_ctx *ctx, const uint8_t *data, int len, const uint8_t **pos, int enc);

// Value machines on child contexts of the markup machine.
int scan_attr_value_buf_for_active_content(scan_ctx *ctx, const uint8_t *lookbehind, const uint8_t *data, int len,
                                           const uint8_t **pos, int enc);
int scan_meta_content_buf_for_active_content(scan_ctx *ctx, const uint8_t *lookbehind, const uint8_t *data,
                                             int len, const uint8_t **pos, int enc);

// URI and CSS machines, and the style sheet decoder.
int scan_uri_buf_for_active_content(scan_ctx *ctx, const uint8_t *lookbehind, const uint8_t *data, int len,
                                    const uint8_t **pos, int enc);
int scan_css_buf_for_active_content(scan_ctx *ctx, const uint8_t *lookbehind, const uint8_t *data, int len,
                                    const uint8_t **pos, int enc);
int pre_scan_css(scan_ctx *ctx, const uint8_t *src, int len, int *produced, int enc, unsigned flags);

// The text entry: the markup machine plus the right-context forks it asks for. It is the scanner of the
// root and of every fork but the server-script one, which runs scan_asp.
int scan_bin_buf_for_active_content(scan_ctx *ctx, const uint8_t *lookbehind, const uint8_t *data, int len,
                                    const uint8_t **pos, int enc);
int scan_asp(scan_ctx *ctx, const uint8_t *lookbehind, const uint8_t *data, int len, const uint8_t **pos, int enc);

// Text and binary scans of a file (length 0: the whole file) with the text entry; above 0 a verdict.
int sapscan_scan_text(qelo_ioplugin *plugin, const char *name, int64_t length, int enc);
int sapscan_scan_bin(qelo_ioplugin *plugin, const char *name, int64_t length, int enc);

// Marks the first fork of the kind in ctx's list finished (bit 56): the construct it reads differently
// has ended in this reading, so the other reading is void.
void scan_html_finish_fork(scan_ctx *ctx, int kind);

#ifdef __cplusplus
}
#endif

#endif
