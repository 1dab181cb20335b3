// Groups answer "which literal starts here" with one index lookup on the first byte after the prefix that
// all entries share, then compare only the few entries with that byte. They never allocate while matching.
#include "sapscan_strings.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

// Pins the layout the header promises for bt_str and bt_tag: any change that moves text, len or id
// in either struct, or changes their size, stops the build.
static_assert(sizeof(bt_str) == sizeof(bt_tag), "tag rows and search strings share one layout");
static_assert(offsetof(bt_str, text) == offsetof(bt_tag, text), "tag rows and search strings share one layout");
static_assert(offsetof(bt_str, len) == offsetof(bt_tag, len), "tag rows and search strings share one layout");
static_assert(offsetof(bt_str, id) == offsetof(bt_tag, id), "tag rows and search strings share one layout");

namespace {

// UTF-16LE wins when both UTF-16 bits are set, and with neither bit the literal is prepared as
// UTF-8.
inline int options_enc(unsigned options)
{
    if (options & BT_STR_UTF16LE)
        return BT_ENC_UTF16LE;
    if (options & BT_STR_UTF16BE)
        return BT_ENC_UTF16BE;
    return BT_ENC_UTF8;
}

// Only 'A'..'Z' change; every other byte, including those at 0x80 and above, comes back unchanged.
inline uint8_t lower(uint8_t b) { return (b >= 'A' && b <= 'Z') ? (uint8_t)(b | 0x20) : b; }

// Compares n bytes of input against prepared text; a mask byte of 0x20 folds an ASCII letter.
inline unsigned pair_key(uint8_t a, uint8_t b) { return (((unsigned)a << 4) ^ (unsigned)b) & 4095u; }

// At a masked position exactly two input bytes pass: for a prepared 'r' (0x72), both 'r' and 'R'
// (0x52) OR with 0x20 to 0x72. Where the mask byte is 0, the compare is exact.
inline bool same_bytes(const uint8_t *in, const uint8_t *text, const uint8_t *mask, int n)
{
    if (!mask)
        return memcmp(in, text, (size_t)n) == 0;
    for (int i = 0; i < n; i++)
        if ((uint8_t)(in[i] | mask[i]) != text[i])
            return false;
    return true;
}

}  // namespace

