// Data-type re-classification. The pair only ever moves to another pair of the data-type table: nothing here
// fails a scan, and a file that cannot be read keeps what the engine said, apart from the extension rules.
#include "sapscan_dtype.h"

#include <string.h>
#include <strings.h>

#include "qelo_log.h"
#include "sapscan_recognisers.h"
#include "sapscan_scan.h"
#include "sapscan_tables.h"
#include "sapscan_text.h"

using sapscan_machine::char_class;
using sapscan_machine::is_ascii_alnum;

namespace {

// Bytes of the head read at offset 0 and matched against the signature table; a shorter file only
// leaves zeros after what was read.
constexpr int kHeadSize = 128;
// Bound of the text pass and the length handed to each recogniser.
constexpr int kTextSize = 4096;
// Bytes read back from the end of the file when looking for the closing root tag.
constexpr int kTailSize = 128;
// At most this many bytes after the first unknown "<" are kept for the root-tag compare.
constexpr int kRootMax = 64;
constexpr int kWhitespaceClass = 0x2;  // of bt_chars_html_chars

// Ids of the head signature table.
enum { kHeadCar = 1, kHeadKep = 2, kHeadSim = 3, kHeadUtf8Bom = 4, kHeadUtf16LeBom = 5, kHeadUtf16BeBom = 6 };

// The extension without a leading dot equals want, whatever the case.
bool ExtIs(const char *ext, const char *want)
{
    // A null extension matches nothing, so the extension rules fall away and only the head
    // decides.
    if (!ext)
        return false;
    // One leading dot is dropped, so ".JS", "js" and ".js" all equal "js".
    if (*ext == '.')
        ext++;
    return strcasecmp(ext, want) == 0;
}

// Script extensions keep the text stages from turning a plain or text pair into something else.
bool ExtIsScript(const char *ext) { return ExtIs(ext, "js") || ExtIs(ext, "es"); }

void Set(int32_t *type, int32_t *subtype, int32_t t, int32_t s)
{
    *type = t;
    *subtype = s;
}

// Runs one recogniser over the head of the file from offset 0.
int Recognise(qelo_ioplugin *io, int enc, scan_scanner_fn machine)
{
    // A zero or negative result becomes 0, so no found bit can be read from it.
    int r = scan_file(io, nullptr, kTextSize, enc, machine);
    return r > 0 ? r : 0;
}

// Stage 1: what the text pass says about the file, by the type it came with.
void ClassifyText(qelo_ioplugin *io, const char *ext, int skip, int enc, int guess, int32_t *type, int32_t *subtype)
{
    // The incoming type chooses whether the pass runs; the later tests read *type, which the
    // branches below may already have changed.
    const int32_t t = *type;
    int flags = 0, lines = 0;
    // The text pass runs for unknown, MIME, engine-unknown and COM pairs, and for plain or text
    // pairs without a script extension; other plain or text pairs go on with flags 0, and every
    // other type leaves at once.
    if (t == SAPSCAN_TYPE_UNKNOWN || t == SAPSCAN_TYPE_MIME || t == SAPSCAN_TYPE_ENGINE_UNKNOWN || t == SAPSCAN_TYPE_COM ||
        ((t == SAPSCAN_TYPE_PLAIN || t == SAPSCAN_TYPE_TEXT) && !ExtIsScript(ext))) {
        QELO_LOG(QELO_LOG_NOTICE, "[SCAN] re-classify text file (encoding=%d) doing: vsd_type(%d.%d)", enc, *type,
                 *subtype);
        // Flags 0 means the pass found a binary character or could not read the file; any success
        // carries SAPSCAN_TEXT_FILE.
        flags = check_text_file(io, skip, enc, guess, &lines);
        QELO_LOG(QELO_LOG_NOTICE, "[SCAN] re-classify text file (encoding=%d) done: vsd_type(%d.%d) flags=0x%x lines=%d",
                 enc, *type, *subtype, flags, lines);
    } else if (t != SAPSCAN_TYPE_PLAIN && t != SAPSCAN_TYPE_TEXT) {
        return;
    }
    // Several tag ids can be set at once, and the first match in this order wins: flags 0x8|0x2
    // (XML and HTML) give MIME XML.
    if (flags & SAPSCAN_TEXT_XHTML)
        Set(type, subtype, SAPSCAN_TYPE_MIME, SAPSCAN_SUB_XHTML);
    else if (flags & SAPSCAN_TEXT_XSL)
        Set(type, subtype, SAPSCAN_TYPE_MIME, SAPSCAN_SUB_XSL);
    else if (flags & SAPSCAN_TEXT_SVG)
        Set(type, subtype, SAPSCAN_TYPE_MIME, SAPSCAN_SUB_SVG);
    else if (flags & SAPSCAN_TEXT_XML)
        Set(type, subtype, SAPSCAN_TYPE_MIME, SAPSCAN_SUB_XML);
    else if (flags & SAPSCAN_TEXT_HTA)
        Set(type, subtype, SAPSCAN_TYPE_MIME, SAPSCAN_SUB_HTA);
    else if (flags & SAPSCAN_TEXT_HTML)
        Set(type, subtype, SAPSCAN_TYPE_TEXT, SAPSCAN_SUB_HTML);
    else if (flags != 0) {
        // Here the flags hold no markup bit, only the text bit and perhaps CSV.
        if (*type == SAPSCAN_TYPE_TEXT && *subtype == SAPSCAN_SUB_HTML) {
            // HTML the engine recognised stays HTML when the head shows no tag of ours.
        } else if ((flags & SAPSCAN_TEXT_CSV) && (lines >= 2 || ExtIs(ext, "csv"))) {
            Set(type, subtype, SAPSCAN_TYPE_MIME, SAPSCAN_SUB_CSV);
        } else {
            // Subtype -1 marks text with no further kind.
            Set(type, subtype, SAPSCAN_TYPE_TEXT, -1);
        }
    } else if ((*type == SAPSCAN_TYPE_PLAIN || *type == SAPSCAN_TYPE_TEXT || (*type == SAPSCAN_TYPE_MIME && *subtype == SAPSCAN_SUB_CSV)) &&
               !ExtIsScript(ext)) {
        Set(type, subtype, SAPSCAN_TYPE_MIME, SAPSCAN_SUB_OCTET);
    }
    // Reached only by a COM pair whose text pass gave 0, since any other result moved it off COM
    // above.
    if (*type == SAPSCAN_TYPE_COM && !ExtIs(ext, "com"))
        Set(type, subtype, SAPSCAN_TYPE_MIME, SAPSCAN_SUB_OCTET);
}

// Stage 2: the script, batch and message recognisers over the head, by the pair after stage 1.
void ClassifyContent(qelo_ioplugin *io, const char *ext, int enc, int32_t *type, int32_t *subtype)
{
    // The pair is read after stage 1, so a file just found to be CSV or plain text gets the script
    // test.
    const int32_t t = *type, s = *subtype;
    if (t == SAPSCAN_TYPE_PLAIN || (t == SAPSCAN_TYPE_TEXT && s != SAPSCAN_SUB_HTML) || (t == SAPSCAN_TYPE_MIME && s == SAPSCAN_SUB_CSV)) {
        if (ExtIsScript(ext))
            return;
        QELO_LOG(QELO_LOG_NOTICE, "[SCAN] re-classify file for scripts (encoding=%d) doing: vsd_type(%d.%d)", enc, t, s);
        // One scan_js pass reports both languages; JS wins when both bits are set, and the batch
        // recogniser runs only when neither is.
        int bits = Recognise(io, enc, scan_js);
        if (bits & SAPSCAN_FOUND_JS)
            Set(type, subtype, SAPSCAN_TYPE_MIME, SAPSCAN_SUB_JS);
        else if (bits & SAPSCAN_FOUND_VBS)
            Set(type, subtype, SAPSCAN_TYPE_MIME, SAPSCAN_SUB_VBS);
        else if (Recognise(io, enc, scan_text_buf_for_batch) & SAPSCAN_FOUND_BATCH)
            Set(type, subtype, SAPSCAN_TYPE_MIME, SAPSCAN_SUB_BATCH);
        QELO_LOG(QELO_LOG_NOTICE, "[SCAN] re-classify file for scripts (encoding=%d) done: vsd_type(%d.%d)", enc, *type,
                 *subtype);
    } else if (t == SAPSCAN_TYPE_UNKNOWN || t == SAPSCAN_TYPE_ENGINE_UNKNOWN || t == SAPSCAN_TYPE_COM || (t == SAPSCAN_TYPE_MIME && s != SAPSCAN_SUB_CSV)) {
        // Non-text pairs, octet streams from stage 1 included, are only tested as SWIFT messages
        // under a txt extension.
        if (!ExtIs(ext, "txt"))
            return;
        QELO_LOG(QELO_LOG_NOTICE, "[SCAN] re-classify file for SWIFT (encoding=%d) doing: vsd_type(%d.%d)", enc, t, s);
        // The general SWIFT recogniser goes first; the MT940 one runs only when it finds nothing,
        // and either hit makes the file plain text.
        if (Recognise(io, enc, scan_swift) & SAPSCAN_FOUND_SWIFT) {
            Set(type, subtype, SAPSCAN_TYPE_TEXT, -1);
        } else {
            QELO_LOG(QELO_LOG_NOTICE, "[SCAN] re-classify file for SWIFT MT940 (encoding=%d) doing: vsd_type(%d.%d)",
                     enc, t, s);
            if (Recognise(io, enc, scan_text_buf_for_swift_mt940) & SAPSCAN_FOUND_SWIFT)
                Set(type, subtype, SAPSCAN_TYPE_TEXT, -1);
            QELO_LOG(QELO_LOG_NOTICE, "[SCAN] re-classify file for SWIFT MT940 (encoding=%d) done: vsd_type(%d.%d)",
                     enc, *type, *subtype);
        }
    }
}

// Step E: the extension rules, reached whatever the head gave.
void ClassifyExtension(const char *ext, int32_t *type, int32_t *subtype)
{
    // Without an extension none of these rules can apply.
    if (!ext)
        return;
    // js and es win over any text-like pair, HTML included; once set to MIME JS or ES the pair no
    // longer meets the next test.
    if (*type == SAPSCAN_TYPE_PLAIN || *type == SAPSCAN_TYPE_TEXT || (*type == SAPSCAN_TYPE_MIME && *subtype == SAPSCAN_SUB_CSV)) {
        if (ExtIs(ext, "js"))
            Set(type, subtype, SAPSCAN_TYPE_MIME, SAPSCAN_SUB_JS);
        else if (ExtIs(ext, "es"))
            Set(type, subtype, SAPSCAN_TYPE_MIME, SAPSCAN_SUB_ES);
    }
    // HTML is left out here, so an HTML file named .sap stays HTML.
    if (*type == SAPSCAN_TYPE_PLAIN || (*type == SAPSCAN_TYPE_TEXT && *subtype != SAPSCAN_SUB_HTML) ||
        (*type == SAPSCAN_TYPE_MIME && *subtype == SAPSCAN_SUB_CSV)) {
        if (ExtIs(ext, "alf"))
            Set(type, subtype, SAPSCAN_TYPE_MIME, SAPSCAN_SUB_ALF);
        else if (ExtIs(ext, "otf"))
            Set(type, subtype, SAPSCAN_TYPE_MIME, SAPSCAN_SUB_OTF);
        else if (ExtIs(ext, "sap") || ExtIs(ext, "sapc"))
            Set(type, subtype, SAPSCAN_TYPE_MIME, SAPSCAN_SUB_SAP_SHORTCUT);
    }
    // Only the subtype changes; the ZIP type stays.
    if (*type == SAPSCAN_TYPE_ZIP && ExtIs(ext, "xap"))
        *subtype = SAPSCAN_SUB_XAP;
}

// State of the text pass over the head.
struct TextPass {
    // Encoding the units are read in.
    int encoding;
    // Second encoding tried for tag lookups when the first finds no tag.
    int guess;
    // False while only white space and no "<" has been seen; it selects the leading tag table in
    // match_tags.
    bool not_leading = false;
    // Set after a UTF-16 surrogate unit; the next unit must be a surrogate too.
    bool pending_surrogate = false;
    // Separators and line ends between double quotes belong to a field, not to the CSV shape.
    bool in_quotes = false;
    // Once set, quotes, separators and line ends are no longer tracked for the rest of the pass.
    bool csv_stopped = false;
    int line_count[3] = {0, 0, 0};  // commas, semicolons, tabs of the line
    // The per-line count of each separator that every line so far has had; 0 once any line
    // differs.
    int consistent[3] = {0, 0, 0};
    // Line ends seen outside quotes while the CSV test was still live.
    int lines = 0;
    // Units since the last counted line end; above 0 at the end means an unterminated last line.
    int chars_in_line = 0;
    // OR of every tag id found.
    int tags = 0;
    // Raw bytes from the unit after the first "<" that opens an unknown name, taken only while no
    // tag is known.
    uint8_t root[kRootMax];
    int root_len = 0;

