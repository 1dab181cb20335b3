// Forwarded commands and the synchronous scan through the real command socket, with the command handler
// and the event dispatcher loaded by the module manager. Recording probes stand in for the modules outside
// the system (application control, integrity monitoring, the sensor, SAP, the real-time hook, the
// recommendation scan, 0x600400 and 0x732000); recording stand-ins show what the full scan, on-demand scan,
// scan control and scan scheduling modules receive (the last two are being built beside this one), and the
// real scan control answers the quarantine delete.
#include <string.h>
#include <unistd.h>

#include <map>

#include "cmd_fixture.h"
#include "cmd_handler_am_event_ipc.h"

namespace ctest {
namespace {

// Module ids loaded from libstandin_<id>.so by Start. SetUp gives each id its own dump directory,
// and the tests read back what each module received by that id.
const char *const kStandins[] = {"232000", "319000", "47d000"};
// Module ids loaded from libprobe_<id>.so, with the same dump layout as kStandins. Text that a
// test adds through Start's map, such as reply_i32 or reply_file, sets what each probe answers;
// without it a probe answers nothing.
const char *const kProbes[] = {"564000", "332000", "525800", "596000", "57d000", "54b000", "600400", "732000"};

class ForwardTest : public CmdHandlerTest {
protected:
    void SetUp() override
    {
        CmdHandlerTest::SetUp();
        // The dump tree sits beside the work directory. It is removed first so that recordings
        // from an earlier test cannot satisfy a check such as Events(...).empty().
        dumps = work + "../dumps/";
        RemoveTree(dumps);
        for (const char *m : kStandins)
            qtest::MakeDirs(dumps + m);
        for (const char *m : kProbes)
            qtest::MakeDirs(dumps + m);
        // 0x500400 gets a directory even though only tests passing scanModule load it, so its
        // recordings, such as sync.txt, have somewhere to go.
        qtest::MakeDirs(dumps + "500400");
    }

    // Every stand-in and probe recording into dumps; more holds extra arguments per module id, and
    // scanModule the library at 0x500400 (none when empty).
    void Start(const std::map<std::string, std::string> &more = {}, const std::string &scanModule = "")
    {
        std::vector<ExtraModule> mods;
        // Each module's argument starts with dump=<dumps><id>, and the map entry is appended
        // verbatim, so it must begin with a comma. For example, {{"47d000", ",reply_i32=0"}} gives
        // "dump=<dumps>47d000,reply_i32=0".
        auto args = [&](const std::string &id) {
            auto it = more.find(id);
            return "dump=" + dumps + id + (it != more.end() ? it->second : "");
        };
        for (const char *m : kStandins)
            mods.push_back({std::string("libstandin_") + m + ".so", m, args(m)});
        for (const char *m : kProbes)
            mods.push_back({std::string("libprobe_") + m + ".so", m, args(m)});
        // Without this module, the synchronous scan answers errorCode 251, as the first scan test
        // checks.
        if (!scanModule.empty())
            mods.push_back({scanModule, "500400", args("500400")});
        // The command handler gets an empty argument, and the listed modules load beside it. Start
        // may be called again within one test to reload with other answers.
        Load("", mods);
        // The command socket only appears after an asynchronous state-ready event, so every Send
        // in these tests needs this step first.
        StateReady();
    }

    // A file whose bytes a probe answers with.
    std::string ReplyFile(const std::string &name, const std::string &bytes)
    {
        // The file lives under dumps, so SetUp's RemoveTree clears it. Calling ReplyFile again
        // with the same name overwrites the bytes before the next Start.
        std::string path = dumps + name;
        qtest::WriteFile(path, bytes);
        // The leading comma matches how Start's args lambda joins extra text onto "dump=...".
        return ",reply_file=" + path;
    }

