// The module's operations table, its lifecycle, the routing of daemon events addressed to 0x132000 and
// the command-thread watchdog.
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cmd_handler.h"
#include "qelo_event_dispatch.h"
#include "qelo_log.h"
#include "qelo_module_mgr.h"
#include "qelo_prefix.h"
#include "zqa_crypt.h"

extern "C" {
int32_t am_cmd_handler_stop = 0;
pthread_t th_cmd_handler = 0;
int32_t custom_ipc_conn_timeout = 0;
int32_t qelo_ipc_conn_timeout = 600;
int32_t timeoutEpsecScanRequest = 570;
pthread_mutex_t procCmdThreadMutex = PTHREAD_MUTEX_INITIALIZER;
}

wxString cpuLabel = wxT("UL");
std::map<unsigned, cmd_thread_info *> activeCmdThreadMap;
std::map<std::string, std::vector<wxString>> g_notification_map;
std::mutex g_notification_mutex;
std::recursive_mutex g_event_channel_mutex;
std::mutex g_reload_mutex;
std::mutex g_stop_mutex;

namespace {

// The module context: nothing in it is read; it only marks a module that was initialised.
struct CmdHandlerContext {
    uint32_t module_id;
};

const char kReceive[] = "cmd_handler_module_receive_event";

// "key=value,key=value": the first 511 characters count; a token without a key or a value ends the walk.
void ParseArguments(const char *args)
{
    // A null argument string leaves every setting at its default; custom_ipc_conn_timeout keeps
    // its value of 0.
    if (args == NULL)
        return;
    char buf[512];
    // Copies into a writable buffer because strsep writes into the string and args is const.
    // snprintf keeps at most 511 characters and always ends the copy with a terminator.
    snprintf(buf, sizeof(buf), "%s", args);
    char *rest = buf;
    // strsep, unlike strtok, keeps empty tokens, which end the walk like any token without a key.
    for (char *tok = strsep(&rest, ","); tok != NULL; tok = strsep(&rest, ",")) {
        char *eq = strchr(tok, '=');
        // eq == tok catches an empty key such as "=5", and eq[1] == '\0' catches an empty value
        // such as "k=". In "a=1,,custom_ipc_conn_timeout=30", the walk stops at the empty token,
        // so 30 is never read.
        if (eq == NULL || eq == tok || eq[1] == '\0')
            break;
        *eq = '\0';
        // An unknown key is skipped without ending the walk. strtoul reads digits up to the first
        // non-digit, so "30s" gives 30 and "abc" gives 0.
        if (strcmp(tok, "custom_ipc_conn_timeout") == 0)
            custom_ipc_conn_timeout = (int32_t)strtoul(eq + 1, NULL, 10);
    }
}

// Builds the pattern soft links before entering am_cmd_handler. The thread then lives until
// am_cmd_handler returns, and cmd_handler_module_stop joins it.
void *cmd_handler_main_thread(void *)
{
    QELO_LOG(QELO_LOG_INFO, "%s()\n", __func__);
    build_pattern_softlinks();
    am_cmd_handler();
    return NULL;
}

int StartMainThread()
{
    if (th_cmd_handler != 0) {
        // One listener per start: a second one would take the socket name from the running one.
        QELO_LOG(QELO_LOG_WARNING, "cmd_handler_main_thread is running already, state ready event ignored");
        return 0;
    }
    pthread_t th;
    // If creation fails, th_cmd_handler stays 0, so a later state-ready event can try again. The
    // pthread error code becomes the event's result.
    int rc = pthread_create(&th, NULL, cmd_handler_main_thread, NULL);
    if (rc != 0) {
        QELO_LOG(QELO_LOG_CRIT, "Can not create cmd_handler_main_thread");
        return rc;
    }
    th_cmd_handler = th;
    QELO_LOG(QELO_LOG_CRIT, "Create cmd_handler_main_thread to accept IPC commands");
    return 0;
}

void *cmd_handler_module_init(const char *args)
{
    // Clears any stop request left by an earlier notify_stop, so a listener started after this
    // init does not see a stale stop.
    __atomic_store_n(&am_cmd_handler_stop, 0, __ATOMIC_SEQ_CST);
    // Only forgets the handle; init neither joins nor checks for a thread that is still running.
    th_cmd_handler = 0;
    ParseArguments(args);
    // The key of the stored secrets lives with the installation's other keys, away from the documents.
    ZqaCore::SetSymmKeyFilePath(QELOPrefix::GetInstance().GetBinDir() + "etc/zqa_core.key");
    // When calloc fails, init returns NULL as the context. The key path and the parsed arguments
    // have already been applied by then.
    CmdHandlerContext *ctx = static_cast<CmdHandlerContext *>(calloc(1, sizeof(CmdHandlerContext)));
    if (ctx != NULL)
        ctx->module_id = QELO_EVENT_CMD_HANDLER;
    return ctx;
}

void cmd_handler_module_destroy(void *ctx)
{
    // free(NULL) does nothing, so destroying the NULL context of a failed init is harmless.
    free(ctx);
}

int cmd_handler_module_start(void *)
{
    printf("%s()\n", __func__);
    fflush(stdout);
    EventDispatchRegisterItem items[] = {
        {QELO_EVENT_DISPATCHER_SCANENGINE_LOADED, 2, QELO_DISPATCH_MODE_ASYNC, 0},
        {QELO_EVENT_DISPATCHER_STATE_READY, 1, QELO_DISPATCH_MODE_ASYNC, 0},
    };
    // The count 2 must match the number of entries in items. Both events are registered for
    // asynchronous dispatch.
    QELODispatchEventRegister(QELO_EVENT_CMD_HANDLER, 2, items);
    return 0;
}

int cmd_handler_module_stop(void *)
{
    printf("%s()\n", __func__);
    fflush(stdout);
    // Unregisters first, so no state-ready event can start a new listener while the running one is
    // being joined.
    QELODispatchEventUnregister(QELO_EVENT_CMD_HANDLER, 0, NULL);
    if (th_cmd_handler != 0) {
        // Blocks until am_cmd_handler returns in the listener thread. The socket is drained only
        // after the listener is gone.
        pthread_join(th_cmd_handler, NULL);
        th_cmd_handler = 0;
    }
    cmd_socket_drain();
    return 0;
}

int cmd_handler_module_notify_stop(void *)
{
    // Only raises the flag. Joining the thread is left to cmd_handler_module_stop.
    __atomic_store_n(&am_cmd_handler_stop, 1, __ATOMIC_SEQ_CST);
    return 0;
}

uint32_t cmd_handler_module_interested_event(void *)
{
    return QELO_EVENT_CMD_HANDLER;
}

uint32_t cmd_handler_module_id(void)
{
    return QELO_EVENT_CMD_HANDLER;
}

int Reload()
{
    // Always returns 0; the outcome of zqam_reload is not checked. The log lines carry the name
    // kReceive, so they read as coming from the receive entry point.
    QELO_LOG(QELO_LOG_NOTICE, "%s() - reload all config: doing", kReceive);
    zqam_reload();
    QELO_LOG(QELO_LOG_NOTICE, "%s() - reload all config: done", kReceive);
    return 0;
}

// Event id -> log text (after "<function>() - ") and handler of the ids that only convert a daemon event for the agent.
struct Route {
    uint32_t id;
    const char *text;
    int (*handler)(qelo_event *);
};

// These four wrappers adapt the two-argument handle_im_event to the one-argument Route handler by
// fixing the agent event type.
int ImBaseline(qelo_event *e) { return handle_im_event(e, ZqAmEvtHdr::ImBaselineScanCompleted); }
int ImChanges(qelo_event *e) { return handle_im_event(e, ZqAmEvtHdr::ImScanForChangesComplete); }
int ImFq(qelo_event *e) { return handle_im_event(e, ZqAmEvtHdr::IMEventFQ); }
int ImPartial(qelo_event *e) { return handle_im_event(e, ZqAmEvtHdr::ImPartialBaselineScanCompleted); }

// Searched linearly by id, and the first match wins, so a later row with a duplicate id would
// never run. The text is used only in the log line.
const Route kRoutes[] = {
    {QELO_EVENT_CMD_HANDLER_SCAN_STARTED, "scan vm started", handle_agent_event},
    {QELO_EVENT_CMD_HANDLER_SCAN_PAUSED, "scan vm paused", handle_agent_event},
    {QELO_EVENT_CMD_HANDLER_SCAN_RESUMED, "scan vm resumed", handle_agent_event},
    {QELO_EVENT_CMD_HANDLER_SCAN_STOPPED, "scan vm stopped", handle_agent_event},
    {QELO_EVENT_CMD_HANDLER_SCAN_STALLED, "scan vm stalled", handle_agent_event},
    {QELO_EVENT_CMD_HANDLER_SCAN_RESULT, "scan vm result", handle_am_event},
    {QELO_EVENT_CMD_HANDLER_SCAN_DIRECTORY_DEPTH_EXCEEDED, "scan direcotory depth exceeded",
     handle_agent_event},
    {QELO_EVENT_CMD_HANDLER_QTN_FULL, "scan quarantine full", handle_qtn_full_event},
    {QELO_EVENT_CMD_HANDLER_HC_CAT_COMMON, "health check category common event", handle_hc_cat_common_event},
    {QELO_EVENT_CMD_HANDLER_SOREL_CONNECTION, "sorel connection event", handle_sorel_connection_event},
    {QELO_EVENT_CMD_HANDLER_GET_NOTIFICATIONS, "get notifications event", handle_zqam_get_notification_event},
    {QELO_EVENT_CMD_HANDLER_AC_NOTIFICATIONS, "get ac notifications event", handle_ac_event},
    {QELO_EVENT_CMD_HANDLER_AC_INV_REPORT, "get ac inv report event", handle_ac_inv_report},
    {QELO_EVENT_CMD_HANDLER_RTIM_REPORT, "get rtim report event", handle_rtim_report},
    {QELO_EVENT_CMD_HANDLER_BM_REPORT, "get bm report event", handle_bm_report},
    {QELO_EVENT_CMD_HANDLER_IM_BASELINE_SCAN_COMPLETED, "get ImBaselineScanCompleted event", ImBaseline},
    {QELO_EVENT_CMD_HANDLER_IM_SCAN_FOR_CHANGES_COMPLETE, "get ImScanForChangesComplete event", ImChanges},
    {QELO_EVENT_CMD_HANDLER_IM_EVENT_FQ, "get IMEventFQ event", ImFq},
    {QELO_EVENT_CMD_HANDLER_IM_PARTIAL_BASELINE_SCAN_COMPLETED, "get ImPartialBaselineScanCompleted event",
     ImPartial},
    {QELO_EVENT_CMD_HANDLER_SUSPICIOUS, "get suspicious event", handle_suspicious_event},
    {QELO_EVENT_CMD_HANDLER_ADC_REPORT, "get adc report event", handle_adc_report},
};

int cmd_handler_module_receive_event(void *, qelo_event *event, void **, size_t *)
{
    if (event == NULL)
        return 0;
    // Reload, state-ready and status-check events return their handler's result. Every other event
    // falls through to the route table.
    switch (event->event_id) {
    case QELO_EVENT_DISPATCHER_SCANENGINE_LOADED:
    case QELO_EVENT_CMD_HANDLER_RELOAD_ALL_CONFIG:
    case QELO_EVENT_COMMON_SCANENGINE_LOADED:
        return Reload();
    case QELO_EVENT_DISPATCHER_STATE_READY:
        QELO_LOG(QELO_LOG_INFO, "%s() - get state ready event", kReceive);
        return StartMainThread();
    case QELO_EVENT_CMD_HANDLER_CHECK_CMD_THREAD_STATUS:
        QELO_LOG(QELO_LOG_INFO, "%s() - get check cmd thread status event", kReceive);
        return handle_check_cmd_thread_status(event);
    default:
        break;
    }
    for (const Route &r : kRoutes) {
        if (r.id == event->event_id) {
            QELO_LOG(QELO_LOG_INFO, "%s() - %s", kReceive, r.text);
            // The routed handler's return value is dropped: routed events and unknown ids both
            // make this function return 0.
            r.handler(event);
            return 0;
        }
    }
    return 0;
}

// The initializer is positional, so these entries must follow the field order of
// qelo_module_operations; the eighth field is left NULL.
qelo_module_operations cmd_handler_module_ope = {
    cmd_handler_module_init,
    cmd_handler_module_destroy,
    cmd_handler_module_start,
    cmd_handler_module_stop,
    cmd_handler_module_interested_event,
    cmd_handler_module_receive_event,
    cmd_handler_module_id,
    NULL,
    cmd_handler_module_notify_stop,
};

}  // namespace

