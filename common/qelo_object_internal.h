// Shared by the behaviour event sources of the library; not installed for modules.
#ifndef QELO_OBJECT_INTERNAL_H
#define QELO_OBJECT_INTERNAL_H

#include <cstdlib>
#include <cstring>

#include "qelo_object.h"
#include "qelo_record_alloc.h"

namespace qelo_object_internal {

// A zeroed event record with its header initialised; NULL when memory runs out.
template <class T>
T *AllocEvent()
{
    auto *e = static_cast<T *>(qelo_rec_calloc(1, sizeof(T)));
    if (!e)
        return nullptr;
    if (!QELOObjectCommonInit(&e->common, QELO_OBJECT_VERSION)) {
        free(e);
        return nullptr;
    }
    return e;
}

// The VM id of a header as a terminated text, also when the id fills its array.
struct Uuid {
    explicit Uuid(const char (&id)[48])
    {
        memcpy(text, id, sizeof(id));
        text[sizeof(id)] = '\0';
    }
    char text[49];
};

}  // namespace qelo_object_internal

#endif
