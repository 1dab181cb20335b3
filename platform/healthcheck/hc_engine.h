// The health-check library's service side: engine modules register a service record whose callbacks the
// library runs to learn whether the service's backend is reachable, and run a monitor thread that decides
// when the service is failed open.
//
// This build's stand-in runs no schedule of its own: HCEngine::RunChecksForTest runs every registered
// service's callbacks once.
#ifndef QELO_HC_ENGINE_H
#define QELO_HC_ENGINE_H

#include <stddef.h>
#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#define QELO_HC_API __attribute__((visibility("default")))

// What one health check found. The message is a heap text owned by the record's reader (freed with free()).
typedef struct hc_result_s {
    int32_t type;       // the service's type, filled by the library
    int32_t reserved;
    uint8_t healthy;    // 1 reachable, 0 not
    uint8_t pad[7];
    char *message;      // why not, or NULL
} hc_result_t;

static_assert(offsetof(hc_result_t, healthy) == 8, "healthy at 8");
static_assert(offsetof(hc_result_t, message) == 16, "message at 16");
static_assert(sizeof(hc_result_t) == 24, "result record");

// Runs one check and fills the result; the return value is not looked at.
typedef void *(*hc_check_fn)(hc_result_t *result);
// False skips the service's check this time.
typedef bool (*hc_should_run_fn)(void);

typedef struct hc_srv_data_s {
    int32_t type;
    int32_t flags;
    hc_check_fn check;
    hc_should_run_fn should_run;
} hc_srv_data_t;

// One service's outcome of HCEngine::RunChecksForTest.
struct HCTestOutcome {
    bool ran = false;  // should_run said yes
    bool healthy = false;
    bool hasMessage = false;
    std::string message;
};

class QELO_HC_API HCEngine {
public:
    static HCEngine *GetInstance();

    void InitHCSrvData(int type, int flags, hc_srv_data_t &data, hc_check_fn check, hc_should_run_fn shouldRun);
    // 0, or -1 for a null record. Registering a record twice keeps one entry.
    int RegisterSrv(hc_srv_data_t *data);
    int UnregisterSrv(hc_srv_data_t *data);

    // How often a service's check may retry before it reports; tests set it.
    static int MaxRetryCount;

    // Records whether a service (2: cloud reputation) is failed open. The stand-in appends
    // "UpdateServiceFailOpenState <service> <0|1>" to "qelo_healthcheck.rec" in the working directory and
    // keeps the call for FailOpenUpdatesForTest.
    void UpdateServiceFailOpenState(int service, bool failedOpen);

    // Test only: every registered service's callbacks once, in registration order.
    std::vector<HCTestOutcome> RunChecksForTest();
    size_t RegisteredCountForTest();
    // Test only: the fail-open calls so far, in order, as {service, failed open}; Clear forgets them.
    std::vector<std::pair<int, bool>> FailOpenUpdatesForTest();
    void ClearFailOpenUpdatesForTest();

private:
    HCEngine() = default;
    std::mutex mu_;
    std::vector<hc_srv_data_t *> services_;
    std::vector<std::pair<int, bool>> failOpenUpdates_;
};

// Counts a service's failures; after FailOpenThreshold of them the service is failed open. A signal wakes
// the monitor's own thread, which asks the fail-open callback whether the service is back and, when it
// answers true, ends the fail-open state. Counting never re-tests the service by itself.
class QELO_HC_API HCMonitorThread {
public:
    using FailOpenFn = std::function<bool()>;

    HCMonitorThread();
    ~HCMonitorThread();
    HCMonitorThread(const HCMonitorThread &) = delete;
    HCMonitorThread &operator=(const HCMonitorThread &) = delete;

    // Name, a setting kept for the real library (not used here), and the callback; before ThreadStart.
    void Setup(const char *name, int setting, FailOpenFn failOpen);
    bool ThreadStart();
    void ThreadStop();
    bool IsFailOpened();
    void SendSignal();
    void IncreaseFailureCount();

    // Failures that make a service fail open (default 3); tests set it.
    static int FailOpenThreshold;

    // Test only: the started monitor of that name, or NULL; how often it was signalled since it started.
    static HCMonitorThread *FindForTest(const char *name);
    int SignalCountForTest();

private:
    void Run();

    std::mutex mu_;
    std::condition_variable cv_;
    std::thread thread_;
    std::string name_;
    FailOpenFn failOpen_;
    bool running_ = false;
    bool stop_ = false;
    bool signalled_ = false;
    bool failOpened_ = false;
    int failures_ = 0;
    int signals_ = 0;
};

#endif
