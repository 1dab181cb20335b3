// Scanning a file with an engine of the engine manager: the kind settled from what the engine reported,
// the module's own content checks, the lists and their caps, hashes, file types and timing, and the
// actions taken on the file afterwards.
#include <ctype.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pasq.h"
#include "pirk_test.h"
#include "qelo_log.h"
#include "sapscan_tables.h"
#include "scan_file_fixture.h"
#include "scanctrl_am_engine_scan.h"
#include "scanctrl_am_sap.h"
#include "scanctrl_hash_values.h"
#include "scanctrl_settings.h"

namespace {

using sftest::Eicar;
using sftest::kCleanMarker;
using sftest::kPlainMarker;
using sftest::kRmqtMarker;
using sftest::ResultPtr;

// Scan keeps the last result in r so a test can inspect it afterwards; each new Scan replaces the
// previous result.
class ScanFile : public sftest::ScanFileTest {
protected:
    // Scans path through its plug-in (or by path alone); the result stays in r.
    int Scan(const std::string &path, uint32_t options = 0, int profile = 2, bool plugin = true)
    {
        // profile and options go into the new result; with plugin false a null plug-in is passed
        // and the engine has only the path to work from.
        r = NewResult(path, profile, options);
        auto io = plugin ? Plugin(path) : sftest::PluginPtr();
        return am_engine_scanfile_local(io.get(), Engine(), path.c_str(), r.get());
    }
    bool Exists(const std::string &path) const { return access(path.c_str(), F_OK) == 0; }

