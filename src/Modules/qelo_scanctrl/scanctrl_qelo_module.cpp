// The scan control module's frame: its operations table, the argument string, the module context's life
// (init, start, stop, destroy), the quarantine scheduler thread, the entry steps of every event and the
// configuration events that build the engine generations.
#include "scanctrl_qelo_module.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "pasq.h"
#include "qelo_common.h"
#include "qelo_event_dispatch.h"
#include "qelo_event_id.h"
#include "qelo_log.h"
#include "qelo_sorel.h"
#include "quarantine.h"
#include "scanctrl_am_engine.h"
#include "scanctrl_am_engine_internal.h"
#include "scanctrl_scan_road.h"
#include "scanctrl_settings.h"
#include "scanctrl_topn.h"

// The active content detector's table set-up lives beside the scan of a file; the frame calls it only when
// that part is linked into the library.
extern "C" int am_engine_sap_init(void) __attribute__((weak));
extern "C" void am_engine_sap_fini(void) __attribute__((weak));

namespace {

// Opened by name only when the linked get_sorel_operations returns NULL.
const char kSorelLib[] = "libqelo_sorel.so";

// The scheduler's wait: stop sets the flag under the mutex before it signals, so neither a wake-up that
// comes early nor a signal sent before the wait began is lost.
struct SchedulerTimer {
    // The mutex can be initialised statically, but the condition needs a monotonic clock
    // attribute, so InitTimerCond sets it up at run time; cond_ready keeps that to once per
    // library load.
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond;
    bool stop = false;
    bool cond_ready = false;
} m_timer;

// Meaningful only while m_scheduler_running is true; stop joins it only then.
pthread_t m_threadScheduler;
bool m_scheduler_running = false;

void InitTimerCond()
{
    if (m_timer.cond_ready)
        return;
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // A monotonic clock keeps the scheduler's deadline unaffected by changes to the wall clock.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&m_timer.cond, &attr);
    pthread_condattr_destroy(&attr);
    m_timer.cond_ready = true;
}

// The clock must match the condition waited on. Example: now = 5 s 900000000 ns with ms = 250
// gives tv_nsec 1150000000, which carries to 6 s 150000000 ns; 600000 ms simply adds 600 s.
struct timespec DeadlineAfter(clockid_t clock, uint32_t ms)
{
    struct timespec ts;
    clock_gettime(clock, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += (long)(ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec++;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

// ---- Arguments --------------------------------------------------------------------------------------

struct ArgKey {
    const char *key;
    int *global;
};

// Keys are matched exactly and case-sensitively by StoreArg; a key not listed here is ignored
// without a message.
const ArgKey kArgs[] = {
    {"max_objs", &sctrl_max_objs},
    {"mmap_threshold", &sctrl_mmap_threshold},
    {"audit_performance", &sctrl_audit_performance},
    {"extract_file_count", &sctrl_extract_file_count},
    {"extract_file_ratio", &sctrl_extract_file_ratio},
    {"extract_file_size", &sctrl_extract_file_size},
    {"active_content_quick", &sctrl_active_content_quick},
    {"debug_pasq", &sctrl_debug_pasq},
    {"virus_info_count", &sctrl_virus_info_count},
    {"object_info_count", &sctrl_object_info_count},
    {"error_info_count", &sctrl_error_info_count},
    {"debug_read_unit", &sctrl_debug_read_unit},
    {"pirk_paging_enable", &sctrl_pirk_paging_enable},
    {"moltex_enable", &sctrl_moltex_enable},
    {"moltex_telemetry_enable", &sctrl_moltex_telemetry_enable},
    {"moltex_telemetry_thread_count", &sctrl_moltex_telemetry_thread_count},
    {"moltex_telemetry_stop_timeout", &sctrl_moltex_telemetry_stop_timeout},
    {"filetype_cache_enable", &sctrl_filetype_cache_enable},
    {"sorel_try_update", &sctrl_sorel_try_update},
    {"sorel_ipresolve_mode", &sctrl_sorel_ipresolve_mode},
    {"deep_scan_enable", &sctrl_deep_scan_enable},
    {"hypersensitive_mode_enabled", &sctrl_hypersensitive_mode_enabled},
    {"suspicious_trigger_type", &sctrl_suspicious_trigger_type},
    {"xdr_fenn_fields_enabled", &sctrl_xdr_fenn_fields_enabled},
    {"process_chain_info_size_threshold_kb", &sctrl_process_chain_info_size_threshold_kb},
};

void StoreArg(const char *key, const char *value)
{
    for (const ArgKey &a : kArgs) {
        if (strcmp(a.key, key) != 0)
            continue;
        // atoi turns a non-numeric value into 0.
        int v = atoi(value);
        if (a.global == &sctrl_max_objs)
            v = (v >= 1 && v <= SCTRL_MAX_OBJS) ? v : SCTRL_MAX_OBJS;
        else if (a.global == &sctrl_sorel_ipresolve_mode)
            v = (unsigned)v <= 2u ? v : 0;
        *a.global = v;
        return;
    }
}

void LogArgs()
{
    // Logs every parsed setting except max_objs, whether or not the argument string set it.
    QELO_LOG(QELO_LOG_NOTICE, "mmap_threshold=%d", sctrl_mmap_threshold);
    QELO_LOG(QELO_LOG_NOTICE, "audit_performance=%d", sctrl_audit_performance);
    QELO_LOG(QELO_LOG_NOTICE, "extract_file_count=%d", sctrl_extract_file_count);
    QELO_LOG(QELO_LOG_NOTICE, "extract_file_radio=%d", sctrl_extract_file_ratio);
    QELO_LOG(QELO_LOG_NOTICE, "extract_file_size=%d", sctrl_extract_file_size);
    QELO_LOG(QELO_LOG_NOTICE, "active_content_quick=%d", sctrl_active_content_quick);
    QELO_LOG(QELO_LOG_NOTICE, "sctrl_debug_pasq=%d", sctrl_debug_pasq);
    QELO_LOG(QELO_LOG_NOTICE, "virus_info_count=%d", sctrl_virus_info_count);
    QELO_LOG(QELO_LOG_NOTICE, "object_info_count=%d", sctrl_object_info_count);
    QELO_LOG(QELO_LOG_NOTICE, "error_info_count=%d", sctrl_error_info_count);
    QELO_LOG(QELO_LOG_NOTICE, "debug_read_unit=%d", sctrl_debug_read_unit);
    QELO_LOG(QELO_LOG_NOTICE, "pirk_paging_enable=%d", sctrl_pirk_paging_enable);
    QELO_LOG(QELO_LOG_NOTICE, "moltex_enable=%d", sctrl_moltex_enable);
    QELO_LOG(QELO_LOG_NOTICE, "moltex_telemetry_enable=%d", sctrl_moltex_telemetry_enable);
    QELO_LOG(QELO_LOG_NOTICE, "moltex_telemetry_thread_count=%d", sctrl_moltex_telemetry_thread_count);
    QELO_LOG(QELO_LOG_NOTICE, "moltex_telemetry_stop_timeout=%d", sctrl_moltex_telemetry_stop_timeout);
    QELO_LOG(QELO_LOG_NOTICE, "filetype_cache_enable=%d", sctrl_filetype_cache_enable);
    QELO_LOG(QELO_LOG_NOTICE, "sorel_try_update=%d", sctrl_sorel_try_update);
    QELO_LOG(QELO_LOG_NOTICE, "sorel_ipresolve_mode=%d", sctrl_sorel_ipresolve_mode);
    QELO_LOG(QELO_LOG_NOTICE, "deep_scan_enable=%d", sctrl_deep_scan_enable);
    QELO_LOG(QELO_LOG_NOTICE, "hypersensitive_mode_enabled=%d", sctrl_hypersensitive_mode_enabled);
    QELO_LOG(QELO_LOG_NOTICE, "suspicious_trigger_type=%u", (unsigned)sctrl_suspicious_trigger_type);
    QELO_LOG(QELO_LOG_NOTICE, "xdr_fenn_fields_enabled_level=%d", sctrl_xdr_fenn_fields_enabled);
    QELO_LOG(QELO_LOG_NOTICE, "process_chain_info_size_threshold_kb=%u",
             (unsigned)sctrl_process_chain_info_size_threshold_kb);
}

// ---- Cloud reputation --------------------------------------------------------------------------------

void PurgeCallback(void) { scanctrl_send_purge_cache_event(NULL); }

void load_sorel_module(sctrl_manager_t *m)
{
    // The linked table takes precedence; the library is loaded by name only when none is linked
    // in.
    sorel_module_ope *ops = get_sorel_operations();
    if (ops == NULL) {
        m->m_sorel_lib = dlopen(kSorelLib, RTLD_NOW);
        if (m->m_sorel_lib != NULL) {
            QELO_LOG(QELO_LOG_CRIT, "[SCAN] dlopen(libqelo_sorel.so) success %p", m->m_sorel_lib);
            // Clears any earlier error so that a non-NULL dlerror after dlsym belongs to this
            // lookup; dlsym alone cannot tell a missing symbol from one whose value is NULL.
            dlerror();
            void *sym = dlsym(m->m_sorel_lib, "get_sorel_operations");
            const char *err = dlerror();
            if (err != NULL)
                QELO_LOG(QELO_LOG_CRIT, "%s", err);
            else if (sym != NULL)
                ops = reinterpret_cast<sorel_module_ope *(*)(void)>(sym)();
        } else {
            const char *err = dlerror();
            SCAN_LOG(QELO_LOG_CRIT, err ? err : "dlopen() failed");
        }
    }
    if (ops == NULL) {
        QELO_LOG(QELO_LOG_CRIT, "[SCAN] Sorel is not supporterd.");
        return;
    }
    // The purge callback lets the client request a cache purge. The update and IP-resolve settings
    // come from the argument string, so parse_arg must run before this, as init does.
    _sorel_init_option option = {PurgeCallback, sctrl_sorel_try_update, sctrl_sorel_ipresolve_mode};
    m->m_sorel_client = ops->init(&option);
    if (m->m_sorel_client == NULL) {
        // Without a client the table is useless: set_config would refuse every global configuration and
        // nothing would ever be scanned. The module runs without cloud reputation instead.
        QELO_LOG(QELO_LOG_CRIT, "initialization Sorel module error");
        QELO_LOG(QELO_LOG_CRIT, "[SCAN] Sorel is not supporterd.");
        return;
    }
    // Set only once a client exists, so every use that tests m_psorel_ops != NULL also has a
    // client.
    m->m_psorel_ops = ops;
}

qelo_sorel_ctx *Client(sctrl_manager_t *m) { return static_cast<qelo_sorel_ctx *>(m->m_sorel_client); }

// ---- Scheduler ----------------------------------------------------------------------------------------

void *schedulerFunc(void *)
{
    QELO_LOG(QELO_LOG_DEBUG, ">>> check quarantine dir scheduler func");
    int rc = 0;
    // The timer mutex is held throughout except while the event is sent, so stop's flag and signal
    // are seen either in the wait or at the next test of the loop.
    pthread_mutex_lock(&m_timer.mutex);
    while (!m_timer.stop && !sctrl_is_going_to_stop) {
        // A new absolute deadline for each period; spurious wake-ups return to the same deadline,
        // so they do not stretch the period.
        struct timespec deadline = DeadlineAfter(CLOCK_MONOTONIC, sctrl_scheduler_period_ms);
        rc = 0;
        while (!m_timer.stop && rc != ETIMEDOUT)
            rc = pthread_cond_timedwait(&m_timer.cond, &m_timer.mutex, &deadline);
        // sctrl_is_going_to_stop is not signalled through this condition, so notify_stop alone is
        // noticed only when the current deadline expires.
        if (m_timer.stop || sctrl_is_going_to_stop)
            break;
        // The mutex is released while sending, so stop can set the flag; the thread takes it again
        // before testing the loop condition.
        pthread_mutex_unlock(&m_timer.mutex);
        QELO_LOG(QELO_LOG_DEBUG, "schedule check quarantine dir size...");
        qelo_event *event = qelo_event_alloc(0);
        if (event == NULL) {
            QELO_LOG(QELO_LOG_WARNING, "schedule alloc for qelo_event_t failed");
        } else {
            event->destination = QELO_EVENT_SCANENGINE;
            event->source = QELO_EVENT_SCANENGINE;
            // The event goes to this module itself; HandleUnlocked answers it with
            // quarantine_check_usage outside sctrl_mutex.
            event->event_id = QELO_EVENT_SCANENGINE_QUARANTINE_SIZE_CALC;
            send_qelo_event_async(event);
            qelo_event_release(event);
        }
        pthread_mutex_lock(&m_timer.mutex);
    }
    pthread_mutex_unlock(&m_timer.mutex);
    QELO_LOG(QELO_LOG_DEBUG, "<<<check quarantine dir scheduler func rc=%d", rc);
    return NULL;
}

// ---- Dispatcher registration -------------------------------------------------------------------------

const uint32_t kDispatcherEvents[] = {QELO_EVENT_DISPATCHER_QUERY_VM,     QELO_EVENT_DISPATCHER_DELETE_VM,
                                      QELO_EVENT_DISPATCHER_GLOBAL_CONFIG, QELO_EVENT_DISPATCHER_VM_CONFIG,
                                      QELO_EVENT_DISPATCHER_PATTERN_UPDATE, QELO_EVENT_DISPATCHER_GET_METRICS};

void RegisterDispatcherEvents()
{
    // Sized from the table, so adding an ID to kDispatcherEvents needs no other change; each ID is
    // registered for synchronous delivery to this module.
    EventDispatchRegisterItem items[sizeof kDispatcherEvents / sizeof kDispatcherEvents[0]];
    int n = 0;
    for (uint32_t id : kDispatcherEvents)
        items[n++] = {id, 2, QELO_DISPATCH_MODE_SYNC, 0};
    QELODispatchEventRegister(QELO_EVENT_SCANENGINE, n, items);
}

void FlushTopN() { topNScannedFiles.FlushCache(); }

// ---- Configuration events ------------------------------------------------------------------------------

// Frees every configuration info that no VM uses any more. An info's engine is deleted here only when the
// current generation lists it; an older generation's engine stays with that generation, which gives its
// reference back when it is cleaned, and a later assignment then frees the info.
void CleanUnusedConfigInfos(sctrl_manager_t *m)
{
    scanctrl_am_engine_manager_t *engines = NULL;
    // Only the current generation's engine list is searched; with no current generation, no engine
    // is deleted here.
    if (m->m_cur_idx < SCTRL_MAX_OBJS && m->m_objs[m->m_cur_idx] != NULL)
        engines = m->m_objs[m->m_cur_idx]->m_pengine_manager;
    GList *l = m->m_pconfig_manager->m_configlist;
    while (l != NULL) {
        // The next link is saved first, because g_list_delete_link frees the link l.
        GList *next = l->next;
        scanctrl_am_config_info_t *info = static_cast<scanctrl_am_config_info_t *>(l->data);
        uint32_t ref = __atomic_load_n(&info->ref, __ATOMIC_SEQ_CST);
        if (ref > 1) {
            l = next;
            continue;
        }
        if (ref != 1)
            QELO_LOG(QELO_LOG_ERR, "[SCAN] scanctrl_am_config_info_t(%p) ref = %d.", (void *)info, (int)ref);
        scanctrl_am_engine_t *engine = info->engine;
        if (engines != NULL && engine != NULL && g_list_find(engines->m_engines, engine) != NULL) {
            QELO_LOG(QELO_LOG_NOTICE, "[SCAN] do remove engine(%d) [%p]", (int)g_list_length(engines->m_engines),
                     (void *)engine);
            engines->m_engines = g_list_remove(engines->m_engines, engine);
            am_engine_delete(engine);
            QELO_LOG(QELO_LOG_NOTICE, "[SCAN] done remove engine(%d) [%p]", (int)g_list_length(engines->m_engines),
                     (void *)NULL);
        }
        // The count is read again after the engine step, and the info is unlinked and freed only
        // if it reads 0 then; otherwise it stays for a later pass.
        if (__atomic_load_n(&info->ref, __ATOMIC_SEQ_CST) == 0) {
            QELO_LOG(QELO_LOG_NOTICE, "[SCAN] delete am_config_info [%p]", (void *)info);
            m->m_pconfig_manager->m_configlist = g_list_delete_link(m->m_pconfig_manager->m_configlist, l);
            am_config_info_delete(info);
        }
        l = next;
    }
}

// Fills one slot from an index of the VM configuration; false for an index past the configurations.
bool FillSlot(scanctrl_am_config_info_t **slot, uint8_t index, int n, scanctrl_am_config_info_t **infos,
              const char *error_text)
{
    // A NONE index leaves the slot as scanctrl_am_vm_new left it and still counts as success.
    if (index == QELO_VM_CONFIG_INDEX_NONE)
        return true;
    // The index is unsigned, so only the upper bound needs a check. Example: with n = 3, index 3
    // fails and index 2 takes infos[2].
    if ((int)index >= n) {
        QELO_LOG(QELO_LOG_ERR, "[SCAN] %sindex[%d] [%d]", error_text, (int)index, n);
        return false;
    }
    *slot = infos[index];
    // Each filled slot takes its own reference, so the info outlives the temporary infos array
    // that is freed afterwards.
    am_config_info_ref_inc(infos[index]);
    return true;
}

// ---- Events handled without the current object ----------------------------------------------------

void LogEntry(int level, const char *dir, const char *name)
{
    if (level == QELO_LOG_DEBUG)
        QELO_LOG(QELO_LOG_DEBUG, "[SCAN]%sReceive Event: %s", dir, name);
    else
        QELO_LOG(QELO_LOG_INFO, "[SCAN]%sReceive Event: %s", dir, name);
}

// The events that need neither the lock nor the current object: true when event was one of them (the
// lock is released then and *rc holds the code), false with the lock still held.
bool HandleUnlocked(sctrl_manager_t *m, qelo_event *event, void **result, size_t *result_size, int *rc)
{
    const char *name = NULL;
    // This switch only filters and names the events; any ID not listed returns false with
    // sctrl_mutex still held.
    switch (event->event_id) {
    case QELO_EVENT_SCANENGINE_QUARANTINE_FILE_RESTORE:
        name = "QELO_EVENT_SCANENGINE_QUARANTINE_FILE_RESTORE";
        break;
    case QELO_EVENT_SCANENGINE_QUARANTINE_FILE_DELETE:
        name = "QELO_EVENT_SCANENGINE_QUARANTINE_FILE_DELETE";
        break;
    case QELO_EVENT_SCANENGINE_QUARANTINE_SIZE_CALC:
        name = "QELO_EVENT_SCANENGINE_QUARANTINE_SIZE_CALC";
        break;
    case QELO_EVENT_SCANENGINE_GET_ENGINE_VER:
        name = "QELO_EVENT_SCANENGINE_GET_ENGINE_VER";
        break;
    case QELO_EVENT_SCANENGINE_GET_TOPN_SCANNNED_FILES:
        name = "QELO_EVENT_SCANENGINE_GET_TOPN_SCANNNED_FILES";
        break;
    case QELO_EVENT_SCANENGINE_GET_METRICS:
        name = "QELO_EVENT_SCANENGINE_GET_METRICS";
        break;
    case QELO_EVENT_SCANENGINE_SUSPICIOUS_EVENT:
        name = "QELO_EVENT_SCANENGINE_SUSPICIOUS_EVENT";
        break;
    default:
        return false;
    }
    // From here the handler runs without sctrl_mutex and without pinning a generation, so none of
    // these handlers may touch the generation table.
    pthread_mutex_unlock(&sctrl_mutex);
    // The suspicious event is logged at debug level, every other event here at info level.
    const int level = event->event_id == QELO_EVENT_SCANENGINE_SUSPICIOUS_EVENT ? QELO_LOG_DEBUG : QELO_LOG_INFO;
    LogEntry(level, ">>", name);
    switch (event->event_id) {
    case QELO_EVENT_SCANENGINE_QUARANTINE_FILE_RESTORE:
        *rc = scanctrl_qelo_module_handle_quarantine_file_restore_event(m, event, result, result_size);
        break;
    case QELO_EVENT_SCANENGINE_QUARANTINE_FILE_DELETE:
        *rc = scanctrl_qelo_module_handle_quarantine_file_delete_event(m, event, result, result_size);
        break;
    case QELO_EVENT_SCANENGINE_QUARANTINE_SIZE_CALC:
        quarantine_check_usage();
        *rc = 0;
        break;
    case QELO_EVENT_SCANENGINE_GET_ENGINE_VER:
        *rc = sctrl_get_engine_version(event);
        break;
    case QELO_EVENT_SCANENGINE_GET_TOPN_SCANNNED_FILES:
        *rc = sctrl_handle_get_topn(event);
        break;
    case QELO_EVENT_SCANENGINE_GET_METRICS:
        *rc = sctrl_handle_get_metrics(event);
        break;
    default:
        *rc = sctrl_process_suspicious_event(static_cast<qelo_scan_result *>(event->payload));
        break;
    }
    LogEntry(level, "<<", name);
    return true;
}

// ---- Events handled with the current object pinned ---------------------------------------------------

int HandlePinned(sctrl_manager_t *m, sctrl_obj_t *obj, qelo_event *event, void **result, size_t *result_size)
{
    const uint32_t id = event->event_id;
    // Scan events skip the naming and logging below and go straight to the scan handler with the
    // pinned object.
    if (sctrl_is_scan_event(id))
        return sctrl_handle_scan_event(m, obj, event);
    const char *name = NULL;
    int rc = 0;
    switch (id) {
    case QELO_EVENT_SCANENGINE_QUERY_VM_CONFIG:
        name = "QELO_EVENT_SCANENGINE_QUERY_VM_CONFIG";
        break;
    case QELO_EVENT_SCANENGINE_GET_DUP_MS_CONFIG:
        name = "QELO_EVENT_SCANENGINE_GET_DUP_MS_CONFIG";
        break;
    case QELO_EVENT_SCANENGINE_GET_PATTERNS_VER:
        name = "QELO_EVENT_SCANENGINE_GET_PATTERNS_VER";
        break;
    case QELO_EVENT_COMMON_START_ODS:
        name = "QELO_EVENT_COMMON_START_ODS";
        break;
    case QELO_EVENT_COMMON_STOP_ODS:
        name = "QELO_EVENT_COMMON_STOP_ODS";
        break;
    case QELO_EVENT_DISPATCHER_QUERY_VM:
    case QELO_EVENT_COMMON_QUERY_VM:
        name = "QELO_EVENT_SCANENGINE_QUERY_VM";
        break;
    case QELO_EVENT_SCANENGINE_CLONE_KxC:
        name = "QELO_EVENT_SCANENGINE_CLONE_KxC";
        break;
    default:
        // Unknown IDs end here with 0 and no log entry.
        return 0;
    }
    QELO_LOG(QELO_LOG_INFO, "[SCAN]>>Receive Event: %s", name);
    switch (id) {
    case QELO_EVENT_SCANENGINE_QUERY_VM_CONFIG:
        rc = sctrl_handle_query_vm_config(obj, event, result, result_size);
        break;
    case QELO_EVENT_SCANENGINE_GET_DUP_MS_CONFIG:
        rc = scanctrl_qelo_module_handle_get_dup_ms_config(obj, event);
        break;
    case QELO_EVENT_SCANENGINE_GET_PATTERNS_VER:
        rc = sctrl_get_patterns_version(obj->m_pengine_manager, event);
        break;
    case QELO_EVENT_COMMON_START_ODS:
        rc = sctrl_handle_start_ods(obj, event);
        break;
    case QELO_EVENT_DISPATCHER_QUERY_VM:
    case QELO_EVENT_COMMON_QUERY_VM:
        // Both query-VM IDs only reset the quarantine status, and rc stays 0.
        quarantine_reset_status();
        break;
    case QELO_EVENT_SCANENGINE_CLONE_KxC:
        rc = sctrl_handle_clone_kxc(obj, event);
        break;
    default:
        break;  // STOP_ODS: nothing to do
    }
    QELO_LOG(QELO_LOG_INFO, "[SCAN]<<Receive Event: %s", name);
    return rc;
}

}  // namespace

extern "C" {

// ---- Operations table ---------------------------------------------------------------------------------

void parse_arg(const char *args)
{
    if (args == NULL)
        return;
    // An argument string longer than 511 characters is cut at 511, and pieces past that point are
    // lost.
    char buf[512];
    strncpy(buf, args, sizeof buf - 1);
    buf[sizeof buf - 1] = '\0';
    char *save = NULL;
    for (char *piece = strtok_r(buf, ",", &save); piece != NULL; piece = strtok_r(NULL, ",", &save)) {
        char *eq = strchr(piece, '=');
        // Parsing stops at the first piece without '=', with an empty key or with an empty value;
        // "a=1,b,c=2" stores only a.
        if (eq == NULL || eq == piece || eq[1] == '\0')
            break;  // a piece without a key or a value ends the parse
        *eq = '\0';
        char *value = eq + 1;
        // A second '=' ends the value, so "k=1=2" stores 1.
        char *end = strchr(value, '=');
        if (end != NULL)
            *end = '\0';
        StoreArg(piece, value);
    }
    // Runs for any non-NULL string, even one that stored nothing, so the log always shows the
    // settings in force.
    LogArgs();
}

void dump_global_config(const qelo_global_config *g)
{
    // Skipped entirely unless debug logging is on, so the cost is paid only when the output is
    // kept.
    if (g == NULL || !QELO_LOG_ENABLED(QELO_LOG_DEBUG))
        return;
    const char *p = "";
    QELO_LOG(QELO_LOG_DEBUG, "[SCAN] conf_from_agent: %d", g->conf_from_agent);
    QELO_LOG(QELO_LOG_DEBUG, "[SCAN] %s[SOREL Setting]", p);
    QELO_LOG(QELO_LOG_DEBUG, "[SCAN] %ssorel_enable = %d", p, g->sorel_enable);
    QELO_LOG(QELO_LOG_DEBUG, "[SCAN] %sglobal_server_enable = %d", p, g->global_server_enable);
    QELO_LOG(QELO_LOG_DEBUG, "[SCAN] %ssorel_global_server = [%s]", p,
             g->sorel_global_server ? g->sorel_global_server : "");
    QELO_LOG(QELO_LOG_DEBUG, "[SCAN] %sn_sorel_server = %d", p, g->n_sorel_server);
    for (int i = 0; g->sorel_servers != NULL && i < g->n_sorel_server; i++)
        QELO_LOG(QELO_LOG_DEBUG, "[SCAN] %ssorel_servers[%d] = %s", p, i,
                 g->sorel_servers[i] ? g->sorel_servers[i] : "");
    QELO_LOG(QELO_LOG_DEBUG, "[SCAN] %sproxy_enable = %d", p, g->proxy_enable);
    QELO_LOG(QELO_LOG_DEBUG, "[SCAN] %sproxy_addr = %s", p, g->proxy_addr ? g->proxy_addr : "");
    QELO_LOG(QELO_LOG_DEBUG, "[SCAN] %sproxy_port = %d", p, g->proxy_port);
    QELO_LOG(QELO_LOG_DEBUG, "[SCAN] %sproxy_auth_enable = %d", p, g->proxy_auth_enable);
    QELO_LOG(QELO_LOG_DEBUG, "[SCAN] %sproxy_auth_user = %s", p, g->proxy_auth_user ? g->proxy_auth_user : "");
    QELO_LOG(QELO_LOG_DEBUG, "[SCAN] %s[Quarantine Setting]", p);
    QELO_LOG(QELO_LOG_DEBUG, "[SCAN] %smax_quarantined_space_mb = %d", p, g->max_quarantined_space_mb);
    QELO_LOG(QELO_LOG_DEBUG, "[SCAN] %smax_guest_quarantined_space_mb = %d", p, g->max_guest_quarantined_space_mb);
    QELO_LOG(QELO_LOG_DEBUG, "[SCAN] %smax_quarantined_file_size_b = %d", p, g->max_quarantined_file_size_b);
    QELO_LOG(QELO_LOG_DEBUG, "[SCAN] %senable_auto_purge_quarantined_folder = %d", p,
             g->enable_auto_purge_quarantined_folder);
    QELO_LOG(QELO_LOG_DEBUG, "[SCAN] [Scan Setting]");
    QELO_LOG(QELO_LOG_DEBUG, "[SCAN] max_file_scan_size_mb = %d", g->max_file_scan_size_mb);
    const uint8_t f0 = g->features[0], f1 = g->features[1];
    // The !! turns each feature bit into 0 or 1 for the %d fields.
    QELO_LOG(QELO_LOG_DEBUG,
             "[SCAN] [Enabled Features]: ac=%d, am=%d, dpi=%d, fw=%d, icap=%d, im=%d, li=%d, relay=%d, sap=%d, jvr=%d, "
             "sensor=%d",
             !!(f0 & QELO_FEATURE0_AC), !!(f0 & QELO_FEATURE0_AM), !!(f0 & QELO_FEATURE0_DPI),
             !!(f0 & QELO_FEATURE0_FW), !!(f0 & QELO_FEATURE0_ICAP), !!(f0 & QELO_FEATURE0_IM),
             !!(f0 & QELO_FEATURE0_LI), !!(f0 & QELO_FEATURE0_RELAY), !!(f1 & QELO_FEATURE1_SAP),
             !!(f1 & QELO_FEATURE1_JVR), !!(f1 & QELO_FEATURE1_SENSOR));
}

void *scanctrl_qelo_module_init(const char *args)
{
    // Arguments come first, because the telemetry start, the cloud reputation options and the
    // debug dump below read the values they set.
    parse_arg(args);
    sctrl_do_start_telemetry(sctrl_moltex_telemetry_thread_count, sctrl_moltex_telemetry_enable);
    // The path is relative, so the data-type table is read from the process's current working
    // directory.
    InitDataTypeTable("./dt.ini");
    if (sctrl_debug_pasq != 0)
        DumpDataTypeTable("./dt_pasq.dbg");
    if (am_engine_sap_init)
        am_engine_sap_init();
    // Must run before start creates the scheduler thread, which waits on this condition.
    InitTimerCond();

    // calloc leaves no generations and m_working_objs at 0; no generation is built here, and the
    // first global configuration creates it through scanctrl_restart_sctrl.
    sctrl_manager_t *m = static_cast<sctrl_manager_t *>(calloc(1, sizeof(sctrl_manager_t)));
    if (m == NULL) {
        SCAN_LOG(QELO_LOG_ERR, "SCTRL initialization failed.");
        ResetDataTypeTable();
        return NULL;
    }
    m->m_nobjs = (uint16_t)sctrl_max_objs;
    // SCTRL_NO_OBJ makes every event that needs a generation return 3 until the first restart.
    m->m_cur_idx = SCTRL_NO_OBJ;
    m->m_pconfig_manager = scanctrl_am_config_manager_new();
    m->m_pvm_manager = scanctrl_am_vm_manager_new();
    // Loaded before the null checks, so the destroy call on the failure path also finishes the
    // client and closes the library.
    load_sorel_module(m);
    if (m->m_pconfig_manager == NULL || m->m_pvm_manager == NULL) {
        SCAN_LOG(QELO_LOG_ERR, "scanctrl_qelo_module_init");
        scanctrl_qelo_module_destroy(m);
        return NULL;
    }
    quarantine_check_usage();
    // The back pointer lets the configuration-information manager reach the current generation.
    m->m_pconfig_manager->m_psctrl_manager = m;
    m->m_sorel_enable = 0;
    SCAN_LOG(QELO_LOG_DEBUG, "SCTRL module has initialized.");
    return m;
}

void scanctrl_qelo_module_destroy(void *context)
{
    sctrl_manager_t *m = static_cast<sctrl_manager_t *>(context);
    if (m == NULL) {
        SCAN_LOG(QELO_LOG_ERR, "scanctrl_qelo_module_destroy(): sctrl_M is null.");
        return;
    }
    sctrl_do_stop_telemetry(sctrl_moltex_telemetry_stop_timeout);
    // Generations still in use are left in place; the rest are freed and their slots cleared.
    for (int i = 0; i < m->m_nobjs && i < SCTRL_MAX_OBJS; i++) {
        sctrl_obj_t *obj = m->m_objs[i];
        if (obj == NULL)
            continue;
        if (obj->m_threads != 0) {
            // A scan that hung past stop's drain may still return into this generation: it is left alone.
            QELO_LOG(QELO_LOG_ERR, "[SCAN] %s%d(%u)", "destroy: object still in use, left: ", i,
                     (unsigned)obj->m_threads);
            continue;
        }
        sctrl_do_end(obj);
        m->m_objs[i] = NULL;
    }
    if (m->m_pvm_manager != NULL)
        scanctrl_am_vm_manager_delete(m->m_pvm_manager);
    if (m->m_pconfig_manager != NULL)
        scanctrl_am_config_manager_delete(m->m_pconfig_manager);
    // fini runs before dlclose, because a library loaded by name supplies the code of the
    // operations table.
    if (m->m_psorel_ops != NULL && m->m_sorel_client != NULL)
        m->m_psorel_ops->fini(Client(m));
    if (m->m_sorel_lib != NULL)
        dlclose(m->m_sorel_lib);
    free(m);
    // The detector is finished after the context is freed, mirroring init, which set it up before
    // the context existed.
    if (am_engine_sap_fini)
        am_engine_sap_fini();
    ResetDataTypeTable();
    SCAN_LOG(QELO_LOG_DEBUG, "SCTRL module has destroyed.");
}

int scanctrl_qelo_module_start(void *context)
{
    sctrl_manager_t *m = static_cast<sctrl_manager_t *>(context);
    // Cleared before the null check, so a stop after a failed start does not join a thread that
    // was never created.
    m_scheduler_running = false;
    if (m == NULL) {
        SCAN_LOG(QELO_LOG_ERR, "scanctrl_qelo_module_start(): sctrl_M is null.");
        return 3;
    }
    pthread_mutex_lock(&sctrl_mutex);
    // Cleared under sctrl_mutex, so receive_event accepts events again after an earlier stop.
    m->m_is_shutdown = 0;
    pthread_mutex_unlock(&sctrl_mutex);
    RegisterDispatcherEvents();
    scanctrl_loaded();
    pthread_mutex_lock(&m_timer.mutex);
    // The stop flag is cleared before the thread exists, so a flag left over from an earlier stop
    // cannot end the new thread at once.
    m_timer.stop = false;
    pthread_mutex_unlock(&m_timer.mutex);
    int rc = pthread_create(&m_threadScheduler, NULL, schedulerFunc, NULL);
    if (rc != 0) {
        QELO_LOG(QELO_LOG_ERR, "[SCAN] pthread_create() schedule failed: rc=%d", rc);
        return 4;
    }
    m_scheduler_running = true;
    SCAN_LOG(QELO_LOG_DEBUG, "SCTRL module has started.");
    return 0;
}

int scanctrl_qelo_module_stop(void *context)
{
    sctrl_manager_t *m = static_cast<sctrl_manager_t *>(context);
    if (m == NULL)
        return 3;
    // Set first, so the scheduler loop sees it as it exits.
    sctrl_is_going_to_stop = 1;
    if (m_scheduler_running) {
        pthread_mutex_lock(&m_timer.mutex);
        m_timer.stop = true;
        // Signalled while holding the timer mutex, after setting the flag; the waiting thread
        // cannot miss it, whether it is in the wait or about to test the loop.
        pthread_cond_signal(&m_timer.cond);
        pthread_mutex_unlock(&m_timer.mutex);
        pthread_join(m_threadScheduler, NULL);
        m_scheduler_running = false;
    }
    // Events are unregistered and the unload announced before the drain below.
    QELODispatchEventUnregister(QELO_EVENT_SCANENGINE, 0, NULL);
    scanctrl_unloaded();

    for (int pass = 1;; pass++) {
        pthread_mutex_lock(&sctrl_mutex);
        // Each pass marks the context and every slot up to SCTRL_MAX_OBJS as shut down, so
        // receive_event refuses new events and clean may free any generation that has gone idle.
        m->m_is_shutdown = 1;
        for (int i = 0; i < SCTRL_MAX_OBJS; i++)
            if (m->m_objs[i] != NULL)
                m->m_objs[i]->m_shutdown = 1;
        // Both breaks leave sctrl_mutex held; the unlock after the loop pairs with them.
        if (m->m_working_objs == 0)
            break;
        sctrl_manager_clean(m);
        // At most 60 passes; with the default 1000 ms wait, that is about a minute before stop
        // goes on with generations still in use.
        if (pass >= 60)
            break;
        SCAN_LOG(QELO_LOG_DEBUG, "SCTRL module stop pending...");
        struct timespec deadline = DeadlineAfter(CLOCK_REALTIME, sctrl_stop_wait_ms);
        // receive_event signals sctrl_cond each time a pinned handler finishes, so a pass can end
        // before the full wait.
        pthread_cond_timedwait(&sctrl_cond, &sctrl_mutex, &deadline);
        pthread_mutex_unlock(&sctrl_mutex);
    }
    pthread_mutex_unlock(&sctrl_mutex);

    if (m->m_psorel_ops != NULL && m->m_sorel_client != NULL)
        m->m_psorel_ops->stop(Client(m));
    FlushTopN();
    SCAN_LOG(QELO_LOG_DEBUG, "SCTRL module has stopped.");
    return 0;
}

uint32_t scanctrl_qelo_module_interested_event(void *) { return QELO_EVENT_SCANENGINE; }

uint32_t scanctrl_qelo_module_id(void) { return QELO_EVENT_SCANENGINE; }

int scanctrl_qelo_module_notify_stop(void *)
{
    // Only sets the flag; the module keeps handling events until stop.
    sctrl_is_going_to_stop = 1;
    return 0;
}

// ---- Configuration events -------------------------------------------------------------------------------

int scanctrl_qelo_module_handle_global_config_event(void *context, qelo_event *event, void **, size_t *)
{
    sctrl_manager_t *m = static_cast<sctrl_manager_t *>(context);
    qelo_global_config *g = static_cast<qelo_global_config *>(event->payload);
    // A missing payload is logged but returns 0, so the sender does not see it as a failure.
    if (g == NULL) {
        SCAN_LOG(QELO_LOG_ERR, "NULL == pglobal_config");
        SCAN_LOG(QELO_LOG_ERR, "scanctrl_qelo_module_handle_global_config_event");
        return 0;
    }
    // Once an agent configuration has been applied (m_conf_from_agent 1), a non-agent one is
    // ignored with 0, and nothing is changed.
    if (g->conf_from_agent == 0 && m->m_conf_from_agent == 1) {
        QELO_LOG(QELO_LOG_CRIT, "[SCAN] global conf (%d -> %d) is configured by agent, so skip the configuration", 1,
                 0);
        return 0;
    }
    QELO_LOG(QELO_LOG_WARNING, "[SCAN] working_objs:%d - global conf (%d -> %d) is configuring...",
             (int)m->m_working_objs, m->m_conf_from_agent, g->conf_from_agent);
    const int old_sorel = m->m_sorel_enable;
    if (m->m_psorel_ops != NULL) {
        int rc = m->m_psorel_ops->set_config(Client(m), g);
        // A refused configuration returns before any setting changes, so the module stays exactly
        // as it was.
        if (rc != 0) {
            SCAN_LOG(QELO_LOG_ERR, "scanctrl_qelo_module_handle_global_config_event");
            return rc;
        }
        m->m_sorel_enable = g->sorel_enable;
    } else {
        // Without the operations table, cloud reputation is forced off whatever the configuration
        // asks.
        m->m_sorel_enable = 0;
        QELO_LOG(QELO_LOG_NOTICE, "[SCAN] SOREL is not available. Turn off SOREL");
    }
    quarantine_set_config(g);
    // A nonzero c or d counts as a change and forces a new generation below.
    int c = on_moltex_config_change(g);
    int d = on_suspicious_event_config_change(g);
    QELO_LOG(QELO_LOG_NOTICE, "[SCAN] final_hypersensitive_mode_enabled %d", final_hypersensitive_mode_enabled);
    QELO_LOG(QELO_LOG_NOTICE, "[SCAN] final_suspicious_trigger_type %u", (unsigned)final_suspicious_trigger_type);

    sctrl_sap_enable = g->sap_feature_on != 0 ? 1 : 0;
    // The limit is kept both in the context and in the lock-free global that scans read.
    m->m_max_file_scan_size_mb = g->max_file_scan_size_mb;
    uint32_t old_size = sctrl_set_max_file_scan_size((uint32_t)g->max_file_scan_size_mb);
    QELO_LOG(QELO_LOG_INFO, "[SCAN] max file scan size: old[%d] MB -> now[%d] MB", (int)old_size,
             g->max_file_scan_size_mb);
    QELO_LOG(QELO_LOG_DEBUG, "[SCAN] %s[%d] now[%d]", "last", old_sorel, m->m_sorel_enable);

    int result = 0;
    // A generation is built when none exists yet, when cloud reputation flipped, or when the
    // moltex or suspicious-event settings changed. For example, the first configuration finds
    // m_working_objs 0 and fills slot 0 as current.
    if (m->m_working_objs == 0 || m->m_sorel_enable != old_sorel || d != 0 || c != 0)
        result = scanctrl_restart_sctrl(m);
    // The agent source is recorded only when no restart was needed or the restart succeeded.
    if (result == 0)
        m->m_conf_from_agent = g->conf_from_agent;

    // The client is started or stopped to match the new setting even when the restart failed.
    if (m->m_sorel_enable != 0) {
        SCAN_LOG(QELO_LOG_INFO, "Need to check server, start it!");
        if (m->m_psorel_ops != NULL)
            m->m_psorel_ops->start(Client(m));
    } else {
        SCAN_LOG(QELO_LOG_INFO, "Do not need to check server, stop it!");
        if (m->m_psorel_ops != NULL)
            m->m_psorel_ops->stop(Client(m));
    }
    QELO_LOG(QELO_LOG_NOTICE, "[SCAN] %sold[%d] new[%d].", "SOREL enable change ", old_sorel, m->m_sorel_enable);
    return result;
}

int scanctrl_qelo_module_handle_am_assignment_event(void *context, qelo_event *event, void **, size_t *)
{
    sctrl_manager_t *m = static_cast<sctrl_manager_t *>(context);
    qelo_vm_config *vc = static_cast<qelo_vm_config *>(event->payload);
    if (vc == NULL) {
        SCAN_LOG(QELO_LOG_ERR, "ERROR scanctrl_qelo_module_handle_am_assignment_event()");
        // A missing payload is an error here (-1), unlike the global configuration.
        return -1;
    }
    QELO_LOG(QELO_LOG_INFO, "[SCAN] vm [%s] conf_from_agent:%d.", vc->vm_id, vc->conf_from_agent);
    // A non-agent configuration is ignored for a VM whose stored record came from the agent; VM
    // IDs compare case-insensitively up to QELO_VM_ID_SIZE characters.
    if (vc->conf_from_agent == 0) {
        for (GList *l = m->m_pvm_manager->m_vmlist; l != NULL; l = l->next) {
            scanctrl_am_vm_t *known = static_cast<scanctrl_am_vm_t *>(l->data);
            if (g_ascii_strncasecmp(known->vm_id, vc->vm_id, QELO_VM_ID_SIZE) != 0)
                continue;
            if (known->conf_from_agent != 0) {
                QELO_LOG(QELO_LOG_CRIT, "[SCAN] vm [%s] is configured by agent, so skip the configuration", vc->vm_id);
                return 0;
            }
            QELO_LOG(QELO_LOG_INFO, "[SCAN] vm [%s] is not configured by agent.", vc->vm_id);
            break;
        }
    } else {
        QELO_LOG(QELO_LOG_INFO, "[SCAN] vm [%s] is configuring by agent.", vc->vm_id);
    }

    enum { kMaxConfigs = 1024 };
    const int n = vc->n_am_config;
    scanctrl_am_vm_t *vm = NULL;
    // Up to 1024 configurations are accepted, and a nonzero count needs an array; the infos array
    // always holds 1024 zeroed entries.
    bool ok = n >= 0 && n <= kMaxConfigs && (n == 0 || vc->am_config != NULL);
    scanctrl_am_config_info_t **infos =
        ok ? static_cast<scanctrl_am_config_info_t **>(calloc(kMaxConfigs, sizeof(*infos))) : NULL;
    ok = ok && infos != NULL;
    for (int i = 0; ok && i < n; i++) {
        infos[i] = scanctrl_am_config_add(m->m_pconfig_manager, vc->am_config[i]);
        if (infos[i] == NULL) {
            SCAN_LOG(QELO_LOG_ERR, "qelo_am_config_t_add() ERROR.");
            ok = false;
        }
    }
    if (ok) {
        vm = scanctrl_am_vm_new();
        ok = vm != NULL;
    }
    if (ok) {
        g_strlcpy(vm->vm_id, vc->vm_id, sizeof vm->vm_id);
        vm->conf_from_agent = vc->conf_from_agent;
        // Manual, schedule and then each real-time slot are filled in order; the first bad index
        // stops the chain and the VM record is deleted.
        ok = FillSlot(&vm->manual_config, vc->manual_scan_index, n, infos,
                      "ERROR manual_scan_index >= pset_am_vm_config->n_am_config ") &&
             FillSlot(&vm->schedule_config, vc->schedule_scan_index, n, infos,
                      "ERROR schedule_scan_index >= pset_am_vm_config->n_am_config ");
        for (int s = 0; ok && s < QELO_VM_REALTIME_SLOTS; s++)
            ok = FillSlot(&vm->realtime_config[s], vc->realtime_scan_index[s], n, infos,
                          "ERROR realtime_scan_index >= pset_am_vm_config->n_am_config");
        if (!ok) {
            scanctrl_am_vm_delete(vm);
            vm = NULL;
        }
    }
    free(infos);
    if (!ok) {
        SCAN_LOG(QELO_LOG_ERR, "ERROR scanctrl_qelo_module_handle_am_assignment_event()");
        return -1;
    }
    // When the add returns a record other than vm, the new record is deleted here, so only one
    // record per VM stays in the list.
    scanctrl_am_vm_t *stored = scanctrl_am_vm_add(m->m_pvm_manager, vm);
    if (stored != vm)
        scanctrl_am_vm_delete(vm);

    // Runs after the VM's new slots hold their references, so infos it no longer uses can reach a
    // reference count of 1 and be freed.
    CleanUnusedConfigInfos(m);

    // An argument value other than -1 overrides every VM configuration; -1 takes the VM's own
    // setting.
    if (sctrl_xdr_fenn_fields_enabled != -1) {
        final_xdr_fenn_fields_enabled = sctrl_xdr_fenn_fields_enabled;
        QELO_LOG(QELO_LOG_NOTICE, "[SCAN] sctrl_xdr_fenn_fields_enabled %d", sctrl_xdr_fenn_fields_enabled);
    } else {
        final_xdr_fenn_fields_enabled = vc->xdrFennFieldsEnabled;
        QELO_LOG(QELO_LOG_NOTICE, "[SCAN] pset_am_vm_config->xdrFennFieldsEnabled %d", vc->xdrFennFieldsEnabled);
    }
    // A nonzero argument wins, then a nonzero VM value; when both are 0, the previous value stays
    // (128 at first).
    if (sctrl_process_chain_info_size_threshold_kb != 0) {
        final_process_chain_info_size_threshold_kb = (uint32_t)sctrl_process_chain_info_size_threshold_kb;
        QELO_LOG(QELO_LOG_NOTICE, "[SCAN] sctrl_process_chain_info_size_threshold_kb %u",
                 (unsigned)sctrl_process_chain_info_size_threshold_kb);
    } else if (vc->processChainInfoSizeThresholdKB != 0) {
        final_process_chain_info_size_threshold_kb = vc->processChainInfoSizeThresholdKB;
        QELO_LOG(QELO_LOG_NOTICE, "[SCAN] pset_am_vm_config->processChainInfoSizeThresholdKB %u",
                 (unsigned)vc->processChainInfoSizeThresholdKB);
    }
    QELO_LOG(QELO_LOG_NOTICE, "[SCAN] final_xdr_fenn_fields_enabled %d", final_xdr_fenn_fields_enabled);
    QELO_LOG(QELO_LOG_NOTICE, "[SCAN] final_process_chain_info_size_threshold_kb %u",
             (unsigned)final_process_chain_info_size_threshold_kb);
    return 0;
}

// ---- Events -------------------------------------------------------------------------------------------

int scanctrl_qelo_module_receive_event(void *context, qelo_event *event, void **result, size_t *result_size)
{
    sctrl_manager_t *m = static_cast<sctrl_manager_t *>(context);
    if (m == NULL) {
        SCAN_LOG(QELO_LOG_ERR, "SCTRL object has NOT been initialized.");
        return 3;
    }
    if (event == NULL) {
        SCAN_LOG(QELO_LOG_ERR, "Event is empty.");
        return 8;
    }
    pthread_mutex_lock(&sctrl_mutex);
    // Before any event is handled, idle replaced generations are freed, and the one-time purge is
    // sent once a single generation remains.
    if (m->m_working_objs > 1) {
        QELO_LOG(QELO_LOG_NOTICE, "[SCAN] %s%u", "We found that there are more than 1 working objects: ",
                 (unsigned)m->m_working_objs);
        sctrl_manager_clean(m);
    }
    sctrl_manager_check_state(m);
    // After stop has marked the context, every event is refused with 3.
    if (m->m_is_shutdown) {
        pthread_mutex_unlock(&sctrl_mutex);
        SCAN_LOG(QELO_LOG_ERR, "Receiving shutdown. SCTRL object might be destroyed.");
        return 3;
    }

    int rc = 0;
    switch (event->event_id) {
    case QELO_EVENT_DISPATCHER_GLOBAL_CONFIG:
        QELO_LOG(QELO_LOG_INFO, "[SCAN]>>Receive Event: QELO_EVENT_DISPATCHER_GLOBAL_CONFIG");
        dump_global_config(static_cast<qelo_global_config *>(event->payload));
        FlushTopN();
        // Runs with sctrl_mutex held throughout, so no scan can pin a generation while one is
        // being built or replaced.
        rc = scanctrl_qelo_module_handle_global_config_event(m, event, result, result_size);
        pthread_mutex_unlock(&sctrl_mutex);
        QELO_LOG(QELO_LOG_INFO, "[SCAN]<<Receive Event: QELO_EVENT_DISPATCHER_GLOBAL_CONFIG");
        return rc;
    case QELO_EVENT_SCANENGINE_RESTART:
        QELO_LOG(QELO_LOG_INFO, "[SCAN]>>Receive Event: QELO_EVENT_SCANENGINE_RESTART");
        // With no generation yet (for example, a pattern update before the first global
        // configuration), it only announces the module loaded again.
        if (m->m_working_objs > 0) {
            rc = scanctrl_restart_sctrl(m);
        } else {
            scanctrl_loaded();
            rc = 0;
        }
        // A restart that succeeded leaves two live generations; an idle old one is freed at once,
        // and the purge is sent if only the new one remains.
        if (m->m_working_objs > 1) {
            QELO_LOG(QELO_LOG_NOTICE, "[SCAN] %s%u", "We found that there are more than 1 working objects: ",
                     (unsigned)m->m_working_objs);
            sctrl_manager_clean(m);
        }
        sctrl_manager_check_state(m);
        pthread_mutex_unlock(&sctrl_mutex);
        QELO_LOG(QELO_LOG_INFO, "[SCAN]<<Receive Event: QELO_EVENT_SCANENGINE_RESTART");
        return rc;
    case QELO_EVENT_DISPATCHER_PATTERN_UPDATE: {
        // The lock is released and the rebuild is queued as a RESTART event to this module, so it
        // happens on a later delivery under the lock; 15 means the event could not be allocated.
        pthread_mutex_unlock(&sctrl_mutex);
        QELO_LOG(QELO_LOG_INFO, "[SCAN]>>Receive Event: QELO_EVENT_DISPATCHER_PATTERN_UPDATE");
        FlushTopN();
        qelo_event *restart = qelo_event_alloc(0);
        if (restart == NULL) {
            rc = 15;
        } else {
            restart->destination = QELO_EVENT_SCANENGINE;
            restart->source = QELO_EVENT_SCANENGINE;
            restart->event_id = QELO_EVENT_SCANENGINE_RESTART;
            rc = send_qelo_event_async(restart);
            if (rc != 0)
                QELO_LOG(QELO_LOG_ERR, "Send event to restart SCTRLENGINE failed: %d", rc);
            qelo_event_release(restart);
        }
        QELO_LOG(QELO_LOG_INFO, "[SCAN]<<Receive Event: QELO_EVENT_DISPATCHER_PATTERN_UPDATE");
        return rc;
    }
    default:
        break;
    }

    // Every event below needs a current generation; before the first global configuration they
    // return 3.
    if (m->m_cur_idx >= SCTRL_MAX_OBJS) {
        pthread_mutex_unlock(&sctrl_mutex);
        SCAN_LOG(QELO_LOG_ERR, "SCTRL object has NOT been initialized.");
        return 3;
    }
    if (event->event_id == QELO_EVENT_DISPATCHER_VM_CONFIG) {
        QELO_LOG(QELO_LOG_INFO, "[SCAN]>>Receive Event: QELO_EVENT_DISPATCHER_VM_CONFIG");
        FlushTopN();
        rc = scanctrl_qelo_module_handle_am_assignment_event(m, event, result, result_size);
        pthread_mutex_unlock(&sctrl_mutex);
        QELO_LOG(QELO_LOG_INFO, "[SCAN]<<Receive Event: QELO_EVENT_DISPATCHER_VM_CONFIG");
        return rc;
    }

    if (event->event_id == QELO_EVENT_DISPATCHER_DELETE_VM || event->event_id == QELO_EVENT_COMMON_DELETE_VM) {
        QELO_LOG(QELO_LOG_INFO, "[SCAN]>>Receive Event: QELO_EVENT_COMMON_DELETE_VM");
        rc = scanctrl_qelo_module_handle_delete_vm_config_event(m, event);
        pthread_mutex_unlock(&sctrl_mutex);
        QELO_LOG(QELO_LOG_INFO, "[SCAN]<<Receive Event: QELO_EVENT_COMMON_DELETE_VM");
        return rc;
    }
    if (HandleUnlocked(m, event, result, result_size, &rc))
        return rc;

    // Every other event runs with the current generation pinned, so a restart meanwhile cannot free it.
    sctrl_obj_t *obj = m->m_objs[m->m_cur_idx];
    if (obj == NULL) {
        pthread_mutex_unlock(&sctrl_mutex);
        SCAN_LOG(QELO_LOG_ERR, "SCTRL object has NOT been initialized.");
        return 3;
    }
    // Pinning under the lock keeps sctrl_manager_clean from freeing this generation while the
    // handler runs unlocked, even if a restart replaces it meanwhile.
    obj->m_threads++;
    pthread_mutex_unlock(&sctrl_mutex);

    rc = HandlePinned(m, obj, event, result, result_size);

    pthread_mutex_lock(&sctrl_mutex);
    obj->m_threads--;
    unsigned left = obj->m_threads;
    // Wakes stop's drain, which waits for the in-use counts to drop; the log label below is the
    // same whatever event was handled.
    pthread_cond_signal(&sctrl_cond);
    pthread_mutex_unlock(&sctrl_mutex);
    QELO_LOG(QELO_LOG_DEBUG, "[SCAN]<<Receive Event: QELO_EVENT_SCANENGINE_SCAN_SYNC (%d)", (int)left);
    return rc;
}

// Positional: the order must match the fields of qelo_module_operations, and the eighth entry is
// left NULL.
static qelo_module_operations scanctrl_qelo_module_ope = {
    scanctrl_qelo_module_init,  scanctrl_qelo_module_destroy,          scanctrl_qelo_module_start,
    scanctrl_qelo_module_stop,  scanctrl_qelo_module_interested_event, scanctrl_qelo_module_receive_event,
    scanctrl_qelo_module_id,    NULL,                                  scanctrl_qelo_module_notify_stop,
};

// Returns the address of the static table, so every caller gets the same instance.
qelo_module_operations *get_qelo_operations(void) { return &scanctrl_qelo_module_ope; }

}  // extern "C"

namespace {
// Runs when the library is loaded; it only writes a log line.
__attribute__((constructor)) void scanctrl_so_loaded() { SCAN_LOG(QELO_LOG_WARNING, "*** scanctrl_so_loaded() ***\n"); }
__attribute__((destructor)) void scanctrl_so_unloading()
{
    // Runs when the library is unloaded, after destroy, and only logs.
    SCAN_LOG(QELO_LOG_WARNING, "*** scanctrl_so_unloading() ***\n");
}
}  // namespace
