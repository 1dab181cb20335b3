// The command operations through the real command socket, with the command handler and the event
// dispatcher loaded by the module manager. Recording stand-ins take the place of the full scan module
// (0x232000), the on-demand scan module (0x319000) and scan control (0x47d000), which are not built yet,
// and of the outside SAP (0x564000) and real-time hook (0x332000) modules.
#include <dirent.h>
#include <locale.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "cmd_fixture.h"
#include "scancache/config.h"
#include "scancache/policy.h"
#include "qelo_prefix.h"
#include "zqa_crypt.h"

namespace ctest {
namespace {

// Drives the command handler's operations end to end: each test sends a coded request over the
// command socket with Send and checks the reply header and body. It also checks the files and
// event lines that the recording modules leave under the dumps folder (Dump, Events), the
// handler's log lines, and variables exported by the loaded library (Sym). SetUp clears the dump
// folders, stored documents and the guests tree, so dump file counters start at 1 in every test,
// and Start must run before any Send. Global and Vm build the two XML document kinds, and Rt, Am
// and Manual supply their assignments and configurations. Many tests resend a document or deliver
// a reload event to show that unchanged or refused documents leave stored copies and module state
// as they were.
const std::string kVm(48, 'a');  // longer than an id may be: the payloads carry 47 of them

// Fixture that gives every test fresh per-module dump folders, no stored documents and an empty
// guests tree, and loads the handler with the recording modules through Start.
class CmdOpsTest : public CmdHandlerTest {
protected:
    void SetUp() override
    {
        // The base setup runs first because the paths below are built from work and guests.
        CmdHandlerTest::SetUp();
        dumps = work + "../dumps/";
        // Removing and recreating each module's folder restarts the numbering of its dumps, so a
        // test's first message to a module is always read back as "<event>-1".
        RemoveTree(dumps);
        for (const char *m : {"232000", "319000", "47d000", "564000", "332000"})
            qtest::MakeDirs(dumps + m);
        // Deleting the stored global document, its temporary copy, both list files and the
        // health-check record makes every test see a first-time document and lets absence checks
        // such as Exists on TollenListCDF.dat hold.
        for (const char *f : {"amgblcfg.xml", "amgblcfg.xml.tmp", "TollenListCDF.dat", "TollenListUDF.dat",
                              "qelo_healthcheck.rec"})
            unlink((work + f).c_str());
        // Without the agent version file, a new agentVersion produces the UpdateComponent reply,
        // and the thread-pool test can check that no file was written.
        unlink(QELOPrefix::GetInstance().GetAgentVersionFilePath().c_str());
        // Tests create only the VM folders they need, because a missing folder and stray entries
        // are cases of their own.
        RemoveTree(guests);
        qtest::MakeDirs(guests);
    }

    // Loads the command handler with the stand-ins; extra247 is added to the full scan stand-in's arguments,
    // query to scan control's; without scan control no module answers the VM query.
    void Start(const std::string &extra232 = "", const std::string &query = "", bool scanControl = true)
    {
        // Every module gets its own dump folder as a comma-separated option string; the first
        // argument is appended verbatim to the full scan module's options, for example
        // ",reply_i32=240" makes it answer 240.
        std::vector<ExtraModule> mods = {
            {"libstandin_232000.so", "232000", "dump=" + dumps + "232000" + extra232},
            {"libstandin_319000.so", "319000", "dump=" + dumps + "319000"},
            {"libprobe_564000.so", "564000", "dump=" + dumps + "564000"},
            {"libprobe_332000.so", "332000", "dump=" + dumps + "332000"}};
        // Scan control is loaded with listen=1, and the query argument adds options such as
        // ",query=1:6" that shape its answer to the VM query.
        if (scanControl)
            mods.push_back({"libstandin_47d000.so", "47d000", "dump=" + dumps + "47d000,listen=1" + query});
        // Start loads the modules and marks the handler ready; commands are only sent after this,
        // and tests that call Start again in a loop reload everything.
        Load("", mods);
        StateReady();
    }
};

// Builds a global document whose SorelSetting comes first; the default attributes enable nimbo
// scanning with the single server "s1" so the document passes the server check. A sorel argument
// replaces all of them, so useGlobalScanServer="0" alone is refused.
std::string Global(const std::string &attrs, const std::string &children = "",
                   const std::string &sorel = "nimboScanEnabled=\"1\" nimboScanServers=\"s1\"")
{
    return "<AmGlobalConfig " + attrs + "><SorelSetting " + sorel + "/>" + children + "</AmGlobalConfig>";
}

TEST_F(CmdOpsTest, ScanCommandsQueueAndCancelWithTheFullScanModule)
{
    Start();
    // Each scan command code is paired with the two int32 words its payload must carry after the
    // VM id.
    struct Case {
        int32_t code;
        int32_t first, second;
    } cases[] = {{4, 2, 2}, {3, 3, 2}, {15, 4, 3}, {16, 5, 3}};
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        // kVm has 48 characters, so the id written to the module is cut to 47 and terminated, as
        // the checks at offsets 47 and 48 show.
        Response r = Send(c.code, "", kVm);
        EXPECT_EQ(r.hdr.result, 0);
        // n counts the messages that reach event 00232001; the four cases yield dumps -1 to -4.
        std::string p = Dump("232000", "00232001-" + std::to_string(++n) + ".bin");
        // The payload is 64 bytes: a 48-byte id field, then two int32 words at offsets 48 and 52;
        // the remaining bytes are not checked.
        ASSERT_EQ(p.size(), 64u);
        EXPECT_EQ(p.substr(0, 47), std::string(47, 'a'));
        EXPECT_EQ(p[47], '\0');
        int32_t w[2];
        memcpy(w, p.data() + 48, sizeof(w));
        EXPECT_EQ(w[0], c.first);
        EXPECT_EQ(w[1], c.second);
    }
    // Events returns the module's event log lines for one event id, each starting "<event> from
    // <sender>"; here all four came from the command handler.
    auto lines = Events("232000", "00232001");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].substr(0, 22), "00232001 from 00132000");

    // Code 6 reaches a different event of the same module, with a 52-byte payload: the 48-byte id
    // field plus one int32 equal to 2.
    EXPECT_EQ(Send(6, "", kVm).hdr.result, 0);
    std::string stop = Dump("232000", "00232002-1.bin");
    ASSERT_EQ(stop.size(), 52u);
    EXPECT_EQ(stop.substr(0, 47), std::string(47, 'a'));
    int32_t type;
    memcpy(&type, stop.data() + 48, sizeof(type));
    EXPECT_EQ(type, 2);
}

