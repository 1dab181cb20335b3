// The inventory engine's two callbacks (hashes through OpenSSL, file types through the scan engine) and
// the metadata I/O plug-in over a read-only descriptor that they read a file through when the caller
// passed none.
#ifndef METAINV_HELPERS_H
#define METAINV_HELPERS_H

#include <stddef.h>

#include "metainvUtil.h"
#include "qelo_ioplugin.h"
#include "zqinv.h"

#define METAINV_EXPORT __attribute__((visibility("default")))

extern "C" {
METAINV_EXPORT qelo_ioplugin *CreateMetaInvIOPlugin(const char *path);
METAINV_EXPORT void FreeMetaInvIOPlugin(qelo_ioplugin *plugin);
}

// 0 done or nothing to do, 1 the file could not be read or positioned, 3 no user data or no plug-in.
int HashHelper(metadata_input_s *metaIn, metadata_output_s *metaOut, void *userData);
// 0 done or nothing to do, 1 the data-type query failed, 2 no memory for the clone event, 3 no user data,
// no scan context or no plug-in.
int FileTypeHelper(metadata_input_s *metaIn, metadata_output_s *metaOut, void *userData);

// Upper-case hexadecimal pairs of count bytes and a NUL (text holds 2 * count + 1).
void hash_helper_helper(const unsigned char *bytes, char *text, size_t count);

#endif
