// The prevalence query client (libqelo_utilTavry): other daemon modules ask the prevalence module
// (0x44b000) through it, without knowing its events. Each request is one synchronous event from the main
// module's id; the answer comes back in the event's result.
#ifndef TAVRY_UTIL_H
#define TAVRY_UTIL_H

#include <stdint.h>

#include <string>

#include "tavry_xml_result.h"

struct KxIOPlugIn;

#define TAVRYUTIL_API __attribute__((visibility("default")))

// Payload of the feedback event: the caller's plug-in and an own copy of the path.
typedef struct qelo_tavry_feedback_request_s {
    KxIOPlugIn *plugin;
    char *path;
} qelo_tavry_feedback_request_s;
static_assert(sizeof(qelo_tavry_feedback_request_s) == 16, "feedback request");

// The 0x44b002 request: GUID text (zero-ended, at most 47 characters), SHA-1 at 48, MD5 at 68.
#define TAVRY_RATE_REQUEST_SIZE 84
#define TAVRY_RATE_REQUEST_GUID_SIZE 48
#define TAVRY_RATE_REQUEST_SHA1_OFFSET 48
#define TAVRY_RATE_REQUEST_MD5_OFFSET 68

class TAVRYUTIL_API TavryUtil {
public:
    // The process's one instance, made on first use.
    static TavryUtil *GetInstance();

    // The rating engine's version text; false (out unchanged) when the prevalence module gave none.
    bool GetVersion(std::string &out);

    // Rates a file by its digests (sha1: 20 bytes, md5: 16 bytes, either may be null) for the machine of
    // guid (at most 47 characters are sent); true when a result document came back and was parsed.
    bool GetFileRating(TavryXMLResult &result, const char *guid, const unsigned char *sha1, const unsigned char *md5);
    // Sends the feedback request for path; true when it was sent (the prevalence module does not serve it).
    bool SendTavryFeedbackRequest(const char *path, KxIOPlugIn *plugin);
    // Payload destructor of the feedback request: the path copy, then the record; null is ignored.
    static void FreeTavryFeedbackRequest(void *request);

    TavryUtil(const TavryUtil &) = delete;
    TavryUtil &operator=(const TavryUtil &) = delete;

private:
    TavryUtil();
    void Initialize();
};

#endif
