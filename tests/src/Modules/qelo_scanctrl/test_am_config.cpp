// The configuration-information manager, its records and the exclusion check, through the module's objects
// with the real wildcard library and the real exclusion module on the event bus.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "am_config_test_util.h"
#include "install_root.h"
#include "module_loader.h"
#include "module_table.h"
#include "pirk_test.h"
#include "qelo_event_am.h"
#include "qelo_event_exception.h"
#include "qelo_log.h"
#include "quarn_test.h"
#include "scanctrl_am_config.h"
#include "test_support.h"

namespace {

using amtest::MakeConfig;

// The process check loads modules from this program's own installation root.
[[maybe_unused]] const std::string &g_root = qtest::ProcessInstallRoot();

class VerboseLog {
public:
    // Saves the current mask before overwriting it with 255, so the destructor can put back
    // whatever an enclosing test had set.
    VerboseLog() : old_(qelo_log_mask) { qelo_log_mask = 255; }
    ~VerboseLog() { qelo_log_mask = old_; }

private:
    // The log mask in force when the object was made.
    int old_;
};

// ---- The manager ----------------------------------------------------------------------------------------

TEST(AmConfigManager, KeepsOneRecordPerDistinctConfiguration)
{
    // Declared before the capture, so the capture is destroyed while the raised mask is still in
    // effect.
    VerboseLog verbose;
    qtest::LogCapture log;
    // The manager starts with an empty record list; records are added through
    // scanctrl_am_config_add and freed with the manager.
    scanctrl_am_config_manager_t *m = scanctrl_am_config_manager_new();
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(SCANCTRL_AM_CONFIG_MANAGER_TYPE, scanctrl_am_config_manager_check(m));

    auto a = MakeConfig("/opt");
    // Adding stores a copy of the configuration in a new record with no engine yet; the log line
    // counts the records stored so far.
    scanctrl_am_config_info_t *first = scanctrl_am_config_add(m, a.get());
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(SCANCTRL_AM_CONFIG_INFO_TYPE, am_config_info_check(first));
    EXPECT_NE(a.get(), first->am_config);  // its own copy
    EXPECT_EQ(nullptr, first->engine);
    EXPECT_TRUE(log.Contains("scanctrl_am_config_add() new: 1"));

    // An equal copy finds the stored record; the caller still owns (and here frees) its argument.
    auto same = MakeConfig("/opt");
    // An equal configuration returns the existing record instead of adding one: the list still has
    // one entry and the log says "old".
    EXPECT_EQ(first, scanctrl_am_config_add(m, same.get()));
    EXPECT_EQ(1u, g_list_length(m->m_configlist));
    EXPECT_TRUE(log.Contains("scanctrl_am_config_add() old: 1"));
    // Freeing the caller's equal copy must not affect the stored record, which is read again
    // below.
    same.reset();

    auto other = MakeConfig("/srv");
    scanctrl_am_config_info_t *second = scanctrl_am_config_add(m, other.get());
    ASSERT_NE(nullptr, second);
    EXPECT_NE(first, second);
    // New records are put at the head of m_configlist, so the second record is found first.
    EXPECT_EQ(second, m->m_configlist->data);  // newest first
    EXPECT_TRUE(log.Contains("scanctrl_am_config_add() new: 2"));

    // Changing the caller's record afterwards leaves the stored copy alone.
    free(a->scan_dir_list);
    a->scan_dir_list = strdup("/changed");
    a->config_id = 77;
    EXPECT_STREQ("/opt", first->am_config->scan_dir_list);
    EXPECT_STREQ("/opt", first->scan_dir_array[0]);
    EXPECT_NE(77, first->am_config->config_id);

    // Ids handed out by the manager start at 1 and go up by one per call.
    EXPECT_EQ(1u, qelo_am_config_get_new_id(m));
    EXPECT_EQ(2u, qelo_am_config_get_new_id(m));
    // Deleting the manager also frees the records it stored.
    scanctrl_am_config_manager_delete(m);
}

TEST(AmConfigManager, RefusesMissingAndWrongRecords)
{
    VerboseLog verbose;
    qtest::LogCapture log;
    auto c = MakeConfig();
    // A null manager gives the all-ones sentinel instead of an id and logs that the object is not
    // set up.
    EXPECT_EQ(0xFFFFFFFFu, qelo_am_config_get_new_id(nullptr));
    EXPECT_TRUE(log.Contains("SCTRL object has NOT been initialized."));

    EXPECT_EQ(nullptr, scanctrl_am_config_add(nullptr, c.get()));
    EXPECT_TRUE(log.Contains("ERROR qelo_am_config_t_add(): pconfig_manager type error."));
    scanctrl_am_config_manager_t *m = scanctrl_am_config_manager_new();
    EXPECT_EQ(nullptr, scanctrl_am_config_add(m, nullptr));
    EXPECT_TRUE(log.Contains("qelo_am_config_t_add(): pconfig is NULL."));

    // A record of another kind passed as a manager or as a record is refused by its tag.
    scanctrl_am_config_info_t *info = scanctrl_am_config_add(m, c.get());
    ASSERT_NE(nullptr, info);
    // The manager and record functions read a type tag at the front of the object, so a record
    // cast to a manager fails the check.
    auto *as_manager = reinterpret_cast<scanctrl_am_config_manager_t *>(info);
    EXPECT_EQ(nullptr, scanctrl_am_config_manager_check(as_manager));
    EXPECT_EQ(nullptr, scanctrl_am_config_add(as_manager, c.get()));
    // Cleared so the check below sees only the line logged by this delete call.
    log.Clear();
    // Deleting an object whose tag is wrong only logs the failure; the record stays valid and is
    // freed later with m.
    scanctrl_am_config_manager_delete(as_manager);
    EXPECT_TRUE(log.Contains("scanctrl_am_config_manager_check() failed."));
    EXPECT_EQ(SCANCTRL_AM_CONFIG_INFO_TYPE, am_config_info_check(info));  // untouched
    // The reverse mistake: a manager passed as a record is refused, and ref_inc returns 0 without
    // counting.
    auto *as_info = reinterpret_cast<scanctrl_am_config_info_t *>(m);
    EXPECT_EQ(0u, am_config_info_ref_inc(as_info));
    EXPECT_EQ(nullptr, am_config_info_check(as_info));
    scanctrl_am_config_manager_delete(m);
}

// ---- Records and references ---------------------------------------------------------------------------

TEST(AmConfigInfo, SplitsItsListsByTheConfigurationsBlankRule)
{
    // With blanks allowed, the scan list "/a,,/b" still becomes two entries, "/x," keeps an empty
    // second entry, and "exe,,,com" ends up as the single string "exe,com", as the checks below
    // show.
    auto c = MakeConfig("/a,,/b");
    c->exception_dir_list = strdup("/x,");
    c->extlist_Process = strdup("exe,,,com");
    c->mime_typelist_ProcessBlock = strdup("text/*");
    c->ext_match_flags = 3;
    c->list_allow_blank_item = 1;
    // The record takes over the configuration (hence release); am_config_info_delete frees both.
    scanctrl_am_config_info_t *info = am_config_info_new(c.release());
    ASSERT_NE(nullptr, info);
    EXPECT_STREQ("/a", info->scan_dir_array[0]);
    EXPECT_STREQ("/b", info->scan_dir_array[1]);
    EXPECT_EQ(nullptr, info->scan_dir_array[2]);
    EXPECT_STREQ("", info->exception_dir_array[1]);
    EXPECT_STREQ("exe,com", info->extlist_Process_array[0]);
    // Lists left unset give null arrays, not empty ones.
    EXPECT_EQ(nullptr, info->exception_file_array);
    EXPECT_EQ(nullptr, info->exception_proc_array);
    EXPECT_EQ(3u, info->ext_match_flags);
    EXPECT_EQ(1, scanctrl_mime_type_matching("text/html", info->mime_ProcessBlock_array));
    EXPECT_EQ(0, scanctrl_mime_type_matching("image/png", info->mime_ProcessBlock_array));
    // The record stamps its creation time.
    EXPECT_NE(0, info->created.tv_sec);
    am_config_info_delete(info);
}

TEST(AmConfigInfo, CountsReferencesAndWarnsOnDeleteWhileReferenced)
{
    VerboseLog verbose;
    qtest::LogCapture log;
    scanctrl_am_config_info_t *info = am_config_info_new(MakeConfig().release());
    ASSERT_NE(nullptr, info);
    // ref_inc returns the count after the increment, starting from 0; a null record returns 0 for
    // both directions.
    EXPECT_EQ(1u, am_config_info_ref_inc(info));
    EXPECT_EQ(2u, am_config_info_ref_inc(info));
    EXPECT_EQ(0u, am_config_info_ref_inc(nullptr));
    EXPECT_EQ(0u, am_config_info_ref_dec(nullptr));
    // Deleting while two references are held logs exactly one warning that names the count.
    am_config_info_delete(info);
    auto lines = log.Matching("pconfig_info_delete() but ref=");
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("ref=2"));
}

