/*
 * Tests the scan driver: the string and character tables built by sapscan_scan_init, the limits
 * and inheritance of scan contexts, how scan_file reads a file through an I/O plugin and offers it
 * in passes to a scanner callback, and how a sub-context decodes and forwards a sub-stream through
 * scan_next_buf. The probe scanners record what they were offered into the global g_probe, which
 * the tests inspect after each call returns. The fixture's SetUp and TearDown run init and fini
 * around every test and restore the log mask and sctrl_debug_read_unit, so a test may change both.
 * SubContext adds a root context with one child to feed.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "file_ioplugin.h"
#include "qelo_log.h"
#include "sapscan_codec.h"
#include "sapscan_fixtures.h"
#include "sapscan_scan.h"
#include "sapscan_test_scanners.h"
#include "sapscan_test_util.h"
#include "scanctrl_settings.h"
#include "test_support.h"

using sapscan_test::Enc;
using sapscan_test::kFoundScript;
using sapscan_test::U8;

namespace {

// What the probe scanners saw; reset by each test.
struct Probe {
    // Counted by ConsumeAll, Stuck, OwnSteps and NeverConsume, but not by Gather.
    int calls = 0;
    std::vector<int> buffer_sizes;
    // ConsumeAll and Stuck push ctx->flags here; OwnSteps pushes ctx->steps instead.
    std::vector<uint64_t> flags;
    std::vector<std::string> data;        // bytes offered per call
    std::vector<std::string> lookbehind;  // look-behind per call
    std::string consumed;                 // bytes consumed, in order
    // For example, with 40 bytes offered and keep_tail 10, the probe consumes 30; when len is at
    // most keep_tail, it consumes nothing.
    int keep_tail = 0;                    // bytes a consuming probe leaves unconsumed
    // Called after the call has been recorded and before anything is consumed, so a test can
    // change the context partway through a scan.
    std::function<void(scan_ctx *)> on_call;
};
Probe g_probe;

// Records everything about each call, then consumes all but keep_tail bytes and returns 0. The
// trailing int argument is ignored.
int ConsumeAll(scan_ctx *ctx, const uint8_t *lb, const uint8_t *data, int len, const uint8_t **pos, int)
{
    g_probe.calls++;
    g_probe.buffer_sizes.push_back(ctx->buffer_size);
    g_probe.flags.push_back(ctx->flags);
    g_probe.data.emplace_back((const char *)data, (size_t)len);
    // The look-behind is the span from lb up to data, so its length is the pointer difference
    // between them.
    g_probe.lookbehind.emplace_back((const char *)lb, (size_t)(data - lb));
    if (g_probe.on_call)
        g_probe.on_call(ctx);
    int take = len > g_probe.keep_tail ? len - g_probe.keep_tail : 0;
    g_probe.consumed.append((const char *)data, (size_t)take);
    *pos = data + take;
    return 0;
}

// Consumes nothing and leaves *pos unset, returning -1 every time; the driver is expected to call
// it once per pass.
int Stuck(scan_ctx *ctx, const uint8_t *, const uint8_t *, int, const uint8_t **, int)
{
    g_probe.calls++;
    g_probe.flags.push_back(ctx->flags);
    return -1;
}

// Runs the driver's loop itself when offered: one byte per step, then a step that changes nothing, which it
// reports as stuck. Records what each call was offered.
int OwnSteps(scan_ctx *ctx, const uint8_t *, const uint8_t *data, int len, const uint8_t **pos, int)
{
    g_probe.calls++;
    g_probe.flags.push_back(ctx->steps);
    // When the driver offers its loop, a call takes up to three bytes (len 10 gives 3, len 2 gives
    // 2); otherwise it takes a single byte.
    const int steps = ctx->steps == SCAN_STEPS_OFFER ? (len < 3 ? len : 3) : 1;
    *pos = data + steps;
    // Nothing is reported stuck unless the loop was offered, a full three steps were taken and
    // data remains after them.
    if (ctx->steps != SCAN_STEPS_OFFER || steps < 3 || *pos >= ctx->data_end)
        return -1;
    // Asks the driver's check about a step that starts and ends at the same position with
    // unchanged state and flags; if the check calls it stuck, the stuck mark is left in ctx->steps
    // for the driver.
    if (scan_step_stuck(ctx, ctx->state, ctx->flags, *pos, *pos))
        ctx->steps = SCAN_STEPS_STUCK;
    return -1;
}

// Leaves *pos at data and returns 0, so every byte stays buffered; used to drive a sub-context's
// buffer up to its cap.
int NeverConsume(scan_ctx *, const uint8_t *, const uint8_t *data, int, const uint8_t **pos, int)
{
    g_probe.calls++;
    *pos = data;
    return 0;
}

class SapscanDriver : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_mask_ = qelo_log_mask;
        // Sets the low eight bits of the level mask, so the trace lines the tests look for reach
        // the log capture.
        qelo_log_mask = 255;
        saved_unit_ = sctrl_debug_read_unit;
        // Clearing the probe here keeps a keep_tail or on_call from an earlier test from leaking
        // into this one.
        g_probe = Probe();
        sapscan_scan_init();
    }
    void TearDown() override
    {
        sapscan_scan_fini();
        qelo_log_mask = saved_mask_;
        sctrl_debug_read_unit = saved_unit_;
        g_probe = Probe();
    }
    // Each call writes a new file named f0, f1 and so on in the temporary directory, so paths
    // handed to earlier plugins stay valid.
    std::string File(const std::string &content)
    {
        std::string path = dir_ / ("f" + std::to_string(files_++));
        qtest::WriteFile(path, content);
        return path;
    }

    qtest::LogCapture log_;
    qtest::TempDir dir_;
    int files_ = 0;
    int saved_mask_ = 0;
    int saved_unit_ = 0;
};

// Pairs a three-encoding table group with the entry count it should hold.
struct GroupCount {
    bt_gstrs *g;
    unsigned count;
};

TEST_F(SapscanDriver, TablesAreBuiltWithTheirCountsAndBits)
{
    const GroupCount groups[] = {
        {bt_gstrs_html_script_tags, 26},    {bt_gstrs_html_xsl_script_tags, 6}, {bt_gstrs_html_event_tags, 130},
        {bt_gstrs_html_attr_tags, 22},      {bt_gstrs_html_pcdata_end_tags, 8}, {bt_gstrs_html_file_tags, 14},
        {bt_gstrs_html_file_leading_tags, 34}, {bt_gstrs_vbs_tags, 2},        {bt_gstrs_uri_scheme_tags, 5},
        {bt_gstrs_uri_charset_tags, 4},     {bt_gstrs_asp_tags, 3},             {bt_gstrs_css_tags, 2},
        {bt_gstrs_swift_tags, 5},           {bt_gstrs_swift_mt940_tags, 9},
    };
    // Index 0 of each group is 8-bit, 1 is UTF-16LE and 2 is UTF-16BE; all three are
    // case-insensitive, and only the two UTF-16 groups carry their byte-order bit.
    for (const auto &g : groups)
        for (int enc = 0; enc < 3; enc++) {
            EXPECT_EQ(g.count, g.g[enc].count);
            EXPECT_EQ((unsigned)(BT_STR_NOCASE | (enc == 1 ? BT_STR_UTF16LE : enc == 2 ? BT_STR_UTF16BE : 0)),
                      g.g[enc].flags);
        }
    // These are single groups, not three-encoding arrays, so they are checked directly.
    EXPECT_EQ(9u, bt_gstrs_file_type_tags.count);
    EXPECT_EQ(6u, bt_gstrs_pdf_js.count);
    EXPECT_EQ(0u, bt_gstrs_pdf_js.flags);

    EXPECT_EQ(10, bt_str_asp_php[2].len);
    EXPECT_EQ(40u, bt_gstrs_html_file_leading_tags[0].max_len);
    EXPECT_EQ(2u, bt_gstrs_html_file_leading_tags[0].min_len);
    EXPECT_EQ(80u, bt_gstrs_html_file_leading_tags[1].max_len);
    EXPECT_EQ(4, bt_str_pkzip.len);
    // The GIF string has no mask, whereas every string in all_strs has a non-empty text and a mask
    // in each of the three encodings.
    EXPECT_EQ(nullptr, bt_str_gif_87.mask);
    bt_str *all_strs[] = {bt_str_html_comment_end, bt_str_html_comment_excl_end, bt_str_html_cond_reveal_end,
                          bt_str_uri_charset, bt_str_uri_base64, bt_str_meta_content_url,
                          bt_str_meta_content_charset, bt_str_meta_content_utf7, bt_str_js_var,
                          bt_str_js_function, bt_str_vbs_dim, bt_str_vbs_end, bt_str_asp_rem,
                          bt_str_asp_comment_end, bt_str_asp_php, bt_str_batch_echo, bt_str_batch_rem,
                          bt_str_batch_set, bt_str_batch_off};
    for (bt_str *s : all_strs)
        for (int enc = 0; enc < 3; enc++) {
            EXPECT_GT(s[enc].len, 0);
            EXPECT_NE(nullptr, s[enc].mask);
        }

    EXPECT_EQ(0x082, bt_chars_asp_chars[(uint8_t)'%']);
    EXPECT_EQ(0x10, bt_chars_uri_chars[(uint8_t)'`']);
    EXPECT_EQ(0x0C0, bt_chars_html_chars[0]);
    EXPECT_EQ(0x03, bt_chars_js_chars[(uint8_t)'v']);
    EXPECT_EQ(0x02, bt_chars_js_chars[(uint8_t)'V']);
    EXPECT_EQ(0x14, bt_chars_uri_chars[(uint8_t)' ']);
    EXPECT_EQ(0x001, bt_chars_asp_chars[0xFF]);
    EXPECT_EQ(0x000, bt_chars_asp_chars[0x0A] & 0x001);
    EXPECT_EQ(0x4, bt_chars_swift_chars[(uint8_t)'}']);
    EXPECT_EQ(0x1, bt_chars_batch_chars[(uint8_t)'\v']);
    EXPECT_EQ(0x1, bt_chars_pdf_chars[(uint8_t)'\f']);
    EXPECT_EQ(0x2, bt_chars_meta_content_chars[(uint8_t)',']);
    EXPECT_EQ(0x20, bt_chars_css_chars[(uint8_t)'/']);

    struct Hit {
        bt_gstrs *g;
        int enc;
        std::string text;
        int id;
    };
    // Each text, written in its group's encoding by Enc, must match the entry with the given id;
    // the file type text includes an embedded NUL, hence the explicit length.
    const Hit hits[] = {
        {bt_gstrs_html_script_tags, 1, Enc("<![ENDIF]-->", 1), 15},
        {bt_gstrs_html_event_tags, 2, Enc("ONMOUSEWHEEL=", 2), 10},
        {bt_gstrs_html_event_tags, 0, "onrowsdelete ", 10},
        {bt_gstrs_html_attr_tags, 0, "SrcDoc=", 17},
        {bt_gstrs_html_file_leading_tags, 0, "<!doctype html public \"-//W3C//DTD XHTML 1.0", 64},
        {bt_gstrs_uri_scheme_tags, 1, Enc("JavaScript:", 1), 21},
        {bt_gstrs_uri_charset_tags, 0, "utf-16be;", 25},
        {bt_gstrs_asp_tags, 0, "<%-- x", 37},
        {&bt_gstrs_file_type_tags, 0, std::string("CAR\0" "2.01xx", 10), 1},
        {&bt_gstrs_file_type_tags, 0, "\xFF\xFE<", 5},
        {&bt_gstrs_pdf_js, 0, "/#4a#53 ", 7},
    };
    for (const auto &h : hits) {
        SCOPED_TRACE(h.text);
        const bt_str *e = nullptr;
        // The matched entry is returned through the last argument, and a null there means nothing
        // matched.
        bt_gstrs_match(&h.g[h.enc], U8(h.text), (int)h.text.size(), 1, &e);
        ASSERT_NE(nullptr, e);
        EXPECT_EQ(h.id, e->id);
    }
    const bt_str *e = nullptr;
    bt_gstrs_match(&bt_gstrs_pdf_js, U8(std::string("/js ")), 4, 1, &e);
    EXPECT_EQ(nullptr, e);  // the single groups are exact
}

// fini empties the tables, leaving counts at zero and texts null; init rebuilds them, and a scan
// between two cycles leaves the counts as before.
TEST_F(SapscanDriver, InitFiniInitAgainWithAScanBetween)
{
    sapscan_scan_fini();
    EXPECT_EQ(0u, bt_gstrs_html_event_tags[1].count);
    EXPECT_EQ(nullptr, bt_str_js_var[0].text);
    sapscan_scan_init();
    std::string path = File("<p><script>");
    qtest::FileIoPlugin io(path);
    // KeywordScanner returns kFoundScript once it sees "<script>".
    EXPECT_EQ(kFoundScript, scan_file(io.plugin(), path.c_str(), 0, 0, sapscan_test::KeywordScanner));
    sapscan_scan_fini();
    sapscan_scan_init();
    EXPECT_EQ(130u, bt_gstrs_html_event_tags[2].count);
    EXPECT_EQ(27u, html_entity_groups[0].count);
    EXPECT_TRUE(log_.Contains("xslt_init() done"));
}

// Each row gives the length passed to scan_file, the file size and the buffer size the first
// scanner call must see.
TEST_F(SapscanDriver, RootBufferAndReadRequests)
{
    struct Row {
        int64_t length;
        size_t file_size;
        int buffer;
    };
    // These rows give min(length + 64, 4096) with 4096 for length 0. For example, 100 gives 164,
    // 4031 gives 4095, 4032 is capped at 4096, and 1 gives 65.
    const Row rows[] = {{0, 100, 4096}, {100, 100, 164}, {4031, 4031, 4095}, {4032, 5000, 4096}, {1, 50, 65}};
    for (const auto &r : rows) {
        g_probe = Probe();
        std::string path = File(std::string(r.file_size, 'a'));
        qtest::FileIoPlugin io(path);
        EXPECT_EQ(0, scan_file(io.plugin(), "n", r.length, 0, ConsumeAll));
        ASSERT_FALSE(g_probe.buffer_sizes.empty());
        EXPECT_EQ(r.buffer, g_probe.buffer_sizes[0]) << r.length;
    }

    // Exactly one request of 4031 bytes, then the final pass (which has nothing left to offer).
    g_probe = Probe();
    std::string path = File(std::string(4031, 'b'));
    qtest::FileIoPlugin one(path);
    EXPECT_EQ(0, scan_file(one.plugin(), "n", 4031, 0, ConsumeAll));
    // Reads() lists the size of each read request the plugin received.
    EXPECT_EQ(std::vector<uint32_t>{4031}, one.Reads());
    EXPECT_EQ(1, g_probe.calls);

    // A length below the file's size: reading stops at a pass boundary after the length.
    g_probe = Probe();
    path = File(std::string(10000, 'c'));
    qtest::FileIoPlugin part(path);
    EXPECT_EQ(0, scan_file(part.plugin(), "n", 5000, 0, ConsumeAll));
    // The room per read is 4032, the 4096-byte buffer less 64 bytes of look-behind. The first pass
    // ends at 4032, still short of 5000, so a second read follows, and reading stops after 8064
    // bytes.
    EXPECT_EQ((std::vector<uint32_t>{4032, 4032}), part.Reads());
    EXPECT_EQ(8064u, g_probe.consumed.size());

    // debug_read_unit 7 over 10000 bytes: only 7-byte requests, the last one finding the end.
    g_probe = Probe();
    sctrl_debug_read_unit = 7;
    qtest::FileIoPlugin seven(path);
    EXPECT_EQ(0, scan_file(seven.plugin(), "n", 0, 0, ConsumeAll));
    // 10000 bytes are 1428 full 7-byte reads plus a 4-byte one, which makes 1429 reads with data
    // and one scanner call each; a 1430th request finds the end.
    EXPECT_EQ(1430u, seven.Reads().size());
    for (uint32_t n : seven.Reads())
        ASSERT_EQ(7u, n);
    EXPECT_EQ(1429, g_probe.calls);
    EXPECT_EQ(std::string(10000, 'c'), g_probe.consumed);
    // A read unit larger than the room asks for the room.
    g_probe = Probe();
    // 5000 exceeds the 4032 bytes of room, so the first request asks for 4032.
    sctrl_debug_read_unit = 5000;
    qtest::FileIoPlugin big(path);
    scan_file(big.plugin(), "n", 0, 0, ConsumeAll);
    EXPECT_EQ(4032u, big.Reads()[0]);

    // An empty file: the scanner is never called.
    g_probe = Probe();
    // INT_MAX puts no limit on the read unit, so requests are bounded by the room alone.
    sctrl_debug_read_unit = 2147483647;
    path = File("");
    qtest::FileIoPlugin empty(path);
    EXPECT_EQ(0, scan_file(empty.plugin(), "n", 0, 0, ConsumeAll));
    EXPECT_EQ(0, g_probe.calls);
}

TEST_F(SapscanDriver, PluginFaultsGoToTheFinalPass)
{
    std::string path = File("<p>" + std::string(5000, 'x') + "<script>");
    {
        qtest::FileIoPlugin io(path);
        // A failing seek is logged and ends the scan before any read, yet scan_file still returns
        // 0.
        io.FailSeek(-5);
        EXPECT_EQ(0, scan_file(io.plugin(), "n", 0, 0, sapscan_test::KeywordScanner));
        EXPECT_TRUE(log_.Contains("kxioplugin->cf_Seek() = -5 failed: "));
        EXPECT_TRUE(io.Reads().empty());
    }
    log_.Clear();
    {
        qtest::FileIoPlugin io(path);
        // A seek that returns 0 but lands on position 1 is also treated as a failure.
        io.SeekLandsOn(1);
        EXPECT_EQ(0, scan_file(io.plugin(), "n", 0, 0, sapscan_test::KeywordScanner));
        EXPECT_TRUE(log_.Contains("kxioplugin->cf_Seek() = 0 failed: 1"));
        EXPECT_TRUE(io.Reads().empty());
    }
    log_.Clear();
    {
        g_probe = Probe();
        qtest::FileIoPlugin io(path);
        // The second read fails with -9, so only the first 4032 bytes reach the probe.
        io.FailRead(2, -9);
        EXPECT_EQ(0, scan_file(io.plugin(), "n", 0, 0, ConsumeAll));
        EXPECT_TRUE(log_.Contains("kxioplugin->cf_Read(4032) = -9 failed: 0"));
        EXPECT_EQ(2u, io.Reads().size());
        EXPECT_EQ(4032u, g_probe.consumed.size());
    }
    // The log body is the text between the prefix and the source position.
    auto lines = log_.Matching("cf_Read(");
    ASSERT_FALSE(lines.empty());
    // The line starts with the prefix, then the body, then a newline before the source position.
    EXPECT_EQ(0u, lines[0].find("[zq_am/7] | kxioplugin->cf_Read(4032) = -9 failed: 0\n | "));
    // A null plugin is accepted and gives 0.
    EXPECT_EQ(0, scan_file(nullptr, "n", 0, 0, ConsumeAll));
}

TEST_F(SapscanDriver, StuckScannerIsCalledOncePerPass)
{
    std::string path = File(std::string(100, 'q'));
    qtest::FileIoPlugin io(path);
    sctrl_debug_read_unit = 30;
    // A read unit of 30 over 100 bytes gives reads of 30, 30, 30 and 10, and Stuck consumes
    // nothing, so data is left for the final pass.
    EXPECT_EQ(-1, scan_file(io.plugin(), "n", 0, 0, Stuck));
    // Four reads with data, then the final pass: one call each.
    EXPECT_EQ(5, g_probe.calls);
    // The first call has no stuck flag. From the second pass on, the data left by the previous
    // call is offered again with SCAN_FLAG_STUCK, and the final call carries SCAN_FLAG_EOD.
    EXPECT_EQ(0u, g_probe.flags[0] & SCAN_FLAG_STUCK);
    EXPECT_NE(0u, g_probe.flags[1] & SCAN_FLAG_STUCK);
    EXPECT_NE(0u, g_probe.flags[4] & SCAN_FLAG_EOD);
    EXPECT_TRUE(log_.Contains("[0:0]:scan html content failed (get stuck): state=0,mask="));
}

// A scanner may run the driver's loop over its own steps; a stuck step it reports ends the pass as the
// driver's own check would (the data stays for the next pass, one line per pass), and the driver offers
// that loop only to the scanner it calls.
TEST_F(SapscanDriver, ScannerRunningItsOwnStepsReportsAStuckStep)
{
    // 20 bytes with a read unit of 10 give two reads with data plus the final pass.
    std::string path = File(std::string(20, 'q'));
    qtest::FileIoPlugin io(path);
    sctrl_debug_read_unit = 10;
    EXPECT_EQ(-1, scan_file(io.plugin(), "n", 0, 0, OwnSteps));
    // Each read: one call that takes three bytes and is stuck; the final pass likewise.
    ASSERT_EQ(3, g_probe.calls);
    for (uint64_t seen : g_probe.flags)
        EXPECT_EQ((uint64_t)SCAN_STEPS_OFFER, seen);
    EXPECT_EQ(3u, log_.Matching("scan html content failed (get stuck)").size());

    // Called directly on a fresh root, outside the driver, the context's steps field is
    // SCAN_STEPS_NONE, so OwnSteps takes a single byte and reports no stuck step.
    scan_ctx *root = scan_new_ctx(nullptr, SCAN_READ_BUFFER, 0);
    memcpy(root->data_end, "abcdef", 6);
    root->data_end += 6;
    const uint8_t *pos = nullptr;
    g_probe = Probe{};
    EXPECT_EQ(-1, OwnSteps(root, root->lookbehind_start, root->data_start, 6, &pos, 0));
    EXPECT_EQ((uint64_t)SCAN_STEPS_NONE, g_probe.flags[0]);
    EXPECT_EQ(root->data_start + 1, pos);
    scan_free_ctx(root);
}

TEST_F(SapscanDriver, SplitTagIsSeenWholeWithTheLookBehind)
{
    for (int enc = 0; enc < 3; enc++) {
        SCOPED_TRACE(enc);
        // w is the byte width of one character, 1 for 8-bit text and 2 for UTF-16.
        const int w = enc ? 2 : 1;
        // "<script" starts 3 characters before the end of the first 4032-byte chunk.
        std::string head(4032 / w - 3, 'h');
        for (size_t i = 0; i < head.size(); i++)
            head[i] = (char)('a' + i % 26);
        std::string content = Enc(head + "<ScRiPt>" + "tail", enc);
        std::string path = File(content);
        qtest::FileIoPlugin io(path);
        sapscan_test::g_found_lookbehind.clear();
        EXPECT_EQ(kFoundScript, scan_file(io.plugin(), "n", 0, enc, sapscan_test::KeywordScanner));
        size_t at = head.size() * w;
        // The scanner must see the 64 encoded bytes just before the tag start as its look-behind.
        EXPECT_EQ(content.substr(at - 64, 64), sapscan_test::g_found_lookbehind);
    }
}

TEST_F(SapscanDriver, KeepStepMovesLookBehindAndUnconsumedBytes)
{
    // The probe leaves 10 bytes each pass; the next pass offers them again after at most 64 earlier bytes.
    std::string content;
    for (int i = 0; i < 300; i++)
        content.push_back((char)('A' + i % 50));
    std::string path = File(content);
    qtest::FileIoPlugin io(path);
    // With a read unit of 40, for example, pass 0 is offered bytes 0 to 39 and consumes 30. Pass 1
    // then starts at offset 30 with min(30, 64) = 30 bytes of look-behind.
    sctrl_debug_read_unit = 40;
    g_probe.keep_tail = 10;
    scan_file(io.plugin(), "n", 0, 0, ConsumeAll);
    ASSERT_GE(g_probe.calls, 3);
    size_t offset = 0;  // stream offset of each pass's data
    for (int i = 0; i < g_probe.calls; i++) {
        const std::string &d = g_probe.data[i];
        EXPECT_EQ(content.substr(offset, d.size()), d) << i;
        size_t lb = std::min<size_t>(offset, 64);
        EXPECT_EQ(content.substr(offset - lb, lb), g_probe.lookbehind[i]) << i;
        // A pass offered 10 bytes or fewer consumes nothing, so the offset stays put.
        offset += d.size() > 10 ? d.size() - 10 : 0;
    }
}

// A root and everything created under it, forks included, count toward the root's live_count,
// which may not exceed 64.
TEST_F(SapscanDriver, ContextsAreCappedAtSixtyFour)
{
    scan_ctx *root = scan_new_ctx(nullptr, 4096, 0);
    ASSERT_NE(nullptr, root);
    // A sub-context asked for with a 64-byte buffer is refused even though the cap is far off.
    EXPECT_EQ(nullptr, scan_new_ctx(root, 64, 0));
    std::vector<scan_ctx *> subs;
    for (int i = 0; i < 63; i++) {
        scan_ctx *c = scan_new_ctx(root, SCAN_SUB_BUFFER, 0);
        ASSERT_NE(nullptr, c) << i;
        EXPECT_EQ(1, c->depth);
        EXPECT_EQ(root, c->root);
        subs.push_back(c);
    }
    // The root plus 63 sub-contexts make 64.
    EXPECT_EQ(64, root->live_count);
    // At the cap, any parent is refused, a sub-context as well as the root, and so is a fork.
    EXPECT_EQ(nullptr, scan_new_ctx(subs[5], SCAN_SUB_BUFFER, 0));
    EXPECT_EQ(nullptr, scan_new_fork(root, 0, scan_copy_decode, ConsumeAll));
    EXPECT_EQ(64, root->live_count);
    scan_free_ctx(subs.back());
    subs.pop_back();
    EXPECT_EQ(63, root->live_count);
    // Freeing one sub-context makes room for the fork, which brings the count back to 64.
    scan_fork *f = scan_new_fork(root, 0, scan_copy_decode, ConsumeAll);
    ASSERT_NE(nullptr, f);
    scan_link_fork(root, f);
    EXPECT_EQ(64, root->live_count);
    for (scan_ctx *c : subs)
        scan_free_ctx(c);
    // After the 62 remaining subs are freed, the root and the fork's context are left.
    EXPECT_EQ(2, root->live_count);
    scan_remove_fork(root, f);
    EXPECT_EQ(nullptr, root->forks);
    EXPECT_EQ(1, root->live_count);
    scan_free_ctx(root);
}

// A plain sub-context inherits only the IE_MODE and BIT37 flags and state4. Its state is zero, its
// sniffed encoding is undecided (-1) and it has no child.
TEST_F(SapscanDriver, NewContextsInheritWhatTheyShould)
{
    scan_ctx *root = scan_new_ctx(nullptr, 4096, 0);
    root->flags = SCAN_FLAG_IE_MODE | SCAN_FLAG_BIT37 | 0xFF;
    root->state = 7;
    root->state2 = 8;
    root->state3 = -9;
    root->state4 = 10;
    root->child = scan_new_ctx(root, SCAN_SUB_BUFFER, 0);
    root->child->state = 21;
    root->child->flags = 0x44;
    scan_ctx *plain = scan_new_ctx(root, SCAN_SUB_BUFFER, 0);
    EXPECT_EQ(SCAN_FLAG_IE_MODE | SCAN_FLAG_BIT37, plain->flags);
    EXPECT_EQ(0u, plain->state);
    EXPECT_EQ(10u, plain->state4);
    EXPECT_EQ(-1, plain->sniffed_encoding);
    EXPECT_EQ(nullptr, plain->child);
    // A fork copies the flags and all states, and also copies the child one level deeper (depth
    // 2).
    scan_fork *copy = scan_new_fork(root, 1, scan_copy_decode, ConsumeAll);
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ(root->flags, copy->ctx->flags);
    EXPECT_EQ(7u, copy->ctx->state);
    EXPECT_EQ(-9, copy->ctx->state3);
    ASSERT_NE(nullptr, copy->ctx->child);
    EXPECT_EQ(21u, copy->ctx->child->state);
    EXPECT_EQ(0x44u, copy->ctx->child->flags);
    EXPECT_EQ(2, copy->ctx->child->depth);
    // Five contexts are live: the root, its child, plain, the fork's context and the fork's copy
    // of the child.
    EXPECT_EQ(5, root->live_count);
    scan_link_fork(root, copy);
    scan_free_ctx(plain);
    scan_free_ctx(root);
}

TEST_F(SapscanDriver, PendingVerdictsOfTheRootAndItsForksOnly)
{
    struct Row {
        std::function<void(scan_ctx *)> setup;
        int expected;
        std::string log;
    };
    // Creates a fork of owner with the given kind and pending values and links it to owner, newest
    // first.
    auto fork_with = [](scan_ctx *owner, int kind, int a, int b) {
        scan_fork *f = scan_new_fork(owner, 0, scan_copy_decode, ConsumeAll);
        f->ctx->kind = (uint8_t)kind;
        f->ctx->pending_a = a;
        f->ctx->pending_b = b;
        scan_link_fork(owner, f);
        return f;
    };
    // pending_a wins over pending_b (5 over 6). The root's verdict wins over a fork's (6 over 9).
    // With two forks the newest wins, and its log line shows ctx(kind,depth) as ctx(4,1). A
    // child's pending value, a fork of a fork, or a negative root pending_a gives 0 and no
    // scan_eval_ctx line.
    const Row rows[] = {
        {[](scan_ctx *c) { c->pending_a = 5, c->pending_b = 6; }, 5, "scan_eval_ctx(): matched[0]=5 of ctx(0,0)"},
        {[](scan_ctx *c) { c->pending_b = 6; }, 6, "scan_eval_ctx(): matched[1]=6 of ctx(0,0)"},
        {[&](scan_ctx *c) {
             c->pending_b = 6;
             fork_with(c, 3, 9, 0);
         },
         6, "matched[1]=6 of ctx(0,0)"},
        {[&](scan_ctx *c) {
             fork_with(c, 3, 9, 0);
             fork_with(c, 4, 0, 11);  // newest
         },
         11, "scan_eval_ctx(): matched[1]=11 of ctx(4,1)"},
        {[&](scan_ctx *c) {
             c->child = scan_new_ctx(c, SCAN_SUB_BUFFER, 0);
             c->child->pending_a = 12;
         },
         0, ""},
        {[&](scan_ctx *c) {
             scan_fork *f = fork_with(c, 3, 0, 0);
             fork_with(f->ctx, 5, 13, 0);
             c->pending_a = -3;
         },
         0, ""},
    };
    std::string path = File("abc");
    for (const auto &r : rows) {
        log_.Clear();
        g_probe = Probe();
        bool done = false;
        // setup runs only on the first call, so forks are not added again on later passes.
        g_probe.on_call = [&](scan_ctx *c) {
            if (!done)
                r.setup(c);
            done = true;
        };
        qtest::FileIoPlugin io(path);
        EXPECT_EQ(r.expected, scan_file(io.plugin(), "n", 0, 0, ConsumeAll)) << r.log;
        if (!r.log.empty())
            EXPECT_TRUE(log_.Contains(r.log)) << r.log;
        else
            EXPECT_FALSE(log_.Contains("scan_eval_ctx()"));
    }
}

// The child is created in root_->child. TearDown frees only the root, and a test that replaces the
// child frees the old one first and stores the new one there.
class SubContext : public SapscanDriver {
protected:
    void SetUp() override
    {
        SapscanDriver::SetUp();
        root_ = scan_new_ctx(nullptr, 4096, 0);
        root_->child = scan_new_ctx(root_, SCAN_SUB_BUFFER, 0);
        child_ = root_->child;
    }
    void TearDown() override
    {
        scan_free_ctx(root_);
        SapscanDriver::TearDown();
    }
    // Returns the number of input bytes scan_next_buf reports as taken.
    uint32_t Feed(scan_decoder_fn dec, scan_scanner_fn scanner, const std::string &bytes, int in_enc, int scan_enc,
                  unsigned flags, int *result)
    {
        return scan_next_buf(child_, dec, scanner, U8(bytes), (int)bytes.size(), in_enc, scan_enc, flags, result);
    }
    scan_ctx *root_ = nullptr;
    scan_ctx *child_ = nullptr;
};

TEST_F(SubContext, SniffingDecidesTheEncodingOfDecodedText)
{
    int result = 0;
    std::string text = "twenty bytes of text";
    // A scan encoding of -1 asks for the encoding to be sniffed; plain 8-bit text is decided as 0
    // without a fork.
    EXPECT_EQ(20u, Feed(scan_copy_decode, ConsumeAll, text, 0, -1, 0, &result));
    EXPECT_EQ(0, child_->sniffed_encoding);
    EXPECT_EQ(1, g_probe.calls);
    EXPECT_EQ(nullptr, child_->forks);

    // UTF-16LE markup: only the kind-1 fork, scanning in encoding 1, finds the tag.
    scan_free_ctx(root_->child);
    child_ = root_->child = scan_new_ctx(root_, SCAN_SUB_BUFFER, 0);
    // 100 characters encode to 200 bytes of UTF-16LE.
    std::string le = Enc(std::string(80, ' ') + "<script>" + std::string(12, ' '), 1);
    ASSERT_EQ(200u, le.size());
    result = 0;
    EXPECT_EQ(200u, Feed(scan_copy_decode, sapscan_test::KeywordScanner, le, 0, -1, 0, &result));
    EXPECT_EQ(kFoundScript, result);
    EXPECT_EQ(1, child_->sniffed_encoding);
    ASSERT_NE(nullptr, child_->forks);
    EXPECT_EQ(1, child_->forks->ctx->kind);
    EXPECT_EQ(2, child_->forks->ctx->depth);
    EXPECT_TRUE(log_.Contains("[0:1]:Forked sniffed encoding stream - ctx(1,2) @"));

    // Without the fork nothing is found: the child itself reads the text as 8-bit.
    scan_free_ctx(root_->child);
    child_ = root_->child = scan_new_ctx(root_, SCAN_SUB_BUFFER, 0);
    result = 0;
    // A scan encoding of 0 disables sniffing, and the interleaved NULs hide the tag from an 8-bit
    // read.
    Feed(scan_copy_decode, sapscan_test::KeywordScanner, le, 0, 0, 0, &result);
    EXPECT_EQ(0, result);

    // 40 bytes of UTF-16LE stay undecided until a final call decides and scans them.
    scan_free_ctx(root_->child);
    child_ = root_->child = scan_new_ctx(root_, SCAN_SUB_BUFFER, 0);
    std::string short_le = Enc("  <script>" + std::string(10, ' '), 1);
    result = 0;
    // All 40 bytes are reported taken, though the encoding stays undecided; the SCAN_DECODE_FINAL
    // call with no input decides it and scans them.
    EXPECT_EQ(40u, Feed(scan_copy_decode, sapscan_test::KeywordScanner, short_le, 0, -1, 0, &result));
    EXPECT_EQ(-1, child_->sniffed_encoding);
    EXPECT_EQ(0, result);
    EXPECT_EQ(0u, Feed(scan_copy_decode, sapscan_test::KeywordScanner, "", 0, -1, SCAN_DECODE_FINAL, &result));
    EXPECT_EQ(1, child_->sniffed_encoding);
    EXPECT_EQ(kFoundScript, result);

    // Once decided, later produced bytes go to the fork as well.
    scan_free_ctx(root_->child);
    child_ = root_->child = scan_new_ctx(root_, SCAN_SUB_BUFFER, 0);
    result = 0;
    // 140 bytes are enough to decide UTF-16LE here, after which the tag split across the next two
    // feeds is still found.
    Feed(scan_copy_decode, sapscan_test::KeywordScanner, Enc(std::string(70, 'x'), 1), 0, -1, 0, &result);
    EXPECT_EQ(1, child_->sniffed_encoding);
    EXPECT_EQ(0, result);
    Feed(scan_copy_decode, sapscan_test::KeywordScanner, Enc("<scr", 1), 0, -1, 0, &result);
    EXPECT_EQ(0, result);
    Feed(scan_copy_decode, sapscan_test::KeywordScanner, Enc("ipt ", 1), 0, -1, 0, &result);
    EXPECT_EQ(kFoundScript, result);
}

TEST_F(SubContext, GrowthKeepsBytesAndIsCapped)
{
    // The probe keeps 20 bytes, so the 100-byte feed leaves bytes 80 to 99 buffered.
    g_probe.keep_tail = 20;
    int result = 0;
    std::string first(100, 'a');
    for (int i = 0; i < 100; i++)
        first[i] = (char)('a' + i % 26);
    Feed(scan_copy_decode, ConsumeAll, first, 0, 0, 0, &result);
    EXPECT_GE(child_->buffer_size, 164);
    std::string second(3000, 'Z');
    EXPECT_EQ(3000u, Feed(scan_copy_decode, ConsumeAll, second, 0, 0, 0, &result));
    EXPECT_TRUE(log_.Contains("scan_increase_buf("));
    ASSERT_EQ(2, g_probe.calls);
    // The second call is offered the 20 kept bytes followed by the 3000 new ones, after the buffer
    // grows. Its look-behind is the 64 bytes before offset 80, bytes 16 to 79.
    EXPECT_EQ(first.substr(80) + second, g_probe.data[1]);
    EXPECT_EQ(first.substr(16, 64), g_probe.lookbehind[1]);

    // A child that never consumes stays at or below the cap; the rest is dropped and reported consumed.
    log_.Clear();
    std::string chunk(4032, 'n');
    // 3 MiB / 4032 rounds down to 780, so 781 chunks of 4032 bytes, 3148992 in all, overrun the
    // cap. Each chunk is still reported as taken.
    for (int i = 0; i < 3 * 1024 * 1024 / 4032 + 1; i++)
        ASSERT_EQ(4032u, Feed(scan_copy_decode, NeverConsume, chunk, 0, 0, 0, &result));
    EXPECT_LE(child_->buffer_size, SCAN_SUB_BUFFER_MAX);
    EXPECT_TRUE(log_.Contains("]:scan_increase_buf(4032) failed: -12"));

    // A null context is logged and gives 0 for 10 bytes in encoding 0; with input encoding 1 and
    // 11 bytes, the count returned is 10.
    EXPECT_EQ(0u, scan_next_buf(nullptr, scan_copy_decode, ConsumeAll, U8(chunk), 10, 0, 0, 0, &result));
    EXPECT_TRUE(log_.Contains("[NULL]:invalid context"));
    result = 3;
    EXPECT_EQ(10u, scan_next_buf(nullptr, scan_copy_decode, ConsumeAll, U8(chunk), 11, 1, 0, 0, &result));
}

TEST_F(SubContext, CollectCopiesDecodedTextIntoTheParent)
{
    // With SCAN_FLAG_COLLECT set, decoded text is appended to the parent's NUL-terminated collect
    // buffer.
    child_->flags |= SCAN_FLAG_COLLECT;
    int result = 0;
    Feed(scan_copy_decode, ConsumeAll, "abc", 0, 0, 0, &result);
    Feed(scan_copy_decode, ConsumeAll, "def", 0, 0, 0, &result);
    ASSERT_NE(nullptr, root_->collect);
    EXPECT_STREQ("abcdef", root_->collect);
    std::string big(5000, 'x');
    Feed(scan_copy_decode, ConsumeAll, big.substr(0, 4000), 0, 0, 0, &result);
    Feed(scan_copy_decode, ConsumeAll, big.substr(0, 200), 0, 0, 0, &result);
    // The 4000-byte feed brings collect to 4006, and the later 200 bytes are not added. total
    // still counts all 4206 bytes the child received.
    EXPECT_EQ(4006u, root_->collect_len);
    EXPECT_EQ(4006u, strlen(root_->collect));
    EXPECT_EQ(4206u, child_->total);
}

// A probe that gathers what the sub-context's decoder produced.
std::string g_out;
// Consumes everything offered and leaves g_probe untouched.
int Gather(scan_ctx *, const uint8_t *, const uint8_t *data, int len, const uint8_t **pos, int)
{
    g_out.append((const char *)data, (size_t)len);
    *pos = data + len;
    return 0;
}

TEST_F(SubContext, SubStreamDecoders)
{
    int result = 0;
    for (int enc = 0; enc < 3; enc++) {
        SCOPED_TRACE(enc);
        g_out.clear();
        child_->flags = 0;
        std::string zeros(40, '0');
        std::string in = Enc("&#" + zeros + "60;x", enc);
        // The first feed ends inside the 40 leading zeros of a decimal reference to 60. It takes
        // all its bytes and leaves SCAN_FLAG_DEC_REF set; the second feed, passing 1 as the final
        // flag, completes "<" and clears it.
        size_t cut = Enc("&#" + zeros.substr(0, 25), enc).size();
        EXPECT_EQ(cut, Feed(pre_scan_html_decode, Gather, in.substr(0, cut), enc, enc, 0, &result));
        EXPECT_NE(0u, child_->flags & SCAN_FLAG_DEC_REF);
        EXPECT_EQ(in.size() - cut, Feed(pre_scan_html_decode, Gather, in.substr(cut), enc, enc, 1, &result));
        EXPECT_EQ(0u, child_->flags & (SCAN_FLAG_DEC_REF | SCAN_FLAG_HEX_REF));
        EXPECT_EQ(Enc("<x", enc), g_out);
        EXPECT_TRUE(log_.Contains("continue stripping invalid encoding ..."));

        // Opening 13 bytes or fewer before the end waits; one byte further back is consumed.
        const int w = enc ? 2 : 1;
        g_out.clear();
        // Encoding 0: the opening 13 / 14 bytes before the end; UTF-16: 12 / 14 bytes.
        std::string near = enc ? Enc("ab&#x000", enc) : std::string("ab&#x0000000000");
        std::string far = enc ? Enc("ab&#x0000", enc) : std::string("ab&#x00000000000");
        child_->flags = 0;
        EXPECT_EQ((uint32_t)(2 * w), Feed(pre_scan_html_decode, Gather, near, enc, enc, 0, &result));
        EXPECT_EQ(0u, child_->flags & SCAN_FLAG_HEX_REF);
        EXPECT_EQ(far.size(), Feed(pre_scan_html_decode, Gather, far, enc, enc, 0, &result));
        EXPECT_NE(0u, child_->flags & SCAN_FLAG_HEX_REF);
        // The near text gave "ab" and the far text, fed again from its start, gave another "ab".
        EXPECT_EQ(Enc("ab", enc) + Enc("ab", enc), g_out);
        g_out.clear();
        // The continuation ends the open hex reference, giving "<" followed by "y".
        Feed(pre_scan_html_decode, Gather, Enc("3c;y", enc), enc, enc, 1, &result);
        EXPECT_EQ(Enc("<y", enc), g_out);

        // UTF-7 run split after "+AD".
        g_out.clear();
        child_->flags = 0;
        // Only the '+', w bytes, is reported taken while the UTF-7 run flag is set; the next final
        // feed ends the run with "<".
        EXPECT_EQ((uint32_t)w, Feed(pre_scan_utf7_decode, Gather, Enc("+AD", enc), enc, enc, 0, &result));
        EXPECT_NE(0u, child_->flags & SCAN_FLAG_UTF7_RUN);
        Feed(pre_scan_utf7_decode, Gather, Enc("ADw-", enc), enc, enc, 1, &result);
        EXPECT_EQ(0u, child_->flags & SCAN_FLAG_UTF7_RUN);
        EXPECT_EQ(Enc("<", enc), g_out);

        // URL decoding always gives 8-bit text.
        g_out.clear();
        Feed(pre_scan_url_decode, Gather, Enc("%3Cs", enc), enc, 0, 0, &result);
        EXPECT_EQ("<s", g_out);

        g_out.clear();
        // With the final flag the base64 text is decoded entirely, and the test expects
        // "<script>".
        Feed(pre_scan_base64_decode, Gather, Enc("PHNjcmlwdD4=", enc), enc, 0, 1, &result);
        EXPECT_EQ("<script>", g_out);
    }
    g_out.clear();
    // In encoding 1, the two-byte NUL unit is dropped and the other units are kept whole.
    std::string le("<\0\0\0s\0", 6);
    EXPECT_EQ(6u, Feed(scan_copy_nonul_decode, Gather, le, 1, 1, 0, &result));
    EXPECT_EQ(std::string("<\0s\0", 4), g_out);
    g_out.clear();
    EXPECT_EQ(5u, Feed(scan_copy_nonul_decode, Gather, std::string("a\0b\0c", 5), 0, 0, 0, &result));
    EXPECT_EQ("abc", g_out);
    g_out.clear();
    // Plain copying in encoding 2 takes only whole two-byte units, 4 of the 5 bytes.
    EXPECT_EQ(4u, Feed(scan_copy_decode, Gather, std::string("a\0b\0c", 5), 2, 2, 0, &result));
    EXPECT_EQ(std::string("a\0b\0", 4), g_out);
}

TEST_F(SapscanDriver, FixturesGiveTheSameVerdictUnderEveryReadSize)
{
    ASSERT_FALSE(sapscan_test::Fixtures().empty());
    // The machines' trace lines at every step would make up most of the run; errors still show.
    qelo_log_mask = (1 << QELO_LOG_CRIT) | (1 << QELO_LOG_ERR);
    const int units[] = {1, 2, 3, 7, 64, 4032, 2147483647};
    for (const auto &fx : sapscan_test::Fixtures()) {
        std::string path = File(fx.content);
        for (int unit : units) {
            for (uint32_t short_read : {0u, 1u, 5u}) {
                // Short reads are tried only with an unlimited read unit, where the plugin's
                // per-read limit, not the driver's request, decides the size.
                if (short_read && unit != 2147483647)
                    continue;
                SCOPED_TRACE(fx.name + " unit " + std::to_string(unit) + " short " + std::to_string(short_read));
                sctrl_debug_read_unit = unit;
                qtest::FileIoPlugin io(path);
                if (short_read)
                    io.MaxPerRead(short_read);
                int r = scan_file(io.plugin(), path.c_str(), 0, fx.enc, fx.scanner);
                // A fixture with a positive verdict must give exactly that under every read size;
                // the others must give no positive verdict.
                if (fx.expected > 0)
                    EXPECT_EQ(fx.expected, r);
                else
                    EXPECT_LE(r, 0);
            }
        }
    }
    sctrl_debug_read_unit = 2147483647;
}

}  // namespace

namespace {

TEST_F(SubContext, TransformHookIsEmptyAndItsResultCallbacksFeedTheTarget)
{
    // The transform returns 0 even with a null argument and no result callbacks taken.
    EXPECT_EQ(0, xslt_init());
    EXPECT_EQ(0, xslt_transform("/f.xml", "s.xsl", nullptr, scan_html_xslt_result, scan_html_xslt_result_final));
    xslt_fini();
    // The target sends result text to child_ in encoding 0 and scans it with KeywordScanner.
    scan_xslt_target target = {child_, 0, sapscan_test::KeywordScanner};
    std::string text = std::string(5000, ' ') + "<script>";
    scan_html_xslt_result(U8(text), (int)text.size(), &target);
    EXPECT_NE(0u, child_->flags & SCAN_FLAG_XSLT_FOUND);
    uint64_t total = child_->total;
    // Once the verdict is found, further results and the final callback leave child_->total
    // unchanged.
    scan_html_xslt_result(U8(text), (int)text.size(), &target);  // done once a verdict is found
    scan_html_xslt_result_final(&target);
    EXPECT_EQ(total, child_->total);
    // Both callbacks are also called with a null target; the test only requires that they return.
    scan_html_xslt_result(U8(text), 10, nullptr);
    scan_html_xslt_result_final(nullptr);
}

}  // namespace
