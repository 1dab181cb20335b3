// Payload patterns (escapes, hex runs, character classes, extended patterns) and the Horspool string
// matcher of the payload type language.
#include <string.h>

#include <string>

#include "zqc.h"

// Turns payload pattern text into pattern records plus pool bytes, and searches text with a
// Horspool matcher. parsepat fills the record at index count of the current tag: leading class
// escapes become class-code bytes, the fixed part takes literals, escapes and hex runs decoded by
// hexpipe, and a later class escape starts a segment parsed recursively into a copied record,
// grow_tag keeping room for it. getclass codes class letters: a, d, w, s, p and c give 1, 2, 3, 4,
// 8 and 16, their capitals the 8-bit complement (D is 253), '.' 255, others -1. hp_prep's shift
// table drives hp_scan.
int getclass(int c) {
    switch (c) {
    case 'a': return 1;
    case 'd': return 2;
    case 'w': return 3;
    case 's': return 4;
    case 'p': return 8;
    case 'c': return 16;
    case '.': return 255;
    case 'A': return 254;
    case 'D': return 253;
    case 'W': return 252;
    case 'S': return 251;
    case 'P': return 247;
    case 'C': return 239;
    default: return -1;
    }
}

static int hexdigit(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

static bool is_blank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Decodes hex pairs until a '|' or the end, skipping blanks and dashes only between pairs, storing
// at most *inout bytes. On success *inout becomes the byte count and the return is the characters
// left from the stopping point, so a positive result means a closing '|' was found: "41 42|x" with
// len 7 stores 2 bytes and returns 2. A non-hex character, an odd digit or too many bytes return
// -1 with *inout unchanged.
int hexpipe(const char *s, int len, uint8_t *out, int *inout) {
    int max = *inout, n = 0, i = 0;
    for (; i < len; i++) {
        int c = (unsigned char)s[i];
        if (c == '|') break;
        if (is_blank(c) || c == '-') continue;
        int h = hexdigit(c);
        int l = i + 1 < len ? hexdigit((unsigned char)s[i + 1]) : -1;
        if (h < 0 || l < 0) return -1;
        if (n >= max) return -1;
        out[n++] = (uint8_t)(h * 16 + l);
        i++;
    }
    *inout = n;
    return len - i;
}

static bool class_letter(int c) {
    switch (c) {
    case 'a': case 'd': case 'w': case 's': case 'p': case 'c':
    case 'A': case 'D': case 'W': case 'S': case 'P': case 'C':
    case '.':
        return true;
    default:
        return false;
    }
}

// Masks are 32 bits wide; shifting a mask by its whole width or more leaves nothing.
static uint32_t shl(uint32_t v, int n) { return n >= 32 ? 0 : v << n; }
// ones(3) is 7 and ones(0) is 0.
static uint32_t ones(int n) { return n >= 32 ? 0xffffffffu : (1u << n) - 1; }

// Grows by half the capacity plus 128 and zeroes the new records: cap 128 with count 10 has 118
// spare and becomes 320. The array may move, so callers must reload record pointers afterwards.
void grow_tag(zqx_tagblk *t) {
    // Room for the record at index count and the one after it.
    if (t->cap - t->count < 128 || !t->recs) {
        uint32_t ncap = t->cap + t->cap / 2 + 128;
        t->recs = (zqx_patrule *)xrealloc(t->recs, (size_t)ncap * sizeof(zqx_patrule));
        memset(t->recs + t->cap, 0, (size_t)(ncap - t->cap) * sizeof(zqx_patrule));
        t->cap = ncap;
    }
}

// Fills the record at index count and writes its bytes into pi->pool at that record's pool offset,
// returning runlen plus this segment's length, or -1 after errf. cont is nonzero for segments
// after the first; such a call may fold trailing classes into the previous record instead.
int parsepat(zqx_pinfo *pi, const char *pat, int len, int runlen, int cont) {
    zqx_tagblk *t = &pi->tags[pi->curtag];
    uint32_t ri = t->count;
    std::vector<uint8_t> &pool = pi->pool;
    uint32_t base = t->recs[ri].pool;
    int i = 0, n = 0;
    // Grows the pool on demand; at counts bytes from this record's pool offset.
    auto put = [&](int at, uint8_t b) {
        if ((size_t)base + (size_t)at >= pool.size()) pool.resize((size_t)base + (size_t)at + 1);
        pool[base + at] = b;
    };

    // 1. leading classes
    while (i < len && pat[i] == '\\') {
        if (i + 1 >= len) {
            errf(pi, "trailing \\ on pattern");
            return -1;
        }
        int cls = getclass((unsigned char)pat[i + 1]);
        if (cls < 0) break;
        put(n++, (uint8_t)cls);
        i += 2;
    }

    // 2. nothing but classes
    if (i >= len) {
        // Classes alone are allowed only after a fixed segment; they become the previous record's
        // trailing bytes, which works because the caller set this pool offset right after that
        // record's bytes.
        if (!cont) {
            errf(pi, "invalid pattern: has only char class content and no fixed string part");
            return -1;
        }
        zqx_patrule *p = &t->recs[ri - 1];
        if (t->ncounters >= ZQC_MAXCOUNTERS) {
            errf(pi, "too many counters");
            return -1;
        }
        p->trail = (uint8_t)n;
        p->len = (uint8_t)(p->len + n);
        p->runlen = (uint8_t)(p->runlen + n);
        // Class positions are 1 bits at the low end: an empty mask with n of 2 becomes 3. The
        // segment mark's bit 0 is cleared, shifted, and set again at the new last byte.
        p->classmask = shl(p->classmask, n) | ones(n);
        p->segmask = shl(p->segmask & ~1u, n) + 1;
        // Each trailing-class record gets its own counter number, and owner maps that number back
        // to the record index.
        t->ncounters++;
        p->counter = (uint16_t)t->ncounters;
        t->owner[t->ncounters] = ri - 1;
        // Undoes the caller's count increment; the caller reads the unchanged count as no
        // continuation.
        memset(&t->recs[ri], 0, sizeof(zqx_patrule));
        t->count--;
        return runlen + n;
    }

    // 3. fixed part
    int fixed = 0;
    // Literals and the escapes for newline, carriage return, a hex byte, pipe and backslash fill
    // the fixed part after the n class bytes; a class escape stops it and leaves the rest to an
    // extension.
    while (i < len) {
        int c = (unsigned char)pat[i];
        if (c == '\\') {
            if (i + 1 >= len) {
                errf(pi, "missing escape char");
                return -1;
            }
            int e = (unsigned char)pat[i + 1];
            if (e == 'n') {
                put(n + fixed++, '\n');
                i += 2;
            } else if (e == 'r') {
                put(n + fixed++, '\r');
                i += 2;
            } else if (e == 'x') {
                // At least two characters must follow the x, and both must be hex digits.
                if (len - (i + 2) < 2) {
                    errf(pi, "missing escaped hex byte");
                    return -1;
                }
                int h = hexdigit((unsigned char)pat[i + 2]), l = hexdigit((unsigned char)pat[i + 3]);
                if (h < 0 || l < 0) {
                    errf(pi, "invalid escaped hex byte");
                    return -1;
                }
                put(n + fixed++, (uint8_t)(h * 16 + l));
                i += 4;
            } else if (e == '|' || e == '\\') {
                put(n + fixed++, (uint8_t)e);
                i += 2;
            } else if (class_letter(e)) {
                break;
            } else {
                errf(pi, "unrecognised escape sequence");
                return -1;
            }
        } else if (c == '|') {
            // buf has room for any byte count the rest of the text could yield; a run with no
            // closing pipe or no bytes, as in "||", is refused.
            std::vector<uint8_t> buf((size_t)len + 1);
            int got = len;
            int left = hexpipe(pat + i + 1, len - i - 1, buf.data(), &got);
            if (left <= 0 || got == 0) {
                errf(pi, "parse error in hexpipe");
                return -1;
            }
            // stop indexes the closing pipe, found by subtracting what hexpipe left from what it
            // was given.
            int stop = i + 1 + (len - i - 1 - left);
            if (pat[stop] != '|') {
                errf(pi, "unterminated hexpipe");
                return -1;
            }
            for (int k = 0; k < got; k++) put(n + fixed++, buf[k]);
            i = stop + 1;
        } else {
            put(n + fixed++, (uint8_t)c);
            i++;
        }
    }

    // 4. this segment's record
    int L = n + fixed;
    // Lengths are kept in 8 bits, so a segment holds 1 to 255 bytes.
    if (L == 0 || L > 255) {
        errf(pi, "parse error in pattern");
        return -1;
    }
    zqx_patrule *r = &t->recs[ri];
    r->len = (uint8_t)L;
    r->lead = (uint8_t)n;
    r->trail = 0;
    bool off = (r->flags & 0x01) != 0;
    // Nonzero distances grow by this segment's length, one less when flag 0x01 is set; zero stays
    // zero.
    if (r->distmin) r->distmin = (uint16_t)(r->distmin + L - (off ? 1 : 0));
    if (r->distmax) r->distmax = (uint16_t)(r->distmax + L - (off ? 1 : 0));
    r->runlen = (uint8_t)(runlen + L);
    // Example: an empty mask with 2 leading classes and L 5 becomes 0b11000, earlier bytes in
    // higher bits and fixed bytes as 0. The segment mask shifts by L with bit 0 marking this
    // segment's last byte.
    r->classmask = shl(shl(r->classmask, n) | ones(n), L - n);
    r->segmask = shl(r->segmask, L) + 1;

    // 5.
    if (i >= len) return runlen + L;

    // 6. an extended pattern: this record is counted and a copy continues after its bytes
    if (!cont) {
        pi->extcount++;
        if (pi->extcount > 15) {
            errf(pi, "too many extended patterns in filter(%d)", (int)pi->extcount);
            return -1;
        }
        r->extnum = (uint8_t)pi->extcount;
    }
    // The next segment goes into a copy at count whose pool offset lies just past this segment's
    // bytes, so its masks and distances continue from this record's values.
    t->count++;
    grow_tag(t);
    r = &t->recs[ri];
    t->recs[ri + 1] = *r;
    t->recs[ri + 1].pool = r->pool + (uint32_t)L;
    // The init mark stays on the rule's first record: an init rule is counted once for its tag (its init
    // number and its one appended record), however many segments its pattern has.
    t->recs[ri + 1].flags &= (uint8_t)~0x08;
    // The first record's run length restarts at 0 and the next segment is given 0; later segments
    // pass on the run length so far.
    if (!cont) r->runlen = 0;
    int rc = parsepat(pi, pat + i, len - i, cont ? t->recs[ri].runlen : 0, 1);
    if (rc < 0) return -1;
    r = &t->recs[ri];
    // If the recursive call kept its record, this one is marked continued; if it only folded
    // trailing classes back, a first record returns its extended-pattern number.
    if (t->count > ri) {
        r->cont |= 1;
    } else if (!cont) {
        pi->extcount--;
        r->extnum = 0;
    }
    return runlen + L;
}

/* ---- Horspool ---- */

void hp_prep(const uint8_t *pat, uint32_t m, zqx_hpstr *rec, int nocase) {
    // Every byte shifts by m, each pattern byte but the last by its distance from the end, later
    // occurrences winning: "abcab" gives a 1, b 3, c 2 and 5 elsewhere. With nocase both letter
    // cases get the shift, but hp_scan compares lowered text with pat as given, so pat must
    // already be lowercase.
    for (int c = 0; c < 256; c++) rec->shift[c] = m;
    for (uint32_t j = 0; j + 1 < m; j++) {
        uint8_t b = pat[j];
        if (nocase) b = trlower[b];
        rec->shift[b] = m - 1 - j;
        if (nocase) rec->shift[trupper[b]] = m - 1 - j;
    }
    rec->m = m;
    rec->nocase = nocase ? 1 : 0;
}

// Returns the offset just past the first match starting at or after start, or -1 when none fits or
// m is 0. Example: "abcab" in "xxabcab" from 0 fails at window 0, shifts 2 for the c at offset 4,
// and returns 7. 64-bit offsets keep b + m from overflowing.
int hp_scan(const zqx_hpstr *rec, const uint8_t *pat, const uint8_t *text, uint32_t len, uint32_t start) {
    uint64_t m = rec->m;
    if (m == 0) return -1;
    for (uint64_t b = start; b + m <= len;) {
        int64_t j = (int64_t)m - 1;
        while (j >= 0) {
            uint8_t t = text[b + (uint64_t)j];
            if (rec->nocase) t = trlower[t];
            if (t != pat[j]) break;
            j--;
        }
        if (j < 0) return (int)(b + m);
        // The shift uses the raw last byte of the window; a zero entry becomes 1 so the scan
        // always advances.
        uint32_t s = rec->shift[text[b + m - 1]];
        b += s ? s : 1;
    }
    return -1;
}
