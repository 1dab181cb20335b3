// The stand-in scan engine driven through its C interface, as the scan control module drives it.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "pirk_fixture.h"
#include "scanctrl_engine_iface.h"
#include "test_support.h"

using namespace pt;

namespace {

// The family prefix the fixture engines read; SetUp's pattern file carries it with the suffix 100.
const char *kFamily = "zkr$wmn.";

// Each test gets a fresh temporary folder and a reset control state. The folder holds one family
// file with two signatures, Cut_Me (cleanable) and Keep_Me (not cleanable, with a long name); the
// tests expect files holding CUT00ME to be found as Cut_Me and KEEP0 as Keep_Me.
class Pirk : public ::testing::Test {
protected:
    qtest::TempDir dir;
    void SetUp() override {
        ASSERT_EQ(0, pirk_test_control("reset"));
        WriteFile(dir / "zkr$wmn.100", "# test family\nsig Cut_Me Trojan 0 3 2 clean 43555430304d45\n"
                                       "sig Keep_Me Virus 2 2 0 noclean 4b45455030 A long name\n");
    }
    void TearDown() override { pirk_test_control("reset"); }
    // Uses EXPECT rather than ASSERT because gtest's ASSERT needs a void function; a failed engine
    // comes back as nullptr.
    KxC Engine() {
        KxC c = NewEngine(dir.path(), kFamily);
        EXPECT_NE(nullptr, c);
        return c;
    }
    // Scans a file through a plug-in; returns KxScanResource's result.
    int ScanPlugin(KxC ctx, const std::string &path, void *user, FilePlugin **keep = nullptr) {
        // The plug-in lives on the heap so a caller can take it through keep and read its
        // counters, and must then delete it. After the scan and close, every read the engine made
        // must have followed a seek of its own.
        FilePlugin *fp = new FilePlugin(path);
        KxResource *res = nullptr;
        int rc = KxOpenResource(&fp->io, KxRESTYPE_IOPLUGIN, 1, 0, 0, &res);
        EXPECT_EQ(0, rc);
        KxScanDesc d{path.c_str(), path.c_str(), res, KxRESTYPE_IOPLUGIN};
        rc = KxScanResource(ctx, &d, user);
        EXPECT_EQ(0, KxCloseResource(res));
        EXPECT_EQ(0, fp->unseeked_reads) << "a read without a seek before it";
        if (keep) *keep = fp; else delete fp;
        return rc;
    }
    // No resource is given: the engine opens the path itself.
    int ScanPath(KxC ctx, const std::string &path, void *user) {
        KxScanDesc d{path.c_str(), path.c_str(), nullptr, KxRESTYPE_PATH};
        return KxScanResource(ctx, &d, user);
    }
};

// scanctrl_engine_plugin views the daemon's record as the engine's: the read slot and the extended
// size slot must sit at the same addresses in both, and the record, the callback block and the
// backup record are fixed at 72, 288 and 1072 bytes.
TEST(PirkLayout, PluginRecordMatchesTheDaemonsSlotBySlot) {
    qelo_ioplugin q{};
    KxIOPlugIn *k = scanctrl_engine_plugin(&q);
    EXPECT_EQ(static_cast<void *>(&q.cf_Read), static_cast<void *>(&k->cf_Read));
    EXPECT_EQ(static_cast<void *>(&q.cf_GetSizeEx), static_cast<void *>(&k->cf_GetSizeEx));
    EXPECT_EQ(QELO_IOPLUGIN_SIZE_VALUE, 72);
    EXPECT_EQ(sizeof(KxPFCB), 288u);
    EXPECT_EQ(sizeof(KxBackupInfo), 1072u);
}

// The buffer holds the 68 characters plus the terminator that pirk_test_eicar writes.
TEST(PirkLayout, TestStringIsTheStandardOne) {
    char buf[69];
    pirk_test_eicar(buf);
    EXPECT_EQ(68u, Eicar().size());
    EXPECT_EQ(Eicar(), std::string(buf));
}

// ---------------------------------------------------------------- pattern files
TEST_F(Pirk, NewestPatternIsTheHighestThreeDigitNumberLinksFollowed) {
    // Only a three-digit numeric suffix counts, so .45, .4567 and .99a are passed over; .456, a
    // symbolic link to a file with version 1234567, beats .123 because 456 is higher. A family
    // with no file gives KxRC_NOT_FOUND from both lookups.
    qtest::TempDir p;
    WriteFile(p / "zkr$wmn.123", "version 1\n");
    WriteFile(p / "real", "version 1234567\nsig A Trojan 0 2 0 clean 4141\n");
    ASSERT_EQ(0, symlink((p / "real").c_str(), (p / "zkr$wmn.456").c_str()));
    WriteFile(p / "zkr$wmn.45", "x");
    WriteFile(p / "zkr$wmn.4567", "x");
    WriteFile(p / "zkr$wmn.99a", "x");
    KxC ctx = NewEngine(p.path(), "");
    char suffix[KxPATTERN_NAME_MAX], name[KxPATTERN_NAME_MAX];
    ASSERT_EQ(0, KxFindNewestPattern(ctx, p.path().c_str(), "zkr$wmn.", suffix));
    EXPECT_STREQ("456", suffix);
    ASSERT_EQ(0, KxGetLastPattern(p.path().c_str(), "zkr$wmn.", name, 1));
    EXPECT_STREQ("zkr$wmn.456", name);
    EXPECT_EQ(KxRC_NOT_FOUND, KxFindNewestPattern(ctx, p.path().c_str(), "hxblack.", suffix));
    EXPECT_EQ(KxRC_NOT_FOUND, KxGetLastPattern(p.path().c_str(), "hxblack.", name, 0));

    // Starts at 7 so an unchanged value would show; a family with no file at all reports version 0
    // with success.
    uint32_t v = 7;
    // never read: answered from the newest file
    ASSERT_EQ(0, KxGetPatternProperty(ctx, KxPP_QUERY_VERSION, "zkr$wmn.", &v));
    EXPECT_EQ(1234567u, v);
    ASSERT_EQ(0, KxGetPatternProperty(ctx, KxPP_QUERY_VERSION, "hxcpr.", &v));
    EXPECT_EQ(0u, v);
    KxPatternState st = 0;
    ASSERT_EQ(0, KxReadVirusPattern(ctx, nullptr, "zkr$wmn.", &st));
    EXPECT_EQ(2u, st);  // the built-in test signature and A
    ASSERT_EQ(0, KxGetPatternProperty(ctx, KxPP_QUERY_VERSION, "zkr$wmn.", &v));
    EXPECT_EQ(1234567u, v);
    KxQuit(ctx);
}

// The fixture file has no version line, so its suffix decides: 100 times 100 gives 10000.
TEST_F(Pirk, VersionDefaultsToTheFileNumberTimesHundred) {
    KxC ctx = Engine();
    uint32_t v = 0;
    ASSERT_EQ(0, KxGetPatternProperty(ctx, KxPP_QUERY_VERSION, kFamily, &v));
    EXPECT_EQ(10000u, v);
    KxQuit(ctx);
}

// Each bad line gets its own folder after a valid comment line, so the refusal comes from that
// line: an unknown keyword, a clean flag other than clean or noclean, an odd number of hex digits,
// a word where a number belongs, too few fields, a version with two numbers, and non-hex digits.
TEST_F(Pirk, ABadLineFailsTheRead) {
    const char *bad[] = {"bogus line\n", "sig X Trojan 0 2 0 maybe 4141\n", "sig X Trojan 0 2 0 clean 414\n",
                         "sig X Trojan zero 2 0 clean 4141\n", "sig X Trojan 0 2\n", "version 12 13\n",
                         "sig X Trojan 0 2 0 clean zz\n"};
    for (const char *line : bad) {
        qtest::TempDir p;
        WriteFile(p / "hxblack.001", std::string("# ok\n") + line);
        KxC ctx = NewEngine(p.path(), "");
        KxPatternState st = 0;
        EXPECT_EQ(KxRC_BAD_PATTERN, KxReadVirusPattern(ctx, nullptr, "hxblack.", &st)) << line;
        KxQuit(ctx);
    }
    // A family without a file is not found, and a null state pointer is accepted.
    KxC ctx = NewEngine(dir.path(), "");
    EXPECT_EQ(KxRC_NOT_FOUND, KxReadVirusPattern(ctx, nullptr, "lurvex.", nullptr));
    KxQuit(ctx);
}

// The first call, with a count of 0 and no array, only returns the count; the second fills an
// array of that size. The built-in Test_Virus type comes first, ahead of the two types from the
// fixture file.
TEST_F(Pirk, MajorTypesAreListedInTwoSteps) {
    KxC ctx = Engine();
    KxMajorQuery q{0, nullptr};
    int n = KxGetPatternProperty(ctx, KxPP_QUERY_MAJOR, nullptr, &q);
    ASSERT_EQ(3, n);
    std::vector<KxVirusProperty> recs(n);
    q = KxMajorQuery{n, recs.data()};
    ASSERT_EQ(3, KxGetPatternProperty(ctx, KxPP_QUERY_MAJOR, nullptr, &q));
    EXPECT_STREQ("Test_Virus", recs[0].vp_MajorType);
    EXPECT_STREQ("Trojan", recs[1].vp_MajorType);
    EXPECT_STREQ("Virus", recs[2].vp_MajorType);
    EXPECT_EQ(3, recs[1].vp_Action1);
    KxVirusProperty vp{};
    ASSERT_EQ(0, KxGetVirusPropertyByName(ctx, "Eicar_test_file", KxVPN_QUERY_MAJOR, 0, &vp));
    EXPECT_STREQ("Test_Virus", vp.vp_MajorType);
    EXPECT_EQ(2, vp.vp_Action1);
    EXPECT_EQ(0, vp.vp_Action2);
    EXPECT_EQ(KxRC_NOT_FOUND, KxGetVirusPropertyByName(ctx, "No_Such", KxVPN_QUERY_MAJOR, 0, &vp));
    KxQuit(ctx);
}

// ---------------------------------------------------------------- contexts
TEST_F(Pirk, ChildTakesSettingsAtInitAndPatternsOnlyWhenShared) {
    // The child copies the parent's settings at KxInit, so setting the flag back to 0 on the
    // parent afterwards leaves the child at 1. Callbacks installed on the parent serve the child,
    // but its patterns do not until KxReadVirusPattern shares them, so the first scan finds
    // nothing.
    std::string f = dir / "eicar.com";
    WriteFile(f, Eicar());
    KxC parent = Engine();
    ASSERT_EQ(0, KxSetConfig(parent, KxCFG_TOLLEN_FLAG, 1));
    Recorder rec;
    rec.Install(parent);
    KxC child = nullptr;
    ASSERT_EQ(0, KxInit(0, "QEL", parent, &child));
    ASSERT_EQ(0, KxSetConfig(parent, KxCFG_TOLLEN_FLAG, 0));
    long v = -1;
    ASSERT_EQ(0, KxGetConfig(child, KxCFG_TOLLEN_FLAG, &v));
    EXPECT_EQ(1, v);
    ASSERT_EQ(0, KxGetConfig(parent, KxCFG_TOLLEN_FLAG, &v));
    EXPECT_EQ(0, v);

    ASSERT_EQ(0, ScanPath(child, f, nullptr));  // callbacks inherited, patterns not
    ASSERT_EQ(1u, rec.Of("t1").size());
    EXPECT_EQ(0, rec.Of("t1")[0].status);
    rec.events.clear();
    ASSERT_EQ(0, KxReadVirusPattern(child, parent, nullptr, nullptr));
    // Quitting the parent after the share leaves the child's patterns usable: the second scan
    // detects.
    ASSERT_EQ(0, KxQuit(parent));
    ASSERT_EQ(0, ScanPath(child, f, nullptr));
    ASSERT_EQ(1u, rec.Of("t1").size());
    EXPECT_EQ(1, rec.Of("t1")[0].status);
    KxC grandchild = nullptr;
    ASSERT_EQ(0, KxInit(0, "QEL", child, &grandchild));
    ASSERT_EQ(0, KxReadVirusPattern(grandchild, child, nullptr, nullptr));
    // A context quit once is refused afterwards, both for a second quit and as the source of a
    // pattern share.
    EXPECT_EQ(0, KxQuit(child));
    EXPECT_EQ(KxRC_BAD_CONTEXT, KxQuit(child));
    EXPECT_EQ(KxRC_BAD_CONTEXT, KxReadVirusPattern(grandchild, child, nullptr, nullptr));
    EXPECT_EQ(0, KxQuit(grandchild));
}

// Clones share settings until one of them changes something: a change reaches only the context it was made
// on, never its parent, its siblings or a scan already running on it.
TEST_F(Pirk, SettingsChangedOnOneContextStayOnIt) {
    KxC parent = Engine();
    ASSERT_EQ(0, KxSetTempPath(parent, "/parent-tmp"));
    KxC a = nullptr, b = nullptr;
    ASSERT_EQ(0, KxInit(0, "QEL", parent, &a));
    ASSERT_EQ(0, KxInit(0, "QEL", parent, &b));
    ASSERT_EQ(0, KxSetDecompressLayer(a, 3));
    ASSERT_EQ(0, KxAddProcessExcludeExtName(a, "tmp"));
    ASSERT_EQ(0, KxSetConfig(a, KxCFG_TOLLEN_FLAG, 1));
    ASSERT_EQ(0, KxSetTempPath(parent, "/later"));
    struct Want {
        KxC ctx;
        int32_t layer;
        const char *excluded, *temp;
        long tollen;
    };
    // The parent sees only its own later temp path; a keeps its three changes and the temp path it
    // had at KxInit; b, untouched, keeps layer 20, no exclusions, the first temp path and the flag
    // at 0.
    for (const Want &w : {Want{parent, 20, "", "/later", 0}, Want{a, 3, "tmp", "/parent-tmp", 1},
                          Want{b, 20, "", "/parent-tmp", 0}}) {
        int32_t layer = 0;
        long tollen = -1;
        char text[64];
        KxGenericData gd{0, sizeof text, text};
        ASSERT_EQ(0, KxGetDecompressLayer(w.ctx, &layer));
        EXPECT_EQ(w.layer, layer);
        ASSERT_EQ(0, KxGetProcessExcludeExtNameTable(w.ctx, &gd));
        EXPECT_STREQ(w.excluded, text);
        ASSERT_EQ(0, KxGetTempPath(w.ctx, &gd));
        EXPECT_STREQ(w.temp, text);
        ASSERT_EQ(0, KxGetConfig(w.ctx, KxCFG_TOLLEN_FLAG, &tollen));
        EXPECT_EQ(w.tollen, tollen);
    }

    // A limit lowered from a callback holds for the next scan, not for the rest of the one running.
    std::string f = dir / "three.zip";
    WriteFile(f, MakeZip({{"1.txt", "one\n", true}, {"2.txt", "two\n", true}, {"3.txt", "three\n", true}}));
    Recorder rec;
    rec.Install(b);
    // on_post runs as each member is extracted and lowers b's count limit to 1 mid-scan; the
    // running scan still reports all three members with status 0 plus the archive itself, four t1
    // events. The next scan uses the limit, and its second member reports -73.
    rec.on_post = [](KxC ctx, KxResource *) { KxSetExtractFileCountLimit(ctx, 1); };
    ASSERT_EQ(0, ScanPath(b, f, nullptr));
    std::vector<Event> t1 = rec.Of("t1");
    ASSERT_EQ(4u, t1.size());
    for (size_t i = 0; i < 3; i++) EXPECT_EQ(0, t1[i].status) << i;
    int32_t count = 0;
    ASSERT_EQ(0, KxGetExtractFileCountLimit(b, &count));
    EXPECT_EQ(1, count);
    rec.events.clear();
    ASSERT_EQ(0, ScanPath(b, f, nullptr));
    EXPECT_EQ(-73, rec.Of("t1")[1].status);
    for (KxC c : {a, b, parent}) EXPECT_EQ(0, KxQuit(c));
}

// Calls look at the control state without its lock while nothing is scripted; a rule or a control file must
// still apply from the very next call, whichever thread set it.
TEST_F(Pirk, ControlChangesApplyFromTheNextCall) {
    KxVersion v{};
    // Three calls with nothing scripted come first; the rule is then set from another thread and
    // must still fail the very next call, once, with -9.
    for (int i = 0; i < 3; i++) ASSERT_EQ(0, KxGetVersion(&v));
    std::thread([] { ASSERT_EQ(0, pirk_test_control("fail KxGetVersion -9 1")); }).join();
    EXPECT_EQ(-9, KxGetVersion(&v));
    EXPECT_EQ(0, KxGetVersion(&v));

    // The control file is read from the context's pattern path: the fixture folder has none, and
    // once the path points at other, the file's rule fails the next call once.
    qtest::TempDir other;
    WriteFile(other / "pirk_test.ctl", "fail KxGetVersion -8 1\n");
    KxC ctx = Engine();
    EXPECT_EQ(0, KxGetVersion(&v));  // the path has no control file
    ASSERT_EQ(0, KxSetPatternPath(ctx, other.path().c_str()));
    EXPECT_EQ(-8, KxGetVersion(&v));
    EXPECT_EQ(0, KxGetVersion(&v));
    // The rewritten file counts as a change: its rule fails two calls, the second on another
    // thread, and the third succeeds.
    WriteFile(other / "pirk_test.ctl", "fail KxGetVersion -6 2\n# a longer file\n");
    EXPECT_EQ(-6, KxGetVersion(&v));
    std::thread([&] { EXPECT_EQ(-6, KxGetVersion(&v)); }).join();
    EXPECT_EQ(0, KxGetVersion(&v));
    ASSERT_EQ(0, KxSetPatternPath(ctx, dir.path().c_str()));
    ASSERT_EQ(0, unlink((other / "pirk_test.ctl").c_str()));
    EXPECT_EQ(0, KxQuit(ctx));
}

// A clone is made per scanned object: its calls, KxInit with a parent included, do not look at the control
// file, nor do the calls on an open resource. A change reaches them through the next call that looks: the
// opening of the next resource, or a scan of a path.
TEST_F(Pirk, ControlFileChangesReachClonesThroughTheNextCallThatLooks) {
    std::string f = dir / "plain.txt";
    WriteFile(f, "plain text\n");
    KxC root = Engine();
    KxC clone = nullptr;
    FilePlugin fp(f);
    KxResource *res = nullptr;
    // The resource is opened before the control file exists, so its rules stay dormant through the
    // clone's KxInit, pattern share, type query, scan and close, which all return 0.
    ASSERT_EQ(0, KxOpenResource(&fp.io, KxRESTYPE_IOPLUGIN, 1, 0, 0, &res));
    WriteFile(dir / "pirk_test.ctl",
              "fail KxReadVirusPattern -3 1\nfail KxScanResource -5 1\nfail KxCloseResource -6 1\n");
    ASSERT_EQ(0, KxInit(0, "QEL", root, &clone));
    ASSERT_EQ(0, KxReadVirusPattern(clone, root, nullptr, nullptr));
    KxDataType dt{};
    EXPECT_EQ(0, KxResourceDataType(clone, &fp.io, KxRESTYPE_IOPLUGIN, 0, 0, &dt));
    KxScanDesc d{f.c_str(), f.c_str(), res, KxRESTYPE_IOPLUGIN};
    EXPECT_EQ(0, KxScanResource(clone, &d, nullptr));
    EXPECT_EQ(0, KxCloseResource(res));

    // Opening the next resource reads the file: each of the three rules fails its call once, and
    // the repeated call succeeds.
    ASSERT_EQ(0, KxOpenResource(&fp.io, KxRESTYPE_IOPLUGIN, 1, 0, 0, &res));  // looks
    d.sd_Resource = res;
    EXPECT_EQ(-3, KxReadVirusPattern(clone, root, nullptr, nullptr));
    EXPECT_EQ(-5, KxScanResource(clone, &d, nullptr));
    EXPECT_EQ(0, KxScanResource(clone, &d, nullptr));
    EXPECT_EQ(-6, KxCloseResource(res));
    EXPECT_EQ(0, KxCloseResource(res));

    // a clone's scan of a path looks: no resource is opened for it
    WriteFile(dir / "pirk_test.ctl", "fail KxScanResource -2 1\n");
    KxScanDesc by_path{f.c_str(), f.c_str(), nullptr, KxRESTYPE_PATH};
    EXPECT_EQ(-2, KxScanResource(clone, &by_path, nullptr));
    EXPECT_EQ(0, KxScanResource(clone, &by_path, nullptr));

    // a call on a root context looks; the clone's own quit does not
    WriteFile(dir / "pirk_test.ctl", "fail KxQuit -4 1\n");
    // The clone's quit ignores the file; the root's quit reads it and fails once with -4, leaving
    // the root open for the quit that follows.
    EXPECT_EQ(0, KxQuit(clone));
    EXPECT_EQ(-4, KxQuit(root));
    EXPECT_EQ(0, KxQuit(root));
    ASSERT_EQ(0, unlink((dir / "pirk_test.ctl").c_str()));
}

// Valid decompress layers run from 1 to 20, so 0 and 21 are refused. Extension tables read back
// joined with ';', and clearing leaves an empty text.
TEST_F(Pirk, SettingsAreStoredAndReadBack) {
    KxC ctx = Engine();
    int32_t v = 0;
    ASSERT_EQ(0, KxSetHeuristicLevel(ctx, 4));
    ASSERT_EQ(0, KxGetHeuristicLevel(ctx, &v));
    EXPECT_EQ(4, v);
    ASSERT_EQ(0, KxSetKeepDecompressFileFlag(ctx, 1));
    ASSERT_EQ(0, KxGetKeepDecompressFileFlag(ctx, &v));
    EXPECT_EQ(1, v);
    EXPECT_LT(KxSetDecompressLayer(ctx, 0), 0);
    EXPECT_LT(KxSetDecompressLayer(ctx, 21), 0);
    ASSERT_EQ(0, KxSetDecompressLayer(ctx, 20));
    EXPECT_LT(KxSetExtractFileSizeLimit(ctx, -1), 0);
    ASSERT_EQ(0, KxAddArchProcessExtName(ctx, "zip"));
    ASSERT_EQ(0, KxAddArchProcessExtName(ctx, "exe"));
    char buf[64];
    KxGenericData gd{0, sizeof buf, buf};
    ASSERT_EQ(0, KxGetArchProcessExtNameTable(ctx, &gd));
    EXPECT_STREQ("zip;exe", buf);
    ASSERT_EQ(0, KxClearArchProcessExtNameTable(ctx));
    ASSERT_EQ(0, KxGetArchProcessExtNameTable(ctx, &gd));
    EXPECT_STREQ("", buf);
    ASSERT_EQ(0, KxSetTempPath(ctx, "/tmp/x"));
    ASSERT_EQ(0, KxGetTempPath(ctx, &gd));
    EXPECT_STREQ("/tmp/x", buf);

    KxPlatformInfo pi{20, 13, {}};
    ASSERT_EQ(0, KxSetConfigEx(ctx, KxCFG_PLATFORM_INFO, &pi));
    pi.pi_Platform = 0;
    ASSERT_EQ(0, KxGetConfigEx(ctx, KxCFG_PLATFORM_INFO, &pi));
    EXPECT_EQ(13u, pi.pi_Platform);
    int handle = 0;
    // KxCFG_SOREL_HOOK keeps the pointer it is given, so reading it back yields &handle.
    ASSERT_EQ(0, KxSetConfigEx(ctx, KxCFG_SOREL_HOOK, &handle));
    void *h = nullptr;
    ASSERT_EQ(0, KxGetConfigEx(ctx, KxCFG_SOREL_HOOK, &h));
    EXPECT_EQ(&handle, h);

    // engine-wide without a context
    long g = -1;
    // A setting made with a null context is kept apart from the contexts', so ctx still reads 0;
    // it is set back to 0 afterwards so later tests don't see it.
    ASSERT_EQ(0, KxSetConfig(nullptr, KxCFG_ENGINE_TLM_CFG, 1));
    ASSERT_EQ(0, KxGetConfig(nullptr, KxCFG_ENGINE_TLM_CFG, &g));
    EXPECT_EQ(1, g);
    ASSERT_EQ(0, KxGetConfig(ctx, KxCFG_ENGINE_TLM_CFG, &g));
    EXPECT_EQ(0, g);
    KxSetConfig(nullptr, KxCFG_ENGINE_TLM_CFG, 0);
    // A pointer that is no context, here a local long's address, is refused with KxRC_BAD_CONTEXT.
    EXPECT_EQ(KxRC_BAD_CONTEXT, KxSetHeuristicLevel(reinterpret_cast<KxC>(&g), 1));
    KxQuit(ctx);
}

// ---------------------------------------------------------------- scanning
TEST_F(Pirk, EicarIsFoundThroughAPluginAndByPath) {
    std::string f = dir / "eicar.com";
    WriteFile(f, Eicar() + "\n");
    KxC ctx = Engine();
    Recorder rec;
    rec.Install(ctx);
    int user = 0;
    // The same file, the test string plus a newline, goes first through a plug-in and then by
    // path. Both give one t1 event at layer 0 with action -1, the caller's user pointer, a long
    // virus record and one valid detection of source 0, whose digest covers the whole file with
    // its newline.
    for (int by_path = 0; by_path < 2; by_path++) {
        rec.events.clear();
        ASSERT_EQ(0, by_path ? ScanPath(ctx, f, &user) : ScanPlugin(ctx, f, &user));
        ASSERT_EQ(1u, rec.events.size()) << rec.Order();
        const Event &e = rec.events[0];
        EXPECT_EQ("t1", e.kind);
        EXPECT_EQ(0, e.layer);
        EXPECT_GT(e.status, 0);
        EXPECT_EQ(-1, e.action);
        EXPECT_EQ(&user, e.user);
        EXPECT_EQ("Eicar_test_file", e.vi_name);
        EXPECT_GT(e.vi_size, 27);
        EXPECT_EQ(0, e.vi_level);
        ASSERT_EQ(1u, e.dets.size());
        EXPECT_EQ(1, e.dets[0].valid);
        EXPECT_EQ(0, e.dets[0].source);
        EXPECT_EQ(Sha1(Eicar() + "\n"), e.dets[0].sha1);
    }
    KxQuit(ctx);
}

// The seven-byte marker is placed at offsets 0, 8200, 16354, 16383 and 40000, where 16383 makes it
// cover bytes 16383 to 16389, across the 16384 mark. Each placement is scanned with a budget of
// 409600 and with none.
TEST_F(Pirk, MarkersAcrossPieceBoundariesAndFarInAreFound) {
    KxC ctx = Engine();
    Recorder rec;
    rec.Install(ctx);
    // with the in-memory budget a plug-in object is held whole; without it, it is read in pieces
    for (int32_t budget : {409600, 0})
        for (size_t at : {size_t(0), size_t(8200), size_t(16384 - 30), size_t(16384 - 1), size_t(40000)}) {
            ASSERT_EQ(0, KxSetMemoryDecompressSize(ctx, budget));
            std::string f = dir / "big.txt";
            const std::string content = std::string(at, 'a') + "CUT00ME" + std::string(100, 'b');
            WriteFile(f, content);
            rec.events.clear();
            ASSERT_EQ(0, ScanPlugin(ctx, f, nullptr));
            ASSERT_EQ(1u, rec.events.size());
            EXPECT_EQ(1, rec.events[0].status) << at << " " << budget;
            EXPECT_EQ("Cut_Me", rec.events[0].vi_name) << at << " " << budget;
            ASSERT_EQ(1u, rec.events[0].dets.size()) << at << " " << budget;
            // the digest of every byte, however read
            EXPECT_EQ(Sha1(content), rec.events[0].dets[0].sha1) << at << " " << budget;
        }
    KxQuit(ctx);
}

// A plug-in object opened as a resource and no larger than the context's in-memory budget is read from the
// plug-in once, for its data type and its scan together; without a budget it is read in pieces. Either way
// the type, the records and the digest are the same.
TEST_F(Pirk, SmallPluginObjectsAreReadOnceForTypeAndScan) {
    // One scan's outcome: the type query's result and type, the event order, the detected name and
    // digest, and the number of plug-in reads.
    struct Outcome {
        int dt_rc = 0;
        int type = 0;
        std::string order, virus, sha1;
        int reads = 0;
    };
    KxC root = Engine();
    // Each scan uses a new clone of root with shared patterns and the given budget. The type query
    // must leave the plug-in at offset 0, and the scan and close must succeed.
    auto scan = [&](const std::string &f, int32_t budget, uint32_t max_read, const std::string &grow) {
        Outcome o;
        KxC clone = nullptr;
        EXPECT_EQ(0, KxInit(0, "QEL", root, &clone));
        EXPECT_EQ(0, KxReadVirusPattern(clone, root, nullptr, nullptr));
        EXPECT_EQ(0, KxSetMemoryDecompressSize(clone, budget));
        Recorder rec;
        rec.Install(clone);
        FilePlugin fp(f);
        fp.max_read = max_read;
        KxResource *res = nullptr;
        EXPECT_EQ(0, KxOpenResource(&fp.io, KxRESTYPE_IOPLUGIN, 1, 0, 0, &res));
        if (!grow.empty()) {  // the object grows after its size was taken
            FILE *a = std::fopen(f.c_str(), "a");
            std::fputs(grow.c_str(), a);
            std::fclose(a);
        }
        KxDataType dt{};
        o.dt_rc = KxResourceDataType(clone, &fp.io, KxRESTYPE_IOPLUGIN, 0, 0, &dt);
        o.type = dt.dt_Type;
        EXPECT_EQ(0, fp.Position());
        KxScanDesc d{f.c_str(), f.c_str(), res, KxRESTYPE_IOPLUGIN};
        EXPECT_EQ(0, KxScanResource(clone, &d, nullptr));
        EXPECT_EQ(0, KxCloseResource(res));
        EXPECT_EQ(0, fp.unseeked_reads);
        o.order = rec.Order();
        if (rec.events.size() == 1 && !rec.events[0].dets.empty()) {
            o.virus = rec.events[0].vi_name;
            o.sha1 = rec.events[0].dets[0].sha1;
        }
        o.reads = fp.reads;
        KxQuit(clone);
        return o;
    };
    const std::string f = dir / "obj";
    // With the 409600 budget an empty object takes one read and a 509-byte one takes one read.
    // 'short reads' is 9009 bytes at 1000 per read, ten reads. The 409609-byte case exceeds the
    // budget. The 1048585-byte case is read in pieces even under a 4 MiB budget, as is an object
    // grown after opening.
    struct Case {
        const char *what;
        std::string content, grow;
        uint32_t max_read;
        int32_t budget;
        int held_reads;  // plug-in reads with that budget; -1: read in pieces as without one
    } cases[] = {
        {"empty", "", "", 1u << 20, 409600, 1},
        {"small", "MZ" + std::string(500, '\x01') + "CUT00ME", "", 1u << 20, 409600, 1},
        {"marker far in", "MZ" + std::string(40000, 'a') + "KEEP0", "", 1u << 20, 409600, 1},
        {"short reads", "MZ" + std::string(9000, 'a') + "CUT00ME", "", 1000, 409600, 10},
        {"above the budget", "MZ" + std::string(409600, 'a') + "CUT00ME", "", 1u << 20, 409600, -1},
        {"above 1 MiB", "MZ" + std::string(1 << 20, 'a') + "CUT00ME", "", 1u << 22, 1 << 22, -1},
        {"grown after opening", "plain text\n", "CUT00ME\n", 1u << 20, 409600, -1},
    };
    // The file is rewritten before each scan because a growing case appends to it.
    for (const Case &c : cases) {
        WriteFile(f, c.content);
        Outcome held = scan(f, c.budget, c.max_read, c.grow);
        WriteFile(f, c.content);
        Outcome pieces = scan(f, 0, c.max_read, c.grow);
        EXPECT_EQ(pieces.dt_rc, held.dt_rc) << c.what;
        EXPECT_EQ(pieces.type, held.type) << c.what;
        EXPECT_EQ(pieces.order, held.order) << c.what;
        EXPECT_EQ(pieces.virus, held.virus) << c.what;
        EXPECT_EQ(pieces.sha1, held.sha1) << c.what;
        // A held object must cost fewer plug-in reads than the same object read in pieces; one not
        // held must cost no fewer.
        if (c.held_reads >= 0) {
            EXPECT_EQ(c.held_reads, held.reads) << c.what;
            EXPECT_LT(held.reads, pieces.reads) << c.what;
        } else {
            EXPECT_GE(held.reads, pieces.reads) << c.what;
        }
        // When a marker is present, in the content or in what was appended, Cut_Me must be found
        // with the digest of the bytes as they were when scanned, appended bytes included.
        if (c.content.find("CUT00ME") != std::string::npos || !c.grow.empty()) {
            EXPECT_EQ("Cut_Me", held.virus) << c.what;
            EXPECT_EQ(Sha1(c.content + c.grow), held.sha1) << c.what;
        }
    }
    KxQuit(root);
}

// Held bytes go with their resource: once it is closed, the plug-in's type is read from the plug-in again,
// and a resource opened anew on the same plug-in reads the object as it is then.
TEST_F(Pirk, HeldBytesGoWithTheirResource) {
    // Type 18 is plain text and 7 the MZ type. Closing the resource drops its held bytes, so the
    // next type query reads the rewritten file through the same descriptor and sees 7.
    std::string f = dir / "changing";
    WriteFile(f, "plain text\n");
    KxC ctx = Engine();
    Recorder rec;
    rec.Install(ctx);
    FilePlugin fp(f);
    KxResource *res = nullptr;
    ASSERT_EQ(0, KxOpenResource(&fp.io, KxRESTYPE_IOPLUGIN, 1, 0, 0, &res));
    KxDataType dt{};
    ASSERT_EQ(0, KxResourceDataType(ctx, &fp.io, KxRESTYPE_IOPLUGIN, 0, 0, &dt));
    EXPECT_EQ(18, dt.dt_Type);
    EXPECT_EQ(0, KxCloseResource(res));

    WriteFile(f, "MZ CUT00ME\n");  // the plug-in's descriptor sees the new bytes
    ASSERT_EQ(0, KxResourceDataType(ctx, &fp.io, KxRESTYPE_IOPLUGIN, 0, 0, &dt));
    EXPECT_EQ(7, dt.dt_Type);
    ASSERT_EQ(0, KxOpenResource(&fp.io, KxRESTYPE_IOPLUGIN, 1, 0, 0, &res));
    KxScanDesc d{f.c_str(), f.c_str(), res, KxRESTYPE_IOPLUGIN};
    ASSERT_EQ(0, KxScanResource(ctx, &d, nullptr));
    EXPECT_EQ(0, KxCloseResource(res));
    ASSERT_EQ(1u, rec.events.size());
    EXPECT_EQ("Cut_Me", rec.events[0].vi_name);
    KxQuit(ctx);
}

// Clones of one engine type and scan their own plug-ins side by side while others are opened and closed.
TEST_F(Pirk, PluginScansSideBySide) {
    // Each thread opens a fresh plug-in and clone per object and checks the type before scanning:
    // 7 for the MZ file, 18 for the text. Thread t scans the bad file when i + t is odd, 12 of 25
    // objects for even t and 13 for odd t, so 12 + 13 + 12 + 13 = 50 detections.
    std::string bad = dir / "bad.exe", good = dir / "good.txt";
    WriteFile(bad, "MZ" + Eicar());
    WriteFile(good, std::string(3000, 'g'));
    KxC engine = Engine();
    std::atomic<int> found{0}, failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; i++) {
                const std::string &f = (i + t) % 2 ? bad : good;
                FilePlugin fp(f);
                KxC clone = nullptr;
                KxResource *res = nullptr;
                KxDataType dt{};
                if (KxInit(0, "QEL", engine, &clone) != 0 || KxReadVirusPattern(clone, engine, nullptr, nullptr) != 0 ||
                    KxOpenResource(&fp.io, KxRESTYPE_IOPLUGIN, 1, 0, 0, &res) != 0 ||
                    KxResourceDataType(clone, &fp.io, KxRESTYPE_IOPLUGIN, 0, 0, &dt) != 0 ||
                    dt.dt_Type != (&f == &bad ? 7 : 18)) {
                    failures++;
                    continue;
                }
                // A lambda with no captures converts to the C callback pointer; the counter
                // reaches it through the user pointer passed to KxScanResource.
                KxSetProcessFileCallBackFunc(clone, [](KxC, KxPFCB *p, int32_t time, int32_t *) {
                    if (time == 1 && p->pfcb_Status > 0) (*static_cast<std::atomic<int> *>(p->pfcb_UserData))++;
                    return 0;
                });
                KxScanDesc d{f.c_str(), f.c_str(), res, KxRESTYPE_IOPLUGIN};
                if (KxScanResource(clone, &d, &found) != 0 || KxCloseResource(res) != 0 || KxQuit(clone) != 0)
                    failures++;
            }
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(50, found.load());  // every other object of each thread
    KxQuit(engine);
}

