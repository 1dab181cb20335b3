// The cloud reputation client as scan control uses it: the operations table from get_sorel_operations, the
// context's life against the stand-in handler (its journal shows every call), the engine query hooks and
// the utilities.
#include <dlfcn.h>
#include <locale.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logsvc_support.h"
#include "pirk_test.h"
#include "qelo_log.h"
#include "qelo_sorel.h"
#include "sorel_test.h"
#include "test_support.h"

namespace {

// Returns the scripted handler's journal as text, one line per handler call with its arguments;
// sorel_test_control("reset") empties it, which is why SetUp and each failure case reset before
// comparing.
std::string Journal() { return sorel_test_journal_text(); }

std::vector<std::string> JournalCalls()
{
    std::vector<std::string> calls;
    // Keeps only the first space-separated word of each journal line, the called function's name,
    // so call order can be compared without the arguments; a line with no space is kept whole
    // because find yields npos and substr then takes the rest.
    for (const auto &l : logsvc_test::SplitLines(Journal())) calls.push_back(l.substr(0, l.find(' ')));
    return calls;
}

// "[zq_am/<level>] | [SOREL] <text>"
std::string At(int level, const std::string &text)
{
    // Example: At(6, "Sorel is supported") gives "[zq_am/6] | [SOREL] Sorel is supported |"; the
    // closing " |" means a match needs the message to end where the text ends, not merely start
    // with it.
    return "[zq_am/" + std::to_string(level) + "] | [SOREL] " + text + " |";
}

// Counts calls to Purge, the cache-purge hook passed to init through option; the tests only check
// that the context stores this pointer, not that it is called.
int g_purged = 0;
void Purge() { g_purged++; }

class Sorel : public ::testing::Test {
protected:
    qtest::LogCapture log;
    qtest::TempDir dir;
    // Saved when the fixture is constructed, before SetUp changes the global, so TearDown can put
    // it back.
    int old_mask = qelo_log_mask;
    char *old_log_path = qelo_log_path;
    sorel_module_ope *ops = nullptr;
    // The same option record is used for every init in these tests, so journal lines that depend
    // on it stay fixed.
    _sorel_init_option option{Purge, 1, 2};

