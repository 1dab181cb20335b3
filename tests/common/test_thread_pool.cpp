/*
 * Tests the thread-pool growth rule, the pool-mode choice from the ini value and ./amgblcfg.xml,
 * the mode predicates, the event destructor registry, and the defaults and field order of the
 * shared globals and context. The Adjust fixture fills a private GLib pool with tasks that block
 * until TearDown. That keeps the unprocessed count exactly where Prepare set it while
 * qelo_thread_pool_adjust reads it. Tests that change globals or the working directory save them
 * first and put them back at the end.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "qelo_common.h"
#include "qelo_common_test.h"
#include "test_support.h"

namespace {

// A pool of its own (no deliveries: its function only waits) to drive the growth rule by hand.
class Adjust : public ::testing::Test {
protected:
    // Blocks its thread until TearDown sets open_, so every pushed task stays busy. The loop
    // guards against spurious wakeups.
    static void Hold(gpointer, gpointer self)
    {
        Adjust *t = (Adjust *)self;
        g_mutex_lock(&t->mu_);
        while (!t->open_)
            g_cond_wait(&t->cond_, &t->mu_);
        g_mutex_unlock(&t->mu_);
    }
    void SetUp() override
    {
        g_mutex_init(&mu_);
        g_cond_init(&cond_);
        // An exclusive pool that starts with one thread; Prepare raises the limit to each case's
        // value.
        pool_ = g_thread_pool_new(Hold, this, 1, TRUE, NULL);
    }
    void TearDown() override
    {
        // open_ must be set and broadcast before the free, because g_thread_pool_free with wait
        // set joins the running tasks, which would otherwise block forever.
        g_mutex_lock(&mu_);
        open_ = true;
        g_cond_broadcast(&cond_);
        g_mutex_unlock(&mu_);
        g_thread_pool_free(pool_, FALSE, TRUE);
        g_cond_clear(&cond_);
        g_mutex_clear(&mu_);
    }
    // Sets the thread limit and makes `waiting` tasks wait unprocessed behind the busy threads.
    void Prepare(int threads, int waiting)
    {
        g_thread_pool_set_max_threads(pool_, threads, NULL);
        // pushed_ counts across calls, so a later case pushes only the difference: 8 + 3 = 11
        // tasks first, then 52 more to reach 60 + 3.
        for (; pushed_ < threads + waiting; pushed_++)
            g_thread_pool_push(pool_, GINT_TO_POINTER(1), NULL);
        // Waits until the threads have taken their tasks and exactly `waiting` remain queued.
        ASSERT_TRUE(qtest::WaitFor([&] { return (int)g_thread_pool_unprocessed(pool_) == waiting; }));
    }
    GThreadPool *pool_ = nullptr;
    GMutex mu_;
    GCond cond_;
    bool open_ = false;
    int pushed_ = 0;  // tasks pushed so far; each stays busy until TearDown
};

TEST_F(Adjust, GrowthRuleTable)
{
    struct Case {
        int threads, waiting, min, max, rc, after;
    } cases[] = {
        {8, 3, 8, 64, 1, 16},   // backlog: one step of 8
        {60, 3, 8, 64, 1, 64},  // a step stops at the bound
        {64, 3, 8, 64, 3, 64},  // at the bound with a backlog
    };
    // The cases share one pool and run in order, each raising the limit past the one before.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.threads);
        Prepare(c.threads, c.waiting);
        // With a backlog the limit rises by 8, clamped at max. 8 becomes 16 with rc 1; 60 + 8 = 68
        // is clamped to 64, also rc 1; already at 64 the limit stays and rc is 3.
        EXPECT_EQ(qelo_thread_pool_adjust(pool_, c.min, c.max), c.rc);
        EXPECT_EQ(g_thread_pool_get_max_threads(pool_), c.after);
    }
}

TEST(AdjustIdle, ShrinksWithoutABacklog)
{
    // The pool's function does nothing and no task is ever pushed, so the backlog is always zero
    // and only the shrinking branch applies.
    GThreadPool *pool = g_thread_pool_new([](gpointer, gpointer) {}, NULL, 8, TRUE, NULL);
    struct Case {
        int threads, min, max, rc, after;
    } cases[] = {
        {64, 8, 64, 2, 56},
        {12, 8, 32, 2, 8},
        {8, 8, 64, 0, 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.threads);
        g_thread_pool_set_max_threads(pool, c.threads, NULL);
        // Without a backlog the limit falls by 8 but not below min. 64 becomes 56 and 12 becomes 8
        // rather than 4, both with rc 2; already at min it stays with rc 0.
        EXPECT_EQ(qelo_thread_pool_adjust(pool, c.min, c.max), c.rc);
        EXPECT_EQ(g_thread_pool_get_max_threads(pool), c.after);
    }
    g_thread_pool_free(pool, FALSE, TRUE);
}

TEST(PoolMode, ChoiceFromIniAndStoredConfiguration)
{
    struct Case {
        int ini;
        const char *file;  // nullptr: no "./amgblcfg.xml"
        int mode;
    } cases[] = {
        {2, "<AmGlobalConfig threadPoolMode=\"1\"/>", 2},
        {0, "<AmGlobalConfig threadPoolMode=\"2\"/>", 2},
        {0, "<AmGlobalConfigV2 threadPoolMode=\"2\"/>", 2},  // the root name only has to begin so
        {0, "<AmGlobalConfig threadPoolMode=\"3\"/>", 1},
        {0, "<Other threadPoolMode=\"2\"/>", 1},
        {0, "<AmGlobalConfig threadPoolMode=\"two\"/>", 1},
        {0, "not xml at all <", 1},
        {0, nullptr, 1},
        {1, nullptr, 1},
        {3, "<AmGlobalConfig threadPoolMode=\"2\"/>", 2},  // an ini value other than 1 or 2 forces nothing
    };
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    int saved_mode = qelo_thread_pool_mode, saved_ini = qelo_thread_pool_mode_ini;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.ini) + " " + (c.file ? c.file : "(none)"));
        qtest::TempDir dir;
        if (c.file)
            qtest::WriteFile(dir / "amgblcfg.xml", c.file);
        // The configuration file is looked up in the working directory, so each case runs inside
        // its own temporary one.
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
        qelo_thread_pool_mode_ini = c.ini;
        // 7 is neither possible result, so the check below proves the call wrote the mode.
        qelo_thread_pool_mode = 7;
        // An ini of 1 or 2 wins outright. Otherwise a root whose name begins with AmGlobalConfig
        // and has threadPoolMode 2 gives 2. Anything else gives 1, including no file, other roots,
        // values 3 or "two", and unparsable text.
        qelo_thread_pool_mode_set_default();
        EXPECT_EQ(qelo_thread_pool_mode, c.mode);
        ASSERT_EQ(chdir(old), 0);
    }
    qelo_thread_pool_mode = saved_mode;
    qelo_thread_pool_mode_ini = saved_ini;
}

TEST(PoolMode, StoredConfigurationIsLogged)
{
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    int saved_mode = qelo_thread_pool_mode;
    qtest::TempDir dir;
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    {
        qtest::LogCapture cap;
        // The file is written after the capture starts, and one capture collects both the level-2
        // success line and the level-3 load failure.
        qtest::WriteFile(dir / "amgblcfg.xml", "<AmGlobalConfig threadPoolMode=\"2\"/>");
        qelo_thread_pool_mode_set_default();
        EXPECT_TRUE(cap.Contains("[zq_am/2] | Thread pool mode from config is 2 | qelo_common:"));
        EXPECT_TRUE(cap.Contains(":qelo_thread_pool_mode_get_from_config"));
        qtest::WriteFile(dir / "amgblcfg.xml", "<broken");
        qelo_thread_pool_mode_set_default();
        EXPECT_TRUE(cap.Contains("[zq_am/3] | Failed to load ./amgblcfg.xml"));
    }
    ASSERT_EQ(chdir(old), 0);
    qelo_thread_pool_mode = saved_mode;
}

TEST(PoolMode, Predicates)
{
    int saved_mode = qelo_thread_pool_mode, saved_ini = qelo_thread_pool_mode_ini;
    qelo_thread_pool_mode = 1;
    qelo_thread_pool_mode_ini = 0;
    // Only a valid mode other than the current one counts as a change, and only while ini is 0; an
    // ini of 1 or 2 pins the mode.
    EXPECT_TRUE(qelo_thread_pool_mode_changed(2));
    EXPECT_FALSE(qelo_thread_pool_mode_changed(1));
    EXPECT_FALSE(qelo_thread_pool_mode_changed(0));
    EXPECT_FALSE(qelo_thread_pool_mode_changed(3));
    qelo_thread_pool_mode_ini = 1;
    EXPECT_FALSE(qelo_thread_pool_mode_changed(2));
    qelo_thread_pool_mode_ini = 2;
    EXPECT_FALSE(qelo_thread_pool_mode_changed(2));
    qelo_thread_pool_mode = saved_mode;
    qelo_thread_pool_mode_ini = saved_ini;

    for (unsigned m = 0; m < 4; m++) {
        // Modes 0 to 2 are valid, but set accepts only 1 and 2.
        EXPECT_EQ(qelo_thread_pool_mode_valid(m), m < 3) << m;
        EXPECT_EQ(qelo_thread_pool_mode_set(m), m == 1 || m == 2) << m;
    }
    // Event source modes are valid from -1 to 2.
    for (int m = -2; m < 4; m++)
        EXPECT_EQ(qelo_event_source_mode_valid(m), m >= -1 && m <= 2) << m;
}

void PayloadFree(void *p) { free(p); }
void ResultFree(void *p) { free(p); }

TEST(DestructorRegistry, SetKeepsWhatAnEmptyArgumentLeaves)
{
    ASSERT_EQ(get_qelo_event_destructor(0x47d013), nullptr);
    EXPECT_EQ(set_qelo_event_destructor(0x47d013, PayloadFree, NULL), 0);
    // A NULL argument leaves the slot filled by the earlier call untouched, so both destructors
    // end up registered.
    EXPECT_EQ(set_qelo_event_destructor(0x47d013, NULL, ResultFree), 0);
    qelo_event_destructor *d = get_qelo_event_destructor(0x47d013);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->event_id, 0x47d013u);
    EXPECT_EQ(d->payload_destructor, &PayloadFree);
    EXPECT_EQ(d->result_destructor, &ResultFree);
    EXPECT_EQ(clear_qelo_event_destructor(0x47d013), 0);
    EXPECT_EQ(get_qelo_event_destructor(0x47d013), nullptr);
    // Clearing an id that is no longer registered still returns 0.
    EXPECT_EQ(clear_qelo_event_destructor(0x47d013), 0);
}

TEST(DataObjects, Defaults)
{
    EXPECT_EQ(qelo_started_time_us, 0u);
    // 536870912 is 512 * 1024 * 1024.
    EXPECT_EQ(qelo_mem_limit, 536870912);
    EXPECT_EQ(qelo_running_platform, 0);
    // Checked as one byte wide, not only as zero.
    EXPECT_EQ(sizeof(qelo_rthook_support), 1u);
    EXPECT_EQ(qelo_rthook_support, 0);
    EXPECT_EQ(qelo_running_on_zqva, 0);
    EXPECT_EQ(qelo_fips_mode_on, 0);
    EXPECT_EQ(qelo_rtscan_hook_fd, -1);
    EXPECT_EQ(qelo_bm_hook_fd, -1);
    EXPECT_EQ(qelo_fanotify_hook_fd, -1);
    EXPECT_EQ(qelo_thread_pool_mode_ini, 0);
    EXPECT_EQ(qelo_sync_process_tp_cnt, 8);
    EXPECT_EQ(qelo_sync_file_tp_cnt, 8);
    EXPECT_EQ(qelo_async_common_tp_cnt, 16);
    EXPECT_EQ(qelo_max_event, 5000);
}

// The command handler reads the context by field order; keep the statistics pairs in theirs.
TEST(ContextLayout, FieldOrder)
{
    size_t offs[] = {offsetof(qelo_ctx, running),
                     offsetof(qelo_ctx, pause_mutex),
                     offsetof(qelo_ctx, pause_cond),
                     offsetof(qelo_ctx, syncThreadPool),
                     offsetof(qelo_ctx, asyncThreadPool),
                     offsetof(qelo_ctx, singleThreadPool),
                     offsetof(qelo_ctx, coreQueue),
                     offsetof(qelo_ctx, counter_mutex),
                     offsetof(qelo_ctx, destructors),
                     offsetof(qelo_ctx, destructor_mutex),
                     offsetof(qelo_ctx, concurrentEventCount),
                     offsetof(qelo_ctx, dropEventCount),
                     offsetof(qelo_ctx, asyncThreadPoolStat),
                     offsetof(qelo_ctx, syncThreadPoolStat),
                     offsetof(qelo_ctx, singleThreadPoolStat),
                     offsetof(qelo_ctx, asyncCommonThreadPoolStat),
                     offsetof(qelo_ctx, syncProcessThreadPoolStat),
                     offsetof(qelo_ctx, syncFileThreadPoolStat),
                     offsetof(qelo_ctx, syncProcessThreadPool),
                     offsetof(qelo_ctx, syncFileThreadPool),
                     offsetof(qelo_ctx, asyncCommonThreadPool)};
    // Strictly rising offsets pin the declared order without pinning sizes or padding.
    for (size_t i = 1; i < sizeof offs / sizeof offs[0]; i++)
        EXPECT_LT(offs[i - 1], offs[i]) << i;
    // The two counters must be adjacent, with dropEventCount four bytes after
    // concurrentEventCount.
    EXPECT_EQ(offsetof(qelo_ctx, dropEventCount), offsetof(qelo_ctx, concurrentEventCount) + 4);
}

}  // namespace
