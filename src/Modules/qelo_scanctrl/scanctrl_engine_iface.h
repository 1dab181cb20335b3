// The scan engine as the scan control module sees it: the engine's own C interface (libpirk) plus the one
// bridge the module needs, handing a request's I/O plug-in to the engine as a type-144 resource. The two
// records are declared separately by their owners, so their layouts are checked against each other here.
#ifndef SCANCTRL_ENGINE_IFACE_H
#define SCANCTRL_ENGINE_IFACE_H

#include <stddef.h>

#include "pirk.h"
#include "qelo_ioplugin.h"

static_assert(sizeof(KxIOPlugIn) == sizeof(qelo_ioplugin), "plug-in records differ in size");
static_assert(offsetof(KxIOPlugIn, priv) == offsetof(qelo_ioplugin, priv), "priv");
static_assert(offsetof(KxIOPlugIn, cf_GetSize) == offsetof(qelo_ioplugin, cf_GetSize), "cf_GetSize");
static_assert(offsetof(KxIOPlugIn, cf_Seek) == offsetof(qelo_ioplugin, cf_Seek), "cf_Seek");
static_assert(offsetof(KxIOPlugIn, cf_Read) == offsetof(qelo_ioplugin, cf_Read), "cf_Read");
static_assert(offsetof(KxIOPlugIn, cf_Write) == offsetof(qelo_ioplugin, cf_Write), "cf_Write");
static_assert(offsetof(KxIOPlugIn, cf_SetSize) == offsetof(qelo_ioplugin, cf_SetSize), "cf_SetSize");
static_assert(offsetof(KxIOPlugIn, cf_Replace) == offsetof(qelo_ioplugin, cf_Replace), "cf_Replace");
static_assert(offsetof(KxIOPlugIn, cf_GetAttr) == offsetof(qelo_ioplugin, cf_GetAttr), "cf_GetAttr");
static_assert(offsetof(KxIOPlugIn, cf_GetAttrEx) == offsetof(qelo_ioplugin, cf_GetAttrEx), "cf_GetAttrEx");
static_assert(offsetof(KxIOPlugIn, cf_Free) == offsetof(qelo_ioplugin, cf_Free), "cf_Free");
static_assert(offsetof(KxIOPlugIn, cf_Ioctl) == offsetof(qelo_ioplugin, cf_Ioctl), "cf_Ioctl");
static_assert(offsetof(KxIOPlugIn, cf_GetSizeEx) == offsetof(qelo_ioplugin, cf_GetSizeEx), "cf_GetSizeEx");

// The engine reads the record through its own declaration of the same layout.
static inline KxIOPlugIn *scanctrl_engine_plugin(qelo_ioplugin *io) { return reinterpret_cast<KxIOPlugIn *>(io); }

#endif
