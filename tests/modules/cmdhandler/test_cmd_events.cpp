// The event channel and the daemon events that become agent events, through the module loaded by the
// module manager beside the real dispatcher, with the fake agent listening on the real event sockets. The
// daemon events are injected as their senders send them.
#include <locale.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <memory>
#include <set>
#include <thread>

#include <wx/string.h>

#include "cmd_fixture.h"
#include "cmd_handler_am_event_ipc.h"
#include "fake_agent.h"
#include "qelo_event_adc.h"
#include "qelo_event_am.h"
#include "qelo_event_bm.h"
#include "qelo_event_id.h"
#include "qelo_event_suspicious.h"
#include "qelo_scan_status.h"

namespace ctest {
namespace {

using qtest::FakeAgent;
using Clock = std::chrono::steady_clock;

// The value of attribute name in an XML body; "<absent>" when the body has none.
std::string Attr(const std::string &xml, const std::string &name)
{
    // The leading space and the trailing =" make the key match only a whole attribute name.
    // Looking up Name therefore skips malwareName="...", because that text has no space before
    // Name. Only the first match is used.
    std::string key = " " + name + "=\"";
    size_t at = xml.find(key);
    if (at == std::string::npos)
        return "<absent>";
    at += key.size();
    // The value runs from just after the opening quote to the next quote. For <E a="1" b="22"/>
    // and name b, at points at the 2 after b=" and the result is 22.
    return xml.substr(at, xml.find('"', at) - at);
}

// Loads the command handler module for every test but starts no agent. Each test calls StartAgent
// only when it wants a listener, so the tests without one see no socket at all.
class EventTest : public CmdHandlerTest {
protected:
    void SetUp() override
    {
        CmdHandlerTest::SetUp();
        // Both StartAgent and StuckListener use this directory, so the module under test and the
        // listeners meet at the same socket paths.
        agentDir = work + "..";
        // Loading waits until the base SetUp has run, because agentDir and the captured logs come
        // from the base fixture.
        Load();
    }
    void TearDown() override
    {
        // Destroys the agent first, so its sockets and connections are closed before the base
        // fixture tears down the module and the work directory.
        agent.reset();
        CmdHandlerTest::TearDown();
    }

    // A running agent is stopped first (its sockets and connections go), as a restarting agent does.
    void StartAgent()
    {
        // Resets before constructing so the old listener has released the socket path when the new
        // one binds it. Two listeners are never alive at once.
        agent.reset();
        agent.reset(new FakeAgent(agentDir));
    }

    // Hands a daemon event to the module as the bus would; the module takes the record when release is
    // false (the reputation connection event).
    int Inject(uint32_t id, void *payload, size_t size, qelo_event_destructor_fn destructor, bool release = true)
    {
        qelo_event *e = qelo_event_alloc(0);
        if (e == nullptr)
            throw std::bad_alloc();
        e->destination = QELO_EVENT_CMD_HANDLER;
        e->source = QELO_EVENT_MAIN;
        e->event_id = id;
        // The tests read logs and agent state right after Inject returns. That relies on
        // HandleEvent having run the module's handler for this event before it returns.
        e->sync = 1;
        e->payload = payload;
        e->payload_size = size;
        e->payload_destructor = destructor;
        void *out = nullptr;
        size_t outSize = 0;
        // out is freed whether or not the handler filled it; free of a null pointer does nothing.
        int rc = ModuleMgr::GetInstance()->HandleEvent(e, &out, &outSize);
        free(out);
        // Skipped when release is false, because then the module releases the event itself and a
        // second release here would drop a reference twice.
        if (release)
            qelo_event_release(e);
        return rc;
    }

    // Waits for n events and returns them.
    std::vector<FakeAgent::Event> Await(size_t n)
    {
        // Uses EXPECT rather than ASSERT so the test goes on with whatever did arrive. The message
        // gives how many of n came.
        EXPECT_TRUE(agent->WaitForEvents(n)) << "only " << agent->Events().size() << " of " << n;
        return agent->Events();
    }

    // Gives the module time to send anything it wrongly would, then returns what arrived.
    std::vector<FakeAgent::Event> Settled()
    {
        // Asks for 1000 events, which no test produces, so this waits out the whole 300 ms window.
        // Any late or unwanted event therefore shows up in the returned list.
        agent->WaitForEvents(1000, std::chrono::milliseconds(300));
        return agent->Events();
    }

    int SysEvent(const wxString &text)
    {
        // Calls the module's global text sender found by symbol. The tests treat a positive return
        // as sent and -1 as failure.
        return Sym<int(const wxString &)>("_Z18zqam_agentSysEventRK8wxString")(text);
    }

    int AgentEvent(const char *vm, const wxString &text, const char *channel)
    {
        // Zero-initialised, and strncpy copies at most 47 bytes, so byte 48 stays NUL. For "vm-1",
        // 4 bytes are copied and the other 44 stay zero.
        ZqAm_VmId id = {};
        strncpy(id, vm, 47);
        return Sym<int(const ZqAm_VmId &, const wxString &, const char *)>(
            "_Z15zqam_agentEventRA48_KcRK8wxStringPS_")(id, text, channel);
    }