// Ten threads each do 10000 increment/decrement pairs; any lost update would leave the count away
// from 0.
TEST(AmConfigInfo, ReferenceCountIsAtomic)
{
    scanctrl_am_config_info_t *info = am_config_info_new(MakeConfig().release());
    ASSERT_NE(nullptr, info);
    std::vector<std::thread> threads;
    for (int t = 0; t < 10; t++) {
        threads.emplace_back([info] {
            for (int i = 0; i < 10000; i++) {
                am_config_info_ref_inc(info);
                am_config_info_ref_dec(info);
            }
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(0u, info->ref);
    am_config_info_delete(info);
}

// ---- The exclusion check --------------------------------------------------------------------------------

// One configuration record and one result for the check.
class Exclusion : public ::testing::Test {
protected:
    // Every case starts from a new configuration and a new scan result.
    void SetUp() override
    {
        config_ = qelo_event_new_am_config();
        result_ = qelo_event_new_scan_result();
    }
    void TearDown() override
    {
        // Once Check has built info_, the record owns config_ (already nulled), so exactly one of
        // the two is freed.
        if (info_)
            am_config_info_delete(info_);
        else
            qelo_event_free_am_config(config_);
        qelo_event_free_scan_result(result_);
    }
    // A fresh configuration and result for the next case of a table.
    void Reset()
    {
        // TearDown leaves info_ set, so it is nulled here; otherwise the next TearDown would
        // delete the same record again.
        TearDown();
        info_ = nullptr;
        SetUp();
    }
    // Frees the old string and stores a copy, or null when value is null.
    static void Set(char **field, const char *value)
    {
        free(*field);
        *field = value ? strdup(value) : nullptr;
    }
    // Builds the record from config_ and checks target.
    uint32_t Check(const char *target, void *ctx = nullptr)
    {
        // The record is built on the first Check only, so cases can edit config_ until then;
        // afterwards config_ is null and the record keeps what it had.
        if (!info_) {
            info_ = am_config_info_new(config_);
            config_ = nullptr;
        }
        Set(&result_->target, target);
        // Codes seen in the cases below: 0 for not excluded, 5 for the extension lists, 6 for
        // directory rules, 7 for file rules, 9 for a blocked extension, 15 for the exclusion
        // module's answer.
        return file_in_exclude_table(ctx, info_, result_);
    }

    qelo_am_config *config_ = nullptr;
    scanctrl_am_config_info_t *info_ = nullptr;
    qelo_scan_result *result_ = nullptr;
};

// One row of the table: a label for the trace, the target path, edits to the configuration and
// result, the expected code and an optional log line.
struct ExCase {
    const char *name;
    const char *target;
    std::function<void(qelo_am_config *, qelo_scan_result *)> setup;
    uint32_t expect;
    const char *log;  // a line that must be logged, or nullptr
};

// Each row rebuilds config_ and result_ through Reset, so settings never leak from one row into
// the next.
TEST_F(Exclusion, Table)
{
    // Wraps the static Set so the row lambdas can call it by a short name.
    auto set = [](char **f, const char *v) { Set(f, v); };
    const ExCase cases[] = {
        {"below scan dir", "/opt/x", [&](qelo_am_config *c, qelo_scan_result *) { set(&c->scan_dir_list, "/opt"); },
         0, "scan_dir_array  FOUND: /opt continue to check!"},
        {"scan dir equal to target", "/opt/x",
         [&](qelo_am_config *c, qelo_scan_result *) { set(&c->scan_dir_list, "/opt/x"); }, 6,
         "Not in the scan_dir_array [/opt/x]"},
        {"only wildcard scan dirs", "/opt/x",
         [&](qelo_am_config *c, qelo_scan_result *) { set(&c->scan_dir_list, "/o*"); }, 0,
         "scan_dir_array /o* has wildcard, ignore."},
        {"manual scan skips scan dirs", "/opt/x",
         [&](qelo_am_config *c, qelo_scan_result *r) {
             set(&c->scan_dir_list, "/srv");
             // With scan_type 1 and profile_type 2 the scan-dir list is not consulted: "/opt/x"
             // outside "/srv" still gives 0.
             r->scan_type = 1;
             r->profile_type = 2;
         },
         0, nullptr},
        {"real-time scan checks scan dirs", "/opt/x",
         [&](qelo_am_config *c, qelo_scan_result *r) {
             set(&c->scan_dir_list, "/srv");
             // The same lists with profile_type 1 apply the scan-dir rule, and the target outside
             // "/srv" gives 6.
             r->scan_type = 1;
             r->profile_type = 1;
         },
         6, nullptr},
        {"excluded extension ignoring case", "/a/b.TXT",
         [&](qelo_am_config *c, qelo_scan_result *) { set(&c->extlist_ProcessExclude, "doc,txt"); }, 5, nullptr},
        {"wildcard extension", "/a/b.TXT",
         [&](qelo_am_config *c, qelo_scan_result *) {
             set(&c->extlist_ProcessExclude, "T?T");
             // In wildcard mode "T?T" matches "TXT", but "t?t" below does not: pattern matching
             // keeps case, unlike plain names.
             c->ext_match_flags = SCANCTRL_EXT_MATCH_WILDCARD;
         },
         5, nullptr},
        {"wildcard extension is case-sensitive", "/a/b.TXT",
         [&](qelo_am_config *c, qelo_scan_result *) {
             set(&c->extlist_ProcessExclude, "t?t");
             c->ext_match_flags = SCANCTRL_EXT_MATCH_WILDCARD;
         },
         0, nullptr},
        {"plain names are no patterns", "/a/b.TXT",
         [&](qelo_am_config *c, qelo_scan_result *) {
             set(&c->extlist_ProcessExclude, "T?T");
             // With flags set to 1 the entry is not treated as a pattern, so "T?T" does not match
             // "TXT".
             c->ext_match_flags = 1;
         },
         0, nullptr},
        {"blocked extension", "/a/b.exe",
         [&](qelo_am_config *c, qelo_scan_result *) { set(&c->extlist_ProcessBlock, "exe"); }, 9, nullptr},
        {"dot in a directory is no extension", "/a.b/c",
         [&](qelo_am_config *c, qelo_scan_result *) { set(&c->extlist_Process, "b/c"); }, 5, nullptr},
        {"extension to scan", "/a/b.exe",
         [&](qelo_am_config *c, qelo_scan_result *) { set(&c->extlist_Process, "com,EXE"); }, 0,
         "extlist_Process_array  FOUND: EXE"},
        {"extension not to scan", "/a/b.txt",
         [&](qelo_am_config *c, qelo_scan_result *) { set(&c->extlist_Process, "exe"); }, 5, nullptr},
        {"stream skips extension lists", "/a/b:stream.exe",
         [&](qelo_am_config *c, qelo_scan_result *) {
             set(&c->extlist_ProcessBlock, "exe");
             set(&c->extlist_Process, "com");
         },
         0, "[/a/b:stream.exe] FOUND: ADS stream"},
        {"drive letter is no stream", "C:\\a\\b.exe",
         [&](qelo_am_config *c, qelo_scan_result *) { set(&c->extlist_ProcessBlock, "exe"); }, 9,
         "dir:[C:\\a], file:[b.exe], ext:[exe] ads:[]"},
        {"backslash paths split", "\\\\srv\\share\\f.doc",
         [&](qelo_am_config *c, qelo_scan_result *) { set(&c->extlist_ProcessExclude, "doc"); }, 5,
         "dir:[\\\\srv\\share], file:[f.doc], ext:[doc] ads:[]"},
        {"exact file ignoring case", "/a/b.txt",
         [&](qelo_am_config *c, qelo_scan_result *) { set(&c->exception_file_list, "/A/B.TXT"); }, 7,
         "exception_file_list  FOUND: "},
        {"exact file is not a prefix", "/a/b.txt.bak",
         [&](qelo_am_config *c, qelo_scan_result *) { set(&c->exception_file_list, "/a/b.txt"); }, 0, nullptr},
        {"wildcard file name", "/a/b.log",
         [&](qelo_am_config *c, qelo_scan_result *) { set(&c->exception_file_list, "*.log"); }, 7,
         "exception_file_list FOUND: "},
        {"directory prefix", "/a/b",
         [&](qelo_am_config *c, qelo_scan_result *) { set(&c->exception_dir_list, "/a"); }, 6,
         "exception_dir_list  FOUND: /a"},
        {"directory prefix needs a separator", "/ab/c",
         [&](qelo_am_config *c, qelo_scan_result *) { set(&c->exception_dir_list, "/a"); }, 0, nullptr},
        {"directory is not below itself", "/a",
         [&](qelo_am_config *c, qelo_scan_result *) { set(&c->exception_dir_list, "/a"); }, 0, nullptr},
        {"directory with separator", "/a/b",
         [&](qelo_am_config *c, qelo_scan_result *) { set(&c->exception_dir_list, "/a/"); }, 6, nullptr},
        {"wildcard directory on a local file system", "/data/x/f",
         [&](qelo_am_config *c, qelo_scan_result *) { set(&c->exception_dir_list, "/data/*"); }, 6,
         "exception_dir_list FOUND: /data/x/"},
        {"wildcard directory on a network file system", "/data/x/f",
         [&](qelo_am_config *c, qelo_scan_result *r) {
             set(&c->exception_dir_list, "/data/*");
             // fs_kind 2 still allows wildcard directory entries, as 0 does; fs_kind 1 below gives
             // 0.
             r->fs_kind = 2;
         },
         6, nullptr},
        {"no wildcards on other file systems", "/data/x/f",
         [&](qelo_am_config *c, qelo_scan_result *r) {
             set(&c->exception_dir_list, "/data/*");
             r->fs_kind = 1;
         },
         0, nullptr},
        // Kept as the configuration format has it: an empty item matches every absolute path.
        {"stray comma with blanks allowed", "/any/f",
         [&](qelo_am_config *c, qelo_scan_result *) {
             set(&c->exception_dir_list, "/x,");
             // With blanks allowed, the empty item after "/x," matches any absolute path, so
             // "/any/f" gives 6; without blanks it gives 0.
             c->list_allow_blank_item = 1;
         },
         6, nullptr},
        {"stray comma without blanks", "/any/f",
         [&](qelo_am_config *c, qelo_scan_result *) {
             set(&c->exception_dir_list, "/x,");
             c->list_allow_blank_item = 0;
         },
         0, nullptr},
    };
    VerboseLog verbose;
    for (const ExCase &c : cases) {
        // Names the row in any failure message from the loop body.
        SCOPED_TRACE(c.name);
        Reset();
        c.setup(config_, result_);
        // Made after setup, so only lines logged by this row's check are searched.
        qtest::LogCapture log;
        EXPECT_EQ(c.expect, Check(c.target));
        if (c.log) {
            EXPECT_TRUE(log.Contains(c.log)) << c.log;
        }
    }
}

TEST_F(Exclusion, ExtensionOfTheResult)
{
    // The check also stores the target's extension in the result, keeping its case.
    EXPECT_EQ(0u, Check("/a/b.TXT"));
    EXPECT_STREQ("TXT", result_->extension);
    // A new result makes sure the extension seen next comes from the second check and not from the
    // first.
    qelo_event_free_scan_result(result_);
    result_ = qelo_event_new_scan_result();
    EXPECT_EQ(0u, Check("/a.b/c"));
    EXPECT_TRUE(result_->extension == nullptr || result_->extension[0] == '\0');
}

TEST_F(Exclusion, TargetTooLongIsScanned)
{
    VerboseLog verbose;
    qtest::LogCapture log;
    // "/" as an excluded directory matches every absolute target that fits the buffer.
    Set(&config_->exception_dir_list, "/");
    // A target of 1024 characters is refused with the "i >= PATH_MAX" line, and the check returns
    // 0, so the file is scanned.
    std::string target = "/" + std::string(1023, 'x');  // 1024 characters
    EXPECT_EQ(0u, Check(target.c_str()));
    EXPECT_TRUE(log.Contains("i >= PATH_MAX"));
    EXPECT_TRUE(log.Contains("file_in_exclude_table() failed."));
    // One character less fits the work buffer and is checked.
    target.pop_back();
    // At 1023 characters the path fits, and the "/" entry excludes it with 6.
    EXPECT_EQ(6u, Check(target.c_str()));
}

TEST_F(Exclusion, MissingRecordIsScanned)
{
    VerboseLog verbose;
    qtest::LogCapture log;
    Set(&result_->target, "/a/b");
    // Without a record the check answers 0 (scan) and logs the missing record.
    EXPECT_EQ(0u, file_in_exclude_table(nullptr, nullptr, result_));
    EXPECT_TRUE(log.Contains("pam_config_info == NULL"));
}

// ---- The process question to the exclusion module --------------------------------------------------------

// The real exclusion module, loaded by the module manager beside the real event dispatcher, with the SAP
// feature on and a VM configuration applied, as the command handler would have sent them.
class ProcessExclusion : public Exclusion {
protected:
    // Sends one event from the command handler to the dispatcher and waits for it; the payload is
    // freed later by the given destructor, and this test drops only its own reference.
    static void Publish(uint32_t event, void *payload, qelo_event_destructor_fn destructor)
    {
        qelo_event *e = qelo_event_alloc(0);
        ASSERT_NE(nullptr, e);
        e->destination = QELO_EVENT_DISPATCHER;
        e->source = QELO_EVENT_CMD_HANDLER;
        e->event_id = event;
        e->payload = payload;
        e->payload_destructor = destructor;
        send_qelo_event_sync(e);
        qelo_event_release(e);
    }
    void SetUp() override
    {
        Exclusion::SetUp();
        // The feature manager reads the mapping from the working folder.
        ASSERT_TRUE(getcwd(oldCwd_, sizeof(oldCwd_)) != NULL);
        ASSERT_EQ(0, chdir(qtest::ModuleWorkDir().c_str()));
        // Copies both libraries in, then loads them with the ids the module manager expects.
        qtest::InstallLibraries(SCANCTRL_TEST_LIB_DIR, {"libqelo_eventdispatcher.so", "libqelo_exception.so"});
        ASSERT_TRUE(qtest::LoadModules(
            {{"libqelo_eventdispatcher.so", "119000", ""}, {"libqelo_exception.so", "24b000", ""}}));
        // The global configuration turns on the AM and SAP feature bits before the VM
        // configuration is applied.
        qelo_global_config *g = qelo_event_new_global_config(0);
        ASSERT_NE(nullptr, g);
        g->features[0] = QELO_FEATURE0_AM;
        g->features[1] = QELO_FEATURE1_SAP;
        Publish(QELO_EVENT_DISPATCHER_GLOBAL_CONFIG, g,
                [](void *p) { qelo_event_free_global_config(static_cast<qelo_global_config *>(p)); });
        qelo_vm_config *vm = qelo_event_new_vm_config("vm-1", 0);
        ASSERT_NE(nullptr, vm);
        Publish(QELO_EVENT_DISPATCHER_VM_CONFIG, vm,
                [](void *p) { qelo_event_free_vm_config(static_cast<qelo_vm_config *>(p)); });
    }
    void TearDown() override
    {
        // Modules are unloaded before the working folder is restored and the base fixture frees
        // its objects.
        qtest::UnloadModules();
        EXPECT_EQ(0, chdir(oldCwd_));
        Exclusion::TearDown();
    }
    char oldCwd_[4096] = "";
};

TEST_F(ProcessExclusion, AnswerOfTheExclusionModuleComesFirst)
{
    VerboseLog verbose;
    qtest::LogCapture log;
    const char *asked = "[Except] Receive QELO_EVENT_EXCEPTION_WILDCARD_MATCH >>>";
    Set(&config_->exception_file_list, "/a/b.txt");
    Set(&result_->process_image_path, "/usr/sap/A1/D00/exe/disp+work");
    // With the SAP process path, the module's answer 15 wins for both targets, even one not in the
    // file list; the module is asked once per check.
    EXPECT_EQ(15u, Check("/a/b.txt"));
    EXPECT_EQ(15u, Check("/c/d.txt"));
    EXPECT_EQ(2u, log.Matching(asked).size());

    Set(&result_->process_image_path, "/bin/cat");
    // For another process the module is asked but gives no exclusion, so the file list decides: 7
    // for the listed file, 0 for the other.
    EXPECT_EQ(7u, Check("/a/b.txt"));
    EXPECT_EQ(0u, Check("/c/d.txt"));
    EXPECT_EQ(4u, log.Matching(asked).size());

    // Without a process path nobody is asked.
    Set(&result_->process_image_path, nullptr);
    // A null process path skips the question, so the count of logged questions stays at 4.
    EXPECT_EQ(7u, Check("/a/b.txt"));
    EXPECT_EQ(4u, log.Matching(asked).size());
}

TEST_F(Exclusion, NoExclusionModuleMeansNotExcluded)
{
    // With an empty module table nothing can answer the process question, and the target is not
    // excluded.
    qtest::ModuleTable empty;
    Set(&result_->process_image_path, "/bin/sh");
    EXPECT_EQ(0u, Check("/a/b.txt"));
}

// ---- DOS forms --------------------------------------------------------------------------------------------

struct Volume {
    // The volume string the callback returns; calls counts how often it was asked.
    const char *answer;  // nullptr: the callback fails
    int calls = 0;
};

// Stands in for the DOS volume lookup: fails with -1 when there is no answer, else writes it into
// buf within *len, sets *len to its length without the terminator and fs_kind to 0.
int VolumeCallback(void *ctx, char *buf, int32_t *len, uint8_t *fs_kind)
{
    Volume *v = static_cast<Volume *>(ctx);
    v->calls++;
    if (v->answer == nullptr)
        return -1;
    // The caller must offer room for at least four bytes.
    EXPECT_GE(*len, 4);
    snprintf(buf, (size_t)*len, "%s", v->answer);
    *len = (int32_t)strlen(v->answer);
    *fs_kind = 0;
    return 0;
}

TEST_F(Exclusion, DosForms)
{
    struct Case {
        const char *name;
        const char *target;
        int32_t offset;
        const char *dir_entry;
        const char *volume;
        uint32_t expect;
    } cases[] = {
        {"volume and path match", "??\\dir\\f.exe", 2, "C:\\dir", "C:", 6},
        {"volume ignores case", "??\\dir\\f.exe", 2, "c:\\dir", "C:", 6},
        {"other volume", "??\\dir\\f.exe", 2, "C:\\dir", "D:", 0},
        {"volume unknown", "??\\dir\\f.exe", 2, "C:\\dir", nullptr, 0},
        {"wildcard with the volume", "??\\dir\\sub\\f.exe", 2, "C:\\dir\\*", "C:", 6},
        // Offsets come from the front end's request: past the target they mean "no DOS form".
        {"offset past the target", "C:\\dir\\f.exe", 5000, "C:\\dir", "C:", 6},
        {"offset past the directory leaves it as it is", "C:\\dir\\f.exe", 10, "C:\\dir\\*", "C:", 6},
        {"offset at the end", "C:\\dir\\f.exe", 12, "C:\\dir", "C:", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        Set(&config_->exception_dir_list, c.dir_entry);
        Volume v{c.volume};
        // Set after Reset, because Reset replaces the result.
        result_->get_dos_volume = VolumeCallback;
        result_->dos_path_offset = c.offset;
        // v is passed as the context, and the check hands it on to the callback.
        EXPECT_EQ(c.expect, Check(c.target, &v));
    }
}

TEST_F(Exclusion, DosEntryOnAnotherFileSystemNeverMatches)
{
    Set(&config_->exception_file_list, "C:\\dir\\f.exe");
    Volume v{"C:"};
    result_->get_dos_volume = VolumeCallback;
    result_->dos_path_offset = 2;
    result_->fs_kind = 1;
    EXPECT_EQ(0u, Check("??\\dir\\f.exe", &v));
    result_->fs_kind = 0;
    EXPECT_EQ(7u, Check("??\\dir\\f.exe", &v));
    // Across both checks the callback ran once; its answer is kept in dos_volume.
    EXPECT_EQ(1, v.calls);  // fetched once, then known
    EXPECT_STREQ("C:", result_->dos_volume);
}

// ---- Helpers of the engine binding ------------------------------------------------------------------------

TEST(AmConfigHelpers, FileNameOffsets)
{
    // Each offset is one past the last separator, dot or colon, and 0 when there is none: in
    // "/a/b:s.e" the last '/' is at 2 (sep 3), ':' at 4 (colon 5) and '.' at 6 (dot 7); the dot
    // can also sit in a directory, as in "C:\x.y\z".
    struct Case {
        const char *path;
        int sep, dot, colon;
    } cases[] = {
        {"/a/b.c", 3, 5, 0},
        {"C:\\x.y\\z", 7, 5, 2},
        {"plain", 0, 0, 0},
        {"/a/b:s.e", 3, 7, 5},
    };
    for (const Case &c : cases) {
        int sep = -1, dot = -1, colon = -1;
        scanctrl_get_fname_offset(c.path, &sep, &dot, &colon);
        EXPECT_EQ(c.sep, sep) << c.path;
        EXPECT_EQ(c.dot, dot) << c.path;
        EXPECT_EQ(c.colon, colon) << c.path;
    }
    // Null out-pointers are accepted; the call just must not crash.
    scanctrl_get_fname_offset("/a", nullptr, nullptr, nullptr);
}

// Runs fn with standard output redirected into a file and returns what it printed.
std::string CaptureStdout(const std::function<void()> &fn)
{
    // Flushing first keeps earlier buffered output out of the capture; the second flush sends fn's
    // output into the file before descriptor 1 is put back.
    qtest::TempDir dir;
    std::string path = dir / "out";
    fflush(stdout);
    int saved = dup(1);
    FILE *f = fopen(path.c_str(), "w");
    dup2(fileno(f), 1);
    fn();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    fclose(f);
    return qtest::ReadFile(path);
}

TEST(AmConfigHelpers, DumpOfAnEngineContext)
{
    // Clears any failures injected by earlier tests before the context is made.
    pirk_test_control("reset");
    KxC ctx = nullptr;
    ASSERT_GE(KxInit(0, "QEL", nullptr, &ctx), 0);
    // The extension added here should appear in the dump as "tmp,".
    KxAddProcessExcludeExtName(ctx, "tmp");
    std::string out = CaptureStdout([ctx] { scanctrl_dump_kxc(ctx); });
    EXPECT_EQ(0u, out.rfind("[KxC]===================== [Version] =====================\n", 0)) << out;
    EXPECT_NE(std::string::npos, out.find("[KxC]MOLTE Version : 12.5.0.1234\n"));
    EXPECT_NE(std::string::npos, out.find("[KxC]tmp,"));
    EXPECT_NE(std::string::npos, out.find("[KxC]SoftMice:        "));

    // Makes KxGetConfig fail, so the dump stops with its failure line as the last output.
    ASSERT_EQ(0, pirk_test_control("fail KxGetConfig -1 1"));
    out = CaptureStdout([ctx] { scanctrl_dump_kxc(ctx); });
    const std::string last = "[KxC]KxGetConfig() failed. exit.\n";
    ASSERT_GE(out.size(), last.size());
    EXPECT_EQ(last, out.substr(out.size() - last.size())) << out;
    // Clears the injected failure again so later tests get normal behaviour.
    pirk_test_control("reset");
    KxQuit(ctx);
}

}  // namespace
