// The active content check as scan control calls it: a scan result whose pair is already settled, a real
// file read through the test plug-in, and the verdict that comes back in the result (one virus-information
// entry of kind 12 and malware type 8, and virus_found 12).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_ioplugin.h"
#include "sapscan_entry_fixture.h"
#include "sapscan_test_util.h"
#include "scanctrl_am_engine.h"
#include "scanctrl_am_sap.h"

using sapscan_test::Enc;

namespace {

const std::string kGifHead("GIF89a\x10\x00\x10\x00\x80\x00\x00", 13);
const std::string kZipHeader("PK\x03\x04", 4);

// n bytes of binary filler (no "<", no "P") with text written at offset at.
std::string Binary(size_t n, size_t at, const std::string &text)
{
    std::string s(n, '\x01');
    return s.replace(at, text.size(), text);
}

class SapscanVerdicts : public sapscan_test::DetectorEntryTest {
protected:
    // Runs the check over content at the pair; the result stays in r_, the plug-in's record in io_.
    void Check(const std::string &content, int type, int subtype)
    {
        std::string path = File("f" + std::to_string(files_++), content);
        io_.reset(new qtest::FileIoPlugin(path));
        r_ = Result(path, nullptr, 0x4);
        r_->true_type = type;
        r_->sub_true_type = subtype;
        EXPECT_EQ(0, am_engine_scan_active_content(io_->plugin(), r_.get()));
    }
    // The one entry's name, or "" when the check found nothing.
    std::string Verdict() const
    {
        if (r_->n_virus_info == 0) {
            EXPECT_EQ(0, r_->virus_found);
            return "";
        }
        EXPECT_EQ(1, r_->n_virus_info);
        EXPECT_EQ(12, r_->virus_found);
        const qelo_scan_virus_info *e = r_->virus_info_head;
        EXPECT_EQ(12, e->kind);
        EXPECT_EQ(8, e->detection_type);
        EXPECT_EQ(nullptr, e->detail);
        return e->virus_name;
    }
    // How often the file was sought to its start.
    int SeeksToStart() const
    {
        int n = 0;
        for (const auto &s : io_->SeekCalls())
            n += s.first == 0 && s.second == 0;
        return n;
    }