    std::string agentDir;
    // Null until StartAgent; Await, Settled and the Clear calls need it set.
    std::unique_ptr<FakeAgent> agent;
};

// ---- The channel -------------------------------------------------------------------------------------

TEST_F(EventTest, GlobalTextEventFramingAndOneConnectionForManyEvents)
{
    // The first event of a fresh module carries seq 0. length is the body size, 1 for "x". flags 1
    // and an all-zero vm_id mark a global event.
    StartAgent();
    EXPECT_GT(SysEvent("x"), 0);
    auto ev = Await(1);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].channel, "am");
    EXPECT_EQ(ev[0].hdr.version, 1);
    EXPECT_EQ(ev[0].hdr.code, 1);
    EXPECT_EQ(ev[0].hdr.length, 1);
    EXPECT_EQ(ev[0].hdr.flags, 1u);
    EXPECT_EQ(ev[0].hdr.seq, 0);
    EXPECT_EQ(std::string(ev[0].hdr.vm_id, 48), std::string(48, '\0'));
    EXPECT_EQ(ev[0].body, "x");  // 68 + 1 bytes: no NUL after the text

    // Together with the first event these make 100, all on the am channel. Await(100) then
    // collects the whole run.
    for (int i = 0; i < 99; ++i)
        ASSERT_GT(AgentEvent("vm-1", wxString::Format("n%d", i), "am"), 0);
    ev = Await(100);
    // All 100 events used a single connection, so the module keeps its socket open between sends.
    EXPECT_EQ(agent->Connections(), 1);
    // Per-VM events carry flags 0 and the VM id, unlike the global one. ev[99] comes from i = 98,
    // hence the body n98.
    EXPECT_EQ(ev[99].hdr.flags, 0u);
    EXPECT_STREQ(ev[99].hdr.vm_id, "vm-1");
    EXPECT_EQ(ev[99].body, "n98");
}

TEST_F(EventTest, NoListenerFailsAtOnce)
{
    auto start = Clock::now();
    // No StartAgent here, so the socket path does not exist and the send returns -1.
    EXPECT_EQ(SysEvent("x"), -1);
    // No one-second window for a socket that is not there.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(900));
    // errno 2 is a missing socket file. Unlike the full-backlog case, it ends the attempt without
    // retries, which is what the timing check above relies on.
    EXPECT_TRUE(logs.Contains("[AMEVENTIPC] amsocket connect failed errno=2 No such file or directory"));
    // System events are logged with uuid global because they carry no VM id.
    EXPECT_TRUE(logs.Contains("[AMEVENTIPC] Could not send event - event_code: 1, seq: 0, uuid: global"));
}

TEST_F(EventTest, RestartedListenerGetsTheEventOnANewConnectionWithTheNextSeq)
{
    StartAgent();
    ASSERT_GT(SysEvent("a"), 0);
    auto ev = Await(1);
    // Usually 0, since this is the first event of the module.
    const int32_t last = ev[0].hdr.seq;
    StartAgent();  // the old listener and its connection go away first
    // Cleared so the check for the header write failure only sees messages from sending b.
    logs.Clear();
    ASSERT_GT(SysEvent("b"), 0);
    ev = Await(1);
    EXPECT_EQ(ev[0].body, "b");
    EXPECT_EQ(ev[0].hdr.seq, last + 2);  // the failed attempt took one
    // The old connection is dead after the restart, so the first write fails and consumes one seq.
    // The module then reconnects and sends b. With last = 0, the failed attempt takes 1 and b
    // arrives with seq 2.
    EXPECT_TRUE(logs.Contains("[AMEVENTIPC] evt_sync() write evt_hdr failed"));
}

TEST_F(EventTest, FullBacklogRetriesForAboutASecondThenFails)
{
    // Keeps a listener whose accept backlog is full, so connect fails with errno 11 (EAGAIN on
    // Linux) and the module retries instead of giving up.
    qtest::StuckListener stuck(agentDir, "am");
    auto start = Clock::now();
    EXPECT_EQ(SysEvent("x"), -1);
    auto took = Clock::now() - start;
    EXPECT_TRUE(logs.Contains("retry connect to amsocket"));
    EXPECT_TRUE(logs.Contains("[AMEVENTIPC] amsocket connect failed errno=11"));
    // At least 900 ms proves the retry loop ran for close to its second. The 4 s bound leaves room
    // for slow machines.
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(4));
}

TEST_F(EventTest, TwoThreadsOnBothChannelsShareOneSequence)
{
    StartAgent();
    // Each thread sends 100 events on its own channel with bodies channel-000 to channel-099. They
    // are checked in order later.
    auto send = [this](const char *channel) {
        for (int i = 0; i < 100; ++i)
            ASSERT_GT(AgentEvent("vm", wxString::Format("%s-%03d", channel, i), channel), 0);
    };
    std::thread am(send, "am"), ac(send, "ac");
    am.join();
    ac.join();
    auto ev = Await(200);
    std::set<int32_t> seqs;
    // next holds the index expected next on each channel, so any reordering or loss within a
    // channel breaks the body match.
    std::map<std::string, int> next;
    for (const auto &e : ev) {
        seqs.insert(e.hdr.seq);
        // Whole and in order per channel.
        EXPECT_EQ(e.body, wxString::Format("%s-%03d", e.channel, next[e.channel]++).ToStdString());
    }
    // 200 distinct seqs running from 0 to 199 leave no gap or duplicate. Both channels therefore
    // draw from one counter that is incremented once per event.
    ASSERT_EQ(seqs.size(), 200u);
    EXPECT_EQ(*seqs.begin(), 0);
    EXPECT_EQ(*seqs.rbegin(), 199);
    EXPECT_EQ(next["am"], 100);
    EXPECT_EQ(next["ac"], 100);
}

