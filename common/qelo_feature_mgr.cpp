/*
 * Builds, once per process, the table of daemon modules and the lists of modules each feature
 * turns on. Init records the platform and the hook flag. LoadFeatureSetMappingFile decrypts and
 * parses the XML mapping for that platform and fills both maps, and ParseArgumentFile then appends
 * per-module argument strings from an ini file. Callers read the result through
 * GetModuleIDByActiveFeatures, GetModuleInfoList and GetModuleInfoByModuleID, which all hand out
 * copies. Init must run before the load, because the platform filter and the hook override are
 * read there. The module map owns its records, and ClearModuleInfoMap deletes them.
 */
#include "qelo_feature_mgr.h"

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include <tinyxml2.h>

#include "qelo_content_mgr.h"
#include "qelo_log.h"
#include "qelo_prefix.h"

const char *FeatureMgr::FeatureCfg = "feature_set_mapping.cfg";

FeatureMgr *FeatureMgr::GetInstance()
{
    // A function-local static is constructed on the first call, thread-safely under C++11, and
    // destroyed at exit, which releases both maps.
    static FeatureMgr instance;
    return &instance;
}

FeatureMgr::FeatureMgr() : m_hookOverride(false), m_platform(0) {}

FeatureMgr::~FeatureMgr()
{
    ClearFeatureSetMap();
    ClearModuleInfoMap();
}

// Always succeeds. It only stores values that LoadFeatureSetMappingFile reads later.
bool FeatureMgr::Init(ZQA_RUNNING_PLATFORM platform, bool hookOverride)
{
    m_platform = platform;
    m_hookOverride = hookOverride;
    return true;
}

// Parses the text as hexadecimal, with an optional 0x prefix, so "0x1A" and "1a" both give 26.
// Trailing non-hex text is logged as an error, but the leading digits still count: "12zz" gives
// 18. An empty text gives 0 with no error. Values wider than 32 bits are truncated by the cast.
uint32_t FeatureMgr::CovertModuleID(const char *text)
{
    char *end = NULL;
    uint32_t id = (uint32_t)strtoull(text, &end, 16);
    if (end != NULL && *end != '\0')
        QELO_LOG(QELO_LOG_ERR, "Covert plugin ID failed: moduleIDString=%s", text);
    else
        QELO_LOG(QELO_LOG_DEBUG, "Covert module ID from %s to %u", text, id);
    return id;
}

