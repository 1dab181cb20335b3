// For tests only: enters module records into the module manager without loading libraries, so that
// tests can route events to in-test module tables.
#ifndef QELO_MODULE_MGR_TEST_H
#define QELO_MODULE_MGR_TEST_H

#include <string>
#include <vector>

#include "qelo_module_mgr.h"

struct QELOTestModule {
    uint32_t module_id = 0;
    qelo_module_operations *ops = nullptr;  // empty: a record that is not loaded
    void *context = nullptr;                // what init would have returned
    bool started = true;
    bool has_record = true;                 // false: the id is known but has no record
    std::string library;
    std::string arguments;
    qelo_module **record_out = nullptr;     // when set, receives the record entered (NULL without one)
};

struct ModuleMgrTestAccess {
    // Replaces the whole module table (an empty list empties it). Call it while no event is in flight.
    static void SetModuleTable(const std::vector<QELOTestModule> &table);
    // The manager's record of a module id (loaded or not); NULL when there is none.
    static qelo_module *FindModule(uint32_t module_id);
};

#endif
