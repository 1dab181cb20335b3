// The scan scheduling module's real-time scan configuration functions: AmscanConfigGenerateFromVMConfig,
// AmscanConfigGenerateFilter, AmscanConfigCopyStringList, AmscanConfigDump, AmscanConfigFree,
// AmscanConfigFreeFilter and AmscanConfigFreeStringList (see scan_config_builder.h for what each does).
#ifndef AMSCAN_CONFIG_H
#define AMSCAN_CONFIG_H

#include "scan_config_builder.h"

#ifdef __cplusplus
extern "C" {
#endif

QELO_SCAN_CONFIG_DECLARE(AmscanConfig)

#ifdef __cplusplus
}
#endif

#endif