// Each member gets pre and post around its extraction, members inside a.zip are reported before
// a.zip itself, and the scanned file comes last. The handle types seen in post are 4003 for a.zip,
// 7 for b.exe and 18 for c.txt.
TEST_F(Pirk, NestedZipReportsEveryMemberInOrder) {
    std::string inner = MakeZip({{"b.exe", "MZ" + Eicar(), true}});
    std::string outer = MakeZip({{"a.zip", inner, false}, {"c.txt", "plain text\n", false}});
    std::string f = dir / "outer.zip";
    WriteFile(f, outer);
    KxC ctx = Engine();
    Recorder rec;
    rec.Install(ctx);
    int user = 0;
    ASSERT_EQ(0, ScanPlugin(ctx, f, &user));
    EXPECT_EQ("pre:a.zip post:a.zip pre:b.exe post:b.exe t1:b.exe t1:a.zip pre:c.txt post:c.txt t1:c.txt t1:" + f,
              rec.Order());
    auto pre = rec.Of("pre");
    EXPECT_EQ(f, pre[0].archive);
    EXPECT_EQ("a.zip", pre[1].archive);
    auto post = rec.Of("post");
    EXPECT_EQ(4003, post[0].handle_type);
    EXPECT_EQ(7, post[1].handle_type);
    EXPECT_EQ(18, post[2].handle_type);
    for (const auto &e : rec.events) EXPECT_EQ(&user, e.user) << e.kind << e.name;
    auto t1 = rec.Of("t1");
    ASSERT_EQ(4u, t1.size());
    // b.exe sits at layer 2; names and types hold one entry per layer from 0 up, with index 1 for
    // a.zip and index 2 for b.exe.
    EXPECT_EQ(2, t1[0].layer);
    EXPECT_EQ(1, t1[0].status);
    ASSERT_EQ(3u, t1[0].names.size());
    EXPECT_EQ("a.zip", t1[0].names[1]);
    EXPECT_EQ("b.exe", t1[0].names[2]);
    EXPECT_EQ(4003, t1[0].types[1]);
    EXPECT_EQ(7, t1[0].types[2]);
    EXPECT_EQ("Eicar_test_file", t1[0].vi_name);
    // only the member is detected: the stored bytes inside both archives are not searched again
    EXPECT_EQ(1, t1[1].layer);
    EXPECT_EQ(0, t1[1].status);
    EXPECT_EQ(0, t1[2].status);
    EXPECT_EQ(0, t1[3].layer);
    EXPECT_EQ(0, t1[3].status);

    rec.events.clear();
    // With one decompress layer allowed, b.exe inside a.zip is not extracted: it gets no pre or
    // post, and its t1 carries KxRC_TOO_DEEP with no virus record.
    ASSERT_EQ(0, KxSetDecompressLayer(ctx, 1));
    ASSERT_EQ(0, ScanPath(ctx, f, &user));
    EXPECT_EQ("pre:a.zip post:a.zip t1:b.exe t1:a.zip pre:c.txt post:c.txt t1:c.txt t1:" + f, rec.Order());
    EXPECT_EQ(KxRC_TOO_DEEP, rec.Of("t1")[0].status);
    EXPECT_FALSE(rec.Of("t1")[0].has_vi);
    KxQuit(ctx);
}

