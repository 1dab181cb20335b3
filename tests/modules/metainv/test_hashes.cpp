// Hashes and file types computed by the metadata module's helpers, as a client sees them, and the hash
// size limit that the VM configuration sets.
#include <stdlib.h>
#include <string.h>

#include "file_ioplugin.h"
#include "metainv_fixture.h"
#include "pirk_test.h"
#include "qelo_am_config.h"
#include "qelo_log.h"

using namespace mtest;

namespace {

// Requests all three content digests; the expected flag values in the cases below are compared
// against this request after masking with 0x2e.
const uint32_t kContent = ZQINV_QUERY_MD5 | ZQINV_QUERY_SHA1 | ZQINV_QUERY_SHA256;

// Builds deterministic non-text content: byte i is (i*31+7) truncated to char, so i=0 gives 7, i=1
// gives 38 and i=9 gives 286, stored as 30. Because 31 is odd, the pattern repeats every 256
// bytes.
std::string Bytes(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = (char)(i * 31 + 7);
    return s;
}

// One digest scenario: the query bits sent, whether FIPS mode is on, and the masked flag bits the
// answer must carry.
struct DigestCase {
    const char *name;
    size_t size;
    uint32_t asked;
    bool fips;
    uint32_t expected;  // hash bits of the answer
};

class DigestTest : public MetaInvTest, public ::testing::WithParamInterface<DigestCase> {};

}  // namespace