    // The texts 0x13200d hands out for a VM.
    std::vector<wxString> TakeNotifications(const std::string &vm)
    {
        std::vector<wxString> out;
        // The handler fills out in place through the pointer in the query, so out must outlive the
        // synchronous send below.
        qelo_get_notifications_query_t q = {vm.c_str(), &out};
        qelo_event *e = qelo_event_alloc(0);
        e->destination = QELO_EVENT_CMD_HANDLER;
        e->source = QELO_EVENT_MAIN;
        e->event_id = QELO_EVENT_CMD_HANDLER_GET_NOTIFICATIONS;
        e->payload = &q;
        e->payload_size = sizeof(q);
        // The call is synchronous, so the vector is complete by the time it returns.
        send_qelo_event_sync(e);
        // The payload points at the local q, not at memory the event allocated, so it is cleared
        // before the release.
        e->payload = nullptr;
        qelo_event_release(e);
        return out;
    }
};

TEST_F(ForwardTest, NotificationListKeepsTheNewestHundredAndHandsThemOutOnce)
{
    Start();
    // i runs from 0 to 100, which sends 101 texts. The last arrives while 100 are held, which the
    // handler logs as before:100 after:101.
    for (int i = 0; i <= 100; i++)
        ASSERT_EQ(Send(19, "n" + std::to_string(i), "vm1").hdr.result, 0);
    EXPECT_TRUE(logs.Contains("vm[vm1] notifications before:100 after:101 duplicate:0"));
    // The duplicate n50 is accepted with result 0, but the count stays at 100.
    EXPECT_EQ(Send(19, "n50", "vm1").hdr.result, 0);
    EXPECT_TRUE(logs.Contains("vm[vm1] notifications before:100 after:100 duplicate:1"));
    ASSERT_EQ(Send(19, "other", "vm2").hdr.result, 0);

    std::vector<wxString> got = TakeNotifications("vm1");
    ASSERT_EQ(got.size(), 100u);
    // n0, the oldest, is the one dropped. back() still being n100 shows that the duplicate n50 was
    // not moved to the end.
    EXPECT_EQ(got.front(), wxString("n1"));
    EXPECT_EQ(got.back(), wxString("n100"));
    // Taking the list empties it, so a second take for the same VM finds nothing. Lists are kept
    // per VM, so vm2's text is untouched.
    EXPECT_TRUE(TakeNotifications("vm1").empty());
    EXPECT_TRUE(TakeNotifications("unknown").empty());
    ASSERT_EQ(TakeNotifications("vm2").size(), 1u);
}

TEST_F(ForwardTest, QuarantineNamesThatAreNoPlainNameSendNothing)
{
    // The probe answers 0, so any -1 below comes from the handler refusing before it forwards
    // anything.
    Start({{"47d000", ",reply_i32=0"}});
    // Code 17 is the restore (see the log below) and 49 the delete. Both reject an empty name, "."
    // and "..", and any name containing a slash.
    for (int32_t code : {17, 49})
        for (const char *name : {"../x", "", ".", "..", "a/b"}) {
            SCOPED_TRACE(std::to_string(code) + " " + name);
            EXPECT_EQ(Send(code, name, "vm1").hdr.result, -1);
        }
    // The VM id is checked the same way as the name.
    EXPECT_EQ(Send(49, "f", "../x").hdr.result, -1);
    // Both refusal paths are silent toward scan control: no restore (0047d009) or delete
    // (0047d011) event was recorded.
    EXPECT_TRUE(Events("47d000", "0047d009").empty());
    EXPECT_TRUE(Events("47d000", "0047d011").empty());

    EXPECT_EQ(Send(49, "f", "vm1").hdr.result, 0);
    // The forwarded payload is the relative path ../guests/<vm>/quarantined/<name> followed by one
    // NUL.
    EXPECT_EQ(Dump("47d000", "0047d011-1.bin"), std::string("../guests/vm1/quarantined/f") + '\0');
    EXPECT_EQ(Events("47d000", "0047d011")[0].substr(0, 22), "0047d011 from 00100400");
    // The name ends at its first NUL.
    EXPECT_EQ(Send(17, std::string("abc\0def", 7), "vm1").hdr.result, 0);
    EXPECT_EQ(Dump("47d000", "0047d009-1.bin"), std::string("abc") + '\0');
    EXPECT_TRUE(logs.Contains("cmd_handler - am_quarantine_file_restore(vm1) [abc] done"));
}

// The real scan control module removes the item the agent names, and answers its own code for one that
// is not there.
TEST_F(ForwardTest, QuarantineDeleteReachesTheRealScanControl)
{
    // This file is written before Load, as MetricsTest::Start also does when it loads the real
    // scan control module.
    qtest::WriteFile(work + "zkr$wmn.001", "version 1234567\n");
    Load("", {{"libqelo_metainv.so", "419000", ""}, {"libqelo_scanctrl.so", "47d000", "max_objs=2"}});
    StateReady();
    // Scan control needs this global configuration before it answers, so the deletes below depend
    // on it being sent first.
    ASSERT_EQ(Send(1, "<AmGlobalConfig><SorelSetting nimboScanEnabled=\"0\" nimboScanServers=\"s1\"/>"
                      "</AmGlobalConfig>").hdr.result, 0);
    const std::string item = guests + "vm1/quarantined/f";
    qtest::MakeDirs(guests + "vm1/quarantined");
    // One quarantined item is three files sharing a stem. The single delete below must remove all
    // three.
    for (const char *ext : {".qtn", ".inf", ".meta"})
        qtest::WriteFile(item + ext, "x");
    EXPECT_EQ(Send(49, "f", "vm1").hdr.result, 0);
    for (const char *ext : {".qtn", ".inf", ".meta"})
        EXPECT_FALSE(Exists(item + ext)) << ext;
    // The item is gone now, so scan control's own nonzero code comes back. It is neither 0 nor the
    // handler's refusal value -1, and the handler logs it.
    int32_t again = Send(49, "f", "vm1").hdr.result;
    EXPECT_NE(again, 0);
    EXPECT_NE(again, -1);
    EXPECT_TRUE(logs.Contains("cmd_handler - am_quarantine_file_delete [f] failed: " + std::to_string(again)));
}

TEST_F(ForwardTest, QuarantineAnswersAreTheModulesCode)
{
    struct Case {
        std::string reply;
        int32_t want;
    } cases[] = {{",reply_i32=7", 7}, {"", -1}, {",reply_i32=0", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reply);
        // Each case reloads the modules so that 47d000 answers with that case's reply.
        Start({{"47d000", c.reply}});
        EXPECT_EQ(Send(17, "f", "vm1").hdr.result, c.want);
        EXPECT_EQ(Send(49, "f", "vm1").hdr.result, c.want);
    }
}

TEST_F(ForwardTest, InventoryRequestsTakeExactly1540Bytes)
{
    Start({{"525800", ",reply_i32=0"}});
    // One byte short of the fixed size is refused before anything reaches 525800.
    EXPECT_EQ(Send(24, std::string(1539, 'x')).hdr.result, -1);
    EXPECT_TRUE(Events("525800").empty());
    EXPECT_EQ(Send(24, std::string(1540, 'x')).hdr.result, 0);
    // A longer body is accepted but cut to the first 1540 bytes, which the second recording
    // (-2.bin) holds.
    EXPECT_EQ(Send(24, std::string(1600, 'y')).hdr.result, 0);
    auto lines = Events("525800", "00525801");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "00525801 from 00132000 size=1540");
    EXPECT_EQ(lines[1], "00525801 from 00132000 size=1540");
    EXPECT_EQ(Dump("525800", "00525801-2.bin"), std::string(1540, 'y'));
}

// Texts and records that outside modules hand back go to the agent bounded by what they really are.
TEST_F(ForwardTest, BinaryAnswersAreBoundedByTheModulesResult)
{
    // Builds size bytes of 'r' with a declared int32 length at offset. When offset+4 exceeds size,
    // the length is not written, as in record(40, 56, 10).
    auto record = [](size_t size, size_t offset, int32_t declared) {
        std::string r(size, 'r');
        if (offset + 4 <= size)
            memcpy(&r[offset], &declared, 4);
        return r;
    };
    struct Case {
        const char *what;
        int32_t code;
        std::string module, reply;
        std::string want;
    } cases[] = {
        {"inventory text", 25, "525800", "xyz", std::string("xyz", 4)},
        {"inventory text without NUL is cut at its size", 25, "525800", "abcdef", std::string("abcdef", 7)},
        {"baseline text", 47, "596000", "base", std::string("base", 5)},
        {"status record declaring more than it holds", 28, "525800", record(60, 56, 4096), record(60, 56, 4096)},
        {"status record declaring less", 28, "525800", record(64, 56, 20), record(64, 56, 20).substr(0, 20)},
        {"status record too short for its length", 28, "525800", record(40, 56, 10), ""},
        {"status record with a negative length", 28, "525800", record(60, 56, -5), ""},
        {"running-process record", 30, "525800", record(16, 8, 12), record(16, 8, 12).substr(0, 12)},
        {"integrity status record", 45, "596000", record(56, 52, 100), record(56, 52, 100)},
        {"application-control metrics", 29, "525800", "m1m2", "m1m2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Every case rewrites reply.bin and reloads, so each Send sees only that case's answer.
        Start({{c.module, ReplyFile("reply.bin", c.reply)}});
        // Texts get one NUL added, as "xyz" becomes 4 bytes. A status record (code 28, length at
        // offset 56) is cut to min(declared, size): 4096 in a 60-byte record gives all 60 bytes,
        // and 20 gives 20. A negative length, or a record too short to hold the field, gives an
        // empty answer.
        Response r = Send(c.code, "req");
        EXPECT_EQ(r.hdr.result, 0);
        EXPECT_EQ(r.hdr.length, (int32_t)c.want.size());
        EXPECT_EQ(r.body, c.want);
    }
    // The NUL-terminated form of a text result.
    Start({{"525800", ReplyFile("reply.bin", "xyz") + ",reply_textz=1"}});
    Response r = Send(25, "req");
    EXPECT_EQ(r.body, std::string("xyz", 4));
    // Without an answering module the records and texts stay empty.
    Start();
    for (int32_t code : {25, 28, 29, 30, 45, 47}) {
        SCOPED_TRACE(code);
        Response e = Send(code, "req");
        EXPECT_EQ(e.hdr.result, 0);
        EXPECT_EQ(e.hdr.length, 0);
    }
}

TEST_F(ForwardTest, ValuesAndBodiesReachTheirModules)
{
    // For example, code 21 with vm1 and body ff 01 00 00 records 49 bytes: vm1 padded with NULs to
    // 48 bytes, then only the low byte 0xff. Code 36 cuts its body at the first NUL and keeps that
    // NUL, giving 9 bytes.
    struct Case {
        int32_t code;
        std::string body, vm;
        std::string module, file;  // the payload the module recorded
        std::string line;          // its events.log line
        std::string payload;
    } cases[] = {
        {20, std::string("\x01\0\0\0", 4), "", "564000", "00564002-1.bin", "00564002 from 00132000 size=4",
         std::string("\x01\0\0\0", 4)},
        {41, std::string("\x00\0\0\0", 4), "", "332000", "0033200f-1.bin", "0033200f from 00132000 size=4",
         std::string(4, '\0')},
        {21, std::string("\xff\x01\0\0", 4), "vm1", "732000", "0ffffc0f-1.bin", "0ffffc0f from 00132000 size=49",
         std::string("vm1") + std::string(45, '\0') + "\xff"},
        {12, "", "vm1", "232000", "0ffffc06-1.bin", "0ffffc06 from 00100400 size=4", std::string("vm1", 4)},
        {14, "", "vm1", "319000", "0ffffc03-1.bin", "0ffffc03 from 00100400 size=4", std::string("vm1", 4)},
        {44, "rules", "", "596000", "00596004-1.bin", "00596004 from 00132000 size=5", "rules"},
        {46, "mig", "", "596000", "00596006-1.bin", "00596006 from 00132000 size=3", "mig"},
        {34, "rtim", "", "596000", "00596001-1.bin", "00596001 from 00132000 size=4", "rtim"},
        {26, "sets", "", "525800", "00525802-1.bin", "00525802 from 00132000 size=4", "sets"},
        {27, "cfg", "", "525800", "00525803-1.bin", "00525803 from 00132000 size=3", "cfg"},
        {35, "xdr", "", "57d000", "0057d004-1.bin", "0057d004 from 00132000 size=3", "xdr"},
        {36, std::string("/tmp/top\0junk", 13), "", "47d000", "0047d00e-1.bin", "0047d00e from 00132000 size=9",
         std::string("/tmp/top", 9)},
        {37, "/tmp/busy", "", "332000", "0033200a-1.bin", "0033200a from 00132000 size=10", std::string("/tmp/busy", 10)},
        {38, "/tmp/dir", "", "332000", "0033200b-1.bin", "0033200b from 00132000 size=9", std::string("/tmp/dir", 9)},
        {39, "", "", "600400", "00600401-1.bin", "00600401 from 00100400 size=0", ""},
        // The sensor's queries carry the body without telling its size.
        {31, "ind", "", "57d000", "0057d001-1.bin", "0057d001 from 00132000 size=0", ""},
        {40, "cmd", "", "57d000", "0057d005-1.bin", "0057d005 from 00132000 size=0", ""},
    };
    // Only 596000 and 525800 get a zero answer; the other targets in these cases still return 0
    // without one. The modules stay loaded across all cases, so each event id may appear only
    // once.
    Start({{"596000", ",reply_i32=0"}, {"525800", ",reply_i32=0"}});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(Send(c.code, c.body, c.vm).hdr.result, 0);
        // The first eight characters of the expected line are the event id, so this picks out just
        // that case's event.
        auto lines = Events(c.module, c.line.substr(0, 8));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], c.line);
        EXPECT_EQ(Dump(c.module, c.file), c.payload);
    }
}