// ---- Scan results ------------------------------------------------------------------------------------

qelo_scan_virus_info *AddEntry(qelo_scan_result *r, const char *name)
{
    // calloc leaves next null and every other field zero. The entry goes at the tail of the singly
    // linked list: the first entry becomes both head and tail, and later ones are linked from the
    // old tail.
    auto *v = static_cast<qelo_scan_virus_info *>(calloc(1, sizeof(qelo_scan_virus_info)));
    snprintf(v->virus_name, sizeof(v->virus_name), "%s", name);
    if (r->virus_info_tail != nullptr)
        r->virus_info_tail->next = v;
    else
        r->virus_info_head = v;
    r->virus_info_tail = v;
    r->n_virus_info++;
    return v;
}

qelo_scan_result *NewResult(const char *path = "/mnt/a/b.exe")
{
    // The defaults give vm-7, profile 2, config 7 and the target path. ActionsAndAggressiveness
    // shows that a rule level of -100 with profile 2 reports an empty aggressiveness level.
    qelo_scan_result *r = qelo_event_new_scan_result();
    snprintf(r->vm_id, sizeof(r->vm_id), "vm-7");
    r->profile_type = 2;
    r->scan_type = 2;
    // A null path builds a result with no target, for the case where neither path nor base name is
    // reported.
    r->target = path != nullptr ? strdup(path) : nullptr;
    r->am_config_id = 7;
    r->rule_detection_level = -100;
    return r;
}

class ScanResultTest : public EventTest {
protected:
    // Sends the result as scan control does and returns the bodies that arrived (n expected).
    std::vector<std::string> Report(qelo_scan_result *r, size_t n = 1)
    {
        // The module is handed the result and qelo_event_free_scan_result as its destructor. When
        // the event is released, that call frees the result and its entries.
        Inject(QELO_EVENT_CMD_HANDLER_SCAN_RESULT, r, sizeof(*r), (qelo_event_destructor_fn)qelo_event_free_scan_result);
        std::vector<std::string> bodies;
        // n == 0 means nothing should arrive, so Settled waits out its window instead of Await(0).
        for (const auto &e : n > 0 ? Await(n) : Settled()) {
            EXPECT_EQ(e.hdr.code, 2);
            EXPECT_STREQ(e.hdr.vm_id, "vm-7");
            bodies.push_back(e.body);
        }
        // Cleared so the next Report in the same test sees only its own events.
        agent->Clear();
        return bodies;
    }
    void SetUp() override
    {
        EventTest::SetUp();
        StartAgent();
    }
};

TEST_F(ScanResultTest, OneEventPerEntryExceptQuarantineRemovalNames)
{
    qelo_scan_result *r = NewResult();
    // Five entries yield four events. RMQT_x is dropped while rmqt_x and RMQTx are kept, so the
    // match is case-sensitive and needs the underscore. The other entries keep their order.
    for (const char *n : {"A", "RMQT_x", "B", "rmqt_x", "RMQTx"})
        AddEntry(r, n);
    auto b = Report(r, 4);
    ASSERT_EQ(b.size(), 4u);
    // rfind with position 0 can only match at the start, so a result of 0 means the body begins
    // with the element name.
    EXPECT_EQ(b[0].rfind("<AntiMalwareEvent ", 0), 0u) << b[0];
    std::vector<std::string> names;
    for (const auto &x : b)
        names.push_back(Attr(x, "malwareName"));
    EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "rmqt_x", "RMQTx"}));
    EXPECT_EQ(b[0].back(), '>');  // no NUL after the XML

    // No entries, or no payload: nothing.
    EXPECT_TRUE(Report(NewResult(), 0).empty());
    // A null payload with size 0 and no destructor must be ignored without sending anything.
    Inject(QELO_EVENT_CMD_HANDLER_SCAN_RESULT, nullptr, 0, nullptr);
    EXPECT_TRUE(Settled().empty());
}