bool FeatureMgr::LoadFeatureSetMappingFile()
{
    char *xml = NULL;
    int xmlLen = 0;
    // The decrypted buffer comes back in xml, and every path below releases it with free().
    if (!ContentMgr::GetInstance()->DecryptFileToBuffer(FeatureCfg, &xml, xmlLen)) {
        QELO_LOG(QELO_LOG_ERR, "Decrypt file %s failed", FeatureCfg);
        return false;
    }
    QELO_LOG(QELO_LOG_INFO, "Decrypt file %s successfully, xmlBufferLen=%d", FeatureCfg, xmlLen);
    if (xmlLen <= 0) {
        free(xml);
        QELO_LOG(QELO_LOG_ERR, "Invalid XML buffer");
        return false;
    }
    // Whitespace is kept as written, so library names and args are taken verbatim.
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    tinyxml2::XMLError rc = doc.Parse(xml, (size_t)xmlLen);
    free(xml);
    if (rc != tinyxml2::XML_SUCCESS) {
        QELO_LOG(QELO_LOG_ERR, "Parse XML buffer failed: rc=%d", (int)rc);
        return false;
    }

    const std::string libDir = QELOPrefix::GetInstance().GetLibDir();
    const tinyxml2::XMLElement *root = doc.RootElement();
    // Expected shape: under the root, platform elements carrying a platform attribute; inside
    // them, feature elements with a name; inside those, module elements with id, name and an
    // optional args. A platform element without the attribute counts as platform 0.
    for (const tinyxml2::XMLElement *plat = root ? root->FirstChildElement() : NULL; plat != NULL;
         plat = plat->NextSiblingElement()) {
        if (plat->IntAttribute("platform", 0) != m_platform)
            continue;
        for (const tinyxml2::XMLElement *feat = plat->FirstChildElement(); feat != NULL;
             feat = feat->NextSiblingElement()) {
            const char *featName = feat->Attribute("name");
            // A single malformed feature or module aborts the whole load with false.
            if (featName == NULL) {
                QELO_LOG(QELO_LOG_CRIT, "product platform %d, can not find feature name", m_platform);
                return false;
            }
            for (const tinyxml2::XMLElement *mod = feat->FirstChildElement(); mod != NULL;
                 mod = mod->NextSiblingElement()) {
                const char *idText = mod->Attribute("id");
                const char *name = mod->Attribute("name");
                if (idText == NULL || name == NULL) {
                    QELO_LOG(QELO_LOG_CRIT, "Invalid feature attributes");
                    return false;
                }
                uint32_t id = CovertModuleID(idText);
                // The first occurrence of an id fixes its library and arguments.
                if (m_ModuleInfoMap.find(id) == m_ModuleInfoMap.end()) {
                    const char *args = mod->Attribute("args");
                    m_ModuleInfoMap[id] = new QELOModuleInfo_t{id, libDir + name, args ? args : ""};
                }
                // An id listed twice in one feature is pushed twice; GetModuleIDByActiveFeatures
                // drops the repeat.
                m_featureSetMap[featName].push_back(id);
            }
        }
    }
    // Also false when the mapping has no element for this platform.
    if (m_featureSetMap.empty()) {
        QELO_LOG(QELO_LOG_CRIT, "No features found from the XML content");
        return false;
    }
    // Applies only with platform 1 and the override set. Hook flags are appended to the three
    // libraries' arguments; libqelo_nhadapter.so gets -1 when the process is zq_am and 1
    // otherwise.
    if (m_platform == 1 && m_hookOverride) {
        UpdateModuleArgs(libDir + "libqelo_zqa_rtscan.so", "rtscan_hook_enable=0");
        UpdateModuleArgs(libDir + "libqelo_bmadapter.so", "bm_hook_enable=1");
        UpdateModuleArgs(libDir + "libqelo_nhadapter.so",
                         QELOPrefix::GetInstance().GetProcessName() == "zq_am" ? "nh_hook_enable=-1"
                                                                               : "nh_hook_enable=1");
    }
    return true;
}

// Finds the first module whose full library path equals library and appends args after a comma.
// Example: "" becomes "rtscan_hook_enable=0", and "a=1" becomes "a=1,rtscan_hook_enable=0". Only
// that first match changes; an unknown library is ignored silently.
void FeatureMgr::UpdateModuleArgs(const std::string &library, const std::string &args)
{
    for (auto &entry : m_ModuleInfoMap) {
        QELOModuleInfo_t *info = entry.second;
        if (info->library != library)
            continue;
        if (info->arguments.empty())
            info->arguments = args;
        else
            info->arguments += "," + args;
        return;
    }
}

// Returns true in every case, including a NULL path or a file that cannot be opened. Each line is
// "<library>=<args>", split at the first '=', so args may contain more '=' signs. The left side is
// compared whole against the module's full library path. A line without '=' or with nothing after
// it is logged and skipped.
bool FeatureMgr::ParseArgumentFile(const char *path)
{
    if (path == NULL)
        return true;
    // Close-on-exec like every descriptor of the daemon, which a stream cannot ask for.
    FILE *in = fopen(path, "rbe");
    if (in == NULL)
        return true;
    char *buf = NULL;
    size_t cap = 0;
    ssize_t got;
    // A carriage return stays part of the line: the ini is written with plain newlines.
    while ((got = getline(&buf, &cap, in)) >= 0) {
        std::string line(buf, (size_t)got);
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        size_t eq = line.find('=');
        if (eq == std::string::npos || eq + 1 >= line.size()) {
            QELO_LOG(QELO_LOG_WARNING, "Parse argument line failed: \"%s\"", line.c_str());
            continue;
        }
        std::string name = line.substr(0, eq);
        std::string args = line.substr(eq + 1);
        UpdateModuleArgs(name, args);
        QELO_LOG(QELO_LOG_DEBUG, "pluginName=%s, pluginArgs=%s", name.c_str(), args.c_str());
    }
    free(buf);
    fclose(in);
    return true;
}

