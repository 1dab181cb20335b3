/*
 * Walks an emitted pattern automaton over a text one byte at a time and collects every rule it
 * reports, as a reference for the table tests.
 */
#include "zqx_walker.h"

namespace zqxt {

static uint8_t fold(uint8_t c) { return (c >= 'A' && c <= 'Z') ? (uint8_t)(c + 32) : c; }

std::vector<std::pair<uint32_t, uint32_t>> Walk(const zqx_acdesc *d, const uint8_t *text, size_t len) {
    std::vector<std::pair<uint32_t, uint32_t>> hits;
    if (!d->nstates) return hits;
    uint32_t st = 0;
    const zqx_patrule *rules = (const zqx_patrule *)d->rules;
    for (size_t i = 0; i < len; i++) {
        uint8_t x = text[i];
        uint32_t code = 0;
        for (;;) {
            if (st < d->ndense) {
                // Dense rows are indexed by the raw byte, sparse lists by the ASCII-folded byte.
                code = d->dense[(size_t)st * 256 + x];
                break;
            }
            const uint32_t *l = d->strans + d->sidx[st];
            bool found = false;
            for (; *l != 256; l++) {
                if ((*l & 0xfff) == fold(x)) {
                    code = *l >> 12;
                    found = true;
                    break;
                }
            }
            if (found) break;
            // No match: take the failure link and retry the same byte.
            st = d->fail[st] >> 1;
        }
        // Bits 2 and up of the code are the next state; e.g. code 21 goes to state 5 and, with bit
        // 0 set, reports.
        st = code >> 2;
        if (code & 1) {
            for (uint32_t r = d->firstrule[st];; r++) {
                hits.emplace_back((uint32_t)i, r);
                if (rules[r].flags & 0x08) break;
            }
        }
    }
    return hits;
}

}  // namespace zqxt