TEST_F(ScanResultTest, ReportedPath)
{
    struct Case {
        uint8_t origin;
        int32_t skip;
        const char *path, *base, *remote;
    } cases[] = {
        {0, 4, "C:/a/b.exe/x.js", "b.exe", "false"},
        {2, 4, "C:/mnt/a/b.exe/x.js", "b.exe", "true"},
        {0, 99, "C:/x.js", "b.exe", "false"},   // a skip past the path's end stops at its end
        {0, -5, "C:/mnt/a/b.exe/x.js", "b.exe", "false"},
    };
    for (const Case &c : cases) {
        qelo_scan_result *r = NewResult();
        // Copies "C:" and its terminating NUL.
        memcpy(r->dos_volume, "C:", 3);
        r->fs_kind = c.origin;
        r->dos_volume_known = 1;
        // The path is the volume, then the target minus its first skip characters, then the
        // entry's detail. With skip 4, /mnt/a/b.exe loses /mnt and becomes C:/a/b.exe/x.js. With
        // fs_kind 2 the skip is not applied and remoteAccess is true. A skip of -5 keeps the whole
        // target too.
        r->dos_path_offset = c.skip;
        AddEntry(r, "V")->detail = strdup("/x.js");
        auto b = Report(r);
        ASSERT_EQ(b.size(), 1u);
        EXPECT_EQ(Attr(b[0], "infectedFilePath"), c.path) << "skip " << c.skip;
        // The base name comes from the target, not from the detail, so it stays b.exe in every
        // case.
        EXPECT_EQ(Attr(b[0], "infectedFileBaseName"), c.base);
        EXPECT_EQ(Attr(b[0], "remoteAccess"), c.remote);
    }
    // Without a path: neither path nor base name.
    qelo_scan_result *r = NewResult(nullptr);
    AddEntry(r, "V");
    auto b = Report(r);
    EXPECT_EQ(Attr(b[0], "infectedFilePath"), "<absent>");
    EXPECT_EQ(Attr(b[0], "infectedFileBaseName"), "<absent>");
}

TEST_F(ScanResultTest, UndecodableBytesBecomeQuestionMarksThroughTheLocale)
{
    const char *old = setlocale(LC_CTYPE, nullptr);
    // Copied, because the string setlocale returns may be overwritten by the next setlocale call.
    std::string saved = old != nullptr ? old : "C";
    // The base name is the last component of the converted path, so it keeps the same "?" marks.
    struct Case {
        const char *locale, *target, *path, *base;
    } cases[] = {
        {"C.UTF-8", "/d/\xc3\xa9-\xff\xfe.txt", "/d/\xc3\xa9-??.txt", "\xc3\xa9-??.txt"},
        {"C.UTF-8", "/p/\xff.txt", "/p/?.txt", "?.txt"},
        {"C.UTF-8", "/p/\xff\xfe/ok.txt", "/p/?\?/ok.txt", "ok.txt"},
        {"C.UTF-8", "\xff", "?", "?"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.locale) + " " + c.path);
        // Stops here when the locale is not installed, rather than checking conversions under the
        // wrong one.
        ASSERT_NE(setlocale(LC_CTYPE, c.locale), nullptr);
        qelo_scan_result *r = NewResult(c.target);
        AddEntry(r, "V");
        auto b = Report(r);
        // Restored before the ASSERT below, because a failing ASSERT returns from the test and
        // would leave LC_CTYPE changed for later tests.
        setlocale(LC_CTYPE, saved.c_str());
        ASSERT_EQ(b.size(), 1u);
        EXPECT_EQ(Attr(b[0], "infectedFilePath"), c.path);
        EXPECT_EQ(Attr(b[0], "infectedFileBaseName"), c.base);
    }
}

TEST_F(ScanResultTest, ActionsAndAggressiveness)
{
    // Maps an action and a profile to the reported scan action. In the table, only action 0
    // differs between profiles (5 for profile 1, 1 for profile 2). Actions 1, 6 and 26 map to 0
    // under both.
    auto helper = Sym<int(unsigned, int)>("_Z23convert_am_event_helperji");
    ASSERT_NE(helper, nullptr);
    struct Row {
        unsigned action;
        int profile1, profile2;
    } rows[] = {{0, 5, 1}, {2, 3, 3}, {3, 4, 4}, {4, 2, 2}, {5, 6, 6}, {25, 1, 1}, {1, 0, 0}, {6, 0, 0}, {26, 0, 0}};
    for (const Row &row : rows) {
        EXPECT_EQ(helper(row.action, 1), row.profile1) << row.action;
        EXPECT_EQ(helper(row.action, 2), row.profile2) << row.action;
    }

    struct Case {
        int32_t config;
        uint16_t profile;
        uint8_t action;
        int32_t override_level, engine_level;
        const char *scanAction1, *level;
    } cases[] = {
        {7, 2, 0, -100, 3, "1", ""},        {7, 1, 0, 0, 3, "5", "3"},   {-1, 2, 0, 12345, 3, "5", "1234"},
        {7, 2, 5, -100, 3, "6", ""},        {-1, 2, 5, -100, 3, "0", ""},
    };
    // Traced outcomes: config 7 with profile 2 and action 0 gives 1, as the helper's profile 2
    // column does. Config -1 with action 0 gives 5, but with action 5 it gives 0. An override of
    // 12345 is reported as 1234. An override of -100 with profile 2 reports an empty level.
    for (const Case &c : cases) {
        qelo_scan_result *r = NewResult();
        r->am_config_id = c.config;
        r->profile_type = c.profile;
        r->action_1st = c.action;
        r->rule_detection_level = c.override_level;
        r->pirk_detection_level = c.engine_level;
        AddEntry(r, "V");
        auto b = Report(r);
        EXPECT_EQ(Attr(b[0], "scanAction1"), c.scanAction1) << c.config << "/" << c.profile << "/" << (int)c.action;
        EXPECT_EQ(Attr(b[0], "detectionAggressivenessLevel"), c.level) << c.override_level;
    }
}

