/*
 * Checks match_wildcard_utf8 against tables of pattern, text and expected result: '*' matches any
 * run of characters, separators and the empty run included, '?' matches exactly one UTF-8
 * character whatever its byte length, and other characters match literally and case-sensitively.
 * Invalid UTF-8 in either argument and null pointers give 0. A long text with many stars must
 * still be answered, and quarn_test_calls counts every call, null ones included, until
 * quarn_test_reset clears it.
 */
#include <string>

#include <gtest/gtest.h>

#include "quarn_test.h"

namespace {

struct Case {
    const char *pattern;
    const char *text;
    int match;
};

TEST(Quarn, MatchesByTheDocumentedSyntax)
{
    const Case cases[] = {
        {"/usr/sap/*/*/exe/disp+work", "/usr/sap/A1/D00/exe/disp+work", 1},
        {"/usr/sap/*/*/exe/disp+work", "/usr/sap/A1/exe/disp+work", 0},
        {"*", "", 1},
        {"*", "/a/b/c", 1},               // '*' crosses separators
        {"/data/*", "/data/", 1},         // and may be empty
        {"/data/*", "/data", 0},
        {"?", "\xC3\xA9", 1},             // one character of two bytes
        {"??", "\xC3\xA9", 0},
        {"?", "\xF0\x9F\x98\x80", 1},     // four bytes
        {"a?c", "abc", 1},
        {"a?c", "ac", 0},
        {"T?T", "TXT", 1},
        {"t?t", "TXT", 0},                // literals are case-sensitive
        {"exe", "EXE", 0},
        {"*.exe", "a.b.exe", 1},
        {"*a*b", "aaaacb", 1},
        {"*a*b", "aaaabc", 0},
        {"a*", "a", 1},
        {"", "", 1},
        {"", "a", 0},
        {"\xC3\xA9*", "\xC3\xA9t\xC3\xA9", 1},
    };
    // The streamed message names the pattern and text of any row that fails.
    for (const Case &c : cases)
        EXPECT_EQ(c.match, match_wildcard_utf8(c.pattern, c.text)) << c.pattern << " ~ " << c.text;
}

TEST(Quarn, RefusesNullAndInvalidUtf8)
{
    const Case cases[] = {
        {"*", "\xC3", 0},                 // truncated sequence
        {"*", "a\x80z", 0},               // stray continuation byte
        {"*", "\xC0\xAF", 0},             // overlong "/"
        {"*", "\xED\xA0\x80", 0},         // surrogate
        {"*", "\xF4\x90\x80\x80", 0},     // above U+10FFFF
        {"\xFF*", "abc", 0},              // invalid pattern
    };
    // Each row expects 0: a malformed sequence in the text, or in the pattern, rejects the match
    // even though '*' would otherwise accept anything.
    for (const Case &c : cases)
        EXPECT_EQ(c.match, match_wildcard_utf8(c.pattern, c.text)) << c.pattern;
    EXPECT_EQ(0, match_wildcard_utf8(nullptr, "a"));
    EXPECT_EQ(0, match_wildcard_utf8("*", nullptr));
}

TEST(Quarn, ManyStarsStayPolynomial)
{
    // A recursive matcher needs exponential time here; the iterative one answers at once.
    std::string text(100000, 'a');
    // A text of only 'a' never ends in 'b', so every placement of the stars fails and the matcher
    // must answer 0.
    EXPECT_EQ(0, match_wildcard_utf8("*a*a*a*a*a*a*a*b", text.c_str()));
    // With a trailing star the seven 'a' literals match the first seven characters and the star
    // takes the rest.
    EXPECT_EQ(1, match_wildcard_utf8("*a*a*a*a*a*a*a*", text.c_str()));
}

TEST(Quarn, CountsCalls)
{
    quarn_test_reset();
    EXPECT_EQ(0ul, quarn_test_calls());
    match_wildcard_utf8("a", "a");
    // A call with null arguments still counts, so the total is 2.
    match_wildcard_utf8(nullptr, nullptr);
    EXPECT_EQ(2ul, quarn_test_calls());
    quarn_test_reset();
    EXPECT_EQ(0ul, quarn_test_calls());
}

}  // namespace
