// The cipher for stored secrets: authenticated, keyed from a key file that it creates privately, and
// wiping the caller's plain text.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "test_support.h"
#include "zqa_crypt.h"

using namespace ZqaCore;

namespace {

// Fixture that points the key file path at a fresh temporary folder for each test and puts the
// earlier path back afterwards. Tests therefore never touch or share a real key file. The key file
// under that folder does not exist until the first encipherment creates it.
class Crypt : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Saved here so TearDown can restore it after the test body has moved the path around.
        saved_ = GetSymmKeyFilePath();
        SetSymmKeyFilePath(dir_ / "core.key");
    }
    void TearDown() override { SetSymmKeyFilePath(saved_); }

    // The plain text is taken by value so the wipe lands on this copy, not the caller's string.
    // Empty text goes in as nullptr with length 0, which the cipher accepts (see the 28-byte
    // result below). The fourth argument true selects enciphering. The selector defaults to 2, the
    // only one these tests see succeed.
    static bool Enc(std::string plain, std::string &out, int sel = 2)
    {
        std::ostringstream os;
        bool ok = Crypt_SymmKeyOp_and_Cleanse(plain.empty() ? nullptr : &plain[0], plain.size(), os, true, false, sel);
        out = os.str();
        return ok;
    }
    // Same shape for deciphering: the fourth argument is false, and the input is only read, never
    // wiped.
    static bool Dec(const std::string &in, std::string &out, int sel = 2)
    {
        std::ostringstream os;
        bool ok = Crypt_SymmKeyOp(in.data(), in.size(), os, false, false, sel);
        out = os.str();
        return ok;
    }

    // Owns the temporary folder; every key file the tests name lives under it.
    qtest::TempDir dir_;
    std::string saved_;
};

}  // namespace

TEST_F(Crypt, RoundTripsAndWipesTheInput)
{
    // Three inputs: ordinary text, empty text, and a 10-byte string with an embedded NUL, so the
    // given length, not a terminator, decides how much is enciphered.
    for (const std::string &plain : {std::string("s3cret"), std::string(), std::string("p\xC3\xA4ss\0word", 10)}) {
        std::string buf = plain;
        std::ostringstream os;
        ASSERT_TRUE(Crypt_SymmKeyOp_and_Cleanse(buf.empty() ? nullptr : &buf[0], buf.size(), os, true, false, 2));
        // Every byte of the caller's buffer is zeroed after enciphering, and its size is
        // unchanged.
        EXPECT_EQ(buf, std::string(plain.size(), '\0'));
        const std::string ct = os.str();
        // The output grows by exactly one IV and one tag, with no padding, so the enciphered body
        // is as long as the plain text.
        EXPECT_EQ(ct.size(), plain.size() + SYMM_IV_SIZE + SYMM_TAG_SIZE);
        if (!plain.empty()) {
            // The plain text must not appear verbatim anywhere in the output.
            EXPECT_EQ(ct.find(plain), std::string::npos);
        }
        std::string back;
        ASSERT_TRUE(Dec(ct, back));
        EXPECT_EQ(back, plain);
    }
    std::string e;
    // Empty plain text still yields an IV and a tag: 0 + SYMM_IV_SIZE + SYMM_TAG_SIZE = 28 bytes.
    ASSERT_TRUE(Enc("", e));
    EXPECT_EQ(e.size(), 28u);
}

TEST_F(Crypt, TwoEnciphermentsDiffer)
{
    std::string a, b;
    ASSERT_TRUE(Enc("s3cret", a));
    ASSERT_TRUE(Enc("s3cret", b));
    EXPECT_NE(a, b);
    // The output starts with the IV, which is fresh on each call; that alone makes equal plain
    // texts encipher differently.
    EXPECT_NE(a.substr(0, SYMM_IV_SIZE), b.substr(0, SYMM_IV_SIZE));
}

