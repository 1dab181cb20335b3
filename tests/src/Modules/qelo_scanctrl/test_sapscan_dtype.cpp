// Data-type re-classification: the stand-in engine types a real file (or a "PIRK-TEST: type=T,S" line forces
// its pair), and am_engine_check_mime_type with scan flag 0x80 refines that pair from the file's head and its
// extension. Pairs the engine cannot give (an empty file typed as text, UTF-16 text typed as plain text) and
// plug-in faults go to sapscan_check_dtype directly.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_ioplugin.h"
#include "sapscan_dtype.h"
#include "sapscan_entry_fixture.h"
#include "sapscan_test_util.h"
#include "scanctrl_am_sap.h"

using sapscan_test::Enc;

namespace {

// One engine result, as the true_type and sub_true_type fields of the result; the rows compare and
// print the two values together.
struct Pair {
    int type;
    int subtype;
};

// EXPECT_EQ needs operator== to compare Pairs and operator<< to print both values of a failing
// row.
bool operator==(const Pair &a, const Pair &b) { return a.type == b.type && a.subtype == b.subtype; }
std::ostream &operator<<(std::ostream &os, const Pair &p) { return os << "(" << p.type << "," << p.subtype << ")"; }

// Single control bytes held as strings so that they can be joined into the message texts below.
const std::string kSoh = "\x01", kEtx = "\x03";
// A message in block form, used once with "txt" and once with no extension; the two rows expect
// different pairs for the same content.
const std::string kSwift = kSoh + "{1:F01BANKBEBBAXXX0000000000}{2:I940BANKDEFFXXXXN}{4:\r\n:20:REF\r\n-}{5:{CHK:ABC}}" +
                           kEtx;
// Statement lines closed by the ETX byte; ProgressAndDiagnosticLines also reads this content
// through the entry and checks its MT940 log line.
const std::string kMt940 = ":20:REF\n:25:ACC\n:28C:1/1\n:60F:C200101EUR1,00\n:61:X\n:62F:C200101EUR2,00\n:86:info\n" +
                           kEtx;
// Only the start of an XHTML doctype; the row adds the rest of the declaration and the html tag.
const std::string kXhtmlDoctype = "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML";

// Text of n bytes with byte 01 at offset at.
std::string WithControlAt(const std::string &head, size_t n, size_t at)
{
    // Pads head with 'x' to n bytes, then overwrites offset at, so n must be at least head.size()
    // and at must be below n. Example: a 21-byte head with n 3500 and at 3000 gives 3479 'x' bytes
    // and byte 01 at offset 3000.
    std::string s = head + std::string(n - head.size(), 'x');
    s[at] = '\x01';
    return s;
}

// Fixture on DetectorEntryTest, whose File, Result, ctx_ and log_ are used below; files_ and hook_
// are the only state it adds.
class SapscanDtype : public sapscan_test::DetectorEntryTest {
protected:
    // The pair am_engine_check_mime_type leaves for a file of that content and extension.
    Pair ThroughEntry(const std::string &content, const char *ext, uint32_t options = 0x80)
    {
        // A new file for each call (f0, f1, ...), so a row never reads the content of an earlier
        // row.
        std::string path = File("f" + std::to_string(files_++), content);
        qtest::FileIoPlugin io(path);
        // The default options 0x80 turn on the re-classification; the last checks of the first
        // test pass 0 and get the engine's pair unchanged.
        auto r = Result(path, ext, options);
        // Every row expects a return of 0; the row's verdict lies only in the pair left in the
        // result.
        EXPECT_EQ(0, am_engine_check_mime_type(ctx_, io.plugin(), r.get()));
        return {r->true_type, r->sub_true_type};
    }
    // The pair sapscan_check_dtype makes of `from` for a file of that content.
    Pair Direct(const std::string &content, const char *ext, Pair from, qtest::FileIoPlugin **faults = nullptr)
    {
        // Gives the file its own name from the same counter, as ThroughEntry does.
        std::string path = File("f" + std::to_string(files_++), content);
        qtest::FileIoPlugin io(path);
        if (faults)
            *faults = &io;
        if (hook_)
            hook_(io);
        // The starting pair goes in through the in/out arguments, and sapscan_check_dtype refines
        // it in place.
        int32_t type = from.type, subtype = from.subtype;
        EXPECT_EQ(0, sapscan_check_dtype(io.plugin(), ext, &type, &subtype));
        hook_ = nullptr;
        return {type, subtype};
    }

