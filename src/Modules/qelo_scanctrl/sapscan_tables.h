// The detector's read-only matching data: string groups, search strings and character class tables, built
// once at module start by sapscan_scan_init and freed at stop by sapscan_scan_fini. A multi-encoding object
// is an array of three, indexed by the encoding a machine scans in (0, 1, 2); all of those fold ASCII case.
// Single objects exist in encoding 0 only and are exact.
#ifndef SAPSCAN_TABLES_H
#define SAPSCAN_TABLES_H

#include <stdint.h>

#include "sapscan_strings.h"

#ifdef __cplusplus
extern "C" {
#endif

// Static tag tables (rows given by the machines that use them).
extern const bt_tag utf8_html_script_tags[26];
extern const bt_tag utf8_html_xsl_script_tags[6];
extern const bt_tag utf8_html_event_tags[130];
extern const bt_tag utf8_html_attr_tags[22];
extern const bt_tag utf8_html_pcdata_end_tags[8];
extern const bt_tag utf8_html_file_tags[14];
extern const bt_tag utf8_html_file_leading_tags[34];
extern const bt_tag utf8_vbs_tags[2];
extern const bt_tag utf8_uri_scheme_tags[5];
extern const bt_tag utf8_uri_charset_tags[4];
extern const bt_tag utf8_asp_tags[3];
extern const bt_tag utf8_css_tags[2];
extern const bt_tag utf8_swift_tags[5];
extern const bt_tag utf8_swift_mt940_tags[9];
extern const bt_tag utf8_file_type_tags[9];
extern const bt_tag utf8_pdf_js_tags[6];

// String groups.
extern bt_gstrs bt_gstrs_html_script_tags[3];
extern bt_gstrs bt_gstrs_html_xsl_script_tags[3];
extern bt_gstrs bt_gstrs_html_event_tags[3];
extern bt_gstrs bt_gstrs_html_attr_tags[3];
extern bt_gstrs bt_gstrs_html_pcdata_end_tags[3];
extern bt_gstrs bt_gstrs_html_file_tags[3];
extern bt_gstrs bt_gstrs_html_file_leading_tags[3];
extern bt_gstrs bt_gstrs_vbs_tags[3];
extern bt_gstrs bt_gstrs_uri_scheme_tags[3];
extern bt_gstrs bt_gstrs_uri_charset_tags[3];
extern bt_gstrs bt_gstrs_asp_tags[3];
extern bt_gstrs bt_gstrs_css_tags[3];
extern bt_gstrs bt_gstrs_swift_tags[3];
extern bt_gstrs bt_gstrs_swift_mt940_tags[3];
extern bt_gstrs bt_gstrs_file_type_tags;
extern bt_gstrs bt_gstrs_pdf_js;

// Search strings.
extern bt_str bt_str_html_comment_end[3];
extern bt_str bt_str_html_comment_excl_end[3];
extern bt_str bt_str_html_cond_reveal_end[3];
extern bt_str bt_str_uri_charset[3];
extern bt_str bt_str_uri_base64[3];
extern bt_str bt_str_meta_content_url[3];
extern bt_str bt_str_meta_content_charset[3];
extern bt_str bt_str_meta_content_utf7[3];
extern bt_str bt_str_js_var[3];
extern bt_str bt_str_js_function[3];
extern bt_str bt_str_vbs_dim[3];
extern bt_str bt_str_vbs_end[3];
extern bt_str bt_str_asp_rem[3];
extern bt_str bt_str_asp_comment_end[3];
extern bt_str bt_str_asp_php[3];
extern bt_str bt_str_batch_echo[3];
extern bt_str bt_str_batch_rem[3];
extern bt_str bt_str_batch_set[3];
extern bt_str bt_str_batch_off[3];
extern bt_str bt_str_pkzip;
extern bt_str bt_str_pdf_script;
extern bt_str bt_str_gif_87;
extern bt_str bt_str_gif_89;

// Character class tables.
extern uint16_t bt_chars_html_chars[256];
extern uint16_t bt_chars_uri_chars[256];
extern uint16_t bt_chars_meta_content_chars[256];
extern uint16_t bt_chars_js_chars[256];
extern uint16_t bt_chars_asp_chars[256];
extern uint16_t bt_chars_css_chars[256];
extern uint16_t bt_chars_pdf_chars[256];
extern uint16_t bt_chars_swift_chars[256];
extern uint16_t bt_chars_batch_chars[256];

int sapscan_scan_init(void);
void sapscan_scan_fini(void);

#ifdef __cplusplus
}
#endif

#endif