extern "C" {

// Every failure leaves *str zeroed, so a failed string counts as empty and bt_str_match reports no
// match for it.
int bt_str_init(bt_str *str, const char *text, int len, unsigned options)
{
    memset(str, 0, sizeof(*str));
    if (text == nullptr || len <= 0)
        return -22;
    int enc = options_enc(options);
    int cap = enc == BT_ENC_UTF8 ? len : 2 * len;
    // The prepared length must fit the 8-bit len field. A UTF-16 string takes two bytes per source
    // byte, so 128 source bytes give 256 and are refused.
    if (cap > 255)
        return -22;
    uint8_t *buf = (uint8_t *)malloc((size_t)cap);
    if (!buf)
        return -12;
    int out = len;
    if (enc == BT_ENC_UTF8) {
        memcpy(buf, text, (size_t)len);
    } else {
        // out starts at the capacity and is the value len is set to afterwards. The string is
        // refused unless bt_convert reports every source byte used.
        out = cap;
        int used = bt_convert((const uint8_t *)text, len, BT_ENC_UTF8, buf, &out, enc);
        if (used != len) {
            free(buf);
            return -22;
        }
    }
    uint8_t *mask = nullptr;
    if (options & BT_STR_NOCASE) {
        mask = (uint8_t *)calloc(1, (size_t)out);
        if (!mask) {
            free(buf);
            return -12;
        }
        int w = bt_unit_width(enc);
        // Only the byte of a unit that holds the ASCII letter is lowered and masked. For "Rem" in
        // UTF-16LE, if is_letter_char accepts each unit, offsets 0, 2 and 4 become 72 65 6D and
        // the mask holds 0x20 there.
        int lo = enc == BT_ENC_UTF16BE ? 1 : 0;  // byte of the unit that holds an ASCII letter
        for (int i = 0; i + w <= out; i += w) {
            if (is_letter_char(buf + i, enc)) {
                buf[i + lo] = lower(buf[i + lo]);
                mask[i + lo] = 0x20;
            }
        }
    }
    str->text = buf;
    str->mask = mask;
    str->len = (uint8_t)out;
    return 0;
}

// Because it zeroes afterwards, a second fini, or a fini after a failed init, frees only null
// pointers.
void bt_str_fini(bt_str *str)
{
    free(str->text);
    free(str->mask);
    memset(str, 0, sizeof(*str));
}

// An empty string (a failed build) never matches: 0 bytes compared must not count as a hit.
int bt_str_match(const bt_str *str, const uint8_t *pos, int avail, int *matched)
{
    *matched = 0;
    // Results: 1 means no match at pos. 0 with *matched 1 means the whole string is there. 0 with
    // *matched 0 means there are too few bytes to tell, and the caller waits for more.
    if (str->len == 0 || str->text == nullptr)
        return 1;
    // A short tail is answered "wait" without comparing anything, even when its first byte already
    // differs.
    if (avail < (int)str->len)
        return 0;
    if (!same_bytes(pos, str->text, str->mask, str->len))
        return 1;
    *matched = 1;
    return 0;
}

// memchr jumps to each occurrence of the key byte, and bt_str_match judges the unit start found
// there. The first candidate's offset is returned, with *matched telling a full match from one cut
// off by the end. If there is none, the result is len.
int bt_str_search(const bt_str *str, const uint8_t *buf, int len, int enc, int *matched)
{
    len = bt_cut_len(len, enc);
    *matched = 0;
    if (str->len == 0 || str->text == nullptr || len <= 0)
        return len < 0 ? 0 : len;
    int w = bt_unit_width(enc);
    // In UTF-16BE the ASCII byte is the second of its unit, so the search keys on text[1] and
    // later steps back one byte to the unit start.
    uint8_t first = enc == BT_ENC_UTF16BE ? (str->len > 1 ? str->text[1] : 0) : str->text[0];
    int pos = 0;
    while (pos < len) {
        const uint8_t *hit = (const uint8_t *)memchr(buf + pos, first, (size_t)(len - pos));
        if (!hit)
            break;
        int off = (int)(hit - buf);
        int start = off;
        if (enc == BT_ENC_UTF16LE) {
            // In UTF-16LE a hit at an odd offset, or one not followed by 0, is not an ASCII unit,
            // so the search resumes one byte on.
            if ((off & 1) || buf[off + 1] != 0) {
                pos = off + 1;
                continue;
            }
        } else if (enc == BT_ENC_UTF16BE) {
            if (!(off & 1) || buf[off - 1] != 0) {
                pos = off + 1;
                continue;
            }
            start = off - 1;
        }
        int m;
        if (bt_str_match(str, buf + start, len - start, &m) == 0) {
            *matched = m;
            return start;
        }
        // After a rejected candidate, the search resumes one unit past that candidate's start.
        pos = start + w;
    }
    return len;
}

void bt_gstrs_fini(bt_gstrs *group)
{
    if (group->entries) {
        for (uint32_t i = 0; i < group->count; i++)
            bt_str_fini(&group->entries[i]);
        free(group->entries);
    }
    memset(group, 0, sizeof(*group));
}

// If an entry fails, count holds only the entries already built, so the fini in bt_gstrs_init
// frees exactly those.
int setup_gstrs(bt_gstrs *group, const bt_tag *table, int count, unsigned options)
{
    bt_str *entries = (bt_str *)calloc((size_t)count, sizeof(bt_str));
    if (!entries)
        return -1;
    group->entries = entries;
    group->min_len = 0xFFFFFFFFu;
    for (int i = 0; i < count; i++) {
        if (bt_str_init(&entries[i], table[i].text, table[i].len, options & (BT_STR_NOCASE | BT_STR_UTF16LE |
                                                                              BT_STR_UTF16BE)) != 0) {
            group->count = (uint32_t)i;
            return -1;
        }
        entries[i].id = table[i].id;
        group->count = (uint32_t)(i + 1);
        group->max_len = std::max<uint32_t>(group->max_len, entries[i].len);
        group->min_len = std::min<uint32_t>(group->min_len, entries[i].len);
    }
    // Sorting by bytes, shorter first, makes entries that share a byte after the prefix
    // contiguous. It also puts an entry before any longer entry it begins, so "<!--" comes ahead
    // of "<!--[if".
    std::sort(entries, entries + count, [](const bt_str &a, const bt_str &b) {
        int n = std::min(a.len, b.len);
        int c = memcmp(a.text, b.text, (size_t)n);
        return c != 0 ? c < 0 : a.len < b.len;
    });
    // At least one byte of every entry stays after the prefix, so the index always has a byte to look at.
    uint32_t prefix = 32;
    // The prefix is what every entry shares with the first sorted entry, capped at 32 (the array
    // size) and at each entry's len - 1. Every event name begins "on", so that group has a prefix
    // of 2 and indexes "onclick" under 'c'.
    for (int i = 0; i < count; i++) {
        uint32_t common = 0;
        uint32_t lim = std::min<uint32_t>(entries[i].len, entries[0].len);
        while (common < lim && entries[i].text[common] == entries[0].text[common])
            common++;
        prefix = std::min(prefix, common);
        prefix = std::min<uint32_t>(prefix, entries[i].len - 1u);
    }
    group->prefix_len = prefix;
    memcpy(group->prefix, entries[0].text, prefix);
    if (entries[0].mask)
        memcpy(group->prefix_mask, entries[0].mask, prefix);
    // index holds position + 1, so 0 means no entry. The first entry of a run records itself as
    // run_end, and each later entry in the run pushes it one further; this works only because the
    // runs are contiguous.
    for (int i = 0; i < count; i++) {
        uint8_t b = entries[i].text[prefix];
        if (group->index[b] == 0) {
            group->index[b] = (uint8_t)(i + 1);
            entries[i].run_end = (uint8_t)i;
        } else {
            entries[group->index[b] - 1].run_end++;
        }
    }
    // The prepared bytes are lowercase, so each uppercase slot copies its lowercase slot and input
    // in either case reaches the run.
    if (options & BT_STR_NOCASE)
        for (int c = 'a'; c <= 'z'; c++)
            group->index[c - 0x20] = group->index[c];
    // Where an entry longer than the input counts without a compare, the pairs cannot tell.
    if (!(options & BT_GSTRS_ASSUME_LONG)) {
        const uint8_t fold = (options & BT_STR_NOCASE) ? 0x20 : 0;
        for (int i = 0; i < count; i++) {
            const uint8_t a = entries[i].text[prefix] | fold;
            // In the leading-tags group ("<" prefix), "<a" has length 2, so every pair ('a', x) is
            // set and the filter lets any byte after "<a" through.
            if (entries[i].len < prefix + 2) {
                for (int b = 0; b < 256; b++)  // ends at its index byte: whatever follows
                    group->pairs[pair_key(a, (uint8_t)(b | fold)) >> 6] |= 1ull << (pair_key(a, (uint8_t)(b | fold)) & 63);
                continue;
            }
            // The key is 12 bits, selecting word k >> 6 and bit k & 63. For the pair 'o', 'n',
            // 0x6F0 ^ 0x6E = 0x69E = 1694, which is word 26, bit 30. Pairs can share a key, so the
            // filter may pass input that no entry matches, but it never rejects input that does
            // match.
            const unsigned k = pair_key(a, entries[i].text[prefix + 1] | fold);
            group->pairs[k >> 6] |= 1ull << (k & 63);
        }
        // With BT_GSTRS_ASSUME_LONG, pairs_ready stays 0 from the memset, and bt_gstrs_match skips
        // the filter.
        group->pairs_ready = 1;
    }
    return 0;
}

int bt_gstrs_init(bt_gstrs *group, const bt_tag *table, int count, unsigned options)
{
    memset(group, 0, sizeof(*group));
    // The entry limit follows from index and run_end being 8 bits wide. A rejected or failed group
    // stays empty and never matches.
    if (table == nullptr || count <= 0 || count > BT_GSTRS_MAX_ENTRIES)
        return -22;
    group->flags = options;
    if (setup_gstrs(group, table, count, options) != 0) {
        bt_gstrs_fini(group);
        return -1;
    }
    return 0;
}

// Returns 1 when nothing can start here and 0 otherwise. *entry is written only on a full match or
// cleared for a wait, so the caller must set it before the call, as scan_swift does with nullptr.
int bt_gstrs_match(const bt_gstrs *group, const uint8_t *pos, int avail, int accept_shorter, const bt_str **entry)
{
    // An empty group (a failed build) never matches and never reads input.
    if (group->count == 0 || group->entries == nullptr)
        return 1;
    // Fewer bytes than the shortest entry: the answer is "wait" and no input is read.
    if (avail < (int)group->min_len)
        return 0;
    uint32_t plen = group->prefix_len;
    if (!same_bytes(pos, group->prefix, (group->flags & BT_STR_NOCASE) ? group->prefix_mask : nullptr, (int)plen))
        return 1;
    int first = group->index[pos[plen]];
    if (first == 0)
        return 1;
    // The pair filter runs only when both bytes after the prefix are present.
    if (group->pairs_ready && avail >= (int)plen + 2) {
        const uint8_t fold = (group->flags & BT_STR_NOCASE) ? 0x20 : 0;
        const unsigned k = pair_key(pos[plen] | fold, pos[plen + 1] | fold);
        if (!((group->pairs[k >> 6] >> (k & 63)) & 1))
            return 1;
    }
    first--;
    int last = group->entries[first].run_end;
    int result = 1;
    // The whole run is walked, so the last full match wins. For "<!--[if" in the script group,
    // "<!--" matches first and "<!--[if" then replaces it, giving the longest match unless
    // BT_GSTRS_FIRST stops at the first.
    for (int i = first; i <= last; i++) {
        const bt_str *e = &group->entries[i];
        // For an entry longer than the input, ASSUME_LONG counts it as possible without comparing.
        // Otherwise the bytes present must agree. Without accept_shorter, *entry is cleared so the
        // caller waits instead of taking a shorter match found earlier in the run.
        if ((int)e->len > avail) {
            if (group->flags & BT_GSTRS_ASSUME_LONG) {
                result = 0;
            } else if (same_bytes(pos + plen, e->text + plen, e->mask ? e->mask + plen : nullptr,
                                  avail - (int)plen)) {
                result = 0;
                if (!accept_shorter)
                    *entry = nullptr;
            }
        } else if (same_bytes(pos + plen, e->text + plen, e->mask ? e->mask + plen : nullptr, (int)e->len - (int)plen)) {
            *entry = e;
            result = 0;
            if (group->flags & BT_GSTRS_FIRST)
                return 0;
        }
    }
    return result;
}

}  // extern "C"