    // A line end outside quotes: the CSV counts must repeat on every line.
    void EndLine()
    {
        // Lines "a,b;c" then "a,b,c" give counts {1,1,0} and {2,0,0}: comma 2≠1 and semicolon 0≠1
        // drop to 0, and tab stays 0, so the test stops. A zero never comes back.
        for (int k = 0; k < 3; k++)
            consistent[k] = lines == 0 ? line_count[k] : (line_count[k] == consistent[k] ? consistent[k] : 0);
        lines++;
        for (int &n : line_count)
            n = 0;
        chars_in_line = 0;
        // With no separator left consistent the file cannot be CSV, and further tracking would be
        // wasted.
        if (consistent[0] == 0 && consistent[1] == 0 && consistent[2] == 0)
            csv_stopped = true;
    }

    // One "<" at p in the block.
    void OpenAngle(const uint8_t *block, const uint8_t *p, const uint8_t *end)
    {
        const int w = bt_unit_width(encoding);
        int id = match_tags(not_leading, block, p, end, encoding);
        // A head guessed as UTF-16 but read byte by byte gets a second look at each "<".
        if (id == 0 && guess != encoding) {
            const long off = (long)(p - block);
            // In UTF-16LE the "<" byte starts its unit at an even offset; in UTF-16BE it is the
            // second byte, so the unit starts one byte back.
            if (guess == BT_ENC_UTF16LE && off % 2 == 0)
                id = match_tags(not_leading, block, p, end, guess);
            else if (guess == BT_ENC_UTF16BE && off % 2 == 1)
                id = match_tags(not_leading, block, p - 1, end, guess);
        }
        // Ids are bits and are ORed so that ClassifyText can rank them.
        tags |= id;
        const uint8_t *next = p + w;
        // The root is taken once, only before any known tag, and only when a whole unit follows
        // the "<".
        if (tags == 0 && root_len == 0 && next + w <= end) {
            uint32_t u = read_unit(next, encoding);
            // The name must start with an ASCII letter or digit, which leaves out "</", "<!" and
            // "<?".
            if (u < 0x80 && is_ascii_alnum(next, encoding)) {
                long n = (long)(end - next);
                // The copy runs to the block end, not to the end of the name; check_root_tag
                // compares only as many bytes as the closing name has.
                root_len = n < kRootMax ? (int)n : kRootMax;
                memcpy(root, next, (size_t)root_len);
            }
        }
        // Any "<", matched or not, ends the leading stretch.
        not_leading = true;
    }

