// The server list, the check thread with its failover and pattern updates, the fail-open record and the
// scan side's failed-query report.
#include <stdlib.h>
#include <string.h>

#include "hc_engine.h"
#include "qelo_common.h"
#include "qelo_event_am.h"
#include "qelo_event_id.h"
#include "qelo_sorel_internal.h"
#include "qelo_util.h"

extern "C" {

// Process-wide fail-open record that check_entry feeds after every healthy check; it has no mutex
// until qelo_sorel_failopen_init runs, and until then qelo_sorel_failopen_update_status only logs
// and returns.
qelo_sorel_failopen_t qelo_sorel_failopen = {0, 0, 0, NULL};
// Failures needed inside one window before the switch to local scan: with 3 and a 60-second
// period, failures at 0 s, 30 s and 59 s switch, while failures at 0 s, 30 s and 61 s leave a
// count of 1, because the third one restarts the window.
int64_t qelo_sorel_failopen_threshold = 3;
// Window length in seconds, compared with the age of window_start taken from QELOTimeNsToSec.
int64_t qelo_sorel_failopen_period = 60;
// Pause between two passes over the server list in milliseconds; do_check_server reads it
// atomically before each wait and multiplies it by 1000 for the microsecond deadline of
// g_cond_wait_until.
int64_t qelo_sorel_check_pass_wait_ms = 1000;

// Creates the mutex on first use and clears the failed-open flag and the failure count;
// window_start is not touched. Returns -1 for a NULL record or a failed allocation, 0 otherwise.
int qelo_sorel_failopen_init(qelo_sorel_failopen_t *record)
{
    if (!record) {
        SOREL_LOG(QELO_LOG_ERR, "%s(): invalid parameter", "qelo_sorel_failopen_init");
        return -1;
    }
    // A record that already has its mutex keeps it: a failed init followed by another would leak one.
    if (!record->mutex) {
        GMutex *m = g_try_new0(GMutex, 1);
        if (!m) {
            SOREL_LOG(QELO_LOG_ERR, "init failopen failed: g_mutex_new()");
            return -1;
        }
        g_mutex_init(m);
        record->mutex = m;
    }
    g_mutex_lock(record->mutex);
    record->failed_open = 0;
    record->count = 0;
    g_mutex_unlock(record->mutex);
    return 0;
}

// Takes the mutex out of the record while holding it, then clears and frees it, so the record
// reads as uninitialised afterwards; a NULL or never-initialised record is ignored. window_start
// is left as it was.
void qelo_sorel_failopen_fini(qelo_sorel_failopen_t *record)
{
    if (!record || !record->mutex)
        return;
    GMutex *m = record->mutex;
    g_mutex_lock(m);
    record->failed_open = 0;
    record->count = 0;
    record->mutex = NULL;
    g_mutex_unlock(m);
    g_mutex_clear(m);
    g_free(m);
}

// Failures are counted only while not failed open, and successes act only while failed open. A
// failure opens a window at its own second, or restarts it once more than
// qelo_sorel_failopen_period seconds have passed. When the count reaches the threshold the handler
// is asked for local scan. While failed open, further failures are ignored, and the first success
// asks for cloud scan again.
void qelo_sorel_failopen_update_status(qelo_sorel_failopen_t *record, bool success)
{
    if (!record || !record->mutex) {
        SOREL_LOG(QELO_LOG_ERR, "%s(): invalid parameter", "qelo_sorel_failopen_update_status");
        return;
    }
    g_mutex_lock(record->mutex);
    if (!success && !record->failed_open) {
        int64_t now = static_cast<int64_t>(QELOTimeNsToSec(QELOTimeGetTimeStampNS()));
        if (record->window_start == 0) {
            record->window_start = now;
        } else if (static_cast<uint64_t>(now - record->window_start) >
                   static_cast<uint64_t>(qelo_sorel_failopen_period)) {
            record->window_start = now;
            record->count = 0;
        }
        record->count++;
        // At least the threshold: a switch the handler refused is tried again by the next failure.
        if (static_cast<uint64_t>(record->count) >= static_cast<uint64_t>(qelo_sorel_failopen_threshold)) {
            // The flag is set only when the handler accepted the mode; on a refusal count stays at
            // or above the threshold, so the next failure asks again.
            int rc = SorelSetScanMode(SOREL_LOCAL_SCAN);
            if (rc == 0) {
                record->failed_open = 1;
                SOREL_LOG(QELO_LOG_NOTICE, "Switch to fail-open mode ok, set SOREL scan mode to LOCAL_SCAN");
                // The engine hears of the fail-open state only after the handler accepted the new
                // mode.
                HCEngine::GetInstance()->UpdateServiceFailOpenState(2, true);
            } else {
                SOREL_LOG(QELO_LOG_ERR, "Switch to fail-open mode failed: rc=%d", rc);
            }
        }
    } else if (success && record->failed_open) {
        // A refused recovery keeps failed_open set and the count as it was, so the next success
        // tries again.
        int rc = SorelSetScanMode(SOREL_CLOUD_SCAN);
        if (rc == 0) {
            record->failed_open = 0;
            record->window_start = 0;
            record->count = 0;
            SOREL_LOG(QELO_LOG_NOTICE, "Recover from fail-open mode ok, set SOREL scan mode to CLOUD_SCAN");
            HCEngine::GetInstance()->UpdateServiceFailOpenState(2, false);
        } else {
            SOREL_LOG(QELO_LOG_ERR, "Recover from fail-open mode failed: rc=%d", rc);
        }
    }
    // A success while not failed open leaves the window alone: failures of one window add up across
    // healthy checks.
    g_mutex_unlock(record->mutex);
}

// Called from the scan side after each query. A failure bumps m_query_error, which entry_due
// consumes to check the next entry at once; a success zeroes it. A NULL ctx is only logged.
void qelo_sorel_freeback_query_fail(qelo_sorel_ctx *ctx, int failed)
{
    if (!ctx) {
        SOREL_LOG(QELO_LOG_ERR, "qelo_sorel_ctx calloc() failed.");
        SOREL_LOG(QELO_LOG_ERR, "qelo_sorel_freeback_query_fail");
        return;
    }
    if (failed) {
        __atomic_add_fetch(&ctx->m_query_error, 1, __ATOMIC_SEQ_CST);
    } else {
        __atomic_store_n(&ctx->m_query_error, 0, __ATOMIC_RELAXED);
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
    }
}

// Frees every entry of the list and its url, and returns how many were freed; 0 for a NULL ctx or
// an empty list. m_current_server is cleared only when it points at one of these entries, so a
// current m_global_server stays set. do_check_server walks this list without a lock, so it must
// not be running.
int sorel_serverlist_delete(qelo_sorel_ctx *ctx)
{
    if (!ctx)
        return 0;
    int n = 0;
    for (GList *l = ctx->m_server_list; l; l = l->next) {
        sorel_server_entry *e = static_cast<sorel_server_entry *>(l->data);
        if (ctx->m_current_server == e)
            ctx->m_current_server = NULL;
        free(e->url);
        free(e);
        n++;
    }
    g_list_free(ctx->m_server_list);
    ctx->m_server_list = NULL;
    return n;
}

}  // extern "C"

