// The text entry with its right-context forks and the URI, CSS and server-script machines, through
// sapscan_scan_text over real files.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "file_ioplugin.h"
#include "qelo_log.h"
#include "sapscan_fixtures.h"
#include "sapscan_html.h"
#include "sapscan_scan.h"
#include "sapscan_test_util.h"
#include "scanctrl_settings.h"
#include "test_support.h"

using sapscan_test::Enc;

namespace {

struct Case {
    const char *name;
    std::string text;  // ASCII, turned into each encoding
    int verdict;
};

std::string Repeat(const std::string &s, int n)
{
    std::string out;
    for (int i = 0; i < n; i++)
        out += s;
    return out;
}

std::vector<Case> Cases()
{
    using std::string;
    return {
        // URIs
        {"uri-js-case", "<a href=\"  JaVaScRiPt:x\">", 21},
        {"uri-js-reference", "<a href=\"&#106;avascript:x\">", 21},
        {"uri-vbs", "<a href=\"vbscript:x\">", 22},
        {"uri-js-split", "<a href=\"java\x01script:x\">", 0},
        {"uri-relative", "<a href=\"x/javascript:y\">", 0},
        {"uri-https", "<a href=\"https://x\">", 0},
        {"uri-stylesheet-http", "<?xml-stylesheet type=\"text/xsl\" href=\"http://h/s.xsl\"?>", 20},
        // Data URIs
        {"data-base64", "<iframe src=\"data:text/html;base64,PHNjcmlwdD4=\">", 1},
        {"data-base64-unpadded", "<iframe src=\"data:text/html;base64,PHNjcmlwdD4\">", 1},
        {"data-url", "<iframe src=\"data:text/html,%3Cscript%3E\">", 1},
        {"data-utf16", "<iframe src=\"data:text/html;charset = utf-16,%3C%00s%00c%00r%00i%00p%00t%00%3E%00\">", 1},
        {"data-utf16be", "<iframe src=\"data:text/html;charset=utf-16be,%00%3C%00s%00c%00r%00i%00p%00t%00%3E\">", 1},
        {"data-sniffed-utf16", "<iframe src=\"data:text/html;base64,PABzAGMAcgBpAHAAdAA+AA==\">", 1},
        {"data-no-comma", "<iframe src=\"data:text/html%3Cscript%3E\">", 0},
        {"data-meta-refresh", "<meta http-equiv=refresh content=\"0;url='data:text/html;base64,PHNjcmlwdD4='\">", 1},
        // CSS
        {"css-expression", "<div style=\"width:expression(1)\">", 42},
        {"css-comment-in-keyword", "<div style=\"x:expr/**/ession(1)\">", 42},
        {"css-reference", "<div style=\"x:&#101;xpression(1)\">", 42},
        {"css-url-js", "<div style=\"background:url( 'javascript:x')\">", 21},
        {"css-url-escaped", "<div style=\"background:url(%6Aavascript:x)\">", 21},
        {"css-comment-in-string", "<div style=\"content:'/*';x:expression(1)\">", 42},
        {"css-url-http", "<div style=\"background:url(http://x)\">", 0},
        {"css-style-element", "<style>a{b:expr/**/ession(1)}</style>", 42},
        // Server script
        {"asp-block", "<p><% x %>", 5},
        {"php", "<p><?PHP echo 1;", 6},
        {"asp-string", "<p><% s = \"%>\" ", 0},
        {"asp-line-comment", "<p><% ' %>\n", 0},
        {"asp-block-lines", "<p><% x\n%>", 5},
        {"asp-binary", "<p><% \x01 %>", 0},
        {"asp-comment", "<p><%-- c --%> %>", 5},
        // Forks
        {"open-comment", "<!-- a > <img src=x onerror=y>", 10},
        {"closed-comment", "<!-- a > <img src=x onerror=y> -->", 0},
        {"open-quote", "<a title=\"x <script>", 1},
        {"nul-in-name", string("<scr\0ipt>", 9), 1},
        {"first-tag-script", "<script>", 1},
        {"noscript-handler", "<noscript><img src=x onerror=y>", 10},
        {"noscript-object", "<noscript><object></noscript>", 0},
        {"utf7", "<meta charset=\"utf-7\">+ADw-script+AD4-", 1},
        {"cond-comment-script", "<!--[if IE]><script>alert(1)</script><![endif]-->", 1},
        {"cond-reveal-script", "<![if IE]><script><![endif]>", 1},
        {"nul-in-value", string("<a title=\"x\0y\" onclick=1>", 25), 10},
        {"srcdoc-handler", "<iframe srcdoc=\"&lt;img src=x onerror=y&gt;\">", 10},
        {"cdata-then-script", "<![CDATA[ x ]]><script>", 1},
        {"doctype-then-handler", "<!DOCTYPE html><html><body onload=x>", 10},
        {"style-in-comment", "<style><!-- a{b:expr/**/ession(1)} --></style>", 42},
        {"style-after-lt", "<style>a{content:'<'} b{c:expression(1)}</style>", 42},
        {"style-element-url", "<style>x{background:url(javascript:a)}</style>", 21},
        {"many-forks", Repeat("<!--[if IE]><p>x</p><![endif]-->", 200) + "<script>", 1},
    };
}

std::vector<sapscan_test::ScanFixture> EntryFixtures()
{
    std::vector<sapscan_test::ScanFixture> rows;
    for (const auto &c : Cases())
        for (int enc = 0; enc < 3; enc++)
            rows.push_back({std::string("entry-") + c.name + "-" + std::to_string(enc), Enc(c.text, enc), enc,
                            scan_bin_buf_for_active_content, c.verdict});
    return rows;
}

sapscan_test::SapscanFixtureRegistrar g_entry_fixtures(EntryFixtures());

class SapscanEntry : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_mask_ = qelo_log_mask;
        saved_unit_ = sctrl_debug_read_unit;
        sctrl_debug_read_unit = 0;
        sapscan_scan_init();
    }
    void TearDown() override
    {
        sapscan_scan_fini();
        qelo_log_mask = saved_mask_;
        sctrl_debug_read_unit = saved_unit_;
    }
    int ScanText(const std::string &content, int enc)
    {
        std::string path = dir_ / ("f" + std::to_string(files_++));
        qtest::WriteFile(path, content);
        qtest::FileIoPlugin io(path);
        return sapscan_scan_text(io.plugin(), path.c_str(), 0, enc);
    }

    qtest::TempDir dir_;
    int files_ = 0;
    int saved_mask_ = 0;
    int saved_unit_ = 0;
};

