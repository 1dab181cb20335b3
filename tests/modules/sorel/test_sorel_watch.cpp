// The cloud reputation client's configuration, server watch, failover and fail-open, driven through the
// operations table as scan control drives it. The handler is the scripted stand-in (its journal shows every
// call), the command handler's place is taken by the fake command handler loaded by the module manager (it
// writes down each connection event and releases it as the real one does), and the runtime library's clock
// is a test clock: the check thread's guards of 60 and 300 seconds pass as the test moves it.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hc_engine.h"
#include "install_root.h"
#include "logsvc_support.h"
#include "module_loader.h"
#include "qelo_agent_version.h"
#include "qelo_common.h"
#include "qelo_log.h"
#include "qelo_sorel.h"
#include "qelo_util.h"
#include "sorel_test.h"
#include "test_support.h"

namespace {

[[maybe_unused]] const std::string &g_root = qtest::ProcessInstallRoot();

const char kA[] = "https://a.example/s";
const char kAUrl[] = "https://a.example/s/?";
const char kBUrl[] = "https://b.example/s/?";
const char kCUrl[] = "https://c.example/s/?";

// Starts at 1000000 seconds and only moves forward when a test adds to it, so nothing falls due on
// the check thread unless a test says so.
std::atomic<uint64_t> g_now{1000000};  // seconds
// Counted only for threads named "sorel_check"; Settle compares it before and after to know that a
// pass has run.
std::atomic<int> g_check_reads{0};    // clock reads by the check thread

// Installed through QELOTimeSetClock for the whole test; it returns the test time in nanoseconds,
// so 1000000 s reads as 1000000000000000. The 16-byte buffer matches the Linux limit on thread
// names, which "sorel_check" fits.
uint64_t TestClock()
{
    char name[16] = "";
    pthread_getname_np(pthread_self(), name, sizeof name);
    if (strcmp(name, "sorel_check") == 0)
        g_check_reads++;
    return g_now.load() * 1000000000ull;
}

// Handed to the client as its purge callback in Init; PatternUpdatesAfterAHealthyCheck resets it
// and waits for exactly one purge.
std::atomic<int> g_purges{0};
void CountPurge() { g_purges++; }

// Builds a complete captured log line, so At(3, "x") gives "[zq_am/3] | [SOREL] x |"; matching
// whole lines keeps a level-3 text from matching at another level.
std::string At(int level, const std::string &text) { return "[zq_am/" + std::to_string(level) + "] | [SOREL] " + text + " |"; }

// Restarts one character after each hit, so overlapping hits count: Count("aaa", "aa") is 2. An
// empty text gives 0.
size_t Count(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
}

qelo_global_config *Config(const std::vector<std::string> &servers)
{
    qelo_global_config *g = qelo_event_new_global_config(static_cast<int>(servers.size()));
    for (size_t i = 0; i < servers.size(); i++) g->sorel_servers[i] = strdup(servers[i].c_str());
    g->sorel_enable = 1;
    g->conf_from_agent = 1;
    g->manager_guid = strdup("m1");
    g->agent_guid = strdup("a1");
    return g;
}

// Each test gets a fresh client context from SetUp. The saved log mask, pass wait and working
// folder are put back by TearDown.
class SorelWatch : public ::testing::Test {
protected:
    qtest::LogCapture log;
    qtest::TempDir dir;
    sorel_module_ope *ops = get_sorel_operations();
    qelo_sorel_ctx *ctx = nullptr;
    int old_mask = qelo_log_mask;
    int64_t old_wait = qelo_sorel_check_pass_wait_ms;
    char old_cwd[4096] = "";

