/*
 * Sets up the shared fixture for the prevalence module tests. Helpers turn plain settings into a
 * heap global configuration, hex text into bytes, and the engine's journal into lines filtered by
 * prefix; TavryTest wraps each test around them. SetUpTestSuite installs the libraries once. SetUp
 * moves into the module work directory and saves the log mask and the two engine tunables that
 * tests assign, and TearDown releases held ratings, unloads the modules and restores all of them.
 * Direct hands one synchronous event from main straight to the module manager, Rate builds the
 * 84-byte rating request on top of Direct, and PublishConfig routes a configuration through the
 * dispatcher instead.
 */
#include "tavry_fixture.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "install_root.h"
#include "module_loader.h"
#include "qelo_log.h"
#include "qelo_module_mgr.h"

namespace ttest {

namespace {

// Calls qtest::ProcessInstallRoot once during static initialisation, before any test body runs;
// nothing reads the reference afterwards.
[[maybe_unused]] const std::string &g_root = qtest::ProcessInstallRoot();

// An empty string becomes null rather than an empty heap copy, so a GlobalConfig field left at its
// default reaches the module as an absent value; each non-null result is heap memory that the
// configuration then owns.
char *Dup(const std::string &s) { return s.empty() ? nullptr : strdup(s.c_str()); }

}  // namespace

// calloc leaves every member not assigned below at zero or null.
qelo_global_config *MakeGlobalConfig(const GlobalConfig &c)
{
    qelo_global_config *g = static_cast<qelo_global_config *>(calloc(1, sizeof(qelo_global_config)));
    g->host_guid = Dup(c.hostGuid);
    g->tavry_server = Dup(c.server);
    g->tenant_guid = Dup(c.tenant);
    g->company_id = Dup(c.company);
    g->tavry_proxy.enable = c.proxy;
    g->tavry_proxy.protocol = c.proxyKind;
    g->tavry_proxy.port = c.proxyPort;
    g->tavry_proxy.auth_enable = c.auth;
    g->tavry_proxy.host = Dup(c.proxyHost);
    g->tavry_proxy.user = Dup(c.proxyUser);
    g->tavry_proxy.password = Dup(c.proxyPassword);
    return g;
}

// Reads two hex digits per byte, so "0A1b" gives {0x0A, 0x1B}. A trailing odd digit is dropped,
// and an empty string gives an empty vector, which Rate treats as a missing digest; a pair strtoul
// cannot begin to read gives 0.
std::vector<unsigned char> Bytes(const std::string &hex)
{
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back((unsigned char)strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
    return out;
}

// Matches by prefix, so an empty prefix keeps every line, and "option 6" would also keep a line
// starting "option 60".
std::vector<std::string> JournalLines(const std::string &prefix)
{
    std::vector<std::string> out;
    for (const std::string &l : crellng_test_journal())
        if (l.compare(0, prefix.size(), prefix) == 0)
            out.push_back(l);
    return out;
}

void TavryTest::SetUpTestSuite()
{
    qtest::InstallLibraries(TAVRY_TEST_LIB_DIR, qtest::SplitNames(TAVRY_TEST_LIBS));
    qtest::EnsureContentKey();
}

void TavryTest::SetUp()
{
    // The old directory is saved before chdir so TearDown can return to it; a failed getcwd stops
    // the test before anything has changed.
    ASSERT_TRUE(getcwd(oldCwd_, sizeof(oldCwd_)) != NULL);
    ASSERT_EQ(chdir(qtest::ModuleWorkDir().c_str()), 0);
    // Removes any control file a previous test left, so the engine reads none unless the test
    // writes one, as the start test does with its version line.
    unlink("crellng_test.ctl");
    oldMask_ = qelo_log_mask;
    qelo_log_mask = 0xfc;  // levels 2 to 7
    // Both values are saved because tests assign HCEngine::MaxRetryCount and
    // HCMonitorThread::FailOpenThreshold directly; TearDown writes them back.
    oldRetry_ = HCEngine::MaxRetryCount;
    oldThreshold_ = HCMonitorThread::FailOpenThreshold;
    crellng_test_reset();
}

void TavryTest::TearDown()
{
    // Held ratings are released first so that no rating thread is still blocked in the engine when
    // the modules are unloaded.
    crellng_test_hold(false);
    Unload();
    crellng_test_reset();
    unlink("crellng_test.ctl");
    HCEngine::MaxRetryCount = oldRetry_;
    HCMonitorThread::FailOpenThreshold = oldThreshold_;
    qelo_log_mask = oldMask_;
    ASSERT_EQ(chdir(oldCwd_), 0);
}

void TavryTest::Load()
{
    // The dispatcher is listed ahead of the prevalence module.
    ASSERT_TRUE(qtest::LoadModules({{"libqelo_eventdispatcher.so", "119000", ""}, {"libqelo_tavry.so", "44b000", ""}}));
}

void TavryTest::Unload() { qtest::UnloadModules(); }

// Copies any result into the Answer before freeing it, so the Answer owns its text. The text stops
// at the first zero, while size keeps the byte count the module reported: the version "1.2.3"
// comes back with size 6, terminator included.
Answer TavryTest::Direct(uint32_t event, void *payload, size_t payloadSize)
{
    qelo_event *e = qelo_event_alloc(0);
    if (!e)
        throw std::bad_alloc();
    e->destination = QELO_EVENT_TAVRY;
    e->source = QELO_EVENT_MAIN;
    e->event_id = event;
    e->payload = payload;
    e->payload_size = payloadSize;
    e->sync = 1;
    void *out = nullptr;
    size_t outSize = 0;
    Answer a;
    a.rc = ModuleMgr::GetInstance()->HandleEvent(e, &out, &outSize);
    if (out) {
        a.hasResult = true;
        a.text = static_cast<const char *>(out);
        a.size = outSize;
    }
    free(out);
    // The payload is detached before release, so releasing the event cannot touch the caller's
    // buffer, which Rate keeps on its stack.
    e->payload = nullptr;  // the caller's
    qelo_event_release(e);
    return a;
}

// Bytes 0 to 46 hold the GUID with byte 47 left zero as its end, 48 to 67 the SHA-1 and 68 to 83
// the MD5. Longer input is cut, so a 60-character GUID keeps its first 47 characters, and a
// missing digest stays all zeros.
Answer TavryTest::Rate(const std::string &guid, const std::string &sha1Hex, const std::string &md5Hex)
{
    unsigned char req[84] = {};
    memcpy(req, guid.data(), std::min<size_t>(guid.size(), 47));
    std::vector<unsigned char> sha1 = Bytes(sha1Hex), md5 = Bytes(md5Hex);
    if (!sha1.empty())
        memcpy(req + 48, sha1.data(), std::min<size_t>(sha1.size(), 20));
    if (!md5.empty())
        memcpy(req + 68, md5.data(), std::min<size_t>(md5.size(), 16));
    return Direct(QELO_EVENT_TAVRY_GET_FILE_RATING, req, sizeof(req));
}

void TavryTest::PublishConfig(const GlobalConfig &c)
{
    qelo_event *e = qelo_event_alloc(0);
    if (!e)
        throw std::bad_alloc();
    e->destination = QELO_EVENT_DISPATCHER;
    e->source = QELO_EVENT_MAIN;
    e->event_id = QELO_EVENT_DISPATCHER_GLOBAL_CONFIG;
    e->payload = MakeGlobalConfig(c);
    e->payload_size = sizeof(qelo_global_config);
    // The destructor frees the heap configuration together with the event, so ownership passes to
    // the event and this function never frees it itself.
    e->payload_destructor = [](void *p) { qelo_event_free_global_config(static_cast<qelo_global_config *>(p)); };
    send_qelo_event_sync(e);
    qelo_event_release(e);
}

// Looks the monitor up by name; tests expect null once the module is unloaded or its start has
// failed.
HCMonitorThread *TavryTest::Monitor() { return HCMonitorThread::FindForTest("TavryEngineMT"); }

}  // namespace ttest