    // Walks the characters of a block; false when a character shows the file is binary.
    bool Walk(const uint8_t *block, int len, long position, int32_t size)
    {
        const int w = bt_unit_width(encoding);
        const uint8_t *end = block + len;
        // A partial unit at the end is not walked; check_text_file carries it into the next block.
        for (const uint8_t *p = block; p + w <= end; p += w) {
            // UTF-8 is read byte by byte, so multibyte characters show only as bytes of 0x80 and
            // above and are never taken for control characters.
            const uint32_t c = encoding == BT_ENC_UTF8 ? *p : read_unit(p, encoding);
            chars_in_line++;
            if (!not_leading && c != '\t' && c != ' ' && c != '\n' && c != '\r' && c != '\f' && c != '<')
                not_leading = true;
            // A low surrogate following a high one is skipped by every other check.
            if (pending_surrogate) {
                if (c < 0xD800 || c > 0xDFFF) {
                    QELO_LOG(QELO_LOG_NOTICE, "check_text_file(%d,%d) found: 0x%02X@%ld/%d", encoding, guess,
                             (unsigned)c, position + (long)(p - block), (int)size);
                    return false;
                }
                pending_surrogate = false;
                continue;
            }
            // NUL, tab, LF, VT, FF and CR pass; any other C0 control marks the file as binary and
            // ends the pass with 0.
            if ((c >= 0x01 && c <= 0x08) || (c >= 0x0E && c <= 0x1F)) {
                QELO_LOG(QELO_LOG_NOTICE, "check_text_file(%d,%d) found: 0x%02x@%ld/%d", encoding, guess, (unsigned)c,
                         position + (long)(p - block), (int)size);
                return false;
            }
            if (c == '<') {
                OpenAngle(block, p, end);
            } else if (c == '"') {
                if (!csv_stopped)
                    in_quotes = !in_quotes;
            } else if (c == ',' || c == ';' || c == '\t') {
                if (!in_quotes && !csv_stopped)
                    line_count[c == ',' ? 0 : c == ';' ? 1 : 2]++;
            } else if (c == '\n' || c == '\r') {
                // CR LF counts as one line end when the LF lies in the same block.
                if (c == '\r' && p + 2 * w <= end && read_unit(p + w, encoding) == '\n')
                    p += w;
                if (!in_quotes && !csv_stopped)
                    EndLine();
            } else if (encoding != BT_ENC_UTF8 && c >= 0xD800 && c <= 0xDFFF) {
                pending_surrogate = true;
            }
        }
        return true;
    }
};

}  // namespace