TEST_F(ScanResultTest, CleanedEntryOfACompressedFileReportsTheEntryActions)
{
    // Runs the same result twice, once marked as having a compressed layer and once not.
    for (bool compressed : {true, false}) {
        qelo_scan_result *r = NewResult();
        r->virus_found = 2;
        r->max_compress_layer = compressed ? 1 : 0;
        r->action_1st = 2;
        r->act_1st_error_code = 9;
        r->quarantine_file_id = strdup("q-1");
        r->quarantine_file_path = strdup("/q/q-1");
        r->quarantine_file_sha256 = strdup("ab");
        qelo_scan_virus_info *v = AddEntry(r, "V");
        v->action_1st = 3;
        v->action_1st_result = 0;
        v->detection_type = 4;
        auto b = Report(r);
        // With a compressed layer the entry's own action is reported: action 3 gives 4, its result
        // 0 is used, and quarantine fields are left out. Without it the result-level action 2
        // gives 3, with error code 9 and the quarantine file.
        if (compressed) {
            EXPECT_EQ(Attr(b[0], "scanResultAction1"), "0");
            EXPECT_EQ(Attr(b[0], "scanAction1"), "4");
            EXPECT_EQ(Attr(b[0], "quarantineFileId"), "<absent>");
        } else {
            EXPECT_EQ(Attr(b[0], "scanResultAction1"), "9");
            EXPECT_EQ(Attr(b[0], "scanAction1"), "3");
            EXPECT_EQ(Attr(b[0], "quarantineFileId"), "q-1");
            EXPECT_EQ(Attr(b[0], "quarantineFilePath"), "/q/q-1");
        }
        // The major type comes from the entry's detection_type in both branches.
        EXPECT_EQ(Attr(b[0], "virusMajorType"), "4");
    }
}

// ---- Text lines --------------------------------------------------------------------------------------

qelo_scan_vm_status *Status(int profile, int scan, int reason = 0, int rc = 0, int alive = 0)
{
    // calloc zeroes the other fields, so skipped_path stays null unless a test sets it.
    auto *s = static_cast<qelo_scan_vm_status *>(calloc(1, sizeof(qelo_scan_vm_status)));
    snprintf(s->uuid, sizeof(s->uuid), "vm-3");
    s->profile_type = profile;
    s->scan_type = scan;
    s->reason = reason;
    s->rc = rc;
    s->task_alive = alive;
    s->queue_elapsed = 10;
    s->pause_elapsed = 20;
    s->run_elapsed = 30;
    s->scanned_count = 100;
    s->detected_count = 5;
    // failed_count never appears in any expected line below.
    s->failed_count = 77;
    return s;
}

TEST_F(EventTest, ScanStateLines)
{
    StartAgent();
    struct Case {
        uint32_t id;
        int profile, scan, reason, rc, alive;
        const char *line;
    } cases[] = {
        {QELO_EVENT_CMD_HANDLER_SCAN_STARTED, 2, 2, 0, 0, 1, "9001|1|0"},
        {QELO_EVENT_CMD_HANDLER_SCAN_STOPPED, 2, 2, 0, 0, 0, "9002|1|10|30|20|100|5"},
        {QELO_EVENT_CMD_HANDLER_SCAN_STOPPED, 3, 2, 1, 0, 0, "9006|2|10|30|20|100"},
        {QELO_EVENT_CMD_HANDLER_SCAN_STOPPED, 3, 2, 1, -5, 1, "9007|2|cancelling vm scan failed(rc=-5,task_alive=1)"},
        {QELO_EVENT_CMD_HANDLER_SCAN_STOPPED, 2, 2, 2, 4, 0, "9008|1|10|starting vm scan failed(rc=4,task_alive=0)"},
        {QELO_EVENT_CMD_HANDLER_SCAN_STOPPED, 2, 2, 7, 3, 0,
         "9003|1|10|30|20|100|vm scan terminated(reason=7,rc=3,task_alive=0)"},
        {QELO_EVENT_CMD_HANDLER_SCAN_PAUSED, 5, 3, 0, 0, 1, "9204|1|vm scan paused"},
        {QELO_EVENT_CMD_HANDLER_SCAN_RESUMED, 4, 3, 0, 0, 1, "9205|0|vm scan resumed"},
        {QELO_EVENT_CMD_HANDLER_SCAN_STALLED, 9, 2, 0, 0, 1, "9009|0|vm scan stalled"},
    };
    // Trace for the second case: profile 2 is reported as 1, then queue 10, run 30, pause 20,
    // scanned 100 and detected 5. Run comes before pause. The reason code picks the message id: 0
    // gives 9002, 1 gives 9006, 2 gives 9008 and 7 gives 9003.
    for (const Case &c : cases) {
        agent->Clear();
        Inject(c.id, Status(c.profile, c.scan, c.reason, c.rc, c.alive), sizeof(qelo_scan_vm_status), nullptr);
        auto ev = Await(1);
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].hdr.code, 1);
        // The VM id of a text line comes from the status uuid.
        EXPECT_STREQ(ev[0].hdr.vm_id, "vm-3");
        EXPECT_EQ(ev[0].body, c.line);
    }
    agent->Clear();
    qelo_scan_vm_status *s = Status(2, 2);
    s->skipped_path = "/deep/dir";
    Inject(QELO_EVENT_CMD_HANDLER_SCAN_DIRECTORY_DEPTH_EXCEEDED, s, sizeof(*s), nullptr);
    EXPECT_EQ(Await(1)[0].body, "9019|1|/deep/dir|A directory was not scanned because the directory depth exceeded "
                                "the maximum directory depth limit.");
}

