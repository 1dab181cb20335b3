/*
 * Checks am_config_strsplit against a table of comma patterns and against its per-item length
 * limit. Each pattern runs once with blanks off and once with blanks on. Split turns each result
 * into a vector, so EXPECT_EQ compares whole splits, and a NULL result appears as {"<null>"}.
 */
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "qelo_am_config.h"

namespace {

// The items of a split, or {"<null>"} for a NULL result.
std::vector<std::string> Split(const char *text, int allow_blank)
{
    char **items = am_config_strsplit(text, allow_blank);
    if (items == nullptr)
        return {"<null>"};
    std::vector<std::string> out;
    for (int i = 0; items[i] != nullptr; i++)
        out.push_back(items[i]);
    // The caller owns the returned array and its strings, and g_strfreev releases both together.
    g_strfreev(items);
    return out;
}

using V = std::vector<std::string>;

TEST(AmConfigStrsplit, SplitsByCommaRuns)
{
    // Blanks only change the result where a comma stands at an edge. For example, "a," gives {"a"}
    // with blanks off and {"a", ""} with blanks on.
    struct Case {
        const char *text;
        V blanks_off;
        V blanks_on;
    } cases[] = {
        {"a,,b", {"a", "b"}, {"a", "b"}},
        {"a,,,b", {"a,b"}, {"a,b"}},
        {"a,", {"a"}, {"a", ""}},
        {",a", {"a"}, {"", "a"}},
        {"", {"<null>"}, {"<null>"}},
        {nullptr, {"<null>"}, {"<null>"}},
        {"a,b,c", {"a", "b", "c"}, {"a", "b", "c"}},
        {"a,,,,b", {"a,", "b"}, {"a,", "b"}},
        {"a,,,,,,b", {"a,,b"}, {"a,,b"}},
        {",", {"<null>"}, {"", ""}},
        {"a,,,", {"a,"}, {"a,"}},
        {"a,,", {"a"}, {"a", ""}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.blanks_off, Split(c.text, 0)) << (c.text ? c.text : "NULL");
        EXPECT_EQ(c.blanks_on, Split(c.text, 1)) << (c.text ? c.text : "NULL");
    }
}

TEST(AmConfigStrsplit, ItemOf1024CharactersFailsTheWholeSplit)
{
    // 1023 characters is the longest item that is kept. One more character makes the whole split
    // NULL, wherever the item stands and with blanks on or off.
    std::string kept(1023, 'x');
    EXPECT_EQ(V({"a", kept}), Split(("a," + kept).c_str(), 0));
    std::string too_long(1024, 'x');
    EXPECT_EQ(V({"<null>"}), Split(("a," + too_long + ",b").c_str(), 0));
    EXPECT_EQ(V({"<null>"}), Split((too_long + ",b").c_str(), 1));
    // Literal commas count as characters of the item.
    std::string with_comma(1022, 'x');
    // 1022 x's, one literal comma and the y make an item of 1024 characters.
    EXPECT_EQ(V({"<null>"}), Split((with_comma + ",,,y").c_str(), 0));
    EXPECT_EQ(V({with_comma + ","}), Split((with_comma + ",,,").c_str(), 0));
}

}  // namespace
