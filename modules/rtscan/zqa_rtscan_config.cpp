// The shared configuration builder, exported under this module's names.
#include "zqa_rtscan_config.h"

extern "C" {
QELO_SCAN_CONFIG_DEFINE(RTScanConfig)
}
