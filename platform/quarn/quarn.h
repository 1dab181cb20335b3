/* The wildcard matching library's C interface (libquarn). */
#ifndef QUARN_H
#define QUARN_H

#if defined(__GNUC__)
#define QUARN_API __attribute__((visibility("default")))
#else
#define QUARN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Non-zero when the NUL-terminated UTF-8 text matches the pattern, else 0. See README.md for the syntax. */
QUARN_API int match_wildcard_utf8(const char *pattern, const char *text);

#ifdef __cplusplus
}
#endif

#endif
