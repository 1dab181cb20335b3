// A 130-entry case-insensitive group sharing the prefix "on" matched at every position of 1 MiB of
// HTML-like text, beside a baseline that tries every entry with strncasecmp at each position.
#include <benchmark/benchmark.h>
#include <strings.h>

#include <string>
#include <vector>

#include "sapscan_strings.h"

namespace {

// Built once through F() and shared by both benchmarks, so its setup is not timed.
struct Fixture {
    std::vector<std::string> names;
    std::vector<bt_tag> tags;
    bt_gstrs group;
    std::string text;

    Fixture()
    {
        const char *stems[] = {"abort", "blur", "change", "click", "dblclick", "error", "focus", "keydown",
                               "keyup", "load", "mouseover", "mouseout", "resize", "scroll", "select", "submit",
                               "unload", "input", "drag", "drop", "paste", "copy", "cut", "wheel", "toggle", "play"};
        // 130 is 26 times 5, so each stem appears five times: plain for i < 26, then with suffix i
        // / 26. For example, i = 27 gives "onblur1" and i = 129 gives "onplay4".
        for (int i = 0; names.size() < 130; i++)
            names.push_back(std::string("on") + stems[i % 26] + (i < 26 ? "" : std::to_string(i / 26)));
        // Each tag points into names through c_str(), so names must not change after this. The ids
        // run from 1 to 130.
        for (size_t i = 0; i < names.size(); i++)
            tags.push_back({nullptr, names[i].c_str(), (uint8_t)names[i].size(), 0, (uint16_t)(i + 1)});
        // With BT_STR_NOCASE, the text's "onClick" matches the entry "onclick".
        bt_gstrs_init(&group, tags.data(), (int)tags.size(), BT_STR_NOCASE);
        const std::string piece =
            "<div class=\"row\" id=\"n1\"><a href=\"/x?y=1\" onClick=\"go()\">Some text one two</a>"
            "<img src=\"p.png\" onload=\"f()\" alt=\"none\"><p>Lorem ipsum dolor sit amet on and on</p></div>\n";
        // The piece is repeated until the text reaches 1 MiB and then cut to exactly 1 MiB, so the
        // last piece may end midway.
        while (text.size() < (1u << 20))
            text += piece;
        text.resize(1u << 20);
    }
    ~Fixture() { bt_gstrs_fini(&group); }
};

Fixture &F()
{
    static Fixture f;
    return f;
}

// Each offset is matched with the bytes left to the end (n - i). A position counts as a hit when
// an entry was returned.
void BM_GroupMatch(benchmark::State &state)
{
    Fixture &f = F();
    const uint8_t *p = (const uint8_t *)f.text.data();
    int n = (int)f.text.size();
    for (auto _ : state) {
        int hits = 0;
        for (int i = 0; i < n; i++) {
            const bt_str *e = nullptr;
            bt_gstrs_match(&f.group, p + i, n - i, 1, &e);
            hits += e != nullptr;
        }
        benchmark::DoNotOptimize(hits);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * n);
}

// Tries the names in order and stops at the first match, so at a position with no match all 130
// strncasecmp calls run. The length check keeps every compare inside the text.
void BM_BaselineStrncasecmp(benchmark::State &state)
{
    Fixture &f = F();
    const char *p = f.text.data();
    size_t n = f.text.size();
    for (auto _ : state) {
        int hits = 0;
        for (size_t i = 0; i < n; i++) {
            for (const auto &name : f.names) {
                if (name.size() <= n - i && strncasecmp(p + i, name.c_str(), name.size()) == 0) {
                    hits++;
                    break;
                }
            }
        }
        benchmark::DoNotOptimize(hits);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)n);
}

BENCHMARK(BM_GroupMatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineStrncasecmp)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
