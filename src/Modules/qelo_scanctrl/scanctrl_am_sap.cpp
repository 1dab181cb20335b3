#include "scanctrl_am_sap.h"

#include "qelo_log.h"
#include "sapscan_dtype.h"
#include "sapscan_html.h"
#include "sapscan_recognisers.h"
#include "sapscan_tables.h"
#include "sapscan_text.h"
#include "scanctrl_am_engine.h"
#include "scanctrl_engine_iface.h"
#include "scanctrl_settings.h"

namespace {

// Scan flags of the result.
constexpr uint32_t kOptReclassify = 0x80;

// A verdict is a detection of kind 12 ("active content found") and malware type 8 ("Active Content").
constexpr int kKindActiveContent = 12;
constexpr int kMalwareActiveContent = 8;

// Finding ids of the text scan that name an external style sheet: the "<?xml-stylesheet" tag itself, and
// the URI machine's answer for its http or https href (the only verdict such a tag leads to).
constexpr int kFoundXmlStylesheet = 11;
constexpr int kFoundStylesheetHref = 20;

constexpr int64_t kUnknownTypeScanLength = 1024;
constexpr int kEncodingHeadSize = 128;

void Verdict(qelo_scan_result *result, const char *name)
{
    // The kind stands even when the list is full and refuses the entry: the file must not reach the engine.
    sctrl_scan_add_virus_info(result, NULL, name, kKindActiveContent, kMalwareActiveContent);
    result->virus_found = kKindActiveContent;
}

// The types whose files are read as text by the markup machine.
bool IsTextType(int32_t type, int32_t subtype)
{
    if (type == SAPSCAN_TYPE_PLAIN || type == SAPSCAN_TYPE_TEXT)
        return true;
    if (type != SAPSCAN_TYPE_MIME)
        return false;
    switch (subtype) {
    case SAPSCAN_SUB_XML:
    case SAPSCAN_SUB_SVG:
    case SAPSCAN_SUB_XSL:
    case SAPSCAN_SUB_XHTML:
    case SAPSCAN_SUB_CSV:
    case SAPSCAN_SUB_HTA:
        return true;
    default:
        return false;
    }
}

// One text scan in enc; true when it gave a verdict.
bool TextScan(qelo_ioplugin *io, qelo_scan_result *result, int enc)
{
    int r = sapscan_scan_text(io, result->target, 0, enc);
    if (r <= 0)
        return false;
    Verdict(result, r == kFoundXmlStylesheet || r == kFoundStylesheetHref ? "HX_ACTIVE_CONTENT_EXTERNAL_XSL"
                                                                        : "HX_ACTIVE_CONTENT_JAVASCRIPT_HTML");
    QELO_LOG(QELO_LOG_NOTICE, "am_engine_scanfile_local(): found active content in HTML = %d", r);
    return true;
}

void ScanText(qelo_ioplugin *io, qelo_scan_result *result)
{
    int probable = 0;
    const int declared = sapscan_get_encoding(io, &probable);
    if (TextScan(io, result, declared))
        return;
    if (probable != declared && TextScan(io, result, probable))
        return;
    QELO_LOG(QELO_LOG_NOTICE, "am_engine_scanfile_local(): no active content in HTML");
}

// A GIF, or a JAR that may be one: the appended archive first, then markup anywhere in the file.
void ScanGif(qelo_ioplugin *io, qelo_scan_result *result, bool jar)
{
    const char *kind = jar ? "JAR" : "GIF";
    int r = jar ? sapscan_scan_gifar_jar(io, result->target, 0) : sapscan_scan_gifar(io, result->target, 0, 0);
    if (r > 0) {
        Verdict(result, "HX_ACTIVE_CONTENT_GIFAR");
        QELO_LOG(QELO_LOG_NOTICE, "am_engine_scanfile_local(): found active content gifar in %s = %d", kind, r);
        return;
    }
    r = sapscan_scan_bin(io, result->target, 0, 0);
    if (r > 0) {
        Verdict(result, "HX_ACTIVE_CONTENT_SCRIPT_GIF");
        QELO_LOG(QELO_LOG_NOTICE, "am_engine_scanfile_local(): found active content in %s = %d", kind, r);
    }
}

}  // namespace

int am_engine_sap_init(void)
{
    return sapscan_scan_init();
}

void am_engine_sap_fini(void)
{
    sapscan_scan_fini();
}

