// The on-demand scan command helper, the scan-state events to the command handler and the code tables of
// one VM scan.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "module_table.h"
#include "qelo_common.h"
#include "qelo_scan_status.h"
#include "record_test_util.h"
#include "test_support.h"

namespace {

TEST(ScanCodes, EachScanTypeHasItsOwnerAndProfilesOneAndTwoAreManual)
{
    const struct {
        int32_t scan_type;
        uint32_t owner;
    } owners[] = {
        {QELO_SCAN_TYPE_LOCAL, 0},
        {QELO_SCAN_TYPE_ANTIMALWARE, 0x47d000},
        {QELO_SCAN_TYPE_INTEGRITY, 0x532000},
        {QELO_SCAN_TYPE_PRIORITY, 0x54b000},
        {QELO_SCAN_TYPE_APP_CONTROL, 0x525800},
        {QELO_SCAN_TYPE_INTEGRITY_MONITOR, 0x596000},
        {0, 0x47d000},
        {7, 0x47d000},
        {-1, 0x47d000},
    };
    // Each named scan type maps to its own owner. The unnamed values 0, 7 and -1 all fall back to
    // the QELO_SCAN_TYPE_ANTIMALWARE owner.
    for (const auto &o : owners)
        EXPECT_EQ(qelo_scan_type_owner(o.scan_type), o.owner) << o.scan_type;
    // Sweeps profiles -1 through 8, so only 1 and 2 may report manual.
    for (int32_t profile = -1; profile <= 8; profile++)
        EXPECT_EQ(qelo_profile_type_is_manual(profile) != 0, profile == 1 || profile == 2) << profile;
}

TEST(ScanCommand, TakesTheFilterAndCutsTheVmId)
{
    // A 60-character id is cut to 47 characters, leaving room for the terminator in a 48-byte
    // field. A null uuid gives an empty string.
    const std::string long_id(60, 'v');
    struct Case {
        const char *uuid;
        std::string want;
    } cases[] = {{long_id.c_str(), std::string(47, 'v')}, {"vm-1", "vm-1"}, {nullptr, ""}};
    for (const Case &c : cases) {
        auto *filter = static_cast<qelo_rtscan_filter *>(calloc(1, sizeof(qelo_rtscan_filter)));
        filter->nr_include_dir = 1;
        filter->include_dirs = static_cast<char **>(calloc(1, sizeof(char *)));
        filter->include_dirs[0] = strdup("/home");
        qelo_event_ods_cmd *cmd = qelo_make_ods_cmd(c.uuid, QELO_PROFILE_TYPE_MANUAL, QELO_SCAN_TYPE_ANTIMALWARE,
                                                    filter);
        ASSERT_NE(cmd, nullptr);
        EXPECT_EQ(std::string(cmd->uuid), c.want);
        // uuid[47] is NUL in all three cases, including the short and the empty one.
        EXPECT_EQ(cmd->uuid[47], '\0');
        // QELO_PROFILE_TYPE_MANUAL and QELO_SCAN_TYPE_ANTIMALWARE are expected to be stored as 2
        // and 2.
        EXPECT_EQ(cmd->profile_type, 2);
        EXPECT_EQ(cmd->scan_type, 2);
        // The command keeps the very filter pointer it was given. That is why the loop never frees
        // the filter itself.
        EXPECT_EQ(cmd->filter, filter);
        EXPECT_EQ(cmd->target_path, nullptr) << "the walk starts at /";
        qelo_event_free_ods_cmd(cmd);  // the filter goes with the command (ASan)
    }
}

TEST(ScanCommand, AFailedAllocationIsLoggedAndStillConsumesTheFilter)
{
    rectest::LogMask mask(0xff);
    qtest::LogCapture log;
    auto *filter = static_cast<qelo_rtscan_filter *>(calloc(1, sizeof(qelo_rtscan_filter)));
    filter->nr_exclude_ext = 1;
    filter->exclude_exts = static_cast<char **>(calloc(1, sizeof(char *)));
    filter->exclude_exts[0] = strdup("log");
    // Fails the first record allocation. The test never frees the filter, so qelo_make_ods_cmd has
    // to release it even on this failure path.
    qelo_rec_alloc_fail_at(0);
    qelo_event_ods_cmd *cmd = qelo_make_ods_cmd("vm", 3, 2, filter);
    qelo_rec_alloc_reset();
    EXPECT_EQ(cmd, nullptr);
    EXPECT_TRUE(log.Contains("[zq_am/2] | malloc(get_rtscan_filter) failed | "));
    rectest::ExpectNoLeaks();
}

// A command handler at 0x132000 that copies every scan-state event it is handed.
class ScanStateEvents : public ::testing::Test {
protected:
    // Copies of each event's fields and of its payload, made inside the handler so the test can
    // read them later without touching the event.
    struct Seen {
        uint32_t source, event_id, sync;
        std::thread::id thread;
        qelo_scan_vm_status status;
        uint64_t payload_size;
    };
    void SetUp() override
    {
        ASSERT_NE(get_qelo_ctx(), nullptr);
        table.Add(QELO_EVENT_CMD_HANDLER, [this](qelo_event *e, void **, size_t *) {
            // The thread id is recorded to show later on which thread delivery ran.
            Seen s{e->source, e->event_id, e->sync, std::this_thread::get_id(), {}, e->payload_size};
            // Copies sizeof(qelo_scan_vm_status) bytes. The test then checks that payload_size
            // equals exactly that.
            memcpy(&s.status, e->payload, sizeof(s.status));
            seen.push_back(s);
            return 0;
        });
    }
    qtest::ModuleTable table;
    std::vector<Seen> seen;
};

TEST_F(ScanStateEvents, EachStateGoesSynchronouslyFromTheFullScanModuleWithTheRecordsFields)
{
    qelo_scan_vm_status st{};
    memset(st.uuid, 'u', sizeof(st.uuid));  // unterminated: the copy must still end in NUL
    st.profile_type = QELO_PROFILE_TYPE_SCHEDULED;
    st.scan_type = QELO_SCAN_TYPE_ANTIMALWARE;
    st.reason = QELO_SCAN_VM_RC_STOPPED;
    st.rc = -7;
    st.task_alive = 0;
    st.queue_elapsed = 11;
    st.pause_elapsed = 12;
    st.run_elapsed = 13;
    st.scanned_count = 100;
    st.detected_count = 2;
    st.failed_count = 3;
    const uint32_t ids[] = {QELO_EVENT_CMD_HANDLER_SCAN_STARTED, QELO_EVENT_CMD_HANDLER_SCAN_PAUSED,
                            QELO_EVENT_CMD_HANDLER_SCAN_RESUMED, QELO_EVENT_CMD_HANDLER_SCAN_STOPPED};
    // The same record is sent once per state id, and every send must return 0.
    for (uint32_t id : ids)
        EXPECT_EQ(qelo_send_scan_status(&st, id), 0);
    ASSERT_EQ(seen.size(), 4u) << "each delivered before the send returned";
    for (size_t i = 0; i < seen.size(); i++) {
        const Seen &s = seen[i];
        EXPECT_EQ(s.event_id, ids[i]);
        EXPECT_EQ(s.source, 0x232000u);
        EXPECT_EQ(s.sync, 1u);
        // Same thread as the sender, and all four events are already recorded when the loop ends,
        // so delivery is synchronous in the caller.
        EXPECT_EQ(s.thread, std::this_thread::get_id());
        EXPECT_EQ(s.payload_size, sizeof(qelo_scan_vm_status));
        // The 'u' bytes fill the whole uuid field, yet the copy carries 47 of them followed by
        // NUL.
        EXPECT_EQ(std::string(s.status.uuid), std::string(47, 'u'));
        EXPECT_EQ(s.status.profile_type, 3);
        EXPECT_EQ(s.status.scan_type, 2);
        EXPECT_EQ(s.status.reason, 1);
        EXPECT_EQ(s.status.rc, -7);
        EXPECT_EQ(s.status.task_alive, 0);
        EXPECT_EQ(s.status.queue_elapsed, 11u);
        EXPECT_EQ(s.status.pause_elapsed, 12u);
        EXPECT_EQ(s.status.run_elapsed, 13u);
        EXPECT_EQ(s.status.scanned_count, 100u);
        EXPECT_EQ(s.status.detected_count, 2u);
        EXPECT_EQ(s.status.failed_count, 3u);
        // skipped_path was left null by the {} initialiser and arrives null.
        EXPECT_EQ(s.status.skipped_path, nullptr);
    }
}

TEST_F(ScanStateEvents, AFailedRecordAllocationSendsNothing)
{
    qelo_scan_vm_status st{};
    strcpy(st.uuid, "vm");
    // With the first record allocation failing, the send returns -1 and the handler never runs.
    qelo_rec_alloc_fail_at(0);
    EXPECT_EQ(qelo_send_scan_status(&st, QELO_EVENT_CMD_HANDLER_SCAN_STARTED), -1);
    qelo_rec_alloc_reset();
    // A null status is refused with -1 as well, leaving seen empty.
    EXPECT_EQ(qelo_send_scan_status(nullptr, QELO_EVENT_CMD_HANDLER_SCAN_STARTED), -1);
    EXPECT_TRUE(seen.empty());
    rectest::ExpectNoLeaks();
}

}  // namespace
