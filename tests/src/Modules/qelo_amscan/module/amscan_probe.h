// Probe modules for the scan scheduling module's tests, one library per module id (scan control, the
// on-demand scan module, the real-time hook, the event dispatcher, and a listener of the real-time status
// events). Each hands every delivery to the test's script, whose address it takes from the module argument
// "script=<hex address>" (module and test program share one process), and registers at start with the
// dispatcher for the items the script lists for its id.
#ifndef AMSCAN_PROBE_H
#define AMSCAN_PROBE_H

#include <functional>
#include <vector>

#include "qelo_common.h"
#include "qelo_event_dispatch.h"

struct AmscanProbeScript {
    // Called with the probe's module id and the delivered event; its return is receive_event's.
    std::function<int(uint32_t, qelo_event *)> onEvent;
    // Items that the probe of this id registers at start.
    uint32_t listenerId = 0;
    std::vector<EventDispatchRegisterItem> listen;
};

#endif
