// The real-time scan configuration builder, exported by this module under its own names:
// RTScanConfigGenerateFromVMConfig, RTScanConfigGenerateFilter, RTScanConfigCopyStringList, RTScanConfigDump,
// RTScanConfigFree, RTScanConfigFreeFilter and RTScanConfigFreeStringList (see scan_config_builder.h).
#ifndef ZQA_RTSCAN_CONFIG_H
#define ZQA_RTSCAN_CONFIG_H

#include "scan_config_builder.h"

#ifdef __cplusplus
extern "C" {
#endif

QELO_SCAN_CONFIG_DECLARE(RTScanConfig)

#ifdef __cplusplus
}
#endif

#endif
