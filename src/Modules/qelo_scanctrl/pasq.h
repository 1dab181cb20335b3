// The data-type table: maps the scan engine's (type, subtype) pair of a scanned object to a MIME name and
// to the file name extensions that belong to it. A built-in table is compiled in; the module may replace
// it at start-up by a copy changed through "dt.ini". Scans read the current table without a lock: it is
// only set at module initialisation and reset at module destruction.
#ifndef PASQ_H
#define PASQ_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// One row. A lookup takes the first row whose type equals the object's and whose subtype equals the
// object's or is -1, so the order of rows matters.
typedef struct DataTypeEntry {
    int32_t type;                  // engine data type; -2 unknown, -1 the types of our own detector
    int32_t subtype;               // engine subtype; -1 any subtype
    const char *mime_type;         // "application/pdf", "unknown/unknown" for unknown types
    const char *ext_list;          // ";doc;dot;" (lower case, each between semicolons) or "*" for any
    const char *allowed_ext_list;  // same form, consulted when ext_list is "*"; NULL matches nothing
} DataTypeEntry;

#define DATA_TYPE_TABLE_BUILTIN_ROWS 221

// The current table and its row count.
extern const DataTypeEntry *DataTypeTable;
extern int g_ulNumOfDtTable;

// Resets, then builds a copy of the built-in table changed by the file at path. A NULL path or a file
// that cannot be read leaves the built-in table.
void InitDataTypeTable(const char *path);
// Frees an override table with all its texts and makes the built-in table current; returns it.
const DataTypeEntry *ResetDataTypeTable(void);
// Writes the current table to path, CR LF line ends. Nothing for a NULL path or a file not created.
void DumpDataTypeTable(const char *path);
// Changes whenever a table is made current: what was worked out from the table before is stale then.
unsigned DataTypeTableGeneration(void);

#ifdef __cplusplus
}
#endif

#endif