// Example: features {"AV"} mapping to {5, 3}, with CORE mapping to {3, 1}, give ids {1, 3, 5}. Ids
// already in ids on entry stay and join the sort. Names absent from the mapping contribute
// nothing. Always returns true.
bool FeatureMgr::GetModuleIDByActiveFeatures(std::vector<std::string> &features, std::vector<uint32_t> &ids) const
{
    features.push_back("CORE");
    features.push_back("TEST");
    for (const std::string &name : features) {
        auto it = m_featureSetMap.find(name);
        if (it == m_featureSetMap.end())
            continue;
        for (uint32_t id : it->second)
            if (std::find(ids.begin(), ids.end(), id) == ids.end())
                ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    return true;
}

// Appends copies in ascending id order and does not clear list first.
bool FeatureMgr::GetModuleInfoList(std::vector<QELOModuleInfo_t> &list) const
{
    for (const auto &entry : m_ModuleInfoMap)
        list.push_back(*entry.second);
    return true;
}

// On a miss, info is left untouched.
bool FeatureMgr::GetModuleInfoByModuleID(uint32_t id, QELOModuleInfo_t &info) const
{
    auto it = m_ModuleInfoMap.find(id);
    if (it == m_ModuleInfoMap.end())
        return false;
    info = *it->second;
    return true;
}

void FeatureMgr::Dump() const
{
    DumpFeatureSetMap();
    DumpModuleInfoMap();
}

void FeatureMgr::DumpFeatureSetMap() const
{
    QELO_LOG(QELO_LOG_DEBUG, ">>> %s(), m_featureSetMap.size()=%lu", __func__, (unsigned long)m_featureSetMap.size());
    for (const auto &feat : m_featureSetMap) {
        QELO_LOG(QELO_LOG_DEBUG, "  Feature %s contains modules:", feat.first.c_str());
        for (uint32_t id : feat.second)
            QELO_LOG(QELO_LOG_DEBUG, "    Module ID: 0x%08x", id);
    }
    QELO_LOG(QELO_LOG_DEBUG, "<<< %s()", __func__);
}

void FeatureMgr::DumpModuleInfoMap() const
{
    QELO_LOG(QELO_LOG_DEBUG, ">>> %s(), m_ModuleInfoMap.size()=%lu", __func__, (unsigned long)m_ModuleInfoMap.size());
    for (const auto &entry : m_ModuleInfoMap)
        QELO_LOG(QELO_LOG_DEBUG, "  Module ID=0x%08x, Name=%s, Args=%s", entry.first, entry.second->library.c_str(),
                 entry.second->arguments.c_str());
    QELO_LOG(QELO_LOG_DEBUG, "<<< %s()", __func__);
}

void FeatureMgr::ClearFeatureSetMap()
{
    QELO_LOG(QELO_LOG_DEBUG, "m_featureSetMap.size()=%lu", (unsigned long)m_featureSetMap.size());
    for (const auto &feat : m_featureSetMap)
        QELO_LOG(QELO_LOG_DEBUG, "Erasing feature %s", feat.first.c_str());
    // The vectors hold plain ids, so clearing the map frees everything.
    m_featureSetMap.clear();
}

void FeatureMgr::ClearModuleInfoMap()
{
    QELO_LOG(QELO_LOG_DEBUG, "m_moduleInfoMap.size()=%lu", (unsigned long)m_ModuleInfoMap.size());
    for (auto &entry : m_ModuleInfoMap) {
        QELO_LOG(QELO_LOG_DEBUG, "Erasing module info key=0x%08x", entry.first);
        // The map owns each record allocated in LoadFeatureSetMappingFile.
        delete entry.second;
    }
    m_ModuleInfoMap.clear();
}