TEST_F(ForwardTest, ResultCodesAndRefusals)
{
    struct Case {
        int32_t code;
        std::string body;
        int32_t want;
    } refused[] = {
        {20, "", -1},       {21, "abc", -1}, {41, "ab", -1}, {34, "", -1},     {40, "", -1},
        {36, "", -1},       {48, "", -1},    {50, "", -1},   {42, "", -1},     {43, "", -1},
        {44, "r", -1},      {26, "r", -1},   {27, "r", -1},  {23, "", 0},      {13, "", 0},
    };
    // No probe answers here, so each -1 comes from the handler's own checks on the body. Examples
    // are an empty body, or "abc" where 21 needs four bytes. Codes 23 and 13 succeed with nothing
    // to return.
    Start();
    for (const Case &c : refused) {
        SCOPED_TRACE(c.code);
        Response r = Send(c.code, c.body, "vm1");
        EXPECT_EQ(r.hdr.result, c.want);
        EXPECT_TRUE(r.body.empty());
    }
    EXPECT_TRUE(logs.Contains("Empty request"));
    EXPECT_TRUE(logs.Contains("Invalid parameter: outputPath="));
    // A module's nonzero code comes back unchanged; activation counts a missing answer as done.
    Start({{"596000", ",reply_i32=12"}, {"732000", ",reply_i32=3"}});
    // Codes 42 and 43 both end at 596000 and return its 12 unchanged.
    EXPECT_EQ(Send(42).hdr.result, 12);
    EXPECT_EQ(Send(43).hdr.result, 12);
    EXPECT_EQ(Send(21, std::string("\1\0\0\0", 4), "vm1").hdr.result, 3);
    EXPECT_TRUE(logs.Contains("cmd_handler - am_set_agent_activation() failed: 3"));
    Start();
    EXPECT_EQ(Send(21, std::string("\1\0\0\0", 4), "vm1").hdr.result, 0);
}

