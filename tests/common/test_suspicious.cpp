/*
 * Tests the suspicious-event helpers: the table from operation ids to names, and the conversion of
 * a feedback metadata record into compact JSON text. Records are built with calloc, so unset
 * fields are null or zero. Strings are filled with strdup, and each record is released with
 * qelo_event_free_feedback_metadata. The converter returns heap text that Take frees. A pinned
 * clock hook fixes logDate, and log captures check the debug and null-input lines.
 */
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cstring>
#include <regex>
#include <string>

#include "qelo_event_suspicious.h"
#include "qelo_util.h"
#include "record_test_util.h"
#include "test_support.h"

using rectest::LogMask;

namespace {

// Takes ownership of a heap text from the converter: copies it, frees it, and turns null into ""
// after a failing expectation.
std::string Take(char *text)
{
    EXPECT_NE(text, nullptr);
    std::string s = text ? text : "";
    free(text);
    return s;
}

// calloc zeroes every field, so each pointer starts null and each number starts at 0.
qelo_feedback_metadata *NewMetadata()
{
    return static_cast<qelo_feedback_metadata *>(calloc(1, sizeof(qelo_feedback_metadata)));
}

}  // namespace

TEST(OperationName, NamesTheFileAndProcessOperations)
{
    const struct {
        int id;
        const char *name;
    } cases[] = {
        {0x119080, "FILE_PRE_READ"},          {0x11908d, "FILE_PRE_READ"},
        {0x1191c0, "FILE_PRE_READ"},          {0x1191c3, "FILE_POST_READ"},
        {0x119082, "FILE_PRE_CLOSE"},         {0x119083, "FILE_POST_CLOSE"},
        {0x119090, "FILE_PRE_DELETE"},        {0x119091, "FILE_POST_DELETE"},
        {0x119096, "FILE_PRE_RENAME"},        {0x119087, "FILE_POST_RENAME"},
        {0x119094, "FILE_PRE_SET_SECURITY"},  {0x119095, "FILE_POST_SET_SECURITY"},
        {0x11908b, "FILE_POST_SET_SECURITY"}, {0x1191c2, "FILE_POST_CREATE"},
        {0x11908f, "FILE_POST_MODIFY"},       {0x119103, "PROCESS_PRE_CREATEPROCESS"},
        {0x119104, "PROCESS_POST_CREATEPROCESS"}, {0x119107, "PROCESS_PRE_TERMINATEPROCESS"},
        {0x119108, "PROCESS_POST_TERMINATEPROCESS"}, {0x11908e, "UNKNOWN_OPERATION"},
        {0x119100, "UNKNOWN_OPERATION"},      {0x119105, "UNKNOWN_OPERATION"},
        {0, "UNKNOWN_OPERATION"},             {-1, "UNKNOWN_OPERATION"},
    };
    // Several ids share one name. Ids not in the table, including 0 and -1, fall back to
    // UNKNOWN_OPERATION.
    for (const auto &c : cases)
        EXPECT_STREQ(QELOConvertOperationName(c.id), c.name) << std::hex << c.id;
}

TEST(FeedbackJson, MinimalRecordPrintsTheAlwaysPresentKeys)
{
    qelo_feedback_metadata *m = NewMetadata();
    m->eventGUID = strdup("g");
    // The log date comes from the library clock; pin it, since time() reads a coarser clock that can
    // still show the previous second.
    QELOClockFn old = QELOTimeSetClock([]() -> uint64_t { return 1700000000123456789ull; });
    std::string json = Take(qelo_event_convert_feedback_metadata_to_json_string(m));
    // Restored before the assertion, because a failed ASSERT returns at once and would leave the
    // clock pinned.
    QELOTimeSetClock(old);
    std::smatch match;
    // Group 1 is the generated event GUID in version-4 form. Group 2 is logDate in whole seconds
    // of the pinned clock: 1700000000123456789 ns gives 1700000000.
    ASSERT_TRUE(std::regex_match(
        json, match,
        std::regex(R"re(\{"eventType":"SuspiciousLogEvent","eventGUID":"g","suspiciousLogEventGUID":")re"
                   R"re(([0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12})",)re"
                   R"re("scanType":0,"objFileRemoteAccess":false,"logDate":"([0-9]+)","objHashId":"0",)re"
                   R"re("additionalData":"\{\\"extra_info\\":\{\\"pirk\\":\{\},\\"krv\\":\{\}\}\}"\})re")))
        << json;
    EXPECT_EQ(match[2], "1700000000");
    qelo_event_free_feedback_metadata(m);
}

