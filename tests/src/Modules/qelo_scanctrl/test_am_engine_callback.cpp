// The scan callbacks, driven by the stand-in engine: a file (plain, scripted, or archives built here) is
// scanned through a clone of an engine, and the result shows what the callbacks counted, classified and
// recorded.
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_test_util.h"
#include "pasq.h"
#include "scanctrl_am_engine.h"
#include "scanctrl_settings.h"
#include "test_support.h"

namespace {

using amtest::ConfigPtr;
using amtest::MakeConfig;
using enginetest::Eicar;
using enginetest::EngineFolder;
using enginetest::ManagerPtr;
using enginetest::ResultPtr;

// A pattern file marker: the hexadecimal form of text.
std::string HexOf(const std::string &text)
{
    // Signature lines carry their marker in hexadecimal, while the scanned text carries the marker
    // itself.
    return enginetest::Hex(text);
}

// Unlike the Engine fixture, no manager is made in SetUp; each test calls Start with the
// signatures it needs.
class Callbacks : public EngineFolder {
protected:
    void TearDown() override
    {
        // The manager goes first, taking with it every engine that Scan added to its list.
        manager_.reset();
        // VirusEntries lowers this cap; 2147483647, the largest int, is the value other tests rely
        // on.
        sctrl_virus_info_count = 2147483647;
        EngineFolder::TearDown();
    }
    // (Re)creates the manager from the files of the folder now.
    void Start(const std::string &sigs = "")
    {
        // The old manager is freed before the pattern files are rewritten and read again.
        manager_.reset();
        MainPattern(sigs);
        manager_.reset(am_engine_manager_new(0, nullptr));
        ASSERT_NE(nullptr, manager_);
    }
    // A configuration with active actions off and every per-type action "pass".
    ConfigPtr Config()
    {
        ConfigPtr c = MakeConfig();
        // With active actions off, the per-type and level tables decide the actions, as the Trojan
        // cases below show.
        c->active_action_enable = 0;
        return c;
    }
    // Scans content (written to name) with an engine for cfg; the filled result.
    ResultPtr Scan(const qelo_am_config *cfg, const std::string &name, const std::string &content,
                   uint32_t options = 1, int *rc = nullptr)
    {
        // A new engine for each call; it joins the fixture manager's list and is freed when the
        // manager goes.
        scanctrl_am_engine_t *engine = am_engine_new(manager_.get(), Info(cfg));
        EXPECT_NE(nullptr, engine);
        Write(name, content);
        ResultPtr r = enginetest::NewResult(cfg, dir_ / name, options);
        // Without an engine rc is -1 and the result stays as NewResult made it.
        int got = engine ? enginetest::ScanThroughClone(engine, dir_ / name, r.get()) : -1;
        if (rc)
            *rc = got;
        return r;
    }
    std::string Zip(const std::vector<std::pair<std::string, std::string>> &members)
    {
        // Builds the archive at a scratch path and returns its bytes, which Scan then writes under
        // the scanned name.
        return enginetest::Zip(members, dir_ / "scratch.zip");
    }

