// Start-up, names, paths and settings of the agent host, on the application's own objects: each case
// runs the framework's start-up and OnInit on a real command-line parser in a forked child.
#include <sys/stat.h>

#include <stdexcept>

#include <gtest/gtest.h>

#include "test_support.h"
#include "zqa_app.h"
#include "zqa_test_util.h"

using zqatest::RunStartUp;
using zqatest::StartUp;

namespace {

// Looks up a key the child printed and returns the sentinel "<absent>" when it was not printed, so
// cases can require a key to be missing. Values keep the type mark RunStartUp adds: "#" for
// integers and "?" for booleans.
std::string Key(StartUp &s, const std::string &k) { return s.keys.count(k) ? s.keys[k] : "<absent>"; }

}  // namespace

// Each case puts the executable at a different depth under the temporary folder. bin is the folder
// holding it, lib is bin/lib, and hx is bin itself except in the second case, where it moves one
// level up. The third case shows that "." and ".." segments are resolved before any path is
// derived.
TEST(ZqaStartUp, PathsFollowTheExecutableAndTheMakersFolder)
{
    qtest::TempDir t;
    struct Case {
        std::string exe, bin, lib, hx;
    } cases[] = {
        {"/opt/zq_agent/zq_agent", "/opt/zq_agent", "/opt/zq_agent/lib", "/opt/zq_agent"},
        {"/Halvex/a/zq_agent", "/Halvex/a", "/Halvex/a/lib", "/Halvex"},
        {"/opt/./x/../zq_agent/zq_agent", "/opt/zq_agent", "/opt/zq_agent/lib", "/opt/zq_agent"},
    };
    for (const Case &c : cases) {
        // Only argv[0] is given, so every path below comes from the executable's path and nothing
        // from options.
        StartUp s = RunStartUp(t.path(), {t.path() + c.exe});
        ASSERT_TRUE(s.ok) << c.exe << "\n" << s.err;
        EXPECT_EQ(Key(s, "app.path.bin"), t.path() + c.bin);
        EXPECT_EQ(Key(s, "app.path.lib"), t.path() + c.lib);
        EXPECT_EQ(Key(s, "app.path.hx"), t.path() + c.hx);
        // The expected value is rebuilt from the resolved bin and the fixed name, so the stored
        // exe path must be the normalised form and not the argument as typed.
        EXPECT_EQ(Key(s, "app.path.exe"), t.path() + c.bin + "/zq_agent");
        EXPECT_EQ(Key(s, "app.path.work"), t.path() + c.bin + "/work");
        EXPECT_EQ(Key(s, "app.version").empty(), false);
        // Only the "#" mark is checked, so the start time must be stored as an integer; its value
        // varies from run to run.
        EXPECT_EQ(Key(s, "app.startTime").substr(0, 1), "#");
    }
    // A folder of a single component keeps hx equal to bin.
    StartUp s = RunStartUp(t.path(), {"/zq_agent_rootcase/zq_agent", "-w", t / "w"});
    ASSERT_TRUE(s.ok) << s.err;
    // Here the executable is not under the temporary folder. bin is "/zq_agent_rootcase", and by
    // the rule above its default work folder would be "/zq_agent_rootcase/work", so "-w" sends the
    // working folder into the temporary tree instead.
    EXPECT_EQ(Key(s, "app.path.hx"), "/zq_agent_rootcase");
}

