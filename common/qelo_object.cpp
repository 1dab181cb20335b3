#include "qelo_object.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qelo_log.h"
#include "qelo_record_alloc.h"
#include "qelo_util.h"

namespace {

// Stands in for absent texts so that a %s conversion never receives a null pointer.
const char *Shown(const char *text)
{
    return text ? text : "(null)";
}

// An absent digest gives an empty string. For an MD5 of 16 bytes the buffer holds 33 chars and the
// returned string the 32 digits, since the copy length leaves out the terminator.
std::string Hex(const uint8_t *digest, size_t size)
{
    if (!digest)
        return std::string();
    // The helper terminates its text, so it writes into a buffer one byte longer than the digits.
    std::vector<char> text(size * 2 + 1);
    hash_binary_to_string(digest, text.data(), (int)size, 1);
    return std::string(text.data(), size * 2);
}

// Zero-fills through qelo_rec_calloc and stamps QELO_OBJECT_VERSION, so every pointer field starts
// NULL and each free can release fields that were never set. T must have a version field. A failed
// allocation returns NULL unchanged.
template <class T>
T *AllocObject()
{
    auto *o = static_cast<T *>(qelo_rec_calloc(1, sizeof(T)));
    if (o)
        o->version = QELO_OBJECT_VERSION;
    return o;
}

// Clones one tag without the chain after it.
qelo_object_tag *CloneOne(const qelo_object_tag *src)
{
    // The fresh tag is zero-filled, so next stays NULL; that is how the clone leaves out the rest
    // of the chain. The copied version replaces the one the allocation stamped.
    qelo_object_tag *t = QELOObjectTagAlloc();
    if (!t)
        return nullptr;
    t->version = src->version;
    t->evtID = src->evtID;
    t->action = src->action;
    t->rating = src->rating;
    // from and to are paired by index, so both arrays must list the seven texts in the same order.
    // A NULL source text leaves its copy NULL.
    const char *const from[] = {src->evtName,       src->provider,        src->cves,      src->mitreTactics,
                                src->mitreTechniques, src->extraData,   src->behaviorType};
    char **const to[] = {&t->evtName,       &t->provider,  &t->cves,        &t->mitreTactics,
                         &t->mitreTechniques, &t->extraData, &t->behaviorType};
    for (size_t i = 0; i < sizeof(from) / sizeof(from[0]); i++) {
        // On a failed copy the partial tag is freed. The texts copied so far are released, those
        // not yet reached are still NULL, and next is NULL, so only this tag goes.
        if (from[i] && !(*to[i] = qelo_rec_strdup(from[i]))) {
            QELOObjectTagFree(t);
            return nullptr;
        }
    }
    return t;
}

}  // namespace

