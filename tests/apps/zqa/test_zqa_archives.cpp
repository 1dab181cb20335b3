// Plug-in, uninstall and extension archives on the built zq_agent, started with -i in a temporary
// executable folder; a small module reports what Lua sees when init runs.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <lua.hpp>

#include "test_support.h"
#include "zqa_app.h"
#include "zqa_dom.h"
#include "zqa_fixture.h"
#include "zqa_lua.h"
#include "zqa_test_util.h"

using namespace zqatest;

namespace {

// Runs the built agent as bin/myapp under a temporary root, with w as its work folder. Bin() is
// the executable folder that archives are dropped into. The Lua module written beside the
// executable records in w/seen what init saw, and the tests read that file back.
class ZqaArchives : public AgentFixture {
protected:
    void SetUp() override
    {
        AgentFixture::SetUp();
        // A skipped fixture has no root, so neither the marker nor the module is touched.
        if (IsSkipped()) return;
        marker_ = InstallRoot() + "/etc/zqva-bld";
        // Each test starts without the marker. VmwarePluginOnlyWithTheMarker creates it to show
        // that upper-case VMWARE plugins then install.
        unlink(marker_.c_str());
        WriteModule(Bin() + "/myapp.lua");
    }
    void TearDown() override
    {
        // The marker lives under the install root rather than the temporary folder, so it is
        // removed here so that it never outlives the test.
        unlink(marker_.c_str());
        AgentFixture::TearDown();
    }
    std::string ExeRelativePath() const override { return "bin/myapp"; }
    std::string Bin() { return t_ / "bin"; }
    std::string W() { return t_ / "w"; }
    static void WriteModule(const std::string &path)
    {
        // The first line written is "has getBool". So "true true" means zqa.HeartbeatNow is set
        // and true, and "false false" means it is absent. The second line is app.lua.zippath,
        // which is empty when no archive is listed.
        qtest::WriteFile(path, "return { init = function()\n"
                               "  local f = io.open(dom:get('app.path.work') .. '/seen', 'w')\n"
                               "  f:write(tostring(dom:has('zqa.HeartbeatNow')), ' ', tostring(dom:getBool('zqa.HeartbeatNow')), '\\n')\n"
                               "  f:write(dom:get('app.lua.zippath'), '\\n') f:close() return 0 end }\n");
    }
    int RunApp(const std::vector<std::string> &args, std::string *err = nullptr, const std::vector<std::string> &env = {})
    {
        // Every run names the work folder and the trace tag Appl, which is why the expected log
        // lines read "Trace(Appl)". Each test appends -i, -e or -z itself.
        std::vector<std::string> all{"-w", W(), "-t", "Appl"};
        all.insert(all.end(), args.begin(), args.end());
        return zqatest::Run(exe_, all, t_.path(), nullptr, err, env);
    }
    std::string Events() { return qtest::ReadFile(W() + "/agent_events.txt"); }
    std::string Seen() { return qtest::ReadFile(W() + "/seen"); }
    std::string Log() { return qtest::ReadFile(W() + "/myapp.log"); }
    bool Exists(const std::string &p) { return access(p.c_str(), F_OK) == 0; }
    // Deletes the three outputs so that a run is judged only by what it wrote. A missing events
    // file then proves that no event was written.
    void Reset()
    {
        unlink((W() + "/agent_events.txt").c_str());
        unlink((W() + "/seen").c_str());
        unlink((W() + "/myapp.log").c_str());
    }