    ManagerPtr manager_;
};

// ---- Classification of pattern detections ----------------------------------------------------------------

TEST_F(Callbacks, PatternDetectionsGetTheirTypeAndActions)
{
    // Signatures: name, major type, level, the engine's own two actions.
    std::string sigs;
    struct Sig {
        const char *name, *major;
        int level;
    } all[] = {{"Trojan_Sig", "Trojan_Gen", 0}, {"Adware_Sig", "Adware_X", 0}, {"Generic_Sig", "Generic_Y", 0},
               {"Neg_Sig", "Virus", -1},        {"L1_Sig", "Virus", 1},        {"L3_Sig", "Virus", 3},
               {"L6_Sig", "Virus", 6},          {"KXX_x", "Trojan_K", 0},      {"KXX_y", "Adware_K", 0}};
    // Each signature's engine actions are 4 and 0, and its marker is <<name>>, which the scanned
    // text contains.
    for (const Sig &s : all)
        sigs += std::string("sig ") + s.name + " " + s.major + " " + std::to_string(s.level) + " 4 0 noclean " +
                HexOf(std::string("<<") + s.name + ">>") + "\n";
    Start(sigs);

    // With active actions on, the engine's own 4 and 0 are used unless the type's first action is
    // set: Generic with 3 gives 3 and 25, while 255 falls back to 4 and 0. Levels 1 and 3 use
    // entries 0 and 2 of the level tables. KXX names take both actions from index 16, where 2 and
    // 25 are copied, and 3 gives 2 for a Trojan major and 25 for an Adware one.
    struct Case {
        const char *sig;
        std::function<void(qelo_am_config *)> set;
        int type;
        int a1, a2;
        int level;
    } cases[] = {
        {"Trojan_Sig", [](qelo_am_config *c) { c->action_by_type_1st[1] = 3, c->action_by_type_2nd[1] = 2; }, 1, 3, 2, 0},
        {"Trojan_Sig", [](qelo_am_config *c) { c->active_action_enable = 1; }, 1, 4, 0, 0},
        {"Adware_Sig", [](qelo_am_config *c) { c->action_by_type_1st[7] = 0, c->action_by_type_2nd[7] = 2; }, 17, 0, 2, 0},
        {"Adware_Sig", [](qelo_am_config *c) { c->active_action_enable = 1; }, 17, 4, 0, 0},
        {"Generic_Sig", [](qelo_am_config *c) { c->active_action_enable = 1, c->action_by_type_1st[6] = 3; }, 6, 3, 25, 0},
        {"Generic_Sig", [](qelo_am_config *c) { c->active_action_enable = 1, c->action_by_type_1st[6] = 255; }, 6, 4, 0, 0},
        {"Neg_Sig", [](qelo_am_config *c) { c->action_by_type_1st[7] = 2; }, 7, 2, 25, -1},
        {"L1_Sig", [](qelo_am_config *c) { c->action_pirk_level[0] = 2, c->action_pirk_level_2nd[0] = 0; }, 10, 2, 0, 1},
        {"L3_Sig", [](qelo_am_config *c) { c->action_pirk_level[2] = 3, c->action_pirk_level_2nd[2] = 4; }, 11, 3, 4, 3},
        // Past the four-entry level tables: "Other" and its per-type actions.
        {"L6_Sig", [](qelo_am_config *c) { c->action_by_type_1st[7] = 4, c->action_pirk_level[3] = 2; }, 7, 4, 25, 6},
        {"KXX_x", [](qelo_am_config *c) { c->action_by_type_1st[16] = 2; }, 1, 2, 2, 0},
        {"KXX_x", [](qelo_am_config *c) { c->action_by_type_1st[16] = 25; }, 1, 25, 25, 0},
        {"KXX_x", [](qelo_am_config *c) { c->action_by_type_1st[16] = 3; }, 1, 2, 2, 0},
        {"KXX_y", [](qelo_am_config *c) { c->action_by_type_1st[16] = 3; }, 17, 25, 25, 0},
    };
    int n = 0;
    for (const Case &c : cases) {
        ConfigPtr cfg = Config();
        c.set(cfg.get());
        // Each case scans its own file name, so no result carries over.
        ResultPtr r = Scan(cfg.get(), "f" + std::to_string(n++), std::string("x <<") + c.sig + ">> y\n");
        SCOPED_TRACE(std::string(c.sig) + " case " + std::to_string(n));
        ASSERT_EQ(1, r->nr_virus);
        // Index 2 of engine_group holds the pattern detection; 0 and 1 hold the UDF and CDF list
        // results in the tests below.
        const qelo_scan_engine_group &g = r->engine_group[2];
        EXPECT_STREQ(c.sig, g.virus_name);
        EXPECT_EQ(c.type, g.malware_type);
        EXPECT_EQ(c.level, r->pirk_detection_level);
        EXPECT_EQ(c.a1, r->action_1st);
        EXPECT_EQ(c.a2, r->action_2nd);
        ASSERT_NE(nullptr, r->virus_info_head);
        // Kind 2 marks a pattern detection entry; active content entries use 12.
        EXPECT_EQ(2, r->virus_info_head->kind);
        EXPECT_EQ(c.type, r->virus_info_head->detection_type);
        EXPECT_STREQ(c.sig, r->virus_info_head->virus_name);
        EXPECT_EQ(nullptr, r->virus_info_head->detail);  // the scanned file itself
        EXPECT_EQ(1, r->virus_recorded);
    }
    // At least one case above makes the module log type 17 as an error type.
    EXPECT_TRUE(log_.Contains("Global pattern: error malware type = 17"));
}

TEST_F(Callbacks, AssessmentModePassesPredictiveDetections)
{
    Start("sig KXX_x Trojan_K 0 4 0 noclean " + HexOf("<<KXX_x>>") + "\n");
    qelo_global_config *g = qelo_event_new_global_config(0);
    g->moltex_scan_enabled = 1;
    g->moltex_assessment_mode = 1;
    // With scanning and assessment on, the stored value is 3, and the KXX detection's actions
    // become 25 although index 16 says 2.
    on_moltex_config_change(g);
    ASSERT_EQ(3, am_engine_moltex_scan_config());
    ConfigPtr cfg = Config();
    cfg->action_by_type_1st[16] = 2;
    ResultPtr r = Scan(cfg.get(), "k", "<<KXX_x>>");
    EXPECT_EQ(25, r->action_1st);
    EXPECT_EQ(25, r->action_2nd);
    EXPECT_TRUE(log_.Contains("moltex assessment mode enabled. Change action to pass"));
    // Assessment is switched off again, so later tests see scanning alone.
    g->moltex_assessment_mode = 0;
    on_moltex_config_change(g);
    qelo_event_free_global_config(g);
}

// ---- Suspicious-object lists ------------------------------------------------------------------------------

TEST_F(Callbacks, ListDetectionsAgainstThePatternDetection)
{
    // A UDF hit overrides the EICAR pattern detection when its type's first action is 2. A CDF hit
    // overrides only when that action is 25; otherwise the pattern detection stands with level 0
    // and no SHA-1 on the entry. In every case the list's group is filled with level -1, second
    // action 25 and the hex SHA-1.
    std::string sha = enginetest::Sha1(Eicar());
    struct Case {
        const char *list;   // the list file holding the file's SHA-1
        uint8_t type3_1st;  // first action of the pattern detection's type
        const char *decides;
        int a1, a2, level;
        int type;
    } cases[] = {
        {"TollenListUDF.dat", 2, "UDF_DETECTION", 3, 25, -1, 13},
        {"TollenListCDF.dat", 25, "CDF_DETECTION", 3, 25, -1, 12},
        {"TollenListCDF.dat", 2, "Test_Virus", 2, 25, 0, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.list) + " " + std::to_string(c.type3_1st));
        // Both list files are removed, so Start loads only this case's list.
        unlink("TollenListUDF.dat");
        unlink("TollenListCDF.dat");
        // The entry's action is 3, which becomes action_1st whenever the list wins.
        Write(c.list, enginetest::TollenFile(1, {enginetest::TollenEntry(1, 3, sha, "LIST_HIT")}));
        Start();
        ConfigPtr cfg = Config();
        cfg->soDetectionEnabled = 1;
        cfg->action_by_type_1st[3] = c.type3_1st;
        ResultPtr r = Scan(cfg.get(), "eicar.com", Eicar());
        ASSERT_EQ(1, r->nr_virus);
        EXPECT_EQ(c.a1, r->action_1st);
        EXPECT_EQ(c.a2, r->action_2nd);
        EXPECT_EQ(c.level, r->pirk_detection_level);
        // The per-detection SHA-1 is cleared again by the end of the scan.
        EXPECT_EQ(nullptr, r->current_detection_sha1);
        ASSERT_NE(nullptr, r->virus_info_head);
        EXPECT_EQ(c.type, r->virus_info_head->detection_type);
        EXPECT_TRUE(log_.Contains(std::string("Final detection event (") +
                                  (c.type == 13 ? "UDF" : c.type == 12 ? "CDF" : "GLOBAL")));
        const qelo_scan_engine_group &list = r->engine_group[c.type == 13 ? 0 : 1];
        EXPECT_STREQ(c.type == 13 ? "UDF_DETECTION" : "CDF_DETECTION", list.malware_type_name);
        EXPECT_EQ(-1, list.level);
        EXPECT_EQ(25, list.action_2nd);
        EXPECT_EQ(enginetest::Hex(sha), list.sha1 ? list.sha1 : "");
        if (c.type != 3) {
            ASSERT_NE(nullptr, r->virus_info_head->sha1);
            EXPECT_EQ(enginetest::Hex(sha), r->virus_info_head->sha1);
        } else {
            EXPECT_EQ(nullptr, r->virus_info_head->sha1);
        }
    }
}

