// The operation gate and the appliance status answer.
#include "cmd_operations.h"

#include "am_status.h"
#include "cmd_handler.h"
#include "qelo_log.h"
#include "qelo_module_mgr.h"

bool should_execute_ipc_command(const char *name)
{
    int32_t stop;
    {
        std::lock_guard<std::mutex> lock(g_stop_mutex);
        // The flag is read under g_stop_mutex, and the lock is released before logging, so the
        // warning line never holds it.
        stop = __atomic_load_n(&am_cmd_handler_stop, __ATOMIC_SEQ_CST);
    }
    // Any nonzero stop value refuses the command; callers turn false into their -1 result.
    if (stop != 0) {
        QELO_LOG(QELO_LOG_WARNING, "cmd_handler - Ingore %s() since QELO is not at ready state", name);
        return false;
    }
    return true;
}

int am_get_zqva_status(ZqaPluginAm::CZqvaStatus &answer)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    QELO_LOG(QELO_LOG_NOTICE, "%s(master agent) doing", __func__);
    answer.zqamModulesReady = ModuleMgr::GetInstance()->ActiveModulesReady();
    // Marks the readiness field as not null so that it is carried in the answer.
    answer.SetAttributeNull(&answer.zqamModulesReady, false);
    QELO_LOG(QELO_LOG_NOTICE, "%s(master agent) done", __func__);
    return 0;
}
