/*
 * Exercises the allocate, free and duplicate functions of the scan records: requests with their
 * I/O plugin, scan results with their owned texts, blocks and three linked lists, ODS sync records
 * and small event payloads. Helpers build plugins, filled blocks and virus entries. FullResult
 * fills every owned slot of a result, so one free or one deep copy has to reach each of them. Most
 * tests end with rectest::ExpectNoLeaks, so each record they build has to reach its matching free
 * function before then. The globals g_cf_free_calls and g_cf_free_arg record whether the request
 * free called the plugin's own cf_Free, and with which plugin.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qelo_event_am.h"
#include "record_test_util.h"
#include "test_support.h"

namespace {

// Counts CountingFree calls. It lives across tests, so a test zeroes it right before the free it
// measures.
int g_cf_free_calls = 0;
// The plugin CountingFree last received. It is compared with the plugin pointer saved before the
// free, because the request is gone afterwards.
qelo_ioplugin *g_cf_free_arg = nullptr;

// A front end's cf_Free: releases the record itself.
void CountingFree(qelo_ioplugin *self)
{
    g_cf_free_calls++;
    g_cf_free_arg = self;
    // priv is released before self because it is reached through self. NewPlugin sets up a priv
    // block only in the same branch that installs CountingFree, so this function always has one to
    // free.
    free(self->priv);
    free(self);
}

// Builds a zeroed plugin record with only its size field set. When with_free is false, calloc
// leaves cf_Free and priv null, so the plugin has no destructor.
qelo_ioplugin *NewPlugin(bool with_free)
{
    auto *io = static_cast<qelo_ioplugin *>(calloc(1, sizeof(qelo_ioplugin)));
    io->size = QELO_IOPLUGIN_SIZE_VALUE;
    if (with_free) {
        io->priv = malloc(16);
        io->cf_Free = CountingFree;
    }
    return io;
}

// Returns a malloc'd block of size bytes, every byte equal to fill. A copy can then be compared
// with memcmp, and any byte read back, e.g. byte 19 of the 0x22 digest block.
void *Block(size_t size, unsigned char fill)
{
    void *b = malloc(size);
    memset(b, fill, size);
    return b;
}

// Appends one calloc'd entry at the tail and keeps head, tail and count in step. The first append
// sets head and later ones link from the old tail. A null detail or sha1 stays null, so the copy
// and free paths must cope with a missing text.
void AddVirus(qelo_scan_result *r, const char *name, const char *detail, const char *sha1)
{
    auto *e = static_cast<qelo_scan_virus_info *>(calloc(1, sizeof(qelo_scan_virus_info)));
    snprintf(e->virus_name, sizeof(e->virus_name), "%s", name);
    e->detail = detail ? strdup(detail) : nullptr;
    e->sha1 = sha1 ? strdup(sha1) : nullptr;
    e->kind = 2;
    // The duplicate test checks this fixed value in every copied entry to show that plain fields
    // are carried over.
    e->detection_context_2 = 1234;
    if (r->virus_info_tail)
        r->virus_info_tail->next = e;
    else
        r->virus_info_head = e;
    r->virus_info_tail = e;
    r->n_virus_info++;
}

// A result holding something in every owned slot.
qelo_scan_result *FullResult()
{
    // Every text is strdup'd and every block malloc'd, so a free that skipped any slot would leave
    // an allocation for ExpectNoLeaks to find.
    qelo_scan_result *r = qelo_event_new_scan_result();
    strcpy(r->vm_id, "vm-1");
    r->scan_id = 0xABCD;
    r->virus_found = 2;
    r->target = strdup("/home/u/eicar.com");
    r->target_aux = strdup("aux");
    r->quarantine_file_id = strdup("qid");
    r->quarantine_file_path = strdup("../guests/vm-1/quarantined/qid.qtn");
    r->quarantine_file_sha256 = strdup("ab");
    r->target_text_2 = strdup("text/plain");
    r->extension = strdup("com");
    r->process_image_path = strdup("/bin/cat");
    r->file_md5 = strdup("md5");
    r->file_sha1 = strdup("sha1");
    r->file_sha256 = strdup("sha256");
    r->file_hash_text_4 = strdup("pathsha1");
    r->container_id = strdup("c1");
    r->extra_info = strdup("extra");
    r->process_chain_info = strdup("{}");
    r->attached = Block(QELO_SCAN_ATTACHED_BLOCK_SIZE, 0x11);
    r->process_digest = static_cast<uint8_t *>(Block(QELO_SCAN_DIGEST_SIZE, 0x22));
    r->file_digest_1 = static_cast<uint8_t *>(Block(QELO_SCAN_DIGEST_SIZE, 0x33));
    r->file_digest_2 = static_cast<uint8_t *>(Block(QELO_SCAN_DIGEST_SIZE, 0x44));
    // Every engine group gets four owned texts. A level of -1 is checked after duplication to show
    // that a negative plain field survives the copy.
    for (int i = 0; i < QELO_SCAN_ENGINE_GROUPS; i++) {
        r->engine_group[i].virus_name = strdup("V");
        r->engine_group[i].long_name = strdup("L");
        r->engine_group[i].malware_type_name = strdup("M");
        r->engine_group[i].sha1 = strdup("S");
        r->engine_group[i].level = -1;
    }
    // engine_version is written through sizeof, so it is an array inside the record: it is copied
    // with the record and never freed on its own.
    snprintf(r->engine_version, sizeof(r->engine_version), "%s", "1.2.3.4");
    // The three entries cover both texts, a missing detail and a missing sha1, so each null branch
    // of copy and free is taken.
    AddVirus(r, "First", "a.zip/one", "1111");
    AddVirus(r, "Second", nullptr, "2222");
    AddVirus(r, "Third", "a.zip/three", nullptr);
    // The detail and name lists are linked by hand from head only. Their counts are set to the
    // node count, 2 and 1, which the duplicate test checks against the copy.
    auto *d1 = static_cast<qelo_scan_detail_info *>(calloc(1, sizeof(qelo_scan_detail_info)));
    d1->text_1 = strdup("(one)");
    d1->text_2 = strdup("application/zip");
    d1->true_type = 5;
    auto *d2 = static_cast<qelo_scan_detail_info *>(calloc(1, sizeof(qelo_scan_detail_info)));
    d2->text_3 = strdup("txt");
    d1->next = d2;
    r->detail_info_head = d1;
    r->n_detail_info = 2;
    auto *n1 = static_cast<qelo_scan_name_info *>(calloc(1, sizeof(qelo_scan_name_info)));
    n1->text = strdup("member");
    n1->status = -89;
    r->name_info_head = n1;
    r->n_name_info = 1;
    // payload_free is left null, so the free has to release this block with plain free. The
    // duplicate is expected to leave both fields null.
    r->payload = malloc(8);
    r->time_info = r;  // any pointer: the copy must not carry it
    // This aliases the first entry's sha1 instead of owning a string. A free that released it as
    // well as the entry's sha1 would free the same string twice, and the copy is expected to leave
    // it null.
    r->current_detection_sha1 = r->virus_info_head->sha1;
    return r;
}

}  // namespace

TEST(ScanRequest, FreeCallsThePluginsOwnFreeOnceAndReleasesEverythingElse)
{
    qelo_scan_request *req = qelo_event_new_scan_request();
    ASSERT_NE(req, nullptr);
    // A fresh request starts with no plugin and size 0.
    EXPECT_EQ(req->ioplugin, nullptr);
    EXPECT_EQ(req->size, 0u);
    req->path = strdup("/a");
    req->path_old = strdup("/b");
    req->path_aux = strdup("caller");
    req->process_image_path = strdup("/bin/sh");
    req->extra_text = strdup("x");
    req->attached = Block(QELO_SCAN_ATTACHED_BLOCK_SIZE, 1);
    req->ioplugin = NewPlugin(true);
    // The plugin is saved before the free because the request, and the plugin with it, no longer
    // exist afterwards. The counter is reset so only this free is measured.
    qelo_ioplugin *io = req->ioplugin;
    g_cf_free_calls = 0;
    qelo_event_free_scan_request(req);
    EXPECT_EQ(g_cf_free_calls, 1);
    EXPECT_EQ(g_cf_free_arg, io);

    // Without cf_Free the record is plain memory; ASan reports it if left behind or freed twice.
    req = qelo_event_new_scan_request();
    req->ioplugin = NewPlugin(false);
    qelo_event_free_scan_request(req);
    // Still 1: a plugin without cf_Free must not lead to any call of CountingFree.
    EXPECT_EQ(g_cf_free_calls, 1);
    // A null request is accepted and does nothing.
    qelo_event_free_scan_request(nullptr);
    rectest::ExpectNoLeaks();
}

TEST(ScanResult, PayloadWithoutDestructorIsPlainlyFreedAndOneWithIsCalled)
{
    qelo_scan_result *r = qelo_event_new_scan_result();
    ASSERT_NE(r, nullptr);
    r->payload = malloc(32);
    // No payload_free is set, so the free itself must release the 32-byte payload.
    qelo_event_free_scan_result(r);

    // destroyed is static so that a lambda with no captures can reach it. Only a lambda without
    // captures converts to the plain function pointer that payload_free holds.
    static int destroyed = 0;
    r = qelo_event_new_scan_result();
    r->payload = malloc(32);
    r->payload_free = [](void *p) {
        destroyed++;
        free(p);
    };
    qelo_event_free_scan_result(r);
    EXPECT_EQ(destroyed, 1);
    qelo_event_free_scan_result(nullptr);
    rectest::ExpectNoLeaks();
}

TEST(ScanResult, FreeReleasesListsTextsAndBlocks)
{
    qelo_event_free_scan_result(FullResult());
    rectest::ExpectNoLeaks();
}

TEST(ScanResult, TopVirusInfoUnlinksTheHead)
{
    qelo_scan_result *r = qelo_event_new_scan_result();
    AddVirus(r, "Only", "d", "s");
    // Removing the only entry must clear both head and tail and bring the count from 1 to 0. The
    // second call on the now empty list must change nothing.
    qelo_event_free_top_virus_info(r);
    EXPECT_EQ(r->virus_info_head, nullptr);
    EXPECT_EQ(r->virus_info_tail, nullptr);
    EXPECT_EQ(r->n_virus_info, 0);
    qelo_event_free_top_virus_info(r);  // empty list: nothing
    EXPECT_EQ(r->n_virus_info, 0);

    AddVirus(r, "A", nullptr, nullptr);
    AddVirus(r, "B", nullptr, nullptr);
    AddVirus(r, "C", nullptr, nullptr);
    // Saved to show that unlinking the head of the three-entry list leaves tail untouched: A goes,
    // B becomes head, and the count drops from 3 to 2.
    qelo_scan_virus_info *tail = r->virus_info_tail;
    qelo_event_free_top_virus_info(r);
    EXPECT_STREQ(r->virus_info_head->virus_name, "B");
    EXPECT_EQ(r->virus_info_tail, tail);
    EXPECT_EQ(r->n_virus_info, 2);
    // Empties the whole list but keeps the result, which is freed separately at the end of the
    // test.
    qelo_event_free_virus_info(r);
    EXPECT_EQ(r->virus_info_head, nullptr);
    EXPECT_EQ(r->virus_info_tail, nullptr);
    EXPECT_EQ(r->n_virus_info, 0);
    qelo_event_free_top_virus_info(nullptr);
    qelo_event_free_virus_info(nullptr);
    qelo_event_free_scan_result(r);
}

TEST(ScanResult, DuplicateIsDeepAndOutlivesItsSource)
{
    qelo_scan_result *src = FullResult();
    qelo_scan_result *dup = qelo_event_duplicate_scan_result(src);
    ASSERT_NE(dup, nullptr);

    EXPECT_STREQ(dup->vm_id, "vm-1");
    EXPECT_EQ(dup->scan_id, 0xABCDu);
    EXPECT_EQ(dup->virus_found, 2);
    EXPECT_STREQ(dup->engine_version, "1.2.3.4");
    // payload, payload_free, time_info and current_detection_sha1 are not carried over, so the
    // copy holds no pointer into the source's payload or entries.
    EXPECT_EQ(dup->payload, nullptr);
    EXPECT_EQ(dup->payload_free, nullptr);
    EXPECT_EQ(dup->time_info, nullptr);
    EXPECT_EQ(dup->current_detection_sha1, nullptr);
    // Owned texts and blocks must be new allocations with equal contents. Pointer inequality is
    // checked on one sample from each kind.
    EXPECT_NE(dup->target, src->target);
    EXPECT_NE(dup->engine_group[1].long_name, src->engine_group[1].long_name);
    EXPECT_EQ(dup->engine_group[1].level, -1);
    ASSERT_NE(dup->attached, nullptr);
    EXPECT_NE(dup->attached, src->attached);
    EXPECT_EQ(memcmp(dup->attached, src->attached, QELO_SCAN_ATTACHED_BLOCK_SIZE), 0);
    EXPECT_NE(dup->file_digest_2, src->file_digest_2);

    // The source nodes are collected first, so the copy's list can be walked in step and each node
    // compared with the source node at the same position.
    std::vector<const qelo_scan_virus_info *> src_entries;
    for (auto *e = src->virus_info_head; e; e = e->next)
        src_entries.push_back(e);
    ASSERT_EQ(dup->n_virus_info, 3);
    int i = 0;
    for (auto *e = dup->virus_info_head; e; e = e->next, i++) {
        EXPECT_NE(e, src_entries[i]);
        EXPECT_STREQ(e->virus_name, src_entries[i]->virus_name);
        // A text is compared only where the source has one, because the second and third entries
        // each lack one.
        if (src_entries[i]->detail) {
            EXPECT_NE(e->detail, src_entries[i]->detail);
        }
        if (src_entries[i]->sha1) {
            EXPECT_NE(e->sha1, src_entries[i]->sha1);
        }
        EXPECT_EQ(e->detection_context_2, 1234);
    }
    EXPECT_EQ(i, 3);
    EXPECT_STREQ(dup->virus_info_tail->virus_name, "Third");
    EXPECT_EQ(dup->virus_info_tail->next, nullptr);
    ASSERT_EQ(dup->n_detail_info, 2);
    EXPECT_EQ(dup->detail_info_head->true_type, 5);
    EXPECT_STREQ(dup->detail_info_head->next->text_3, "txt");
    ASSERT_EQ(dup->n_name_info, 1);
    EXPECT_EQ(dup->name_info_head->status, -89);

    // The copy is read only after the source is freed. Any field still pointing into the source
    // would then be a read of freed memory.
    qelo_event_free_scan_result(src);
    EXPECT_STREQ(dup->virus_info_head->detail, "a.zip/one");
    EXPECT_STREQ(dup->virus_info_head->next->sha1, "2222");
    EXPECT_STREQ(dup->quarantine_file_path, "../guests/vm-1/quarantined/qid.qtn");
    EXPECT_STREQ(dup->detail_info_head->text_2, "application/zip");
    // Byte 19 of the block FullResult filled with 0x22, so the test relies on the digest block
    // holding at least 20 bytes.
    EXPECT_EQ(dup->process_digest[19], 0x22);
    qelo_event_free_scan_result(dup);
    // Duplicating null yields null.
    EXPECT_EQ(qelo_event_duplicate_scan_result(nullptr), nullptr);
    rectest::ExpectNoLeaks();
}

TEST(ScanResult, DuplicateFailsWholeOnEveryAllocationFailure)
{
    qelo_scan_result *src = FullResult();
    {
        // Every allocation fails in turn: the record, each text and block, each list entry (the second
        // virus entry among them).
        qtest::LogCapture cap;
        // Raises the log mask to 0xff so the failure lines the capture looks for are written at
        // all.
        rectest::LogMask mask(0xff);
        // The sweep is handed the builder and the free matching what it returns. Every attempt
        // copies from src, so src is freed only after the sweep.
        rectest::SweepAllocationFailures([&] { return qelo_event_duplicate_scan_result(src); },
                                         qelo_event_free_scan_result);
        EXPECT_TRUE(cap.Contains("[AM_Event] Scan result failed to allocate."));
        EXPECT_TRUE(cap.Contains("Failed to allocate memory"));
    }
    qelo_event_free_scan_result(src);

    // Each constructor is swept with its own free. The infected-file constructor pairs with the
    // list free qelo_event_free_ods_sync_infected_files.
    rectest::SweepAllocationFailures([] { return qelo_event_new_scan_request(); }, qelo_event_free_scan_request);
    rectest::SweepAllocationFailures([] { return qelo_event_new_scan_result(); }, qelo_event_free_scan_result);
    rectest::SweepAllocationFailures([] { return qelo_event_new_ods_sync_request(); },
                                     qelo_event_free_ods_sync_request);
    rectest::SweepAllocationFailures([] { return qelo_event_new_ods_sync_response(); },
                                     qelo_event_free_ods_sync_response);
    rectest::SweepAllocationFailures([] { return qelo_event_new_ods_sync_infected_file(); },
                                     qelo_event_free_ods_sync_infected_files);
    rectest::SweepAllocationFailures([] { return qelo_event_new_convert_ods_sync_result(); },
                                     qelo_event_free_convert_ods_sync_result);
}

TEST(OdsSync, RecordsFreeEverythingTheyOwn)
{
    qelo_ods_sync_request *req = qelo_event_new_ods_sync_request();
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->files, nullptr);
    req->batch_id = strdup("b1");
    strcpy(req->trace_id, "t1");
    // Writing trace_id and reading back the same text through traceID shows that the two names
    // share storage.
    EXPECT_STREQ(req->traceID, "t1");
    req->n_files = 2;
    req->files = static_cast<char **>(calloc(2, sizeof(char *)));
    req->files[0] = strdup("/a");
    req->files[1] = strdup("/b");

    qelo_ods_sync_response *resp = qelo_event_new_ods_sync_response();
    resp->batch_id = strdup("b1");
    // Entries are pushed at the front, so the list ends in reverse order. The middle entry (i ==
    // 1) has no quarantine_id, so the null branch of the free is taken.
    for (int i = 0; i < 3; i++) {
        qelo_ods_sync_infected_file *f = qelo_event_new_ods_sync_infected_file();
        ASSERT_NE(f, nullptr);
        f->path = strdup("/x");
        f->virus_name = strdup("V");
        f->quarantine_id = i == 1 ? nullptr : strdup("q");
        f->next = resp->infected_files;
        resp->infected_files = f;
    }

    qelo_convert_ods_sync_result *conv = qelo_event_new_convert_ods_sync_result();
    ASSERT_NE(conv, nullptr);
    EXPECT_EQ(conv->error_code, 0);
    // Once request and response are attached, conv is the only handle to them. Freeing conv must
    // release both, together with the file array and all three entries.
    conv->request = req;
    conv->response = resp;
    qelo_event_free_convert_ods_sync_result(conv);

    qelo_event_free_ods_sync_request(nullptr);
    qelo_event_free_ods_sync_response(nullptr);
    qelo_event_free_ods_sync_infected_files(nullptr);
    qelo_event_free_convert_ods_sync_result(nullptr);
    // A freshly made conv with nothing attached must be freeable as well.
    qelo_event_free_convert_ods_sync_result(qelo_event_new_convert_ods_sync_result());
    rectest::ExpectNoLeaks();
}

TEST(EventPayloads, SmallRecordsFreeTheirTexts)
{
    auto *conn = static_cast<qelo_sorel_connection_s *>(calloc(1, sizeof(qelo_sorel_connection_s)));
    conn->url = strdup("https://rep.example");
    conn->message = strdup("lost, 7[0x7](timeout)");
    // The first connection has a message and the second only a url, so the free runs with a
    // message both present and absent.
    qelo_event_free_sorel_connection(conn);
    conn = static_cast<qelo_sorel_connection_s *>(calloc(1, sizeof(qelo_sorel_connection_s)));
    conn->connected = 1;
    conn->url = strdup("https://rep.example");
    qelo_event_free_sorel_connection(conn);
    qelo_event_free_sorel_connection(nullptr);

    auto *hc = static_cast<qelo_hc_cat_common *>(calloc(1, sizeof(qelo_hc_cat_common)));
    hc->state = 1;
    hc->text = strdup("ok");
    qelo_event_free_hc_cat_common(hc);
    qelo_event_free_hc_cat_common(nullptr);

    auto *gn = static_cast<qelo_get_notifications *>(calloc(1, sizeof(qelo_get_notifications)));
    gn->vm_id = strdup("vm");
    gn->notifications = strdup("n");
    qelo_event_free_get_notifications(gn);
    qelo_event_free_get_notifications(nullptr);

    // Three nodes linked head-first. One call on the head must walk next and free them all.
    qelo_pattern_version *head = nullptr;
    for (int i = 0; i < 3; i++) {
        auto *p = static_cast<qelo_pattern_version *>(calloc(1, sizeof(qelo_pattern_version)));
        p->next = head;
        head = p;
    }
    qelo_event_free_patterns_version(head);
    qelo_event_free_patterns_version(nullptr);
    rectest::ExpectNoLeaks();
}
