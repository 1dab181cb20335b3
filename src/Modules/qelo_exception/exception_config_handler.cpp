/*
 * Reads the exclusion module's arguments and turns global and VM configuration events into the
 * process exclusion state held in ExceptionInfoBase, returning 0 when the caller must flush its
 * caches. The handler keeps copies of the last applied VM inputs (kernel lists, policy list text,
 * blank-item flag and effective wildcard state), and IsConfigChanged compares the next VM
 * configuration against them. reparse_ forces a rebuild after the SAP feature is toggled.
 * ParseVMConfig rebuilds the active list in a fixed order: SAP defaults, ini patterns, kernel
 * patterns, then the wildcard items of the policy list.
 */
#include "exception_config_handler.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <glib.h>

#include "qelo_log.h"

namespace {

// The longest argument string read; the rest is ignored.
const size_t kArgsMax = 511;

// Lets a NULL field compare equal to a stored empty string.
const char *OrEmpty(const char *text)
{
    return text != NULL ? text : "";
}

// An unsigned decimal number filling the whole of text; false otherwise.
bool ParseUnsigned(const std::string &text, unsigned long *out)
{
    // Rejects anything strtoul would otherwise accept, such as "-1", " 5" or "+5". The range check
    // rejects "4294967296", so the value always fits in uint32_t.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    errno = 0;
    unsigned long v = strtoul(text.c_str(), NULL, 10);
    if (errno != 0 || v > 0xFFFFFFFFul)
        return false;
    *out = v;
    return true;
}

}  // namespace

ExceptionConfigHandler::ExceptionConfigHandler()
    : reparse_(false), list_allow_blank_item_((char)255), wildcard_enabled_(-1)
{
    infos_[EXCEPTION_TYPE_PROC] = ExceptionInfoProc::GetInstance();
    // The source outlives a module context; a new context starts from nothing.
    ExceptionInfoBase::ResetShared();
    for (ExceptionInfoBase *info : infos_) {
        info->ClearLists();
        // This default holds until proc_exception_cache_capacity overrides it in ParseArg.
        info->capacity = EXCEPTION_PROC_CACHE_CAPACITY;
    }
}

ExceptionConfigHandler::~ExceptionConfigHandler()
{
    for (ExceptionInfoBase *info : infos_)
        info->ClearLists();
    ExceptionInfoBase::ResetShared();
}

void ExceptionConfigHandler::ParseArg(const char *args)
{
    std::string text = OrEmpty(args);
    // Text past 511 characters is dropped, so a pair that straddles the limit is read with a cut
    // value.
    if (text.size() > kArgsMax)
        text.resize(kArgsMax);
    ExceptionInfoBase *proc = infos_[EXCEPTION_TYPE_PROC];
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos)
            end = text.size();
        std::string token = text.substr(start, end - start);
        start = end + 1;
        size_t eq = token.find('=');
        // Parsing stops at the first malformed pair (no '=', empty key or empty value). For
        // example, "a=1,,b=2" stops at the empty token, so b is never read.
        if (eq == std::string::npos || eq == 0 || eq + 1 == token.size())
            break;
        std::string key = token.substr(0, eq);
        std::string value = token.substr(eq + 1);
        unsigned long number = 0;
        bool numeric = ParseUnsigned(value, &number);
        if (key == "wildcard_exception_enable") {
            // Only "0" or "1" is taken; any other value, numeric or not, sets -1 (no argument
            // setting). A key that repeats keeps its last value.
            ExceptionInfoBase::wildcard_exception_ini_enabled = numeric && (number == 0 || number == 1) ? (int32_t)number : -1;
        } else if (key == "proc_exception_cache_capacity") {
            // Any number up to 0xFFFFFFFF is accepted, 0 included.
            if (numeric)
                proc->capacity = (uint32_t)number;
            else
                QELO_LOG(QELO_LOG_WARNING, "[ExceptConfig] proc_exception_cache_capacity is not a number: %s",
                         value.c_str());
        }
    }
    QELO_LOG(QELO_LOG_NOTICE, "[ExceptConfig] wildcard_exception_enable=%d",
             ExceptionInfoBase::wildcard_exception_ini_enabled);
    QELO_LOG(QELO_LOG_NOTICE, "[ExceptConfig] proc_exception_cache_capacity=%d", (int)proc->capacity);
}