TEST_F(ForwardTest, TextAnswersOfTheSensorSapAndRecommendationModules)
{
    // The six counters come back as the six fields of code 48's JSON in this order: session=1 up
    // to scanLastTime=6.
    uint64_t sap[6] = {1, 2, 3, 4, 5, 6};
    Start({{"57d000", ReplyFile("sensor.txt", "sensor answer")},
           {"54b000", ReplyFile("rec.txt", "recommended") + ",reply_textz=1"},
           {"564000", ReplyFile("sap.bin", std::string(reinterpret_cast<char *>(sap), sizeof(sap)))}});
    // Codes 31, 32 and 40 are all answered with the 57d000 text as it stands.
    for (int32_t code : {31, 32, 40}) {
        Response r = Send(code, "q");
        EXPECT_EQ(r.hdr.result, 0);
        EXPECT_EQ(r.body, "sensor answer");
    }
    // The recommendation scan (code 18) sends 54b000 a 64-byte block. It starts with the
    // NUL-terminated VM id and has an int32 time-out at offset 48.
    Response r = Send(18, "scan this", "vm1");
    EXPECT_EQ(r.hdr.result, 0);
    EXPECT_EQ(r.body, "recommended");
    std::string p = Dump("54b000", "0054b001-1.bin");
    ASSERT_EQ(p.size(), 64u);
    EXPECT_EQ(p.substr(0, 4), std::string("vm1", 4));
    int32_t timeout;
    memcpy(&timeout, p.data() + 48, 4);
    // 570 matches timeoutEpsecScanRequest's load value.
    EXPECT_EQ(timeout, 570);
    EXPECT_EQ(Events("54b000")[0], "0054b001 from 00100400 size=64");
    r = Send(48);
    EXPECT_EQ(r.hdr.result, 0);
    EXPECT_EQ(r.body, "{\"session\":1,\"sessionRejected\":2,\"sessionTotal\":3,\"sessionLastTime\":4,\"scanTotal\":5,"
                      "\"scanLastTime\":6}");
}