    ResultPtr r;
};

// ---- The kind ---------------------------------------------------------------------------------------

struct KindCase {
    const char *name;
    std::string content;
    // kind is the expected virus_found, code the expected return of the scan.
    int kind;
    int code;
    const char *entry;   // first virus-information entry's name, or NULL for none
    const char *detail;  // text the entry's member text holds, or NULL
    bool plugin = true;  // false: scanned by path, with no plug-in to act through
};

// Each row's content steers the test engine: the test string, zip members, a PIRK-TEST status line
// or the markers. Every row checks the return code, virus_found, engine_run and the first entry.
// An unscannable file gives kind 4 with an empty entry name. The RMQT marker alone gives kind 8
// and SKIPPED with no entry. Paired in a zip with a plain detection, it gives kind 2 with an
// RMQT_x entry naming its member.
TEST_F(ScanFile, SettlesTheKindFromWhatTheEngineReported)
{
    const KindCase cases[] = {
        {"clean", "nothing to see\n", 1, 0, nullptr, nullptr},
        {"eicar", Eicar(), 2, 0, "Eicar_test_file", nullptr},
        {"zip", Zip({{"inner.com", Eicar()}}), 2, 0, "Eicar_test_file", "inner.com"},
        {"unscannable", "PIRK-TEST: status=-91\n", 4, 0, "", nullptr},
        {"rmqt_only", std::string("x ") + kRmqtMarker + "\n", 8, SCTRL_SCAN_SKIPPED, nullptr, nullptr},
        {"rmqt_and_plain", Zip({{"a.bin", kRmqtMarker}, {"b.bin", kPlainMarker}}), 2, 0, "RMQT_x", "a.bin"},
        {"eicar_by_path", Eicar(), 2, 0, "Eicar_test_file", nullptr, false},
    };
    for (const KindCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = File(std::string(c.name) + ".bin", c.content);
        EXPECT_EQ(c.code, Scan(path, 0, 2, c.plugin));
        EXPECT_EQ(c.kind, r->virus_found);
        EXPECT_EQ(1, r->engine_run);
        // Rows without an expected entry require a fully empty list: count zero and both ends
        // null.
        if (!c.entry) {
            EXPECT_EQ(0, r->n_virus_info);
            EXPECT_EQ(nullptr, r->virus_info_head);
            EXPECT_EQ(nullptr, r->virus_info_tail);
            continue;
        }
        ASSERT_NE(nullptr, r->virus_info_head);
        EXPECT_STREQ(c.entry, r->virus_info_head->virus_name);
        // Without a plug-in the quarantine could not be taken: the file stays.
        if (!c.plugin) {
            EXPECT_TRUE(Exists(path));
            EXPECT_EQ(2, r->action_1st);
        }
        // detail is matched as a substring, since the entry's text may hold more than the member
        // name.
        if (c.detail) {
            ASSERT_NE(nullptr, r->virus_info_head->detail);
            EXPECT_NE(nullptr, strstr(r->virus_info_head->detail, c.detail));
        }
    }
}

// A file whose only finding is the RMQT marker returns SKIPPED with kind 8 and actions 25/255. It
// still counts in nr_virus, yet its list stays empty and the file is left in place.
TEST_F(ScanFile, CorruptedFileOnlyPassesWithAnEmptyList)
{
    std::string path = File("broken.exe", std::string("MZ ") + kRmqtMarker);
    EXPECT_EQ(SCTRL_SCAN_SKIPPED, Scan(path));
    EXPECT_EQ(8, r->virus_found);
    EXPECT_EQ(25, r->action_1st);
    EXPECT_EQ(255, r->action_2nd);
    EXPECT_EQ(1, r->nr_virus);
    EXPECT_EQ(0, r->n_virus_info);
    EXPECT_EQ(nullptr, r->virus_info_head);
    EXPECT_EQ(nullptr, r->virus_info_tail);
    EXPECT_TRUE(Exists(path));
    EXPECT_TRUE(logs.Contains("Overwrite RMQT file virus_found to 8, actions to (25/255)"));
}

// A failing KxInit makes the scan return SKIPPED before any field of the result is set and before
// any resource is opened. A call with null plug-in and null engine info returns SKIPPED too.
TEST_F(ScanFile, ContextThatCannotBeMadeLeavesTheResultUntouched)
{
    std::string path = File("a.txt", "text\n");
    ASSERT_NE(nullptr, Engine());
    ASSERT_EQ(0, pirk_test_control("fail KxInit -7"));
    EXPECT_EQ(SCTRL_SCAN_SKIPPED, Scan(path));
    EXPECT_EQ(0, r->virus_found);
    EXPECT_EQ(0, r->engine_run);
    EXPECT_EQ(0, r->n_virus_info);
    EXPECT_EQ(0, r->true_type);
    EXPECT_FALSE(Journaled("KxOpenResource"));
    EXPECT_TRUE(logs.Contains("KxIinit() failed. error code: -7"));

    EXPECT_EQ(SCTRL_SCAN_SKIPPED, am_engine_scanfile_local(nullptr, nullptr, path.c_str(), r.get()));
    EXPECT_TRUE(logs.Contains("sctrl_enginfo_scanfile_local(): enginfo is NULL."));
}

// KxOpenResource's code -5 is both returned and recorded: kind 3, one entry of kind 3 and
// detection type 7, actions 25/25, no engine scan, and the file untouched.
TEST_F(ScanFile, ResourceThatCannotBeOpenedIsAFailedScan)
{
    std::string path = File("a.txt", "text\n");
    ASSERT_NE(nullptr, Engine());
    ASSERT_EQ(0, pirk_test_control("fail KxOpenResource -5"));
    EXPECT_EQ(-5, Scan(path));
    EXPECT_EQ(3, r->virus_found);
    EXPECT_EQ(-5, r->error_code);
    EXPECT_EQ(1, r->engine_run);
    ASSERT_EQ(1, r->n_virus_info);
    EXPECT_EQ(3, r->virus_info_head->kind);
    EXPECT_EQ(7, r->virus_info_head->detection_type);
    EXPECT_EQ(25, r->action_1st);
    EXPECT_EQ(25, r->action_2nd);
    EXPECT_FALSE(Journaled("KxScanResource"));
    EXPECT_TRUE(Exists(path));
}

// Scans of several threads must not queue behind one another: the engine lock covers only the making and
// the quitting of the scan's context.
TEST_F(ScanFile, EngineLockIsFreeWhileTheEngineScans)
{
    std::string path = File("slow.txt", "text\n");
    ASSERT_NE(nullptr, Engine());
    // The delayed KxScanResource keeps the scan thread inside the engine while the lock is probed.
    ASSERT_EQ(0, pirk_test_control("delay KxScanResource 2000"));
    int code = -1;
    std::thread scan([&] { code = Scan(path); });
    // Waits up to 30 seconds until the journal shows the scan has entered KxScanResource; only
    // then does the trylock say anything about the lock during the engine scan.
    EXPECT_TRUE(qtest::WaitFor([&] { return Journaled("KxScanResource"); }, std::chrono::seconds(30)));
    // trylock returns 0 only if the mutex was free; it is unlocked again at once so the scan
    // thread can take it to quit its context.
    int locked = pthread_mutex_trylock(&am_engine_mutex);
    if (locked == 0)
        pthread_mutex_unlock(&am_engine_mutex);
    // code and r are written by the scan thread, so they are read only after join.
    scan.join();
    EXPECT_EQ(0, locked);
    EXPECT_EQ(0, code);
    EXPECT_EQ(1, r->virus_found);
}

// ---- Content checks ---------------------------------------------------------------------------------

TEST_F(ScanFile, ExtensionThatDoesNotFitItsTypeIsBlockedWithoutAnEngineScan)
{
    std::string path = File("report.txt", "%PDF-1.4\n");
    // With options 0x22, a .txt name on PDF content is blocked as kind 13 with detection type 9.
    // The journal shows no engine scan, and the blocked file is not acted on.
    EXPECT_EQ(SCTRL_SCAN_SKIPPED, Scan(path, 0x22));
    EXPECT_EQ(13, r->virus_found);
    ASSERT_EQ(1, r->n_virus_info);
    EXPECT_STREQ("HX_BLOCK_UNSUITABLE_EXTENSION", r->virus_info_head->virus_name);
    EXPECT_EQ(13, r->virus_info_head->kind);
    EXPECT_EQ(9, r->virus_info_head->detection_type);
    EXPECT_FALSE(Journaled("KxScanResource"));
    EXPECT_TRUE(Exists(path));
}

// process, exclude and block are comma lists for the request's own configuration, with a null
// leaving that list unset; kind is the expected virus_found.
struct MimeCase {
    const char *name;
    const char *process;
    const char *exclude;
    const char *block;
    int kind;
};

// With the PDF file, a block match gives 11, an exclude match or a process list without a matching
// pattern gives 10, and a matching process list gives 1. When exclude and block both match, block
// wins.
TEST_F(ScanFile, MimeListsOfTheRequestsOwnConfiguration)
{
    const MimeCase cases[] = {
        {"blocked", nullptr, nullptr, "application/pdf", 11},
        {"excluded", nullptr, "application/pdf", nullptr, 10},
        {"not_processed", "text/html,image/*", nullptr, nullptr, 10},
        {"processed", "text/html,application/*", nullptr, nullptr, 1},
        {"block_wins", nullptr, "application/pdf", "application/*", 11},
    };
    std::string path = File("doc.pdf", "%PDF-1.4\n");
    for (const MimeCase &c : cases) {
        SCOPED_TRACE(c.name);
        qelo_am_config *own = qelo_event_new_am_config();
        ASSERT_NE(nullptr, own);
        own->mime_typelist_Process = c.process ? strdup(c.process) : nullptr;
        own->mime_typelist_ProcessExclude = c.exclude ? strdup(c.exclude) : nullptr;
        own->mime_typelist_ProcessBlock = c.block ? strdup(c.block) : nullptr;
        r = NewResult(path, 2, 0x02);
        // The configuration reaches the scan through the result's payload, and payload_free
        // deletes the wrapped configuration.
        r->payload = am_config_info_new(own);
        ASSERT_NE(nullptr, r->payload);
        r->payload_free = [](void *p) { am_config_info_delete(static_cast<scanctrl_am_config_info_t *>(p)); };
        auto io = Plugin(path);
        int code = am_engine_scanfile_local(io.get(), Engine(), path.c_str(), r.get());
        EXPECT_EQ(c.kind, r->virus_found);
        // Only the processed row goes on to the engine and returns 0; every other kind returns
        // SKIPPED.
        EXPECT_EQ(c.kind == 1 ? 0 : SCTRL_SCAN_SKIPPED, code);
        // The MIME text and data type 6015 are set in every row, whatever the verdict.
        EXPECT_STREQ("application/pdf", r->target_text_2);
        EXPECT_EQ(6015, r->true_type);
    }
    EXPECT_TRUE(logs.Contains("am_engine_scanfile_local() - dt_type(6015,"));
}

// A MIME text left in target_text_2 by an earlier step is released and replaced with the new one,
// and the single detail entry gets no text_1.
TEST_F(ScanFile, MimeTextOfAnEarlierStepIsReplaced)
{
    std::string path = File("doc.pdf", "%PDF-1.4\n");
    r = NewResult(path, 2, 0);
    r->target_text_2 = strdup("text/old");
    auto io = Plugin(path);
    EXPECT_EQ(0, am_engine_scanfile_local(io.get(), Engine(), path.c_str(), r.get()));
    EXPECT_STREQ("application/pdf", r->target_text_2);
    EXPECT_TRUE(logs.Contains("releasing mime_type(text/old) which was allocated previously"));
    ASSERT_EQ(1, r->n_detail_info);
    EXPECT_EQ(nullptr, r->detail_info_head->text_1);
}

// A table without rows has no first row to fall back on: the entry carries no MIME text and nothing is
// judged by one.
TEST_F(ScanFile, EmptyDataTypeTableGivesNoMimeText)
{
    std::string path = File("doc.pdf", "%PDF-1.4\n");
    int rows = g_ulNumOfDtTable;
    // The row count is restored right after the scan, before any ASSERT could return early and
    // leave the shared table empty for later tests.
    g_ulNumOfDtTable = 0;
    int code = Scan(path, 0x22);
    g_ulNumOfDtTable = rows;
    EXPECT_EQ(0, code);
    EXPECT_EQ(1, r->virus_found);
    ASSERT_EQ(1, r->n_detail_info);
    EXPECT_EQ(nullptr, r->detail_info_head->text_2);
    EXPECT_EQ(nullptr, r->target_text_2);
}

// ---- Lists, hashes, file types and timing -----------------------------------------------------------

TEST_F(ScanFile, ListsKeepTheirCaps)
{
    // With room for one entry, the zip's two detections still count 2 in nr_virus, but the list
    // holds one entry, with head and tail the same.
    sctrl_virus_info_count = 1;
    std::string path = File("two.zip", Zip({{"a.bin", kPlainMarker}, {"b.bin", kPlainMarker}}));
    EXPECT_EQ(0, Scan(path));
    EXPECT_EQ(2, r->virus_found);
    EXPECT_EQ(2, r->nr_virus);
    EXPECT_EQ(1, r->n_virus_info);
    EXPECT_EQ(r->virus_info_head, r->virus_info_tail);

    // Without room for object information the content check has no MIME text to judge.
    sctrl_virus_info_count = 2147483647;
    // A cap of 0 on object information leaves no detail entry and no MIME text, so the .txt name
    // on PDF content is not blocked: kind 1 and return 0. 2147483647 lifts the caps again for the
    // next step.
    sctrl_object_info_count = 0;
    std::string pdf = File("doc.txt", "%PDF-1.4\n");
    EXPECT_EQ(0, Scan(pdf, 0x22));
    EXPECT_EQ(1, r->virus_found);
    EXPECT_EQ(0, r->n_detail_info);
    EXPECT_EQ(nullptr, r->target_text_2);

    // A 200-character name reported by the engine is cut to its first 63 characters in the entry.
    std::string longName(200, 'V');
    std::string named = File("named.bin", "PIRK-TEST: virus=" + longName + "\n");
    sctrl_object_info_count = 2147483647;
    Scan(named);
    ASSERT_EQ(1, r->n_virus_info);
    EXPECT_EQ(longName.substr(0, 63), r->virus_info_head->virus_name);
}

// The SHA-1 must be present although the quarantine action removed the file, which shows it was
// taken before the action. The hex digest is compared in upper case.
TEST_F(ScanFile, HashesAreTakenBeforeTheActionRemovesTheFile)
{
    config->hash_flags = 0x0F;
    config->hash_max_file_size_mb = 128;
    std::string path = File("eicar.com", Eicar());
    r = NewResult(path);
    // Fills the result's hash_config from config, where the scan reads the hash settings.
    SctrlHashSetConfig(config, &r->hash_config);
    auto io = Plugin(path);
    EXPECT_EQ(0, am_engine_scanfile_local(io.get(), Engine(), path.c_str(), r.get()));
    EXPECT_EQ(2, r->virus_found);
    ASSERT_NE(nullptr, r->file_sha1);
    std::string sha1 = enginetest::Hex(enginetest::Sha1(Eicar()));
    for (char &ch : sha1)
        ch = (char)toupper((unsigned char)ch);
    EXPECT_EQ(sha1, r->file_sha1);
    EXPECT_EQ(2, r->action_1st);
    EXPECT_EQ(0, r->act_1st_error_code);
    EXPECT_FALSE(Exists(path));
    EXPECT_EQ(1u, Quarantined().size());
}

TEST_F(ScanFile, FileTypeFromTheMetadataModuleWithTheScansOwnContext)
{
    sctrl_filetype_cache_enable = 1;
    std::string path = File("doc.pdf", "%PDF-1.4\n");
    ASSERT_NE(nullptr, Engine());
    // The journal is emptied after Engine() is made, so the KxInit count below covers this scan
    // only.
    qtest::WriteFile(work + "/journal.txt", "");
    EXPECT_EQ(0, Scan(path));
    EXPECT_EQ(6015, r->true_type);
    EXPECT_STREQ("application/pdf", r->target_text_2);
    // The metadata module answered, typing the file with the scan's context: no second context was made.
    EXPECT_TRUE(logs.Contains("File type dt_type(6015/"));
    EXPECT_FALSE(logs.Contains("QueryMeta failed"));
    int inits = 0;
    // Exactly one KxInit line means the file-type query reused the scan's context instead of
    // making its own.
    for (const std::string &line : Journal())
        inits += line.compare(0, 7, "KxInit(") == 0;
    EXPECT_EQ(1, inits);
}

TEST_F(ScanFile, TimingRecordMeasuresScanAndActions)
{
    std::string path = File("eicar.com", Eicar());
    r = NewResult(path);
    am_time_info *t = am_time_info_new();
    ASSERT_NE(nullptr, t);
    ASSERT_NE(nullptr, t->timer);
    r->time_info = t;
    auto io = Plugin(path);
    am_engine_scanfile_local(io.get(), Engine(), path.c_str(), r.get());
    EXPECT_GE(t->scan, 0.0);
    EXPECT_GE(t->action, 0.0);
    // total is taken afterwards from the same timer, so it must be at least the sum of the scan
    // and action times.
    t->total = g_timer_elapsed(t->timer, nullptr);
    EXPECT_GE(t->total, t->scan + t->action);
    am_time_info_show(r->scan_id, t, path.c_str());
    am_time_info_delete(t);
    // time_info is cleared after the delete so the result no longer points at the freed record.
    r->time_info = nullptr;
    EXPECT_TRUE(logs.Contains("[SCAN] (38) time:("));
}

// ---- Archives ---------------------------------------------------------------------------------------

TEST_F(ScanFile, ArchiveWhoseMembersTheEngineCleanedIsLeftAlone)
{
    // The member's PIRK-TEST line makes the engine report the member cleaned. The archive's bytes
    // then stay unchanged, nothing is quarantined, and take-action is logged as skipped with
    // action 3.
    std::string bytes = Zip({{"m.txt", std::string(kCleanMarker) + "\nPIRK-TEST: action=0\n"}});
    std::string path = File("cleaned.zip", bytes);
    EXPECT_EQ(0, Scan(path));
    EXPECT_EQ(2, r->virus_found);
    EXPECT_EQ(1, r->nr_virus_cleaned);
    EXPECT_EQ(3, r->action_1st);
    EXPECT_EQ(0, r->act_1st_error_code);
    EXPECT_EQ(bytes, qtest::ReadFile(path));
    EXPECT_TRUE(Quarantined().empty());
    EXPECT_TRUE(logs.Contains("[SCAN/26] SKIP sctrl_engine_take_action_local(3,"));
}

TEST_F(ScanFile, FailedMemberCleanQuarantinesTheArchive)
{
    // Without that line the member clean fails: nr_action_error becomes 1, the actions turn to 2
    // then 0, and the whole archive is quarantined.
    std::string path = File("dirty.zip", Zip({{"m.txt", std::string(kCleanMarker) + "\n"}}));
    EXPECT_EQ(0, Scan(path));
    EXPECT_EQ(2, r->virus_found);
    EXPECT_TRUE(logs.Contains("Clean compressed file failed ("));
    EXPECT_EQ(1, r->nr_action_error);
    EXPECT_EQ(2, r->action_1st);
    EXPECT_EQ(0, r->action_2nd);
    EXPECT_EQ(0, r->act_1st_error_code);
    EXPECT_FALSE(Exists(path));
    EXPECT_EQ(1u, Quarantined().size());
    EXPECT_TRUE(logs.Contains("[SCAN/26] sctrl_engine_take_action_local(2,0) for compressed file nr_error(0), "
                              "nr_action_error(1)"));
}

// ---- The detector's entry points as scan control calls them -----------------------------------------

TEST_F(ScanFile, DataTypeFromTheEngineOrUnknown)
{
    std::string path = File("doc.pdf", "%PDF-1.4\n");
    auto io = Plugin(path);
    KxC ctx = Context();
    ASSERT_NE(nullptr, ctx);
    r = NewResult(path);
    EXPECT_EQ(0, am_engine_check_mime_type(ctx, io.get(), r.get()));
    EXPECT_EQ(6015, r->true_type);

    // A failing KxResourceDataType is logged and leaves both types at -2, while the call still
    // returns 0.
    ASSERT_EQ(0, pirk_test_control("fail KxResourceDataType -3"));
    EXPECT_EQ(0, am_engine_check_mime_type(ctx, io.get(), r.get()));
    EXPECT_EQ(-2, r->true_type);
    EXPECT_EQ(-2, r->sub_true_type);
    EXPECT_TRUE(logs.Contains("KxResourceDataType() failed: -3"));

    // Of a file of unknown type the active content check reads the first 1024 bytes: no markup there.
    r->scan_options |= 0x4;
    EXPECT_EQ(0, am_engine_scan_active_content(io.get(), r.get()));
    EXPECT_EQ(0, r->virus_found);
    EXPECT_EQ(0, r->n_virus_info);
}

// An active content verdict is the file's kind: the engine never scans it. Without 0x4 the engine scans
// the same file and the detector adds nothing.
TEST_F(ScanFile, ActiveContentVerdictTakesThePlaceOfTheEngineScan)
{
    // The module builds the detector's tables at its start.
    struct Tables {
        Tables() { am_engine_sap_init(); }
        ~Tables() { am_engine_sap_fini(); }
    } tables;
    std::string path = File("page.html", "<html><body><script>alert(1)</script></body></html>\n");
    // With options 0x84 the detector types the page as 28/1 and its kind-12 verdict stands; with
    // 0x80 the engine scans and finds nothing.
    Scan(path, 0x84);
    EXPECT_EQ(12, r->virus_found);
    EXPECT_EQ(28, r->true_type);
    EXPECT_EQ(1, r->sub_true_type);
    ASSERT_NE(nullptr, r->virus_info_head);
    EXPECT_STREQ("HX_ACTIVE_CONTENT_JAVASCRIPT_HTML", r->virus_info_head->virus_name);
    EXPECT_FALSE(Journaled("KxScanResource"));

    Scan(path, 0x80);
    EXPECT_EQ(1, r->virus_found);
    EXPECT_EQ(0, r->n_virus_info);
    EXPECT_TRUE(Journaled("KxScanResource"));
}

TEST(ScanctrlSapEntry, InitAndFiniBuildAndFreeTheDetectorTables)
{
    // Called directly, without the scan fixture. Table 2 counts 130 entries after init and 0 after
    // fini, which shows fini frees and resets it.
    am_engine_sap_init();
    EXPECT_EQ(130u, bt_gstrs_html_event_tags[2].count);
    am_engine_sap_fini();
    EXPECT_EQ(0u, bt_gstrs_html_event_tags[2].count);
}

}  // namespace