    std::string marker_;
};

TEST_F(ZqaArchives, PluginArchiveIsExtractedMarkedDoneAndReported)
{
    const std::string zqp = Bin() + "/Agent-Relay-20.0.1-123.x86_64.zqp";
    // The modes show the masking. 0102670 loses set-group-id to become 0670, then loses group
    // write to become 0650. 0100777 loses group and other write to become 0755. 0104755 loses
    // set-user-id to become 0755.
    MakeZip(zqp, {{"relay/", "", 040755},
                  {"relay/r.lua", "return 1\n"},
                  {"top.txt", "top", 0104755},
                  {"open.txt", "o", 0100777},
                  {"shared.txt", "s", 0100664},
                  {"group.txt", "g", 0102670}});
    qtest::WriteFile(zqp + ".done", "older");
    // An old core archive in the executable folder is deleted by the same run.
    qtest::WriteFile(Bin() + "/Agent-Core-1.zip", "old core");
    std::string err;
    ASSERT_EQ(RunApp({"-i"}, &err), 0) << err;
    EXPECT_EQ(qtest::ReadFile(Bin() + "/relay/r.lua"), "return 1\n");
    EXPECT_EQ(qtest::ReadFile(Bin() + "/top.txt"), "top");
    // Set-id bits and group and other write bits are dropped.
    for (std::pair<const char *, unsigned> want :
         {std::make_pair("top.txt", 0755u), std::make_pair("open.txt", 0755u), std::make_pair("shared.txt", 0644u),
          std::make_pair("group.txt", 0650u)}) {
        struct stat st;
        ASSERT_EQ(stat((Bin() + "/" + want.first).c_str(), &st), 0) << want.first;
        EXPECT_EQ(st.st_mode & 07777, want.second) << want.first;
    }
    EXPECT_FALSE(Exists(zqp));
    EXPECT_NE(qtest::ReadFile(zqp + ".done"), "older");
    EXPECT_FALSE(Exists(Bin() + "/Agent-Core-1.zip"));
    const std::string events = Events();
    EXPECT_EQ(CountOf(events, "\n"), 1) << events;
    // Exactly one event line: code 5101 with status 1, then the plugin name, the archive's base
    // name without extension, and its full path.
    EXPECT_EQ(events.compare(0, 7, "5101|1|"), 0) << events;
    EXPECT_NE(events.find("|Relay|Agent-Relay-20.0.1-123.x86_64|" + zqp + "\n"), std::string::npos) << events;
    // Installing a plugin asks for a heartbeat, which Lua sees as the key being present and true.
    EXPECT_EQ(Seen().substr(0, 10), "true true\n");
    EXPECT_NE(Log().find("Trace(Appl):   extracting: relay/r.lua (9 bytes)"), std::string::npos) << Log();
    EXPECT_NE(Log().find("Successfully extracted files for plugin 'Agent-Relay-20.0.1-123.x86_64'. Deleting '" + zqp + "'"),
              std::string::npos);

    // Nothing left to do: no event and no key.
    Reset();
    ASSERT_EQ(RunApp({"-i"}, &err), 0) << err;
    EXPECT_FALSE(Exists(W() + "/agent_events.txt"));
    EXPECT_EQ(Seen().substr(0, 12), "false false\n");
}

TEST_F(ZqaArchives, RelayRules)
{
    const std::string ext = t_ / "ext";
    qtest::MakeDirs(ext);
    const std::string relay = Bin() + "/Agent-Relay-1-1.zqp", edge = Bin() + "/Agent-EdgeRelay-1-1.zqp";
    // Rebuilds one case from scratch: both archives and their .done files are removed, then only
    // the requested ones are zipped again. Both extension files are always put back.
    auto fill = [&](bool withRelay, bool withEdge) {
        Reset();
        unlink(relay.c_str());
        unlink(edge.c_str());
        unlink((relay + ".done").c_str());
        unlink((edge + ".done").c_str());
        if (withRelay) MakeZip(relay, {{"relay.txt", "r"}});
        if (withEdge) MakeZip(edge, {{"edge.txt", "e"}});
        qtest::WriteFile(ext + "/relay.zqe", "x");
        qtest::WriteFile(ext + "/erelay.zqe", "x");
    };
    std::string err;
    // Both: both deleted, nothing installed, the extension folder left alone.
    fill(true, true);
    // With both relay kinds present, neither wins. Both archives and their .done files go, nothing
    // is extracted, and the extensions stay.
    ASSERT_EQ(RunApp({"-i", "-e", ext}, &err), 0) << err;
    EXPECT_NE(Log().find("Warning: Deleting " + edge + " and " + relay), std::string::npos) << Log();
    EXPECT_FALSE(Exists(relay) || Exists(edge) || Exists(relay + ".done") || Exists(edge + ".done"));
    EXPECT_FALSE(Exists(Bin() + "/relay.txt") || Exists(Bin() + "/edge.txt"));
    EXPECT_FALSE(Exists(W() + "/agent_events.txt"));
    EXPECT_TRUE(Exists(ext + "/relay.zqe") && Exists(ext + "/erelay.zqe"));

    // Only the edge relay, no core database: installed, and "relay*" extensions go first.
    fill(false, true);
    // The edge relay alone installs, and the plain relay extension is deleted as a conflicting
    // leftover.
    ASSERT_EQ(RunApp({"-i", "-e", ext}, &err), 0) << err;
    EXPECT_TRUE(Exists(Bin() + "/edge.txt"));
    EXPECT_FALSE(Exists(ext + "/relay.zqe"));
    EXPECT_TRUE(Exists(ext + "/erelay.zqe"));
    EXPECT_NE(Log().find("Warning: Deleting " + ext + "/relay.zqe"), std::string::npos) << Log();

    // Only the relay, with the core database and "zqa_version_new": deleted, not installed; "erelay*" go.
    qtest::MakeDirs(W() + "/zqa_core");
    // A core database plus a conf with zqa_version_new turns the lone relay archive into one that
    // is deleted unextracted. In that case the erelay extension goes instead.
    qtest::WriteFile(W() + "/zqa_core/zq_agent.db", "");
    qtest::WriteFile(W() + "/zqa_core/zqa_core.conf", "zqa_version_new=21\n");
    unlink((Bin() + "/relay.txt").c_str());
    fill(true, false);
    ASSERT_EQ(RunApp({"-i", "-e", ext}, &err), 0) << err;
    EXPECT_FALSE(Exists(relay) || Exists(relay + ".done") || Exists(Bin() + "/relay.txt"));
    EXPECT_FALSE(Exists(ext + "/erelay.zqe"));
    EXPECT_TRUE(Exists(ext + "/relay.zqe"));
    EXPECT_FALSE(Exists(W() + "/agent_events.txt"));
}

TEST_F(ZqaArchives, VmwarePluginOnlyWithTheMarker)
{
    const std::string upper = Bin() + "/Agent-VMWARE-1-1.zqp", lower = Bin() + "/Agent-vmware-1-1.zqp";
    MakeZip(upper, {{"upper.txt", "u"}});
    std::string err;
    ASSERT_EQ(RunApp({"-i"}, &err), 0) << err;
    // Without the marker, the upper-case VMWARE archive is deleted with no .done file, no event
    // and no heartbeat request.
    EXPECT_FALSE(Exists(upper) || Exists(upper + ".done") || Exists(Bin() + "/upper.txt"));
    EXPECT_FALSE(Exists(W() + "/agent_events.txt"));
    EXPECT_EQ(Seen().substr(0, 12), "false false\n");
    EXPECT_NE(Log().find("Skip to install vmware plugin in agent mode."), std::string::npos) << Log();

    Reset();
    // The lower-case name installs normally, which shows the vmware check compares
    // case-sensitively.
    MakeZip(lower, {{"lower.txt", "l"}});
    ASSERT_EQ(RunApp({"-i"}, &err), 0) << err;
    EXPECT_TRUE(Exists(Bin() + "/lower.txt"));
    EXPECT_NE(Events().find("5101|1|"), std::string::npos);

    Reset();
    qtest::MakeDirs(InstallRoot() + "/etc");
    // The empty marker file alone is enough for the upper-case archive to install and be marked
    // done.
    qtest::WriteFile(marker_, "");
    MakeZip(upper, {{"upper.txt", "u"}});
    ASSERT_EQ(RunApp({"-i"}, &err), 0) << err;
    EXPECT_TRUE(Exists(Bin() + "/upper.txt"));
    EXPECT_TRUE(Exists(upper + ".done"));
}

TEST_F(ZqaArchives, FailedArchivesStayAndAreReported)
{
    const std::string outside = t_ / "outside";
    qtest::MakeDirs(outside);
    qtest::WriteFile(outside + "/victim", "keep");
    // bin/lnk points outside the executable folder, so the Through and Via cases try to write or
    // delete through an existing link.
    symlink(outside.c_str(), (Bin() + "/lnk").c_str());
    struct Case {
        std::string file;
        // When entries is empty, the case writes plain text instead of a ZIP file.
        std::vector<ZipEntry> entries;  // empty: not a ZIP archive at all
        unsigned mode;
        std::string event;
    } cases[] = {
        {"Bad.zqp", {}, 0644, "5102|3|"},
        {"Slip.zqp", {{"../out.txt", "x"}}, 0644, "5102|3|"},
        {"Abs.zqp", {{"ok.txt", "x"}, {outside + "/abs.txt", "x"}}, 0644, "5102|3|"},
        {"Walk.zqp", {{"ok.txt", "x"}, {"a/../../out.txt", "x"}}, 0644, "5102|3|"},
        {"Link.zqp", {{"l", outside, 0120777}, {"l/ok.txt", "x"}}, 0644, "5102|3|"},
        {"Through.zqp", {{"lnk/in.txt", "x"}}, 0644, "5102|3|"},
        {"Open.zqp", {{"ok.txt", "x"}}, 0666, "5102|3|"},
        {"Up.zqu", {{"../outside/victim", ""}}, 0644, "5106|3|"},
        {"Via.zqu", {{"lnk/victim", ""}}, 0644, "5106|3|"},
    };
    for (const Case &c : cases) {
        Reset();
        const std::string path = Bin() + "/" + c.file;
        if (c.entries.empty())
            qtest::WriteFile(path, "not a zip");
        else
            MakeZip(path, c.entries);
        // Mode 0666 makes the archive writable by group and others, which refuses it before it is
        // opened.
        chmod(path.c_str(), c.mode);
        std::string err;
        ASSERT_EQ(RunApp({"-i"}, &err), 0) << c.file << err;
        // A refused archive stays in place. Plugins report 5102 and uninstall archives report
        // 5106, both with status 3.
        EXPECT_TRUE(Exists(path)) << c.file;
        EXPECT_EQ(Events().compare(0, 7, c.event), 0) << c.file << ": " << Events();
        EXPECT_FALSE(Exists(Bin() + "/ok.txt")) << c.file;
        // ok.txt precedes the bad entry in Abs and Walk, so its absence shows the whole archive is
        // checked before any entry is written.
        EXPECT_EQ(Log().find("extracting: ok.txt"), std::string::npos) << c.file;  // refused before any entry
        EXPECT_FALSE(Exists(t_ / "out.txt") || Exists(outside + "/abs.txt") || Exists(outside + "/in.txt")) << c.file;
        EXPECT_EQ(qtest::ReadFile(outside + "/victim"), "keep") << c.file;
        EXPECT_EQ(Seen().substr(0, 10), "true true\n") << c.file;  // a processed archive asks for a heartbeat
        // Removed so that the next case starts from a folder without it.
        unlink(path.c_str());
    }
    // A symbolic link already at a destination is never written through.
    Reset();
    qtest::WriteFile(outside + "/target", "keep");
    // dest.txt is a link to a file outside, and the archive's own entry dest.txt must not
    // overwrite that target.
    symlink((outside + "/target").c_str(), (Bin() + "/dest.txt").c_str());
    MakeZip(Bin() + "/Dst.zqp", {{"dest.txt", "overwritten"}});
    ASSERT_EQ(RunApp({"-i"}), 0);
    EXPECT_EQ(qtest::ReadFile(outside + "/target"), "keep");
    EXPECT_EQ(Events().compare(0, 7, "5102|3|"), 0) << Events();
    EXPECT_TRUE(Exists(Bin() + "/Dst.zqp"));
    unlink((Bin() + "/Dst.zqp").c_str());

    // The permission refusal is named.
    Reset();
    MakeZip(Bin() + "/Open.zqp", {{"ok.txt", "x"}});
    chmod((Bin() + "/Open.zqp").c_str(), 0666);
    RunApp({"-i"});
    EXPECT_NE(Log().find("Warning: Plugin file '" + Bin() + "/Open.zqp' isn't readable"), std::string::npos) << Log();
    EXPECT_NE(Log().find("writable by group or others"), std::string::npos) << Log();
}

// Every path below folder with the size and a hash of its content, so that a refused archive can be
// shown to have left the folder exactly as it was.
std::map<std::string, std::string> Tree(const std::string &folder)
{
    std::map<std::string, std::string> out;
    // recursive_directory_iterator does not follow directory links by default. A link is therefore
    // recorded as a link and its target is not walked.
    for (const auto &e : std::filesystem::recursive_directory_iterator(folder)) {
        std::string what = "<folder>";
        // is_symlink is tested first because is_regular_file follows the link and would hash the
        // target.
        if (e.is_symlink()) {
            what = "<link>";
        } else if (e.is_regular_file()) {
            const std::string content = qtest::ReadFile(e.path().string());
            what = std::to_string(content.size()) + ":" + std::to_string(std::hash<std::string>{}(content));
        }
        // The key keeps the leading slash after the folder prefix, for example "/sub/ok.txt".
        // Folders such as "/sub" count too, so a folder left behind by a refusal shows up.
        out[e.path().string().substr(folder.size())] = what;
    }
    return out;
}

TEST_F(ZqaArchives, ExpansionIsBoundedAndARefusedArchiveLeavesNothing)
{
    qtest::WriteFile(Bin() + "/keep.txt", "old");
    const std::string small(1000, 'a');
    const std::string zeros(1 << 20, '\0');
    struct Case {
        const char *what;
        std::vector<ZipEntry> entries;
    } cases[] = {
        {"one entry declaring 1 GiB", {{"ok.txt", "x"}, {"bomb.bin", small, 0100644, int64_t(1) << 30}}},
        {"entries declaring 600 MiB together",
         {{"a.bin", small, 0100644, int64_t(300) << 20}, {"b.bin", small, 0100644, int64_t(300) << 20}}},
        {"an entry yielding more than it declares",
         {{"keep.txt", "new"}, {"sub/ok.txt", "x"}, {"sub/deep/more.bin", zeros, 0100644, 1000}, {"z.txt", "z"}}},
        {"a stored size understated by one byte", {{"sub/ok.txt", "x"}, {"one.bin", small, 0100644, 999}}},
    };
    for (const Case &c : cases) {
        Reset();
        const std::string zqp = Bin() + "/Agent-Big-1-1.zqp";
        MakeZip(zqp, c.entries);
        const auto before = Tree(Bin());
        std::string err;
        ASSERT_EQ(RunApp({"-i"}, &err), 0) << c.what << err;
        EXPECT_EQ(Events().compare(0, 7, "5102|3|"), 0) << c.what << ": " << Events();
        // An unchanged tree means the archive is still present and no file or folder was added or
        // replaced, including sub and sub/deep.
        EXPECT_EQ(Tree(Bin()), before) << c.what;  // the archive stays; nothing added, nothing replaced
        EXPECT_EQ(qtest::ReadFile(Bin() + "/keep.txt"), "old") << c.what;
        unlink(zqp.c_str());
    }

    // An entry that declares exactly what it yields is extracted, however well it compresses.
    Reset();
    // 1 MiB of zeros compresses to almost nothing but declares its true size, so it passes.
    MakeZip(Bin() + "/Agent-Fit-1-1.zqp", {{"sub/zeros.bin", zeros, 0100644, int64_t(zeros.size())}});
    ASSERT_EQ(RunApp({"-i"}), 0);
    EXPECT_EQ(Events().compare(0, 7, "5101|1|"), 0) << Events();
    EXPECT_EQ(qtest::ReadFile(Bin() + "/sub/zeros.bin"), zeros);

    // The limit is a setting: the declared sizes of all entries count, and exactly the limit passes.
    qtest::WriteFile(W() + "/zq_agent.ini", "ArchiveMaxSize=1000\n");
    Reset();
    MakeZip(Bin() + "/Agent-Over-1-1.zqp", {{"o1.txt", std::string(600, 'o')}, {"o2.txt", std::string(401, 'o')}});
    ASSERT_EQ(RunApp({"-i"}), 0);
    EXPECT_EQ(Events().compare(0, 7, "5102|3|"), 0) << Events();
    EXPECT_FALSE(Exists(Bin() + "/o1.txt"));
    Reset();
    MakeZip(Bin() + "/Agent-Fits-1-1.zqp", {{"f1.txt", std::string(600, 'f')}, {"f2.txt", std::string(400, 'f')}});
    ASSERT_EQ(RunApp({"-i"}), 0);
    EXPECT_NE(Events().find("5101|1|"), std::string::npos) << Events();
    EXPECT_EQ(qtest::ReadFile(Bin() + "/f2.txt"), std::string(400, 'f'));
}

TEST_F(ZqaArchives, UninstallArchiveRemovesWhatItLists)
{
    qtest::WriteFile(Bin() + "/a.lua", "x");
    qtest::MakeDirs(Bin() + "/sub");
    qtest::WriteFile(Bin() + "/sub/b.lua", "x");
    qtest::WriteFile(Bin() + "/keep.lua", "x");
    const std::string zqu = Bin() + "/Agent-Old-1-1.zqu";
    // Entries name files to delete; their contents are empty. missing.lua does not exist and is
    // only logged, not treated as a failure.
    MakeZip(zqu, {{"a.lua", ""}, {"sub/b.lua", ""}, {"missing.lua", ""}});
    std::string err;
    ASSERT_EQ(RunApp({"-i"}, &err), 0) << err;
    EXPECT_FALSE(Exists(Bin() + "/a.lua") || Exists(Bin() + "/sub/b.lua") || Exists(zqu));
    EXPECT_TRUE(Exists(Bin() + "/keep.lua"));
    // An uninstall reports 5105 with status 1, the name Old, the base name and the path. The
    // archive itself is deleted.
    EXPECT_NE(Events().find("5105|1|"), std::string::npos) << Events();
    EXPECT_NE(Events().find("|Old|Agent-Old-1-1|" + zqu + "\n"), std::string::npos) << Events();
    EXPECT_EQ(Seen().substr(0, 10), "true true\n");
    EXPECT_NE(Log().find("  removing: missing.lua (0 bytes)"), std::string::npos) << Log();
}

TEST_F(ZqaArchives, ZipPathListsArchivesInOrder)
{
    std::string err;
    // With no archives at all, the zip path is empty, so seen ends with an empty second line.
    ASSERT_EQ(RunApp({}, &err), 0) << err;
    EXPECT_NE(Log().find("Trace(Appl): app.lua.zippath empty \n"), std::string::npos) << Log();
    EXPECT_EQ(Seen(), "false false\n\n");

    // An extension folder that does not exist adds nothing and is not reported.
    Reset();
    ASSERT_EQ(RunApp({"-e", t_ / "none"}, &err), 0) << err;
    EXPECT_EQ(Seen(), "false false\n\n");
    EXPECT_EQ(Log().find("Warning"), std::string::npos) << Log();

    // The application module itself comes from its own archive.
    unlink((Bin() + "/myapp.lua").c_str());
    qtest::MakeDirs(Bin() + "/zqa_core");
    qtest::TempDir scratch;
    WriteModule(scratch / "myapp.lua");
    MakeZip(Bin() + "/zqa_core/myapp.zqe", {{"myapp.lua", qtest::ReadFile(scratch / "myapp.lua")}});
    MakeZip(Bin() + "/zqa_core/zqa.zqe", {{"zqa/x.lua", "return 1"}});
    MakeZip(Bin() + "/x.zqe", {{"x.lua", "return 1"}});
    qtest::MakeDirs(t_ / "ext");
    qtest::MakeDirs(t_ / "extp");
    MakeZip(t_ / "ext/e1.zqe", {{"e.lua", "return 1"}});
    MakeZip(t_ / "extp/p1.zqe", {{"p.lua", "return 1"}});
    Reset();
    // HOME is set to the temporary folder for this run. The empty item between ";;" adds nothing.
    ASSERT_EQ(RunApp({"-z", "x.zqe;;$HOME/none.zqe;*.zqe;nomatch/*.zqe", "-e", t_ / "ext"}, &err, {"HOME=" + t_.path()}), 0)
        << err;
    // The order is built-in core archives first, then the -z items in their given order, then the
    // -e folder and the folder named like it with "p" appended. Relative x.zqe resolves against
    // the executable folder, and "*.zqe" matches it again, so it appears twice.
    const std::string want = Bin() + "/zqa_core/myapp.zqe;" + Bin() + "/zqa_core/zqa.zqe;" + Bin() + "/x.zqe;" + Bin() +
                             "/x.zqe;" + t_.path() + "/ext/e1.zqe;" + t_.path() + "/extp/p1.zqe";
    EXPECT_EQ(Seen(), "false false\n" + want + "\n") << Log();
    EXPECT_NE(Log().find("Warning: $HOME/none.zqe: no matches"), std::string::npos) << Log();
    // Only a pattern with no wildcard warns when it matches nothing.
    EXPECT_EQ(Log().find("nomatch/*.zqe: no matches"), std::string::npos);  // a pattern matching nothing is quiet
    EXPECT_NE(Log().find("Trace(Appl): app.lua.zippath '" + want + "' "), std::string::npos) << Log();
    EXPECT_NE(Log().find("Adding extension file '" + Bin() + "/x.zqe' to the search path."), std::string::npos);

    // An extension archive others may write is left out.
    chmod((t_ / "ext/e1.zqe").c_str(), 0666);
    Reset();
    ASSERT_EQ(RunApp({"-e", t_ / "ext"}, &err), 0) << err;
    EXPECT_NE(Log().find("Warning: Extension file '" + t_.path() + "/ext/e1.zqe' isn't readable"), std::string::npos)
        << Log();
    EXPECT_EQ(Seen(), "false false\n" + Bin() + "/zqa_core/myapp.zqe;" + Bin() + "/zqa_core/zqa.zqe;" + t_.path() +
                          "/extp/p1.zqe\n");
}

TEST(ZqaArchiveNames, PluginNameFromTheFileName)
{
    struct Case {
        const char *file, *plugin;
    } cases[] = {
        {"Agent-Relay-20.0.1-123.x86_64.zqp", "Relay"},
        {"Relay.zqp", "Relay"},
        {"Agent-Relay.zqp", "Relay"},
        {"Agent--x.zqp", ""},
        {"noext", "noext"},
    };
    for (const Case &c : cases) EXPECT_EQ(GetPluginNameFromArchive(c.file), c.plugin) << c.file;
}

}  // namespace