TEST_F(CmdOpsTest, AModulesRefusalIsTheRequestsResult)
{
    // The full scan module answers 240 to every request, so both the start and the stop commands
    // fail with that value.
    Start(",reply_i32=240");
    Response r = Send(4, "", "vm1");
    // The module's answer becomes the request result unchanged, with no body, and the handler logs
    // it.
    EXPECT_EQ(r.hdr.result, 240);
    EXPECT_TRUE(r.body.empty());
    EXPECT_TRUE(logs.Contains("cmd_handler - start_am_scan(manual) failed: 240"));
    EXPECT_EQ(Send(6, "", "vm1").hdr.result, 240);
    EXPECT_TRUE(logs.Contains("cmd_handler - stop_am_scan() failed: 240"));
}

TEST_F(CmdOpsTest, StatusMapsTheVmQueryAnswer)
{
    // Each case states whether scan control is loaded, which query options shape its answer, and
    // the attribute strings the AmStatus body must hold.
    struct Case {
        bool scanControl;
        std::string query;
        std::vector<std::string> want;
    } cases[] = {
        {false, "", {"scanFlag=\"false\"", "scanStatus=\"4\"", "scanType=\"2\"", "imScanStatus=\"4\"",
                     "imScanType=\"0\"", "rcScanStatus=\"5\"", "driverOfflineReason=\"0\""}},
        {true, ",query=1:6,query=7:12,query=5:1", {"scanStatus=\"4\"", "driverOfflineReason=\"1\"", "scanFlag=\"true\""}},
        {true, ",query=7:2,query=0:2,query=2:5", {"driverOfflineReason=\"7\"", "scanType=\"1\"", "imScanType=\"1\""}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.query);
        // Without scan control nothing answers the query, and the first case shows the fixed
        // values the body then carries; the other cases show how query options map to scanFlag,
        // scanType and driverOfflineReason.
        Start("", c.query, c.scanControl);
        Response r = Send(7, "", "vm1");
        EXPECT_EQ(r.hdr.result, 0);
        EXPECT_NE(r.body.find("<AmStatus"), std::string::npos) << r.body;
        for (const std::string &w : c.want)
            EXPECT_NE(r.body.find(w), std::string::npos) << w << " in " << r.body;
    }
    // After notify_stop is called on the handler's operations table, a status request fails with
    // -1 and an empty body.
    ASSERT_NE(Ops(), nullptr);
    qelo_module_operations *ops = Ops();
    ops->notify_stop(nullptr);
    Response r = Send(7, "", "vm1");
    EXPECT_EQ(r.hdr.result, -1);
    EXPECT_TRUE(r.body.empty());
}

