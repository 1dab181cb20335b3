// Binds the prevalence module to the rating engine libcrellng: starts and stops it, sets its options from
// the prevalence configuration, keeps a pool of engine handles so that ratings run in parallel, and takes
// part in the daemon's health checks.
#ifndef TAVRY_ENGINE_H
#define TAVRY_ENGINE_H

#include <stdint.h>

#include <list>
#include <string>

#include "crellng.h"
#include "hc_engine.h"
#include "qelo_am_config.h"
#include "qelo_lock.h"
#include "tavry_config.h"

class BaseEngine {
public:
    virtual bool StartEngine() = 0;
    virtual bool StopEngine() = 0;
    virtual bool SetEngineDefaultConfig() = 0;
    virtual bool UpdateEngineGlobalConfig(qelo_global_config *config) = 0;
    virtual bool ReadEngineVersion() = 0;
    virtual ~BaseEngine() = default;

    bool started = false;
    HCMonitorThread monitor;
    std::string version;
};

// Handles in use at once, at most.
#define TAVRY_MAX_HANDLES 128

class TavryEngine : public BaseEngine {
public:
    static TavryEngine *GetInstance();

    bool StartEngine() override;
    bool StopEngine() override;
    bool SetEngineDefaultConfig() override;
    bool UpdateEngineGlobalConfig(qelo_global_config *config) override;
    bool ReadEngineVersion() override;

    // 1 on success, else the engine's code, 0 or -1. sha1 (20 bytes) and md5 (16 bytes) may be null.
    int GetFileRating(tagHX_CS_RATE_DATA *data, const char *guid, const unsigned char *sha1, const unsigned char *md5);

    int GetHandleFromPool(HX_UF_CTX_HANDLE *handle);
    void PutHandleToPool(HX_UF_CTX_HANDLE handle);
    void DeleteAllHandlesInPool();
    void AllowHandleGet(bool allow);
    int CreateHandle(HX_UF_CTX_HANDLE *handle);
    void DeleteHandle(HX_UF_CTX_HANDLE handle);

    int CheckServerStatus();
    static bool FailOpenCallbackFunc();
    static bool ShouldRunHCFunc();
    static void *HealthCheckCallbackFunc(hc_result_t *result);
    static const char *GetHCErrorString(int code);
    // Converts count byte pairs of hex ("%02X") into out; false on a bad digit.
    static bool HashStringToBinary(const char *hex, unsigned char *out, int count);
    void EngineLogControl(bool enable);

    // The configuration in force.
    TavryConfig ConfigCopy()
    {
        ScopeLock lock(&configLock_);
        return config_;
    }

    static hc_srv_data_t HCData;

    ~TavryEngine() override;

private:
    TavryEngine();
    bool ApplyConnectionOptions();

    bool engineLog_ = true;
    TavryConfig config_;
    bool handleGetAllowed_ = false;
    std::list<HX_UF_CTX_HANDLE> freeHandles_;
    int32_t busyCount_ = 0;
    LockMutex poolLock_;
    // Guards the configuration against a change arriving while ratings copy their identity values.
    LockMutex configLock_;
};

struct TavryHCErrorString {
    int32_t cls;
    const char *message;
};
extern const TavryHCErrorString tavryHCErrorStrings[];

#endif