// The searcher that loads modules from the archives of app.lua.zippath, in this process: a module is
// found in the first archive that holds it, and a module that does not compile fails the require with
// the archive named (and without losing memory on the way out of the searcher).
TEST(ZqaZipSearcher, LoadsModulesAndReportsTheirErrors)
{
    qtest::TempDir t;
    const std::string first = t / "first.zqe", second = t / "second.zqe";
    // The bad module sits in the first archive, so the searcher stops there and names that archive
    // instead of trying the second.
    MakeZip(first, {{"bad.lua", "local x = = 1 -- a module that does not compile, with a long enough text\n"}});
    MakeZip(second, {{"pkg/good.lua", "return 'good from the second archive'\n"}});
    ZqaCore::CDom *dom = ZqaCore::CDom::New(nullptr, nullptr, nullptr, false);
    // The empty item between the two paths is skipped.
    dom->Set("app.lua.zippath", (first + ";;" + second).c_str());
    {
        ZqaCore::CLuaInterpreter lua(false, "searcher", true);
        // Installs the archive searcher into this interpreter's state, reading the zip path from
        // the DOM.
        dom->RegisterLoader(lua.L());
        struct Case {
            const char *chunk;
            int rc;
            std::string out;    // what the chunk printed
            std::string error;  // part of the error text
        } cases[] = {
            {"print(require('pkg.good'))", 0, "good from the second archive\n", ""},
            {"require('bad')", LUA_ERRRUN, "", "error loading module 'bad' from archive '" + first + "'"},
            {"require('none')", LUA_ERRRUN, "", "no entry 'none.lua' in '" + second + "'"},
        };
        for (const Case &c : cases) {
            std::istringstream in(c.chunk);
            std::ostringstream out;
            // Run failures surface as LUA_ERRRUN with the searcher's message in GetErrorInfo. A
            // success returns 0 with the printed text captured in out.
            EXPECT_EQ(lua.RunScript(in, 0, 0, "case", out), c.rc) << c.chunk << ": " << lua.GetErrorInfo();
            EXPECT_EQ(out.str(), c.out) << c.chunk;
            if (!c.error.empty()) {
                EXPECT_NE(lua.GetErrorInfo().find(c.error), std::string::npos) << lua.GetErrorInfo();
            }
        }
    }
    // The inner block ends the interpreter before the DOM it was registered with is released.
    dom->Release();
}
