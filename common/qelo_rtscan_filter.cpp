/*
 * Deep-copies and frees real-time scan filters, and frees the configs and on-demand scan commands
 * that hold them. Lists maps the five counted string lists of a filter to pairs of pointers, so
 * one loop can copy or free all of them. A copy either succeeds in full, or is freed and NULL is
 * returned.
 */
#include "qelo_rtscan_filter.h"

#include <cstdlib>

#include "qelo_log.h"
#include "qelo_record_alloc.h"

namespace {

struct ListRef {
    uint32_t *count;
    char ***list;
};

// Each index always names the same list, so src[i] and dst[i] of two filters refer to the same
// list.
void Lists(qelo_rtscan_filter *f, ListRef out[5])
{
    out[0] = {&f->nr_include_ext, &f->include_exts};
    out[1] = {&f->nr_include_dir, &f->include_dirs};
    out[2] = {&f->nr_exclude_ext, &f->exclude_exts};
    out[3] = {&f->nr_exclude_dir, &f->exclude_dirs};
    out[4] = {&f->nr_exclude_proc, &f->exclude_procs};
}

void FreeList(char **list, uint32_t count)
{
    if (!list)
        return;
    // Frees exactly count entries, so the array must hold at least count slots; NULL entries are
    // passed to free, which ignores them.
    for (uint32_t i = 0; i < count; i++)
        free(list[i]);
    free(list);
}

// Copies a counted list into a new array with its own texts; NULL entries stay NULL.
bool CopyList(char *const *src, uint32_t count, char ***out)
{
    *out = nullptr;
    if (!src)
        return true;
    // The array is zeroed, so entries skipped as NULL stay NULL. A count of 0 still gives a
    // non-NULL array.
    char **copy = static_cast<char **>(qelo_rec_calloc(count, sizeof(char *)));
    if (!copy)
        return false;
    for (uint32_t i = 0; i < count; i++) {
        if (!src[i])
            continue;
        copy[i] = qelo_rec_strdup(src[i]);
        if (!copy[i]) {
            // Frees the i entries copied so far, then the array. For example, a failure at i=3
            // frees entries 0 to 2.
            FreeList(copy, i);
            return false;
        }
    }
    *out = copy;
    return true;
}

}  // namespace

extern "C" {

void qelo_event_free_rtscan_filter(qelo_rtscan_filter *filter)
{
    if (!filter)
        return;
    ListRef lists[5];
    Lists(filter, lists);
    // Every list is freed with its own count, and a NULL array is skipped by FreeList.
    for (const ListRef &l : lists)
        FreeList(*l.list, *l.count);
    free(filter);
}

qelo_rtscan_filter *qelo_event_copy_rtscan_filter(const qelo_rtscan_filter *filter)
{
    if (!filter)
        return nullptr;
    auto *copy = static_cast<qelo_rtscan_filter *>(qelo_rec_calloc(1, sizeof(qelo_rtscan_filter)));
    if (!copy) {
        QELO_LOG(QELO_LOG_ERR, "Failed to allocate memory");
        return nullptr;
    }
    ListRef src[5];
    ListRef dst[5];
    // const_cast is used only to reuse Lists; the source filter is only read.
    Lists(const_cast<qelo_rtscan_filter *>(filter), src);
    Lists(copy, dst);
    for (int i = 0; i < 5; i++) {
        if (!*src[i].list)
            continue;
        // The copy is zeroed, so lists not yet copied are NULL with count 0, and freeing it on
        // failure is sound.
        if (!CopyList(*src[i].list, *src[i].count, dst[i].list)) {
            QELO_LOG(QELO_LOG_ERR, "Failed to allocate memory");
            qelo_event_free_rtscan_filter(copy);
            return nullptr;
        }
        // The count travels only with its array, so a free never walks a missing one.
        *dst[i].count = *src[i].count;
    }
    // The flag is copied after the lists because it needs no allocation.
    copy->cfg_not_scan_network_directory = filter->cfg_not_scan_network_directory;
    return copy;
}

void qelo_event_free_rtscan_filters(qelo_rtscan_filter **filters, int count)
{
    if (!filters)
        return;
    for (int i = 0; i < count; i++)
        qelo_event_free_rtscan_filter(filters[i]);
    free(filters);
}

qelo_rtscan_filter **qelo_event_copy_rtscan_filters(qelo_rtscan_filter *const *filters, int count)
{
    if (!filters || count < 0)
        return nullptr;
    // Zeroed array: NULL source entries stay NULL in the copy. A count of 0 gives a non-NULL empty
    // array.
    auto **copy = static_cast<qelo_rtscan_filter **>(qelo_rec_calloc(count, sizeof(qelo_rtscan_filter *)));
    if (!copy) {
        QELO_LOG(QELO_LOG_ERR, "Failed to allocate memory");
        return nullptr;
    }
    for (int i = 0; i < count; i++) {
        if (!filters[i])
            continue;
        copy[i] = qelo_event_copy_rtscan_filter(filters[i]);
        if (!copy[i]) {
            // Frees the first i slots, which are copies or NULL, then the array.
            qelo_event_free_rtscan_filters(copy, i);
            return nullptr;
        }
    }
    return copy;
}

void qelo_event_free_rtscan_config(qelo_rtscan_config *config)
{
    if (!config)
        return;
    // nr_config is used as the length of the filters array.
    qelo_event_free_rtscan_filters(config->filters, config->nr_config);
    free(config);
}

void qelo_event_free_ods_cmd(qelo_event_ods_cmd *cmd)
{
    if (!cmd)
        return;
    qelo_event_free_rtscan_filter(cmd->filter);
    free(cmd->target_path);
    free(cmd);
}

void qelo_event_free_ods_cmd_result(qelo_event_ods_cmd_result *result)
{
    if (!result)
        return;
    qelo_event_free_rtscan_filter(result->filter);
    free(result);
}

}  // extern "C"
