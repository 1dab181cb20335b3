/*
 * Allocates, frees and deep-copies the scan and on-demand-sync records that travel as event
 * payloads and results. Allocations come from qelo_rec_calloc, so new records start zero-filled,
 * and every free function accepts NULL. A scan result owns many texts, four fixed-size blocks and
 * three linked lists. ResultTexts and ResultBlocks list the texts and blocks once, and both
 * qelo_event_free_scan_result and qelo_event_duplicate_scan_result walk these same tables, so any
 * entry added to a table is both freed and copied. A duplicate first clears every owned pointer it
 * took from the source, which lets a copy that fails part way be released with the ordinary free
 * function.
 */
#include "qelo_event_am.h"

#include <cstdlib>
#include <cstring>

#include "qelo_log.h"
#include "qelo_record_alloc.h"

namespace {

// There are 15 top-level texts, plus four for each engine group.
constexpr int kResultTexts = 15 + 4 * QELO_SCAN_ENGINE_GROUPS;
constexpr int kResultBlocks = 4;

// Every text a scan result owns, those of its engine groups included.
void ResultTexts(qelo_scan_result *r, char **out[kResultTexts])
{
    int i = 0;
    out[i++] = &r->target;
    out[i++] = &r->target_aux;
    out[i++] = &r->quarantine_file_id;
    out[i++] = &r->quarantine_file_path;
    out[i++] = &r->quarantine_file_sha256;
    out[i++] = &r->target_text_2;
    out[i++] = &r->extension;
    out[i++] = &r->process_image_path;
    out[i++] = &r->file_md5;
    out[i++] = &r->file_sha1;
    out[i++] = &r->file_sha256;
    out[i++] = &r->file_hash_text_4;
    out[i++] = &r->container_id;
    out[i++] = &r->extra_info;
    out[i++] = &r->process_chain_info;
    for (qelo_scan_engine_group &g : r->engine_group) {
        out[i++] = &g.virus_name;
        out[i++] = &g.long_name;
        out[i++] = &g.malware_type_name;
        out[i++] = &g.sha1;
    }
}

// The address of one owned block pointer together with the fixed length to copy for it.
struct BlockRef {
    void **block;
    size_t size;
};

// Every fixed-size block a scan result owns.
void ResultBlocks(qelo_scan_result *r, BlockRef out[kResultBlocks])
{
    out[0] = {&r->attached, QELO_SCAN_ATTACHED_BLOCK_SIZE};
    out[1] = {reinterpret_cast<void **>(&r->process_digest), QELO_SCAN_DIGEST_SIZE};
    out[2] = {reinterpret_cast<void **>(&r->file_digest_1), QELO_SCAN_DIGEST_SIZE};
    out[3] = {reinterpret_cast<void **>(&r->file_digest_2), QELO_SCAN_DIGEST_SIZE};
}

void FreeDetailList(qelo_scan_detail_info *e)
{
    while (e) {
        qelo_scan_detail_info *next = e->next;
        free(e->text_1);
        free(e->text_2);
        free(e->text_3);
        free(e);
        e = next;
    }
}

void FreeNameList(qelo_scan_name_info *e)
{
    while (e) {
        qelo_scan_name_info *next = e->next;
        free(e->text);
        free(e);
        e = next;
    }
}

void FreeVirusEntry(qelo_scan_virus_info *e)
{
    free(e->detail);
    free(e->sha1);
    free(e);
}

// Duplicates *text into *out; false only when a present text could not be copied.
bool DupText(const char *text, char **out)
{
    *out = qelo_rec_strdup(text);
    // A null source is accepted; only a present text whose copy came back null counts as a
    // failure.
    return !text || *out;
}

bool CopyVirusList(const qelo_scan_result *src, qelo_scan_result *dst)
{
    for (const qelo_scan_virus_info *e = src->virus_info_head; e; e = e->next) {
        auto *n = static_cast<qelo_scan_virus_info *>(qelo_rec_malloc(sizeof(qelo_scan_virus_info)));
        if (!n)
            return false;
        // The shallow copy takes the scalars, after which every pointer is cleared so that
        // FreeVirusEntry on a half-built node frees only its own copies.
        memcpy(n, e, sizeof(*n));
        n->next = nullptr;
        n->detail = nullptr;
        n->sha1 = nullptr;
        if (!DupText(e->detail, &n->detail) || !DupText(e->sha1, &n->sha1)) {
            FreeVirusEntry(n);
            return false;
        }
        // Appends at the tail so the copy keeps the source's order; the count grows with each
        // link, so nodes already linked before a failure are freed later with the copy.
        if (dst->virus_info_tail)
            dst->virus_info_tail->next = n;
        else
            dst->virus_info_head = n;
        dst->virus_info_tail = n;
        dst->n_virus_info++;
    }
    return true;
}

bool CopyDetailList(const qelo_scan_result *src, qelo_scan_result *dst)
{
    // Points at the link to fill next, so each node is appended in order without a tail pointer;
    // calloc leaves next null.
    qelo_scan_detail_info **link = &dst->detail_info_head;
    for (const qelo_scan_detail_info *e = src->detail_info_head; e; e = e->next) {
        auto *n = static_cast<qelo_scan_detail_info *>(qelo_rec_calloc(1, sizeof(qelo_scan_detail_info)));
        if (!n)
            return false;
        n->true_type = e->true_type;
        n->sub_true_type = e->sub_true_type;
        n->value = e->value;
        if (!DupText(e->text_1, &n->text_1) || !DupText(e->text_2, &n->text_2) ||
            !DupText(e->text_3, &n->text_3)) {
            // n is not linked yet and its next is null, so only this node and its texts are freed.
            FreeDetailList(n);
            return false;
        }
        *link = n;
        link = &n->next;
        dst->n_detail_info++;
    }
    return true;
}

bool CopyNameList(const qelo_scan_result *src, qelo_scan_result *dst)
{
    qelo_scan_name_info **link = &dst->name_info_head;
    for (const qelo_scan_name_info *e = src->name_info_head; e; e = e->next) {
        auto *n = static_cast<qelo_scan_name_info *>(qelo_rec_calloc(1, sizeof(qelo_scan_name_info)));
        if (!n)
            return false;
        n->status = e->status;
        if (!DupText(e->text, &n->text)) {
            // DupText failed, so n->text holds no copy and the node alone is freed.
            free(n);
            return false;
        }
        *link = n;
        link = &n->next;
        dst->n_name_info++;
    }
    return true;
}

}  // namespace

