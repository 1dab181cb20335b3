/*
 * Exercises the behaviour record library: its allocators, deep clones of tag chains, debug dumps
 * and the free functions of process, file, network and suspicious events. Helpers build fully
 * populated records from fresh heap memory, so every free has something to release.
 * rectest::ExpectNoLeaks at the end of a test then checks that each part was released. Dumps are
 * read back through qtest::LogCapture under a rectest::LogMask. A counting cf_Free shows how often
 * an event releases its plug-in.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qelo_file_event.h"
#include "qelo_network_event.h"
#include "qelo_object.h"
#include "qelo_process_event.h"
#include "record_test_util.h"
#include "test_support.h"

using rectest::LogMask;

namespace {

// Returns a zeroed buffer of the given size with only the first byte set. A dump then shows a
// known leading byte followed by zeros, as in md5=ab0000....
uint8_t *Digest(size_t size, uint8_t first)
{
    auto *d = static_cast<uint8_t *>(calloc(1, size));
    d[0] = first;
    return d;
}

// Every text and digest field is filled, so dumps print all of them and frees must release each
// one.
qelo_object_file_t *FullFile(const char *path)
{
    qelo_object_file_t *f = QELOObjectFileAlloc();
    f->path = strdup(path);
    f->username = strdup("root");
    f->groupname = strdup("wheel");
    f->md5 = Digest(QELO_OBJECT_MD5_SIZE, 0xab);
    f->sha1 = Digest(QELO_OBJECT_SHA1_SIZE, 0x01);
    f->sha256 = Digest(QELO_OBJECT_SHA256_SIZE, 0xff);
    return f;
}

qelo_object_process_t *FullProcess()
{
    qelo_object_process_t *p = QELOObjectProcessAlloc();
    p->pid = 42;
    p->cid = strdup("c");
    // The dump test expects the name printed as exactly these 16 characters, so the dump reads no
    // further than the array.
    memcpy(p->name, "sixteen-chars-xx", 16);  // fills the array, no terminator
    p->cmdline = strdup("sh -c x");
    // The image is itself a full file record. The process dump prints it between its image start
    // and image end lines.
    p->image = FullFile("/bin/sh");
    p->rusername = strdup("r");
    p->rgroupname = strdup("rg");
    p->eusername = strdup("e");
    p->egroupname = strdup("eg");
    return p;
}

qelo_object_tag *Tag(const char *name)
{
    qelo_object_tag *t = QELOObjectTagAlloc();
    t->evtName = strdup(name);
    t->provider = strdup("prov");
    t->cves = strdup("CVE-1");
    t->mitreTactics = strdup("TA1");
    t->mitreTechniques = strdup("T1");
    t->extraData = strdup("{}");
    t->behaviorType = strdup("b");
    t->action = 3;
    t->rating = 9;
    return t;
}

// Appends through a pointer to the last next field, so the chain keeps the order of the names. An
// empty list gives NULL.
qelo_object_tag *Chain(std::initializer_list<const char *> names)
{
    qelo_object_tag *head = nullptr;
    qelo_object_tag **link = &head;
    for (const char *n : names) {
        *link = Tag(n);
        link = &(*link)->next;
    }
    return head;
}

std::vector<std::string> Names(const qelo_object_tag *t)
{
    std::vector<std::string> out;
    for (; t; t = t->next)
        out.push_back(t->evtName);
    return out;
}

int g_plugin_frees = 0;
// The cf_Free hook of the test plug-ins. It counts each call in g_plugin_frees and frees the block
// that Plugin allocated.
void PluginFree(qelo_ioplugin *self)
{
    g_plugin_frees++;
    free(self);
}

// Returns a zeroed plug-in whose only set members are its size and the counting cf_Free, so the
// tests can count how often an event frees its plug-in.
qelo_ioplugin *Plugin()
{
    auto *io = static_cast<qelo_ioplugin *>(calloc(1, sizeof(qelo_ioplugin)));
    io->size = QELO_IOPLUGIN_SIZE_VALUE;
    io->cf_Free = PluginFree;
    return io;
}

}  // namespace

TEST(BehaviourObjects, AllocatorsSetTheVersion)
{
    qelo_object_file_t *f = QELOObjectFileAlloc();
    qelo_object_memory_t *m = QELOObjectMemoryAlloc();
    qelo_object_tag *t = QELOObjectTagAlloc();
    qelo_object_apicall_t *a = QELOObjectAPICallAlloc();
    EXPECT_EQ(f->version, 1);
    EXPECT_EQ(m->version, 1);
    EXPECT_EQ(a->version, 1);
    EXPECT_EQ(t->version, 2);
    QELOObjectFileFree(f);
    QELOObjectMemoryFree(m);
    QELOObjectTagFree(t);
    QELOObjectAPICallFree(a);
}

TEST(BehaviourObjects, TagChainClonesWithItsOwnTexts)
{
    qelo_object_tag *chain = Chain({"one", "two", "three"});
    // The clone must be deep: each node and each text is a new allocation, while the scalar fields
    // and the version are copied.
    qelo_object_tag *clone = QELOObjectTagClone(chain);
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(Names(clone), (std::vector<std::string>{"one", "two", "three"}));
    for (qelo_object_tag *a = chain, *b = clone; a; a = a->next, b = b->next) {
        EXPECT_NE(a, b);
        EXPECT_NE(a->evtName, b->evtName);
        EXPECT_NE(a->behaviorType, b->behaviorType);
        EXPECT_EQ(b->action, 3u);
        EXPECT_EQ(b->rating, 9u);
        EXPECT_EQ(b->version, 2);
    }
    // Freeing the source first shows that the clone's third node no longer depends on it.
    QELOObjectTagFree(chain);
    EXPECT_STREQ(clone->next->next->mitreTechniques, "T1");
    QELOObjectTagFree(clone);
    // A NULL chain clones to NULL.
    EXPECT_EQ(QELOObjectTagClone(nullptr), nullptr);
    rectest::ExpectNoLeaks();
}

TEST(BehaviourObjects, TagArrayCloneLinksSingleClonesInArrayOrder)
{
    qelo_object_tag *a = Chain({"a", "a-tail"});  // a's own chain is not followed
    qelo_object_tag *b = Tag("b");
    qelo_object_tag *tags[] = {b, a};
    // Only the array entries are cloned, each as a single node, and they are linked in array
    // order. Entry a's own next node is left out.
    qelo_object_tag *chain = QELOObjectTagArrayClone(tags, 2);
    EXPECT_EQ(Names(chain), (std::vector<std::string>{"b", "a"}));
    QELOObjectTagFree(chain);
    // A count of zero or below yields NULL.
    EXPECT_EQ(QELOObjectTagArrayClone(tags, 0), nullptr);
    EXPECT_EQ(QELOObjectTagArrayClone(tags, -1), nullptr);

    // Both clone calls run through the sweep helper, with QELOObjectTagFree as the way to release
    // whatever a run returns.
    rectest::SweepAllocationFailures([&] { return QELOObjectTagArrayClone(tags, 2); }, QELOObjectTagFree);
    rectest::SweepAllocationFailures([&] { return QELOObjectTagClone(a); }, QELOObjectTagFree);
    // The sources are freed only after the sweeps, because the sweeps clone from them.
    QELOObjectTagFree(a);
    QELOObjectTagFree(b);
}

TEST(BehaviourObjects, DumpsWriteTheirLinesAtDebugLevelOnly)
{
    qelo_object_apicall_t *call = QELOObjectAPICallAlloc();
    call->apiName = strdup("open");
    call->args[0] = strdup("/etc/passwd");
    call->args[1] = strdup("O_RDONLY");
    call->args[3] = strdup("never shown");
    qelo_object_memory_t *mem = QELOObjectMemoryAlloc();
    mem->start = 0x123456789ull;
    // end lies below start, and the dump prints both values as given.
    mem->end = 0x10;
    mem->flags = 0xFFFFFFFF00000000ull;
    mem->file = FullFile("/lib/libc.so");
    qelo_object_process_t *proc = FullProcess();
    qelo_object_tag *tags = Chain({"x", "y"});

    qtest::LogCapture cap;
    {
        // A mask of 0x7f keeps the dumps silent; only 0xff turns on the level they write at.
        LogMask mask(0x7f);
        QELOObjectAPICallDump(call);
        QELOObjectMemoryDump(mem);
        EXPECT_TRUE(cap.Lines().empty());
    }
    LogMask mask(0xff);
    QELOObjectAPICallDump(call);
    // Only two argument lines appear, so args[3], which comes after the empty args[2], is not
    // shown.
    EXPECT_EQ(cap.Matching("[APICallObject] args[").size(), 2u);
    EXPECT_TRUE(cap.Contains("[APICallObject] args[0]=/etc/passwd |"));
    EXPECT_TRUE(cap.Contains("[APICallObject] args[1]=O_RDONLY |"));
    // A NULL rv prints as (null).
    EXPECT_TRUE(cap.Contains("apiName=open, rv=(null)"));

    cap.Clear();
    QELOObjectMemoryDump(mem);
    // start prints without padding, end is padded to eight hex digits, and flags prints at its
    // full 64-bit width.
    EXPECT_TRUE(cap.Contains("start=0x123456789, end=0x00000010, flags=0xffffffff00000000, type=0, mode=0"));
    EXPECT_TRUE(cap.Contains("[MemObject] dump memory file object start"));
    EXPECT_TRUE(cap.Contains("[FILEOBJ] md5=ab000000000000000000000000000000, sha1=0100"));
    EXPECT_TRUE(cap.Contains("[MemObject] dump memory file object end"));
    // Each dump line ends with the source file and line it came from.
    EXPECT_NE(cap.Lines().front().find("| qelo_object.cpp:"), std::string::npos);

    cap.Clear();
    QELOObjectProcessDump(proc);
    auto lines = cap.Lines();
    // The image's file dump sits between the start line at index 2 and the end line at index 5.
    // Its path line is at index 3.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_NE(lines[0].find("[PROCOBJ] version=1, pid=42, tid=0, ppid=0, sid=0, name=sixteen-chars-xx, "
                            "cmdline=\"sh -c x\", cid=c |"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[2].find("[PROCOBJ] Dump process image file start"), std::string::npos);
    EXPECT_NE(lines[3].find("path=/bin/sh"), std::string::npos);
    EXPECT_NE(lines[5].find("[PROCOBJ] Dump process image file end"), std::string::npos);

    cap.Clear();
    QELOObjectTagDump(tags);
    lines = cap.Lines();
    // The dump writes a start line, one line per tag numbered from 0, and an end line.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find("[TagObject] Dump tag object start"), std::string::npos);
    // lines[2] is the second tag, so its prefix carries index 1.
    EXPECT_NE(lines[2].find("[TagObj-1] version=2, evtID=0, evtName=y, provider=prov, cves=CVE-1, "
                            "mitreTactics=TA1, mitreTechniques=T1, extraData={}, behaviorType=b, action=3, rating=9"),
              std::string::npos)
        << lines[2];
    EXPECT_NE(lines[3].find("[TagObject] Dump tag object end"), std::string::npos);

    QELOObjectAPICallFree(call);
    QELOObjectMemoryFree(mem);
    QELOObjectProcessFree(proc);
    QELOObjectTagFree(tags);
}

TEST(BehaviourEvents, EveryEventFreesItsPartsAndDumpsInOrder)
{
    qelo_process_exec_pre_t *pre = QELOProcessExecPreAlloc();
    ASSERT_NE(pre, nullptr);
    EXPECT_EQ(pre->common.version, 1);
    strcpy(pre->common.uuid, "vm-1");
    // This opType prints as 0x00119101 in the header line.
    pre->common.opType = 0x119101;
    // No payload_free is set on this payload. rectest::ExpectNoLeaks at the end of the test covers
    // it as well.
    pre->common.payload = malloc(10);
    pre->common.ioplugin = Plugin();
    pre->subject = FullProcess();
    pre->object = FullFile("/bin/new");
    pre->targetFile = FullFile("/tmp/t");
    pre->tag = Chain({"t"});

    qtest::LogCapture cap;
    {
        LogMask mask(0xff);
        QELOProcessExecPreDump(pre);
    }
    auto lines = cap.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.front().find("Dump QELO process pre exec event start"), std::string::npos);
    EXPECT_NE(lines.front().find("| qelo_process_event.cpp:"), std::string::npos);
    EXPECT_NE(lines[1].find("[ProcessPreExecEvt] version=1, uuid=vm-1, opType=0x00119101, opTime=0"),
              std::string::npos)
        << lines[1];
    // Collects the word between "event " and the next colon on each section heading. This gives
    // the order in which the parts are dumped.
    std::vector<std::string> headings;
    for (const auto &l : lines)
        if (l.find("[ProcessPreExecEvt] dump process pre exec event ") != std::string::npos)
            headings.push_back(l.substr(l.find("event ") + 6, l.find(':', l.find("event ")) - l.find("event ") - 6));
    EXPECT_EQ(headings, (std::vector<std::string>{"subject", "object", "targetFile", "tag"}));
    EXPECT_NE(lines.back().find("Dump QELO process pre exec event end"), std::string::npos);

    g_plugin_frees = 0;
    // The plug-in is released exactly once, through its cf_Free.
    QELOProcessExecPreFree(pre);
    EXPECT_EQ(g_plugin_frees, 1);

    qelo_process_exec_post_t *post = QELOProcessExecPostAlloc();
    post->subject = FullProcess();
    post->object = FullProcess();
    post->targetFile = FullFile("/x");
    post->tag = Chain({"a", "b"});
    // No dump here. The free must release two full processes, a file and a two-tag chain, which
    // the leak check at the end confirms.
    QELOProcessExecPostFree(post);

    qelo_process_clone_t *clone = QELOProcessCloneAlloc();
    clone->subject = FullProcess();
    clone->object = FullProcess();
    cap.Clear();
    {
        LogMask mask(0xff);
        QELOProcessCloneDump(clone);
    }
    EXPECT_TRUE(cap.Contains("[ProcessCloneEvt] dump process clone event object:"));
    // A clone event has no target file section.
    EXPECT_FALSE(cap.Contains("targetFile"));
    QELOProcessCloneFree(clone);

    qelo_process_mmap_t *mmap_evt = QELOProcessMmapAlloc();
    mmap_evt->object = FullFile("/lib/x.so");
    QELOProcessMmapFree(mmap_evt);
    qelo_process_terminate_t *term = QELOProcessTerminateAlloc();
    term->object = FullProcess();
    QELOProcessTerminateFree(term);
    qelo_process_common_t *common = QELOProcessCommonAlloc();
    common->tag = Chain({"c"});
    common->common.payload = malloc(4);
    static int payload_frees = 0;
    // When payload_free is set it is called for the payload, and it runs once here.
    common->common.payload_free = [](void *p) {
        payload_frees++;
        free(p);
    };
    QELOProcessCommonFree(common);
    EXPECT_EQ(payload_frees, 1);

    qelo_network_event_t *net = QELONetworkEventAlloc();
    net->subject = FullProcess();
    net->object = QELOObjectNetConnAlloc();
    net->object->localAddr = strdup("10.0.0.1");
    net->object->remotePort = 443;
    qelo_dnsquery_event_t *dns = QELODNSQueryEventAlloc();
    dns->object = QELOObjectDNSQueryAlloc();
    dns->object->queryPath = strdup("example.org");
    cap.Clear();
    {
        LogMask mask(0xff);
        QELONetworkEventDump(net);
        QELODNSQueryEventDump(dns);
    }
    EXPECT_TRUE(cap.Contains("Dump QELO network event start"));
    EXPECT_TRUE(cap.Contains("remotePort=443, localAddr=10.0.0.1, remoteAddr=(null)"));
    EXPECT_TRUE(cap.Contains("Dump QELO DNS query event end"));
    EXPECT_TRUE(cap.Contains("[DNSQueryObj] version=1, queryPath=example.org"));
    EXPECT_EQ(cap.Matching("[NetworkEvt] version=1").size(), 2u);
    QELONetworkEventFree(net);
    QELODNSQueryEventFree(dns);

    // Each of these frees accepts NULL.
    QELOProcessExecPreFree(nullptr);
    QELONetworkEventFree(nullptr);
    QELOProcessCommonFree(nullptr);
    rectest::ExpectNoLeaks();
}

TEST(BehaviourEvents, SuspiciousEventFreesKnownKindsAndLeavesUnknownOnes)
{
    qelo_process_suspicious_t *e = QELOProcessSuspiciousAlloc();
    ASSERT_NE(e, nullptr);
    e->owner = FullProcess();
    // srcType 11 is not a kind the library knows, so the free only reports it and leaves source in
    // place.
    e->srcType = 11;
    void *foreign = malloc(24);  // a record of a kind this library does not know
    e->source = foreign;
    // A target of kind TEXT_8 is dumped as its plain text.
    e->targetType = QELO_OBJECT_KIND_TEXT_8;
    e->target = strdup("plain text target");
    e->tag = Chain({"s"});

    qtest::LogCapture cap;
    LogMask mask(0xff);
    QELOProcessSuspiciousDump(e);
    EXPECT_TRUE(cap.Contains("evtType=0, accessType=0, srcType=11, targetType=8"));
    EXPECT_TRUE(cap.Contains("[zq_am/7] | plain text target |"));
    cap.Clear();
    QELOProcessSuspiciousFree(e);
    // Freeing the event reports the unknown source kind by its number.
    EXPECT_TRUE(cap.Contains("[zq_am/7] | Unknown object type 11 |"));
    free(foreign);  // still ours: no double free, no leak

    // Every known kind goes through its own free.
    const struct {
        uint32_t kind;
        void *(*make)();
    } kinds[] = {
        {QELO_OBJECT_KIND_TEXT, [] { return static_cast<void *>(strdup("t")); }},
        {QELO_OBJECT_KIND_TEXT_9, [] { return static_cast<void *>(strdup("t")); }},
        {QELO_OBJECT_KIND_FILE, [] { return static_cast<void *>(FullFile("/f")); }},
        {QELO_OBJECT_KIND_PROCESS, [] { return static_cast<void *>(FullProcess()); }},
        {QELO_OBJECT_KIND_NETCONN,
         [] {
             qelo_object_netconn_t *c = QELOObjectNetConnAlloc();
             c->remoteAddr = strdup("r");
             return static_cast<void *>(c);
         }},
        {QELO_OBJECT_KIND_DNSQUERY,
         [] {
             qelo_object_dnsquery_t *q = QELOObjectDNSQueryAlloc();
             q->queryPath = strdup("q");
             return static_cast<void *>(q);
         }},
        {QELO_OBJECT_KIND_MEMORY,
         [] {
             qelo_object_memory_t *m = QELOObjectMemoryAlloc();
             m->file = FullFile("/m");
             return static_cast<void *>(m);
         }},
        {QELO_OBJECT_KIND_APICALL,
         [] {
             qelo_object_apicall_t *a = QELOObjectAPICallAlloc();
             a->args[5] = strdup("last");
             a->rv = strdup("0");
             return static_cast<void *>(a);
         }},
        {QELO_OBJECT_KIND_TAG, [] { return static_cast<void *>(Chain({"k1", "k2"})); }},
    };
    // Each kind is used as both source and target, so each object goes through the free of its own
    // kind. The leak check after the loop confirms this.
    for (const auto &k : kinds) {
        qelo_process_suspicious_t *s = QELOProcessSuspiciousAlloc();
        s->srcType = k.kind;
        s->source = k.make();
        s->targetType = k.kind;
        s->target = k.make();
        QELOProcessSuspiciousFree(s);
    }
    rectest::ExpectNoLeaks();
}

TEST(BehaviourEvents, FileCommonEventReleasesThePluginOnce)
{
    qelo_file_common_t *e = QELOFileCommonAlloc();
    ASSERT_NE(e, nullptr);
    // The allocator already supplies a request, and that request has no plug-in of its own.
    ASSERT_NE(e->request, nullptr);
    EXPECT_EQ(e->request->ioplugin, nullptr);
    e->common.ioplugin = Plugin();
    e->common.flags = QELO_FILE_EVENT_FLAG_NO_CONTAINER_CHECK;
    strcpy(e->common.uuid, "vm-2");
    // A producer that also hands the request the header's plug-in must not have it released twice.
    e->request->ioplugin = e->common.ioplugin;
    e->request->path = strdup("/data/f");
    e->request->size = 77;
    e->request->option = 0x1000;
    e->subject = FullProcess();

    qtest::LogCapture cap;
    {
        LogMask mask(0xff);
        QELOFileCommonDump(e);
    }
    // The NO_CONTAINER_CHECK flag shows as 0x00000100 in the header line.
    EXPECT_TRUE(cap.Contains("[FileCommonEvt] version=1, uuid=vm-2, opType=0x00000000, opTime=0, flags=0x00000100"));
    EXPECT_TRUE(cap.Contains("[FileCommonEvt] dump scan_request: size=77, option=0x00001000, path=/data/f"));
    EXPECT_NE(cap.Lines().front().find("| qelo_file_event.cpp:"), std::string::npos);

    g_plugin_frees = 0;
    QELOFileCommonFree(e);
    // There is one cf_Free call, although the header and the request point at the same plug-in.
    EXPECT_EQ(g_plugin_frees, 1);
    QELOFileCommonFree(nullptr);
    rectest::ExpectNoLeaks();

    // Both allocators also go through the sweep helper, each paired with its matching free.
    rectest::SweepAllocationFailures([] { return QELOFileCommonAlloc(); }, QELOFileCommonFree);
    rectest::SweepAllocationFailures([] { return QELOProcessSuspiciousAlloc(); }, QELOProcessSuspiciousFree);
}
