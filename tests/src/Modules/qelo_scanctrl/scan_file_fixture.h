// Scanning a file and acting on it, as the scan road does: a working folder of its own (patterns, the
// engine's "molte" folders, the local host's quarantine beside it), an engine made by the engine manager
// for a configuration information, results filled the way the scan road fills them, and the real
// metadata module loaded by the module manager for hashes and file types.
#ifndef SCAN_FILE_FIXTURE_H
#define SCAN_FILE_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pirk.h"
#include "qelo_am_config.h"
#include "qelo_event_am.h"
#include "qelo_ioplugin.h"
#include "scanctrl_am_config.h"
#include "engine_test_util.h"
#include "scanctrl_am_engine.h"
#include "test_support.h"

namespace sftest {

// Markers of the test patterns: one cleanable signature (actions 3/2), one detection whose long name is
// "RMQT_x" and one plain detection (actions 0/0).
extern const char kCleanMarker[];
extern const char kRmqtMarker[];
extern const char kPlainMarker[];

using enginetest::Eicar;
using enginetest::ResultPtr;

// A plug-in over a real file, made by the scan scheduling module's own constructor (read-write, so an
// in-place clean can write it back). Freed through its cf_Free.
struct PluginDeleter {
    void operator()(qelo_ioplugin *io) const
    {
        if (io && io->cf_Free)
            io->cf_Free(io);
    }
};
using PluginPtr = std::unique_ptr<qelo_ioplugin, PluginDeleter>;

class ScanFileTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    // A file of the working folder; returns its path (absolute).
    std::string File(const std::string &name, const std::string &content);
    // A ZIP archive of the members {name, content}, as bytes.
    std::string Zip(const std::vector<std::pair<std::string, std::string>> &members);
    PluginPtr Plugin(const std::string &path);
    // A result for path as the scan road fills it: profile, options (bit 0 forced on), the configuration's
    // actions, levels -100 and 1, size, modification time and extension of the file.
    ResultPtr NewResult(const std::string &path, int profile = 2, uint32_t options = 0);
    // The engine's clone for acting outside a scan; quit in TearDown.
    KxC Context();
    // The items of the local host's quarantine folder (every name but the ".inf" files).
    std::vector<std::string> Quarantined() const;
    // What is left in "molte/tmp".
    std::vector<std::string> TempLeft() const;
    // The lines of the engine's call journal.
    std::vector<std::string> Journal() const;
    bool Journaled(const std::string &call) const;

    qtest::TempDir root;
    std::string work;  // root/am, the working folder
    qtest::LogCapture logs;
    // The configuration of the engine: change it before the first Engine() call (its info then owns it).
    qelo_am_config *config = nullptr;
    scanctrl_am_config_info_t *info = nullptr;
    scanctrl_am_engine_manager_t *manager = nullptr;
    scanctrl_am_engine_t *engine = nullptr;

    // The engine for config, made by the engine manager on first use.
    scanctrl_am_engine_t *Engine();

private:
    void MakeEngine();
    std::string oldCwd_;
    int oldMask_ = 0;
    std::vector<KxC> contexts_;
};

}  // namespace sftest

#endif