// overwrite_udf_act replaces the entry's action 3 with 4; with the switch off, the same file scans
// clean.
TEST_F(Callbacks, ConfiguredOverwriteOfTheListAction)
{
    std::string content = "nothing but a listed file\n";
    Write("TollenListUDF.dat",
          enginetest::TollenFile(1, {enginetest::TollenEntry(1, 3, enginetest::Sha1(content), "LIST_HIT")}));
    Start();
    ConfigPtr cfg = Config();
    cfg->soDetectionEnabled = 1;
    cfg->overwrite_udf_act = 4;
    ResultPtr r = Scan(cfg.get(), "plain.txt", content);
    ASSERT_EQ(1, r->nr_virus);
    EXPECT_EQ(4, r->action_1st);
    EXPECT_STREQ("LIST_HIT", r->engine_group[0].virus_name);
    // Without the switch the engine does not match the lists at all.
    cfg->soDetectionEnabled = 0;
    r = Scan(cfg.get(), "plain.txt", content);
    EXPECT_EQ(0, r->nr_virus);
    EXPECT_EQ(1, r->nr_clean);
}

// A list verdict met in one member stays in force for the later clean layers of the same scan.
TEST_F(Callbacks, AListGroupMakesLaterCleanLayersDetectionsAgain)
{
    // The listed member's entry has action 25. The clean member after it and the archive itself
    // are still counted as detections, with member texts in scan order and an empty text for the
    // archive.
    std::string bad = "listed member\n";
    Write("TollenListUDF.dat",
          enginetest::TollenFile(1, {enginetest::TollenEntry(1, 25, enginetest::Sha1(bad), "LIST_HIT")}));
    Start();
    ConfigPtr cfg = Config();
    cfg->soDetectionEnabled = 1;
    ResultPtr r = Scan(cfg.get(), "two.zip", Zip({{"bad.txt", bad}, {"good.txt", "clean member\n"}}));
    EXPECT_EQ(3, r->nr_virus);  // bad.txt, then good.txt and the archive itself judged again
    EXPECT_EQ(0, r->nr_clean);
    EXPECT_EQ((std::vector<std::string>{"(bad.txt)", "(good.txt)", ""}), enginetest::EntryTexts(r.get()));
}