extern "C" {

int match_tags(int not_leading, const uint8_t *block, const uint8_t *at, const uint8_t *end, int encoding)
{
    // at must lie inside the block and encoding must index the three-entry table arrays.
    if (!at || !end || at < block || at >= end || encoding < 0 || encoding > 2)
        return 0;
    const bt_gstrs *group =
        not_leading ? &bt_gstrs_html_file_tags[encoding] : &bt_gstrs_html_file_leading_tags[encoding];
    const bt_str *entry = nullptr;
    // Only whole units are offered to the matcher.
    const int avail = bt_cut_len((int)(end - at), encoding);
    bt_gstrs_match(group, at, avail, 1, &entry);
    if (!entry)
        return 0;
    const int w = bt_unit_width(encoding);
    const uint8_t *after = at + entry->len;
    // A known tag needs one whole unit after it inside the data, so a tag at the very end of the
    // block is not reported.
    if (after + w > at + avail)
        return 0;
    // A letter or digit after the match means a longer, different name.
    if (is_ascii_alnum(after, encoding))
        return 0;
    if (entry->id != SAPSCAN_TEXT_HTML)
        return entry->id;
    // An HTML match followed by ":" is a prefixed name and does not count.
    return read_unit(after, encoding) == ':' ? 0 : SAPSCAN_TEXT_HTML;
}

int check_root_tag(qelo_ioplugin *io, const uint8_t *root, int root_len, int encoding)
{
    if (!io || !io->cf_Seek || !io->cf_Read || !root || root_len <= 0)
        return 0;
    int32_t size = 0;
    int n = kTailSize;
    // A file shorter than the tail is read whole; when the size is unknown it is set to -1 and the
    // full tail is asked for.
    if (io->cf_GetSize && io->cf_GetSize(io->priv, &size) == 0 && size >= 0) {
        if (size < kTailSize)
            n = (int)size;
    } else {
        size = -1;
    }
    uint32_t pos = 0;
    // Seeks n bytes back with origin 2 so that the read returns the last bytes of the file.
    int32_t rc = io->cf_Seek(io->priv, -n, &pos, 2);
    if (rc != 0) {
        QELO_LOG(QELO_LOG_ERR, "ioplugin->cf_Seek() = %d failed: %d", (int)rc, -n);
        return 0;
    }
    uint8_t tail[kTailSize];
    uint32_t got = 0;
    rc = io->cf_Read(io->priv, tail, kTailSize, &got);
    if (rc != 0) {
        QELO_LOG(QELO_LOG_ERR, "ioplugin->cf_Read() failed: %d", (int)rc);
        return 0;
    }
    if (got == 0)
        return 0;
    if (got > (uint32_t)kTailSize)
        got = kTailSize;
    const int w = bt_unit_width(encoding);
    // Units lie at even offsets of the file; without a size the tail is taken to end on a unit boundary.
    int first = 0;
    // In UTF-16 the tail starts at file offset size-n; with size 301 and n 128 that offset is 173,
    // odd, so first is 1.
    if (w == 2)
        first = size >= 0 ? (int)((size - n) & 1) : (int)(got & 1);
    // With got 128, first 1 and w 2: (127/2-1)*2 = 124, so last is 125 and units start at 1, 3,
    // ..., 125.
    int last = first + (((int)got - first) / w - 1) * w;  // start of the last whole unit
    // Trailing white space of the class table is stepped back over.
    while (last >= first && (char_class(bt_chars_html_chars, tail + last, encoding) & kWhitespaceClass))
        last -= w;
    // The last non-space unit must be ">" and lie past the first unit.
    if (last <= first || read_unit(tail + last, encoding) != '>')
        return 0;
    const int gt = last;
    int lt = -1;
    // The search starts two units before ">", so at least one unit lies between "<" and ">".
    for (int i = gt - 2 * w; i >= first; i -= w)
        if (read_unit(tail + i, encoding) == '<') {
            lt = i;
            break;
        }
    if (lt < 0 || read_unit(tail + lt + w, encoding) != '/')
        return 0;
    const int name_at = lt + 2 * w;
    const int len = gt - name_at;
    const int cmp = len < root_len ? len : root_len;
    // Only min(len, root_len) bytes are compared: root "root attr>..." and a tail ending "</root>"
    // match on "root".
    return memcmp(tail + name_at, root, (size_t)cmp) == 0 ? SAPSCAN_TEXT_XML : 0;
}

int check_text_file(qelo_ioplugin *io, int skip, int encoding, int guess, int *lines)
{
    // Cleared first so that every early return leaves 0 lines.
    if (lines)
        *lines = 0;
    if (!io || !io->priv || !io->cf_GetSize || !io->cf_Seek || !io->cf_Read || encoding < 0 || encoding > 2)
        return 0;
    int32_t size = 0;
    int32_t rc = io->cf_GetSize(io->priv, &size);
    if (rc != 0) {
        QELO_LOG(QELO_LOG_ERR, "ioplugin->cf_GetSize() failed: %d", (int)rc);
        return 0;
    }
    // An empty file counts as unreadable and gives 0.
    if (size <= 0)
        return 0;
    uint32_t pos = 0;
    // Origin 0 seeks from the start, past the byte-order mark.
    rc = io->cf_Seek(io->priv, skip, &pos, 0);
    if (rc != 0) {
        QELO_LOG(QELO_LOG_ERR, "ioplugin->cf_Seek() = %d failed: %d", (int)rc, skip);
        return 0;
    }
    TextPass pass;
    pass.encoding = encoding;
    pass.guess = guess;
    const int w = bt_unit_width(encoding);
    uint8_t block[kTextSize];
    // File offset of the next byte to be read.
    long position = skip;
    int carry = 0;  // an odd byte of a UTF-16 read, first byte of the next block
    bool whole = false;
    // A full first read already reaches 4096, so further reads happen only after short reads.
    while (position < kTextSize) {
        uint32_t got = 0;
        rc = io->cf_Read(io->priv, block + carry, (uint32_t)(kTextSize - carry), &got);
        if (rc != 0) {
            QELO_LOG(QELO_LOG_ERR, "ioplugin->cf_Read() failed: %d", (int)rc);
            return 0;
        }
        if (got > (uint32_t)(kTextSize - carry))
            got = (uint32_t)(kTextSize - carry);
        // Ends on no data, or on a last fragment shorter than one unit with nothing carried.
        if (got == 0 || (carry == 0 && (int)got < w && position + (long)got >= size)) {
            whole = true;
            break;
        }
        const int n = carry + (int)got;
        // UTF-16 with got 4095: n is 4095, len 4094, and byte 4094 moves to block[0] as the carry.
        const int len = n - n % w;
        // The block starts carry bytes before position, which keeps the logged offsets of binary
        // characters in file terms.
        if (!pass.Walk(block, len, position - carry, size))
            return 0;
        carry = n - len;
        if (carry)
            block[0] = block[len];
        position += (long)got;
        // Reaching the size means the whole file was seen, which lets the last unterminated line
        // join the CSV test.
        if (position >= size) {
            whole = true;
            break;
        }
    }
    // The root-tag test runs only when no known tag was found.
    if (pass.root_len > 0 && pass.tags == 0)
        pass.tags = check_root_tag(io, pass.root, pass.root_len, encoding);
    // CSV needs no tags, at least one counted line and a test still live.
    if (pass.tags == 0 && pass.lines > 0 && !pass.csv_stopped) {
        // "a,b\nc,d" read whole: the last line's {1,0,0} matches the first's, so comma stays
        // consistent; a cut-off head leaves its partial line out.
        if (whole && pass.chars_in_line > 0 && !pass.in_quotes) {
            for (int k = 0; k < 3; k++)
                if (pass.line_count[k] != pass.consistent[k])
                    pass.consistent[k] = 0;
        }
        if (pass.consistent[0] || pass.consistent[1] || pass.consistent[2])
            pass.tags = SAPSCAN_TEXT_CSV;
    }
    if (lines)
        *lines = pass.lines;
    // A successful pass always sets the text bit, so any non-zero result marks text.
    return pass.tags | SAPSCAN_TEXT_FILE;
}

int sapscan_check_dtype(qelo_ioplugin *io, const char *ext, int32_t *type, int32_t *subtype)
{
    if (!type || !subtype)
        return 0;
    QELO_LOG(QELO_LOG_NOTICE, "[SCAN] re-classify(%d,%d) doing: vsd_type(%d.%d)", *type, *subtype, *type, *subtype);
    int matched = 0;
    uint8_t head[kHeadSize];
    // Zeroed so that a short read leaves no stray bytes for the signature match.
    memset(head, 0, sizeof head);
    uint32_t pos = 0, got = 0;
    // With no io or no seek callback the head is skipped and only the extension rules run.
    int32_t rc = io && io->cf_Seek ? io->cf_Seek(io->priv, 0, &pos, 0) : -1;
    if (rc != 0 || pos != 0) {
        QELO_LOG(QELO_LOG_ERR, "ioplugin->cf_Seek() = %d failed: %d", (int)rc, (int)pos);
    } else if ((rc = io->cf_Read ? io->cf_Read(io->priv, head, kHeadSize, &got) : -1) != 0) {
        QELO_LOG(QELO_LOG_ERR, "ioplugin->cf_Read() failed: %d", (int)rc);
    } else {
        if (got > (uint32_t)kHeadSize)
            got = kHeadSize;
        const bt_str *entry = nullptr;
        bt_gstrs_match(&bt_gstrs_file_type_tags, head, (int)got, 1, &entry);
        matched = entry ? entry->id : 0;
        int skip = 0, enc = BT_ENC_UTF8, guess = BT_ENC_UTF8;
        switch (matched) {
        // Signature hits set the pair directly and skip both text stages.
        case kHeadCar: Set(type, subtype, SAPSCAN_TYPE_MIME, SAPSCAN_SUB_CAR); break;
        case kHeadKep: Set(type, subtype, SAPSCAN_TYPE_MIME, SAPSCAN_SUB_KEP); break;
        case kHeadSim: Set(type, subtype, SAPSCAN_TYPE_MIME, SAPSCAN_SUB_SIM); break;
        // A UTF-8 byte-order mark only moves the pass 3 bytes on; the recognisers still start at
        // offset 0.
        case kHeadUtf8Bom: skip = 3; break;
        // A UTF-16 mark fixes both encodings, so the tag retry is never used.
        case kHeadUtf16LeBom: skip = 2, enc = guess = BT_ENC_UTF16LE; break;
        case kHeadUtf16BeBom: skip = 2, enc = guess = BT_ENC_UTF16BE; break;
        // Without a mark the pass reads UTF-8, and the guessed encoding serves only for the tag
        // retries.
        default: guess = guess_encoding(head, (int)got, 1); break;
        }
        // No match (0) and the byte-order-mark ids fall outside 1 to 3 and go through both stages.
        if (matched < kHeadCar || matched > kHeadSim) {
            ClassifyText(io, ext, skip, enc, guess, type, subtype);
            ClassifyContent(io, ext, enc, type, subtype);
        }
    }
    // Runs after read failures too, so the extension rules always have the last word.
    ClassifyExtension(ext, type, subtype);
    QELO_LOG(QELO_LOG_NOTICE, "[SCAN] re-classify(%d) done: vsd_type(%d.%d) matched =%d", matched, *type, *subtype,
             matched);
    QELO_LOG(QELO_LOG_NOTICE, "check_dtype() done: dt_type(%d,%d)", *type, *subtype);
    return 0;
}

}  // extern "C"
