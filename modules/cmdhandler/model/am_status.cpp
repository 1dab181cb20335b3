/*
 * Registers the attributes of the status answers and the scan request in their constructors, in
 * the order they are written. CAmScanStatus default-constructs ZqaCore::CScanStatus, so whatever
 * the core registers comes first, then moduleStatus, then the six attributes of CAmStatus.
 * CAmRequest registers cmd, then its two children, Targets and ProcessMemoryScan.
 */
#include "am_status.h"

namespace ZqaPluginAm {

CAmScanStatus::CAmScanStatus()
{
    AddAttribute(L"moduleStatus", &moduleStatus, 0);
}

CAmScanStatus::~CAmScanStatus() = default;

CAmStatus::CAmStatus()
{
    AddAttribute(L"imScanStatus", &imScanStatus, 0);
    AddAttribute(L"imScanType", &imScanType, 0);
    AddAttribute(L"rcScanStatus", &rcScanStatus, 0);
    AddAttribute(L"sapAdapterOutOfDate", &sapAdapterOutOfDate, false);
    AddAttribute(L"driverOfflineReason", &driverOfflineReason, 0);
    AddAttribute(L"driverFallback", &driverFallback, false);
}

CAmStatus::~CAmStatus() = default;

CZqvaStatus::CZqvaStatus() : ZqaCore::XMLObject(false, true)
{
    AddAttribute(L"zqamModulesReady", &zqamModulesReady, false);
}

CZqvaStatus::~CZqvaStatus() = default;

CAmSpecifiedScanDirectoryList::CAmSpecifiedScanDirectoryList() : ZqaCore::XMLObject(false, true)
{
    AddAttribute(L"pathlist", &pathlist);
    // The form without a default takes the member's value as it stands, so it must hold one first.
    is_shell_scan = false;
    AddAttribute(L"is_shell_scan", &is_shell_scan);
    AddAttribute(L"include_system_scan", &include_system_scan, false);
}

CAmSpecifiedScanDirectoryList::~CAmSpecifiedScanDirectoryList() = default;

CAmSpecifiedScanProcessList::CAmSpecifiedScanProcessList() : ZqaCore::XMLObject(false, true)
{
    AddAttribute(L"scanAll", &scanAll, false);
}

CAmSpecifiedScanProcessList::~CAmSpecifiedScanProcessList() = default;

// Both children are members of the request, so every CAmRequest holds a Targets object and a
// ProcessMemoryScan object.
CAmRequest::CAmRequest() : ZqaCore::XMLObject(false, true)
{
    AddAttribute(L"cmd", &cmd);
    AddChild(&targets);
    AddChild(&processMemoryScan);
}

CAmRequest::~CAmRequest() = default;

}  // namespace ZqaPluginAm
