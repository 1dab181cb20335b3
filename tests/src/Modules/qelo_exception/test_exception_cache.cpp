// The cache key of the exclusion module and its wait-set lock family, on their own.
#include <gtest/gtest.h>

#include <string>

#include "exception_cache.h"
#include "exception_cache_lock.h"
#include "test_support.h"

namespace {

// A key that cannot be built fails the test through EXPECT_TRUE, yet it is still returned so the
// comparison goes on.
ExceptionCacheKey Key(const char *path)
{
    ExceptionCacheKey k;
    EXPECT_TRUE(k.GenerateCacheKey(path));
    return k;
}

}  // namespace

TEST(ExceptionCacheKey, OrdersAsBytesShorterFirst)
{
    struct Case {
        const char *a, *b;
        bool less;
    };
    const Case cases[] = {
        {"/a", "/b", true},        {"/b", "/a", false},   {"/a", "/a/b", true}, {"/a/b", "/a", false},
        {"/a", "/a", false},       {"", "/a", true},      {"/\x7f", "/\xc3\xa9", true},  // bytes compare unsigned
    };
    // Keys compare byte by byte as unsigned, and a prefix sorts before any longer key. For
    // example, "/\x7f" < "/\xc3\xa9" because 0x7f < 0xc3, which a signed char comparison would
    // reverse.
    for (const Case &c : cases)
        EXPECT_EQ(c.less, Key(c.a) < Key(c.b)) << c.a << " < " << c.b;
}

TEST(ExceptionCacheKey, NullPathAndDump)
{
    qtest::LogCapture logs;
    ExceptionCacheKey k = Key("/bin/x");
    EXPECT_FALSE(k.GenerateCacheKey(nullptr));
    EXPECT_EQ("/bin/x", k.Path());  // unchanged
    std::string out;
    ExceptionCacheKey::Dump(k, true, out);
    EXPECT_EQ("path '/bin/x' is excluded", out);
    // Dump overwrites out rather than appending, as the second call shows.
    ExceptionCacheKey::Dump(k, false, out);
    EXPECT_EQ("path '/bin/x' is not excluded", out);
}

TEST(ExceptCacheCondLock, WaitNeedsAPredicateAndItsArgument)
{
    ExceptCachePThreadCondLock lock;
    int arg = 0;
    bool waited = true;
    CondWaitCallbacks_t none = {};
    // Wait returns 5 when the callbacks, the predicate or its argument are missing. With both
    // given, a predicate that is already false returns 0 at once and reports no wait. final_func
    // then gets false, which sets arg to 1.
    EXPECT_EQ(5, lock.Wait(&waited, &none));
    EXPECT_EQ(5, lock.Wait(&waited, nullptr));
    CondWaitCallbacks_t noArg = {[](void *) { return false; }, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr};
    EXPECT_EQ(5, lock.Wait(&waited, &noArg));
    CondWaitCallbacks_t ok = noArg;
    ok.predicate_arg = &arg;
    ok.final_func = [](void *a, bool w) { *static_cast<int *>(a) = w ? 2 : 1; };
    ok.final_arg = &arg;
    EXPECT_EQ(0, lock.Wait(&waited, &ok));
    EXPECT_FALSE(waited);
    EXPECT_EQ(1, arg);
    EXPECT_EQ(0, lock.Lock());
    EXPECT_EQ(0, lock.Unlock());
    EXPECT_EQ(0, lock.GetLastErrorCode());
}
