// The metadata module loaded by the module manager beside the real event dispatcher, in the test
// program's installation root, queried through the metadata query client. The scan control module hands
// out the scan contexts for file types.
#ifndef METAINV_FIXTURE_H
#define METAINV_FIXTURE_H

#include <gtest/gtest.h>

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "metainvUtil.h"
#include "qelo_am_config.h"
#include "qelo_common.h"
#include "test_support.h"

namespace mtest {

// What one query through the client gave.
struct Queried {
    int rc = -1;  // QueryMeta's result
    std::unique_ptr<MetaInvUtil> util;
    uint32_t flags() const { return util->Answer().resultFlags; }
};

// Upper-case hexadecimal of a digest of the given OpenSSL name ("MD5", "SHA1", "SHA256") over data.
std::string Digest(const char *name, const std::string &data);
std::string Hex(const unsigned char *bytes, size_t n);
// An exported object of the loaded metadata module, or NULL.
void *ModuleSymbol(const char *name);

class MetaInvTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    // Loads the dispatcher, the metadata module with args and (when scanctrl) the scan control module with a
    // configuration for the query owner, and starts them.
    void Load(const std::string &args = "", bool scanctrl = true, bool module = true);
    void Unload();

    // A file of the test's folder with content; returns its path.
    std::string File(const std::string &name, const std::string &content);
    // One QueryMeta for path (size and mtime from the file) through a fresh client object.
    Queried Query(const std::string &path, uint32_t flags, uint32_t invOperation = 0, uint32_t option = 0,
                  qelo_ioplugin *plugin = nullptr);

    // A synchronous publication to the dispatcher from the main module; the payload goes with destructor.
    void Publish(uint32_t event, void *payload, qelo_event_destructor_fn destructor);
    // Sends the VM configuration to the dispatcher, which hands it to the module.
    void PublishVmConfig(qelo_vm_config *vm);
    // The metrics block through the dispatcher, its data preset as the caller says.
    std::vector<unsigned char> Metrics(unsigned char preset576to768);
    // Routes an event straight to a module's receive_event through the module manager. Payload and
    // result stay the caller's.
    int Direct(uint32_t destination, uint32_t event, void *payload = nullptr, size_t payloadSize = 0,
               void *result = nullptr, size_t resultSize = 0);

    qtest::TempDir dir;
    qtest::LogCapture logs;

private:
    char oldCwd_[4096];
    int oldMask_ = 0;
};

}  // namespace mtest

#endif