// good.txt and bad.txt are stored, big.txt deflated. Changing a letter of bad.txt's stored bytes
// breaks its CRC, so it gets pre and a KxRC_DAMAGED t1 but no post. big.txt's 5000 bytes exceed
// the 1000-byte limit, so it gets KxRC_TOO_LARGE with no pre or post. The archive itself still
// reports 0.
TEST_F(Pirk, UnscannableAndDamagedMembers) {
    std::string data = "PIRK-TEST: nothing\n" + std::string(200, 'x');
    std::string z = MakeZip({{"good.txt", "fine\n", true}, {"bad.txt", data, true}, {"big.txt", std::string(5000, 'y')}});
    // corrupt one byte of bad.txt's stored data: its CRC no longer matches
    size_t at = z.find("nothing");
    ASSERT_NE(std::string::npos, at);
    z[at] = 'N';
    std::string f = dir / "m.zip";
    WriteFile(f, z);
    KxC ctx = Engine();
    ASSERT_EQ(0, KxSetExtractFileSizeLimit(ctx, 1000));
    Recorder rec;
    rec.Install(ctx);
    ASSERT_EQ(0, ScanPath(ctx, f, nullptr));
    auto t1 = rec.Of("t1");
    ASSERT_EQ(4u, t1.size()) << rec.Order();
    EXPECT_EQ(0, t1[0].status);
    EXPECT_EQ(KxRC_DAMAGED, t1[1].status);
    EXPECT_EQ(KxRC_TOO_LARGE, t1[2].status);
    EXPECT_EQ(0, t1[3].status);
    EXPECT_EQ("pre:good.txt post:good.txt t1:good.txt pre:bad.txt t1:bad.txt t1:big.txt t1:" + f, rec.Order());

    // the encrypted flag (general purpose bit 0) in the local and central headers
    std::string e = MakeZip({{"secret.txt", "hidden", true}});
    // The flag byte lies 6 bytes into each local header and 8 bytes into each central entry; the
    // encrypted member then gets only a t1 with KxRC_ENCRYPTED.
    for (size_t p = e.find("PK\x03\x04"); p != std::string::npos; p = e.find("PK\x03\x04", p + 1)) e[p + 6] |= 1;
    for (size_t p = e.find("PK\x01\x02"); p != std::string::npos; p = e.find("PK\x01\x02", p + 1)) e[p + 8] |= 1;
    WriteFile(f, e);
    rec.events.clear();
    ASSERT_EQ(0, ScanPath(ctx, f, nullptr));
    EXPECT_EQ("t1:secret.txt t1:" + f, rec.Order());
    EXPECT_EQ(KxRC_ENCRYPTED, rec.events[0].status);

    // a ZIP signature with nothing readable behind it
    WriteFile(f, std::string("PK\x03\x04", 4) + std::string(100, '\0'));
    rec.events.clear();
    ASSERT_EQ(0, ScanPath(ctx, f, nullptr));
    // Only the file's own t1 arrives, with KxRC_DAMAGED; no member is reported.
    EXPECT_EQ(1u, rec.events.size());
    EXPECT_EQ(KxRC_DAMAGED, rec.events[0].status);
    KxQuit(ctx);
}

