// The real-time scan configuration builder as libqelo_amscan exports it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "amscan_config.h"
#include "record_test_util.h"
#include "test_support.h"

namespace {

// Turns a counted C array into a vector so a whole list can be compared in one EXPECT. A null list
// gives an empty vector whatever the count, and a null item shows as "<null>" instead of being
// dereferenced.
std::vector<std::string> Items(char **list, uint32_t count)
{
    std::vector<std::string> out;
    for (uint32_t i = 0; list && i < count; i++)
        out.push_back(list[i] ? list[i] : "<null>");
    return out;
}

// A VM configuration record made and freed by the runtime library, as the command handler makes one
// (every index 255, none), to which a test adds anti-malware configurations one by one.
class VmConfig {
public:
    explicit VmConfig(const char *uuid) : vm_(qelo_event_new_vm_config(uuid, 0)) {}
    ~VmConfig()
    {
        // Restoring the count first lets a test set n_am_config to -1 or 2 on purpose, as the
        // zero-configurations test does, and still have the library free exactly the
        // configurations that Add made.
        vm_->n_am_config = added_;  // a test may have broken the count on purpose
        qelo_event_free_vm_config(vm_);
    }
    qelo_am_config &Add()
    {
        // Grows the pointer array by one slot per call, so the third Add reallocates it to 3 *
        // sizeof(qelo_am_config *).
        auto **grown = static_cast<qelo_am_config **>(realloc(vm_->am_config, (added_ + 1) * sizeof(qelo_am_config *)));
        EXPECT_NE(grown, nullptr);
        vm_->am_config = grown;
        vm_->am_config[added_] = qelo_event_new_am_config();
        // The count is kept in step with the array, so the builder under test sees every
        // configuration added so far.
        vm_->n_am_config = ++added_;
        // The reference stays valid across later Adds because realloc moves only the pointer
        // array, not the separately allocated configurations. The allocation-failure test relies
        // on this when it holds a while adding b.
        return *vm_->am_config[added_ - 1];
    }
    // Frees the old text before replacing it, so a field the library allocated is not lost. A null
    // text leaves the field null, which the builder treats as a missing list.
    static void Set(char *&field, const char *text)
    {
        free(field);
        field = text ? strdup(text) : nullptr;
    }
    qelo_vm_config *get() { return vm_; }

private:
    qelo_vm_config *vm_;
    int32_t added_ = 0;
};

TEST(AmscanConfig, CopyStringListSplitsAtCommasVerbatim)
{
    struct Case {
        const char *text;
        std::vector<std::string> items;
    } cases[] = {
        {"a,,b,", {"a", "b"}},
        {",,a", {"a"}},
        {" a, b ", {" a", " b "}},
        {"/usr/lib", {"/usr/lib"}},
        {"", {}},
        {",,", {}},
        {nullptr, {}},
    };
    for (const Case &c : cases) {
        // The count starts at 99 so that a split which never writes it fails the size check.
        uint32_t count = 99;
        char **list = AmscanConfigCopyStringList(c.text, &count);
        EXPECT_EQ(Items(list, count), c.items) << (c.text ? c.text : "NULL");
        EXPECT_EQ(count, c.items.size());
        // An empty result must be a null list, not an empty array.
        EXPECT_EQ(list == nullptr, c.items.empty());
        AmscanConfigFreeStringList(list, count);
    }
    // A list is released only with a count: with 0 it is left to the caller.
    uint32_t count = 0;
    char **list = AmscanConfigCopyStringList("x,y", &count);
    ASSERT_EQ(count, 2u);
    // Freeing with a count of 0 must leave the items readable, which the next check reads back
    // before the real free with a count of 2.
    AmscanConfigFreeStringList(list, 0);
    EXPECT_STREQ(list[1], "y");
    AmscanConfigFreeStringList(list, count);
    // A null list is ignored whatever the count.
    AmscanConfigFreeStringList(nullptr, 3);
}

TEST(AmscanConfig, FilterTakesEachListFromItsTextAndNoneFromAMissingOne)
{
    VmConfig vm("vm");
    qelo_am_config &am = vm.Add();
    VmConfig::Set(am.extlist_Process, "exe,dll");
    VmConfig::Set(am.scan_dir_list, "/home");
    VmConfig::Set(am.extlist_ProcessExclude, "log");
    VmConfig::Set(am.exception_proc_list, "/usr/bin/backup,/usr/bin/db");
    struct Case {
        int8_t scan_network_dir;
        uint32_t not_scan;
    } cases[] = {{0, 1}, {1, 0}, {2, 0}};
    for (const Case &c : cases) {
        am.scan_network_dir = c.scan_network_dir;
        qelo_rtscan_filter *f = AmscanConfigGenerateFilter(&am);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(Items(f->include_exts, f->nr_include_ext), (std::vector<std::string>{"exe", "dll"}));
        EXPECT_EQ(Items(f->include_dirs, f->nr_include_dir), (std::vector<std::string>{"/home"}));
        EXPECT_EQ(Items(f->exclude_exts, f->nr_exclude_ext), (std::vector<std::string>{"log"}));
        // exception_dir_list was never set, so the filter carries no array for it and a count of
        // 0.
        EXPECT_EQ(f->exclude_dirs, nullptr);
        EXPECT_EQ(f->nr_exclude_dir, 0u);
        EXPECT_EQ(Items(f->exclude_procs, f->nr_exclude_proc),
                  (std::vector<std::string>{"/usr/bin/backup", "/usr/bin/db"}));
        EXPECT_EQ(f->cfg_not_scan_network_directory, c.not_scan);
        AmscanConfigFreeFilter(f);
    }
    // A null filter is accepted.
    AmscanConfigFreeFilter(nullptr);
}

TEST(AmscanConfig, AListTextWithoutItemsGivesNoFilterAndNoVmRecord)
{
    // "" and ",," both split into no items. As an exception list, that refuses the second
    // configuration's filter and with it the whole VM record, even though the first configuration
    // is valid.
    for (const char *text : {"", ",,"}) {
        VmConfig vm("vm");
        VmConfig::Set(vm.Add().scan_dir_list, "/home");
        qelo_am_config &bad = vm.Add();
        VmConfig::Set(bad.scan_dir_list, "/opt");
        VmConfig::Set(bad.exception_dir_list, text);
        EXPECT_EQ(AmscanConfigGenerateFilter(&bad), nullptr) << text;
        EXPECT_EQ(AmscanConfigGenerateFromVMConfig(vm.get()), nullptr) << text;
    }
    // Everything built before the refusal must have been released.
    rectest::ExpectNoLeaks();
}

TEST(AmscanConfig, VmRecordReadsIndexBytesAsSignedAndDumpsLineForLine)
{
    rectest::LogMask mask(0xff);
    qtest::LogCapture log;
    VmConfig vm("6f1c2d3e-0000-4000-8000-00000000abcd");
    qelo_am_config &am = vm.Add();
    VmConfig::Set(am.extlist_Process, "exe");
    VmConfig::Set(am.exception_dir_list, "/tmp,/var/tmp");
    am.scan_network_dir = 0;
    // Index bytes are stored unsigned and read as int8. Untouched slots hold 255, which becomes
    // -1, and slot 5 becomes 12.
    vm.get()->realtime_scan_index[5] = 12;
    vm.get()->sensor.sensorIndicatorEnabled = 1;

    qelo_rtscan_config *c = AmscanConfigGenerateFromVMConfig(vm.get());
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->uuid, "6f1c2d3e-0000-4000-8000-00000000abcd");
    EXPECT_EQ(c->nr_config, 1);
    EXPECT_EQ(c->ms_idx, -1);
    EXPECT_EQ(c->ss_idx, -1);
    for (int i = 0; i < QELO_RTSCAN_HOUR_SLOTS; i++)
        EXPECT_EQ(c->rts_idx[i], i == 5 ? 12 : -1) << i;
    // With one hour slot set and the sensor indicator on, the record is expected to have these
    // feature bits.
    EXPECT_EQ(c->rtFeaturesOn, 0x5u);
    ASSERT_NE(c->filters, nullptr);
    ASSERT_NE(c->filters[0], nullptr);
    EXPECT_EQ(Items(c->filters[0]->exclude_dirs, c->filters[0]->nr_exclude_dir),
              (std::vector<std::string>{"/tmp", "/var/tmp"}));

