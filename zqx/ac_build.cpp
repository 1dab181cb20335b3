// Pattern automaton: one Aho-Corasick style automaton per pattern tag. The trie is case-insensitive (A-Z
// folded), shallow and busy states become full rows, the long tails keep short sorted lists and fall back
// along their failure links. The emitted tables are what the kernel filter driver walks.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "zqc.h"

namespace {

// One pattern that ends at a state: key orders the list and rejects duplicates, and rec says which
// record the compiled rule copies.
struct outent {
    int key;
    uint32_t rec;  // index into the tag's record array
};

// A trie node. next holds state ids, with -1 for no edge. transitions counts the filled entries
// and, together with depth, decides dense versus sparse. number is the emitted index, and only
// compilepattern sets it.
struct state {
    int32_t next[256];
    std::vector<outent> rules;  // ascending keys
    int id;
    int depth;
    int transitions;
    int failtarget;
    int sparse;
    int number;
    uint8_t byte;
    int parent;
    int fail;
    uint32_t text_end;  // pattern bytes that lead here: pool offset of the first, length = depth
    uint32_t text_off;
};

// States come from blocks of many: a build makes tens of thousands of 1 KB states, and one allocation per
// state made the allocator the larger part of a compilation.
struct trie {
    // t.s keeps raw pointers into the blocks. Growing blocks moves only the unique_ptr handles,
    // never the state arrays, so those pointers stay valid.
    std::vector<state *> s;  // by id; the root is s[0]
    std::vector<std::unique_ptr<state[]>> blocks;
    size_t used = 0;         // states taken from the last block
    static const size_t kBlock = 512;
    state *take() {
        if (blocks.empty() || used == kBlock) {
            blocks.emplace_back(new state[kBlock]);  // fields are set by newstate: one touch per page
            used = 0;
        }
        return &blocks.back()[used++];
    }
};

// Keys rise in insertion order and are never reset. A rule list kept in key order therefore lists
// patterns in the order they were added, and keys from different tags never collide.
int g_key = 0;  // process-wide: every added pattern gets its own key

state *newstate(trie &t, int parent, int depth, uint8_t b) {
    state *x = t.take();
    memset(x->next, 0xff, sizeof x->next);
    x->transitions = x->failtarget = x->sparse = x->number = 0;
    x->text_end = x->text_off = 0;
    x->id = (int)t.s.size();
    x->depth = depth;
    x->parent = parent;
    x->fail = -1;
    x->byte = b;
    t.s.push_back(x);
    return x;
}

// Inserts in key order; 0 when the key is there already.
int insertrule1(std::vector<outent> &list, uint32_t rec, int key) {
    auto it = std::lower_bound(list.begin(), list.end(), key, [](const outent &e, int k) { return e.key < k; });
    if (it != list.end() && it->key == key) return 0;
    list.insert(it, outent{key, rec});
    return 1;
}

void addpattern1(trie &t, const uint8_t *bytes, int len, uint32_t rec) {
    if (t.s.empty()) newstate(t, -1, 0, 0);
    int cur = 0;
    for (int i = 0; i < len; i++) {
        uint8_t b = trlower[bytes[i]];
        if (t.s[cur]->next[b] < 0) {
            state *n = newstate(t, cur, t.s[cur]->depth + 1, b);
            t.s[cur]->next[b] = n->id;
            t.s[cur]->transitions++;
        }
        cur = t.s[cur]->next[b];
    }
    insertrule1(t.s[cur]->rules, rec, ++g_key);
}

std::vector<int> depth_order(const trie &t) {
    std::vector<int> o(t.s.size());
    for (size_t i = 0; i < o.size(); i++) o[i] = (int)i;
    // Stable sort by depth gives a breadth-first order with ties kept in id order. Both the fail
    // pass and the densify pass need a state's shallower parent and fail states handled first.
    std::stable_sort(o.begin(), o.end(), [&](int a, int b) { return t.s[a]->depth < t.s[b]->depth; });
    return o;
}

void add_faillinks(trie &t, const std::vector<int> &order) {
    for (int id : order) {
        state *s = t.s[id];
        // Depth-1 states fail to the root. Deeper ones walk their parent's fail chain to the first
        // state with an edge on the same byte. With patterns "abc" and "bc", state "abc" comes
        // from "ab", whose fail is "b", and "b" has an edge on 'c', so "abc" fails to "bc".
        if (s->depth <= 1 || s->parent < 0 || t.s[s->parent]->fail < 0) {
            s->fail = 0;
        } else {
            int c = s->byte;
            int f = t.s[s->parent]->fail;
            while (f != 0 && t.s[f]->next[c] < 0) f = t.s[f]->fail;
            int target = t.s[f]->next[c];
            s->fail = target >= 0 ? target : 0;
        }
        if (s->fail != 0) t.s[s->fail]->failtarget = 1;
    }
    // Runs only after every fail link is set. A fail state is shallower, so it already holds its
    // own chain's rules, and this one copy gives each state every pattern ending as a suffix of
    // its text.
    for (int id : order) {
        state *s = t.s[id];
        if (id == 0) continue;
        for (const outent &e : t.s[s->fail]->rules) insertrule1(s->rules, e.rec, e.key);
    }
}

// The exact complement of the sparse test in compilepattern. Filling rows only raises transitions,
// so a state chosen here stays dense there.
bool densify(const state *s) { return s->depth <= 3 || s->transitions > 4; }

void optimizepattern(trie &t, const std::vector<int> &order) {
    for (int id : order) {
        state *s = t.s[id];
        if (!densify(s)) continue;
        // Edges come from the whole fail chain, nearest first. An entry is filled only while it is
        // empty, so a closer fail state's edge wins.
        for (int f = s->fail; f != 0 && id != 0; f = t.s[f]->fail) {
            for (int b = 0; b < 256; b++) {
                if (t.s[f]->next[b] >= 0 && s->next[b] < 0) {
                    s->next[b] = t.s[f]->next[b];
                    s->transitions++;
                }
            }
        }
    }
    // The root is first in depth order, so its own gaps become 0, a self loop. After that the root
    // has no -1 entry left, and every other dense state takes a root edge.
    const state *root = t.s[0];
    for (int id : order) {
        state *s = t.s[id];
        if (!densify(s)) continue;
        for (int b = 0; b < 256; b++) {
            if (s->next[b] < 0) {
                s->next[b] = root->next[b] >= 0 ? root->next[b] : 0;
                s->transitions++;
            }
        }
    }
}

uint32_t code_of(const trie &t, uint32_t ndense, int target) {
    // The code is number*4, plus 2 for a sparse-numbered target, plus 1 when the target has rules.
    // Number 5 with rules gives 21; number 300 with ndense 200 and no rules gives 1202. A missing
    // target gives 0, the same as the root's code.
    if (target < 0) return 0;
    const state *x = t.s[target];
    return (uint32_t)x->number * 4 + ((uint32_t)x->number >= ndense ? 2 : 0) + (x->rules.empty() ? 0 : 1);
}

void *xcalloc(size_t n, size_t size) {
    // A zero count still asks for one element, so a NULL return can only mean failure, which ends
    // the process.
    void *p = calloc(n ? n : 1, size);
    if (!p) {
        fputs("compilepattern: memory allocation failed\n", stderr);
        exit(1);
    }
    return p;
}

void compilepattern(trie &t, zqx_acdesc *d, const std::vector<zqx_patrule> &recs) {
    size_t n = t.s.size();
    t.s[0]->number = 0;
    uint32_t next = 1, simple = 0, branches = 0;
    // The root keeps 0, dense states take 1.. in id order, and sparse states follow after them.
    // With ids 1, 2, 4 dense and 3, 5 sparse: numbers 1, 2, 3, so D=4, then 4, 5, so S=6.
    for (size_t i = 1; i < n; i++) {
        state *s = t.s[i];
        if (s->depth > 3 && s->transitions < 5) {
            s->sparse = 1;
            simple++;
            branches += (uint32_t)s->transitions;
        } else {
            s->number = (int)next++;
        }
    }
    uint32_t D = next;
    if (zqc_stdout) printf("total %d; simple tr: %d totbranch=%d\n", (int)n, (int)simple, (int)branches);
    for (size_t i = 1; i < n; i++)
        if (t.s[i]->sparse) t.s[i]->number = (int)next++;
    // The 2^18 limit keeps number*4+3 below 2^20, and 2^20*4096 is 2^32.
    uint32_t S = next;
    // (code x 4096) + byte must fit 32 bits.
    if (S >= (1u << 18)) qk_panic();
    d->nstates2 = S;
    d->firstoneway = d->firstmatching = d->ndense = D;
    d->nstates = S;
    if (zqc_statsfp)
        for (size_t i = 0; i < n; i++)
            fprintf(zqc_statsfp, "%d\t%d\t%d\t%s\n", t.s[i]->number, t.s[i]->depth, t.s[i]->transitions,
                    t.s[i]->rules.empty() ? "" : "*");
    uint32_t R = 0;
    for (size_t i = 1; i < n; i++) R += (uint32_t)t.s[i]->rules.size();
    // Slot 0 stays unused, slots 1..R take the automaton rules, and R+1..R+na are left for the
    // records build_tag appends.
    uint64_t nrec = (uint64_t)R + d->na + 1;
    d->dense = (uint32_t *)xcalloc((size_t)D * 256, 4);
    d->sidx = (uint32_t *)xcalloc(S, 4);
    d->nstrans = simple + branches;
    d->strans = (uint32_t *)xcalloc(d->nstrans, 4);
    d->fail = (uint32_t *)xcalloc(S, 4);
    d->firstrule = (uint32_t *)xcalloc(S, 4);
    d->rules = (uint8_t *)xcalloc((size_t)nrec, sizeof(zqx_patrule));
    d->extras = (uint8_t *)xcalloc((size_t)nrec, ZQX_RULEEXTRA_SIZE);
    d->cmap = (uint32_t *)xcalloc((size_t)d->nk + 1, 4);
    d->nr = R;

    zqx_patrule *out = (zqx_patrule *)d->rules;
    uint32_t nextrule = 1, spos = 0;
    for (size_t i = 0; i < n; i++) {
        const state *s = t.s[i];
        uint32_t num = (uint32_t)s->number;
        if (i == 0) {
            d->fail[0] = 0;
        } else {
            const state *f = t.s[s->fail];
            // A fail target is encoded as number*2, plus 1 when the target is sparse-numbered.
            d->fail[num] = (uint32_t)f->number * 2 + ((uint32_t)f->number >= D ? 1 : 0);
        }
        if (!s->rules.empty()) {
            if (i == 0) qk_panic();  // the build adds no pattern of length 0
            // A state's rules fill consecutive slots in key order. The last gets 0x08. The first
            // carries a summary: 0x20 when all share one len, and 0x40 or 0x80 when any of them
            // has that flag.
            d->firstrule[num] = nextrule;
            uint32_t first = nextrule;
            bool samelen = true, any40 = false, any80 = false;
            for (const outent &e : s->rules) {
                const zqx_patrule &src = recs[e.rec];
                out[nextrule] = src;
                if (src.len != recs[s->rules.front().rec].len) samelen = false;
                if (src.flags & 0x40) any40 = true;
                if (src.flags & 0x80) any80 = true;
                nextrule++;
            }
            out[nextrule - 1].flags |= 0x08;
            if (samelen) out[first].flags |= 0x20;
            if (any40) out[first].flags |= 0x40;
            if (any80) out[first].flags |= 0x80;
        }
        if (num < D) {
            uint32_t *row = d->dense + (size_t)num * 256;
            for (int b = 0; b < 256; b++) row[b] = code_of(t, D, s->next[b]);
            // Rows are built from the lowered bytes, so each uppercase letter copies the entry 32
            // above it. Sparse lists get no such copy.
            for (int b = 'A'; b <= 'Z'; b++) row[b] = row[b + 32];
        } else {
            d->sidx[num] = spos;
            // Entries are code*4096+byte in ascending byte order. The terminator 256 matches no
            // entry: code 0 gives values below 256, and any other code gives 4096 or more.
            for (int b = 0; b < 256; b++)
                if (s->next[b] >= 0) d->strans[spos++] = code_of(t, D, s->next[b]) * 4096 + (uint32_t)b;
            d->strans[spos++] = 256;
        }
    }
}

// Bit b of a 256-bit row; rows are little-endian words, so byte b / 8, bit b % 8.
void set_pset_bit(uint8_t *set, uint8_t row, uint8_t b) { set[32 * row + b / 8] |= (uint8_t)(1u << (b % 8)); }

void build_tag(zqx_pinfo *pi, int tagno) {
    zqx_tagblk *tb = &pi->tags[tagno];
    zqx_acdesc *d = &pi->main->ac[tagno];
    memset(d, 0, sizeof *d);  // initpattern
    d->nk = tb->ninit + tb->ncounters;
    d->na = tb->nappend;
    std::vector<zqx_patrule> recs(tb->recs, tb->recs + tb->count);
    trie t;
    newstate(t, -1, 0, 0);  // the root first: a tag of init rules only still has one state
    uint32_t chars = 0;
    for (uint32_t i = 0; i < tb->count; i++) {
        const zqx_patrule &r = recs[i];
        if (!r.len) continue;
        chars += r.len;
        const uint8_t *bytes = pi->pool.data() + r.pool;
        if ((uint64_t)r.pool + r.len > pi->pool.size()) qk_panic();
        // One-byte patterns also set a bit in pset_a (tags 0 and 6) or pset_b (tags 1 and 7): the
        // row is the lowered byte and the bit is ctype. Row 120 with ctype 10 sets bit 2 of byte
        // 3841.
        if (r.len == 1) {
            if (tagno == 0 || tagno == 6) set_pset_bit(pi->pset_a, trlower[bytes[0]], r.ctype);
            if (tagno == 1 || tagno == 7) set_pset_bit(pi->pset_b, trlower[bytes[0]], r.ctype);
        }
        // Only the middle, without lead and trail bytes, enters the trie.
        int fixed = (int)r.len - r.lead - r.trail;
        if (fixed <= 0) continue;
        if (zqc_statsfp) {
            fprintf(zqc_statsfp, "%d\t", tagno);
            for (int k = 0; k < fixed; k++) {
                uint8_t c = bytes[r.lead + k];
                if (c >= 32 && c < 127)
                    fputc(c, zqc_statsfp);
                else
                    fprintf(zqc_statsfp, "\\x%02x", c);
            }
            const char *fname = zqx_filter_name(pi, r.ctype, r.filter);
            fprintf(zqc_statsfp, "\t%d\t%s\n", fixed, fname ? fname : "?");
        }
        addpattern1(t, bytes + r.lead, fixed, i);
    }
    // Order matters: fail links need depth order, densifying needs the fail links, and compiling
    // needs the final rows.
    std::vector<int> order = depth_order(t);
    add_faillinks(t, order);
    optimizepattern(t, order);
    compilepattern(t, d, recs);
    d->ncounters = tb->ncounters;

    zqx_patrule *out = (zqx_patrule *)d->rules;
    uint64_t limit = (uint64_t)d->nr + d->na;  // last index allocated
    uint32_t nextfree = d->nr + 1;
    auto append = [&](const zqx_patrule &src) -> uint32_t {
        if (nextfree > limit) qk_panic();
        out[nextfree] = src;
        return nextfree++;
    };
    // Init rules get the numbers after the counters.
    for (uint32_t i = 0; i < tb->count; i++) {
        // Each record flagged 0x08 takes the next counter number and gets its own appended slot.
        if (!(recs[i].flags & 0x08)) continue;
        if (tb->ncounters >= ZQC_MAXCOUNTERS) {
            errf(pi, "too many counters");
            return;
        }
        tb->ncounters++;
        if (tb->ncounters > d->nk) qk_panic();
        d->cmap[tb->ncounters] = append(recs[i]);
    }
    // The loop can reach slots appended during it, since they lie below limit. Slots never filled
    // are still zero from calloc, so their counter 0 skips them. A nonzero cmap entry means the
    // counter is already mapped, because slots start at 1.
    for (uint64_t i = 1; i <= limit; i++) {
        uint32_t c = out[i].counter;
        if (c == 0 || c > d->nk || d->cmap[c]) continue;
        // With trail 0 the counter maps to a fresh copy of its owner record. Otherwise it maps to
        // this record, and flag 0x02 also maps counter c+1 to a copy of that counter's owner.
        if (out[i].trail == 0) {
            uint32_t o = tb->owner[c];
            if (o >= tb->count) continue;
            d->cmap[c] = append(recs[o]);
        } else {
            d->cmap[c] = (uint32_t)i;
            if ((out[i].flags & 0x02) && c + 1 <= tb->ncounters) {
                if (c + 1 > ZQC_MAXCOUNTERS) {
                    errf(pi, "too many counters");
                    return;
                }
                if (c + 1 > d->nk) continue;
                uint32_t o = tb->owner[c + 1];
                if (o >= tb->count) continue;
                d->cmap[c + 1] = append(recs[o]);
            }
        }
    }
    if (zqc_stdout)
        fprintf(stderr,
                "tag %d: rules=%d pattern chars=%d; orig states=%d, total states=%d; compressed states=%d "
                "firstoneway=%d; firstmatching=%d total accepting=%d; rulesize=%d\n",
                tagno, (int)tb->count, (int)chars, (int)t.s.size(), (int)d->nstates, (int)d->nstates,
                (int)d->ndense, (int)d->ndense, (int)(d->nstates - d->ndense), (int)d->nr);
}

}  // namespace

// Tags whose recs pointer is NULL are skipped, and their descriptor is left as it was.
void zqx_build_tag_automata(zqx_pinfo *pi) {
    for (int tag = 0; tag < ZQX_NTAGS; tag++)
        if (pi->tags[tag].recs) build_tag(pi, tag);
}
