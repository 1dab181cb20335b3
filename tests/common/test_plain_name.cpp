#include <gtest/gtest.h>

#include <string>

#include "qelo_plain_name.h"

namespace {

TEST(PlainName, OnlyOneNonEmptyComponentThatFitsItsBuffer)
{
    struct Case {
        const char *name;
        size_t size;
        int plain;
    } cases[] = {
        {"0000-0000-0000", 48, 1},
        {"abc123", 7, 1},   // NUL is the 7th byte
        {"abc123", 6, 0},   // no NUL within 6 bytes
        {"...", 48, 1},     // only "." and ".." are special
        {".hidden", 48, 1},
        {"", 48, 0},
        {".", 48, 0},
        {"..", 48, 0},
        {"a/b", 48, 0},
        {"/abs", 48, 0},
        {"../../x", 48, 0},
        {"trailing/", 48, 0},
        {"x", 0, 0},
        {nullptr, 48, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(qelo_is_plain_name(c.name, c.size), c.plain) << (c.name ? c.name : "NULL") << " size " << c.size;
}

TEST(PlainName, ReadsNoFurtherThanItsBuffer)
{
    // A buffer with no NUL at all: the test must stop at its end (ASan would see an overread).
    char *buf = new char[64];
    std::string(64, 'a').copy(buf, 64);
    EXPECT_EQ(qelo_is_plain_name(buf, 64), 0);
    buf[63] = '\0';
    EXPECT_EQ(qelo_is_plain_name(buf, 64), 1);
    delete[] buf;
}

}  // namespace