TEST(FeedbackJson, FullRecordKeepsTheKeyOrderAndSkipsZeroNumbers)
{
    qelo_feedback_metadata *m = NewMetadata();
    m->eventGUID = strdup("g");
    m->infectedFilePath = strdup("/p");
    m->policyId = strdup("pol");
    m->targetType = 1;
    m->fileSha1 = strdup("s1");
    // Above INT32_MAX, so the check below shows the value prints without sign wrap.
    m->tavryPrevalenceValue = 4000000000u;
    m->objFileBaseName = strdup("b");
    m->objFileSubTrueType = 3;
    m->objProcessPid = 77;
    m->objProcessLaunchTime = strdup("123");
    m->objFileRemoteAccess = true;
    m->operation = strdup("FILE_PRE_READ");
    // A negative hash id comes out as the quoted text "-5".
    m->objHashId = -5;
    m->krvInfo = strdup(R"({"k":1})");
    // Not valid JSON, so pirk is left out of extra_info, while krv is embedded as an object.
    m->pirkInfo = strdup("not json");
    m->processChain = cJSON_Parse(R"([{"pid":1}])");
    std::string json = Take(qelo_event_convert_feedback_metadata_to_json_string(m));

    const char *order[] = {"\"eventType\"",        "\"eventGUID\"",          "\"suspiciousLogEventGUID\"",
                           "\"infectedFilePath\"", "\"policyId\"",           "\"targetType\":1",
                           "\"fileSha1\"",         "\"tavryPrevalenceValue\":4000000000",
                           "\"objFileBaseName\"",  "\"objFileSubTrueType\":3", "\"objProcessPid\":77",
                           "\"objProcessLaunchTime\":\"123\"", "\"objFileRemoteAccess\":true",
                           "\"operation\":\"FILE_PRE_READ\"", "\"logDate\"", "\"objHashId\":\"-5\"",
                           "\"additionalData\""};
    size_t at = 0;
    // Each key is searched from where the previous one was found, so the list must appear in this
    // order.
    for (const char *key : order) {
        size_t found = json.find(key, at);
        ASSERT_NE(found, std::string::npos) << key << " in " << json;
        at = found;
    }
    // These members are zero in this record and are omitted rather than printed as 0.
    EXPECT_EQ(json.find("scanType"), std::string::npos) << json;
    EXPECT_EQ(json.find("tavryMaturityValue"), std::string::npos);
    EXPECT_EQ(json.find("objFileTrueType"), std::string::npos);
    EXPECT_EQ(json.find("sectionId"), std::string::npos);
    EXPECT_EQ(json.find(' '), std::string::npos) << "compact text";

    // additionalData is a text holding the second object; a pirk text that does not parse is left out.
    cJSON *root = cJSON_Parse(json.c_str());
    ASSERT_NE(root, nullptr);
    const cJSON *data = cJSON_GetObjectItemCaseSensitive(root, "additionalData");
    ASSERT_TRUE(cJSON_IsString(data));
    EXPECT_STREQ(data->valuestring, R"({"process_chain_info":[{"pid":1}],"extra_info":{"krv":{"k":1}}})");
    cJSON_Delete(root);
    qelo_event_free_feedback_metadata(m);
    rectest::ExpectNoLeaks();
}

TEST(FeedbackJson, NullRecordGivesAnEmptyTextThatIsFreedLikeAnyOther)
{
    qtest::LogCapture cap;
    LogMask mask(0xff);
    // A null record yields a heap "" rather than null, so callers can free every result the same
    // way.
    char *text = qelo_event_convert_feedback_metadata_to_json_string(nullptr);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "");
    free(text);  // a literal here would crash under ASan
    EXPECT_TRUE(cap.Contains("[SuspEvt] Input data is NULL!"));
    // Freeing a null record only logs.
    qelo_event_free_feedback_metadata(nullptr);
    EXPECT_TRUE(cap.Contains("[SuspEvt] Received NULL data pointer"));
}

TEST(FeedbackJson, GeneratedTextIsLoggedAtDebugLevel)
{
    qelo_feedback_metadata *m = NewMetadata();
    qtest::LogCapture cap;
    // Mask 0xff includes level 7, where the generated text is logged in full.
    LogMask mask(0xff);
    std::string json = Take(qelo_event_convert_feedback_metadata_to_json_string(m));
    EXPECT_TRUE(cap.Contains("[zq_am/7] | [SuspEvt] Generated JSON -> " + json + " | qelo_event_suspicious.cpp:"));
    qelo_event_free_feedback_metadata(m);
}
