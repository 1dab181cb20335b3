/*
 * Turns a VM's configuration into the real-time scan configuration: one filter per anti-malware
 * config, each holding five string lists split from comma-separated config text. Building and
 * freeing both walk the same kListFields table, so a list added there is handled by both. The
 * records come from qelo_rec_calloc and qelo_rec_malloc and are given back with free. Any failure
 * frees everything built so far and returns nullptr. The dump function logs the result at debug
 * level only.
 */
#include "scan_config_builder.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "qelo_log.h"
#include "qelo_record_alloc.h"

namespace {

// The five list fields of a filter with the configuration text each is built from, in build order.
struct ListField {
    // Pointers to members let one loop build and free all five lists.
    uint32_t qelo_rtscan_filter::*count;
    char **qelo_rtscan_filter::*list;
    char *qelo_am_config::*source;
};
constexpr ListField kListFields[] = {
    {&qelo_rtscan_filter::nr_include_dir, &qelo_rtscan_filter::include_dirs, &qelo_am_config::scan_dir_list},
    {&qelo_rtscan_filter::nr_exclude_dir, &qelo_rtscan_filter::exclude_dirs, &qelo_am_config::exception_dir_list},
    {&qelo_rtscan_filter::nr_exclude_proc, &qelo_rtscan_filter::exclude_procs, &qelo_am_config::exception_proc_list},
    {&qelo_rtscan_filter::nr_include_ext, &qelo_rtscan_filter::include_exts, &qelo_am_config::extlist_Process},
    {&qelo_rtscan_filter::nr_exclude_ext, &qelo_rtscan_filter::exclude_exts, &qelo_am_config::extlist_ProcessExclude},
};

// Calls fn(start, length) for each non-empty comma-separated item of text.
template <typename Fn>
bool ForEachItem(const char *text, Fn fn)
{
    // Empty items are skipped, so "a,,b," yields "a" and "b". Returns false as soon as fn does,
    // leaving the remaining items unvisited.
    const char *p = text;
    while (*p) {
        const char *comma = strchr(p, ',');
        size_t len = comma ? static_cast<size_t>(comma - p) : strlen(p);
        if (len > 0 && !fn(p, len))
            return false;
        if (!comma)
            break;
        p = comma + 1;
    }
    return true;
}

// The hour table as one character per slot: "*" for none, else "0" plus the index.
std::string HourTable(const int32_t *slots)
{
    // For example, slots {-1, 2, 0, ...} give "*20...": one character per hour slot.
    std::string out(QELO_RTSCAN_HOUR_SLOTS, '*');
    for (int i = 0; i < QELO_RTSCAN_HOUR_SLOTS; i++) {
        if (slots[i] >= 0)
            out[i] = static_cast<char>('0' + slots[i]);
    }
    return out;
}

void DumpList(const char *fmt_name, char *const *list, uint32_t count, const char *fn)
{
    if (!list)
        return;
    for (uint32_t i = 0; i < count; i++) {
        if (list[i])
            QELO_LOG_AT(QELO_LOG_DEBUG, __FILE_NAME__, __LINE__, fn, "    %s[%d]=%s", fmt_name, (int)i, list[i]);
    }
}

}  // namespace