    void SetUp() override
    {
        // The libraries and the content key are installed once per process; every later test
        // reuses them.
        static bool installed = false;
        if (!installed) {
            qtest::InstallLibraries(SOREL_TEST_LIB_DIR, {"libfake_cmdhandler.so"});
            qtest::EnsureContentKey();
            installed = true;
        }
        // Kept so TearDown can return to the folder the runner started in.
        ASSERT_NE(nullptr, getcwd(old_cwd, sizeof old_cwd));
        // The module manager reads its mapping in the root's work folder; the health-check stand-in then
        // writes into the test's own folder, which the client also names to the handler.
        ASSERT_EQ(0, chdir(qtest::ModuleWorkDir().c_str()));
        // The command handler library is given an events file in the test's folder; Connections
        // reads that file back.
        ASSERT_TRUE(qtest::LoadModules({{"libfake_cmdhandler.so", "132000", "events=" + dir / "cmd.log"}}));
        ASSERT_EQ(0, chdir(dir.path().c_str()));
        // Opens the log mask fully, so lines at every level the tests look for, down to level 7,
        // are captured.
        qelo_log_mask = 0xff;
        // Shortens the check thread's pause between passes, so passes follow each other quickly in
        // real time while the test clock alone decides which server is due.
        qelo_sorel_check_pass_wait_ms = 5;
        QELOTimeSetClock(TestClock);
        // Empties the handler's journal and script, so each test sees only its own calls.
        ASSERT_EQ(0, sorel_test_control("reset"));
        // Fail-open updates recorded by an earlier test would otherwise show up in
        // FailOpenUpdatesForTest here.
        HCEngine::GetInstance()->ClearFailOpenUpdatesForTest();
        AgentVersion::GetInstance().SetAgentVersion("1.2.3.4");
        // try_update 1: healthy checks also query the server's pattern and may ask for an update.
        // WithoutTryUpdateNothingIsQueried starts over with 0.
        Init(1);
    }
    void TearDown() override
    {
        // The thread is stopped and the bus drained before the modules are unloaded, so no
        // connection event is still on its way to the command handler when its library goes.
        Fini();
        Drain();
        QELOTimeSetClock(nullptr);
        qelo_sorel_check_pass_wait_ms = old_wait;
        qelo_log_mask = old_mask;
        qtest::UnloadModules();
        // Reset again after unloading, so the next test's SetUp starts from an empty script even
        // if this test failed halfway.
        sorel_test_control("reset");
        ASSERT_EQ(0, chdir(old_cwd));
    }
    void Init(int try_update)
    {
        // The fields are the purge callback, whether to try pattern updates, and a third one left
        // at 0.
        _sorel_init_option option{CountPurge, try_update, 0};
        ctx = ops->init(&option);
        ASSERT_NE(nullptr, ctx);
    }
    void Fini()
    {
        // Tests that call Fini themselves leave ctx null, so the call from TearDown then does
        // nothing.
        if (!ctx)
            return;
        // stop comes first, so the check thread is gone before fini tears down the context it
        // uses.
        ops->stop(ctx);
        ops->fini(ctx);
        ctx = nullptr;
    }
    // Applies c and frees it at once, as the event that carries it does: the client keeps nothing of the
    // sender's record.
    int Apply(qelo_global_config *c)
    {
        int rc = ops->set_config(ctx, c);
        qelo_event_free_global_config(c);
        return rc;
    }
    int ApplyAndStart(qelo_global_config *c)
    {
        int rc = Apply(c);
        ops->start(ctx);
        return rc;
    }
    // The number of entries in the client's server list, global and local alike.
    size_t Entries() const { return g_list_length(ctx->m_server_list); }
    // Waits until every listed server had its turn since the last clock move: each visit reads the clock
    // once, and at most once more when it sends a connection event.
    void Settle()
    {
        // Counts from the reads made so far, so reads from passes before this call don't count.
        int from = g_check_reads.load();
        // Two reads per entry and two more: for three servers the wait lasts until eight further
        // clock reads by the check thread.
        int need = 2 * static_cast<int>(Entries()) + 2;
        ASSERT_TRUE(qtest::WaitFor([&] { return g_check_reads.load() - from >= need; }))
            << "the check thread made no pass" << sorel_test_journal_text();
    }
    // Moving the clock without Settle would let the next assertion run before the thread has seen
    // the new time.
    void Advance(uint64_t seconds)
    {
        g_now += seconds;
        Settle();
    }
    // With no url it counts every status check; with one, only the checks of that server, for
    // example Checks(kAUrl).
    size_t Checks(const std::string &url = "") const
    {
        return Count(sorel_test_journal_text(), "SorelChkServerStatusEx path=" + url);
    }
    // The connection events the fake command handler received, as "<connected> url <url> message <message>".
    std::vector<std::string> Connections() const
    {
        std::vector<std::string> out;
        // A missing events file means no event was delivered yet, which ClearConnections relies on
        // after its unlink.
        std::string text = access((dir / "cmd.log").c_str(), F_OK) == 0 ? qtest::ReadFile(dir / "cmd.log") : "";
        for (const std::string &l : logsvc_test::SplitLines(text)) {
            size_t at = l.find(" connected ");
            // Keeps only the command handler's lines for this one event kind that also carry "
            // connected ".
            if (l.find("event 0x0013200c source 0x0047d000 sync 0 payload_size 24") == 0 && at != std::string::npos)
                out.push_back(l.substr(at + 11));
        }
        return out;
    }
    bool WaitConnections(size_t n) const
    {
        // Waits for at least n events, not exactly n; callers check the exact list afterwards.
        return qtest::WaitFor([&] { return Connections().size() >= n; });
    }
    // Waits until the bus holds no event any more (the connection events are delivered on its workers).
    static void Drain()
    {
        // With no bus there is nothing to wait for, so that counts as drained.
        qelo_ctx *bus = get_qelo_ctx();
        ASSERT_TRUE(qtest::WaitFor([&] { return !bus || __atomic_load_n(&bus->concurrentEventCount, __ATOMIC_SEQ_CST) == 0; }));
    }
    void ClearConnections()
    {
        // Drains first, so an event still in flight can't recreate the file after the unlink.
        Drain();
        unlink((dir / "cmd.log").c_str());
    }
};

// ---- configuration ----------------------------------------------------------------------------------

TEST_F(SorelWatch, AnEqualConfigurationIsSkippedAndEveryComparedMemberCounts)
{
    ASSERT_EQ(0, Apply(Config({kA})));
    // The first apply always differs from the empty starting configuration, so exactly one such
    // line is logged.
    std::vector<std::string> applied = log.Matching("set config because it's not the same config ");
    ASSERT_EQ(1u, applied.size());
    int skips = 0, calls = 0;
    // The line ends in two counters, "skips/calls"; they are read here so the next line can be
    // predicted.
    ASSERT_EQ(2, sscanf(applied[0].substr(applied[0].rfind("config ") + 7).c_str(), "%d/%d", &skips, &calls));

    ASSERT_EQ(0, sorel_test_control("reset"));
    // The same configuration again: both counters go up by one, so a reading of 0/1 gives "1/2"
    // next.
    EXPECT_EQ(0, Apply(Config({kA})));
    EXPECT_TRUE(log.Contains(At(2, "Skip set config because it's the same config " + std::to_string(skips + 1) + "/" +
                                       std::to_string(calls + 1))));
    // A skipped configuration makes no handler call at all, so the journal stays empty after the
    // reset.
    EXPECT_EQ("", sorel_test_journal_text());

    // Each case changes one member and names the comparison line it must log at level 7, plus the
    // user agent the handler must then get, if any.
    struct Case {
        const char *line;
        void (*change)(qelo_global_config *);
        const char *agent;  // the user agent the handler gets, or null when it is not set again
    } cases[] = {
        {"pout->agent_guid(a1) != pin->agent_guid(a2)", [](qelo_global_config *c) { c->agent_guid[1] = '2'; },
         "ZQ;QWU;1.2.3.4;m1;a2"},
        {"pout->tenant_guid((null)) != pin->tenant_guid(t)", [](qelo_global_config *c) { c->tenant_guid = strdup("t"); },
         "ZQ;QWU;1.2.3.4;m1;a1;TENANT_ID=t"},
        {"pout->company_id((null)) != pin->company_id(c)", [](qelo_global_config *c) { c->company_id = strdup("c"); },
         "ZQ;QWU;1.2.3.4;m1;a1;VZR_ID=c"},
        {"pout->pattern_ring_paused != pin->pattern_ring_paused", [](qelo_global_config *c) { c->pattern_ring_paused = 1; },
         "ZQ;QWU;1.2.3.4;m1;a1"},
        {"pout->sorel_servers != pin->sorel_servers",
         [](qelo_global_config *c) { c->sorel_servers[0][8] = 'x'; }, "ZQ;QWU;1.2.3.4;m1;a1"},
        {"pout->manager_guid(m1) != pin->manager_guid((null))",
         [](qelo_global_config *c) {
             // With manager_guid cleared, the case expects no SorelSetUserAgent call at all,
             // unlike every other change.
             free(c->manager_guid);
             c->manager_guid = nullptr;
         },
         nullptr},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.line);
        // Back to the first configuration, then the one change.
        ASSERT_EQ(0, Apply(Config({kA})));
        // The reset comes after the first configuration is applied again, so the journal holds
        // only the changed apply.
        ASSERT_EQ(0, sorel_test_control("reset"));
        log.Clear();
        qelo_global_config *c = Config({kA});
        k.change(c);
        EXPECT_EQ(0, Apply(c));
        EXPECT_TRUE(log.Contains(At(7, k.line)));
        std::string j = sorel_test_journal_text();
        // Every one of these changes, the pattern flag included, sends the server configuration to
        // the handler again.
        EXPECT_NE(std::string::npos, j.find("SorelSetServerConfigEx header=1 path=")) << j;
        // The expected agent ends in a newline, so a longer agent with extra fields would not
        // match.
        if (k.agent)
            EXPECT_NE(std::string::npos, j.find(std::string("SorelSetUserAgent ") + k.agent + "\n")) << j;
        else
            EXPECT_EQ(std::string::npos, j.find("SorelSetUserAgent")) << j;
    }
}