TEST_F(CmdOpsTest, GlobalDocumentIsStoredWithSecretsEnciphered)
{
    Start();
    std::string doc = Global("databaseKey=\"\" agentHardenPassword=\"pw\"",
                             "<ProxyConfigurations><ProxyConfiguration id=\"1\" address=\"p\" port=\"8080\" "
                             "user=\"\" password=\"\"/></ProxyConfigurations>");
    // Code 1 carries a global document in the body and needs no VM id.
    EXPECT_EQ(Send(1, doc).hdr.result, 0);
    struct stat st;
    ASSERT_EQ(stat((work + "amgblcfg.xml").c_str(), &st), 0);
    // The stored document is readable only by its owner (mode 0600), like the key file checked
    // below.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string stored = qtest::ReadFile(work + "amgblcfg.xml");
    // Returns an attribute's stored value or "(absent)". The leading space makes only whole
    // attribute names match, so "password" finds the proxy's attribute, not the end of another
    // name.
    auto value = [&](const std::string &attr) {
        size_t at = stored.find(" " + attr + "=\"");
        if (at == std::string::npos)
            return std::string("(absent)");
        // Skips the name plus the space, '=' and opening quote; for "databaseKey" (11 characters)
        // that is 14 characters past the match.
        at += attr.size() + 3;
        return stored.substr(at, stored.find('"', at) - at);
    };
    std::string db = value("databaseKey"), pw = value("agentHardenPassword");
    // An empty databaseKey is still stored enciphered, as the prefix plus 56 characters, while an
    // empty proxy password stays empty.
    EXPECT_EQ(db.substr(0, 8), "$crypto$");
    EXPECT_EQ(db.size(), 8u + 56u);
    EXPECT_EQ(value("password"), "");
    ASSERT_EQ(pw.substr(0, 8), "$crypto$");
    // The two-character password is stored as the prefix plus 60 characters.
    EXPECT_EQ(pw.size(), 8u + 60u);
    std::string key = QELOPrefix::GetInstance().GetBinDir() + "etc/zqa_core.key";
    ASSERT_EQ(stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The test deciphers the value with the key file the handler wrote: the hex text after the
    // 8-character prefix is turned into bytes, and the symmetric operation must give back "pw".
    ZqaCore::SetSymmKeyFilePath(key);
    std::string bytes;
    ASSERT_TRUE(ZqaCore::fromHexString(pw.substr(8), bytes));
    std::ostringstream plain;
    ASSERT_TRUE(ZqaCore::Crypt_SymmKeyOp(bytes.data(), bytes.size(), plain, false, false, 2));
    EXPECT_EQ(plain.str(), "pw");
    // The plain secret must not appear quoted in the stored file, and it must not appear in any
    // log line.
    EXPECT_EQ(stored.find("\"pw\""), std::string::npos);
    for (const std::string &line : logs.Lines())
        EXPECT_EQ(line.find("pw"), std::string::npos) << line;
}

TEST_F(CmdOpsTest, UpdateComponentAndBlpResetOnlyWhenSomethingChanged)
{
    Start();
    // A new agentVersion and a reset timestamp in the first document produce the "UpdateComponent"
    // reply and two reset events to the real-time hook.
    std::string doc = Global("agentVersion=\"1.2.3.4\"", "<BSODLoopPreventionSetting resetTimestamp=\"t1\"/>");
    Response r = Send(1, doc);
    EXPECT_EQ(r.hdr.result, 0);
    EXPECT_EQ(r.body, "UpdateComponent");
    EXPECT_EQ(Events("332000", "0011901f").size(), 2u);
    std::string version = qtest::ReadFile(QELOPrefix::GetInstance().GetAgentVersionFilePath());
    EXPECT_EQ(version, std::string("1.2.3.4", 8));

    // Resending the same document gives an empty body and no further reset event, because neither
    // value changed.
    r = Send(1, doc);
    EXPECT_EQ(r.hdr.result, 0);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(Events("332000", "0011901f").size(), 2u);

    // Only the reset timestamp changes, so exactly one reset event is added. Scan control still
    // gets a global event for each of the three documents.
    doc = Global("agentVersion=\"1.2.3.4\"", "<BSODLoopPreventionSetting resetTimestamp=\"t2\"/>");
    EXPECT_EQ(Send(1, doc).hdr.result, 0);
    EXPECT_EQ(Events("332000", "0011901f").size(), 3u);
    EXPECT_EQ(Events("47d000", "0011900d").size(), 3u);
    EXPECT_NE(qtest::ReadFile(work + "qelo_healthcheck.rec").find("DoHealthCheck"), std::string::npos);
}

TEST_F(CmdOpsTest, SuspiciousObjectListsAreWrittenOnlyWhenTheyChange)
{
    Start();
    // The 20-character rule name is longer than the 16 characters the list file keeps.
    std::string rule(20, 'r');
    std::string sha1 = "00112233445566778899aabbccddeeff00112233";
    // sourceType 2 sends the entry to the UDF list, so the CDF list stays absent.
    std::string doc = Global("", "<SuspiciousObjects><SuspiciousObject id=\"1\" detectedAction=\"6\" sourceType=\"2\" "
                                 "filterCRC=\"1f\" sha1=\"" + sha1 + "\" ruleName=\"" + rule + "\"/></SuspiciousObjects>");
    EXPECT_EQ(Send(1, doc).hdr.result, 0);
    std::string udf = qtest::ReadFile(work + "TollenListUDF.dat");
    // One entry in 68 bytes: an int32 count, then a 64-byte entry whose crc, source and action
    // fields start at offsets 4, 8 and 12.
    ASSERT_EQ(udf.size(), 68u);
    int32_t count, source, action;
    uint32_t crc;
    memcpy(&count, udf.data(), 4);
    memcpy(&crc, udf.data() + 4, 4);
    memcpy(&source, udf.data() + 8, 4);
    memcpy(&action, udf.data() + 12, 4);
    EXPECT_EQ(count, 1);
    // filterCRC is read as hex, so "1f" becomes 0x1f, and detectedAction 6 is expected in the file
    // as 255.
    EXPECT_EQ(crc, 0x1fu);
    EXPECT_EQ(source, 2);
    EXPECT_EQ(action, 255);
    // The digest field starts at 4 + 24 and holds the sha1 hex decoded to bytes: the first is 0x00
    // and the sixth is 0x55.
    EXPECT_EQ((unsigned char)udf[4 + 24], 0x00);
    EXPECT_EQ((unsigned char)udf[4 + 24 + 5], 0x55);
    // The rule name at 4 + 44 is cut to 16 characters and terminated.
    EXPECT_EQ(udf.substr(4 + 44, 17), std::string(16, 'r') + '\0');
    EXPECT_FALSE(Exists(work + "TollenListCDF.dat"));
    EXPECT_EQ(Events("47d000", "0011900f").size(), 1u);

    logs.Clear();
    // The same document again rewrites both lists (0 entries and 1 entry) and reports no update,
    // so scan control gets no new list event.
    EXPECT_EQ(Send(1, doc).hdr.result, 0);
    EXPECT_TRUE(logs.Contains("[write_tollen_list_data] Write 0 entries successfully, but no update"));
    EXPECT_TRUE(logs.Contains("[write_tollen_list_data] Write 1 entries successfully, but no update"));
    EXPECT_EQ(Events("47d000", "0011900f").size(), 1u);

    // A document without SuspiciousObjects removes both list files, which counts as a change and
    // sends one event.
    EXPECT_EQ(Send(1, Global("")).hdr.result, 0);
    EXPECT_FALSE(Exists(work + "TollenListUDF.dat"));
    EXPECT_FALSE(Exists(work + "TollenListCDF.dat"));
    EXPECT_EQ(Events("47d000", "0011900f").size(), 2u);
}

TEST_F(CmdOpsTest, ShortDigestLeavesTheRemainingBytesZero)
{
    Start();
    // sourceType 0 selects the CDF list, and the sha1 holds only two bytes of hex.
    std::string doc = Global("", "<SuspiciousObjects><SuspiciousObject id=\"1\" sourceType=\"0\" sha1=\"ffff\" "
                                 "ruleName=\"x\"/></SuspiciousObjects>");
    EXPECT_EQ(Send(1, doc).hdr.result, 0);
    std::string cdf = qtest::ReadFile(work + "TollenListCDF.dat");
    ASSERT_EQ(cdf.size(), 68u);
    // The two decoded bytes fill the front of the 20-byte digest field, and the other 18 stay
    // zero.
    EXPECT_EQ(cdf.substr(4 + 24, 20), std::string("\xff\xff") + std::string(18, '\0'));
}

TEST_F(CmdOpsTest, ServerListsAndGlobalFields)
{
    Start();
    // Each case gives SorelSetting attributes, the expected result, and the server count and list
    // printed in scan control's record.
    struct Case {
        std::string sorel;
        int32_t result;
        std::string n, servers;
    } cases[] = {
        {"nimboScanServers=\"a,b,\"", 0, "n_sorel_server=2", "servers=[a][b]"},
        {"nimboScanServers=\",,\"", 0, "n_sorel_server=2", "servers=[][]"},
        {"nimboScanServers=\"\"", 0, "n_sorel_server=0", "servers=(null)"},
        {"useGlobalScanServer=\"1\"", 0, "n_sorel_server=0", "servers=(null)"},
        {"useGlobalScanServer=\"0\"", -1, "", ""},
    };
    int sent = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sorel);
        // Every case also sends cpuUsage="EL", which the record shows as cpu_label_level=3.
        EXPECT_EQ(Send(1, Global("cpuUsage=\"EL\"", "", c.sorel)).hdr.result, c.result);
        // A refused document is logged and sends nothing, so the dump counter advances only for
        // accepted ones.
        if (c.result != 0) {
            EXPECT_TRUE(logs.Contains("invalid global_config: no nimbo scan servers"));
            continue;
        }
        std::string rec = Dump("47d000", "0011900d-" + std::to_string(++sent) + ".txt");
        EXPECT_NE(rec.find(c.n + "\n"), std::string::npos) << rec;
        EXPECT_NE(rec.find(c.servers + "\n"), std::string::npos) << rec;
        EXPECT_NE(rec.find("cpu_label_level=3\n"), std::string::npos) << rec;
    }
    // Four accepted documents make four global events; the refused case adds none.
    EXPECT_EQ(Events("47d000", "0011900d").size(), 4u);
    // cpuLabel is read directly from the loaded library and holds the last accepted document's
    // text.
    wxString *label = Sym<wxString>("cpuLabel");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(*label, wxString("EL"));
}

