#include "qelo_module_mgr.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <new>
#include <vector>

#include "qelo_feature_mgr.h"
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

int own_deliveries(const qelo_module *module)
{
    int n = 0;
    for (int i = 0; i < t_depth && i < kMaxNested; i++)
        n += t_delivering[i] == module;
    return n;
}

// Work that a module runs on a thread of its own (ModuleWorkScope): the module's id, 0 for none.
thread_local uint32_t t_work_module = 0;

// The module that the holder of the manager lock is stopping or unloading right now: its deliveries, and
// (in the module's own stop) the work of its own threads, are waited for meanwhile.
std::atomic<qelo_module *> g_draining{nullptr};

// Marks the module as being drained for the scope's life; nested scopes restore the outer module.
class Draining {
public:
    explicit Draining(qelo_module *module) : previous_(g_draining.exchange(module)) {}
    ~Draining() { g_draining.store(previous_); }
    Draining(const Draining &) = delete;
    Draining &operator=(const Draining &) = delete;

private:
    qelo_module *previous_;
};

// True when the calling thread runs a delivery to, or work of, the module being drained: the drain waits
// for this thread, so this thread must not wait for the drain's lock.
bool DrainWaitsForMe(const qelo_module *draining)
{
    if (draining == NULL)
        return false;
    return own_deliveries(draining) > 0 || (t_work_module != 0 && t_work_module == draining->module_id);
}

// The manager lock for an operation that a module may call from inside one of its deliveries (the command
// handler applies the active features from a reload event) or from work on its own threads (the same,
// from an agent's request). Elsewhere it simply locks. There, the holder of the lock may be waiting for
// this very delivery or work to end before it stops or unloads the module, and waiting for the lock would
// never end: the lock is tried in short rounds, and the operation is refused once the module being drained
// is one this thread works for.
class DeliveryLock {
public:
    DeliveryLock(LockMutex &lock, const char *operation) : lock_(lock)
    {
        if (t_depth == 0 && t_work_module == 0) {
            lock_.Lock();
            held_ = true;
            return;
        }
        for (;;) {
            struct timespec until;
            clock_gettime(CLOCK_REALTIME, &until);
            until.tv_nsec += 10 * 1000 * 1000;
            if (until.tv_nsec >= 1000000000L) {
                until.tv_sec++;
                until.tv_nsec -= 1000000000L;
            }
            if (pthread_mutex_timedlock(lock_.Native(), &until) == 0) {
                held_ = true;
                return;
            }
            qelo_module *draining = g_draining.load();
            if (DrainWaitsForMe(draining)) {
                QELO_LOG(QELO_LOG_ERR, "[MODULE] %s refused: the calling delivery's module 0x%.08x is being stopped",
                         operation, draining->module_id);
                return;
            }
        }
    }
    ~DeliveryLock()
    {
        if (held_)
            lock_.Unlock();
    }
    bool Held() const { return held_; }

    DeliveryLock(const DeliveryLock &) = delete;
    DeliveryLock &operator=(const DeliveryLock &) = delete;

private:
    LockMutex &lock_;
    bool held_ = false;
};

}  // namespace

ModuleMgr *ModuleMgr::GetInstance()
{
    static ModuleMgr instance;
    return &instance;
}

ModuleMgr::ModuleMgr() {}

ModuleMgr::~ModuleMgr()
{
    CleanUpModuleInstanceMap();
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
    if (module->deliveries.load() <= own)
        return;
    // Deliveries of this module that ask for the manager meanwhile are refused instead of waiting for it.
    Draining draining(module);
    while (module->deliveries.load() > own)
        sched_yield();
}

ModuleWorkScope::ModuleWorkScope(uint32_t module_id) : previous_(t_work_module)
{
    t_work_module = module_id;
}