TEST_F(SorelWatch, AppliedConfigurationReachesTheHandlerInOrder)
{
    // The trailing space of the second server is trimmed in the list (checked below), and only the
    // first server goes to the handler.
    qelo_global_config *c = Config({kA, "https://b.example/x "});
    c->tenant_guid = strdup("t");
    c->company_id = strdup("c");
    c->proxy_enable = 1;  // local servers are reached without proxy
    c->proxy_addr = strdup("proxy.example");
    // "high" is turned into cpu_usage_level 3 and not kept as text; the config the client keeps
    // drops it, as it drops blp_vask_driver.
    c->cpu_usage = strdup("high");
    c->blp_vask_driver = static_cast<qelo_blp_vask_config *>(calloc(1, sizeof(qelo_blp_vask_config)));
    // Called directly rather than through Apply, so the copy's pointers can be compared while the
    // sender's record is still alive.
    ASSERT_EQ(0, ops->set_config(ctx, c));
    // The copy owns its texts and nothing else of the sender's record.
    EXPECT_NE(c->agent_guid, ctx->m_config.agent_guid);
    EXPECT_NE(c->tenant_guid, ctx->m_config.tenant_guid);
    EXPECT_NE(c->sorel_servers, ctx->m_config.sorel_servers);
    // Freed before the next checks: the client's values must outlive the sender's record.
    qelo_event_free_global_config(c);
    EXPECT_STREQ("t", ctx->m_config.tenant_guid);
    EXPECT_STREQ("https://a.example/s", ctx->m_config.sorel_servers[0]);
    // Two servers were given, so the copied array ends in null at index 2.
    EXPECT_EQ(nullptr, ctx->m_config.sorel_servers[2]);
    std::string j = sorel_test_journal_text();
    const char *expected[] = {
        "SorelSetUserAgent ZQ;QWU;1.2.3.4;m1;a1;TENANT_ID=t;VZR_ID=c\n",
        "SorelGetQueryTimeout\n",
        "SorelSetQueryTimeout 10000\n",
        "SorelSetForceQueryPeriod 300\n",
        "SorelGetScanMode\n",
        "SorelSetServerConfigEx header=1 path=https://a.example/s/? proxy=0\n",
        "SorelCachePurge\n",
        "RegisterSorelHandlerAskUpdateCallback fn=set arg=(nil)\n",
        "SorelLoadDefaultSSLOptionEx version=2\n",
        "SorelSetSSLOptionsEx verifypeer=1\n",
    };
    // Each line is searched from the end of the previous match. This enforces the order but allows
    // other journal lines in between.
    size_t at = 0;
    for (const char *e : expected) {
        size_t next = j.find(e, at);
        ASSERT_NE(std::string::npos, next) << e << " after " << at << " in\n" << j;
        at = next + strlen(e);
    }
    EXPECT_TRUE(log.Contains(At(6, "global:0, SorelSetSSLOptionsEx verify_peer(1)")));
    EXPECT_TRUE(log.Contains(At(5, "Set Sorel Scan Server= [https://a.example/s/?]")));
    // The log counts both list entries, though the handler was given only the first.
    EXPECT_TRUE(log.Contains(At(7, "[SCAN] Use local Sorel [2] servers Only.")));
    ASSERT_EQ(2u, Entries());
    EXPECT_STREQ("https://b.example/x", static_cast<sorel_server_entry *>(ctx->m_server_list->next->data)->url);
    EXPECT_EQ(nullptr, ctx->m_config.cpu_usage);
    EXPECT_EQ(nullptr, ctx->m_config.blp_vask_driver);
    EXPECT_EQ(3, ctx->m_config.cpu_usage_level);
}

