// The detector's tables. Rows are transcribed from the machines that use them; a missing row silently lowers
// detection, so the tests pin every count. Nothing here is written between start-up and shutdown.
#include "sapscan_tables.h"

#include <string.h>

#include "qelo_log.h"
#include "sapscan_codec.h"
#include "sapscan_scan.h"

// Gives an element count as an int. It sizes every static table here and, through GROUP, the group
// definitions.
#define COUNT_OF(a) ((int)(sizeof(a) / sizeof((a)[0])))

extern "C" {

// Rows map literals to the ids that scanners act on, and several literals can share an id: "<!--",
// "<!--!>" and "<!---!>" all give 12. Row order does not matter, because setup_gstrs sorts the
// entries.
const bt_tag utf8_html_script_tags[26] = {
    BT_TAG("<script", 1),          BT_TAG("<applet", 2),         BT_TAG("<object", 3),
    BT_TAG("<embed", 4),           BT_TAG("<?xml-stylesheet", 11), BT_TAG("<!--", 12),
    BT_TAG("<!--!>", 12),          BT_TAG("<!---!>", 12),        BT_TAG("<!--[if", 13),
    BT_TAG("<![if", 14),           BT_TAG("<![endif]-->", 15),   BT_TAG("<iframe", 16),
    BT_TAG("<xsl:element", 26),    BT_TAG("<xsl:attribute", 27), BT_TAG("</xsl:attribute", 47),
    BT_TAG("<xsl:value-of", 48),   BT_TAG("<xsl:text", 49),      BT_TAG("<noframes", 32),
    BT_TAG("<noscript", 33),       BT_TAG("<style", 30),         BT_TAG("<textarea", 31),
    BT_TAG("<title", 29),          BT_TAG("<meta", 34),          BT_TAG("</iframe", 43),
    BT_TAG("</noframes", 44),      BT_TAG("</noscript", 45),
};

// These rows start without "<". "%" is a single byte, so in UTF-8 it ends at its index byte and
// sets every pair for that byte.
const bt_tag utf8_html_xsl_script_tags[6] = {
    BT_TAG("script", 1), BT_TAG("applet", 2), BT_TAG("object", 3), BT_TAG("embed", 4), BT_TAG("%", 38),
    BT_TAG("?php", 39),
};

// The order is the table's own ("onrowsdelete" before "onrowexit"); the group sorts its entries itself.
const bt_tag utf8_html_event_tags[130] = {
    BT_TAG("onabort", 10), BT_TAG("onactivate", 10), BT_TAG("onafterprint", 10), BT_TAG("onafterupdate", 10),
    BT_TAG("onbeforeactivate", 10), BT_TAG("onbeforecopy", 10), BT_TAG("onbeforecut", 10),
    BT_TAG("onbeforedeactivate", 10), BT_TAG("onbeforeeditfocus", 10), BT_TAG("onbeforepaste", 10),
    BT_TAG("onbeforeprint", 10), BT_TAG("onbeforeunload", 10), BT_TAG("onbeforeupdate", 10), BT_TAG("onbegin", 10),
    BT_TAG("onblur", 10), BT_TAG("onbounce", 10), BT_TAG("oncanplay", 10), BT_TAG("oncanplaythrough", 10),
    BT_TAG("oncellchange", 10), BT_TAG("onchange", 10), BT_TAG("onclick", 10), BT_TAG("oncontextmenu", 10),
    BT_TAG("oncontrolselect", 10), BT_TAG("oncopy", 10), BT_TAG("oncut", 10), BT_TAG("ondataavailable", 10),
    BT_TAG("ondatasetchanged", 10), BT_TAG("ondatasetcomplete", 10), BT_TAG("ondblclick", 10),
    BT_TAG("ondeactivate", 10), BT_TAG("ondrag", 10), BT_TAG("ondragdrop", 10), BT_TAG("ondragend", 10),
    BT_TAG("ondragenter", 10), BT_TAG("ondragleave", 10), BT_TAG("ondragover", 10), BT_TAG("ondragstart", 10),
    BT_TAG("ondrop", 10), BT_TAG("ondurationchange", 10), BT_TAG("onemptied", 10), BT_TAG("onend", 10),
    BT_TAG("onended", 10), BT_TAG("onerror", 10), BT_TAG("onerrorupdate", 10), BT_TAG("onfilterchange", 10),
    BT_TAG("onfinish", 10), BT_TAG("onfocus", 10), BT_TAG("onfocusin", 10), BT_TAG("onfocusout", 10),
    BT_TAG("onhashchange", 10), BT_TAG("onhelp", 10), BT_TAG("oninput", 10), BT_TAG("oninvalid", 10),
    BT_TAG("onkeydown", 10), BT_TAG("onkeypress", 10), BT_TAG("onkeyup", 10), BT_TAG("onlayoutcomplete", 10),
    BT_TAG("onload", 10), BT_TAG("onloadeddata", 10), BT_TAG("onloadedmetadata", 10), BT_TAG("onloadstart", 10),
    BT_TAG("onlosecapture", 10), BT_TAG("onmediacomplete", 10), BT_TAG("onmediaerror", 10), BT_TAG("onmessage", 10),
    BT_TAG("onmousedown", 10), BT_TAG("onmouseenter", 10), BT_TAG("onmouseleave", 10), BT_TAG("onmousemove", 10),
    BT_TAG("onmouseout", 10), BT_TAG("onmouseover", 10), BT_TAG("onmouseup", 10), BT_TAG("onmousewheel", 10),
    BT_TAG("onmove", 10), BT_TAG("onmoveend", 10), BT_TAG("onmovestart", 10), BT_TAG("onoffline", 10),
    BT_TAG("ononline", 10), BT_TAG("onopen", 10), BT_TAG("onoutofsync", 10), BT_TAG("onpagehide", 10),
    BT_TAG("onpageshow", 10), BT_TAG("onpaste", 10), BT_TAG("onpause", 10), BT_TAG("onplay", 10),
    BT_TAG("onplaying", 10), BT_TAG("onpopstate", 10), BT_TAG("onprogress", 10), BT_TAG("onpropertychange", 10),
    BT_TAG("onratechange", 10), BT_TAG("onreadystatechange", 10), BT_TAG("onrepeat", 10), BT_TAG("onreset", 10),
    BT_TAG("onresize", 10), BT_TAG("onresizeend", 10), BT_TAG("onresizestart", 10), BT_TAG("onresume", 10),
    BT_TAG("onreverse", 10), BT_TAG("onrowsdelete", 10), BT_TAG("onrowexit", 10), BT_TAG("onrowsinserted", 10),
    BT_TAG("onrowenter", 10), BT_TAG("onscroll", 10), BT_TAG("onsearch", 10), BT_TAG("onseeked", 10),
    BT_TAG("onseeking", 10), BT_TAG("onselect", 10), BT_TAG("onselectionchange", 10), BT_TAG("onselectstart", 10),
    BT_TAG("onshow", 10), BT_TAG("onstalled", 10), BT_TAG("onstart", 10), BT_TAG("onstop", 10),
    BT_TAG("onstorage", 10), BT_TAG("onsubmit", 10), BT_TAG("onsuspend", 10), BT_TAG("onsyncrestored", 10),
    BT_TAG("ontimeupdate", 10), BT_TAG("ontoggle", 10), BT_TAG("ontouchcancel", 10), BT_TAG("ontouchend", 10),
    BT_TAG("ontouchmove", 10), BT_TAG("ontouchstart", 10), BT_TAG("ontrackchange", 10), BT_TAG("onundo", 10),
    BT_TAG("onunload", 10), BT_TAG("onurlflip", 10), BT_TAG("onvolumechange", 10), BT_TAG("onwaiting", 10),
    BT_TAG("onwheel", 10),
};

// Seventeen of the names share id 18, while "srcdoc", "name", "content", "charset" and "style"
// each carry an id of their own.
const bt_tag utf8_html_attr_tags[22] = {
    BT_TAG("action", 18),   BT_TAG("background", 18), BT_TAG("cite", 18),     BT_TAG("classid", 18),
    BT_TAG("codebase", 18), BT_TAG("data", 18),       BT_TAG("dynsrc", 18),   BT_TAG("formaction", 18),
    BT_TAG("href", 18),     BT_TAG("icon", 18),       BT_TAG("longdesc", 18), BT_TAG("lowsrc", 18),
    BT_TAG("manifest", 18), BT_TAG("profile", 18),    BT_TAG("poster", 18),   BT_TAG("src", 18),
    BT_TAG("usemap", 18),   BT_TAG("srcdoc", 17),     BT_TAG("name", 28),     BT_TAG("content", 35),
    BT_TAG("charset", 36),  BT_TAG("style", 40),
};

// The closing tags reuse the ids of their openers in the script table ("</script" is 1, as
// "<script" is), and "<!--" keeps 12.
const bt_tag utf8_html_pcdata_end_tags[8] = {
    BT_TAG("</iframe", 16), BT_TAG("</noframes", 32), BT_TAG("</noscript", 33), BT_TAG("</script", 1),
    BT_TAG("</style", 30),  BT_TAG("</textarea", 31), BT_TAG("</title", 29),    BT_TAG("<!--", 12),
};

#define XHTML_DOCTYPE "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML"
// At 40 bytes the doctype entry stays within the 8-bit length even in UTF-16, where it becomes 80
// bytes.
static_assert(sizeof(XHTML_DOCTYPE) - 1 == 40, "the XHTML doctype entry is 40 characters");

// Each id here is a single bit except "<script", whose 6 is bits 2 and 4 together.
const bt_tag utf8_html_file_tags[14] = {
    BT_TAG("<a href", 2), BT_TAG("<body", 2),  BT_TAG("<head", 2),  BT_TAG("<html", 2),
    BT_TAG("<img", 2),    BT_TAG("<pre", 2),   BT_TAG("<script", 6), BT_TAG("<table", 2),
    BT_TAG("<title", 2),  BT_TAG("<?xml", 8),  BT_TAG("<svg", 16),  BT_TAG("<xsl:stylesheet", 32),
    BT_TAG(XHTML_DOCTYPE, 64), BT_TAG("<HTA:APPLICATION", 256),
};

// "<a", "<b" and "<p" end at the index byte after the shared "<" prefix. Under longest match,
// "<abbr" or "<param" wins over them when whole.
const bt_tag utf8_html_file_leading_tags[34] = {
    BT_TAG("<a", 2),        BT_TAG("<abbr", 2),   BT_TAG("<acronym", 2), BT_TAG("<address", 2),
    BT_TAG("<applet", 2),   BT_TAG("<area", 2),   BT_TAG("<b", 2),       BT_TAG("<base", 2),
    BT_TAG("<bdo", 2),      BT_TAG("<big", 2),    BT_TAG("<blockquote", 2), BT_TAG("<body", 2),
    BT_TAG("<br", 2),       BT_TAG("<button", 2), BT_TAG("<div", 2),     BT_TAG("<font", 2),
    BT_TAG("<h1", 2),       BT_TAG("<head", 2),   BT_TAG("<html", 2),    BT_TAG("<iframe", 2),
    BT_TAG("<img", 2),      BT_TAG("<meta", 2),   BT_TAG("<p", 2),       BT_TAG("<param", 2),
    BT_TAG("<pre", 2),      BT_TAG("<script", 2), BT_TAG("<style", 2),   BT_TAG("<table", 2),
    BT_TAG("<title", 2),    BT_TAG("<?xml", 8),   BT_TAG("<svg", 16),    BT_TAG("<xsl:stylesheet", 32),
    BT_TAG(XHTML_DOCTYPE, 64), BT_TAG("<HTA:APPLICATION", 256),
};

// Both rows share id 128.
const bt_tag utf8_vbs_tags[2] = {BT_TAG("sub", 128), BT_TAG("if", 128)};

const bt_tag utf8_uri_scheme_tags[5] = {
    BT_TAG("data:", 19), BT_TAG("http://", 20), BT_TAG("https://", 20), BT_TAG("javascript:", 21),
    BT_TAG("vbscript:", 22),
};

// "utf-16" begins the other two UTF-16 names and sorts before them. With enough input the longer
// name wins, so "utf-16be" gives 25 rather than 24.
const bt_tag utf8_uri_charset_tags[4] = {
    BT_TAG("utf-8", 23), BT_TAG("utf-16", 24), BT_TAG("utf-16le", 24), BT_TAG("utf-16be", 25),
};

// "<%" and "<%--" differ in id. Longest match gives 37 only when all of "<%--" is present.
const bt_tag utf8_asp_tags[3] = {BT_TAG("<%", 5), BT_TAG("<%--", 37), BT_TAG("<?php", 6)};

const bt_tag utf8_css_tags[2] = {BT_TAG("url(", 41), BT_TAG("expression(", 42)};

// The ids 50 to 54 are the cases scan_swift's block_open checks for order.
const bt_tag utf8_swift_tags[5] = {
    BT_TAG("{1:", 50), BT_TAG("{2:", 51), BT_TAG("{3:", 52), BT_TAG("{4:", 53), BT_TAG("{5:", 54),
};

// The ids 55 to 63 are what field_group in sapscan_swift.cpp sorts into the five statement groups.
// Id 63 marks the field whose lines may continue.
const bt_tag utf8_swift_mt940_tags[9] = {
    BT_TAG(":20:", 55),  BT_TAG(":25:", 56),  BT_TAG(":25A:", 57), BT_TAG(":28C:", 58), BT_TAG(":60A:", 59),
    BT_TAG(":60F:", 60), BT_TAG(":62A:", 61), BT_TAG(":62F:", 62), BT_TAG(":86:", 63),
};

// The literal is split after "\0" so that the "2" that follows is not read into one octal escape.
// BT_TAG counts with sizeof, so the embedded NUL is part of the length. This group is built
// case-sensitive and in UTF-8 only.
const bt_tag utf8_file_type_tags[9] = {
    BT_TAG("CAR 2.00", 1),       BT_TAG("CAR\0" "2.00", 1), BT_TAG("CAR 2.01", 1), BT_TAG("CAR\0" "2.01", 1),
    BT_TAG("P\x02\0", 2),        BT_TAG("iTut", 3),         BT_TAG("\xEF\xBB\xBF", 4), BT_TAG("\xFF\xFE", 5),
    BT_TAG("\xFE\xFF", 6),
};

// Like the file-type table, this one is built once, case-sensitive and in UTF-8 only. Every row
// gives id 7.
const bt_tag utf8_pdf_js_tags[6] = {
    BT_TAG("/JS", 7), BT_TAG("/#4aS", 7), BT_TAG("/#4AS", 7), BT_TAG("/J#53", 7), BT_TAG("/#4a#53", 7),
    BT_TAG("/#4A#53", 7),
};

// Each three-slot array holds one prepared object per encoding, indexed by enc as in kEncOptions:
// 0 is UTF-8, 1 UTF-16LE and 2 UTF-16BE. Until sapscan_scan_init they are zeroed and match
// nothing.
bt_gstrs bt_gstrs_html_script_tags[3];
bt_gstrs bt_gstrs_html_xsl_script_tags[3];
bt_gstrs bt_gstrs_html_event_tags[3];
bt_gstrs bt_gstrs_html_attr_tags[3];
bt_gstrs bt_gstrs_html_pcdata_end_tags[3];
bt_gstrs bt_gstrs_html_file_tags[3];
bt_gstrs bt_gstrs_html_file_leading_tags[3];
bt_gstrs bt_gstrs_vbs_tags[3];
bt_gstrs bt_gstrs_uri_scheme_tags[3];
bt_gstrs bt_gstrs_uri_charset_tags[3];
bt_gstrs bt_gstrs_asp_tags[3];
bt_gstrs bt_gstrs_css_tags[3];
bt_gstrs bt_gstrs_swift_tags[3];
bt_gstrs bt_gstrs_swift_mt940_tags[3];
// These two groups are single objects, built once.
bt_gstrs bt_gstrs_file_type_tags;
bt_gstrs bt_gstrs_pdf_js;

// The per-encoding strings follow the same three-slot layout as the groups.
bt_str bt_str_html_comment_end[3];
bt_str bt_str_html_comment_excl_end[3];
bt_str bt_str_html_cond_reveal_end[3];
bt_str bt_str_uri_charset[3];
bt_str bt_str_uri_base64[3];
bt_str bt_str_meta_content_url[3];
bt_str bt_str_meta_content_charset[3];
bt_str bt_str_meta_content_utf7[3];
bt_str bt_str_js_var[3];
bt_str bt_str_js_function[3];
bt_str bt_str_vbs_dim[3];
bt_str bt_str_vbs_end[3];
bt_str bt_str_asp_rem[3];
bt_str bt_str_asp_comment_end[3];
bt_str bt_str_asp_php[3];
bt_str bt_str_batch_echo[3];
bt_str bt_str_batch_rem[3];
bt_str bt_str_batch_set[3];
bt_str bt_str_batch_off[3];
// These four strings exist once each, built case-sensitive in UTF-8.
bt_str bt_str_pkzip;
bt_str bt_str_pdf_script;
bt_str bt_str_gif_87;
bt_str bt_str_gif_89;

// Each table holds 16-bit class bits for every byte value. A scanner tests a byte against the bits
// it names, such as kBlank, kLf and kBrace in the swift machine.
uint16_t bt_chars_html_chars[256];
uint16_t bt_chars_uri_chars[256];
uint16_t bt_chars_meta_content_chars[256];
uint16_t bt_chars_js_chars[256];
uint16_t bt_chars_asp_chars[256];
uint16_t bt_chars_css_chars[256];
uint16_t bt_chars_pdf_chars[256];
uint16_t bt_chars_swift_chars[256];
uint16_t bt_chars_batch_chars[256];

}  // extern "C"

