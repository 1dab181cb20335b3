/*
 * HCEngine is a process-wide singleton that keeps pointers to registered health-check service
 * records, plus a record of fail-open updates, both guarded by mu_. Registration stores only the
 * pointer, so the caller keeps the record alive until it unregisters it. RunChecksForTest copies
 * the records under the lock and runs their callbacks without it, so a check that registers or
 * unregisters does not deadlock. Fail-open updates are kept in memory and also appended to a file
 * in the working directory.
 */
#include "hc_engine.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

int HCEngine::MaxRetryCount = 3;

HCEngine *HCEngine::GetInstance()
{
    static HCEngine engine;
    return &engine;
}

void HCEngine::InitHCSrvData(int type, int flags, hc_srv_data_t &data, hc_check_fn check, hc_should_run_fn shouldRun)
{
    data.type = type;
    data.flags = flags;
    data.check = check;
    data.should_run = shouldRun;
}

int HCEngine::RegisterSrv(hc_srv_data_t *data)
{
    if (data == NULL)
        return -1;
    std::lock_guard<std::mutex> g(mu_);
    // Registering the same pointer twice keeps one entry, so a single unregister removes it.
    if (std::find(services_.begin(), services_.end(), data) == services_.end())
        services_.push_back(data);
    return 0;
}

int HCEngine::UnregisterSrv(hc_srv_data_t *data)
{
    if (data == NULL)
        return -1;
    std::lock_guard<std::mutex> g(mu_);
    // Erase-remove drops every match. An unknown pointer still returns 0.
    services_.erase(std::remove(services_.begin(), services_.end(), data), services_.end());
    return 0;
}

size_t HCEngine::RegisteredCountForTest()
{
    std::lock_guard<std::mutex> g(mu_);
    return services_.size();
}

std::vector<HCTestOutcome> HCEngine::RunChecksForTest()
{
    std::vector<hc_srv_data_t> services;
    {
        std::lock_guard<std::mutex> g(mu_);
        for (hc_srv_data_t *s : services_)
            services.push_back(*s);
    }
    std::vector<HCTestOutcome> out;
    for (const hc_srv_data_t &s : services) {
        HCTestOutcome o;
        // A null should_run means the check always runs.
        if (s.should_run == NULL || s.should_run()) {
            o.ran = true;
            // The result is zeroed, so a check that sets nothing counts as unhealthy with no
            // message.
            hc_result_t result = {};
            result.type = s.type;
            if (s.check)
                s.check(&result);
            o.healthy = result.healthy != 0;
            o.hasMessage = result.message != NULL;
            if (result.message)
                o.message = result.message;
            // The message is freed here, so a check must allocate it with malloc. A null message
            // is a no-op.
            free(result.message);
        }
        out.push_back(o);
    }
    return out;
}

void HCEngine::UpdateServiceFailOpenState(int service, bool failedOpen)
{
    std::lock_guard<std::mutex> g(mu_);
    // The update is kept in memory even when the file cannot be opened.
    failOpenUpdates_.emplace_back(service, failedOpen);
    FILE *fp = fopen("qelo_healthcheck.rec", "a");
    if (fp == NULL)
        return;
    fprintf(fp, "UpdateServiceFailOpenState %d %d\n", service, failedOpen ? 1 : 0);
    fclose(fp);
}

std::vector<std::pair<int, bool>> HCEngine::FailOpenUpdatesForTest()
{
    std::lock_guard<std::mutex> g(mu_);
    return failOpenUpdates_;
}

void HCEngine::ClearFailOpenUpdatesForTest()
{
    std::lock_guard<std::mutex> g(mu_);
    failOpenUpdates_.clear();
}
