// The prevalence query client: its result parser, its requests as a probe in the module's place sees them,
// and ratings through the real module.
#include <string.h>

#include "module_table.h"
#include "qelo_log.h"
#include "tavryUtil.h"
#include "tavry_fixture.h"
#include "tavry_xml_result.h"

namespace ttest {
namespace {

// Each case parses one document into a fresh object. Fields the document does not name keep their
// defaults: TAVRY_NO_RATING for the rating, and 0 or empty for the others.
TEST(TavryXMLResultTest, ParsesNumbersAndTextsItNames)
{
    // Rating is read as hex with or without 0x, so both 1a and 0x1A give 26. Prevalence is read as
    // decimal after leading space up to the first non-digit, so " 12abc" gives 12, and an empty
    // element keeps the default. Entities in text are decoded.
    struct Case {
        const char *doc;
        uint32_t rating, prevalence;
        const char *signer;
    } cases[] = {
        {"<Result><Rating>1a</Rating></Result>", 26, 0, ""},
        {"<Result><Rating>0x1A</Rating></Result>", 26, 0, ""},
        {"<Result><Rating>zz</Rating></Result>", 0, 0, ""},  // unreadable: 0, no exception
        {"<Result><Prevalence></Prevalence></Result>", TAVRY_NO_RATING, 0, ""},
        {"<Result><Prevalence> 12abc</Prevalence></Result>", TAVRY_NO_RATING, 12, ""},
        {"<Result><Other>5</Other><Signer>Acme &amp; Co</Signer></Result>", TAVRY_NO_RATING, 0, "Acme & Co"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.doc);
        TavryXMLResult r;
        ASSERT_TRUE(r.ParseResult(c.doc));
        EXPECT_EQ(c.rating, r.Rating);
        EXPECT_EQ(c.prevalence, r.Prevalence);
        EXPECT_EQ(c.signer, r.Signer);
    }

    // One document names each remaining field. Debut and Lastseen exceed 32 bits, so they must be
    // held at 64-bit width.
    TavryXMLResult all;
    ASSERT_TRUE(all.ParseResult("<Result><Prevalence>3</Prevalence><Maturity>4</Maturity><Feedback>5</Feedback>"
                                "<RCA>6</RCA><TTL>7</TTL><Debut>12345678901</Debut><Lastseen>12345678902</Lastseen>"
                                "<Filename> a b </Filename></Result>"));
    EXPECT_EQ(3u, all.Prevalence);
    EXPECT_EQ(4u, all.Maturity);
    EXPECT_EQ(5u, all.Feedback);
    EXPECT_EQ(6u, all.RCA);
    EXPECT_EQ(7u, all.TTL);
    EXPECT_EQ(12345678901ull, all.Debut);
    EXPECT_EQ(12345678902ull, all.Lastseen);
    EXPECT_EQ(" a b ", all.Filename);  // white space kept

    // Documents that are no result, or name nothing, leave the object as it was.
    const char *unchanged[] = {"<Other><Prevalence>9</Prevalence></Other>", "<Result/>", "<Result></Result>"};
    for (const char *doc : unchanged) {
        SCOPED_TRACE(doc);
        // Each document starts from a copy of the fully parsed object. Only documents whose root
        // is Result report success, and none of them may overwrite a field.
        TavryXMLResult r = all;
        EXPECT_EQ(strncmp(doc, "<Result", 7) == 0, r.ParseResult(doc));
        EXPECT_EQ(3u, r.Prevalence);
        EXPECT_EQ(" a b ", r.Filename);
        EXPECT_EQ(12345678901ull, r.Debut);
    }
    // Text that is not XML, an empty string and null all fail.
    TavryXMLResult r;
    EXPECT_FALSE(r.ParseResult("not xml"));
    EXPECT_FALSE(r.ParseResult(""));
    EXPECT_FALSE(r.ParseResult(nullptr));
}

// The largest unsigned 64-bit Lastseen and 32-bit Feedback must be printed in full, and an unset
// rating must be printed as 0xFEFEFEFE.
TEST(TavryXMLResultTest, DumpUsesTheFullWidths)
{
    qtest::LogCapture logs;
    int oldMask = qelo_log_mask;
    // Opens the levels the dump logs at, and puts the old mask back right after the dump, before
    // any check runs.
    qelo_log_mask = 0xfc;
    TavryXMLResult r;
    r.ParseResult("<Result><Debut>12345678901</Debut><Lastseen>18446744073709551615</Lastseen>"
                  "<Feedback>4294967295</Feedback></Result>");
    r.DumpResult();
    qelo_log_mask = oldMask;
    EXPECT_TRUE(logs.Contains("Rating=0xFEFEFEFE"));
    EXPECT_TRUE(logs.Contains("Debut=12345678901"));
    EXPECT_TRUE(logs.Contains("Lastseen=18446744073709551615"));
    EXPECT_TRUE(logs.Contains("Feedback=4294967295"));
    EXPECT_TRUE(logs.Contains("Dump Tavry XML Result end"));
}

// Reuses TavryTest only for its per-test setup and teardown; the first two tests below never load
// the module.
class TavryClientTest : public TavryTest {};

TEST_F(TavryClientTest, TheRequestHasTheModulesWireForm)
{
    std::vector<unsigned char> seen;
    uint32_t source = 0;
    qtest::ModuleTable table;
    // The table entry answers QELO_EVENT_TAVRY in the module's place. It records the source and
    // raw payload and replies with a heap copy of a result document, returning -48 for any other
    // event.
    table.Add(QELO_EVENT_TAVRY, [&](qelo_event *e, void **result, size_t *size) {
        if (e->event_id != QELO_EVENT_TAVRY_GET_FILE_RATING)
            return -48;
        source = e->source;
        const unsigned char *p = static_cast<const unsigned char *>(e->payload);
        seen.assign(p, p + e->payload_size);
        const char doc[] = "<Result><Prevalence>7</Prevalence><Rating>1f</Rating></Result>";
        *result = strdup(doc);
        *size = sizeof(doc);
        return 0;
    });
    // Sixty characters exceed the GUID field, so the cut at 47 characters and the zero at byte 47
    // are both checked.
    const std::string longGuid(60, 'G');
    unsigned char sha1[20], md5[16];
    memset(sha1, 0x11, sizeof(sha1));
    memset(md5, 0x22, sizeof(md5));
    TavryXMLResult r;
    ASSERT_TRUE(TavryUtil::GetInstance()->GetFileRating(r, longGuid.c_str(), sha1, md5));
    EXPECT_EQ(7u, r.Prevalence);
    EXPECT_EQ(0x1fu, r.Rating);
    EXPECT_EQ(QELO_EVENT_MAIN, source);
    ASSERT_EQ(84u, seen.size());
    EXPECT_EQ(std::string(47, 'G'), std::string(seen.begin(), seen.begin() + 47));
    EXPECT_EQ(0, seen[47]);
    EXPECT_EQ(std::vector<unsigned char>(20, 0x11), std::vector<unsigned char>(seen.begin() + 48, seen.begin() + 68));
    EXPECT_EQ(std::vector<unsigned char>(16, 0x22), std::vector<unsigned char>(seen.begin() + 68, seen.end()));

    // A missing digest is sent as zeros.
    ASSERT_TRUE(TavryUtil::GetInstance()->GetFileRating(r, "g", nullptr, md5));
    // seen is overwritten by the second request. A null sha1 must leave bytes 48 to 67 at zero,
    // and the one-letter GUID ends with a zero at byte 1.
    EXPECT_EQ(std::vector<unsigned char>(20, 0), std::vector<unsigned char>(seen.begin() + 48, seen.begin() + 68));
    EXPECT_EQ('g', seen[0]);
    EXPECT_EQ(0, seen[1]);
}

TEST_F(TavryClientTest, FeedbackRequestsNeedAPathAndAPlugIn)
{
    std::string path;
    void *plugin = nullptr;
    qtest::ModuleTable table;
    // Keeps the path and plug-in of each request that reaches it, and refuses every request with
    // -48.
    table.Add(QELO_EVENT_TAVRY, [&](qelo_event *e, void **, size_t *) {
        auto *req = static_cast<qelo_tavry_feedback_request_s *>(e->payload);
        path = req->path ? req->path : "";
        plugin = req->plugin;
        return -48;
    });
    // The path copy is freed once, with the event (the sanitizer sees a double or missing free).
    EXPECT_FALSE(TavryUtil::GetInstance()->SendTavryFeedbackRequest("/tmp/x", nullptr));
    EXPECT_FALSE(TavryUtil::GetInstance()->SendTavryFeedbackRequest(nullptr, nullptr));
    // path is still empty, so neither request made without a plug-in reached the module.
    EXPECT_EQ("", path);
    // Any non-null pointer serves as the plug-in here, because the handler only records it for the
    // comparison below.
    KxIOPlugIn *fake = reinterpret_cast<KxIOPlugIn *>(&path);
    // Returns true even though the handler answered -48.
    EXPECT_TRUE(TavryUtil::GetInstance()->SendTavryFeedbackRequest("/tmp/y", fake));
    EXPECT_EQ("/tmp/y", path);
    EXPECT_EQ(static_cast<void *>(fake), plugin);
    // Passes null to the free function; the test only needs it to return.
    TavryUtil::FreeTavryFeedbackRequest(nullptr);
}

TEST_F(TavryClientTest, RatingsAndVersionThroughTheModule)
{
    // The version is set before Load, because the module takes the version when it starts.
    crellng_test_set_version(4, 5, 6);
    Load();
    std::string version;
    ASSERT_TRUE(TavryUtil::GetInstance()->GetVersion(version));
    EXPECT_EQ("4.5.6", version);

    unsigned char sha1[20];
    memset(sha1, 0xAB, sizeof(sha1));
    // Results are keyed by the SHA-1 in hex, here twenty 0xAB bytes; the 1 lets this rating
    // succeed.
    crellng_test_set_result("ABABABABABABABABABABABABABABABABABABABAB",
                            1, "<Result><Prevalence>42</Prevalence><Signer>S</Signer></Result>");
    TavryXMLResult r;
    ASSERT_TRUE(TavryUtil::GetInstance()->GetFileRating(r, "0000-0000-0000", sha1, nullptr));
    EXPECT_EQ(42u, r.Prevalence);
    EXPECT_EQ("S", r.Signer);
    EXPECT_TRUE(logs.Contains("GetFileRating: done"));

    // Refused ratings arrive without a result.
    TavryXMLResult untouched;
    // With GUID "g" and neither digest, the module refuses the request. The client then logs rc=0
    // and leaves the result at its default TAVRY_NO_RATING.
    EXPECT_FALSE(TavryUtil::GetInstance()->GetFileRating(untouched, "g", nullptr, nullptr));
    EXPECT_TRUE(logs.Contains("Invalid parameters: GUID is g, sha1Binary is invalid, md5Binary is invalid"));
    EXPECT_TRUE(logs.Contains("GetFileRating: send_qelo_event_sync() failed, rc=0"));
    EXPECT_EQ(TAVRY_NO_RATING, untouched.Rating);

    // A document that is no result.
    crellng_test_set_result("ABABABABABABABABABABABABABABABABABABABAB", 1, "<Other/>");
    // A root other than Result makes ParseResult fail, so GetFileRating returns false.
    EXPECT_FALSE(TavryUtil::GetInstance()->GetFileRating(r, "g", sha1, nullptr));
    EXPECT_TRUE(logs.Contains("GetFileRating: ParseResult failed"));
}

}  // namespace
}  // namespace ttest
