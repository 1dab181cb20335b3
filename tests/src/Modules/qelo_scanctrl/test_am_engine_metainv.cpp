// Data types from the metadata module: the real module, loaded by the module manager in this program's
// installation root, answers the scan control module's file-type queries.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "engine_test_util.h"
#include "install_root.h"
#include "module_loader.h"
#include "scanctrl_am_engine.h"
#include "scanctrl_settings.h"

namespace {

// Binding this reference at static initialization resolves the install root before any test runs;
// nothing reads the reference afterwards.
[[maybe_unused]] const std::string &g_root = qtest::ProcessInstallRoot();

using amtest::MakeConfig;
using enginetest::EngineFolder;
using enginetest::ManagerPtr;
using enginetest::ResultPtr;

class MetaInvFileType : public EngineFolder {
protected:
    static void SetUpTestSuite()
    {
        // Runs once for the suite, before any SetUp, so both libraries are in place before any
        // test loads modules.
        qtest::InstallLibraries(SCANCTRL_TEST_LIB_DIR, {"libqelo_eventdispatcher.so", "libqelo_metainv.so"});
        qtest::EnsureContentKey();
    }
    void SetUp() override
    {
        EngineFolder::SetUp();
        MainPattern();
        // Created after MainPattern so the manager starts with the main pattern already in the
        // test folder.
        manager_.reset(am_engine_manager_new(0, nullptr));
        ASSERT_NE(nullptr, manager_);
        cfg_ = MakeConfig();
        // The engine is built from the config that NewResult later reads, so cfg_ must outlive
        // engine_.
        engine_ = am_engine_new(manager_.get(), Info(cfg_.get()));
        ASSERT_NE(nullptr, engine_);
    }
    void TearDown() override
    {
        // Modules are unloaded while the manager still exists; the manager is released only
        // afterwards.
        qtest::UnloadModules();
        // Reset because the archive test sets this global flag, and it would otherwise stay on for
        // later tests.
        sctrl_filetype_cache_enable = 0;
        manager_.reset();
        EngineFolder::TearDown();
    }
    // The module manager reads its mapping from the root's work folder.
    void Load()
    {
        ASSERT_EQ(0, chdir(qtest::ModuleWorkDir().c_str()));
        // Each library is paired with an id string and an empty third field, and the event
        // dispatcher comes first in the list.
        EXPECT_TRUE(qtest::LoadModules(
            {{"libqelo_eventdispatcher.so", "119000", ""}, {"libqelo_metainv.so", "419000", ""}}));
        // Going back to the test folder keeps relative names such as "page.html" and "a.zip"
        // resolving there.
        ASSERT_EQ(0, chdir(dir_.path().c_str()));
    }

    ManagerPtr manager_;
    amtest::ConfigPtr cfg_;
    scanctrl_am_engine_t *engine_ = nullptr;
};

TEST_F(MetaInvFileType, TheModuleTypesTheFileThroughTheCallersContextAndPlugIn)
{
    Load();
    Write("page.html", "<html><body>x</body></html>\n");
    KxC clone = nullptr;
    // The query runs on a clone of the engine's context, which the test frees with KxQuit at the
    // end.
    ASSERT_EQ(0, am_engine_clone_kxc(&clone, engine_));
    qtest::FileIoPlugin io(dir_ / "page.html");
    ResultPtr r = enginetest::NewResult(cfg_.get(), dir_ / "page.html");
    // 28 is the byte length of the text written above: 6 + 6 + 1 + 7 + 7 for the tags and text,
    // plus 1 for the newline.
    r->file_size = 28;
    int type = 0, subtype = 0;
    EXPECT_EQ(0, am_engine_metainv_filetype_query(clone, io.plugin(), r.get(), (dir_ / "page.html").c_str(), 1, &type,
                                                  &subtype));
    EXPECT_EQ(28, type);
    EXPECT_EQ(1, subtype);
    // The module reached the data through the plug-in, so the journal shows a resource-based
    // data-type call.
    EXPECT_FALSE(JournalCalls("KxResourceDataType(").empty());
    KxQuit(clone);
}

TEST_F(MetaInvFileType, WithoutTheModuleTheTypesStayAsTheyWere)
{
    Write("page.html", "<html></html>\n");
    ResultPtr r = enginetest::NewResult(cfg_.get(), dir_ / "page.html");
    qtest::FileIoPlugin io(dir_ / "page.html");
    // Sentinel values show that a failed query leaves both outputs untouched.
    int type = -7, subtype = -8;
    EXPECT_NE(0, am_engine_metainv_filetype_query(nullptr, io.plugin(), r.get(), "page.html", 1, &type, &subtype));
    EXPECT_EQ(-7, type);
    EXPECT_EQ(-8, subtype);
    // Either failure message is accepted, depending on which step fails without the module.
    EXPECT_TRUE(log_.Contains("GetFileType failed: ") || log_.Contains("QueryMeta failed: "));
    // The path is logged exactly as the caller passed it, here a relative name.
    EXPECT_TRUE(log_.Contains("path=page.html"));
}

// With the file-type cache switched on, archive members are typed by the metadata module instead of the
// engine's own data-type call.
TEST_F(MetaInvFileType, ArchiveMembersAskTheModuleWhenTheCacheIsOn)
{
    Load();
    // The archive is built through a scratch path, and its bytes are returned and then written as
    // a.zip.
    std::string zip = enginetest::Zip({{"m.txt", "plain text\n"}}, dir_ / "scratch.zip");
    Write("a.zip", zip);
    // Turned on only after Load; TearDown switches it off again.
    sctrl_filetype_cache_enable = 1;
    ResultPtr r = enginetest::NewResult(cfg_.get(), dir_ / "a.zip");
    // Clearing the journal leaves only the calls made by this scan.
    ClearJournal();
    EXPECT_EQ(0, enginetest::ScanThroughClone(engine_, dir_ / "a.zip", r.get()));
    // The archive holds one member, so the scan records exactly one detail entry.
    ASSERT_EQ(1, r->n_detail_info);
    EXPECT_STREQ("(m.txt)", r->detail_info_head->text_1);
    // The module reads what the scan's plug-in reads: the archive.
    EXPECT_EQ(4003, r->detail_info_head->true_type);
    // No descriptor-based data-type call was made, so the member was typed through the module and
    // not by the engine's own call.
    EXPECT_TRUE(JournalCalls("KxDataTypeFD(").empty());
    EXPECT_FALSE(JournalCalls("KxResourceDataType(").empty());
}

}  // namespace
