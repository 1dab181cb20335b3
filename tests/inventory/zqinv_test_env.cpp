/*
 * Implements the shared engine fixture and the two scripted helpers. The engine calls these
 * helpers through the fptrs table, and they read and record through one process-wide HelperScript
 * under its mutex. SetUp registers the log sink once, moves into a fresh temporary folder, resets
 * the script, and stops the engine and empties its caches. It then writes the default settings and
 * initialises the engine. TearDown releases any latch before stopping the engine, so a helper that
 * is still waiting cannot hold up zqinv_deinit.
 */
#include "zqinv_test_env.h"

#include <climits>
#include <memory>

namespace zqtest {

// The settings tests restore this file after changing levels so that later checks start from
// LogLevel 4.
const char *const kDefaultIni = "LogEnable = 1\nLogLevel = 4\nProfilingEnable = 0\nCacheCapacity = 4096\n";

HelperScript &Script()
{
    // A function-local static, so both helpers and every test share the same script.
    static HelperScript s;
    return s;
}

int HashHelper(metadata_input_s *in, metadata_output_s *out, void *ctx)
{
    HelperScript &s = Script();
    // A unique_lock is used because the latch wait below must release the mutex while it sleeps
    // and reacquire it afterwards.
    std::unique_lock<std::mutex> g(s.mu);
    EXPECT_NE(ctx, nullptr);
    if (ctx) {
        // 42 is the value of EngineTest::context that Query passes to zqinv_query.
        EXPECT_EQ(*static_cast<int *>(ctx), 42);
    }
    ++s.hashCalls;
    std::string path = in->filepath ? in->filepath : "";
    s.hashPaths.push_back(path);
    s.hashFlagsSeen.push_back(out->resultFlags);
    if (!s.blockPath.empty() && path == s.blockPath) {
        ++s.blockedNow;
        s.cv.wait(g, [&] { return s.released; });
        --s.blockedNow;
    }
    if (s.hashRc != 0)
        return s.hashRc;
    // Only data that was asked for and not already present is filled in. For example, asking for
    // SHA1 and MD5 with SHA1 already set writes only MD5.
    uint32_t want = in->queryFlags & ~out->resultFlags;
    static const uint32_t digests[] = {ZQINV_QUERY_SHA1, ZQINV_QUERY_SHA256, ZQINV_QUERY_MD5, ZQINV_QUERY_PATH_SHA1};
    for (uint32_t bit : digests) {
        if (!(want & bit))
            continue;
        // Each digest is filled with a byte that depends on the path and the bit, so tests can
        // tell different paths and different data apart.
        uint8_t b = DigestByte(in->filepath, bit);
        if (bit == ZQINV_QUERY_SHA1)
            memset(out->sha1, b, sizeof(out->sha1));
        if (bit == ZQINV_QUERY_SHA256)
            memset(out->sha256, b, sizeof(out->sha256));
        if (bit == ZQINV_QUERY_MD5)
            memset(out->md5, b, sizeof(out->md5));
        if (bit == ZQINV_QUERY_PATH_SHA1)
            memset(out->pathSha1, b, sizeof(out->pathSha1));
        out->resultFlags |= bit;
    }
    if (want & ZQINV_QUERY_FILE_SIZE) {
        out->fileSize = s.helperSize;
        out->resultFlags |= ZQINV_QUERY_FILE_SIZE;
    }
    if (want & ZQINV_QUERY_MTIME) {
        out->modificationTime = s.helperMtime;
        out->resultFlags |= ZQINV_QUERY_MTIME;
    }
    if (s.giveSigners) {
        // The previous list is freed before it is replaced. With an empty script the count becomes
        // 0 and signers stays null.
        delete[] out->signers;
        out->signers = nullptr;
        out->signerCount = (uint32_t)s.signers.size();
        if (!s.signers.empty()) {
            out->signers = new zqinv_signer_name_t[s.signers.size()];
            memset(out->signers, 0, s.signers.size() * sizeof(zqinv_signer_name_t));
            for (size_t i = 0; i < s.signers.size(); ++i)
                snprintf(out->signers[i], sizeof(zqinv_signer_name_t), "%s", s.signers[i].c_str());
        }
        out->resultFlags |= ZQINV_QUERY_SIGNER_LIST;
    }
    if (s.giveFeedback) {
        out->feedback = 1;
        out->resultFlags |= ZQINV_QUERY_FEEDBACK;
    }
    return 0;
}

int FileTypeHelper(metadata_input_s *, metadata_output_s *out, void *ctx)
{
    HelperScript &s = Script();
    std::lock_guard<std::mutex> g(s.mu);
    EXPECT_NE(ctx, nullptr);
    ++s.typeCalls;
    if (s.typeRc != 0)
        return s.typeRc;
    // Fixed values that tests compare with the file type returned by the engine.
    out->fileTypeMajor = 7;
    out->fileTypeMinor = 9;
    out->resultFlags |= ZQINV_QUERY_FILE_TYPE;
    return 0;
}

void EngineTest::SetUp()
{
    // Registered on the first SetUp only, and kept for the rest of the process.
    static bool registered = false;
    if (!registered) {
        ASSERT_EQ(zqinv_register_log_cb(LogSink::Callback), 0);
        registered = true;
    }
    char buf[PATH_MAX];
    ASSERT_NE(getcwd(buf, sizeof(buf)), nullptr);
    oldCwd = buf;
    dir = std::make_unique<qtest::TempDir>();
    ASSERT_EQ(chdir(dir->path().c_str()), 0);
    Script().Reset();
    // Stopping the engine before flushing both caches and resetting capacity 1 to 4096 gives each
    // test empty caches regardless of what the previous test did.
    zqinv_deinit();
    zqinv_flush_cache(0);
    zqinv_flush_cache(1);
    zqinv_set_cache_capacity(1, 4096);
    qtest::WriteFile(dir->path() + "/zqinveng.ini", kDefaultIni);
    // Cleared so the test sees only messages from this init onwards.
    LogSink::Get().Clear();
    ASSERT_EQ(zqinv_init(&fptrs), 0);
}

void EngineTest::TearDown()
{
    // Wakes any helper waiting on the latch, so the engine's own threads can finish before deinit.
    Script().Release();
    zqinv_deinit();
    zqinv_flush_cache(0);
    zqinv_flush_cache(1);
    // oldCwd is still empty when SetUp failed before reading the working folder, and then there is
    // nothing to change back to.
    if (!oldCwd.empty()) {
        EXPECT_EQ(chdir(oldCwd.c_str()), 0);
    }
    dir.reset();
}

int EngineTest::Reinit(const std::string &ini)
{
    // The engine reads zqinveng.ini only at init, so it is stopped before the file is rewritten.
    zqinv_deinit();
    qtest::WriteFile(dir->path() + "/zqinveng.ini", ini);
    return zqinv_init(&fptrs);
}

}  // namespace zqtest