extern "C" {

// Two passes over the text: the first counts the items, the second copies them into an array of
// exactly that size. count may be NULL. Text with no items, such as ",,", returns nullptr with a
// count of 0.
char **qelo_scan_config_copy_list(const char *text, uint32_t *count)
{
    uint32_t dummy = 0;
    if (!count)
        count = &dummy;
    *count = 0;
    if (!text)
        return nullptr;
    uint32_t items = 0;
    ForEachItem(text, [&](const char *, size_t) {
        items++;
        return true;
    });
    if (items == 0)
        return nullptr;
    auto **list = static_cast<char **>(qelo_rec_calloc(items, sizeof(char *)));
    if (!list)
        return nullptr;
    uint32_t n = 0;
    bool ok = ForEachItem(text, [&](const char *start, size_t len) {
        char *item = static_cast<char *>(qelo_rec_malloc(len + 1));
        if (!item)
            return false;
        memcpy(item, start, len);
        item[len] = '\0';
        list[n++] = item;
        return true;
    });
    // Frees the items copied so far, so a failed copy leaves nothing allocated.
    if (!ok) {
        for (uint32_t i = 0; i < n; i++)
            free(list[i]);
        free(list);
        return nullptr;
    }
    *count = n;
    return list;
}

void qelo_scan_config_free_list(char **list, uint32_t count)
{
    // A count of 0 frees nothing. Lists from qelo_scan_config_copy_list always have a count of at
    // least 1.
    if (!list || count == 0)
        return;
    for (uint32_t i = 0; i < count; i++)
        free(list[i]);
    free(list);
}

void qelo_scan_config_free_filter(qelo_rtscan_filter *filter)
{
    if (!filter)
        return;
    for (const ListField &f : kListFields)
        qelo_scan_config_free_list(filter->*f.list, filter->*f.count);
    free(filter);
}

qelo_rtscan_filter *qelo_scan_config_filter(const qelo_am_config *am)
{
    if (!am)
        return nullptr;
    auto *filter = static_cast<qelo_rtscan_filter *>(qelo_rec_calloc(1, sizeof(qelo_rtscan_filter)));
    if (!filter)
        return nullptr;
    for (const ListField &f : kListFields) {
        const char *text = am->*f.source;
        if (!text)
            continue;
        // The count is written through a reference to the filter's member, so the list and its
        // count are always set together.
        filter->*f.list = qelo_scan_config_copy_list(text, &(filter->*f.count));
        // A list text that is there but names nothing makes the whole configuration unusable.
        if (!(filter->*f.list)) {
            qelo_scan_config_free_filter(filter);
            return nullptr;
        }
    }
    // The filter stores the inverse: a config with scan_network_dir 0 gives a filter flag of 1.
    filter->cfg_not_scan_network_directory = am->scan_network_dir == 0 ? 1 : 0;
    return filter;
}

void qelo_scan_config_free(qelo_rtscan_config *config)
{
    if (!config)
        return;
    if (config->filters) {
        for (int32_t i = 0; i < config->nr_config; i++)
            qelo_scan_config_free_filter(config->filters[i]);
        free(config->filters);
    }
    free(config);
}

qelo_rtscan_config *qelo_scan_config_from_vm(const qelo_vm_config *vm)
{
    // A negative config count, or a positive count without an array, is rejected before anything
    // is allocated.
    if (!vm || vm->n_am_config < 0 || (vm->n_am_config > 0 && !vm->am_config))
        return nullptr;
    auto *config = static_cast<qelo_rtscan_config *>(qelo_rec_calloc(1, sizeof(qelo_rtscan_config)));
    if (!config)
        return nullptr;
    // The VM record keeps indexes in unsigned bytes with 255 for none; read as signed bytes that is -1.
    config->ms_idx = static_cast<int8_t>(vm->manual_scan_index);
    config->ss_idx = static_cast<int8_t>(vm->schedule_scan_index);
    for (int i = 0; i < QELO_RTSCAN_HOUR_SLOTS; i++) {
        config->rts_idx[i] = static_cast<int8_t>(vm->realtime_scan_index[i]);
        // Any hour slot that has an index sets bit 0x1. The sensor indicator sets bit 0x4.
        if (config->rts_idx[i] >= 0)
            config->rtFeaturesOn |= 0x1u;
    }
    if (vm->sensor.sensorIndicatorEnabled)
        config->rtFeaturesOn |= 0x4u;
    // Copied at the target's size and terminated, so a longer VM uuid is cut short.
    memcpy(config->uuid, vm->uuid, sizeof(config->uuid));
    config->uuid[sizeof(config->uuid) - 1] = '\0';
    if (vm->n_am_config > 0) {
        config->filters =
            static_cast<qelo_rtscan_filter **>(qelo_rec_calloc(vm->n_am_config, sizeof(qelo_rtscan_filter *)));
        if (!config->filters) {
            free(config);
            return nullptr;
        }
    }
    // Set before the loop, so on a partial failure qelo_scan_config_free walks every slot. Slots
    // not yet filled are null from calloc and are skipped by qelo_scan_config_free_filter.
    config->nr_config = vm->n_am_config;
    for (int32_t i = 0; i < vm->n_am_config; i++) {
        config->filters[i] = qelo_scan_config_filter(vm->am_config[i]);
        if (!config->filters[i]) {
            qelo_scan_config_free(config);
            return nullptr;
        }
    }
    return config;
}

void qelo_scan_config_dump(const qelo_rtscan_config *config, const char *fn)
{
    // Nothing is formatted unless debug logging is on.
    if (!config || !QELO_LOG_ENABLED(QELO_LOG_DEBUG))
        return;
#define DUMP_LINE(fmt, ...) QELO_LOG_AT(QELO_LOG_DEBUG, __FILE_NAME__, __LINE__, fn, fmt, ##__VA_ARGS__)
    DUMP_LINE(">>> %s() uuid=%s nr_config=%d, ms_idx=%d, ss_idx=%d, rtFeaturesOn=0x%08x", fn, config->uuid,
              config->nr_config, config->ms_idx, config->ss_idx, config->rtFeaturesOn);
    for (int32_t i = 0; i < config->nr_config; i++) {
        // Tolerates a config with no filter array or with null slots; only the hour table is
        // logged for those.
        const qelo_rtscan_filter *f = config->filters ? config->filters[i] : nullptr;
        if (f) {
            DUMP_LINE("  dump filter %d: nr_include_ext=%d, nr_include_dir=%d, nr_exclude_ext=%d, nr_exclude_dir=%d, "
                      "nr_exclude_proc=%d, cfg_not_scan_network_directory=%d",
                      i, (int)f->nr_include_ext, (int)f->nr_include_dir, (int)f->nr_exclude_ext,
                      (int)f->nr_exclude_dir, (int)f->nr_exclude_proc, (int)f->cfg_not_scan_network_directory);
            DumpList("include_exts", f->include_exts, f->nr_include_ext, fn);
            DumpList("include_dirs", f->include_dirs, f->nr_include_dir, fn);
            DumpList("exclude_exts", f->exclude_exts, f->nr_exclude_ext, fn);
            DumpList("exclude_dirs", f->exclude_dirs, f->nr_exclude_dir, fn);
            DumpList("exclude_procs", f->exclude_procs, f->nr_exclude_proc, fn);
        }
        // Logged once per filter. A config with no filters never logs its hour table.
        DUMP_LINE("  rts_idx: %s", HourTable(config->rts_idx).c_str());
    }
    DUMP_LINE("<<< %s()", fn);
#undef DUMP_LINE
}

}  // extern "C"
