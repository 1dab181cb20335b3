/*
 * Collects the wildcard exclusion patterns for process image paths in one ExceptionInfoProc
 * instance and answers the on/off queries from static members that every source shares. Ini files
 * add only their lines that contain "*" to ini_list. Kernel texts add their "|"-separated entries
 * to active_list once each, while the SAP defaults are appended as they are. When
 * wildcard_exception_ini_enabled is 0 or 1 it alone decides IsWildcardExceptEnabledAll; at -1 the
 * policy switches decide. ResetShared returns the statics to their start values, and ClearLists
 * only empties the lists.
 */
#include "exception_info_proc.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "qelo_log.h"
#include "qelo_prefix.h"

int32_t ExceptionInfoBase::wildcard_exception_ini_enabled = -1;
int32_t ExceptionInfoBase::wildcard_exception_policy_enabled[2] = {0, 0};
uint32_t ExceptionInfoBase::enabled_features = 0;

namespace {

// Process paths of SAP systems that are never scanned when the SAP feature is on.
const char *const kSapDefaultExcept[] = {
    "/usr/sap/*/*/exe/disp+work",
    "/usr/sap/*/*/exe/jlaunch",
    "/sapmnt/*/exe/linux*/*/hdbxsengine",
};

// The longest ini line used; the rest of a longer line is dropped.
const size_t kIniLineMax = 4095;

}  // namespace

void ExceptionInfoBase::ResetShared()
{
    wildcard_exception_ini_enabled = -1;
    wildcard_exception_policy_enabled[0] = 0;
    wildcard_exception_policy_enabled[1] = 0;
    enabled_features = 0;
}

// Linear search, so each add costs one comparison per entry already listed.
bool ExceptionInfoBase::AddActiveUnique(const std::string &item)
{
    if (std::find(active_list.begin(), active_list.end(), item) != active_list.end())
        return false;
    active_list.push_back(item);
    return true;
}

void ExceptionInfoBase::ClearLists()
{
    policy_list.clear();
    active_list.clear();
    ini_list.clear();
}

ExceptionInfoProc::ExceptionInfoProc()
{
    capacity = EXCEPTION_PROC_CACHE_CAPACITY;
}

ExceptionInfoProc *ExceptionInfoProc::GetInstance()
{
    // A function-local static is built once, on the first call, and the private constructor leaves
    // this as the only instance.
    static ExceptionInfoProc instance;
    return &instance;
}

bool ExceptionInfoProc::IsFeatureOn()
{
    // The SAP bit alone does not count: enabled_features 0x2 gives false, 0x6 gives true.
    return (enabled_features & (EXCEPTION_FEATURE_AM | EXCEPTION_FEATURE_SENSOR)) != 0;
}

bool ExceptionInfoProc::IsWildcardExceptEnabledAll()
{
    // The argument wins: at 0 the result is false even when a policy switch is 1.
    if (wildcard_exception_ini_enabled == 1)
        return true;
    if (wildcard_exception_ini_enabled == 0)
        return false;
    return IsWildcardExceptEnabledPolicy();
}

int ExceptionInfoProc::IsWildcardExceptEnabledIni()
{
    return wildcard_exception_ini_enabled;
}

bool ExceptionInfoProc::IsWildcardExceptEnabledPolicy()
{
    return wildcard_exception_policy_enabled[0] > 0 || wildcard_exception_policy_enabled[1] > 0;
}

bool ExceptionInfoProc::IsWildcardExceptEnabledGlobalPolicy()
{
    // Any nonzero value counts here, so -1 in slot 0 is on for this check but not for
    // IsWildcardExceptEnabledPolicy.
    return wildcard_exception_policy_enabled[0] != 0;
}

bool ExceptionInfoProc::IsSapOn()
{
    return (enabled_features & EXCEPTION_FEATURE_SAP) != 0;
}

void ExceptionInfoProc::LoadExceptionIni()
{
    QELOPrefix &prefix = QELOPrefix::GetInstance();
    // Both files append to ini_list, which is not cleared here, so a second call adds their lines
    // again.
    LoadExceptionIni(prefix.GetExcludeProcImgIni());
    LoadExceptionIni(prefix.GetProcExceptWildcardIni());
}

void ExceptionInfoProc::LoadExceptionIni(const std::string &path)
{
    FILE *file = fopen(path.c_str(), "re");
    if (file == NULL) {
        int err = errno;
        QELO_LOG(QELO_LOG_ERR, "path %s doesn't exist. %s(%d)", path.c_str(), strerror(err), err);
        return;
    }
    // 4097 bytes let fgets return a 4095-character line together with its newline in one piece.
    char line[kIniLineMax + 2];
    bool tail = false;  // inside the dropped rest of a line that was too long
    while (fgets(line, sizeof(line), file) != NULL) {
        size_t len = strlen(line);
        bool complete = len > 0 && line[len - 1] == '\n';
        bool was_tail = tail;
        // A 5000-character line first comes back as 4096 characters with no newline. Its first
        // 4095 are kept, and every further chunk is skipped until one ends with a newline.
        tail = !complete && len > kIniLineMax;
        if (was_tail)
            continue;
        if (len > kIniLineMax)
            len = kIniLineMax;
        // Trailing newline, CR and spaces are cut; tabs and leading spaces stay part of the
        // pattern.
        while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r' || line[len - 1] == ' '))
            len--;
        line[len] = '\0';
        if (strchr(line, '*') != NULL)
            ini_list.push_back(line);
    }
    fclose(file);
}

void ExceptionInfoProc::LoadKernelExceptionAll(const char *text)
{
    if (text == NULL)
        return;
    const char *start = text;
    for (;;) {
        const char *end = strchr(start, '|');
        // For "a||b|" this yields "a" and "b"; the empty pieces are skipped.
        size_t n = end ? (size_t)(end - start) : strlen(start);
        if (n > 0)
            AddActiveUnique(std::string(start, n));
        if (end == NULL)
            break;
        start = end + 1;
    }
}

void ExceptionInfoProc::LoadSapDefaultExcept()
{
    QELO_LOG(QELO_LOG_DEBUG, "[Except] -->sap_default_exclusion()");
    // These are pushed without AddActiveUnique, so repeated calls or equal kernel entries leave
    // duplicates.
    for (const char *path : kSapDefaultExcept)
        active_list.push_back(path);
    QELO_LOG(QELO_LOG_DEBUG, "[Except] <--sap_default_exclusion()");
}
