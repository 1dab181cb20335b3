// The HTML markup machine alone, driven through scan_file by a test entry that stands where the text entry
// will: it records every fork request, sets the owner bit the real entry sets and goes on without a fork.
#include <gtest/gtest.h>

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
using sapscan_test::U8;

namespace {

// Fork requests that Entry has seen, in order; cleared in SetUp and in each Scan and compared
// whole with a case's requests.
std::vector<int> g_requests;

// Marks a root the test entry has set up; the machines never look at bit 63.
constexpr uint64_t kSetUp = 1ull << 63;

// Takes the whole block and reports nothing; it serves only to take up context slots as a fork
// scanner.
int IdleScanner(scan_ctx *, const uint8_t *, const uint8_t *data, int len, const uint8_t **pos, int)
{
    *pos = data + len;
    return 0;
}

// Flags and state4 the root starts with, and how many idle contexts it links first (to use up the 64).
template <uint64_t Flags, uint32_t State4, int Idle>
int Entry(scan_ctx *ctx, const uint8_t *lb, const uint8_t *data, int len, const uint8_t **pos, int enc)
{
    // Applied once to the root: the kSetUp bit stops later calls on the same root from setting the
    // flags and state4 again or linking more idle forks.
    if (ctx->depth == 0 && !(ctx->flags & kSetUp)) {
        ctx->flags |= kSetUp | Flags;
        ctx->state4 = State4;
        for (int i = 0; i < Idle; i++) {
            // scan_new_fork can return null, and such a fork is not linked; kCrowded asks for 63.
            scan_fork *f = scan_new_fork(ctx, 0, scan_copy_decode, IdleScanner);
            if (f)
                scan_link_fork(ctx, f);
        }
    }
    int r = scan_html_buf_for_active_content(ctx, lb, data, len, pos, enc);
    // A return from -2 to -10 is a fork request; it is recorded, the owner bit for that kind is
    // set as the real entry sets it, and -1 goes on without a fork.
    if (r <= -2 && r >= -10) {
        g_requests.push_back(r);
        ctx->flags |= scan_fork_owner_bit(-r);
        return -1;
    }
    // Any other result, a verdict among them, goes back to the driver unchanged.
    return r;
}

// Starting flags for the entries below: IE mode alone, or IE mode inside an ignored block.
constexpr uint64_t kIe = HTML_FLAG_IE_MODE;
constexpr uint64_t kIeIgnored = HTML_FLAG_IE_MODE | HTML_FLAG_IGNORED_BLOCK;

scan_scanner_fn const kPlain = Entry<0, 0, 0>;
scan_scanner_fn const kIeEntry = Entry<kIe, 0, 0>;
// Starts in an ignored block with state4 33; the ignored-object rows expect no verdict for
// "<object>", but 3 after "</noscript>".
scan_scanner_fn const kIeNoscriptBlock = Entry<kIeIgnored, 33, 0>;
// Links 63 idle forks first, so later fork requests find the contexts all in use.
scan_scanner_fn const kCrowded = Entry<0, 0, 63>;

// requests is the exact order of fork requests expected in each of the three encodings.
struct Case {
    const char *name;
    std::string text;  // ASCII, turned into each encoding
    scan_scanner_fn entry;
    int verdict;
    std::vector<int> requests;
};

// 5000 bytes, so that values and comments holding it cross read boundaries, most of all at read
// size 7.
const std::string kLong(5000, 'a');

std::vector<Case> Cases()
{
    using std::string;
    return {
        // Tags
        {"script-upper", "<SCRIPT>", kPlain, 1, {-2}},
        {"script-mixed", "<ScRiPt>", kPlain, 1, {-2}},
        {"scripts", "<scripts>", kPlain, 0, {-2}},
        {"embed", "<embed/>", kPlain, 4, {-2}},
        {"script-at-end", "<p>x<script", kPlain, 0, {-2}},
        // Attributes
        {"onerror", "<img src=x onerror=alert(1)>", kPlain, 10, {-2}},
        {"onclickx", "<a onclickx=1>", kPlain, 0, {-2}},
        {"onerrorupdate", "<a OnErRoRuPdAtE=1>", kPlain, 10, {-2}},
        {"reference-in-name", "<a &#111;nclick=x>", kPlain, 0, {-2}},
        // Fork requests
        {"comment", "<!-- a --> <script>", kPlain, 1, {-2, -6}},
        {"comment-excl", "<!-- x --!> <script>", kPlain, 1, {-2, -6, -3}},
        {"comment-excl-ie", "<!-- x --!> <script>", kIeEntry, 0, {-2, -6}},
        {"nul-in-name", string("<scr\0ipt>", 9), kPlain, 0, {-2, -3}},
        {"pcdata-comment", "<title><!--</title><script>", kPlain, 1, {-2, -8}},
        {"noscript-markup", "<noscript><p>", kPlain, 0, {-2, -9}},
        {"open-quote", "<a title=\"x\">", kPlain, 0, {-2, -10}},
        {"meta-charset", "<meta charset=\"UTF-7\"><p>", kPlain, 0, {-2, -10, -7}},
        {"meta-content-charset", "<meta content=\"text/html; charset=utf-7\"><p>", kPlain, 0, {-2, -10, -7}},
        {"cond-comment", "<!--[if IE]><script><![endif]-->", kPlain, 0, {-2, -3}},
        {"cond-hidden-ie", "<!--[if IE]><p>", kIeEntry, 0, {-2, -4}},
        {"cond-reveal-ie", "<![if x]><p>", kIeEntry, 0, {-2, -5}},
        {"nul-in-value", string("<a title=\"x\0y\" onclick=1>", 25), kPlain, 10, {-2, -10, -3}},
        {"backquote-ie", "<a title=`x y` onclick=1>", kIeEntry, 10, {-2, -10}},
        // Raw text and ignored blocks
        {"textarea", "<textarea><script></textarea>", kPlain, 0, {-2}},
        {"textarea-then-script", "<textarea><script></textarea><script>", kPlain, 1, {-2}},
        {"ignored-object", "<object>", kIeNoscriptBlock, 0, {-2}},
        {"ignored-end-object", "</noscript><object>", kIeNoscriptBlock, 3, {-2}},
        // Value machines
        {"xsl-element", "<xsl:element name=\"SCRIPTX\">", kPlain, 1, {-2, -10}},
        {"xsl-element-blank", "<xsl:element name=\" script\">", kPlain, 0, {-2, -10}},
        {"xsl-element-php", "<xsl:element name=\"?php\">", kPlain, 39, {-2, -10}},
        {"xsl-attribute-event", "<xsl:attribute name=\"onclick\">", kPlain, 10, {-2, -10}},
        {"xsl-attribute-style", "<xsl:attribute name=\"style\">", kPlain, 40, {-2, -10}},
        {"xsl-attribute-longer", "<xsl:attribute name=\"onclickx\">", kPlain, 0, {-2, -10}},
        {"xsl-attribute-srcdoc", "<xsl:attribute name=\"srcdoc\">&lt;script&gt;<", kPlain, 1, {-2, -10}},
        {"iframe-srcdoc", "<iframe srcdoc=\"&lt;script&gt;\">", kPlain, 1, {-2, -10}},
        {"meta-refresh-js", "<meta http-equiv=refresh content=\"0; URL = javascript:x\">", kPlain, 21, {-2, -10}},
        {"meta-refresh-http", "<meta http-equiv=refresh content=\"0;url=http://x\">", kPlain, 0, {-2, -10}},
        // Streaming
        {"long-value", "<a title=\"" + kLong + "\" onclick=x>", kPlain, 10, {-2, -10}},
        {"long-text-comment", "<!-- " + kLong + " --> <script>", kPlain, 1, {-2, -6}},
        // With every context in use a long URI value is skipped, not held.
        {"crowded-long-href", "<a href=\"" + kLong + "\"><script>", kCrowded, 1, {-2, -10}},
    };
}

// UTF-16BE units 0x0061 0x3C73 then "cript>": the 0x3C byte is no "<".
const std::string kBeNoTag = std::string("\0a<s", 4) + Enc("cript>", 2);

std::vector<sapscan_test::ScanFixture> HtmlFixtures()
{
    std::vector<sapscan_test::ScanFixture> rows;
    for (const auto &c : Cases())
        for (int enc = 0; enc < 3; enc++)
            rows.push_back({std::string("html-") + c.name + "-" + std::to_string(enc), Enc(c.text, enc), enc, c.entry,
                            c.verdict});
    // Only encoding 2, since kBeNoTag is already UTF-16BE bytes.
    rows.push_back({"html-be-odd-lt", kBeNoTag, 2, kPlain, 0});
    return rows;
}

sapscan_test::SapscanFixtureRegistrar g_html_fixtures(HtmlFixtures());

// Each test saves sctrl_debug_read_unit and sets it to 0, and TearDown puts it back, so changes
// made by LongValuesAreStreamedUnderSmallReads stay in that test.
class SapscanHtml : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_unit_ = sctrl_debug_read_unit;
        sctrl_debug_read_unit = 0;
        sapscan_scan_init();
        g_requests.clear();
    }
    void TearDown() override
    {
        sapscan_scan_fini();
        sctrl_debug_read_unit = saved_unit_;
    }
    // Writes the content to a new file and runs scan_file with the given entry; the requests made
    // during it are left in g_requests.
    int Scan(const std::string &content, int enc, scan_scanner_fn entry)
    {
        g_requests.clear();
        std::string path = dir_ / ("f" + std::to_string(files_++));
        qtest::WriteFile(path, content);
        qtest::FileIoPlugin io(path);
        return scan_file(io.plugin(), path.c_str(), 0, enc, entry);
    }

    qtest::TempDir dir_;
    int files_ = 0;
    int saved_unit_ = 0;
};