TEST_F(CmdOpsTest, CommandTimeoutsFromTheDocument)
{
    Start();
    // Both timeouts are exported variables that the test reads with atomic loads.
    int32_t *conn = Sym<int32_t>("qelo_ipc_conn_timeout");
    int32_t *scan = Sym<int32_t>("timeoutEpsecScanRequest");
    ASSERT_NE(conn, nullptr);
    ASSERT_NE(scan, nullptr);
    struct Case {
        std::string attrs;
        int32_t conn, scan;
    } cases[] = {
        {"timeoutZqamCommandChannel=\"30\" timeoutEpsecScanRequest=\"40\"", 30, 40},
        {"", 600, 570},  // a document without them never makes every running request overdue
        {"timeoutZqamCommandChannel=\"-3\" timeoutEpsecScanRequest=\"0\"", 600, 570},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.attrs);
        EXPECT_EQ(Send(1, Global(c.attrs)).hdr.result, 0);
        EXPECT_EQ(__atomic_load_n(conn, __ATOMIC_SEQ_CST), c.conn);
        EXPECT_EQ(__atomic_load_n(scan, __ATOMIC_SEQ_CST), c.scan);
    }
}

TEST_F(CmdOpsTest, TextFieldsFollowTheProcessLocale)
{
    // The process character-type locale is saved and switched to C.UTF-8, and the test is skipped
    // where that locale is missing; it is restored once the document is sent.
    std::string old = setlocale(LC_CTYPE, nullptr);
    if (setlocale(LC_CTYPE, "C.UTF-8") == nullptr)
        GTEST_SKIP() << "no C.UTF-8 locale";
    Start();
    // The cpuUsage value is a two-byte UTF-8 character followed by "L".
    EXPECT_EQ(Send(1, Global("cpuUsage=\"\xc3\x89L\"")).hdr.result, 0);
    setlocale(LC_CTYPE, old.c_str());
    std::string rec = Dump("47d000", "0011900d-1.txt");
    // The record carries the same bytes unchanged, and this label gives cpu_label_level=1 where
    // "EL" gave 3.
    EXPECT_NE(rec.find("cpu_usage=\xc3\x89L\n"), std::string::npos) << rec;
    EXPECT_NE(rec.find("cpu_label_level=1\n"), std::string::npos) << rec;
}

TEST_F(CmdOpsTest, WorkersAndSkippedFileSystemTypes)
{
    Start();
    // An empty skip list is still sent to the on-demand module, as one NUL byte (size=1).
    // maxConcurrentScans 3 goes to the full scan module as a 4-byte int.
    std::string with = "<ScanOptionSetting skipFileSystemTypeListForOnDemandScan=\"\"/>"
                       "<ScanCacheSettings maxConcurrentScans=\"3\"/>";
    EXPECT_EQ(Send(1, Global("", with)).hdr.result, 0);
    auto ev = Events("319000", "00319005");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0], "00319005 from 00132000 size=1");
    EXPECT_EQ(Dump("319000", "00319005-1.bin"), std::string(1, '\0'));
    std::string workers = Dump("232000", "00232005-1.bin");
    ASSERT_EQ(workers.size(), 4u);
    int32_t n;
    memcpy(&n, workers.data(), 4);
    EXPECT_EQ(n, 3);

    // A document without either element sends a size=0 skip list; a zero worker count is logged
    // and skipped, so no new workers dump is made.
    EXPECT_EQ(Send(1, Global("")).hdr.result, 0);
    ev = Events("319000", "00319005");
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[1], "00319005 from 00132000 size=0");
    EXPECT_TRUE(logs.Contains("No SkipODSFileSystemType attribute"));
    EXPECT_TRUE(logs.Contains("cmd_handler - notify_num_workers() num_worker is zero. SKIP!"));
}

TEST_F(CmdOpsTest, ThreadPoolModeChangeAppliesNothingElse)
{
    Start();
    // The thread-pool mode is 1 at start, so the document's 2 counts as a change.
    ASSERT_EQ(qelo_thread_pool_mode, 1);
    EXPECT_EQ(Send(1, Global("threadPoolMode=\"2\"")).hdr.result, 0);
    EXPECT_TRUE(logs.Contains("cmd_handler - Thread pool mode changed from 1 to 2"));
    // A mode change applies nothing else: no global event to scan control and no version file.
    EXPECT_TRUE(Events("47d000", "0011900d").empty());
    // Only the reset of the first document after installation, which comes before the mode check.
    EXPECT_EQ(Events("332000", "0011901f").size(), 1u);
    EXPECT_FALSE(Exists(QELOPrefix::GetInstance().GetAgentVersionFilePath()));
}

// ---- VM configuration -----------------------------------------------------------------------------------

std::string Vm(const std::string &configs, const std::string &assignments, const std::string &more = "")
{
    // Schedule 1 switches on all 168 hours of the week; schedule 2 holds a single "1", so only
    // hour 0 is on. Assignments, then configurations, then any extra elements follow inside the
    // root.
    return "<AmSecurityConfig tenantId=\"1\"><Schedules>"
           "<Schedule id=\"1\" name=\"all\" hours=\"" + std::string(168, '1') + "\"/>"
           "<Schedule id=\"2\" name=\"first\" hours=\"1\"/></Schedules>"
           "<AntiMalwareAssignments>" + assignments + "</AntiMalwareAssignments>"
           "<AntiMalwares>" + configs + "</AntiMalwares>" + more + "</AmSecurityConfig>";
}

// Builds a real-time assignment (antiMalwareType 0) with a priority and a schedule, schedule 1
// (every hour) by default.
std::string Rt(int id, int priority, int schedule = 1)
{
    return "<AntiMalwareAssignment antiMalwareId=\"" + std::to_string(id) + "\" antiMalwareType=\"0\" "
           "antiMalwareRealTimePriority=\"" + std::to_string(priority) + "\" antiMalwareRealTimeScheduleId=\"" +
           std::to_string(schedule) + "\"/>";
}

// Builds a configuration named "c<id>" with any extra attributes.
std::string Am(int id, const std::string &attrs = "")
{
    return "<AntiMalware id=\"" + std::to_string(id) + "\" name=\"c" + std::to_string(id) + "\" " + attrs + "/>";
}

