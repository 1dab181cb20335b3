// In-test daemon modules for the command handler's tests, one library per role (CMD_TEST_ROLE):
//
// 1, the scan scheduling module 0x500400 as a scan that finds one file: 0x500401 appends
//    "action=<n> files=<n> batch=<id> trace=<id>" to DIR/sync.txt (argument dump=DIR) and hands back,
//    through the handler's out parameters, a convert result with error 0, a copy of the batch and trace
//    ids, and one infected file {first path, "Eicar", type 1, action 4, quarantine "q", error 2}.
//    notify_sleep=N (after dump=DIR, comma-separated) makes notify_stop take N seconds, so that a stop of
//    the daemon holds the module manager's lock a while before the command handler hears of it.
// 2, a module outside the system that fills its metrics sections: registered with the dispatcher for
//    0x119010, it writes 1000+i into the i-th application-control counter, 3000+i into the i-th
//    integrity counter, and owned texts into every text section it owns; it also answers the driver
//    status query 0x11901e.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <unistd.h>

#include <sstream>
#include <string>

#include "qelo_event_am.h"
#include "qelo_event_dispatch.h"
#include "qelo_module_mgr.h"

namespace {

std::string g_dump;
int g_notify_sleep = 0;

void *tm_init(const char *args)
{
    std::istringstream in(args != NULL ? args : "");
    for (std::string item; std::getline(in, item, ',');) {
        if (item.compare(0, 5, "dump=") == 0)
            g_dump = item.substr(5);
        else if (item.compare(0, 13, "notify_sleep=") == 0)
            g_notify_sleep = atoi(item.c_str() + 13);
    }
    return calloc(1, 1);
}

int tm_notify_stop(void *)
{
    if (g_notify_sleep > 0)
        sleep((unsigned)g_notify_sleep);
    return 0;
}

void tm_destroy(void *c)
{
    free(c);
}

int tm_start(void *)
{
#if CMD_TEST_ROLE == 2
    EventDispatchRegisterItem items[] = {{QELO_EVENT_DISPATCHER_GET_METRICS, 5, QELO_DISPATCH_MODE_SYNC, 0},
                                         {QELO_EVENT_DISPATCHER_GET_BLP_DRIVER_STATUS, 5, QELO_DISPATCH_MODE_SYNC, 0}};
    return QELODispatchEventRegister(CMD_TEST_ID, 2, items) == 0 ? 0 : -1;
#else
    return 0;
#endif
}

int tm_stop(void *)
{
#if CMD_TEST_ROLE == 2
    QELODispatchEventUnregister(CMD_TEST_ID, 0, NULL);
#endif
    return 0;
}

#if CMD_TEST_ROLE == 1
int SyncScan(qelo_event *e, void **out, size_t *outSize)
{
    const qelo_ods_sync_request *req = static_cast<const qelo_ods_sync_request *>(e->payload);
    if (req == NULL || out == NULL || outSize == NULL)
        return -1;
    if (!g_dump.empty()) {
        if (FILE *fp = fopen((g_dump + "/sync.txt").c_str(), "a")) {
            fprintf(fp, "action=%u files=%u batch=%s trace=%s\n", (unsigned)req->action, (unsigned)req->n_files,
                    req->batchID != NULL ? req->batchID : "(null)", req->traceID);
            fclose(fp);
        }
    }
    qelo_convert_ods_sync_result *r = qelo_event_new_convert_ods_sync_result();
    r->request = qelo_event_new_ods_sync_request();
    r->request->batchID = strdup(req->batchID != NULL ? req->batchID : "");
    memcpy(r->request->traceID, req->traceID, sizeof(req->traceID));
    r->response = qelo_event_new_ods_sync_response();
    r->response->num_scanned = (int32_t)req->n_files;
    r->response->num_infected = 1;
    qelo_ods_sync_infected_file *f = qelo_event_new_ods_sync_infected_file();
    f->path = strdup(req->n_files > 0 ? req->files[0] : "");
    f->virus_name = strdup("Eicar");
    f->virus_major_type = 1;
    f->action = 4;
    f->quarantine_id = strdup("q");
    f->error_code = 2;
    r->response->infected_files = f;
    *out = r;
    *outSize = sizeof(*r);
    return 0;
}
#endif

#if CMD_TEST_ROLE == 2
char *Text(const char *s)
{
    return strdup(s);
}

int FillMetrics(qelo_event *e)
{
    EventDispatchResult *block = static_cast<EventDispatchResult *>(e->result);
    if (!IsValidEventDispatchResult(block, QELO_DISPATCH_RESULT_TYPE_METRICS))
        return -1;
    EventDispatchResultMetrics *m = static_cast<EventDispatchResultMetrics *>(block->data);
    int64_t ac[offsetof(AcMetrics, acScanSuccess) / sizeof(int64_t)];
    for (size_t i = 0; i < sizeof(ac) / sizeof(ac[0]); i++)
        ac[i] = 1000 + (int64_t)i;
    memcpy(&m->ac.ac, ac, sizeof(ac));
    m->ac.ac.acScanSuccess = 1;
    m->ac.ac.acScanRetries = 2000;
    m->ac.ac.acScanFailedDirs = 2001;
    m->ac.ac.acEngine = Text("ac-engine 1.0");
    int64_t im[offsetof(ImMetrics, imEngine) / sizeof(int64_t)];
    for (size_t i = 0; i < sizeof(im) / sizeof(im[0]); i++)
        im[i] = 3000 + (int64_t)i;
    memcpy(&m->im.im, im, sizeof(im));
    m->im.im.imEngine = Text("im-engine 2.0");
    m->sensor.sensorReport = Text("{\"sensor\":1}");
    m->amConfig.config.scanEnabled = 1;
    m->amConfig.config.vaskEnabled = 1;
    snprintf(m->amConfig.config.scanSchedule, sizeof(m->amConfig.config.scanSchedule), "Mon-Fri");
    snprintf(m->amConfig.hxbmfLocalVer, sizeof(m->amConfig.hxbmfLocalVer), "1.2.3");
    m->rtHookTopN.topNBusyProcess = Text("[\"busy\"]");
    m->rtHookTopN.topNDirPath = Text("[\"/dir\"]");
    return 0;
}

int FillDriverStatus(qelo_event *e)
{
    EventDispatchResult *block = static_cast<EventDispatchResult *>(e->result);
    if (!IsValidEventDispatchResult(block, QELO_DISPATCH_RESULT_TYPE_GET_BLP_DRIVER_STATUS))
        return -1;
    EventDispatchBlpDriverStatus *s = static_cast<EventDispatchBlpDriverStatus *>(block->data);
    s->bmDriverServiceStatus = Text("running");
    s->bmFailCount = 1;
    s->bmFailCountLoadPattern = 2;
    s->bmFailCountThreshold = 3;
    s->bmEnableBsodLoopPrevention = 4;
    s->bmAutoResetSecond = 5;
    s->bmStopCode = 6;
    s->rtDriverServiceStatus = Text("stopped");
    s->rtFailCount = 7;
    s->rtFailCountThreshold = 8;
    s->rtEnableBsodLoopPrevention = 9;
    s->rtAutoResetSecond = 10;
    s->rtStopCode = 11;
    return 0;
}
#endif

int tm_receive(void *, qelo_event *e, void **out, size_t *outSize)
{
#if CMD_TEST_ROLE == 1
    if (e->event_id == QELO_EVENT_AMSCAN_MS_SYNC)
        return SyncScan(e, out, outSize);
#else
    (void)out;
    (void)outSize;
    if (e->event_id == QELO_EVENT_DISPATCHER_GET_METRICS)
        return FillMetrics(e);
    if (e->event_id == QELO_EVENT_DISPATCHER_GET_BLP_DRIVER_STATUS)
        return FillDriverStatus(e);
#endif
    return 0;
}

uint32_t tm_interested(void *)
{
    return 0;
}

uint32_t tm_module_id()
{
    return CMD_TEST_ID;
}

qelo_module_operations g_ops = {tm_init, tm_destroy, tm_start, tm_stop, tm_interested, tm_receive, tm_module_id,
                                NULL, tm_notify_stop};

}  // namespace

extern "C" __attribute__((visibility("default"))) qelo_module_operations *get_qelo_operations(void)
{
    return &g_ops;
}