TEST(ZqaStartUp, NameRulesDependOnTheExecutableName)
{
    qtest::TempDir t;
    struct Case {
        std::string exe;
        std::vector<std::string> args;
        // Per case: the name (app.name), the display name used for the log file, the effective
        // name, which always equals the executable's name in these cases, its short form, and the
        // expected IsAgent() result as printed.
        std::string name, display, effective, shortName, isAgent;
    } cases[] = {
        {"pkw_agent", {}, "zq_agent", "pkw_agent", "pkw_agent", "pkwa", "1"},
        {"zq_agent", {"-a", "pkw_agent"}, "pkw_agent", "pkw_agent", "zq_agent", "zqa", "0"},
        {"pkw_agent", {"-a", "zq_agent"}, "zq_agent", "pkw_agent", "pkw_agent", "pkwa", "1"},
        {"zq_agent", {}, "zq_agent", "zq_agent", "zq_agent", "zqa", "1"},
        {"zq_agent", {"--appname=x"}, "x", "x", "zq_agent", "zqa", "0"},
    };
    for (const Case &c : cases) {
        // Putting the executable under "<T>/bin" makes the default working folder "<T>/bin/work",
        // which the ini and log paths below rely on.
        std::vector<std::string> argv{t.path() + "/bin/" + c.exe};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        StartUp s = RunStartUp(t.path(), argv);
        ASSERT_TRUE(s.ok) << c.exe << "\n" << s.err;
        EXPECT_EQ(Key(s, "app.name"), c.name) << c.exe;
        EXPECT_EQ(Key(s, "m.appName"), c.name);
        EXPECT_EQ(Key(s, "app.log.name"), c.display);
        EXPECT_EQ(Key(s, "m.displayName"), c.display);
        EXPECT_EQ(Key(s, "app.name.effective"), c.effective);
        EXPECT_EQ(Key(s, "app.name.effective.short"), c.shortName);
        EXPECT_EQ(Key(s, "m.isAgent"), c.isAgent);
        // The settings file and the global file under /etc are named after the effective name,
        // while the log file is named after the display name. In case two that gives zq_agent.ini
        // but pkw_agent.log.
        EXPECT_EQ(Key(s, "app.path.ini"), t.path() + "/bin/work/" + c.effective + ".ini");
        EXPECT_EQ(Key(s, "app.path.ini.global"), "/etc/" + c.effective + ".conf");
        EXPECT_EQ(s.logFile, t.path() + "/bin/work/" + c.display + ".log");
    }
}

