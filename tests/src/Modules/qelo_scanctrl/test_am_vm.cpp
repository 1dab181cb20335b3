// Per-VM records and their manager, with real configuration-information records in the slots.
#include <string.h>

#include <gtest/gtest.h>

#include "am_config_test_util.h"
#include "qelo_log.h"
#include "scanctrl_am_vm.h"
#include "test_support.h"

namespace {

// Three distinct configuration records held by a configuration manager, as the module holds them.
class VmRecords : public ::testing::Test {
protected:
    void SetUp() override
    {
        configs_ = scanctrl_am_config_manager_new();
        vms_ = scanctrl_am_vm_manager_new();
        ASSERT_NE(nullptr, configs_);
        ASSERT_NE(nullptr, vms_);
        const char *dirs[3] = {"/a", "/b", "/c"};
        for (int i = 0; i < 3; i++) {
            auto c = amtest::MakeConfig(dirs[i]);
            info_[i] = scanctrl_am_config_add(configs_, c.get());
            ASSERT_NE(nullptr, info_[i]);
        }
    }
    void TearDown() override
    {
        scanctrl_am_vm_manager_delete(vms_);
        for (auto *i : info_)
            EXPECT_EQ(0u, i->ref) << "every slot gave its reference back";
        scanctrl_am_config_manager_delete(configs_);
    }
    // A new record; each filled slot takes its reference as the VM-configuration handler does.
    scanctrl_am_vm_t *NewVm(const char *id, scanctrl_am_config_info_t *manual, scanctrl_am_config_info_t *schedule,
                            std::initializer_list<std::pair<int, scanctrl_am_config_info_t *>> realtime,
                            int32_t from_agent = 0)
    {
        scanctrl_am_vm_t *vm = scanctrl_am_vm_new();
        EXPECT_NE(nullptr, vm);
        snprintf(vm->vm_id, sizeof(vm->vm_id), "%s", id);
        vm->conf_from_agent = from_agent;
        auto fill = [](scanctrl_am_config_info_t *&slot, scanctrl_am_config_info_t *info) {
            slot = info;
            if (info)
                am_config_info_ref_inc(info);
        };
        fill(vm->manual_config, manual);
        fill(vm->schedule_config, schedule);
        for (auto &p : realtime)
            fill(vm->realtime_config[p.first], p.second);
        return vm;
    }
    // Adds vm as the module does: a record that was not taken into the list is deleted.
    scanctrl_am_vm_t *Add(scanctrl_am_vm_t *vm)
    {
        scanctrl_am_vm_t *stored = scanctrl_am_vm_add(vms_, vm);
        if (stored != vm)
            scanctrl_am_vm_delete(vm);
        return stored;
    }