void sorel_free_applied_config(qelo_global_config *config)
{
    // The copy owns only the texts it compares; every other pointer in it is NULL.
    qelo_global_config_freestr(config);
    // Zeroing after the free leaves no pointer to released text in the copy.
    memset(config, 0, sizeof *config);
}

// Converts at most max wide characters, stopping early at a zero, with each wchar_t taken as one
// code point; a NULL text gives an empty string.
std::string sorel_wchar_to_utf8(const wchar_t *text, size_t max)
{
    std::string out;
    if (!text)
        return out;
    for (size_t i = 0; i < max && text[i]; i++) {
        // g_unichar_to_utf8 writes at most six bytes and no terminator, so exactly n bytes are
        // appended.
        gchar buf[8];
        gint n = g_unichar_to_utf8(static_cast<gunichar>(text[i]), buf);
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

extern "C" {

// Builds one item per server entry, in list order, with a copy of its url and its last status and
// detail. Returns NULL for an empty list or when any allocation fails, after freeing what was
// already built; sorel_error_event_delete releases the result.
qelo_sorel_error_event *sorel_error_event_new(GList *server_list)
{
    if (!server_list) {
        SOREL_LOG(QELO_LOG_ERR, "sorel_error_event_new");
        return NULL;
    }
    qelo_sorel_error_event *ev = static_cast<qelo_sorel_error_event *>(calloc(1, sizeof *ev));
    if (!ev) {
        SOREL_LOG(QELO_LOG_ERR, "sorel_error_event_new");
        return NULL;
    }
    for (GList *l = server_list; l; l = l->next) {
        const sorel_server_entry *e = static_cast<const sorel_server_entry *>(l->data);
        qelo_sorel_error_item *item = static_cast<qelo_sorel_error_item *>(calloc(1, sizeof *item));
        // An entry without url gets an item whose url stays NULL from calloc; strdup runs only for
        // a non-NULL url.
        if (!item || (e->url && !(item->url = strdup(e->url)))) {
            free(item);
            sorel_error_event_delete(ev);
            SOREL_LOG(QELO_LOG_ERR, "sorel_error_event_new");
            return NULL;
        }
        item->status = e->status;
        // The entry's signed detail is stored unsigned as it stands, so a negative code becomes a
        // large value.
        item->detail = static_cast<uint32_t>(e->detail);
        ev->items = g_list_append(ev->items, item);
    }
    return ev;
}

// Frees each item's url, each item, the list and the event itself; a NULL event is only logged.
void sorel_error_event_delete(qelo_sorel_error_event *event)
{
    if (!event) {
        SOREL_LOG(QELO_LOG_ERR, "sorel_error_event_delete");
        return;
    }
    for (GList *l = event->items; l; l = l->next) {
        qelo_sorel_error_item *item = static_cast<qelo_sorel_error_item *>(l->data);
        free(item->url);
        free(item);
    }
    g_list_free(event->items);
    free(event);
}

}  // extern "C"

// ---- server list and check thread ----

namespace {

// Set when the current server was lost (and at load): the next healthy check makes its server current
// and tells the agent.
volatile int32_t g_reconnect_pending = 1;

// The handler's description of one status and one detail code.
struct sorel_error_info {
    int32_t status;
    int32_t detail;
    // Buffer sizes reported by the handler; they count the last byte that sorel_error_info_new
    // overwrites with zero.
    uint64_t status_len;
    uint64_t detail_len;
    char *status_text;
    char *detail_text;
};

// Accepts NULL and partly filled records, as sorel_error_info_new frees them on each of its
// failure paths.
void sorel_error_info_free(sorel_error_info *info)
{
    if (!info)
        return;
    free(info->status_text);
    free(info->detail_text);
    free(info);
}

// Asks the handler twice: first with NULL buffers, to get both sizes, and then with buffers of
// those sizes. Returns NULL when the first call does not answer SOREL_ERR_BUFFER_TOO_SMALL, when a
// size is zero or above 1 MiB, when an allocation fails or when the second call fails.
sorel_error_info *sorel_error_info_new(int32_t status, int32_t detail)
{
    sorel_error_info *info = static_cast<sorel_error_info *>(calloc(1, sizeof *info));
    if (!info)
        return NULL;
    info->status = status;
    info->detail = detail;
    int rc = SorelErrorStr(status, static_cast<uint32_t>(detail), NULL, &info->status_len, NULL, &info->detail_len);
    // Any other answer of the size query, including success, is a failure here; the 1 << 20 cap
    // bounds both callocs.
    if (static_cast<uint32_t>(rc) != SOREL_ERR_BUFFER_TOO_SMALL || info->status_len == 0 || info->detail_len == 0 ||
        info->status_len > (1u << 20) || info->detail_len > (1u << 20)) {
        sorel_error_info_free(info);
        return NULL;
    }
    info->status_text = static_cast<char *>(calloc(1, info->status_len));
    info->detail_text = static_cast<char *>(calloc(1, info->detail_len));
    if (!info->status_text || !info->detail_text) {
        sorel_error_info_free(info);
        return NULL;
    }
    rc = SorelErrorStr(status, static_cast<uint32_t>(detail), info->status_text, &info->status_len, info->detail_text,
                       &info->detail_len);
    if (rc != 0) {
        SOREL_LOG(QELO_LOG_ERR, "SorelErrorStr() failed:%d", rc);
        sorel_error_info_free(info);
        return NULL;
    }
    // The handler's texts are used as texts: make sure they end inside their buffers.
    info->status_text[info->status_len - 1] = 0;
    info->detail_text[info->detail_len - 1] = 0;
    SOREL_LOG(QELO_LOG_DEBUG, "SorelErrorStr() %d:%d:'%s' %d:%d:'%s'", status, (int)info->status_len,
              info->status_text, detail, (int)info->detail_len, info->detail_text);
    return info;
}

// Tells the command handler that the client now uses url (connected 1) or lost it (0). The reference of
// the allocation passes to the receiver, which releases it after handling.
bool send_connection_event(int32_t connected, const char *url, const char *message)
{
    // The payload is allocated together with the event, with room for one qelo_sorel_connection_s.
    qelo_event *e = qelo_event_alloc(sizeof(qelo_sorel_connection_s));
    if (!e)
        return false;
    qelo_sorel_connection_s *r = static_cast<qelo_sorel_connection_s *>(e->payload);
    // The destructor is set before the strings are copied, so releasing the event on the failure
    // path also frees whichever copy succeeded.
    e->payload_destructor = reinterpret_cast<qelo_event_destructor_fn>(qelo_event_free_sorel_connection);
    r->connected = connected;
    r->url = strdup(url ? url : "");
    // A NULL message stays NULL in the payload, while a NULL url is sent as an empty string.
    r->message = message ? strdup(message) : NULL;
    if (!r->url || (message && !r->message)) {
        qelo_event_release(e);  // never sent: ours to free
        return false;
    }
    e->destination = QELO_EVENT_CMD_HANDLER;
    e->source = QELO_EVENT_SCANENGINE;
    e->event_id = QELO_EVENT_CMD_HANDLER_SOREL_CONNECTION;
    // After this call the event belongs to the receiver and must not be touched here.
    send_qelo_event_async(e);
    return true;
}

struct WallTime {
    // Whole seconds and the microseconds within that second, both taken from one timestamp so they
    // agree.
    int64_t sec;
    int64_t usec;
};

WallTime Now()
{
    uint64_t ns = QELOTimeGetTimeStampNS();
    return WallTime{static_cast<int64_t>(QELOTimeNsToSec(ns)), static_cast<int64_t>(QELOTimeNsToUs(ns) % 1000000)};
}

// Starts from the handler's defaults and then overrides only peer verification with the configured
// setting.
SOREL_SSL_OPTIONS_EX LoadSSL()
{
    SOREL_SSL_OPTIONS_EX ssl;
    memset(&ssl, 0, sizeof ssl);
    SorelLoadDefaultSSLOptionEx(2, &ssl);
    // Local servers are verified like the global one.
    ssl.dwVerifyPeer = sorel_get_verify_peer();
    return ssl;
}

// The current server failed its sixth check in a row: move the handler to another server.
void change_working_server(qelo_sorel_ctx *ctx, sorel_server_entry *lost, WallTime now)
{
    // The handler is reconfigured through a copy, so ctx->m_server_config keeps its own path. If
    // the copy cannot be allocated, the current server still changes, but the handler keeps its
    // old server.
    SOREL_SERVER_CONFIG_EX *fresh = static_cast<SOREL_SERVER_CONFIG_EX *>(malloc(sizeof(SOREL_SERVER_CONFIG_EX)));
    if (fresh)
        memcpy(fresh, &ctx->m_server_config, sizeof *fresh);
    // Set before the choice, so the next healthy check of any entry announces a connection, and
    // makes that entry current if it is not already.
    __atomic_store_n(&g_reconnect_pending, 1, __ATOMIC_SEQ_CST);

    // Error-free, checked last; the earliest in the list on a tie.
    sorel_server_entry *chosen = NULL;
    for (GList *l = ctx->m_server_list; l; l = l->next) {
        sorel_server_entry *e = static_cast<sorel_server_entry *>(l->data);
        // The lost entry was current, so it is always skipped here, as is every entry with errors.
        if (e == ctx->m_current_server || __atomic_load_n(&e->err_count, __ATOMIC_SEQ_CST) != 0)
            continue;
        if (!chosen || e->check_sec > chosen->check_sec)
            chosen = e;
    }
    // With no healthy alternative and the global server disabled, m_current_server stays on the
    // lost entry.
    if (!chosen && !ctx->m_config.global_server_enable) {
        SOREL_LOG(QELO_LOG_NOTICE, "global_server_enable=0, can not set Sorel server to global server");
        SOREL_LOG(QELO_LOG_ERR, "No other Sorel server");
        SOREL_LOG(QELO_LOG_ERR, "change_working_server");
    } else if (!chosen) {
        // A current global entry that is still in the list is kept rather than replaced by
        // m_global_server.
        if (ctx->m_current_server && ctx->m_current_server->global && g_list_find(ctx->m_server_list, ctx->m_current_server)) {
            chosen = ctx->m_current_server;
        } else {
            SOREL_LOG(QELO_LOG_NOTICE, "set Sorel server to global server: '%s'",
                      ctx->m_global_server.url ? ctx->m_global_server.url : "");
            chosen = &ctx->m_global_server;
        }
    }
    if (chosen) {
        ctx->m_current_server = chosen;
        // Records when the entry became current.
        chosen->current_sec = now.sec;
        chosen->current_usec = now.usec;
        if (fresh) {
            sorel_set_server_path(fresh, chosen->url);
            set_server_config(ctx, fresh, static_cast<unsigned>(chosen->global));
        }
    }
    // Restarts the lost entry's run, so if it is still current, five more failing checks pass
    // before the next failover.
    lost->retry_count = 0;
    free(fresh);
}

// One check of one entry; false when the thread must end.
bool check_entry(qelo_sorel_ctx *ctx, sorel_server_entry *e, int number, SOREL_SERVER_CONFIG_EX *local,
                 GTimer *watch, uint32_t *timeout, uint32_t *local_version, WallTime now)
{
    // A false return from this function stops the whole check thread, not just this entry.
    if (sorel_set_server_path(local, e->url) != 0) {
        SOREL_LOG(QELO_LOG_ERR, "ERROR sorel_set_server_path()");
        return false;
    }
    double check_time = 0;
    g_timer_start(watch);
    // An entry with an empty url sends no request: status and detail keep their last values, and
    // the entry is judged again by its previous result.
    if (e->url && *e->url) {
        SOREL_SSL_OPTIONS_EX ssl = LoadSSL();
        if (e->global)
            SOREL_LOG(QELO_LOG_INFO, "start to check global RVS [%s] verifypeer:%u", e->url, ssl.dwVerifyPeer);
        else
            SOREL_LOG(QELO_LOG_INFO, "start to check local RVS [%s] verifypeer:%u", e->url, ssl.dwVerifyPeer);
        uint32_t detail = 0;
        e->status = SorelChkServerStatusEx(local, &ssl, timeout, &detail, &check_time);
        e->detail = static_cast<int32_t>(detail);
        // err_count still holds the count from before this check, so retry_count counts the
        // failures after the first in a run: the first failure leaves it at 0 and the sixth makes
        // it 5.
        if (__atomic_load_n(&e->err_count, __ATOMIC_SEQ_CST) > 0)
            e->retry_count++;
        else
            e->retry_count = 0;
    }
    g_timer_stop(watch);
    // The pass start time is stored, not the end of the request, and entry_due measures the next
    // due time from it.
    e->check_sec = now.sec;
    e->check_usec = now.usec;
    sorel_error_info *info = sorel_error_info_new(e->status, e->detail);
    // If the handler cannot describe the codes the thread ends, even after a successful check.
    if (!info)
        return false;
    int err = __atomic_load_n(&e->err_count, __ATOMIC_SEQ_CST);
    double elapsed = g_timer_elapsed(watch, NULL);
    const char *url = e->url ? e->url : "";
    SOREL_LOG(QELO_LOG_DEBUG,
              "SorelChkServerStatus() (%d)[%s] timeout=%u (%.04f), error=%X:%s %u:%s, totalChkTime=%.04f %d/%d",
              number, url, *timeout, elapsed, (unsigned)e->status, info->status_text, (unsigned)e->detail,
              info->detail_text, check_time, err, e->retry_count);
    if (e->status != 0) {
        SOREL_LOG(QELO_LOG_ERR,
                  "ERROR SorelChkServerStatus() (%d)[%s] timeout=%u (%.04f), error=%X(%s) %u(%s), totalChkTime=%.04f "
                  "%d/%d",
                  number, url, *timeout, elapsed, (unsigned)e->status, info->status_text, (unsigned)e->detail,
                  info->detail_text, check_time, err, e->retry_count);
        __atomic_add_fetch(&e->err_count, 1, __ATOMIC_SEQ_CST);
        // retry_count above 4 means the sixth failing check in a row, and only the current server
        // fails over.
        if (e->retry_count > 4 && e == ctx->m_current_server) {
            SOREL_LOG(QELO_LOG_ERR, "(%d) [%s] ERROR current server disconnected.", number, url);
            gchar *message = g_strdup_printf("%s, %d[0x%X](%s)", info->status_text, e->detail, (unsigned)e->detail,
                                             info->detail_text);
            if (send_connection_event(0, url, message))
                SOREL_LOG(QELO_LOG_WARNING, "send disconnect event: %s", message);
            else
                SOREL_LOG(QELO_LOG_ERR, "Create event for Sorel disconnected event failed: URL=%s", url);
            g_free(message);
            change_working_server(ctx, e, now);
        }
    } else {
        SOREL_LOG(QELO_LOG_INFO, "(%d)[%s] Server status OK", number, url);
        __atomic_store_n(&e->err_count, 0, __ATOMIC_SEQ_CST);
        e->retry_count = 0;
        // Also taken when no server is current, so the first healthy entry at load or after a
        // failed failover becomes current.
        if (__atomic_load_n(&g_reconnect_pending, __ATOMIC_SEQ_CST) || !ctx->m_current_server) {
            if (e != ctx->m_current_server) {
                ctx->m_current_server = e;
                SOREL_LOG(QELO_LOG_INFO, "change Scan server to %s", url);
                sorel_set_server_path(local, e->url);
                set_server_config(ctx, local, static_cast<unsigned>(e->global));
            }
            // The connection event is sent even when the entry was already current, since a
            // pending reconnect must be announced.
            send_connection_event(1, url, NULL);
            __atomic_store_n(&g_reconnect_pending, 0, __ATOMIC_SEQ_CST);
        }
        // local_version lives in do_check_server across checks and is passed on as the local side
        // of the pattern comparison.
        int rc = SorelGetBloomFilterPatternVersion(local_version);
        if (rc != 0)
            SOREL_LOG(QELO_LOG_ERR, "SorelGetBloomFilterPatternVersion() failed =0X%X", (unsigned)rc);
        SOREL_LOG(QELO_LOG_NOTICE, "Query pattern from server %s local:%d", url, (int)*local_version);
        if (ctx->m_try_update)
            sorel_query_and_update(local, ctx, *local_version);
        // Only healthy checks reach the fail-open record here; they end fail-open mode if it is
        // active.
        qelo_sorel_failopen_update_status(&qelo_sorel_failopen, true);
    }
    sorel_error_info_free(info);
    return true;
}

// Whether the entry is due: a failing one once a minute, a healthy one every five minutes, any one at once
// after the scan side reported a failed query.
bool entry_due(qelo_sorel_ctx *ctx, const sorel_server_entry *e, WallTime now)
{
    // A pending query error is consumed by the first entry examined, which is then checked at
    // once; the following entries go back to their own schedule.
    int32_t errors = __atomic_load_n(&ctx->m_query_error, __ATOMIC_SEQ_CST);
    if (errors != 0) {
        SOREL_LOG(QELO_LOG_ERR, "Sorel Query error times = %d", errors);
        __atomic_store_n(&ctx->m_query_error, 0, __ATOMIC_SEQ_CST);
        return true;
    }
    // An entry never checked has check_sec 0 and is due at once.
    if (e->check_sec <= 0)
        return true;
    int64_t since = now.sec - e->check_sec;
    int32_t err = __atomic_load_n(&e->err_count, __ATOMIC_SEQ_CST);
    if (err > 0) {
        // With errors, an entry checked at 100 s is not due at 159 s (59 s) but is due at 160 s; a
        // healthy one first becomes due at 400 s (300 s).
        if (since <= 59)
            return false;
        SOREL_LOG(QELO_LOG_INFO, "Sorel [%s] error(%d)/retry(%d)", e->url ? e->url : "", err, e->retry_count);
        return true;
    }
    return since > 299;
}

// Thread body. It works on its own copy of the server configuration, passes over the list checking
// each due entry, then waits for the pass delay or a stop. m_running is 1 while it loops, and
// m_thread_ended is set last, so start_check_server knows the thread can be joined. If the copy
// cannot be allocated, the thread ends at once.
gpointer do_check_server(gpointer data)
{
    qelo_sorel_ctx *ctx = static_cast<qelo_sorel_ctx *>(data);
    SOREL_SERVER_CONFIG_EX *local = static_cast<SOREL_SERVER_CONFIG_EX *>(malloc(sizeof(SOREL_SERVER_CONFIG_EX)));
    GTimer *watch = g_timer_new();
    __atomic_store_n(&ctx->m_running, 1, __ATOMIC_SEQ_CST);
    // Kept across checks because each check receives it by pointer.
    uint32_t timeout = 3000;
    uint32_t local_version = 0;
    bool ended = local == NULL;
    if (local)
        memcpy(local, &ctx->m_server_config, sizeof *local);
    while (!ended && __atomic_load_n(&ctx->m_running, __ATOMIC_SEQ_CST)) {
        int number = 0;
        for (GList *l = ctx->m_server_list; l && !ended; l = l->next) {
            // number is the entry's 1-based position, used only in log lines.
            number++;
            // Checked before every entry, so a stop is noticed between checks and not only during
            // the wait.
            if (sorel_get_terminated(ctx) == 1) {
                SOREL_LOG(QELO_LOG_INFO, "sorel_get_terminated() == 1");
                __atomic_store_n(&ctx->m_running, 0, __ATOMIC_SEQ_CST);
                break;
            }
            sorel_server_entry *e = static_cast<sorel_server_entry *>(l->data);
            WallTime now = Now();
            if (!entry_due(ctx, e, now))
                continue;
            ended = !check_entry(ctx, e, number, local, watch, &timeout, &local_version, now);
        }
        if (ended)
            break;
        // A stop asked before the wait began ends it at once, as a signal during the wait does.
        g_mutex_lock(&ctx->m_mutex);
        gint64 until = g_get_monotonic_time() + __atomic_load_n(&qelo_sorel_check_pass_wait_ms, __ATOMIC_SEQ_CST) * 1000;
        bool signalled = ctx->m_terminated == 1;
        // g_cond_wait_until returns false at the deadline, and the loop absorbs wakeups that come
        // without a stop.
        while (!signalled && g_cond_wait_until(&ctx->m_cond, &ctx->m_mutex, until))
            signalled = ctx->m_terminated == 1;
        g_mutex_unlock(&ctx->m_mutex);
        if (signalled) {
            __atomic_store_n(&ctx->m_running, 0, __ATOMIC_SEQ_CST);
            SOREL_LOG(QELO_LOG_INFO, "Signal to exit do_check_server().");
        }
    }
    g_timer_destroy(watch);
    free(local);
    __atomic_store_n(&ctx->m_running, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&ctx->m_thread_ended, 1, __ATOMIC_SEQ_CST);
    return NULL;
}

}  // namespace

// Requires a non-NULL ctx with an initialised mutex; there is no NULL check.
int sorel_get_terminated(qelo_sorel_ctx *ctx)
{
    g_mutex_lock(&ctx->m_mutex);
    int v = ctx->m_terminated;
    g_mutex_unlock(&ctx->m_mutex);
    return v;
}

extern "C" {

// Appends one entry per url and returns how many were added; 0 for a NULL ctx or a count below 1.
// The first NULL url or failed allocation stops the loop, and the entries already appended stay in
// the list.
int sorel_serverlist_new(qelo_sorel_ctx *ctx, char **urls, int count, int global)
{
    if (!ctx || count < 1)
        return 0;
    int added = 0;
    for (int i = 0; i < count; i++) {
        if (!urls || !urls[i]) {
            SOREL_LOG(QELO_LOG_ERR, "%s[%d] == NULL", "Sorel server list", i);
            SOREL_LOG(QELO_LOG_ERR, "sorel_serverlist_new");
            break;
        }
        // A path that ends in the letter s (or s/) is the reputation service's own: it gets its query mark.
        const char *u = urls[i];
        size_t n = strlen(u);
        const char *suffix = "";
        // For example ".../rs" becomes ".../rs/?" and ".../rs/" becomes ".../rs/?". The suffix is
        // chosen before whitespace is stripped, so a url with trailing spaces gets no suffix.
        if (n >= 1 && (u[n - 1] == 's' || u[n - 1] == 'S'))
            suffix = "/?";
        else if (n >= 2 && u[n - 1] == '/' && (u[n - 2] == 's' || u[n - 2] == 'S'))
            suffix = "?";
        gchar *joined = g_strconcat(u, suffix, NULL);
        g_strstrip(joined);
        sorel_server_entry *e = static_cast<sorel_server_entry *>(calloc(1, sizeof *e));
        char *url = e ? strdup(joined) : NULL;
        g_free(joined);
        if (!url) {
            free(e);
            SOREL_LOG(QELO_LOG_ERR, "sorel_serverlist_new");
            break;
        }
        e->url = url;
        e->global = global;
        ctx->m_server_list = g_list_append(ctx->m_server_list, e);
        added++;
    }
    return added;
}

// Returns the previous flag. Only the value 1 signals the condition, which wakes the pass wait in
// do_check_server.
int sorel_set_terminated(qelo_sorel_ctx *ctx, int flag)
{
    g_mutex_lock(&ctx->m_mutex);
    int old = ctx->m_terminated;
    ctx->m_terminated = flag;
    if (flag == 1)
        g_cond_signal(&ctx->m_cond);
    g_mutex_unlock(&ctx->m_mutex);
    return old;
}

// Writes url, converted to wide text, into wszServerPath with a limit of SOREL_PATH_CHARS; a NULL
// url or a failed conversion leaves an empty path and still returns 0. Only a NULL config returns
// -1.
int sorel_set_server_path(SOREL_SERVER_CONFIG_EX *server_config, const char *url)
{
    if (!server_config) {
        SOREL_LOG(QELO_LOG_ERR, "pserver_config == NULL");
        return -1;
    }
    if (sorel_utf8_to_wchar(server_config->wszServerPath, url ? url : "", SOREL_PATH_CHARS) != 0)
        memset(server_config->wszServerPath, 0, sizeof server_config->wszServerPath);
    return 0;
}

int start_check_server(qelo_sorel_ctx *ctx)
{
    if (!ctx) {
        SOREL_LOG(QELO_LOG_ERR, "NULL == pctx");
        SOREL_LOG(QELO_LOG_ERR, "ERROR start_check_server()");
        return -1;
    }
    // Cleared first, so a thread started after an earlier stop does not end on its first entry.
    sorel_set_terminated(ctx, 0);
    // A thread whose loop ended by itself is joined, so that the watch starts again.
    if (ctx->m_thread && __atomic_load_n(&ctx->m_thread_ended, __ATOMIC_SEQ_CST)) {
        g_thread_join(ctx->m_thread);
        ctx->m_thread = NULL;
    }
    // A thread still looping is left alone and counts as started.
    if (ctx->m_thread) {
        SOREL_LOG(QELO_LOG_CRIT, "NULL != pctx->m_thread (%p:%d): Skip stop check server thread",
                  (void *)ctx->m_thread, __atomic_load_n(&ctx->m_running, __ATOMIC_SEQ_CST));
        return 0;
    }
    SOREL_LOG(QELO_LOG_CRIT, "NULL == pctx->m_thread: Create check server thread");
    __atomic_store_n(&ctx->m_thread_ended, 0, __ATOMIC_SEQ_CST);
    GError *error = NULL;
    // The thread reads and writes ctx until it ends, so ctx must outlive it, up to
    // stop_check_server or a join here.
    ctx->m_thread = g_thread_try_new("sorel_check", do_check_server, ctx, &error);
    if (!ctx->m_thread) {
        SOREL_LOG(QELO_LOG_ERR, "ERROR g_thread_create() %s", error ? error->message : "");
        SOREL_LOG(QELO_LOG_ERR, "ERROR start_check_server()");
        g_clear_error(&error);
        return -1;
    }
    SOREL_LOG(QELO_LOG_CRIT, "NULL != pctx->m_thread (%p:%d): Start check server thread", (void *)ctx->m_thread,
              __atomic_load_n(&ctx->m_running, __ATOMIC_SEQ_CST));
    return 0;
}

// Sets the stop flag and signals the wait, then blocks until the thread ends, including any update
// in progress. sorel_download_progress_callback sees the same flag and asks the handler to cancel.
// Returns 0 in every case.
int stop_check_server(qelo_sorel_ctx *ctx)
{
    if (!ctx) {
        SOREL_LOG(QELO_LOG_ERR, "NULL == pctx");
        return 0;
    }
    if (!ctx->m_thread) {
        SOREL_LOG(QELO_LOG_ERR, "NULL == pctx->m_thread");
        return 0;
    }
    sorel_set_terminated(ctx, 1);
    g_thread_join(ctx->m_thread);
    ctx->m_thread = NULL;
    __atomic_store_n(&ctx->m_thread_ended, 0, __ATOMIC_SEQ_CST);
    return 0;
}

// Asks the server for its pattern version with a 60-second timeout and updates when it is newer
// than local_version. Returns 1 only when that query fails; being up to date and failed updates
// both return 0.
int sorel_query_and_update(SOREL_SERVER_CONFIG_EX *server_config, qelo_sorel_ctx *ctx, uint32_t local_version)
{
    uint32_t timeout = 60000;
    SOREL_SSL_OPTIONS_EX ssl = LoadSSL();
    SOREL_PTN_INFO info;
    memset(&info, 0, sizeof info);
    int rc = SorelQueryRemoteServerPtnInfoEx(server_config, &ssl, timeout, &info);
    if (rc != 0) {
        sorel_error_info *e = sorel_error_info_new(rc, static_cast<int32_t>(info.dwDetailCode));
        SOREL_LOG(QELO_LOG_ERR, "QueryServerPtnInfo failed.. %d(%s) detail err:%d(%s)", rc,
                  e ? e->status_text : "", (int)info.dwDetailCode, e ? e->detail_text : "");
        sorel_error_info_free(e);
        return 1;
    }
    SOREL_LOG(QELO_LOG_NOTICE, "Server PtnInfo-> Version: %d(%d) Size: %.0f", (int)info.dwVersion, (int)local_version,
              info.dSize);
    if (local_version >= info.dwVersion)
        return 0;
    // Up to five update attempts; success, another running update, cancellation, or a failure that
    // the handler cannot describe ends the retries early.
    for (int attempt = 0; attempt < 5; attempt++) {
        uint32_t detail = 0;
        rc = SorelTryUpdateNimboFilterComponentsEx(info.dwVersion, server_config, &ssl, timeout,
                                                   sorel_download_progress_callback, ctx, &detail);
        if (static_cast<uint32_t>(rc) == SOREL_ERR_ANOTHER_UPDATE) {
            SOREL_LOG(QELO_LOG_WARNING, "Another update is doing...");
            break;
        }
        if (static_cast<uint32_t>(rc) == SOREL_ERR_UPDATE_CANCELLED) {
            SOREL_LOG(QELO_LOG_WARNING, "Update process is cancelled");
            break;
        }
        if (rc == 0) {
            SOREL_LOG(QELO_LOG_WARNING, "TryUpdateNimboFilterComponents successed...");
            break;
        }
        sorel_error_info *e = sorel_error_info_new(rc, static_cast<int32_t>(detail));
        if (!e)
            break;
        SOREL_LOG(QELO_LOG_ERR, "(%d) TryUpdateNimboFilterComponents failed.. %d(%s) detail err:%d(%s)", attempt, rc,
                  e->status_text, (int)detail, e->detail_text);
        sorel_error_info_free(e);
    }
    return 0;
}

// arg carries an integer flag, not a pointer: 1 refuses the update and returns 0, and any other
// value allows it. The versions are ignored.
int sorel_check_updatable(int local_version, int server_version, void *arg)
{
    (void)local_version;
    (void)server_version;
    if (static_cast<int>(reinterpret_cast<intptr_t>(arg)) == 1) {
        SOREL_LOG(QELO_LOG_INFO, "sorel_check_updatable(): Unable to update because of policy setting");
        return 0;
    }
    SOREL_LOG(QELO_LOG_INFO, "sorel_check_updatable(): Policy check passed, able to update");
    return 1;
}

// Returns -1 once the context is marked terminated, and 0 otherwise, including for a NULL context;
// the progress amounts are ignored.
int sorel_download_progress_callback(double total, double done, void *arg)
{
    (void)total;
    (void)done;
    qelo_sorel_ctx *ctx = static_cast<qelo_sorel_ctx *>(arg);
    if (!ctx)
        return 0;
    if (sorel_get_terminated(ctx)) {
        SOREL_LOG(QELO_LOG_WARNING, "Try to cancel sorel update process if any");
        return -1;
    }
    return 0;
}

}  // extern "C"