// ---- Statuses ---------------------------------------------------------------------------------------------

TEST_F(Callbacks, StatusesAreCounted)
{
    // -66 is unscannable unless the engine also flags an error, -92 is unscannable even with one,
    // -70 is clean with or without one, and -5 is an error. No script is clean; error_code keeps
    // the status in every non-clean case.
    Start();
    struct Case {
        const char *script;
        int unscannable, scan_error, error, clean;
    } cases[] = {
        {"status=-66", 1, 0, 0, 0},
        {"status=-66 error=1", 0, 1, 0, 0},
        {"status=-92 error=1", 1, 0, 0, 0},
        {"status=-70", 0, 0, 0, 1},
        {"status=-70 error=1", 0, 0, 0, 1},  // a CRC error counts as clean whatever the engine meant
        {"status=-5", 0, 0, 1, 0},
        {"", 0, 0, 0, 1},
    };
    int n = 0;
    for (const Case &c : cases) {
        ConfigPtr cfg = Config();
        // Each case runs at a different verbose level.
        cfg->verbose_level = n;
        ResultPtr r = Scan(cfg.get(), "s" + std::to_string(n++), std::string("PIRK-TEST: ") + c.script + "\n");
        SCOPED_TRACE(c.script);
        EXPECT_EQ(c.unscannable, r->nr_unscanable);
        EXPECT_EQ(c.scan_error, r->nr_scan_error);
        EXPECT_EQ(c.error, r->nr_error);
        EXPECT_EQ(c.clean, r->nr_clean);
        EXPECT_EQ(0, r->nr_virus);
        if (c.unscannable + c.scan_error + c.error > 0) {
            // The number after the first '=' is the scripted status.
            EXPECT_EQ(atoi(strchr(c.script, '=') + 1), r->error_code);
        }
        EXPECT_EQ(0, r->n_name_info);  // error entries only for archive members
    }
}

// Option 0x10 adds an error entry for each failing member, named "(member)" in archive order and
// carrying its status; without it none are added.
TEST_F(Callbacks, ErrorEntriesForArchiveMembers)
{
    Start();
    ConfigPtr cfg = Config();
    std::string zip = Zip({{"enc.txt", "PIRK-TEST: status=-92\n"}, {"bad.txt", "PIRK-TEST: status=-3 error=1\n"}});
    ResultPtr r = Scan(cfg.get(), "e.zip", zip, 0x10 | 1);
    EXPECT_EQ(1, r->nr_unscanable);
    EXPECT_EQ(1, r->nr_scan_error);
    ASSERT_EQ(2, r->n_name_info);
    EXPECT_STREQ("(enc.txt)", r->name_info_head->text);
    EXPECT_EQ(-92, r->name_info_head->status);
    EXPECT_STREQ("(bad.txt)", r->name_info_head->next->text);
    EXPECT_EQ(-3, r->name_info_head->next->status);
    r = Scan(cfg.get(), "e.zip", zip, 1);
    EXPECT_EQ(0, r->n_name_info);
}

// ---- Members and entries ----------------------------------------------------------------------------------