TEST_F(ForwardTest, TheEngineUpdateAsksTheMainLoopToReloadScanControl)
{
    Start();
    qelo_ctx *ctx = get_qelo_ctx();
    ASSERT_NE(ctx, nullptr);
    // Events left on the core queue from loading are drained first, so the pop below can only see
    // what Send(8) caused.
    while (qelo_event *stale = static_cast<qelo_event *>(g_async_queue_try_pop(ctx->coreQueue)))
        qelo_event_release(stale);
    EXPECT_EQ(Send(8).hdr.result, 0);
    // This waits up to ten seconds, because the request is queued for the main loop rather than
    // delivered during Send.
    qelo_event *e = static_cast<qelo_event *>(g_async_queue_timeout_pop(ctx->coreQueue, 10 * G_USEC_PER_SEC));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->event_id, QELO_EVENT_MAIN_RELOAD_MODULE);
    EXPECT_EQ(e->source, QELO_EVENT_MAIN);
    ASSERT_EQ(e->payload_size, 4u);
    // The four-byte payload names the module to reload.
    EXPECT_EQ(*static_cast<int32_t *>(e->payload), (int32_t)QELO_EVENT_SCANENGINE);
    qelo_event_release(e);
    // The BSOD-loop reset goes first, to the real-time hook.
    EXPECT_EQ(Events("332000", "0011901f").size(), 1u);
}