// With plug-ins "a,b", each ';' component of a search path is expanded once per plug-in, in order,
// with "@" replaced by the plug-in name. A component without "@" is repeated, so "y" becomes
// "y;y". Without -p the paths stay as typed and the cpath key is not set at all. "-d" splits at
// the first '=' only.
TEST(ZqaStartUp, OptionValuesBecomeSettingsKeys)
{
    qtest::TempDir t;
    const std::string exe = t.path() + "/bin/zq_agent";
    qtest::WriteFile(t / "spec.lua", "");
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> expect;  // "<absent>" for a key that must be missing
        std::string err;                             // text standard error must hold
    } cases[] = {
        {{"-p", "a,b", "-l", "x/@/?.lua;y", "-c", "c/@.so", "-z", "z/@.zqe"},
         {{"app.plugins", "a,b"},
          {"app.lua.path", "x/a/?.lua;x/b/?.lua;y;y"},
          {"app.lua.cpath", "c/a.so;c/b.so"},
          {"m.zipPath", "z/a.zqe;z/b.zqe"}},
         ""},
        {{"-l", "x/@/?.lua;y", "-z", "q/@.zqe"},
         {{"app.lua.path", "x/@/?.lua;y"}, {"app.plugins", "<absent>"}, {"m.zipPath", "q/@.zqe"},
          {"app.lua.cpath", "<absent>"}},
         ""},
        {{"-d", "=v"}, {}, "Ignoring invalid domain variable specification '=v': expected name=value format\n"},
        {{"-d", "novalue"}, {}, "Ignoring invalid domain variable specification 'novalue': expected name=value format\n"},
        {{"-d", "k=a=b"}, {{"k", "a=b"}}, ""},
        {{"-u", "nofile"}, {{"app.mode.unittest", "<absent>"}, {"m.unitTestSpec", ""}}, "nofile: not found"},
        {{"-u", "nofile", "-U"}, {{"app.mode.unittest", "?true"}, {"m.unitTestSpec", ""}}, "nofile: not found"},
        {{"-u", "tests/*.lua"}, {{"app.mode.unittest", "?true"}, {"m.unitTestSpec", "tests/*.lua"}}, ""},
        {{"-u", t / "spec.lua"}, {{"app.mode.unittest", "?true"}, {"m.unitTestSpec", t / "spec.lua"}}, ""},
        {{"-t", "'Appl,Cmd'"}, {{"app.trace", "Appl,Cmd"}}, ""},
        {{"-t", "\"Appl\""}, {{"app.trace", "Appl"}}, ""},
        {{"-b", "-i", "-e", "ext/"},
         {{"app.background", "?true"}, {"m.background", "1"}, {"m.installPlugins", "1"}, {"m.extDir", "ext/"}},
         ""},
        {{}, {{"app.background", "<absent>"}, {"m.background", "0"}, {"m.installPlugins", "0"}, {"app.trace", "<absent>"}},
         ""},
        {{"--", "a", "b"}, {{"app.name", "zq_agent"}}, ""},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv{exe};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        StartUp s = RunStartUp(t.path(), argv);
        // The label holds the first two arguments, or "(none)", and only feeds failure messages.
        std::string label = c.args.empty() ? "(none)" : c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
        ASSERT_TRUE(s.ok) << label << "\n" << s.err;
        for (const auto &kv : c.expect) EXPECT_EQ(Key(s, kv.first), kv.second) << label << ": " << kv.first;
        // When no message is expected, the check is only that standard error holds no "not found";
        // other output is allowed.
        if (c.err.empty())
            EXPECT_EQ(s.err.find("not found"), std::string::npos) << s.err;
        else
            EXPECT_NE(s.err.find(c.err), std::string::npos) << label << "\n" << s.err;
    }
    // "-u nofile" prints no line end after its message.
    StartUp s = RunStartUp(t.path(), {exe, "-u", "nofile"});
    const size_t at = s.err.find("nofile: not found");
    ASSERT_NE(at, std::string::npos);
    // "nofile: not found" is 17 characters, so at + 17 is the position just past the message.
    // substr there returns "" only if standard error ends right after it, with no '\n'.
    EXPECT_EQ(s.err.substr(at + 17, 1), "");
}

// Runs without any settings file. The agent name gets a six-channel trace list by default, while
// another name (-a x) gets the key with an empty value. The dump flag defaults to false, and the
// FIPS key is only set from a file.
TEST(ZqaStartUp, TraceListAndDumpDefaultsWithoutSettingsFile)
{
    qtest::TempDir t;
    StartUp agent = RunStartUp(t.path(), {t.path() + "/bin/zq_agent"});
    ASSERT_TRUE(agent.ok) << agent.err;
    EXPECT_EQ(Key(agent, "app.trace+"), "Appl,Cmd,Srvc,zqa.Heartbeat,zqa.ListenThread,zqa.PluginUtils");
    EXPECT_EQ(Key(agent, "app.fulldump"), "?false");
    EXPECT_EQ(Key(agent, "app.fipsmode"), "<absent>");
    StartUp other = RunStartUp(t.path(), {t.path() + "/bin/zq_agent", "-a", "x"});
    ASSERT_TRUE(other.ok) << other.err;
    EXPECT_EQ(Key(other, "app.trace+"), "");
    const std::string log = qtest::ReadFile(agent.logFile);
    // The crash handler's dump file lies in "<work>/diag" and is named after the display name. Its
    // third argument is 0 here and 1 in the next test, where app.fulldump is true.
    EXPECT_NE(log.find("InitCrashHandler(\"" + t.path() + "/bin/work/diag/zq_agent.mdmp\", \"zq_agent\", 0)"),
              std::string::npos)
        << log;
}