TEST_F(Callbacks, MemberTextsOfNestedArchives)
{
    // Option 1 gives the whole member path through the nested archives; adding 0x40 keeps only the
    // innermost name.
    Start();
    std::string inner = Zip({{"b.exe", Eicar()}});
    std::string outer = Zip({{"a.zip", inner}});
    struct Case {
        uint32_t options;
        const char *text;
    } cases[] = {{1, "(a.zip(b.exe))"}, {1 | 0x40, "(b.exe)"}};
    for (const Case &c : cases) {
        ConfigPtr cfg = Config();
        ResultPtr r = Scan(cfg.get(), "outer.zip", outer, c.options);
        ASSERT_EQ(1, r->nr_virus);
        ASSERT_NE(nullptr, r->virus_info_head);
        EXPECT_STREQ(c.text, r->virus_info_head->detail);
        EXPECT_STREQ("Eicar_test_file", r->virus_info_head->virus_name);
        EXPECT_EQ(3, r->virus_info_head->detection_type);
        EXPECT_EQ(2u, r->max_compress_layer);
        EXPECT_EQ(1, r->nr_virus_in_compressed_file);
        EXPECT_EQ(2, r->nr_clean);  // a.zip and the scanned archive
    }
}

TEST_F(Callbacks, ActiveContentEntries)
{
    // Option 4 turns the macro names GenericMac_W97M and genericmac_xm into active-content
    // entries, and option 8 does so for an embedded item ending .js in either case. These set
    // virus_found to 12, have kind 12 and type 8, and are not counted as viruses. "x.jsx", a bare
    // "js", and any scan without option 8 make none.
    Start();
    struct Case {
        const char *script;
        uint32_t options;
        const char *entry;  // nullptr: none
    } cases[] = {
        {"virus=GenericMac_W97M", 4 | 1, "GenericMac_W97M"},
        {"virus=genericmac_xm", 4 | 1, "genericmac_xm"},
        {"ole=x.js;y.doc", 8 | 1, "HX_ACTIVE_CONTENT_JAVASCRIPT_OLE_EMBED"},
        {"ole=y.JS", 8 | 1, "HX_ACTIVE_CONTENT_JAVASCRIPT_OLE_EMBED"},
        {"ole=x.js", 1, nullptr},
        {"ole=x.jsx;js", 8 | 1, nullptr},
    };
    int n = 0;
    for (const Case &c : cases) {
        ConfigPtr cfg = Config();
        ResultPtr r = Scan(cfg.get(), "m" + std::to_string(n++), std::string("PIRK-TEST: ") + c.script + "\n", c.options);
        SCOPED_TRACE(c.script);
        if (c.entry == nullptr) {
            EXPECT_NE(12, r->virus_found);
            continue;
        }
        EXPECT_EQ(12, r->virus_found);
        ASSERT_NE(nullptr, r->virus_info_head);
        EXPECT_STREQ(c.entry, r->virus_info_head->virus_name);
        EXPECT_EQ(12, r->virus_info_head->kind);
        EXPECT_EQ(8, r->virus_info_head->detection_type);
        EXPECT_EQ(0, r->nr_virus);
    }
    // Without bit 2 an office macro name is an ordinary detection.
    ConfigPtr cfg = Config();
    ResultPtr r = Scan(cfg.get(), "mac", "PIRK-TEST: virus=GenericMac major=Virus\n", 1);
    EXPECT_EQ(1, r->nr_virus);
    EXPECT_EQ(0, r->virus_found);
}

TEST_F(Callbacks, ObjectEntriesOfArchiveMembers)
{
    // m.exe and m.com carry the same scripted type 5,0, and only com matches that type, so m.exe
    // is recorded as -1 with subtype 11. page.htm, which has no script, gets 28,1 from the engine;
    // with options 0 no object entries are recorded.
    Start();
    std::string zip = Zip({{"m.exe", "PIRK-TEST: type=5,0\n"}, {"m.com", "PIRK-TEST: type=5,0\n"},
                           {"dir/page.htm", "<html></html>\n"}});
    ConfigPtr cfg = Config();
    ResultPtr r = Scan(cfg.get(), "o.zip", zip, 1);
    struct Want {
        const char *text;
        int type, subtype;
        const char *ext;
    } want[] = {{"(m.exe)", -1, 11, "exe"}, {"(m.com)", 5, 0, "com"}, {"(dir/page.htm)", 28, 1, "htm"}};
    ASSERT_EQ(3, r->n_detail_info);
    const qelo_scan_detail_info *e = r->detail_info_head;
    for (const Want &w : want) {
        ASSERT_NE(nullptr, e);
        EXPECT_STREQ(w.text, e->text_1);
        EXPECT_EQ(w.type, e->true_type) << w.text;
        EXPECT_EQ(w.subtype, e->sub_true_type) << w.text;
        EXPECT_STREQ(w.ext, e->text_3);
        e = e->next;
    }
    r = Scan(cfg.get(), "o.zip", zip, 0);
    EXPECT_EQ(0, r->n_detail_info);
}