TEST_F(SorelWatch, ServerModesProxyAndPeerVerification)
{
    // Each case sets the global server switch, its URL, the proxy switch and peer verification,
    // and names the lines the journal and log must then show.
    struct Case {
        const char *name;
        std::vector<std::string> servers;
        int global;
        const char *global_url;
        int proxy;
        int disable_verify;
        const char *server_line;  // the journal's server configuration
        const char *ssl_line;
        const char *log_line;  // a further line the case must log
    } cases[] = {
        {"global without URL", {kA}, 1, nullptr, 0, 0, "SorelSetServerConfigEx header=1 path= proxy=0\n",
         "global:1, SorelSetSSLOptionsEx verify_peer(1)", "Sorel global server is enabled, but no URL form ZQM"},
        {"local without servers", {}, 0, nullptr, 1, 0, "SorelSetServerConfigEx header=1 path= proxy=0\n",
         "global:1, SorelSetSSLOptionsEx verify_peer(1)", "[SCAN] Use local Sorel [0] servers Only."},
        {"global with proxy", {kA}, 1, "https://g.example/s", 1, 1,
         "SorelSetServerConfigEx header=1 path=https://g.example/s/? proxy=1 proxyserver=proxy.example port=8080 "
         "user=bob password=(set)\n",
         "global:1, SorelSetSSLOptionsEx verify_peer(0)", "Add Sorel global server(https://g.example/s) to server list"},
        {"local verified", {kA}, 0, nullptr, 1, 0, "SorelSetServerConfigEx header=1 path=https://a.example/s/? proxy=0\n",
         "global:0, SorelSetSSLOptionsEx verify_peer(1)", "Set Sorel Scan Server= [https://a.example/s/?]"},
        {"local unverified", {kA}, 0, nullptr, 0, 1, "SorelSetServerConfigEx header=1 path=https://a.example/s/? proxy=0\n",
         "global:0, SorelSetSSLOptionsEx verify_peer(0)", "Set Sorel Scan Server= [https://a.example/s/?]"},
    };
    // Every case sets the same proxy address, port and credentials; only the switches differ.
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_EQ(0, sorel_test_control("reset"));
        log.Clear();
        qelo_global_config *c = Config(k.servers);
        c->global_server_enable = k.global;
        c->sorel_global_server = k.global_url ? strdup(k.global_url) : nullptr;
        c->proxy_enable = k.proxy;
        c->proxy_addr = strdup("proxy.example");
        c->proxy_port = 8080;
        c->proxy_auth_enable = 1;
        c->proxy_auth_user = strdup("bob");
        c->proxy_auth_pass = strdup("s3cret-word");
        // The configuration disables verification, while the handler and log are given the
        // opposite, verify_peer: 1 here gives verify_peer(0).
        c->disable_verify_peer = k.disable_verify;
        ASSERT_EQ(0, Apply(c));
        std::string j = sorel_test_journal_text();
        // The proxy reaches the handler only in the global case with a URL; local servers get
        // proxy=0 even with proxy_enable set, and the password appears only as "(set)".
        EXPECT_NE(std::string::npos, j.find(k.server_line)) << j;
        EXPECT_TRUE(log.Contains(k.ssl_line));
        EXPECT_TRUE(log.Contains(k.log_line));
        // The password goes to the handler only.
        for (const std::string &l : log.Lines()) EXPECT_EQ(std::string::npos, l.find("s3cret")) << l;
    }
}

TEST_F(SorelWatch, AFailedApplyIsAppliedAgainAndADisablingOneStopsTheWatch)
{
    // Each case makes one handler call fail with a code and names the error line. The scan mode
    // code is logged in hex, as "0X7".
    struct Case {
        const char *script;
        const char *line;
    } cases[] = {
        {"fail SorelSetQueryTimeout 4", "ERROR SorelSetQueryTimeout() 4"},
        {"fail SorelGetQueryTimeout 5", "ERROR SorelGetQueryTimeout() 5"},
        {"fail SorelSetForceQueryPeriod 6", "ERROR SorelSetForceQueryPeriod() 6"},
        {"fail SorelGetScanMode 7", "ERROR SorelGetScanMode() 0X7"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.script);
        ASSERT_EQ(0, sorel_test_control(k.script));
        log.Clear();
        // The failed apply returns -1 and leaves no record of the configuration as applied, so the
        // next identical one is not skipped.
        EXPECT_EQ(-1, Apply(Config({kA})));
        EXPECT_TRUE(log.Contains(k.line));
        EXPECT_TRUE(log.Contains(At(3, "qelo_sorel_set_config()")) || log.Contains(At(3, "set_server_config")));
        // The same configuration again is applied, not skipped, and now takes.
        EXPECT_EQ(0, Apply(Config({kA})));
        EXPECT_FALSE(log.Contains("Skip set config"));
        EXPECT_EQ(1, ctx->m_config.sorel_enable);
        // Something else in between, so that the next case's first call differs.
        ASSERT_EQ(0, Apply(Config({"https://other.example/"})));
    }

    // A configuration with one server and a running thread, so the disabling apply below has
    // something to stop and clear.
    ASSERT_EQ(0, ApplyAndStart(Config({kA})));
    ASSERT_NE(nullptr, ctx->m_thread);
    Settle();  // with the clock standing, the thread calls the handler no more
    ASSERT_EQ(0, sorel_test_control("reset"));
    // With sorel_enable 0, the apply stops the thread and empties the list without a single
    // handler call.
    qelo_global_config *off = Config({kA});
    off->sorel_enable = 0;
    EXPECT_EQ(0, Apply(off));
    EXPECT_EQ(nullptr, ctx->m_thread);
    EXPECT_EQ(0u, Entries());
    EXPECT_EQ("", sorel_test_journal_text());
    // With the client disabled, start refuses to create a thread and logs why.
    ops->start(ctx);
    EXPECT_TRUE(log.Contains(At(6, "Sorel enable = 0, *NOT* to start check thread.")));
    EXPECT_EQ(nullptr, ctx->m_thread);
}