    void SetUp() override
    {
        qelo_log_mask = 0xff;
        // A heap copy, because TearDown frees it; this path reappears in the handler's initialize
        // line as log=/var/log/qelo-test.
        qelo_log_path = strdup("/var/log/qelo-test");
        // A nonzero result means the scripted handler kept state from an earlier test, so the test
        // stops before the table is fetched.
        ASSERT_EQ(0, sorel_test_control("reset"));
        ASSERT_EQ(0, pirk_test_control("reset"));
        ops = get_sorel_operations();
        ASSERT_NE(nullptr, ops);
    }
    void TearDown() override
    {
        // Frees the SetUp copy, or nothing when a test left the pointer null, since free(nullptr)
        // does nothing.
        free(qelo_log_path);
        qelo_log_path = old_log_path;
        qelo_log_mask = old_mask;
        sorel_test_control("reset");
        pirk_test_control("reset");
    }
    // EXPECT rather than ASSERT because a helper returning a value cannot use ASSERT; callers
    // follow with their own ASSERT_NE to stop on null.
    qelo_sorel_ctx *Init()
    {
        qelo_sorel_ctx *ctx = ops->init(&option);
        EXPECT_NE(nullptr, ctx);
        return ctx;
    }
};

TEST_F(Sorel, TableIsOneAndTheSameWithItsSlotsInOrder)
{
    // get_sorel_operations hands back one static table, so repeated calls and the dlsym lookup
    // give the same pointer.
    EXPECT_EQ(ops, get_sorel_operations());
    EXPECT_TRUE(log.Contains(At(6, "Sorel is supported")));
    // Looked up by name, as scan control does when the linked call yields nothing.
    void *lib = dlopen("libqelo_sorel.so", RTLD_NOW);
    ASSERT_NE(nullptr, lib) << dlerror();
    auto get = reinterpret_cast<sorel_module_ope *(*)()>(dlsym(lib, "get_sorel_operations"));
    ASSERT_NE(nullptr, get);
    EXPECT_EQ(ops, get());
    const char *names[] = {"qelo_sorel_init",       "qelo_sorel_fini",       "qelo_sorel_start",
                           "qelo_sorel_stop",       "qelo_sorel_get_handle", "qelo_sorel_set_config",
                           "qelo_sorel_freeback_query_fail"};
    // Treats the table as an array of pointers and compares its first seven slots with the
    // exported symbols in the order of names.
    void *const *slots = reinterpret_cast<void *const *>(ops);
    for (size_t i = 0; i < 7; i++) EXPECT_EQ(dlsym(lib, names[i]), slots[i]) << "slot " << i;
    dlclose(lib);
}

TEST_F(Sorel, InitDrivesTheHandlerInOrderAndFillsTheHookRecord)
{
    qelo_sorel_ctx *ctx = Init();
    ASSERT_NE(nullptr, ctx);
    std::vector<std::string> expected = {"SorelHandlerGetVersionInfo",
                                         "SorelLoadDefaultGlobalConfigEx",
                                         "SorelHandlerInitializeEx",
                                         "SorelSetUserAgent",
                                         "SorelSetScanMode",
                                         "RegisterSorelHandlerEventCallback",
                                         "RegisterSorelHandlerUpdateProgressCallback"};
    // The exact sequence matters: both callbacks are registered last, after the user agent and
    // scan mode were accepted.
    EXPECT_EQ(expected, JournalCalls());
    std::string j = Journal();
    char *cwd = getcwd(nullptr, 0);
    // Initialize receives the record size, version 8, a 10000 timeout, the current directory as
    // both folders, ./molte/tmp as temp, the SetUp log folder and the scheduled thread switched
    // off.
    std::string init = std::string("SorelHandlerInitializeEx size=") + std::to_string(sizeof(SOREL_GLOBAL_CONFIG_EX)) +
                       " ver=8 timeout=10000 work=" + cwd + " second=" + cwd +
                       " temp=./molte/tmp log=/var/log/qelo-test scheduled=0 options=5,0,1,1\n";
    free(cwd);
    EXPECT_NE(std::string::npos, j.find("SorelLoadDefaultGlobalConfigEx version=8 flags=0\n")) << j;
    EXPECT_NE(std::string::npos, j.find(init)) << j;
    // The user agent is "ZQ;9.5;0001;" followed by two uppercase GUIDs of 8-4-4-4-12 hex digits,
    // each ended by a semicolon.
    std::regex agent("SorelSetUserAgent ZQ;9\\.5;0001;[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12};"
                     "[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\n");
    EXPECT_TRUE(std::regex_search(j, agent)) << j;
    EXPECT_NE(std::string::npos, j.find("SorelSetScanMode 0\n"));
    char cb[64];
    // The event callback is registered with the context itself as its argument, while the progress
    // callback gets a null one.
    std::snprintf(cb, sizeof cb, "RegisterSorelHandlerEventCallback fn=set arg=%p\n", (void *)ctx);
    EXPECT_NE(std::string::npos, j.find(cb)) << j;
    EXPECT_NE(std::string::npos, j.find("RegisterSorelHandlerUpdateProgressCallback fn=set arg=(nil)\n")) << j;

    EXPECT_TRUE(log.Contains(At(2, "Sorel engine: 3.2.0.1138")));
    EXPECT_TRUE(log.Contains(At(6, "m_try_update() 1")));
    EXPECT_TRUE(log.Contains(At(3, "SorelSetScanMode(CLOUD_SCAN) ok")));
    EXPECT_TRUE(log.Contains(At(6, "set bEnableScheduledThread = false")));

    Kx_SOREL_HANDLE *h = ops->get_handle(ctx);
    // get_handle returns the address of the record inside the context rather than a copy, so the
    // record lives exactly as long as the context.
    ASSERT_EQ(static_cast<void *>(&ctx->m_handle), static_cast<void *>(h));
    EXPECT_EQ(48u, h->size);
    EXPECT_EQ(nullptr, h->reserved);
    // RTLD_NOLOAD only finds the already loaded library and returns null otherwise, so the hook
    // addresses are compared against the copy the context uses.
    void *self = dlopen("libqelo_sorel.so", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(nullptr, self);
    EXPECT_EQ(dlsym(self, "sorel_query_crc"), reinterpret_cast<void *>(h->query));
    EXPECT_EQ(dlsym(self, "sorel_free_bucket"), reinterpret_cast<void *>(h->free_bucket));
    EXPECT_EQ(dlsym(self, "sorel_lcrcenum"), reinterpret_cast<void *>(h->lcrc_enum));
    EXPECT_EQ(dlsym(self, "sorel_vinfenum"), reinterpret_cast<void *>(h->vinf_enum));
    dlclose(self);
    EXPECT_EQ(Purge, ctx->m_purge_cache);
    // init creates the shared fail-open mutex; after fini it is null again.
    EXPECT_NE(nullptr, qelo_sorel_failopen.mutex);

    ops->fini(ctx);
    EXPECT_EQ("SorelHandlerDeinitialize", JournalCalls().back());
    EXPECT_EQ(nullptr, qelo_sorel_failopen.mutex);
}

TEST_F(Sorel, WithoutLogFolderTheHandlerGetsAnEmptyOne)
{
    free(qelo_log_path);
    qelo_log_path = nullptr;
    qelo_sorel_ctx *ctx = Init();
    ASSERT_NE(nullptr, ctx);
    // A null log folder reaches the handler as an empty string rather than a missing field.
    EXPECT_NE(std::string::npos, Journal().find(" log= scheduled=0")) << Journal();
    ops->fini(ctx);
}

// In each case one handler call fails; init must return null and log both the failing call and the
// overall failure at level 3.
TEST_F(Sorel, FailedInitReturnsNullAndLeavesNothingBehind)
{
    struct Case {
        const char *script;
        const char *line;
        bool handler_was_up;
    } cases[] = {
        {"fail SorelHandlerInitializeEx 0x80000001", "SorelHandlerInitialize() failed =0X80000001", false},
        {"fail SorelLoadDefaultGlobalConfigEx 3", "SorelLoadDefaultGlobalConfigEx() failed =0X3", false},
        {"fail SorelSetUserAgent 0x20000016", "ERROR SorelSetUserAgent() failed = 0X20000016)", true},
        {"fail SorelSetScanMode 6", "SorelSetScanMode(CLOUD_SCAN) failed: 6", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.script);
        // Resetting clears both the failure script and the journal left by the previous case.
        ASSERT_EQ(0, sorel_test_control("reset"));
        log.Clear();
        ASSERT_EQ(0, sorel_test_control(c.script));
        EXPECT_EQ(nullptr, ops->init(&option));
        EXPECT_TRUE(log.Contains(At(3, c.line)));
        EXPECT_TRUE(log.Contains(At(3, "qelo_sorel_init() failed.")));
        std::vector<std::string> calls = JournalCalls();
        // Deinitialize is expected only when the failure came after a successful InitializeEx,
        // which is true for the user agent and scan mode cases.
        EXPECT_EQ(c.handler_was_up, calls.back() == "SorelHandlerDeinitialize");
        // The fail-open record stays initialised, and keeps its one mutex across a second init.
        GMutex *m = qelo_sorel_failopen.mutex;
        EXPECT_NE(nullptr, m);
        qelo_sorel_ctx *ctx = ops->init(&option);
        ASSERT_NE(nullptr, ctx) << Journal();
        // The retry succeeds because the reset script has lost its failure, and reuses the same
        // mutex instead of creating another.
        EXPECT_EQ(m, qelo_sorel_failopen.mutex);
        ops->fini(ctx);
    }
    EXPECT_EQ(-1, qelo_sorel_failopen_init(nullptr));
}

TEST_F(Sorel, StartLogsThePatternVersionAndStartsNoThreadWithoutConfiguration)
{
    qelo_sorel_ctx *ctx = Init();
    ASSERT_NE(nullptr, ctx);
    // With the default configuration the check thread stays disabled, so start only reads and logs
    // the bloom filter pattern version, which the script reports as 7.
    EXPECT_EQ(0, ops->start(ctx));
    EXPECT_TRUE(log.Contains(At(6, "SorelGetBloomFilterPatternVersion() = 7")));
    EXPECT_TRUE(log.Contains(At(6, "Sorel enable = 0, *NOT* to start check thread.")));
    EXPECT_EQ(nullptr, ctx->m_thread);
    EXPECT_TRUE(log.Contains(At(7, "qelo_sorel_start() >>>")));
    EXPECT_TRUE(log.Contains(At(7, "qelo_sorel_start() <<<")));

    ASSERT_EQ(0, sorel_test_control("fail SorelGetBloomFilterPatternVersion 5"));
    // A failing version call makes start return that handler code, 5, unchanged.
    EXPECT_EQ(5, ops->start(ctx));
    EXPECT_TRUE(log.Contains(At(3, "SorelGetBloomFilterPatternVersion() failed =0X5")));
    EXPECT_EQ(0, ops->stop(ctx));
    // A null configuration is refused with -1 and a level-3 log line naming set_config.
    EXPECT_EQ(-1, ops->set_config(ctx, nullptr));
    EXPECT_TRUE(log.Contains(At(3, "qelo_sorel_set_config()")));
    ops->fini(ctx);
}

TEST_F(Sorel, NullContextsAreRefused)
{
    EXPECT_EQ(-1, ops->start(nullptr));
    EXPECT_EQ(-1, ops->stop(nullptr));
    // start and stop each write one "NULL == pctx" line, so exactly two are expected.
    EXPECT_EQ(2u, log.Matching(At(3, "NULL == pctx")).size());
    EXPECT_EQ(nullptr, ops->get_handle(nullptr));
    // This is the line written while get_handle(nullptr) ran, the only call made since the
    // previous check.
    EXPECT_TRUE(log.Contains(At(3, "qelo_sorel_ctx calloc() failed.")));
    ops->fini(nullptr);
    EXPECT_TRUE(log.Contains(At(3, "ERROR qelo_sorel_fini()")));
    ops->freeback_query_fail(nullptr, 1);
    EXPECT_TRUE(log.Contains(At(3, "qelo_sorel_freeback_query_fail")));
    EXPECT_EQ(nullptr, ops->init(nullptr));
}

// A check thread the caller forgot to stop: fini must stop and join it before the context goes.
gpointer Waiter(gpointer data)
{
    auto *ctx = static_cast<qelo_sorel_ctx *>(data);
    // Waits under the context mutex until m_terminated is set, which only fini's stop path does
    // here.
    g_mutex_lock(&ctx->m_mutex);
    while (!ctx->m_terminated) g_cond_wait(&ctx->m_cond, &ctx->m_mutex);
    g_mutex_unlock(&ctx->m_mutex);
    g_usleep(50 * 1000);  // touches nothing, but would outlive a context freed under it
    // A store into the context after the sleep; if fini freed the context without joining, ASan
    // reports this write.
    __atomic_store_n(&ctx->m_running, 7, __ATOMIC_SEQ_CST);
    return nullptr;
}

TEST_F(Sorel, FiniStopsACheckThreadStillRunning)
{
    qelo_sorel_ctx *ctx = Init();
    ASSERT_NE(nullptr, ctx);
    // Assigned straight into the context so fini finds a live thread it never started.
    ctx->m_thread = g_thread_new("check", Waiter, ctx);
    // Heap copies in every place fini must release; m_current_server points at the same entry as
    // the list, so it must be freed once, not twice.
    auto *entry = static_cast<sorel_server_entry *>(calloc(1, sizeof(sorel_server_entry)));
    entry->url = strdup("https://a/?");
    ctx->m_server_list = g_list_append(nullptr, entry);
    ctx->m_current_server = entry;
    ctx->m_global_server.url = strdup("https://global/?");
    ctx->m_config.sorel_global_server = strdup("https://global");
    ops->fini(ctx);  // ASan reports a use after free and LeakSanitizer a leak if anything is left behind
}

TEST_F(Sorel, HooksPassTheQueryThroughAndLogItsOutcome)
{
    qelo_sorel_ctx *ctx = Init();
    ASSERT_NE(nullptr, ctx);
    Kx_SOREL_HANDLE *h = ops->get_handle(ctx);
    // Scripts the next query to return 0 with the three result bytes c0 ff ee, checked below
    // through len and res.
    ASSERT_EQ(0, sorel_test_control("query 0 c0ffee"));
    const uint8_t sha1[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    int engine = 0;
    uint8_t *res = nullptr;
    uint32_t len = 0;
    void *bucket = nullptr;
    // The hook forwards engine pointer, kind, data, length and flags unchanged; the journal
    // records the 20 bytes as hex.
    ASSERT_EQ(0, h->query(&engine, 5, sha1, 20, &res, &len, 9, &bucket));
    ASSERT_EQ(3u, len);
    EXPECT_EQ(0xc0, res[0]);
    EXPECT_EQ(0xee, res[2]);
    char line[160];
    std::snprintf(line, sizeof line,
                  "SorelQuery engine=%p kind=5 data=0102030405060708090a0b0c0d0e0f1011121314 length=20 flags=9\n",
                  (void *)&engine);
    EXPECT_NE(std::string::npos, Journal().find(line)) << Journal();
    EXPECT_TRUE(log.Contains(At(7, "sorel_query_crc() get [0x00000000]")));
    // The query leaves one bucket open until free_bucket releases it.
    EXPECT_EQ(1, sorel_test_live_buckets());
    EXPECT_EQ(0, h->free_bucket(&engine, bucket));
    EXPECT_EQ(0, sorel_test_live_buckets());
    EXPECT_TRUE(log.Contains(At(7, "sorel_free_bucket() get [0x00000000]")));

    // Each negative code is logged by its own name at level 5, while an unrecognised code, 7,
    // falls to "UNKNOWN" at level 3; the hook returns the code unchanged and logs exactly one
    // SorelQuery() line.
    struct Case {
        int rc;
        int level;
        const char *text;
    } cases[] = {
        {-1, 5, "ERROR SorelQuery() SOREL_QUERY_FAIL_GET_RESULT"},
        {-2, 5, "ERROR SorelQuery() SOREL_QUERY_TIMEOUT"},
        {-3, 5, "ERROR SorelQuery() SOREL_QUERY_INVALID_BUCKETID"},
        {-4, 5, "ERROR SorelQuery() SOREL_QUERY_REQUIRE_SS"},
        {7, 3, "ERROR SorelQuery() UNKNOWN"},
    };
    for (const auto &c : cases) {
        log.Clear();
        ASSERT_EQ(0, sorel_test_control(("query " + std::to_string(c.rc)).c_str()));
        EXPECT_EQ(c.rc, h->query(&engine, 1, sha1, 20, &res, &len, 0, &bucket)) << c.text;
        EXPECT_TRUE(log.Contains(At(c.level, c.text))) << c.text;
        EXPECT_EQ(1u, log.Matching("SorelQuery()").size()) << c.text;
        // Freed each round so open buckets do not pile up across cases.
        EXPECT_EQ(0, h->free_bucket(&engine, bucket));
    }

    // Sentinel values: both enumeration hooks return 0 and must leave their outputs untouched.
    void *poison = reinterpret_cast<void *>(0x5a5a5a5a);
    void *data = poison;
    uint32_t n = 0xa5a5a5a5u;
    EXPECT_EQ(0, h->lcrc_enum(&engine, &data, &n));
    EXPECT_EQ(0, h->vinf_enum(&engine, 3, &data, &n));
    EXPECT_EQ(poison, data);
    EXPECT_EQ(0xa5a5a5a5u, n);
    ops->fini(ctx);
}

int g_last_status = 1;
// Engine callback that records pfcb_Status only when time is 1; other calls are ignored.
int RecordStatus(KxC, KxPFCB *pfcb, int32_t time, int32_t *)
{
    if (time == 1)
        g_last_status = pfcb->pfcb_Status;
    return 0;
}

// The engine asks through the record it was handed, as scan control hands it over.
TEST_F(Sorel, EngineQueriesReachTheHandlerThroughTheRecord)
{
    qelo_sorel_ctx *ctx = Init();
    ASSERT_NE(nullptr, ctx);
    KxC engine = nullptr;
    ASSERT_EQ(0, KxInit(0, "test", nullptr, &engine));
    ASSERT_EQ(0, KxSetPatternPath(engine, dir.path().c_str()));
    // Hands the context's hook record to the engine under KxCFG_SOREL_HOOK, so the engine's
    // queries go through the context's hooks.
    ASSERT_EQ(0, KxSetConfigEx(engine, KxCFG_SOREL_HOOK, ops->get_handle(ctx)));
    ASSERT_EQ(0, KxSetProcessFileCallBackFunc(engine, RecordStatus));
    std::string path = dir / "object";
    qtest::WriteFile(path, "PIRK-TEST: sorel=1\n");
    struct Case {
        const char *script;
        int status;
        const char *line;
    } cases[] = {
        {"query -2", -66, "ERROR SorelQuery() SOREL_QUERY_TIMEOUT"},
        {"query 0 01", 0, "sorel_query_crc() get [0x00000000]"},
    };
    for (const auto &c : cases) {
        log.Clear();
        ASSERT_EQ(0, sorel_test_control(c.script));
        // Reset to 1 before each scan, a value neither case expects, so a callback that never
        // fires cannot pass.
        g_last_status = 1;
        KxScanDesc d{path.c_str(), path.c_str(), nullptr, KxRESTYPE_PATH};
        ASSERT_EQ(0, KxScanResource(engine, &d, nullptr));
        // A handler timeout reaches the callback as status -66, while a successful query gives 0;
        // the bucket is freed either way.
        EXPECT_EQ(c.status, g_last_status) << c.script;
        EXPECT_TRUE(log.Contains(c.line)) << c.script;
        EXPECT_TRUE(log.Contains("sorel_free_bucket() get [0x00000000]")) << c.script;
        EXPECT_EQ(0, sorel_test_live_buckets());
    }
    KxQuit(engine);
    ops->fini(ctx);
}

TEST_F(Sorel, FailedQueryCountAddsUpAcrossThreadsAndClears)
{
    qelo_sorel_ctx *ctx = Init();
    ASSERT_NE(nullptr, ctx);
    std::vector<std::thread> threads;
    // Eight threads adding 1000 failures each must total 8000, so any lost increment shows in the
    // count.
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; i++) ops->freeback_query_fail(ctx, 1);
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(8000, __atomic_load_n(&ctx->m_query_error, __ATOMIC_SEQ_CST));
    // Passing 0 instead of 1 clears the counter.
    ops->freeback_query_fail(ctx, 0);
    EXPECT_EQ(0, __atomic_load_n(&ctx->m_query_error, __ATOMIC_SEQ_CST));
    ops->fini(ctx);
}

TEST_F(Sorel, HandlerEventsReachTheCallbackOnTheHandlersThread)
{
    qelo_sorel_ctx *ctx = Init();
    ASSERT_NE(nullptr, ctx);
    ASSERT_EQ(0, sorel_test_control("event 2 404 11"));
    // Delivery happens on another thread, so the test polls; the script's 404 appears in hex as
    // 0X194.
    ASSERT_TRUE(qtest::WaitFor([&] { return log.Contains("SOREL_EVENT: evtType=2, dwParam=0X194, iVersion=11"); }));
    auto lines = log.Matching("SorelEventCallBack() thread(");
    ASSERT_EQ(1u, lines.size());
    char me[80];
    std::snprintf(me, sizeof me, "thread(%d) pctx(%p)", get_thread_ID(), (void *)ctx);
    // The callback line names its thread and context; it must not carry the test thread's ID.
    EXPECT_EQ(std::string::npos, lines[0].find(me)) << "delivered on the caller's thread";
    ops->fini(ctx);
}

TEST(SorelUtf8, ConvertsItselfWithinTheField)
{
    qtest::LogCapture log;
    std::vector<wchar_t> field(1024, L'x');
    std::string long_text(1500, 'a');
    // The third argument counts wchar_t slots: 1500 bytes into 1024 slots yield 1023 characters
    // and a terminator at index 1023.
    ASSERT_EQ(0, sorel_utf8_to_wchar(field.data(), long_text.c_str(), field.size()));
    EXPECT_EQ(std::wstring(1023, L'a'), std::wstring(field.data()));
    EXPECT_EQ(L'\0', field[1023]);

    // Independent of the locale: the C locale knows nothing beyond ASCII.
    const char *old = setlocale(LC_ALL, nullptr);
    // setlocale's returned string may be overwritten by the next call, so it is copied before
    // switching to the C locale.
    std::string saved = old ? old : "C";
    setlocale(LC_ALL, "C");
    std::fill(field.begin(), field.end(), L'x');
    ASSERT_EQ(0, sorel_utf8_to_wchar(field.data(), "a\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80", field.size()));
    setlocale(LC_ALL, saved.c_str());
    EXPECT_EQ(std::wstring(L"a\u00fc\u20ac\U0001F600"), std::wstring(field.data()));
    // The expected string has four characters; every slot after them must be zero, not left as the
    // 'x' fill.
    for (size_t i = 4; i < field.size(); i++) ASSERT_EQ(L'\0', field[i]) << i;

    const char *bad[] = {"\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "ok\xff"};
    for (const char *b : bad) {
        std::fill(field.begin(), field.end(), L'x');
        // Each malformed input is refused with -1, leaving an empty string at field[0].
        EXPECT_EQ(-1, sorel_utf8_to_wchar(field.data(), b, field.size()));
        EXPECT_EQ(L'\0', field[0]);
    }
    log.Clear();
    int old_mask = qelo_log_mask;
    qelo_log_mask = 0xff;
    // The mask is raised only for this call so the null-input error line is logged, then restored
    // before checking.
    EXPECT_EQ(-1, sorel_utf8_to_wchar(field.data(), nullptr, field.size()));
    qelo_log_mask = old_mask;
    EXPECT_TRUE(log.Contains("[SOREL] utf8_str == NULL"));
    EXPECT_TRUE(log.Contains("[SOREL] sorel_utf8_to_wchar |"));
}

TEST_F(Sorel, PatternListShowsEveryFamilyFromZero)
{
    qtest::WriteFile(dir / "zkr$wmn.123", "version 1234567\n");
    qtest::WriteFile(dir / "hxblack.001", "version 100000\n");
    KxC engine = nullptr;
    ASSERT_EQ(0, KxInit(0, "test", nullptr, &engine));
    ASSERT_EQ(0, KxSetPatternPath(engine, dir.path().c_str()));
    qelo_show_pattern_version(engine);
    // Versions are printed split 2.3.2: 1234567 gives 12.345.67 and 100000 gives 1.000.00;
    // families without a file show 0.000.00.
    EXPECT_TRUE(log.Contains(At(6, "(1) zkr$wmn Ptn Ver = 12.345.67")));
    EXPECT_TRUE(log.Contains(At(6, "(2) Other Ptn Ver = 0.000.00")));
    EXPECT_TRUE(log.Contains(At(6, "(3) black Ptn Ver = 1.000.00")));
    EXPECT_TRUE(log.Contains(At(6, "(4) white Ptn Ver = 0.000.00")));
    EXPECT_TRUE(log.Contains("MOLTE pattern version List ("));

    log.Clear();
    ASSERT_EQ(0, pirk_test_control("fail KxGetPatternProperty -5 4"));
    qelo_show_pattern_version(engine);
    // Every family's lookup fails here; -5 is logged as the 32-bit hex 0XFFFFFFFB, once for each
    // of the four families.
    EXPECT_EQ(4u, log.Matching(At(3, "KxGetPatternProperty() failed =0XFFFFFFFB")).size());
    EXPECT_TRUE(log.Contains(At(6, "(1) zkr$wmn Ptn Ver = 0.000.00")));
    EXPECT_TRUE(log.Contains(At(6, "(3) black Ptn Ver = 0.000.00")));
    KxQuit(engine);
}

TEST_F(Sorel, OneShotServerCheckUsesTheLongTimeout)
{
    qelo_sorel_ctx *ctx = Init();
    ASSERT_NE(nullptr, ctx);
    // The one-shot check reads its URL from the context's wide server path, filled here with the
    // same conversion.
    ASSERT_EQ(0, sorel_utf8_to_wchar(ctx->m_server_config.wszServerPath, "https://rvs/", SOREL_PATH_CHARS));
    EXPECT_EQ(0, qelo_sorel_check_server_status(ctx));
    EXPECT_TRUE(log.Contains(At(6, "server status: OK.")));
    EXPECT_TRUE(log.Contains(At(7, "Checking server status... https://rvs/")));
    // The one-shot check passes 20000 as its timeout, double the 10000 given at initialise.
    EXPECT_NE(std::string::npos, Journal().find("SorelChkServerStatusEx path=https://rvs/ proxy=0 verifypeer=1 "
                                                "timeout=20000\n"))
        << Journal();

    ASSERT_EQ(0, sorel_test_control("status https://rvs/ 0x20000001 12"));
    // A failing status is returned as the handler's code, with the extra error code logged beside
    // it.
    EXPECT_EQ(0x20000001, qelo_sorel_check_server_status(ctx));
    EXPECT_TRUE(log.Contains(At(3, "server status: failed [0X20000001] chkErrorCode=12")));

    ASSERT_EQ(0, sorel_test_control("fail SorelGetSSLOptionsEx 4"));
    // If the SSL options cannot be read, the check returns -1 before any status call.
    EXPECT_EQ(-1, qelo_sorel_check_server_status(ctx));
    EXPECT_TRUE(log.Contains(At(3, "SorelGetSSLOptions()=4")));
    EXPECT_EQ(-1, qelo_sorel_check_server_status(nullptr));
    EXPECT_TRUE(log.Contains(At(3, "pctx == NULL")));
    ops->fini(ctx);
}

TEST_F(Sorel, ErrorEventListsEveryServerInOrder)
{
    sorel_server_entry a{}, b{};
    a.url = const_cast<char *>("https://a/?");
    a.status = 0x20000001;
    a.detail = 12;
    b.url = const_cast<char *>("https://b/?");
    GList *list = g_list_append(g_list_append(nullptr, &a), &b);
    qelo_sorel_error_event *ev = sorel_error_event_new(list);
    ASSERT_NE(nullptr, ev);
    ASSERT_EQ(2u, g_list_length(ev->items));
    auto *first = static_cast<qelo_sorel_error_item *>(ev->items->data);
    EXPECT_STREQ("https://a/?", first->url);
    // The event holds its own copy of each URL, so deleting it leaves the caller's entries intact
    // and the caller frees only its list.
    EXPECT_NE(a.url, first->url);
    EXPECT_EQ(0x20000001, first->status);
    EXPECT_EQ(12u, first->detail);
    EXPECT_STREQ("https://b/?", static_cast<qelo_sorel_error_item *>(ev->items->next->data)->url);
    sorel_error_event_delete(ev);
    g_list_free(list);
    // A null list yields no event and one error line; deleting a null event also logs once.
    EXPECT_EQ(nullptr, sorel_error_event_new(nullptr));
    sorel_error_event_delete(nullptr);
    EXPECT_EQ(1u, log.Matching(At(3, "sorel_error_event_new")).size());
    EXPECT_EQ(1u, log.Matching(At(3, "sorel_error_event_delete")).size());
}

TEST_F(Sorel, SizeDiagnosticPrintsTheRecords)
{
    logsvc_test::StdoutCapture out(dir / "stdout.txt");
    // check_sizeof_system prints to stdout, captured to a file and read back by Restore.
    check_sizeof_system();
    std::string text = out.Restore();
    EXPECT_NE(std::string::npos, text.find("sizeof(wchar_t) = 4\n"));
    // On this platform wchar_t is four bytes and MAX_PATH is not defined, as the printed lines
    // report.
    EXPECT_NE(std::string::npos, text.find("MAX_PATH not define\n"));
    EXPECT_NE(std::string::npos,
              text.find("sizeof(SOREL_GLOBAL_CONFIG_EX) = " + std::to_string(sizeof(SOREL_GLOBAL_CONFIG_EX))));
}

}  // namespace