    scanctrl_am_config_manager_t *configs_ = nullptr;
    scanctrl_am_vm_manager_t *vms_ = nullptr;
    scanctrl_am_config_info_t *info_[3] = {};
};

TEST_F(VmRecords, OneRecordPerIdIgnoringCaseReplacedInPlace)
{
    scanctrl_am_vm_t *first = Add(NewVm("VM-A", info_[0], nullptr, {}, 0));
    scanctrl_am_vm_t *again = Add(NewVm("vm-a", info_[1], nullptr, {}, 1));
    EXPECT_EQ(first, again);
    EXPECT_EQ(1u, g_list_length(vms_->m_vmlist));
    EXPECT_STREQ("vm-a", first->vm_id);
    EXPECT_EQ(1, first->conf_from_agent);
    EXPECT_EQ(info_[1], first->manual_config);
    EXPECT_EQ(SCANCTRL_AM_VM_TYPE, scanctrl_am_vm_check(first));
}

TEST_F(VmRecords, NewIdsGoToTheHead)
{
    scanctrl_am_vm_t *a = Add(NewVm("vm-1", nullptr, nullptr, {}));
    scanctrl_am_vm_t *b = Add(NewVm("vm-2", nullptr, nullptr, {}));
    EXPECT_NE(a, b);
    ASSERT_EQ(2u, g_list_length(vms_->m_vmlist));
    EXPECT_EQ(b, vms_->m_vmlist->data);
    EXPECT_EQ(a, vms_->m_vmlist->next->data);
    EXPECT_EQ(0, scanctrl_am_vm_equal(a, b));
    // Ids compare over at most 48 characters.
    scanctrl_am_vm_t *x = scanctrl_am_vm_new();
    scanctrl_am_vm_t *y = scanctrl_am_vm_new();
    memset(x->vm_id, 'q', sizeof(x->vm_id));
    memset(y->vm_id, 'Q', sizeof(y->vm_id));
    EXPECT_EQ(1, scanctrl_am_vm_equal(x, y));
    scanctrl_am_vm_delete(x);
    scanctrl_am_vm_delete(y);
}

TEST_F(VmRecords, ReplacingMovesReferencesSlotBySlot)
{
    // Before: config 0 in the manual slot and real-time slots 0..2 (4 references), config 1 scheduled (1).
    Add(NewVm("vm-1", info_[0], info_[1], {{0, info_[0]}, {1, info_[0]}, {2, info_[0]}}));
    ASSERT_EQ(4u, info_[0]->ref);
    ASSERT_EQ(1u, info_[1]->ref);
    ASSERT_EQ(0u, info_[2]->ref);

    // After: config 2 in k = 3 slots, config 0 in one real-time slot, nothing scheduled.
    scanctrl_am_vm_t *stored =
        Add(NewVm("VM-1", info_[2], nullptr, {{0, info_[2]}, {1, info_[2]}, {167, info_[0]}}));
    EXPECT_EQ(3u, info_[2]->ref);  // gained k
    EXPECT_EQ(1u, info_[0]->ref);  // lost its 4 replaced slots, holds its one new slot
    EXPECT_EQ(0u, info_[1]->ref);  // lost its 1 replaced slot
    EXPECT_EQ(nullptr, stored->schedule_config);
    EXPECT_EQ(nullptr, stored->realtime_config[2]);
    EXPECT_EQ(info_[0], stored->realtime_config[167]);

    // A copy takes a reference per filled slot and gives them back when deleted.
    scanctrl_am_vm_t *copy = scanctrl_am_vm_copy(stored);
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ(0, memcmp(copy->vm_id, stored->vm_id, sizeof(copy->vm_id)));
    EXPECT_EQ(6u, info_[2]->ref);
    EXPECT_EQ(2u, info_[0]->ref);
    scanctrl_am_vm_delete(copy);
    EXPECT_EQ(3u, info_[2]->ref);
    EXPECT_EQ(1u, info_[0]->ref);
}

TEST_F(VmRecords, RefusesMissingAndWrongRecords)
{
    int old = qelo_log_mask;
    qelo_log_mask = 255;
    qtest::LogCapture log;
    scanctrl_am_vm_delete(nullptr);
    EXPECT_TRUE(log.Contains("ERROR scanctrl_am_vm_delete()"));

    // The manager passed where a record belongs is refused by its tag and stays whole.
    auto *as_vm = reinterpret_cast<scanctrl_am_vm_t *>(vms_);
    EXPECT_EQ(nullptr, scanctrl_am_vm_check(as_vm));
    log.Clear();
    scanctrl_am_vm_delete(as_vm);
    EXPECT_TRUE(log.Contains("ERROR scanctrl_am_vm_delete()"));
    EXPECT_EQ(nullptr, scanctrl_am_vm_add(vms_, as_vm));
    EXPECT_EQ(nullptr, scanctrl_am_vm_copy(as_vm));
    EXPECT_EQ(SCANCTRL_AM_VM_MANAGER_TYPE, scanctrl_am_vm_manager_check(vms_));

    scanctrl_am_vm_t *vm = NewVm("vm-1", info_[0], nullptr, {});
    EXPECT_EQ(nullptr, scanctrl_am_vm_add(nullptr, vm));
    EXPECT_TRUE(log.Contains("ERROR qelo_am_vm_add(): pvm_manager type error."));
    EXPECT_EQ(nullptr, scanctrl_am_vm_add(vms_, nullptr));
    EXPECT_TRUE(log.Contains("scanctrl_am_vm_t_add(): pvm_in is NULL."));
    // A record passed as a manager.
    EXPECT_EQ(nullptr, scanctrl_am_vm_manager_check(reinterpret_cast<scanctrl_am_vm_manager_t *>(vm)));
    log.Clear();
    scanctrl_am_vm_manager_delete(reinterpret_cast<scanctrl_am_vm_manager_t *>(vm));
    EXPECT_TRUE(log.Contains("scanctrl_am_vm_manager_check() failed."));
    EXPECT_EQ(1u, info_[0]->ref);
    scanctrl_am_vm_delete(vm);
    qelo_log_mask = old;
}

TEST_F(VmRecords, AddingTheStoredRecordAgainKeepsItsReferences)
{
    scanctrl_am_vm_t *vm = Add(NewVm("vm-1", info_[0], nullptr, {{3, info_[0]}}));
    EXPECT_EQ(vm, scanctrl_am_vm_add(vms_, vm));
    EXPECT_EQ(2u, info_[0]->ref);
    EXPECT_EQ(1u, g_list_length(vms_->m_vmlist));
}

}  // namespace
