/*
 * Loads the inventory engine library with dlopen in two rounds, resolves its exported functions,
 * and checks that each load begins uninitialised with empty counters. Within each round it
 * initialises the engine with stub helpers, makes one query, and reads the metrics expecting a
 * single miss. It then stops the engine, stores one more entry after the stop, and unloads the
 * library. The second round's single miss therefore shows that the stored entry did not survive
 * dlclose. The whole test runs in a temporary folder that holds a minimal settings file.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

#include "test_support.h"
#include "zqinv.h"

namespace {

// Used for both helper pointers, it only marks SHA1 as answered, which is enough for the query to
// succeed.
int Helper(metadata_input_s *, metadata_output_s *out, void *)
{
    out->resultFlags |= ZQINV_QUERY_SHA1;
    return 0;
}

// Discards every log message, so the engine's log output does not reach the test.
void Quiet(uint32_t, uint32_t, const char *, const char *, const char *, uint32_t) {}

template <typename F>
F Sym(void *h, const char *name)
{
    // A missing symbol is recorded as a failure but still returned as null, which the combined
    // assertion after the lookups then stops on.
    void *p = dlsym(h, name);
    EXPECT_NE(p, nullptr) << name;
    return reinterpret_cast<F>(p);
}

}  // namespace

TEST(ZqinvUnload, DlcloseUnloadsAndAReloadStartsAfresh)
{
    qtest::TempDir dir;
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    qtest::WriteFile(dir / "zqinveng.ini", "LogLevel = 3\n");

    for (int round = 0; round < 2; ++round) {
        void *h = dlopen(ZQINVENG_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(h, nullptr) << dlerror();
        auto reg = Sym<int (*)(zqinv_log_cb_t)>(h, "zqinv_register_log_cb");
        auto init = Sym<int (*)(metadata_query_fptrs_s *)>(h, "zqinv_init");
        auto status = Sym<int (*)()>(h, "zqinv_get_status");
        auto query = Sym<int (*)(metadata_input_s *, metadata_output_s *, void *)>(h, "zqinv_query");
        auto metrics = Sym<int (*)(zqinv_metrics_s *, uint32_t, uint32_t *)>(h, "zqinv_get_metrics");
        auto deinit = Sym<int (*)()>(h, "zqinv_deinit");
        auto update = Sym<int (*)(metadata_input_s *, metadata_output_s *)>(h, "zqinv_update_metadata");
        ASSERT_TRUE(reg && init && status && query && metrics && deinit && update);
        // Nothing but the zqinv_* functions is visible.
        EXPECT_EQ(dlsym(h, "_ZN12ZQINV_ENGINE4InitEP22metadata_query_fptrs_s"), nullptr);

        // 100 is the status the engine reports before zqinv_init in every round, including right
        // after a reload.
        EXPECT_EQ(status(), 100) << "round " << round << ": a reloaded engine starts uninitialised";
        EXPECT_EQ(reg(Quiet), 0);
        metadata_query_fptrs_s fptrs{Helper, Helper};
        EXPECT_EQ(init(&fptrs), 0);
        metadata_input_s in;
        memset(&in, 0, sizeof(in));
        in.filepath = "/unload/a";
        in.fileOperation = ZQINV_KEY_PATH;
        in.invOperation = ZQINV_INV_KEEP_IN_CACHE;
        in.queryFlags = ZQINV_QUERY_SHA1;
        metadata_output_s out;
        memset(&out, 0, sizeof(out));
        EXPECT_EQ(query(&in, &out, nullptr), 0);
        zqinv_metrics_s m;
        uint32_t copied = 0;
        EXPECT_EQ(metrics(&m, sizeof(m), &copied), 0);
        EXPECT_EQ(m.hashQuery, 1u) << "round " << round;
        EXPECT_EQ(m.hashMiss, 1u) << "round " << round << ": the cache of an unloaded engine is gone";
        // The host stops the engine before unloading it, as the metadata module does. A store after the
        // stop stays in the cache for as long as the library is loaded.
        EXPECT_EQ(deinit(), 0);
        memset(&out, 0, sizeof(out));
        out.resultFlags = ZQINV_QUERY_SHA1;
        EXPECT_EQ(update(&in, &out), 0);
        // RTLD_NOLOAD returns null only if no handle to the library remains loaded.
        EXPECT_EQ(dlclose(h), 0);
        EXPECT_EQ(dlopen(ZQINVENG_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr) << "still loaded after dlclose";
    }
    ASSERT_EQ(chdir(cwd), 0);
}
