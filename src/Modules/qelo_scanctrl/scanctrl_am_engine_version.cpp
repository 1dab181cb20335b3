// Engine and pattern versions: the versions of the engines the module depends on, kept in a small map and
// written into the agent's "engines.xml", and the replies to the two version queries.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <map>
#include <mutex>
#include <string>

#include <tinyxml2.h>

#include "scanctrl_am_engine.h"
#include "scanctrl_am_engine_internal.h"
#include "tavryUtil.h"

extern "C" {
// Each prefix is passed to the engine's pattern query and starts the pattern file name; the
// display name is what the reply shows.
const sctrl_pattern_family_t sctrl_pattern_families[SCTRL_PATTERN_FAMILY_COUNT] = {
    {"zkr$wmn.", "Virus Pattern"},
    {"hxblack.", "Corvix Pattern"},
    {"hxwhite.", "Corvix Exception Pattern"},
    {"lurvex.", "Spyware Active Monitoring Pattern"},
    {"sorel$oth.", "Nimbo Scan Agent Pattern"},
    {"hxcpr.", "MOLTE Hxcpr Pattern"},
};
}

namespace {

// A relative name, so the file is read from and written to the process's current directory.
const char kEnginesXml[] = "engines.xml";

// Library name -> version text. Lives as long as the module's library: it goes when the module is unloaded.
struct VersionMap {
    // Guards versions; SetVersion and WriteEngineVersions both hold it while touching the map.
    std::mutex mu;
    std::map<std::string, std::string> versions;
};

VersionMap &EngineVersions()
{
    static VersionMap m;
    return m;
}

void SetVersion(const char *library, const std::string &text)
{
    VersionMap &m = EngineVersions();
    std::lock_guard<std::mutex> g(m.mu);
    // A later call for the same library overwrites the earlier text.
    m.versions[library] = text;
}

// Modification time of path, or now when it cannot be examined.
int64_t FileTime(const char *path)
{
    struct stat st;
    if (stat(path, &st) == 0)
        return (int64_t)st.st_mtime;
    return (int64_t)time(NULL);
}

void FreePatternList(void *head)
{
    // Frees the whole reply list, starting from its head.
    qelo_event_free_patterns_version(static_cast<qelo_pattern_version *>(head));
}

}  // namespace

bool am_engine_pattern_version(KxC base, const char *family, uint32_t *version)
{
    // Only negative codes count as failure; zero and positive codes leave the engine's value in
    // version.
    int rc = KxGetPatternProperty(base, KxPP_QUERY_VERSION, family, version);
    if (rc < 0) {
        QELO_LOG(QELO_LOG_ERR, "KxGetPatternProperty() failed = 0X%X", (unsigned)rc);
        return false;
    }
    return true;
}

extern "C" {

void SetScanEngineVersion(const char *version)
{
    // A NULL version is ignored and leaves any earlier entry.
    if (version != NULL)
        SetVersion("libpirk.so", version);
}

void WriteEngineVersions(void)
{
    std::string crell;
    // A failed query leaves any earlier entry for that library in place.
    if (TavryUtil::GetInstance()->GetVersion(crell))
        SetVersion("libcrell.so", crell);

    // Whitespace is preserved so that the rewritten file keeps its layout.
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    tinyxml2::XMLError rc = doc.LoadFile(kEnginesXml);
    // A missing or unparsable file means nothing is written.
    if (rc != tinyxml2::XML_SUCCESS) {
        QELO_LOG(QELO_LOG_ERR, "Parse engines.xml failed, rc=%d", (int)rc);
        return;
    }
    tinyxml2::XMLElement *root = doc.FirstChildElement();
    if (root == NULL || strcmp(root->Name(), "Engines") != 0) {
        QELO_LOG(QELO_LOG_ERR, "Invalid root element");
        return;
    }
    {
        VersionMap &m = EngineVersions();
        std::lock_guard<std::mutex> g(m.mu);
        // Each child gets the version of its "soname" attribute when the map knows that library;
        // other children are left unchanged.
        for (tinyxml2::XMLElement *e = root->FirstChildElement(); e != NULL; e = e->NextSiblingElement()) {
            for (const tinyxml2::XMLAttribute *a = e->FirstAttribute(); a != NULL; a = a->Next()) {
                if (strcmp(a->Name(), "soname") != 0)
                    continue;
                auto it = m.versions.find(a->Value());
                if (it == m.versions.end())
                    continue;
                e->SetAttribute("version", it->second.c_str());
                break;
            }
        }
    }
    if (doc.SaveFile(kEnginesXml, false) != tinyxml2::XML_SUCCESS)
        QELO_LOG(QELO_LOG_ERR, "Save engines.xml failed");
}

int sctrl_get_engine_version(qelo_event *event)
{
    if (event == NULL)
        return 0;
    // Starts at zero, so fields the call does not fill are reported as 0.
    KxVersion ver = {0, 0, 0, 0};
    KxGetVersion(&ver);
    // Freed through result_destructor; on allocation failure the event gets a NULL result of size
    // 0 and the call still returns 0.
    qelo_engine_version *rec = static_cast<qelo_engine_version *>(calloc(1, sizeof(qelo_engine_version)));
    if (rec != NULL) {
        snprintf(rec->name, sizeof rec->name, "%s", "MOLTE");
        rec->major = ver.major;
        rec->minor = ver.minor;
        rec->build = ver.build;
        char path[64];
        // The time is taken from the library file in the current directory, or is now when it
        // cannot be examined.
        snprintf(path, sizeof path, "%s/libmolte.so", ".");
        rec->time = FileTime(path);
    }
    event->result = rec;
    event->result_size = rec != NULL ? sizeof *rec : 0;
    event->result_destructor = free;
    return 0;
}

int sctrl_get_patterns_version(scanctrl_am_engine_manager_t *manager, qelo_event *event)
{
    if (event == NULL)
        return 0;
    qelo_pattern_version *head = NULL;
    // With a manager that fails the check, a NULL base is still passed to each query.
    KxC base = am_engine_manager_check(manager) != NULL ? manager->m_kxc : NULL;
    for (const sctrl_pattern_family_t &family : sctrl_pattern_families) {
        uint32_t v = 0;
        if (!am_engine_pattern_version(base, family.prefix, &v))
            continue;
        // Families whose version is 0 are left out of the reply.
        if (v == 0)
            continue;
        qelo_pattern_version *e = static_cast<qelo_pattern_version *>(calloc(1, sizeof(qelo_pattern_version)));
        if (e == NULL)
            continue;
        snprintf(e->name, sizeof e->name, "%s", family.display_name);
        // For example, v 1234567 gives major 12, middle 345 and last 67.
        e->major = v / 100000;
        e->middle = v / 100 % 1000;
        e->last = v % 100;
        char path[128];
        // The file name is the prefix followed by middle in at least three digits, so middle 45
        // gives the prefix followed by "045".
        snprintf(path, sizeof path, "./%s%03u", family.prefix, e->middle);
        e->time = FileTime(path);
        // Each entry is prepended, so the list runs in reverse table order.
        e->next = head;
        head = e;
    }
    event->result = head;
    // result_size is the size of one node, not of the whole list.
    event->result_size = head != NULL ? sizeof *head : 0;
    event->result_destructor = FreePatternList;
    return 0;
}

}  // extern "C"
