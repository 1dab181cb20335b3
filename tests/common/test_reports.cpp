/*
 * Exercises the cleanup-request path: JSON text is parsed into qelo_krv_input_t, and feedback
 * records are turned back into JSON text. It also tests the ADC and BM report constructors and
 * destructors and the init and copy routines of two engine configs. Each check that expects a log
 * line runs with a qtest::LogCapture and a LogMask in scope. The leak and allocation-failure
 * checks hand the rectest helpers the call under test together with its matching free function.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qelo_event_adc.h"
#include "qelo_event_bm.h"
#include "qelo_event_krv.h"
#include "record_test_util.h"
#include "test_support.h"

using rectest::LogMask;

namespace {

// Lets unique_ptr release a parsed request through the library's own free routine, so a failed
// ASSERT that leaves the test early still frees it.
struct KrvInputDeleter {
    void operator()(qelo_krv_input_t *p) const { qelo_event_free_krv_input_t(p); }
};
using KrvInputPtr = std::unique_ptr<qelo_krv_input_t, KrvInputDeleter>;

// Copies a converter result and releases it with free(), so the text must come from malloc-family
// allocation. A null result becomes "<null>", which shows as a readable mismatch instead of
// building a string from a null pointer.
std::string TakeText(char *text)
{
    std::string s = text ? text : "<null>";
    free(text);
    return s;
}

}  // namespace

TEST(KrvInput, ParsesTheCleanupRequest)
{
    KrvInputPtr in(qelo_event_parse_json_to_krv_input_t(
        R"({"triggerer":"t","eventTriggerTime":"123","subjectPID":5,"objectType":"files",)"
        R"("krvArtifactActions":["file_backup","folder_backup"],"objectInfo":{"objectFilepath":"/x","objectPID":9}})"));
    ASSERT_TRUE(in);
    EXPECT_STREQ(in->triggerer, "t");
    EXPECT_EQ(in->eventTriggerTime, 123u);
    EXPECT_EQ(in->subjectPID, 5);
    EXPECT_EQ(in->objectType, 1u);
    // Both actions are set. file_backup is 1 and folder_backup is 2, the same values the report
    // test prints by name, so the pair gives 0x3.
    EXPECT_EQ(in->actions, 0x3u);
    EXPECT_STREQ(in->objectFilepath, "/x");
    EXPECT_EQ(in->objectUrl, nullptr);
    EXPECT_EQ(in->objectPID, 9);
    EXPECT_EQ(in->eventGuid, nullptr);
}

TEST(KrvInput, ObjectTypesActionsAndWrongTypes)
{
    // A null logged means the log is not inspected for that case, not that nothing is logged.
    struct Case {
        const char *json;
        uint32_t object_type;
        uint32_t actions;
        const char *logged;
    };
    // "process" and "url" leave objectType at 0, like an unknown name, and a number is ignored. A
    // list holding the unknown name bogus yields a mask of 0 even though it also holds known
    // names. A bare string in place of the list also leaves the mask at 0.
    const Case cases[] = {
        {R"({"objectType":"process"})", 0, 0, nullptr},
        {R"({"objectType":"url"})", 0, 0, nullptr},
        {R"({"objectType":"registry"})", 0, 0, "[KRV] Unknown object type registry"},
        {R"({"objectType":7})", 0, 0, nullptr},
        {R"({"krvArtifactActions":["file_backup","bogus","folder_backup"]})", 0, 0,
         "[KRV] Unknown krvArtifactAction type bogus"},
        {R"({"krvArtifactActions":["folder_backup_x",1,"subject_process_dump","object_process_dump"]})", 0, 0x2,
         nullptr},
        {R"({"krvArtifactActions":"file_backup"})", 0, 0, nullptr},
        {R"({"objectType":"file","krvArtifactActions":[]})", 1, 0, nullptr},
    };
    for (const Case &tc : cases) {
        // Built afresh for each case, so a message logged by one case cannot satisfy the next
        // case's check.
        qtest::LogCapture cap;
        LogMask mask(0xff);
        KrvInputPtr in(qelo_event_parse_json_to_krv_input_t(tc.json));
        ASSERT_TRUE(in) << tc.json;
        EXPECT_EQ(in->objectType, tc.object_type) << tc.json;
        EXPECT_EQ(in->actions, tc.actions) << tc.json;
        if (tc.logged) {
            EXPECT_TRUE(cap.Contains(tc.logged)) << tc.json;
        }
    }
    // Keys of the wrong type are ignored; a missing objectInfo leaves the record as filled so far.
    KrvInputPtr in(qelo_event_parse_json_to_krv_input_t(R"({"triggerer":5,"subjectPID":"5","objectInfo":[1]})"));
    ASSERT_TRUE(in);
    EXPECT_EQ(in->triggerer, nullptr);
    EXPECT_EQ(in->subjectPID, 0);
    EXPECT_EQ(in->objectFilepath, nullptr);
}

TEST(KrvInput, BadTextGivesNullWithItsMessage)
{
    qtest::LogCapture cap;
    LogMask mask(0xff);
    // The text stops after the colon, so parsing fails and both the failure message and the
    // position message are logged.
    EXPECT_EQ(qelo_event_parse_json_to_krv_input_t(R"({"triggerer":)"), nullptr);
    EXPECT_TRUE(cap.Contains("[KRV] JSON parsing failed!"));
    EXPECT_TRUE(cap.Contains("[KRV] Error before "));
    EXPECT_EQ(qelo_event_parse_json_to_krv_input_t(nullptr), nullptr);
    EXPECT_TRUE(cap.Contains("[KRV] ctx is NULL!"));
    qelo_event_free_krv_input_t(nullptr);
}

TEST(KrvInput, EveryAllocationFailureGivesNullAndLeavesNothing)
{
    const char *json = R"({"triggerer":"t","objectInfo":{"objectFilepath":"/x","objectUrl":"http://u"}})";
    {
        qtest::LogCapture cap;
        LogMask mask(0xff);
        // The messages are checked once, after the whole sweep, against one capture, so each one
        // only has to appear in some run.
        rectest::SweepAllocationFailures([&] { return qelo_event_parse_json_to_krv_input_t(json); },
                                         qelo_event_free_krv_input_t);
        EXPECT_TRUE(cap.Contains("[KRV] Memory allocation failed!"));
        EXPECT_TRUE(cap.Contains("[KRV] Failed to allocate memory for triggerer"));
        EXPECT_TRUE(cap.Contains("[KRV] Failed to allocate memory for objectFilepath"));
        EXPECT_TRUE(cap.Contains("[KRV] Failed to allocate memory for objectUrl"));
    }
}

namespace {

// Fixed times 100, 200 and 300 and hash "h". The casts only fit literals into char * fields, so
// nothing handed over here may be freed.
qelo_krv_artifact_info_t Artifact(const char *name, int action, int status, const char *path)
{
    qelo_krv_artifact_info_t a{};
    a.krvArtifactFileName = const_cast<char *>(name);
    a.action = action;
    a.status = status;
    a.oriFileCreationTime = 100;
    a.oriFileLastAccessTime = 200;
    a.oriFileLastWriteTime = 300;
    a.oriFilePath = const_cast<char *>(path);
    a.oriFileHash = const_cast<char *>("h");
    return a;
}

}  // namespace

// Keys come out in a fixed order, with items in array order. The second item has no original path,
// so that key is left out and a message is logged, but the item is still printed. Action 1 prints
// as file_backup and 2 as folder_backup.
TEST(KrvReport, PrintsTheArtifactsInItemOrder)
{
    qelo_krv_input_t in{};
    in.eventGuid = const_cast<char *>("E");
    in.triggerer = const_cast<char *>("T");
    in.actions = 1;
    qelo_krv_artifact_info_t a1 = Artifact("f1", 1, 0, "/a");
    qelo_krv_artifact_info_t a2 = Artifact("f2", 2, 3, nullptr);
    qelo_krv_artifact_info_t *items[] = {&a1, &a2};
    qelo_krv_feedback_t fb{};
    fb.input = &in;
    fb.krtPtn = const_cast<char *>("1.0");
    fb.krvArtifactFolder = const_cast<char *>("/bk");
    fb.krvVer = const_cast<char *>("2.0");
    fb.count = 2;
    fb.items = items;

    qtest::LogCapture cap;
    LogMask mask(0xff);
    EXPECT_EQ(TakeText(qelo_event_convert_krv_artifact_info_to_json_char(&fb)),
              R"({"eventGuid":"E","triggerer":"T","krtPtn":"1.0","krvArtifactFolder":"/bk","krvVer":"2.0",)"
              R"("krvArtifactActions":["file_backup"],"krvArtifactInfo":[)"
              R"({"krvArtifactFileName":"f1","action":"file_backup","status":0,"oriFileCreationTime":100,)"
              R"("oriFileLastAccessTime":200,"oriFileLastWriteTime":300,"oriFilePath":"/a","oriFileHash":"h"},)"
              R"({"krvArtifactFileName":"f2","action":"folder_backup","status":3,"oriFileCreationTime":100,)"
              R"("oriFileLastAccessTime":200,"oriFileLastWriteTime":300,"oriFileHash":"h"}]})");
    EXPECT_TRUE(cap.Contains("[KRV] Failed to add oriFilePath field"));

    // Only the single actions name an entry: the combined set prints an empty array.
    in.actions = 3;
    // A null krtPtn drops its key, and a count of 0 prints an empty krvArtifactInfo array.
    fb.krtPtn = nullptr;
    fb.count = 0;
    EXPECT_EQ(TakeText(qelo_event_convert_krv_artifact_info_to_json_char(&fb)),
              R"({"eventGuid":"E","triggerer":"T","krvArtifactFolder":"/bk","krvVer":"2.0",)"
              R"("krvArtifactActions":[],"krvArtifactInfo":[]})");
    in.actions = 2;
    EXPECT_NE(TakeText(qelo_event_convert_krv_artifact_info_to_json_char(&fb)).find(R"(["folder_backup"])"),
              std::string::npos);
}

TEST(KrvReport, MissingPartsGiveNullWithTheirMessage)
{
    qelo_krv_input_t in{};
    in.triggerer = const_cast<char *>("T");
    qelo_krv_artifact_info_t unnamed = Artifact(nullptr, 1, 0, "/a");
    qelo_krv_artifact_info_t *items[] = {&unnamed};
    qelo_krv_feedback_t fb{};
    fb.input = &in;
    fb.krvArtifactFolder = const_cast<char *>("/bk");
    fb.krvVer = const_cast<char *>("2.0");
    fb.count = 1;
    fb.items = items;

    qtest::LogCapture cap;
    LogMask mask(0xff);
    // A null eventGuid fails the whole report rather than dropping its key, unlike krtPtn. A null
    // krvVer does the same.
    EXPECT_EQ(qelo_event_convert_krv_artifact_info_to_json_char(&fb), nullptr);
    EXPECT_TRUE(cap.Contains("[KRV] Failed to add eventGuid"));

    in.eventGuid = const_cast<char *>("E");
    fb.krvVer = nullptr;
    EXPECT_EQ(qelo_event_convert_krv_artifact_info_to_json_char(&fb), nullptr);
    EXPECT_TRUE(cap.Contains("[KRV] Failed to add krvVer"));

    // An item without a file name is skipped, the report still comes out.
    fb.krvVer = const_cast<char *>("2.0");
    EXPECT_NE(TakeText(qelo_event_convert_krv_artifact_info_to_json_char(&fb)).find(R"("krvArtifactInfo":[])"),
              std::string::npos);
    EXPECT_TRUE(cap.Contains("[KRV] Failed to add krvArtifactFileName field"));

    // Without the input record, or with no feedback record at all, the result is null. The Invalid
    // input data message is checked once, after both calls.
    fb.input = nullptr;
    EXPECT_EQ(qelo_event_convert_krv_artifact_info_to_json_char(&fb), nullptr);
    EXPECT_EQ(qelo_event_convert_krv_artifact_info_to_json_char(nullptr), nullptr);
    EXPECT_TRUE(cap.Contains("[KRV] Invalid input data"));
}

TEST(KrvReport, ConstructBuildsNothingHere)
{
    qtest::LogCapture cap;
    LogMask mask(0xff);
    char json[] = "{}";
    // Each argument is null-checked with its own message. With both given, the result is still
    // null because this build takes the unsupported-platform path.
    EXPECT_EQ(qelo_event_krv_construct_feedback_metadata(nullptr, "g"), nullptr);
    EXPECT_TRUE(cap.Contains("[KRV] json is NULL!"));
    EXPECT_EQ(qelo_event_krv_construct_feedback_metadata(json, nullptr), nullptr);
    EXPECT_TRUE(cap.Contains("[KRV] eventGuid is NULL!"));
    EXPECT_EQ(qelo_event_krv_construct_feedback_metadata(json, "g"), nullptr);
    EXPECT_TRUE(cap.Contains("[KRV] Unsupported platform"));
}

TEST(AdcReport, NewIsEmptyAndFreeReleasesEveryPair)
{
    // A new record starts with zero numbers, all-zero fixed arrays and empty strings and lists.
    qelo_adc_report_event_s *r = qelo_event_adc_report_new();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->amConfigId, 0);
    EXPECT_EQ(r->reportNumber, 0);
    EXPECT_EQ(r->aggressivenessLevel, 0);
    EXPECT_EQ(std::string(r->vm_id, sizeof(r->vm_id)), std::string(sizeof(r->vm_id), '\0'));
    EXPECT_EQ(std::string(r->sha1, sizeof(r->sha1)), std::string(sizeof(r->sha1), '\0'));
    EXPECT_TRUE(r->infectedFilePath.empty());
    EXPECT_TRUE(r->patternVersion.empty());
    EXPECT_TRUE(r->items.empty());
    // Items are raw pointers made with new, so the report's free has to delete them as well as the
    // record. ExpectNoLeaks then checks that nothing is left.
    r->items.push_back(new qelo_adc_report_item_s("/usr/bin/evil", "/home/u/a.doc"));
    r->items.push_back(new qelo_adc_report_item_s(std::string(200, 'p'), std::string(300, 't')));
    r->engineVersion = std::string(100, 'e');
    qelo_event_adc_report_free(r);
    qelo_event_adc_report_free(nullptr);
    rectest::ExpectNoLeaks();
}

TEST(BmReport, FreeReleasesTheTextsOrOnlyTheRecord)
{
    qelo_bm_report_event_t *empty = qelo_event_bm_report_new();
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->policyId, nullptr);
    EXPECT_EQ(empty->engineVersion[0], '\0');
    qelo_event_bm_report_free(empty);

    qelo_bm_report_event_t *r = qelo_event_bm_report_new();
    // Twenty-two heap texts, each from strdup, all of which the free routine has to release.
    // engineVersion and processName are inline arrays, written with snprintf and not freed.
    char **texts[] = {&r->policyId,       &r->sectionId,      &r->infectedFilePath, &r->commandLine,
                      &r->target,         &r->userName,       &r->groupName,        &r->fileMD5,
                      &r->fileSHA1,       &r->fileSHA256,     &r->cve,              &r->mitre,
                      &r->malwareName,    &r->extraText1,     &r->extraText2,       &r->extraText3,
                      &r->objCommandLine, &r->objProcessUserName, &r->targetMD5,    &r->targetSHA1,
                      &r->targetSHA256,   &r->processChainInfo};
    for (char **t : texts)
        *t = strdup("text");
    snprintf(r->engineVersion, sizeof(r->engineVersion), "1.0");
    snprintf(r->processName, sizeof(r->processName), "evil");
    r->objHash = 0xFFFFFFFFFFFFFFFFull;
    qelo_event_bm_report_free(r);
    qelo_event_bm_report_free(nullptr);
    rectest::ExpectNoLeaks();
    rectest::SweepAllocationFailures([] { return qelo_event_bm_report_new(); }, qelo_event_bm_report_free);
}

TEST(EngineConfigs, InitSetsTheDefaultsAndCopyReplacesTheSet)
{
    // Every field starts off its default so init has to set each one. The defaults are 0, 0, 1 for
    // the switches and 0, 2, 2 for the values, and the entry set is emptied.
    qelo_lirn_config lirn;
    lirn.switch_1 = lirn.switch_2 = lirn.switch_3 = 7;
    lirn.value_1 = lirn.value_2 = lirn.value_3 = 7;
    lirn.entries = {"a", "b"};
    EXPECT_EQ(qelo_lirn_config_init(&lirn), 1);
    EXPECT_TRUE(lirn.entries.empty());
    EXPECT_EQ(lirn.switch_1, 0);
    EXPECT_EQ(lirn.switch_2, 0);
    EXPECT_EQ(lirn.switch_3, 1);
    EXPECT_EQ(lirn.value_1, 0);
    EXPECT_EQ(lirn.value_2, 2);
    EXPECT_EQ(lirn.value_3, 2);
    // Init and copy return 1 on success and 0 when a record pointer is null.
    EXPECT_EQ(qelo_lirn_config_init(nullptr), 0);

    qelo_lirn_config src;
    qelo_lirn_config_init(&src);
    src.switch_2 = 1;
    src.value_1 = 42;
    src.entries = {"zeta", "alpha", "mid"};
    lirn.entries = {"old"};
    // Copy replaces the destination's entries instead of merging, so old is gone. The entries
    // iterate sorted as alpha, mid, zeta, not in the order given.
    EXPECT_EQ(qelo_lirn_config_copy(&src, &lirn), 1);
    EXPECT_EQ(std::vector<std::string>(lirn.entries.begin(), lirn.entries.end()),
              (std::vector<std::string>{"alpha", "mid", "zeta"}));
    EXPECT_EQ(lirn.switch_2, 1);
    EXPECT_EQ(lirn.value_1, 42);
    EXPECT_EQ(qelo_lirn_config_copy(nullptr, &lirn), 0);
    EXPECT_EQ(qelo_lirn_config_copy(&src, nullptr), 0);

    qelo_bmengine_config bm;
    bm.switch_1 = bm.switch_2 = bm.switch_3 = 5;
    bm.value_1 = bm.value_2 = 5;
    bm.entries = {"x"};
    EXPECT_EQ(qelo_bm_config_init(&bm), 1);
    EXPECT_EQ(bm.switch_3, 0);
    EXPECT_EQ(bm.value_2, 0);
    EXPECT_TRUE(bm.entries.empty());
    EXPECT_EQ(qelo_bm_config_init(nullptr), 0);
    qelo_bmengine_config bm_src;
    qelo_bm_config_init(&bm_src);
    bm_src.value_2 = 9;
    bm_src.entries = {"b", "a"};
    bm.entries = {"gone"};
    EXPECT_EQ(qelo_bm_config_copy(&bm_src, &bm), 1);
    EXPECT_EQ(bm.value_2, 9);
    EXPECT_EQ(std::vector<std::string>(bm.entries.begin(), bm.entries.end()), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(qelo_bm_config_copy(&bm_src, nullptr), 0);
}