TEST_F(SapscanEntry, TextScanVerdictsInEveryEncoding)
{
    for (const auto &c : Cases()) {
        for (int enc = 0; enc < 3; enc++) {
            SCOPED_TRACE(std::string(c.name) + " enc " + std::to_string(enc));
            int r = ScanText(Enc(c.text, enc), enc);
            if (c.verdict > 0)
                EXPECT_EQ(c.verdict, r);
            else
                EXPECT_LE(r, 0);
        }
    }
}

TEST_F(SapscanEntry, BinaryScanIsTheSameEntry)
{
    std::string path = dir_ / "b";
    qtest::WriteFile(path, "<p><% x %>");
    qtest::FileIoPlugin io(path);
    EXPECT_EQ(5, sapscan_scan_bin(io.plugin(), path.c_str(), 0, 0));
}

// The server-script reading reads idle stretches in place unless tracing is on; both roads must give the
// same verdict wherever the read size cuts the file, also when the block opens long after the first tag
// (its "<" and "%" in different pieces of the main reading) and when a string or comment hides its end.
TEST_F(SapscanEntry, ServerScriptVerdictsAreTheSameInPlaceAndBuffered)
{
    const std::string markup = Repeat("<p title=\"a\">Text, <b>bold</b> &amp; more.</p>\n", 100);
    const std::string prose = Repeat("plain words without any markup at all ", 110);
    const Case cases[] = {
        {"asp-late", markup + "<% x %>", 5},
        {"php-late", prose + "<p>" + prose + "<?php echo 1;", 6},
        {"asp-string-late", markup + "<% s = \"%>\" ", 0},
        {"asp-comment-late", markup + "<%-- c --%> %>", 5},
        {"lt-then-percent-late", markup + "<" + prose + "%>", 0},
        {"benign", markup + prose, 0},
        // The block in a full read between two others: what the idle reading learnt of one read's bytes must
        // not stand for the next read's, though they fill the same buffer to the same end.
        {"asp-between-full-reads", Repeat(markup, 2) + "<% x %>" + prose + prose, 5},
        {"php-between-full-reads", Repeat(markup, 2) + prose + "<?php x" + prose + prose, 6},
    };
    for (int mask : {0x1f, 0xff}) {
        qelo_log_mask = mask;
        // The traced road only as the reference: its lines make small read sizes slow.
        for (int unit : mask == 0xff ? std::vector<int>{0, 64} : std::vector<int>{0, 1, 2, 3, 7, 64, 100, 4031}) {
            sctrl_debug_read_unit = unit;
            for (const auto &c : cases) {
                for (int enc = 0; enc < 3; enc++) {
                    SCOPED_TRACE(std::string(c.name) + " enc " + std::to_string(enc) + " unit " +
                                 std::to_string(unit) + " mask " + std::to_string(mask));
                    int r = ScanText(Enc(c.text, enc), enc);
                    if (c.verdict > 0)
                        EXPECT_EQ(c.verdict, r);
                    else
                        EXPECT_LE(r, 0);
                }
            }
        }
    }
}

