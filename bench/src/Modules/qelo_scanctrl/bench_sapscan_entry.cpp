// The detector's entry over 4 MiB of benign HTML in the page cache: the data type settled and refined (scan
// flag 0x80), then the active content check, which finds nothing and so reads every byte. The baseline, in the
// same run, is scan_file over the same file with a scanner that finds every "<" with bt_chars_find, steps
// over it and consumes the whole chunk: the reading and the cheapest look at the markup.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "../../../bench_support.h"
#include "pirk.h"
#include "qelo_event_am.h"
#include "qelo_log.h"
#include "sapscan_html.h"
#include "sapscan_scan.h"
#include "scanctrl_am_sap.h"

namespace {

constexpr int64_t kFileSize = 4 << 20;

// One page of about 2 KiB: prose, table rows, links and images with two quoted values each, a style
// attribute and one comment per KiB; about one tag per 50 bytes.
std::string Page()
{
    std::string p;
    for (int kib = 0; kib < 2; kib++) {
        p += "<!-- section " + std::to_string(kib) + " of the report, kept for the editors -->\n";
        p += "<p style=\"margin: 0 1em; color: #333\">The quarterly figures are in, and the numbers look "
             "steady.</p>\n";
        p += "<table class=\"data\"><tr><td>North</td><td>1,204</td><td>up</td></tr>\n"
             "<tr><td>South</td><td>998</td><td>flat</td></tr>\n"
             "<tr><td>East</td><td>1,530</td><td>up</td></tr></table>\n";
        p += "<a href=\"reports/2025/q3.html\" title=\"Third quarter\">the full report</a> and "
             "<a href=\"archive/index.html\" class=\"more\">older reports</a>.\n";
        p += "<img src=\"img/chart-q3.png\" alt=\"Sales by region\"> <img src=\"img/logo.png\" alt=\"Logo\">\n";
        p += "<p>Regional teams met their targets, and the new office opened on time. Costs stayed within "
             "the plan; travel was lower than last year.</p>\n";
        p += "<ul><li>Hiring: on plan</li><li>Support tickets: down</li><li>Releases: two</li></ul>\n";
    }
    return p;
}

struct File {
    std::string path;
    int fd = -1;
    qelo_ioplugin rec{};
    KxC ctx = nullptr;
    uint16_t lt[256];

    static int32_t GetSize(void *priv, int32_t *size)
    {
        struct stat st;
        if (fstat(static_cast<File *>(priv)->fd, &st) != 0)
            return -1;
        *size = (int32_t)st.st_size;
        return 0;
    }
    static int32_t Seek(void *priv, int32_t offset, uint32_t *new_pos, int32_t whence)
    {
        off_t at = lseek(static_cast<File *>(priv)->fd, offset, whence == 2 ? SEEK_END : whence == 1 ? SEEK_CUR : SEEK_SET);
        if (at < 0)
            return -1;
        *new_pos = (uint32_t)at;
        return 0;
    }
    static int32_t Read(void *priv, void *buf, uint32_t count, uint32_t *nread)
    {
        ssize_t n = read(static_cast<File *>(priv)->fd, buf, count);
        if (n < 0)
            return -1;
        *nread = (uint32_t)n;
        return 0;
    }

