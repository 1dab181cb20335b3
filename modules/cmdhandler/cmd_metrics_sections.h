// The region of the metrics block that the on-demand scan module writes, as the report reads it. Its
// writer declares it beside the other sections in qelo_event_dispatch.h; this declaration stands in until
// then, pinned to the same offsets, in a namespace of its own so that it can never clash with the
// writer's names.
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

static_assert(offsetof(OdsBlock, ods) == 312 && offsetof(OdsBlock, ods.numOfThreadScanCount) == 316 &&
                  offsetof(OdsBlock, ods.numOfQueuedTask) == 320 && offsetof(OdsBlock, ods.numOfBypassScan) == 324 &&
                  sizeof(OdsBlock) == QELO_METRICS_BLOCK_SIZE,
              "on-demand scan region");

inline const OdsBlock &Ods(const EventDispatchResultMetrics &m)
{
    return *reinterpret_cast<const OdsBlock *>(m.bytes);
}

}  // namespace cmd_metrics_sections

#endif
