// Engine manager and engines: the base scan context with the pattern files read once, and one configured
// context per configuration information that shares those patterns.
#include "scanctrl_am_engine.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qelo_log.h"
#include "scanctrl_am_engine_internal.h"
#include "scanctrl_settings.h"

extern "C" {
const char SCANCTRL_AM_ENGINE_MANAGER_TYPE[] = "scanctrl_am_engine_manager_t";
const char SCANCTRL_AM_ENGINE_TYPE[] = "scanctrl_am_engine_t";
// The adaptive kind makes a waiting thread spin briefly before it sleeps, which suits a lock that
// is held only around single context calls.
pthread_mutex_t am_engine_mutex = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
pthread_mutex_t sctrl_clean_mutex = PTHREAD_MUTEX_INITIALIZER;
}

namespace {

// This name is relative to the working folder. am_engine_manager_new empties the file, and
// ReadFamily appends one line for each family it reads, so the file lists only the families of the
// current generation.
const char kPatternInfo[] = "pattern.info";
// This is the main family outside cloud mode. kCloudFamily takes its place in cloud mode, and both
// strings are passed to the engine exactly as they stand.
const char kMainFamily[] = "zkr$wmn.";
const char kCloudFamily[] = "sorel$oth.";

// Holds am_engine_mutex for a block.
struct EngineLock {
    // Copying is deleted, so no second object can unlock the mutex a second time. Every use sits
    // in its own block, so the lock ends before any following goto.
    EngineLock() { pthread_mutex_lock(&am_engine_mutex); }
    ~EngineLock() { pthread_mutex_unlock(&am_engine_mutex); }
    EngineLock(const EngineLock &) = delete;
    EngineLock &operator=(const EngineLock &) = delete;
};

// The quit runs under am_engine_mutex, so it never overlaps another context's init or pattern
// read.
void QuitLocked(KxC ctx)
{
    EngineLock lock;
    KxQuit(ctx);
}

// Engine versions show the minor number with three digits: 5 reads 500, 12 reads 120.
unsigned ScaleMinor(unsigned minor)
{
    // Only values from 1 to 99 grow. 7 becomes 70 and then 700, 99 becomes 990, and 0 and anything
    // from 100 up are returned unchanged.
    while (minor >= 1 && minor <= 99)
        minor *= 10;
    return minor;
}

void SetPaging(KxC ctx)
{
    // A refused paging setting is only logged. The context stays in use with the engine's default.
    if (sctrl_pirk_paging_enable != 0) {
        if (KxSetConfig(ctx, KxCFG_PAGING_FLAG, 7) != 0)
            SCAN_LOG(QELO_LOG_ERR, "KxSetConfig() failed - KxCFG_PAGING_FLAG");
    } else {
        SCAN_LOG(QELO_LOG_NOTICE, "Disable KxCFG_PAGING_FLAG");
    }
}

void LogLastPattern(const char *family, int validate)
{
    char name[KxPATTERN_NAME_MAX] = "";
    // The newest file of the family is looked up in the working folder. Return codes other than 0
    // and KxRC_NOT_FOUND log nothing.
    int rc = KxGetLastPattern(".", family, name, validate);
    const char *mode = validate ? "(validate)" : "(no validate)";
    if (rc == 0) {
        size_t n = strlen(name);
        // The number is read from the last three characters of the name. A name ending in "042"
        // logs 42, and a name shorter than three characters logs 0.
        int number = n >= 3 ? atoi(name + n - 3) : 0;
        QELO_LOG(QELO_LOG_INFO, "[SCAN] %s The newest pattern:%s \tNumber:%d \tStatus:%d", mode, name, number, rc);
    } else if (rc == KxRC_NOT_FOUND) {
        QELO_LOG(QELO_LOG_ERR, "[SCAN] %s Cannot find pattern file!", mode);
    }
}

// Reads one family into the base context. Returns false when it was not found or not read.
bool ReadFamily(scanctrl_am_engine_manager_t *m, const char *family, bool main_family)
{
    char suffix[KxPATTERN_NAME_MAX] = "";
    // The newest file's suffix fills the buffer, and the family is read only when a file was
    // found.
    if (KxFindNewestPattern(m->m_kxc, ".", family, suffix) < 0) {
        if (main_family) {
            QELO_LOG(QELO_LOG_ERR, "[SCAN] %s%s", "MOLTE pattern not found.", family);
        } else {
            char text[64];
            // snprintf cuts the text at 63 characters, so a long family name is logged cut short
            // instead of overflowing the buffer.
            snprintf(text, sizeof text, "MOLTE pattern %s not found.", family);
            SCAN_LOG(QELO_LOG_ERR, text);
        }
        return false;
    }
    if (main_family)
        QELO_LOG(QELO_LOG_NOTICE, "[SCAN] %s%s %s found.", "MOLTE pattern ", family, suffix);
    else
        QELO_LOG(QELO_LOG_NOTICE, "[SCAN] %s%s found.", (std::string("MOLTE pattern ") + family).c_str(), suffix);
    // The family goes into the base context, and the read updates the manager's shared pattern
    // state.
    int rc = KxReadVirusPattern(m->m_kxc, NULL, family, &m->m_pattern_state);
    if (rc < 0) {
        QELO_LOG(QELO_LOG_ERR, "[SCAN] %s%s %d", "KxReadVirusPattern() failed. error: ", family, rc);
        return false;
    }
    // A line is written only after a successful read, so pattern.info never names a family that
    // failed.
    save_pattern_info(family, suffix);
    return true;
}

void LogPatternVersions(KxC base, KxPatternState state)
{
    static const struct {
        const char *family;
        const char *format;
    } kRows[] = {
        {"zkr$wmn.", "(1) zkr$wmn Ptn Ver = %ld.%03d.%02d"}, {"sorel$oth.", "(2) other Ptn Ver = %ld.%03d.%02d"},
        {"hxblack.", "(3) black Ptn Ver = %ld.%03d.%02d"},   {"hxwhite.", "(4) white Ptn Ver = %ld.%03d.%02d"},
        {"hxcpr.", "(5) molte hxcpr Ptn Ver = %ld.%03d.%02d"},
    };
    // Rows whose family reports no version, such as a family that was not read, are skipped
    // silently.
    QELO_LOG(QELO_LOG_CRIT, "[SCAN] MOLTE pattern version List (%ld)", (long)state);
    for (const auto &row : kRows) {
        uint32_t v = 0;
        if (!am_engine_pattern_version(base, row.family, &v))
            continue;
        if (QELO_LOG_ENABLED(QELO_LOG_CRIT)) {
            char line[128];
            // The packed version splits into three parts. For example, v = 1234567 gives
            // 1234567/100000 = 12, 12345 % 1000 = 345 and 67, so the line prints 12.345.67.
            snprintf(line, sizeof line, row.format, (long)(v / 100000), (int)(v / 100 % 1000), (int)(v % 100));
            QELO_LOG(QELO_LOG_CRIT, "%s", line);
        }
    }
}

// Every major type the patterns know should have a row of the malware type table.
void CheckMajorTypes(KxC base)
{
    // The first query has no records and only reports the count. The second query fills an array
    // of exactly that size.
    KxMajorQuery q = {0, NULL};
    int rc = KxGetPatternProperty(base, KxPP_QUERY_MAJOR, NULL, &q);
    int n = rc < 0 ? rc : q.mq_Count;
    if (n <= 0) {
        QELO_LOG(QELO_LOG_ERR, "[SCAN] ERROR KxGetPatternProperty(KxPP_QUERY_MAJOR) %d", n);
        return;
    }
    KxVirusProperty *records = static_cast<KxVirusProperty *>(calloc((size_t)n, sizeof(KxVirusProperty)));
    if (records == NULL) {
        QELO_LOG(QELO_LOG_ERR, "[SCAN] ERROR malloc()");
        return;
    }
    q.mq_Count = n;
    q.mq_Records = records;
    rc = KxGetPatternProperty(base, KxPP_QUERY_MAJOR, NULL, &q);
    // The count used is capped at n, so a second answer larger than the first never reads past the
    // array.
    int got = rc < 0 ? 0 : (q.mq_Count < n ? q.mq_Count : n);
    QELO_LOG(QELO_LOG_INFO, "[SCAN] The number of major types :(%d)", got);
    for (int i = 0; i < got; i++) {
        // The major type field is fixed-size and may lack a terminating zero, so it is copied into
        // a buffer one byte longer and terminated.
        char name[sizeof records[i].vp_MajorType + 1];
        memcpy(name, records[i].vp_MajorType, sizeof records[i].vp_MajorType);
        name[sizeof records[i].vp_MajorType] = '\0';
        int row = -1;
        // A linear search runs over the malware type table. A major type with no row is logged as
        // an error but does not fail the manager.
        for (int t = 0; t < SCTRL_MALWARE_TYPE_COUNT && row < 0; t++)
            if (strcmp(name, qelo_scan_malware_type_table[t]) == 0)
                row = t;
        if (row >= 0)
            QELO_LOG(QELO_LOG_INFO, "[SCAN] MOLTE(%d)[%s] qelo:(%d)[%s]", i, name, row, qelo_scan_malware_type_table[row]);
        else
            QELO_LOG(QELO_LOG_ERR, "[SCAN] BUG!!! (%d) Name:%s", i, name);
    }
    free(records);
}

// This reads back the block that load_tollen_list builds: one header followed by th_Count entries.
// Both are copied out with memcpy, so the block needs no alignment.
void DumpTollenList(const char *label, const unsigned char *block)
{
    if (!QELO_LOG_ENABLED(QELO_LOG_DEBUG))
        return;
    KxTollenHeader h;
    memcpy(&h, block, sizeof h);
    QELO_LOG(QELO_LOG_DEBUG, "[%s] TollenList Header: sourceType=%s count: %d", "dump_tollen_list",
             h.th_SourceType == 1 ? "CDF_TYPE" : "UDF_TYPE", (int)h.th_Count);
    (void)label;
    for (uint32_t i = 0; i < h.th_Count; i++) {
        KxTollenEntry e;
        memcpy(&e, block + sizeof h + (size_t)i * sizeof e, sizeof e);
        char name[sizeof e.te_VirusName + 1];
        memcpy(name, e.te_VirusName, sizeof e.te_VirusName);
        name[sizeof e.te_VirusName] = '\0';
        char sha1[41];
        // The 20 digest bytes become 40 hex characters, plus a terminator, which fills the 41-byte
        // buffer.
        hash_binary_to_string(e.te_SHA1, sha1, 20, 1);
        QELO_LOG(QELO_LOG_DEBUG, "[%s][%.6d] VirusName=%s, FilterCRC=0x%.8X, SHA1=%s, DetectedAction=%d",
                 "dump_tollen_list", (int)i, name, e.te_FilterCRC, sha1, (int)e.te_Action);
    }
}

bool InList(GList *list, const void *data)
{
    return g_list_find(list, data) != NULL;
}

}  // namespace