TEST_F(EventTest, IntegrityEndIsBodilessAndScanType4AndForeignProfilesSendNoLine)
{
    StartAgent();
    // Profile 5 with scan type 3 ending is the one event expected here: code 4 with an empty body.
    Inject(QELO_EVENT_CMD_HANDLER_SCAN_STOPPED, Status(5, 3, 0), sizeof(qelo_scan_vm_status), nullptr);
    Inject(QELO_EVENT_CMD_HANDLER_SCAN_STARTED, Status(2, 4), sizeof(qelo_scan_vm_status), nullptr);
    // Profile 6 moves its payload on to application control (not loaded here, so the bus skips it): the
    // record is freed once, by the new event (leak and double-free detection watch it).
    Inject(QELO_EVENT_CMD_HANDLER_SCAN_STARTED, Status(6, 2), sizeof(qelo_scan_vm_status), nullptr);
    // A profile 7 stop sends no line. Settled below proves that only the first injection produced
    // an event.
    Inject(QELO_EVENT_CMD_HANDLER_SCAN_STOPPED, Status(7, 2), sizeof(qelo_scan_vm_status), nullptr);
    auto ev = Settled();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].hdr.code, 4);
    EXPECT_EQ(ev[0].hdr.length, 0);
    EXPECT_STREQ(ev[0].hdr.vm_id, "vm-3");
}

TEST_F(EventTest, QuarantineReputationAndHealthLines)
{
    StartAgent();
    for (uint32_t kind : {0u, 1u}) {
        auto *q = static_cast<qelo_qtn_full_t *>(calloc(1, sizeof(qelo_qtn_full_t)));
        snprintf(q->vm_id, sizeof(q->vm_id), "vm-q");
        q->limit_kind = kind;
        q->used_kb = 10240;
        q->max_space_mb = 500;
        q->file_size = 4096;
        Inject(QELO_EVENT_CMD_HANDLER_QTN_FULL, q, sizeof(*q), nullptr);
    }
    for (int connected : {0, 2, 1}) {
        auto *c = static_cast<qelo_sorel_connection_s *>(calloc(1, sizeof(qelo_sorel_connection_s)));
        // States 0 and 2 both yield the 9012 error line with the message. State 1 yields 9013 and
        // needs no message, so it is null.
        c->connected = connected;
        c->url = strdup("https://rep.example");
        c->message = connected == 1 ? nullptr : strdup("timeout");
        // The module releases the event: the sender keeps no reference.
        Inject(QELO_EVENT_CMD_HANDLER_SOREL_CONNECTION, c, sizeof(*c),
               (qelo_event_destructor_fn)qelo_event_free_sorel_connection, false);
    }
    for (int state : {1, 0}) {
        auto *h = static_cast<qelo_hc_cat_common *>(calloc(1, sizeof(qelo_hc_cat_common)));
        // State 1 yields 9303 and state 0 yields 9302, each followed by the text.
        h->state = state;
        h->text = strdup("disk ok");
        Inject(QELO_EVENT_CMD_HANDLER_HC_CAT_COMMON, h, sizeof(*h),
               (qelo_event_destructor_fn)qelo_event_free_hc_cat_common);
    }
    auto ev = Await(7);
    ASSERT_EQ(ev.size(), 7u);
    std::vector<std::string> lines;
    for (const auto &e : ev)
        lines.push_back(e.body);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "9011|10|500|4096|appliance quarantine limit",
                         "9010|10|500|4096|vm quarantine limit",
                         "9012|https://rep.example|Error message is timeout .",
                         "9012|https://rep.example|Error message is timeout .",
                         "9013|https://rep.example|NimboScan Server Connected",
                         "9303|disk ok",
                         "9302|disk ok",
                     }));
    EXPECT_STREQ(ev[0].hdr.vm_id, "vm-q");
    EXPECT_EQ(ev[0].hdr.flags, 0u);
    // Quarantine events carry the VM id and flags 0. Reputation and health events are global, with
    // flags 1.
    for (size_t i = 2; i < 7; ++i)
        EXPECT_EQ(ev[i].hdr.flags, 1u) << lines[i];
}

// ---- Reports -----------------------------------------------------------------------------------------

