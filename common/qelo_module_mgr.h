// Daemon modules and their manager. A module is a shared library exporting get_qelo_operations, which
// returns its qelo_module_operations table. ModuleMgr keeps one _qelo_module record per module id and
// routes every bus delivery to the destination module's receive_event.
#ifndef QELO_MODULE_MGR_H
#define QELO_MODULE_MGR_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "qelo_common.h"
#include "qelo_feature_mgr.h"  // QELOModuleInfo_t
#include "qelo_lock.h"

// The table every module returns from get_qelo_operations. init, destroy, start, stop, receive_event and
// module_id must be filled; crash and notify_stop may be empty.
typedef struct _qelo_module_operations {
    void *(*init)(const char *args);  // the module context; NULL means failure
    void (*destroy)(void *context);
    int (*start)(void *context);      // 0 means success
    int (*stop)(void *context);
    uint32_t (*interested_event)(void *context);
    int (*receive_event)(void *context, qelo_event *event, void **result, size_t *result_size);
    uint32_t (*module_id)(void);
    void (*crash)(void *context);
    int (*notify_stop)(void *context);
} qelo_module_operations;

static_assert(sizeof(qelo_module_operations) == 9 * sizeof(void *), "nine slots");

typedef qelo_module_operations *(*get_qelo_operations_fn)(void);
#define QELO_MODULE_ENTRY "get_qelo_operations"

// The manager's record of one module. Loaded: handle and ops set; started: loaded and started true.
struct _qelo_module {
    uint32_t module_id;
    std::string library;
    std::string arguments;
    void *context = nullptr;                     // from init, empty while not loaded
    void *handle = nullptr;                      // dynamic-loader handle, empty while not loaded
    qelo_module_operations *ops = nullptr;       // empty while not loaded
    std::atomic<bool> started{false};            // read by deliveries without the manager lock
    // Deliveries running in this module's receive_event right now. HandleEvent raises it before it looks
    // at started and lowers it after the call, so an unload that clears started and then waits with
    // ModuleMgr::WaitForDeliveries knows no delivery is left inside the module.
    std::atomic<int> deliveries{0};
};
typedef struct _qelo_module qelo_module;

// Marks the calling thread, for the scope's life, as running work of the module module_id on one of that
// module's own threads rather than in a bus delivery (the command handler's connection threads serving an
// agent's request). A module's stop waits for such work with the manager lock held, so the manager
// operations this work calls meanwhile are refused, as they are from a delivery, instead of waiting for
// that lock.
class ModuleWorkScope {
public:
    explicit ModuleWorkScope(uint32_t module_id);
    ~ModuleWorkScope();
    ModuleWorkScope(const ModuleWorkScope &) = delete;
    ModuleWorkScope &operator=(const ModuleWorkScope &) = delete;

private:
    uint32_t previous_;
};

class ModuleMgr {
public:
    static ModuleMgr *GetInstance();
    virtual ~ModuleMgr();

    // Routes one delivery, without the manager lock: -1 unknown id or no record (logged), 0 when the
    // module is not started (silently), otherwise what receive_event returns.
    int HandleEvent(qelo_event *event, void **result, size_t *result_size);

    // Waits until no thread but the caller is delivering to the module. Call it after started was
    // cleared, before destroy and dlclose.
    static void WaitForDeliveries(qelo_module *module);

    static const char *ModuleDumpFile;  // "modules.dmp", relative to the working directory

    // ---- One module; each does nothing when its precondition does not hold ----
    static qelo_module *CreateModuleInstance(const QELOModuleInfo_t &info);
    // Not loaded: dlopen, check the reported id, init. On any failure the library is closed again.
    static bool LoadModule(qelo_module *module);
    // Loaded and not started: start; true when it returned 0.
    static bool StartModule(qelo_module *module);
    // Started: notify_stop when the slot is filled.
    static void NotifyStopModule(qelo_module *module);
    // Started: closes the module to new deliveries, waits for running ones, then stop.
    static void StopModule(qelo_module *module);
    // Loaded: closes it to new deliveries and waits for running ones, then notify_stop and stop (when it
    // was started), destroy and dlclose.
    static void UnloadModule(qelo_module *module);
    // Thread body: starts a loaded module and ends its thread with pthread_exit.
    static void *AsyncStartModule(void *module);

    // ---- The manager; all but HandleEvent, SendDisableHookEvent, GetConfigIni, ActiveModulesReady and
    // IsModuleStarted take the lock ----
    // Builds the module table from the feature mapping. Records, once made, stay for the process's life.
    bool Init();
    // Loads the modules of "CORE" and "TEST", ascending; the first failure ends the walk.
    bool InitAllModules();
    // Starts them, ascending; the first failure ends the walk and leaves "modules.dmp" as it was.
    bool StartAllModules();
    // Disable-hook event to the dispatcher, then notify_stop of every module, then stop, both descending.
    void StopAllModules();
    // Unloads every module, descending.
    void ReleaseAllModules();
    bool ReloadModule(uint32_t module_id);
    // Unloads the modules of features no longer named and loads and starts the newly named ones;
    // "CORE" and "TEST" are appended to features. True, except when called from a delivery to a module
    // that the manager is stopping or unloading meanwhile: then nothing is done and false is returned
    // (the manager waits for that delivery, so it cannot have the lock); the same for work of such a
    // module on its own threads (ModuleWorkScope). ReloadModule refuses such a caller the same way.
    bool ReactToActiveFeatures(std::vector<std::string> &features);
    // True when every module of "CORE" and "TEST" is started; each one that is not is logged. Takes no
    // lock, like IsModuleStarted: both answer at once whatever the manager is doing.
    bool ActiveModulesReady();
    bool IsModuleStarted(uint32_t module_id);
    void SendDisableHookEvent();
    // The caller holds the lock.
    void WriteModuleDumpFile();
    void ParseConfigIni();
    // The caller holds the lock. Stores one entry when all three are non-empty.
    void UpdateConfigIniMap(const std::string &library, const std::string &key, const std::string &value);
    bool GetConfigIni(const std::string &library, const std::string &key, std::string &value);
    // Releases every module, deletes the records and empties the table.
    void CleanUpModuleInstanceMap();

protected:
    ModuleMgr();
    friend struct ModuleMgrTestAccess;

    // Module id -> record, ascending. Built once; deliveries read it without the lock.
    std::map<uint32_t, qelo_module *> m_modules;
    // Library path -> key -> value, from the modules' argument strings.
    std::map<std::string, std::map<std::string, std::string>> m_config_ini;
    LockMutex m_lock;

private:
    static void CallNotifyStop(qelo_module *module);
    static void CallStop(qelo_module *module);
    void ReleaseAllModulesLocked();
};

#endif