ModuleWorkScope::~ModuleWorkScope()
{
    t_work_module = previous_;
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

qelo_module *ModuleMgrTestAccess::FindModule(uint32_t module_id)
{
    ModuleMgr *mgr = ModuleMgr::GetInstance();
    ScopeLock lock(&mgr->m_lock);
    auto it = mgr->m_modules.find(module_id);
    return it == mgr->m_modules.end() ? nullptr : it->second;
}

// ---- One module ---------------------------------------------------------------------------------------

namespace {

bool IsLoaded(const qelo_module *m)
{
    return m != NULL && m->handle != NULL && m->ops != NULL;
}

bool IsStarted(const qelo_module *m)
{
    return IsLoaded(m) && m->started.load();
}

bool Contains(const std::vector<uint32_t> &ids, uint32_t id)
{
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// A table must fill every slot the manager calls unconditionally.
bool OpsComplete(const qelo_module_operations *ops)
{
    return ops->init && ops->destroy && ops->start && ops->stop && ops->receive_event;
}

}  // namespace

qelo_module *ModuleMgr::CreateModuleInstance(const QELOModuleInfo_t &info)
{
    qelo_module *m = new (std::nothrow) qelo_module;
    if (m == NULL)
        return NULL;
    m->module_id = info.module_id;
    m->library = info.library;
    m->arguments = info.arguments;
    return m;
}

bool ModuleMgr::LoadModule(qelo_module *m)
{
    if (m == NULL || IsLoaded(m)) {
        QELO_LOG(QELO_LOG_DEBUG, "[MODULE] Invalid load module parameter");
        return false;
    }
    const char *lib = m->library.c_str();
    QELO_LOG(QELO_LOG_WARNING, "[MODULE] Load module %s start", lib);

    void *handle = dlopen(lib, RTLD_NOW);
    qelo_module_operations *ops = NULL;
    void *context = NULL;
    if (handle == NULL) {
        const char *err = dlerror();
        QELO_LOG(QELO_LOG_CRIT, "[MODULE] Open shared object %s failed: %s", lib, err ? err : "");
        goto fail;
    }
    {
        dlerror();
        get_qelo_operations_fn get = (get_qelo_operations_fn)dlsym(handle, QELO_MODULE_ENTRY);
        if (get == NULL) {
            const char *err = dlerror();
            QELO_LOG(QELO_LOG_CRIT, "[MODULE] Get module %s operations failed: %s", lib, err ? err : "empty symbol");
            goto fail;
        }
        ops = get();
    }
    if (ops == NULL || ops->module_id == NULL || ops->module_id() != m->module_id) {
        // An empty module_id slot counts as a mismatch; the reported id is written only when there is one.
        if (ops != NULL && ops->module_id != NULL)
            QELO_LOG(QELO_LOG_CRIT, "[MODULE] Module ID of %s mismatched: 0x%08x, 0x%08x", lib, m->module_id,
                     ops->module_id());
        else
            QELO_LOG(QELO_LOG_CRIT, "[MODULE] Module ID of %s mismatched: 0x%08x", lib, m->module_id);
        goto fail;
    }
    if (!OpsComplete(ops)) {
        QELO_LOG(QELO_LOG_CRIT, "[MODULE] Operations of module %s incomplete", lib);
        goto fail;
    }
    context = ops->init(m->arguments.c_str());
    if (context == NULL) {
        QELO_LOG(QELO_LOG_CRIT, "[MODULE] Load module %s failed", lib);
        goto fail;
    }
    m->context = context;
    m->ops = ops;
    m->handle = handle;
    m->started.store(false);
    QELO_LOG(QELO_LOG_WARNING, "[MODULE] Load module %s successfully", lib);
    return true;

fail:
    if (handle != NULL)
        dlclose(handle);
    m->handle = NULL;
    m->ops = NULL;
    m->context = NULL;
    return false;
}

bool ModuleMgr::StartModule(qelo_module *m)
{
    if (!IsLoaded(m)) {
        QELO_LOG(QELO_LOG_DEBUG, "[MODULE] Invalid start module parameter");
        return false;
    }
    if (m->started.load())
        return false;
    const char *lib = m->library.c_str();
    QELO_LOG(QELO_LOG_WARNING, "[MODULE] Start module %s start", lib);
    int rc = m->ops->start != NULL ? m->ops->start(m->context) : -1;
    if (rc == 0) {
        m->started.store(true);
        QELO_LOG(QELO_LOG_WARNING, "[MODULE] Start module %s successfully", lib);
        return true;
    }
    QELO_LOG(QELO_LOG_ERR, "[MODULE] Start module %s failed", lib);
    return false;
}

void ModuleMgr::CallNotifyStop(qelo_module *m)
{
    const char *lib = m->library.c_str();
    QELO_LOG(QELO_LOG_WARNING, "[MODULE] Notify stop module %s start", lib);
    uint64_t t0 = QELOTimeGetTimeStampNS();
    if (m->ops->notify_stop != NULL)
        m->ops->notify_stop(m->context);
    QELO_LOG(QELO_LOG_WARNING, "[MODULE] Notify stop module %s successfully (%llu ns)", lib,
             (unsigned long long)(QELOTimeGetTimeStampNS() - t0));
}

void ModuleMgr::CallStop(qelo_module *m)
{
    const char *lib = m->library.c_str();
    QELO_LOG(QELO_LOG_WARNING, "[MODULE] Stop module %s start", lib);
    uint64_t t0 = QELOTimeGetTimeStampNS();
    if (m->ops->stop != NULL)
        m->ops->stop(m->context);
    QELO_LOG(QELO_LOG_WARNING, "[MODULE] Stop module %s successfully (%llu ns)", lib,
             (unsigned long long)(QELOTimeGetTimeStampNS() - t0));
}

void ModuleMgr::NotifyStopModule(qelo_module *m)
{
    if (!IsStarted(m))
        return;
    CallNotifyStop(m);
}

void ModuleMgr::StopModule(qelo_module *m)
{
    if (!IsStarted(m))
        return;
    // New deliveries see a stopped module from here on; stop runs only once the running ones are out.
    m->started.store(false);
    Draining draining(m);
    WaitForDeliveries(m);
    CallStop(m);
}

void ModuleMgr::UnloadModule(qelo_module *m)
{
    if (!IsLoaded(m))
        return;
    // Close the module to deliveries before anything else, then drain: no receive_event may run while
    // notify_stop, stop, destroy or dlclose do.
    bool wasStarted = m->started.exchange(false);
    const char *lib = m->library.c_str();
    QELO_LOG(QELO_LOG_WARNING, "[MODULE] Unload module %s start", lib);
    Draining draining(m);
    WaitForDeliveries(m);
    if (wasStarted) {
        CallNotifyStop(m);
        CallStop(m);
    }
    // Every table loaded here has destroy; records entered by other means may lack it.
    if (m->ops->destroy != NULL)
        m->ops->destroy(m->context);
    dlclose(m->handle);
    m->context = NULL;
    m->handle = NULL;
    m->ops = NULL;
    QELO_LOG(QELO_LOG_WARNING, "[MODULE] Unload module %s successfully", lib);
}

void *ModuleMgr::AsyncStartModule(void *arg)
{
    qelo_module *m = static_cast<qelo_module *>(arg);
    if (IsLoaded(m) && !m->started.load()) {
        const char *lib = m->library.c_str();
        QELO_LOG(QELO_LOG_WARNING, "[MODULE] Async start module %s start", lib);
        int rc = m->ops->start != NULL ? m->ops->start(m->context) : -1;
        if (rc == 0) {
            m->started.store(true);
            QELO_LOG(QELO_LOG_WARNING, "[MODULE] Async start module %s successfully", lib);
        } else {
            QELO_LOG(QELO_LOG_ERR, "Async start module %s failed: rc=%d", lib, rc);
        }
    }
    pthread_exit(NULL);
    return NULL;
}

// ---- The manager --------------------------------------------------------------------------------------

bool ModuleMgr::Init()
{
    std::vector<QELOModuleInfo_t> list;
    FeatureMgr::GetInstance()->GetModuleInfoList(list);
    ParseConfigIni();
    ScopeLock lock(&m_lock);
    for (const QELOModuleInfo_t &info : list) {
        // The set of records is fixed once made: deliveries read the table without the lock.
        if (m_modules.find(info.module_id) != m_modules.end())
            continue;
        qelo_module *m = CreateModuleInstance(info);
        if (m == NULL) {
            QELO_LOG(QELO_LOG_CRIT, "[MODULE] Can not allocate module instance: %s", info.library.c_str());
            return false;
        }
        m_modules[info.module_id] = m;
    }
    return true;
}

void ModuleMgr::ParseConfigIni()
{
    std::vector<QELOModuleInfo_t> list;
    FeatureMgr::GetInstance()->GetModuleInfoList(list);
    ScopeLock lock(&m_lock);
    for (const QELOModuleInfo_t &info : list) {
        if (info.library.empty() || info.arguments.empty())
            continue;
        char buf[512];
        snprintf(buf, sizeof(buf), "%s", info.arguments.c_str());
        char *save = NULL;
        for (char *item = strtok_r(buf, ",", &save); item != NULL; item = strtok_r(NULL, ",", &save)) {
            char *eq = strchr(item, '=');
            if (eq == NULL || eq == item || eq[1] == '\0' || eq[1] == '=')
                break;
            *eq = '\0';
            char *value = eq + 1;
            char *next = strchr(value, '=');
            if (next != NULL)
                *next = '\0';
            UpdateConfigIniMap(info.library, item, value);
        }
    }
}

void ModuleMgr::UpdateConfigIniMap(const std::string &library, const std::string &key, const std::string &value)
{
    if (library.empty() || key.empty() || value.empty())
        return;
    m_config_ini[library][key] = value;
}

bool ModuleMgr::GetConfigIni(const std::string &library, const std::string &key, std::string &value)
{
    auto lib = m_config_ini.find(library);
    if (lib == m_config_ini.end())
        return false;
    auto kv = lib->second.find(key);
    if (kv == lib->second.end())
        return false;
    value = kv->second;
    return true;
}

bool ModuleMgr::InitAllModules()
{
    std::vector<std::string> features;
    std::vector<uint32_t> ids;
    ScopeLock lock(&m_lock);
    FeatureMgr::GetInstance()->GetModuleIDByActiveFeatures(features, ids);
    for (uint32_t id : ids)
        QELO_LOG(QELO_LOG_DEBUG, "[MODULE] Active Module ID = 0x%.08x", id);
    for (auto &kv : m_modules) {
        if (kv.second == NULL || !Contains(ids, kv.first))
            continue;
        if (!LoadModule(kv.second))
            return false;
    }
    return true;
}

bool ModuleMgr::StartAllModules()
{
    std::vector<std::string> features;
    std::vector<uint32_t> ids;
    ScopeLock lock(&m_lock);
    FeatureMgr::GetInstance()->GetModuleIDByActiveFeatures(features, ids);
    for (auto &kv : m_modules) {
        if (kv.second == NULL || !Contains(ids, kv.first))
            continue;
        if (!StartModule(kv.second))
            return false;
    }
    WriteModuleDumpFile();
    return true;
}

void ModuleMgr::SendDisableHookEvent()
{
    qelo_event *event = qelo_event_alloc(0);
    if (event == NULL) {
        QELO_LOG(QELO_LOG_ERR, "Send disable hook event failed: unable to allocate event");
        return;
    }
    event->destination = QELO_EVENT_DISPATCHER;
    event->source = QELO_EVENT_MAIN;
    event->event_id = QELO_EVENT_DISPATCHER_DISABLE_HOOK;
    send_qelo_event_sync(event);
    qelo_event_release(event);
    QELO_LOG(QELO_LOG_NOTICE, "Send disable hook event successfully");
}

void ModuleMgr::StopAllModules()
{
    SendDisableHookEvent();
    ScopeLock lock(&m_lock);
    uint64_t t0 = QELOTimeGetTimeStampNS();
    // Every started module hears notify_stop before any module is stopped.
    for (auto it = m_modules.rbegin(); it != m_modules.rend(); ++it)
        NotifyStopModule(it->second);
    for (auto it = m_modules.rbegin(); it != m_modules.rend(); ++it)
        StopModule(it->second);
    QELO_LOG(QELO_LOG_NOTICE, "[MODULE] Stop all modules done (%llu ns)",
             (unsigned long long)(QELOTimeGetTimeStampNS() - t0));
    WriteModuleDumpFile();
}

void ModuleMgr::ReleaseAllModulesLocked()
{
    uint64_t t0 = QELOTimeGetTimeStampNS();
    for (auto it = m_modules.rbegin(); it != m_modules.rend(); ++it)
        UnloadModule(it->second);
    QELO_LOG(QELO_LOG_NOTICE, "[MODULE] Release all modules done (%llu ns)",
             (unsigned long long)(QELOTimeGetTimeStampNS() - t0));
}

void ModuleMgr::ReleaseAllModules()
{
    ScopeLock lock(&m_lock);
    ReleaseAllModulesLocked();
}

bool ModuleMgr::ReloadModule(uint32_t id)
{
    DeliveryLock lock(m_lock, "ReloadModule");
    if (!lock.Held())
        return false;
    auto it = m_modules.find(id);
    if (it == m_modules.end()) {
        QELO_LOG(QELO_LOG_ERR, "[MODULE] Invalid module ID (0x%08x) requested", id);
        return false;
    }
    qelo_module *m = it->second;
    if (m == NULL) {
        QELO_LOG(QELO_LOG_ERR, "[MODULE] Invalid module instance for module ID (0x%08x)", id);
        return false;
    }
    QELO_LOG(QELO_LOG_WARNING, "[MODULE] Reload module %s start", m->library.c_str());
    UnloadModule(m);
    if (!LoadModule(m) || !StartModule(m))
        return false;
    QELO_LOG(QELO_LOG_WARNING, "[MODULE] Reload module %s successfully", m->library.c_str());
    return true;
}

bool ModuleMgr::ReactToActiveFeatures(std::vector<std::string> &features)
{
    std::vector<uint32_t> ids;
    FeatureMgr::GetInstance()->GetModuleIDByActiveFeatures(features, ids);
    if (QELO_LOG_ENABLED(QELO_LOG_DEBUG)) {
        std::string names, list;
        for (const std::string &f : features)
            names += f + " ";
        char one[16];
        for (uint32_t id : ids) {
            snprintf(one, sizeof(one), "0x%.08x ", id);
            list += one;
        }
        QELO_LOG(QELO_LOG_DEBUG, "Active features: %s", names.c_str());
        QELO_LOG(QELO_LOG_DEBUG, "Enable modules: %s", list.c_str());
    }
    DeliveryLock lock(m_lock, "ReactToActiveFeatures");
    if (!lock.Held())
        return false;
    for (auto it = m_modules.rbegin(); it != m_modules.rend(); ++it) {
        qelo_module *m = it->second;
        if (m == NULL || Contains(ids, it->first) || !IsLoaded(m))
            continue;
        QELO_LOG(QELO_LOG_NOTICE, "[MODULE] Unload module %s due to feature is off", m->library.c_str());
        UnloadModule(m);
    }
    for (auto &kv : m_modules) {
        qelo_module *m = kv.second;
        if (m == NULL || !Contains(ids, kv.first) || IsStarted(m))
            continue;
        QELO_LOG(QELO_LOG_NOTICE, "[MODULE] Load and start module %s due to feature is on", m->library.c_str());
        UnloadModule(m);
        LoadModule(m);
        StartModule(m);
    }
    WriteModuleDumpFile();
    return true;
}

// The two queries below read only the record table, which is fixed once built, and the atomic started
// flags, which are set only on loaded modules and cleared before a module is unloaded: they need no lock.
// A request being served must never wait for the lock, since a stop holding it waits for that request.
bool ModuleMgr::ActiveModulesReady()
{
    std::vector<std::string> features;
    std::vector<uint32_t> ids;
    FeatureMgr::GetInstance()->GetModuleIDByActiveFeatures(features, ids);
    bool ready = true;
    // Every module that is not ready is named, not only the first.
    for (auto &kv : m_modules) {
        qelo_module *m = kv.second;
        if (m == NULL || !Contains(ids, kv.first) || m->started.load())
            continue;
        QELO_LOG(QELO_LOG_NOTICE, "[MODULE] module %s not ready", m->library.c_str());
        ready = false;
    }
    return ready;
}

bool ModuleMgr::IsModuleStarted(uint32_t id)
{
    auto it = m_modules.find(id);
    return it != m_modules.end() && it->second != NULL && it->second->started.load();
}

void ModuleMgr::WriteModuleDumpFile()
{
    FILE *fp = fopen(ModuleDumpFile, "we");
    if (fp == NULL)
        return;
    for (auto &kv : m_modules) {
        if (kv.second == NULL)
            continue;
        fprintf(fp, "[%s] MID=0x%.08x\n", IsStarted(kv.second) ? "STARTED" : "STOPPED", kv.first);
    }
    fclose(fp);
}

void ModuleMgr::CleanUpModuleInstanceMap()
{
    ScopeLock lock(&m_lock);
    ReleaseAllModulesLocked();
    for (auto &kv : m_modules)
        delete kv.second;
    m_modules.clear();
}
