/*
 * Tests ContentMgr's content cipher and the command-line content tool against the test install
 * root. The manager reads a key and IV from a key file under the root and ciphers with AES-256-GCM
 * as a bare stream. The output has the input's length, no tag is stored, and a truncated file
 * still deciphers to its prefix. The tests compare that stream with one built directly with
 * OpenSSL from the same key file. They also check refusals and that no log line shows the key or
 * IV. The tool runs as a child process through system.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "install_root.h"
#include "qelo_content_mgr.h"
#include "qelo_prefix.h"
#include "test_support.h"

namespace {

// The install root this test process uses; the key file sits under it.
const std::string &g_root = qtest::ProcessInstallRoot();

// Deterministic test bytes: the same n and seed always give the same vector, and each step of the
// seed shifts every byte by 31.
std::vector<unsigned char> Bytes(size_t n, unsigned seed)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (unsigned char)(seed * 31 + i * 7 + (i >> 3));
    return v;
}

// Parses two hex digits at a time; a trailing odd digit is ignored.
std::vector<unsigned char> Hex(const std::string &hex)
{
    std::vector<unsigned char> v;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        v.push_back((unsigned char)std::stoi(hex.substr(i, 2), nullptr, 16));
    return v;
}

// The key and IV of the test root, read the way an outside tool would.
void ReadKeyFile(std::vector<unsigned char> &key, std::vector<unsigned char> &iv)
{
    std::string text = qtest::ReadFile(ContentMgr::KeyFilePath());
    size_t k = text.find("key="), i = text.find("iv=");
    ASSERT_NE(k, std::string::npos);
    ASSERT_NE(i, std::string::npos);
    // The 64 hex digits after "key=" give the 32-byte AES-256 key, and the 24 after "iv=" give the
    // 12-byte IV.
    key = Hex(text.substr(k + 4, 64));
    iv = Hex(text.substr(i + 3, 24));
}

class Content : public ::testing::Test {
protected:
    // Makes sure the key file exists before each test.
    void SetUp() override { qtest::EnsureContentKey(); }
    ContentMgr *mgr() { return ContentMgr::GetInstance(); }
    qtest::TempDir dir;
};

TEST_F(Content, KeyFileLivesInTheRootWithOwnerOnlyMode)
{
    std::string path = ContentMgr::KeyFilePath();
    EXPECT_EQ(path, g_root + "/opt/zq_agent/etc/content.key");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Only the owner may read or write the key file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Content, BufferRoundTripIsTheBareGcmStream)
{
    // The sizes cover zero, sizes around one and two 16-byte blocks, and a larger one.
    for (size_t n : {0u, 1u, 15u, 16u, 17u, 33u, 1000u}) {
        SCOPED_TRACE(n);
        std::vector<unsigned char> plain = Bytes(n, 3);
        // The extra byte keeps data() pointing at storage even for n = 0. The output is never
        // longer than the input.
        std::vector<unsigned char> enc(n + 1), dec(n + 1);
        int encLen = 0, decLen = 0;
        ASSERT_TRUE(mgr()->EncryptContentAES256GCM(plain.data(), (int)n, enc.data(), encLen));
        // There is no tag or padding: the cipher text is exactly n bytes.
        ASSERT_EQ(encLen, (int)n);
        ASSERT_TRUE(mgr()->DecryptContentAES256GCM(enc.data(), encLen, dec.data(), decLen));
        ASSERT_EQ(decLen, (int)n);
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), dec.begin()));
        // The key is new in every run, so a one-byte stream equals its plain text once in 256 runs; from
        // 15 bytes on a match by chance cannot happen in practice.
        if (n >= 15) {
            EXPECT_FALSE(std::equal(plain.begin(), plain.end(), enc.begin()));
        }

        // Installed files are AES-256-GCM of the whole file in one stream with the settings' IV: fed in
        // 16-byte steps or all at once, the bytes must be the same.
        std::vector<unsigned char> key, iv;
        ReadKeyFile(key, iv);
        std::vector<unsigned char> ref(n + 16);
        int refLen = 0, tail = 0;
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), NULL, key.data(), iv.data()), 1);
        ASSERT_EQ(EVP_EncryptUpdate(ctx, ref.data(), &refLen, plain.data(), (int)n), 1);
        // The tag is never fetched. GCM's final step writes no further bytes, so tail stays 0.
        EVP_EncryptFinal_ex(ctx, ref.data() + refLen, &tail);
        EVP_CIPHER_CTX_free(ctx);
        ASSERT_EQ(refLen + tail, (int)n);
        EXPECT_TRUE(std::equal(enc.begin(), enc.begin() + n, ref.begin()));
    }
}

TEST_F(Content, BadBufferArgumentsAreRefused)
{
    unsigned char buf[4] = {0};
    int outLen = -1;
    qtest::LogCapture cap;
    // Each of the three refused calls writes one "Invalid cipher arguments" line.
    EXPECT_FALSE(mgr()->EncryptContentAES256GCM(buf, 4, buf, outLen));
    outLen = 0;
    EXPECT_FALSE(mgr()->EncryptContentAES256GCM(NULL, 4, buf, outLen));
    EXPECT_FALSE(mgr()->DecryptContentAES256GCM(buf, -1, buf, outLen));
    EXPECT_EQ(cap.Matching("[zq_am/3] | Invalid cipher arguments").size(), 3u);
}

TEST_F(Content, FileRoundTripAndTruncatedFileGivesThePrefix)
{
    std::vector<unsigned char> plain = Bytes(100000, 9);
    std::string p = dir / "plain", c = dir / "enc", d = dir / "dec";
    qtest::WriteFile(p, std::string(plain.begin(), plain.end()));
    ASSERT_TRUE(mgr()->EncryptFile(p.c_str(), c.c_str()));
    // The cipher file has the plain file's size, with no header or tag.
    EXPECT_EQ(qtest::ReadFile(c).size(), plain.size());
    ASSERT_TRUE(mgr()->DecryptFile(c.c_str(), d.c_str()));
    EXPECT_EQ(qtest::ReadFile(d), std::string(plain.begin(), plain.end()));

    char *buf = NULL;
    int len = -1;
    ASSERT_TRUE(mgr()->DecryptFileToBuffer(c.c_str(), &buf, len));
    ASSERT_EQ(len, (int)plain.size());
    EXPECT_EQ(std::string(buf, len), std::string(plain.begin(), plain.end()));
    free(buf);

    // Cuts the cipher file to 4097 bytes. With no stored tag to check, what is left still
    // deciphers to the first 4097 plain bytes.
    ASSERT_EQ(truncate(c.c_str(), 4097), 0);
    buf = NULL;
    ASSERT_TRUE(mgr()->DecryptFileToBuffer(c.c_str(), &buf, len));
    ASSERT_EQ(len, 4097);
    EXPECT_EQ(std::string(buf, len), std::string(plain.begin(), plain.begin() + 4097));
    free(buf);

    // An empty file deciphers into an empty buffer.
    qtest::WriteFile(c, "");
    buf = NULL;
    ASSERT_TRUE(mgr()->DecryptFileToBuffer(c.c_str(), &buf, len));
    EXPECT_EQ(len, 0);
    free(buf);
}

TEST_F(Content, MissingInputLeavesAnEmptyOutput)
{
    std::string missing = dir / "missing", out = dir / "out";
    qtest::WriteFile(out, "old content");
    qtest::LogCapture cap;
    // A failed open of the input still leaves the output file emptied.
    EXPECT_FALSE(mgr()->EncryptFile(missing.c_str(), out.c_str()));
    EXPECT_TRUE(cap.Contains("[zq_am/3] | Open input file " + missing + " failed | qelo_content_mgr.cpp:"));
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);

    char *buf = NULL;
    int len = 0;
    cap.Clear();
    EXPECT_FALSE(mgr()->DecryptFileToBuffer(missing.c_str(), &buf, len));
    // On failure the buffer pointer stays NULL, so the caller has nothing to free.
    EXPECT_EQ(buf, nullptr);
    EXPECT_TRUE(cap.Contains("Open input file " + missing + " failed"));
}

TEST_F(Content, SameFileAsInputAndOutputIsRefusedAndKept)
{
    std::string p = dir / "same", link = dir / "hard";
    qtest::WriteFile(p, "precious text");
    // The same path, a path with "/./" in it, and a hard link must all be refused, so the check
    // cannot rest on comparing path strings.
    ASSERT_EQ(::link(p.c_str(), link.c_str()), 0);
    std::string dotted = dir.path() + "/./same";
    qtest::LogCapture cap;
    EXPECT_FALSE(mgr()->EncryptFile(p.c_str(), p.c_str()));
    EXPECT_FALSE(mgr()->DecryptFile(p.c_str(), dotted.c_str()));
    EXPECT_FALSE(mgr()->EncryptFile(p.c_str(), link.c_str()));
    EXPECT_EQ(qtest::ReadFile(p), "precious text");
    EXPECT_EQ(cap.Matching("[zq_am/3] | Input file ").size(), 3u);
}

TEST_F(Content, MissingOrMalformedKeyFailsEveryCallWithoutShowingTheKey)
{
    std::string keyPath = ContentMgr::KeyFilePath();
    std::string saved = qtest::ReadFile(keyPath);
    std::string p = dir / "p", c = dir / "c";
    qtest::WriteFile(p, "some text");

    // Each case breaks the key file differently: the file is removed, the IV is cut short by three
    // digits, the key line is dropped, or the key digits are not hex.
    struct Case {
        const char *name;
        bool present;
        std::string content;
        const char *line;
    } cases[] = {
        {"missing", false, "", "Read cipher key file "},
        {"short iv", true, saved.substr(0, saved.size() - 3) + "\n", "Cipher key file "},
        {"no key line", true, saved.substr(saved.find("iv=")), "Cipher key file "},
        {"not hex", true, "key=" + std::string(64, 'g') + "\n" + saved.substr(saved.find("iv=")), "Cipher key file "},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // The key file is removed every time and rewritten only for cases that have content.
        unlink(keyPath.c_str());
        if (k.present)
            qtest::WriteFile(keyPath, k.content);
        qtest::LogCapture cap;
        unsigned char out[16];
        int outLen = 0;
        EXPECT_FALSE(mgr()->EncryptContentAES256GCM((const unsigned char *)"abc", 3, out, outLen));
        EXPECT_FALSE(mgr()->EncryptFile(p.c_str(), c.c_str()));
        char *buf = NULL;
        int len = 0;
        EXPECT_FALSE(mgr()->DecryptFileToBuffer(p.c_str(), &buf, len));
        EXPECT_EQ(buf, nullptr);
        auto lines = cap.Matching(std::string("[zq_am/3] | ") + k.line + keyPath);
        // Each of the three calls writes one line naming the key file.
        EXPECT_EQ(lines.size(), 3u);
        EXPECT_TRUE(cap.Contains("Encrypt file content failed"));
        EXPECT_TRUE(cap.Contains("Decrypt file content failed"));
        std::string keyHex = saved.substr(saved.find("key=") + 4, 64);
        std::string ivHex = saved.substr(saved.find("iv=") + 3, 24);
        // No log line may contain the saved key or IV digits.
        for (const std::string &l : cap.Lines()) {
            EXPECT_EQ(l.find(keyHex), std::string::npos) << l;
            EXPECT_EQ(l.find(ivHex), std::string::npos) << l;
        }
    }
    // Restores the key file and its owner-only mode for later tests.
    qtest::WriteFile(keyPath, saved);
    chmod(keyPath.c_str(), 0600);
}

// The tool people use to key an installation and encipher its data files.
class ContentTool : public ::testing::Test {
protected:
    // Runs the tool with the given arguments, sending stdout and stderr to tool.out. Returns the
    // exit status, or -1 when the tool did not exit normally.
    int Run(const std::string &args, std::string *output = nullptr)
    {
        std::string out = dir / "tool.out";
        std::string cmd = std::string(QELO_CONTENT_TOOL) + " " + args + " >'" + out + "' 2>&1";
        int rc = system(cmd.c_str());
        if (output)
            *output = qtest::ReadFile(out);
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }
    qtest::TempDir dir;
};

TEST_F(ContentTool, GenkeyEncryptDecryptUnderItsOwnRoot)
{
    std::string root = dir / "root", text;
    // --root points the tool at a private root, so the key file this process uses is untouched.
    ASSERT_EQ(Run("--root '" + root + "' genkey", &text), 0) << text;
    std::string keyPath = root + "/opt/zq_agent/etc/content.key";
    struct stat st;
    ASSERT_EQ(stat(keyPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string key = qtest::ReadFile(keyPath);
    // The key file holds "key=", 64 hex digits, a newline, "iv=", 24 hex digits and a newline: 97
    // bytes in all.
    ASSERT_EQ(key.size(), 4 + 64 + 1 + 3 + 24 + 1u);
    // The tool's output must not contain the key.
    EXPECT_EQ(text.find(key.substr(4, 64)), std::string::npos);

    // A second genkey would make every enciphered file unreadable: refused unless forced.
    EXPECT_EQ(Run("--root '" + root + "' genkey", &text), 1);
    EXPECT_EQ(qtest::ReadFile(keyPath), key);

    std::string p = dir / "plain.xml", c = dir / "cipher", d = dir / "back.xml";
    qtest::WriteFile(p, "<mapping/>\n");
    ASSERT_EQ(Run("--root '" + root + "' encrypt '" + p + "' '" + c + "'", &text), 0) << text;
    EXPECT_NE(qtest::ReadFile(c), "<mapping/>\n");
    ASSERT_EQ(Run("--root '" + root + "' decrypt '" + c + "' '" + d + "'", &text), 0) << text;
    EXPECT_EQ(qtest::ReadFile(d), "<mapping/>\n");

    // Another installation's key does not read it back.
    std::string other = dir / "other";
    ASSERT_EQ(Run("--root '" + other + "' genkey"), 0);
    // Deciphering under the wrong key still exits 0, because the stream carries no tag to check;
    // only the text comes out different.
    ASSERT_EQ(Run("--root '" + other + "' decrypt '" + c + "' '" + d + "'"), 0);
    EXPECT_NE(qtest::ReadFile(d), "<mapping/>\n");

    // --force replaces the existing key.
    ASSERT_EQ(Run("--root '" + root + "' genkey --force", &text), 0) << text;
    EXPECT_NE(qtest::ReadFile(keyPath), key);
}

TEST_F(ContentTool, BadUseAndFailures)
{
    std::string root = dir / "root", text;
    // Usage errors exit with 2: no arguments, a missing file argument, an unknown command, and
    // --root without a value.
    EXPECT_EQ(Run("", &text), 2);
    EXPECT_NE(text.find("usage:"), std::string::npos);
    EXPECT_EQ(Run("--root '" + root + "' encrypt only-one"), 2);
    EXPECT_EQ(Run("--root '" + root + "' frobnicate a b"), 2);
    EXPECT_EQ(Run("--root"), 2);
    // No key yet: the line names the file.
    std::string p = dir / "p";
    qtest::WriteFile(p, "x");
    // A failed run exits with 1, here because the fresh root has no key file.
    EXPECT_EQ(Run("--root '" + root + "' encrypt '" + p + "' '" + (dir / "c") + "'", &text), 1);
    EXPECT_NE(text.find("Read cipher key file " + root + "/opt/zq_agent/etc/content.key"), std::string::npos) << text;
}

}  // namespace