    // Suffix for the next file name; shared by ThroughEntry, Direct and the odd-read test.
    int files_ = 0;
    // Fault to install on the next Direct call's plug-in; null means no fault.
    void (*hook_)(qtest::FileIoPlugin &) = nullptr;
};

TEST_F(SapscanDtype, RefinesTheEnginesPairFromTheHeadAndTheExtension)
{
    struct Row {
        const char *name;
        std::string content;
        const char *ext;
        Pair expected;
    };
    // Enc with 1 gives UTF-16LE here, with no byte-order mark; rows use it both with FF FE in
    // front and without.
    const std::string u16html = Enc("<html><body>hello</body></html>\n", 1);
    const Row rows[] = {
        // Heads.
        {"CAR archive, no engine type", std::string("CAR 2.01\x00\x01\x02", 11), nullptr, {-1, 4}},
        {"CAR archive typed as ZIP", "CAR 2.01\nPIRK-TEST: type=4003,-1\n", nullptr, {-1, 4}},
        {"CAR with a NUL", std::string("CAR\0" "2.00 data", 13), "txt", {-1, 4}},
        {"iTut", "iTut\x01\x02", nullptr, {-1, 8}},
        {"P 02 00", std::string("P\x02\x00\x05", 4), nullptr, {-1, 7}},
        {"UTF-16LE html with FF FE", "\xFF\xFE" + u16html, nullptr, {28, 1}},
        {"UTF-16LE html without a mark", u16html, nullptr, {28, 1}},
        {"UTF-16BE html with FE FF", "\xFE\xFF" + Enc("<html>x</html>\n", 2), nullptr, {28, 1}},
        {"UTF-8 mark then a table", "\xEF\xBB\xBF<table><tr><td>1</td></tr></table>", nullptr, {28, 1}},
        // Tags and roots.
        {"blanks then <p>", " \r\n\t<p>x", nullptr, {28, 1}},
        {"text then <p>", "text <p>x", nullptr, {28, -1}},
        {"text then <body>", "text <body>", nullptr, {28, 1}},
        {"namespace prefix", "<a:b>x", nullptr, {28, -1}},
        {"tag name goes on", "<bodyx>x", nullptr, {28, -1}},
        {"a tag that never ends in the block", "text <script", nullptr, {28, -1}},
        {"script after text", "text\n<script>x", nullptr, {28, 1}},
        {"XHTML doctype", kXhtmlDoctype + " 1.0 Strict//EN\">\n<html>", nullptr, {-1, 15}},
        {"SVG", "<?xml version=\"1.0\"?><svg>", nullptr, {-1, 12}},
        {"XSL", "<?xml version=\"1.0\"?>\n<xsl:stylesheet version=\"1.0\">", nullptr, {-1, 13}},
        {"XML declaration only", "<?xml version=\"1.0\"?><r/>", nullptr, {-1, 10}},
        {"HTA", "<HTA:APPLICATION ID=\"x\">", nullptr, {-1, 17}},
        {"matching root", "<note>x</note>", nullptr, {-1, 10}},
        {"matching root, blanks after", "<note>x</note> \r\n", nullptr, {-1, 10}},
        {"longer closing name", "<note>x</notes>", nullptr, {28, -1}},
        {"closing name a prefix of the root", "<notes>x</note>", nullptr, {-1, 10}},
        {"different closing name", "<note>x</nope>", nullptr, {28, -1}},
        // CSV.
        {"two lines, one comma each", "a,b\nc,d\n", nullptr, {-1, 16}},
        {"one line with a semicolon", "a;b\n", nullptr, {28, -1}},
        {"one line with a semicolon, extension CSV", "a;b\n", "CSV", {-1, 16}},
        {"commas inside quotes", "\"a,b\";c\n\"d,e\";f\n", nullptr, {-1, 16}},
        {"second line without the comma", "a,b\ncd\n", nullptr, {28, -1}},
        {"CR LF is one line end", "a,b\r\nc,d\r\n", nullptr, {-1, 16}},
        {"unterminated last line agrees", "a,b\nc,d\ne,f", nullptr, {-1, 16}},
        {"unterminated last line differs", "a,b\nc,d\nef", nullptr, {28, -1}},
        {"tabs", "a\tb\tc\nd\te\tf\n", nullptr, {-1, 16}},
        // Binary and the recognisers.
        {"HTML with a control byte at 3000", WithControlAt("PIRK-TEST: type=28,1\n", 3500, 3000), nullptr, {-1, 11}},
        {"the same as .js", WithControlAt("PIRK-TEST: type=28,1\n", 3500, 3000), "js", {-1, 1}},
        {"control byte past the text pass", WithControlAt("PIRK-TEST: type=28,1\n", 5000, 4500), nullptr, {28, 1}},
        {"JavaScript", "var x = 1;\nfunction f(a, b) {\n", nullptr, {-1, 1}},
        {"VBScript", "Dim a\nIf a Then\nEnd If\n", nullptr, {-1, 14}},
        {"batch", "@echo off\r\ndir\r\n", nullptr, {-1, 18}},
        {"JavaScript in CSV", "var a,b;\nfunction f(a,b) {\n", nullptr, {-1, 1}},
        {"SWIFT message, txt", kSwift, "txt", {28, -1}},
        {"MT940 statement, txt", kMt940, "txt", {28, -1}},
        {"SWIFT message, no extension", kSwift, nullptr, {-2, -2}},
        // Extensions.
        {"XAP in capitals", "PK\x03\x04" + std::string(30, '\0'), "XAP", {4003, 3}},
        {"alf", "plain text\n", "alf", {-1, 5}},
        {"otf", "plain text\n", "otf", {-1, 6}},
        {"SAPC", "plain text\n", "SAPC", {-1, 9}},
        {"sap with a dot", "plain text\n", ".sap", {-1, 9}},
        {"es", "plain text\n", "es", {-1, 2}},
        {"HTML keeps its type with alf", "<html><body>x</body></html>", "alf", {28, 1}},
        {"COM typed text becomes plain text", "PIRK-TEST: type=5,-1\nhello", nullptr, {28, -1}},
        {"COM typed binary becomes octets", "PIRK-TEST: type=5,-1\n\x01", nullptr, {-1, 11}},
        {"COM typed binary with com", "PIRK-TEST: type=5,-1\n\x01", "com", {5, -1}},
        {"a type the pass leaves alone", "%PDF-1.4\n<html>", "js", {6015, -1}},
    };
    // SCOPED_TRACE puts the row's name on any failure inside the loop.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.expected, ThroughEntry(r.content, r.ext));
    }
    // Without 0x80 the engine's pair stands.
    EXPECT_EQ((Pair{18, -1}), ThroughEntry("<note>x</note>", nullptr, 0));
    EXPECT_EQ((Pair{-2, -2}), ThroughEntry("\xFF\xFE" + u16html, nullptr, 0));
}

