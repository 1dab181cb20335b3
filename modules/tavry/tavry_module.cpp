// The prevalence module (0x44b000): answers the rating engine's version and file ratings, and follows the
// agent's global configuration.
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "qelo_common.h"
#include "qelo_event_dispatch.h"
#include "qelo_event_id.h"
#include "qelo_module_mgr.h"
#include "tavry_engine.h"
#include "tavry_log.h"

namespace {

// Per-instance context returned by init; destroy sets its shutdown flag just before freeing it.
struct TavryContext {
    int32_t shutdown;
};

// The shut-down flag outlives the context that destroy frees: receive_event may still be running on a
// bus thread when destroy comes, so the flag is process-wide and read under the module mutex.
pthread_mutex_t g_moduleMutex = PTHREAD_MUTEX_INITIALIZER;
int32_t g_shutdown = 0;

// The 0x44b002 request: the GUID text, the SHA-1 at 48, the MD5 at 68.
struct TavryRateRequest {
    char guid[48];
    unsigned char sha1[20];
    unsigned char md5[16];
};
// The asserts fix the layout so the request can be read straight from the payload bytes.
static_assert(sizeof(TavryRateRequest) == 84, "rating request");
static_assert(offsetof(TavryRateRequest, sha1) == 48 && offsetof(TavryRateRequest, md5) == 68, "rating request");

// Returns true for zero length as well.
bool AllZero(const unsigned char *bytes, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (bytes[i])
            return false;
    return true;
}

// Copies text and its terminator into a new buffer handed to the caller. The reported size counts
// the terminator, so "1.2.3" gives 6. Returns -1 when allocation fails.
int HandBack(const char *text, void **result, size_t *result_size)
{
    size_t n = strlen(text);
    char *copy = static_cast<char *>(calloc(1, n + 1));
    if (copy == NULL)
        return -1;
    memcpy(copy, text, n);
    *result = copy;  // released with free() by the event's default result destructor
    *result_size = n + 1;
    return 0;
}

// Needs at least 84 payload bytes. While the monitor is fail-opened, it signals the monitor and
// answers -1 without contacting the engine. Any engine code other than 1 is reported as -1.
int handle_tavry_rate_file(qelo_event *event, void **result, size_t *result_size)
{
    if (event->payload == NULL || event->payload_size < sizeof(TavryRateRequest)) {
        TAVRY_LOG(QELO_LOG_ERR, "NULL == file_rating");
        return -1;
    }
    TavryEngine *engine = TavryEngine::GetInstance();
    if (engine->monitor.IsFailOpened()) {
        engine->monitor.SendSignal();
        TAVRY_LOG(QELO_LOG_ERR, "fail opened");
        return -1;
    }
    const TavryRateRequest *req = static_cast<const TavryRateRequest *>(event->payload);
    char guid[48];
    // At most 47 bytes of the GUID are used and a terminator is forced, so an unterminated field
    // cannot run past the request.
    memcpy(guid, req->guid, 47);
    guid[47] = '\0';
    // A digest the client left out arrives as zeros; the engine rates with what is really there.
    const unsigned char *sha1 = AllZero(req->sha1, sizeof(req->sha1)) ? NULL : req->sha1;
    const unsigned char *md5 = AllZero(req->md5, sizeof(req->md5)) ? NULL : req->md5;
    tagHX_CS_RATE_DATA *data = static_cast<tagHX_CS_RATE_DATA *>(calloc(1, sizeof(tagHX_CS_RATE_DATA)));
    if (data == NULL)
        return -1;
    int rc = engine->GetFileRating(data, guid, sha1, md5);
    if (rc != 1) {
        TAVRY_LOG(QELO_LOG_ERR, "GetFileRating() failed, rc=%d", rc);
        free(data);
        return -1;
    }
    // The result text is cut at the buffer's last byte, so HandBack's strlen stays inside the
    // buffer.
    data->result[sizeof(data->result) - 1] = '\0';
    rc = HandBack(data->result, result, result_size);
    free(data);
    return rc;
}

// Maps UpdateEngineGlobalConfig's outcome to 0 on success and -1 on failure.
int handle_tavry_globalconfig(qelo_event *event)
{
    if (event->payload == NULL) {
        TAVRY_LOG(QELO_LOG_ERR, "NULL == pglobal_config");
        return -1;
    }
    return TavryEngine::GetInstance()->UpdateEngineGlobalConfig(static_cast<qelo_global_config *>(event->payload))
               ? 0
               : -1;
}

// Clears the process-wide shut-down flag, so a module initialized again after a destroy accepts
// events.
void *tavry_module_init(const char *)
{
    TavryContext *ctx = static_cast<TavryContext *>(calloc(1, sizeof(TavryContext)));
    if (ctx == NULL) {
        TAVRY_LOG(QELO_LOG_ERR, "tavry_module_init(): allocate ctx failed");
        return NULL;
    }
    pthread_mutex_lock(&g_moduleMutex);
    g_shutdown = 0;
    pthread_mutex_unlock(&g_moduleMutex);
    TAVRY_LOG(QELO_LOG_WARNING, "tavry_module_init() done.");
    return ctx;
}

// Both flags are set under the mutex before the context is freed, so a receive_event that has
// already passed its context check sees the shut-down state through the global flag.
void tavry_module_destroy(void *context)
{
    TavryContext *ctx = static_cast<TavryContext *>(context);
    pthread_mutex_lock(&g_moduleMutex);
    g_shutdown = 1;
    if (ctx)
        ctx->shutdown = 1;
    pthread_mutex_unlock(&g_moduleMutex);
    free(ctx);
    TAVRY_LOG(QELO_LOG_WARNING, "tavry_module_destroy() done");
}

// The engine starts before the module registers for dispatcher events, so no configuration event
// reaches an engine that is not running; on failure nothing is registered.
int tavry_module_start(void *context)
{
    TAVRY_LOG(QELO_LOG_CRIT, "tavry_module_start() >>");
    if (context == NULL) {
        TAVRY_LOG(QELO_LOG_CRIT, "tavry_module_start() failed: ctx == NULL\n");
        return -1;
    }
    if (!TavryEngine::GetInstance()->StartEngine()) {
        TAVRY_LOG(QELO_LOG_ERR, "tavry_module_start(): Init Tavry engine failed");
        TAVRY_LOG(QELO_LOG_ERR, "tavry_module_start() encounter error, apply clean up.");
        return -1;
    }
    EventDispatchRegisterItem items[3] = {
        {QELO_EVENT_DISPATCHER_GLOBAL_CONFIG, 2, 0, 0},
        {QELO_EVENT_DISPATCHER_AM_REALTIME_ENABLED, 2, 1, 0},
        {QELO_EVENT_DISPATCHER_AM_REALTIME_DISABLED, 2, 1, 0},
    };
    QELODispatchEventRegister(QELO_EVENT_TAVRY, 3, items);
    TAVRY_LOG(QELO_LOG_CRIT, "tavry_module_start() <<\n");
    return 0;
}

// Unregisters first, so no new event arrives while StopEngine drains the pool.
int tavry_module_stop(void *)
{
    TAVRY_LOG(QELO_LOG_NOTICE, "tavry_module_stop() >>");
    QELODispatchEventUnregister(QELO_EVENT_TAVRY, 0, NULL);
    TavryEngine::GetInstance()->StopEngine();
    TAVRY_LOG(QELO_LOG_WARNING, "tavry_module_stop() <<");
    return 0;
}

uint32_t tavry_module_interested_event(void *) { return QELO_EVENT_TAVRY; }
uint32_t tavry_module_id(void) { return QELO_EVENT_TAVRY; }

// Rejects a missing context or event, then a shut-down module. When the caller gives no result
// slot, handlers write into a local one whose buffer is freed before returning. The realtime
// enable and disable events are registered but fall to the default branch.
int tavry_module_receive_event(void *context, qelo_event *event, void **result, size_t *result_size)
{
    if (context == NULL) {
        TAVRY_LOG(QELO_LOG_ERR, "module not init!");
        return -22;
    }
    if (event == NULL) {
        TAVRY_LOG(QELO_LOG_ERR, "receive NULL event!");
        return -22;
    }
    TAVRY_LOG(QELO_LOG_INFO, "tavry_module_receive_event( %u ) >>", event->event_id);
    pthread_mutex_lock(&g_moduleMutex);
    bool down = g_shutdown != 0;
    pthread_mutex_unlock(&g_moduleMutex);
    if (down) {
        TAVRY_LOG(QELO_LOG_ERR, "Receive shutdown. TAVRY object might be destroyed.");
        return -143;
    }
    TAVRY_LOG(QELO_LOG_INFO, ">> QELO_EVENT %d <<", (int)event->event_id);
    void *dummyResult = NULL;
    size_t dummySize = 0;
    if (result == NULL)
        result = &dummyResult;
    if (result_size == NULL)
        result_size = &dummySize;
    int rc;
    switch (event->event_id) {
    case QELO_EVENT_TAVRY_GET_VERSION:
        rc = HandBack(TavryEngine::GetInstance()->version.c_str(), result, result_size);
        break;
    case QELO_EVENT_TAVRY_GET_FILE_RATING:
        rc = handle_tavry_rate_file(event, result, result_size);
        break;
    case QELO_EVENT_DISPATCHER_GLOBAL_CONFIG:
        rc = handle_tavry_globalconfig(event);
        break;
    default:
        TAVRY_LOG(QELO_LOG_INFO, "The event type(%d) is not supported", (int)event->event_id);
        rc = -48;
        break;
    }
    free(dummyResult);
    TAVRY_LOG(QELO_LOG_INFO, "tavry_module_receive_event(), rc=%d <<", rc);
    return rc;
}

int tavry_module_notify_stop(void *)
{
    TAVRY_LOG(QELO_LOG_NOTICE, "tavry_module_notify_stop() >>");
    TAVRY_LOG(QELO_LOG_NOTICE, "tavry_module_notify_stop() <<");
    return 0;
}

// Slots follow the order of qelo_module_operations; the eighth is left null.
qelo_module_operations tavry_module_ope = {
    tavry_module_init,           tavry_module_destroy, tavry_module_start, tavry_module_stop,
    tavry_module_interested_event, tavry_module_receive_event, tavry_module_id, NULL,
    tavry_module_notify_stop,
};

}  // namespace

// Exported with default visibility so the loader can find the operations table by name.
extern "C" __attribute__((visibility("default"))) qelo_module_operations *get_qelo_operations(void)
{
    return &tavry_module_ope;
}

// Runs when the shared object is loaded, before any module call, and only logs.
extern "C" __attribute__((constructor)) int qelo_tavry_so_loaded(void)
{
    TAVRY_LOG(QELO_LOG_WARNING, "*** %s()***", __func__);
    return 0;
}

// Runs when the shared object is unloaded and only logs.
extern "C" __attribute__((destructor)) void qelo_tavry_so_unloading(void)
{
    TAVRY_LOG(QELO_LOG_WARNING, "*** %s() ***", __func__);
}