TEST_F(MetaInvTest, EmptyFileGivesTheDigestsOfEmptyInput)
{
    // Loads the module with its default arguments before any file is created or queried.
    Load();
    std::string path = File("empty", "");
    Queried q = Query(path, kContent);
    ASSERT_EQ(q.rc, 0);
    EXPECT_EQ(q.flags() & 0x2e, 0x0eu);
    char md5[33], sha1[41], sha256[65];
    ASSERT_EQ(q.util->GetFileMD5String(md5, sizeof(md5)), 0);
    ASSERT_EQ(q.util->GetFileSHA1String(sha1, sizeof(sha1)), 0);
    ASSERT_EQ(q.util->GetFileSHA256String(sha256, sizeof(sha256)), 0);
    // These are the standard MD5, SHA-1 and SHA-256 digests of zero bytes, in upper-case hex.
    EXPECT_STREQ(md5, "D41D8CD98F00B204E9800998ECF8427E");
    EXPECT_STREQ(sha1, "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
    EXPECT_STREQ(sha256, "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
}

TEST_P(DigestTest, OnePassFillsEveryContentDigestWhateverWasAsked)
{
    const DigestCase &c = GetParam();
    // The FIPS global is set before Load, so it is already in place when the module comes up.
    qelo_fips_mode_on = c.fips ? 1 : 0;
    Load();
    std::string content = Bytes(c.size);
    std::string path = File(std::string("f_") + c.name, content);
    Queried q = Query(path, c.asked);
    ASSERT_EQ(q.rc, 0);
    EXPECT_EQ(q.flags() & 0x2e, c.expected);
    const metadata_output_s &a = q.util->Answer();
    // Only the digests that the expected bits say were filled are checked, each against an
    // independent digest of the same bytes. The path digest is taken over the path text, not the
    // file content.
    if (c.expected & ZQINV_QUERY_SHA1) {
        EXPECT_EQ(Hex(a.sha1, 20), Digest("SHA1", content));
    }
    if (c.expected & ZQINV_QUERY_SHA256) {
        EXPECT_EQ(Hex(a.sha256, 32), Digest("SHA256", content));
    }
    if (c.expected & ZQINV_QUERY_MD5) {
        EXPECT_EQ(Hex(a.md5, 16), Digest("MD5", content));
    }
    if (c.expected & ZQINV_QUERY_PATH_SHA1) {
        EXPECT_EQ(Hex(a.pathSha1, 20), Digest("SHA1", path));
        EXPECT_TRUE(logs.Contains("[HASH] Calculate file path SHA1: " + path + " (" + std::to_string(path.size()) + ")"));
    }
    if (c.fips) {
        // No MD5 in FIPS mode: zeros and an empty text, reported as success.
        unsigned char md5[16];
        // Filling with 0xee first means an all-zero result proves the call wrote zeros, not that
        // the buffer was left as it was.
        memset(md5, 0xee, sizeof(md5));
        EXPECT_EQ(q.util->GetFileMD5(md5, sizeof(md5)), 0);
        EXPECT_EQ(Hex(md5, 16), std::string(32, '0'));
        // Starting the text as "x" makes the empty-string check prove that the call overwrote it.
        char text[33] = "x";
        EXPECT_EQ(q.util->GetFileMD5String(text, sizeof(text)), 0);
        EXPECT_STREQ(text, "");
    }
}

// Each case's name becomes the test name, so the names must be unique and usable as identifiers.
INSTANTIATE_TEST_SUITE_P(
    Queries, DigestTest,
    ::testing::Values(DigestCase{"path_only", 10000, ZQINV_QUERY_PATH_SHA1, false, 0x2e},
                      DigestCase{"sha256_only", 4096, ZQINV_QUERY_SHA256, false, 0x0e},
                      DigestCase{"md5_fips", 5000, ZQINV_QUERY_MD5, true, 0x06},
                      DigestCase{"all_fips", 1, kContent | ZQINV_QUERY_PATH_SHA1, true, 0x26}),
    [](const ::testing::TestParamInfo<DigestCase> &i) { return std::string(i.param.name); });

TEST_F(MetaInvTest, CallersPlugInIsReadFromTheStartLeftAtOffsetZeroAndNotFreed)
{
    Load();
    std::string content = Bytes(9000);
    std::string path = File("plugged", content);
    qtest::FileIoPlugin plugin(path);
    ASSERT_TRUE(plugin.ok());
    uint32_t pos = 0;
    // Moves the caller's plug-in to offset 1234 first, so a matching whole-file SHA-1 shows the
    // module seeks back to the start before reading.
    ASSERT_EQ(plugin.plugin()->cf_Seek(plugin.plugin()->priv, 1234, &pos, 0), 0);
    Queried q = Query(path, ZQINV_QUERY_SHA1, 0, 0, plugin.plugin());
    ASSERT_EQ(q.rc, 0);
    EXPECT_EQ(Hex(q.util->Answer().sha1, 20), Digest("SHA1", content));
    // After the query the plug-in must be back at offset 0 and not released, because the caller
    // still owns it.
    EXPECT_EQ(plugin.Position(), 0);
    EXPECT_EQ(plugin.Frees(), 0);
    // Every read the module makes asks for exactly 4096 bytes, so a 9000-byte file takes at least
    // three reads.
    for (uint32_t n : plugin.Reads()) {
        EXPECT_EQ(n, 4096u);
    }
}

TEST_F(MetaInvTest, ReadFailingMidFileLeavesNoResultBits)
{
    Load();
    std::string path = File("broken", Bytes(10000));
    qtest::FileIoPlugin plugin(path);
    // Makes the plug-in fail a read partway through; 10000 bytes need more than two 4096-byte
    // reads.
    plugin.FailRead(2);
    Queried q = Query(path, kContent, 0, 0, plugin.plugin());
    // The client sees 4 while the module logs rc=1, and no digest bits survive the failed read.
    EXPECT_EQ(q.rc, 4);
    EXPECT_EQ(q.flags() & 0x2e, 0u);
    EXPECT_TRUE(logs.Contains("[METAINV] zqinv_query rc=1"));
    EXPECT_TRUE(logs.Contains("[HashValues] Read file content failed: rc=-1, file=" + path));
    // The offset is still restored to 0 on the failure path.
    EXPECT_EQ(plugin.Position(), 0);
}

TEST_F(MetaInvTest, UnopenableFileWithoutPlugInGivesResultThreeAndNoBits)
{
    Load();
    // Without a plug-in and with a path that cannot be opened, no hash is attempted and no bits
    // are set.
    Queried q = Query((dir / "missing"), kContent);
    EXPECT_EQ(q.rc, 4);
    EXPECT_EQ(q.flags(), 0u);
    EXPECT_TRUE(logs.Contains("Invalid IOPlugin for Hash calculation"));
}

// One file-type scenario: the content, an optional control line, and the result, type pair and bit
// that must follow. Unrecognised content reports -2/-2 with success, while an engine failure
// reports -1/-1 and clears the bit.
struct TypeCase {
    const char *name;
    std::string content;
    const char *fail;  // stand-in engine script line, or ""
    int rc, major, minor;
    bool bit;
};

class FileTypeTest : public MetaInvTest, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(FileTypeTest, TypesComeFromAContextClonedByTheScanControlModule)
{
    const TypeCase &c = GetParam();
    Load();
    // An empty control string means the engine runs without any injected failure.
    if (*c.fail) {
        ASSERT_EQ(pirk_test_control(c.fail), 0);
    }
    std::string path = File(std::string("t_") + c.name, c.content);
    Queried q = Query(path, ZQINV_QUERY_FILE_TYPE);
    EXPECT_EQ(q.rc, c.rc);
    EXPECT_EQ(q.util->Answer().fileTypeMajor, c.major);
    EXPECT_EQ(q.util->Answer().fileTypeMinor, c.minor);
    EXPECT_EQ((q.flags() & ZQINV_QUERY_FILE_TYPE) != 0, c.bit);
    int major = 0, minor = 0;
    // GetFileType returns 0 only when the answer carries the file-type bit, and 1 otherwise.
    EXPECT_EQ(q.util->GetFileType(&major, &minor), c.bit ? 0 : 1);
    if (c.rc != 0) {
        EXPECT_TRUE(logs.Contains("[METAINV] zqinv_query rc=1"));
    }
    EXPECT_TRUE(logs.Contains("[SCAN]>>Receive Event: QELO_EVENT_SCANENGINE_CLONE_KxC"));
}

INSTANTIATE_TEST_SUITE_P(
    Types, FileTypeTest,
    ::testing::Values(TypeCase{"pdf", "%PDF-1.4\n", "", 0, 6015, -1, true},
                      TypeCase{"unknown", std::string("\x01\x02\x03\x04", 4), "", 0, -2, -2, true},
                      TypeCase{"engine_fails", "%PDF-1.4\n", "fail KxResourceDataType -5 1", 4, -1, -1, false}),
    [](const ::testing::TestParamInfo<TypeCase> &i) { return std::string(i.param.name); });

TEST_F(MetaInvTest, WithoutTheScanControlModuleNoContextIsFound)
{
    // The false argument loads the module without scan control, so no context is available for
    // typing.
    Load("", false);
    Queried q = Query(File("doc.pdf", "%PDF-1.4\n"), ZQINV_QUERY_FILE_TYPE);
    EXPECT_EQ(q.rc, 4);
    EXPECT_EQ(q.flags(), 0u);
    EXPECT_TRUE(logs.Contains("Invalid kxc for file type calculation"));
}

namespace {

// A VM configuration with n configurations of the given sizes (MB; INT32_MIN leaves the pointer empty).
qelo_vm_config *Vm(std::vector<int> sizes)
{
    qelo_vm_config *vm = qelo_event_new_vm_config("0000-0000-0000", (int)sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i) {
        // A skipped slot leaves that configuration pointer null, which the limit lookup must pass
        // over.
        if (sizes[i] == INT32_MIN)
            continue;
        vm->am_config[i] = qelo_event_new_am_config();
        vm->am_config[i]->hash_max_file_size_mb = sizes[i];
    }
    return vm;
}

struct LimitCase {
    const char *name;
    std::vector<int> sizes;
    // Each pair writes realtime_scan_index[slot] = index. The manual and schedule indexes are set
    // directly.
    std::vector<std::pair<int, uint8_t>> realtime;  // slot, index
    uint8_t manual, schedule;
    const char *expected;
};

class HashLimitTest : public MetaInvTest, public ::testing::WithParamInterface<LimitCase> {};

}  // namespace

TEST_P(HashLimitTest, FirstUsableConfigurationSetsTheLimit)
{
    const LimitCase &c = GetParam();
    // With exactly one published VM configuration, exactly one limit line is logged.
    Load("", false);  // scan control's own configuration would publish one more limit
    qelo_vm_config *vm = Vm(c.sizes);
    for (auto &s : c.realtime)
        vm->realtime_scan_index[s.first] = s.second;
    vm->manual_scan_index = c.manual;
    vm->schedule_scan_index = c.schedule;
    PublishVmConfig(vm);
    EXPECT_EQ(logs.Matching("[METAINV] Hash Size Limit is ").size(), 1u);
    EXPECT_TRUE(logs.Contains(std::string("[METAINV] Hash Size Limit is ") + c.expected + " |")) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Configurations, HashLimitTest,
    ::testing::Values(
        // Slot 3 names a configuration that does not exist and is skipped; slot 9 decides.
        LimitCase{"realtime", {64, 256}, {{3, 2}, {9, 1}, {20, 0}}, 0, 0, "268435456"},
        LimitCase{"no_wrap", {4096}, {{0, 0}}, 255, 255, "4294967296"},
        LimitCase{"all_none", {64, 32}, {}, 255, 255, "134217728"},
        LimitCase{"manual", {64, 32}, {}, 1, 0, "33554432"},
        LimitCase{"scheduled", {64, 32}, {}, 255, 1, "33554432"},
        LimitCase{"zero_takes_default", {0}, {{5, 0}}, 255, 255, "134217728"},
        LimitCase{"empty_pointer", {INT32_MIN, 8}, {{5, 0}}, 1, 255, "8388608"}),
    [](const ::testing::TestParamInfo<LimitCase> &i) { return std::string(i.param.name); });

TEST_F(MetaInvTest, FilesAboveTheLimitAreSkippedUnlessTheQueryIgnoresIt)
{
    Load();
    // One configuration of 1 MB, chosen by the manual index, sets the limit to 1048576 bytes.
    qelo_vm_config *vm = Vm({1});
    vm->manual_scan_index = 0;
    PublishVmConfig(vm);
    std::string at = File("at_limit", Bytes(1048576));
    std::string above = File("above_limit", Bytes(1048577));

    // A file of exactly the limit is hashed, so the comparison lets equal sizes through.
    Queried q = Query(at, ZQINV_QUERY_SHA1);
    EXPECT_EQ(q.rc, 0);
    EXPECT_TRUE(q.flags() & ZQINV_QUERY_SHA1);

    // One byte over the limit is skipped with rc 0 and no bits, not reported as an error.
    q = Query(above, ZQINV_QUERY_SHA1);
    EXPECT_EQ(q.rc, 0);
    EXPECT_EQ(q.flags(), 0u);
    EXPECT_TRUE(logs.Contains("[METAINV] skip file " + above + "(size=1048577, limit=1048576)"));

    q = Query(above, ZQINV_QUERY_SHA1, 0, METAINV_OPTION_IGNORE_SIZE_LIMIT);
    EXPECT_EQ(q.rc, 0);
    EXPECT_EQ(Hex(q.util->Answer().sha1, 20), Digest("SHA1", Bytes(1048577)));
}

TEST_F(MetaInvTest, ModuleExportsOnlyItsPlugInFunctionsAndTheirRecordIsWhole)
{
    Load();
    // The internal read and seek callbacks are not exported; only the create and free entry points
    // are looked up.
    EXPECT_EQ(ModuleSymbol("ioplugin_read"), nullptr);
    EXPECT_EQ(ModuleSymbol("ioplugin_seek"), nullptr);
    auto create = reinterpret_cast<qelo_ioplugin *(*)(const char *)>(ModuleSymbol("CreateMetaInvIOPlugin"));
    auto release = reinterpret_cast<void (*)(qelo_ioplugin *)>(ModuleSymbol("FreeMetaInvIOPlugin"));
    ASSERT_NE(create, nullptr);
    ASSERT_NE(release, nullptr);

    EXPECT_EQ(create(nullptr), nullptr);
    EXPECT_TRUE(logs.Contains("Invalid parameter"));
    EXPECT_EQ(create((dir / "absent").c_str()), nullptr);
    EXPECT_TRUE(logs.Contains("open(" + (dir / "absent") + ") failed"));

    std::string path = File("seven", "1234567");
    qelo_ioplugin *p = create(path.c_str());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->size, 72u);
    EXPECT_EQ(p->cf_SetSize, nullptr);
    EXPECT_EQ(p->cf_Replace, nullptr);
    EXPECT_EQ(p->cf_GetAttrEx, nullptr);
    EXPECT_EQ(p->cf_Free, nullptr);
    EXPECT_EQ(p->cf_GetSizeEx, nullptr);
    int32_t size = 0;
    ASSERT_EQ(p->cf_GetSize(p->priv, &size), 0);
    EXPECT_EQ(size, 7);
    uint32_t pos = 0;
    // After seeking to offset 3 of "1234567", an 8-byte read returns only the remaining 4 bytes.
    ASSERT_EQ(p->cf_Seek(p->priv, 3, &pos, 0), 0);
    char buf[8] = {0};
    uint32_t n = 0;
    ASSERT_EQ(p->cf_Read(p->priv, buf, sizeof(buf), &n), 0);
    EXPECT_EQ(std::string(buf, n), "4567");
    uint32_t written = 0;
    EXPECT_EQ(p->cf_Write(p->priv, "x", 1, &written), -1);  // read-only
    release(p);
    // Releasing null must be tolerated without a crash.
    release(nullptr);
}
