// The quarantine and hash tests' world: the test program's installation root with its work folder as the
// working directory, "../guests/<VM id>/quarantined" beside it, and the real event dispatcher and metadata
// module with a stand-in command handler (which writes every event it receives to a file) loaded through
// the module manager.
#ifndef QTN_FIXTURE_H
#define QTN_FIXTURE_H

#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

#include <memory>

#include "fake_agent.h"
#include "qelo_event_am.h"
#include "test_support.h"

namespace qtntest {

constexpr const char *kLocal = "0000-0000-0000";

// Upper-case hexadecimal digest ("MD5", "SHA1", "SHA256") of data.
std::string Digest(const char *name, const std::string &data);
// Nested folders below base so that base + "/" ... + "/" + leaf has exactly length characters; made.
std::string PathOfLength(const std::string &base, size_t length, const std::string &leaf = "f");

class QtnTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    void Load(bool metainv = true);
    void Unload();

    // The quarantine folder of a VM (relative, ends with "/"); made on request.
    static std::string Folder(const std::string &vm = kLocal);
    static void MakeFolder(const std::string &vm);
    // Names in a VM's quarantine folder, sorted.
    static std::vector<std::string> Items(const std::string &vm = kLocal);
    // A fresh scan result for path with the SHA-1 settings a scan has; owned by the fixture.
    qelo_scan_result *Result(const std::string &path, const std::string &vm = kLocal, uint64_t size = 0);
    // Adds one virus-information entry to r.
    static void AddVirus(qelo_scan_result *r, const char *name);
    // Limits as the global configuration sets them.
    static void Limits(int file_size_b, int space_mb, int auto_purge = 0);
    // Events the command handler sent the agent so far: "<code>|<vm id>|<body>".
    std::vector<std::string> Events() const;

    qtest::TempDir dir;
    qtest::LogCapture logs;
    std::unique_ptr<qtest::FakeAgent> agent;

private:
    std::vector<qelo_scan_result *> results_;
    char oldCwd_[4096] = {};
    int oldMask_ = 0;
};

}  // namespace qtntest

#endif
