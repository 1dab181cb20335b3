// The prevalence configuration on its own: server splitting, proxy settings, comparison and the dump.
#include <memory>

#include "qelo_log.h"
#include "tavry_config.h"
#include "tavry_fixture.h"

namespace ttest {
namespace {

// Owns one heap configuration and frees it with the matching function when the scope ends.
struct ConfigPtr {
    qelo_global_config *g;
    explicit ConfigPtr(const GlobalConfig &c) : g(MakeGlobalConfig(c)) {}
    ~ConfigPtr() { qelo_event_free_global_config(g); }
};

TEST(TavryConfigTest, ServerSplitsIntoHostPortAndProtocol)
{
    // Port 443, whether given or implied by a missing port, selects protocol 4, and every other
    // port selects protocol 1. The split is at the last colon, so "h:" gives port 0 and "fe80::1"
    // gives host "fe80:" with port 1.
    struct Case {
        const char *server;
        const char *host;
        int port;
        int protocol;
    } cases[] = {
        {"h", "h", 443, 4},
        {"h:443", "h", 443, 4},
        {"h:8080", "h", 8080, 1},
        {"[::1]:8443", "[::1]", 8443, 1},
        {"h:", "h", 0, 1},
        {"fe80::1", "fe80:", 1, 1},  // a bare IPv6 address splits at its last ":"
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.server);
        TavryConfig config;
        config.server = c.server;
        std::string host;
        // Starts at -1, so a case that never set the port would show it.
        int port = -1;
        config.ConvertServerHostString(host, port);
        EXPECT_EQ(c.host, host);
        EXPECT_EQ(c.port, port);
        EXPECT_EQ(c.protocol, config.ratingProtocol);
    }
}

TEST(TavryConfigTest, DefaultsComeFromTheBuildSettings)
{
    // A default-constructed config takes its server, token and tuning values from the build
    // settings, and its description is the bare server while no proxy is in use.
    TavryConfig config;
    EXPECT_EQ(TAVRY_TEST_SERVER, config.server);
    EXPECT_EQ(TAVRY_TEST_SERVER, config.serverDescription);
    EXPECT_EQ(TAVRY_TEST_TOKEN, config.serviceToken);
    EXPECT_EQ(1048576, config.cacheSize);
    EXPECT_EQ(10, config.ratingType);
    EXPECT_EQ(4, config.ratingProtocol);
    EXPECT_EQ(3, config.serverTimeout);
    EXPECT_EQ(3, config.connectTimeout);
    EXPECT_FALSE(config.useProxy);
    // Settings that arrived earlier do not survive a reset.
    config.server = "x:1";
    config.hostGUID = "g";
    config.SetDefaultConfig();
    EXPECT_EQ(TAVRY_TEST_SERVER, config.server);
    // The host GUID has no build default, so a reset leaves it empty.
    EXPECT_EQ("", config.hostGUID);
}

TEST(TavryConfigTest, ProxyKindsAndDescription)
{
    // Each pair maps a proxy kind in the global configuration to the proxyType it yields: 0, 1 and
    // 2 become 1, 2 and 3, and the unknown 7 becomes 0.
    const int kinds[][2] = {{0, 1}, {1, 2}, {2, 3}, {7, 0}};
    for (const auto &k : kinds) {
        SCOPED_TRACE(k[0]);
        GlobalConfig c;
        c.server = "h:8080";
        c.proxy = true;
        c.proxyKind = k[0];
        c.proxyHost = "p";
        c.proxyPort = 3128;
        ConfigPtr g(c);
        TavryConfig config(g.g);
        EXPECT_TRUE(config.useProxy);
        EXPECT_EQ(k[1], config.proxyType);
        // The description names the server, the proxy host and the port whatever the kind.
        EXPECT_EQ("h:8080 via proxy p port 3128", config.serverDescription);
    }
    // Credentials only when authentication is on.
    GlobalConfig c;
    c.proxy = true;
    c.proxyHost = "p";
    c.proxyUser = "u";
    c.proxyPassword = "pw";
    // auth is still false here, so the user is dropped even though it is set.
    ConfigPtr off(c);
    EXPECT_EQ("", TavryConfig(off.g).proxyUser);
    c.auth = true;
    ConfigPtr on(c);
    TavryConfig withAuth(on.g);
    EXPECT_EQ("u", withAuth.proxyUser);
    EXPECT_EQ("pw", withAuth.proxyPassword);
}

TEST(TavryConfigTest, OnlyTheTenantChangedCopiesTheIdentityValues)
{
    GlobalConfig base;
    base.hostGuid = "host-1";
    base.server = "h:8080";
    base.tenant = "t1";
    base.company = "c1";
    ConfigPtr first(base);
    TavryConfig config;
    // The first update away from the defaults counts as a change and copies the server.
    ASSERT_TRUE(config.UpdateConfig(first.g));
    EXPECT_TRUE(config.changed);
    EXPECT_EQ("h:8080", config.server);

    // The service token and tuning values are never copied, whatever came in.
    config.serviceToken = "kept";
    config.cacheSize = 7;
    GlobalConfig tenant = base;
    tenant.tenant = "t2";
    ConfigPtr second(tenant);
    // fresh carries tenant t2 while config still holds t1, so the two compare unequal before the
    // update.
    TavryConfig fresh(second.g);
    EXPECT_FALSE(fresh == config);
    ASSERT_TRUE(config.UpdateConfig(second.g));
    EXPECT_TRUE(config.changed);
    EXPECT_EQ("t2", config.tenantGUID);
    EXPECT_EQ("c1", config.companyId);
    EXPECT_EQ("host-1", config.hostGUID);
    EXPECT_EQ("kept", config.serviceToken);
    EXPECT_EQ(7, config.cacheSize);

    // The same settings again: nothing changed.
    ASSERT_TRUE(config.UpdateConfig(second.g));
    EXPECT_FALSE(config.changed);
}

TEST(TavryConfigTest, DumpShowsTheProxyUserButNoSecret)
{
    qtest::LogCapture logs;
    int oldMask = qelo_log_mask;
    qelo_log_mask = 0xfc;
    GlobalConfig c;
    c.server = "h";
    c.proxy = true;
    c.auth = true;
    c.proxyHost = "p";
    c.proxyPort = 3128;
    c.proxyUser = "proxyuser";
    c.proxyPassword = "s3cret-pw";
    ConfigPtr g(c);
    TavryConfig config;
    config.UpdateConfig(g.g);  // dumps the new settings
    qelo_log_mask = oldMask;
    // The proxy record is logged with its user name; proxyKind left at 0 appears as type=1,
    // matching the kind mapping tested above.
    EXPECT_TRUE(logs.Contains("HX_CS_OPTION_PROXY_INFO: useProxy=1, Server=p, Port=3128, type=1, name=proxyuser"));
    EXPECT_TRUE(logs.Contains("Dump config start"));
    EXPECT_TRUE(logs.Contains("Dump config end"));
    EXPECT_FALSE(logs.Contains("s3cret-pw"));
    // The service token from the build settings must not be logged either.
    EXPECT_FALSE(logs.Contains(TAVRY_TEST_TOKEN));
}

}  // namespace
}  // namespace ttest