TEST_F(Crypt, AlteredDataWrongKeyAndOtherSelectorsFail)
{
    std::string ct, out;
    ASSERT_TRUE(Enc("s3cret", ct));
    // Flip one bit in the first IV byte, the first byte after the IV and the last byte. Each must
    // fail, and no partial plain text may be written.
    for (size_t i : {size_t(0), size_t(SYMM_IV_SIZE), ct.size() - 1}) {
        std::string bad = ct;
        bad[i] ^= 0x01;
        std::ostringstream os;
        EXPECT_FALSE(Crypt_SymmKeyOp(bad.data(), bad.size(), os, false, false, 2)) << i;
        EXPECT_TRUE(os.str().empty()) << "nothing is written when the tag does not hold";
    }
    // Truncated inputs all fail: one byte short, 27 bytes (one under the 28-byte minimum), and
    // empty.
    EXPECT_FALSE(Dec(ct.substr(0, ct.size() - 1), out));
    EXPECT_FALSE(Dec(ct.substr(0, 27), out));
    EXPECT_FALSE(Dec(std::string(), out));
    // Selectors other than 2 are refused both for deciphering and for enciphering.
    EXPECT_FALSE(Dec(ct, out, 1));
    EXPECT_FALSE(Dec(ct, out, 3));
    EXPECT_FALSE(Enc("s3cret", out, 1));
    EXPECT_FALSE(Enc("s3cret", out, 0));
    std::ostringstream os;
    // The same valid data with the fifth argument true is refused.
    EXPECT_FALSE(Crypt_SymmKeyOp(ct.data(), ct.size(), os, false, true, 2));
    // A null pointer with a nonzero length is refused rather than read.
    EXPECT_FALSE(Crypt_SymmKeyOp(nullptr, 4, os, true, false, 2));

    // Another key file: the same data no longer deciphers.
    SetSymmKeyFilePath(dir_ / "other.key");
    std::string other;
    // Enciphering once creates other.key, so the failure that follows comes from a different key,
    // not from a missing file.
    ASSERT_TRUE(Enc("x", other));
    EXPECT_FALSE(Dec(ct, out));
    SetSymmKeyFilePath(dir_ / "core.key");
    // Pointing back at core.key makes the old data decipher again, so the key follows the
    // configured path.
    ASSERT_TRUE(Dec(ct, out));
    EXPECT_EQ(out, "s3cret");
}

TEST_F(Crypt, FailureStillWipesTheInput)
{
    char buf[] = "s3cret";
    std::ostringstream os;
    // Selector 1 makes enciphering fail, yet the buffer must still be zeroed.
    EXPECT_FALSE(Crypt_SymmKeyOp_and_Cleanse(buf, 6, os, true, false, 1));
    EXPECT_EQ(std::string(buf, 6), std::string(6, '\0'));
}