    std::unique_ptr<qtest::FileIoPlugin> io_;
    sapscan_test::DetectorResult r_;
    int files_ = 0;
};

TEST_F(SapscanVerdicts, EventHandlerInHtml)
{
    Check("<html><img src=x onerror=alert(1)>", 28, 1);
    EXPECT_EQ("HX_ACTIVE_CONTENT_JAVASCRIPT_HTML", Verdict());
    EXPECT_TRUE(log_.Contains("am_engine_scanfile_local(): found active content in HTML = 10"));
    // Benign markup: no verdict, and the one 8-bit scan says so.
    Check("<html><p>hello</p></html>", 28, 1);
    EXPECT_EQ("", Verdict());
    EXPECT_EQ(2, SeeksToStart());
    EXPECT_TRUE(log_.Contains("am_engine_scanfile_local(): no active content in HTML"));
}

TEST_F(SapscanVerdicts, TheScanFollowsTheDataType)
{
    struct Row {
        const char *name;
        std::string content;
        int type;
        int subtype;
        const char *verdict;
        const char *log;  // a line the finding logs, or NULL
    };
    const std::string script = "<script>alert(1)</script>";
    const Row rows[] = {
        {"JAR that begins as a GIF", kGifHead + std::string(50, 'x'), 4049, -1, "HX_ACTIVE_CONTENT_GIFAR",
         "found active content gifar in JAR = 1"},
        {"JAR with markup", kZipHeader + Binary(200, 100, script), 4049, -1, "HX_ACTIVE_CONTENT_SCRIPT_GIF",
         "found active content in JAR = 1"},
        {"GIF with an archive", kGifHead + Binary(300, 200, kZipHeader), 6005, -1, "HX_ACTIVE_CONTENT_GIFAR",
         "found active content gifar in GIF = 1"},
        {"GIF with markup", kGifHead + Binary(300, 200, script), 6005, 0, "HX_ACTIVE_CONTENT_SCRIPT_GIF",
         "found active content in GIF = 1"},
        {"plain GIF", kGifHead + Binary(300, 0, ""), 6005, -1, "", nullptr},
        {"JPEG with markup", "\xFF\xD8\xFF\xE0" + Binary(5000, 4500, script), 4002, -1,
         "HX_ACTIVE_CONTENT_SCRIPT_JPEG", "found active content in JPEG = 1"},
        {"PDF JavaScript", "%PDF-1.4\n<< /JS (x) >>", 6015, -1, "HX_ACTIVE_CONTENT_SCRIPT_PDF",
         "found active content in PDF"},
        {"PDF without", "%PDF-1.4\n<< /Type /Page >>\n<script>", 6015, -1, "", nullptr},
        {"unknown type, script at 100", Binary(300, 100, script), -2, -2, "HX_ACTIVE_CONTENT_SCRIPT",
         "am_engine_scan_active_content(): found active content = 1"},
        {"VBScript type is read as binary", Binary(300, 100, script), -1, 14, "HX_ACTIVE_CONTENT_SCRIPT", nullptr},
        {"external style sheet", "<?xml-stylesheet type=\"text/xsl\" href=\"http://h/x.xsl\"?><r/>", 18, -1,
         "HX_ACTIVE_CONTENT_EXTERNAL_XSL", "found active content in HTML = 20"},
        {"local style sheet", "<?xml-stylesheet type=\"text/xsl\" href=\"x.xsl\"?><r/>", -1, 10, "", nullptr},
        {"script in SVG", "<svg><script>x</script></svg>", -1, 12, "HX_ACTIVE_CONTENT_JAVASCRIPT_HTML", nullptr},
        {"script in CSV", "a,b\n<script>x</script>\n", -1, 16, "HX_ACTIVE_CONTENT_JAVASCRIPT_HTML", nullptr},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        log_.Clear();
        Check(r.content, r.type, r.subtype);
        EXPECT_EQ(r.verdict, Verdict());
        if (r.log) {
            EXPECT_TRUE(log_.Contains(r.log));
        }
    }
}

TEST_F(SapscanVerdicts, WhatIsRead)
{
    // JavaScript by type: the verdict without a single read.
    Check("var x;", -1, 1);
    EXPECT_EQ("HX_ACTIVE_CONTENT_JAVASCRIPT_FILE", Verdict());
    EXPECT_TRUE(io_->Reads().empty());
    EXPECT_EQ(0, io_->Seeks());
    EXPECT_TRUE(log_.Contains("am_engine_scanfile_local(): found javascript(.js))"));

    // A JAR: one read of the 6 bytes of the GIF mark.
    Check(kGifHead + std::string(5000, 'x'), 4049, -1);
    EXPECT_EQ("HX_ACTIVE_CONTENT_GIFAR", Verdict());
    EXPECT_EQ(std::vector<uint32_t>{6}, io_->Reads());

    // A batch file: the first 1024 bytes only, in one read request.
    Check(Binary(2000, 1500, "<script>x</script>"), -1, 18);
    EXPECT_EQ("", Verdict());
    EXPECT_EQ(std::vector<uint32_t>{1024}, io_->Reads());
}

TEST_F(SapscanVerdicts, Utf16TextIsScannedInItsEncoding)
{
    std::string benign;
    while (benign.size() < 100)
        benign += "plain words. ";
    benign.resize(100);
    // No mark: the 8-bit scan, then the scan in the guessed order; three seeks to 0 with the head's.
    Check(Enc(benign, 1), 28, -1);
    EXPECT_EQ("", Verdict());
    EXPECT_EQ(3, SeeksToStart());
    // With the mark: one scan in the declared encoding.
    Check("\xFF\xFE" + Enc(benign, 1), 28, -1);
    EXPECT_EQ("", Verdict());
    EXPECT_EQ(2, SeeksToStart());

    Check("\xFF\xFE" + Enc("<html><script>alert(1)</script>", 1), 28, 1);
    EXPECT_EQ("HX_ACTIVE_CONTENT_JAVASCRIPT_HTML", Verdict());
    EXPECT_EQ(2, SeeksToStart());
}

TEST_F(SapscanVerdicts, AFullListStillSetsTheKind)
{
    sctrl_virus_info_count = 1;
    std::string path = File("full.html", "<script>x</script>");
    qtest::FileIoPlugin io(path);
    auto r = Result(path, "html", 0x4);
    r->true_type = 28;
    r->sub_true_type = 1;
    ASSERT_EQ(0, sctrl_scan_add_virus_info(r.get(), nullptr, "Earlier", 2, 7));
    EXPECT_EQ(0, am_engine_scan_active_content(io.plugin(), r.get()));
    EXPECT_EQ(12, r->virus_found);
    ASSERT_EQ(1, r->n_virus_info);
    EXPECT_STREQ("Earlier", r->virus_info_head->virus_name);
}

TEST_F(SapscanVerdicts, EncodingOfTheHead)
{
    struct Row {
        const char *name;
        std::string content;
        void (*fault)(qtest::FileIoPlugin &);
        int declared;
        int probable;
    };
    const Row rows[] = {
        {"FF FE", std::string("\xFF\xFE<\0a\0", 6), nullptr, 1, 1},
        {"FE FF", std::string("\xFE\xFF\0<\0a", 6), nullptr, 2, 2},
        {"UTF-8 mark", "\xEF\xBB\xBF<a>", nullptr, 0, 0},
        {"128 bytes of UTF-16LE", Enc(std::string(64, 'a'), 1), nullptr, 0, 1},
        {"UTF-16BE without a mark", Enc(std::string(100, 'a'), 2), nullptr, 0, 2},
        {"8-bit text", std::string(200, 'a'), nullptr, 0, 0},
        {"empty", "", nullptr, 0, 0},
        {"failed seek", "\xFF\xFE", [](qtest::FileIoPlugin &io) { io.FailSeek(-1); }, 0, 0},
        {"seek landing on 1", "\xFF\xFE", [](qtest::FileIoPlugin &io) { io.SeekLandsOn(1); }, 0, 0},
        {"failed read", "\xFF\xFE", [](qtest::FileIoPlugin &io) { io.FailRead(1); }, 0, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        std::string path = File("e" + std::to_string(files_++), r.content);
        qtest::FileIoPlugin io(path);
        if (r.fault)
            r.fault(io);
        int probable = -1;
        EXPECT_EQ(r.declared, sapscan_get_encoding(io.plugin(), &probable));
        EXPECT_EQ(r.probable, probable);
        if (!r.fault) {
            EXPECT_EQ(std::vector<uint32_t>{128}, io.Reads());
        }
    }
}

}  // namespace
