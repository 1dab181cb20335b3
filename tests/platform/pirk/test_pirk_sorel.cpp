// The stand-in engine's cloud reputation queries: an object scripted with sorel=1, scanned by a context
// that holds a hook record, is looked up through the record's query by its SHA-1 and the bucket is freed.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "pirk_fixture.h"
#include "test_support.h"

using namespace pt;

namespace {

// Shared state for the test and the two free-function hooks: h is the record handed to the engine,
// answer is what Query returns, and the remaining fields capture the last query's arguments and
// count query and free calls.
struct Hooks {
    Kx_SOREL_HANDLE h{};
    int answer = 0;
    int queries = 0, frees = 0;
    void *engine = nullptr, *freed = nullptr;
    uint32_t kind = 0, length = 0;
    std::string data;
    int bucket = 0;
};
// Query and Free take no user pointer of their own, so they reach the current test's Hooks through
// this global, which SetUp sets and TearDown clears.
Hooks *g_hooks = nullptr;

// Records each call and returns no result bytes, but hands out the address of the record's bucket
// field as the bucket so the test can check that Free later receives that same pointer.
int Query(void *engine, uint32_t kind, const uint8_t *data, uint32_t length, uint8_t **result, uint32_t *result_length,
          uint32_t, void **bucket)
{
    Hooks &k = *g_hooks;
    k.queries++;
    k.engine = engine;
    k.kind = kind;
    k.length = length;
    k.data.assign(reinterpret_cast<const char *>(data), length);
    *result = nullptr;
    *result_length = 0;
    *bucket = &k.bucket;
    // The scripted answer is the return value; in the cases below -2 and -4 both give the object
    // status -66, while 0 leaves it at 0.
    return k.answer;
}

int Free(void *, void *bucket)
{
    g_hooks->frees++;
    g_hooks->freed = bucket;
    return 0;
}

class PirkSorel : public ::testing::Test {
protected:
    qtest::TempDir dir;
    Hooks hooks;
    void SetUp() override
    {
        ASSERT_EQ(0, pirk_test_control("reset"));
        g_hooks = &hooks;
        hooks.h.size = sizeof(Kx_SOREL_HANDLE);
        hooks.h.query = Query;
        hooks.h.free_bucket = Free;
        // Signature file the engine loads; each case builds its engine from this folder.
        WriteFile(dir / "zkr$wmn.100", "version 100\n");
    }
    void TearDown() override { g_hooks = nullptr; }
    int Scan(KxC ctx, const std::string &path, Recorder &rec)
    {
        rec.Install(ctx);
        KxScanDesc d{path.c_str(), path.c_str(), nullptr, KxRESTYPE_PATH};
        return KxScanResource(ctx, &d, nullptr);
    }
};

TEST_F(PirkSorel, ScriptedObjectsAreLookedUpByTheirSha1)
{
    struct Case {
        const char *name;
        std::string content;
        bool hooks;
        int answer;
        int queries;
        int status;
    } cases[] = {
        {"negative answer", "PIRK-TEST: sorel=1\nbody", true, -2, 1, -66},
        {"positive answer", "PIRK-TEST: sorel=1\nbody", true, 0, 1, 0},
        {"other errors too", "PIRK-TEST: sorel=1\nbody", true, -4, 1, -66},
        {"not scripted", "plain body", true, -2, 0, 0},
        {"no hook record", "PIRK-TEST: sorel=1\nbody", false, -2, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        hooks.queries = hooks.frees = 0;
        hooks.answer = c.answer;
        // A fresh engine per case, so a hook installed in one case cannot carry into the "no hook
        // record" case.
        KxC ctx = NewEngine(dir.path(), "zkr$wmn.");
        ASSERT_NE(nullptr, ctx);
        if (c.hooks) {
            ASSERT_EQ(0, KxSetConfigEx(ctx, KxCFG_SOREL_HOOK, &hooks.h));
        }
        std::string path = dir / "object";
        WriteFile(path, c.content);
        Recorder rec;
        ASSERT_EQ(0, Scan(ctx, path, rec));
        auto t1 = rec.Of("t1");
        ASSERT_EQ(1u, t1.size());
        EXPECT_EQ(c.status, t1[0].status);
        EXPECT_EQ(c.queries, hooks.queries);
        EXPECT_EQ(c.queries, hooks.frees);
        // A query must pass the context itself as engine, kind 1 and a 20-byte payload equal to
        // the content's SHA-1, and must be followed by a free of the bucket it returned.
        if (c.queries) {
            EXPECT_EQ(static_cast<void *>(ctx), hooks.engine);
            EXPECT_EQ(1u, hooks.kind);
            EXPECT_EQ(20u, hooks.length);
            EXPECT_EQ(Sha1(c.content), hooks.data);
            EXPECT_EQ(static_cast<void *>(&hooks.bucket), hooks.freed);
        }
        KxQuit(ctx);
    }
}

}  // namespace