TEST_F(SapscanHtml, VerdictsAndForkRequestsInEveryEncoding)
{
    for (const auto &c : Cases()) {
        for (int enc = 0; enc < 3; enc++) {
            SCOPED_TRACE(std::string(c.name) + " enc " + std::to_string(enc));
            int r = Scan(Enc(c.text, enc), enc, c.entry);
            if (c.verdict > 0)
                EXPECT_EQ(c.verdict, r);
            else
                EXPECT_LE(r, 0);
            // The same request order is expected in every encoding.
            EXPECT_EQ(c.requests, g_requests);
        }
    }
    // The 3C byte inside a UTF-16BE unit must not be taken as "<".
    EXPECT_LE(Scan(kBeNoTag, 2, kPlain), 0);
}

TEST_F(SapscanHtml, LongValuesAreStreamedUnderSmallReads)
{
    // Read size 7 cuts the 5000-byte value into many pieces; 0 runs the same content at the
    // default read size.
    for (int unit : {7, 0}) {
        SCOPED_TRACE(unit);
        sctrl_debug_read_unit = unit;
        EXPECT_EQ(10, Scan("<a title=\"" + kLong + "\" onclick=x>", 0, kPlain));
        EXPECT_EQ(1, Scan("<iframe srcdoc=\"" + kLong + "&lt;script&gt;\">", 0, kPlain));
        EXPECT_EQ(1, Scan("<a href=\"" + kLong + "\"><script>", 0, kCrowded));
    }
}

