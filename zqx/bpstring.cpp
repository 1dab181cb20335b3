// Bit-parallel regular expressions of the payload type language: at most 32 positions, optional (?),
// repeated (+), both (*) and alternatives (|). Outside brackets "." and parentheses are literals.
#include <string.h>

#include "zqc.h"

namespace {

// Positions outside 0 to 31 give an empty mask, so bit(npos - 1) before any position adds nothing.
uint32_t bit(int p) { return p >= 0 && p < 32 ? 1u << p : 0; }

// Members of a class letter; capitals give the complement.
void fillspecial(int letter, bool members[256]) {
    bool lower = (letter >= 'a' && letter <= 'z') || letter == '.';
    // Setting bit 0x20 lowercases an ASCII letter, so 'D' shares the digit test with 'd' and only
    // the last step flips it. '.' keeps every byte and 'c' none, so 'C' keeps every byte too.
    int l = letter == '.' ? '.' : (letter | 0x20);
    for (int b = 0; b < 256; b++) {
        bool in;
        bool alpha = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
        bool digit = b >= '0' && b <= '9';
        switch (l) {
        case '.': in = true; break;
        case 'a': in = alpha; break;
        case 'd': in = digit; break;
        case 'w': in = alpha || digit; break;
        case 's': in = b == '\t' || b == '\n' || b == '\r' || b == ' '; break;
        case 'p': in = (b >= 33 && b <= 47) || (b >= 58 && b <= 64) || (b >= 91 && b <= 96) || (b >= 123 && b <= 126); break;
        default: in = false; break;  // 'c'
        }
        members[b] = lower ? in : !in;
    }
}

bool is_class(int c) {
    switch (c | 0x20) {
    case 'a': case 'd': case 'w': case 's': case 'p': case 'c': return true;
    default: return c == '.';
    }
}

int hexv(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One escape after a backslash at s[*i] (pointing at the backslash). Returns 1 with a byte, 2 with a
// class (members filled), -1 on error.
int escape(const unsigned char *s, int *i, int *byte, bool members[256]) {
    // Each NUL test comes before the following byte is read, so the scan stops at the pattern's
    // end. "\x" needs two hex digits: "\x41" gives 0x41 and advances four bytes, while "\x4" at
    // the end fails.
    int e = s[*i + 1];
    if (!e) return -1;
    if (e == '"' || e == '\\' || e == '|' || e == '?' || e == '*' || e == '+' || e == '[' || e == '^' || e == '-' ||
        e == ']') {
        *byte = e;
        *i += 2;
        return 1;
    }
    if (e == 'n' || e == 'r') {
        *byte = e == 'n' ? '\n' : '\r';
        *i += 2;
        return 1;
    }
    if (e == 'x') {
        int h = s[*i + 2] ? hexv(s[*i + 2]) : -1;
        int l = (h >= 0 && s[*i + 3]) ? hexv(s[*i + 3]) : -1;
        if (h < 0 || l < 0) return -1;
        *byte = h * 16 + l;
        *i += 4;
        return 1;
    }
    if (is_class(e)) {
        fillspecial(e, members);
        *i += 2;
        return 2;
    }
    return -1;
}

}  // namespace

// Reads the pattern up to its NUL and ignores len. Each literal, escape or set takes one position
// p, whose bit goes into b[x] for every byte x it accepts. '*' and '+' set repeat, and '*' and '?'
// set o. Returns 0, or -1 on any syntax error with rec partly filled.
int bpreg_compile(const char *pat, int len, zqx_bpreg *rec) {
    (void)len;
    memset(rec, 0, sizeof *rec);
    const unsigned char *s = (const unsigned char *)pat;
    int i = 0, npos = 0;
    bool pending_initial = false;
    int last = 0;  // 0 nothing yet, 1 a position, 2 "|", 3 "?*+"
    if (s[0] == '^') {
        rec->anchored = 1;
        i = 1;
    }
    bool open_set_first = false;
    while (s[i]) {
        int c = s[i];
        if (c == '|') {
            // '|' must follow a position, not a quantifier, and is refused when anchored. It makes
            // the previous position accepting and the next one initial: for "ab|cd", accept gets
            // bits 1 and 3 and initial gets bits 0 and 2.
            if (npos == 0 || last != 1 || rec->anchored) return -1;
            rec->accept |= bit(npos - 1);
            pending_initial = true;
            last = 2;
            i++;
            continue;
        }
        if (c == '?' || c == '*' || c == '+') {
            // A quantifier applies to the latest position and needs one before it, not a '|'.
            if (npos == 0 || last == 2) return -1;
            int p = npos - 1;
            if (c != '?') rec->repeat |= bit(p);
            if (c != '+') rec->o |= bit(p);
            last = 3;
            i++;
            continue;
        }
        if (npos >= 32) return -1;
        int p = npos++;
        if (pending_initial) rec->initial |= bit(p);
        pending_initial = false;
        last = 1;
        if (c == '\\') {
            bool members[256];
            int byte = 0;
            int k = escape(s, &i, &byte, members);
            if (k < 0) return -1;
            if (k == 1) {
                rec->b[byte] |= bit(p);
            } else {
                for (int b = 0; b < 256; b++)
                    if (members[b]) rec->b[b] |= bit(p);
            }
            continue;
        }
        if (c != '[') {
            rec->b[c] |= bit(p);
            i++;
            continue;
        }
        // A set.
        i++;
        bool negate = false, closed = false;
        bool collected[256] = {false};
        while (s[i]) {
            int m = s[i];
            if (m == ']') {
                closed = true;
                i++;
                break;
            }
            // '^' anywhere in a set negates all of it, once only. Negated members collect here,
            // and their complement is written when the set ends.
            if (m == '^') {
                if (negate) return -1;
                negate = true;
                i++;
                continue;
            }
            int lo;
            if (m == '\\') {
                bool members[256];
                int k = escape(s, &i, &lo, members);
                if (k < 0) return -1;
                if (k == 2) {
                    for (int b = 0; b < 256; b++) {
                        if (!members[b]) continue;
                        if (negate)
                            collected[b] = true;
                        else
                            rec->b[b] |= bit(p);
                    }
                    continue;
                }
            } else {
                lo = m;
                i++;
            }
            int hi = lo;
            // '-' makes a range only when a byte other than ']' follows, so "[a-]" holds 'a' and
            // '-'. An escaped range end must be a single byte, and "[z-a]" fails.
            if (s[i] == '-' && s[i + 1] && s[i + 1] != ']') {
                i++;
                if (s[i] == '\\') {
                    bool members[256];
                    int k = escape(s, &i, &hi, members);
                    if (k != 1) return -1;
                } else {
                    hi = s[i++];
                }
                if (hi < lo) return -1;
            }
            for (int b = lo; b <= hi; b++) {
                if (negate)
                    collected[b] = true;
                else
                    rec->b[b] |= bit(p);
            }
        }
        if (negate)
            for (int b = 0; b < 256; b++)
                if (!collected[b]) rec->b[b] |= bit(p);
        if (!closed) {
            // An open set is an error, unless it is the pattern's first item.
            if (p != 0) return -1;
            open_set_first = true;
            break;
        }
    }
    // A pattern may not end in a quantifier or '|', except after an open first set. An empty
    // pattern succeeds with no initial or accept bits.
    if (!open_set_first && (last == 3 || last == 2)) return -1;
    if (npos == 0) return 0;
    rec->initial |= 1;
    rec->accept |= bit(npos - 1);
    // For each run of consecutive optional positions, e gets the bit just before the run and f
    // gets the run's last bit. Optional positions 2 and 3 give e bit 1 and f bit 3: at j 3, the
    // end mark in f moves from 2 to 3.
    for (int j = 0; j < 32; j++) {
        if (!(rec->o & bit(j))) continue;
        int jm = (j + 31) % 32;
        if (rec->f & bit(jm)) {
            rec->f = (rec->f & ~bit(jm)) | bit(j);
        } else {
            rec->e |= bit(jm);
            rec->f |= bit(j);
        }
    }
    return 0;
}

// Feeds len bytes through the automaton, carrying state between calls. Returns the index of the
// byte at which an accept position became active, or -1 with state saved for the next chunk.
int bpreg_scan(const zqx_bpreg *rec, uint32_t *state, const uint8_t *s, int len) {
    uint32_t h = *state;
    for (int i = 0; i < len; i++) {
        uint32_t x = s[i];
        // Active positions advance by one, repeat positions stay, and initial positions restart.
        // Only positions that accept byte x survive.
        h = ((h << 1) | (h & rec->repeat) | rec->initial) & rec->b[x];
        uint32_t fh = rec->f | h;
        // Fills each optional run whose predecessor is active. With e bit 1, f bit 3 and h bit 1:
        // fh is 0b1010, fh - e is 0b1000, and the XOR masked by o sets bits 2 and 3. Without bit
        // 1, the borrow runs through the run and the XOR clears it.
        h = h | (rec->o & (~fh ^ (fh - rec->e)));
        if (h & rec->accept) {
            *state = h;
            return i;
        }
        // Anchored scans end at the first byte that leaves no position active, returning its index
        // with state 0. The caller tells this apart from a match because no accept bit is set.
        if (h == 0 && rec->anchored) {
            *state = 0;
            return i;
        }
    }
    *state = h;
    return -1;
}
