// Placeholder until the metadata query client lands: the query reports failure and leaves the types.
#include "scanctrl_am_engine.h"

extern "C" int am_engine_metainv_filetype_query(KxC, qelo_ioplugin *, qelo_scan_result *, const char *, int, int *,
                                                int *)
{
    return 4;
}