TEST_F(SapscanDtype, PairsTheEngineCannotGive)
{
    struct Row {
        const char *name;
        std::string content;
        const char *ext;
        Pair from;
        Pair expected;
    };
    // from is the pair handed to sapscan_check_dtype in place of an engine result; expected is
    // what it should leave.
    const Row rows[] = {
        {"UTF-16LE html at plain text, FF FE", "\xFF\xFE" + Enc("<html>x</html>", 1), nullptr, {18, -1}, {28, 1}},
        {"UTF-16LE html at plain text, no mark", Enc("<html>x</html>", 1), nullptr, {18, -1}, {28, 1}},
        {"UTF-16BE body after text, no mark", Enc("some text <body>", 2), nullptr, {18, -1}, {28, 1}},
        {"empty plain text", "", nullptr, {18, -1}, {-1, 11}},
        {"empty plain text named .es", "", "es", {18, -1}, {-1, 2}},
        {"empty, unknown", "", nullptr, {-2, -2}, {-2, -2}},
        {"CSV from the metadata module, binary", "\x01\x02", nullptr, {-1, 16}, {-1, 11}},
        {"JavaScript text stays JavaScript", "var x;\nfunction f() {\n", nullptr, {-1, 1}, {-1, 1}},
        {"engine's unknown with a batch head", "@echo off\r\n", nullptr, {117, -1}, {-1, 18}},
        // No mark: the recognisers read 8-bit text, so UTF-16 scripts stay plain text.
        {"BOM-less UTF-16 JavaScript", Enc("var x = 1;\nfunction f(a) {\n", 1), nullptr, {18, -1}, {28, -1}},
        {"UTF-16 JavaScript with FF FE", "\xFF\xFE" + Enc("var x = 1;\nfunction f(a) {\n", 1), nullptr, {18, -1},
         {-1, 1}},
    };
    // Each row uses a new file and no fault, since hook_ stays null in this test.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.expected, Direct(r.content, r.ext, r.from));
    }
}