struct Traced {
    std::string text;
    int verdict;
    std::vector<std::string> lines;  // each must be logged
};

TEST_F(SapscanEntry, ForksAndHeldVerdictsAreTraced)
{
    qelo_log_mask = 255;
    const Traced cases[] = {
        {"<!-- a > <img src=x onerror=y>", 10,
         {"Forked open ml comment stream - ctx(6,1)", "scan_eval_ctx(): matched[0]=10 of ctx(0,0)"}},
        {"<a title=\"x <script>", 1, {"Forked open quote - ctx(10,1)", "scan_eval_ctx(): matched[1]=1 of ctx(0,0)"}},
        {std::string("<scr\0ipt>", 9), 1, {"Forked IE mode stream - ctx(3,1)"}},
        {"<script>", 1, {"[0:0]:Forked server script stream - ctx(2,1)"}},
        {"<meta charset=\"utf-7\">+ADw-script+AD4-", 1, {"Forked utf7 stream - ctx(7,1)"}},
        {"<a title=\"v\" x>", 0, {"Forked open quote", "Destroy ctx(10,1) = 0"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        qtest::LogCapture log;
        EXPECT_EQ(c.verdict, std::max(0, ScanText(c.text, 0)));
        for (const auto &line : c.lines)
            EXPECT_TRUE(log.Contains(line)) << line;
    }
}

// Called by the driver, the entry runs step after step; called directly, it takes one step, as a machine
// does: here the first "<" asks for the server-script reading, which is made, and the call ends there.
TEST_F(SapscanEntry, DirectCallTakesOneStep)
{
    scan_ctx *root = scan_new_ctx(nullptr, SCAN_READ_BUFFER, 0);
    ASSERT_NE(nullptr, root);
    const std::string text = "<p>a</p><b>b</b>";
    memcpy(root->data_end, text.data(), text.size());
    root->data_end += text.size();
    const uint8_t *pos = nullptr;
    EXPECT_EQ(-SCAN_FORK_ASP, scan_bin_buf_for_active_content(root, root->lookbehind_start, root->data_start,
                                                              (int)text.size(), &pos, 0));
    EXPECT_EQ(root->data_start, pos);
    EXPECT_NE(nullptr, root->forks);
    EXPECT_NE(0u, root->flags & HTML_FLAG_FORK_ASP);
    scan_free_ctx(root);
}

TEST_F(SapscanEntry, ManyForkTriggersStayUnderTheContextCap)
{
    qelo_log_mask = 255;
    qtest::LogCapture log;
    EXPECT_EQ(1, ScanText(Repeat("<!--[if IE]><p>x</p><![endif]-->", 200) + "<script>", 0));
    int live = 0, most = 0, forked = 0;
    for (const auto &line : log.Lines()) {
        if (line.find(":Forked ") != std::string::npos)
            live++, forked++;
        else if (line.find(":Destroy ctx(") != std::string::npos)
            live--;
        most = std::max(most, live);
    }
    EXPECT_GT(forked, 3);
    EXPECT_LE(most, 63);
}

// A closed construct lets its kind fork again: the owner's bit goes with the fork.
TEST_F(SapscanEntry, AFinishedForkCanBeMadeAgain)
{
    qelo_log_mask = 255;
    qtest::LogCapture log;
    EXPECT_EQ(10, ScanText("<a title=\"v\"><a title=\"w\"><a title='x <img src=x onerror=y>", 0));
    EXPECT_EQ(3u, log.Matching("Forked open quote").size());
}

}  // namespace

namespace {

// Runs pre_scan_css over chunks as the driver would, the last one final, and returns what it kept.
std::string StripCss(const std::vector<std::string> &chunks, int enc)
{
    scan_ctx *ctx = scan_new_ctx(nullptr, SCAN_SUB_BUFFER, 0);
    std::string out, carry;
    for (size_t i = 0; i < chunks.size(); i++) {
        std::string in = carry + Enc(chunks[i], enc);
        // Room for the input, as scan_next_buf makes it.
        long room = (long)(ctx->data_limit - ctx->data_end);
        if (room < (long)in.size())
            scan_increase_buf(ctx, (int)(in.size() - room));
        int produced = 0;
        unsigned flags = i + 1 == chunks.size() ? 3u : 2u;
        int used = pre_scan_css(ctx, sapscan_test::U8(in), (int)in.size(), &produced, enc, flags);
        out.append((const char *)ctx->data_end - produced, (size_t)produced);
        ctx->data_end = ctx->data_start;
        carry = in.substr((size_t)used);
    }
    scan_free_ctx(ctx);
    return out;
}

TEST_F(SapscanEntry, CssCommentsAreRemovedAcrossChunks)
{
    struct Row {
        std::vector<std::string> chunks;
        std::string kept;
    };
    const Row rows[] = {
        {{"a/**/b"}, "ab"},
        {{"a/", "*x*/b"}, "ab"},           // "/" ends one chunk, "*" starts the next
        {{"a/*x*", "/b"}, "ab"},           // "*" ends a chunk inside a comment
        {{"a/", "b"}, "a/b"},              // the pending "/" was text
        {{"a/"}, "a/"},                    // kept at the end of the data
        {{"'/*'x\"/*\"/**/y"}, "'/*'x\"/*\"y"},  // openers inside strings are text
        {{"&#101;xpr/", "*", "*/ession("}, "expression("},
        {{"a/*never closed"}, "a"},
    };
    for (const auto &row : rows) {
        for (int enc = 0; enc < 3; enc++) {
            SCOPED_TRACE(row.kept + " enc " + std::to_string(enc));
            EXPECT_EQ(Enc(row.kept, enc), StripCss(row.chunks, enc));
        }
    }
}

}  // namespace

namespace {

// The transform hook is offered the collected style sheet ("#": the document itself) at the first "<" after
// an xsl:attribute's content; it produces nothing here, and the attribute's bits are gone afterwards.
TEST_F(SapscanEntry, TransformHookGetsTheDocumentAsItsOwnStyleSheet)
{
    qelo_log_mask = 255;
    qtest::LogCapture log;
    const std::string path = dir_ / ("f" + std::to_string(files_));
    EXPECT_LE(ScanText("<?xml-stylesheet type=\"text/xsl\" href=\"#\"?><xsl:attribute name=\"href\">x"
                       "</xsl:attribute><p>",
                       0),
              0);
    EXPECT_TRUE(log.Contains("scan_html_xslt(" + path + "," + path + ") doing"));
    EXPECT_TRUE(log.Contains("scan_html_xslt(" + path + "," + path + ") done = 0"));
    EXPECT_EQ(1u, log.Matching(") doing").size());
}

}  // namespace
