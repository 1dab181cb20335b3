// Engine and pattern versions: the agent's "engines.xml" as an engine manager leaves it (the rating
// engine's version asked from a probe at the prevalence module's id), and the two version replies.
#include <string.h>
#include <time.h>
#include <utime.h>

#include <string>

#include <gtest/gtest.h>

#include "engine_test_util.h"
#include "module_table.h"
#include "qelo_common.h"
#include "scanctrl_am_engine.h"
#include "tavryUtil.h"

namespace {

using enginetest::EngineFolder;
using enginetest::ManagerPtr;

// A prevalence module stand-in that answers the version query with text.
void AnswerVersion(qtest::ModuleTable &table, const char *text, int *asked)
{
    // Registers the handler for the prevalence module's id; each call counts itself through asked.
    table.Add(QELO_EVENT_TAVRY, [text, asked](qelo_event *e, void **result, size_t *size) {
        (*asked)++;
        // The handler checks that the call is a synchronous version request sent from the main
        // module.
        EXPECT_EQ(QELO_EVENT_TAVRY_GET_VERSION, e->event_id);
        EXPECT_EQ(QELO_EVENT_MAIN, e->source);
        EXPECT_EQ(1u, e->sync);
        *result = strdup(text);
        *size = strlen(text) + 1;
        return 0;
    });
}

// Sets both access and modification time to t.
void SetMtime(const std::string &path, time_t t)
{
    struct utimbuf u = {t, t};
    ASSERT_EQ(0, utime(path.c_str(), &u));
}

using EngineVersions = EngineFolder;

TEST_F(EngineVersions, OnlyListedLibrariesGetTheirVersion)
{
    MainPattern();
    const std::string before =
        "<?xml version=\"1.0\"?>\n<Engines>\n    <Engine soname=\"libpirk.so\"/>\n"
        "    <Engine name=\"x\" soname=\"libfoo.so\"/>\n    <Engine version=\"old\" soname=\"libcrell.so\"/>\n"
        "</Engines>\n";
    // The file must exist before the manager is created, because creating the manager rewrites it.
    Write("engines.xml", before);
    {
        qtest::ModuleTable table;
        int asked = 0;
        AnswerVersion(table, "3.0.1001", &asked);
        // Creating the manager asks the prevalence module for its version exactly once.
        ManagerPtr m(am_engine_manager_new(0, nullptr));
        ASSERT_NE(nullptr, m);
        EXPECT_EQ(1, asked);
    }
    // Attributes set in place; layout, order and the other elements as they were.
    const std::string after = Read("engines.xml");
    // libpirk.so gains a version attribute at the end, libcrell.so's existing "old" is replaced in
    // its own position, and libfoo.so is left alone.
    EXPECT_EQ("<?xml version=\"1.0\"?>\n<Engines>\n    <Engine soname=\"libpirk.so\" version=\"12.500.1234\"/>\n"
              "    <Engine name=\"x\" soname=\"libfoo.so\"/>\n"
              "    <Engine version=\"3.0.1001\" soname=\"libcrell.so\"/>\n</Engines>\n",
              after);
    EXPECT_TRUE(log_.Contains("[TAVRYUTIL] tavry version: 3.0.1001"));

    // The prevalence module gone: the rating engine keeps the version this process learnt before.
    Write("engines.xml", before);
    // A new version is set for libpirk.so before a second manager is created, this time with no
    // prevalence module registered.
    ASSERT_EQ(0, pirk_test_control("version 13.7.0.99"));
    ManagerPtr m(am_engine_manager_new(0, nullptr));
    ASSERT_NE(nullptr, m);
    const std::string again = Read("engines.xml");
    // The second rewrite reflects the newly set version, written in the form "13.700.99".
    EXPECT_NE(std::string::npos, again.find("soname=\"libpirk.so\" version=\"13.700.99\"")) << again;
    // Although the version query fails, libcrell.so still receives 3.0.1001.
    EXPECT_NE(std::string::npos, again.find("<Engine version=\"3.0.1001\" soname=\"libcrell.so\"/>")) << again;
    // With no handler registered the send still returns rc=0, but it is logged as a failure.
    EXPECT_TRUE(log_.Contains("GetVersion: send_qelo_event_sync() failed, rc=0"));
}

TEST_F(EngineVersions, FilesThatAreNotRewritten)
{
    MainPattern();
    struct Case {
        const char *content;  // nullptr: no file
        const char *log;
    } cases[] = {
        {"<engine>\n  <Engine soname=\"libpirk.so\"/>\n</engine>\n", "Invalid root element"},
        {"<Engines><Engine soname=\"libpirk.so\"></Engines>", "Parse engines.xml failed, rc="},
        {nullptr, "Parse engines.xml failed, rc="},
    };
    for (const Case &c : cases) {
        // Removed at the start of each case so a file from the previous case never carries over.
        unlink("engines.xml");
        if (c.content)
            Write("engines.xml", c.content);
        log_.Clear();
        ManagerPtr m(am_engine_manager_new(0, nullptr));
        ASSERT_NE(nullptr, m);
        EXPECT_TRUE(log_.Contains(c.log)) << c.log;
        // A file that cannot be rewritten stays byte for byte as it was, and a missing file is not
        // created.
        if (c.content)
            EXPECT_EQ(c.content, Read("engines.xml"));
        else
            EXPECT_NE(0, access("engines.xml", F_OK));
    }
}

TEST_F(EngineVersions, PatternVersionsReply)
{
    MainPattern();
    // An empty file is enough, since the name's suffix supplies the version and its mtime supplies
    // the time.
    Write("hxblack.120", "");
    // Distinct mtimes let each reply entry be matched to its file.
    SetMtime(dir_ / "zkr$wmn.345", 1577836800);
    SetMtime(dir_ / "hxblack.120", 1600000000);
    ManagerPtr m(am_engine_manager_new(0, nullptr));
    ASSERT_NE(nullptr, m);
    qelo_event *e = qelo_event_alloc(0);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(0, sctrl_get_patterns_version(m.get(), e));
    const qelo_pattern_version *p = static_cast<const qelo_pattern_version *>(e->result);
    ASSERT_NE(nullptr, p);
    EXPECT_STREQ("Corvix Pattern", p->name);
    // The middle number 120 matches the suffix of hxblack.120, and the time is that file's mtime.
    EXPECT_EQ(0u, p->major);
    EXPECT_EQ(120u, p->middle);
    EXPECT_EQ(0u, p->last);
    EXPECT_EQ(1600000000, p->time);
    p = p->next;
    ASSERT_NE(nullptr, p);
    EXPECT_STREQ("Virus Pattern", p->name);
    // The middle number 345 matches the suffix of zkr$wmn.345, and the time is that file's mtime.
    EXPECT_EQ(12u, p->major);
    EXPECT_EQ(345u, p->middle);
    EXPECT_EQ(67u, p->last);
    EXPECT_EQ(1577836800, p->time);
    EXPECT_EQ(nullptr, p->next);
    qelo_event_release(e);  // frees the list through its destructor

    // Without a manager every family query fails: an empty reply.
    e = qelo_event_alloc(0);
    // The call still returns 0 without a manager; only the result is empty.
    EXPECT_EQ(0, sctrl_get_patterns_version(nullptr, e));
    EXPECT_EQ(nullptr, e->result);
    EXPECT_TRUE(log_.Contains("KxGetPatternProperty() failed = 0X"));
    qelo_event_release(e);
}

TEST_F(EngineVersions, EngineVersionReply)
{
    struct Case {
        bool library;
    } cases[] = {{false}, {true}};
    for (const Case &c : cases) {
        // Removed at the start of each case so the first case runs with no library present.
        unlink("libmolte.so");
        if (c.library) {
            Write("libmolte.so", "");
            SetMtime(dir_ / "libmolte.so", 1500000000);
        }
        // Taken before the call so a time stamped during the call can be bounded from both sides.
        time_t before = time(nullptr);
        qelo_event *e = qelo_event_alloc(0);
        ASSERT_NE(nullptr, e);
        EXPECT_EQ(0, sctrl_get_engine_version(e));
        const qelo_engine_version *v = static_cast<const qelo_engine_version *>(e->result);
        ASSERT_NE(nullptr, v);
        EXPECT_STREQ("MOLTE", v->name);
        EXPECT_EQ(12u, v->major);
        EXPECT_EQ(5u, v->minor);
        EXPECT_EQ(1234u, v->build);
        if (c.library) {
            // With the library present, the reply's time is the library's mtime.
            EXPECT_EQ(1500000000, v->time);
        } else {
            // Without the library, the time falls between the moments before and after the call,
            // that is, the current time.
            EXPECT_GE(v->time, (int64_t)before);
            EXPECT_LE(v->time, (int64_t)time(nullptr));
        }
        qelo_event_release(e);
    }
}

TEST(TavryClient, AsksThePrevalenceModuleForTheVersion)
{
    int old_mask = qelo_log_mask;
    // All log levels are enabled so the failure message is captured; the old mask is restored at
    // the end.
    qelo_log_mask = 255;
    qtest::LogCapture log;
    std::string version = "unchanged";
    // With no module registered the call fails and leaves the caller's string as it was.
    EXPECT_FALSE(TavryUtil::GetInstance()->GetVersion(version));
    EXPECT_EQ("unchanged", version);
    EXPECT_TRUE(log.Contains("[TAVRYUTIL] GetVersion: send_qelo_event_sync() failed, rc=0"));
    {
        qtest::ModuleTable table;
        int asked = 0;
        AnswerVersion(table, "3.0.1001", &asked);
        EXPECT_TRUE(TavryUtil::GetInstance()->GetVersion(version));
        EXPECT_EQ("3.0.1001", version);
        EXPECT_EQ(1, asked);
        // A module that answers nothing counts as a failed send.
        qtest::ModuleTable silent;
        // This handler returns success but sets no result, and GetVersion treats that as a
        // failure.
        silent.Add(QELO_EVENT_TAVRY, [](qelo_event *, void **, size_t *) { return 0; });
        EXPECT_FALSE(TavryUtil::GetInstance()->GetVersion(version));
    }
    // GetInstance returns the same object every time.
    EXPECT_EQ(TavryUtil::GetInstance(), TavryUtil::GetInstance());
    qelo_log_mask = old_mask;
}

}  // namespace
