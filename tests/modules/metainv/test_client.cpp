// The metadata query client's own rules: its getters, the flag mapping, the answers it gives without the
// module, and the process chain that this build answers with nothing.
#include <string.h>

#include <cjson/cJSON.h>

#include "metainv_fixture.h"

using namespace mtest;

// Getter codes as used here: 0 means copied, 1 means not computed, and 2 means no buffer or a
// buffer too small. Text needs 64 digits plus a NUL, so 64 bytes gives 2 and 65 gives 0; raw
// SHA-256 needs 32 bytes, so 31 gives 2.
TEST_F(MetaInvTest, DigestTextsNeedRoomForEveryDigitAndTheNul)
{
    Load();
    std::string path = File("text", "abc");
    Queried q = Query(path, ZQINV_QUERY_SHA256);
    ASSERT_EQ(q.rc, 0);
    char text[65];
    memset(text, 'x', sizeof(text));
    EXPECT_EQ(q.util->GetFileSHA256String(text, 64), 2);
    EXPECT_EQ(q.util->GetFileSHA256String(nullptr, 65), 2);
    ASSERT_EQ(q.util->GetFileSHA256String(text, 65), 0);
    EXPECT_EQ(std::string(text), Digest("SHA256", "abc"));
    EXPECT_EQ(text[64], '\0');
    unsigned char raw[32];
    EXPECT_EQ(q.util->GetFileSHA256(raw, 31), 2);
    EXPECT_EQ(q.util->GetFileSHA256(raw, 32), 0);
    EXPECT_EQ(Hex(raw, 32), Digest("SHA256", "abc"));
    // Not asked, not computed: the size and the signers are absent.
    uint64_t size = 0;
    // Only ZQINV_QUERY_SHA256 was asked for, so these getters report 1.
    EXPECT_EQ(q.util->GetFileSize(&size), 1);
    std::list<std::string> signers;
    EXPECT_EQ(q.util->GetFileSignerList(&signers), 1);
}

TEST(MetaInvClient, HashFlagsOfTheScanConfigurationMapToQueryFlags)
{
    // Each configuration bit maps on its own: 1 maps to 0x08, 2 to the two bits 0x22, and 4 to
    // 0x04. Seven combines all three, 0x08|0x22|0x04 = 0x2e.
    struct {
        uint32_t am, query;
    } cases[] = {{0, 0}, {1, 0x08}, {2, 0x22}, {4, 0x04}, {7, 0x2e}};
    for (auto &c : cases)
        EXPECT_EQ(AMHashFlagToMetaInvHashFlag(c.am), c.query) << c.am;
}

TEST_F(MetaInvTest, WithoutTheModuleQueriesComeBackEmpty)
{
    // Only the dispatcher is loaded. QueryMeta still returns 0, but every getter, including the
    // cache check, reports 1.
    Load("", false, false);
    Queried q = Query(File("nobody", "x"), ZQINV_QUERY_SHA1 | ZQINV_QUERY_SHA256 | ZQINV_QUERY_MD5 |
                                                ZQINV_QUERY_PATH_SHA1 | ZQINV_QUERY_FILE_SIZE | ZQINV_QUERY_FILE_TYPE);
    EXPECT_EQ(q.rc, 0);
    unsigned char raw[32];
    char text[65];
    uint64_t size;
    int major, minor;
    std::list<std::string> signers;
    EXPECT_EQ(q.util->GetFileSize(&size), 1);
    EXPECT_EQ(q.util->GetFileSHA1(raw, sizeof(raw)), 1);
    EXPECT_EQ(q.util->GetFileSHA256(raw, sizeof(raw)), 1);
    EXPECT_EQ(q.util->GetFileMD5(raw, sizeof(raw)), 1);
    EXPECT_EQ(q.util->GetFilePathSHA1(raw, sizeof(raw)), 1);
    EXPECT_EQ(q.util->GetFileSHA1String(text, sizeof(text)), 1);
    EXPECT_EQ(q.util->GetFileSHA256String(text, sizeof(text)), 1);
    EXPECT_EQ(q.util->GetFileMD5String(text, sizeof(text)), 1);
    EXPECT_EQ(q.util->GetFilePathSHA1String(text, sizeof(text)), 1);
    EXPECT_EQ(q.util->GetFileSignerList(&signers), 1);
    EXPECT_EQ(q.util->GetFileType(&major, &minor), 1);
    EXPECT_EQ(q.util->GetCacheExistence(), 1);
}