TEST_F(Callbacks, CorruptedFileNames)
{
    // Both long names carry RMQT_ and count as rmqt detections, with the long name as the entry's
    // name; only RMQT_CORRUPTPE.STD.A marks the file corrupted.
    Start();
    ConfigPtr cfg = Config();
    ResultPtr r = Scan(cfg.get(), "c", "PIRK-TEST: virus=Corrupt long=RMQT_CORRUPTPE.STD.A major=Other\n");
    EXPECT_EQ(1, r->nr_rmqt_virus);
    EXPECT_EQ(1, r->corrupted_file);
    ASSERT_NE(nullptr, r->virus_info_head);
    EXPECT_STREQ("RMQT_CORRUPTPE.STD.A", r->virus_info_head->virus_name);
    r = Scan(cfg.get(), "d", "PIRK-TEST: virus=Other long=RMQT_X major=Other\n");
    EXPECT_EQ(1, r->nr_rmqt_virus);
    EXPECT_EQ(0, r->corrupted_file);
}

// ---- The engine's own actions on archive members ------------------------------------------------------------

TEST_F(Callbacks, ActionsOnArchiveMembers)
{
    // Each member is EICAR, and "action=0" in a member makes the engine's action succeed. A failed
    // clean with fallback 2 stops the archive after one member. A failed delete counts no action
    // error with 25 behind it and one with 3. First action 0 counts two denials and 2 two
    // quarantines.
    Start();
    struct Case {
        uint8_t a1, a2;
        bool members_succeed;
        int virus, action_error, cleaned, deny, quarantine;
        int first_entry_a2;  // -1: second action not recorded
    } cases[] = {
        {3, 2, false, 1, 1, 0, 0, 0, -1},  // a failed clean stops the archive: the second member never comes
        {3, 2, true, 2, 0, 2, 0, 0, -1},
        {3, 4, false, 2, 1, 0, 0, 0, 4},   // the engine deletes instead, and that fails too
        {4, 25, false, 2, 0, 0, 0, 0, -1},  // a failed delete with nothing to fall back on
        {4, 3, false, 2, 1, 0, 0, 0, -1},
        {0, 25, false, 2, 0, 0, 2, 0, -1},
        {2, 25, false, 2, 0, 0, 0, 2, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.a1) + "/" + std::to_string(c.a2) + (c.members_succeed ? " ok" : " fails"));
        std::string member = Eicar() + (c.members_succeed ? "\nPIRK-TEST: action=0\n" : "\n");
        ConfigPtr cfg = Config();
        cfg->action_by_type_1st[3] = c.a1;
        cfg->action_by_type_2nd[3] = c.a2;
        ResultPtr r = Scan(cfg.get(), "act.zip", Zip({{"one.com", member}, {"two.com", member}}));
        EXPECT_EQ(c.virus, r->nr_virus);
        EXPECT_EQ(c.virus, r->nr_virus_in_compressed_file);
        EXPECT_EQ(c.action_error, r->nr_action_error);
        EXPECT_EQ(c.cleaned, r->nr_virus_cleaned);
        EXPECT_EQ(c.deny, r->nr_action_deny);
        EXPECT_EQ(c.quarantine, r->nr_action_quarantine);
        ASSERT_NE(nullptr, r->virus_info_head);
        const qelo_scan_virus_info *e = r->virus_info_head;
        // The entry's first action and its result are checked only for 3 and 4.
        if (c.a1 == 3 || c.a1 == 4) {
            EXPECT_EQ(c.a1, e->action_1st);
            EXPECT_EQ(c.members_succeed ? 0 : -1, e->action_1st_result);
        }
        if (c.first_entry_a2 >= 0) {
            EXPECT_EQ(c.first_entry_a2, e->action_2nd);
            EXPECT_EQ(-1, e->action_2nd_result);
        }
    }
    EXPECT_TRUE(log_.Contains("Clean compressed file failed (-1) and break MOLTE scanning"));
}