TEST_F(Crypt, KeyFileIsCreatedOncePrivately)
{
    const std::string key = dir_ / "core.key";
    std::string out;
    // Deciphering never invents a key.
    EXPECT_FALSE(Dec(std::string(40, 'a'), out));
    // access returns nonzero because the failed decipher left no key file behind.
    EXPECT_NE(access(key.c_str(), F_OK), 0);

    ASSERT_TRUE(Enc("x", out));
    struct stat st;
    ASSERT_EQ(lstat(key.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // lstat rather than stat, so a link would not pass as a regular file; only the owner may read
    // and write it (0600), and its length is exactly one key.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, SYMM_KEY_SIZE);
    const std::string first = qtest::ReadFile(key);
    ASSERT_TRUE(Enc("y", out));
    // A second encipherment reuses the existing key byte for byte instead of making a new one.
    EXPECT_EQ(qtest::ReadFile(key), first);
}

TEST_F(Crypt, ConcurrentFirstUseAgreesOnOneKey)
{
    // Eight threads encipher at once on a path with no key yet. Each must succeed, and every
    // result must decipher with the one key left on disk. Racing first uses may therefore not end
    // up with different keys.
    std::vector<std::string> cts(8);
    std::vector<std::thread> th;
    // int rather than bool, so the vector keeps one element per thread and no two threads write
    // into a shared packed word.
    std::vector<int> ok(8, 0);
    for (int i = 0; i < 8; ++i)
        th.emplace_back([&, i] { ok[i] = Enc("v" + std::to_string(i), cts[i]); });
    for (auto &t : th)
        t.join();
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(ok[i]);
        std::string back;
        ASSERT_TRUE(Dec(cts[i], back));
        EXPECT_EQ(back, "v" + std::to_string(i));
    }
}

TEST_F(Crypt, KeyFileOfAnotherSizeOrALinkIsRefused)
{
    std::string out;
    // Key files of 0, 31 and 33 bytes are refused in both directions.
    for (size_t n : {size_t(0), size_t(31), size_t(33)}) {
        qtest::WriteFile(dir_ / "core.key", std::string(n, 'k'));
        EXPECT_FALSE(Enc("x", out)) << n;
        EXPECT_FALSE(Dec(std::string(40, 'a'), out)) << n;
    }
    // 32 bytes lies between the refused 31 and 33, so what gets refused below is the link itself,
    // not the size of its target.
    qtest::WriteFile(dir_ / "real.key", std::string(32, 'k'));
    // WriteFile left a regular core.key, which must be removed before symlink can create a link of
    // that name.
    unlink((dir_ / "core.key").c_str());
    ASSERT_EQ(symlink((dir_ / "real.key").c_str(), (dir_ / "core.key").c_str()), 0);
    EXPECT_FALSE(Enc("x", out));
    // A missing folder cannot hold a key.
    SetSymmKeyFilePath(dir_ / "missing/core.key");
    EXPECT_FALSE(Enc("x", out));
}

TEST(Hex, CodesBothWays)
{
    const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
    // Two hex digits per byte with leading zeros kept; the flag chooses upper-case letters.
    EXPECT_EQ(toHexString(bytes, sizeof bytes, false), "000fa5ff");
    EXPECT_EQ(toHexString(bytes, sizeof bytes, true), "000FA5FF");
    EXPECT_EQ(toHexString(std::string()), "");
    std::string out;
    // Decoding accepts mixed case.
    ASSERT_TRUE(fromHexString(std::string("000fA5Ff"), out));
    EXPECT_EQ(out, std::string(reinterpret_cast<const char *>(bytes), sizeof bytes));
    ASSERT_TRUE(fromHexString(std::string(), out));
    EXPECT_TRUE(out.empty());
    // Refused: a non-hex digit, odd lengths, a leading space and a 0x prefix. Each failure leaves
    // the output empty.
    for (const char *bad : {"0g", "abc", "0", "zz", " 0", "0x00"}) {
        EXPECT_FALSE(fromHexString(std::string(bad), out)) << bad;
        EXPECT_TRUE(out.empty()) << bad;
    }
    // A wxString input decodes to the same bytes as a narrow string.
    ASSERT_TRUE(fromHexString(wxString(L"c3bc"), out));
    EXPECT_EQ(out, "\xC3\xBC");
}

TEST(Hex, StoredSecretFormRoundTrips)
{
    qtest::TempDir dir;
    const std::string saved = GetSymmKeyFilePath();
    SetSymmKeyFilePath(dir / "k");
    std::string plain = "db key";
    std::ostringstream os;
    ASSERT_TRUE(Crypt_SymmKeyOp_and_Cleanse(&plain[0], plain.size(), os, true, false, 2));
    // The stored form is the marker "$crypto$" followed by lower-case hex of the whole cipher
    // output; the marker is 8 characters, so substr(8) recovers the hex.
    const std::string stored = "$crypto$" + toHexString(os.str(), false);
    std::string raw;
    ASSERT_TRUE(fromHexString(stored.substr(8), raw));
    std::ostringstream back;
    ASSERT_TRUE(Crypt_SymmKeyOp(raw.data(), raw.size(), back, false, false, 2));
    EXPECT_EQ(back.str(), "db key");
    SetSymmKeyFilePath(saved);
}

// zqFopen is called with a path string, a C string (including null) and a wxString, each behaving
// like fopen.
TEST(ZqFopen, BehavesAsFopen)
{
    qtest::TempDir dir;
    FILE *f = zqFopen(dir / "a.txt", "w");
    ASSERT_NE(f, nullptr);
    fputs("hi", f);
    fclose(f);
    EXPECT_EQ(qtest::ReadFile(dir / "a.txt"), "hi");
    EXPECT_EQ(zqFopen((dir / "missing/x").c_str(), "r"), nullptr);
    // A null path yields nullptr rather than a crash.
    EXPECT_EQ(zqFopen(static_cast<const char *>(nullptr), "r"), nullptr);
    // The wxString name is built from UTF-8 and must appear on disk under those same UTF-8 bytes,
    // which access checks.
    f = zqFopen(wxString::FromUTF8((dir / "\xC3\xBC.txt").c_str()), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(access((dir / "\xC3\xBC.txt").c_str(), F_OK), 0);
}