TEST_F(MetaInvTest, ProcessTableQueriesFindNothingAndTheChainIsEmpty)
{
    Load();
    MetaInvUtil util;
    bool enabled = false;
    // The enable check returns 4 yet still sets enabled to true. The parent tree starts with 3
    // entries and must come back cleared.
    EXPECT_EQ(util.IsProcessInfoTableEnable(&enabled), 4);
    EXPECT_TRUE(enabled);
    MetaUtilProcessData_t data;
    InitMetaUtilProcessData(&data);
    EXPECT_EQ(util.GetActiveProcessMeta(1, &data), 1);
    std::vector<MetaUtilProcessData_t> tree(3);
    EXPECT_EQ(util.GetActiveProcessParentTree(1, &tree), 1);
    EXPECT_TRUE(tree.empty());

    // Pid 0 is rejected with a null result and a log line. Pid 1 gets an object whose chain array
    // is empty, because the meta lookup for it fails.
    EXPECT_EQ(GetProcessChain(0, 0, 0, nullptr, nullptr), nullptr);
    EXPECT_TRUE(logs.Contains("[SuspEvt] Invalid process ID"));
    cJSON *chain = GetProcessChain(1, 0, 0, nullptr, nullptr);
    ASSERT_NE(chain, nullptr);
    char *text = cJSON_PrintUnformatted(chain);
    EXPECT_STREQ(text, "{\"process_chain_info\":[]}");
    cJSON_free(text);
    cJSON_Delete(chain);
    EXPECT_TRUE(logs.Contains("[SuspEvt] Failed to get active process meta for process 1"));
}

TEST_F(MetaInvTest, ProcessObjectKeepsItsKeyOrderAndLeavesOutUnsetPidAndLaunchTime)
{
    Load();
    std::string exe = File("exe", "#!/bin/sh\n");
    MetaUtilProcessData_t data;
    InitMetaUtilProcessData(&data);
    // With pid 0 and launchTime left at its initial value, process_pid and process_launch_time are
    // left out of the key list. The SHA-256 is computed from the file at executable.path, while
    // process_file_size is taken from data.executable.size.
    data.pid = 0;
    data.processName = "exe";
    data.cmdLine = "exe -x";
    data.executable.path = exe;
    data.executable.size = 10;
    cJSON *obj = ProcessDataToJSON(data, 0);
    ASSERT_NE(obj, nullptr);
    std::vector<std::string> keys;
    for (cJSON *i = obj->child; i; i = i->next)
        keys.push_back(i->string);
    std::vector<std::string> expected = {
        "process_file_path", "process_name", "process_cmd", "process_hash_id", "process_file_size",
        "process_file_hash_md5", "process_file_hash_sha1", "process_file_hash_sha256", "process_true_type",
        "process_sub_true_type", "integrity_level", "process_user", "process_user_domain", "process_signer",
        "process_signer_valid"};
    EXPECT_EQ(keys, expected);
    EXPECT_STREQ(cJSON_GetObjectItem(obj, "process_file_hash_sha256")->valuestring,
                 Digest("SHA256", "#!/bin/sh\n").c_str());
    EXPECT_EQ(cJSON_GetObjectItem(obj, "process_file_size")->valuedouble, 10);
    cJSON_Delete(obj);

    // A set pid and launch time and a level come in their places.
    data.pid = 42;
    // 5000000000 appears as 5000 in the JSON, so the launch time is divided by 10^6. A nonzero
    // level puts "level" first among the keys.
    data.launchTime = 5000000000ull;
    obj = ProcessDataToJSON(data, 2);
    ASSERT_NE(obj, nullptr);
    EXPECT_STREQ(obj->child->string, "level");
    EXPECT_EQ(cJSON_GetObjectItem(obj, "process_pid")->valueint, 42);
    EXPECT_EQ(cJSON_GetObjectItem(obj, "process_launch_time")->valuedouble, 5000);
    cJSON_Delete(obj);
}