TEST_F(EventTest, BehaviourReports)
{
    StartAgent();
    std::string existing = work + "bm_target.bin";
    FILE *f = fopen(existing.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // Five bytes, so stat reports a targetFileSize of 5 for the first case.
    fputs("12345", f);
    fclose(f);
    struct Case {
        int32_t action, targetType;
        const char *malware, *target, *scanAction, *size;
    } cases[] = {
        {0, 1, nullptr, existing.c_str(), "5", "5"},
        {5, 1, "Evil", "/no/such/target", "6", "<absent>"},
        {26, 2, nullptr, "HKLM\\key", "0", "<absent>"},
    };
    for (const Case &c : cases) {
        agent->Clear();
        logs.Clear();
        qelo_bm_report_event_t *b = qelo_event_bm_report_new();
        snprintf(b->vm_id, sizeof(b->vm_id), "vm-b");
        b->scanAction = c.action;
        b->targetType = c.targetType;
        // A null name is reported as HX_MALWARE_BEHAVIOR.
        b->malwareName = c.malware != nullptr ? strdup(c.malware) : nullptr;
        b->target = strdup(c.target);
        b->targetSHA1 = strdup("aa11");
        b->objProcessPid = 42;
        b->detectionAggressivenessLevel = 123456;
        Inject(QELO_EVENT_CMD_HANDLER_BM_REPORT, b, sizeof(*b), (qelo_event_destructor_fn)qelo_event_bm_report_free);
        auto ev = Await(1);
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].hdr.code, 17);
        const std::string &x = ev[0].body;
        EXPECT_EQ(x.rfind("<AntiMalwareWendalEvent ", 0), 0u) << x;
        EXPECT_EQ(Attr(x, "malwareName"), c.malware != nullptr ? c.malware : "HX_MALWARE_BEHAVIOR");
        EXPECT_EQ(Attr(x, "scanAction"), c.scanAction);
        EXPECT_EQ(Attr(x, "targetFileSize"), c.size);
        EXPECT_EQ(Attr(x, "detectionAggressivenessLevel"), "1234");
        // Target type 1 carries the SHA1 and pid. Type 2 leaves out SHA1, base name and pid.
        if (c.targetType == 1) {
            EXPECT_EQ(Attr(x, "targetSHA1"), "aa11");
            EXPECT_EQ(Attr(x, "objProcessPid"), "42");
        } else {
            EXPECT_EQ(Attr(x, "targetSHA1"), "<absent>");
            EXPECT_EQ(Attr(x, "targetFileBaseName"), "<absent>");
            EXPECT_EQ(Attr(x, "objProcessPid"), "<absent>");
        }
        // Only the missing target fails stat (errno 2), so only the action 5 case logs it and
        // omits the size.
        EXPECT_EQ(logs.Contains("[CmdHdlr] stat(/no/such/target) failed: 2"), c.action == 5);
    }
}

qelo_adc_report_event_s *AdcReport(int files)
{
    qelo_adc_report_event_s *a = qelo_event_adc_report_new();
    snprintf(a->vm_id, sizeof(a->vm_id), "vm-a");
    a->infectedFilePath = "/bin/crypt";
    a->aggressivenessLevel = 123456;
    for (int i = 1; i <= files; ++i)
        a->items.push_back(new qelo_adc_report_item_s("/bin/crypt", "/data/f" + std::to_string(i)));
    return a;
}

TEST_F(EventTest, AdcReportSendsTheEventThenEachItem)
{
    StartAgent();
    // Two items give three events: the summary listing both targets, then one event per item. All
    // three have code 23. Here the level passes as 123456, unlike the scan and behaviour reports.
    Inject(QELO_EVENT_CMD_HANDLER_ADC_REPORT, AdcReport(2), 0, (qelo_event_destructor_fn)qelo_event_adc_report_free);
    auto ev = Await(3);
    ASSERT_EQ(ev.size(), 3u);
    for (const auto &e : ev)
        EXPECT_EQ(e.hdr.code, 23);
    EXPECT_EQ(ev[0].body.rfind("<AntiMalwareAdcEvent ", 0), 0u) << ev[0].body;
    EXPECT_EQ(Attr(ev[0].body, "detectionAggressivenessLevel"), "123456");
    EXPECT_EQ(Attr(ev[0].body, "malwareName"), "HEU_WENDAL_CRYPT");
    EXPECT_NE(ev[0].body.find("/data/f1"), std::string::npos);
    EXPECT_NE(ev[0].body.find("/data/f2"), std::string::npos);
    const std::string id = Attr(ev[0].body, "eventId");
    for (int i = 1; i <= 2; ++i) {
        EXPECT_EQ(ev[i].body.rfind("<AntiMalwareAdcEventItem ", 0), 0u) << ev[i].body;
        EXPECT_EQ(Attr(ev[i].body, "target"), "/data/f" + std::to_string(i));
        // Every item repeats the summary's eventId, which ties the items to their event.
        EXPECT_EQ(Attr(ev[i].body, "eventId"), id);
        EXPECT_EQ(Attr(ev[i].body, "restoreResult"), "1");
    }
    agent->Clear();
    // With no items only the summary is sent.
    Inject(QELO_EVENT_CMD_HANDLER_ADC_REPORT, AdcReport(0), 0, (qelo_event_destructor_fn)qelo_event_adc_report_free);
    EXPECT_EQ(Settled().size(), 1u);
}

TEST_F(EventTest, AdcReportStopsAtTheFirstFailedText)
{
    // No agent: the first of three texts fails, is logged once, and the other two are never tried.
    Inject(QELO_EVENT_CMD_HANDLER_ADC_REPORT, AdcReport(2), 0, (qelo_event_destructor_fn)qelo_event_adc_report_free);
    // Exactly one failure log for the first text shows the loop stops there instead of trying each
    // item.
    EXPECT_EQ(logs.Matching("zqam_adcEvent(vm-a, '/bin/crypt', 0) failed: -1").size(), 1u);
    EXPECT_EQ(logs.Matching("Could not send event - event_code: 23").size(), 1u);
}