// ---- The synchronous scan -------------------------------------------------------------------------

std::string SyncRequest(const std::string &extra, const std::string &files = "[\"/a\"]")
{
    // extra is spliced between traceID and fileLists, so it must start with a comma.
    return "{\"batchID\":\"b1\",\"traceID\":\"t1\"" + extra + ",\"fileLists\":" + files + "}";
}

TEST_F(ForwardTest, SyncScanReportsWhyItCouldNotRun)
{
    // This is the tail of every answer in which nothing was scanned. Requests rejected before
    // their ids are read report traceID as empty.
    const std::string none = ",\"numOfFileScanned\":0,\"numOfFileInfected\":0,\"infectedFiles\":[]}";
    struct Case {
        const char *what;
        std::string scanModule, request, want;
    } cases[] = {
        {"no action", "", "{\"batchID\":\"b1\",\"traceID\":\"t1\",\"fileLists\":[]}",
         "{\"errorCode\":254,\"traceID\":\"\"" + none},
        {"a path of 1024 characters", "", SyncRequest(",\"action\":1", "[\"" + std::string(1024, 'p') + "\"]"),
         "{\"errorCode\":254,\"batchID\":\"b1\",\"traceID\":\"t1\"" + none},
        {"not JSON", "", "nope", "{\"errorCode\":254,\"traceID\":\"\"" + none},
        {"no scan scheduling module", "", SyncRequest(",\"action\":1"),
         "{\"errorCode\":251,\"batchID\":\"b1\",\"traceID\":\"t1\"" + none},
        {"a module that leaves no result", "libstandin_500400.so", SyncRequest(",\"action\":1"),
         "{\"errorCode\":255" + none},
    };
    // "no action" and "not JSON" fail before any id is taken, so they echo an empty traceID. The
    // 1024-character path is rejected after parsing, so its batch and trace ids come back. A
    // module that leaves no result gives 255 without ids, and the handler logs that case below.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Start({}, c.scanModule);
        Response r = Send(5, c.request, "vm1");
        EXPECT_EQ(r.hdr.result, 0);
        EXPECT_EQ(r.body, c.want);
    }
    EXPECT_TRUE(logs.Contains("convert_ods_sync_result is NULL"));
    // While the handler is stopping, the scan answers errorCode 247 instead of running.
    Response r = SendStopping(5, SyncRequest(",\"action\":1"), "vm1");
    EXPECT_EQ(r.hdr.result, 0);
    EXPECT_EQ(r.body, "{\"errorCode\":247,\"numOfFileScanned\":0,\"numOfFileInfected\":0,\"infectedFiles\":[]}");
}

