/*
 * Creates exclusion path records holding one path, returning NULL on failure, and deletes them
 * through a C-callable function that can serve as a payload destructor.
 */
#include "qelo_event_exception.h"

#include <new>

qelo_exclusion_path *qelo_exclusion_path_new(int32_t type, const char *path)
{
    if (path == NULL)
        return NULL;
    qelo_exclusion_path *record = new (std::nothrow) qelo_exclusion_path;
    if (record == NULL)
        return NULL;
    record->type = type;
    // Copying the path into the set may throw bad_alloc; deleting the record first keeps the
    // failure path from leaking it.
    try {
        record->paths.insert(path);
    } catch (const std::bad_alloc &) {
        delete record;
        return NULL;
    }
    return record;
}

extern "C" void bm_exclusion_delete(void *record)
{
    delete static_cast<qelo_exclusion_path *>(record);
}
