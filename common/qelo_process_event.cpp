/*
 * Allocates, frees and logs the process behaviour events. Each Alloc returns a zeroed record with
 * its common header initialised, or NULL. Each Free uninitialises the header, releases every
 * member object through that object's own free function and then frees the record. Each Dump logs
 * a header line, then every part under a labelled line. The five subject/object/tag events share
 * two templates, and a bool picks whether the event has a target file. Overloads of Dump and Free
 * choose the object function from the member's pointer type. The suspicious event instead switches
 * on its srcType and targetType fields.
 */
#include "qelo_process_event.h"

#include <cstdlib>
#include <cstring>

#include "qelo_log.h"
#include "qelo_object_internal.h"

namespace {

using qelo_object_internal::AllocEvent;
using qelo_object_internal::Uuid;

// Uuid copies the 48-byte id into a terminated buffer, so %s stops even when the id fills its
// whole array.
void HeaderLine(const char *tag, const qelo_object_common &c)
{
    QELO_LOG(QELO_LOG_DEBUG, "%s version=%d, uuid=%s, opType=0x%.08x, opTime=%llu", tag, c.version,
             Uuid(c.uuid).text, c.opType, (unsigned long long)c.opTime);
}

void PartLine(const char *tag, const char *what, const char *part)
{
    QELO_LOG(QELO_LOG_DEBUG, "%s dump %s event %s:", tag, what, part);
}

// Object of a suspicious event, by kind. Plain texts are memory; known kinds have their own free; any
// other kind is someone else's record, left alone.
void FreeByKind(uint32_t kind, void *object)
{
    if (!object)
        return;
    switch (kind) {
    // The three text kinds are each one plain block, so a bare free releases them.
    case QELO_OBJECT_KIND_TEXT:
    case QELO_OBJECT_KIND_TEXT_8:
    case QELO_OBJECT_KIND_TEXT_9:
        free(object);
        break;
    case QELO_OBJECT_KIND_FILE:
        QELOObjectFileFree(static_cast<qelo_object_file_t *>(object));
        break;
    case QELO_OBJECT_KIND_PROCESS:
        QELOObjectProcessFree(static_cast<qelo_object_process_t *>(object));
        break;
    case QELO_OBJECT_KIND_NETCONN:
        QELOObjectNetConnFree(static_cast<qelo_object_netconn_t *>(object));
        break;
    case QELO_OBJECT_KIND_DNSQUERY:
        QELOObjectDNSQueryFree(static_cast<qelo_object_dnsquery_t *>(object));
        break;
    case QELO_OBJECT_KIND_MEMORY:
        QELOObjectMemoryFree(static_cast<qelo_object_memory_t *>(object));
        break;
    case QELO_OBJECT_KIND_APICALL:
        QELOObjectAPICallFree(static_cast<qelo_object_apicall_t *>(object));
        break;
    case QELO_OBJECT_KIND_TAG:
        QELOObjectTagFree(static_cast<qelo_object_tag *>(object));
        break;
    // An unknown kind is only logged; its object is not freed and stays with whoever made it.
    default:
        QELO_LOG(QELO_LOG_DEBUG, "Unknown object type %d", (int)kind);
        break;
    }
}

// Uses the same kind switch as FreeByKind. Text kinds are printed with %s, so a text object must
// end in NUL.
void DumpByKind(uint32_t kind, const void *object)
{
    if (!object)
        return;
    switch (kind) {
    case QELO_OBJECT_KIND_TEXT:
    case QELO_OBJECT_KIND_TEXT_8:
    case QELO_OBJECT_KIND_TEXT_9:
        QELO_LOG(QELO_LOG_DEBUG, "%s", static_cast<const char *>(object));
        break;
    case QELO_OBJECT_KIND_FILE:
        QELOObjectFileDump(static_cast<const qelo_object_file_t *>(object));
        break;
    case QELO_OBJECT_KIND_PROCESS:
        QELOObjectProcessDump(static_cast<const qelo_object_process_t *>(object));
        break;
    case QELO_OBJECT_KIND_NETCONN:
        QELOObjectNetConnDump(static_cast<const qelo_object_netconn_t *>(object));
        break;
    case QELO_OBJECT_KIND_DNSQUERY:
        QELOObjectDNSQueryDump(static_cast<const qelo_object_dnsquery_t *>(object));
        break;
    case QELO_OBJECT_KIND_MEMORY:
        QELOObjectMemoryDump(static_cast<const qelo_object_memory_t *>(object));
        break;
    case QELO_OBJECT_KIND_APICALL:
        QELOObjectAPICallDump(static_cast<const qelo_object_apicall_t *>(object));
        break;
    case QELO_OBJECT_KIND_TAG:
        QELOObjectTagDump(static_cast<const qelo_object_tag *>(object));
        break;
    default:
        QELO_LOG(QELO_LOG_DEBUG, "Unknown object type %d", (int)kind);
        break;
    }
}

// These overloads let the templates call Dump on subject and object whatever their pointer type.
// For example, the exec pre object is a file, while the exec post object is a process.
void Dump(const qelo_object_process_t *p) { QELOObjectProcessDump(p); }
void Dump(const qelo_object_file_t *f) { QELOObjectFileDump(f); }
void Dump(const qelo_object_tag *t) { QELOObjectTagDump(t); }

// There is no tag overload: the templates free tag with QELOObjectTagFree directly.
void Free(qelo_object_process_t *p) { QELOObjectProcessFree(p); }
void Free(qelo_object_file_t *f) { QELOObjectFileFree(f); }

// Frees an event made of subject, object and tag, optionally with a target file.
template <bool WithTargetFile, class E>
void FreeSubjectObjectTag(E *e)
{
    // NULL does nothing, so a caller may free an event that failed to allocate.
    if (!e)
        return;
    // The header is uninitialised, then each member is freed, and the record goes last, because
    // the members are reached through it.
    QELOObjectCommonUninit(&e->common);
    Free(e->subject);
    Free(e->object);
    // if constexpr drops this line for event types that have no targetFile member; a plain if
    // would not compile for them.
    if constexpr (WithTargetFile)
        QELOObjectFileFree(e->targetFile);
    QELOObjectTagFree(e->tag);
    free(e);
}

// Events made of subject, object and tag, optionally with a target file.
template <bool WithTargetFile, class E>
void DumpSubjectObjectTag(const E *e, const char *name, const char *tag, const char *what)
{
    if (!e)
        return;
    QELO_LOG(QELO_LOG_DEBUG, "Dump QELO %s event start", name);
    HeaderLine(tag, e->common);
    PartLine(tag, what, "subject");
    Dump(e->subject);
    PartLine(tag, what, "object");
    Dump(e->object);
    if constexpr (WithTargetFile) {
        PartLine(tag, what, "targetFile");
        Dump(e->targetFile);
    }
    PartLine(tag, what, "tag");
    Dump(e->tag);
    QELO_LOG(QELO_LOG_DEBUG, "Dump QELO %s event end", name);
}

}  // namespace

