// Answers to the agent's status requests ("AmStatus", "ZqvaStatus") and the scan request "Request".
// No setters: the command handler assigns the public members and marks each with SetAttributeNull(false).
#ifndef AM_STATUS_H
#define AM_STATUS_H

#include <cstdint>

#include "zqa_core_objects.h"

namespace ZqaPluginAm {

// The core's scan status plus the module status; only printed as part of "AmStatus".
class CAmScanStatus : public ZqaCore::CScanStatus {
public:
    CAmScanStatus();
    ~CAmScanStatus() override;
    static const wchar_t *ElementName() { return L"AmScanStatus"; }
    wxString GetElementName() const override { return ElementName(); }

    int32_t moduleStatus = 0;
};

class CAmStatus : public CAmScanStatus {
public:
    CAmStatus();
    ~CAmStatus() override;
    static const wchar_t *ElementName() { return L"AmStatus"; }
    wxString GetElementName() const override { return ElementName(); }

    int32_t imScanStatus = 0;
    int32_t imScanType = 0;
    int32_t rcScanStatus = 0;
    bool sapAdapterOutOfDate = false;
    int32_t driverOfflineReason = 0;
    bool driverFallback = false;
};

class CZqvaStatus : public ZqaCore::XMLObject {
public:
    CZqvaStatus();
    ~CZqvaStatus() override;
    static const wchar_t *ElementName() { return L"ZqvaStatus"; }
    wxString GetElementName() const override { return ElementName(); }

    bool zqamModulesReady = false;
};

class CAmSpecifiedScanDirectoryList : public ZqaCore::XMLObject {
public:
    CAmSpecifiedScanDirectoryList();
    ~CAmSpecifiedScanDirectoryList() override;
    static const wchar_t *ElementName() { return L"Targets"; }
    wxString GetElementName() const override { return ElementName(); }

    wxString pathlist;
    // Declared without a default of its own: it starts false, and SetToDefaults returns it there.
    bool is_shell_scan = false;
    bool include_system_scan = false;
};

class CAmSpecifiedScanProcessList : public ZqaCore::XMLObject {
public:
    CAmSpecifiedScanProcessList();
    ~CAmSpecifiedScanProcessList() override;
    static const wchar_t *ElementName() { return L"ProcessMemoryScan"; }
    wxString GetElementName() const override { return ElementName(); }

    bool scanAll = false;
};

class CAmRequest : public ZqaCore::XMLObject {
public:
    CAmRequest();
    ~CAmRequest() override;
    static const wchar_t *ElementName() { return L"Request"; }
    wxString GetElementName() const override { return ElementName(); }

    wxString cmd;
    CAmSpecifiedScanDirectoryList targets;
    CAmSpecifiedScanProcessList processMemoryScan;
};

}  // namespace ZqaPluginAm

#endif