TEST_F(Pirk, MemberActionsFollowTheCallbacksAnswers) {
    std::string inner = MakeZip({{"b.exe", "MZ" + Eicar(), true}});
    std::string f = dir / "outer.zip";
    WriteFile(f, MakeZip({{"a.zip", inner}, {"c.txt", "text\n"}}));
    std::string scripted = dir / "s.zip";
    WriteFile(scripted, MakeZip({{"d.txt", "PIRK-TEST: virus=Scripted_One action=0\n"}}));
    KxC ctx = Engine();
    Recorder rec;
    rec.Install(ctx);

    // action 3 at time 1: time 2 reports the failure (archives are not rewritten)
    rec.on_process = [](const Event &e, int32_t *a) {
        if (e.kind == "t1" && e.status > 0) *a = 3;
        return 0;
    };
    // Asking for action 3 on the detected member at time 1 brings one time-2 event for b.exe with
    // status -1 and action 3, and no time-3 event.
    ASSERT_EQ(0, ScanPath(ctx, f, nullptr));
    auto t2 = rec.Of("t2");
    ASSERT_EQ(1u, t2.size());
    EXPECT_EQ("b.exe", t2[0].name);
    EXPECT_EQ(-1, t2[0].status);
    EXPECT_EQ(3, t2[0].action);
    EXPECT_TRUE(rec.Of("t3").empty());

    rec.events.clear();
    // The scripted member's time-2 event reports 0. The scripted virus name then resolves through
    // KxGetVirusPropertyByName to the Test_Virus type.
    ASSERT_EQ(0, ScanPath(ctx, scripted, nullptr));
    ASSERT_EQ(1u, rec.Of("t2").size());
    EXPECT_EQ(0, rec.Of("t2")[0].status);
    EXPECT_EQ("Scripted_One", rec.Of("t1")[0].vi_name);
    ASSERT_EQ(2u, rec.Of("t1").size());
    EXPECT_EQ(0, rec.Of("t1")[1].status);  // the stored script inside the archive's bytes scripts only its member
    KxVirusProperty vp{};
    EXPECT_EQ(0, KxGetVirusPropertyByName(ctx, "Scripted_One", KxVPN_QUERY_MAJOR, 0, &vp));
    EXPECT_STREQ("Test_Virus", vp.vp_MajorType);

    // returning 1 with action 4 brings time 3
    rec.events.clear();
    // Answering 1 at time 2 with action 4 brings one time-3 event that carries action 4.
    rec.on_process = [](const Event &e, int32_t *a) {
        if (e.kind == "t1" && e.status > 0) *a = 3;
        if (e.kind == "t2") {
            *a = 4;
            return 1;
        }
        return 0;
    };
    ASSERT_EQ(0, ScanPath(ctx, f, nullptr));
    ASSERT_EQ(1u, rec.Of("t3").size());
    EXPECT_EQ(4, rec.Of("t3")[0].action);

    // -88 stops the archive: c.txt is never reported
    rec.events.clear();
    rec.on_process = [](const Event &e, int32_t *a) {
        if (e.kind == "t1" && e.status > 0) *a = 3;
        return e.kind == "t2" ? KxRC_STOP : 0;
    };
    ASSERT_EQ(0, ScanPath(ctx, f, nullptr));
    EXPECT_EQ(std::string::npos, rec.Order().find("c.txt")) << rec.Order();
    EXPECT_NE(std::string::npos, rec.Order().find("t1:" + f)) << rec.Order();
    KxQuit(ctx);
}

