// The event bus: record life, the two sends, delivery, pause and resume, and the daemon context with its
// worker pools.
#include "qelo_common.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include <tinyxml2.h>

#include "qelo_log.h"
#include "qelo_module_mgr.h"

extern "C" {
int qelo_thread_pool_mode = 1;
int qelo_thread_pool_mode_ini = 0;
int qelo_sync_process_tp_cnt = 8;
int qelo_sync_file_tp_cnt = 8;
int qelo_async_common_tp_cnt = 16;
int qelo_max_event = 5000;

uint64_t qelo_started_time_us = 0;
int32_t qelo_mem_limit = 536870912;
int qelo_running_platform = 0;
char qelo_rthook_support = 0;
int qelo_running_on_zqva = 0;
int qelo_fips_mode_on = 0;
int qelo_rtscan_hook_fd = -1;
int qelo_bm_hook_fd = -1;
int qelo_fanotify_hook_fd = -1;
int qelo_is_daemon = 0;
}

namespace {

std::atomic<qelo_ctx *> g_ctx{nullptr};
// The mode the current context was built in: its pools exist only for that mode, whatever
// qelo_thread_pool_mode says later.
int g_ctx_mode = 1;
pthread_mutex_t g_ctx_create_mutex = PTHREAD_MUTEX_INITIALIZER;

void free_with(qelo_event_destructor_fn destructor, void *p)
{
    if (!p)
        return;
    if (destructor)
        destructor(p);
    else
        free(p);
}

// In-flight count. One atomic add-and-fetch orders all changes just as the counter mutex did and hands
// back the same new value n, so the drop rule decides exactly as before; the mutex around it only cost
// two more locked operations on every send and every delivery. Readers (the metrics report) read it
// atomically without a lock.
inline int32_t in_flight_add(qelo_ctx *ctx, int32_t delta)
{
    return __atomic_add_fetch(&ctx->concurrentEventCount, delta, __ATOMIC_SEQ_CST);
}

// The context of every send and delivery: the published pointer when there is one, so the hot paths do
// not go through the exported lookup.
inline qelo_ctx *ctx_or_abort()
{
    qelo_ctx *ctx = g_ctx.load(std::memory_order_acquire);
    if (__builtin_expect(ctx == nullptr, 0)) {
        ctx = init_qelo_ctx();
        if (!ctx)
            abort();
    }
    return ctx;
}

// The statistics pair of the pool an asynchronous record was pushed on (same choice as the push).
qelo_pool_stat *stat_for(qelo_ctx *ctx, uint32_t flags)
{
    if (g_ctx_mode == 1) {
        if (flags & QELO_EVENT_FLAG_SINGLE)
            return &ctx->singleThreadPoolStat;
        if (flags & QELO_EVENT_FLAG_ASYNC)
            return &ctx->asyncThreadPoolStat;
        return &ctx->syncThreadPoolStat;
    }
    switch (flags & QELO_EVENT_POOL_MASK) {
    case QELO_EVENT_FLAG_PROCESS:
        return &ctx->syncProcessThreadPoolStat;
    case QELO_EVENT_FLAG_FILE:
        return &ctx->syncFileThreadPoolStat;
    case QELO_EVENT_FLAG_ASYNC:
        return &ctx->asyncCommonThreadPoolStat;
    default:
        return &ctx->singleThreadPoolStat;
    }
}

void push_async(qelo_ctx *ctx, qelo_event *event)
{
    uint32_t flags = event->class_flags;
    GThreadPool *pool;
    if (g_ctx_mode == 1) {
        if (flags & QELO_EVENT_FLAG_SINGLE) {
            pool = ctx->singleThreadPool;
        } else if (flags & QELO_EVENT_FLAG_ASYNC) {
            pool = ctx->asyncThreadPool;
            qelo_thread_pool_adjust(pool, 8, 32);
        } else {
            pool = ctx->syncThreadPool;
            qelo_thread_pool_adjust(pool, 8, 64);
        }
    } else {
        switch (flags & QELO_EVENT_POOL_MASK) {
        case QELO_EVENT_FLAG_PROCESS:
            pool = ctx->syncProcessThreadPool;
            break;
        case QELO_EVENT_FLAG_FILE:
            pool = ctx->syncFileThreadPool;
            break;
        case QELO_EVENT_FLAG_ASYNC:
            pool = ctx->asyncCommonThreadPool;
            break;
        default:
            pool = ctx->singleThreadPool;
            break;
        }
    }
    g_thread_pool_push(pool, event, NULL);
}

GThreadPool *new_pool(int threads)
{
    return g_thread_pool_new(qelo_event_handler, NULL, threads, TRUE, NULL);
}

void destructor_entry_free(gpointer p) { free(p); }

// Clears a block just taken from malloc. The empty asm hides the malloc from the optimiser, which would
// otherwise fold malloc and memset back into calloc.
inline void clear_block(void *p, size_t size)
{
    __asm__ volatile("" : : "r"(p) : "memory");
    memset(p, 0, size);
}

// A zero-filled block. Small blocks come from the thread cache and are cleared here; large ones keep
// calloc, which gets fresh pages already zeroed.
void *zeroed_block(size_t size)
{
    if (size > 4096)
        return calloc(1, size);
    void *p = malloc(size);
    if (p)
        clear_block(p, size);
    return p;
}

inline uint64_t coarse_time_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

inline void event_retain(qelo_event *event)
{
    __atomic_add_fetch(&event->ref_count, 1, __ATOMIC_SEQ_CST);
}

inline int event_release(qelo_event *event)
{
    int32_t old = __atomic_load_n(&event->ref_count, __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(&event->ref_count, &old, old - 1, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_RELAXED)) {
    }
    if (old > 1)
        return 1;
    free_with(event->payload_destructor, event->payload);
    free_with(event->result_destructor, event->result);
    free(event);
    return 0;
}

// One delivery, on a pool worker or inline on a synchronous sender's thread.
inline void deliver(qelo_ctx *ctx, qelo_event *event)
{
    if (!event->sync) {
        // Only an asynchronous record has waited in a queue, so only it needs the time.
        uint64_t now = QELOTimeGetTimeStampNS();
        qelo_pool_stat *stat = stat_for(ctx, event->class_flags);
        qelo_atomic_add_64(&stat->total_wait_us, (int64_t)QELOTimeNsToUs(now - event->send_time_ns));
        qelo_atomic_add_64(&stat->count, 1);
    }

    // Pause gate. The flag changes only under the pause mutex; a delivery that sees it set goes on
    // without the mutex, which is what taking the mutex and finding it set would have allowed too.
    if (__builtin_expect(__atomic_load_n(&ctx->running, __ATOMIC_ACQUIRE) == 0, 0)) {
        pthread_mutex_lock(&ctx->pause_mutex);
        while (ctx->running == 0)
            pthread_cond_wait(&ctx->pause_cond, &ctx->pause_mutex);
        pthread_mutex_unlock(&ctx->pause_mutex);
    }

    if (event->destination == QELO_EVENT_MAIN) {
        event_retain(event);
        g_async_queue_push(ctx->coreQueue, event);
    }

    void *result = NULL;
    size_t result_size = 0;
    ModuleMgr::GetInstance()->HandleEvent(event, &result, &result_size);

    if (event->result == NULL) {
        event->result = result;
        event->result_size = result_size;
    } else if (result != NULL && result != event->result) {
        // The record already carries the sender's block; a buffer handed back beside it has nowhere to
        // go, and storing it over the block would lose the block.
        free(result);
    }

    event_release(event);
    in_flight_add(ctx, -1);
}

inline int send_event(qelo_event *event, int sync)
{
    qelo_ctx *ctx = ctx_or_abort();
    // Only a queued record's send time is measured against (its queue wait). A synchronous record never
    // waits in a queue, so it gets the same wall clock at tick resolution, which costs a tenth of the
    // precise read on virtual machines with a slow clock source.
    event->send_time_ns = sync ? coarse_time_ns() : QELOTimeGetTimeStampNS();
    event_retain(event);
    int32_t n = in_flight_add(ctx, 1);

    if (sync) {
        deliver(ctx, event);
        return 0;
    }
    if (qelo_max_event != 0 && n > qelo_max_event && (event->class_flags & QELO_EVENT_FLAG_DROPPABLE)) {
        event_release(event);
        in_flight_add(ctx, -1);
        qelo_atomic_increment_32(&ctx->dropEventCount);
        return 0;
    }
    push_async(ctx, event);
    return 0;
}

}  // namespace

