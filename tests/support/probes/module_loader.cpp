/*
 * Loads daemon modules for tests along the daemon's own path. Libraries are linked into the
 * process's installation root, and a feature mapping naming them is written enciphered into the
 * work folder. The feature and module managers then read that mapping and bring the modules up.
 * UnloadModules clears the managers' maps, so each LoadModules call starts with no modules loaded.
 */
#include "module_loader.h"

#include <unistd.h>

#include <stdexcept>

#include "install_root.h"
#include "qelo_feature_mgr.h"
#include "qelo_module_mgr.h"

namespace qtest {

std::vector<std::string> SplitNames(const std::string &joined)
{
    std::vector<std::string> names;
    size_t start = 0;
    // The start index steps past each ':' found: ":x:" gives {"x"}, and the trailing ':' sets
    // start to the string's size, which ends the loop.
    while (start < joined.size()) {
        size_t end = joined.find(':', start);
        if (end == std::string::npos)
            end = joined.size();
        if (end > start)
            names.push_back(joined.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

std::string InstallLibraries(const std::string &fromDir, const std::vector<std::string> &names)
{
    std::string dir = ProcessInstallRoot() + "/opt/zq_agent/lib/";
    for (const std::string &name : names) {
        std::string from = fromDir + "/" + name;
        std::string to = dir + name;
        // Unlinking first lets a later call point a name at a new library; when no link exists,
        // the unlink simply fails and that is ignored.
        unlink(to.c_str());
        if (symlink(from.c_str(), to.c_str()) != 0)
            throw std::runtime_error("cannot link " + to);
    }
    return dir;
}

std::string ModuleWorkDir()
{
    return ProcessInstallRoot() + "/var/opt/zq_agent/am/";
}

void UnloadModules()
{
    ModuleMgr::GetInstance()->CleanUpModuleInstanceMap();
    FeatureMgr::GetInstance()->ClearFeatureSetMap();
    FeatureMgr::GetInstance()->ClearModuleInfoMap();
}

::testing::AssertionResult LoadModules(const std::vector<MappedModule> &mods)
{
    // Starting from an unloaded state means each call loads exactly mods, not mods on top of an
    // earlier set.
    UnloadModules();
    std::string xml = "<FeatureSetMapping><Product platform=\"1\"><Feature name=\"CORE\">";
    for (const MappedModule &m : mods)
        xml += "<Module name=\"" + m.library + "\" id=\"" + m.id + "\" args=\"" + m.args + "\"/>";
    xml += "</Feature></Product></FeatureSetMapping>";
    WriteEnciphered(ModuleWorkDir() + FeatureMgr::FeatureCfg, xml);
    FeatureMgr *fm = FeatureMgr::GetInstance();
    ModuleMgr *mm = ModuleMgr::GetInstance();
    // The steps run in order. The first one that fails ends the call with a failure naming that
    // step, and the later steps are left undone.
    fm->Init(1, false);
    if (!fm->LoadFeatureSetMappingFile())
        return ::testing::AssertionFailure() << "the mapping did not load";
    if (!mm->Init())
        return ::testing::AssertionFailure() << "the module manager did not initialise";
    if (!mm->InitAllModules())
        return ::testing::AssertionFailure() << "a module did not initialise";
    if (!mm->StartAllModules())
        return ::testing::AssertionFailure() << "a module did not start";
    return ::testing::AssertionSuccess();
}

}  // namespace qtest
