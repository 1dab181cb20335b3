#include "tavryUtil.h"

#include <stdlib.h>
#include <string.h>

#include "qelo_common.h"
#include "qelo_log.h"

#define TAVRY_LOG(level, fmt, ...) QELO_LOG(level, "[TAVRYUTIL] " fmt, ##__VA_ARGS__)

namespace {

// A request to the prevalence module from the main module's id; the caller names the failure in the log.
qelo_event *NewRequest(uint32_t event_id, size_t payload_size, const char *caller)
{
    qelo_event *event = qelo_event_alloc(payload_size);
    if (event == NULL) {
        TAVRY_LOG(QELO_LOG_ERR, "%s: qelo_event_alloc() failed", caller);
        return NULL;
    }
    event->destination = QELO_EVENT_TAVRY;
    event->source = QELO_EVENT_MAIN;
    event->event_id = event_id;
    return event;
}

}  // namespace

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
    static TavryUtil instance;
    return &instance;
}

bool TavryUtil::GetVersion(std::string &out)
{
    qelo_event *event = NewRequest(QELO_EVENT_TAVRY_GET_VERSION, 0, "GetVersion");
    if (event == NULL)
        return false;
    int rc = send_qelo_event_sync(event);
    if (rc == 0 && event->result != NULL && event->result_size > 0) {
        const char *text = static_cast<const char *>(event->result);
        out.assign(text, strnlen(text, (size_t)event->result_size));
        TAVRY_LOG(QELO_LOG_INFO, "tavry version: %s", out.c_str());
        qelo_event_release(event);
        return true;
    }
    qelo_event_release(event);
    TAVRY_LOG(QELO_LOG_ERR, "GetVersion: send_qelo_event_sync() failed, rc=%d", rc);
    return false;
}

bool TavryUtil::GetFileRating(TavryXMLResult &result, const char *guid, const unsigned char *sha1,
                              const unsigned char *md5)
{
    qelo_event *event = NewRequest(QELO_EVENT_TAVRY_GET_FILE_RATING, TAVRY_RATE_REQUEST_SIZE, "GetFileRating");
    if (event == NULL)
        return false;
    event->payload_destructor = free;
    unsigned char *payload = static_cast<unsigned char *>(event->payload);  // zero-filled by the allocation
    if (guid != NULL)
        memcpy(payload, guid, strnlen(guid, TAVRY_RATE_REQUEST_GUID_SIZE - 1));
    if (sha1 != NULL)
        memcpy(payload + TAVRY_RATE_REQUEST_SHA1_OFFSET, sha1, 20);
    if (md5 != NULL)
        memcpy(payload + TAVRY_RATE_REQUEST_MD5_OFFSET, md5, 16);
    int rc = send_qelo_event_sync(event);
    bool ok = false;
    if (rc == 0 && event->result != NULL && event->result_size > 0) {
        const char *text = static_cast<const char *>(event->result);
        std::string doc(text, strnlen(text, (size_t)event->result_size));
        if (result.ParseResult(doc.c_str())) {
            TAVRY_LOG(QELO_LOG_INFO, "GetFileRating: done");
            ok = true;
        } else {
            TAVRY_LOG(QELO_LOG_ERR, "GetFileRating: ParseResult failed");
        }
    } else {
        TAVRY_LOG(QELO_LOG_ERR, "GetFileRating: send_qelo_event_sync() failed, rc=%d", rc);
    }
    qelo_event_release(event);
    return ok;
}

void TavryUtil::FreeTavryFeedbackRequest(void *request)
{
    qelo_tavry_feedback_request_s *req = static_cast<qelo_tavry_feedback_request_s *>(request);
    if (req == NULL)
        return;
    free(req->path);
    free(req);
}

bool TavryUtil::SendTavryFeedbackRequest(const char *path, KxIOPlugIn *plugin)
{
    qelo_event *event = NewRequest(QELO_EVENT_TAVRY_FEEDBACK, sizeof(qelo_tavry_feedback_request_s), "SendTavryFeedbackRequest");
    if (event == NULL)
        return false;
    event->payload_destructor = FreeTavryFeedbackRequest;
    qelo_tavry_feedback_request_s *req = static_cast<qelo_tavry_feedback_request_s *>(event->payload);
    if (path != NULL)
        req->path = strdup(path);
    bool sent = false;
    if (req->path != NULL && plugin != NULL) {
        req->plugin = plugin;
        int rc = send_qelo_event_sync(event);
        if (rc != 0)
            TAVRY_LOG(QELO_LOG_ERR, "SendTavryFeedbackRequest: send_qelo_event_sync() failed, rc=%d", rc);
        sent = true;
    }
    TAVRY_LOG(QELO_LOG_INFO, "SendTavryFeedbackRequest: done");
    qelo_event_release(event);
    return sent;
}
