// Data types from the metadata module, for scans set to take them from its file-type cache.
#include "metainvUtil.h"
#include "scanctrl_am_engine.h"
#include "scanctrl_am_engine_internal.h"

// Asks the metadata module's file-type cache for a file's type and subtype. A nonzero query code
// is returned after logging, and the outputs are untouched; on success each non-NULL output is
// written and 0 returned.
extern "C" int am_engine_metainv_filetype_query(KxC ctx, qelo_ioplugin *plugin, qelo_scan_result *result,
                                                const char *path, int inv_operation, int *type, int *subtype)
{
    KxC kxc = ctx;
    // The user data carries the address of a local copy of ctx, valid only during this call.
    MetaUtilUserData_t user = {plugin, reinterpret_cast<void **>(&kxc)};
    MetaUtilQueryOption_t option = {};
    option.queryFlags = ZQINV_QUERY_FILE_TYPE;
    option.invOperation = (uint32_t)inv_operation;
    // Without a result, the owner, size and modification time are sent as NULL and 0.
    option.ownerId = result != NULL ? result->vm_id : NULL;
    option.path = path;
    option.size = result != NULL ? result->file_size : 0;
    // The result's detection_context_2 is sent as the modification time.
    option.mtime = result != NULL ? (uint64_t)result->detection_context_2 : 0;
    MetaInvUtil util;
    util.SetPrivateUserData(user);
    util.SetQueryOption(option);
    int rc = util.QueryMeta();
    if (rc != 0) {
        QELO_LOG(QELO_LOG_ERR, "QueryMeta failed: %d path=%s", rc, path != NULL ? path : "");
        return rc;
    }
    int major = 0, minor = 0;
    rc = util.GetFileType(&major, &minor);
    if (rc != 0) {
        QELO_LOG(QELO_LOG_ERR, "GetFileType failed: %d path=%s", rc, path != NULL ? path : "");
        return rc;
    }
    if (type != NULL)
        *type = major;
    if (subtype != NULL)
        *subtype = minor;
    return 0;
}