TEST(ZqaStartUp, SettingsFileFeedsTraceFipsDumpAndSqliteKeys)
{
    qtest::TempDir t;
    qtest::MakeDirs(t / "w");
    // The file is named after the effective name and read from the "-w" folder. configY is not a
    // number, and configZ sits under a "[grp]" section; the test expects neither to become a key.
    // DumpLevel=2 turns full dumps on.
    qtest::WriteFile(t / "w/zq_agent.ini",
                     "Trace=Appl,Foo\nFIPSMode=Yes\nDumpLevel=2\nsqlite.configX=2000\nsqlite.configY=abc\n"
                     "ArchiveMaxSize=4096\nx.Trace=Xmod\n[grp]\nsqlite.configZ=5\n");
    StartUp s = RunStartUp(t.path(), {t.path() + "/bin/zq_agent", "-w", t / "w"});
    ASSERT_TRUE(s.ok) << s.err;
    EXPECT_EQ(Key(s, "app.trace+"), "Appl,Foo");
    EXPECT_EQ(Key(s, "app.fipsmode"), "Yes");
    EXPECT_EQ(Key(s, "app.fulldump"), "?true");
    EXPECT_EQ(Key(s, "sqlite.configX"), "#2000");
    EXPECT_EQ(Key(s, "sqlite.configY"), "<absent>");
    EXPECT_EQ(Key(s, "sqlite.configZ"), "<absent>");
    EXPECT_EQ(Key(s, "grp/sqlite.configZ"), "<absent>");
    EXPECT_EQ(Key(s, "app.archive.maxsize"), "#4096");
    const std::string log = qtest::ReadFile(t / "w/zq_agent.log");
    EXPECT_NE(log.find("InitCrashHandler(\"" + t.path() + "/w/diag/zq_agent.mdmp\", \"zq_agent\", 1)"),
              std::string::npos)
        << log;
    // Each accepted sqlite setting is logged in this form.
    EXPECT_NE(log.find("SQLite setting sqlite.configX=2000"), std::string::npos) << log;

    // Another application reads "<name>.Trace" from the file of its effective name.
    qtest::WriteFile(t / "w/zq_agent.ini", "x.Trace=Xmod\nDumpLevel=0\n");
    StartUp x = RunStartUp(t.path(), {t.path() + "/bin/zq_agent", "-a", "x", "-w", t / "w"});
    ASSERT_TRUE(x.ok) << x.err;
    EXPECT_EQ(Key(x, "app.trace+"), "Xmod");
    EXPECT_EQ(Key(x, "app.fulldump"), "?false");
    // Without a usable setting, plug-in archives may declare 512 MiB.
    EXPECT_EQ(Key(x, "app.archive.maxsize"), "#536870912");
    // A negative size is not accepted, so the 512 MiB default is used again.
    qtest::WriteFile(t / "w/zq_agent.ini", "ArchiveMaxSize=-5\n");
    x = RunStartUp(t.path(), {t.path() + "/bin/zq_agent", "-w", t / "w"});
    ASSERT_TRUE(x.ok) << x.err;
    EXPECT_EQ(Key(x, "app.archive.maxsize"), "#536870912");
}

