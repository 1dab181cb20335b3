// The module's top-N scanned-files cache.
#include "scanctrl_topn.h"

QELOTopNScannedFilesCache topNScannedFiles(SCANCTRL_TOPN_CAPACITY, SCANCTRL_TOPN_TYPE);
