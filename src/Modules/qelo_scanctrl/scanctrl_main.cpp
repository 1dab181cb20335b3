// Engine generations (SCTRL objects): building one, making it current, cleaning those that were replaced
// once no handler uses them, and the events the module sends about its engines.
#include "scanctrl_main.h"

#include <stdlib.h>
#include <string.h>

#include "qelo_common.h"
#include "qelo_event_id.h"
#include "qelo_log.h"
#include "qelo_sorel.h"
#include "scanctrl_am_engine.h"
#include "scanctrl_am_engine_internal.h"

extern "C" {

// Statically initialised, so the lock and the condition work before the module's init runs; the
// condition uses the default clock, which is why stop computes its deadline with CLOCK_REALTIME.
pthread_mutex_t sctrl_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t sctrl_cond = PTHREAD_COND_INITIALIZER;
volatile int sctrl_is_going_to_stop = 0;
int sctrl_sap_enable = 0;
int final_xdr_fenn_fields_enabled = 0;
uint32_t final_process_chain_info_size_threshold_kb = 128;
// 600 × 1000 = 600000 ms, which is one quarantine check every ten minutes; the product stays far
// inside 32 bits.
uint32_t sctrl_scheduler_period_ms = 600u * 1000u;
uint32_t sctrl_stop_wait_ms = 1000u;

}  // extern "C"

namespace {

// Read by every scan without a lock.
volatile uint32_t sctrl_max_file_scan_size_mb = 0;

// Sends an event without payload from this module; the send's result, or -1 when it cannot be allocated.
int SendPlain(uint32_t destination, uint32_t id, bool sync)
{
    // A payload size of 0 gives a bare event; only destination, source and ID are filled in before
    // sending.
    qelo_event *event = qelo_event_alloc(0);
    if (event == NULL)
        return -1;
    event->destination = destination;
    event->source = QELO_EVENT_SCANENGINE;
    event->event_id = id;
    int rc = sync ? send_qelo_event_sync(event) : send_qelo_event_async(event);
    // The event is released here whether the send succeeded or failed, so the caller owns nothing
    // afterwards.
    qelo_event_release(event);
    return rc;
}

// Tells a neighbour asynchronously that the engine binding came or went; name is the announcing function's.
void Announce(uint32_t destination, uint32_t id, const char *name)
{
    // Always asynchronous; the result only picks the log level (0 is notice, anything else
    // critical) and is not returned, so callers cannot react to a failed announcement.
    int rc = SendPlain(destination, id, false);
    if (rc == 0)
        QELO_LOG(QELO_LOG_NOTICE, "scanctrl - %s() ok", name);
    else
        QELO_LOG(QELO_LOG_CRIT, "scanctrl - %s() failed: %d", name, rc);
}

}  // namespace

