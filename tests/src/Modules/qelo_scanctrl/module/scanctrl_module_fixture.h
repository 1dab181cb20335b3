// The scan control module as the daemon runs it: loaded with the real event dispatcher by the module
// manager from the program's installation root, working in the root's work folder with a pattern file,
// a listener module on the engine-loaded announcement and a probe in the place of the real-time scan
// module. Tests reach the module's context through the manager's record and its globals through the
// loader.
#ifndef SCANCTRL_MODULE_FIXTURE_H
#define SCANCTRL_MODULE_FIXTURE_H

#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "qelo_am_config.h"
#include "qelo_common.h"
#include "qelo_module_mgr.h"
#include "scanctrl_main.h"
#include "test_support.h"

namespace sctest {

class ScanCtrlModule : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    // Loads the dispatcher, the listener, the probe and the module with args. False when any failed.
    bool Load(const std::string &args = "");
    void Unload();
    // Opens the module's library before Load so that a test can set its globals first; Unload closes it
    // again after the manager has.
    void Preload();
    void *Sym(const char *name);
    static std::string ModulePath();

    sctrl_manager_t *Ctx();
    // Calls the module's receive_event as a delivery would, with a payload that the record owns.
    int Receive(uint32_t id, void *payload = nullptr, qelo_event_destructor_fn destructor = nullptr);
    // Publishes synchronously through the dispatcher, as the command handler does.
    void Publish(uint32_t id, void *payload, qelo_event_destructor_fn destructor);

public:
    static qelo_global_config *Global(int sorel_enable = 0, int from_agent = 1);
    // A VM configuration with one configuration per scan directory text, all slots empty.
    static qelo_vm_config *Vm(const char *id, const std::vector<const char *> &dirs, int from_agent = 1);
protected:
    int GlobalConfig(qelo_global_config *g)
    {
        return Receive(0x11900du, g, reinterpret_cast<qelo_event_destructor_fn>(qelo_event_free_global_config));
    }
    int VmConfig(qelo_vm_config *v)
    {
        return Receive(0x11900eu, v, reinterpret_cast<qelo_event_destructor_fn>(qelo_event_free_vm_config));
    }

    // Lines of the probe's and the listener's call logs that contain needle.
    size_t ProbeLines(const std::string &needle) const;
    size_t ListenerLines(const std::string &needle) const;
    size_t LogCount(const std::string &needle) const { return logs_.Matching(needle).size(); }

    std::string work_;  // the root's work folder, the module's working directory
    std::string probeLog_, listenerLog_;
    qtest::LogCapture logs_;

private:
    void *preload_ = nullptr;
    int oldMask_ = 0;
    char oldCwd_[4096] = "";
};

}  // namespace sctest

#endif