TEST_F(SapscanDtype, ExtensionRulesRunAfterAFailedHead)
{
    struct Row {
        const char *name;
        void (*fault)(qtest::FileIoPlugin &);
        const char *log;
    };
    // log is text that must show up in the log for that fault.
    const Row rows[] = {
        {"failed seek", [](qtest::FileIoPlugin &io) { io.FailSeek(-1); }, "ioplugin->cf_Seek() = -1 failed"},
        {"seek lands on 1", [](qtest::FileIoPlugin &io) { io.SeekLandsOn(1); }, "ioplugin->cf_Seek() = 0 failed: 1"},
        {"failed read", [](qtest::FileIoPlugin &io) { io.FailRead(1, -9); }, "ioplugin->cf_Read() failed: -9"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        log_.Clear();
        hook_ = r.fault;
        // Even with the head read failing, the "js" extension turns the starting (18,-1) into
        // (-1,1).
        EXPECT_EQ((Pair{-1, 1}), Direct("<html>x</html>", "js", {18, -1}));
        EXPECT_TRUE(log_.Contains(r.log));
        hook_ = r.fault;
        // Nothing of the content counts: an HTML file typed as plain text stays plain text.
        EXPECT_EQ((Pair{18, -1}), Direct("<html>x</html>", nullptr, {18, -1}));
    }
}

TEST_F(SapscanDtype, EngineFailureAndTheFileTypeCacheStartFromUnknown)
{
    // Typed as plain text, the control byte makes it binary; from unknown it stays unknown.
    const std::string content = "PIRK-TEST: type=18,-1\nabc\x01";
    // The forced pair (18,-1) together with the control byte gives (-1,11).
    EXPECT_EQ((Pair{-1, 11}), ThroughEntry(content, nullptr));

    ASSERT_EQ(0, pirk_test_control("fail KxResourceDataType -5"));
    EXPECT_EQ((Pair{-2, -2}), ThroughEntry(content, nullptr));
    EXPECT_TRUE(log_.Contains("KxResourceDataType() failed: -5"));
    EXPECT_TRUE(log_.Contains("am_engine_check_dtype() doing: dt_type(-2,-2) path["));

    // With the switch on the metadata module is asked; none is loaded here, so the answer holds no type.
    sctrl_filetype_cache_enable = 1;
    log_.Clear();
    EXPECT_EQ((Pair{-2, -2}), ThroughEntry(content, nullptr));
    EXPECT_TRUE(log_.Contains("GetFileType failed"));
    EXPECT_FALSE(log_.Contains("KxResourceDataType() failed"));
    EXPECT_TRUE(log_.Contains("check_dtype() done: dt_type(-2,-2)"));
}

// A UTF-16 read that returns an odd count carries its odd byte into the next block, so the text pass reads
// the same units whatever the plug-in's read size.
TEST_F(SapscanDtype, Utf16UnitsStayAlignedAcrossOddReads)
{
    // skip is the count of bytes before the text (2 for a byte-order mark), enc the encoding,
    // flags the expected return and lines the expected line count.
    struct Row {
        const char *name;
        std::string content;
        int skip;
        int enc;
        int flags;
        int lines;
    };
    // 100 lines of "a,b\n", long enough to cross many reads at every read size below.
    std::string csv;
    for (int i = 0; i < 100; i++)
        csv += "a,b\n";
    const std::string pair("\x3D\xD8\x00\xDE", 4);  // U+1F600 in UTF-16LE
    const Row rows[] = {
        {"UTF-16LE CSV", "\xFF\xFE" + Enc(csv, 1), 2, 1, 0x81, 100},
        {"UTF-16BE CSV", "\xFE\xFF" + Enc(csv, 2), 2, 2, 0x81, 100},
        {"UTF-16LE surrogate pair", "\xFF\xFE" + Enc("a,b\n", 1) + pair + Enc(",c\n", 1), 2, 1, 0x81, 2},
        {"UTF-16LE broken surrogate", "\xFF\xFE" + Enc("ab", 1) + pair.substr(0, 2) + Enc("c", 1), 2, 1, 0, 0},
        {"8-bit CSV", csv, 0, 0, 0x81, 100},
    };
    for (const Row &r : rows) {
        // Read size 0 keeps the plug-in's own read size; 1, 3, 7 and 101 are odd, so UTF-16 units
        // are cut in two at some read boundaries.
        for (uint32_t unit : {0u, 1u, 3u, 7u, 101u}) {
            SCOPED_TRACE(std::string(r.name) + " read size " + std::to_string(unit));
            std::string path = File("t" + std::to_string(files_++), r.content);
            qtest::FileIoPlugin io(path);
            if (unit)
                io.MaxPerRead(unit);
            int lines = -1;
            // Lines is checked only where flags is non-zero; the broken surrogate expects 0 and
            // leaves lines alone.
            EXPECT_EQ(r.flags, check_text_file(io.plugin(), r.skip, r.enc, r.enc, &lines));
            if (r.flags) {
                EXPECT_EQ(r.lines, lines);
            }
        }
    }
}

TEST_F(SapscanDtype, TagLookupAtALessThanSign)
{
    // not_leading is the first argument of match_tags; expected is its result for the block.
    struct Row {
        const char *name;
        std::string block;
        int not_leading;
        int enc;
        int expected;
    };
    const Row rows[] = {
        {"leading p", "<p>", 0, 0, 2},
        {"later p", "<p>", 1, 0, 0},
        {"longest leading entry", "<area>", 0, 0, 2},
        {"later link", "<a href=x>", 1, 0, 2},
        {"later a without href", "<a name=x>", 1, 0, 0},
        {"later script", "<SCRIPT src=x>", 1, 0, 6},
        {"name goes on", "<pre2>", 1, 0, 0},
        {"nothing after the name", "<body", 1, 0, 0},
        {"namespace", "<b:x>", 0, 0, 0},
        {"XML declaration", "<?xml?>", 0, 0, 8},
        {"XSL with a prefix is still XSL", "<xsl:stylesheet>", 0, 0, 32},
        {"UTF-16LE svg", Enc("<svg>", 1), 1, 1, 16},
        {"UTF-16BE HTA", Enc("<hta:application>", 2), 1, 2, 256},
        {"8-bit tag read as UTF-16", "<html>", 0, 1, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        const uint8_t *b = sapscan_test::U8(r.block);
        // The block start is passed twice, as the start and as the position of the "<".
        EXPECT_EQ(r.expected, match_tags(r.not_leading, b, b, b + r.block.size(), r.enc));
    }
}

TEST_F(SapscanDtype, ProgressAndDiagnosticLines)
{
    const std::string head = "PIRK-TEST: type=18,-1\n";
    // The forced (18,-1) plus byte 02 after "ab" becomes (-1,11).
    EXPECT_EQ((Pair{-1, 11}), ThroughEntry(head + "ab\x02", nullptr));
    EXPECT_TRUE(log_.Contains("am_engine_check_dtype() doing: dt_type(18,-1) path["));
    EXPECT_TRUE(log_.Contains("[SCAN] re-classify(18,-1) doing: vsd_type(18.-1)"));
    EXPECT_TRUE(log_.Contains("[SCAN] re-classify text file (encoding=0) doing: vsd_type(18.-1)"));
    // The head "PIRK-TEST: type=18,-1\n" is 22 bytes, and "ab" brings the 02 byte to offset 24 of
    // a 25-byte file.
    EXPECT_TRUE(log_.Contains("check_text_file(0,0) found: 0x02@24/25"));
    EXPECT_TRUE(log_.Contains("check_dtype() done: dt_type(-1,11)"));
    log_.Clear();
    EXPECT_EQ((Pair{28, -1}), ThroughEntry(kMt940, "txt"));
    // Without a PIRK-TEST line the engine leaves (-2,-2), and the MT940 pass starts from it.
    EXPECT_TRUE(log_.Contains("[SCAN] re-classify file for SWIFT MT940 (encoding=0) doing: vsd_type(-2.-2)"));
}

}  // namespace
