// The synchronous manual-scan operations of the scan scheduling module, linked from the built
// libqelo_amscan: forced actions for large files, the manual-scan configuration copy from scan control
// (an in-test probe until scan control answers it itself), and the conversion of a scan result.
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>

#include "amscan_core.h"
#include "amscan_test_util.h"
#include "qelo_log.h"
#include "test_support.h"

namespace {

// Deleter so that Config hands each config back through qelo_event_free_am_config.
struct ConfigFree {
    void operator()(qelo_am_config *c) const { qelo_event_free_am_config(c); }
};
using Config = std::unique_ptr<qelo_am_config, ConfigFree>;

// Builds a config whose fields hold distinct values, so each test can tell which fields a call
// rewrote and which it left alone.
Config NewConfig()
{
    Config c(qelo_event_new_am_config());
    c->active_action_enable = 0;
    c->action_1st = 3;
    c->action_2nd = 2;
    c->action_other = 255;
    c->action_generic = 7;
    for (int i = 0; i < QELO_AM_MALWARE_TYPE_COUNT; i++) {
        // Cycles the first action by type through 0..4: indexes 0, 5 and 10 hold 0, and index 1
        // holds 1. The policy test relies on this pattern to pick out the entries it keeps.
        c->action_1st_by_type[i] = (uint8_t)(i % 5);
        c->action_2nd_by_type[i] = 9;
    }
    for (int i = 0; i < QELO_AM_PIRK_LEVEL_COUNT; i++) {
        c->action_pirk_level[i] = 4;
        c->action_2nd_pirk_level[i] = 9;
    }
    c->overwrite_cdf_act = 7;
    c->overwrite_udf_act = 25;
    return c;
}

class ManualScanTest : public amtest::LibraryTest<AmscanCore> {};

// With custom action 7, the large-file path rewrites every first action by type to 0 and every
// second action by type to 255. It also sets action_generic and overwrite_cdf_act from 7 to 0 and
// action_other from 255 to 25, while overwrite_udf_act stays 25. The logs show the call passing
// through AdjustLargeFileAction.
TEST_F(ManualScanTest, ALargeFileWithACustomActionIsDenied)
{
    Config c = NewConfig();
    EXPECT_EQ(SetODSActionForLargeFile(c.get(), 7), 0);
    EXPECT_TRUE(logs.Contains("[AMSCAN] change custom action for large file from 7 to 0"));
    for (int i = 0; i < QELO_AM_MALWARE_TYPE_COUNT; i++) {
        EXPECT_EQ(c->action_1st_by_type[i], 0) << i;
        EXPECT_EQ(c->action_2nd_by_type[i], 255) << i;
    }
    // action_other goes from 255 to 25, the same mapping as the first row of the case table in the
    // policy test.
    EXPECT_EQ(c->action_other, 25);
    EXPECT_EQ(c->action_generic, 0);
    EXPECT_EQ(c->overwrite_cdf_act, 0);
    EXPECT_EQ(c->overwrite_udf_act, 25);
    EXPECT_EQ(c->action_1st, 0);
    EXPECT_TRUE(logs.Contains("[AMSCAN] >>SetODSActionForLargeFile"));
    EXPECT_TRUE(logs.Contains("[AMSCAN] <<AdjustLargeFileAction"));
}

// Custom action 3 clears active_action_enable and sets action_1st to 3 and action_2nd to 255. It
// then fills both the per-type tables and the pirk-level tables with 3 as the first action and 2
// as the second.
TEST_F(ManualScanTest, ACustomActionSetsTheTablesAndItsSecondActions)
{
    Config c = NewConfig();
    c->active_action_enable = 1;
    EXPECT_EQ(SetScanSyncCustomAction(c.get(), 3), 0);
    EXPECT_EQ(c->active_action_enable, 0);
    EXPECT_EQ(c->action_1st, 3);
    EXPECT_EQ(c->action_2nd, 255);
    for (int i = 0; i < QELO_AM_MALWARE_TYPE_COUNT; i++) {
        // Only the first eight malware types take the custom action; from index 8 on, both the
        // first and second actions become 255.
        EXPECT_EQ(c->action_1st_by_type[i], i < 8 ? 3 : 255) << i;
        EXPECT_EQ(c->action_2nd_by_type[i], i < 8 ? 2 : 255) << i;
    }
    for (int i = 0; i < QELO_AM_PIRK_LEVEL_COUNT; i++) {
        EXPECT_EQ(c->action_pirk_level[i], 3);
        EXPECT_EQ(c->action_2nd_pirk_level[i], 2);
    }
    EXPECT_TRUE(logs.Contains("[zq_am/5] | [AMSCAN] set custom_action to 3"));

    // 255 is no custom action; other first actions keep the aggressive second actions.
    Config before = NewConfig(), same = NewConfig();
    EXPECT_EQ(SetScanSyncCustomAction(same.get(), 255), 0);
    // Every byte before aux_list_1 must match an untouched config, so custom action 255 changes
    // none of those fields.
    EXPECT_EQ(memcmp(before.get(), same.get(), offsetof(qelo_am_config, aux_list_1)) , 0);
    EXPECT_TRUE(logs.Contains("[AMSCAN] custom_action is 255, don't use custom action"));
    Config other = NewConfig();
    // With custom action 6, the second pirk actions keep their 9 and the second action by type 0
    // becomes 255.
    SetScanSyncCustomAction(other.get(), 6);
    EXPECT_EQ(other->action_2nd_pirk_level[0], 9);
    EXPECT_EQ(other->action_2nd_by_type[0], 255);

    // A null config yields -2, except when the custom action is 255. The two large-file adjusters
    // also return 0 for null.
    EXPECT_EQ(SetScanSyncCustomAction(nullptr, 3), -2);
    EXPECT_EQ(SetScanSyncCustomAction(nullptr, 255), 0);
    EXPECT_EQ(SetODSLargerFileActionFromPolicy(nullptr), -2);
    EXPECT_EQ(SetODSActionForLargeFile(nullptr, 0), 0);
    EXPECT_EQ(AdjustLargeFileAction(nullptr), 0);
}

TEST_F(ManualScanTest, ThePolicyDeniesEveryFirstActionButDenyAndKeep)
{
    Config active = NewConfig();
    active->active_action_enable = 1;
    EXPECT_EQ(SetODSLargerFileActionFromPolicy(active.get()), 0);
    EXPECT_EQ(active->action_1st, 0);
    EXPECT_TRUE(logs.Contains("[AMSCAN] change active_action to SE_ACT_DENY"));

    Config c = NewConfig();
    // First actions of 25 in one type slot and one pirk slot must survive the policy along with
    // their second actions.
    c->action_1st_by_type[1] = 25;
    c->action_pirk_level[2] = 25;
    EXPECT_EQ(SetODSLargerFileActionFromPolicy(c.get()), 0);
    EXPECT_EQ(c->action_1st, 0);
    EXPECT_EQ(c->action_2nd, 255);
    for (int i = 0; i < QELO_AM_MALWARE_TYPE_COUNT; i++) {
        // Entries whose first action is 0 (i % 5 == 0) or 25 keep their second action of 9. Every
        // other entry is set to 0 with a second action of 255.
        bool kept = i % 5 == 0 || i == 1;
        EXPECT_EQ(c->action_1st_by_type[i], i == 1 ? 25 : 0) << i;
        EXPECT_EQ(c->action_2nd_by_type[i], kept ? 9 : 255) << i;
    }
    EXPECT_EQ(c->action_pirk_level[2], 25);
    EXPECT_EQ(c->action_2nd_pirk_level[2], 9);
    EXPECT_EQ(c->action_pirk_level[0], 0);
    EXPECT_EQ(c->action_2nd_pirk_level[0], 255);
    EXPECT_TRUE(logs.Contains("[AMSCAN] am_config->action_table.act_1st[2]: 2"));

    struct Case {
        int16_t other, expected;
    } cases[] = {{255, 25}, {0, 0}, {25, 25}, {3, 0}};
    for (const auto &k : cases) {
        Config a = NewConfig();
        a->action_other = k.other;
        AdjustLargeFileAction(a.get());
        EXPECT_EQ(a->action_other, k.expected) << k.other;
    }
}

TEST_F(ManualScanTest, TheManualScanConfigurationComesFromScanControlStrippedOnRequest)
{
    amtest::Probes probes;
    std::string vm(60, 'v');
    std::string seenVm;
    uint32_t seenProfile = 0, seenSource = 0;
    // The probe answers only GET_DUP_MS_CONFIG and returns 0 for every other scan-engine event.
    probes.table.Add(QELO_EVENT_SCANENGINE, [&](qelo_event *e, void **, size_t *) {
        if (e->event_id != QELO_EVENT_SCANENGINE_GET_DUP_MS_CONFIG)
            return 0;
        const char *p = static_cast<const char *>(e->payload);
        // The payload holds a 48-byte NUL-terminated name followed by a 4-byte profile. A
        // 60-character name therefore arrives cut to 47 characters.
        seenVm.assign(p, strnlen(p, 48));
        memcpy(&seenProfile, p + 48, 4);
        seenSource = e->source;
        qelo_am_config *c = qelo_event_new_am_config();
        c->config_id = 4;
        for (char **list : {&c->scan_dir_list, &c->exception_file_list, &c->exception_dir_list,
                            &c->exception_proc_list, &c->extlist_ProcessExclude, &c->extlist_ProcessBlock,
                            &c->extlist_Process, &c->mime_typelist_Process})
            *list = strdup("a,b");
        e->result = c;
        // With the destructor attached, releasing the event frees the reply config.
        e->result_destructor = reinterpret_cast<qelo_event_destructor_fn>(qelo_event_free_am_config);
        return 0;
    });
    Config plain(AmscanCore::GetDupManualScanConfigEx(vm.c_str(), false));
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(seenVm, vm.substr(0, 47));
    // The module always asks for profile 2 and sends the request from the amscan source.
    EXPECT_EQ(seenProfile, 2u);
    EXPECT_EQ(seenSource, QELO_EVENT_AMSCAN);
    EXPECT_STREQ(plain->scan_dir_list, "a,b");
    EXPECT_EQ(plain->config_id, 4);

    // With stripping requested, seven lists come back null and mime_typelist_Process is kept.
    // scan_network_dir becomes 1 and config_id is overwritten from 4 to -2.
    Config stripped(AmscanCore::GetDupManualScanConfigEx("vm-1", true));
    ASSERT_NE(stripped, nullptr);
    for (char *list : {stripped->scan_dir_list, stripped->exception_file_list, stripped->exception_dir_list,
                       stripped->exception_proc_list, stripped->extlist_ProcessExclude, stripped->extlist_ProcessBlock,
                       stripped->extlist_Process})
        EXPECT_EQ(list, nullptr);
    EXPECT_STREQ(stripped->mime_typelist_Process, "a,b");
    EXPECT_EQ(stripped->scan_network_dir, 1);
    EXPECT_EQ(stripped->config_id, -2);
    EXPECT_TRUE(logs.Contains("[zq_am/5] | [AMSCAN] qelo_event_release(GET_DUP_MS_CONFIG) done: "));
}

TEST_F(ManualScanTest, NoScanControlGivesNoConfiguration)
{
    // With no probe at scan control, there is no reply, and the call returns nullptr.
    EXPECT_EQ(AmscanCore::GetDupManualScanConfigEx("vm-1", true), nullptr);
}

// Appends a zeroed entry to the result's singly linked list, keeping head, tail and count in step.
// The name is truncated to its fixed buffer, and detail is a strdup copy or null.
qelo_scan_virus_info *AddVirus(qelo_scan_result *r, const char *name, const char *suffix, int32_t type,
                               int32_t kind)
{
    auto *v = static_cast<qelo_scan_virus_info *>(calloc(1, sizeof(qelo_scan_virus_info)));
    snprintf(v->virus_name, sizeof(v->virus_name), "%s", name);
    v->detail = suffix ? strdup(suffix) : nullptr;
    v->detection_type = type;
    v->kind = kind;
    if (r->virus_info_tail)
        r->virus_info_tail->next = v;
    else
        r->virus_info_head = v;
    r->virus_info_tail = v;
    r->n_virus_info++;
    return v;
}

TEST_F(ManualScanTest, AScanResultBecomesInfectedFileEntries)
{
    // One response is reused across the three conversions, so its counters accumulate: num_scanned
    // goes 1, 2, 3 and num_infected goes 0, 2, 4.
    qelo_ods_sync_response *p = qelo_event_new_ods_sync_response();

    // Only an "RMQT_" entry: nothing added, one result counted.
    qelo_scan_result *r = qelo_event_new_scan_result();
    r->virus_found = 2;
    r->target = strdup("/x");
    // An entry whose name starts with "RMQT_" is skipped and produces no infected file.
    AddVirus(r, "RMQT_x", nullptr, 1, 1);
    EXPECT_EQ(AmscanCore::ConvertScanResult(r, p), 0);
    EXPECT_EQ(p->num_scanned, 1);
    EXPECT_EQ(p->num_infected, 0);
    EXPECT_EQ(p->infected_files, nullptr);
    qelo_event_free_scan_result(r);

    // Two detections in a DOS-form path: the result's own action, or an entry's own quarantine.
    r = qelo_event_new_scan_result();
    r->virus_found = 3;
    memcpy(r->dos_volume, "C:", 3);
    r->target = strdup("/vol/dir/f.zip");
    // Offset 4 skips "/vol", so the reported path is "C:" plus "/dir/f.zip", and the entry's
    // detail "|a.com" is appended to it.
    r->dos_path_offset = 4;
    r->path_form = QELO_SCAN_PATH_FORM_OFFSET;
    r->action_1st = 5;
    // The first action failed (-1) and the second succeeded (0), so the reported action is the
    // second one, 2.
    r->act_1st_error_code = -1;
    r->action_2nd = 2;
    r->act_2nd_error_code = 0;
    r->quarantine_file_id = strdup("Q1");
    // With per-entry actions on, an entry that has its own action_1st reports that action and no
    // quarantine id. An entry without one falls back to the result's action and quarantine id.
    r->per_entry_action = 1;
    AddVirus(r, "EICAR", "|a.com", 6, 41);
    qelo_scan_virus_info *own = AddVirus(r, "OTHER", nullptr, 7, 42);
    own->action_1st = 3;
    own->action_1st_result = 0;
    AddVirus(r, "RMQT_skip", nullptr, 1, 1);
    EXPECT_EQ(AmscanCore::ConvertScanResult(r, p), 0);
    EXPECT_EQ(p->num_scanned, 2);
    EXPECT_EQ(p->num_infected, 2);
    qelo_ods_sync_infected_file *a = p->infected_files;
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->path, "C:/dir/f.zip|a.com");
    EXPECT_STREQ(a->virus_name, "EICAR");
    EXPECT_EQ(a->virus_major_type, 6);
    EXPECT_EQ(a->action, 2);  // the first action failed, the second succeeded
    EXPECT_STREQ(a->quarantine_id, "Q1");
    // error_code is taken from the entry's kind, 41 here.
    EXPECT_EQ(a->error_code, 41);
    qelo_ods_sync_infected_file *b = a->next;
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b->path, "C:/dir/f.zip");
    EXPECT_EQ(b->action, 3);  // the entry's own
    EXPECT_EQ(b->quarantine_id, nullptr);
    EXPECT_EQ(b->next, nullptr);
    EXPECT_TRUE(logs.Contains("[zq_am/6] | [AMSCAN] convert new am event (C:/dir/f.zip|a.com/EICAR/6/2)"));

    // A kind that is no detection counts its entries and adds none.
    r->virus_found = 1;
    EXPECT_EQ(AmscanCore::ConvertScanResult(r, p), 0);
    EXPECT_EQ(p->num_scanned, 3);
    EXPECT_EQ(p->num_infected, 4);
    EXPECT_EQ(b->next, nullptr);
    // A null result or a null response yields -2.
    EXPECT_EQ(AmscanCore::ConvertScanResult(nullptr, p), -2);
    EXPECT_EQ(AmscanCore::ConvertScanResult(r, nullptr), -2);
    qelo_event_free_scan_result(r);
    qelo_event_free_ods_sync_response(p);
}

}  // namespace