extern "C" {

// Sets only the version and always succeeds. The other header fields keep whatever the allocation
// left, which is zero for records from the allocators here.
bool QELOObjectCommonInit(qelo_object_common *common, int32_t version)
{
    common->version = version;
    return true;
}

// Clears payload and ioplugin after releasing them, so a second call on the same header releases
// nothing twice. A NULL header is ignored.
void QELOObjectCommonUninit(qelo_object_common *common)
{
    if (!common)
        return;
    if (common->payload) {
        if (common->payload_free)
            common->payload_free(common->payload);
        else
            free(common->payload);
    }
    common->payload = nullptr;
    // The plug-in is handed to its own cf_Free when that is set, otherwise it is released with
    // plain free.
    if (qelo_ioplugin *io = common->ioplugin) {
        if (io->cf_Free)
            io->cf_Free(io);
        else
            free(io);
    }
    common->ioplugin = nullptr;
}

qelo_object_file_t *QELOObjectFileAlloc(void)
{
    return AllocObject<qelo_object_file_t>();
}

// Releases every owned text and digest; fields that were never set are NULL, and free(NULL) does
// nothing.
void QELOObjectFileFree(qelo_object_file_t *file)
{
    if (!file)
        return;
    free(file->path);
    free(file->username);
    free(file->groupname);
    free(file->md5);
    free(file->sha1);
    free(file->sha256);
    free(file);
}

void QELOObjectFileDump(const qelo_object_file_t *f)
{
    if (!f)
        return;
    QELO_LOG(QELO_LOG_DEBUG,
             "[FILEOBJ] version=%d, size=%llu, flags=0x%.08x, uid=%d, gid=%d, username=%s, groupname=%s, "
             "ctime=%llu, mtime=%llu, path=%s",
             f->version, (unsigned long long)f->size, f->flags, (int)f->uid, (int)f->gid, Shown(f->username),
             Shown(f->groupname), (unsigned long long)f->ctime, (unsigned long long)f->mtime, Shown(f->path));
    QELO_LOG(QELO_LOG_DEBUG, "[FILEOBJ] md5=%s, sha1=%s, sha256=%s", Hex(f->md5, QELO_OBJECT_MD5_SIZE).c_str(),
             Hex(f->sha1, QELO_OBJECT_SHA1_SIZE).c_str(), Hex(f->sha256, QELO_OBJECT_SHA256_SIZE).c_str());
}

qelo_object_process_t *QELOObjectProcessAlloc(void)
{
    return AllocObject<qelo_object_process_t>();
}

// The image file is released through its own free. name is an inline array and is not freed.
void QELOObjectProcessFree(qelo_object_process_t *p)
{
    if (!p)
        return;
    free(p->cid);
    free(p->cmdline);
    QELOObjectFileFree(p->image);
    free(p->rusername);
    free(p->rgroupname);
    free(p->eusername);
    free(p->egroupname);
    free(p);
}

void QELOObjectProcessDump(const qelo_object_process_t *p)
{
    if (!p)
        return;
    // The name array need not be terminated when the name fills it.
    char name[QELO_OBJECT_PROCESS_NAME_SIZE + 1];
    memcpy(name, p->name, QELO_OBJECT_PROCESS_NAME_SIZE);
    name[QELO_OBJECT_PROCESS_NAME_SIZE] = '\0';
    QELO_LOG(QELO_LOG_DEBUG, "[PROCOBJ] version=%d, pid=%d, tid=%d, ppid=%d, sid=%d, name=%s, cmdline=\"%s\", cid=%s",
             p->version, p->pid, p->tid, p->ppid, p->sid, name, Shown(p->cmdline), Shown(p->cid));
    QELO_LOG(QELO_LOG_DEBUG,
             "[PROCOBJ] ctime=%llu, mtime=%llu, ruid=%d, rgid=%d, rusername=%s, rgroupname=%s, euid=%d, egid=%d, "
             "eusername=%s, egroupname=%s",
             (unsigned long long)p->ctime, (unsigned long long)p->mtime, p->ruid, p->rgid, Shown(p->rusername),
             Shown(p->rgroupname), p->euid, p->egid, Shown(p->eusername), Shown(p->egroupname));
    QELO_LOG(QELO_LOG_DEBUG, "[PROCOBJ] Dump process image file start");
    QELOObjectFileDump(p->image);
    QELO_LOG(QELO_LOG_DEBUG, "[PROCOBJ] Dump process image file end");
}

qelo_object_netconn_t *QELOObjectNetConnAlloc(void)
{
    return AllocObject<qelo_object_netconn_t>();
}

void QELOObjectNetConnFree(qelo_object_netconn_t *c)
{
    if (!c)
        return;
    free(c->localAddr);
    free(c->remoteAddr);
    free(c);
}

void QELOObjectNetConnDump(const qelo_object_netconn_t *c)
{
    if (!c)
        return;
    QELO_LOG(QELO_LOG_DEBUG,
             "[NetConnObj] version=%d, family=%d, protocol=%d, localPort=%d, remotePort=%d, localAddr=%s, "
             "remoteAddr=%s",
             c->version, c->family, c->protocol, c->localPort, c->remotePort, Shown(c->localAddr),
             Shown(c->remoteAddr));
}

qelo_object_dnsquery_t *QELOObjectDNSQueryAlloc(void)
{
    return AllocObject<qelo_object_dnsquery_t>();
}

void QELOObjectDNSQueryFree(qelo_object_dnsquery_t *q)
{
    if (!q)
        return;
    free(q->queryPath);
    free(q);
}

void QELOObjectDNSQueryDump(const qelo_object_dnsquery_t *q)
{
    if (!q)
        return;
    QELO_LOG(QELO_LOG_DEBUG, "[DNSQueryObj] version=%d, queryPath=%s", q->version, Shown(q->queryPath));
}

qelo_object_memory_t *QELOObjectMemoryAlloc(void)
{
    return AllocObject<qelo_object_memory_t>();
}

void QELOObjectMemoryFree(qelo_object_memory_t *m)
{
    if (!m)
        return;
    QELOObjectFileFree(m->file);
    free(m);
}

void QELOObjectMemoryDump(const qelo_object_memory_t *m)
{
    if (!m)
        return;
    // 64-bit fields: printed in full, with the look of an eight-digit hexadecimal field.
    QELO_LOG(QELO_LOG_DEBUG,
             "[MemObject] version=%d, start=0x%08" PRIx64 ", end=0x%08" PRIx64 ", flags=0x%08" PRIx64
             ", type=%u, mode=%u",
             m->version, m->start, m->end, m->flags, m->type, m->mode);
    QELO_LOG(QELO_LOG_DEBUG, "[MemObject] dump memory file object start");
    QELOObjectFileDump(m->file);
    QELO_LOG(QELO_LOG_DEBUG, "[MemObject] dump memory file object end");
}

qelo_object_apicall_t *QELOObjectAPICallAlloc(void)
{
    return AllocObject<qelo_object_apicall_t>();
}

// Frees all six argument slots, including filled ones that come after an empty slot.
void QELOObjectAPICallFree(qelo_object_apicall_t *c)
{
    if (!c)
        return;
    free(c->apiName);
    free(c->rv);
    for (char *arg : c->args)
        free(arg);
    free(c);
}

void QELOObjectAPICallDump(const qelo_object_apicall_t *c)
{
    if (!c)
        return;
    QELO_LOG(QELO_LOG_DEBUG, "[APICallObject] version=%d, apiType=%d, apiId=%d, hookNum=%d, apiName=%s, rv=%s",
             c->version, c->apiType, c->apiId, c->hookNum, Shown(c->apiName), Shown(c->rv));
    // Stops at the first empty slot, so filled slots after a gap are not logged. Example: args
    // {"a", NULL, "c"} logs only args[0].
    for (int i = 0; i < QELO_OBJECT_APICALL_ARGS && c->args[i]; i++)
        QELO_LOG(QELO_LOG_DEBUG, "[APICallObject] args[%d]=%s", i, c->args[i]);
}

qelo_object_tag *QELOObjectTagAlloc(void)
{
    auto *t = static_cast<qelo_object_tag *>(qelo_rec_calloc(1, sizeof(qelo_object_tag)));
    if (t)
        t->version = QELO_OBJECT_TAG_VERSION;
    return t;
}

// Walks the chain iteratively and saves next before the tag is freed, so a long chain uses no
// stack depth.
void QELOObjectTagFree(qelo_object_tag *tag)
{
    while (tag) {
        qelo_object_tag *next = tag->next;
        free(tag->evtName);
        free(tag->provider);
        free(tag->cves);
        free(tag->mitreTactics);
        free(tag->mitreTechniques);
        free(tag->extraData);
        free(tag->behaviorType);
        free(tag);
        tag = next;
    }
}

// A NULL tag still logs the start and end lines. n numbers each tag by its position from 0.
void QELOObjectTagDump(const qelo_object_tag *tag)
{
    QELO_LOG(QELO_LOG_DEBUG, "[TagObject] Dump tag object start");
    int n = 0;
    for (const qelo_object_tag *t = tag; t; t = t->next, n++)
        QELO_LOG(QELO_LOG_DEBUG,
                 "[TagObj-%d] version=%d, evtID=%u, evtName=%s, provider=%s, cves=%s, mitreTactics=%s, "
                 "mitreTechniques=%s, extraData=%s, behaviorType=%s, action=%u, rating=%u",
                 n, t->version, t->evtID, Shown(t->evtName), Shown(t->provider), Shown(t->cves),
                 Shown(t->mitreTactics), Shown(t->mitreTechniques), Shown(t->extraData), Shown(t->behaviorType),
                 t->action, t->rating);
    QELO_LOG(QELO_LOG_DEBUG, "[TagObject] Dump tag object end");
}

// link always points at the slot the next clone goes into (first head, then the last clone's
// next), so clones are appended in order without a special case for the first one. A NULL tag
// yields NULL. On a failed clone, everything built so far is freed.
qelo_object_tag *QELOObjectTagClone(const qelo_object_tag *tag)
{
    qelo_object_tag *head = nullptr;
    qelo_object_tag **link = &head;
    for (const qelo_object_tag *t = tag; t; t = t->next) {
        qelo_object_tag *c = CloneOne(t);
        if (!c) {
            QELOObjectTagFree(head);
            return nullptr;
        }
        *link = c;
        link = &c->next;
    }
    return head;
}

// NULL entries are skipped, and each entry is cloned alone, so chains hanging off entries are not
// followed. Example: {A, NULL, B} with count 3 gives A'→B'. An array of only NULL entries also
// returns NULL, just as a failed clone does.
qelo_object_tag *QELOObjectTagArrayClone(qelo_object_tag *const *tags, int count)
{
    if (!tags || count <= 0)
        return nullptr;
    qelo_object_tag *head = nullptr;
    qelo_object_tag **link = &head;
    for (int i = 0; i < count; i++) {
        if (!tags[i])
            continue;
        qelo_object_tag *c = CloneOne(tags[i]);
        if (!c) {
            QELOObjectTagFree(head);
            return nullptr;
        }
        *link = c;
        link = &c->next;
    }
    return head;
}

}  // extern "C"