namespace {

// name is the stringized array name, used only in the failure log.
struct GroupDef {
    bt_gstrs *groups;
    const bt_tag *table;
    int count;
    const char *name;
};

struct StrDef {
    bt_str *strs;
    const char *text;
    int len;
    const char *name;
};

// GROUP counts the table with COUNT_OF. STR takes sizeof - 1, so the literal's terminating NUL is
// left out of the length.
#define GROUP(g, t) {g, t, COUNT_OF(t), #g}
#define STR(s, lit) {s, lit, (int)sizeof(lit) - 1, #s}

// Each of these fourteen groups is built three times, once per encoding slot.
const GroupDef kGroups[] = {
    GROUP(bt_gstrs_html_script_tags, utf8_html_script_tags),
    GROUP(bt_gstrs_html_xsl_script_tags, utf8_html_xsl_script_tags),
    GROUP(bt_gstrs_html_event_tags, utf8_html_event_tags),
    GROUP(bt_gstrs_html_attr_tags, utf8_html_attr_tags),
    GROUP(bt_gstrs_html_pcdata_end_tags, utf8_html_pcdata_end_tags),
    GROUP(bt_gstrs_html_file_tags, utf8_html_file_tags),
    GROUP(bt_gstrs_html_file_leading_tags, utf8_html_file_leading_tags),
    GROUP(bt_gstrs_vbs_tags, utf8_vbs_tags),
    GROUP(bt_gstrs_uri_scheme_tags, utf8_uri_scheme_tags),
    GROUP(bt_gstrs_uri_charset_tags, utf8_uri_charset_tags),
    GROUP(bt_gstrs_asp_tags, utf8_asp_tags),
    GROUP(bt_gstrs_css_tags, utf8_css_tags),
    GROUP(bt_gstrs_swift_tags, utf8_swift_tags),
    GROUP(bt_gstrs_swift_mt940_tags, utf8_swift_mt940_tags),
};

const StrDef kStrs[] = {
    STR(bt_str_html_comment_end, "-->"),
    STR(bt_str_html_comment_excl_end, "--!>"),
    STR(bt_str_html_cond_reveal_end, "<![endif]>"),
    STR(bt_str_uri_charset, "charset"),
    STR(bt_str_uri_base64, "base64"),
    STR(bt_str_meta_content_url, "url"),
    STR(bt_str_meta_content_charset, "charset"),
    STR(bt_str_meta_content_utf7, "utf-7"),
    STR(bt_str_js_var, "var"),
    STR(bt_str_js_function, "function"),
    STR(bt_str_vbs_dim, "dim"),
    STR(bt_str_vbs_end, "end"),
    STR(bt_str_asp_rem, "rem"),
    STR(bt_str_asp_comment_end, "--%>"),
    STR(bt_str_asp_php, "<?php"),
    STR(bt_str_batch_echo, "echo"),
    STR(bt_str_batch_rem, "rem"),
    STR(bt_str_batch_set, "set"),
    STR(bt_str_batch_off, "off"),
};

// Every per-encoding group and string is case-insensitive; only the encoding differs between
// slots.
const unsigned kEncOptions[3] = {BT_STR_NOCASE, BT_STR_NOCASE | BT_STR_UTF16LE, BT_STR_NOCASE | BT_STR_UTF16BE};

// A failed step leaves its object empty (it then matches nothing); the start goes on and says so.
void build_group(bt_gstrs *g, const bt_tag *table, int count, unsigned options, const char *name, int enc)
{
    // A failure is only logged. The object stays empty and never matches, and start-up goes on.
    int rc = bt_gstrs_init(g, table, count, options);
    if (rc != 0)
        QELO_LOG(QELO_LOG_ERR, "bt_gstrs_init(%s[%d]) failed: %d\n", name, enc, rc);
}

void build_str(bt_str *s, const char *text, int len, unsigned options, const char *name, int enc)
{
    int rc = bt_str_init(s, text, len, options);
    if (rc != 0)
        QELO_LOG(QELO_LOG_ERR, "bt_str_init(%s[%d]) failed: %d\n", name, enc, rc);
}

// add takes its length from strlen, so it cannot add NUL; rows that need NUL call bt_chars_add
// with an explicit length.
int add(uint16_t *t, const char *chars, uint16_t bits) { return bt_chars_add(t, chars, (int)strlen(chars), bits); }

// The range is inclusive at both ends, so 'a' to 'z' sets 26 entries and returns 26.
int add_range(uint16_t *t, int from, int to, uint16_t bits)
{
    for (int c = from; c <= to; c++)
        t[c] |= bits;
    return to - from + 1;
}

// Each table is reset by bt_chars_init before its bits are added. A byte can carry several bits,
// and adds only OR bits in.
int build_chars(void)
{
    uint16_t *t = bt_chars_html_chars;
    bt_chars_init(t);
    add(t, ">", 0x001);
    add(t, " \t\r\n\f", 0x002);
    add(t, "'", 0x004);
    add(t, "\"", 0x008);
    add(t, "=", 0x010);
    add(t, "/", 0x020);
    // The explicit length 2 keeps the NUL that strlen would stop at. NUL ends up carrying both
    // 0x040 and 0x080.
    bt_chars_add(t, "\0\v", 2, 0x040);
    bt_chars_add(t, "\0", 1, 0x080);
    add(t, "<", 0x100);
    add(t, "`", 0x200);

    t = bt_chars_uri_chars;
    bt_chars_init(t);
    add(t, "jJ", 0x01);
    add(t, "dD", 0x02);
    add(t, " \t\r\n\v\f", 0x04);
    add(t, ",;", 0x08);
    add(t, "`", 0x10);
    // 0x10 covers 0x01 to 0x20 as well as the backtick, so space, tab, CR, LF, VT and FF carry
    // both 0x04 and 0x10.
    add_range(t, 0x01, 0x20, 0x10);

    t = bt_chars_meta_content_chars;
    bt_chars_init(t);
    add(t, " \t\r\n\v\f", 0x1);
    add(t, ";,", 0x2);

    t = bt_chars_js_chars;
    bt_chars_init(t);
    add(t, "vdDeEfF", 0x01);
    add_range(t, 'a', 'z', 0x02);
    add_range(t, 'A', 'Z', 0x02);
    add_range(t, '0', '9', 0x02);
    // Together, 0x02 marks ASCII letters, digits, '$' and '_'.
    add(t, "$_", 0x02);
    add(t, "\t\v\f ", 0x04);
    add(t, "\n\r", 0x08);
    add(t, "(){", 0x10);

    t = bt_chars_asp_chars;
    bt_chars_init(t);
    // 0x001 marks control bytes other than NUL, tab, LF and CR, plus every byte from 0x7F up.
    add_range(t, 0x01, 0x08, 0x001);
    add_range(t, 0x0B, 0x0C, 0x001);
    add_range(t, 0x0E, 0x1F, 0x001);
    add_range(t, 0x7F, 0xFF, 0x001);
    // 0x002 gathers the bytes that also get bits of their own below: LF, '-', '*', '"', '<', '%'
    // and backslash. 'R' and 'r' are in this set too.
    add(t, "'Rr/\\<%\"", 0x002);
    add(t, "\n", 0x004);
    add(t, "*", 0x008);
    add(t, "-", 0x010);
    add(t, "\"", 0x020);
    add(t, "<", 0x040);
    add(t, "%", 0x080);
    add(t, "\\", 0x100);

    t = bt_chars_css_chars;
    bt_chars_init(t);
    add(t, "ueUE", 0x01);
    add(t, " \t\r\n\f", 0x02);
    add(t, "'", 0x04);
    add(t, "\"", 0x08);
    add(t, ")", 0x10);
    add(t, "/", 0x20);

    t = bt_chars_pdf_chars;
    bt_chars_init(t);
    add(t, " \t\r\n\f\v", 0x1);

    t = bt_chars_swift_chars;
    bt_chars_init(t);
    // The bit values match kBlank, kLf and kBrace in sapscan_swift.cpp. CR carries no bit, so a CR
    // LF break is found at its LF.
    add(t, " \t", 0x1);
    add(t, "\n", 0x2);
    add(t, "{}", 0x4);

    t = bt_chars_batch_chars;
    bt_chars_init(t);
    // build_chars returns the result of this last add, and sapscan_scan_init passes it on.
    return add(t, " \t\f\v", 0x1);
}

}  // namespace

