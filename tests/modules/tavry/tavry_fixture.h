// The prevalence module loaded by the module manager beside the real event dispatcher in the test
// program's installation root, over the rating engine stand-in, whose journal shows what the module asked
// of the engine.
#ifndef TAVRY_FIXTURE_H
#define TAVRY_FIXTURE_H

#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "crellng_test.h"
#include "hc_engine.h"
#include "qelo_am_config.h"
#include "qelo_common.h"
#include "test_support.h"

namespace ttest {

// What the module answered to one event routed straight to it.
struct Answer {
    int rc = 0;
    bool hasResult = false;
    std::string text;  // the result up to its first zero
    size_t size = 0;
};

struct GlobalConfig {
    std::string hostGuid, server, tenant, company;
    bool proxy = false;
    int proxyKind = 0, proxyPort = 0;
    bool auth = false;
    std::string proxyHost, proxyUser, proxyPassword;
};

// A heap global configuration (freed with qelo_event_free_global_config).
qelo_global_config *MakeGlobalConfig(const GlobalConfig &c);
std::vector<unsigned char> Bytes(const std::string &hex);
// Lines of the engine's journal that start with prefix.
std::vector<std::string> JournalLines(const std::string &prefix);

class TavryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    // Loads and starts the dispatcher and the prevalence module.
    void Load();
    void Unload();

    // A rating request of the module's wire form sent straight to the module.
    Answer Rate(const std::string &guid, const std::string &sha1Hex, const std::string &md5Hex = "");
    Answer Direct(uint32_t event, void *payload = nullptr, size_t payloadSize = 0);
    // A synchronous publication of the global configuration through the dispatcher.
    void PublishConfig(const GlobalConfig &c);
    HCMonitorThread *Monitor();

    qtest::LogCapture logs;

private:
    char oldCwd_[4096];
    int oldMask_ = 0;
    int oldRetry_ = 0;
    int oldThreshold_ = 0;
};

}  // namespace ttest

#endif
