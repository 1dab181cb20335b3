#include "scanctrl_am_sap.h"

#include "qelo_log.h"
#include "sapscan_tables.h"
#include "scanctrl_am_engine.h"
#include "scanctrl_engine_iface.h"
#include "scanctrl_settings.h"

namespace {

// Data type and subtype of a file whose type could not be had.
constexpr int32_t kTypeUnknown = -2;

}  // namespace

int am_engine_sap_init(void)
{
    return sapscan_scan_init();
}

void am_engine_sap_fini(void)
{
    sapscan_scan_fini();
}

int am_engine_check_mime_type(KxC ctx, qelo_ioplugin *io, qelo_scan_result *result)
{
    if (!result)
        return 0;
    result->true_type = kTypeUnknown;
    result->sub_true_type = kTypeUnknown;
    if (sctrl_filetype_cache_enable) {
        // A failed query leaves the two fields as they are.
        am_engine_metainv_filetype_query(ctx, io, result, result->target, 1, &result->true_type,
                                         &result->sub_true_type);
    } else {
        KxDataType dt = {0, 0};
        int rc = KxResourceDataType(ctx, scanctrl_engine_plugin(io), KxRESTYPE_IOPLUGIN, 0, 0, &dt);
        if (rc < 0) {
            QELO_LOG(QELO_LOG_NOTICE, "KxResourceDataType() failed: %d", rc);
        } else {
            result->true_type = dt.dt_Type;
            result->sub_true_type = dt.dt_SubType;
        }
    }
    QELO_LOG(QELO_LOG_DEBUG, "am_engine_check_dtype() doing: dt_type(%d,%d) path[%s]", result->true_type,
             result->sub_true_type, result->target ? result->target : "");
    return 0;
}

int am_engine_scan_active_content(qelo_ioplugin *io, qelo_scan_result *result)
{
    (void)io;
    (void)result;
    return 0;
}