extern "C" {

qelo_event *qelo_event_alloc(size_t payload_size)
{
    // malloc and memset rather than calloc: glibc's calloc skips the per-thread cache and takes the arena
    // lock once the process has threads, which made it the dearest step of a send.
    qelo_event *event = (qelo_event *)malloc(sizeof(qelo_event));
    if (!event)
        return NULL;
    clear_block(event, sizeof(*event));
    if (payload_size) {
        event->payload = zeroed_block(payload_size);
        if (!event->payload) {
            free(event);
            return NULL;
        }
        event->payload_size = payload_size;
    }
    event->ref_count = 1;
    return event;
}

void qelo_event_retain(qelo_event *event) { event_retain(event); }

int qelo_event_release(qelo_event *event) { return event_release(event); }

void qelo_event_handler(gpointer data, gpointer /*user_data*/)
{
    deliver(ctx_or_abort(), (qelo_event *)data);
}

int send_qelo_event_helper(qelo_event *event, int sync)
{
    return send_event(event, sync);
}

int send_qelo_event_sync(qelo_event *event)
{
    event->sync = 1;
    return send_event(event, 1);
}

int send_qelo_event_async(qelo_event *event)
{
    event->sync = 0;
    return send_event(event, 0);
}

int qelo_event_thread_stop(void)
{
    qelo_ctx *ctx = ctx_or_abort();
    pthread_mutex_lock(&ctx->pause_mutex);
    __atomic_store_n(&ctx->running, 0, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&ctx->pause_mutex);
    return 0;
}

int qelo_event_thread_resume(void)
{
    qelo_ctx *ctx = ctx_or_abort();
    pthread_mutex_lock(&ctx->pause_mutex);
    __atomic_store_n(&ctx->running, 1, __ATOMIC_RELEASE);
    pthread_cond_broadcast(&ctx->pause_cond);
    pthread_mutex_unlock(&ctx->pause_mutex);
    return 0;
}

static qelo_ctx *create_ctx_locked(void)
{
    qelo_ctx *ctx = (qelo_ctx *)calloc(1, sizeof(qelo_ctx));
    if (!ctx)
        return NULL;
    int inited = 0;
    if (pthread_mutex_init(&ctx->counter_mutex, NULL) == 0)
        inited++;
    if (inited == 1 && pthread_mutex_init(&ctx->destructor_mutex, NULL) == 0)
        inited++;
    if (inited == 2 && pthread_mutex_init(&ctx->pause_mutex, NULL) == 0)
        inited++;
    if (inited == 3 && pthread_cond_init(&ctx->pause_cond, NULL) == 0)
        inited++;
    if (inited != 4) {
        if (inited > 2)
            pthread_mutex_destroy(&ctx->pause_mutex);
        if (inited > 1)
            pthread_mutex_destroy(&ctx->destructor_mutex);
        if (inited > 0)
            pthread_mutex_destroy(&ctx->counter_mutex);
        free(ctx);
        return NULL;
    }
    ctx->running = 1;
    g_ctx_mode = qelo_thread_pool_mode == 2 ? 2 : 1;
    if (g_ctx_mode == 1) {
        ctx->syncThreadPool = new_pool(8);
        ctx->asyncThreadPool = new_pool(8);
    } else {
        ctx->syncProcessThreadPool = new_pool(qelo_sync_process_tp_cnt);
        ctx->syncFileThreadPool = new_pool(qelo_sync_file_tp_cnt);
        ctx->asyncCommonThreadPool = new_pool(qelo_async_common_tp_cnt);
    }
    ctx->singleThreadPool = new_pool(1);
    // Threads a growable pool gives up when it shrinks park in GLib's spare list and are taken again
    // when it grows, instead of ending and being created anew at every swing of the backlog.
    if ((int)g_thread_pool_get_max_unused_threads() >= 0 && g_thread_pool_get_max_unused_threads() < 96)
        g_thread_pool_set_max_unused_threads(96);
    ctx->coreQueue = g_async_queue_new();
    ctx->destructors = g_hash_table_new_full(g_int_hash, g_int_equal, destructor_entry_free, destructor_entry_free);
    return ctx;
}

qelo_ctx *init_qelo_ctx(void)
{
    pthread_mutex_lock(&g_ctx_create_mutex);
    qelo_ctx *ctx = g_ctx.load();
    if (!ctx) {
        ctx = create_ctx_locked();
        g_ctx.store(ctx);
    }
    pthread_mutex_unlock(&g_ctx_create_mutex);
    return ctx;
}

qelo_ctx *get_qelo_ctx(void)
{
    qelo_ctx *ctx = g_ctx.load();
    return ctx ? ctx : init_qelo_ctx();
}

int qelo_thread_pool_adjust(GThreadPool *pool, int min_threads, int max_threads)
{
    int cur = g_thread_pool_get_max_threads(pool);
    guint waiting = g_thread_pool_unprocessed(pool);
    if (waiting > 0 && cur < max_threads) {
        g_thread_pool_set_max_threads(pool, cur + 8 > max_threads ? max_threads : cur + 8, NULL);
        return 1;
    }
    if (waiting > 0)
        return 3;
    if (cur > min_threads) {
        g_thread_pool_set_max_threads(pool, cur - 8 < min_threads ? min_threads : cur - 8, NULL);
        return 2;
    }
    return 0;
}

gboolean qelo_thread_pool_mode_valid(unsigned int mode) { return mode < 3; }

gboolean qelo_thread_pool_mode_set(unsigned int mode) { return mode == 1 || mode == 2; }

gboolean qelo_thread_pool_mode_changed(int mode)
{
    if (qelo_thread_pool_mode_ini == 1 || qelo_thread_pool_mode_ini == 2)
        return FALSE;
    return (mode == 1 || mode == 2) && mode != qelo_thread_pool_mode;
}

gboolean qelo_event_source_mode_valid(int mode) { return mode >= -1 && mode <= 2; }

static int qelo_thread_pool_mode_get_from_config(void)
{
    static const char *path = "./amgblcfg.xml";
    if (access(path, F_OK) != 0)
        return 0;
    tinyxml2::XMLDocument doc;
    if (doc.LoadFile(path) != tinyxml2::XML_SUCCESS) {
        QELO_LOG_AT(3, "qelo_common", __LINE__, "qelo_thread_pool_mode_get_from_config", "Failed to load %s", path);
        return 0;
    }
    int mode = 0;
    const tinyxml2::XMLElement *root = doc.RootElement();
    int value = 0;
    if (root && strncmp(root->Name(), "AmGlobalConfig", 14) == 0 &&
        root->QueryIntAttribute("threadPoolMode", &value) == tinyxml2::XML_SUCCESS && value >= 0 && value <= 2)
        mode = value;
    QELO_LOG_AT(2, "qelo_common", __LINE__, "qelo_thread_pool_mode_get_from_config", "Thread pool mode from config is %d",
                mode);
    return mode;
}

void qelo_thread_pool_mode_set_default(void)
{
    if (qelo_thread_pool_mode_ini == 1 || qelo_thread_pool_mode_ini == 2) {
        qelo_thread_pool_mode = qelo_thread_pool_mode_ini;
        return;
    }
    int from_config = qelo_thread_pool_mode_get_from_config();
    qelo_thread_pool_mode = (from_config == 1 || from_config == 2) ? from_config : 1;
}

int set_qelo_event_destructor(uint32_t event_id, qelo_event_destructor_fn payload_destructor,
                              qelo_event_destructor_fn result_destructor)
{
    qelo_ctx *ctx = get_qelo_ctx();
    if (!ctx)
        return -1;
    int rc = 0;
    pthread_mutex_lock(&ctx->destructor_mutex);
    qelo_event_destructor *entry = (qelo_event_destructor *)g_hash_table_lookup(ctx->destructors, &event_id);
    if (!entry) {
        entry = (qelo_event_destructor *)calloc(1, sizeof(*entry));
        uint32_t *key = (uint32_t *)malloc(sizeof(*key));
        if (!entry || !key) {
            free(entry);
            free(key);
            rc = -1;
        } else {
            *key = event_id;
            entry->event_id = event_id;
            g_hash_table_insert(ctx->destructors, key, entry);
        }
    }
    if (rc == 0) {
        if (payload_destructor)
            entry->payload_destructor = payload_destructor;
        if (result_destructor)
            entry->result_destructor = result_destructor;
    }
    pthread_mutex_unlock(&ctx->destructor_mutex);
    return rc;
}

qelo_event_destructor *get_qelo_event_destructor(uint32_t event_id)
{
    qelo_ctx *ctx = get_qelo_ctx();
    if (!ctx)
        return NULL;
    pthread_mutex_lock(&ctx->destructor_mutex);
    qelo_event_destructor *entry = (qelo_event_destructor *)g_hash_table_lookup(ctx->destructors, &event_id);
    pthread_mutex_unlock(&ctx->destructor_mutex);
    return entry;
}

int clear_qelo_event_destructor(uint32_t event_id)
{
    qelo_ctx *ctx = get_qelo_ctx();
    if (!ctx)
        return 0;
    pthread_mutex_lock(&ctx->destructor_mutex);
    g_hash_table_remove(ctx->destructors, &event_id);
    pthread_mutex_unlock(&ctx->destructor_mutex);
    return 0;
}

}  // extern "C"

