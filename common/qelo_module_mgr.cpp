#include "qelo_module_mgr.h"

#include <dlfcn.h>
#include <sched.h>

#include <vector>

#include "qelo_log.h"
#include "qelo_module_mgr_test.h"

const char *ModuleMgr::ModuleDumpFile = "modules.dmp";

namespace {

// Deliveries the calling thread is running right now (nested when a receiver sends on): a module may
// reach an unload of another module from inside its own delivery, and a waiter must not wait for itself.
// Plain arrays keep the per-delivery cost to a TLS access.
constexpr int kMaxNested = 64;
thread_local qelo_module *t_delivering[kMaxNested];
thread_local int t_depth = 0;

int own_deliveries(qelo_module *module)
{
    int n = 0;
    for (int i = 0; i < t_depth && i < kMaxNested; i++)
        n += t_delivering[i] == module;
    return n;
}

}  // namespace

ModuleMgr *ModuleMgr::GetInstance()
{
    static ModuleMgr instance;
    return &instance;
}

ModuleMgr::ModuleMgr() {}

ModuleMgr::~ModuleMgr()
{
    for (auto &kv : m_modules)
        delete kv.second;
    m_modules.clear();
}

int ModuleMgr::HandleEvent(qelo_event *event, void **result, size_t *result_size)
{
    auto it = m_modules.find(event->destination);
    if (it == m_modules.end()) {
        QELO_LOG(4, "Event to module ID 0x%.08x is not found, skipped", event->destination);
        return -1;
    }
    qelo_module *module = it->second;
    if (!module) {
        QELO_LOG(4, "Module instance of module ID  0x%.08x is invalid, skipped", event->destination);
        return -1;
    }
    // Announce the delivery before looking at the state: an unload clears started first and then waits
    // for the count, so either this delivery sees started cleared or the unload sees it counted.
    module->deliveries.fetch_add(1);
    if (!module->started.load() || !module->handle || !module->ops) {
        module->deliveries.fetch_sub(1);
        return 0;
    }
    if (t_depth < kMaxNested)
        t_delivering[t_depth] = module;
    t_depth++;
    int rc = module->ops->receive_event(module->context, event, result, result_size);
    t_depth--;
    module->deliveries.fetch_sub(1);
    return rc;
}

void ModuleMgr::WaitForDeliveries(qelo_module *module)
{
    if (!module)
        return;
    int own = own_deliveries(module);
    while (module->deliveries.load() > own)
        sched_yield();
}

void ModuleMgrTestAccess::SetModuleTable(const std::vector<QELOTestModule> &table)
{
    ModuleMgr *mgr = ModuleMgr::GetInstance();
    ScopeLock lock(&mgr->m_lock);
    for (auto &kv : mgr->m_modules) {
        if (kv.second && kv.second->handle)
            dlclose(kv.second->handle);
        delete kv.second;
    }
    mgr->m_modules.clear();
    for (const QELOTestModule &t : table) {
        if (!t.has_record) {
            mgr->m_modules[t.module_id] = nullptr;
            if (t.record_out)
                *t.record_out = nullptr;
            continue;
        }
        qelo_module *m = new qelo_module;
        m->module_id = t.module_id;
        m->library = t.library;
        m->arguments = t.arguments;
        if (t.ops) {
            // A real loader handle (of the program itself), so code that closes it stays correct.
            m->handle = dlopen(NULL, RTLD_NOW);
            m->ops = t.ops;
            m->context = t.context;
            m->started = t.started;
        }
        mgr->m_modules[t.module_id] = m;
        if (t.record_out)
            *t.record_out = m;
    }
}
