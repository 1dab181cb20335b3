// In-test module tables: probe modules whose receive_event runs a test's function, entered into the
// module manager for the lifetime of a qtest::ModuleTable. Header-only, for tests that link qelocommon.
#ifndef QELO_TEST_MODULE_TABLE_H
#define QELO_TEST_MODULE_TABLE_H

#include <functional>
#include <memory>
#include <vector>

#include "qelo_module_mgr_test.h"

namespace qtest {

// One probe module: its context is the probe itself.
struct Probe {
    using Fn = std::function<int(qelo_event *, void **, size_t *)>;
    uint32_t id = 0;
    bool started = true;
    Fn fn;
    qelo_module *record = nullptr;  // the manager's record of this probe

    static int Receive(void *ctx, qelo_event *e, void **result, size_t *size)
    {
        Probe *p = static_cast<Probe *>(ctx);
        return p->fn ? p->fn(e, result, size) : 0;
    }
    static void *Init(const char *) { return nullptr; }
    static void Destroy(void *) {}
    static int Start(void *) { return 0; }
    static int Stop(void *) { return 0; }
    static uint32_t ModuleId() { return 0; }
    static qelo_module_operations *Ops()
    {
        static qelo_module_operations ops = {Init, Destroy, Start, Stop, nullptr, Receive, ModuleId, nullptr, nullptr};
        return &ops;
    }
};

// Enters its probes (plus plain entries) into the module manager; empties the table when it ends.
// Build it while no event is in flight, and let it end only after everything sent has arrived.
class ModuleTable {
public:
    ModuleTable() = default;
    ~ModuleTable() { ModuleMgrTestAccess::SetModuleTable({}); }
    ModuleTable(const ModuleTable &) = delete;
    ModuleTable &operator=(const ModuleTable &) = delete;

    Probe &Add(uint32_t id, Probe::Fn fn, bool started = true)
    {
        probes_.push_back(std::make_unique<Probe>());
        Probe &p = *probes_.back();
        p.id = id;
        p.fn = std::move(fn);
        p.started = started;
        QELOTestModule m;
        m.module_id = id;
        m.ops = Probe::Ops();
        m.context = &p;
        m.started = started;
        m.record_out = &p.record;
        entries_.push_back(m);
        Apply();
        return p;
    }
    // A record that is not loaded, or (has_record false) an id without a record.
    void AddUnloaded(uint32_t id, bool has_record = true)
    {
        QELOTestModule m;
        m.module_id = id;
        m.has_record = has_record;
        entries_.push_back(m);
        Apply();
    }

private:
    void Apply() { ModuleMgrTestAccess::SetModuleTable(entries_); }
    std::vector<std::unique_ptr<Probe>> probes_;
    std::vector<QELOTestModule> entries_;
};

}  // namespace qtest

#endif
