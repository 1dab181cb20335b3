// The hashes a scan result reports: the hash settings of a scan, taken from its anti-malware configuration,
// and the calculation of the wanted hashes through the metadata module, reading the file through the
// scan's own I/O plug-in.
#ifndef SCANCTRL_HASH_VALUES_H
#define SCANCTRL_HASH_VALUES_H

#include <stdint.h>

#include "qelo_am_config.h"
#include "qelo_event_am.h"
#include "qelo_ioplugin.h"

// Hash type bits of SctrlHashConfig.wantedHashTypes and qelo_scan_result.hash_types_calculated.
#define SCTRL_HASH_TYPE_MD5 0x1u
#define SCTRL_HASH_TYPE_SHA1 0x2u  // with the SHA-1 of the path
#define SCTRL_HASH_TYPE_SHA256 0x4u

#define HASH_VALUE_FILE_DEFAULT_SIZE_MB 128u
#define HASH_VALUE_FILE_MIN_SIZE_MB 64
#define HASH_VALUE_FILE_MAX_SIZE_MB 512

// Results of the calculation.
enum {
    SCTRL_HASH_OK = 0,
    SCTRL_HASH_INVALID_PARAM = 1,
    SCTRL_HASH_FILE_TOO_LARGE = 2,
    SCTRL_HASH_NO_MEMORY = 3,
    SCTRL_HASH_QUERY_FAILED = 4,
    SCTRL_HASH_GETTER_FAILED = 5
};

#ifdef __cplusplus
extern "C" {
#endif

void SctrlHashSetConfig(const qelo_am_config *config, SctrlHashConfig *hashConfig);
// Fills the result's wanted hashes that are not there yet. A calculated bit is set only for a complete
// hash, and a hash buffer exists only while its bit is set: a failure releases the buffers of every type
// whose bit is clear.
int SctrlCalculateFileHashes(qelo_ioplugin *plugin, qelo_scan_result *result);
// The same for the SHA-1 of the content and of the path only, whatever the settings want.
int SctrlCalculateFileSHA1Hash(qelo_ioplugin *plugin, qelo_scan_result *result);

#ifdef __cplusplus
}
#endif

#endif