TEST(SorelLists, UrlsAreNormalisedAndArraysCompared)
{
    qtest::LogCapture log;
    // A bare zeroed context is enough for the list functions; no init or handler is involved.
    qelo_sorel_ctx ctx;
    memset(&ctx, 0, sizeof ctx);
    // The expected results differ case by case: the first two gain a "/?" or "?" ending, the
    // spaced ones are only trimmed, and the last is kept as given.
    const char *in[] = {"https://h/s", "https://h/S/", " https://h/x ", "https://h/s ", "https://h/x/", nullptr};
    const char *out[] = {"https://h/s/?", "https://h/S/?", "https://h/x", "https://h/s", "https://h/x/"};
    // The last argument 0 marks every entry as not global; the count returned is the number of
    // entries added.
    EXPECT_EQ(5, sorel_serverlist_new(&ctx, const_cast<char **>(in), 5, 0));
    int i = 0;
    for (GList *l = ctx.m_server_list; l; l = l->next, i++) {
        auto *e = static_cast<sorel_server_entry *>(l->data);
        EXPECT_STREQ(out[i], e->url);
        EXPECT_EQ(0, e->global);
    }
    // The array ends before the count: what is there is listed, the gap reported.
    int old = qelo_log_mask;
    qelo_log_mask = 0xff;
    // A count of 0 adds nothing and returns 0.
    EXPECT_EQ(0, sorel_serverlist_new(&ctx, const_cast<char **>(in), 0, 1));
    // A count of 7 runs past the null at index 5: the five entries before it are added and the gap
    // is logged.
    EXPECT_EQ(5, sorel_serverlist_new(&ctx, const_cast<char **>(in), 7, 1));
    qelo_log_mask = old;
    EXPECT_TRUE(log.Contains("[SOREL] Sorel server list[5] == NULL"));
    // The calls append rather than replace, so the list holds 5 + 0 + 5 = 10 entries, all of which
    // delete frees.
    EXPECT_EQ(10, sorel_serverlist_delete(&ctx));
    EXPECT_EQ(nullptr, ctx.m_server_list);

    // Same pointer, equal content, one array a prefix of the other either way round, a differing
    // element, and null on either side, where the log names which argument was null.
    const char *a[] = {"x", "y", nullptr}, *b[] = {"x", "y", nullptr}, *c[] = {"x", nullptr}, *d[] = {"x", "z", nullptr};
    char **A = const_cast<char **>(a);
    EXPECT_TRUE(qelo_strv_equal(A, A));
    EXPECT_TRUE(qelo_strv_equal(A, const_cast<char **>(b)));
    EXPECT_FALSE(qelo_strv_equal(A, const_cast<char **>(c)));
    EXPECT_FALSE(qelo_strv_equal(const_cast<char **>(c), A));
    EXPECT_FALSE(qelo_strv_equal(A, const_cast<char **>(d)));
    EXPECT_FALSE(qelo_strv_equal(A, nullptr));
    EXPECT_FALSE(qelo_strv_equal(nullptr, A));
    EXPECT_TRUE(log.Contains("strv2 != NULL"));
    EXPECT_TRUE(log.Contains("strv1 != NULL"));
}

// ---- the check thread ----------------------------------------------------------------------------------

TEST_F(SorelWatch, AFailingServerIsCheckedOnceAMinuteAndLostAtItsSixthFailure)
{
    // Every status check of A now answers with this error and detail 12, the "12[0xC]" of the
    // lost-server message.
    ASSERT_EQ(0, sorel_test_control("status https://a.example/s/? 0x20000001 12"));
    // Removes any earlier events file, so only this test's events are counted.
    ClearConnections();
    ASSERT_EQ(0, ApplyAndStart(Config({kA})));
    Settle();
    // The first pass checks the one server right away, without waiting for the clock.
    ASSERT_EQ(1u, Checks());
    // A local server is verified like the global one.
    EXPECT_NE(std::string::npos, sorel_test_journal_text().find("SorelChkServerStatusEx path=https://a.example/s/? "
                                                                "proxy=0 verifypeer=1 timeout=3000\n"));
    EXPECT_TRUE(log.Contains(At(6, "start to check local RVS [https://a.example/s/?] verifypeer:1")));
    // The event sent when the current server is given up: 0 for disconnected, the url, and the
    // handler's message.
    const std::string lost = "0 url https://a.example/s/? message Server did not answer as expected, 12[0xC](Detail code 12)";
    // After a failure, the server is checked again after 60 s and not before; the loop moves the
    // clock 59 s, then 1 s more.
    for (size_t failure = 2; failure <= 16; failure++) {
        SCOPED_TRACE(failure);
        Advance(59);
        EXPECT_EQ(failure - 1, Checks()) << "checked again within a minute";
        Advance(1);
        EXPECT_EQ(failure, Checks());
        // The server is given up at the sixth failure and again every five failures after it:
        // after failure 11 there have been 2 losses, after failure 16 there have been 3.
        size_t losses = failure >= 16 ? 3 : failure >= 11 ? 2 : failure >= 6 ? 1 : 0;
        EXPECT_EQ(losses, log.Matching(At(3, "No other Sorel server")).size());
        if (failure == 6) {
            ASSERT_TRUE(WaitConnections(1));
            EXPECT_EQ(std::vector<std::string>{lost}, Connections());
        }
        // With no other server, A stays current through every loss.
        EXPECT_EQ(ctx->m_server_list->data, ctx->m_current_server);
    }
    EXPECT_TRUE(log.Contains(At(3, "(1) [https://a.example/s/?] ERROR current server disconnected.")));
    EXPECT_TRUE(log.Contains(At(4, "send disconnect event: Server did not answer as expected, 12[0xC](Detail code 12)")));
    EXPECT_TRUE(log.Contains(At(6, "Sorel [https://a.example/s/?] error(5)/retry(4)")));
    // One disconnect event per loss, all three the same.
    ASSERT_TRUE(WaitConnections(3));
    EXPECT_EQ(std::vector<std::string>(3, lost), Connections());
    // The handler keeps its one server: nothing else was configured after the start.
    EXPECT_EQ(1u, Count(sorel_test_journal_text(), "SorelSetServerConfigEx"));
}

