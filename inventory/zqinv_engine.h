// The engine object behind the exported zqinv_* functions: one process-wide instance that routes each
// query to the file-type cache and the hash cache.
#ifndef ZQINV_ENGINE_H
#define ZQINV_ENGINE_H

#include <stdint.h>

#include "zqinv.h"
#include "zqinv_config.h"

class ZQINV_ENGINE {
public:
    ZQINV_ENGINE() {}
    virtual ~ZQINV_ENGINE() {}
    ZQINV_ENGINE(const ZQINV_ENGINE &) = delete;
    ZQINV_ENGINE &operator=(const ZQINV_ENGINE &) = delete;

    int Init(metadata_query_fptrs_s *fptrs);
    int Deinit();
    int Query(metadata_input_s *metaIn, metadata_output_s *metaOut, void *context);
    int GetMetrics(zqinv_metrics_s *metrics, uint32_t size, uint32_t *copied) const;
    void DumpMetrics() const;
    int ResetMetrics();
    int GetStatus();
    bool IsInit() const;

private:
    void WaitForCallers();

    mutable ZQINV_PThread_Lock lock;
    bool inited = false;
    mutable int32_t inFlight = 0;
};

#endif