// Runs the test entry over text in one context the test owns, so the context can be looked at afterwards.
scan_ctx *RunOnContext(const std::string &text, int enc, scan_scanner_fn entry)
{
    // Puts the whole text into one context's buffer and sets total to its length; the caller frees
    // the context.
    scan_ctx *ctx = scan_new_ctx(nullptr, SCAN_READ_BUFFER, 0);
    memcpy(ctx->data_end, text.data(), text.size());
    ctx->data_end += text.size();
    ctx->total = text.size();
    // The verdict matters less here; the tests look at the context's fields afterwards.
    EXPECT_LE(scan_buf(ctx, entry, enc), 0);
    return ctx;
}

TEST_F(SapscanHtml, ContextStateAfterConstructs)
{
    for (int enc = 0; enc < 3; enc++) {
        SCOPED_TRACE(enc);
        // The xsl:attribute builds a URI attribute: its content is read as a URI after the tag.
        scan_ctx *ctx = RunOnContext(Enc("<xsl:attribute name=\"href\">", enc), enc, kPlain);
        // After the tag the state is back to 0, with both bits of 0xC00 set and a child context
        // made.
        EXPECT_EQ(0u, ctx->state);
        EXPECT_EQ(0xC00u, ctx->flags & 0xC00u);
        EXPECT_NE(nullptr, ctx->child);  // the content's reader
        scan_free_ctx(ctx);

        // A meta charset "utf-7" marks the page; the next state-0 call asks for the UTF-7 reading.
        ctx = RunOnContext(Enc("<meta charset=utf-7>", enc), enc, kPlain);
        EXPECT_NE(0u, ctx->flags & HTML_FLAG_UTF7_DECLARED);
        EXPECT_EQ(0u, ctx->flags & HTML_FLAG_VALUE_CHARSET);
        scan_free_ctx(ctx);

        // Raw text with a comment inside: bit 20 until "-->" closes it.
        ctx = RunOnContext(Enc("<style><!-- a", enc), enc, kPlain);
        EXPECT_EQ(9u, ctx->state);
        EXPECT_EQ(30, ctx->state3);
        EXPECT_NE(0u, ctx->flags & HTML_FLAG_PCDATA_COMMENT);
        scan_free_ctx(ctx);
        ctx = RunOnContext(Enc("<style><!-- a --></style>", enc), enc, kPlain);
        EXPECT_EQ(0u, ctx->state);
        EXPECT_EQ(0u, ctx->flags & (HTML_FLAG_PCDATA_COMMENT | HTML_FLAG_PCDATA | HTML_FLAG_STYLE));
        scan_free_ctx(ctx);
    }
}

