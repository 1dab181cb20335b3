/* The dedup cache of suspicious-object copies (libbrisel). A caller that wants to keep one copy of a
 * suspicious file asks query_copy_file with the folder the copies go to and the file's digests; the answer
 * says whether a copy is already kept (and for how long it counts) and, when one is to be made, the name
 * to give it inside that folder. */
#ifndef BRISEL_H
#define BRISEL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define BRISEL_API __attribute__((visibility("default")))
#else
#define BRISEL_API
#endif

/* Statuses of query_copy_file. */
#define BRISEL_STATUS_HIT         0x20000002u /* a copy is kept and still fresh: make none */
#define BRISEL_STATUS_TTL_EXPIRED 0x20000003u /* a copy is kept under the returned name; its time-to-live ran out and restarts */
#define BRISEL_STATUS_MISS        0xe0000001u /* nothing kept: make the copy under the returned name */
#define BRISEL_STATUS_BAD_PARAM   0xe0000002u /* a missing argument or a name buffer too small */

#define BRISEL_DIGEST_SIZE 20

/* folder: where the copies live (the key's first part); file_sha1: the file's SHA-1 (20 bytes, the key's
 * second part); path_sha1: the SHA-1 of the file's path (20 bytes); detection_level and virus_name describe
 * the detection; ttl_seconds: how long a kept copy counts as fresh. name_len holds the capacity of name on
 * entry and the length of the returned name (without its NUL) on return. */
BRISEL_API uint32_t query_copy_file(const char *folder, const uint8_t *file_sha1, const uint8_t *path_sha1,
                                    int32_t detection_level, const char *virus_name, uint64_t ttl_seconds,
                                    uint32_t *name_len, char *name);

#ifdef __cplusplus
}
#endif

#endif