    AmscanConfigDump(c);
    // Only debug-level lines are collected. The dump must write exactly these seven lines, in this
    // order.
    std::vector<std::string> lines = log.Matching("[zq_am/7] | ");
    // The hour row prints one character per slot. Slot 5 holds 12 and prints '0' + 12, which is
    // '<'. Each of the other 167 slots prints '*', giving 5 stars before it and 162 after.
    const std::string table = "*****<" + std::string(162, '*');
    const std::vector<std::string> want = {
        ">>> AmscanConfigDump() uuid=6f1c2d3e-0000-4000-8000-00000000abcd nr_config=1, ms_idx=-1, ss_idx=-1, "
        "rtFeaturesOn=0x00000005",
        "  dump filter 0: nr_include_ext=1, nr_include_dir=0, nr_exclude_ext=0, nr_exclude_dir=2, nr_exclude_proc=0, "
        "cfg_not_scan_network_directory=1",
        "    include_exts[0]=exe",
        "    exclude_dirs[0]=/tmp",
        "    exclude_dirs[1]=/var/tmp",
        "  rts_idx: " + table,
        "<<< AmscanConfigDump()",
    };
    ASSERT_EQ(lines.size(), want.size());
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_NE(lines[i].find("[zq_am/7] | " + want[i] + " | "), std::string::npos) << lines[i];
    EXPECT_NE(lines[0].find(":AmscanConfigDump"), std::string::npos) << "named after the exported function";
    AmscanConfigFree(c);

    // Nothing is dumped unless debug lines are on.
    log.Clear();
    // With mask 0x0f the debug level is off. The same record is built and dumped again to show
    // that nothing is logged.
    rectest::LogMask quiet(0x0f);
    qelo_rtscan_config *again = AmscanConfigGenerateFromVMConfig(vm.get());
    AmscanConfigDump(again);
    EXPECT_TRUE(log.Lines().empty());
    AmscanConfigFree(again);
}

