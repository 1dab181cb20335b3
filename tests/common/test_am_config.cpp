/*
 * Tests the C interface of the configuration records: a new anti-malware configuration with its
 * defaults, then freeing, copying, comparing and dumping it, and then the VM and global records
 * that hold such configurations. FillTexts gives each owned text a heap copy so the tests can
 * check that free releases it and that copy duplicates it. AmConfigPtr releases records through
 * the library's own free function. Log lines are captured with LogCapture, and LogMask raises the
 * mask for the checks that expect lines. The last test makes every allocation fail in turn in each
 * constructor and in the copy.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "qelo_am_config.h"
#include "record_test_util.h"
#include "test_support.h"

namespace {

using rectest::LogMask;

// Sets every owned text of a configuration to a distinct value.
void FillTexts(qelo_am_config *c)
{
    // Each field gets its own strdup'd text, which the record's free function must release; under
    // the leak checker ExpectNoLeaks shows whether any was left.
    c->extlist_ArchProcessExclude = strdup("zip");
    c->extlist_ArchProcessBlock = strdup("rar");
    c->extlist_ArchProcess = strdup("7z");
    c->extlist_ProcessExclude = strdup("log");
    c->extlist_ProcessBlock = strdup("scr");
    c->extlist_Process = strdup("exe,dll");
    c->scan_dir_list = strdup("/home");
    c->exception_file_list = strdup("/tmp/a");
    c->exception_dir_list = strdup("/proc");
    c->exception_proc_list = strdup("/bin/sh");
    c->aux_list_1 = strdup("a1");
    c->aux_list_2 = strdup("a2");
    c->aux_list_3 = strdup("a3");
    c->mime_typelist_ProcessExclude = strdup("text/plain");
    c->mime_typelist_ProcessBlock = strdup("application/x-bad");
    c->mime_typelist_Process = strdup("application/pdf");
    c->pirk_rule_exclusion = strdup("r1;r2");
    c->bmConfig.path_exclusion = strdup("/opt");
    c->bmConfig.rule_exclusion = strdup("r1;r2");
}

// Lets unique_ptr free a record through qelo_event_free_am_config, so its owned texts go too, even
// when an ASSERT leaves the test early.
struct AmConfigDeleter {
    void operator()(qelo_am_config *c) const { qelo_event_free_am_config(c); }
};
using AmConfigPtr = std::unique_ptr<qelo_am_config, AmConfigDeleter>;

}  // namespace

TEST(AmConfig, NewGivesTheDefaults)
{
    AmConfigPtr c(qelo_event_new_am_config());
    ASSERT_TRUE(c);
    // Each default is checked on its own, so a changed default is named in the failure; the dump
    // test shows this flags value printed as 0006215B.
    EXPECT_EQ(c->flags, 0x6215Bu);
    EXPECT_EQ(c->scanlayer_decompress, 20);
    EXPECT_EQ(c->scanlayer_msg, 5);
    EXPECT_EQ(c->scanlayer_ole, 20);
    EXPECT_EQ(c->scanlayer_rtf, 5);
    EXPECT_EQ(c->extract_file_count, 10);
    // 2147483647 is the largest signed 32-bit value.
    EXPECT_EQ(c->extract_file_size, 2147483647);
    EXPECT_EQ(c->cfg_greyarea, 255);
    EXPECT_EQ(c->cfg_product_id, 2);
    EXPECT_EQ(c->cfg_MailTrap, 1);
    EXPECT_EQ(c->heuristic_level, 2);
    EXPECT_EQ(c->memory_decompress_size, 409600);
    EXPECT_EQ(c->active_action_enable, 1);
    EXPECT_EQ(c->action_1st, 25);
    EXPECT_EQ(c->action_2nd, 25);
    EXPECT_EQ(c->action_other, 0);
    // Every slot of the per-type and per-level action arrays starts at 25.
    for (int i = 0; i < QELO_AM_MALWARE_TYPE_COUNT; i++) {
        EXPECT_EQ(c->action_by_type_1st[i], 25) << i;
        EXPECT_EQ(c->action_by_type_2nd[i], 25) << i;
    }
    for (int i = 0; i < QELO_AM_PIRK_LEVEL_COUNT; i++) {
        EXPECT_EQ(c->action_pirk_level[i], 25) << i;
        EXPECT_EQ(c->action_pirk_level_2nd[i], 25) << i;
    }
    EXPECT_EQ(c->overwrite_cdf_act, 255);
    EXPECT_EQ(c->overwrite_udf_act, 255);
    EXPECT_EQ(c->scan_network_dir, 1);
    EXPECT_EQ(c->cpu_usage_level, 3);
    EXPECT_EQ(c->ext_match_flags, 1u);
    EXPECT_EQ(c->scan_mode, 3);
    EXPECT_EQ(c->cfg_pirk_aggressive_level, 4);
    EXPECT_EQ(c->cfg_pirk_detection_level, 2);
    EXPECT_EQ(c->cfg_pirk_prevention_level, 2);
    // The work folders start as constant texts, not heap copies.
    EXPECT_STREQ(c->path_hospital, "./molte/hospital");
    EXPECT_STREQ(c->path_tmp, "./molte/tmp");
    EXPECT_STREQ(c->path_extract, "./molte/extract");
    EXPECT_STREQ(c->path_log, "./molte/log");
    EXPECT_EQ(c->scan_dir_list, nullptr);
    EXPECT_EQ(c->bmConfig.action, 0);
    // The other modules' names reach the same storage.
    EXPECT_EQ(c->action_1st_by_type, c->action_by_type_1st);
    EXPECT_EQ(&c->scan_network_directory, &c->scan_network_dir);
    EXPECT_EQ(&c->bmConfig.document_recovery, &c->bmConfig.ransomware_detection);
}

TEST(AmConfig, FreeReleasesEveryOwnedTextButNotTheWorkFolders)
{
    qelo_am_config *c = qelo_event_new_am_config();
    ASSERT_NE(c, nullptr);
    FillTexts(c);
    qelo_event_free_am_config(c);  // path_* point at constants: freeing them would crash under ASan
    // A null record is accepted without effect.
    qelo_event_free_am_config(nullptr);
    // Under the leak checker this shows that all 19 texts set by FillTexts were freed.
    rectest::ExpectNoLeaks();
}

TEST(AmConfig, CopyOwnsItsTextsDefaultsMissingFoldersAndComparesEqual)
{
    AmConfigPtr src(qelo_event_new_am_config());
    FillTexts(src.get());
    // The two nulled folders show the copy's two rules: path_log falls back to the default text,
    // while path_extract stays null.
    src->path_log = nullptr;
    src->path_extract = nullptr;
    src->config_id = 7;
    src->cfg_pirk_aggressive_level = 2;
    src->bmConfig.report_bitmaps = 0x55;

    AmConfigPtr copy(qelo_am_config_copy(src.get()));
    ASSERT_TRUE(copy);
    EXPECT_STREQ(copy->path_log, "./molte/log");
    EXPECT_EQ(copy->path_extract, nullptr);
    // path_hospital is shared, not duplicated: the copy points at the same constant.
    EXPECT_EQ(copy->path_hospital, src->path_hospital);
    EXPECT_EQ(copy->config_id, 7);
    EXPECT_EQ(copy->bmConfig.report_bitmaps, 0x55);
    // Owned texts are duplicated, so the pointers differ while the contents match.
    EXPECT_NE(copy->scan_dir_list, src->scan_dir_list);
    EXPECT_STREQ(copy->scan_dir_list, "/home");
    EXPECT_NE(copy->bmConfig.rule_exclusion, src->bmConfig.rule_exclusion);
    EXPECT_STREQ(copy->bmConfig.rule_exclusion, "r1;r2");
    EXPECT_NE(copy->extlist_ArchProcessBlock, src->extlist_ArchProcessBlock);

    // path_log differs now (constant against NULL), so restore the source's before comparing.
    src->path_log = copy->path_log;
    EXPECT_EQ(qelo_am_config_t_equal(copy.get(), src.get()), 1);

    // The copy outlives its source.
    src.reset();
    EXPECT_STREQ(copy->mime_typelist_Process, "application/pdf");
}

TEST(AmConfig, CopyOfNullLogsAndGivesNull)
{
    qtest::LogCapture cap;
    // Mask 0xff turns on every level up to debug, so the error line is emitted.
    LogMask mask(0xff);
    EXPECT_EQ(qelo_am_config_copy(nullptr), nullptr);
    EXPECT_TRUE(cap.Contains("qelo_am_config_t_copy(): pold_config is NULL.")) << cap.Lines().size();
}

TEST(AmConfig, EqualityIgnoresOnlyTheFieldsOutsideTheComparison)
{
    // equal is the expected result of the comparison; flags_line says whether the "flags are not
    // equal!" line must appear.
    struct Case {
        const char *name;
        std::function<void(qelo_am_config *)> change;
        int equal;
        bool flags_line;
    };
    // The first four changes touch fields the comparison skips, so the records stay equal; every
    // other change makes them differ. Only the last four cases log the flags line.
    const Case cases[] = {
        {"extlist_ArchProcessBlock", [](qelo_am_config *c) { c->extlist_ArchProcessBlock = strdup("x"); }, 1, false},
        {"aux_list_2", [](qelo_am_config *c) { c->aux_list_2 = strdup("x"); }, 1, false},
        {"bmConfig.action", [](qelo_am_config *c) { c->bmConfig.action = 3; }, 1, false},
        {"bmConfig.rule_exclusion", [](qelo_am_config *c) { c->bmConfig.rule_exclusion = strdup("x"); }, 1, false},
        {"exception_proc_wildcard_enabled", [](qelo_am_config *c) { c->exception_proc_wildcard_enabled = 1; }, 0,
         false},
        {"config_id", [](qelo_am_config *c) { c->config_id = 9; }, 0, false},
        {"list_allow_blank_item", [](qelo_am_config *c) { c->list_allow_blank_item = 1; }, 0, false},
        {"scan_dir_list", [](qelo_am_config *c) { c->scan_dir_list = strdup("/x"); }, 0, false},
        {"extlist_Process", [](qelo_am_config *c) { c->extlist_Process = strdup(""); }, 0, false},
        {"aux_list_1", [](qelo_am_config *c) { c->aux_list_1 = strdup("x"); }, 0, false},
        {"aux_list_3", [](qelo_am_config *c) { c->aux_list_3 = strdup("x"); }, 0, false},
        {"mime_typelist_ProcessExclude", [](qelo_am_config *c) { c->mime_typelist_ProcessExclude = strdup("x"); },
         0, false},
        {"pirk_rule_exclusion", [](qelo_am_config *c) { c->pirk_rule_exclusion = strdup("x"); }, 0, false},
        {"action_pirk_level_2nd", [](qelo_am_config *c) { c->action_pirk_level_2nd[3] = 2; }, 0, false},
        {"overwrite_udf_act", [](qelo_am_config *c) { c->overwrite_udf_act = 0; }, 0, false},
        {"hash_max_file_size_mb", [](qelo_am_config *c) { c->hash_max_file_size_mb = 64; }, 0, false},
        {"bmConfig.path_exclusion", [](qelo_am_config *c) { c->bmConfig.path_exclusion = strdup("/x"); }, 0, false},
        {"flags", [](qelo_am_config *c) { c->flags ^= 1; }, 0, true},
        {"cpu_limit", [](qelo_am_config *c) { c->cpu_limit = 20; }, 0, true},
        {"scan_mode", [](qelo_am_config *c) { c->scan_mode = 1; }, 0, true},
        {"path_hospital at a copy of the same text",
         [](qelo_am_config *c) {
             // The text matches the default but lives at another address, and the records then
             // count as different, so path_hospital is not compared by its text.
             static const char same[] = "./molte/hospital";
             c->path_hospital = same;
         },
         0, true},
    };
    // Both records start from the defaults, so the one change is all that tells them apart; the
    // capture is made for each case so that lines from one case do not count for the next.
    for (const Case &tc : cases) {
        AmConfigPtr a(qelo_event_new_am_config());
        AmConfigPtr b(qelo_event_new_am_config());
        tc.change(b.get());
        qtest::LogCapture cap;
        LogMask mask(0xff);
        EXPECT_EQ(qelo_am_config_t_equal(a.get(), b.get()), tc.equal) << tc.name;
        EXPECT_EQ(cap.Contains("qelo_am_config_t_equal(): flags are not equal!"), tc.flags_line) << tc.name;
    }
}

TEST(AmConfig, EqualityWithANullRecordIsZeroAndLogged)
{
    AmConfigPtr a(qelo_event_new_am_config());
    qtest::LogCapture cap;
    LogMask mask(0xff);
    // A null on either side gives 0 and logs which side was null, while a record compared with
    // itself gives 1.
    EXPECT_EQ(qelo_am_config_t_equal(nullptr, a.get()), 0);
    EXPECT_TRUE(cap.Contains("[AmConfig] qelo_am_config_t_equal(): a is NULL."));
    EXPECT_EQ(qelo_am_config_t_equal(a.get(), nullptr), 0);
    EXPECT_TRUE(cap.Contains("[AmConfig] qelo_am_config_t_equal(): b is NULL."));
    EXPECT_EQ(qelo_am_config_t_equal(a.get(), a.get()), 1);
}

TEST(AmConfig, DumpAtDebugLevelPrintsTheRecordAndSurvivesNullTexts)
{
    AmConfigPtr c(qelo_event_new_am_config());
    // The null text checks that the dump survives a missing text, and 200 checks that a number
    // outside the default of 25 is printed as it stands.
    c->path_hospital = nullptr;
    c->pirk_rule_exclusion = strdup("r1");
    c->action_pirk_level[0] = 200;
    qtest::LogCapture cap;
    {
        LogMask mask(0xff);
        // The mask is narrowed again before the lines are read, because the inner scope ends the
        // LogMask.
        EXPECT_EQ(dump_am_config(c.get()), 0);
    }
    auto lines = cap.Lines();
    // The dump logs at level 7, the debug level; it opens with "-->dump_am_config(" and the
    // record's address and closes with "<--dump_am_config(".
    ASSERT_GT(lines.size(), 60u);
    EXPECT_EQ(lines.front().rfind("[zq_am/7] | [AmConfig] -->dump_am_config(0x", 0), 0u) << lines.front();
    EXPECT_NE(lines.front().find("| qelo_am_config.cpp:"), std::string::npos) << lines.front();
    EXPECT_NE(lines.back().find("[AmConfig] <--dump_am_config(0x"), std::string::npos) << lines.back();
    // The flags are printed as eight hex digits: 0x6215B becomes 0006215B. The SFLAG lines print
    // the state of single flags as 1 or 0.
    EXPECT_TRUE(cap.Contains("[AmConfig] ==flags =  0006215B |"));
    EXPECT_TRUE(cap.Contains("[AmConfig] ==cfg_product_id =  00000002 |"));
    EXPECT_TRUE(cap.Contains("[AmConfig] ==SFLAG_EXTRACT_ARCHIVE =  1 |"));
    EXPECT_TRUE(cap.Contains("[AmConfig] ==SFLAG_PROCESS_ALL_FILE =  0 |"));
    EXPECT_TRUE(cap.Contains("[AmConfig] ==PIRK rule exclusion = r1 |"));
    // Slot 0 of action_pirk_level is printed as level 1.
    EXPECT_TRUE(cap.Contains("[AmConfig] ==action PIRK aggressive level 1 = 200 |"));
    EXPECT_TRUE(cap.Contains("[AmConfig] ==cpu_usage_level = 3 |"));
    EXPECT_TRUE(cap.Contains("[AmConfig] ==BM path exclusion = "));
    EXPECT_TRUE(cap.Contains("[AmConfig] ==path_log = ./molte/log |"));
    // The null path_hospital still gets its line.
    EXPECT_TRUE(cap.Contains("[AmConfig] ==path_hospital = "));
}

TEST(AmConfig, DumpBelowDebugLevelPrintsNothing)
{
    AmConfigPtr c(qelo_event_new_am_config());
    qtest::LogCapture cap;
    // 0x7f lacks bit 7, the debug bit, so the dump emits nothing and still returns 0.
    LogMask mask(0x7f);  // up to info
    EXPECT_EQ(dump_am_config(c.get()), 0);
    EXPECT_TRUE(cap.Lines().empty());
}

namespace {
// Number of lines let through before the handler clears the debug bit.
int g_lines_before_off = 0;
int g_lines_seen = 0;
// Replaces GLib's default log handler: it only counts lines and turns debug off at the set count.
void TurnDebugOffAfterSomeLines(const gchar *, GLogLevelFlags, const gchar *, gpointer)
{
    // Once the third line arrives, the debug bit is cleared; because the dump checks the mask as
    // it goes, exactly three lines reach the handler.
    if (++g_lines_seen == g_lines_before_off)
        qelo_log_mask &= ~(1 << QELO_LOG_DEBUG);
}
}  // namespace

TEST(AmConfig, DumpStopsWhenDebugIsSwitchedOffMidway)
{
    AmConfigPtr c(qelo_event_new_am_config());
    LogMask mask(0xff);
    g_lines_seen = 0;
    g_lines_before_off = 3;
    // g_log_set_default_handler returns the handler it replaces, and that one is put back right
    // after so later tests log as before.
    GLogFunc old = g_log_set_default_handler(TurnDebugOffAfterSomeLines, nullptr);
    dump_am_config(c.get());
    g_log_set_default_handler(old, nullptr);
    EXPECT_EQ(g_lines_seen, 3);
}

TEST(VmConfig, NewCutsTheIdAndPresetsEveryIndexToNone)
{
    // A 60-character id is cut to 47 characters.
    const std::string id(60, 'v');
    qelo_vm_config *vm = qelo_event_new_vm_config(id.c_str(), 0);
    ASSERT_NE(vm, nullptr);
    EXPECT_EQ(strlen(vm->vm_id), 47u);
    // uuid holds the same text as vm_id.
    EXPECT_EQ(std::string(vm->uuid), std::string(47, 'v'));
    EXPECT_EQ(vm->am_config, nullptr);
    EXPECT_EQ(vm->n_am_config, 0);
    // The 170 bytes from manual_scan_index on must each hold QELO_VM_CONFIG_INDEX_NONE.
    const uint8_t *idx = &vm->manual_scan_index;
    for (int i = 0; i < 170; i++)
        EXPECT_EQ(idx[i], QELO_VM_CONFIG_INDEX_NONE) << i;
    // Readers that take the bytes as signed see -1.
    EXPECT_EQ(static_cast<int8_t>(vm->schedule_scan_index), -1);
    qelo_event_free_vm_config(vm);
}

TEST(VmConfig, FreeReleasesConfigurationsSensorAndExclusions)
{
    // A count of 3 gives three configuration slots, all null until filled.
    qelo_vm_config *vm = qelo_event_new_vm_config("vm-1", 3);
    ASSERT_NE(vm, nullptr);
    ASSERT_EQ(vm->n_am_config, 3);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(vm->am_config[i], nullptr);
    vm->am_config[0] = qelo_event_new_am_config();
    FillTexts(vm->am_config[0]);
    vm->am_config[2] = qelo_event_new_am_config();  // a gap stays NULL
    vm->sensor.filteringRulesOverride = strdup("rules");
    vm->kernel_exclude_folder = strdup("a");
    vm->kernel_exclude_file = strdup("b");
    vm->kernel_exclude_process = strdup("c");
    vm->kernel_exclude_folder_all = strdup("d");
    vm->kernel_exclude_file_all = strdup("e");
    vm->kernel_exclude_process_all = strdup("f");
    qelo_event_free_vm_config(vm);
    qelo_event_free_vm_config(nullptr);

    // The sensor record lives on the stack: its free function releases only the text inside and
    // sets the pointer back to null.
    qelo_sensor_config sensor{};
    // filtering_rules_override and filteringRulesOverride reach the same field, as the check after
    // the free shows.
    sensor.filtering_rules_override = strdup("x");
    qelo_event_free_sensor_config(&sensor);
    EXPECT_EQ(sensor.filteringRulesOverride, nullptr);
    qelo_event_free_sensor_config(nullptr);
    rectest::ExpectNoLeaks();
}

TEST(VmConfig, NegativeCountIsRefused)
{
    // A negative count gives no record at all.
    EXPECT_EQ(qelo_event_new_vm_config("vm", -1), nullptr);
}

TEST(GlobalConfig, ServerArrayHasAClosingNullSlot)
{
    // Two servers give three slots: the extra one stays null, so the list can be walked without
    // the count, as the loop below does.
    qelo_global_config *g = qelo_event_new_global_config(2);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->n_sorel_server, 2);
    ASSERT_NE(g->sorel_servers, nullptr);
    EXPECT_EQ(g->sorel_servers[0], nullptr);
    EXPECT_EQ(g->sorel_servers[2], nullptr);
    EXPECT_EQ(g->cpu_usage_level, 3);
    g->sorel_servers[0] = strdup("https://a");
    g->sorel_servers[1] = strdup("https://b");
    int walked = 0;
    for (char **s = g->sorel_servers; *s; s++)
        walked++;
    EXPECT_EQ(walked, 2);
    qelo_event_free_global_config(g);

    // A count of 0 gives no array at all, not an array holding only the closing slot.
    qelo_global_config *none = qelo_event_new_global_config(0);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->sorel_servers, nullptr);
    EXPECT_EQ(none->n_sorel_server, 0);
    qelo_event_free_global_config(none);
}

TEST(GlobalConfig, FreeOfAFullyFilledRecordLeavesNothing)
{
    qelo_global_config *g = qelo_event_new_global_config(1);
    ASSERT_NE(g, nullptr);
    g->sorel_servers[0] = strdup("s");
    // Every text of the global record and of both proxy records gets a heap copy, so the leak
    // check shows whether the free function releases each one.
    char **texts[] = {&g->sorel_global_server, &g->proxy_addr, &g->proxy_auth_user, &g->proxy_auth_pass,
                      &g->zqm_guid, &g->agent_guid, &g->host_guid, &g->host_name, &g->tenant_guid,
                      &g->tenant_name, &g->company_id, &g->tavry_server, &g->database_key, &g->agent_version,
                      &g->agent_harden_password, &g->yrd_host_guid, &g->yrd_tenant_guid, &g->yrd_inv_url,
                      &g->yrd_hardcode_device_key, &g->yrd_device_key, &g->yrd_backend_url, &g->yrd_device_id,
                      &g->yrd_server_key, &g->fast_track_status, &g->skip_fs_types_rtscan, &g->cpu_usage_label,
                      &g->sys_root_ca, &g->filter_driver_ver, &g->vfs_filter_driver_ver, &g->blp_reset_timestamp,
                      &g->tavry_proxy.host, &g->tavry_proxy.user, &g->tavry_proxy.password, &g->zqm_proxy.host,
                      &g->zqm_proxy.user, &g->zqm_proxy.password};
    for (char **t : texts)
        *t = strdup("text");
    // calloc is used because the record's free function releases this block as well.
    g->blp_vask_config = static_cast<qelo_blp_vask_config *>(calloc(1, sizeof(qelo_blp_vask_config)));
    // Aliases name the same storage.
    EXPECT_EQ(g->manager_guid, g->zqm_guid);
    EXPECT_EQ(g->manager_proxy.host, g->zqm_proxy.host);
    EXPECT_EQ(g->blp_vask_driver, g->blp_vask_config);
    qelo_event_free_global_config(g);
    qelo_event_free_global_config(nullptr);

    // The proxy record is on the stack, so its free function only clears and releases the texts
    // inside it.
    qelo_proxy_config proxy{};
    proxy.host = strdup("h");
    proxy.password = strdup("p");
    qelo_event_free_proxy_config(&proxy);
    EXPECT_EQ(proxy.host, nullptr);
    EXPECT_EQ(proxy.password, nullptr);
    qelo_event_free_proxy_config(nullptr);
    rectest::ExpectNoLeaks();
}

TEST(ConfigRecords, EveryAllocationFailureGivesNullAndLeavesNothing)
{
    // The sweep is run for each constructor, with its own free function releasing the good result.
    rectest::SweepAllocationFailures([] { return qelo_event_new_am_config(); }, qelo_event_free_am_config);
    rectest::SweepAllocationFailures([] { return qelo_event_new_vm_config("vm", 4); }, qelo_event_free_vm_config);
    rectest::SweepAllocationFailures([] { return qelo_event_new_global_config(3); },
                                     qelo_event_free_global_config);

    // The source is built before the sweep, so only the copy's own allocations are counted and
    // made to fail.
    AmConfigPtr src(qelo_event_new_am_config());
    FillTexts(src.get());
    rectest::SweepAllocationFailures([&] { return qelo_am_config_copy(src.get()); }, qelo_event_free_am_config);
}
