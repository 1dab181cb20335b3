// The metrics report (request code 22): one metrics block passes the event bus to be filled by the
// dispatcher and every module registered for it, and the report adds the bus's own state, this process's
// memory, the restart counters and the command threads.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "cmd_handler.h"
#include "cmd_operations.h"
#include "metrics_event.h"
#include "qelo_event_dispatch.h"
#include "qelo_log.h"
#include "qelo_states.h"

using ZqaPluginAm::AssignValue;

namespace {

// The largest sizes any report saw; shared by all command threads.
int32_t g_maxVirtualKb = 0;
// Both maxima start at 0, and a failed memory read also reports 0, so a failed read never lowers
// them; they change only through RaiseMax.
int32_t g_maxPhysicalKb = 0;

// Raises *max to value unless another thread already stored a larger one.
void RaiseMax(int32_t *max, int32_t value)
{
    // When the exchange fails, it loads the current maximum into seen, and the loop checks again.
    // It stops as soon as the stored value is at least value: with max=100 and racing values 150
    // and 200, the result is 200.
    int32_t seen = __atomic_load_n(max, __ATOMIC_SEQ_CST);
    while (value > seen && !__atomic_compare_exchange_n(max, &seen, value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    }
}

// A text kept in a fixed character array of the block: never read past the array.
std::string FixedText(const char *field, size_t size)
{
    // strnlen stops at size, so an array filled to size bytes with no terminator yields exactly
    // size characters.
    return std::string(field, strnlen(field, size));
}

// An X-macro list: every name must be a field of both MetaInvMetrics and the report's metaInv
// item, because CMD_COPY uses the name on both sides.
#define CMD_METAINV_COUNTERS(X)                                                                                  \
    X(numOfCacheQuery) X(numOfCacheMiss) X(numOfCacheHit) X(numOfCachePartialHit) X(numOfCacheOutOfDate)       \
    X(numOfCacheNodeWipeOut) X(numOfFileTypeCacheHit) X(numOfFileTypeCacheMiss) X(numOfFileTypeCacheOutOfDate) \
    X(numOfFileTypeCacheNodeWipeOut) X(numOfFileTypeHelpFuncCalled) X(numOfProcessClone) X(numOfProcessCreate)  \
    X(numOfProcessNode) X(numOfProcessQuery) X(numOfProcessQueryMiss) X(numOfProcessMemError)                   \
    X(numOfProcessTerminateNotRecv) X(numOfProcessTerminateNotFound) X(numOfProcessEventBypass)                 \
    X(numOfProcessActive) X(numOfProcessTerminate) X(numOfProcessMaxHashBucketDepth)                            \
    X(numOfProcessAvgHashBucketDepth) X(numOfProcessTerminateCacheHits) X(numOfProcessTerminateCacheMisses)     \
    X(numOfProcessTerminateCacheEvictions) X(numOfProcessTerminateCacheCurrentSize)                             \
    X(procTableConfiguredHashSize) X(procTableConfiguredTerminateCacheSize) X(procTableConfiguredCapacity)      \
    X(numOfHelpFuncCalled) X(numOfWaitInHashCalculation)

void FillModules(ZqaPluginAm::CMetricsEvent &m, const EventDispatchResultMetrics &b)
{
    const ImMetrics &im = b.im.im;
// CMD_COPY is redefined for each section and undefined afterwards, so each expansion writes into
// its own report item.
#define CMD_COPY(name) AssignValue<int64_t>(m.im, m.im.name, im.name);
    QELO_METRICS_IM_COUNTERS(CMD_COPY)
#undef CMD_COPY
    if (im.imEngine != NULL)
        m.im.SetIMEngine(im.imEngine);

    const MetaInvMetrics &mi = b.metainv.metainv;
    // The temporary string lives until the end of the full expression, so its c_str stays valid
    // for the duration of the setter call.
    m.metaInv.SetEngineVersion(FixedText(mi.engineVersion, sizeof(mi.engineVersion)).c_str());
    m.metaInv.SetProcessTableVersion(FixedText(mi.processTableVersion, sizeof(mi.processTableVersion)).c_str());
#define CMD_COPY(name) AssignValue<int64_t>(m.metaInv, m.metaInv.name, (int64_t)mi.name);
    CMD_METAINV_COUNTERS(CMD_COPY)
#undef CMD_COPY

    const char *sensor = b.sensor.sensorReport;
    // When the sensor text is null, an error is logged and the report's sensor field stays unset.
    // Otherwise the whole text is also logged at INFO.
    if (sensor != NULL) {
        QELO_LOG(QELO_LOG_INFO, "Got Sensor Metrics");
        QELO_LOG(QELO_LOG_INFO, "sensor_metrics_data: %s", sensor);
        m.sensor.SetMetricsReport(sensor);
    } else {
        QELO_LOG(QELO_LOG_ERR, "No Sensor Metrics");
    }

    const AcMetrics &ac = b.ac.ac;
    AssignValue<int32_t>(m.ac, m.ac.inventoryBuildStatus, (int32_t)ac.inventoryBuildStatus);
    AssignValue<int64_t>(m.ac, m.ac.inventoryScanTimeStart, ac.inventoryScanTimeStart);
    AssignValue<int64_t>(m.ac, m.ac.inventoryScanTimeEnd, ac.inventoryScanTimeEnd);
#define CMD_COPY(name) AssignValue<int64_t>(m.ac, m.ac.name, ac.name);
    QELO_METRICS_AC_COUNTERS(CMD_COPY)
#undef CMD_COPY
    AssignValue<bool>(m.ac, m.ac.acScanSuccess, ac.acScanSuccess != 0);
    AssignValue<int64_t>(m.ac, m.ac.acScanRetries, ac.acScanRetries);
    AssignValue<int64_t>(m.ac, m.ac.acScanFailedDirs, ac.acScanFailedDirs);
    if (ac.acEngine != NULL)
        m.ac.SetACEngine(ac.acEngine);
}

void FillAntiMalware(ZqaPluginAm::CMetricsEvent &m, const EventDispatchResultMetrics &b)
{
    const AmConfigBlockSections &cfg = b.amConfig;
    const ScanCtrlBlockSections &sc = b.scanctrl;
    ZqaPluginAm::CRTScanConfigurationMetrics &rt = m.am.scanConfiguration.realtimeScan;
    AssignValue<bool>(rt, rt.scanEnabled, cfg.config.scanEnabled != 0);
    rt.SetScanSchedule(FixedText(cfg.config.scanSchedule, sizeof(cfg.config.scanSchedule)).c_str());
    AssignValue<bool>(rt.behaviorMonitor, rt.behaviorMonitor.vaskEnabled, cfg.config.vaskEnabled != 0);
    AssignValue<bool>(rt.behaviorMonitor, rt.behaviorMonitor.vaskReportEnabled, cfg.config.vaskReportEnabled != 0);
    AssignValue<bool>(rt.machineLearning, rt.machineLearning.halvexxFileScanEnabled,
                      cfg.config.halvexxFileScanEnabled != 0);
    ZqaPluginAm::CPatternVersionMetrics &pv = m.am.scanConfiguration.patternVersion;
    pv.SetHxcprVer(FixedText(sc.hxcprVer, sizeof(sc.hxcprVer)).c_str());
    pv.SetHxbmfLocalVer(FixedText(cfg.hxbmfLocalVer, sizeof(cfg.hxbmfLocalVer)).c_str());

    ZqaPluginAm::CMolteEngineMetrics &eng = m.am.molte.molteEngine;
    AssignValue<int32_t>(eng, eng.scanFlag, (int32_t)sc.moltexScanFlag);
    AssignValue<int32_t>(eng, eng.disableReason, (int32_t)sc.moltexDisableReason);
    AssignValue<int32_t>(eng, eng.telemetryEnable, sc.moltexTelemetryEnabled ? 1 : 0);
    eng.SetMetrics(sc.moltexMetrics);
    eng.SetTelemetry(sc.moltexTelemetry);

    OdsScanMetrics ods;
    // The ODS section is found by a byte offset into the block and copied into a local struct, so
    // the offset does not need to be aligned for OdsScanMetrics.
    memcpy(&ods, b.bytes + QELO_METRICS_ODS_BEGIN, sizeof(ods));
    ZqaPluginAm::CODScanLinuxMetricsEvent &o = m.platform.am.odsScan;
    AssignValue<bool>(o, o.mtOdsEnabled, ods.MTODSEnabled != 0);
    AssignValue<int32_t>(o, o.numOfThreadScanCount, ods.numOfThreadScanCount);
    AssignValue<int32_t>(o, o.numOfQueuedTask, ods.numOfQueuedTask);
    AssignValue<int32_t>(o, o.numOfBypassScan, ods.numOfBypassScan);

    ZqaPluginAm::CTelemetryMetricsEvent &t = m.platform.telemetry;
    // Each top-N list is set only when its pointer is non-null.
    if (sc.topNScannedFiles != NULL)
        t.SetTopNScannedFiles(sc.topNScannedFiles);
    if (b.rtHookTopN.topNBusyProcess != NULL)
        t.SetTopNBusyProcess(b.rtHookTopN.topNBusyProcess);
    if (b.rtHookTopN.topNDirPath != NULL)
        t.SetTopNDirPath(b.rtHookTopN.topNDirPath);
}

// The dispatcher's slots map to the report's sub-items by name; their orders differ.
typedef ZqaPluginAm::CMetricsLinuxItemPerf ZqaPluginAm::CProviderLinuxPluginMetricsEvent::*SlotItem;
// Index s holds the report sub-item for dispatcher slot s. The static_assert below fails the build
// if the slot enum is reordered, instead of letting counts land in the wrong sub-item.
const SlotItem kSlotItems[QELO_DISPATCH_METRICS_SLOT_TOTAL] = {
    &ZqaPluginAm::CProviderLinuxPluginMetricsEvent::am,      &ZqaPluginAm::CProviderLinuxPluginMetricsEvent::ac,
    &ZqaPluginAm::CProviderLinuxPluginMetricsEvent::im,      &ZqaPluginAm::CProviderLinuxPluginMetricsEvent::sensor,
    &ZqaPluginAm::CProviderLinuxPluginMetricsEvent::metaInv, &ZqaPluginAm::CProviderLinuxPluginMetricsEvent::bmEngine,
    &ZqaPluginAm::CProviderLinuxPluginMetricsEvent::tavry,   &ZqaPluginAm::CProviderLinuxPluginMetricsEvent::lirn,
};
static_assert(QELO_DISPATCH_METRICS_SLOT_AM == 0 && QELO_DISPATCH_METRICS_SLOT_AC == 1 &&
                  QELO_DISPATCH_METRICS_SLOT_IM == 2 && QELO_DISPATCH_METRICS_SLOT_SENSOR == 3 &&
                  QELO_DISPATCH_METRICS_SLOT_METAINV == 4 && QELO_DISPATCH_METRICS_SLOT_BM == 5 &&
                  QELO_DISPATCH_METRICS_SLOT_TAVRY == 6 && QELO_DISPATCH_METRICS_SLOT_LIRN == 7,
              "slot order of the table above");

void SetSlot(ZqaPluginAm::CMetricsLinuxItemPerf &item, const EventDispatcherSlotMetrics &s)
{
    // Copies the count/time pair and the other_ns count/time pair, each converted to int64.
    item.SetMetrics((int64_t)s.count, (int64_t)s.time_us);
    item.SetOtherNsMetrics((int64_t)s.other_ns_count, (int64_t)s.other_ns_time_us);
}

void FillSection(ZqaPluginAm::CProviderCommonMetrics &dst, const EventDispatcherSlotMetrics &total,
                 const EventDispatcherPluginMetrics *rows, size_t count)
{
    // The section total goes on the section itself; the per-row figures follow below.
    dst.SetMetrics((int64_t)total.count, (int64_t)total.time_us);
    dst.SetOtherNsMetrics((int64_t)total.other_ns_count, (int64_t)total.other_ns_time_us);
    // The loop runs to the smaller of the dispatcher's row count and the report's event count: 10
    // rows into 8 events fills 8.
    for (size_t k = 0; k < count && k < dst.EventCount(); k++) {
        ZqaPluginAm::CProviderLinuxPluginMetricsEvent *ev = dst.Event(k);
        // The slot at index QELO_DISPATCH_METRICS_SLOT_TOTAL holds the row total and goes on the
        // event itself. This indexing needs one more slot than kSlotItems has entries.
        SetSlot(*ev, rows[k].slot[QELO_DISPATCH_METRICS_SLOT_TOTAL]);
        for (size_t s = 0; s < QELO_DISPATCH_METRICS_SLOT_TOTAL; s++)
            SetSlot(ev->*kSlotItems[s], rows[k].slot[s]);
    }
}

void FillDelivery(ZqaPluginAm::CProviderLinuxDeliveryMetrics &dst, const EventProviderFileMetrics &file,
                  const EventProviderProcMetrics &proc, const EventProviderNetMetrics &net)
{
    // Each kind of event brings its own fixed row count from the dispatcher.
    FillSection(dst.fileEvents, file.total, file.rows, QELO_DISPATCH_METRICS_FILE_ROWS);
    FillSection(dst.processEvents, proc.total, proc.rows, QELO_DISPATCH_METRICS_PROC_BLOCK_ROWS);
    FillSection(dst.networkEvents, net.total, net.rows, QELO_DISPATCH_METRICS_NET_ROWS);
}

void FillEventProvider(ZqaPluginAm::CMetricsEvent &m, const EventDispatchResultMetrics &b)
{
    const EventDispatcherBlockSections &d = b.dispatcher;
    // The sync and async deliveries are filled from separate file, process and network blocks.
    FillDelivery(m.platform.eventProvider.sync, d.syncFile, d.syncProc, d.syncNet);
    FillDelivery(m.platform.eventProvider.async, d.asyncFile, d.asyncProc, d.asyncNet);
}

// VmSize and VmRSS of this process, in kB; false when the status cannot be read.
bool ReadMemory(int32_t *virtualKb, int32_t *physicalKb, bool *opened)
{
    *virtualKb = *physicalKb = 0;
    // The "e" flag opens the file with close-on-exec, so a child process started later does not
    // inherit the descriptor.
    FILE *fp = fopen("/proc/self/status", "re");
    *opened = fp != NULL;
    if (fp == NULL)
        return false;
    char line[512];
    int found = 0;
    while (fgets(line, sizeof(line), fp) != NULL) {
        long kb;
        // Only the %ld conversion is counted, so "VmSize:\t 123456 kB" gives 123456. The Vm lines
        // can come in either order.
        if (sscanf(line, "VmSize: %ld kB", &kb) == 1) {
            *virtualKb = (int32_t)kb;
            // Bit 1 marks VmSize and bit 2 marks VmRSS; found == 3 means both were read.
            found |= 1;
        } else if (sscanf(line, "VmRSS: %ld kB", &kb) == 1) {
            *physicalKb = (int32_t)kb;
            found |= 2;
        }
    }
    fclose(fp);
    // If either value is missing, both are zeroed, so a half-read pair is never reported.
    if (found != 3) {
        *virtualKb = *physicalKb = 0;
        return false;
    }
    return true;
}

void FillThreadPools(ZqaPluginAm::CPlatformSpecifiedThreadPoolEvent &tp)
{
    qelo_ctx *ctx = get_qelo_ctx();
    // Without a context, nothing in tp is set.
    if (ctx == NULL)
        return;
    AssignValue<int32_t>(tp, tp.maxConcurrentEventCount, qelo_max_event);
    AssignValue<int32_t>(tp, tp.concurrentEventCount, __atomic_load_n(&ctx->concurrentEventCount, __ATOMIC_RELAXED));
    AssignValue<int32_t>(tp, tp.dropEventCount, qelo_atomic_read_32(&ctx->dropEventCount));
    AssignValue<int32_t>(tp, tp.mode, qelo_thread_pool_mode);
    struct Pool {
        ZqaPluginAm::CPlatformSpecifiedThreadPoolObject &obj;
        GThreadPool *pool;
        qelo_pool_stat &stat;
        int32_t min, max;
    };
    // p arrives by const reference, but its members are references, so the lambda can still write
    // into the report object.
    auto fill = [](const Pool &p) {
        AssignValue<int64_t>(p.obj, p.obj.totalDequeueCount, qelo_atomic_read_64(&p.stat.count));
        AssignValue<int64_t>(p.obj, p.obj.totalDequeueTimeInUs, qelo_atomic_read_64(&p.stat.total_wait_us));
        AssignValue<int32_t>(p.obj, p.obj.minAllowedThreads, p.min);
        AssignValue<int32_t>(p.obj, p.obj.maxAllowedThreads, p.max);
        // currentThreads is filled from g_thread_pool_get_max_threads, the pool's configured
        // maximum; a NULL pool gives 0.
        AssignValue<int32_t>(p.obj, p.obj.currentThreads, p.pool != NULL ? g_thread_pool_get_max_threads(p.pool) : 0);
        AssignValue<int32_t>(p.obj, p.obj.unprocessedDataCount,
                             p.pool != NULL ? (int32_t)g_thread_pool_unprocessed(p.pool) : 0);
    };
    // Mode 1 reports two pools with fixed limits of 8 to 64 and 8 to 32. Any other mode reports
    // three pools whose minimum and maximum both equal their configured thread counts.
    if (qelo_thread_pool_mode == 1) {
        fill({tp.syncThreadPool, ctx->syncThreadPool, ctx->syncThreadPoolStat, 8, 64});
        fill({tp.asyncThreadPool, ctx->asyncThreadPool, ctx->asyncThreadPoolStat, 8, 32});
    } else {
        fill({tp.syncProcessThreadPool, ctx->syncProcessThreadPool, ctx->syncProcessThreadPoolStat,
              qelo_sync_process_tp_cnt, qelo_sync_process_tp_cnt});
        fill({tp.syncFileThreadPool, ctx->syncFileThreadPool, ctx->syncFileThreadPoolStat, qelo_sync_file_tp_cnt,
              qelo_sync_file_tp_cnt});
        fill({tp.asyncCommonThreadPool, ctx->asyncCommonThreadPool, ctx->asyncCommonThreadPoolStat,
              qelo_async_common_tp_cnt, qelo_async_common_tp_cnt});
    }
    // The single-thread pool is reported in every mode, with limits of 1 and 1.
    fill({tp.singleThreadPool, ctx->singleThreadPool, ctx->singleThreadPoolStat, 1, 1});
}

}  // namespace

void get_qelo_process_status_metrics(ZqaPluginAm::CPlatformSpecifiedProcessStatusMetricsEvent &ps)
{
    int32_t pid = (int32_t)getpid(), ppid = (int32_t)getppid();
    // Divided by 1024 for the kB field: a limit of 1,048,576 gives 1024.
    int32_t limitKb = qelo_mem_limit / 1024;
    int32_t virtualKb, physicalKb;
    bool opened;
    // opened tells a failure to open apart from a failure to parse. In both cases both sizes are
    // 0.
    if (!ReadMemory(&virtualKb, &physicalKb, &opened)) {
        if (opened)
            QELO_LOG(QELO_LOG_ERR, "[QELO_PROC_STATUS] Convert memory metrics failed");
        else
            QELO_LOG(QELO_LOG_ERR, "[QELO_PROC_STATUS] Execute memory metrics command failed");
    }
    RaiseMax(&g_maxVirtualKb, virtualKb);
    RaiseMax(&g_maxPhysicalKb, physicalKb);
    // Re-read after raising, because another command thread may have raised the maxima further in
    // the meantime.
    int32_t maxVirtualKb = __atomic_load_n(&g_maxVirtualKb, __ATOMIC_SEQ_CST);
    int32_t maxPhysicalKb = __atomic_load_n(&g_maxPhysicalKb, __ATOMIC_SEQ_CST);
    qelo_restart_reason_count_t restarts;
    if (!QELOStates::GetInstance().GetRestartReasonCount(restarts)) {
        QELO_LOG(QELO_LOG_ERR, "Get restart reason count failed");
        // The counters are zeroed when they cannot be read, so the report shows 0 restarts instead
        // of uninitialised memory.
        memset(&restarts, 0, sizeof(restarts));
    }
    AssignValue<int32_t>(ps, ps.pid, pid);
    AssignValue<int32_t>(ps, ps.ppid, ppid);
    // The thread and heap fields are always reported as 0 here.
    AssignValue<int32_t>(ps, ps.threads, 0);
    AssignValue<int32_t>(ps, ps.heapMemLimitSizeInKb, limitKb);
    AssignValue<int32_t>(ps, ps.heapMemAllocatedSizeInKb, 0);
    AssignValue<int32_t>(ps, ps.heapMemAllocatedMaxSizeInKb, 0);
    AssignValue<int32_t>(ps, ps.heapMemAllocatedInUsedSizeInKb, 0);
    AssignValue<int32_t>(ps, ps.heapMemFreedSizeInKb, 0);
    AssignValue<int32_t>(ps, ps.virtualMemSizeInKb, virtualKb);
    AssignValue<int32_t>(ps, ps.physicalMemSizeInKb, physicalKb);
    AssignValue<int32_t>(ps, ps.virtualMemMaxSizeInKb, maxVirtualKb);
    AssignValue<int32_t>(ps, ps.physicalMemMaxSizeInKb, maxPhysicalKb);
    AssignValue<int32_t>(ps, ps.outOfMemRestartCount, (int32_t)restarts.oom);
    AssignValue<int32_t>(ps, ps.cmdThreadHangedRestartCount, (int32_t)restarts.ipc_hang);
    AssignValue<int32_t>(ps, ps.threadPoolModeChangedRestartCount, (int32_t)restarts.change_thread_pool);
    QELO_LOG(QELO_LOG_DEBUG, "[QELO_PROC_STATUS] %d, %d, %d, %d, %d, %d, %d, %d, %d, %d, %d, %d", pid, ppid, 0,
             virtualKb, maxVirtualKb, physicalKb, maxPhysicalKb, limitKb, (int)restarts.oom, (int)restarts.ipc_hang,
             (int)restarts.change_thread_pool, 0);
}

int am_get_metrics(ZqaPluginAm::CMetricsEvent &m)
{
    // Returns -1 without sending anything when should_execute_ipc_command refuses the command.
    if (!should_execute_ipc_command(__func__))
        return -1;
    QELO_LOG(QELO_LOG_INFO, "am_get_metrics");
    qelo_event *event =
        cmd_event_new(QELO_EVENT_DISPATCHER, QELO_EVENT_CMD_HANDLER, QELO_EVENT_DISPATCHER_GET_METRICS, NULL, 0, free);
    if (event == NULL) {
        QELO_LOG(QELO_LOG_ERR, "Allocate event failed");
        return -1;
    }
    // Every exit after the event is created releases it, including this failure path.
    EventDispatchResult *block = cmd_attach_dispatch_result(event, QELO_DISPATCH_RESULT_TYPE_METRICS);
    if (block == NULL) {
        QELO_LOG(QELO_LOG_ERR, "Can not allocate event dispatch result for QELO_DISPATCH_RESULT_TYPE_METRICS");
        qelo_event_release(event);
        return -1;
    }
    // The send is synchronous, so the block has been filled by the time it returns.
    int rc = send_qelo_event_sync(event);
    if (rc != 0) {
        QELO_LOG(QELO_LOG_ERR, "Send event for QELO_EVENT_DISPATCHER_GET_METRICS failed, rc=%d", rc);
        qelo_event_release(event);
        return -1;
    }
    // The block is read only while it still is the one created above, whole.
    block = static_cast<EventDispatchResult *>(event->result);
    // An invalid block returns 0 and leaves the report unfilled.
    if (!IsValidEventDispatchResult(block, QELO_DISPATCH_RESULT_TYPE_METRICS)) {
        qelo_event_release(event);
        return 0;
    }
    // b points into the event's memory, so every read of it must come before the release at the
    // end.
    const EventDispatchResultMetrics &b = *static_cast<const EventDispatchResultMetrics *>(block->data);

    // ZqspState is always reported as 0.
    AssignValue<int64_t>(m, m.ZqspState, 0);
    AssignValue<int64_t>(m, m.startTimeInUs, (int64_t)qelo_started_time_us);
    // The current time is converted from ns to us to match startTimeInUs.
    AssignValue<int64_t>(m, m.currentTimeInUs, (int64_t)QELOTimeNsToUs(QELOTimeGetTimeStampNS()));
    FillModules(m, b);
    FillAntiMalware(m, b);
    FillEventProvider(m, b);
    get_qelo_process_status_metrics(m.platform.processStatus);
    FillThreadPools(m.platform.threadPoolEvent);
    cmd_handler_ipc_info_t ipc;
    // This walk also logs every command thread and may log at CRIT. Only the two counts are
    // copied; shouldRestart is not reported.
    get_qelo_ipc_cmd_thread_info(ipc);
    ZqaPluginAm::CPlatformSpecifiedIPCStatusEvent &is = m.platform.ipcStatus;
    AssignValue<int32_t>(is, is.numOfActiveCmdThreads, (int32_t)ipc.numOfActiveCmdThreads);
    AssignValue<int32_t>(is, is.numOfActiveCmdThreadsOverTimeout, (int32_t)ipc.numOfActiveCmdThreadsOverTimeout);
    // Released only after the last read of b.
    qelo_event_release(event);
    return 0;
}
