// The scan control module's record of the files scanned most often: ranked by count, 1000 entries.
#ifndef SCANCTRL_TOPN_H
#define SCANCTRL_TOPN_H

#include "qelo_lrucache.h"

#define SCANCTRL_TOPN_CAPACITY 1000
#define SCANCTRL_TOPN_TYPE 1

// Built when the module's library is loaded, destroyed when it is unloaded.
extern QELOTopNScannedFilesCache topNScannedFiles;

#endif
