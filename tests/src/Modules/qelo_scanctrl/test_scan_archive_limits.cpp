// The configuration's archive limits on the scan road: the engine refuses the members past them, and the
// scan counts what it refused as unscannable instead of extracting it.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "scan_file_fixture.h"
#include "scanctrl_am_engine_scan.h"

namespace {

class ArchiveLimits : public sftest::ScanFileTest {
protected:
    // Twelve members; only the last one carries the test string.
    std::string TwelveMembers()
    {
        std::vector<std::pair<std::string, std::string>> members;
        for (int i = 0; i < 11; i++)
            members.push_back({"m" + std::to_string(i), "plain member\n"});
        members.push_back({"m11", sftest::Eicar()});
        return File("twelve.zip", Zip(members));
    }
    sftest::ResultPtr Scan(const std::string &path)
    {
        sftest::ResultPtr r = NewResult(path, 2, 0x10);  // error entries for archive members
        auto io = Plugin(path);
        EXPECT_EQ(0, am_engine_scanfile_local(io.get(), Engine(), path.c_str(), r.get()));
        return r;
    }
};

TEST_F(ArchiveLimits, MembersPastTheConfiguredCountAreUnscannable)
{
    ASSERT_EQ(10, config->extract_file_count);
    sftest::ResultPtr r = Scan(TwelveMembers());
    EXPECT_EQ(4, r->virus_found);  // unscannable, and the test string past the limit is never seen
    EXPECT_EQ(0, r->nr_virus);
    EXPECT_EQ(1, r->nr_unscanable);
    EXPECT_EQ(-73, r->error_code);
    ASSERT_EQ(1, r->n_name_info);
    EXPECT_STREQ("(m10)", r->name_info_head->text);
    EXPECT_EQ(-73, r->name_info_head->status);
    EXPECT_TRUE(TempLeft().empty());
}

TEST_F(ArchiveLimits, ACountThatCoversTheArchiveScansEveryMember)
{
    config->extract_file_count = 12;
    sftest::ResultPtr r = Scan(TwelveMembers());
    EXPECT_EQ(2, r->virus_found);
    EXPECT_EQ(1, r->nr_virus);
    EXPECT_EQ(0, r->nr_unscanable);
    EXPECT_EQ(0, r->n_name_info);
}

}  // namespace
