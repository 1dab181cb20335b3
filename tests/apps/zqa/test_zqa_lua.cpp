// The Lua application protocol on the built zq_agent: small modules in a temporary executable folder.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "test_support.h"
#include "zqa_app.h"
#include "zqa_fixture.h"
#include "zqa_test_util.h"

using namespace zqatest;

namespace {

// "myapp" in "<T>/bin"; modules leave marker files in the working folder.
class ZqaLua : public AgentFixture {
protected:
    // Naming the executable bin/myapp makes "myapp" the module the agent loads from Bin(); without
    // -w its log goes to Bin()/work, as the second run in ArgTableDomAndPrint reads it.
    std::string ExeRelativePath() const override { return "bin/myapp"; }
    std::string Bin() { return t_ / "bin"; }
    std::string W() { return t_ / "w"; }
    // Overwrites <Bin>/<name>.lua, so one test can rewrite the same module for each case before
    // running again.
    void Module(const std::string &name, const std::string &body) { qtest::WriteFile(Bin() + "/" + name + ".lua", body); }
    // Only the marker file's existence counts; its contents are never read.
    bool Marker(const std::string &m) { return access((W() + "/" + m).c_str(), F_OK) == 0; }
    // Every run gets "-w W()" in front of the test's own arguments and runs from t_, so markers,
    // logs and the arg table offsets all depend on these two leading words.
    int RunApp(const std::vector<std::string> &args, std::string *out = nullptr, std::string *err = nullptr)
    {
        std::vector<std::string> all{"-w", W()};
        all.insert(all.end(), args.begin(), args.end());
        return zqatest::Run(exe_, all, t_.path(), out, err);
    }
};

// A module whose functions mark their run and return the given Lua expressions ("" = no such function).
std::string Protocol(const std::string &init, const std::string &main, const std::string &shutdown)
{
    // The work path is read from the dom when the module loads, so mark() writes into the folder
    // the run was given with -w.
    std::string m = "local M = {}\nlocal w = dom:get('app.path.work')\n"
                    "local function mark(n) local f = assert(io.open(w .. '/' .. n, 'w')) f:close() end\n";
    // A function is added only for a non-empty body, and mark() runs before the body: fn("init",
    // "return 2") adds "function M.init() mark('init') return 2 end", so the marker shows the
    // function was entered even when the body raises an error.
    auto fn = [&](const char *name, const std::string &ret) {
        if (!ret.empty()) m += std::string("function M.") + name + "() mark('" + name + "') " + ret + " end\n";
    };
    fn("init", init);
    fn("main", main);
    fn("shutdown", shutdown);
    return m + "return M\n";
}

TEST_F(ZqaLua, StatusesOfInitMainAndShutdown)
{
    // Each row gives the three bodies, the expected exit status and which functions must have run:
    // init returning non-zero or raising ends the run before main, a numeric main result other
    // than 0 (1, or the string '7') skips shutdown, a non-numeric 'abc' acts like 0, and a bare
    // return lets shutdown's 5 become the status.
    struct Case {
        std::string init, main, shutdown;
        int status;
        bool initRan, mainRan, shutdownRan;
    } cases[] = {
        {"", "", "", 0, false, false, false},
        {"return 2", "return 0", "return 0", 2, true, false, false},
        {"return 0", "return 1", "return 0", 1, true, true, false},
        {"return 0", "return 'abc'", "return 0", 0, true, true, true},
        {"return 0", "return", "return 5", 5, true, true, true},
        {"return 0", "return '7'", "return 0", 7, true, true, false},
        {"error('boom')", "return 0", "return 0", 2, true, false, false},
    };
    for (const Case &c : cases) {
        // W() persists across cases, so markers from the previous case are removed first.
        for (const char *m : {"init", "main", "shutdown"}) unlink((W() + "/" + m).c_str());
        Module("myapp", Protocol(c.init, c.main, c.shutdown));
        std::string err;
        // The message names the case by its three bodies and adds stderr.
        EXPECT_EQ(RunApp({}, nullptr, &err), c.status) << c.init << "|" << c.main << "|" << c.shutdown << "\n" << err;
        EXPECT_EQ(Marker("init"), c.initRan) << c.init;
        EXPECT_EQ(Marker("main"), c.mainRan) << c.main;
        EXPECT_EQ(Marker("shutdown"), c.shutdownRan) << c.shutdown;
    }
    std::string err;
    // The error text raised in init must reach stderr.
    Module("myapp", Protocol("error('boom')", "", ""));
    RunApp({}, nullptr, &err);
    EXPECT_NE(err.find("boom"), std::string::npos) << err;
}

TEST_F(ZqaLua, SyntaxErrorEndsBeforeInit)
{
    Module("myapp", "local M = {}\nfunction M.init( mark() end\nreturn M\n");
    std::string err;
    EXPECT_NE(RunApp({}, nullptr, &err), 0);
    EXPECT_NE(err.find("myapp.lua:2:"), std::string::npos) << err;
    // No module at all is an error of the same kind.
    unlink((Bin() + "/myapp.lua").c_str());
    EXPECT_NE(RunApp({}, nullptr, &err), 0);
    EXPECT_NE(err.find("module 'myapp' not found"), std::string::npos) << err;
}

TEST_F(ZqaLua, ArgTableDomAndPrint)
{
    // main prints arg[-4] through arg[3], then dom facts and typed reads; print separates values
    // with tabs.
    Module("myapp", "local M = {}\nfunction M.main()\n"
                    "  for i = -4, 3 do print(i, arg[i]) end\n"
                    "  print('same', rawequal(dom, dom0), dom:get('app.name'), tostring(dom):sub(1, 8))\n"
                    "  dom:set('x.n', 42) dom:set('x.b', true)\n"
                    "  print('typed', dom:getInt('x.n'), dom:getBool('x.b'), dom:get('x.b'), dom:has('none'))\n"
                    "  return 0 end\nreturn M\n");
    std::string out, err;
    // "--" ends the agent's options, so "a" and "b" become arg[1] and arg[2].
    ASSERT_EQ(RunApp({"-t", "Appl", "--", "a", "b"}, &out, &err), 0) << err;
    // The fixture's "-w <W>" come first: the program path is at -5.
    EXPECT_NE(out.find("-4\t-w\n-3\t" + W() + "\n-2\t-t\n-1\tAppl\n0\tmyapp\n1\ta\n2\tb\n3\tnil\n"),
              std::string::npos)
        << out;
    // rawequal proves dom and dom0 are one object, app.name is the module name, and the first
    // eight characters of tostring(dom) are "SLB.Dom:".
    EXPECT_NE(out.find("same\ttrue\tmyapp\tSLB.Dom:\n"), std::string::npos) << out;
    // getInt returns 42, getBool and get both return true for the stored boolean, and has is false
    // for a key never set.
    EXPECT_NE(out.find("typed\t42\ttrue\ttrue\tfalse\n"), std::string::npos) << out;

    // Without the fixture's -w the program path sits at arg[-3] and arg[-4] is nil; with no "--"
    // part arg[1] is nil.
    ASSERT_EQ(zqatest::Run(exe_, {"-t", "Appl"}, t_.path(), &out, &err), 0) << err;
    EXPECT_NE(out.find("-4\tnil\n-3\t" + exe_ + "\n-2\t-t\n-1\tAppl\n0\tmyapp\n1\tnil\n"), std::string::npos) << out;
    // With no -w the log lands in Bin()/work, and "-t Appl" enables the Appl traces checked below.
    const std::string log = qtest::ReadFile(Bin() + "/work/myapp.log");
    EXPECT_NE(log.find("Trace(Appl): Running app's Lua method 'main'"), std::string::npos) << log;
    EXPECT_NE(log.find("Trace(Appl): Chunk produced a return value of 0"), std::string::npos) << log;
}

TEST_F(ZqaLua, UnitTestsRunInTheForegroundOnly)
{
    // main would return 1, so its marker shows whether main ran instead of the unit tests.
    Module("myapp", Protocol("return 0", "return 1", "return 0"));
    // zqaunit returns a function; it receives the -u text, writes it to W()/spec, and its 6
    // becomes the exit status.
    Module("zqaunit", "return function(spec)\n"
                      "  local f = assert(io.open(dom:get('app.path.work') .. '/spec', 'w')) f:write(spec) f:close()\n"
                      "  return 6 end\n");
    // The spec holds a quote, a backslash and Lua code: spliced unescaped it would close the
    // string and call os.exit(9), so the status 6 and an exact copy in the file show it arrived as
    // a plain string.
    const std::string spec = "t/*\"q\\\"; os.exit(9) --";
    std::string err;
    EXPECT_EQ(RunApp({"-u", spec}, nullptr, &err), 6) << err;
    EXPECT_EQ(qtest::ReadFile(W() + "/spec"), spec);
    // In the foreground the unit tests replace main.
    EXPECT_FALSE(Marker("main"));
    EXPECT_FALSE(Marker("shutdown"));  // a non-zero result skips shutdown

    // In the background main runs instead; its 1 ends the child at once and the monitor with it.
    unlink((W() + "/spec").c_str());
    // The background run gets the same -u but no custom spec file is expected.
    const std::string pidFile = PidFilePath("myapp");
    const pid_t monitor = StartMonitor(pidFile, {"-u", "t/*"});
    ASSERT_GT(monitor, 0);
    EXPECT_EQ(WaitMonitor(monitor), 1);
    EXPECT_TRUE(Marker("main"));
    EXPECT_FALSE(Marker("spec"));
    const std::string log = qtest::ReadFile(W() + "/myapp.log");
    // 256 is the raw wait status of exit 1 (1 << 8).
    EXPECT_NE(log.find("Child process exited with status 256 (exit 1)"), std::string::npos) << log;
    // The monitor removes its pid file when it ends.
    EXPECT_NE(access(pidFile.c_str(), F_OK), 0);
}

TEST_F(ZqaLua, NamesAreSplicedAsLiterals)
{
    // The name "a]]b" would close a level-0 long bracket; the table has only init, which records
    // arg[0].
    Module("a]]b", "return { init = function() local f = io.open(dom:get('app.path.work') .. '/loaded', 'w') "
                   "f:write(arg[0]) f:close() return 0 end }\n");
    std::string err;
    // -a picks the app, and arg[0] must be its name exactly.
    EXPECT_EQ(RunApp({"-a", "a]]b"}, nullptr, &err), 0) << err;
    EXPECT_EQ(qtest::ReadFile(W() + "/loaded"), "a]]b");

    // LuaLongString picks enough '=' so the closing bracket cannot occur in the text: "a]" needs
    // level 1 because its trailing ']' plus "]]" would close level 0 early, and "x]=]y]]" contains
    // both "]]" and "]=]", so it needs level 2.
    struct Case {
        const char *text, *literal;
    } cases[] = {
        {"myapp", "[[myapp]]"}, {"a]]b", "[=[a]]b]=]"}, {"a]", "[=[a]]=]"}, {"x]=]y]]", "[==[x]=]y]]]==]"},
    };
    for (const Case &c : cases) EXPECT_EQ(LuaLongString(c.text), c.literal) << c.text;
    // LuaQuotedString escapes quote and backslash with a backslash and writes the newline as the
    // decimal escape \010.
    EXPECT_EQ(LuaQuotedString("t/*.lua"), "\"t/*.lua\"");
    EXPECT_EQ(LuaQuotedString("a\"b\\c\n"), "\"a\\\"b\\\\c\\010\"");
}

TEST_F(ZqaLua, BackgroundShutdownRunsOnSigtermAndExitThreeStopsTheModules)
{
    // The monitor calls this driver script at opt/zq_agent/SunOS.init under the install root; the
    // test expects it to get the single argument "stopmod".
    const std::string root = InstallRoot();
    const std::string script = root + "/opt/zq_agent/SunOS.init";
    qtest::MakeDirs(root + "/opt/zq_agent");
    // time_scale 1000 shortens the monitor's restart delay.
    qtest::WriteFile(t_ / "w/zqa_core.ctl", "time_scale 1000\n");
    // The first shutdown asks for a restart with 3; later ones return 0.
    Module("myapp", "local M = {}\nlocal w = dom:get('app.path.work')\n"
                    "function M.main() return 0 end\n"
                    "function M.shutdown()\n"
                    "  local n = 0 local f = io.open(w .. '/count') if f then n = tonumber(f:read('*a')) f:close() end\n"
                    "  f = io.open(w .. '/count', 'w') f:write(tostring(n + 1)) f:close()\n"
                    "  if n == 0 then return 3 end return 0 end\nreturn M\n");
    struct Case {
        int scriptExit;
        std::string line;
    } cases[] = {{0, "Driver stopped using " + script}, {1, "Error: Error stopping driver: '" + script + "' exited with status 1"}};
    for (const Case &c : cases) {
        unlink((W() + "/count").c_str());
        unlink((W() + "/myapp.log").c_str());
        unlink((W() + "/args").c_str());
        // The script appends its arguments to W()/args and exits with the case's code.
        qtest::WriteFile(script, "#!/bin/sh\necho \"$@\" >> '" + W() + "/args'\nexit " + std::to_string(c.scriptExit) + "\n");
        chmod(script.c_str(), 0755);
        const std::string pidFile = PidFilePath("myapp");
        const pid_t monitor = StartMonitor(pidFile, {});
        ASSERT_GT(monitor, 0);
        // The second argument lists pids already seen, so a later call waits for a child other
        // than those.
        const pid_t first = NewChild(monitor, {});
        ASSERT_GT(first, 0);
        // SIGTERM makes the child run shutdown, whose first call returns 3; exit 3 does not end
        // the monitor, which runs the script with "stopmod" and starts a new child.
        ASSERT_EQ(kill(monitor, SIGTERM), 0);
        // The driver script is a child of the monitor too: only once it has ended is a new child the agent's.
        ASSERT_TRUE(qtest::WaitFor([&] { return qtest::ReadFile(W() + "/myapp.log").find(c.line) != std::string::npos; },
                                   std::chrono::seconds(30)))
            << qtest::ReadFile(W() + "/myapp.log");
        const pid_t second = NewChild(monitor, {first});
        ASSERT_GT(second, 0) << qtest::ReadFile(W() + "/myapp.log");
        // The script ran once, with "stopmod" only.
        EXPECT_EQ(qtest::ReadFile(W() + "/args"), "stopmod\n");
        // Only the first child's shutdown has run so far.
        EXPECT_EQ(qtest::ReadFile(W() + "/count"), "1");
        const std::string log = qtest::ReadFile(W() + "/myapp.log");
        // 768 is the raw wait status of exit 3 (3 << 8).
        EXPECT_NE(log.find("Child process exited with status 768 (exit 3)"), std::string::npos) << log;
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        // The monitor logs the SIGTERM it received (signal 15).
        EXPECT_NE(log.find("Warning: sigwait(): caught signal 15"), std::string::npos) << log;
        // The pid file went with the first SIGTERM; a second one ends the monitor at once.
        ASSERT_EQ(kill(monitor, SIGTERM), 0);
        EXPECT_EQ(WaitMonitor(monitor), 0);
        // The second child's shutdown returns 0 and bumps the count to 2 after the monitor is
        // gone, hence the wait.
        EXPECT_TRUE(qtest::WaitFor([&] { return qtest::ReadFile(W() + "/count") == "2"; }, std::chrono::seconds(30)));
    }
    unlink(script.c_str());
}

// The child is gone (main returned 3) and the monitor is busy with the driver script when SIGTERM comes:
// the signal reaches no child, so the monitor ends instead of starting another after its delay.
TEST_F(ZqaLua, SigtermAfterTheChildEndedEndsTheMonitor)
{
    const std::string root = InstallRoot();
    const std::string script = root + "/opt/zq_agent/SunOS.init";
    qtest::MakeDirs(root + "/opt/zq_agent");
    qtest::WriteFile(t_ / "w/zqa_core.ctl", "time_scale 1000\n");
    // main returns 3 at once, so the first child ends and the monitor runs the script.
    Module("myapp", "return { main = function() return 3 end }\n");
    // The script (the monitor's child) waits until the test has the monitor's pid, then signals it.
    qtest::WriteFile(script, "#!/bin/sh\necho \"$@\" >> '" + W() + "/args'\n"
                             "n=0\nwhile [ ! -e '" + W() + "/release' ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done\n"
                             "kill -TERM $PPID\nexit 0\n");
    chmod(script.c_str(), 0755);
    const std::string pidFile = PidFilePath("myapp");
    const pid_t monitor = StartMonitor(pidFile, {});
    ASSERT_GT(monitor, 0);
    // Released only once the monitor's pid is known.
    qtest::WriteFile(W() + "/release", "");
    EXPECT_EQ(WaitMonitor(monitor), 0);
    const std::string log = qtest::ReadFile(W() + "/myapp.log");
    // A single exit shows no second child was started.
    EXPECT_EQ(CountOf(log, "Child process exited"), 1) << log;
    EXPECT_EQ(qtest::ReadFile(W() + "/args"), "stopmod\n");
    EXPECT_NE(access(pidFile.c_str(), F_OK), 0);
    unlink(script.c_str());
}

TEST_F(ZqaLua, SecondSigtermDuringShutdownEndsTheMonitor)
{
    // shutdown leaves in_shutdown, then spins until W()/release exists or 60 s pass.
    Module("myapp", "local M = {}\nlocal w = dom:get('app.path.work')\n"
                    "function M.main() return 0 end\n"
                    "function M.shutdown()\n"
                    "  local f = io.open(w .. '/in_shutdown', 'w') f:close()\n"
                    "  local deadline = os.time() + 60\n"
                    "  while os.time() < deadline do local r = io.open(w .. '/release') if r then r:close() break end end\n"
                    "  return 0 end\nreturn M\n");
    const std::string pidFile = PidFilePath("myapp");
    const pid_t monitor = StartMonitor(pidFile, {});
    ASSERT_GT(monitor, 0);
    const pid_t child = NewChild(monitor, {});
    ASSERT_GT(child, 0);
    ASSERT_EQ(kill(monitor, SIGTERM), 0);
    // The first SIGTERM has reached the child once its shutdown has begun.
    ASSERT_TRUE(qtest::WaitFor([&] { return Marker("in_shutdown"); }, std::chrono::seconds(30)));
    // The monitor stays up while the child is still in shutdown.
    EXPECT_TRUE(Alive(monitor));
    // This second SIGTERM must end the monitor while the child is still waiting in shutdown.
    ASSERT_EQ(kill(monitor, SIGTERM), 0);
    EXPECT_EQ(WaitMonitor(monitor), 0);
    // Releasing lets the child's shutdown return so the child, now without a monitor, ends too.
    qtest::WriteFile(W() + "/release", "");
    EXPECT_TRUE(qtest::WaitFor([&] { return !Alive(child); }, std::chrono::seconds(30)));
}

}  // namespace
