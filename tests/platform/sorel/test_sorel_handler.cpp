// The stand-in cloud reputation handler driven through its C interface: scripted answers per call and per
// server, the two-phase error description, updates with their callbacks, query buckets, the event thread
// and the journal.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sorel_test.h"
#include "test_support.h"

namespace {

// The handler keeps a text journal of its calls; tests search it for the lines they expect.
std::string Journal() { return sorel_test_journal_text(); }

// Copies at most SOREL_PATH_CHARS - 1 wide characters and leaves the last slot of dst untouched.
void SetPath(wchar_t *dst, const wchar_t *text) { std::wcsncpy(dst, text, SOREL_PATH_CHARS - 1); }

// Resets the scripted state before each test; afterwards deinitializes the handler, even if the
// test never started it, and resets again so scripts and callbacks do not leak into the next test.
class Handler : public ::testing::Test {
protected:
    qtest::TempDir dir;
    void SetUp() override { ASSERT_EQ(0, sorel_test_control("reset")); }
    void TearDown() override
    {
        SorelHandlerDeinitialize();
        sorel_test_control("reset");
    }
    // Starts the handler from the default global settings with its work path pointed at the
    // temporary folder, where a control file can script it.
    void Up()
    {
        SOREL_GLOBAL_CONFIG_EX g;
        ASSERT_EQ(0, SorelLoadDefaultGlobalConfigEx(8, 0, &g));
        // Widens the path one byte per character, so only single-byte path characters come through
        // unchanged.
        std::wstring w(dir.path().begin(), dir.path().end());
        SetPath(g.wszWorkPath, w.c_str());
        ASSERT_EQ(0, SorelHandlerInitializeEx(&g));
    }
    // Zeroed server record with header 1 and the given URL; proxy fields stay off unless a test
    // sets them.
    static SOREL_SERVER_CONFIG_EX Server(const wchar_t *url)
    {
        SOREL_SERVER_CONFIG_EX c;
        std::memset(&c, 0, sizeof c);
        c.dwHeader = 1;
        SetPath(c.wszServerPath, url);
        return c;
    }
};

TEST_F(Handler, ScriptedFailuresLastTheirCountAndEveryCallIsJournaled)
{
    struct Case {
        const char *line;
        int expected[3];
    } cases[] = {
        {"fail SorelSetScanMode 5", {5, 0, 0}},
        {"fail SorelSetScanMode 0x80000001 2", {static_cast<int>(0x80000001u), static_cast<int>(0x80000001u), 0}},
    };
    // The first line fails one call with 5; the second fails two calls with 0x80000001; in both,
    // the calls after the count return 0.
    for (const auto &c : cases) {
        ASSERT_EQ(0, sorel_test_control(c.line)) << c.line;
        for (int i = 0; i < 3; i++) EXPECT_EQ(c.expected[i], SorelSetScanMode(SOREL_LOCAL_SCAN)) << c.line << " call " << i;
    }
    // The calls that succeeded set the mode, so it reads back as local scan.
    int mode = -1;
    EXPECT_EQ(0, SorelGetScanMode(&mode));
    EXPECT_EQ(SOREL_LOCAL_SCAN, mode);
    // Failed calls are journaled like successful ones, with SOREL_LOCAL_SCAN written as 1.
    EXPECT_NE(std::string::npos, Journal().find("SorelSetScanMode 1\nSorelSetScanMode 1\nSorelSetScanMode 1\n"));

    // Each control line here is malformed or unknown, and each is refused with the
    // invalid-parameter code.
    for (const char *bad : {"fail", "fail X y", "fail X 1 0", "status u 1", "bloom 1", "query x", "version 1.2",
                            "journal", "errorstr refuse 3", "nonsense"})
        EXPECT_EQ(static_cast<int>(SOREL_ERR_INVALID_PARAM), sorel_test_control(bad)) << bad;
}

TEST_F(Handler, ServerStatusIsScriptedPerUrlWithDetailAndDelay)
{
    // An exact URL is scripted first; "*" answers for every other URL and adds a 150 ms delay,
    // which the call reports in seconds as 0.15.
    ASSERT_EQ(0, sorel_test_control("status https://a/ 0x20000001 12"));
    ASSERT_EQ(0, sorel_test_control("status * 0x20000002 7 150"));
    SOREL_SSL_OPTIONS_EX ssl;
    ASSERT_EQ(0, SorelLoadDefaultSSLOptionEx(2, &ssl));
    ssl.dwVerifyPeer = 0;
    struct Case {
        const wchar_t *url;
        int status;
        uint32_t detail;
        double time;
    } cases[] = {{L"https://a/", 0x20000001, 12, 0}, {L"https://other/", 0x20000002, 7, 0.15}};
    for (const auto &c : cases) {
        SOREL_SERVER_CONFIG_EX srv = Server(c.url);
        uint32_t timeout = 20000, detail = 99;
        double t = -1;
        EXPECT_EQ(c.status, SorelChkServerStatusEx(&srv, &ssl, &timeout, &detail, &t));
        EXPECT_EQ(c.detail, detail);
        EXPECT_DOUBLE_EQ(c.time, t);
    }
    // After a reset an unscripted server answers 0 with detail 0.
    ASSERT_EQ(0, sorel_test_control("reset"));
    SOREL_SERVER_CONFIG_EX srv = Server(L"https://ü/");
    srv.bUseProxy = 1;
    SetPath(srv.wszProxyServer, L"proxy");
    srv.dwProxyPort = 8080;
    std::wcscpy(srv.wszProxyUser, L"bob");
    std::wcscpy(srv.wszProxyPassword, L"hunter2");
    uint32_t timeout = 20000, detail = 99;
    double t = -1;
    EXPECT_EQ(0, SorelChkServerStatusEx(&srv, &ssl, &timeout, &detail, &t));
    EXPECT_EQ(0u, detail);
    std::string j = Journal();
    // The journal records every proxy setting but shows the password only as "(set)", and the next
    // check makes sure its text never appears.
    EXPECT_NE(std::string::npos,
              j.find("SorelChkServerStatusEx path=https://ü/ proxy=1 proxyserver=proxy port=8080 user=bob "
                     "password=(set) verifypeer=0 timeout=20000"))
        << j;
    EXPECT_EQ(std::string::npos, j.find("hunter2"));
}

TEST_F(Handler, ErrorStrAnswersInTwoPhasesAndRefusesOnRequest)
{
    uint64_t sl = 0, dl = 0;
    // First phase: with null buffers the call fails as buffer-too-small and stores the sizes it
    // needs in sl and dl.
    ASSERT_EQ(static_cast<int>(SOREL_ERR_BUFFER_TOO_SMALL), SorelErrorStr(0x20000001, 12, nullptr, &sl, nullptr, &dl));
    std::vector<char> st(sl), dt(dl);
    ASSERT_EQ(0, SorelErrorStr(0x20000001, 12, st.data(), &sl, dt.data(), &dl));
    EXPECT_STREQ("Server did not answer as expected", st.data());
    EXPECT_STREQ("Detail code 12", dt.data());
    // The reported size counts the terminating zero.
    EXPECT_EQ(std::strlen(st.data()) + 1, sl);

    sl = dl = 0;
    ASSERT_EQ(static_cast<int>(SOREL_ERR_BUFFER_TOO_SMALL), SorelErrorStr(0, 0, nullptr, &sl, nullptr, &dl));
    std::vector<char> st0(sl), dt0(dl);
    ASSERT_EQ(0, SorelErrorStr(0, 0, st0.data(), &sl, dt0.data(), &dl));
    EXPECT_STREQ("Success", st0.data());
    EXPECT_STREQ("No detail", dt0.data());

    // Phase 1 refusal fails the sizing call itself; phase 2 refusal lets sizing answer and fails
    // the call that fills the buffers.
    ASSERT_EQ(0, sorel_test_control("errorstr refuse 1"));
    EXPECT_EQ(static_cast<int>(SOREL_ERR_GENERIC), SorelErrorStr(0, 0, nullptr, &sl, nullptr, &dl));
    ASSERT_EQ(0, sorel_test_control("errorstr refuse 2"));
    EXPECT_EQ(static_cast<int>(SOREL_ERR_BUFFER_TOO_SMALL), SorelErrorStr(0, 0, nullptr, &sl, nullptr, &dl));
    EXPECT_EQ(static_cast<int>(SOREL_ERR_GENERIC), SorelErrorStr(0, 0, st0.data(), &sl, dt0.data(), &dl));
}

// Counters are atomic because events arrive on the handler's thread; event_thread is guarded by mu
// instead; answer_ask and answer_progress are what the callbacks return.
struct UpdateProbe {
    std::atomic<int> asked{0}, progress{0}, events{0};
    int answer_ask = 1, answer_progress = 0;
    std::atomic<int32_t> event_type{-1}, event_version{-1};
    std::thread::id event_thread;
    std::mutex mu;
};

// Returning 0 refuses the update before any progress is reported.
int Ask(int, int, void *arg)
{
    auto *p = static_cast<UpdateProbe *>(arg);
    p->asked++;
    return p->answer_ask;
}
// Returning -1 cancels the update.
int Progress(double, double, void *arg)
{
    auto *p = static_cast<UpdateProbe *>(arg);
    p->progress++;
    return p->answer_progress;
}
// The event count is raised last, so once a waiter sees it change, the type and version stored
// before it are visible too.
void OnEvent(_SOREL_EVENT *ev, void *arg)
{
    auto *p = static_cast<UpdateProbe *>(arg);
    {
        std::lock_guard<std::mutex> l(p->mu);
        p->event_thread = std::this_thread::get_id();
    }
    p->event_version = ev->iVersion;
    p->event_type = ev->evtType;
    p->events++;
}

TEST_F(Handler, UpdateAsksFirstReportsProgressAndEndsAsScripted)
{
    Up();
    UpdateProbe p;
    ASSERT_EQ(0, RegisterSorelHandlerAskUpdateCallback(Ask, &p));
    ASSERT_EQ(0, RegisterSorelHandlerEventCallback(OnEvent, &p));
    // The local pattern starts at 100 and the server offers 120.
    ASSERT_EQ(0, sorel_test_control("bloom 100 120"));
    SOREL_SERVER_CONFIG_EX srv = Server(L"https://a/");
    SOREL_SSL_OPTIONS_EX ssl;
    ASSERT_EQ(0, SorelLoadDefaultSSLOptionEx(2, &ssl));
    SOREL_PTN_INFO info;
    ASSERT_EQ(0, SorelQueryRemoteServerPtnInfoEx(&srv, &ssl, 60000, &info));
    EXPECT_EQ(120u, info.dwVersion);
    uint32_t detail = 1, local = 0;

    p.answer_ask = 0;
    EXPECT_EQ(static_cast<int>(SOREL_ERR_UPDATE_REFUSED),
              SorelTryUpdateNimboFilterComponentsEx(120, &srv, &ssl, 60000, Progress, &p, &detail));
    EXPECT_EQ(0, p.progress.load());
    p.answer_ask = 1;
    p.answer_progress = -1;
    EXPECT_EQ(static_cast<int>(SOREL_ERR_UPDATE_CANCELLED),
              SorelTryUpdateNimboFilterComponentsEx(120, &srv, &ssl, 60000, Progress, &p, &detail));
    // Refused, cancelled and busy attempts all leave the local pattern at 100.
    ASSERT_EQ(0, sorel_test_control("update busy"));
    EXPECT_EQ(static_cast<int>(SOREL_ERR_ANOTHER_UPDATE),
              SorelTryUpdateNimboFilterComponentsEx(120, &srv, &ssl, 60000, Progress, &p, &detail));
    ASSERT_EQ(0, SorelGetBloomFilterPatternVersion(&local));
    EXPECT_EQ(100u, local);

    // On success progress is reported three times; asked reaches 3 over the four attempts, so one
    // attempt ended before asking.
    ASSERT_EQ(0, sorel_test_control("update ok"));
    p.answer_progress = 0;
    p.progress = 0;
    EXPECT_EQ(0, SorelTryUpdateNimboFilterComponentsEx(120, &srv, &ssl, 60000, Progress, &p, &detail));
    EXPECT_EQ(0u, detail);
    EXPECT_EQ(3, p.progress.load());
    EXPECT_EQ(3, p.asked.load());
    ASSERT_EQ(0, SorelGetBloomFilterPatternVersion(&local));
    EXPECT_EQ(120u, local);
    // The new pattern is announced from the handler's own thread.
    ASSERT_TRUE(qtest::WaitFor([&] { return p.events.load() == 1; }));
    EXPECT_EQ(SOREL_NEW_BLOOM_PATTERN_DOWNLOADED, p.event_type.load());
    EXPECT_EQ(120, p.event_version.load());
    std::lock_guard<std::mutex> l(p.mu);
    EXPECT_NE(std::this_thread::get_id(), p.event_thread);
}

TEST_F(Handler, EventsComeFromTheHandlerThreadAndStopWithDeinitialize)
{
    UpdateProbe p;
    // Scripted before initialization, this event has no callback to reach and never raises the
    // count.
    ASSERT_EQ(0, sorel_test_control("event 2 404"));  // before init: nobody to tell
    Up();
    ASSERT_EQ(0, RegisterSorelHandlerEventCallback(OnEvent, &p));
    // The third field arrives as the event's version, 9.
    ASSERT_EQ(0, sorel_test_control("event 2 404 9"));
    ASSERT_TRUE(qtest::WaitFor([&] { return p.events.load() == 1; }));
    EXPECT_EQ(SOREL_QUERY_ERR_SERVER_ERROR, p.event_type.load());
    EXPECT_EQ(9, p.event_version.load());
    {
        std::lock_guard<std::mutex> l(p.mu);
        EXPECT_NE(std::this_thread::get_id(), p.event_thread);
    }
    // After deinitialization the event is dropped and journaled; the 100 ms pause gives any stray
    // delivery time to show up.
    ASSERT_EQ(0, SorelHandlerDeinitialize());
    ASSERT_EQ(0, sorel_test_control("event 1 0"));
    usleep(100 * 1000);
    EXPECT_EQ(1, p.events.load());
    EXPECT_NE(std::string::npos, Journal().find("event dropped: handler not initialized"));
}

// Deinitializes the handler from inside its own event callback.
void DeinitOnEvent(_SOREL_EVENT *ev, void *arg)
{
    OnEvent(ev, arg);
    SorelHandlerDeinitialize();
}

TEST_F(Handler, ACallbackMayTakeTheHandlerDown)
{
    UpdateProbe p;
    Up();
    ASSERT_EQ(0, RegisterSorelHandlerEventCallback(DeinitOnEvent, &p));
    ASSERT_EQ(0, sorel_test_control("event 3 0"));
    ASSERT_TRUE(qtest::WaitFor([&] { return Journal().find("SorelHandlerDeinitialize") != std::string::npos; }));
    // Up again at once: one event thread delivers each event once.
    Up();
    ASSERT_EQ(0, RegisterSorelHandlerEventCallback(OnEvent, &p));
    ASSERT_EQ(0, sorel_test_control("event 1 0"));
    // The pause then confirms that no leftover event thread delivers the second event again.
    ASSERT_TRUE(qtest::WaitFor([&] { return p.events.load() == 2; }));
    usleep(100 * 1000);
    EXPECT_EQ(2, p.events.load());
}

TEST_F(Handler, QueryAnswersAreScriptedAndBucketsFreed)
{
    // Scripts the return code -2 and result bytes given in hex, which arrive as three bytes.
    ASSERT_EQ(0, sorel_test_control("query -2 0a0b0c"));
    const uint8_t data[] = {0xde, 0xad};
    uint8_t *res = nullptr;
    uint32_t len = 0;
    void *bucket = nullptr;
    int engine = 0;
    EXPECT_EQ(-2, SorelQuery(&engine, 3, data, 2, &res, &len, 4, &bucket));
    ASSERT_EQ(3u, len);
    EXPECT_EQ(0x0b, res[1]);
    // The bucket stays live until it is freed; freeing a null bucket is refused.
    EXPECT_EQ(1, sorel_test_live_buckets());
    EXPECT_EQ(0, SorelFreeBucket(&engine, bucket));
    EXPECT_EQ(0, sorel_test_live_buckets());
    EXPECT_EQ(static_cast<int>(SOREL_ERR_INVALID_PARAM), SorelFreeBucket(&engine, nullptr));
    char line[128];
    // The journal writes the engine pointer, the data bytes in hex and each argument.
    std::snprintf(line, sizeof line, "SorelQuery engine=%p kind=3 data=dead length=2 flags=4\n", (void *)&engine);
    EXPECT_NE(std::string::npos, Journal().find(line)) << Journal();
}

TEST_F(Handler, ControlFileInTheWorkFolderScriptsADaemon)
{
    std::string file = dir / "journal.txt";
    // Up reads this file from the work folder: the '#' line is ignored, the journal goes to the
    // named file and the failure applies to one call.
    qtest::WriteFile(dir / "sorel_test.ctl", "# scripted\njournal " + file + "\nfail SorelSetUserAgent 9\n");
    Up();
    EXPECT_EQ(9, SorelSetUserAgent(L"x"));
    EXPECT_EQ(0, SorelSetUserAgent(L"y"));
    std::string j = qtest::ReadFile(file);
    EXPECT_NE(std::string::npos, j.find("SorelSetUserAgent x\nSorelSetUserAgent y\n")) << j;
    // A changed file is read again at the next call.
    qtest::WriteFile(dir / "sorel_test.ctl", "fail SorelCachePurge 4\n");
    EXPECT_EQ(4, SorelCachePurge());
}

// A null record is refused, deinitializing before initializing reports not-initialized, and a
// second start while running is refused.
TEST_F(Handler, InitializeChecksItsRecordAndRefusesASecondStart)
{
    EXPECT_EQ(static_cast<int>(SOREL_ERR_INVALID_PARAM), SorelHandlerInitializeEx(nullptr));
    EXPECT_EQ(static_cast<int>(SOREL_ERR_NOT_INITIALIZED), SorelHandlerDeinitialize());
    Up();
    SOREL_GLOBAL_CONFIG_EX g;
    ASSERT_EQ(0, SorelLoadDefaultGlobalConfigEx(8, 0, &g));
    EXPECT_EQ(static_cast<int>(SOREL_ERR_ALREADY_INITIALIZED), SorelHandlerInitializeEx(&g));
    EXPECT_EQ(0, SorelHandlerDeinitialize());
}

}  // namespace