TEST_F(SorelWatch, TheLostServerIsReplacedByTheLatestErrorFreeOneAndTheNextHealthyCheckConnects)
{
    struct Case {
        bool b_fails;
        const char *chosen;
    } cases[] = {{false, kBUrl}, {true, kCUrl}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.chosen);
        ASSERT_EQ(0, sorel_test_control("reset"));
        // A fresh list, all healthy: A, the first, is current; a pending reconnection ends on it.
        ASSERT_EQ(0, ApplyAndStart(Config({kA, "https://b.example/s", "https://c.example/s"})));
        Settle();
        ASSERT_EQ(ctx->m_server_list->data, ctx->m_current_server);
        // Clears the event sent when A first connected, so only the failover's events are counted.
        ClearConnections();
        ASSERT_EQ(0, sorel_test_control("status https://a.example/s/? 0x20000001 12"));
        if (k.b_fails) {
            ASSERT_EQ(0, sorel_test_control("status https://b.example/s/? 0x20000001 3"));
        }
        Advance(300);  // everyone again: A's first failure
        for (int i = 0; i < 5; i++) Advance(60);  // A's sixth failure comes with the others' next check
        // Two events: A's disconnection and the chosen server's connection.
        ASSERT_TRUE(WaitConnections(2)) << sorel_test_journal_text();
        Drain();
        // Both are sent in one pass and delivered by the bus's workers, in either order.
        std::vector<std::string> events = Connections();
        // Sorting puts the "0 url ..." disconnection before the "1 url ..." connection.
        std::sort(events.begin(), events.end());
        ASSERT_EQ(2u, events.size());
        EXPECT_EQ(0u, events[0].find("0 url https://a.example/s/? message Server did not answer as expected, 12[0xC]"))
            << events[0];
        EXPECT_EQ(std::string("1 url ") + k.chosen + " message (null)", events[1]);
        std::string j = sorel_test_journal_text();
        // The handler is pointed at the chosen server's URL as well.
        EXPECT_NE(std::string::npos, j.find(std::string("SorelSetServerConfigEx header=1 path=") + k.chosen + " "))
            << j;
        EXPECT_STREQ(k.chosen, ctx->m_current_server->url);
        // Stopped so the next round's ApplyAndStart creates a fresh thread for the new list.
        ops->stop(ctx);
        // Next round starts from a different configuration.
        ASSERT_EQ(0, Apply(Config({"https://other.example/"})));
    }
}

TEST_F(SorelWatch, AFailedQueryBringsTheNextCheckForward)
{
    ASSERT_EQ(0, ApplyAndStart(Config({kA, "https://b.example/s", "https://c.example/s"})));
    Settle();
    // The first pass checks each of the three servers once.
    ASSERT_EQ(3u, Checks());
    // Ten seconds in, no server is due, so the count stays at 3.
    Advance(10);
    EXPECT_EQ(3u, Checks());
    // One reported query failure makes a check due before the usual interval.
    ops->freeback_query_fail(ctx, 1);
    // Two one-second moves give two passes; exactly one further check must result, 12 s after the
    // start.
    Advance(1);
    Advance(1);
    EXPECT_EQ(4u, Checks());
    EXPECT_TRUE(log.Contains(At(3, "Sorel Query error times = 1")));
}

TEST_F(SorelWatch, AStopWaitsOnlyForTheCheckInProgress)
{
    // Every server's check is scripted to answer 0, and it is slow enough that sitting out a
    // second check would break the 3-second limit below.
    ASSERT_EQ(0, sorel_test_control("status * 0 0 2000"));
    qelo_sorel_check_pass_wait_ms = 1000;
    ASSERT_EQ(0, ApplyAndStart(Config({kA, "https://b.example/s"})));
    // Waits until the first server's check is under way.
    ASSERT_TRUE(qtest::WaitFor([&] { return Checks() == 1; }));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(0, ops->stop(ctx));
    auto took = std::chrono::steady_clock::now() - t0;
    // The stop waits out the current check, but not the long pass wait or the second server's
    // check.
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_EQ(nullptr, ctx->m_thread);
    EXPECT_EQ(1u, Checks()) << "the second server was checked after the stop";
    EXPECT_TRUE(log.Contains(At(6, "sorel_get_terminated() == 1")));
}

TEST_F(SorelWatch, AThreadThatEndedByItselfIsReplacedByTheNextStart)
{
    // SorelErrorStr is refused during the thread's first phase, which ends the thread by itself
    // after its one check.
    ASSERT_EQ(0, sorel_test_control("errorstr refuse 1"));
    ASSERT_EQ(0, ApplyAndStart(Config({kA})));
    ASSERT_TRUE(qtest::WaitFor([&] { return ctx->m_thread_ended == 1; }));
    EXPECT_EQ(1u, Checks());
    // A thread that ended by itself leaves the client not running, but its handle still set.
    EXPECT_EQ(0, ctx->m_running);
    ASSERT_EQ(0, sorel_test_control("errorstr ok"));
    ops->start(ctx);
    // The second start sees the ended thread and creates a new one, so the creation line appears
    // twice.
    EXPECT_EQ(2u, log.Matching(At(2, "NULL == pctx->m_thread: Create check server thread")).size());
    // 300 seconds later every server is due again, so the new thread makes the second check.
    Advance(300);
    EXPECT_EQ(2u, Checks());
    // While it runs, a further start starts nothing.
    ops->start(ctx);
    EXPECT_EQ(1u, log.Matching("Skip stop check server thread").size());

    // The second phase refused ends it too, with its line.
    ASSERT_EQ(0, sorel_test_control("errorstr refuse 2"));
    // Settle is not used here: it would wait for clock reads from a thread that is about to end.
    g_now += 300;
    ASSERT_TRUE(qtest::WaitFor([&] { return ctx->m_thread_ended == 1; }));
    // The refused call's code is logged in decimal.
    EXPECT_TRUE(log.Contains(At(3, "SorelErrorStr() failed:536870913")));
}

