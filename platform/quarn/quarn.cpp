// Wildcard matcher over UTF-8 texts: '*' any run, '?' one character, everything else literal.
#include "quarn_test.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace {

std::atomic<unsigned long> g_calls{0};

// The test hook and its argument, swapped together under one lock so a call never pairs one with the other's.
std::mutex g_hook_mutex;
quarn_test_hook_fn g_hook = nullptr;
void *g_hook_arg = nullptr;

// Byte length of the well-formed UTF-8 character at s (s[0] != 0), or 0 when it is malformed: bad lead
// byte, missing or bad continuation bytes, overlong forms, surrogates and code points above U+10FFFF.
size_t CharLen(const unsigned char *s)
{
    unsigned char c = s[0];
    if (c < 0x80)
        return 1;
    size_t n;
    unsigned long cp;
    if (c >= 0xC2 && c <= 0xDF)
        n = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF)
        n = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4)
        n = 4, cp = c & 0x07;
    else
        return 0;
    for (size_t i = 1; i < n; i++) {
        if ((s[i] & 0xC0) != 0x80)  // also stops at the terminating NUL
            return 0;
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

bool ValidUtf8(const unsigned char *s)
{
    while (*s) {
        size_t n = CharLen(s);
        if (n == 0)
            return false;
        s += n;
    }
    return true;
}

// Both texts are valid UTF-8, so every position stepped to below starts a character.
bool Match(const unsigned char *p, const unsigned char *t)
{
    const unsigned char *star = nullptr;  // the pattern just after the last '*'
    const unsigned char *mark = nullptr;  // where that '*' run currently ends in the text
    while (*t) {
        if (*p == '*') {
            while (*p == '*')
                p++;
            star = p;
            mark = t;
            continue;
        }
        size_t tn = CharLen(t);
        if (*p == '?') {
            p++;
            t += tn;
            continue;
        }
        if (*p != '\0') {
            size_t pn = CharLen(p);
            if (pn == tn && std::memcmp(p, t, pn) == 0) {
                p += pn;
                t += tn;
                continue;
            }
        }
        if (star == nullptr)
            return false;
        // Let the last '*' take one more character and retry the rest of the pattern from there.
        mark += CharLen(mark);
        p = star;
        t = mark;
    }
    while (*p == '*')
        p++;
    return *p == '\0';
}

}  // namespace

extern "C" {

QUARN_API int match_wildcard_utf8(const char *pattern, const char *text)
{
    g_calls.fetch_add(1, std::memory_order_relaxed);
    quarn_test_hook_fn hook;
    void *hook_arg;
    {
        std::lock_guard<std::mutex> guard(g_hook_mutex);
        hook = g_hook;
        hook_arg = g_hook_arg;
    }
    if (hook != nullptr)
        hook(pattern, text, hook_arg);
    if (pattern == nullptr || text == nullptr)
        return 0;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(pattern);
    const unsigned char *t = reinterpret_cast<const unsigned char *>(text);
    if (!ValidUtf8(p) || !ValidUtf8(t))
        return 0;
    return Match(p, t) ? 1 : 0;
}

QUARN_API unsigned long quarn_test_calls(void)
{
    return g_calls.load();
}

QUARN_API void quarn_test_reset(void)
{
    g_calls.store(0);
}

QUARN_API void quarn_test_set_hook(quarn_test_hook_fn hook, void *arg)
{
    std::lock_guard<std::mutex> guard(g_hook_mutex);
    g_hook = hook;
    g_hook_arg = arg;
}

}  // extern "C"