extern "C" {

// The file is opened for appending with close-on-exec. A failure is only warned about, and the
// caller goes on.
void save_pattern_info(const char *prefix, const char *suffix)
{
    FILE *f = fopen(kPatternInfo, "ae");
    if (f == NULL) {
        SCAN_LOG(QELO_LOG_WARNING, "save pattern info failed");
        return;
    }
    fprintf(f, "%s%s\n", prefix, suffix);
    fclose(f);
}

int load_tollen_list(KxC base, const char *file, int source_type)
{
    static const char kName[] = "load_tollen_list";
    const char *label = source_type == 1 ? "CDF" : "UDF";
    // The file holds a 32-bit entry count followed by one 64-byte record per entry, read in host
    // byte order.
    FILE *f = fopen(file, "rbe");
    if (f == NULL) {
        int e = errno;
        // A missing file means that no rules are set, and it returns 0 like a successful load. Any
        // other open error returns its negated errno.
        if (e == ENOENT) {
            QELO_LOG(QELO_LOG_INFO, "[%s] No %s rules configured.", kName, label);
            return 0;
        }
        QELO_LOG(QELO_LOG_ERR, "[%s] Open %s failed: rc=%d, %s(%d)", kName, file, -e, strerror(e), e);
        return -e;
    }
    int32_t count = 0;
    errno = 0;
    size_t got = fread(&count, 1, sizeof count, f);
    if (got != sizeof count) {
        // A short read with no errno set, such as an empty or three-byte file, is reported as EIO.
        int e = errno != 0 ? errno : EIO;
        QELO_LOG(QELO_LOG_ERR, "[%s] Read tollen list count failed: rc=%d, %s(%d)", kName, (int)got, strerror(e), e);
        fclose(f);
        return -e;
    }
    QELO_LOG(QELO_LOG_NOTICE, "[%s] Total %s entries is %d", kName, label, (int)count);
    // The block size is a signed 32-bit number: a count it cannot hold is refused like a failed allocation.
    unsigned char *block = NULL;
    int32_t size = 0;
    // A negative count is refused too. Otherwise the header plus count entries must fit in an
    // int32_t, because that size is what is passed to KxLoadTollenList.
    if (count >= 0 && count <= (INT32_MAX - (int32_t)sizeof(KxTollenHeader)) / (int32_t)sizeof(KxTollenEntry)) {
        size = (int32_t)sizeof(KxTollenHeader) + count * (int32_t)sizeof(KxTollenEntry);
        block = static_cast<unsigned char *>(calloc(1, (size_t)size));
    }
    if (block == NULL) {
        QELO_LOG(QELO_LOG_ERR, "[%s] Allocate memory for TollenList failed: rc=%d, %s(%d)", kName, -1, strerror(ENOMEM),
                 ENOMEM);
        fclose(f);
        return -1;
    }
    // The header records its own size, the count read from the file and the caller's source type
    // (1 means CDF, and any other value is logged as UDF).
    KxTollenHeader h = {sizeof(KxTollenHeader), (uint32_t)count, 1, (uint16_t)source_type};
    memcpy(block, &h, sizeof h);
    for (int32_t i = 0; i < count; i++) {
        unsigned char raw[64];
        errno = 0;
        size_t n = fread(raw, 1, sizeof raw, f);
        if (n != sizeof raw) {
            int e = errno;
            QELO_LOG(QELO_LOG_ERR, "[LOAD SOLIST] Read TollenList entry failed: rc=%d, %s(%d)", (int)n, strerror(e), e);
            if (e != 0) {
                fclose(f);
                free(block);
                return -e;
            }
            break;  // end of file: the entries not read stay zero
        }
        KxTollenEntry entry;
        memset(&entry, 0, sizeof entry);
        // Only some bytes of each record are used: the filter CRC at 0..3, the action at 8..11,
        // SHA1 at 24..43 and a 17-byte name at 44..60. The rest is ignored, and entry fields not
        // filled stay zero.
        memcpy(&entry.te_FilterCRC, raw + 0, 4);
        memcpy(&entry.te_Action, raw + 8, 4);
        memcpy(entry.te_SHA1, raw + 24, 20);
        memcpy(entry.te_VirusName, raw + 44, 17);
        memcpy(block + sizeof h + (size_t)i * sizeof entry, &entry, sizeof entry);
    }
    DumpTollenList(label, block);
    // The engine's return code becomes this function's result. The block is freed after the call
    // either way.
    int rc = KxLoadTollenList(base, (uint32_t)size, block);
    if (rc != 0)
        QELO_LOG(QELO_LOG_ERR, "KxLoadTollenList() failed, rc=%d", rc);
    else
        QELO_LOG(QELO_LOG_INFO, "KxLoadTollenList() succeeded, rc=%d", rc);
    fclose(f);
    free(block);
    return rc;
}

const char *am_engine_manager_check(const scanctrl_am_engine_manager_t *manager)
{
    return scanctrl_tag_check(manager, SCANCTRL_AM_ENGINE_MANAGER_TYPE);
}

const char *am_engine_check(const scanctrl_am_engine_t *engine)
{
    return scanctrl_tag_check(engine, SCANCTRL_AM_ENGINE_TYPE);
}

// The manager is built in this order: version, base context, emptied pattern.info, recorded
// versions, paging, pattern path, the required main family, optional families, logs, and the two
// suspicious-object lists. Only the first steps up to the main family can fail it.
scanctrl_am_engine_manager_t *am_engine_manager_new(int cloud, Kx_SOREL_HANDLE *sorel_handle)
{
    scanctrl_am_engine_manager_t *m =
        static_cast<scanctrl_am_engine_manager_t *>(calloc(1, sizeof(scanctrl_am_engine_manager_t)));
    if (m == NULL) {
        SCAN_LOG(QELO_LOG_ERR, "pengine_manager calloc() failed.");
        QELO_LOG(QELO_LOG_DEBUG, "<--am_vm_engine_manager_new()");
        return NULL;
    }
    m->type = SCANCTRL_AM_ENGINE_MANAGER_TYPE;

    KxVersion ver = {0, 0, 0, 0};
    KxGetVersion(&ver);
    char version[64];
    // For example, version 3, minor 5 and build 1234 give "3.500.1234".
    snprintf(version, sizeof version, "%u.%.3u.%u", ver.major, ScaleMinor(ver.minor), ver.build);
    QELO_LOG(QELO_LOG_CRIT, "[SCAN] MOLTE engine: %s", version);

    const char *family = cloud ? kCloudFamily : kMainFamily;
    if (KxInit(0, "QEL", NULL, &m->m_kxc) != 0) {
        SCAN_LOG(QELO_LOG_ERR, "am_vm_engine_manager_new(): KxInit() failed.");
        goto fail;
    }
    // The handle is kept only in cloud mode. am_engine_new installs the hook only when this field
    // is set.
    m->m_psorel_handle = cloud ? sorel_handle : NULL;

    {
        // The file is truncated here because ReadFamily only appends. Without this step, lines
        // from earlier generations would remain.
        FILE *f = fopen(kPatternInfo, "we");
        if (f == NULL)
            SCAN_LOG(QELO_LOG_WARNING, "clear pattern info failed");
        else
            fclose(f);
    }

    SetScanEngineVersion(version);
    WriteEngineVersions();

    SetPaging(m->m_kxc);
    if (KxSetPatternPath(m->m_kxc, ".") != 0) {
        SCAN_LOG(QELO_LOG_ERR, "am_vm_engine_manager_new(): KxSetPatternPath() failed.");
        goto fail;
    }

    LogLastPattern(family, 0);
    LogLastPattern(family, 1);
    if (!ReadFamily(m, family, true))
        goto fail;
    // Optional families: a family that is missing or unreadable is logged and left out.
    ReadFamily(m, "hxblack.", false);
    ReadFamily(m, "hxwhite.", false);
    // The "lurvex." family is read only outside cloud mode.
    if (!cloud)
        ReadFamily(m, "lurvex.", false);

    LogPatternVersions(m->m_kxc, m->m_pattern_state);
    CheckMajorTypes(m->m_kxc);

    // Failures of either list are logged inside load_tollen_list and never fail the manager.
    load_tollen_list(m->m_kxc, "TollenListCDF.dat", 1);
    load_tollen_list(m->m_kxc, "TollenListUDF.dat", 2);
    QELO_LOG(QELO_LOG_DEBUG, "<--am_vm_engine_manager_new()");
    return m;

// m came from calloc, so m_kxc is still NULL unless KxInit set it. The tag is cleared before free,
// as in every delete of this module.
fail:
    if (m->m_kxc != NULL)
        KxQuit(m->m_kxc);
    m->type = NULL;
    free(m);
    QELO_LOG(QELO_LOG_DEBUG, "<--am_vm_engine_manager_new()");
    return NULL;
}

void am_engine_manager_delete(scanctrl_am_engine_manager_t *manager)
{
    if (am_engine_manager_check(manager) == NULL) {
        QELO_LOG(QELO_LOG_ERR, "<--am_engine_manager_delete");
        return;
    }
    QELO_LOG(QELO_LOG_DEBUG, "am_engine_manage count=%d", (int)g_list_length(manager->m_engines));
    int deleted = 0;
    // Each deleted engine quits its context and gives back its configuration reference. Only after
    // that is the base context, whose patterns they share, quit.
    for (GList *l = manager->m_engines; l != NULL; l = l->next) {
        am_engine_delete(static_cast<scanctrl_am_engine_t *>(l->data));
        deleted++;
    }
    QELO_LOG(QELO_LOG_DEBUG, "am_engine_manage clean count=%d", deleted);
    g_list_free(manager->m_engines);
    manager->m_engines = NULL;
    if (manager->m_kxc != NULL)
        KxQuit(manager->m_kxc);
    manager->type = NULL;
    free(manager);
}

scanctrl_am_engine_t *am_engine_new(scanctrl_am_engine_manager_t *manager, scanctrl_am_config_info_t *info)
{
    QELO_LOG(QELO_LOG_DEBUG, "-->am_engine_new()");
    if (am_engine_manager_check(manager) == NULL || am_config_info_check(info) == NULL) {
        QELO_LOG(QELO_LOG_ERR, "[SCAN] %s(%p)", "am_engine_new()", (void *)NULL);
        QELO_LOG(QELO_LOG_DEBUG, "<--am_engine_new()");
        return NULL;
    }
    scanctrl_am_engine_t *engine = static_cast<scanctrl_am_engine_t *>(calloc(1, sizeof(scanctrl_am_engine_t)));
    int rc = 0;
    if (engine == NULL)
        goto fail;
    engine->type = SCANCTRL_AM_ENGINE_TYPE;
    // The configuration is stored at once so that am_engine_delete could find it. The reference
    // itself is taken only at the end, after every step has succeeded.
    engine->m_pconfig_info = info;

    {
        EngineLock lock;
        rc = KxInit(0, "QEL", NULL, &engine->m_kxc);
    }
    if (rc < 0) {
        engine->m_kxc = NULL;
        SCAN_LOG(QELO_LOG_ERR, "am_vm_engine_manager_init(): KxInit() failed.");
        goto fail;
    }
    SetPaging(engine->m_kxc);

    if (manager->m_psorel_handle != NULL) {
        // A hook that is refused fails the engine, so in cloud mode no engine runs without the
        // handle.
        rc = KxSetConfigEx(engine->m_kxc, KxCFG_SOREL_HOOK, manager->m_psorel_handle);
        QELO_LOG(QELO_LOG_DEBUG, "[SCAN] %s(%p) %d", "KxSetConfigEx", (void *)manager->m_psorel_handle, rc);
        if (rc != 0) {
            QELO_LOG(QELO_LOG_ERR, "[SCAN] %s0X%X", "KxSetConfigEx() failed =", (unsigned)rc);
            goto fail;
        }
    } else {
        SCAN_LOG(QELO_LOG_INFO, "pengine_manager->m_psorel_handle == NULL");
    }

    {
        KxPlatformInfo pi;
        memset(&pi, 0, sizeof pi);
        pi.pi_Size = sizeof pi;
        // The platform is set, then zeroed and read back only for the debug log. A refusal is
        // logged but does not fail the engine.
        pi.pi_Platform = 13;
        rc = KxSetConfigEx(engine->m_kxc, KxCFG_PLATFORM_INFO, &pi);
        if (rc == 0) {
            pi.pi_Platform = 0;
            rc = KxGetConfigEx(engine->m_kxc, KxCFG_PLATFORM_INFO, &pi);
            QELO_LOG(QELO_LOG_DEBUG, "[SCAN] %s(%d, %d)", "KxGetConfigEx KxCFG_PLATFORM_INFO", rc, (int)pi.pi_Platform);
        } else {
            QELO_LOG(QELO_LOG_ERR, "[SCAN] %s0X%X", "KxSetConfigEx() KxCFG_PLATFORM_INFO failed =", (unsigned)rc);
        }
    }

    {
        EngineLock lock;
        // The second argument is the base context, so the engine shares the patterns that the
        // manager read instead of reading the files again.
        rc = KxReadVirusPattern(engine->m_kxc, manager->m_kxc, NULL, NULL);
    }
    if (rc != 0) {
        QELO_LOG(QELO_LOG_ERR, "[SCAN] %s%d", "am_vm_engine_manager_init(): KxReadVirusPattern() failed. error code: ",
                 rc);
        goto fail;
    }

    {
        // The callbacks, in this order; the first one refused fails the engine.
        auto installed = [&](int r, const char *call) {
            if (r >= 0)
                return true;
            std::string text = std::string("sctrl_engine_scanfile_local(): ") + call + "() failed. error code: ";
            QELO_LOG(QELO_LOG_ERR, "[SCAN] %s%d", text.c_str(), r);
            return false;
        };
        KxC ctx = engine->m_kxc;
        if (!installed(KxSetProcessFileCallBackFunc(ctx, sctrl_process_file), "KxSetProcessFileCallBackFunc") ||
            !installed(KxSetPreExtractArchFunc(ctx, sctrl_pre_exact_arch), "KxSetPreExtractArchFunc") ||
            !installed(KxSetPostExtractArchFunc(ctx, sctrl_post_exact_arch), "KxSetPostExtractArchFunc") ||
            !installed(KxSetOleEmbedCallBackFunc(ctx, sctrl_process_ole_embed), "KxSetOleEmbedCallBackFunc"))
            goto fail;
    }

    // Settings come first. info->engine is set only after every step has succeeded, so a scan
    // reaching the engine through the configuration sees a complete one.
    am_engine_set_config(info, engine);
    info->engine = engine;
    am_config_info_ref_inc(info);
    // The list owns the engine from here on, and am_engine_manager_delete frees it.
    manager->m_engines = g_list_prepend(manager->m_engines, engine);
    QELO_LOG(QELO_LOG_DEBUG, "<--am_engine_new()");
    return engine;

fail:
    // engine is NULL here when calloc failed. In that case only the log line and the clearing of
    // the configuration's engine below happen.
    QELO_LOG(QELO_LOG_ERR, "[SCAN] %s(%p)", "am_engine_new()", (void *)engine);
    if (engine != NULL) {
        if (engine->m_kxc != NULL)
            QuitLocked(engine->m_kxc);
        engine->type = NULL;
        free(engine);
    }
    // The configuration stays without an engine: one left from an older generation is freed with it.
    if (info->engine != NULL && !InList(manager->m_engines, info->engine))
        info->engine = NULL;
    QELO_LOG(QELO_LOG_DEBUG, "<--am_engine_new()");
    return NULL;
}

void am_engine_delete(scanctrl_am_engine_t *engine)
{
    if (am_engine_check(engine) == NULL) {
        if (engine == NULL)
            SCAN_LOG(QELO_LOG_ERR, "am_engine_check() faile, pam_engine = NULL.");
        else
            QELO_LOG(QELO_LOG_ERR, "[SCAN] %s%p typeinfo=[%s]", "am_engine_check() failed pam_engine=", (void *)engine,
                     "");
        QELO_LOG(QELO_LOG_ERR, "[SCAN] %s(%p)", "am_engine_delete", (void *)engine);
        return;
    }
    if (engine->m_kxc != NULL)
        QuitLocked(engine->m_kxc);
    // The configuration's engine is cleared only when it still points at this engine. A newer
    // engine that replaced it is left in place.
    scanctrl_am_config_info_t *info = engine->m_pconfig_info;
    if (am_config_info_check(info) != NULL) {
        // Scans reach the engine through the configuration: it must not point at a freed one.
        if (info->engine == engine)
            info->engine = NULL;
        am_config_info_ref_dec(info);
    }
    engine->type = NULL;
    free(engine);
}

// Each configuration gets its own attempt. An engine that fails leaves its configuration without
// one, and the start still returns 0.
int am_vm_engine_manager_start(scanctrl_am_config_manager_t *config_manager,
                               scanctrl_am_engine_manager_t *engine_manager)
{
    if (scanctrl_am_config_manager_check(config_manager) == NULL || am_engine_manager_check(engine_manager) == NULL) {
        QELO_LOG(QELO_LOG_ERR, "am_vm_engine_manager_start(): check failed.");
        return 0;
    }
    // The list is newest first, so engines are made in that order and each is prepended to the
    // engine manager's list.
    for (GList *l = config_manager->m_configlist; l != NULL; l = l->next)
        am_engine_new(engine_manager, static_cast<scanctrl_am_config_info_t *>(l->data));
    return 0;
}

int am_engine_clone_kxc(KxC *out, scanctrl_am_engine_t *engine)
{
    if (out == NULL)
        return 14;
    *out = NULL;
    if (am_engine_check(engine) == NULL) {
        SCAN_LOG(QELO_LOG_ERR, "am_engine_clone_kxc(): no engine.");
        return 14;
    }
    // The lock is held to the end of the function, so the child's init, its pattern read and any
    // quit on failure all run under it.
    EngineLock lock;
    int rc = KxInit(0, "QEL", engine->m_kxc, out);
    if (rc < 0) {
        *out = NULL;
        QELO_LOG(QELO_LOG_ERR, "[SCAN] %s%d", "sctrl_engine_scanfile_local(): KxIinit() failed. error code: ", rc);
        return 14;
    }
    // The child takes its patterns from the engine's context, which already shares those of the
    // base context.
    rc = KxReadVirusPattern(*out, engine->m_kxc, NULL, NULL);
    if (rc != 0) {
        QELO_LOG(QELO_LOG_ERR, "[SCAN] %s%d", "sctrl_engine_scanfile_local(): KxReadVirusPattern() failed. error code: ",
                 rc);
        KxQuit(*out);
        *out = NULL;
        return 14;
    }
    return 0;
}

}  // extern "C"
