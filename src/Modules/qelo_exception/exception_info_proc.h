// Sources of the exclusion module's wildcard patterns, one per exclusion type. ExceptionInfoProc (type 0,
// process image paths) is the only one: its ini files, the kernel exclusion texts and the process
// exclusion list of the VM's policy, and the built-in SAP process paths feed its active list.
#ifndef EXCEPTION_INFO_PROC_H
#define EXCEPTION_INFO_PROC_H

#include <stdint.h>

#include <string>
#include <vector>

// Exclusion types; every source, cache and wait set is indexed by one.
#define EXCEPTION_TYPE_PROC 0
#define EXCEPTION_TYPE_COUNT 1

// Bits of ExceptionInfoBase::enabled_features.
#define EXCEPTION_FEATURE_AM 0x1u
#define EXCEPTION_FEATURE_SAP 0x2u
#define EXCEPTION_FEATURE_SENSOR 0x4u

#define EXCEPTION_PROC_CACHE_CAPACITY 1024u

class ExceptionInfoBase {
public:
    ExceptionInfoBase() : capacity(0) {}
    virtual ~ExceptionInfoBase() {}

    virtual bool IsFeatureOn() = 0;
    virtual bool IsWildcardExceptEnabledAll() = 0;
    virtual int IsWildcardExceptEnabledIni() = 0;
    virtual bool IsWildcardExceptEnabledPolicy() = 0;
    virtual bool IsWildcardExceptEnabledGlobalPolicy() = 0;
    virtual bool IsSapOn() = 0;
    // Loads both ini files into the ini list.
    virtual void LoadExceptionIni() = 0;
    // Appends the "|"-separated entries of text that are not on the active list yet.
    virtual void LoadKernelExceptionAll(const char *text) = 0;
    // Appends the built-in SAP process paths to the active list.
    virtual void LoadSapDefaultExcept() = 0;

    // Appends item to the active list unless it is already there; true when appended.
    bool AddActiveUnique(const std::string &item);
    // Empties every list (the settings shared by all sources stay).
    void ClearLists();

    uint32_t capacity;
    std::vector<std::string> policy_list;
    std::vector<std::string> active_list;
    std::vector<std::string> ini_list;

    // Shared by all sources.
    static int32_t wildcard_exception_ini_enabled;       // the argument: -1 unset, 0 off, 1 on
    static int32_t wildcard_exception_policy_enabled[2]; // [0] global switch, [1] the VM policy's switch
    static uint32_t enabled_features;                    // EXCEPTION_FEATURE_*
    // Back to the values before any argument or configuration.
    static void ResetShared();
};

class ExceptionInfoProc : public ExceptionInfoBase {
public:
    static ExceptionInfoProc *GetInstance();

    bool IsFeatureOn() override;
    bool IsWildcardExceptEnabledAll() override;
    int IsWildcardExceptEnabledIni() override;
    bool IsWildcardExceptEnabledPolicy() override;
    bool IsWildcardExceptEnabledGlobalPolicy() override;
    bool IsSapOn() override;
    void LoadExceptionIni() override;
    void LoadKernelExceptionAll(const char *text) override;
    void LoadSapDefaultExcept() override;

    // Appends the lines of path that contain "*" to the ini list; a missing file is logged.
    void LoadExceptionIni(const std::string &path);

private:
    ExceptionInfoProc();
};

#endif