TEST_F(Pirk, ScriptedOutcomesThroughAnyPath) {
    KxC ctx = Engine();
    Recorder rec;
    rec.Install(ctx);
    struct Case {
        std::string line;
        int status, action;
        bool vi;
        int vi_size_max;
    } cases[] = {
        {"PIRK-TEST: status=-66 error=1", -66, 0, false, 0},
        {"PIRK-TEST: status=-73", -73, -1, false, 0},
        {"PIRK-TEST: status=1", 1, -1, true, 1000},
        {"PIRK-TEST: virus=Short_One short=1", 1, -1, true, 27},
        {"PIRK-TEST: virus=RMQT_CORRUPTPE.STD major=Trojan level=3 long=Long_Name", 1, -1, true, 1000},
        {"PIRK-TEST: ole=a.js;b.doc", 0, -1, false, 0},
    };
    // Each script line sits between other lines of a text file scanned through a plug-in. error=1
    // gives action 0 where the other lines give -1; a negative status comes with no virus record;
    // short=1 keeps the record at 27 bytes or fewer; ole= names become embedded-object events.
    for (const auto &c : cases) {
        std::string f = dir / "s.txt";
        WriteFile(f, "header\n" + c.line + "\nmore\n");
        rec.events.clear();
        ASSERT_EQ(0, ScanPlugin(ctx, f, nullptr));
        auto t1 = rec.Of("t1");
        ASSERT_EQ(1u, t1.size()) << c.line;
        EXPECT_EQ(c.status, t1[0].status) << c.line;
        EXPECT_EQ(c.action, t1[0].action) << c.line;
        EXPECT_EQ(c.vi, t1[0].has_vi) << c.line;
        if (c.vi) {
            EXPECT_LE(t1[0].vi_size, c.vi_size_max) << c.line;
        }
    }
    // the last case: two embedded objects before the report
    EXPECT_EQ("ole:a.js ole:b.doc t1:" + dir / "s.txt", rec.Order());
    // Scanned by path, level=3 shows up as the virus record's level and long= as the detection's
    // long name.
    WriteFile(dir / "s.txt", "PIRK-TEST: virus=RMQT_X major=Trojan level=3 long=Long_Name\n");
    rec.events.clear();
    ASSERT_EQ(0, ScanPath(ctx, dir / "s.txt", nullptr));
    ASSERT_EQ(1u, rec.events[0].dets.size());
    EXPECT_EQ(3, rec.events[0].vi_level);
    EXPECT_EQ("Long_Name", rec.events[0].dets[0].long_name);
    KxQuit(ctx);
}

