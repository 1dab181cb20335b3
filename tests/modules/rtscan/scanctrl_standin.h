// Stand-in for scan control's handling of the dispatcher's file-scan events, which is not built yet: a
// module at scan control's id (0x47d000) that registers with the real dispatcher for the file-scan ids
// (0x119005, 0x119014, 0x11901b and the real-time hook ids, synchronous and asynchronous deliveries) and
// hands every delivery to the test's function. The test passes the address of its script in the module
// argument "script=<hex address>"; the module and the test program share one process. When scan control
// handles these events itself, tests load it in place of this module.
//
// Built again at other module ids (STANDIN_ID: the full scan module 0x232000, the command handler
// 0x132000, application control 0x525800) it registers nothing and hands the test every event addressed
// to it, so the on-demand scan module's reports can be checked in-process.
#ifndef RTSCAN_SCANCTRL_STANDIN_H
#define RTSCAN_SCANCTRL_STANDIN_H

#include <functional>

#include "qelo_common.h"

struct ScanctrlStandinScript {
    std::function<void(qelo_event *)> onEvent;
};

#endif