TEST_F(EventTest, SuspiciousObjectIsSentAsJsonForTheHost)
{
    StartAgent();
    auto *m = static_cast<qelo_feedback_metadata *>(calloc(1, sizeof(qelo_feedback_metadata)));
    m->infectedFilePath = strdup("/tmp/s.bin");
    Inject(QELO_EVENT_CMD_HANDLER_SUSPICIOUS, m, sizeof(*m),
           (qelo_event_destructor_fn)qelo_event_free_feedback_metadata);
    auto ev = Await(1);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].hdr.code, 22);
    // The VM id is fixed, whatever the metadata holds.
    EXPECT_STREQ(ev[0].hdr.vm_id, "0000-0000-0000");
    EXPECT_NE(ev[0].body.find("SuspiciousLogEvent"), std::string::npos) << ev[0].body;
    agent->Clear();
    // A null payload is logged and sends nothing.
    Inject(QELO_EVENT_CMD_HANDLER_SUSPICIOUS, nullptr, 0, nullptr);
    EXPECT_TRUE(logs.Contains("Invalid event or event data"));
    EXPECT_TRUE(Settled().empty());
}

// ---- Pass-through ------------------------------------------------------------------------------------

TEST_F(EventTest, BodiesOfOtherModulesPassUnchanged)
{
    StartAgent();
    std::string bytes(300, '\0');
    // Bytes i * 7 truncated to char include NUL and high values, so any text handling or NUL cut
    // would change the body.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = (char)(i * 7);
    struct Case {
        uint32_t id;
        int32_t code;
        const char *channel;
    } cases[] = {
        {QELO_EVENT_CMD_HANDLER_AC_NOTIFICATIONS, 7, "ac"},
        {QELO_EVENT_CMD_HANDLER_RTIM_REPORT, 15, "am"},
        {QELO_EVENT_CMD_HANDLER_IM_BASELINE_SCAN_COMPLETED, 18, "am"},
        {QELO_EVENT_CMD_HANDLER_IM_SCAN_FOR_CHANGES_COMPLETE, 19, "am"},
        {QELO_EVENT_CMD_HANDLER_IM_EVENT_FQ, 20, "am"},
        {QELO_EVENT_CMD_HANDLER_IM_PARTIAL_BASELINE_SCAN_COMPLETED, 21, "am"},
    };
    for (const Case &c : cases) {
        agent->Clear();
        void *p = malloc(bytes.size());
        memcpy(p, bytes.data(), bytes.size());
        // The copy is malloc'd and passed with no destructor.
        Inject(c.id, p, bytes.size(), nullptr);
        auto ev = Await(1);
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].channel, c.channel);
        EXPECT_EQ(ev[0].hdr.code, c.code);
        EXPECT_STREQ(ev[0].hdr.vm_id, "0");
        EXPECT_EQ(ev[0].hdr.flags, 0u);
        // The body passes byte for byte with the mapped code and channel, VM id "0" and flags 0.
        EXPECT_EQ(ev[0].body, bytes);
    }
}

TEST_F(EventTest, InventoryReportsAreGlobal)
{
    StartAgent();
    for (int32_t code : {12, 5}) {
        auto *r = static_cast<qelo_ac_inv_report_t *>(calloc(1, sizeof(qelo_ac_inv_report_t)));
        r->code = code;
        r->figure_1 = 1;
        r->figure_2 = 2;
        r->figure_3 = 3;
        // Code 12 gives figure_2|figure_1|figure_3, here 2|1|3. Code 5 gives an empty body. Both
        // are global (flags 1).
        Inject(QELO_EVENT_CMD_HANDLER_AC_INV_REPORT, r, sizeof(*r), nullptr);
    }
    auto ev = Await(2);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].hdr.code, 12);
    EXPECT_EQ(ev[0].body, "2|1|3");
    EXPECT_EQ(ev[1].hdr.code, 5);
    EXPECT_EQ(ev[1].hdr.length, 0);
    for (const auto &e : ev)
        EXPECT_EQ(e.hdr.flags, 1u);
}

TEST_F(EventTest, NotificationQueryForAnUnknownVmLeavesTheListEmpty)
{
    std::vector<wxString> list;
    // The list belongs to the caller, who gets answers filled into it. It lives on this stack
    // frame, as does q.
    qelo_get_notifications_query_t q = {"vm-none", &list};
    qelo_event *e = qelo_event_alloc(0);
    e->destination = QELO_EVENT_CMD_HANDLER;
    e->event_id = QELO_EVENT_CMD_HANDLER_GET_NOTIFICATIONS;
    e->sync = 1;
    e->payload = &q;
    // A no-op, because the payload is this stack frame's and must not be freed by the release
    // below.
    e->payload_destructor = [](void *) {};  // the asker's
    void *out = nullptr;
    size_t outSize = 0;
    // Returns 0 and only logs the request, leaving the list untouched for a VM the module does not
    // know.
    EXPECT_EQ(ModuleMgr::GetInstance()->HandleEvent(e, &out, &outSize), 0);
    free(out);
    qelo_event_release(e);
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(logs.Contains("get notifications event"));
}

}  // namespace
}  // namespace ctest
