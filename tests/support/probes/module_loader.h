// Loads real daemon modules in a test program the way the daemon does: an enciphered feature mapping in the
// process's installation root, then the module manager's init and start of every module it lists. Module
// tests share this loader; they never copy it.
#ifndef QELO_TEST_MODULE_LOADER_H
#define QELO_TEST_MODULE_LOADER_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qtest {

// One entry of the mapping's "CORE" feature.
struct MappedModule {
    std::string library;  // file name in the root's library folder, e.g. "libqelo_metainv.so"
    std::string id;       // hexadecimal, as the mapping writes it
    std::string args;
};

// Splits a ':'-separated list of names (empty items skipped).
std::vector<std::string> SplitNames(const std::string &joined);
// Links each named library of fromDir into the process root's library folder (a link made earlier is
// replaced) and returns that folder.
std::string InstallLibraries(const std::string &fromDir, const std::vector<std::string> &names);
// The process root's work folder (ends with "/"), where the mapping lives.
std::string ModuleWorkDir();
// Stops and unloads every module and forgets the mapping.
void UnloadModules();
// Unloads, writes the enciphered mapping of mods, then loads, initialises and starts them in ascending id.
::testing::AssertionResult LoadModules(const std::vector<MappedModule> &mods);

}  // namespace qtest

#endif