extern "C" {

// Returns NULL if the record cannot be allocated or the header fails to initialise; in the second
// case the record is freed first.
qelo_process_exec_pre_t *QELOProcessExecPreAlloc(void)
{
    return AllocEvent<qelo_process_exec_pre_t>();
}

void QELOProcessExecPreFree(qelo_process_exec_pre_t *e)
{
    // true: the exec pre and exec post events are the only ones that carry targetFile.
    FreeSubjectObjectTag<true>(e);
}

void QELOProcessExecPreDump(const qelo_process_exec_pre_t *e)
{
    DumpSubjectObjectTag<true>(e, "process pre exec", "[ProcessPreExecEvt]", "process pre exec");
}

qelo_process_exec_post_t *QELOProcessExecPostAlloc(void)
{
    return AllocEvent<qelo_process_exec_post_t>();
}

void QELOProcessExecPostFree(qelo_process_exec_post_t *e)
{
    FreeSubjectObjectTag<true>(e);
}

void QELOProcessExecPostDump(const qelo_process_exec_post_t *e)
{
    DumpSubjectObjectTag<true>(e, "process post exec", "[ProcessPostExecEvt]", "process post exec");
}

qelo_process_clone_t *QELOProcessCloneAlloc(void)
{
    return AllocEvent<qelo_process_clone_t>();
}

void QELOProcessCloneFree(qelo_process_clone_t *e)
{
    // Clone, mmap and terminate events have no targetFile, so they use the false form of both
    // templates.
    FreeSubjectObjectTag<false>(e);
}

void QELOProcessCloneDump(const qelo_process_clone_t *e)
{
    DumpSubjectObjectTag<false>(e, "process clone", "[ProcessCloneEvt]", "process clone");
}

qelo_process_mmap_t *QELOProcessMmapAlloc(void)
{
    return AllocEvent<qelo_process_mmap_t>();
}

void QELOProcessMmapFree(qelo_process_mmap_t *e)
{
    FreeSubjectObjectTag<false>(e);
}

void QELOProcessMmapDump(const qelo_process_mmap_t *e)
{
    DumpSubjectObjectTag<false>(e, "process mmap", "[ProcessMmapEvt]", "process mmap");
}

qelo_process_terminate_t *QELOProcessTerminateAlloc(void)
{
    return AllocEvent<qelo_process_terminate_t>();
}

void QELOProcessTerminateFree(qelo_process_terminate_t *e)
{
    FreeSubjectObjectTag<false>(e);
}

void QELOProcessTerminateDump(const qelo_process_terminate_t *e)
{
    DumpSubjectObjectTag<false>(e, "process terminate", "[ProcessTerminateEvt]", "process terminate");
}

qelo_process_common_t *QELOProcessCommonAlloc(void)
{
    return AllocEvent<qelo_process_common_t>();
}

// The generic event holds only a header and a tag, so it is freed here directly instead of through
// the template. It has no Dump function.
void QELOProcessCommonFree(qelo_process_common_t *e)
{
    if (!e)
        return;
    QELOObjectCommonUninit(&e->common);
    QELOObjectTagFree(e->tag);
    free(e);
}

qelo_process_suspicious_t *QELOProcessSuspiciousAlloc(void)
{
    return AllocEvent<qelo_process_suspicious_t>();
}

void QELOProcessSuspiciousFree(qelo_process_suspicious_t *e)
{
    if (!e)
        return;
    QELOObjectCommonUninit(&e->common);
    QELOObjectProcessFree(e->owner);
    // The source and target types are known only from their kind fields. Those fields must
    // therefore match what was stored, or the object is freed as the wrong type.
    FreeByKind(e->srcType, e->source);
    FreeByKind(e->targetType, e->target);
    QELOObjectTagFree(e->tag);
    free(e);
}

void QELOProcessSuspiciousDump(const qelo_process_suspicious_t *e)
{
    if (!e)
        return;
    static const char kTag[] = "[ProcessSuspiciousEvt]";
    static const char kWhat[] = "process suspicious";
    QELO_LOG(QELO_LOG_DEBUG, "Dump QELO process suspicious event start");
    // The header and the four type fields go on one line, because this event's layout does not fit
    // HeaderLine.
    QELO_LOG(QELO_LOG_DEBUG,
             "%s version=%d, uuid=%s, opType=0x%.08x, opTime=%llu, evtType=%d, accessType=%d, srcType=%d, "
             "targetType=%d",
             kTag, e->common.version, Uuid(e->common.uuid).text, e->common.opType, (unsigned long long)e->common.opTime,
             e->evtType, e->accessType, (int)e->srcType, (int)e->targetType);
    PartLine(kTag, kWhat, "owner");
    QELOObjectProcessDump(e->owner);
    PartLine(kTag, kWhat, "sourceObject");
    // DumpByKind returns at once for a NULL source, so only the labelled part line appears.
    DumpByKind(e->srcType, e->source);
    PartLine(kTag, kWhat, "targetObject");
    DumpByKind(e->targetType, e->target);
    PartLine(kTag, kWhat, "tag");
    QELOObjectTagDump(e->tag);
    QELO_LOG(QELO_LOG_DEBUG, "Dump QELO process suspicious event end");
}

}  // extern "C"