// Types come from the head's magic bytes, and HTML is recognised after leading spaces with subtype
// 1; a type= script line sets both type and subtype. Empty content and short binary content give
// KxRC_NOT_FOUND.
TEST_F(Pirk, DataTypesByMagic) {
    KxC ctx = Engine();
    struct Case {
        std::string content;
        int rc, type, subtype;
    } cases[] = {
        {"%PDF-1.4\n", 0, 6015, -1},
        {std::string("PK\x03\x04rest", 8), 0, 4003, -1},
        {"GIF89a", 0, 6005, -1},
        {"\xff\xd8\xff\xe0", 0, 4002, -1},
        {std::string("MZ\x90\x00", 4), 0, 7, -1},
        {"\xd0\xcf\x11\xe0\xa1", 0, 1, -1},
        {"{\\rtf1", 0, 6008, -1},
        {"  <HTML><body>", 0, 28, 1},
        {"<!DOCTYPE html>", 0, 28, 1},
        {"just text\r\n\ttabs", 0, 18, -1},
        {"PIRK-TEST: type=5,11\n", 0, 5, 11},
        {"", KxRC_NOT_FOUND, 0, 0},
        {std::string("\x01\x02\x03", 3), KxRC_NOT_FOUND, 0, 0},
        // every byte of the head counts, wherever it lies in it; tabs, line ends and bytes above 0x7e are text
        {std::string(70, 'a') + "\x08" + std::string(60, 'a'), KxRC_NOT_FOUND, 0, 0},
        {std::string(200, 'a') + "\x0e", KxRC_NOT_FOUND, 0, 0},
        {std::string(4000, 'a') + "\x1f" + std::string(50, 'a'), KxRC_NOT_FOUND, 0, 0},
        {std::string(4096, 'a') + "\x01", 0, 18, -1},
        {std::string(64, ' ') + "\t\n\x0b\x0c\r\x7f\x80\xff" + std::string(100, 'z'), 0, 18, -1},
    };
    // The table expects only the first 4096 bytes to be judged: a control byte at offset 4096
    // leaves the object text, while one at 70, 200 or 4000 does not. Every query must leave the
    // plug-in at offset 0 with each read after a seek.
    for (const auto &c : cases) {
        std::string f = dir / "dt";
        WriteFile(f, c.content);
        FilePlugin fp(f);
        KxDataType dt{};
        EXPECT_EQ(c.rc, KxResourceDataType(ctx, &fp.io, KxRESTYPE_IOPLUGIN, 0, 0, &dt)) << c.content;
        if (c.rc == 0) {
            EXPECT_EQ(c.type, dt.dt_Type) << c.content;
            EXPECT_EQ(c.subtype, dt.dt_SubType) << c.content;
        }
        EXPECT_EQ(0, fp.Position());
        EXPECT_EQ(0, fp.unseeked_reads);
    }
    KxQuit(ctx);
}

// The marker lies 9002 bytes in, behind an MZ head. From inside the process callback the test
// queries the same context and short record again, and the type comes back 7.
TEST_F(Pirk, CallbacksMayUseTheSameContextAndPluginAndShortRecordsWork) {
    std::string f = dir / "late.bin";
    WriteFile(f, "MZ" + std::string(9000, '\x01') + "CUT00ME" + std::string(300, '\x02'));
    KxC ctx = Engine();
    Recorder rec;
    rec.Install(ctx);
    FilePlugin fp(f);
    KxIOPlugIn *io = NewShortPlugin(fp);  // exactly 72 bytes: no slot past the ninth word may be touched
    int in_callback_type = 0;
    rec.on_process = [&](const Event &, int32_t *) {
        KxDataType dt{};
        if (KxResourceDataType(ctx, io, KxRESTYPE_IOPLUGIN, 0, 0, &dt) == 0) in_callback_type = dt.dt_Type;
        KxVirusProperty vp{};
        KxGetVirusPropertyByName(ctx, "Cut_Me", KxVPN_QUERY_MAJOR, 0, &vp);
        return 0;
    };
    KxResource *res = nullptr;
    ASSERT_EQ(0, KxOpenResource(io, KxRESTYPE_IOPLUGIN, 1, 0, 0, &res));
    KxScanDesc d{f.c_str(), f.c_str(), res, KxRESTYPE_IOPLUGIN};
    ASSERT_EQ(0, KxScanResource(ctx, &d, nullptr));
    ASSERT_EQ(1u, rec.events.size());
    EXPECT_EQ(1, rec.events[0].status);
    EXPECT_EQ("Cut_Me", rec.events[0].vi_name);
    EXPECT_EQ(7, in_callback_type);
    EXPECT_EQ(0, fp.unseeked_reads);
    // the resource reads back in pieces of at most the asked size
    ASSERT_EQ(0, KxLseekResource(res, 0, 0));
    std::string back;
    char buf[1024];
    // len is 16-bit; each read asks for at most 1024 bytes, and the loop ends on a read of 0
    // bytes.
    uint16_t len = 0;
    do {
        ASSERT_EQ(0, KxReadResource(res, buf, sizeof buf, &len));
        ASSERT_LE(len, 1024);
        back.append(buf, len);
    } while (len > 0);
    EXPECT_EQ(ReadAll(f), back);
    EXPECT_EQ(0, KxCloseResource(res));
    EXPECT_EQ(KxRC_BAD_PARAM, KxCloseResource(nullptr));
    // The short record came from malloc in NewShortPlugin, so it is freed once the resource is
    // closed.
    std::free(io);
    KxQuit(ctx);
}

// A zeroed record has no callbacks and a null record none at all, and both are refused. A path
// that doesn't exist is not found, and scanning it fails with a negative result.
TEST_F(Pirk, BadPluginsAndPathsAreRefused) {
    KxC ctx = Engine();
    KxResource *res = nullptr;
    KxIOPlugIn empty{};
    EXPECT_EQ(KxRC_BAD_PARAM, KxOpenResource(&empty, KxRESTYPE_IOPLUGIN, 1, 0, 0, &res));
    EXPECT_EQ(KxRC_BAD_PARAM, KxOpenResource(nullptr, KxRESTYPE_IOPLUGIN, 1, 0, 0, &res));
    std::string none = dir / "none";
    EXPECT_EQ(KxRC_NOT_FOUND, KxOpenResource(const_cast<char *>(none.c_str()), 0, 0, 0, 0, &res));
    KxScanDesc d{none.c_str(), nullptr, nullptr, 0};
    EXPECT_LT(KxScanResource(ctx, &d, nullptr), 0);
    EXPECT_EQ(KxRC_BAD_PARAM, KxScanResource(ctx, nullptr, nullptr));
    KxQuit(ctx);
}