extern "C" qelo_module_operations *get_qelo_operations(void)
{
    // extern "C" keeps the name unmangled so it can be found by its plain name. The returned table
    // is static and lives as long as the program.
    return &cmd_handler_module_ope;
}

void get_qelo_ipc_cmd_thread_info(cmd_handler_ipc_info_t &info)
{
    // The clock is sampled once, before the lock is taken; a request stamped after this sample is
    // handled in the loop below.
    uint64_t now = QELOTimeGetTimeStampNS();
    int32_t timeout = __atomic_load_n(&qelo_ipc_conn_timeout, __ATOMIC_SEQ_CST);
    // The timeout is in seconds. A value of 600 gives a limit of 600,000,000,000 ns, and a
    // negative value gives 0, so any request still running counts as over the limit.
    const uint64_t limit = (uint64_t)(timeout < 0 ? 0 : timeout) * 1000000000ull;
    info.numOfActiveCmdThreads = 0;
    info.numOfActiveCmdThreadsOverTimeout = 0;
    info.shouldRestart = 0;
    // Stays at NOTICE unless some thread timed out. Otherwise it takes the level of the last
    // timed-out thread in map order.
    int summaryLevel = QELO_LOG_NOTICE;

    // The lock is held for the whole walk, including the logging, so no thread entry can be added
    // or removed while it is read.
    pthread_mutex_lock(&procCmdThreadMutex);
    info.numOfActiveCmdThreads = (int64_t)activeCmdThreadMap.size();
    for (const auto &kv : activeCmdThreadMap) {
        const cmd_thread_info *t = kv.second;
        // A thread is hung when the request it serves runs too long, not when its agent keeps the
        // connection open: between requests it waits for the peer, which is no sign of a hang.
        uint64_t since = __atomic_load_n(&t->request_ns, __ATOMIC_SEQ_CST);
        // A request_ns of 0 means no request is in progress. A stamp at or after now means the
        // request began after the sample, so the clock is read again: with now=100 and since=150,
        // a fresh reading of 160 gives live=10.
        if (since != 0 && since >= now) {
            uint64_t fresh = QELOTimeGetTimeStampNS();
            QELO_LOG(QELO_LOG_WARNING, "Warning: Get a new currentTime. %ju (ns) -> %ju (ns)", (uintmax_t)now,
                     (uintmax_t)fresh);
            now = fresh;
        }
        // An idle thread, or a stamp that is still ahead after the refresh, gets a live time of 0
        // and can never time out.
        uint64_t live = since != 0 && now > since ? now - since : 0;
        int32_t code = __atomic_load_n(&t->code, __ATOMIC_SEQ_CST);
        int level = QELO_LOG_DEBUG;
        int timedout = 0, restart = 0;
        // The comparison is strict, so a live time exactly equal to the limit is not over it. With
        // a limit of 6e11 ns, a live time of 6.5e11 ns counts.
        if (live > limit) {
            timedout = 1;
            info.numOfActiveCmdThreadsOverTimeout++;
            // A recommendation scan or a running-process check may legitimately run long.
            if (code != ZqAmRqHdr::RECOMMENDATION_SCAN && code != ZqAmRqHdr::AC_CHECK_RUNNING_PROCESS_STATUS) {
                restart = 1;
                info.shouldRestart = 1;
                level = QELO_LOG_CRIT;
            } else {
                level = QELO_LOG_WARNING;
            }
            summaryLevel = level;
        }
        QELO_LOG(level,
                 "[CmdHandler] Cmd processing thread[0x%X] name=%s, code=%d, createdTime=%ju (ns), liveTime=%ju (ns), "
                 "timedout=%d, shouldRestart=%d",
                 t->thread_id, t->name, code, (uintmax_t)t->created_ns, (uintmax_t)live, timedout, restart);
    }
    // The summary is logged only when there is at least one command thread.
    if (!activeCmdThreadMap.empty())
        QELO_LOG(summaryLevel,
                 "[CmdHandler] IPC info summary: conn_timeout=%d, numOfActiveCmdThreads=%jd, "
                 "numOfActiveCmdThreadsOverTimeout=%jd, shouldRestart=%d",
                 timeout, (intmax_t)info.numOfActiveCmdThreads, (intmax_t)info.numOfActiveCmdThreadsOverTimeout,
                 info.shouldRestart);
    pthread_mutex_unlock(&procCmdThreadMutex);
}

int handle_check_cmd_thread_status(qelo_event *event)
{
    // The answer is an int32: a missing or smaller buffer cannot take it.
    if (event == NULL || event->result == NULL || event->result_size < sizeof(int32_t))
        return -1;
    cmd_handler_ipc_info_t info;
    get_qelo_ipc_cmd_thread_info(info);
    // Writes shouldRestart, either 0 or 1, into the caller's buffer. The function returns 0 either
    // way; -1 means only an unusable buffer.
    memcpy(event->result, &info.shouldRestart, sizeof(int32_t));
    if (info.shouldRestart == 1)
        QELO_LOG(QELO_LOG_CRIT, "[CmdHandler] Forced to restart QELO since one of IPC thread is over timeout.");
    return 0;
}
