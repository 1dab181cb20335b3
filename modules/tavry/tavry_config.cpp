/*
 * Holds the settings of the tavry rating client: defaults come from build macros, then the host,
 * server, proxy, tenant and company values of a qelo_global_config override them. UpdateConfig
 * builds a fresh object from the global configuration and sets changed only when it differs under
 * operator==. That comparison and the assignment cover only the connection and identity fields.
 * Timeouts, the token, the cache size and the rating settings always keep their defaults when
 * built from a configuration.
 */
#include "tavry_config.h"

#include <stdlib.h>

#include "tavry_log.h"

#ifndef QELO_TAVRY_SERVICE_TOKEN
#error "QELO_TAVRY_SERVICE_TOKEN comes from the build settings"
#endif
#ifndef QELO_TAVRY_DEFAULT_SERVER
#error "QELO_TAVRY_DEFAULT_SERVER comes from the build settings"
#endif

namespace {

// NULL and empty strings count as unset, so the default stays in place.
bool Set(const char *text) { return text != NULL && text[0] != '\0'; }

}  // namespace

const char *TavryConfig::DefaultServer() { return QELO_TAVRY_DEFAULT_SERVER; }

TavryConfig::TavryConfig() { SetDefaultConfig(); }

TavryConfig::TavryConfig(const TavryConfig &other) : BaseEngineConfig(other)
{
    serverTimeout = other.serverTimeout;
    connectTimeout = other.connectTimeout;
    serviceToken = other.serviceToken;
    cacheSize = other.cacheSize;
    ratingType = other.ratingType;
    ratingProtocol = other.ratingProtocol;
    tenantGUID = other.tenantGUID;
    companyId = other.companyId;
}

TavryConfig::TavryConfig(const qelo_global_config *config)
{
    SetDefaultConfig();
    if (config == NULL)
        return;
    // Each global value replaces the default only when it is set.
    if (Set(config->host_guid))
        hostGUID = config->host_guid;
    if (Set(config->tavry_server))
        server = config->tavry_server;
    const qelo_proxy_config &proxy = config->tavry_proxy;
    if (proxy.enable) {
        useProxy = true;
        // An enabled proxy without a host keeps an empty proxyServer and port 0.
        if (Set(proxy.host)) {
            proxyServer = proxy.host;
            proxyPort = proxy.port;
        }
        if (proxy.auth_enable) {
            if (Set(proxy.user))
                proxyUser = proxy.user;
            if (Set(proxy.password))
                proxyPassword = proxy.password;
        }
        // Protocols 0, 1 and 2 become proxy types 1, 2 and 3; any other value becomes 0.
        switch (proxy.protocol) {
        case 0: proxyType = 1; break;
        case 1: proxyType = 2; break;
        case 2: proxyType = 3; break;
        default: proxyType = 0; break;
        }
    }
    serverDescription = server;
    // For example server S with proxy P on port 8080 reads "S via proxy P port 8080".
    if (useProxy)
        serverDescription += " via proxy " + proxyServer + " port " + std::to_string(proxyPort);
    if (Set(config->tenant_guid))
        tenantGUID = config->tenant_guid;
    if (Set(config->company_id))
        companyId = config->company_id;
}

// Resets every field, including changed, and always returns true.
bool TavryConfig::SetDefaultConfig()
{
    changed = false;
    useProxy = false;
    proxyType = 0;
    proxyPort = 0;
    server = QELO_TAVRY_DEFAULT_SERVER;
    proxyServer.clear();
    proxyUser.clear();
    proxyPassword.clear();
    serverDescription = server;
    hostGUID.clear();
    serverTimeout = 3;
    connectTimeout = 3;
    serviceToken = QELO_TAVRY_SERVICE_TOKEN;
    cacheSize = 1048576;
    ratingType = 0x0A;
    ratingProtocol = 4;
    tenantGUID.clear();
    companyId.clear();
    return true;
}