// Each scan of the nested archive finds two objects, b.exe inside a.zip and c.txt holding CUT00ME,
// so 4 threads × 20 scans × 2 = 160.
TEST_F(Pirk, ClonesScanSideBySideWhileOthersComeAndGo) {
    std::string f = dir / "outer.zip";
    WriteFile(f, MakeZip({{"a.zip", MakeZip({{"b.exe", Eicar(), true}})}, {"c.txt", "CUT00ME"}}));
    KxC engine = Engine();
    std::atomic<int> found{0}, failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 20; i++) {
                KxC clone = nullptr;
                if (KxInit(0, "QEL", engine, &clone) != 0 || KxReadVirusPattern(clone, engine, nullptr, nullptr) != 0) {
                    failures++;
                    continue;
                }
                KxSetProcessFileCallBackFunc(clone, [](KxC, KxPFCB *p, int32_t time, int32_t *) {
                    if (time == 1 && p->pfcb_Status > 0) (*static_cast<std::atomic<int> *>(p->pfcb_UserData))++;
                    return 0;
                });
                KxScanDesc d{f.c_str(), f.c_str(), nullptr, KxRESTYPE_PATH};
                if (KxScanResource(clone, &d, &found) != 0) failures++;
                KxQuit(clone);
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(4 * 20 * 2, found.load());
    KxQuit(engine);
}

// ---------------------------------------------------------------- suspicious-object lists
TEST_F(Pirk, TollenListsMatchBySha1WhenSwitchedOn) {
    // The block is a 12-byte header and one 48-byte entry, 60 bytes in all; sizes of 59 and 108
    // are refused. The name fills all 17 bytes of its field with no terminator, and must come back
    // as those 17 characters.
    std::string x = "suspicious content\n";
    std::string f = dir / "x.bin";
    WriteFile(f, x);
    std::string sha = Sha1(x);
    std::vector<unsigned char> block(12 + 48);
    KxTollenHeader h{12, 1, 1, 2};
    std::memcpy(block.data(), &h, sizeof h);
    KxTollenEntry e{};
    e.te_FilterCRC = 0x1234;
    std::memcpy(e.te_SHA1, sha.data(), 20);
    e.te_Action = 2;
    std::memcpy(e.te_VirusName, "UDF_NAME_SEVENTEE", 17);  // all 17 bytes, no terminator
    std::memcpy(block.data() + 12, &e, sizeof e);

    KxC ctx = Engine();
    EXPECT_EQ(KxRC_BAD_PARAM, KxLoadTollenList(ctx, 12 + 47, block.data()));
    EXPECT_EQ(KxRC_BAD_PARAM, KxLoadTollenList(ctx, 12 + 96, block.data()));
    ASSERT_EQ(0, KxLoadTollenList(ctx, static_cast<uint32_t>(block.size()), block.data()));
    // A separate root context takes the list along with the patterns through KxReadVirusPattern.
    // It matches the file's digest only while KxCFG_TOLLEN_FLAG is 1, giving a detection of source
    // 2 with the entry's action, digest and name.
    KxC engine = nullptr;
    ASSERT_EQ(0, KxInit(0, "QEL", nullptr, &engine));
    ASSERT_EQ(0, KxReadVirusPattern(engine, ctx, nullptr, nullptr));
    Recorder rec;
    rec.Install(engine);
    for (long flag : {1L, 0L}) {
        ASSERT_EQ(0, KxSetConfig(engine, KxCFG_TOLLEN_FLAG, flag));
        rec.events.clear();
        ASSERT_EQ(0, ScanPlugin(engine, f, nullptr));
        ASSERT_EQ(1u, rec.events.size());
        if (flag) {
            EXPECT_EQ(1, rec.events[0].status);
            ASSERT_EQ(1u, rec.events[0].dets.size());
            EXPECT_EQ(2, rec.events[0].dets[0].source);
            EXPECT_EQ(2, rec.events[0].dets[0].list_action);
            EXPECT_EQ(sha, rec.events[0].dets[0].sha1);
            EXPECT_EQ("UDF_NAME_SEVENTEE", rec.events[0].dets[0].long_name);
            EXPECT_EQ("UDF_NAME_SEVENTEE", rec.events[0].vi_name);
        } else {
            EXPECT_EQ(0, rec.events[0].status);
            EXPECT_FALSE(rec.events[0].has_vi);
        }
    }
    KxQuit(engine);
    KxQuit(ctx);
}

