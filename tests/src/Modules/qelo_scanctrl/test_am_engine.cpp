// The engine manager, engines and their settings, against the stand-in engine in a folder of real pattern
// files: what the engine was told (its journal and its getters) and what the module logged.
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_test_util.h"
#include "qelo_common.h"
#include "scanctrl_am_config.h"
#include "scanctrl_am_engine.h"
#include "scanctrl_main.h"
#include "scanctrl_settings.h"

namespace {

using amtest::MakeConfig;
using enginetest::EngineFolder;
using enginetest::ManagerPtr;

// True when at least one line contains needle anywhere in it; an empty list gives false.
bool Has(const std::vector<std::string> &lines, const std::string &needle)
{
    return std::any_of(lines.begin(), lines.end(), [&](const std::string &l) { return l.find(needle) != std::string::npos; });
}

// The name of a journal line, "KxSetLogFlag(0x.., 1)" -> "KxSetLogFlag".
std::string CallName(const std::string &line)
{
    // When a line has no '(' find returns npos and substr keeps the whole line, so a bare name
    // comes back unchanged.
    return line.substr(0, line.find('('));
}

// ---- Engine manager -------------------------------------------------------------------------------------

using EngineManager = EngineFolder;

// With cloud mode 0 and no hook, the manager reads the main family once into its base context. It
// logs the engine version and each optional family that is absent, and writes one
// newline-terminated line into pattern.info for each family it read.
TEST_F(EngineManager, ReadsTheMainFamilyOnceAndRecordsIt)
{
    MainPattern();
    ManagerPtr m(am_engine_manager_new(0, nullptr));
    ASSERT_NE(nullptr, m);
    // The check returns the manager's type tag for a real manager and nullptr for a null pointer,
    // as the last line asserts.
    EXPECT_EQ(SCANCTRL_AM_ENGINE_MANAGER_TYPE, am_engine_manager_check(m.get()));
    EXPECT_EQ("zkr$wmn.345\n", Read("pattern.info"));
    EXPECT_TRUE(log_.Contains("[SCAN] MOLTE engine: 12.500.1234"));
    EXPECT_TRUE(log_.Contains("(1) zkr$wmn Ptn Ver = 12.345.67"));
    EXPECT_TRUE(log_.Contains("MOLTE pattern hxblack. not found."));
    EXPECT_TRUE(log_.Contains("MOLTE pattern lurvex. not found."));
    EXPECT_TRUE(log_.Contains("[SCAN] MOLTE(0)[Test_Virus] qelo:(3)[Test_Virus]"));
    // One read of the family into the base context; nothing else reads patterns.
    auto reads = JournalCalls("KxReadVirusPattern(");
    ASSERT_EQ(1u, reads.size());
    // The family is passed as its prefix with a trailing dot, not as the versioned file name.
    EXPECT_NE(std::string::npos, reads[0].find("\"zkr$wmn.\""));
    EXPECT_EQ(nullptr, am_engine_manager_check(nullptr));
}

// The optional families are written in the order hxwhite, hxblack, lurvex, yet pattern.info lists
// hxblack before hxwhite. So the record's order comes from the manager's reading sequence, not
// from the folder, and lurvex, which fails to read, is left out of the record.
TEST_F(EngineManager, OptionalFamiliesAreAppendedInReadingOrder)
{
    MainPattern();
    Write("hxwhite.007", "version 700\n");
    // An empty file is enough for this family to be read and recorded.
    Write("hxblack.120", "");
    Write("lurvex.010", "not a pattern line\n");  // found but unreadable: logged and left out
    ManagerPtr m(am_engine_manager_new(0, nullptr));
    ASSERT_NE(nullptr, m);
    EXPECT_EQ("zkr$wmn.345\nhxblack.120\nhxwhite.007\n", Read("pattern.info"));
    // The -5 is the code the engine gave back for the unreadable file, logged together with the
    // family prefix.
    EXPECT_TRUE(log_.Contains("KxReadVirusPattern() failed. error: lurvex. -5"));
}

// Only an optional family is present, so creation fails after KxInit succeeded; the base context
// is quit exactly once, and that quit is the last call the engine saw.
TEST_F(EngineManager, FailsWithoutTheMainFamilyAndQuitsTheBaseContext)
{
    Write("hxblack.120", "");
    EXPECT_EQ(nullptr, am_engine_manager_new(0, nullptr));
    EXPECT_TRUE(log_.Contains("MOLTE pattern not found.zkr$wmn."));
    auto journal = Journal();
    ASSERT_FALSE(JournalCalls("KxInit(").empty());
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ("KxQuit", CallName(journal.back()));
    EXPECT_EQ(1u, JournalCalls("KxQuit(").size());
}

TEST_F(EngineManager, FailuresOfTheBaseContextAndThePatternPath)
{
    MainPattern();
    // The control string makes the engine's KxInit fail with -6; a manager whose base context
    // never came up has nothing to quit.
    pirk_test_control("fail KxInit -6 1");
    EXPECT_EQ(nullptr, am_engine_manager_new(0, nullptr));
    EXPECT_TRUE(log_.Contains("am_vm_engine_manager_new(): KxInit() failed."));
    EXPECT_TRUE(JournalCalls("KxQuit(").empty());

    // The journal is not cleared between the halves, so the single KxQuit counted here comes from
    // the pattern path failure, which happens after KxInit succeeded.
    pirk_test_control("fail KxSetPatternPath -1 1");
    EXPECT_EQ(nullptr, am_engine_manager_new(0, nullptr));
    EXPECT_TRUE(log_.Contains("am_vm_engine_manager_new(): KxSetPatternPath() failed."));
    EXPECT_EQ(1u, JournalCalls("KxQuit(").size());
}

TEST_F(EngineManager, EngineVersionTextScalesTheMinorNumber)
{
    MainPattern();
    struct Case {
        const char *version;
        const char *text;
    } cases[] = {{"12.5.0.1234", "12.500.1234"}, {"12.0.0.1234", "12.000.1234"}, {"12.100.9.1234", "12.100.1234"},
                 {"3.12.0.7", "3.120.7"}};
    for (const Case &c : cases) {
        // Each case sets the version the engine reports before a fresh manager is made; the log is
        // not cleared, but the expected texts all differ, so each check can only match its own
        // case.
        ASSERT_EQ(0, pirk_test_control((std::string("version ") + c.version).c_str()));
        ManagerPtr m(am_engine_manager_new(0, nullptr));
        ASSERT_NE(nullptr, m);
        EXPECT_TRUE(log_.Contains(std::string("[SCAN] MOLTE engine: ") + c.text)) << c.version;
    }
}

// In cloud mode the manager reads the sorel$oth family in place of the main one, which is not
// written here. It does not read lurvex even though it is present, and it keeps the caller's hook
// pointer itself, as the pointer comparison shows.
TEST_F(EngineManager, CloudModeReadsItsOwnFamilyAndHandsTheHookToEveryEngine)
{
    Write("sorel$oth.123", "version 100\n");
    Write("lurvex.010", "");
    Kx_SOREL_HANDLE hook;
    memset(&hook, 0, sizeof hook);
    // Only the size field is set; the rest of the hook stays zeroed.
    hook.size = sizeof hook;
    ManagerPtr m(am_engine_manager_new(1, &hook));
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(&hook, m->m_psorel_handle);
    EXPECT_EQ("sorel$oth.123\n", Read("pattern.info"));
    EXPECT_FALSE(Has(Journal(), "\"lurvex.\""));

    // Info is taken twice, before and after a settings change, and the engines built from both
    // records report the manager's hook through KxCFG_SOREL_HOOK.
    auto cfg = MakeConfig();
    scanctrl_am_config_info_t *a = Info(cfg.get());
    cfg->heuristic_level = 3;
    scanctrl_am_config_info_t *b = Info(cfg.get());
    for (scanctrl_am_config_info_t *info : {a, b}) {
        scanctrl_am_engine_t *e = am_engine_new(m.get(), info);
        ASSERT_NE(nullptr, e);
        void *got = nullptr;
        EXPECT_EQ(0, KxGetConfigEx(e->m_kxc, KxCFG_SOREL_HOOK, &got));
        EXPECT_EQ(&hook, got);
    }
    EXPECT_FALSE(log_.Contains("pengine_manager->m_psorel_handle == NULL"));
}

// Outside cloud mode a hook that is passed in is dropped. The manager keeps nullptr and reads the
// main family and lurvex as usual, and an engine built from it reports no hook and logs that the
// handle is missing.
TEST_F(EngineManager, WithoutCloudModeNoEngineGetsTheHook)
{
    MainPattern();
    Write("lurvex.010", "");
    Kx_SOREL_HANDLE hook;
    memset(&hook, 0, sizeof hook);
    ManagerPtr m(am_engine_manager_new(0, &hook));
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(nullptr, m->m_psorel_handle);
    EXPECT_EQ("zkr$wmn.345\nlurvex.010\n", Read("pattern.info"));
    auto cfg = MakeConfig();
    scanctrl_am_config_info_t *info = Info(cfg.get());
    scanctrl_am_engine_t *e = am_engine_new(m.get(), info);
    ASSERT_NE(nullptr, e);
    // got starts non-null, so the null read back proves the getter wrote it.
    void *got = &hook;
    EXPECT_EQ(0, KxGetConfigEx(e->m_kxc, KxCFG_SOREL_HOOK, &got));
    EXPECT_EQ(nullptr, got);
    EXPECT_TRUE(log_.Contains("pengine_manager->m_psorel_handle == NULL"));
}

// The CDF list is read from TollenListCDF.dat and handed to the engine in a single
// KxLoadTollenList call. Every slot the count announces is dumped to the log, including the one
// the file left zeroed, while the missing UDF file is only logged.
TEST_F(EngineManager, LoadsTheSuspiciousObjectLists)
{
    MainPattern();
    std::string sha = enginetest::Sha1("x");
    // A count of 3 with two entries: the third stays zero, the block is 12 + 3 * 48 bytes.
    Write("TollenListCDF.dat", enginetest::TollenFile(3, {enginetest::TollenEntry(7, 2, sha, "CDF_A"),
                                                        enginetest::TollenEntry(8, 3, enginetest::Sha1("y"), "CDF_B")}));
    ManagerPtr m(am_engine_manager_new(0, nullptr));
    ASSERT_NE(nullptr, m);
    auto loads = JournalCalls("KxLoadTollenList(");
    ASSERT_EQ(1u, loads.size());
    // The block size, 156, appears as an argument in the journal line of the load.
    EXPECT_NE(std::string::npos, loads[0].find(", 156, "));
    EXPECT_TRUE(log_.Contains("[load_tollen_list] Total CDF entries is 3"));
    EXPECT_TRUE(log_.Contains("[load_tollen_list] No UDF rules configured."));
    EXPECT_TRUE(log_.Contains("[dump_tollen_list][000001] VirusName=CDF_B, FilterCRC=0x00000008, SHA1=" +
                              enginetest::Hex(enginetest::Sha1("y")) + ", DetectedAction=3"));
    // Slot 2 had no entry in the file, so its name is empty and its CRC zero.
    EXPECT_TRUE(log_.Contains("[dump_tollen_list][000002] VirusName=, FilterCRC=0x00000000"));

    // Engines share the lists with the patterns: a file with that SHA-1 is a list detection when the
    // configuration switches suspicious-object detection on.
    auto cfg = MakeConfig();
    // The switch also sets the engine's KxCFG_TOLLEN_FLAG, which stays 0 when it is off.
    cfg->soDetectionEnabled = 1;
    scanctrl_am_engine_t *e = am_engine_new(m.get(), Info(cfg.get()));
    ASSERT_NE(nullptr, e);
    Write("x.txt", "x");
    enginetest::ResultPtr r = enginetest::NewResult(cfg.get(), dir_ / "x.txt");
    EXPECT_EQ(0, enginetest::ScanThroughClone(e, dir_ / "x.txt", r.get()));
    EXPECT_EQ(1, r->nr_virus);
    // Index 1 of engine_group holds the CDF list's result; the SHA-1 of "x" matches entry 0,
    // CDF_A.
    EXPECT_STREQ("CDF_DETECTION", r->engine_group[1].malware_type_name);
    EXPECT_STREQ("CDF_A", r->engine_group[1].long_name);
    EXPECT_EQ(2, r->action_1st);  // entry 1's action: the configuration does not overwrite it
}

// load_tollen_list is called directly here. Each case that cannot be loaded stops before any
// KxLoadTollenList call, and a missing file is not an error.
TEST_F(EngineManager, TollenListsThatCannotBeLoaded)
{
    MainPattern();
    KxC base = nullptr;
    // load_tollen_list works on this context, so the test makes it and quits it itself.
    ASSERT_EQ(0, KxInit(0, "QEL", nullptr, &base));
    struct Case {
        const char *content;  // nullptr: no file
        int rc;
        const char *log;
    } cases[] = {
        {nullptr, 0, "[load_tollen_list] No CDF rules configured."},
        {"\xff\xff\xff\xff", -1, "Allocate memory for TollenList failed"},      // count -1
        {"\xff\xff\xff\x7f", -1, "Allocate memory for TollenList failed"},      // block size past 32 bits
        {"\x01\x00", -5, "Read tollen list count failed"},                      // short count
    };
    for (const Case &c : cases) {
        // Removes the previous case's file so that the first case really has none.
        unlink("TollenListCDF.dat");
        // The length is given explicitly, 2 bytes for the short count and 4 otherwise, because
        // building the string from a char pointer alone would stop at the zero byte of "\x01\x00".
        if (c.content)
            Write("TollenListCDF.dat", std::string(c.content, c.content[0] == '\x01' ? 2 : 4));
        // Journal and log are cleared so that each case's checks see only its own call.
        ClearJournal();
        log_.Clear();
        int rc = load_tollen_list(base, "TollenListCDF.dat", 1);
        // The short read is checked only for being negative, since its exact code is not pinned
        // down.
        if (c.rc == -5)
            EXPECT_LT(rc, 0);
        else
            EXPECT_EQ(c.rc, rc);
        EXPECT_TRUE(log_.Contains(c.log)) << c.log;
        EXPECT_TRUE(JournalCalls("KxLoadTollenList(").empty()) << c.log;
    }
    KxQuit(base);
}

// ---- Engines ----------------------------------------------------------------------------------------------

class Engine : public EngineFolder {
protected:
    // Every engine test starts from a manager built on the main family; journal and log are then
    // cleared, so the checks see only what the test itself did.
    void SetUp() override
    {
        EngineFolder::SetUp();
        MainPattern();
        manager_.reset(am_engine_manager_new(0, nullptr));
        ASSERT_NE(nullptr, manager_);
        ClearJournal();
        log_.Clear();
    }
    void TearDown() override
    {
        // The manager goes first, because freeing it frees the engines still on its list.
        manager_.reset();
        // Restores -1, which ArchiveLimitsComeFromTheArgumentUnlessItIsMinusOne shows to mean that
        // the configuration's own limit is used.
        sctrl_extract_file_count = -1;
        EngineFolder::TearDown();
    }
    // Builds an engine for info under the fixture's manager; the manager keeps it on its list and
    // frees it on reset.
    scanctrl_am_engine_t *New(scanctrl_am_config_info_t *info) { return am_engine_new(manager_.get(), info); }