    File()
    {
        char tmpl[] = "/tmp/bench_sapscan_entry_XXXXXX";
        int w = mkstemp(tmpl);
        if (w < 0)
            abort();
        path = tmpl;
        std::string body = "<html><head><title>Report</title></head><body>\n";
        const std::string page = Page();
        while ((int64_t)(body.size() + page.size()) < kFileSize)
            body += page;
        body.resize(kFileSize - 15, ' ');
        body += "</body></html>\n";
        if (write(w, body.data(), body.size()) != (ssize_t)body.size())
            abort();
        close(w);
        fd = open(path.c_str(), O_RDONLY);
        rec.size = QELO_IOPLUGIN_SIZE_VALUE;
        rec.priv = this;
        rec.cf_GetSize = GetSize;
        rec.cf_Seek = Seek;
        rec.cf_Read = Read;
        if (KxInit(0, "bench", nullptr, &ctx) != 0)
            abort();
        bt_chars_init(lt);
        bt_chars_add(lt, "<", 1, 1);
    }
    ~File()
    {
        KxQuit(ctx);
        close(fd);
        unlink(path.c_str());
    }
};

File &F()
{
    static File f;
    return f;
}

// Finds every "<" of the chunk and consumes it all.
int WalkLt(scan_ctx *, const uint8_t *, const uint8_t *data, int len, const uint8_t **pos, int enc)
{
    int off = 0, hits = 0;
    while (off < len) {
        off += bt_chars_find(F().lt, 1, data + off, len - off, enc);
        if (off < len) {
            hits++;
            off++;
        }
    }
    benchmark::DoNotOptimize(hits);
    *pos = data + len;
    return 0;
}

void BM_BaselineScanFileFindLt(benchmark::State &state)
{
    File &f = F();
    for (auto _ : state)
        benchmark::DoNotOptimize(scan_file(&f.rec, "page", 0, 0, WalkLt));
    state.SetBytesProcessed(state.iterations() * kFileSize);
}

void BM_CheckMimeTypeAndActiveContent(benchmark::State &state)
{
    File &f = F();
    for (auto _ : state) {
        qelo_scan_result *r = qelo_event_new_scan_result();
        r->target = strdup(f.path.c_str());
        r->extension = strdup("html");
        r->scan_options = 0x85;
        am_engine_check_mime_type(f.ctx, &f.rec, r);
        am_engine_scan_active_content(&f.rec, r);
        if (r->virus_found != 0 || r->true_type != 28 || r->sub_true_type != 1)
            state.SkipWithError("the benign page gave a verdict or lost its type");
        qelo_event_free_scan_result(r);
    }
    state.SetBytesProcessed(state.iterations() * kFileSize);
}

// The markup machine alone, for the split of the entry's time: every fork it asks for is taken as made (its
// owner bit is set) and none is, so no byte is read twice and no fork context is made.
int RootOnly(scan_ctx *ctx, const uint8_t *lb, const uint8_t *data, int len, const uint8_t **pos, int enc)
{
    int r = scan_html_buf_for_active_content(ctx, lb, data, len, pos, enc);
    if (r <= -2 && r >= -10) {
        ctx->flags |= scan_fork_owner_bit(-r);
        return -1;
    }
    return r;
}

void BM_SplitRootMachineOnly(benchmark::State &state)
{
    File &f = F();
    for (auto _ : state)
        benchmark::DoNotOptimize(scan_file(&f.rec, "page", 0, 0, RootOnly));
    state.SetBytesProcessed(state.iterations() * kFileSize);
}

// The text entry with one kind of fork never made: the root carries its owner bit from the start.
template <uint64_t kBit>
int EntryWithout(scan_ctx *ctx, const uint8_t *lb, const uint8_t *data, int len, const uint8_t **pos, int enc)
{
    if (ctx->depth == 0)
        ctx->flags |= kBit;
    return scan_bin_buf_for_active_content(ctx, lb, data, len, pos, enc);
}

void BM_SplitNoServerScriptFork(benchmark::State &state)
{
    File &f = F();
    for (auto _ : state)
        benchmark::DoNotOptimize(scan_file(&f.rec, "page", 0, 0, EntryWithout<HTML_FLAG_FORK_ASP>));
    state.SetBytesProcessed(state.iterations() * kFileSize);
}

void BM_SplitNoOpenQuoteForks(benchmark::State &state)
{
    File &f = F();
    for (auto _ : state)
        benchmark::DoNotOptimize(scan_file(&f.rec, "page", 0, 0, EntryWithout<HTML_FLAG_FORK_OPEN_QUOTE>));
    state.SetBytesProcessed(state.iterations() * kFileSize);
}

// The text scan with its forks, without the data-type steps.
void BM_SplitTextScan(benchmark::State &state)
{
    File &f = F();
    for (auto _ : state)
        benchmark::DoNotOptimize(sapscan_scan_text(&f.rec, "page", 0, 0));
    state.SetBytesProcessed(state.iterations() * kFileSize);
}

BENCHMARK(BM_BaselineScanFileFindLt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckMimeTypeAndActiveContent)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SplitRootMachineOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SplitTextScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SplitNoServerScriptFork)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SplitNoOpenQuoteForks)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv)
{
    qelo_log_mask = 0x0f;  // errors and worse: the per-file notice lines are not what is measured
    am_engine_sap_init();
    qbench::RatioReporter reporter;
    qbench::RunBenchmarks(&argc, argv, reporter);
    reporter.PrintRatio("entry / baseline", "BM_CheckMimeTypeAndActiveContent", "BM_BaselineScanFileFindLt", 10);
    reporter.PrintRatio("split: markup machine alone / baseline", "BM_SplitRootMachineOnly",
                        "BM_BaselineScanFileFindLt", 10);
    reporter.PrintRatio("split: text scan with forks / baseline", "BM_SplitTextScan", "BM_BaselineScanFileFindLt", 10);
    reporter.PrintRatio("split: without the server-script fork / baseline", "BM_SplitNoServerScriptFork",
                        "BM_BaselineScanFileFindLt", 10);
    reporter.PrintRatio("split: without open-quote forks / baseline", "BM_SplitNoOpenQuoteForks",
                        "BM_BaselineScanFileFindLt", 10);
    am_engine_sap_fini();
    return 0;
}