TEST(ZqaStartUp, WorkingFolderFromEnvironmentIsMadePrivate)
{
    qtest::TempDir t;
    // The environment entry is set in the child before start-up. "$ZQT" is expanded from it, the
    // trailing '/' is dropped, and the missing "deep" and "w" folders are created.
    StartUp s = RunStartUp(t.path(), {t.path() + "/bin/zq_agent", "-w", "$ZQT/deep/w/"}, {"ZQT=" + t.path()});
    ASSERT_TRUE(s.ok) << s.err;
    EXPECT_EQ(Key(s, "app.path.work"), t.path() + "/deep/w");
    struct stat st;
    ASSERT_EQ(stat((t.path() + "/deep/w").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // No group or other permission bits may remain on the created folder.
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_EQ(st.st_mode & 0700, 0700u);  // the owner can enter it
}

TEST(ZqaStartUp, UnknownOptionEndsStartUp)
{
    qtest::TempDir t;
    StartUp s = RunStartUp(t.path(), {t.path() + "/bin/zq_agent", "--no-such-option"});
    EXPECT_FALSE(s.ok);
    EXPECT_NE(s.err.find("no-such-option"), std::string::npos) << s.err;
    EXPECT_EQ(Key(s, "app.path.work"), "<absent>");  // OnCmdLineParsed never ran
}

namespace {
// An empty type with no description of its own, used to reach the "<unknown exception>" fallback.
struct Odd {};
}

TEST(ZqaStartUp, UnhandledExceptionsAreDescribedInTheTrace)
{
    qtest::TempDir t;
    struct Case {
        std::function<void()> thrower;
        std::string description;
    } cases[] = {
        {[] { throw std::runtime_error("x"); }, "std::exception of type \"St13runtime_error\", what() = \"x\""},
        {[] { throw 5; }, "int exception 5"},
        {[] { throw 7u; }, "unsigned int exception 7"},
        {[] { throw -3L; }, "long exception -3"},
        {[] { throw "txt"; }, "char * exception 'txt'"},
        {[] { throw Odd(); }, "<unknown exception>"},
    };
    for (const Case &c : cases) {
        std::string logFile;
        // The callback runs in the child only after OnInit succeeds. The throw happens inside try,
        // and OnUnhandledException is called from the catch block, so the exception is still the
        // current one when the handler inspects it.
        StartUp s = RunStartUp(t.path(), {t.path() + "/bin/zq_agent", "-t", "Appl", "-w", t / "w"}, {}, [&] {
            try {
                c.thrower();
            } catch (...) {
                wxGetApp().OnUnhandledException();
            }
        });
        ASSERT_TRUE(s.ok) << s.err;
        const std::string log = qtest::ReadFile(t / "w/zq_agent.log");
        EXPECT_NE(log.find("Trace(Appl): OnUnhandledException()\n"), std::string::npos) << log;
        EXPECT_NE(log.find("Trace(Appl): OnUnhandledException() - caught unhandled " + c.description +
                           ", terminating app.\n"),
                  std::string::npos)
            << log;
        // Deleting the log makes the next case's search see only its own trace lines.
        unlink((t / "w/zq_agent.log").c_str());
    }
    // Without "Appl" enabled nothing is traced.
    StartUp quiet = RunStartUp(t.path(), {t.path() + "/bin/zq_agent", "-a", "q", "-w", t / "w"}, {}, [] {
        try {
            throw 5;
        } catch (...) {
            wxGetApp().OnUnhandledException();
        }
    });
    ASSERT_TRUE(quiet.ok);
    EXPECT_EQ(qtest::ReadFile(t / "w/q.log").find("OnUnhandledException"), std::string::npos);
}

// Tokenize drops empty tokens, and its third argument is a set of separator characters: "; "
// splits on either ';' or ' '. In ExpandPluginPaths every "@" in a component is replaced ("@/@"
// becomes "p/p"), and an empty path list gives an empty result.
TEST(ZqaText, TokenizeAndPluginPathExpansion)
{
    wxArrayString tokens;
    Tokenize(tokens, ",a,,b,", ",");
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(tokens[0], "a");
    EXPECT_EQ(tokens[1], "b");
    wxArrayString none;
    Tokenize(none, "", ";");
    Tokenize(none, ";;", ";");
    EXPECT_TRUE(none.empty());
    wxArrayString several;
    Tokenize(several, "a; b", "; ");
    EXPECT_EQ(several.size(), 2u);

    struct Case {
        const char *paths, *plugins, *want;
    } cases[] = {
        {"x/@/?.lua;y", "a,b", "x/a/?.lua;x/b/?.lua;y;y"},
        {"x/@/?.lua;y", "", "x/@/?.lua;y"},
        {"@/@", "p", "p/p"},
        {"", "a", ""},
        {"a;;b", "p", "a;;b"},
    };
    for (const Case &c : cases) EXPECT_EQ(ExpandPluginPaths(c.paths, c.plugins), c.want) << c.paths << " / " << c.plugins;
}