extern "C" {

qelo_scan_request *qelo_event_new_scan_request(void)
{
    return static_cast<qelo_scan_request *>(qelo_rec_calloc(1, sizeof(qelo_scan_request)));
}

void qelo_event_free_scan_request(qelo_scan_request *request)
{
    if (!request)
        return;
    free(request->path);
    free(request->path_old);
    free(request->path_aux);
    free(request->process_image_path);
    free(request->extra_text);
    free(request->attached);
    if (qelo_ioplugin *io = request->ioplugin) {
        // cf_Free releases the record itself; only a record without one is plain memory.
        if (io->cf_Free)
            io->cf_Free(io);
        else
            free(io);
    }
    free(request);
}

qelo_scan_result *qelo_event_new_scan_result(void)
{
    return static_cast<qelo_scan_result *>(qelo_rec_calloc(1, sizeof(qelo_scan_result)));
}

void qelo_event_free_top_virus_info(qelo_scan_result *result)
{
    if (!result || !result->virus_info_head)
        return;
    qelo_scan_virus_info *top = result->virus_info_head;
    result->virus_info_head = top->next;
    // Clears the tail when the list empties, so that a later append does not link onto the freed
    // node.
    if (!result->virus_info_head)
        result->virus_info_tail = nullptr;
    result->n_virus_info--;
    FreeVirusEntry(top);
}

void qelo_event_free_virus_info(qelo_scan_result *result)
{
    if (!result)
        return;
    while (result->virus_info_head)
        qelo_event_free_top_virus_info(result);
    // Resets the count even if it had drifted from the real list length.
    result->n_virus_info = 0;
}

void qelo_event_free_scan_result(qelo_scan_result *result)
{
    if (!result)
        return;
    qelo_event_free_virus_info(result);
    FreeDetailList(result->detail_info_head);
    FreeNameList(result->name_info_head);
    char **texts[kResultTexts];
    ResultTexts(result, texts);
    for (char **t : texts)
        free(*t);
    BlockRef blocks[kResultBlocks];
    ResultBlocks(result, blocks);
    for (const BlockRef &b : blocks)
        free(*b.block);
    // The payload goes through its own destructor when one is set, otherwise through free().
    if (result->payload) {
        if (result->payload_free)
            result->payload_free(result->payload);
        else
            free(result->payload);
    }
    free(result);
}

qelo_scan_result *qelo_event_duplicate_scan_result(const qelo_scan_result *result)
{
    if (!result)
        return nullptr;
    auto *copy = static_cast<qelo_scan_result *>(qelo_rec_malloc(sizeof(qelo_scan_result)));
    if (!copy) {
        QELO_LOG(QELO_LOG_ERR, "[AM_Event] Scan result failed to allocate.");
        return nullptr;
    }
    // The memcpy brings over every scalar; the pointers it copies are cleared just below before
    // anything else happens.
    memcpy(copy, result, sizeof(*copy));

    // Nothing of the source's may stay shared: clear every owned pointer before copying, so that a
    // failure part way frees only what the copy really owns.
    char **src_texts[kResultTexts];
    char **dst_texts[kResultTexts];
    ResultTexts(const_cast<qelo_scan_result *>(result), src_texts);
    ResultTexts(copy, dst_texts);
    for (char **t : dst_texts)
        *t = nullptr;
    BlockRef src_blocks[kResultBlocks];
    BlockRef dst_blocks[kResultBlocks];
    ResultBlocks(const_cast<qelo_scan_result *>(result), src_blocks);
    ResultBlocks(copy, dst_blocks);
    for (const BlockRef &b : dst_blocks)
        *b.block = nullptr;
    copy->n_virus_info = 0;
    copy->virus_info_head = copy->virus_info_tail = nullptr;
    copy->n_detail_info = 0;
    copy->detail_info_head = nullptr;
    copy->n_name_info = 0;
    copy->name_info_head = nullptr;
    // Belong to the scan that produced the source: its attached record, its timing record (freed when the
    // scan ends) and the SHA-1 of the detection being recorded.
    copy->payload = nullptr;
    copy->payload_free = nullptr;
    copy->time_info = nullptr;
    copy->current_detection_sha1 = nullptr;

    bool ok = true;
    for (int i = 0; ok && i < kResultTexts; i++)
        ok = DupText(*src_texts[i], dst_texts[i]);
    for (int i = 0; ok && i < kResultBlocks; i++) {
        // A block is copied only when the source has one, always at its fixed size from
        // ResultBlocks.
        if (*src_blocks[i].block) {
            *dst_blocks[i].block = qelo_rec_memdup(*src_blocks[i].block, src_blocks[i].size);
            ok = *dst_blocks[i].block != nullptr;
        }
    }
    // The lists are copied only after all texts and blocks succeeded; on any failure the copy
    // holds only pointers of its own, which qelo_event_free_scan_result releases.
    ok = ok && CopyVirusList(result, copy) && CopyDetailList(result, copy) && CopyNameList(result, copy);
    if (!ok) {
        QELO_LOG(QELO_LOG_ERR, "Failed to allocate memory");
        qelo_event_free_scan_result(copy);
        return nullptr;
    }
    return copy;
}

qelo_ods_sync_request *qelo_event_new_ods_sync_request(void)
{
    return static_cast<qelo_ods_sync_request *>(qelo_rec_calloc(1, sizeof(qelo_ods_sync_request)));
}

void qelo_event_free_ods_sync_request(qelo_ods_sync_request *request)
{
    if (!request)
        return;
    free(request->batch_id);
    if (request->files) {
        // files holds n_files texts, each freed before the array itself.
        for (uint32_t i = 0; i < request->n_files; i++)
            free(request->files[i]);
        free(request->files);
    }
    free(request);
}

qelo_ods_sync_infected_file *qelo_event_new_ods_sync_infected_file(void)
{
    return static_cast<qelo_ods_sync_infected_file *>(qelo_rec_calloc(1, sizeof(qelo_ods_sync_infected_file)));
}

void qelo_event_free_ods_sync_infected_files(qelo_ods_sync_infected_file *head)
{
    while (head) {
        qelo_ods_sync_infected_file *next = head->next;
        free(head->path);
        free(head->virus_name);
        free(head->quarantine_id);
        free(head);
        head = next;
    }
}

qelo_ods_sync_response *qelo_event_new_ods_sync_response(void)
{
    return static_cast<qelo_ods_sync_response *>(qelo_rec_calloc(1, sizeof(qelo_ods_sync_response)));
}

void qelo_event_free_ods_sync_response(qelo_ods_sync_response *response)
{
    if (!response)
        return;
    free(response->batch_id);
    qelo_event_free_ods_sync_infected_files(response->infected_files);
    free(response);
}

qelo_convert_ods_sync_result *qelo_event_new_convert_ods_sync_result(void)
{
    return static_cast<qelo_convert_ods_sync_result *>(qelo_rec_calloc(1, sizeof(qelo_convert_ods_sync_result)));
}

void qelo_event_free_convert_ods_sync_result(qelo_convert_ods_sync_result *record)
{
    if (!record)
        return;
    // The nested request and response are freed by their own functions, which accept NULL.
    qelo_event_free_ods_sync_request(record->request);
    qelo_event_free_ods_sync_response(record->response);
    free(record);
}

void qelo_event_free_patterns_version(qelo_pattern_version *head)
{
    // Frees each node of the list; the nodes own no further memory here.
    while (head) {
        qelo_pattern_version *next = head->next;
        free(head);
        head = next;
    }
}

void qelo_event_free_hc_cat_common(qelo_hc_cat_common *record)
{
    if (!record)
        return;
    free(record->text);
    free(record);
}

void qelo_event_free_sorel_connection(qelo_sorel_connection_s *record)
{
    if (!record)
        return;
    free(record->url);
    free(record->message);
    free(record);
}

void qelo_event_free_get_notifications(qelo_get_notifications *record)
{
    if (!record)
        return;
    free(record->vm_id);
    free(record->notifications);
    free(record);
}

}  // extern "C"
