/*
 * Matches a path against a wildcard pattern list. For a process path found excluded, it posts an
 * asynchronous dispatcher event carrying a new process exclusion record.
 */
#include "exception_util.h"

#include "exception_info_proc.h"
#include "qelo_common.h"
#include "qelo_event_exception.h"
#include "qelo_log.h"
#include "quarn.h"

int ExceptionUtil::WildcardExceptMatch(const std::vector<std::string> &patterns, const char *path)
{
    // Patterns are tried in list order and the first match decides; each try is logged at debug
    // level.
    if (path == NULL || patterns.empty())
        return EXCEPTION_MATCH_NOT_EXCLUDED;
    for (size_t i = 0; i < patterns.size(); i++) {
        const char *pattern = patterns[i].c_str();
        QELO_LOG(QELO_LOG_DEBUG, "[Except] %s(%d)[%s]", "exception_list_array:", (int)i, pattern);
        if (match_wildcard_utf8(pattern, path) != 0) {
            QELO_LOG(QELO_LOG_DEBUG, "MATCH - target string %s, filter %s", path, pattern);
            return EXCEPTION_MATCH_EXCLUDED;
        }
    }
    return EXCEPTION_MATCH_NOT_EXCLUDED;
}

void ExceptionUtil::SetExclPathToKernel(const char *path, int status, int type)
{
    // Any other status or type returns without sending anything.
    if (status != EXCEPTION_MATCH_EXCLUDED || type != EXCEPTION_TYPE_PROC)
        return;
    qelo_exclusion_path *record = qelo_exclusion_path_new(QELO_EXCLUSION_TYPE_PROCESS, path);
    if (record == NULL)
        return;
    // The event takes over the record through payload_destructor, so the record is freed here only
    // when the event cannot be allocated.
    qelo_event *event = qelo_event_alloc(0);
    if (event == NULL) {
        bm_exclusion_delete(record);
        return;
    }
    event->destination = QELO_EVENT_DISPATCHER;
    event->source = QELO_EVENT_EXCEPTION;
    event->event_id = QELO_EVENT_DISPATCHER_SET_EXCLUSION_PATH;
    event->payload = record;
    event->payload_size = sizeof(*record);
    event->payload_destructor = bm_exclusion_delete;
    send_qelo_event_async(event);
    qelo_event_release(event);
    QELO_LOG(QELO_LOG_INFO, "[Except] Set process exclusion path to kernel: %s", path);
}
