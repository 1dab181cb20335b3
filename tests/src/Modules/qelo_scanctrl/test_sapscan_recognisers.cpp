// The carriers (GIF with a ZIP inside, GIF-in-JAR, PDF JavaScript) and the recognisers of script keywords,
// SWIFT messages and batch files, each run by the driver over a real file. The carriers and the keyword
// machine decide the same wherever chunks end, so their cases also join the shared invariance table; the
// SWIFT and batch machines test one position per call, so their cases run at the default read unit only.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "file_ioplugin.h"
#include "qelo_log.h"
#include "sapscan_fixtures.h"
#include "sapscan_recognisers.h"
#include "sapscan_test_util.h"
#include "scanctrl_settings.h"
#include "test_support.h"

using sapscan_test::Enc;

namespace {

const std::string kGifHead("GIF89a\x10\x00\x10\x00\x80\x00\x00", 13);
const std::string kZipHeader("PK\x03\x04", 4);

// A GIF of size bytes (no "P" in it) with the bytes of tail written at offset at.
std::string Gif(size_t size, size_t at, const std::string &tail)
{
    std::string s = kGifHead + std::string(size - kGifHead.size(), '\x01');
    return s.replace(at, tail.size(), tail);
}

struct Case {
    const char *name;
    std::string content;
    int expected;
};

std::vector<Case> PdfCases()
{
    const std::string filler(4032, '.');
    return {
        {"literal string", "%PDF-1.4\n1 0 obj\n<< /S /JavaScript /JS (app.alert(1)) >>", 1},
        {"plain name, string", "/JS (x)", 1},
        {"escaped letter, LF, reference", "/#4aS\n12 0 R", 1},
        {"escaped S, hex string", "/J#53 <4a>", 1},
        {"both escaped", "/#4A#53\t(x)", 1},
        {"SCRIPT name", "/JS /SCRIPT", 1},
        {"longer name only", "/JavaScript (x)", 0},
        {"lower case name", "/js (x)", 0},
        {"name glued to a name", "/JS/SCRIPT", 0},
        {"hex string opening at the end", "/JS <", 0},
        {"dictionary, then a real one", "/JS <</S/JavaScript>> /JS (x)", 1},
        {"name as the value of a name", "/JS /JS (x)", 1},
        {"only a dictionary", "/JS << /Type /Action >>", 0},
        {"dictionary in the second chunk after an object number",
         filler + "7 0 obj\n<< /OpenAction << /JS << /Length 5 >> >> >>\nendobj\n" + filler, 0},
    };
}

std::vector<Case> JsCases()
{
    std::string pairs2015, pairs2016;
    for (int i = 0; i < 2015; i++)
        pairs2015 += "x;";
    pairs2016 = pairs2015 + "x;";
    return {
        {"var then function", "var x = 1;\nfunction f(a, b) {\n", 0x40},
        {"function then var", "function f(a, b) {\nvar x = 1;\n", 0x40},
        {"unnamed function, brace on the next line", "var x;\nfunction(a)\n{", 0x40},
        {"white space between every part", "var x;\nfunction\tf \r\n ( a ,\n b ) \t{", 0x40},
        {"capital V", "Var x;\nfunction f(a){", 0},
        {"default value", "var x;\nfunction f(a=1){", 0},
        {"string parameter", "var x;\nfunction f(a, 'b'){", 0},
        {"no brace after the list", "var x;\nfunction f(a) x {", 0},
        {"underscore before var", "my_var x;function f(){", 0x40},
        {"dollar before var", "$var x;function f(){", 0x40},
        {"letter before var", "myvar x;function f(){", 0},
        {"digit before function", "var x;f2function f(){", 0},
        {"dim and end if", "Dim a\nIf a Then\nEnd If\n", 0x80},
        {"dim and END SUB", "dim x\nEND SUB\n", 0x80},
        {"dim and a function header ending its line", "dim a\nfunction f(a)\n", 0x80},
        {"end if ending the file", "dim a\nend if", 0},
        {"end without sub or if", "dim a\nend x\n", 0},
        {"dim before a brace on the next line", "dim a\nvar b\nfunction f(a)\n{", 0x80},
        {"var before a brace on the next line", "var b\nfunction f(a)\n{\ndim a\n", 0x40},
        {"var ending the file", "function f(){}\nvar", 0},
        // "var" starts the second 4032-byte chunk: the letter before it is in the look-behind.
        {"letter before var across chunks", pairs2015 + "myvar x;function f(){", 0},
        {"separator before var across chunks", pairs2016 + "var x;function f(){", 0x40},
    };
}

std::vector<sapscan_test::ScanFixture> InvariantFixtures()
{
    std::vector<sapscan_test::ScanFixture> rows;
    for (const auto &c : PdfCases())
        rows.push_back({std::string("pdf: ") + c.name, c.content, 0, scan_pdf_data, c.expected});
    for (const auto &c : JsCases())
        for (int enc = 0; enc < 3; enc++)
            if (enc == 0 || c.content.size() < 4000)
                rows.push_back({std::string("js: ") + c.name + " enc " + std::to_string(enc), Enc(c.content, enc),
                                enc, scan_js, c.expected});
    rows.push_back({"gifar at 5000", Gif(6000, 5000, kZipHeader), 0, scan_gifar, 1});
    rows.push_back({"gifar across the chunk end", Gif(4100, 4030, kZipHeader), 0, scan_gifar, 1});
    rows.push_back({"gifar cut short", Gif(300, 297, "PK\x03"), 0, scan_gifar, 0});
    rows.push_back({"gif in jar", kGifHead + std::string(100, 'P'), 0, scan_gifar_jar, 1});
    rows.push_back({"gif in jar, no mark", "GIF88a" + std::string(100, 'x'), 0, scan_gifar_jar, 0});
    return rows;
}

sapscan_test::SapscanFixtureRegistrar g_recogniser_fixtures(InvariantFixtures());

class SapscanRecognisers : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_mask_ = qelo_log_mask;
        saved_unit_ = sctrl_debug_read_unit;
        sctrl_debug_read_unit = 2147483647;
        sapscan_scan_init();
    }
    void TearDown() override
    {
        sapscan_scan_fini();
        qelo_log_mask = saved_mask_;
        sctrl_debug_read_unit = saved_unit_;
    }
    std::string File(const std::string &content)
    {
        std::string path = dir_ / ("f" + std::to_string(files_++));
        qtest::WriteFile(path, content);
        return path;
    }
    // scan_file over the content with the head length the re-classification uses.
    int Head(const std::string &content, int enc, scan_scanner_fn scanner)
    {
        std::string path = File(content);
        qtest::FileIoPlugin io(path);
        return scan_file(io.plugin(), path.c_str(), 4096, enc, scanner);
    }

    qtest::LogCapture log_;
    qtest::TempDir dir_;
    int files_ = 0;
    int saved_mask_ = 0;
    int saved_unit_ = 0;
};

