// Which daemon modules exist, where their libraries are, which id each must report, with which argument
// string it starts, and which product feature switches which modules on. Read from the enciphered mapping
// "feature_set_mapping.cfg" and the daemon ini's per-module argument lines.
#ifndef QELO_FEATURE_MGR_H
#define QELO_FEATURE_MGR_H

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

// The platform the daemon runs on (-P); only the mapping's elements of this platform are read.
typedef int ZQA_RUNNING_PLATFORM;
#ifndef ZQA_RUNNING_PLATFORM_LINUX
#define ZQA_RUNNING_PLATFORM_LINUX 1
#endif

// One module of the feature mapping.
typedef struct _QELOModuleInfo {
    uint32_t module_id;
    std::string library;  // full path: library folder + file name from the mapping
    std::string arguments;  // handed to init
} QELOModuleInfo_t;

class FeatureMgr {
public:
    static const char *FeatureCfg;

    static FeatureMgr *GetInstance();
    virtual ~FeatureMgr();

    bool Init(ZQA_RUNNING_PLATFORM platform, bool hookOverride);
    bool LoadFeatureSetMappingFile();
    bool ParseArgumentFile(const char *path);
    void UpdateModuleArgs(const std::string &library, const std::string &args);
    uint32_t CovertModuleID(const char *text);

    // Adds "CORE" and "TEST" to features, then appends the ids of every named feature not yet in ids, sorted.
    bool GetModuleIDByActiveFeatures(std::vector<std::string> &features, std::vector<uint32_t> &ids) const;
    bool GetModuleInfoList(std::vector<QELOModuleInfo_t> &list) const;
    bool GetModuleInfoByModuleID(uint32_t id, QELOModuleInfo_t &info) const;

    void Dump() const;
    void DumpFeatureSetMap() const;
    void DumpModuleInfoMap() const;
    void ClearFeatureSetMap();
    void ClearModuleInfoMap();

    FeatureMgr(const FeatureMgr &) = delete;
    FeatureMgr &operator=(const FeatureMgr &) = delete;

private:
    FeatureMgr();

    bool m_hookOverride;
    ZQA_RUNNING_PLATFORM m_platform;
    std::map<uint32_t, QELOModuleInfo_t *> m_ModuleInfoMap;
    std::map<std::string, std::vector<uint32_t>> m_featureSetMap;
};

#endif
