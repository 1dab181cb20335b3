// The prevalence query client (libqelo_utilTavry): other daemon modules ask the prevalence module
// (0x44b000) through it, without knowing its events. Each request is one synchronous event from the main
// module's id; the answer comes back in the event's result.
#ifndef TAVRY_UTIL_H
#define TAVRY_UTIL_H

#include <string>

#define TAVRYUTIL_API __attribute__((visibility("default")))

class TAVRYUTIL_API TavryUtil {
public:
    // The process's one instance, made on first use.
    static TavryUtil *GetInstance();

    // The rating engine's version text; false (out unchanged) when the prevalence module gave none.
    bool GetVersion(std::string &out);

    TavryUtil(const TavryUtil &) = delete;
    TavryUtil &operator=(const TavryUtil &) = delete;

private:
    TavryUtil();
    void Initialize();
};

#endif