TEST(AmscanConfig, HourTableAndIndexesCoverTheirEdges)
{
    rectest::LogMask mask(0xff);
    struct Case {
        const char *what;
        int slot;  // -1: none
        uint8_t value;
        uint8_t manual;
        uint32_t features;
        char shown;
    } cases[] = {
        {"all none", -1, 0, 255, 0x0, '*'},
        {"index 0 in the last slot", 167, 0, 3, 0x1, '0'},
        {"index 127", 0, 127, 0, 0x1, static_cast<char>('0' + 127)},
    };
    for (const Case &c : cases) {
        qtest::LogCapture log;
        VmConfig vm("vm");
        VmConfig::Set(vm.Add().scan_dir_list, "/");
        vm.get()->manual_scan_index = c.manual;
        if (c.slot >= 0)
            vm.get()->realtime_scan_index[c.slot] = c.value;
        qelo_rtscan_config *cfg = AmscanConfigGenerateFromVMConfig(vm.get());
        ASSERT_NE(cfg, nullptr) << c.what;
        EXPECT_EQ(cfg->rtFeaturesOn, c.features) << c.what;
        // ms_idx is read as a signed byte: 255 gives -1, while 3 and 0 stay as they are.
        EXPECT_EQ(cfg->ms_idx, static_cast<int8_t>(c.manual)) << c.what;
        AmscanConfigDump(cfg);
        std::vector<std::string> rows = log.Matching("  rts_idx: ");
        ASSERT_EQ(rows.size(), 1u);
        // Cuts the row after its 11-character label, one character per hour slot.
        std::string t = rows[0].substr(rows[0].find("  rts_idx: ") + 11, QELO_RTSCAN_HOUR_SLOTS);
        // For "all none" slot 0 is checked, and it must print '*'.
        EXPECT_EQ(t[c.slot >= 0 ? c.slot : 0], c.shown) << c.what;
        // Every slot other than the one set prints '*': that is 167 stars with one slot set and
        // 168 with none.
        EXPECT_EQ(static_cast<size_t>(std::count(t.begin(), t.end(), '*')),
                  c.slot >= 0 ? QELO_RTSCAN_HOUR_SLOTS - 1u : QELO_RTSCAN_HOUR_SLOTS + 0u)
            << c.what;
        AmscanConfigFree(cfg);
    }
}

TEST(AmscanConfig, ZeroConfigurationsGiveAnEmptyRecordAndAHeaderAndFooterOnly)
{
    rectest::LogMask mask(0xff);
    qtest::LogCapture log;
    VmConfig vm("empty");
    qelo_rtscan_config *c = AmscanConfigGenerateFromVMConfig(vm.get());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->nr_config, 0);
    AmscanConfigDump(c);
    std::vector<std::string> lines = log.Matching("[zq_am/7] | ");
    // With no configurations, the dump writes only its header and footer lines.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(">>> AmscanConfigDump() uuid=empty nr_config=0, ms_idx=-1, ss_idx=-1, "
                            "rtFeaturesOn=0x00000000"),
              std::string::npos);
    EXPECT_NE(lines[1].find("<<< AmscanConfigDump()"), std::string::npos);
    AmscanConfigFree(c);
    AmscanConfigFree(nullptr);

    // Malformed records are refused rather than read.
    vm.get()->n_am_config = -1;
    EXPECT_EQ(AmscanConfigGenerateFromVMConfig(vm.get()), nullptr);
    vm.get()->n_am_config = 2;
    EXPECT_EQ(AmscanConfigGenerateFromVMConfig(vm.get()), nullptr) << "a count without configurations";
    EXPECT_EQ(AmscanConfigGenerateFromVMConfig(nullptr), nullptr);
    EXPECT_EQ(AmscanConfigGenerateFilter(nullptr), nullptr);
}

TEST(AmscanConfig, EveryFailedAllocationGivesNullAndLeavesNothing)
{
    VmConfig vm("vm");
    qelo_am_config &a = vm.Add();
    VmConfig::Set(a.extlist_Process, "exe,dll,,so");
    VmConfig::Set(a.scan_dir_list, "/home,/srv");
    VmConfig::Set(a.exception_proc_list, "/usr/bin/db");
    qelo_am_config &b = vm.Add();
    VmConfig::Set(b.extlist_ProcessExclude, "log");
    VmConfig::Set(b.exception_dir_list, "/tmp");
    // Both the record builder and the filter builder run under the allocation sweep, each with its
    // own free for results that do succeed. Two configurations with several lists, including an
    // empty item in "exe,dll,,so", give the sweep many allocations to fail.
    rectest::SweepAllocationFailures([&] { return AmscanConfigGenerateFromVMConfig(vm.get()); },
                                     [](qelo_rtscan_config *c) { AmscanConfigFree(c); });
    rectest::SweepAllocationFailures([&] { return AmscanConfigGenerateFilter(&a); },
                                     [](qelo_rtscan_filter *f) { AmscanConfigFreeFilter(f); });
}

}  // namespace