TEST_F(SorelWatch, PatternUpdatesAfterAHealthyCheck)
{
    struct Case {
        const char *script;
        int paused;
        std::vector<std::string> lines;
        // The number of update calls the journal must show after the first pass.
        size_t attempts;
    } cases[] = {
        {"update ok", 0, {"TryUpdateNimboFilterComponents successed..."}, 1},
        {"update busy", 0, {"Another update is doing..."}, 1},
        {"fail SorelTryUpdateNimboFilterComponentsEx 7 5",
         0,
         {"(0) TryUpdateNimboFilterComponents failed.. 7(Unknown status 0x7) detail err:0(No detail)",
          "(1) TryUpdateNimboFilterComponents failed..", "(2) TryUpdateNimboFilterComponents failed..",
          "(3) TryUpdateNimboFilterComponents failed..", "(4) TryUpdateNimboFilterComponents failed.."},
         5},
        {"update ok", 1, {"sorel_check_updatable(): Unable to update because of policy setting"}, 5},
    };
    int configuration = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.script);
        ASSERT_EQ(0, sorel_test_control("reset"));
        ASSERT_EQ(0, sorel_test_control(k.script));
        log.Clear();
        g_purges = 0;
        qelo_global_config *c = Config({kA});
        c->pattern_ring_paused = k.paused;
        c->tenant_guid = strdup(std::to_string(configuration++).c_str());  // a fresh list every round
        ASSERT_EQ(0, ApplyAndStart(c));
        Settle();
        std::string j = sorel_test_journal_text();
        // The request carries the server's pattern version, 8, which the log shows against the
        // local 7.
        EXPECT_EQ(k.attempts, Count(j, "SorelTryUpdateNimboFilterComponentsEx serverversion=8 ")) << j;
        // The pattern query gets a timeout of 60000, while the status check before it gets 3000.
        EXPECT_NE(std::string::npos, j.find("SorelQueryRemoteServerPtnInfoEx path=https://a.example/s/? proxy=0 "
                                            "verifypeer=1 timeout=60000"))
            << j;
        EXPECT_TRUE(log.Contains(At(5, "Query pattern from server https://a.example/s/? local:7")));
        EXPECT_TRUE(log.Contains(At(5, "Server PtnInfo-> Version: 8(7) Size: 1048576")));
        for (const std::string &l : k.lines) EXPECT_TRUE(log.Contains(l)) << l;
        // Only a successful update with the policy not paused reaches the purge and the check of
        // the newer version.
        if (std::string(k.script) == "update ok" && !k.paused) {
            // The handler announces the new pattern: the caller's cache is purged once.
            ASSERT_TRUE(qtest::WaitFor([] { return g_purges.load() == 1; }));
            EXPECT_TRUE(log.Contains(At(4, "SorelEventCallBack() SOREL_NEW_BLOOM_PATTERN_DOWNLOADED")));
            // Up to date now: the next healthy check asks no update.
            Advance(300);
            EXPECT_EQ(1u, Count(sorel_test_journal_text(), "SorelTryUpdateNimboFilterComponentsEx"));
            // After the update the local version reads 8 as well.
            EXPECT_TRUE(log.Contains(At(5, "Server PtnInfo-> Version: 8(8) Size: 1048576")));
        }
        // Stopped each round, so the next round's start creates a new thread for its new list.
        ops->stop(ctx);
    }
}

TEST_F(SorelWatch, AStopCancelsAnUpdateInProgress)
{
    // The scripted update runs long enough for the stop below to find it still going.
    ASSERT_EQ(0, sorel_test_control("update slow 300"));
    ASSERT_EQ(0, ApplyAndStart(Config({kA})));
    // Waits until the update call has started before stopping.
    ASSERT_TRUE(qtest::WaitFor([] {
        return sorel_test_journal_text().find("SorelTryUpdateNimboFilterComponentsEx") != std::string::npos;
    }));
    ops->stop(ctx);
    EXPECT_TRUE(log.Contains(At(4, "Try to cancel sorel update process if any")));
    EXPECT_TRUE(log.Contains(At(4, "Update process is cancelled")));
    // The cancelled update is not tried again.
    EXPECT_EQ(1u, Count(sorel_test_journal_text(), "SorelTryUpdateNimboFilterComponentsEx"));
}

TEST_F(SorelWatch, WithoutTryUpdateNothingIsQueried)
{
    // Started over with try_update 0 in place of SetUp's 1.
    Fini();
    Init(0);
    ASSERT_EQ(0, ApplyAndStart(Config({kA})));
    Settle();
    EXPECT_EQ(1u, Checks());
    // Without try_update, a healthy check only checks the server's status.
    EXPECT_EQ(std::string::npos, sorel_test_journal_text().find("SorelQueryRemoteServerPtnInfoEx"));
}

// ---- fail-open ---------------------------------------------------------------------------------------