// sctrl_process_file reports a failed action on the scanned file by setting the action to 25 and
// counting an action error; status -3 fails both a 3 and a 4. Calls missing the control block or
// the result are logged and return 0.
TEST_F(Callbacks, ActionReportsOnTheScannedFileAndBadCalls)
{
    qelo_scan_result *r = qelo_event_new_scan_result();
    // The user data holds the result first; its second field stays null.
    sctrl_scan_user_data_t user = {r, nullptr};
    KxPFCB pfcb;
    memset(&pfcb, 0, sizeof pfcb);
    pfcb.pfcb_UserData = &user;
    pfcb.pfcb_Status = -3;
    int32_t action = 3;
    EXPECT_EQ(0, sctrl_process_file(nullptr, &pfcb, 2, &action));
    EXPECT_EQ(25, action);
    EXPECT_EQ(-3, r->last_action_status);
    EXPECT_EQ(1, r->nr_action_error);
    action = 4;
    EXPECT_EQ(0, sctrl_process_file(nullptr, &pfcb, 3, &action));
    EXPECT_EQ(25, action);
    EXPECT_EQ(2, r->nr_action_error);
    // Recording needs an entry to record on.
    EXPECT_EQ(-1, sctrl_scan_set_action_result(r, 2, 3, 0));
    // A time of 7 is only logged.
    EXPECT_EQ(0, sctrl_process_file(nullptr, &pfcb, 7, &action));
    EXPECT_TRUE(log_.Contains("[SCAN] sctrl_process_file time:7"));
    EXPECT_EQ(0, sctrl_process_file(nullptr, nullptr, 1, &action));
    EXPECT_TRUE(log_.Contains("sctrl_process_file: pfcb NULL"));
    user.sresult = nullptr;
    EXPECT_EQ(0, sctrl_process_file(nullptr, &pfcb, 1, &action));
    EXPECT_TRUE(log_.Contains("sctrl_process_file: sresult NULL"));
    EXPECT_EQ(0, sctrl_post_exact_arch(nullptr, nullptr, &user));
    EXPECT_EQ(0, sctrl_process_ole_embed(nullptr, nullptr, &user));
    qelo_event_free_scan_result(r);
}

// A control block that claims more layers than it has names for is read only as far as its names go.
TEST_F(Callbacks, LayerCountsBeyondTheNamesOfTheControlBlock)
{
    // The 1000 claimed layers become the maximum compress layer. The member text is built from
    // entries 1 onward of the name array and the leaf name, with nothing past the array.
    qelo_scan_result *r = qelo_event_new_scan_result();
    // 0x10 turns on name entries, so status -82 produces one.
    r->scan_options = 0x10;
    sctrl_scan_user_data_t user = {r, nullptr};
    KxPFCB pfcb;
    memset(&pfcb, 0, sizeof pfcb);
    std::vector<std::string> names;
    for (int i = 0; i < KxPFCB_MAX_LAYER; i++)
        names.push_back("n" + std::to_string(i));
    for (int i = 0; i < KxPFCB_MAX_LAYER; i++)
        pfcb.pfcb_NameInArchive[i] = names[i].c_str();
    pfcb.pfcb_UserData = &user;
    pfcb.pfcb_FileName = "leaf";
    pfcb.pfcb_Layer = 1000;
    pfcb.pfcb_Status = -82;
    int32_t action = -1;
    EXPECT_EQ(0, sctrl_process_file(nullptr, &pfcb, 1, &action));
    ASSERT_EQ(1, r->n_name_info);
    std::string text = r->name_info_head->text;
    EXPECT_EQ(0u, text.find("(n1(n2"));
    EXPECT_NE(std::string::npos, text.find("(n19(leaf)"));
    EXPECT_EQ(std::string::npos, text.find("n20"));
    EXPECT_EQ(1000u, r->max_compress_layer);
    qelo_event_free_scan_result(r);
}

// ---- Result lists -------------------------------------------------------------------------------------------

TEST(ResultLists, VirusEntries)
{
    // Entries copy the current detection's SHA-1 and both contexts and cut the name to 63
    // characters; a null name becomes empty.
    qelo_scan_result *r = qelo_event_new_scan_result();
    r->detection_context_1 = 11;
    r->detection_context_2 = 22;
    const char sha[] = "00112233445566778899aabbccddeeff00112233";
    r->current_detection_sha1 = sha;
    std::string longname(100, 'v');
    EXPECT_EQ(0, sctrl_scan_add_virus_info(r, "(m)", longname.c_str(), 2, 5));
    // Cleared, so the second entry carries no SHA-1.
    r->current_detection_sha1 = nullptr;
    EXPECT_EQ(0, sctrl_scan_add_virus_info(r, nullptr, nullptr, 3, 7));
    ASSERT_EQ(2, r->n_virus_info);
    const qelo_scan_virus_info *e = r->virus_info_head;
    EXPECT_EQ(longname.substr(0, 63), e->virus_name);
    EXPECT_STREQ("(m)", e->detail);
    EXPECT_STREQ(sha, e->sha1);
    EXPECT_EQ(11, e->detection_context_1);
    EXPECT_EQ(22, e->detection_context_2);
    EXPECT_EQ(5, e->detection_type);
    EXPECT_EQ(r->virus_info_tail, e->next);
    EXPECT_EQ(nullptr, e->next->sha1);
    EXPECT_STREQ("", e->next->virus_name);

    // With the cap at 2 and two entries present, a third is refused with -1.
    sctrl_virus_info_count = 2;
    EXPECT_EQ(-1, sctrl_scan_add_virus_info(r, nullptr, "third", 2, 1));
    sctrl_virus_info_count = 2147483647;
    // The result 0xffffffff is stored on the last entry as -1.
    EXPECT_EQ(0, sctrl_scan_set_action_result(r, 3, 4, 0xffffffffu));
    EXPECT_EQ(4, r->virus_info_tail->action_2nd);
    EXPECT_EQ(-1, r->virus_info_tail->action_2nd_result);

    // Error entries have their own cap; the refused second entry leaves just one.
    sctrl_error_info_count = 1;
    EXPECT_NE(nullptr, sctrl_scan_add_error_info(r, "(a)", -92));
    EXPECT_EQ(nullptr, sctrl_scan_add_error_info(r, "(b)", -92));
    sctrl_error_info_count = 2147483647;
    EXPECT_EQ(1, r->n_name_info);
    qelo_event_free_scan_result(r);
}

