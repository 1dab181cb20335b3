// The metadata module's context: owns the inventory engine for the daemon, answers metadata and
// credential queries, keeps the hash size limit from the VM configuration and copies the engine's
// metrics into the metrics block.
#ifndef METAINV_CORE_H
#define METAINV_CORE_H

#include <stdint.h>

#include "metainv_credential_cache.h"
#include "qelo_common.h"
#include "qelo_lock.h"

#define METAINV_DEFAULT_HASH_LIMIT 134217728ull  // 128 MiB

extern "C" {
// The process-table options: parsed and logged only, this build has no process table.
extern METACRED_EXPORT int process_info_table_enable_from_parse;
extern METACRED_EXPORT int process_info_table_debug;
extern METACRED_EXPORT int procinfo_table_hash_size_power;
extern METACRED_EXPORT int procinfo_table_terminate_cache_size;
}

void parse_arg(const char *args);
void ZQInvLogCallback(uint32_t level, uint32_t line, const char *function, const char *file, const char *message,
                      uint32_t length);

class MetaInvCore {
public:
    MetaInvCore() = default;
    // A context destroyed without its stop (its start never ran) still takes the engine down, so that the
    // next load can bring it up again.
    ~MetaInvCore();
    MetaInvCore(const MetaInvCore &) = delete;
    MetaInvCore &operator=(const MetaInvCore &) = delete;

    int Init(const char *args);
    int Start() { return 0; }
    int NotifyStop() { return 0; }
    int Stop();
    int ReceiveEvent(qelo_event *event);

private:
    int HandleQuery(qelo_event *event);
    int HandleCredential(qelo_event *event);
    void HandleVmConfig(qelo_event *event);
    int HandleMetrics(qelo_event *event);

    uint32_t state_ = 0;  // 0 inactive, 1 active
    LockMutex lock_;
    CredentialCache credentials_;
    volatile int32_t working_ = 0;
    uint64_t hashLimit_ = METAINV_DEFAULT_HASH_LIMIT;
};

#endif