// Splits server at the last "]:" or otherwise at the last ':'. "[h]:8443" gives host "[h]", port
// 8443 and protocol 1; "h:443" gives protocol 4; a server without a colon gives port 443. A
// non-numeric port parses as 0, which gives protocol 1.
void TavryConfig::ConvertServerHostString(std::string &host, int &port)
{
    host = server;
    port = 443;
    ratingProtocol = 4;
    std::string portText;
    bool parsed = false;
    size_t at = server.rfind("]:");
    if (at != std::string::npos) {
        host = server.substr(0, at + 1);
        portText = server.substr(at + 2);
        parsed = true;
    } else if ((at = server.rfind(':')) != std::string::npos) {
        host = server.substr(0, at);
        portText = server.substr(at + 1);
        parsed = true;
    }
    if (parsed) {
        port = (int)strtol(portText.c_str(), NULL, 10);
        ratingProtocol = port == 443 ? 4 : 1;
    }
    TAVRY_LOG(QELO_LOG_DEBUG, "serverHostRef:%s, portRef:%d, ratingProtocol:%d", host.c_str(), port, ratingProtocol);
}

// The timeouts, serviceToken, cacheSize, ratingType, ratingProtocol and changed are not compared.
bool TavryConfig::operator==(const TavryConfig &o) const
{
    return useProxy == o.useProxy && proxyType == o.proxyType && proxyPort == o.proxyPort && server == o.server &&
           proxyServer == o.proxyServer && proxyUser == o.proxyUser && proxyPassword == o.proxyPassword &&
           serverDescription == o.serverDescription && hostGUID == o.hostGUID && tenantGUID == o.tenantGUID &&
           companyId == o.companyId;
}

// An equal object changes nothing. Connection fields are copied only when they differ, while host,
// tenant and company are always copied; the fields that operator== ignores keep their own values.
TavryConfig &TavryConfig::operator=(const TavryConfig &o)
{
    if (this == &o || *this == o)
        return *this;
    bool sameConnection = useProxy == o.useProxy && proxyType == o.proxyType && proxyPort == o.proxyPort &&
                          server == o.server && proxyServer == o.proxyServer && proxyUser == o.proxyUser &&
                          proxyPassword == o.proxyPassword && serverDescription == o.serverDescription &&
                          hostGUID == o.hostGUID;
    if (!sameConnection) {
        useProxy = o.useProxy;
        proxyType = o.proxyType;
        proxyPort = o.proxyPort;
        server = o.server;
        proxyServer = o.proxyServer;
        proxyUser = o.proxyUser;
        proxyPassword = o.proxyPassword;
        serverDescription = o.serverDescription;
    }
    hostGUID = o.hostGUID;
    tenantGUID = o.tenantGUID;
    companyId = o.companyId;
    return *this;
}

// A NULL source gives the defaults. It always returns true, and changed tells the caller whether
// anything was replaced.
bool TavryConfig::UpdateConfig(void *source)
{
    TavryConfig fresh(static_cast<const qelo_global_config *>(source));
    fresh.DumpConfig();
    if (fresh == *this) {
        changed = false;
    } else {
        *this = fresh;
        changed = true;
    }
    return true;
}

void TavryConfig::DumpConfig() const
{
    TAVRY_LOG(QELO_LOG_DEBUG, "Dump config start");
    TAVRY_LOG(QELO_LOG_DEBUG, "HostGUID: %s", hostGUID.c_str());
    TAVRY_LOG(QELO_LOG_DEBUG, "HX_CS_OPTION_CACHE_SIZE: %d bytes", cacheSize);
    TAVRY_LOG(QELO_LOG_DEBUG, "HX_CS_OPTION_RATING_TYPE: 0x%.08X", ratingType);
    TAVRY_LOG(QELO_LOG_DEBUG, "HX_CS_OPTION_RATING_PROTOCOL: 0x%.08x", ratingProtocol);
    TAVRY_LOG(QELO_LOG_DEBUG, "HX_CS_OPTION_RS_INFO: Server=%s", server.c_str());
    TAVRY_LOG(QELO_LOG_DEBUG, "HX_CS_OPTION_RS_TIMEOUT: %d seconds", serverTimeout);
    TAVRY_LOG(QELO_LOG_DEBUG, "HX_CS_OPTION_RS_CONN_TIMEOUT: %d seconds", connectTimeout);
    TAVRY_LOG(QELO_LOG_DEBUG, "HX_CS_OPTION_SERVICE_TOKEN: (set, not shown)");
    TAVRY_LOG(QELO_LOG_DEBUG, "HX_CS_OPTION_PROXY_INFO: useProxy=%d, Server=%s, Port=%d, type=%d, name=%s", useProxy ? 1 : 0,
              proxyServer.c_str(), proxyPort, proxyType, proxyUser.c_str());
    TAVRY_LOG(QELO_LOG_DEBUG, "Dump config end");
}
