// The scan scheduling module with the real scan control and the stand-in engine: a post-operation event
// for the engine's test virus is answered at once and scanned later by a deferred-scan worker, which scan
// control reports once to the command handler; and the manual-scan configuration copy.
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "amscan_module_fixture.h"
#include "install_root.h"
#include "module_loader.h"
#include "pirk_test.h"
#include "qelo_event_dispatch.h"
#include "qelo_module_mgr.h"
#include "qelo_module_mgr_test.h"

namespace amod {
namespace {

class AmscanRoadTest : public AmscanModuleTest {
protected:
    void SetUp() override
    {
        AmscanModuleTest::SetUp();
        work_ = qtest::ModuleWorkDir();
        // What scan control needs to bind the stand-in engine.
        qtest::WriteFile(work_ + "zkr$wmn.001", "version 1234567\n");
        qtest::WriteFile(work_ + "hxcpr.001", "version 1234567\n");
        for (const char *d : {"molte/tmp", "molte/hospital", "molte/extract", "molte/log"})
            qtest::MakeDirs(work_ + d);
        pirk_test_control("reset");
    }
    void TearDown() override
    {
        AmscanModuleTest::TearDown();
        for (const char *f : {"zkr$wmn.001", "hxcpr.001", "pattern.info", "engines.xml"})
            unlink((work_ + f).c_str());
        pirk_test_control("reset");
    }

    std::string work_;
};

TEST_F(AmscanRoadTest, ADeferredTestVirusIsFoundByScanControlAfterTheAnswer)
{
    Load("_deferred_scan_pause_interval=2000,_deferred_scan_rest_interval=1000", true, true);
    GlobalConfig(true, 1);
    VmConfig({33});
    char eicar[69];
    pirk_test_eicar(eicar);
    std::string file = dir / "eicar.com", clean = dir / "clean.txt";
    qtest::WriteFile(file, eicar);
    qtest::WriteFile(clean, "nothing here\n");

    qelo_event *e = PublishFile(QELO_EVENT_DISPATCHER_FILE_POST_CREATE, file);
    EXPECT_EQ(Verdict(e), 2u);  // the requester is answered before any scan
    qelo_event_release(e);
    e = PublishFile(QELO_EVENT_DISPATCHER_FILE_POST_MODIFY, clean);
    EXPECT_EQ(Verdict(e), 2u);
    qelo_event_release(e);
    ASSERT_TRUE(qtest::WaitFor([&] { return Metrics().deferredScanned == 2; }, std::chrono::seconds(30)));
    ASSERT_TRUE(qtest::WaitFor([&] { return Reports().size() >= 1; }, std::chrono::seconds(30)));
    usleep(200 * 1000);  // room for a report that should not come
    EXPECT_EQ(Reports(), std::vector<std::string>{file});
    EXPECT_EQ(copies.load(), 2);

    // A pre-read event goes to scan control at once; the clean file is allowed and then cached.
    e = PublishFile(QELO_EVENT_DISPATCHER_FILE_PRE_READ, clean);
    EXPECT_EQ(Verdict(e), 1u);
    qelo_event_release(e);
    e = PublishFile(QELO_EVENT_DISPATCHER_FILE_PRE_READ, file);
    EXPECT_EQ(Verdict(e), 3u);
    qelo_event_release(e);
    ASSERT_TRUE(qtest::WaitFor([&] { return Reports().size() == 2; }, std::chrono::seconds(30)));
}

// The manual-scan configuration copy, asked of the real scan control through the module's own operation.
TEST_F(AmscanRoadTest, TheStrippedManualScanConfigurationComesFromScanControl)
{
    Load("", true, true);
    GlobalConfig(true);
    VmConfig({33});
    // The operation is a static member of the module's core class; the module's library is open.
    typedef qelo_am_config *(*GetDupEx)(const char *, bool);
    qelo_module *record = ModuleMgrTestAccess::FindModule(QELO_EVENT_AMSCAN);
    ASSERT_TRUE(record && record->handle);
    auto get = reinterpret_cast<GetDupEx>(dlsym(record->handle, "_ZN10AmscanCore24GetDupManualScanConfigExEPKcb"));
    ASSERT_NE(get, nullptr);

    qelo_am_config *plain = get("vm-1", false);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->config_id, 7);
    EXPECT_STREQ(plain->scan_dir_list, "/");
    qelo_event_free_am_config(plain);

    qelo_am_config *c = get("vm-1", true);
    ASSERT_NE(c, nullptr);
    for (char *list : {c->scan_dir_list, c->exception_file_list, c->exception_dir_list, c->exception_proc_list,
                       c->extlist_ProcessExclude, c->extlist_ProcessBlock, c->extlist_Process})
        EXPECT_EQ(list, nullptr);
    EXPECT_EQ(c->scan_network_dir, 1);
    EXPECT_EQ(c->config_id, -2);
    qelo_event_free_am_config(c);

    EXPECT_EQ(get("vm-unknown", true), nullptr);
}

}  // namespace
}  // namespace amod