TEST_F(CmdOpsTest, HourTablePicksTheSmallerPriorityAndTheFirstOfEqualOnes)
{
    Start();
    qtest::MakeDirs(guests + "vm1");
    // Each case gives the assignments, the configuration index expected at hours 0 and 1, and the
    // configuration count.
    struct Case {
        std::string assignments;
        int hour0, hour1;
        std::string n;
    } cases[] = {
        {Rt(10, 5) + Rt(20, 3, 2), 1, 0, "n_am_config=2"},   // hour 0: priority 3 wins; hour 1 only the first
        {Rt(10, 3) + Rt(20, 3), 0, 0, "n_am_config=1"},      // equal: the first stays, the other is dropped
        {Rt(20, 4) + Rt(10, 4, 2), 0, 0, "n_am_config=1"},   // config 10 unused after hour 0: renumbered
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.assignments);
        std::string body = Vm(Am(10) + Am(20) + Am(30), c.assignments);
        EXPECT_EQ(Send(2, body, "vm1").hdr.result, 0);
        std::string rec = Dump("47d000", "0011900e-" + std::to_string(++n) + ".txt");
        EXPECT_NE(rec.find(c.n + "\n"), std::string::npos) << rec;
        size_t at = rec.find("realtime=");
        ASSERT_NE(at, std::string::npos);
        int h0 = -1, h1 = -1, h2 = -1;
        // The realtime line lists a configuration index per hour; only the first three are read.
        sscanf(rec.c_str() + at, "realtime=%d,%d,%d", &h0, &h1, &h2);
        EXPECT_EQ(h0, c.hour0);
        EXPECT_EQ(h1, c.hour1);
        // Config 30 is never assigned, so it never appears in the record; with no manual
        // assignment, manual=255.
        EXPECT_EQ(rec.find("id:30"), std::string::npos) << rec;
        EXPECT_NE(rec.find("manual=255\n"), std::string::npos);
    }
    // The stored VM document is the last body exactly as it was sent.
    EXPECT_EQ(qtest::ReadFile(guests + "vm1/amvmcfg.xml"), Vm(Am(10) + Am(20) + Am(30), cases[2].assignments));
}

TEST_F(CmdOpsTest, ScanConfigurationConversion)
{
    Start();
    qtest::MakeDirs(guests + "vm1");
    struct Case {
        std::string attrs;
        std::string want;
    } cases[] = {
        {"scanCompressedNumberOfFiles=\"0\"", "count:10 "},
        {"scanCompressedNumberOfFiles=\"-5\"", "count:0 "},
        {"cpuUsage=\"2\" cpuLimit=\"0\"", "cpu_limit:50 "},
        {"detectionLevel=\"2\" preventionLevel=\"3\"", "detection:2 prevention:2 "},
        {"scanAction=\"2\" scanCustomActionForVirus=\"4\"", "virus:3/2 type3:3/2 "},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.attrs);
        // A manual assignment (antiMalwareType 1) of config 1 makes manual=0 in the record, the
        // index of that configuration.
        std::string assign = "<AntiMalwareAssignment antiMalwareId=\"1\" antiMalwareType=\"1\"/>";
        EXPECT_EQ(Send(2, Vm(Am(1, c.attrs), assign), "vm1").hdr.result, 0);
        std::string rec = Dump("47d000", "0011900e-" + std::to_string(++n) + ".txt");
        EXPECT_NE(rec.find(c.want), std::string::npos) << rec;
        EXPECT_NE(rec.find("manual=0\n"), std::string::npos) << rec;
    }
    EXPECT_TRUE(logs.Contains("GetPreventionLevel out of valid range, set to default 2"));
    // Every accepted VM document sends one event to the SAP module.
    EXPECT_EQ(Events("564000", "00564003").size(), sizeof(cases) / sizeof(cases[0]));
}

