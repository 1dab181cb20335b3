// The three lists of a scan result (virus, object and error information), each capped by a module argument.
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include "pasq.h"
#include "qelo_record_alloc.h"
#include "scanctrl_am_engine.h"
#include "scanctrl_am_engine_internal.h"
#include "scanctrl_settings.h"

namespace {

bool RowMatches(const DataTypeEntry &row, int type, int subtype)
{
    return row.type == type && (row.subtype == subtype || row.subtype == -1);
}

// The key an extension is looked up by in a list text ";doc;dot;": ";ext;" in lower case, the extension cut
// at 61 characters. Made once per lookup of a file, however many lists it is looked up in.
struct ExtKey {
    char text[64];
    explicit ExtKey(const char *ext)
    {
        size_t n = 0;
        text[n++] = ';';
        for (const char *p = ext; *p != '\0' && n < 62; p++)
            text[n++] = (char)tolower((unsigned char)*p);
        text[n++] = ';';
        text[n] = '\0';
    }
};

bool ListHolds(const char *list, const ExtKey &key)
{
    return list != NULL && strstr(list, key.text) != NULL;
}

// Whether an extension fits a type whose own list takes any extension: not when it is allowed for another type
// only. That asks every row's list, for every file of such a type; each thread keeps the latest answers for the
// current table. The store is plain data: a per-thread object with a destructor would keep the module loaded
// for as long as the thread lives.
struct KnownAnswer {
    unsigned generation;
    int type, subtype;
    int mismatch;
    bool used;
    char key[sizeof(ExtKey::text)];
};
constexpr size_t kKnownAnswers = 64;
thread_local KnownAnswer t_known[kKnownAnswers];

int AnyExtensionMismatch(const DataTypeEntry *table, int rows, unsigned generation, const ExtKey &key, int type,
                         int subtype)
{
    size_t h = 2166136261u;
    for (const char *p = key.text; *p != '\0'; p++)
        h = (h ^ (unsigned char)*p) * 16777619u;
    h = (h ^ (unsigned)type) * 16777619u;
    h = (h ^ (unsigned)subtype) * 16777619u;
    KnownAnswer &slot = t_known[h % kKnownAnswers];
    if (slot.used && slot.generation == generation && slot.type == type && slot.subtype == subtype &&
        strcmp(slot.key, key.text) == 0)
        return slot.mismatch;
    int mismatch = 0;
    for (int i = 0; i < rows; i++) {
        if (!ListHolds(table[i].allowed_ext_list, key))
            continue;
        if (RowMatches(table[i], type, subtype)) {
            mismatch = 0;
            break;
        }
        mismatch = 1;
    }
    slot.used = true;
    slot.generation = generation;
    slot.type = type;
    slot.subtype = subtype;
    slot.mismatch = mismatch;
    memcpy(slot.key, key.text, sizeof slot.key);
    return mismatch;
}

}  // namespace

extern "C" {

int sctrl_scan_add_virus_info(qelo_scan_result *result, const char *text, const char *name, int kind, int type)
{
    if (result == NULL || result->n_virus_info >= sctrl_virus_info_count)
        return -1;
    qelo_scan_virus_info *e = static_cast<qelo_scan_virus_info *>(qelo_rec_calloc(1, sizeof(qelo_scan_virus_info)));
    if (e == NULL)
        return -1;
    e->kind = kind;
    e->detection_type = type;
    e->detection_context_1 = result->detection_context_1;
    e->detection_context_2 = result->detection_context_2;
    e->detail = qelo_rec_strdup(text);
    e->sha1 = qelo_rec_strdup(result->current_detection_sha1);
    if ((text != NULL && e->detail == NULL) || (result->current_detection_sha1 != NULL && e->sha1 == NULL)) {
        free(e->detail);
        free(e->sha1);
        free(e);
        return -1;
    }
    if (name != NULL) {
        strncpy(e->virus_name, name, sizeof e->virus_name - 1);
        e->virus_name[sizeof e->virus_name - 1] = '\0';
    }
    if (result->virus_info_tail != NULL)
        result->virus_info_tail->next = e;
    else
        result->virus_info_head = e;
    result->virus_info_tail = e;
    result->n_virus_info++;
    return 0;
}

qelo_scan_name_info *sctrl_scan_add_error_info(qelo_scan_result *result, const char *text, int64_t status)
{
    if (result == NULL || result->n_name_info >= sctrl_error_info_count)
        return NULL;
    qelo_scan_name_info *e = static_cast<qelo_scan_name_info *>(qelo_rec_calloc(1, sizeof(qelo_scan_name_info)));
    if (e == NULL)
        return NULL;
    e->text = qelo_rec_strdup(text);
    if (text != NULL && e->text == NULL) {
        free(e);
        return NULL;
    }
    e->status = status;
    qelo_scan_name_info **link = &result->name_info_head;
    while (*link != NULL)
        link = &(*link)->next;
    *link = e;
    result->n_name_info++;
    return e;
}

qelo_scan_detail_info *sctrl_scan_add_object_info(qelo_scan_result *result, const char *path, const char *extension,
                                                  int type, int subtype, int *mismatch)
{
    if (result == NULL || result->n_detail_info >= sctrl_object_info_count)
        return NULL;
    qelo_scan_detail_info *e =
        static_cast<qelo_scan_detail_info *>(qelo_rec_calloc(1, sizeof(qelo_scan_detail_info)));
    if (e == NULL)
        return NULL;
    if (path != NULL) {
        size_t n = strlen(path) + 3;
        e->text_1 = static_cast<char *>(qelo_rec_malloc(n));
        if (e->text_1 == NULL) {
            free(e);
            return NULL;
        }
        snprintf(e->text_1, n, "(%s)", path);
    }

    const unsigned generation = DataTypeTableGeneration();  // before the table: a change meanwhile shows next time
    const DataTypeEntry *table = DataTypeTable;
    int rows = table != NULL ? g_ulNumOfDtTable : 0;
    const DataTypeEntry *row = NULL;
    for (int i = 0; i < rows && row == NULL; i++)
        if (RowMatches(table[i], type, subtype))
            row = &table[i];
    const char *mime = row != NULL ? row->mime_type : (rows > 0 ? table[0].mime_type : NULL);
    if (mismatch != NULL)
        *mismatch = 0;
    if (row != NULL && extension != NULL && mismatch != NULL) {
        const ExtKey key(extension);
        if (row->ext_list != NULL && row->ext_list[0] == '*') {
            // Any extension fits this type, but an extension that belongs to another type does not.
            *mismatch = AnyExtensionMismatch(table, rows, generation, key, type, subtype);
        } else {
            *mismatch = ListHolds(row->ext_list, key) ? 0 : 1;
        }
    }

    e->true_type = type;
    e->sub_true_type = subtype;
    e->text_2 = qelo_rec_strdup(mime);
    e->text_3 = qelo_rec_strdup(extension);
    if ((mime != NULL && e->text_2 == NULL) || (extension != NULL && e->text_3 == NULL)) {
        free(e->text_1);
        free(e->text_2);
        free(e->text_3);
        free(e);
        return NULL;
    }
    qelo_scan_detail_info **link = &result->detail_info_head;
    while (*link != NULL)
        link = &(*link)->next;
    *link = e;
    result->n_detail_info++;
    return e;
}

}  // extern "C"