// Test-only: ends the current context so that the next use builds a fresh one (another mode, empty
// counters). The bus must be running; queued records are delivered first.
extern "C" int qelo_ctx_test_destroy(void)
{
    pthread_mutex_lock(&g_ctx_create_mutex);
    qelo_ctx *ctx = g_ctx.load();
    if (!ctx) {
        pthread_mutex_unlock(&g_ctx_create_mutex);
        return 0;
    }
    GThreadPool *pools[] = {ctx->syncThreadPool,        ctx->asyncThreadPool,    ctx->singleThreadPool,
                            ctx->syncProcessThreadPool, ctx->syncFileThreadPool, ctx->asyncCommonThreadPool};
    pthread_mutex_unlock(&g_ctx_create_mutex);
    // Workers still need the context while they drain, so it stays current until they are done.
    for (GThreadPool *p : pools)
        if (p)
            g_thread_pool_free(p, FALSE, TRUE);
    pthread_mutex_lock(&g_ctx_create_mutex);
    g_ctx.store(nullptr);
    pthread_mutex_unlock(&g_ctx_create_mutex);
    while (qelo_event *e = (qelo_event *)g_async_queue_try_pop(ctx->coreQueue))
        qelo_event_release(e);
    g_async_queue_unref(ctx->coreQueue);
    g_hash_table_destroy(ctx->destructors);
    pthread_cond_destroy(&ctx->pause_cond);
    pthread_mutex_destroy(&ctx->pause_mutex);
    pthread_mutex_destroy(&ctx->destructor_mutex);
    pthread_mutex_destroy(&ctx->counter_mutex);
    free(ctx);
    return 0;
}