TEST_F(CmdOpsTest, ConfigurationsDifferingOnlyInTargetsAndActionsShareScanCacheResults)
{
    Start();
    // Each VM gets the same real-time and manual assignment of config 1, plus a directory list its
    // configuration can name.
    std::string rt = Rt(1, 1) + "<AntiMalwareAssignment antiMalwareId=\"1\" antiMalwareType=\"1\"/>";
    std::string lists = "<ScanDirectoryLists><ScanDirectoryList id=\"5\" name=\"d\" items=\"/x\"/></ScanDirectoryLists>";
    struct Case {
        std::string vm, attrs;
    } cases[] = {
        {"vmA", "scanCompressed=\"1\""},
        {"vmB", "scanCompressed=\"1\" scanDirList=\"5\" scanAction=\"2\" scanCustomActionForVirus=\"3\" cpuUsage=\"1\""},
        {"vmC", "scanCompressed=\"0\""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Send(2, Vm(Am(1, c.attrs), rt, lists), c.vm).hdr.result, 0) << c.vm;
    // The second VM's record shows that its directory list was applied, so the equal digests below
    // are not caused by a setting being ignored.
    EXPECT_NE(Dump("47d000", "0011900e-2.txt").find("scan_dir:/x"), std::string::npos);
    auto digest = [](const char *vm, int type) {
        // scancache_vm_cfg_get returns a counted reference that must be released with
        // scancache_vm_cfg_put after the digest bytes are copied; a missing entry fails the check
        // and yields an empty string.
        scancache_vmconfig_s *cfg = scancache_vm_cfg_get(vm, (scancache_type_t)type);
        EXPECT_NE(cfg, nullptr) << vm << " " << type;
        if (cfg == nullptr)
            return std::string();
        std::string d(reinterpret_cast<const char *>(cfg->digest), SCANCACHE_DIGEST_LEN);
        scancache_vm_cfg_put(cfg);
        return d;
    };
    // For both cache types, targets and actions leave the digest unchanged while scanCompressed
    // alters it.
    for (int type : {0, 2}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(digest("vmA", type), digest("vmB", type));
        EXPECT_NE(digest("vmA", type), digest("vmC", type));
    }
}

TEST_F(CmdOpsTest, AnUnknownScheduleOrConfigurationFailsTheWholeDocument)
{
    Start();
    // The first assignment names schedule 99 and the second names config 7; neither exists in a
    // document whose only configuration is 1.
    for (const std::string &assign : {Rt(1, 1, 99), std::string("<AntiMalwareAssignment antiMalwareId=\"7\" antiMalwareType=\"1\"/>")}) {
        SCOPED_TRACE(assign);
        EXPECT_EQ(Send(2, Vm(Am(1), assign), "vm1").hdr.result, -1);
    }
    EXPECT_TRUE(logs.Contains("get_hour_of_week() failed"));
    // The whole document fails, with the lookup's index -1 and count 1 logged, and scan control
    // hears nothing.
    EXPECT_TRUE(logs.Contains("Get object index failed: GetAntiMalwareId=7, ix=-1, count=1"));
    EXPECT_TRUE(Events("47d000", "0011900e").empty());
}

TEST_F(CmdOpsTest, VmIdThatIsNoPlainNameWritesNothing)
{
    Start();
    qtest::MakeDirs(guests + "a");
    // A VM id with a '/' is refused even though guests/a exists, and neither the document nor its
    // temporary file is written under it.
    Response r = Send(2, Vm(Am(1), ""), "a/b");
    EXPECT_EQ(r.hdr.result, -1);
    EXPECT_FALSE(Exists(guests + "a/b"));
    EXPECT_FALSE(Exists(guests + "a/b.tmp"));
    EXPECT_TRUE(Events("47d000", "0011900e").empty());

    // A missing guest folder only loses the stored copy.
    EXPECT_EQ(Send(2, Vm(Am(1), ""), "vm1").hdr.result, 0);
    EXPECT_TRUE(logs.Contains("[AMCMDIPC] write am vm cfg (../guests/vm1/amvmcfg.xml.tmp) failed"));
    EXPECT_EQ(Events("47d000", "0011900e").size(), 1u);

    // Code 11 deletes a VM.
    EXPECT_EQ(Send(11, "", "vm9").hdr.result, 0);
    auto del = Events("47d000", "0011900a");
    ASSERT_EQ(del.size(), 1u);
    // The dispatcher hands it on under its own id.
    EXPECT_EQ(del[0].substr(0, 22), "0011900a from 00119000");
    // The deletion payload is the VM id with its terminating NUL, 4 bytes for "vm9".
    EXPECT_EQ(Dump("47d000", "0011900a-1.bin"), std::string("vm9", 4));
}

TEST_F(CmdOpsTest, ReloadAppliesTheStoredDocumentsGlobalFirst)
{
    Start();
    // Nothing stored yet: the VM documents are applied all the same.
    qtest::MakeDirs(guests + "vm1");
    // The guests tree holds a hidden folder with a document, a folder without one and a plain
    // file. Reload skips the hidden folder and the file without a word, and logs the folder whose
    // document is missing.
    qtest::MakeDirs(guests + ".x");
    qtest::MakeDirs(guests + "vm2");
    qtest::WriteFile(guests + "plain", "x");
    qtest::WriteFile(guests + "vm1/amvmcfg.xml", Vm(Am(1), ""));
    qtest::WriteFile(guests + ".x/amvmcfg.xml", Vm(Am(1), ""));
    // Reload works with no stored global document: it logs that and still applies vm1, marked
    // conf_from_agent=0.
    EXPECT_EQ(Deliver(QELO_EVENT_CMD_HANDLER_RELOAD_ALL_CONFIG), 0);
    EXPECT_TRUE(logs.Contains("[AMCMDIPC] could not load global config"));
    EXPECT_TRUE(logs.Contains("[AMCMDIPC] could not load vm config from ../guests/vm2/amvmcfg.xml"));
    EXPECT_FALSE(logs.Contains(".x/amvmcfg.xml"));
    EXPECT_FALSE(logs.Contains("plain"));
    auto vms = Events("47d000", "0011900e");
    ASSERT_EQ(vms.size(), 1u);
    EXPECT_NE(Dump("47d000", "0011900e-1.txt").find("uuid=vm1\nconf_from_agent=0\n"), std::string::npos);

    // A stored document is deciphered and applied before the VMs; an undecipherable value is not logged.
    std::string doc = Global("agentHardenPassword=\"pw\" databaseKey=\"k\"");
    EXPECT_EQ(Send(1, doc).hdr.result, 0);
    std::string stored = qtest::ReadFile(work + "amgblcfg.xml");
    size_t at = stored.find("agentHardenPassword=\"");
    ASSERT_NE(at, std::string::npos);
    at += strlen("agentHardenPassword=\"");
    // The stored password is replaced with a prefixed value that does not decipher, while
    // databaseKey is left deciphering.
    stored.replace(at, stored.find('"', at) - at, "$crypto$00");
    qtest::WriteFile(work + "amgblcfg.xml", stored);
    // Removing the event log makes Events count only what the reload sends; the dump files stay,
    // so the global record continues at -2.
    unlink((dumps + "47d000/events.log").c_str());
    logs.Clear();
    EXPECT_EQ(Deliver(QELO_EVENT_CMD_HANDLER_RELOAD_ALL_CONFIG), 0);
    // Only the broken value is reported; the good databaseKey raises no message.
    EXPECT_TRUE(logs.Contains("[AMCMDIPC] could not decrypt agentHardenPassword"));
    EXPECT_FALSE(logs.Contains("could not decrypt dbKey"));
    auto order = Events("47d000");
    ASSERT_GE(order.size(), 2u);
    // The reload sends the global document first and the VM documents last.
    EXPECT_EQ(order[0].substr(0, 8), "0011900d");
    EXPECT_EQ(order.back().substr(0, 8), "0011900e");
    EXPECT_NE(Dump("47d000", "0011900d-2.txt").find("conf_from_agent=0\n"), std::string::npos);
}

// ---- Documents that do not apply, values out of range, scan-cache policies ----------------------------

std::string Manual(int id)
{
    // Builds a manual assignment (antiMalwareType 1) of the given configuration.
    return "<AntiMalwareAssignment antiMalwareId=\"" + std::to_string(id) + "\" antiMalwareType=\"1\"/>";
}

TEST_F(CmdOpsTest, VmDocumentThatDoesNotParseIsRefusedAndChangesNothing)
{
    Start();
    qtest::MakeDirs(guests + "vm1");
    // The accepted document sets cpuUsage 1, and the refused variants set 2, so any one of them
    // leaking through would alter the record or the digest.
    const std::string good = Vm(Am(1, "cpuUsage=\"1\""), Manual(1) + Rt(1, 1));
    ASSERT_EQ(Send(2, good, "vm1").hdr.result, 0);
    const std::string running = Dump("47d000", "0011900e-1.txt");
    auto digest = [] {
        scancache_vmconfig_s *c = scancache_vm_cfg_get("vm1", (scancache_type_t)0);
        // Copies the digest of vm1's type-0 cache entry, or gives an empty string when no entry
        // exists.
        std::string d = c != nullptr ? std::string(reinterpret_cast<const char *>(c->digest), SCANCACHE_DIGEST_LEN) : "";
        scancache_vm_cfg_put(c);
        return d;
    };
    const std::string cached = digest();
    ASSERT_FALSE(cached.empty());

    const std::string other = Vm(Am(1, "cpuUsage=\"2\""), Manual(1));
    // The five bodies are truncated, missing the last '>', under the wrong root element, empty,
    // and binary.
    const std::string bad[] = {
        other.substr(0, other.size() / 2),                              // truncated
        other.substr(0, other.size() - 1),                              // its last '>' missing
        "<AmGlobalConfig tenantId=\"1\"><AntiMalwares/></AmGlobalConfig>",  // wrong root
        "",
        std::string("\x01\x00\x00\x00", 4),
    };
    for (const std::string &body : bad) {
        SCOPED_TRACE(body);
        logs.Clear();
        // Each body fails to parse and is refused with -1: the stored copy stays the good document
        // and no temporary file is left.
        EXPECT_EQ(Send(2, body, "vm1").hdr.result, -1);
        EXPECT_TRUE(logs.Contains("[AMCMDIPC] vm cfg for ../guests/vm1/amvmcfg.xml refused, it does not parse"));
        EXPECT_EQ(qtest::ReadFile(guests + "vm1/amvmcfg.xml"), good);
        EXPECT_FALSE(Exists(guests + "vm1/amvmcfg.xml.tmp"));
    }
    // None of the refused bodies reached scan control or the SAP module, and the cache digest is
    // unchanged.
    EXPECT_EQ(Events("47d000", "0011900e").size(), 1u);
    EXPECT_EQ(Events("564000", "00564003").size(), 1u);
    EXPECT_EQ(digest(), cached);

    // The stored copy is still the one that runs: a reload applies it unchanged.
    EXPECT_EQ(Deliver(QELO_EVENT_CMD_HANDLER_RELOAD_ALL_CONFIG), 0);
    ASSERT_EQ(Events("47d000", "0011900e").size(), 2u);
    std::string reloaded = Dump("47d000", "0011900e-2.txt");
    // 18 is the length of "conf_from_agent=1\n"; the reloaded record must equal the running one
    // with only that line turned to 0.
    size_t flag = running.find("conf_from_agent=1\n");
    ASSERT_NE(flag, std::string::npos);
    EXPECT_EQ(reloaded, std::string(running).replace(flag, 18, "conf_from_agent=0\n"));
}

TEST_F(CmdOpsTest, RefusedDocumentsLeaveTheStoredOnesAsTheyWere)
{
    Start();
    qtest::MakeDirs(guests + "vm1");
    const std::string global = Global("agentVersion=\"1.0\"");
    ASSERT_EQ(Send(1, global).hdr.result, 0);
    const std::string storedGlobal = qtest::ReadFile(work + "amgblcfg.xml");
    ASSERT_NE(storedGlobal.find("agentVersion=\"1.0\""), std::string::npos);
    const std::string vm = Vm(Am(1), Manual(1));
    ASSERT_EQ(Send(2, vm, "vm1").hdr.result, 0);

    // Refused by the conversion: no server list without the global server; an assignment naming no
    // configuration; a real-time assignment with no schedule.
    int32_t *scanTimeout = Sym<int32_t>("timeoutEpsecScanRequest");
    ASSERT_NE(scanTimeout, nullptr);
    const int32_t timeout = __atomic_load_n(scanTimeout, __ATOMIC_SEQ_CST);
    // Without the global server and with no list, the conversion refuses the document, so neither
    // the new version nor the new timeout is stored or applied.
    EXPECT_EQ(Send(1, Global("agentVersion=\"2.0\" timeoutEpsecScanRequest=\"" + std::to_string(timeout + 7) + "\"", "",
                             "useGlobalScanServer=\"0\"")).hdr.result,
              -1);
    EXPECT_EQ(qtest::ReadFile(work + "amgblcfg.xml"), storedGlobal);
    EXPECT_EQ(__atomic_load_n(scanTimeout, __ATOMIC_SEQ_CST), timeout);
    EXPECT_FALSE(Exists(work + "amgblcfg.xml.tmp"));
    // An unknown configuration (7) and an unknown schedule (99) are refused, and the stored VM
    // copy stays the accepted one.
    for (const std::string &assign : {Manual(7), Rt(1, 1, 99)}) {
        EXPECT_EQ(Send(2, Vm(Am(1, "cpuUsage=\"2\""), assign), "vm1").hdr.result, -1);
        EXPECT_EQ(qtest::ReadFile(guests + "vm1/amvmcfg.xml"), vm);
    }

    // What a reload brings back is what ran.
    unlink((dumps + "47d000/events.log").c_str());
    // After the refusals, a reload applies one global and one VM document, and the global one
    // still carries agent version 1.0.
    EXPECT_EQ(Deliver(QELO_EVENT_CMD_HANDLER_RELOAD_ALL_CONFIG), 0);
    EXPECT_EQ(Events("47d000", "0011900d").size(), 1u);
    EXPECT_EQ(Events("47d000", "0011900e").size(), 1u);
    EXPECT_NE(Dump("47d000", "0011900d-2.txt").find("agent_version=1.0\n"), std::string::npos);

    // A document taken by the conversion is stored, also when a new thread-pool mode defers the rest of it
    // to the restart, which reads the stored copy.
    ASSERT_EQ(qelo_thread_pool_mode, 1);
    // The thread-pool mode change is accepted and its document is stored with the new mode, even
    // though nothing else is applied now.
    EXPECT_EQ(Send(1, Global("threadPoolMode=\"2\"")).hdr.result, 0);
    EXPECT_NE(qtest::ReadFile(work + "amgblcfg.xml").find("threadPoolMode=\"2\""), std::string::npos);
}

TEST_F(CmdOpsTest, ValuesOutOfRangeKeepTheirDefaultsAndLargeSizesAreClamped)
{
    Start();
    qtest::MakeDirs(guests + "vm1");
    // Every negative value here is out of range. maxEntriesAMRT does not fit the field and is
    // reported as unreadable, while a guest quota of 5 and maxEntriesIM of 100000 are valid.
    const std::string global = Global(
        "", "<QuarantineSetting maxQuarantinedSpaceMB=\"-1\" maxGuestQuarantinedSpaceMB=\"5\" "
            "maxQuarantinedFileSizeBytes=\"-7\"/><ScanLimitationSetting maxFileScanSize=\"-3\" "
            "multiThreadScanCount=\"-2\"/><ScanCacheSettings maxEntriesAM=\"-1\" maxEntriesAMRT=\"4294967295\" "
            "maxEntriesIM=\"100000\" maxConcurrentScans=\"-5\"/>");
    EXPECT_EQ(Send(1, global).hdr.result, 0);
    std::string rec = Dump("47d000", "0011900d-1.txt");
    // Rejected values keep their defaults, here zero; a zero worker count sends no workers event
    // to the full scan module.
    EXPECT_NE(rec.find("num_workers=0\n"), std::string::npos) << rec;
    EXPECT_NE(rec.find("limits=quarantine:0/5/0 scan_size:0 threads:0\n"), std::string::npos) << rec;
    EXPECT_TRUE(Events("232000", "00232005").empty());
    EXPECT_TRUE(logs.Contains("resizing caches to im=100000 am=0 am-rt=0"));
    // Each rejected attribute is logged with its element, name, value as sent, and reason.
    struct Want {
        const char *element, *attribute, *value, *why;
    } wants[] = {
        {"QuarantineSetting", "maxQuarantinedSpaceMB", "-1", "out of range"},
        {"QuarantineSetting", "maxQuarantinedFileSizeBytes", "-7", "out of range"},
        {"ScanLimitationSetting", "maxFileScanSize", "-3", "out of range"},
        {"ScanLimitationSetting", "multiThreadScanCount", "-2", "out of range"},
        {"ScanCacheSettings", "maxEntriesAM", "-1", "out of range"},
        {"ScanCacheSettings", "maxEntriesAMRT", "4294967295", "unreadable"},
        {"ScanCacheSettings", "maxConcurrentScans", "-5", "out of range"},
    };
    for (const Want &w : wants)
        EXPECT_TRUE(logs.Contains(std::string("[AMCMDIPC] global cfg: ") + w.element + " attribute " + w.attribute +
                                  "=\"" + w.value + "\" " + w.why + ", default kept"))
            << w.attribute;
    // Left out of the stored copy too.
    EXPECT_EQ(qtest::ReadFile(work + "amgblcfg.xml").find("=\"-"), std::string::npos);

    struct Case {
        // Each case gives configuration attributes, the expected CPU limit and the expected
        // extraction-size and layer limits.
        std::string attrs, config, limits;
    } cases[] = {
        {"cpuUsage=\"2\" cpuLimit=\"200\" scanCompressedSmaller=\"2048\" scanCompressedLayer=\"-1\" scanOleLayer=\"-2\"",
         "cpu_limit:50 ", "extract_size:2147483647 layers:0/0"},
        {"cpuUsage=\"1\" cpuLimit=\"-1\" scanCompressedSmaller=\"-1\" scanCompressedLayer=\"3\" scanOleLayer=\"2\"",
         "cpu_limit:20 ", "extract_size:0 layers:3/2"},
        {"cpuLimit=\"100\" scanCompressedSmaller=\"2047\"", "cpu_limit:100 ", "extract_size:2146435072 layers:0/0"},
    };
    // A negative maximum hash file size reaches the SAP module as max_mb=0.
    const std::string more = "<FileHashSetting maxFileHashFileSizeMB=\"-1\"/>";
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.attrs);
        // An out-of-range root attribute is inserted by rewriting the opening tag, and is expected
        // as process_chain_kb=0.
        const std::string body =
            Vm(Am(1, c.attrs), Manual(1), more).replace(0, strlen("<AmSecurityConfig"),
                                                        "<AmSecurityConfig processChainInfoSizeThresholdInKb=\"-1\"");
        EXPECT_EQ(Send(2, body, "vm1").hdr.result, 0);
        // n counts both the Send and the reload of each case, since each sends a VM event.
        std::string vm = Dump("47d000", "0011900e-" + std::to_string(++n) + ".txt");
        EXPECT_NE(vm.find(c.config), std::string::npos) << vm;
        EXPECT_NE(vm.find("config0_limits=" + c.limits + "\n"), std::string::npos) << vm;
        EXPECT_NE(vm.find("process_chain_kb=0\n"), std::string::npos) << vm;
        EXPECT_NE(Dump("564000", "00564003-" + std::to_string(n) + ".txt").find("max_mb=0\n"), std::string::npos);

        // The stored copy holds the values as sent; a reload reads it, leaves the same values out and applies
        // the same configuration.
        EXPECT_EQ(qtest::ReadFile(guests + "vm1/amvmcfg.xml"), body);
        EXPECT_EQ(Deliver(QELO_EVENT_CMD_HANDLER_RELOAD_ALL_CONFIG), 0);
        std::string again = Dump("47d000", "0011900e-" + std::to_string(++n) + ".txt");
        EXPECT_NE(again.find(c.config), std::string::npos) << again;
        EXPECT_NE(again.find("config0_limits=" + c.limits + "\n"), std::string::npos) << again;
    }
    EXPECT_TRUE(logs.Contains("[AMCMDIPC] ../guests/vm1/amvmcfg.xml: AntiMalware attribute cpuLimit=\"200\" out of range, "
                              "default kept"));
    EXPECT_TRUE(logs.Contains("AmSecurityConfig attribute processChainInfoSizeThresholdInKb=\"-1\" out of range"));
    EXPECT_FALSE(logs.Contains("could not load vm config"));
}