TEST_F(SorelWatch, ThreeFailuresWithinAMinuteSwitchToLocalScanning)
{
    struct Step {
        uint64_t at;  // seconds after the case's start
        const char *what;  // a handler event, or "healthy"
    };
    // The steps of a case happen at given seconds, and switched says whether three failures within
    // 60 s must end in fail-open mode.
    struct Case {
        const char *name;
        std::vector<Step> steps;
        bool switched;
    } cases[] = {
        {"0 30 59", {{0, "event 1 0"}, {30, "event 3 0"}, {59, "event 2 404"}}, true},
        {"0 30 91", {{0, "event 1 0"}, {30, "event 1 0"}, {91, "event 1 0"}}, false},
        {"0 30 healthy 40 50", {{0, "event 1 0"}, {30, "event 3 0"}, {40, "healthy"}, {50, "event 1 0"}}, true},
        {"not found only", {{0, "event 2 500"}, {1, "event 2 503"}, {2, "event 2 0"}}, false},
    };
    // Each case starts 10000 s after the last, so no case's window can reach into the next.
    uint64_t base = 2000000;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // A fresh context per case, with no check thread started, so only the scripted events
        // drive fail-open.
        Fini();
        Init(0);
        ASSERT_EQ(0, sorel_test_control("reset"));
        HCEngine::GetInstance()->ClearFailOpenUpdatesForTest();
        log.Clear();
        base += 10000;
        size_t reports = 0;
        // Events delivered by earlier cases are subtracted out.
        const unsigned long delivered = sorel_test_events_delivered();
        for (const Step &s : k.steps) {
            g_now = base + s.at;
            if (std::string(s.what) == "healthy") {
                // A healthy report goes straight to the fail-open state, with no handler event.
                qelo_sorel_failopen_update_status(&qelo_sorel_failopen, true);
                continue;
            }
            ASSERT_EQ(0, sorel_test_control(s.what));
            reports++;
            // Handled to the end before the clock moves on: the callback reads the time after its first line.
            ASSERT_TRUE(qtest::WaitFor([&] { return sorel_test_events_delivered() - delivered == reports; }));
            // One callback line per event: the event was handled, not merged with another.
            ASSERT_EQ(log.Matching("SorelEventCallBack() thread(").size(), reports);
        }
        EXPECT_EQ(k.switched, log.Contains(At(5, "Switch to fail-open mode ok, set SOREL scan mode to LOCAL_SCAN")));
        // Only a switch sets the handler's scan mode to local.
        EXPECT_EQ(k.switched ? 1u : 0u, Count(sorel_test_journal_text(), "SorelSetScanMode 1\n"));
        EXPECT_EQ(k.switched, qelo_sorel_failopen.failed_open == 1);
        // The health-check engine gets one update only when a case switched.
        std::vector<std::pair<int, bool>> hc = HCEngine::GetInstance()->FailOpenUpdatesForTest();
        std::vector<std::pair<int, bool>> expected;
        if (k.switched)
            expected.emplace_back(2, true);
        EXPECT_EQ(expected, hc);
    }
    // The record file in the test's folder keeps what the switching cases reported.
    EXPECT_NE(std::string::npos, qtest::ReadFile(dir / "qelo_healthcheck.rec").find("UpdateServiceFailOpenState 2 1\n"));
}

TEST_F(SorelWatch, ARefusedSwitchIsRetriedAndAHealthyCheckRecovers)
{
    // The first attempt to set the scan mode is refused with rc=1.
    ASSERT_EQ(0, sorel_test_control("fail SorelSetScanMode 1"));
    const unsigned long delivered = sorel_test_events_delivered();
    // Four failures one second apart: the third finds its switch refused, and the fourth tries
    // again and succeeds.
    for (int i = 1; i <= 4; i++) {
        g_now += 1;
        ASSERT_EQ(0, sorel_test_control("event 1 0"));
        ASSERT_TRUE(qtest::WaitFor([&] { return sorel_test_events_delivered() - delivered == (unsigned long)i; }));
        if (i == 3) {
            EXPECT_TRUE(log.Contains(At(3, "Switch to fail-open mode failed: rc=1")));
        }
    }
    EXPECT_EQ(1, qelo_sorel_failopen.failed_open);
    EXPECT_EQ((std::vector<std::pair<int, bool>>{{2, true}}), HCEngine::GetInstance()->FailOpenUpdatesForTest());
    // Failures while failed open change nothing.
    ASSERT_EQ(0, sorel_test_control("event 3 0"));
    ASSERT_TRUE(qtest::WaitFor([&] { return sorel_test_events_delivered() - delivered == 5u; }));
    EXPECT_EQ(2u, Count(sorel_test_journal_text(), "SorelSetScanMode 1\n"));  // the refused one and the switch

    // The check thread's next healthy check switches back.
    ASSERT_EQ(0, ApplyAndStart(Config({kA})));
    Settle();
    EXPECT_TRUE(log.Contains(At(5, "Recover from fail-open mode ok, set SOREL scan mode to CLOUD_SCAN")));
    EXPECT_EQ(0, qelo_sorel_failopen.failed_open);
    // Recovery clears the failure count and the window as well, so three fresh failures are needed
    // to switch again.
    EXPECT_EQ(0, qelo_sorel_failopen.count);
    EXPECT_EQ(0, qelo_sorel_failopen.window_start);
    EXPECT_EQ((std::vector<std::pair<int, bool>>{{2, true}, {2, false}}), HCEngine::GetInstance()->FailOpenUpdatesForTest());
    std::string rec = qtest::ReadFile(dir / "qelo_healthcheck.rec");
    // Exactly one record for the switch and one for the recovery, in that order.
    EXPECT_EQ("UpdateServiceFailOpenState 2 1\nUpdateServiceFailOpenState 2 0\n", rec);
}

TEST_F(SorelWatch, AfterFiniUpdatesAreRefused)
{
    // Without a context, the client refuses a status update and logs it.
    Fini();
    qelo_sorel_failopen_update_status(&qelo_sorel_failopen, false);
    EXPECT_TRUE(log.Contains(At(3, "qelo_sorel_failopen_update_status(): invalid parameter")));
    qelo_sorel_failopen_update_status(nullptr, true);
    // A null state is refused with the same line, hence two lines in all.
    EXPECT_EQ(2u, log.Matching("qelo_sorel_failopen_update_status(): invalid parameter").size());
}

}  // namespace
