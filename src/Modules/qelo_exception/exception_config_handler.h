// The configuration side of the exclusion module: its arguments, and the global and VM configurations
// that decide which patterns are active and whether a configuration event changed anything (then the
// caller flushes the result caches). The caller serialises every call (the module's configuration lock).
#ifndef EXCEPTION_CONFIG_HANDLER_H
#define EXCEPTION_CONFIG_HANDLER_H

#include <stdint.h>

#include <string>

#include "exception_info_proc.h"
#include "qelo_am_config.h"

class ExceptionConfigHandler {
public:
    ExceptionConfigHandler();
    ~ExceptionConfigHandler();
    ExceptionConfigHandler(const ExceptionConfigHandler &) = delete;
    ExceptionConfigHandler &operator=(const ExceptionConfigHandler &) = delete;

    // Reads "key=value,key=value" (wildcard_exception_enable, proc_exception_cache_capacity).
    void ParseArg(const char *args);
    // 0 when the configuration changed (flush the caches), 1 when not or for NULL.
    int UpdateGlobalConfig(const qelo_global_config *config);
    int UpdateVMConfig(const qelo_vm_config *config);

    ExceptionInfoBase *GetInfo(int type) { return type >= 0 && type < EXCEPTION_TYPE_COUNT ? infos_[type] : NULL; }

    // The anti-malware configuration that sets the VM's process exclusion policy: the one named by the last
    // valid entry of the real-time table, or NULL.
    static const qelo_am_config *PolicyConfig(const qelo_vm_config *config);

private:
    void ParseGlobalConfig(const qelo_global_config *config);
    bool IsConfigChanged(const qelo_vm_config *config, const qelo_am_config *policy);
    void ParseVMConfig(const qelo_vm_config *config, const qelo_am_config *policy);
    void SplitPolicyList(ExceptionInfoBase *info, const char *text, int allow_blank);

    ExceptionInfoBase *infos_[EXCEPTION_TYPE_COUNT];
    bool reparse_;
    std::string kernel_exclude_process_;
    std::string kernel_exclude_process_all_;
    std::string exception_proc_list_;
    char list_allow_blank_item_;
    int32_t wildcard_enabled_;
};

#endif
