/*
 * Tests how SctrlHashSetConfig turns the AM configuration's flags, size limit and FIPS mode into
 * hash settings. It also tests how SctrlCalculateFileHashes and SctrlCalculateFileSHA1Hash fill a
 * scan result's hash buffers through a file I/O plug-in. Expected values come from Digest over the
 * file content, or over the path string for the path-based buffers. Present and Hex turn a result
 * into strings, so a whole set of buffers compares in one check. In hash_types_calculated, the
 * cases show MD5 as 1, SHA-1 as 2 and SHA-256 as 4, so a full run gives 7.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "file_ioplugin.h"
#include "qelo_am_config.h"
#include "qelo_common.h"
#include "qtn_fixture.h"
#include "scanctrl_hash_values.h"

namespace qtntest {
namespace {

// Adds nothing, so each test gets the fixture's loaded modules and default limits.
class HashValues : public QtnTest {};

// The hash buffers the result holds, by name.
std::string Present(const qelo_scan_result *r)
{
    // Lists the non-null buffers in a fixed order, each name followed by a space, so a FIPS run
    // gives "sha1 sha256 path d1 d2 " and no buffers give "".
    std::string s;
    for (auto [name, p] : {std::pair<const char *, const void *>{"md5 ", r->file_md5}, {"sha1 ", r->file_sha1},
                           {"sha256 ", r->file_sha256}, {"path ", r->file_hash_text_4},
                           {"d1 ", r->file_digest_1}, {"d2 ", r->file_digest_2}})
        if (p)
            s += name;
    return s;
}

// Formats raw bytes exactly as Digest does, so a 20-byte digest buffer compares directly with a
// SHA-1 hex string.
std::string Hex(const uint8_t *b, size_t n)
{
    std::string s;
    char two[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(two, sizeof two, "%02X", b[i]);
        s += two;
    }
    return s;
}

TEST_F(HashValues, SettingsFromTheConfiguration)
{
    struct Case {
        int flags, mb, fips;
        uint32_t enabled, wanted, bytes;
        bool warned;
    } cases[] = {
        {0x0f, 63, 0, 1, 7, 134217728u, true},   {0x0f, 513, 0, 1, 7, 134217728u, true},
        {0x0f, 0, 0, 1, 7, 134217728u, true},    {0x0f, 64, 0, 1, 7, 67108864u, false},
        {0x0f, 512, 0, 1, 7, 536870912u, false}, {0x0f, 128, 1, 1, 6, 134217728u, false},
        {0x0e, 128, 0, 0, 7, 134217728u, false}, {0x05, 128, 0, 1, 2, 134217728u, false},
        {0x03, 128, 1, 1, 0, 134217728u, false},
    };
    for (const Case &c : cases) {
        // Clears the log per row, so the warning check sees only this row's output.
        logs.Clear();
        qelo_fips_mode_on = c.fips;
        qelo_am_config *config = qelo_event_new_am_config();
        config->hash_flags = (uint8_t)c.flags;
        config->hash_max_file_size_mb = c.mb;
        SctrlHashConfig h;
        // Fills the struct with 0xA5, so a field SctrlHashSetConfig leaves unset shows a wrong
        // value rather than a lucky zero.
        memset(&h, 0xA5, sizeof h);
        SctrlHashSetConfig(config, &h);
        qelo_event_free_am_config(config);
        SCOPED_TRACE("flags " + std::to_string(c.flags) + " mb " + std::to_string(c.mb) + " fips " +
                     std::to_string(c.fips));
        EXPECT_EQ(h.hashValueCalEnabled, c.enabled);
        EXPECT_EQ(h.wantedHashTypes, c.wanted);
        EXPECT_EQ(h.maxHashFileSizeBytes, c.bytes);
        std::string warning = "[HashValues] Invalid am config maxHashFileSizeMB(" + std::to_string(c.mb) +
                              "), use HASH_VALUE_FILE_DEFAULT_SIZE_MB(128) instead";
        EXPECT_EQ(logs.Contains(warning), c.warned);
    }
    // Turns FIPS off again, since rows above switched it on.
    qelo_fips_mode_on = 0;
}

TEST_F(HashValues, RealFileThroughThePluginMatchesTheDigestToolsAndIsNotAskedTwice)
{
    std::string content = "hash me through the scan's own plug-in\n" + std::string(70000, 'x');
    std::string path = dir / "sample.bin";
    qtest::WriteFile(path, content);
    qelo_scan_result *r = Result(path);
    qtest::FileIoPlugin io(path);
    ASSERT_TRUE(io.ok());

    // Both digest buffers hold 20 raw bytes: d1 is the SHA-1 of the content, while d2 and the path
    // text are the SHA-1 of the path string.
    ASSERT_EQ(SctrlCalculateFileHashes(io.plugin(), r), 0);
    EXPECT_EQ(r->hash_types_calculated, 7u);
    ASSERT_EQ(Present(r), "md5 sha1 sha256 path d1 d2 ");
    EXPECT_EQ(std::string(r->file_md5), Digest("MD5", content));
    EXPECT_EQ(std::string(r->file_sha1), Digest("SHA1", content));
    EXPECT_EQ(std::string(r->file_sha256), Digest("SHA256", content));
    EXPECT_EQ(std::string(r->file_hash_text_4), Digest("SHA1", path));
    EXPECT_EQ(Hex(r->file_digest_1, 20), Digest("SHA1", content));
    EXPECT_EQ(Hex(r->file_digest_2, 20), Digest("SHA1", path));
    EXPECT_FALSE(io.Reads().empty()) << "the file is read through the scan's plug-in";

    // The second call finds every hash present, so it must read nothing and keep the same md5
    // pointer rather than allocate again.
    size_t reads = io.Reads().size();
    char *md5 = r->file_md5;
    EXPECT_EQ(SctrlCalculateFileHashes(io.plugin(), r), 0);
    EXPECT_EQ(io.Reads().size(), reads) << "hashes already there are not asked for again";
    EXPECT_EQ(r->file_md5, md5);
    EXPECT_EQ(r->hash_types_calculated, 7u);
}

TEST_F(HashValues, FipsModeLeavesMd5Out)
{
    std::string path = dir / "fips.bin";
    qtest::WriteFile(path, "abc");
    // Set before Result because Result derives hash_config when it is created, so the wanted types
    // already lack MD5.
    qelo_fips_mode_on = 1;
    qelo_scan_result *r = Result(path);
    EXPECT_EQ(r->hash_config.wantedHashTypes, 6u);
    qtest::FileIoPlugin io(path);
    ASSERT_EQ(SctrlCalculateFileHashes(io.plugin(), r), 0);
    EXPECT_EQ(r->hash_types_calculated, 6u);
    ASSERT_EQ(Present(r), "sha1 sha256 path d1 d2 ");
    EXPECT_EQ(std::string(r->file_sha256), Digest("SHA256", "abc"));
}

TEST_F(HashValues, SizeLimitIsInclusive)
{
    std::string path = dir / "ten.bin";
    qtest::WriteFile(path, "0123456789");
    // The size comes from r->file_size, set through Result, not from the file, so 11 is tested on
    // a 10-byte file.
    for (uint64_t size : {10u, 11u}) {
        qelo_scan_result *r = Result(path, kLocal, size);
        // Set on the result after Result, overriding the 128 MB derived from the configuration.
        r->hash_config.maxHashFileSizeBytes = 10;
        qtest::FileIoPlugin io(path);
        int rc = SctrlCalculateFileHashes(io.plugin(), r);
        if (size == 10) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(r->hash_types_calculated, 7u);
        } else {
            // 11 > 10 returns 2 before any read, so the limit passes a size equal to it and
            // refuses one byte more.
            EXPECT_EQ(rc, 2);
            EXPECT_TRUE(io.Reads().empty());
            EXPECT_EQ(r->hash_types_calculated, 0u);
            EXPECT_TRUE(logs.Contains("Skip calculating hashes: file size (11) > maxHashFileSizeBytes(10)"));
        }
    }
}

TEST_F(HashValues, Sha1OnlyForTheQuarantine)
{
    std::string path = dir / "q.bin";
    qtest::WriteFile(path, "quarantine me");
    qelo_scan_result *r = Result(path);
    qtest::FileIoPlugin io(path);
    // The SHA-1 call fills only the SHA-1 bit (2) and the four SHA-1 based buffers; MD5 and
    // SHA-256 stay null.
    ASSERT_EQ(SctrlCalculateFileSHA1Hash(io.plugin(), r), 0);
    EXPECT_EQ(r->hash_types_calculated, 2u);
    ASSERT_EQ(Present(r), "sha1 path d1 d2 ");
    EXPECT_EQ(std::string(r->file_sha1), Digest("SHA1", "quarantine me"));
    EXPECT_EQ(std::string(r->file_hash_text_4), Digest("SHA1", path));
    EXPECT_EQ(Hex(r->file_digest_1, 20), Digest("SHA1", "quarantine me"));
    EXPECT_EQ(Hex(r->file_digest_2, 20), Digest("SHA1", path));
}

// A failed step keeps a buffer only for a hash that is complete, so no zero-filled digest can pass for one.
TEST_F(HashValues, FailuresLeaveNoBufferWithoutItsHash)
{
    std::string path = dir / "f.bin";
    qtest::WriteFile(path, "some content");
    // module says whether the metadata module is loaded, failRead makes the plug-in's nth read
    // fail, and rc is the expected return: 5 without the module and 4 when a read fails.
    struct Case {
        const char *what;
        bool module;
        int failRead;
        int rc;
    } cases[] = {{"metadata module not loaded: the getters find nothing", false, 0, 5},
                 {"a read fails: the query fails", true, 1, 4}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Reloads per row, so each row runs with or without the metadata module as its case says.
        Unload();
        Load(c.module);
        qelo_scan_result *r = Result(path);
        r->file_md5 = static_cast<char *>(calloc(1, 33));  // a leftover without its bit
        qtest::FileIoPlugin io(path);
        if (c.failRead)
            io.FailRead(c.failRead);
        EXPECT_EQ(SctrlCalculateFileHashes(io.plugin(), r), c.rc);
        // Even the preplaced MD5 buffer is gone, since no bit vouched for it.
        EXPECT_EQ(r->hash_types_calculated, 0u);
        EXPECT_EQ(Present(r), "");
    }

    // Complete hashes of an earlier call stay when a later one fails.
    Unload();
    Load(true);
    qelo_scan_result *r = Result(path);
    qtest::FileIoPlugin io(path);
    // The SHA-1 step succeeds with the module loaded and sets bit 2; the module is then removed.
    ASSERT_EQ(SctrlCalculateFileSHA1Hash(io.plugin(), r), 0);
    Unload();
    Load(false);
    // The later failure returns 5 yet keeps the earlier SHA-1 bit and its four buffers.
    EXPECT_EQ(SctrlCalculateFileHashes(io.plugin(), r), 5);
    EXPECT_EQ(r->hash_types_calculated, 2u);
    EXPECT_EQ(Present(r), "sha1 path d1 d2 ");

    // A null plug-in or a null result returns 1 and logs the parameter error.
    EXPECT_EQ(SctrlCalculateFileHashes(nullptr, r), 1);
    EXPECT_EQ(SctrlCalculateFileHashes(io.plugin(), nullptr), 1);
    EXPECT_TRUE(logs.Contains("Invalid parameter for hash calculation"));
}

}  // namespace
}  // namespace qtntest