    ManagerPtr manager_;
};

// A new engine points at its record and the record points back at it. The record's ref goes to 1
// and the engine heads the manager's list; deleting it undoes all three and quits its own context
// once.
TEST_F(Engine, TakesAReferenceAndGivesItBack)
{
    auto cfg = MakeConfig();
    scanctrl_am_config_info_t *info = Info(cfg.get());
    scanctrl_am_engine_t *e = New(info);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(SCANCTRL_AM_ENGINE_TYPE, am_engine_check(e));
    EXPECT_EQ(info, e->m_pconfig_info);
    EXPECT_EQ(e, info->engine);
    EXPECT_EQ(1u, info->ref);
    EXPECT_EQ(e, manager_->m_engines->data);
    KxPlatformInfo pi;
    memset(&pi, 0, sizeof pi);
    pi.pi_Size = sizeof pi;
    ASSERT_EQ(0, KxGetConfigEx(e->m_kxc, KxCFG_PLATFORM_INFO, &pi));
    EXPECT_EQ(13u, pi.pi_Platform);
    // The engine shares the base context's patterns instead of reading them.
    auto reads = JournalCalls("KxReadVirusPattern(");
    ASSERT_EQ(1u, reads.size());
    // The engine's single read passes an empty family name, and the count of 1 shows that no
    // second pattern file was read.
    EXPECT_NE(std::string::npos, reads[0].find(", \"\", "));

    // Taken off the manager's list first, since the manager frees the engines still listed when it
    // is reset and would otherwise free this one again.
    manager_->m_engines = g_list_remove(manager_->m_engines, e);
    am_engine_delete(e);
    EXPECT_EQ(0u, info->ref);
    EXPECT_EQ(nullptr, info->engine);
    // One quit, for the engine's own context; the base context belongs to the manager and is still
    // alive.
    EXPECT_EQ(1u, JournalCalls("KxQuit(").size());
}

// A failure at context setup, at the pattern read or at callback setup leaves the record without
// an engine or a reference and the manager's list empty, and each context that came up is quit
// again.
TEST_F(Engine, FailuresLeaveNoEngine)
{
    auto cfg = MakeConfig();
    scanctrl_am_config_info_t *info = Info(cfg.get());
    struct Case {
        const char *fail;
        const char *log;
    } cases[] = {
        {"fail KxInit -6 1", "am_vm_engine_manager_init(): KxInit() failed."},
        {"fail KxReadVirusPattern -2 1", "am_vm_engine_manager_init(): KxReadVirusPattern() failed. error code: -2"},
        {"fail KxSetOleEmbedCallBackFunc -1 1",
         "sctrl_engine_scanfile_local(): KxSetOleEmbedCallBackFunc() failed. error code: -1"},
    };
    for (const Case &c : cases) {
        ClearJournal();
        ASSERT_EQ(0, pirk_test_control(c.fail));
        EXPECT_EQ(nullptr, New(info)) << c.fail;
        EXPECT_TRUE(log_.Contains(c.log)) << c.fail;
        EXPECT_EQ(nullptr, info->engine);
        EXPECT_EQ(0u, info->ref);
        EXPECT_EQ(nullptr, manager_->m_engines);
        // The journal also lists a failed KxInit, which brought up no context and needs no quit:
        // the KxInit case has 1 init and 0 quits, the pattern read case 1 and 1.
        EXPECT_EQ(JournalCalls("KxInit(").size() - (strstr(c.fail, "KxInit") ? 1 : 0), JournalCalls("KxQuit(").size());
    }
    // A null manager or a null record gives no engine.
    EXPECT_EQ(nullptr, am_engine_new(nullptr, info));
    EXPECT_EQ(nullptr, New(nullptr));
}

// An engine freed with an older generation must not stay reachable through its configuration.
TEST_F(Engine, NoConfigurationKeepsAnEngineOfAFreedGeneration)
{
    // Two generations each build an engine for the same record; the record's engine pointer
    // follows the most recent build, and its ref counts both engines.
    auto cfg = MakeConfig();
    scanctrl_am_config_info_t *info = Info(cfg.get());
    ManagerPtr older(am_engine_manager_new(0, nullptr));
    ASSERT_NE(nullptr, older);
    ASSERT_NE(nullptr, am_engine_new(older.get(), info));
    scanctrl_am_engine_t *current = New(info);
    ASSERT_NE(nullptr, current);
    EXPECT_EQ(2u, info->ref);
    older.reset();  // frees its engine; the configuration still points at the current one
    // Freeing the older generation drops one reference but leaves the pointer on the current
    // engine.
    EXPECT_EQ(current, info->engine);
    EXPECT_EQ(1u, info->ref);

    // A new generation whose engine cannot be made leaves the configuration without one.
    ManagerPtr newer(am_engine_manager_new(0, nullptr));
    ASSERT_NE(nullptr, newer);
    // Freeing the generation that owns the pointed-to engine clears the record's pointer.
    manager_.reset();
    EXPECT_EQ(nullptr, info->engine);
    ASSERT_NE(nullptr, am_engine_new(newer.get(), info));
    scanctrl_am_engine_t *kept = info->engine;
    // The failing generation is itself built normally; only its engine for the record then fails
    // at KxInit.
    ManagerPtr failing(am_engine_manager_new(0, nullptr));
    pirk_test_control("fail KxInit -6 1");
    EXPECT_EQ(nullptr, am_engine_new(failing.get(), info));
    EXPECT_EQ(nullptr, info->engine);  // the engine of another generation is not this generation's to use
    (void)kept;
}

// am_engine_check compares the type field by address, not by text, so a zeroed struct carrying an
// equal string elsewhere is refused and no context is quit.
TEST_F(Engine, DeleteRefusesWhatIsNotAnEngine)
{
    am_engine_delete(nullptr);
    EXPECT_TRUE(log_.Contains("am_engine_check() faile, pam_engine = NULL."));
    scanctrl_am_engine_t fake;
    memset(&fake, 0, sizeof fake);
    fake.type = "scanctrl_am_engine_t";  // the same text at another address
    am_engine_delete(&fake);
    EXPECT_TRUE(log_.Contains("am_engine_check() failed pam_engine="));
    EXPECT_TRUE(JournalCalls("KxQuit(").empty());
}

// Settings go to the engine in a fixed order after the callback setup call. A call made to fail
// through the control and a value the engine refuses are each logged, and the remaining settings
// are still applied.
TEST_F(Engine, AppliesEverySettingInOrderAndGoesOnPastARefusedOne)
{
    auto cfg = MakeConfig();
    cfg->scanlayer_decompress = 0;  // refused by the engine
    cfg->soDetectionEnabled = 1;
    cfg->pirk_rule_exclusion_enabled = 1;
    cfg->pirk_rule_exclusion = strdup("a;;b");
    scanctrl_am_config_info_t *info = Info(cfg.get());
    // The control makes KxSetActiveScanFlag fail with -1, so the flag read back later stays 0.
    ASSERT_EQ(0, pirk_test_control("fail KxSetActiveScanFlag -1 1"));
    scanctrl_am_engine_t *e = New(info);
    ASSERT_NE(nullptr, e);
    EXPECT_TRUE(log_.Contains("am_engine_set_config() failed: ACTIVE_SCAN"));
    EXPECT_TRUE(log_.Contains(
        "[SCAN] am_engine_set_config(): KxSetDecompressLayer() failed. (It should be 1~20) value: 0"));

    std::vector<std::string> names;
    // Only the calls after KxSetOleEmbedCallBackFunc are collected, which leaves out the context
    // setup and pattern read before it.
    bool after = false;
    for (const auto &l : Journal()) {
        if (after)
            names.push_back(CallName(l));
        if (CallName(l) == "KxSetOleEmbedCallBackFunc")
            after = true;
    }
    const std::vector<std::string> expected = {
        "KxSetActiveScanFlag", "KxSetBackupEncodeFlag", "KxSetCleanBackupFlag", "KxSetCleanZipFlag",
        "KxSetDecodeFlag", "KxSetEncryptTempFileFlag", "KxSetExpandLiteFlag", "KxSetExtractAmgFlag",
        "KxSetExtractArchiveFlag", "KxSetKeepDecompressFileFlag", "KxSetLogFlag", "KxSetProcessAllFileFlag",
        "KxClearProcessExcludeExtNameTable",
        // step 14 with the default ext_match_flags 1 and no process list
        "KxSetProcessAllFileInArcFlag", "KxClearArchProcessExcludeExtNameTable",
        "KxSetRedAlertFlag", "KxSetScanBPFlag", "KxSetScanMemoryFlag", "KxSetSmartDecompressFlag",
        "KxSetSoftMiceFlag", "KxSetDecompressLayer", "KxSetOleEmbedScanLayer", "KxSetExtractFileCountLimit",
        "KxSetExtractFileRatioLimit", "KxSetExtractFileSizeLimit", "KxSetConfig", "KxSetConfig", "KxSetConfig",
        "KxSetConfig", "KxSetConfig", "KxSetConfig", "KxSetConfig", "KxSetVirusHospitalPath", "KxSetTempPath",
        "KxSetHeuristicLevel", "KxSetMemoryDecompressSize", "KxSetKxVerboseLevel", "KxSetStripMacroFlag",
        "KxGetKeepDecompressFileFlag", "KxSetScanMacroFlag", "KxSetConfig", "KxSetConfig", "KxSetConfig",
        "KxSetConfig", "KxSetConfigEx", "KxSetConfigEx"};
    EXPECT_EQ(expected, names);
    auto ex = JournalCalls("KxSetConfigEx(");
    ASSERT_GE(ex.size(), 2u);
    // "a;;b" is split at semicolons and its empty piece skipped, giving two KxSetConfigEx calls
    // with 0x1010008, "a" then "b", as the last two calls.
    EXPECT_NE(std::string::npos, ex[ex.size() - 2].find("0x1010008, \"a\""));
    EXPECT_NE(std::string::npos, ex[ex.size() - 1].find("0x1010008, \"b\""));

    // What the engine holds afterwards.
    int32_t v = 0;
    // v is reused; each getter overwrites it before the check.
    EXPECT_EQ(0, KxGetActiveScanFlag(e->m_kxc, &v));
    EXPECT_EQ(0, v);  // refused
    EXPECT_EQ(0, KxGetBackupEncodeFlag(e->m_kxc, &v));
    EXPECT_EQ(1, v);  // bit 1 of the default flags
    EXPECT_EQ(0, KxGetDecompressLayer(e->m_kxc, &v));
    EXPECT_EQ(20, v);  // the engine's own value stays
    EXPECT_EQ(0, KxGetHeuristicLevel(e->m_kxc, &v));
    EXPECT_EQ(2, v);
    long c = 0;
    EXPECT_EQ(0, KxGetConfig(e->m_kxc, KxCFG_TOLLEN_FLAG, &c));
    // The suspicious-object flag is 1 because soDetectionEnabled was set above.
    EXPECT_EQ(1, c);
    EXPECT_EQ(0, KxGetConfig(e->m_kxc, KxCFG_AFI_EVENT_ENABLE, &c));
    EXPECT_EQ(25, c);
    char buf[64];
    // The buffer and its size go into the generic data block; the engine writes the joined list
    // back as "a;b".
    KxGenericData text = {0, sizeof buf, buf};
    EXPECT_EQ(0, KxGetConfigEx(e->m_kxc, KxCFG_RULE_EXCLUSION, &text));
    EXPECT_STREQ("a;b", buf);
}

// The exclusion string alone does nothing: without pirk_rule_exclusion_enabled no KxSetConfigEx
// carries 0x1010008.
TEST_F(Engine, RuleExclusionsOnlyWhenSwitchedOn)
{
    auto cfg = MakeConfig();
    cfg->pirk_rule_exclusion = strdup("a;b");
    scanctrl_am_config_info_t *info = Info(cfg.get());
    ASSERT_NE(nullptr, New(info));
    for (const auto &l : JournalCalls("KxSetConfigEx("))
        EXPECT_EQ(std::string::npos, l.find("0x1010008")) << l;
    long c = -1;
    ASSERT_NE(nullptr, info->engine);
    // c starts at -1, so the 0 read back shows that the getter wrote it.
    EXPECT_EQ(0, KxGetConfig(info->engine->m_kxc, KxCFG_TOLLEN_FLAG, &c));
    EXPECT_EQ(0, c);  // soDetectionEnabled off: the flag is never set
}

// sctrl_extract_file_count, when it is not -1, replaces the configuration's count limit, zero
// included; -1 leaves the configuration's 10.
TEST_F(Engine, ArchiveLimitsComeFromTheArgumentUnlessItIsMinusOne)
{
    auto cfg = MakeConfig();
    ASSERT_EQ(10, cfg->extract_file_count);
    struct Case {
        int argument;
        int32_t limit;
    } cases[] = {{0, 0}, {-1, 10}, {3, 3}};
    for (const Case &c : cases) {
        sctrl_extract_file_count = c.argument;
        scanctrl_am_config_info_t *info = Info(cfg.get());
        scanctrl_am_engine_t *e = New(info);
        ASSERT_NE(nullptr, e);
        int32_t v = -5;
        EXPECT_EQ(0, KxGetExtractFileCountLimit(e->m_kxc, &v));
        EXPECT_EQ(c.limit, v) << c.argument;
        // Each round's engine is taken off the list and deleted, so the next round starts with an
        // empty list.
        manager_->m_engines = g_list_remove(manager_->m_engines, e);
        am_engine_delete(e);
    }
}

// The engine step rewrites cfg_greyarea in the record's stored configuration from cfg_spyware: 0
// gives 0, and the other values tried, 1 and 7, give 255. The engine's grey flag gets the same
// value.
TEST_F(Engine, GreyAreaFollowsTheSpywareSwitchInTheStoredCopy)
{
    struct Case {
        int32_t spyware;
        int32_t grey;
    } cases[] = {{0, 0}, {1, 255}, {7, 255}};
    for (const Case &c : cases) {
        auto cfg = MakeConfig();
        cfg->cfg_spyware = c.spyware;
        // The starting grey value is the opposite of the expected one, so a check can only pass if
        // the engine step wrote it.
        cfg->cfg_greyarea = c.grey == 0 ? 255 : 0;
        scanctrl_am_config_info_t *info = Info(cfg.get());
        scanctrl_am_engine_t *e = New(info);
        ASSERT_NE(nullptr, e);
        EXPECT_EQ(c.grey, info->am_config->cfg_greyarea);
        long v = -1;
        EXPECT_EQ(0, KxGetConfig(e->m_kxc, KxCFG_GREY_FLAG, &v));
        EXPECT_EQ(c.grey, v);
    }
}

// With ext_match_flags 1 and a process list, the list goes to the archive process table with
// commas turned into semicolons, and all-in-archive is off. Flags 0, flags 2, and flags 1 without
// a list turn all-in-archive on with an empty process table. Only flags 1 without a list fills the
// exclude table, where the empty items of "zip,,,x" are dropped to give "zip,x".
TEST_F(Engine, ArchiveExtensionTables)
{
    struct Case {
        const char *process;
        const char *exclude;
        uint32_t match_flags;
        int32_t all_in_archive;
        const char *process_table;
        const char *exclude_table;
    } cases[] = {
        {"exe,com", "zip", 1, 0, "exe;com", ""},
        {"exe,com", "zip", 0, 1, "", ""},
        {nullptr, "zip,,,x", 1, 1, "", "zip,x"},
        {nullptr, "zip", 2, 1, "", ""},
    };
    for (const Case &c : cases) {
        auto cfg = MakeConfig();
        cfg->ext_match_flags = c.match_flags;
        if (c.process)
            cfg->extlist_Process = strdup(c.process);
        cfg->extlist_ProcessExclude = strdup(c.exclude);
        scanctrl_am_config_info_t *info = Info(cfg.get());
        scanctrl_am_engine_t *e = New(info);
        ASSERT_NE(nullptr, e);
        int32_t all = -1;
        EXPECT_EQ(0, KxGetProcessAllFileInArcFlag(e->m_kxc, &all));
        EXPECT_EQ(c.all_in_archive, all) << c.process << " " << c.match_flags;
        // The same buffer and block serve both getters; each call rewrites the text.
        char buf[128];
        KxGenericData t = {0, sizeof buf, buf};
        EXPECT_EQ(0, KxGetArchProcessExtNameTable(e->m_kxc, &t));
        EXPECT_STREQ(c.process_table, buf);
        EXPECT_EQ(0, KxGetArchProcessExcludeExtNameTable(e->m_kxc, &t));
        EXPECT_STREQ(c.exclude_table, buf);
    }
    // Cases with all-in-archive off and on both ran, so both log lines are present.
    EXPECT_TRUE(log_.Contains("[SCAN] Disable all files flag in compressed file."));
    EXPECT_TRUE(log_.Contains("[SCAN] Enable all files flag in compressed file."));
}

// Records added while the configuration manager has no owner get no engine and cause no KxInit;
// starting with the engine manager builds one engine per record and lists them all.
TEST_F(Engine, EveryConfigurationOfTheManagerGetsAnEngine)
{
    scanctrl_am_config_manager_t *cm = scanctrl_am_config_manager_new();
    ASSERT_NE(nullptr, cm);
    auto a = MakeConfig("/a");
    auto b = MakeConfig("/b");
    scanctrl_am_config_info_t *ia = scanctrl_am_config_add(cm, a.get());
    scanctrl_am_config_info_t *ib = scanctrl_am_config_add(cm, b.get());
    ASSERT_TRUE(ia && ib);
    EXPECT_EQ(nullptr, ia->engine);  // no owner: no engine yet
    EXPECT_TRUE(JournalCalls("KxInit(").empty());
    EXPECT_EQ(0, am_vm_engine_manager_start(cm, manager_.get()));
    EXPECT_NE(nullptr, ia->engine);
    EXPECT_NE(nullptr, ib->engine);
    EXPECT_EQ(2u, g_list_length(manager_->m_engines));
    manager_.reset();  // engines go first: they hold references on the records
    scanctrl_am_config_manager_delete(cm);
    // The message checked for would name a record still referenced at delete; its absence shows
    // that the engines gave every reference back.
    EXPECT_FALSE(log_.Contains("pconfig_info_delete() but ref="));
}

// The engine step of adding a configuration uses the owner's current generation.
TEST_F(Engine, AddingAConfigurationMakesItsEngineWithTheCurrentGeneration)
{
    // Adding a record builds its engine only when the owner's current index names a filled slot,
    // and then with that slot's engine manager. The three cases cover no current object, an empty
    // current slot and a filled one.
    scanctrl_am_config_manager_t *cm = scanctrl_am_config_manager_new();
    ASSERT_NE(nullptr, cm);
    sctrl_obj_t obj;
    memset(&obj, 0, sizeof obj);
    obj.m_pengine_manager = manager_.get();
    sctrl_manager_t owner;
    memset(&owner, 0, sizeof owner);
    // Eight slots, of which only slot 2 is ever filled here.
    owner.m_nobjs = 8;
    owner.m_cur_idx = SCTRL_NO_OBJ;
    // The owner lives on the stack and is detached again before the configuration manager is
    // deleted.
    cm->m_psctrl_manager = &owner;

    struct Case {
        uint16_t cur;
        bool slot_filled;
        bool engine;
    } cases[] = {{SCTRL_NO_OBJ, true, false}, {2, false, false}, {2, true, true}};
    int n = 0;
    for (const Case &c : cases) {
        owner.m_cur_idx = c.cur;
        owner.m_objs[2] = c.slot_filled ? &obj : nullptr;
        auto cfg = MakeConfig(("/d" + std::to_string(n++)).c_str());
        ClearJournal();
        scanctrl_am_config_info_t *info = scanctrl_am_config_add(cm, cfg.get());
        ASSERT_NE(nullptr, info);
        EXPECT_EQ(c.engine, info->engine != nullptr) << c.cur << " " << c.slot_filled;
        // A KxInit in the journal shows that an engine was attempted at all; the journal is
        // cleared for each case.
        EXPECT_EQ(c.engine, !JournalCalls("KxInit(").empty());
        if (c.engine) {
            EXPECT_EQ(info->engine, manager_->m_engines->data);
            KxC clone = nullptr;
            // A clone is a separate context owned by the caller, so it is quit here.
            EXPECT_EQ(0, am_engine_clone_kxc(&clone, info->engine));
            ASSERT_NE(nullptr, clone);
            KxQuit(clone);
        }
    }
    manager_.reset();
    cm->m_psctrl_manager = nullptr;
    scanctrl_am_config_manager_delete(cm);
}

// Cloning reports 14 for each failure and leaves nullptr in the out parameter; a clone whose
// pattern read fails is quit before the call returns.
TEST_F(Engine, CloneFailures)
{
    auto cfg = MakeConfig();
    scanctrl_am_config_info_t *info = Info(cfg.get());
    scanctrl_am_engine_t *e = New(info);
    ASSERT_NE(nullptr, e);
    // Preset to a non-null pointer, so the nullptr afterwards proves that the clone call cleared
    // it.
    KxC clone = reinterpret_cast<KxC>(&clone);
    ASSERT_EQ(0, pirk_test_control("fail KxInit -7 1"));
    EXPECT_EQ(14, am_engine_clone_kxc(&clone, e));
    EXPECT_EQ(nullptr, clone);
    // The log text carries "KxIinit" exactly as the module writes it.
    EXPECT_TRUE(log_.Contains("sctrl_engine_scanfile_local(): KxIinit() failed. error code: -7"));

    ClearJournal();
    ASSERT_EQ(0, pirk_test_control("fail KxReadVirusPattern -2 1"));
    EXPECT_EQ(14, am_engine_clone_kxc(&clone, e));
    EXPECT_EQ(nullptr, clone);
    EXPECT_EQ(1u, JournalCalls("KxQuit(").size());  // the half-made clone is quit
    // A null engine also gives 14.
    EXPECT_EQ(14, am_engine_clone_kxc(&clone, nullptr));
}

// ---- Engine extension switches and telemetry ---------------------------------------------------------------

struct GlobalDeleter {
    // Lets unique_ptr free the global configuration through its own free function.
    void operator()(qelo_global_config *g) const { qelo_event_free_global_config(g); }
};

// When sctrl_moltex_enable is not -1 it alone decides the stored value, masked to bits 0 and 1,
// and no change is reported. At -1 the global configuration decides: bit 0 from
// moltex_scan_enabled and bit 1 from moltex_assessment_mode when scanning is on, so 1 and 1 store
// 3, 5 and 0 store 1, and 0 and 1 store 0. Across the steps, 1 is returned exactly when the stored
// value differs from the previous one.
TEST(EngineExtension, MoltexScanConfiguration)
{
    std::unique_ptr<qelo_global_config, GlobalDeleter> g(qelo_event_new_global_config(0));
    ASSERT_NE(nullptr, g);
    struct Step {
        int argument;
        int32_t enabled, assessment;
        int changed;
        int stored;
    } steps[] = {
        {5, 0, 0, 0, 1},   // the argument, masked to bits 0 and 1, never reports a change
        {-1, 1, 1, 1, 3},  // scanning with assessment
        {-1, 1, 1, 0, 3},
        {-1, 5, 0, 1, 1},  // bits above 1 are dropped before the comparison
        {-1, 5, 0, 0, 1},
        {-1, 0, 1, 1, 0},  // assessment without scanning adds nothing
    };
    for (const Step &s : steps) {
        sctrl_moltex_enable = s.argument;
        g->moltex_scan_enabled = s.enabled;
        g->moltex_assessment_mode = s.assessment;
        EXPECT_EQ(s.changed, on_moltex_config_change(g.get())) << s.argument << " " << s.enabled;
        EXPECT_EQ(s.stored, am_engine_moltex_scan_config());
        uint32_t reported = 99, reserved = 99;
        char *metrics = nullptr;
        // Telemetry reports the stored value as its configuration and 0 as reserved; the return
        // code is not checked, so the null outs for the other fields do not matter here.
        am_engine_get_telemetry(&reported, &reserved, nullptr, &metrics, nullptr);
        free(metrics);
        EXPECT_EQ((uint32_t)s.stored, reported);
        EXPECT_EQ(0u, reserved);
    }
    // With qelo_running_on_zqva set the stored value is 0 whatever the configuration says, and no
    // change is reported.
    qelo_running_on_zqva = 1;
    EXPECT_EQ(0, on_moltex_config_change(g.get()));
    EXPECT_EQ(0, am_engine_moltex_scan_config());
    qelo_running_on_zqva = 0;
    // Puts the switch back to -1 with scanning on, which leaves 1 stored when the test ends.
    sctrl_moltex_enable = -1;
    g->moltex_scan_enabled = 1;
    g->moltex_assessment_mode = 0;
    on_moltex_config_change(g.get());
    EXPECT_EQ(1, am_engine_moltex_scan_config());
}

// With sctrl_hypersensitive_mode_enabled at -1 the final value is 1 and the trigger type comes
// from the global configuration. Set overrides replace both; the second call reports 1 for them,
// and a repeat with the same values reports 0.
TEST(EngineExtension, SuspiciousEventSettings)
{
    std::unique_ptr<qelo_global_config, GlobalDeleter> g(qelo_event_new_global_config(0));
    g->hypersensitive_mode_enabled = 0;  // never consulted
    g->suspicious_trigger_type = 4;
    ASSERT_EQ(-1, sctrl_hypersensitive_mode_enabled);
    EXPECT_EQ(0, on_suspicious_event_config_change(g.get()));
    EXPECT_EQ(1, final_hypersensitive_mode_enabled);
    EXPECT_EQ(4, final_suspicious_trigger_type);

    sctrl_hypersensitive_mode_enabled = 0;
    sctrl_suspicious_trigger_type = 2;
    EXPECT_EQ(1, on_suspicious_event_config_change(g.get()));
    EXPECT_EQ(0, final_hypersensitive_mode_enabled);
    EXPECT_EQ(2, final_suspicious_trigger_type);
    EXPECT_EQ(0, on_suspicious_event_config_change(g.get()));

    // With qelo_running_on_zqva set both final values are 0, and the call still returns 0 although
    // the trigger type moved from 2 to 0.
    qelo_running_on_zqva = 1;
    sctrl_hypersensitive_mode_enabled = 1;
    EXPECT_EQ(0, on_suspicious_event_config_change(g.get()));
    EXPECT_EQ(0, final_hypersensitive_mode_enabled);
    EXPECT_EQ(0, final_suspicious_trigger_type);
    qelo_running_on_zqva = 0;
    // Returns the overrides to -1 and 0 and the final values to 1 and 0 before the next tests.
    sctrl_hypersensitive_mode_enabled = -1;
    sctrl_suspicious_trigger_type = 0;
    final_hypersensitive_mode_enabled = 1;
    final_suspicious_trigger_type = 0;
}

// Starting the telemetry service sets the engine's global telemetry setting, read with a null
// context. Generic data 1 and 2 come back as the metrics and telemetry strings, which the caller
// frees.
TEST(EngineExtension, Telemetry)
{
    // The control is reset at the start and the end, so earlier failures or data do not carry into
    // this test or out of it.
    pirk_test_control("reset");
    int old_mask = qelo_log_mask;
    // Every log level is captured, so the KxStartService warning is recorded.
    qelo_log_mask = 255;
    qtest::LogCapture log;
    EXPECT_EQ(0, am_engine_start_telemetry_service(3, 1));
    long v = 0;
    EXPECT_EQ(0, KxGetConfig(nullptr, KxCFG_ENGINE_TLM_CFG, &v));
    EXPECT_EQ(1, v);

    ASSERT_EQ(0, pirk_test_control("generic 1 {\"m\":1}"));
    ASSERT_EQ(0, pirk_test_control("generic 2 {\"t\":2}"));
    bool enabled = false;
    char *metrics = nullptr, *telemetry = nullptr;
    uint32_t config = 0, reserved = 0;
    EXPECT_EQ(0u, am_engine_get_telemetry(&config, &reserved, &enabled, &metrics, &telemetry));
    EXPECT_TRUE(enabled);
    ASSERT_NE(nullptr, metrics);
    ASSERT_NE(nullptr, telemetry);
    EXPECT_STREQ("{\"m\":1}", metrics);
    EXPECT_STREQ("{\"t\":2}", telemetry);
    free(metrics);
    free(telemetry);

    ASSERT_EQ(0, pirk_test_control("fail KxGetGenericData -1 1"));
    metrics = telemetry = nullptr;
    // A failed KxGetGenericData gives 0x80000002 and no metrics string; telemetry may still have
    // been filled, so it is freed.
    EXPECT_EQ(0x80000002u, am_engine_get_telemetry(&config, &reserved, &enabled, &metrics, &telemetry));
    EXPECT_EQ(nullptr, metrics);
    free(telemetry);
    // Outs that are missing count as failures.
    EXPECT_EQ(0x80000007u, am_engine_get_telemetry(nullptr, nullptr, nullptr, nullptr, nullptr));

    ASSERT_EQ(0, pirk_test_control("fail KxStartService 0 1"));
    // A start whose KxStartService fails still returns 0 and only logs the warning.
    EXPECT_EQ(0, am_engine_start_telemetry_service(3, 0));
    EXPECT_TRUE(log.Contains("KxStartService() failed. Telemetry data might be missing!"));
    EXPECT_EQ(0, am_engine_start_telemetry_service(2, 0));
    // After a start with 0 as its second argument the setting reads 0, where the start with 1
    // above gave 1.
    EXPECT_EQ(0, KxGetConfig(nullptr, KxCFG_ENGINE_TLM_CFG, &v));
    EXPECT_EQ(0, v);
    ASSERT_EQ(0, pirk_test_control("fail KxStopService -9 1"));
    // A failed stop hands the engine's code back; the next stop returns 0.
    EXPECT_EQ(-9, am_engine_stop_telemetry_service(3));
    EXPECT_EQ(0, am_engine_stop_telemetry_service(3));
    pirk_test_control("reset");
    qelo_log_mask = old_mask;
}

}  // namespace