// ---- Global configuration ------------------------------------------------------------------------------

namespace {

uint32_t FeatureBits(const qelo_global_config *config)
{
    uint32_t bits = 0;
    if (config->features[0] & QELO_FEATURE0_AM)
        bits |= EXCEPTION_FEATURE_AM;
    if (config->features[1] & QELO_FEATURE1_SAP)
        bits |= EXCEPTION_FEATURE_SAP;
    if (config->features[1] & QELO_FEATURE1_SENSOR)
        bits |= EXCEPTION_FEATURE_SENSOR;
    return bits;
}

}  // namespace

int ExceptionConfigHandler::UpdateGlobalConfig(const qelo_global_config *config)
{
    if (config == NULL)
        return 1;
    uint32_t bits = FeatureBits(config);
    // These are the bits stored by the last ParseGlobalConfig; they start as whatever ResetShared
    // left.
    uint32_t stored = ExceptionInfoBase::enabled_features;
    bool changed = false;
    if ((bits & EXCEPTION_FEATURE_SAP) != (stored & EXCEPTION_FEATURE_SAP)) {
        // The SAP paths lead the active list: the next VM configuration must rebuild it.
        reparse_ = true;
        changed = true;
    }
    const uint32_t others = EXCEPTION_FEATURE_AM | EXCEPTION_FEATURE_SENSOR;
    // An AM or sensor change requests a flush but does not force a rebuild of the VM lists.
    if ((bits & others) != (stored & others))
        changed = true;
    // The global switch is compared with the one stored from the last global configuration. Comparing it
    // with the policy state as a whole would count an unchanged configuration as a change (and flush)
    // whenever only the VM's policy switch is on.
    if (!changed && infos_[EXCEPTION_TYPE_PROC]->IsWildcardExceptEnabledGlobalPolicy() !=
                        (config->enable_wildcard_exclusion != 0))
        changed = true;
    // When nothing changed, the stored state is left untouched.
    if (!changed)
        return 1;
    ParseGlobalConfig(config);
    return 0;
}

void ExceptionConfigHandler::ParseGlobalConfig(const qelo_global_config *config)
{
    ExceptionInfoBase::enabled_features = FeatureBits(config);
    // Slot 0 holds the global switch; slot 1, the VM policy switch, is set in ParseVMConfig.
    ExceptionInfoBase::wildcard_exception_policy_enabled[0] = config->enable_wildcard_exclusion;
}

// ---- VM configuration ----------------------------------------------------------------------------------

const qelo_am_config *ExceptionConfigHandler::PolicyConfig(const qelo_vm_config *config)
{
    // A count of zero or less means there is no policy.
    if (config == NULL || config->am_config == NULL || config->n_am_config <= 0)
        return NULL;
    const qelo_am_config *policy = NULL;
    // Each valid entry overwrites the previous one, so the last one wins. With n_am_config 3 and
    // indices {2, NONE, 0}, the result is am_config[0].
    for (int i = 0; i < QELO_VM_REALTIME_SLOTS; i++) {
        uint8_t index = config->realtime_scan_index[i];
        if (index != QELO_VM_CONFIG_INDEX_NONE && (int32_t)index < config->n_am_config &&
            config->am_config[index] != NULL)
            policy = config->am_config[index];
    }
    return policy;
}

bool ExceptionConfigHandler::IsConfigChanged(const qelo_vm_config *config, const qelo_am_config *policy)
{
    if (kernel_exclude_process_ != OrEmpty(config->kernel_exclude_process) ||
        kernel_exclude_process_all_ != OrEmpty(config->kernel_exclude_process_all))
        return true;
    ExceptionInfoBase *info = infos_[EXCEPTION_TYPE_PROC];
    // The effective wildcard state follows a precedence: an argument of 0 or 1 wins, then a global
    // switch that is on gives 1, then the policy's flag (above 0 gives 1).
    int arg = info->IsWildcardExceptEnabledIni();
    int effective;
    if (arg == 0 || arg == 1)
        effective = arg;
    else if (info->IsWildcardExceptEnabledGlobalPolicy())
        effective = 1;
    else if (policy != NULL)
        effective = policy->exception_proc_wildcard_enabled > 0 ? 1 : 0;
    else
        return wildcard_enabled_ != 0;
    if (effective != wildcard_enabled_)
        return true;
    // A VM without a policy configuration has an empty process exclusion list: dropping the policy must
    // drop its patterns too.
    const char *list = policy != NULL ? policy->exception_proc_list : NULL;
    if (exception_proc_list_ != OrEmpty(list))
        return true;
    // The flag is compared only when there is a policy.
    if (policy != NULL && policy->list_allow_blank_item != list_allow_blank_item_)
        return true;
    return false;
}

