// The regions of the metrics block that the on-demand scan module and scan control write, as the report
// reads them. Their writers declare them beside the dispatcher's sections in qelo_event_dispatch.h; these
// declarations stand in until then, pinned to the same offsets, and live in a namespace of their own so
// that they can never clash with the writers' names.
#ifndef CMD_METRICS_SECTIONS_H
#define CMD_METRICS_SECTIONS_H

#include <stddef.h>
#include <stdint.h>

#include "qelo_event_dispatch.h"

namespace cmd_metrics_sections {

#define CMD_METRICS_ODS_BEGIN 312
struct OdsMetrics {
    uint8_t mtOdsEnabled;
    int32_t numOfThreadScanCount;
    int32_t numOfQueuedTask;
    int32_t numOfBypassScan;
};

struct OdsBlock {
    unsigned char before[CMD_METRICS_ODS_BEGIN];
    OdsMetrics ods;
    unsigned char after[QELO_METRICS_BLOCK_SIZE - CMD_METRICS_ODS_BEGIN - sizeof(OdsMetrics)];
};

// Scan control: its pattern version, its top scanned files (owned text) and the engine's state with its
// two owned texts.
#define CMD_METRICS_HXCPR_VER 18685
#define CMD_METRICS_TOPN_SCANNED_FILES 18752
#define CMD_METRICS_ENGINE_BEGIN 18784
struct ScanEngineMetrics {
    uint32_t scanFlag;
    uint32_t disableReason;
    uint8_t telemetryEnable;
    char *metrics;
    char *telemetry;
};

struct ScanControlBlock {
    unsigned char before[CMD_METRICS_HXCPR_VER];
    char hxcprVer[32];
    unsigned char gap1[CMD_METRICS_TOPN_SCANNED_FILES - CMD_METRICS_HXCPR_VER - 32];
    char *topNScannedFiles;
    unsigned char gap2[CMD_METRICS_ENGINE_BEGIN - CMD_METRICS_TOPN_SCANNED_FILES - sizeof(char *)];
    ScanEngineMetrics engine;
    unsigned char after[QELO_METRICS_BLOCK_SIZE - CMD_METRICS_ENGINE_BEGIN - sizeof(ScanEngineMetrics)];
};

static_assert(offsetof(OdsBlock, ods) == 312 && offsetof(OdsBlock, ods.numOfThreadScanCount) == 316 &&
                  offsetof(OdsBlock, ods.numOfQueuedTask) == 320 && offsetof(OdsBlock, ods.numOfBypassScan) == 324 &&
                  sizeof(OdsBlock) == QELO_METRICS_BLOCK_SIZE,
              "on-demand scan region");
static_assert(offsetof(ScanControlBlock, hxcprVer) == 18685 && offsetof(ScanControlBlock, topNScannedFiles) == 18752 &&
                  offsetof(ScanControlBlock, engine.scanFlag) == 18784 &&
                  offsetof(ScanControlBlock, engine.disableReason) == 18788 &&
                  offsetof(ScanControlBlock, engine.telemetryEnable) == 18792 &&
                  offsetof(ScanControlBlock, engine.metrics) == 18800 &&
                  offsetof(ScanControlBlock, engine.telemetry) == 18808 &&
                  sizeof(ScanControlBlock) == QELO_METRICS_BLOCK_SIZE,
              "scan control region");

inline const OdsBlock &Ods(const EventDispatchResultMetrics &m)
{
    return *reinterpret_cast<const OdsBlock *>(m.bytes);
}

inline const ScanControlBlock &ScanControl(const EventDispatchResultMetrics &m)
{
    return *reinterpret_cast<const ScanControlBlock *>(m.bytes);
}

}  // namespace cmd_metrics_sections

#endif