TEST_F(ForwardTest, SyncScanReportsTheInfectedFilesTheModuleFound)
{
    Start({}, "libcmdtest_500400.so");
    // Action 3 becomes the module's action 2. Both files are counted, and /a is reported infected.
    Response r = Send(5, SyncRequest(",\"action\":3,\"scanLargeFile\":1", "[\"/a\",\"/b\"]"), "vm1");
    EXPECT_EQ(r.hdr.result, 0);
    EXPECT_EQ(r.body, "{\"errorCode\":0,\"batchID\":\"b1\",\"traceID\":\"t1\",\"numOfFileScanned\":2,"
                      "\"numOfFileInfected\":1,\"infectedFiles\":[{\"eventType\":\"am\",\"event\":{\"path\":\"/a\","
                      "\"virusName\":\"Eicar\",\"virusMajorType\":1,\"action\":2,\"quarantineID\":\"q.qtn\","
                      "\"errorCode\":0}}]}");
    // Agent actions 1 to 5 become 25, 4, 2, 3 and 0; anything else 255.
    for (int action : {1, 2, 4, 5, 6, 0})
        Send(5, SyncRequest(",\"action\":" + std::to_string(action)), "vm1");
    // sync.txt gets one line per request in order: first the call on 378, then the six from the
    // loop.
    std::string got = Dump("500400", "sync.txt");
    EXPECT_EQ(got, "action=2 files=2 batch=b1 trace=t1\n"
                   "action=25 files=1 batch=b1 trace=t1\naction=4 files=1 batch=b1 trace=t1\n"
                   "action=3 files=1 batch=b1 trace=t1\naction=0 files=1 batch=b1 trace=t1\n"
                   "action=255 files=1 batch=b1 trace=t1\naction=255 files=1 batch=b1 trace=t1\n");
}

}  // namespace
}  // namespace ctest
