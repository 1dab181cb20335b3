/*
 * Tests the deep copy and free routines for real-time scan filters, arrays of filters, the config
 * that holds such an array, and the ODS command and its result, each of which carries a filter.
 * MakeFilter builds a source with null slots in its lists and a null list with a stale count. This
 * lets a copy be checked for keeping counts and null positions while owning separate storage.
 * ExpectNoLeaks after the frees checks that nothing is left over.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "qelo_rtscan_filter.h"
#include "record_test_util.h"

namespace {

// Uses calloc and strdup, keeping null entries as null slots, so the library's free routines can
// release the list and every text in it.
char **List(std::initializer_list<const char *> items)
{
    char **l = static_cast<char **>(calloc(items.size(), sizeof(char *)));
    size_t i = 0;
    for (const char *s : items)
        l[i++] = s ? strdup(s) : nullptr;
    return l;
}

qelo_rtscan_filter *MakeFilter()
{
    // calloc leaves each field not set below at zero or null, which is how exclude_exts comes to
    // be absent.
    auto *f = static_cast<qelo_rtscan_filter *>(calloc(1, sizeof(qelo_rtscan_filter)));
    f->include_exts = List({"exe", nullptr, "dll"});
    f->nr_include_ext = 3;
    f->include_dirs = List({nullptr});
    f->nr_include_dir = 1;
    // exclude_exts absent, though a stale count says otherwise: readers take a NULL list as empty
    f->nr_exclude_ext = 4;
    f->exclude_dirs = List({"/proc", "/sys"});
    f->nr_exclude_dir = 2;
    f->exclude_procs = List({nullptr, "/usr/bin/backup"});
    f->nr_exclude_proc = 2;
    f->cfg_not_scan_network_directory = 1;
    return f;
}

}  // namespace

TEST(RtscanFilter, CopyKeepsCountsAndNullPositionsWithItsOwnTexts)
{
    qelo_rtscan_filter *src = MakeFilter();
    qelo_rtscan_filter *copy = qelo_event_copy_rtscan_filter(src);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->nr_include_ext, 3u);
    ASSERT_NE(copy->include_exts, nullptr);
    // The copy has its own list and its own texts, not the source's pointers.
    EXPECT_NE(copy->include_exts, src->include_exts);
    EXPECT_STREQ(copy->include_exts[0], "exe");
    EXPECT_NE(copy->include_exts[0], src->include_exts[0]);
    EXPECT_EQ(copy->include_exts[1], nullptr);
    EXPECT_STREQ(copy->include_exts[2], "dll");
    EXPECT_EQ(copy->nr_include_dir, 1u);
    ASSERT_NE(copy->include_dirs, nullptr);
    EXPECT_EQ(copy->include_dirs[0], nullptr);
    EXPECT_EQ(copy->exclude_exts, nullptr);
    EXPECT_EQ(copy->nr_exclude_ext, 0u);  // the count goes only with its array
    EXPECT_EQ(copy->nr_exclude_dir, 2u);
    EXPECT_STREQ(copy->exclude_dirs[1], "/sys");
    EXPECT_EQ(copy->exclude_procs[0], nullptr);
    EXPECT_STREQ(copy->exclude_procs[1], "/usr/bin/backup");
    EXPECT_EQ(copy->cfg_not_scan_network_directory, 1u);

    qelo_event_free_rtscan_filter(src);
    EXPECT_STREQ(copy->exclude_dirs[0], "/proc");  // outlives its source
    qelo_event_free_rtscan_filter(copy);
    qelo_event_free_rtscan_filter(nullptr);
    // A null source copies to null, and freeing null is accepted.
    EXPECT_EQ(qelo_event_copy_rtscan_filter(nullptr), nullptr);
    rectest::ExpectNoLeaks();
}

TEST(RtscanFilter, ArrayCopySkipsNullFiltersAndFreesTheRest)
{
    qelo_rtscan_filter *filters[3] = {MakeFilter(), nullptr, MakeFilter()};
    // The null middle filter stays null in the copied array, and the other two are copied.
    qelo_rtscan_filter **copy = qelo_event_copy_rtscan_filters(filters, 3);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy[0], nullptr);
    EXPECT_NE(copy[0], filters[0]);
    EXPECT_EQ(copy[1], nullptr);
    EXPECT_STREQ(copy[2]->include_exts[2], "dll");
    qelo_event_free_rtscan_filters(copy, 3);
    qelo_event_free_rtscan_filters(nullptr, 3);

    auto *config = static_cast<qelo_rtscan_config *>(calloc(1, sizeof(qelo_rtscan_config)));
    config->nr_config = 3;
    config->filters = static_cast<qelo_rtscan_filter **>(calloc(3, sizeof(qelo_rtscan_filter *)));
    // The config takes over the filters built above, so freeing it releases them and they are not
    // freed on their own.
    memcpy(config->filters, filters, sizeof(filters));
    qelo_event_free_rtscan_config(config);
    qelo_event_free_rtscan_config(nullptr);
    rectest::ExpectNoLeaks();
}

TEST(RtscanFilter, EveryAllocationFailureOfACopyGivesNullAndLeavesNothing)
{
    qelo_rtscan_filter *src = MakeFilter();
    rectest::SweepAllocationFailures([&] { return qelo_event_copy_rtscan_filter(src); },
                                     qelo_event_free_rtscan_filter);
    // This array borrows src from the single-copy sweep. src and the second filter are freed once
    // each at the end, and the null entry needs no free.
    qelo_rtscan_filter *filters[3] = {src, nullptr, MakeFilter()};
    rectest::SweepAllocationFailures([&] { return qelo_event_copy_rtscan_filters(filters, 3); },
                                     [](qelo_rtscan_filter **f) { qelo_event_free_rtscan_filters(f, 3); });
    qelo_event_free_rtscan_filter(filters[0]);
    qelo_event_free_rtscan_filter(filters[2]);
}

TEST(OdsCommand, FreeReleasesFilterTextAndRecord)
{
    // uuid is an inline array filled by strcpy. filter and target_path are heap-owned and released
    // by the free routine together with the record.
    auto *cmd = static_cast<qelo_event_ods_cmd *>(calloc(1, sizeof(qelo_event_ods_cmd)));
    strcpy(cmd->uuid, "0000-0000-0000");
    cmd->profile_type = QELO_PROFILE_TYPE_MANUAL;
    cmd->filter = MakeFilter();
    cmd->target_path = strdup("/data");
    qelo_event_free_ods_cmd(cmd);
    qelo_event_free_ods_cmd(nullptr);

    auto *answer = static_cast<qelo_event_ods_cmd_result *>(calloc(1, sizeof(qelo_event_ods_cmd_result)));
    answer->filter = MakeFilter();
    qelo_event_free_ods_cmd_result(answer);
    answer = static_cast<qelo_event_ods_cmd_result *>(calloc(1, sizeof(qelo_event_ods_cmd_result)));
    qelo_event_free_ods_cmd_result(answer);  // without a filter
    qelo_event_free_ods_cmd_result(nullptr);
    rectest::ExpectNoLeaks();
}