// ---------------------------------------------------------------- cleaning
TEST_F(Pirk, CleanCutsCleanableMarkersOnly) {
    KxC ctx = Engine();
    std::string f = dir / "c.txt";
    std::string body = "before CUT00ME middle CUT00ME after\n";
    WriteFile(f, body);
    chmod(f.c_str(), 0640);
    // Both cleanable markers are cut out with nothing in their place, leaving two spaces where
    // each stood, and the file keeps its 0640 mode.
    ASSERT_EQ(0, KxCleanVirus(ctx, f.c_str(), 0, 0, nullptr));
    EXPECT_EQ("before  middle  after\n", ReadAll(f));
    {  // the cleaned copy reads back as a resource, as a plug-in's replace takes it
        KxResource *res = nullptr;
        ASSERT_EQ(0, KxOpenResource(const_cast<char *>(f.c_str()), KxRESTYPE_PATH, 0, 0, 0, &res));
        char buf[8];
        uint16_t len = 0;
        std::string back;
        ASSERT_EQ(0, KxLseekResource(res, 0, 0));
        do {
            ASSERT_EQ(0, KxReadResource(res, buf, sizeof buf, &len));
            back.append(buf, len);
        } while (len > 0);
        EXPECT_EQ("before  middle  after\n", back);
        KxCloseResource(res);
    }
    struct stat st;
    ASSERT_EQ(0, stat(f.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);

    struct Case {
        std::string content;
    } untouched[] = {{"x CUT00ME " + Eicar()}, {"KEEP0 CUT00ME"}, {"nothing here"},
                     {MakeZip({{"m.txt", "CUT00ME", true}})}};
    // A file with the test string, with a KEEP0 marker, with no marker at all, or with the marker
    // only inside an archive member is refused with KxRC_ERROR and left byte for byte as it was.
    for (const auto &c : untouched) {
        WriteFile(f, c.content);
        EXPECT_EQ(KxRC_ERROR, KxCleanVirus(ctx, f.c_str(), 0, 0, nullptr));
        EXPECT_EQ(c.content, ReadAll(f));
    }
    // A script line with clean=0 is removed whole, line end included; clean=-9 makes the clean
    // return -9.
    WriteFile(f, "a\nPIRK-TEST: virus=V clean=0\nb\n");
    ASSERT_EQ(0, KxCleanVirus(ctx, f.c_str(), 0, 0, nullptr));
    EXPECT_EQ("a\nb\n", ReadAll(f));
    WriteFile(f, "PIRK-TEST: virus=V clean=-9\n");
    EXPECT_EQ(-9, KxCleanVirus(ctx, f.c_str(), 0, 0, nullptr));
    EXPECT_EQ(KxRC_ERROR, KxCleanVirus(ctx, (dir / "missing").c_str(), 0, 0, nullptr));
    KxQuit(ctx);
}

// ---------------------------------------------------------------- backups
TEST_F(Pirk, BackupIsEncipheredAndRestoresExactly) {
    // The backup must be mode 0600 and must hold neither the test string nor a run of eight z's in
    // the clear.
    std::string src = dir / "infected.com";
    std::string content = "lead " + Eicar() + std::string(70000, 'z');
    WriteFile(src, content);
    chmod(src.c_str(), 0751);
    std::string qtn = dir / "item.qtn";
    time_t before = time(nullptr);
    ASSERT_EQ(0, KxEncBackupFile(src.c_str(), qtn.c_str()));
    struct stat st;
    ASSERT_EQ(0, stat(qtn.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    std::string raw = ReadAll(qtn);
    EXPECT_EQ(std::string::npos, raw.find(Eicar()));
    EXPECT_EQ(std::string::npos, raw.find("zzzzzzzz"));

    KxBackupInfo bi{};
    // The info record gives back the source path, its mode 0751 and a backup time within 5 seconds
    // of the call.
    ASSERT_EQ(0, KxGetBackupFileInfo(qtn.c_str(), &bi));
    EXPECT_EQ(src, std::string(bi.bi_FileName));
    EXPECT_EQ(0751u, bi.bi_Attributes & 07777);
    EXPECT_LE(std::llabs(static_cast<long long>(bi.bi_BackupTime) - static_cast<long long>(before)), 5);

    std::string out = dir / "restored.com";
    ASSERT_EQ(0, KxRestoreFile(qtn.c_str(), out.c_str()));
    EXPECT_EQ(content, ReadAll(out));
    ASSERT_EQ(0, stat(out.c_str(), &st));
    EXPECT_EQ(0751u, st.st_mode & 07777);

    // Flipping one bit at byte 20, at the middle byte or at the last byte must make the restore
    // fail without creating the target.
    for (size_t at : {size_t(20), raw.size() / 2, raw.size() - 1}) {
        std::string bad = raw;
        bad[at] ^= 0x01;
        std::string badq = dir / "bad.qtn", target = dir / "never";
        WriteFile(badq, bad);
        EXPECT_LT(KxRestoreFile(badq.c_str(), target.c_str()), 0) << at;
        EXPECT_NE(0, access(target.c_str(), F_OK)) << at;
    }

    // A missing source gives -1 and a target in a missing folder -2, for backup and restore alike;
    // a file that is no backup gives -1 for its info.
    EXPECT_EQ(-1, KxEncBackupFile((dir / "missing").c_str(), qtn.c_str()));
    EXPECT_EQ(-2, KxEncBackupFile(src.c_str(), (dir / "no/such/dir.qtn").c_str()));
    EXPECT_EQ(-1, KxRestoreFile((dir / "missing").c_str(), out.c_str()));
    EXPECT_EQ(-2, KxRestoreFile(qtn.c_str(), (dir / "no/such/file").c_str()));
    EXPECT_EQ(-1, KxGetBackupFileInfo(src.c_str(), &bi));
}

// ---------------------------------------------------------------- test control
TEST_F(Pirk, ControlFailsCallsAndJournalsThem) {
    // The rule fails one KxInit with -7 and the next succeeds; an unknown command, or a fail rule
    // without its numbers, is refused with KxRC_BAD_PARAM.
    ASSERT_EQ(0, pirk_test_control("fail KxInit -7 1"));
    KxC ctx = nullptr;
    EXPECT_EQ(-7, KxInit(0, "QEL", nullptr, &ctx));
    ASSERT_EQ(0, KxInit(0, "QEL", nullptr, &ctx));
    EXPECT_EQ(KxRC_BAD_PARAM, pirk_test_control("frobnicate"));
    EXPECT_EQ(KxRC_BAD_PARAM, pirk_test_control("fail KxInit"));

    std::string journal = dir / "journal.txt";
    // While a journal is on, each call is written with its context as %p prints it, the setting id
    // in hex and the text in quotes; a's line must come before b's.
    ASSERT_EQ(0, pirk_test_control(("journal " + journal).c_str()));
    ASSERT_EQ(0, KxSetConfigEx(ctx, KxCFG_RULE_EXCLUSION, const_cast<char *>("a")));
    ASSERT_EQ(0, KxSetConfigEx(ctx, KxCFG_RULE_EXCLUSION, const_cast<char *>("b")));
    ASSERT_EQ(0, pirk_test_control("journal off"));
    std::string j = ReadAll(journal);
    char ptr[32];
    std::snprintf(ptr, sizeof ptr, "%p", static_cast<void *>(ctx));
    std::string a = std::string("KxSetConfigEx(") + ptr + ", 0x1010008, \"a\")";
    std::string b = std::string("KxSetConfigEx(") + ptr + ", 0x1010008, \"b\")";
    ASSERT_NE(std::string::npos, j.find(a)) << j;
    EXPECT_LT(j.find(a), j.find(b)) << j;
    char rules[16];
    KxGenericData gd{0, sizeof rules, rules};
    ASSERT_EQ(0, KxGetConfigEx(ctx, KxCFG_RULE_EXCLUSION, &gd));
    EXPECT_STREQ("a;b", rules);

    KxVersion v{};
    ASSERT_EQ(0, KxGetVersion(&v));
    EXPECT_EQ(12u, v.major);
    EXPECT_EQ(5u, v.minor);
    EXPECT_EQ(0u, v.revision);
    EXPECT_EQ(1234u, v.build);
    ASSERT_EQ(0, pirk_test_control("version 13.1.2.3"));
    ASSERT_EQ(0, KxGetVersion(&v));
    EXPECT_EQ(13u, v.major);
    EXPECT_EQ(3u, v.build);

    // A 4-byte buffer is too small for record 1, whose text holds a "scans" key and whose length
    // comes back as the text length; the generic command replaces record 2's text.
    char small[4], big[256];
    KxGenericData s{0, sizeof small, small}, l{0, sizeof big, big};
    EXPECT_LT(KxGetGenericData(1, 0, &s), 0);
    ASSERT_EQ(0, KxGetGenericData(1, 0, &l));
    EXPECT_NE(std::string::npos, std::string(big).find("\"scans\":"));
    EXPECT_EQ(std::strlen(big), l.gd_Length);
    ASSERT_EQ(0, pirk_test_control("generic 2 {\"t\":1}"));
    ASSERT_EQ(0, KxGetGenericData(2, 0, &l));
    EXPECT_STREQ("{\"t\":1}", big);
    // KxStartService returns its first argument, and a delay on KxStopService still leaves its
    // result at 0.
    EXPECT_EQ(7, KxStartService(7, 1));
    EXPECT_EQ(0, KxStopService(5));
    ASSERT_EQ(0, pirk_test_control("delay KxStopService 1"));
    EXPECT_EQ(0, KxStopService(5));
    KxQuit(ctx);
}

// Runs in a fresh process started by the test below: the engine there has never been told a pattern path,
// so it reads the control file from the working folder, as in a daemon.
TEST(PirkChild, InitFailsOnceFromTheControlFile) {
    // Skipped unless PIRK_CHILD_DIR is set; the parent writes the control file there and reads
    // child.ok, which is written only when every check passed.
    const char *d = getenv("PIRK_CHILD_DIR");
    if (!d) GTEST_SKIP() << "only run as a child";
    ASSERT_EQ(0, chdir(d));
    KxC a = nullptr, b = nullptr;
    EXPECT_EQ(-7, KxInit(0, "QEL", nullptr, &a));
    EXPECT_EQ(nullptr, a);
    ASSERT_EQ(0, KxInit(0, "QEL", nullptr, &b));
    KxQuit(b);
    if (!::testing::Test::HasFailure()) WriteFile("child.ok", "ok");
}

// The child execs this same binary through /proc/self/exe with a filter for PirkChild only and
// stdout sent to a log; exit codes 126 and 127 mark a failed redirect or a failed exec.
TEST_F(Pirk, ControlFileInTheWorkingFolderScriptsAChildProcess) {
    WriteFile(dir / "pirk_test.ctl", "# scripted for a daemon\nfail KxInit -7 1\n");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("PIRK_CHILD_DIR", dir.path().c_str(), 1);
        if (!freopen((dir / "child.log").c_str(), "w", stdout)) _exit(126);
        execl("/proc/self/exe", "test_pirk", "--gtest_filter=PirkChild.*", static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_EQ("ok", ReadAll(dir / "child.ok"));

    // in this process, through the pattern path; a changed file is read again
    KxC ctx = NewEngine(dir.path(), "");
    ASSERT_NE(nullptr, ctx);  // the init ran before the path pointed at the file
    KxC c2 = nullptr;
    // Now that the pattern path points at the folder, the next root KxInit reads the file and
    // fails once with -7.
    EXPECT_EQ(-7, KxInit(0, "QEL", nullptr, &c2));
    EXPECT_EQ(0, KxInit(0, "QEL", nullptr, &c2));
    KxQuit(c2);
    // A rule with count 2 fails two quits; a failed quit leaves the context open, so the third
    // succeeds.
    WriteFile(dir / "pirk_test.ctl", "fail KxQuit -5 2\n");
    EXPECT_EQ(-5, KxQuit(ctx));
    EXPECT_EQ(-5, KxQuit(ctx));
    EXPECT_EQ(0, KxQuit(ctx));
}

}  // namespace

// A member name is outside input of any length: the engine must neither read past it nor lose its end.
TEST_F(Pirk, LongMemberNamesAreReportedWhole) {
    // The first member's name is 1504 characters; it must appear whole in pre, post and t1, and
    // the member is still detected.
    std::string longname = std::string(1500, 'n') + ".exe";
    std::string f = dir / "long.zip";
    WriteFile(f, MakeZip({{longname, "MZ" + Eicar(), true}, {"short.txt", "plain\n", true}}));
    KxC ctx = Engine();
    Recorder rec;
    rec.Install(ctx);
    ASSERT_EQ(0, ScanPath(ctx, f, nullptr));
    EXPECT_EQ("pre:" + longname + " post:" + longname + " t1:" + longname + " pre:short.txt post:short.txt t1:short.txt t1:" + f,
              rec.Order());
    auto t1 = rec.Of("t1");
    ASSERT_EQ(3u, t1.size());
    EXPECT_EQ(1, t1[0].status);
    EXPECT_EQ("Eicar_test_file", t1[0].vi_name);
    KxQuit(ctx);
}

// The information record is read from a file anyone may have damaged: its two texts must come back terminated,
// since callers take the stored name as the restore target.
TEST_F(Pirk, BackupInformationTextsAreAlwaysTerminated) {
    // Every byte from the stored name up to the attributes field becomes 'A', leaving both texts
    // unterminated in the file. The output is pre-filled with 0x5a, and the name must come back as
    // sizeof - 1 'A' characters, cut short and terminated.
    std::string src = dir / "f.txt";
    WriteFile(src, "content\n");
    std::string qtn = dir / "f.qtn";
    ASSERT_EQ(0, KxEncBackupFile(src.c_str(), qtn.c_str()));
    std::string raw = ReadAll(qtn);
    size_t at = raw.find(src);
    ASSERT_NE(std::string::npos, at);
    ASSERT_LE(at + sizeof(KxBackupInfo), raw.size());
    for (size_t i = 0; i < offsetof(KxBackupInfo, bi_Attributes); i++) raw[at + i] = 'A';
    WriteFile(qtn, raw);
    KxBackupInfo bi;
    std::memset(&bi, 0x5a, sizeof bi);
    ASSERT_EQ(0, KxGetBackupFileInfo(qtn.c_str(), &bi));
    EXPECT_LT(strnlen(bi.bi_FileName, sizeof bi.bi_FileName), sizeof bi.bi_FileName);
    EXPECT_LT(strnlen(bi.bi_Platform, sizeof bi.bi_Platform), sizeof bi.bi_Platform);
    EXPECT_EQ(std::string(sizeof bi.bi_FileName - 1, 'A'), std::string(bi.bi_FileName));
}
