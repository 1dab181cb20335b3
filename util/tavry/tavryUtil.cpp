/*
 * A singleton client for the prevalence module: construction only logs, and GetVersion sends one
 * synchronous version event and copies its result text.
 */
#include "tavryUtil.h"

#include <string.h>

#include "qelo_common.h"
#include "qelo_log.h"

#define TAVRY_LOG(level, fmt, ...) QELO_LOG(level, "[TAVRYUTIL] " fmt, ##__VA_ARGS__)

TavryUtil::TavryUtil()
{
    Initialize();
}

void TavryUtil::Initialize()
{
    TAVRY_LOG(QELO_LOG_INFO, "Initialize() done");
}

TavryUtil *TavryUtil::GetInstance()
{
    // A function-local static is built once, on the first call, and C++11 makes that first
    // construction thread-safe.
    static TavryUtil instance;
    return &instance;
}

bool TavryUtil::GetVersion(std::string &out)
{
    qelo_event *event = qelo_event_alloc(0);
    if (event == NULL) {
        TAVRY_LOG(QELO_LOG_ERR, "GetVersion: qelo_event_alloc() failed");
        return false;
    }
    event->destination = QELO_EVENT_TAVRY;
    event->source = QELO_EVENT_MAIN;
    event->event_id = QELO_EVENT_TAVRY_GET_VERSION;
    int rc = send_qelo_event_sync(event);
    // Success needs all three: a zero send status, a non-null result and a positive size; any
    // other case leaves out as it was.
    if (rc == 0 && event->result != NULL && event->result_size > 0) {
        const char *text = static_cast<const char *>(event->result);
        // strnlen caps the copy at result_size, so a result with no terminating NUL is read no
        // further than its stated size.
        out.assign(text, strnlen(text, (size_t)event->result_size));
        TAVRY_LOG(QELO_LOG_INFO, "tavry version: %s", out.c_str());
        qelo_event_release(event);
        return true;
    }
    qelo_event_release(event);
    TAVRY_LOG(QELO_LOG_ERR, "GetVersion: send_qelo_event_sync() failed, rc=%d", rc);
    return false;
}