TEST_F(SapscanHtml, ClosingConstructsFinishTheirForksAndPendingVerdicts)
{
    // A closed comment and an ended value void the readings that took them as open.
    scan_ctx *ctx = scan_new_ctx(nullptr, SCAN_READ_BUFFER, 0);
    // kSetUp is set by hand, so Entry adds nothing; the three owner bits and the two pending
    // values stand for readings already made.
    ctx->flags |= kSetUp | HTML_FLAG_FORK_ASP | HTML_FLAG_FORK_OPEN_COMMENT | HTML_FLAG_FORK_OPEN_QUOTE;
    ctx->pending_a = 10;
    ctx->pending_b = 1;
    scan_fork *forks[3];
    // One linked fork of each of these kinds, so the checks can show which ones each closing
    // construct stops.
    const int kinds[3] = {SCAN_FORK_OPEN_QUOTE, SCAN_FORK_OPEN_COMMENT, SCAN_FORK_IE};
    for (int i = 0; i < 3; i++) {
        forks[i] = scan_new_fork(ctx, 0, scan_copy_decode, IdleScanner);
        forks[i]->ctx->kind = (uint8_t)kinds[i];
        scan_link_fork(ctx, forks[i]);
    }
    const std::string text = "<!-- x -->";
    memcpy(ctx->data_end, text.data(), text.size());
    ctx->data_end += text.size();
    // The closed comment clears pending_a and stops only the open-comment fork; pending_b and the
    // quote fork are kept.
    EXPECT_LE(scan_buf(ctx, kPlain, 0), 0);
    EXPECT_EQ(0, ctx->pending_a);
    EXPECT_EQ(1, ctx->pending_b);
    EXPECT_NE(0u, forks[1]->ctx->flags & SCAN_FLAG_STUCK);
    EXPECT_EQ(0u, forks[0]->ctx->flags & SCAN_FLAG_STUCK);

    // The second text goes into the same context, after the fork states the first text left.
    const std::string value = "<a title=\"v\">";
    memcpy(ctx->data_end, value.data(), value.size());
    ctx->data_end += value.size();
    EXPECT_LE(scan_buf(ctx, kPlain, 0), 0);
    // The closed value clears pending_b and stops the open-quote fork; the IE fork is left running
    // through both texts.
    EXPECT_EQ(0, ctx->pending_b);
    EXPECT_NE(0u, forks[0]->ctx->flags & SCAN_FLAG_STUCK);
    EXPECT_EQ(0u, forks[2]->ctx->flags & SCAN_FLAG_STUCK);
    scan_free_ctx(ctx);
}

}  // namespace