TEST_F(SapscanRecognisers, GifarFindsALocalFileHeaderAnywhere)
{
    struct Row {
        const char *name;
        std::string content;
        int expected;
        size_t reads;  // read requests until the verdict or the end of the file
    };
    const Row rows[] = {
        {"in the second chunk", Gif(6000, 5000, kZipHeader), 1, 2},
        {"split across the first chunk's end", Gif(4100, 4030, kZipHeader), 1, 2},
        {"at the very start", kZipHeader + std::string(50, 'x'), 1, 1},
        {"last bytes are PK 03", Gif(300, 297, "PK\x03"), 0, 2},
        {"PK 03 05", Gif(300, 100, std::string("PK\x03\x05", 4)), 0, 2},
        {"a GIF without an archive", Gif(9000, 0, kGifHead), 0, 4},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        std::string path = File(r.content);
        qtest::FileIoPlugin io(path);
        EXPECT_EQ(r.expected, sapscan_scan_gifar(io.plugin(), path.c_str(), 0, 0));
        EXPECT_EQ(r.reads, io.Reads().size());
    }
}

TEST_F(SapscanRecognisers, GifInJarReadsOnlyTheSixBytesOfTheMark)
{
    struct Row {
        const char *name;
        std::string content;
        int enc;
        int expected;
    };
    const Row rows[] = {
        {"GIF89a", kGifHead + std::string(100, 'x'), 0, 1},
        {"GIF87a", "GIF87a" + std::string(100, 'x'), 0, 1},
        {"GIF89a in encoding 1", kGifHead + std::string(100, 'x'), 1, 1},
        {"mark one byte in", " GIF89a" + std::string(100, 'x'), 0, 0},
        {"five bytes", "GIF87", 0, 0},
        {"empty", "", 0, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        std::string path = File(r.content);
        qtest::FileIoPlugin io(path);
        EXPECT_EQ(r.expected, sapscan_scan_gifar_jar(io.plugin(), path.c_str(), r.enc));
        // One request of 6 bytes; a shorter file also sees a request for the bytes still missing.
        ASSERT_FALSE(io.Reads().empty());
        EXPECT_EQ(6u, io.Reads()[0]);
        if (r.content.size() >= 6) {
            EXPECT_EQ(1u, io.Reads().size());
        }
    }
}

TEST_F(SapscanRecognisers, PdfNamesJavaScriptWithAValue)
{
    for (const auto &c : PdfCases()) {
        SCOPED_TRACE(c.name);
        std::string path = File(c.content);
        qtest::FileIoPlugin io(path);
        EXPECT_EQ(c.expected, sapscan_scan_pdf(io.plugin(), path.c_str(), 0, 0));
    }
    // A read unit of 5 cuts "abc/JS (x)" right after "/J": the scanner waits at the "/".
    sctrl_debug_read_unit = 5;
    std::string path = File("abc/JS (x)");
    qtest::FileIoPlugin io(path);
    EXPECT_EQ(1, sapscan_scan_pdf(io.plugin(), path.c_str(), 0, 0));
    EXPECT_EQ(5u, io.Reads()[0]);
}

// A value that is none of the listed forms drops the name without a stuck pass: the driver's stuck rule would
// end every later pass at the first buffered byte and, from there, read an object number as a reference.
TEST_F(SapscanRecognisers, PdfValueOfNoInterestIsNotAStuckPass)
{
    std::string filler(4032, '.');
    std::string path = File(filler + "7 0 obj\n<< /JS << >> >>\n" + filler);
    qtest::FileIoPlugin io(path);
    EXPECT_EQ(0, sapscan_scan_pdf(io.plugin(), path.c_str(), 0, 0));
    EXPECT_TRUE(log_.Matching("get stuck").empty());
}

TEST_F(SapscanRecognisers, ScriptKeywordsInEveryEncoding)
{
    for (const auto &c : JsCases())
        for (int enc = 0; enc < 3; enc++) {
            if (enc != 0 && c.content.size() >= 4000)
                continue;  // the chunk cases are about 8-bit chunk ends
            SCOPED_TRACE(std::string(c.name) + " enc " + std::to_string(enc));
            EXPECT_EQ(c.expected, Head(Enc(c.content, enc), enc, scan_js));
        }
}

TEST_F(SapscanRecognisers, SwiftFinMessageInItsEnvelope)
{
    const std::string b1 = "{1:F01BANKBEBBAXXX0000000000}", b2 = "{2:I940BANKDEFFXXXXN}", b3 = "{3:{108:X}}";
    const std::string b4 = "{4:\r\n:20:REF\r\n-}", b5 = "{5:{CHK:ABC}}";
    const std::string soh = "\x01", etx = "\x03";
    const Case cases[] = {
        {"blocks 1, 2, 4, 5", soh + b1 + b2 + b4 + b5 + etx, 0x200},
        {"with the user header", soh + b1 + b2 + b3 + b4 + b5 + etx, 0x200},
        {"blanks before the envelope", "  \t" + soh + b1 + b2 + b4 + b5 + etx, 0x200},
        {"block 4 with LF only", soh + b1 + b2 + "{4:\n:20:REF\n-}" + b5 + etx, 0x200},
        {"blank before block 2", soh + b1 + " " + b2 + b4 + b5 + etx, 0},
        {"block 5 before block 4", soh + b1 + b2 + b5 + b4 + etx, 0},
        {"x in place of ETX", soh + b1 + b2 + b4 + b5 + "x", 0},
        {"block 4 not on a new line", soh + b1 + b2 + "{4::20:REF\r\n-}" + b5 + etx, 0},
        {"no block 4", soh + b1 + b2 + b5 + etx, 0},
        {"no envelope", b1 + b2 + b4 + b5, 0},
    };
    for (const auto &c : cases)
        for (int enc = 0; enc < 3; enc++) {
            SCOPED_TRACE(std::string(c.name) + " enc " + std::to_string(enc));
            EXPECT_EQ(c.expected, Head(Enc(c.content, enc), enc, scan_swift));
        }
    // The heading is tested once per call: a byte-order mark fails the first call, and the end-of-data call,
    // which starts right after it, finds the envelope.
    EXPECT_EQ(0x200, Head("\xFF\xFE" + Enc(soh + b1 + b2 + b4 + b5 + etx, 1), 1, scan_swift));
    // Two characters before SOH: the first call consumes "x", the end-of-data call "y"; nothing is left.
    EXPECT_EQ(0, Head("xy" + soh + b1 + b2 + b4 + b5 + etx, 0, scan_swift));
}

TEST_F(SapscanRecognisers, SwiftMt940StatementInOneCall)
{
    const std::string lines[] = {":20:REF\n",         ":25:ACC\n",  ":28C:1/1\n", ":60F:C200101EUR1,00\n", ":61:X\n",
                                 ":62F:C200101EUR2,00\n", ":86:info\n", "more info\n", "last info\n"};
    auto without = [&](const std::string &skip) {
        std::string s;
        for (const auto &l : lines)
            if (l != skip)
                s += l;
        return s;
    };
    const std::string all = without("");
    const Case cases[] = {
        {"statement then ETX", all + "\x03", 0x200},
        {"statement without an ending", all, 0x200},
        {"tags in lower case", ":20:a\n:25a:b\n:28c:c\n:60a:d\n:62a:e\n", 0x200},
        {"no :28C:", without(":28C:1/1\n") + "\x03", 0},
        {"empty :20:", ":20:\n" + without(":20:REF\n") + "\x03", 0},
        {"empty continuation line", all + "\n:20:X\n", 0},
        {"text before the first tag", "Statement\n" + all, 0},
    };
    for (const auto &c : cases)
        for (int enc = 0; enc < 3; enc++) {
            SCOPED_TRACE(std::string(c.name) + " enc " + std::to_string(enc));
            EXPECT_EQ(c.expected, Head(Enc(c.content, enc), enc, scan_text_buf_for_swift_mt940));
        }
    // The first call fails after the byte-order mark; the end-of-data call starts right after it.
    EXPECT_EQ(0x200, Head("\xFF\xFE" + Enc(all, 1), 1, scan_text_buf_for_swift_mt940));
    // Groups are counted within one call: a statement cut by a one-byte read unit is never whole.
    sctrl_debug_read_unit = 1;
    EXPECT_EQ(0, Head(all, 0, scan_text_buf_for_swift_mt940));
}

TEST_F(SapscanRecognisers, BatchFirstLine)
{
    const Case cases[] = {
        {"@echo off", "@echo off\r\ndir\r\n", 0x400},
        {"blanks and capitals", "@ ECHO  OFF\r\n", 0x400},
        {"text after off", "@Echo Offline", 0x400},
        {"@set ending the file", "@set", 0x400},
        {"@set and a blank", "@SET x=1\r\n", 0x400},
        {"@Rem", "@Rem x", 0x400},
        {"@rem glued", "@remark", 0x400},
        {"@settings", "@settings", 0},
        {"@sex", "@sex", 0},
        {"no @", "echo off", 0},
        {"echox", "@echox off", 0},
        {"echo without off", "@echo on", 0},
        // Position 0 fails and consumes "x"; the end-of-data call tests position 1.
        {"x then @echo off", "x@echo off", 0x400},
        // Positions 0 and 1 are tested; "@" at position 2 never is.
        {"xx then @echo off", "xx@echo off", 0},
    };
    for (const auto &c : cases)
        for (int enc = 0; enc < 3; enc++) {
            SCOPED_TRACE(std::string(c.name) + " enc " + std::to_string(enc));
            EXPECT_EQ(c.expected, Head(Enc(c.content, enc), enc, scan_text_buf_for_batch));
        }
    // The byte-order mark fails the first test; the second starts right after it.
    EXPECT_EQ(0x400, Head("\xFF\xFE" + Enc("@echo off\r\n", 1), 1, scan_text_buf_for_batch));
}

TEST_F(SapscanRecognisers, CarrierLinesAreNoticeLevel)
{
    std::string path = File(Gif(200, 100, "PKx"));
    qelo_log_mask = 0x1f;
    {
        qtest::FileIoPlugin io(path);
        EXPECT_EQ(0, sapscan_scan_gifar(io.plugin(), path.c_str(), 0, 0));
    }
    EXPECT_TRUE(log_.Matching("bt_char_find").empty());
    qelo_log_mask = 0x3f;
    qtest::FileIoPlugin io(path);
    EXPECT_EQ(0, sapscan_scan_gifar(io.plugin(), path.c_str(), 0, 0));
    EXPECT_EQ(1u, log_.Matching("[0:0]:bt_char_find('P',0) = found @100/200").size());
    EXPECT_EQ(1u, log_.Matching("[0:0]:bt_str_match(bt_str_pkzip[0]) = 1,0@100/200").size());
    EXPECT_FALSE(log_.Matching("bt_char_find('P',0) = not found @200/200").empty());
}

}  // namespace