void ExceptionConfigHandler::SplitPolicyList(ExceptionInfoBase *info, const char *text, int allow_blank)
{
    // The returned array is NULL-terminated and is freed with g_strfreev after the loop.
    char **items = am_config_strsplit(text, allow_blank);
    if (items == NULL)
        return;
    for (int i = 0; items[i] != NULL; i++) {
        QELO_LOG(QELO_LOG_DEBUG, "[Except] glist: (%d) (%d)[%s]", i, (int)strlen(items[i]), items[i]);
        QELO_LOG(QELO_LOG_DEBUG, "[Except] %s(%d) [%s]", "char**: ", i, items[i]);
        info->policy_list.push_back(items[i]);
    }
    g_strfreev(items);
}

void ExceptionConfigHandler::ParseVMConfig(const qelo_vm_config *config, const qelo_am_config *policy)
{
    ExceptionInfoBase *info = infos_[EXCEPTION_TYPE_PROC];
    // The policy switch is reset first, so a VM without a policy leaves it off.
    ExceptionInfoBase::wildcard_exception_policy_enabled[1] = 0;
    info->policy_list.clear();
    info->active_list.clear();
    // SAP defaults go in first and stay active even when wildcard exclusion is off.
    if (info->IsSapOn())
        info->LoadSapDefaultExcept();
    if (policy != NULL)
        ExceptionInfoBase::wildcard_exception_policy_enabled[1] = policy->exception_proc_wildcard_enabled;
    QELO_LOG(QELO_LOG_DEBUG, "wildcard_exception_policy_enabled = %s",
             info->IsWildcardExceptEnabledPolicy() ? "true" : "false");
    bool enabled = info->IsWildcardExceptEnabledAll();
    // When the feature is off, the kernel strings stored here are not refreshed either.
    if (enabled) {
        for (const std::string &pattern : info->ini_list)
            info->AddActiveUnique(pattern);
        kernel_exclude_process_ = OrEmpty(config->kernel_exclude_process);
        kernel_exclude_process_all_ = OrEmpty(config->kernel_exclude_process_all);
        if (!kernel_exclude_process_.empty())
            info->LoadKernelExceptionAll(kernel_exclude_process_.c_str());
        if (!kernel_exclude_process_all_.empty())
            info->LoadKernelExceptionAll(kernel_exclude_process_all_.c_str());
    }
    if (policy != NULL) {
        // These are stored so that IsConfigChanged can compare the next configuration against
        // them.
        list_allow_blank_item_ = policy->list_allow_blank_item;
        exception_proc_list_ = OrEmpty(policy->exception_proc_list);
        if (policy->exception_proc_list != NULL)
            SplitPolicyList(info, policy->exception_proc_list, policy->list_allow_blank_item != 0);
    } else {
        exception_proc_list_.clear();
    }
    if (enabled) {
        for (const std::string &item : info->policy_list) {
            // Every item goes to policy_list, but only items containing '*' become active. An item
            // is logged only when AddActiveUnique reports true.
            if (item.find('*') != std::string::npos && info->AddActiveUnique(item))
                QELO_LOG(QELO_LOG_DEBUG, "exception_list_array(Type: %d) = %s", EXCEPTION_TYPE_PROC, item.c_str());
        }
    }
}

int ExceptionConfigHandler::UpdateVMConfig(const qelo_vm_config *config)
{
    if (config == NULL)
        return 1;
    const qelo_am_config *policy = PolicyConfig(config);
    // reparse_ rebuilds even an unchanged VM configuration after the SAP feature was toggled.
    if (!IsConfigChanged(config, policy) && !reparse_)
        return 1;
    ParseVMConfig(config, policy);
    // The effective state after the rebuild is the value the next IsConfigChanged compares
    // against.
    wildcard_enabled_ = infos_[EXCEPTION_TYPE_PROC]->IsWildcardExceptEnabledAll() ? 1 : 0;
    reparse_ = false;
    return 0;
}
