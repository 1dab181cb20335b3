// Process-wide fail-open record, the scan side's failed-query report, the server list's release and the
// stopping of the check thread.
#include <stdlib.h>
#include <string.h>

#include "qelo_sorel_internal.h"

extern "C" {

qelo_sorel_failopen_t qelo_sorel_failopen = {0, 0, 0, NULL};
int64_t qelo_sorel_failopen_threshold = 3;
int64_t qelo_sorel_failopen_period = 60;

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
    return 0;
}

}  // extern "C"

void sorel_free_applied_config(qelo_global_config *config)
{
    // The runtime library frees a whole record; hand it a heap copy of ours so its strings go the same way.
    qelo_global_config *copy = static_cast<qelo_global_config *>(malloc(sizeof *copy));
    if (!copy)
        return;
    memcpy(copy, config, sizeof *copy);
    qelo_event_free_global_config(copy);
    memset(config, 0, sizeof *config);
}

std::string sorel_wchar_to_utf8(const wchar_t *text, size_t max)
{
    std::string out;
    if (!text)
        return out;
    for (size_t i = 0; i < max && text[i]; i++) {
        gchar buf[8];
        gint n = g_unichar_to_utf8(static_cast<gunichar>(text[i]), buf);
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

extern "C" {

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
        if (!item || (e->url && !(item->url = strdup(e->url)))) {
            free(item);
            sorel_error_event_delete(ev);
            SOREL_LOG(QELO_LOG_ERR, "sorel_error_event_new");
            return NULL;
        }
        item->status = e->status;
        item->detail = static_cast<uint32_t>(e->detail);
        ev->items = g_list_append(ev->items, item);
    }
    return ev;
}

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