extern "C" {

// Steps run in a fixed order: the transform hook, then the decoder tables, then the
// single-encoding objects, the per-encoding groups and strings, and last the class tables. An
// xslt_init failure is logged as a warning and does not stop start-up.
int sapscan_scan_init(void)
{
    int rc = xslt_init();
    if (rc != 0)
        QELO_LOG(QELO_LOG_WARNING, "xslt_init() failed: %d\n", rc);
    else
        QELO_LOG(QELO_LOG_WARNING, "xslt_init() done\n");
    bt_decode_init();

    // These objects use options 0, which means UTF-8, case-sensitive, longest match and the pair
    // filter built.
    build_group(&bt_gstrs_file_type_tags, utf8_file_type_tags, COUNT_OF(utf8_file_type_tags), 0,
                "bt_gstrs_file_type_tags", 0);
    build_str(&bt_str_pkzip, "PK\x03\x04", 4, 0, "bt_str_pkzip", 0);
    build_group(&bt_gstrs_pdf_js, utf8_pdf_js_tags, COUNT_OF(utf8_pdf_js_tags), 0, "bt_gstrs_pdf_js", 0);
    build_str(&bt_str_pdf_script, "/SCRIPT", 7, 0, "bt_str_pdf_script", 0);
    build_str(&bt_str_gif_89, "GIF89a", 6, 0, "bt_str_gif_89", 0);
    build_str(&bt_str_gif_87, "GIF87a", 6, 0, "bt_str_gif_87", 0);

    // For each enc, the slot enc of every group and string is built with kEncOptions[enc].
    for (int enc = 0; enc < 3; enc++) {
        for (const auto &g : kGroups)
            build_group(&g.groups[enc], g.table, g.count, kEncOptions[enc], g.name, enc);
        for (const auto &s : kStrs)
            build_str(&s.strs[enc], s.text, s.len, kEncOptions[enc], s.name, enc);
    }
    return build_chars();
}

// Every object built at start-up is released, including empty ones left by a failed build, whose
// fini frees only null pointers. The decoder and transform hooks are shut down last, in the
// reverse of their start order.
void sapscan_scan_fini(void)
{
    bt_gstrs_fini(&bt_gstrs_file_type_tags);
    bt_str_fini(&bt_str_pkzip);
    bt_gstrs_fini(&bt_gstrs_pdf_js);
    bt_str_fini(&bt_str_pdf_script);
    bt_str_fini(&bt_str_gif_89);
    bt_str_fini(&bt_str_gif_87);
    for (int enc = 0; enc < 3; enc++) {
        for (const auto &g : kGroups)
            bt_gstrs_fini(&g.groups[enc]);
        for (const auto &s : kStrs)
            bt_str_fini(&s.strs[enc]);
    }
    bt_decode_fini();
    xslt_fini();
}

}  // extern "C"