TEST_F(CmdOpsTest, ScanCachePoliciesFollowTheDocumentsThatNameThem)
{
    Start();
    // Builds a policy list with the given ids, each named "p" with a 60-second expiry.
    auto policies = [](std::initializer_list<int> ids) {
        std::string out = "<ScanCachePolicys>";
        for (int id : ids)
            out += "<ScanCachePolicy id=\"" + std::to_string(id) + "\" name=\"p\" expiryTimeSecs=\"60\"/>";
        return out + "</ScanCachePolicys>";
    };
    // Looks up a policy under 1, the value of the tenantId attribute that Vm writes, releases the
    // reference at once, and reports only whether one was found.
    auto present = [](uint32_t id) {
        scancache_policy_s *p = scancache_policy_get(1, id);
        scancache_policy_put(p);
        return p != nullptr;
    };
    // Checks ids 101 to 105, so each must be present exactly when it is listed.
    auto expect = [&](std::initializer_list<uint32_t> want) {
        for (uint32_t id = 101; id <= 105; ++id)
            EXPECT_EQ(present(id), std::find(want.begin(), want.end(), id) != want.end()) << id;
    };
    // vm1 names 101, 102 and 103, and vm2 names 103 and 104, so the union of the two is present.
    ASSERT_EQ(Send(2, Vm(Am(1), Manual(1), policies({101, 102, 103})), "vm1").hdr.result, 0);
    ASSERT_EQ(Send(2, Vm(Am(1), Manual(1), policies({103, 104})), "vm2").hdr.result, 0);
    expect({101, 102, 103, 104});

    // A VM's new document replaces its policies; one another VM still names stays.
    ASSERT_EQ(Send(2, Vm(Am(1), Manual(1), policies({102, 105})), "vm1").hdr.result, 0);
    expect({102, 103, 104, 105});
    // A refused document changes nothing.
    EXPECT_EQ(Send(2, Vm(Am(1), Manual(7), policies({})), "vm1").hdr.result, -1);
    EXPECT_EQ(Send(2, "<AmSecurityConfig", "vm1").hdr.result, -1);
    expect({102, 103, 104, 105});
    // A deleted VM's go with it.
    EXPECT_EQ(Send(11, "", "vm2").hdr.result, 0);
    expect({102, 105});
    // vm1's document without any policy list removes its last ones, leaving none.
    ASSERT_EQ(Send(2, Vm(Am(1), Manual(1)), "vm1").hdr.result, 0);
    expect({});
}

}  // namespace
}  // namespace ctest