int am_engine_check_mime_type(KxC ctx, qelo_ioplugin *io, qelo_scan_result *result)
{
    if (!result)
        return 0;
    result->true_type = SAPSCAN_TYPE_UNKNOWN;
    result->sub_true_type = SAPSCAN_TYPE_UNKNOWN;
    if (sctrl_filetype_cache_enable) {
        // A failed query leaves the two fields as they are.
        am_engine_metainv_filetype_query(ctx, io, result, result->target, 1, &result->true_type,
                                         &result->sub_true_type);
    } else {
        KxDataType dt = {0, 0};
        int rc = KxResourceDataType(ctx, scanctrl_engine_plugin(io), KxRESTYPE_IOPLUGIN, 0, 0, &dt);
        if (rc < 0) {
            QELO_LOG(QELO_LOG_NOTICE, "KxResourceDataType() failed: %d", rc);
        } else {
            result->true_type = dt.dt_Type;
            result->sub_true_type = dt.dt_SubType;
        }
    }
    QELO_LOG(QELO_LOG_NOTICE, "am_engine_check_dtype() doing: dt_type(%d,%d) path[%s]", result->true_type,
             result->sub_true_type, result->target ? result->target : "");
    if (result->scan_options & kOptReclassify)
        return sapscan_check_dtype(io, result->extension, &result->true_type, &result->sub_true_type);
    return 0;
}

int am_engine_scan_active_content(qelo_ioplugin *io, qelo_scan_result *result)
{
    if (!result)
        return 0;
    const int32_t type = result->true_type, subtype = result->sub_true_type;
    if (IsTextType(type, subtype)) {
        ScanText(io, result);
    } else if (type == SAPSCAN_TYPE_MIME && subtype == SAPSCAN_SUB_JS) {
        Verdict(result, "HX_ACTIVE_CONTENT_JAVASCRIPT_FILE");
        QELO_LOG(QELO_LOG_NOTICE, "am_engine_scanfile_local(): found javascript(.js))");
    } else if (type == SAPSCAN_TYPE_JPEG) {
        int r = sapscan_scan_bin(io, result->target, 0, 0);
        if (r > 0) {
            Verdict(result, "HX_ACTIVE_CONTENT_SCRIPT_JPEG");
            QELO_LOG(QELO_LOG_NOTICE, "am_engine_scanfile_local(): found active content in JPEG = %d", r);
        }
    } else if (type == SAPSCAN_TYPE_JAR || type == SAPSCAN_TYPE_GIF) {
        ScanGif(io, result, type == SAPSCAN_TYPE_JAR);
    } else if (type == SAPSCAN_TYPE_PDF) {
        int r = sapscan_scan_pdf(io, result->target, 0, 0);
        if (r > 0) {
            Verdict(result, "HX_ACTIVE_CONTENT_SCRIPT_PDF");
            QELO_LOG(QELO_LOG_NOTICE, "am_engine_scanfile_local(): found active content in PDF");
        }
    } else {
        int r = sapscan_scan_bin(io, result->target, kUnknownTypeScanLength, 0);
        if (r > 0) {
            Verdict(result, "HX_ACTIVE_CONTENT_SCRIPT");
            QELO_LOG(QELO_LOG_NOTICE, "am_engine_scan_active_content(): found active content = %d", r);
        }
    }
    return 0;
}

int sapscan_get_encoding(qelo_ioplugin *io, int *encoding)
{
    int dummy = 0;
    int *out = encoding ? encoding : &dummy;
    *out = BT_ENC_UTF8;
    uint32_t pos = 0;
    int32_t rc = io && io->cf_Seek ? io->cf_Seek(io->priv, 0, &pos, 0) : -1;
    if (rc != 0 || pos != 0)
        return BT_ENC_UTF8;
    uint8_t head[kEncodingHeadSize];
    uint32_t got = 0;
    rc = io->cf_Read ? io->cf_Read(io->priv, head, sizeof head, &got) : -1;
    if (rc != 0 || got == 0)
        return BT_ENC_UTF8;
    if (got > sizeof head)
        got = sizeof head;
    if (got >= 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF)
        return BT_ENC_UTF8;
    if (got >= 2 && head[0] == 0xFF && head[1] == 0xFE) {
        *out = BT_ENC_UTF16LE;
        return BT_ENC_UTF16LE;
    }
    if (got >= 2 && head[0] == 0xFE && head[1] == 0xFF) {
        *out = BT_ENC_UTF16BE;
        return BT_ENC_UTF16BE;
    }
    *out = guess_encoding(head, (int)got, 1);
    return BT_ENC_UTF8;
}
