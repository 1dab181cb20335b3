// The prevalence module and its engine, loaded by the module manager over the rating engine stand-in.
#include <dlfcn.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "qelo_event_dispatch.h"
#include "qelo_module_mgr.h"
#include "tavry_fixture.h"

namespace ttest {
namespace {

// Each digest serves both as request bytes, through Bytes, and as a key for scripted engine
// results, so the rate lines in the journal echo it.
const std::string kSha1 = "00112233445566778899AABBCCDDEEFF00112233";
const std::string kMd5 = "0123456789ABCDEF0123456789ABCDEF";
// The SHA-1 that health checks and fail-open probes send; tests script its result and look for it
// in rate lines.
const std::string kProbe = "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709";

// The id after "rate ", "clean " and the like.
std::string IdOf(const std::string &line)
{
    // Takes the text between the first and second space, or up to the end when there is no second
    // space: "rate 7 sha1=x" gives "7".
    size_t sp = line.find(' ');
    size_t end = line.find(' ', sp + 1);
    return line.substr(sp + 1, end == std::string::npos ? std::string::npos : end - sp - 1);
}

TEST_F(TavryTest, StartSetsTheOptionsInOrderAndStopUndoesIt)
{
    // The control file sets the version the engine reports, which is checked later as "1.2.3".
    qtest::WriteFile("crellng_test.ctl", "version 1 2 3\n");
    Load();
    std::vector<std::string> journal = crellng_test_journal();
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ("initEng halvex.tavry Norvane 0", journal[0]);
    // The whole option sequence at start, in order, with the server and port 443 first and the
    // service token last. Port 443 brings protocol 4 and options 16 to 19, which the port 8080
    // case further down leaves out.
    std::vector<std::string> expected = {
        std::string("option 1 260 ") + TAVRY_TEST_SERVER + " 443",
        "option 3 4 10", "option 4 4 1048576", "option 6 4 3", "option 8 4 3", "option 9 4 4",
        "option 16 4 2", "option 17 4 1", "option 18 4 1", "option 19 4 1",
        "option 12 " + std::to_string(strlen(TAVRY_TEST_TOKEN)) + " " + TAVRY_TEST_TOKEN,
    };
    EXPECT_EQ(expected, JournalLines("option "));
    ASSERT_NE(Monitor(), nullptr);
    // Exactly one health check is registered while the module is loaded.
    EXPECT_EQ(1u, HCEngine::GetInstance()->RegisteredCountForTest());
    EXPECT_TRUE(logs.Contains("Init Tavry engine ok, version=1.2.3"));
    // The token is sent to the engine as an option but never written to the log.
    EXPECT_FALSE(logs.Contains(TAVRY_TEST_TOKEN));

    Answer version = Direct(QELO_EVENT_TAVRY_GET_VERSION);
    EXPECT_EQ(0, version.rc);
    EXPECT_EQ("1.2.3", version.text);
    // Size 6 is the five characters plus the terminator.
    EXPECT_EQ(6u, version.size);

    // Exactly the three listeners of the module, in the dispatcher's own table.
    EventDispatchDump();
    // The dump may reach the log later, so the test waits for both markers before counting.
    ASSERT_TRUE(qtest::WaitFor([&] { return logs.Contains(">>> DumpEventListenerMap") && logs.Contains("<<< DumpEventListenerMap"); }));
    // Counts the dispatcher's listener lines for the module's id; the "[EVTDISPATCHER] Event 0x"
    // filter skips other log lines that mention the id.
    auto listeners = [&] {
        size_t n = 0;
        for (const std::string &l : logs.Matching("moduleID=0x0044b000"))
            n += l.find("[EVTDISPATCHER] Event 0x") != std::string::npos;
        return n;
    };
    ASSERT_EQ(3u, listeners()) << ::testing::PrintToString(logs.Matching("moduleID=0x0044b000"));
    EXPECT_TRUE(logs.Contains("Event 0x0011900d: moduleID=0x0044b000, priority=2, mode=0, flag=0"));
    EXPECT_TRUE(logs.Contains("Event 0x0011918d: moduleID=0x0044b000, priority=2, mode=1, flag=0"));
    EXPECT_TRUE(logs.Contains("Event 0x0011918e: moduleID=0x0044b000, priority=2, mode=1, flag=0"));

    // Stop takes the listeners away again: after a reload the table holds them once, not twice.
    logs.Clear();
    // A reload stops and restarts the module; three listeners afterwards show that stopping
    // removed the first set.
    ASSERT_TRUE(ModuleMgr::GetInstance()->ReloadModule(QELO_EVENT_TAVRY));
    EventDispatchDump();
    ASSERT_TRUE(qtest::WaitFor([&] { return logs.Contains("<<< DumpEventListenerMap"); }));
    EXPECT_EQ(3u, listeners());

    // The journal is cleared so that it holds only what unloading does: a cache purge somewhere,
    // and uninitEng as the last line.
    crellng_test_clear_journal();
    Unload();
    EXPECT_EQ(nullptr, Monitor());
    EXPECT_EQ(0u, HCEngine::GetInstance()->RegisteredCountForTest());
    std::vector<std::string> stop = crellng_test_journal();
    EXPECT_NE(std::find(stop.begin(), stop.end(), "purgeCache"), stop.end());
    EXPECT_EQ("uninitEng", stop.back());
}

// The module driven through its own table, as the manager would, for a start that fails.
struct OwnModule {
    void *handle = nullptr;
    qelo_module_operations *ops = nullptr;
    void *ctx = nullptr;
    OwnModule()
    {
        std::string path = std::string(TAVRY_TEST_LIB_DIR) + "/libqelo_tavry.so";
        // RTLD_LOCAL keeps this copy's symbols private. ops and ctx stay null if opening, lookup
        // or init fails, and the test checks ctx before using the table.
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            return;
        auto get = reinterpret_cast<get_qelo_operations_fn>(dlsym(handle, "get_qelo_operations"));
        ops = get ? get() : nullptr;
        ctx = ops ? ops->init("") : nullptr;
    }
    ~OwnModule()
    {
        // destroy runs only when init produced a context.
        if (ops && ctx)
            ops->destroy(ctx);
        if (handle)
            dlclose(handle);
    }
    int Send(uint32_t id, void *payload, size_t size, std::string *text, size_t *resultSize)
    {
        // A zeroed stack event whose payload and result belong to the caller; it is never
        // allocated or released through the event API.
        qelo_event e;
        memset(&e, 0, sizeof(e));
        e.destination = QELO_EVENT_TAVRY;
        e.event_id = id;
        e.payload = payload;
        e.payload_size = size;
        void *out = nullptr;
        size_t outSize = 0;
        int rc = ops->receive_event(ctx, &e, &out, &outSize);
        // The result is copied up to its first zero, and it is freed here whether or not the
        // caller asked for the text.
        if (out && text)
            *text = static_cast<char *>(out);
        if (resultSize)
            *resultSize = outSize;
        free(out);
        return rc;
    }
};

TEST_F(TavryTest, AFailedOptionEndsTheStartAndLeavesTheEngineUninitialised)
{
    crellng_test_set_version(1, 2, 3);
    // Makes setOption fail for the cache size, as the log check below confirms; the options that
    // follow it are then never sent.
    crellng_test_fail("HX_CS_setOption#4", 0);
    OwnModule m;
    ASSERT_NE(m.ctx, nullptr);
    // start returns -1 and uninitialises the engine, so no monitor thread or health check
    // registration is left behind.
    EXPECT_EQ(-1, m.ops->start(m.ctx));
    EXPECT_TRUE(logs.Contains("HX_CS_setOption(HX_CS_OPTION_CACHE_SIZE=1048576) failed: rc=0"));
    EXPECT_TRUE(logs.Contains("tavry_module_start(): Init Tavry engine failed"));
    EXPECT_TRUE(JournalLines("option 6").empty());
    EXPECT_EQ("uninitEng", crellng_test_journal().back());
    EXPECT_EQ(nullptr, Monitor());
    EXPECT_EQ(0u, HCEngine::GetInstance()->RegisteredCountForTest());

    // Answers still come: the version as an empty text, ratings refused by the closed pool.
    std::string text = "x";
    size_t size = 0;
    // The version still answers with rc 0, as an empty text of size 1 that holds only the
    // terminator.
    EXPECT_EQ(0, m.Send(QELO_EVENT_TAVRY_GET_VERSION, nullptr, 0, &text, &size));
    EXPECT_EQ("", text);
    EXPECT_EQ(1u, size);
    // GUID "g" with one SHA-1 byte set passes the digest check, so the request is refused only
    // when it asks for a handle.
    unsigned char req[84] = "g";
    req[50] = 1;
    EXPECT_EQ(-1, m.Send(QELO_EVENT_TAVRY_GET_FILE_RATING, req, sizeof(req), nullptr, nullptr));
    EXPECT_TRUE(logs.Contains("get handle while not allowed"));

    // Health checks give up while the engine is not started.
    auto *hcData = static_cast<hc_srv_data_t *>(dlsym(m.handle, "_ZN11TavryEngine6HCDataE"));
    ASSERT_NE(hcData, nullptr);
    ASSERT_NE(hcData->should_run, nullptr);
    EXPECT_FALSE(hcData->should_run());
    EXPECT_TRUE(logs.Contains("[HealthCheck] Tavry engine is not inited, give up"));

    // Bad calls of the table.
    EXPECT_EQ(-22, m.ops->receive_event(m.ctx, nullptr, nullptr, nullptr));
    EXPECT_EQ(-22, m.ops->receive_event(nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(-1, m.ops->start(nullptr));
    EXPECT_EQ(QELO_EVENT_TAVRY, m.ops->module_id());
    EXPECT_EQ(nullptr, m.ops->crash);
}

TEST_F(TavryTest, UnsupportedEventsAndAnEmptyConfiguration)
{
    Load();
    // Feedback and realtime events are not handled and get -48 with no result, while a
    // configuration or rating event without a payload is rejected with -1.
    Answer feedback = Direct(QELO_EVENT_TAVRY_FEEDBACK);
    EXPECT_EQ(-48, feedback.rc);
    EXPECT_FALSE(feedback.hasResult);
    EXPECT_EQ(-48, Direct(QELO_EVENT_DISPATCHER_AM_REALTIME_ENABLED).rc);
    EXPECT_EQ(-1, Direct(QELO_EVENT_DISPATCHER_GLOBAL_CONFIG).rc);
    EXPECT_TRUE(logs.Contains("NULL == pglobal_config"));
    EXPECT_EQ(-1, Direct(QELO_EVENT_TAVRY_GET_FILE_RATING).rc);
    EXPECT_TRUE(logs.Contains("NULL == file_rating"));
}

TEST_F(TavryTest, AChangedServerAndProxyAreAppliedOnceWithoutTlsOptions)
{
    Load();
    // The journal is cleared after loading, so only the lines caused by the configuration update
    // remain.
    crellng_test_clear_journal();
    GlobalConfig c;
    c.server = "h.example:8080";
    c.proxy = true;
    c.proxyKind = 1;
    c.proxyHost = "p";
    c.proxyPort = 3128;
    c.auth = true;
    c.proxyUser = "u";
    c.proxyPassword = "pw-secret";
    PublishConfig(c);
    // Only the changed settings are sent: the server, protocol 1 for port 8080 without the four
    // options that port 443 adds, and the proxy record with kind 1 sent as 2, followed by a cache
    // purge. The journal shows the password, but the log must not.
    std::vector<std::string> expected = {"option 1 260 h.example 8080", "option 9 4 1", "option 2 364 2 3128 p u pw-secret",
                                         "purgeCache"};
    EXPECT_EQ(expected, crellng_test_journal());
    EXPECT_TRUE(logs.Contains("New global config is different from current one, update"));
    EXPECT_FALSE(logs.Contains("pw-secret"));

    crellng_test_clear_journal();
    logs.Clear();
    // The same settings a second time send no option and no purge.
    PublishConfig(c);
    EXPECT_TRUE(crellng_test_journal().empty());
    EXPECT_TRUE(logs.Contains("New global config is the same as current one, skip"));

    // Back to port 443: the TLS options come with the protocol, and no proxy is a zero-filled record.
    crellng_test_clear_journal();
    GlobalConfig tls;
    tls.server = "h.example";
    PublishConfig(tls);
    // Port 443 adds protocol 4 and options 16 to 19 again before the proxy record, which is sent
    // as type 0, port 0 and three empty strings.
    std::vector<std::string> back = {"option 1 260 h.example 443", "option 9 4 4", "option 16 4 2", "option 17 4 1",
                                     "option 18 4 1",  "option 19 4 1", "option 2 364 0 0   ", "purgeCache"};
    EXPECT_EQ(back, crellng_test_journal());
}

TEST_F(TavryTest, PoolHoldsAtMost128HandlesAndReusesTheLastReturned)
{
    Load();
    // Hold blocks each rating inside the engine, so each of the 128 threads keeps its handle busy
    // at the same time.
    crellng_test_hold(true);
    const int kHeld = 128;
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (int i = 0; i < kHeld; ++i)
        threads.emplace_back([&] {
            if (Rate("g", kSha1).rc != 0)
                ++failed;
        });
    // Waits up to 60 seconds until all 128 ratings are inside the engine; a 129th request then
    // finds the pool full and is refused.
    ASSERT_TRUE(qtest::WaitFor([] { return crellng_test_in_flight() == 128; }, std::chrono::seconds(60)));
    Answer refused = Rate("g", kSha1);
    EXPECT_EQ(-1, refused.rc);
    EXPECT_TRUE(logs.Contains("handle count > 128"));
    crellng_test_hold(false);
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(0, failed.load());
    // Each held rating created its own handle, and each handle was cleaned when it was returned.
    EXPECT_EQ(128u, JournalLines("create ").size());
    std::vector<std::string> cleaned = JournalLines("clean ");
    ASSERT_EQ(128u, cleaned.size());

    // Last in, first out: a rating takes the handle returned last. (The 128 threads above clean and return
    // their handles in an order the journal cannot show, so two ratings in a row tell it.)
    crellng_test_clear_journal();
    ASSERT_EQ(0, Rate("g", kSha1).rc);
    ASSERT_EQ(0, Rate("g", kSha1).rc);
    std::vector<std::string> rate = JournalLines("rate ");
    ASSERT_EQ(2u, rate.size());
    // The same id twice means the second rating took the handle the first had just returned.
    EXPECT_EQ(IdOf(rate[0]), IdOf(rate[1]));
    EXPECT_TRUE(JournalLines("create ").empty());

    // A failed rating's handle is destroyed, never cleaned and reused.
    crellng_test_clear_journal();
    // A -2408 result makes this rating fail, so its handle is destroyed instead of cleaned.
    crellng_test_set_result(kSha1, -2408, "");
    EXPECT_EQ(-1, Rate("g", kSha1).rc);
    rate = JournalLines("rate ");
    ASSERT_EQ(1u, rate.size());
    EXPECT_EQ(std::vector<std::string>{"destroy " + IdOf(rate[0])}, JournalLines("destroy "));
    EXPECT_TRUE(JournalLines("clean ").empty());
    EXPECT_TRUE(logs.Contains("HX_CS_rateFileCtx() failed: rc=-2408"));
    EXPECT_TRUE(logs.Contains("GetFileRating() failed, rc=-2408"));
}

TEST_F(TavryTest, AConfigurationChangeWaitsForBusyHandlesThenGivesUp)
{
    Load();
    crellng_test_hold(true);
    // One rating is held busy, so the configuration change meets a handle it cannot drop.
    std::thread rating([&] { EXPECT_EQ(0, Rate("g", kSha1).rc); });
    ASSERT_TRUE(qtest::WaitFor([] { return crellng_test_in_flight() == 1; }));
    GlobalConfig c;
    c.server = "other.example:8080";
    auto start = std::chrono::steady_clock::now();
    PublishConfig(c);
    // The change waits at least a second for the busy handle, logs the timeout, and still applies
    // the new server exactly once.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_TRUE(logs.Contains("delete all busy handle failed: timeout"));
    EXPECT_EQ(1u, JournalLines("option 1 260 other.example 8080").size());
    crellng_test_hold(false);
    rating.join();
    // The late handle joins the free list and serves the next rating.
    crellng_test_clear_journal();
    EXPECT_EQ(0, Rate("g", kSha1).rc);
    EXPECT_TRUE(JournalLines("create ").empty());
}

TEST_F(TavryTest, RatingsUseTheHostGuidItemsAndOnlyTheDigestsGiven)
{
    Load();
    GlobalConfig c;
    c.hostGuid = "HOST-GUID-1";
    c.tenant = "tenant-1";
    c.company = "company-1";
    // The host GUID, tenant and company from this configuration feed the guid line and the items
    // of each rating.
    PublishConfig(c);
    crellng_test_set_result(kSha1, 1, "<Result><Prevalence>5</Prevalence></Result>");
    // The first GUID is replaced by the configured host GUID and the other two are used as given;
    // a missing digest appears as "-" in the rate line.
    struct Case {
        const char *guid;
        std::string sha1, md5;
        const char *usedGuid;
        const char *rateTail;
    } cases[] = {
        {"0000-0000-0000abc", kSha1, "", "HOST-GUID-1", "sha1=" "00112233445566778899AABBCCDDEEFF00112233" " md5=-"},
        {"0000-0000-0001", kSha1, kMd5, "0000-0000-0001",
         "sha1=00112233445566778899AABBCCDDEEFF00112233 md5=0123456789ABCDEF0123456789ABCDEF"},
        {"g", "", kMd5, "g", "sha1=- md5=0123456789ABCDEF0123456789ABCDEF"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.guid);
        crellng_test_clear_journal();
        Answer a = Rate(k.guid, k.sha1, k.md5);
        EXPECT_EQ(0, a.rc);
        // The answer's size counts the text plus its terminator.
        EXPECT_EQ(a.text.size() + 1, a.size);
        std::vector<std::string> guid = JournalLines("guid ");
        ASSERT_EQ(1u, guid.size());
        // The GUID value is the text after the second space of the guid line, since the search
        // starts just past "guid ".
        EXPECT_EQ(std::string(k.usedGuid), guid[0].substr(guid[0].find(' ', 5) + 1));
        std::vector<std::string> rate = JournalLines("rate ");
        ASSERT_EQ(1u, rate.size());
        EXPECT_NE(std::string::npos, rate[0].find(std::string(k.rateTail) + " items=vzrid:company-1,tenantid:tenant-1"))
            << rate[0];
    }
    EXPECT_EQ("<Result><Prevalence>5</Prevalence></Result>", Rate("g", kSha1).text);

    // Neither digest: refused before a handle is taken.
    crellng_test_clear_journal();
    EXPECT_EQ(-1, Rate("g", "", "").rc);
    EXPECT_TRUE(logs.Contains("Invalid parameters: GUID is g, sha1Binary is invalid, md5Binary is invalid"));
    EXPECT_TRUE(JournalLines("rate ").empty());
}

TEST_F(TavryTest, APreparationFailureEndsTheRatingWithoutCountingOnTheMonitor)
{
    // A threshold of 1 would open the monitor on the first counted failure, so a monitor still
    // closed after each case shows that preparation failures are not counted.
    HCMonitorThread::FailOpenThreshold = 1;
    Load();
    const char *calls[] = {"HX_UF_setHandleOption", "HX_CS_initHashHandle", "HX_CS_setHashToHandle"};
    for (const char *call : calls) {
        SCOPED_TRACE(call);
        crellng_test_clear_journal();
        crellng_test_fail(call, -5);
        EXPECT_EQ(-1, Rate("g", kSha1).rc);
        // Resets the call to return 1, so the next case fails only at its own call.
        crellng_test_fail(call, 1);
        EXPECT_TRUE(JournalLines("rate ").empty());
        // The handle is destroyed before any rate call is made.
        EXPECT_EQ(1u, JournalLines("destroy ").size());
        EXPECT_FALSE(Monitor()->IsFailOpened());
    }
}

TEST_F(TavryTest, FailedRatingsFailOpenUntilTheServiceAnswersAgain)
{
    Load();
    HCMonitorThread *monitor = Monitor();
    ASSERT_NE(monitor, nullptr);
    // Three failed ratings open the monitor, and reaching that state does not yet signal the
    // monitor thread.
    crellng_test_fail("HX_CS_rateFileCtx", -2408);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(monitor->IsFailOpened());
        EXPECT_EQ(-1, Rate("g", kSha1).rc);
    }
    EXPECT_TRUE(monitor->IsFailOpened());
    EXPECT_EQ(0, monitor->SignalCountForTest());

    crellng_test_fail("HX_CS_rateFileCtx", 1);
    crellng_test_clear_journal();
    logs.Clear();
    // While open, a rating is refused at once with "fail opened" and signals the monitor, which
    // then probes the service with kProbe on its own thread.
    EXPECT_EQ(-1, Rate("g", kSha1).rc);
    EXPECT_TRUE(logs.Contains("fail opened"));
    EXPECT_EQ(1, monitor->SignalCountForTest());
    // The monitor's own thread probes the service and recovers.
    ASSERT_TRUE(qtest::WaitFor([&] { return !monitor->IsFailOpened(); }));
    // The first rate line after the signal is the monitor's probe.
    EXPECT_NE(std::string::npos, JournalLines("rate ").at(0).find("sha1=" + kProbe));
    EXPECT_EQ(0, Rate("g", kSha1).rc);
}

TEST_F(TavryTest, HealthChecksReportTheMessageOfTheLastCode)
{
    Load();
    GlobalConfig c;
    c.server = "h:8080";
    c.proxy = true;
    c.proxyHost = "p";
    c.proxyPort = 3128;
    PublishConfig(c);
    // Two retries per check, so each failing code produces two rate lines.
    HCEngine::MaxRetryCount = 2;
    const std::string desc = "h:8080 via proxy p port 3128";
    struct Case {
        int code;
        const char *needle;
    } cases[] = {
        {-2408, "(HTTP error 408)  Please check network connectivity to h:8080 via proxy p port 3128 on the agent's host."},
        {-2504, "(Gateway error 504)  Please check network connectivity to h:8080 via proxy p port 3128"},
        {-2502, "has returned a server error (Server error 500, 501, 502, 503, 505)."},
        {-760, "check the proxy settings"},
        {-747, "check the proxy settings"},
        {-727, "Connection to the Tavry service timed out.  Please check network connectivity to h:8080 via proxy"},
        {-710, "Connection to the Tavry service timed out."},
        {-3000, "A request to the Tavry service has timed out.  Please check network connectivity to h:8080 via proxy"},
        {-900, "A request to the Tavry service has timed out.  Please check network connectivity"},
    };
    // Each code selects a message that names the server description including the proxy, and the
    // __BACKEND_SETTING__ placeholder must never remain in it.
    for (const Case &k : cases) {
        SCOPED_TRACE(k.code);
        crellng_test_set_result(kProbe, k.code, "");
        crellng_test_clear_journal();
        logs.Clear();
        std::vector<HCTestOutcome> out = HCEngine::GetInstance()->RunChecksForTest();
        ASSERT_EQ(1u, out.size());
        EXPECT_TRUE(out[0].ran);
        EXPECT_FALSE(out[0].healthy);
        EXPECT_NE(std::string::npos, out[0].message.find(k.needle)) << out[0].message;
        EXPECT_EQ(std::string::npos, out[0].message.find("__BACKEND_SETTING__"));
        EXPECT_TRUE(logs.Contains("[HealthCheck] Lost connectivity to backend service (" + std::to_string(k.code) + ")"));
        EXPECT_EQ(2u, JournalLines("rate ").size());
    }

    // A successful probe reports healthy with no message.
    crellng_test_set_result(kProbe, 1, "<Result/>");
    std::vector<HCTestOutcome> healthy = HCEngine::GetInstance()->RunChecksForTest();
    ASSERT_EQ(1u, healthy.size());
    EXPECT_TRUE(healthy[0].healthy);
    EXPECT_FALSE(healthy[0].hasMessage);

    // With zero retries the check sends nothing and reports failure with code 0.
    HCEngine::MaxRetryCount = 0;
    crellng_test_clear_journal();
    logs.Clear();
    std::vector<HCTestOutcome> none = HCEngine::GetInstance()->RunChecksForTest();
    EXPECT_FALSE(none.at(0).healthy);
    EXPECT_TRUE(logs.Contains("[HealthCheck] Lost connectivity to backend service (0)"));
    EXPECT_TRUE(JournalLines("rate ").empty());
}

}  // namespace
}  // namespace ttest
