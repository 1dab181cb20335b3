// The settings with which the prevalence engine reaches the file prevalence service, built from the
// agent's global configuration and compared with those in force so that unchanged settings cause no work.
#ifndef TAVRY_CONFIG_H
#define TAVRY_CONFIG_H

#include <stdint.h>

#include <string>

#include "qelo_am_config.h"

class BaseConfig {
public:
    virtual bool SetDefaultConfig() = 0;
    virtual bool UpdateConfig(void *source) = 0;
    virtual void DumpConfig() const = 0;
    virtual ~BaseConfig() = default;
};

class BaseEngineConfig : public BaseConfig {
public:
    bool changed = false;
    bool useProxy = false;
    int32_t proxyType = 0;  // 1 for the agent's kind 0, 2 for 1, 3 for 2, else 0
    int32_t proxyPort = 0;
    std::string server;     // host, optionally ":" port; IPv6 with a port in brackets
    std::string proxyServer;
    std::string proxyUser;
    std::string proxyPassword;  // secret: never logged
    std::string serverDescription;
    std::string hostGUID;
};

class TavryConfig : public BaseEngineConfig {
public:
    TavryConfig();
    explicit TavryConfig(const qelo_global_config *config);

    bool SetDefaultConfig() override;
    // source is a qelo_global_config*.
    bool UpdateConfig(void *source) override;
    void DumpConfig() const override;

    // Splits the server into host and port and sets the rating protocol from the port.
    void ConvertServerHostString(std::string &host, int &port);

    bool operator==(const TavryConfig &other) const;
    TavryConfig &operator=(const TavryConfig &other);
    TavryConfig(const TavryConfig &other);

    int32_t serverTimeout = 3;
    int32_t connectTimeout = 3;
    std::string serviceToken;  // secret: never logged
    int32_t cacheSize = 1048576;
    int32_t ratingType = 0x0A;
    int32_t ratingProtocol = 4;
    std::string tenantGUID;
    std::string companyId;

    static const char *DefaultServer();
};

#endif