// The type is looked up in a table and the extension compared in any letter case; the mismatch
// flag is 1 when the extension belongs to another type. Type 7 takes any extension that no other
// type claims, and a type with no row gets no mismatch.
TEST(ResultLists, ObjectEntriesCheckTheExtensionAgainstTheDataType)
{
    struct Case {
        int type, subtype;
        const char *ext;
        int mismatch;
        const char *mime;
    } cases[] = {
        {5, 0, "com", 0, "application/com"},
        {5, 0, "exe", 1, "application/com"},
        {7, 0, "EXE", 0, "application/octet-stream"},  // any extension, and exe is this type's
        {7, 0, "txt", 1, "application/octet-stream"},  // any extension, but txt belongs to text
        {7, 0, "zzz", 0, "application/octet-stream"},
        {7, 0, nullptr, 0, "application/octet-stream"},
        {12345, 0, "txt", 0, "unknown/unknown"},  // no row: the first row's MIME type
    };
    for (const Case &c : cases) {
        qelo_scan_result *r = qelo_event_new_scan_result();
        int mismatch = -1;
        qelo_scan_detail_info *e = sctrl_scan_add_object_info(r, nullptr, c.ext, c.type, c.subtype, &mismatch);
        ASSERT_NE(nullptr, e);
        EXPECT_EQ(c.mismatch, mismatch) << c.type << " " << (c.ext ? c.ext : "-");
        EXPECT_STREQ(c.mime, e->text_2);
        EXPECT_EQ(nullptr, e->text_1);
        EXPECT_EQ(1, r->n_detail_info);
        qelo_event_free_scan_result(r);
    }
    // The answer for an extension follows the table that is current, however often it was asked before.
    qtest::TempDir dir;
    const std::string ini = dir / "dt.ini";
    // A table with one row that claims zzz for another type.
    qtest::WriteFile(ini, "[datatypetable]\n4002\t-1\timage/jpeg\t;jpg;zzz;\t;jpg;zzz;\n");
    auto zzz = [] {
        qelo_scan_result *one = qelo_event_new_scan_result();
        int mismatch = -1;
        EXPECT_NE(nullptr, sctrl_scan_add_object_info(one, nullptr, "zzz", 7, 0, &mismatch));
        qelo_event_free_scan_result(one);
        return mismatch;
    };
    // Two rounds, each asking twice before and after loading, show that the answer follows the
    // table in force and comes back after ResetDataTypeTable, with no earlier answer kept.
    for (int round = 0; round < 2; round++) {
        EXPECT_EQ(0, zzz());
        EXPECT_EQ(0, zzz());
        InitDataTypeTable(ini.c_str());
        EXPECT_EQ(1, zzz());  // zzz belongs to images now
        EXPECT_EQ(1, zzz());
        ResetDataTypeTable();
    }

    qelo_scan_result *r = qelo_event_new_scan_result();
    // A cap of 1 lets one object entry in; its text is the name in parentheses.
    sctrl_object_info_count = 1;
    EXPECT_NE(nullptr, sctrl_scan_add_object_info(r, "a/b", "x", 7, 0, nullptr));
    EXPECT_EQ(nullptr, sctrl_scan_add_object_info(r, "c", "x", 7, 0, nullptr));
    sctrl_object_info_count = 2147483647;
    EXPECT_STREQ("(a/b)", r->detail_info_head->text_1);
    qelo_event_free_scan_result(r);
}

}  // namespace