extern "C" {

sctrl_obj_t *sctrl_do_init(int32_t sorel_enable, Kx_SOREL_HANDLE *sorel_handle)
{
    // calloc zeroes the object, so m_threads and m_shutdown start at 0 and m_psctrl_manager stays
    // NULL until sctrl_do_start.
    sctrl_obj_t *obj = static_cast<sctrl_obj_t *>(calloc(1, sizeof(sctrl_obj_t)));
    if (obj == NULL) {
        SCAN_LOG(QELO_LOG_ERR, "sctrl_do_init(): malloc() failed.");
        return NULL;
    }
    obj->m_sorel_enable = sorel_enable;
    obj->m_pengine_manager = am_engine_manager_new(sorel_enable, sorel_handle);
    if (obj->m_pengine_manager == NULL) {
        SCAN_LOG(QELO_LOG_ERR, "sctrl_do_init(): am_engine_manager_new() failed.");
        // On either failure nothing stays allocated and NULL is returned.
        free(obj);
        return NULL;
    }
    // INIT means the purge-cache event has not yet been sent for this generation;
    // sctrl_manager_check_state moves it to RUNNING once it has been sent.
    obj->m_state = SCTRL_STATE_INIT;
    return obj;
}

int sctrl_do_start(sctrl_manager_t *manager, sctrl_obj_t *obj)
{
    if (obj == NULL) {
        SCAN_LOG(QELO_LOG_ERR, "sctrl_do_start(): sctrlObj is NULL.");
        return 3;
    }
    obj->m_psctrl_manager = manager;
    // A NULL manager passes a NULL configuration manager. The engine manager start's own outcome
    // is not reported, so any non-null object returns 0.
    am_vm_engine_manager_start(manager ? manager->m_pconfig_manager : NULL, obj->m_pengine_manager);
    return 0;
}

int sctrl_do_stop(sctrl_obj_t *obj)
{
    if (obj == NULL) {
        SCAN_LOG(QELO_LOG_ERR, "sctrl_do_stop(): sctrlObj is NULL.");
        return 3;
    }
    // Nothing is stopped here beyond the null check; freeing is sctrl_do_end's job.
    return 0;
}

void sctrl_do_end(sctrl_obj_t *obj)
{
    if (obj == NULL)
        return;
    // The engine manager is deleted before the object; the caller must clear the table slot that
    // still points here.
    if (obj->m_pengine_manager != NULL)
        am_engine_manager_delete(obj->m_pengine_manager);
    free(obj);
}

int scanctrl_restart_sctrl(sctrl_manager_t *m)
{
    SCAN_LOG(QELO_LOG_NOTICE, "-->scanctrl_restart_sctrl()");
    int rc = 0;
    uint16_t slot = 0;
    sctrl_obj_t *obj = NULL;
    Kx_SOREL_HANDLE *handle = NULL;
    // Finds the first empty slot below both m_nobjs and SCTRL_MAX_OBJS. For example, with m_nobjs
    // 2, slot 0 current and slot 1 empty, it picks slot 1; if slot 1 still holds a replaced
    // generation in use, the table is full and 11 is returned.
    while (slot < m->m_nobjs && slot < SCTRL_MAX_OBJS && m->m_objs[slot] != NULL)
        slot++;
    if (slot >= m->m_nobjs || slot >= SCTRL_MAX_OBJS) {
        SCAN_LOG(QELO_LOG_ERR, "SCTRL Object table is full. (Couldn't restart now)");
        rc = 11;
        goto fail;
    }
    // Without the cloud reputation operations the handle stays NULL and the new engine manager is
    // built without one.
    if (m->m_psorel_ops != NULL)
        handle = m->m_psorel_ops->get_handle(static_cast<qelo_sorel_ctx *>(m->m_sorel_client));
    obj = sctrl_do_init(m->m_sorel_enable, handle);
    if (obj == NULL) {
        SCAN_LOG(QELO_LOG_ERR, "Create new SCTRL object failed. (unable to restart)");
        rc = 9;
        goto fail;
    }
    // The slot is taken before starting; the failure path below empties it again so the table
    // never points at a freed object.
    m->m_objs[slot] = obj;
    if (sctrl_do_start(m, obj) != 0) {
        sctrl_do_end(obj);
        m->m_objs[slot] = NULL;
        SCAN_LOG(QELO_LOG_ERR, "Initialize new SCTRL object failed. (unable to restart)");
        rc = 10;
        goto fail;
    }
    // The previous current generation is only marked, not freed: sctrl_manager_clean frees it once
    // its m_threads reaches 0. On the first call m_cur_idx is SCTRL_NO_OBJ (8), so this block is
    // skipped.
    if (m->m_cur_idx < SCTRL_MAX_OBJS) {
        sctrl_obj_t *old = m->m_objs[m->m_cur_idx];
        if (old != NULL)
            old->m_shutdown = 1;
        else
            // Left alone, the new object would sit in its slot neither current nor counted and never be
            // freed: it becomes current like any other.
            QELO_LOG(QELO_LOG_ERR, "ERROR scanctrl_restart_sctrl(), access object index:%hu illegal when shutdown",
                     m->m_cur_idx);
    }
    // From here both generations count in m_working_objs. For example, one live generation plus a
    // restart gives 2, and it drops back to 1 when clean frees the old one.
    m->m_cur_idx = slot;
    obj->m_threads = 0;
    m->m_working_objs++;
    SCAN_LOG(QELO_LOG_NOTICE, "<--scanctrl_restart_sctrl()");
    return 0;

fail:
    SCAN_LOG(QELO_LOG_ERR, "ERROR scanctrl_restart_sctrl()");
    SCAN_LOG(QELO_LOG_NOTICE, "<--scanctrl_restart_sctrl()");
    return rc;
}

// Counts every live generation with cloud reputation on, including replaced ones not yet freed, so
// the client keeps running while any of them may still scan.
int sctrl_manager_get_sorel_enable(sctrl_manager_t *m)
{
    int count = 0;
    for (int i = 0; i < m->m_nobjs && i < SCTRL_MAX_OBJS; i++) {
        sctrl_obj_t *obj = m->m_objs[i];
        if (obj == NULL)
            continue;
        QELO_LOG(QELO_LOG_INFO, "[SCAN] %s[%d] sorel_enable=%d", "obj ", i, obj->m_sorel_enable);
        QELO_LOG(QELO_LOG_INFO, "[SCAN] %sshutdown[%d] threads[%d]", "obj ", obj->m_shutdown, (int)obj->m_threads);
        if (obj->m_sorel_enable != 0)
            count++;
    }
    QELO_LOG(QELO_LOG_INFO, "[SCAN] %s%d", "sctrl_manager_get_sorel_enable() ", count);
    return count;
}

void sctrl_manager_clean(sctrl_manager_t *m)
{
    // A generation is freed only when it is both replaced (m_shutdown 1) and idle; a busy one is
    // skipped and retried on a later call.
    for (unsigned i = 0; i < m->m_nobjs && i < SCTRL_MAX_OBJS; i++) {
        sctrl_obj_t *obj = m->m_objs[i];
        if (obj == NULL)
            continue;
        if (obj->m_threads == 0 && obj->m_shutdown == 1) {
            QELO_LOG(QELO_LOG_NOTICE, "[SCAN] %s%u", "sctrl_manager_clean() - Cleaning objects: ", i);
            sctrl_do_stop(obj);
            sctrl_do_end(obj);
            m->m_objs[i] = NULL;
            // Each freed object lowers the live count by one, which is what later lets
            // sctrl_manager_check_state see a single generation.
            m->m_working_objs--;
        } else {
            QELO_LOG(QELO_LOG_NOTICE, "[SCAN] %s%u(%d,%d)", "sctrl_manager_clean() - don't clean objects: ", i,
                     (int)obj->m_shutdown, (int)obj->m_threads);
        }
    }
    // Runs after the frees, so once only generations without cloud reputation remain (or none
    // remain at all), the client is stopped.
    if (sctrl_manager_get_sorel_enable(m) == 0) {
        SCAN_LOG(QELO_LOG_INFO, "Do not need to check server, stop it!");
        if (m->m_psorel_ops != NULL)
            m->m_psorel_ops->stop(static_cast<qelo_sorel_ctx *>(m->m_sorel_client));
    }
}

void sctrl_manager_check_state(sctrl_manager_t *m)
{
    // Acts only when exactly one generation is live, it is current and it is still INIT. The purge
    // therefore waits until every replaced generation has been cleaned, and it happens once per
    // generation.
    if (m->m_working_objs != 1 || m->m_cur_idx >= m->m_nobjs || m->m_cur_idx >= SCTRL_MAX_OBJS)
        return;
    sctrl_obj_t *obj = m->m_objs[m->m_cur_idx];
    if (obj == NULL || obj->m_state != SCTRL_STATE_INIT)
        return;
    SCAN_LOG(QELO_LOG_NOTICE, "SCTRL_STATE_INIT send Purge cache event!");
    // Sent synchronously while the caller holds sctrl_mutex; the result is ignored and the state
    // becomes RUNNING anyway, so a failed purge is not retried.
    scanctrl_send_purge_cache_event(NULL);
    obj->m_state = SCTRL_STATE_RUNNING;
}

// The unnamed pointer is ignored; it lets PurgeCallback and the frame call this with NULL.
int scanctrl_send_purge_cache_event(void *)
{
    SCAN_LOG(QELO_LOG_DEBUG, "--> purge_cache_event_new_and_send()");
    qelo_event *event = qelo_event_alloc(0);
    if (event == NULL) {
        SCAN_LOG(QELO_LOG_CRIT, "qelo_event_alloc() failed");
        SCAN_LOG(QELO_LOG_ERR, "scanctrl_send_purge_cache_event");
        return -1;
    }
    event->destination = QELO_EVENT_RTSCAN;
    event->source = QELO_EVENT_SCANENGINE;
    event->event_id = QELO_EVENT_RTSCAN_PURGE_ALL_CACHE;
    SCAN_LOG(QELO_LOG_INFO, "send_qelo_event_sync(QELO_EVENT_RTSCAN_PURGE_ALL_CACHE) start");
    int rc = send_qelo_event_sync(event);
    qelo_event_release(event);
    if (rc != 0)
        QELO_LOG(QELO_LOG_CRIT, "[SCAN] %s %d", "send_qelo_event_sync(QELO_EVENT_RTSCAN_PURGE_ALL_CACHE) failed:", rc);
    SCAN_LOG(QELO_LOG_INFO, "send_qelo_event_sync(QELO_EVENT_RTSCAN_PURGE_ALL_CACHE) finished");
    SCAN_LOG(QELO_LOG_DEBUG, "<-- purge_cache_event_new_and_send()");
    return rc;
}

void scanctrl_loaded(void) { Announce(QELO_EVENT_DISPATCHER, QELO_EVENT_DISPATCHER_SCANENGINE_LOADED, "scanctrl_loaded"); }

void scanctrl_unloaded(void) { Announce(QELO_EVENT_RTSCAN, QELO_EVENT_COMMON_SCANENGINE_UNLOADED, "scanctrl_unloaded"); }

void sctrl_do_start_telemetry(int threads, int enable) { am_engine_start_telemetry_service(threads, enable); }

void sctrl_do_stop_telemetry(int timeout) { am_engine_stop_telemetry_service(timeout); }

uint32_t sctrl_get_telemetry(uint32_t *scan_flag, uint32_t *disable_reason, bool *enabled, char **metrics,
                             char **telemetry)
{
    return am_engine_get_telemetry(scan_flag, disable_reason, enabled, metrics, telemetry);
}

// Read without a lock; the volatile global gives each scan the latest stored value.
uint32_t sctrl_get_max_file_scan_size(void) { return sctrl_max_file_scan_size_mb; }

uint32_t sctrl_set_max_file_scan_size(uint32_t mb)
{
    uint32_t old = sctrl_max_file_scan_size_mb;
    sctrl_max_file_scan_size_mb = mb;
    // A full memory barrier after the store, so the new limit is visible before any later memory
    // access by this thread.
    __sync_synchronize();
    return old;
}

}  // extern "C"
